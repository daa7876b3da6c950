// sha256 signature row (id 25): FIPS 180-2 SHA-256 by LibTomCrypt. The
// answer finishes a copy of the hash state, so the running state stays.
#include <tomcrypt.h>

#include <cstring>

#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

void sha256_row_init(void *context) { sha256_init(static_cast<hash_state *>(context)); }

void sha256_row_block(void *context, const void *bytes, uint64_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  while (length > 0) {  // LibTomCrypt takes an unsigned long
    unsigned long n = length > 0x40000000u ? 0x40000000ul : static_cast<unsigned long>(length);
    sha256_process(static_cast<hash_state *>(context), p, n);
    p += n;
    length -= n;
  }
}

void sha256_row_retrieve(const void *context, void *out) {
  hash_state copy;
  std::memcpy(&copy, context, sizeof copy);
  sha256_done(&copy, static_cast<unsigned char *>(out));
}

const char *sha256_answer(uint64_t test) { return sf_answer(sf_answers_sha256, test); }

const signature_table_t kSha256Row = {
    SGI_MAGIC1, 32, sizeof(hash_state), "sha256",
    "sha256: NIST's Secure Hash Algorithm V2 (SHA-256).",
    sha256_row_init, nullptr, sha256_row_block, sha256_row_retrieve, sha256_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_sha256_table(void) { return &kSha256Row; }
