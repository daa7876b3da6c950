// bp_attempt_pool: worker threads that make the compression attempts of a
// run of blocklets ahead of the storing thread, which adds the blocklets in
// order and takes each attempt as it reaches it. An attempt does not depend
// on where its element goes, so it may be made before the blocklet is
// placed.
//
// Callers may rely on: a run's data stays the caller's and is only read;
// take never returns an attempt not yet made: one nobody has started is
// dropped and answered null (the caller compresses it itself), one a
// worker is making is waited for; end returns only when no worker touches
// the run. With 0 workers offer does nothing and take answers null. An idle
// worker watches for offers for a moment before it sleeps, and take
// watches an attempt being made before it sleeps, since waking a sleeping
// thread took longer here than a short run or an attempt.
#pragma once

#include <cstdint>

struct bp_attempt_pool_t;
struct bp_attempt_run_t;
struct bp_cluster_attempt_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_ATTEMPT_POOL_MUTEX_LEVEL = 18,
  // The engine's pool: the attempts of an 8 KiB blocklet take most of a
  // store call, and a few workers keep one storing thread busy.
  BP_ATTEMPT_POOL_WORKERS = 3,
};

// function: the clusters' compression function.
error_stack_t *bp_attempt_pool_create(log_t *log, uint32_t workers, uint32_t function,
                                      bp_attempt_pool_t **out);
// Joins the workers; no run may be open.
void bp_attempt_pool_destroy(bp_attempt_pool_t *pool);
uint32_t bp_attempt_pool_workers(const bp_attempt_pool_t *pool);
// Attempts made by the workers and taken, since create.
uint64_t bp_attempt_pool_used(bp_attempt_pool_t *pool);

// A run of count attempts, none offered yet.
bp_attempt_run_t *bp_attempt_run_begin(bp_attempt_pool_t *pool, uint64_t count);
// Asks for attempt i over data (read until end); an offered i is left as is.
void bp_attempt_run_offer(bp_attempt_run_t *run, uint64_t i, const void *data, uint64_t length);
// Attempt i over these very bytes, valid until end, or null.
const bp_cluster_attempt_t *bp_attempt_run_take(bp_attempt_run_t *run, uint64_t i, const void *data,
                                                uint64_t length);
void bp_attempt_run_end(bp_attempt_run_t *run);
