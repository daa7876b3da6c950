// GZip and FastGZip codecs over zlib's one-call interface (see
// compress_gzip.h).
#include "lib_quillon_c/compress/compress_gzip.h"

#include <zlib.h>

#include <limits>

namespace {

const uLong kMaxLength = std::numeric_limits<uLong>::max();

}  // namespace

bool cf_gzip_compress(int level, const uint8_t *input, size_t input_length, uint8_t *output,
                      size_t capacity, size_t *output_length) {
  if (input_length > kMaxLength) return false;
  // A smaller destination than offered only makes zlib refuse sooner.
  uLongf destination = capacity > kMaxLength ? kMaxLength : uLongf(capacity);
  if (compress2(output, &destination, input, uLong(input_length), level) != Z_OK) return false;
  *output_length = destination;
  return true;
}

bool cf_gzip_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                        size_t raw_length) {
  if (body_length > kMaxLength || raw_length > kMaxLength) return false;
  uLongf destination = uLongf(raw_length);
  // A stream that ends early would leave the tail of the output unwritten
  // behind a successful block, so it must fill the raw length exactly.
  return uncompress(output, &destination, body, uLong(body_length)) == Z_OK &&
         destination == raw_length;
}
