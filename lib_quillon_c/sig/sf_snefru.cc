// snefru44, snefru48, snefru84, snefru88 signature rows (ids 16..19):
// Merkle's Snefru with SL passes (4 or 8) and OS output words (4 or 8).
// The final step always hashes one zero-filled chunk before the length
// block, also when no byte is buffered; for the empty input and inputs of
// whole chunks the answers therefore differ from implementations that skip
// it. Input is taken a byte at a time.
#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/sf_snefru_sboxes.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Hashes a message to 16 or 32 bytes by repeatedly mixing a 16-word block. The block's first words
// carry the chaining value and the rest take input, so a larger output leaves smaller chunks: 48
// bytes for 4 output words, 32 for 8. Full chunks pass through snefru_chunk to snefru_step, which
// replaces only the chaining words. An init function fixes passes and sizes before any input, and
// retrieval works on a copy, so the running hash can continue.
struct snefru_context_t {
  uint8_t passes;       // SL
  uint8_t output;       // OS
  uint8_t chunk_words;  // 16 - OS
  uint8_t buffered;
  uint8_t chunk[48];
  uint32_t bits_low, bits_high;
  uint32_t block[16];  // first OS words: the chaining value
};

const uint8_t kZeroPadding[48] = {};
// The low byte of a word picks the S-box entry, and these turns bring a different byte there in
// each round: the one at bit 0, 16, 24, then 8. They add up to 64, so a pass ends with the words
// in their starting alignment.
const int kRotations[4] = {16, 8, 16, 24};

