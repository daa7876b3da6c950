// bp_work_queue: a local Vuridodid's queue of long background jobs
// (cluster and BLOB verification, BLOB tree repair), run in small steps on
// WorkQueueThreadCount worker threads named "work_queue_thread".
//
// Jobs run in priority order, first come first served within a priority; a
// job equal to a queued one of the same type and priority is merged into it
// and released. WorkQueueThrottlePercent limits how many workers run steps
// at once and makes each pause after a step, so that background work takes
// about that share of the machine (0 suspends all work).
//
// Each work type's five routines come from a process-wide table
// (bp_work_queue_set_routines): the local engine fills types 1 to 4, type 5
// "RCVOL" holds stubs that assert, type 0 "TS" is empty in the product (a
// TS job is refused) and is for tests. Set the table before queues use it.
// No "RCVOL" job is ever queued: bp_work_queue_admit refuses the type with
// code 7, and every path from a client, a setting or a verify mask asks it
// before it makes a job; bp_work_queue_add refuses it too.
//
// Callers may rely on: one mutex guards the queue and every wait uses one
// always-broadcast condition; steps, release and the routines' progress run
// without the mutex, merge runs with it held; the queue owns a handle from
// bp_work_queue_add until it releases it; destroy joins every worker.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/link.h"

struct array_t;
struct bp_settings_t;
struct bp_statistics_t;
struct condition_t;
struct error_stack_t;
struct log_t;
struct mutex_t;
struct thread_t;

enum : uint32_t {
  BP_WORK_QUEUE_MAGIC1 = 0x6B5DACBDu,
  BP_WORK_QUEUE_MAGIC2 = 0x0326EFEAu,
  BP_WORK_QUEUE_MAGIC1_DEAD = 0x94A25342u,
  BP_WORK_QUEUE_MAGIC2_DEAD = 0xFCD91015u,
  BP_WORK_ENTRY_MAGIC1 = 0x8FE6467Cu,
  BP_WORK_ENTRY_MAGIC2 = 0x528605BDu,
  BP_WORK_ENTRY_MAGIC1_DEAD = 0x7019B983u,
  BP_WORK_ENTRY_MAGIC2_DEAD = 0xAD79FA42u,
  BP_WORK_THREAD_MAGIC1 = 0xAB4A28A2u,
  BP_WORK_THREAD_MAGIC2 = 0xE8F91E06u,
  BP_WORK_THREAD_MAGIC1_DEAD = 0x54B5D75Du,
  BP_WORK_THREAD_MAGIC2_DEAD = 0x1706E1F9u,
  BP_WORK_QUEUE_MUTEX_LEVEL = 33,
};

// Work types.
enum : uint32_t {
  BP_WORK_TYPE_TS = 0,
  BP_WORK_TYPE_VC = 1,
  BP_WORK_TYPE_SCF = 2,
  BP_WORK_TYPE_SBF = 3,
  BP_WORK_TYPE_BTR = 4,
  BP_WORK_TYPE_RCVOL = 5,
  BP_WORK_TYPE_COUNT = 6,
};

// Entry status, also what execute returns.
enum : uint32_t { BP_WORK_CONTINUE = 0, BP_WORK_WOULD_BLOCK = 1, BP_WORK_COMPLETED = 2 };
// Priorities.
enum : uint32_t { BP_WORK_LOW = 0, BP_WORK_NORMAL = 1, BP_WORK_HIGH = 2 };

// The five routines of one work type.
struct bp_work_routines_t {
  uint32_t (*execute)(void *handle, log_t *log);
  void (*progress)(void *handle, uint64_t *done, uint64_t *remaining);
  int (*compare)(void *queued, void *added);  // 0: the same job
  void (*merge)(void *queued, void *added);
  void (*release)(void *handle, log_t *log);
};

struct bp_work_entry_t {
  uint32_t magic1;
  uint32_t type;
  uint32_t status;
  uint32_t priority;
  uint64_t job;
  uint64_t threads;
  bp_work_routines_t routines;
  void *handle;
  link_t link;
  uint32_t magic2;
};

struct bp_work_queue_t;

struct bp_work_thread_t {
  uint32_t magic1;
  thread_t *thread;
  bp_work_queue_t *queue;
  uint32_t magic2;
};

struct bp_work_queue_t {
  uint32_t magic1;
  log_t *log;
  mutex_t *mutex;
  condition_t *condition;
  array_t *workers;  // bp_work_thread_t pointers
  link_t entries;    // list head; the first entry is entries.forward
  uint64_t entry_count;
  uint64_t active;
  uint64_t thread_count;
  uint64_t allowed;
  uint64_t throttle_percent;
  bp_settings_t *settings;
  bp_statistics_t *statistics;
  uint64_t next_job;
  uint8_t stopping;
  uint32_t magic2;
};

// The routines table. Null clears a type. Type 5 starts with the stubs.
void bp_work_queue_set_routines(uint32_t type, const bp_work_routines_t *routines);
const bp_work_routines_t *bp_work_queue_routines(uint32_t type);  // null when empty
const char *bp_work_queue_type_name(uint32_t type);
const char *bp_work_queue_priority_name(uint32_t priority);
const char *bp_work_queue_status_name(uint32_t status);

error_stack_t *bp_work_queue_create(bp_settings_t *settings, bp_statistics_t *statistics,
                                    log_t *log, bp_work_queue_t **queue);
void bp_work_queue_destroy(bp_work_queue_t *queue);
void bp_work_queue_check(const bp_work_queue_t *queue);
// Null when jobs of type may be queued; code 7 for "RCVOL", which this
// build does not run.
error_stack_t *bp_work_queue_admit(uint32_t type);
// The job number (the queued job's when it was a duplicate); 0 after an
// assertion, or for a type bp_work_queue_admit refuses (logged, nothing
// queued, the handle still the caller's).
uint64_t bp_work_queue_add(bp_work_queue_t *queue, uint32_t type, uint32_t priority, void *handle,
                           log_t *log);
// Returns when the job is gone, or completed with no worker on it, or the
// queue is stopping.
void bp_work_queue_wait(bp_work_queue_t *queue, uint64_t job, log_t *log);
// A step that is executing runs to its end; the job is removed after it.
void bp_work_queue_cancel(bp_work_queue_t *queue, uint64_t job, log_t *log);
void bp_work_queue_update_throttle(bp_work_queue_t *queue, log_t *log);

// ceil(throttle x threads / 100).
uint64_t bp_work_queue_allowed(uint64_t thread_count, uint64_t throttle_percent);
// The pause in ms after a step of step_ms, with the queue's current throttle.
// Call with the mutex held.
uint64_t bp_work_queue_pause(const bp_work_queue_t *queue, uint64_t step_ms);
