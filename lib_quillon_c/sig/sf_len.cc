// len signature row (id 6): the number of bytes fed, as 8 bytes, most
// significant first.
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Counts the bytes of a stream and gives the total as its signature. Each block call adds its
// length to the one counter in the context and does not look at the data, so two streams of equal
// length get the same answer however they were split into calls.
struct len_context_t {
  uint64_t count;
};

void len_init(void *context) { static_cast<len_context_t *>(context)->count = 0; }

void len_block(void *context, const void *bytes, uint64_t length) {
  len_context_t *c = static_cast<len_context_t *>(context);
  // Compares against the room left, because count + length could itself wrap and pass the test.
  RS_ASSERT(length <= ~uint64_t(0) - c->count, "Data stream is too long.");
  c->count += length;
}

void len_retrieve(const void *context, void *out) {
  en_store_be64(out, static_cast<const len_context_t *>(context)->count);
}

const char *len_answer(uint64_t test) { return sf_answer(sf_answers_len, test); }

const signature_table_t kLenRow = {
    SGI_MAGIC1, 8, sizeof(len_context_t), "len", "len: Length signature (number of bytes).",
    len_init, nullptr, len_block, len_retrieve, len_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_len_table(void) { return &kLenRow; }
