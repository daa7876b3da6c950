// The index tree (see bp_index_tree.h). Nodes live in one vector, linked
// by index, so a walk allocates nothing and freeing is a free list.
#include "vuridodid/lib/engine/index/bp_index_tree.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>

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

namespace {

const int32_t kNone = -1;
const int32_t kCodeOutOfSync = 7;
// The largest tree file a load reads: far above any index's tree.
const uint64_t kMaximumFile = uint64_t{1} << 31;

struct node {
  bool leaf = true;
  int32_t left = kNone, right = kNone, parent = kNone;
  uint32_t cycle = BP_INDEX_TREE_NO_CYCLE;
  uint64_t entries = 0;
  uint32_t bits = 0;
  uint64_t mask = 0;
};

uint64_t bit_of(uint32_t depth) { return uint64_t{1} << (63 - depth); }

}  // namespace

struct bp_index_tree_t {
  uint32_t magic1;
  std::string path;
  bp_statistics_t *statistics;
  const bp_settings_t *settings;
  int64_t file_size;
  uint32_t cycles;
  uint64_t nodes;
  int32_t root;
  uint64_t depth;
  std::vector<int32_t> map;
  std::vector<node> pool;
  std::vector<int32_t> free_nodes;
  std::atomic<uint64_t> generation{0};  // moves on with every change of a cycle's share
  uint32_t magic2;
};

namespace {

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

void free_node(bp_index_tree_t *t, int32_t i) {
  t->nodes--;
  t->free_nodes.push_back(i);
}

// Every change of which cycle owns which prefixes goes through here.
void moved(bp_index_tree_t *t) { t->generation.fetch_add(1, std::memory_order_release); }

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

int32_t make_subtree(bp_index_tree_t *t, uint32_t count, uint32_t depth, uint64_t path, int32_t parent) {
  int32_t i = new_node(t);
  t->pool[i].parent = parent;
  if (count == 1) {
    t->pool[i].bits = depth;
    t->pool[i].mask = path;
    return i;
  }
  t->pool[i].leaf = false;
  int32_t left = make_subtree(t, count / 2, depth + 1, path | bit_of(depth), i);
  int32_t right = make_subtree(t, count - count / 2, depth + 1, path, i);
  t->pool[i].left = left;
  t->pool[i].right = right;
  return i;
}

// Canonical order: breadth-first, left first; a branch's leftmost leaf is
// numbered when the branch is met. Calls f(leaf node, canonical number)
// once per leaf; returns the count.
template <class F> uint32_t canonical_walk(const bp_index_tree_t *t, F f) {
  std::vector<uint8_t> numbered(t->pool.size(), 0);
  std::deque<int32_t> queue{t->root};
  uint32_t next = 0;
  while (!queue.empty()) {
    int32_t i = queue.front();
    queue.pop_front();
    int32_t leaf = i;
    while (!t->pool[leaf].leaf) leaf = t->pool[leaf].left;
    if (!numbered[leaf]) {
      numbered[leaf] = 1;
      f(leaf, next++);
    }
    const node &n = t->pool[i];
    if (!n.leaf) {
      RS_ASSERT(n.left != kNone && n.right != kNone, "Branch node does not have both children.");
      queue.push_back(n.left);
      queue.push_back(n.right);
    }
  }
  return next;
}

void number_canonically(bp_index_tree_t *t) {
  t->map.assign(t->cycles, kNone);
  uint32_t count = canonical_walk(t, [t](int32_t leaf, uint32_t k) {
    RS_ASSERT(k < t->cycles, "Didn't record the correct number of cycles.");
    t->pool[leaf].cycle = k;
    t->map[k] = leaf;
  });
  RS_ASSERT(count == t->cycles, "Didn't record the correct number of cycles.");
}

uint64_t max_leaf_depth(const bp_index_tree_t *t) {
  uint64_t d = 0;
  for (uint32_t k = 0; k < t->cycles; k++) d = std::max<uint64_t>(d, t->pool[t->map[k]].bits + 1);
  return d;
}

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
    RS_ASSERT(t->map[n.cycle] == i, "Entry in cycle array points to different node.");
    return;
  }
  RS_ASSERT(n.left != kNone, "Branch left node is NULL.");
  RS_ASSERT(n.right != kNone, "Branch right node is NULL.");
  RS_ASSERT(n.cycle == BP_INDEX_TREE_NO_CYCLE, "Branch cycle is not zero.");
  RS_ASSERT(n.entries == 0, "Branch entries is not zero.");
  RS_ASSERT(n.bits == 0, "Branch hash mask bits is not zero.");
  RS_ASSERT(n.mask == 0, "Branch hash is not zero.");
  RS_ASSERT(depth < 32, "Depth too deep!");
  walk_check(t, n.left, depth + 1, path | bit_of(depth), seen);
  walk_check(t, n.right, depth + 1, path, seen);
}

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

