"""Times Play against the built helper: the round trip of a request without a subtitle, and with a
subtitle of 1 MiB fetched from a local HTTP server. Not a test; prints the figures.

Usage: KESTRUNE_BINARY=build/kestrune /usr/bin/python3 bench/play_bench.py [rounds]"""

import json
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


def report(name, seconds):
    print("%-28s n=%-3d median %7.1f ms  min %7.1f ms  max %7.1f ms" % (
        name, len(seconds), 1000 * statistics.median(seconds), 1000 * min(seconds), 1000 * max(seconds)))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    become_subreaper()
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
