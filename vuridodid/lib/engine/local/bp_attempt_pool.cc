// The attempt pool (see bp_attempt_pool.h).
//
// Invariants, under the pool mutex: an item's state moves only forward
// (unoffered or pending, then working or dropped, then done); only the
// worker that set it to working writes its attempt and block; a run is in
// the pool's list from begin to end, and a worker takes only pending items.
#include "vuridodid/lib/engine/local/bp_attempt_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

namespace {

enum item_state : uint32_t { UNOFFERED = 0, PENDING = 1, WORKING = 2, DROPPED = 3, DONE = 4 };

struct item_t {
  uint32_t state = UNOFFERED;
  const uint8_t *data = nullptr;
  uint64_t length = 0;
  std::vector<uint8_t> block;
  bp_cluster_attempt_t attempt{};
};

}  // namespace

struct bp_attempt_run_t {
  bp_attempt_pool_t *pool;
  std::vector<item_t> items;
  uint64_t next;  // no pending item before it
  uint64_t working;
};

struct bp_attempt_pool_t {
  uint32_t function;
  mutex_t *mutex = nullptr;
  condition_t *condition = nullptr;
  std::vector<thread_t *> threads;
  std::vector<bp_attempt_run_t *> runs;
  bool stop = false;
  uint64_t used = 0;
  std::atomic<uint64_t> offers{0};  // counts offers, read without the mutex
};

