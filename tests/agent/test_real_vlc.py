"""A real VLC 3 on a virtual screen, as an unprivileged user (VLC refuses root), watched through its
own remote-control answers and the window state it asks the window manager for. First VLC alone
on a playlist of the shape the helper writes; then the helper, run as the same user, starting VLC
for a Play: the items in order, the subtitle on the items that name one and on no other, full
screen and on top as asked, and the next Play ending the first VLC."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import kestrune_account
import kestrune_fixture as kf
import play_support as ps
import real_vlc_support as rv

FULLSCREEN = "_NET_WM_STATE_FULLSCREEN"
ABOVE = "_NET_WM_STATE_ABOVE"


class RealVlcCase(unittest.TestCase):
    """One user, one screen and one media server per class; VLC's records and sockets in a folder
    of that user."""

    @classmethod
    def setUpClass(cls):
        missing = rv.missing_programs()
        if missing:
            raise unittest.SkipTest("VLC cannot be installed here (missing %s); scripts/test installs "
                                    "vlc, xvfb, openbox, ffmpeg and x11-utils" % ", ".join(missing))
        ps.become_subreaper()
        cls.account = kestrune_account.Account.create("kestrunev")
        cls.addClassCleanup(cls.account.remove)
        cls.screen = rv.Screen()
        cls.addClassCleanup(cls.screen.close)
        cls.media_dir = tempfile.mkdtemp(prefix="kestrune-media-")
        cls.addClassCleanup(shutil.rmtree, cls.media_dir, True)
        video = rv.make_media(os.path.join(cls.media_dir, "item.mp4"))
        mp4 = {"Content-Type": "video/mp4"}
        cls.server = ps.LocalHttpServer({
            "/a.mp4": (200, mp4, video), "/b.mp4": (200, mp4, video), "/c.mp4": (200, mp4, video),
            "/a.srt": (200, {}, rv.subtitle("Subtitle of A")),
            "/c.srt": (200, {}, rv.subtitle("Subtitle of C")),
        })
        cls.addClassCleanup(cls.server.close)
        cls.a, cls.b, cls.c = (cls.server.url(p) for p in ("/a.mp4", "/b.mp4", "/c.mp4"))

    def setUp(self):
        self.addCleanup(self.end_players)

    @classmethod
    def prepare_home(cls, root):
        """VLC's settings, record and socket folders under root, which becomes the user's."""
        rv.write_vlcrc(root)
        cls.records = os.path.join(root, "records")
        cls.sockets = os.path.join(root, "rc")
        os.makedirs(cls.records)
        os.makedirs(cls.sockets)
        os.makedirs(os.path.join(root, "runtime"), mode=0o700)

    @classmethod
    def vlc_env(cls, home):
        return {"DISPLAY": cls.screen.display, "HOME": home,
                "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
                "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}

    def started(self):
        return [ps.PlayerRecord(os.path.join(self.records, n))
                for n in sorted(os.listdir(self.records)) if n.endswith(".txt")]

    def wait_vlc(self, before):
        """The record of the one VLC started since the records before were taken, and its
        remote control."""
        known = {r.pid for r in before}
        kf.wait_until(lambda: [r for r in self.started() if r.pid not in known], timeout=30)
        records = [r for r in self.started() if r.pid not in known]
        self.assertEqual(len(records), 1, "expected one started VLC")
        path = os.path.join(self.sockets, "rc-%d.sock" % records[0].pid)
        self.assertTrue(kf.wait_until(lambda: os.path.exists(path), timeout=60),
                        "VLC opened no remote-control socket")
        return records[0], rv.Remote(path)

    def end_players(self):
        for record in self.started():
            if ps.alive(record.pid) and rv.VLC.encode() in ps.command_line(record.pid):
                os.kill(record.pid, signal.SIGKILL)
            ps.reap(record.pid)
        # Programs the helper ran to end a player are adopted by this process once they end.
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass

    def check_items(self, remote, expected):
        """Plays through the (url, has subtitle) pairs in order: the playlist holds exactly those
        URLs, and each has a subtitle track, active, exactly when it should."""
        urls = [url for url, _ in expected]
        self.assertTrue(kf.wait_until(lambda: remote.playlist() == urls, timeout=30), remote.playlist())
        for index, (url, has_subtitle) in enumerate(expected):
            if index:
                remote.ask("next")
            self.assertTrue(remote.wait_playing(url), "item %d (%s) did not play: %s"
                            % (index, url, remote.current()))
            if has_subtitle:
                self.assertTrue(kf.wait_until(lambda: remote.subtitle_tracks()[1], timeout=10),
                                "no active subtitle on item %d: %s" % (index, remote.subtitle_tracks()))
                self.assertEqual(len(remote.subtitle_tracks()[0]), 1)
            else:
                self.assertEqual(remote.subtitle_tracks(), ([], None),
                                 "item %d has a subtitle it did not ask for" % index)

    def window_state(self, pid):
        """The _NET_WM_STATE atoms of VLC's one managed window, once it has one."""
        self.assertTrue(kf.wait_until(lambda: self.screen.windows_of(pid), timeout=30),
                        "VLC showed no window")
        windows = self.screen.windows_of(pid)
        self.assertEqual(len(windows), 1, windows)
        return windows[0]


