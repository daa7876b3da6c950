// Plain bitmap. Invariant relied on everywhere: bits of the last word at or
// beyond n are zero. Range work goes through one helper that hands out each
// touched word with the mask of the range's bits in it, so a range that ends
// on a word boundary gets a full last mask and no word past the range is
// touched.
#include "lib_quillon_c/store/rs_bitmap.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/o_stream.h"

namespace {

// Implements the bitmap's operations on a header and word array held in one allocation. Single-bit
// calls check the index and mask one word; range calls pass range_ok and then for_each_word, the
// search helpers or get_bits. Whole-array counting and equality take words unmasked, so operations
// that could leave bits beyond n in the last word finish with clear_tail or mask that word
// themselves. After rs_bitmap_allocate the words hold garbage, and the caller must fill them
// before any other operation reads them.
const uint64_t kAll = ~uint64_t{0};

// Rounds up by division and remainder rather than by adding 63 first, which could wrap for an n
// near the top of the range. 70 bits need 2 words, 64 need 1 and 0 need none.
uint64_t words_for(uint64_t n) { return n / 64 + (n % 64 != 0); }
uint64_t bytes_for(uint64_t n) { return n / 8 + (n % 8 != 0); }
uint64_t word_count(const rs_bitmap_t *b) { return b->length / 8; }
uint64_t bit_mask(uint64_t i) { return uint64_t{1} << (i % 64); }

// Mask of the bits of the last word that lie below n (all when n is aligned).
uint64_t tail_mask(uint64_t n) { return n % 64 == 0 ? kAll : (uint64_t{1} << (n % 64)) - 1; }

// Restores the zero-tail invariant. For an aligned n there is no partial word, and words[n / 64]
// would lie one past the array, hence the test.
void clear_tail(rs_bitmap_t *b) {
  if (b->n % 64 != 0) b->words[b->n / 64] &= tail_mask(b->n);
}

// Calls f(word index, mask) for every word of [start, start + count).
template <class F>
void for_each_word(uint64_t start, uint64_t count, F f) {
  // Without this exit, start + count - 1 would fall below start, or wrap when start is 0.
  if (count == 0) return;
  const uint64_t last = start + count - 1;
  const uint64_t w0 = start / 64, w1 = last / 64;
  // For start 60 and count 10 the last bit is 69, so w0 is 0 and w1 is 1. The first mask keeps
  // bits 60 to 63 of word 0, and the last shifts right by 63 - 5 = 58, leaving the low 6 bits of
  // word 1.
  const uint64_t first_mask = kAll << (start % 64);
  const uint64_t last_mask = kAll >> (63 - last % 64);
  // Inside a single word both ends must limit the same mask. Two separate calls would touch bits
  // outside the range and count shared ones twice.
  if (w0 == w1) {
    f(w0, first_mask & last_mask);
    return;
  }
  f(w0, first_mask);
  for (uint64_t w = w0 + 1; w < w1; ++w) f(w, kAll);
  f(w1, last_mask);
}

bool range_ok(const rs_bitmap_t *b, uint64_t start, uint64_t count, const char *first_text,
              const char *last_text) {
  if (start >= b->n) {
    RS_FAIL("%s", first_text);
    return false;
  }
  // Compares by subtraction because start + count could wrap. The check above has established
  // start < n, so n - start cannot underflow.
  if (count > b->n - start) {
    RS_FAIL("%s", last_text);
    return false;
  }
  return true;
}

bool range_ok(const rs_bitmap_t *b, uint64_t start, uint64_t count) {
  return range_ok(b, start, count, "First bit not in bitmap.", "Last bit not in bitmap.");
}

// Word w as seen by a search for value: bits of value read as 1.
uint64_t seen(const rs_bitmap_t *b, int value, uint64_t w) {
  // Inverting for a search of zeros also turns the zero tail beyond n into ones, so callers must
  // discard hits at or past their limit.
  return value ? b->words[w] : ~b->words[w];
}

// Lowest bit of value in [from, limit); limit <= n.
bool find_next(const rs_bitmap_t *b, int value, uint64_t from, uint64_t limit, uint64_t *bit) {
  if (from >= limit) return false;
  uint64_t w = from / 64;
  // Bits below from are masked off in the first word only; later words are searched from their
  // lowest bit.
  uint64_t word = seen(b, value, w) & (kAll << (from % 64));
  const uint64_t last_word = (limit - 1) / 64;
  for (;;) {
    if (word != 0) {
      const uint64_t hit = w * 64 + static_cast<uint64_t>(__builtin_ctzll(word));
      // The last word is not masked to limit, so the hit is tested instead. With n = 70 and all
      // bits set, a search for 0 sees the inverted tail of word 1, hits bit 70 and correctly
      // reports none. Later words lie higher still, so the search can stop here.
      if (hit >= limit) return false;
      *bit = hit;
      return true;
    }
    if (++w > last_word) return false;
    word = seen(b, value, w);
  }
}

// Highest bit of value below limit (limit <= n).
bool find_prev(const rs_bitmap_t *b, int value, uint64_t limit, uint64_t *bit) {
  if (limit == 0) return false;
  uint64_t w = (limit - 1) / 64;
  // Masking off everything at or above limit also removes the inverted tail, so no later hit needs
  // checking. For limit 70 the shift is 63 - 5 = 58, which keeps bits 0 to 5 of word 1.
  uint64_t word = seen(b, value, w) & (kAll >> (63 - (limit - 1) % 64));
  for (;;) {
    if (word != 0) {
      *bit = w * 64 + 63 - static_cast<uint64_t>(__builtin_clzll(word));
      return true;
    }
    // Tested before the decrement because w is unsigned and would wrap below word 0.
    if (w == 0) return false;
    word = seen(b, value, --w);
  }
}

// len (1..64) bits from pos, bit pos in position 0; pos + len <= n.
uint64_t get_bits(const rs_bitmap_t *b, uint64_t pos, unsigned len) {
  const uint64_t w = pos / 64;
  const unsigned off = pos % 64;
  uint64_t v = b->words[w] >> off;
  // Joins the next word only when the field crosses into it, which avoids reading past the array.
  // With pos 60 and len 10, four bits come from word w and the rest are shifted up by 4. The off
  // != 0 test also rules out a shift by 64, which is undefined.
  if (off != 0 && off + len > 64) v |= b->words[w + 1] << (64 - off);
  // A shift by 64 is undefined, so a full word is returned without building a mask.
  return len == 64 ? v : v & ((uint64_t{1} << len) - 1);
}

}  // namespace

