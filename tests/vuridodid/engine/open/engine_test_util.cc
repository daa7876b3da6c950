// Test helpers over the engine's seam table.
#include "vuridodid/engine/open/engine_test_util.h"

#include <gtest/gtest.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

std::string code_text(error_stack_t *e) {
  if (e == nullptr) return "";
  std::string t = std::to_string(es_get_code(e)) + " " + es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  return t;
}

}  // namespace

uint64_t store_pieces(void *store, const std::vector<uint8_t> &tag, const std::vector<std::string> &pieces,
                      bool finish) {
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  bp_settings_t *settings = bp_settings_create();
  ops->get_settings(store, settings);
  const uint32_t hash_function = bp_settings_get_hash_function(settings);
  bp_settings_destroy(settings);
  void *session = nullptr, *parsed = nullptr;
  EXPECT_EQ(code_text(ops->session_start(store, &session)), "");
  bp_store_options_t options;
  bp_store_options_init(&options);
  options.reference_count = 2;
  EXPECT_EQ(code_text(ops->parsed->create(session, &options, &parsed)), "");
  uint64_t total = 0;
  signature_t *sg = sg_create(hash_function);
  for (const std::string &piece : pieces) {
    uint8_t hash[SF_MAX_WIDTH];
    sg_compute(sg, piece.data(), piece.size(), hash);
    bp_parsed_blocklet_t b;
    bp_parsed_blocklet_set(&b, piece.data(), piece.size(), 0, piece.size(), piece.size(), 0, 0, 0, hash,
                           sg_width(hash_function));
    EXPECT_EQ(code_text(ops->parsed->store_data(parsed, &b)), "");
    total += piece.size();
  }
  sg_destroy(sg);
  if (!finish) {
    EXPECT_EQ(code_text(ops->parsed->flush(parsed)), "");
    return total;
  }
  EXPECT_EQ(code_text(ops->parsed->finish(parsed, tag.data(), static_cast<uint32_t>(tag.size()))), "");
  ops->parsed->destroy(parsed);
  EXPECT_EQ(code_text(ops->session_finish(store, session)), "");
  return total;
}

