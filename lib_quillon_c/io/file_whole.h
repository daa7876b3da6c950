// file_whole: operations on a file named by its path that open a file_t,
// act and close it again in one call: existence and readability tests,
// whole-file and span reads and writes, appends, zero-filled creation singly
// or as an all-or-nothing batch, re-creating a file whose path vanished
// while open, and allocation figures.
//
// Each helper closes what it opened before returning; the first error wins
// and errors of later clean-up steps are freed.  The whole-file writer
// replaces the file's content (it always truncates unless the caller asks
// for an exclusive create), so shorter new content leaves no stale tail.
#ifndef ORVIK_LIB_QUILLON_C_FILE_WHOLE_H
#define ORVIK_LIB_QUILLON_C_FILE_WHOLE_H

#include <stdint.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/text/rope.h"

// One entry of a bulk allocation: path, size in bytes, kind 1 or 2.
struct file_alloc_entry_t {
  rope_t *name;
  uint64_t size;
  uint8_t kind;
};

enum : uint32_t { FILE_EXTEND_ALLOCATION_UNSUPPORTED = 0xCE61991Bu };

error_stack_t *file_exists(const char *path, int *exists);
bool file_is_readable(const char *path);
error_stack_t *file_read_all(const char *path, uint32_t mode, rope_t *rope);
error_stack_t *file_read_head(const char *path, uint64_t size, uint32_t flags, void *buf,
                              uint64_t *got);
error_stack_t *file_read_span(const char *path, uint64_t offset, uint64_t size, void *buf);
error_stack_t *file_write_span(const char *path, uint64_t offset, uint64_t len,
                               const void *data);
error_stack_t *file_write_whole(const char *path, uint32_t flags, bool sync, const void *data,
                                uint64_t len, int64_t *written);
// As file_write_whole, but over the file's own blocks: the bytes from
// offset 0 without a truncation first, then any longer tail cut off. A file
// system with no free block takes it while the length does not grow (ext4
// reuses the blocks a truncation frees only once its journal commits). A
// stop part-way leaves new bytes over old ones: for files with a digest.
error_stack_t *file_rewrite_whole(const char *path, uint32_t flags, bool sync, const void *data,
                                  uint64_t len, int64_t *written);
error_stack_t *file_append_data(const char *path, const void *data, uint64_t len);
error_stack_t *file_zero_whole(const char *path, int64_t *written);
error_stack_t *file_create_sized(const char *path, uint64_t size, bool expand);
error_stack_t *file_create_allocated(const char *path, uint64_t size, uint8_t kind,
                                     bool expand_file, bool zero_data);
error_stack_t *file_create_allocated_bulk(const file_alloc_entry_t *entries, uint64_t count,
                                          bool expand, uint64_t *total);
void file_delete_entries(const file_alloc_entry_t *entries, uint64_t count);
error_stack_t *file_reopen_reconstructed(file_t *file, int *done);

error_stack_t *file_sizes(const char *path, uint64_t *allocated, uint64_t *logical);
// Reserves size bytes of disk for an existing file without changing its
// length.  FILE_EXTEND_ALLOCATION_UNSUPPORTED where the file system cannot
// reserve; a full disk is 50007.
error_stack_t *file_reserve_space(const char *path, uint64_t size);
// Whether files in the directory take direct I/O (tmpfs and some overlay
// and network file systems refuse it).  The probe leaves no file behind.
bool file_direct_supported(const char *directory);
error_stack_t *file_trim_step(const char *path);
error_stack_t *file_trim_allocation(const char *path, uint64_t *released);
error_stack_t *file_extend_allocation(const char *path);

#endif
