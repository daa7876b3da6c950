#!/usr/bin/env python3
"""Checks a list of blocklet cuts against the cut rules, computed here from
scratch: the divisor by its Newton solution, Flex5's rolling value of the 16
bytes before a cut and zlib's crc32 of them, MD5-02's hashlib MD5 of the 16
bytes after a cut.

usage: partition_check.py flex5|md5 DATA CUTS MIN MEAN MAX
       partition_check.py hashes md5|sha1 DATA LISTING
The first form: exit 0 when every cut is the first qualifying position (or
the end rule). The second: LISTING holds one "offset length hash" line per
blocklet; exit 0 when they tile DATA and every hash is hashlib's. Otherwise
the first disagreement is printed and the exit status is 1.
"""
import hashlib
import math
import sys
import zlib


def is_prime(n):
    if n <= 3:
        return True
    if n % 2 == 0:
        return False
    d = 3
    while d * d <= n:
        if n % d == 0:
            return False
        d += 2
    return True


def nearest_prime(n):
    if is_prime(n):
        return n
    for i in range(1, n):
        if is_prime(n + i):
            return n + i
        if is_prime(n - i):
            return n - i
    return n


def divisor(lo, mean, hi):
    span = hi - lo
    excess = mean - lo
    s = 1.0 - 1.0 / excess
    if s < 0.9:
        s += 1.0
    for _ in range(1000):
        f = math.pow(s, span + 1) + (-excess - 1.0) * s + excess
        df = (span + 1) * math.pow(s, span) + (-excess - 1.0)
        nxt = s - f / df
        if nxt == s:
            break
        s = nxt
    v = 1.0 / (1.0 - s)
    d = math.floor(v) if v - math.floor(v) < 0.5 else math.ceil(v)
    if d == 0 or d > hi:
        d = mean
    return nearest_prime(int(d))


def flex5_rule(lo, mean, hi):
    D = divisor(lo, mean, hi)
    d = (1000 * D // 4095 + 999) // 1000
    e = (1000 * D // d + 500) // 1000
    P = min(nearest_prime(e), 4095)
    return P, d


def flex5_cut(data, start, lo, hi, P, d):
    left = len(data) - start
    if lo >= left:
        return left
    n = min(hi, left)
    h = 0
    for b in data[start + lo - 16:start + lo]:
        h = (h * 2 + b) & 0xFFFF
    for p in range(lo, n):
        if h % P == 1:
            window = data[start + p - 16:start + p]
            if d < 2 or zlib.crc32(window) % d == 1:
                return p
        h = (h * 2 + data[start + p]) & 0xFFFF
    return n


def md5_cut(data, start, lo, hi, D):
    left = len(data) - start
    if left < lo + 16:
        return min(hi, left)
    for i in range(lo, min(left - 15, hi)):
        x = int.from_bytes(hashlib.md5(data[start + i:start + i + 16]).digest()[:8], "big")
        if x % D == 1:
            return i
    return min(hi, left)


def check_listing(algo, data_path, listing_path):
    data = open(data_path, "rb").read()
    at = 0
    for k, line in enumerate(open(listing_path)):
        fields = line.split(" ")
        if len(fields) != 3 or line != line.rstrip("\n") + "\n":
            print("line %d malformed: %r" % (k, line))
            return 1
        offset, length, digest = int(fields[0]), int(fields[1]), fields[2].rstrip("\n")
        if offset != at or length <= 0:
            print("line %d: offset %d length %d, expected offset %d" % (k, offset, length, at))
            return 1
        want = hashlib.new(algo, data[at:at + length]).hexdigest()
        if digest != want:
            print("line %d: hash %s, expected %s" % (k, digest, want))
            return 1
        at += length
    if at != len(data):
        print("listing covers %d of %d bytes" % (at, len(data)))
        return 1
    return 0


def main():
    if sys.argv[1] == "hashes":
        return check_listing(*sys.argv[2:5])
    kind, data_path, cuts_path = sys.argv[1:4]
    lo, mean, hi = (int(v) for v in sys.argv[4:7])
    data = open(data_path, "rb").read()
    cuts = [int(line) for line in open(cuts_path) if line.strip()]
    if kind == "flex5":
        P, d = flex5_rule(lo, mean, hi)
        rule = lambda at: flex5_cut(data, at, lo, hi, P, d)
    else:
        D = divisor(lo, mean, hi)
        rule = lambda at: md5_cut(data, at, lo, hi, D)
    at = 0
    for k, c in enumerate(cuts):
        want = rule(at)
        if c != want:
            print("blocklet %d at %d: cut %d, expected %d" % (k, at, c, want))
            return 1
        at += c
    if at != len(data):
        print("cuts cover %d of %d bytes" % (at, len(data)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
