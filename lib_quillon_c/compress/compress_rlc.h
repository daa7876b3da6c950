// Byte run-length codec (COMPRESS_RLC). A body is a sequence of items: a
// byte 0x00..0xFE stands for itself; 0xFF v n stands for n copies of v. The
// encoder writes runs of three or more, and every 0xFF, as 0xFF v n with n
// 1..255. The decoder may produce fewer bytes than the raw length; the raw
// checksum every RLC block carries catches that. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

bool cf_rlc_compress(const uint8_t *input, size_t input_length, uint8_t *output, size_t capacity,
                     size_t *output_length);
bool cf_rlc_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                       size_t raw_length);
