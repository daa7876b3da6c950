// rs_cache_lib: a bounded cache of entries, each an item under a non-zero
// 64-bit key, that hands out references to them.
//
// Every entry is on exactly one of six status lists: 0 free, 1 present,
// 2 referenced, 3 locked, 4 locked and referenced, 5 initialising (allocated
// to a caller, no key yet). Each status change puts the entry at the front
// of its new list, so the back of list 1 is the least recently used
// unreferenced entry. The cache never evicts: it grows one entry at a time
// up to its maximum, and the owner makes room (is_full, room, get_lowest,
// a drop) before adding; growing past the maximum is an assertion.
// References name their entry by key and survive a drop (they detach, keep
// the key, and re-attach through rs_cache_lib_get_referenced_item once the
// key is cached again); the owner releases every reference it gets.
// An item is the entry's own area (item size > 0) or the owner's pointer
// (a pointer cache). Misuse is an assertion with a fixed text. No lock: the
// owner serialises calls.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/link.h"

struct hash_table_t;

enum : uint32_t {
  CACHE_LIB_MAGIC1 = 0xfcd550e5u,
  CACHE_LIB_MAGIC2 = 0xe1da4305u,
  CACHE_LIB_MAGIC1_FREED = 0x032aaf1au,
  CACHE_LIB_MAGIC2_FREED = 0x1e25bcfau,
  CACHE_LIB_ENTRY_MAGIC1 = 0xf911c0e2u,
  CACHE_LIB_ENTRY_MAGIC2 = 0xd2acbbc4u,
  CACHE_LIB_ENTRY_MAGIC1_FREED = 0x06ee3f1du,
  CACHE_LIB_ENTRY_MAGIC2_FREED = 0x2d53443bu,
  CACHE_REFERENCE_MAGIC1 = 0xeda52566u,
  CACHE_REFERENCE_MAGIC2 = 0xf11bfe8fu,
  CACHE_REFERENCE_MAGIC1_FREED = 0x125ada99u,
  CACHE_REFERENCE_MAGIC2_FREED = 0x0ee40170u,
  CACHE_LIB_ITERATOR_MAGIC1 = 0x9a73f871u,
  CACHE_LIB_ITERATOR_MAGIC2 = 0xaefa5a65u,
};

enum : uint32_t {
  CACHE_LIB_FREE = 0,
  CACHE_LIB_PRESENT = 1,
  CACHE_LIB_REFERENCED = 2,
  CACHE_LIB_LOCKED = 3,
  CACHE_LIB_LOCKED_REFERENCED = 4,
  CACHE_LIB_INITIALISING = 5,
  CACHE_LIB_STATUSES = 6,
};

struct cache_lib_t;

struct cache_lib_entry_t {
  uint32_t magic1;
  uint32_t status;
  uint64_t key;        // 0 when none
  void *item;          // the owner's pointer or the item area
  link_t link;         // in its status list
  link_t references;   // head of its references
  uint64_t iterators;  // iterators standing on it
  uint32_t magic2;
  // the item area follows (item-area caches)
};

struct cache_reference {
  uint32_t magic1;
  cache_lib_t *cache;
  uint64_t key;
  void *item;
  cache_lib_entry_t *entry;  // null while detached
  link_t link;               // in the entry's references
  uint32_t magic2;
};

struct cache_lib_iterator_t {
  uint32_t magic1;
  uint32_t first_status;
  uint32_t last_status;
  uint32_t walk_status;  // the list the walk is on
  cache_lib_t *cache;
  cache_lib_entry_t *entry;  // null at the end
  uint32_t magic2;
};

struct cache_lib_t {
  uint32_t magic1;
  uint8_t stores_pointers;
  uint64_t allocated;
  uint64_t max_entries;
  uint64_t item_size;  // 0 for a pointer cache
  link_t lists[CACHE_LIB_STATUSES];
  uint64_t counts[CACHE_LIB_STATUSES];
  hash_table_t *table;  // key -> entry
  uint32_t magic2;
};

cache_lib_t *rs_cache_lib_create(bool stores_pointers, uint64_t item_size, uint64_t min_entries,
                                 uint64_t max_entries);
void rs_cache_lib_destroy(cache_lib_t *cache);
// Check strengths: CHECK_QUICK (magics), CHECK_MEDIUM (sizes, flags, the six
// lists' links), CHECK_DEEP (every entry and reference, list counts).
void rs_cache_lib_check(const cache_lib_t *cache, uint32_t strength);
void rs_cache_lib_reference_check(const cache_reference *reference, uint32_t strength);
void rs_cache_lib_iterator_check(const cache_lib_iterator_t *iterator, uint32_t strength);

