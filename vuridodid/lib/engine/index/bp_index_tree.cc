// The index tree (see bp_index_tree.h). Nodes live in one vector, linked
// by index, so a walk allocates nothing and freeing is a free list. Splits,
// merges and cycle-header checks are in bp_index_tree_change.cc, rebuild,
// repair and renumbering in bp_index_tree_rebuild.cc.
#include "vuridodid/lib/engine/index/bp_index_tree.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_index_tree_file_internal.h"
#include "vuridodid/lib/engine/index/bp_index_tree_internal.h"

using namespace bp_index_tree_part;

namespace {

// The largest tree file a load reads: far above any index's tree.
const uint64_t kMaximumFile = uint64_t{1} << 31;

}  // namespace

namespace bp_index_tree_part {

// A freed slot is reused first and reset to a default node; otherwise the pool grows by one.
// Growth may move the whole vector, so a node reference taken before this call must not be used
// after it. Callers keep the index and look the node up again.
int32_t new_node(bp_index_tree_t *t) {
  t->nodes++;
  if (!t->free_nodes.empty()) {
    int32_t i = t->free_nodes.back();
    t->free_nodes.pop_back();
    t->pool[i] = node();
    return i;
  }
  t->pool.emplace_back();
  return static_cast<int32_t>(t->pool.size() - 1);
}

// Only the count and the free list change: the slot keeps its old contents until new_node resets
// it. The caller must already have taken the index out of the parent's links and the cycle map.
void free_node(bp_index_tree_t *t, int32_t i) {
  t->nodes--;
  t->free_nodes.push_back(i);
}

// Every change of which cycle owns which prefixes goes through here.
void moved(bp_index_tree_t *t) { t->generation.fetch_add(1, std::memory_order_release); }

// Leaves an empty tree but keeps the path, the settings and file_size, which describe the file and
// not the nodes. The generation is raised rather than reset, so a number handed out for the old
// tree does not come back for the new one.
void clear(bp_index_tree_t *t) {
  moved(t);
  t->pool.clear();
  t->free_nodes.clear();
  t->map.clear();
  t->root = kNone;
  t->nodes = 0;
  t->cycles = 0;
  t->depth = 0;
}

// The cycle number is checked before it indexes the map, and the leaf found must carry the same
// number, so map and pool are proved to agree on each lookup. The reference lasts only until the
// pool next grows or is cleared.
const node &leaf_of(const bp_index_tree_t *t, uint32_t cycle) {
  RS_ASSERT(cycle != BP_INDEX_TREE_NO_CYCLE && cycle < t->cycles, "Illegal cycle number.");
  int32_t i = t->map[cycle];
  RS_ASSERT(i != kNone, "Node is NULL");
  const node &n = t->pool[i];
  RS_ASSERT(n.leaf && n.cycle == cycle, "Found wrong node!");
  return n;
}

node &leaf_of(bp_index_tree_t *t, uint32_t cycle) {
  return const_cast<node &>(leaf_of(static_cast<const bp_index_tree_t *>(t), cycle));
}

// Depth counts levels, not mask bits: a lone root leaf has 0 bits and depth 1, and an empty tree
// gives 0. It visits each leaf through the map, so the cost grows with the number of cycles.
uint64_t max_leaf_depth(const bp_index_tree_t *t) {
  uint64_t d = 0;
  for (uint32_t k = 0; k < t->cycles; k++) d = std::max<uint64_t>(d, t->pool[t->map[k]].bits + 1);
  return d;
}

uint64_t max_entries(const bp_index_tree_t *t) { return bp_cycle_capacity(t->settings); }

}  // namespace bp_index_tree_part

