// GZip and FastGZip codecs: zlib-format streams (RFC 1950) made by the
// linked zlib's one-call interface; the two ids differ only in the level
// (-1, zlib's default, for COMPRESS_GZIP; 1 for COMPRESS_FAST_GZIP) and share
// the decoder. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

bool cf_gzip_compress(int level, const uint8_t *input, size_t input_length, uint8_t *output,
                      size_t capacity, size_t *output_length);
// True when zlib decodes the body to exactly raw_length bytes.
bool cf_gzip_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                        size_t raw_length);
