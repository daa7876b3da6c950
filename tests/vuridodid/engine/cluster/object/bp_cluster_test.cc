// The cluster object against a std::map model, filled with the blocklets
// of a tar of /usr/include (compression on and off): adds, finds by hash
// and prefix, reference counts with saturation and untrust, compaction and
// truncation agree with the model after every step; and the add rules
// (refused prefixes, the compression decision, room and Skip Reuse).
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// The initializer runs with the other static objects, before gtest starts a test, so the tests
// below can rely on the call having been made. The value itself is not read.
const bool kStarted = bp_test_start_library();

// The length is passed explicitly because a hash may contain zero bytes, which would otherwise cut
// the string short. Maps keyed this way are ordered by hash bytes, not by blocklet index.
std::string key(const bp_blocklet_hash_t &h) {
  return std::string(reinterpret_cast<const char *>(bp_blocklet_hash_bytes(&h)), 16);
}

// What one blocklet must look like: bytes holds the uncompressed data, and refs the count the
// cluster should report, capped at the tenure threshold.
struct model_entry {
  std::vector<uint8_t> bytes;
  uint32_t refs;
  bp_blocklet_hash_t hash;
};

// The cluster as the model says it must be: its live blocklets with their
// bytes and counts, and the hashes compaction or truncation dropped.
struct model_t {
  // An entry moves from live to dropped when its blocklet is compacted or truncated away, so a key
  // is in one map at a time.
  std::map<std::string, model_entry> live;
  std::map<std::string, bp_blocklet_hash_t> dropped;
};