namespace {

// Shares count leaves between two halves, the odd one going right: 5 becomes 2 and 3, and that 3
// becomes 1 and 2. The path collects a set bit for each step left. With 3 leaves the masks are
// 0x8000000000000000 with 1 bit, then 0x4000000000000000 and 0 with 2 bits each. The count must be
// at least 1, since 0 would halve to 0 without end.
int32_t make_subtree(bp_index_tree_t *t, uint32_t count, uint32_t depth, uint64_t path, int32_t parent) {
  int32_t i = new_node(t);
  t->pool[i].parent = parent;
  if (count == 1) {
    t->pool[i].bits = depth;
    t->pool[i].mask = path;
    return i;
  }
  t->pool[i].leaf = false;
  // Both children are built into locals before the parent is linked, because the recursion can
  // grow the pool and move node i. The parent is indexed afresh afterwards.
  int32_t left = make_subtree(t, count / 2, depth + 1, path | bit_of(depth), i);
  int32_t right = make_subtree(t, count - count / 2, depth + 1, path, i);
  t->pool[i].left = left;
  t->pool[i].right = right;
  return i;
}

// Numbers the leaves in the order of canonical_walk and fills the map to match. The check inside
// the callback stops a surplus leaf before it writes past the map; the one after the walk catches
// too few.
void number_canonically(bp_index_tree_t *t) {
  t->map.assign(t->cycles, kNone);
  uint32_t count = canonical_walk(t, [t](int32_t leaf, uint32_t k) {
    RS_ASSERT(k < t->cycles, "Didn't record the correct number of cycles.");
    t->pool[leaf].cycle = k;
    t->map[k] = leaf;
  });
  RS_ASSERT(count == t->cycles, "Didn't record the correct number of cycles.");
}

// Works out each node's depth and path from its position and compares them with what the leaf
// stores, so a leaf hung in the wrong place fails even if its own fields look sound. Branches must
// keep the leaf fields at their defaults.
void walk_check(const bp_index_tree_t *t, int32_t i, uint32_t depth, uint64_t path, uint64_t *seen) {
  const node &n = t->pool[i];
  (*seen)++;
  if (n.leaf) {
    RS_ASSERT(n.left == kNone, "Leaf left node is not NULL.");
    RS_ASSERT(n.right == kNone, "Leaf right node is not NULL.");
    RS_ASSERT(n.cycle != BP_INDEX_TREE_NO_CYCLE, "Leaf cycle number is invalid..");
    RS_ASSERT(n.bits <= 32, "Leaf hash mask bits too high.");
    RS_ASSERT(n.bits == depth, "Hash mask bit count wrong. Expected %u, actual %u.", depth, n.bits);
    RS_ASSERT(n.mask == path, "Hash mask wrong. Expected %lu, actual %lu.", static_cast<unsigned long>(path),
              static_cast<unsigned long>(n.mask));
    RS_ASSERT(n.cycle < t->cycles, "Cycle number is too large.");
    // Leaf and map must point at each other, which also rules out two leaves sharing a cycle
    // number.
    RS_ASSERT(t->map[n.cycle] == i, "Entry in cycle array points to different node.");
    return;
  }
  RS_ASSERT(n.left != kNone, "Branch left node is NULL.");
  RS_ASSERT(n.right != kNone, "Branch right node is NULL.");
  RS_ASSERT(n.cycle == BP_INDEX_TREE_NO_CYCLE, "Branch cycle is not zero.");
  RS_ASSERT(n.entries == 0, "Branch entries is not zero.");
  RS_ASSERT(n.bits == 0, "Branch hash mask bits is not zero.");
  RS_ASSERT(n.mask == 0, "Branch hash is not zero.");
  // A branch at depth 31 is the last one allowed, as its children already use 32 mask bits.
  RS_ASSERT(depth < 32, "Depth too deep!");
  walk_check(t, n.left, depth + 1, path | bit_of(depth), seen);
  walk_check(t, n.right, depth + 1, path, seen);
}

// Writes a branch before its left and then its right subtree. That order alone carries the shape,
// so masks, depths and links are not stored; from_records derives them again. Changing the order
// here means changing it there.
void preorder(const bp_index_tree_t *t, int32_t i, std::vector<bp_index_tree_record_t> *out) {
  const node &n = t->pool[i];
  if (n.leaf) {
    RS_ASSERT(n.entries <= 0xFFFFFFFFu, "Entries too large.");
    out->push_back({true, n.cycle, static_cast<uint32_t>(n.entries)});
    return;
  }
  out->push_back({false, 0, 0});
  preorder(t, n.left, out);
  preorder(t, n.right, out);
}

// Rebuilds the nodes from decoded records (the decoder has proved the shape).
int32_t from_records(bp_index_tree_t *t, const std::vector<bp_index_tree_record_t> &r, size_t *at, uint32_t depth,
                     uint64_t path, int32_t parent) {
  // One cursor is shared by the whole recursion, so the left subtree must consume its records
  // before the right one starts, just as preorder wrote them.
  const bp_index_tree_record_t rec = r[(*at)++];
  int32_t i = new_node(t);
  t->pool[i].parent = parent;
  if (rec.leaf) {
    node &n = t->pool[i];
    n.cycle = rec.cycle;
    n.entries = rec.entries;
    n.bits = depth;
    n.mask = path;
    t->map[rec.cycle] = i;
    return i;
  }
  t->pool[i].leaf = false;
  int32_t left = from_records(t, r, at, depth + 1, path | bit_of(depth), i);
  int32_t right = from_records(t, r, at, depth + 1, path, i);
  t->pool[i].left = left;
  t->pool[i].right = right;
  return i;
}

// True when the file holds these very bytes; any doubt (missing, another
// size, a read that fails) is a no, and the save writes. One byte more is
// read, so a longer file shows.
bool file_holds(const bp_index_tree_t *t, const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> held(bytes.size() + 1);
  int missing = 0;
  uint64_t got = 0;
  error_stack_t *e =
      bp_file_load(nullptr, nullptr, 0, true, t->path.c_str(), held.size(), 0, &missing, held.data(), &got);
  if (e != nullptr) {
    es_free(e);
    return false;
  }
  // The length is compared first, so memcmp only runs over bytes that both buffers have.
  return got == bytes.size() && memcmp(held.data(), bytes.data(), got) == 0;
}

}  // namespace

