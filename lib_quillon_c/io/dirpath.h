// dirpath: a directory held as an absolute part plus a stack of relative
// names, so that a recursive walk can push a name, build the current path
// and pop back without re-parsing strings.  Also the name checks that reject
// empty names, separators, NUL bytes, "." and "..".
//
// Directory paths here always end with a separator: '/' on POSIX; on
// Windows a backslash (a slash is taken too), under a drive-letter root
// ("C:\") or a UNC one ("\\server\share\").  Names are checked when a path is
// built (dirpath_full, dirpath_file), not when pushed.  The reason functions
// return a static text, or null when the name or path is acceptable.
// Misuse is an assertion.  One object is used by one thread at a time.
#ifndef ORVIK_LIB_QUILLON_C_DIRPATH_H
#define ORVIK_LIB_QUILLON_C_DIRPATH_H

#include <stdint.h>

#include "lib_quillon_c/text/rope.h"

#define DIRPATH_MAGIC1 0x7ED61D3Bu
#define DIRPATH_MAGIC2 0x417EDD19u
#define DIRPATH_MAX_DEPTH 999u

struct dirpath_t {
  uint32_t magic1;
  rope_t *absolute;  // valid absolute directory path once set
  uint64_t depth;    // relative names, at most 999
  rope_t *relative;  // records: u64 length then the name's bytes
  uint32_t magic2;
};

void dirpath_check(const dirpath_t *dp);
dirpath_t *dirpath_new(void);
void dirpath_free(dirpath_t *dp);
void dirpath_set_absolute(dirpath_t *dp, const char *path, uint64_t len);
void dirpath_push(dirpath_t *dp, const char *name, uint64_t len);
void dirpath_pop(dirpath_t *dp);
void dirpath_clear(dirpath_t *dp);
uint64_t dirpath_depth(const dirpath_t *dp);
void dirpath_component(const dirpath_t *dp, uint64_t i, const char **name, uint64_t *len);
void dirpath_absolute(const dirpath_t *dp, const char **part, uint64_t *len);
uint64_t dirpath_absolute_depth(const dirpath_t *dp);
void dirpath_full(const dirpath_t *dp, rope_t *rope);
void dirpath_file(const dirpath_t *dp, const char *name, uint64_t len, rope_t *rope);
void dirpath_full_no_slash(const dirpath_t *dp, rope_t *rope);
void dirpath_text(const dirpath_t *dp, bool with_absolute, rope_t *rope);
void dirpath_relative_text(const dirpath_t *dp, rope_t *rope);
bool dirpath_is_prefix(const char *a, uint64_t alen, const char *b, uint64_t blen);
const char *dirpath_of_directory(const char *path, uint64_t len, rope_t *rope);
const char *dirpath_validate(const char *path, uint64_t len);
const char *dirpath_check_filename(const char *name, uint64_t len);
const char *dirpath_check_dirname(const char *name, uint64_t len);

#endif
