// LZJB and Playback LZJB block codecs (see compress_lzjb.h).
#include "lib_quillon_c/compress/compress_lzjb.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"

#include "lib_quillon_c/sig/rs_mocklet.h"

namespace {

enum : uint64_t {
  MATCH_MIN = 3,
  MATCH_MAX = 66,
  OFFSET_MASK = 0x3FF,
  TABLE_SIZE = 1024,
  GROUP_MAX = 17,  // copy-map byte and eight two-byte matches
};

// The encoder proper; *fits is false when it ran out of room.
uint64_t lzjb_encode(const uint8_t *in, uint8_t *out, uint64_t n, uint64_t capacity,
                     bool *fits) {
  uint16_t table[TABLE_SIZE] = {};
  uint64_t p = 0, o = 0, map = 0;
  unsigned mask = 128;
  *fits = true;
  while (p < n) {
    mask <<= 1;
    if (mask == 256) {
      if (o + GROUP_MAX >= capacity) {
        *fits = false;
        return n;
      }
      mask = 1;
      map = o;
      out[o++] = 0;
    }
    if (p + MATCH_MAX > n) {
      out[o++] = in[p++];
      continue;
    }
    const uint32_t hash = ((in[p] + 13u) ^ (in[p + 1] - 13u) ^ in[p + 2]) & OFFSET_MASK;
    const uint16_t here = static_cast<uint16_t>(p);
    const uint64_t offset = static_cast<uint16_t>(here - table[hash]) & OFFSET_MASK;
    table[hash] = here;
    if (offset != 0 && offset <= p && std::memcmp(in + p - offset, in + p, MATCH_MIN) == 0) {
      const uint8_t *cand = in + p - offset;
      uint64_t len = MATCH_MIN;
      while (len < MATCH_MAX && in[p + len] == cand[len]) ++len;
      out[map] |= static_cast<uint8_t>(mask);
      out[o++] = static_cast<uint8_t>(((len - MATCH_MIN) << 2) | (offset >> 8));
      out[o++] = static_cast<uint8_t>(offset);
      p += len;
    } else {
      out[o++] = in[p++];
    }
  }
  return o;
}

// Whether every LZJB body of the input is at least n bytes long, decided
// without encoding. Literals cost 9/8 of a byte with their copy-map share,
// a match of len bytes 17/8, so a body shorter than n needs the matches'
// 9 len - 17 to sum above n. A match of len bytes at distance d puts len - 1
// two-byte pairs at distance d of an equal pair, at consecutive positions,
// of which at least (len - 1) / 2 (rounded down, never 0) are even. Every
// position enters the table, but only even ones are looked up: counting
// the even positions whose pair was seen at most 1023 bytes back (R), each
// match adds at least (len - 1) / 2 to R, and 9 len - 17 <= 19 (len - 1) / 2
// for every len >= 3, so 19 R <= n proves no body can shrink. The table
// folds four pairs into a slot and keeps 16-bit positions, so that it stays
// in the first-level cache; an entry is never older than the last position
// that wrote its slot, so folding, wrapping and entries left by an earlier
// call can only add positions: the proof stays sound, and the table is this
// thread's, kept between calls instead of cleared. Random bytes find an
// entry at about one even position in 16, well inside the bound. Each
// call's positions start past the last call's end, or that call's entries
// would count as repeats and leave random blocklets unproven, to be encoded
// for nothing. Eight pairs come out of one word and the byte after it; the
// count is checked every 256 positions, so data with repeats stops early.
enum : uint32_t { SHRINK_SLOTS = 16384 };

struct shrink_state {
  uint16_t table[SHRINK_SLOTS];
  uint16_t next_base;
};

// Out of line: in a shared library the compiler would otherwise look the
// thread's variable up again at every access in the loop.
__attribute__((noinline)) shrink_state *thread_shrink_state() {
  static thread_local shrink_state state;
  return &state;
}

bool lzjb_cannot_shrink(const uint8_t *in, uint64_t n) {
  enum : uint32_t { FAR = 1024, STRETCH = 256, FOLD = 2 };
  shrink_state *const state = thread_shrink_state();
  uint16_t *const last = state->table;
  const uint16_t base = state->next_base;
  state->next_base = static_cast<uint16_t>(base + n + FAR);
  const uint64_t limit = n / 19;
  uint64_t repeats = 0, p = 0;
  const uint16_t probe = 1;
  uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  const bool little = first == 1;  // a word's first byte is its low byte
  // Positions are kept modulo 2^16, from base + FAR on.
  auto look_up = [&](uint32_t pair, uint16_t at) {
    const uint32_t slot = (pair & 0xFFFF) >> FOLD;
    const uint16_t d = static_cast<uint16_t>(at - last[slot]);
    last[slot] = at;
    repeats += static_cast<uint16_t>(d - 1) < OFFSET_MASK;  // 1 <= d <= 1023
  };
  auto enter = [&](uint32_t pair, uint16_t at) { last[(pair & 0xFFFF) >> FOLD] = at; };
  while (p + 16 < n) {
    const uint64_t end = std::min<uint64_t>(p + STRETCH, n - 16);
    for (; p < end; p += 8) {  // p stays even
      // Byte k of the word is bits 8k up: pair k is bits 8k to 8k + 15,
      // the last one ending in the byte after the word.
      uint64_t w;
      std::memcpy(&w, in + p, 8);  // one load; en_load_le64's byte loop is not merged
      if (!little) w = en_load_le64(in + p);
      const uint32_t after = in[p + 8];
      const uint16_t at = static_cast<uint16_t>(base + p + FAR);
      look_up(uint32_t(w), at);
      enter(uint32_t(w >> 8), static_cast<uint16_t>(at + 1));
      look_up(uint32_t(w >> 16), static_cast<uint16_t>(at + 2));
      enter(uint32_t(w >> 24), static_cast<uint16_t>(at + 3));
      look_up(uint32_t(w >> 32), static_cast<uint16_t>(at + 4));
      enter(uint32_t(w >> 40), static_cast<uint16_t>(at + 5));
      look_up(uint32_t(w >> 48), static_cast<uint16_t>(at + 6));
      enter(uint32_t(w >> 56) | after << 8, static_cast<uint16_t>(at + 7));
    }
    if (repeats > limit) return false;
  }
  for (; p + 1 < n; ++p) {
    const uint32_t pair = uint32_t(in[p + 1]) << 8 | in[p];
    const uint16_t at = static_cast<uint16_t>(base + p + FAR);
    if (p % 2 == 0)
      look_up(pair, at);
    else
      enter(pair, at);
  }
  return repeats <= limit;
}

}  // namespace