// Hash masks.
uint64_t bp_index_mask_top_bits(uint64_t prefix, uint32_t bits) {
  RS_ASSERT(bits <= 32, "Hash mask bit count too high.");
  return bp_cycle_mask_of(prefix, bits);
}
uint32_t bp_index_mask_bucket_value(uint64_t prefix) { return static_cast<uint32_t>(prefix); }
uint32_t bp_index_mask_high(uint64_t prefix) { return static_cast<uint32_t>(prefix >> 32); }
// A bucket value is split into its top 4 bits, the run, and its low 28 bits, the bit within it:
// 0xA0000005 gives run 10 and bit 5.
uint32_t bp_index_mask_run(uint32_t value) { return value >> 28; }
uint32_t bp_index_mask_run_bit(uint32_t value) { return value & 0x0FFFFFFFu; }
// Looks at prefix bits 32 to 39, the low byte of the upper half, and keeps those that sampling
// selects. The result is 0 when none of the selected bits is set.
uint32_t bp_index_mask_sampled_bits(uint64_t prefix, uint32_t sampling) {
  return sampling & 0xFF & static_cast<uint32_t>((prefix >> 32) & 0xFF);
}
// Each bit set in the low byte of sampling takes one level from the 32 available: sampling 0x07
// gives 29, and 0 gives 32. bp_index_tree_can_split uses this as its limit.
uint32_t bp_index_mask_max_depth(uint32_t sampling) {
  return 32 - static_cast<uint32_t>(__builtin_popcount(sampling & 0xFF));
}
// The tree's lone root leaf has 0 bits and mask 0, and find_cycle relies on it owning every
// prefix.
bool bp_index_is_owner(uint32_t bits, uint64_t mask, uint64_t prefix) {
  RS_ASSERT(bits <= 32, "bp_index_tree.is_owner: Mask bits too high!");
  return mask == bp_cycle_mask_of(prefix, bits);
}

