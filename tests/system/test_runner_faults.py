"""Commands that misbehave, end to end: the daemon in the gateway namespace of
the rig, real dig answers, real kernel ipsets, real children.

- Commands of one pattern group that never end ("sleep 100000 # $IP",
  matched by more answers than there are slots) leave slots to another
  group, whose set fills while they hang; at SIGTERM the daemon ends every
  one of their process groups before it exits.
- Past --command_timeout a command's process group is ended (one WARNING
  per command), a grandchild that holds the output pipe included.
- Under a process limit (a pids cgroup of 8 processes, v1 or v2) a burst of
  answers still puts every address into the set: a shell that could not
  fork its program is tried again, not lost.
- A time limit below one second is a bad command line.

Every set, cgroup and process made here is removed at the end, also when the
test fails; processes by their pid."""

import itertools
import os
import re
import signal
import time
from pathlib import Path

import pytest

from rig import rig  # noqa: F401  (fixture)
from test_rules import (  # noqa: F401  (fixtures: sets, extra_dns)
    Rules, dig_at, extra_dns, sets, start_gateway)

_serial = itertools.count()
WAIT = 30
# Slots of the runner, and the share one template may hold of them.
SLOTS = 64
SHARE = SLOTS * 3 // 4


def records(prefix, names, per_name, net):
    """(name, address) pairs: `names` names under blk.test with `per_name`
    addresses each, in 10.<net>.<name>.<k>."""
    return [(f"{prefix}{i}.blk.test", f"10.{net}.{i}.{k + 1}")
            for i in range(names) for k in range(per_name)]


def names_of(recs):
    return sorted({n for n, _ in recs})


# -- processes -----------------------------------------------------------