uint64_t max_entries(const bp_index_tree_t *t) { return bp_cycle_capacity(t->settings); }

}  // namespace

// Hash masks.
uint64_t bp_index_mask_top_bits(uint64_t prefix, uint32_t bits) {
  RS_ASSERT(bits <= 32, "Hash mask bit count too high.");
  return bp_cycle_mask_of(prefix, bits);
}
uint32_t bp_index_mask_bucket_value(uint64_t prefix) { return static_cast<uint32_t>(prefix); }
uint32_t bp_index_mask_high(uint64_t prefix) { return static_cast<uint32_t>(prefix >> 32); }
uint32_t bp_index_mask_run(uint32_t value) { return value >> 28; }
uint32_t bp_index_mask_run_bit(uint32_t value) { return value & 0x0FFFFFFFu; }
uint32_t bp_index_mask_sampled_bits(uint64_t prefix, uint32_t sampling) {
  return sampling & 0xFF & static_cast<uint32_t>((prefix >> 32) & 0xFF);
}
uint32_t bp_index_mask_max_depth(uint32_t sampling) {
  return 32 - static_cast<uint32_t>(__builtin_popcount(sampling & 0xFF));
}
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
  return 1 + z % n;
}

uint64_t bp_index_cycle_split_threshold(const bp_settings_t *settings, uint32_t cycle) {
  uint64_t e = bp_cycle_capacity(settings);
  uint64_t lo = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_INDEX_CYCLE_MIN_SPLIT_THRESHOLD)) * e / 100;
  uint64_t hi = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_INDEX_CYCLE_MAX_SPLIT_THRESHOLD)) * e / 100;
  if (hi < lo) hi = lo;
  return lo - 1 + bp_index_seeded_draw(uint64_t{cycle} + 1, hi - lo + 1);
}

// Life.
bp_index_tree_t *bp_index_tree_create(bp_statistics_t *statistics, const bp_settings_t *settings, const char *directory) {
  auto *t = new bp_index_tree_t();
  t->magic1 = BP_INDEX_TREE_MAGIC1;
  t->magic2 = BP_INDEX_TREE_MAGIC2;
  t->path = std::string(directory) + "index_tree.dat";
  t->statistics = statistics;
  t->settings = settings;
  t->file_size = 0;
  clear(t);
  return t;
}

void bp_index_tree_destroy(bp_index_tree_t *t) {
  bp_index_tree_check(t, 0x31EC0A15);
  t->magic1 = 0x03B6BCCC;
  t->magic2 = 0x21AA7CEC;
  delete t;
}

void bp_index_tree_check(const bp_index_tree_t *t, uint32_t strength) {
  RS_ASSERT(t != nullptr, "Index tree is NULL.");
  RS_ASSERT(t->magic1 == BP_INDEX_TREE_MAGIC1, "Index tree mag1.");
  RS_ASSERT(t->magic2 == BP_INDEX_TREE_MAGIC2, "Index tree mag2.");
  if (strength < 0x31EC0A16) return;
  RS_ASSERT(!(t->root != kNone && t->cycles == 0), "Unexpected root.");
  RS_ASSERT(t->nodes >= t->cycles, "Too many cycles.");
  RS_ASSERT(t->map.size() == t->cycles, "Cycle count mismatch.");
  if (strength < 0x31EC0A17 || t->root == kNone) return;
  for (uint32_t k = 0; k < t->cycles; k++) leaf_of(t, k);
  uint64_t seen = 0;
  walk_check(t, t->root, 0, 0, &seen);
  RS_ASSERT(seen == t->nodes, "Unexpected node count.");
}

