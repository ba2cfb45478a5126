"""Shared pieces of the endpoint tests: TLS files made with openssl, the subprotocol table, clients
from other source addresses, and a look at the helper's open descriptors."""

import asyncio
import os
import secrets
import socket
import ssl
import subprocess
import time
import unittest

import websockets
import websockets.exceptions
import websockets.frames

import kestrune_fixture as kf

MAIN = "42689.2"

# (case name, subprotocols the client names, protocol the helper must choose or None for refused)
SUBPROTOCOL_CASES = [
    ("names none", None, None),
    ("names the main one", [MAIN], MAIN),
    ("names mutex", ["mutex"], "mutex"),
    ("names orvy-liveview", ["orvy-liveview"], "orvy-liveview"),
    ("first known name wins: mutex", ["mutex", MAIN], "mutex"),
    ("first known name wins: main", [MAIN, "mutex"], MAIN),
    ("unknown name before main", ["foo", MAIN], MAIN),
    ("unknown name only", ["foo"], "refused"),
    ("the internal alias of the main name", ["42689~2"], "refused"),
    ("main name and the alias", [MAIN, "42689~2"], "refused"),
]

# Subprotocols that a client from another address tries; "mutex" would end the helper if admitted.
FOREIGN_CASES = [("no subprotocol", None), ("main", [MAIN]), ("mutex", ["mutex"]),
                 ("orvy-liveview", ["orvy-liveview"])]

HANDSHAKE_FAILURES = (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed,
                      ConnectionError, EOFError, OSError, asyncio.TimeoutError)


class SharedHelperTest(unittest.TestCase):
    """One helper for the whole class, made by make_helper(); no test of the class ends it, and the
    class fails if the helper wrote a sanitizer report."""

    @classmethod
    def make_helper(cls):
        return kf.Helper()

    @classmethod
    def setUpClass(cls):
        cls.helper = cls.make_helper().start()

    @classmethod
    def tearDownClass(cls):
        cls.helper.stop()
        report = sanitizer_report(cls.helper)
        cls.helper.cleanup()
        if report:
            raise AssertionError("sanitizer report:\n" + "\n".join(report))

    def setUp(self):
        if self.helper.process.poll() is not None:
            self.fail("the helper ended:\n" + self.helper.stderr())


