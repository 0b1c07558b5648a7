"""The network-namespace rig of scripts/netns-rig, seen from pytest.

A Rig is three namespaces (client, gateway, server) with a DNS server and a
TLS server in the server namespace; the daemon runs in the gateway namespace
and captures on the client-side interface `gwc0`. The `rig` fixture builds a
fresh rig with a per-run id and always tears it down, also when the test or
the set-up fails.

Clients run in the client namespace: `dig` for DNS questions from either
client address, `openssl s_client` for a TLS handshake. The gateway has
nftables: `nft()` loads a ruleset there, `nft_json()` reads it back.

A database server of the query log can sit in the server namespace behind
a link of its own (Rig.db_link), so that what is done to that link touches
no DNS traffic: a round-trip delay (Rig.db_delay: this kernel has no tc
netem, so a small TCP relay in the server namespace holds each direction's
bytes for half the delay; run as `rig.py delay-relay ...`), and a dead link
(Rig.db_link_down: the server's replies are dropped by a blackhole route,
so the gateway sees neither answers nor connection set-ups).
"""

import collections
import itertools
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

_serial = itertools.count()

TOOLS = ("ip", "dnsmasq", "openssl", "dig", "ss", "nft")


def source_dir():
    env = os.environ.get("NAMELENS_SOURCE_DIR")
    return Path(env) if env else Path(__file__).resolve().parents[2]


def rig_script():
    return source_dir() / "scripts" / "netns-rig"


class RigError(AssertionError):
    pass


