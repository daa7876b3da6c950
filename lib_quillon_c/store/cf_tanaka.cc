// Sparse bitmap method. Set-bit edits are sized before anything changes, so
// an edit that would push E to T (a stream the decoder refuses) is refused
// with the stream untouched; so is a rebuild whose stream would not fit.
#include "lib_quillon_c/store/cf_tanaka.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/store/bitstream.h"
#include "lib_quillon_c/text/rope.h"

// Packs the gaps between set bits into a bit stream behind a fixed header, unpacks it again, and
// tests or sets single bits directly in a rope. Compression picks one k for the whole stream from
// its density, writes the code words and fills in the header last. Bit operations share a walk
// that reports which part of the stream covers the bit. Setting a bit uses that report to split a
// code word or add one, but repacks the whole bitmap when the new density calls for another k.
#define TANAKA_FAIL(...) rs_assertion_failed("lib_quillon_c/cf_tanaka", "", __LINE__, __VA_ARGS__)

namespace {

const size_t kHeaderBytes = 16;
// kHeaderBytes in bits; the first code word starts here.
const uint64_t kHeaderBits = 128;

struct header_t {
  uint32_t end;    // E
  uint32_t total;  // T
  uint32_t ones;   // N
  uint32_t k;
};

// Converts a local copy, so the stream's own bytes stay as they are and need no alignment.
header_t read_header(const uint8_t *p) {
  uint32_t f[4];
  std::memcpy(f, p, sizeof f);
  en_array_be4_to_nat4(f, sizeof f);
  return {f[0], f[1], f[2], f[3]};
}

void write_header(uint8_t *p, const header_t &h) {
  uint32_t f[4] = {h.end, h.total, h.ones, h.k};
  en_array_nat4_to_be4(f, sizeof f);
  std::memcpy(p, f, sizeof f);
}

// Bits of v from k upward are dropped, so callers may pass a whole gap: 13 with k = 2 writes 1,
// then 0.
void write_value(bitstream_t *s, uint64_t v, uint32_t k) {
  for (uint32_t i = 0; i < k; ++i) bitstream_write_bit(s, (v >> i) & 1u);
}

uint64_t read_value(bitstream_t *s, uint32_t k) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < k; ++i) v |= uint64_t{bitstream_read_bit(s)} << i;
  return v;
}

bool plain_bit(const uint8_t *bytes, uint64_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1u; }

// Names the stretch holding the bit: zeros after the last code word, the 2^k zeros behind one zero
// bit, the zeros counted by a remainder, or a set bit itself.
enum walk_kind { IN_TAIL, IN_RUN, IN_ZEROS, IS_SET };

struct walk_t {
  walk_kind kind;
  uint64_t stop;  // E, the run's zero bit, or the code word's one bit
  uint64_t a;     // offset of the bit from where its stretch starts
  uint64_t r;     // the code word's remainder (IN_ZEROS)
};

// Walks the code words to the bit; asserts on a stream this module did not write.
bool cf_tanaka_find_bit(const rope_t *rope, uint64_t bit, header_t *h, walk_t *w) {
  if (rope_length(rope) < kHeaderBytes) {
    TANAKA_FAIL("Stream too short.");
    return false;
  }
  *h = read_header(rope_data(rope));
  if (bit >= h->total) {
    TANAKA_FAIL("Bit is not in stream.");
    return false;
  }
  if (h->k > 31 || h->end >= h->total || uint64_t{h->end} > rope_length(rope) * 8) {
    TANAKA_FAIL("Sanity checks.");
    return false;
  }
  bitstream_t s;
  // The const_cast is only for the bitstream interface; this walk seeks and reads.
  bitstream_init_rope(&s, const_cast<rope_t *>(rope), h->end);
  bitstream_seek(&s, kHeaderBits);
  const uint64_t run = uint64_t{1} << h->k;
  uint64_t a = bit;
  for (;;) {
    const uint64_t p = bitstream_position(&s);
    if (p >= h->end) {
      *w = {IN_TAIL, h->end, a, 0};
      return true;
    }
    if (bitstream_read_bit(&s) == 0) {
      if (a < run) {
        *w = {IN_RUN, p, a, 0};
        return true;
      }
      a -= run;
      continue;
    }
    const uint64_t r = read_value(&s, h->k);
    if (a < r) {
      *w = {IN_ZEROS, p, a, r};
      return true;
    }
    if (a == r) {
      *w = {IS_SET, p, a, r};
      return true;
    }
    // Takes off the remainder's zeros and the set bit after them.
    a -= r + 1;
  }
}

// Position of the first one bit at or after p (before the stream's end).
bool next_one(bitstream_t *s, uint64_t p, uint64_t *one) {
  bitstream_seek(s, p);
  while (!bitstream_at_end(s))
    if (bitstream_read_bit(s)) {
      *one = bitstream_position(s) - 1;
      return true;
    }
  return false;
}

