"""End-to-end tests of the TLS port 8143: an encrypted key opened with the pass phrase setting,
subprotocols over wss, plain clients on the TLS port, HTTP/1.1 only, the pass phrase kept out of
every output, no prompt on the terminal, and the ports' independence."""

import asyncio
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import unittest
from xml.etree import ElementTree

import endpoint_support as es
import kestrune_fixture as kf

PASS_PHRASE = es.new_pass_phrase()
O_CLOEXEC = 0o2000000


def tls_helper(pass_phrase=PASS_PHRASE, **kwargs):
    """A helper with TLS files next to its executable and the pass phrase in the environment."""
    env = dict(kwargs.pop("env", {}) or {})
    env.setdefault("KESTRUNE_KEY_PASSPHRASE", pass_phrase)
    kwargs.setdefault("wait_ports", (kf.PLAIN_PORT, kf.TLS_PORT))
    helper = kf.Helper(env=env, **kwargs)
    es.make_tls_files(helper.root, PASS_PHRASE)
    return helper


class TlsEndpointTest(es.SharedHelperTest):
    @classmethod
    def make_helper(cls):
        return tls_helper()

    def test_clients_on_the_tls_port(self):
        for name, tls in (("TLS client", True), ("plain client", False)):
            with self.subTest(name):
                reply = json.loads(kf.run(es.getinfo(kf.TLS_PORT, tls)))
                self.assertEqual(reply["id"], 1)

    def test_main_name_on_both_ports_at_once(self):
        # Both agent threads rewrite names in their own header stores at the same time.
        async def many():
            attempts = [es.choose([es.MAIN], port, tls)
                        for port, tls in [(kf.PLAIN_PORT, False), (kf.TLS_PORT, True), (kf.TLS_PORT, False)] * 15]
            return await asyncio.gather(*attempts)
        self.assertEqual(set(kf.run(many())), {(es.MAIN, es.MAIN)})

    def test_long_reply_over_tls(self):
        identifier = "t" * 200000

        async def exchange():
            async with kf.connect(kf.TLS_PORT, True) as ws:
                await ws.send(json.dumps({"action": "Getinfo", "id": identifier}))
                return json.loads(await asyncio.wait_for(ws.recv(), 20))
        self.assertEqual(kf.run(exchange())["id"], identifier)

    def test_only_http_1_1_is_negotiated(self):
        context = kf.insecure_tls()
        context.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection(("127.0.0.1", kf.TLS_PORT), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                self.assertEqual(tls.selected_alpn_protocol(), "http/1.1")

    def test_peer_from_another_address_is_refused(self):
        for name, offered in es.FOREIGN_CASES:
            for scheme, tls in (("wss", True), ("ws", False)):
                with self.subTest(name, scheme=scheme):
                    self.assertFalse(kf.run(es.connect_from("127.0.0.2", offered, kf.TLS_PORT, tls)))
        self.assertIn("Getinfo", kf.run(es.getinfo(kf.TLS_PORT, True)))

    def test_descriptors_are_close_on_exec(self):
        async def scenario():
            async with kf.connect(kf.PLAIN_PORT), kf.connect(kf.TLS_PORT, True), kf.connect(kf.TLS_PORT):
                return es.descriptor_flags(self.helper.process.pid)
        descriptors = kf.run(scenario())
        self.assertGreater(len(descriptors), 6)
        inheritable = {fd: target for fd, (target, flags) in descriptors.items()
                       if fd > 2 and not flags & O_CLOEXEC}
        self.assertEqual(inheritable, {})

    def test_pass_phrase_appears_in_no_output(self):
        self.assertIn("Getinfo", kf.run(es.getinfo(kf.TLS_PORT, True)))
        self.assertNotIn(PASS_PHRASE, self.helper.stderr())
        self.assertEqual(es.files_containing(self.helper.root, PASS_PHRASE.encode(), skip=("server.key",)), [])


class TlsSubprotocolTest(unittest.TestCase):
    def test_subprotocol_choice_over_wss(self):
        es.check_subprotocol_cases(self, kf.TLS_PORT, True, lambda: tls_helper().start())

    def test_subprotocol_choice_of_plain_client_on_tls_port(self):
        es.check_subprotocol_cases(self, kf.TLS_PORT, False, lambda: tls_helper().start())


def scan_tls(port):
    """What Debian's sslscan finds on port: ({protocol version: enabled}, [(TLS version, cipher name)])."""
    scanner = shutil.which("sslscan")
    if not scanner:
        raise AssertionError("sslscan is missing; scripts/packages.txt installs it")
    result = subprocess.run([scanner, "--no-colour", "--no-heartbleed", "--xml=-", "127.0.0.1:%d" % port],
                            capture_output=True, text=True, timeout=120)
    test = ElementTree.fromstring(result.stdout).find("ssltest")
    protocols = {"%s %s" % (p.get("type"), p.get("version")): p.get("enabled") == "1" for p in test.iter("protocol")}
    ciphers = [(c.get("sslversion"), c.get("cipher")) for c in test.iter("cipher")
               if c.get("status") in ("accepted", "preferred")]
    return protocols, ciphers


def forward_secret_aead(cipher):
    """A TLS 1.2 suite with an ephemeral elliptic-curve key exchange and authenticated encryption."""
    return cipher.startswith("ECDHE-") and ("-GCM-" in cipher or cipher.endswith("-CHACHA20-POLY1305"))


class TlsOfferTest(unittest.TestCase):
    def test_only_tls_1_2_with_forward_secrecy_and_aead_or_tls_1_3(self):
        for key_type in es.KEY_TYPES:
            with self.subTest(certificate=key_type):
                with es.helper_with_tls(key_type=key_type) as helper:
                    protocols, ciphers = scan_tls(kf.TLS_PORT)
                    # The scan must have seen the port answer, or every check below would pass.
                    self.assertTrue(protocols.get("tls 1.2"), protocols)
                    self.assertTrue(protocols.get("tls 1.3"), protocols)
                    older = ["ssl 2", "ssl 3", "tls 1.0", "tls 1.1"]
                    self.assertEqual({name: protocols.get(name) for name in older}, dict.fromkeys(older, False))
                    tls12 = [name for version, name in ciphers if version == "TLSv1.2"]
                    self.assertTrue(tls12, ciphers)
                    self.assertEqual([name for name in tls12 if not forward_secret_aead(name)], [])
                    self.assertEqual({version for version, _ in ciphers}, {"TLSv1.2", "TLSv1.3"})
                    # Plain clients are still served on the TLS port.
                    self.assertIn("Getinfo", kf.run(es.getinfo(kf.TLS_PORT, False)))
                    self.assertIn("Getinfo", kf.run(es.getinfo(kf.TLS_PORT, True)))
                    helper.stop()
                    self.assertEqual(es.sanitizer_report(helper), [])


def write_pass_file(folder, text, mode):
    path = os.path.join(folder, "server.pass")
    with open(path, "w") as f:
        f.write(text + "\n")
    os.chmod(path, mode)


# (case name, environment, server.pass (text, mode) or None, files to remove, 8143 served)
PASS_PHRASE_CASES = [
    ("pass phrase from the environment", {"KESTRUNE_KEY_PASSPHRASE": PASS_PHRASE}, None, (), True),
    ("pass phrase from an owner-only server.pass", {}, (PASS_PHRASE, 0o600), (), True),
    ("server.pass readable by others is ignored", {}, (PASS_PHRASE, 0o644), (), False),
    ("the environment comes before server.pass", {"KESTRUNE_KEY_PASSPHRASE": "wrong"},
     (PASS_PHRASE, 0o600), (), False),
    ("wrong pass phrase", {"KESTRUNE_KEY_PASSPHRASE": "wrong"}, None, (), False),
    ("no pass phrase for an encrypted key", {}, None, (), False),
    ("empty pass phrase", {"KESTRUNE_KEY_PASSPHRASE": ""}, None, (), False),
    ("key missing", {"KESTRUNE_KEY_PASSPHRASE": PASS_PHRASE}, None, ("server.key",), False),
    ("certificate missing", {"KESTRUNE_KEY_PASSPHRASE": PASS_PHRASE}, None, ("server.crt",), False),
]


class PassPhraseTest(unittest.TestCase):
    """Each case runs the helper with a terminal of its own: an encrypted key that cannot be opened
    must leave 8143 unserved without asking there, while 8142 serves and "mutex" still ends it."""

    def test_pass_phrase_cases(self):
        for name, env, pass_file, removed, served in PASS_PHRASE_CASES:
            with self.subTest(name):
                helper = kf.Helper(env=dict(env, KESTRUNE_KEY_PASSPHRASE=env.get("KESTRUNE_KEY_PASSPHRASE")),
                                   terminal=True)
                try:
                    es.make_tls_files(helper.root, PASS_PHRASE)
                    if pass_file:
                        write_pass_file(helper.root, *pass_file)
                    for name_removed in removed:
                        os.remove(os.path.join(helper.root, name_removed))
                    helper.start()
                    self.check_outcome(helper, served)
                finally:
                    helper.cleanup()

    def check_outcome(self, helper, served):
        if served:
            self.assertTrue(kf.wait_until(lambda: kf.port_open(kf.TLS_PORT)), helper.stderr())
            self.assertIn("Getinfo", kf.run(es.getinfo(kf.TLS_PORT, True)))
        else:
            # The library reports why the TLS context failed; by then 8143 would have been bound.
            self.assertTrue(kf.wait_until(lambda: "lwsl_syslog level: 1 " in helper.stderr()),
                            "no error reported; waiting at a prompt?\n" + helper.terminal_output())
            self.assertFalse(kf.port_open(kf.TLS_PORT))
        self.assertIn("Getinfo", kf.run(es.getinfo()))
        es.end_with_mutex(self, helper)
        self.assertEqual(helper.terminal_output(), "")
        self.assertNotIn(PASS_PHRASE, helper.stderr())


def take_port(port):
    """Another program's listener on port, over IPv6 and IPv4 alike, as the helper would listen."""
    blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("::", port))
    blocker.listen(1)
    return blocker