# Key arguments of "openssl req -newkey" for the certificate types the TLS port is used with.
KEY_TYPES = {"rsa": ["rsa:2048"], "ecdsa": ["ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]}


def make_tls_files(folder, pass_phrase, key_type="rsa"):
    """A self-signed certificate server.crt and its key server.key, encrypted with pass_phrase."""
    subprocess.run(["openssl", "req", "-x509", "-newkey"] + KEY_TYPES[key_type]
                   + ["-days", "2", "-subj", "/CN=127.0.0.1",
                      "-keyout", os.path.join(folder, "server.key"), "-out", os.path.join(folder, "server.crt"),
                      "-passout", "env:KESTRUNE_TEST_PASS"],
                   env=dict(os.environ, KESTRUNE_TEST_PASS=pass_phrase), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def new_pass_phrase():
    return "kp-" + secrets.token_hex(12)


def helper_with_tls(pass_phrase=None, key_type="rsa", **kwargs):
    """A helper (not started) with TLS files next to its executable and their pass phrase in the
    environment; it waits for both ports unless told otherwise."""
    pass_phrase = pass_phrase or new_pass_phrase()
    env = dict(kwargs.pop("env", {}) or {})
    env.setdefault("KESTRUNE_KEY_PASSPHRASE", pass_phrase)
    kwargs.setdefault("wait_ports", (kf.PLAIN_PORT, kf.TLS_PORT))
    helper = kf.Helper(env=env, **kwargs)
    make_tls_files(helper.root, pass_phrase, key_type)
    return helper


async def choose(subprotocols, port=kf.PLAIN_PORT, tls=False, **kwargs):
    """Opens a connection naming subprotocols; returns (chosen protocol, echoed header) or
    ("refused", None) when the handshake fails."""
    try:
        ws = await kf.connect(port, tls, subprotocols=subprotocols, open_timeout=5, **kwargs)
    except HANDSHAKE_FAILURES:
        return "refused", None
    try:
        return ws.subprotocol, ws.response_headers.get("Sec-WebSocket-Protocol")
    finally:
        # A helper ended by "mutex" may be gone before the client's close frame leaves.
        try:
            await ws.close()
        except HANDSHAKE_FAILURES:
            pass


async def connect_from(source, subprotocols, port=kf.PLAIN_PORT, tls=False):
    """Tries a handshake from the given source address; returns True when it was admitted."""
    kwargs = {"local_addr": (source, 0)}
    try:
        async with kf.connect(port, tls, subprotocols=subprotocols, open_timeout=5, **kwargs) as ws:
            await ws.ping()
            return True
    except HANDSHAKE_FAILURES:
        return False


def raw_exchange(source, port, payload, timeout=5):
    """Sends payload over a plain TCP connection from source; returns all the bytes that came back
    before the helper closed the connection."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        received = b""
        try:
            s.sendall(payload)
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                received += chunk
        except (ConnectionResetError, BrokenPipeError):
            pass
        return received


def descriptor_flags(pid):
    """{descriptor number: (target, open flags)} of a running process."""
    result = {}
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
            with open("/proc/%d/fdinfo/%s" % (pid, name)) as info:
                flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
        except (OSError, StopIteration):
            continue
        result[int(name)] = (target, flags)
    return result


def files_containing(folder, needle, skip=()):
    """Paths below folder whose contents include needle (bytes)."""
    found = []
    for directory, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(directory, name)
            if name in skip or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if needle in f.read():
                    found.append(path)
    return found


async def getinfo(port=kf.PLAIN_PORT, tls=False, **kwargs):
    async with kf.connect(port, tls, **kwargs) as ws:
        await ws.send('{"action":"Getinfo","id":1}')
        return await asyncio.wait_for(ws.recv(), 10)


def check_subprotocol_cases(test, port, tls, make_helper):
    """Runs SUBPROTOCOL_CASES, each against a running helper from make_helper(); a case that picks
    "mutex" must end its helper with exit code 0, and the next case gets a fresh one."""
    helper = None
    try:
        for name, offered, expected in SUBPROTOCOL_CASES:
            with test.subTest(name):
                if helper is None or helper.process.poll() is not None:
                    if helper:
                        helper.cleanup()
                    helper = make_helper()
                chosen, echoed = kf.run(choose(offered, port, tls))
                test.assertEqual(chosen, expected)
                if expected != "refused":
                    test.assertEqual(echoed, expected)
                if expected == "mutex":
                    test.assertEqual(helper.wait_exit(20), 0, helper.stderr())
                test.assertEqual(sanitizer_report(helper), [])
    finally:
        if helper:
            helper.cleanup()


def sanitizer_report(helper):
    """The lines of a sanitizer report in the helper's standard error (sanitizer builds only)."""
    report = helper.sanitizer_report()
    if report:
        text = helper.stderr()
        start = text.find(report[0])
        report.append(text[start:start + 20000])
    return report


def end_with_mutex(test, helper, port=kf.PLAIN_PORT, tls=False):
    """A "mutex" client ends the helper with exit code 0 and both ports close."""
    kf.run(choose(["mutex"], port, tls))
    test.assertEqual(helper.wait_exit(20), 0, helper.stderr())
    test.assertEqual(sanitizer_report(helper), [])
    test.assertFalse(kf.port_open(kf.PLAIN_PORT))
    test.assertFalse(kf.port_open(kf.TLS_PORT))


def handshake_bytes(host="127.0.0.1", extra_headers=(), path="/"):
    """A complete WebSocket handshake request; host None leaves the Host header out."""
    lines = ["GET %s HTTP/1.1" % path] + ([] if host is None else ["Host: " + host])
    lines += ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
              "Sec-WebSocket-Version: 13"] + list(extra_headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def time_until_dropped(port, tls, pieces, pause, limit):
    """Connects (with TLS if asked), sends pieces (all at once when pause is 0, else one per pause)
    and returns the seconds from connecting until the helper closed the connection; None when it
    was still open after limit seconds."""
    started = time.monotonic()
    pieces = list(pieces)
    if not pause:
        pieces = [b"".join(pieces)] if pieces else []
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as raw:
        s = kf.insecure_tls().wrap_socket(raw, server_hostname="127.0.0.1") if tls else raw
        while True:
            left = limit - (time.monotonic() - started)
            if left <= 0:
                return None
            try:
                if pieces:
                    s.sendall(pieces.pop(0))
                s.settimeout(min(pause, left) if pieces else left)
                if not s.recv(4096):
                    return time.monotonic() - started
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return time.monotonic() - started


def raw_handshake(extra_headers, path="/", source="127.0.0.1", port=kf.PLAIN_PORT):
    """A WebSocket handshake written by hand (for header layouts no client library produces);
    returns the response head as text, empty when the helper closed the connection instead."""
    request = handshake_bytes("127.0.0.1:%d" % port, extra_headers, path)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        received = b""
        try:
            while b"\r\n\r\n" not in received:
                chunk = s.recv(4096)
                if not chunk:
                    break
                received += chunk
        except ConnectionResetError:
            pass
        return received.split(b"\r\n\r\n")[0].decode("latin-1")


def echoed_protocol(response_head):
    """The Sec-WebSocket-Protocol header of a 101 response, "" without one, None when refused."""
    if not response_head.startswith("HTTP/1.1 101"):
        return None
    for line in response_head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-protocol":
            return value.strip()
    return ""


def http_exchange(request, port=kf.PLAIN_PORT, tls=False, timeout=5):
    """Sends a hand-written request over plain TCP or TLS; returns (response head as text, True when
    the helper closed the connection after it). A 101 answer is not waited on past its head."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        s = kf.insecure_tls().wrap_socket(raw, server_hostname="127.0.0.1") if tls else raw
        s.sendall(request)
        received, closed = b"", False
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    closed = True
                    break
                received += chunk
                if received.startswith(b"HTTP/1.1 101") and b"\r\n\r\n" in received:
                    break
        except (ConnectionResetError, ssl.SSLError):
            closed = True
        head = received.split(b"\r\n\r\n")[0].decode("latin-1")
        if tls:
            s.close()
        return head, closed


def header_of(response_head, name):
    """The value of one header of a response head, None when it is absent."""
    for line in response_head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def uses_sanitizer(helper):
    """True when the running helper is a sanitizer build (its memory use is then not comparable)."""
    with open("/proc/%d/maps" % helper.process.pid) as maps:
        return any("libasan" in line for line in maps)
