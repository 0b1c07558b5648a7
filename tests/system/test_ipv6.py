"""IPv6 (--ipv6) on the rig's dual-stack client: real `dig -6` and AAAA
questions through the gateway, the 32-byte lookups (raw and through
namelens-lookup, text and --json), a ServerHello over IPv6 behind TCP
timestamps, the sets of each family (kernel inet and inet6 ipsets through
libipset and through the ipset tool, nftables ipv4_addr and ipv6_addr
sets), "$IP6" commands, IPv6 exclude entries, and the query log's rows of
IPv6 clients. Without --ipv6 nothing of IPv6 is learned and a 32-byte
request is read as the 8-byte form, as always.

The last test is the figure of a thousand names: AAAA answers to the
dual-stack client over IPv6, each in an inet6 set and each answering its
32-byte lookup."""

import ipaddress
import json
import os
import re
import socket
import subprocess
import time

import pytest

from rig import rig  # noqa: F401  (fixture)
from test_lookup_tool import lookup_bin
from test_querylog import ROW_SQL, answered, ask
from test_rules import Rules, builtin_ipset_tool, sets  # noqa: F401  (fixture: sets)

WAIT = 30


def start(daemon, rig, rules, *extra):
    d = daemon(args=(*rules.args(), *extra), netns=rig.gw_ns, debug=7)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    # From here on the query log's queue keeps ipset records.
    d.wait_log(r"ready sniff on any\(fd = \d+\)")
    return d


def key6(client, addr):
    """The 32-byte request: two 16-byte addresses, IPv4 ones v4-mapped."""
    def b16(text):
        a = ipaddress.ip_address(text)
        if a.version == 4:
            a = ipaddress.IPv6Address("::ffff:" + text)
        return a.packed
    return b16(client) + b16(addr)


def lookup6(d, client, addr):
    req = key6(client, addr)
    reply = d.request(req)
    assert reply is not None, f"no reply to the lookup {client} -> {addr}\n{d.log()}"
    assert reply[:32] == req and reply.endswith(b"\0"), reply
    return reply[32:-1].decode()


def tool(d, *args, input=None):
    kw = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
    return subprocess.run([lookup_bin(), "-s", str(d.sock_path), *args], capture_output=True,
                          text=True, timeout=60, **kw)


def wait_mapping(d, addr, name, since=0):
    d.wait_log(rf"insert mapping {re.escape(addr)} -> {re.escape(name)}", since=since)


def test_dual_stack_client_is_learned_and_answered_in_both_forms(rig, daemon, tmp_path):
    d = start(daemon, rig, Rules(tmp_path, rig), "--ipv6")
    dual4, = rig.addresses("dual.nl.test")
    dual6, = rig.addresses("dual.nl.test", "AAAA")
    # Over IPv6: an AAAA and an A question; over IPv4: an AAAA question.
    assert rig.dig6("dual.nl.test") == [dual6]
    assert rig.dig6("dual.nl.test", "A") == [dual4]
    multi6 = rig.addresses("multi6.nl.test", "AAAA")
    assert sorted(rig.dig("multi6.nl.test", qtype="AAAA")) == sorted(multi6)
    assert rig.dig("one.nl.test") == rig.addresses("one.nl.test")
    wait_mapping(d, dual6, "dual.nl.test")
    wait_mapping(d, dual4, "dual.nl.test")
    for a in multi6:
        wait_mapping(d, a, "multi6.nl.test")
    d.wait_log(r"insert mapping 203\.0\.113\.1 -> one\.nl\.test")

    # The 32-byte form, every mix of families; the 8-byte form as always.
    assert lookup6(d, rig.client6_a, dual6) == "dual.nl.test"
    assert lookup6(d, rig.client6_a, dual4) == "dual.nl.test"
    assert lookup6(d, rig.client_a, multi6[1]) == "multi6.nl.test"
    assert lookup6(d, rig.client_a, "203.0.113.1") == "one.nl.test"
    assert lookup6(d, rig.client6_b, "fd00:0:113::99") == ""
    assert d.lookup(rig.client_a, "203.0.113.1") == "one.nl.test"

    # namelens-lookup takes either family, one pair or a stream, text or JSON.
    r = tool(d, rig.client6_a, dual6)
    assert (r.returncode, r.stdout) == (0, "dual.nl.test\n"), r.stderr
    r = tool(d, rig.client6_b, "fd00:0:113::99")
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    pairs = [(rig.client6_a, dual6), (rig.client6_a, dual4), (rig.client_a, multi6[0]),
             (rig.client_a, "203.0.113.1"), (rig.client6_b, "fd00:0:113::99")]
    names = ["dual.nl.test", "dual.nl.test", "multi6.nl.test", "one.nl.test", None]
    stream = "".join(f"{c} {a}\n" for c, a in pairs)
    r = tool(d, "-", input=stream)
    assert r.stdout.splitlines() == [f"{c} {a} {n or '-'}" for (c, a), n in zip(pairs, names)]
    r = tool(d, "--json", "-", input=stream)
    assert [json.loads(l) for l in r.stdout.splitlines()] == [
        {"client": c, "address": a, "name": n} for (c, a), n in zip(pairs, names)]
    r = tool(d, "fd00::zz", dual6)
    assert (r.returncode, r.stderr) == (3, "namelens-lookup: bad address 'fd00::zz': "
                                           "not an IPv6 address\n")


