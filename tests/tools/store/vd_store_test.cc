// The simple store: its record codec against hostile text, BLOBs stored
// twice, both tag algorithms, and the seam's queries on a reopened store.
#include "tools/store/vd_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/handle/bp_local_store.h"
#include "vuridodid/lib/handle/bp_settings.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::vector<uint8_t> bytes_of(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(VdStore, RecordRoundTripAndHostileText) {
  vd_store_blob_t b;
  b.tag_hex = "00ff";
  b.references = 3;
  b.length = 30;
  b.blocklets = {{"aa", 10}, {"bb", 20}};
  std::string text = vd_store_encode_blob(b);
  vd_store_blob_t got;
  ASSERT_TRUE(vd_store_decode_blob(text, &got));
  EXPECT_EQ(got.blocklets.size(), 2u);
  EXPECT_EQ(got.references, 3u);
  const char *bad[] = {"", "vd-store-blob 2\n", "vd-store-blob 1\ntag ../x\n",
                       "vd-store-blob 1\ntag aa\nreferences 1\nlength 5\nblocklets 99999999\n",
                       "vd-store-blob 1\ntag aa\nreferences 1\nlength 5\nblocklets 1\nzz 5\n",
                       "vd-store-blob 1\ntag aa\nreferences 1\nlength 6\nblocklets 1\naa 5\n",
                       "vd-store-blob 1\ntag aa\nreferences 99999999999\nlength 0\nblocklets 0\n"};
  for (const char *t : bad) EXPECT_FALSE(vd_store_decode_blob(t, &got)) << t;
  std::mt19937 random(3);
  for (int i = 0; i < 5000; ++i) {
    std::string mutated = text;
    for (int k = 0; k < 3; ++k) mutated[random() % mutated.size()] = static_cast<char>(random());
    if (random() % 3 == 0) mutated.resize(random() % mutated.size());
    vd_store_blob_t m;
    if (vd_store_decode_blob(mutated, &m)) {
      uint64_t sum = 0;
      for (auto &x : m.blocklets) sum += x.second;
      EXPECT_EQ(sum, m.length);
    }
  }
}

TEST(VdStore, PutTwiceQueryThroughTheSeamAndTagKinds) {
  std::string data(200000, 0);
  std::mt19937 random(5);
  for (auto &c : data) c = static_cast<char>(random());
  std::string tags[2];
  for (int kind = 0; kind < 2; ++kind) {
    bp_scratch_dir dir;
    bp_settings_t *s = bp_settings_create();
    bp_settings_set(s, BP_SETTING_BLOB_TAG, kind);
    ASSERT_EQ(vd_store_init(dir.path().c_str(), s), nullptr);
    bp_settings_destroy(s);
    std::string tag, again;
    ASSERT_EQ(vd_store_put(dir.path().c_str(), data.data(), data.size(), &tag), nullptr);
    ASSERT_EQ(vd_store_put(dir.path().c_str(), data.data(), data.size(), &again), nullptr);
    EXPECT_EQ(tag, again);
    tags[kind] = tag;
    // A stranger's file in blobs/ is not a BLOB.
    std::ofstream(dir.file("blobs/not-hex")) << "x";
    std::vector<vd_store_blob_t> all;
    ASSERT_EQ(vd_store_list(dir.path().c_str(), &all), nullptr);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].references, 2u);
    void *store = nullptr;
    ASSERT_EQ(vd_store_ops.open(nullptr, dir.path().c_str(), BP_OPEN_RECOVER_BACKGROUND, &store), nullptr);
    std::vector<uint8_t> t = bytes_of(tag);
    uint32_t refs = 0, values[4];
    uint64_t length = 0;
    ASSERT_EQ(vd_store_ops.query_blob(store, t.data(), static_cast<uint32_t>(t.size()), &refs, &length, values), nullptr);
    EXPECT_EQ(refs, 2u);
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(values[0], all[0].blocklets.size());
    t[0] ^= 1;
    bool exists = true;
    ASSERT_EQ(vd_store_ops.query_blob_length(store, t.data(), static_cast<uint32_t>(t.size()), &exists, &length), nullptr);
    EXPECT_FALSE(exists);
    error_stack_t *e = vd_store_ops.query_blob(store, t.data(), static_cast<uint32_t>(t.size()), &refs, &length, values);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), 5);
    es_free(e);
    // A damaged record is an error, not a crash.
    t[0] ^= 1;
    std::ofstream(dir.file("blobs/" + tag)) << "vd-store-blob 1\ntag " << tag << "\nreferences x\n";
    e = vd_store_ops.query_blob_length(store, t.data(), static_cast<uint32_t>(t.size()), &exists, &length);
    ASSERT_NE(e, nullptr);
    es_free(e);
    vd_store_ops.close(nullptr, store);
  }
  EXPECT_NE(tags[0], tags[1]);
}

TEST(VdStore, OpenWithoutAStoreFails) {
  bp_scratch_dir dir;
  void *store = nullptr;
  error_stack_t *e = vd_store_ops.open(nullptr, dir.path().c_str(), BP_OPEN_RECOVER_BACKGROUND, &store);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10003);
  es_free(e);
}

}  // namespace
