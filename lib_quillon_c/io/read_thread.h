// Background reader: one worker thread fills one buffer at a time from one
// file (from its current position) while the caller works on the previous
// one. read_thread_load asks for up to a size (the reader must be idle, not
// in error and not at end of file); read_thread_wait reports the bytes read
// and end of file. A read of 0 bytes means end of file. The worker ends after
// the first error or at end of file. Twin of the background writer.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_thread.h"

struct log_t;

enum : uint32_t {
  READ_THREAD_MAGIC1 = 0xD4F0CF84u,
  READ_THREAD_MAGIC2 = 0xE1844E90u,
  READ_THREAD_MAGIC1_FREED = 0x2B0F307Bu,
  READ_THREAD_MAGIC2_FREED = 0x1E7BB16Fu,
};

struct read_thread_t {
  uint32_t magic1;
  thread_t *thread;
  mutex_variable_t *awake;  // 1 idle, 0 busy
  log_t *log;
  file_t *file;
  void *buffer;
  uint64_t size;
  uint64_t bytes_read;
  std::atomic<uint8_t> eof;
  std::atomic<uint8_t> stop;
  std::atomic<uint8_t> error;
  error_stack_t *error_stack;  // of the last read
  uint32_t magic2;
};

error_stack_t *read_thread_create(read_thread_t **reader, log_t *log, file_t *file);
void read_thread_load(read_thread_t *reader, void *buffer, uint64_t size);
error_stack_t *read_thread_wait(read_thread_t *reader, uint64_t *bytes_read, bool *eof);
void read_thread_destroy(read_thread_t *reader);
void read_thread_check(const read_thread_t *reader);