uint64_t bp_index_seeded_draw(uint64_t seed, uint64_t n) {
  // splitmix64's first output.
  uint64_t z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The remainder is 0 to n - 1, so the draw is 1 to n. With n at 1 the answer is always 1; n at 0
  // would divide by zero.
  return 1 + z % n;
}

// Draws a threshold between two percentages of the cycle capacity, both ends included. With a
// capacity of 1000 and settings of 60 and 90, lo is 600 and hi is 900; the draw is 1 to 301,
// giving 600 to 900. Since the cycle number is the seed, cycles get spread-out thresholds that
// stay the same from call to call.
uint64_t bp_index_cycle_split_threshold(const bp_settings_t *settings, uint32_t cycle) {
  uint64_t e = bp_cycle_capacity(settings);
  uint64_t lo = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD)) * e / 100;
  uint64_t hi = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD)) * e / 100;
  // Keeps hi - lo + 1 at 1 or more when the settings are the wrong way round; the threshold is
  // then exactly lo.
  if (hi < lo) hi = lo;
  // When lo is 0 the subtraction wraps, and adding a draw of at least 1 brings the sum back into
  // range. The cycle is widened before 1 is added, so the seed cannot wrap.
  return lo - 1 + bp_index_seeded_draw(uint64_t{cycle} + 1, hi - lo + 1);
}

// Life.
bp_index_tree_t *bp_index_tree_create(bp_statistics_t *statistics, const bp_settings_t *settings, const char *directory) {
  auto *t = new bp_index_tree_t();
  t->magic1 = BP_INDEX_TREE_MAGIC1;
  t->magic2 = BP_INDEX_TREE_MAGIC2;
  // The two parts are joined as they stand, so directory has to end with its own separator.
  t->path = std::string(directory) + "index_tree.dat";
  t->statistics = statistics;
  t->settings = settings;
  t->file_size = 0;
  clear(t);
  return t;
}

// Nothing is written here: entry counts set since the last save are lost unless the owner saves
// first.
void bp_index_tree_destroy(bp_index_tree_t *t) {
  bp_index_tree_check(t, 0x31EC0A15);
  t->magic1 = 0x03B6BCCC;
  t->magic2 = 0x21AA7CEC;
  delete t;
}

// Each strength includes the ones below it: the magics, then constant-time comparisons of the
// counts, then a walk over every leaf and node. The last costs time in proportion to the tree, and
// an empty tree returns before it.
void bp_index_tree_check(const bp_index_tree_t *t, uint32_t strength) {
  RS_ASSERT(t != nullptr, "Index tree is NULL.");
  RS_ASSERT(t->magic1 == BP_INDEX_TREE_MAGIC1, "Index tree mag1.");
  RS_ASSERT(t->magic2 == BP_INDEX_TREE_MAGIC2, "Index tree mag2.");
  if (strength < 0x31EC0A16) return;
  RS_ASSERT(!(t->root != kNone && t->cycles == 0), "Unexpected root.");
  RS_ASSERT(t->nodes >= t->cycles, "Too many cycles.");
  RS_ASSERT(t->map.size() == t->cycles, "Cycle count mismatch.");
  if (strength < 0x31EC0A17 || t->root == kNone) return;
  // Called only for the assertions inside leaf_of.
  for (uint32_t k = 0; k < t->cycles; k++) leaf_of(t, k);
  uint64_t seen = 0;
  walk_check(t, t->root, 0, 0, &seen);
  // A node that is counted but can't be reached from the root shows up here.
  RS_ASSERT(seen == t->nodes, "Unexpected node count.");
}

