// rs_cache: a key cache mapping fixed-width keys to fixed-size items kept in
// mem_cache frames, ordered by an aging rule, walked from either end.
//
// Callers may rely on: the cache never evicts by itself (rs_cache_insert
// grows by a slab of the initial entry count; rs_cache_insert_if_room
// refuses instead, and the owner evicts, typically the tail, and retries);
// item addresses stay valid until their key is removed (a removed item stays
// readable until the next insertion); the front of the list is the most
// recently used entry (LRU), the most used (LFU, ties: the latest raised to
// that count stands last) or the oldest (None); an iterator moves on before
// it returns an item, so the caller may remove that item's key. Keys are at
// least 4 bytes and well distributed (the hash table's rule). Misuse is an
// assertion. No lock: the owner serialises calls.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/link.h"

struct hash_table_t;
struct mem_cache_t;

enum : uint32_t {
  CACHE_MAGIC1 = 0xabfbfe87u,
  CACHE_MAGIC2 = 0x8d559752u,
  CACHE_MAGIC1_FREED = 0x54040178u,
  CACHE_MAGIC2_FREED = 0x72aa68adu,
  CACHE_ITERATOR_MAGIC1 = 0xa5dfe3fau,
  CACHE_ITERATOR_MAGIC2 = 0x8f8db6ddu,
  CACHE_ITERATOR_MAGIC1_FREED = 0x5a201c05u,
  CACHE_ITERATOR_MAGIC2_FREED = 0x70724922u,
};

enum : uint32_t { CACHE_AGING_LRU = 0, CACHE_AGING_LFU = 1, CACHE_AGING_NONE = 2 };
enum : uint32_t { CACHE_ITERATE_HEAD = 0, CACHE_ITERATE_TAIL = 1 };

struct cache_t {
  uint32_t magic1;
  uint32_t aging;
  hash_table_t *table;  // key -> entry frame address
  mem_cache_t *frames;
  uint64_t growth;      // entries per slab (the initial count)
  uint64_t key_width;
  uint64_t item_size;
  link_t entries;       // head of the circular list; front = head->forward
  uint32_t magic2;
};

struct cache_iterator_t {
  uint32_t magic1;
  cache_t *cache;
  link_t *current;  // null at the end
  uint32_t direction;
  uint32_t magic2;
};

cache_t *rs_cache_create(uint64_t initial_entries, uint64_t key_width, uint64_t item_size,
                         uint32_t aging);
void rs_cache_destroy(cache_t *cache);
void rs_cache_insert(cache_t *cache, const void *key, const void *item);
int rs_cache_insert_if_room(cache_t *cache, const void *key, const void *item);  // 0: no room
void *rs_cache_lookup(cache_t *cache, const void *key);  // ages the entry
void *rs_cache_peek(const cache_t *cache, const void *key);
void *rs_cache_tail(cache_t *cache, bool age);
void *rs_cache_remove(cache_t *cache, const void *key);
uint64_t rs_cache_count(const cache_t *cache);
uint64_t rs_cache_capacity(const cache_t *cache);
uint64_t rs_cache_memory_size(const cache_t *cache);
const char *rs_cache_aging_name(uint32_t aging);  // "LRU", "LFU", "None"

cache_iterator_t *rs_cache_iterator_create(cache_t *cache, uint32_t direction);
void rs_cache_iterator_initialise(cache_iterator_t *iterator, cache_t *cache, uint32_t direction);
void *rs_cache_iterator_next(cache_iterator_t *iterator);  // null at the end
void rs_cache_iterator_finalise(cache_iterator_t *iterator);
void rs_cache_iterator_destroy(cache_iterator_t *iterator);
