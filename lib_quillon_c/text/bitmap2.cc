// Chunked bitmap (see bitmap2.h).
#include "lib_quillon_c/text/bitmap2.h"

#include <cinttypes>
#include <string.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// One chunk: a fixed-size run of bits in 64-bit words.
struct chunk_t {
  // Full capacity of the chunk, also for the last one; the bitmap's length decides how many of its
  // bits are in use.
  uint64_t bits;
  // Declared with one word but allocated longer: a 1024-bit chunk has 16 words here.
  uint64_t words[1];
};

// Rounds up: 64 bits need one word, 65 need two.
uint64_t word_count(uint64_t bits) { return (bits + 63) / 64; }

chunk_t *chunk_new(uint64_t bits) {
  size_t size = offsetof(chunk_t, words) + (size_t)word_count(bits) * 8;
  // Zeroed memory is what makes bits added by growth read as clear.
  chunk_t *c = (chunk_t *)mem_calloc(size < sizeof(chunk_t) ? sizeof(chunk_t) : size);
  c->bits = bits;
  return c;
}

uint64_t chunk_memory_size(const chunk_t *c) {
  return offsetof(chunk_t, words) + word_count(c->bits) * 8;
}

bool chunk_test(const chunk_t *c, uint64_t i) { return (c->words[i / 64] >> (i % 64)) & 1; }

// Clears bits [from, c->bits).
void chunk_clear_from(chunk_t *c, uint64_t from) {
  if (from >= c->bits) return;
  uint64_t w = from / 64;
  // For from = 70 this keeps bits 64 to 69 of word 1; the loop then zeroes the words from 2 on.
  if (from % 64) c->words[w++] &= (1ull << (from % 64)) - 1;
  for (; w < word_count(c->bits); ++w) c->words[w] = 0;
}

// First bit in [from, to) equal to value, or to when none.
uint64_t chunk_find(const chunk_t *c, bool value, uint64_t from, uint64_t to) {
  while (from < to) {
    uint64_t w = c->words[from / 64];
    // Inverting turns the search for a clear bit into one for a set bit, so the rest of the loop
    // serves both.
    if (!value) w = ~w;
    w &= ~0ull << (from % 64);
    // The test is required because __builtin_ctzll is undefined for 0.
    if (w != 0) {
      uint64_t hit = (from & ~63ull) + (uint64_t)__builtin_ctzll(w);
      // The hit can lie past to, for instance when inverted unused bits at the end of the bitmap
      // look like matches.
      return hit < to ? hit : to;
    }
    from = (from & ~63ull) + 64;
  }
  return to;
}

// The array stores chunk pointers, so array_get yields the address of a slot that is read once
// more. The index must be below the chunk count.
chunk_t *chunk_at(const bitmap2_t *b, uint64_t i) {
  return *(chunk_t **)array_get(b->chunks, i);
}

uint64_t chunk_bits(const bitmap2_t *b) { return b->chunk_size * 8; }
// Rounds up: with 128-byte chunks of 1024 bits, length 1025 needs two chunks and length 0 needs
// none.
uint64_t chunks_for(const bitmap2_t *b, uint64_t length) {
  return (length + chunk_bits(b) - 1) / chunk_bits(b);
}

void append_chunks(bitmap2_t *b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    chunk_t *c = chunk_new(chunk_bits(b));
    // Passes the address of the pointer, because the array copies the pointer itself and not the
    // chunk.
    array_append(b->chunks, &c);
  }
}

}  // namespace

void bitmap2_check(const bitmap2_t *bitmap) {
  if (bitmap == nullptr) {
    RS_FAIL("Bitmap2 is NULL.");
    return;
  }
  RS_ASSERT(bitmap->magic1 == BITMAP2_MAGIC1, "Bitmap2 MAG1.");
  RS_ASSERT(bitmap->magic2 == BITMAP2_MAGIC2, "Bitmap2 MAG2.");
}

namespace {
// The check, and whether the caller can go on (an installed handler may return).
bool usable(const bitmap2_t *b) {
  bitmap2_check(b);
  // bitmap2_check returns nothing, so its conditions are evaluated again to give callers an
  // answer.
  return b != nullptr && b->magic1 == BITMAP2_MAGIC1 && b->magic2 == BITMAP2_MAGIC2;
}
}  // namespace

bitmap2_t *bitmap2_new(uint64_t length, uint64_t chunk_size) {
  // The upper limit keeps chunk_size * 8 within 64 bits; zero would make the later divisions by
  // the chunk's bit count invalid.
  if (chunk_size == 0 || chunk_size > (~0ull >> 4)) {
    RS_FAIL("Bitmap2 chunk size out of range.");
    return nullptr;
  }
  bitmap2_t *b = (bitmap2_t *)mem_alloc(sizeof(bitmap2_t));
  b->magic1 = BITMAP2_MAGIC1;
  b->length = length;
  b->chunk_size = chunk_size;
  b->chunks = array_new(sizeof(chunk_t *));
  b->magic2 = BITMAP2_MAGIC2;
  append_chunks(b, chunks_for(b, length));
  return b;
}

