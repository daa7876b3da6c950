// Damaged clusters: random byte flips and truncations of header images and
// bodies (and wholly random ones), then load, attach, verify and
// reconstruct: every intact blocklet comes back with its bytes, a lost
// referenced one becomes a placeholder, and nothing asserts or reads past
// its buffer (ASan+UBSan). Also the reconstruction's own cases: a header
// that lost its records, one bad compressed element among good ones, and
// padding that is never data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"

namespace {

// Running as a global's initialiser brings the library up before gtest enters a test. The constant
// has internal linkage, so this file starts the library for itself.
const bool kStarted = bp_test_start_library();

// This is the undamaged reference. Each entry keeps the plain data next to the place of its
// element in the body, so a test can damage one chosen blocklet and later compare bytes.
struct original_t {
  std::vector<uint8_t> image;  // whole header image
  std::vector<uint8_t> body;   // padded body
  struct entry {
    cluster_test_blocklet blocklet;
    uint32_t offset, element;
  };
  std::vector<entry> entries;
};

// A cluster of the tar's blocklets, every one referenced.
original_t make_original(cluster_world &w, uint64_t tar_bytes) {
  original_t o;
  bp_cluster_t *c = bp_cluster_init(9, true, w.settings, w.states);
  for (cluster_test_blocklet &b : cluster_test_cut(w.settings, cluster_test_usr_tar(tar_bytes))) {
    if (!bp_cluster_add_blocklet(c, nullptr, nullptr, b.data.data(), b.data.size(), b.data.size(),
                                 &b.hash, 0, 2, nullptr))
      break;
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, bp_cluster_get_blocklet_count(c) - 1, &info);
    o.entries.push_back({std::move(b), info.offset, info.element_length});
  }
  bp_cluster_pad_body(c);
  // The summary starts BP_CLUSTER_IMAGE_PREFIX bytes into the image and the prefix stays zero. The
  // tests below step over it with a literal 64, so the two must agree.
  o.image.assign(bp_cluster_header_image_size(w.settings, w.states), 0);
  bp_cluster_write_header_summary(c, o.image.data() + BP_CLUSTER_IMAGE_PREFIX);
  const uint8_t *bytes = bp_cluster_body_get_buffer(bp_cluster_get_body(c));
  o.body.assign(bytes, bytes + bp_cluster_get_body_length(c));
  bp_cluster_destroy(c);
  return o;
}

// The body returned here is handed on to an attach or rebuild call, and no test destroys it
// itself.
bp_cluster_body_t *body_of(const std::vector<uint8_t> &bytes) {
  bp_cluster_body_t *body = nullptr;
  EXPECT_EQ(bp_cluster_body_create_sized(nullptr, "test", bytes.size(), &body), nullptr);
  // An empty vector may have a null data pointer, and memcpy must not be given one even for zero
  // bytes. UBSan would report it.
  if (!bytes.empty()) memcpy(bp_cluster_body_get_buffer(body), bytes.data(), bytes.size());
  return body;
}

// Loads the image (when it checks) and attaches the body, rebuilding the
// header from the body when the image is bad; then a full verify. The
// cluster is complete, or null when the body could not be taken.
bp_cluster_t *recover(cluster_world &w, const std::vector<uint8_t> &image,
                      const std::vector<uint8_t> &body, bool *header_used) {
  bp_cluster_t *c = bp_cluster_init(1, false, w.settings, w.states);
  const char *failing = nullptr;
  // The guard keeps the unsigned subtraction from wrapping. An image of 64 bytes or fewer has no
  // summary at all and goes to the rebuild.
  const uint64_t summary_length = image.size() > 64 ? image.size() - 64 : 0;
  *header_used = image.size() > 64 &&
                 bp_cluster_check_header_summary(w.settings, w.states, nullptr, image.data() + 64,
                                                 summary_length, &failing) != 0 &&
                 bp_cluster_load_header(c, image.data() + 64, summary_length) == nullptr;
  error_stack_t *e;
  if (*header_used) {
    e = bp_cluster_attach_body(c, nullptr, body_of(body), true);
  } else {
    e = bp_cluster_rebuild_header(nullptr, 9, body_of(body), c, nullptr);
  }
  // Corruption is the expected outcome for damaged input and is let through. Any other error code
  // fails the test.
  if (e != nullptr && es_get_code(e) != ES_CODE_CORRUPTION) {
    ADD_FAILURE() << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
    bp_cluster_destroy(c);
    return nullptr;
  }
  es_free(e);
  // A cluster that is not complete has no usable body, so there is nothing to verify. Callers must
  // accept null as a legitimate result.
  if (!bp_cluster_is_complete(c)) {
    bp_cluster_destroy(c);
    return nullptr;
  }
  // Verifying may report corruption, yet it must still finish: the cluster counts as verified and
  // passes the deep check, with the damage turned into records that agree with each other.
  e = bp_cluster_verify(c, nullptr, nullptr, nullptr, nullptr, true, false);
  EXPECT_TRUE(e == nullptr || es_get_code(e) == ES_CODE_CORRUPTION);
  es_free(e);
  EXPECT_TRUE(bp_cluster_is_verified(c));
  bp_cluster_check(c, CHECK_DEEP);
  return c;
}

