"""Tests of kestrune-certificate in a fresh home folder: the pair it creates, the trust it gives in
the user's NSS databases (Chromium's and a Firefox profile's) and takes away with --remove, and the
helper serving that pair to a client that verifies it."""

import json
import os
import shutil
import ssl
import stat
import subprocess
import tempfile
import unittest

import kestrune_fixture as kf

SCRIPT = os.path.join(os.environ.get("KESTRUNE_SOURCE_DIR", ""), "scripts", "kestrune-certificate")
NICKNAME = "Kestrune local authority"


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, capture_output=True, check=True).stdout


def certificate_text(path):
    return openssl("x509", "-in", path, "-noout", "-text").decode()


class Home:
    """A fresh home folder with one Firefox profile that has an NSS database and one that has none."""

    def __init__(self, data_home=True):
        self.path = tempfile.mkdtemp(prefix="kestrune-home-")
        self.data_home = os.path.join(self.path, "data") if data_home else None
        self.firefox = os.path.join(self.path, ".mozilla", "firefox", "p1.default-release")
        os.makedirs(self.firefox)
        subprocess.run(["certutil", "-N", "-d", "sql:" + self.firefox, "--empty-password"], check=True)
        os.makedirs(os.path.join(self.path, ".mozilla", "firefox", "p2.unused"))

    @property
    def tls(self):
        base = self.data_home or os.path.join(self.path, ".local", "share")
        return os.path.join(base, "kestrune", "tls")

    @property
    def chromium(self):
        return os.path.join(self.path, ".pki", "nssdb")

    def env(self):
        env = dict(os.environ, HOME=self.path)
        # No user service manager is reachable: the script must not restart anybody's helper.
        for name in ("XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        if self.data_home:
            env["XDG_DATA_HOME"] = self.data_home
        return env

    def run(self, *args, script=SCRIPT):
        return subprocess.run([script] + list(args), env=self.env(), capture_output=True, text=True)

    def trusted(self, database):
        """The PEM of the authority trusted under the nickname, or None; fails on a doubled entry."""
        listing = subprocess.run(["certutil", "-L", "-d", "sql:" + database], capture_output=True, text=True)
        entries = [line for line in listing.stdout.splitlines() if line.startswith(NICKNAME)]
        if not entries:
            return None
        assert len(entries) == 1, listing.stdout
        assert entries[0].split()[-1] == "C,,", entries[0]
        exported = subprocess.run(["certutil", "-L", "-d", "sql:" + database, "-n", NICKNAME, "-a"],
                                  capture_output=True, check=True)
        return ssl.DER_cert_to_PEM_cert(ssl.PEM_cert_to_DER_cert(exported.stdout.decode()))

    def authority(self):
        with open(os.path.join(self.tls, "ca.crt")) as f:
            return ssl.DER_cert_to_PEM_cert(ssl.PEM_cert_to_DER_cert(f.read()))

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class CertificateScriptTest(unittest.TestCase):

    def home(self, **kwargs):
        home = Home(**kwargs)
        self.addCleanup(home.cleanup)
        return home

    def create(self, home):
        result = home.run()
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_creates_pair_and_trusts_authority(self):
        for data_home in (True, False):
            with self.subTest(xdg_data_home=data_home):
                home = self.home(data_home=data_home)
                self.create(home)
                self.assertEqual(sorted(os.listdir(home.tls)), ["ca.crt", "server.crt", "server.key"])
                self.assertEqual(stat.S_IMODE(os.stat(home.tls).st_mode), 0o700)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(home.tls, "server.key")).st_mode), 0o600)
                for database in (home.chromium, home.firefox):
                    self.assertEqual(home.trusted(database), home.authority(), database)
                self.assertFalse(os.path.exists(os.path.join(home.path, ".mozilla/firefox/p2.unused/cert9.db")))

    def test_certificate_contents(self):
        home = self.home()
        self.create(home)
        server, authority = os.path.join(home.tls, "server.crt"), os.path.join(home.tls, "ca.crt")
        openssl("verify", "-CAfile", authority, "-purpose", "sslserver", server)
        leaf = certificate_text(server)
        self.assertIn("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n", leaf)
        self.assertIn("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n", leaf)
        self.assertIn("CA:FALSE", leaf)
        ca = certificate_text(authority)
        self.assertIn("CA:TRUE, pathlen:0", ca)
        self.assertIn("X509v3 Name Constraints: critical", ca)
        for permitted in ("DNS:localhost", "IP:127.0.0.1/255.255.255.255", "IP:0:0:0:0:0:0:0:1/"):
            self.assertIn(permitted, ca)
        # The key matches the certificate and is not encrypted.
        self.assertEqual(openssl("x509", "-in", server, "-noout", "-pubkey"),
                         openssl("pkey", "-in", os.path.join(home.tls, "server.key"), "-pubout",
                                 "-passin", "pass:"))

    def test_authority_key_is_not_kept(self):
        home = self.home()
        self.create(home)
        for folder, _, files in os.walk(home.path):
            for name in files:
                path = os.path.join(folder, name)
                if name.endswith(".db") or os.path.samefile(path, os.path.join(home.tls, "server.key")):
                    continue
                with open(path, "rb") as f:
                    self.assertNotIn(b"PRIVATE KEY", f.read(), path)

    def test_second_run_keeps_the_pair(self):
        home = self.home()
        self.create(home)
        before = {name: open(os.path.join(home.tls, name), "rb").read() for name in os.listdir(home.tls)}
        self.assertIn("already there", self.create(home).stdout)
        after = {name: open(os.path.join(home.tls, name), "rb").read() for name in os.listdir(home.tls)}
        self.assertEqual(before, after)
        self.assertEqual(home.trusted(home.chromium), home.authority())

    def test_expiring_pair_is_made_anew(self):
        home = self.home()
        self.create(home)
        old_authority = home.authority()
        # A certificate that ends within the renewal margin, in place of the created one.
        server = os.path.join(home.tls, "server.crt")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "3",
                "-subj", "/CN=localhost", "-keyout", os.path.join(home.tls, "server.key"), "-out", server)
        self.create(home)
        self.assertNotEqual(home.authority(), old_authority)
        openssl("verify", "-CAfile", os.path.join(home.tls, "ca.crt"), server)
        for database in (home.chromium, home.firefox):
            self.assertEqual(home.trusted(database), home.authority(), database)

    def test_remove_takes_trust_and_files_away(self):
        home = self.home()
        self.create(home)
        result = home.run("--remove")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(home.tls))
        for database in (home.chromium, home.firefox):
            self.assertIsNone(home.trusted(database), database)
        again = home.run("--remove")
        self.assertEqual(again.returncode, 0, again.stderr)

    def test_unknown_option(self):
        home = self.home()
        result = home.run("--bogus")
        self.assertEqual(result.returncode, 2)
        self.assertIn("Usage", result.stderr)
        self.assertFalse(os.path.exists(home.tls))


