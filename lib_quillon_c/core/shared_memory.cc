// Shared memory segment objects: checks, kind names, name suffixes and the
// accessors; making, opening and mapping segments are the platform's
// (shared_memory_posix.cc, platforms/win).
#include "lib_quillon_c/core/shared_memory.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Covers what a segment object needs without system calls: checks, kind texts, accessors and name
// suffixes. The address, size, kind and name accessors pass through mapped(), which checks the
// magics and reports an unmapped segment. rs_shared_memory_suffix builds its text with digit62,
// whose argument must be below 62: 0 gives 'A', 26 gives 'a', 52 gives '0' and 61 gives '9'.
char digit62(uint64_t v) {
  if (v < 26) return static_cast<char>('A' + v);
  if (v < 52) return static_cast<char>('a' + (v - 26));
  return static_cast<char>('0' + (v - 52));
}

const shared_memory_t *mapped(const shared_memory_t *m) {
  rs_shared_memory_check(m);
  if (m->address == nullptr) RS_FAIL("Shared memory segment is not mapped.");
  return m;
}

}  // namespace

void rs_shared_memory_check(const shared_memory_t *m) {
  if (m == nullptr) {
    RS_FAIL("Is NULL.");
    return;
  }
  RS_ASSERT(m->magic1 == SHARED_MEMORY_MAGIC1, "MAG1.");
  RS_ASSERT(m->magic2 == SHARED_MEMORY_MAGIC2, "MAG2.");
}

void rs_shared_memory_free_record(shared_memory_t *m) {
  m->descriptor = -1;
  m->magic1 = SHARED_MEMORY_MAGIC1_FREED;
  m->magic2 = SHARED_MEMORY_MAGIC2_FREED;
  rope_finalise(&m->name);
  mem_free(m);
}

const char *rs_shared_memory_kind_text(uint32_t kind) {
  switch (kind) {
    case SHARED_MEMORY_POSIX: return "Posix Realtime shared memory";
    case SHARED_MEMORY_WINDOWS: return "Windows shared memory";
    case SHARED_MEMORY_XSI: return "XSI shared memory";
  }
  RS_FAIL("Unknown shared memory type");
  return "Unknown shared memory type";
}

const char *rs_shared_memory_kind_name(const shared_memory_t *m) {
  rs_shared_memory_check(m);
  return rs_shared_memory_kind_text(m->kind);
}

void rs_shared_memory_suffix(uint64_t pid, uint64_t attempt, char suffix[7]) {
  // The lowest digit comes first, so adding 62 per attempt keeps the first character and changes
  // the later ones. Process 100 gets "mBAAAA" at attempt 0 (100 = 38 + 1 * 62) and "mCAAAA" at
  // attempt 1.
  uint64_t d = pid + 62 * attempt;
  for (int i = 0; i < 6; i++) {
    suffix[i] = digit62(d % 62);
    d /= 62;
  }
  suffix[6] = '\0';
}

void *rs_shared_memory_address(const shared_memory_t *m) { return mapped(m)->address; }
uint64_t rs_shared_memory_size(const shared_memory_t *m) { return mapped(m)->size; }
uint32_t rs_shared_memory_kind(const shared_memory_t *m) { return mapped(m)->kind; }
const rope_t *rs_shared_memory_name(const shared_memory_t *m) { return &mapped(m)->name; }
