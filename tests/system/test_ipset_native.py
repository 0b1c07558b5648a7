"""The blacklist's short form "$set" natively (the default; --ipset_native
says so and changes nothing): the daemon adds the answer addresses to the
kernel set through libipset, in-process, instead of running the ipset tool
through /bin/sh for each one, as it does with --ipset_tool.

The same traffic goes once through the shell path and once through the
native path, each daemon into a set of its own: the sets end alike, and so
do the namelens_ipset_log rows, and the native run starts no child for the
short form. Then the refusals: a set that does not exist and sets of types
that cannot take a plain IPv4 address each give one ERR line however many
addresses hit them, the daemon runs on, and a pattern group's command still
goes through the shell.

The rig, the extra dnsmasq, the per-run kernel sets and the rule files are
those of test_rules.py; every set made here is destroyed at the end."""

import itertools
import os
import re
import socket

from rig import rig  # noqa: F401  (fixture)
from test_rules import (  # noqa: F401  (fixtures: sets, extra_dns)
    Rules, builtin_ipset_tool, dig_at, extra_dns, sets)

_serial = itertools.count()
WAIT = 30

# Three blacklisted names of several addresses each; one address excluded.
RECORDS = [("a.blk.test", "10.97.0.1"), ("a.blk.test", "10.97.0.2"), ("a.blk.test", "10.97.0.3"),
           ("b.blk.test", "10.97.1.1"), ("b.blk.test", "10.97.1.2"),
           ("c.blk.test", "10.97.2.1"), ("c.blk.test", "10.97.2.2"), ("c.blk.test", "10.97.2.99")]
BLACKLIST = ["a.blk.test", "b.blk.test", "c.blk.test"]
EXCLUDED = "10.97.2.99"
# a.blk.test is answered twice: the second answer runs its commands again.
TRAFFIC = ["a.blk.test", "b.blk.test", "c.blk.test", "a.blk.test"]

ROWS_SQL = "SELECT src_ip, query, ipset FROM namelens_ipset_log WHERE ipset=%s"


def addresses_of(name):
    return sorted(a for n, a in RECORDS if n == name)


def kept(name):
    return [a for a in addresses_of(name) if a != EXCLUDED]


def start(daemon, rig, rules, native):
    """A daemon in the gateway namespace at -d 8, where every command the
    runner is handed shows as a "command = [...]" line."""
    args = rules.args() if native else (*rules.args(), "--ipset_tool")
    d = daemon(args=args, netns=rig.gw_ns, debug=8)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    # From here on the query log's queue keeps ipset records.
    d.wait_log(r"ready sniff on any\(fd = \d+\)")
    return d


def ask_all(d, rig, server, names):
    for name in names:
        since = d.mark()
        assert sorted(dig_at(rig, server, name)) == addresses_of(name), name
        d.wait_log(rf"\[{re.escape(name)}\] Match blacklist \[", since=since)


def rows_of(mysql_sandbox, db, setname, count):
    """The set's namelens_ipset_log rows once count of them are there, as
    sorted (client, query) pairs."""
    rows = mysql_sandbox.wait_rows(db, ROWS_SQL, lambda r: len(r) >= count, args=(setname,),
                                   timeout=WAIT)
    return sorted((socket.inet_ntoa(r[0]), r[1]) for r in rows)


def shell_commands_for(log, tool, setname):
    return re.findall(rf"command = \[{re.escape(tool)} -A {re.escape(setname)} ", log)


def errors(log):
    return [l for l in log.splitlines() if "[ERR]" in l]


