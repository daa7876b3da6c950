// rs_scanner_backends: linear, Horspool, Aho-Corasick (trie walk from every
// candidate start, no failure links) and set-Horspool (Horspool shifts over
// the shortest needle length, verification by the trie).
#include "lib_quillon_c/text/rs_scanner_backends.h"

#include <string.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Doubles as the empty-slot marker and the missing-child marker in the trie, so one comparison
// covers no match, no needle and no node.
const uint64_t NONE = RS_SCANNER_NO_MATCH;
const uint64_t T = RS_SCANNER_TABLE_SIZE;

// A private copy of one needle. The scanners search these bytes instead of the caller's, so the
// caller's needles are read only during creation.
struct needle_copy {
  unsigned char *bytes;
  uint64_t length;
};

needle_copy *copy_needles(const block_t *needles, uint64_t count) {
  needle_copy *c = static_cast<needle_copy *>(mem_alloc(sizeof(needle_copy) * count));
  for (uint64_t i = 0; i < count; i++) {
    c[i].length = needles[i].length;
    // An empty needle still gets a one-byte buffer, so free_needles and the Horspool destructor
    // can release every entry alike. The copy is skipped for it because memcpy must not be given a
    // null source even for zero bytes.
    c[i].bytes = static_cast<unsigned char *>(mem_alloc(c[i].length ? c[i].length : 1));
    if (c[i].length) memcpy(c[i].bytes, needles[i].address, c[i].length);
  }
  return c;
}

void free_needles(needle_copy *c, uint64_t count) {
  for (uint64_t i = 0; i < count; i++) mem_free(c[i].bytes);
  mem_free(c);
}

// Lowest index of a needle of length 0, or NONE.
uint64_t first_empty(const needle_copy *n, uint64_t count) {
  for (uint64_t i = 0; i < count; i++)
    if (n[i].length == 0) return i;
  return NONE;
}

void append(array_t *a, uint64_t position, uint64_t needle) {
  rs_scanner_match_t m = {position, needle};
  array_append(a, &m);
}

// An empty needle is reported once, at the start of the range, and not at every position. The
// find-all loops therefore leave empty needles out.
void append_empties(array_t *a, const needle_copy *n, uint64_t count, uint64_t start) {
  for (uint64_t i = 0; i < count; i++)
    if (n[i].length == 0) append(a, start, i);
}

// The find-last functions pass their length as end and 0 as start, so for them only the pointer
// tests can fail.
bool bad_range(const void *haystack, const void *out, uint64_t end, uint64_t start) {
  return haystack == nullptr || out == nullptr || end < start;
}

// Shift tables over the first m bytes of each needle (folded together).
void forward_table(uint64_t *t, uint64_t init, const needle_copy *n, uint64_t count, uint64_t m) {
  // A byte found in no prefix lets the window jump its whole length. A length of 0 becomes 1,
  // because a shift of 0 would keep a search on the same spot forever.
  for (uint64_t c = 0; c < T; c++) t[c] = init ? init : 1;
  for (uint64_t k = 0; k < count; k++) {
    if (n[k].length < m) continue;
    for (uint64_t i = 0; i < m; i++) {
      // The shift lines this needle byte up with the window's last position. For "abc" with m = 3,
      // a gives 2, b gives 1, c gives 0 raised to 1, and other bytes keep 3.
      uint64_t shift = m - 1 - i;
      if (shift == 0) shift = 1;
      uint64_t &e = t[n[k].bytes[i]];
      // The smallest shift over all needles and repeated bytes wins, so no needle's possible start
      // is jumped over. With "abc" and "cde", c would allow 2 for the second but keeps 1 for the
      // first.
      if (shift < e) e = shift;
    }
  }
}

