"""namelens-replay against the live daemon: tcpdump records, in the gateway
namespace and on the interface the daemon captures, the answers of a handful
of real dig questions while the daemon runs a pattern group, a blacklist
(a shell command line and the short form "$set") and an exclude list; the
replay of that recording with the same rule files must print exactly the
commands the daemon started, in the same order (up to the order of one
answer's addresses, which a per-process hash key decides), and run none of
them. Then a frame longer than the live captures keep, and the tool's
statuses for bad command lines and files it cannot read."""

import json
import os
import re
import signal
import struct
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

from rig import rig  # noqa: F401  (fixture)
from test_rules import (Rules, builtin_ipset_tool, dig_at, extra_dns,  # noqa: F401  (fixtures)
                        sets, start_gateway)

WAIT = 30
LINKTYPE_ETHERNET = 1
LINKTYPE_LINUX_SLL = 113
SUMMARY = re.compile(r"^summary: (\d+) frames through the capture filter, (\d+) answers, "
                     r"(\d+) domains, (\d+) addresses, (\d+) commands, (\d+) ipset records$")
# The daemon's line for every command it is asked to start, at -d 8; the
# "new child[...] for command = [...]" line of an actual start is not it.
LIVE_COMMAND = re.compile(r"(?<!for )command = \[(.*)\]$", re.M)
REPLAY_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}) (\S+) (\S+) (\S+) (.*)$")


def in_answer_order(commands, domains):
    """Command texts as far as their order is the same from one process to
    the next: each answer's run of commands, in order, with the commands of
    each of its addresses in order. The order of an answer's addresses is
    not: a domain keeps them in a hash table under a key drawn per process.
    domains maps each address to its (domain, client)."""
    runs = []
    for c in commands:
        [address] = re.findall(r"\b\d+\.\d+\.\d+\.\d+\b", c)
        if not runs or runs[-1][0] != domains[address]:
            runs.append((domains[address], {}))
        runs[-1][1].setdefault(address, []).append(c)
    return runs


def replay_bin():
    path = os.environ.get("NAMELENS_REPLAY_BIN")
    if not path:
        build = os.environ.get("NAMELENS_BUILD_DIR")
        path = str(Path(build) / "tools" / "namelens-replay") if build else None
    if not path or not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.fail(f"no namelens-replay binary ({path!r}); set NAMELENS_REPLAY_BIN "
                    "(CTest sets it)", pytrace=False)
    return path


def replay(*args, netns=None):
    cmd = [replay_bin(), *(str(a) for a in args)]
    if netns:
        cmd = ["ip", "netns", "exec", netns, *cmd]
    # UTC, so that the printed times can be read back here.
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60, env={**os.environ, "TZ": "UTC"})


