"""Fixtures shared by every system test: the `daemon` factory, the MariaDB
sandbox and its per-test database, and the rig's requirement check."""

import os
import shutil
import tempfile

import pytest

import daemon as daemon_module
from daemon import Daemon, daemon_bin, require_root
from mysql import remove_stale_sandboxes, started_sandbox
# The rig fixture, wherever a test module imports it from rig, asks for
# this one by name: pytest looks fixtures up from the test, not from rig.py.
from rig import needs_rig  # noqa: F401  (fixture)


@pytest.fixture
def namelens_bin():
    """Path of the daemon binary; fails the test (never skips) when the
    environment cannot run system tests."""
    try:
        require_root()
        return daemon_bin()
    except RuntimeError as e:
        pytest.fail(str(e), pytrace=False)


@pytest.fixture
def short_tmp():
    """A private directory with a short path (socket paths are limited to
    107 bytes), removed afterwards."""
    d = tempfile.mkdtemp(prefix="nl-", dir="/tmp")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def daemon(namelens_bin, short_tmp):
    """Factory: daemon(args=(), netns=None, debug=7, **kw) starts one
    namelens and waits until its socket is bound. Every daemon it started is
    stopped (SIGTERM, then SIGKILL) at teardown, and a sanitizer report in
    any of their logs fails the test."""
    started = []

    def start(args=(), netns=None, debug=7, wait=True, **kw):
        d = Daemon(short_tmp, args=args, netns=netns, debug=debug, **kw)
        started.append(d)
        return d.start(wait=wait)

    yield start

    reports = []
    for d in started:
        try:
            d.stop(timeout=10)
        except AssertionError:
            pass
        finally:
            d.cleanup()
        rep = d.sanitizer_report()
        if rep:
            reports.append(f"{' '.join(d.cmd)}:\n{rep}\n--- log ---\n{d.log()}")
    if reports:
        pytest.fail("sanitizer findings:\n" + "\n\n".join(reports), pytrace=False)


@pytest.fixture(scope="session")
def mysql_sandbox():
    """One private MariaDB server (scripts/mysql-sandbox) for the session,
    stopped by PID and removed at the end."""
    if os.geteuid() != 0:
        pytest.fail("the system tests need root (the MariaDB sandbox runs as root)",
                    pytrace=False)
    remove_stale_sandboxes()
    sb = started_sandbox()
    yield sb
    sb.remove()


@pytest.fixture(autouse=True)
def query_log_db(request, mysql_sandbox):
    """Every test gets a database of its own on the session's sandbox, and
    every daemon it starts logs into it (the daemon ends when it cannot set
    its database up). Yields the database name."""
    name = mysql_sandbox.new_database(request.node.name)
    saved = dict(daemon_module.DEFAULT_ENV)
    daemon_module.DEFAULT_ENV.update(mysql_sandbox.env(name))
    yield name
    daemon_module.DEFAULT_ENV.clear()
    daemon_module.DEFAULT_ENV.update(saved)
    mysql_sandbox.drop_database(name)
