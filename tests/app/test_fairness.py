"""End-to-end tests of what one client may hold of what every client shares: a plain HTTP request is
answered at once, a connection that does not finish its request headers gives its header slot back
after 5 s, and pending request text is bounded over all connections together."""

import asyncio
import contextlib
import itertools
import multiprocessing
import selectors
import socket
import sys
import threading
import time
import unittest

import websockets

import endpoint_support as es
import kestrune_fixture as kf

WAYS_IN = [(kf.PLAIN_PORT, False), (kf.TLS_PORT, False), (kf.TLS_PORT, True)]

HALF_REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
PLAIN_GET = HALF_REQUEST + b"\r\n"
HEADER_DEADLINE = 5.0
# A normal client's handshake plus Getinfo must not wait for a held slot to be given back. The goal
# is well under a second; the bound is generous for a loaded machine and sanitizer builds, and still
# far below the 5 s a slot may be held.
SERVED_BOUND = 2.0


def report(line):
    """A measured figure, written beside the test's own output."""
    sys.stderr.write(line + "\n")


def timed_getinfo():
    started = time.monotonic()
    reply = kf.run(es.getinfo())
    return time.monotonic() - started, reply


class PlainHttpTest(es.SharedHelperTest):
    """One helper serving both ports."""

    @classmethod
    def make_helper(cls):
        return es.helper_with_tls()

    def test_plain_request_is_answered_at_once(self):
        requests = [
            ("GET", PLAIN_GET),
            ("GET asking to keep the connection",
             b"GET /a HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n"),
            ("HTTP/1.0 GET", b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"),
            ("POST with a body", b"POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"),
        ]
        for (port, tls), (name, request) in itertools.product(WAYS_IN, requests):
            with self.subTest(name, port=port, tls=tls):
                started = time.monotonic()
                head, closed = es.http_exchange(request, port, tls, timeout=HEADER_DEADLINE + 5)
                elapsed = time.monotonic() - started
                self.assertTrue(head.startswith("HTTP/1.1 426 "), head)
                self.assertEqual(es.header_of(head, "Connection"), "close", head)
                self.assertTrue(closed)
                # An answer at the header deadline instead of at once would take 5 s.
                self.assertLess(elapsed, SERVED_BOUND)

    def test_incomplete_request_is_dropped_after_the_deadline(self):
        # Each case on its own connection, all at once: (name, port, TLS, sends, seconds between them).
        dribble = [b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "] + [b"a"] * 100
        cases = [
            ("nothing sent", kf.PLAIN_PORT, False, [], 0),
            ("half request", kf.PLAIN_PORT, False, [HALF_REQUEST], 0),
            ("handshake without its last line", kf.PLAIN_PORT, False,
             [es.handshake_bytes()[:-2]], 0),
            ("header dribbler, a byte every 0.2 s", kf.PLAIN_PORT, False, dribble, 0.2),
            ("TLS port, plain, half request", kf.TLS_PORT, False, [HALF_REQUEST], 0),
            ("TLS port, TLS session without a request", kf.TLS_PORT, True, [], 0),
            ("TLS port, TLS, header dribbler", kf.TLS_PORT, True, dribble, 0.2),
        ]
        results = {}

        def hold(name, port, tls, pieces, pause):
            results[name] = es.time_until_dropped(port, tls, pieces, pause, limit=HEADER_DEADLINE + 10)

        async def quiet_pages():
            # Connections that completed their handshake are not dropped, however quiet they are.
            async with kf.connect() as main, kf.connect(kf.TLS_PORT, True) as secure, \
                    kf.connect(subprotocols=["orvy-liveview"]) as live:
                await asyncio.sleep(HEADER_DEADLINE + 1.5)
                await asyncio.wait_for(live.ping(), 5)
                for ws in (main, secure):
                    await ws.send('{"action":"Getinfo","id":"quiet"}')
                    self.assertIn('"id":"quiet"', await asyncio.wait_for(ws.recv(), 10))

        threads = [threading.Thread(target=hold, args=case) for case in cases]
        for thread in threads:
            thread.start()
        kf.run(quiet_pages())
        for thread in threads:
            thread.join()
        for name, *_ in cases:
            with self.subTest(name):
                self.assertIsNotNone(results[name], "still open %.0f s later" % (HEADER_DEADLINE + 10))
                self.assertGreater(results[name], HEADER_DEADLINE - 1)
                self.assertLess(results[name], HEADER_DEADLINE + 3)


def hold_slots(kind, count, ready, stop):
    """Runs in a process of its own: count connections to the plain port that hold header slots in
    the given way, each opened again as soon as the helper closes it (except "GET held")."""
    sel = selectors.DefaultSelector()
    first = {"GET held": PLAIN_GET, "GET repeated": PLAIN_GET, "half request": HALF_REQUEST,
             "header dribbler": HALF_REQUEST + b"X-Slow: "}[kind]

    def open_one():
        s = socket.create_connection(("127.0.0.1", kf.PLAIN_PORT), timeout=10)
        s.sendall(first)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)

    for _ in range(count):
        open_one()
    ready.set()
    next_drip = time.monotonic()
    while not stop.is_set():
        for key, _ in sel.select(0.05):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if data:
                continue  # the answer; the close follows
            sel.unregister(key.fileobj)
            key.fileobj.close()
            if kind != "GET held":
                open_one()
        if kind == "header dribbler" and time.monotonic() >= next_drip:
            next_drip += 0.2
            for key in list(sel.get_map().values()):
                try:
                    key.fileobj.send(b"a")
                except OSError:
                    pass


class HeldSlotTest(es.SharedHelperTest):
    """Clients that hold the helper's header slots, while a normal page connects and asks Getinfo."""

    def test_normal_client_is_served_while_others_hold_slots(self):
        # (case, kind of holder, how many, seconds to go on measuring: past one 5 s deadline where
        # holders are dropped and come back)
        cases = [
            ("16 complete plain GETs", "GET held", 16, 1.0),
            ("100 complete plain GETs, repeated", "GET repeated", 100, 2.0),
            ("100 half requests, reopened as they drop", "half request", 100, HEADER_DEADLINE + 1.5),
            ("100 header dribblers, reopened as they drop", "header dribbler", 100, HEADER_DEADLINE + 1.5),
        ]
        for name, kind, count, duration in cases:
            with self.subTest(name):
                ready, stop = multiprocessing.Event(), multiprocessing.Event()
                holders = multiprocessing.Process(target=hold_slots, args=(kind, count, ready, stop), daemon=True)
                holders.start()
                try:
                    self.assertTrue(ready.wait(30))
                    times = []
                    deadline = time.monotonic() + duration
                    while time.monotonic() < deadline:
                        elapsed, reply = timed_getinfo()
                        self.assertIn("Getinfo", reply)
                        times.append(elapsed)
                        time.sleep(0.2)
                    report("%s: %d handshakes with Getinfo, slowest %.0f ms"
                           % (name, len(times), 1000 * max(times)))
                    self.assertLess(max(times), SERVED_BOUND, ["%.3f" % t for t in times])
                finally:
                    stop.set()
                    holders.join(10)
                    if holders.is_alive():
                        holders.kill()


MIB = 1024 * 1024
PER_CONNECTION = 4 * MIB          # what one connection may hold
ALL_CONNECTIONS = 64 * MIB        # what all connections together may hold
RSS_BOUND_KB = 100 * 1024         # 100 MiB, as /proc counts in KiB


def memory_kb(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class PendingTextTest(unittest.TestCase):
    def test_pending_text_of_many_connections_is_bounded(self):
        # 200 pages each try to leave a request unfinished just under the per-connection bound.
        # The first 16, one after the other, fill the overall bound; the other 184, all at once,
        # are each closed with 1009 at their first piece. The 16 then finish their requests.
        size = PER_CONNECTION - 200
        fitting = ALL_CONNECTIONS // size
        padding = "x" * size
        first_piece = 64 * 1024

        def unfinished(number, length):
            text = '{"action":"Getinfo","id":%d,"padding":"' % number
            return text + padding[:length - len(text)]

        async def fill(ws, number):
            text = unfinished(number, size)
            for start in range(0, size, MIB):
                await ws.send(text[start:start + MIB])
            # A round trip shows the helper has taken all of it before the next page starts.
            await asyncio.wait_for(await ws.ping(), 30)

        async def overflow(ws, number):
            try:
                await ws.send(unfinished(number, first_piece))
            except websockets.ConnectionClosed:
                pass
            await asyncio.wait_for(ws.wait_closed(), 30)

        async def scenario(pid):
            async with contextlib.AsyncExitStack() as stack:
                pages = [await stack.enter_async_context(kf.connect(close_timeout=5)) for _ in range(200)]
                for number, ws in enumerate(pages[:fitting]):
                    await fill(ws, number)
                await asyncio.gather(*(overflow(ws, number) for number, ws in enumerate(pages) if number >= fitting))
                memory = memory_kb(pid, "VmRSS"), memory_kb(pid, "VmHWM")
                self.assertEqual([ws.open for ws in pages[:fitting]], [True] * fitting)
                self.assertEqual({ws.close_code for ws in pages[fitting:]}, {1009})
                # A page that holds nothing is served, and the 16 go on.
                self.assertIn("Getinfo", await es.getinfo())
                for number, ws in enumerate(pages[:fitting]):
                    await ws.send('"}')
                    self.assertIn('"id":%d,' % number, await asyncio.wait_for(ws.recv(), 30))
                return memory

        with kf.Helper() as helper:
            started = time.monotonic()
            rss_kb, peak_kb = kf.run(scenario(helper.process.pid))
            report("pending text: 200 pages in %.1f s; helper RSS %d KiB while 16 held %d MiB, peak until then %d KiB"
                   % (time.monotonic() - started, rss_kb, fitting * size // MIB, peak_kb))
            sanitized = es.uses_sanitizer(helper)
            helper.stop()
            self.assertEqual(es.sanitizer_report(helper), [])
            if not sanitized:  # the sanitizer's own bookkeeping makes the figure meaningless
                self.assertLess(rss_kb, RSS_BOUND_KB)


if __name__ == "__main__":
    unittest.main()
