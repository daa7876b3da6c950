// The access arbiter (see bp_access.h).
#include "vuridodid/lib/access/bp_access.h"

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "vuridodid/lib/base/bp_wrap.h"

namespace {

// Decides which engine operations may run side by side. An acquire tests its mode and kind against
// the holder counts and flags under one mutex; if a rule refuses, it either sleeps on the
// condition and tests again or returns the refusal. Once granted, the request is recorded in that
// shared state and the caller receives a small lock object that remembers mode and kind. A release
// reads both back from the lock to undo exactly what the grant recorded, then wakes the waiters.
bool mode_valid(uint32_t mode) {
  if (mode <= BP_ACCESS_EXCLUSIVE) return true;
  RS_FAIL("Unknown access mode.");
  return false;
}

// A shared writer is counted here too, so one mode 1 holder gives shared_readers 1 and
// shared_writers 1.
bool is_shared_reader(uint32_t mode) {
  return mode == BP_ACCESS_SHARED_READ || mode == BP_ACCESS_SHARED_WRITE;
}

// The first rule that refuses wins; null when granted. Mutex held.
const char *refusal(const bp_vuridodid_access_t *a, uint32_t mode, uint32_t kind) {
  if (kind == BP_ACCESS_KIND_VERIFICATION && a->verification_running != 0)
    return "Repository verify operation is already running.";
  if (kind == BP_ACCESS_KIND_COMPACTION && a->compaction_running != 0)
    return "Compact operation is already running.";
  // Exclusive write is left out because a mode 3 holder also sets exclusive_write, so the next
  // rule refuses that request.
  if (mode != BP_ACCESS_EXCLUSIVE_WRITE && a->exclusive_read != 0)
    return "Existing operation has exclusive read access.";
  // Shared reads pass beside a mode 2 holder: exclusive_read is 0, this rule skips mode 0, and the
  // next one looks only at modes 2 and 3.
  if (mode != BP_ACCESS_SHARED_READ && a->exclusive_write != 0)
    return "Existing operation has exclusive write access.";
  // Mode 2 yields only to shared writers, while mode 3 yields to every shared holder. With one
  // plain reader, mode 2 is granted and mode 3 refused.
  if ((mode >= BP_ACCESS_EXCLUSIVE_WRITE && a->shared_writers > 0) ||
      (mode == BP_ACCESS_EXCLUSIVE && a->shared_readers > 0))
    return "Operation requires exclusive write access.";
  return nullptr;
}

// Tests nothing itself, so it must run under the same mutex hold as the refusal() call that
// returned null; otherwise two exclusive requests could both get in.
void grant(bp_vuridodid_access_t *a, uint32_t mode, uint32_t kind) {
  if (is_shared_reader(mode)) a->shared_readers++;
  if (mode == BP_ACCESS_SHARED_WRITE) a->shared_writers++;
  if (mode == BP_ACCESS_EXCLUSIVE) a->exclusive_read = 1;
  if (mode >= BP_ACCESS_EXCLUSIVE_WRITE) a->exclusive_write = 1;
  if (kind == BP_ACCESS_KIND_VERIFICATION) a->verification_running = 1;
  if (kind == BP_ACCESS_KIND_COMPACTION) a->compaction_running = 1;
}

// Clears one indicator or takes one from a count; false (asserted) when
// it was not set.
bool take_back(uint64_t *count, const char *text) {
  // Taking one from an unsigned 0 would wrap to a huge count, and exclusive requests would then be
  // refused as if holders remained.
  if (*count == 0) {
    RS_FAIL("%s", text);
    return false;
  }
  --*count;
  return true;
}

bool clear(uint8_t *flag, const char *text) {
  if (*flag == 0) {
    RS_FAIL("%s", text);
    return false;
  }
  *flag = 0;
  return true;
}

}  // namespace

void bp_access_check(const bp_vuridodid_access_t *access) {
  // The check returns no result, so callers that go on to use the pointer test for null again
  // themselves.
  if (access == nullptr) {
    RS_FAIL("NULL.");
    return;
  }
  RS_ASSERT(access->magic1 == BP_ACCESS_MAGIC1, "Mag1.");
  RS_ASSERT(access->magic2 == BP_ACCESS_MAGIC2, "Mag2.");
}

void bp_access_lock_check(const bp_vuridodid_access_lock_t *lock) {
  if (lock == nullptr) {
    RS_FAIL("NULL.");
    return;
  }
  RS_ASSERT(lock->magic1 == BP_ACCESS_LOCK_MAGIC1, "Mag1.");
  RS_ASSERT(lock->magic2 == BP_ACCESS_LOCK_MAGIC2, "Mag2.");
}

error_stack_t *bp_access_create(bp_vuridodid_access_t **access, log_t *log) {
  *access = nullptr;
  mutex_t *mutex = nullptr;
  condition_t *condition = nullptr;
  error_stack_t *e = bp_mutex_create(log, &mutex, BP_ACCESS_MUTEX_LEVEL, "access mutex");
  // The condition is bound to the mutex, so the mutex has to exist first.
  if (e == nullptr) e = bp_condition_create(log, mutex, &condition);
  if (e != nullptr) {
    // The mutex exists here only when the condition was the step that failed.
    if (mutex != nullptr) rs_mutex_destroy(mutex);
    return e;
  }
  // Zeroed memory is the idle state: no holders, no flags set.
  bp_vuridodid_access_t *a =
      static_cast<bp_vuridodid_access_t *>(mem_calloc(sizeof(bp_vuridodid_access_t)));
  a->magic1 = BP_ACCESS_MAGIC1;
  a->log = log;
  a->mutex = mutex;
  a->condition = condition;
  a->magic2 = BP_ACCESS_MAGIC2;
  *access = a;
  return nullptr;
}

