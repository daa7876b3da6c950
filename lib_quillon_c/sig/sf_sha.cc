// sha0 and sha1 signature rows (ids 14, 15): one implementation of
// FIPS 180 and FIPS 180-1; the variant field decides whether the message
// schedule word is rotated (SHA-1) or not (SHA-0). The SHA accessor also
// hands out the SHA-256 row.
#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Computes 20-byte SHA-0 and SHA-1 digests of a message fed in pieces of any length. Input gathers
// in a 64-byte buffer, and each whole block goes through sha_transform, which updates the five
// chaining words and adds 512 to the bit count. Retrieval pads and finishes a copy of the context,
// so more input can follow an answer. An init function must run first, since it sets the chaining
// words, the counts and the variant that the transform reads.
struct sha_context_t {
  uint8_t buffered;
  uint8_t buffer[64];
  uint32_t bits_low, bits_high;
  uint32_t h[5];
  uint8_t variant;  // 0 SHA-0, 1 SHA-1
};

// s must lie in 1..31, because a shift by 32 is undefined.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void sha_transform(sha_context_t *c, const uint8_t *p) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t)
    w[t] = en_load_be32(p + 4 * t);
  for (int t = 16; t < 80; ++t) {
    uint32_t x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    w[t] = c->variant ? rotl(x, 1) : x;
  }
  uint32_t a = c->h[0], b = c->h[1], cc = c->h[2], d = c->h[3], e = c->h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & cc) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ cc ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & cc) | (b & d) | (cc & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ cc ^ d;
      k = 0xCA62C1D6u;
    }
    // Formed from all five old words before they move down one place; storing into a any earlier
    // would lose the value b needs.
    uint32_t tmp = rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = cc;
    cc = rotl(b, 30);
    b = a;
    a = tmp;
  }
  c->h[0] += a;
  c->h[1] += b;
  c->h[2] += cc;
  c->h[3] += d;
  c->h[4] += e;
  uint32_t low = c->bits_low + 512;
  // A sum below its addend means the 32-bit count wrapped: at block 8388608 (512 MiB) 0xFFFFFE00 +
  // 512 gives 0, and the carry goes to bits_high.
  if (low < c->bits_low) {
    RS_ASSERT(c->bits_high != 0xFFFFFFFFu, "Message is too large.");
    ++c->bits_high;
  }
  c->bits_low = low;
}

void sha_init(sha_context_t *c, uint8_t variant) {
  c->buffered = 0;
  c->bits_low = c->bits_high = 0;
  c->h[0] = 0x67452301u;
  c->h[1] = 0xEFCDAB89u;
  c->h[2] = 0x98BADCFEu;
  c->h[3] = 0x10325476u;
  c->h[4] = 0xC3D2E1F0u;
  c->variant = variant;
}
void sha0_init(void *context) { sha_init(static_cast<sha_context_t *>(context), 0); }
void sha1_init(void *context) { sha_init(static_cast<sha_context_t *>(context), 1); }

void sha_block(void *context, const void *bytes, uint64_t length) {
  sha_context_t *c = static_cast<sha_context_t *>(context);
  sf_feed_blocks(c->buffer, &c->buffered, bytes, length, [c](const uint8_t *p, uint64_t k) {
    for (; k > 0; --k, p += 64) sha_transform(c, p);
  });
}

void sha_retrieve(const void *context, void *out) {
  sha_context_t c;
  std::memcpy(&c, context, sizeof c);
  // Taken before the padding, because sha_block runs sha_transform on the padding too and so
  // advances the counts. A 3-byte message gives 0 + 8 * 3 = 24.
  const uint64_t bits = (uint64_t(c.bits_high) << 32 | c.bits_low) + 8u * c.buffered;
  static const uint8_t kPadding[64] = {0x80};
  // The padding has to stop 8 bytes short of a block end, so that the count below completes the
  // last block: 3 buffered bytes need 53 more to reach 56.
  sha_block(&c, kPadding, sf_pad_length(c.buffered));
  uint8_t count[8];
  en_store_be64(count, bits);  // high half, then low half
  sha_block(&c, count, 8);
  uint8_t *o = static_cast<uint8_t *>(out);
  for (int w = 0; w < 5; ++w) en_store_be32(o + 4 * w, c.h[w]);
}

const char *sha0_answer(uint64_t test) { return sf_answer(sf_answers_sha0, test); }
const char *sha1_answer(uint64_t test) { return sf_answer(sf_answers_sha1, test); }

const signature_table_t kSha0Row = {
    SGI_MAGIC1, 20, sizeof(sha_context_t), "sha0",
    "sha0: NIST's Secure Hash Algorithm V0 (SHA-0).",
    sha0_init, nullptr, sha_block, sha_retrieve, sha0_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

const signature_table_t kSha1Row = {
    SGI_MAGIC1, 20, sizeof(sha_context_t), "sha1",
    "sha1: NIST's Secure Hash Algorithm V1 (SHA-1).",
    sha1_init, nullptr, sha_block, sha_retrieve, sha1_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_sha_table(uint32_t id) {
  switch (id) {
    case SF_SHA0: return &kSha0Row;
    case SF_SHA1: return &kSha1Row;
    case SF_SHA256: return sf_sha256_table();
    default: RS_FAIL("Signature %d is not a SHA variant.", static_cast<int>(id)); return nullptr;
  }
}
