"""The stats file (--stats_file): every counter against traffic whose count
the test knows, on the rig -- answers and ServerHellos captured, the cache's
sizes, lookups found, unknown and dropped, commands started, failed, running
and waiting, native set adds taken and refused, query-log records written
and dropped with the database gone, and frames plus kernel drops adding up
to the frames sent while the daemon was stopped. Then the file read 10,000
times while the daemon rewrites it, a path that cannot be written, and
namelens-lookup --stats printing the file's figures.

The file is parsed here as a collector parses the text format: every sample
must follow its metric's # HELP and # TYPE lines."""

import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from rig import rig  # noqa: F401  (fixture)
from test_burst import SENDER
from test_lookup import Client
from test_querylog import own_sandbox  # noqa: F401  (fixture)
from test_rules import Rules, extra_dns, sets  # noqa: F401  (fixtures)

DUMP = signal.SIGRTMAX - 2
WAIT = 30

METRICS = {
    "namelens_frames_total": "counter", "namelens_kernel_drops_total": "counter",
    "namelens_answers_total": "counter", "namelens_serverhellos_total": "counter",
    "namelens_cache_names": "gauge", "namelens_cache_addresses": "gauge",
    "namelens_lookups_total": "counter", "namelens_lookup_replies_dropped_total": "counter",
    "namelens_commands_started_total": "counter", "namelens_commands_failed_total": "counter",
    "namelens_commands_running": "gauge", "namelens_commands_waiting": "gauge",
    "namelens_set_adds_total": "counter", "namelens_querylog_records_total": "counter",
    "namelens_querylog_rows_written_total": "counter",
    "namelens_querylog_records_dropped_total": "counter",
    "namelens_querylog_connected": "gauge", "namelens_start_time_seconds": "gauge",
    "namelens_build_info": "gauge",
}

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(?:,|$)')


