#!/usr/bin/python3
"""The query log against a central MariaDB: the server in a rig's server
namespace (scripts/netns-rig, scripts/mysql-sandbox) on TCP with TLS and a
CA of its own, the gateway's daemon reaching it over a link of its own.

This kernel has no tc netem; the link's delay is made by the rig's delay
relay in the server namespace (tests/system/rig.py), which holds each
direction's bytes for half the round trip, and a dead link by a blackhole
route for the server's replies. The single-row floor pays the same relay.

Rows printed (markdown, to stdout; details to stderr):

  - writer rows/s over TCP+TLS without delay and 1 ms away, against the
    single-row prepared loop on the same link (bench_dblog, run in the
    gateway namespace);
  - steady load: RATE forwarded queries a second for SECONDS through the
    daemon, the server 1 ms away: rows stamped by their answer / answered
    queries, and whether db_queue was ever full;
  - GATEWAYS daemons on as many rigs, each tagged with its name, RATE_EACH
    queries a second each, into the one server 1 ms away: every row of each;
  - the link dead for DROP seconds under load: ERR and NOTICE lines, how
    soon rows come back after the link, and the lookups meanwhile.

Usage: bench_dblog_remote.py --namelens BIN --bench-dblog BIN [--seconds S]
       [--rate N] [--gateways N] [--rate-each N] [--drop S] [--records N]
       [--floor-records N] [--runs N]
       bench_dblog_remote.py load SERVER SOURCE RATE SECONDS PREFIX  (one load
       generator, run inside a client namespace; prints "sent answered")
"""

import argparse
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))
os.environ.setdefault("NAMELENS_SOURCE_DIR", str(ROOT))

RELAY_PORT = 3307


def say(*a):
    print(*a, file=sys.stderr, flush=True)


# -- the load generator (inside a client namespace) --------------------------

def query(ident, name):
    out = struct.pack(">HHHHHH", ident & 0xFFFF, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0" + struct.pack(">HH", 1, 1)


def load(server, source, rate, seconds, prefix):
    """Sends `rate` queries a second for `seconds`, each for a name of its
    own under nl.test (the server answers every one, most with NXDOMAIN),
    and counts the answers; prints "sent answered"."""
    rate, seconds = float(rate), float(seconds)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.setblocking(False)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    total = int(rate * seconds)
    start = time.monotonic()
    sent = answered = 0
    while True:
        now = time.monotonic()
        due = min(total, int((now - start) * rate) + 1)
        while sent < due:
            try:
                s.sendto(query(sent, f"{prefix}{sent}.nl.test"), (server, 53))
            except BlockingIOError:
                break
            sent += 1
        while True:
            try:
                s.recv(512)
                answered += 1
            except BlockingIOError:
                break
        if sent >= total and (answered >= total or now - start > seconds + 2):
            break
        select.select([s], [], [], 0.001)
    print(sent, answered)


# -- the rigs ------------------------------------------------------------

def netns_out(ns, *cmd, timeout=600):
    r = subprocess.run(["ip", "netns", "exec", ns, *map(str, cmd)], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} in {ns} failed ({r.returncode}):\n"
                           f"{r.stdout}{r.stderr}")
    return r.stdout


class Setup:
    """Rigs, their database links and the one server, torn down by close()."""

    def __init__(self, gateways):
        from mysql import Sandbox, remove_stale_sandboxes
        from rig import Rig, remove_stale_rigs, state_dir_of
        remove_stale_rigs()
        remove_stale_sandboxes()
        self.rigs, self.daemons, self.sb = [], [], None
        self.tmp = Path(subprocess.check_output(["mktemp", "-d", "/tmp/nl-bench-XXXXXX"],
                                                text=True).strip())
        try:
            for i in range(gateways):
                r = Rig(None)
                r.state = state_dir_of(r.id)
                self.rigs.append(r)
                r.up()
                r.db_link(self.rigs[0], i)
            facts = self.rigs[0].db
            self.sb = Sandbox(tcp=facts["DB_ADDR"], tls=True, netns=facts["DB_NS"]).start()
        except BaseException:
            self.close()
            raise

    def env(self, database, delay_ms, **extra):
        """Settings for database through the relay with delay_ms; None for
        delay_ms: straight to the server."""
        env = {**self.sb.env(database), **extra}
        if delay_ms is not None:
            self.rigs[0].db_delay(RELAY_PORT, 3306, delay_ms)
            env["NAMELENS_DB_PORT"] = str(RELAY_PORT)
        return env

    def daemon(self, rig, env):
        from daemon import Daemon
        iface = self.tmp / f"interfaces-{rig.id}"
        iface.write_text(rig.client_if + "\n")
        d = Daemon(self.tmp, args=("-i", iface), netns=rig.gw_ns, debug=6, env=env)
        self.daemons.append(d)
        d.start(timeout=30)
        d.wait_log(r"ready sniff on any\(fd = \d+\)", timeout=30)
        d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)", timeout=30)
        return d

    def close(self):
        """Tears everything down; False when a daemon's log holds a
        sanitizer report (printed to stderr)."""
        clean = True
        for d in self.daemons:
            try:
                d.stop(timeout=15)
            except AssertionError:
                pass
            d.cleanup()
            report = d.sanitizer_report()
            if report:
                say(f"sanitizer report of {' '.join(d.cmd)}:\n{report}\n--- log ---\n{d.log()}")
                clean = False
        if self.rigs:
            self.rigs[0].db_relay_stop()
        if self.sb:
            self.sb.remove()
        for r in reversed(self.rigs):
            r.down()
        subprocess.run(["rm", "-rf", str(self.tmp)])
        return clean