// Works on plain copies and replaces the rope's bytes only once compression has succeeded. The
// output buffer is as large as the raw bitmap, so a stream longer than that fails.
bool rebuild_with_bit(rope_t *rope, const header_t &h, uint64_t bit) {
  const size_t raw = h.total / 8;
  std::vector<uint8_t> plain(raw), packed(raw);
  if (!cf_tanaka_decompress(rope_data(rope), rope_length(rope), plain.data(), raw)) {
    TANAKA_FAIL("Couldn't decompress stream.");
    return false;
  }
  plain[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  size_t length = 0;
  if (!cf_tanaka_compress(plain.data(), raw, packed.data(), raw, &length)) return false;
  rope_set_bytes(rope, packed.data(), length);
  return true;
}

}  // namespace

bool cf_tanaka_parameter_exists(uint64_t n, uint64_t t, uint32_t *k) {
  if (t == 0) return false;
  // An empty bitmap is treated as having one set bit, since p = 0 would make the divisor log(1 -
  // p) zero.
  const double p = n == 0 ? 1.0 / static_cast<double>(t) : static_cast<double>(n) / static_cast<double>(t);
  if (p >= 1.0) return false;
  // One set bit in 100 gives a ratio of about 47.9, whose log2 is 5.58, so k = 6. At half density
  // the result rounds up to 0.
  const double x = std::ceil(std::log2(std::log(0.6180339887498949) / std::log(1.0 - p)));
  if (!(x >= 0.0) || x >= 32.0) return false;  // also catches NaN
  *k = static_cast<uint32_t>(x);
  return true;
}

uint32_t cf_tanaka_parameter(uint64_t n, uint64_t t) {
  if (t == 0) {
    TANAKA_FAIL("Total bits to compress is 0!");
    return 0;
  }
  uint32_t k = 0;
  if (!cf_tanaka_parameter_exists(n, t, &k)) TANAKA_FAIL("M is out of bounds!");
  return k;
}

bool cf_tanaka_compress(const uint8_t *bitmap, size_t length, uint8_t *output, size_t capacity,
                        size_t *output_length) {
  if (length > 0x1FFFFF7F) {
    TANAKA_FAIL("Block too large.");
    return false;
  }
  if (length == 0) return false;
  const uint64_t total = uint64_t{length} * 8;
  // The whole buffer is cleared first because run bits are skipped, not written; this also leaves
  // the padding after the last code word zero.
  std::memset(output, 0, capacity);
  if (capacity < kHeaderBytes) return false;
  uint64_t ones = 0;
  for (size_t i = 0; i < length; ++i)  // sparse input: most bytes are zero
    if (bitmap[i] != 0) ones += static_cast<uint64_t>(__builtin_popcount(bitmap[i]));
  uint32_t k = 0;
  if (!cf_tanaka_parameter_exists(ones, total, &k)) return false;
  const uint64_t room = uint64_t{capacity} * 8;
  bitstream_t s;
  bitstream_init_buffer(&s, output, capacity, room);
  bitstream_seek(&s, kHeaderBits);
  uint64_t next = 0;  // first bit after the previous set bit
  for (size_t i = 0; i < length; ++i) {
    if (bitmap[i] == 0) continue;
    for (uint64_t b = uint64_t{i} * 8; b < uint64_t{i} * 8 + 8; ++b) {
      if (!plain_bit(bitmap, b)) continue;
      const uint64_t g = b - next;
      // A code word takes g >> k zero bits, a one bit and k remainder bits: g = 13 with k = 2
      // needs 3 + 1 + 2 = 6. The position never passes room, so the subtraction cannot wrap.
      if (room - bitstream_position(&s) < (g >> k) + k + 1) return false;
      bitstream_skip(&s, g >> k);  // already zero
      bitstream_write_bit(&s, 1);
      write_value(&s, g, k);
      // Neighbouring set bits therefore have a gap of 0.
      next = b + 1;
    }
  }
  // Zeros after the last set bit get no code; T in the header accounts for them.
  const uint64_t end = bitstream_position(&s);
  // The decoder needs E < T: such a bitmap stays uncompressed instead.
  if (end >= total) return false;
  write_header(output, {static_cast<uint32_t>(end), static_cast<uint32_t>(total),
                        static_cast<uint32_t>(ones), k});
  *output_length = static_cast<size_t>((end + 7) / 8);
  return true;
}

bool cf_tanaka_decompress(const uint8_t *stream, size_t length, uint8_t *output, size_t capacity) {
  if (length < kHeaderBytes) return false;
  const header_t h = read_header(stream);
  // The byte length must match E exactly. E below N is impossible because each set bit takes at
  // least its own one bit.
  if ((uint64_t{h.end} + 7) / 8 != length || h.k > 31 || h.end >= h.total || h.end < h.ones ||
      h.end < kHeaderBits || uint64_t{h.total} > uint64_t{capacity} * 8)
    return false;
  std::memset(output, 0, capacity);
  bitstream_t s;
  bitstream_init_buffer(&s, const_cast<uint8_t *>(stream), length, h.end);
  bitstream_seek(&s, kHeaderBits);
  const uint64_t run = uint64_t{1} << h.k;
  uint64_t at = 0, ones = 0;
  while (!bitstream_at_end(&s)) {
    if (bitstream_read_bit(&s) == 0) {
      // at never exceeds T, so the subtraction cannot wrap, and comparing before adding keeps it
      // that way.
      if (h.total - at < run) return false;
      at += run;
      continue;
    }
    if (bitstream_remaining(&s) < h.k) return false;
    const uint64_t r = read_value(&s, h.k);
    // The + 1 makes room for the set bit itself, which keeps the write below inside the bitmap.
    if (h.total - at < r + 1) return false;
    at += r;
    output[at / 8] |= static_cast<uint8_t>(0x80u >> (at % 8));
    ++at;
    ++ones;
  }
  return ones == h.ones;  // a header that miscounts would mislead later parameter choices
}

