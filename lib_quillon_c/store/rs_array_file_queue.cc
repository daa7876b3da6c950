// rs_array_file_queue: worker threads running array-file I/O by ticket.
//
// One mutex guards the jobs, the counters and the stop flag; one condition
// is broadcast on every submission, every finished job and at stop, and
// both workers and waiters wait on it.  Jobs run outside the mutex.
#include "lib_quillon_c/store/rs_array_file_queue.h"

#include <algorithm>
#include <cstddef>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/rs_wrap.h"

namespace {

// Copies the caller's job to the heap, where the queue owns it until a worker finishes it or a
// wait or destroy collects it. Only the pointers are copied, so the file, buffer, statistics and
// short flag must stay valid until the ticket has been waited for.
void submit(array_file_queue_t *q, const array_file_queue_job_t &proto) {
  rs_array_file_queue_check(q);
  auto *job = static_cast<array_file_queue_job_t *>(mem_alloc(sizeof(array_file_queue_job_t)));
  *job = proto;
  job->state = ARRAY_FILE_QUEUE_QUEUED;
  job->failure = nullptr;
  rs_mutex_lock(q->mutex);
  q->jobs.push_back(job);
  q->queued++;
  // Workers and waiters share the condition, so waking just one thread could pick a waiter and
  // leave the job lying.
  condition_broadcast(q->condition);
  rs_mutex_unlock(q->mutex);
}

// Runs without the queue mutex, so slow I/O does not block submissions or other workers. The I/O
// goes to the partial calls, whose byte lengths need not be whole records.
error_stack_t *run_job(array_file_queue_job_t *job) {
  switch (job->kind) {
    case ARRAY_FILE_QUEUE_READ:
      return rs_array_file_read_partial(job->file, job->statistics, job->record, job->offset,
                                        job->short_flag, job->buffer, job->length);
    case ARRAY_FILE_QUEUE_WRITE:
      return rs_array_file_write_partial(job->file, job->statistics, job->record, job->offset,
                                         job->buffer, job->length);
    case ARRAY_FILE_QUEUE_SYNC:
      return rs_array_file_sync_data(job->file);
    default:
      RS_FAIL("Invalid entry type.");
      return nullptr;
  }
}

// Searches by pointer, since positions may have shifted while the job ran unlocked. The caller
// must hold the mutex and still owns the job's memory.
bool remove_job(array_file_queue_t *q, array_file_queue_job_t *job) {
  auto it = std::find(q->jobs.begin(), q->jobs.end(), job);
  if (it == q->jobs.end()) return false;
  q->jobs.erase(it);
  return true;
}

void rs_array_file_queue_worker(void *argument) {
  auto *q = static_cast<array_file_queue_t *>(argument);
  rs_mutex_lock(q->mutex);
  for (;;) {
    // Stop is tested before the queue, so jobs still queued at that moment are not started;
    // rs_array_file_queue_wait reports them as errors.
    if (q->stop) break;
    if (q->queued == 0) {
      condition_wait(q->condition);
      continue;
    }
    array_file_queue_job_t *job = nullptr;
    // The oldest queued job is taken first. With several workers, jobs start in submission order
    // but may finish in any order.
    for (array_file_queue_job_t *j : q->jobs) {
      if (j->state == ARRAY_FILE_QUEUE_QUEUED) {
        job = j;
        break;
      }
    }
    if (job == nullptr) {  // counts out of step with the jobs: a fault of ours
      RS_FAIL("Entry not in the array.");
      q->queued = 0;
      continue;
    }
    // The state changes before the mutex is released, so no other worker can take the same job.
    job->state = ARRAY_FILE_QUEUE_RUNNING;
    q->active++;
    q->queued--;
    rs_mutex_unlock(q->mutex);
    error_stack_t *failure = run_job(job);
    rs_mutex_lock(q->mutex);
    if (failure != nullptr) {
      // A failed job stays in the list to carry its error to the waiter, while a successful one is
      // removed at once. A ticket without jobs in the list therefore means success.
      job->failure = failure;
      job->state = ARRAY_FILE_QUEUE_FAILED;
    } else {
      if (!remove_job(q, job)) RS_FAIL("Entry not in the array.");
      mem_free(job);
    }
    q->active--;
    condition_broadcast(q->condition);
  }
  rs_mutex_unlock(q->mutex);
}

// Queued and running jobs keep a ticket busy; failed ones are finished and only wait to be
// collected. The caller holds the mutex.
bool ticket_busy(const array_file_queue_t *q, uint64_t ticket) {
  for (const array_file_queue_job_t *j : q->jobs) {
    if (j->ticket == ticket && j->state != ARRAY_FILE_QUEUE_FAILED) return true;
  }
  return false;
}

}  // namespace