rs_bitmap_t *rs_bitmap_allocate(uint64_t n) {
  const uint64_t length = words_for(n) * 8;
  // Header and words share one block, so a single mem_free releases both and words must never be
  // freed on its own.
  auto *b = static_cast<rs_bitmap_t *>(mem_alloc(sizeof(rs_bitmap_t) + length));
  b->magic = RS_BITMAP_MAGIC;
  b->n = n;
  b->length = length;
  b->words = reinterpret_cast<uint64_t *>(b + 1);
  return b;
}

rs_bitmap_t *rs_bitmap_create(uint64_t n) {
  rs_bitmap_t *b = rs_bitmap_allocate(n);
  std::memset(b->words, 0, b->length);
  return b;
}

rs_bitmap_t *rs_bitmap_duplicate(const rs_bitmap_t *bitmap) {
  rs_bitmap_t *b = rs_bitmap_allocate(bitmap->n);
  std::memcpy(b->words, bitmap->words, b->length);
  return b;
}

rs_bitmap_t *rs_bitmap_resize(const rs_bitmap_t *bitmap, uint64_t n) {
  rs_bitmap_t *b = rs_bitmap_create(n);
  const uint64_t keep = bitmap->n < n ? bitmap->n : n;
  // Copies whole words only; the partial word follows under a mask so that old bits beyond keep do
  // not enter the new tail. Shrinking 100 bits to 70 copies 8 bytes, then the low 6 bits of word
  // 1. When growing, the rest stays zero from rs_bitmap_create.
  std::memcpy(b->words, bitmap->words, keep / 64 * 8);
  if (keep % 64 != 0) b->words[keep / 64] = bitmap->words[keep / 64] & tail_mask(keep);
  return b;
}

void rs_bitmap_destroy(rs_bitmap_t *bitmap) {
  if (bitmap == nullptr) return;
  // The magic is changed before the block is released, marking the header as freed. Null is
  // accepted above and does nothing.
  bitmap->magic = RS_BITMAP_MAGIC_FREED;
  mem_free(bitmap);
}