// The parameter is the value of the compression function setting. With 0 the cluster must store
// plain elements, so the test body branches on it.
class ClusterModel : public ::testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override {
    // Settings go in before bp_cluster_init and the context are given them. The tenure threshold
    // of 6 must stay equal to max in the test body, which models saturation with it.
    w_.set(BP_SETTING_COMPRESSION_FUNCTION, GetParam());
    w_.set(BP_SETTING_BLOCKLET_TENURE_THRESHOLD, 6);
    blocklets_ = cluster_test_cut(w_.settings, cluster_test_usr_tar(4 << 20));
    ASSERT_GT(blocklets_.size(), 100u);
    c_ = bp_cluster_init(7, true, w_.settings, w_.states);
    context_ = bp_cluster_context_create(w_.settings, w_.states);
  }
  void TearDown() override {
    bp_cluster_context_destroy(context_);
    bp_cluster_destroy(c_);
  }

  // Every live model blocklet found by hash and prefix with its count and,
  // for a complete cluster, its bytes; every dropped one a compacted record.
  void expect_model() {
    // Equal counts, together with every model entry being found below, prove that the cluster
    // holds no blocklet the model lacks.
    ASSERT_EQ(bp_cluster_get_blocklet_count(c_), m_.live.size());
    uint32_t unreferenced = 0;
    for (const auto &kv : m_.live) {
      const model_entry &e = kv.second;
      const int64_t i = bp_cluster_find_blocklet(c_, &e.hash);
      ASSERT_GE(i, 0);
      EXPECT_EQ(bp_cluster_find_blocklet_by_prefix(c_, bp_blocklet_hash_key(&e.hash)), i);
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_blocklet_info(c_, static_cast<uint32_t>(i), &info);
      EXPECT_EQ(info.reference_count, e.refs);
      EXPECT_EQ(info.data_length, e.bytes.size());
      unreferenced += e.refs == 0;
      // Once the body has been detached there are no bytes to verify, so only the header's fields
      // are compared from then on.
      if (!bp_cluster_is_complete(c_)) continue;
      // One byte more than expected is offered, so a blocklet that comes out one byte too long
      // still fits and fails the comparison instead of being cut to the right size.
      std::vector<uint8_t> out(e.bytes.size() + 1);
      uint32_t length = 0;
      error_stack_t *err = bp_cluster_verify_blocklet(c_, nullptr, context_, static_cast<uint32_t>(i),
                                                      out.data(), out.size(), &length);
      // A fatal assertion only leaves this helper, not the test that called it, which is why the
      // loops in the test look at HasFailure() after each call.
      ASSERT_EQ(err, nullptr) << es_text(err, ES_LAYOUT_LINE);
      out.resize(length);
      EXPECT_EQ(out, e.bytes);
    }
    EXPECT_EQ(bp_cluster_get_unreferenced_count(c_), unreferenced);
    ASSERT_EQ(bp_cluster_get_compacted_count(c_), m_.dropped.size());
    // The compacted records are gathered by key because their order is not part of the check. With
    // the sizes equal and each dropped key present, the two sets are the same.
    std::map<std::string, bp_blocklet_hash_t> seen;
    for (uint32_t k = 0; k < bp_cluster_get_compacted_count(c_); ++k) {
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_compacted_info(c_, k, &info);
      seen[key(info.hash)] = info.hash;
    }
    for (const auto &kv : m_.dropped) EXPECT_EQ(seen.count(kv.first), 1u);
    bp_cluster_check(c_, CHECK_DEEP);
  }

  // Looked up afresh each time, since compaction and truncation change which blocklets exist. Pass
  // only live entries: a miss returns -1, which the cast would turn into 4294967295.
  uint32_t index_of(const model_entry &e) {
    return static_cast<uint32_t>(bp_cluster_find_blocklet(c_, &e.hash));
  }

  // Applies to the model what compaction or truncation does to the cluster, so call it after
  // either one and before expect_model(). The hash is copied out before erase() destroys the
  // entry, and erase() supplies the next iterator.
  void drop_unreferenced() {
    for (auto it = m_.live.begin(); it != m_.live.end();) {
      if (it->second.refs == 0) {
        m_.dropped[it->first] = it->second.hash;
        it = m_.live.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Declared first and therefore destroyed last. The cluster and the context are made from its
  // settings and states, and TearDown frees both while it still exists.
  cluster_world w_;
  std::vector<cluster_test_blocklet> blocklets_;
  bp_cluster_t *c_ = nullptr;
  bp_cluster_context_t *context_ = nullptr;
  model_t m_;
};

TEST_P(ClusterModel, AddsCountsCompactionAndTruncationAgreeWithTheModel) {
  // Lives for the whole test, so the last line can require that no step, not even the deliberate
  // underflow, raised an assertion.
  core_capture capture;
  // A fixed seed per parameter keeps a failing run repeatable: 63 with compression 7 and 56 with
  // 0.
  std::mt19937_64 rng(56 + GetParam());
  const uint32_t max = 6;
  // Declared outside the loop because its final value tells whether every blocklet was taken or an
  // add was refused first.
  size_t next = 0;
  for (; next < blocklets_.size(); ++next) {
    const cluster_test_blocklet &b = blocklets_[next];
    // Counts start at 0, 1 or 2, so some blocklets are unreferenced from the beginning.
    const uint32_t refs = static_cast<uint32_t>(rng() % 3);
    if (!bp_cluster_add_blocklet(c_, w_.statistics, nullptr, b.data.data(), b.data.size(),
                                 b.data.size(), &b.hash, 0, refs, nullptr))
      break;
    // A second add of the same hash is refused while there is room.
    ASSERT_FALSE(bp_cluster_add_blocklet(c_, nullptr, nullptr, b.data.data(), b.data.size(),
                                         b.data.size(), &b.hash, 0, 1, nullptr));
    m_.live[key(b.hash)] = {b.data, refs, b.hash};
    // The full comparison visits every live blocklet, so it runs at adds 0, 25, 50 and so on to
    // keep the filling from growing quadratically slower.
    if (next % 25 == 0) {
      expect_model();
      if (HasFailure()) return;
    }
  }
  expect_model();
  uint32_t compressed = 0;
  for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c_); ++i)
    compressed += bp_cluster_blocklets_has_flag(bp_cluster_get_blocklets(c_), i,
                                                BP_CLUSTER_BLOCKLET_COMPRESSED);
  if (GetParam() != 0) {
    EXPECT_EQ(next, blocklets_.size()) << "4 MiB fit a compressed cluster";
    EXPECT_GT(compressed, bp_cluster_get_blocklet_count(c_) / 2);
  } else {
    EXPECT_EQ(compressed, 0u);
  }

  // Counts: increments saturate at the tenure threshold, decrements of a
  // saturated count do nothing.
  for (int step = 0; step < 2000; ++step) {
    // Picks a random entry in hash order. The map is never empty here, because the first pass of
    // the filling loop would have left nothing for the modulo otherwise.
    auto it = m_.live.begin();
    std::advance(it, static_cast<long>(rng() % m_.live.size()));
    model_entry &e = it->second;
    const uint32_t i = index_of(e);
    if (rng() % 2 == 0) {
      const uint32_t by = 1 + static_cast<uint32_t>(rng() % 3);
      const uint32_t got = bp_cluster_increment_reference_count(w_.statistics, nullptr, c_, i, by);
      // With a count of 5 and an increment of 3 the sum 8 is capped to 6. An entry already at 6 is
      // left alone, and the cluster must return the same number.
      if (e.refs < max) e.refs = std::min(e.refs + by, max);
      ASSERT_EQ(got, e.refs);
    } else if (e.refs > 0) {
      const uint32_t got = bp_cluster_decrement_reference_count(nullptr, c_, w_.statistics, i, 1, nullptr);
      // A count of 6 stays 6, since a saturated count no longer says how many references there
      // are. Entries at 0 skip the decrement entirely: going below zero distrusts the whole
      // cluster, which is left to the end of the test.
      if (e.refs < max) e.refs -= 1;
      ASSERT_EQ(got, e.refs);
    }
    if (step % 200 == 0) {
      expect_model();
      if (HasFailure()) return;
    }
  }
  for (auto &kv : m_.live)
    if (rng() % 3 == 0) {
      // Setting a count is not bound by saturation, so even entries at 6 drop to 0 here. This
      // gives compaction something to remove.
      kv.second.refs = 0;
      bp_cluster_set_reference_count(w_.statistics, nullptr, c_, index_of(kv.second), 0);
    }
  expect_model();

  // Compaction drops the unreferenced ones and leaves 0xFD past the end.
  uint64_t unreferenced_bytes = bp_cluster_header_get_unreferenced_bytes(bp_cluster_get_header(c_));
  uint64_t reclaimed = 0;
  ASSERT_EQ(bp_cluster_compact(c_, w_.statistics, &reclaimed, nullptr), nullptr);
  // The expected figure was read from the header before compacting, because the unreferenced
  // blocklets it counts are gone afterwards.
  EXPECT_EQ(reclaimed, unreferenced_bytes);
  drop_unreferenced();
  expect_model();
  const bp_cluster_body_t *body = bp_cluster_get_body(c_);
  // Samples every 97th byte between the end of the data and the end of the buffer, enough to
  // notice a tail that was not filled.
  for (uint64_t at = bp_cluster_get_body_length(c_); at < bp_cluster_body_get_length(body); at += 97)
    ASSERT_EQ(bp_cluster_body_get_buffer(body)[at], BP_CLUSTER_COMPACT_FILL) << at;

  // Truncation of the header-only cluster: the unreferenced tail only.
  bp_cluster_set_clean(c_);
  // Detaching hands the body to the caller, who destroys it. The cluster lives on with its header
  // alone, which is the state truncation is tested in.
  bp_cluster_body_destroy(bp_cluster_detach_body(c_));
  // Maps blocklet index to model entry. The pointers stay valid while the map only changes values,
  // so they must not be used after drop_unreferenced() erases entries.
  std::vector<model_entry *> order(bp_cluster_get_blocklet_count(c_));
  for (auto &kv : m_.live) order[index_of(kv.second)] = &kv.second;
  const size_t tail = order.size() / 3;
  // Compaction has just removed every blocklet with a count of 0, so there is no unreferenced tail
  // yet.
  EXPECT_FALSE(bp_cluster_is_truncatable(c_));
  // Only the first blocklet becomes unreferenced. Truncation cuts from the end, so a hole at the
  // front must not qualify.
  bp_cluster_set_reference_count(nullptr, nullptr, c_, 0, 0);
  order[0]->refs = 0;
  EXPECT_FALSE(bp_cluster_is_truncatable(c_)) << "a referenced blocklet follows";
  // Set back to 1, whatever the count was before, and the model follows, so the first blocklet
  // survives the truncation below.
  bp_cluster_set_reference_count(nullptr, nullptr, c_, 0, 1);
  order[0]->refs = 1;
  uint64_t tail_bytes = 0;
  for (size_t k = order.size() - tail; k < order.size(); ++k) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c_, static_cast<uint32_t>(k), &info);
    // Summed before the cut, while the records can still be read by index. The element length is
    // the stored size, so this is what truncation must report as reclaimed.
    tail_bytes += info.element_length;
    bp_cluster_set_reference_count(w_.statistics, nullptr, c_, static_cast<uint32_t>(k), 0);
    order[k]->refs = 0;
  }
  EXPECT_TRUE(bp_cluster_is_truncatable(c_));
  ASSERT_EQ(bp_cluster_truncate(c_, w_.statistics, &reclaimed, nullptr), nullptr);
  EXPECT_EQ(reclaimed, tail_bytes);
  drop_unreferenced();
  expect_model();
  EXPECT_EQ(bp_cluster_get_body_length(c_), bp_cluster_get_data_end(c_));

  // A decrement below zero distrusts the cluster and the store once.
  EXPECT_EQ(bp_states_get(w_.states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 0u);
  // Finds a count strictly between 0 and 6. A saturated one would ignore the decrement and never
  // underflow.
  auto it = m_.live.begin();
  while (it->second.refs == 0 || it->second.refs >= max) ++it;
  // Takes away one more than there is, for instance 3 from a count of 2. The call must answer with
  // the saturated value 6, not with 0 or a wrapped number.
  const uint32_t got = bp_cluster_decrement_reference_count(w_.log.log(), c_, w_.statistics,
                                                            index_of(it->second),
                                                            it->second.refs + 1, nullptr);
  EXPECT_EQ(got, max);
  // Distrust raises every count in the cluster to the maximum, not just the one that underflowed,
  // so no blocklet can be taken for unreferenced on the strength of a wrong count.
  for (auto &kv : m_.live) kv.second.refs = max;
  expect_model();
  EXPECT_EQ(bp_states_get(w_.states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1u);
  EXPECT_EQ(w_.log.count("Cluster blocklet reference counts are now untrusted."), 1u);
  EXPECT_EQ(w_.log.count("whose reference count was too low."), 1u);
  EXPECT_TRUE(capture.asserts().empty());
}

INSTANTIATE_TEST_SUITE_P(Compression, ClusterModel, ::testing::Values(int64_t{7}, int64_t{0}));

class ClusterAdd : public ::testing::Test {
 protected:
  // Kept out of SetUp so that a test can change further settings, such as the body size, before
  // the cluster is created from them.
  void make(int64_t compression) {
    w_.set(BP_SETTING_COMPRESSION_FUNCTION, compression);
    c_ = bp_cluster_init(3, true, w_.settings, w_.states);
  }
  void TearDown() override {
    if (c_ != nullptr) bp_cluster_destroy(c_);
  }
  // The hash comes from the data, so a test must change at least one byte between adds or the
  // second is refused as a duplicate. The returned index is meaningful only if the add succeeded.
  uint32_t add(const std::vector<uint8_t> &data, uint32_t flags = 0, bp_statistics_t *s = nullptr) {
    const bp_blocklet_hash_t h = cluster_test_md5(data.data(), data.size());
    EXPECT_TRUE(bp_cluster_add_blocklet(c_, s, nullptr, data.data(), data.size(), data.size(), &h,
                                        flags, 1, nullptr));
    return static_cast<uint32_t>(bp_cluster_find_blocklet(c_, &h));
  }
  bp_cluster_blocklet_info_t info(uint32_t i) {
    bp_cluster_blocklet_info_t out;
    bp_cluster_get_blocklet_info(c_, i, &out);
    return out;
  }
  cluster_world w_;
  bp_cluster_t *c_ = nullptr;
};

TEST_F(ClusterAdd, CompressionDecisionAndItsFlags) {
  make(7);
  std::mt19937_64 rng(1);
  // An element is a 4-byte length word plus the data, so 20000 bytes stored plain take 20004. The
  // repeated letter shrinks well below that, the random bytes do not.
  std::vector<uint8_t> text(20000, 'a'), noise(20000);
  for (uint8_t &b : noise) b = static_cast<uint8_t>(rng());
  const bp_cluster_blocklet_info_t packed = info(add(text));
  EXPECT_EQ(packed.flags, uint32_t{BP_CLUSTER_BLOCKLET_COMPRESSED});
  EXPECT_LT(packed.element_length, 20004u);
  const bp_cluster_blocklet_info_t stored = info(add(noise));
  EXPECT_EQ(stored.flags, uint32_t{BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE}) << "tried, no gain: not 0x100";
  EXPECT_EQ(stored.element_length, 20004u);
  // Flipping one bit gives a new hash while the data stays just as incompressible.
  noise[0] ^= 1;
  EXPECT_EQ(info(add(noise, BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION)).flags,
            uint32_t{BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION});
  // This text would compress, so a length of 20004 shows that the caller's flag prevented the
  // attempt.
  text[0] = 'b';
  EXPECT_EQ(info(add(text, BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION)).element_length, 20004u);
}

// Each element is what the codec alone makes of the length word and the
// data, with room for the data length: its block after the marker when it
// gained, else the plain element; the next blocklet starts right after it.
TEST_F(ClusterAdd, ElementsAreTheCodecsBlockOrThePlainBytes) {
  make(7);
  std::mt19937_64 rng(5);
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t n : {1ul, 100ul, 4096ul, 9000ul}) {
    for (int kind = 0; kind < 3; kind++) {
      std::vector<uint8_t> d(n);
      // Kind 0 is noise, kind 1 has runs of seven equal bytes, and kind 2 alternates 'q' with
      // noise. The one-byte inputs of kinds 1 and 2 are 0 and 'q', so they hash differently.
      for (size_t i = 0; i < n; i++)
        d[i] = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? static_cast<uint8_t>(i / 7) : static_cast<uint8_t>(i % 2 ? rng() : 'q');
      inputs.push_back(d);
    }
  }
  for (const std::vector<uint8_t> &d : inputs) {
    SCOPED_TRACE(std::to_string(d.size()) + " bytes, first " + std::to_string(d[0]));
    const bp_cluster_blocklet_info_t got = info(add(d));
    std::vector<uint8_t> whole(4 + d.size()), block(d.size() + 64);
    // The length word is little-endian, and two bytes are enough for sizes up to 9000: 9000 is
    // 0x2328, giving 0x28, 0x23, 0, 0.
    whole[0] = static_cast<uint8_t>(d.size());
    whole[1] = static_cast<uint8_t>(d.size() >> 8);
    memcpy(whole.data() + 4, d.data(), d.size());
    size_t length = 0;
    // The input is 4 bytes longer than the room allowed for the block. For 4096 bytes of data the
    // block may take 4096, so with its 4-byte marker the element never exceeds the plain 4100.
    error_stack_t *e = compress_one_block(7, 2, whole.data(), whole.size(), block.data(), d.size(), &length);
    std::vector<uint8_t> want = whole;
    if (e == nullptr) {
      // Four 0xFF bytes stand where a plain element has its length word, and mark the rest as a
      // compressed block.
      want.assign(4, 0xFF);
      want.insert(want.end(), block.begin(), block.begin() + length);
    }
    es_free(e);
    EXPECT_EQ(got.flags, e == nullptr ? uint32_t{BP_CLUSTER_BLOCKLET_COMPRESSED} : uint32_t{BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE});
    ASSERT_EQ(got.element_length, want.size());
    const uint8_t *at = bp_cluster_body_get_buffer(bp_cluster_get_body(c_)) + got.offset;
    EXPECT_EQ(std::vector<uint8_t>(at, at + want.size()), want);
    EXPECT_EQ(bp_cluster_get_body_length(c_), got.offset + want.size());
  }
}

