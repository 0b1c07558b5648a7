"""Drives one real namelens process for the system tests.

A Daemon runs the binary named by $NAMELENS_BIN in the foreground (``-d``),
with its lookup socket in a short private directory and its standard error in
a log file, optionally inside a network namespace (``ip netns exec``) or
behind any other wrapper command that ends by exec'ing the daemon, so that the
process we started is the daemon itself and signals reach it directly.

Everything waits on events the daemon produces (its socket file, its log
lines, its exit) with a generous upper bound; no test passes or fails on
speed.
"""

import itertools
import os
import re
import shutil
import signal as _signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

# sockaddr_un holds 108 bytes including the terminating zero.
SUN_PATH_MAX = 107
POLL = 0.02

_serial = itertools.count()

# Environment every Daemon starts with (before its own env): the conftest
# points it at the test's database on the session's MariaDB sandbox.
DEFAULT_ENV = {}

# Lines a sanitizer build writes when it finds a fault; any of them fails
# the test that ran the daemon.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")


def daemon_bin():
    """Path of the daemon binary from $NAMELENS_BIN; raises when unusable."""
    path = os.environ.get("NAMELENS_BIN")
    if not path:
        raise RuntimeError("NAMELENS_BIN is not set: point it at the namelens binary "
                           "(CTest sets it; by hand: NAMELENS_BIN=<build>/namelens)")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise RuntimeError(f"NAMELENS_BIN={path!r} is not an executable file")
    return path


def require_root():
    if os.geteuid() != 0:
        raise RuntimeError("the system tests need root (captures, namespaces, signals "
                           "to the daemon); run them as root")


class DaemonError(AssertionError):
    pass


class Daemon:
    """One namelens process.

    tmp_path: directory for the log file (and the sockets when its path is
    short enough). args: further command-line arguments. netns: name of a
    network namespace to run in. debug: the -d value (None: no -d, the
    process detaches and only start(wait=False) makes sense). wrapper: a
    command prefix that must exec its arguments (it is placed outside the
    netns prefix). env: extra environment variables. sock_path: the socket
    path to use instead of a fresh one in the private directory.
    """

    def __init__(self, tmp_path, args=(), netns=None, debug=7, wrapper=(), env=None,
                 sock_path=None):
        self.dir = Path(tmp_path)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.serial = next(_serial)
        self._own_sockdir = None
        name = f"nl{self.serial}.sock"
        # Leave room for the client sockets' longer names as well.
        if len(str(self.dir)) + 40 > SUN_PATH_MAX:
            self._own_sockdir = tempfile.mkdtemp(prefix="nl-", dir="/tmp")
            self.sockdir = Path(self._own_sockdir)
        else:
            self.sockdir = self.dir
        self.sock_path = sock_path or str(self.sockdir / name)
        self.log_path = self.dir / f"namelens{self.serial}.log"
        self.args = tuple(str(a) for a in args)
        self.netns = netns
        self.debug = debug
        self.wrapper = tuple(str(a) for a in wrapper)
        self.env = dict(os.environ)
        self.env.update(DEFAULT_ENV)
        if env:
            self.env.update({k: str(v) for k, v in env.items()})
        self.proc = None
        self.returncode = None
        self._clients = itertools.count()

    # -- process -------------------------------------------------------

    @property
    def cmd(self):
        cmd = [daemon_bin()]
        if self.debug is not None:
            cmd += ["-d", str(self.debug)]
        cmd += ["-u", self.sock_path, *self.args]
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns, *cmd]
        return [*self.wrapper, *cmd]

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self, wait=True, timeout=10):
        """Starts the process; with wait, returns once the socket is bound."""
        assert self.proc is None, "start() called twice"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, env=self.env, close_fds=True)
        if wait:
            deadline = time.monotonic() + timeout
            while True:
                bound = os.path.exists(self.sock_path) and "bind on [" in self.log()
                if bound:
                    break
                if not self.alive():
                    self._fail(f"namelens exited with status {self.returncode} during start-up")
                if time.monotonic() > deadline:
                    self._fail(f"namelens did not bind {self.sock_path} within {timeout} s")
                time.sleep(POLL)
        return self

    def alive(self):
        if self.proc is None:
            return False
        rc = self.proc.poll()
        if rc is not None:
            self.returncode = rc
            return False
        return True

    def wait(self, timeout=10):
        """Waits for the process to end by itself; returns its status."""
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._fail(f"namelens still runs {timeout} s after it was expected to end")
        return self.returncode

    def signal(self, sig):
        assert self.alive(), f"namelens is not running:\n{self.log()}"
        os.kill(self.proc.pid, sig)

    def stop(self, sig=_signal.SIGTERM, timeout=10):
        """Sends sig and waits for the end. Returns the exit status
        (negative: killed by that signal, as subprocess reports it); kills
        the process and fails when it does not end in time."""
        if self.alive():
            os.kill(self.proc.pid, sig)
            try:
                self.returncode = self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                self._fail(f"namelens ignored signal {sig} for {timeout} s")
        return self.returncode

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.returncode = self.proc.wait()

    def cleanup(self):
        """Kills the process if it still runs and removes its private files."""
        self.kill()
        if self._own_sockdir:
            shutil.rmtree(self._own_sockdir, ignore_errors=True)
            self._own_sockdir = None

    # -- log -----------------------------------------------------------

    def log(self):
        try:
            return self.log_path.read_bytes().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def mark(self):
        """Current length of the log, for wait_log(since=...)."""
        return len(self.log())

    def wait_log(self, regex, timeout=10, since=0):
        """Waits until regex (re.MULTILINE) matches the log from offset
        since on; returns the match. Fails with the log when the process
        ends or the time is up first."""
        pattern = re.compile(regex, re.MULTILINE)
        deadline = time.monotonic() + timeout
        while True:
            running = self.alive()
            m = pattern.search(self.log(), since)
            if m:
                return m
            if not running:
                self._fail(f"namelens exited (status {self.returncode}) before logging {regex!r}")
            if time.monotonic() > deadline:
                self._fail(f"no {regex!r} in the log within {timeout} s")
            time.sleep(POLL)

    def sanitizer_report(self):
        """The sanitizer lines of the log, or an empty text."""
        return "\n".join(l for l in self.log().splitlines()
                         if any(m in l for m in SANITIZER_MARKS))

    def _fail(self, what):
        raise DaemonError(f"{what}\ncommand: {' '.join(self.cmd)}\n--- log ---\n{self.log()}")

    # -- lookup socket -------------------------------------------------

    def request(self, payload, timeout=2):
        """Sends one datagram from a fresh client socket bound to a path of
        its own; returns the reply, or None when none came within timeout."""
        path = str(self.sockdir / f"c{self.serial}-{os.getpid()}-{next(self._clients)}.sock")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            s.bind(path)
            s.settimeout(timeout)
            s.sendto(payload, self.sock_path)
            try:
                return s.recv(70000)
            except socket.timeout:
                return None
        finally:
            s.close()
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass

    def lookup(self, src, dst):
        """The name the daemon reports for client src and answer address
        dst (dotted quads); "" when it knows none."""
        req = socket.inet_aton(src) + socket.inet_aton(dst)
        reply = self.request(req)
        assert reply is not None, f"no reply to the lookup {src} -> {dst}\n{self.log()}"
        assert reply[:8] == req, f"reply does not repeat the request: {reply!r}"
        assert reply.endswith(b"\0"), f"reply does not end with a zero byte: {reply!r}"
        return reply[8:-1].decode()
