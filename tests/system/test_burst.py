"""A burst of answers on the client-side interface: 5,000 distinct DNS
answers sent out of it as fast as one AF_PACKET socket takes them, all
learned by the daemon.

The burst is smaller than the slots of the capture's kernel ring, so the
outcome does not depend on how soon the daemon gets the CPU: every frame
waits in the ring until it is read. (The goal under bursts larger than the
ring is a benchmark, bench/bench_burst.)"""

import re
import subprocess

from rig import rig  # noqa: F401  (fixture)

ANSWERS = 5000

# Runs in the gateway namespace: builds the answers and sends them out of
# the interface named by argv[1], to the clients argv[2] and argv[3] in turn.
SENDER = r"""
import socket, struct, sys

iface, clients, count = sys.argv[1], sys.argv[2:4], int(sys.argv[4])

def name(labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"

def checksum(h):
    s = sum(struct.unpack("!10H", h))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF

frames = []
for i in range(count):
    qname = name([b"b%d" % i, b"burst", b"test"])
    addr = socket.inet_aton("100.64.%d.%d" % (i // 250, i % 250 + 1))
    dns = (struct.pack("!6H", i, 0x8180, 1, 1, 0, 0) + qname + struct.pack("!HH", 1, 1)
           + struct.pack("!HHHIH", 0xC00C, 1, 1, 300, 4) + addr)
    udp = struct.pack("!4H", 53, 40000 + i % 20000, 8 + len(dns), 0) + dns
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0x4000, 64, 17, 0,
                     socket.inet_aton("10.200.0.53"), socket.inet_aton(clients[i % 2]))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    frames.append(b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00" + ip + udp)

s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((iface, 0))
for f in frames:
    s.send(f)
print("sent", len(frames))
"""


def pairs(rig):
    clients = (rig.client_a, rig.client_b)
    return [(clients[i % 2], f"100.64.{i // 250}.{i % 250 + 1}", f"b{i}.burst.test")
            for i in range(ANSWERS)]


def test_burst_smaller_than_the_ring_is_learned_whole(rig, daemon, tmp_path):
    iface_file = tmp_path / "interfaces"
    iface_file.write_text(rig.client_if + "\n")
    # INFO and worse: a line per answer would only slow the test down.
    d = daemon(args=("-i", iface_file), netns=rig.gw_ns, debug=6)
    d.wait_log(rf"ready sniff on {rig.client_if}\(fd = \d+\)")

    r = subprocess.run(["ip", "netns", "exec", rig.gw_ns, "/usr/bin/python3", "-c", SENDER,
                        rig.client_if, rig.client_a, rig.client_b, str(ANSWERS)],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and f"sent {ANSWERS}" in r.stdout, r.stdout + r.stderr

    # Frames are read in the order sent: once the last is known, all were read.
    last_client, last_addr, last_name = pairs(rig)[-1]
    d.wait_log(rf"\[{re.escape(last_client)}\]insert mapping {re.escape(last_addr)} -> "
               rf"{re.escape(last_name)}$", timeout=30)
    missing = [(c, a) for c, a, n in pairs(rig) if d.lookup(c, a) != n]
    assert not missing, f"{len(missing)} of {ANSWERS} pairs not learned, e.g. {missing[:5]}"
    assert "kernel dropped" not in d.log()
