// dirread: the directory reader's checks, creation and release; opening,
// reading and status are the platform's (dirread_posix.cc, platforms/win).
#include "lib_quillon_c/io/dirread.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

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
