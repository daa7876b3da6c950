// file_parallel: one open file used by several threads at explicit offsets.
//
// Wraps one file_t and one shared mutex.  Reads of an unbuffered file take
// the mutex shared and use positioned reads, so they run in parallel; every
// other operation (writes at an offset, zero fills, length changes, flush,
// sync) is exclusive.  The write state (0 clean, 1 flushed, 2 written) makes
// flush and sync free on a clean file.  The length query takes no lock.
#ifndef ORVIK_LIB_QUILLON_C_FILE_PARALLEL_H
#define ORVIK_LIB_QUILLON_C_FILE_PARALLEL_H

#include <stdint.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/core/mutex_shared.h"
#include "lib_quillon_c/text/rope.h"

struct log_t;

enum : uint32_t {
  FILE_PARALLEL_MAGIC1 = 0xC6A15084u,
  FILE_PARALLEL_MAGIC2 = 0xD634FA10u,
  FILE_PARALLEL_MAGIC1_CLOSED = 0x395EAF7Bu,
  FILE_PARALLEL_MAGIC2_CLOSED = 0x29CB05EFu,
};

enum : uint32_t { FILE_PARALLEL_CLEAN = 0, FILE_PARALLEL_FLUSHED = 1, FILE_PARALLEL_WRITTEN = 2 };

struct file_parallel_t {
  uint32_t magic1;
  file_t *file;
  rope_t *mutex_name;  // "File Parallel Mutex - File %s"
  mutex_shared_t *mutex;
  uint32_t write_state;
  uint32_t magic2;
};

void file_parallel_check(const file_parallel_t *pf);
error_stack_t *file_parallel_open(log_t *log, file_parallel_t **pf, const char *path,
                                  uint32_t flags);
error_stack_t *file_parallel_close(file_parallel_t *pf);
const char *file_parallel_name(const file_parallel_t *pf);
bool file_parallel_is_unbuffered(const file_parallel_t *pf);
error_stack_t *file_parallel_length(file_parallel_t *pf, uint64_t *length);
error_stack_t *file_parallel_read_at(file_parallel_t *pf, void *buf, uint64_t offset,
                                     uint64_t size, uint64_t *got);
error_stack_t *file_parallel_write_at(file_parallel_t *pf, const void *data, uint64_t len,
                                      uint64_t offset, uint64_t *written);
error_stack_t *file_parallel_zero_range(file_parallel_t *pf, uint64_t offset, uint64_t n,
                                        bool may_extend, uint64_t *written, uint64_t *end);
error_stack_t *file_parallel_extend(file_parallel_t *pf, uint64_t n, int64_t *written);
error_stack_t *file_parallel_reduce(file_parallel_t *pf, uint64_t n);
error_stack_t *file_parallel_punch_hole(file_parallel_t *pf, uint64_t offset, uint64_t length);
error_stack_t *file_parallel_flush(file_parallel_t *pf);
error_stack_t *file_parallel_sync(file_parallel_t *pf);
error_stack_t *file_parallel_trim(file_parallel_t *pf);
error_stack_t *file_parallel_extend_allocation(file_parallel_t *pf);
error_stack_t *file_parallel_reopen_reconstructed(file_parallel_t *pf, int *done);

#endif
