"""An unprivileged account for end-to-end tests that must not run as root (VLC refuses root): a
throwaway user created with useradd when the test runs as root, else the test's own user."""

import os
import pwd
import shutil
import subprocess


class Account:
    """The user a test starts its programs as. Give it folders with hand_over() and start its
    programs with the Popen options of popen_options()."""

    _created = 0  # users created by this process so far, for unique names

    def __init__(self, name, uid, gid, created):
        self.name = name
        self.uid = uid
        self.gid = gid
        self.created = created

    @classmethod
    def create(cls, prefix="kestrunet"):
        """A new user without home folder or login shell when running as root; otherwise the
        current user, who is already unprivileged. Raises RuntimeError when useradd fails."""
        if os.geteuid() != 0:
            entry = pwd.getpwuid(os.geteuid())
            return cls(entry.pw_name, entry.pw_uid, entry.pw_gid, created=False)
        cls._created += 1
        name = "%s%d-%d" % (prefix, os.getpid(), cls._created)
        result = subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            raise RuntimeError("useradd %s failed: %s" % (name, result.stdout.decode(errors="replace")))
        entry = pwd.getpwnam(name)
        return cls(name, entry.pw_uid, entry.pw_gid, created=True)

    def remove(self):
        """Removes a created user, even while an ended process of it still waits to be reaped."""
        if self.created:
            subprocess.run(["userdel", "--force", self.name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self.created = False

    @property
    def is_other(self):
        """True when programs started as this account run as a user other than the test's."""
        return self.uid != os.geteuid()

    def hand_over(self, folder):
        """Makes the folder and everything in it this account's, so its programs can reach and
        write it (a temporary folder is 0700 and the test's own until then)."""
        if not self.is_other:
            return
        for parent, folders, files in os.walk(folder):
            os.chown(parent, self.uid, self.gid)
            for name in folders + files:
                os.chown(os.path.join(parent, name), self.uid, self.gid, follow_symlinks=False)

    def popen_options(self):
        """subprocess options that start a program as this account (nothing for the test's own)."""
        if not self.is_other:
            return {}
        return dict(user=self.uid, group=self.gid, extra_groups=[])


def reachable_sanitizer_options(env, folder):
    """Sanitizer option strings whose suppression files the test's user may not let another user
    read (a checkout under /root): copies each named file into folder and points the options there."""
    for variable in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        value = env.get(variable)
        if not value:
            continue
        options = []
        for option in value.split(":"):
            key, _, path = option.partition("=")
            if key == "suppressions" and path:
                copy = os.path.join(folder, "%s-%s" % (variable.lower(), os.path.basename(path)))
                shutil.copyfile(path, copy)
                os.chmod(copy, 0o644)
                option = "suppressions=" + copy
            options.append(option)
        env[variable] = ":".join(options)
