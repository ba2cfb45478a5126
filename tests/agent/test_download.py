"""End-to-end tests of the subtitle downloads behind Play, against real local HTTP(S) servers: what
counts as arrived, the bounds of a transfer, and that a download never holds up the port."""

import asyncio
import json
import os
import signal
import time
import unittest

import kestrune_fixture as kf
from play_support import HangingListener, LocalHttpServer, PlayTestCase, alive, free_port

SUBTITLE = b"1\r\n00:00:01,000 --> 00:00:02,000\r\n\x00\xff\xfe binary-safe\n"
LIMIT = 16 * 1024 * 1024


class DownloadTestCase(PlayTestCase):

    def setUp(self):
        self.server = LocalHttpServer({
            "/ok.srt": (200, {}, SUBTITLE),
            "/ten.srt": (200, {}, b"0123456789"),
            "/missing.srt": (404, {}, b"<html>404 Not Found</html>"),
            "/moved.srt": (302, {"Location": "/ok.srt"}, b"<html>moved</html>"),
            "/to-file.srt": (302, {"Location": "file:///etc/hostname"}, b"<html>moved</html>"),
            "/limit.srt": (200, {}, b"z" * LIMIT),
            "/over-limit.srt": (200, {}, b"z" * (LIMIT + 1024 * 1024)),
        })
        self.addCleanup(self.server.close)

    def play_with_subtitle(self, address, port=kf.PLAIN_PORT):
        """A VLC Play whose one entry names the subtitle; returns the reply and the subtitle files
        its playlist names."""
        before = self.all_records()
        reply, _ = self.play({"action": "Play", "application": "vlc", "id": "s",
                              "params": {"files": [{"url": "http://media/A.mkv", "sub-file": address}]}},
                             port=port)
        self.assertEqual(reply["return"], 0, reply)
        player = self.wait_new_record(before)
        self.assertEqual(player.args[1:], ["--video-on-top"])
        return reply, self.subtitle_lines(player)


class DownloadResultTest(DownloadTestCase):

    def test_download_outcomes(self):
        tls = LocalHttpServer({"/ok.srt": (200, {}, SUBTITLE)}, tls_folder=self.helper.root)
        self.addCleanup(tls.close)
        # name, address, download result, expected file content (None: no file left)
        rows = [
            ("200", self.server.url("/ok.srt"), True, SUBTITLE),
            ("exactly the size bound", self.server.url("/limit.srt"), True, b"z" * LIMIT),
            ("announced larger than the bound", self.server.url("/over-limit.srt"), False, None),
            ("larger than the bound, not announced", self.server.url("/unannounced/%d" % (LIMIT + 1)), False, None),
            ("404", self.server.url("/missing.srt"), False, None),
            ("redirect is not followed", self.server.url("/moved.srt"), False, None),
            ("redirect to file: address", self.server.url("/to-file.srt"), False, None),
            ("body shorter than announced", self.server.url("/short"), False, None),
            ("unreachable port", "http://127.0.0.1:%d/ok.srt" % free_port(), False, None),
            ("file: address", "file:///etc/hostname", False, None),
            ("ftp: address", "ftp://127.0.0.1:%d/ok.srt" % free_port(), False, None),
            ("https with an untrusted certificate", tls.url("/ok.srt"), False, None),
        ]
        for name, address, result, content in rows:
            with self.subTest(name):
                hits_of_target = self.server.hits("/ok.srt")
                old_subfiles = self.subfiles()

                reply, subtitles = self.play_with_subtitle(address)

                self.assertIs(reply["download_subfile_result"], result)
                if name == "redirect is not followed":
                    self.assertEqual(self.server.hits("/ok.srt"), hits_of_target)
                new_subfiles = [s for s in self.subfiles() if s not in old_subfiles]
                if content is None:
                    self.assertEqual(new_subfiles, [])
                    self.assertEqual(subtitles, [])
                    continue
                [path] = subtitles
                self.assertEqual(new_subfiles, [os.path.basename(path)])
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), content)

    def test_new_body_replaces_longer_old_file(self):
        # The subtitle is named by the time of day; lay 100-byte files under every name of the
        # next few seconds so that the download lands on one of them.
        now = time.time()
        names = set()
        for ms in range(0, 8000):
            t = now + ms / 1000.0
            names.add(time.strftime("%H%M%S", time.localtime(t)) + "%03d" % int((t % 1) * 1000) + "_1.srt")
        for name in names:
            with open(os.path.join(self.helper.subfiles_dir, name), "wb") as f:
                f.write(b"x" * 100)
        self.addCleanup(lambda: [os.remove(os.path.join(self.helper.subfiles_dir, n))
                                 for n in names if os.path.exists(os.path.join(self.helper.subfiles_dir, n))])

        reply, [subtitle] = self.play_with_subtitle(self.server.url("/ten.srt"))

        self.assertIs(reply["download_subfile_result"], True)
        self.assertIn(os.path.basename(subtitle), names, "the download missed the prepared names")
        with open(subtitle, "rb") as f:
            self.assertEqual(f.read(), b"0123456789")


