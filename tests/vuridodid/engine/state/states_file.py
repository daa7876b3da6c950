#!/usr/bin/env python3
"""An independent reader and writer of the states file, from its layout
alone: little-endian u32 count N, N u64 values, then the MD5 of every byte
before it (8N + 20 bytes).

  states_file.py read FILE        prints N, then one value per line; exits 1
                                  when the digest or the length is wrong
  states_file.py write DIR SEED   writes good.dat, bad_md5.dat,
                                  wrong_length.dat, truncated.dat, n38.dat and
                                  n40.dat, values value(i, SEED)
"""
import hashlib
import os
import struct
import sys

MASK = (1 << 64) - 1


def value(i, seed):
    # Distinct in every byte, so a shifted or swapped field shows.
    return ((i + 1) * 0x9E3779B97F4A7C15 + seed * 0x0123456789ABCDEF) & MASK


def image(values, count=None):
    n = len(values) if count is None else count
    body = struct.pack('<I', n) + b''.join(struct.pack('<Q', v) for v in values)
    return body + hashlib.md5(body).digest()


def read(path):
    data = open(path, 'rb').read()
    if len(data) <= 16 or hashlib.md5(data[:-16]).digest() != data[-16:]:
        sys.exit(f'{path}: digest mismatch')
    n, = struct.unpack_from('<I', data, 0)
    if len(data) != 8 * n + 20:
        sys.exit(f'{path}: {len(data)} bytes for {n} states')
    print(n)
    for v in struct.unpack_from(f'<{n}Q', data, 4):
        print(v)


def write(folder, seed):
    values = [value(i, seed) for i in range(39)]
    good = image(values)
    files = {
        'good.dat': good,
        'bad_md5.dat': good[:-1] + bytes([good[-1] ^ 0x40]),
        # A good digest over bytes whose count says 38.
        'wrong_length.dat': image(values, 38),
        'truncated.dat': good[:200],
        'n38.dat': image(values[:38]),
        'n40.dat': image(values + [value(39, seed)]),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    if sys.argv[1] == 'read':
        read(sys.argv[2])
    else:
        write(sys.argv[2], int(sys.argv[3]))
