// rs_free_list: bounded stacks of free block indexes and their overflow chain.
#include "lib_quillon_c/store/rs_free_list.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/endian_conv.h"

namespace {

// Threshold for rs_free_list_check, not a value kept in a list: a strength equal to it tests the
// two magics alone, a strength above it also compares the counts with their capacities.
const uint32_t kStrengthMagic = 0x31EC0A15u;

uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

// The entry slots are left unfilled, so a caller passing a nonzero count must write that many
// entries before the list is used, as rs_free_list_deserialise does.
free_list_t *rs_free_list_create(uint32_t capacity, uint64_t min, uint64_t max, uint32_t count,
                                 uint64_t overflow_index, uint32_t overflow_capacity,
                                 uint32_t overflow_count) {
  if (capacity < count) RS_FAIL("Inconsistent lengths.");
  if (overflow_capacity < overflow_count) RS_FAIL("Inconsistent overflow lengths.");
  free_list_t *list = static_cast<free_list_t *>(mem_alloc(sizeof(free_list_t)));
  list->magic1 = FREE_LIST_MAGIC1;
  list->min_index = min;
  list->max_index = max;
  // A capacity of 0 still asks for one slot, which keeps the request from being zero bytes long.
  list->entries = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * (capacity ? capacity : 1)));
  list->capacity = capacity;
  list->count = count;
  list->overflow_index = overflow_index;
  list->overflow_capacity = overflow_capacity;
  list->overflow_count = overflow_count;
  list->magic2 = FREE_LIST_MAGIC2;
  return list;
}

// The capacity is what fits behind the serialised head, so the list can later be written to a
// block of that size. A 4096-byte block gives (4096 - 24) / 8 = 509 entries.
free_list_t *rs_free_list_create_for_block(uint64_t block_size, uint64_t min, uint64_t max,
                                           uint64_t overflow_index, uint32_t overflow_capacity,
                                           uint32_t overflow_count) {
  // The subtraction is unsigned and would wrap for a block shorter than the head, hence the
  // comparison before it.
  uint64_t capacity = block_size < FREE_LIST_HEAD_BYTES ? 0 : (block_size - FREE_LIST_HEAD_BYTES) / 8;
  if (capacity < 4) RS_FAIL("Buffer too small.");
  // The list and its serialised head hold the capacity in 32 bits.
  if (capacity > UINT32_MAX) capacity = UINT32_MAX;
  return rs_free_list_create(static_cast<uint32_t>(capacity), min, max, 0, overflow_index,
                             overflow_capacity, overflow_count);
}

free_list_t *rs_free_list_new(uint64_t block_size, uint64_t min, uint64_t max) {
  return rs_free_list_create_for_block(block_size, min, max, 0, 0, 0);
}

// Checks the magics but not the counts, then replaces them with their bitwise complements before
// releasing the memory, so the struct no longer passes as a live list.
void rs_free_list_free(free_list_t *list) {
  rs_free_list_check(list, kStrengthMagic);
  list->magic1 = FREE_LIST_MAGIC1_FREED;
  list->magic2 = FREE_LIST_MAGIC2_FREED;
  mem_free(list->entries);
  mem_free(list);
}

void rs_free_list_check(const free_list_t *list, uint32_t strength) {
  if (list == nullptr) {
    RS_FAIL("Free list is NULL.");
    return;
  }
  if (list->magic1 != FREE_LIST_MAGIC1) RS_FAIL("Free list MAG1.");
  if (list->magic2 != FREE_LIST_MAGIC2) RS_FAIL("Free list MAG2.");
  if (strength > kStrengthMagic) {
    if (list->count > list->capacity) RS_FAIL("Active count to long.");
    if (list->overflow_count > list->overflow_capacity) RS_FAIL("Overflow active count to long.");
  }
}

// One above the threshold, so the operations and accessors below also test the counts on entry.
static void check(const free_list_t *list) { rs_free_list_check(list, kStrengthMagic + 1); }

void rs_free_list_push(free_list_t *list, uint64_t index) {
  check(list);
  if (list->count >= list->capacity) {
    RS_FAIL("Attempt to push overflowing free list.");
    return;
  }
  if (index > list->max_index) RS_FAIL("Attempt to add an index higher than allowed.");
  if (index < list->min_index) RS_FAIL("Attempt to add an index lower than allowed.");
  list->entries[list->count++] = index;
}

