// bp_blocklet_compressor: blocklets compressed on workers (see the header).
//
// Invariants, under the mutex: blocklets [0, next) are taken, each either
// done or being compressed (busy counts those); nothing at or past
// released + window is taken, so the slot a worker writes (i mod window)
// never holds a blocklet the caller may still be sending. Each thread has
// its own compression object and working buffer (a compressor serves one
// thread at a time).
#include "vuridodid/lib/parse/bp_blocklet_compressor.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/wake_slot.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

// Blocklets compressed ahead of the one waited for, per thread compressing.
const uint64_t kAheadPerThread = 32;

struct tools_t {
  compress_t *compressor = nullptr;
  std::vector<uint8_t> work;
};

}  // namespace

struct bp_blocklet_compressor_t {
  uint32_t algorithm = 0, header_version = 0;
  uint64_t max_length = 0, window = 0;
  std::mutex mutex;
  // One slot per worker and one for the caller, the only thread that waits
  // for a blocklet: a wake never waits for a thread woken before and not
  // yet run.
  std::vector<wake_slot_t> sleepers;
  wake_slot_t caller;
  std::vector<std::thread> threads;
  bool stop = false;
  bp_parsed_blocklet_t *blocklets = nullptr;
  const uint8_t *skip = nullptr;
  uint64_t count = 0, next = 0, released = 0, busy = 0;
  std::vector<uint8_t> done;
  std::vector<error_stack_t *> errors;
  std::vector<std::vector<uint8_t>> slots;
  tools_t own;  // the caller's

  bool can_take() const { return next < count && next < released + window; }
  void make_tools(tools_t *t) {
    t->compressor = compress_new(algorithm, header_version);
    t->work.assign(static_cast<size_t>(max_length) + 4, 0);
  }
  // Called with the lock held; returns with it held.
  void compress_taken(std::unique_lock<std::mutex> &lock, tools_t *t) {
    const uint64_t i = next++;
    busy++;
    bp_parsed_blocklet_t *b = blocklets + i;
    const bool left = skip != nullptr && skip[i];
    std::vector<uint8_t> &slot = slots[i % window];
    lock.unlock();
    error_stack_t *e = nullptr;
    if (!left)
      e = bp_parsed_blocklet_compress(b, t->compressor, header_version, t->work.data(), t->work.size(),
                                      slot.data(), slot.size(), nullptr);
    lock.lock();
    errors[i] = e;
    done[i] = 1;
    busy--;
    caller.wake();
  }
  void wait_done(std::unique_lock<std::mutex> &lock) { caller.sleep(lock); }
  // A wake-up is a system call, made only for a worker asleep.
  void wake_workers() {
    if (!can_take()) return;
    for (wake_slot_t &w : sleepers) w.wake();
  }
  void run_worker(wake_slot_t *slot) {
    tools_t t;
    make_tools(&t);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      while (!stop && !can_take()) slot->sleep(lock);
      if (stop) break;
      compress_taken(lock, &t);
    }
    lock.unlock();
    compress_free(t.compressor);
  }
  void drop_run(std::unique_lock<std::mutex> &lock) {
    while (busy != 0) wait_done(lock);
    for (error_stack_t *&e : errors) {
      es_free(e);
      e = nullptr;
    }
    count = next = released = 0;
  }
};

bp_blocklet_compressor_t *bp_blocklet_compressor_create(uint32_t algorithm,
                                                        uint32_t header_version,
                                                        uint64_t max_length, uint32_t workers) {
  auto *c = new bp_blocklet_compressor_t();
  c->algorithm = algorithm;
  c->header_version = header_version;
  c->max_length = max_length;
  c->window = kAheadPerThread * (workers + 1);
  c->slots.resize(static_cast<size_t>(c->window));
  for (auto &slot : c->slots) slot.assign(static_cast<size_t>(max_length) + 64, 0);
  c->make_tools(&c->own);
  c->sleepers = std::vector<wake_slot_t>(workers);
  for (uint32_t k = 0; k < workers; k++) c->threads.emplace_back([c, k] { c->run_worker(&c->sleepers[k]); });
  return c;
}

void bp_blocklet_compressor_destroy(bp_blocklet_compressor_t *c) {
  if (c == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(c->mutex);
    c->drop_run(lock);
    c->stop = true;
    for (wake_slot_t &w : c->sleepers) w.wake();
  }
  for (std::thread &t : c->threads) t.join();
  compress_free(c->own.compressor);
  delete c;
}

void bp_blocklet_compressor_start(bp_blocklet_compressor_t *c, bp_parsed_blocklet_t *blocklets,
                                  const uint8_t *skip, uint64_t count) {
  {
    std::unique_lock<std::mutex> lock(c->mutex);
    c->drop_run(lock);
    c->blocklets = blocklets;
    c->skip = skip;
    c->count = count;
    c->done.assign(static_cast<size_t>(count), 0);
    c->errors.assign(static_cast<size_t>(count), nullptr);
    c->wake_workers();
  }
}

error_stack_t *bp_blocklet_compressor_wait(bp_blocklet_compressor_t *c, uint64_t i) {
  std::unique_lock<std::mutex> lock(c->mutex);
  if (i >= c->count) return es_new(ES_CODE_INVALID_ARGUMENT, "No such blocklet in the run.");
  if (i > c->released) {
    c->released = i;  // the window moves on: workers may take more
    c->wake_workers();
  }
  while (c->done[i] == 0) {
    if (c->can_take()) c->compress_taken(lock, &c->own);  // in order, up to i
    else c->wait_done(lock);
  }
  error_stack_t *e = c->errors[i];
  c->errors[i] = nullptr;
  return e;
}
