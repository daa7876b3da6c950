// md4 signature row (id 8): RFC 1320. Padding, bit count and answer byte
// order as MD5; whole blocks are hashed straight from the input.
#include <cstring>

#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Computes MD4 over a stream. sf_feed_blocks hands whole 64-byte blocks to md4_transform and keeps
// the remainder in the context, while count_block tracks the bits hashed in two 32-bit halves.
// Retrieval finishes a copy of the context with padding and the total bit count, then writes the
// four state words.
struct md4_context_t {
  uint8_t buffered;
  uint8_t buffer[64];
  uint32_t bits_low, bits_high;
  uint32_t state[4];
};

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void md4_transform(uint32_t *st, const unsigned char *p) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = en_load_le32(p + 4 * i);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
// Bitwise choice: y where x has a 1, z where it has a 0.
#define F(x, y, z) (((x) & (y)) | (~(x) & (z)))
// Bitwise majority of the three words.
#define G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define R1(a, b, c, d, k, s) a = rotl(a + F(b, c, d) + x[k], s)
#define R2(a, b, c, d, k, s) a = rotl(a + G(b, c, d) + x[k] + 0x5A827999u, s)
#define R3(a, b, c, d, k, s) a = rotl(a + H(b, c, d) + x[k] + 0x6ED9EBA1u, s)
  // Each pass makes four steps, with the registers changing roles, so a is next to be updated
  // again when the pass ends.
  for (int i = 0; i < 16; i += 4) {
    R1(a, b, c, d, i, 3);
    R1(d, a, b, c, i + 1, 7);
    R1(c, d, a, b, i + 2, 11);
    R1(b, c, d, a, i + 3, 19);
  }
  // Round 2 reads the words by columns: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
  for (int i = 0; i < 4; ++i) {
    R2(a, b, c, d, i, 3);
    R2(d, a, b, c, i + 4, 5);
    R2(c, d, a, b, i + 8, 9);
    R2(b, c, d, a, i + 12, 13);
  }
  // Gives round 3 its word order: 0, 8, 4, 12, then 2, 10, 6, 14, then 1, 9, 5, 13, then 3, 11, 7,
  // 15.
  static const int kOrder[4] = {0, 2, 1, 3};
  for (int j = 0; j < 4; ++j) {
    const int i = kOrder[j];
    R3(a, b, c, d, i, 3);
    R3(d, a, b, c, i + 8, 9);
    R3(c, d, a, b, i + 4, 11);
    R3(b, c, d, a, i + 12, 15);
  }
#undef F
#undef G
#undef H
#undef R1
#undef R2
#undef R3
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

void count_block(md4_context_t *c) {
  uint32_t low = c->bits_low + 512;
  // A sum smaller than before means the low half wrapped: 0xFFFFFE00 + 512 gives 0 and carries one
  // into bits_high.
  if (low < c->bits_low) ++c->bits_high;
  c->bits_low = low;
}

void md4_init(void *context) {
  md4_context_t *c = static_cast<md4_context_t *>(context);
  c->buffered = 0;
  c->bits_low = c->bits_high = 0;
  c->state[0] = 0x67452301u;
  c->state[1] = 0xEFCDAB89u;
  c->state[2] = 0x98BADCFEu;
  c->state[3] = 0x10325476u;
}

void md4_block(void *context, const void *bytes, uint64_t length) {
  md4_context_t *c = static_cast<md4_context_t *>(context);
  sf_feed_blocks(c->buffer, &c->buffered, bytes, length, [c](const unsigned char *p, uint64_t k) {
    for (; k > 0; --k, p += 64) {  // one block at a time
      md4_transform(c->state, p);
      count_block(c);
    }
  });
}

void md4_retrieve(const void *context, void *out) {
  md4_context_t c;
  std::memcpy(&c, context, sizeof c);
  // Taken before padding, because md4_block counts padding blocks too. After a 3-byte message this
  // is 24; 53 padding bytes and the 8-byte count then complete one block.
  const uint64_t bits = (uint64_t(c.bits_high) << 32 | c.bits_low) + 8u * c.buffered;
  static const uint8_t kPadding[64] = {0x80};
  md4_block(&c, kPadding, sf_pad_length(c.buffered));
  unsigned char count[8];
  en_store_le64(count, bits);
  md4_block(&c, count, 8);
  unsigned char *o = static_cast<unsigned char *>(out);
  for (int w = 0; w < 4; ++w) en_store_le32(o + 4 * w, c.state[w]);
}

const char *md4_answer(uint64_t test) { return sf_answer(sf_answers_md4, test); }

const signature_table_t kMd4Row = {
    SGI_MAGIC1, 16, sizeof(md4_context_t), "md4",
    "md4: RSA Data Security, Inc. MD4 Message Digest Algorithm",
    md4_init, nullptr, md4_block, md4_retrieve, md4_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_md4_table(void) { return &kMd4Row; }
