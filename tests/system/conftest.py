"""Fixtures shared by every system test: the `daemon` factory."""

import shutil
import tempfile

import pytest

from daemon import Daemon, daemon_bin, require_root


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