def parse(text):
    """{(name, ((label, value), ...)): value} of a whole file; fails on
    anything a collector would refuse or on a metric without its lines."""
    assert text.endswith("\n"), repr(text[-80:])
    helped, typed, out = set(), {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            helped.add(line.split()[2])
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split()
            typed[name] = kind
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        name, labels, value = m.groups()
        assert name in helped and name in typed, f"{name} without # HELP / # TYPE"
        pairs = tuple(sorted((k, v.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\"))
                             for k, v in LABEL.findall(labels or "")))
        out[(name, pairs)] = float(value)
    assert set(typed) == set(METRICS) and typed == METRICS, typed
    return out


def figure(values, name, **labels):
    return values.get((name, tuple(sorted(labels.items()))))


def rewrite(d, path):
    """Asks the daemon to write the file now and waits for the new file (each
    write renames a new one into place); returns its figures."""
    before = os.stat(path).st_ino if os.path.exists(path) else None
    d.signal(DUMP)
    deadline = time.monotonic() + 10
    while not os.path.exists(path) or os.stat(path).st_ino == before:
        assert time.monotonic() < deadline, f"{path} not rewritten\n{d.log()[-3000:]}"
        time.sleep(0.02)
    with open(path) as f:
        return parse(f.read())


def wait_figures(d, path, want, timeout=WAIT):
    """Rewrites the file until every figure of want ({(name, labels): value}
    with labels a dict) is as given; returns the last figures."""
    deadline = time.monotonic() + timeout
    while True:
        values = rewrite(d, path)
        wrong = {k: (v, values.get(k)) for k, v in want.items() if values.get(k) != v}
        if not wrong:
            return values
        if time.monotonic() > deadline:
            raise AssertionError(f"figures (want, got): {wrong}\n{d.log()[-4000:]}")
        time.sleep(0.2)


def w(name, value, **labels):
    return {(name, tuple(sorted(labels.items()))): value}


def want(*parts):
    out = {}
    for p in parts:
        out.update(p)
    return out


def iface_file(tmp_path, rig):
    p = tmp_path / "interfaces"
    p.write_text(rig.client_if + "\n")
    return p


def lookup_tool():
    return os.environ.get("NAMELENS_LOOKUP_BIN") or os.path.join(
        os.environ.get("NAMELENS_BUILD_DIR", ""), "tools", "namelens-lookup")


def test_captured_answers_lookups_and_query_log_rows_are_counted(rig, daemon, tmp_path,
                                                                 mysql_sandbox, query_log_db):
    path = tmp_path / "namelens.prom"
    d = daemon(args=("-i", iface_file(tmp_path, rig), "--stats_file", path), netns=rig.gw_ns)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    d.wait_log(r"ready sniff on any\(fd = \d+\)")
    # The first file is written at start.
    first = parse(path.read_text())
    assert figure(first, "namelens_frames_total", interface=rig.client_if) == 0
    assert abs(figure(first, "namelens_start_time_seconds") - time.time()) < 60
    assert figure(first, "namelens_build_info", version="1.3") == 1

    names = ["one.nl.test", "multi.nl.test", "plain.nl.test", "case.nl.test"]
    pairs = []
    for n in names:
        got = rig.dig(n)
        assert sorted(got) == sorted(rig.addresses(n)), (n, got)
        pairs += [(rig.client_a, a, n) for a in got]
    rig.tls_handshake()
    # Every pair is known once its answer is in: then the lookups below are
    # the only ones counted, six found and two unknown.
    for client, addr, name in pairs:
        deadline = time.monotonic() + WAIT
        while d.lookup(client, addr) != name:
            assert time.monotonic() < deadline, (client, addr, name)
            time.sleep(0.05)
    base = rewrite(d, path)
    found0 = figure(base, "namelens_lookups_total", result="found")
    unknown0 = figure(base, "namelens_lookups_total", result="unknown")
    for client, addr, name in pairs:
        assert d.lookup(client, addr) == name
    assert d.lookup(rig.client_a, "10.9.9.8") == ""
    assert d.lookup("10.9.9.9", "10.9.9.7") == ""

    # A client that never reads: what its queue does not hold is dropped.
    stalled = Client(d, "stalled")
    try:
        for i in range(40):
            stalled.send(bytes([10, 0, 0, 1, 192, 0, 2, i]))
        # The daemon gives a reply up after its retries (0.31 s in all):
        # then every reply is either in the client's queue or dropped.
        time.sleep(1.5)
        dropped = 40 - len(stalled.pending())
    finally:
        stalled.close()

    addresses = sum(len(rig.addresses(n)) for n in names)
    values = wait_figures(d, path, want(
        # Four answers and the ServerHello, each one frame out of the
        # client-side interface.
        w("namelens_frames_total", len(names) + 1, interface=rig.client_if),
        w("namelens_kernel_drops_total", 0, interface=rig.client_if),
        w("namelens_answers_total", len(names)),
        w("namelens_serverhellos_total", 1),
        w("namelens_cache_names", len(names)),
        w("namelens_cache_addresses", addresses),
        w("namelens_lookups_total", found0 + len(pairs), result="found"),
        w("namelens_lookups_total", unknown0 + 2 + 40, result="unknown"),
        w("namelens_lookup_replies_dropped_total", dropped),
        # A query and its response per question, all written.
        w("namelens_querylog_records_total", 2 * len(names)),
        w("namelens_querylog_rows_written_total", 2 * len(names)),
        w("namelens_querylog_records_dropped_total", 0),
        w("namelens_querylog_connected", 1),
        w("namelens_commands_started_total", 0),
    ))
    assert 0 < dropped < 40

    # The lookup tool prints the file's figures, as text and as JSON.
    text = subprocess.run([lookup_tool(), "--stats", str(path)], capture_output=True, text=True,
                          timeout=10)
    assert text.returncode == 0, text.stderr
    file_lines = [l for l in path.read_text().splitlines() if not l.startswith("#")]
    assert text.stdout.splitlines() == file_lines
    js = subprocess.run([lookup_tool(), "--stats", str(path), "--json"], capture_output=True,
                        text=True, timeout=10)
    assert js.returncode == 0, js.stderr
    objs = [json.loads(l) for l in js.stdout.splitlines()]
    assert {(o["name"], tuple(sorted(o["labels"].items()))): o["value"] for o in objs} == \
        parse(path.read_text())
    assert {"name": "namelens_frames_total", "labels": {"interface": rig.client_if},
            "value": int(figure(values, "namelens_frames_total", interface=rig.client_if))} in objs


def test_commands_and_native_set_adds_are_counted(rig, daemon, sets, extra_dns, tmp_path,
                                                 mysql_sandbox, query_log_db):
    good, table = sets.create("ok"), f"nls{os.getpid()}"
    missing = f"nlmissing{os.getpid()}"
    rig.nft(f"table inet {table} {{\n set v4 {{ type ipv4_addr; }}\n set v6 {{ type ipv6_addr; }}\n}}\n")
    try:
        many = [(f"many.blk.test", f"198.18.0.{i}") for i in range(1, 71)]
        server = extra_dns([("listed.blk.test", "192.0.2.80"), *many])
        rules = Rules(tmp_path, rig)
        rules.group("ok", "true $IP", "one.nl")
        rules.group("fails", "exit 3 # $IP", "multi.nl")
        rules.group("sleeps", "exec sleep 600 # $IP", "target.nl")
        rules.group("more", "exec sleep 600 # more $IP", "many.blk")
        rules.blacklist("bl", ["listed.blk.test"],
                        [f"${good}", f"${missing}", f"@inet {table} v4", f"@inet {table} v6"])
        path = tmp_path / "namelens.prom"
        d = daemon(args=(*rules.args(), "--stats_file", path), netns=rig.gw_ns, debug=6)
        d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
        d.wait_log(r"ready sniff on any\(fd = \d+\)")

        rig.dig("one.nl.test")
        rig.dig("multi.nl.test")
        rig.dig("target.nl.test")
        r = rig.netns(rig.cli_ns, "dig", f"@{server}", "-b", rig.client_a, "listed.blk.test",
                      "+tries=1", "+time=2", "+short")
        assert r.stdout.split() == ["192.0.2.80"]
        base = wait_figures(d, path, want(
            # true once, exit 3 three times, two sleepers that stay.
            w("namelens_commands_started_total", 6),
            w("namelens_commands_failed_total", 3),
            w("namelens_commands_running", 2),
            w("namelens_commands_waiting", 0),
            w("namelens_set_adds_total", 1, set=good, result="ok"),
            w("namelens_set_adds_total", 0, set=good, result="refused"),
            w("namelens_set_adds_total", 0, set=missing, result="ok"),
            w("namelens_set_adds_total", 1, set=missing, result="refused"),
            w("namelens_set_adds_total", 1, set=f"inet {table} v4", result="ok"),
            w("namelens_set_adds_total", 1, set=f"inet {table} v6", result="refused"),
        ))
        assert sets.members(good) == ["192.0.2.80"]

        # 70 more sleepers: what the runner lets start runs, the rest waits.
        r = rig.netns(rig.cli_ns, "dig", f"@{server}", "-b", rig.client_a, "many.blk.test",
                      "+tries=1", "+time=2", "+short")
        assert len(r.stdout.split()) == 70
        deadline = time.monotonic() + WAIT
        while True:
            values = rewrite(d, path)
            running = figure(values, "namelens_commands_running")
            waiting = figure(values, "namelens_commands_waiting")
            children = [p for p in os.listdir("/proc") if p.isdigit() and ppid(p) == d.pid]
            if running + waiting == 72 and running == len(children) and waiting > 0:
                break
            assert time.monotonic() < deadline, (running, waiting, len(children))
            time.sleep(0.2)
        assert figure(values, "namelens_commands_started_total") == 6 + running - 2
        assert figure(base, "namelens_commands_failed_total") == \
            figure(values, "namelens_commands_failed_total")
    finally:
        rig.netns(rig.gw_ns, "nft", "delete", "table", "inet", table, check=False)


def ppid(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def test_frames_and_kernel_drops_add_up_to_the_frames_sent(rig, daemon, tmp_path):
    """The daemon stopped while more answers arrive than its ring holds:
    every frame is either read or counted as a kernel drop."""
    sent = 12000
    path = tmp_path / "namelens.prom"
    d = daemon(args=("-i", iface_file(tmp_path, rig), "--stats_file", path, "--no_query_log"),
               netns=rig.gw_ns, debug=6)
    deadline = time.monotonic() + WAIT
    while not path.exists():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    os.kill(d.pid, signal.SIGSTOP)
    try:
        r = subprocess.run(["ip", "netns", "exec", rig.gw_ns, "/usr/bin/python3", "-c", SENDER,
                            rig.client_if, rig.client_a, rig.client_b, str(sent)],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0 and f"sent {sent}" in r.stdout, r.stdout + r.stderr
    finally:
        os.kill(d.pid, signal.SIGCONT)
    deadline = time.monotonic() + WAIT
    while True:
        values = rewrite(d, path)
        frames = figure(values, "namelens_frames_total", interface=rig.client_if)
        drops = figure(values, "namelens_kernel_drops_total", interface=rig.client_if)
        if frames + drops == sent:
            break
        assert time.monotonic() < deadline, (frames, drops, sent)
        time.sleep(0.2)
    assert drops > 0 and frames > 0, (frames, drops)
    # Each frame read was a distinct answer, taken into the cache.
    assert figure(values, "namelens_answers_total") == frames
    assert figure(values, "namelens_cache_addresses") == frames
    assert figure(values, "namelens_querylog_connected") == 0


def test_the_query_log_disconnected_drops_what_it_cannot_write(daemon, rig, tmp_path,
                                                               own_sandbox):
    sb = own_sandbox
    db = sb.new_database("stats")
    path = tmp_path / "namelens.prom"
    d = daemon(args=("-i", iface_file(tmp_path, rig), "--stats_file", path), netns=rig.gw_ns,
               env=sb.env(db), debug=6)
    d.wait_log(r"ready sniff on any\(fd = \d+\)")
    rig.dig("one.nl.test")
    wait_figures(d, path, want(w("namelens_querylog_connected", 1),
                               w("namelens_querylog_records_total", 2),
                               w("namelens_querylog_rows_written_total", 2)))
    sb.kill()
    # The writer learns of the loss at its next statement: each question's
    # two records are dropped from then on.
    asked = 0
    deadline = time.monotonic() + WAIT
    while True:
        rig.dig("plain.nl.test")
        asked += 1
        values = rewrite(d, path)
        if figure(values, "namelens_querylog_connected") == 0:
            break
        assert time.monotonic() < deadline, d.log()[-3000:]
        time.sleep(0.2)
    for _ in range(3):
        rig.dig("case.nl.test")
    asked += 3
    wait_figures(d, path, want(w("namelens_querylog_connected", 0),
                               w("namelens_querylog_records_total", 2 + 2 * asked),
                               w("namelens_querylog_rows_written_total", 2),
                               w("namelens_querylog_records_dropped_total", 2 * asked)))


def test_file_read_10000_times_while_rewritten_is_always_whole(daemon, tmp_path):
    path = tmp_path / "namelens.prom"
    d = daemon(args=("--stats_file", path, "--no_query_log"), debug=6)
    deadline = time.monotonic() + WAIT
    while not path.exists():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    stop = threading.Event()
    signals = 0

    def ask():
        nonlocal signals
        while not stop.is_set():
            d.signal(DUMP)
            signals += 1
            time.sleep(0.001)

    t = threading.Thread(target=ask)
    t.start()
    # Each write renames a new file into place: a change of inode between
    # two reads is a rewrite (numbers are reused, so they are not counted).
    changes, last = 0, None
    try:
        for _ in range(10000):
            with open(path) as f:
                ino = os.fstat(f.fileno()).st_ino
                parse(f.read())
            changes += ino != last
            last = ino
    finally:
        stop.set()
        t.join()
    assert changes > 100, (changes, signals)
    # Nothing is left beside the file once the writes are over.
    time.sleep(0.5)
    assert os.listdir(tmp_path) == ["namelens.prom"]
    assert d.alive()


def test_a_stats_file_that_cannot_be_written_is_reported_once(daemon, tmp_path):
    path = tmp_path / "no" / "such" / "namelens.prom"
    d = daemon(args=("--stats_file", path, "--no_query_log"), debug=6)
    d.wait_log(rf"\[WARNING\].*stats file \[{re.escape(str(path))}\] cannot be written "
               r"\(No such file or directory\)")
    for _ in range(3):
        d.signal(DUMP)
    d.wait_log(r"show all execute children")
    time.sleep(0.3)
    assert d.log().count("cannot be written") == 1
    # Once the directory is there, the next write succeeds and says so.
    path.parent.mkdir(parents=True)
    d.signal(DUMP)
    d.wait_log(rf"stats file \[{re.escape(str(path))}\] written again")
    parse(path.read_text())
    assert d.alive()


@pytest.mark.parametrize("args, message", [
    (("--stats_file=",), "--stats_file must name a file"),
])
def test_an_empty_stats_file_setting_is_a_bad_command_line(daemon, args, message):
    d = daemon(args=args, wait=False)
    assert d.wait(timeout=10) == 1
    assert message in d.log()


@pytest.mark.parametrize("args, status, message", [
    (("--stats", "/nonexistent/namelens.prom"), 7, "cannot read the stats file"),
    (("--stats", "/etc/hostname"), 7, "is not a counter"),
    (("--stats", "/dev/null"), 7, "holds no counters"),
    (("--stats", "/dev/null", "10.0.0.1", "10.0.0.2"), 2, "--stats takes no CLIENT ADDRESS"),
    (("--stats",), 2, "missing argument for '--stats'"),
])
def test_lookup_tool_stats_errors(args, status, message):
    r = subprocess.run([lookup_tool(), *args], capture_output=True, text=True, timeout=10)
    assert r.returncode == status, r
    assert message in r.stderr, r.stderr


def test_the_state_dump_shows_counters_and_entries_at_info(rig, daemon, tmp_path):
    """At -d 6, the level an operator runs with, the dump has every part:
    the counters at its head, the cache's entries, the groups, the commands."""
    rules = Rules(tmp_path, rig)
    rules.group("sleeps", "exec sleep 600 # $IP", "one.nl")
    d = daemon(args=(*rules.args(), "--no_query_log"), netns=rig.gw_ns, debug=6)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    [addr] = rig.dig("one.nl.test")
    d.wait_log(rf"insert mapping {re.escape(addr)} -> one\.nl\.test")
    since = d.mark()
    d.signal(DUMP)
    d.wait_log(r"\+------------------end------------------\+", since=since)
    dump = [l.split("] ", 2)[-1] for l in d.log()[since:].splitlines() if "[INFO]" in l]
    start = dump.index("+------------------show all datas------------------+")
    head = dump[start + 1:start + 1 + len([l for l in dump if l.startswith("namelens_")])]
    assert all(l.startswith("namelens_") for l in head), head
    for line in ("namelens_answers_total 1", "namelens_cache_names 1",
                 f"namelens_frames_total{{interface=\"{rig.client_if}\"}} 1",
                 "namelens_commands_running 1"):
        assert line in head, (line, head)
    rest = dump[start + 1 + len(head):]
    for line in (f"ans IP => domain: {addr} => one.nl.test", "domain name = one.nl.test",
                 f"answer IP = {addr}", "execmd [exec sleep 600 # $IP]", "       one.nl",
                 f"child execmd [exec sleep 600 # {addr}]"):
        assert line in rest, (line, rest)
    assert not [l for l in d.log()[since:].splitlines() if "[DEBUG]" in l]
