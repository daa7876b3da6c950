// Deletion and compaction of a whole engine store against a model (each
// live BLOB's bytes and references): batches of stores, partial and whole
// deletes (reclaimed at once through the seam, or deferred to the
// compaction) and compactions, the model checked after every batch, a
// clean reopen partway; then everything deleted and compacted leaves no
// data counted, an empty index, empty cluster bodies and the empty store's
// disk use (printed with du), twice over, and again after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "vuridodid/engine/maint/maint_engine_util.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const bool kFull = std::getenv("ORVIK_FULL") != nullptr;

struct model_blob {
  std::string bytes;
  uint32_t references = 0;
};

// BLOBs cut from a pool of random segments, so that they share blocklets.
class blob_maker {
 public:
  explicit blob_maker(uint64_t seed) : rng(seed) {
    for (int i = 0; i < 24; ++i) {
      std::string s(20000 + rng() % 60000, '\0');
      for (auto &c : s) c = static_cast<char>(rng());
      pool.push_back(s);
    }
  }
  std::string next() {
    std::string b;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) b += pool[rng() % pool.size()];
    // A few bytes of its own, so that two BLOBs are rarely the same.
    for (int i = 0; i < 64; ++i) b += static_cast<char>(rng());
    return b;
  }
  std::mt19937_64 rng;
  std::vector<std::string> pool;
};