def start_load(rig, rate, seconds, prefix):
    return subprocess.Popen(["ip", "netns", "exec", rig.cli_ns, sys.executable, __file__, "load",
                             rig.dns_server, rig.client_a, str(rate), str(seconds), prefix],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)


def end_load(proc):
    out, _ = proc.communicate(timeout=600)
    sent, answered = map(int, out.split())
    return sent, answered


def stamped(sb, db, prefix, gateway=None):
    sql = "SELECT COUNT(*) FROM namelens_log WHERE query LIKE %s AND r_datetime<>0"
    args = [f"{prefix}%"]
    if gateway:
        sql += " AND gateway=%s"
        args.append(gateway)
    return sb.rows(db, sql, args)[0][0]


def settle(sb, db, prefix, want, gateway=None, seconds=30):
    """Waits until `want` rows of prefix are stamped (or the time is up);
    returns the count."""
    deadline = time.monotonic() + seconds
    while True:
        n = stamped(sb, db, prefix, gateway)
        if n >= want or time.monotonic() > deadline:
            return n
        time.sleep(0.2)


# -- the measurements ----------------------------------------------------

def writer_rows(setup, a):
    db = setup.sb.new_database("writer")
    rows = []
    for delay in (None, 1.0):
        env = {**os.environ, **setup.env(db, delay)}
        cmd = ["ip", "netns", "exec", setup.rigs[0].gw_ns, a.bench_dblog, "--records",
               str(a.records), "--runs", str(a.runs), "--delay-ms", str(delay or 0)]
        if delay:
            cmd += ["--floor-records", str(a.floor_records)]
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
                           timeout=1800)
        say(r.stderr.strip())
        if r.returncode != 0:
            raise RuntimeError(f"bench_dblog failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        rows += r.stdout.strip().splitlines()
    return rows


def steady_row(setup, a):
    db = setup.sb.new_database("steady")
    rig = setup.rigs[0]
    d = setup.daemon(rig, setup.env(db, 1.0, NAMELENS_DB_GATEWAY="gw-0"))
    prefix = f"s{os.getpid()}q"
    sent, answered = end_load(start_load(rig, a.rate, a.seconds, prefix))
    rows = settle(setup.sb, db, prefix, answered)
    full = len(re.findall(r"db_queue full", d.log()))
    d.stop(timeout=15)
    share = 100.0 * rows / answered if answered else 0.0
    say(f"steady: {sent} sent, {answered} answered, {rows} rows stamped, {full} queue-full lines")
    met = rows == answered and full == 0
    return (f"| remote: {a.rate} forwarded queries/s for {a.seconds:g} s, server 1 ms away over TLS:"
            f" rows stamped / answered queries | {share:.1f} % ({rows} of {answered}; "
            f"{sent} sent), queue {'never full' if full == 0 else f'full ({full} warnings)'} "
            f"| — | — | 100 %, queue never full | {'yes' if met else 'no'} |")


def gateways_row(setup, a):
    db = setup.sb.new_database("fleet")
    daemons = [setup.daemon(r, setup.env(db, 1.0, NAMELENS_DB_GATEWAY=f"gw-{i}"))
               for i, r in enumerate(setup.rigs)]
    prefix = f"f{os.getpid()}q"
    loads = [start_load(r, a.rate_each, a.seconds, prefix) for r in setup.rigs]
    results = [end_load(p) for p in loads]
    per = []
    for i, (sent, answered) in enumerate(results):
        per.append((settle(setup.sb, db, prefix, answered, gateway=f"gw-{i}"), answered))
    untagged = setup.sb.rows(db, "SELECT COUNT(*) FROM namelens_log WHERE gateway NOT LIKE 'gw-%'")
    for d in daemons:
        d.stop(timeout=15)
    say(f"gateways: (rows, answered) per gateway {per}, untagged {untagged[0][0]}")
    met = all(r == n for r, n in per) and untagged[0][0] == 0
    rows, answered = sum(r for r, _ in per), sum(n for _, n in per)
    return (f"| remote: {len(setup.rigs)} gateways (a rig each) into one server 1 ms away, "
            f"{a.rate_each} queries/s each for {a.seconds:g} s: rows stamped and tagged with their "
            f"gateway / answered queries | {100.0 * rows / max(answered, 1):.1f} % ({rows} of "
            f"{answered}; worst gateway {min(r / max(n, 1) for r, n in per) * 100:.1f} %) | — | — "
            f"| every row, each tagged with its gateway | {'yes' if met else 'no'} |")


def drop_row(setup, a):
    db = setup.sb.new_database("drop")
    rig = setup.rigs[0]
    d = setup.daemon(rig, setup.env(db, 1.0, NAMELENS_DB_GATEWAY="gw-0"))
    # An answer for the lookups to find while the link is dead.
    netns_out(rig.cli_ns, "dig", f"@{rig.dns_server}", "-b", rig.client_a, "one.nl.test", "+short")
    address = rig.addresses("one.nl.test")[0]
    deadline = time.monotonic() + 10
    while d.lookup(rig.client_a, address) != "one.nl.test" and time.monotonic() < deadline:
        time.sleep(0.05)
    prefix = f"d{os.getpid()}q"
    # Load from 3 s before the drop to 5 s after it.
    proc = start_load(rig, a.rate_each, a.drop + 8, prefix)
    time.sleep(3)
    since = d.mark()
    rig.db_link_down()
    lookups, answered_lookups, worst = 0, 0, 0.0
    until = time.monotonic() + a.drop
    while time.monotonic() < until:
        t0 = time.monotonic()
        ok = d.lookup(rig.client_a, address) == "one.nl.test"
        worst = max(worst, time.monotonic() - t0)
        lookups += 1
        answered_lookups += ok
        time.sleep(0.05)
    before = setup.sb.rows(db, "SELECT COUNT(*) FROM namelens_log")[0][0]
    rig.db_link_up()
    back_at = time.monotonic()
    resumed = None
    while time.monotonic() - back_at < 30:
        if setup.sb.rows(db, "SELECT COUNT(*) FROM namelens_log")[0][0] > before:
            resumed = time.monotonic() - back_at
            break
        time.sleep(0.02)
    end_load(proc)
    try:
        d.wait_log(r"database connection back: \d+ records dropped", since=since, timeout=20)
    except AssertionError:
        pass
    log = d.log()[since:]
    errs = re.findall(r"\[ERR\].*", log)
    notices = re.findall(r"\[NOTICE\].*database connection back: (\d+) records dropped", log)
    d.stop(timeout=15)
    say(f"drop: ERR lines {errs}, NOTICE counts {notices}, rows back after {resumed} s, "
        f"lookups {answered_lookups}/{lookups}, worst {worst * 1000:.1f} ms")
    met = (len(errs) == 1 and "database connection lost" in errs[0] and len(notices) == 1
           and resumed is not None and resumed <= 2.0 and answered_lookups == lookups)
    back = f"{resumed:.2f} s" if resumed is not None else "never"
    return (f"| remote: link dead {a.drop:g} s under {a.rate_each} queries/s, server 1 ms away | "
            f"{len(errs)} ERR, {len(notices)} NOTICE ({notices[0] if notices else '?'} dropped), "
            f"rows back {back} after the link; lookups answered {answered_lookups}/{lookups}, "
            f"worst {worst * 1000:.1f} ms | — | — | one ERR, one NOTICE with the count, rows "
            f"within 2 s, lookups unaffected | {'yes' if met else 'no'} |")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "load":
        if len(sys.argv) != 7:
            sys.exit("usage: bench_dblog_remote.py load SERVER SOURCE RATE SECONDS PREFIX")
        load(*sys.argv[2:])
        return 0
    p = argparse.ArgumentParser()
    p.add_argument("--namelens", required=True)
    p.add_argument("--bench-dblog", required=True)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--rate", type=int, default=5000)
    p.add_argument("--gateways", type=int, default=5)
    p.add_argument("--rate-each", type=int, default=2000)
    p.add_argument("--drop", type=float, default=10)
    p.add_argument("--records", type=int, default=50000)
    p.add_argument("--floor-records", type=int, default=3000)
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    if os.geteuid() != 0:
        print("| remote query log | not run: needs root (network namespaces) | | | | |")
        return 0
    os.environ["NAMELENS_BIN"] = a.namelens
    setup = Setup(a.gateways)
    clean = False
    try:
        rows = writer_rows(setup, a)
        rows.append(steady_row(setup, a))
        rows.append(gateways_row(setup, a))
        rows.append(drop_row(setup, a))
    finally:
        clean = setup.close()
    print("\n".join(rows))
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
