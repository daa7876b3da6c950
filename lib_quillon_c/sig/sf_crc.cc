// crc32 and crc32c signature rows (see sf_crc.h).
#include "lib_quillon_c/sig/sf_crc.h"

#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Context of both rows: the running CRC in a u64.
struct crc_context_t {
  // The upper 32 bits stay zero: both block functions store a 32-bit result here, so narrowing the
  // value loses nothing.
  uint64_t value;
};

// Feeds the 32-bit CRC core in pieces it can take.
uint32_t crc32_long(uint32_t crc, const unsigned char *p, uint64_t length) {
  while (length > 0) {
    // The core takes a 32-bit count, so a plain cast would turn a 4 GiB length into 0. With the
    // cap, 5 GiB goes in as 2 GiB, 2 GiB and 1 GiB, each piece continuing from the CRC of the one
    // before.
    uint32_t n = length > 0x80000000u ? 0x80000000u : static_cast<uint32_t>(length);
    crc = rs_crc32(crc, p, n);
    p += n;
    length -= n;
  }
  return crc;
}

void crc_init(void *context) {
  static_cast<crc_context_t *>(context)->value = rs_crc32(0, nullptr, 0);
}

void crc32_block(void *context, const void *bytes, uint64_t length) {
  crc_context_t *c = static_cast<crc_context_t *>(context);
  // An empty call leaves the CRC as it was, and its pointer is not used.
  if (length == 0) return;
  c->value = crc32_long(static_cast<uint32_t>(c->value), static_cast<const unsigned char *>(bytes),
                        length);
}

// Writes 4 bytes, most significant first. The context is not changed, so more bytes can be fed
// afterwards.
void crc32_retrieve(const void *context, void *out) {
  en_store_be32(out, static_cast<const crc_context_t *>(context)->value);
}

const char *crc32_answer(uint64_t test) { return sf_answer(sf_answers_crc32, test); }

void crc32_self_test(void) {
  const char *input = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // Eight hex digits and the terminating zero. The comparison is textual, so leading zeros and
  // upper case matter.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", sf_crc32_buffer(input, std::strlen(input)));
  RS_ASSERT(std::strcmp(text, crc32_answer(14)) == 0, "CRC does not match expected.");
}

// Zero is the CRC-32C of no bytes, which is why an answer taken straight after this is 0xFFFFFFFF.
void crc32c_init(void *context) { static_cast<crc_context_t *>(context)->value = 0; }

// crc32c_fast picks its form (folding, the SSE4.2 instruction or tables)
// once per process; all give the same value.
void crc32c_block(void *context, const void *bytes, uint64_t length) {
  crc_context_t *c = static_cast<crc_context_t *>(context);
  if (length == 0) return;
  c->value = crc32c_fast(static_cast<uint32_t>(c->value), bytes, length);
}

void crc32c_retrieve(const void *context, void *out) {
  // The complement is applied to the outgoing value alone; the context keeps the plain CRC, which
  // the next crc32c_block call must continue from.
  en_store_be32(out, ~static_cast<uint32_t>(static_cast<const crc_context_t *>(context)->value));
}

const char *crc32c_answer(uint64_t test) { return sf_answer(sf_answers_crc32c, test); }

void crc32c_self_test(void) {}

// The initialisers are positional, so their order must match signature_table_t. The 4 is the
// answer size and must agree with what crc32_retrieve writes.
const signature_table_t kCrc32Row = {
    SGI_MAGIC1, 4, sizeof(crc_context_t), "crc32", "crc32: CRC32 algorithm.",
    crc_init, nullptr, crc32_block, crc32_retrieve, crc32_answer,
    crc32_self_test, nullptr, SGI_MAGIC2,
};

const signature_table_t kCrc32cRow = {
    SGI_MAGIC1, 4, sizeof(crc_context_t), "crc32c", "crc32c: CRC32 Castagnoli algorithm.",
    crc32c_init, nullptr, crc32c_block, crc32c_retrieve, crc32c_answer,
    crc32c_self_test, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_crc32_table(void) { return &kCrc32Row; }

const signature_table_t *sf_crc32c_table(void) { return &kCrc32cRow; }

uint32_t sf_crc32_buffer(const void *bytes, uint64_t length) {
  crc_context_t c;
  crc_init(&c);
  crc32_block(&c, bytes, length);
  return static_cast<uint32_t>(c.value);
}

uint32_t sf_crc32c_buffer(const void *bytes, uint64_t length) {
  crc_context_t c;
  crc32c_init(&c);
  crc32c_block(&c, bytes, length);
  // Complemented as in crc32c_retrieve, so the number agrees with the row's answer, but it is
  // returned as an integer and not as big-endian bytes.
  return ~static_cast<uint32_t>(c.value);
}
