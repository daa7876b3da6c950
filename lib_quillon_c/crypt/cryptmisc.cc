// cryptmisc: iterated digests and file signatures (see cryptmisc.h).
#include "lib_quillon_c/crypt/cryptmisc.h"

#include <openssl/crypto.h>

#include <cstring>

#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

// Files are fed to the signature in pieces of this size.
constexpr uint64_t kFilePiece = 2097152;

void hash_once(uint32_t signature_id, const void *data, uint64_t length, void *output) {
  signature_t *sg = sg_create(signature_id);
  sg_block(sg, data, length);
  sg_retrieve(sg, output);
  // The working state still holds the input (a password is shorter than one
  // block) and the digest; the signature object frees it as it is.
  OPENSSL_cleanse(sg->sgf_context, sg->sgf_table->sgi_context_size);
  sg_destroy(sg);
}

}  // namespace

void cryptmisc_iterate_hash(uint32_t signature_id, const void *data, uint64_t length,
                            uint64_t times, void *output) {
  if (times == 0) {
    RS_FAIL("\"times\" parameter must be greater than 0.");
    return;
  }
  const uint64_t width = sg_width(signature_id);
  hash_once(signature_id, data, length, output);
  unsigned char previous[SF_MAX_WIDTH];
  for (uint64_t i = 1; i < times; ++i) {
    std::memcpy(previous, output, width);
    hash_once(signature_id, previous, width, output);
  }
  // The intermediate digests are as secret as the password they came from.
  OPENSSL_cleanse(previous, sizeof previous);
}

void cryptmisc_iterate_sha1(const void *data, uint64_t length, uint64_t times, void *output) {
  cryptmisc_iterate_hash(SF_SHA1, data, length, times, output);
}

void cryptmisc_iterate_sha256(const void *data, uint64_t length, uint64_t times, void *output) {
  cryptmisc_iterate_hash(SF_SHA256, data, length, times, output);
}

error_stack_t *cryptmisc_file_signature(const char *path, uint32_t signature_id, void *output) {
  file_t *file = nullptr;
  error_stack_t *es = file_open(&file, path, FILE_BINARY | FILE_RDONLY);
  if (es != nullptr) return es;
  signature_t *sg = sg_create(signature_id);
  unsigned char *buffer = static_cast<unsigned char *>(mem_alloc_large(kFilePiece));
  for (;;) {
    uint64_t got = 0;
    es = file_read(file, buffer, kFilePiece, &got);
    if (es != nullptr || got == 0) break;
    sg_block(sg, buffer, got);
  }
  es = es_merge(es, file_close(file));
  if (es == nullptr) sg_retrieve(sg, output);
  sg_destroy(sg);
  mem_free(buffer);
  return es;
}
