/*
 * Keeps one in-memory record per referenced BLOB tag, drawn from a pool of fixed size, and lets
 * threads lock a tag through its record. Callers take a reference, lock, unlock and then release,
 * in that order; the last release returns the record to the pool. The space mutex guards the tag
 * map, the free list, the reference counts and the delete waiters, while read and write locks wait
 * on the record's own shared lock without it. A delete lock is granted only when the references to
 * the tag are matched by threads that want to delete.
 */
#include "vuridodid/lib/engine/blob/bp_blob_space.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/mutex_shared.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/o_stream.h"

namespace {

using lock_t = std::unique_lock<std::mutex>;

std::string hex(const uint8_t *p, uint64_t n) {
  std::string s(2 * n, '0');
  misc_bytes_to_hex(p, n, &s[0], s.size());
  return s;
}

// Built with an explicit length, so zero bytes inside a tag are part of the key. tag must hold
// tag_width bytes.
std::string key_of(const bp_blob_space_t *s, const uint8_t *tag) {
  RS_ASSERT(tag != nullptr, "NULL BLOB tag.");
  return std::string(reinterpret_cast<const char *>(tag), s->tag_width);
}

void free_record(bp_blob_record_t *r) {
  // The lock is null when bp_blob_space_create failed to make it.
  if (r->tag_lock != nullptr) mutex_shared_destroy(r->tag_lock);
  r->magic1 = BP_BLOB_RECORD_MAGIC1_DEAD;
  r->magic2 = BP_BLOB_RECORD_MAGIC2_DEAD;
  delete r;
}

// With the space mutex held: wakes a delete waiter once every reference
// waits to delete.
void signal_deleters(bp_blob_record_t *r) {
  // With 3 references and 2 waiters nothing happens; when the third holder releases, 2 >= 2 holds
  // and both are woken. All are notified because they share one condition, and the tag lock then
  // picks the winner.
  if (r->delete_waiters > 0 && r->delete_waiters >= r->reference_count) r->condition.notify_all();
}

// Counts threads that hold the lock and those still waiting for it, since callers count before
// they try. That lets bp_blob_space_release_tag assert that nobody is left on the tag.
void count_lock(bp_blob_record_t *r) {
  uint32_t n = r->lock_count.fetch_add(1) + 1;
  RS_ASSERT(n < 0x7FFFFFFFu, "Too many locks on blob tag.");
}

void uncount_lock(bp_blob_record_t *r) {
  // fetch_sub returns the value before the subtraction, so 0 here means an unlock without a lock.
  uint32_t before = r->lock_count.fetch_sub(1);
  RS_ASSERT(before != 0, "BLOB tag lock count under run.");
}

void checks(const bp_blob_space_t *s, const bp_blob_record_t *r, const uint8_t *tag) {
  bp_blob_space_check(s);
  bp_blob_record_check(r);
  RS_ASSERT(tag != nullptr, "NULL BLOB tag.");
}

}  // namespace

const char *bp_blob_lock_type_name(uint32_t type) {
  switch (type) {
    case BP_BLOB_LOCK_UNLOCKED: return "Unlocked";
    case BP_BLOB_LOCK_READ: return "Read";
    case BP_BLOB_LOCK_WRITE: return "Write";
    case BP_BLOB_LOCK_DELETE: return "Delete";
    default: RS_FAIL("Unknown BLOB lock type %d.", static_cast<int>(type)); return "";
  }
}

bool bp_blob_lock_type_is_locked(uint32_t type) {
  RS_ASSERT(type <= BP_BLOB_LOCK_DELETE, "Unknown BLOB lock type %d.", static_cast<int>(type));
  return type != BP_BLOB_LOCK_UNLOCKED;
}

void bp_blob_space_check(const bp_blob_space_t *s) {
  RS_ASSERT(s != nullptr, "NULL BLOB space object.");
  RS_ASSERT(s->magic1 == BP_BLOB_SPACE_MAGIC1, "BLOB space magic 1.");
  RS_ASSERT(s->magic2 == BP_BLOB_SPACE_MAGIC2, "BLOB space magic 2.");
}

