// Error-stack wrappers: the one place where the library's higher layers
// create threads and locks and call the file layer. Every wrapper returns an
// error_stack_t (null on success); creation failures become error stacks
// with code 50010 instead of assertions, so callers can report them. File
// wrappers count what they did in an optional io_stat_t (null: no counting)
// and otherwise hand the file layer's error stack back, with a line added
// at the end where stated.
//
// File wrappers take (statistics, log, reserved 0, ...); creation wrappers
// take (reserved, log, out, ...) and fill out with null on failure.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_parallel.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/core/mutex_shared.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"

struct log_t;

// Creation.
error_stack_t *rs_wrap_thread_launch(void *reserved, log_t *log, thread_t **thread,
                                     rs_thread_body_t body, void *argument,
                                     const char *name_format, ...)
    __attribute__((format(printf, 6, 7)));
error_stack_t *rs_wrap_condition_create(void *reserved, log_t *log, condition_t **condition,
                                        mutex_t *mutex);
error_stack_t *rs_wrap_mutex_create(void *reserved, log_t *log, mutex_t **mutex, const char *name);
error_stack_t *rs_wrap_mutex_create_printf(void *reserved, log_t *log, mutex_t **mutex,
                                           const char *format, ...)
    __attribute__((format(printf, 4, 5)));
error_stack_t *rs_wrap_mutex_shared_create(void *reserved, log_t *log, mutex_shared_t **mutex,
                                           const char *name);
error_stack_t *rs_wrap_mutex_variable_create(void *reserved, log_t *log,
                                             mutex_variable_t **variable, uint64_t initial,
                                             const char *name);

// Files (the file object of file.h).
error_stack_t *rs_wrap_file_open(io_stat_t *stats, log_t *log, void *reserved, file_t **file,
                                 const char *path, uint32_t flags);
error_stack_t *rs_wrap_file_close(io_stat_t *stats, log_t *log, void *reserved, file_t *file);
error_stack_t *rs_wrap_file_read(io_stat_t *stats, log_t *log, void *reserved, file_t *file,
                                 void *buffer, uint64_t n, uint64_t *got);
error_stack_t *rs_wrap_file_write(io_stat_t *stats, log_t *log, void *reserved, file_t *file,
                                  const void *bytes, uint64_t n, int64_t *written);
error_stack_t *rs_wrap_file_write_buffer(io_stat_t *stats, log_t *log, void *reserved,
                                         file_t *file, const void *bytes, uint64_t n,
                                         int64_t *written);
error_stack_t *rs_wrap_file_seek(io_stat_t *stats, log_t *log, void *reserved, file_t *file,
                                 int64_t offset, int whence);
error_stack_t *rs_wrap_file_sync(io_stat_t *stats, log_t *log, void *reserved, file_t *file);
error_stack_t *rs_wrap_file_flush(io_stat_t *stats, log_t *log, void *reserved, file_t *file);
error_stack_t *rs_wrap_file_length(io_stat_t *stats, log_t *log, void *reserved, file_t *file,
                                   uint64_t *length);
error_stack_t *rs_wrap_file_truncate(io_stat_t *stats, log_t *log, void *reserved, file_t *file,
                                     uint64_t length);
// state: 0 locked, 1 held by another process, 2 failed (with the error).
error_stack_t *rs_wrap_file_lock(io_stat_t *stats, log_t *log, void *reserved, file_t *file,
                                 int *state);
error_stack_t *rs_wrap_file_unlock(io_stat_t *stats, log_t *log, void *reserved, file_t *file);

// Named files and directories (file-system and whole-file helpers).
error_stack_t *rs_wrap_file_load(io_stat_t *stats, log_t *log, void *reserved, const char *path,
                                 uint64_t n, void *buffer, uint64_t *got);
error_stack_t *rs_wrap_file_write_whole(io_stat_t *stats, log_t *log, void *reserved,
                                        const char *path, uint32_t flags, bool sync,
                                        const void *bytes, uint64_t n, int64_t *written);
error_stack_t *rs_wrap_file_delete(io_stat_t *stats, log_t *log, void *reserved, const char *path,
                                   uint64_t length, uint8_t kind);
