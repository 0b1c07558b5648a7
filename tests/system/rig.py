"""The network-namespace rig of scripts/netns-rig, seen from pytest.

A Rig is three namespaces (client, gateway, server) with a DNS server and a
TLS server in the server namespace; the daemon runs in the gateway namespace
and captures on the client-side interface `gwc0`. The `rig` fixture builds a
fresh rig with a per-run id and always tears it down, also when the test or
the set-up fails.

Clients run in the client namespace: `dig` for DNS questions from either
client address, `openssl s_client` for a TLS handshake. The gateway has
nftables: `nft()` loads a ruleset there, `nft_json()` reads it back.
"""

import itertools
import json
import os
import re
import shutil
import subprocess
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

    def _run(self, *args, check=True, timeout=60):
        r = subprocess.run(["bash", str(rig_script()), *args, self.id, str(self.state)],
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
        return self._run("down", check=False)

    def relink_client(self):
        """Re-creates the client<->gateway veth pair (gwc0/cli0) with its
        addresses and the client's route, after a test deleted it."""
        self._run("relink")

    # -- facts ---------------------------------------------------------

    cli_ns = property(lambda self: self.facts["CLI_NS"])
    gw_ns = property(lambda self: self.facts["GW_NS"])
    srv_ns = property(lambda self: self.facts["SRV_NS"])
    client_a = property(lambda self: self.facts["CLIENT_A"])
    client_b = property(lambda self: self.facts["CLIENT_B"])
    client_if = property(lambda self: self.facts["GW_CLIENT_IF"])
    server_if = property(lambda self: self.facts["GW_SERVER_IF"])
    dns_server = property(lambda self: self.facts["DNS_SERVER"])
    tls_addr = property(lambda self: self.facts["TLS_ADDR"])
    tls_name = property(lambda self: self.facts["TLS_NAME"])

    def addresses(self, name):
        """The IPv4 addresses the zone answers for name, CNAMEs followed."""
        out = []
        for rtype, value, _ in self.zone.get(name.lower(), []):
            if rtype == "A":
                out.append(value)
            elif rtype == "CNAME":
                out.extend(self.addresses(value))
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

    def tls_handshake(self, name=None, addr=None):
        """One TLS handshake from the client to the server's TLS address;
        standard input is closed, so s_client leaves right after it."""
        name = name or self.tls_name
        addr = addr or self.tls_addr
        r = self.netns(self.cli_ns, "openssl", "s_client", "-connect", f"{addr}:443",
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