void bp_index_tree_build(bp_index_tree_t *t, uint32_t cycles) {
  bp_index_tree_check(t, 0x31EC0A17);
  RS_ASSERT(cycles >= 1, "Must be at least 1 cycle.");
  clear(t);
  t->cycles = cycles;
  t->root = make_subtree(t, cycles, 0, 0, kNone);
  number_canonically(t);
  RS_ASSERT(t->map.size() == cycles, "Unexpected cycle count.");
  RS_ASSERT(t->nodes >= cycles, "Unexpected node count.");
  t->depth = max_leaf_depth(t);
  bp_index_tree_check(t, 0x31EC0A17);
}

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
  error_stack_t *e = bp_file_write_whole(t->statistics, log, true, t->path.c_str(), FILE_BINARY | FILE_UNBUFFERED,
                                         bytes.data(), length, nullptr);
  if (e != nullptr) return e;
  if (count_statistics && t->statistics != nullptr) {
    bp_statistics_add(t->statistics, log, BP_STAT_DISK, static_cast<int64_t>(length) - t->file_size);
  }
  t->file_size = static_cast<int64_t>(length);
  return nullptr;
}

error_stack_t *bp_index_tree_load(bp_index_tree_t *t, log_t *log, bool *loaded) {
  bp_index_tree_check(t, 0x31EC0A15);
  *loaded = false;
  uint64_t size = 0, allocated = 0;
  int exists = 0;
  error_stack_t *e = bp_file_sizes(log, true, t->path.c_str(), &size, &allocated, &exists);
  if (!exists) {
    es_free(e);
    BP_LOG(log, LOG_LEVEL_WARNING, "The index tree was missing.");
    return nullptr;
  }
  if (e != nullptr) return e;
  clear(t);
  if (size > kMaximumFile) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index tree has an invalid size.");
    return nullptr;
  }
  std::vector<uint8_t> bytes(size + 1);
  int missing = 0;
  uint64_t got = 0;
  e = bp_file_load(t->statistics, log, 0, true, t->path.c_str(), size + 1, 0, &missing, bytes.data(), &got);
  if (e != nullptr && missing) {
    es_free(e);
    BP_LOG(log, LOG_LEVEL_WARNING, "The index tree was missing.");
    return nullptr;
  }
  if (e != nullptr) return e;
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

uint64_t bp_index_tree_generation(const bp_index_tree_t *t) { return t->generation.load(std::memory_order_acquire); }

bool bp_index_tree_owns(const bp_index_tree_t *t, uint32_t cycle, uint64_t prefix) {
  const node &n = leaf_of(t, cycle);
  return bp_index_is_owner(n.bits, n.mask, prefix);
}

uint32_t bp_index_tree_get_cycle_count(const bp_index_tree_t *t) { return t->cycles; }
uint64_t bp_index_tree_get_node_count(const bp_index_tree_t *t) { return t->nodes; }
uint32_t bp_index_tree_get_mask_bits(const bp_index_tree_t *t, uint32_t cycle) { return leaf_of(t, cycle).bits; }
uint64_t bp_index_tree_get_mask(const bp_index_tree_t *t, uint32_t cycle) { return leaf_of(t, cycle).mask; }
uint64_t bp_index_tree_get_split_threshold(const bp_index_tree_t *t, uint32_t cycle) {
  leaf_of(t, cycle);
  return bp_index_cycle_split_threshold(t->settings, cycle);
}

uint64_t bp_index_tree_get_entries(const bp_index_tree_t *t, uint32_t cycle) {
  uint64_t n = leaf_of(t, cycle).entries;
  RS_ASSERT(n <= max_entries(t), "Cycle has too many entries.");
  return n;
}

void bp_index_tree_set_entries(bp_index_tree_t *t, log_t *log, uint32_t cycle, uint64_t count) {
  if (count > max_entries(t)) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index tree cycle count too high.");
    count = max_entries(t);
  }
  leaf_of(t, cycle).entries = count;
}

bool bp_index_tree_over_threshold(const bp_index_tree_t *t, uint32_t cycle) {
  return bp_index_tree_get_split_threshold(t, cycle) < bp_index_tree_get_entries(t, cycle);
}

bool bp_index_tree_can_split(const bp_index_tree_t *t, uint32_t cycle, uint32_t sampling) {
  return leaf_of(t, cycle).bits + 1 + 1 < bp_index_mask_max_depth(sampling);
}

bool bp_index_tree_is_deepest(bp_index_tree_t *t, uint32_t cycle) {
  uint64_t d = leaf_of(t, cycle).bits + 1;
  if (d != t->depth) t->depth = max_leaf_depth(t);
  RS_ASSERT(d <= t->depth, "Node depth is bigger than tree depth.");
  return d == t->depth;
}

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

