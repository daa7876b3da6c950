// The background writer of merged cycle images (see bp_cycle_writer.h).
#include "vuridodid/lib/engine/index/bp_cycle_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode_internal.h"

// Moves whole-cycle writes onto one thread through a mutex-guarded queue of job records. Submit
// appends a job and wakes the thread; the thread takes jobs from the front, writes each with the
// mutex released, then publishes the result under it. Wait blocks on the job's own flag and frees
// the record, so each job needs exactly one wait, made before destroy deletes the shared state.
struct bp_cycle_write_job_t {
  const bp_cycle_env_t *env;
  bp_cycle_t *image;
  error_stack_t *error;
  bool done;
};

struct bp_cycle_writer_t {
  std::mutex mutex;
  std::condition_variable work;  // a job queued, or stop
  std::condition_variable done;  // a job finished
  std::deque<bp_cycle_write_job_t *> queue;
  bool stop = false;
  std::thread thread;
};

namespace {

void run(bp_cycle_writer_t *w) {
  std::unique_lock<std::mutex> hold(w->mutex);
  for (;;) {
    w->work.wait(hold, [w] { return w->stop || !w->queue.empty(); });
    // The wait above ended, so an empty queue means stop was set; jobs still queued at stop are
    // run first.
    if (w->queue.empty()) return;
    bp_cycle_write_job_t *job = w->queue.front();
    w->queue.pop_front();
    // The write runs unlocked so that submitters need not wait for the disk.
    hold.unlock();
    error_stack_t *e = bp_cycle_mode_write(job->env, job->image);
    bp_cycle_free(job->image);
    job->image = nullptr;
    hold.lock();
    job->error = e;
    // Set last: once the mutex is released, a waiter that sees it may delete the job.
    job->done = true;
    // Waiters for different jobs share this condition, so all must wake and recheck their own
    // flag.
    w->done.notify_all();
  }
}

}  // namespace

error_stack_t *bp_cycle_writer_create(bp_cycle_writer_t **out) {
  *out = nullptr;
  auto *w = new (std::nothrow) bp_cycle_writer_t;
  if (w == nullptr) return bp_error_resources();
  try {
    w->thread = std::thread(run, w);
  } catch (...) {
    delete w;
    return bp_error_resources();
  }
  *out = w;
  return nullptr;
}

void bp_cycle_writer_destroy(bp_cycle_writer_t *w) {
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(w->mutex);
    w->stop = true;
  }
  w->work.notify_all();
  w->thread.join();
  delete w;
}

bp_cycle_write_job_t *bp_cycle_writer_submit(bp_cycle_writer_t *w, const bp_cycle_env_t *env, bp_cycle_t *image) {
  auto *job = new bp_cycle_write_job_t{env, image, nullptr, false};
  {
    std::lock_guard<std::mutex> hold(w->mutex);
    w->queue.push_back(job);
  }
  w->work.notify_one();
  return job;
}

error_stack_t *bp_cycle_writer_wait(bp_cycle_writer_t *w, bp_cycle_write_job_t *job) {
  std::unique_lock<std::mutex> hold(w->mutex);
  w->done.wait(hold, [job] { return job->done; });
  hold.unlock();
  error_stack_t *e = job->error;
  delete job;
  return e;
}
