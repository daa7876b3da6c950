#!/usr/bin/env python3
"""Independent reader of a cluster header image and its body.

Written from the formats alone (struct, hashlib, zlib, bz2 and an LZJB
decoder of its own); it shares no code with the cluster modules. It checks
every digest and prints every field, one line per item, for the test to
compare with what the cluster code says of the same cluster:

  size S=<S> cap=<cap> R=<R>
  summary number=<n> count=<n> tag=<t> compacted=<t> generation=<g> length=<u>
  digests summary=<ok|bad> reference=<ok|bad> main=<ok|bad>
  record <i> ref=<r> offset=<o> element=<e> data=<l> input=<l> flags=<hex> hash=<hex>
  element <i> kind=<plain|compressed|placeholder> md5=<hex|->
  compacted <k> data=<l> input=<l> flags=<hex> hash=<hex>

Usage: cluster_image_check.py IMAGE [BODY] --max N --mean N --body-size N
       --compression ID --round N --hash-width N
An element that does not decode prints md5=bad and the script exits 1.
"""
import argparse
import bz2
import hashlib
import math
import struct
import sys
import zlib

PREFIX = 64          # container prefix of a header image
SUMMARY = 104        # summary record after it
TABLE_AT = PREFIX + SUMMARY


def width(value):
    if value < 256:
        return 1
    if value < 65536:
        return 2
    if value < 16777216:
        return 3
    return 4


def capacity(body_size, mean, compression):
    base = body_size // mean
    c = base + 2.33 * 10 ** (0.501 * math.log10(base) - 0.37)
    d = int(math.trunc(c)) + 1
    if compression != 0:
        d = int(math.trunc(2.0 * d))
    return d


def field(raw, at, n):
    return int.from_bytes(raw[at:at + n], 'little')


def lzjb_decompress(body, raw_length):
    """LZJB: groups of a copy-map byte and up to eight items; bit i set
    makes item i a match of two bytes ((b0 >> 2) + 3 bytes from offset
    ((b0 & 3) << 8 | b1) back), clear a literal byte."""
    if len(body) >= raw_length:
        return bytes(body[:raw_length])
    out = bytearray()
    i = 0
    mask = 128
    copymap = 0
    while i < len(body) and len(out) < raw_length:
        mask <<= 1
        if mask == 256:
            mask = 1
            copymap = body[i]
            i += 1
            if i >= len(body):
                break
        if copymap & mask:
            if i + 2 > len(body):
                break
            b0, b1 = body[i], body[i + 1]
            i += 2
            length = (b0 >> 2) + 3
            offset = ((b0 & 3) << 8) | b1
            start = len(out) - offset
            if offset == 0 or start < 0:
                break
            for k in range(length):
                if len(out) >= raw_length:
                    break
                out.append(out[start + k])
        else:
            out.append(body[i])
            i += 1
    return bytes(out)


