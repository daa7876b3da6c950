// MD5 (RFC 1321).  Input blocks are copied into an aligned local block before
// the transform, so unaligned buffers are fine on every target.
#include "lib/md5.h"

#include <stdio.h>
#include <string.h>

#include "lib/byteorder.h"

namespace {

// Computes MD5 digests incrementally and prints them as hex. md5_init sets the starting state,
// md5_update may then be called many times with pieces of any length, and md5_final pads, writes
// the digest and clears the context. The context carries the four state words, the message length
// in bits and the bytes that do not yet fill a 64-byte block. md5_digest runs the whole sequence
// for one buffer.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Expands to two statements, so it cannot be the unbraced body of an if. Calls rotate the a, b, c,
// d arguments instead of moving values between the variables.
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
  (a) += f((b), (c), (d)) + (x) + (uint32_t)(ac); \
  (a) = rotl((a), (s)) + (b)

// Picks bits bytewise: where x has a 1 the bit of y is taken, elsewhere that of z. G does the same
// with z as the selector.
#define F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))

void transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++)
    x[i] = bo_load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
  MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
  MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
  MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
  MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
  MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
  MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
  MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
  MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  // The second round walks the words in steps of 5 from 1, modulo 16: 1, 6, 11, 0 and so on. The
  // third steps by 3 from 5, the fourth by 7 from 0.
  MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
  MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
  MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
  MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
  MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
  MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
  MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
  MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
  MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
  MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
  MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
  MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
  MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
  MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
  MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
  MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
  MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
  MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
  MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
  MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
  MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef F
#undef G
#undef H
#undef I
#undef MD5_STEP

}  // namespace

void md5_init(md5_ctx_t *ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void md5_update(md5_ctx_t *ctx, const void *data, int32_t len) {
  if (len <= 0) return;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  uint32_t n = (uint32_t)len;
  // The low count holds bits, so dividing by 8 and keeping six bits gives the number of bytes
  // waiting in the buffer, 0 to 63.
  uint32_t have = (ctx->count[0] >> 3) & 0x3f;
  uint32_t lo = ctx->count[0] + (n << 3);
  // A sum smaller than before means the low word wrapped, so one is carried. The three bits that n
  // << 3 pushes out are added separately as n >> 29.
  if (lo < ctx->count[0]) ctx->count[1]++;
  ctx->count[0] = lo;
  ctx->count[1] += n >> 29;

  uint32_t room = 64 - have;
  uint32_t i = 0;
  if (n >= room) {
    memcpy(ctx->buffer + have, in, room);
    transform(ctx->state, ctx->buffer);
    uint8_t block[64];
    // With 10 bytes buffered and n 200, room is 54: the buffer is completed and hashed, blocks at
    // 54 and 118 follow, and the 18 bytes from 182 stay buffered.
    for (i = room; i + 63 < n; i += 64) {
      memcpy(block, in + i, 64);
      transform(ctx->state, block);
    }
    have = 0;
  }
  memcpy(ctx->buffer + have, in + i, n - i);
}

void md5_final(md5_ctx_t *ctx, uint8_t digest[MD5_DIGEST_LEN]) {
  uint8_t bits[8];
  // The length is stored before padding, because md5_update counts the padding bytes as well.
  bo_store_le32(bits, ctx->count[0]);
  bo_store_le32(bits + 4, ctx->count[1]);
  uint32_t have = (ctx->count[0] >> 3) & 0x3f;
  // Pads to 56 modulo 64, leaving 8 bytes for the length, and adds at least one byte. With 3 bytes
  // buffered pad is 53; with 60 it is 60, which runs into a further block.
  uint32_t pad = have < 56 ? 56 - have : 120 - have;
  static const uint8_t padding[64] = {0x80};
  md5_update(ctx, padding, (int32_t)pad);
  md5_update(ctx, bits, 8);
  for (int i = 0; i < 4; i++) bo_store_le32(digest + 4 * i, ctx->state[i]);
  // The context needs md5_init before it can be used again.
  memset(ctx, 0, sizeof *ctx);
}

void md5_digest(const void *data, int32_t len, uint8_t digest[MD5_DIGEST_LEN]) {
  md5_ctx_t ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, len);
  md5_final(&ctx, digest);
}

int md5_to_hex(const uint8_t digest[MD5_DIGEST_LEN], char out[MD5_HEX_LEN]) {
  if (digest == nullptr || out == nullptr) return -1;
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < MD5_DIGEST_LEN; i++) {
    // The high half of the byte comes first, so 0x3a gives "3a".
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0xf];
  }
  out[32] = '\0';
  return 0;
}
