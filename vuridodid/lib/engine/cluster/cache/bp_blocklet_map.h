// bp_blocklet_map: an in-memory multimap from a blocklet's 64-bit hash
// prefix to cluster numbers (a prefix may map to several clusters; a
// (prefix, cluster) pair is held once): open addressing with linear
// probing, sized for a load of at most 0.75, backward-shift deletion, no
// tombstones. Two slots share one 24-byte element (prefix, cluster,
// cluster, prefix). A slot whose cluster is 0 is empty.
//
// Callers may rely on: lookups append clusters in probe order; a removal
// moves displaced entries back so every remaining pair stays reachable.
// REQUIRES: the owner keeps the entry count at or below the count the map
// was sized for (a walk that finds no empty slot is an assertion), and
// serialises all calls (no lock inside).
#pragma once

#include <cstdint>
#include <vector>

struct bp_blocklet_map_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_BLOCKLET_MAP_MAGIC1 = 0xBC68FAFDu,
  BP_BLOCKLET_MAP_MAGIC2 = 0x0743F3D7u,
  BP_BLOCKLET_MAP_MAGIC1_DEAD = 0x43970502u,
  BP_BLOCKLET_MAP_MAGIC2_DEAD = 0xF8BC0C28u,
};

// Slots for n entries: ceil(n / 0.75), 1 for none.
uint64_t bp_blocklet_map_slots_for(uint64_t n);

// An empty map for n entries; out of memory: error (label "DB64CA84"), *out null.
error_stack_t *bp_blocklet_map_create(uint64_t n, log_t *log, bp_blocklet_map_t **out);
void bp_blocklet_map_destroy(bp_blocklet_map_t *map);
void bp_blocklet_map_check(const bp_blocklet_map_t *map);

void bp_blocklet_map_add(bp_blocklet_map_t *map, uint64_t prefix, uint32_t cluster);
// Slots with the same prefix met on the way (an identical pair included).
uint32_t bp_blocklet_map_put(bp_blocklet_map_t *map, uint64_t prefix, uint32_t cluster);
bool bp_blocklet_map_remove(bp_blocklet_map_t *map, uint64_t prefix, uint32_t cluster);
// Appends the clusters of prefix; returns how many.
uint32_t bp_blocklet_map_lookup(const bp_blocklet_map_t *map, uint64_t prefix, std::vector<uint32_t> *clusters);
uint32_t bp_blocklet_map_find_first(const bp_blocklet_map_t *map, uint64_t prefix);
// The next occupied slot at or after *position; false (zeros) at the end.
bool bp_blocklet_map_next(const bp_blocklet_map_t *map, uint64_t *position, uint64_t *prefix, uint32_t *cluster);

uint64_t bp_blocklet_map_get_count(const bp_blocklet_map_t *map);
uint64_t bp_blocklet_map_get_slots(const bp_blocklet_map_t *map);
uint64_t bp_blocklet_map_memory(const bp_blocklet_map_t *map);
uint64_t bp_blocklet_map_memory_for(uint64_t n);
// Re-sizes for n entries and puts every pair again (same slot count:
// nothing). Out of memory: error, the map as it was.
error_stack_t *bp_blocklet_map_resize(bp_blocklet_map_t *map, uint64_t n, log_t *log);