// Every entry whose element bytes are untouched comes back readable; with
// the header, every other one is at least a placeholder.
void expect_recovered(bp_cluster_t *c, const original_t &o, const std::vector<bool> &touched,
                      uint64_t kept, bool header_used) {
  bp_cluster_context_t *context = bp_cluster_context_create(c->settings, c->states);
  for (size_t k = 0; k < o.entries.size(); ++k) {
    const auto &e = o.entries[k];
    // The element must end within the kept bytes and contain no flipped one. With 1400 bytes kept,
    // an element at 1000 of length 500 ends at 1500 and counts as lost. The sum is taken in 64
    // bits so that it cannot wrap, and touched keeps the length of the uncut body.
    bool intact = uint64_t{e.offset} + e.element <= kept;
    for (uint32_t b = e.offset; intact && b < e.offset + e.element; ++b) intact = !touched[b];
    const int64_t i = bp_cluster_find_blocklet(c, &e.blocklet.hash);
    if (intact) {
      ASSERT_GE(i, 0) << "intact blocklet " << k << " lost";
      std::vector<uint8_t> out(e.blocklet.data.size());
      uint32_t length = 0;
      error_stack_t *err = bp_cluster_verify_blocklet(c, nullptr, context, static_cast<uint32_t>(i),
                                                      out.data(), out.size(), &length);
      // gtest evaluates the streamed text only on failure, so es_text is not called for a null
      // error here.
      ASSERT_EQ(err, nullptr) << k << ": " << es_text(err, ES_LAYOUT_LINE);
      EXPECT_EQ(out, e.blocklet.data) << k;
    } else if (header_used) {
      ASSERT_GE(i, 0) << "lost blocklet " << k << " left no placeholder";
      // Damage to an element does not have to make it a placeholder. The test demands that the
      // hash is still found and checks the remaining fields just for records that did become one.
      if (bp_cluster_blocklets_is_placeholder(bp_cluster_get_blocklets(c), static_cast<uint32_t>(i))) {
        bp_cluster_blocklet_info_t info;
        bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(i), &info);
        EXPECT_EQ(info.reference_count, 2u);
        EXPECT_NE(info.flags & BP_CLUSTER_BLOCKLET_DAMAGED, 0u);
      }
    }
  }
  bp_cluster_context_destroy(context);
}

class ClusterDamage : public ::testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override {
    w_.set(BP_SETTING_COMPRESSION_FUNCTION, GetParam());
    // The compression setting must be in place before this call, since it decides how the elements
    // are laid out. More than 100 entries are required because the batch test below damages
    // records up to index 71.
    o_ = make_original(w_, 3 << 20);
    ASSERT_GT(o_.entries.size(), 100u);
  }
  cluster_world w_;
  original_t o_;
};