// Pushes from the highest index down, so that later pops hand the range out in ascending order.
// With first 10 and n 3 it pushes 12, 11, 10 and the next pop gives 10. An n of 0 pushes nothing.
void rs_free_list_push_range(free_list_t *list, uint64_t first, uint64_t n) {
  for (uint64_t i = n; i-- > 0;) rs_free_list_push(list, first + i);
}

// An empty list asserts and, should the assertion return, stores 0 in *index and leaves the count
// alone.
void rs_free_list_pop(free_list_t *list, uint64_t *index) {
  check(list);
  if (index == nullptr) {
    RS_FAIL("NULL index pointer.");
    return;
  }
  if (list->count == 0) {
    RS_FAIL("Attempt to pop underflowing free list.");
    *index = 0;
    return;
  }
  *index = list->entries[--list->count];
}

uint32_t rs_free_list_count(const free_list_t *list) { check(list); return list->count; }
uint32_t rs_free_list_capacity(const free_list_t *list) { check(list); return list->capacity; }
uint32_t rs_free_list_half_capacity(const free_list_t *list) { check(list); return list->capacity / 2; }
uint64_t rs_free_list_min_index(const free_list_t *list) { check(list); return list->min_index; }
uint64_t rs_free_list_max_index(const free_list_t *list) { check(list); return list->max_index; }
uint64_t rs_free_list_overflow_index(const free_list_t *list) { check(list); return list->overflow_index; }
bool rs_free_list_is_empty(const free_list_t *list) { check(list); return list->count == 0; }

// Nothing is left here and no overflow list exists to refill from; overflow index 0 stands for
// "none".
bool rs_free_list_is_exhausted(const free_list_t *list) {
  check(list);
  return list->count == 0 && list->overflow_index == 0;
}

bool rs_free_list_is_full(const free_list_t *list) {
  check(list);
  return list->count == list->capacity;
}

// Looks no further than the first overflow list, using the fill that main remembers for it.
// Without an overflow list, being full itself is enough.
bool rs_free_list_is_totally_full(const free_list_t *list) {
  check(list);
  return list->count == list->capacity &&
         (list->overflow_index == 0 || list->overflow_count == list->overflow_capacity);
}

// Raising the bound cannot put an existing entry out of range, so there is no scan; n must keep
// the sum within 64 bits.
void rs_free_list_extend_max_index(free_list_t *list, uint64_t n) {
  check(list);
  list->max_index += n;
}

error_stack_t *rs_free_list_set_max_index(free_list_t *list, uint64_t max) {
  check(list);
  // Only a lowered bound can exclude something already held. On an error the old bound stays in
  // force.
  if (max < list->max_index) {
    if (list->overflow_index > max)
      return es_new(FREE_LIST_ERROR_MAX_INDEX,
                    "Overflow buffer index larger than new free list max index.");
    // Covers the entries in memory. Those parked in an overflow block meet the new bound when
    // rs_free_list_rebalance_block deserialises that block.
    for (uint32_t i = 0; i < list->count; i++) {
      if (list->entries[i] > max)
        return es_new(FREE_LIST_ERROR_MAX_INDEX,
                      "Existing entry larger than new free list max index.");
    }
  }
  list->max_index = max;
  return nullptr;
}

// Both limits are tested before the first move, so a refused transfer changes neither list.
// Entries go over from the top down and so arrive reversed: moving 2 from 1, 2, 3 pushes 3, then
// 2.
void rs_free_list_transfer(free_list_t *source, free_list_t *destination, uint32_t n) {
  check(source);
  check(destination);
  if (n > source->count) {
    RS_FAIL("Transfer too large for source.");
    return;
  }
  // The sum is taken in 64 bits because two 32-bit counts could wrap and appear to fit.
  if (static_cast<uint64_t>(destination->count) + n > destination->capacity) {
    RS_FAIL("Transfer too large for destination.");
    return;
  }
  for (uint32_t i = 0; i < n; i++) {
    uint64_t index = 0;
    rs_free_list_pop(source, &index);
    rs_free_list_push(destination, index);
  }
}

