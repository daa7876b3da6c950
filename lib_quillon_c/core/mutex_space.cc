// Mutex spaces: a hash table of reference-counted per-key mutexes behind a
// writer-preferring main lock, with a periodic sweep into an object pool.
#include "lib_quillon_c/core/mutex_space.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Gives each key its own mutex, made on demand and found through a hash table of record pointers.
// Lock, trylock and unlock all go through find_record, which adds a reference under the main lock;
// the key's mutex is then used with the main lock released. A successful lock keeps its reference
// until the matching unlock. Sweeps move records with no references into the pool, from which
// find_record takes them before making new ones. The table and pool change only under the
// exclusive main lock, except while the space is being created or destroyed.
char *format_name(const char *format, const char *name) {
  int n = snprintf(nullptr, 0, format, name);
  char *text = static_cast<char *>(mem_alloc(static_cast<size_t>(n) + 1));
  snprintf(text, static_cast<size_t>(n) + 1, format, name);
  return text;
}

mutex_space_record_t *record_new(mutex_space_t *space) {
  void *memory = mem_alloc_try(sizeof(mutex_space_record_t));
  if (memory == nullptr) return nullptr;
  memset(memory, 0, sizeof(mutex_space_record_t));
  mutex_space_record_t *r = new (memory) mutex_space_record_t;
  r->refcount.store(0);
  // The two locks share a union, so this choice must agree with the one in record_destroy and in
  // the lock, trylock and unlock calls; all of them go by space->kind.
  bool ok = space->kind == MUTEX_SPACE_SHARED
                ? mutex_shared_init(&r->shared, space->key_name)
                : rs_mutex_init(&r->plain, space->key_name, space->lock_level);
  if (!ok) {
    mem_free(memory);
    return nullptr;
  }
  r->magic = MUTEX_SPACE_RECORD_MAGIC;
  return r;
}

void record_destroy(mutex_space_t *space, mutex_space_record_t *r) {
  if (space->kind == MUTEX_SPACE_SHARED)
    mutex_shared_finalise(&r->shared);
  else
    rs_mutex_finalise(&r->plain);
  r->magic = MUTEX_SPACE_RECORD_MAGIC_FREED;
  r->~mutex_space_record_t();
  mem_free(r);
}

mutex_space_record_t *lookup(mutex_space_t *space, const void *key) {
  void *value = hash_table_find(space->table, key);
  if (value == nullptr) return nullptr;
  mutex_space_record_t *r;
  // The table's value is itself a pointer, so what comes back is the address of the slot, and the
  // record's address is copied out of it.
  memcpy(&r, value, sizeof r);
  RS_ASSERT(r->magic == MUTEX_SPACE_RECORD_MAGIC, "Mutex space record mag1.");
  return r;
}

// The key's record with one more reference on it.
mutex_space_record_t *find_record(mutex_space_t *space, const void *key) {
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_SHARED);
  mutex_space_record_t *r = lookup(space, key);
  // Counting before the main lock is released is what keeps the record: sweep needs that lock
  // exclusively, so it cannot recycle the record between the lookup and this step.
  if (r != nullptr) r->refcount.fetch_add(1);
  mutex_shared_unlock(&space->main_lock);
  if (r != nullptr) return r;

  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_EXCLUSIVE);
  // The main lock was free for a moment between the two modes, so another thread may have inserted
  // the key meanwhile. Without this second lookup the insert below could meet a key already
  // present.
  r = lookup(space, key);
  if (r != nullptr) {
    r->refcount.fetch_add(1);
  } else {
    if (object_pool_count(space->pool) > 0) {
      void *object = nullptr;
      object_pool_get_object(space->pool, &object);
      r = static_cast<mutex_space_record_t *>(object);
      RS_ASSERT(r->refcount.load() == 0, "Mutex from pool has non-zero refcount.");
    } else {
      r = record_new(space);
      if (r == nullptr) RS_FAIL("Could not create mutex record.");
    }
    if (r != nullptr) {
      // Nobody else can find the record until the main lock is released, so the count is simply
      // set to 1, the caller's reference.
      r->refcount.store(1);
      bool existed = false;
      if (!hash_table_insert_if_absent(space->table, key, &r)) existed = true;
      RS_ASSERT(!existed, "Mutex already present.");
    }
  }
  mutex_shared_unlock(&space->main_lock);
  return r;
}

