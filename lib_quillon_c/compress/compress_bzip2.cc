// BZip2 codec over libbzip2's one-call interface, and libbzip2's internal
// error hook (see compress_bzip2.h).
#include "lib_quillon_c/compress/compress_bzip2.h"

#include <bzlib.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Encodes and decodes whole buffers with one libbzip2 call each, keeping nothing between calls.
// libbzip2 counts lengths in unsigned int, so both directions compare their size_t lengths with
// this limit before narrowing them. Any library error becomes false, and a failed compression
// leaves *output_length unwritten.
const size_t kMaxLength = std::numeric_limits<unsigned int>::max();
const int kBlockSize100k = 9;

}  // namespace

bool cf_bzip2_compress(const uint8_t *input, size_t input_length, uint8_t *output,
                       size_t capacity, size_t *output_length) {
  if (input_length > kMaxLength) return false;
  // A larger capacity is clamped, not refused: libbzip2 then just sees less room than was offered.
  unsigned int destination = capacity > kMaxLength ? unsigned(kMaxLength) : unsigned(capacity);
  // libbzip2 takes non-const buffers but does not write the source.
  char *source = reinterpret_cast<char *>(const_cast<uint8_t *>(input));
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(output), &destination, source,
                               unsigned(input_length), kBlockSize100k, 0, 0) != BZ_OK)
    return false;
  if (destination > capacity) {
    rs_assertion_failed("lib_quillon_c/cf_bzip2", "", __LINE__,
                        "Compressed data overflowed buffer.");
    return false;
  }
  *output_length = destination;
  return true;
}

bool cf_bzip2_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                         size_t raw_length) {
  if (body_length > kMaxLength || raw_length > kMaxLength) return false;
  unsigned int destination = unsigned(raw_length);
  char *source = reinterpret_cast<char *>(const_cast<uint8_t *>(body));
  // destination goes in as the room available and comes back as the bytes written, so a stream
  // that decodes to fewer than raw_length bytes fails too.
  return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(output), &destination, source,
                                    unsigned(body_length), 0, 0) == BZ_OK &&
         destination == raw_length;
}

// Must not return, since it is declared noreturn; the flush comes first because abort need not
// flush stdio.
extern "C" void bz_internal_error(int errcode) {
  fprintf(stderr,
          "bzip2/libbzip2: internal error number %d.\n"
          "This is a bug in bzip2/libbzip2, 1.0.2, 30-Dec-2001.",
          errcode);
  fflush(stderr);
  abort();
}
