#!/usr/bin/env python3
"""An independent reader and writer of journal files, from their layout
alone. 512-byte blocks, little-endian. Block 0: u32 magic 0x4B3CEDAB (1 in a
format-1 file), u16 format, 16-byte running signature (MD5 of the digests of
log blocks 1..n in order), 0xF1 filler, MD5 of bytes 0..495 at 496. Log
block: u8 count, entries (u8 operation, u8 kind, u64 sequence, then u32
cluster for kind 1 or W tag bytes for kind 0), 0xF1 filler, MD5 at 496.

  journal_file.py read FILE W       prints "format F", "signature S" (ok,
                                    bad or unchecked), "blocks N", then one
                                    line per entry: "OP KIND SEQ KEY" (KEY
                                    the cluster number or the tag in hex);
                                    exits 1 on a damaged block
  journal_file.py write FILE W FORMAT ENTRY...
                                    writes a journal of the entries, each
                                    "OP:KIND:SEQ:KEY", packed greedily
"""
import hashlib
import struct
import sys

BLOCK = 512
DIGEST_AT = 496
MAGIC = 0x4B3CEDAB


def sealed(body):
    assert len(body) == DIGEST_AT
    return body + hashlib.md5(body).digest()


def header(format_, signature):
    if format_ == 1:
        body = struct.pack('<I', 1) + b'\xaa' * 18  # read as nothing
    else:
        body = struct.pack('<IH', MAGIC, format_) + signature
    return sealed(body + b'\xf1' * (DIGEST_AT - len(body)))


def entry_bytes(op, kind, seq, key, width):
    head = struct.pack('<BBQ', op, kind, seq)
    if kind == 1:
        return head + struct.pack('<I', key)
    tag = bytes.fromhex(key)
    assert len(tag) == width
    return head + tag


def write(path, width, format_, entries):
    blocks, current = [], []
    for e in entries:
        data = entry_bytes(*e, width)
        if not current or sum(map(len, current)) + len(data) > DIGEST_AT - 1:
            current = []
            blocks.append(current)
        current.append(data)
    images = []
    for b in blocks:
        body = bytes([len(b)]) + b''.join(b)
        images.append(sealed(body + b'\xf1' * (DIGEST_AT - len(body))))
    signature = hashlib.md5(b''.join(i[DIGEST_AT:] for i in images)).digest()
    with open(path, 'wb') as f:
        f.write(header(format_, signature) + b''.join(images))


def read(path, width):
    data = open(path, 'rb').read()
    whole = len(data) // BLOCK
    if whole == 0:
        sys.exit('no header block')
    h = data[:BLOCK]
    if hashlib.md5(h[:DIGEST_AT]).digest() != h[DIGEST_AT:]:
        sys.exit('header digest mismatch')
    magic, = struct.unpack_from('<I', h, 0)
    if magic == 1:
        format_ = 1
    elif magic == MAGIC:
        format_, = struct.unpack_from('<H', h, 4)
    else:
        sys.exit('bad magic')
    print('format', format_)
    digests, lines = b'', []
    for n in range(1, whole):
        b = data[n * BLOCK:(n + 1) * BLOCK]
        if hashlib.md5(b[:DIGEST_AT]).digest() != b[DIGEST_AT:]:
            sys.exit(f'block {n} digest mismatch')
        digests += b[DIGEST_AT:]
        at = 1
        for _ in range(b[0]):
            op, kind, seq = struct.unpack_from('<BBQ', b, at)
            at += 10
            if kind == 1:
                key, = struct.unpack_from('<I', b, at)
                at += 4
            else:
                key = b[at:at + width].hex().upper()
                at += width
            if at > DIGEST_AT:
                sys.exit(f'block {n} entries run past the digest')
            lines.append(f'{op} {kind} {seq} {key}')
        if b[at:DIGEST_AT] != b'\xf1' * (DIGEST_AT - at):
            sys.exit(f'block {n} filler')
    if format_ > 1:
        ok = hashlib.md5(digests).digest() == h[6:22]
        print('signature', 'ok' if ok else 'bad')
    else:
        print('signature unchecked')
    print('blocks', whole - 1)
    for line in lines:
        print(line)


if __name__ == '__main__':
    if sys.argv[1] == 'read':
        read(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == 'write':
        entries = []
        for text in sys.argv[5:]:
            op, kind, seq, key = text.split(':')
            kind = int(kind)
            entries.append((int(op), kind, int(seq), int(key) if kind == 1 else key))
        write(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), entries)
    else:
        sys.exit(__doc__)
