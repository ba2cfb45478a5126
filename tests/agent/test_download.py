"""End-to-end tests of the subtitle download behind Play, against real local HTTP(S) servers."""

import asyncio
import json
import os
import time
import unittest

import kestrune_fixture as kf
from play_support import HangingListener, LocalHttpServer, PlayTestCase, free_port

SUBTITLE = b"1\r\n00:00:01,000 --> 00:00:02,000\r\n\x00\xff\xfe binary-safe\n"


class DownloadTestCase(PlayTestCase):

    def setUp(self):
        self.server = LocalHttpServer({
            "/ok.srt": (200, {}, SUBTITLE),
            "/ten.srt": (200, {}, b"0123456789"),
            "/missing.srt": (404, {}, b"<html>404 Not Found</html>"),
            "/moved.srt": (302, {"Location": "/ok.srt"}, b"<html>moved</html>"),
            "/to-file.srt": (302, {"Location": "file:///etc/hostname"}, b"<html>moved</html>"),
        })
        self.addCleanup(self.server.close)

    def play_with_subtitle(self, address, port=kf.PLAIN_PORT):
        """A VLC Play whose one entry names the subtitle; returns the reply, the player's
        arguments after the playlist, and the subtitle files now in the folder."""
        old_subfiles = self.subfiles()
        before = self.all_records()
        reply, _ = self.play({"action": "Play", "application": "vlc", "id": "s",
                              "params": {"files": [{"url": "http://media/A.mkv", "sub-file": address}]}},
                             port=port)
        self.assertEqual(reply["return"], 0, reply)
        player = self.wait_new_record(before)
        new_subfiles = [s for s in self.subfiles() if s not in old_subfiles]
        return reply, player.args[1:], new_subfiles