// The 24 trials give each of the four modes six turns, with a seed that depends on the compression
// setting. What is expected follows from touched and kept alone, so the damage has to be recorded
// as it is done.
TEST_P(ClusterDamage, FlipsAndTruncationsLoseOnlyWhatTheyTouch) {
  core_capture capture;
  std::mt19937_64 rng(6 + GetParam());
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<uint8_t> image = o_.image, body = o_.body;
    std::vector<bool> touched(body.size(), false);
    uint64_t kept = body.size();
    const int mode = trial % 4;  // body flips, body cut, header hit, both
    if (mode != 2) {
      for (int k = 0, flips = 1 + static_cast<int>(rng() % 6); k < flips; ++k) {
        const uint64_t at = rng() % body.size();
        // The XOR value is 1 to 255, so a flip always changes the byte. Two flips at one place
        // could cancel out; the byte then stays marked as touched, which merely relaxes what is
        // expected of it.
        body[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        touched[at] = true;
      }
      if (mode == 1) {
        // The cut comes after the flips and may leave nothing at all. A flip beyond the cut is
        // harmless to the bookkeeping, because elements there are already lost through kept.
        kept = rng() % body.size();
        body.resize(kept);
      }
    }
    if (mode >= 2) {
      // Half of the header hits shorten the image, possibly to less than its 64-byte prefix. The
      // others flip one bit behind the prefix.
      if (rng() % 2) image.resize(rng() % image.size());
      else image[64 + rng() % (image.size() - 64)] ^= 0x40;
    }
    bool header_used = false;
    bp_cluster_t *c = recover(w_, image, body, &header_used);
    if (HasFailure()) return;
    if (mode < 2) {
      // Body damage must not cost the header, because its check looks at the image alone.
      EXPECT_TRUE(header_used);
    }
    if (c != nullptr) {
      expect_recovered(c, o_, touched, kept, header_used);
      bp_cluster_destroy(c);
    }
    if (HasFailure()) return;
  }
  // front() would be undefined on an empty list, but gtest evaluates it only when the list is not
  // empty.
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts().front();
}

TEST_P(ClusterDamage, RandomImagesAndBodiesNeverAssert) {
  core_capture capture;
  std::mt19937_64 rng(1 + GetParam());
  for (int trial = 0; trial < 12; ++trial) {
    std::vector<uint8_t> image(o_.image.size()), body(rng() % (1 << 20));
    for (uint8_t &b : image) b = static_cast<uint8_t>(rng());
    // Compressed elements begin with four 0xFF bytes. With this mix a byte is 0xFF about once in
    // four, so roughly one position in 244 looks like such a start, against one in 2^32 for
    // uniform bytes. The scan of the body therefore gets many false starts to reject.
    for (uint8_t &b : body) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
    // A summary that checks, over counts and records that are random.
    if (trial % 2) {
      // The two values run from 0 to 1199, so they fall on both sides of the default table
      // capacities of 535 and 1070.
      en_store_le32(image.data() + 64 + 4, static_cast<uint32_t>(rng() % 1200));
      en_store_le32(image.data() + 64 + 12, static_cast<uint32_t>(rng() % 1200));
    }
    bool header_used = false;
    bp_cluster_t *c = recover(w_, image, body, &header_used);
    if (c != nullptr) bp_cluster_destroy(c);
    // The original image over a random body.
    c = recover(w_, o_.image, body, &header_used);
    // The original header must load whatever the body holds, since it is judged before the body is
    // attached. All disagreement between the two then has to be settled by attaching and
    // verifying.
    EXPECT_TRUE(header_used);
    if (c != nullptr) bp_cluster_destroy(c);
  }
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts().front();
}

