// Null codec (COMPRESS_NULL): a plain copy, which never gains, so its blocks
// are always stored. There is no Null decompressor.
// Also bitmap method 3 ("Null"): bit operations straight on a rope's bytes,
// bit i being bit 7 - i % 8 of byte i / 8; a bit whose byte lies beyond the
// rope is an assertion.
#pragma once

#include <cstddef>
#include <cstdint>

struct rope_t;

// Copies the input when capacity >= input_length; false otherwise.
bool cf_null_compress(const uint8_t *input, size_t input_length, uint8_t *output, size_t capacity,
                      size_t *output_length);

bool cf_null_set_bit(rope_t *rope, uint64_t bit);   // true when it was already set
bool cf_null_put_bit(rope_t *rope, uint64_t bit);   // true
bool cf_null_test_bit(const rope_t *rope, uint64_t bit);
bool cf_null_clear_bit(rope_t *rope, uint64_t bit);  // true
