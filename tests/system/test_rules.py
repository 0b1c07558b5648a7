"""The rules end to end: the daemon in the gateway namespace of the rig
captures real dig answers and puts their addresses into real kernel ipsets of
that namespace, through a pattern group and through the blacklist's short
form (with its namelens_ipset_log row); the "www." rule, the exclude list and
its reload, the pattern reload for cached domains, the state dump, a command
that runs on without output, and a burst of 2,000 addresses under a limit of
256 descriptors.

Names the rig's zone lacks are served by a second dnsmasq that a test starts
in the server namespace on an address of its own. Every ipset has a per-run
name and is destroyed at the end, also when the test fails."""

import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from rig import rig  # noqa: F401  (fixture)

_serial = itertools.count()

RELOAD_PATTERNS = signal.SIGRTMAX - 3
RELOAD_EXCLUDE = signal.SIGRTMAX - 4
DUMP = signal.SIGRTMAX - 2
WAIT = 30


def ipset_path():
    path = shutil.which("ipset") or ("/usr/sbin/ipset" if os.access("/usr/sbin/ipset", os.X_OK)
                                     else None)
    if not path:
        pytest.fail("the rules tests need the ipset tool (scripts/deps installs it)",
                    pytrace=False)
    return path


def builtin_ipset_tool():
    """The tool path the daemon was built with for the blacklist's short
    form; fails unless it is a real, runnable ipset."""
    cache = Path(os.environ.get("NAMELENS_BUILD_DIR", "")) / "CMakeCache.txt"
    if not cache.is_file():
        pytest.fail("NAMELENS_BUILD_DIR does not name the daemon's build tree "
                    "(CTest sets it)", pytrace=False)
    m = re.search(r"^NAMELENS_IPSET_TOOL:\w+=(.*)$", cache.read_text(), re.M)
    tool = m.group(1) if m else "/PGRAM/ipsets/sbin/ipset"
    if not os.access(tool, os.X_OK):
        pytest.fail(f"the daemon was built with NAMELENS_IPSET_TOOL={tool}, which cannot run "
                    "here; configure with -DNAMELENS_IPSET_TOOL=$(command -v ipset) "
                    "(scripts/test does)", pytrace=False)
    return tool


class KernelSets:
    """hash:ip sets in the gateway namespace, with names unique to the run."""

    def __init__(self, rig):
        self.rig = rig
        self.tool = ipset_path()
        self.names = []

    def _ipset(self, *args, check=True, timeout=30):
        return self.rig.netns(self.rig.gw_ns, self.tool, *args, check=check, timeout=timeout)

    def create(self, tag):
        # Long enough that a command file of "$NAME" alone holds more than
        # 10 bytes: a shorter one is taken to hold no ipset command (and
        # test pids can be small).
        name = f"nlset{os.getpid()}x{next(_serial)}{tag}"[:31]
        self._ipset("create", name, "hash:ip", "maxelem", "65536")
        self.names.append(name)
        return name

    def members(self, name):
        out = self._ipset("save", name).stdout
        return sorted(l.split()[2] for l in out.splitlines() if l.startswith("add "))

    def count(self, name):
        out = self._ipset("list", name, "-t").stdout
        return int(re.search(r"Number of entries: (\d+)", out).group(1))

    def flush(self, name):
        self._ipset("flush", name)

    def wait_members(self, name, want, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            got = self.members(name)
            if set(want) <= set(got):
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"set {name} holds {got}, not all of {sorted(want)}")
            time.sleep(0.05)

    def destroy_all(self):
        for n in self.names:
            self._ipset("destroy", n, check=False)


@pytest.fixture
def sets(rig):
    s = KernelSets(rig)
    try:
        yield s
    finally:
        s.destroy_all()


