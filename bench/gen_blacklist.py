#!/usr/bin/env python3
# A blacklist name list for the blacklist benchmarks: N distinct domain names, one per
# line (reference: 1,000,000 names, about 23.5 MB). Deterministic for a seed.
"""1M distinct domain names, one per line, ~25 bytes/line. usage: gen_blacklist.py OUT [N] [seed]"""
import random, sys
out = sys.argv[1]; N = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
r = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
syl = "ad ads bet cash click data fast go hot info link live max mob net news pix play pro pop shop spy stat tag top track up web win zip xy qu lo ra ti ve mi ko".split()
tlds = ["com"] * 10 + ["net"] * 3 + ["org", "info", "ru", "xyz", "top", "io", "de", "co.uk", "cn", "online", "site"]
subs = ["", "", "", "", "www.", "ads.", "cdn.", "track.", "m.", "api.", "s.", "pixel."]
seen = set()
with open(out, "w") as f:
    while len(seen) < N:
        core = "".join(r.choice(syl) for _ in range(r.randint(3, 5)))
        if r.random() < 0.5: core += str(r.randrange(10000))
        if r.random() < 0.2: core += "-" + "".join(r.choice(syl) for _ in range(r.randint(1, 3)))
        d = r.choice(subs) + core + "." + r.choice(tlds)
        if d in seen: continue
        seen.add(d); f.write(d + "\n")
