// MD5 row (id 9) and the library's one-call MD5 (see sf_md5.h).
#include "lib_quillon_c/sig/sf_md5.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/sig/md5_sse.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Computes MD5 for the signature row, for one-call digests and for blocks that carry their own
// digest in their last 16 bytes. Data flows through sf_md5_block, which sends whole 64-byte blocks
// to sf_md5_transform and buffers the rest; sf_md5_retrieve pads a copy of the context and writes
// the digest. A context must pass through sf_md5_init before it is fed. The check and seal
// functions and the md5_sig_ names are thin layers over these same calls.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The padding is a 0x80 byte followed by zeros. sf_pad_length returns 1..64, the longest when 56
// bytes are buffered, so 64 entries are enough.
const uint8_t kPadding[64] = {0x80};

}  // namespace

void sf_md5_transform(uint32_t *state, const void *data, uint64_t k) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  // The chaining words stay in locals across all k blocks and go back to state once, after the
  // loop.
  uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
  for (; k > 0; --k, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = en_load_le32(p + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;
    // Each step waits for b, the word the step before made: the functions
    // and sums take b last (G's halves share no bit, so | is +), which
    // keeps that chain short.
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) (((y) & ~(z)) + ((x) & (z)))
#define H(x, y, z) ((x) ^ ((y) ^ (z)))
// The last function mixes by OR with a complement, so unlike F and G it does not choose between
// two of its inputs.
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
// The new word replaces a. Successive calls shift the register names by one place, so the word
// just made arrives as b in the next step. The shift s stays within 4..23, so rotl does not shift
// by 0 or 32.
#define STEP(f, a, b, c, d, w, t, s) a = b + rotl((a + (w) + (t)) + f(b, c, d), s)
    // Round 1 uses the message words in order, 0 to 15.
    STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    STEP(F, b, c, d, a, x[15], 0x49b40821, 22);
    // Round 2 starts at word 1 and moves on by 5 modulo 16: 1, 6, 11, 0, 5 and so on.
    STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
    STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
    STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
    STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
    STEP(G, d, a, b, c, x[10], 0x02441453, 9);
    STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
    STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
    STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
    STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
    STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
    STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
    STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
    STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);
    // Round 3 starts at word 5 and moves on by 3 modulo 16: 5, 8, 11, 14, 1 and so on.
    STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);
    // Round 4 starts at word 0 and moves on by 7 modulo 16: 0, 7, 14, 5, 12 and so on.
    STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);
#undef STEP
#undef F
#undef G
#undef H
#undef I
    // Adding the words the block started with gives the chaining value for the next block, so
    // blocks must be hashed in stream order.
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  state[0] = a0;
  state[1] = b0;
  state[2] = c0;
  state[3] = d0;
}

void sf_md5_init(void *context) {
  sf_md5_context_t *c = static_cast<sf_md5_context_t *>(context);
  c->bits = 0;
  c->state[0] = 0x67452301u;
  c->state[1] = 0xEFCDAB89u;
  c->state[2] = 0x98BADCFEu;
  c->state[3] = 0x10325476u;
  // With no bytes buffered the contents of buffer do not matter, so it is left unset.
  c->buffered = 0;
}

void sf_md5_block(void *context, const void *bytes, uint64_t length) {
  sf_md5_context_t *c = static_cast<sf_md5_context_t *>(context);
  sf_feed_blocks(c->buffer, &c->buffered, bytes, length, [c](const unsigned char *p, uint64_t k) {
    sf_md5_transform(c->state, p, k);
    // Counts whole blocks; bytes still in the buffer are added in sf_md5_retrieve. The count wraps
    // modulo 2^64, which is the length MD5 defines.
    c->bits += 512 * k;
  });
}

void sf_md5_retrieve(const void *context, void *out) {
  // Finishing works on a copy, so a digest can be taken midway and feeding can go on.
  sf_md5_context_t c;
  std::memcpy(&c, context, sizeof c);
  // Must come before the padding, whose blocks would raise c.bits. With 60 bytes fed, bits is 480;
  // 60 padding bytes and the 8-byte count then fill exactly two blocks.
  const uint64_t bits = c.bits + 8u * c.buffered;
  sf_md5_block(&c, kPadding, sf_pad_length(c.buffered));
  unsigned char count[8];
  en_store_le64(count, bits);
  // These 8 bytes complete the last block, so the state is final when the words are written out.
  sf_md5_block(&c, count, 8);
  unsigned char *o = static_cast<unsigned char *>(out);
  for (int w = 0; w < 4; ++w) en_store_le32(o + 4 * w, c.state[w]);
}

void sf_md5_feed_u32(sf_md5_context_t *context, uint32_t value) {
  unsigned char b[4];
  // A fixed byte order makes the digest of a number the same on every host.
  en_store_be32(b, value);
  sf_md5_block(context, b, 4);
}

void sf_md5_buffer(const void *bytes, uint64_t length, void *out) {
  sf_md5_context_t c;
  sf_md5_init(&c);
  sf_md5_block(&c, bytes, length);
  sf_md5_retrieve(&c, out);
}

bool sf_md5_check(const void *bytes, uint64_t length, const void *digest) {
  unsigned char d[16];
  sf_md5_buffer(bytes, length, d);
  return std::memcmp(d, digest, 16) == 0;
}

bool sf_md5_block_check(const block_t *block) {
  const uint64_t n = block_length(block);
  if (n < 16) return false;  // too short to carry a digest
  const unsigned char *p = static_cast<const unsigned char *>(block_address(block));
  // For a 100-byte block this hashes bytes 0..83 and compares with bytes 84..99. A block of
  // exactly 16 bytes must hold the MD5 of no bytes.
  return sf_md5_check(p, n - 16, p + n - 16);
}

void sf_md5_block_seal(block_t *block) {
  const uint64_t n = block_length(block);
  RS_ASSERT(n >= 16, "Block is too short for its MD5.");
  // Below 16, n - 16 would wrap to a huge length and the digest address would fall before the
  // block.
  if (n < 16) return;
  unsigned char *p = static_cast<unsigned char *>(block_address(block));
  // The digest goes outside the bytes it covers, so sealing an unchanged block again gives the
  // same result. Any later change to those bytes needs a new seal for sf_md5_block_check to pass.
  sf_md5_buffer(p, n - 16, p + n - 16);
}

void md5_sig_init(sf_md5_context_t *context) { sf_md5_init(context); }
void md5_sig_update(sf_md5_context_t *context, const void *bytes, uint64_t length) {
  sf_md5_block(context, bytes, length);
}
// The context is const, so this does not end the stream; md5_sig_update may follow.
void md5_sig_final(const sf_md5_context_t *context, void *digest) {
  sf_md5_retrieve(context, digest);
}
bool md5_sig_check(const void *bytes, uint64_t length, const void *digest) {
  return sf_md5_check(bytes, length, digest);
}

namespace {

const char *md5_answer(uint64_t test) { return sf_answer(sf_answers_md5, test); }

// The copy slot is null because the context holds no pointers and a byte copy is enough. The last
// two function slots come from the SSE code, whose results must match sf_md5_block and
// sf_md5_retrieve.
const signature_table_t kMd5Row = {
    SGI_MAGIC1, 16, sizeof(sf_md5_context_t), "md5",
    "md5: RSA Data Security, Inc. MD5 Message Digest Algorithm",
    sf_md5_init, nullptr, sf_md5_block, sf_md5_retrieve, md5_answer,
    md5_sse_self_check, md5_sse_multi, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_md5_table(void) { return &kMd5Row; }