// Discards any earlier tree. Numbering is a separate pass because make_subtree creates nodes depth
// first, while the canonical order runs across the levels. Three cycles give 5 nodes and depth 3,
// with cycle 0 left of the root and cycles 1 and 2 under the right branch.
void bp_index_tree_build(bp_index_tree_t *t, uint32_t cycles) {
  bp_index_tree_check(t, 0x31EC0A17);
  RS_ASSERT(cycles >= 1, "Must be at least 1 cycle.");
  clear(t);
  // Must be set before number_canonically, which sizes the map from it.
  t->cycles = cycles;
  t->root = make_subtree(t, cycles, 0, 0, kNone);
  number_canonically(t);
  RS_ASSERT(t->map.size() == cycles, "Unexpected cycle count.");
  RS_ASSERT(t->nodes >= cycles, "Unexpected node count.");
  t->depth = max_leaf_depth(t);
  bp_index_tree_check(t, 0x31EC0A17);
}

// Turns the tree into preorder records, encodes them and replaces the file as a whole. An empty
// tree is saved too, with no records. If the write fails, file_size keeps its earlier value, so a
// later save still counts from there.
error_stack_t *bp_index_tree_save(bp_index_tree_t *t, log_t *log, bool count_statistics) {
  bp_index_tree_check(t, 0x31EC0A17);
  RS_ASSERT(t->nodes <= 0xFFFFFFFFu, "Nodes too large.");
  std::vector<bp_index_tree_record_t> records;
  records.reserve(t->nodes);
  if (t->root != kNone) preorder(t, t->root, &records);
  uint64_t length = bp_index_tree_file_size(records.size());
  RS_ASSERT(records.size() == t->nodes, "Unexpected length.");
  std::vector<uint8_t> bytes(length);
  bp_index_tree_file_encode(t->cycles, records, bytes.data());
  // A tree the file already holds is not written again: a close that
  // changed nothing then needs no room, so a store on a full volume opens
  // and closes for reading without making its next open rebuild the tree.
  if (file_holds(t, bytes)) {
    t->file_size = static_cast<int64_t>(length);
    return nullptr;
  }
  error_stack_t *e = bp_file_rewrite_whole(t->statistics, log, true, t->path.c_str(), FILE_BINARY | FILE_UNBUFFERED,
                                           bytes.data(), length, nullptr);
  if (e != nullptr) return e;
  if (count_statistics && t->statistics != nullptr) {
    // Only the difference from the last known size is added: a file going from 100 to 140 bytes
    // adds 40, and a shrinking one adds a negative amount.
    bp_statistics_add(t->statistics, log, BP_STAT_DISK, static_cast<int64_t>(length) - t->file_size);
  }
  t->file_size = static_cast<int64_t>(length);
  return nullptr;
}

