"""The daemon in a gateway namespace, capturing the DNS answers and TLS
ServerHello segments that the gateway forwards to its clients, and answering
lookups about them; plus the interface rescan and the loss of a captured
interface."""

import os
import re
import signal

from rig import rig  # noqa: F401  (fixture)

RESCAN = signal.SIGRTMAX - 1
UNKNOWN_ADDR = "203.0.113.200"


def iface_file(tmp_path, line):
    path = tmp_path / "interfaces"
    path.write_text(line + "\n")
    return path


def start_on_client_side(daemon, rig, tmp_path):
    """The daemon in the gateway, capturing on the client-side interface."""
    d = daemon(args=("-i", iface_file(tmp_path, rig.client_if)), netns=rig.gw_ns)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    # The query log's capture too: its line, when it comes late, would pass
    # for a capture a rescan opened.
    d.wait_log(r"ready sniff on any\(fd = \d+\)")
    return d


def resolve(d, rig, name, client):
    """The client asks for name; returns the addresses once the daemon has
    cached the last of them for that client."""
    since = d.mark()
    answer = rig.dig(name, client=client)
    addrs = [a for a in answer if re.fullmatch(r"[\d.]+", a)]
    assert addrs, f"no address for {name}: {answer}"
    d.wait_log(rf"\[{re.escape(client)}\](insert mapping {re.escape(addrs[-1])} -> |: "
               rf"\[{re.escape(addrs[-1])}\] is changed from )", since=since)
    return addrs


def test_answers_are_found_under_the_asked_name(rig, daemon, tmp_path):
    d = start_on_client_side(daemon, rig, tmp_path)
    a, b = rig.client_a, rig.client_b

    cases = [
        # (client, asked name)
        (a, "one.nl.test"),
        (b, "multi.nl.test"),
        (a, "chain.nl.test"),  # two CNAME hops to a name with two addresses
    ]
    for client, name in cases:
        addrs = resolve(d, rig, name, client)
        assert sorted(addrs) == sorted(rig.addresses(name))
        for addr in addrs:
            assert d.lookup(client, addr) == name, (client, addr)

    # The addresses behind the chain belong to the asked name alone.
    assert "-> target.nl.test" not in d.log()
    assert "-> hop.nl.test" not in d.log()
    assert d.lookup(a, UNKNOWN_ADDR) == ""
    assert d.lookup(b, UNKNOWN_ADDR) == ""


def test_interface_file_on_a_read_only_file_system(rig, daemon, tmp_path):
    """/etc under ProtectSystem= is read-only: the configured interfaces are
    captured all the same, not the built-in names."""
    conf = tmp_path / "ro"
    conf.mkdir()
    path = iface_file(conf, rig.client_if)
    ro = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
          f'mount --bind "{conf}" "{conf}" && mount -o remount,ro,bind "{conf}" && exec "$@"',
          "sh")
    d = daemon(args=("-i", path), netns=rig.gw_ns, wrapper=ro)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    assert "load default dev" not in d.log()
    [addr] = resolve(d, rig, "one.nl.test", rig.client_a)
    assert d.lookup(rig.client_a, addr) == "one.nl.test"


