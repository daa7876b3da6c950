// The retrieve queue (see bp_retrieve_queue.h).
//
// Invariants, under the queue mutex: pending and active count the entries
// in those states; an entry's records are touched only by the worker that
// set it to being read, and by nobody once it is failed; a failed entry
// holds its error. The entry list is oldest first.
#include "vuridodid/lib/engine/local/bp_retrieve_queue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"

namespace {

enum entry_state : uint32_t { READING = 0, PENDING = 1, FAILED = 2 };

const int32_t kCancelled = 10017;

struct queue_entry {
  uint32_t magic1;
  int64_t group;
  void *session;
  uint64_t must_decompress;
  uint64_t job;
  uint32_t cluster;
  uint32_t state;
  bp_retrieve_blocklet_t *blocklets;  // the caller's
  uint64_t count;
  error_stack_t *error;
  uint32_t magic2;
};

struct queue_worker {
  uint32_t magic1;
  thread_t *thread;
  void *cluster_context;
  bp_retrieve_queue_t *queue;
  bp_retrieve_helpers_t helpers;  // handed to its reads
  uint32_t magic2;
};

// A read shared out in parts: next is the first part nobody took, running
// the parts being read.
struct shared_read {
  void (*part)(void *argument, uint32_t i, void *cluster_context);
  void *argument;
  uint32_t parts, next, running;
};

}  // namespace

struct bp_retrieve_queue_t {
  uint32_t magic1;
  bp_retrieve_reader_t reader;
  log_t *log;
  mutex_t *mutex;
  condition_t *condition;
  std::vector<queue_worker *> workers;
  uint64_t pending, active;
  std::vector<queue_entry *> entries;
  std::vector<shared_read *> shared;  // with parts nobody took
  uint64_t next_job;
  uint8_t stopping;
  uint32_t magic2;
};

