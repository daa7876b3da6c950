// Receive side of a transaction: object checks, parcel buffers, channel
// queues and the parcel manager (transact_receive_internal.h).
#include "lib_quillon_c/net/transact_receive.h"

#include <cinttypes>
#include <cstring>

#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/crypt/encrypt.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_atomic.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/text/rs_queue.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/net/transact_receive_internal.h"

namespace transact_receive_detail {

// ---- object checks -------------------------------------------------------

void check_manager(const parcel_manager_t *m) {
  if (!m) {
    RS_FAIL("Object is NULL.");
    return;
  }
  if (m->magic1 != PARCEL_MANAGER_MAGIC1) RS_FAIL("Mag1.");
  if (m->magic2 != PARCEL_MANAGER_MAGIC2) RS_FAIL("Mag2.");
}

void check_queue(const transact_channel_queue_t *q) {
  if (!q) {
    RS_FAIL("Object is NULL.");
    return;
  }
  if (q->magic1 != CHANNEL_QUEUE_MAGIC1) RS_FAIL("Mag1.");
  if (q->magic2 != CHANNEL_QUEUE_MAGIC2) RS_FAIL("Mag2.");
}

// thread_free overwrites both magics, so a record that was stopped no longer matches.
void check_thread(const transact_receive_thread_t *t) {
  if (!t) {
    RS_FAIL("Thread is NULL.");
    return;
  }
  if (t->magic1 != RECEIVE_THREAD_MAGIC1) RS_FAIL("Mag1.");
  if (t->magic2 != RECEIVE_THREAD_MAGIC2) RS_FAIL("Mag2.");
}

// The channel's queue, or null (after the assertion) for a bad number.
transact_channel_queue_t *channel_queue(const transact_receive_t *r, uint32_t channel) {
  p_transact_receive(r);
  if (channel >= PARCEL_CHANNELS) {
    RS_FAIL("Channel out of range!");
    return nullptr;
  }
  transact_channel_queue_t *q = &r->manager->channels[channel];
  check_queue(q);
  return q;
}

// ---- parcel buffers --------------------------------------------------------

uint64_t size_class(uint64_t n) {
  // A length of 65521 gives 65536 and still fits the pooled class; 65522 gives 65537 and is
  // rounded up to 17 * 4096 = 69632.
  uint64_t c = n + PARCEL_BLOCK_OVERHEAD;
  if (c <= PARCEL_BLOCK_SIZE) return PARCEL_BLOCK_SIZE;
  // Parcels of one block size and slightly different lengths share one.
  return (c + PARCEL_LARGE_STEP - 1) / PARCEL_LARGE_STEP * PARCEL_LARGE_STEP;
}

parcel_buffer_t *buffer_try_new(uint64_t capacity) {
  // Record and bytes are one allocation, so a single mem_free gives back both.
  return static_cast<parcel_buffer_t *>(mem_alloc_try(sizeof(parcel_buffer_t) + capacity));
}

// Data-blocked variable: 1 while data is held or EOT arrived, else 0; a
// stopped receive thread's value is left alone.
void update_blocked_locked(parcel_manager_t *m) {
  // A failure is final: later releases must not turn it back into "none" or "ready", or waiters
  // would miss that the thread has stopped.
  uint64_t now = mutex_variable_get(m->data_blocked);
  if (now == PARCEL_DATA_FAILED) return;
  uint64_t want = (m->held > 0 || m->eot) ? PARCEL_DATA_READY : PARCEL_DATA_NONE;
  if (now != want) mutex_variable_set(m->data_blocked, want);
}

// Takes kept buffer i out of the list, in order, freeing it or not.
parcel_buffer_t *large_drop(parcel_manager_t *m, uint32_t i, bool free_it) {
  parcel_buffer_t *b = m->large[i];
  m->large_bytes -= b->charged;
  m->large_count--;
  // The count is already lowered, so k + 1 ends at the old last entry. Closing the gap in order
  // keeps the oldest buffer at index 0, which release_locked relies on.
  for (uint32_t k = i; k < m->large_count; k++) m->large[k] = m->large[k + 1];
  if (!free_it) return b;
  mem_free(b);
  return nullptr;
}

void release_locked(parcel_manager_t *m, parcel_buffer_t *b, bool consumed) {
  // Read first, because b may be freed below and the charge is still needed afterwards.
  uint64_t charged = b->charged;
  // Both keep lists are bounded. For larger buffers the eviction loop ends because charged alone
  // is within the byte limit: with 3 MiB kept and 2 MiB coming in, the oldest go until at most 2
  // MiB remain.
  if (charged == PARCEL_BLOCK_SIZE && rs_queue_count(m->pool) < PARCEL_POOL_KEEP)
    rs_queue_push(m->pool, &b);
  else if (charged > PARCEL_BLOCK_SIZE && charged <= PARCEL_LARGE_KEEP_BYTES) {
    // The oldest kept make room: the sizes of the latest parcels win.
    while (m->large_count == PARCEL_LARGE_KEEP ||
           m->large_bytes + charged > PARCEL_LARGE_KEEP_BYTES)
      large_drop(m, 0, true);
    m->large[m->large_count++] = b;
    m->large_bytes += charged;
  } else {
    // Reached by a 64 KiB block when the pool is full and by a buffer above 4 MiB.
    mem_free(b);
  }
  // The charge ends even when the buffer is kept, so free buffers in the pool or the large list do
  // not use up budget.
  mutex_variable_subtract(m->allocated, charged);
  // Only deliver raises held, so a buffer that never reached a queue must come with consumed false
  // or the count would drop too low.
  if (consumed) m->held--;
  update_blocked_locked(m);
}

// ---- channel queues --------------------------------------------------------

error_stack_t *queue_init(transact_channel_queue_t *q, uint32_t channel) {
  memset(q, 0, sizeof *q);
  // Set before anything can fail: queue_finalise goes by this magic to clean up a queue that was
  // only partly built.
  q->magic1 = CHANNEL_QUEUE_MAGIC1;
  q->magic2 = CHANNEL_QUEUE_MAGIC2;
  q->channel = channel;
  q->buffers = rs_queue_create(sizeof(parcel_buffer_t *));
  error_stack_t *e = rs_wrap_mutex_create(nullptr, nullptr, &q->mutex,
                                          "transact receive channel mutex");
  if (!e) e = rs_wrap_condition_create(nullptr, nullptr, &q->condition, q->mutex);
  if (!e) e = rs_wrap_mutex_variable_create(nullptr, nullptr, &q->blocked, 0,
                                            "channel blocked variable");
  return e;
}

// Manager mutex held (buffers go back to the pool).
void queue_drop_all_locked(parcel_manager_t *m, transact_channel_queue_t *q) {
  // Each buffer here was counted in held by deliver, hence consumed is true. The EOC flag and the
  // received and parcels counters stay as they are.
  if (q->current) release_locked(m, q->current, true);
  q->current = nullptr;
  q->offset = 0;
  parcel_buffer_t *b = nullptr;
  while (rs_queue_count(q->buffers)) {
    rs_queue_pop(q->buffers, &b);
    release_locked(m, b, true);
  }
  q->available = 0;
}

void queue_finalise(parcel_manager_t *m, transact_channel_queue_t *q) {
  if (q->magic1 != CHANNEL_QUEUE_MAGIC1) return;  // never set up
  // Must come before the manager's pool and variables are destroyed, since the buffers are
  // released into them.
  if (q->buffers) queue_drop_all_locked(m, q);
  if (q->buffers) rs_queue_destroy(q->buffers);
  if (q->blocked) mutex_variable_destroy(q->blocked);
  if (q->condition) condition_destroy(q->condition);
  if (q->mutex) rs_mutex_destroy(q->mutex);
  q->magic1 = CHANNEL_QUEUE_MAGIC1_FREED;
  q->magic2 = CHANNEL_QUEUE_MAGIC2_FREED;
}

// Wakes a reader waiting on the channel (channel mutex not held).
void queue_signal(transact_channel_queue_t *q) {
  // Broadcasting under the mutex means a reader that has just tested its conditions is already
  // waiting and cannot miss the wake.
  rs_mutex_guard hold(q->mutex);
  condition_broadcast(q->condition);
}

// Takes (buffer non-null) or drops up to n bytes; both mutexes are taken.
uint64_t queue_consume(transact_receive_t *r, uint32_t channel, unsigned char *out, uint64_t n,
                       const char *still_there) {
  transact_channel_queue_t *q = channel_queue(r, channel);
  if (!q) return 0;
  parcel_manager_t *m = r->manager;
  // Needed for the whole loop because release_locked changes the pool and held; taken before the
  // channel mutex, the same order as in deliver.
  rs_mutex_guard hold_manager(m->mutex);
  rs_mutex_guard hold_channel(q->mutex);
  uint64_t got = 0;
  while (got < n) {
    if (!q->current) {
      if (rs_queue_count(q->buffers) == 0) {
        // The byte count and the queue disagree, which is an internal error; the caller supplies
        // the text of the assertion.
        if (q->available > 0) RS_FAIL("%s", still_there);
        break;
      }
      // The buffer stays in current between calls, so a later take goes on at offset.
      rs_queue_pop(q->buffers, &q->current);
      q->offset = 0;
    }
    uint64_t left = q->current->length - q->offset;
    // With n = 100, got = 60 and 50 bytes left, k is 40; the last 10 stay in current for the next
    // call.
    uint64_t k = n - got < left ? n - got : left;
    // start skips the header of a stored block, which lies in the same buffer; length and offset
    // count only the data behind it.
    if (out) memcpy(out + got, parcel_buffer_bytes(q->current) + q->current->start + q->offset, k);
    got += k;
    q->offset += k;
    q->available -= k;
    if (q->offset == q->current->length) {
      // Released as soon as it is used up, which frees budget for the next parcel.
      release_locked(m, q->current, true);
      q->current = nullptr;
      q->offset = 0;
    }
  }
  return got;
}

// ---- parcel manager ----------------------------------------------------------

error_stack_t *manager_new(parcel_manager_t **out) {
  // Zeroed memory lets manager_destroy tell which parts were built: null pointers, and a magic1 of
  // 0 in untouched queues.
  parcel_manager_t *m = static_cast<parcel_manager_t *>(mem_calloc(sizeof(parcel_manager_t)));
  m->magic1 = PARCEL_MANAGER_MAGIC1;
  m->magic2 = PARCEL_MANAGER_MAGIC2;
  m->expected_transaction = 1;
  m->budget = PARCEL_BUDGET_DEFAULT;
  m->pool = rs_queue_create(sizeof(parcel_buffer_t *));
  *out = m;
  // From here on a step can fail. *out is already set, so on an error the caller holds a partly
  // built manager and must pass it to manager_destroy.
  error_stack_t *e = rs_wrap_mutex_create(nullptr, nullptr, &m->mutex,
                                          "transact receive parcel lock");
  for (uint32_t i = 0; !e && i < PARCEL_CHANNELS; i++) e = queue_init(&m->channels[i], i);
  if (!e) e = rs_wrap_mutex_variable_create(nullptr, nullptr, &m->data_blocked, 0,
                                            "parcel manager data blocked mutex");
  if (!e) e = rs_wrap_mutex_variable_create(nullptr, nullptr, &m->allocated, 0,
                                            "parcel manager memory allocated variable");
  return e;
}

void manager_destroy(parcel_manager_t *m) {
  if (!m) return;
  // No mutex is taken during the teardown, so the receive thread must have ended and no reader may
  // still use a channel.
  check_manager(m);
  // Also for a partly built manager: queues that were never set up are
  // skipped, and a queue holds no data before its manager is complete.
  for (transact_channel_queue_t &q : m->channels) queue_finalise(m, &q);
  // Drained only after the queues, because finalising them can put more blocks into the pool and
  // the large list.
  parcel_buffer_t *b = nullptr;
  while (rs_queue_count(m->pool)) {
    rs_queue_pop(m->pool, &b);
    mem_free(b);
  }
  while (m->large_count > 0) large_drop(m, 0, true);
  rs_queue_destroy(m->pool);
  if (m->allocated) mutex_variable_destroy(m->allocated);
  if (m->data_blocked) mutex_variable_destroy(m->data_blocked);
  if (m->mutex) rs_mutex_destroy(m->mutex);
  m->magic1 = PARCEL_MANAGER_MAGIC1_FREED;
  m->magic2 = PARCEL_MANAGER_MAGIC2_FREED;
  mem_free(m);
}

bool channel_has_data(transact_receive_t *r) {
  parcel_manager_t *m = r->manager;
  for (transact_channel_queue_t &q : m->channels) {
    // Channels are locked one at a time, so without the manager mutex the answer is only a
    // snapshot. Landed bytes do not count, as they never enter available.
    rs_mutex_guard hold(q.mutex);
    if (q.available) return true;
  }
  return false;
}

}  // namespace transact_receive_detail
