// bp_verify_scrub: re-verifies a local Vuridodid in the background. Each
// scrub type that ScrubTypes enables ("ClustersFast", "BLOBsFast") has a
// thread "scrub_scheduling_thread" that waits until ScrubInterval seconds
// have passed since the type's last finished scrub (from the engine's
// states), creates a verification job through the Vuridodid's engine table,
// queues it on the Vuridodid's work queue at priority Low and waits for it.
//
// Callers may rely on: one mutex guards the mask, the running jobs and the
// stop; settings reach the threads only through bp_verify_scrub_update (the
// threads never read the settings record, which the caller may be
// changing); disabling a type cancels its running job; destroy cancels the
// running jobs and joins every thread. The Vuridodid's work queue must
// outlive the scrub.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/datetime.h"

struct array_t;
struct bp_vuridodid_t;
struct condition_t;
struct error_stack_t;
struct hash_table_t;
struct log_t;
struct mutex_t;
struct thread_t;

enum : uint32_t {
  BP_VERIFY_SCRUB_MAGIC1 = 0x2204D856u,
  BP_VERIFY_SCRUB_MAGIC2 = 0x9BF128ACu,
  BP_VERIFY_SCRUB_MAGIC1_DEAD = 0xDDFB27A9u,
  BP_VERIFY_SCRUB_MAGIC2_DEAD = 0x640ED753u,
  BP_VERIFY_SCRUB_THREAD_MAGIC1 = 0x2365851Bu,
  BP_VERIFY_SCRUB_THREAD_MAGIC2 = 0xC9D800D8u,
  BP_VERIFY_SCRUB_THREAD_MAGIC1_DEAD = 0xDC9A7AE4u,
  BP_VERIFY_SCRUB_THREAD_MAGIC2_DEAD = 0x3627FF27u,
  BP_VERIFY_SCRUB_MUTEX_LEVEL = 34,
  // The cluster table's verify flag, cleared before a full cluster scrub.
  BP_CLUSTER_FLAG_VERIFIED = 32,
};

// One scrub type: its bit, name, work type, states and statistic.
struct bp_verify_scrub_type_t {
  uint32_t bit;
  const char *name;
  uint32_t work_type;
  uint32_t started_state;
  uint32_t finished_state;
  uint32_t statistic;
};

struct bp_verify_scrub_t;

struct bp_verify_scrub_thread_t {
  uint32_t magic1;
  thread_t *thread;
  bp_verify_scrub_t *scrub;
  const bp_verify_scrub_type_t *type;
  error_stack_t *final_error;  // where the running job leaves its failure
  uint32_t magic2;
};

struct bp_verify_scrub_t {
  uint32_t magic1;
  bp_vuridodid_t *vuridodid;
  log_t *log;
  mutex_t *mutex;
  condition_t *condition;
  uint64_t mask;
  uint64_t interval;  // ScrubInterval, seconds, as last applied
  hash_table_t *jobs;  // scrub-type bit (u32) -> job number (u64)
  array_t *scheduling_threads;  // bp_verify_scrub_thread_t pointers
  uint8_t stopping;
  uint32_t magic2;
};

error_stack_t *bp_verify_scrub_create(bp_vuridodid_t *vuridodid, log_t *log,
                                      bp_verify_scrub_t **scrub);
void bp_verify_scrub_destroy(bp_verify_scrub_t *scrub);
// Applies changed ScrubTypes (and ScrubInterval) from the Vuridodid's settings.
void bp_verify_scrub_update(bp_verify_scrub_t *scrub, log_t *log);
void bp_verify_scrub_check(const bp_verify_scrub_t *scrub);

const bp_verify_scrub_type_t *bp_verify_scrub_type_row(uint32_t bit);  // null for another bit

// Seconds to wait before the next scrub of a type, from its last started
// and finished times and the current time; *interrupted tells that the
// last scrub never finished. After the thread's first round the wait is
// always the whole interval.
uint64_t bp_verify_scrub_wait_seconds(uint64_t interval, datetime_t started, datetime_t finished,
                                      datetime_t now, bool first_round_done, bool *interrupted);
