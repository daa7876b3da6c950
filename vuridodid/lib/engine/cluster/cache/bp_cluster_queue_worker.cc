// The cluster I/O queue's "clu_queue_bg" threads (see bp_cluster_queue.h):
// header appends first and one at a time, else the oldest pending entry;
// a written body hands its waiting header on and its buffer to the spares.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue.h"

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue_internal.h"

namespace bp_cqueue {

namespace {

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


}  // namespace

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

}  // namespace bp_cqueue