// A new cluster on a used buffer (full of another cluster's bytes) stores
// the same padded body, element for element, as one on a fresh buffer; a
// cluster whose body is in use refuses a buffer.
TEST_F(ClusterAdd, AnAdoptedBufferStoresTheSameBody) {
  make(7);
  // From here TearDown only knows the second cluster, so this one has to be destroyed at the end
  // of the test.
  bp_cluster_t *fresh = c_;
  c_ = bp_cluster_init(3, true, w_.settings, w_.states);
  const uint64_t capacity = bp_cluster_body_capacity(w_.settings);
  bp_cluster_body_t *used = nullptr;
  ASSERT_EQ(bp_cluster_body_create_sized(nullptr, "test", capacity, &used), nullptr);
  // A recognisable fill, so that leftover bytes showing through in the data or the padding would
  // make the two bodies differ.
  memset(bp_cluster_body_get_buffer(used), 0xA5, capacity);
  ASSERT_TRUE(bp_cluster_adopt_buffer(c_, used));
  EXPECT_EQ(bp_cluster_get_body_length(c_), 0u);
  std::mt19937_64 rng(9);
  for (int i = 0; i < 40; i++) {
    // Sizes run from 1 to 9000. Odd rounds are noise and even rounds are runs of five equal bytes,
    // so both plain and compressed elements are written.
    std::vector<uint8_t> d(1 + rng() % 9000);
    for (size_t k = 0; k < d.size(); k++) d[k] = i % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(k / 5);
    const bp_blocklet_hash_t h = cluster_test_md5(d.data(), d.size());
    for (bp_cluster_t *c : {fresh, c_})
      ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, d.data(), d.size(), d.size(), &h, 0, 1, nullptr));
  }
  // The body buffer kept its allocation: the used one was not replaced.
  EXPECT_EQ(bp_cluster_body_get_buffer(bp_cluster_get_body(c_)), bp_cluster_body_get_buffer(used));
  // Both bodies are padded before the comparison, which therefore covers the padding bytes as well
  // as the elements.
  bp_cluster_pad_body(fresh);
  bp_cluster_pad_body(c_);
  const bp_cluster_body_t *a = bp_cluster_get_body(fresh), *b = bp_cluster_get_body(c_);
  ASSERT_EQ(bp_cluster_get_body_length(fresh), bp_cluster_get_body_length(c_));
  const uint64_t n = bp_cluster_get_body_length(c_);
  EXPECT_EQ(std::vector<uint8_t>(bp_cluster_body_get_buffer(a), bp_cluster_body_get_buffer(a) + n),
            std::vector<uint8_t>(bp_cluster_body_get_buffer(b), bp_cluster_body_get_buffer(b) + n));
  for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c_); i++) {
    bp_cluster_blocklet_info_t x, y;
    bp_cluster_get_blocklet_info(fresh, i, &x);
    bp_cluster_get_blocklet_info(c_, i, &y);
    EXPECT_EQ(x.offset, y.offset);
    EXPECT_EQ(x.element_length, y.element_length);
    EXPECT_EQ(x.flags, y.flags);
  }
  bp_cluster_body_t *other = nullptr;
  ASSERT_EQ(bp_cluster_body_create_sized(nullptr, "test", capacity, &other), nullptr);
  EXPECT_FALSE(bp_cluster_adopt_buffer(c_, other));
  // A refused buffer still belongs to the caller, unlike the adopted one, which the test does not
  // destroy itself.
  bp_cluster_body_destroy(other);
  bp_cluster_destroy(fresh);
}