def write_pcap(path, linktype, frames=()):
    """A classic pcap file (microsecond stamps) of (seconds, bytes) frames."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for ts, data in frames:
            f.write(struct.pack("<IIII", int(ts), int(ts % 1 * 1e6), len(data), len(data)))
            f.write(data)


def dns_answer_times(path):
    """Capture times (datetime, UTC) of the IPv4 UDP frames from port 53 in
    an Ethernet pcap file, in file order."""
    data = Path(path).read_bytes()
    if len(data) < 24:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    assert magic in (0xA1B2C3D4, 0xA1B23C4D), f"{path}: not a little-endian pcap file"
    scale = 1e-6 if magic == 0xA1B2C3D4 else 1e-9
    assert struct.unpack("<I", data[20:24])[0] == LINKTYPE_ETHERNET
    out = []
    at = 24
    while at + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack("<IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + incl]
        at += 16 + incl
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
            continue
        ihl = (frame[14] & 0x0F) * 4
        if struct.unpack(">H", frame[14 + ihl:16 + ihl])[0] == 53:
            out.append(datetime.fromtimestamp(sec + frac * scale, timezone.utc))
    return out


class Recorder:
    """tcpdump writing every frame of an interface of a namespace to a file,
    each frame as it comes (immediate mode, packet-buffered output)."""

    def __init__(self, rig, ifname, path):
        self.path = Path(path)
        self.err = self.path.with_suffix(".err")
        with open(self.err, "wb") as err:
            # ip netns exec execs tcpdump: the process started is tcpdump.
            self.proc = subprocess.Popen(
                ["ip", "netns", "exec", rig.gw_ns, "tcpdump", "-i", ifname, "-n", "-p", "-U",
                 "--immediate-mode", "-Z", "root", "-w", str(self.path)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + WAIT
        while "listening on" not in self.err.read_text(errors="replace"):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("tcpdump did not start:\n" + self.err.read_text())
            time.sleep(0.05)

    def wait_answers(self, count):
        deadline = time.monotonic() + WAIT
        while len(dns_answer_times(self.path)) < count:
            assert time.monotonic() < deadline, \
                f"tcpdump wrote {len(dns_answer_times(self.path))} DNS answers, not {count}"
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def test_replay_prints_what_the_live_daemon_started(rig, daemon, sets, extra_dns, tmp_path,
                                                    mysql_sandbox, query_log_db):
    tool = builtin_ipset_tool()
    bl_set = sets.create("rp")
    ran = tmp_path / "ran"  # what the shell commands record
    root = tmp_path / "rules"
    root.mkdir()
    rules = Rules(root, rig)
    rules.group("grp", f"echo g $IP >> {ran}", "multi.nl", "chain.nl")
    rules.blacklist("bl", ["blk.test"], [f"echo b $IP >> {ran}", f"${bl_set}"])
    rules.exclude.write_text("203.0.113.3\n")
    server = extra_dns([("blk.test", "10.99.0.1"), ("www.blk.test", "10.99.0.2")])
    # At 8 the daemon logs every command it is asked to start; with
    # --ipset_tool the short form is one of them, as the replay prints it.
    d = start_gateway(daemon, rig, rules, extra=("--ipset_tool",), debug=8)

    pcap = tmp_path / "gw.pcap"
    rec = Recorder(rig, rig.client_if, pcap)
    try:
        started = datetime.now(timezone.utc)
        # address -> (domain, client) of every command expected; every
        # address is a different one, so no command text repeats and the
        # daemon's "already running" rule never drops one.
        want = {}
        assert sorted(rig.dig("multi.nl.test")) == ["203.0.113.2", "203.0.113.3",
                                                    "203.0.113.4"]
        want.update({a: ("multi.nl.test", rig.client_a) for a in ("203.0.113.2", "203.0.113.4")})
        # Through two CNAMEs: the addresses are filed under the name asked.
        chain = rig.dig("chain.nl.test", client=rig.client_b)
        assert sorted(a for a in chain if re.fullmatch(r"[\d.]+", a)) == \
            ["203.0.113.5", "203.0.113.6"], chain
        want.update({a: ("chain.nl.test", rig.client_b) for a in ("203.0.113.5", "203.0.113.6")})
        assert rig.dig("plain.nl.test") == ["203.0.113.11"]
        assert dig_at(rig, server, "blk.test") == ["10.99.0.1"]
        want["10.99.0.1"] = ("blk.test", rig.client_a)
        assert dig_at(rig, server, "www.blk.test", client=rig.client_b) == ["10.99.0.2"]
        want["10.99.0.2"] = ("www.blk.test", rig.client_b)

        expected = sorted(
            [f"echo g {a} >> {ran}" for a in ("203.0.113.2", "203.0.113.4", "203.0.113.5",
                                              "203.0.113.6")] +
            [c for a in ("10.99.0.1", "10.99.0.2")
             for c in (f"echo b {a} >> {ran}", f"{tool} -A {bl_set} {a}")])
        # What the commands did: the shell lines wrote, the short form filled the set.
        assert sorted(sets.wait_members(bl_set, ["10.99.0.1", "10.99.0.2"])) == \
            ["10.99.0.1", "10.99.0.2"]
        deadline = time.monotonic() + WAIT
        while not (ran.exists() and len(ran.read_text().splitlines()) >= 6):
            assert time.monotonic() < deadline, \
                f"the commands recorded {ran.read_text() if ran.exists() else 'nothing'}"
            time.sleep(0.05)
        assert sorted(ran.read_text().splitlines()) == sorted(
            [f"g {a}" for a in ("203.0.113.2", "203.0.113.4", "203.0.113.5", "203.0.113.6")] +
            ["b 10.99.0.1", "b 10.99.0.2"])
        rows = mysql_sandbox.wait_rows(query_log_db, "SELECT query FROM namelens_ipset_log",
                                       lambda r: len(r) >= 2)
        assert sorted(r[0] for r in rows) == ["blk.test", "www.blk.test"]
        rec.wait_answers(5)
        live = LIVE_COMMAND.findall(d.log())
        assert sorted(live) == expected, d.log()
    finally:
        rec.stop()
    finished = datetime.now(timezone.utc)
    assert d.stop() == 0

    # The replay, in the gateway namespace as the daemon was: were it to run
    # a command, the set and the record file would show it.
    ran.unlink()
    sets.flush(bl_set)
    r = replay("-f", rules.patterns, "-e", rules.exclude, "--default_pattern_dir", rules.lists,
               "--default_ipset_dir", rules.cmds, pcap, netns=rig.gw_ns)
    assert r.returncode == 0, r.stderr
    assert r.stderr == "", r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == len(live) + 2, r.stdout
    *commands, summary, note = lines

    printed = []
    answer_times = dns_answer_times(pcap)
    for line in commands:
        m = REPLAY_LINE.match(line)
        assert m, line
        stamp, domain, client, address, command = m.groups()
        printed.append(command)
        assert want[address] == (domain, client), line
        assert command.endswith(f" {address}") or command.endswith(f" {address} >> {ran}"), line
        # The capture time of the answer, not the time of the replay.
        when = datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").replace(tzinfo=timezone.utc)
        assert started.replace(microsecond=0) <= when <= finished, line
        assert when in answer_times, (line, answer_times)
    assert in_answer_order(printed, want) == in_answer_order(live, want), (printed, live)

    m = SUMMARY.match(summary)
    assert m, summary
    frames, answers, domains, addresses, ncommands, ipset_records = map(int, m.groups())
    # Five answers; multi, chain, plain, blk and www.blk with their 8 addresses.
    assert (frames, answers, domains, addresses) == (5, 5, 5, 8), summary
    assert ncommands == len(live)
    short_form_hits = sum(1 for c in live if c.startswith(f"{tool} -A {bl_set} "))
    assert ipset_records == short_form_hits == len(rows) == 2, summary
    assert note.startswith("note: ") and "wall clock" in note, note

    # Nothing ran.
    assert not ran.exists(), ran.read_text()
    assert sets.members(bl_set) == []


def dns_answer_frame(client, name, addresses):
    """An Ethernet frame: a DNS answer from 198.51.100.53 to client for name
    (A) with one A record per address, owners compressed to the question."""
    qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    dns = struct.pack(">HHHHHH", 0x1234, 0x8180, 1, len(addresses), 0, 0) + qname + \
        struct.pack(">HH", 1, 1)
    for a in addresses:
        dns += struct.pack(">HHHIH", 0xC00C, 1, 1, 3600, 4) + bytes(map(int, a.split(".")))
    udp = struct.pack(">HHHH", 53, 33333, 8 + len(dns), 0) + dns
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                     bytes([198, 51, 100, 53]), bytes(map(int, client.split(".")))) + udp
    return b"\x02\0\0\0\0\x01" + b"\x02\0\0\0\0\x02" + b"\x08\x00" + ip


def test_a_frame_is_read_as_far_as_the_live_capture_keeps_it(tmp_path):
    """The live captures keep 8,192 bytes of a frame, tcpdump far more: of
    an answer longer than that, the replay acts on the records the daemon
    would have seen, and on no others."""
    patterns = tmp_path / "patterns"
    patterns.mkdir()
    (patterns / "big").write_text("echo $IP\nbig.nl\n")
    addresses = [f"10.1.{i // 250}.{i % 250 + 1}" for i in range(600)]
    frame = dns_answer_frame("192.0.2.10", "big.nl.test", addresses)
    assert len(frame) > 9000
    # Ethernet, IPv4, UDP and DNS headers and the question take 71 bytes,
    # each record 16: 507 records end within the first 8,192 bytes.
    seen = (8192 - 71) // 16
    pcap = tmp_path / "big.pcap"
    write_pcap(pcap, LINKTYPE_ETHERNET, [(1000.25, frame)])
    r = replay("-f", patterns, "--default_pattern_dir", tmp_path, "--default_ipset_dir", tmp_path,
               pcap)
    assert r.returncode == 0, r.stderr
    *lines, summary, _ = r.stdout.splitlines()
    assert sorted(l.split()[-1] for l in lines) == sorted(addresses[:seen])
    assert lines[0].startswith("1970-01-01 00:16:40.250000 big.nl.test 192.0.2.10 "), lines[0]
    assert summary == (f"summary: 1 frames through the capture filter, 1 answers, 1 domains, "
                       f"{seen} addresses, {seen} commands, 0 ipset records")


def test_trusted_resolvers_as_the_daemon_takes_them(tmp_path):
    """--trusted_resolvers: answers from other servers act on nothing; a
    list that does not parse is bad usage."""
    patterns = tmp_path / "patterns"
    patterns.mkdir()
    (patterns / "g").write_text("echo $IP\nguarded\n")
    pcap = tmp_path / "answers.pcap"
    write_pcap(pcap, LINKTYPE_ETHERNET,
               [(1.0, dns_answer_frame("192.0.2.10", "guarded.test", ["10.9.0.1"]))])
    common = ("-f", patterns, "--default_pattern_dir", tmp_path, "--default_ipset_dir", tmp_path)
    for trusted, commands in (("198.51.100.53", 1), ("198.51.100.0/24", 1),
                              ("198.51.100.54,192.0.2.0/24", 0)):
        r = replay(*common, "--trusted_resolvers", trusted, pcap)
        assert r.returncode == 0, r.stderr
        assert f"{commands} commands" in r.stdout.splitlines()[-2], (trusted, r.stdout)
    r = replay(*common, "--trusted_resolvers", "198.51.100.300", pcap)
    assert r.returncode == 2, r.stdout + r.stderr
    assert "[198.51.100.300] is not an address or ADDR/PREFIX" in r.stderr
    assert "summary:" not in r.stdout


def test_statuses_for_bad_command_lines_and_files(tmp_path):
    empty = tmp_path / "empty.pcap"
    write_pcap(empty, LINKTYPE_ETHERNET)
    cooked = tmp_path / "cooked.pcap"
    # A Linux "cooked" capture (as tcpdump -i any writes): no Ethernet header.
    write_pcap(cooked, LINKTYPE_LINUX_SLL, [(1.5, bytes(16 + 20 + 8 + 12))])
    text = tmp_path / "notes.txt"
    text.write_text("this is not a capture file\n" * 4)
    missing = tmp_path / "missing.pcap"
    cut = tmp_path / "cut.pcap"
    write_pcap(cut, LINKTYPE_ETHERNET, [(1.5, bytes(60))])
    cut.write_bytes(cut.read_bytes()[:-50])
    # Empty rule directories, so that the defaults' absence is not logged.
    nothing = tmp_path / "nothing"
    nothing.mkdir()
    no_rules = ("--default_pattern_dir", nothing, "--default_ipset_dir", nothing)
    cases = [
        # (arguments, status, text expected in stdout, text expected in stderr)
        ((), 2, None, "no capture file given"),
        (("--help",), 0, "Usage: namelens-replay [OPTION]... FILE.pcap...", None),
        (("--no-such-option", empty), 2, None, "Try 'namelens-replay --help'"),
        (("-d", "9", empty), 2, None, "debug level must be 0 to 8"),
        ((missing,), 3, "summary: 0 frames", str(missing)),
        ((text,), 3, "summary: 0 frames", "namelens-replay: "),
        ((cooked,), 3, "summary: 0 frames", "not Ethernet"),
        # A frame cut short by the end of the file.
        ((cut,), 3, "summary: 0 frames", "truncated"),
        # A file that cannot be read does not stop the others.
        ((empty, cooked), 3, "summary: 0 frames", "not Ethernet"),
        ((empty,), 0, "summary: 0 frames through the capture filter, 0 answers, 0 domains, "
                      "0 addresses, 0 commands, 0 ipset records", None),
    ]
    for args, status, out, err in cases:
        r = replay(*(no_rules + args if args and args[0] != "--help" else args))
        where = f"{args}: {r.returncode}\n{r.stdout}{r.stderr}"
        assert r.returncode == status, where
        if out:
            assert out in r.stdout, where
        if err:
            assert err in r.stderr, where
        if status == 2:
            assert "summary:" not in r.stdout, where
        if status == 0:
            assert r.stderr == "", where
        else:
            assert len(r.stderr.splitlines()) <= 2, where


def test_json_output_is_one_object_per_command_and_a_summary(tmp_path):
    """--json: every line parses as JSON; the commands are those of the text
    form, with the same fields, and the summary's figures are its figures."""
    patterns, lists, cmds = tmp_path / "patterns", tmp_path / "lists", tmp_path / "cmds"
    for d in (patterns, lists, cmds):
        d.mkdir()
    (patterns / "grp").write_text("echo $IP\ngrp.nl\n")
    (lists / "bl").write_text("blk.test\n")
    # (A command file of fewer than 11 bytes is taken for one without commands.)
    (cmds / "bl.default").write_text("$namelens_ads\n")
    pcap = tmp_path / "two.pcap"
    # A quote and a backslash in a name: hand-made escaping would break here.
    write_pcap(pcap, LINKTYPE_ETHERNET, [
        (1000.5, dns_answer_frame("192.0.2.10", 'q"u\\ote.grp.nl.test', ["10.2.0.1", "10.2.0.2"])),
        (1001.0, dns_answer_frame("192.0.2.11", "blk.test", ["10.2.0.3"])),
    ])
    args = ("-f", patterns, "--default_pattern_dir", lists, "--default_ipset_dir", cmds, pcap)
    text = replay(*args)
    js = replay("--json", *args)
    assert text.returncode == js.returncode == 0, (text.stderr, js.stderr)
    objs = [json.loads(l) for l in js.stdout.splitlines()]
    *commands, summary = objs
    assert [list(o) for o in commands] == \
        [["type", "time", "domain", "client", "address", "command", "ipset_record"]] * 3
    assert summary == {"type": "summary", "frames": 2, "answers": 2, "domains": 2,
                       "addresses": 3, "commands": 3, "ipset_records": 1,
                       "note": "the cache's timers run on the wall clock, so this dry run kept "
                               "every name for the whole run"}
    *lines, _, _ = text.stdout.splitlines()
    as_text = sorted(REPLAY_LINE.match(l).groups() for l in lines)
    assert sorted((o["time"], o["domain"], o["client"], o["address"], o["command"])
                  for o in commands) == as_text
    by_address = {o["address"]: o for o in commands}
    assert by_address["10.2.0.3"]["ipset_record"] is True
    assert by_address["10.2.0.3"]["command"].endswith(" -A namelens_ads 10.2.0.3")
    assert by_address["10.2.0.1"]["command"] == "echo 10.2.0.1"
    assert by_address["10.2.0.1"]["ipset_record"] is False
    assert by_address["10.2.0.1"]["client"] == "192.0.2.10"
    assert "grp.nl.test" in by_address["10.2.0.1"]["domain"]
