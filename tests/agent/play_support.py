"""Support for the Play and download tests: recording fake players, a local HTTP server with
good and bad answers, TLS files for the second port, and a helper running on both ports."""

import ctypes
import http.server
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import unittest

import kestrune_fixture as kf

STEM = re.compile(r"^\d{9}(-\d+)?$")


def recording_script(record_dir, name, stay=True):
    """A fake player: records the descriptors it was started with (as ls inherits them), then its
    process id, working directory and arguments (one per line) in <record_dir>/<name>-<pid>.txt,
    and waits to be killed (stay)."""
    return """#!/bin/sh
out='%(dir)s/%(name)s-'$$
ls -l /proc/self/fd > "$out.fds"
{ echo "$$"; pwd; for a in "$@"; do printf '%%s\\n' "$a"; done; } > "$out.tmp"
mv "$out.tmp" "$out.txt"
%(end)s
""" % {"dir": record_dir, "name": name, "end": "exec sleep 600" if stay else "exit 0"}


class PlayerRecord:
    def __init__(self, path):
        self.name = os.path.basename(path).rsplit("-", 1)[0]
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.pid = int(lines[0])
        self.cwd = lines[1]
        self.args = lines[2:-1]
        self.fds = {}
        with open(path[:-len(".txt")] + ".fds", encoding="utf-8") as f:
            for line in f:
                match = re.search(r" (\d+) -> (.*)$", line)
                if match:
                    self.fds[int(match.group(1))] = match.group(2)

    def inherited(self):
        """Descriptors beyond standard input, output and error (ls's own listing excepted)."""
        return {fd: target for fd, target in self.fds.items()
                if fd > 2 and not re.match(r"^/proc/\d+/fd$", target)}