TEST_F(ClusterAdd, WithoutCompressionNothingIsFlagged) {
  // With compression off nothing is tried, so the incompressible flag must be absent too, and the
  // element is the plain 20000 + 4 bytes.
  make(0);
  std::vector<uint8_t> text(20000, 'a');
  const bp_cluster_blocklet_info_t i = info(add(text));
  EXPECT_EQ(i.flags, 0u);
  EXPECT_EQ(i.element_length, 20004u);
}

TEST_F(ClusterAdd, APrefixAlreadyHeldIsRefusedWithRoom) {
  make(7);
  std::vector<uint8_t> data(100, 'x');
  bp_blocklet_hash_t h = cluster_test_md5(data.data(), data.size());
  ASSERT_TRUE(bp_cluster_add_blocklet(c_, nullptr, nullptr, data.data(), 100, 100, &h, 0, 1, nullptr));
  uint8_t other[16];
  memcpy(other, bp_blocklet_hash_bytes(&h), 16);
  other[15] ^= 0xFF;  // same prefix, other hash
  bp_blocklet_hash_t h2;
  bp_blocklet_hash_init(&h2, other, 16);
  // Shows that an element of 100 + 4 bytes would fit, so the refusal that follows can only come
  // from the shared prefix.
  EXPECT_TRUE(bp_cluster_room(c_, 1, 104, false));
  EXPECT_FALSE(bp_cluster_add_blocklet(c_, nullptr, nullptr, data.data(), 100, 100, &h2, 0, 1, nullptr));
  EXPECT_EQ(bp_cluster_find_blocklet(c_, &h2), -1);
  EXPECT_EQ(bp_cluster_get_blocklet_count(c_), 1u);
}

