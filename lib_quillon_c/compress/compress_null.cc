// Null codec (see compress_null.h).
#include "lib_quillon_c/compress/compress_null.h"

#include <cstring>

bool cf_null_compress(const uint8_t *input, size_t input_length, uint8_t *output, size_t capacity,
                      size_t *output_length) {
  if (capacity < input_length) return false;
  memcpy(output, input, input_length);
  *output_length = input_length;
  return true;
}