inline uint32_t rotr(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

void snefru_step(snefru_context_t *c) {
  uint32_t in[16], b[16];
  std::memcpy(in, c->block, sizeof in);
  std::memcpy(b, c->block, sizeof b);
  for (int p = 0; p < c->passes; ++p) {
    for (int r = 0; r < 4; ++r) {
      for (int i = 0; i < 16; ++i) {
        // Each pass has its own two S-boxes, used for alternating pairs of words: i = 0, 1 take
        // the first, i = 2, 3 the second. b changes as i advances, so the loop order is part of
        // the result.
        const uint32_t e = kSnefruSboxes[2 * p + ((i / 2) % 2)][b[i] & 0xFF];
        b[(i + 1) % 16] ^= e;
        b[(i + 15) % 16] ^= e;
      }
      for (int i = 0; i < 16; ++i) b[i] = rotr(b[i], kRotations[r]);
    }
  }
  // The new chaining value takes the mixed block from its end, XORed with the old value: b[15]
  // goes into word 0.
  for (int i = 0; i < c->output; ++i) c->block[i] = in[i] ^ b[15 - i];
}

// The full chunk buffer becomes the block's words after the chaining value.
void snefru_chunk(snefru_context_t *c) {
  for (int w = 0; w < c->chunk_words; ++w) c->block[c->output + w] = en_load_be32(c->chunk + 4 * w);
  snefru_step(c);
}

void snefru_init(snefru_context_t *c, int passes, int output) {
  RS_ASSERT(passes == 4 || passes == 8, "Seclev is bad.");
  RS_ASSERT(output == 4 || output == 8, "Outsiz is bad.");
  std::memset(c, 0, sizeof *c);
  c->passes = static_cast<uint8_t>(passes);
  c->output = static_cast<uint8_t>(output);
  c->chunk_words = static_cast<uint8_t>(16 - output);
}

void snefru44_init(void *context) { snefru_init(static_cast<snefru_context_t *>(context), 4, 4); }
void snefru48_init(void *context) { snefru_init(static_cast<snefru_context_t *>(context), 4, 8); }
void snefru84_init(void *context) { snefru_init(static_cast<snefru_context_t *>(context), 8, 4); }
void snefru88_init(void *context) { snefru_init(static_cast<snefru_context_t *>(context), 8, 8); }

void snefru_block(void *context, const void *bytes, uint64_t length) {
  snefru_context_t *c = static_cast<snefru_context_t *>(context);
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  const unsigned chunk_bytes = 4u * c->chunk_words;
  for (uint64_t i = 0; i < length; ++i) {
    c->chunk[c->buffered++] = p[i];
    if (c->buffered == chunk_bytes) {
      snefru_chunk(c);
      c->buffered = 0;
      const uint32_t low = c->bits_low + 8 * chunk_bytes;
      // The 32-bit sum is smaller than before only when it wrapped, which carries into bits_high.
      if (low < c->bits_low) ++c->bits_high;
      c->bits_low = low;
    }
  }
}

void snefru_retrieve(const void *context, void *out) {
  snefru_context_t c;
  std::memcpy(&c, context, sizeof c);
  uint32_t low = c.bits_low + 8u * c.buffered, high = c.bits_high;
  if (low < c.bits_low) ++high;
  const unsigned chunk_bytes = 4u * c.chunk_words;
  // snefru_block empties a full chunk at once, so buffered is below chunk_bytes here and at least
  // one zero byte is added.
  std::memcpy(c.chunk + c.buffered, kZeroPadding, chunk_bytes - c.buffered);
  snefru_chunk(&c);
  // The length block keeps the new chaining value, clears the words up to 13 and holds the bit
  // count in the last two; 3 input bytes give low = 24.
  for (int w = c.output; w < 14; ++w) c.block[w] = 0;
  c.block[14] = high;
  c.block[15] = low;
  snefru_step(&c);
  uint8_t *o = static_cast<uint8_t *>(out);
  for (int w = 0; w < c.output; ++w) en_store_be32(o + 4 * w, c.block[w]);
}

void snefru_self_test(void) {
  sg_table_checksum(kSnefruSboxes, 4, 16 * 256, 59925, "sf_sn*: sboxes table is corrupt.");
  // Zero bytes leave both running sums of the checksum at 0, so both check bytes are 255 and the
  // result is 255 * 256 + 255 = 65535.
  sg_table_checksum(kZeroPadding, 1, sizeof kZeroPadding, 65535,
                    "sf_sn*: padding table is corrupt.");
}

const char *snefru44_answer(uint64_t test) { return sf_answer(sf_answers_snefru44, test); }
const char *snefru48_answer(uint64_t test) { return sf_answer(sf_answers_snefru48, test); }
const char *snefru84_answer(uint64_t test) { return sf_answer(sf_answers_snefru84, test); }
const char *snefru88_answer(uint64_t test) { return sf_answer(sf_answers_snefru88, test); }

const signature_table_t kSnefruRows[4] = {
    {SGI_MAGIC1, 16, sizeof(snefru_context_t), "snefru44",
     "snefru44: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=4.", snefru44_init, nullptr,
     snefru_block, snefru_retrieve, snefru44_answer, snefru_self_test, nullptr, SGI_MAGIC2},
    {SGI_MAGIC1, 32, sizeof(snefru_context_t), "snefru48",
     "snefru48: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=8.", snefru48_init, nullptr,
     snefru_block, snefru_retrieve, snefru48_answer, snefru_self_test, nullptr, SGI_MAGIC2},
    {SGI_MAGIC1, 16, sizeof(snefru_context_t), "snefru84",
     "snefru84: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=4.", snefru84_init, nullptr,
     snefru_block, snefru_retrieve, snefru84_answer, snefru_self_test, nullptr, SGI_MAGIC2},
    {SGI_MAGIC1, 32, sizeof(snefru_context_t), "snefru88",
     "snefru88: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=8.", snefru88_init, nullptr,
     snefru_block, snefru_retrieve, snefru88_answer, snefru_self_test, nullptr, SGI_MAGIC2},
};

}  // namespace

const signature_table_t *sf_snefru_table(uint32_t id) {
  if (id < SF_SNEFRU44 || id > SF_SNEFRU88) {
    RS_FAIL("Invalid case %d.", static_cast<int>(id));
    return nullptr;
  }
  // The rows must stay in id order, as the distance from the first id is the index: id 18 gives
  // row 2, snefru84.
  return &kSnefruRows[id - SF_SNEFRU44];
}
