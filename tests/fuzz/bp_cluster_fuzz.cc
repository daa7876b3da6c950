// libFuzzer target: cluster header images and bodies from arbitrary bytes.
// The first byte picks what the rest is: 0 a header image (checked, then
// loaded whatever its digests say, then given a good body), 1 a body whose
// header is rebuilt from it alone, 2 a body under a good header (attached
// with repair, then verified and rebuilt). The random-input twin is
// ClusterDamage.RandomImagesAndBodiesNeverAssert.
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/cluster/cluster_states.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"

namespace {

struct world_t {
  bp_settings_t *settings;
  bp_states_t *states;
  std::vector<uint8_t> image;  // a good header image
  std::vector<uint8_t> body;   // its body
};

// Small clusters (64 KiB bodies) keep every run short.
world_t *world() {
  static world_t *w = [] {
    auto *n = new world_t;
    n->settings = bp_settings_create();
    bp_settings_set(n->settings, BP_SETTING_CLUSTER_BODY_SIZE, 65536);
    bp_settings_set(n->settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, 8192);
    n->states = cluster_test_states_new();
    bp_cluster_t *c = bp_cluster_init(3, true, n->settings, n->states);
    for (int k = 0; k < 6; ++k) {
      std::vector<uint8_t> data(1000 + 700 * k, static_cast<uint8_t>('a' + k));
      for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<uint8_t>(i * k);
      uint8_t digest[16] = {static_cast<uint8_t>(k + 1), 0x11, 0x22};
      bp_blocklet_hash_t h;
      bp_blocklet_hash_init(&h, digest, 16);
      bp_cluster_add_blocklet(c, nullptr, nullptr, data.data(), data.size(), data.size(), &h,
                              k == 2 ? uint32_t{BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION} : 0u, 1,
                              nullptr);
    }
    bp_cluster_pad_body(c);
    n->image.assign(bp_cluster_header_image_size(n->settings, n->states) - 64, 0);
    bp_cluster_write_header_summary(c, n->image.data());
    const uint8_t *b = bp_cluster_body_get_buffer(bp_cluster_get_body(c));
    n->body.assign(b, b + bp_cluster_get_body_length(c));
    bp_cluster_destroy(c);
    return n;
  }();
  return w;
}

bp_cluster_body_t *body_of(const uint8_t *data, size_t size) {
  bp_cluster_body_t *body = nullptr;
  error_stack_t *e = bp_cluster_body_create_sized(nullptr, "fuzz", size, &body);
  if (e != nullptr) {
    es_free(e);
    return nullptr;
  }
  if (size > 0) memcpy(bp_cluster_body_get_buffer(body), data, size);
  return body;
}

void verify(bp_cluster_t *c) {
  if (!bp_cluster_is_complete(c)) return;
  es_free(bp_cluster_verify(c, nullptr, nullptr, nullptr, nullptr, true, false));
  es_free(bp_cluster_verify(c, nullptr, nullptr, nullptr, nullptr, false, false));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 17)) return 0;
  world_t *w = world();
  const uint8_t mode = data[0] % 3;
  data++;
  size--;
  bp_cluster_t *c = bp_cluster_init(1, false, w->settings, w->states);
  if (mode == 0) {
    const char *failing = nullptr;
    bp_cluster_check_header_summary(w->settings, w->states, nullptr, data, size, &failing);
    // Loading does not trust the digests to keep it in bounds.
    std::vector<uint8_t> image(data, data + size);
    if (image.size() < 104) image.resize(104, 0);
    error_stack_t *e = bp_cluster_load_header(c, image.data(), image.size());
    if (e == nullptr) {
      bp_cluster_body_t *body = body_of(w->body.data(), w->body.size());
      e = bp_cluster_attach_body(c, nullptr, body, true);
      if (!bp_cluster_is_complete(c)) bp_cluster_body_destroy(body);
      verify(c);
    }
    es_free(e);
  } else if (mode == 1) {
    bp_cluster_body_t *body = body_of(data, size);
    if (body != nullptr) {
      es_free(bp_cluster_rebuild_header(nullptr, 3, body, c, nullptr));
      verify(c);
    }
  } else {
    es_free(bp_cluster_load_header(c, w->image.data(), w->image.size()));
    bp_cluster_body_t *body = body_of(data, size);
    if (body != nullptr) {
      error_stack_t *e = bp_cluster_attach_body(c, nullptr, body, true);
      if (!bp_cluster_is_complete(c)) bp_cluster_body_destroy(body);
      es_free(e);
      verify(c);
    }
  }
  bp_cluster_destroy(c);
  return 0;
}
