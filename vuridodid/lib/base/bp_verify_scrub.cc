// The verify scrub (see bp_verify_scrub.h).
#include "vuridodid/lib/base/bp_verify_scrub.h"

#include <cstring>
#include <vector>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/hash_table.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_verify_scrub_types.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/base/bp_wrap.h"

namespace {

// Keeps one background thread per row of this table, each repeating rounds of wait, create a job,
// queue it and wait for its end. Create builds the mutex, the condition and the threads; update
// and destroy then steer the threads by changing the mask or the stop flag under the mutex,
// cancelling the recorded jobs and broadcasting the condition. The job table links the two sides:
// a thread records its job number there so that another thread can cancel it. The mutex is dropped
// around job creation, waiting and cancelling, so shared fields must be read again after each of
// those.
const bp_verify_scrub_type_t kTypes[BP_VERIFY_SCRUB_TYPE_COUNT] = {
    {BP_VERIFY_SCRUB_CLUSTERS_FAST, "ClustersFast", BP_WORK_TYPE_SCF,
     BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME,
     BP_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT},
    {BP_VERIFY_SCRUB_BLOBS_FAST, "BLOBsFast", BP_WORK_TYPE_SBF,
     BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME, BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME,
     BP_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT},
};

#define VS_LOG(s, level, ...) BP_LOG((s)->log, level, __VA_ARGS__)

// Takes ownership of e and frees it even without a log, so a caller must not touch the error
// afterwards. The format must take exactly one string, the name.
void log_error(const bp_verify_scrub_t *s, error_stack_t *e, const char *format, const char *name) {
  if (s->log != nullptr) log_printf_errstack(s->log, LOG_LEVEL_ERROR, e, __FILE__, "", __LINE__, format, name);
  es_free(e);
}

void check_thread(const bp_verify_scrub_thread_t *t) {
  if (t == nullptr) {
    RS_FAIL("Verify scrub scheduling thread is NULL.");
    return;
  }
  RS_ASSERT(t->magic1 == BP_VERIFY_SCRUB_THREAD_MAGIC1, "Verify scrub scheduling thread mag1.");
  RS_ASSERT(t->magic2 == BP_VERIFY_SCRUB_THREAD_MAGIC2, "Verify scrub scheduling thread mag2.");
}

// A negative setting becomes 0; a plain cast of -1 would give a mask with every bit set or a
// practically endless interval.
uint64_t setting(const bp_verify_scrub_t *s, uint32_t id) {
  int64_t v = bp_vuridodid_get_setting(s->vuridodid, id);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// Without an engine or a states table the time is reported as invalid, which the wait computation
// takes as a scrub that never started.
datetime_t state(const bp_vuridodid_t *v, uint32_t n) {
  const bp_vuridodid_engine_t *e = v->engine;
  if (e == nullptr || e->states_get == nullptr || v->states == nullptr) return DATETIME_INVALID;
  return static_cast<datetime_t>(e->states_get(v->states, n));
}

// Creates the round's job, or logs why there is none. Mutex not held.
void *create_job(bp_verify_scrub_thread_t *t, bool interrupted) {
  bp_verify_scrub_t *s = t->scrub;
  bp_vuridodid_t *v = s->vuridodid;
  const bp_verify_scrub_type_t *type = t->type;
  const bp_vuridodid_engine_t *engine = v->engine;
  void *job = nullptr;
  error_stack_t *e = nullptr;
  // The engine's create calls below receive the address of this field, so a failure left from an
  // earlier round must not be mistaken for this job's.
  t->final_error = nullptr;
  // A refusal gives no job but still ends the round, so the thread waits a whole interval before
  // it asks again.
  if (error_stack_t *refused = bp_work_queue_admit(type->work_type)) {
    log_error(s, refused, "Failed to start a new \"%s\" verify scrubbing work item.", type->name);
    return nullptr;
  }
  if (engine == nullptr) {
    e = es_new(ES_CODE_NOT_SUPPORTED, "The Vuridodid store is not open.");
  } else if (type->bit == BP_VERIFY_SCRUB_BLOBS_FAST) {
    e = engine->verify_blobs_create(v, 0, s->log, &t->final_error, &job);
  } else {
    // With no cluster there is nothing to verify, so this counts as a skipped round and not as an
    // error.
    if (engine->cluster_cache_get_highest_cluster(v->cluster_cache) == 0) {
      VS_LOG(s, LOG_LEVEL_DEBUG, "No cluster is in vuridodid. Skip adding \"%s\" verify scrubbing work.",
             type->name);
      return nullptr;
    }
    // An interrupted scrub keeps the flags of the clusters it already verified.
    if (!interrupted) {
      bp_cluster_table_t *table = engine->cluster_cache_get_table(v->cluster_cache);
      // If the flags cannot be cleared the round is given up, since clusters still flagged from
      // the last scrub would look verified in this one.
      e = engine->cluster_table_set_flag_range(table, 1, -1, BP_CLUSTER_FLAG_VERIFIED, 0, 0);
      if (e != nullptr) {
        log_error(s, e, "Failed to clear cluster verify status. Skip adding \"%s\" verify scrubbing work.",
                  type->name);
        return nullptr;
      }
    }
    e = engine->verify_clusters_create(v, nullptr, 0, 0, 0, s->log, &t->final_error, &job);
  }
  if (e != nullptr) {
    log_error(s, e, "Failed to start a new \"%s\" verify scrubbing work item.", type->name);
    return nullptr;
  }
  // Counted only once a job exists; refused, skipped and failed rounds do not reach this line.
  if (v->statistics != nullptr) bp_statistics_add(v->statistics, s->log, type->statistic, 1);
  return job;
}

// Queues the job and waits for it. Mutex held on entry and return; false
// when the scrub is stopping.
bool run_job(bp_verify_scrub_thread_t *t, void *handle) {
  bp_verify_scrub_t *s = t->scrub;
  bp_work_queue_t *queue = s->vuridodid->work_queue;
  const char *name = t->type->name;
  VS_LOG(s, LOG_LEVEL_INFORMATION, "Add a new \"%s\" verify scrubbing work item.", name);
  uint64_t job = bp_work_queue_add(queue, t->type->work_type, BP_WORK_LOW, handle, s->log);
  RS_ASSERT(job != 0, "Invalid job number is returned.");
  // Taken before the job number is tested, because the caller expects the mutex to be held on each
  // return, the one for job 0 included.
  rs_mutex_lock(s->mutex);
  if (job == 0) return true;
  bool recorded = false;
  bool disabled = false;
  if (!s->stopping) {
    // One thread serves each type and deletes its entry before the next round, so an entry already
    // present means that this order was broken.
    if (!hash_table_insert_if_absent(s->jobs, &t->type->bit, &job))
      RS_FAIL("\"%s\" scrub work already exists.", name);
    recorded = true;
    disabled = (s->mask & t->type->bit) == 0;
  }
  rs_mutex_unlock(s->mutex);
  // A stop or a disable that came before the job was recorded found no job
  // to cancel.
  if (!recorded || disabled) bp_work_queue_cancel(queue, job, s->log);
  // Waits without the mutex, so that update and destroy can get in to cancel the job. A cancelled
  // job is waited for too, as it was given the address of this thread's final_error.
  bp_work_queue_wait(queue, job, s->log);
  if (t->final_error != nullptr) {
    log_error(s, t->final_error, "Failed to wait for a \"%s\" verify scrubbing work item.", name);
    t->final_error = nullptr;
  }
  rs_mutex_lock(s->mutex);
  // On a stop the entry stays in the table, which destroy frees after joining this thread.
  if (s->stopping) return false;
  if (!hash_table_delete(s->jobs, &t->type->bit)) RS_FAIL("\"%s\" scrub work does not exist.", name);
  return true;
}

void thread_main(void *argument) {
  bp_verify_scrub_thread_t *t = static_cast<bp_verify_scrub_thread_t *>(argument);
  check_thread(t);
  bp_verify_scrub_t *s = t->scrub;
  const bp_verify_scrub_type_t *type = t->type;
  // Local to the thread, so the stored start and finish times decide the wait only until the first
  // round is through; from then on the wait is the whole interval.
  bool first_round_done = false;
  rs_mutex_lock(s->mutex);
  for (;;) {
    while (!s->stopping && (s->mask & type->bit) == 0) condition_wait(s->condition);
    if (s->stopping) break;
    bool interrupted = false;
    uint64_t wait = bp_verify_scrub_wait_seconds(
        s->interval, state(s->vuridodid, type->started_state),
        state(s->vuridodid, type->finished_state), datetime_now_packed(), first_round_done, &interrupted);
    // A settings change or a stop wakes the wait; the round starts over.
    if (wait > 0 && condition_timed_wait(s->condition, wait * 1000)) continue;
    // The stop flag may have been set while a timed-out wait was taking the mutex back, so it is
    // tested again before any work begins.
    if (s->stopping) break;
    if ((s->mask & type->bit) == 0) continue;  // disabled while waiting
    rs_mutex_unlock(s->mutex);
    void *job = create_job(t, interrupted);
    if (job == nullptr) {
      rs_mutex_lock(s->mutex);
    } else if (!run_job(t, job)) {
      // run_job returned with the mutex held, which the unlock after the loop relies on.
      break;
    }
    // Set even when no job came about. Otherwise a type whose wait is 0, such as one never
    // scrubbed, would retry at once and spin.
    first_round_done = true;
  }
  rs_mutex_unlock(s->mutex);
}

// Also serves a half-built scrub, hence the null tests. It frees the array of thread records but
// not the records, so those must be joined and freed before. The condition was created on the
// mutex and goes first.
void free_scrub(bp_verify_scrub_t *s) {
  if (s->scheduling_threads != nullptr) array_free(s->scheduling_threads);
  if (s->jobs != nullptr) hash_table_free(s->jobs);
  if (s->condition != nullptr) condition_destroy(s->condition);
  if (s->mutex != nullptr) rs_mutex_destroy(s->mutex);
  s->magic1 = BP_VERIFY_SCRUB_MAGIC1_DEAD;
  s->magic2 = BP_VERIFY_SCRUB_MAGIC2_DEAD;
  mem_free(s);
}

// Cancels the job of each type in bits; mutex held, released around each cancel.
void cancel_jobs(bp_verify_scrub_t *s, uint64_t bits, log_t *log) {
  // The numbers are copied out first because the table may change each time the mutex is released
  // below.
  std::vector<uint64_t> jobs;
  for (const bp_verify_scrub_type_t &type : kTypes) {
    if ((bits & type.bit) == 0) continue;
    // Values follow their 4-byte keys, so they are not 8-byte aligned.
    const void *value = hash_table_find(s->jobs, &type.bit);
    if (value == nullptr) continue;
    uint64_t job = 0;
    memcpy(&job, value, sizeof job);
    jobs.push_back(job);
  }
  for (uint64_t job : jobs) {
    rs_mutex_unlock(s->mutex);
    // The mutex is free during the cancel, so a scheduling thread can leave run_job, which needs
    // it to finish. Callers must set the stop flag or the new mask before calling, or a job
    // recorded in that gap would be missed.
    bp_work_queue_cancel(s->vuridodid->work_queue, job, log);
    rs_mutex_lock(s->mutex);
  }
}

}  // namespace

// Matches one exact bit; a combined mask such as 3 finds no row.
const bp_verify_scrub_type_t *bp_verify_scrub_type_row(uint32_t bit) {
  for (const bp_verify_scrub_type_t &type : kTypes)
    if (type.bit == bit) return &type;
  return nullptr;
}

// A type never started is due at once, and so is one whose finish is missing or earlier than its
// start, which also counts as interrupted. Otherwise the time since the finish is taken off the
// interval: with interval 1000, finished at 150 and now 400, 250 have passed and the wait is 750.
uint64_t bp_verify_scrub_wait_seconds(uint64_t interval, datetime_t started, datetime_t finished,
                                      datetime_t now, bool first_round_done, bool *interrupted) {
  *interrupted = false;
  uint64_t wait = 0;
  if (!datetime_valid(started)) {
    wait = 0;
  } else if (!datetime_valid(finished) || datetime_diff_packed(finished, started) < 0) {
    *interrupted = true;
    wait = 0;
  } else {
    // Negative when the clock was set back past the finish; that case waits a whole interval and
    // must be split off before the cast to unsigned.
    int64_t since = datetime_diff_packed(now, finished);
    if (since < 0) wait = interval;
    else if (static_cast<uint64_t>(since) >= interval) wait = 0;
    else wait = interval - static_cast<uint64_t>(since);
  }
  // The override comes last so that *interrupted is still worked out in later rounds, where
  // create_job needs it.
  return first_round_done ? interval : wait;
}

void bp_verify_scrub_check(const bp_verify_scrub_t *s) {
  if (s == nullptr) {
    RS_FAIL("Verify scrub is NULL.");
    return;
  }
  RS_ASSERT(s->magic1 == BP_VERIFY_SCRUB_MAGIC1, "Verify scrub MAG1.");
  RS_ASSERT(s->magic2 == BP_VERIFY_SCRUB_MAGIC2, "Verify scrub MAG2.");
}

error_stack_t *bp_verify_scrub_create(bp_vuridodid_t *vuridodid, log_t *log, bp_verify_scrub_t **scrub) {
  *scrub = nullptr;
  RS_ASSERT(vuridodid != nullptr && vuridodid->work_queue != nullptr,
            "Verify scrub needs the Vuridodid's work queue.");
  // Zeroed memory lets free_scrub tell which parts exist if the mutex or the condition cannot be
  // created.
  bp_verify_scrub_t *s = static_cast<bp_verify_scrub_t *>(mem_calloc(sizeof(bp_verify_scrub_t)));
  s->magic1 = BP_VERIFY_SCRUB_MAGIC1;
  s->vuridodid = vuridodid;
  s->log = log;
  s->scheduling_threads = array_new(sizeof(bp_verify_scrub_thread_t *));
  s->jobs = hash_table_new(64, sizeof(uint32_t), sizeof(uint64_t));
  // Read before any thread exists, and after the Vuridodid is set, which the setting helper goes
  // through.
  s->mask = setting(s, BP_SETTING_SCRUB_TYPES);
  s->interval = setting(s, BP_SETTING_SCRUB_INTERVAL);
  error_stack_t *e = bp_mutex_create(log, &s->mutex, BP_VERIFY_SCRUB_MUTEX_LEVEL, "Verify scrub mutex");
  if (e == nullptr) e = bp_condition_create(log, s->mutex, &s->condition);
  if (e != nullptr) {
    free_scrub(s);
    return e;
  }
  s->magic2 = BP_VERIFY_SCRUB_MAGIC2;
  for (const bp_verify_scrub_type_t &type : kTypes) {
    bp_verify_scrub_thread_t *t =
        static_cast<bp_verify_scrub_thread_t *>(mem_calloc(sizeof(bp_verify_scrub_thread_t)));
    t->magic1 = BP_VERIFY_SCRUB_THREAD_MAGIC1;
    t->scrub = s;
    t->type = &type;
    t->magic2 = BP_VERIFY_SCRUB_THREAD_MAGIC2;
    // In the array first: the thread may check its record at once.
    rs_mutex_lock(s->mutex);
    e = bp_thread_create(log, thread_main, t, "scrub_scheduling_thread", &t->thread);
    if (e == nullptr) array_append(s->scheduling_threads, &t);
    rs_mutex_unlock(s->mutex);
    if (e != nullptr) {
      // A thread that cannot start is logged and left out, and create still succeeds; the record
      // never entered the array, so it is freed here.
      mem_free(t);
      if (log != nullptr)
        log_printf_errstack(log, LOG_LEVEL_ERROR, e, __FILE__, "", __LINE__,
                            "Failed to schedule \"%s\" verify scrubbing work. No \"%s\" scrubbing will run.",
                            type.name, type.name);
      es_free(e);
    }
  }
  *scrub = s;
  return nullptr;
}

void bp_verify_scrub_destroy(bp_verify_scrub_t *s) {
  bp_verify_scrub_check(s);
  if (s == nullptr) return;
  rs_mutex_lock(s->mutex);
  // Set before the cancels, which release the mutex: a thread about to record its job in that gap
  // sees the flag and cancels the job itself.
  s->stopping = 1;
  cancel_jobs(s, ~0ull, s->log);
  condition_broadcast(s->condition);
  rs_mutex_unlock(s->mutex);
  for (uint64_t i = 0; i < array_count(s->scheduling_threads); ++i) {
    bp_verify_scrub_thread_t *t =
        *static_cast<bp_verify_scrub_thread_t **>(array_get(s->scheduling_threads, i));
    check_thread(t);
    RS_ASSERT(t->thread != nullptr, "NULL thread.");
    // The thread uses its record and the scrub's mutex until it returns, so both may be freed only
    // after the join.
    rs_thread_join(t->thread);
    es_free(t->final_error);
    t->magic1 = BP_VERIFY_SCRUB_THREAD_MAGIC1_DEAD;
    t->magic2 = BP_VERIFY_SCRUB_THREAD_MAGIC2_DEAD;
    mem_free(t);
  }
  free_scrub(s);
}

void bp_verify_scrub_update(bp_verify_scrub_t *s, log_t *log) {
  bp_verify_scrub_check(s);
  uint64_t mask = setting(s, BP_SETTING_SCRUB_TYPES);
  uint64_t interval = setting(s, BP_SETTING_SCRUB_INTERVAL);
  rs_mutex_guard guard(s->mutex);
  // A new interval counts from the next round's wait.
  s->interval = interval;
  bool wake = false;
  if (mask != s->mask) {
    uint64_t before = s->mask;
    // Stored before cancel_jobs releases the mutex, so that a job being queued meanwhile finds its
    // type disabled in run_job and is cancelled there.
    s->mask = mask;
    for (const bp_verify_scrub_type_t &type : kTypes) {
      bool was = (before & type.bit) != 0;
      bool is = (mask & type.bit) != 0;
      if (was && !is) {
        cancel_jobs(s, type.bit, log);
        BP_LOG(log, LOG_LEVEL_INFORMATION, "Verify scrub type \"%s\" has been disabled.", type.name);
      } else if (!was && is) {
        BP_LOG(log, LOG_LEVEL_INFORMATION, "Verify scrub type \"%s\" has been enabled.", type.name);
        // Only a newly enabled type needs a wake. The broadcast reaches all the threads, and those
        // in a timed wait work out their wait afresh.
        wake = true;
      }
    }
  }
  if (wake) condition_broadcast(s->condition);
}
