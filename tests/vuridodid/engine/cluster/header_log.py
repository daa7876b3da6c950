#!/usr/bin/env python3
"""Independent reader of the cluster header log and its index.

header_log.py DIR ENTRY_SIZE FILE_COUNT BLOCKS_PER_RUN [holes]
Walks every slot of DIR/cluster_headers (striped over FILE_COUNT files in
runs of BLOCKS_PER_RUN blocks, or DIR/cluster_headers.dat for one file),
checks each entry header (u64 offset, u64 time stamp, u32 cluster, u32 move
count, 32 zero bytes, first 8 bytes of the MD5 of bytes 0..55) and the
header image behind it (summary, reference and main MD5s), that time
stamps rise around the circle with one turn at most, and that each
cluster's newest entry equals its record in DIR/cluster_header_index.dat.
With "holes" (a log after a power loss, whose dropped writes leave older
entries between newer ones) the turns of the time stamps are not counted.
Prints "slots N live M" and "cluster C slot S" lines for the newest
entries, or "ERROR ..." and exits 1.
"""
import hashlib
import os
import struct
import sys


def entry(raw):
    offset, stamp, cluster, moves = struct.unpack_from("<QQII", raw, 0)
    ok = hashlib.md5(raw[:56]).digest()[:8] == raw[56:64] and raw[24:56] == bytes(32)
    return ok, offset, stamp, cluster, moves


def image_whole(image, size, cluster):
    """The header image behind the entry header: the summary (number, MD5 of
    its 88 bytes), the reference counts' MD5 after the 4n counts, and the
    main MD5 in the last 16 bytes over the rest of the table. A slot torn
    after its entry header landed fails one of them."""
    if len(image) != size:
        return False
    summary = image[64:168]
    number, count = struct.unpack_from("<II", summary, 0)
    if number != cluster or hashlib.md5(summary[:88]).digest() != summary[88:104]:
        return False
    table = image[168:]
    refs = 4 * count
    main_at = size - 16 - 168
    if refs + 16 > main_at or hashlib.md5(table[:refs]).digest() != table[refs:refs + 16]:
        return False
    return hashlib.md5(table[refs + 16:main_at]).digest() == image[size - 16:]


def read_slots(folder, size, files, run):
    """Every slot of the log in slot order, each its size bytes."""
    if files == 1:
        paths = [os.path.join(folder, "cluster_headers.dat")]
    else:
        paths = [os.path.join(folder, "cluster_headers", "%04d.dat" % n) for n in range(files)]
    data = [open(p, "rb").read() if os.path.exists(p) else b"" for p in paths]
    records = [len(d) // size for d in data]
    out = []
    # Block b lies in file (b // run) % files at record (b // (run * files)) * run + b % run.
    while True:
        b = len(out)
        f = (b // run) % files
        r = (b // (run * files)) * run + b % run
        if r >= records[f]:
            return out
        out.append(data[f][r * size:r * size + size])


def main():
    folder, size, files, run = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    all_slots = read_slots(folder, size, files, run)
    slots = len(all_slots)
    newest = {}
    stamps = []
    for b in range(slots):
        ok, offset, stamp, cluster, moves = entry(all_slots[b][:64])
        whole = image_whole(all_slots[b], size, cluster)
        if not ok or not whole:
            stamps.append(None)
            continue
        if offset != b:
            print("ERROR slot %d holds offset %d" % (b, offset))
            return 1
        stamps.append(stamp)
        if cluster == 0:
            print("ERROR slot %d has cluster 0" % b)
            return 1
        if cluster not in newest or newest[cluster][0] < stamp:
            newest[cluster] = (stamp, b, moves)
    seen = [s for s in stamps if s is not None]
    turns = sum(1 for a, b in zip(seen, seen[1:] + seen[:1]) if b <= a) if len(seen) > 1 else 0
    if turns > 1 and sys.argv[5:6] != ["holes"]:
        print("ERROR time stamps turn %d times" % turns)
        return 1
    if len(set(seen)) != len(seen):
        print("ERROR repeated time stamps")
        return 1
    index = open(os.path.join(folder, "cluster_header_index.dat"), "rb").read()
    for cluster, (stamp, b, moves) in sorted(newest.items()):
        raw = index[64 * b:64 * b + 64]
        if len(raw) < 64:
            print("ERROR index lacks slot %d of cluster %d" % (b, cluster))
            return 1
        ok, offset, istamp, icluster, imoves = entry(raw)
        if not ok or offset != b or icluster != cluster or imoves != moves:
            print("ERROR index record %d: %s %d %d %d, log has cluster %d moves %d" %
                  (b, ok, offset, icluster, imoves, cluster, moves))
            return 1
    print("slots %d live %d" % (slots, len(newest)))
    for cluster, (stamp, b, moves) in sorted(newest.items()):
        print("cluster %d slot %d" % (cluster, b))
    return 0


if __name__ == "__main__":
    sys.exit(main())
