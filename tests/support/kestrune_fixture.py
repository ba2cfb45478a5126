"""Shared fixture for end-to-end tests: starts the built helper in the foreground in a private
environment (own data folder, own fake application root) and talks to it with Python's websockets."""

import asyncio
import ctypes
import fcntl
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import termios
import time

import websockets

import kestrune_account

BINARY = os.environ.get("KESTRUNE_BINARY", "")
PLAIN_PORT = 8142
TLS_PORT = 8143


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(condition, timeout=15.0, interval=0.02):
    """Polls condition until it holds or the deadline passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def run(coroutine):
    return asyncio.run(coroutine)


class Helper:
    """One foreground helper process ("kestrune -e") with its own temporary home.

    The executable is copied into the temporary folder so that server.crt/server.key/server.pass
    can be placed next to it without touching the build folder, and so that another user can
    reach it when the build folder is private."""

    def __init__(self, extra_args=(), env=None, copy_binary=True, wait_ports=(PLAIN_PORT,),
                 free_ports=(PLAIN_PORT, TLS_PORT), terminal=False, umask=None, user=None):
        """wait_ports: ports that must answer before start() returns; free_ports: ports that must be
        free before the helper starts; terminal: run it with a pseudo-terminal as its controlling
        terminal and standard input (read what it wrote there with terminal_output()); umask: the
        file-creation mask the helper starts with; user: a kestrune_account.Account to run it as,
        which gets the temporary folder at start()."""
        self.root = tempfile.mkdtemp(prefix="kestrune-test-")
        self.data = os.path.join(self.root, "data")
        self.apps = os.path.join(self.root, "Applications")
        os.makedirs(self.data)
        os.makedirs(self.apps)
        self.user = user
        if copy_binary or user:
            self.binary = os.path.join(self.root, "kestrune")
            shutil.copy2(BINARY, self.binary)
        else:
            self.binary = BINARY
        self.env = dict(os.environ)
        self.env.update({
            "XDG_DATA_HOME": self.data,
            "HOME": self.root,
            "KESTRUNE_APPLICATIONS_DIR": self.apps,
            "QT_QPA_PLATFORM": "offscreen",
        })
        self.env.pop("QTSERVICE_RUN", None)
        self.env.pop("KESTRUNE_KEY_PASSPHRASE", None)
        if env:
            for key, value in env.items():
                if value is None:
                    self.env.pop(key, None)
                else:
                    self.env[key] = value
        if user:
            kestrune_account.reachable_sanitizer_options(self.env, self.root)
        self.extra_args = list(extra_args)
        self.wait_ports = wait_ports
        self.free_ports = free_ports
        self.terminal = terminal
        self.umask = umask
        self._terminal_master = None
        self._terminal_seen = b""
        self.process = None
        self.stderr_path = os.path.join(self.root, "stderr.txt")

    @property
    def app_data(self):
        """The helper's application-data folder (Qt's default names the application after the executable)."""
        return os.path.join(self.data, "kestrune")

    @property
    def playlist_dir(self):
        return os.path.join(self.app_data, "Kestrune", "playlist")

    @property
    def subfiles_dir(self):
        return os.path.join(self.app_data, "Kestrune", "subfiles")

    def start(self):
        for port in self.free_ports:
            if not wait_until(lambda: not port_open(port), timeout=10):
                raise RuntimeError("port %d is still taken by another process" % port)
        self._stderr = open(self.stderr_path, "wb")
        umask = self.umask

        def prepare_child():
            if umask is not None:
                os.umask(umask)
            _die_with_parent()

        options = dict(stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=prepare_child)
        if self.terminal:
            self._terminal_master, slave = os.openpty()
            os.set_blocking(self._terminal_master, False)
            options = dict(stdin=slave, preexec_fn=_take_controlling_terminal)
        if self.user:
            self.user.hand_over(self.root)
            options.update(self.user.popen_options())
        try:
            self.process = subprocess.Popen([self.binary, "-e"] + self.extra_args, env=self.env,
                                            stdout=subprocess.DEVNULL, stderr=self._stderr,
                                            cwd=self.root, **options)
        finally:
            if self.terminal:
                os.close(slave)
        for port in self.wait_ports:
            if not wait_until(lambda: port_open(port) or self.process.poll() is not None):
                self.stop()
                raise RuntimeError("helper did not listen on %d:\n%s" % (port, self.stderr()))
            if self.process.poll() is not None:
                raise RuntimeError("helper ended early (%s):\n%s" % (self.process.returncode, self.stderr()))
        return self

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def sanitizer_report(self):
        """The lines of a sanitizer report in the helper's standard error (sanitizer builds only)."""
        markers = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")
        return [line for line in self.stderr().splitlines() if any(m in line for m in markers)]

    def terminal_output(self):
        """What the helper wrote to its terminal so far (terminal=True only)."""
        chunks = [self._terminal_seen]
        while self._terminal_master is not None:
            try:
                chunk = os.read(self._terminal_master, 4096)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            chunks.append(chunk)
        self._terminal_seen = b"".join(chunks)
        return self._terminal_seen.decode("utf-8", "replace")

    def wait_exit(self, timeout=15):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if self.wait_exit(10) is None:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if getattr(self, "_stderr", None):
            self._stderr.close()
            self._stderr = None
        if self._terminal_master is not None:
            os.close(self._terminal_master)
            self._terminal_master = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


def _die_with_parent():
    """In the child: end with SIGKILL when the test process dies, so a killed test leaves no helper behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _take_controlling_terminal():
    """In the child: a session of its own whose controlling terminal is the pseudo-terminal on stdin."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    _die_with_parent()


def url(port=PLAIN_PORT, tls=False):
    return "%s://127.0.0.1:%d" % ("wss" if tls else "ws", port)


def insecure_tls():
    """A client TLS context that accepts the helper's self-signed test certificate."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def connect(port=PLAIN_PORT, tls=False, subprotocols=None, **kwargs):
    """Opens a WebSocket to the helper; use as `async with connect() as ws:`."""
    if tls:
        kwargs.setdefault("ssl", insecure_tls())
    kwargs.setdefault("max_size", None)
    kwargs.setdefault("open_timeout", 10)
    return websockets.connect(url(port, tls), subprotocols=subprotocols, **kwargs)


async def request(text, port=PLAIN_PORT, tls=False, timeout=10):
    """Sends one text message on a fresh connection and returns the one reply text."""
    async with connect(port, tls) as ws:
        await ws.send(text)
        return await asyncio.wait_for(ws.recv(), timeout)


def make_bundle(apps_dir, bundle, executable, script="#!/bin/sh\nexec sleep 600\n", receipt=False):
    """Creates a fake application bundle: <apps>/<bundle>.app/Contents/MacOS/<executable>."""
    macos = os.path.join(apps_dir, bundle + ".app", "Contents", "MacOS")
    os.makedirs(macos, exist_ok=True)
    path = os.path.join(macos, executable)
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)
    if receipt:
        receipt_dir = os.path.join(apps_dir, bundle + ".app", "Contents", "_MASReceipt")
        os.makedirs(receipt_dir, exist_ok=True)
        open(os.path.join(receipt_dir, "receipt"), "w").close()
    return path


def make_vlc(apps_dir, **kwargs):
    return make_bundle(apps_dir, "VLC", "VLC", **kwargs)


def make_elmedia(apps_dir, **kwargs):
    return make_bundle(apps_dir, "Elmedia Player", "Elmedia Player", **kwargs)
