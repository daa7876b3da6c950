// MD5 message digest exactly as RFC 1321 publishes it (page digests, the
// plug-in's authentication digest).  A context is used by one thread.
#ifndef ORVIK_LIB_MD5_H
#define ORVIK_LIB_MD5_H

#include <stdint.h>

#define MD5_DIGEST_LEN 16
#define MD5_HEX_LEN 33  // 32 digits and a NUL

typedef struct md5_ctx {
  uint32_t count[2];    // bit count, low word first
  uint32_t state[4];    // chaining words A, B, C, D
  uint8_t buffer[64];   // partial block
} md5_ctx_t;

void md5_init(md5_ctx_t *ctx);
// A length of 0 or less does nothing.
void md5_update(md5_ctx_t *ctx, const void *data, int32_t len);
void md5_final(md5_ctx_t *ctx, uint8_t digest[MD5_DIGEST_LEN]);
void md5_digest(const void *data, int32_t len, uint8_t digest[MD5_DIGEST_LEN]);
// 32 lower-case hex digits and a NUL into out; -1 when a pointer is missing.
int md5_to_hex(const uint8_t digest[MD5_DIGEST_LEN], char out[MD5_HEX_LEN]);

#endif