class Rig:
    def __init__(self, state_dir, rig_id=None):
        self.id = rig_id or f"{os.getpid()}x{next(_serial)}"
        self.state = Path(state_dir) if state_dir else None
        self.facts = {}
        # name -> list of (type, value, ttl), from the rig's zone.txt
        self.zone = {}

    def _run(self, *args, check=True, timeout=60, extra=()):
        r = subprocess.run(["bash", str(rig_script()), *args, self.id, str(self.state), *extra],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=timeout)
        if check and r.returncode != 0:
            raise RigError(f"netns-rig {args[0]} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        return r

    def up(self):
        self._run("up")
        for line in (self.state / "rig.env").read_text().splitlines():
            key, _, value = line.partition("=")
            self.facts[key] = value
        for line in (self.state / "zone.txt").read_text().splitlines():
            rtype, name, value, ttl = line.split()
            self.zone.setdefault(name, []).append((rtype, value, int(ttl)))
        return self

    def down(self):
        if self.__dict__.get("relays"):
            self.db_relay_stop()
        return self._run("down", check=False)

    def relink_client(self):
        """Re-creates the client<->gateway veth pair (gwc0/cli0) with its
        addresses and the client's route, after a test deleted it."""
        self._run("relink")

    def db_link(self, server=None, n=0):
        """Links this gateway to the database address in the server
        namespace of rig `server` (default: this rig) as link number n.
        Returns the facts: DB_ADDR (where the server listens), DB_NS (its
        namespace), GW_DB_IF and SRV_DB_IF (the two ends). The link goes
        with either namespace."""
        if shutil.which("tc") is None:
            raise RigError("the database link needs tc (iproute2)")
        server = server or self
        out = self._run("dblink", extra=(server.id, str(n))).stdout
        facts = dict(line.partition("=")[::2] for line in out.splitlines() if "=" in line)
        self.db = facts
        return facts

    def db_delay(self, relay_port, target_port, delay_ms):
        """Sets the round-trip delay of connections to DB_ADDR:relay_port,
        which a relay in the server namespace (started on first use, ended
        with the rig or by db_relay_stop) passes on to DB_ADDR:target_port."""
        control = self.state / f"relay-{relay_port}.delay"
        tmp = control.with_suffix(".tmp")
        tmp.write_text(f"{delay_ms}\n")
        tmp.replace(control)
        relays = self.__dict__.setdefault("relays", {})
        if relay_port in relays:
            return
        addr = self.db["DB_ADDR"]
        log = open(self.state / f"relay-{relay_port}.log", "wb")
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.db["DB_NS"], sys.executable, str(Path(__file__).resolve()),
             "delay-relay", f"{addr}:{relay_port}", f"{addr}:{target_port}", str(control)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        relays[relay_port] = proc
        deadline = time.monotonic() + 10
        while "listening" not in (self.state / f"relay-{relay_port}.log").read_text():
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RigError("the delay relay did not start: " +
                               (self.state / f"relay-{relay_port}.log").read_text())
            time.sleep(0.02)

    def db_relay_stop(self):
        """Ends the delay relays this rig started, by PID."""
        for proc in self.__dict__.pop("relays", {}).values():
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    def _db_blackhole(self, verb):
        n = self.db["SRV_DB_IF"][len("srvd"):]
        return self.netns(self.db["DB_NS"], "ip", "route", verb, "blackhole", f"198.18.{n}.1/32",
                          check=verb == "add")

    def db_link_down(self):
        """The database link goes dead: the server's packets to this gateway
        are dropped, so its connections see no replies and no new one is
        set up, as on a link that lost every packet."""
        self._db_blackhole("add")

    def db_link_up(self):
        self._db_blackhole("del")

    # -- facts ---------------------------------------------------------

    cli_ns = property(lambda self: self.facts["CLI_NS"])
    gw_ns = property(lambda self: self.facts["GW_NS"])
    srv_ns = property(lambda self: self.facts["SRV_NS"])
    client_a = property(lambda self: self.facts["CLIENT_A"])
    client_b = property(lambda self: self.facts["CLIENT_B"])
    client_if = property(lambda self: self.facts["GW_CLIENT_IF"])
    server_if = property(lambda self: self.facts["GW_SERVER_IF"])
    dns_server = property(lambda self: self.facts["DNS_SERVER"])
    # The unique-local IPv6 side: the dual-stack client's two addresses,
    # the gateway's client-side address, the DNS and TLS servers'.
    client6_a = property(lambda self: self.facts["CLIENT6_A"])
    client6_b = property(lambda self: self.facts["CLIENT6_B"])
    gw_client6 = property(lambda self: self.facts["GW_CLIENT6"])
    dns_server6 = property(lambda self: self.facts["DNS_SERVER6"])
    tls_addr6 = property(lambda self: self.facts["TLS_ADDR6"])
    tls_addr = property(lambda self: self.facts["TLS_ADDR"])
    tls_name = property(lambda self: self.facts["TLS_NAME"])

    def addresses(self, name, rtype_wanted="A"):
        """The IPv4 addresses the zone answers for name, CNAMEs followed
        (rtype_wanted "AAAA": the IPv6 ones)."""
        out = []
        for rtype, value, _ in self.zone.get(name.lower(), []):
            if rtype == rtype_wanted:
                out.append(value)
            elif rtype == "CNAME":
                out.extend(self.addresses(value, rtype_wanted))
        return out

    # -- clients -------------------------------------------------------

    def netns(self, ns, *cmd, timeout=20, check=True):
        r = subprocess.run(["ip", "netns", "exec", ns, *cmd], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RigError(f"{' '.join(cmd)} in {ns} failed ({r.returncode}):\n"
                           f"{r.stdout}{r.stderr}")
        return r

    def nft(self, script):
        """Loads an nft script (`nft -f -`) in the gateway namespace."""
        r = subprocess.run(["ip", "netns", "exec", self.gw_ns, "nft", "-f", "-"], input=script,
                           capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise RigError(f"nft -f in {self.gw_ns} failed ({r.returncode}):\n{script}\n"
                           f"{r.stdout}{r.stderr}")

    def nft_json(self, *what):
        """`nft -j list WHAT...` in the gateway namespace, as the list of its
        objects (each a dict of one key: "set", "rule", ...)."""
        r = self.netns(self.gw_ns, "nft", "-j", "list", *what)
        return [o for o in json.loads(r.stdout)["nftables"] if "metainfo" not in o]

    def nft_elements(self, family, table, set_name):
        """The set's elements, each a dict: "val" (an address, or a
        {"prefix"} or {"range"} value), and "timeout" and "expires" (seconds)
        where the kernel keeps them."""
        out = []
        for o in self.nft_json("set", family, table, set_name):
            for e in o["set"].get("elem", []):
                out.append(e["elem"] if isinstance(e, dict) and "elem" in e else {"val": e})
        return out

    def dig(self, name, client=None, qtype="A"):
        """Asks the server for name from a client address; returns the
        answer lines of `dig +short` (CNAME targets and addresses)."""
        client = client or self.client_a
        r = self.netns(self.cli_ns, "dig", f"@{self.dns_server}", "-b", client, name, qtype,
                       "+tries=1", "+time=2", "+short")
        return r.stdout.split()

    def dig6(self, name, qtype="AAAA", client=None, server=None):
        """Asks over IPv6 (`dig -6`) from a client's IPv6 address; the
        answer lines of `dig +short`."""
        client = client or self.client6_a
        r = self.netns(self.cli_ns, "dig", "-6", f"@{server or self.dns_server6}", "-b", client,
                       name, qtype, "+tries=1", "+time=2", "+short")
        return r.stdout.split()

    def tls_handshake(self, name=None, addr=None):
        """One TLS handshake from the client to the server's TLS address;
        standard input is closed, so s_client leaves right after it."""
        name = name or self.tls_name
        addr = addr or self.tls_addr
        host = f"[{addr}]" if ":" in addr else addr
        r = self.netns(self.cli_ns, "openssl", "s_client", "-connect", f"{host}:443",
                       "-servername", name, check=False)
        if "CONNECTED" not in r.stdout or "Cipher is" not in r.stdout:
            raise RigError(f"no TLS handshake with {addr}:443:\n{r.stdout}{r.stderr}")
        return r.stdout


def rig_requirements():
    """An explanation of what is missing to build a rig, or None."""
    if os.geteuid() != 0:
        return "the rig needs root (network namespaces, live captures)"
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        return f"the rig needs {', '.join(missing)} (scripts/deps installs them)"
    return None


STATE_ROOT = Path("/tmp")
_RIG_NS = re.compile(r"^nl-(?:cli|gw|srv)-((\d+)x\d+)$")


def state_dir_of(rig_id):
    """Where the rig of an id keeps its state: known from the id alone, so
    that a later run can tear down what a killed run left."""
    return STATE_ROOT / f"nl-rig-{rig_id}"


def alive(pid):
    """A process of this pid exists (a zombie counts; another user's
    process too)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def wait_ended(pid, seconds=10):
    """Waits until the process has ended; a zombie that nobody reaped counts
    as ended. False when it still runs after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return True
        if state in ("Z", "X"):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def remove_stale_rigs():
    """Tears down the rigs of test processes that are no longer alive (a
    test killed by CTest's timeout never reaches its teardown). A rig id
    carries the pid of the process that made it."""
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=False)
    stale = set()
    for line in r.stdout.splitlines():
        m = _RIG_NS.match(line.split()[0]) if line.strip() else None
        if m and int(m.group(2)) != os.getpid() and not alive(int(m.group(2))):
            stale.add(m.group(1))
    for rig_id in sorted(stale):
        Rig(state_dir_of(rig_id), rig_id).down()
    return stale


@pytest.fixture
def needs_rig():
    """Fails the test (never skips) when this machine cannot build a rig."""
    why = rig_requirements()
    if why:
        pytest.fail(why, pytrace=False)


@pytest.fixture
def rig(needs_rig):
    """A fresh rig, torn down afterwards whatever happened."""
    remove_stale_rigs()
    r = Rig(None)
    r.state = state_dir_of(r.id)
    try:
        yield r.up()
    finally:
        r.down()
        shutil.rmtree(r.state, ignore_errors=True)


def delay_relay(listen, target, control):
    """Relays TCP connections from listen to target ("ADDRESS:PORT" each),
    holding the bytes of each direction for half the round-trip delay, in
    milliseconds, that the file `control` holds (read again whenever it
    changes). Runs until SIGTERM."""
    def addr(text):
        host, _, port = text.rpartition(":")
        return host, int(port)

    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(addr(listen))
    lsock.listen(128)
    lsock.setblocking(False)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("listening", flush=True)
    delay, seen = 0.0, None
    # socket -> its peer, the bytes due to go to the peer [(due, data)],
    # and whether it has ended.
    peer, outq, ended = {}, {}, set()

    def close(sock):
        other = peer.pop(sock, None)
        for s in (sock, other):
            if s is not None:
                peer.pop(s, None)
                outq.pop(s, None)
                ended.discard(s)
                s.close()

    while True:
        try:
            mtime = os.stat(control).st_mtime_ns
            if mtime != seen:
                seen = mtime
                delay = float(Path(control).read_text().split()[0]) / 1000.0
        except (OSError, ValueError, IndexError):
            pass
        now = time.monotonic()
        ready = [s for s, q in outq.items() if q and q[0][0] <= now]
        due = [q[0][0] for q in outq.values() if q]
        timeout = max(0.0, min([0.02] + [d - now for d in due]))
        readers = [lsock] + [s for s in peer if s not in ended]
        r, w, _ = select.select(readers, ready, [], timeout)
        for s in r:
            if s is lsock:
                try:
                    c, _ = lsock.accept()
                except OSError:
                    continue
                try:
                    t = socket.create_connection(addr(target), timeout=5)
                except OSError:
                    c.close()
                    continue
                for x in (c, t):
                    x.setblocking(False)
                    x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                peer[c], peer[t] = t, c
                outq[c], outq[t] = collections.deque(), collections.deque()
                continue
            if s not in peer:
                continue
            try:
                data = s.recv(65536)
            except OSError:
                close(s)
                continue
            other = peer[s]
            # What comes from s goes to its peer half a round trip later;
            # b"" marks the end.
            outq[other].append((time.monotonic() + delay / 2, data))
            if not data:
                ended.add(s)
        for s in w:
            q = outq.get(s)
            while q and q[0][0] <= time.monotonic():
                data = q[0][1]
                if not data:
                    q.popleft()
                    try:
                        s.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    if peer.get(s) in ended and s in ended:
                        close(s)
                    break
                try:
                    sent = s.send(data)
                except BlockingIOError:
                    break
                except OSError:
                    close(s)
                    break
                if sent < len(data):
                    q[0] = (q[0][0], data[sent:])
                    break
                q.popleft()


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "delay-relay":
        delay_relay(*sys.argv[2:])
    else:
        sys.exit("usage: rig.py delay-relay LISTEN_ADDRESS:PORT TARGET_ADDRESS:PORT CONTROL_FILE")