error_stack_t *bp_index_tree_load(bp_index_tree_t *t, log_t *log, bool *loaded) {
  // Only the magics are checked, since the present nodes are about to be replaced.
  bp_index_tree_check(t, 0x31EC0A15);
  *loaded = false;
  uint64_t size = 0, allocated = 0;
  int exists = 0;
  error_stack_t *e = bp_file_sizes(log, true, t->path.c_str(), &size, &allocated, &exists);
  // Existence is tested before the error, so a missing file ends as a warning with *loaded false
  // and not as a failure.
  if (!exists) {
    es_free(e);
    BP_LOG(log, LOG_LEVEL_WARNING, "The index tree was missing.");
    return nullptr;
  }
  if (e != nullptr) return e;
  // A file missing at the size query leaves the present tree untouched; from here on, any early
  // return leaves an empty one.
  clear(t);
  if (size > kMaximumFile) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index tree has an invalid size.");
    return nullptr;
  }
  // The extra byte shows a file that grew after it was sized, because got then exceeds size. It
  // also keeps the buffer from being empty for a file of 0 bytes.
  std::vector<uint8_t> bytes(size + 1);
  int missing = 0;
  uint64_t got = 0;
  e = bp_file_load(t->statistics, log, 0, true, t->path.c_str(), size + 1, 0, &missing, bytes.data(), &got);
  // The file can also vanish between the size query and the read; that gets the same answer as
  // above.
  if (e != nullptr && missing) {
    es_free(e);
    BP_LOG(log, LOG_LEVEL_WARNING, "The index tree was missing.");
    return nullptr;
  }
  if (e != nullptr) return e;
  // Set before decoding, so that even when the bytes are rejected the next save counts its change
  // against what is on disk.
  t->file_size = static_cast<int64_t>(got);
  uint32_t cycles = 0;
  std::vector<bp_index_tree_record_t> records;
  switch (bp_index_tree_file_decode(bytes.data(), got, max_entries(t), &cycles, &records)) {
    case BP_INDEX_TREE_FILE_GOOD:
      break;
    case BP_INDEX_TREE_FILE_SIZE:
      BP_LOG(log, LOG_LEVEL_WARNING, "Index tree has an invalid size.");
      return nullptr;
    case BP_INDEX_TREE_FILE_CHECKSUM:
      BP_LOG(log, LOG_LEVEL_WARNING, "Index tree checksum mismatch.");
      return nullptr;
    case BP_INDEX_TREE_FILE_COUNT:
      BP_LOG(log, LOG_LEVEL_WARNING, "Serialised data wrong size [2].");
      return nullptr;
    case BP_INDEX_TREE_FILE_NODE:
      BP_LOG(log, LOG_LEVEL_WARNING, "Unknown node type.");
      return nullptr;
    case BP_INDEX_TREE_FILE_SHAPE:
      BP_LOG(log, LOG_LEVEL_WARNING, "Problem unserialising tree.");
      return nullptr;
    case BP_INDEX_TREE_FILE_ENTRIES:
      BP_LOG(log, LOG_LEVEL_WARNING, "Index tree cycle count too high.");
      return nullptr;
  }
  t->cycles = cycles;
  // from_records stores into the map by cycle number, so it must have its full size first.
  t->map.assign(cycles, kNone);
  size_t at = 0;
  t->root = from_records(t, records, &at, 0, 0, kNone);
  t->depth = max_leaf_depth(t);
  bp_index_tree_check(t, 0x31EC0A17);
  *loaded = true;
  return nullptr;
}

// Queries.
uint32_t bp_index_tree_find_cycle(const bp_index_tree_t *t, uint64_t prefix) {
  // Tests bit 63 first, then one bit lower per level, going left on a set bit. In a tree built
  // with 3 cycles, prefix 0x4000000000000000 goes right, then left, and ends at cycle 1. The tree
  // must not be empty, and the walk takes at most 32 steps.
  int32_t i = t->root;
  RS_ASSERT(i != kNone, "Tree should not be empty.");
  uint32_t counter = 1;
  while (!t->pool[i].leaf) {
    RS_ASSERT(counter >= 1, "Depth too shallow.");
    RS_ASSERT(counter <= 32, "Depth too deep!");
    i = (prefix >> (64 - counter)) & 1 ? t->pool[i].left : t->pool[i].right;
    counter++;
  }
  const node &n = t->pool[i];
  RS_ASSERT(bp_index_is_owner(n.bits, n.mask, prefix), "This isn't the owner!");
  return n.cycle;
}

// The acquire load pairs with the release add in moved. A value that differs from a remembered one
// means any owner looked up earlier has to be looked up again.
uint64_t bp_index_tree_generation(const bp_index_tree_t *t) { return t->generation.load(std::memory_order_acquire); }

// Compares with one leaf's mask and walks nothing, which makes it cheaper than find_cycle when a
// likely owner is known.
bool bp_index_tree_owns(const bp_index_tree_t *t, uint32_t cycle, uint64_t prefix) {
  const node &n = leaf_of(t, cycle);
  return bp_index_is_owner(n.bits, n.mask, prefix);
}

uint32_t bp_index_tree_get_cycle_count(const bp_index_tree_t *t) { return t->cycles; }
uint64_t bp_index_tree_get_node_count(const bp_index_tree_t *t) { return t->nodes; }
uint32_t bp_index_tree_get_mask_bits(const bp_index_tree_t *t, uint32_t cycle) { return leaf_of(t, cycle).bits; }
uint64_t bp_index_tree_get_mask(const bp_index_tree_t *t, uint32_t cycle) { return leaf_of(t, cycle).mask; }
uint64_t bp_index_tree_get_split_threshold(const bp_index_tree_t *t, uint32_t cycle) {
  // Called only to assert that the cycle exists; the threshold itself comes from the number and
  // the settings.
  leaf_of(t, cycle);
  return bp_index_cycle_split_threshold(t->settings, cycle);
}

