// adler signature row (id 0): zlib's Adler-32, answered most significant
// byte first.
#include <zlib.h>

#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Computes Adler-32 through zlib for the signature table. The running value lives in the context
// between calls, so init must come first, any number of blocks may follow in data order, and
// retrieve writes the 4-byte result without changing the context.
struct adler_context_t {
  uint32_t value;
};

void adler_init(void *context) {
  // With a null buffer zlib returns the starting value, which is 1, not 0.
  static_cast<adler_context_t *>(context)->value = static_cast<uint32_t>(adler32(0, Z_NULL, 0));
}

void adler_block(void *context, const void *bytes, uint64_t length) {
  adler_context_t *c = static_cast<adler_context_t *>(context);
  const Bytef *p = static_cast<const Bytef *>(bytes);
  uLong v = c->value;
  while (length > 0) {  // zlib takes its length as uInt
    // Splitting does not change the sum, as each call continues from the last value. A block of
    // 0xC0000000 bytes takes three calls.
    uInt n = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    v = adler32(v, p, n);
    p += n;
    length -= n;
  }
  c->value = static_cast<uint32_t>(v);
}

void adler_retrieve(const void *context, void *out) {
  en_store_be32(out, static_cast<const adler_context_t *>(context)->value);
}

const char *adler_answer(uint64_t test) { return sf_answer(sf_answers_adler, test); }

const signature_table_t kAdlerRow = {
    SGI_MAGIC1, 4, sizeof(adler_context_t), "adler", "adler: Adler checksum (32-bits)",
    adler_init, nullptr, adler_block, adler_retrieve, adler_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_adler_table(void) { return &kAdlerRow; }
