"""Tests of the Debian package: built from this build, its file list and control fields, lintian,
then installed into this machine with dpkg, the installed helper started as its user unit starts
it, the unit verified, and the package removed again without a file left behind.

Installing changes the machine, so the test cleans up after itself even when a step fails, and
one that was killed half-way is cleaned up by the next run. A kestrune package that this test did
not install is never touched."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("KESTRUNE_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("KESTRUNE_SOURCE_DIR", "")
VERSION = os.environ.get("KESTRUNE_VERSION", "")
HERE = os.path.dirname(os.path.abspath(__file__))
MARKER = "/var/tmp/kestrune-package-test.installed"
UNIT = "/usr/lib/systemd/user/kestrune.service"
ENABLED_LINK = "/etc/systemd/user/graphical-session.target.wants/kestrune.service"

# Every path of the package, with its kind: "dir", "link -> target", or the file's mode.
EXPECTED_FILES = {
    "/usr/bin/kestrune": "link -> ../lib/kestrune/kestrune",
    "/usr/bin/kestrune-certificate": "0755",
    "/usr/lib/kestrune/kestrune": "0755",
    "/usr/lib/kestrune/user-services.sh": "0644",
    UNIT: "0644",
    "/usr/share/doc/kestrune/changelog.gz": "0644",
    "/usr/share/doc/kestrune/copyright": "0644",
    "/usr/share/lintian/overrides/kestrune": "0644",
    "/usr/share/man/man1/kestrune.1.gz": "0644",
    "/usr/share/man/man1/kestrune-certificate.1.gz": "0644",
}

_deb = None


def package():
    """Builds the package of this build once per test run; returns its path."""
    global _deb
    if _deb is None:
        subprocess.run(["cpack", "-G", "DEB", "--config", "CPackConfig.cmake"], cwd=BUILD_DIR, check=True,
                       stdout=subprocess.DEVNULL)
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                      check=True).stdout.strip()
        _deb = os.path.join(BUILD_DIR, "kestrune_%s_%s.deb" % (VERSION, architecture))
    return _deb


def dpkg(*args, timeout=180):
    """Runs dpkg, waiting while another package manager holds its lock."""
    deadline = time.monotonic() + timeout
    while True:
        result = subprocess.run(["dpkg"] + list(args), capture_output=True, text=True,
                                env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(1)


def installed_status():
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "kestrune"], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


def snapshot():
    """The files and links that the package or its scripts could leave on the machine."""
    found = set()
    for top in ("/usr/lib/kestrune", "/usr/share/doc/kestrune", "/etc/systemd/user"):
        for folder, folders, files in os.walk(top):
            found.add(folder)
            found.update(os.path.join(folder, name) for name in folders + files)
    found.update(path for path in EXPECTED_FILES if os.path.lexists(path))
    found.update(os.path.join("/var/lib/dpkg/info", name) for name in os.listdir("/var/lib/dpkg/info")
                 if name.startswith("kestrune."))
    return found


class PackageContentsTest(unittest.TestCase):

    def test_file_list(self):
        listing = subprocess.run(["dpkg-deb", "-c", package()], capture_output=True, text=True, check=True).stdout
        files = {}
        for line in listing.splitlines():
            mode, owner, _, _, _, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            name = name[1:]
            if mode.startswith("d"):
                continue
            if mode.startswith("l"):
                files[name.split(" -> ")[0]] = "link -> " + name.split(" -> ")[1]
            else:
                bits = sum(1 << (8 - i) for i, c in enumerate(mode[1:]) if c != "-")
                files[name] = "%04o" % bits
        self.assertEqual(files, EXPECTED_FILES)

    def test_control_fields(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Depends", "Recommends", "Section", "Priority",
                     "Maintainer", "Description"):
            fields[name] = subprocess.run(["dpkg-deb", "-f", package(), name], capture_output=True, text=True,
                                          check=True).stdout.strip()
        self.assertEqual(fields["Package"], "kestrune")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], subprocess.run(["dpkg", "--print-architecture"],
                                                                capture_output=True, text=True).stdout.strip())
        # Computed from the shared libraries the helper links.
        for library in ("libqt5core5a", "libqt5widgets5", "libqt5network5", "libwebsockets17", "libcurl4", "libc6"):
            self.assertRegex(fields["Depends"], r"(^|, )%s \(>= [^)]+\)" % library)
        self.assertIn("libnss3-tools", fields["Recommends"])
        self.assertEqual((fields["Section"], fields["Priority"]), ("video", "optional"))
        self.assertRegex(fields["Maintainer"], r"^[^<]+ <[^@>]+@[^>]+>$")
        self.assertNotIn("\n .\n .", fields["Description"])

    def test_maintainer_scripts(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        subprocess.run(["dpkg-deb", "-e", package(), folder], check=True)
        self.assertEqual(sorted(os.listdir(folder)), ["control", "md5sums", "postinst", "prerm"])
        for script in ("postinst", "prerm"):
            path = os.path.join(folder, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, script)
            self.assertEqual(subprocess.run(["sh", "-n", path]).returncode, 0, script)

    def test_lintian(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        result = subprocess.run(["lintian", "--fail-on", "none", package()], capture_output=True, text=True)
        findings = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual(findings, [], result.stdout)


class PackageInstallTest(unittest.TestCase):
    """One life cycle: install, check, run, remove. Each step needs the one before."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installing a package needs root")
        if installed_status() and os.path.exists(MARKER):
            purge()  # left behind by a run of this test that was killed
        if installed_status() not in ("", "un", "pn"):
            raise unittest.SkipTest("a kestrune package that this test did not install is on this machine")

    def test_install_run_remove(self):
        before = snapshot()
        self.addCleanup(purge)
        open(MARKER, "w").close()
        result = dpkg("-i", package())
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(installed_status(), "ii")

        self.check_installed_files()
        self.check_unit()
        self.check_installed_helper()

        result = dpkg("-r", "kestrune")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sorted(snapshot() - before), [])
        self.assertEqual(sorted(before - snapshot()), [])
        self.assertIn(installed_status(), ("", "un", "pn"))

    def check_installed_files(self):
        for path in EXPECTED_FILES:
            self.assertTrue(os.path.lexists(path), path)
        self.assertEqual(os.path.realpath("/usr/bin/kestrune"), "/usr/lib/kestrune/kestrune")
        # Enabled for every user at install.
        self.assertEqual(os.path.realpath(ENABLED_LINK), UNIT)
        self.assertEqual(subprocess.run(["kestrune-certificate", "--help"], capture_output=True).returncode, 0)

    def check_unit(self):
        with open(UNIT) as f:
            unit = f.read()
        for line in ("ExecStart=/usr/lib/kestrune/kestrune -e", "Restart=on-failure",
                     "WantedBy=graphical-session.target"):
            self.assertIn("\n" + line + "\n", unit)
        runtime = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, runtime)
        result = subprocess.run(["systemd-analyze", "--user", "verify", UNIT], capture_output=True, text=True,
                                env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)

    def check_installed_helper(self):
        probe = subprocess.run(["unshare", "-n", sys.executable, os.path.join(HERE, "installed_probe.py"),
                                "/usr/bin/kestrune"], capture_output=True, text=True, timeout=120,
                               env=dict(os.environ, PYTHONPATH=os.path.join(SOURCE_DIR, "tests", "support")))
        self.assertEqual(probe.returncode, 0, probe.stderr)
        seen = json.loads(probe.stdout.splitlines()[-1])
        self.assertNotIn("error", seen, seen.get("stderr"))
        self.assertEqual(seen["executable"], "/usr/lib/kestrune/kestrune")
        self.assertEqual(seen["getinfo"]["action"], "Getinfo")
        self.assertEqual(seen["getinfo"]["id"], 1)
        self.assertTrue(seen["getinfo"]["version"].startswith(VERSION + "."), seen["getinfo"])
        # No certificate next to the executable nor in the user's folder: only 8142 serves.
        self.assertFalse(seen["tls_port_open"])
        self.assertEqual(seen["data_folder"], ["Kestrune"])


def purge():
    """Removes the package this test installed, whatever state the test left it in."""
    if installed_status() not in ("", "un", "pn"):
        dpkg("--purge", "kestrune")
    # A removal that failed half-way may have left the unit enabled for everyone, pointing nowhere.
    if os.path.islink(ENABLED_LINK) and not os.path.exists(ENABLED_LINK):
        os.remove(ENABLED_LINK)
    if os.path.exists(MARKER):
        os.remove(MARKER)


if __name__ == "__main__":
    unittest.main()