def test_named_inputs_that_cannot_be_used_are_reported(rig, daemon, tmp_path):
    """Each named input that cannot be read and each named interface that
    does not exist gets one WARNING, and so does a daemon left without any
    capture."""
    missing = tmp_path / "missing"

    def listing(tag, line):
        (tmp_path / tag).mkdir()
        return iface_file(tmp_path / tag, line)

    cases = [
        (("-i", missing),
         [rf"interface file \[{missing}\] cannot be read \(No such file or directory\): "
          r"the built-in interfaces are used",
          r"no capture is open: no DNS answer reaches the cache"]),
        (("-i", listing("two", f"nl-absent0,{rig.client_if},nl-absent1")),
         [r"interface \[nl-absent0\] does not exist \(yet\): not captured",
          r"interface \[nl-absent1\] of the interface file does not exist: not captured"]),
        (("-i", listing("none", "nl-absent2"), "-f", missing, "-e", missing),
         [r"interface \[nl-absent2\] does not exist \(yet\): not captured",
          r"no capture is open: no DNS answer reaches the cache",
          rf"pattern directory \[{missing}\] cannot be read \(No such file or directory\): "
          r"no pattern group",
          rf"exclude file \[{missing}\] cannot be read \(No such file or directory\): "
          r"no address is excluded"]),
    ]
    for args, warnings in cases:
        d = daemon(args=args, netns=rig.gw_ns)
        d.wait_log(r"read blacklist done|no blacklist loaded")
        d.stop()
        log = d.log()
        got = re.findall(r"\[WARNING\]\s*\[\w+:\d{4,}\] (.*)$", log, re.MULTILINE)
        for w in warnings:
            assert len([g for g in got if re.fullmatch(w, g)]) == 1, (w, got)
        assert len(got) == len(warnings), got


def test_answers_over_tcp_with_the_setting(rig, daemon, tmp_path):
    """`dig +tcp` answers are learned with --tcp_answers, and only then."""
    path = iface_file(tmp_path, rig.client_if)
    for on in (False, True):
        args = ("-i", path, "--tcp_answers") if on else ("-i", path)
        d = daemon(args=args, netns=rig.gw_ns)
        d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
        for name in ("one.nl.test", "multi.nl.test", "chain.nl.test"):
            r = rig.netns(rig.cli_ns, "dig", f"@{rig.dns_server}", "-b", rig.client_a, "+tcp",
                          "+tries=1", "+time=3", "+short", name)
            addrs = [a for a in r.stdout.split() if re.fullmatch(r"[\d.]+", a)]
            assert sorted(addrs) == sorted(rig.addresses(name))
            if on:
                d.wait_log(rf"insert mapping {re.escape(addrs[-1])} -> {re.escape(name)}")
                assert d.lookup(rig.client_a, addrs[0]) == name
        if not on:
            # The lookups of the last name show what the cache took.
            assert d.lookup(rig.client_a, rig.addresses("one.nl.test")[0]) == ""
            assert "insert mapping" not in d.log()
        assert d.stop() == 0


def test_aaaa_question_changes_nothing(rig, daemon, tmp_path):
    d = start_on_client_side(daemon, rig, tmp_path)
    since = d.mark()
    assert rig.dig("v6only.nl.test", qtype="AAAA") == ["2001:db8::53"]
    # A name that has A records, asked for AAAA: the answer carries none.
    rig.dig("one.nl.test", qtype="AAAA")
    d.wait_log(r"qtype is not A[\s\S]*qtype is not A", since=since)
    assert "insert mapping" not in d.log()[since:]
    assert d.lookup(rig.client_a, rig.addresses("one.nl.test")[0]) == ""


def test_two_clients_and_moving_addresses(rig, daemon, tmp_path):
    d = start_on_client_side(daemon, rig, tmp_path)
    a, b = rig.client_a, rig.client_b

    # Same name, same case: each client is recorded with its own entry.
    [addr] = resolve(d, rig, "one.nl.test", a)
    since = d.mark()
    rig.dig("one.nl.test", client=b)
    d.wait_log(rf"insert query {re.escape(b)} -> one\.nl\.test", since=since)
    assert "insert mapping" not in d.log()[since:]
    assert d.lookup(a, addr) == "one.nl.test"
    assert d.lookup(b, addr) == "one.nl.test"

    # Another letter case is another name: the address moves to it, and the
    # lookup answers with the name that now holds the address.
    [addr] = resolve(d, rig, "case.nl.test", a)
    assert d.lookup(a, addr) == "case.nl.test"
    resolve(d, rig, "CASE.nl.test", b)
    d.wait_log(rf"\[{re.escape(b)}\]: \[{re.escape(addr)}\] is changed from "
               r"case\.nl\.test -> CASE\.nl\.test")
    assert d.lookup(b, addr) == "CASE.nl.test"
    assert d.lookup(a, addr) == "CASE.nl.test"

    # An address answered for another name moves to that name.
    [shared] = resolve(d, rig, "first.nl.test", a)
    assert d.lookup(a, shared) == "first.nl.test"
    assert resolve(d, rig, "second.nl.test", a) == [shared]
    assert d.lookup(a, shared) == "second.nl.test"
    # The one-address names asked before are untouched by the move.
    assert d.lookup(a, rig.addresses("one.nl.test")[0]) == "one.nl.test"


