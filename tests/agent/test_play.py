"""End-to-end tests of the Play command against the built helper, with recording fake players."""

import asyncio
import json
import os
import re
import stat
import unittest

import kestrune_fixture as kf
from play_support import STEM, LocalHttpServer, PlayTestCase, alive, recording_script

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
        [subtitle] = self.subfiles()
        self.assertTrue(subtitle.startswith(stem) and subtitle.endswith(".srt"), subtitle)
        playlist_path = os.path.join(self.helper.playlist_dir, playlist)
        subtitle_path = os.path.join(self.helper.subfiles_dir, subtitle)
        with open(playlist_path, "rb") as f:
            self.assertEqual(f.read(), b"#EXTM3U\n#EXTVLCOPT:sub-file=" + subtitle_path.encode()
                             + b"\nhttp://media/A.mkv\nhttp://media/B.mkv\n")
        with open(subtitle_path, "rb") as f:
            self.assertEqual(f.read(), SUBTITLE)
        self.assertEqual(player.args, [playlist_path, "--video-on-top", "--fullscreen"])
        self.assertEqual(player.cwd, self.helper.root)
        # Nothing of the helper (listening sockets, connections, files) reaches the player.
        self.assertEqual(player.inherited(), {})


# Each row: request "application", "params" (absent when None), expected reply members besides
# "action"/"id", the player that must start (None: none) with its arguments after the playlist,
# and the subtitle lines its playlist holds. "{sub}" in a text is the test server's address.
ROWS = [
    ("potplayer is never installed", "potplayer", {"files": [{"url": "http://m/A"}]},
     {"return": -1}, None, []),
    ("params not an object", "vlc", "text", {"return": -4}, None, []),
    ("no files", "vlc", {"arguments": []}, {"return": -4}, None, []),
    ("files not an array", "vlc", {"files": {"url": "http://m/A"}}, {"return": -2}, None, []),
    ("files without any url", "vlc", {"files": [{"name": "A"}, {}]}, {"return": -2}, None, []),
    ("files of strings only", "elmedia", {"files": ["http://m/A", "http://m/B"]}, {"return": -2}, None, []),
    ("vlc without arguments", "vlc", {"files": [{"url": "http://m/A"}]},
     {"return": 0}, ("vlc", ["--video-on-top"]), []),
    ("video-on-top entry hides its fullscreen", "vlc",
     {"files": [{"url": "http://m/A"}], "arguments": [{"video-on-top": False, "fullscreen": True}]},
     {"return": 0}, ("vlc", []), []),
    ("later argument entries override", "vlc",
     {"files": [{"url": "http://m/A"}], "arguments": [{"fullscreen": True}, {"video-on-top": False},
                                                     {"fullscreen": False}, {"video-on-top": "yes"}, 7]},
     {"return": 0}, ("vlc", ["--video-on-top"]), []),
    ("sub-file on an entry that is not played", "vlc",
     {"files": [{"sub-file": "{sub}/first.srt"}, {"url": "http://m/A", "sub-file": "{sub}/second.srt"}]},
     {"return": 0, "download_subfile_result": False}, ("vlc", ["--video-on-top"]), [b"second"]),
    ("empty sub-file", "vlc", {"files": [{"url": "http://m/A", "sub-file": ""}]},
     {"return": 0, "download_subfile_result": False}, ("vlc", ["--video-on-top"]), []),
    ("sub-file not a string", "vlc", {"files": [{"url": "http://m/A", "sub-file": 5}]},
     {"return": 0, "download_subfile_result": False}, ("vlc", ["--video-on-top"]), []),
    ("sub-file without any url", "vlc", {"files": [{"sub-file": "{sub}/first.srt"}]},
     {"return": -2, "download_subfile_result": False}, None, []),
    ("elmedia ignores window options and sub-file", "elmedia",
     {"files": [{"url": "http://m/A", "sub-file": "{sub}/first.srt"}], "arguments": [{"fullscreen": True}]},
     {"return": 0}, ("elmedia", []), []),
]