// The verify takes its hashes 64 records at a time (and the compressed ones
// after decompressing up to a slot count of them): a bad record is found
// wherever it falls among the batches, alone or with others.
TEST_P(ClusterDamage, ABadRecordIsFoundWhereverItFallsInTheBatches) {
  const size_t n = o_.entries.size();
  // Records 0 to 63 form the first batch of hashes and 64 opens the second, so 63 and 64 probe
  // both sides of the seam. The last index falls at the end of the final batch, and 10, 70 and 71
  // put damage in two batches at once.
  const std::vector<std::vector<size_t>> cases = {{0}, {15}, {16}, {63}, {64}, {n - 1}, {10, 70, 71}};
  for (const std::vector<size_t> &bad : cases) {
    SCOPED_TRACE(testing::PrintToString(bad));
    std::vector<uint8_t> body = o_.body;
    for (size_t k : bad) {
      ASSERT_GT(o_.entries[k].element, 44u);
      // The first 4 bytes of an element are skipped so that its content is hit and not its leading
      // word. The byte changed is at index 44 of the element, which is why the length must be
      // greater than 44.
      body[o_.entries[k].offset + 4 + 40] ^= 0x01;
    }
    bp_cluster_t *c = bp_cluster_init(1, false, w_.settings, w_.states);
    ASSERT_EQ(bp_cluster_load_header(c, o_.image.data() + 64, o_.image.size() - 64), nullptr);
    // Attaching succeeds over the bad bytes here, so the corruption comes to light in the verify
    // that follows.
    ASSERT_EQ(bp_cluster_attach_body(c, nullptr, body_of(body), false), nullptr);
    error_stack_t *e = bp_cluster_verify(c, nullptr, nullptr, nullptr, nullptr, true, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
    es_free(e);
    EXPECT_EQ(bp_cluster_get_damaged_count(c), bad.size());
    for (size_t k = 0; k < n; ++k) {
      const int64_t i = bp_cluster_find_blocklet(c, &o_.entries[k].blocklet.hash);
      ASSERT_GE(i, 0) << k;
      const bool placeholder = bp_cluster_blocklets_is_placeholder(bp_cluster_get_blocklets(c), static_cast<uint32_t>(i));
      // The comparison works both ways: a bad record must be a placeholder, and a good one in the
      // same batch must not be dragged along. Records are looked up by hash because their indexes
      // may have moved.
      EXPECT_EQ(placeholder, std::find(bad.begin(), bad.end(), k) != bad.end()) << k;
    }
    bp_cluster_destroy(c);
  }
}

// Each ClusterDamage test runs twice, with compression function 7, the default, and with 0.
INSTANTIATE_TEST_SUITE_P(Compression, ClusterDamage, ::testing::Values(int64_t{7}, int64_t{0}));

TEST(ClusterReconstruct, AHeaderWithoutRecordsIsRebuiltFromTheBody) {
  cluster_world w;
  original_t o = make_original(w, 1 << 20);
  bp_cluster_t *c = bp_cluster_init(1, false, w.settings, w.states);
  bp_cluster_body_t *body = body_of(o.body);
  // The cluster was created with the number 1 but the log speaks of 9, so the rebuild takes the
  // number from its argument. The body carries no such number to read.
  ASSERT_EQ(bp_cluster_rebuild_header(w.log.log(), 9, body, c, nullptr), nullptr);
  EXPECT_TRUE(w.log.has("Cluster header 9 was reconstructed. Cluster contains " +
                        std::to_string(o.entries.size()) + " blocklets."));
  ASSERT_EQ(bp_cluster_get_blocklet_count(c), o.entries.size());
  for (uint32_t i = 0; i < o.entries.size(); ++i) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, i, &info);
    // Reference counts live in the header alone and cannot be recovered from the body, so each
    // rebuilt record gets a stand-by count instead of its old 2.
    EXPECT_EQ(info.reference_count, 0xFFFFFFFFu) << "setting 50";
    EXPECT_NE(info.flags & BP_CLUSTER_BLOCKLET_RECONSTRUCTED, 0u);
    // The header was never loaded, so equal hashes mean they were computed again from the data
    // found in the body. Comparing by index also shows that the records follow body order.
    EXPECT_TRUE(bp_blocklet_hash_equal(&info.hash, &o.entries[i].blocklet.hash));
    EXPECT_EQ(info.offset, o.entries[i].offset);
  }
  EXPECT_NE(bp_cluster_get_status(c) & BP_CLUSTER_STATUS_BODY_SHRANK, 0);
  bp_cluster_destroy(c);
}