void bp_blob_record_check(const bp_blob_record_t *r) {
  RS_ASSERT(r != nullptr, "NULL BLOB record object.");
  RS_ASSERT(r->magic1 == BP_BLOB_RECORD_MAGIC1, "BLOB record magic 1.");
  RS_ASSERT(r->magic2 == BP_BLOB_RECORD_MAGIC2, "BLOB record magic 2.");
}

// record_count is the most tags that can be referenced at one time. Returns null if a lock cannot
// be made, after freeing everything built so far.
bp_blob_space_t *bp_blob_space_create(uint64_t record_count, uint64_t tag_width, log_t *) {
  RS_ASSERT(tag_width <= BP_BLOB_SPACE_MAX_TAG_WIDTH, "BLOB tag width is too long.");
  auto *s = new bp_blob_space_t();
  s->magic1 = BP_BLOB_SPACE_MAGIC1;
  s->magic2 = BP_BLOB_SPACE_MAGIC2;
  s->tag_width = tag_width;
  s->take_requests = 0;
  s->drop_requests = 0;
  s->tags.reserve(record_count);
  s->free_records.reserve(record_count);
  s->all_records.reserve(record_count);
  for (uint64_t i = 0; i < record_count; i++) {
    auto *r = new bp_blob_record_t();
    r->magic1 = BP_BLOB_RECORD_MAGIC1;
    r->magic2 = BP_BLOB_RECORD_MAGIC2;
    r->reference_count = 0;
    r->delete_waiters = 0;
    r->lock_count = 0;
    r->generation = 0;
    r->tag_lock = mutex_shared_create("BLOB tag shared mutex", 0);
    if (r->tag_lock == nullptr) {
      // This record is not in all_records yet, so the loop after it would miss it.
      free_record(r);
      for (bp_blob_record_t *made : s->all_records) free_record(made);
      s->magic1 = BP_BLOB_SPACE_MAGIC1_DEAD;
      s->magic2 = BP_BLOB_SPACE_MAGIC2_DEAD;
      delete s;
      return nullptr;
    }
    // all_records owns the records for the life of the space; free_records and the tag map only
    // point at them.
    s->all_records.push_back(r);
    s->free_records.push_back(r);
  }
  return s;
}

void bp_blob_space_destroy(bp_blob_space_t *s) {
  bp_blob_space_check(s);
  // Every reference must have been released first, otherwise callers would keep pointers to freed
  // records.
  RS_ASSERT(s->tags.empty(), "Destroying BLOB space with %lu referenced records.",
            static_cast<unsigned long>(s->tags.size()));
  for (bp_blob_record_t *r : s->all_records) free_record(r);
  s->magic1 = BP_BLOB_SPACE_MAGIC1_DEAD;
  s->magic2 = BP_BLOB_SPACE_MAGIC2_DEAD;
  delete s;
}

// With a pool of 2 and two tags referenced, a third tag gets error 10009, while another reference
// to either of the first two succeeds and raises its count to 2. Each success must be paired with
// one bp_blob_space_release_tag.
error_stack_t *bp_blob_space_reference_tag(bp_blob_space_t *s, const uint8_t *tag, bp_blob_record_t **out) {
  bp_blob_space_check(s);
  RS_ASSERT(out != nullptr, "NULL record pointer.");
  *out = nullptr;
  std::string key = key_of(s, tag);
  lock_t lock(s->mutex);
  auto at = s->tags.find(key);
  bp_blob_record_t *r = nullptr;
  if (at != s->tags.end()) {
    r = at->second;
    RS_ASSERT(r->reference_count != 0xFFFFFFFFu, "Too many references on BLOB tag %s.",
              hex(tag, s->tag_width).c_str());
    r->reference_count++;
  } else {
    // A fixed pool: a tag beyond it is refused, never an assertion.
    if (s->free_records.empty())
      return es_new(10009, "BLOB space has no free record for BLOB tag %s (%lu tags referenced).",
                    hex(tag, s->tag_width).c_str(), static_cast<unsigned long>(s->tags.size()));
    r = s->free_records.back();
    s->free_records.pop_back();
    r->reference_count = 1;
    // Generations restart when a record is taken from the pool, so two values are comparable only
    // while the tag has stayed referenced in between.
    r->generation = 0;
    r->lock_count = 0;
    r->delete_waiters = 0;
    s->tags.emplace(key, r);
  }
  s->take_requests++;
  *out = r;
  return nullptr;
}

