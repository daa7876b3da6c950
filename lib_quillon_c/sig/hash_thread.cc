// Background hash thread.
#include "lib_quillon_c/sig/hash_thread.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_atomic.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/sig/signature.h"

// A caller and one worker thread take turns over a single pending buffer, with the variable awake
// saying whose turn it is. Submit waits for idle, stores pointer and length and sets busy; the
// worker hashes the buffer into the running signature, clears the pointer and sets idle again.
// Wait, finish and free block on that same idle value, so the other fields need no lock of their
// own. An object begins with a successful start and ends with free.
#define HT_FAIL(...) rs_assertion_failed("lib_quillon_c/hash_thread", "", __LINE__, __VA_ARGS__)
#define HT_ASSERT(cond, ...) \
  do { if (__builtin_expect(!(cond), 0)) HT_FAIL(__VA_ARGS__); } while (0)

namespace {

enum : uint64_t { kBusy = 0, kIdle = 1 };

bool stopping(hash_thread_object_t *t) { return __atomic_load_n(&t->stop, __ATOMIC_ACQUIRE); }

void hash_thread_body(void *argument) {
  auto *t = static_cast<hash_thread_object_t *>(argument);
  for (;;) {
    if (stopping(t)) break;
    mutex_variable_wait_equal(t->awake, kBusy);
    // Free raises the flag before it sets busy, so a wake-up for shutdown leaves here, ahead of
    // the data check that its null pointer would fail.
    if (stopping(t)) break;
    HT_ASSERT(t->data != nullptr, "hash_thread.hash_thread: Data is NULL.");
    if (t->data != nullptr) sg_block(t->signature, t->data, t->length);
    // Cleared before idle is announced: after that the caller may already be storing the next
    // pointer, which a late clear would wipe out.
    t->data = nullptr;
    mutex_variable_set(t->awake, kIdle);
  }
}

}  // namespace

void hash_thread_check(const hash_thread_object_t *t) {
  HT_ASSERT(t != nullptr, "hash_thread_check: Thread is NULL.");
  if (t == nullptr) return;
  HT_ASSERT(t->mag1 == HASH_THREAD_MAG1, "hash_thread_check: Mag1.");
  HT_ASSERT(t->mag2 == HASH_THREAD_MAG2, "hash_thread_check: Mag2.");
}

error_stack_t *hash_thread_start(hash_thread_object_t **out, log_t *log, uint32_t signature_id) {
  *out = nullptr;
  auto *t = static_cast<hash_thread_object_t *>(mem_calloc(sizeof(hash_thread_object_t)));
  t->mag1 = HASH_THREAD_MAG1;
  t->mag2 = HASH_THREAD_MAG2;
  // Starting as idle lets the first submit pass at once and keeps the new worker waiting.
  error_stack_t *e =
      rs_wrap_mutex_variable_create(nullptr, log, &t->awake, kIdle, "hash thread awake variable");
  if (e != nullptr) {
    mem_free(t);
    return e;
  }
  t->signature = sg_create(signature_id);
  // Launched last, so that the worker finds its variable and signature in place. A failure undoes
  // the earlier steps and leaves the caller's pointer null.
  e = rs_wrap_thread_launch(nullptr, log, &t->thread, hash_thread_body, t, "hash_thread");
  if (e != nullptr) {
    sg_destroy(t->signature);
    mutex_variable_destroy(t->awake);
    mem_free(t);
    return e;
  }
  rs_thread_set_priority(t->thread, RS_THREAD_PRIORITY_LOW);
  *out = t;
  return nullptr;
}

void hash_thread_submit(hash_thread_object_t *t, const void *data, uint64_t length) {
  hash_thread_check(t);
  // The worker may still be reading the previous pointer and length, so they are replaced only
  // once it is idle.
  mutex_variable_wait_equal(t->awake, kIdle);
  t->data = data;
  t->length = length;
  mutex_variable_set(t->awake, kBusy);
}

void hash_thread_wait(hash_thread_object_t *t) {
  hash_thread_check(t);
  mutex_variable_wait_equal(t->awake, kIdle);
}

void hash_thread_finish(hash_thread_object_t *t, void *answer) {
  hash_thread_check(t);
  // Once idle, the worker leaves the signature alone until the next submit, so it can be read from
  // this thread.
  mutex_variable_wait_equal(t->awake, kIdle);
  sg_retrieve(t->signature, answer);
}

void hash_thread_free(hash_thread_object_t *t) {
  if (t == nullptr) return;
  hash_thread_check(t);
  // A buffer already taken is still hashed; the thread then sees the flag.
  mutex_variable_wait_equal(t->awake, kIdle);
  // Raised only after the idle wait, since an earlier flag could make the worker leave with a
  // buffer still unhashed. Setting busy then wakes it if it is already waiting.
  __atomic_store_n(&t->stop, true, __ATOMIC_RELEASE);
  mutex_variable_set(t->awake, kBusy);
  // The worker uses the variable and the signature until it returns, so both outlive the join.
  rs_thread_join(t->thread);
  mutex_variable_destroy(t->awake);
  sg_destroy(t->signature);
  t->mag1 = HASH_THREAD_MAG1_DEAD;
  t->mag2 = HASH_THREAD_MAG2_DEAD;
  mem_free(t);
}
