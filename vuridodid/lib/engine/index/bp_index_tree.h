// bp_index_tree: the binary tree over the top bits of the hash prefix whose
// leaves are the index's cycles (bit 63 at the root, a set bit to the left),
// with each cycle's entry count and its split threshold T(k), saved to
// "%sindex_tree.dat"; and the hash-mask helpers the cycles and bitmaps use.
//
// Callers may rely on: cycles are numbered 0 .. count - 1; a build numbers
// them in canonical order (breadth-first, left first, a branch's leftmost
// leaf numbered when the branch is met); a split keeps k on the left child
// and gives the next number to the right one, which keeps the order
// canonical only when splits come in that order. T(k) depends only on k
// and the settings. A
// load answers "not loaded" with a warning, never an error, for a missing
// file or for bytes that are not a tree (size, digest, or a good digest
// over records that do not describe one), so the owner rebuilds. No lock:
// the owner serialises every call.
#pragma once

#include <cstdint>
#include <vector>

struct bp_cycle_t;
struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;
struct bp_index_tree_t;

enum : uint32_t {
  BP_INDEX_TREE_MAGIC1 = 0xFC494333u,
  BP_INDEX_TREE_MAGIC2 = 0xDE558313u,
  BP_INDEX_TREE_NO_CYCLE = 0xFFFFFFFFu,
};

// Hash masks.
uint64_t bp_index_mask_top_bits(uint64_t prefix, uint32_t bits);
uint32_t bp_index_mask_bucket_value(uint64_t prefix);
uint32_t bp_index_mask_high(uint64_t prefix);
uint32_t bp_index_mask_run(uint32_t value);
uint32_t bp_index_mask_run_bit(uint32_t value);
uint32_t bp_index_mask_sampled_bits(uint64_t prefix, uint32_t sampling);
uint32_t bp_index_mask_max_depth(uint32_t sampling);
bool bp_index_is_owner(uint32_t bits, uint64_t mask, uint64_t prefix);

// The index's seeded draw: the first value, uniform in 1 .. n (n > 0), of
// a generator seeded with seed; a fixed function of both.
uint64_t bp_index_seeded_draw(uint64_t seed, uint64_t n);

// T(k).
uint64_t bp_index_cycle_split_threshold(const bp_settings_t *settings, uint32_t cycle);

// Life.
bp_index_tree_t *bp_index_tree_create(bp_statistics_t *statistics, const bp_settings_t *settings,
                                      const char *directory);
void bp_index_tree_destroy(bp_index_tree_t *tree);
void bp_index_tree_build(bp_index_tree_t *tree, uint32_t cycles);
error_stack_t *bp_index_tree_save(bp_index_tree_t *tree, log_t *log, bool count_statistics);
error_stack_t *bp_index_tree_load(bp_index_tree_t *tree, log_t *log, bool *loaded);
// Assertions at strengths 0x31EC0A15, 0x31EC0A16, 0x31EC0A17.
void bp_index_tree_check(const bp_index_tree_t *tree, uint32_t strength);

// Queries.
uint32_t bp_index_tree_find_cycle(const bp_index_tree_t *tree, uint64_t prefix);
bool bp_index_tree_owns(const bp_index_tree_t *tree, uint32_t cycle, uint64_t prefix);
// Moves on with every change of which cycle owns which prefixes; may be
// read without the index object mutex.
uint64_t bp_index_tree_generation(const bp_index_tree_t *tree);
uint32_t bp_index_tree_get_cycle_count(const bp_index_tree_t *tree);
uint64_t bp_index_tree_get_node_count(const bp_index_tree_t *tree);
uint32_t bp_index_tree_get_mask_bits(const bp_index_tree_t *tree, uint32_t cycle);
uint64_t bp_index_tree_get_mask(const bp_index_tree_t *tree, uint32_t cycle);
uint64_t bp_index_tree_get_split_threshold(const bp_index_tree_t *tree, uint32_t cycle);
uint64_t bp_index_tree_get_entries(const bp_index_tree_t *tree, uint32_t cycle);
void bp_index_tree_set_entries(bp_index_tree_t *tree, log_t *log, uint32_t cycle, uint64_t count);
bool bp_index_tree_over_threshold(const bp_index_tree_t *tree, uint32_t cycle);
bool bp_index_tree_can_split(const bp_index_tree_t *tree, uint32_t cycle, uint32_t sampling);
bool bp_index_tree_is_deepest(bp_index_tree_t *tree, uint32_t cycle);
uint32_t bp_index_tree_sibling(const bp_index_tree_t *tree, uint32_t cycle);
uint64_t bp_index_tree_get_total_entries(const bp_index_tree_t *tree);
int64_t bp_index_tree_get_file_size(const bp_index_tree_t *tree);
// Leaf cycle numbers in breadth-first order, appended.
void bp_index_tree_leaf_queue(const bp_index_tree_t *tree, std::vector<uint32_t> *queue);

// Changes, with the cycle images they go with.
uint32_t bp_index_tree_split(bp_index_tree_t *tree, bp_cycle_t *image);
void bp_index_tree_distribute(bp_index_tree_t *tree, log_t *log, bp_cycle_t *old_image,
                              bp_cycle_t *new_image, uint64_t *kept, uint64_t *moved);
uint32_t bp_index_tree_merge(bp_index_tree_t *tree, bp_cycle_t *survivor, bp_cycle_t *last);
void bp_index_tree_init_cycle(const bp_index_tree_t *tree, bp_cycle_t *image, uint32_t cycle);
bool bp_index_tree_check_cycle_header(const bp_index_tree_t *tree, log_t *log,
                                      const bp_cycle_t *image);
error_stack_t *bp_index_tree_check_last_cycle(bp_index_tree_t *tree, log_t *log,
                                              const bp_cycle_t *image);

// Canonical order: one record per leaf, in that order.
struct bp_index_tree_order_t {
  uint64_t mask;
  uint32_t current;
  uint32_t canonical;
  uint64_t threshold;
};
// True when every leaf already has its canonical number.
bool bp_index_tree_order_map(const bp_index_tree_t *tree, std::vector<bp_index_tree_order_t> *map);
// Gives every leaf its canonical number (the caller moves the cycles).
void bp_index_tree_renumber(bp_index_tree_t *tree, const std::vector<bp_index_tree_order_t> &map);

// Rebuilding from the cycle headers of the data file: build with one
// cycle, add every cycle's leaf, then rebuild, which places the cycles
// left without a leaf, removes branches with one child and returns the
// cycles whose masks changed (sorted), for the caller to repair.
void bp_index_tree_add_leaf(bp_index_tree_t *tree, uint32_t cycle, uint32_t mask_bits,
                            uint64_t mask, uint64_t entries);
std::vector<uint32_t> bp_index_tree_rebuild(bp_index_tree_t *tree, log_t *log);
// Mends a cycle image against the tree: the header takes the tree's mask;
// entries of other cycles, above cluster_limit (0xFFFFFFFF: none), repeated
// or in slots a count does not cover go, and the rest are re-placed; the
// tree takes the image's count. True when anything changed.
bool bp_index_tree_repair_cycle(bp_index_tree_t *tree, log_t *log, bp_cycle_t *image,
                                bool complete, uint32_t cluster_limit);
