// Bitmap method dispatcher.
#include "lib_quillon_c/store/rs_bitmap_compress.h"

#include "lib_quillon_c/compress/compress_null.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/store/cf_rlc.h"
#include "lib_quillon_c/store/cf_tanaka.h"

// Routes each bitmap operation to the coder selected by a method number and passes the coder's
// result back. Raw buffers are checked for null and overlap before the switch, while rope
// operations go straight to the coder. A number that matches no case falls out of its switch to an
// assertion and a false result; only the name lookup answers without one. The assertion is a macro
// so that __LINE__ gives the failing call, and its function argument is empty, so most messages
// carry a function name themselves.
#define DISPATCH_FAIL(...) \
  rs_assertion_failed("lib_quillon_c/rs_bitmap_compress", "", __LINE__, __VA_ARGS__)

namespace {

bool overlap(const void *a, size_t na, const void *b, size_t nb) {
  const char *pa = static_cast<const char *>(a), *pb = static_cast<const char *>(b);
  // Half-open intervals intersect when each starts before the other ends. Buffers that merely
  // touch pass: 16 bytes at offset 0 and a second buffer at offset 16 do not overlap.
  return pa < pb + nb && pb < pa + na;
}

}  // namespace

bool compress_bitmap_compress(uint32_t method, const uint8_t *bitmap, size_t length,
                              uint8_t *output, size_t capacity, size_t *output_length) {
  if (bitmap == nullptr || output == nullptr || output_length == nullptr) {
    DISPATCH_FAIL("compress_bitmap_compress: Pointers are NULL.");
    return false;
  }
  // Tests the whole output capacity, not just the bytes that will be written, because the
  // compressed length is not yet known.
  if (overlap(bitmap, length, output, capacity)) {
    DISPATCH_FAIL("compress_bitmap_compress: Compress and decompress buffers overlap.");
    return false;
  }
  // Every case returns, so the code after the switch is reached only by an unknown method.
  switch (method) {
    case BITMAP_COMPRESS_RLC: return cf_rlc_compress_bitmap(bitmap, length, output, capacity, output_length);
    case BITMAP_COMPRESS_TANAKA: return cf_tanaka_compress(bitmap, length, output, capacity, output_length);
    case BITMAP_COMPRESS_NULL: return cf_null_compress(bitmap, length, output, capacity, output_length);
  }
  DISPATCH_FAIL("compress_bitmap_compress: Not a bitmap compression function");
  return false;
}

// Decodes despite its name: stream is the compressed input, and output receives the bitmap.
bool compress_block(uint32_t method, const uint8_t *stream, size_t length, uint8_t *output,
                    size_t capacity) {
  if (stream == nullptr || output == nullptr) {
    DISPATCH_FAIL("compress_block: Pointers are NULL.");
    return false;
  }
  if (overlap(stream, length, output, capacity)) {
    DISPATCH_FAIL("compress_block: Compress and decompress buffers overlap.");
    return false;
  }
  switch (method) {
    case BITMAP_COMPRESS_RLC: return cf_rlc_decompress_bitmap(stream, length, output, capacity);
    case BITMAP_COMPRESS_TANAKA: return cf_tanaka_decompress(stream, length, output, capacity);
    // Refuses without an assertion, unlike an unknown method, so callers holding plain bytes must
    // use them directly.
    case BITMAP_COMPRESS_NULL: return false;  // a plain bitmap is never decoded
  }
  DISPATCH_FAIL("rs_bitmap_compress_bitmap_compress: Not a bitmap decompression function");
  return false;
}

bool rs_bitmap_compress_set_bit(uint32_t method, rope_t *rope, uint64_t bit) {
  switch (method) {
    case BITMAP_COMPRESS_RLC: return cf_rlc_set_bit(rope, bit);
    case BITMAP_COMPRESS_TANAKA: return cf_tanaka_set_bit(rope, bit);
    case BITMAP_COMPRESS_NULL: return cf_null_set_bit(rope, bit);
  }
  DISPATCH_FAIL("rs_bitmap_compress_set_bit: Unknown bitmap compression function.");
  return false;
}

bool rs_bitmap_compress_try_set_bit(uint32_t method, rope_t *rope, uint64_t bit, bool *was_set) {
  // Only this method has a coder call that can refuse a bit, so its answer is passed through. The
  // others go through the ordinary set, whose result is the bit's earlier state and therefore
  // belongs in was_set.
  if (method == BITMAP_COMPRESS_TANAKA) return cf_tanaka_try_set_bit(rope, bit, was_set);
  *was_set = rs_bitmap_compress_set_bit(method, rope, bit);
  return true;
}

bool rs_bitmap_compress_put_bit(uint32_t method, rope_t *rope, uint64_t bit) {
  // The method numbers run from 1 to 3 without a gap, so a range test is enough. A new method must
  // keep them contiguous or change this test.
  if (method < BITMAP_COMPRESS_RLC || method > BITMAP_COMPRESS_NULL) {
    DISPATCH_FAIL("Unknown bitmap compression function.");
    return false;
  }
  // The earlier state of the bit is dropped; true from this function means the method number was
  // valid, not that the bit was already set.
  rs_bitmap_compress_set_bit(method, rope, bit);
  return true;
}

bool rs_bitmap_compress_test_bit(uint32_t method, const rope_t *rope, uint64_t bit) {
  switch (method) {
    case BITMAP_COMPRESS_RLC: return cf_rlc_test_bit(rope, bit);
    case BITMAP_COMPRESS_TANAKA: return cf_tanaka_test_bit(rope, bit);
    case BITMAP_COMPRESS_NULL: return cf_null_test_bit(rope, bit);
  }
  DISPATCH_FAIL("Unknown bitmap compression function.");
  return false;
}

bool rs_bitmap_compress_clear_bit(uint32_t method, rope_t *rope, uint64_t bit) {
  // Compressed forms cannot lose bits, so both compressed methods are rejected here together with
  // unknown numbers.
  if (method != BITMAP_COMPRESS_NULL) {
    DISPATCH_FAIL("rs_bitmap_compress_clear_bit: Unknown bitmap compression function.");
    return false;
  }
  return cf_null_clear_bit(rope, bit);
}

const char *rs_bitmap_compress_name(uint32_t method) {
  switch (method) {
    case BITMAP_COMPRESS_RLC: return "RLC";
    case BITMAP_COMPRESS_TANAKA: return cf_tanaka_name();
    case BITMAP_COMPRESS_NULL: return "Null";
  }
  return "None";
}
