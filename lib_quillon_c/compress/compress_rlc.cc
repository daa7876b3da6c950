// Byte run-length codec (see compress_rlc.h).
#include "lib_quillon_c/compress/compress_rlc.h"

#include <cstring>

namespace {

// Packs bytes by replacing repeats with three-byte items and unpacks them in one forward pass,
// both directions checking the room left before each write.
const uint8_t kEscape = 0xFF;
// Keeps a run within its single count byte: 300 equal bytes split into 255 and 45.
const size_t kMaxRun = 255;

}  // namespace

bool cf_rlc_compress(const uint8_t *input, size_t input_length, uint8_t *output, size_t capacity,
                     size_t *output_length) {
  if (input_length == 0) return false;
  size_t out = 0;
  size_t p = 0;
  while (p < input_length) {
    uint8_t v = input[p];
    size_t run = 1;
    while (run < kMaxRun && p + run < input_length && input[p + run] == v) ++run;
    p += run;
    // Two equal bytes cost less as literals, but even a lone 0xFF takes three bytes: FF FF 01.
    if (v != kEscape && run <= 2) {
      if (capacity - out < run) return false;
      for (size_t i = 0; i < run; ++i) output[out++] = v;
    } else {
      if (capacity - out < 3) return false;
      output[out++] = kEscape;
      output[out++] = v;
      output[out++] = uint8_t(run);
    }
  }
  *output_length = out;
  return true;
}

bool cf_rlc_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                       size_t raw_length) {
  size_t out = 0;
  size_t p = 0;
  while (p < body_length) {
    uint8_t b = body[p++];
    if (b != kEscape) {
      if (out >= raw_length) return false;
      output[out++] = b;
      continue;
    }
    if (body_length - p < 2) return false;
    uint8_t v = body[p];
    size_t n = body[p + 1];
    p += 2;
    // Since out never exceeds raw_length, the subtraction cannot wrap; a count of 0 writes
    // nothing.
    if (raw_length - out < n) return false;
    memset(output + out, v, n);
    out += n;
  }
  return true;
}
