"""The native nftables form "@FAMILY TABLE SET": the daemon in the gateway
namespace of the rig adds the addresses of real dig answers to real nftables
sets of that namespace, in-process, from a blacklist's command lines and
from a pattern group's command line, and queues the blacklist's
namelens_ipset_log row for each, with the set named "FAMILY TABLE SET".

The sets cover the inet and ip families, the ipv4_addr and ipv6_addr types,
sets with and without a default timeout, and interval sets. An IPv4 address
never goes to an ipv6_addr set: one ERR for that set, however many
addresses. An ill-formed line is reported once at load and does nothing. A
table deleted and made again goes on working. Then a packet from the client
to an address the daemon put into a set is counted by a forwarding rule that
matches the set, and a packet to an address it did not put there is not.

The rig, the extra dnsmasq and the rule files are those of test_rules.py;
the tables live in the rig's gateway namespace and go with it."""

import re
import socket
import time

from rig import rig  # noqa: F401  (fixture)
from test_rules import (  # noqa: F401  (fixtures: sets, extra_dns)
    Rules, dig_at, extra_dns, sets)

WAIT = 30

RECORDS = [("a.nft.blk.test", "203.0.113.50"), ("a.nft.blk.test", "203.0.113.51"),
           ("b.nft.blk.test", "203.0.113.52"), ("grp.nft.blk.test", "203.0.113.60")]
BLACKLIST = ["a.nft.blk.test", "b.nft.blk.test"]
LISTED = ["203.0.113.50", "203.0.113.51", "203.0.113.52"]

TABLES = """
table inet fw {
  set b4 { type ipv4_addr; }
  set t4 { type ipv4_addr; timeout 1h; }
  set i4 { type ipv4_addr; flags interval; }
  set b6 { type ipv6_addr; }
  set g4 { typeof ip daddr; flags interval, timeout; timeout 10m; }
}
table ip fw4 {
  set s { type ipv4_addr; }
  set it { type ipv4_addr; flags interval, timeout; timeout 2h; }
}
"""
FW4 = """
table ip fw4 {
  set s { type ipv4_addr; }
  set it { type ipv4_addr; flags interval, timeout; timeout 2h; }
}
"""
# The lines of the blacklist that add natively, and the set each names.
NATIVE = {"@inet fw b4": "inet fw b4", "@inet fw t4": "inet fw t4", "@inet fw i4": "inet fw i4",
          "@inet fw b6": "inet fw b6", "@ip  fw4\ts": "ip fw4 s", "@ip fw4 it": "ip fw4 it"}
ILL_FORMED = "@inet fw"
ROWS_SQL = "SELECT src_ip, query, ipset FROM namelens_ipset_log"


def errors(log):
    return [l for l in log.splitlines() if "[ERR]" in l]


def values(rig, family, table, name):
    """The set's elements: their values, sorted."""
    return sorted(str(e["val"]) for e in rig.nft_elements(family, table, name))


def wait_values(rig, family, table, name, want, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        got = values(rig, family, table, name)
        if set(want) <= set(got):
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"set {family} {table} {name} holds {got}, not all of {want}")
        time.sleep(0.05)


def start(daemon, rig, rules, *extra):
    d = daemon(args=(*rules.args(), *extra), netns=rig.gw_ns, debug=7)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    # From here on the query log's queue keeps ipset records.
    d.wait_log(r"ready sniff on any\(fd = \d+\)")
    return d


def ask(d, rig, server, *names):
    for name in names:
        since = d.mark()
        assert dig_at(rig, server, name), name
        d.wait_log(rf"\[{re.escape(name)}\] Match", since=since)


