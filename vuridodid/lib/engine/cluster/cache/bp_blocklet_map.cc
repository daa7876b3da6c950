// The blocklet map (see bp_blocklet_map.h). Invariant: between any pair's
// home slot and its slot there is no empty slot, which is what lets a
// lookup stop at the first empty one and what the backward shift keeps.
#include "vuridodid/lib/engine/cluster/cache/bp_blocklet_map.h"

#include <cmath>
#include <new>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_error.h"

namespace {

// Two slots in 24 bytes.
struct slot_pair {
  // The order matters: with both 8-byte prefixes on the outside and the two 4-byte numbers between
  // them there is no padding. A slot is empty when its cluster is 0, whatever its prefix holds.
  uint64_t prefix_even;
  uint32_t cluster_even;
  uint32_t cluster_odd;
  uint64_t prefix_odd;
};
static_assert(sizeof(slot_pair) == 24, "two slots take 24 bytes");

const char kLabel[] = "DB64CA84";

// Rounds up for an odd slot count: 7 slots take 4 elements, and the last odd half is never used.
uint64_t elements_for(uint64_t slots) { return (slots + 1) / 2; }

}  // namespace

struct bp_blocklet_map_t {
  uint32_t magic1;
  uint64_t count;
  // Can be one less than twice the storage size, so walks are bounded by this and not by the
  // vector.
  uint64_t slots;
  std::vector<slot_pair> storage;
  uint32_t magic2;
};