int64_t bp_index_tree_get_file_size(const bp_index_tree_t *t) { return t->file_size; }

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

// Changes.
uint32_t bp_index_tree_split(bp_index_tree_t *t, bp_cycle_t *image) {
  moved(t);
  uint32_t k = bp_cycle_get_number(image);
  int32_t i = t->map[leaf_of(t, k).cycle];
  uint32_t bits = t->pool[i].bits;
  uint64_t mask = t->pool[i].mask;
  RS_ASSERT(bits < 32, "Depth too deep!");
  uint32_t j = t->cycles;
  int32_t left = new_node(t);
  int32_t right = new_node(t);
  node &l = t->pool[left];
  l.parent = i;
  l.cycle = k;
  l.bits = bits + 1;
  l.mask = mask | bit_of(bits);
  node &r = t->pool[right];
  r.parent = i;
  r.cycle = j;
  r.bits = bits + 1;
  r.mask = mask;
  node &b = t->pool[i];
  b.leaf = false;
  b.left = left;
  b.right = right;
  b.cycle = BP_INDEX_TREE_NO_CYCLE;
  b.entries = 0;
  b.bits = 0;
  b.mask = 0;
  t->cycles++;
  t->map[k] = left;
  t->map.push_back(right);
  t->depth = std::max<uint64_t>(t->depth, bits + 2);
  bp_cycle_set_mask_bits(image, bits + 1);
  bp_cycle_set_mask(image, t->pool[left].mask);
  return j;
}

void bp_index_tree_distribute(bp_index_tree_t *t, log_t *log, bp_cycle_t *old_image, bp_cycle_t *new_image,
                              uint64_t *kept, uint64_t *moved) {
  uint32_t k = bp_cycle_get_number(old_image);
  uint32_t j = bp_cycle_get_number(new_image);
  bp_cycle_t *fresh = bp_cycle_create(t->settings, k, 0, 0);
  bp_index_tree_init_cycle(t, fresh, k);
  *kept = 0;
  *moved = 0;
  uint64_t dropped = 0;
  uint32_t buckets = bp_cycle_get_bucket_count(old_image);
  for (uint32_t b = 0; b < buckets; b++) {
    const bp_cycle_bucket_t *bucket = bp_cycle_get_bucket_const(old_image, b);
    for (uint32_t s = 0; s < BP_CYCLE_BUCKET_ENTRIES; s++) {
      bp_cycle_entry_t e = bp_cycle_bucket_entry(bucket, s);
      if (e.cluster == 0) continue;
      if (bp_index_tree_owns(t, k, e.prefix)) {
        bp_cycle_insert(fresh, log, e.cluster, e.prefix);
        (*kept)++;
      } else if (bp_index_tree_owns(t, j, e.prefix)) {
        bp_cycle_insert(new_image, log, e.cluster, e.prefix);
        (*moved)++;
      } else {
        dropped++;
      }
    }
  }
  if (dropped != 0) BP_LOG(log, LOG_LEVEL_WARNING, "Cycle %u body corrupt. Fixed.", k);
  memcpy(old_image, fresh, bp_cycle_size(t->settings));
  bp_cycle_free(fresh);
}

uint32_t bp_index_tree_merge(bp_index_tree_t *t, bp_cycle_t *survivor, bp_cycle_t *last) {
  moved(t);
  uint32_t u = bp_cycle_get_number(survivor);
  uint32_t last_number = bp_cycle_get_number(last);
  int32_t ui = t->map[leaf_of(t, u).cycle];
  int32_t parent = t->pool[ui].parent;
  RS_ASSERT(parent != kNone && t->pool[parent].left == ui, "Not a left leaf node.");
  RS_ASSERT(last_number + 1 == t->cycles && t->pool[parent].right == t->map[last_number], "Not the last cycle number.");
  RS_ASSERT(t->pool[t->pool[parent].right].leaf, "Not the last cycle number.");
  uint32_t bits = t->pool[ui].bits - 1;
  uint64_t mask = t->pool[ui].mask & ~bit_of(bits);
  free_node(t, t->pool[parent].left);
  free_node(t, t->pool[parent].right);
  node &p = t->pool[parent];
  p.leaf = true;
  p.left = p.right = kNone;
  p.cycle = u;
  p.entries = bp_cycle_count_entries(survivor);
  p.bits = bits;
  p.mask = mask;
  t->map[u] = parent;
  t->map.pop_back();
  t->cycles--;
  bp_cycle_set_mask_bits(survivor, bits);
  bp_cycle_set_mask(survivor, mask);
  return u;
}

