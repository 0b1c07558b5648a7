"""The lookup socket of the real daemon: replies, requests that get none,
and a client that never reads its replies."""

import math
import os
import re
import socket
import threading
import time

REQ = socket.inet_aton("10.0.0.1") + socket.inet_aton("192.0.2.77")


class Client:
    """A client socket bound to a path of its own next to the daemon's."""

    def __init__(self, d, name, timeout=5):
        self.path = os.path.join(str(d.sockdir), f"{name}-{os.getpid()}.sock")
        self.daemon_path = d.sock_path
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.s.bind(self.path)
        self.s.settimeout(timeout)

    def send(self, payload):
        # Blocking: when the daemon's queue is full this waits for it to read.
        self.s.sendto(payload, self.daemon_path)

    def recv(self):
        return self.s.recv(70000)

    def pending(self):
        """Every datagram already queued for this client."""
        got = []
        timeout = self.s.gettimeout()
        self.s.settimeout(0)
        try:
            while True:
                got.append(self.s.recv(70000))
        except BlockingIOError:
            return got
        finally:
            self.s.settimeout(timeout)

    def close(self):
        self.s.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the line; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_unknown_pair_and_long_request_get_the_9_byte_reply(daemon):
    d = daemon()
    assert d.request(REQ) == REQ + b"\0"
    # Bytes after the eighth are ignored; the reply is built over them.
    assert d.request(REQ + b"\xff\xfe\xfd\xfc") == REQ + b"\0"
    assert d.lookup("10.0.0.9", "198.51.100.1") == ""


def test_empty_and_short_datagrams_get_nothing_and_reuse_one_packet(daemon):
    d = daemon(debug=8)
    c = Client(d, "short")
    try:
        c.send(REQ)
        assert c.recv() == REQ + b"\0"
        for _ in range(3):
            c.send(b"")
        for payload in (b"\x0a", b"\x0a\x00\x00\x01\xc0", b"\x0a\x00\x00\x01\xc0\x00\x02"):
            c.send(payload)
        # The daemon takes datagrams in order: the next thing this client
        # receives is the reply to this request, and nothing after it.
        second = socket.inet_aton("10.0.0.2") + socket.inet_aton("192.0.2.78")
        c.send(second)
        assert c.recv() == second + b"\0"
        c.send(REQ)
        assert c.recv() == REQ + b"\0"
        assert c.pending() == []
    finally:
        c.close()
    d.wait_log(r"packet to .*short-")
    log = d.log()
    # Each empty datagram was taken off the socket once, not read forever.
    assert log.count("connection closed from ") == 3, log
    for n in (1, 5, 7):
        assert log.count(f"short request ({n} bytes) from [") == 1, log
    packets = set(re.findall(r"packet addr:        (0x[0-9a-f]+)", log))
    assert len(packets) == 1, f"the pool grew: {packets}"


def test_stalled_client_costs_no_cpu_and_others_are_served(daemon):
    d = daemon(debug=6)
    stalled = Client(d, "stalled")
    other = Client(d, "other")
    try:
        first_send = time.monotonic()
        for i in range(40):
            stalled.send(REQ + bytes([i]))
        t0 = time.monotonic()
        cpu0 = cpu_seconds(d.pid)
        # A writability spin on the stalled replies would burn this whole
        # window; meanwhile another client keeps getting its answers.
        answered = 0
        while time.monotonic() - t0 < 2.0:
            req = socket.inet_aton("10.0.0.3") + socket.inet_aton("192.0.2.%d" % (answered % 250))
            other.send(req)
            assert other.recv() == req + b"\0"
            answered += 1
            time.sleep(0.05)
        used = cpu_seconds(d.pid) - cpu0
        assert used < 0.3, f"the daemon used {used:.2f} s of CPU in 2 s with a stalled client"
        assert answered > 0
        # The stalled client's queue took what it holds; the rest was
        # dropped and reported with counts, not a line per reply.
        got = stalled.pending()
        assert 0 < len(got) < 40
        assert all(r[:8] == REQ and r[8:] == b"\0" for r in got)
        pattern = r"(\d+) repl(?:y|ies) to \[[^]]*stalled-[^]]*\] dropped: its receive queue stays full"
        deadline = time.monotonic() + 5
        while True:
            counts = [int(n) for n in re.findall(pattern, d.log())]
            elapsed = time.monotonic() - first_send
            if len(got) + sum(counts) == 40 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert len(got) + sum(counts) == 40, d.log()
        # At most one drop line per peer per second, the first one at once:
        # the bound follows how long the replies can have been dropping.
        assert 1 <= len(counts) <= 1 + math.ceil(elapsed), (counts, elapsed)
        # The daemon serves the stalled client again once it reads.
        stalled.send(REQ)
        assert stalled.recv() == REQ + b"\0"
    finally:
        stalled.close()
        other.close()


def test_sigterm_under_load_exits_cleanly(daemon):
    # Shutdown while clients query and replies to a stalled peer wait on
    # their timers: the teardown must stop those watchers before it frees
    # their packets, and end in order with status 0.
    d = daemon(debug=6)
    stalled = Client(d, "stalled")
    for i in range(30):
        stalled.send(REQ + bytes([i]))
    stop = threading.Event()
    # Set by each flood thread once it got its first reply: the load is on.
    flowing = [threading.Event() for _ in range(4)]
    errors = []

    def flood(n):
        c = Client(d, f"flood{n}", timeout=1)
        try:
            while not stop.is_set():
                req = socket.inet_aton(f"10.0.1.{n}") + socket.inet_aton("192.0.2.1")
                try:
                    c.send(req)
                    c.recv()
                except (socket.timeout, ConnectionRefusedError, FileNotFoundError):
                    return
                flowing[n].set()
        except OSError as e:  # pragma: no cover - reported below
            errors.append(e)
        finally:
            c.close()

    threads = [threading.Thread(target=flood, args=(n,)) for n in range(len(flowing))]
    for t in threads:
        t.start()
    try:
        for n, ev in enumerate(flowing):
            assert ev.wait(timeout=10), f"flood client {n} got no reply: {errors}\n{d.log()}"
        # d.stop fails the test when the daemon is not gone within 10 s.
        assert d.stop(timeout=10) == 0, d.log()
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=5)
        stalled.close()
    assert not os.path.exists(d.sock_path)
    assert not errors, errors