bool cf_tanaka_test_bit(const rope_t *rope, uint64_t bit) {
  header_t h;
  walk_t w;
  return cf_tanaka_find_bit(rope, bit, &h, &w) && w.kind == IS_SET;
}

bool cf_tanaka_try_set_bit(rope_t *rope, uint64_t bit, bool *was_set) {
  header_t h;
  walk_t w;
  *was_set = false;
  if (!cf_tanaka_find_bit(rope, bit, &h, &w)) return false;
  if (w.kind == IS_SET) {
    *was_set = true;
    return true;
  }
  uint32_t k = 0;
  // All code words share one k, so a change of k cannot be made locally. With T = 800, going from
  // 11 to 12 set bits moves k from 6 to 5.
  if (!cf_tanaka_parameter_exists(uint64_t{h.ones} + 1, h.total, &k) || k != h.k)
    return rebuild_with_bit(rope, h, bit);

  const uint64_t run = uint64_t{1} << h.k;
  bitstream_t s;
  bitstream_init_rope(&s, rope, h.end);
  // Size the edit first; one that would reach T leaves the stream as it is.
  uint64_t grow = 0, next = 0, v = 0;
  switch (w.kind) {
    // A bit in the tail needs a full code word of its own, with a as its gap.
    case IN_TAIL: grow = h.k + (w.a >> h.k) + 1; break;
    // The old word keeps its one bit and takes a as its remainder. The second word's gap, r - a -
    // 1, is below 2^k, so it needs only a one bit and k bits.
    case IN_ZEROS: grow = h.k + 1; break;
    case IN_RUN:
      // The run's zero bit turns into the new word's one bit, so only the k remainder bits are
      // added.
      grow = h.k;
      if (w.a < run - 1) {
        // The zeros left over join the next code word.
        if (!next_one(&s, w.stop + 1, &next)) {
          TANAKA_FAIL("Unexpected EOS.");
          return false;
        }
        bitstream_seek(&s, next + 1);
        // Both parts are below run, so v is below 2 * run and at most one more zero bit is needed.
        // With k = 2, a = 1 and a next remainder of 1, v = 1 + 4 - 1 - 1 = 3 fits; a = 0 gives 4
        // and does not.
        v = read_value(&s, h.k) + run - w.a - 1;
        if (v >= run) ++grow;
      }
      break;
    case IS_SET: break;
  }
  if (h.end + grow >= h.total) return false;

  switch (w.kind) {
    case IN_TAIL:
      bitstream_seek(&s, h.end);
      bitstream_insert_bits(&s, grow);
      // The skipped run bits are not written, so this relies on the insertion supplying zeros.
      bitstream_skip(&s, w.a >> h.k);
      bitstream_write_bit(&s, 1);
      write_value(&s, w.a, h.k);
      break;
    case IN_ZEROS:
      bitstream_seek(&s, w.stop + 1);
      write_value(&s, w.a, h.k);
      bitstream_insert_bits(&s, h.k + 1);
      bitstream_write_bit(&s, 1);
      write_value(&s, w.r - w.a - 1, h.k);
      break;
    case IN_RUN:
      bitstream_seek(&s, w.stop);
      bitstream_write_bit(&s, 1);
      bitstream_insert_bits(&s, h.k);
      write_value(&s, w.a, h.k);
      if (w.a < run - 1) {
        next += h.k;  // moved by the insertion
        if (v < run) {
          bitstream_seek(&s, next + 1);
          write_value(&s, v, h.k);
        } else {
          bitstream_seek(&s, next);
          // The inserted zero bit stands for one more run and pushes the word's one bit to next +
          // 1, so its remainder starts at next + 2.
          bitstream_insert_bits(&s, 1);
          bitstream_seek(&s, next + 2);
          write_value(&s, v - run, h.k);
        }
      }
      break;
    case IS_SET: break;
  }
  h.end = static_cast<uint32_t>(h.end + grow);
  h.ones += 1;
  // The header goes in after the insertions, with the rope's data pointer fetched anew.
  write_header(rope_data(rope), h);
  return true;
}

bool cf_tanaka_set_bit(rope_t *rope, uint64_t bit) {
  bool was_set = false;
  if (!cf_tanaka_try_set_bit(rope, bit, &was_set)) TANAKA_FAIL("Couldn't compress stream.");
  return was_set;
}

const char *cf_tanaka_name(void) { return "Tanaka"; }
const char *cf_tanaka_description(void) { return "Sparse Bitmap Tanaka"; }