def test_without_the_setting_ipv6_is_not_learned(rig, daemon, tmp_path):
    d = start(daemon, rig, Rules(tmp_path, rig))
    dual6, = rig.addresses("dual.nl.test", "AAAA")
    dual4, = rig.addresses("dual.nl.test")
    assert rig.dig6("dual.nl.test") == [dual6]
    assert rig.dig6("dual.nl.test", "A") == [dual4]
    assert rig.dig("dual.nl.test", qtype="AAAA") == [dual6]
    assert rig.dig("one.nl.test") == rig.addresses("one.nl.test")
    d.wait_log(r"insert mapping 203\.0\.113\.1 -> one\.nl\.test")
    # (The query log reads the AAAA question over IPv4, as it always did.)
    assert "-> dual.nl.test" not in d.log()
    # 32 bytes are read as the 8-byte form: its first 8 bytes come back.
    req = key6(rig.client6_a, dual6)
    reply = d.request(req)
    assert reply is not None and reply[:8] == req[:8] and len(reply) == 9, reply


def test_a_server_hello_over_ipv6_marks_its_name(rig, daemon, tmp_path):
    # The server namespace keeps TCP timestamps on: a 32-byte TCP header.
    assert rig.netns(rig.srv_ns, "sysctl", "-n", "net.ipv4.tcp_timestamps").stdout.strip() != "0"
    d = start(daemon, rig, Rules(tmp_path, rig), "--ipv6")
    assert rig.dig6(rig.tls_name) == [rig.tls_addr6]
    wait_mapping(d, rig.tls_addr6, rig.tls_name)
    for _ in range(3):
        since = d.mark()
        rig.tls_handshake(addr=rig.tls_addr6)
        d.wait_log(rf"{re.escape(rig.tls_name)} is SSL connection", since=since)
    # Over IPv4 too, from the same client.
    assert rig.dig(rig.tls_name) == [rig.tls_addr]
    since = d.mark()
    rig.tls_handshake()
    d.wait_log(rf"{re.escape(rig.tls_name)} is SSL connection", since=since)


TABLES = """
table inet nl6 {
  set b4 { type ipv4_addr; }
  set b6 { type ipv6_addr; }
}
table ip6 nl6only {
  set s { type ipv6_addr; }
}
"""


def wait_for(what, fn, want, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if set(want) <= set(got):
            return sorted(got)
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} holds {sorted(got)}, not all of {sorted(want)}")
        time.sleep(0.05)


def nft_values(rig, family, table, name):
    return [str(e["val"]) for e in rig.nft_elements(family, table, name)]


