#!/usr/bin/env python3
"""Independent reader of the cluster table's bitmap files.

Usage: cluster_table.py DIRECTORY RECORD_SIZE

For each flag file ("reuse", "compact", "compress", "dedupe", "corrupt",
"verified") in DIRECTORY, "<flag>.dat" holds runs of RECORD_SIZE bytes: the
run's bits (bit 0 is the most significant bit of byte 0) followed by the MD5
of those bytes; run i covers clusters i*R+1 .. (i+1)*R with R =
(RECORD_SIZE - 16) * 8.  "<flag>_counts.dat" holds one u64 little-endian
set-bit count per run and the MD5 of those bytes.

Prints, per flag:
  <flag> runs=<n> counts=<valid|stale|missing>
  <flag> bad <i>            for a run whose MD5 does not match
  <flag> set <a>-<b>,...    the clusters whose bit is set, as ranges
"""
import hashlib
import os
import struct
import sys

FLAGS = ["reuse", "compact", "compress", "dedupe", "corrupt", "verified"]


def ranges(numbers):
    out = []
    for n in numbers:
        if out and out[-1][1] + 1 == n:
            out[-1][1] = n
        else:
            out.append([n, n])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in out)


def main():
    directory, record = sys.argv[1], int(sys.argv[2])
    run_bytes = record - 16
    bits = run_bytes * 8
    for flag in FLAGS:
        data = open(os.path.join(directory, flag + ".dat"), "rb").read()
        if len(data) % record:
            print("%s torn %d" % (flag, len(data) % record))
        runs = len(data) // record
        set_bits = []
        counts = []
        for i in range(runs):
            body = data[i * record:i * record + run_bytes]
            digest = data[i * record + run_bytes:(i + 1) * record]
            if hashlib.md5(body).digest() != digest:
                print("%s bad %d" % (flag, i))
                counts.append(None)
                continue
            n = 0
            for b in range(bits):
                if body[b // 8] & (0x80 >> (b % 8)):
                    set_bits.append(i * bits + b + 1)
                    n += 1
            counts.append(n)
        state = "missing"
        path = os.path.join(directory, flag + "_counts.dat")
        if os.path.exists(path):
            c = open(path, "rb").read()
            state = "stale"
            if len(c) >= 16 and (len(c) - 16) % 8 == 0 and hashlib.md5(c[:-16]).digest() == c[-16:]:
                stored = [struct.unpack_from("<Q", c, 8 * i)[0] for i in range((len(c) - 16) // 8)]
                if stored[:runs] == counts and len(stored) >= runs:
                    state = "valid"
        print("%s runs=%d counts=%s" % (flag, runs, state))
        print("%s set %s" % (flag, ranges(set_bits)))


main()
