"""The rig script and fixture never harm what they did not make: `up` takes
only a directory it can make its own, `down` removes only a state directory
that carries its mark, and the fixture tears down the rigs that killed test
runs left behind."""

import os
import subprocess

import pytest

import rig as rigmod
from rig import Rig, needs_rig, rig_script, state_dir_of, wait_ended  # noqa: F401  (needs_rig: fixture)


def run_rig(*args):
    return subprocess.run(["bash", str(rig_script()), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


@pytest.mark.parametrize("cmd", ["up", "down"])
def test_a_directory_the_rig_did_not_make_is_left_alone(needs_rig, tmp_path, cmd):
    # What `netns-rig up x .` would once have deleted: a directory with
    # files of somebody else's.
    precious = tmp_path / "checkout"
    precious.mkdir()
    (precious / "file.txt").write_text("keep me\n")
    r = run_rig(cmd, f"t{os.getpid()}", str(precious))
    if cmd == "up":
        assert r.returncode != 0
        assert "exists and is not an empty directory" in r.stderr
    else:
        assert "is not this rig's state directory; left as it is" in r.stderr
    assert (precious / "file.txt").read_text() == "keep me\n"
    assert not (precious / ".netns-rig").exists()
    assert not any(ns.endswith(f"-t{os.getpid()}") for ns in namespaces())


def test_a_marked_state_directory_of_another_id_is_left_alone(needs_rig, tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    (state / ".netns-rig").write_text("someone-else\n")
    r = run_rig("down", f"t{os.getpid()}", str(state))
    assert "left as it is" in r.stderr
    assert (state / ".netns-rig").exists()


def test_rigs_of_dead_test_processes_are_removed(needs_rig):
    # The rig is made under the id of a process that is still alive, so that
    # test sessions running beside this one leave it alone while it comes up;
    # once the process has ended, the id is what a killed test run leaves.
    child = subprocess.Popen(["sleep", "600"])
    dead_id = f"{child.pid}x0"
    stale = Rig(state_dir_of(dead_id), dead_id)
    try:
        stale.up()
        child.kill()
        child.wait()
        dnsmasq_pid = int((stale.state / "dnsmasq.pid").read_text())
        assert {stale.cli_ns, stale.gw_ns, stale.srv_ns} <= namespaces()

        # A live rig of this very process is not touched.
        mine = Rig(None)
        mine.state = state_dir_of(mine.id)
        mine.up()
        try:
            # Another test session running beside this one may get there
            # first: what counts is that the dead one's rig is gone.
            removed = rigmod.remove_stale_rigs()
            assert mine.id not in removed
            left = namespaces()
            assert not {stale.cli_ns, stale.gw_ns, stale.srv_ns} & left
            assert {mine.cli_ns, mine.gw_ns, mine.srv_ns} <= left
            assert not stale.state.exists()
            assert wait_ended(dnsmasq_pid)
        finally:
            mine.down()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        stale.down()