// tag must be the one the record was referenced under: the map entry is erased by tag, not by
// record. The caller must have unlocked before its last release.
void bp_blob_space_release_tag(bp_blob_space_t *s, bp_blob_record_t *r, const uint8_t *tag) {
  checks(s, r, tag);
  lock_t lock(s->mutex);
  RS_ASSERT(r->reference_count > 0, "Referenced tag has 0 volatile reference count.");
  r->reference_count--;
  if (r->reference_count == 0) {
    RS_ASSERT(r->lock_count.load() == 0, "BLOB tag became unreferenced, but still has locked/locking threads.");
    RS_ASSERT(r->delete_waiters == 0, "BLOB tag became unreferenced, with thread performing delete operation.");
    s->tags.erase(key_of(s, tag));
    // The next tag gets a fresh lock: lock-order checkers (TSan) would
    // otherwise take this tag's order against others for the next one's.
    mutex_shared_finalise(r->tag_lock);
    if (!mutex_shared_init(r->tag_lock, "BLOB tag shared mutex")) RS_FAIL("Unable to initialise a BLOB tag lock.");
    s->free_records.push_back(r);
  }
  // The count has dropped, so the remaining references may now all be delete waiters.
  signal_deleters(r);
  s->drop_requests++;
}

// Takes no reference. The result stays tied to this tag only while somebody holds one; after the
// last release the record may serve another tag.
bp_blob_record_t *bp_blob_space_find_tag(bp_blob_space_t *s, const uint8_t *tag) {
  bp_blob_space_check(s);
  std::string key = key_of(s, tag);
  lock_t lock(s->mutex);
  auto at = s->tags.find(key);
  return at == s->tags.end() ? nullptr : at->second;
}