// One element in the middle is damaged so that there are good ones on both sides. Its four leading
// 0xFF bytes are checked first, because the case makes sense only for a compressed element.
TEST(ClusterReconstruct, OneBadCompressedElementBecomesAPlaceholder) {
  cluster_world w;
  original_t o = make_original(w, 1 << 20);
  const size_t bad = o.entries.size() / 2;
  ASSERT_EQ(en_load_le32(o.body.data() + o.entries[bad].offset), 0xFFFFFFFFu) << "compressed";
  std::vector<uint8_t> body = o.body;
  body[o.entries[bad].offset + 4 + 40] ^= 0x01;  // inside the block's body
  bp_cluster_t *c = bp_cluster_init(1, false, w.settings, w.states);
  ASSERT_EQ(bp_cluster_load_header(c, o.image.data() + 64, o.image.size() - 64), nullptr);
  ASSERT_EQ(bp_cluster_attach_body(c, nullptr, body_of(body), false), nullptr);
  error_stack_t *e = bp_cluster_verify_simple(c, w.log.log(), nullptr, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
  EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find("#D2DC47A0"), std::string::npos);
  es_free(e);
  EXPECT_TRUE(bp_cluster_is_verified(c));
  // The cluster was created as 1 and the log names 9, so loading the header replaced the number.
  EXPECT_TRUE(w.log.has("Cluster 9 contains corrupt data."));
  ASSERT_EQ(bp_cluster_get_blocklet_count(c), o.entries.size());
  const int64_t i = bp_cluster_find_blocklet(c, &o.entries[bad].blocklet.hash);
  ASSERT_EQ(i, static_cast<int64_t>(o.entries.size() - 1)) << "the placeholder comes last";
  EXPECT_TRUE(bp_cluster_blocklets_is_placeholder(bp_cluster_get_blocklets(c), static_cast<uint32_t>(i)));
  EXPECT_EQ(bp_cluster_get_damaged_count(c), 1u);
  // Every other element moved down over the lost one, in order.
  for (size_t k = 0, j = 0; k < o.entries.size(); ++k) {
    if (k == bad) continue;
    EXPECT_EQ(bp_cluster_find_blocklet(c, &o.entries[k].blocklet.hash), static_cast<int64_t>(j++));
  }
  // Repair refills it from the data.
  uint32_t index = static_cast<uint32_t>(i);
  // The index goes in by pointer because a repair may move the record. Later calls must use the
  // value it leaves behind and not the old i.
  ASSERT_TRUE(bp_cluster_repair_blocklet(c, w.log.log(), &index, o.entries[bad].blocklet.data.data(),
                                         o.entries[bad].blocklet.data.size()));
  EXPECT_TRUE(w.log.has("Repaired all referenced blocklets in cluster 9."));
  std::vector<uint8_t> out(o.entries[bad].blocklet.data.size());
  uint32_t length = 0;
  ASSERT_EQ(bp_cluster_verify_blocklet(c, nullptr, nullptr, index, out.data(), out.size(), &length),
            nullptr);
  EXPECT_EQ(out, o.entries[bad].blocklet.data);
  bp_cluster_destroy(c);
}

// The element takes 304 bytes, 4 for its length and 300 of data, so the padding to 512 is 208
// bytes. If the rebuild took any of it for data, there would be a second record, another hash or a
// corruption error.
TEST(ClusterReconstruct, PaddingIsNeverScannedAsData) {
  cluster_world w;
  w.set(BP_SETTING_COMPRESSION_FUNCTION, 0);
  bp_cluster_t *c = bp_cluster_init(3, true, w.settings, w.states);
  // Data that ends in 0xFE bytes, then the padding to 512.
  std::vector<uint8_t> data(300, 0xFE);
  data[0] = 1;
  const bp_blocklet_hash_t h = cluster_test_md5(data.data(), data.size());
  ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, data.data(), 300, 300, &h, 0, 1, nullptr));
  bp_cluster_pad_body(c);
  ASSERT_EQ(bp_cluster_get_body_length(c), 512u);
  // The copy has to be made before the cluster is destroyed, because the buffer belongs to its
  // body.
  std::vector<uint8_t> body(bp_cluster_body_get_buffer(bp_cluster_get_body(c)),
                            bp_cluster_body_get_buffer(bp_cluster_get_body(c)) + 512);
  bp_cluster_destroy(c);
  c = bp_cluster_init(1, false, w.settings, w.states);
  error_stack_t *e = bp_cluster_rebuild_header(nullptr, 3, body_of(body), c, nullptr);
  EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  ASSERT_EQ(bp_cluster_get_blocklet_count(c), 1u);
  EXPECT_EQ(bp_cluster_find_blocklet(c, &h), 0);
  EXPECT_EQ(bp_cluster_get_body_length(c), 512u);
  bp_cluster_destroy(c);
}

}  // namespace

