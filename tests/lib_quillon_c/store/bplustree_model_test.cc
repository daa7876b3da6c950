// B+ tree against std::map as a model: random inserts, removes (by serial
// and by first of key), lookups and user-data updates on deep trees (512-
// byte blocks) and wide ones (4 KiB), few distinct keys so that equal keys
// span leaves; after every batch the verifier, the count and a full walk
// agree with the model, and closing and reopening changes nothing.
// ORVIK_BTREE_OPS raises the number of operations (default a few 10^4).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "lib_quillon_c/store/bplustree_test_util.h"

namespace {

// The operation count is a default that the environment can replace. A batch is the number of
// operations between two full comparisons, which read the whole tree and would be too slow after
// each operation.
struct model_case {
  const char *name;
  bpt_shape shape;
  uint32_t mode;
  uint64_t keys;  // distinct keys
  uint64_t ops;
  uint64_t batch;
};

// The variable replaces the count of every case instead of multiplying it. Text that is not a
// number reads as 0, and then no random operations run.
uint64_t scaled(uint64_t ops) {
  const char *env = getenv("ORVIK_BTREE_OPS");
  return env != nullptr ? strtoull(env, nullptr, 10) : ops;
}

// Compares three views of the tree: the verifier's count, the separate element count and a full
// read of the contents. The last also catches wrong values or user data where the counts agree.
void check_against(bpt_tree &t, const bpt_model &model, const std::string &where) {
  uint64_t count = 0;
  STORE_OK(bplustree_verify(t.get(), t.log(), &count));
  EXPECT_EQ(count, model.size()) << where;
  uint64_t counted = 0;
  STORE_OK(bplustree_count_elements(t.get(), t.log(), &counted));
  EXPECT_EQ(counted, model.size()) << where;
  bpt_model got;
  STORE_OK(t.contents(&got));
  EXPECT_TRUE(got == model) << where << ": tree holds " << got.size() << ", model " << model.size();
}

class BplustreeModel : public ::testing::TestWithParam<model_case> {};

TEST_P(BplustreeModel, RandomOperationsAgreeWithTheModel) {
  const model_case &c = GetParam();
  bpt_temp_dir dir;
  bpt_tree t(dir.file("tree"), c.shape);
  STORE_OK(t.create());
  STORE_OK(t.open(c.shape.key));
  bplustree_set_flush_mode(t.get(), c.mode);
  bpt_model model;
  // The seed is fixed, so the operation number in a failure message leads to the same state on the
  // next run with the same settings.
  std::mt19937_64 rng(1234);
  uint64_t ops = scaled(c.ops);
  for (uint64_t op = 1; op <= ops; op++) {
    uint64_t r = rng() % 100;
    uint64_t k = rng() % c.keys;
    bpt_bytes key = bpt_key(k, c.shape.key);
    // Grow while young, then hover: inserts slightly ahead of removes.
    bool grow = model.size() < 64 || r < 45;
    // Once there are 64 elements, r below 45 inserts, 45 to 79 removes, 80 to 89 looks up and 90
    // to 99 updates user data. Below 64, r is ignored and the operation inserts.
    if (grow) {
      uint32_t serial = 0;
      uint64_t value = rng();
      uint64_t d = rng();
      STORE_OK(t.insert(k, d, value, &serial));
      // A new serial is one above the highest the key holds now, not the highest it ever held:
      // with 1, 2, 3 stored and 3 removed, the next insert gets 3 again.
      ASSERT_EQ(serial, bpt_highest(model, key) + 1) << "op " << op;
      model[{key, serial}] = {value, bpt_data(d, c.shape.data)};
    } else if (r < 80) {
      // Remove: an existing pair, the first of a key, or an absent pair.
      uint32_t serial = 0;
      auto it = model.lower_bound({key, 0});
      bool have = it != model.end() && it->first.first == key;
      // For r from 45 to 69 the victim is one of the first four elements of the key, named by its
      // serial. Otherwise serial stays 0 unless the next branch sets it, and 0 removes the first
      // element, or nothing if the key is absent.
      if (have && r < 70) {
        uint64_t skip = rng() % 4;
        auto last = it;
        while (skip-- > 0 && std::next(last) != model.end() && std::next(last)->first.first == key) ++last;
        serial = last->first.second;
        it = last;
      } else if (r >= 75) {
        // A blind guess from 1 to 5 may or may not exist, so have is worked out again for the
        // exact pair.
        serial = static_cast<uint32_t>(rng() % 5 + 1);
        it = model.find({key, serial});
        have = it != model.end();
      }
      // Starts at 99 because removing an absent pair must report success and write 0; an untouched
      // output would otherwise pass unseen.
      uint64_t value = 99;
      STORE_OK(t.remove(k, serial, &value));
      if (have) {
        ASSERT_EQ(value, it->second.first) << "op " << op;
        model.erase(it);
      } else {
        ASSERT_EQ(value, 0u) << "op " << op;
      }
    } else if (r < 90) {
      auto it = model.lower_bound({key, 0});
      block_t kb = bpt_block(key);
      bpt_bytes data(c.shape.data);
      block_t db = bpt_block(data);
      uint32_t serial = 0;
      uint64_t value = 0;
      uint8_t found = 0;
      // A lookup names only the key and must answer with its lowest serial, which is the element
      // lower_bound finds in the model.
      STORE_OK(bplustree_lookup(t.get(), &kb, t.log(), &serial, &value, &db, &found));
      bool have = it != model.end() && it->first.first == key;
      ASSERT_EQ(found != 0, have) << "op " << op;
      if (have) {
        EXPECT_EQ(serial, it->first.second);
        EXPECT_EQ(value, it->second.first);
        EXPECT_TRUE(data == it->second.second);
      }
    } else {
      auto it = model.lower_bound({key, 0});
      bool have = it != model.end() && it->first.first == key;
      // For an absent key any serial would do; 1 is used, and the update must report that nothing
      // was found.
      uint32_t serial = have ? it->first.second : 1;
      uint64_t d = rng();
      int32_t code = store_code(t.set_data(k, serial, d, rng() % 2 == 0));
      if (have) {
        ASSERT_EQ(code, 0) << "op " << op;
        it->second.second = bpt_data(d, c.shape.data);
      } else {
        ASSERT_EQ(code, BPLUSTREE_ERROR_NOT_FOUND) << "op " << op;
      }
    }
    // The second condition checks the last, possibly incomplete batch.
    if (op % c.batch == 0 || op == ops) {
      check_against(t, model, "batch at op " + std::to_string(op));
      if (op % (c.batch * 4) == 0) {
        STORE_OK(t.close());
        STORE_OK(t.open(c.shape.key));
        // The flush mode is set again after the reopen, as it was after the first open, so the
        // case keeps running in the mode it names.
        bplustree_set_flush_mode(t.get(), c.mode);
        check_against(t, model, "reopened at op " + std::to_string(op));
      }
      // Fatal assertions inside check_against return only from that helper, so the test has to
      // stop itself here.
      if (HasFailure()) return;
    }
  }
  // Empty it again: every merge down to an empty root.
  while (!model.empty()) {
    auto it = model.begin();
    uint64_t value = 0;
    block_t kb = bpt_block(it->first.first);
    STORE_OK(bplustree_remove(t.get(), &kb, it->first.second, t.log(), &value));
    ASSERT_EQ(value, it->second.first);
    model.erase(it);
    // A full check at each removal would be too slow, so one is made whenever the remaining size
    // is a multiple of 997.
    if (model.size() % 997 == 0) check_against(t, model, "emptying");
  }
  check_against(t, model, "empty");
  // An emptied tree must go back to having no levels and no root, not keep an empty leaf as its
  // root.
  EXPECT_EQ(t.get()->levels, 0u);
  EXPECT_EQ(t.get()->root_index, 0u);
  STORE_OK(t.close());
}

// Key and user data widths keep the defaults of bpt_shape; the cases vary only block size and
// caches.
bpt_shape shape(uint32_t block, uint64_t leaves, uint64_t internals) {
  bpt_shape s;
  s.block = block;
  s.leaves = leaves;
  s.internals = internals;
  return s;
}

// Inserts outnumber removes by about ten in a hundred operations, so the first case ends with some
// 4000 elements or more on 300 keys. That is about 13 to a key against 7 to a leaf, which makes
// equal keys span leaves.
INSTANTIATE_TEST_SUITE_P(
    Shapes, BplustreeModel,
    ::testing::Values(model_case{"deep_lazy_small_caches", shape(512, 3, 5), BPLUSTREE_FLUSH_LAZY, 300, 40000, 2000},
                      model_case{"deep_lazy", shape(512, 64, 64), BPLUSTREE_FLUSH_LAZY, 2000, 150000, 10000},
                      model_case{"wide_lazy", shape(4096, 16, 16), BPLUSTREE_FLUSH_LAZY, 500, 60000, 5000},
                      model_case{"deep_eager", shape(512, 8, 16), BPLUSTREE_FLUSH_EAGER, 200, 20000, 2500},
                      model_case{"wide_eager", shape(4096, 8, 16), BPLUSTREE_FLUSH_EAGER, 100, 10000, 2500}),
    [](const ::testing::TestParamInfo<model_case> &info) { return std::string(info.param.name); });

}  // namespace