TEST_F(ClusterAdd, CountersMoveWithStatisticsExceptForCompressedAdds) {
  make(7);
  std::vector<uint8_t> text(1000, 'q');
  add(text);
  uint64_t pre = 0, post = 0;
  bp_cluster_get_counters(c_, &pre, &post);
  EXPECT_EQ(pre + post, 0u) << "no statistics, no counters";
  text[0] = 'r';
  const uint32_t i = add(text, 0, w_.statistics);
  bp_cluster_get_counters(c_, &pre, &post);
  // The data length plus the 4-byte length word, 1000 + 4, while the second counter takes the size
  // actually stored.
  EXPECT_EQ(pre, 1004u);
  EXPECT_EQ(post, info(i).element_length);
  EXPECT_EQ(bp_statistics_get(w_.statistics, BP_STAT_DATA_BLOCKLETS), 1);
  EXPECT_EQ(bp_statistics_get(w_.statistics, BP_STAT_COMPRESS_BLOCKLETS), 1);
  // Starts again from zero so that the figures below belong to the precompressed add alone.
  bp_cluster_clear_counters(c_);
  // Stands in for a finished block. It is never decompressed in this test, so its content does not
  // matter, only its length: 100 + 4 bytes are counted as stored.
  std::vector<uint8_t> block(100, 7);
  text[0] = 's';
  const bp_blocklet_hash_t h = cluster_test_md5(text.data(), text.size());
  ASSERT_TRUE(bp_cluster_add_compressed_blocklet(c_, nullptr, block.data(), 1000, 1000, 100, &h,
                                                 BP_CLUSTER_BLOCKLET_COMPRESSED, 1, nullptr));
  bp_cluster_get_counters(c_, &pre, &post);
  EXPECT_EQ(pre, 1004u);
  EXPECT_EQ(post, 104u);
}

