// tiger192 and tiger160 signature rows (ids 23, 24): Tiger with 3 passes
// and the first Tiger padding (one 0x01 byte, not 0x80). tiger160 answers
// the first 20 of tiger192's 24 bytes; both share context and block slot.
#include <cstring>

#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/sf_tiger_sboxes.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Hashes a message in 64-byte blocks into three 64-bit words, answered as 24 bytes or cut to 20.
// tiger_block buffers input and hands whole blocks to tiger_compress, which runs three passes of
// eight rounds with a key schedule between passes. tiger_init has to set the words and counts
// first. Both retrieve functions finish a copy of the context through tiger_answer_bytes, so the
// running hash is left as it was.
struct tiger_context_t {
  uint64_t a, b, c;
  uint8_t buffer[64];
  uint8_t buffered;
  uint64_t processed;  // bytes in hashed blocks
};

#define T1 kTigerSboxes[0]
#define T2 kTigerSboxes[1]
#define T3 kTigerSboxes[2]
#define T4 kTigerSboxes[3]

inline void tiger_round(uint64_t &a, uint64_t &b, uint64_t &c, uint64_t x, uint64_t mul) {
  c ^= x;
  // The even bytes of c index the tables for a, the odd bytes the same tables in reverse order for
  // b, so one round uses all eight bytes of c.
  a -= T1[c & 0xFF] ^ T2[(c >> 16) & 0xFF] ^ T3[(c >> 32) & 0xFF] ^ T4[(c >> 48) & 0xFF];
  b += T4[(c >> 8) & 0xFF] ^ T3[(c >> 24) & 0xFF] ^ T2[(c >> 40) & 0xFF] ^ T1[(c >> 56) & 0xFF];
  b *= mul;
}

inline void tiger_pass(uint64_t &a, uint64_t &b, uint64_t &c, const uint64_t *x, uint64_t mul) {
  tiger_round(a, b, c, x[0], mul);
  // The three references change roles from round to round, so a, b and c take the message words in
  // turn without being moved.
  tiger_round(b, c, a, x[1], mul);
  tiger_round(c, a, b, x[2], mul);
  tiger_round(a, b, c, x[3], mul);
  tiger_round(b, c, a, x[4], mul);
  tiger_round(c, a, b, x[5], mul);
  tiger_round(a, b, c, x[6], mul);
  tiger_round(b, c, a, x[7], mul);
}

inline void key_schedule(uint64_t *x) {
  // The order is fixed, because later steps read words that earlier ones have changed; sums and
  // differences wrap mod 2^64.
  x[0] -= x[7] ^ 0xA5A5A5A5A5A5A5A5ull;
  x[1] ^= x[0];
  x[2] += x[1];
  x[3] -= x[2] ^ ((~x[1]) << 19);
  x[4] ^= x[3];
  x[5] += x[4];
  x[6] -= x[5] ^ ((~x[4]) >> 23);
  x[7] ^= x[6];
  x[0] += x[7];
  x[1] -= x[0] ^ ((~x[7]) << 19);
  x[2] ^= x[1];
  x[3] += x[2];
  x[4] -= x[3] ^ ((~x[2]) >> 23);
  x[5] ^= x[4];
  x[6] += x[5];
  x[7] -= x[6] ^ 0x0123456789ABCDEFull;
}

void tiger_compress(tiger_context_t *t, const uint8_t *p) {
  uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = en_load_le64(p + 8 * i);
  uint64_t a = t->a, b = t->b, c = t->c;
  tiger_pass(a, b, c, x, 5);
  key_schedule(x);
  tiger_pass(c, a, b, x, 7);
  key_schedule(x);
  tiger_pass(b, c, a, x, 9);
  // The block's starting words are folded back in, with a different operation for each word. The
  // subtraction for b is new minus old, not the reverse.
  t->a = a ^ t->a;
  t->b = b - t->b;
  t->c = c + t->c;
  t->processed += 64;
}

#undef T1
#undef T2
#undef T3
#undef T4

void tiger_init(void *context) {
  tiger_context_t *t = static_cast<tiger_context_t *>(context);
  t->a = 0x0123456789ABCDEFull;
  t->b = 0xFEDCBA9876543210ull;
  t->c = 0xF096A5B4C3B2E187ull;
  t->buffered = 0;
  t->processed = 0;
}

void tiger_block(void *context, const void *bytes, uint64_t length) {
  tiger_context_t *t = static_cast<tiger_context_t *>(context);
  sf_feed_blocks(t->buffer, &t->buffered, bytes, length, [t](const uint8_t *p, uint64_t k) {
    for (; k > 0; --k, p += 64) tiger_compress(t, p);
  });
}

void tiger_answer_bytes(const void *context, uint8_t *out24) {
  tiger_context_t t;
  std::memcpy(&t, context, sizeof t);
  // Read before the padding is fed, since tiger_compress adds 64 to processed for padding blocks
  // as well. A 3-byte message gives (0 + 3) * 8 = 24.
  const uint64_t bits = (t.processed + t.buffered) * 8;
  static const uint8_t kPadding[64] = {0x01};
  tiger_block(&t, kPadding, sf_pad_length(t.buffered));
  uint8_t count[8];
  en_store_le64(count, bits);
  tiger_block(&t, count, 8);
  en_store_le64(out24, t.a);
  en_store_le64(out24 + 8, t.b);
  en_store_le64(out24 + 16, t.c);
}

void tiger192_retrieve(const void *context, void *out) {
  tiger_answer_bytes(context, static_cast<uint8_t *>(out));
}

void tiger160_retrieve(const void *context, void *out) {
  // The caller's buffer need only hold this row's 20 bytes, so the 24-byte answer is built here
  // first.
  uint8_t full[24];
  tiger_answer_bytes(context, full);
  std::memcpy(out, full, 20);
}

const char *tiger192_answer(uint64_t test) { return sf_answer(sf_answers_tiger192, test); }
const char *tiger160_answer(uint64_t test) { return sf_answer(sf_answers_tiger160, test); }

const signature_table_t kTiger192Row = {
    SGI_MAGIC1, 24, sizeof(tiger_context_t), "tiger192", "Tiger192 hashing algorithm",
    tiger_init, nullptr, tiger_block, tiger192_retrieve, tiger192_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

const signature_table_t kTiger160Row = {
    SGI_MAGIC1, 20, sizeof(tiger_context_t), "tiger160", "Tiger160 hashing algorithm",
    tiger_init, nullptr, tiger_block, tiger160_retrieve, tiger160_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_tiger192_table(void) { return &kTiger192Row; }
const signature_table_t *sf_tiger160_table(void) { return &kTiger160Row; }