# Media addresses a page may not have played: each alone gives -2, and beside a good one it is left
# out of the playlist. Shapes that made VLC show a local file, take options or play local media.
UNPLAYABLE = [
    "#EXTVLCOPT:sub-file=/home/u/private/secret.srt",
    "#EXTVLCOPT:start-time=12",
    "#EXTVLCOPT:http-user-agent=X",
    "#EXTINF:5,TITLE",
    "   #EXTVLCOPT:start-time=12",
    "\t#EXTVLCOPT:start-time=12",
    "file:///home/u/secret.mp4",
    "/home/u/secret.mp4",
    "../../home/u/secret.mp4",
    "smb://server/share/a.mkv",
    "http:///etc/passwd",
    "",
]


class PlayResultTest(PlayTestCase):

    def setUp(self):
        self.server = LocalHttpServer({"/first.srt": (200, {}, b"first"), "/second.srt": (200, {}, b"second")})
        self.addCleanup(self.server.close)

    def expand(self, value):
        if isinstance(value, str):
            return value.replace("{sub}", self.server.url(""))
        if isinstance(value, list):
            return [self.expand(v) for v in value]
        if isinstance(value, dict):
            return {k: self.expand(v) for k, v in value.items()}
        return value

    def test_result_codes_and_files(self):
        for number, (name, application, params, members, player, subtitles) in enumerate(ROWS):
            with self.subTest(name):
                before = self.all_records()
                old_playlists = self.playlists()
                request = {"action": "Play", "application": application, "id": number,
                           "params": self.expand(params)}

                reply, _ = self.play(request)

                new_playlists = [p for p in self.playlists() if p not in old_playlists]
                self.assertEqual(reply, dict(members, action="Play", id=number))
                if player is None:
                    self.assertEqual(new_playlists, [])
                    self.assertEqual(self.new_records(before), [])
                    continue
                bundle, rest = player
                record = self.wait_new_record(before)
                self.assertEqual(record.name, bundle)
                self.assertEqual(record.args[1:], rest)
                self.assertEqual(os.path.dirname(record.args[0]), self.helper.playlist_dir)
                self.assertEqual(os.path.splitext(record.args[0])[1], ".list" if application == "vlc" else ".m3u")
                contents = []
                for path in self.subtitle_lines(record):
                    with open(path, "rb") as f:
                        contents.append(f.read())
                self.assertEqual(contents, subtitles)

    def test_unplayable_addresses(self):
        for application in ("vlc", "elmedia"):
            for url in UNPLAYABLE:
                with self.subTest(application=application, url=url):
                    reply, _ = self.play({"action": "Play", "application": application, "id": 1,
                                          "params": {"files": [{"url": url}]}})
                    self.assertEqual(reply["return"], -2)

                    before = self.all_records()
                    reply, _ = self.play({"action": "Play", "application": application, "id": 2,
                                          "params": {"files": [{"url": url}, {"url": " HTTPS://m/ok.mkv\t"}]}})
                    self.assertEqual(reply["return"], 0)
                    record = self.wait_new_record(before)
                    self.assertEqual(self.playlist_bytes(record), b"#EXTM3U\nHTTPS://m/ok.mkv\n")

    def test_unsupported_application_writes_nothing(self):
        for application in ("mpv", "", "VLC", None):
            with self.subTest(application=application):
                old_playlists = self.playlists()
                request = {"action": "Play", "id": 1, "params": {"files": [{"url": "http://m/A"}]}}
                if application is not None:
                    request["application"] = application
                _, text = self.play(request)
                self.assertEqual(text, '{"Text":"Unsupport","return":-5}')
                self.assertEqual(self.playlists(), old_playlists)

    def test_launcher_failure_keeps_playlist(self):
        os.chmod(self.elmedia, 0o644)  # exists, so installed, but cannot be executed
        self.addCleanup(os.chmod, self.elmedia, 0o755)
        before, old_playlists = self.all_records(), self.playlists()

        reply, _ = self.play({"action": "Play", "application": "elmedia", "params": {"files": [{"url": "http://m/A"}]}})

        self.assertEqual(reply, {"action": "Play", "return": -6})
        [playlist] = [p for p in self.playlists() if p not in old_playlists]
        with open(os.path.join(self.helper.playlist_dir, playlist), "rb") as f:
            self.assertEqual(f.read(), b"#EXTM3U\nhttp://m/A\n")
        self.assertEqual(self.new_records(before), [])

    def test_playlist_failure_ends_earlier_player(self):
        self.play({"action": "Play", "application": "vlc", "params": {"files": [{"url": "http://m/A"}]}})
        [earlier] = [r for r in self.all_records() if alive(r.pid)]
        folder = self.helper.playlist_dir
        os.rename(folder, folder + ".aside")  # a file where the folder should be: nothing can be created
        open(folder, "w").close()
        self.addCleanup(os.rename, folder + ".aside", folder)
        self.addCleanup(os.remove, folder)

        reply, _ = self.play({"action": "Play", "application": "vlc", "id": 3, "params": {"files": [{"url": "http://m/B"}]}})

        self.assertEqual(reply, {"action": "Play", "id": 3, "return": -3})
        self.assertTrue(kf.wait_until(lambda: not alive(earlier.pid)), "earlier player still runs")
        self.assertEqual([r for r in self.all_records() if alive(r.pid)], [])

    def test_url_stays_one_playlist_line(self):
        urls = ["http://x/a\n#EXTVLCOPT:run-time=1", "http://x/b\r\n#EXTM3U\r", "http://x/c\td",
                "http://x/d\x00e\x01f\x7fg\x85h", "http://x/\u00e9\u2713"]
        before = self.all_records()

        reply, _ = self.play({"action": "Play", "application": "vlc",
                              "params": {"files": [{"url": u} for u in urls]}})

        self.assertEqual(reply["return"], 0)
        record = self.wait_new_record(before)
        self.assertEqual(self.playlist_bytes(record).decode("utf-8").split("\n"), [
            "#EXTM3U", "http://x/a#EXTVLCOPT:run-time=1", "http://x/b#EXTM3U", "http://x/cd",
            "http://x/d%00e%01f%7Fg%C2%85h", "http://x/\u00e9\u2713", ""])