uint64_t lzjb_compress(const void *input, void *output, uint64_t input_length,
                       uint64_t capacity) {
  bool fits;
  return lzjb_encode(static_cast<const uint8_t *>(input), static_cast<uint8_t *>(output),
                     input_length, capacity, &fits);
}

uint64_t lzjb_decompress(const void *body, void *output, uint64_t body_length,
                         uint64_t raw_length) {
  const uint8_t *in = static_cast<const uint8_t *>(body);
  uint8_t *out = static_cast<uint8_t *>(output);
  if (body_length >= raw_length) {
    if (raw_length > 0) std::memcpy(out, in, raw_length);
    return raw_length;
  }
  uint64_t i = 0, o = 0;
  // Whole groups while a group's bytes (with 8 of slack) and eight longest
  // matches (with a chunk of slack) fit: no bounds test per item. A stop
  // bit above the copy-map's eight lets each turn copy the run of literals
  // before the next match (none, or all that are left, as one 8-byte copy)
  // and then that match, so literal or match is not a branch per item. A
  // match is copied in 16- or 8-byte chunks that never read a byte this
  // match has yet to write (the chunk is no longer than the offset), the
  // first 32 bytes without a loop test; a close repeat (offset below 8)
  // goes byte by byte for its first 8, then in 8-byte chunks from a whole
  // number of periods back. A copy may write past its item's end, within
  // the output, and the items after overwrite it.
  while (body_length - i >= GROUP_MAX + 8 && raw_length - o >= 8 * MATCH_MAX + 16) {
    unsigned bits = in[i++] | 0x100u;
    for (;;) {
      const unsigned run = static_cast<unsigned>(__builtin_ctz(bits));
      std::memcpy(out + o, in + i, 8);
      i += run;
      o += run;
      bits >>= run;
      if (bits == 1) break;
      const uint64_t len = (in[i] >> 2) + MATCH_MIN;
      const uint64_t offset = (uint64_t(in[i] & 3) << 8) | in[i + 1];
      i += 2;
      bits >>= 1;
      if (offset == 0 || offset > o) return o;
      uint8_t *to = out + o;
      const uint8_t *from = to - offset;
      o += len;
      if (offset >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + 16, from + 16, 16);
        for (uint64_t k = 32; k < len; k += 16) std::memcpy(to + k, from + k, 16);
      } else if (offset >= 8) {
        for (uint64_t k = 0; k < len; k += 8) std::memcpy(to + k, from + k, 8);
      } else {
        for (uint64_t k = 0; k < 8; ++k) to[k] = from[k];
        const uint64_t back = offset * ((8 + offset - 1) / offset);
        for (uint64_t k = 8; k < len; k += 8) std::memcpy(to + k, to + k - back, 8);
      }
    }
  }
  unsigned mask = 128, map = 0;
  while (i < body_length && o < raw_length) {
    mask <<= 1;
    if (mask == 256) {
      mask = 1;
      map = in[i++];
      if (i == body_length) break;
      if (map == 0 && body_length - i >= 8 && raw_length - o >= 8) {
        std::memcpy(out + o, in + i, 8);  // a group of eight literals at once
        i += 8;
        o += 8;
        mask = 128;
        continue;
      }
    }
    if (map & mask) {
      if (body_length - i < 2) break;
      uint64_t len = (in[i] >> 2) + MATCH_MIN;
      const uint64_t offset = (uint64_t(in[i] & 3) << 8) | in[i + 1];
      i += 2;
      if (offset == 0 || offset > o) break;
      if (len > raw_length - o) len = raw_length - o;
      if (offset >= len) {
        std::memcpy(out + o, out + o - offset, len);  // apart: one copy
        o += len;
      } else {
        // Byte by byte: the source overlaps what this match writes.
        for (uint64_t k = 0; k < len; ++k, ++o) out[o] = out[o - offset];
      }
    } else {
      out[o++] = in[i++];
    }
  }
  return o;
}

