// Helpers of the journal tests: settings with a tag width, a journal that
// is closed with the scope, the Python reader and writer (journal_file.py
// beside this header), and a model of what a journal should report: a
// multiset of opens per key, each close taking one back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/state/bp_journal.h"
#include "vuridodid/support/bp_test_util.h"

inline std::string journal_script() { return ORVIK_SOURCE_DIR "/tests/vuridodid/engine/state/journal_file.py"; }

inline std::string journal_python(const std::string &arguments, bool *ok) {
  return bp_test_run("python3 " + journal_script() + " " + arguments + " 2>&1", ok);
}

class journal_settings {
 public:
  journal_settings() : settings_(bp_settings_create()) {}
  ~journal_settings() { bp_settings_destroy(settings_); }
  journal_settings(const journal_settings &) = delete;
  journal_settings &operator=(const journal_settings &) = delete;
  bp_settings_t *get() const { return settings_; }
  uint64_t tag_width() const { return bp_settings_get_tag_width(settings_); }

 private:
  bp_settings_t *settings_;
};

// The code and messages of an error, freed; "ok" for none.
inline std::string journal_error_text(error_stack_t *e) {
  if (e == nullptr) return "ok";
  std::string out = std::to_string(es_get_code(e));
  for (uint64_t i = 0; i < es_count(e); i++) out += std::string(" | ") + es_message(e, i);
  es_free(e);
  return out;
}

inline bp_blob_tag_t journal_tag(uint64_t width, uint32_t seed) {
  std::vector<uint8_t> bytes(width);
  for (uint64_t i = 0; i < width; i++) bytes[i] = static_cast<uint8_t>(seed * 37 + i * 11 + (seed >> 8));
  bp_blob_tag_t tag;
  bp_blob_tag_init(&tag, bytes.data(), width);
  return tag;
}

// Opens and closes by key as a journal should count them.
struct journal_model {
  std::map<uint32_t, int> clusters;
  std::map<std::vector<uint8_t>, int> blobs;
  void open(uint32_t c) { clusters[c]++; }
  void close(uint32_t c) {
    auto it = clusters.find(c);
    if (it != clusters.end() && --it->second == 0) clusters.erase(it);
  }
  std::vector<uint32_t> open_clusters() const {
    std::vector<uint32_t> v;
    for (const auto &p : clusters) v.push_back(p.first);
    return v;
  }
};

inline std::vector<std::vector<uint8_t>> journal_blob_bytes(const std::vector<bp_blob_tag_t> &tags) {
  std::vector<std::vector<uint8_t>> out;
  for (const bp_blob_tag_t &t : tags) out.emplace_back(t.bytes, t.bytes + t.width);
  return out;
}
