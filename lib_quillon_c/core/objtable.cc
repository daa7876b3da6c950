// The object-type table: registered record types by first magic and display
// name, with an optional dump routine per type.
#include "lib_quillon_c/core/objtable.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"

namespace {

// Maps the first 32 bits of a memory block to a type name and an optional dump routine. ot_add
// fills g_table from the front, so the first g_count slots are the valid ones, and ot_find scans
// just those for the other lookups. ot_dmp joins the two halves: the bank walk hands each block to
// dmp_block, which looks up its magic and appends the result to the caller's text.
struct ot_entry {
  uint32_t magic;
  const char *name;
  ot_dump_fn dump;
};

ot_entry g_table[OT_CAPACITY];
size_t g_count = 0;
uint64_t g_duplicates = 0;

struct library_type {
  const char *name;
  uint32_t magic;
  ot_dump_fn dump;
};

// The library's types in registration order with their first magic.
const library_type kLibraryTypes[] = {
#include "lib_quillon_c/core/objtable_types.inc"
};

}  // namespace

void ot_add(uint32_t magic, const char *name, ot_dump_fn dump) {
  if (ot_find(magic) >= 0) {
    ++g_duplicates;
    return;
  }
  if (g_count >= OT_CAPACITY) {
    RS_FAIL("ot_add: Object table is full.");
    return;
  }
  // The name pointer is stored as it is, so the string must live as long as the table.
  g_table[g_count++] = ot_entry{magic, name, dump};
}

size_t ot_chk(void) {
  if (g_count >= OT_CAPACITY) RS_FAIL("ot_chk: Overfull.");
  return g_count;
}

bool ot_is_empty(void) { return g_count == 0; }

long ot_find(uint32_t magic) {
  for (size_t i = 0; i < g_count; ++i)
    if (g_table[i].magic == magic) return static_cast<long>(i);
  return -1;
}

const char *ot_name(uint32_t magic) {
  long i = ot_find(magic);
  return i < 0 ? nullptr : g_table[i].name;
}

bool ot_get_entry(size_t index, uint32_t *magic, char *text, size_t size) {
  if (index >= g_count) return false;
  if (magic) *magic = g_table[index].magic;
  // A long name is cut to size - 1 characters; either output may be null when the caller wants
  // only the other.
  if (text && size) snprintf(text, size, "%s", g_table[index].name ? g_table[index].name : "[NULL]");
  return true;
}

uint64_t ot_duplicates(void) { return g_duplicates; }

void ot_clear(void) {
  memset(g_table, 0, sizeof g_table);
  g_count = 0;
  g_duplicates = 0;
}

namespace {

struct dmp_context {
  char *text;
  size_t size;
};

void append(dmp_context *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append(dmp_context *c, const char *format, ...) {
  size_t len = strnlen(c->text, c->size);
  // Appending needs room for one character and the zero: with size 10, a text of 9 characters is
  // left alone.
  if (len + 1 >= c->size) return;
  va_list args;
  va_start(args, format);
  vsnprintf(c->text + len, c->size - len, format, args);
  va_end(args);
}

void dmp_block(void *user, void *block, size_t size) {
  dmp_context *c = static_cast<dmp_context *>(user);
  uint32_t magic = 0;
  // A block under 4 bytes keeps magic 0, which the library's registration skips, so it is reported
  // as unknown.
  if (size >= sizeof magic) memcpy(&magic, block, sizeof magic);
  long i = ot_find(magic);
  if (i < 0) {
    append(c, "ot_dmp: Unknown object: Block[0..3]=%u\n", magic);
    return;
  }
  append(c, "%s\n", g_table[i].name ? g_table[i].name : "[NULL]");
  // The routine gets the whole text and its full size, not the free rest, and must find the end
  // itself.
  if (g_table[i].dump) g_table[i].dump(block, c->text, c->size);
}

}  // namespace

void ot_dmp(root_bank_t *bank, char *text, size_t size) {
  dmp_context c{text, size};
  mem_bank_walk(bank, dmp_block, &c);
}

// Running this again without ot_clear adds no entries; each type only raises g_duplicates.
void ot_register_library_types(void) {
  for (const library_type &t : kLibraryTypes)
    if (t.magic != 0) ot_add(t.magic, t.name, t.dump);
}
