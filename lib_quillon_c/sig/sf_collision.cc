// collision and partial_collision signature rows (ids 3, 10): MD5 with a
// mutilated answer, for tests of the deduplication engine that need
// fingerprints to collide. collision keeps only the first 16 bits of the
// MD5; partial_collision sets bytes 0..7 to byte 8, so the answer depends
// only on the MD5's last 64 bits.
#include <cstring>

#include "lib_quillon_c/sig/sf_answers.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

void collision_retrieve(const void *context, void *out) {
  unsigned char *o = static_cast<unsigned char *>(out);
  sf_md5_retrieve(context, o);
  std::memset(o + 2, 0, 14);
}

void partial_collision_retrieve(const void *context, void *out) {
  unsigned char *o = static_cast<unsigned char *>(out);
  sf_md5_retrieve(context, o);
  std::memset(o, o[8], 8);
}

const char *collision_answer(uint64_t test) { return sf_answer(sf_answers_collision, test); }
const char *partial_collision_answer(uint64_t test) {
  return sf_answer(sf_answers_partial_collision, test);
}

const signature_table_t kCollisionRow = {
    SGI_MAGIC1, 16, sizeof(sf_md5_context_t), "collision",
    "collision: Collision Prone Test Hash.",
    sf_md5_init, nullptr, sf_md5_block, collision_retrieve, collision_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

const signature_table_t kPartialCollisionRow = {
    SGI_MAGIC1, 16, sizeof(sf_md5_context_t), "partial_collision",
    "partial_collision: Partial Hash Collision Prone Test.",
    sf_md5_init, nullptr, sf_md5_block, partial_collision_retrieve, partial_collision_answer,
    nullptr, nullptr, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_collision_table(void) { return &kCollisionRow; }
const signature_table_t *sf_partial_collision_table(void) { return &kPartialCollisionRow; }
