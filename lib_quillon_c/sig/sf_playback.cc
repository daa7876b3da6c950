// Playback_MD5 signature row (id 11): MD5, unless the bytes of the last
// block call were exactly one whole mock blocklet with a 16-byte name; then
// that name stands for the fingerprint. While the mock-playback flag is set
// (its state at load) the MD5 is computed for every block anyway.
#include <cstring>

#include "lib_quillon_c/sig/rs_mocklet.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/sig/sf_rows.h"
#include "lib_quillon_c/sig/signature.h"

namespace {

struct playback_context_t {
  uint8_t name[32];  // the first 16 bytes receive a recognised name
  uint8_t recognised;
  const signature_table_t *md5;
  sf_md5_context_t md5_context;
};

void playback_init(void *context) {
  playback_context_t *c = static_cast<playback_context_t *>(context);
  c->md5 = sf_md5_table();
  c->md5->sgi_init(&c->md5_context);
  c->recognised = 0;
}

void playback_block(void *context, const void *bytes, uint64_t length) {
  playback_context_t *c = static_cast<playback_context_t *>(context);
  const uint8_t mode = rs_mocklet_get_mode();
  c->recognised = rs_mocklet_match(bytes, length, c->name, 16) ? 1 : 0;
  if (!c->recognised || mode != 0) c->md5->sgi_block(&c->md5_context, bytes, length);
}

void playback_retrieve(const void *context, void *out) {
  const playback_context_t *c = static_cast<const playback_context_t *>(context);
  if (c->recognised)
    std::memcpy(out, c->name, 16);
  else
    c->md5->sgi_retrieve(&c->md5_context, out);
}

void playback_copy(const void *source, void *destination) {
  const playback_context_t *s = static_cast<const playback_context_t *>(source);
  playback_context_t *d = static_cast<playback_context_t *>(destination);
  std::memcpy(d->name, s->name, sizeof d->name);
  d->recognised = s->recognised;
  d->md5 = s->md5;
  if (s->md5->sgi_copy != nullptr)
    s->md5->sgi_copy(&s->md5_context, &d->md5_context);
  else
    std::memcpy(&d->md5_context, &s->md5_context, s->md5->sgi_context_size);
}

void playback_vector(sg_vector_record_t *records, uint64_t count) {
  sg_vector(SF_MD5, records, count);
  for (uint64_t i = 0; i < count; ++i)
    rs_mocklet_match(records[i].data, records[i].length, records[i].out, 16);
}

const char *playback_answer(uint64_t test) { return sf_md5_table()->sgi_answer(test); }

const signature_table_t kPlaybackRow = {
    SGI_MAGIC1, 16, sizeof(playback_context_t), "Playback_MD5", "Playback_MD5",
    playback_init, playback_copy, playback_block, playback_retrieve, playback_answer,
    nullptr, playback_vector, SGI_MAGIC2,
};

}  // namespace

const signature_table_t *sf_playback_md5_table(void) { return &kPlaybackRow; }
