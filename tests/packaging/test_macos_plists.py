"""Tests of the macOS property lists: configured from their templates as the macOS build does
(configure_file works on every system), then read with a property-list parser: the bundle runs
without a Dock icon, the LaunchAgent starts its executable in the foreground at login and again
after a failure, and the bundle's name gives the data folder that kestrune-certificate writes to."""

import os
import plistlib
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KESTRUNE_SOURCE_DIR", "")
VERSION = os.environ.get("KESTRUNE_VERSION", "")


class MacPropertyListTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kestrune-plists-")
        subprocess.run(["cmake", "-DSOURCE_DIR=" + SOURCE_DIR, "-DOUTPUT_DIR=" + cls.folder, "-DVERSION=" + VERSION,
                        "-P", os.path.join(SOURCE_DIR, "tests", "packaging", "configure_plists.cmake")], check=True)
        with open(os.path.join(cls.folder, "Info.plist"), "rb") as f:
            cls.info = plistlib.load(f)
        agents = [name for name in os.listdir(cls.folder) if name != "Info.plist"]
        assert len(agents) == 1, agents
        cls.agent_file = agents[0]
        with open(os.path.join(cls.folder, cls.agent_file), "rb") as f:
            cls.agent = plistlib.load(f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_every_placeholder_is_filled(self):
        for name in os.listdir(self.folder):
            with open(os.path.join(self.folder, name)) as f:
                self.assertNotIn("@", f.read(), name)

    def test_bundle(self):
        expected = {
            "LSUIElement": True,
            "CFBundlePackageType": "APPL",
            "CFBundleExecutable": "Kestrune",
            "CFBundleShortVersionString": VERSION,
            "CFBundleVersion": VERSION,
        }
        for key, value in expected.items():
            with self.subTest(key):
                self.assertEqual(self.info.get(key), value)
        self.assertRegex(self.info["CFBundleIdentifier"], r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$")

    def test_launch_agent(self):
        bundle = "/Applications/%s.app" % self.info["CFBundleExecutable"]
        self.assertEqual(self.agent_file, self.agent["Label"] + ".plist")
        self.assertEqual(self.agent["Label"], self.info["CFBundleIdentifier"])
        self.assertEqual(self.agent["ProgramArguments"],
                         [bundle + "/Contents/MacOS/" + self.info["CFBundleExecutable"], "-e"])
        self.assertIs(self.agent["RunAtLoad"], True)
        # Started again after a failure, not after a clean exit (a "mutex" client).
        self.assertEqual(self.agent["KeepAlive"], {"SuccessfulExit": False})
        self.assertEqual(self.agent["LimitLoadToSessionType"], "Aqua")

    def test_certificate_folder_is_the_helpers_data_folder(self):
        # Qt names a bundled application after CFBundleName and keeps its data under
        # ~/Library/Application Support/<name>; the script must write the pair there.
        tools = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tools)
        uname = os.path.join(tools, "uname")
        with open(uname, "w") as f:
            f.write("#!/bin/sh\necho Darwin\n")
        os.chmod(uname, stat.S_IRWXU)
        result = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "kestrune-certificate"), "--help"],
                                env=dict(os.environ, HOME="/Users/someone", PATH=tools + os.pathsep + os.environ["PATH"]),
                                capture_output=True, text=True, check=True)
        folder = "/Users/someone/Library/Application Support/%s/tls" % self.info["CFBundleName"]
        self.assertIn("Files: %s\n" % folder, result.stdout)


if __name__ == "__main__":
    unittest.main()
