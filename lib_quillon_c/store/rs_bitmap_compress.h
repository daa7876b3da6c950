// rs_bitmap_compress: the bitmap methods behind bitmap_t, chosen by number:
// 1 RLC (cf_rlc), 2 Tanaka (cf_tanaka), 3 Null, the plain bytes
// (cf_null). Bit i is bit 7 - i % 8 of byte i / 8 in every method.
//
// Callers may rely on: decoding (compress_block) of any bytes is safe and
// answers false when they are not a stream of the method; compressed forms
// only gain bits (clearing is method 3's alone); bit indexes are checked by
// the caller (bitmap_t) before they come here. A method a call does not
// serve is an assertion and a false result.
#pragma once

#include <cstddef>
#include <cstdint>

struct rope_t;

enum : uint32_t {
  BITMAP_COMPRESS_RLC = 1,
  BITMAP_COMPRESS_TANAKA = 2,
  BITMAP_COMPRESS_NULL = 3,
};

bool compress_bitmap_compress(uint32_t method, const uint8_t *bitmap, size_t length,
                              uint8_t *output, size_t capacity, size_t *output_length);
// Decodes a stream into a bitmap of capacity bytes (method 3: false).
bool compress_block(uint32_t method, const uint8_t *stream, size_t length, uint8_t *output,
                    size_t capacity);
bool rs_bitmap_compress_set_bit(uint32_t method, rope_t *rope, uint64_t bit);  // was it set
bool rs_bitmap_compress_put_bit(uint32_t method, rope_t *rope, uint64_t bit);
bool rs_bitmap_compress_test_bit(uint32_t method, const rope_t *rope, uint64_t bit);
bool rs_bitmap_compress_clear_bit(uint32_t method, rope_t *rope, uint64_t bit);
// As set_bit, but false (rope unchanged) where the form cannot hold the bit
// within the raw size; *was_set tells whether it was already set.
bool rs_bitmap_compress_try_set_bit(uint32_t method, rope_t *rope, uint64_t bit, bool *was_set);
const char *rs_bitmap_compress_name(uint32_t method);  // "None" for an unknown method
