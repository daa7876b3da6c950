// Not for other callers: the cluster I/O queue's record, its entries and
// the steps its files share (bp_cluster_queue, _worker, _read, _write).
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
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue.h"

struct condition_t;
struct mutex_t;
struct thread_t;

namespace bp_cqueue {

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

extern const char *const kTypeNames[];

// Two cover a writer that fills a body while the last one is written.
const size_t kSpareBodies = 2;

}  // namespace bp_cqueue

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
  std::list<bp_cqueue::queue_entry *> list;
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

namespace bp_cqueue {

// Each with the queue's mutex held, except where said.
bool is_read(uint32_t type);
bool changes_body(uint32_t type);
void count(bp_cluster_queue_t *q, uint32_t statistic, int64_t value = 1);  // any time
queue_entry *new_entry(uint32_t type, uint32_t number);                     // any time
// with_payload: the queued body goes too (else it is the caller's again).
void free_entry(queue_entry *e, bool with_payload);  // any time, once out of the list
// The newest spare out of the queue's charge, or null.
bp_cluster_body_t *pop_spare(bp_cluster_queue_t *q);
// A body done with: kept as a spare when it is a whole body's buffer and
// there is room, else freed.
void release_body(bp_cluster_queue_t *q, bp_cluster_body_t *body);
bool covers(const queue_entry *e, uint32_t number);
// The body write or truncate of the cluster, if one is queued.
queue_entry *body_change(bp_cluster_queue_t *q, uint32_t number);
queue_entry *find_conflict(bp_cluster_queue_t *q, const queue_entry *e);
// Every failed entry (of one cluster, or all) goes back to pending.
void retry_errors(bp_cluster_queue_t *q, const char *reason, const uint32_t *number);
queue_entry *first_error(bp_cluster_queue_t *q);
// Waits until the entry may join; an error when it never may.
error_stack_t *admit(bp_cluster_queue_t *q, queue_entry *e);
void add(bp_cluster_queue_t *q, queue_entry *e);
void remove(bp_cluster_queue_t *q, queue_entry *e);
void resize(bp_cluster_queue_t *q, queue_entry *e, uint64_t size);
// Admits and adds a queued request; a refused one is freed without its payload.
error_stack_t *enqueue(bp_cluster_queue_t *q, queue_entry *e);
// The newest idle write of the cluster that can serve a request of type,
// made active; give_back makes it pending again.
queue_entry *take_piggyback(bp_cluster_queue_t *q, uint32_t type, uint32_t number);
void give_back(bp_cluster_queue_t *q, queue_entry *e);
// The bytes of a body write or truncate: its body and its waiting header.
uint64_t body_entry_size(const bp_cluster_queue_t *q, const queue_entry *e, uint64_t body_length);
// A new header write of one record, not yet counted: merged into the oldest
// header write that is idle and has room, else added.
void join_headers(bp_cluster_queue_t *q, queue_entry *e);

// bp_cluster_queue_worker: the "clu_queue_bg" threads.
void worker(void *argument);
// Mutex not held: waits for what is pending, then stops and joins them.
void stop_threads(bp_cluster_queue_t *q);

}  // namespace bp_cqueue