class HelperServesUserPairTest(unittest.TestCase):
    """The helper (its executable named kestrune, nothing next to it) serves the user's pair; a client
    that trusts only the created authority verifies it for both names."""

    def test_verified_connection(self):
        for data_home in (True, False):
            with self.subTest(xdg_data_home=data_home):
                home = Home(data_home=data_home)
                try:
                    self.assertEqual(home.run().returncode, 0)
                    env = home.env()
                    env["XDG_DATA_HOME"] = home.data_home  # None removes it from the helper's environment
                    with kf.Helper(env=env, wait_ports=(kf.PLAIN_PORT, kf.TLS_PORT)) as helper:
                        for name in ("localhost", "127.0.0.1"):
                            self.assertEqual(self.getinfo(home, name)["id"], 5, helper.stderr())
                finally:
                    home.cleanup()

    def getinfo(self, home, server_name):
        context = ssl.create_default_context(cafile=os.path.join(home.tls, "ca.crt"))

        async def exchange():
            async with kf.websockets.connect("wss://127.0.0.1:%d" % kf.TLS_PORT, ssl=context,
                                             server_hostname=server_name, open_timeout=10) as ws:
                await ws.send(json.dumps({"action": "Getinfo", "id": 5}))
                return json.loads(await ws.recv())
        return kf.run(exchange())


if __name__ == "__main__":
    unittest.main()
