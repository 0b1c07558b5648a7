"""namelens-lookup against the real daemon (names cached from real DNS
answers in the rig), against sockets that refuse or never answer, and with
bad command lines. Every run of the tool is checked for its private
directory: none may be left behind."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from rig import rig  # noqa: F401  (fixture)

NOBODY = 65534
# Outside the rig's answer network (203.0.113.0/24): never a cached address.
UNKNOWN_ADDR = "198.18.0.200"
TRY_HELP = "Try 'namelens-lookup --help' for more information."
O_CLOEXEC = 0o2000000


def lookup_bin():
    path = os.environ.get("NAMELENS_LOOKUP_BIN")
    if not path:
        pytest.fail("NAMELENS_LOOKUP_BIN is not set: point it at the namelens-lookup binary "
                    "(CTest sets it)", pytrace=False)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.fail(f"NAMELENS_LOOKUP_BIN={path!r} is not an executable file", pytrace=False)
    return path


class Tool:
    """Runs namelens-lookup with TMPDIR pointing at a directory of its own,
    owned by nobody so that runs as nobody can use it too."""

    def __init__(self, exe, tmpdir):
        self.exe = exe
        self.tmpdir = Path(tmpdir)

    def cmd(self, args, as_nobody=False):
        cmd = [self.exe, *map(str, args)]
        if as_nobody:
            cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd]
        return cmd

    def env(self):
        return dict(os.environ, TMPDIR=str(self.tmpdir))

    def leftovers(self):
        return sorted(p.name for p in self.tmpdir.iterdir())

    def __call__(self, *args, input=None, as_nobody=False, timeout=30):
        kw = {"input": input} if input is not None else {"stdin": subprocess.DEVNULL}
        r = subprocess.run(self.cmd(args, as_nobody), capture_output=True, text=True,
                           env=self.env(), timeout=timeout, **kw)
        assert self.leftovers() == [], f"private directory left behind: {self.leftovers()}"
        return r


@pytest.fixture
def tool():
    exe = lookup_bin()
    d = tempfile.mkdtemp(prefix="nl-tool-", dir="/tmp")
    os.chown(d, NOBODY, NOBODY)
    try:
        yield Tool(exe, d)
    finally:
        shutil.rmtree(d, ignore_errors=True)


class Silent:
    """A datagram socket bound to a path that never reads what it gets."""

    def __init__(self, directory, name="silent.sock"):
        self.path = os.path.join(directory, name)
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.s.bind(self.path)

    def received(self):
        got = []
        self.s.setblocking(False)
        try:
            while True:
                got.append(self.s.recv(1024))
        except BlockingIOError:
            return got

    def close(self):
        self.s.close()
        os.unlink(self.path)


@pytest.fixture
def silent(short_tmp):
    s = Silent(short_tmp)
    yield s
    s.close()


def key(client, addr):
    return socket.inet_aton(client) + socket.inet_aton(addr)


def resolve(d, rig, name, client):
    """The client asks for name; returns the addresses once the daemon has
    cached the last of them for that client."""
    since = d.mark()
    addrs = [a for a in rig.dig(name, client=client) if re.fullmatch(r"[\d.]+", a)]
    assert addrs, f"no address for {name}"
    d.wait_log(rf"\[{re.escape(client)}\](insert mapping {re.escape(addrs[-1])} -> |: "
               rf"\[{re.escape(addrs[-1])}\] is changed from )", since=since)
    return addrs


def test_names_of_real_answers_one_by_one_and_from_stdin(rig, daemon, tmp_path, tool):
    ifaces = tmp_path / "interfaces"
    ifaces.write_text(rig.client_if + "\n")
    d = daemon(args=("-i", ifaces), netns=rig.gw_ns)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    a, b = rig.client_a, rig.client_b
    known = {}
    for client, name in [(a, "one.nl.test"), (b, "multi.nl.test"), (a, "chain.nl.test")]:
        for addr in resolve(d, rig, name, client):
            known[(client, addr)] = name
    assert len(known) >= 4

    for (client, addr), name in known.items():
        r = tool("-s", d.sock_path, client, addr)
        assert (r.returncode, r.stdout, r.stderr) == (0, name + "\n", ""), (client, addr)
    r = tool("-s", d.sock_path, a, UNKNOWN_ADDR)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")

    # More pairs than the window holds, known and unknown ones interleaved,
    # the same pair several times: one line each, in input order.
    pairs = []
    for i in range(6):
        pairs.extend(known)
        pairs.append((b, f"198.18.0.{i + 1}"))
    r = tool("-s", d.sock_path, "-", input="".join(f"{c} {x}\n" for c, x in pairs))
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.splitlines() == [f"{c} {x} {known.get((c, x), '-')}" for c, x in pairs]
    assert "dropped" not in d.log()


def test_json_output_is_one_object_per_pair(rig, daemon, tmp_path, tool):
    """--json: one object per pair, parsed by a JSON parser, null for an
    unknown pair; the single form gives one object and the same status."""
    ifaces = tmp_path / "interfaces"
    ifaces.write_text(rig.client_if + "\n")
    d = daemon(args=("-i", ifaces), netns=rig.gw_ns)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    a = rig.client_a
    [addr] = resolve(d, rig, "one.nl.test", a)
    pairs = [(a, addr), (a, UNKNOWN_ADDR), (a, addr)]
    r = tool("-s", d.sock_path, "--json", "-", input="".join(f"{c} {x}\n" for c, x in pairs))
    assert (r.returncode, r.stderr) == (0, "")
    objects = [json.loads(line) for line in r.stdout.splitlines()]
    assert objects == [{"client": c, "address": x,
                        "name": "one.nl.test" if x == addr else None} for c, x in pairs]
    r = tool("-s", d.sock_path, "--json", a, addr)
    assert r.returncode == 0 and json.loads(r.stdout) == {"client": a, "address": addr,
                                                          "name": "one.nl.test"}
    r = tool("-s", d.sock_path, "--json", a, UNKNOWN_ADDR)
    assert r.returncode == 1 and json.loads(r.stdout)["name"] is None


def test_closed_standard_streams_read_as_empty(daemon, tool):
    """Started with standard input (and output) closed, the tool's own socket
    must not take their numbers: "-" reads an empty input and ends."""
    d = daemon()
    for closes in ("<&-", "<&- >&-"):
        r = subprocess.run(["sh", "-c", f'exec "$0" "$@" {closes}', tool.exe, "-s", d.sock_path,
                            "-"], capture_output=True, text=True, env=tool.env(), timeout=20)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", ""), closes
        assert tool.leftovers() == []
    # One pair on the command line with standard input closed: answered.
    r = subprocess.run(["sh", "-c", 'exec "$0" "$@" <&-', tool.exe, "-s", d.sock_path,
                        "10.0.0.1", UNKNOWN_ADDR], capture_output=True, text=True,
                       env=tool.env(), timeout=20)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")


def test_stdin_lines_good_and_bad(daemon, tool):
    d = daemon()
    text = ("10.0.0.1 192.0.2.1\n"
            "\n"
            "  10.0.0.2\t192.0.2.2  \r\n"
            "10.0.0.3\n"
            "10.0.0.4 192.0.2.4 extra\n"
            "10.0.0.5 192.0.2.256\n"
            "010.0.0.6 192.0.2.6\n"
            + "x" * 300 + "\n"
            "10.0.0.7 192.0.2.7")  # no line end at the end of the input
    r = tool("-s", d.sock_path, "-", input=text)
    assert r.returncode == 3, r.stderr
    assert r.stdout.splitlines() == ["10.0.0.1 192.0.2.1 -", "10.0.0.2 192.0.2.2 -",
                                     "10.0.0.7 192.0.2.7 -"]
    assert r.stderr.splitlines() == [
        'namelens-lookup: line 4: expected "CLIENT ADDRESS"',
        'namelens-lookup: line 5: expected "CLIENT ADDRESS"',
        "namelens-lookup: line 6: bad address '192.0.2.256': not a dotted quad",
        "namelens-lookup: line 7: bad address '010.0.0.6': not a dotted quad",
        "namelens-lookup: line 8: longer than 255 bytes",
    ]
    # Nothing at all on standard input: nothing to do.
    r = tool("-s", d.sock_path, "-", input="")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


@pytest.mark.parametrize("args, message", [
    ((), "missing CLIENT ADDRESS (or '-')"),
    (("10.0.0.1",), "missing CLIENT ADDRESS (or '-')"),
    (("10.0.0.1", "10.0.0.2", "10.0.0.3"), "too many arguments"),
    (("-t", "0", "10.0.0.1", "10.0.0.2"), "timeout must be"),
    (("-t", "-1", "10.0.0.1", "10.0.0.2"), "timeout must be"),
    (("-t", "2s", "10.0.0.1", "10.0.0.2"), "timeout must be"),
    (("-t", "nan", "10.0.0.1", "10.0.0.2"), "timeout must be"),
    (("-t", "3601", "10.0.0.1", "10.0.0.2"), "timeout must be"),
    (("-s",), "missing argument for '-s/--socket'"),
    (("--timeout",), "missing argument for '-t/--timeout'"),
    (("-x", "10.0.0.1", "10.0.0.2"), "unknown option '-x'"),
    (("--bogus", "10.0.0.1", "10.0.0.2"), "unknown option '--bogus'"),
    (("-s", "/tmp/" + "x" * 103, "10.0.0.1", "10.0.0.2"), "longer than 107 bytes"),
    (("-s", "", "10.0.0.1", "10.0.0.2"), "socket path is empty"),
])
def test_bad_usage(tool, args, message):
    r = tool(*args)
    assert r.returncode == 2, r.stderr
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 2 and lines[1] == TRY_HELP, r.stderr
    assert lines[0].startswith("namelens-lookup: ")
    assert message in lines[0], lines[0]


def test_help_and_version(tool):
    r = tool("--help")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("Usage: namelens-lookup [OPTION]... CLIENT ADDRESS\n")
    assert "-s, --socket=PATH" in r.stdout and "-t, --timeout=SECONDS" in r.stdout
    assert "/tmp/namelens.sock" in r.stdout
    statuses = r.stdout.split("Exit status:\n", 1)[1]
    for n in range(8):
        assert re.search(rf"^ {n}  \S", statuses, re.M), f"status {n} is not documented"
    r = tool("-V")
    assert (r.returncode, r.stdout, r.stderr) == (0, "namelens-lookup 1.3\n", "")


@pytest.mark.parametrize("client, addr, bad", [
    ("10.0.0.256", "192.0.2.1", "10.0.0.256"),
    ("10.0.0", "192.0.2.1", "10.0.0"),
    ("10.0.0.1", "a.b.c.d", "a.b.c.d"),
    ("10.0.0.1", "192.0.2.01", "192.0.2.01"),
    ("10.0.0.1", "::1::2", "::1::2"),
    ("fd00::1", "2001:db8::zz", "2001:db8::zz"),
    ("10.0.0.1", " 192.0.2.1", " 192.0.2.1"),
])
def test_bad_address(tool, client, addr, bad):
    # Checked before any socket: no daemon is needed to tell.
    r = tool("-s", "/nonexistent/namelens.sock", client, addr)
    assert (r.returncode, r.stdout) == (3, "")
    kind = "not an IPv6 address" if ":" in bad else "not a dotted quad"
    assert r.stderr == f"namelens-lookup: bad address '{bad}': {kind}\n"


def test_an_ipv6_pair_is_an_address_pair(tool, short_tmp):
    # IPv6 addresses pass the check and reach the socket (none here).
    missing = os.path.join(short_tmp, "none.sock")
    for pair in (("10.0.0.1", "::1"), ("fd00::1", "2001:db8::1")):
        assert tool("-s", missing, *pair).returncode == 4, pair


def test_daemon_not_running(tool, short_tmp):
    missing = os.path.join(short_tmp, "none.sock")
    r = tool("-s", missing, "10.0.0.1", "192.0.2.1")
    assert (r.returncode, r.stdout) == (4, "")
    assert r.stderr == (f"namelens-lookup: the daemon is not running at {missing} "
                        "(No such file or directory)\n")
    # The socket file of a daemon that died without removing it.
    stale = os.path.join(short_tmp, "stale.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(stale)
    s.close()
    for args in (("10.0.0.1", "192.0.2.1"), ("-",)):
        r = tool("-s", stale, *args, input="10.0.0.1 192.0.2.1\n")
        assert (r.returncode, r.stdout) == (4, "")
        assert r.stderr == (f"namelens-lookup: the daemon is not running at {stale} "
                            "(Connection refused)\n")


def test_socket_it_may_not_use(daemon, tool, short_tmp):
    d = daemon()
    # The daemon's socket is mode 0666, but its directory is root's alone.
    assert oct(os.stat(short_tmp).st_mode & 0o777) == "0o700"
    private = Silent(tempfile.mkdtemp(prefix="nl-", dir="/tmp"), "root-only.sock")
    try:
        os.chmod(os.path.dirname(private.path), 0o755)
        os.chmod(private.path, 0o600)
        for path in (d.sock_path, private.path):
            r = tool("-s", path, "10.0.0.1", "192.0.2.1", as_nobody=True)
            assert (r.returncode, r.stdout) == (5, ""), r.stderr
            assert r.stderr == f"namelens-lookup: may not use the socket {path} (Permission denied)\n"
        assert private.received() == []
    finally:
        private.close()
        os.rmdir(os.path.dirname(private.path))
    # The same user reaches the daemon through a directory it may enter; the
    # daemon's reply gets into the tool's own private directory.
    os.chmod(short_tmp, 0o755)
    r = tool("-s", d.sock_path, "10.0.0.1", "192.0.2.1", as_nobody=True)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")


def test_timeout_sends_once_more_then_gives_up(tool, silent):
    r = tool("-s", silent.path, "-t", "0.4", "10.0.0.1", "192.0.2.1")
    assert (r.returncode, r.stdout) == (6, "")
    assert r.stderr == (f"namelens-lookup: no reply from {silent.path} within 0.4 s "
                        "(10.0.0.1 192.0.2.1)\n")
    assert silent.received() == [key("10.0.0.1", "192.0.2.1")] * 2


def test_stdin_keeps_a_bounded_window_and_stops_at_a_timeout(tool, silent):
    pairs = [(f"10.0.1.{i}", f"192.0.2.{i}") for i in range(1, 31)]
    r = tool("-s", silent.path, "-t", "0.4", "-",
             input="".join(f"{c} {a}\n" for c, a in pairs))
    assert (r.returncode, r.stdout) == (6, "")
    assert r.stderr == (f"namelens-lookup: no reply from {silent.path} within 0.4 s "
                        "(10.0.1.1 192.0.2.1)\n")
    # Eight requests, then what the silent socket's full queue took
    # of their retransmissions (at most once each); nothing beyond the window.
    got = silent.received()
    first = [key(c, a) for c, a in pairs[:8]]
    assert got[:8] == first
    assert set(got) <= set(first) and len(got) <= 2 * len(first)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_signal_removes_the_private_socket(tool, silent, sig):
    p = subprocess.Popen(tool.cmd(("-s", silent.path, "-t", "60", "10.0.0.1", "192.0.2.1")),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=tool.env())
    try:
        silent.s.settimeout(10)
        assert silent.s.recv(64) == key("10.0.0.1", "192.0.2.1")
        [private] = tool.leftovers()
        assert private.startswith("namelens-lookup.")
        private = tool.tmpdir / private
        assert oct(private.stat().st_mode & 0o777) == "0o700"
        assert [e.name for e in private.iterdir()] == ["s"]
        # Every descriptor of its own is close-on-exec.
        own = [fd for fd in os.listdir(f"/proc/{p.pid}/fd") if int(fd) > 2]
        assert own
        for fd in own:
            flags = open(f"/proc/{p.pid}/fdinfo/{fd}").read().split("flags:")[1].split()[0]
            assert int(flags, 8) & O_CLOEXEC, f"fd {fd} is not close-on-exec"
        p.send_signal(sig)
        out, err = p.communicate(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == -sig, err
    assert (out, err) == (b"", b"")
    assert tool.leftovers() == []