class SubtitlePerItemTest(PlayTestCase):
    """Each item gets its own subtitle, as an option line right before it in the playlist."""

    def setUp(self):
        self.server = LocalHttpServer({"/a.srt": (200, {}, b"subtitle a"), "/c.srt": (200, {}, b"subtitle c"),
                                       "/e.srt": (200, {}, b"subtitle e")})
        self.addCleanup(self.server.close)

    def play_items(self, files):
        before = self.all_records()
        reply, _ = self.play({"action": "Play", "application": "vlc", "id": 1, "params": {"files": files}})
        self.assertEqual(reply["return"], 0, reply)
        return reply, self.wait_new_record(before)

    def test_exact_playlist_with_one_failing_subtitle(self):
        url = self.server.url
        reply, record = self.play_items([
            {"url": "http://m/a.mkv", "sub-file": url("/a.srt")},
            {"url": "http://m/b.mkv"},
            {"url": "http://m/c.mkv", "sub-file": url("/c.srt")},
            {"url": "http://m/d.mkv", "sub-file": url("/missing.srt")},
            {"url": "http://m/e.mkv", "sub-file": url("/e.srt")}])

        self.assertIs(reply["download_subfile_result"], False)
        paths = self.subtitle_lines(record)
        self.assertEqual(len(paths), 3)
        self.assertEqual(self.playlist_bytes(record), (
            "#EXTM3U\n#EXTVLCOPT:sub-file=%s\nhttp://m/a.mkv\nhttp://m/b.mkv\n"
            "#EXTVLCOPT:sub-file=%s\nhttp://m/c.mkv\nhttp://m/d.mkv\n"
            "#EXTVLCOPT:sub-file=%s\nhttp://m/e.mkv\n" % tuple(paths)).encode())
        stem = os.path.splitext(os.path.basename(record.args[0]))[0]
        for path, content in zip(paths, (b"subtitle a", b"subtitle c", b"subtitle e")):
            self.assertEqual(os.path.dirname(path), self.helper.subfiles_dir)
            self.assertTrue(os.path.basename(path).startswith(stem) and path.endswith(".srt"), path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content)
        # The failed one left no file.
        self.assertEqual(sorted(self.subfiles()), sorted(os.path.basename(p) for p in paths))

    def test_all_arrive(self):
        url = self.server.url
        reply, record = self.play_items([
            {"url": "http://m/a.mkv", "sub-file": url("/a.srt")},
            {"url": "http://m/c.mkv", "sub-file": url("/c.srt")}])
        self.assertIs(reply["download_subfile_result"], True)
        self.assertEqual(len(self.subtitle_lines(record)), 2)


