"""A private MariaDB server for the system tests (scripts/mysql-sandbox).

One Sandbox serves a whole test session; every test gets a database of its
own on it (Sandbox.new_database), so that tests never see each other's
rows. Rows are read back with pymysql (Debian's python3-pymysql) over the
sandbox's Unix socket, never from the daemon's log.

A remote Sandbox (tcp=ADDRESS) listens on TCP as well, with TLS and a
throwaway CA of its own (tls=True), optionally inside a network namespace
(netns=...): the rig's server namespace, for a central database that the
daemon reaches over a link of the rig. Its env() gives the daemon the TCP
settings; the tests still look at the rows through the socket.
"""

import errno
import itertools
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pymysql
import pytest

from rig import alive, source_dir, wait_ended

_serial = itertools.count()


class SandboxError(AssertionError):
    pass


_STALE = re.compile(r"^nl-db-(\d+)-")


def remove_stale_sandboxes(root="/tmp"):
    """Stops (by PID, through the script) and removes the sandboxes of test
    sessions that are no longer alive: a session killed by CTest's timeout
    never reaches its teardown. Returns the directories removed."""
    removed = []
    for entry in Path(root).iterdir():
        m = _STALE.match(entry.name)
        if not m or not entry.is_dir() or int(m.group(1)) == os.getpid() or alive(int(m.group(1))):
            continue
        Sandbox(entry).remove_dir()
        removed.append(entry)
    return removed


def started_sandbox(**kw):
    """A new Sandbox (with the keyword arguments of Sandbox), started;
    fails the test (never skips) with the script's output when the server
    does not come up, removing what the attempt left."""
    sb = Sandbox(**kw)
    try:
        sb.start()
    except SandboxError as e:
        sb.remove()
        pytest.fail(str(e), pytrace=False)
    return sb


def sandbox_script():
    return source_dir() / "scripts" / "mysql-sandbox"


class Sandbox:
    """data_mb: put the data directory on a tmpfs of that many MiB of its
    own (mounted by start, unmounted by remove), so that a test can fill
    the server's disk without touching anyone else's."""

    def __init__(self, directory=None, data_mb=None, tcp=None, tls=False, netns=None):
        self._own = directory is None
        self.tcp = tcp
        self.tls = tls
        self.netns = netns
        self.exports = {}
        # The pid in the name lets a later session stop what a killed one
        # left running (remove_stale_sandboxes).
        self.dir = Path(directory or tempfile.mkdtemp(prefix=f"nl-db-{os.getpid()}-", dir="/tmp"))
        self.socket = str(self.dir / "mysql.sock")
        self.data_mb = data_mb
        self.data = self.dir / "data"
        self.filler = self.data / "filler"

    def _script(self, *args, timeout=120):
        r = subprocess.run(["bash", str(sandbox_script()), *args], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise SandboxError(f"mysql-sandbox {' '.join(args)} failed ({r.returncode}):\n"
                               f"{r.stdout}{r.stderr}")
        return r.stdout

    def start(self):
        if self.data_mb and not os.path.ismount(self.data):
            self.data.mkdir(exist_ok=True)
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.data_mb}m,mode=0700",
                                "nl-db-data", str(self.data)], capture_output=True, text=True)
            if r.returncode != 0:
                raise SandboxError(f"mount tmpfs on {self.data} failed: {r.stderr}")
        args = ["start", str(self.dir)]
        if self.tcp:
            args += ["--tcp", self.tcp]
        if self.tls:
            args += ["--tls"]
        if self.netns:
            args += ["--netns", self.netns]
        out = self._script(*args)
        self.exports = dict(line[len("export "):].partition("=")[::2]
                            for line in out.splitlines() if line.startswith("export "))
        return self

    def stop(self):
        self._script("stop", str(self.dir))

    def remove(self):
        try:
            self.stop()
        finally:
            self.unmount_data()
            if self._own:
                shutil.rmtree(self.dir, ignore_errors=True)

    def remove_dir(self):
        """Stops the server and removes the directory, whoever made it."""
        try:
            self.stop()
        except SandboxError:
            pass
        finally:
            self.unmount_data()
            shutil.rmtree(self.dir, ignore_errors=True)

    def unmount_data(self):
        """Unmounts the data directory's tmpfs, if it has one (lazily when
        something still holds it, so that the directory can go)."""
        if os.path.ismount(self.data):
            if subprocess.run(["umount", str(self.data)], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", str(self.data)], capture_output=True)

    def server_pid(self):
        pid = int((self.dir / "mariadbd.pid").read_text().strip())
        return pid

    def connect(self, database=None, timeout=5):
        return pymysql.connect(unix_socket=self.socket, user="root", database=database,
                               autocommit=True, connect_timeout=timeout, read_timeout=30,
                               write_timeout=30)

    def new_database(self, hint="t"):
        """Creates an empty database with a unique name; returns the name."""
        base = re.sub(r"[^A-Za-z0-9_]", "_", hint)[:40]
        name = f"{base}_{os.getpid()}_{next(_serial)}"
        with self.connect() as c, c.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{name}`")
        return name

    def drop_database(self, name):
        try:
            with self.connect() as c, c.cursor() as cur:
                cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
        except pymysql.MySQLError:
            pass

    def env(self, database):
        """The settings that point namelens at database: the socket, or for
        a remote sandbox the TCP (and TLS) settings the script printed."""
        if not self.tcp:
            return {"NAMELENS_DB_SOCKET": self.socket, "NAMELENS_DB_USER": "root",
                    "NAMELENS_DB_NAME": database}
        return {**self.exports, "NAMELENS_DB_NAME": database}

    @property
    def tls_dir(self):
        """The CA, server and client certificates of a TLS sandbox."""
        return self.dir / "tls"

    def rows(self, database, sql, args=None):
        with self.connect(database) as c, c.cursor() as cur:
            cur.execute(sql, args)
            return list(cur.fetchall())

    def wait_rows(self, database, sql, predicate, timeout=10, args=None):
        """Polls sql until predicate(rows) holds; returns the rows. Fails
        with the last rows when the time is up."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                rows = self.rows(database, sql, args)
            except pymysql.err.ProgrammingError:
                rows = None  # the table does not exist yet
            if rows is not None and predicate(rows):
                return rows
            if time.monotonic() > deadline:
                raise SandboxError(f"{sql!r} in {database}: condition not met within "
                                   f"{timeout} s; last rows: {rows!r}")
            time.sleep(0.05)

    # -- faults ----------------------------------------------------------

    def kill(self):
        """Ends the server at once (SIGKILL), as a crash would."""
        pid = self.server_pid()
        os.kill(pid, 9)
        wait_ended(pid)

    def fill_data_disk(self):
        """Fills the data directory's file system to the last byte (a raw
        write cut short by the limit writes what fits; the next one fails)."""
        chunk = b"\0" * (1 << 20)
        with open(self.filler, "wb", buffering=0) as f:
            while True:
                try:
                    f.write(chunk)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break

    def free_data_disk(self):
        self.filler.unlink()

    def freeze(self):
        os.kill(self.server_pid(), 19)  # SIGSTOP

    def thaw(self):
        os.kill(self.server_pid(), 18)  # SIGCONT
