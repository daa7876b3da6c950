#!/usr/bin/env python3
"""An independent reader and writer of the index disk cache file, from its
layout alone. Slots of R bytes: slot 0 the header (u32 format, u32 flag 1,
u32 R, u32 K, 128 zero bytes, MD5 of bytes 0..143), slot k + 1 the record
of cycle k (u32 cycle, u32 n, u32 d, the MD5 of the entries or 16 zero
bytes, MD5 of bytes 0..27, n new then d deleted entries of u64 prefix, u32
cluster). Little-endian.

  disk_cache_file.py read FILE    prints "h FORMAT R K", then per record
                                  slot "r CYCLE N D" and its entries
                                  "n PREFIX CLUSTER" / "d PREFIX CLUSTER",
                                  or "x SLOT" when its MD5 or its entries'
                                  MD5 (when not zero) fails, "o SLOT"
                                  when its entries would not fit
  disk_cache_file.py write DIR    writes records.dat (K 10, every record a
                                  case, mask bits 1 mask 2^63, highest
                                  cluster 1000) and prints "s CYCLE good" or
                                  "s CYCLE corrupt" per record; and headers
                                  bad_md5.dat, format3.dat, flag2.dat,
                                  small.dat (K 5), short.dat
"""
import hashlib
import os
import struct
import sys

TOP = 1 << 63


def header(fmt, r, k, flag=1):
    h = struct.pack('<IIII', fmt, flag, r, k) + bytes(128)
    h += hashlib.md5(h).digest()
    return h + bytes(r - len(h)) if r >= len(h) else h


def record(r, cycle, new, deleted, n=None, d=None, spoil=False, kept=None):
    entries = b''.join(struct.pack('<QI', p, c) for p, c in new + deleted)
    if kept == 'good':
        kept = hashlib.md5(entries).digest()
    head = struct.pack('<III', cycle, len(new) if n is None else n, len(deleted) if d is None else d)
    head += bytes(16) if kept is None else kept
    digest = hashlib.md5(head).digest()
    if spoil:
        digest = bytes([digest[0] ^ 1]) + digest[1:]
    body = head + digest + entries
    return (body + bytes(r - len(body)))[:r]


def read(path):
    data = open(path, 'rb').read()
    fmt, flag, r, k = struct.unpack_from('<IIII', data, 0)
    print(f'h {fmt} {r} {k}')
    for slot in range(1, len(data) // r):
        rec = data[slot * r:(slot + 1) * r]
        if hashlib.md5(rec[:28]).digest() != rec[28:44]:
            print(f'x {slot}')
            continue
        cycle, n, d = struct.unpack_from('<III', rec, 0)
        if n + d > k or 44 + 12 * (n + d) > r:
            print(f'o {slot}')
            continue
        kept = rec[12:28]
        if kept != bytes(16) and kept != hashlib.md5(rec[44:44 + 12 * (n + d)]).digest():
            print(f'x {slot}')
            continue
        print(f'r {cycle} {n} {d}')
        for i in range(n + d):
            p, c = struct.unpack_from('<QI', rec, 44 + 12 * i)
            print(f"{'n' if i < n else 'd'} {p} {c}")


def write(folder):
    k = 10
    r = 12 * k + 44
    good = [(TOP | 5, 7), (TOP | 6, 8)]
    cases = [
        ('good', good, [(TOP | 9, 3)], {}),
        ('corrupt', [(TOP | 5, 0)], [], {}),                 # flipped cluster, MD5 still good
        ('corrupt', good, [], {'spoil': True}),               # MD5 wrong
        ('corrupt', good, [], {'cycle': 9}),                  # names another cycle
        ('corrupt', [], [], {'n': 8, 'd': 3}),                # more than K
        ('corrupt', [(5, 7)], [], {}),                        # prefix outside the mask
        ('corrupt', [(TOP | 5, 1001)], [], {}),               # cluster above the highest
        ('good', [], [], {}),                                 # an empty record
        ('good', good, [], {'kept': 'good'}),                 # with the entries' MD5
        ('corrupt', good, [], {'kept': hashlib.md5(b'old').digest()}),  # torn over older entries
    ]
    out = [header(2, r, k)]
    lines = []
    for cycle, (status, new, deleted, extra) in enumerate(cases):
        named = extra.pop('cycle', cycle)
        out.append(record(r, named, new, deleted, **extra))
        lines.append(f's {cycle} {status}')
    with open(os.path.join(folder, 'records.dat'), 'wb') as f:
        f.write(b''.join(out))
    h = bytearray(header(2, r, k))
    h[150] ^= 1
    for name, data in [('bad_md5.dat', bytes(h)), ('format3.dat', header(3, r, k)), ('flag2.dat', header(2, r, k, 2)),
                       ('small.dat', header(2, 104, 5)), ('short.dat', header(2, r, k)[:100])]:
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
    print('\n'.join(lines))


if __name__ == '__main__':
    if sys.argv[1] == 'read':
        read(sys.argv[2])
    else:
        write(sys.argv[2])