// Brings main towards half full, where it can absorb both pushes and pops before the next
// rebalance. The overflow list must be the one main->overflow_index refers to, since a merge
// pushes that index and a kept list has its count copied into main.
void rs_free_list_balance(free_list_t *main, free_list_t *overflow, bool *keep) {
  check(main);
  check(overflow);
  *keep = true;
  uint32_t half = main->capacity / 2;
  // The margin is based on the smaller list: an overflow list that would end up within a quarter
  // of full or of empty is filled or merged instead.
  uint32_t quarter = min32(main->capacity / 4, overflow->capacity / 4);
  uint32_t n = main->count;
  if (n > half) {
    uint32_t surplus = n - half;
    uint32_t room = overflow->capacity - overflow->count;
    // With both capacities 8, main at 7 and overflow at 2, surplus is 3 and room 6, so 3 move.
    // With overflow at 4, room is 4 and only 1 slot would remain, below the quarter of 2, so 4
    // move and overflow is full. The first test keeps the subtraction from wrapping.
    if (room >= surplus && room - surplus >= quarter)
      rs_free_list_transfer(main, overflow, surplus);
    else
      rs_free_list_transfer(main, overflow, room);
  } else {
    uint32_t deficit = half - n;
    // With both capacities 8 and main at 1, deficit is 3. An overflow of 6 keeps 3 and gives 3; an
    // overflow of 4 would keep 1, below the quarter of 2, so it is merged. The strict comparison
    // with the capacity reserves a slot for the overflow block's own index.
    if (overflow->count < deficit ||
        (overflow->count - deficit < quarter &&
         static_cast<uint64_t>(n) + overflow->count < main->capacity)) {
      // Merge: the overflow list's block is free again and main takes over
      // the rest of the chain.
      rs_free_list_transfer(overflow, main, overflow->count);
      // Must come before the next line overwrites the index being pushed.
      rs_free_list_push(main, main->overflow_index);
      main->overflow_index = overflow->overflow_index;
      main->overflow_capacity = overflow->overflow_capacity;
      main->overflow_count = overflow->overflow_count;
      *keep = false;
    } else {
      rs_free_list_transfer(overflow, main, deficit);
    }
  }
  // Main's copy has to match the list's real count, because rs_free_list_rebalance_block rejects a
  // block that disagrees with it.
  if (*keep) main->overflow_count = overflow->count;
}

// The block that will hold the new list is taken from main's own entries. The new list inherits
// main's old overflow link and becomes the head of the chain. *overflow stays null when main is
// not full enough to need one.
void rs_free_list_make_overflow(free_list_t *main, uint64_t block_size, free_list_t **overflow) {
  check(main);
  if (overflow == nullptr) {
    RS_FAIL("Attempt to create an overflow with a NULL handle.");
    return;
  }
  *overflow = nullptr;
  // After one pop the count must still exceed half, so that balancing takes the surplus branch and
  // cannot merge the new list straight back. At capacity 8, a count of 5 returns here, while 6
  // pops to 5 and moves 1.
  if (main->count <= main->capacity / 2 + 1) return;
  uint64_t block = 0;
  rs_free_list_pop(main, &block);
  free_list_t *o = rs_free_list_create_for_block(block_size, main->min_index, main->max_index,
                                                 main->overflow_index, main->overflow_capacity,
                                                 main->overflow_count);
  // The old link was copied into the new list above; overwriting it earlier would lose the rest of
  // the chain.
  main->overflow_index = block;
  main->overflow_capacity = o->capacity;
  main->overflow_count = 0;
  bool keep = true;
  rs_free_list_balance(main, o, &keep);
  if (!keep) RS_FAIL("Unexpected failure to overflow.");
  *overflow = o;
}

// The index bounds are not written, so whoever deserialises the block has to supply them.
void rs_free_list_serialise(const free_list_t *list, block_t *block) {
  check(list);
  // Room is required for the full capacity, not just the current entries, because
  // rs_free_list_deserialise demands the same length.
  uint64_t need = FREE_LIST_HEAD_BYTES + 8ull * list->capacity;
  if (block_length(block) < need) {
    RS_FAIL("Block too small.");
    return;
  }
  unsigned char *p = static_cast<unsigned char *>(block_address(block));
  en_store_le32(p, list->capacity);
  en_store_le32(p + 4, list->count);
  en_store_le64(p + 8, list->overflow_index);
  en_store_le32(p + 16, list->overflow_capacity);
  en_store_le32(p + 20, list->overflow_count);
  for (uint32_t i = 0; i < list->count; i++)
    en_store_le64(p + FREE_LIST_HEAD_BYTES + 8ull * i, list->entries[i]);
  uint64_t used = FREE_LIST_HEAD_BYTES + 8ull * list->count;
  // Clears the unused tail, so popped entries from an earlier write do not linger in the block.
  memset(p + used, 0, block_length(block) - used);
}

