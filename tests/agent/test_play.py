"""End-to-end tests of the Play command against the built helper, with recording fake players."""

import os
import stat
import unittest

import kestrune_fixture as kf
from play_support import STEM, LocalHttpServer, PlayTestCase, alive

SUBTITLE = b"1\r\n00:00:01,000 --> 00:00:02,000\r\nHall\xf6 \xe2\x9c\x93\r\n"


class WorkedExampleTest(PlayTestCase):

    def setUp(self):
        self.server = LocalHttpServer({"/S.srt": (200, {"Content-Type": "text/plain"}, SUBTITLE)})
        self.addCleanup(self.server.close)

    def test_vlc_with_subtitle_and_fullscreen(self):
        before = self.all_records()
        request = {"action": "Play", "application": "vlc", "id": 12, "params": {
            "files": [{"url": "http://media/A.mkv", "sub-file": self.server.url("/S.srt")},
                      {"url": "http://media/B.mkv"}],
            "arguments": [{"fullscreen": True}]}}

        _, text = self.play(request)

        self.assertEqual(text, '{"action":"Play","download_subfile_result":true,"id":12,"return":0}')
        player = self.wait_new_record(before)
        [playlist] = self.playlists()
        stem, extension = os.path.splitext(playlist)
        self.assertRegex(stem, STEM)
        self.assertEqual(extension, ".list")
        playlist_path = os.path.join(self.helper.playlist_dir, playlist)
        subtitle_path = os.path.join(self.helper.subfiles_dir, stem + ".srt")
        with open(playlist_path, "rb") as f:
            self.assertEqual(f.read(), b"http://media/A.mkv\nhttp://media/B.mkv\n")
        with open(subtitle_path, "rb") as f:
            self.assertEqual(f.read(), SUBTITLE)
        self.assertEqual(player.args, [playlist_path, "--video-on-top", "--fullscreen",
                                       "--sub-file=" + subtitle_path])
        self.assertEqual(player.cwd, self.helper.root)
        # Nothing of the helper (listening sockets, connections, files) reaches the player.
        self.assertEqual(player.inherited(), {})


# Each row: request "application", "params" (absent when None), expected reply members besides
# "action"/"id", the player that must start (None: none) with its arguments after the playlist,
# and whether a playlist file stays. "{sub}" in a text is replaced by the test server's address.
ROWS = [
    ("potplayer is never installed", "potplayer", {"files": [{"url": "A"}]},
     {"return": -1}, None, False),
    ("params not an object", "vlc", "text", {"return": -4}, None, False),
    ("no files", "vlc", {"arguments": []}, {"return": -4}, None, False),
    ("files not an array", "vlc", {"files": {"url": "A"}}, {"return": -2}, None, False),
    ("files without any url", "vlc", {"files": [{"name": "A"}, {}]}, {"return": -2}, None, False),
    ("files of strings only", "elmedia", {"files": ["A", "B"]}, {"return": -2}, None, False),
    ("vlc without arguments", "vlc", {"files": [{"url": "A"}]},
     {"return": 0}, ("vlc", ["--video-on-top"]), True),
    ("video-on-top entry hides its fullscreen", "vlc",
     {"files": [{"url": "A"}], "arguments": [{"video-on-top": False, "fullscreen": True}]},
     {"return": 0}, ("vlc", []), True),
    ("later argument entries override", "vlc",
     {"files": [{"url": "A"}], "arguments": [{"fullscreen": True}, {"video-on-top": False},
                                             {"fullscreen": False}, {"video-on-top": "yes"}, 7]},
     {"return": 0}, ("vlc", ["--video-on-top"]), True),
    ("first sub-file counts, also without url", "vlc",
     {"files": [{"sub-file": "{sub}/first.srt"}, {"url": "A", "sub-file": "{sub}/second.srt"}]},
     {"return": 0, "download_subfile_result": True},
     ("vlc", ["--video-on-top", "--sub-file={srt}"]), True),
    ("empty sub-file", "vlc", {"files": [{"url": "A", "sub-file": ""}]},
     {"return": 0, "download_subfile_result": False}, ("vlc", ["--video-on-top"]), True),
    ("sub-file without any url", "vlc", {"files": [{"sub-file": "{sub}/first.srt"}]},
     {"return": -2, "download_subfile_result": False}, None, False),
    ("elmedia ignores window options and sub-file", "elmedia",
     {"files": [{"url": "A", "sub-file": "{sub}/first.srt"}], "arguments": [{"fullscreen": True}]},
     {"return": 0}, ("elmedia", []), True),
]


