// sum1, sum2, sum4 signature rows (ids 20..22): the sum of the bytes mod
// 2^8, 2^16 and 2^32, most significant byte first. The rows share their
// init and block slots.
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Adds up the input bytes in one 64-bit counter and answers its low 1, 2 or 4 bytes. The width
// matters only at retrieval, so the three rows can share a context type, init and block function.
// Retrieval reads the counter without changing it, so feeding can go on afterwards.
struct sum_context_t {
  uint64_t sum;  // wraps
};

void sum_init(void *context) { static_cast<sum_context_t *>(context)->sum = 0; }

void sum_block(void *context, const void *bytes, uint64_t length) {
  sum_context_t *c = static_cast<sum_context_t *>(context);
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  uint64_t s = c->sum;
  // Wrapping past 2^64 doesn't disturb the answers, since 2^8, 2^16 and 2^32 all divide 2^64.
  for (uint64_t i = 0; i < length; ++i) s += p[i];
  c->sum = s;
}

template <int Width>
void sum_retrieve(const void *context, void *out) {
  // Bytes 97, 98, 99 sum to 294 = 0x126: in hex, width 1 stores 26, width 2 stores 01 26 and width
  // 4 stores 00 00 01 26.
  en_store_be_width(out, static_cast<const sum_context_t *>(context)->sum, Width);
}

const char *sum1_answer(uint64_t test) { return sf_answer(sf_answers_sum1, test); }
const char *sum2_answer(uint64_t test) { return sf_answer(sf_answers_sum2, test); }
const char *sum4_answer(uint64_t test) { return sf_answer(sf_answers_sum4, test); }

const signature_table_t kSumRows[3] = {
    {SGI_MAGIC1, 1, sizeof(sum_context_t), "sum1", "sum1: Sum of bytes mod 2^8.", sum_init,
     nullptr, sum_block, sum_retrieve<1>, sum1_answer, nullptr, nullptr, SGI_MAGIC2},
    {SGI_MAGIC1, 2, sizeof(sum_context_t), "sum2", "sum2: Sum of bytes mod 2^16.", sum_init,
     nullptr, sum_block, sum_retrieve<2>, sum2_answer, nullptr, nullptr, SGI_MAGIC2},
    {SGI_MAGIC1, 4, sizeof(sum_context_t), "sum4", "sum4: Sum of bytes mod 2^32.", sum_init,
     nullptr, sum_block, sum_retrieve<4>, sum4_answer, nullptr, nullptr, SGI_MAGIC2},
};

}  // namespace

const signature_table_t *sf_sum_table(uint32_t id) {
  switch (id) {
    case SF_SUM1: return &kSumRows[0];
    case SF_SUM2: return &kSumRows[1];
    case SF_SUM4: return &kSumRows[2];
    default: RS_FAIL("Invalid case %d.", static_cast<int>(id)); return nullptr;
  }
}
