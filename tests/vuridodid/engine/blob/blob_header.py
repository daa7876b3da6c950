#!/usr/bin/env python3
"""An independent reader and writer of BLOB headers, from their layout
alone: big-endian; magic EA EB E8 4E and u32 version (or eight zero bytes
for a legacy version 1 or 2 header); fixed parts of 41, 81 and 104 bytes;
then the tag and the MD5 of fixed part and tag.

  blob_header.py read TAGWIDTH FILE...   one line of fields per file, or
                                         "bad" when it is no header
  blob_header.py write DIR TAGWIDTH SEED writes h<i>.bin and expected.txt
                                         (name and fields, one per line)

Fields: version length blocklets blob_refs blocklet_refs flags unique lowest
highest sequence metadata length_difference non_linear tag_hex
"""
import hashlib
import os
import random
import struct
import sys

MAGIC = b'\xea\xeb\xe8\x4e'
FIXED = {1: 41, 2: 81, 3: 104}
NAMES = ('version length blocklets blob_refs blocklet_refs flags unique lowest '
         'highest sequence metadata length_difference non_linear').split()


def digest_ok(data, version, width):
    n = FIXED[version] + width
    return len(data) >= n + 16 and hashlib.md5(data[:n]).digest() == data[n:n + 16]


def read(data, width):
    if len(data) < 8:
        return None
    if data[:4] == MAGIC:
        version, = struct.unpack_from('>I', data, 4)
        if version not in FIXED or not digest_ok(data, version, width):
            return None
    elif data[:8] == bytes(8):
        version = 2 if digest_ok(data, 2, width) else 1 if digest_ok(data, 1, width) else None
        if version is None:
            return None
    else:
        return None
    f = dict(version=version, sequence=0, metadata=0, length_difference=0, non_linear=0)
    f['length'], f['blocklets'], f['blob_refs'] = struct.unpack_from('>QQI', data, 8)
    if version == 3:
        (f['unique'], f['lowest'], f['highest'], f['sequence'], f['blocklet_refs'], f['metadata'],
         f['length_difference'], f['flags'], f['non_linear']) = struct.unpack_from('>IIIQIQQIQ', data, 28)
    else:
        f['blocklet_refs'] = f['blob_refs']
        f['flags'], f['unique'], f['lowest'], f['highest'] = struct.unpack_from('>BIII', data, 28)
        if version == 2:
            f['sequence'], = struct.unpack_from('>Q', data, 41)
    fixed = FIXED[version]
    f['tag'] = data[fixed:fixed + width].hex()
    return f


def line(f):
    return ' '.join(str(f[n]) for n in NAMES) + ' ' + f['tag']


def image(f, width, legacy=False):
    v = f['version']
    head = bytes(8) if legacy else MAGIC + struct.pack('>I', v)
    body = struct.pack('>QQI', f['length'], f['blocklets'], f['blob_refs'])
    if v == 3:
        body += struct.pack('>IIIQIQQIQ', f['unique'], f['lowest'], f['highest'], f['sequence'],
                            f['blocklet_refs'], f['metadata'], f['length_difference'], f['flags'],
                            f['non_linear']) + bytes(24)
    else:
        body += struct.pack('>BIII', f['flags'], f['unique'], f['lowest'], f['highest'])
        if v == 2:
            body += struct.pack('>Q', f['sequence']) + bytes(32)
    fixed = head + body
    assert len(fixed) == FIXED[v]
    tagged = fixed + bytes.fromhex(f['tag'])
    return tagged + hashlib.md5(tagged).digest()


def fields(rng, version, width):
    f = dict(version=version, length=rng.getrandbits(64), blocklets=rng.getrandbits(64),
             blob_refs=rng.getrandbits(32), unique=rng.randrange(0x40001), lowest=rng.getrandbits(32),
             highest=rng.getrandbits(32), sequence=0, metadata=0, length_difference=0, non_linear=0,
             tag=bytes(rng.getrandbits(8) for _ in range(width)).hex())
    if version == 3:
        f.update(blocklet_refs=rng.getrandbits(32) | 1, flags=rng.getrandbits(11),
                 sequence=rng.getrandbits(64), metadata=rng.getrandbits(64),
                 length_difference=rng.getrandbits(64), non_linear=rng.getrandbits(64))
    else:
        f.update(blocklet_refs=f['blob_refs'], flags=rng.getrandbits(8))
        if version == 2:
            f['sequence'] = rng.getrandbits(64)
    return f


def write(folder, width, seed):
    rng = random.Random(seed)
    lines = []
    i = 0
    for version, legacy in ((1, False), (2, False), (3, False), (1, True), (2, True)) * 4:
        f = fields(rng, version, width)
        name = f'h{i}.bin'
        i += 1
        with open(os.path.join(folder, name), 'wb') as out:
            out.write(image(f, width, legacy))
        lines.append(name + ' ' + line(f))
    with open(os.path.join(folder, 'expected.txt'), 'w') as out:
        out.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    if sys.argv[1] == 'read':
        width = int(sys.argv[2])
        for path in sys.argv[3:]:
            f = read(open(path, 'rb').read(), width)
            print('bad' if f is None else line(f))
    else:
        write(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