class PortIndependenceTest(unittest.TestCase):
    def test_nothing_served_ends_the_helper(self):
        # (case, ports other listeners hold, TLS files present, a word of each port's reason)
        cases = [
            ("both ports taken", (kf.PLAIN_PORT, kf.TLS_PORT), True, {"8142": "bind", "8143": "bind"}),
            ("plain port taken, no TLS files", (kf.PLAIN_PORT,), False, {"8142": "bind", "8143": "cert"}),
        ]
        for name, taken, tls_files, reasons in cases:
            with self.subTest(name):
                blockers = [take_port(port) for port in taken]
                make = tls_helper if tls_files else kf.Helper
                helper = make(wait_ports=(), free_ports=())
                try:
                    helper.start()
                    self.assertEqual(helper.wait_exit(20), 1, helper.stderr())
                    lines = [line for line in helper.stderr().splitlines() if "8142" in line and "8143" in line]
                    self.assertEqual(len(lines), 1, helper.stderr())
                    given = dict(re.findall(r"port (\d+): ([^;]*)", lines[0]))
                    self.assertEqual(sorted(given), sorted(reasons), lines[0])
                    for port, word in reasons.items():
                        self.assertIn(word, given[port].lower(), lines[0])
                    self.assertEqual(es.sanitizer_report(helper), [])
                finally:
                    helper.cleanup()
                    for blocker in blockers:
                        blocker.close()

    def test_plain_port_taken_leaves_tls_port_served(self):
        with take_port(kf.PLAIN_PORT):
            helper = tls_helper(wait_ports=(kf.TLS_PORT,), free_ports=(kf.TLS_PORT,))
            try:
                helper.start()
                self.assertIn("Getinfo", kf.run(es.getinfo(kf.TLS_PORT, True)))
                self.assertRegex(helper.stderr(), "ERROR on binding .*port 8142")
                kf.run(es.choose(["mutex"], kf.TLS_PORT, True))
                self.assertEqual(helper.wait_exit(20), 0, helper.stderr())
                self.assertFalse(kf.port_open(kf.TLS_PORT))
            finally:
                helper.cleanup()

    def test_mutex_on_tls_port_ends_helper(self):
        with tls_helper() as helper:
            es.end_with_mutex(self, helper, kf.TLS_PORT, True)


if __name__ == "__main__":
    unittest.main()
