"""scripts/demo, the README's "run it" command, against the build under test:
its report holds what the traffic must give, the command line and files it
prints are those the daemon runs with, the daemon runs with the unit's
capabilities only, it exits 0, and nothing it made outlives it, neither
after a whole run nor after a Ctrl-C at any stage."""

import os
import re
import select
import shlex
import signal
import subprocess
import time
from pathlib import Path

import pytest

# Upper bounds for waiting on the demo; nothing here passes or fails on speed.
RUN_LIMIT = 180

# Lines the report of a good run holds (regular expressions, whole lines);
# {id} is the demo's id.
REPORT_LINES = [
    # the lookups, through namelens-lookup
    r"  192\.0\.2\.10 203\.0\.113\.1 one\.nl\.test",
    r"  192\.0\.2\.10 203\.0\.113\.5 chain\.nl\.test",
    r"  192\.0\.2\.11 203\.0\.113\.11 plain\.nl\.test",
    r"  192\.0\.2\.10 203\.0\.113\.10 tls\.nl\.test",
    r"  192\.0\.2\.11 203\.0\.113\.99 -",
    # the kernel ipsets: the excluded 203.0.113.9 in neither
    r"  nl_web_{id}: 203\.0\.113\.1 203\.0\.113\.5 203\.0\.113\.6",
    r"  nl_ads_{id}: 203\.0\.113\.11",
    # both MariaDB tables
    r"  \S+ \S+\t\S+ \S+\t192\.0\.2\.10\t\d+\t198\.51\.100\.53\t\d+\tchain\.nl\.test",
    r"  \S+ \S+\t192\.0\.2\.11\tplain\.nl\.test\tnl_ads_{id}",
    # the state dump
    r"  domain name = tls\.nl\.test\(SSL\)",
    r"  execmd \[ipset -exist add nl_web_{id} \$IP\]",
    r"demo: everything as expected",
]

# Where a Ctrl-C lands: right after the demo printed a line starting so.
INTERRUPT_AFTER = [
    "=== setting up ",   # while the rig is built
    "  namespaces ",     # while MariaDB starts
    "  namelens ",       # while the daemon opens its captures
    "=== traffic",       # between the clients
]


def source_dir():
    return Path(os.environ.get("NAMELENS_SOURCE_DIR") or Path(__file__).resolve().parents[2])


def demo_script():
    return source_dir() / "scripts" / "demo"


def unit_capability_mask():
    """The capability bounding set of the shipped unit, as the bit mask
    /proc/PID/status shows (numbers from the kernel's header)."""
    unit = (source_dir() / "packaging/namelens.service").read_text()
    [caps] = re.findall(r"^CapabilityBoundingSet=(.*)$", unit, re.M)
    numbers = dict(re.findall(r"^#define (CAP_\w+)\s+(\d+)\s*$",
                              Path("/usr/include/linux/capability.h").read_text(), re.M))
    return sum(1 << int(numbers[c]) for c in caps.split())


def printed_files(text):
    """path -> content of the files the demo printed (each "  PATH:" with its
    lines indented by four)."""
    m = re.search(r"^=== the daemon's files\n(.*?)^===", text, re.M | re.S)
    assert m, f"the demo printed no files:\n{text}"
    files, path = {}, None
    for line in m.group(1).splitlines():
        if re.fullmatch(r"  /\S+:", line):
            path = line.strip()[:-1]
            files[path] = ""
        else:
            assert path and line.startswith("    "), f"stray line {line!r}"
            files[path] += line[4:] + "\n"
    return files


def printed_command(text):
    """(environment, argv) of the command line the demo printed."""
    m = re.search(r"^=== the daemon's command line.*\n  (.+)$", text, re.M)
    assert m, f"the demo printed no command line:\n{text}"
    words = shlex.split(m.group(1))
    env = {}
    while "=" in words[0] and not words[0].startswith("/"):
        key, _, value = words.pop(0).partition("=")
        env[key] = value
    return env, words


def build_dir():
    d = os.environ.get("NAMELENS_BUILD_DIR")
    if not d or not (Path(d) / "namelens").is_file() or \
            not (Path(d) / "tools" / "namelens-lookup").is_file():
        pytest.fail(f"NAMELENS_BUILD_DIR={d!r} holds no built namelens and "
                    "tools/namelens-lookup (CTest sets it)", pytrace=False)
    return d


