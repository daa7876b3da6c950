// chkqz1 signature row (id 13): checksum algorithm one, a small
// multiplicative checksum v = (3 v + b + 1) mod 65536 per byte b.
#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Computes a 16-bit multiplicative checksum for the signature table. Init clears the running
// value, each block call continues from it, so data may arrive in pieces but must keep its order,
// and retrieve writes it as two bytes.
struct chkqz1_context_t {
  uint64_t value;  // below 65536
};

void chkqz1_init(void *context) { static_cast<chkqz1_context_t *>(context)->value = 0; }

void chkqz1_block(void *context, const void *bytes, uint64_t length) {
  chkqz1_context_t *c = static_cast<chkqz1_context_t *>(context);
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  uint64_t v = c->value;
  // Masking at each step keeps the product small and loses nothing, as the result needs only the
  // low 16 bits. From 0, bytes 97 and 98 give 98, then 294 + 98 + 1 = 393, stored as 01 89.
  for (uint64_t i = 0; i < length; ++i) v = (3 * v + p[i] + 1) & 0xFFFF;
  c->value = v;
}

void chkqz1_retrieve(const void *context, void *out) {
  en_store_be16(out, static_cast<const chkqz1_context_t *>(context)->value);
}

const char *chkqz1_answer(uint64_t test) { return sf_answer(sf_answers_chkqz1, test); }

const signature_table_t kChkqz1Row = {
    SGI_MAGIC1, 2, sizeof(chkqz1_context_t), "chkqz1", "chkqz1: Checksum algorithm one.",
    chkqz1_init, nullptr, chkqz1_block, chkqz1_retrieve, chkqz1_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_chkqz1_table(void) { return &kChkqz1Row; }
