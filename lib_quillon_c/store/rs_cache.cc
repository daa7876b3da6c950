// Key cache. An entry is one mem_cache frame: list link, use count, item.
// The key lives only in the hash table, whose value is the frame address.
#include "lib_quillon_c/store/rs_cache.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/store/mem_cache.h"
#include "lib_quillon_c/text/hash_table.h"

namespace {

// Each key leads through the hash table to a frame address, and the item sits directly behind the
// entry header in that frame. Insertion takes a frame, records it in the table and links it at the
// tail, after which the aging rule moves it to its place; lookups run the same rule. Table and
// list must therefore name the same set of entries at the end of each call. Removal undoes both
// links before the frame goes back to the frame store, and iterators walk the list alone.
struct entry_t {
  link_t link;  // first, so a link is its entry
  uint64_t use_count;
  // the item follows
};

// Valid only for links inside an entry. The list head sits in cache_t and is not part of one, so
// callers compare with it first.
entry_t *entry_of(link_t *l) { return reinterpret_cast<entry_t *>(l); }
char *item_of(entry_t *e) { return reinterpret_cast<char *>(e + 1); }

bool cache_ok(const cache_t *c) {
  if (c == nullptr) {
    RS_FAIL("Cache is NULL.");
    return false;
  }
  if (c->magic1 != CACHE_MAGIC1) RS_FAIL("Cache MAG1.");
  if (c->magic2 != CACHE_MAGIC2) RS_FAIL("Cache MAG2.");
  return true;
}

bool iterator_ok(const cache_iterator_t *it) {
  if (it == nullptr) {
    RS_FAIL("Cache Iterator is NULL.");
    return false;
  }
  if (it->magic1 != CACHE_ITERATOR_MAGIC1) RS_FAIL("Cache Iterator MAG1.");
  if (it->magic2 != CACHE_ITERATOR_MAGIC2) RS_FAIL("Cache Iterator MAG2.");
  return true;
}

// The table's value is the bytes of a pointer, copied out with memcpy so that no alignment of the
// table's storage is assumed.
entry_t *find(const cache_t *c, const void *key) {
  void *value = hash_table_find(c->table, key);
  if (value == nullptr) return nullptr;
  entry_t *e;
  std::memcpy(&e, value, sizeof e);
  return e;
}

// The memory comes from mem_alloc but is handed to the frame store; destroy gets it back slab by
// slab and frees it.
void add_slab(cache_t *c) {
  const uint64_t bytes = mem_cache_slab_bytes(c->frames, c->growth);
  mem_cache_add_slab(c->frames, mem_alloc(bytes), bytes);
}

// Moves an entry just used or inserted to its place. The front is head->forward, so an entry's
// backward link points to the one ranked above it.
void age(cache_t *c, entry_t *e) {
  link_t *head = &c->entries;
  switch (c->aging) {
    case CACHE_AGING_LRU:
      link_remove(&e->link);
      link_insert_after(head, &e->link);
      return;
    case CACHE_AGING_LFU: {
      const uint64_t count = ++e->use_count;
      link_t *p = e->link.backward;
      // An entry above with an equal count already stands right, so ties keep their order and the
      // list is not touched.
      if (p == head || entry_of(p)->use_count >= count) return;
      while (p != head && entry_of(p)->use_count < count) p = p->backward;
      link_remove(&e->link);
      link_insert_before(p->forward, &e->link);  // just behind p, or first
      return;
    }
    case CACHE_AGING_NONE:
      return;
    default:
      RS_FAIL("Unknown cache age algorithm!");
  }
}

// A new entry for key at the tail, or null when no frame is free and grow
// is not allowed.
entry_t *add_entry(cache_t *c, const void *key, const void *item, bool grow) {
  void *frame = mem_cache_alloc(c->frames);
  if (frame == nullptr) {
    if (!grow) return nullptr;
    add_slab(c);
    frame = mem_cache_alloc(c->frames);
  }
  auto *e = static_cast<entry_t *>(frame);
  e->use_count = 0;
  std::memcpy(item_of(e), item, c->item_size);
  // The caller has already looked the key up without success, so a true return, which would mean
  // the entry was not newly added, is an assertion.
  if (hash_table_insert(c->table, key, &e)) RS_FAIL("Failed to add entry.");
  link_insert_before(&c->entries, &e->link);
  return e;
}

// A known key has its item overwritten in place, which needs no frame and keeps the item's
// address. So added is 0 only for a new key that found no free frame while growing was not
// allowed.
void insert(cache_t *c, const void *key, const void *item, bool grow, int *added) {
  entry_t *e = find(c, key);
  if (e != nullptr) {
    std::memcpy(item_of(e), item, c->item_size);
  } else {
    e = add_entry(c, key, item, grow);
    if (e == nullptr) {
      *added = 0;
      return;
    }
  }
  *added = 1;
  age(c, e);
}

bool add_overflows(uint64_t a, uint64_t b, uint64_t *sum) {
  *sum = a + b;
  // Unsigned addition wraps, so a sum below an operand shows overflow: the largest 64-bit value
  // plus 2 gives 1.
  return *sum < a;
}

}  // namespace

