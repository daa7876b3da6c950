// B+ tree sorted load and upgrade: the shape a load builds, a load equal to
// the tree it was read from, an upgrade that keeps every element and pads
// or converts user data, and a failed load that leaves no files.
#include <gtest/gtest.h>

#include <random>

#include "lib_quillon_c/store/bplustree_internal.h"
#include "lib_quillon_c/store/bplustree_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

// The map hands over its elements in ascending order of key and then serial, the order a sorted
// load takes them in. The first error is returned at once without calling finish.
error_stack_t *load(bpt_tree &t, const bpt_model &m) {
  bplustree_rebuild_start(t.get());
  for (const auto &e : m) {
    block_t kb = bpt_block(e.first.first), db = bpt_block(e.second.second);
    error_stack_t *es = bplustree_rebuild_add(t.get(), &kb, &db, e.first.second, e.second.first, t.log());
    if (es != nullptr) return es;
  }
  return bplustree_rebuild_finish(t.get(), t.log());
}

// Three elements share a key and get serials 1, 3 and 5, so i = 7 becomes key 2, serial 3. The
// gaps show whether a load keeps the serials it is given instead of numbering afresh.
bpt_model sequence(uint64_t n, uint32_t data_width = 16) {
  bpt_model m;
  for (uint64_t i = 0; i < n; i++) m[{bpt_key(i / 3), static_cast<uint32_t>(1 + 2 * (i % 3))}] = {i, bpt_data(i, data_width)};
  return m;
}

// Walks level 1, the leaves, from the leftmost one along the right links. An empty tree gives a
// null node at once and so an empty list.
std::vector<uint32_t> leaf_counts(bpt_tree &t) {
  std::vector<uint32_t> counts;
  cache_reference *r = nullptr;
  bplustree_node_t *n = nullptr;
  EXPECT_EQ(store_code(bplustree_leftmost(t.get(), 1, t.log(), &r, &n)), 0);
  while (n != nullptr) {
    counts.push_back(n->count);
    cache_reference *next = nullptr;
    bplustree_node_t *m = nullptr;
    // The right neighbour is fetched before the current leaf is released, because n->right is read
    // from the leaf that r still holds. Past the last leaf the node comes back null, which ends
    // the loop.
    EXPECT_EQ(store_code(node_get(t.get(), 1, n->right, t.log(), &next, &m)), 0);
    node_release(r);
    r = next;
    n = m;
  }
  return counts;
}

class BplustreeLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    STORE_OK(t.create());
    STORE_OK(t.open(32));
  }
  bpt_temp_dir dir;
  bpt_tree t{dir.file("load"), bpt_shape()};
};

// Serial 0 is a search's "first element of the key" and no stored serial:
// a load given one refuses it, and the tree it builds reads back whole.
TEST_F(BplustreeLoad, ASerialOfZeroIsRefusedAndTheLoadStaysReadable) {
  bpt_model m = sequence(40);
  bplustree_rebuild_start(t.get());
  int k = 0;
  for (const auto &e : m) {
    block_t kb = bpt_block(e.first.first), db = bpt_block(e.second.second);
    // With three elements to a key, index 21 is serial 1 of key 7. Serial 0 in its place still
    // sorts after key 6, so the refusal cannot come from a breach of order.
    if (k++ == 21) {  // the first element of its key: in order with serial 0
      block_t zero_key = bpt_block(e.first.first);
      // The closure frees the error that the call might return, since only the text of the
      // assertion matters here.
      EXPECT_NE(files_assertion_text([&] { es_free(bplustree_rebuild_add(t.get(), &zero_key, &db, 0, 7, t.log())); })
                    .find("serial number above 0"),
                std::string::npos);
      // The real element is left out as well, so the load goes on with the next one and ends at 39
      // of the 40.
      continue;
    }
    STORE_OK(bplustree_rebuild_add(t.get(), &kb, &db, e.first.second, e.second.first, t.log()));
  }
  STORE_OK(bplustree_rebuild_finish(t.get(), t.log()));
  // Closing and reopening before the check makes the verifier work on what reached the files, not
  // on nodes left over from the load.
  STORE_OK(t.close());
  STORE_OK(t.open(32));
  uint64_t count = 0;
  STORE_OK(bplustree_verify(t.get(), t.log(), &count));
  EXPECT_EQ(count, m.size() - 1);
}

