// linemac: line-macro table and its one-pass expansion.
#include "lib_quillon_c/text/linemac.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Keeps one rope per macro name and replaces "$" escapes in a line with their text. Names pass
// through index_of() or chin() to become array indexes, and lm_sub() does the expansion in one
// scan. The table owns its ropes from lm_new() to lm_free(), and its entry points first verify the
// marks at both ends of the struct.
int index_of(char name) {
  if (!lm_is_macro_char(name)) {
    RS_FAIL("Argument character is not a macro name.");
    return -1;
  }
  return chin(name);
}

}  // namespace

void lm_check(const linemac_t *lm) {
  if (lm == nullptr) {
    RS_FAIL("p_lm==NULL!");
    return;
  }
  if (lm->magic1 != LINEMAC_MAGIC1) RS_FAIL("Magic1 failed!");
  if (lm->magic2 != LINEMAC_MAGIC2) RS_FAIL("Magic2 failed!");
}

linemac_t *lm_new(void) {
  linemac_t *lm = static_cast<linemac_t *>(mem_alloc(sizeof(linemac_t)));
  lm->magic1 = LINEMAC_MAGIC1;
  for (auto &m : lm->macros) m = rope_create_str("");
  lm->magic2 = LINEMAC_MAGIC2;
  return lm;
}

linemac_t *lm_dup(const linemac_t *lm) {
  lm_check(lm);
  linemac_t *d = lm_new();
  for (int i = 0; i < LM_MACROS; i++) rope_copy(d->macros[i], lm->macros[i]);
  return d;
}

void lm_free(linemac_t *lm) {
  lm_check(lm);
  for (auto &m : lm->macros) rope_destroy(m);
  // Zeroed marks no longer match what lm_check() expects.
  lm->magic1 = lm->magic2 = 0;
  mem_free(lm);
}

void lm_clear(linemac_t *lm) {
  lm_check(lm);
  for (auto &m : lm->macros) rope_clear(m);
}

void lm_set(linemac_t *lm, char name, const char *text) {
  lm_check(lm);
  int i = index_of(name);
  if (i >= 0) rope_set_str(lm->macros[i], text);
}

const char *lm_get(const linemac_t *lm, char name) {
  lm_check(lm);
  int i = index_of(name);
  return i < 0 ? "" : rope_str(lm->macros[i]);
}

bool lm_is_macro_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// Digits take 0 to 9 and letters follow, so 'A' is 10 and 'Z' is 35, the last index of the table.
int chin(char name) {
  if (name >= '0' && name <= '9') return name - '0';
  if (name >= 'A' && name <= 'Z') return name - 'A' + 10;
  RS_FAIL("linemac.chin: Argument character is not a macro name.");
  return 0;
}

int lm_sub(const linemac_t *lm, const char *line, rope_t *out) {
  lm_check(lm);
  if (!rope_is_empty(out)) RS_FAIL("lm_sub: Argument rope is not empty.");
  for (const char *p = line; *p != '\0'; p++) {
    if (*p != '$') {
      rope_append_char(out, *p);
      continue;
    }
    // For a "$" at the end this reads the terminator, which matches no escape, so the function
    // returns before p can run past it.
    char c = *++p;
    if (lm_is_macro_char(c)) {
      rope_append_rope(out, lm->macros[chin(c)]);
    } else if (c == '$') {
      rope_append_char(out, '$');
    } else if (c == '/' || c == '.' || c == ']') {
      rope_append_char(out, '/');
    } else if (c == '[') {
      rope_append_str(out, "./");
    } else {
      rope_clear(out);  // bad escape, or "$" ending the line
      return 1;
    }
  }
  return 0;
}

int lm_sub_rope(const linemac_t *lm, rope_t *rope) {
  // The expansion needs a separate rope because the source text is still being read. On a bad
  // escape the caller's rope stays unchanged.
  rope_t *out = rope_create_str("");
  int rc = lm_sub(lm, rope_str(rope), out);
  if (rc == 0) rope_copy(rope, out);
  rope_destroy(out);
  return rc;
}
