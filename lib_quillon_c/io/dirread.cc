// dirread: the directory reader's records, checks and bookkeeping; the
// system's searches and status calls are the platform's (dirread_posix.cc,
// platforms/win).
#include "lib_quillon_c/io/dirread.h"

#include <string.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/dirread_platform.h"

// Wraps a platform directory search in a reader that is created closed, opened on a path, stepped
// entry by entry and closed again. The open flag and the two magic numbers are tested on entry to
// open, next and close, so a call in the wrong state is an assertion. The path is kept while open
// because the platform half joins it to each name to find the kind.
void dirread_check(const dirread_t *reader, bool expected_open) {
  if (reader == nullptr) {
    RS_FAIL("Argument is NULL!");
    return;
  }
  if (reader->head_magic != DIRREAD_MAGIC_HEAD) RS_FAIL("Bad header magic number.");
  if (reader->tail_magic != DIRREAD_MAGIC_TAIL) RS_FAIL("Bad trailer magic number.");
  if ((reader->open != 0) != expected_open) RS_FAIL("Incorrect open status.");
}

dirread_t *dirread_new(void) {
  dirread_t *r = static_cast<dirread_t *>(mem_alloc(sizeof(dirread_t)));
  r->head_magic = DIRREAD_MAGIC_HEAD;
  r->open = 0;
  r->dir = nullptr;
  r->path = nullptr;
  r->tail_magic = DIRREAD_MAGIC_TAIL;
  return r;
}

void dirread_free(dirread_t *reader) {
  if (reader == nullptr) {
    RS_FAIL("Argument is NULL!");
    return;
  }
  // A reader still open is closed here, and a failing close becomes an assertion since there is no
  // error result to return.
  if (reader->open) {
    error_stack_t *es = dirread_close_dir(reader);
    if (es != nullptr) {
      es_free(es);
      RS_FAIL("Attempt to close, failed.");
    }
  }
  reader->head_magic = 0;
  reader->tail_magic = 0;
  mem_free(reader);
}

error_stack_t *dirread_open(dirread_t *reader, const char *path, uint64_t len) {
  dirread_check(reader, false);
  // The path goes on to the system as a C string, which a NUL inside it would cut short.
  if (memchr(path, 0, len) != nullptr)
    return es_new(-1, "Directory specification contains a NUL (0) byte.");
  if (const char *refusal = dirread_sys_path_refusal(path, len)) return es_new(-1, "%s", refusal);
  if (error_stack_t *e = dirread_sys_open(reader, path, len)) return e;
  reader->path = rope_create_bytes(path, len);
  // Set last, so a refused path or a failed search leaves the reader closed and free for another
  // try.
  reader->open = 1;
  return nullptr;
}

error_stack_t *dirread_next(dirread_t *reader, rope_t *name, bool *end, bool nofollow,
                            uint8_t *kind) {
  dirread_check(reader, true);
  if (!rope_is_empty(name)) RS_FAIL(" Argument rope is non-empty.");
  for (;;) {
    const char *n = nullptr;
    if (error_stack_t *e = dirread_sys_next(reader, &n, end)) return e;
    // At the end name stays empty and kind is not written, so callers must test end first.
    if (*end) return nullptr;
    if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
    rope_append_str(name, n);
    *kind = dirread_sys_kind(reader, n, nofollow);
    return nullptr;
  }
}

error_stack_t *dirread_close_dir(dirread_t *reader) {
  dirread_check(reader, true);
  // The state is cleared before the system's close, so even a failed close leaves the reader
  // closed and dirread_free does not close it twice.
  reader->open = 0;
  rope_destroy(reader->path);
  reader->path = nullptr;
  DIR *d = reader->dir;
  reader->dir = nullptr;
  if (!dirread_sys_close(d)) return es_new(-1, "Error closing directory.");
  return nullptr;
}

bool dirread_stat(const char *path, bool follow, struct stat *st) {
  if (st == nullptr) {
    RS_FAIL("Buffer is NULL.");
    return false;
  }
  if (path == nullptr) {
    RS_FAIL("File name is NULL.");
    return false;
  }
  return dirread_sys_stat(path, follow, st);
}
