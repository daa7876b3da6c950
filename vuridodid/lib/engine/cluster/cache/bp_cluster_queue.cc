// The cluster I/O queue (see bp_cluster_queue.h).
//
// Invariants, all under the queue mutex: pending + active + errors + reads
// = the entries in the list; queued bytes = the sum of their sizes; an
// entry's payload is touched only by whoever made it active (a worker, or
// a caller piggybacking on it) or, while it is not active, under the mutex.
// The list is oldest first. A body write or truncate holds at most one
// header record (in items): the newest of its cluster queued while it was;
// that record is touched only under the mutex, also while its entry is
// active. Spare bodies (written bodies kept for new clusters, so that a
// new body does not fault in fresh pages) are charged with the queued
// bytes: queued + spare bytes stay within the limit, and a write that needs
// the room frees spares first.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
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
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"

namespace {

enum entry_state : uint32_t { READING = 0, PENDING = 1, ACTIVE = 2, FAILED = 3 };

struct queue_entry {
  uint32_t magic1;
  uint32_t type;
  uint32_t state;
  error_stack_t *error;
  uint32_t first, last, count;
  uint64_t size;
  std::chrono::steady_clock::time_point created;
  bp_cluster_body_t *body;  // owned for writes
  std::vector<bp_cluster_queue_header_t> items;
  uint64_t truncate_length;
  uint64_t truncate_end;  // where the padding starts
  int64_t delta;
  bool unallocate_after, temporary;
  uint32_t magic2;
};

const char *const kTypeNames[] = {"body read",  "header read", "body random",       "body truncate",
                                  "header write", "body write", "body shrink alloc", "temp body delete"};

// Bit t set: an existing entry of type t blocks a new entry of the row's type.
uint32_t conflicts_of(uint32_t type) {
  const uint32_t writes = 1u << BP_CLUSTER_QUEUE_BODY_TRUNCATE | 1u << BP_CLUSTER_QUEUE_BODY_WRITE;
  const uint32_t space = 1u << BP_CLUSTER_QUEUE_SHRINK_ALLOC | 1u << BP_CLUSTER_QUEUE_TEMP_DELETE;
  const uint32_t reads = 1u << BP_CLUSTER_QUEUE_BODY_READ | 1u << BP_CLUSTER_QUEUE_BODY_RANDOM;
  switch (type) {
    case BP_CLUSTER_QUEUE_BODY_READ:
    case BP_CLUSTER_QUEUE_BODY_RANDOM:
      return writes;
    case BP_CLUSTER_QUEUE_HEADER_READ:
      return 1u << BP_CLUSTER_QUEUE_HEADER_WRITE;
    case BP_CLUSTER_QUEUE_BODY_TRUNCATE:
    case BP_CLUSTER_QUEUE_BODY_WRITE:
      return reads | writes | space;
    case BP_CLUSTER_QUEUE_HEADER_WRITE:
      return 0;
    case BP_CLUSTER_QUEUE_SHRINK_ALLOC:
    case BP_CLUSTER_QUEUE_TEMP_DELETE:
      return writes | space;
    default:
      RS_FAIL("Bad entry type %u.", type);
      return 0;
  }
}

bool is_read(uint32_t type) { return type <= BP_CLUSTER_QUEUE_BODY_RANDOM; }

// Two cover a writer that fills a body while the last one is written.
const size_t kSpareBodies = 2;

}  // namespace

struct bp_cluster_queue_t {
  uint32_t magic1;
  bp_cluster_queue_store_t store;
  log_t *log;
  bp_statistics_t *statistics;
  std::vector<thread_t *> threads;
  uint64_t thread_count;
  uint64_t pending, active, entries, errors;
  uint8_t header_active;
  mutex_t *mutex;
  condition_t *done;
  condition_t *work;
  std::list<queue_entry *> list;
  uint64_t bytes;
  int64_t limit;
  uint64_t transfer_block;
  uint64_t header_size;
  std::vector<bp_cluster_body_t *> spares;
  uint64_t spare_bytes;
  uint64_t spare_size;  // a whole body's buffer
  uint8_t stopping;
  uint32_t magic2;
};