namespace {

void check_entry(const queue_entry *e) {
  RS_ASSERT(e != nullptr, "Entry is NULL.");
  RS_ASSERT(e->magic1 == BP_RETRIEVE_QUEUE_ENTRY_MAGIC1, "Entry mag1.");
  RS_ASSERT(e->magic2 == BP_RETRIEVE_QUEUE_ENTRY_MAGIC2, "Entry mag2.");
}

void check_entry_deep(const queue_entry *e) {
  check_entry(e);
  RS_ASSERT(e->state <= FAILED, "Unknown entry state.");
  RS_ASSERT(e->state == FAILED || e->error == nullptr, "Error set on non-error state.");
}

void check_worker(const queue_worker *w) {
  RS_ASSERT(w != nullptr, "Retrieve thread is NULL.");
  RS_ASSERT(w->magic1 == BP_RETRIEVE_QUEUE_THREAD_MAGIC1, "Retrieve thread mag1.");
  RS_ASSERT(w->magic2 == BP_RETRIEVE_QUEUE_THREAD_MAGIC2, "Retrieve thread mag2.");
}

void free_entry(queue_entry *e) {
  check_entry(e);
  es_free(e->error);
  e->magic1 = BP_RETRIEVE_QUEUE_ENTRY_MAGIC1_DEAD;
  e->magic2 = BP_RETRIEVE_QUEUE_ENTRY_MAGIC2_DEAD;
  delete e;
}

void remove_entry(bp_retrieve_queue_t *q, queue_entry *e) {
  auto it = std::find(q->entries.begin(), q->entries.end(), e);
  RS_ASSERT(it != q->entries.end(), "Entry not found.");
  q->entries.erase(it);
  free_entry(e);
}

bool job_in_use(const bp_retrieve_queue_t *q, uint64_t job) {
  for (const queue_entry *e : q->entries) {
    if (e->job == job) return true;
  }
  return false;
}

bool job_reading(const bp_retrieve_queue_t *q, uint64_t job) {
  for (const queue_entry *e : q->entries) {
    if (e->job == job && e->state == READING) return true;
  }
  return false;
}

bool job_pending(const bp_retrieve_queue_t *q, uint64_t job) {
  for (const queue_entry *e : q->entries) {
    if (e->job == job && e->state == PENDING) return true;
  }
  return false;
}

// Drops the pending entries of a job that has failed or can no longer run.
void drop_pending(bp_retrieve_queue_t *q, uint64_t job) {
  for (size_t i = 0; i < q->entries.size();) {
    queue_entry *e = q->entries[i];
    if (e->job != job || e->state != PENDING) {
      i++;
      continue;
    }
    RS_ASSERT(q->pending > 0, "Pending entry count is invalid.");
    q->pending--;
    q->entries.erase(q->entries.begin() + static_cast<std::ptrdiff_t>(i));
    free_entry(e);
  }
}

// The oldest pending entry of a cluster no worker is reading, or null. A
// second reader of that cluster would only wait for the first one's
// cluster lock while other clusters wait; meanwhile its entries gather and
// the next read serves them all. Patterns (cluster 0) take no lock.
queue_entry *oldest_free(const bp_retrieve_queue_t *q, std::vector<uint32_t> *busy) {
  busy->clear();
  for (const queue_entry *e : q->entries) {
    if (e->state == READING && e->cluster != 0) busy->push_back(e->cluster);
  }
  for (queue_entry *e : q->entries) {
    if (e->state == PENDING && std::find(busy->begin(), busy->end(), e->cluster) == busy->end()) return e;
  }
  return nullptr;
}

// Takes one part of the oldest shared read and reads it with the queue
// mutex let go; false when no read has a part left.
bool take_part(bp_retrieve_queue_t *q, void *cluster_context) {
  if (q->shared.empty()) return false;
  shared_read *s = q->shared.front();
  const uint32_t i = s->next++;
  if (s->next == s->parts) q->shared.erase(q->shared.begin());
  s->running++;
  rs_mutex_unlock(q->mutex);
  s->part(s->argument, i, cluster_context);
  rs_mutex_lock(q->mutex);
  s->running--;
  condition_broadcast(q->condition);
  return true;
}

// The helpers' run: the parts are offered to idle workers, and the reader
// takes the rest itself, so a read never waits for a helper to turn up.
void run_parts(void *context, uint32_t parts, void (*part)(void *argument, uint32_t i, void *cluster_context),
               void *argument, void *own_context) {
  auto *w = static_cast<queue_worker *>(context);
  check_worker(w);
  bp_retrieve_queue_t *q = w->queue;
  if (parts == 0) return;
  shared_read s{part, argument, parts, 0, 0};
  rs_mutex_lock(q->mutex);
  q->shared.push_back(&s);
  condition_broadcast(q->condition);
  while (s.next < s.parts) {
    const uint32_t i = s.next++;
    if (s.next == s.parts) q->shared.erase(std::find(q->shared.begin(), q->shared.end(), &s));
    rs_mutex_unlock(q->mutex);
    part(argument, i, own_context);
    rs_mutex_lock(q->mutex);
  }
  while (s.running != 0) condition_wait(q->condition);
  rs_mutex_unlock(q->mutex);
}

// The read looked the blocklets up in a copy of the entries' records and
// may have put that copy in another order (the cluster reader sorts it by
// index); an index is the position of a hash prefix in the one cluster
// read, so each caller's record gets it by its prefix. Patterns keep -1.
void return_indexes(const std::vector<queue_entry *> &taken, const std::vector<bp_retrieve_blocklet_t> &records,
                    std::vector<std::pair<uint64_t, int32_t>> *found) {
  found->clear();
  for (const bp_retrieve_blocklet_t &r : records) {
    if (r.cluster != 0 && r.index >= 0) found->emplace_back(r.hash_prefix, r.index);
  }
  if (found->empty()) return;
  std::sort(found->begin(), found->end());
  for (queue_entry *e : taken) {
    for (uint64_t i = 0; i < e->count; i++) {
      bp_retrieve_blocklet_t &r = e->blocklets[i];
      if (r.cluster == 0) continue;
      auto at = std::lower_bound(found->begin(), found->end(), std::make_pair(r.hash_prefix, INT32_MIN));
      if (at != found->end() && at->first == r.hash_prefix) r.index = at->second;
    }
  }
}

void worker_main(void *argument) {
  auto *w = static_cast<queue_worker *>(argument);
  check_worker(w);
  bp_retrieve_queue_t *q = w->queue;
  std::vector<queue_entry *> taken;
  std::vector<bp_retrieve_blocklet_t> records;
  std::vector<std::pair<uint64_t, int32_t>> found;
  std::vector<uint32_t> busy;  // clusters being read
  rs_mutex_lock(q->mutex);
  for (;;) {
    if (q->stopping != 0) break;
    queue_entry *first = q->pending != 0 ? oldest_free(q, &busy) : nullptr;
    if (first == nullptr) {
      if (!take_part(q, w->cluster_context)) condition_wait(q->condition);
      continue;
    }
    taken.clear();
    records.clear();
    for (queue_entry *e : q->entries) {
      if (e->state != PENDING || e->cluster != first->cluster || e->group != first->group ||
          e->must_decompress != first->must_decompress)
        continue;
      e->state = READING;
      taken.push_back(e);
      records.insert(records.end(), e->blocklets, e->blocklets + e->count);
    }
    RS_ASSERT(q->pending >= taken.size(), "Pending entry count is invalid.");
    q->pending -= taken.size();
    q->active += taken.size();
    void *session = first->session;
    uint32_t cluster = first->cluster;
    const uint64_t must_decompress = first->must_decompress;
    rs_mutex_unlock(q->mutex);

    error_stack_t *error = q->reader.read_cluster(q->reader.context, session, cluster, w->cluster_context,
                                                  must_decompress, records.data(), records.size(), q->log,
                                                  &w->helpers);

    if (error == nullptr) return_indexes(taken, records, &found);

    rs_mutex_lock(q->mutex);
    for (queue_entry *e : taken) {
      check_entry(e);
      if (error == nullptr) {
        remove_entry(q, e);
        continue;
      }
      e->state = FAILED;
      e->error = es_copy(error);
    }
    if (error != nullptr) {
      for (queue_entry *e : taken) drop_pending(q, e->job);
      es_free(error);
    }
    q->active -= taken.size();
    condition_broadcast(q->condition);
  }
  rs_mutex_unlock(q->mutex);
}

void free_worker(bp_retrieve_queue_t *q, queue_worker *w) {
  check_worker(w);
  if (w->cluster_context != nullptr) q->reader.context_destroy(q->reader.context, w->cluster_context);
  w->magic1 = BP_RETRIEVE_QUEUE_THREAD_MAGIC1_DEAD;
  w->magic2 = BP_RETRIEVE_QUEUE_THREAD_MAGIC2_DEAD;
  delete w;
}

void free_queue(bp_retrieve_queue_t *q) {
  for (queue_entry *e : q->entries) free_entry(e);
  q->entries.clear();
  if (q->condition != nullptr) condition_destroy(q->condition);
  if (q->mutex != nullptr) rs_mutex_destroy(q->mutex);
  q->magic1 = BP_RETRIEVE_QUEUE_MAGIC1_DEAD;
  q->magic2 = BP_RETRIEVE_QUEUE_MAGIC2_DEAD;
  delete q;
}

}  // namespace

