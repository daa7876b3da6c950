// file_sys: operations on paths rather than open files: stat and kind
// queries, existence tests, creation of files, directories and directory
// paths, copies and renames across file systems, deletion of trees, disk
// usage of trees, directory synchronisation, file-system block size and free
// space, small path tools.
//
// Every operation returns an error stack (null on success); misuse is an
// assertion.  Callers may rely on: tree walks never follow symbolic links
// (links are removed or skipped, never descended); a cross-device rename
// deletes the source only after the copy is complete and synchronised; a
// failed walk or copy leaves what was already done in place.  No locks.
#ifndef ORVIK_LIB_QUILLON_C_FILE_SYS_H
#define ORVIK_LIB_QUILLON_C_FILE_SYS_H

#include <stdint.h>
#include <sys/stat.h>

#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "lib_quillon_c/text/rope.h"

struct log_t;
struct o_stream_t;

struct fs_info_t {
  uint8_t valid;
  uint64_t block_size;       // f_bsize
  // f_frsize * (f_bfree for the superuser, less what the file system keeps
  // for itself where it says so; else f_bavail)
  uint64_t bytes_available;
  uint64_t fsid;             // f_fsid
};

// Stat and kind queries.
bool file_stat_buffer(const char *path, bool follow, struct stat *st);
error_stack_t *file_stat(const char *name, uint64_t len, bool follow, struct stat *st);
error_stack_t *file_size(const char *name, uint64_t len, bool follow, uint64_t *size);
error_stack_t *file_blocks(const char *name, uint64_t len, uint64_t *blocks);
error_stack_t *file_is_symlink(const char *path, bool *is_link);
bool file_times(const char *path, bool follow, uint64_t *changed, uint64_t *modified,
                uint64_t *accessed);
error_stack_t *file_query_kind(const char *path, uint64_t len, bool follow, ft_k *kind);
error_stack_t *file_same(const char *path1, const char *path2, int *same);
error_stack_t *file_print_status(const char *path, log_t *log, o_stream_t *stream);

// Directories.
bool file_dir_probe(const char *path);
error_stack_t *file_dir_exists(const char *path, int *exists);
error_stack_t *file_create_dir_path(const rope_t *path);
// Makes the directory's entries durable (the rename or creation of a file
// in it).
error_stack_t *file_sync_directory(const char *path);
error_stack_t *file_dir_usage(dirpath_t *dp, log_t *log, uint64_t *bytes);
error_stack_t *file_dir_usage_below(dirpath_t *dp, log_t *log, uint64_t *bytes);
error_stack_t *file_dir_content_size(dirpath_t *dp, log_t *log, uint64_t *bytes);

// Creation, copy, rename, deletion.
error_stack_t *file_create_kind(const char *name, uint64_t len, ft_k kind);
error_stack_t *file_symlink(const char *target, const char *link);
error_stack_t *file_copy(const char *src, uint64_t srclen, const char *dst, uint64_t dstlen);
error_stack_t *file_rename(const char *oldname, uint64_t oldlen, const char *newname,
                           uint64_t newlen, ft_k kind);
error_stack_t *file_delete_tree(const char *name, uint64_t len, ft_k kind);

// Small utilities.
void file_strip_trailing_separators(rope_t *rope);
bool file_name_is_compressed(const rope_t *name);
bool file_write_text_file(const char *path, const char *text);

// File-system information.
bool fs_info_init(fs_info_t *info);
bool fs_info_present(const fs_info_t *info);
bool fs_info_descriptor(fs_info_t *info, int fd);
bool fs_info_path(fs_info_t *info, const char *path);
bool fs_info_same(const fs_info_t *a, const fs_info_t *b);
bool fs_info_same_path(const fs_info_t *info, const char *path);
error_stack_t *fs_block_size(const char *path, uint64_t *size);
error_stack_t *fs_space_available(const char *path, uint64_t *bytes);
int fs_info_stub_zero(void);

#endif
