// B+ tree commits under faults: for every write and every sync of a split
// up to a new root, merges down to a root change, a sorted load and a
// lazy tree's closing commit, in fail, stop and power-loss modes, the tree
// reopens to exactly the model before or after the operation (eager), or
// to the last commit (lazy), and verifies.
#include <gtest/gtest.h>

#include <functional>

#include "lib_quillon_c/store/bplustree_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"

namespace {

void copy_tree(const std::string &from, const std::string &to) {
  for (const char *suffix : {".dat", "_journal.dat"})
    store_write_file(to + suffix, store_read_file(from + suffix));
}

bpt_shape deep() {
  bpt_shape s;
  s.block = 512;
  s.leaves = 3;
  s.internals = 5;
  return s;
}

struct crash_case {
  std::string base;  // the files before the scenario
  bpt_model before, after;
  std::function<error_stack_t *(bpt_tree &)> operation;
  uint32_t mode = BPLUSTREE_FLUSH_EAGER;
  bool failure_deletes = false;  // a failed load leaves no files
};

// Runs the operation on an opened copy; exit status 10 for a tree error.
int scenario(const std::string &work, const crash_case &c) {
  bpt_tree t(work, deep());
  error_stack_t *es = t.open(32);
  if (es == nullptr) {
    bplustree_set_flush_mode(t.get(), c.mode);
    es = c.operation(t);
    error_stack_t *closed = t.get() != nullptr ? t.close() : nullptr;
    es = es != nullptr ? es_merge(es, closed) : closed;
  }
  return store_code(es) == 0 ? FAULT_CHILD_FINISHED : 10;
}

void run_every_fault(const crash_case &c, const std::string &work) {
  copy_tree(c.base, work);
  fault_counts counts = fault_count([&] { return scenario(work, c); });
  ASSERT_GT(counts.writes, 2u);
  ASSERT_GT(counts.syncs, 1u);
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    uint64_t total = target == FAULT_AT_WRITE ? counts.writes : counts.syncs;
    for (uint64_t n = 1; n <= total; n++) {
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        p.error = n % 2 ? EIO : ENOSPC;
        copy_tree(c.base, work);
        int rc = fault_run_child(p, [&] { return scenario(work, c); });
        ASSERT_GE(rc, 0) << fault_plan_text(p) << ": the scenario died";
        if (mode == FAULT_FAIL) {
          EXPECT_TRUE(rc == 10 || rc == FAULT_CHILD_FINISHED) << fault_plan_text(p) << ": " << rc;
        } else {
          EXPECT_EQ(rc, FAULT_CHILD_STOPPED) << fault_plan_text(p);
        }
        // (A failed close after a whole load keeps its files.)
        if (c.failure_deletes && rc == 10 && bplustree_files_absent(work.c_str())) continue;
        bpt_tree t(work, deep());
        error_stack_t *es = t.open(32);
        ASSERT_EQ(es, nullptr) << fault_plan_text(p) << ": " << store_texts(es);
        uint64_t count = 0;
        es = bplustree_verify(t.get(), t.log(), &count);
        EXPECT_EQ(es, nullptr) << fault_plan_text(p) << ": " << store_texts(es);
        bpt_model got;
        STORE_OK(t.contents(&got));
        bool is_before = got == c.before, is_after = got == c.after;
        EXPECT_TRUE(is_before || is_after) << fault_plan_text(p) << ": " << got.size() << " elements";
        EXPECT_EQ(count, got.size());
        // A stop that finished the scenario's work leaves the new state.
        if (rc == FAULT_CHILD_FINISHED) {
          EXPECT_TRUE(is_after) << fault_plan_text(p);
        }
        // The reopened tree takes work again.
        uint32_t s = 0;
        STORE_OK(t.insert(999999, 0, 0, &s));
        STORE_OK(t.close());
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Inserts ascending keys into a fresh tree until one insert raises the
// levels to `levels`; that insert is the scenario.
void build_split_case(const bpt_temp_dir &dir, crash_case *c, uint32_t levels) {
  c->base = dir.file("split-base");
  std::string probe = dir.file("probe");
  bpt_tree t(probe, deep());
  STORE_OK(t.create());
  STORE_OK(t.open(32));
  for (uint64_t k = 0;; k++) {
    STORE_OK(t.contents(&c->before));
    STORE_OK(t.close());
    copy_tree(probe, c->base);
    STORE_OK(t.open(32));
    uint32_t s = 0;
    STORE_OK(t.insert(k, k, k, &s));
    if (t.get()->levels == levels) {
      STORE_OK(t.contents(&c->after));
      c->operation = [k](bpt_tree &tree) {
        uint32_t serial = 0;
        return tree.insert(k, k, k, &serial);
      };
      STORE_OK(t.close());
      return;
    }
  }
}

TEST(BplustreeCrash, SplitToANewRootSurvivesEveryFault) {
  bpt_temp_dir dir;
  crash_case c;
  build_split_case(dir, &c, 3);
  ASSERT_EQ(c.after.size(), c.before.size() + 1);
  run_every_fault(c, dir.file("work"));
}

TEST(BplustreeCrash, MergesToARootChangeSurviveEveryFault) {
  bpt_temp_dir dir;
  crash_case c;
  c.base = dir.file("merge-base");
  std::string probe = dir.file("probe");
  bpt_tree t(probe, deep());
  STORE_OK(t.create());
  STORE_OK(t.open(32));
  uint32_t s = 0;
  for (uint64_t k = 0; k < 80; k++) STORE_OK(t.insert(k, k, k, &s));
  ASSERT_GE(t.get()->levels, 3u);
  uint32_t levels = t.get()->levels;
  for (uint64_t k = 0;; k++) {
    STORE_OK(t.contents(&c.before));
    STORE_OK(t.close());
    copy_tree(probe, c.base);
    STORE_OK(t.open(32));
    uint64_t v = 0;
    STORE_OK(t.remove(k, 1, &v));
    if (t.get()->levels < levels) {
      STORE_OK(t.contents(&c.after));
      c.operation = [k](bpt_tree &tree) {
        uint64_t value = 0;
        return tree.remove(k, 1, &value);
      };
      break;
    }
  }
  STORE_OK(t.close());
  run_every_fault(c, dir.file("work"));
}

TEST(BplustreeCrash, SortedLoadSurvivesEveryFault) {
  bpt_temp_dir dir;
  crash_case c;
  c.base = dir.file("load-base");
  {
    bpt_tree t(c.base, deep());
    STORE_OK(t.create());
  }
  const uint64_t n = 60;
  c.failure_deletes = true;
  for (uint64_t k = 0; k < n; k++) c.after[{bpt_key(k), 1}] = {k, bpt_data(k)};
  c.operation = [n](bpt_tree &tree) {
    bplustree_rebuild_start(tree.get());
    for (uint64_t k = 0; k < n; k++) {
      bpt_bytes key = bpt_key(k), data = bpt_data(k);
      block_t kb = bpt_block(key), db = bpt_block(data);
      error_stack_t *es = bplustree_rebuild_add(tree.get(), &kb, &db, 1, k, tree.log());
      if (es != nullptr) return es;
    }
    return bplustree_rebuild_finish(tree.get(), tree.log());
  };
  run_every_fault(c, dir.file("work"));
}

TEST(BplustreeCrash, LazyTreesClosingCommitSurvivesEveryFault) {
  bpt_temp_dir dir;
  crash_case c;
  c.base = dir.file("close-base");
  {
    bpt_tree t(c.base, deep());
    STORE_OK(t.create());
    STORE_OK(t.open(32));
    uint32_t s = 0;
    for (uint64_t k = 0; k < 30; k++) STORE_OK(t.insert(k, k, k, &s));
    STORE_OK(t.contents(&c.before));
    STORE_OK(t.close());
  }
  // Big caches: nothing of the batch commits before the close.
  c.mode = BPLUSTREE_FLUSH_LAZY;
  c.after = c.before;
  for (uint64_t k = 30; k < 34; k++) c.after[{bpt_key(k), 1}] = {k, bpt_data(k)};
  uint64_t gone = 0;
  c.after.erase({bpt_key(gone), 1});
  c.operation = [](bpt_tree &tree) -> error_stack_t * {
    // Reopen with roomy caches so the batch waits for the close.
    tree.drop();
    bplustree_t *t = nullptr;
    error_stack_t *es = bplustree_open_cached(&t, nullptr, tree.path().c_str(), 32, 64, 64, "lazy", tree.log());
    if (es != nullptr) return es;
    bplustree_set_flush_mode(t, BPLUSTREE_FLUSH_LAZY);
    uint32_t s = 0;
    uint8_t inserted = 0;
    for (uint64_t k = 30; k < 34 && es == nullptr; k++) {
      bpt_bytes key = bpt_key(k), data = bpt_data(k);
      block_t kb = bpt_block(key), db = bpt_block(data);
      es = bplustree_insert(t, &kb, &db, k, tree.log(), &inserted, &s);
    }
    uint64_t value = 0;
    bpt_bytes key = bpt_key(0);
    block_t kb = bpt_block(key);
    if (es == nullptr) es = bplustree_remove(t, &kb, 1, tree.log(), &value);
    if (es == nullptr && rs_cache_lib_locked_count(t->leaf_cache) == 0)
      es = es_new(-1, "the lazy batch committed early");
    uint64_t size = 0;
    error_stack_t *closed = bplustree_close(t, tree.log(), &size);
    return es != nullptr ? es_merge(es, closed) : closed;
  };
  run_every_fault(c, dir.file("work"));
}

}  // namespace
