"""End-to-end tests of a player found the Linux way: a recording fake "vlc" on the helper's search
path, no bundle root. Getinfo lists it, Play starts it, and the next Play ends it first."""

import json
import os
import shutil
import tempfile
import unittest

import kestrune_fixture as kf
from play_support import PlayerRecord, alive, become_subreaper, kill_fake_player, reap, recording_script

# Where the catalogue looks after the search path; the helper's data folder is the test's own.
FALLBACKS = ("/var/lib/flatpak/exports/bin/org.videolan.VLC", "/snap/bin/vlc")


class LinuxPlayerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        become_subreaper()
        root = tempfile.mkdtemp(prefix="kestrune-linux-player-")
        cls.bin = os.path.join(root, "bin")
        cls.records = os.path.join(root, "records")
        os.makedirs(cls.bin)
        os.makedirs(cls.records)
        cls.root = root
        cls.vlc = os.path.join(cls.bin, "vlc")
        # Elmedia Player of any name on the path is ignored: it exists for macOS only.
        for name in ("vlc", "elmedia", "Elmedia Player"):
            path = os.path.join(cls.bin, name)
            script = recording_script(cls.records, name).replace("\n", "\nPATH=/usr/bin:/bin\n", 1)
            with open(path, "w") as f:
                f.write(script)
            os.chmod(path, 0o755)
        # The helper's search path holds the fake players and "kill" only, so that a VLC installed
        # on the test machine is not found instead.
        tools = os.path.join(root, "tools")
        os.makedirs(tools)
        os.symlink(shutil.which("kill"), os.path.join(tools, "kill"))
        cls.helper = kf.Helper(env={"KESTRUNE_APPLICATIONS_DIR": None, "PATH": cls.bin + os.pathsep + tools})
        cls.helper.start()

    @classmethod
    def tearDownClass(cls):
        for record in cls.all_records():
            kill_fake_player(record.pid, cls.vlc)
        cls.helper.cleanup()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def all_records(cls):
        names = sorted(n for n in os.listdir(cls.records) if n.endswith(".txt"))
        return [PlayerRecord(os.path.join(cls.records, n)) for n in names]

    def request(self, message):
        return json.loads(kf.run(kf.request(json.dumps(message))))

    def play(self, application):
        before = {r.pid for r in self.all_records()}
        reply = self.request({"action": "Play", "application": application, "params": {"files": [{"url": "http://media/A"}]}})
        started = []
        if reply.get("return") == 0:
            kf.wait_until(lambda: [r for r in self.all_records() if r.pid not in before])
            started = [r for r in self.all_records() if r.pid not in before]
        return reply, started

    def test_getinfo_lists_vlc_only(self):
        self.assertEqual(self.request({"action": "Getinfo"})["applications"], ["vlc"])

    def test_play_starts_and_ends_the_player_from_the_path(self):
        reply, [first] = self.play("vlc")
        self.assertEqual(reply["return"], 0)
        self.assertEqual(first.name, "vlc")
        self.assertTrue(first.args[0].startswith(self.helper.playlist_dir + "/"))
        self.assertEqual(first.args[1:], ["--video-on-top"])

        reply, [second] = self.play("vlc")
        self.assertEqual(reply["return"], 0)
        self.assertTrue(kf.wait_until(lambda: not alive(first.pid)), "the earlier player still runs")
        reap(first.pid)
        self.assertTrue(alive(second.pid))

    def test_elmedia_is_not_installed(self):
        reply, started = self.play("elmedia")
        self.assertEqual((reply["return"], started), (-1, []))

    def test_removed_player_is_gone_at_the_next_connection(self):
        if any(os.path.exists(p) for p in FALLBACKS):
            self.skipTest("a VLC is installed outside the search path on this machine")
        moved = self.vlc + ".away"
        os.rename(self.vlc, moved)
        try:
            self.assertEqual(self.request({"action": "Getinfo"})["applications"], [])
        finally:
            os.rename(moved, self.vlc)
        self.assertEqual(self.request({"action": "Getinfo"})["applications"], ["vlc"])


if __name__ == "__main__":
    unittest.main()