void bp_retrieve_queue_check(const bp_retrieve_queue_t *q) {
  RS_ASSERT(q != nullptr, "Retrieve queue is NULL.");
  RS_ASSERT(q->magic1 == BP_RETRIEVE_QUEUE_MAGIC1, "Retrieve queue MAG1.");
  RS_ASSERT(q->magic2 == BP_RETRIEVE_QUEUE_MAGIC2, "Retrieve queue MAG2.");
}

error_stack_t *bp_retrieve_queue_create(const bp_retrieve_reader_t *reader, const bp_settings_t *settings,
                                        log_t *log, bp_retrieve_queue_t **out) {
  *out = nullptr;
  int64_t threads = bp_settings_get(settings, BP_SETTING_RETRIEVE_QUEUE_THREAD_COUNT);
  // The settings rule refuses these too; settings that never met it must
  // not make a queue whose jobs never end.
  if (threads < 1 || threads > 128) {
    return es_new(ES_CODE_SETTING_RANGE, "The number of cluster queue write threads must be between 1 and 128.");
  }
  auto *q = new bp_retrieve_queue_t();
  q->magic1 = BP_RETRIEVE_QUEUE_MAGIC1;
  q->magic2 = BP_RETRIEVE_QUEUE_MAGIC2;
  q->reader = *reader;
  q->log = log;
  q->next_job = 1;
  error_stack_t *e = bp_mutex_create(log, &q->mutex, BP_RETRIEVE_QUEUE_MUTEX_LEVEL, "retrieve queue mutex");
  if (e == nullptr) e = bp_condition_create(log, q->mutex, &q->condition);
  for (int64_t i = 0; e == nullptr && i < threads; i++) {
    auto *w = new queue_worker();
    w->magic1 = BP_RETRIEVE_QUEUE_THREAD_MAGIC1;
    w->magic2 = BP_RETRIEVE_QUEUE_THREAD_MAGIC2;
    w->queue = q;
    w->helpers = {w, static_cast<uint32_t>(threads), run_parts};
    e = q->reader.context_create(q->reader.context, log, &w->cluster_context);
    if (e == nullptr) e = bp_thread_create(log, worker_main, w, "retrieve_queue", &w->thread);
    if (e != nullptr) {
      free_worker(q, w);
      break;
    }
    q->workers.push_back(w);
  }
  if (e != nullptr) {
    if (q->condition != nullptr) bp_retrieve_queue_stop(q);
    free_queue(q);
    return e;
  }
  *out = q;
  return nullptr;
}