def test_native_forms_fill_nftables_sets_from_real_answers(rig, daemon, sets, extra_dns, tmp_path,
                                                           mysql_sandbox, query_log_db):
    rig.nft(TABLES)
    ipset = sets.create("n")
    server = extra_dns(RECORDS)
    rules = Rules(tmp_path, rig)
    rules.blacklist("bl", BLACKLIST, [*NATIVE, ILL_FORMED, f"${ipset}"])
    rules.group("grp", "@inet fw g4", "grp.nft.blk")
    # --ipset_native is the default now, and still accepted.
    d = start(daemon, rig, rules, "--ipset_native")
    warnings = [l for l in d.log().splitlines() if "[WARNING]" in l and "nftables form" in l]
    assert len(warnings) == 1, d.log()
    assert (f"[bl.default] line [{ILL_FORMED}] is not the nftables form \"@FAMILY TABLE SET\" "
            "(three words are needed, not 2): skipped") in warnings[0]

    ask(d, rig, server, *BLACKLIST, "grp.nft.blk.test")
    for family, table, name in (("inet", "fw", "b4"), ("inet", "fw", "t4"), ("inet", "fw", "i4"),
                                ("ip", "fw4", "s"), ("ip", "fw4", "it")):
        # Single addresses, in the interval sets too (each [a, a+1)).
        assert wait_values(rig, family, table, name, LISTED) == LISTED, (family, table, name)
    assert wait_values(rig, "inet", "fw", "g4", ["203.0.113.60"]) == ["203.0.113.60"]
    assert sets.wait_members(ipset, LISTED) == LISTED
    # Every row is there: one per address for each well-formed line (the
    # refused set's too), one for the group's address.
    want_rows = sorted([(rig.client_a, n, s) for n, a in RECORDS if n in BLACKLIST
                        for s in (*NATIVE.values(), ipset)] +
                       [(rig.client_a, "grp.nft.blk.test", "inet fw g4")])
    rows = mysql_sandbox.wait_rows(query_log_db, ROWS_SQL, lambda r: len(r) >= len(want_rows),
                                   timeout=WAIT)
    assert sorted((socket.inet_ntoa(r[0]), r[1], r[2]) for r in rows) == want_rows

    # The sets' default timeouts are on their elements.
    for family, table, name, timeout in (("inet", "fw", "t4", 3600), ("ip", "fw4", "it", 7200),
                                         ("inet", "fw", "g4", 600)):
        for e in rig.nft_elements(family, table, name):
            assert timeout - 120 < e["expires"] <= timeout, (name, e)
    for e in rig.nft_elements("inet", "fw", "b4"):
        assert "expires" not in e, e
    # No IPv4 address in the ipv6_addr set, and one ERR for it.
    assert values(rig, "inet", "fw", "b6") == []
    log = d.log()
    assert len(errors(log)) == 1, errors(log)
    assert ("nftables add to [inet fw b6] refused: of another type: ipv6_addr, not ipv4_addr "
            "(reported once for this set and reason)") in errors(log)[0]
    # None of it went through a shell.
    assert "new child[" not in log, log

    # The table deleted: one ERR, the other sets go on. Made again: its sets
    # fill again.
    rig.nft("delete table ip fw4")
    since = d.mark()
    ask(d, rig, server, "b.nft.blk.test")
    d.wait_log(r"nftables add to \[ip fw4 s\] refused: no such table", since=since)
    d.wait_log(r"nftables add to \[ip fw4 it\] refused: no such table", since=since)
    rig.nft(FW4)
    ask(d, rig, server, *BLACKLIST)
    assert wait_values(rig, "ip", "fw4", "s", LISTED) == LISTED
    assert wait_values(rig, "ip", "fw4", "it", LISTED) == LISTED
    assert len(errors(d.log())) == 3, errors(d.log())
    assert d.alive()
    assert d.stop() == 0, d.log()


COUNTED = """
table inet fw {
  set web { type ipv4_addr; flags interval, timeout; timeout 1h; }
  chain through {
    type filter hook forward priority 0; policy accept;
    ip daddr @web counter
  }
}
"""


def counted(rig):
    """The packets the forwarding rule that matches the set has counted."""
    for o in rig.nft_json("chain", "inet", "fw", "through"):
        for x in o.get("rule", {}).get("expr", []):
            if "counter" in x:
                return x["counter"]["packets"]
    raise AssertionError("no counter in the forwarding chain")


def send_one(rig, addr):
    """One ping from client A to addr, through the gateway (the server
    namespace does not answer it)."""
    rig.netns(rig.cli_ns, "ping", "-n", "-q", "-c", "1", "-W", "1", "-I", rig.client_a, addr,
              check=False)


def test_a_packet_to_a_filled_address_is_counted_by_the_sets_rule(rig, daemon, extra_dns,
                                                                   tmp_path):
    rig.nft(COUNTED)
    server = extra_dns([("web.nft.blk.test", "203.0.113.70"),
                        ("other.nft.blk.test", "203.0.113.71")])
    rules = Rules(tmp_path, rig)
    rules.group("web", "@inet fw web", "web.nft.blk")
    d = start(daemon, rig, rules)

    # Before the answer the address is not in the set.
    send_one(rig, "203.0.113.70")
    assert counted(rig) == 0
    ask(d, rig, server, "web.nft.blk.test")
    assert wait_values(rig, "inet", "fw", "web", ["203.0.113.70"]) == ["203.0.113.70"]
    send_one(rig, "203.0.113.70")
    assert counted(rig) == 1
    # An answer of a name no rule selects puts nothing there.
    assert dig_at(rig, server, "other.nft.blk.test") == ["203.0.113.71"]
    send_one(rig, "203.0.113.71")
    assert counted(rig) == 1
    assert values(rig, "inet", "fw", "web") == ["203.0.113.70"]
    assert errors(d.log()) == [], d.log()
    assert d.stop() == 0, d.log()
