// The work queue (see bp_work_queue.h).
//
// Invariants under the mutex: the list is ordered by priority (high first),
// by arrival within one; an entry with threads > 0 is never freed; a
// Completed entry leaves the list as soon as no worker is on it; active is
// the sum of the entries' threads and never above thread_count.
#include "vuridodid/lib/base/bp_work_queue.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/datetime.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"

namespace {

// ---------------------------------------------------------------- routines

const char kRcvolStub[] = "Verify references online is not supported by this build.";

// If RS_FAIL returns, the Completed result makes the worker drop the entry, so the stub is not
// called for it over and over.
uint32_t rcvol_execute(void *, log_t *) {
  RS_FAIL(kRcvolStub);
  return BP_WORK_COMPLETED;
}
void rcvol_progress(void *, uint64_t *done, uint64_t *remaining) {
  RS_FAIL(kRcvolStub);
  *done = 0;
  *remaining = 0;
}
// A nonzero answer means "not the same job", so bp_work_queue_add would never merge two entries of
// this type.
int rcvol_compare(void *, void *) {
  RS_FAIL(kRcvolStub);
  return 1;
}
void rcvol_merge(void *, void *) { RS_FAIL(kRcvolStub); }
void rcvol_release(void *, log_t *) { RS_FAIL(kRcvolStub); }

const bp_work_routines_t kRcvolRoutines = {rcvol_execute, rcvol_progress, rcvol_compare,
                                           rcvol_merge, rcvol_release};

// Indexed by work type, so the slots must keep the order of the BP_WORK_TYPE values. Readers take
// no lock, so a slot must not change while another thread may be adding jobs.
const bp_work_routines_t *g_routines[BP_WORK_TYPE_COUNT] = {nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, &kRcvolRoutines};

// These three name arrays are indexed by the enum values in the header. A new type, priority or
// status needs its name at the same position, or the lookups further down return the wrong text.
const char *const kTypeNames[BP_WORK_TYPE_COUNT] = {"TS", "VC", "SCF", "SBF", "BTR", "RCVOL"};
const char *const kPriorityNames[] = {"Low", "Normal", "High"};
const char *const kStatusNames[] = {"Continue", "WouldBlock", "Completed"};

// An entry is queued only when all five pointers are set, so the later calls through
// entry->routines need no null test.
bool routines_complete(const bp_work_routines_t *r) {
  return r != nullptr && r->execute != nullptr && r->progress != nullptr && r->compare != nullptr &&
         r->merge != nullptr && r->release != nullptr;
}

// ---------------------------------------------------------------- checks

void check_entry(const bp_work_entry_t *entry) {
  if (entry == nullptr) {
    RS_FAIL("Entry is NULL.");
    return;
  }
  // The two magics sit at the first and last field, so an overwrite from either side shows up.
  // remove_entry replaces both with the DEAD values, which makes a late use of a freed entry fail
  // here as long as its memory is not reused.
  RS_ASSERT(entry->magic1 == BP_WORK_ENTRY_MAGIC1, "Entry mag1.");
  RS_ASSERT(entry->magic2 == BP_WORK_ENTRY_MAGIC2, "Entry mag2.");
  RS_ASSERT(entry->status <= BP_WORK_COMPLETED, "Unknown work status.");
  RS_ASSERT(entry->type < BP_WORK_TYPE_COUNT, "Unknown work type.");
  RS_ASSERT(entry->priority <= BP_WORK_HIGH, "Unknown work priority.");
}

void check_thread(const bp_work_thread_t *t) {
  if (t == nullptr) {
    RS_FAIL("Work thread is NULL.");
    return;
  }
  RS_ASSERT(t->magic1 == BP_WORK_THREAD_MAGIC1, "Work thread mag1.");
  RS_ASSERT(t->magic2 == BP_WORK_THREAD_MAGIC2, "Work thread mag2.");
}

// Steps back from the embedded link to the entry that contains it. The result is meaningless for
// the list head, which is a bare link in the queue, so callers test for the end of the list first.
bp_work_entry_t *entry_of(link_t *link) {
  return reinterpret_cast<bp_work_entry_t *>(reinterpret_cast<char *>(link) -
                                             offsetof(bp_work_entry_t, link));
}

bp_work_entry_t *first_entry(bp_work_queue_t *q) {
  return link_is_empty(&q->entries) ? nullptr : entry_of(q->entries.forward);
}

bp_work_entry_t *next_entry(bp_work_queue_t *q, bp_work_entry_t *entry) {
  link_t *next = link_next(&q->entries, &entry->link);
  return next != nullptr ? entry_of(next) : nullptr;
}

// A linear scan with the mutex held. Null means the job has finished and left the list or was
// never queued; numbers are not reused, so an old number cannot find a newer job.
bp_work_entry_t *find_job(bp_work_queue_t *q, uint64_t job) {
  for (bp_work_entry_t *e = first_entry(q); e != nullptr; e = next_entry(q, e))
    if (e->job == job) return e;
  return nullptr;
}

// Idle workers, pausing workers, bp_work_queue_wait, bp_work_queue_cancel and stop all sleep on
// this one condition. Waking a single sleeper could pick one whose own test still fails, and the
// one that could go on would sleep on.
void wake(bp_work_queue_t *q) { condition_broadcast(q->condition); }

#define WQ_LOG(q, level, ...) BP_LOG((q)->log, level, __VA_ARGS__)

// With the mutex held; releases it around the handle's release.
void remove_entry(bp_work_queue_t *q, bp_work_entry_t *entry) {
  // The caller must have made sure that entry->threads is 0, because a worker that is still in
  // execute uses both the entry and its handle.
  check_entry(entry);
  if (q->entry_count == 0) {
    RS_FAIL("Entry count must be larger than 0.");
    return;
  }
  // The entry is unlinked before the mutex is released, so no other thread can find it while its
  // handle is being released. As the mutex is open for a while, callers must not rely on list
  // positions they read before this call.
  link_remove(&entry->link);
  --q->entry_count;
  RS_ASSERT((q->entry_count == 0) == link_is_empty(&q->entries), "Must be NULL for an empty list.");
  rs_mutex_unlock(q->mutex);
  entry->routines.release(entry->handle, q->log);
  entry->magic1 = BP_WORK_ENTRY_MAGIC1_DEAD;
  entry->magic2 = BP_WORK_ENTRY_MAGIC2_DEAD;
  mem_free(entry);
  rs_mutex_lock(q->mutex);
}

// The throttle pause after a step, mutex held. Sleeps in slices so that a
// throttle change or a stop is seen.
void throttle_pause(bp_work_queue_t *q, uint64_t step_ms) {
  // At 100 percent there is nothing to hold back, and at 0 the pause formula would divide by zero.
  // A step_ms of 0 marks a result other than Continue, or a step too short to measure.
  if (step_ms == 0 || q->throttle_percent == 0 || q->throttle_percent == 100) return;
  uint64_t pause = bp_work_queue_pause(q, step_ms);
  uint64_t waited = 0;
  // The worker has already left active, so its slot is free for another worker during the pause.
  // The target is worked out again after each wake: with 200 ms due, a wake after 80 ms and an
  // unchanged throttle, the next slice is 120 ms.
  while (pause > waited && !q->stopping) {
    uint64_t slice = pause - waited;
    WQ_LOG(q, LOG_LEVEL_DEBUG_1, "Work queue is waiting %" PRIu64 "ms.", (uint64_t)slice);
    uint64_t before = datetime_now_ms();
    // A false return ends the pause at once; only after a true return is the time slept measured
    // and the rest worked out.
    if (!condition_timed_wait(q->condition, slice)) return;
    uint64_t after = datetime_now_ms();
    // The subtraction below is unsigned, so a clock that went back would give a huge waited value;
    // the pause is given up instead.
    if (after < before) {
      WQ_LOG(q, LOG_LEVEL_DEBUG, "Time didn't increase monotonically. Skip waiting.");
      return;
    }
    waited += after - before;
    pause = bp_work_queue_pause(q, step_ms);
    WQ_LOG(q, LOG_LEVEL_DEBUG_1, "Work queue waited %" PRIu64 "ms before being woken up.",
           (uint64_t)waited);
  }
}

// Takes the step's result into the entry; mutex held.
void take_result(bp_work_queue_t *q, bp_work_entry_t *entry, uint32_t result) {
  // Keeps a cancel final: a step that was running when bp_work_queue_cancel set Completed may
  // still return Continue, and that must not bring the job back.
  if (entry->status >= BP_WORK_COMPLETED) return;  // cancelled meanwhile
  switch (result) {
    case BP_WORK_CONTINUE:
      entry->status = BP_WORK_CONTINUE;
      // This worker has left active and is about to look for work again, so one slot is counted
      // for it. With allowed 3 and active 1, 1 + 1 < 3 leaves room for another worker and the
      // sleepers are woken; with active 2 nobody is.
      if (q->active + 1 < q->allowed) wake(q);
      break;
    case BP_WORK_WOULD_BLOCK:
      // threads no longer includes this worker, so a value above 0 means that another one is still
      // in a step. Its result will set the status again, which is what ends the blocked state.
      if (entry->threads > 0) {
        entry->status = BP_WORK_WOULD_BLOCK;
        WQ_LOG(q, LOG_LEVEL_DEBUG_1, "Work entry is blocked.");
        bp_statistics_add(q->statistics, q->log, BP_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT, 1);
      } else {
        WQ_LOG(q, LOG_LEVEL_DEBUG_1,
               "The work entry is blocked without other threads working on it. Setting work "
               "entry status to continue.");
        bp_statistics_add(q->statistics, q->log, BP_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT, 1);
        // With nobody else on the entry, no later result could lift WouldBlock and workers would
        // skip the entry for good. Continue keeps it runnable.
        entry->status = BP_WORK_CONTINUE;
        if (q->active + 1 < q->allowed) wake(q);
      }
      break;
    case BP_WORK_COMPLETED:
      entry->status = BP_WORK_COMPLETED;
      break;
    default:
      RS_FAIL("Invalid entry status: %u. Status returned from execute function is %u.",
              entry->status, result);
      // An unknown result ends the job, as its routine cannot be relied on to make progress.
      entry->status = BP_WORK_COMPLETED;
      break;
  }
}

// One worker's loop: pick an entry under the mutex, run one step without it, then take the result
// under the mutex again. Several workers may be in steps of the same entry at once, so execute
// must allow parallel calls on one handle.
void thread_main(void *argument) {
  bp_work_thread_t *t = static_cast<bp_work_thread_t *>(argument);
  check_thread(t);
  bp_work_queue_t *q = t->queue;
  rs_mutex_lock(q->mutex);
  for (;;) {
    if (q->stopping) {
      // stop sleeps until active is 0. A worker back from its last step has lowered active and
      // comes through here, so this broadcast lets stop look again.
      wake(q);
      rs_mutex_unlock(q->mutex);
      return;
    }
    bp_work_entry_t *entry = nullptr;
    if (q->active < q->allowed) {
      // The scan starts at the head each time, so a High job added meanwhile is taken before the
      // next step of a Normal one. Blocked and Completed entries are passed over.
      for (bp_work_entry_t *e = first_entry(q); e != nullptr; e = next_entry(q, e)) {
        if (e->status == BP_WORK_CONTINUE) {
          entry = e;
          break;
        }
      }
    }
    if (entry == nullptr) {
      condition_wait(q->condition);
      continue;
    }
    // Both counters rise before the mutex is released: threads keeps the entry from being freed
    // during the step, and active holds the slot against allowed.
    ++entry->threads;
    ++q->active;
    RS_ASSERT(q->active <= q->thread_count && entry->threads <= q->thread_count,
              "Total active thread count or thread count per work entry should not be more than "
              "total thread count.");
    rs_mutex_unlock(q->mutex);
    uint64_t started = datetime_now_ms();
    uint32_t result = entry->routines.execute(entry->handle, q->log);
    // Only a step that leaves more to do is followed by a pause; after a blocked or completed
    // result the worker goes on at once.
    uint64_t step_ms = result == BP_WORK_CONTINUE ? datetime_now_ms() - started : 0;
    rs_mutex_lock(q->mutex);
    RS_ASSERT(entry->threads > 0, "Must have a thread executing this entry.");
    RS_ASSERT(q->active > 0, "Must have an active thread count.");
    --entry->threads;
    --q->active;
    WQ_LOG(q, LOG_LEVEL_DEBUG_1, "Current status of job %" PRIu64 " is: %u, execute returned: %u.",
           (uint64_t)entry->job, entry->status, result);
    take_result(q, entry, result);
    if (entry->status == BP_WORK_COMPLETED) {
      // Broadcasting before the removal is fine because the mutex is still held: when a waiter
      // gets it, remove_entry has already unlinked the entry. If other workers are still on the
      // entry, each of them broadcasts again when it returns.
      wake(q);
      if (entry->threads == 0) remove_entry(q, entry);
    }
    throttle_pause(q, step_ms);
  }
}

// Sets stopping, waits until no step executes, joins the workers.
void stop(bp_work_queue_t *q) {
  // Call without the mutex, since the join must let workers take it to see stopping. Entries left
  // in the list are not touched here.
  rs_mutex_lock(q->mutex);
  q->stopping = 1;
  wake(q);
  while (q->active > 0) condition_wait(q->condition);
  wake(q);
  rs_mutex_unlock(q->mutex);
  // Null when the queue has no worker array, which also makes a second call harmless after the
  // first has freed it.
  if (q->workers == nullptr) return;
  for (uint64_t i = 0; i < array_count(q->workers); ++i) {
    bp_work_thread_t *t = *static_cast<bp_work_thread_t **>(array_get(q->workers, i));
    check_thread(t);
    rs_thread_join(t->thread);
    t->magic1 = BP_WORK_THREAD_MAGIC1_DEAD;
    t->magic2 = BP_WORK_THREAD_MAGIC2_DEAD;
    mem_free(t);
  }
  array_free(q->workers);
  q->workers = nullptr;
}

void free_queue(bp_work_queue_t *q) {
  // Creation may have stopped halfway, so either pointer can be null. The condition was made on
  // the mutex and therefore goes first.
  if (q->condition != nullptr) condition_destroy(q->condition);
  if (q->mutex != nullptr) rs_mutex_destroy(q->mutex);
  q->magic1 = BP_WORK_QUEUE_MAGIC1_DEAD;
  q->magic2 = BP_WORK_QUEUE_MAGIC2_DEAD;
  mem_free(q);
}

uint64_t setting(const bp_work_queue_t *q, uint32_t id) {
  // A negative setting counts as 0, since the cast would otherwise turn it into a huge unsigned
  // number.
  int64_t v = bp_settings_get(q->settings, id);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

}  // namespace

// ---------------------------------------------------------------- table

void bp_work_queue_set_routines(uint32_t type, const bp_work_routines_t *routines) {
  if (type >= BP_WORK_TYPE_COUNT) {
    RS_FAIL("Unexpected work type: %u.", type);
    return;
  }
  // The pointer itself is stored, so the routines struct must outlive its use through the table.
  // Entries already queued hold their own copy and do not notice a change.
  g_routines[type] = routines;
}

// A refusal is a new error stack that the caller must free or pass on. Null does not prove that
// the type exists: an out-of-range number also gets null, so callers check the range separately.
error_stack_t *bp_work_queue_admit(uint32_t type) {
  if (type != BP_WORK_TYPE_RCVOL) return nullptr;
  return es_new(ES_CODE_NOT_SUPPORTED, "%s", kRcvolStub);
}

const bp_work_routines_t *bp_work_queue_routines(uint32_t type) {
  return type < BP_WORK_TYPE_COUNT ? g_routines[type] : nullptr;
}

const char *bp_work_queue_type_name(uint32_t type) {
  return type < BP_WORK_TYPE_COUNT ? kTypeNames[type] : "Unknown";
}

const char *bp_work_queue_priority_name(uint32_t priority) {
  return priority <= BP_WORK_HIGH ? kPriorityNames[priority] : "Unknown";
}

const char *bp_work_queue_status_name(uint32_t status) {
  return status <= BP_WORK_COMPLETED ? kStatusNames[status] : "Unknown";
}

// ---------------------------------------------------------------- queue

void bp_work_queue_check(const bp_work_queue_t *q) {
  if (q == nullptr) {
    RS_FAIL("Work queue is NULL.");
    return;
  }
  RS_ASSERT(q->magic1 == BP_WORK_QUEUE_MAGIC1, "Work queue MAG1.");
  RS_ASSERT(q->magic2 == BP_WORK_QUEUE_MAGIC2, "Work queue MAG2.");
}

// Rounding up keeps at least one worker running for a throttle above 0: 4 threads at 30 percent
// give (120 + 99) / 100 = 2. A throttle of 0 gives 0, and no worker starts a step.
uint64_t bp_work_queue_allowed(uint64_t thread_count, uint64_t throttle_percent) {
  return (throttle_percent * thread_count + 99) / 100;
}

uint64_t bp_work_queue_pause(const bp_work_queue_t *q, uint64_t step_ms) {
  if (q->throttle_percent == 0 || q->thread_count == 0) return 0;
  // The share of threads that may run, in percent and rounded up. As allowed was rounded up too,
  // share is not below the throttle while both fields belong together, so the unsigned subtraction
  // below cannot wrap.
  uint64_t share = (q->allowed * 100 + q->thread_count - 1) / q->thread_count;
  if (share < q->throttle_percent) {
    RS_FAIL("Throttled thread percent is smaller than throttled percent.");
    return 0;
  }
  // The pause makes up for the rounding in allowed. With 4 threads at 30 percent, allowed is 2 and
  // share 50, so a 300 ms step is followed by 300 * 20 / 30 = 200 ms. Two workers busy 300 of
  // every 500 ms come to 30 percent of four.
  double pause = static_cast<double>(step_ms) * static_cast<double>(share - q->throttle_percent) /
                 static_cast<double>(q->throttle_percent);
  return static_cast<uint64_t>(pause);
}

error_stack_t *bp_work_queue_create(bp_settings_t *settings, bp_statistics_t *statistics,
                                    log_t *log, bp_work_queue_t **queue) {
  *queue = nullptr;
  bp_work_queue_t *q = static_cast<bp_work_queue_t *>(mem_calloc(sizeof(bp_work_queue_t)));
  q->magic1 = BP_WORK_QUEUE_MAGIC1;
  q->log = log;
  q->settings = settings;
  q->statistics = statistics;
  // Numbering starts at 1 because 0 is what bp_work_queue_add returns on failure, and wait and
  // cancel reject it.
  q->next_job = 1;
  link_init(&q->entries);
  error_stack_t *e = bp_mutex_create(log, &q->mutex, BP_WORK_QUEUE_MUTEX_LEVEL, "Work queue mutex");
  if (e == nullptr) e = bp_condition_create(log, q->mutex, &q->condition);
  if (e != nullptr) {
    free_queue(q);
    return e;
  }
  // The thread count is read once and stays fixed for the life of the queue; only the throttle can
  // change later, through bp_work_queue_update_throttle.
  q->thread_count = setting(q, BP_SETTING_WORK_QUEUE_THREAD_COUNT);
  q->throttle_percent = setting(q, BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT);
  q->allowed = bp_work_queue_allowed(q->thread_count, q->throttle_percent);
  q->workers = array_new(sizeof(bp_work_thread_t *));
  // The workers start below and use the queue at once, so its fields are complete by this point.
  q->magic2 = BP_WORK_QUEUE_MAGIC2;
  for (uint64_t i = 0; i < q->thread_count; ++i) {
    bp_work_thread_t *t = static_cast<bp_work_thread_t *>(mem_calloc(sizeof(bp_work_thread_t)));
    t->magic1 = BP_WORK_THREAD_MAGIC1;
    t->queue = q;
    t->magic2 = BP_WORK_THREAD_MAGIC2;
    // The record is in the array before the thread starts so that a stop
    // after a failure joins exactly the threads that run.
    e = bp_thread_create(log, thread_main, t, "work_queue_thread", &t->thread);
    // The failed record has no thread and has not been appended, so it is freed by itself; stop
    // then joins the workers created in earlier rounds.
    if (e != nullptr) {
      mem_free(t);
      stop(q);
      free_queue(q);
      return e;
    }
    array_append(q->workers, &t);
  }
  *queue = q;
  return nullptr;
}

void bp_work_queue_destroy(bp_work_queue_t *q) {
  bp_work_queue_check(q);
  if (q == nullptr) return;
  stop(q);
  rs_mutex_lock(q->mutex);
  // No worker is left, so every remaining entry has threads 0. Each is released without having
  // been finished. The head is read afresh each round because the previous entry has been freed.
  for (bp_work_entry_t *e = first_entry(q); e != nullptr; e = first_entry(q)) remove_entry(q, e);
  rs_mutex_unlock(q->mutex);
  free_queue(q);
}

uint64_t bp_work_queue_add(bp_work_queue_t *q, uint32_t type, uint32_t priority, void *handle,
                           log_t *log) {
  bp_work_queue_check(q);
  if (type >= BP_WORK_TYPE_COUNT) {
    RS_FAIL("Unexpected work type: %u.", type);
    return 0;
  }
  if (priority > BP_WORK_HIGH) {
    RS_FAIL("Unknown work priority.");
    return 0;
  }
  // Its routines would stop the process at the first step.
  if (error_stack_t *refused = bp_work_queue_admit(type)) {
    if (log != nullptr)
      log_printf_errstack(log, LOG_LEVEL_ERROR, refused, __FILE__, "", __LINE__,
                          "Refused to queue a \"%s\" work entry.", kTypeNames[type]);
    es_free(refused);
    return 0;
  }
  const bp_work_routines_t *routines = g_routines[type];
  if (!routines_complete(routines)) {
    if (type == BP_WORK_TYPE_TS) RS_FAIL("Callback function for test work entry is NULL.");
    else RS_FAIL("Callback function for \"%s\" work entry is NULL.", kTypeNames[type]);
    return 0;
  }
  // Held to the end of the call, so the search for a duplicate and the insertion see the same
  // list.
  rs_mutex_guard guard(q->mutex);
  link_t *before = &q->entries;  // the end of the list
  for (bp_work_entry_t *e = first_entry(q); e != nullptr; e = next_entry(q, e)) {
    check_entry(e);
    if (e->handle == handle) {
      RS_FAIL("Same handle is passed into the work queue.");
      return 0;
    }
    // The first entry of lower priority marks the place: adding a Normal job to High, Normal, Low
    // puts it before Low, behind the older Normal. Duplicates have equal priority and can only
    // stand earlier, so the search may stop.
    if (e->priority < priority) {
      before = &e->link;
      break;
    }
    if (e->type == type && e->priority == priority && e->routines.compare(e->handle, handle) == 0) {
      BP_LOG(log, LOG_LEVEL_DEBUG,
             "Duplicated entry with type \"%s\", priority \"%s\" and status \"%s\" in the queue, "
             "skip adding the new one.",
             kTypeNames[type], kPriorityNames[priority], bp_work_queue_status_name(e->status));
      // The queued entry takes over what the new job asks for and keeps its place and number. The
      // new handle is released afterwards, so on this path too the caller has given it up.
      e->routines.merge(e->handle, handle);
      routines->release(handle, log);
      return e->job;
    }
  }
  if (q->next_job == UINT64_MAX) {
    RS_FAIL("Job number is overflowed.");
    return 0;
  }
  bp_work_entry_t *entry = static_cast<bp_work_entry_t *>(mem_calloc(sizeof(bp_work_entry_t)));
  entry->magic1 = BP_WORK_ENTRY_MAGIC1;
  entry->type = type;
  entry->status = BP_WORK_CONTINUE;
  entry->priority = priority;
  entry->job = q->next_job++;
  // A copy, so the entry is released by the same routines it was queued with even if the table
  // changes.
  entry->routines = *routines;
  entry->handle = handle;
  entry->magic2 = BP_WORK_ENTRY_MAGIC2;
  link_insert_before(before, &entry->link);
  ++q->entry_count;
  // With no slot free a broadcast would achieve nothing; a worker that returns from its step scans
  // the list again and finds the new entry.
  if (q->active < q->allowed) wake(q);
  // Read while the guard still holds the mutex; once it is released a worker may finish the job
  // and free the entry.
  return entry->job;
}

void bp_work_queue_wait(bp_work_queue_t *q, uint64_t job, log_t *) {
  bp_work_queue_check(q);
  if (job == 0) {
    RS_FAIL("Invalid job number.");
    return;
  }
  rs_mutex_guard guard(q->mutex);
  while (!q->stopping) {
    // Looked up anew after every wake, because the entry may have been freed while the mutex was
    // released in the wait.
    bp_work_entry_t *e = find_job(q, job);
    if (e == nullptr || (e->status == BP_WORK_COMPLETED && e->threads == 0)) return;
    condition_wait(q->condition);
  }
}

void bp_work_queue_cancel(bp_work_queue_t *q, uint64_t job, log_t *log) {
  bp_work_queue_check(q);
  if (job == 0) {
    RS_FAIL("Invalid job number.");
    return;
  }
  {
    rs_mutex_guard guard(q->mutex);
    while (!q->stopping) {
      bp_work_entry_t *e = find_job(q, job);
      // A Completed entry with a step still running is removed by its worker.
      if (e == nullptr || e->status == BP_WORK_COMPLETED) break;
      // From here no worker picks the entry, and take_result ignores what running steps return.
      e->status = BP_WORK_COMPLETED;
      // With no worker on it, nobody else would remove the entry, so it is done here. The
      // broadcast comes after, for threads waiting on this job.
      if (e->threads == 0) {
        remove_entry(q, e);
        wake(q);
        break;
      }
      // A step is still running. After one wake the loop finds the job gone or Completed and ends,
      // so a return does not prove that the step is over; the last worker on the entry frees it.
      condition_wait(q->condition);
    }
  }
  BP_LOG(log, LOG_LEVEL_DEBUG_1, "Work entry with job number %" PRIu64 " is cancelled.", (uint64_t)job);
}

void bp_work_queue_update_throttle(bp_work_queue_t *q, log_t *log) {
  bp_work_queue_check(q);
  rs_mutex_guard guard(q->mutex);
  uint64_t throttle = setting(q, BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT);
  if (throttle == q->throttle_percent) return;
  uint64_t allowed = bp_work_queue_allowed(q->thread_count, throttle);
  // The broadcast may come before the new values are stored, since sleepers need the mutex to go
  // on. Going from 50 to 60 percent with 4 threads raises allowed from 2 to 3 and wakes them; 60
  // to 70 leaves it at 3 and does not.
  if (allowed > q->allowed && q->entry_count > 0) wake(q);
  if (allowed == 0)
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Work queue is throttled at %" PRIu64 "%% (previously was %" PRIu64 "%%). All work will be suspended.",
           (uint64_t)throttle, (uint64_t)q->throttle_percent);
  else
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Work queue is throttled at %" PRIu64 "%% (previously was %" PRIu64 "%%).",
           (uint64_t)throttle, (uint64_t)q->throttle_percent);
  q->throttle_percent = throttle;
  q->allowed = allowed;
}
