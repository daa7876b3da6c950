// Bit stream. Bit moves of insertion go in chunks of up to 56 bits, from
// the end backwards, so the bits ahead are read before they are overwritten.
#include "lib_quillon_c/store/bitstream.h"

#include <cstdio>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Reads, writes and inserts bits at a moving position over a caller's buffer or a rope. The
// position is kept as a byte index and a bit number, and is turned into one absolute bit number
// for arithmetic. Length is counted in bits and marks the logical end, while capacity is counted
// in bytes and guards memory access. Single-bit calls advance the position; the chunk helpers take
// an explicit position and serve insertion, which can enlarge a rope but not a plain buffer.
uint64_t pos_of(const bitstream_t *s) { return s->index * 8 + s->bit; }

void set_pos(bitstream_t *s, uint64_t p) {
  s->index = p / 8;
  s->bit = static_cast<unsigned>(p % 8);
}

// Bits beyond capacity read as 0, and put_bit drops writes there. Neither looks at the stream's
// length.
unsigned get_bit(const bitstream_t *s, uint64_t p) {
  if (p / 8 >= s->capacity) return 0;
  return (s->start[p / 8] >> (7 - p % 8)) & 1u;
}

void put_bit(bitstream_t *s, uint64_t p, unsigned bit) {
  if (p / 8 >= s->capacity) return;
  const uint8_t mask = static_cast<uint8_t>(0x80u >> (p % 8));
  if (bit)
    s->start[p / 8] |= mask;
  else
    s->start[p / 8] &= static_cast<uint8_t>(~mask);
}

// c (<= 56) bits from p, the first in the most significant place.
uint64_t get_chunk(const bitstream_t *s, uint64_t p, unsigned c) {
  const uint64_t first = p / 8;
  const unsigned skip = p % 8;
  // For p = 5 and c = 10, skip is 5 and two bytes are loaded; shifting right by 16 - 5 - 10 = 1
  // drops the unwanted low bit and the mask drops the five leading ones. At most 7 + 56 = 63 bits
  // are spanned, so v never overflows.
  const unsigned bytes = (skip + c + 7) / 8;
  uint64_t v = 0;
  for (unsigned k = 0; k < bytes; ++k)
    v = v << 8 | (first + k < s->capacity ? s->start[first + k] : 0u);
  v >>= bytes * 8 - skip - c;
  return v & ((uint64_t{1} << c) - 1);
}

// Writes the low c bits of v, highest first, one byte's share at a time, and keeps the
// neighbouring bits. For p = 5 and c = 10 it puts 3 bits at the end of byte 0, then 7 at the top
// of byte 1 with a shift of 1.
void put_chunk(bitstream_t *s, uint64_t p, unsigned c, uint64_t v) {
  for (unsigned k = 0; k < c;) {
    const uint64_t at = p + k;
    const unsigned in_byte = 8 - at % 8;
    const unsigned take = c - k < in_byte ? c - k : in_byte;
    if (at / 8 < s->capacity) {
      const unsigned shift = in_byte - take;
      const uint8_t mask = static_cast<uint8_t>(((1u << take) - 1) << shift);
      const uint8_t bits = static_cast<uint8_t>(((v >> (c - k - take)) & ((1u << take) - 1)) << shift);
      s->start[at / 8] = static_cast<uint8_t>((s->start[at / 8] & ~mask) | bits);
    }
    k += take;
  }
}

}  // namespace

void bitstream_init_buffer(bitstream_t *stream, void *buffer, uint64_t capacity, uint64_t length) {
  stream->rope = nullptr;
  stream->start = static_cast<uint8_t *>(buffer);
  stream->capacity = capacity;
  stream->length = length;
  stream->index = 0;
  stream->bit = 0;
}

void bitstream_init_rope(bitstream_t *stream, rope_t *rope, uint64_t length) {
  bitstream_init_buffer(stream, rope_data(rope), rope_length(rope), length);
  // Must follow the buffer initialisation, which sets rope to null. The data pointer and capacity
  // are cached, so resizing the rope elsewhere makes them stale.
  stream->rope = rope;
}

uint64_t bitstream_length(const bitstream_t *stream) { return stream->length; }
uint64_t bitstream_position(const bitstream_t *stream) { return pos_of(stream); }

uint64_t bitstream_remaining(const bitstream_t *stream) {
  const uint64_t p = pos_of(stream);
  // The position may lie past the end after a seek or skip, where a plain subtraction would wrap.
  return p >= stream->length ? 0 : stream->length - p;
}

bool bitstream_at_end(const bitstream_t *stream) { return pos_of(stream) >= stream->length; }
void bitstream_seek(bitstream_t *stream, uint64_t position) { set_pos(stream, position); }
void bitstream_skip(bitstream_t *stream, uint64_t n) { set_pos(stream, pos_of(stream) + n); }

