// Diagnostic counts, their tuple text and sentence (see dg_counts.h).
#include "lib_quillon_c/text/dg_counts.h"

#include <cinttypes>
#include <stdio.h>
#include <string.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// The eight counts in tuple order with their letters and assertion names.
struct field_t {
  char letter;
  // A pointer to member lets dg_add, dg_equal, dg_tup and dg_parse_tup handle the counts in a loop
  // over one table.
  uint64_t dg_counts_t::*member;
  const char *tup_assert;
};
// The order is part of the text format: dg_tup writes in it and dg_parse_tup insists on it.
// Another entry would also need the scratch size in dg_tup and the loop limit in dg_parse_tup
// changed.
const field_t kFields[8] = {
    {'W', &dg_counts_t::warnings, "dg_tup: war."},  {'E', &dg_counts_t::errors, "dg_tup: err."},
    {'S', &dg_counts_t::severe, "dg_tup: sev."},    {'F', &dg_counts_t::fatal, "dg_tup: fat."},
    {'A', &dg_counts_t::assertion, "dg_tup: ass."}, {'X', &dg_counts_t::user1, "dg_tup: usr1."},
    {'Y', &dg_counts_t::user2, "dg_tup: usr2."},    {'Z', &dg_counts_t::user3, "dg_tup: usr3."},
};

}  // namespace

// The counts start at zero. The caller owns the set and releases it with dg_free.
dg_counts_t *dg_new(void) {
  dg_counts_t *set = (dg_counts_t *)mem_alloc(sizeof(dg_counts_t));
  dg_clear(set);
  return set;
}

void dg_free(dg_counts_t *set) {
  if (set == nullptr) return;
  dg_clear(set);
  mem_free(set);
}

void dg_clear(dg_counts_t *set) { memset(set, 0, sizeof *set); }

void dg_copy(dg_counts_t *dst, const dg_counts_t *src) { *dst = *src; }

// Adds all eight counts, user counts included. The sums are unsigned and wrap around on overflow.
void dg_add(dg_counts_t *dst, const dg_counts_t *src) {
  for (const field_t &f : kFields) dst->*f.member += src->*f.member;
}

bool dg_equal(const dg_counts_t *a, const dg_counts_t *b) {
  for (const field_t &f : kFields)
    if (a->*f.member != b->*f.member) return false;
  return true;
}

// The three user counts are left out, so a set holding only those has sum 0, severity none and the
// success sentence.
uint64_t dg_sum(const dg_counts_t *set) {
  return set->warnings + set->errors + set->severe + set->fatal + set->assertion;
}

// Tests from the worst kind down, so the first nonzero count decides: two errors and one fatal
// give 4.
int dg_severity(const dg_counts_t *set) {
  if (set->assertion) return DG_SEVERITY_ASSERTION;
  if (set->fatal) return DG_SEVERITY_FATAL;
  if (set->severe) return DG_SEVERITY_SEVERE;
  if (set->errors) return DG_SEVERITY_ERROR;
  if (set->warnings) return DG_SEVERITY_WARNING;
  RS_ASSERT(dg_sum(set) == 0, "Sum of diagnostic count is not 0.");
  return DG_SEVERITY_NONE;
}

char *dg_tup(const dg_counts_t *set, char *buf) {
  // Built in a scratch text wide enough for eight 20-digit counts, so that a
  // count the assertion let through cannot overrun the caller's buffer.
  char tmp[8 * 24 + 4];
  size_t len = 0;
  tmp[len++] = '(';
  for (const field_t &f : kFields) {
    uint64_t v = set->*f.member;
    if (v == 0) continue;
    if (v > DG_TUP_MAX_COUNT) RS_FAIL("%s", f.tup_assert);
    // A length above 1 means something already follows the parenthesis, so a comma is needed. Zero
    // counts are skipped, and an empty set becomes "()".
    len += (size_t)snprintf(tmp + len, sizeof tmp - len, "%s%c%" PRIu64, len > 1 ? "," : "", f.letter,
                            (uint64_t)v);
  }
  snprintf(tmp + len, sizeof tmp - len, ")");
  size_t n = strnlen(tmp, sizeof tmp);
  // Counts within the limit need at most 8 letters, 80 digits, 7 commas and 2 parentheses, 97
  // characters, so only larger counts can be cut short.
  if (n >= DG_TUP_SIZE) n = DG_TUP_SIZE - 1;  // the caller's buffer holds DG_TUP_SIZE
  memcpy(buf, tmp, n);
  buf[n] = 0;
  return buf;
}

// The set is cleared first and filled as the text is read, so after false it may hold some of the
// counts. Use it only after true.
bool dg_parse_tup(dg_counts_t *set, const char *text) {
  dg_clear(set);
  if (text[0] != '(') return false;
  const char *p = text + 1;
  if (p[0] == ')') return p[1] == 0;
  int next_field = 0;  // letters must come in tuple order, each at most once
  for (;;) {
    int field = -1;
    // The search starts after the last letter accepted, so "(E1,W1)" and "(W1,W2)" both fail.
    for (int i = next_field; i < 8; ++i)
      if (kFields[i].letter == *p) field = i;
    if (field < 0) return false;
    ++p;
    // The first digit cannot be 0, which matches dg_tup never writing a zero count.
    if (*p < '1' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (uint64_t)(*p - '0');
      // Testing after each digit stops long input before v can overflow 64 bits.
      if (v > DG_TUP_MAX_COUNT) return false;
      ++p;
    }
    set->*kFields[field].member = v;
    next_field = field + 1;
    if (*p == ')') return p[1] == 0;
    if (*p != ',') return false;
    ++p;
  }
}

char *dg_str(const dg_counts_t *set, char *buf) {
  struct item_t {
    uint64_t count;
    const char *text;
  };
  // Listed from most to least severe, the order in which the sentence names them.
  const item_t items[5] = {{set->assertion, "Assertion error"},
                           {set->fatal, "Fatal error"},
                           {set->severe, "Severe error"},
                           {set->errors, "Error"},
                           {set->warnings, "Warning"}};
  int nonzero = 0;
  for (const item_t &it : items) nonzero += it.count != 0;
  if (nonzero == 0) {
    snprintf(buf, DG_STR_SIZE, "SUCCESS: No diagnostics.");
    return buf;
  }
  size_t len = 0;
  auto put = [&](const char *fmt, auto... args) {
    int n = snprintf(buf + len, DG_STR_SIZE - len, fmt, args...);
    // snprintf returns the length it wanted, which may exceed the room left. Capping len at the
    // last byte keeps DG_STR_SIZE - len from wrapping on the next call.
    if (n > 0) len = (len + (size_t)n < DG_STR_SIZE) ? len + (size_t)n : DG_STR_SIZE - 1;
  };
  // The verb agrees with the kind named first, not with the total: one error and three warnings
  // give "There was 1 Error and 3 Warnings."
  uint64_t most_severe = 0;
  for (const item_t &it : items)
    if (it.count != 0) {
      most_severe = it.count;
      break;
    }
  put("There %s ", most_severe == 1 ? "was" : "were");
  int left = nonzero;
  for (const item_t &it : items) {
    if (it.count == 0) continue;
    // Lowered before printing, so it counts the kinds still to come: two or more call for a comma,
    // one for "and", none for nothing.
    --left;
    put("%" PRIu64 " %s%s%s", (uint64_t)it.count, it.text, it.count == 1 ? "" : "s",
        left >= 2 ? ", " : left == 1 ? " and " : "");
  }
  put(".");
  return buf;
}
