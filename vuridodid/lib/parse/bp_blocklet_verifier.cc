// bp_blocklet_verifier: batches checked on workers (see the header).
//
// Invariants, under the mutex: runs of kRun blocklets from 0 up to next are
// taken, busy of them still being checked; the batch is done when next has
// passed count and busy is 0. Each run goes through
// bp_parsed_blocklet_verify_many as one call, so the many-buffer hash still
// sees several buffers at once on every thread.
#include "vuridodid/lib/parse/bp_blocklet_verifier.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

const uint64_t kRun = 8;  // blocklets per take: the MD5 kernel's lanes

}  // namespace

struct bp_blocklet_verifier_t {
  std::mutex mutex;
  std::condition_variable work_ready, done_changed;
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
    if (--busy == 0 && next >= count) done_changed.notify_all();
  }
  void run_worker() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return stop || next < count; });
      if (stop) break;
      check_taken(lock);
    }
  }
};

bp_blocklet_verifier_t *bp_blocklet_verifier_create(uint32_t workers) {
  auto *v = new bp_blocklet_verifier_t();
  for (uint32_t k = 0; k < workers; k++) v->threads.emplace_back([v] { v->run_worker(); });
  return v;
}

void bp_blocklet_verifier_destroy(bp_blocklet_verifier_t *v) {
  if (v == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(v->mutex);
    v->stop = true;
  }
  v->work_ready.notify_all();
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
  v->work_ready.notify_all();
  while (v->next < v->count) v->check_taken(lock);
  v->done_changed.wait(lock, [&] { return v->busy == 0; });
  v->blocklets = nullptr;
  v->ok = nullptr;
  v->count = v->next = 0;
}