namespace {

void count(bp_cluster_queue_t *q, uint32_t statistic, int64_t value = 1) {
  if (q->statistics != nullptr) bp_statistics_add(q->statistics, q->log, statistic, value);
}

void check_entry(const queue_entry *e) {
  RS_ASSERT(e != nullptr, "Entry is NULL.");
  RS_ASSERT(e->magic1 == BP_CLUSTER_QUEUE_ENTRY_MAGIC1, "Mag1.");
  RS_ASSERT(e->magic2 == BP_CLUSTER_QUEUE_ENTRY_MAGIC2, "Mag2.");
}

queue_entry *new_entry(uint32_t type, uint32_t number) {
  auto *e = new queue_entry();
  e->magic1 = BP_CLUSTER_QUEUE_ENTRY_MAGIC1;
  e->magic2 = BP_CLUSTER_QUEUE_ENTRY_MAGIC2;
  e->type = type;
  e->state = is_read(type) ? READING : PENDING;
  e->first = e->last = number;
  e->count = 1;
  e->created = std::chrono::steady_clock::now();
  return e;
}

// with_payload: the queued body goes too (else it is the caller's again).
void free_entry(queue_entry *e, bool with_payload) {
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

// Spares beyond the limit freed (mutex held).
void trim_spares(bp_cluster_queue_t *q) {
  while (!q->spares.empty() && static_cast<int64_t>(q->bytes + q->spare_bytes) > q->limit)
    bp_cluster_body_destroy(pop_spare(q));
}

// A body done with: kept as a spare when it is a whole body's buffer and
// there is room, else freed (mutex held).
void release_body(bp_cluster_queue_t *q, bp_cluster_body_t *body) {
  if (body == nullptr) return;
  const uint64_t size = bp_cluster_body_allocated(body);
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

// The entry holds a queued header record of the cluster: a header write
// naming it, or the body write or truncate the record waits for.
bool holds_header(const queue_entry *e, uint32_t number) {
  if (e->type == BP_CLUSTER_QUEUE_HEADER_WRITE) return covers(e, number);
  return changes_body(e->type) && !e->items.empty() && e->first == number;
}

void wake_worker(bp_cluster_queue_t *q) {
  if (q->active < q->thread_count) condition_broadcast(q->work);
}

queue_entry *find_conflict(bp_cluster_queue_t *q, const queue_entry *e) {
  uint32_t mask = conflicts_of(e->type);
  if (mask == 0) return nullptr;
  for (queue_entry *x : q->list) {
    if (e->type == BP_CLUSTER_QUEUE_HEADER_READ ? holds_header(x, e->first)
                                                : (mask >> x->type & 1) != 0 && covers(x, e->first))
      return x;
  }
  return nullptr;
}

bool fits(const bp_cluster_queue_t *q, const queue_entry *e) {
  if (is_read(e->type) || q->list.empty()) return true;
  return static_cast<int64_t>(q->bytes + e->size) <= q->limit;
}

void retry_one(bp_cluster_queue_t *q, queue_entry *e, const char *reason) {
  BP_LOG(q->log, LOG_LEVEL_WARNING, "Retrying a write entry of type \"%s\" for %u clusters in range [%u, %u] due to %s.",
         kTypeNames[e->type], e->count, e->first, e->last, reason);
  es_free(e->error);
  e->error = nullptr;
  RS_ASSERT(q->errors > 0, "Error entry count.");
  q->errors--;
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
  if (q->errors != 0) retry_errors(q, "queue flush", nullptr);
  for (;;) {
    condition_wait(q->done);
    conflict = find_conflict(q, e);
    if (conflict != nullptr && conflict->state == FAILED) return es_copy(conflict->error);
    bool room = fits(q, e);
    if (!room && q->errors != 0 && q->errors == q->entries) {
      queue_entry *x = first_error(q);
      RS_ASSERT(x != nullptr, "No error entry found.");
      error_stack_t *copy = es_copy(x->error);
      es_add(copy, "Cluster queue is full with all entries in error.");
      return copy;
    }
    if (room && conflict == nullptr) return nullptr;
  }
}

void add(bp_cluster_queue_t *q, queue_entry *e) {
  q->list.push_back(e);
  q->entries++;
  q->bytes += e->size;
  trim_spares(q);
  if (e->state == PENDING) {
    q->pending++;
    wake_worker(q);
  }
}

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
  condition_broadcast(q->done);
}

void resize(bp_cluster_queue_t *q, queue_entry *e, uint64_t size) {
  RS_ASSERT(q->bytes + size >= e->size, "Cluster queue size is too small.");
  q->bytes = q->bytes + size - e->size;
  e->size = size;
  trim_spares(q);
}

// The newest idle write of the cluster that can serve a request of type.
queue_entry *take_piggyback(bp_cluster_queue_t *q, uint32_t type, uint32_t number) {
  uint32_t want = type == BP_CLUSTER_QUEUE_HEADER_READ ? BP_CLUSTER_QUEUE_HEADER_WRITE : BP_CLUSTER_QUEUE_BODY_WRITE;
  for (auto it = q->list.rbegin(); it != q->list.rend(); ++it) {
    queue_entry *x = *it;
    if (!covers(x, number) || x->state == ACTIVE || x->type != want) continue;
    RS_ASSERT(x->state != READING, "Read entry.");
    if (x->state == PENDING) {
      q->pending--;
    } else {
      retry_one(q, x, "piggyback");
    }
    x->state = ACTIVE;
    q->active++;
    return x;
  }
  return nullptr;
}

void give_back(bp_cluster_queue_t *q, queue_entry *e) {
  RS_ASSERT(e->state == ACTIVE, "Not active.");
  e->state = PENDING;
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
  const uint32_t number = e->items.front().number;
  for (queue_entry *x : q->list) {
    if (x->type != BP_CLUSTER_QUEUE_HEADER_WRITE || x->state == ACTIVE || x->items.size() >= BP_CLUSTER_QUEUE_HEADER_ITEMS)
      continue;
    x->items.push_back(std::move(e->items.front()));
    x->first = std::min(x->first, number);
    x->last = std::max(x->last, number);
    x->count++;
    resize(q, x, x->size + q->header_size);
    free_entry(e, false);
    return;
  }
  add(q, e);
}

error_stack_t *execute(bp_cluster_queue_t *q, queue_entry *e) {
  const bp_cluster_queue_store_t &s = q->store;
  switch (e->type) {
    case BP_CLUSTER_QUEUE_BODY_TRUNCATE:
      return s.truncate_body(s.context, q->log, e->first, e->truncate_length, e->truncate_end, e->delta);
    case BP_CLUSTER_QUEUE_HEADER_WRITE:
      return s.append_headers(s.context, q->log, e->items.data(), static_cast<uint32_t>(e->items.size()));
    case BP_CLUSTER_QUEUE_BODY_WRITE:
      return s.write_body(s.context, q->log, e->first, e->body, e->temporary, e->delta);
    case BP_CLUSTER_QUEUE_SHRINK_ALLOC:
      return s.unallocate(s.context, q->log, e->first);
    case BP_CLUSTER_QUEUE_TEMP_DELETE:
      return s.delete_temp(s.context, q->log, e->first);
    default:
      RS_FAIL("Unexpected entry type.");
      return nullptr;
  }
}

// Header appends first (one at a time), else the oldest pending entry.
queue_entry *choose(bp_cluster_queue_t *q) {
  RS_ASSERT(!q->list.empty(), "No more entries.");
  if (q->header_active == 0) {
    for (queue_entry *x : q->list) {
      if (x->state == PENDING && x->type == BP_CLUSTER_QUEUE_HEADER_WRITE) return x;
    }
  }
  for (queue_entry *x : q->list) {
    if (x->state == PENDING && x->type != BP_CLUSTER_QUEUE_HEADER_WRITE) return x;
  }
  return nullptr;
}

void worker(void *argument) {
  auto *q = static_cast<bp_cluster_queue_t *>(argument);
  rs_mutex_lock(q->mutex);
  for (;;) {
    if (q->stopping != 0) break;
    queue_entry *e = q->pending == 0 ? nullptr : choose(q);
    if (e == nullptr) {
      condition_wait(q->work);
      continue;
    }
    e->state = ACTIVE;
    q->pending--;
    q->active++;
    bool header = e->type == BP_CLUSTER_QUEUE_HEADER_WRITE;
    if (header) {
      RS_ASSERT(q->header_active == 0, "Header write active.");
      q->header_active = 1;
    }
    rs_mutex_unlock(q->mutex);
    error_stack_t *error = execute(q, e);
    rs_mutex_lock(q->mutex);
    if (header) {
      RS_ASSERT(q->header_active != 0, "Header write not active.");
      q->header_active = 0;
    }
    if (error != nullptr) {
      e->state = FAILED;
      e->error = error;
      q->active--;
      q->errors++;
      condition_broadcast(q->done);
      continue;
    }
    bool unallocate = e->type == BP_CLUSTER_QUEUE_BODY_WRITE && e->unallocate_after;
    uint32_t number = e->first;
    if (changes_body(e->type) && !e->items.empty()) {
      // The body the header names is with the kernel now: the header may go.
      queue_entry *header = new_entry(BP_CLUSTER_QUEUE_HEADER_WRITE, number);
      header->items.push_back(std::move(e->items.front()));
      e->items.clear();
      header->size = q->header_size;
      resize(q, e, e->size - q->header_size);
      join_headers(q, header);
    }
    remove(q, e);
    release_body(q, e->body);
    e->body = nullptr;
    free_entry(e, true);
    if (unallocate) {
      // Not waited for here: a newer request of the cluster holding it up
      // could need this very thread.
      queue_entry *shrink = new_entry(BP_CLUSTER_QUEUE_SHRINK_ALLOC, number);
      if (find_conflict(q, shrink) == nullptr) {
        add(q, shrink);
      } else {
        free_entry(shrink, true);
      }
    }
  }
  rs_mutex_unlock(q->mutex);
}

void stop_threads(bp_cluster_queue_t *q) {
  rs_mutex_lock(q->mutex);
  while (q->pending != 0 || q->active != 0) condition_wait(q->done);
  q->stopping = 1;
  condition_broadcast(q->work);
  rs_mutex_unlock(q->mutex);
  for (thread_t *t : q->threads) rs_thread_join(t);
  q->threads.clear();
}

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

// Admits and adds a queued request; a refused one is freed without its payload.
error_stack_t *enqueue(bp_cluster_queue_t *q, queue_entry *e) {
  error_stack_t *err = admit(q, e);
  if (err != nullptr) {
    free_entry(e, false);
    return err;
  }
  add(q, e);
  return nullptr;
}

// A latched error of an entry covering the cluster, after waiting until
// none covers it.
error_stack_t *wait_one(bp_cluster_queue_t *q, uint32_t number) {
  auto covering = [&]() -> queue_entry * {
    queue_entry *any = nullptr;
    for (queue_entry *x : q->list) {
      if (is_read(x->type) || !covers(x, number)) continue;
      if (x->state == FAILED) return x;
      if (any == nullptr) any = x;
    }
    return any;
  };
  queue_entry *x = covering();
  if (x == nullptr) return nullptr;
  if (x->state == FAILED) retry_errors(q, "cluster flush", &number);
  for (;;) {
    x = covering();
    if (x == nullptr) return nullptr;
    if (x->state == FAILED) {
      RS_ASSERT(x->error != nullptr, "Missing error stack.");
      return es_copy(x->error);
    }
    condition_wait(q->done);
  }
}

// The statistics of each read type: total, piggyback.
const uint32_t kReadStatistics[3][2] = {
    {BP_STAT_CLUSTER_Q_READ_BODY_TOTAL, BP_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK},
    {BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL, BP_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK},
    {BP_STAT_CLUSTER_Q_READ_RANDOM_TOTAL, BP_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK},
};

// A read on the caller's thread: served from a queued write of the cluster
// (made active, so no thread runs it while it is copied), or else entered
// in the queue, waiting out conflicting writes, while the store reads.
template <typename FromQueue, typename FromStore>
error_stack_t *caller_read(bp_cluster_queue_t *q, uint32_t type, uint32_t number, FromQueue from_queue,
                           FromStore from_store) {
  rs_mutex_lock(q->mutex);
  queue_entry *pb = take_piggyback(q, type, number);
  if (pb != nullptr) {
    rs_mutex_unlock(q->mutex);
    error_stack_t *err = from_queue(pb);
    rs_mutex_lock(q->mutex);
    give_back(q, pb);
    rs_mutex_unlock(q->mutex);
    if (err == nullptr) {
      count(q, kReadStatistics[type][1]);
      count(q, kReadStatistics[type][0]);
    }
    return err;
  }
  queue_entry *e = new_entry(type, number);
  error_stack_t *err = admit(q, e);
  if (err == nullptr) add(q, e);
  rs_mutex_unlock(q->mutex);
  if (err != nullptr) {
    free_entry(e, false);
    return err;
  }
  err = from_store();
  if (err == nullptr) count(q, kReadStatistics[type][0]);
  rs_mutex_lock(q->mutex);
  remove(q, e);
  rs_mutex_unlock(q->mutex);
  free_entry(e, false);
  return err;
}

}  // namespace

const char *bp_cluster_queue_entry_type_name(uint32_t type) {
  RS_ASSERT(type <= BP_CLUSTER_QUEUE_TEMP_DELETE, "Bad entry type %u.", type);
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
  for (uint64_t i = 0; e == nullptr && i < q->thread_count; i++) {
    thread_t *t = nullptr;
    e = bp_thread_create(log, worker, q, "clu_queue_bg", &t);
    if (e == nullptr) q->threads.push_back(t);
  }
  if (e != nullptr) {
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

error_stack_t *bp_cluster_queue_read_header(bp_cluster_queue_t *q, log_t *log, uint32_t number,
                                            std::vector<uint8_t> *record) {
  bp_cluster_queue_check(q);
  {
    // A record waiting for its body is the newest of the cluster.
    rs_mutex_guard guard(q->mutex);
    const queue_entry *body = body_change(q, number);
    if (body != nullptr && !body->items.empty()) {
      *record = body->items.front().record;
      count(q, BP_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK);
      count(q, BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL);
      return nullptr;
    }
  }
  return caller_read(
      q, BP_CLUSTER_QUEUE_HEADER_READ, number,
      [&](queue_entry *pb) -> error_stack_t * {
        const bp_cluster_queue_header_t *newest = nullptr;
        for (auto it = pb->items.rbegin(); it != pb->items.rend() && newest == nullptr; ++it) {
          if (it->number == number) newest = &*it;
        }
        RS_ASSERT(newest != nullptr, "Failed to find header.");
        *record = newest->record;
        return nullptr;
      },
      [&] { return q->store.read_header(q->store.context, log, number, record); });
}

error_stack_t *bp_cluster_queue_read_body(bp_cluster_queue_t *q, log_t *log, uint32_t number,
                                          bp_cluster_body_t *body) {
  bp_cluster_queue_check(q);
  RS_ASSERT(bp_cluster_body_get_length(body) == 0, "Cluster body should be empty.");
  return caller_read(
      q, BP_CLUSTER_QUEUE_BODY_READ, number,
      [&](queue_entry *pb) {
        return bp_cluster_body_resize_copy(body, log, "61214EBA", bp_cluster_body_get_buffer(pb->body),
                                           bp_cluster_body_get_length(pb->body));
      },
      [&] { return q->store.read_body(q->store.context, log, number, body); });
}

error_stack_t *bp_cluster_queue_read_body_range(bp_cluster_queue_t *q, log_t *log, uint32_t number,
                                                uint64_t offset, uint64_t length, void *buffer, uint64_t *got) {
  bp_cluster_queue_check(q);
  *got = 0;
  return caller_read(
      q, BP_CLUSTER_QUEUE_BODY_RANDOM, number,
      [&](queue_entry *pb) -> error_stack_t * {
        uint64_t have = bp_cluster_body_get_length(pb->body);
        uint64_t n = offset >= have ? 0 : std::min(length, have - offset);
        if (n != 0) memcpy(buffer, bp_cluster_body_get_buffer(pb->body) + offset, n);
        *got = n;
        return nullptr;
      },
      [&] { return q->store.read_range(q->store.context, log, number, offset, length, buffer, got); });
}

error_stack_t *bp_cluster_queue_write_header(bp_cluster_queue_t *q, log_t *, uint32_t number,
                                             const std::vector<uint8_t> &record) {
  bp_cluster_queue_check(q);
  queue_entry *e = new_entry(BP_CLUSTER_QUEUE_HEADER_WRITE, number);
  e->items.push_back(bp_cluster_queue_header_t{number, record});
  e->size = q->header_size;
  rs_mutex_guard guard(q->mutex);
  error_stack_t *err = admit(q, e);
  if (err != nullptr) {
    free_entry(e, true);
    return err;
  }
  // A header appended before the body it names is written would, after a
  // kill between the two, name blocklets the body lacks: while a body write
  // or truncate of the cluster is queued, the record waits on it (only the
  // newest: it supersedes those before it).
  queue_entry *body = body_change(q, number);
  if (body == nullptr) {
    join_headers(q, e);
  } else if (body->items.empty()) {
    body->items.push_back(std::move(e->items.front()));
    resize(q, body, body->size + q->header_size);
    free_entry(e, false);
  } else {
    body->items.front() = std::move(e->items.front());
    free_entry(e, false);
  }
  return nullptr;
}

error_stack_t *bp_cluster_queue_write_body(bp_cluster_queue_t *q, log_t *, uint32_t number, uint64_t *stored_length,
                                           bp_cluster_body_t *body, bool unallocate_after, bool temporary) {
  bp_cluster_queue_check(q);
  const uint64_t length = bp_cluster_body_get_length(body);
  RS_ASSERT(q->transfer_block == 0 || length % q->transfer_block == 0, "Cluster body is improperly sized.");
  const int64_t delta = static_cast<int64_t>(length) - static_cast<int64_t>(*stored_length);
  *stored_length = length;
  rs_mutex_guard guard(q->mutex);
  count(q, BP_STAT_CLUSTER_Q_WRITE_BODY_TOTAL);
  if (delta <= 0 || static_cast<int64_t>(q->bytes) + delta <= q->limit) {
    queue_entry *pb = take_piggyback(q, BP_CLUSTER_QUEUE_BODY_WRITE, number);
    if (pb != nullptr) {
      release_body(q, pb->body);
      pb->body = body;
      pb->unallocate_after = pb->unallocate_after || unallocate_after;
      pb->temporary = pb->temporary || temporary;
      pb->delta += delta;
      resize(q, pb, body_entry_size(q, pb, length));
      give_back(q, pb);
      count(q, BP_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK);
      return nullptr;
    }
  }
  queue_entry *e = new_entry(BP_CLUSTER_QUEUE_BODY_WRITE, number);
  e->body = body;
  e->size = length;
  e->delta = delta;
  e->unallocate_after = unallocate_after;
  e->temporary = temporary;
  return enqueue(q, e);
}

error_stack_t *bp_cluster_queue_truncate_body(bp_cluster_queue_t *q, log_t *log, uint32_t number,
                                              uint64_t *stored_length, uint64_t length, uint64_t end) {
  bp_cluster_queue_check(q);
  const int64_t delta = static_cast<int64_t>(length) - static_cast<int64_t>(*stored_length);
  *stored_length = length;
  rs_mutex_guard guard(q->mutex);
  count(q, BP_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL);
  queue_entry *pb = take_piggyback(q, BP_CLUSTER_QUEUE_BODY_TRUNCATE, number);
  if (pb != nullptr) {
    if (length > bp_cluster_body_get_length(pb->body)) {
      uint64_t size = bp_cluster_body_get_length(pb->body);
      give_back(q, pb);  // the queue stays whole for whoever catches the assertion
      RS_FAIL("Attempt to truncate a cluster body to a larger size. New size %lu, old size %lu.",
              static_cast<unsigned long>(length), static_cast<unsigned long>(size));
      return nullptr;
    }
    error_stack_t *err = bp_cluster_body_resize(pb->body, log, "8A4C21F0", length);
    if (err == nullptr && end < length)
      memset(bp_cluster_body_get_buffer(pb->body) + end, BP_CLUSTER_PAD_BYTE, length - end);
    if (err == nullptr) {
      pb->delta += delta;
      resize(q, pb, body_entry_size(q, pb, length));
      count(q, BP_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK);
    }
    give_back(q, pb);
    return err;
  }
  queue_entry *e = new_entry(BP_CLUSTER_QUEUE_BODY_TRUNCATE, number);
  e->truncate_length = length;
  e->truncate_end = std::min(end, length);
  e->delta = delta;
  return enqueue(q, e);
}

error_stack_t *bp_cluster_queue_shrink_alloc(bp_cluster_queue_t *q, log_t *, uint32_t number) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  return enqueue(q, new_entry(BP_CLUSTER_QUEUE_SHRINK_ALLOC, number));
}

error_stack_t *bp_cluster_queue_delete_temp_body(bp_cluster_queue_t *q, log_t *, uint32_t number) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  return enqueue(q, new_entry(BP_CLUSTER_QUEUE_TEMP_DELETE, number));
}

error_stack_t *bp_cluster_queue_flush(bp_cluster_queue_t *q, log_t *) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  retry_errors(q, "queue flush", nullptr);
  while (q->pending != 0 || q->active != 0) condition_wait(q->done);
  queue_entry *x = first_error(q);
  return x == nullptr ? nullptr : es_copy(x->error);
}

