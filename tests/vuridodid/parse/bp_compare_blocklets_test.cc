// Blocklet comparison over an in-memory cluster view: by stored hash and
// by bytes, missing blocklets, check-out failures, and every cluster
// checked back in.
#include "vuridodid/lib/parse/bp_compare_blocklets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Supplies the operations of a cluster view from a map of small structs, then runs blocklet
// comparisons through it. The fixture's compare calls compare_blocklet_data, which reaches the
// fake clusters through the kOps table: check out, find the slot, use its hash or bytes, check in.
// The hash is stored beside the data and not computed from it, so two blocklets can share a hash
// and differ in bytes. FakeView counts the check-outs and check-ins, and the tests compare the
// two.
struct FakeBlocklet {
  uint64_t key;
  std::vector<uint8_t> hash;
  std::string data;
};

struct FakeCluster {
  std::vector<FakeBlocklet> blocklets;
};

// A failed check-out is not counted in out, whereas a failed check-in is counted in in, so the two
// still balance when fail_check_in is set.
struct FakeView {
  std::map<uint64_t, FakeCluster> clusters;
  int out = 0, in = 0;
  bool fail_check_in = false;
};

// An unknown number returns an error and leaves both the count and *cluster alone. The pointer
// given out refers to the map's own element, so the cluster must stay in the map while it is
// checked out.
error_stack_t *check_out(void *view, log_t *, uint64_t number, bool, void **cluster) {
  auto *v = static_cast<FakeView *>(view);
  auto it = v->clusters.find(number);
  if (it == v->clusters.end()) return es_new(10001, "Cluster %lu is corrupt.", (unsigned long)number);
  ++v->out;
  *cluster = &it->second;
  return nullptr;
}

error_stack_t *check_in(void *view, void *) {
  auto *v = static_cast<FakeView *>(view);
  ++v->in;
  return v->fail_check_in ? es_new(11, "Check-in failed.") : nullptr;
}

// The slot is the index in the vector, and -1 means that the key is absent. The accessors below
// index with it unchecked, so they need a slot that was found.
int64_t find(void *cluster, uint64_t key) {
  auto *c = static_cast<FakeCluster *>(cluster);
  for (size_t i = 0; i < c->blocklets.size(); ++i)
    if (c->blocklets[i].key == key) return int64_t(i);
  return -1;
}

uint64_t length_of(void *cluster, int64_t slot) {
  return static_cast<FakeCluster *>(cluster)->blocklets[size_t(slot)].data.size();
}

const uint8_t *hash_of(void *cluster, int64_t slot) {
  return static_cast<FakeCluster *>(cluster)->blocklets[size_t(slot)].hash.data();
}

// Refuses a length other than the stored one before copying, so the buffer is written in full or
// not at all.
error_stack_t *read_blocklet(void *cluster, log_t *, int64_t slot, void *buffer, uint64_t length) {
  const std::string &d = static_cast<FakeCluster *>(cluster)->blocklets[size_t(slot)].data;
  if (length != d.size()) return es_new(6, "Length.");
  memcpy(buffer, d.data(), length);
  return nullptr;
}

// Filled by position, so the order must follow the members of the ops struct.
const bp_cluster_view_ops_t kOps = {check_out, check_in, find, length_of, hash_of, read_blocklet};

class CompareBlocklets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Labels and not real digests: 16 bytes of 1 and 16 bytes of 2. Blocklet 201 shares h1 with
    // 100 and 200 although its bytes differ.
    const std::vector<uint8_t> h1(16, 1), h2(16, 2);
    fake.clusters[1].blocklets = {{100, h1, "alpha"}, {101, h2, "beta"}};
    fake.clusters[2].blocklets = {{200, h1, "alpha"}, {201, h1, "gamma"}, {202, h2, ""}};
  }
  // Returns the verdict and, if asked, the error as text, empty on success. The text is copied out
  // before the error is freed.
  bool compare(bool bytes, uint64_t ca, uint64_t ka, uint64_t cb, uint64_t kb,
               std::string *error = nullptr) {
    // Preset to true, so the check after a failure proves that the call itself set it to false.
    bool equal = true;
    error_stack_t *e = compare_blocklet_data(SF_MD5, &view, nullptr, bytes, ca, ka, cb, kb, &equal);
    if (error != nullptr) *error = e == nullptr ? "" : es_text(e, ES_LAYOUT_LINE);
    if (e != nullptr) {
      EXPECT_FALSE(equal);
    }
    es_free(e);
    return equal;
  }
  FakeView fake;
  // Holds the address of the fake above, so changes a test makes to the fake show through the
  // view.
  bp_cluster_view_t view{&kOps, &fake};
};