// Recycles idle records in two passes under the exclusive main lock: the first copies the keys
// whose count is zero, the second removes them from the table and hands their still initialised
// records to the pool.
void sweep(mutex_space_t *space) {
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_EXCLUSIVE);
  // Collect first: deleting moves entries under a running walk.
  std::vector<unsigned char> idle;
  uint64_t position = 0;
  hash_table_iter_init(space->table, &position);
  void *value = nullptr;
  while (const void *key = hash_table_iter_next(space->table, &position, &value)) {
    if (value == nullptr) {
      RS_FAIL("Value not found.");
      continue;
    }
    mutex_space_record_t *r;
    memcpy(&r, value, sizeof r);
    // A zero seen here stays zero, since counts are raised only under the main lock. A count that
    // falls to zero just after this test is left for a later sweep.
    if (r->refcount.load() != 0) continue;
    const unsigned char *k = static_cast<const unsigned char *>(key);
    // Keys are packed end to end: with 8-byte keys, the third idle key starts at byte 16. They are
    // copied because the table's own key bytes may move.
    idle.insert(idle.end(), k, k + space->key_size);
  }
  for (size_t at = 0; at < idle.size(); at += space->key_size) {
    // The record is fetched before the delete, which drops the table's pointer to it.
    mutex_space_record_t *r = lookup(space, &idle[at]);
    if (!hash_table_delete(space->table, &idle[at])) {
      RS_FAIL("Key not removed.");
      continue;
    }
    object_pool_put_object(space->pool, r);
  }
  space->unlocks.store(0);
  mutex_shared_unlock(&space->main_lock);
}

// Stops at the first record that cannot be made; those already added stay in the pool.
bool add_spares(mutex_space_t *space, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    mutex_space_record_t *r = record_new(space);
    if (r == nullptr) return false;
    object_pool_put_object(space->pool, r);
  }
  return true;
}

void free_spares(mutex_space_t *space) {
  while (object_pool_count(space->pool) > 0) {
    void *object = nullptr;
    object_pool_get_object(space->pool, &object);
    mutex_space_record_t *r = static_cast<mutex_space_record_t *>(object);
    RS_ASSERT(r->refcount.load() == 0, "Mutex from pool has non-zero refcount.");
    record_destroy(space, r);
  }
}

}  // namespace

void mutex_space_check(const mutex_space_t *space) {
  if (space == nullptr) {
    RS_FAIL("NULL.");
    return;
  }
  RS_ASSERT(space->magic1 == MUTEX_SPACE_MAGIC1, "Magic1.");
  RS_ASSERT(space->magic2 == MUTEX_SPACE_MAGIC2, "Magic2.");
}

mutex_space_t *mutex_space_create(const char *name, uint64_t key_size, uint64_t capacity,
                                  uint32_t lock_level, uint32_t kind) {
  if (kind > MUTEX_SPACE_SHARED) {
    RS_FAIL("Unknown mutex space kind.");
    // An unknown kind is reported and then treated as plain, whereas a key size below 4 ends the
    // call with null.
    kind = MUTEX_SPACE_PLAIN;
  }
  if (key_size < 4) {
    RS_FAIL("Lockname_size must be at least 4.");
    return nullptr;
  }
  void *memory = mem_calloc(sizeof(mutex_space_t));
  mutex_space_t *space = new (memory) mutex_space_t;
  space->key_size = key_size;
  space->lock_level = lock_level;
  space->kind = static_cast<uint8_t>(kind);
  space->sweep_period = MUTEX_SPACE_SWEEP_PERIOD;
  space->unlocks.store(0);
  space->main_name = format_name("%s main mutex", name ? name : "");
  space->key_name = format_name("%s mutex space shared mutex", name ? name : "");
  if (!mutex_shared_init(&space->main_lock, space->main_name)) {
    mem_free(space->main_name);
    mem_free(space->key_name);
    space->~mutex_space_t();
    mem_free(memory);
    return nullptr;
  }
  space->table = hash_table_new(capacity, key_size, sizeof(mutex_space_record_t *));
  // The pool is sized for exactly the spares added below: a capacity of 50 gives 150 slots and 150
  // records, so filling it needs no growth.
  space->pool = object_pool_create(capacity + MUTEX_SPACE_SWEEP_PERIOD);
  // The magics are set before the spares are made because the failure path runs
  // mutex_space_destroy, which checks them.
  space->magic1 = MUTEX_SPACE_MAGIC1;
  space->magic2 = MUTEX_SPACE_MAGIC2;
  if (!add_spares(space, capacity + MUTEX_SPACE_SWEEP_PERIOD)) {
    mutex_space_destroy(space);
    return nullptr;
  }
  return space;
}