void bitstream_rewind(bitstream_t *stream, uint64_t n) {
  const uint64_t p = pos_of(stream);
  // Rewinding further than the start stops at 0.
  set_pos(stream, n > p ? 0 : p - n);
}

unsigned bitstream_read_bit(bitstream_t *stream) {
  const uint64_t p = pos_of(stream);
  set_pos(stream, p + 1);
  return get_bit(stream, p);
}

void bitstream_write_bit(bitstream_t *stream, unsigned bit) {
  const uint64_t p = pos_of(stream);
  put_bit(stream, p, bit);
  set_pos(stream, p + 1);
}

void bitstream_read_bits(bitstream_t *stream, uint64_t n, void *buffer) {
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint64_t i = 0; i < n; ++i) {
    // The buffer is filled from the least significant bit up, although the stream runs from the
    // most significant bit down: stream bits 1, 0, 0 give a byte whose low three bits are 001.
    // Unused high bits of the last buffer byte keep their values.
    const uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
    if (bitstream_read_bit(stream))
      out[i / 8] |= mask;
    else
      out[i / 8] &= static_cast<uint8_t>(~mask);
  }
}

// The mirror of bitstream_read_bits, with the same low-bit-first buffer order, so bits read by one
// can be written back by the other.
void bitstream_write_bits(bitstream_t *stream, uint64_t n, const void *buffer) {
  const auto *in = static_cast<const uint8_t *>(buffer);
  for (uint64_t i = 0; i < n; ++i) bitstream_write_bit(stream, (in[i / 8] >> (i % 8)) & 1u);
}

// Counts zeros up to the next one and consumes that one: 0001 returns 3 and advances 4 bits. If
// the stream ends first, the result is the number of zeros seen.
uint64_t bitstream_read_unary(bitstream_t *stream) {
  uint64_t zeros = 0;
  while (!bitstream_at_end(stream)) {
    if (bitstream_read_bit(stream)) break;
    ++zeros;
  }
  return zeros;
}

// Counts from the current position, not from the start, and leaves the stream at its end.
uint64_t bitstream_count_ones(bitstream_t *stream) {
  uint64_t ones = 0;
  while (!bitstream_at_end(stream)) ones += bitstream_read_bit(stream);
  return ones;
}

// Compares the whole streams from bit 0 and neither uses nor moves their positions.
bool bitstream_equal(bitstream_t *a, bitstream_t *b) {
  if (a->length != b->length) return false;
  for (uint64_t p = 0; p < a->length; ++p)
    if (get_bit(a, p) != get_bit(b, p)) return false;
  return true;
}

void bitstream_print(bitstream_t *stream) {
  for (uint64_t p = 0; p < stream->length; ++p) {
    if (p % 8 == 0) std::fputc(' ', stdout);
    std::fputc(get_bit(stream, p) ? '1' : '0', stdout);
  }
  std::fputc('\n', stdout);
}

void bitstream_insert_bits(bitstream_t *stream, uint64_t n) {
  if (stream->rope == nullptr) {
    RS_FAIL("bitstream_insert_bits: Insert only works for ropes.");
    return;
  }
  const uint64_t pos = pos_of(stream);
  const uint64_t old_length = stream->length;
  const uint64_t new_length = old_length + n;
  const uint64_t needed = new_length / 8 + (new_length % 8 != 0);
  if (stream->capacity < needed) {
    rope_extend(stream->rope, needed - stream->capacity);
    // Clears the last byte because the chunk writes below keep the bits they do not cover, and
    // those past the new length would otherwise be left over.
    rope_data(stream->rope)[needed - 1] = 0;
    if (rope_length(stream->rope) != needed) {
      RS_FAIL("bitstream_insert_bits: Rope unexpected length.");
      return;
    }
    stream->start = rope_data(stream->rope);  // the extension may move the bytes
    stream->capacity = needed;
  }
  stream->length = new_length;
  // With the position at or past the old end there is nothing to move, and the insertion acts as
  // an append.
  if (old_length > pos) {
    for (uint64_t left = old_length - pos; left > 0;) {
      const unsigned c = left < 56 ? static_cast<unsigned>(left) : 56;
      // With position 10 and old length 110, the first chunk takes bits 54 to 109 and the second
      // bits 10 to 53. Each lands n bits higher, over bits that have already been moved.
      const uint64_t from = pos + left - c;
      put_chunk(stream, from + n, c, get_chunk(stream, from, c));
      left -= c;
    }
  }
  // The opened gap still holds old bits, so it is zeroed. The position stays at its start, ready
  // for the caller to write the new bits.
  for (uint64_t k = 0; k < n;) {
    const unsigned c = n - k < 56 ? static_cast<unsigned>(n - k) : 56;
    put_chunk(stream, pos + k, c, 0);
    k += c;
  }
  set_pos(stream, pos);
}