namespace {

// Compression is off and the body small, so the space left can be worked out by hand. The cluster
// is shared with the helpers and destroyed in TearDown, so tests must not destroy it.
class ClusterRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.set(BP_SETTING_COMPRESSION_FUNCTION, 0);
    w_.set(BP_SETTING_CLUSTER_BODY_SIZE, 65536);
    c_ = bp_cluster_init(8, true, w_.settings, w_.states);
  }
  void TearDown() override { bp_cluster_destroy(c_); }
  // The pattern repeats after 256 bytes and starts at the seed, so different seeds give different
  // data and therefore different hashes.
  std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
  }
  void add(const std::vector<uint8_t> &data) {
    const bp_blocklet_hash_t h = cluster_test_md5(data.data(), data.size());
    ASSERT_TRUE(bp_cluster_add_blocklet(c_, nullptr, nullptr, data.data(), data.size(), data.size(),
                                        &h, 0, 1, nullptr));
  }
  // The caller passes a buffer size n at least as large as the blocklet, often larger. The result
  // is cut to the reported length, so comparing it with the original checks the length along with
  // the bytes.
  std::vector<uint8_t> read(int64_t i, size_t n) {
    std::vector<uint8_t> out(n);
    uint32_t length = 0;
    error_stack_t *e = bp_cluster_verify_blocklet(c_, nullptr, nullptr, static_cast<uint32_t>(i),
                                                  out.data(), out.size(), &length);
    EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
    out.resize(length);
    return out;
  }
  cluster_world w_;
  bp_cluster_t *c_ = nullptr;
};

// The placeholder is record 0 and the kept blocklet record 1. Refilling appends the data at the
// end of the body, and the record moves with it, so the kept one becomes 0 and the repaired one 1.
TEST_F(ClusterRepair, APlaceholderIsRefilledAtTheEndOfTheBody) {
  const std::vector<uint8_t> lost = bytes(3000, 1), kept = bytes(2000, 2);
  const bp_blocklet_hash_t h = cluster_test_md5(lost.data(), lost.size());
  ASSERT_TRUE(bp_cluster_add_placeholder_hash(c_, nullptr, lost.size(), bp_blocklet_hash_bytes(&h),
                                              false, 3));
  add(kept);
  // Starting at -2 makes sure that the index seen afterwards was written by the call, since it is
  // neither a valid index nor the -1 for not found.
  int64_t index = -2;
  bool repaired = false;
  bp_cluster_find_and_repair(c_, w_.log.log(), &index, &h, lost.data(), lost.size(), &repaired);
  EXPECT_TRUE(repaired);
  EXPECT_EQ(index, 1) << "moved last";
  EXPECT_EQ(read(index, 4000), lost);
  EXPECT_EQ(read(0, 4000), kept);
  EXPECT_EQ(bp_cluster_get_damaged_count(c_), 0u);
  EXPECT_TRUE(w_.log.has("Repaired all referenced blocklets in cluster 8."));
  bp_cluster_check(c_, CHECK_DEEP);
  // An intact blocklet counts as repaired; an unknown hash is not found.
  bp_cluster_find_and_repair(c_, nullptr, &index, &h, lost.data(), lost.size(), &repaired);
  EXPECT_TRUE(repaired);
  const bp_blocklet_hash_t other = cluster_test_md5("x", 1);
  // The flag is still true from the call before, so this also shows that a failed search writes
  // false rather than leaving the flag alone.
  bp_cluster_find_and_repair(c_, nullptr, &index, &other, "x", 1, &repaired);
  EXPECT_EQ(index, -1);
  EXPECT_FALSE(repaired);
}

