// The cluster I/O queue (see bp_cluster_queue.h): its entries and their
// list, the conflict table, spares, admission and the byte bound; create,
// destroy and the queries. The invariants are in bp_cluster_queue_internal.h.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue_internal.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

namespace bp_cqueue {

// Holds cluster reads and writes in one list, oldest first, and decides when a new entry may join.
// Enqueue sends an entry through admit, which waits on done while another entry conflicts or the
// byte limit leaves no room, and then through add; join_headers skips admit and merges header
// records into waiting header writes. An entry's state tells which counter it is in, so both must
// change together under the mutex. Remove takes back the counts and bytes and wakes the waiters in
// admit. Buffers of finished bodies stay as spares only in the room the entries leave.
const char *const kTypeNames[] = {"body read",  "header read", "body random",       "body truncate",
                                  "header write", "body write", "body shrink alloc", "temp body delete"};

namespace {

// Bit t set: an existing entry of type t blocks a new entry of the row's type.
uint32_t conflicts_of(uint32_t type) {
  const uint32_t writes = 1u << BP_CLUSTER_QUEUE_BODY_TRUNCATE | 1u << BP_CLUSTER_QUEUE_BODY_WRITE;
  const uint32_t space = 1u << BP_CLUSTER_QUEUE_SHRINK_ALLOC | 1u << BP_CLUSTER_QUEUE_TEMP_DELETE;
  const uint32_t reads = 1u << BP_CLUSTER_QUEUE_BODY_READ | 1u << BP_CLUSTER_QUEUE_BODY_RANDOM;
  switch (type) {
    case BP_CLUSTER_QUEUE_BODY_READ:
    case BP_CLUSTER_QUEUE_BODY_RANDOM:
      // Reads wait for writes and truncates of their cluster but not for one another, nor for a
      // shrink or temp delete.
      return writes;
    case BP_CLUSTER_QUEUE_HEADER_READ:
      return 1u << BP_CLUSTER_QUEUE_HEADER_WRITE;
    case BP_CLUSTER_QUEUE_BODY_TRUNCATE:
    case BP_CLUSTER_QUEUE_BODY_WRITE:
      // A change of the body waits for every other body entry of its cluster, reads included.
      return reads | writes | space;
    case BP_CLUSTER_QUEUE_HEADER_WRITE:
      // Header writes are never held back, so a new record can always be queued.
      return 0;
    case BP_CLUSTER_QUEUE_SHRINK_ALLOC:
    case BP_CLUSTER_QUEUE_TEMP_DELETE:
      return writes | space;
    default:
      RS_FAIL("Bad entry type %u.", type);
      return 0;
  }
}

void check_entry(const queue_entry *e) {
  RS_ASSERT(e != nullptr, "Entry is NULL.");
  RS_ASSERT(e->magic1 == BP_CLUSTER_QUEUE_ENTRY_MAGIC1, "Mag1.");
  RS_ASSERT(e->magic2 == BP_CLUSTER_QUEUE_ENTRY_MAGIC2, "Mag2.");
}

// Spares beyond the limit freed.
void trim_spares(bp_cluster_queue_t *q) {
  // Only spares give way here; the bytes of queued entries are never touched.
  while (!q->spares.empty() && static_cast<int64_t>(q->bytes + q->spare_bytes) > q->limit)
    bp_cluster_body_destroy(pop_spare(q));
}

// The entry holds a queued header record of the cluster: a header write
// naming it, or the body write or truncate the record waits for.
bool holds_header(const queue_entry *e, uint32_t number) {
  if (e->type == BP_CLUSTER_QUEUE_HEADER_WRITE) return covers(e, number);
  return changes_body(e->type) && !e->items.empty() && e->first == number;
}

void wake_worker(bp_cluster_queue_t *q) {
  if (q->active < q->thread_count) condition_broadcast(q->work);
}

bool fits(const bp_cluster_queue_t *q, const queue_entry *e) {
  // An entry larger than the whole limit can still enter an empty list, otherwise it would wait
  // forever. With limit 100 and 60 bytes queued, a write of 40 fits and one of 41 waits.
  if (is_read(e->type) || q->list.empty()) return true;
  return static_cast<int64_t>(q->bytes + e->size) <= q->limit;
}

// Takes the entry out of the error count only. The caller must set the new state and raise the
// matching counter: pending in retry_errors, active in take_piggyback.
void retry_one(bp_cluster_queue_t *q, queue_entry *e, const char *reason) {
  BP_LOG(q->log, LOG_LEVEL_WARNING, "Retrying a write entry of type \"%s\" for %u clusters in range [%u, %u] due to %s.",
         kTypeNames[e->type], e->count, e->first, e->last, reason);
  es_free(e->error);
  e->error = nullptr;
  RS_ASSERT(q->errors > 0, "Error entry count.");
  q->errors--;
}

// Runs only once no worker can touch the queue. Entries still listed are freed with their bodies,
// not written, and the null tests serve a create that failed early.
void free_queue(bp_cluster_queue_t *q) {
  for (queue_entry *e : q->list) {
    RS_ASSERT(e->state != ACTIVE, "Active entry found!");
    free_entry(e, true);
  }
  q->list.clear();
  for (bp_cluster_body_t *b : q->spares) bp_cluster_body_destroy(b);
  q->spares.clear();
  if (q->work != nullptr) condition_destroy(q->work);
  if (q->done != nullptr) condition_destroy(q->done);
  if (q->mutex != nullptr) rs_mutex_destroy(q->mutex);
  q->magic1 = BP_CLUSTER_QUEUE_MAGIC1_DEAD;
  q->magic2 = BP_CLUSTER_QUEUE_MAGIC2_DEAD;
  delete q;
}

}  // namespace

bool is_read(uint32_t type) { return type <= BP_CLUSTER_QUEUE_BODY_RANDOM; }

void count(bp_cluster_queue_t *q, uint32_t statistic, int64_t value) {
  if (q->statistics != nullptr) bp_statistics_add(q->statistics, q->log, statistic, value);
}

queue_entry *new_entry(uint32_t type, uint32_t number) {
  auto *e = new queue_entry();
  e->magic1 = BP_CLUSTER_QUEUE_ENTRY_MAGIC1;
  e->magic2 = BP_CLUSTER_QUEUE_ENTRY_MAGIC2;
  e->type = type;
  // Reads never become pending: add counts them only in entries and bytes.
  e->state = is_read(type) ? READING : PENDING;
  e->first = e->last = number;
  e->count = 1;
  // Remove subtracts this to get the time spent in the queue; a steady clock keeps that correct
  // when the system time is changed.
  e->created = std::chrono::steady_clock::now();
  return e;
}

// with_payload: the queued body goes too (else it is the caller's again).
void free_entry(queue_entry *e, bool with_payload) {
  // Does not unlink the entry or adjust counters, so a listed entry has to go through remove
  // first.
  check_entry(e);
  if (with_payload && e->body != nullptr) bp_cluster_body_destroy(e->body);
  es_free(e->error);
  e->magic1 = BP_CLUSTER_QUEUE_ENTRY_MAGIC1_DEAD;
  e->magic2 = BP_CLUSTER_QUEUE_ENTRY_MAGIC2_DEAD;
  delete e;
}

// The newest spare out of the queue's charge, or null (mutex held).
bp_cluster_body_t *pop_spare(bp_cluster_queue_t *q) {
  if (q->spares.empty()) return nullptr;
  bp_cluster_body_t *b = q->spares.back();
  q->spares.pop_back();
  q->spare_bytes -= bp_cluster_body_allocated(b);
  return b;
}

// A body done with: kept as a spare when it is a whole body's buffer and
// there is room, else freed (mutex held).
void release_body(bp_cluster_queue_t *q, bp_cluster_body_t *body) {
  if (body == nullptr) return;
  const uint64_t size = bp_cluster_body_allocated(body);
  // Takes over the body either way, so the caller must not use it afterwards. Only a buffer of
  // exactly spare_size is kept, so that any spare can serve for any full body.
  if (size != 0 && size == q->spare_size && q->spares.size() < kSpareBodies &&
      static_cast<int64_t>(q->bytes + q->spare_bytes + size) <= q->limit) {
    q->spares.push_back(body);
    q->spare_bytes += size;
    return;
  }
  bp_cluster_body_destroy(body);
}

bool covers(const queue_entry *e, uint32_t number) {
  if (number < e->first || number > e->last) return false;
  if (e->type != BP_CLUSTER_QUEUE_HEADER_WRITE) return true;
  // The range of a header write may have gaps: with records for 3 and 9, first and last enclose 5,
  // yet 5 is not covered.
  for (const bp_cluster_queue_header_t &item : e->items) {
    if (item.number == number) return true;
  }
  return false;
}

bool changes_body(uint32_t type) { return type == BP_CLUSTER_QUEUE_BODY_WRITE || type == BP_CLUSTER_QUEUE_BODY_TRUNCATE; }

// The body write or truncate of the cluster, if one is queued.
queue_entry *body_change(bp_cluster_queue_t *q, uint32_t number) {
  for (queue_entry *x : q->list) {
    if (changes_body(x->type) && x->first == number) return x;
  }
  return nullptr;
}

queue_entry *find_conflict(bp_cluster_queue_t *q, const queue_entry *e) {
  uint32_t mask = conflicts_of(e->type);
  if (mask == 0) return nullptr;
  for (queue_entry *x : q->list) {
    // A header read looks for the queued record itself, since one may also travel with a body
    // write or truncate. For other types the shift picks the bit of x's type: a body read has bits
    // 3 and 5 set, 40, and 40 >> 5 & 1 is 1 for a body write, while 40 >> 4 & 1 is 0 for a header
    // write. Testing e->first is enough because a new entry names one cluster.
    if (e->type == BP_CLUSTER_QUEUE_HEADER_READ ? holds_header(x, e->first)
                                                : (mask >> x->type & 1) != 0 && covers(x, e->first))
      return x;
  }
  return nullptr;
}

// Every failed entry (of one cluster, or all) goes back to pending.
void retry_errors(bp_cluster_queue_t *q, const char *reason, const uint32_t *number) {
  uint64_t retried = 0;
  for (queue_entry *x : q->list) {
    if (x->state != FAILED || (number != nullptr && !covers(x, *number))) continue;
    retry_one(q, x, reason);
    x->state = PENDING;
    q->pending++;
    retried++;
  }
  RS_ASSERT(number != nullptr || q->errors == 0, "Unexpected error count.");
  if (retried != 0) {
    // Workers have pending entries again, and waiters on done must look afresh at entries that are
    // no longer failed.
    condition_broadcast(q->work);
    condition_broadcast(q->done);
  }
}

queue_entry *first_error(bp_cluster_queue_t *q) {
  for (queue_entry *x : q->list) {
    if (x->state == FAILED) return x;
  }
  return nullptr;
}

// Waits (mutex held) until the entry may join; an error when it never may.
error_stack_t *admit(bp_cluster_queue_t *q, queue_entry *e) {
  queue_entry *conflict = find_conflict(q, e);
  if (fits(q, e) && conflict == nullptr) return nullptr;
  count(q, conflict == nullptr ? BP_STAT_CLUSTER_QUEUE_FULL_COUNT : BP_STAT_CLUSTER_QUEUE_CONFLICT_COUNT);
  // Failed entries get another try before this call waits, so a FAILED entry seen after a wait has
  // failed since then.
  if (q->errors != 0) retry_errors(q, "queue flush", nullptr);
  for (;;) {
    // The mutex is released while waiting and the list may change, so conflict and room are both
    // worked out again.
    condition_wait(q->done);
    conflict = find_conflict(q, e);
    if (conflict != nullptr && conflict->state == FAILED) return es_copy(conflict->error);
    bool room = fits(q, e);
    // If every entry has failed, none will leave and make room. With 3 entries and 2 errors the
    // wait goes on, because the third may still finish.
    if (!room && q->errors != 0 && q->errors == q->entries) {
      queue_entry *x = first_error(q);
      RS_ASSERT(x != nullptr, "No error entry found.");
      error_stack_t *copy = es_copy(x->error);
      es_add(copy, "Cluster queue is full with all entries in error.");
      return copy;
    }
    // The mutex is still held on return, so the caller can add the entry before anyone else takes
    // the room.
    if (room && conflict == nullptr) return nullptr;
  }
}

void add(bp_cluster_queue_t *q, queue_entry *e) {
  q->list.push_back(e);
  q->entries++;
  q->bytes += e->size;
  // Comes after bytes has grown, so spares are freed to make up for the new entry.
  trim_spares(q);
  if (e->state == PENDING) {
    q->pending++;
    wake_worker(q);
  }
}

// Unlinks and uncounts the entry but does not free it. Its state and size must still be the ones
// counted, since they choose the counter and the bytes taken back.
void remove(bp_cluster_queue_t *q, queue_entry *e) {
  auto waited = std::chrono::steady_clock::now() - e->created;
  count(q, BP_STAT_CLUSTER_Q_WAIT, std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  bool found = false;
  for (auto it = q->list.begin(); it != q->list.end(); ++it) {
    if (*it == e) {
      q->list.erase(it);
      found = true;
      break;
    }
  }
  RS_ASSERT(found, "Wrong entry.");
  switch (e->state) {
    case PENDING:
      RS_ASSERT(q->pending > 0, "Pending entry count.");
      q->pending--;
      break;
    case ACTIVE:
      RS_ASSERT(q->active > 0, "Active entry count.");
      q->active--;
      break;
    case FAILED:
      RS_ASSERT(q->errors > 0, "Error entry count.");
      q->errors--;
      break;
    default:
      break;
  }
  RS_ASSERT(q->entries > 0, "Entry count.");
  q->entries--;
  RS_ASSERT(q->bytes >= e->size, "Cluster queue size too small.");
  q->bytes -= e->size;
  // A broadcast, as each waiter may need a different conflict gone or a different amount of room.
  condition_broadcast(q->done);
}

// Changes a listed entry's size and the total together: with 100 bytes queued, an entry going from
// 60 to 80 gives 120. Setting e->size alone would make remove take off the wrong amount.
void resize(bp_cluster_queue_t *q, queue_entry *e, uint64_t size) {
  RS_ASSERT(q->bytes + size >= e->size, "Cluster queue size is too small.");
  q->bytes = q->bytes + size - e->size;
  e->size = size;
  trim_spares(q);
}

// The newest idle write of the cluster that can serve a request of type.
queue_entry *take_piggyback(bp_cluster_queue_t *q, uint32_t type, uint32_t number) {
  uint32_t want = type == BP_CLUSTER_QUEUE_HEADER_READ ? BP_CLUSTER_QUEUE_HEADER_WRITE : BP_CLUSTER_QUEUE_BODY_WRITE;
  // Searched from the back so that the latest queued write wins. Active entries are skipped
  // because someone is already working on them.
  for (auto it = q->list.rbegin(); it != q->list.rend(); ++it) {
    queue_entry *x = *it;
    if (!covers(x, number) || x->state == ACTIVE || x->type != want) continue;
    RS_ASSERT(x->state != READING, "Read entry.");
    if (x->state == PENDING) {
      q->pending--;
    } else {
      retry_one(q, x, "piggyback");
    }
    // Marked active so that no one else picks it up; the caller ends its use with give_back or
    // remove.
    x->state = ACTIVE;
    q->active++;
    return x;
  }
  return nullptr;
}

void give_back(bp_cluster_queue_t *q, queue_entry *e) {
  RS_ASSERT(e->state == ACTIVE, "Not active.");
  e->state = PENDING;
  // Lowered before wake_worker, which broadcasts only while active is below thread_count: with 4
  // threads and 4 active, the drop to 3 lets the wake through.
  q->active--;
  q->pending++;
  wake_worker(q);
}

// The bytes of a body write or truncate: its body and its waiting header.
uint64_t body_entry_size(const bp_cluster_queue_t *q, const queue_entry *e, uint64_t body_length) {
  return body_length + (e->items.empty() ? 0 : q->header_size);
}

// A new header write of one record, not yet counted: merged into the oldest
// header write that is idle and has room, else added.
void join_headers(bp_cluster_queue_t *q, queue_entry *e) {
  // Read before the record is moved out of e, and needed afterwards to widen the range: 7 joining
  // [3, 5] gives [3, 7].
  const uint32_t number = e->items.front().number;
  for (queue_entry *x : q->list) {
    if (x->type != BP_CLUSTER_QUEUE_HEADER_WRITE || x->state == ACTIVE || x->items.size() >= BP_CLUSTER_QUEUE_HEADER_ITEMS)
      continue;
    x->items.push_back(std::move(e->items.front()));
    x->first = std::min(x->first, number);
    x->last = std::max(x->last, number);
    x->count++;
    resize(q, x, x->size + q->header_size);
    // The record now belongs to x, so only the emptied entry is freed; the caller must not use e
    // after this call.
    free_entry(e, false);
    return;
  }
  add(q, e);
}

// Needs the mutex. On failure the entry is gone but its body is left to the caller, who must free
// or reuse it.
error_stack_t *enqueue(bp_cluster_queue_t *q, queue_entry *e) {
  error_stack_t *err = admit(q, e);
  if (err != nullptr) {
    free_entry(e, false);
    return err;
  }
  add(q, e);
  return nullptr;
}


}  // namespace bp_cqueue

using namespace bp_cqueue;

const char *bp_cluster_queue_entry_type_name(uint32_t type) {
  RS_ASSERT(type <= BP_CLUSTER_QUEUE_TEMP_DELETE, "Bad entry type %u.", type);
  // The table is indexed by the type value, so its order must match the entry types.
  return kTypeNames[type];
}

void bp_cluster_queue_check(const bp_cluster_queue_t *q) {
  RS_ASSERT(q != nullptr, "Cluster queue is NULL.");
  RS_ASSERT(q->magic1 == BP_CLUSTER_QUEUE_MAGIC1, "Mag1.");
  RS_ASSERT(q->magic2 == BP_CLUSTER_QUEUE_MAGIC2, "Mag2.");
}

error_stack_t *bp_cluster_queue_create(const bp_cluster_queue_store_t *store, log_t *log,
                                       bp_statistics_t *statistics, const bp_settings_t *settings,
                                       uint64_t header_record_size, bp_cluster_queue_t **out) {
  *out = nullptr;
  auto *q = new bp_cluster_queue_t();
  q->magic1 = BP_CLUSTER_QUEUE_MAGIC1;
  q->magic2 = BP_CLUSTER_QUEUE_MAGIC2;
  // The store is copied, so the caller's structure need not outlive this call.
  q->store = *store;
  q->log = log;
  q->statistics = statistics;
  q->thread_count = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_QUEUE_THREAD_COUNT));
  q->limit = bp_settings_get(settings, BP_SETTING_CLUSTER_QUEUE_SIZE);
  q->transfer_block = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
  q->header_size = header_record_size;
  q->spare_bytes = 0;
  q->spare_size = bp_cluster_body_capacity(settings);
  error_stack_t *e = bp_mutex_create(log, &q->mutex, BP_CLUSTER_QUEUE_MUTEX_LEVEL, "cluster queue mutex");
  if (e == nullptr) e = bp_condition_create(log, q->mutex, &q->done);
  if (e == nullptr) e = bp_condition_create(log, q->mutex, &q->work);
  // Threads start only after the mutex and conditions exist, and only those that were created are
  // recorded.
  for (uint64_t i = 0; e == nullptr && i < q->thread_count; i++) {
    thread_t *t = nullptr;
    e = bp_thread_create(log, worker, q, "clu_queue_bg", &t);
    if (e == nullptr) q->threads.push_back(t);
  }
  if (e != nullptr) {
    // Workers started before the failure already hold q, so they are stopped before it is freed.
    // work is created last, so having it means the mutex and done exist too.
    if (q->mutex != nullptr && q->work != nullptr) stop_threads(q);
    free_queue(q);
    return e;
  }
  *out = q;
  return nullptr;
}