uint64_t bp_index_tree_get_entries(const bp_index_tree_t *t, uint32_t cycle) {
  uint64_t n = leaf_of(t, cycle).entries;
  RS_ASSERT(n <= max_entries(t), "Cycle has too many entries.");
  return n;
}

// A count above the capacity is logged and cut down to it, which keeps the assertion in
// bp_index_tree_get_entries true for whatever is stored here.
void bp_index_tree_set_entries(bp_index_tree_t *t, log_t *log, uint32_t cycle, uint64_t count) {
  if (count > max_entries(t)) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index tree cycle count too high.");
    count = max_entries(t);
  }
  leaf_of(t, cycle).entries = count;
}

bool bp_index_tree_over_threshold(const bp_index_tree_t *t, uint32_t cycle) {
  // Strictly above: with a threshold of 600, 600 entries are not over it and 601 are.
  return bp_index_tree_get_split_threshold(t, cycle) < bp_index_tree_get_entries(t, cycle);
}

bool bp_index_tree_can_split(const bp_index_tree_t *t, uint32_t cycle, uint32_t sampling) {
  // With sampling 0 the limit is 32, so a leaf of 29 bits may split (31 < 32) and one of 30 may
  // not. Every sampling bit lowers that by one.
  return leaf_of(t, cycle).bits + 1 + 1 < bp_index_mask_max_depth(sampling);
}

// The stored depth may be too large, so a leaf that doesn't match it triggers a recount, which is
// why the tree is not const here. A match is accepted without a recount, so the stored depth must
// never be below the true one.
bool bp_index_tree_is_deepest(bp_index_tree_t *t, uint32_t cycle) {
  uint64_t d = leaf_of(t, cycle).bits + 1;
  if (d != t->depth) t->depth = max_leaf_depth(t);
  RS_ASSERT(d <= t->depth, "Node depth is bigger than tree depth.");
  return d == t->depth;
}

// Answers no cycle both for a lone root leaf, which has no parent, and when the other child is a
// branch, so a number returned is always a leaf under the same parent.
uint32_t bp_index_tree_sibling(const bp_index_tree_t *t, uint32_t cycle) {
  int32_t i = t->map[leaf_of(t, cycle).cycle];
  int32_t parent = t->pool[i].parent;
  if (parent == kNone) return BP_INDEX_TREE_NO_CYCLE;
  int32_t other = t->pool[parent].left == i ? t->pool[parent].right : t->pool[parent].left;
  return t->pool[other].leaf ? t->pool[other].cycle : BP_INDEX_TREE_NO_CYCLE;
}

uint64_t bp_index_tree_get_total_entries(const bp_index_tree_t *t) {
  uint64_t n = 0;
  for (uint32_t k = 0; k < t->cycles; k++) n += t->pool[t->map[k]].entries;
  return n;
}

// The size at the last successful save or the last load that read the file; 0 for a new tree.
int64_t bp_index_tree_get_file_size(const bp_index_tree_t *t) { return t->file_size; }

// Level order differs from cycle numbering: a fresh build of 4 cycles appends 0, 2, 1, 3. An empty
// tree appends nothing, and earlier contents of the queue stay.
void bp_index_tree_leaf_queue(const bp_index_tree_t *t, std::vector<uint32_t> *queue) {
  if (t->root == kNone) return;
  std::deque<int32_t> q{t->root};
  while (!q.empty()) {
    int32_t i = q.front();
    q.pop_front();
    if (t->pool[i].leaf) {
      queue->push_back(t->pool[i].cycle);
    } else {
      q.push_back(t->pool[i].left);
      q.push_back(t->pool[i].right);
    }
  }
}