class Demo:
    """scripts/demo as a process group of its own, so that a Ctrl-C can be
    sent to it as a terminal would."""

    def __init__(self):
        self.proc = subprocess.Popen(["bash", str(demo_script()), build_dir()],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.out = b""

    @property
    def text(self):
        return self.out.decode(errors="replace")

    def _read(self, deadline, what):
        """Appends what the demo writes next; False at the end of its output."""
        left = deadline - time.monotonic()
        assert left > 0, f"{what} within {RUN_LIMIT} s:\n{self.text}"
        fd = self.proc.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                return False
            self.out += chunk
        return True

    def read_until(self, start):
        """Reads output until a line starting with `start`; False when the
        output ends first."""
        deadline = time.monotonic() + RUN_LIMIT
        while not any(line.startswith(start) for line in self.text.splitlines()):
            if not self._read(deadline, f"no line {start!r} from the demo"):
                return False
        return True

    def finish(self):
        """Reads the rest of the output; returns the exit status."""
        deadline = time.monotonic() + RUN_LIMIT
        while self._read(deadline, "the demo did not end"):
            pass
        return self.proc.wait(timeout=RUN_LIMIT)

    def interrupt(self):
        os.killpg(self.proc.pid, signal.SIGINT)

    def facts(self):
        """The id and work directory, and the pids the demo reported."""
        m = re.search(r"^=== setting up (demo\d+) in (/\S+):", self.text, re.M)
        assert m, f"the demo did not say what it sets up:\n{self.text}"
        pids = [int(p) for p in re.findall(r"^  (?:mariadbd|namelens) (\d+)\b", self.text, re.M)]
        return m.group(1), m.group(2), pids

    def close(self):
        """Clean-up after a failed test: a Ctrl-C, which the demo must obey."""
        if self.proc.poll() is None:
            self.interrupt()
            try:
                self.proc.wait(timeout=RUN_LIMIT)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc.stdout.close()


def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(
            errors="replace")
    except OSError:
        return None


def leftovers(demo_id, work, pids):
    """Whatever the demo made that is still there."""
    left = [f"namespace {ns}" for ns in (f"nl-{role}-{demo_id}" for role in ("cli", "gw", "srv"))
            if Path("/run/netns", ns).exists()]
    if Path(work).exists():
        left.append(f"directory {work}")
    # Every process the demo starts names its work directory (the daemon's
    # socket, MariaDB's data, dnsmasq's log, the TLS server's certificate).
    for p in Path("/proc").iterdir():
        if p.name.isdigit() and work in (cmdline(p.name) or ""):
            left.append(f"process {p.name}: {cmdline(p.name)}")
    for pid in pids:
        line = cmdline(pid)
        if line is not None and work in line:
            left.append(f"reported process {pid}: {line}")
    # The sets live in the gateway namespace; none may have been made here.
    host_sets = subprocess.run(["ipset", "list", "-n"], capture_output=True, text=True).stdout
    left += [f"ipset {s} outside the gateway" for s in host_sets.split() if demo_id in s]
    return left


def test_demo_shows_what_the_traffic_gives_and_leaves_nothing():
    demo = Demo()
    try:
        # While the traffic runs, the daemon is up and its files exist.
        assert demo.read_until("=== traffic"), demo.text
        _, _, pids = demo.facts()
        daemon_pid = pids[-1]
        argv = Path(f"/proc/{daemon_pid}/cmdline").read_bytes().decode().split("\0")[:-1]
        status_lines = Path(f"/proc/{daemon_pid}/status").read_text()
        daemon_env = dict(e.split("=", 1) for e in Path(f"/proc/{daemon_pid}/environ")
                          .read_bytes().decode().split("\0") if "=" in e)
        files = printed_files(demo.text)
        on_disk = {p: Path(p).read_text() for p in files}
        status = demo.finish()
    finally:
        demo.close()
    out = demo.text
    assert status == 0, out
    demo_id, work, pids = demo.facts()
    assert len(pids) == 2, out

    # What it printed to copy from is what the daemon runs with.
    env, printed_argv = printed_command(out)
    assert printed_argv == argv, out
    assert {k: daemon_env.get(k) for k in env} == env, out
    assert set(env) >= {"NAMELENS_DB_SOCKET", "NAMELENS_DB_NAME"}, out
    assert files == on_disk
    for opt in ("-i", "-f", "-e", "--default_pattern_dir", "--default_ipset_dir"):
        named = argv[argv.index(opt) + 1]
        assert any(p == named or p.startswith(named + "/") for p in files), (opt, named)
    # It ran with the unit's capabilities and no new privileges.
    bounding = int(re.search(r"^CapBnd:\s+([0-9a-f]+)$", status_lines, re.M).group(1), 16)
    assert bounding == unit_capability_mask()
    assert re.search(r"^NoNewPrivs:\s+1$", status_lines, re.M), status_lines
    lines = out.splitlines()
    missing = [want for want in (w.format(id=demo_id) for w in REPORT_LINES)
               if not any(re.fullmatch(want, line) for line in lines)]
    assert not missing, f"missing from the report: {missing}\n{out}"
    assert "WRONG" not in out, out
    assert leftovers(demo_id, work, pids) == [], out


@pytest.mark.parametrize("after", INTERRUPT_AFTER)
def test_ctrl_c_still_tears_everything_down(after):
    demo = Demo()
    try:
        assert demo.read_until(after), f"the demo ended before {after!r}:\n{demo.text}"
        demo.interrupt()
        status = demo.finish()
    finally:
        demo.close()
    out = demo.text
    assert status == 130, out
    assert "demo: everything as expected" not in out
    demo_id, work, pids = demo.facts()
    assert leftovers(demo_id, work, pids) == [], out
