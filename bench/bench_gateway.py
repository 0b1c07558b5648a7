#!/usr/bin/python3
"""What a gateway really carries, counted on the rig (scripts/netns-rig):
the daemon runs in the gateway namespace on the client-side interface, and
real clients in the client namespace ask real servers in the server
namespace.

Rows printed (markdown, to stdout; details to stderr):

  - TLS servers that send TCP timestamps (the kernel's default, kept on in
    the server namespace): handshakes whose ServerHello marked the name, of
    HANDSHAKES;
  - `dig +tcp` answers learned with --tcp_answers: names whose address the
    lookup socket then answers, of NAMES (one dig process, a TCP connection
    per name);
  - an answer of 150 addresses that reaches the client in IP fragments:
    addresses the lookup socket answers, of 150.

These are counts, not times: each row's goal is all of them.

Usage: bench_gateway.py --namelens BIN [--names N] [--handshakes N]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))
os.environ.setdefault("NAMELENS_SOURCE_DIR", str(ROOT))

# The extra server of the names and of the big answer, on an address of its
# own in the server namespace (as the system tests' extra dnsmasq).
EXTRA_DNS = "198.51.100.60"
FRAG_ADDRESSES = 150


def say(*a):
    print(*a, file=sys.stderr, flush=True)


def name_of(i):
    return f"n{i}.blk.test"


def address_of(i):
    return f"10.97.{i // 250}.{i % 250 + 1}"


def frag_address(i):
    return f"10.98.{i // 250}.{i % 250 + 1}"


class Bench:
    def __init__(self, tmp):
        self.tmp = Path(tmp)
        self.rig = None
        self.extra = None
        self.daemon = None

    def up(self, names):
        from rig import Rig, state_dir_of
        self.rig = Rig(None)
        self.rig.state = state_dir_of(self.rig.id)
        self.rig.up()
        rig = self.rig
        hosts = self.tmp / "hosts"
        lines = [f"{address_of(i)} {name_of(i)}\n" for i in range(names)]
        lines += [f"{frag_address(i)} frag.blk.test\n" for i in range(FRAG_ADDRESSES)]
        hosts.write_text("".join(lines))
        rig.netns(rig.srv_ns, "ip", "addr", "add", f"{EXTRA_DNS}/24", "dev", "srv0")
        log = open(self.tmp / "dnsmasq.log", "wb")
        self.extra = subprocess.Popen(
            ["ip", "netns", "exec", rig.srv_ns, "dnsmasq", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", "--no-poll", "--keep-in-foreground", "--user=root", "--group=root",
             f"--listen-address={EXTRA_DNS}", "--bind-interfaces", "--port=53",
             "--local=/blk.test/", f"--addn-hosts={hosts}", "--cache-size=0",
             "--edns-packet-max=4096", f"--pid-file={self.tmp / 'dnsmasq.pid'}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 20
        while f"{EXTRA_DNS}:53" not in rig.netns(rig.srv_ns, "ss", "-lnt").stdout:
            if self.extra.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the extra dnsmasq did not come up:\n" +
                                   (self.tmp / "dnsmasq.log").read_text())
            time.sleep(0.05)
        # The kernel's default, said out loud: the server's segments carry
        # TCP timestamps, so its TCP header is 32 bytes, not 20.
        rig.netns(rig.srv_ns, "sysctl", "-q", "-w", "net.ipv4.tcp_timestamps=1")

    def start_daemon(self):
        from daemon import Daemon
        iface = self.tmp / "interfaces"
        iface.write_text(self.rig.client_if + "\n")
        d = Daemon(self.tmp, args=("-i", iface, "--tcp_answers", "--no_query_log"),
                   netns=self.rig.gw_ns, debug=7)
        self.daemon = d
        d.start(timeout=30)
        d.wait_log(rf"ready sniff on {self.rig.client_if}\(fd = \d+\)", timeout=30)
        return d

    def down(self):
        if self.daemon:
            self.daemon.cleanup()
        if self.extra and self.extra.poll() is None:
            self.extra.terminate()
            try:
                self.extra.wait(10)
            except subprocess.TimeoutExpired:
                self.extra.kill()
        if self.rig:
            self.rig.down()

    # -- rows ------------------------------------------------------------

    def tls(self, handshakes):
        """Each handshake's ServerHello must give one "is SSL connection"
        line for the TLS name (the name is answered first, so it is cached)."""
        rig, d = self.rig, self.daemon
        rig.dig(rig.tls_name)
        d.wait_log(rf"insert mapping [\d.]+ -> {re.escape(rig.tls_name)}")
        line = rf"{re.escape(rig.tls_name)} is SSL connection"
        marked = 0
        for _ in range(handshakes):
            since = d.mark()
            rig.tls_handshake()
            try:
                d.wait_log(line, timeout=3, since=since)
                marked += 1
            except AssertionError:
                pass
        return marked

    def tcp_answers(self, names):
        """One dig process asks for every name over TCP (+tcp: a connection
        per name); then each (client, address) is looked up. Done in chunks,
        well inside the names' 30 s lifetime."""
        rig, d = self.rig, self.daemon
        learned = 0
        chunk = 200
        for start in range(0, names, chunk):
            idx = range(start, min(names, start + chunk))
            batch = self.tmp / "batch"
            batch.write_text("".join(f"{name_of(i)} A\n" for i in idx))
            r = rig.netns(rig.cli_ns, "dig", f"@{EXTRA_DNS}", "-b", rig.client_a, "+tcp",
                          "+tries=1", "+time=3", "+short", "-f", str(batch), timeout=120)
            got = set(r.stdout.split())
            want = [address_of(i) for i in idx]
            missing = [a for a in want if a not in got]
            if missing:
                say(f"tcp: the server did not answer {len(missing)} names, e.g. {missing[:3]}")
            # The last answer's mapping shows the capture has caught up.
            try:
                d.wait_log(rf"insert mapping {re.escape(want[-1])} -> ", timeout=5)
            except AssertionError:
                pass
            for i in idx:
                if d.lookup(rig.client_a, address_of(i)) == name_of(i):
                    learned += 1
        return learned

    def fragments(self):
        rig, d = self.rig, self.daemon
        r = rig.netns(rig.cli_ns, "dig", f"@{EXTRA_DNS}", "-b", rig.client_a, "+bufsize=4096",
                      "+ignore", "+tries=1", "+time=3", "+short", "frag.blk.test", timeout=60)
        addrs = [frag_address(i) for i in range(FRAG_ADDRESSES)]
        if sorted(r.stdout.split()) != sorted(addrs):
            say("fragments: the client did not get the whole answer")
        try:
            d.wait_log(r"answer of \d+ bytes put together from its fragments", timeout=5)
        except AssertionError:
            say("fragments: no reassembly line")
        return sum(1 for a in addrs if d.lookup(rig.client_a, a) == "frag.blk.test")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--namelens", required=True)
    ap.add_argument("--names", type=int, default=1000)
    ap.add_argument("--handshakes", type=int, default=20)
    a = ap.parse_args()
    if a.names < 1 or a.names > 60000 or a.handshakes < 1 or a.handshakes > 1000:
        sys.exit("bench_gateway: --names 1-60000, --handshakes 1-1000")
    os.environ["NAMELENS_BIN"] = a.namelens
    for tool in ("dig", "dnsmasq", "openssl", "ip"):
        if shutil.which(tool) is None:
            sys.exit(f"bench_gateway: {tool} not found (scripts/deps installs it)")
    tmp = tempfile.mkdtemp(prefix="nl-gw-", dir="/tmp")
    b = Bench(tmp)
    try:
        b.up(a.names)
        b.start_daemon()
        tls = b.tls(a.handshakes)
        say(f"tls: {tls}/{a.handshakes}")
        tcp = b.tcp_answers(a.names)
        say(f"tcp: {tcp}/{a.names}")
        frag = b.fragments()
        say(f"fragments: {frag}/{FRAG_ADDRESSES}")
    finally:
        b.down()
        shutil.rmtree(tmp, ignore_errors=True)

    def row(what, got, total):
        print(f"| {what} | {got}/{total} | — | — | {total}/{total} | "
              f"{'yes' if got == total else 'no'} |")
    row(f"gateway: TLS servers with TCP timestamps marked, {a.handshakes} handshakes",
        tls, a.handshakes)
    row(f"gateway: `dig +tcp` answers learned (--tcp_answers), {a.names} names", tcp, a.names)
    row(f"gateway: addresses of an answer in IP fragments learned", frag, FRAG_ADDRESSES)


if __name__ == "__main__":
    main()
