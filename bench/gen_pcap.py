#!/usr/bin/env python3
# The workload of bench/run's parse and lookup benchmarks: a pcap of DNS responses as a
# gateway forwards them to its clients (reference: 1,000,000 responses over 50,000 names
# for 16 clients, each after its query: 2M frames, about 270 MB). Deterministic for a seed.
"""Generate a synthetic but realistic DNS-response pcap.
Ethernet/IPv4/UDP sport 53 -> clients; A (85%), AAAA (10%), NXDOMAIN (5%);
~40% of names answered through a 1-2 step CNAME chain; name compression;
EDNS OPT in additional; Zipf-ish popularity over N distinct names.
usage: gen_pcap.py OUT.pcap [responses=1000000] [names=50000] [clients=16] [seed=1] [pairs=0]
                  [a_only=0]
pairs=1: each response is preceded by its query (client->53, same port and ID),
as a forwarding gateway sees them; a capture filter for source port 53 keeps the responses only.
a_only=1: every AAAA response is the A response of the same name instead (the same
random draws, so the same names, clients and order as without it).
"""
import random, struct, sys, bisect

out = sys.argv[1]
FRAMES = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
NAMES = int(sys.argv[3]) if len(sys.argv) > 3 else 50_000
CLIENTS = int(sys.argv[4]) if len(sys.argv) > 4 else 16
rnd = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 1)
PAIRS = len(sys.argv) > 6 and sys.argv[6] == "1"
A_ONLY = len(sys.argv) > 7 and sys.argv[7] == "1"

WORDS = ("alpha bravo cloud data edge fast global host info jet kilo labs media "
         "net open pixel quick river shop tech user video web xeno yield zone "
         "news mail photo game music sport travel bank store social search "
         "stream chat map drive play ads track cdn static api").split()
SUBS = ["www", "api", "cdn", "img", "static", "m", "mail", "login", "app",
        "assets", "s1", "s2", "edge", "v", "t", "", "", ""]
TLDS = ["com"] * 8 + ["net"] * 3 + ["org"] * 2 + ["de", "io", "co.uk", "ru", "fr", "info"]
CNAME_PROVIDERS = [
    lambda r: [f"{r.choice(WORDS)}{r.randrange(10000)}.edgekey.net",
               f"e{r.randrange(100000)}.a.akamaiedge.net"],
    lambda r: [f"d{r.randrange(10**6):06x}.cloudfront.net"],
    lambda r: [f"{r.choice(WORDS)}-{r.randrange(1000)}.trafficmanager.net",
               f"{r.choice(WORDS)}{r.randrange(100)}.cloudapp.azure.com"],
    lambda r: [f"{r.choice(WORDS)}.map.fastly.net"],
    lambda r: [f"star-{r.choice(WORDS)}.c10r.facebook.com"],
]

def mkname(r):
    sub = r.choice(SUBS)
    base = f"{r.choice(WORDS)}{r.choice(['', '-'])}{r.choice(WORDS)}{r.randrange(1000)}"
    n = f"{base}.{r.choice(TLDS)}"
    return f"{sub}.{n}" if sub else n

names, seen = [], set()
while len(names) < NAMES:
    n = mkname(rnd)
    if n not in seen:
        seen.add(n); names.append(n)

def enc_name(name, table, buf_len):
    """Encode with compression against table {suffix: offset}; returns bytes."""
    labels = name.split(".")
    out = b""
    for i in range(len(labels)):
        suf = ".".join(labels[i:])
        if suf in table:
            return out + struct.pack("!H", 0xC000 | table[suf])
        if buf_len + len(out) < 0x3FFF:
            table[suf] = buf_len + len(out)
        lb = labels[i].encode()
        out += bytes([len(lb)]) + lb
    return out + b"\0"