class PlayResultTest(PlayTestCase):

    def setUp(self):
        self.server = LocalHttpServer({"/first.srt": (200, {}, b"first"), "/second.srt": (200, {}, b"second")})
        self.addCleanup(self.server.close)

    def expand(self, value, srt=""):
        if isinstance(value, str):
            return value.replace("{sub}", self.server.url("")).replace("{srt}", srt)
        if isinstance(value, list):
            return [self.expand(v, srt) for v in value]
        if isinstance(value, dict):
            return {k: self.expand(v, srt) for k, v in value.items()}
        return value

    def test_result_codes_and_files(self):
        for number, (name, application, params, members, player, playlist_stays) in enumerate(ROWS):
            with self.subTest(name):
                before = self.all_records()
                old_playlists, old_subfiles = self.playlists(), self.subfiles()
                request = {"action": "Play", "application": application, "id": number}
                request["params"] = self.expand(params)

                reply, _ = self.play(request)

                new_playlists = [p for p in self.playlists() if p not in old_playlists]
                new_subfiles = [s for s in self.subfiles() if s not in old_subfiles]
                srt = os.path.join(self.helper.subfiles_dir, new_subfiles[0]) if new_subfiles else ""
                self.assertEqual(reply, dict(members, action="Play", id=number))
                self.assertEqual(len(new_playlists), 1 if playlist_stays else 0)
                if player is None:
                    self.assertEqual(self.new_records(before), [])
                    continue
                bundle, rest = player
                record = self.wait_new_record(before)
                playlist = os.path.join(self.helper.playlist_dir, new_playlists[0])
                self.assertEqual(record.args, [playlist] + self.expand(rest, srt))
                self.assertEqual(record.name, bundle)
                self.assertEqual(os.path.splitext(playlist)[1], ".list" if application == "vlc" else ".m3u")
                if srt:
                    with open(srt, "rb") as f:
                        self.assertEqual(f.read(), b"first")

    def test_unsupported_application_writes_nothing(self):
        for application in ("mpv", "", "VLC", None):
            with self.subTest(application=application):
                old_playlists = self.playlists()
                request = {"action": "Play", "id": 1, "params": {"files": [{"url": "A"}]}}
                if application is not None:
                    request["application"] = application
                _, text = self.play(request)
                self.assertEqual(text, '{"Text":"Unsupport","return":-5}')
                self.assertEqual(self.playlists(), old_playlists)

    def test_launcher_failure_keeps_playlist(self):
        os.chmod(self.elmedia, 0o644)  # exists, so installed, but cannot be executed
        self.addCleanup(os.chmod, self.elmedia, 0o755)
        before, old_playlists = self.all_records(), self.playlists()

        reply, _ = self.play({"action": "Play", "application": "elmedia", "params": {"files": [{"url": "A"}]}})

        self.assertEqual(reply, {"action": "Play", "return": -6})
        [playlist] = [p for p in self.playlists() if p not in old_playlists]
        with open(os.path.join(self.helper.playlist_dir, playlist), "rb") as f:
            self.assertEqual(f.read(), b"A\n")
        self.assertEqual(self.new_records(before), [])

    def test_playlist_failure_ends_earlier_player(self):
        self.play({"action": "Play", "application": "vlc", "params": {"files": [{"url": "A"}]}})
        [earlier] = [r for r in self.all_records() if alive(r.pid)]
        folder = self.helper.playlist_dir
        os.rename(folder, folder + ".aside")  # a file where the folder should be: nothing can be created
        open(folder, "w").close()
        self.addCleanup(os.rename, folder + ".aside", folder)
        self.addCleanup(os.remove, folder)

        reply, _ = self.play({"action": "Play", "application": "vlc", "id": 3, "params": {"files": [{"url": "B"}]}})

        self.assertEqual(reply, {"action": "Play", "id": 3, "return": -3})
        self.assertTrue(kf.wait_until(lambda: not alive(earlier.pid)), "earlier player still runs")
        self.assertEqual([r for r in self.all_records() if alive(r.pid)], [])

    def test_url_stays_one_playlist_line(self):
        urls = ["http://x/a\n#EXTVLCOPT:run-time=1", "http://x/b\r\n#EXTM3U\r", "http://x/c\td",
                "http://x/d\x00e\x01f\x7fg\x85h", "http://x/\u00e9\u2713"]
        old_playlists = self.playlists()

        reply, _ = self.play({"action": "Play", "application": "vlc",
                              "params": {"files": [{"url": u} for u in urls]}})

        self.assertEqual(reply["return"], 0)
        [playlist] = [p for p in self.playlists() if p not in old_playlists]
        with open(os.path.join(self.helper.playlist_dir, playlist), "rb") as f:
            self.assertEqual(f.read().decode("utf-8").split("\n"), [
                "http://x/a#EXTVLCOPT:run-time=1", "http://x/b#EXTM3U", "http://x/cd",
                "http://x/d%00e%01f%7Fg%C2%85h", "http://x/\u00e9\u2713", ""])


