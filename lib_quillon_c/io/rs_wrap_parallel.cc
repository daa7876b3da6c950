// Error-stack wrappers for parallel files, with their I/O counts.
#include "lib_quillon_c/io/rs_wrap.h"

// These functions pass work on a parallel file to the lower layer and add the matching counts to
// stats. The handle comes from the open call, goes through the other calls and ends with the
// close. Writes, zeroing, allocation and truncation are counted only when they succeed, while a
// read is counted even when it fails. Open counts one metadata operation, on success only.
error_stack_t *rs_wrap_file_parallel_open(io_stat_t *stats, log_t *log, void *,
                                          file_parallel_t **file, const char *path, uint32_t flags) {
  error_stack_t *e = file_parallel_open(log, file, path, flags);
  if (e == nullptr) iostat_add_metadata(stats, 1);
  return e;
}

error_stack_t *rs_wrap_file_parallel_close(io_stat_t *, log_t *, void *, file_parallel_t *file) {
  return file_parallel_close(file);
}

error_stack_t *rs_wrap_file_parallel_read_at(io_stat_t *stats, log_t *, void *, file_parallel_t *file,
                                             void *buffer, uint64_t offset, uint64_t n, uint64_t *got) {
  // Starting at 0 gives the caller and the statistics a defined count even if the call fails
  // early.
  uint64_t read = 0;
  error_stack_t *e = file_parallel_read_at(file, buffer, offset, n, &read);
  if (got != nullptr) *got = read;
  iostat_add_reads(stats, 1, read);
  iostat_add_seeks(stats, 1);
  if (e != nullptr) es_add(e, "Error reading from file \"%s\".", file_parallel_name(file));
  return e;
}

// The size comes before the offset here, the reverse of rs_wrap_file_parallel_read_at; both are
// uint64_t, so swapped arguments would compile.
error_stack_t *rs_wrap_file_parallel_write_at(io_stat_t *stats, log_t *, void *,
                                              file_parallel_t *file, const void *bytes, uint64_t n,
                                              uint64_t offset, uint64_t *written) {
  uint64_t count = 0;
  error_stack_t *e = file_parallel_write_at(file, bytes, n, offset, &count);
  if (written != nullptr) *written = count;
  // The caller gets the byte count even after a failure, but a failed write leaves the statistics
  // unchanged.
  if (e == nullptr) {
    iostat_add_writes(stats, 1, count);
    iostat_add_seeks(stats, 1);
  }
  return e;
}

error_stack_t *rs_wrap_file_parallel_zero(io_stat_t *stats, log_t *, void *, file_parallel_t *file,
                                          uint64_t offset, uint64_t n, bool extend, uint64_t *written,
                                          uint64_t *new_length) {
  // With locals for both results either pointer may be null, and the byte count still reaches the
  // statistics.
  uint64_t count = 0, end = 0;
  error_stack_t *e = file_parallel_zero_range(file, offset, n, extend, &count, &end);
  if (written != nullptr) *written = count;
  if (new_length != nullptr) *new_length = end;
  if (e == nullptr) {
    iostat_add_writes(stats, 1, count);
    iostat_add_seeks(stats, 1);
  }
  return e;
}

error_stack_t *rs_wrap_file_parallel_allocate(io_stat_t *stats, log_t *, void *,
                                              file_parallel_t *file, uint64_t old_length,
                                              uint64_t new_length) {
  // This also keeps the unsigned subtraction below from wrapping. From 1024 to 4096 the file is
  // extended by 3072; from 4096 to 1024 nothing happens.
  if (new_length <= old_length) return nullptr;
  int64_t written = 0;
  error_stack_t *e = file_parallel_extend(file, new_length - old_length, &written);
  if (e == nullptr) iostat_add_allocated(stats, 1, new_length - old_length);
  return e;
}

// Only the statistics change, and the file itself is not touched: going from 4096 to 1024 records
// 3072 released bytes and always returns success.
error_stack_t *rs_wrap_file_parallel_deallocate(io_stat_t *stats, log_t *, void *, file_parallel_t *,
                                                uint64_t old_length, uint64_t new_length) {
  if (old_length > new_length) iostat_add_released(stats, 1, old_length - new_length);
  return nullptr;
}

error_stack_t *rs_wrap_file_parallel_truncate(io_stat_t *stats, log_t *, void *,
                                              file_parallel_t *file, uint64_t length) {
  uint64_t old = 0;
  // The current length decides direction and amount, so if it cannot be read nothing is changed or
  // counted.
  error_stack_t *e = file_parallel_length(file, &old);
  if (e != nullptr) return e;
  int64_t written = 0;
  // Both calls take an amount, not a target length: 1000 to 400 reduces by 600, 400 to 1000
  // extends by 600, and equal lengths reduce by 0.
  e = length <= old ? file_parallel_reduce(file, old - length)
                    : file_parallel_extend(file, length - old, &written);
  if (e == nullptr) {
    // The change of the length, so that the counts of a series add up.
    iostat_add_size_change(stats, 1, static_cast<int64_t>(length) - static_cast<int64_t>(old));
    iostat_add_seeks(stats, 1);
  }
  return e;
}

error_stack_t *rs_wrap_file_parallel_length(io_stat_t *, log_t *, void *, file_parallel_t *file,
                                            uint64_t *length) {
  return file_parallel_length(file, length);
}

error_stack_t *rs_wrap_file_parallel_flush(io_stat_t *, log_t *, void *, file_parallel_t *file) {
  return file_parallel_flush(file);
}

error_stack_t *rs_wrap_file_parallel_sync(io_stat_t *, log_t *, void *, file_parallel_t *file) {
  return file_parallel_sync(file);
}
