// rs_scanner_backends: the four back ends of the multi-needle byte scanner
// (linear, Horspool, Aho-Corasick, set-Horspool) and the needle trie that the
// last two share.  The scanner front end picks one and forwards every call.
//
// Every back end copies what it needs of the needles at creation, so the
// caller's needles may go away afterwards; a record is read-only after
// creation and may be searched from several threads at once.  Offsets count
// from the start of the haystack; an occurrence must lie wholly inside the
// searched bytes.  A needle of length 0 matches at the search position itself
// (find first/last answer with the lowest-indexed one at once; find all lists
// them first).  At one start the lowest needle index wins; find all lists
// every needle at a start in index order, except the Horspool back end, whose
// matches come grouped by needle.  The trie back ends take at most 64
// needles.  Bad arguments answer false (find all: null).
#ifndef ORVIK_LIB_QUILLON_C_RS_SCANNER_BACKENDS_H
#define ORVIK_LIB_QUILLON_C_RS_SCANNER_BACKENDS_H

#include <stdint.h>

#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/block.h"

// One match: the start offset, then the needle's index (16 bytes).
struct rs_scanner_match_t {
  uint64_t position;
  uint64_t needle;
};

enum : uint64_t {
  RS_SCANNER_TRIE_MAX_NEEDLES = 64,
  RS_SCANNER_NO_MATCH = ~uint64_t(0),  // also "no child" in the trie
  RS_SCANNER_TABLE_SIZE = 256,
};

struct rs_scanner_linear_t;
struct rs_scanner_horspool_t;
struct rs_scanner_ahocorasick_t;
struct rs_scanner_set_horspool_t;

rs_scanner_linear_t *rs_scanner_linear_create(const block_t *needles, uint64_t count);
bool rs_scanner_linear_find_last(const rs_scanner_linear_t *s, const void *haystack,
                                 uint64_t length, uint64_t position, rs_scanner_match_t *out);
bool rs_scanner_linear_find_first(const rs_scanner_linear_t *s, const void *haystack,
                                  uint64_t end, uint64_t start, rs_scanner_match_t *out);
array_t *rs_scanner_linear_find_all(const rs_scanner_linear_t *s, const void *haystack,
                                    uint64_t end, uint64_t start);
void rs_scanner_linear_destroy(rs_scanner_linear_t *s);

rs_scanner_horspool_t *rs_scanner_horspool_create(const block_t *needles, uint64_t count);
bool rs_scanner_horspool_find_last(const rs_scanner_horspool_t *s, const void *haystack,
                                   uint64_t length, uint64_t position, rs_scanner_match_t *out);
bool rs_scanner_horspool_find_first(const rs_scanner_horspool_t *s, const void *haystack,
                                    uint64_t end, uint64_t start, rs_scanner_match_t *out);
array_t *rs_scanner_horspool_find_all(const rs_scanner_horspool_t *s, const void *haystack,
                                      uint64_t end, uint64_t start);
void rs_scanner_horspool_destroy(rs_scanner_horspool_t *s);

rs_scanner_ahocorasick_t *rs_scanner_ahocorasick_create(const block_t *needles, uint64_t count);
bool rs_scanner_ahocorasick_find_last(const rs_scanner_ahocorasick_t *s, const void *haystack,
                                      uint64_t length, uint64_t position,
                                      rs_scanner_match_t *out);
bool rs_scanner_ahocorasick_find_first(const rs_scanner_ahocorasick_t *s, const void *haystack,
                                       uint64_t end, uint64_t start, rs_scanner_match_t *out);
array_t *rs_scanner_ahocorasick_find_all(const rs_scanner_ahocorasick_t *s,
                                         const void *haystack, uint64_t end, uint64_t start);
void rs_scanner_ahocorasick_destroy(rs_scanner_ahocorasick_t *s);

rs_scanner_set_horspool_t *rs_scanner_set_horspool_create(const block_t *needles,
                                                          uint64_t count);
bool rs_scanner_set_horspool_find_last(const rs_scanner_set_horspool_t *s, const void *haystack,
                                       uint64_t length, uint64_t position,
                                       rs_scanner_match_t *out);
bool rs_scanner_set_horspool_find_first(const rs_scanner_set_horspool_t *s,
                                        const void *haystack, uint64_t end, uint64_t start,
                                        rs_scanner_match_t *out);
array_t *rs_scanner_set_horspool_find_all(const rs_scanner_set_horspool_t *s,
                                          const void *haystack, uint64_t end, uint64_t start);
void rs_scanner_set_horspool_destroy(rs_scanner_set_horspool_t *s);

// The needle trie.  Node tables: node count x 256 child indexes
// (RS_SCANNER_NO_MATCH for none); outputs: per node a count and the indexes
// of the needles that end there (room for every needle).
void rs_keysearch_build(uint64_t *node_tables, uint64_t *outputs, const block_t *needles,
                        uint64_t count);
// Start offset of the first window in [0, length) whose trie walk matches,
// or RS_SCANNER_NO_MATCH; slots (64 entries) receive the recorded needles.
uint64_t rs_keysearch_forward(uint64_t *slots, uint64_t *out_count, uint64_t shortest,
                              const uint64_t *forward, const uint64_t *node_tables,
                              const uint64_t *outputs, uint64_t needle_count,
                              const unsigned char *haystack, uint64_t length);
uint64_t rs_keysearch_backward(uint64_t *slots, uint64_t *out_count, uint64_t shortest,
                               const uint64_t *backward, const uint64_t *node_tables,
                               const uint64_t *outputs, uint64_t needle_count,
                               const unsigned char *haystack, uint64_t position,
                               uint64_t length);

#endif
