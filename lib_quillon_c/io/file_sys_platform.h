// file_sys_platform: what the shared path operations ask of the platform
// half (file_sys_posix.cc, and the Windows form).  Internal to file_sys.
#ifndef ORVIK_LIB_QUILLON_C_FILE_SYS_PLATFORM_H
#define ORVIK_LIB_QUILLON_C_FILE_SYS_PLATFORM_H

#include <stdint.h>
#include <sys/stat.h>

#include "lib_quillon_c/core/errstack.h"

bool file_sys_has_nul(const char *p, uint64_t n);
// Bytes the file system gave the object of a status record.
uint64_t file_sys_allocated(const struct stat &st);
// Copies src to dst; with sync set the destination is synchronised before
// it is closed.  Every failure, a failing close included, is an error stack.
error_stack_t *file_sys_copy(const char *src, const char *dst, bool sync);
// Makes the names made or renamed in the directory last.
error_stack_t *file_sys_sync_directory(const char *path);

#endif