void bp_index_tree_init_cycle(const bp_index_tree_t *t, bp_cycle_t *image, uint32_t cycle) {
  RS_ASSERT(image != nullptr, "Cycle is NULL!");
  const node &n = leaf_of(t, cycle);
  bp_cycle_set_number(image, cycle);
  bp_cycle_set_mask_bits(image, n.bits);
  bp_cycle_set_mask(image, n.mask);
}

bool bp_index_tree_check_cycle_header(const bp_index_tree_t *t, log_t *log, const bp_cycle_t *image) {
  uint32_t k = bp_cycle_get_number(image);
  if (k >= t->cycles) return false;
  const node &n = leaf_of(t, k);
  if (n.mask != bp_cycle_get_mask(image)) {
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask 0x%lx, index has 0x%lx.", k,
           static_cast<unsigned long>(n.mask), static_cast<unsigned long>(bp_cycle_get_mask(image)));
    return false;
  }
  if (n.bits != bp_cycle_get_mask_bits(image)) {
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask bit %lu, index has %lu.", k,
           static_cast<unsigned long>(n.bits), static_cast<unsigned long>(bp_cycle_get_mask_bits(image)));
    return false;
  }
  return true;
}

error_stack_t *bp_index_tree_check_last_cycle(bp_index_tree_t *t, log_t *log, const bp_cycle_t *image) {
  if (!bp_index_tree_check_cycle_header(t, log, image)) {
    return es_new(kCodeOutOfSync, "Index tree cycle is out-of-sync with index cycle.");
  }
  if (!bp_index_tree_is_deepest(t, bp_cycle_get_number(image))) {
    return es_new(kCodeOutOfSync, "The last cycle in the index is not the deepest.");
  }
  return nullptr;
}

// Rebuild.
namespace {

// The top bits bits of every prefix.
uint64_t top_mask(uint32_t bits) { return bits == 0 ? 0 : ~uint64_t{0} << (64 - bits); }

void make_branch(bp_index_tree_t *t, int32_t i) {
  node &n = t->pool[i];
  if (n.leaf && n.cycle != BP_INDEX_TREE_NO_CYCLE && n.cycle < t->cycles && t->map[n.cycle] == i) {
    t->map[n.cycle] = kNone;
  }
  n.leaf = false;
  n.left = n.right = kNone;
  n.cycle = BP_INDEX_TREE_NO_CYCLE;
  n.entries = 0;
  n.bits = 0;
  n.mask = 0;
}

void make_leaf(bp_index_tree_t *t, int32_t i, uint32_t cycle, uint32_t bits, uint64_t mask, uint64_t entries) {
  node &n = t->pool[i];
  if (n.leaf && n.cycle != BP_INDEX_TREE_NO_CYCLE && n.cycle < t->cycles && t->map[n.cycle] == i) {
    t->map[n.cycle] = kNone;
  }
  n.leaf = true;
  n.cycle = cycle;
  n.bits = bits;
  n.mask = mask;
  n.entries = entries;
  t->map[cycle] = i;
}

int32_t child(bp_index_tree_t *t, int32_t i, bool left) {
  int32_t c = left ? t->pool[i].left : t->pool[i].right;
  if (c != kNone) return c;
  c = new_node(t);
  t->pool[c].leaf = false;
  t->pool[c].parent = i;
  (left ? t->pool[i].left : t->pool[i].right) = c;
  return c;
}

// Drops the path bit of depth from every leaf below i.
void lift(bp_index_tree_t *t, int32_t i, uint32_t depth, std::vector<uint32_t> *changed) {
  node &n = t->pool[i];
  if (!n.leaf) {
    if (n.left != kNone) lift(t, n.left, depth, changed);
    if (n.right != kNone) lift(t, n.right, depth, changed);
    return;
  }
  RS_ASSERT(n.bits > 0, "Hash mask bits already zero.");
  uint64_t keep = top_mask(depth);
  n.mask = (n.mask & keep) | ((n.mask << 1) & ~keep & top_mask(n.bits - 1));
  n.bits--;
  changed->push_back(n.cycle);
}

// Removes branches with one child below i (at depth); returns what takes
// i's place.
int32_t collapse(bp_index_tree_t *t, int32_t i, uint32_t depth, std::vector<uint32_t> *changed) {
  node &n = t->pool[i];
  if (n.leaf) return i;
  if (n.left != kNone) t->pool[i].left = collapse(t, t->pool[i].left, depth + 1, changed);
  if (t->pool[i].right != kNone) t->pool[i].right = collapse(t, t->pool[i].right, depth + 1, changed);
  int32_t l = t->pool[i].left, r = t->pool[i].right;
  RS_ASSERT(l != kNone || r != kNone, "At least one of the nodes should not be NULL.");
  if (l != kNone && r != kNone) {
    t->pool[l].parent = t->pool[r].parent = i;
    return i;
  }
  int32_t only = l != kNone ? l : r;
  lift(t, only, depth, changed);
  t->pool[only].parent = t->pool[i].parent;
  free_node(t, i);
  return only;
}

}  // namespace