TEST_F(CompareBlocklets, ByHashAndByBytes) {
  struct Case {
    bool bytes;
    uint64_t ca, ka, cb, kb;
    bool equal;
  } cases[] = {
      {false, 1, 100, 2, 200, true},   // same hash, same bytes
      {true, 1, 100, 2, 200, true},
      {false, 1, 100, 2, 201, true},   // same hash, other bytes
      {true, 1, 100, 2, 201, false},
      {false, 1, 100, 1, 101, false},  // other hash
      {true, 9, 5, 9, 5, true},        // same cluster and key: nothing read
  };
  for (const Case &c : cases) {
    fake.out = fake.in = 0;
    std::string error;
    EXPECT_EQ(compare(c.bytes, c.ca, c.ka, c.cb, c.kb, &error), c.equal) << c.ka << " " << c.kb;
    EXPECT_EQ(error, "");
    EXPECT_EQ(fake.out, fake.in);
    // Each blocklet has its own check-out, even when both are in cluster 1. Identical references
    // need none, which is why cluster 9 in the last row need not exist.
    EXPECT_EQ(fake.out, c.ca == c.cb && c.ka == c.kb ? 0 : 2);
  }
}

TEST_F(CompareBlocklets, Failures) {
  std::string error;
  for (bool bytes : {false, true}) {
    fake.out = fake.in = 0;
    // Cluster 1 exists but key 999 does not, so the check-out succeeds and the lookup fails. The
    // cluster still has to be checked in.
    EXPECT_FALSE(compare(bytes, 1, 999, 2, 200, &error));
    EXPECT_NE(error.find("BLOB or blocklet data is missing or corrupt."), std::string::npos);
    // The two modes put different codes in the text, which shows which path reported the error.
    EXPECT_NE(error.find(bytes ? "3EDE42C1" : "62649B2E"), std::string::npos);
    EXPECT_EQ(fake.out, 1);  // the second is not read
    EXPECT_EQ(fake.in, 1);
    // Here the check-out itself fails, and its own message must survive in the error.
    EXPECT_FALSE(compare(bytes, 7, 1, 2, 200, &error));
    EXPECT_NE(error.find("Cluster 7 is corrupt."), std::string::npos);
    // The two blocklets are equal in both modes, so a false answer can only come from the failed
    // check-in.
    fake.fail_check_in = true;
    EXPECT_FALSE(compare(bytes, 1, 100, 2, 200, &error));
    EXPECT_NE(error.find("Check-in failed."), std::string::npos);
    fake.fail_check_in = false;
  }
  error_stack_t *e = nullptr;
  rope_t *r = rope_create_str("");
  e = bp_compare_blocklets_read_data(&view, nullptr, 1, 101, r);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(std::string(rope_str(r)), "beta");
  rope_destroy(r);
  uint8_t hash[16];
  // Blocklet 202 has no data, yet its stored hash is still returned. The last byte is looked at to
  // show that the copy reaches the end of the 16.
  e = bp_compare_blocklets_read_hash(SF_MD5, &view, nullptr, 2, 202, hash);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(hash[15], 2);
  e = bp_compare_blocklets_read_hash(SF_MD5, &view, nullptr, 2, 1, hash);
  EXPECT_EQ(es_get_code(e), 6);
  es_free(e);
}

}  // namespace
