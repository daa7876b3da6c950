// Bitmap RLC form. The decoder's bit length is summed in 64 bits and checked
// against the capacity before any byte is written, so no stream, however
// long its counts, makes it write past its output.
#include "lib_quillon_c/store/cf_rlc.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rope.h"

// Turns a bitmap into a stream of zero-run counts and back, and tests or sets single bits without
// unpacking the stream. Compression gathers runs across byte borders and passes each count through
// one bounded writer. Expansion reads the stream twice, first to validate and add up the counts,
// then to set bits. Bit lookups walk the counts from the start of a rope, and setting a bit
// replaces one count by two in place.
#define RLC_FAIL(...) rs_assertion_failed("lib_quillon_c/cf_rlc", "", __LINE__, __VA_ARGS__)

namespace {

// Big-endian u32 from the last `width` (2 or 4) of four bytes.
uint32_t load_be(const uint8_t *p, unsigned width) {
  uint8_t b[4] = {0, 0, 0, 0};
  // Right-aligns the bytes in a zeroed word: width 2 with bytes 01 2C gives 00 00 01 2C, which is
  // 300.
  std::memcpy(b + 4 - width, p, width);
  en_be4_to_nat4(b);
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

void store_be(uint8_t *p, unsigned width, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  en_nat4_to_be4(b);
  std::memcpy(p, b + 4 - width, width);
}

// Does no bounds check, so out must have room for cf_rlc_count_size(count) bytes, at most 5.
size_t encode(uint8_t *out, uint32_t count) {
  const unsigned size = cf_rlc_count_size(count);
  if (size == 1) {
    out[0] = static_cast<uint8_t>(count);
  } else {
    out[0] = size == 3 ? 0xFE : 0xFF;
    store_be(out + 1, size - 1, count);
  }
  return size;
}

}  // namespace

// The byte values 254 and 255 mark the wider forms, so one byte holds counts only up to 253: 254
// takes 3 bytes and 65536 takes 5.
unsigned cf_rlc_count_size(uint32_t count) { return count < 254 ? 1 : count <= 0xFFFF ? 3 : 5; }

bool cf_rlc_write_count(uint8_t *output, size_t capacity, size_t *position, uint32_t count) {
  // At position 0 a three-byte count needs a capacity of 4. On refusal neither the output nor
  // *position changes.
  if (*position + cf_rlc_count_size(count) >= capacity) return false;
  *position += encode(output + *position, count);
  return true;
}

bool cf_rlc_read_count(const uint8_t *stream, size_t length, size_t *position, uint32_t *count) {
  size_t p = *position;
  if (p >= length) return false;
  const uint8_t lead = stream[p];
  if (lead < 0xFE) {
    *count = lead;
    *position = p + 1;
    return true;
  }
  const unsigned width = lead == 0xFE ? 2 : 4;
  // p < length was checked above, so this subtraction cannot wrap.
  if (length - p - 1 < width) return false;
  const uint32_t v = load_be(stream + p + 1, width);
  if (lead == 0xFE ? v < 254 : v < 65535) return false;  // a longer form than needed
  *count = v;
  *position = p + 1 + width;
  return true;
}

bool cf_rlc_compress_bitmap(const uint8_t *bitmap, size_t length, uint8_t *output, size_t capacity,
                            size_t *output_length) {
  // At this limit the bitmap has 0xFFFFFFF8 bits, so even an all-zero one fits the 32-bit run
  // counter.
  if (length > 0x1FFFFFFF) {
    RLC_FAIL("Block too large.");
    return false;
  }
  if (length == 0) return false;
  size_t position = 0;
  uint32_t zeros = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t byte = bitmap[i];
    if (byte == 0) {
      zeros += 8;
      continue;
    }
    for (int b = 7; b >= 0; --b) {
      if ((byte >> b) & 1) {
        if (!cf_rlc_write_count(output, capacity, &position, zeros)) return false;
        zeros = 0;
      } else {
        ++zeros;
      }
    }
  }
  // The last run is written even when it is 0, because the decoder takes the bitmap's length from
  // the counts. Bytes 00 10 give counts 11 and 4, and 12 + 5 - 1 = 16 bits.
  if (!cf_rlc_write_count(output, capacity, &position, zeros)) return false;
  *output_length = position;
  return true;
}