def decompress_block(block):
    """One compressed block (32-byte big-endian header, body); the raw
    bytes, or None when anything does not check."""
    if len(block) < 32 or block[0] != 0xFE or block[4] != 2:
        return None
    algorithm, flags = block[1], block[3]
    body_length, body_crc, raw_length, raw_crc = struct.unpack('>IIII', block[5:21])
    (header_crc,) = struct.unpack('>I', block[28:32])
    if zlib.crc32(block[:28]) != header_crc:
        return None
    if 32 + body_length != len(block) or body_length > raw_length:
        return None
    body = block[32:32 + body_length]
    if flags & 2 and zlib.crc32(body) != body_crc:
        return None
    if algorithm == 0:
        raw = bytes(body)
    elif algorithm in (2, 4):
        raw = zlib.decompress(body)
    elif algorithm == 3:
        raw = bz2.decompress(body)
    elif algorithm == 7:
        raw = lzjb_decompress(body, raw_length)
    else:
        return None
    if len(raw) != raw_length:
        return None
    if flags & 1 and zlib.crc32(raw) != raw_crc:
        return None
    return raw


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('image')
    ap.add_argument('body', nargs='?')
    ap.add_argument('--max', type=int, required=True)
    ap.add_argument('--mean', type=int, required=True)
    ap.add_argument('--body-size', type=int, required=True)
    ap.add_argument('--compression', type=int, required=True)
    ap.add_argument('--round', type=int, required=True)
    ap.add_argument('--hash-width', type=int, required=True)
    a = ap.parse_args()

    w_element, w_length, w_hash = width(a.max + 4), width(a.max), a.hash_width
    record = w_element + 2 * w_length + 4 + w_hash
    cap = capacity(a.body_size, a.mean, a.compression)
    size = cap * (4 + record) + 200
    if a.round > 1:
        size = -(-size // a.round) * a.round
    image = open(a.image, 'rb').read()
    print(f'size S={size} cap={cap} R={record}')
    if len(image) != size:
        print(f'image is {len(image)} bytes')
        return 1

    s = image[PREFIX:TABLE_AT]
    number, count, tag, compacted, generation, length = struct.unpack('<IIIIQI', s[:28])
    print(f'summary number={number} count={count} tag={tag} compacted={compacted} '
          f'generation={generation} length={length}')
    summary_ok = hashlib.md5(s[:88]).digest() == s[88:104] and s[28:88] == bytes(60)

    table = image[TABLE_AT:]
    refs = 4 * count
    main_at = size - 16 - TABLE_AT       # table offset S - 184
    records_at = refs + 16
    fits = count + compacted <= cap and records_at + (count + compacted) * record <= main_at
    reference_ok = fits and hashlib.md5(table[:refs]).digest() == table[refs:refs + 16]
    main_ok = fits and hashlib.md5(table[records_at:main_at]).digest() == image[size - 16:]
    zero_ok = fits and table[records_at + (count + compacted) * record:main_at] == bytes(
        main_at - records_at - (count + compacted) * record)
    ok = lambda b: 'ok' if b else 'bad'
    print(f'digests summary={ok(summary_ok)} reference={ok(reference_ok)} '
          f'main={ok(main_ok and zero_ok)}')
    if not fits:
        return 1

    def read_record(at):
        r = table[at:at + record]
        p = 0
        element = field(r, p, w_element); p += w_element
        data = field(r, p, w_length); p += w_length
        input_length = field(r, p, w_length); p += w_length
        (flags,) = struct.unpack('<I', r[p:p + 4]); p += 4
        return element, data, input_length, flags, r[p:p + w_hash]

    body = open(a.body, 'rb').read() if a.body else None
    failed = False
    offset = 0
    for i in range(count):
        (ref,) = struct.unpack('<I', table[4 * i:4 * i + 4])
        element, data, input_length, flags, digest = read_record(records_at + i * record)
        print(f'record {i} ref={ref} offset={offset} element={element} data={data} '
              f'input={input_length} flags={flags:x} hash={digest.hex().upper()}')
        if body is not None:
            piece = body[offset:offset + element]
            kind, md5 = 'placeholder', '-'
            if element != 0:
                raw = None
                if len(piece) >= 4 and piece[:4] == b'\xff\xff\xff\xff':
                    kind = 'compressed'
                    raw = decompress_block(piece[4:])
                elif len(piece) == element:
                    kind = 'plain'
                    raw = piece
                if raw is not None and len(raw) >= 4 and struct.unpack('<I', raw[:4])[0] == data \
                        and len(raw) == data + 4:
                    md5 = hashlib.md5(raw[4:]).hexdigest().upper()
                else:
                    md5 = 'bad'
                    failed = True
            print(f'element {i} kind={kind} md5={md5}')
        offset += element
    # Compacted records lie newest first; k counts from the oldest.
    for k in range(compacted):
        at = records_at + (count + compacted - 1 - k) * record
        element, data, input_length, flags, digest = read_record(at)
        print(f'compacted {k} data={data} input={input_length} flags={flags:x} '
              f'hash={digest.hex().upper()}')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