void bp_index_tree_add_leaf(bp_index_tree_t *t, uint32_t cycle, uint32_t bits, uint64_t mask, uint64_t entries) {
  moved(t);
  bits = std::min<uint32_t>(bits, 32);
  mask = bp_cycle_mask_of(mask, bits);
  if (cycle >= t->cycles) {
    t->cycles = cycle + 1;
    t->map.resize(t->cycles, kNone);
  }
  int32_t i = t->root;
  for (uint32_t depth = 0; depth < bits; depth++) {
    if (t->pool[i].leaf) make_branch(t, i);
    i = child(t, i, (mask & bit_of(depth)) != 0);
  }
  node &n = t->pool[i];
  if (!n.leaf && (n.left != kNone || n.right != kNone)) {
    t->map[cycle] = kNone;  // a deeper tree is there already: placed by the rebuild
    return;
  }
  make_leaf(t, i, cycle, bits, mask, entries);
}

std::vector<uint32_t> bp_index_tree_rebuild(bp_index_tree_t *t, log_t *log) {
  moved(t);
  RS_ASSERT(t->cycles != 0, "Can't rebuild empty tree.");
  std::vector<uint32_t> changed;
  bool gaps = true;
  for (uint32_t k = 0; k < t->cycles; k++) {
    if (t->map[k] != kNone) continue;
    changed.push_back(k);
    // The first branch in breadth-first order with a missing child.
    int32_t at = kNone;
    bool left = false;
    uint32_t at_depth = 0;
    uint64_t at_path = 0;
    int32_t first_leaf = kNone;
    struct item {
      int32_t i;
      uint32_t depth;
      uint64_t path;
    };
    std::deque<item> q{{t->root, 0, 0}};
    while (!q.empty()) {
      item x = q.front();
      q.pop_front();
      const node &n = t->pool[x.i];
      if (n.leaf) {
        if (first_leaf == kNone && n.cycle != BP_INDEX_TREE_NO_CYCLE && t->map[n.cycle] == x.i) first_leaf = x.i;
        continue;
      }
      if (gaps && at == kNone && (n.left == kNone || n.right == kNone)) {
        at = x.i;
        left = n.left == kNone;
        at_depth = x.depth;
        at_path = x.path;
      }
      if (n.left != kNone) q.push_back({n.left, x.depth + 1, x.path | bit_of(x.depth)});
      if (n.right != kNone) q.push_back({n.right, x.depth + 1, x.path});
    }
    if (at != kNone) {
      int32_t c = child(t, at, left);
      make_leaf(t, c, k, at_depth + 1, at_path | (left ? bit_of(at_depth) : 0), 0);
      continue;
    }
    gaps = false;
    RS_ASSERT(first_leaf != kNone, "Tree should not be empty.");
    node f = t->pool[first_leaf];
    RS_ASSERT(f.bits < 32, "Depth too deep!");
    make_branch(t, first_leaf);
    int32_t l = child(t, first_leaf, true);
    make_leaf(t, l, f.cycle, f.bits + 1, f.mask | bit_of(f.bits), f.entries);
    int32_t r = child(t, first_leaf, false);
    make_leaf(t, r, k, f.bits + 1, f.mask, 0);
    changed.push_back(f.cycle);
  }
  t->root = collapse(t, t->root, 0, &changed);
  t->pool[t->root].parent = kNone;
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  t->depth = max_leaf_depth(t);
  bp_index_tree_check(t, 0x31EC0A17);
  if (changed.empty()) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index tree rebuilt.");
  } else {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index tree rebuilt. Unfortunately %lu out of %u cycles were lost.",
           static_cast<unsigned long>(changed.size()), t->cycles);
  }
  return changed;
}

