// Background writer: one worker thread writes one buffer at a time to one
// file while the caller prepares the next. The caller hands a buffer over
// with write_thread_write (the writer must be idle) and collects the outcome
// with write_thread_wait before the next one. The worker ends after the first
// error; later requests are refused (assertions) and waits return at once.
// The caller and the worker exchange requests only through the record and
// the awake variable (1 idle, 0 busy).
#pragma once

#include <atomic>
#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_thread.h"

struct log_t;

enum : uint32_t {
  WRITE_THREAD_MAGIC1 = 0xDD4E72A6u,
  WRITE_THREAD_MAGIC2 = 0xE00F2157u,
  WRITE_THREAD_MAGIC1_FREED = 0x22B18D59u,
  WRITE_THREAD_MAGIC2_FREED = 0x1FF0DEA8u,
};

struct write_thread_t {
  uint32_t magic1;
  thread_t *thread;
  mutex_variable_t *awake;  // 1 idle, 0 busy
  log_t *log;
  file_t *file;
  const void *buffer;
  uint64_t length;
  std::atomic<uint8_t> stop;
  std::atomic<uint8_t> error;
  error_stack_t *error_stack;  // of the last write
  uint32_t magic2;
};

error_stack_t *write_thread_create(write_thread_t **writer, log_t *log, file_t *file);
void write_thread_write(write_thread_t *writer, const void *buffer, uint64_t length);
// The last write's error stack (the caller owns it), or null.
error_stack_t *write_thread_wait(write_thread_t *writer);
uint64_t write_thread_pending_size(write_thread_t *writer);
void write_thread_destroy(write_thread_t *writer);
void write_thread_check(const write_thread_t *writer);
