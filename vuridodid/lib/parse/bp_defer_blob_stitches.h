// bp_defer_blob_stitches: stitches (ranges of another BLOB's data to copy
// into the BLOB being stored) deferred by the store stream and kept per
// source BLOB, so that they can later be carried out one source BLOB after
// another, first in, first out.
//
// Callers may rely on: the table never allocates a stitch record by itself;
// it holds at most as many stitches as were preallocated and at most
// max_blobs source BLOBs, and refuses (false) what does not fit. Source
// BLOBs are named by their tags. A table must be empty when destroyed. No
// lock: one thread at a time.
#pragma once

#include <cstdint>

struct bp_blob_tag_t;
struct hash_table_t;
struct mem_cache_t;

enum : uint32_t {
  BP_DEFER_BLOB_STITCHES_MAG1 = 0x37D4A942u,
  BP_DEFER_BLOB_STITCHES_MAG2 = 0xC20FB621u,
  BP_DEFER_BLOB_STITCHES_MAG1_DEAD = 0xC82B56BDu,
  BP_DEFER_BLOB_STITCHES_MAG2_DEAD = 0x3DF049DEu,
  BP_DEFER_BLOB_STITCH_MAG1 = 0xA41FD98Au,
  BP_DEFER_BLOB_STITCH_MAG2 = 0x6C1A95FBu,
  BP_DEFER_BLOB_STITCH_MAG1_FREED = 0x5BE02675u,
  BP_DEFER_BLOB_STITCH_MAG2_FREED = 0x93E56A04u,
};

struct bp_defer_blob_stitch_t {
  uint32_t mag1;
  bp_defer_blob_stitch_t *next;
  uint64_t source_offset;
  uint64_t destination_offset;
  uint64_t length;  // never 0
  uint8_t flag;
  uint32_t mag2;
};

struct bp_defer_blob_stitches_t {
  uint32_t mag1;
  uint64_t max_blobs;
  uint64_t tag_width;
  hash_table_t *table;  // tag -> {head, tail}
  mem_cache_t *cache;   // stitch records
  uint32_t mag2;
};

bp_defer_blob_stitches_t *bp_defer_blob_stitches_create(uint64_t max_blobs, uint64_t preallocate,
                                                        uint64_t tag_width);
bool bp_defer_blob_stitches_add(bp_defer_blob_stitches_t *table, const bp_blob_tag_t *source,
                                uint64_t source_offset, uint64_t destination_offset,
                                uint64_t length, uint8_t flag);
bool bp_defer_blob_stitches_has(const bp_defer_blob_stitches_t *table,
                                const bp_blob_tag_t *source);
bool bp_defer_blob_stitches_pop(bp_defer_blob_stitches_t *table, const bp_blob_tag_t *source,
                                uint64_t *source_offset, uint64_t *destination_offset,
                                uint64_t *length, uint8_t *flag);
// Sets *source to some source BLOB with deferred stitches.
bool bp_defer_blob_stitches_any(const bp_defer_blob_stitches_t *table, bp_blob_tag_t *source);
void bp_defer_blob_stitches_clear(bp_defer_blob_stitches_t *table);
void bp_defer_blob_stitches_destroy(bp_defer_blob_stitches_t *table);
void bp_defer_blob_stitches_check(const bp_defer_blob_stitches_t *table);