uint64_t rs_bitmap_size(const rs_bitmap_t *bitmap) { return bitmap->n; }
// Size of the byte form, not of the word storage: 70 bits give 9 bytes here, while the word array
// takes 16.
uint64_t rs_bitmap_byte_size(const rs_bitmap_t *bitmap) { return bytes_for(bitmap->n); }
uint64_t rs_bitmap_memory_size(const rs_bitmap_t *bitmap) {
  return sizeof(rs_bitmap_t) + bitmap->length;
}

void rs_bitmap_set(rs_bitmap_t *bitmap, uint64_t i) {
  if (i >= bitmap->n) {
    RS_FAIL("Set bit not in bitmap.");
    return;
  }
  bitmap->words[i / 64] |= bit_mask(i);
}

void rs_bitmap_clear(rs_bitmap_t *bitmap, uint64_t i) {
  if (i >= bitmap->n) {
    RS_FAIL("Cleared bit not in bitmap.");
    return;
  }
  bitmap->words[i / 64] &= ~bit_mask(i);
}

bool rs_bitmap_test(const rs_bitmap_t *bitmap, uint64_t i) {
  if (i >= bitmap->n) {
    RS_FAIL("Tested bit not in bitmap.");
    return false;
  }
  return (bitmap->words[i / 64] & bit_mask(i)) != 0;
}

bool rs_bitmap_toggle(rs_bitmap_t *bitmap, uint64_t i) {
  const bool old = rs_bitmap_test(bitmap, i);
  // rs_bitmap_test has already reported a bad index and returned false; the second check keeps the
  // write inside the array.
  if (i < bitmap->n) bitmap->words[i / 64] ^= bit_mask(i);
  return old;
}

int rs_bitmap_test_and_set(rs_bitmap_t *bitmap, uint64_t i) {
  if (rs_bitmap_test(bitmap, i)) return 1;
  // A bad index also gets here, since rs_bitmap_test answers false for it, so the bound is tested
  // again before writing.
  if (i < bitmap->n) bitmap->words[i / 64] |= bit_mask(i);
  return 0;
}

int rs_bitmap_test_and_clear(rs_bitmap_t *bitmap, uint64_t i) {
  // No further bound check is needed before the write, because a bad index reads as false and
  // leaves here with 0.
  if (!rs_bitmap_test(bitmap, i)) return 0;
  bitmap->words[i / 64] &= ~bit_mask(i);
  return 1;
}

void rs_bitmap_count_set_bit(const rs_bitmap_t *bitmap, uint64_t i, uint64_t *count) {
  if (count == nullptr) {
    RS_FAIL("p_count cannot be NULL.");
    return;
  }
  if (rs_bitmap_test(bitmap, i)) ++*count;
}

void rs_bitmap_count_clear_bit(const rs_bitmap_t *bitmap, uint64_t i, uint64_t *count) {
  if (count == nullptr) {
    RS_FAIL("p_count cannot be NULL.");
    return;
  }
  // Handled apart because rs_bitmap_test returns false for a bad index, which would otherwise be
  // counted as a clear bit.
  if (i >= bitmap->n) {
    rs_bitmap_test(bitmap, i);  // reports the bad index
    return;
  }
  if (!rs_bitmap_test(bitmap, i)) ++*count;
}

void rs_bitmap_set_range(rs_bitmap_t *bitmap, uint64_t start, uint64_t count) {
  if (!range_ok(bitmap, start, count)) return;
  for_each_word(start, count, [bitmap](uint64_t w, uint64_t mask) { bitmap->words[w] |= mask; });
}

void rs_bitmap_clear_range(rs_bitmap_t *bitmap, uint64_t start, uint64_t count) {
  if (!range_ok(bitmap, start, count)) return;
  for_each_word(start, count, [bitmap](uint64_t w, uint64_t mask) { bitmap->words[w] &= ~mask; });
}

void rs_bitmap_set_all(rs_bitmap_t *bitmap) {
  if (bitmap->n == 0) return;
  // Fills whole words, including bits beyond n, so clear_tail must follow.
  std::memset(bitmap->words, 0xFF, bitmap->length);
  clear_tail(bitmap);
}

void rs_bitmap_clear_all(rs_bitmap_t *bitmap) { std::memset(bitmap->words, 0, bitmap->length); }

uint64_t rs_bitmap_count_range(const rs_bitmap_t *bitmap, uint64_t start, uint64_t count) {
  if (!range_ok(bitmap, start, count)) return 0;
  uint64_t total = 0;
  for_each_word(start, count, [bitmap, &total](uint64_t w, uint64_t mask) {
    total += static_cast<uint64_t>(__builtin_popcountll(bitmap->words[w] & mask));
  });
  return total;
}

