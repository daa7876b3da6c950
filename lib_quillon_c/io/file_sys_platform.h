// file_sys_platform: what the shared path operations ask of the platform
// half (file_sys_posix.cc, and the Windows form).  Internal to file_sys.
#ifndef ORVIK_LIB_QUILLON_C_FILE_SYS_PLATFORM_H
#define ORVIK_LIB_QUILLON_C_FILE_SYS_PLATFORM_H

#include <stdint.h>
#include <sys/stat.h>

#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/ft_kind.h"

bool file_sys_has_nul(const char *p, uint64_t n);
// Bytes the file system gave the object of a status record.
uint64_t file_sys_allocated(const struct stat &st);
// Copies src to dst; with sync set the destination is synchronised before
// it is closed.  Every failure, a failing close included, is an error stack.
error_stack_t *file_sys_copy(const char *src, const char *dst, bool sync);
// Makes the names made or renamed in the directory last.
error_stack_t *file_sys_sync_directory(const char *path);

// The halves of file_create_kind, file_rename, file_delete_tree and
// file_print_status, which check their arguments and walk directories in
// file_sys.cc: each is the system's call for one checked path.
bool file_sys_is_separator(char c);
// Why a symbolic link cannot be made (or, with rename set, renamed) here.
const char *file_sys_symlink_refusal(bool rename);
error_stack_t *file_sys_make_directory(const char *path);
error_stack_t *file_sys_make_file(const char *path);
// A file or directory renamed over what the new name held; a rename that
// cannot cross file systems copies, makes the copy durable and removes the
// source.
error_stack_t *file_sys_rename(const std::string &from, const std::string &to, ft_k kind);
error_stack_t *file_sys_delete_file(const char *path);
// The path whose folder a tree's deletion walks (the platform's full form);
// given_root tells that the path was given with a separator after it.
std::string file_sys_tree_path(const std::string &path, bool given_root);
error_stack_t *file_sys_remove_directory(const char *path);
// The status lines after the file's name.
void file_sys_print_stat(o_stream_t *stream, const struct stat &st);

#endif
