#!/usr/bin/env python3
"""Writes the benchmark's data into DIR: a sorted hash list for lekmora-index
build, the same answers as static files for nginx (www/range/XXXXX with the
exact bytes of a range answer, www/api/v2/pwnedpassword/<digest> with the
count), and the request paths for wrk: padded-paths.txt names as many ranges
that the list does not have, whose padded answers are all padding (as most
are for a small index).

    make_data.py DIR [RANGES] [LINES]

RANGES prefixes (spread over the whole space) get about LINES lines each, as
the real list has around 900 per range."""
import os
import random
import sys

out = sys.argv[1]
ranges = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
lines = int(sys.argv[3]) if len(sys.argv) > 3 else 900
rng = random.Random(20240601)

os.makedirs(os.path.join(out, "www", "range"), exist_ok=True)
os.makedirs(os.path.join(out, "www", "api", "v2", "pwnedpassword"), exist_ok=True)
prefixes = sorted(rng.sample(range(1 << 20), ranges))
range_paths, password_paths = [], []
with open(os.path.join(out, "list.txt"), "w") as listing:
    for prefix in prefixes:
        head = "%05X" % prefix
        count = max(1, int(rng.gauss(lines, lines / 10)))
        suffixes = sorted({"%035X" % rng.getrandbits(140) for _ in range(count)})
        body = []
        for suffix in suffixes:
            seen = 1 + int(rng.paretovariate(1.2)) % 100000
            listing.write("%s%s:%d\n" % (head, suffix, seen))
            body.append("%s:%d" % (suffix, seen))
        with open(os.path.join(out, "www", "range", head), "w", newline="") as f:
            f.write("\r\n".join(body))
        range_paths.append("/range/" + head)
        for suffix, line in rng.sample(list(zip(suffixes, body)), 2):
            digest = (head + suffix).lower()
            with open(os.path.join(out, "www", "api", "v2", "pwnedpassword", digest), "w") as f:
                f.write(line.split(":")[1])
            password_paths.append("/api/v2/pwnedpassword/" + digest)

with open(os.path.join(out, "range-paths.txt"), "w") as f:
    f.write("\n".join(range_paths) + "\n")
with open(os.path.join(out, "password-paths.txt"), "w") as f:
    f.write("\n".join(password_paths) + "\n")

taken = set(prefixes)
padded_paths = []
while len(padded_paths) < ranges:
    prefix = rng.randrange(1 << 20)
    if prefix not in taken:
        taken.add(prefix)
        padded_paths.append("/range/%05X" % prefix)
with open(os.path.join(out, "padded-paths.txt"), "w") as f:
    f.write("\n".join(padded_paths) + "\n")