// The first slab is added at once, so initial_entries keys fit before any growth. The same number
// sizes the table at the start and each later slab.
cache_t *rs_cache_create(uint64_t initial_entries, uint64_t key_width, uint64_t item_size,
                         uint32_t aging) {
  if (initial_entries == 0) {
    RS_FAIL("Attempt to create 0 size cache!");
    return nullptr;
  }
  if (aging > CACHE_AGING_NONE) {
    RS_FAIL("Unknown cache aging algorithm.");
    return nullptr;
  }
  auto *c = static_cast<cache_t *>(mem_alloc(sizeof(cache_t)));
  c->magic1 = CACHE_MAGIC1;
  c->aging = aging;
  c->table = hash_table_new(initial_entries, key_width, sizeof(entry_t *));
  c->frames = mem_cache_create(sizeof(entry_t) + item_size);
  c->growth = initial_entries;
  c->key_width = key_width;
  c->item_size = item_size;
  link_init(&c->entries);
  c->magic2 = CACHE_MAGIC2;
  add_slab(c);
  return c;
}

// Entries must give back their frames first, because only empty slabs can be released and freed.
// The table is freed whole, so its keys are not deleted one by one.
void rs_cache_destroy(cache_t *cache) {
  if (!cache_ok(cache)) return;
  while (link_t *l = link_pop_front(&cache->entries)) mem_cache_free(cache->frames, l);
  while (void *memory = mem_cache_release_empty_slab(cache->frames)) mem_free(memory);
  mem_cache_destroy(cache->frames);
  hash_table_free(cache->table);
  cache->magic1 = CACHE_MAGIC1_FREED;
  cache->magic2 = CACHE_MAGIC2_FREED;
  mem_free(cache);
}

void rs_cache_insert(cache_t *cache, const void *key, const void *item) {
  if (!cache_ok(cache)) return;
  int added;
  insert(cache, key, item, true, &added);
}

// Returns 1 also when the key was present and its item was replaced.
int rs_cache_insert_if_room(cache_t *cache, const void *key, const void *item) {
  if (!cache_ok(cache)) return 0;
  int added;
  insert(cache, key, item, false, &added);
  return added;
}

void *rs_cache_lookup(cache_t *cache, const void *key) {
  if (!cache_ok(cache)) return nullptr;
  entry_t *e = find(cache, key);
  if (e == nullptr) return nullptr;
  age(cache, e);
  return item_of(e);
}

// Like the lookup, but the entry's place and use count stay as they are.
void *rs_cache_peek(const cache_t *cache, const void *key) {
  if (!cache_ok(cache)) return nullptr;
  entry_t *e = find(cache, key);
  return e == nullptr ? nullptr : item_of(e);
}

// Returns the entry an owner would evict next, or null for an empty cache. With do_age under LRU
// the entry moves to the front, so repeated calls on A, B, C return C, then B, then A.
void *rs_cache_tail(cache_t *cache, bool do_age) {
  if (!cache_ok(cache) || link_is_empty(&cache->entries)) return nullptr;
  entry_t *e = entry_of(cache->entries.backward);
  if (do_age) age(cache, e);
  return item_of(e);
}