namespace {

// Under the mutex: the first pending item of the oldest run that has one.
bool find_pending(bp_attempt_pool_t *p, bp_attempt_run_t **run, uint64_t *i) {
  for (bp_attempt_run_t *r : p->runs) {
    while (r->next < r->items.size() && r->items[r->next].state != PENDING) {
      if (r->items[r->next].state != UNOFFERED) r->next++;
      else break;
    }
    for (uint64_t k = r->next; k < r->items.size(); k++)
      if (r->items[k].state == PENDING) {
        *run = r;
        *i = k;
        return true;
      }
  }
  return false;
}

void worker_main(void *argument) {
  auto *p = static_cast<bp_attempt_pool_t *>(argument);
  compress_t *compressor = bp_cluster_new_compressor(p->function);
  std::vector<uint8_t> element;
  rs_mutex_lock(p->mutex);
  while (true) {
    bp_attempt_run_t *r = nullptr;
    uint64_t i = 0;
    while (!p->stop && !find_pending(p, &r, &i)) {
      // A sleeping worker wakes long after an offer on a virtual machine,
      // often after the run it was offered for: watch briefly first.
      const uint64_t seen = p->offers.load(std::memory_order_acquire);
      rs_mutex_unlock(p->mutex);
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (p->offers.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();  // the core stays free for any other thread that wants it
      rs_mutex_lock(p->mutex);
      if (p->offers.load(std::memory_order_acquire) != seen || p->stop) continue;
      if (find_pending(p, &r, &i)) break;
      condition_wait(p->condition);
    }
    if (p->stop) break;
    item_t *item = &r->items[i];
    item->state = WORKING;
    r->working++;
    rs_mutex_unlock(p->mutex);
    element.resize(item->length + 4);
    item->block.resize(std::max<uint64_t>(item->length, 1));
    bp_cluster_attempt_compression(compressor, p->function, item->data, item->length, element.data(),
                                   item->block.data(), &item->attempt);
    rs_mutex_lock(p->mutex);
    item->state = DONE;
    r->working--;
    condition_broadcast(p->condition);
  }
  rs_mutex_unlock(p->mutex);
  compress_free(compressor);
}

void stop_workers(bp_attempt_pool_t *p) {
  rs_mutex_lock(p->mutex);
  p->stop = true;
  condition_broadcast(p->condition);
  rs_mutex_unlock(p->mutex);
  for (thread_t *t : p->threads) rs_thread_join(t);
  p->threads.clear();
}

void free_pool(bp_attempt_pool_t *p) {
  if (p->condition != nullptr) condition_destroy(p->condition);
  if (p->mutex != nullptr) rs_mutex_destroy(p->mutex);
  delete p;
}

}  // namespace

error_stack_t *bp_attempt_pool_create(log_t *log, uint32_t workers, uint32_t function,
                                      bp_attempt_pool_t **out) {
  *out = nullptr;
  auto *p = new bp_attempt_pool_t();
  p->function = function;
  error_stack_t *e = bp_mutex_create(log, &p->mutex, BP_ATTEMPT_POOL_MUTEX_LEVEL, "attempt pool mutex");
  if (e == nullptr) e = bp_condition_create(log, p->mutex, &p->condition);
  for (uint32_t i = 0; e == nullptr && i < workers; i++) {
    thread_t *t = nullptr;
    e = bp_thread_create(log, worker_main, p, "attempt_pool", &t);
    if (e == nullptr) p->threads.push_back(t);
  }
  if (e != nullptr) {
    if (p->condition != nullptr) stop_workers(p);
    free_pool(p);
    return e;
  }
  *out = p;
  return nullptr;
}

void bp_attempt_pool_destroy(bp_attempt_pool_t *p) {
  if (p == nullptr) return;
  RS_ASSERT(p->runs.empty(), "Attempt pool destroyed with a run open.");
  stop_workers(p);
  free_pool(p);
}

uint32_t bp_attempt_pool_workers(const bp_attempt_pool_t *p) {
  return static_cast<uint32_t>(p->threads.size());
}

uint64_t bp_attempt_pool_used(bp_attempt_pool_t *p) {
  rs_mutex_lock(p->mutex);
  const uint64_t n = p->used;
  rs_mutex_unlock(p->mutex);
  return n;
}

bp_attempt_run_t *bp_attempt_run_begin(bp_attempt_pool_t *p, uint64_t count) {
  auto *r = new bp_attempt_run_t();
  r->pool = p;
  r->items.resize(count);
  r->next = 0;
  r->working = 0;
  if (!p->threads.empty()) {
    rs_mutex_lock(p->mutex);
    p->runs.push_back(r);
    rs_mutex_unlock(p->mutex);
  }
  return r;
}

void bp_attempt_run_offer(bp_attempt_run_t *r, uint64_t i, const void *data, uint64_t length) {
  bp_attempt_pool_t *p = r->pool;
  RS_ASSERT(i < r->items.size(), "Attempt beyond the run.");
  if (p->threads.empty() || data == nullptr || length == 0) return;
  rs_mutex_lock(p->mutex);
  item_t *item = &r->items[i];
  if (item->state == UNOFFERED) {
    item->data = static_cast<const uint8_t *>(data);
    item->length = length;
    item->state = PENDING;
    p->offers.fetch_add(1, std::memory_order_release);
    condition_broadcast(p->condition);
  }
  rs_mutex_unlock(p->mutex);
}

const bp_cluster_attempt_t *bp_attempt_run_take(bp_attempt_run_t *r, uint64_t i, const void *data,
                                                uint64_t length) {
  bp_attempt_pool_t *p = r->pool;
  if (i >= r->items.size() || p->threads.empty()) return nullptr;
  rs_mutex_lock(p->mutex);
  item_t *item = &r->items[i];
  if (item->state == PENDING) item->state = DROPPED;
  // An attempt being made ends within microseconds; a sleep on the
  // condition could take longer to wake from than the attempt takes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  while (item->state == WORKING && std::chrono::steady_clock::now() < until) {
    rs_mutex_unlock(p->mutex);
    std::this_thread::yield();
    rs_mutex_lock(p->mutex);
  }
  while (item->state == WORKING) condition_wait(p->condition);
  const bool usable = item->state == DONE && item->data == data && item->length == length;
  if (usable) p->used++;
  rs_mutex_unlock(p->mutex);
  return usable ? &item->attempt : nullptr;
}

void bp_attempt_run_end(bp_attempt_run_t *r) {
  bp_attempt_pool_t *p = r->pool;
  if (!p->threads.empty()) {
    rs_mutex_lock(p->mutex);
    for (item_t &item : r->items)
      if (item.state == PENDING) item.state = DROPPED;
    while (r->working > 0) condition_wait(p->condition);
    p->runs.erase(std::find(p->runs.begin(), p->runs.end(), r));
    rs_mutex_unlock(p->mutex);
  }
  delete r;
}
