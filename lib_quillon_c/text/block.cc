// block: byte ranges and block_t objects (see block.h).
#include "lib_quillon_c/text/block.h"

#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"

namespace {

// Reading through unsigned bytes makes 0x80 rank above 0x7F whatever the signedness of plain char.
const unsigned char *u8(const void *p) { return static_cast<const unsigned char *>(p); }
unsigned char *u8(void *p) { return static_cast<unsigned char *>(p); }

// memcmp promises only the sign of its result, so this narrows it to the -1, 0 or 1 that the
// compare routines return.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The first pair of bytes that differs after folding decides. When one range is a prefix of the
// other, the shorter ranks first, so with a lower-casing fold "ab" comes before "ABC".
template <class Fold>
int compare_folded(const void *a, uint64_t an, const void *b, uint64_t bn, Fold fold) {
  uint64_t n = an < bn ? an : bn;
  for (uint64_t i = 0; i < n; ++i) {
    int x = fold(u8(a)[i]), y = fold(u8(b)[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return an == bn ? 0 : an < bn ? -1 : 1;
}

// A zero step would keep the loop in block_is_pattern from ever advancing, so callers must stop
// when this gives false.
bool valid_pattern_length(uint64_t pattern_length) {
  if (pattern_length) return true;
  RS_FAIL("Sequence length must be greater than zero.");
  return false;
}

}  // namespace

// ---- byte ranges -----------------------------------------------------------

int block_compare_bytes(const void *a, uint64_t a_length, const void *b, uint64_t b_length) {
  uint64_t n = a_length < b_length ? a_length : b_length;
  // memcmp is skipped when there is no common length, because an empty range may come with a null
  // address.
  int c = n ? sign(memcmp(a, b, n)) : 0;
  if (c) return c;
  return a_length == b_length ? 0 : a_length < b_length ? -1 : 1;
}

int block_compare_nocase(const void *a, uint64_t a_length, const void *b, uint64_t b_length) {
  return compare_folded(a, a_length, b, b_length,
                        [](unsigned char c) { return (int)(unsigned char)rs_char_to_lower((char)c); });
}

// The missing leading bytes are read as 0 instead of building padded copies. For {01 00} against
// {FF} the width is 2, and the first position compares 1 with 0 and answers 1, as 256 is above
// 255. {00 05} and {05} compare equal.
int block_compare_padded(const void *a, uint64_t a_length, const void *b, uint64_t b_length) {
  uint64_t n = a_length > b_length ? a_length : b_length;
  for (uint64_t i = 0; i < n; ++i) {
    // Position i counted from the most significant end of the padded width.
    unsigned x = i < n - a_length ? 0 : u8(a)[i - (n - a_length)];
    unsigned y = i < n - b_length ? 0 : u8(b)[i - (n - b_length)];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool block_equal_bytes(const void *a, const void *b, uint64_t n) { return n == 0 || memcmp(a, b, n) == 0; }

bool block_has_nul(const void *bytes, uint64_t n) { return n && memchr(bytes, 0, n) != nullptr; }

bool block_contains_byte(int value, const void *bytes, uint64_t n) {
  return n && memchr(bytes, value, n) != nullptr;
}

// The value is cut to its low byte, so -1 counts the 0xFF bytes.
uint64_t block_count_byte(const void *bytes, uint64_t n, int value) {
  uint64_t count = 0;
  for (uint64_t i = 0; i < n; ++i) count += u8(bytes)[i] == (unsigned char)value;
  return count;
}

uint64_t block_find_byte(const void *bytes, uint64_t n, int value) {
  const void *p = n ? memchr(bytes, value, n) : nullptr;
  return p ? (uint64_t)(u8(p) - u8(bytes)) : n;
}

// The counter runs one ahead of the tested index, which lets an unsigned variable stop at 0
// without wrapping. A hit is below position, so it can't be confused with the "absent" answer.
uint64_t block_find_last(const void *bytes, uint64_t position, int value) {
  for (uint64_t i = position; i > 0; --i) {
    if (u8(bytes)[i - 1] == (unsigned char)value) return i - 1;
  }
  return position;
}

// Suits trimming: for "ab" followed by two spaces, position 4 and value ' ' give 1, and adding one
// gives the trimmed length 2. With nothing but spaces the -1 turns into length 0.
int64_t block_find_last_other(const void *bytes, uint64_t position, int value) {
  for (uint64_t i = position; i > 0; --i) {
    if (u8(bytes)[i - 1] != (unsigned char)value) return (int64_t)(i - 1);
  }
  return -1;
}

bool block_is_filled_with(const void *bytes, uint64_t n, int value) {
  for (uint64_t i = 0; i < n; ++i) {
    if (u8(bytes)[i] != (unsigned char)value) return false;
  }
  return true;
}

bool block_is_pattern(const void *bytes, uint64_t n, const void *pattern, uint64_t pattern_length) {
  if (!valid_pattern_length(pattern_length)) return false;
  for (uint64_t at = 0; at < n; at += pattern_length) {
    // The last step may be a partial pattern: "ababa" matches "ab" in steps of 2, 2 and 1 bytes.
    // An empty range matches any non-empty pattern.
    uint64_t step = n - at < pattern_length ? n - at : pattern_length;
    if (memcmp(u8(bytes) + at, pattern, step) != 0) return false;
  }
  return true;
}

void block_fill_copies(void *destination, uint64_t n, const void *pattern, uint64_t pattern_length) {
  uint64_t at = 0;
  if (pattern_length) {
    for (; n - at >= pattern_length; at += pattern_length) {
      memcpy(u8(destination) + at, pattern, pattern_length);
    }
  }
  // Writes the cut-off last copy. With n = 7 and a pattern of 3, the loop fills bytes 0 to 5 and
  // this adds the pattern's first byte.
  if (at < n) memcpy(u8(destination) + at, pattern, n - at);
}

void block_fill_pattern(void *destination, uint64_t n, const void *pattern, uint64_t pattern_length) {
  if (!valid_pattern_length(pattern_length)) return;
  bool power_of_two = (pattern_length & (pattern_length - 1)) == 0;
  // The unit trick below needs a pattern length that divides 16. Past this test n is at least 63
  // while head is at most 31, so the head copy stays inside the destination.
  if (n <= 62 || !power_of_two || pattern_length > 16) {
    block_fill_copies(destination, n, pattern, pattern_length);
    return;
  }
  // Plain copies up to one whole aligned unit past the first 16-byte
  // boundary; as the pattern length divides 16, every later aligned unit
  // holds the same 16 bytes as that one.
  unsigned char *d = u8(destination);
  // Example: an address ending in 4 needs 12 bytes to reach the boundary, so head is 28 and the
  // unit starts at d + 12. The unit may begin in the middle of a pattern, and repeating it keeps
  // that phase.
  uint64_t head = (uint64_t)((16 - ((uintptr_t)d & 15)) & 15) + 16;
  block_fill_copies(d, head, pattern, pattern_length);
  unsigned char *unit = d + head - 16;
  unsigned char v[16];
  memcpy(v, unit, 16);
  unsigned char *p = d + head;
  uint64_t left = n - head;
  while (left > 64) {
    memcpy(p, v, 16);
    memcpy(p + 16, v, 16);
    memcpy(p + 32, v, 16);
    memcpy(p + 48, v, 16);
    p += 64;
    left -= 64;
  }
  // Stopping at 16 rather than 0 leaves 1 to 16 bytes for the final copy. With n = 63 and head 28,
  // left goes 35, 19, 3, and the last memcpy writes 3 bytes.
  while (left > 16) {
    memcpy(p, v, 16);
    p += 16;
    left -= 16;
  }
  memcpy(p, v, left);
}

void block_set_bytes(void *destination, uint64_t n, int value) {
  if (n) memset(destination, value, n);
}

void block_copy_bytes(void *destination, const void *source, uint64_t n) {
  if (n) memcpy(destination, source, n);
}

void block_move_bytes(void *destination, const void *source, uint64_t n) {
  if (n) memmove(destination, source, n);
}

void block_xor(void *destination, const void *source, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) u8(destination)[i] ^= u8(source)[i];
}

void block_xor_into(void *out, const void *a, const void *b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) u8(out)[i] = u8(a)[i] ^ u8(b)[i];
}

// Ranges closer together than n bytes share memory and are refused before a byte changes. Passing
// the same address twice is refused too, unless n is 0; ranges that just touch are accepted.
void block_swap_bytes(void *a, void *b, uint64_t n) {
  uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
  if ((x > y ? x - y : y - x) < n) {
    RS_FAIL("Overlapping argument blocks.");
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    unsigned char t = u8(a)[i];
    u8(a)[i] = u8(b)[i];
    u8(b)[i] = t;
  }
}

void block_rotate(void *a, void *b, void *c) {
  if (u8(b) < u8(a) || u8(c) < u8(b)) {
    RS_FAIL("Args out of order.");
    return;
  }
  // Trace for AB|CDE with i = 2 and j = 3: swapping AB with DE gives DECAB and settles the last
  // two bytes, leaving j = 1. Then i is larger, so D and C trade places, giving CEDAB, and p moves
  // past the settled C. Now i = j = 1, and the final swap gives CDEAB.
  unsigned char *p = u8(a);
  uint64_t i = (uint64_t)(u8(b) - u8(a)), j = (uint64_t)(u8(c) - u8(b));
  if (i == 0 || j == 0) return;
  // Block swaps: the shorter piece trades places with the far end of the
  // longer one, which is then final; the rest is the same problem, smaller.
  while (i != j) {
    if (i < j) {
      // The two pieces are j apart and i long with i < j, so they can't overlap and
      // block_swap_bytes accepts them. The other branch mirrors this.
      block_swap_bytes(p, p + j, i);
      j -= i;
    } else {
      block_swap_bytes(p, p + i, j);
      p += j;
      i -= j;
    }
  }
  block_swap_bytes(p, p + i, i);
}

// ---- block objects ---------------------------------------------------------

void block_check(const block_t *block) {
  if (!block) {
    RS_FAIL("Passed NULL block object.");
    return;
  }
  // An address and a length must be both set or both zero; either half alone is reported.
  if (block->address && block->length == 0) RS_FAIL("Block address is != NULL, but length is 0.");
  if (!block->address && block->length != 0) RS_FAIL("Block length is != 0, but address is NULL.");
}

block_t *block_new(void) {
  block_t *block = static_cast<block_t *>(mem_alloc(sizeof(block_t)));
  block->address = nullptr;
  block->length = 0;
  return block;
}

// The arguments are checked before anything is stored, so a refused pair leaves the block as it
// was. The old address is overwritten without being freed; an owned data block must be released
// first.
void block_set(block_t *block, void *address, uint64_t n) {
  if (!block) {
    RS_FAIL("p_block is NULL");
    return;
  }
  if (!address && n != 0) {
    RS_FAIL("Length is not 0, but blk_adr is NULL");
    return;
  }
  if (address && n == 0) {
    RS_FAIL("blk_adr is not NULL, but length is 0");
    return;
  }
  block->address = address;
  block->length = n;
}

// The pointer is stored, not the bytes. Release such a record with block_free_record, since
// block_destroy would also hand the caller's memory to mem_free. A refused pair still yields a
// block, an empty one.
block_t *block_new_with(void *address, uint64_t n) {
  block_t *block = block_new();
  block_set(block, address, n);
  return block;
}

block_t *block_create_copy(const void *bytes, uint64_t n) {
  // The probe lets block_check judge the raw arguments; the const_cast is for this check only, and
  // nothing writes through it.
  block_t probe = {const_cast<void *>(bytes), n};
  block_check(&probe);
  block_t *block = block_new();
  // For zero bytes the result is an empty block, not null, so the caller still has a record to
  // release.
  if (n && bytes) {
    block->address = mem_alloc(n);
    memcpy(block->address, bytes, n);
    block->length = n;
  }
  return block;
}

block_t *block_duplicate(const block_t *block) {
  block_check(block);
  return block_create_copy(block->address, block->length);
}

// Neither reads nor frees the old fields, so it may be used on a raw block_t, but calling it on a
// block that owns data loses that data.
void block_init_zeroed(block_t *block, uint64_t n) {
  block->address = n ? mem_calloc(n) : nullptr;
  block->length = n;
}

block_t *block_create_zeroed(uint64_t n) {
  block_t *block = block_new();
  block_init_zeroed(block, n);
  return block;
}

// Only for blocks that own their data. The record survives as a valid empty block and can be
// filled again.
void block_free_data(block_t *block) {
  block_check(block);
  mem_free(block->address);
  block->address = nullptr;
  block->length = 0;
}

// Leaves the data alone, which is right for a record that describes someone else's memory.
void block_free_record(block_t *block) { mem_free(block); }

void block_destroy(block_t *block) {
  block_free_data(block);
  mem_free(block);
}

uint64_t block_length(const block_t *block) {
  block_check(block);
  return block->length;
}

void *block_address(const block_t *block) {
  block_check(block);
  return block->address;
}

bool block_is_empty(const block_t *block) {
  block_check(block);
  return block->length == 0;
}

// Compares with the address one past the last byte; for an empty block only a null pointer
// matches.
bool block_ends_at(const block_t *block, const void *pointer) {
  block_check(block);
  return u8(block->address) + block->length == u8(pointer);
}

bool block_contains(const block_t *block, const void *pointer, uint64_t n) {
  block_check(block);
  if (!pointer) {
    RS_FAIL("Pointer to check is NULL");
    return false;
  }
  if (block->length == 0) return false;
  const unsigned char *p = u8(pointer), *start = u8(block->address);
  if (p < start) return false;
  uint64_t off = (uint64_t)(p - start);
  // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that a huge
  // n could overflow. For length 10 and offset 8, n = 2 fits and n = 3 does not. A zero-length
  // range at the very end counts as inside, but an empty block contains nothing.
  return off <= block->length && n <= block->length - off;
}

int block_compare(const block_t *a, const block_t *b) {
  return block_compare_bytes(a->address, a->length, b->address, b->length);
}

int block_compare_case(const block_t *a, const block_t *b, bool ignore_case) {
  return ignore_case ? block_compare_nocase(a->address, a->length, b->address, b->length)
                     : block_compare(a, b);
}

int block_obj_compare_padded(const block_t *a, const block_t *b) {
  return block_compare_padded(a->address, a->length, b->address, b->length);
}

// Equal lengths are established first, so the byte comparison can't run past the shorter block.
bool block_equal(const block_t *a, const block_t *b) {
  return a->length == b->length && block_equal_bytes(a->address, b->address, a->length);
}

bool block_obj_has_nul(const block_t *block) { return block_has_nul(block->address, block->length); }

bool block_obj_contains_byte(const block_t *block, int value) {
  return block_contains_byte(value, block->address, block->length);
}

uint64_t block_obj_count_byte(const block_t *block, int value) {
  return block_count_byte(block->address, block->length, value);
}

bool block_obj_is_filled_with(const block_t *block, int value) {
  return block_is_filled_with(block->address, block->length, value);
}

uint64_t block_obj_find_last(const block_t *block, int value) {
  return block_find_last(block->address, block->length, value);
}

void block_fill(block_t *block, int value) { block_set_bytes(block->address, block->length, value); }
void block_zero(block_t *block) { block_fill(block, 0); }

// Works over the shorter length; any further bytes of the destination stay unchanged.
void block_obj_xor(block_t *destination, const block_t *source) {
  uint64_t n = destination->length < source->length ? destination->length : source->length;
  block_xor(destination->address, source->address, n);
}

// Exchanges the contents, not the address fields, so other pointers into either block see the
// swapped bytes. This is why the lengths must match.
void block_swap(block_t *a, block_t *b) {
  if (a->length != b->length) {
    RS_FAIL("Different sized blocks.");
    return;
  }
  block_swap_bytes(a->address, b->address, a->length);
}

void block_copy_in(block_t *block, const void *source, uint64_t n) {
  block_check(block);
  if (!source) {
    RS_FAIL("Source is NULL");
    return;
  }
  // A zero n means the whole block, so the source must then hold block->length readable bytes.
  if (n == 0) n = block->length;
  if (n > block->length) {
    RS_FAIL("Destination length too short");
    return;
  }
  block_move_bytes(block->address, source, n);
}

// A zero n copies as much as both blocks allow, while an explicit n must fit both or nothing is
// copied. The move underneath permits two blocks that describe overlapping memory.
void block_copy_from(block_t *destination, const block_t *source, uint64_t n) {
  block_check(destination);
  block_check(source);
  if (n == 0) {
    n = destination->length < source->length ? destination->length : source->length;
    if (n == 0) return;
  }
  if (n > destination->length) {
    RS_FAIL("Destination length too short");
    return;
  }
  if (n > source->length) {
    RS_FAIL("Source length too short");
    return;
  }
  block_move_bytes(destination->address, source->address, n);
}

// Silently cuts to the shorter length, where block_copy_from would assert on an explicit n that is
// too large.
void block_move_from(block_t *destination, const block_t *source) {
  uint64_t n = destination->length < source->length ? destination->length : source->length;
  block_move_bytes(destination->address, source->address, n);
}

void block_copy_ropes(block_t *block, rope_t *const *ropes, uint64_t count) {
  block_check(block);
  uint64_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t n = rope_length(ropes[i]);
    // at never exceeds the block length, so the subtraction can't wrap. When a rope does not fit,
    // the ropes before it have already been copied; bytes after the last one copied are left
    // untouched.
    if (n > block->length - at) {
      RS_FAIL("Block too small");
      return;
    }
    block_copy_bytes(u8(block->address) + at, rope_data(ropes[i]), n);
    at += n;
  }
}
