"""End-to-end test of the player-start entry in the system log: the detached service writes
"CMD_CLIENT:" and the player path under the identifier "kestrune" with its process id, facility
daemon and information priority; a foreground run writes nothing. A receiver bound at /dev/log, where
syslog() sends, reads the entries back."""

import json
import os
import signal
import socket
import subprocess
import unittest

import kestrune_fixture as kf

DEV_LOG = "/dev/log"
DAEMON_INFO = (3 << 3) | 6  # facility daemon, priority information


class SyslogReceiver:
    """Binds /dev/log for the length of a test, keeping whatever was there aside."""

    def __init__(self):
        self.kept = None
        if os.path.lexists(DEV_LOG):
            self.kept = DEV_LOG + ".kestrune-test-%d" % os.getpid()
            os.rename(DEV_LOG, self.kept)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(DEV_LOG)
        os.chmod(DEV_LOG, 0o666)

    def pending(self):
        """Every datagram that has arrived so far, decoded; the sender wrote them before it replied."""
        entries = []
        self.socket.setblocking(False)
        while True:
            try:
                entries.append(self.socket.recv(65536).decode("utf-8", "replace"))
            except BlockingIOError:
                return entries

    def close(self):
        self.socket.close()
        os.unlink(DEV_LOG)
        if self.kept:
            os.rename(self.kept, DEV_LOG)


def fake_player(pid_file):
    return "#!/bin/sh\necho $$ > '%s'\nexec sleep 600\n" % pid_file


def end_player(pid_file):
    """Ends the fake player started by the helper, while its id still names it."""
    if not kf.wait_until(lambda: os.path.exists(pid_file), timeout=10):
        return
    with open(pid_file) as f:
        pid = int(f.read())
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"sleep" not in f.read():
                return
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def play_request():
    return json.dumps({"action": "Play", "application": "vlc", "id": 1,
                       "params": {"files": [{"url": "http://media.invalid/a.mkv"}]}})


class PlayerLogTest(unittest.TestCase):
    def setUp(self):
        self.receiver = SyslogReceiver()
        self.addCleanup(self.receiver.close)
        self.helper = kf.Helper()
        self.addCleanup(self.helper.cleanup)
        self.vlc = kf.make_vlc(self.helper.apps, script=fake_player(os.path.join(self.helper.root, "vlc.pid")))
        self.addCleanup(end_player, os.path.join(self.helper.root, "vlc.pid"))

    def control(self, *options):
        """Runs the program with these options; its output goes to a file, since the detached
        service inherits it and a pipe would stay open for as long as the service runs."""
        with open(os.path.join(self.helper.root, "control.txt"), "w+b") as output:
            result = subprocess.run([self.helper.binary] + list(options), env=self.helper.env,
                                    cwd=self.helper.root, stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.STDOUT, timeout=60)
            output.seek(0)
            result.stdout = output.read()
        return result

    def test_detached_service_logs_each_player_start(self):
        started = self.control()
        self.assertEqual(started.returncode, 0, started.stdout.decode())
        self.addCleanup(self.control, "-t")
        self.assertTrue(kf.wait_until(lambda: kf.port_open(kf.PLAIN_PORT)), "the service did not listen")
        self.receiver.pending()  # whatever the start itself wrote

        reply = json.loads(kf.run(kf.request(play_request())))
        self.assertEqual(reply["return"], 0)

        entries = [e for e in self.receiver.pending() if "CMD_CLIENT:" in e]
        self.assertEqual(len(entries), 1, entries)
        head, _, message = entries[0].partition(": ")
        self.assertTrue(head.startswith("<%d>" % DAEMON_INFO), head)
        tag = head.rsplit(" ", 1)[-1]
        self.assertRegex(tag, r"^kestrune\[\d+\]$")
        self.assertEqual(message, "CMD_CLIENT:" + self.vlc)
        # The process id is the detached service's own: the one that answers on the port.
        service_pid = int(tag[len("kestrune["):-1])
        self.assertIn(b"kestrune", open("/proc/%d/cmdline" % service_pid, "rb").read())

        stopped = self.control("-t")
        self.assertEqual(stopped.returncode, 0)
        self.assertTrue(kf.wait_until(lambda: not kf.port_open(kf.PLAIN_PORT)), "the service did not stop")

    def test_foreground_run_logs_nothing(self):
        self.helper.start()
        reply = json.loads(kf.run(kf.request(play_request())))
        self.assertEqual(reply["return"], 0)
        self.assertEqual([e for e in self.receiver.pending() if "kestrune" in e], [])


if __name__ == "__main__":
    unittest.main()
