// rs_bitmap: the library's fixed-size bit array in 64-bit words.
//
// Bit i lives in word i / 64 at position i % 64 (0 the least significant).
// Callers may rely on: the bits of the last word at or beyond the size are
// always zero after every operation, so whole-array operations (clear all,
// duplicate, equality, copy) never see stray bits; the byte form is
// ceil(n / 8) bytes with bit 8k the most significant bit of byte k, and
// reading a byte form drops whatever it holds beyond bit n - 1.
// Every bit index and range (start, count) is tested against the size; a bad
// one is an assertion (a range start at or beyond the size asserts even for
// count 0). No lock: the owner serialises access.
#pragma once

#include <cstdint>

struct o_stream_t;

enum : uint32_t {
  RS_BITMAP_MAGIC = 0xe636a664u,
  RS_BITMAP_MAGIC_FREED = 0x19c9599bu,
};

struct rs_bitmap_t {
  uint32_t magic;
  uint64_t n;        // bits
  uint64_t length;   // bytes of the word array
  uint64_t *words;   // ceil(n / 64) words, in the same allocation as the header
};

rs_bitmap_t *rs_bitmap_create(uint64_t n);
rs_bitmap_t *rs_bitmap_allocate(uint64_t n);  // words not cleared
rs_bitmap_t *rs_bitmap_duplicate(const rs_bitmap_t *bitmap);
// A new bitmap of n bits with the first min(old n, n) bits of the old one.
rs_bitmap_t *rs_bitmap_resize(const rs_bitmap_t *bitmap, uint64_t n);
void rs_bitmap_destroy(rs_bitmap_t *bitmap);

uint64_t rs_bitmap_size(const rs_bitmap_t *bitmap);
uint64_t rs_bitmap_byte_size(const rs_bitmap_t *bitmap);
uint64_t rs_bitmap_memory_size(const rs_bitmap_t *bitmap);

void rs_bitmap_set(rs_bitmap_t *bitmap, uint64_t i);
void rs_bitmap_clear(rs_bitmap_t *bitmap, uint64_t i);
bool rs_bitmap_test(const rs_bitmap_t *bitmap, uint64_t i);
bool rs_bitmap_toggle(rs_bitmap_t *bitmap, uint64_t i);  // the old value
int rs_bitmap_test_and_set(rs_bitmap_t *bitmap, uint64_t i);
int rs_bitmap_test_and_clear(rs_bitmap_t *bitmap, uint64_t i);
void rs_bitmap_count_set_bit(const rs_bitmap_t *bitmap, uint64_t i, uint64_t *count);
void rs_bitmap_count_clear_bit(const rs_bitmap_t *bitmap, uint64_t i, uint64_t *count);

void rs_bitmap_set_range(rs_bitmap_t *bitmap, uint64_t start, uint64_t count);
void rs_bitmap_clear_range(rs_bitmap_t *bitmap, uint64_t start, uint64_t count);
void rs_bitmap_set_all(rs_bitmap_t *bitmap);
void rs_bitmap_clear_all(rs_bitmap_t *bitmap);
uint64_t rs_bitmap_count_range(const rs_bitmap_t *bitmap, uint64_t start, uint64_t count);
uint64_t rs_bitmap_count(const rs_bitmap_t *bitmap);

// Searches for bits of value (0 or 1); false when there is none.
bool rs_bitmap_find_in_range(const rs_bitmap_t *bitmap, int value, uint64_t start, uint64_t count,
                             uint64_t *bit);
bool rs_bitmap_find_first(const rs_bitmap_t *bitmap, int value, uint64_t *bit);
bool rs_bitmap_find_last(const rs_bitmap_t *bitmap, int value, uint64_t *bit);
// The first bit of the lowest run of at least length bits of value.
bool rs_bitmap_find_run(const rs_bitmap_t *bitmap, int value, uint64_t length,
                        uint64_t *first_bit);
// The lowest set bit and highest - lowest + 1; false when no bit is set.
bool rs_bitmap_set_span(const rs_bitmap_t *bitmap, uint64_t *first, uint64_t *span);

bool rs_bitmap_compare_ranges(const rs_bitmap_t *bitmap1, const rs_bitmap_t *bitmap2,
                              uint64_t start1, uint64_t start2, uint64_t count);
bool rs_bitmap_equal(const rs_bitmap_t *a, const rs_bitmap_t *b);
// False (nothing copied) when the word arrays differ in length.
bool rs_bitmap_copy(rs_bitmap_t *destination, const rs_bitmap_t *source);
void rs_bitmap_or(rs_bitmap_t *destination, const rs_bitmap_t *source);

// Byte form; size must equal rs_bitmap_byte_size.
void rs_bitmap_to_bytes(const rs_bitmap_t *bitmap, uint8_t *bytes, uint64_t size);
void rs_bitmap_from_bytes(rs_bitmap_t *bitmap, const uint8_t *bytes, uint64_t size);
uint8_t rs_bitmap_reverse_byte(uint8_t byte);

// Text dump: one '0' or '1' a bit, 70 bits a line counted from bit 0.
void rs_bitmap_dump_range(const rs_bitmap_t *bitmap, o_stream_t *stream, const char *title,
                          uint64_t start, uint64_t count);
void rs_bitmap_dump(const rs_bitmap_t *bitmap, o_stream_t *stream, const char *title);
