#!/usr/bin/env python3
"""An independent reader and writer of the index tree file, from its layout
alone: u32 cycle count, u32 node count N, N 9-byte records in pre-order (a
branch nine zero bytes; a leaf 0xFF, u32 cycle, u32 entries), then the MD5
of every byte before it (24 + 9N bytes). A leaf's mask bits are its depth
and its mask its path: bit 63 - d set on the way to a left child.

  tree_file.py read FILE     prints "c CYCLES", then "l CYCLE ENTRIES BITS
                             MASK CANONICAL" per leaf in pre-order, CANONICAL
                             the number the leaf has in canonical order
                             (breadth-first, left first, a branch's leftmost
                             leaf numbered when the branch is met); exits 1
                             for a file that is not a tree
  tree_file.py write DIR     writes five.dat (the balanced five-cycle tree,
                             entries 10 * cycle + 1), bad_md5.dat (33 bytes),
                             size40.dat, out_of_range.dat, repeated.dat,
                             node_byte.dat and short_stream.dat (good MD5,
                             records that are not a tree), too_many.dat
                             (good MD5, a leaf counting 2^32 - 1 entries)
"""
import hashlib
import os
import struct
import sys
from collections import deque


def image(cycles, records, count=None):
    body = struct.pack('<II', cycles, len(records) if count is None else count)
    for r in records:
        body += r
    return body + hashlib.md5(body).digest()


def leaf(cycle, entries):
    return b'\xff' + struct.pack('<II', cycle, entries)


BRANCH = bytes(9)


def parse(data):
    if len(data) <= 32 or (len(data) - 24) % 9:
        sys.exit('invalid size')
    if hashlib.md5(data[:-16]).digest() != data[-16:]:
        sys.exit('checksum mismatch')
    cycles, n = struct.unpack_from('<II', data, 0)
    if 24 + 9 * n != len(data):
        sys.exit('node count')
    pos = [8]

    def node(depth, path):
        if pos[0] >= 8 + 9 * n:
            sys.exit('stream ends early')
        rec = data[pos[0]:pos[0] + 9]
        pos[0] += 9
        if rec[0] == 0xFF:
            cycle, entries = struct.unpack_from('<II', rec, 1)
            return {'leaf': True, 'cycle': cycle, 'entries': entries, 'bits': depth, 'mask': path}
        if rec != BRANCH or depth >= 32:
            sys.exit('bad node')
        left = node(depth + 1, path | (1 << (63 - depth)))
        right = node(depth + 1, path)
        return {'leaf': False, 'left': left, 'right': right}

    root = node(0, 0)
    if pos[0] != 8 + 9 * n:
        sys.exit('stream does not end at the digest')
    leaves = []

    def walk(x):
        if x['leaf']:
            leaves.append(x)
        else:
            walk(x['left'])
            walk(x['right'])

    walk(root)
    if sorted(x['cycle'] for x in leaves) != list(range(cycles)):
        sys.exit('cycle numbers')
    # Canonical numbers.
    nxt = 0
    q = deque([root])
    while q:
        x = q.popleft()
        y = x
        while not y['leaf']:
            y = y['left']
        if 'canonical' not in y:
            y['canonical'] = nxt
            nxt += 1
        if not x['leaf']:
            q.append(x['left'])
            q.append(x['right'])
    return cycles, leaves


def read(path):
    cycles, leaves = parse(open(path, 'rb').read())
    print(f'c {cycles}')
    for x in leaves:
        print(f"l {x['cycle']} {x['entries']} {x['bits']} {x['mask']} {x['canonical']}")


def write(folder):
    def put(name, data):
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)

    # Five cycles: root (L: 2 cycles, R: 3 cycles = leaf + 2).
    five = [BRANCH, BRANCH, leaf(0, 1), leaf(2, 21), BRANCH, leaf(1, 11), BRANCH, leaf(3, 31), leaf(4, 41)]
    put('five.dat', image(5, five))
    one = image(1, [leaf(0, 0)])
    put('bad_md5.dat', one[:-1] + bytes([one[-1] ^ 1]))
    put('size40.dat', bytes(40))
    put('out_of_range.dat', image(3, [BRANCH, leaf(0, 0), BRANCH, leaf(1, 0), leaf(7, 0)]))
    put('repeated.dat', image(3, [BRANCH, leaf(0, 0), BRANCH, leaf(1, 0), leaf(1, 0)]))
    put('node_byte.dat', image(2, [b'\x01' + bytes(8), leaf(0, 0), leaf(1, 0)]))
    put('short_stream.dat', image(3, [leaf(0, 0), BRANCH, leaf(1, 0), leaf(2, 0), BRANCH]))
    put('too_many.dat', image(2, [BRANCH, leaf(0, 0), leaf(1, 0xFFFFFFFF)]))


if __name__ == '__main__':
    if sys.argv[1] == 'read':
        read(sys.argv[2])
    else:
        write(sys.argv[2])
