// ipc signature row (id 5): the Internet checksum of RFC 1071. Bytes at
// even stream positions are high bytes, at odd positions low bytes of
// 16-bit words; the parity carries over between calls, and every carry out
// of 16 bits is added back at once.
#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/sig/sf_row_util.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

struct ipc_context_t {
  uint8_t parity;  // bytes fed so far, mod 256
  uint64_t sum;    // at or below 0xFFFF
};

void ipc_init(void *context) {
  ipc_context_t *c = static_cast<ipc_context_t *>(context);
  c->parity = 0;
  c->sum = 0;
}

void ipc_block(void *context, const void *bytes, uint64_t length) {
  ipc_context_t *c = static_cast<ipc_context_t *>(context);
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  uint64_t sum = c->sum;
  uint8_t parity = c->parity;
  for (uint64_t i = 0; i < length; ++i) {
    sum += (parity & 1) ? p[i] : uint64_t(p[i]) << 8;
    sum = (sum & 0xFFFF) + (sum >> 16);
    parity = static_cast<uint8_t>(parity + 1);
  }
  c->sum = sum;
  c->parity = parity;
}

void ipc_retrieve(const void *context, void *out) {
  en_store_be16(out, ~static_cast<const ipc_context_t *>(context)->sum);
}

const char *ipc_answer(uint64_t test) { return sf_answer(sf_answers_ipc, test); }

const signature_table_t kIpcRow = {
    SGI_MAGIC1, 2, sizeof(ipc_context_t), "ipc", "ipc: Internet Protocol Checksum algorithm.",
    ipc_init, nullptr, ipc_block, ipc_retrieve, ipc_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_ipc_table(void) { return &kIpcRow; }