error_stack_t *rs_wrap_file_size(io_stat_t *stats, log_t *log, void *reserved, const char *path,
                                 uint64_t *size);
error_stack_t *rs_wrap_file_sizes(io_stat_t *stats, log_t *log, void *reserved, const char *path,
                                  uint64_t *logical, uint64_t *allocated);
error_stack_t *rs_wrap_file_exists(io_stat_t *stats, log_t *log, void *reserved, const char *path,
                                   int *exists);
error_stack_t *rs_wrap_dir_exists(io_stat_t *stats, log_t *log, void *reserved, const char *path,
                                  int *exists);
error_stack_t *rs_wrap_file_create_kind(io_stat_t *stats, log_t *log, void *reserved,
                                        const char *path, uint64_t length, uint8_t kind);
error_stack_t *rs_wrap_file_create_allocated(io_stat_t *stats, log_t *log, void *reserved,
                                             const char *path, uint64_t size, uint8_t kind,
                                             bool zero_fill, bool expand);
error_stack_t *rs_wrap_file_rename(io_stat_t *stats, log_t *log, void *reserved, const char *from,
                                   uint64_t from_length, const char *to, uint64_t to_length,
                                   uint8_t kind);
error_stack_t *rs_wrap_dir_create_path(io_stat_t *stats, log_t *log, void *reserved,
                                       const char *path);
// Total size of the entries of a directory (the path is taken as a directory path).
error_stack_t *rs_wrap_dir_size(io_stat_t *stats, log_t *log, void *reserved, const char *path,
                                uint64_t *total);

// Parallel files (concurrent positioned I/O).
error_stack_t *rs_wrap_file_parallel_open(io_stat_t *stats, log_t *log, void *reserved,
                                          file_parallel_t **file, const char *path, uint32_t flags);
error_stack_t *rs_wrap_file_parallel_close(io_stat_t *stats, log_t *log, void *reserved,
                                           file_parallel_t *file);
error_stack_t *rs_wrap_file_parallel_read_at(io_stat_t *stats, log_t *log, void *reserved,
                                             file_parallel_t *file, void *buffer, uint64_t offset,
                                             uint64_t n, uint64_t *got);
error_stack_t *rs_wrap_file_parallel_write_at(io_stat_t *stats, log_t *log, void *reserved,
                                              file_parallel_t *file, const void *bytes, uint64_t n,
                                              uint64_t offset, uint64_t *written);
// Zeros over [offset, offset + n), within the current length unless extend.
error_stack_t *rs_wrap_file_parallel_zero(io_stat_t *stats, log_t *log, void *reserved,
                                          file_parallel_t *file, uint64_t offset, uint64_t n,
                                          bool extend, uint64_t *written, uint64_t *new_length);
// Extends the file from old_length to new_length.
error_stack_t *rs_wrap_file_parallel_allocate(io_stat_t *stats, log_t *log, void *reserved,
                                              file_parallel_t *file, uint64_t old_length,
                                              uint64_t new_length);
// Does nothing in this build (counts the release only).
error_stack_t *rs_wrap_file_parallel_deallocate(io_stat_t *stats, log_t *log, void *reserved,
                                                file_parallel_t *file, uint64_t old_length,
                                                uint64_t new_length);
error_stack_t *rs_wrap_file_parallel_truncate(io_stat_t *stats, log_t *log, void *reserved,
                                              file_parallel_t *file, uint64_t length);
error_stack_t *rs_wrap_file_parallel_length(io_stat_t *stats, log_t *log, void *reserved,
                                            file_parallel_t *file, uint64_t *length);
error_stack_t *rs_wrap_file_parallel_flush(io_stat_t *stats, log_t *log, void *reserved,
                                           file_parallel_t *file);
error_stack_t *rs_wrap_file_parallel_sync(io_stat_t *stats, log_t *log, void *reserved,
                                          file_parallel_t *file);

// Others.
error_stack_t *rs_wrap_check_terminate(void);
void *rs_wrap_malloc(uint64_t n);
void rs_wrap_free(void *p);
bool rs_wrap_md5_check(const void *bytes, uint64_t length, const void *digest);