def test_tls_servers_outlive_the_countdown(rig, daemon, tmp_path):
    """A name is forgotten 30 s after its first answer unless a TLS server
    completed a handshake on one of its addresses. The TLS name has a 5 s
    TTL, so it also shows that a short TTL is raised."""
    d = start_on_client_side(daemon, rig, tmp_path)
    a = rig.client_a
    [tls] = resolve(d, rig, rig.tls_name, a)
    since = d.mark()
    rig.tls_handshake()
    d.wait_log(rf"{re.escape(rig.tls_name)} is SSL connection", since=since)
    # Asked after the TLS name, so it expires after the TLS name would have.
    [plain] = resolve(d, rig, "plain.nl.test", a)
    assert d.lookup(a, plain) == "plain.nl.test"

    d.wait_log(r"domain->name = plain\.nl\.test", timeout=45)
    assert d.lookup(a, plain) == ""
    assert d.lookup(a, tls) == rig.tls_name
    assert f"domain->name = {rig.tls_name}" not in d.log()


def test_tls_servers_are_seen_behind_tcp_headers_of_both_forms(rig, daemon, tmp_path):
    """The ServerHello is found at the TCP header's own length: with the
    kernel's TCP timestamps (a 32-byte header, every real server's form) and
    without them (the bare 20-byte header)."""
    d = start_on_client_side(daemon, rig, tmp_path)
    sysctl = "net.ipv4.tcp_timestamps"
    resolve(d, rig, rig.tls_name, rig.client_a)
    try:
        for stamps in ("1", "0"):
            rig.netns(rig.srv_ns, "sysctl", "-q", "-w", f"{sysctl}={stamps}")
            for i in range(3):
                since = d.mark()
                rig.tls_handshake()
                d.wait_log(rf"{re.escape(rig.tls_name)} is SSL connection", since=since)
    finally:
        rig.netns(rig.srv_ns, "sysctl", "-q", "-w", f"{sysctl}=1", check=False)


def test_rescan_follows_the_interface_file(rig, daemon, tmp_path):
    d = start_on_client_side(daemon, rig, tmp_path)
    cif, sif = rig.client_if, rig.server_if
    path = tmp_path / "interfaces"

    # A name added: opened; the listed one stays as it is.
    since = d.mark()
    path.write_text(f"{cif},{sif}\n")
    d.signal(RESCAN)
    d.wait_log(rf"ready sniff on {sif}\(fd = \d+\)", since=since)
    d.wait_log(rf"{cif} already sniffing", since=since)
    d.wait_log(r"length of namelens\.devsniff_array 2", since=since)
    assert f"ready sniff on {cif}" not in d.log()[since:]

    # A name dropped: closed; the remaining one is not reopened.
    since = d.mark()
    path.write_text(f"{sif}\n")
    d.signal(RESCAN)
    d.wait_log(rf"remove {cif}\n[\s\S]*length of namelens\.devsniff_array 1", since=since)
    d.wait_log(rf"{sif} already sniffing", since=since)
    # (The query log's capture on "any" opens once its database answers,
    # which may be only now.)
    assert not re.search(r"ready sniff on (?!any\()", d.log()[since:]), d.log()[since:]
    # With the server side captured alone, answers to the clients go unseen.
    since = d.mark()
    rig.dig("one.nl.test")
    rig.dig("multi.nl.test")
    since_scan = d.mark()
    path.write_text(f"{cif}\n")
    d.signal(RESCAN)
    d.wait_log(rf"ready sniff on {cif}\(fd = \d+\)", since=since_scan)
    d.wait_log(rf"remove {sif}", since=since_scan)
    assert "insert mapping" not in d.log()[since:since_scan]
    assert d.lookup(rig.client_a, rig.addresses("one.nl.test")[0]) == ""

    # Reopened, it captures again.
    [addr] = resolve(d, rig, "one.nl.test", rig.client_a)
    assert d.lookup(rig.client_a, addr) == "one.nl.test"