bool cf_lzjb_compress(const uint8_t *input, size_t input_length, uint8_t *output,
                      size_t capacity, size_t *output_length) {
  // Only a shorter body is used, so data that cannot shrink is not encoded.
  if (lzjb_cannot_shrink(input, input_length)) return false;
  bool fits;
  const uint64_t n = lzjb_encode(input, output, input_length, capacity, &fits);
  // A body not shorter than its input would be read back as raw data.
  if (!fits || n >= capacity || n >= input_length) return false;
  *output_length = n;
  return true;
}

bool cf_lzjb_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                        size_t raw_length) {
  return lzjb_decompress(body, output, body_length, raw_length) == raw_length;
}

bool cf_playback_compress(const uint8_t *input, size_t input_length, uint8_t *output,
                          size_t capacity, size_t *output_length) {
  uint64_t packed = 0;
  if (rs_mocklet_convert(input, input_length, output, capacity, true, &packed)) {
    *output_length = packed;
    return true;
  }
  // A record holding a mock blocklet that did not pack is left to the
  // stored fallback rather than compressed.
  if (input_length > 12 && rs_mocklet_is_mock(input + 4, input_length - 4)) return false;
  return cf_lzjb_compress(input, input_length, output, capacity, output_length);
}

bool cf_playback_decompress(const uint8_t *body, size_t body_length, uint8_t *output,
                            size_t raw_length) {
  uint64_t unpacked = 0;
  if (rs_mocklet_convert(body, body_length, output, raw_length, false, &unpacked) &&
      unpacked == raw_length)
    return true;
  return cf_lzjb_decompress(body, body_length, output, raw_length);
}
