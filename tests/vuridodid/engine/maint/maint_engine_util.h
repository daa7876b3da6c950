// A whole engine store for the deletion and compaction acceptance tests:
// made and opened through bp_engine, BLOBs written through the local
// store stream (the BLOB parser cuts the blocklets) and read back through
// the seam's retrieve stream, deleted and compacted through the seam's
// admin table, and a deferred delete through the delete operation itself
// (the admin delete always reclaims at once).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/local/bp_store_stream.h"
#include "vuridodid/lib/engine/ops/bp_delete.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/support/bp_test_util.h"

// The error's code and text ("" for none); the error is freed.
inline std::string maint_text(error_stack_t *e) {
  if (e == nullptr) return "";
  std::string t = std::to_string(es_get_code(e)) + " " + es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  return t;
}

inline int maint_code(error_stack_t *e) {
  const int code = e == nullptr ? 0 : es_get_code(e);
  es_free(e);
  return code;
}

// Disk use of a folder in KiB, as du counts it.
inline uint64_t maint_du(const std::string &root) {
  bool ok = false;
  const std::string out = bp_test_run("du -sk '" + root + "'", &ok);
  return ok ? std::stoull(out) : 0;
}

class maint_store {
 public:
  explicit maint_store(const std::string &root) : root_(root) {}
  ~maint_store() {
    if (v_ != nullptr) close(false);
  }
  maint_store(const maint_store &) = delete;
  maint_store &operator=(const maint_store &) = delete;

  // A predefined settings set; tweak (may be null) changes them before
  // create.
  void create(void (*tweak)(bp_settings_t *) = nullptr, const char *predefined = "small") {
    bp_settings_t *s = bp_settings_create();
    ASSERT_EQ(maint_text(bp_settings_apply_predefined(predefined, s)), "");
    if (tweak != nullptr) tweak(s);
    ASSERT_EQ(maint_text(bp_engine_create(root_.c_str(), s, nullptr)), "");
    bp_settings_destroy(s);
  }
  void open() { ASSERT_EQ(maint_text(bp_engine_open(root_.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v_)), ""); }
  std::string close(bool save = true) {
    const std::string t = maint_text(bp_vuridodid_close(v_, save, nullptr));
    v_ = nullptr;
    return t;
  }

  // Stores the bytes (references of them at once); the tag, empty on failure.
  std::vector<uint8_t> store(const std::string &bytes, int32_t references = 1) {
    bp_transaction_t *t = nullptr;
    std::vector<uint8_t> tag(width());
    EXPECT_EQ(maint_text(bp_transaction_create(v_, nullptr, &t)), "");
    bp_store_options_t o;
    bp_store_options_init(&o);
    o.reference_count = references;
    bp_store_stream_t *s = nullptr;
    std::string e = maint_text(bp_store_stream_create(t, nullptr, 1, nullptr, 0, &o, &s));
    for (size_t at = 0; e.empty() && at < bytes.size(); at += kPiece)
      e = maint_text(bp_store_stream_write(s, nullptr, bytes.data() + at, std::min(kPiece, bytes.size() - at)));
    if (e.empty()) e = maint_text(bp_store_stream_finish(s, nullptr, tag.data()));
    EXPECT_EQ(e, "");
    if (s != nullptr) bp_store_stream_destroy(s, nullptr);
    e += maint_text(bp_transaction_destroy(t, nullptr));
    EXPECT_EQ(e, "");
    if (!e.empty()) tag.clear();
    return tag;
  }

  // The BLOB's bytes through the seam's retrieve stream, in a session of
  // its own; "" with the error's text in *error (code 5: not there, or no
  // references left).
  std::string read(const std::vector<uint8_t> &tag, std::string *error) {
    const bp_local_store_ops_t *ops = bp_engine_store_ops();
    void *session = nullptr, *r = nullptr;
    *error = maint_text(ops->session_start(v_, &session));
    if (!error->empty()) return "";
    uint64_t length = 0;
    *error = maint_text(ops->streams->retrieve_open(session, tag.data(), static_cast<uint32_t>(tag.size()), &r,
                                                    &length));
    std::string out;
    if (error->empty()) {
      out.resize(length);
      uint64_t at = 0;
      while (error->empty() && at < out.size()) {
        uint64_t n = 0;
        const uint64_t want = std::min<uint64_t>(kPiece, length - at);
        *error = maint_text(ops->streams->retrieve_read_at(r, at, &out[at], want, &n));
        if (n == 0 && error->empty()) *error = "short read";
        at += n;
      }
      ops->streams->retrieve_destroy(r);
    }
    const std::string end = maint_text(ops->session_finish(v_, session));
    if (error->empty()) *error = end;
    return error->empty() ? out : "";
  }

  // The references the BLOB has, 0 when it is not there.
  uint32_t references(const std::vector<uint8_t> &tag) {
    bp_blob_query_t q{};
    EXPECT_EQ(maint_text(bp_blob_tree_query_blob(v_->blob_tree, tag.data(), BP_BLOB_LOCK_READ, nullptr, &q)), "");
    return q.found ? q.reference_count : 0;
  }

  // Through the seam (0: every reference), reclaiming at once.
  error_stack_t *remove(const std::vector<uint8_t> &tag, uint32_t references) {
    return admin()->delete_blob(v_, tag.data(), static_cast<uint32_t>(tag.size()), references);
  }
  // Through the delete operation, leaving what it frees for a compaction.
  error_stack_t *remove_deferred(const std::vector<uint8_t> &tag, uint32_t references) {
    bp_transaction_t *t = nullptr;
    error_stack_t *e = bp_transaction_create(v_, nullptr, &t);
    if (e != nullptr) return e;
    bp_delete_request_t r{};
    bp_blob_tag_init(&r.tag, tag.data(), tag.size());
    r.references = references;
    r.defer_reclaim = 1;
    r.wait = 1;
    e = references == 0 ? bp_delete_blob_all(t, nullptr, &r, nullptr) : bp_delete_blob(t, nullptr, &r, nullptr);
    return es_merge(e, bp_transaction_destroy(t, nullptr));
  }
  error_stack_t *compact(uint64_t *reclaimed) { return admin()->compact(v_, reclaimed); }

  int64_t statistic(uint32_t id) { return bp_statistics_get(v_->statistics, id); }
  uint64_t index_entries() { return bp_index_get_entry_count(v_->index); }
  uint32_t width() { return static_cast<uint32_t>(bp_blob_tree_tag_width(v_->blob_tree)); }
  bp_vuridodid_t *v() { return v_; }
  const std::string &root() const { return root_; }
  static const bp_local_admin_ops_t *admin() { return bp_engine_store_ops()->admin; }

 private:
  static constexpr size_t kPiece = 256 * 1024;
  std::string root_;
  bp_vuridodid_t *v_ = nullptr;
};