def _stat(pid):
    """(state, ppid, pgrp) of a process, or None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    state, ppid, pgrp = text.rsplit(")", 1)[1].split()[:3]
    return state, int(ppid), int(pgrp)


def _pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def _cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(
            "utf-8", "replace")
    except (FileNotFoundError, ProcessLookupError):
        return ""


def live_members(pgid):
    """The processes of a process group, zombies aside."""
    out = []
    for pid in _pids():
        st = _stat(pid)
        if st and st[2] == pgid and st[0] not in ("Z", "X"):
            out.append(pid)
    return out


def shells_of(daemon_pid, marker):
    """The daemon's children whose command line carries marker: the shells
    of its commands, each the leader of its process group."""
    out = []
    for pid in _pids():
        st = _stat(pid)
        if st and st[1] == daemon_pid and st[0] not in ("Z", "X") and marker in _cmdline(pid):
            out.append(pid)
    return out


def with_marker(marker):
    """Every live process whose command line carries marker."""
    return [p for p in _pids() if marker in _cmdline(p) and (_stat(p) or ("Z",))[0] != "Z"]


def wait_for(what, predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not within {timeout} s")
        time.sleep(0.05)


@pytest.fixture
def strays():
    """Process groups a test expects to end, and markers of their shells;
    whatever of them still lives at the end is killed by pid."""
    groups, markers = set(), set()
    yield groups, markers
    left = set()
    for g in groups:
        left.update(live_members(g))
    for m in markers:
        left.update(with_marker(m))
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def marker_of():
    return f"nl-hang-{os.getpid()}-{next(_serial)}"


# -- scenario 1 and 2: hung commands, their share, the exit --------------------

def test_hung_commands_leave_slots_to_another_group_and_end_at_exit(
        rig, daemon, sets, extra_dns, tmp_path, strays):
    groups, markers = strays
    marker = marker_of()
    markers.add(marker)
    healthy = sets.create("ok")
    hung = records("hangs", 4, 20, 101)       # 80 answers: more than every slot
    fills = records("fills", 2, 20, 102)      # 40 answers for the healthy group
    server = extra_dns(hung + fills)
    rules = Rules(tmp_path, rig)
    rules.group("hangs", f"sleep 100000 # {marker} $IP", "hangs")
    rules.group("fills", f"{sets.tool} -exist add {healthy} $IP", "fills")
    d = start_gateway(daemon, rig, rules)

    assert len(dig_at(rig, server, *names_of(hung))) == len(hung)
    # The hung group takes what it may of the slots and keeps it.
    shells = wait_for("the hung commands", lambda: len(shells_of(d.pid, marker)) >= SHARE and
                      shells_of(d.pid, marker))
    groups.update(shells)
    assert len(dig_at(rig, server, *names_of(fills))) == len(fills)
    assert sets.wait_members(healthy, [a for _, a in fills]) == sorted(a for _, a in fills)
    # ...while every hung command still ran.
    assert "still running after" not in d.log()
    for pid in shells:
        assert live_members(pid), pid
    shells = shells_of(d.pid, marker)
    groups.update(shells)
    assert SHARE <= len(shells) <= SLOTS - 1

    # SIGTERM: the daemon ends every group of its commands (the shell and
    # its sleep) before it exits.
    members = {pid: live_members(pid) for pid in shells}
    assert d.stop(timeout=10) == 0
    for pid, m in members.items():
        assert live_members(pid) == [], (pid, m)
    assert with_marker(marker) == []


def test_commands_past_their_time_limit_are_ended_with_their_group(
        rig, daemon, sets, extra_dns, tmp_path, strays):
    groups, markers = strays
    marker = marker_of()
    markers.add(marker)
    hung = records("hangs", 1, 10, 103)
    server = extra_dns(hung)
    rules = Rules(tmp_path, rig)
    # The background sleep holds the output pipe after the shell is gone.
    template = f"sleep 100000 & sleep 100000 # {marker} $IP"
    rules.group("hangs", template, "hangs")
    d = daemon(args=(*rules.args(), "--command_timeout", "2"), netns=rig.gw_ns)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    d.wait_log(r"ready sniff on any\(fd = \d+\)")

    assert len(dig_at(rig, server, *names_of(hung))) == len(hung)
    shells = wait_for("the hung commands", lambda: len(shells_of(d.pid, marker)) == len(hung) and
                      shells_of(d.pid, marker))
    groups.update(shells)
    for _, addr in hung:
        command = template.replace("$IP", addr, 1)
        d.wait_log(rf"\[WARNING\].*command \[{re.escape(command)}\] still running after 2 s: "
                   rf"ending its process group$")
    wait_for("the end of every hung group", lambda: all(live_members(p) == [] for p in shells))
    assert with_marker(marker) == []
    for _, addr in hung:
        command = template.replace("$IP", addr, 1)
        assert d.log().count(f"command [{command}] still running after") == 1
    assert d.alive()


# -- scenario 3: a process limit ---------------------------------------------

def _cgroup_root():
    """(kind, directory in which to make a pids cgroup), or a reason."""
    v1 = Path("/sys/fs/cgroup/pids")
    if (v1 / "cgroup.procs").exists():
        return "v1", v1
    v2 = Path("/sys/fs/cgroup")
    controllers = v2 / "cgroup.controllers"
    if controllers.exists() and "pids" in controllers.read_text().split():
        return "v2", v2
    return None, "no pids cgroup controller (v1 /sys/fs/cgroup/pids or v2 with pids)"


@pytest.fixture
def pids_cgroup():
    """make(limit) creates a pids cgroup with pids.max = limit and returns
    its directory. At the end every process still in it is killed by pid
    and the cgroup is removed."""
    kind, root = _cgroup_root()
    if kind is None:
        pytest.fail(f"this test needs {root}", pytrace=False)
    made = []

    def make(limit):
        parent = root
        if kind == "v2":
            # A child of the root, with the controller handed down to it.
            control = parent / "cgroup.subtree_control"
            if "pids" not in control.read_text().split():
                try:
                    control.write_text("+pids")
                except OSError as e:
                    pytest.fail(f"cannot hand the pids controller down from {parent}: {e}",
                                pytrace=False)
        path = parent / f"nl-pids-{os.getpid()}-{next(_serial)}"
        path.mkdir()
        made.append(path)
        (path / "pids.max").write_text(f"{limit}\n")
        return path

    yield make
    for path in made:
        deadline = time.monotonic() + 10
        while True:
            pids = [int(p) for p in (path / "cgroup.procs").read_text().split()]
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        try:
            path.rmdir()
        except OSError:
            time.sleep(0.5)
            path.rmdir()


def test_a_burst_under_a_process_limit_reaches_the_set_whole(
        pids_cgroup, rig, daemon, sets, extra_dns, tmp_path):
    # (pids_cgroup first: its teardown comes after the daemon's.)
    burst = sets.create("pids")
    recs = records("burst", 40, 20, 104)      # 800 addresses
    server = extra_dns(recs)
    rules = Rules(tmp_path, rig)
    rules.group("burst", f"{sets.tool} -exist add {burst} $IP", "burst")
    # The daemon's own threads take three of the eight; each command two
    # (the shell and ipset).
    group = pids_cgroup(8)
    join = ("sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', str(group))
    d = start_gateway(daemon, rig, rules, wrapper=join)
    assert str(d.pid) in (group / "cgroup.procs").read_text().split()

    assert len(dig_at(rig, server, *names_of(recs))) == len(recs)
    deadline = time.monotonic() + 120
    while sets.count(burst) < len(recs) and time.monotonic() < deadline:
        assert d.alive()
        time.sleep(0.2)
    got = sets.members(burst)
    missing = sorted(set(a for _, a in recs) - set(got))
    assert not missing, f"{len(missing)} of {len(recs)} addresses missing, e.g. {missing[:5]}"
    # The limit was met (the kernel refused forks), and nothing was given up.
    events = (group / "pids.events").read_text()
    assert int(re.search(r"max (\d+)", events).group(1)) > 0, events
    assert "given up after" not in d.log()
    assert d.stop(timeout=10) == 0


# -- the setting -------------------------------------------------------------

@pytest.mark.parametrize("value", ["0", "-5"])
def test_a_time_limit_below_one_second_is_a_bad_command_line(daemon, value):
    d = daemon(args=("--command_timeout", value), wait=False)
    assert d.wait(timeout=10) == 1
    assert re.search(rf"\[ERR\].*--command_timeout must be 1 second or more, not "
                     rf"{re.escape(value)}$", d.log(), re.M), d.log()
