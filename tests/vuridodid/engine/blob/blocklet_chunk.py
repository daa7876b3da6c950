#!/usr/bin/env python3
"""An independent reader and writer of BLOB blocklet-list chunks, from their
layout alone: little-endian u32 n, n records, the MD5 of the records. A
record (W = hash width): u64 offset, the W hash bytes, u32 cluster or
pattern, u32 data length, u8 flags, and u32 covered length when the list
has the length column.

  blocklet_chunk.py read W COLUMN FILE       one line per record, or "bad"
  blocklet_chunk.py write DIR W COLUMN SEED  writes c<i>.bin and expected.txt

Record line: offset hash_hex cluster_or_pattern data_length flags covered
"""
import hashlib
import os
import random
import struct
import sys


def record_size(width, column):
    return width + 17 + (4 if column else 0)


def read(data, width, column):
    if len(data) < 20:
        return None
    n, = struct.unpack_from('<I', data, 0)
    size = record_size(width, column)
    if len(data) != 20 + n * size or hashlib.md5(data[4:-16]).digest() != data[-16:]:
        return None
    out = []
    for i in range(n):
        p = 4 + i * size
        offset, = struct.unpack_from('<Q', data, p)
        h = data[p + 8:p + 8 + width].hex()
        cluster, length, flags = struct.unpack_from('<IIB', data, p + 8 + width)
        covered = struct.unpack_from('<I', data, p + 17 + width)[0] if column else 0
        out.append(f'{offset} {h} {cluster} {length} {flags} {covered}')
    return out


def image(records, width, column):
    body = b''
    for offset, h, cluster, length, flags, covered in records:
        body += struct.pack('<Q', offset) + h + struct.pack('<IIB', cluster, length, flags)
        if column:
            body += struct.pack('<I', covered)
    return struct.pack('<I', len(records)) + body + hashlib.md5(body).digest()


def write(folder, width, column, seed):
    rng = random.Random(seed)
    lines = []
    for i, n in enumerate((0, 1, 3, 50)):
        records = []
        for _ in range(n):
            pattern = rng.random() < 0.2
            flags = (8 if pattern else 0) | (1 if rng.random() < 0.2 else 0)
            records.append((rng.getrandbits(64), bytes(rng.getrandbits(8) for _ in range(width)),
                            rng.getrandbits(8) if pattern else rng.getrandbits(32) | 1,
                            rng.getrandbits(32), flags, rng.getrandbits(32) if column else 0))
        with open(os.path.join(folder, f'c{i}.bin'), 'wb') as out:
            out.write(image(records, width, column))
        lines.append(f'c{i}.bin {n}')
        lines += [f'{r[0]} {r[1].hex()} {r[2]} {r[3]} {r[4]} {r[5]}' for r in records]
    with open(os.path.join(folder, 'expected.txt'), 'w') as out:
        out.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    width, column = int(sys.argv[3 if sys.argv[1] == 'write' else 2]), sys.argv[4 if sys.argv[1] == 'write' else 3] == '1'
    if sys.argv[1] == 'read':
        got = read(open(sys.argv[4], 'rb').read(), width, column)
        print('bad' if got is None else '\n'.join(got))
    else:
        write(sys.argv[2], width, column, int(sys.argv[5]))