@pytest.fixture
def extra_dns(rig, tmp_path):
    """start(records) runs one more dnsmasq in the server namespace, on an
    address of its own, answering the (name, address) records (several
    addresses per name allowed) under blk.test; returns its address."""
    procs = []

    def start(records):
        addr = f"198.51.100.{60 + len(procs)}"
        rig.netns(rig.srv_ns, "ip", "addr", "add", f"{addr}/24", "dev", "srv0")
        hosts = tmp_path / f"hosts{len(procs)}"
        hosts.write_text("".join(f"{a} {n}\n" for n, a in records))
        log = open(tmp_path / f"dnsmasq{len(procs)}.log", "wb")
        p = subprocess.Popen(
            ["ip", "netns", "exec", rig.srv_ns, "dnsmasq", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", "--no-poll", "--keep-in-foreground", "--user=root", "--group=root",
             f"--listen-address={addr}", "--bind-interfaces", "--port=53", "--local=/blk.test/",
             f"--addn-hosts={hosts}", "--cache-size=0", "--edns-packet-max=4096",
             # Its own pid file: rigs of parallel sessions share /var/run.
             f"--pid-file={tmp_path / f'dnsmasq{len(procs)}.pid'}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        procs.append(p)
        deadline = time.monotonic() + WAIT
        while f"{addr}:53" not in rig.netns(rig.srv_ns, "ss", "-lun").stdout:
            if p.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the extra dnsmasq did not come up:\n" +
                                     (tmp_path / f"dnsmasq{len(procs) - 1}.log").read_text())
            time.sleep(0.05)
        return addr

    try:
        yield start
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def dig_at(rig, server, *names, client=None):
    """Asks server for each name (A) from a client; the addresses answered."""
    r = rig.netns(rig.cli_ns, "dig", f"@{server}", "-b", client or rig.client_a, "+tries=1",
                  "+time=3", "+short", *names, timeout=120)
    return [a for a in r.stdout.split() if re.fullmatch(r"[\d.]+", a)]


class Rules:
    """Rule directories and files of one daemon."""

    def __init__(self, root, rig):
        self.root = Path(root)
        self.patterns = self.root / "patterns"
        self.lists = self.root / "lists"
        self.cmds = self.root / "cmds"
        self.exclude = self.root / "exclude"
        for d in (self.patterns, self.lists, self.cmds):
            d.mkdir()
        self.exclude.write_text("")
        (self.root / "interfaces").write_text(rig.client_if + "\n")

    def group(self, name, command, *patterns):
        (self.patterns / name).write_text("\n".join((command, *patterns)) + "\n")

    def blacklist(self, name, names, commands):
        (self.lists / name).write_text("".join(n + "\n" for n in names))
        (self.cmds / f"{name}.default").write_text("".join(c + "\n" for c in commands))

    def args(self):
        return ("-i", self.root / "interfaces", "-f", self.patterns, "-e", self.exclude,
                "--default_pattern_dir", self.lists, "--default_ipset_dir", self.cmds)


def start_gateway(daemon, rig, rules, extra=(), **kw):
    d = daemon(args=(*rules.args(), *extra), netns=rig.gw_ns, **kw)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    # The query log's queue exists from here on: ipset records are kept.
    d.wait_log(r"ready sniff on any\(fd = \d+\)")
    return d


def test_group_and_blacklist_fill_their_sets(rig, daemon, sets, extra_dns, tmp_path,
                                             mysql_sandbox, query_log_db):
    builtin_ipset_tool()
    group_set = sets.create("g")
    bl_set = sets.create("b")
    rules = Rules(tmp_path, rig)
    rules.group("multi", f"{sets.tool} -A {group_set} $IP", "MULTI.nl")
    rules.blacklist("bl", ["blk.test"], [f"${bl_set}"])
    server = extra_dns([("blk.test", "10.99.0.1"), ("www.blk.test", "10.99.0.2"),
                        ("sub.blk.test", "10.99.0.3"), ("wwwblk.test", "10.99.0.4")])
    d = start_gateway(daemon, rig, rules)

    # A pattern found in the name, in another letter case: every address.
    multi = rig.dig("multi.nl.test")
    assert sorted(sets.wait_members(group_set, multi)) == sorted(rig.addresses("multi.nl.test"))

    # The blacklist: the name, and the name behind "www." in any case.
    for name, addr in (("blk.test", "10.99.0.1"), ("www.blk.test", "10.99.0.2"),
                       ("WWW.blk.test", "10.99.0.2")):
        sets.flush(bl_set)
        since = d.mark()
        assert dig_at(rig, server, name) == [addr]
        d.wait_log(r"\[blk\.test\] Match blacklist \[bl\]", since=since)
        assert sets.wait_members(bl_set, [addr]) == [addr], name
    # A subdomain and "www" without its dot do not match.
    sets.flush(bl_set)
    for name in ("sub.blk.test", "wwwblk.test"):
        since = d.mark()
        dig_at(rig, server, name)
        d.wait_log(rf"\[{re.escape(name)}\] No match in blacklist", since=since)
    assert sets.members(bl_set) == []
    assert not (set(sets.members(group_set)) - set(multi))

    # One namelens_ipset_log row per blacklist hit, from the asking client.
    rows = mysql_sandbox.wait_rows(
        query_log_db, "SELECT src_ip, query, ipset FROM namelens_ipset_log ORDER BY datetime",
        lambda r: len(r) >= 3)
    assert sorted((socket.inet_ntoa(r[0]), r[1], r[2]) for r in rows) == sorted([
        (rig.client_a, "blk.test", bl_set), (rig.client_a, "www.blk.test", bl_set),
        (rig.client_a, "WWW.blk.test", bl_set)])


def test_only_trusted_resolvers_answers_count(rig, daemon, sets, extra_dns, tmp_path):
    """With --trusted_resolvers, an answer from a server the client chose
    itself neither fills a set nor enters the cache; the gateway's own
    resolver's answers do both."""
    group_set = sets.create("t")
    rules = Rules(tmp_path, rig)
    rules.group("multi", f"{sets.tool} -A {group_set} $IP", "multi.nl")
    rogue = extra_dns([("multi.nl.test", "10.99.0.7")])
    d = start_gateway(daemon, rig, rules,
                      extra=("--trusted_resolvers", f"{rig.dns_server},192.0.2.0/24"))
    since = d.mark()
    assert dig_at(rig, rogue, "multi.nl.test") == ["10.99.0.7"]
    d.wait_log(rf"answer from {re.escape(rogue)}, not a trusted resolver: ignored", since=since)
    assert d.lookup(rig.client_a, "10.99.0.7") == ""

    real = sorted(rig.addresses("multi.nl.test"))
    rig.dig("multi.nl.test")
    assert sorted(sets.wait_members(group_set, real)) == real
    assert d.lookup(rig.client_a, real[0]) == "multi.nl.test"
    assert "10.99.0.7" not in sets.members(group_set)


def test_an_answer_in_fragments_gives_every_address(rig, daemon, sets, extra_dns, tmp_path):
    """An answer of 150 addresses does not fit a 1,500-byte frame: it reaches
    the client in IP fragments, and every address of it is learned and
    acted on."""
    group_set = sets.create("f")
    rules = Rules(tmp_path, rig)
    rules.group("frag", f"{sets.tool} -A {group_set} $IP", "frag.blk")
    addrs = [f"10.98.{i // 250}.{i % 250 + 1}" for i in range(150)]
    server = extra_dns([("frag.blk.test", a) for a in addrs])
    d = start_gateway(daemon, rig, rules)
    got = rig.netns(rig.cli_ns, "dig", f"@{server}", "-b", rig.client_a, "+bufsize=4096",
                    "+ignore", "+tries=1", "+time=3", "+short", "frag.blk.test", timeout=60)
    assert sorted(got.stdout.split()) == sorted(addrs)
    d.wait_log(r"answer of \d+ bytes put together from its fragments")
    assert sorted(sets.wait_members(group_set, addrs)) == sorted(addrs)
    for a in addrs[::37]:
        assert d.lookup(rig.client_a, a) == "frag.blk.test"


def test_excluded_addresses_never_reach_a_set(rig, daemon, sets, tmp_path):
    group_set = sets.create("x")
    rules = Rules(tmp_path, rig)
    rules.group("multi", f"{sets.tool} -A {group_set} $IP", "multi.nl")
    rules.exclude.write_text("203.0.113.3\n")
    d = start_gateway(daemon, rig, rules)
    addrs = sorted(rig.addresses("multi.nl.test"))
    assert addrs == ["203.0.113.2", "203.0.113.3", "203.0.113.4"]

    rig.dig("multi.nl.test")
    d.wait_log(r"203\.0\.113\.3 match 203\.0\.113\.3/32 \(203\.0\.113\.3\) in exclude IP")
    assert sets.wait_members(group_set, ["203.0.113.2", "203.0.113.4"]) == \
        ["203.0.113.2", "203.0.113.4"]

    # The reload signal reads the file again: now a /31 covers .2 and .3.
    sets.flush(group_set)
    rules.exclude.write_text("203.0.113.2/31\n")
    since = d.mark()
    d.signal(RELOAD_EXCLUDE)
    d.wait_log(r"\+------------------load exclusive ips------------------\+\n"
               r"(.*\n)*.*add to list 203\.0\.113\.2/31 \(203\.0\.113\.2\)\n"
               r"(.*\n)*.*\+------------------end------------------\+", since=since)
    since = d.mark()
    rig.dig("multi.nl.test")
    d.wait_log(r"new child\[fd=\d+\] for command = \[.* 203\.0\.113\.4\]", since=since)
    assert sets.wait_members(group_set, ["203.0.113.4"]) == ["203.0.113.4"]
    assert "203.0.113.2 match 203.0.113.2/31" in d.log()[since:]


def test_pattern_reload_acts_on_cached_domains_and_dump(rig, daemon, sets, tmp_path):
    group_set = sets.create("r")
    rules = Rules(tmp_path, rig)
    rules.group("other", f"{sets.tool} -A {group_set} $IP", "nothing-matches-this")
    d = start_gateway(daemon, rig, rules)
    [addr] = rig.dig("one.nl.test")
    d.wait_log(rf"insert mapping {re.escape(addr)} -> one\.nl\.test")
    assert sets.members(group_set) == []

    # A group added and the reload signal: its command runs at once for the
    # cached domain, without another answer.
    rules.group("one", f"{sets.tool} -A {group_set} $IP", "one.nl")
    since = d.mark()
    d.signal(RELOAD_PATTERNS)
    d.wait_log(r"\+------------------load pattern file------------------\+", since=since)
    assert sets.wait_members(group_set, [addr]) == [addr]
    d.wait_log(r"\+------------------end------------------\+", since=since)

    since = d.mark()
    d.signal(DUMP)
    d.wait_log(r"\+------------------show all datas------------------\+", since=since)
    d.wait_log(r"show all execute children\n(.*\n)*?.*\+------------------end------------------\+",
               since=since)
    dump = d.log()[since:]
    for line in (f"ans IP => domain: {addr} => one.nl.test", "domain name = one.nl.test",
                 f"answer IP = {addr}", "show all execute cmds and related patterns",
                 f"execmd [{sets.tool} -A {group_set} $IP]", "       one.nl",
                 "       nothing-matches-this"):
        assert line in dump, line
    assert d.alive()


def test_a_command_that_runs_on_does_not_delay_lookups(rig, daemon, sets, tmp_path):
    rules = Rules(tmp_path, rig)
    pidfile = tmp_path / "sleeper.pid"
    rules.group("slow", f"echo $$ > {pidfile}; exec >/dev/null 2>&1; exec sleep 600 # $IP",
                "one.nl")
    d = start_gateway(daemon, rig, rules)
    pid = None
    try:
        [one] = rig.dig("one.nl.test")
        deadline = time.monotonic() + WAIT
        while not (pidfile.exists() and pidfile.read_text().strip()):
            assert time.monotonic() < deadline, "the command never started"
            time.sleep(0.05)
        pid = int(pidfile.read_text())
        d.wait_log(r"read done")
        # The command runs on; captures and lookups go on meanwhile.
        assert os.path.exists(f"/proc/{pid}")
        assert d.lookup(rig.client_a, one) == "one.nl.test"
        since = d.mark()
        multi = rig.dig("multi.nl.test")
        d.wait_log(rf"insert mapping {re.escape(multi[-1])} -> multi\.nl\.test", since=since)
        for a in multi:
            assert d.lookup(rig.client_a, a) == "multi.nl.test"
        # Nor does it hold up the exit, which ends it with its process group.
        assert d.stop(timeout=10) == 0
        assert not os.path.exists(f"/proc/{pid}")
    finally:
        # Also when the wait above gave up: a command that started late has
        # written its pid by now, and that one process is what to end.
        if not pid and pidfile.exists():
            try:
                pid = int(pidfile.read_text())
            except ValueError:
                pid = None
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_burst_of_2000_addresses_with_256_descriptors(rig, daemon, sets, extra_dns, tmp_path):
    builtin_ipset_tool()
    burst_set = sets.create("burst")
    names = [f"n{i:03d}.burst.blk.test" for i in range(100)]
    records = [(n, f"10.{100 + i // 50}.{i % 50}.{k + 1}") for i, n in enumerate(names)
               for k in range(20)]
    server = extra_dns(records)
    rules = Rules(tmp_path, rig)
    rules.blacklist("burst", names, [f"${burst_set}"])
    d = start_gateway(daemon, rig, rules, wrapper=("prlimit", "--nofile=256"))
    limits = Path(f"/proc/{d.pid}/limits").read_text()
    assert re.search(r"Max open files\s+256\s+256", limits), limits

    answered = dig_at(rig, server, *names)
    assert len(answered) == 2000
    deadline = time.monotonic() + 180
    while sets.count(burst_set) < 2000 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert sorted(sets.members(burst_set)) == sorted(a for _, a in records)
    assert d.alive()