void *rs_cache_remove(cache_t *cache, const void *key) {
  if (!cache_ok(cache)) return nullptr;
  entry_t *e = find(cache, key);
  if (e == nullptr) {
    RS_FAIL("Attempt to remove non-existent key.");
    return nullptr;
  }
  if (!hash_table_delete(cache->table, key)) RS_FAIL("Cache item not found in hash table.");
  // Must come before the frame is freed, since freeing overwrites the link that the neighbours are
  // joined through.
  link_remove(&e->link);
  mem_cache_free(cache->frames, e);  // the free chain link overwrites only the list link
  return item_of(e);
}

uint64_t rs_cache_count(const cache_t *cache) {
  // Each entry occupies exactly one frame, so used frames count the keys.
  return cache_ok(cache) ? mem_cache_used_frames(cache->frames) : 0;
}

uint64_t rs_cache_capacity(const cache_t *cache) {
  return cache_ok(cache) ? mem_cache_total_frames(cache->frames) : 0;
}

uint64_t rs_cache_memory_size(const cache_t *cache) {
  if (!cache_ok(cache)) return 0;
  uint64_t with_hash, total;
  if (add_overflows(sizeof(cache_t), hash_table_footprint(cache->table), &with_hash))
    RS_FAIL("UWIDE overflow detected adding hash memory.");
  if (add_overflows(with_hash, mem_cache_memory(cache->frames), &total))
    RS_FAIL("UWIDE overflow detected adding data memory.");
  return total;
}

const char *rs_cache_aging_name(uint32_t aging) {
  switch (aging) {
    case CACHE_AGING_LRU: return "LRU";
    case CACHE_AGING_LFU: return "LFU";
    case CACHE_AGING_NONE: return "None";
  }
  RS_FAIL("Unknown cache enumeration!");
  return "";
}

// Sets up an iterator in storage the caller provides, to be ended with finalise; one from create
// is ended with destroy. An empty cache gives a null position, so the first next returns null.
void rs_cache_iterator_initialise(cache_iterator_t *iterator, cache_t *cache, uint32_t direction) {
  cache_ok(cache);
  if (direction > CACHE_ITERATE_TAIL) RS_FAIL("Unknown iteration type.");
  iterator->magic1 = CACHE_ITERATOR_MAGIC1;
  iterator->cache = cache;
  iterator->direction = direction;
  link_t *head = &cache->entries;
  link_t *first = direction == CACHE_ITERATE_TAIL ? head->backward : head->forward;
  iterator->current = first == head ? nullptr : first;
  iterator->magic2 = CACHE_ITERATOR_MAGIC2;
}

cache_iterator_t *rs_cache_iterator_create(cache_t *cache, uint32_t direction) {
  auto *it = static_cast<cache_iterator_t *>(mem_alloc(sizeof(cache_iterator_t)));
  rs_cache_iterator_initialise(it, cache, direction);
  return it;
}

// The position held between calls is the entry to be returned next. That entry must not be removed
// meanwhile, and if aging moves it, the walk goes on from its new place.
void *rs_cache_iterator_next(cache_iterator_t *iterator) {
  if (!iterator_ok(iterator) || iterator->current == nullptr) return nullptr;
  entry_t *e = entry_of(iterator->current);
  link_t *head = &iterator->cache->entries;
  link_t *next = iterator->direction == CACHE_ITERATE_TAIL ? e->link.backward : e->link.forward;
  iterator->current = next == head ? nullptr : next;
  return item_of(e);
}

void rs_cache_iterator_finalise(cache_iterator_t *iterator) {
  if (!iterator_ok(iterator)) return;
  iterator->cache = nullptr;
  iterator->current = nullptr;
  iterator->magic1 = CACHE_ITERATOR_MAGIC1_FREED;
  iterator->magic2 = CACHE_ITERATOR_MAGIC2_FREED;
}

void rs_cache_iterator_destroy(cache_iterator_t *iterator) {
  rs_cache_iterator_finalise(iterator);
  mem_free(iterator);
}