class DownloadResultTest(DownloadTestCase):

    def test_download_outcomes(self):
        tls = LocalHttpServer({"/ok.srt": (200, {}, SUBTITLE)}, tls_folder=self.helper.root)
        self.addCleanup(tls.close)
        # name, address, download result, expected file content (None: no file left)
        rows = [
            ("200", self.server.url("/ok.srt"), True, SUBTITLE),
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

                reply, arguments, new_subfiles = self.play_with_subtitle(address)

                self.assertIs(reply["download_subfile_result"], result)
                if name == "redirect is not followed":
                    self.assertEqual(self.server.hits("/ok.srt"), hits_of_target)
                if content is None:
                    self.assertEqual(new_subfiles, [])
                    self.assertEqual(arguments, ["--video-on-top"])
                    continue
                [subfile] = new_subfiles
                path = os.path.join(self.helper.subfiles_dir, subfile)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertEqual(arguments, ["--video-on-top", "--sub-file=" + path])

    def test_new_body_replaces_longer_old_file(self):
        # The subtitle is named by the time of day; lay 100-byte files under every name of the
        # next few seconds so that the download lands on one of them.
        now = time.time()
        names = set()
        for ms in range(0, 8000):
            t = now + ms / 1000.0
            names.add(time.strftime("%H%M%S", time.localtime(t)) + "%03d" % int((t % 1) * 1000) + ".srt")
        for name in names:
            with open(os.path.join(self.helper.subfiles_dir, name), "wb") as f:
                f.write(b"x" * 100)
        self.addCleanup(lambda: [os.remove(os.path.join(self.helper.subfiles_dir, n))
                                 for n in names if os.path.exists(os.path.join(self.helper.subfiles_dir, n))])
        before = self.all_records()

        reply, _ = self.play({"action": "Play", "application": "vlc",
                              "params": {"files": [{"url": "A", "sub-file": self.server.url("/ten.srt")}]}})

        self.assertIs(reply["download_subfile_result"], True)
        player = self.wait_new_record(before)
        subtitle = player.args[-1][len("--sub-file="):]
        self.assertIn(os.path.basename(subtitle), names, "the download missed the prepared names")
        with open(subtitle, "rb") as f:
            self.assertEqual(f.read(), b"0123456789")


class StalledDownloadTest(DownloadTestCase):

    def test_stalled_server_is_given_up_while_other_port_serves(self):
        async def scenario():
            stalled_play = asyncio.ensure_future(kf.request(json.dumps(
                {"action": "Play", "application": "vlc", "id": 1,
                 "params": {"files": [{"url": "A", "sub-file": self.server.url("/stall")}]}}), timeout=90))
            started = time.monotonic()
            loop = asyncio.get_running_loop()
            self.assertTrue(await loop.run_in_executor(None, self.server.httpd.stalled.wait, 30))
            # Port 8142 is held by the transfer; 8143 answers meanwhile and starts a player.
            info = json.loads(await kf.request('{"action":"Getinfo","id":2}', port=kf.TLS_PORT))
            before = self.all_records()
            other = json.loads(await kf.request(json.dumps(
                {"action": "Play", "application": "elmedia", "params": {"files": [{"url": "B"}]}}),
                port=kf.TLS_PORT))
            self.assertFalse(stalled_play.done())
            stalled_reply = json.loads(await stalled_play)
            return info, other, before, stalled_reply, time.monotonic() - started

        info, other, before, stalled_reply, seconds = kf.run(scenario())

        print("stalled download given up after %.1f s" % seconds)
        self.assertEqual(info["applications"], ["vlc", "elmedia"])
        self.assertEqual(other["return"], 0)
        # The player started during the transfer holds none of the helper's descriptors,
        # the transfer's own connection included.
        elmedia = kf.wait_until(lambda: [r for r in self.new_records(before) if r.name == "elmedia"])
        self.assertEqual(len(elmedia), 1)
        self.assertEqual(elmedia[0].inherited(), {})
        self.assertEqual(stalled_reply, {"action": "Play", "download_subfile_result": False,
                                         "id": 1, "return": 0})
        vlc = kf.wait_until(lambda: [r for r in self.new_records(before) if r.name == "vlc"])
        self.assertEqual(vlc[0].args[1:], ["--video-on-top"])
        self.assertEqual([s for s in self.subfiles()], [])


class TransferBoundTest(DownloadTestCase):
    """A download that never finishes is given up by its bounds: 10 s to connect, 60 s in all,
    while one that is slow but steady completes. Each case waits less than the next larger bound,
    so only its own bound can end it in time."""

    @staticmethod
    async def request_unpinged(text, wait):
        # The agent serves nothing while its download lasts, pings included; the client must not
        # take that for a dead connection.
        async with kf.connect(ping_interval=None) as ws:
            await ws.send(text)
            return await asyncio.wait_for(ws.recv(), wait)

    def test_bounds(self):
        hanging = HangingListener()
        self.addCleanup(hanging.close)
        # name, subtitle address, how long the reply may take before the test gives up, result
        rows = [
            ("connection never completes", "http://127.0.0.1:%d/a.srt" % hanging.port, 40, False),
            ("slow but steady body, 20 s", self.server.url("/slow"), 50, True),
            ("body trickles without end", self.server.url("/trickle"), 120, False),
        ]
        for name, address, wait, result in rows:
            with self.subTest(name):
                subfiles_before = self.subfiles()
                started = time.monotonic()
                reply = json.loads(kf.run(self.request_unpinged(json.dumps(
                    {"action": "Play", "application": "vlc", "id": name,
                     "params": {"files": [{"url": "A", "sub-file": address}]}}), wait)))
                print("%s: replied after %.1f s" % (name, time.monotonic() - started))
                self.assertEqual(reply, {"action": "Play", "download_subfile_result": result,
                                         "id": name, "return": 0})
                self.assertEqual(len(self.subfiles()) - len(subfiles_before), 1 if result else 0)


if __name__ == "__main__":
    unittest.main()