def build_payload(qname, qtype, chain, addrs, rcode, ttl):
    """DNS message without the 2-byte ID; compression offsets count the ID."""
    table = {}
    ancount = len(chain) + len(addrs)
    nscount = 1 if rcode == 3 else 0
    body = bytearray(struct.pack("!HHHHH", 0x8180 | rcode, 1, ancount, nscount, 1))
    off = lambda extra=0: 2 + len(body) + extra
    body += enc_name(qname, table, off()) + struct.pack("!HH", qtype, 1)
    owner = qname
    for tgt in chain:
        body += enc_name(owner, table, off())
        body += struct.pack("!HHI", 5, 1, ttl)
        rd = enc_name(tgt, table, off(2))
        body += struct.pack("!H", len(rd)) + rd
        owner = tgt
    for a in addrs:
        body += enc_name(owner, table, off())
        if qtype == 1:
            body += struct.pack("!HHIH", 1, 1, ttl, 4) + a
        else:
            body += struct.pack("!HHIH", 28, 1, ttl, 16) + a
    if rcode == 3:
        zone = ".".join(qname.split(".")[-2:])
        body += enc_name(zone, table, off())
        body += struct.pack("!HHI", 6, 1, 300)
        mname = enc_name("ns1." + zone, table, off(2))
        rname = enc_name("hostmaster." + zone, table, off(2 + len(mname)))
        rd = mname + rname + struct.pack("!IIIII", 2024010101, 7200, 3600, 1209600, 300)
        body += struct.pack("!H", len(rd)) + rd
    body += b"\0" + struct.pack("!HHIH", 41, 1232, 0, 0)  # OPT
    return bytes(body)

def rip4(r):
    return bytes([r.randrange(1, 224), r.randrange(256), r.randrange(256), r.randrange(1, 255)])

# per-name static data (what a resolver would answer, stable across repeats)
templ = []
for n in names:
    chain = rnd.choice(CNAME_PROVIDERS)(rnd) if rnd.random() < 0.4 else []
    a4 = [rip4(rnd) for _ in range(rnd.choice([1, 1, 1, 2, 2, 3, 4]))]
    a6 = [bytes([0x26, 0x06]) + bytes(rnd.randrange(256) for _ in range(14))
          for _ in range(rnd.choice([1, 1, 2]))]
    ttl = rnd.choice([30, 60, 300, 300, 3600, 86400])
    qa = enc_name(n, {}, 12)
    templ.append((
        build_payload(n, 1, chain, a4, 0, ttl),
        build_payload(n, 28, chain, a6, 0, ttl),
        build_payload(n, 1, [], [], 3, ttl),
        struct.pack("!HHHHH", 0x0100, 1, 0, 0, 1) + qa + struct.pack("!HH", 1, 1) + b"\0" + struct.pack("!HHIH", 41, 1232, 0, 0),
        struct.pack("!HHHHH", 0x0100, 1, 0, 0, 1) + qa + struct.pack("!HH", 28, 1) + b"\0" + struct.pack("!HHIH", 41, 1232, 0, 0),
    ))

cum, s = [], 0.0
for i in range(NAMES):
    s += 1.0 / (i + 1) ** 0.9
    cum.append(s)

def csum(h):
    t = sum(struct.unpack("!10H", h))
    t = (t & 0xFFFF) + (t >> 16); t = (t & 0xFFFF) + (t >> 16)
    return (~t) & 0xFFFF

SRV_MAC = bytes.fromhex("020000000001")
SRV_IP = bytes([192, 168, 1, 1])
clients = [(bytes.fromhex("0200000001%02x" % (i + 16)), bytes([192, 168, 1, 10 + i])) for i in range(CLIENTS)]

ts_us = 1_700_000_000 * 1_000_000
ipid = 0
with open(out, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    w = f.write
    def emit(smac, dmac, sip, dip, sport, dport, dns):
        global ipid, ts_us
        udp = struct.pack("!HHHH", sport, dport, 8 + len(dns), 0)
        ipid = (ipid + 1) & 0xFFFF
        iph = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + len(dns), ipid, 0x4000, 64, 17, 0, sip, dip)
        iph = iph[:10] + struct.pack("!H", csum(iph)) + iph[12:]
        frame = dmac + smac + b"\x08\x00" + iph + udp + dns
        ts_us += rnd.randrange(1, 100)
        w(struct.pack("<IIII", ts_us // 1_000_000, ts_us % 1_000_000, len(frame), len(frame)))
        w(frame)
    for k in range(FRAMES):
        idx = bisect.bisect_left(cum, rnd.random() * s)
        u = rnd.random()
        kind = 0 if u < 0.85 else (1 if u < 0.95 else 2)
        if A_ONLY and kind == 1:
            kind = 0
        p = templ[idx][kind]
        cmac, cip = clients[rnd.randrange(CLIENTS)]
        tid = struct.pack("!H", rnd.randrange(65536))
        cport = rnd.randrange(1024, 65536)
        if PAIRS:
            emit(cmac, SRV_MAC, cip, SRV_IP, cport, 53, tid + templ[idx][4 if kind == 1 else 3])
        emit(SRV_MAC, cmac, SRV_IP, cip, 53, cport, tid + p)
print(f"wrote {FRAMES} responses (pairs={PAIRS}), {NAMES} names, {CLIENTS} clients -> {out}")