// The block is made the way a cluster stores it: a 4-byte little-endian length, then the data,
// compressed together. The last argument of the repair is the data length of 5000, without those 4
// bytes.
TEST_F(ClusterRepair, FromACompressedBlockOfAnotherCluster) {
  const std::vector<uint8_t> lost(5000, 'z');
  const bp_blocklet_hash_t h = cluster_test_md5(lost.data(), lost.size());
  ASSERT_TRUE(bp_cluster_add_placeholder_hash(c_, nullptr, lost.size(), bp_blocklet_hash_bytes(&h),
                                              false, 1));
  std::vector<uint8_t> element(5004), block(6000);
  en_store_le32(element.data(), 5000);
  memcpy(element.data() + 4, lost.data(), lost.size());
  size_t n = 0;
  ASSERT_EQ(compress_one_block(COMPRESS_LZ_JB, 2, element.data(), element.size(), block.data(),
                               block.size(), &n),
            nullptr);
  uint32_t index = 0;
  // A wrong length and a changed block must both be refused without spoiling the placeholder,
  // since the same record is then repaired by the third attempt. The second XOR with 1 puts the
  // byte back. The byte at 40 must lie within the n bytes passed for the middle case to mean
  // anything.
  EXPECT_FALSE(bp_cluster_repair_from_element(c_, nullptr, &index, block.data(), n, 4999));
  block[40] ^= 1;
  EXPECT_FALSE(bp_cluster_repair_from_element(c_, nullptr, &index, block.data(), n, 5000));
  block[40] ^= 1;
  EXPECT_TRUE(bp_cluster_repair_from_element(c_, nullptr, &index, block.data(), n, 5000));
  EXPECT_EQ(read(index, 6000), lost);
}

// Three elements of 20004 bytes fill 60012 of the 65536, which leaves 5524. The lost blocklet
// would need 8004, so its repair cannot fit, while its placeholder could still be added because it
// takes no body space.
TEST_F(ClusterRepair, WrongLengthsAndNoRoomFailWithTheirTexts) {
  std::vector<uint8_t> big = bytes(20000, 3);
  for (int k = 0; k < 3; ++k) {
    // Changing the first byte gives each of the three its own hash, so they are three distinct
    // blocklets.
    big[0] = static_cast<uint8_t>(k);
    add(big);
  }
  const std::vector<uint8_t> lost = bytes(8000, 4);
  const bp_blocklet_hash_t h = cluster_test_md5(lost.data(), lost.size());
  ASSERT_TRUE(bp_cluster_add_placeholder_hash(c_, nullptr, lost.size(), bp_blocklet_hash_bytes(&h),
                                              false, 1));
  uint32_t index = 3;
  // 7999 bytes would not fit either, yet the text is about the length, so the length is compared
  // before the space is looked at.
  EXPECT_FALSE(bp_cluster_repair_blocklet(c_, w_.log.log(), &index, lost.data(), 7999));
  EXPECT_TRUE(w_.log.has("Failed to repair blocklet in cluster 8. Length is different!"));
  EXPECT_FALSE(bp_cluster_repair_blocklet(c_, w_.log.log(), &index, lost.data(), lost.size()));
  EXPECT_TRUE(w_.log.has("Cluster body 8 does not have space to repair placeholder blocklet."));
  // Both refusals leave the placeholder counted as damaged, so it can still be repaired by a later
  // call that has room.
  EXPECT_EQ(bp_cluster_get_damaged_count(c_), 1u);
}

}  // namespace

namespace {

// Found by the fuzz target: meta-data magics a few bytes apart made two
// runs of the third pass overlap, and laying the elements out asserted.
TEST(ClusterReconstruct, MetaDataRunsNeverOverlap) {
  // These bytes are the input that reproduces the overlap, so their values and order must stay as
  // they are.
  const uint8_t body[] = {0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0xe9, 0x1a, 0x39, 0x91, 0x93, 0x01,
                          0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0xe9, 0x1a, 0x39, 0x91, 0x3a, 0xfe,
                          0x39, 0x91, 0xff, 0xff, 0xa3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xb8, 0xff, 0x40, 0xff, 0xd4};
  core_capture capture;
  cluster_world w;
  bp_cluster_t *c = bp_cluster_init(1, false, w.settings, w.states);
  bp_cluster_body_t *b = nullptr;
  // The body is exactly as long as the array, so a scan that runs past the end leaves the buffer
  // and can be seen by ASan.
  ASSERT_EQ(bp_cluster_body_create_sized(nullptr, "test", sizeof body, &b), nullptr);
  memcpy(bp_cluster_body_get_buffer(b), body, sizeof body);
  error_stack_t *e = bp_cluster_rebuild_header(nullptr, 3, b, c, nullptr);
  // Either outcome, success or corruption, must leave a cluster whose records agree with its body,
  // so both get the deep check.
  if (e == nullptr || es_get_code(e) == ES_CODE_CORRUPTION) bp_cluster_check(c, CHECK_DEEP);
  es_free(e);
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts().front();
  bp_cluster_destroy(c);
}

}  // namespace
