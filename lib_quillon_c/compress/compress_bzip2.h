// BZip2 codec: libbzip2 streams with 900 kB blocks, made and read by the
// linked libbzip2's one-call interface. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

bool cf_bzip2_compress(const uint8_t *input, size_t input_length, uint8_t *output,
                       size_t capacity, size_t *output_length);
// True when the body decodes to exactly raw_length bytes.
bool cf_bzip2_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                         size_t raw_length);

// libbzip2's hook for its own consistency failures (used by a libbzip2 built
// without its standard-I/O layer): reports the error number and aborts.
extern "C" [[noreturn]] void bz_internal_error(int errcode);