void bp_access_destroy(bp_vuridodid_access_t *access) {
  bp_access_check(access);
  if (access == nullptr) return;
  RS_ASSERT(access->shared_readers == 0 && access->shared_writers == 0 &&
                access->exclusive_read == 0 && access->exclusive_write == 0 &&
                access->verification_running == 0 && access->compaction_running == 0,
            "Access still locked.");
  condition_destroy(access->condition);
  rs_mutex_destroy(access->mutex);
  // The dead values make a later check through a stale pointer fail if it still reads this memory.
  access->magic1 = BP_ACCESS_MAGIC1_DEAD;
  access->magic2 = BP_ACCESS_MAGIC2_DEAD;
  mem_free(access);
}

error_stack_t *bp_access_acquire(bp_vuridodid_access_t *access, uint32_t mode, uint32_t kind,
                                 uint32_t wait, bp_vuridodid_access_lock_t **lock) {
  *lock = nullptr;
  bp_access_check(access);
  if (access == nullptr) return es_new(ES_CODE_INVALID_ARGUMENT, "NULL.");
  if (!mode_valid(mode)) return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown access mode.");
  rs_mutex_lock(access->mutex);
  const char *refused = refusal(access, mode, kind);
  // The test is repeated after each wake because a release wakes all waiters and another one may
  // have taken the room first. Any wait value other than BP_ACCESS_WAIT gets a single try.
  while (refused != nullptr && wait == BP_ACCESS_WAIT) {
    condition_wait(access->condition);
    refused = refusal(access, mode, kind);
  }
  // Still under the mutex of the last test, so the state cannot have changed in between.
  if (refused == nullptr) grant(access, mode, kind);
  rs_mutex_unlock(access->mutex);
  // The text is a string literal, so it can be used after the mutex is released.
  if (refused != nullptr) return es_new(ES_CODE_VD_BUSY, "%s", refused);
  *lock = bp_access_lock_create(mode, kind);
  return nullptr;
}

void bp_access_release(bp_vuridodid_access_t *access, bp_vuridodid_access_lock_t *lock) {
  bp_access_check(access);
  bp_access_lock_check(lock);
  if (access == nullptr || lock == nullptr) return;
  const uint32_t mode = lock->mode, kind = lock->kind;
  rs_mutex_lock(access->mutex);
  // Once a step finds nothing to take back, ok keeps the later steps from touching state that
  // belongs to other holders.
  bool ok = true;
  if (is_shared_reader(mode))
    ok = take_back(&access->shared_readers, "No shared read operation running.");
  if (ok && mode == BP_ACCESS_SHARED_WRITE)
    ok = take_back(&access->shared_writers, "No shared write operation running.");
  // Mode 3 set both flags when granted, so both are dropped together.
  if (mode == BP_ACCESS_EXCLUSIVE) {
    ok = clear(&access->exclusive_read, "No exclusive read operation running.");
    access->exclusive_write = 0;
  }
  if (mode == BP_ACCESS_EXCLUSIVE_WRITE)
    ok = clear(&access->exclusive_write, "No exclusive write operation running.");
  if (ok && kind == BP_ACCESS_KIND_VERIFICATION)
    clear(&access->verification_running, "Verify is not running.");
  if (ok && kind == BP_ACCESS_KIND_COMPACTION)
    clear(&access->compaction_running, "Compact is not running.");
  // Waiters may want different modes. Waking just one could pick a request that is still refused
  // while another that now fits sleeps on.
  condition_broadcast(access->condition);
  rs_mutex_unlock(access->mutex);
  bp_access_lock_free(lock);
}

// An unknown mode asserts and gives false, the same answer as for the three writing modes.
bool bp_access_lock_check_mode(uint32_t mode) {
  return mode_valid(mode) && mode == BP_ACCESS_SHARED_READ;
}

// Only builds the object; the arbiter's counts are changed by grant(), not here.
bp_vuridodid_access_lock_t *bp_access_lock_create(uint32_t mode, uint32_t kind) {
  bp_vuridodid_access_lock_t *lock =
      static_cast<bp_vuridodid_access_lock_t *>(mem_alloc(sizeof(bp_vuridodid_access_lock_t)));
  lock->magic1 = BP_ACCESS_LOCK_MAGIC1;
  lock->mode = mode;
  lock->kind = kind;
  lock->magic2 = BP_ACCESS_LOCK_MAGIC2;
  return lock;
}

uint32_t bp_access_lock_get_mode(const bp_vuridodid_access_lock_t *lock) {
  bp_access_lock_check(lock);
  // After the assert, null yields 0, which is also the number of shared read.
  return lock != nullptr ? lock->mode : 0;
}

uint32_t bp_access_lock_get_kind(const bp_vuridodid_access_lock_t *lock) {
  bp_access_lock_check(lock);
  return lock != nullptr ? lock->kind : 0;
}

// Frees the memory without giving the access back; a held lock has to go through
// bp_access_release.
void bp_access_lock_free(bp_vuridodid_access_lock_t *lock) {
  bp_access_lock_check(lock);
  if (lock == nullptr) return;
  lock->magic1 = BP_ACCESS_LOCK_MAGIC1_DEAD;
  lock->magic2 = BP_ACCESS_LOCK_MAGIC2_DEAD;
  mem_free(lock);
}