class PlaylistShapeTest(RealVlcCase):
    """VLC started directly on the playlist shape the helper writes: an "#EXTM3U" header and an
    "#EXTVLCOPT:sub-file=" line before each item that has a subtitle. VLC takes such an option
    for the one item it precedes."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = tempfile.mkdtemp(prefix="kestrune-vlc-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.prepare_home(cls.root)
        cls.wrapper = os.path.join(cls.root, "VLC")
        with open(cls.wrapper, "w") as f:
            f.write(rv.vlc_wrapper(cls.records, cls.sockets))
        os.chmod(cls.wrapper, 0o755)

    def start_vlc(self, playlist_lines):
        playlist = os.path.join(self.root, "playing.list")
        with open(playlist, "w") as f:
            f.write("".join(line + "\n" for line in playlist_lines))
        self.account.hand_over(self.root)
        vlc = subprocess.Popen([self.wrapper, playlist], env=dict(os.environ, **self.vlc_env(self.root)),
                               cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True,
                               **self.account.popen_options())
        self.addCleanup(lambda: (vlc.kill(), vlc.wait()))
        return self.wait_vlc(before=[])

    def test_subtitle_option_belongs_to_the_next_item(self):
        subtitles = {}
        for name in ("a", "c"):
            subtitles[name] = os.path.join(self.root, "%s.srt" % name)
            with open(subtitles[name], "wb") as f:
                f.write(rv.subtitle("Subtitle of " + name))
        _, remote = self.start_vlc(["#EXTM3U",
                                    "#EXTVLCOPT:sub-file=" + subtitles["a"], self.a,
                                    self.b,
                                    "#EXTVLCOPT:sub-file=" + subtitles["c"], self.c])
        self.check_items(remote, [(self.a, True), (self.b, False), (self.c, True)])


class HelperStartsVlcTest(RealVlcCase):
    """The helper, run as the same unprivileged user so that the VLC it starts is that user's,
    with a VLC bundle whose executable is the real VLC."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.helper = kf.Helper(user=cls.account)
        cls.addClassCleanup(cls.helper.cleanup)
        cls.prepare_home(cls.helper.root)
        cls.helper.env.update(cls.vlc_env(cls.helper.root))
        kf.make_vlc(cls.helper.apps, script=rv.vlc_wrapper(cls.records, cls.sockets))
        cls.helper.start()

    def play(self, files, arguments):
        """Sends one Play; returns the reply and the record and remote control of the VLC it
        started (None, None when the reply is not a success)."""
        before = self.started()
        request = {"action": "Play", "application": "vlc", "id": 1,
                   "params": {"files": files, "arguments": arguments}}
        reply = json.loads(kf.run(kf.request(json.dumps(request), timeout=90)))
        if reply.get("return") != 0:
            return reply, None, None
        return (reply,) + self.wait_vlc(before)

    def test_items_subtitles_and_full_screen(self):
        reply, record, remote = self.play([{"url": self.a, "sub-file": self.server.url("/a.srt")},
                                           {"url": "file:///etc/hostname"},
                                           {"url": self.b},
                                           {"url": self.c, "sub-file": self.server.url("/c.srt")}],
                                          [{"fullscreen": True}])
        self.assertEqual(reply, {"action": "Play", "download_subfile_result": True, "id": 1, "return": 0})
        self.assertEqual(os.stat("/proc/%d" % record.pid).st_uid, self.account.uid, "VLC is not the user's")
        self.assertEqual(record.args[1:], ["--video-on-top", "--fullscreen"])
        with open(record.args[0], encoding="utf-8") as f:
            self.assertEqual(f.readline(), "#EXTM3U\n")
        self.assertTrue(remote.wait_playing(self.a))
        self.assertTrue(kf.wait_until(lambda: FULLSCREEN in self.window_state(record.pid)),
                        self.window_state(record.pid))
        self.assertIn(ABOVE, self.window_state(record.pid))
        self.check_items(remote, [(self.a, True), (self.b, False), (self.c, True)])

    def test_next_play_ends_the_first_vlc(self):
        reply, first, first_remote = self.play([{"url": self.a}], [])
        self.assertEqual(reply["return"], 0)
        self.assertTrue(first_remote.wait_playing(self.a))
        state = self.window_state(first.pid)
        self.assertIn(ABOVE, state)
        self.assertNotIn(FULLSCREEN, state)

        reply, second, second_remote = self.play([{"url": self.b}], [{"video-on-top": False}])
        self.assertEqual(reply["return"], 0)
        self.assertTrue(kf.wait_until(lambda: not ps.alive(first.pid)), "the first VLC still runs")
        self.check_items(second_remote, [(self.b, False)])
        self.assertEqual(self.window_state(second.pid) & {ABOVE, FULLSCREEN}, set())


if __name__ == "__main__":
    unittest.main()
