"""End-to-end tests of who may drive the helper: every request and handshake must name this machine
in its Host header, and with an origin allow-list in the user's settings only the listed page
origins may open a WebSocket. Both ports, every subprotocol, real clients and hand-written requests."""

import asyncio
import itertools
import json
import os
import socket
import unittest

import websockets
import websockets.exceptions

import endpoint_support as es
import kestrune_fixture as kf

SUBPROTOCOLS = [None, es.MAIN, "mutex", "orvy-liveview"]

# (port, TLS) of the three ways in: the plain port, and the TLS port with and without TLS.
WAYS_IN = [(kf.PLAIN_PORT, False), (kf.TLS_PORT, False), (kf.TLS_PORT, True)]

# (case name, Host header value or None for a request without one)
ALLOWED_HOSTS = [
    ("127.0.0.1", "127.0.0.1"),
    ("127.0.0.1 with port", "127.0.0.1:8142"),
    ("localhost", "localhost"),
    ("localhost with the other port", "localhost:8143"),
    ("localhost in upper case", "LOCALHOST"),
    ("localhost in mixed case with port", "LocalHost:8142"),
    ("IPv6 loopback", "[::1]"),
    ("IPv6 loopback with port", "[::1]:8143"),
]
REFUSED_HOSTS = [
    ("attacker.example", "attacker.example"),
    ("attacker.example with port", "attacker.example:8142"),
    ("loopback address as a subdomain", "127.0.0.1.example.com"),
    ("loopback address as a subdomain with port", "127.0.0.1.example.com:8142"),
    ("localhost as a subdomain", "localhost.attacker.example"),
    ("port followed by a name", "127.0.0.1:8142.attacker.example"),
    ("user part before a name", "127.0.0.1@attacker.example"),
    ("empty", ""),
    ("missing", None),
]

EXAMPLE_LIST = "https://media.example, https://*.example.org, http://localhost:*"

# (case name, Origin header or None for none, admitted under EXAMPLE_LIST)
ORIGIN_CASES = [
    ("no Origin header: a local program", None, True),
    ("listed origin", "https://media.example", True),
    ("listed origin in upper case", "HTTPS://MEDIA.EXAMPLE", True),
    ("listed origin with its default port", "https://media.example:443", True),
    ("listed host on another port", "https://media.example:8443", False),
    ("listed host over http", "http://media.example", False),
    ("listed host as a prefix", "https://media.example.attacker.example", False),
    ("listed host as a suffix", "https://evilmedia.example", False),
    ("subdomain of a wildcard", "https://a.example.org", True),
    ("deeper subdomain of a wildcard", "https://a.b.example.org", True),
    ("the wildcard's own domain", "https://example.org", False),
    ("name ending like the wildcard's domain", "https://badexample.org", False),
    ("wildcard subdomain on another port", "https://a.example.org:444", False),
    ("any port: one given", "http://localhost:3000", True),
    ("any port: none given", "http://localhost", True),
    ("any port: upper case", "http://LOCALHOST:8080", True),
    ("any port, other scheme", "https://localhost:3000", False),
    ("any port, other host", "http://localhost.attacker.example:3000", False),
    ("null when not listed", "null", False),
    ("unrelated site", "https://attacker.example", False),
]


def plain_request(host):
    return ("GET / HTTP/1.1\r\n" + ("" if host is None else "Host: %s\r\n" % host) + "\r\n").encode("latin-1")


async def open_with_origin(origin, subprotocols=None, port=kf.PLAIN_PORT, tls=False):
    """A real client's handshake with the given Origin; returns "served" after a Getinfo round trip
    (or, for another subprotocol, a ping), else the refusing HTTP status."""
    try:
        async with kf.connect(port, tls, subprotocols=subprotocols, origin=origin, open_timeout=5) as ws:
            if ws.subprotocol in (None, es.MAIN):
                await ws.send('{"action":"Getinfo","id":"o"}')
                json.loads(await asyncio.wait_for(ws.recv(), 10))
            else:
                await asyncio.wait_for(ws.ping(), 5)
            return "served"
    except websockets.exceptions.InvalidStatusCode as refused:
        return refused.status_code


