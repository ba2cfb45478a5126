"""Support for the tests with a real VLC: a virtual screen with a window manager, a VLC bundle
whose executable starts the real /usr/bin/vlc with a remote-control socket, a client of that
socket (VLC's "oldrc" interface), the window state VLC asked the window manager for, and small
media made with ffmpeg."""

import os
import re
import shutil
import socket
import subprocess
import time

import kestrune_fixture as kf

VLC = "/usr/bin/vlc"
PROGRAMS = (VLC, "Xvfb", "openbox", "ffmpeg", "xprop")
SCREEN = (640, 480)


def missing_programs():
    return [p for p in PROGRAMS if not shutil.which(p)]


def make_media(path, seconds=120):
    """A tiny video with sound, long enough that no item ends while a test looks at it; the index
    comes first, so VLC can play it from a server that does not seek."""
    subprocess.run(["ffmpeg", "-v", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=%d" % seconds,
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=%d" % seconds,
                    "-c:v", "mpeg4", "-q:v", "31", "-c:a", "aac", "-b:a", "8k", "-shortest",
                    "-movflags", "+faststart", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def subtitle(text):
    """One cue shown for the whole first two minutes."""
    return ("1\n00:00:00,000 --> 00:02:00,000\n%s\n" % text).encode()


class Screen:
    """An Xvfb display with openbox managing it: VLC's full screen and on-top requests only take
    effect through a window manager."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                        "-screen", "0", "%dx%dx24" % SCREEN],
                                       pass_fds=[write_end], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            number = reader.readline().strip()
        if not number:
            self.server.wait()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.manager = subprocess.Popen(["openbox"], env=self.env(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not kf.wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.xprop("-root")):
            self.close()
            raise RuntimeError("openbox did not take over the display")

    def env(self):
        return dict(os.environ, DISPLAY=self.display)

    def xprop(self, *args):
        result = subprocess.run(["xprop"] + list(args), env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return result.stdout.decode(errors="replace")

    def windows_of(self, pid):
        """The managed windows of process pid, each as the set of its _NET_WM_STATE atoms."""
        found = []
        for window in re.findall(r"0x[0-9a-f]+", self.xprop("-root", "_NET_CLIENT_LIST")):
            text = self.xprop("-id", window, "_NET_WM_PID", "_NET_WM_STATE")
            if re.search(r"_NET_WM_PID\(CARDINAL\) = %d\b" % pid, text):
                state = re.search(r"_NET_WM_STATE\(ATOM\) = (.*)", text)
                found.append(set(state.group(1).split(", ")) if state else set())
        return found

    def close(self):
        for process in (self.manager, self.server):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def vlc_wrapper(record_dir, socket_dir):
    """The bundle executable: records its process id and arguments as the fake players do
    (<record_dir>/vlc-<pid>.txt and .fds), then becomes the real VLC with the same arguments plus
    a remote-control socket <socket_dir>/rc-<pid>.sock and a silent audio output."""
    return """#!/bin/sh
out='%(records)s/vlc-'$$
ls -l /proc/self/fd > "$out.fds"
{ echo "$$"; pwd; for a in "$@"; do printf '%%s\\n' "$a"; done; } > "$out.tmp"
mv "$out.tmp" "$out.txt"
exec %(vlc)s --extraintf oldrc --rc-unix '%(sockets)s/rc-'$$.sock --rc-fake-tty --aout adummy "$@"
""" % {"records": record_dir, "sockets": socket_dir, "vlc": VLC}


def write_vlcrc(home):
    """VLC's per-user settings: no first-run privacy dialog."""
    folder = os.path.join(home, ".config", "vlc")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "vlcrc"), "w") as f:
        f.write("[qt]\nqt-privacy-ask=0\n")


class Remote:
    """A client of one VLC's oldrc socket: one connection per command, ended with "logout", so
    the answer is everything read until VLC closes it."""

    def __init__(self, path):
        self.path = path

    def ask(self, command, timeout=10):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            # The socket file appears when VLC binds it, a moment before VLC listens.
            if not kf.wait_until(lambda: self._connect(s), timeout=timeout):
                raise ConnectionRefusedError("VLC does not answer on " + self.path)
            s.sendall(command.encode() + b"\nlogout\n")
            chunks = []
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                chunks.append(chunk)
        return b"".join(chunks).decode("utf-8", "replace").replace("\r\n", "\n")

    def _connect(self, s):
        try:
            s.connect(self.path)
            return True
        except ConnectionRefusedError:
            return False

    def playlist(self):
        """The names of the items of the playlist node, in order (VLC shows an item's URL as its
        name when the media has no title), without their durations."""
        items, inside = [], False
        for line in self.ask("playlist").split("\n"):
            if line.startswith("|- "):
                inside = line == "|- Playlist"
            elif inside and line.startswith("|  - "):
                items.append(re.sub(r" \(\d\d:\d\d(:\d\d)?\)$", "", line[len("|  - "):]).lstrip("*"))
        return items

    def current(self):
        """(URL of the current input, play state number) from "status"; None where absent."""
        text = self.ask("status")
        inputs = re.findall(r"\( new input: (.*) \)", text)
        states = re.findall(r"\( (?:play|pause|stop) state: (\d+) \)", text)
        return (inputs[-1] if inputs else None, int(states[-1]) if states else None)

    def seconds(self):
        try:
            return int(self.ask("get_time").strip() or "0")
        except ValueError:
            return 0

    def subtitle_tracks(self):
        """(tracks, active) from "strack": the listed subtitle tracks other than "Disable", and
        the one marked active, or None."""
        tracks, active = [], None
        for match in re.finditer(r"^\| (-?\d+) - (.*?)( \*)?$", self.ask("strack"), re.M):
            if match.group(1) == "-1":
                continue
            tracks.append(match.group(2))
            if match.group(3):
                active = match.group(2)
        return tracks, active

    def wait_playing(self, url, timeout=60):
        """Waits until url is the current input and has played for a second, so its tracks are
        all known; True when it got there."""
        PLAYING = 3
        return kf.wait_until(lambda: self.current() == (url, PLAYING) and self.seconds() >= 1,
                             timeout=timeout, interval=0.2)