void bp_cluster_queue_destroy(bp_cluster_queue_t *q) {
  bp_cluster_queue_check(q);
  stop_threads(q);
  free_queue(q);
}

bool bp_cluster_queue_has_cluster(bp_cluster_queue_t *q, uint32_t number) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  for (queue_entry *x : q->list) {
    // Reads do not count: the answer is whether a change to the cluster is still queued, pending,
    // active or failed.
    if (!is_read(x->type) && covers(x, number)) return true;
  }
  return false;
}

uint64_t bp_cluster_queue_queued_bytes(bp_cluster_queue_t *q) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  return q->bytes;
}

uint64_t bp_cluster_queue_spare_bytes(bp_cluster_queue_t *q) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  return q->spare_bytes;
}

// Returns null when no spare is left; otherwise the buffer leaves the queue's charge and belongs
// to the caller.
bp_cluster_body_t *bp_cluster_queue_take_spare(bp_cluster_queue_t *q) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  return pop_spare(q);
}

bool bp_cluster_queue_is_draining(bp_cluster_queue_t *q) {
  bp_cluster_queue_check(q);
  uint64_t first = 0;
  // Takes up to ten samples a second apart, so a call may last about nine seconds.
  for (int sample = 0; sample < 10; sample++) {
    if (sample != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // A busy mutex counts as an empty queue: the test never waits on it.
    uint64_t now = 0;
    if (rs_mutex_trylock(q->mutex)) {
      now = q->pending + q->active;
      rs_mutex_unlock(q->mutex);
    }
    // An empty first sample gives false, as there was nothing to drain; a later one gives true.
    // Otherwise the last sample decides: from 20 at first, 19 is draining and 20 is not.
    if (now == 0) return sample != 0;
    if (sample == 0) first = now;
    if (sample == 9) return now < first;
  }
  return false;
}

uint64_t bp_cluster_queue_entry_count(bp_cluster_queue_t *q) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  // Includes reads in progress and failed entries, unlike the sum of pending and active.
  return q->entries;
}