class PageBoundaryTest(es.SharedHelperTest):
    """One helper serving both ports, with a settings folder of its own; no test here ends it."""

    @classmethod
    def make_helper(cls):
        helper = es.helper_with_tls()
        cls.config = os.path.join(helper.root, "config")
        helper.env["XDG_CONFIG_HOME"] = cls.config
        cls.settings_file = os.path.join(cls.config, "kestrune", "kestrune.conf")
        cls.settings_version = 0
        return helper

    def tearDown(self):
        self.write_settings(None)
        # A refused "mutex" must have left the helper running.
        self.assertIsNone(self.helper.process.poll(), self.helper.stderr())

    def write_settings(self, text):
        """Replaces the settings file (None removes it). Each version gets a later modification time,
        as an edit by hand would: the settings are read again only when size or time changed."""
        if text is None:
            if os.path.exists(self.settings_file):
                os.remove(self.settings_file)
            return
        os.makedirs(os.path.dirname(self.settings_file), exist_ok=True)
        with open(self.settings_file, "w") as f:
            f.write(text)
        type(self).settings_version += 1
        stamp = (1700000000 + self.settings_version) * 10**9
        os.utime(self.settings_file, ns=(stamp, stamp))

    def allow(self, patterns):
        self.write_settings("[security]\nallowedOrigins=%s\n" % patterns)

    def test_host_of_handshakes(self):
        # An admitted "mutex" would end the helper, so it is tried with refused names only.
        rows = [(name, host, protocol, True) for (name, host), protocol
                in itertools.product(ALLOWED_HOSTS, SUBPROTOCOLS) if protocol != "mutex"]
        rows += [(name, host, protocol, False) for (name, host), protocol
                 in itertools.product(REFUSED_HOSTS, SUBPROTOCOLS)]
        for (port, tls), (name, host, protocol, admitted) in itertools.product(WAYS_IN, rows):
            with self.subTest(name, protocol=protocol, port=port, tls=tls):
                offered = ["Sec-WebSocket-Protocol: " + protocol] if protocol else []
                head, closed = es.http_exchange(es.handshake_bytes(host, offered), port, tls)
                if admitted:
                    self.assertEqual(es.echoed_protocol(head), protocol or "", head)
                else:
                    # WebSocket clients read the status only after an HTTP/1.1 status line.
                    self.assertTrue(head.startswith("HTTP/1.1 403 Forbidden\r\n"), head)
                    self.assertTrue(closed)
        self.assertIn("Getinfo", kf.run(es.getinfo()))

    def test_host_of_plain_requests(self):
        rows = [(name, host, 426) for name, host in ALLOWED_HOSTS] + [(name, host, 403) for name, host in REFUSED_HOSTS]
        for (port, tls), (name, host, status) in itertools.product(WAYS_IN, rows):
            with self.subTest(name, port=port, tls=tls):
                head, closed = es.http_exchange(plain_request(host), port, tls)
                self.assertTrue(head.startswith("HTTP/1.1 %d " % status), head)
                self.assertTrue(closed)

    def test_real_clients_by_loopback_name(self):
        # The Host header here is the one the client library writes for the address.
        hosts = ["127.0.0.1", "localhost", "[::1]"]
        try:
            socket.create_connection(("::1", kf.PLAIN_PORT), timeout=2).close()
        except OSError:
            hosts.remove("[::1]")
        for host, (port, tls) in itertools.product(hosts, WAYS_IN):
            with self.subTest(host, port=port, tls=tls):
                async def exchange():
                    uri = "%s://%s:%d" % ("wss" if tls else "ws", host, port)
                    async with websockets.connect(uri, ssl=kf.insecure_tls() if tls else None, open_timeout=5) as ws:
                        await ws.send('{"action":"Getinfo","id":"h"}')
                        return json.loads(await asyncio.wait_for(ws.recv(), 10))
                self.assertEqual(kf.run(exchange())["id"], "h")

    def test_origin_patterns(self):
        for listing in (EXAMPLE_LIST, '"%s"' % EXAMPLE_LIST):  # as an INI list and as one quoted text
            self.allow(listing)
            for name, origin, admitted in ORIGIN_CASES:
                with self.subTest(name, origin=origin, quoted=listing.startswith('"')):
                    self.assertEqual(kf.run(open_with_origin(origin)), "served" if admitted else 403)

    def test_origin_on_every_way_in_and_subprotocol(self):
        self.allow(EXAMPLE_LIST)
        for (port, tls), protocol in itertools.product(WAYS_IN, SUBPROTOCOLS):
            with self.subTest(protocol=protocol, port=port, tls=tls):
                offered = [protocol] if protocol else None
                self.assertEqual(kf.run(open_with_origin("https://attacker.example", offered, port, tls)), 403)
                if protocol != "mutex":
                    self.assertEqual(kf.run(open_with_origin("https://a.example.org", offered, port, tls)), "served")
        self.assertIsNone(self.helper.process.poll())

    def test_null_origin_only_when_listed(self):
        cases = [
            ("listed beside a site", "null, https://media.example:8443",
             {"null": True, "https://media.example:8443": True, "https://media.example": False}),
            ("listed alone", "null", {"null": True, "https://media.example": False, None: True}),
            ("not listed", "https://media.example", {"null": False, "https://media.example": True}),
        ]
        for name, listing, origins in cases:
            self.allow(listing)
            for origin, admitted in origins.items():
                with self.subTest(name, origin=origin):
                    self.assertEqual(kf.run(open_with_origin(origin)), "served" if admitted else 403)

    def test_settings_changed_while_running(self):
        # Each step changes the file of the running helper; the next connection must see it.
        listed, other = "https://media.example", "https://attacker.example"
        steps = [
            ("no file", None, {listed: True, other: True}),
            ("empty file", "", {listed: True, other: True}),
            ("the list", "[security]\nallowedOrigins=%s\n" % listed, {listed: True, other: False}),
            ("another group only", "[general]\nallowedOrigins=%s\n" % listed, {listed: True, other: True}),
            ("the list again", "[security]\nallowedOrigins=%s\n" % listed, {listed: True, other: False}),
            ("empty value", "[security]\nallowedOrigins=\n", {listed: True, other: True}),
            ("the other site listed", "[security]\nallowedOrigins=%s\n" % other, {listed: False, other: True}),
            ("file removed", None, {listed: True, other: True}),
        ]
        for name, text, origins in steps:
            self.write_settings(text)
            for origin, admitted in origins.items():
                with self.subTest(name, origin=origin):
                    self.assertEqual(kf.run(open_with_origin(origin)), "served" if admitted else 403)
                    self.assertEqual(kf.run(open_with_origin(None)), "served")


if __name__ == "__main__":
    unittest.main()