@pytest.mark.parametrize("path", ["native", "tool"])
def test_each_set_takes_the_answers_of_its_own_family(rig, daemon, sets, tmp_path, mysql_sandbox,
                                                      query_log_db, path):
    extra = ()
    if path == "tool":
        builtin_ipset_tool()
        extra = ("--ipset_tool",)
    rig.nft(TABLES)
    s4 = sets.create("f4")
    s6 = sets.create("f6")
    sets._ipset("destroy", s6)
    sets._ipset("create", s6, "hash:ip", "family", "inet6")
    rules = Rules(tmp_path, rig)
    listed = ["dual.nl.test", "multi6.nl.test", "one.nl.test"]
    rules.blacklist("six", listed, [f"${s4}", f"${s6}", "@inet nl6 b4", "@inet nl6 b6",
                                    "@ip6 nl6only s"])
    four_file, six_file = tmp_path / "four.txt", tmp_path / "six.txt"
    rules.group("g4", f"echo $IP >> {four_file}", "dual.nl")
    rules.group("g6", f"echo $IP6 >> {six_file}", "dual.nl")
    # /127 covers ::20 and ::21 but nothing else of the answers.
    rules.exclude.write_text("fd00:0:113::20/127\n203.0.113.99\n")
    d = start(daemon, rig, rules, "--ipv6", *extra)

    dual4, = rig.addresses("dual.nl.test")
    dual6, = rig.addresses("dual.nl.test", "AAAA")
    one4, = rig.addresses("one.nl.test")
    assert rig.dig6("dual.nl.test") == [dual6]
    assert rig.dig6("dual.nl.test", "A") == [dual4]
    assert rig.dig("multi6.nl.test", qtype="AAAA")
    assert rig.dig("one.nl.test") == [one4]
    want4, want6 = [dual4, one4], [dual6]
    assert wait_for(s4, lambda: sets.members(s4), want4) == sorted(want4)
    assert wait_for(s6, lambda: sets.members(s6), want6) == sorted(want6)
    assert wait_for("b4", lambda: nft_values(rig, "inet", "nl6", "b4"), want4) == sorted(want4)
    assert wait_for("b6", lambda: nft_values(rig, "inet", "nl6", "b6"), want6) == sorted(want6)
    assert wait_for("s", lambda: nft_values(rig, "ip6", "nl6only", "s"), want6) == sorted(want6)
    wait_for("six.txt", lambda: six_file.read_text().split() if six_file.exists() else [], [dual6])
    wait_for("four.txt", lambda: four_file.read_text().split() if four_file.exists() else [],
             [dual4])
    # Nothing went across families: no refusal, and each group's file holds
    # its own family alone.
    time.sleep(0.5)
    assert [l for l in d.log().splitlines() if "[ERR]" in l] == []
    assert six_file.read_text().split() == [dual6]
    assert four_file.read_text().split() == [dual4]
    assert "fd00:0:113::20 match fd00:0:113::20/127 in exclude IP" in d.log()

    # The query log's rows: the client of each answer, 16 bytes for IPv6.
    expect = {(socket.inet_pton(socket.AF_INET6, rig.client6_a), "dual.nl.test", s)
              for s in (s4, s6, "inet nl6 b4", "inet nl6 b6", "ip6 nl6only s")}
    expect |= {(socket.inet_aton(rig.client_a), "one.nl.test", s)
               for s in (s4, "inet nl6 b4")}
    def as_set(rows):
        return {(bytes(r[0]), r[1], r[2]) for r in rows}
    rows = mysql_sandbox.wait_rows(query_log_db,
                                   "SELECT src_ip, query, ipset FROM namelens_ipset_log",
                                   lambda r: expect <= as_set(r), timeout=WAIT)
    assert expect <= as_set(rows), sorted(as_set(rows))