void bp_retrieve_queue_stop(bp_retrieve_queue_t *q) {
  bp_retrieve_queue_check(q);
  rs_mutex_lock(q->mutex);
  q->stopping = 1;
  condition_broadcast(q->condition);
  while (q->active != 0) condition_wait(q->condition);
  condition_broadcast(q->condition);
  rs_mutex_unlock(q->mutex);
  for (queue_worker *w : q->workers) {
    rs_thread_join(w->thread);
    free_worker(q, w);
  }
  q->workers.clear();
}

void bp_retrieve_queue_destroy(bp_retrieve_queue_t *q) {
  bp_retrieve_queue_stop(q);
  free_queue(q);
}

uint64_t bp_retrieve_queue_add(bp_retrieve_queue_t *q, void *session, int64_t group,
                               bp_retrieve_blocklet_t *blocklets, uint64_t count) {
  return bp_retrieve_queue_add_coded(q, session, group, BP_RETRIEVE_QUEUE_DECODE_ALL, blocklets, count);
}

uint64_t bp_retrieve_queue_add_coded(bp_retrieve_queue_t *q, void *session, int64_t group, uint64_t must_decompress,
                                     bp_retrieve_blocklet_t *blocklets, uint64_t count) {
  bp_retrieve_queue_check(q);
  bp_retrieve_blocklets_sort(blocklets, count);
  rs_mutex_lock(q->mutex);
  uint64_t job = q->next_job;
  while (job == 0 || job_in_use(q, job)) job++;
  q->next_job = job + 1;
  for (uint64_t b = 0; b < count;) {
    uint64_t run = bp_retrieve_blocklets_run_length(blocklets, count, b);
    auto *e = new queue_entry();
    e->magic1 = BP_RETRIEVE_QUEUE_ENTRY_MAGIC1;
    e->magic2 = BP_RETRIEVE_QUEUE_ENTRY_MAGIC2;
    e->group = group;
    e->session = session;
    e->must_decompress = must_decompress;
    e->job = job;
    e->cluster = blocklets[b].cluster;
    e->state = PENDING;
    e->blocklets = blocklets + b;
    e->count = run;
    q->entries.push_back(e);
    q->pending++;
    b += run;
  }
  condition_broadcast(q->condition);
  rs_mutex_unlock(q->mutex);
  return job;
}

error_stack_t *bp_retrieve_queue_wait(bp_retrieve_queue_t *q, uint64_t job) {
  bp_retrieve_queue_check(q);
  RS_ASSERT(job != 0, "Invalid job number.");
  rs_mutex_lock(q->mutex);
  // Never past a read in progress, even when stopping: it still writes
  // into the caller's destinations.
  while (job_reading(q, job) || (job_pending(q, job) && q->stopping == 0)) condition_wait(q->condition);
  error_stack_t *error = nullptr;
  bool unread = job_pending(q, job);
  if (unread) drop_pending(q, job);
  for (size_t i = 0; i < q->entries.size();) {
    queue_entry *e = q->entries[i];
    check_entry_deep(e);
    if (e->job != job) {
      i++;
      continue;
    }
    RS_ASSERT(e->state == FAILED, "Job is still active.");
    error = es_merge(error, e->error);
    e->error = nullptr;
    q->entries.erase(q->entries.begin() + static_cast<std::ptrdiff_t>(i));
    free_entry(e);
  }
  rs_mutex_unlock(q->mutex);
  // A cluster's own error says more than the stop.
  if (unread && error == nullptr) error = es_new(kCancelled, "The retrieve queue stopped before the job was read.");
  return error;
}

bool bp_retrieve_queue_job_active(bp_retrieve_queue_t *q, uint64_t job) {
  bp_retrieve_queue_check(q);
  rs_mutex_lock(q->mutex);
  bool active = q->stopping == 0 && (job_reading(q, job) || job_pending(q, job));
  rs_mutex_unlock(q->mutex);
  return active;
}
