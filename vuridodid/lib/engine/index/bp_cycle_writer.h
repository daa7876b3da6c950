// bp_cycle_writer: one worker thread per index that writes Hybrid cycles'
// merged images (bp_cycle_mode_write: the cycle, then its disk cache
// record retired) while the thread that filled the write cache goes on.
//
// Callers may rely on: jobs run one at a time in the order submitted; a
// job's image is the worker's until the job is done (then freed); the
// submitter waits for every job it submitted before it touches that
// cycle's block again (the cycle lock covers the job record). The worker
// takes no index lock, only what the write itself takes (the disk cache
// mutex, the data array's). destroy runs what is queued, then stops.
#pragma once

struct bp_cycle_env_t;
struct bp_cycle_t;
struct bp_cycle_writer_t;
struct bp_cycle_write_job_t;
struct error_stack_t;

error_stack_t *bp_cycle_writer_create(bp_cycle_writer_t **out);
void bp_cycle_writer_destroy(bp_cycle_writer_t *writer);
// Queues the write of image (taken) under env, which outlives the job.
bp_cycle_write_job_t *bp_cycle_writer_submit(bp_cycle_writer_t *writer, const bp_cycle_env_t *env,
                                             bp_cycle_t *image);
// Waits for the job, frees it and returns its write's error.
error_stack_t *bp_cycle_writer_wait(bp_cycle_writer_t *writer, bp_cycle_write_job_t *job);
