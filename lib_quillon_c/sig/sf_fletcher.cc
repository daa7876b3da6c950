// fle signature row (id 4): the two Fletcher check bytes X, Y that make the
// Fletcher sums (mod 255) of the stream followed by X, Y zero. The sums are
// reduced once per 256 bytes and at the end of each call.
#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Packed sums: (sum of running sums mod 255) * 256 + (sum of bytes mod 255).
struct fle_context_t {
  uint64_t sums;
};

void fle_init(void *context) { static_cast<fle_context_t *>(context)->sums = 0; }

void fle_block(void *context, const void *bytes, uint64_t length) {
  fle_context_t *c = static_cast<fle_context_t *>(context);
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  uint64_t s1 = c->sums & 0xFF, s2 = c->sums >> 8;
  while (length > 0) {
    // 256 bytes keep s2 well inside 64 bits: s1 < 255 + 256 * 255.
    uint64_t n = length < 256 ? length : 256;
    for (uint64_t i = 0; i < n; ++i) {
      s1 += p[i];
      s2 += s1;
    }
    s1 %= 255;
    s2 %= 255;
    p += n;
    length -= n;
  }
  c->sums = s2 * 256 + s1;
}

void fle_retrieve(const void *context, void *out) {
  uint64_t sums = static_cast<const fle_context_t *>(context)->sums;
  uint64_t s1 = sums & 0xFF, s2 = sums >> 8;
  uint64_t y = 255 - ((s1 + s2) % 255);
  uint64_t x = 255 - ((y + s1) % 255);
  unsigned char *o = static_cast<unsigned char *>(out);
  o[0] = static_cast<unsigned char>(x);
  o[1] = static_cast<unsigned char>(y);
}

const char *fle_answer(uint64_t test) { return sf_answer(sf_answers_fle, test); }

const signature_table_t kFletcherRow = {
    SGI_MAGIC1, 2, sizeof(fle_context_t), "fle", "fle: Fletcher checksum (16-bits)",
    fle_init, nullptr, fle_block, fle_retrieve, fle_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_fletcher_table(void) { return &kFletcherRow; }
