// rs_array_file_queue: a small pool of worker threads that runs positioned
// reads, writes and data syncs on array files for another thread.  A disk
// array hands all but one file's I/O of a buffer to its queue under one
// ticket, does the last itself and then waits for the ticket.
//
// Jobs run in submission order.  A job that succeeds disappears at once; a
// job that fails stays until its ticket is collected by
// rs_array_file_queue_wait, which returns the first failure of the ticket
// and frees the others.  Jobs still queued when the queue stops are not run.
//
// REQUIRES: each job gets its own statistics record and short flag, and one
// ticket holds at most one job per array file.  Waiting is safe from any
// number of threads, each with its own ticket.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/store/rs_array_file.h"

struct log_t;

enum : uint32_t {
  ARRAY_FILE_QUEUE_MAGIC1 = 0xeb6b825cu,
  ARRAY_FILE_QUEUE_MAGIC2 = 0xddedce9bu,
  ARRAY_FILE_QUEUE_MAGIC1_FREED = 0x14947da3u,
  ARRAY_FILE_QUEUE_MAGIC2_FREED = 0x22123164u,
};

enum : uint32_t { ARRAY_FILE_QUEUE_WRITE = 0, ARRAY_FILE_QUEUE_READ = 1, ARRAY_FILE_QUEUE_SYNC = 2 };
enum : uint32_t {
  ARRAY_FILE_QUEUE_RUNNING = 0,
  ARRAY_FILE_QUEUE_QUEUED = 1,
  ARRAY_FILE_QUEUE_FAILED = 2,
};

struct array_file_queue_job_t {
  uint64_t ticket;
  uint32_t kind;   // ARRAY_FILE_QUEUE_WRITE, _READ or _SYNC
  uint32_t state;  // ARRAY_FILE_QUEUE_QUEUED, _RUNNING or _FAILED
  array_file_t *file;
  io_stat_t *statistics;
  void *buffer;
  uint64_t length;
  uint64_t record;
  uint32_t offset;
  uint8_t *short_flag;
  error_stack_t *failure;
};

struct array_file_queue_t {
  uint32_t magic1;
  std::vector<thread_t *> threads;
  mutex_t *mutex;
  condition_t *condition;  // workers and waiters alike
  uint64_t ticket_counter;
  std::vector<array_file_queue_job_t *> jobs;  // queued, running and failed, in order
  uint64_t queued;
  uint64_t active;
  uint8_t stop;
  uint32_t magic2;
};

error_stack_t *rs_array_file_queue_create(log_t *log, uint32_t thread_count, const char *owner,
                                          array_file_queue_t **out);
void rs_array_file_queue_destroy(array_file_queue_t *queue);
// Waits for running jobs, then stops and joins the workers.
void rs_array_file_queue_stop(array_file_queue_t *queue);
// The first ticket is 1.
uint64_t rs_array_file_queue_new_ticket(array_file_queue_t *queue);
void rs_array_file_queue_write(array_file_queue_t *queue, uint64_t ticket, array_file_t *file,
                               io_stat_t *statistics, uint64_t record, uint32_t offset,
                               const void *buffer, uint64_t length);
void rs_array_file_queue_read(array_file_queue_t *queue, uint64_t ticket, array_file_t *file,
                              io_stat_t *statistics, uint64_t record, uint32_t offset,
                              uint8_t *short_flag, void *buffer, uint64_t length);
void rs_array_file_queue_sync(array_file_queue_t *queue, uint64_t ticket, array_file_t *file);
// Blocks until no job of the ticket is queued or running, then collects
// them all; the first failure of the ticket, or null.
error_stack_t *rs_array_file_queue_wait(array_file_queue_t *queue, uint64_t ticket);
void rs_array_file_queue_check(const array_file_queue_t *queue);
