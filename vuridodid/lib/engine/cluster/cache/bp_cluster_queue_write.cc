// The cluster I/O queue's writes and waits (see bp_cluster_queue.h):
// header records (waiting on a queued body of their cluster), body writes
// and truncates (replacing a queued one), space releases, the flush and the
// cluster waits.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue_internal.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

using namespace bp_cqueue;

namespace {

// A latched error of an entry covering the cluster, after waiting until
// none covers it.
error_stack_t *wait_one(bp_cluster_queue_t *q, uint32_t number) {
  // A failed entry wins over an older one still pending or active, because it will not finish by
  // itself and waiting on it would never end. Without a failure the oldest covering write is
  // returned. Reads are passed over, as they leave nothing to be written.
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
  // Only errors latched before this call get a retry. A failure seen in the loop below, from that
  // retry or from a first attempt, is returned at once.
  if (x->state == FAILED) retry_errors(q, "cluster flush", &number);
  for (;;) {
    // Looked up afresh on every pass: the wait gives up the mutex, and a worker may have freed the
    // entry x pointed to.
    x = covering();
    if (x == nullptr) return nullptr;
    if (x->state == FAILED) {
      RS_ASSERT(x->error != nullptr, "Missing error stack.");
      // The caller gets a copy because the failed entry stays queued and keeps its own error for
      // later waits.
      return es_copy(x->error);
    }
    condition_wait(q->done);
  }
}


}  // namespace

error_stack_t *bp_cluster_queue_write_header(bp_cluster_queue_t *q, log_t *, uint32_t number,
                                             const std::vector<uint8_t> &record) {
  bp_cluster_queue_check(q);
  queue_entry *e = new_entry(BP_CLUSTER_QUEUE_HEADER_WRITE, number);
  e->items.push_back(bp_cluster_queue_header_t{number, record});
  e->size = q->header_size;
  rs_mutex_guard guard(q->mutex);
  // Admission may wait and let workers run, so the cluster's body entry must be looked up after
  // it, with the mutex held from there on.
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
    // The header's charge moves to the body entry, since e itself was never added. The worker
    // takes the same amount off again when it splits the record out.
    resize(q, body, body->size + q->header_size);
    free_entry(e, false);
  } else {
    // One header is already charged to this entry, so swapping the record leaves the size alone.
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
  // A body that grows may replace the queued one only if the growth fits: with a limit of 1000,
  // 900 queued and a delta of 200, 1100 is too much, and the write goes through enqueue, which can
  // wait for room. A delta of zero or less skips the test.
  if (delta <= 0 || static_cast<int64_t>(q->bytes) + delta <= q->limit) {
    queue_entry *pb = take_piggyback(q, BP_CLUSTER_QUEUE_BODY_WRITE, number);
    if (pb != nullptr) {
      release_body(q, pb->body);
      pb->body = body;
      // Both flags stick: a later write without them does not cancel what an earlier one asked
      // for.
      pb->unallocate_after = pb->unallocate_after || unallocate_after;
      pb->temporary = pb->temporary || temporary;
      // Deltas add up because the replaced body never reached the disk: from 4096 stored, writes
      // of 8192 and then 12288 give 4096 + 4096 = 8192, the whole change.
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
  // A body write still queued takes the cut in memory, so no separate truncate entry is needed.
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
    // With end 5000 and length 8192, bytes 5000 to 8191 are padded. The test also keeps length -
    // end from wrapping when end lies past the cut.
    if (err == nullptr && end < length)
      memset(bp_cluster_body_get_buffer(pb->body) + end, BP_CLUSTER_PAD_BYTE, length - end);
    if (err == nullptr) {
      pb->delta += delta;
      resize(q, pb, body_entry_size(q, pb, length));
      count(q, BP_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK);
    }
    // Given back on failure too: an entry left active would keep flushes waiting for good.
    give_back(q, pb);
    return err;
  }
  queue_entry *e = new_entry(BP_CLUSTER_QUEUE_BODY_TRUNCATE, number);
  e->truncate_length = length;
  // Clamped so that the padded range is empty, not negative, when end lies past length.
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
  // Retried before the wait, so the loop below also waits for the outcome of these retries.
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
  // Waited for in turn, with the mutex given up during each wait, so a cluster already passed may
  // have new writes by the end. The first error leaves the remaining clusters unwaited.
  for (uint32_t n : numbers) {
    error_stack_t *err = wait_one(q, n);
    if (err != nullptr) return err;
  }
  return nullptr;
}