def test_lost_interface_is_closed_and_reopened(rig, daemon, tmp_path):
    d = start_on_client_side(daemon, rig, tmp_path)
    cif = rig.client_if
    since = d.mark()
    # Removing an interface takes it down first. libpcap does not count an
    # interface that went down as an error, and the kernel reports the down
    # and the removal to the capture as one event: a daemon that looks in
    # between has a capture that never becomes readable again (the next
    # rescan replaces it). Holding the daemon still while the interface goes
    # makes it see the removal, which is the path under test here.
    os.kill(d.pid, signal.SIGSTOP)
    try:
        rig.netns(rig.gw_ns, "ip", "link", "del", cif)
    finally:
        os.kill(d.pid, signal.SIGCONT)
    d.wait_log(r"\[ERR\].*pcap_dispatch\(\) error:\S", since=since)
    d.wait_log(rf"delete the interface {cif}$", since=since)
    assert d.alive()

    # The name is still listed: once the interface is back, the kernel's
    # link event makes the daemon rescan by itself.
    since = d.mark()
    rig.relink_client()
    d.wait_log(rf"link event for \[{cif}\] \(new or changed\): rescan", since=since)
    d.wait_log(rf"ready sniff on {cif}\(fd = \d+\)", since=since)
    [addr] = resolve(d, rig, "one.nl.test", rig.client_a)
    assert d.lookup(rig.client_a, addr) == "one.nl.test"


def test_interfaces_that_come_and_go_are_followed_by_themselves(rig, daemon, tmp_path):
    """A listed interface that appears later, or is deleted and made again,
    is captured without the rescan signal; other interfaces' events and
    state changes of a captured one cause no rescan."""
    tag = os.getpid() % 100000
    late, other = f"nll{tag}", f"nlo{tag}"

    def make(name):
        rig.netns(rig.gw_ns, "ip", "link", "add", name, "type", "veth", "peer", "name",
                  f"{name}p")
        rig.netns(rig.gw_ns, "ip", "link", "set", name, "up")

    path = iface_file(tmp_path, f"{rig.client_if},{late}")
    d = daemon(args=("-i", path), netns=rig.gw_ns)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")
    try:
        since = d.mark()
        make(late)
        d.wait_log(rf"ready sniff on {late}\(fd = \d+\)", since=since)
        # Deleted and made again: the old capture goes, a new one comes.
        since = d.mark()
        rig.netns(rig.gw_ns, "ip", "link", "del", late)
        make(late)
        d.wait_log(rf"ready sniff on {late}\(fd = \d+\)", since=since)
        d.wait_log(r"length of namelens\.devsniff_array 2", since=since)
        # An interface nobody listed, and a captured one going down and up:
        # no rescan. Then one more re-creation, which shows that the events
        # before it have been read.
        since = d.mark()
        make(other)
        rig.netns(rig.gw_ns, "ip", "link", "set", late, "down")
        rig.netns(rig.gw_ns, "ip", "link", "set", late, "up")
        rig.netns(rig.gw_ns, "ip", "link", "del", late)
        make(late)
        d.wait_log(rf"ready sniff on {late}\(fd = \d+\)", since=since)
        log = d.log()[since:]
        gone = log.index(f"delete the interface {late}\n")
        # (The deletion may be seen as a link event or by the capture first.)
        assert "(new or changed): rescan" not in log[:gone], log[:gone]
        assert set(re.findall(r"link event for \[(\S+)\]", log)) == {late}, log
    finally:
        for name in (late, other):
            rig.netns(rig.gw_ns, "ip", "link", "del", name, check=False)