// The caller must hold a reference. For a delete, that reference is matched by the caller's own
// entry in delete_waiters.
void bp_blob_space_lock(bp_blob_space_t *s, bp_blob_record_t *r, const uint8_t *tag, uint32_t type) {
  checks(s, r, tag);
  count_lock(r);
  switch (type) {
    case BP_BLOB_LOCK_READ: mutex_shared_lock(r->tag_lock, MUTEX_SHARED_SHARED); return;
    case BP_BLOB_LOCK_WRITE: mutex_shared_lock(r->tag_lock, MUTEX_SHARED_EXCLUSIVE); return;
    case BP_BLOB_LOCK_DELETE: {
      lock_t lock(s->mutex);
      // Stays raised while the lock is held and drops only in bp_blob_space_unlock. With 2
      // references and one deleter, 1 >= 2 fails and it waits; once the other reference is
      // released, 1 >= 1 lets it go on.
      r->delete_waiters++;
      while (true) {
        r->condition.wait(lock, [r] { return r->delete_waiters >= r->reference_count; });
        // The counts allow it; another deleter may still hold the tag lock.
        if (mutex_shared_trylock(r->tag_lock, MUTEX_SHARED_EXCLUSIVE)) return;
        // The mutex must be free between attempts: a deleter takes it in bp_blob_space_unlock
        // before giving up the tag lock, so blocking on that lock with the mutex held would
        // deadlock.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
    default: RS_FAIL("Invalid lock type %d.", static_cast<int>(type));
  }
}

bool bp_blob_space_try_lock(bp_blob_space_t *s, bp_blob_record_t *r, const uint8_t *tag, uint32_t type) {
  checks(s, r, tag);
  count_lock(r);
  bool locked = false;
  switch (type) {
    case BP_BLOB_LOCK_READ: locked = mutex_shared_trylock(r->tag_lock, MUTEX_SHARED_SHARED); break;
    case BP_BLOB_LOCK_WRITE: locked = mutex_shared_trylock(r->tag_lock, MUTEX_SHARED_EXCLUSIVE); break;
    case BP_BLOB_LOCK_DELETE: {
      lock_t lock(s->mutex);
      r->delete_waiters++;
      // The caller's own request is already included, so a sole reference gives 1 >= 1 and the
      // attempt goes to the tag lock. On failure the increment is undone under the same mutex, so
      // other threads never see it.
      locked = r->delete_waiters >= r->reference_count && mutex_shared_trylock(r->tag_lock, MUTEX_SHARED_EXCLUSIVE);
      if (!locked) r->delete_waiters--;
      break;
    }
    default: RS_FAIL("Invalid lock type %d.", static_cast<int>(type));
  }
  if (!locked) uncount_lock(r);
  return locked;
}

// type must be the one the lock was taken with, because only a delete has an entry in
// delete_waiters to give back.
void bp_blob_space_unlock(bp_blob_space_t *s, bp_blob_record_t *r, const uint8_t *tag, uint32_t type) {
  checks(s, r, tag);
  switch (type) {
    case BP_BLOB_LOCK_READ:
    case BP_BLOB_LOCK_WRITE: mutex_shared_unlock(r->tag_lock); break;
    case BP_BLOB_LOCK_DELETE: {
      lock_t lock(s->mutex);
      RS_ASSERT(r->delete_waiters > 0, "Delete reference is 0.");
      mutex_shared_unlock(r->tag_lock);
      r->delete_waiters--;
      break;
    }
    default: RS_FAIL("Can not unlock %d.", static_cast<int>(type));
  }
  uncount_lock(r);
  // The delete branch's guard ended with its block, so the mutex can be taken again here without
  // locking it twice.
  lock_t lock(s->mutex);
  signal_deleters(r);
}

void bp_blob_space_move_lock(bp_blob_space_t *s, bp_blob_record_t *old_record, const uint8_t *old_tag,
                             bp_blob_record_t *new_record, const uint8_t *new_tag, uint32_t type) {
  // The old lock goes before the new one is sought, so the caller never holds both, and other
  // threads can lock either tag in between.
  bp_blob_space_unlock(s, old_record, old_tag, type);
  bp_blob_space_lock(s, new_record, new_tag, type);
  lock_t lock(s->mutex);
  signal_deleters(old_record);
}

uint32_t bp_blob_space_get_generation(const bp_blob_record_t *r) {
  bp_blob_record_check(r);
  return r->generation.load();
}

uint32_t bp_blob_space_advance_generation(bp_blob_record_t *r) {
  bp_blob_record_check(r);
  // fetch_add returns the old value, so 1 is added to give the new one: the first advance after a
  // fresh reference returns 1.
  return r->generation.fetch_add(1) + 1;
}

void bp_blob_space_dump(bp_blob_space_t *s, o_stream_t *out) {
  bp_blob_space_check(s);
  // Held to the end so that the figures and the tag list agree; referencing and releasing wait
  // until the output is written.
  lock_t lock(s->mutex);
  char line[200];
  snprintf(line, sizeof line, "Total Volatile Reference Take Requests:  %lu\n", static_cast<unsigned long>(s->take_requests));
  os_write_string(out, line);
  snprintf(line, sizeof line, "Total Volatile Referenced Drop Requests: %lu\n", static_cast<unsigned long>(s->drop_requests));
  os_write_string(out, line);
  snprintf(line, sizeof line, "Current Number of Referenced Tags:       %lu\n", static_cast<unsigned long>(s->tags.size()));
  os_write_string(out, line);
  snprintf(line, sizeof line, "Current Number of Free Records:          %lu\n",
           static_cast<unsigned long>(s->free_records.size()));
  os_write_string(out, line);
  os_write_string(out, "\nBLOB Space Referenced Tags: \n");
  for (const auto &t : s->tags) {
    std::string tag = hex(reinterpret_cast<const uint8_t *>(t.first.data()), t.first.size());
    // snprintf keeps at most 199 characters. The fixed text, count and newline take 42, so tags up
    // to 78 bytes (156 digits) fit whole.
    snprintf(line, sizeof line, "Tag %s Volatile Reference Count: %10u\n", tag.c_str(), t.second->reference_count);
    os_write_string(out, line);
  }
  os_write_string(out, "\n");
}
