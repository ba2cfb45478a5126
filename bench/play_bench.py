"""Times Play against the built helper. Not a test; prints the figures.

- Plays in a row on one connection with a player that exits at once and no subtitle: the
  request-to-reply time of each, as p50 and p99 (what starting a player costs the page).
- Play on a fresh connection, waiting for each player's record, without a subtitle and with a
  subtitle of 1 MiB fetched from a local HTTP server.

Usage: KESTRUNE_BINARY=build/kestrune /usr/bin/python3 bench/play_bench.py [--plays N] [--rounds N]"""

import argparse
import asyncio
import json
import math
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "support"), os.path.join(HERE, "..", "tests", "agent")]

import kestrune_fixture as kf  # noqa: E402
from play_support import LocalHttpServer, become_subreaper, kill_fake_player, recording_script, PlayerRecord  # noqa: E402


def record_count(records):
    return len([n for n in os.listdir(records) if n.endswith(".txt")])


def timed_plays(request, rounds, records):
    """Each round waits (untimed) for its player's record, so no player is left starting."""
    seconds = []
    for _ in range(rounds):
        known = record_count(records)
        started = time.perf_counter()
        reply = json.loads(kf.run(kf.request(json.dumps(request), timeout=90)))
        seconds.append(time.perf_counter() - started)
        assert reply["return"] == 0, reply
        kf.wait_until(lambda: record_count(records) > known)
    return seconds


def percentile(seconds, fraction):
    """Nearest-rank percentile."""
    ordered = sorted(seconds)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


async def plays_on_one_connection(request, plays, warmup):
    """Request-to-reply time of each Play, sent one after the other on one connection."""
    seconds = []
    text = json.dumps(request)
    async with kf.connect() as ws:
        for i in range(warmup + plays):
            started = time.perf_counter()
            await ws.send(text)
            reply = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if i >= warmup:
                seconds.append(time.perf_counter() - started)
            assert reply["return"] == 0, reply
    return seconds


def reap_ended_players(helper_pid):
    """Players that ended after their launcher left them to this (subreaper) process; the helper's
    own exit status stays for its Popen object."""
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == helper_pid:
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] == "Z" and int(fields[1]) == os.getpid():
            os.waitpid(int(name), 0)


def report_percentiles(name, seconds):
    print("%-28s n=%-3d p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms" % (
        name, len(seconds), 1000 * percentile(seconds, 0.50), 1000 * percentile(seconds, 0.99),
        1000 * max(seconds)))


def quick_player_plays(plays):
    """A helper whose VLC exits at once; Plays without a subtitle on one connection."""
    helper = kf.Helper()
    kf.make_vlc(helper.apps, script="#!/bin/sh\nexit 0\n")
    helper.start()
    try:
        request = {"action": "Play", "application": "vlc", "params": {"files": [{"url": "http://media/A"}]}}
        seconds = kf.run(plays_on_one_connection(request, plays, warmup=10))
        report_percentiles("Play, one connection", seconds)
    finally:
        helper.cleanup()
        reap_ended_players(helper.process.pid if helper.process else -1)


def report(name, seconds):
    print("%-28s n=%-3d median %7.1f ms  min %7.1f ms  max %7.1f ms" % (
        name, len(seconds), 1000 * statistics.median(seconds), 1000 * min(seconds), 1000 * max(seconds)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plays", type=int, default=200, help="Plays in a row on one connection")
    parser.add_argument("--rounds", type=int, default=20, help="Plays on fresh connections, each kind")
    options = parser.parse_args()
    rounds = options.rounds
    become_subreaper()
    quick_player_plays(options.plays)
    if rounds <= 0:
        return
    server = LocalHttpServer({"/big.srt": (200, {}, b"s" * (1 << 20))})
    helper = kf.Helper()
    records = os.path.join(helper.root, "records")
    os.makedirs(records)
    vlc = kf.make_vlc(helper.apps, script=recording_script(records, "vlc"))
    helper.start()
    try:
        plain = {"action": "Play", "application": "vlc", "params": {"files": [{"url": "http://media/A"}]}}
        report("Play", timed_plays(plain, rounds, records))
        with_subtitle = {"action": "Play", "application": "vlc",
                         "params": {"files": [{"url": "http://media/A", "sub-file": server.url("/big.srt")}]}}
        report("Play + 1 MiB subtitle", timed_plays(with_subtitle, rounds, records))
    finally:
        for name in os.listdir(records):
            if name.endswith(".txt"):
                kill_fake_player(PlayerRecord(os.path.join(records, name)).pid, vlc)
        helper.cleanup()
        server.close()


if __name__ == "__main__":
    main()