class PortStaysServedTest(DownloadTestCase):
    """While a Play waits for its subtitle, every other connection of the port is served; requests
    behind the Play on its own connection are answered after it, in order."""

    def test_other_connections_served_and_own_requests_wait(self):
        async def scenario():
            timings = {}
            async with kf.connect(ping_interval=None) as ws:
                await ws.send(json.dumps({"action": "Play", "application": "vlc", "id": "play",
                                          "params": {"files": [{"url": "http://m/A",
                                                                "sub-file": self.server.url("/stall")}]}}))
                await ws.send('{"action":"Getinfo","id":"behind"}')
                await ws.send("not json")
                loop = asyncio.get_running_loop()
                self.assertTrue(await loop.run_in_executor(None, self.server.httpd.stalled.wait, 30))
                started = time.monotonic()
                other = json.loads(await kf.request('{"action":"Getinfo","id":"other"}', timeout=5))
                timings["getinfo on another connection"] = time.monotonic() - started
                started = time.monotonic()
                async with kf.connect(open_timeout=5) as fresh:
                    timings["fresh handshake"] = time.monotonic() - started
                    await fresh.send('{"action":"Getinfo"}')
                    await asyncio.wait_for(fresh.recv(), 5)
                self.server.httpd.release.set()  # the transfer ends short: the subtitle fails
                replies = [json.loads(await asyncio.wait_for(ws.recv(), 30)) for _ in range(3)]
            return timings, other, replies

        timings, other, replies = kf.run(scenario())

        print(timings)
        for name, seconds in timings.items():
            self.assertLess(seconds, 1.0, name)
        self.assertEqual(other["id"], "other")
        self.assertEqual(replies[0], {"action": "Play", "download_subfile_result": False, "id": "play", "return": 0})
        self.assertEqual(replies[1]["id"], "behind")
        self.assertEqual(replies[2], {"Text": "Unsupport", "return": -5})

    def test_page_closing_mid_download_still_starts_the_player(self):
        async def scenario():
            async with kf.connect() as ws:
                await ws.send(json.dumps({"action": "Play", "application": "vlc", "id": 1,
                                          "params": {"files": [{"url": "http://m/A",
                                                                "sub-file": self.server.url("/stall")}]}}))
                loop = asyncio.get_running_loop()
                self.assertTrue(await loop.run_in_executor(None, self.server.httpd.stalled.wait, 30))

        before = self.all_records()
        kf.run(scenario())
        self.server.httpd.release.set()

        record = self.wait_new_record(before)
        self.assertEqual(record.args[1:], ["--video-on-top"])
        self.assertEqual(self.subtitle_lines(record), [])
        # The port goes on serving.
        self.assertEqual(json.loads(kf.run(kf.request('{"action":"Getinfo","id":2}')))["id"], 2)


class StopMidDownloadTest(unittest.TestCase):
    """A stop takes effect at once even while a subtitle is being fetched, and no transfer stays."""

    def setUp(self):
        self.server = LocalHttpServer()
        self.addCleanup(self.server.close)
        self.helper = kf.Helper()
        self.addCleanup(self.helper.cleanup)
        kf.make_vlc(self.helper.apps)
        self.helper.start()

    def start_stalled_play(self):
        async def send():
            ws = await kf.connect(ping_interval=None)
            await ws.send(json.dumps({"action": "Play", "application": "vlc", "id": 1,
                                      "params": {"files": [{"url": "http://m/A",
                                                            "sub-file": self.server.url("/stall")}]}}))
            return ws
        ws = kf.run(send())
        self.assertTrue(self.server.httpd.stalled.wait(30))
        return ws

    def test_stops(self):
        async def mutex():
            async with kf.connect(subprotocols=["mutex"]):
                pass

        for name, stop in (("mutex", lambda: kf.run(mutex())),
                           ("SIGTERM", lambda: os.kill(self.helper.process.pid, signal.SIGTERM))):
            with self.subTest(name):
                if self.helper.process.poll() is not None:
                    self.server.httpd.stalled.clear()
                    self.helper.start()
                self.start_stalled_play()
                started = time.monotonic()
                stop()
                code = self.helper.wait_exit(10)
                seconds = time.monotonic() - started
                print("%s mid-download: ended after %.2f s" % (name, seconds))
                self.assertIsNotNone(code, "helper still runs")
                self.assertLess(seconds, 1.0)
                self.assertFalse(kf.port_open(kf.PLAIN_PORT))


class TransferBoundTest(DownloadTestCase):
    """A download that never finishes is given up by its bounds: 10 s to connect, 15 s of silence,
    60 s in all, while one that is slow but steady completes. The cases run at once, each on a
    connection of its own, and each must end near its own bound."""

    def test_bounds(self):
        hanging = HangingListener()
        self.addCleanup(hanging.close)
        # name, subtitle address, seconds the reply may take at most, result
        rows = [
            ("connection never completes", "http://127.0.0.1:%d/a.srt" % hanging.port, 14, False),
            ("stalled server", self.server.url("/stall"), 19, False),
            ("slow but steady body, 20 s", self.server.url("/slow"), 50, True),
            ("body trickles without end", self.server.url("/trickle"), 90, False),
        ]

        async def one(name, address):
            async with kf.connect(ping_interval=None) as ws:
                started = time.monotonic()
                await ws.send(json.dumps({"action": "Play", "application": "vlc", "id": name,
                                          "params": {"files": [{"url": "http://m/A", "sub-file": address}]}}))
                reply = json.loads(await asyncio.wait_for(ws.recv(), 120))
                return reply, time.monotonic() - started

        async def all_rows():
            return await asyncio.gather(*(one(name, address) for name, address, _, _ in rows))

        results = kf.run(all_rows())
        for (name, _, bound, result), (reply, seconds) in zip(rows, results):
            with self.subTest(name):
                print("%s: replied after %.1f s" % (name, seconds))
                self.assertEqual(reply, {"action": "Play", "download_subfile_result": result,
                                         "id": name, "return": 0})
                self.assertLess(seconds, bound)


if __name__ == "__main__":
    unittest.main()