uint64_t rs_bitmap_count(const rs_bitmap_t *bitmap) {
  uint64_t total = 0;
  // Needs no mask for the last word because its bits beyond n are zero.
  for (uint64_t w = 0; w < word_count(bitmap); ++w)
    total += static_cast<uint64_t>(__builtin_popcountll(bitmap->words[w]));
  return total;
}

bool rs_bitmap_find_in_range(const rs_bitmap_t *bitmap, int value, uint64_t start, uint64_t count,
                             uint64_t *bit) {
  if (bit == nullptr) {
    RS_FAIL("p_bit is NULL.");
    return false;
  }
  if (!range_ok(bitmap, start, count)) return false;
  // The sum cannot wrap or pass n, as range_ok has just bounded count by n - start.
  return find_next(bitmap, value, start, start + count, bit);
}

bool rs_bitmap_find_first(const rs_bitmap_t *bitmap, int value, uint64_t *bit) {
  if (bit == nullptr) {
    RS_FAIL("p_bit is NULL.");
    return false;
  }
  return find_next(bitmap, value, 0, bitmap->n, bit);
}

bool rs_bitmap_find_last(const rs_bitmap_t *bitmap, int value, uint64_t *bit) {
  if (bit == nullptr) {
    RS_FAIL("p_bit is NULL.");
    return false;
  }
  return find_prev(bitmap, value, bitmap->n, bit);
}

bool rs_bitmap_find_run(const rs_bitmap_t *bitmap, int value, uint64_t length,
                        uint64_t *first_bit) {
  if (first_bit == nullptr) {
    RS_FAIL("p_first_bit is NULL.");
    return false;
  }
  const uint64_t n = bitmap->n;
  uint64_t from = 0;
  for (;;) {
    uint64_t start = 0, other = 0;
    if (!find_next(bitmap, value, from, n, &start)) return false;
    // Finds where the run ends by looking for the opposite value. If there is none, the run
    // reaches n and is the last candidate.
    if (!find_next(bitmap, !value, start, n, &other)) {
      if (n - start < length) return false;
      *first_bit = start;
      return true;
    }
    if (other - start >= length) {
      *first_bit = start;
      return true;
    }
    // The run was too short, and bit other does not hold value, so the search resumes there. With
    // bits 0, 1, 4, 5 and 6 set and length 3, the run at 0 has 2 bits, from becomes 2, and the run
    // from 4 to 6 returns 4.
    from = other;
  }
}

bool rs_bitmap_set_span(const rs_bitmap_t *bitmap, uint64_t *first, uint64_t *span) {
  uint64_t low = 0, high = 0;
  if (!find_next(bitmap, 1, 0, bitmap->n, &low)) return false;
  // The result can be ignored, since a set bit was just found. With lowest bit 3 and highest bit
  // 10, span is 8.
  find_prev(bitmap, 1, bitmap->n, &high);
  *first = low;
  *span = high - low + 1;
  return true;
}

bool rs_bitmap_compare_ranges(const rs_bitmap_t *bitmap1, const rs_bitmap_t *bitmap2,
                              uint64_t start1, uint64_t start2, uint64_t count) {
  if (!range_ok(bitmap1, start1, count, "First bit not in bitmap1.", "Last bit not in bitmap1."))
    return false;
  if (!range_ok(bitmap2, start2, count, "First bit not in bitmap2.", "Last bit not in bitmap2."))
    return false;
  for (uint64_t done = 0; done < count;) {
    // The ranges may start at different positions within a word, so get_bits realigns each piece
    // to bit 0 before comparing. A count of 130 is compared as 64, 64 and 2 bits.
    const unsigned len = count - done >= 64 ? 64 : static_cast<unsigned>(count - done);
    if (get_bits(bitmap1, start1 + done, len) != get_bits(bitmap2, start2 + done, len))
      return false;
    done += len;
  }
  return true;
}

bool rs_bitmap_equal(const rs_bitmap_t *a, const rs_bitmap_t *b) {
  // Equal n implies equal word lengths, so memcmp stays within both arrays, and zero tails keep
  // unused bits from causing a mismatch.
  return a->n == b->n && std::memcmp(a->words, b->words, a->length) == 0;
}

