// cf_rlc: bitmap method 1 ("RLC"), a bitmap as zero-run counts c0 .. ck:
// c0 zero bits, a one bit, c1 zero bits, a one bit, ..., ck zero bits. Bit i
// of a bitmap is bit 7 - i % 8 of byte i / 8. (The byte codec of the same
// name, compress/compress_rlc, is another format.)
//
// Count encoding: 0..253 one byte; 254..65535 0xFE and u16 big-endian;
// above that 0xFF and u32 big-endian; a reader refuses a longer form than
// needed and a form cut short. Callers may rely on: the decoder reads only
// the stream it is given, sums in 64 bits and refuses a length beyond its
// capacity (false, not an assertion); compression leaves one byte of its
// capacity unused or fails. Bit operations take a rope holding a stream
// this module wrote and a bit below the bitmap's length.
#pragma once

#include <cstddef>
#include <cstdint>

struct rope_t;

// Where a bit lies: the count covering it starts at offset; a is the bit's
// place in that count's run (a == count: its one bit).
struct cf_rlc_position_t {
  uint64_t offset;  // byte offset of the count in the stream
  uint64_t a;
  uint32_t count;
  bool set;
};

unsigned cf_rlc_count_size(uint32_t count);  // 1, 3 or 5 bytes
// Writes at *position when position + size < capacity; false otherwise.
bool cf_rlc_write_count(uint8_t *output, size_t capacity, size_t *position, uint32_t count);
// False for a malformed or cut-short count.
bool cf_rlc_read_count(const uint8_t *stream, size_t length, size_t *position, uint32_t *count);

bool cf_rlc_compress_bitmap(const uint8_t *bitmap, size_t length, uint8_t *output, size_t capacity,
                            size_t *output_length);
bool cf_rlc_decompress_bitmap(const uint8_t *stream, size_t length, uint8_t *output,
                              size_t capacity);
bool cf_rlc_find_bit(const rope_t *rope, uint64_t bit, cf_rlc_position_t *where);
bool cf_rlc_test_bit(const rope_t *rope, uint64_t bit);
bool cf_rlc_set_bit(rope_t *rope, uint64_t bit);  // true when it was already set