def test_a_thousand_aaaa_names_fill_an_inet6_set_and_answer_their_lookups(rig, daemon, sets,
                                                                          tmp_path):
    n = 1000
    names = [f"n{i}.six.test" for i in range(n)]
    addrs = [f"fd00:0:113::1:{i:x}" for i in range(n)]
    # A DNS server of its own for the names, on the server's IPv6 link.
    server = "fd00:0:51::60"
    rig.netns(rig.srv_ns, "ip", "addr", "add", f"{server}/64", "dev", "srv0", "nodad")
    hosts = tmp_path / "hosts6"
    hosts.write_text("".join(f"{a} {name}\n" for name, a in zip(names, addrs)))
    log = open(tmp_path / "dnsmasq6.log", "wb")
    dns = subprocess.Popen(
        ["ip", "netns", "exec", rig.srv_ns, "dnsmasq", "--conf-file=/dev/null", "--no-resolv",
         "--no-hosts", "--no-poll", "--keep-in-foreground", "--user=root", "--group=root",
         f"--listen-address={server}", "--bind-interfaces", "--port=53", "--local=/six.test/",
         f"--addn-hosts={hosts}", "--cache-size=0", f"--pid-file={tmp_path / 'dnsmasq6.pid'}"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    log.close()
    try:
        deadline = time.monotonic() + WAIT
        while f"[{server}]:53" not in rig.netns(rig.srv_ns, "ss", "-lun").stdout:
            assert dns.poll() is None and time.monotonic() < deadline, \
                (tmp_path / "dnsmasq6.log").read_text()
            time.sleep(0.05)
        s6 = sets.create("k6")
        sets._ipset("destroy", s6)
        sets._ipset("create", s6, "hash:ip", "family", "inet6", "maxelem", "65536")
        rules = Rules(tmp_path, rig)
        rules.blacklist("thousand", names, [f"${s6}"])
        d = start(daemon, rig, rules, "--ipv6")
        batch = tmp_path / "batch"
        batch.write_text("".join(f"{name} AAAA\n" for name in names))
        r = rig.netns(rig.cli_ns, "dig", "-6", f"@{server}", "-b", rig.client6_a, "+tries=2",
                      "+time=2", "+short", "-f", str(batch), timeout=300)
        answered = [a for a in r.stdout.split() if ":" in a]
        assert len(answered) == n
        deadline = time.monotonic() + 60
        while sets.count(s6) < n and time.monotonic() < deadline:
            time.sleep(0.1)
        in_set = sets.members(s6)
        want = sorted(str(ipaddress.ip_address(a)) for a in addrs)
        assert len(in_set) == n and sorted(in_set) == want
        stream = "".join(f"{rig.client6_a} {a}\n" for a in addrs)
        r = tool(d, "-", input=stream)
        lines = r.stdout.splitlines()
        got = sum(1 for line, name in zip(lines, names) if line.split()[-1] == name)
        print(f"AAAA answers in the inet6 set: {len(in_set)}/{n}; "
              f"32-byte lookups answered with their name: {got}/{n}")
        assert r.returncode == 0 and got == n, r.stderr
    finally:
        dns.terminate()
        dns.wait(timeout=10)


def addr_columns(sb, db):
    return sb.rows("information_schema",
                   "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE FROM COLUMNS WHERE TABLE_SCHEMA=%s "
                   "AND COLUMN_NAME IN ('src_ip','dst_ip') ORDER BY TABLE_NAME, COLUMN_NAME", (db,))


def test_the_query_log_keeps_ipv6_queries_with_16_byte_addresses(rig, daemon, tmp_path,
                                                                 mysql_sandbox, query_log_db):
    sb, db = mysql_sandbox, query_log_db
    rules = Rules(tmp_path, rig)
    # Tables made without --ipv6 have 4-byte address columns ...
    d = start(daemon, rig, rules)
    assert ask(rig, "one.nl.test", ident=200, sport=40200) == ["200 0", ""]
    sb.wait_rows(db, ROW_SQL, answered, args=("one.nl.test",))
    assert d.stop() == 0
    assert {c[2] for c in addr_columns(sb, db)} == {"varbinary(4)"}

    # ... which --ipv6 widens once, at start, with a NOTICE each.
    d = start(daemon, rig, rules, "--ipv6")
    notices = re.findall(r"\[NOTICE\].*widened column (\S+) from varbinary\(4\) to varbinary\(16\)",
                         d.log())
    assert sorted(notices) == ["namelens_ipset_log.src_ip", "namelens_log.dst_ip",
                               "namelens_log.src_ip"], d.log()
    assert {c[2] for c in addr_columns(sb, db)} == {"varbinary(16)"}

    # Questions over IPv6, an AAAA and an A one; their rows carry both
    # addresses as 16 bytes. The IPv4 row beside them keeps 4.
    c6 = socket.inet_pton(socket.AF_INET6, rig.client6_a)
    s6 = socket.inet_pton(socket.AF_INET6, rig.dns_server6)
    assert ask(rig, "dual.nl.test", qtype=28, ident=201, sport=40201, server=rig.dns_server6,
               source=rig.client6_a) == ["201 0", ""]
    assert ask(rig, "multi6.nl.test", qtype=28, ident=202, sport=40202, server=rig.dns_server6,
               source=rig.client6_a) == ["202 0", ""]
    assert ask(rig, "plain.nl.test", ident=203, sport=40203) == ["203 0", ""]
    for name, ident, sport, src, dst in (("dual.nl.test", 201, 40201, c6, s6),
                                         ("multi6.nl.test", 202, 40202, c6, s6),
                                         ("plain.nl.test", 203, 40203,
                                          socket.inet_aton(rig.client_a),
                                          socket.inet_aton(rig.dns_server))):
        rows = sb.wait_rows(db, ROW_SQL, answered, args=(name,))
        assert len(rows) == 1, rows
        _, _, src_ip, src_port, dst_ip, got_ident, _ = rows[0]
        assert (bytes(src_ip), src_port, bytes(dst_ip), got_ident) == (src, sport, dst, ident)
    assert d.stop() == 0

    # Once wide, never again.
    d = start(daemon, rig, rules, "--ipv6")
    assert ask(rig, "first.nl.test", ident=204, sport=40204) == ["204 0", ""]
    sb.wait_rows(db, ROW_SQL, answered, args=("first.nl.test",))
    assert "widen" not in d.log()


def test_tables_made_with_the_setting_have_room_for_ipv6(rig, daemon, tmp_path, mysql_sandbox,
                                                         query_log_db):
    d = start(daemon, rig, Rules(tmp_path, rig), "--ipv6")
    assert ask(rig, "one.nl.test", ident=210, sport=40210) == ["210 0", ""]
    mysql_sandbox.wait_rows(query_log_db, ROW_SQL, answered, args=("one.nl.test",))
    assert {c[2] for c in addr_columns(mysql_sandbox, query_log_db)} == {"varbinary(16)"}
    assert "widen" not in d.log()
