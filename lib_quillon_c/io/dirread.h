// dirread: lists the entries of one directory with their file kinds.
//
// A reader is opened on a directory path that ends in '/'; dirread_next
// skips "." and "..", appends the next name to an empty rope and classifies
// it by stat (following links unless nofollow is set): 1 directory, 2 regular
// file, 3 symbolic link, 7 socket, 4 anything else or a failed stat.
// Failures are error stacks; misuse (wrong open state, non-empty rope) is an
// assertion.  One reader is used by one thread at a time.
#ifndef ORVIK_LIB_QUILLON_C_DIRREAD_H
#define ORVIK_LIB_QUILLON_C_DIRREAD_H

#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"

#define DIRREAD_MAGIC_HEAD 9873u
#define DIRREAD_MAGIC_TAIL 23608u

struct dirread_t {
  uint32_t head_magic;
  uint8_t open;
  DIR *dir;
  rope_t *path;  // as given to dirread_open, ending in '/'; only while open
  uint32_t tail_magic;
};

void dirread_check(const dirread_t *reader, bool expected_open);
dirread_t *dirread_new(void);
error_stack_t *dirread_open(dirread_t *reader, const char *path, uint64_t len);
error_stack_t *dirread_next(dirread_t *reader, rope_t *name, bool *end, bool nofollow,
                            uint8_t *kind);
error_stack_t *dirread_close_dir(dirread_t *reader);
void dirread_free(dirread_t *reader);
// stat (follow) or lstat, EINTR retried; true on success.
bool dirread_stat(const char *path, bool follow, struct stat *st);

#endif