class PrivateFilesTest(PlayTestCase):
    """Playlists and subtitles are the user's own, whatever the umask; a Play that ends its port's
    earlier player removes that player's files, and only those."""

    helper_umask = 0

    def setUp(self):
        self.server = LocalHttpServer({"/s.srt": (200, {}, b"subtitle")})
        self.addCleanup(self.server.close)

    def start(self, port):
        before = self.all_records()
        reply, _ = self.play({"action": "Play", "application": "vlc", "params": {"files": [
            {"url": "http://m/a.mkv", "sub-file": self.server.url("/s.srt")}]}}, port=port)
        self.assertEqual(reply, {"action": "Play", "download_subfile_result": True, "return": 0})
        record = self.wait_new_record(before)
        return [record.args[0]] + self.subtitle_lines(record)

    def test_modes(self):
        files = self.start(kf.PLAIN_PORT)
        for folder in (self.helper.playlist_dir, self.helper.subfiles_dir, os.path.dirname(self.helper.playlist_dir)):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
        self.assertEqual(len(files), 2)
        for path in files:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)

    def test_previous_files_removed_on_the_same_port_only(self):
        first = self.start(kf.PLAIN_PORT)
        other = self.start(kf.TLS_PORT)
        self.assertTrue(all(os.path.exists(p) for p in first + other))

        second = self.start(kf.PLAIN_PORT)

        self.assertFalse(any(os.path.exists(p) for p in first), first)
        self.assertTrue(all(os.path.exists(p) for p in other + second))


class KillAppTest(PlayTestCase):
    """The next Play of an agent ends the player that agent started, and nothing else."""

    def start_player(self, port, application="vlc"):
        before = self.all_records()
        reply, _ = self.play({"action": "Play", "application": application,
                              "params": {"files": [{"url": "http://m/A"}]}}, port=port)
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


class SimultaneousPlaysTest(PlayTestCase):
    """Plays handled by both ports at the same moment, hundreds of times: every playlist gets a
    name of its own, nine digits and an optional suffix."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        kf.make_vlc(cls.helper.apps, script=recording_script(cls.records, "vlc", stay=False))
        kf.make_elmedia(cls.helper.apps, script=recording_script(cls.records, "elmedia", stay=False))

    def test_names_stay_distinct(self):
        rounds = 200

        async def both_ports():
            async with kf.connect(kf.PLAIN_PORT) as plain, kf.connect(kf.TLS_PORT) as other:
                for number in range(rounds):
                    for ws, application in ((plain, "vlc"), (other, "elmedia")):
                        await ws.send(json.dumps({"action": "Play", "application": application, "id": number,
                                                  "params": {"files": [{"url": "http://m/%d" % number}]}}))
                    replies = await asyncio.gather(plain.recv(), other.recv())
                    self.assertEqual([json.loads(r)["return"] for r in replies], [0, 0])

        kf.run(both_ports())

        # Each start is logged with its arguments; a player may be ended by the next Play of its
        # port before it could record anything itself.
        started = re.findall(r"CMD_CLIENT: .*? (%s/\S+) " % re.escape(self.helper.playlist_dir),
                             self.helper.stderr())
        self.assertEqual(len(started), 2 * rounds)
        stems = [os.path.splitext(os.path.basename(path))[0] for path in started]
        for stem in stems:
            self.assertRegex(stem, STEM)
        self.assertEqual(len(set(stems)), 2 * rounds)


if __name__ == "__main__":
    unittest.main()
