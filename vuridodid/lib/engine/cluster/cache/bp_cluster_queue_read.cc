// The cluster I/O queue's reads (see bp_cluster_queue.h): on the caller's
// thread, from a queued write of the cluster (piggyback) or entered in the
// queue while the store reads.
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

