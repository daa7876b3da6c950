// md2 signature row (id 7): RFC 1319, with the checksum update
// C[j] = C[j] XOR S[M[j] XOR L]. Input is gathered 16 bytes at a time.
#include <cstring>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Computes MD2 over a stream of any length. Input collects in the context's buffer, and each full
// 16 bytes go through md2_transform, which updates both the digest state and a running checksum.
// Retrieval pads a copy of the context, feeds it the checksum as one last block and takes the
// state as the answer. The padding strings come from a table built at compile time, which the
// self-test checks together with the substitution table.
struct md2_context_t {
  uint8_t buffered;  // 0..15
  uint8_t buffer[16];
  uint8_t state[16];     // X
  uint8_t checksum[16];  // C
};

// The RFC 1319 substitution table, from the digits of pi.
const uint8_t kPiSubst[256] = {
    41, 46, 67, 201, 162, 216, 124, 1, 61, 54, 84, 161, 236, 240, 6, 19,
    98, 167, 5, 243, 192, 199, 115, 140, 152, 147, 43, 217, 188, 76, 130, 202,
    30, 155, 87, 60, 253, 212, 224, 22, 103, 66, 111, 24, 138, 23, 229, 18,
    190, 78, 196, 214, 218, 158, 222, 73, 160, 251, 245, 142, 187, 47, 238, 122,
    169, 104, 121, 145, 21, 178, 7, 63, 148, 194, 16, 137, 11, 34, 95, 33,
    128, 127, 93, 154, 90, 144, 50, 39, 53, 62, 204, 231, 191, 247, 151, 3,
    255, 25, 48, 179, 72, 165, 181, 209, 215, 94, 146, 42, 172, 86, 170, 198,
    79, 184, 56, 210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4, 241,
    69, 157, 112, 89, 100, 113, 135, 32, 134, 91, 207, 101, 230, 45, 168, 2,
    27, 96, 37, 173, 174, 176, 185, 246, 28, 70, 97, 105, 52, 64, 126, 15,
    85, 71, 163, 35, 221, 81, 175, 58, 195, 92, 249, 206, 186, 197, 234, 38,
    44, 83, 13, 110, 133, 40, 132, 9, 211, 223, 205, 244, 65, 129, 77, 82,
    106, 220, 55, 200, 108, 193, 171, 250, 36, 225, 123, 8, 12, 189, 177, 74,
    120, 136, 149, 139, 227, 99, 232, 109, 233, 203, 213, 254, 59, 0, 29, 57,
    242, 239, 183, 14, 102, 88, 208, 228, 166, 119, 114, 248, 235, 117, 75, 10,
    49, 68, 80, 180, 143, 237, 31, 26, 219, 153, 141, 51, 159, 17, 131, 20,
};

// Padding string i: i bytes of value i, then a zero byte (i = 0..16).
struct padding_t {
  uint8_t s[17][17];
  // Value-initialising s supplies the zero after each string; the loops write just the i bytes
  // before it.
  constexpr padding_t() : s() {
    for (int i = 0; i <= 16; ++i)
      for (int j = 0; j < i; ++j) s[i][j] = static_cast<uint8_t>(i);
  }
};
constexpr padding_t kPadding;

void md2_transform(md2_context_t *c, const uint8_t *m) {
  // Three 16-byte parts: the old state, the message block, and the XOR of the two.
  uint8_t x[48];
  std::memcpy(x, c->state, 16);
  std::memcpy(x + 16, m, 16);
  for (int j = 0; j < 16; ++j) x[32 + j] = static_cast<uint8_t>(c->state[j] ^ m[j]);
  unsigned t = 0;
  for (int j = 0; j < 18; ++j) {
    // Each byte is changed by the table entry that the byte before it selected, so the order of
    // this loop is part of the result. t also carries over from one round to the next.
    for (int k = 0; k < 48; ++k) t = x[k] ^= kPiSubst[t];
    // Adding the round number makes the rounds differ; the mask keeps t a valid index into the
    // 256-entry table.
    t = (t + j) & 0xFF;
  }
  std::memcpy(c->state, x, 16);
  // Starts from the last checksum byte of the previous block, which chains the checksum across
  // blocks.
  uint8_t l = c->checksum[15];
  for (int j = 0; j < 16; ++j) l = c->checksum[j] ^= kPiSubst[m[j] ^ l];
}

// The state, the checksum and the buffer count all start at zero.
void md2_init(void *context) { std::memset(context, 0, sizeof(md2_context_t)); }

void md2_block(void *context, const void *bytes, uint64_t length) {
  md2_context_t *c = static_cast<md2_context_t *>(context);
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  for (uint64_t i = 0; i < length; ++i) {
    c->buffer[c->buffered++] = p[i];
    // Hashing as soon as the buffer fills keeps buffered at 0..15 between calls, as the padding in
    // md2_retrieve requires.
    if (c->buffered == 16) {
      md2_transform(c, c->buffer);
      c->buffered = 0;
    }
  }
}

void md2_retrieve(const void *context, void *out) {
  // Padding and checksum go into a copy, so the caller's context can still take more bytes.
  md2_context_t c;
  std::memcpy(&c, context, sizeof c);
  // Always 1..16: with 13 bytes buffered, three bytes of value 3 are added; with none, a full
  // block of sixteen 16s.
  const int pad = 16 - c.buffered;
  md2_block(&c, kPadding.s[pad], static_cast<uint64_t>(pad));
  // Feeding the checksum runs md2_transform, which changes c.checksum, so the bytes come from a
  // separate copy.
  uint8_t checksum[16];
  std::memcpy(checksum, c.checksum, 16);
  md2_block(&c, checksum, 16);
  std::memcpy(out, c.state, 16);
}

const char *md2_answer(uint64_t test) { return sf_answer(sf_answers_md2, test); }

void md2_self_test(void) {
  for (int i = 0; i <= 16; ++i) {
    bool ok = kPadding.s[i][i] == 0;
    for (int j = 0; j < i; ++j) ok = ok && kPadding.s[i][j] == i;
    RS_ASSERT(ok, "Padding string array is bogus.");
  }
  sg_table_checksum(kPiSubst, 1, 256, 56100, "pi_perm has been corrupted.");
}

const signature_table_t kMd2Row = {
    SGI_MAGIC1, 16, sizeof(md2_context_t), "md2",
    "md2: RSA Data Security, Inc. MD2 Message Digest Algorithm",
    md2_init, nullptr, md2_block, md2_retrieve, md2_answer,
    md2_self_test, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_md2_table(void) { return &kMd2Row; }
