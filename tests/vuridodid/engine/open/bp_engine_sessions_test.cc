// Eight sessions of one engine store storing at once, each on its own
// thread through the seam's parsed table: BLOBs of blocklets every session
// shares (so matches, references and new writes of one hash race in the
// index's cycle locks and the clusters) and blocklets of their own. After
// the join every BLOB reads back equal (blocklet list and cluster reads),
// every blocklet holds exactly one reference per occurrence across the
// clusters the BLOBs name, and the input statistics add up. Runs under
// TSan too.
#include "vuridodid/lib/engine/bp_engine.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/engine/local/blob_read_test_util.h"
#include "vuridodid/engine/open/engine_test_util.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_blocklets.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const int kSessions = 8, kBlobsEach = 3, kPieces = 12;

std::string bytes_of(std::mt19937 *r, size_t n) {
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>((*r)());
  return s;
}

TEST(EngineSessions, EightStoringAtOnce) {
  ASSERT_TRUE(kStarted);
  bp_scratch_dir dir;
  const std::string root = dir.path() + "/store/";
  bp_settings_t *settings = bp_settings_create();
  ASSERT_EQ(blob_read_text(bp_settings_apply_predefined("small", settings)), "");
  ASSERT_EQ(blob_read_text(bp_engine_create(root.c_str(), settings, nullptr)), "");
  bp_settings_destroy(settings);
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  void *store = nullptr;
  ASSERT_EQ(blob_read_text(ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store)), "");
  auto *v = static_cast<bp_vuridodid_t *>(store);
  const uint32_t width = static_cast<uint32_t>(bp_blob_tree_tag_width(v->blob_tree));

  // The model: shared pieces, then each BLOB's list (half shared, half its own).
  std::mt19937 r(8);
  std::vector<std::string> shared;
  for (int i = 0; i < 10; i++) shared.push_back(bytes_of(&r, 1000 + r() % 7000));
  std::vector<std::vector<std::string>> blobs(kSessions * kBlobsEach);
  std::vector<std::vector<uint8_t>> tags(blobs.size());
  uint64_t input = 0;
  for (size_t b = 0; b < blobs.size(); b++) {
    for (int i = 0; i < kPieces; i++) {
      blobs[b].push_back(r() % 2 == 0 ? shared[r() % shared.size()] : bytes_of(&r, 1000 + r() % 7000));
      input += blobs[b].back().size();
    }
    tags[b].assign(width, static_cast<uint8_t>(0x40 + b));
  }

  std::vector<std::string> failed(kSessions);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessions; t++) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kBlobsEach && failed[t].empty(); k++) {
        const size_t b = static_cast<size_t>(t * kBlobsEach + k);
        failed[t] = store_pieces_text(store, tags[b], blobs[b], 1, true, nullptr);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < kSessions; t++) EXPECT_EQ(failed[t], "") << "session " << t;

  bp_captured_log log;
  std::map<std::string, uint64_t> occurrences;
  std::map<std::string, std::set<uint32_t>> clusters;
  for (size_t b = 0; b < blobs.size(); b++) {
    const store_readback back = store_read(v, log.log(), tags[b]);
    ASSERT_TRUE(back.found) << b;
    std::string whole;
    for (const std::string &p : blobs[b]) whole += p;
    EXPECT_EQ(std::string(back.bytes.begin(), back.bytes.end()), whole) << "BLOB " << b;
    ASSERT_EQ(back.clusters.size(), blobs[b].size());
    for (size_t i = 0; i < blobs[b].size(); i++) {
      occurrences[blobs[b][i]]++;
      clusters[blobs[b][i]].insert(back.clusters[i]);
    }
  }
  signature_t *sg = sg_create(v->hash_function);
  for (const auto &x : occurrences) {
    uint8_t hash[SF_MAX_WIDTH];
    sg_compute(sg, x.first.data(), x.first.size(), hash);
    bp_blocklet_hash_t h;
    bp_blocklet_hash_init(&h, hash, v->hash_width);
    uint64_t held = 0;
    for (uint32_t n : clusters[x.first]) {
      bp_cluster_t *c = nullptr;
      EXPECT_EQ(blob_read_text(bp_cluster_cache_check_out(v->cluster_cache, log.log(), n, 0, &c)), "");
      if (c == nullptr) continue;
      const int64_t k = bp_cluster_find_blocklet(c, &h);
      if (k >= 0) {
        bp_cluster_blocklet_info_t info;
        bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
        held += info.reference_count;
      }
      EXPECT_EQ(blob_read_text(bp_cluster_cache_check_in(v->cluster_cache, log.log(), c)), "");
    }
    EXPECT_EQ(held, x.second) << "a blocklet of " << x.first.size() << " bytes";
  }
  sg_destroy(sg);
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_INPUT_BLOBS), static_cast<int64_t>(blobs.size()));
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_INPUT_BYTES), static_cast<int64_t>(input));
  EXPECT_EQ(blob_read_text(ops->close(nullptr, store, true)), "");
}

}  // namespace