namespace {

uint64_t &prefix_at(bp_blocklet_map_t *m, uint64_t i) {
  // Slot 5, for example, is the odd half of element 2.
  slot_pair &p = m->storage[i / 2];
  return i % 2 == 0 ? p.prefix_even : p.prefix_odd;
}
uint32_t &cluster_at(bp_blocklet_map_t *m, uint64_t i) {
  slot_pair &p = m->storage[i / 2];
  return i % 2 == 0 ? p.cluster_even : p.cluster_odd;
}
uint64_t prefix_of(const bp_blocklet_map_t *m, uint64_t i) {
  const slot_pair &p = m->storage[i / 2];
  return i % 2 == 0 ? p.prefix_even : p.prefix_odd;
}
uint32_t cluster_of(const bp_blocklet_map_t *m, uint64_t i) {
  const slot_pair &p = m->storage[i / 2];
  return i % 2 == 0 ? p.cluster_even : p.cluster_odd;
}

// The low 32 bits scaled onto 0 .. s - 1 without a division.
uint64_t home(const bp_blocklet_map_t *m, uint64_t prefix) { return ((prefix & 0xFFFFFFFFull) * m->slots) >> 32; }

// Probing wraps from the last slot to the first.
uint64_t next_slot(const bp_blocklet_map_t *m, uint64_t i) { return i + 1 == m->slots ? 0 : i + 1; }

bool allocate(uint64_t slots, std::vector<slot_pair> *out) {
  try {
    // Zeroed clusters make every slot empty from the start.
    out->assign(elements_for(slots), slot_pair{0, 0, 0, 0});
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

}  // namespace

// Aims at a table three quarters full: 12 pairs get 16 slots and 10 get 14. For n above zero this
// leaves at least one slot empty, which walks need in order to stop.
uint64_t bp_blocklet_map_slots_for(uint64_t n) {
  if (n == 0) return 1;
  return static_cast<uint64_t>(std::ceil(static_cast<double>(n) / 0.75));
}

void bp_blocklet_map_check(const bp_blocklet_map_t *m) {
  RS_ASSERT(m != nullptr, "Blocklet map is NULL.");
  RS_ASSERT(m->magic1 == BP_BLOCKLET_MAP_MAGIC1, "Blocklet map MAG1.");
  RS_ASSERT(m->magic2 == BP_BLOCKLET_MAP_MAGIC2, "Blocklet map MAG2.");
}

error_stack_t *bp_blocklet_map_create(uint64_t n, log_t *, bp_blocklet_map_t **out) {
  *out = nullptr;
  auto *m = new bp_blocklet_map_t();
  m->magic1 = BP_BLOCKLET_MAP_MAGIC1;
  m->magic2 = BP_BLOCKLET_MAP_MAGIC2;
  m->slots = bp_blocklet_map_slots_for(n);
  if (!allocate(m->slots, &m->storage)) {
    // Worked out before the delete, since it reads the map's slot count.
    uint64_t bytes = elements_for(m->slots) * sizeof(slot_pair);
    delete m;
    return bp_error_out_of_memory(kLabel, false, bytes);
  }
  *out = m;
  return nullptr;
}

void bp_blocklet_map_destroy(bp_blocklet_map_t *m) {
  bp_blocklet_map_check(m);
  m->magic1 = BP_BLOCKLET_MAP_MAGIC1_DEAD;
  m->magic2 = BP_BLOCKLET_MAP_MAGIC2_DEAD;
  delete m;
}

void bp_blocklet_map_add(bp_blocklet_map_t *m, uint64_t prefix, uint32_t cluster) {
  bp_blocklet_map_check(m);
  RS_ASSERT(cluster != 0, "Invalid cluster number.");
  bp_blocklet_map_put(m, prefix, cluster);
}

// Returns how many pairs with this prefix were met, counting the pair itself if it was already
// there. If clusters 3 and 5 are stored in that order, putting 5 again returns 2 and adds nothing,
// while putting 7 also returns 2 but adds it. Only the count tells the two apart.
uint32_t bp_blocklet_map_put(bp_blocklet_map_t *m, uint64_t prefix, uint32_t cluster) {
  bp_blocklet_map_check(m);
  RS_ASSERT(cluster != 0, "Must not put the \"empty slot\" value.");
  uint32_t same = 0;
  // With 4 slots, a prefix whose low 32 bits are 0x80000000 starts at slot 2.
  uint64_t i = m->slots == 0 ? 0 : home(m, prefix);
  for (uint64_t walked = 0; walked < m->slots; walked++, i = next_slot(m, i)) {
    // No equal pair can lie beyond an empty slot, so it is certain here that the pair is new.
    if (cluster_of(m, i) == 0) {
      prefix_at(m, i) = prefix;
      cluster_at(m, i) = cluster;
      m->count++;
      return same;
    }
    if (prefix_of(m, i) == prefix) {
      same++;
      if (cluster_of(m, i) == cluster) return same;
    }
  }
  // Reached when every slot is taken and none holds this pair; nothing has been stored.
  RS_FAIL("Blocklet map hash table is full.");
  return same;
}

// Leaves no deletion marker. The entries after the removed one are shifted back instead, so later
// lookups may still stop at the first empty slot.
bool bp_blocklet_map_remove(bp_blocklet_map_t *m, uint64_t prefix, uint32_t cluster) {
  bp_blocklet_map_check(m);
  RS_ASSERT(cluster != 0, "Invalid cluster number.");
  if (m->slots == 0) return false;
  uint64_t i = home(m, prefix);
  uint64_t walked = 0;
  for (; walked < m->slots; walked++, i = next_slot(m, i)) {
    if (cluster_of(m, i) == 0) return false;
    if (prefix_of(m, i) == prefix && cluster_of(m, i) == cluster) break;
  }
  if (walked == m->slots) return false;
  cluster_at(m, i) = 0;
  uint64_t hole = i;
  uint64_t j = next_slot(m, i);
  // Goes on to the end of the run, as an entry further along may still need the hole.
  for (uint64_t k = 0; k < m->slots && cluster_of(m, j) != 0; k++, j = next_slot(m, j)) {
    // An entry whose home lies after the hole (up to j) stays reachable
    // where it is; any other would be cut off by the hole and moves into it.
    uint64_t x = home(m, prefix_of(m, j));
    // Say A with home 2, B with home 3 and C with home 2 sit in slots 2, 3 and 4, and A is
    // removed. B stays, because its home 3 lies after the hole. C's home does not lie in 3 to 4,
    // so C moves to slot 2 and slot 4 is the new hole.
    if (misc_in_cyclic_range(x, next_slot(m, hole), j)) continue;
    prefix_at(m, hole) = prefix_of(m, j);
    cluster_at(m, hole) = cluster_of(m, j);
    cluster_at(m, j) = 0;
    hole = j;
  }
  m->count--;
  return true;
}

// Appends to clusters without emptying it first, in probe order. Walking all slots without meeting
// an empty one ends in RS_FAIL even if pairs were found, so the table must keep a free slot.
uint32_t bp_blocklet_map_lookup(const bp_blocklet_map_t *m, uint64_t prefix, std::vector<uint32_t> *clusters) {
  bp_blocklet_map_check(m);
  uint32_t found = 0;
  uint64_t i = home(m, prefix);
  for (uint64_t walked = 0; walked < m->slots; walked++, i = next_slot(m, i)) {
    uint32_t c = cluster_of(m, i);
    if (c == 0) return found;
    if (prefix_of(m, i) == prefix) {
      clusters->push_back(c);
      found++;
    }
  }
  RS_FAIL("Blocklet map hash table is full.");
  return found;
}

uint32_t bp_blocklet_map_find_first(const bp_blocklet_map_t *m, uint64_t prefix) {
  bp_blocklet_map_check(m);
  uint64_t i = home(m, prefix);
  for (uint64_t walked = 0; walked < m->slots; walked++, i = next_slot(m, i)) {
    uint32_t c = cluster_of(m, i);
    // One return serves both outcomes, since an empty slot's 0 is also the answer for a missing
    // prefix.
    if (c == 0 || prefix_of(m, i) == prefix) return c;
  }
  RS_FAIL("Blocklet map hash table is full.");
  return 0;
}

// Start with *position at 0; it then holds the next slot to examine. Changing the map between
// calls can move pairs across that position, so that some are missed or seen twice.
bool bp_blocklet_map_next(const bp_blocklet_map_t *m, uint64_t *position, uint64_t *prefix, uint32_t *cluster) {
  bp_blocklet_map_check(m);
  RS_ASSERT(*position <= m->slots, "Iterator advanced past end.");
  for (; *position < m->slots; (*position)++) {
    if (cluster_of(m, *position) != 0) {
      *prefix = prefix_of(m, *position);
      *cluster = cluster_of(m, *position);
      (*position)++;
      return true;
    }
  }
  *prefix = 0;
  *cluster = 0;
  return false;
}

uint64_t bp_blocklet_map_get_count(const bp_blocklet_map_t *m) {
  bp_blocklet_map_check(m);
  return m->count;
}

uint64_t bp_blocklet_map_get_slots(const bp_blocklet_map_t *m) {
  bp_blocklet_map_check(m);
  return m->slots;
}

uint64_t bp_blocklet_map_memory(const bp_blocklet_map_t *m) {
  bp_blocklet_map_check(m);
  // Uses capacity rather than size, as the vector may hold more memory than its elements need.
  return m->storage.capacity() * sizeof(slot_pair) + sizeof(bp_blocklet_map_t);
}

// Lets a caller weigh a size before creating or resizing. For 10 pairs it gives 14 slots, 7
// elements and so 168 bytes plus the map itself.
uint64_t bp_blocklet_map_memory_for(uint64_t n) {
  return elements_for(bp_blocklet_map_slots_for(n)) * sizeof(slot_pair) + sizeof(bp_blocklet_map_t);
}

// The number n must cover the pairs already present, or putting them back can run out of slots.
error_stack_t *bp_blocklet_map_resize(bp_blocklet_map_t *m, uint64_t n, log_t *) {
  bp_blocklet_map_check(m);
  uint64_t slots = bp_blocklet_map_slots_for(n);
  if (slots == m->slots) return nullptr;
  std::vector<slot_pair> fresh;
  // Allocating before touching the map leaves it intact on failure, at the price of holding both
  // tables for a while.
  if (!allocate(slots, &fresh)) return bp_error_out_of_memory(kLabel, false, elements_for(slots) * sizeof(slot_pair));
  std::vector<slot_pair> old;
  old.swap(m->storage);
  uint64_t old_slots = m->slots;
  m->storage.swap(fresh);
  m->slots = slots;
  // Reset because each put below counts its pair again.
  m->count = 0;
  // Pairs can't be copied slot for slot, since a home slot depends on the number of slots.
  for (uint64_t i = 0; i < old_slots; i++) {
    const slot_pair &p = old[i / 2];
    uint32_t c = i % 2 == 0 ? p.cluster_even : p.cluster_odd;
    if (c != 0) bp_blocklet_map_put(m, i % 2 == 0 ? p.prefix_even : p.prefix_odd, c);
  }
  return nullptr;
}