def alive(pid):
    """True while pid names a running (not zombie) process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def become_subreaper():
    """Started players are detached; make this test process adopt them when their launching
    process ends, so that an ended player is reaped (as a desktop's init does) instead of
    lingering as a zombie under an init that never reaps."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap(pid):
    """Waits for an adopted player to end and removes it from the process table."""
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def kill_fake_player(pid, script):
    """Kills a leftover fake player, but only while the id still names it: its script (which
    ends in 'sleep 600' or exits) or that sleep."""
    kf.wait_until(lambda: script.encode() not in command_line(pid), timeout=10)
    if command_line(pid) != b"sleep\x00600\x00":
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        return
    reap(pid)


def make_tls_files(folder):
    """A self-signed certificate and an unencrypted key, so that port 8143 listens too."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", os.path.join(folder, "server.key"),
                    "-out", os.path.join(folder, "server.crt")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def free_port():
    """A local port on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HangingListener:
    """A loopback port whose connections never complete: its accept queue is full (backlog 0,
    one connection waiting), so further connection requests go unanswered."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port))

    def close(self):
        self.filler.close()
        self.listener.close()


class Handler(http.server.BaseHTTPRequestHandler):
    """Routes of the test server; self.server.routes maps a path to (status, headers, body)."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        server = self.server
        with server.lock:
            server.hits[self.path] = server.hits.get(self.path, 0) + 1
        if self.path == "/stall":
            return self.stall()
        if self.path == "/short":
            return self.short()
        if self.path == "/trickle":
            return self.trickle(1000)
        if self.path == "/slow":
            return self.trickle(5)
        if self.path.startswith("/unannounced/"):
            return self.unannounced(int(self.path.rsplit("/", 1)[1]))
        status, headers, body = server.routes.get(self.path, (404, {}, b"<html>not here</html>"))
        self.send_response(status)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stall(self):
        """Announces a body, sends a few bytes of it and then falls silent until released."""
        self.send_response(200)
        self.send_header("Content-Length", "1000")
        self.end_headers()
        self.wfile.write(b"1\n00:0")
        self.wfile.flush()
        self.server.stalled.set()
        self.server.release.wait(120)
        self.close_connection = True

    def trickle(self, length):
        """Announces a body of length bytes and sends one byte of it every five seconds, never
        falling silent for long; stops early when released (the longest body: 150 s)."""
        self.send_response(200)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        for sent in range(min(length, 30)):
            if sent and self.server.release.wait(5):
                break
            try:
                self.wfile.write(b"x")
                self.wfile.flush()
            except OSError:
                break
        self.close_connection = True

    def unannounced(self, length):
        """A body of length bytes without Content-Length, ended by closing the connection."""
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"y" * 65536
        try:
            for sent in range(0, length, len(chunk)):
                self.wfile.write(chunk[:min(len(chunk), length - sent)])
        except OSError:
            pass
        self.close_connection = True

    def short(self):
        """Announces 100 bytes, sends 10 and closes the connection."""
        self.send_response(200)
        self.send_header("Content-Length", "100")
        self.end_headers()
        self.wfile.write(b"0123456789")
        self.close_connection = True

    def log_message(self, *args):
        pass


class LocalHttpServer:
    """A real HTTP server on a loopback port, served by a thread of the test."""

    def __init__(self, routes=None, tls_folder=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.scheme = "http"
        if tls_folder:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(tls_folder, "server.crt"),
                                    os.path.join(tls_folder, "server.key"))
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.httpd.daemon_threads = True
        self.httpd.routes = dict(routes or {})
        self.httpd.hits = {}
        self.httpd.lock = threading.Lock()
        self.httpd.stalled = threading.Event()
        self.httpd.release = threading.Event()
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.httpd.server_address[1], path)

    def hits(self, path):
        with self.httpd.lock:
            return self.httpd.hits.get(path, 0)

    def close(self):
        self.httpd.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class PlayTestCase(unittest.TestCase):
    """One helper on both ports per test class, with recording VLC and Elmedia bundles."""

    helper_env = None
    helper_umask = None

    @classmethod
    def setUpClass(cls):
        become_subreaper()
        cls.helper = kf.Helper(env=cls.helper_env, wait_ports=(kf.PLAIN_PORT, kf.TLS_PORT),
                               umask=cls.helper_umask)
        make_tls_files(cls.helper.root)
        cls.records = os.path.join(cls.helper.root, "records")
        os.makedirs(cls.records)
        cls.vlc = kf.make_vlc(cls.helper.apps, script=recording_script(cls.records, "vlc"))
        cls.elmedia = kf.make_elmedia(cls.helper.apps, script=recording_script(cls.records, "elmedia"))
        cls.helper.start()

    @classmethod
    def tearDownClass(cls):
        cls.kill_players()
        cls.helper.stop()
        report = cls.helper.sanitizer_report()
        stderr = cls.helper.stderr()
        cls.helper.cleanup()
        if report:
            start = stderr.find(report[0])
            raise AssertionError("sanitizer report:\n" + stderr[start:start + 20000])

    def tearDown(self):
        self.kill_players()

    @classmethod
    def kill_players(cls):
        for record in cls.all_records():
            kill_fake_player(record.pid, cls.vlc if record.name == "vlc" else cls.elmedia)

    @classmethod
    def all_records(cls):
        names = sorted(n for n in os.listdir(cls.records) if n.endswith(".txt"))
        return [PlayerRecord(os.path.join(cls.records, n)) for n in names]

    def play(self, request, port=kf.PLAIN_PORT, timeout=90):
        """Sends one request; returns the reply parsed and as text. After a start it waits for the
        player's record, so that no player is still starting when the test cleans up."""
        before = self.all_records()
        text = kf.run(kf.request(json.dumps(request), port=port, timeout=timeout))
        reply = json.loads(text)
        if reply.get("return") == 0:
            kf.wait_until(lambda: self.new_records(before))
        return reply, text

    def new_records(self, before):
        known = {r.pid for r in before}
        return [r for r in self.all_records() if r.pid not in known]

    def wait_new_record(self, before):
        """The record of the one player started since the list 'before' was taken."""
        kf.wait_until(lambda: self.new_records(before))
        records = self.new_records(before)
        self.assertEqual(len(records), 1, "expected one started player")
        return records[0]

    def playlists(self):
        return sorted(os.listdir(self.helper.playlist_dir)) if os.path.isdir(self.helper.playlist_dir) else []

    def subfiles(self):
        return sorted(os.listdir(self.helper.subfiles_dir)) if os.path.isdir(self.helper.subfiles_dir) else []

    def playlist_bytes(self, record):
        """The playlist a recorded player was started on."""
        with open(record.args[0], "rb") as f:
            return f.read()

    def subtitle_lines(self, record):
        """The subtitle paths of the option lines in a recorded player's playlist, in order."""
        prefix = b"#EXTVLCOPT:sub-file="
        return [line[len(prefix):].decode("utf-8") for line in self.playlist_bytes(record).split(b"\n")
                if line.startswith(prefix)]