class KillAppTest(PlayTestCase):
    """The next Play of an agent ends the player that agent started, and nothing else."""

    def start_player(self, port, application="vlc"):
        before = self.all_records()
        reply, _ = self.play({"action": "Play", "application": application,
                              "params": {"files": [{"url": "A"}]}}, port=port)
        self.assertEqual(reply["return"], 0)
        return self.wait_new_record(before)

    def test_next_play_on_same_port_kills_only_its_player(self):
        first = self.start_player(kf.PLAIN_PORT)
        other = self.start_player(kf.TLS_PORT)

        second = self.start_player(kf.PLAIN_PORT)

        self.assertTrue(kf.wait_until(lambda: not alive(first.pid)), "earlier player still runs")
        self.assertTrue(alive(other.pid), "the other port's player was ended")
        self.assertTrue(alive(second.pid))

    def test_failed_play_still_ends_earlier_player(self):
        first = self.start_player(kf.TLS_PORT)

        reply, _ = self.play({"action": "Play", "application": "vlc", "params": {"files": []}},
                             port=kf.TLS_PORT)

        self.assertEqual(reply["return"], -2)
        self.assertTrue(kf.wait_until(lambda: not alive(first.pid)), "earlier player still runs")


class KillLogTest(PlayTestCase):
    """Runs the helper with a 'kill' on its search path that logs each call before killing: the
    helper signals players itself and must never start it."""

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.bin_dir = tempfile.mkdtemp(prefix="kestrune-kill-")
        cls.kill_log = os.path.join(cls.bin_dir, "calls.txt")
        kill = os.path.join(cls.bin_dir, "kill")
        with open(kill, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> '%s'\nexec /bin/kill \"$@\"\n" % cls.kill_log)
        os.chmod(kill, stat.S_IRWXU)
        cls.helper_env = {"PATH": cls.bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        import shutil
        shutil.rmtree(cls.bin_dir, ignore_errors=True)

    def kill_calls(self):
        try:
            with open(self.kill_log) as f:
                return f.read().split("\n")[:-1]
        except FileNotFoundError:
            return []

    def test_exited_player_is_not_signalled(self):
        # Elmedia records and ends at once; the agent must forget its id instead of signalling it.
        script = open(self.elmedia).read()
        kf.make_elmedia(self.helper.apps, script=script.replace("exec sleep 600", "exit 0"))
        self.addCleanup(kf.make_elmedia, self.helper.apps, script=script)
        before = self.all_records()
        self.play({"action": "Play", "application": "elmedia", "params": {"files": [{"url": "A"}]}})
        gone = self.wait_new_record(before)
        kf.wait_until(lambda: not alive(gone.pid))

        reply, _ = self.play({"action": "Play", "application": "elmedia", "params": {"files": [{"url": "B"}]}})

        self.assertEqual(reply["return"], 0)
        self.assertEqual(self.kill_calls(), [])

    def test_running_player_is_ended_without_the_kill_program(self):
        before = self.all_records()
        self.play({"action": "Play", "application": "vlc", "params": {"files": [{"url": "A"}]}})
        first = self.wait_new_record(before)

        self.play({"action": "Play", "application": "vlc", "params": {"files": [{"url": "B"}]}})

        self.assertTrue(kf.wait_until(lambda: not alive(first.pid)))
        self.assertEqual(self.kill_calls(), [])


if __name__ == "__main__":
    unittest.main()