error_stack_t *bp_cluster_queue_wait_cluster(bp_cluster_queue_t *q, log_t *, uint32_t number) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  return wait_one(q, number);
}

error_stack_t *bp_cluster_queue_wait_clusters(bp_cluster_queue_t *q, log_t *, const std::vector<uint32_t> &numbers) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  for (uint32_t n : numbers) {
    error_stack_t *err = wait_one(q, n);
    if (err != nullptr) return err;
  }
  return nullptr;
}

bool bp_cluster_queue_has_cluster(bp_cluster_queue_t *q, uint32_t number) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  for (queue_entry *x : q->list) {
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

bp_cluster_body_t *bp_cluster_queue_take_spare(bp_cluster_queue_t *q) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  return pop_spare(q);
}

bool bp_cluster_queue_is_draining(bp_cluster_queue_t *q) {
  bp_cluster_queue_check(q);
  uint64_t first = 0;
  for (int sample = 0; sample < 10; sample++) {
    if (sample != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // A busy mutex counts as an empty queue: the test never waits on it.
    uint64_t now = 0;
    if (rs_mutex_trylock(q->mutex)) {
      now = q->pending + q->active;
      rs_mutex_unlock(q->mutex);
    }
    if (now == 0) return sample != 0;
    if (sample == 0) first = now;
    if (sample == 9) return now < first;
  }
  return false;
}

uint64_t bp_cluster_queue_entry_count(bp_cluster_queue_t *q) {
  bp_cluster_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  return q->entries;
}