bool cf_rlc_decompress_bitmap(const uint8_t *stream, size_t length, uint8_t *output,
                              size_t capacity) {
  // With no counts the sum would stay 0 and sum - 1 would wrap.
  if (length == 0) return false;
  const uint64_t limit = uint64_t{capacity} * 8 + 1;  // largest sum that still fits
  uint64_t sum = 0;
  for (size_t p = 0; p < length;) {
    uint32_t c;
    if (!cf_rlc_read_count(stream, length, &p, &c)) return false;
    sum += uint64_t{c} + 1;
    if (sum > limit) return false;
  }
  const uint64_t bits = sum - 1;
  if (bits % 8 != 0) return false;
  std::memset(output, 0, bits / 8);
  uint64_t at = 0;
  for (size_t p = 0; p < length;) {
    uint32_t c;
    // The result can be ignored: the first loop already read these same counts successfully.
    cf_rlc_read_count(stream, length, &p, &c);
    at += c;
    if (p < length) {  // every count but the last ends with a one bit
      output[at / 8] |= static_cast<uint8_t>(0x80u >> (at % 8));
      ++at;
    }
  }
  return true;
}

// Takes each count and its one bit off the index until the rest falls inside a count. With counts
// 11 and 4, bit 13 leaves a = 13 - 12 = 1 in the second.
bool cf_rlc_find_bit(const rope_t *rope, uint64_t bit, cf_rlc_position_t *where) {
  const uint8_t *stream = rope_data(rope);
  const size_t length = rope_length(rope);
  uint64_t a = bit;
  for (size_t p = 0; p < length;) {
    const size_t start = p;
    uint32_t c;
    if (!cf_rlc_read_count(stream, length, &p, &c)) return false;
    if (a <= c) {
      if (a == c && p >= length) return false;  // the last count has no one bit
      *where = {start, a, c, a == c};
      return true;
    }
    a -= uint64_t{c} + 1;
  }
  return false;
}

bool cf_rlc_test_bit(const rope_t *rope, uint64_t bit) {
  cf_rlc_position_t where;
  if (!cf_rlc_find_bit(rope, bit, &where)) {
    RLC_FAIL("Error accessing bit.");
    return false;
  }
  return where.set;
}

bool cf_rlc_set_bit(rope_t *rope, uint64_t bit) {
  cf_rlc_position_t where;
  if (!cf_rlc_find_bit(rope, bit, &where)) {
    RLC_FAIL("Error accessing bit.");
    return false;
  }
  if (where.set) return true;
  // The count splits into the zeros before the new one bit and those after.
  const uint32_t before = static_cast<uint32_t>(where.a);
  // An unset bit has a < count, so this cannot wrap. Count 300 with a = 100 splits into 100 and
  // 199, two bytes in place of three.
  const uint32_t after = where.count - before - 1;
  if (uint64_t{before} + after + 1 != where.count) RLC_FAIL("Bit couldn't be set.");
  uint8_t scratch[11];
  size_t size = encode(scratch, before);
  size += encode(scratch + size, after);
  if (size > 10) RLC_FAIL("Size calculation wrong.");
  const size_t old_size = cf_rlc_count_size(where.count);
  // Only the difference in size is inserted or removed at the old count's start; the copy below
  // then overwrites the rest of it, and later counts keep their bytes.
  if (size > old_size)
    rope_insert_zeros(rope, where.offset, size - old_size);
  else if (size < old_size)
    rope_delete_range(rope, where.offset, old_size - size);
  std::memcpy(rope_data(rope) + where.offset, scratch, size);
  return false;
}
