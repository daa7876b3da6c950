// Null codec and the plain bitmap method (see compress_null.h).
#include "lib_quillon_c/compress/compress_null.h"

#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rope.h"

// Copies a block unchanged when it fits, and reads or changes single bits in place in a rope, each
// bit operation taking its byte from byte_of and its mask from mask_of.
bool cf_null_compress(const uint8_t *input, size_t input_length, uint8_t *output, size_t capacity,
                      size_t *output_length) {
  if (capacity < input_length) return false;
  memcpy(output, input, input_length);
  *output_length = input_length;
  return true;
}

namespace {

// The byte holding bit, or null (after the assertion) beyond the rope.
unsigned char *byte_of(const rope_t *rope, uint64_t bit) {
  // Dividing the bit index, rather than multiplying the length by 8, keeps the test free of
  // overflow; an empty rope fails for every bit.
  if (bit / 8 >= rope_length(rope)) {
    rs_assertion_failed("lib_quillon_c/cf_null", "", __LINE__, "Bit out of range.");
    return nullptr;
  }
  return rope_data(rope) + bit / 8;
}

// Bit 10 lies in byte 1 with mask 0x80 >> 2 = 0x20.
unsigned char mask_of(uint64_t bit) { return static_cast<unsigned char>(0x80u >> (bit % 8)); }

}  // namespace

bool cf_null_set_bit(rope_t *rope, uint64_t bit) {
  unsigned char *b = byte_of(rope, bit);
  if (b == nullptr) return false;
  // Must be read before the write below sets the bit.
  const bool was = (*b & mask_of(bit)) != 0;
  *b |= mask_of(bit);
  return was;
}

bool cf_null_put_bit(rope_t *rope, uint64_t bit) {
  cf_null_set_bit(rope, bit);
  return true;
}

bool cf_null_test_bit(const rope_t *rope, uint64_t bit) {
  const unsigned char *b = byte_of(rope, bit);
  return b != nullptr && (*b & mask_of(bit)) != 0;
}

bool cf_null_clear_bit(rope_t *rope, uint64_t bit) {
  unsigned char *b = byte_of(rope, bit);
  if (b != nullptr) *b &= static_cast<unsigned char>(~mask_of(bit));
  return true;
}
