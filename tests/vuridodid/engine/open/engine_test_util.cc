// Test helpers over the engine's seam table.
#include "vuridodid/engine/open/engine_test_util.h"

#include <gtest/gtest.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

// Takes ownership of the error: it is freed here, so callers can wrap an engine call directly but
// must not touch the error afterwards. Null gives "", which is why the callers test for success
// with empty().
std::string code_text(error_stack_t *e) {
  if (e == nullptr) return "";
  std::string t = std::to_string(es_get_code(e)) + " " + es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  return t;
}

}  // namespace

std::string store_pieces_text(void *store, const std::vector<uint8_t> &tag, const std::vector<std::string> &pieces,
                              int32_t references, bool finish, uint64_t *total) {
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  bp_settings_t *settings = bp_settings_create();
  ops->get_settings(store, settings);
  // Taken from the store's own settings, so the hashes computed below use the function this store
  // is set to.
  const uint32_t hash_function = bp_settings_get_hash_function(settings);
  bp_settings_destroy(settings);
  void *session = nullptr, *parsed = nullptr;
  std::string failed = code_text(ops->session_start(store, &session));
  if (!failed.empty()) return "session start: " + failed;
  bp_store_options_t options;
  bp_store_options_init(&options);
  options.reference_count = references;
  failed = code_text(ops->parsed->create(session, &options, &parsed));
  if (!failed.empty()) {
    ops->session_finish(store, session);
    return "create: " + failed;
  }
  uint64_t length = 0;
  signature_t *sg = sg_create(hash_function);
  // A failure text ends the loop, so no piece after the first failing one is submitted.
  for (size_t i = 0; i < pieces.size() && failed.empty(); i++) {
    const std::string &piece = pieces[i];
    uint8_t hash[SF_MAX_WIDTH];
    sg_compute(sg, piece.data(), piece.size(), hash);
    bp_parsed_blocklet_t b;
    bp_parsed_blocklet_set(&b, piece.data(), piece.size(), 0, piece.size(), piece.size(), 0, 0, 0, hash,
                           sg_width(hash_function));
    failed = code_text(ops->parsed->store_data(parsed, &b));
    // The index counts from 0, so a failure on the third piece starts with "blocklet 2: ".
    if (!failed.empty()) failed = "blocklet " + std::to_string(i) + ": " + failed;
    // Runs for a failing piece too: with pieces of 100 and 50 bytes and a failure on the second,
    // the total is 150.
    length += piece.size();
  }
  sg_destroy(sg);
  if (total != nullptr) *total = length;
  // Leaves both the parsed store and the session open on purpose. After a failed piece this return
  // is skipped, so the cleanup below runs even when finish is false.
  if (!finish && failed.empty()) return code_text(ops->parsed->flush(parsed));
  if (failed.empty()) {
    failed = code_text(ops->parsed->finish(parsed, tag.data(), static_cast<uint32_t>(tag.size())));
    if (!failed.empty()) failed = "finish: " + failed;
  }
  // The parsed store was created from the session, so it goes first. Both are released after a
  // failure as well.
  ops->parsed->destroy(parsed);
  const std::string ended = code_text(ops->session_finish(store, session));
  // An earlier failure takes precedence over one from ending the session.
  if (failed.empty() && !ended.empty()) failed = "session finish: " + ended;
  return failed;
}

uint64_t store_pieces(void *store, const std::vector<uint8_t> &tag, const std::vector<std::string> &pieces,
                      bool finish) {
  uint64_t total = 0;
  // A non-fatal check, so the total is still returned after a failure.
  EXPECT_EQ(store_pieces_text(store, tag, pieces, 2, finish, &total), "");
  return total;
}

std::vector<std::vector<uint8_t>> flagged_blobs(bp_vuridodid_t *v, uint32_t flag) {
  std::vector<std::vector<uint8_t>> out;
  bp_blob_iterator_t *it = bp_blob_tree_iterate_flagged(v->blob_tree, nullptr, BP_BLOB_LOCK_READ, flag, true);
  for (;;) {
    bp_blob_header_t *h = nullptr;
    error_stack_t *e = bp_blob_iterator_next_header(it, nullptr, &h, nullptr);
    // A null header without an error is the normal end of the walk; code_text then yields "" and
    // the check passes. An error also stops the loop, but fails the test.
    if (e != nullptr || h == nullptr) {
      EXPECT_EQ(code_text(e), "");
      break;
    }
    const uint8_t *tag = bp_blob_header_get_tag(h);
    // Copies the tag bytes out before the header that holds them is destroyed.
    out.emplace_back(tag, tag + bp_blob_iterator_tag_width(it));
    bp_blob_header_destroy(h);
  }
  bp_blob_iterator_destroy(it);
  return out;
}

uint32_t tag_width_of(void *store) {
  bp_settings_t *settings = bp_settings_create();
  bp_engine_store_ops()->get_settings(store, settings);
  const uint32_t width = static_cast<uint32_t>(bp_settings_get_tag_width(settings));
  bp_settings_destroy(settings);
  return width;
}

std::vector<std::string> listed(void *store) {
  std::vector<std::string> out;
  // Captures nothing, so it can convert to a plain function pointer; the result vector travels
  // through arg instead.
  auto fn = [](void *arg, const bp_local_blob_info_t *blob) {
    static_cast<std::vector<std::string> *>(arg)->push_back(std::string(blob->tag, blob->tag + blob->width) + "/" +
                                                             std::to_string(blob->length));
    return true;
  };
  error_stack_t *e = bp_engine_store_ops()->admin->iterate(store, fn, &out);
  // The message reads the error, so it must be built before the free below.
  EXPECT_EQ(e, nullptr) << (e != nullptr ? es_text(e, ES_LAYOUT_LINE) : "");
  es_free(e);
  return out;
}

// Builds the same form as listed() for comparison: the tag's raw bytes, not hex, so tag "ab" with
// length 300 gives "ab/300".
std::string entry(const std::vector<uint8_t> &tag, uint64_t length) {
  return std::string(tag.begin(), tag.end()) + "/" + std::to_string(length);
}
