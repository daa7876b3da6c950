#!/usr/bin/env python3
"""An independent reader and writer of index cycle images, from their layout
alone. A cycle is 512 + 512 * B bytes: u32 number, u32 mask bit count, u64
mask, u32 bucket count at offset 16, zeros to 512; then B buckets of a u8
entry count, 7 zero bytes and 42 entries (u64 prefix, u32 cluster), all
little-endian. The index data file holds cycle n at n * cycle size.

  cycle_file.py read FILE B N    prints cycle N as a reader sees it after
                                 the fix-up (number N, at most 32 mask bits,
                                 the mask cut to them, count at most 42)
  cycle_file.py write FILE B     writes three awkward cycles and prints
                                 each as the read above shows it

Output: "h NUMBER BITS MASK" then "e BUCKET SLOT PREFIX CLUSTER" per
occupied entry and "z BUCKET" for a bucket with junk past its count.
"""
import struct
import sys

MASK64 = (1 << 64) - 1


def top_mask(value, bits):
    return 0 if bits == 0 else value & (MASK64 << (64 - bits)) & MASK64


def show(data, buckets, number, out):
    bits_stored, = struct.unpack_from('<I', data, 4)
    mask, = struct.unpack_from('<Q', data, 8)
    bits = min(bits_stored, 32)
    out.append(f'h {number} {bits} {top_mask(mask, bits)}')
    for i in range(buckets):
        base = 512 + 512 * i
        count = min(data[base], 42)
        for k in range(count):
            prefix, cluster = struct.unpack_from('<QI', data, base + 8 + 12 * k)
            out.append(f'e {i} {k} {prefix} {cluster}')
        if any(data[base + 8 + 12 * count: base + 512]):
            out.append(f'z {i}')


def read(path, buckets, number):
    size = 512 + 512 * buckets
    with open(path, 'rb') as f:
        f.seek(size * number)
        data = f.read(size)
    data = data + bytes(size - len(data))
    out = []
    show(data, buckets, number, out)
    print('\n'.join(out))


def bucket_bytes(count_byte, entries):
    b = bytearray(512)
    b[0] = count_byte
    for k, (prefix, cluster) in enumerate(entries):
        struct.pack_into('<QI', b, 8 + 12 * k, prefix, cluster)
    return bytes(b)


def write(path, buckets):
    size = 512 + 512 * buckets
    cycles = []
    # Cycle 0: stored number 77 (read as 0), 40 mask bits (read as 32) with
    # low bits set in the mask, bucket count 5 (read as B), and bucket 3
    # holding 42 entries under a count byte of 200.
    c = bytearray(size)
    struct.pack_into('<IIQI', c, 0, 77, 40, 0xABCD1234FFFF0000, 5)
    full = [((0xABCD1234 << 32) | (3 + buckets * k), 1000 + k) for k in range(42)]
    c[512 + 512 * 3: 512 + 512 * 4] = bucket_bytes(200, full)
    cycles.append(c)
    # Cycle 1: one bit of mask, entries whose low 32 bits are 0x400 land in
    # bucket 0x400 mod B, and one bucket with junk past its count.
    c = bytearray(size)
    struct.pack_into('<IIQI', c, 0, 1, 1, 1 << 63, buckets)
    home = 0x400 % buckets
    c[512 + 512 * home: 512 + 512 * (home + 1)] = bucket_bytes(
        2, [((1 << 63) | 0x400, 7), ((1 << 63) | (5 << 32) | 0x400, 9)])
    junk = bytearray(bucket_bytes(1, [((1 << 63) | 2, 3)]))
    junk[8 + 12 * 5] = 0xEE
    c[512 + 512 * 2: 512 + 512 * 3] = bytes(junk)
    cycles.append(c)
    # Cycle 2: written short, the file ends inside it after bucket 0.
    c = bytearray(size)
    struct.pack_into('<IIQI', c, 0, 2, 2, 1 << 62, buckets)
    c[512:1024] = bucket_bytes(1, [((1 << 62) | buckets, 11)])
    cycles.append(c[:1024 + 100])
    with open(path, 'wb') as f:
        for c in cycles:
            f.write(c)
    out = []
    for n, c in enumerate(cycles):
        show(bytes(c) + bytes(size - len(c)), buckets, n, out)
    print('\n'.join(out))


if __name__ == '__main__':
    if sys.argv[1] == 'read':
        read(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        write(sys.argv[2], int(sys.argv[3]))
