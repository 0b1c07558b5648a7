"""Sends hand-made DNS messages over UDP and prints what comes back.

Run inside the client namespace (ip netns exec ... /usr/bin/python3
dnsclient.py ...). Each message is a question of one name and type with a
chosen ID, opcode and source port, so that a test knows every field the
daemon will log. Prints one line per reply: "<id> <rcode>", or "timeout".

  dnsclient.py SERVER NAME [--qtype N] [--id N] [--sport N] [--opcode N]
               [--count N] [--wait SECONDS] [--burst N]

--count sends the same message that many times from the same socket before
waiting for replies; --burst sends N messages with IDs id, id+1, ... and
waits for nothing. An IPv6 SERVER is asked over IPv6 (--source then an
IPv6 address).
"""

import argparse
import socket
import struct
import sys


def message(ident, name, qtype, opcode):
    flags = (opcode & 0x0F) << 11 | 0x0100  # RD
    out = struct.pack(">HHHHHH", ident & 0xFFFF, flags, 1, 0, 0, 0)
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0" + struct.pack(">HH", qtype, 1)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("server")
    p.add_argument("name")
    p.add_argument("--qtype", type=int, default=1)
    p.add_argument("--id", type=int, default=0x1234)
    p.add_argument("--sport", type=int, default=0)
    p.add_argument("--opcode", type=int, default=0)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--wait", type=float, default=2.0)
    p.add_argument("--burst", type=int, default=0)
    p.add_argument("--source", default="")
    a = p.parse_args()

    # An IPv6 server is asked over IPv6.
    family = socket.AF_INET6 if ":" in a.server else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((a.source, a.sport))
    if a.burst:
        for i in range(a.burst):
            s.sendto(message(a.id + i, a.name, a.qtype, a.opcode), (a.server, 53))
        print(f"sent {a.burst}")
        return 0
    for _ in range(a.count):
        s.sendto(message(a.id, a.name, a.qtype, a.opcode), (a.server, 53))
    s.settimeout(a.wait)
    got = 0
    while got < a.count:
        try:
            data = s.recv(4096)
        except (socket.timeout, ConnectionRefusedError):
            print("timeout")
            break
        ident, flags = struct.unpack(">HH", data[:4])
        print(f"{ident} {flags & 0x0F}")
        got += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
