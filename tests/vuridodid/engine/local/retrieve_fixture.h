// The store world with a retrieve queue of two real workers on its
// Vuridodid, and a retrieve stream opened in its own transaction.
#pragma once

#include <string>
#include <vector>

#include "vuridodid/engine/local/store_parsed_fixture.h"
#include "vuridodid/lib/engine/local/bp_retrieve_queue.h"
#include "vuridodid/lib/engine/local/bp_retrieve_reader.h"
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"

inline bp_cluster_view_t *retrieve_view_of(void *session) {
  return bp_transaction_get_cluster_view(static_cast<bp_transaction_t *>(session));
}

class retrieve_world {
 public:
  explicit retrieve_world(const std::vector<store_setting> &settings = {}) : w(settings) {
    bp_settings_set(w.w.settings, BP_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, 2);
    bp_retrieve_reader_fill(&reader, &source);
    EXPECT_EQ(store_text(bp_retrieve_queue_create(&reader, w.w.settings, nullptr, &w.v->retrieve_queue)), "");
  }
  ~retrieve_world() {
    bp_retrieve_queue_destroy(w.v->retrieve_queue);
    w.v->retrieve_queue = nullptr;
  }
  retrieve_world(const retrieve_world &) = delete;
  retrieve_world &operator=(const retrieve_world &) = delete;

  std::vector<uint8_t> tag(uint32_t n) {
    std::vector<uint8_t> t(bp_blob_tree_tag_width(w.v->blob_tree), 0);
    for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<uint8_t>(n * 37 + i + 1);
    return t;
  }

  store_world w;
  bp_retrieve_reader_source_t source{w.v, retrieve_view_of};
  bp_retrieve_reader_t reader{};
};

// A stream over the tag in its own transaction.
class open_stream {
 public:
  open_stream(store_world *world, const std::vector<uint8_t> &t, uint32_t mode) : session(world) {
    error = store_text(bp_retrieve_stream_create(session.t, session.log, t.data(), t.size(), mode, &s));
  }
  ~open_stream() {
    if (s != nullptr) bp_retrieve_stream_destroy(s);
  }
  open_stream(const open_stream &) = delete;
  open_stream &operator=(const open_stream &) = delete;
  // The whole BLOB read sequentially in the given piece sizes, in turn.
  std::string read_all(const std::vector<uint64_t> &pieces, std::vector<uint8_t> *out) {
    out->clear();
    for (size_t i = 0; !bp_retrieve_stream_at_end(s); i++) {
      const uint64_t want = pieces[i % pieces.size()];
      std::vector<uint8_t> buffer(want, 0xEE);
      uint64_t n = 0;
      const std::string e = store_text(bp_retrieve_stream_read(s, session.log, buffer.data(), want, &n));
      if (!e.empty()) return e;
      if (n == 0 || n > want) return "bad count " + std::to_string(n);
      out->insert(out->end(), buffer.begin(), buffer.begin() + n);
    }
    return "";
  }
  store_session session;
  bp_retrieve_stream_t *s = nullptr;
  std::string error;
};