void check_model(maint_store &s, const std::map<std::vector<uint8_t>, model_blob> &model,
                 const std::set<std::vector<uint8_t>> &gone) {
  for (const auto &[tag, m] : model) {
    std::string error;
    const std::string back = s.read(tag, &error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(back == m.bytes) << back.size() << " bytes read back of " << m.bytes.size();
    EXPECT_EQ(s.references(tag), m.references);
  }
  for (const auto &tag : gone) {
    if (model.count(tag) != 0) continue;
    std::string error;
    s.read(tag, &error);
    EXPECT_EQ(error.substr(0, 2), "5 ") << error;
  }
}

// Bytes in the cluster body files.
uint64_t body_bytes(const std::string &root) {
  uint64_t n = 0;
  for (const auto &f : fs::recursive_directory_iterator(root + "clusters/cluster_bodies"))
    if (f.is_regular_file()) n += f.file_size();
  return n;
}

// Everything deleted, every other one deferred, then one compaction: no
// data counted and an empty index.
void delete_everything(maint_store &s, std::map<std::vector<uint8_t>, model_blob> &model,
                       std::set<std::vector<uint8_t>> &gone) {
  bool defer = false;
  for (const auto &[tag, m] : model) {
    ASSERT_EQ(maint_text(defer ? s.remove_deferred(tag, 0) : s.remove(tag, 0)), "");
    gone.insert(tag);
    defer = !defer;
  }
  model.clear();
  uint64_t reclaimed = 0;
  ASSERT_EQ(maint_text(s.compact(&reclaimed)), "");
  check_model(s, model, gone);
  EXPECT_EQ(s.statistic(BP_STAT_DATA_BYTES), 0);
  EXPECT_EQ(s.statistic(BP_STAT_DATA_BLOCKLETS), 0);
  EXPECT_EQ(s.index_entries(), 0u);
}

TEST(DeleteCompactEngine, AgainstTheModelAfterEveryBatchDownToAnEmptyStore) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  maint_store s(dir.path() + "/store/");
  // Compactions with two "compact_cluster" workers.
  s.create([](bp_settings_t *settings) { bp_settings_set(settings, BP_SETTING_COMPACT_THREAD_COUNT, 2); });
  s.open();
  ASSERT_EQ(s.close(), "");
  const uint64_t empty_du = maint_du(s.root());
  const uint64_t empty_index_du = maint_du(s.root() + "index");
  bool ok = false;
  const std::string empty_listing = bp_test_run("cd '" + s.root() + "' && du -ak . | sort -k2", &ok);

  s.open();
  blob_maker make(66);
  std::map<std::vector<uint8_t>, model_blob> model;
  std::set<std::vector<uint8_t>> gone;
  const int batches = kFull ? 40 : 8;
  uint64_t reclaimed_total = 0;
  for (int batch = 0; batch < batches; ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    for (int i = 0; i < 5; ++i) {
      const std::string bytes = make.next();
      const int32_t refs = 1 + static_cast<int32_t>(make.rng() % 3);
      const std::vector<uint8_t> tag = s.store(bytes, refs);
      ASSERT_FALSE(tag.empty());
      model_blob &m = model[tag];
      m.bytes = bytes;
      m.references += static_cast<uint32_t>(refs);
    }
    bool deferred = false;
    for (int i = 0; i < 3 && !model.empty(); ++i) {
      auto it = std::next(model.begin(), static_cast<long>(make.rng() % model.size()));
      // 0: every reference; else some of them.
      const uint32_t n = make.rng() % 3 == 0 ? 0 : 1 + static_cast<uint32_t>(make.rng() % it->second.references);
      const bool defer = make.rng() % 2 == 0;
      ASSERT_EQ(maint_text(defer ? s.remove_deferred(it->first, n) : s.remove(it->first, n)), "");
      deferred = deferred || defer;
      if (n == 0 || n >= it->second.references) {
        gone.insert(it->first);
        model.erase(it);
      } else {
        it->second.references -= n;
      }
    }
    check_model(s, model, gone);
    if (batch % 2 == 1 || deferred) {
      uint64_t reclaimed = 0;
      ASSERT_EQ(maint_text(s.compact(&reclaimed)), "");
      reclaimed_total += reclaimed;
      check_model(s, model, gone);
    }
    if (batch == batches / 2) {
      ASSERT_EQ(s.close(), "");
      s.open();
      check_model(s, model, gone);
    }
  }
  EXPECT_GT(reclaimed_total, 0u);
  const uint64_t peak_du = maint_du(s.root());
  {
    SCOPED_TRACE("first round");
    delete_everything(s, model, gone);
  }
  ASSERT_EQ(s.close(), "");
  const uint64_t after_du = maint_du(s.root());
  // Again from empty: the space the first round left is used again.
  s.open();
  for (int i = 0; i < 10; ++i) {
    const std::string bytes = make.next();
    const std::vector<uint8_t> tag = s.store(bytes, 1);
    model[tag] = model_blob{bytes, 1};
  }
  const uint64_t again_peak_du = maint_du(s.root());
  delete_everything(s, model, gone);
  ASSERT_EQ(s.close(), "");
  const uint64_t again_du = maint_du(s.root());
  std::printf("du (KiB): empty store %llu; stored %llu, everything deleted and compacted %llu; stored again %llu, "
              "deleted and compacted again %llu; cluster bodies hold %llu bytes\n",
              static_cast<unsigned long long>(empty_du), static_cast<unsigned long long>(peak_du),
              static_cast<unsigned long long>(after_du), static_cast<unsigned long long>(again_peak_du),
              static_cast<unsigned long long>(again_du), static_cast<unsigned long long>(body_bytes(s.root())));
  // Reopened and closed with nothing stored: the files an open makes.
  s.open();
  ASSERT_EQ(s.close(), "");
  const uint64_t reopened_du = maint_du(s.root());
  std::printf("du (KiB): reopened empty %llu\n", static_cast<unsigned long long>(reopened_du));
  const std::string listing =
      "empty store:\n" + empty_listing + "now:\n" + bp_test_run("cd '" + s.root() + "' && du -ak . | sort -k2", &ok);
  // No data is left on disk: the close of the emptied store put its
  // clusters, index, BLOB sub-trees and journal files back to a new
  // store's (what an open makes, such as the sub-tree's journal, comes at
  // the next open), so every round ends at the empty store's disk use.
  // The slack is two file-system blocks either way: the extent block the
  // file system may or may not give a large file (BLOB heap, index data)
  // whose extents it could not keep in the inode.
  const uint64_t slack_kib = 8;
  EXPECT_EQ(body_bytes(s.root()), 0u) << listing;
  EXPECT_LE(maint_du(s.root() + "index"), empty_index_du + slack_kib) << listing;
  EXPECT_LE(after_du, empty_du + slack_kib) << listing;
  EXPECT_LE(again_du, empty_du + slack_kib) << listing;
  EXPECT_LE(reopened_du, empty_du + slack_kib) << listing;
  EXPECT_GE(reopened_du + slack_kib, empty_du) << listing;
}

}  // namespace