def test_native_and_shell_paths_give_the_same_sets_and_rows(rig, daemon, sets, extra_dns,
                                                            tmp_path, mysql_sandbox,
                                                            query_log_db):
    tool = builtin_ipset_tool()
    server = extra_dns(RECORDS)
    want_members = sorted(a for n in BLACKLIST for a in kept(n))
    # One row per address that reaches the set, for every answer.
    want_rows = sorted((rig.client_a, n) for n in TRAFFIC for _ in kept(n))

    results = {}
    for native in (False, True):
        setname = sets.create("n" if native else "s")
        root = tmp_path / ("native" if native else "shell")
        root.mkdir()
        rules = Rules(root, rig)
        rules.exclude.write_text(EXCLUDED + "\n")
        rules.blacklist("bl", BLACKLIST, [f"${setname}"])
        d = start(daemon, rig, rules, native)
        ask_all(d, rig, server, TRAFFIC)
        members = sets.wait_members(setname, want_members)
        rows = rows_of(mysql_sandbox, query_log_db, setname, len(want_rows))
        assert d.alive()
        assert d.stop() == 0, d.log()
        log = d.log()
        # Nothing more arrives after the stop: the count above was the whole.
        rows_after = rows_of(mysql_sandbox, query_log_db, setname, 0)
        results[native] = (members, rows, rows_after, log, setname)

    shell, native = results[False], results[True]
    assert shell[0] == native[0] == want_members
    assert EXCLUDED not in native[0]
    assert shell[1] == shell[2] == native[1] == native[2] == want_rows
    # The shell path hands the runner one ipset command per address; the
    # native path none, and starts no child at all.
    assert shell_commands_for(shell[3], tool, shell[4])
    assert "new child[" in shell[3]
    assert shell_commands_for(native[3], tool, native[4]) == []
    assert "new child[" not in native[3], native[3]
    for run in (shell, native):
        assert errors(run[3]) == [], run[3]


def create_set(sets, tag, *kind):
    """A set of the given type in the gateway namespace, destroyed with the
    others at the end."""
    name = f"nlset{os.getpid()}v{next(_serial)}{tag}"[:31]
    sets._ipset("create", name, *kind)
    sets.names.append(name)
    return name


def test_native_refusals_are_reported_once_and_the_daemon_runs_on(rig, daemon, sets, extra_dns,
                                                                  tmp_path, mysql_sandbox,
                                                                  query_log_db):
    tool = builtin_ipset_tool()
    good = sets.create("ok")
    group_set = sets.create("grp")
    # Sets that exist but cannot take a plain IPv4 address, and one that
    # does not exist at all.
    wrong = {
        create_set(sets, "port", "hash:ip,port"): "Second element is missing",
        create_set(sets, "six", "hash:ip", "family", "inet6"): "IPv6",
    }
    missing = f"nlset{os.getpid()}v{next(_serial)}nosuch"[:31]
    assert sets._ipset("list", missing, "-n", check=False).returncode != 0
    refused = [missing, *wrong]

    server = extra_dns(RECORDS)
    rules = Rules(tmp_path, rig)
    # The good set last: its rows are then queued after the refused sets'.
    rules.blacklist("bl", BLACKLIST, [*(f"${s}" for s in refused), f"${good}"])
    rules.group("multi", f"{tool} -A {group_set} $IP", "multi.nl")
    d = start(daemon, rig, rules, native=True)

    # Every name, then all of them again: eight addresses hit each refusing
    # set, then eight more.
    ask_all(d, rig, server, BLACKLIST)
    all_addresses = sorted(a for _, a in RECORDS)
    assert sets.wait_members(good, all_addresses) == all_addresses
    ask_all(d, rig, server, BLACKLIST)
    # Once the good set's rows are all there, every add has been tried.
    rows_of(mysql_sandbox, query_log_db, good, 2 * len(RECORDS))

    log = d.log()
    for s in refused:
        lines = [l for l in errors(log) if f"ipset add to [{s}] refused: " in l]
        assert len(lines) == 1, (s, errors(log))
        assert lines[0].endswith("(reported once for this set and reason)"), lines[0]
    assert "does not exist" in next(l for l in errors(log) if f"[{missing}]" in l)
    for s, reason in wrong.items():
        assert reason in next(l for l in errors(log) if f"[{s}]" in l), (s, errors(log))
    assert len(errors(log)) == len(refused), errors(log)
    # The records are queued whatever the kernel said.
    for s in refused:
        assert len(rows_of(mysql_sandbox, query_log_db, s, 2 * len(RECORDS))) == \
            2 * len(RECORDS), s
    # None of the short forms went to the shell.
    for s in (good, *refused):
        assert shell_commands_for(log, tool, s) == [], s

    # The daemon runs on: lookups are answered, and a pattern group's
    # command still runs through the shell.
    assert d.alive()
    assert d.lookup(rig.client_a, "10.97.1.2") == "b.blk.test"
    since = d.mark()
    multi = rig.dig("multi.nl.test")
    assert sorted(sets.wait_members(group_set, multi)) == sorted(rig.addresses("multi.nl.test"))
    d.wait_log(rf"new child\[fd=\d+\] for command = \[{re.escape(tool)} -A {group_set} ",
               since=since)
    assert len(errors(d.log())) == len(refused), errors(d.log())
    assert d.stop() == 0, d.log()