TEST_F(ClusterAdd, AFullClusterReportsSkipReuse) {
  // This is 8 times 32768, but each element needs 32772 bytes. Seven take 229404 and leave 32740,
  // too little for an eighth.
  w_.set(BP_SETTING_CLUSTER_BODY_SIZE, 262144);
  make(0);
  EXPECT_EQ(bp_cluster_flags(c_) & BP_CLUSTER_FLAGS_SKIP_REUSE, 0);
  std::vector<uint8_t> data(32768);
  for (uint32_t k = 0; k < 6; ++k) {
    data[0] = static_cast<uint8_t>(k);
    add(data);
  }
  EXPECT_FALSE(bp_cluster_is_full(c_));
  EXPECT_NE(bp_cluster_flags(c_) & BP_CLUSTER_FLAGS_SKIP_REUSE, 0) << "past the fat threshold";
  data[0] = 9;
  add(data);
  EXPECT_TRUE(bp_cluster_is_full(c_));
  // A hash not yet in the cluster, so the two answers below depend on room alone: 32768 bytes no
  // longer fit, a single byte does.
  const bp_blocklet_hash_t h = cluster_test_md5("z", 1);
  EXPECT_FALSE(bp_cluster_can_add_blocklet(c_, &h, 32768));
  EXPECT_TRUE(bp_cluster_can_add_blocklet(c_, &h, 1));
}

}  // namespace
