// rs_scanner: the front end of the multi-needle byte scanner. It holds a set
// of needles, picks one of the four back ends (1 linear, 2 Horspool,
// 3 Aho-Corasick, 4 key search; 0 asks for the choice by the shape of the
// needle set) and dispatches the searches to it.
//
// Matches are (position, needle index) pairs; find-all arrays are ordered by
// position and then needle index. The caller's needles must stay valid while
// rs_scanner_create runs only. A scanner may be searched from several
// threads at once; misuse is an assertion.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/rs_scanner_backends.h"

struct array_t;
struct block_t;

enum : uint32_t {
  SCANNER_MAGIC1 = 0xDDA63DE9u,
  SCANNER_MAGIC2 = 0xEF100E38u,
  SCANNER_MAGIC1_FREED = 0x2259C216u,
  SCANNER_MAGIC2_FREED = 0x10EFF1C7u,
};

enum rs_scanner_type_t : uint32_t {
  RS_SCANNER_AUTO = 0,
  RS_SCANNER_LINEAR = 1,
  RS_SCANNER_HORSPOOL = 2,
  RS_SCANNER_AHO_CORASICK = 3,
  RS_SCANNER_KEY_SEARCH = 4,
};

struct scanner_t {
  uint32_t magic1;
  uint32_t type;
  uint64_t longest;        // length of the longest needle
  const block_t *needles;  // the caller's, read during creation
  uint64_t needle_count;   // at least 1
  void *backend;
  uint32_t magic2;
};

scanner_t *rs_scanner_create(uint32_t type, const block_t *needles, uint64_t count);
scanner_t *rs_scanner_create_default(const block_t *needles, uint64_t count);
void scanner_destroy(scanner_t *scanner);
void rs_scanner_check(const scanner_t *scanner);
// The back end chosen for type 0.
uint32_t rs_scanner_choose_type(const block_t *needles, uint64_t count);
// First match in [start, end).
bool rs_scanner_find_one(const scanner_t *scanner, const void *haystack, uint64_t end, uint64_t start,
                         rs_scanner_match_t *match);
// First match in [start, min(end, start + longest)).
bool rs_scanner_find_here(const scanner_t *scanner, const void *haystack, uint64_t end,
                          uint64_t start, rs_scanner_match_t *match);
// Backward search from position in a haystack of length bytes.
bool rs_scanner_find_last(const scanner_t *scanner, const void *data, uint64_t length,
                          uint64_t position, rs_scanner_match_t *match);
// New array of every match in [start, end); the caller frees it.
array_t *rs_scanner_find_all(const scanner_t *scanner, const void *haystack, uint64_t end,
                             uint64_t start);
