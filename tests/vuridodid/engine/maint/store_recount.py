#!/usr/bin/env python3
"""An independent recount of a closed local store's derived statistics,
from its files alone: the newest header image of every cluster in the
cluster header log (header_log.py's walk), its blocklet records
(cluster_image_check.py's layout), the BLOB headers in the sub-trees' heap
files (blob_header.py's layout, every copy whose digest holds, the newest
sequence of a tag kept) and the sizes of the files.

store_recount.py DIR key=value...
  keys: entry (header log slot size), files, run (blocks per run), max,
  mean, body (cluster body size), compression, round, hash (hash width),
  tenure (BlockletTenureThreshold_), blob_tenure (BLOBTenureThreshold_),
  tag (tag width), settings (serialised settings size)
Prints "stat ID VALUE" for every counter it recounts, or "ERROR ..." and
exits 1.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'cluster'))
sys.path.insert(0, os.path.join(HERE, '..', 'blob'))
import blob_header  # noqa: E402
import cluster_image_check as image_check  # noqa: E402
import header_log  # noqa: E402

# Statistic ids (the store's numbering).
INPUT_BYTES, INPUT_BLOCKLETS, INPUT_BLOBS = 0, 1, 2
DATA_BYTES, DATA_BLOCKLETS, DATA_BLOBS = 3, 4, 5
TENURE_BYTES, TENURE_BLOCKLETS, TENURE_BLOBS = 6, 7, 8
DUPLICATE_BYTES, DUPLICATE_BLOCKLETS = 9, 10
DISK = 57
FILTERED_BYTES, FILTERED_BLOCKLETS, FILTERED_BLOBS = 67, 68, 69
DELETED_BYTES, DELETED_BLOCKLETS = 84, 85
TOTAL_INPUT, TOTAL_OUTPUT, TOTAL_BLOCKLETS = 87, 88, 89
FULL_HASH_BLOBS = 137
LIMITED_BYTES, LIMITED_BLOCKLETS, LIMITED_BLOBS = 141, 142, 162
COMPRESS_INPUT, COMPRESS_OUTPUT, COMPRESS_BLOCKLETS = 431, 432, 433
PRE, POST = 434, 435
DELETED_CLUSTERS = 446

DUPLICATED, COMPRESSED, META, BUDGET = 0x8, 0x20, 0x80, 0x2000
FILTERED_FLAG, FULL_HASH_FLAG, BUDGET_FLAG = 8, 16, 64


def newest_images(folder, size, files, run):
    """cluster -> its newest whole slot image, as header_log.py walks."""
    newest = {}
    for raw in header_log.read_slots(folder, size, files, run):
        ok, _, stamp, cluster, _ = header_log.entry(raw[:64])
        if ok and header_log.image_whole(raw, size, cluster):
            if cluster not in newest or newest[cluster][0] < stamp:
                newest[cluster] = (stamp, raw)
    return {c: raw for c, (_, raw) in newest.items()}


def blocklets(raw, a):
    """(count, element, data, input, flags) of each live record."""
    w_element, w_length = image_check.width(a['max'] + 4), image_check.width(a['max'])
    record = w_element + 2 * w_length + 4 + a['hash']
    _, count = struct.unpack_from('<II', raw, 64)
    table = raw[image_check.TABLE_AT:]
    at = 4 * count + 16
    out = []
    for i in range(count):
        (ref,) = struct.unpack_from('<I', table, 4 * i)
        r = table[at + i * record:at + (i + 1) * record]
        element = image_check.field(r, 0, w_element)
        data = image_check.field(r, w_element, w_length)
        input_length = image_check.field(r, w_element + w_length, w_length)
        (flags,) = struct.unpack_from('<I', r, w_element + 2 * w_length)
        out.append((ref, element, data, input_length, flags))
    return out


def count_clusters(images, a, s):
    for raw in images.values():
        deleted = 0
        for c, e, d, t, flags in blocklets(raw, a):
            whole = d + 4
            compressed = flags & COMPRESSED
            if c >= a['tenure']:
                s[TENURE_BLOCKLETS] += 1
                s[TENURE_BYTES] += t
            elif flags & META:
                s[FILTERED_BLOCKLETS] += c
                s[FILTERED_BYTES] += t * c
            if flags & DUPLICATED:
                s[DUPLICATE_BLOCKLETS] += 1
                s[DUPLICATE_BYTES] += t
            if c > 0:
                s[DATA_BLOCKLETS] += 1
                s[DATA_BYTES] += t
                if flags & BUDGET:
                    s[LIMITED_BLOCKLETS] += 1
                    s[LIMITED_BYTES] += t
                s[PRE] += whole
                if compressed:
                    s[COMPRESS_INPUT] += whole
                    s[COMPRESS_OUTPUT] += e
                    s[COMPRESS_BLOCKLETS] += 1
                    s[POST] += e
                else:
                    s[POST] += whole
            else:
                deleted += 1
                s[DELETED_BLOCKLETS] += 1
                s[DELETED_BYTES] += e
            if compressed:
                s[TOTAL_INPUT] += whole
                s[TOTAL_OUTPUT] += e
                s[TOTAL_BLOCKLETS] += 1
        if deleted:
            s[DELETED_CLUSTERS] += 1


def blob_headers(folder, width):
    """The newest header of each tag found in the sub-trees' heap files."""
    newest = {}
    blobs = os.path.join(folder, 'blobs')
    for sub in sorted(os.listdir(blobs)) if os.path.isdir(blobs) else []:
        path = os.path.join(blobs, sub, 'blob_data.dat')
        if not os.path.exists(path):
            continue
        data = open(path, 'rb').read()
        at = data.find(blob_header.MAGIC)
        while at >= 0:
            f = blob_header.read(data[at:at + 200 + width], width)
            if f is not None and f['version'] == 3:
                if f['tag'] not in newest or newest[f['tag']]['sequence'] <= f['sequence']:
                    newest[f['tag']] = f
            at = data.find(blob_header.MAGIC, at + 1)
    return newest


