#!/usr/bin/python3
"""Writes the seeds of the rule-file fuzz targets: pattern_file,
exclude_file, command_file and blacklist_cut, one folder each under
tests/fuzz/seeds/. They cover the line rules (LF, CR LF, CR alone, a last
line without LF, empty lines, lines of 127 bytes and far longer ones), NUL
bytes, binary data, and for each reader its own forms (prefix texts, the
short "$set" form, lists cut at odd places).

Usage: tests/fuzz/make_rule_seeds.py [SEEDS_ROOT]   (default: tests/fuzz/seeds)
Files this script does not make (crashes found by fuzzing) are left alone.
"""

import os
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")

common = {
    "empty": b"",
    "lf": b"one\ntwo\nthree\n",
    "crlf": b"one\r\ntwo\r\n",
    "cr-only": b"one\rtwo\rthree",
    "no-final-lf": b"one\ntwo",
    "empty-lines": b"\n\n\n",
    "line-127": b"x" * 127 + b"\n" + b"y\n",
    "line-128": b"x" * 128 + b"\n",
    "line-64k": b"z" * 65536 + b"\nshort\n",
    "nul-bytes": b"ab\0cd\n\0\0\nef\0",
    "binary": bytes(range(256)),
    "trailing-cr-lf-mix": b"a\r\r\n\r\nb\n\r",
}

per_target = {
    "pattern_file": {
        "command-and-patterns": b"/sbin/ipset -A set $IP\nexample\n#comment\n leading\nTRAIL \n",
        "empty-command": b"\nfires\n",
        "empty-pattern": b"cmd\n\nx\n",
    },
    "exclude_file": {
        "forms": b"10.0.0.1\n10.1.2.3/8\n0.0.0.0/0\n192.0.2.0/24\r\n",
        "bad-prefixes": b"10.0.0.0/\n10.0.0.0/x\n10.0.0.0/33\n10.0.0.0/-1\n10.0.0.0/ 8\n"
                        b"10.0.0.0/8 \n10.0.0.0/0099\n10.0.0.0/99999999999999999999\n",
        "bad-addresses": b"host.example\n#x\n 10.0.0.1\n2001:db8::1\n10.1\n0x0a.0.0.1\n"
                         b"1.2.3.4.5\n256.1.1.1\n",
        "slash-only": b"/\n//\n/32\n",
        # IPv6 lines (read as entries with --ipv6 only).
        "ipv6-forms": b"2001:db8::1\nfd00::/7\n::/0\n2001:db8:1::/48\r\n::ffff:10.0.0.1/120\n",
        "ipv6-bad": b"2001:db8::/129\n2001:db8::/\nfd00::/x\n2001:zz::1\n:::\nfd00::/0128\n",
    },
    "command_file": {
        "short-forms": b"$set\n$\n  $not_short\n$set  \t \n",
        "templates": b"/sbin/ipset -A s $IP\necho $IP $IP\n\n   \n",
        "whitespace": b"a \t\v\f\r\n\t\n",
    },
    "blacklist_cut": {
        # First byte: number of lists (mod 8, plus 1); then one cut length
        # per list but the last; then the lists' bytes.
        "one-list": b"\x00a.example\nb.example\n",
        "two-lists": b"\x01\x14a.example\nb.example\nc.example\nd.example",
        "three-lists-crlf": b"\x02\x0b\x0ba.example\r\nb.example\r\nc.example\r\n",
        "leading-blanks": b"\x01\x08  a.ex\n\tb.ex\n   \n",
        "duplicates": b"\x03\x04\x04\x04dup\ndup\ndup\ndup\n",
        "nul-lines": b"\x02\x03\x03a\0b\0\0c\nd",
        "cut-past-end": b"\x07\xff\xff\xff\xff\xff\xff\xffabc\n",
        "zero-cuts": b"\x04\x00\x00\x00\x00only\n",
        "cr-in-line": b"\x01\x05ab\rcd\nef\rgh",
        "many-lists": b"\x07\x01\x01\x01\x01\x01\x01\x01abcdefgh",
    },
}

for target, own in per_target.items():
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    seeds = dict(common) if target != "blacklist_cut" else {}
    if target == "blacklist_cut":
        seeds.update({f"common-{k}": b"\x02\x05\x07" + v for k, v in common.items()})
    seeds.update(own)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