void bitmap2_free(bitmap2_t *b) {
  if (!usable(b)) return;
  // Chunks go before the array, which holds the pointers to them.
  for (uint64_t i = 0; i < array_count(b->chunks); ++i) mem_free(chunk_at(b, i));
  array_free(b->chunks);
  b->chunks = nullptr;
  b->length = 0;
  b->chunk_size = 0;
  b->magic1 = BITMAP2_MAGIC1_FREED;
  b->magic2 = BITMAP2_MAGIC2_FREED;
  mem_free(b);
}

uint64_t bitmap2_length(const bitmap2_t *b) {
  if (!usable(b)) return 0;
  return b->length;
}

uint64_t bitmap2_chunk_count(const bitmap2_t *b) {
  if (!usable(b)) return 0;
  return array_count(b->chunks);
}

uint64_t bitmap2_footprint(const bitmap2_t *b) {
  if (!usable(b)) return 0;
  uint64_t total = array_footprint(b->chunks) + sizeof(bitmap2_t);
  for (uint64_t i = 0; i < array_count(b->chunks); ++i) total += chunk_memory_size(chunk_at(b, i));
  return total;
}

bool bitmap2_test(const bitmap2_t *b, uint64_t bit) {
  if (!usable(b)) return false;
  if (bit >= b->length) {
    RS_FAIL("Bit out of range.");
    return false;
  }
  // With 1024-bit chunks, bit 2500 is in chunk 2 at offset 452, which is word 7, bit 4.
  return chunk_test(chunk_at(b, bit / chunk_bits(b)), bit % chunk_bits(b));
}

void bitmap2_set(bitmap2_t *b, uint64_t bit) {
  if (!usable(b)) return;
  // Setting never grows the bitmap. Refusing bits past the length also keeps the unused end of the
  // last chunk zero, which bitmap2_set_length relies on when growing.
  if (bit >= b->length) {
    RS_FAIL("Bit out of range. Attempt to set bit %" PRIu64 " of %" PRIu64 ".\n", (uint64_t)bit,
            (uint64_t)b->length);
    return;
  }
  uint64_t i = bit % chunk_bits(b);
  chunk_at(b, bit / chunk_bits(b))->words[i / 64] |= 1ull << (i % 64);
}

void bitmap2_clear(bitmap2_t *b, uint64_t bit) {
  if (!usable(b)) return;
  if (bit >= b->length) {
    RS_FAIL("Bit out of range. Attempt to clear bit %" PRIu64 " of %" PRIu64 ".\n", (uint64_t)bit,
            (uint64_t)b->length);
    return;
  }
  uint64_t i = bit % chunk_bits(b);
  chunk_at(b, bit / chunk_bits(b))->words[i / 64] &= ~(1ull << (i % 64));
}

// The search includes start itself. The result is preset to BITMAP2_NONE, so the paths that return
// without a hit need not write it.
void bitmap2_find_next(const bitmap2_t *b, bool value, uint64_t start, uint64_t *out) {
  *out = BITMAP2_NONE;
  if (!usable(b)) return;
  if (start >= b->length) {
    RS_FAIL("Bit out of range. Start: %" PRIu64 " Length: %" PRIu64 ".\n", (uint64_t)start,
            (uint64_t)b->length);
    return;
  }
  const uint64_t B = chunk_bits(b);
  uint64_t s = start % B;
  // Only the first chunk is entered at an offset; s is reset to 0 for those after it.
  for (uint64_t i = start / B; i < array_count(b->chunks); ++i, s = 0) {
    const chunk_t *c = chunk_at(b, i);
    if (s >= c->bits) {
      RS_FAIL("Unexpected underflow error.");
      return;
    }
    uint64_t to = B;
    // Limits the last chunk to its used part: for length 2500 and 1024-bit chunks, chunk 2 is
    // searched up to bit 452.
    if (b->length - i * B < B) to = b->length - i * B;
    uint64_t k = chunk_find(c, value, s, to);
    if (k < to) {
      *out = i * B + k;
      return;
    }
  }
}

void bitmap2_find_first(const bitmap2_t *b, bool value, uint64_t *out) {
  // An empty bitmap is answered here because bitmap2_find_next would report start 0 as out of
  // range.
  if (!usable(b) || b->length == 0) {
    *out = BITMAP2_NONE;
    return;
  }
  bitmap2_find_next(b, value, 0, out);
}

// Shrinking from 2500 to 1500 bits with 1024-bit chunks frees chunk 2 and clears chunk 1 from bit
// 476. A multiple of the chunk size leaves no partial chunk to clear, which also covers length 0,
// where no chunk remains.
void bitmap2_set_length(bitmap2_t *b, uint64_t n) {
  if (!usable(b) || n == b->length) return;
  uint64_t old_chunks = array_count(b->chunks), new_chunks = chunks_for(b, n);
  if (new_chunks < old_chunks) {
    // The chunks are freed while their slots still exist; removing the slots first would lose the
    // pointers.
    for (uint64_t i = new_chunks; i < old_chunks; ++i) mem_free(chunk_at(b, i));
    array_remove_range(b->chunks, new_chunks, old_chunks - new_chunks);
  } else if (new_chunks > old_chunks) {
    append_chunks(b, new_chunks - old_chunks);
  }
  // Bits cut off now must not come back when the bitmap grows again.
  if (n < b->length && n % chunk_bits(b) != 0)
    chunk_clear_from(chunk_at(b, new_chunks - 1), n % chunk_bits(b));
  // Stored last, since the test above compares n with the old length.
  b->length = n;
}