void rs_array_file_queue_check(const array_file_queue_t *q) {
  if (q == nullptr) {
    RS_FAIL("Array file queue is NULL.");
    return;
  }
  if (q->magic1 != ARRAY_FILE_QUEUE_MAGIC1) RS_FAIL("Array file queue MAG1.");
  if (q->magic2 != ARRAY_FILE_QUEUE_MAGIC2) RS_FAIL("Array file queue MAG2.");
}

error_stack_t *rs_array_file_queue_create(log_t *log, uint32_t thread_count, const char *owner,
                                          array_file_queue_t **out) {
  *out = nullptr;
  if (thread_count == 0) {
    RS_FAIL("Thread count is 0.");
    return es_new(50003, "Thread count is 0.");
  }
  auto *q = new array_file_queue_t();
  q->magic1 = ARRAY_FILE_QUEUE_MAGIC1;
  q->magic2 = ARRAY_FILE_QUEUE_MAGIC2;
  q->threads.reserve(thread_count);
  q->jobs.reserve(thread_count);
  error_stack_t *e = rs_wrap_mutex_create_printf(nullptr, log, &q->mutex, "%s (%s)",
                                                 "Array File Queue Mutex", owner ? owner : "");
  if (e == nullptr) e = rs_wrap_condition_create(nullptr, log, &q->condition, q->mutex);
  for (uint32_t i = 0; e == nullptr && i < thread_count; i++) {
    thread_t *t = nullptr;
    e = rs_wrap_thread_launch(nullptr, log, &t, rs_array_file_queue_worker, q, "array_file_queue");
    if (e == nullptr) q->threads.push_back(t);
  }
  if (e != nullptr) {
    // Threads are launched only after the condition exists, so without one there is nothing to
    // stop. With one, stop also joins the threads launched before the failure.
    if (q->condition != nullptr) {
      rs_array_file_queue_stop(q);
      condition_destroy(q->condition);
    }
    if (q->mutex != nullptr) rs_mutex_destroy(q->mutex);
    q->magic1 = ARRAY_FILE_QUEUE_MAGIC1_FREED;
    q->magic2 = ARRAY_FILE_QUEUE_MAGIC2_FREED;
    delete q;
    return e;
  }
  *out = q;
  return nullptr;
}

// Waits for a moment when no job runs and sets the flag under the same lock, so no job can be
// running once stop is set. Workers keep taking jobs until then. A second call finds no threads
// left to join, which lets destroy follow an explicit stop.
void rs_array_file_queue_stop(array_file_queue_t *q) {
  rs_array_file_queue_check(q);
  rs_mutex_lock(q->mutex);
  while (q->active != 0) condition_wait(q->condition);
  q->stop = 1;
  condition_broadcast(q->condition);
  // The mutex must be released before joining, because the workers need it to see the flag and
  // leave.
  rs_mutex_unlock(q->mutex);
  for (thread_t *t : q->threads) rs_thread_join(t);
  q->threads.clear();
}