bool bp_index_tree_repair_cycle(bp_index_tree_t *t, log_t *log, bp_cycle_t *image, bool complete,
                                uint32_t cluster_limit) {
  uint32_t k = bp_cycle_get_number(image);
  const node &n = leaf_of(t, k);
  bool header = false, body = false;
  if (bp_cycle_get_mask_bits(image) != n.bits || bp_cycle_get_mask(image) != n.mask) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Cycle %u header corrupt. Fixed.", k);
    bp_cycle_set_mask_bits(image, n.bits);
    bp_cycle_set_mask(image, n.mask);
    header = true;
  }
  std::unordered_set<std::string> kept;
  kept.reserve(max_entries(t));
  uint32_t buckets = bp_cycle_get_bucket_count(image);
  for (uint32_t b = 0; b < buckets; b++) {
    bp_cycle_bucket_t *bucket = bp_cycle_get_bucket(image, b);
    auto *raw = reinterpret_cast<uint8_t *>(bucket);
    bool empty_seen = false;
    uint32_t occupied = 0;
    for (uint32_t s = 0; s < BP_CYCLE_BUCKET_ENTRIES; s++) {
      uint8_t *slot = raw + 8 + 12 * s;
      bp_cycle_entry_t e = bp_cycle_bucket_entry(bucket, s);
      if (e.cluster == 0) {
        if (e.prefix != 0) {
          memset(slot, 0, 12);
          body = true;
        }
        empty_seen = true;
        continue;
      }
      occupied++;
      if (empty_seen) body = true;
      std::string pair(reinterpret_cast<const char *>(slot), 12);
      if (e.cluster > cluster_limit || !bp_index_is_owner(n.bits, n.mask, e.prefix) || !kept.insert(pair).second) {
        memset(slot, 0, 12);
        body = true;
      }
    }
    if (occupied != bp_cycle_bucket_entry_count(bucket)) body = true;
  }
  uint64_t count;
  if (body) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Cycle %u body corrupt. Fixed.", k);
    count = bp_cycle_rehash(image, log, t->settings);
  } else {
    count = bp_cycle_count_entries(image);
  }
  bool counted = false;
  if (count != n.entries) {
    bp_index_tree_set_entries(t, log, k, count);
    if (complete) BP_LOG(log, LOG_LEVEL_DEBUG, "Cycle %u had unexpected entry count. Fixed.", k);
    counted = true;
  }
  return header || body || counted;
}

bool bp_index_tree_order_map(const bp_index_tree_t *t, std::vector<bp_index_tree_order_t> *map) {
  RS_ASSERT(t->root != kNone, "Tree should not be empty.");
  map->clear();
  bool ordered = true;
  uint32_t count = canonical_walk(t, [&](int32_t leaf, uint32_t k) {
    const node &n = t->pool[leaf];
    map->push_back({n.mask, n.cycle, k, bp_index_cycle_split_threshold(t->settings, k)});
    ordered = ordered && n.cycle == k;
  });
  RS_ASSERT(count == t->cycles, "Didn't record the correct number of cycles.");
  return ordered;
}

void bp_index_tree_renumber(bp_index_tree_t *t, const std::vector<bp_index_tree_order_t> &map) {
  moved(t);
  std::vector<int32_t> fresh(t->cycles, kNone);
  for (const bp_index_tree_order_t &r : map) {
    int32_t i = t->map[bp_index_tree_find_cycle(t, r.mask)];
    RS_ASSERT(r.canonical < t->cycles && fresh[r.canonical] == kNone, "Already seen cycle number %u.", r.canonical);
    fresh[r.canonical] = i;
  }
  for (uint32_t k = 0; k < t->cycles; k++) {
    RS_ASSERT(fresh[k] != kNone, "Didn't count each cycle once and only once.");
    t->pool[fresh[k]].cycle = k;
  }
  t->map.swap(fresh);
  bp_index_tree_check(t, 0x31EC0A17);
}
