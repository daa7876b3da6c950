// bp_blob_map: which stretches of a stored BLOB are present and which
// stored blocklets hold them, as runs of consecutively numbered blocklets
// that lie back to back in the BLOB. The BLOB object fills it while it
// reads a BLOB's blocklet list, asks it for holes, and maps a blocklet's
// position in BLOB order to its stored number.
//
// Callers may rely on: blocklets added one at a time (in any order) end up
// in the fewest runs, sorted by offset, whatever the order of adding;
// start numbers are valid only between complete_start_numbers and the next
// add. Overlapping blocklets and calls out of order are assertions. No
// lock: one thread at a time.
#pragma once

#include <cstdint>

struct array_t;

enum : uint32_t {
  BP_BLOB_MAP_MAG1 = 0x16652B60u,
  BP_BLOB_MAP_MAG2 = 0x8040A436u,
  BP_BLOB_MAP_MAG1_DEAD = 0xE99AD49Fu,
  BP_BLOB_MAP_MAG2_DEAD = 0x7FBF5BC9u,
};

struct bp_blob_map_range_t {
  uint64_t first;   // number of the run's first blocklet
  uint64_t last;    // number of its last blocklet
  uint64_t start;   // position of the first blocklet in BLOB order
  uint64_t offset;  // BLOB offset of the run's first byte
  uint64_t length;
};

struct bp_blob_map_t {
  uint32_t mag1;
  uint64_t cursor;
  uint8_t start_numbers_complete;
  array_t *ranges;  // bp_blob_map_range_t
  uint32_t mag2;
};

bp_blob_map_t *bp_blob_map_create(void);
void bp_blob_map_destroy(bp_blob_map_t *map);
void bp_blob_map_clear(bp_blob_map_t *map);
void bp_blob_map_check(const bp_blob_map_t *map);
void bp_blob_map_add_blocklet(bp_blob_map_t *map, uint64_t number, uint64_t offset,
                              uint64_t length);
void bp_blob_map_add_range(bp_blob_map_t *map, uint64_t first, uint64_t last, uint64_t offset,
                           uint64_t length);
void bp_blob_map_complete_start_numbers(bp_blob_map_t *map);
bool bp_blob_map_start_numbers_complete(const bp_blob_map_t *map);
uint64_t bp_blob_map_number_at(bp_blob_map_t *map, uint64_t position);
// The first hole at or after offset before the last run; false when none.
bool bp_blob_map_next_hole(const bp_blob_map_t *map, uint64_t offset, uint64_t *start,
                           uint64_t *length);
bool bp_blob_map_contains(const bp_blob_map_t *map, uint64_t offset);
bool bp_blob_map_overlaps(const bp_blob_map_t *map, uint64_t offset, uint64_t length);
uint64_t bp_blob_map_count(const bp_blob_map_t *map);
void bp_blob_map_get(const bp_blob_map_t *map, uint64_t i, uint64_t *first, uint64_t *last,
                     uint64_t *offset, uint64_t *length);