TEST_F(BplustreeLoad, ShapesOfSmallLoads) {
  struct shape_case {
    uint64_t n;
    std::vector<uint32_t> leaves;
    uint32_t levels;
  };
  // Leaves are filled with 33 elements, and a single leftover joins the last leaf instead of
  // forming one of its own: 67 gives 33 and 34, 100 gives 33, 33 and 34. A load of nothing builds
  // no leaf and no level.
  const shape_case cases[] = {{100, {33, 33, 34}, 2}, {20, {20}, 1}, {0, {}, 0}, {66, {33, 33}, 2}, {67, {33, 34}, 2}};
  for (const shape_case &c : cases) {
    bpt_tree fresh(dir.file("shape" + std::to_string(c.n)), bpt_shape());
    STORE_OK(fresh.create());
    STORE_OK(fresh.open(32));
    bpt_model m = sequence(c.n);
    STORE_OK(load(fresh, m));
    EXPECT_EQ(fresh.get()->levels, c.levels) << c.n;
    EXPECT_TRUE(leaf_counts(fresh) == c.leaves) << c.n;
    // The empty load has no root, so there is nothing to compare for it.
    if (c.levels != 0) {
      EXPECT_EQ(fresh.get()->leaf_index, fresh.get()->root_index) << c.n;
    }
    uint64_t count = 0;
    STORE_OK(bplustree_verify(fresh.get(), fresh.log(), &count));
    EXPECT_EQ(count, c.n);
    STORE_OK(fresh.close());
    // The contents are read after a reopen, so they also prove that the finished load was stored
    // completely.
    STORE_OK(fresh.open(32));
    bpt_model got;
    STORE_OK(fresh.contents(&got));
    EXPECT_TRUE(got == m) << c.n;
    STORE_OK(fresh.close());
  }
}

// The source gets its shape from random inserts and the target from a sorted load, so equality is
// judged by contents and not by node layout.
TEST_F(BplustreeLoad, LoadOfAnInsertedTreeEqualsIt) {
  for (uint32_t mode : {BPLUSTREE_FLUSH_EAGER, BPLUSTREE_FLUSH_LAZY}) {
    bpt_shape deep;
    deep.block = 512;
    bpt_tree src(dir.file("src" + std::to_string(mode)), deep), dst(dir.file("dst" + std::to_string(mode)), deep);
    STORE_OK(src.create());
    STORE_OK(src.open(32));
    STORE_OK(dst.create());
    STORE_OK(dst.open(32));
    // The source is lazy in both rounds, since only the target's flush mode is under test.
    bplustree_set_flush_mode(src.get(), BPLUSTREE_FLUSH_LAZY);
    bplustree_set_flush_mode(dst.get(), mode);
    std::mt19937_64 rng(mode);
    uint32_t s = 0;
    // 4000 inserts over 700 keys give between five and six serials to a key on average. At 7
    // elements to a leaf this needs at least 572 leaves, enough for the three levels checked
    // below.
    for (int i = 0; i < 4000; i++) STORE_OK(src.insert(rng() % 700, rng(), rng(), &s));
    bpt_model inserted, loaded;
    STORE_OK(src.contents(&inserted));
    STORE_OK(load(dst, inserted));
    STORE_OK(dst.contents(&loaded));
    EXPECT_TRUE(loaded == inserted);
    uint64_t count = 0;
    STORE_OK(bplustree_verify(dst.get(), dst.log(), &count));
    EXPECT_EQ(count, inserted.size());
    EXPECT_GE(dst.get()->levels, 3u);
    // The loaded tree takes ordinary work: serials continue past the loaded ones.
    STORE_OK(dst.insert(5, 0, 0, &s));
    EXPECT_EQ(s, bpt_highest(inserted, bpt_key(5)) + 1);
    STORE_OK(src.close());
    STORE_OK(dst.close());
  }
}