uint64_t rs_cache_lib_max_entries(const cache_lib_t *cache);
uint64_t rs_cache_lib_entries(const cache_lib_t *cache);
uint64_t rs_cache_lib_room(const cache_lib_t *cache);
bool rs_cache_lib_stores_pointers(const cache_lib_t *cache);
uint64_t rs_cache_lib_locked_count(const cache_lib_t *cache);
bool rs_cache_lib_are_status(const cache_lib_t *cache, uint32_t status);
bool rs_cache_lib_any_locked(const cache_lib_t *cache);
bool rs_cache_lib_any_unlocked(const cache_lib_t *cache);
bool rs_cache_lib_any_referenced(const cache_lib_t *cache);
bool rs_cache_lib_any_unreferenced(const cache_lib_t *cache);
bool rs_cache_lib_is_empty(const cache_lib_t *cache);
bool rs_cache_lib_is_full(const cache_lib_t *cache);
bool rs_cache_lib_contains(const cache_lib_t *cache, uint64_t key);
void *rs_cache_lib_get_item(const cache_lib_t *cache, uint64_t key);
bool rs_cache_lib_is_locked(const cache_lib_t *cache, uint64_t key);

// Data: item-size bytes to copy (may be null) or, for a pointer cache, the
// item itself. The results below are the entry's item.
void *rs_cache_lib_add(cache_lib_t *cache, uint64_t key, const void *data);
void *rs_cache_lib_insert(cache_lib_t *cache, uint64_t key, const void *data,
                          cache_reference **reference);
void *rs_cache_lib_allocate(cache_lib_t *cache, cache_reference **reference);
void rs_cache_lib_initialise_reference(cache_lib_t *cache, cache_reference *reference, uint64_t key);
void rs_cache_lib_deallocate(cache_reference *reference);

// Null (and a null reference) when the key is not cached.
void *rs_cache_lib_get_reference(cache_lib_t *cache, uint64_t key, cache_reference **reference);
cache_reference *rs_cache_lib_reference_create_copy(cache_reference *reference);
void rs_cache_lib_reference_release(cache_reference *reference);
// Re-attaches a detached reference when its key is cached again.
void *rs_cache_lib_get_referenced_item(cache_reference *reference, void **item);
void *rs_cache_lib_reference_item(const cache_reference *reference);
uint64_t rs_cache_lib_reference_key(const cache_reference *reference);
bool rs_cache_lib_reference_has_entry(const cache_reference *reference);
bool rs_cache_lib_reference_is_locked(const cache_reference *reference);
void rs_cache_lib_promote(cache_reference *reference);
void rs_cache_lib_demote(cache_reference *reference);
void *rs_cache_lib_promote_key(cache_lib_t *cache, uint64_t key);
void *rs_cache_lib_demote_key(cache_lib_t *cache, uint64_t key);
void rs_cache_lib_lock(cache_reference *reference);
bool rs_cache_lib_lock_key(cache_lib_t *cache, uint64_t key);  // false when absent
void rs_cache_lib_unlock(cache_reference *reference);
void rs_cache_lib_unlock_key(cache_lib_t *cache, uint64_t key);
void rs_cache_lib_unlock_all(cache_lib_t *cache);
// The back of list 1 (or of list 2 when list 1 is empty and the flag is set),
// moved to the back of list 2 with a new reference; null when none.
void *rs_cache_lib_get_lowest(cache_lib_t *cache, bool include_referenced,
                              cache_reference **reference);
uint64_t rs_cache_lib_lru_key(const cache_lib_t *cache, bool include_referenced);

void rs_cache_lib_drop(cache_reference *reference);
void rs_cache_lib_drop_key(cache_lib_t *cache, uint64_t key);
void rs_cache_lib_drop_release(cache_reference *reference, void **item);
void rs_cache_lib_drop_release_key(cache_lib_t *cache, uint64_t key, void **item);
void rs_cache_lib_iterator_drop(cache_lib_iterator_t *iterator, void **item);

// Walks lists first_status (>= 1) to last_status (<= 4), each front to back.
// An entry whose status changes while the iterator stands on it leaves the
// walk; the walk goes on from the front of the list it was on.
cache_lib_iterator_t *rs_cache_lib_get_first_reference(cache_lib_t *cache, uint32_t first_status,
                                                       uint32_t last_status);
void rs_cache_lib_iterator_next(cache_lib_iterator_t *iterator);
void rs_cache_lib_iterator_restart(cache_lib_iterator_t *iterator);
void *rs_cache_lib_iterator_item(const cache_lib_iterator_t *iterator);
void rs_cache_lib_iterator_destroy(cache_lib_iterator_t *iterator);