void rs_array_file_queue_destroy(array_file_queue_t *q) {
  if (q == nullptr) return;
  rs_array_file_queue_stop(q);
  // Jobs never run or never collected go with the queue.
  for (array_file_queue_job_t *j : q->jobs) {
    es_free(j->failure);
    mem_free(j);
  }
  q->jobs.clear();
  condition_destroy(q->condition);
  rs_mutex_destroy(q->mutex);
  q->magic1 = ARRAY_FILE_QUEUE_MAGIC1_FREED;
  q->magic2 = ARRAY_FILE_QUEUE_MAGIC2_FREED;
  delete q;
}

// Several jobs may share one ticket, and a single wait then covers them all.
uint64_t rs_array_file_queue_new_ticket(array_file_queue_t *q) {
  rs_array_file_queue_check(q);
  rs_mutex_lock(q->mutex);
  uint64_t t = ++q->ticket_counter;
  rs_mutex_unlock(q->mutex);
  return t;
}

void rs_array_file_queue_write(array_file_queue_t *q, uint64_t ticket, array_file_t *file,
                               io_stat_t *statistics, uint64_t record, uint32_t offset,
                               const void *buffer, uint64_t length) {
  array_file_queue_job_t job{};
  job.ticket = ticket;
  job.kind = ARRAY_FILE_QUEUE_WRITE;
  job.file = file;
  job.statistics = statistics;
  // One job struct serves both directions, so its buffer is not const; the write path only hands
  // it on as const again.
  job.buffer = const_cast<void *>(buffer);
  job.length = length;
  job.record = record;
  job.offset = offset;
  submit(q, job);
}

void rs_array_file_queue_read(array_file_queue_t *q, uint64_t ticket, array_file_t *file,
                              io_stat_t *statistics, uint64_t record, uint32_t offset,
                              uint8_t *short_flag, void *buffer, uint64_t length) {
  array_file_queue_job_t job{};
  job.ticket = ticket;
  job.kind = ARRAY_FILE_QUEUE_READ;
  job.file = file;
  job.statistics = statistics;
  job.buffer = buffer;
  job.length = length;
  job.record = record;
  job.offset = offset;
  job.short_flag = short_flag;
  submit(q, job);
}

// A sync is not ordered after writes queued earlier: another worker can run it while they are
// still in progress. To cover those writes, wait for their ticket before submitting the sync.
void rs_array_file_queue_sync(array_file_queue_t *q, uint64_t ticket, array_file_t *file) {
  array_file_queue_job_t job{};
  job.ticket = ticket;
  job.kind = ARRAY_FILE_QUEUE_SYNC;
  job.file = file;
  submit(q, job);
}

// Blocks until no job of the ticket is queued or running, or the queue stops, then collects what
// is left. The first error in submission order is returned and belongs to the caller; the others
// are freed. Collecting removes the jobs, so a second wait on the same ticket returns null.
error_stack_t *rs_array_file_queue_wait(array_file_queue_t *q, uint64_t ticket) {
  rs_array_file_queue_check(q);
  rs_mutex_lock(q->mutex);
  while (!q->jobs.empty() && ticket_busy(q, ticket) && !q->stop) condition_wait(q->condition);
  error_stack_t *result = nullptr;
  for (size_t i = 0; i < q->jobs.size();) {
    array_file_queue_job_t *j = q->jobs[i];
    if (j->ticket != ticket) {
      i++;
      continue;
    }
    // Only after a stop can a job of the ticket still be queued: it never ran.
    if (j->state == ARRAY_FILE_QUEUE_RUNNING) RS_FAIL("Job is still active.");
    error_stack_t *failure = j->failure;
    if (j->state == ARRAY_FILE_QUEUE_QUEUED) {
      // Its I/O never happened: the waiter must not take it for done.
      q->queued--;
      failure = es_new(-1, "Array file queue stopped before the job ran.");
    }
    if (result == nullptr) {
      result = failure;
    } else {
      es_free(failure);
    }
    // The next job moves into position i, so the index is not advanced here.
    q->jobs.erase(q->jobs.begin() + static_cast<std::ptrdiff_t>(i));
    mem_free(j);
  }
  rs_mutex_unlock(q->mutex);
  return result;
}
