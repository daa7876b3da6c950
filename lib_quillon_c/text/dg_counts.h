// Diagnostic counts: how many warnings, errors, severe, fatal and assertion
// errors an operation met, plus three counts free for the caller.
//
// A set renders as a compact tuple text "(W1,E2)" that travels between
// client and server (dg_tup / dg_parse_tup round-trip exactly), as a sentence
// for people (dg_str), and as one severity rank 0..5 (dg_severity).
// Plain data: not locked; belongs to its owner.
#ifndef LIB_QUILLON_C_DG_COUNTS_H
#define LIB_QUILLON_C_DG_COUNTS_H

#include <stdint.h>

typedef struct dg_counts_t {
  uint64_t warnings;
  uint64_t errors;
  uint64_t severe;
  uint64_t fatal;
  uint64_t assertion;
  uint64_t user1;
  uint64_t user2;
  uint64_t user3;
} dg_counts_t;

enum {
  DG_SEVERITY_NONE = 0,
  DG_SEVERITY_WARNING = 1,
  DG_SEVERITY_ERROR = 2,
  DG_SEVERITY_SEVERE = 3,
  DG_SEVERITY_FATAL = 4,
  DG_SEVERITY_ASSERTION = 5,
};

// Buffer sizes: the longest tuple has 97 characters; a sentence of five
// 20-digit counts stays well below 256.
#define DG_TUP_SIZE 98
#define DG_STR_SIZE 256
#define DG_TUP_MAX_COUNT 4294967295u

dg_counts_t *dg_new(void);
void dg_free(dg_counts_t *set);
void dg_clear(dg_counts_t *set);
void dg_copy(dg_counts_t *dst, const dg_counts_t *src);
void dg_add(dg_counts_t *dst, const dg_counts_t *src);
bool dg_equal(const dg_counts_t *a, const dg_counts_t *b);
uint64_t dg_sum(const dg_counts_t *set);
int dg_severity(const dg_counts_t *set);
char *dg_tup(const dg_counts_t *set, char *buf);  // buf: DG_TUP_SIZE bytes
bool dg_parse_tup(dg_counts_t *set, const char *text);
char *dg_str(const dg_counts_t *set, char *buf);  // buf: DG_STR_SIZE bytes

#endif