def count_blobs(headers, a, s):
    for f in headers.values():
        r = f['blob_refs']
        if r == 0:
            continue  # deleted: its header lingers in free space
        s[DATA_BLOBS] += 1
        if f['flags'] & FULL_HASH_FLAG:
            s[FULL_HASH_BLOBS] += 1
        s[INPUT_BYTES] += r * f['length']
        s[INPUT_BLOCKLETS] += r * f['blocklets']
        s[INPUT_BLOBS] += r
        if r >= a['blob_tenure']:
            s[TENURE_BLOBS] += 1
        if f['flags'] & FILTERED_FLAG:
            s[FILTERED_BLOBS] += r
        if f['flags'] & BUDGET_FLAG:
            s[LIMITED_BLOBS] += 1


def size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def tree_size(folder):
    total = 0
    for dirpath, _, names in os.walk(folder):
        total += sum(os.path.getsize(os.path.join(dirpath, n)) for n in names)
    return total


def disk(folder, images, a):
    """Metadata (cluster table, header log and header index), BLOB
    sub-trees, index, journals, twice the settings and the states, the
    statistics, 50, and every cluster's body."""
    total = tree_size(os.path.join(folder, 'cluster_table'))
    total += tree_size(os.path.join(folder, 'cluster_headers')) + size(os.path.join(folder, 'cluster_headers.dat'))
    total += size(os.path.join(folder, 'cluster_header_index.dat'))
    total += tree_size(os.path.join(folder, 'blobs'))
    total += tree_size(os.path.join(folder, 'index'))
    total += tree_size(os.path.join(folder, 'journal'))
    total += 2 * a['settings'] + 2 * size(os.path.join(folder, 'admin', 'states.dat'))
    total += size(os.path.join(folder, 'admin', 'statistics.dat')) + 50
    total += tree_size(os.path.join(folder, 'cluster_bodies'))
    return total


def main():
    folder = sys.argv[1]
    a = {k: int(v) for k, v in (p.split('=', 1) for p in sys.argv[2:])}
    s = {k: 0 for k in (INPUT_BYTES, INPUT_BLOCKLETS, INPUT_BLOBS, DATA_BYTES, DATA_BLOCKLETS, DATA_BLOBS,
                        TENURE_BYTES, TENURE_BLOCKLETS, TENURE_BLOBS, DUPLICATE_BYTES, DUPLICATE_BLOCKLETS,
                        FILTERED_BYTES, FILTERED_BLOCKLETS, FILTERED_BLOBS, DELETED_BYTES, DELETED_BLOCKLETS,
                        TOTAL_INPUT, TOTAL_OUTPUT, TOTAL_BLOCKLETS, FULL_HASH_BLOBS, LIMITED_BYTES,
                        LIMITED_BLOCKLETS, LIMITED_BLOBS, COMPRESS_INPUT, COMPRESS_OUTPUT, COMPRESS_BLOCKLETS,
                        PRE, POST, DELETED_CLUSTERS)}
    images = newest_images(folder, a['entry'], a['files'], a['run'])
    count_clusters(images, a, s)
    count_blobs(blob_headers(folder, a['tag']), a, s)
    s[DISK] = disk(folder, images, a)
    for k in sorted(s):
        print('stat %d %d' % (k, s[k]))
    return 0


if __name__ == '__main__':
    sys.exit(main())