// The head is validated before the list is created, because rs_free_list_create asserts on
// inconsistent lengths where bad input should give an error. *list is null unless the whole block
// is accepted.
error_stack_t *rs_free_list_deserialise(free_list_t **list, const block_t *block, uint64_t min,
                                        uint64_t max) {
  if (list == nullptr) {
    RS_FAIL("Passed NULL handle.");
    return nullptr;
  }
  *list = nullptr;
  uint64_t length = block_length(block);
  const unsigned char *p = static_cast<const unsigned char *>(block_address(block));
  if (length < FREE_LIST_HEAD_BYTES)
    return es_new(FREE_LIST_ERROR_CORRUPT, "Free list creation failed, length error.");
  uint32_t capacity = en_load_le32(p);
  uint32_t count = en_load_le32(p + 4);
  uint64_t overflow_index = en_load_le64(p + 8);
  uint32_t overflow_capacity = en_load_le32(p + 16);
  uint32_t overflow_count = en_load_le32(p + 20);
  if (overflow_index > max) return es_new(FREE_LIST_ERROR_CORRUPT, "Overflow index too big.");
  // Index 0 means no overflow list and is exempt from the lower bound.
  if (overflow_index != 0 && overflow_index < min)
    return es_new(FREE_LIST_ERROR_CORRUPT, "Overflow index too small.");
  // Bounding the capacity by the block length also limits how much memory a corrupt head can
  // request.
  if (length < FREE_LIST_HEAD_BYTES + 8ull * capacity || count > capacity ||
      overflow_count > overflow_capacity)
    return es_new(FREE_LIST_ERROR_CORRUPT, "Free list creation failed, length error.");
  free_list_t *l = rs_free_list_create(capacity, min, max, count, overflow_index,
                                       overflow_capacity, overflow_count);
  error_stack_t *es = nullptr;
  for (uint32_t i = 0; i < count && es == nullptr; i++) {
    uint64_t v = en_load_le64(p + FREE_LIST_HEAD_BYTES + 8ull * i);
    if (v < min)
      es = es_new(FREE_LIST_ERROR_CORRUPT, "Free list contains entry too low.");
    else if (v > max)
      es = es_new(FREE_LIST_ERROR_CORRUPT, "Free list contains entry too high.");
    l->entries[i] = v;
  }
  if (es != nullptr) {
    es_add(es, "Free list creation failed, values out of range.");
    rs_free_list_free(l);
    return es;
  }
  *list = l;
  return nullptr;
}

// Main changes only once the block has been accepted. If keep comes back true, the block holds the
// updated list; if false, it was not rewritten and its index is now among main's entries.
error_stack_t *rs_free_list_rebalance_block(free_list_t *main, uint64_t overflow_index,
                                            block_t *block, bool *keep) {
  check(main);
  if (keep == nullptr) {
    RS_FAIL("NULL keep pointer.");
    return nullptr;
  }
  if (overflow_index != main->overflow_index) RS_FAIL("Wrong overflow index.");
  *keep = true;
  free_list_t *o = nullptr;
  error_stack_t *es = rs_free_list_deserialise(&o, block, main->min_index, main->max_index);
  if (es != nullptr) return es;
  // Main remembers the capacity and count of its first overflow list, which exposes a block that
  // is well formed but out of step with main.
  if (o->capacity != main->overflow_capacity || o->count != main->overflow_count) {
    rs_free_list_free(o);
    return es_new(FREE_LIST_ERROR_CORRUPT, "Free list balancing failed, data corrupt.");
  }
  rs_free_list_balance(main, o, keep);
  if (*keep) rs_free_list_serialise(o, block);
  rs_free_list_free(o);
  return nullptr;
}
