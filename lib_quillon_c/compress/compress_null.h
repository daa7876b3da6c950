// Null codec (COMPRESS_NULL): a plain copy, which never gains, so its blocks
// are always stored. There is no Null decompressor.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies the input when capacity >= input_length; false otherwise.
bool cf_null_compress(const uint8_t *input, size_t input_length, uint8_t *output, size_t capacity,
                      size_t *output_length);
