// bp_blocklet_verifier: batches checked on workers (see the header).
//
// Invariants, under the mutex: runs of kRun blocklets from 0 up to next are
// taken, busy of them still being checked; the batch is done when next has
// passed count and busy is 0. Each run goes through
// bp_parsed_blocklet_verify_many as one call, so the many-buffer hash still
// sees several buffers at once on every thread.
#include "vuridodid/lib/parse/bp_blocklet_verifier.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/wake_slot.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

const uint64_t kRun = 8;  // blocklets per take: the MD5 kernel's lanes

}  // namespace

struct bp_blocklet_verifier_t {
  std::mutex mutex;
  // One slot per worker and one for the thread running the batch: a wake
  // never waits for a thread woken before and not yet run.
  std::vector<wake_slot_t> workers;
  wake_slot_t runner;
  std::vector<std::thread> threads;
  bool stop = false;
  bp_parsed_blocklet_t *const *blocklets = nullptr;
  signature_t *signature = nullptr;
  bool decompress = false;
  uint8_t *ok = nullptr;
  uint64_t count = 0, next = 0, busy = 0;

  // Called with the lock held and next < count; returns with it held.
  void check_taken(std::unique_lock<std::mutex> &lock) {
    const uint64_t first = next;
    const uint64_t n = std::min(kRun, count - first);
    next += n;
    busy++;
    bp_parsed_blocklet_t *const *run = blocklets + first;
    signature_t *sg = signature;
    const bool open = decompress;
    uint8_t *out = ok + first;
    lock.unlock();
    bp_parsed_blocklet_verify_many(nullptr, run, n, sg, open, out);
    lock.lock();
    if (--busy == 0 && next >= count) runner.wake();
  }
  void run_worker(wake_slot_t *slot) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      while (!stop && next >= count) slot->sleep(lock);
      if (stop) break;
      check_taken(lock);
    }
  }
};

bp_blocklet_verifier_t *bp_blocklet_verifier_create(uint32_t workers) {
  auto *v = new bp_blocklet_verifier_t();
  v->workers = std::vector<wake_slot_t>(workers);
  for (uint32_t k = 0; k < workers; k++) v->threads.emplace_back([v, k] { v->run_worker(&v->workers[k]); });
  return v;
}

void bp_blocklet_verifier_destroy(bp_blocklet_verifier_t *v) {
  if (v == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(v->mutex);
    v->stop = true;
    for (wake_slot_t &w : v->workers) w.wake();
  }
  for (std::thread &t : v->threads) t.join();
  delete v;
}

void bp_blocklet_verifier_run(bp_blocklet_verifier_t *v, bp_parsed_blocklet_t *const *blocklets,
                              uint64_t count, signature_t *signature, bool decompress, uint8_t *ok) {
  if (v->threads.empty() || count <= kRun) {  // waking a worker would cost more
    bp_parsed_blocklet_verify_many(nullptr, blocklets, count, signature, decompress, ok);
    return;
  }
  std::unique_lock<std::mutex> lock(v->mutex);
  v->blocklets = blocklets;
  v->signature = signature;
  v->decompress = decompress;
  v->ok = ok;
  v->count = count;
  v->next = 0;
  // As many workers as there are runs beyond the one this thread takes.
  uint64_t spare = (count + kRun - 1) / kRun - 1;
  for (wake_slot_t &w : v->workers)
    if (spare > 0 && w.wake()) spare--;
  while (v->next < v->count) v->check_taken(lock);
  while (v->busy != 0) v->runner.sleep(lock);
  v->blocklets = nullptr;
  v->ok = nullptr;
  v->count = v->next = 0;
}