bool rs_bitmap_copy(rs_bitmap_t *destination, const rs_bitmap_t *source) {
  if (destination == nullptr) {
    RS_FAIL("Dest bitmap cannot be NULL.");
    return false;
  }
  if (source == nullptr) {
    RS_FAIL("Source bitmap cannot be NULL.");
    return false;
  }
  // Only the word storage has to match, not n. Copying 70 bits into a bitmap of 100 works, as both
  // use 16 bytes, and the destination then has size 70.
  if (destination->length != source->length) return false;
  std::memcpy(destination->words, source->words, source->length);
  destination->n = source->n;
  return true;
}

void rs_bitmap_or(rs_bitmap_t *destination, const rs_bitmap_t *source) {
  const uint64_t dw = word_count(destination), sw = word_count(source);
  const uint64_t words = dw < sw ? dw : sw;
  for (uint64_t w = 0; w < words; ++w) destination->words[w] |= source->words[w];
  // A larger source can bring in bits beyond the destination's size within the last shared word;
  // they are dropped here. Words beyond the shorter array are ignored.
  if (destination->n < source->n) clear_tail(destination);
}

void rs_bitmap_to_bytes(const rs_bitmap_t *bitmap, uint8_t *bytes, uint64_t size) {
  if (size != rs_bitmap_byte_size(bitmap)) {
    RS_FAIL("Bitmap size mismatch.");
    return;
  }
  // Each byte is taken by shifting, so the result does not depend on host byte order. It is then
  // reversed because the byte form puts the lowest bit first from the top: bit 0 alone gives 0x80.
  for (uint64_t k = 0; k < size; ++k)
    bytes[k] = rs_bitmap_reverse_byte(static_cast<uint8_t>(bitmap->words[k / 8] >> (k % 8 * 8)));
}

void rs_bitmap_from_bytes(rs_bitmap_t *bitmap, const uint8_t *bytes, uint64_t size) {
  if (size != rs_bitmap_byte_size(bitmap)) {
    RS_FAIL("Bitmap size mismatch.");
    return;
  }
  // The loop ORs bytes into the words, so old contents must be cleared first.
  std::memset(bitmap->words, 0, bitmap->length);
  for (uint64_t k = 0; k < size; ++k)
    bitmap->words[k / 8] |= uint64_t{rs_bitmap_reverse_byte(bytes[k])} << (k % 8 * 8);
  // A byte form read from a file or a peer may carry bits past n.
  clear_tail(bitmap);
}

uint8_t rs_bitmap_reverse_byte(uint8_t byte) {
  unsigned v = byte;
  // Swaps nibbles, then bit pairs, then neighbouring bits. For example 0x01 becomes 0x10, 0x40 and
  // finally 0x80.
  v = (v & 0xF0u) >> 4 | (v & 0x0Fu) << 4;
  v = (v & 0xCCu) >> 2 | (v & 0x33u) << 2;
  v = (v & 0xAAu) >> 1 | (v & 0x55u) << 1;
  return static_cast<uint8_t>(v);
}

void rs_bitmap_dump_range(const rs_bitmap_t *bitmap, o_stream_t *stream, const char *title,
                          uint64_t start, uint64_t count) {
  if (!range_ok(bitmap, start, count)) return;
  os_printf(stream, "Bitmap Dump, first=%" PRIu64 " size=%" PRIu64 "\n", start, count);
  if (title != nullptr) os_printf(stream, "%s\n", title);
  std::string text;
  // Room for the digits, at most count / 70 + 1 line breaks inside the range, and the final
  // newline.
  text.reserve(count + count / 70 + 2);
  for (uint64_t i = start; i < start + count; ++i) {
    text += (bitmap->words[i / 64] & bit_mask(i)) ? '1' : '0';
    // Lines break by absolute bit index, so a dump starting at bit 60 has a first line of 10
    // digits.
    if (i != 0 && i % 70 == 69) text += '\n';
  }
  text += '\n';
  os_write(stream, text.data(), text.size());
}

void rs_bitmap_dump(const rs_bitmap_t *bitmap, o_stream_t *stream, const char *title) {
  if (bitmap->n == 0) {
    os_printf(stream, "Bitmap Dump, size=0\n");
    // Returns early because rs_bitmap_dump_range would assert on start 0 in an empty bitmap.
    return;
  }
  rs_bitmap_dump_range(bitmap, stream, title, 0, bitmap->n);
}