void mutex_space_lock(mutex_space_t *space, uint32_t lock_kind, const void *key) {
  mutex_space_check(space);
  // The reference is taken before waiting for the key's mutex, so waiting threads count as well as
  // the holder, and a sweep leaves the record alone.
  mutex_space_record_t *r = find_record(space, key);
  if (r == nullptr) return;
  if (space->kind == MUTEX_SPACE_SHARED)
    mutex_shared_lock(&r->shared, lock_kind);
  else
    rs_mutex_lock(&r->plain);
}

bool mutex_space_trylock(mutex_space_t *space, uint32_t lock_kind, const void *key) {
  mutex_space_check(space);
  mutex_space_record_t *r = find_record(space, key);
  if (r == nullptr) return false;
  bool taken = space->kind == MUTEX_SPACE_SHARED ? mutex_shared_trylock(&r->shared, lock_kind)
                                                 : rs_mutex_trylock(&r->plain);
  // A failed attempt holds nothing, so it gives back the reference from find_record.
  if (!taken) r->refcount.fetch_sub(1);
  return taken;
}

void mutex_space_unlock(mutex_space_t *space, uint32_t, const void *key) {
  mutex_space_check(space);
  // With one holder and no waiters the count is 1; this lookup makes it 2, and the subtraction
  // below brings it to 0. The record is not touched after that, since a sweep may then take it.
  mutex_space_record_t *r = find_record(space, key);
  if (r == nullptr) return;
  if (space->kind == MUTEX_SPACE_SHARED)
    mutex_shared_unlock(&r->shared);
  else
    rs_mutex_unlock(&r->plain);
  // The lookup's reference and the lock's.
  r->refcount.fetch_sub(2);
  // Testing for equality lets only the thread that makes the 100th unlock start the sweep. Unlocks
  // that arrive before it resets the counter pass 100 and return.
  if (space->unlocks.fetch_add(1) + 1 != space->sweep_period) return;
  sweep(space);
}

bool mutex_space_reserve(mutex_space_t *space, uint64_t n) {
  mutex_space_check(space);
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_EXCLUSIVE);
  // The result speaks for the spares only; the table is resized below whether or not all of them
  // could be made.
  bool ok = add_spares(space, n);
  if (n >= space->table->limit) hash_table_resize(space->table, n);
  mutex_shared_unlock(&space->main_lock);
  return ok;
}

// Takes no lock and destroys the records in the table whatever their counts, so no thread may
// still hold a key or use the space.
void mutex_space_destroy(mutex_space_t *space) {
  mutex_space_check(space);
  space->magic1 = MUTEX_SPACE_MAGIC1_FREED;
  space->magic2 = MUTEX_SPACE_MAGIC2_FREED;
  mutex_shared_finalise(&space->main_lock);
  uint64_t position = 0;
  void *value = nullptr;
  hash_table_iter_init(space->table, &position);
  while (hash_table_iter_next(space->table, &position, &value) != nullptr) {
    mutex_space_record_t *r;
    memcpy(&r, value, sizeof r);
    record_destroy(space, r);
  }
  hash_table_free(space->table);
  // Must come before object_pool_destroy, which refuses a pool that still has objects.
  free_spares(space);
  object_pool_destroy(space->pool);
  // The names go last because the locks were initialised with these pointers.
  mem_free(space->main_name);
  mem_free(space->key_name);
  space->~mutex_space_t();
  mem_free(space);
}

uint64_t mutex_space_key_count(mutex_space_t *space) {
  mutex_space_check(space);
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_SHARED);
  uint64_t n = hash_table_count(space->table);
  mutex_shared_unlock(&space->main_lock);
  return n;
}

uint64_t mutex_space_spare_count(mutex_space_t *space) {
  mutex_space_check(space);
  mutex_shared_lock(&space->main_lock, MUTEX_SHARED_SHARED);
  uint64_t n = object_pool_count(space->pool);
  mutex_shared_unlock(&space->main_lock);
  return n;
}
