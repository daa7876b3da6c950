// Error-stack wrappers for named files and directories.
#include <cstring>

#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/rs_wrap.h"

// These functions hand a path to the lower file layer and return its error stack, where null means
// success. Some add a line naming the path to a failed stack, and some record the operation in
// stats; those that leave the stats parameter unnamed count nothing. No state is kept between
// calls. Loading counts its operations even when it fails, with whatever number of bytes was
// reported as read.
error_stack_t *rs_wrap_file_load(io_stat_t *stats, log_t *, void *, const char *path, uint64_t n,
                                 void *buffer, uint64_t *got) {
  uint64_t read = 0;
  error_stack_t *e = file_read_head(path, n, FILE_RDONLY | FILE_BINARY, buffer, &read);
  if (got != nullptr) *got = read;
  iostat_add_metadata(stats, 1);
  // The quotient is rounded down before 1 is added: 0 or 1048575 bytes count as one read, 3145728
  // bytes as four.
  iostat_add_reads(stats, read / 1048576 + 1, read);
  if (e != nullptr) es_add(e, "Error loading from file \"%s\".", path);
  return e;
}

error_stack_t *rs_wrap_file_write_whole(io_stat_t *, log_t *, void *, const char *path,
                                        uint32_t flags, bool sync, const void *bytes, uint64_t n,
                                        int64_t *written) {
  return file_write_whole(path, flags, sync, bytes, n, written);
}

error_stack_t *rs_wrap_file_delete(io_stat_t *, log_t *, void *, const char *path, uint64_t length,
                                   uint8_t kind) {
  error_stack_t *e = file_delete_tree(path, length, kind);
  if (e != nullptr) {
    es_add(e, "Internal reference #D41231BA.");
    es_add(e, "Error deleting file \"%.*s\".", static_cast<int>(length), path);
  }
  return e;
}

error_stack_t *rs_wrap_file_size(io_stat_t *stats, log_t *, void *, const char *path, uint64_t *size) {
  iostat_add_metadata(stats, 1);
  return file_size(path, strlen(path), true, size);
}

error_stack_t *rs_wrap_file_sizes(io_stat_t *stats, log_t *, void *, const char *path,
                                  uint64_t *logical, uint64_t *allocated) {
  iostat_add_metadata(stats, 1);
  // The callee takes allocated before logical, the reverse of this signature; both are uint64_t
  // pointers, so the compiler would accept a swap.
  return file_sizes(path, allocated, logical);
}

error_stack_t *rs_wrap_file_exists(io_stat_t *stats, log_t *, void *, const char *path, int *exists) {
  iostat_add_metadata(stats, 1);
  return file_exists(path, exists);
}

error_stack_t *rs_wrap_dir_exists(io_stat_t *, log_t *, void *, const char *path, int *exists) {
  return file_dir_exists(path, exists);
}

error_stack_t *rs_wrap_file_create_kind(io_stat_t *, log_t *, void *, const char *path,
                                        uint64_t length, uint8_t kind) {
  return file_create_kind(path, length, kind);
}

error_stack_t *rs_wrap_file_create_allocated(io_stat_t *stats, log_t *, void *, const char *path,
                                             uint64_t size, uint8_t kind, bool zero_fill,
                                             bool expand) {
  // Here too the order differs from the signature: expand goes before zero_fill, and both are
  // bool.
  error_stack_t *e = file_create_allocated(path, size, kind, expand, zero_fill);
  if (e == nullptr) {
    if (zero_fill) iostat_add_size_change(stats, 1, static_cast<int64_t>(size));
    // An empty file adds no creation. With size 4096 and no zero_fill, one creation of 4096 bytes
    // is counted and no size change.
    iostat_add_created(stats, size != 0 ? 1 : 0, size);
  }
  return e;
}

error_stack_t *rs_wrap_file_rename(io_stat_t *, log_t *, void *, const char *from,
                                   uint64_t from_length, const char *to, uint64_t to_length,
                                   uint8_t kind) {
  return file_rename(from, from_length, to, to_length, kind);
}

error_stack_t *rs_wrap_dir_create_path(io_stat_t *, log_t *, void *, const char *path) {
  rope_t *rope = rope_create_str(path);
  // The length is tested first because an empty rope has no last character to index. "a/b" becomes
  // "a/b/", and an empty path becomes "/".
  if (rope_length(rope) == 0 || rope_str(rope)[rope_length(rope) - 1] != '/') rope_append_char(rope, '/');
  error_stack_t *e = file_create_dir_path(rope);
  rope_destroy(rope);
  return e;
}

error_stack_t *rs_wrap_dir_size(io_stat_t *, log_t *log, void *, const char *path, uint64_t *total) {
  rope_t *text = rope_create_str("");
  // Trailing slashes are dropped but the first character is kept: "/data//" shrinks to 5
  // characters, and "/" stays the root.
  uint64_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/') n--;
  // A non-null return is the reason for a refusal; otherwise text holds the path that is measured
  // below.
  const char *reason = dirpath_of_directory(path, n, text);
  error_stack_t *e = nullptr;
  if (reason != nullptr) {
    e = es_new(ES_CODE_EINVAL, "%s", reason);
    es_add(e, "Invalid directory specification \"%s\".", path);
  } else {
    dirpath_t *dp = dirpath_new();
    dirpath_set_absolute(dp, rope_str(text), rope_length(text));
    e = file_dir_content_size(dp, log, total);
    dirpath_free(dp);
  }
  rope_destroy(text);
  return e;
}
