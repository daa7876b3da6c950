// dirread_platform: what the shared directory reader asks of its platform
// half (dirread_posix.cc, and the Windows form): the system's calls behind
// an open reader's dir member.  Internal to dirread.
#ifndef LIB_QUILLON_C_DIRREAD_PLATFORM_H
#define LIB_QUILLON_C_DIRREAD_PLATFORM_H

#include <stdint.h>
#include <sys/stat.h>

#include "lib_quillon_c/io/dirread.h"

// Null when the path ends as a directory must, else the refusal's text.
const char *dirread_sys_path_refusal(const char *path, uint64_t len);
// Opens the search of the directory into reader->dir.
error_stack_t *dirread_sys_open(dirread_t *reader, const char *path, uint64_t len);
// The next name, "." and ".." included, or end; name points into the reader.
error_stack_t *dirread_sys_next(dirread_t *reader, const char **name, bool *end);
// The kind of the entry just read (FT_K_*).
uint8_t dirread_sys_kind(dirread_t *reader, const char *name, bool nofollow);
// Ends the search; false when the system's close failed.
bool dirread_sys_close(DIR *dir);
bool dirread_sys_stat(const char *path, bool follow, struct stat *st);

#endif
