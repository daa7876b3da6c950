// Reference-counted cache. Every status change goes through
// rs_cache_lib_set_status, which keeps the six link counts; the hash table
// maps keys to entries.
#include "lib_quillon_c/store/rs_cache_lib.h"

#include <cstddef>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/hash_table.h"

namespace {

using entry_t = cache_lib_entry_t;
using ref_t = cache_reference;

// Entries move between lists, one per status, and an entry's status, its list and that list's
// count change together. A new entry takes a free slot, gaining a reference moves it to a
// referenced status, and losing the last one moves it back. Dropping an entry returns its slot to
// the free list and detaches its references, which keep their key and can attach again later.
// Candidates for eviction come from the back of the unlocked lists, and iterators pin the entry
// they stand on so that it cannot be dropped. No function here takes a lock, so the caller must
// serialise calls.
entry_t *entry_of(link_t *l) {
  return reinterpret_cast<entry_t *>(reinterpret_cast<char *>(l) - offsetof(entry_t, link));
}

// Steps back from the embedded link to its reference; like entry_of, it must not be given a list
// head.
ref_t *ref_of(link_t *l) {
  return reinterpret_cast<ref_t *>(reinterpret_cast<char *>(l) - offsetof(ref_t, link));
}

// The item storage follows the entry in the same allocation. In a pointer cache item_size is 0, so
// there is no area to use.
void *area_of(entry_t *e) { return e + 1; }

bool locked(const entry_t *e) {
  return e->status == CACHE_LIB_LOCKED || e->status == CACHE_LIB_LOCKED_REFERENCED;
}

bool valid_strength(uint32_t s) { return s == CHECK_QUICK || s == CHECK_MEDIUM || s == CHECK_DEEP; }

// The medium check costs the same for any number of entries, so it can run on each public call;
// the deep one walks everything. The result tells only whether the pointer is non-null.
bool cache_ok(const cache_lib_t *c) {
  rs_cache_lib_check(c, CHECK_MEDIUM);
  return c != nullptr;
}

bool ref_ok(const ref_t *r) {
  rs_cache_lib_reference_check(r, CHECK_MEDIUM);
  return r != nullptr;
}

// Key 0 stands for an entry without a key (free or being initialised), and such entries are not in
// the table, so it is never found.
entry_t *find(const cache_lib_t *c, uint64_t key) {
  if (key == 0) return nullptr;
  void *v = hash_table_find(c->table, &key);
  if (v == nullptr) return nullptr;
  entry_t *e;
  std::memcpy(&e, v, sizeof e);
  return e;
}

// Also used with the status the entry already has: the counts then cancel out and the entry just
// moves to the front of its list. That is how taking a reference marks an entry as recently used,
// since lowest picks from the back.
void rs_cache_lib_set_status(cache_lib_t *c, entry_t *e, uint32_t status) {
  // Tested before the unsigned count is lowered, as 0 would wrap to the largest value. On failure
  // the entry stays where it was.
  if (c->counts[e->status] == 0) {
    RS_FAIL("Link count underflow.");
    return;
  }
  --c->counts[e->status];
  link_remove(&e->link);
  e->status = status;
  link_insert_after(&c->lists[status], &e->link);
  ++c->counts[status];
}

// The status an entry takes when it gains a reference.
uint32_t referenced_status(const entry_t *e) {
  return locked(e) ? CACHE_LIB_LOCKED_REFERENCED : CACHE_LIB_REFERENCED;
}

// Adds one free entry. It has no earlier list to leave, so the count is raised by hand rather than
// through rs_cache_lib_set_status. The zeroed allocation supplies key 0, a null item and no
// iterators.
void expand_cache(cache_lib_t *c) {
  if (c->allocated >= c->max_entries) {
    RS_FAIL("rs_cache_lib.expand_cache: Cache at max size.");
    return;
  }
  auto *e = static_cast<entry_t *>(mem_calloc(sizeof(entry_t) + c->item_size));
  e->magic1 = CACHE_LIB_ENTRY_MAGIC1;
  e->status = CACHE_LIB_FREE;
  link_init(&e->references);
  e->magic2 = CACHE_LIB_ENTRY_MAGIC2;
  link_insert_before(&c->lists[CACHE_LIB_FREE], &e->link);  // at the back
  ++c->counts[CACHE_LIB_FREE];
  ++c->allocated;
}

// Gives a free slot its key, item and status. The caller adds the reference itself when the status
// calls for one. Returns null for a key that is already mapped or when the cache is full.
entry_t *assign_free_entry(cache_lib_t *c, uint64_t key, const void *data, uint32_t status) {
  if (key != 0 && find(c, key) != nullptr) {
    RS_FAIL("rs_cache_lib.assign_free_entry: Already mapped.");
    return nullptr;
  }
  // The cache grows only when no slot is free, and by one entry at a time. The list is tested
  // again because expand_cache adds nothing at the maximum size.
  if (link_is_empty(&c->lists[CACHE_LIB_FREE])) expand_cache(c);
  if (link_is_empty(&c->lists[CACHE_LIB_FREE])) {
    RS_FAIL("rs_cache_lib.assign_free_entry: Cache full.");
    return nullptr;
  }
  // Dropped entries go to the front of the free list, so the slot freed last is reused first.
  entry_t *e = entry_of(c->lists[CACHE_LIB_FREE].forward);
  if (e->status != CACHE_LIB_FREE) RS_FAIL("rs_cache_lib.assign_free_entry: Cache entry inconsistent.");
  if (e->iterators != 0)
    RS_FAIL("rs_cache_lib.assign_free_entry: Cache entry inconsistent iterator count.");
  // A pointer cache stores the caller's pointer itself. Otherwise the item is copied into the
  // entry's own area; with null data nothing is copied, and the area still holds what an earlier
  // use left there until the caller fills it.
  if (c->stores_pointers) {
    e->item = const_cast<void *>(data);
  } else {
    e->item = area_of(e);
    if (data != nullptr) std::memcpy(e->item, data, c->item_size);
  }
  e->key = key;
  rs_cache_lib_set_status(c, e, status);
  // An entry being initialised has key 0 and enters the table only in
  // rs_cache_lib_initialise_reference.
  if (key != 0) hash_table_insert(c->table, &key, &e);
  return e;
}

// Copies the entry's key and item into the reference and links it into the entry's ring. The
// status is not touched, so the caller must see to it that the entry has a referenced or
// initialising status.
ref_t *create_reference(cache_lib_t *c, entry_t *e) {
  if (e == nullptr) {
    RS_FAIL("rs_cache_lib.create_reference: Passed NULL entry.");
    return nullptr;
  }
  auto *r = static_cast<ref_t *>(mem_alloc(sizeof(ref_t)));
  r->magic1 = CACHE_REFERENCE_MAGIC1;
  r->cache = c;
  r->key = e->key;
  r->item = e->item;
  r->entry = e;
  link_insert_before(&e->references, &r->link);
  r->magic2 = CACHE_REFERENCE_MAGIC2;
  return r;
}

// Does no unlinking: the reference must already be out of its entry's ring, or the ring would lead
// into freed memory.
void free_reference(ref_t *r) {
  r->magic1 = CACHE_REFERENCE_MAGIC1_FREED;
  r->magic2 = CACHE_REFERENCE_MAGIC2_FREED;
  mem_free(r);
}

// Makes an entry free again, whatever its status. The slot and its item area stay allocated for
// the next key; in a pointer cache the object pointed to is not freed.
void drop_entry(cache_lib_t *c, entry_t *e) {
  // Another iterator would be left standing on a free entry, so the drop is refused while the
  // count is not 0.
  if (e->iterators != 0) {
    RS_FAIL("rs_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
    return;
  }
  // The table is asked while e->key still holds the key; it is cleared further down.
  if (e->key != 0 && !hash_table_delete(c->table, &e->key))
    RS_FAIL("rs_cache_lib.drop_entry: Attempt to drop entry not in hash table.");
  // References detach: they keep the key and lose the entry and the item.
  while (link_t *l = link_pop_front(&e->references)) {
    ref_t *r = ref_of(l);
    link_init(&r->link);
    r->item = nullptr;
    r->entry = nullptr;
  }
  if (!link_is_empty(&e->references)) RS_FAIL("rs_cache_lib.drop_entry: Error deleting reference");
  e->key = 0;
  e->item = nullptr;
  rs_cache_lib_set_status(c, e, CACHE_LIB_FREE);
}

// Takes entries from the front of one list and puts each at the front of the other, which turns
// their order round: A, B, C arrive as C, B, A, ahead of the entries already there. Equal lists
// are refused because the loop would never empty the source.
void move_list(cache_lib_t *c, uint32_t from, uint32_t to) {
  if (from == to) {
    RS_FAIL("rs_cache_lib.move_list: Attempt to set status to itself.");
    return;
  }
  while (!link_is_empty(&c->lists[from])) rs_cache_lib_set_status(c, entry_of(c->lists[from].forward), to);
}

// The eviction candidate: the back of the unreferenced list, and only if that is empty and the
// caller allows it, the back of the referenced one. Locked entries and those being initialised are
// not considered.
entry_t *lowest(const cache_lib_t *c, bool include_referenced) {
  if (!link_is_empty(&c->lists[CACHE_LIB_PRESENT])) return entry_of(c->lists[CACHE_LIB_PRESENT].backward);
  if (include_referenced && !link_is_empty(&c->lists[CACHE_LIB_REFERENCED]))
    return entry_of(c->lists[CACHE_LIB_REFERENCED].backward);
  return nullptr;
}

// Quick looks at the magics, medium adds the entry's own fields, and deep follows its links, its
// table entry and each of its references.
void check_entry(const cache_lib_t *c, const entry_t *e, uint32_t strength) {
  if (!valid_strength(strength)) RS_FAIL("rs_cache_lib.check_entry: Invalid check strength.");
  if (e == nullptr) {
    RS_FAIL("rs_cache_lib.check_entry: Entry is NULL.");
    return;
  }
  if (e->magic1 != CACHE_LIB_ENTRY_MAGIC1) RS_FAIL("rs_cache_lib.check_entry: Cache entry MAG1.");
  if (e->magic2 != CACHE_LIB_ENTRY_MAGIC2) RS_FAIL("rs_cache_lib.check_entry: Cache entry MAG2.");
  if (strength == CHECK_QUICK) return;
  if (e->key != 0 && e->item == nullptr) RS_FAIL("rs_cache_lib.check_entry: Data pointer NULL for non-zero key.");
  if (e->status > CACHE_LIB_INITIALISING) RS_FAIL("rs_cache_lib.check_entry: Invalid entry status.");
  if (strength != CHECK_DEEP) return;
  link_check(&e->link);
  link_check_ring(&e->references);
  // The table must lead back to this very entry, which also catches two entries with the same key.
  if (e->key != 0 && find(c, e->key) != e) RS_FAIL("rs_cache_lib.check_entry: Entry not in hash table.");
  for (link_t *l = e->references.forward; l != &e->references; l = l->forward) {
    const ref_t *r = ref_of(l);
    rs_cache_lib_reference_check(r, CHECK_MEDIUM);
    if (r->entry != e) RS_FAIL("rs_cache_lib_reference_check: Referenced entry key mismatch.");
  }
}

}  // namespace

// Quick checks the magics and medium the settings and list heads. Deep walks each entry of each
// list, so its cost grows with the cache.
void rs_cache_lib_check(const cache_lib_t *cache, uint32_t strength) {
  if (!valid_strength(strength)) {
    RS_FAIL("rs_cache_lib_check: Invalid check strength.");
    return;
  }
  if (cache == nullptr) {
    RS_FAIL("rs_cache_lib_check: Cache is NULL.");
    return;
  }
  if (cache->magic1 != CACHE_LIB_MAGIC1) RS_FAIL("rs_cache_lib_check: Cache MAG1.");
  if (cache->magic2 != CACHE_LIB_MAGIC2) RS_FAIL("rs_cache_lib_check: Cache MAG2.");
  if (strength == CHECK_QUICK) return;
  // The item size is 0 exactly when the cache stores pointers, a rule that create sets up.
  if (!cache->stores_pointers && cache->item_size == 0)
    RS_FAIL("rs_cache_lib_check.Item size zero, but not storing pointers.");
  if (cache->stores_pointers && cache->item_size != 0)
    RS_FAIL("rs_cache_lib_check.Item size not zero, but storing pointers.");
  if (cache->allocated > cache->max_entries) RS_FAIL("rs_cache_lib_check: Cache too large.");
  for (const link_t &head : cache->lists) link_check(&head);
  if (strength != CHECK_DEEP) return;
  uint64_t total = 0;
  for (uint32_t s = 0; s < CACHE_LIB_STATUSES; ++s) {
    uint64_t n = 0;
    const link_t *head = &cache->lists[s];
    for (link_t *l = head->forward; l != head; l = l->forward, ++n) {
      const entry_t *e = entry_of(l);
      check_entry(cache, e, CHECK_DEEP);
      if (e->status != s) RS_FAIL("rs_cache_lib.check_entries: Entry has wrong status.");
      const bool referenced = !link_is_empty(&e->references);
      // Statuses and references must agree: an entry in one of these three has at least one
      // reference, and an entry in the other lists has none.
      const bool wants = s == CACHE_LIB_REFERENCED || s == CACHE_LIB_LOCKED_REFERENCED ||
                         s == CACHE_LIB_INITIALISING;
      if (referenced != wants) RS_FAIL("rs_cache_lib.check_entries: Entry has wrong status.");
    }
    if (n != cache->counts[s]) RS_FAIL("Actual link count does not match stored value.");
    total += n;
  }
  if (total != cache->allocated) RS_FAIL("Actual link count does not match stored value.");
  // Free entries and those being initialised have no key, so the table holds the total less these
  // two: 10 entries with 3 free and 1 initialising must give 6 keys.
  if (hash_table_count(cache->table) != total - cache->counts[CACHE_LIB_FREE] -
                                            cache->counts[CACHE_LIB_INITIALISING])
    RS_FAIL("Actual link count does not match stored value.");
}

// An attached reference has both an entry and an item, a detached one has neither. A detached
// reference is valid and keeps its key, so the check ends there; an attached one must also match
// its entry's key and status.
void rs_cache_lib_reference_check(const cache_reference *reference, uint32_t strength) {
  if (!valid_strength(strength)) RS_FAIL("rs_cache_lib_refernece_check: Invalid check strength.");
  if (reference == nullptr) {
    RS_FAIL("rs_cache_lib_reference_check: Reference is NULL.");
    return;
  }
  if (reference->magic1 != CACHE_REFERENCE_MAGIC1) RS_FAIL("rs_cache_lib_reference_check: Cache reference MAG1.");
  if (reference->magic2 != CACHE_REFERENCE_MAGIC2) RS_FAIL("rs_cache_lib_reference_check: Cache reference MAG2.");
  if (strength == CHECK_QUICK) return;
  const entry_t *e = reference->entry;
  if (e != nullptr && reference->item == nullptr)
    RS_FAIL("rs_cache_lib_reference_check: Entry valid, but item pointer invalid.");
  if (e == nullptr && reference->item != nullptr)
    RS_FAIL("rs_cache_lib_reference_check: Item valid, but entry pointer invalid.");
  if (e == nullptr) return;
  if (reference->key == 0 && e->status != CACHE_LIB_INITIALISING)
    RS_FAIL("rs_cache_lib_reference_check: Key zero, but entry not Initialising.");
  if (reference->key != e->key) RS_FAIL("rs_cache_lib_reference_check: Referenced entry key mismatch.");
  if (e->status != CACHE_LIB_REFERENCED && e->status != CACHE_LIB_LOCKED_REFERENCED &&
      e->status != CACHE_LIB_INITIALISING)
    RS_FAIL("rs_cache_lib_reference_check: Referenced entry status error.");
}

void rs_cache_lib_iterator_check(const cache_lib_iterator_t *iterator, uint32_t strength) {
  if (!valid_strength(strength)) RS_FAIL("rs_cache_lib_iterator_check: Invalid check strength.");
  if (iterator == nullptr) {
    RS_FAIL("rs_cache_lib_iterator_check: Iterator is NULL.");
    return;
  }
  if (iterator->magic1 != CACHE_LIB_ITERATOR_MAGIC1) RS_FAIL("rs_cache_lib_iterator_check: Cache iterator MAG1.");
  if (iterator->magic2 != CACHE_LIB_ITERATOR_MAGIC2) RS_FAIL("rs_cache_lib_iterator_check: Cache iterator MAG2.");
  if (strength == CHECK_QUICK) return;
  // An iterator adds one to the count of the entry it stands on, so a count of 0 here means that
  // the pin was lost.
  if (iterator->entry != nullptr && iterator->entry->iterators == 0)
    RS_FAIL("rs_cache_lib_iterator_check: Entry invalid for iterator.");
  if (iterator->last_status > CACHE_LIB_LOCKED_REFERENCED)
    RS_FAIL("rs_cache_lib_iterator_check: Last status invalid.");
}

// Allocates min_entries slots at once; the others, up to max_entries, come when needed. In a
// pointer cache the item_size argument is ignored and stored as 0.
cache_lib_t *rs_cache_lib_create(bool stores_pointers, uint64_t item_size, uint64_t min_entries,
                                 uint64_t max_entries) {
  if (max_entries < 1) {
    RS_FAIL("rs_cache_lib_create: Maximum entries less than 1.");
    return nullptr;
  }
  if (max_entries < min_entries) {
    RS_FAIL("rs_cache_lib_create: Maximum entries less than minimum entries.");
    return nullptr;
  }
  auto *c = static_cast<cache_lib_t *>(mem_calloc(sizeof(cache_lib_t)));
  c->magic1 = CACHE_LIB_MAGIC1;
  c->stores_pointers = stores_pointers ? 1 : 0;
  c->max_entries = max_entries;
  c->item_size = stores_pointers ? 0 : item_size;
  for (link_t &head : c->lists) link_init(&head);
  // The minimum may be 0, so the table is sized for at least one entry.
  c->table = hash_table_new(min_entries > 0 ? min_entries : 1, sizeof(uint64_t), sizeof(entry_t *));
  c->magic2 = CACHE_LIB_MAGIC2;
  // Runs after the list heads and the maximum are set, because expand_cache uses both.
  for (uint64_t i = 0; i < min_entries; ++i) expand_cache(c);
  if (c->allocated < min_entries) RS_FAIL("rs_cache_lib_create: Wrong size.");
  rs_cache_lib_check(c, CHECK_MEDIUM);
  return c;
}

// Everything is dropped into the free list first, which detaches the references, and then freed
// from there. No iterator may still stand on an entry, as drop_entry would refuse it. References
// still held may be released afterwards, since releasing a detached one does not use the cache;
// asking one for its item does.
void rs_cache_lib_destroy(cache_lib_t *cache) {
  if (!cache_ok(cache)) return;
  for (uint32_t s = CACHE_LIB_PRESENT; s < CACHE_LIB_STATUSES; ++s)
    while (!link_is_empty(&cache->lists[s])) drop_entry(cache, entry_of(cache->lists[s].forward));
  while (link_t *l = link_pop_front(&cache->lists[CACHE_LIB_FREE])) {
    entry_t *e = entry_of(l);
    e->magic1 = CACHE_LIB_ENTRY_MAGIC1_FREED;
    e->magic2 = CACHE_LIB_ENTRY_MAGIC2_FREED;
    mem_free(e);
  }
  hash_table_free(cache->table);
  cache->magic1 = CACHE_LIB_MAGIC1_FREED;
  cache->magic2 = CACHE_LIB_MAGIC2_FREED;
  mem_free(cache);
}

uint64_t rs_cache_lib_max_entries(const cache_lib_t *cache) {
  return cache_ok(cache) ? cache->max_entries : 0;
}
uint64_t rs_cache_lib_entries(const cache_lib_t *cache) { return cache_ok(cache) ? cache->allocated : 0; }
uint64_t rs_cache_lib_room(const cache_lib_t *cache) {
  if (!cache_ok(cache)) return 0;
  // Slots not yet allocated plus free ones: a maximum of 100 with 40 allocated, 10 of them free,
  // leaves room for 70.
  return cache->max_entries - cache->allocated + cache->counts[CACHE_LIB_FREE];
}
bool rs_cache_lib_stores_pointers(const cache_lib_t *cache) {
  return cache_ok(cache) && cache->stores_pointers != 0;
}
uint64_t rs_cache_lib_locked_count(const cache_lib_t *cache) {
  if (!cache_ok(cache)) return 0;
  return cache->counts[CACHE_LIB_LOCKED] + cache->counts[CACHE_LIB_LOCKED_REFERENCED];
}

// Reads the kept count, so no list is walked. Free entries can be asked for as well.
bool rs_cache_lib_are_status(const cache_lib_t *cache, uint32_t status) {
  if (!cache_ok(cache)) return false;
  if (status > CACHE_LIB_INITIALISING) {
    RS_FAIL("rs_cache_lib_are_status: Invalid status.");
    return false;
  }
  return cache->counts[status] != 0;
}

namespace {
// The callers below pass plain numbers for the statuses, so these must be changed along with any
// renumbering of the status values.
bool any_of(const cache_lib_t *c, uint32_t a, uint32_t b) {
  return rs_cache_lib_are_status(c, a) || rs_cache_lib_are_status(c, b);
}
}  // namespace

bool rs_cache_lib_any_locked(const cache_lib_t *cache) { return any_of(cache, 3, 4); }
bool rs_cache_lib_any_unlocked(const cache_lib_t *cache) { return any_of(cache, 1, 2); }
bool rs_cache_lib_any_referenced(const cache_lib_t *cache) { return any_of(cache, 2, 4); }
bool rs_cache_lib_any_unreferenced(const cache_lib_t *cache) { return any_of(cache, 1, 3); }

// Allocated but free slots do not count, so a cache created with a minimum size starts empty.
// Entries being initialised do count.
bool rs_cache_lib_is_empty(const cache_lib_t *cache) {
  if (!cache_ok(cache)) return true;
  for (uint32_t s = CACHE_LIB_PRESENT; s < CACHE_LIB_STATUSES; ++s)
    if (cache->counts[s] != 0) return false;
  return true;
}

// Reaching the maximum is not enough, because dropped entries leave free slots that can be reused.
bool rs_cache_lib_is_full(const cache_lib_t *cache) {
  return cache_ok(cache) && cache->allocated >= cache->max_entries &&
         cache->counts[CACHE_LIB_FREE] == 0;
}

bool rs_cache_lib_contains(const cache_lib_t *cache, uint64_t key) {
  return cache_ok(cache) && find(cache, key) != nullptr;
}

// Takes no reference and leaves the order as it is. The entry is not held by this, so the pointer
// serves only until the entry is dropped.
void *rs_cache_lib_get_item(const cache_lib_t *cache, uint64_t key) {
  if (!cache_ok(cache)) return nullptr;
  entry_t *e = find(cache, key);
  return e == nullptr ? nullptr : e->item;
}

bool rs_cache_lib_is_locked(const cache_lib_t *cache, uint64_t key) {
  if (!cache_ok(cache)) return false;
  entry_t *e = find(cache, key);
  return e != nullptr && locked(e);
}

// Adds an entry without a reference, so it is an eviction candidate at once, though the last in
// line because it enters at the front. A key that is already present is an assertion, not a
// replacement.
void *rs_cache_lib_add(cache_lib_t *cache, uint64_t key, const void *data) {
  if (!cache_ok(cache)) return nullptr;
  if (key == 0) {
    RS_FAIL("rs_cache_lib_add: Zero key");
    return nullptr;
  }
  entry_t *e = assign_free_entry(cache, key, data, CACHE_LIB_PRESENT);
  return e == nullptr ? nullptr : e->item;
}

// Like add, but the entry starts out referenced and the caller must release the reference. The
// handle is cleared before the slot is sought, so it is null whenever null is returned after that
// point.
void *rs_cache_lib_insert(cache_lib_t *cache, uint64_t key, const void *data,
                          cache_reference **reference) {
  if (!cache_ok(cache)) return nullptr;
  if (key == 0) {
    RS_FAIL("rs_cache_lib_insert: Zero key");
    return nullptr;
  }
  if (reference == nullptr) {
    RS_FAIL("rs_cache_lib_insert: NULL reference handle.");
    return nullptr;
  }
  *reference = nullptr;
  entry_t *e = assign_free_entry(cache, key, data, CACHE_LIB_REFERENCED);
  if (e == nullptr) return nullptr;
  *reference = create_reference(cache, e);
  return e->item;
}

// First step of filling an item in place: the entry has storage and a reference but no key, so
// lookups cannot find it. The caller fills the item and then calls
// rs_cache_lib_initialise_reference, or rs_cache_lib_deallocate to give up. A plain release does
// not fit this status and is an assertion.
void *rs_cache_lib_allocate(cache_lib_t *cache, cache_reference **reference) {
  if (!cache_ok(cache)) return nullptr;
  if (reference == nullptr) {
    RS_FAIL("rs_cache_lib_allocate: NULL reference handle.");
    return nullptr;
  }
  *reference = nullptr;
  // A pointer cache has no storage of its own to hand out.
  if (cache->stores_pointers) {
    RS_FAIL("rs_cache_lib_allocate: Attempt to call when using pointers.");
    return nullptr;
  }
  entry_t *e = assign_free_entry(cache, 0, nullptr, CACHE_LIB_INITIALISING);
  if (e == nullptr) return nullptr;
  *reference = create_reference(cache, e);
  return e->item;
}

// Second step after allocate: gives the entry its key and makes it visible to lookups. When the
// key is 0 or already mapped the entry stays in its initialising status.
void rs_cache_lib_initialise_reference(cache_lib_t *cache, cache_reference *reference, uint64_t key) {
  if (!cache_ok(cache) || !ref_ok(reference)) return;
  entry_t *e = reference->entry;
  if (e == nullptr || e->status != CACHE_LIB_INITIALISING) {
    RS_FAIL("rs_cache_lib_initialise_reference: Attempt initialise cache item not being initialised.");
    return;
  }
  if (key == 0 || find(cache, key) != nullptr) {
    RS_FAIL("rs_cache_lib_initialise_reference: Already mapped.");
    return;
  }
  // Entry and reference carry the key separately, and the reference check compares the two, so
  // both must be set.
  e->key = key;
  reference->key = key;
  hash_table_insert(cache->table, &key, &e);
  rs_cache_lib_set_status(cache, e, CACHE_LIB_REFERENCED);
}

// Gives up an allocated entry that never got a key, and frees the reference. The table is not
// involved, since key 0 is not in it.
void rs_cache_lib_deallocate(cache_reference *reference) {
  if (!ref_ok(reference)) return;
  entry_t *e = reference->entry;
  if (e == nullptr || e->status != CACHE_LIB_INITIALISING) {
    RS_FAIL("rs_cache_lib_deallocate: Attempt to deallocate cache item not being initialised.");
    return;
  }
  if (!link_contains(&e->references, &reference->link)) {
    RS_FAIL("rs_cache_lib_deallocate: Reference inconsistent.");
    return;
  }
  // The count includes the ring's head, so a single reference gives 2. With further references the
  // slot must not be freed, as they would still point to it.
  if (link_count(&e->references) != 2) {
    RS_FAIL("rs_cache_lib_deallocate: Entry had more than one reference.");
    return;
  }
  link_remove(&reference->link);
  link_init(&e->references);
  e->item = nullptr;
  rs_cache_lib_set_status(reference->cache, e, CACHE_LIB_FREE);
  free_reference(reference);
}

// A missing key is a normal result: null is returned, the handle is null and nothing is asserted.
void *rs_cache_lib_get_reference(cache_lib_t *cache, uint64_t key, cache_reference **reference) {
  if (!cache_ok(cache)) return nullptr;
  if (reference == nullptr) {
    RS_FAIL("rs_cache_lib_get_reference: Passed NULL handle for reference.");
    return nullptr;
  }
  *reference = nullptr;
  entry_t *e = find(cache, key);
  if (e == nullptr) return nullptr;
  // Done also for an entry that is already referenced, which then moves to the front of its list.
  // A locked entry stays locked.
  rs_cache_lib_set_status(cache, e, referenced_status(e));
  *reference = create_reference(cache, e);
  return e->item;
}

// The entry already has a reference, so its status is right, and its place in the list does not
// change. Each copy needs its own release. A detached reference cannot be copied.
cache_reference *rs_cache_lib_reference_create_copy(cache_reference *reference) {
  if (!ref_ok(reference)) return nullptr;
  if (reference->entry == nullptr) {
    RS_FAIL("rs_cache_lib_reference_create_copy: Invalid reference passed in.");
    return nullptr;
  }
  return create_reference(reference->cache, reference->entry);
}

// Only the last reference changes the status. The entry then goes to the front of the present or
// locked list, so it is the last of the unreferenced ones to be evicted. A detached reference is
// simply freed.
void rs_cache_lib_reference_release(cache_reference *reference) {
  if (!ref_ok(reference)) return;
  entry_t *e = reference->entry;
  if (e != nullptr) {
    // Must come before the test for an empty ring, or this reference would still be counted.
    link_remove(&reference->link);
    if (link_is_empty(&e->references)) {
      if (e->status == CACHE_LIB_REFERENCED)
        rs_cache_lib_set_status(reference->cache, e, CACHE_LIB_PRESENT);
      else if (e->status == CACHE_LIB_LOCKED_REFERENCED)
        rs_cache_lib_set_status(reference->cache, e, CACHE_LIB_LOCKED);
      else
        RS_FAIL("Reference to unreferenced cache entry.");
    }
  }
  free_reference(reference);
}

// Returns the item and, if the entry was dropped since, tries to attach the reference again
// through its key. The key may have been added anew meanwhile, so the item can differ from the
// earlier one.
void *rs_cache_lib_get_referenced_item(cache_reference *reference, void **item) {
  if (item == nullptr) {
    RS_FAIL("rs_cache_lib_get_referenced_item: Null handle.");
    return nullptr;
  }
  *item = nullptr;
  if (!ref_ok(reference)) return nullptr;
  if (reference->entry != nullptr && reference->item == nullptr) {
    RS_FAIL("rs_cache_lib_get_referenced_item: Inconsistent reference.");
    return nullptr;
  }
  if (reference->entry == nullptr) {
    cache_lib_t *c = reference->cache;
    entry_t *e = find(c, reference->key);
    // The key is not in the cache now. The reference stays detached and usable, so a later call
    // can succeed.
    if (e == nullptr) return nullptr;
    reference->entry = e;
    reference->item = e->item;
    link_insert_before(&e->references, &reference->link);
    // The entry found may have had no reference so far, so its status must follow; a locked one
    // stays locked.
    rs_cache_lib_set_status(c, e, referenced_status(e));
  }
  *item = reference->item;
  return reference->item;
}

// Reads the stored item without trying to attach again, so a detached reference gives null even
// when its key is back in the cache.
void *rs_cache_lib_reference_item(const cache_reference *reference) {
  return ref_ok(reference) ? reference->item : nullptr;
}
uint64_t rs_cache_lib_reference_key(const cache_reference *reference) {
  return ref_ok(reference) ? reference->key : 0;
}
bool rs_cache_lib_reference_has_entry(const cache_reference *reference) {
  return ref_ok(reference) && reference->entry != nullptr;
}
bool rs_cache_lib_reference_is_locked(const cache_reference *reference) {
  return ref_ok(reference) && reference->entry != nullptr && locked(reference->entry);
}

namespace {
// Moves within the entry's own status list, so status and counts stay the same.
void to_front(cache_lib_t *c, entry_t *e) {
  link_remove(&e->link);
  link_insert_after(&c->lists[e->status], &e->link);
}
void to_back(cache_lib_t *c, entry_t *e) {
  link_remove(&e->link);
  link_insert_before(&c->lists[e->status], &e->link);
}
}  // namespace

// The place gained lasts only while the status does: when the last reference is released, the
// entry goes to the front of its new list anyway.
void rs_cache_lib_promote(cache_reference *reference) {
  if (!ref_ok(reference)) return;
  if (reference->entry == nullptr) {
    RS_FAIL("rs_cache_lib_promote: No entry associated with reference.");
    return;
  }
  to_front(reference->cache, reference->entry);
}

// Puts the entry at the back of its list. For a referenced, unlocked entry this makes it the first
// choice of rs_cache_lib_get_lowest, once no unreferenced entry is left and referenced ones are
// allowed.
void rs_cache_lib_demote(cache_reference *reference) {
  if (!ref_ok(reference)) return;
  if (reference->entry == nullptr) {
    RS_FAIL("rs_cache_lib_demote: No entry associated with reference.");
    return;
  }
  to_back(reference->cache, reference->entry);
}

void *rs_cache_lib_promote_key(cache_lib_t *cache, uint64_t key) {
  if (!cache_ok(cache)) return nullptr;
  entry_t *e = find(cache, key);
  if (e == nullptr) return nullptr;
  to_front(cache, e);
  return e->item;
}

// Works without a reference: a present entry moved to the back becomes the next one to evict. A
// missing key gives null.
void *rs_cache_lib_demote_key(cache_lib_t *cache, uint64_t key) {
  if (!cache_ok(cache)) return nullptr;
  entry_t *e = find(cache, key);
  if (e == nullptr) return nullptr;
  to_back(cache, e);
  return e->item;
}

// Keeps the entry from being picked as lowest. Locks are not counted, so one unlock ends any
// number of them. The lock outlives the reference: the last release moves the entry to the locked
// list, not the present one.
void rs_cache_lib_lock(cache_reference *reference) {
  if (!ref_ok(reference)) return;
  if (reference->entry == nullptr) {
    RS_FAIL("rs_cache_lib_lock: No entry associated with reference.");
    return;
  }
  rs_cache_lib_set_status(reference->cache, reference->entry, CACHE_LIB_LOCKED_REFERENCED);
}

// Locks an entry that may have no reference, and so has to choose between the two locked statuses.
// A missing key returns false without an assertion.
bool rs_cache_lib_lock_key(cache_lib_t *cache, uint64_t key) {
  if (!cache_ok(cache)) return false;
  entry_t *e = find(cache, key);
  if (e == nullptr) return false;
  const bool referenced = e->status == CACHE_LIB_REFERENCED || e->status == CACHE_LIB_LOCKED_REFERENCED;
  rs_cache_lib_set_status(cache, e, referenced ? CACHE_LIB_LOCKED_REFERENCED : CACHE_LIB_LOCKED);
  return true;
}

// Needs an attached reference, so the entry can only go back to the referenced status.
void rs_cache_lib_unlock(cache_reference *reference) {
  if (!ref_ok(reference)) return;
  entry_t *e = reference->entry;
  if (e == nullptr) {
    RS_FAIL("rs_cache_lib_unlock: Attempt to unlock non-present entry.");
    return;
  }
  if (e->status != CACHE_LIB_LOCKED_REFERENCED) {
    RS_FAIL("rs_cache_lib_unlock: Attempt to unlock unlocked entry.");
    return;
  }
  rs_cache_lib_set_status(reference->cache, e, CACHE_LIB_REFERENCED);
}

// The reverse of rs_cache_lib_lock_key, but stricter: a missing key or an entry that is not locked
// is an assertion.
void rs_cache_lib_unlock_key(cache_lib_t *cache, uint64_t key) {
  if (!cache_ok(cache)) return;
  entry_t *e = find(cache, key);
  if (e == nullptr) {
    RS_FAIL("rs_cache_lib_unlock_key: Attempt to unlock non-present entry.");
    return;
  }
  if (e->status == CACHE_LIB_LOCKED_REFERENCED)
    rs_cache_lib_set_status(cache, e, CACHE_LIB_REFERENCED);
  else if (e->status == CACHE_LIB_LOCKED)
    rs_cache_lib_set_status(cache, e, CACHE_LIB_PRESENT);
  else
    RS_FAIL("rs_cache_lib_unlock_key: Attempt to unlock unlocked entry.");
}

// Each locked list goes to its unlocked counterpart, so entries with references stay referenced.
// The entries arrive at the front of those lists in reversed order.
void rs_cache_lib_unlock_all(cache_lib_t *cache) {
  if (!cache_ok(cache)) return;
  move_list(cache, CACHE_LIB_LOCKED_REFERENCED, CACHE_LIB_REFERENCED);
  move_list(cache, CACHE_LIB_LOCKED, CACHE_LIB_PRESENT);
}

// Returns the eviction candidate with a reference, typically for the caller to drop. Null means
// that there was none, which is not an assertion.
void *rs_cache_lib_get_lowest(cache_lib_t *cache, bool include_referenced,
                              cache_reference **reference) {
  if (!cache_ok(cache)) return nullptr;
  if (reference == nullptr) {
    RS_FAIL("rs_cache_lib_get_lowest: Passed NULL handle.");
    return nullptr;
  }
  *reference = nullptr;
  entry_t *e = lowest(cache, include_referenced);
  if (e == nullptr) return nullptr;
  rs_cache_lib_set_status(cache, e, CACHE_LIB_REFERENCED);
  // The status change put the entry at the front, and this returns it to the back of the
  // referenced list, so it stays the lowest there. It must come second, as to_back goes by the new
  // status.
  to_back(cache, e);
  *reference = create_reference(cache, e);
  return e->item;
}

// Names the candidate that rs_cache_lib_get_lowest would take, without a reference or any change
// of order. 0 means none.
uint64_t rs_cache_lib_lru_key(const cache_lib_t *cache, bool include_referenced) {
  if (!cache_ok(cache)) return 0;
  const entry_t *e = lowest(cache, include_referenced);
  return e == nullptr ? 0 : e->key;
}

// Drops the entry and uses up the reference that was passed in. Other references to the entry are
// detached and still need their own release.
void rs_cache_lib_drop(cache_reference *reference) {
  if (!ref_ok(reference)) return;
  cache_lib_t *c = reference->cache;
  if (c->stores_pointers) {
    // Dropping here would lose the only pointer the cache has; the drop_release functions hand it
    // back.
    RS_FAIL("rs_cache_lib_drop: Attempt to drop pointer entry.");
    return;
  }
  if (reference->entry != nullptr) drop_entry(c, reference->entry);
  free_reference(reference);
}

// A missing key is ignored, and references to the entry are detached rather than freed.
void rs_cache_lib_drop_key(cache_lib_t *cache, uint64_t key) {
  if (!cache_ok(cache)) return;
  if (cache->stores_pointers) {
    RS_FAIL("rs_cache_lib_drop_key: Attempt to drop pointer entry.");
    return;
  }
  if (entry_t *e = find(cache, key)) drop_entry(cache, e);
}

// The pointer cache's form of drop: hands the stored pointer back, since the cache does not free
// what it points to.
void rs_cache_lib_drop_release(cache_reference *reference, void **item) {
  if (!ref_ok(reference)) return;
  cache_lib_t *c = reference->cache;
  if (!c->stores_pointers) {
    RS_FAIL("rs_cache_lib_drop_release: Attempt to drop non-pointer entry.");
    return;
  }
  if (item == nullptr) {
    RS_FAIL("rs_cache_lib_drop_release: NULL data handle.");
    return;
  }
  *item = reference->item;
  // The item was read before this, because drop_entry clears it in both the entry and the
  // reference. A reference that was already detached gave a null item, and only the reference is
  // freed.
  if (reference->entry != nullptr) drop_entry(c, reference->entry);
  free_reference(reference);
}

void rs_cache_lib_drop_release_key(cache_lib_t *cache, uint64_t key, void **item) {
  if (!cache_ok(cache)) return;
  if (!cache->stores_pointers) {
    RS_FAIL("rs_cache_lib_drop_release_key: Attempt to drop non entry.");
    return;
  }
  if (item == nullptr) {
    RS_FAIL("rs_cache_lib_drop_release_key: NULL data handle.");
    return;
  }
  // A missing key is no assertion here: the caller gets a null item and nothing is dropped.
  entry_t *e = find(cache, key);
  *item = e == nullptr ? nullptr : e->item;
  if (e != nullptr) drop_entry(cache, e);
}

namespace {

// Stands the iterator on e (null: the end), moving its iterator count.
void stand_on(cache_lib_iterator_t *it, entry_t *e) {
  // Leaving an entry ends its pin, so it can be dropped again. Standing on the same entry twice
  // works, as the count goes down and then up.
  if (it->entry != nullptr) --it->entry->iterators;
  it->entry = e;
  if (e != nullptr) ++e->iterators;
}

// The front entry of the first non-empty list from status `from` to the
// iterator's last, or the end.
void walk_from(cache_lib_iterator_t *it, uint32_t from) {
  for (uint32_t s = from; s <= it->last_status; ++s) {
    if (!link_is_empty(&it->cache->lists[s])) {
      // The list is remembered apart from the entry's status, so that the next step can tell when
      // the entry has changed lists meanwhile.
      it->walk_status = s;
      stand_on(it, entry_of(it->cache->lists[s].forward));
      return;
    }
  }
  stand_on(it, nullptr);
}

}  // namespace

// Creates an iterator over a range of statuses, standing on the first entry or, if there is none,
// at the end. Null comes back only for bad arguments, not for an empty range. It takes no
// reference but pins the current entry, and must be ended with rs_cache_lib_iterator_destroy.
cache_lib_iterator_t *rs_cache_lib_get_first_reference(cache_lib_t *cache, uint32_t first_status,
                                                       uint32_t last_status) {
  if (!cache_ok(cache)) return nullptr;
  if (first_status < CACHE_LIB_PRESENT) {
    RS_FAIL("rs_cache_lib_get_first_reference: first_status too low.");
    return nullptr;
  }
  // Entries being initialised have no key yet, and free ones hold no item, so the allowed range
  // leaves both out.
  if (last_status > CACHE_LIB_LOCKED_REFERENCED) {
    RS_FAIL("rs_cache_lib_get_first_reference: last_status too high.");
    return nullptr;
  }
  if (first_status > last_status) {
    RS_FAIL("rs_cache_lib_get_first_reference: first_status > last_status.");
    return nullptr;
  }
  auto *it = static_cast<cache_lib_iterator_t *>(mem_calloc(sizeof(cache_lib_iterator_t)));
  it->magic1 = CACHE_LIB_ITERATOR_MAGIC1;
  it->first_status = first_status;
  it->last_status = last_status;
  it->cache = cache;
  it->magic2 = CACHE_LIB_ITERATOR_MAGIC2;
  walk_from(it, first_status);
  return it;
}

// Steps along the current list, then to the next list that is not empty. Calling it at the end is
// an assertion, so callers test the item for null first.
void rs_cache_lib_iterator_next(cache_lib_iterator_t *iterator) {
  rs_cache_lib_iterator_check(iterator, CHECK_MEDIUM);
  if (iterator == nullptr) return;
  entry_t *e = iterator->entry;
  if (e == nullptr) {
    RS_FAIL("rs_cache_lib_iterator_next: Iterator already at end.");
    return;
  }
  const link_t *head = &iterator->cache->lists[iterator->walk_status];
  // Following the entry's own link would lead into another list. Standing on A in A, B, C, if A
  // gains a reference and leaves, the walk goes on with B, now the front. Entries passed before
  // can come up again this way.
  if (e->status != iterator->walk_status) {
    // The entry left the list being walked: go on from that list's front.
    if (!link_is_empty(head)) {
      stand_on(iterator, entry_of(head->forward));
      return;
    }
  } else if (e->link.forward != head) {
    stand_on(iterator, entry_of(e->link.forward));
    return;
  }
  walk_from(iterator, iterator->walk_status + 1);
}

// Goes back to the first status given at creation and may be called at the end too.
void rs_cache_lib_iterator_restart(cache_lib_iterator_t *iterator) {
  rs_cache_lib_iterator_check(iterator, CHECK_MEDIUM);
  if (iterator != nullptr) walk_from(iterator, iterator->first_status);
}

// Null marks the end of the walk.
void *rs_cache_lib_iterator_item(const cache_lib_iterator_t *iterator) {
  rs_cache_lib_iterator_check(iterator, CHECK_MEDIUM);
  return iterator == nullptr || iterator->entry == nullptr ? nullptr : iterator->entry->item;
}

// Drops the current entry and leaves the iterator on the next one, so a loop can empty a range
// without calling next itself. At the end it does nothing.
void rs_cache_lib_iterator_drop(cache_lib_iterator_t *iterator, void **item) {
  rs_cache_lib_iterator_check(iterator, CHECK_MEDIUM);
  if (iterator == nullptr || iterator->entry == nullptr) return;
  cache_lib_t *c = iterator->cache;
  if (c->stores_pointers && item == nullptr) {
    RS_FAIL("rs_cache_lib_iterator_drop: NULL data handle for pointer cache.");
    return;
  }
  entry_t *e = iterator->entry;
  // The iterator must move off first: drop_entry refuses an entry with an iterator on it, and
  // afterwards the entry's link belongs to the free list.
  rs_cache_lib_iterator_next(iterator);
  // Read before drop_entry clears the item. For a cache with its own storage the handle is
  // optional and gets null, as that storage is about to be reused.
  if (item != nullptr) *item = c->stores_pointers ? e->item : nullptr;
  drop_entry(c, e);
}

void rs_cache_lib_iterator_destroy(cache_lib_iterator_t *iterator) {
  rs_cache_lib_iterator_check(iterator, CHECK_QUICK);
  if (iterator == nullptr) return;
  // Ends the pin on the current entry; without it the entry could never be dropped again.
  stand_on(iterator, nullptr);
  iterator->magic1 = 0;
  iterator->magic2 = 0;
  mem_free(iterator);
}