// Fills the wider target by repeating the source bytes inverted: with 8 bytes in and 16 out, q[8]
// is p[0] ^ 0xff. Inverting makes the result differ from a plain copy. The source length must not
// be zero, as it is used as a divisor.
void widen(const block_t *from, block_t *to, log_t *) {
  const auto *p = static_cast<const unsigned char *>(from->address);
  auto *q = static_cast<unsigned char *>(to->address);
  for (uint64_t i = 0; i < to->length; i++) q[i] = static_cast<unsigned char>(p[i % from->length] ^ 0xff);
}

TEST_F(BplustreeLoad, UpgradeKeepsEveryElement) {
  // The first round passes no converter and expects padding; the second passes widen and expects
  // its output for the same elements.
  for (bool converted : {false, true}) {
    bpt_shape narrow, wide;
    narrow.data = 8;
    wide.data = 16;
    bpt_tree src(dir.file(converted ? "n1" : "n0"), narrow), dst(dir.file(converted ? "w1" : "w0"), wide);
    STORE_OK(src.create());
    STORE_OK(src.open(32));
    bplustree_set_flush_mode(src.get(), BPLUSTREE_FLUSH_LAZY);
    // The elements are built 8 bytes wide to match the source tree; the target stores 16.
    bpt_model m = sequence(1000, 8);
    STORE_OK(load(src, m));
    STORE_OK(dst.create());
    STORE_OK(dst.open(32));
    bplustree_set_flush_mode(dst.get(), BPLUSTREE_FLUSH_LAZY);
    STORE_OK(bplustree_upgrade(src.get(), dst.get(), dst.log(), "Upgrading test", converted ? widen : nullptr));
    EXPECT_TRUE(dst.logs().logged("Upgraded 1000 elements in ", 3));
    bpt_model got;
    STORE_OK(dst.contents(&got));
    ASSERT_EQ(got.size(), m.size());
    for (const auto &e : m) {
      const auto &g = got.at(e.first);
      EXPECT_EQ(g.first, e.second.first);
      bpt_bytes want = e.second.second;
      // The expected bytes are worked out here from the original 8 instead of by calling widen, so
      // a fault in how the upgrade passes its blocks would show.
      if (converted) {
        bpt_bytes c(16);
        for (int i = 0; i < 16; i++) c[i] = static_cast<unsigned char>(want[i % 8] ^ 0xff);
        want = c;
      } else {
        // Without a converter the old 8 bytes stay in front and the 8 new ones are zero.
        want.resize(16, 0);
      }
      EXPECT_TRUE(g.second == want);
    }
    uint64_t count = 0;
    STORE_OK(bplustree_verify(dst.get(), dst.log(), &count));
    EXPECT_EQ(count, 1000u);
    STORE_OK(src.close());
    STORE_OK(dst.close());
  }
}

TEST_F(BplustreeLoad, FailedLoadGetsNoRootAndLeavesNoFiles) {
  bplustree_set_flush_mode(t.get(), BPLUSTREE_FLUSH_EAGER);
  bpt_model m = sequence(500);
  fault_plan plan;
  // The failure is set for a sync in the course of the load, so part of the tree has been handled
  // by then and has to be cleared away.
  plan.mode = FAULT_FAIL;
  plan.target = FAULT_AT_SYNC;
  plan.n = 4;
  {
    // The faults are confined to this block, so the checks below run after they have gone out of
    // scope. fired() guards against a load that never reached the planned sync.
    fault_files faults(plan);
    EXPECT_EQ(store_code(load(t, m)), BPLUSTREE_ERROR_IO);
    EXPECT_TRUE(faults.fired());
  }
  // The failure must also end the rebuild state and leave no root, so that a half-built tree
  // cannot be taken for a finished one.
  EXPECT_EQ(t.get()->root_index, 0u);
  EXPECT_FALSE(t.get()->rebuild);
  EXPECT_TRUE(bplustree_files_absent(t.path().c_str()));
  uint32_t s = 0;
  // The tree object outlives its deleted files, and ordinary work on it is refused with an error.
  EXPECT_EQ(store_code(t.insert(1, 1, 1, &s)), BPLUSTREE_ERROR_NOT_REPAIRED);
}

}  // namespace