void backward_table(uint64_t *t, uint64_t init, const needle_copy *n, uint64_t count,
                    uint64_t m) {
  for (uint64_t c = 0; c < T; c++) t[c] = init ? init : 1;
  for (uint64_t k = 0; k < count; k++) {
    if (n[k].length < m) continue;
    for (uint64_t i = m; i-- > 0;) {
      // The mirror of the forward shift: moving left by i puts this byte at index i of the needle.
      // For "abc", a gives 0 raised to 1, b gives 1, c gives 2, and other bytes give 3.
      uint64_t shift = i == 0 ? 1 : i;
      uint64_t &e = t[n[k].bytes[i]];
      if (shift < e) e = shift;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- linear

struct rs_scanner_linear_t {
  needle_copy *needles;
  uint64_t count;
};

// Unlike the other back ends' constructors here, this one rejects an empty or null needle set by
// assertion before it allocates.
rs_scanner_linear_t *rs_scanner_linear_create(const block_t *needles, uint64_t count) {
  if (count == 0) RS_FAIL("rs_scanner_linear_create: No needles specified.");
  if (needles == nullptr) RS_FAIL("rs_scanner_linear_create: NULL needles specified.");
  rs_scanner_linear_t *s = static_cast<rs_scanner_linear_t *>(mem_alloc(sizeof *s));
  s->needles = copy_needles(needles, count);
  s->count = count;
  return s;
}

// The position limits where a match starts, not where it ends. In "abcabc" with needles "bc" and
// "abc", position 4 yields {4, 0}, although that match runs on to the last byte.
bool rs_scanner_linear_find_last(const rs_scanner_linear_t *s, const void *haystack,
                                 uint64_t length, uint64_t position, rs_scanner_match_t *out) {
  if (s == nullptr || s->count == 0 || bad_range(haystack, out, length, 0)) return false;
  // An empty needle matches at once wherever the search begins, so it beats any non-empty needle,
  // and the lowest empty index is reported.
  uint64_t e = first_empty(s->needles, s->count);
  if (e != NONE) {
    *out = {position, e};
    return true;
  }
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  // Clamping keeps length - p below from wrapping and position + 1 from overflowing. In an empty
  // haystack the single pass at p = 0 fails the length test for every needle.
  if (position >= length) position = length == 0 ? 0 : length - 1;
  // The test reads p before decrementing it, so the body still runs for p = 0 and the unsigned
  // counter ends the loop without wrapping into it.
  for (uint64_t p = position + 1; p-- > 0;) {
    for (uint64_t j = 0; j < s->count; j++) {
      const needle_copy &n = s->needles[j];
      if (n.length <= length - p && memcmp(h + p, n.bytes, n.length) == 0) {
        *out = {p, j};
        return true;
      }
    }
  }
  return false;
}

bool rs_scanner_linear_find_first(const rs_scanner_linear_t *s, const void *haystack,
                                  uint64_t end, uint64_t start, rs_scanner_match_t *out) {
  if (s == nullptr || s->count == 0 || bad_range(haystack, out, end, start)) return false;
  uint64_t e = first_empty(s->needles, s->count);
  if (e != NONE) {
    *out = {start, e};
    return true;
  }
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  for (uint64_t p = start; p < end; p++) {
    for (uint64_t j = 0; j < s->count; j++) {
      const needle_copy &n = s->needles[j];
      // The length is compared with the bytes left rather than p + length with end, so the sum
      // cannot overflow and memcmp stays inside the range. Trying needles in index order gives
      // ties at one position to the lowest index.
      if (n.length <= end - p && memcmp(h + p, n.bytes, n.length) == 0) {
        *out = {p, j};
        return true;
      }
    }
  }
  return false;
}

array_t *rs_scanner_linear_find_all(const rs_scanner_linear_t *s, const void *haystack,
                                    uint64_t end, uint64_t start) {
  if (s == nullptr || s->count == 0 || haystack == nullptr || end < start) return nullptr;
  array_t *a = array_new(sizeof(rs_scanner_match_t));
  append_empties(a, s->needles, s->count, start);
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  for (uint64_t p = start; p < end; p++) {
    for (uint64_t j = 0; j < s->count; j++) {
      const needle_copy &n = s->needles[j];
      // Positions outside and needles inside give the array its order by position and then index.
      // Empty needles were already added above and would otherwise match at every position.
      if (n.length != 0 && n.length <= end - p && memcmp(h + p, n.bytes, n.length) == 0)
        append(a, p, j);
    }
  }
  return a;
}

void rs_scanner_linear_destroy(rs_scanner_linear_t *s) {
  if (s == nullptr) return;
  free_needles(s->needles, s->count);
  mem_free(s);
}

// ---------------------------------------------------------------- Horspool

struct horspool_entry {
  // Owns its bytes; they are released one entry at a time by rs_scanner_horspool_destroy.
  needle_copy needle;
  // How far to move right, indexed by the haystack byte under the window's last position.
  uint64_t forward[RS_SCANNER_TABLE_SIZE];
  uint64_t table_size;
  // How far to move left, indexed by the haystack byte under the window's first position.
  uint64_t backward[RS_SCANNER_TABLE_SIZE];
};

// Each needle has its own pair of tables and is searched separately; the find functions combine
// the results.
struct rs_scanner_horspool_t {
  horspool_entry *entries;
  uint64_t count;
};

namespace {

// First match start in [s, e) of the needle, or NONE.
uint64_t horspool_search_forward(const horspool_entry &x, const unsigned char *h, uint64_t s,
                                 uint64_t e) {
  uint64_t m = x.needle.length;
  // The needle must not be empty, since m - 1 is used as an index below; callers deal with empty
  // needles first. Testing e < m before subtracting keeps e - m from wrapping.
  if (e < m || e - m < s) return NONE;
  const unsigned char *nb = x.needle.bytes;
  for (uint64_t last = s + m - 1; last < e;) {
    unsigned char c = h[last];
    // The last byte is compared first because it also selects the shift. For "abc" in "xxabc",
    // last = 2 reads a and moves by 2, then last = 4 reads c, the other two bytes agree and 2 is
    // returned.
    if (c == nb[m - 1] && memcmp(h + last - (m - 1), nb, m - 1) == 0) return last - (m - 1);
    last += x.forward[c];
  }
  return NONE;
}

// Greatest match start in [lo, from] of the needle within n bytes, or NONE.
uint64_t horspool_search_backward(const horspool_entry &x, const unsigned char *h, uint64_t from,
                                  uint64_t lo, uint64_t n) {
  uint64_t m = x.needle.length;
  if (n < m) return NONE;
  // A start above n - m would let the comparison read past the haystack. For "abc" in "abcxx" the
  // search begins at 2, reads c, moves left by 2 and matches at 0.
  if (from > n - m) from = n - m;
  const unsigned char *nb = x.needle.bytes;
  for (uint64_t a = from;;) {
    if (a < lo) return NONE;
    unsigned char c = h[a];
    if (c == nb[0] && memcmp(h + a + 1, nb + 1, m - 1) == 0) return a;
    uint64_t shift = x.backward[c];
    // Stepping below 0 would wrap the unsigned start round to a huge index, so the search ends
    // here.
    if (a < shift) return NONE;
    a -= shift;
  }
}

}  // namespace

rs_scanner_horspool_t *rs_scanner_horspool_create(const block_t *needles, uint64_t count) {
  rs_scanner_horspool_t *s = static_cast<rs_scanner_horspool_t *>(mem_alloc(sizeof *s));
  s->entries = static_cast<horspool_entry *>(mem_alloc(sizeof(horspool_entry) * (count ? count : 1)));
  s->count = count;
  needle_copy *c = copy_needles(needles, count);
  for (uint64_t i = 0; i < count; i++) {
    horspool_entry &e = s->entries[i];
    // Only the pointer and length move into the entry; the bytes are not duplicated again. This is
    // why just the outer array is freed at the end.
    e.needle = c[i];
    e.table_size = T;
    forward_table(e.forward, e.needle.length, &c[i], 1, e.needle.length);
    backward_table(e.backward, e.needle.length, &c[i], 1, e.needle.length);
  }
  mem_free(c);  // the byte copies now belong to the entries
  return s;
}

bool rs_scanner_horspool_find_first(const rs_scanner_horspool_t *s, const void *haystack,
                                    uint64_t end, uint64_t start, rs_scanner_match_t *out) {
  if (s == nullptr || s->count == 0 || bad_range(haystack, out, end, start)) return false;
  // Empty needles are settled first because the search routine needs at least one byte.
  for (uint64_t i = 0; i < s->count; i++) {
    if (s->entries[i].needle.length == 0) {
      *out = {start, i};
      return true;
    }
  }
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  uint64_t best = end, who = NONE;
  for (uint64_t j = 0; j < s->count; j++) {
    uint64_t m = s->entries[j].needle.length;
    if (m > end - start) continue;
    // The limit cuts the scan off once it can no longer beat the best start. With end = 20, best =
    // 5 and m = 3 it is 8, so the last start tried is 5.
    uint64_t limit = best > end - m ? end : best + m;  // only an earlier start can improve
    uint64_t p = horspool_search_forward(s->entries[j], h, start, limit);
    // A start equal to best is refused, so when several needles begin at the same place the lowest
    // index stays.
    if (p != NONE && (who == NONE || p < best)) best = p, who = j;
  }
  if (who == NONE) return false;
  *out = {best, who};
  return true;
}

bool rs_scanner_horspool_find_last(const rs_scanner_horspool_t *s, const void *haystack,
                                   uint64_t length, uint64_t position, rs_scanner_match_t *out) {
  if (s == nullptr || s->count == 0 || bad_range(haystack, out, length, 0)) return false;
  for (uint64_t i = 0; i < s->count; i++) {
    if (s->entries[i].needle.length == 0) {
      *out = {position, i};
      return true;
    }
  }
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  uint64_t best = NONE, who = NONE;
  for (uint64_t j = 0; j < s->count; j++) {
    // Raising the lower bound past the best start makes ties keep the earlier needle. In "abcabc"
    // from position 3, "bc" is found at 1, then "abc" is searched from 2 up and wins at 3.
    uint64_t lo = best == NONE ? 0 : best + 1;  // later needles only above the best
    // No start above position is permitted, so once the best has reached it no later needle can
    // improve the result.
    if (best != NONE && best >= position) break;
    uint64_t p = horspool_search_backward(s->entries[j], h, position, lo, length);
    if (p != NONE) best = p, who = j;
  }
  if (who == NONE) return false;
  *out = {best, who};
  return true;
}

array_t *rs_scanner_horspool_find_all(const rs_scanner_horspool_t *s, const void *haystack,
                                      uint64_t end, uint64_t start) {
  if (s == nullptr || s->count == 0 || haystack == nullptr || end < start) return nullptr;
  array_t *a = array_new(sizeof(rs_scanner_match_t));
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  for (uint64_t i = 0; i < s->count; i++)
    if (s->entries[i].needle.length == 0) append(a, start, i);
  // Needles are scanned one after another, so matches are grouped by needle here, with positions
  // rising within each group.
  for (uint64_t i = 0; i < s->count; i++) {
    uint64_t m = s->entries[i].needle.length;
    if (m == 0 || m > end - start) continue;
    for (uint64_t from = start;;) {
      uint64_t p = horspool_search_forward(s->entries[i], h, from, end);
      if (p == NONE) break;
      append(a, p, i);
      // Moving one byte on, rather than past the match, keeps overlapping matches: "aa" in "aaa"
      // is found at 0 and at 1.
      from = p + 1;
    }
  }
  return a;
}

void rs_scanner_horspool_destroy(rs_scanner_horspool_t *s) {
  if (s == nullptr) return;
  for (uint64_t i = 0; i < s->count; i++) mem_free(s->entries[i].needle.bytes);
  mem_free(s->entries);
  mem_free(s);
}

// ---------------------------------------------------------------- the trie

void rs_keysearch_build(uint64_t *node_tables, uint64_t *outputs, const block_t *needles,
                        uint64_t count) {
  // Each node owns a row of T child numbers in node_tables and a row of 1 + count words in
  // outputs: a length followed by needle indexes. Both arrays must have room for one node plus the
  // sum of the needle lengths.
  uint64_t stride = 1 + count;
  for (uint64_t c = 0; c < T; c++) node_tables[c] = NONE;
  outputs[0] = 0;
  // The highest node number in use; node 0 is the root. "he" and "hers" share their first two
  // nodes and need 5 in all, against the 7 reserved by the caller's bound.
  uint64_t n = 0;
  for (uint64_t j = 0; j < count; j++) {
    uint64_t node = 0;
    const unsigned char *b = static_cast<const unsigned char *>(needles[j].address);
    for (uint64_t i = 0; i < needles[j].length; i++) {
      uint64_t &child = node_tables[node * T + b[i]];
      if (child == NONE) {
        n++;
        // A new row has to be marked empty before it is linked in, since the walk treats anything
        // but NONE as a valid node number.
        for (uint64_t c = 0; c < T; c++) node_tables[n * T + c] = NONE;
        outputs[n * stride] = 0;
        child = n;
      }
      node = child;
    }
    uint64_t *list = outputs + node * stride;
    // Duplicate needles end at the same node and are all listed there. A needle is appended once
    // in total, so count places per node are enough. An empty needle lands on the root.
    list[1 + list[0]++] = j;
  }
}

namespace {

// Walks the trie from s over bytes before end; records every needle that
// ends on the way.  Returns the number recorded.
uint64_t trie_walk(const uint64_t *tables, const uint64_t *outputs, uint64_t count,
                   const unsigned char *h, uint64_t s, uint64_t end, uint64_t *slots) {
  uint64_t stride = 1 + count, recorded = 0;
  if (s >= end) return 0;
  // The walk enters through the root's row without looking at the root's own output list, so empty
  // needles are never recorded here.
  uint64_t node = tables[h[s]];
  for (uint64_t i = s + 1; node != NONE; i++) {
    const uint64_t *list = outputs + node * stride;
    // A slot receives the order in which its needle was met, shorter needles first; callers here
    // only test it against NONE. Slots of needles that were not met keep their old content, so the
    // caller must clear them beforehand.
    for (uint64_t k = 0; k < list[0]; k++) slots[list[1 + k]] = recorded++;
    // Outputs of the current node are recorded before this test, so a needle ending exactly at end
    // still counts while no byte at end is read.
    if (i >= end) break;
    node = tables[node * T + h[i]];
  }
  return recorded;
}

// All filled slots belong to the same start, so the lowest index is the winner among needles
// matching there.
uint64_t lowest_slot(const uint64_t *slots, uint64_t count) {
  for (uint64_t j = 0; j < count; j++)
    if (slots[j] != NONE) return j;
  return NONE;
}

void clear_slots(uint64_t *slots) {
  for (uint64_t j = 0; j < RS_SCANNER_TRIE_MAX_NEEDLES; j++) slots[j] = NONE;
}

}  // namespace

uint64_t rs_keysearch_forward(uint64_t *slots, uint64_t *out_count, uint64_t shortest,
                              const uint64_t *forward, const uint64_t *node_tables,
                              const uint64_t *outputs, uint64_t needle_count,
                              const unsigned char *haystack, uint64_t length) {
  // With a window of 0, the index r + shortest - 1 used below would wrap at r = 0.
  if (shortest == 0) RS_FAIL("The minimum trie needle length must not be zero.");
  *out_count = 0;
  if (length < shortest) return NONE;
  if (reinterpret_cast<uintptr_t>(haystack) + length < reinterpret_cast<uintptr_t>(haystack))
    RS_FAIL("Invalid haystack length.");
  for (uint64_t r = 0; r + shortest - 1 < length;) {
    // The walk may run to the end of the haystack, beyond the window, so needles longer than the
    // shortest are verified too. A walk that records nothing leaves the slots untouched, so one
    // clearing by the caller lasts the whole search.
    uint64_t n = trie_walk(node_tables, outputs, needle_count, haystack, r, length, slots);
    if (n != 0) {
      *out_count = n;
      return r;
    }
    // The window's last byte selects the shift. The table has to be built for this window length
    // or a shorter one, or a match could be skipped.
    r += forward[haystack[r + shortest - 1]];
  }
  return NONE;
}

uint64_t rs_keysearch_backward(uint64_t *slots, uint64_t *out_count, uint64_t shortest,
                               const uint64_t *backward, const uint64_t *node_tables,
                               const uint64_t *outputs, uint64_t needle_count,
                               const unsigned char *haystack, uint64_t position,
                               uint64_t length) {
  if (shortest == 0) RS_FAIL("The minimum trie needle length must not be zero.");
  *out_count = 0;
  if (length < shortest) return NONE;
  // A start above length - shortest leaves too few bytes for any needle. With length 10 and
  // shortest 3, position 9 is lowered to 7.
  uint64_t r = position < length - shortest ? position : length - shortest;
  for (;;) {
    uint64_t n = trie_walk(node_tables, outputs, needle_count, haystack, r, length, slots);
    if (n != 0) {
      *out_count = n;
      return r;
    }
    uint64_t shift = backward[haystack[r]];
    // The subtraction would wrap below 0; a larger shift than r means no start remains on the
    // left.
    if (r < shift) return NONE;
    r -= shift;
  }
}

// ---------------------------------------------------------------- Aho-Corasick

struct rs_scanner_ahocorasick_t {
  uint64_t count;
  // One root plus one node per needle byte: an upper bound, since shared prefixes use fewer. It
  // sizes both arrays.
  uint64_t nodes;
  uint64_t *tables;   // nodes x 256
  uint64_t *outputs;  // nodes x (1 + count)
  needle_copy *needles;
};

rs_scanner_ahocorasick_t *rs_scanner_ahocorasick_create(const block_t *needles, uint64_t count) {
  // The search functions keep their slots in a fixed array on the stack, so a larger set would
  // write beyond it.
  if (count > RS_SCANNER_TRIE_MAX_NEEDLES) RS_FAIL("Maximum support needle count exceed.");
  rs_scanner_ahocorasick_t *s = static_cast<rs_scanner_ahocorasick_t *>(mem_alloc(sizeof *s));
  s->count = count;
  s->nodes = 1;
  for (uint64_t j = 0; j < count; j++) s->nodes += needles[j].length;
  s->tables = static_cast<uint64_t *>(mem_alloc(s->nodes * T * sizeof(uint64_t)));
  s->outputs = static_cast<uint64_t *>(mem_alloc(s->nodes * (1 + count) * sizeof(uint64_t)));
  s->needles = copy_needles(needles, count);
  // Must follow the allocations, because the builder fills storage it is given and does not grow
  // it.
  rs_keysearch_build(s->tables, s->outputs, needles, count);
  return s;
}

namespace {

uint64_t ac_first(const rs_scanner_ahocorasick_t *s, const unsigned char *h, uint64_t start,
                  uint64_t end, uint64_t *slots) {
  for (uint64_t p = start; p < end; p++) {
    // This also gives the callers' slots their first values, since they are passed in
    // uninitialised.
    clear_slots(slots);
    if (trie_walk(s->tables, s->outputs, s->count, h, p, end, slots) != 0) return p;
  }
  return NONE;
}

}  // namespace

bool rs_scanner_ahocorasick_find_first(const rs_scanner_ahocorasick_t *s, const void *haystack,
                                       uint64_t end, uint64_t start, rs_scanner_match_t *out) {
  if (s == nullptr || s->count == 0 || bad_range(haystack, out, end, start)) return false;
  uint64_t e = first_empty(s->needles, s->count);
  if (e != NONE) {
    *out = {start, e};
    return true;
  }
  uint64_t slots[RS_SCANNER_TRIE_MAX_NEEDLES];
  uint64_t p = ac_first(s, static_cast<const unsigned char *>(haystack), start, end, slots);
  if (p == NONE) return false;
  *out = {p, lowest_slot(slots, s->count)};
  return true;
}

bool rs_scanner_ahocorasick_find_last(const rs_scanner_ahocorasick_t *s, const void *haystack,
                                      uint64_t length, uint64_t position,
                                      rs_scanner_match_t *out) {
  if (s == nullptr || s->count == 0 || bad_range(haystack, out, length, 0)) return false;
  uint64_t e = first_empty(s->needles, s->count);
  if (e != NONE) {
    *out = {position, e};
    return true;
  }
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  uint64_t slots[RS_SCANNER_TRIE_MAX_NEEDLES];
  for (uint64_t p = position + 1; p-- > 0;) {
    if (p >= length) continue;
    clear_slots(slots);
    // The walk is bounded by length, not position, so a match may start at position and extend
    // beyond it.
    if (trie_walk(s->tables, s->outputs, s->count, h, p, length, slots) != 0) {
      *out = {p, lowest_slot(slots, s->count)};
      return true;
    }
  }
  return false;
}

namespace {

// Collects matches through a callback that returns the next start at or after from, or NONE, with
// the matching slots filled in. The callback must clear the slots itself, as the array starts
// uninitialised.
template <class First>
array_t *trie_find_all(const needle_copy *needles, uint64_t count, uint64_t start, uint64_t end,
                       First first) {
  array_t *a = array_new(sizeof(rs_scanner_match_t));
  append_empties(a, needles, count, start);
  uint64_t slots[RS_SCANNER_TRIE_MAX_NEEDLES];
  for (uint64_t from = start; from < end;) {
    uint64_t p = first(from, slots);
    if (p == NONE) break;
    // Reading the slots by index puts all needles sharing a start in index order, and the rising
    // starts order the rest.
    for (uint64_t j = 0; j < count; j++) {
      if (slots[j] != NONE) append(a, p, j);
      slots[j] = NONE;
    }
    from = p + 1;
  }
  return a;
}

}  // namespace

array_t *rs_scanner_ahocorasick_find_all(const rs_scanner_ahocorasick_t *s,
                                         const void *haystack, uint64_t end, uint64_t start) {
  if (s == nullptr || s->count == 0 || haystack == nullptr || end < start) return nullptr;
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  return trie_find_all(s->needles, s->count, start, end, [&](uint64_t from, uint64_t *slots) {
    return ac_first(s, h, from, end, slots);
  });
}

void rs_scanner_ahocorasick_destroy(rs_scanner_ahocorasick_t *s) {
  if (s == nullptr) return;
  mem_free(s->tables);
  mem_free(s->outputs);
  free_needles(s->needles, s->count);
  mem_free(s);
}

// ---------------------------------------------------------------- set-Horspool

struct rs_scanner_set_horspool_t {
  uint64_t shortest;  // shortest non-zero needle length: the window
  uint64_t table_size;
  uint64_t forward[RS_SCANNER_TABLE_SIZE];
  uint64_t backward[RS_SCANNER_TABLE_SIZE];
  // Owned. It verifies the candidates that the shift tables leave over, and its needle copies
  // serve to build those tables.
  rs_scanner_ahocorasick_t *trie;
};

rs_scanner_set_horspool_t *rs_scanner_set_horspool_create(const block_t *needles,
                                                          uint64_t count) {
  rs_scanner_ahocorasick_t *trie = rs_scanner_ahocorasick_create(needles, count);
  rs_scanner_set_horspool_t *s = static_cast<rs_scanner_set_horspool_t *>(mem_alloc(sizeof *s));
  s->trie = trie;
  s->table_size = T;
  // m counts empty needles and w does not. Lengths 0, 4 and 6 give m = 0 and w = 4: the window is
  // 4 bytes, but every shift is 1. Without an empty needle the two are equal and the tables get
  // their full reach.
  uint64_t m = NONE, w = NONE;
  for (uint64_t j = 0; j < count; j++) {
    uint64_t len = needles[j].length;
    if (len < m) m = len;
    if (len != 0 && len < w) w = len;
  }
  if (m == NONE) m = 0;
  s->shortest = w == NONE ? 0 : w;
  forward_table(s->forward, m, trie->needles, count, m);
  backward_table(s->backward, m, trie->needles, count, m);
  return s;
}

bool rs_scanner_set_horspool_find_first(const rs_scanner_set_horspool_t *s,
                                        const void *haystack, uint64_t end, uint64_t start,
                                        rs_scanner_match_t *out) {
  if (s == nullptr || s->trie->count == 0 || bad_range(haystack, out, end, start)) return false;
  const rs_scanner_ahocorasick_t *t = s->trie;
  uint64_t e = first_empty(t->needles, t->count);
  if (e != NONE) {
    *out = {start, e};
    return true;
  }
  if (s->shortest == 0) return false;
  uint64_t slots[RS_SCANNER_TRIE_MAX_NEEDLES], n = 0;
  clear_slots(slots);
  // The key search sees only the bytes from start on, so its result is relative and start is added
  // back to it.
  const unsigned char *h = static_cast<const unsigned char *>(haystack) + start;
  uint64_t r = rs_keysearch_forward(slots, &n, s->shortest, s->forward, t->tables, t->outputs,
                                    t->count, h, end - start);
  if (r == NONE) return false;
  *out = {start + r, lowest_slot(slots, t->count)};
  return true;
}

bool rs_scanner_set_horspool_find_last(const rs_scanner_set_horspool_t *s, const void *haystack,
                                       uint64_t length, uint64_t position,
                                       rs_scanner_match_t *out) {
  if (s == nullptr || s->trie->count == 0 || bad_range(haystack, out, length, 0)) return false;
  const rs_scanner_ahocorasick_t *t = s->trie;
  uint64_t e = first_empty(t->needles, t->count);
  if (e != NONE) {
    *out = {position, e};
    return true;
  }
  if (s->shortest == 0) return false;
  uint64_t slots[RS_SCANNER_TRIE_MAX_NEEDLES], n = 0;
  clear_slots(slots);
  uint64_t r = rs_keysearch_backward(slots, &n, s->shortest, s->backward, t->tables, t->outputs,
                                     t->count, static_cast<const unsigned char *>(haystack),
                                     position, length);
  if (r == NONE) return false;
  *out = {r, lowest_slot(slots, t->count)};
  return true;
}

array_t *rs_scanner_set_horspool_find_all(const rs_scanner_set_horspool_t *s,
                                          const void *haystack, uint64_t end, uint64_t start) {
  if (s == nullptr || s->trie->count == 0 || haystack == nullptr || end < start) return nullptr;
  const rs_scanner_ahocorasick_t *t = s->trie;
  // Every needle is empty here, so there is nothing to scan for, and the key search would assert
  // on a zero window.
  if (s->shortest == 0) {
    array_t *a = array_new(sizeof(rs_scanner_match_t));
    append_empties(a, t->needles, t->count, start);
    return a;
  }
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  return trie_find_all(t->needles, t->count, start, end, [&](uint64_t from, uint64_t *slots) {
    // The key search does not clear the slots, and on the first call they hold no defined values.
    clear_slots(slots);
    uint64_t n = 0;
    uint64_t r = rs_keysearch_forward(slots, &n, s->shortest, s->forward, t->tables, t->outputs,
                                      t->count, h + from, end - from);
    return r == NONE ? NONE : from + r;
  });
}

void rs_scanner_set_horspool_destroy(rs_scanner_set_horspool_t *s) {
  if (s == nullptr) return;
  // The trie goes first because its pointer is read out of the structure that is freed next.
  rs_scanner_ahocorasick_destroy(s->trie);
  mem_free(s);
}
