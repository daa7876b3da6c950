// The BLOB tree over 1 to 16 sub-trees against a std::multimap model: the
// iterator equals the sorted union of the sub-trees in every mode and
// policy, as headers and as opened BLOBs, and a journal walk gives the
// first BLOB of each listed tag; a sub-tree taken out of service mid-run
// while readers, a writer and a deleter keep going through BLOB objects and
// their locks is brought back by its work-queue repair job, or the job
// gives up with its log line; the old single-tree layout is moved into
// sub-tree 0 and the move survives a stop at any of its renames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/text/block.h"
#include "tests/lib_quillon_c/support/fault_file_test_util.h"
#include "tests/vuridodid/engine/blob/blob_subtree_test_util.h"
#include "tests/vuridodid/support/bp_test_util.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/state/bp_journal.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"

namespace {

using namespace blob_subtree_test;

const bool kStarted = bp_test_start_library();

// Under TSan only the tests with threads run, and smaller: the single-thread
// ones would only be slow there.
#if defined(__SANITIZE_THREAD__)
const bool kThreadSanitizer = true;
#else
const bool kThreadSanitizer = false;
#endif
#define SINGLE_THREADED() \
  if (kThreadSanitizer) GTEST_SKIP() << "single-threaded"

using tag_t = std::vector<uint8_t>;
// Model: tag -> (sub-tree, flags) in storing order.
using model_t = std::multimap<tag_t, std::pair<uint32_t, uint32_t>>;

tag_t tag_of(uint8_t k) {
  tag_t t(16, 0);
  t[0] = 1;
  t[15] = k;
  return t;
}

struct walked {
  std::vector<std::pair<tag_t, uint32_t>> items;
  int32_t code = 0;
};

// Runs the iterator to its end (or error) and destroys it.
walked walk(bp_blob_iterator_t *it, log_t *log) {
  walked w;
  for (;;) {
    bp_blob_header_t *h = nullptr;
    uint32_t where = 0;
    error_stack_t *es = bp_blob_iterator_next_header(it, log, &h, &where);
    if (es != nullptr) {
      w.code = code_of(es);
      break;
    }
    if (h == nullptr) break;
    const uint8_t *t = bp_blob_header_get_tag(h);
    w.items.emplace_back(tag_t(t, t + 16), where);
    bp_blob_header_destroy(h);
  }
  bp_blob_iterator_destroy(it);
  return w;
}

// The same through opened BLOB objects, each destroyed (its lock let go)
// before the next step; at most limit of them.
walked walk_objects(bp_blob_iterator_t *it, log_t *log, size_t limit = SIZE_MAX) {
  walked w;
  while (w.items.size() < limit) {
    bp_blob_t *b = nullptr;
    error_stack_t *es = bp_blob_tree_iterator_next(it, log, &b);
    if (es != nullptr) {
      w.code = code_of(es);
      EXPECT_EQ(b, nullptr);
      break;
    }
    if (b == nullptr) break;
    const uint8_t *t = bp_blob_get_tag(b);
    w.items.emplace_back(tag_t(t, t + 16), b->sub_tree->sub_tree);
    bp_blob_destroy(b);
  }
  EXPECT_EQ(bp_blob_iterator_returned_count(it), w.items.size());
  bp_blob_iterator_destroy(it);
  return w;
}

class BlobTree : public ::testing::Test {
 public:
  bp_scratch_dir scratch;
  bp_captured_log captured;
  ground g;
  std::string dir = scratch.path() + "/blob/";
  bp_work_queue_t *queue = nullptr;
  bp_blob_tree_t *tree = nullptr;
  uint64_t width = 0;
  std::mutex model_mutex;
  model_t model;

  void SetUp() override {
    bp_work_queue_set_routines(BP_WORK_TYPE_BTR, &bp_blob_tree_repair_routines);
    bp_settings_set(g.settings, BP_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES, 16);
    bp_settings_set(g.settings, BP_SETTING_WORK_QUEUE_THREAD_COUNT, 2);
    bp_states_set(g.states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 1);
    bp_blob_header_t *h = bp_blob_header_create(g.settings);
    width = bp_blob_header_list_hash_width(h, g.settings);
    bp_blob_header_destroy(h);
  }
  void TearDown() override {
    close();
    bp_work_queue_set_routines(BP_WORK_TYPE_BTR, nullptr);
  }
  void make(uint32_t n) {
    ASSERT_EQ(text_of(bp_blob_tree_create(dir.c_str(), n, g.settings, g.states, captured.log(), g.statistics)),
              "");
    open();
  }
  // A new tree of n sub-trees in place of the last.
  void fresh(uint32_t n) {
    close();
    std::filesystem::remove_all(dir);
    bp_states_set(g.states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT, 0);
    model.clear();
    make(n);
  }
  // Joins the queue's workers, so the log is ours alone to read.
  void stop_queue() {
    bp_work_queue_destroy(queue);
    queue = nullptr;
    tree->work_queue = nullptr;
  }
  void open() {
    ASSERT_EQ(text_of(bp_work_queue_create(g.settings, g.statistics, captured.log(), &queue)), "");
    ASSERT_EQ(text_of(bp_blob_tree_open(queue, true, captured.log(), 0, dir.c_str(), g.settings, g.statistics,
                                        g.states, 256, &tree)),
              "");
    ASSERT_EQ(text_of(bp_blob_tree_open_sub_trees(tree)), "");
  }
  void close() {
    if (queue != nullptr) bp_work_queue_destroy(queue);
    queue = nullptr;
    if (tree != nullptr) {
      bp_blob_tree_wait_for_repairs(tree);
      bp_blob_tree_destroy(tree);
    }
    tree = nullptr;
  }
  // Stores one BLOB of the tag in sub-tree i; false when it is out of service.
  bool store(uint32_t i, const tag_t &tag, uint32_t flags, uint64_t seed) {
    bp_blob_bplus_tree_t *s = bp_blob_tree_sub_tree(tree, i);
    bp_blob_header_t *h = make_header(g.settings, tag.data(), seed);
    for (uint32_t bit = 1; bit <= BP_BLOB_FLAG_ALL; bit <<= 1)
      if (flags & bit) bp_blob_header_set_flag(nullptr, h, bit, true);
    bp_blob_blocklet_list_t *l = make_chunk(width, seed, 0);
    for (uint64_t k = 0; k < chunk_count(seed, 0); k++) bp_blob_header_note_blocklet(h, k * 4096, 0, 4096, 4096);
    bp_blob_store_t *r = nullptr;
    error_stack_t *es = bp_blob_bplus_tree_store(s, h, l, captured.log(), &r);
    bp_blob_blocklet_list_destroy(l);
    bp_blob_header_destroy(h);
    if (es != nullptr) {
      EXPECT_EQ(code_of(es), 17);
      return false;
    }
    bp_blob_store_close(r);
    std::lock_guard<std::mutex> guard(model_mutex);
    model.emplace(tag, std::make_pair(i, flags));
    return true;
  }
  // Takes sub-tree i out of service with the code, as a failed read would.
  void corrupt(uint32_t i, uint32_t code) {
    bp_blob_bplus_tree_t *s = bp_blob_tree_sub_tree(tree, i);
    std::lock_guard<std::mutex> guard(s->mutex);
    s->corruption_code = code;
    s->handler(s->handler_tree, i, captured.log());
  }
  // What a walk must return: the model in tag order, sub-trees in order
  // within a tag, filtered; one per tag for first_only.
  std::vector<std::pair<tag_t, uint32_t>> expected(bool (*keep)(uint32_t flags), bool first_only,
                                                   const tag_t *only = nullptr) {
    std::map<tag_t, std::multiset<uint32_t>> by;
    for (const auto &e : model)
      if (keep(e.second.second) && (only == nullptr || e.first == *only)) by[e.first].insert(e.second.first);
    std::vector<std::pair<tag_t, uint32_t>> out;
    for (const auto &e : by)
      for (uint32_t s : e.second) {
        out.emplace_back(e.first, s);
        if (first_only) break;
      }
    return out;
  }
};

bool visible(uint32_t f) { return (f & (BP_BLOB_FLAG_CANCELLED | BP_BLOB_FLAG_PARTIAL)) == 0; }
bool hidden(uint32_t f) { return !visible(f); }
bool full_hash(uint32_t f) { return (f & BP_BLOB_FLAG_FILTERED) != 0; }
bool no_full_hash(uint32_t f) { return !full_hash(f); }

// Syncs made no-ops while it lives: they only make the threads wait on
// the disk. Made and dropped while no other thread does file I/O.
struct syncs_skipped {
  file_syscalls_t table = *file_syscalls();
  const file_syscalls_t *before;
  syncs_skipped() {
    table.fdatasync = [](int) { return 0; };
    before = file_set_syscalls(&table);
  }
  ~syncs_skipped() { file_set_syscalls(before); }
};

// A master journal over root whose pending journal files name these tags
// (one file per list); without files, a missing directory: a dirty set.
struct journal_set {
  bp_master_journal_t *m = nullptr;
  journal_set(ground &g, const std::string &root, const std::vector<std::vector<tag_t>> &files, log_t *log) {
    std::filesystem::create_directories(root + "admin");
    if (!files.empty()) std::filesystem::create_directories(root + "journal");
    for (size_t f = 0; f < files.size(); f++) {
      char name[32];
      snprintf(name, sizeof name, "%04zu.dat", f);
      bp_journal_t *j = nullptr;
      EXPECT_EQ(text_of(bp_journal_load((root + "journal/" + name).c_str(), log, g.settings, nullptr, false, &j)), "");
      for (const tag_t &t : files[f]) {
        bp_blob_tag_t tag;
        bp_blob_tag_init(&tag, t.data(), t.size());
        EXPECT_EQ(text_of(bp_journal_add_blob_open(j, log, &tag)), "");
      }
      EXPECT_EQ(text_of(bp_journal_close(j, log, false)), "");
    }
    EXPECT_EQ(text_of(bp_master_journal_open(log, root.c_str(), g.settings, g.statistics, g.states,
                                             (root + "admin/states.dat").c_str(), nullptr, &m)),
              "");
  }
  ~journal_set() {
    if (m != nullptr) es_free(bp_master_journal_close(m, nullptr));
  }
};

TEST_F(BlobTree, IteratorEqualsTheSortedUnionInEveryModeAndPolicy) {
  SINGLE_THREADED();
  syncs_skipped no_syncs;
  for (uint32_t n : {1u, 4u, 16u}) {
    SCOPED_TRACE("sub-trees " + std::to_string(n));
    fresh(n);
    std::mt19937 rng(n);
    tag_t zero(16, 0);
    for (uint64_t b = 0; b < 8 * n + 24; b++) {
      uint32_t flags = rng() % 3 == 0 ? uint32_t{BP_BLOB_FLAG_FILTERED} : 0u;
      bool cancelled = rng() % 8 == 0;
      if (cancelled) flags |= rng() % 2 ? BP_BLOB_FLAG_CANCELLED : BP_BLOB_FLAG_PARTIAL;
      ASSERT_TRUE(store(rng() % n, cancelled ? zero : tag_of(static_cast<uint8_t>(rng() % 12)), flags, b + 1));
    }
    log_t *log = captured.log();
    // Headers and opened objects give the same walk.
    auto both = [&](const char *what, const std::function<bp_blob_iterator_t *()> &make_it,
                    const std::vector<std::pair<tag_t, uint32_t>> &want) {
      SCOPED_TRACE(what);
      walked w = walk(make_it(), log);
      EXPECT_EQ(w.code, 0);
      EXPECT_EQ(w.items, want);
      w = walk_objects(make_it(), log);
      EXPECT_EQ(w.code, 0);
      EXPECT_EQ(w.items, want);
    };
    both("every BLOB", [&] { return bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_READ); },
         expected(visible, false));
    both("one per tag", [&] { return bp_blob_tree_iterate_from(tree, nullptr, BP_BLOB_LOCK_READ); },
         expected(visible, true));
    both("cancelled", [&] { return bp_blob_tree_iterate_cancelled(tree, BP_BLOB_LOCK_READ); },
         expected(hidden, false, &zero));
    for (bool value : {true, false})
      both(value ? "flagged" : "not flagged",
           [&] {
             return bp_blob_tree_iterate_flagged(tree, nullptr, BP_BLOB_LOCK_READ, BP_BLOB_FLAG_FILTERED, value);
           },
           expected(value ? full_hash : no_full_hash, false));
    // A start tag: everything from it on.
    tag_t from = tag_of(6);
    auto from_on = [&](std::vector<std::pair<tag_t, uint32_t>> all) {
      all.erase(std::remove_if(all.begin(), all.end(), [&](const auto &e) { return e.first < from; }), all.end());
      return all;
    };
    both("from a tag", [&] { return bp_blob_tree_iterate_all(tree, from.data(), BP_BLOB_LOCK_READ); },
         from_on(expected(visible, false)));
    for (uint8_t k : {0, 5, 11, 13}) {
      tag_t t = tag_of(k);
      SCOPED_TRACE("tag " + std::to_string(k));
      auto want = expected(visible, false, &t);
      for (bool available : {false, true}) {
        auto make_it = available ? bp_blob_tree_iterate_tag_available : bp_blob_tree_iterate_tag;
        both(available ? "one tag, pass over" : "one tag",
             [&] { return make_it(tree, t.data(), BP_BLOB_LOCK_READ, BP_BLOB_ITERATOR_FORWARD); }, want);
        // Backward: the same tag, so the same sub-tree order.
        both(available ? "one tag backward, pass over" : "one tag backward",
             [&] { return make_it(tree, t.data(), BP_BLOB_LOCK_READ, BP_BLOB_ITERATOR_BACKWARD); }, want);
      }
    }
    // The journal's tags, each once and in order, each the first BLOB of
    // its tag; the zero tag holds only hidden BLOBs and 13 none: both skipped.
    {
      const std::string root = scratch.path() + "/repo" + std::to_string(n) + "/";
      journal_set js(g, root, {{tag_of(11), tag_of(3), zero}, {tag_of(13), tag_of(3), tag_of(5)}}, log);
      ASSERT_NE(js.m, nullptr);
      std::vector<std::pair<tag_t, uint32_t>> want;
      for (uint8_t k : {3, 5, 11}) {
        tag_t t = tag_of(k);
        auto of_tag = expected(visible, true, &t);
        want.insert(want.end(), of_tag.begin(), of_tag.end());
      }
      auto skipped = [&](const tag_t &t) {
        return captured.count("BLOB tree list iterator skipped missing BLOB: " + hex(t) + ".");
      };
      const size_t zero_before = skipped(zero), absent_before = skipped(tag_of(13));
      both("journal", [&] { return bp_blob_tree_iterate_journal(tree, js.m, from.data(), BP_BLOB_LOCK_READ); },
           want);
      // Once for each of the two walks.
      EXPECT_EQ(skipped(zero), zero_before + 2) << captured.text();
      EXPECT_EQ(skipped(tag_of(13)), absent_before + 2);
      bp_blob_iterator_t *it = bp_blob_tree_iterate_journal(tree, js.m, nullptr, BP_BLOB_LOCK_READ);
      EXPECT_EQ(bp_blob_iterator_estimate(it), 5u);
      bp_blob_iterator_destroy(it);
    }
    {
      // A journal that lost track: every tag from the given one.
      journal_set js(g, scratch.path() + "/dirty" + std::to_string(n) + "/", {}, log);
      ASSERT_NE(js.m, nullptr);
      ASSERT_TRUE(bp_master_journal_is_dirty(js.m));
      both("dirty journal", [&] { return bp_blob_tree_iterate_journal(tree, js.m, from.data(), BP_BLOB_LOCK_READ); },
           from_on(expected(visible, true)));
    }
    EXPECT_EQ(bp_blob_tree_blob_count(tree), model.size());
    bp_blob_iterator_t *it = bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_READ);
    EXPECT_EQ(bp_blob_iterator_estimate(it), model.size());
    bp_blob_iterator_destroy(it);
    // An opened BLOB holds the iterator's lock until it is destroyed.
    it = bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_WRITE);
    bp_blob_t *b = nullptr;
    ASSERT_EQ(text_of(bp_blob_tree_iterator_next(it, log, &b)), "");
    ASSERT_NE(b, nullptr);
    const tag_t held(bp_blob_get_tag(b), bp_blob_get_tag(b) + 16);
    bool locked = true;
    EXPECT_EQ(text_of(bp_blob_tree_try_lock_tag(tree, held.data(), BP_BLOB_LOCK_READ, &locked)), "");
    EXPECT_FALSE(locked);
    bp_blob_destroy(b);
    EXPECT_EQ(text_of(bp_blob_tree_try_lock_tag(tree, held.data(), BP_BLOB_LOCK_READ, &locked)), "");
    EXPECT_TRUE(locked);
    if (locked) bp_blob_tree_unlock_tag(tree, held.data(), BP_BLOB_LOCK_READ);
    bp_blob_iterator_destroy(it);
  }
}

// A BLOB built and stored as a client's store does: written Partial under
// the zero tag, Write-locked, given its tag and saved by the tree, which
// places it in the first sub-tree in service. Its sub-tree, or -1 and the
// error's code when it was not stored.
int64_t store_object(bp_blob_tree_t *tree, const tag_t &tag, uint64_t seed, log_t *log, int32_t *code) {
  bp_blob_t *b = nullptr;
  error_stack_t *es = bp_blob_tree_create_blob(tree, log, 0, false, &b);
  std::vector<uint8_t> hash(32);
  for (uint64_t i = 0; es == nullptr && i < 1 + seed % 4; i++) {
    for (uint64_t k = 0; k < hash.size(); k++) hash[k] = static_cast<uint8_t>(seed * 7 + i * 3 + k);
    es = bp_blob_add_blocklet(b, i * 100, static_cast<uint32_t>(seed + i), 0, hash.data(), hash.size(), 100, 100, 0,
                              log);
  }
  if (es == nullptr) es = bp_blob_save(b, log);
  if (es == nullptr) es = bp_blob_lock(b, log, BP_BLOB_LOCK_WRITE);
  if (es == nullptr) {
    bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_tag(b, tag.data());
    bp_blob_set_reference_counts(b, log, 1, 1);
    es = bp_blob_tree_store_blob(tree, nullptr, false, b, 0, log);
  }
  int64_t where = es == nullptr ? int64_t{b->sub_tree->sub_tree} : -1;
  *code = code_of(es);
  if (b != nullptr) bp_blob_destroy(b);
  return where;
}

TEST_F(BlobTree, ReadersWritersAndDeletersKeepGoingWhileASubTreeIsRepaired) {
  const bool full = getenv("ORVIK_FULL") != nullptr;
  syncs_skipped no_syncs;
  for (uint32_t n : {1u, 4u, 16u}) {
    SCOPED_TRACE("sub-trees " + std::to_string(n));
    fresh(n);
    for (uint64_t b = 0; b < 2 * n + 10; b++)
      ASSERT_TRUE(store(b % n, tag_of(static_cast<uint8_t>(b % 20)), 0, b + 1));
    const int64_t data_blobs = bp_statistics_get(g.statistics, BP_STAT_DATA_BLOBS);
    std::atomic<bool> stop{false}, corrupted{false}, written{false};
    std::atomic<uint64_t> walks{0}, stored{0}, deleted{0};
    // Readers open every BLOB under a Read lock; the deleter takes Delete
    // locks on the same tags, and a BLOB it deletes under a reader's feet
    // drops out of that walk.
    auto reader = [&] {
      while (!stop) {
        walked w = walk_objects(bp_blob_tree_iterate_tag_available(tree, tag_of(3).data(), BP_BLOB_LOCK_READ,
                                                                   BP_BLOB_ITERATOR_FORWARD),
                                captured.log());
        EXPECT_TRUE(w.code == 0 || w.code == 17) << w.code;
        for (const auto &e : w.items) EXPECT_EQ(e.first, tag_of(3));
        w = walk(bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_READ), captured.log());
        EXPECT_TRUE(w.code == 0 || w.code == 17) << w.code;
        EXPECT_TRUE(std::is_sorted(w.items.begin(), w.items.end()));
        // A stretch of objects from a tag, where the writer and the deleter work.
        const tag_t from = tag_of(static_cast<uint8_t>(walks % 20));
        w = walk_objects(bp_blob_tree_iterate_all(tree, from.data(), BP_BLOB_LOCK_READ), captured.log(), 16);
        EXPECT_TRUE(w.code == 0 || w.code == 17) << w.code;
        EXPECT_TRUE(std::is_sorted(w.items.begin(), w.items.end()));
        walks++;
      }
    };
    const uint64_t steps = full ? 3000 : 40;
    auto repairs_ended = [&] {
      std::lock_guard<std::mutex> guard(tree->repairs_mutex);
      return tree->outstanding_repairs == 0;
    };
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; r++) threads.emplace_back(reader);
    // The sub-tree leaves service while the writer runs; the writer stores
    // into sub-tree 0, so with one sub-tree it starts once that is out, and
    // the deleter always does: none of their changes is cut in half by a
    // sub-tree leaving service. Each holds the model's mutex over a change
    // and its entry.
    threads.emplace_back([&] {
      while (n == 1 && !corrupted) std::this_thread::yield();
      for (uint64_t b = 0; b < steps; b++) {
        tag_t tag = tag_of(static_cast<uint8_t>(b % 20));
        tag[13] = static_cast<uint8_t>((b + 1) >> 8);
        tag[14] = static_cast<uint8_t>(b + 1);
        std::lock_guard<std::mutex> guard(model_mutex);
        int32_t code = 0;
        int64_t where = store_object(tree, tag, 1000 + b, captured.log(), &code);
        EXPECT_TRUE(code == 0 || code == 17) << code;
        // With one sub-tree nothing is in service until the job adds one;
        // the step is tried again then.
        if (where < 0) {
          while (bp_blob_tree_first_in_service(tree) == nullptr && !repairs_ended()) std::this_thread::yield();
          if (bp_blob_tree_first_in_service(tree) == nullptr) break;  // the repair gave up; checked below
          b--;
          continue;
        }
        model.emplace(tag, std::make_pair(static_cast<uint32_t>(where), 0u));
        stored++;
      }
      written = true;
    });
    // One delete for every two stores. Deletes are refused whole while a
    // sub-tree is out; the deleter then waits for the repair to end.
    threads.emplace_back([&] {
      while (!corrupted) std::this_thread::yield();
      std::mt19937 rng(n);
      while (deleted < steps / 2) {
        while (!written && stored < 2 * (deleted + 1)) std::this_thread::yield();
        if (written && stored < 2 * (deleted + 1)) break;
        bool refused = false;
        {
          std::lock_guard<std::mutex> guard(model_mutex);
          tag_t tag = std::next(model.begin(), static_cast<long>(rng() % model.size()))->first;
          bp_blob_t *blob = nullptr;
          error_stack_t *es = bp_blob_tree_open_blob(tree, tag.data(), BP_BLOB_LOCK_DELETE, false,
                                                     BP_BLOB_ITERATOR_PASS_OVER, captured.log(), nullptr, &blob);
          if (blob == nullptr) {
            // Its BLOBs all lie in the sub-tree that is out.
            EXPECT_EQ(code_of(es), 17);
            refused = true;
          } else {
            const uint32_t where = blob->sub_tree->sub_tree;
            es = bp_blob_tree_delete_blob(tree, blob, captured.log());
            bp_blob_destroy(blob);
            if (es != nullptr) {
              EXPECT_EQ(code_of(es), 17);
              refused = true;
            } else {
              auto range = model.equal_range(tag);
              auto at =
                  std::find_if(range.first, range.second, [&](const auto &e) { return e.second.first == where; });
              ASSERT_NE(at, range.second);
              model.erase(at);
              deleted++;
            }
          }
        }
        if (refused) {
          while (bp_blob_tree_out_of_service(tree) && !repairs_ended()) std::this_thread::yield();
          if (bp_blob_tree_out_of_service(tree)) break;  // the repair gave up; checked below
        }
      }
    });
    while (n > 1 && stored < steps / 4 && !written) std::this_thread::yield();
    corrupt(n / 2, BP_BLOB_SUB_TREE_INDEX_CORRUPT);
    corrupted = true;
    threads[2].join();
    threads[3].join();
    bp_blob_tree_wait_for_repairs(tree);
    stop = true;
    stop_queue();
    threads[0].join();
    threads[1].join();
    EXPECT_GT(walks.load(), 0u);
    EXPECT_EQ(stored.load(), steps);
    EXPECT_EQ(deleted.load(), stored / 2);
    // The one-per-tag walk's estimate: the BLOBs saved and deleted as objects.
    bp_blob_iterator_t *from = bp_blob_tree_iterate_from(tree, nullptr, BP_BLOB_LOCK_READ);
    EXPECT_EQ(bp_blob_iterator_estimate(from), static_cast<uint64_t>(data_blobs) + stored - deleted);
    bp_blob_iterator_destroy(from);
    EXPECT_FALSE(bp_blob_tree_out_of_service(tree)) << captured.text();
    EXPECT_EQ(bp_blob_tree_corruption_epoch(tree), 2);
    char line[64];
    snprintf(line, sizeof line, "Repairing BLOB sub-tree 0x%08X. Attempt 1.", n / 2);
    EXPECT_TRUE(captured.has(line)) << captured.text();
    // With one sub-tree nothing was in service: the job added one first.
    EXPECT_EQ(bp_blob_tree_sub_tree_count(tree), n == 1 ? 2u : n);
    walked w = walk(bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_READ), captured.log());
    EXPECT_EQ(w.code, 0);
    EXPECT_EQ(w.items, expected(visible, false));
    bp_blob_tree_report_t report;
    bp_blob_tree_report(tree, &report);
    EXPECT_EQ(report.sub_trees, bp_blob_tree_sub_tree_count(tree));
    EXPECT_EQ(report.sub_trees_available, report.sub_trees);
    EXPECT_EQ(report.all_in_service, 1);
    EXPECT_EQ(report.corruption_epoch, 2);
    EXPECT_EQ(text_of(bp_blob_tree_flush(tree, captured.log())), "");
    EXPECT_EQ(text_of(bp_blob_tree_verify(tree, captured.log())), "");
    uint64_t size = 0;
    EXPECT_EQ(text_of(bp_blob_tree_get_size(tree, &size)), "");
    EXPECT_GT(size, 0u);
    // The model holds after a reopen too.
    close();
    open();
    EXPECT_EQ(walk(bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_READ), captured.log()).items,
              expected(visible, false));
  }
}

TEST_F(BlobTree, WalksWithASubTreeOutOfService) {
  SINGLE_THREADED();
  syncs_skipped no_syncs;
  make(3);
  for (uint64_t b = 0; b < 30; b++) ASSERT_TRUE(store(b % 3, tag_of(static_cast<uint8_t>(b % 7)), 0, b + 1));
  // No work queue reaches this sub-tree: it stays out.
  stop_queue();
  bp_blob_iterator_t *during = bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_READ);
  bp_blob_header_t *h = nullptr;
  ASSERT_EQ(text_of(bp_blob_iterator_next_header(during, captured.log(), &h, nullptr)), "");
  bp_blob_header_destroy(h);
  corrupt(1, BP_BLOB_SUB_TREE_INDEX_CORRUPT);
  EXPECT_TRUE(captured.has("Unable to repair BLOB sub-tree 0x00000001: no work queue."));
  // A walk that was running fails at its next step.
  EXPECT_EQ(code_of(bp_blob_iterator_next_header(during, captured.log(), &h, nullptr)), 17);
  bp_blob_iterator_destroy(during);
  walked w = walk(bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_READ), captured.log());
  EXPECT_EQ(w.code, 17);
  EXPECT_TRUE(w.items.empty());
  tag_t t = tag_of(2);
  w = walk(bp_blob_tree_iterate_tag_available(tree, t.data(), BP_BLOB_LOCK_READ, BP_BLOB_ITERATOR_FORWARD),
           captured.log());
  EXPECT_EQ(w.code, 17);
  auto want = expected(visible, false, &t);
  want.erase(std::remove_if(want.begin(), want.end(), [](const auto &e) { return e.second == 1; }), want.end());
  EXPECT_EQ(w.items, want);
  // Opened objects the same way.
  w = walk_objects(bp_blob_tree_iterate_tag_available(tree, t.data(), BP_BLOB_LOCK_READ, BP_BLOB_ITERATOR_FORWARD),
                   captured.log());
  EXPECT_EQ(w.code, 17);
  EXPECT_EQ(w.items, want);
  w = walk_objects(bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_READ), captured.log());
  EXPECT_EQ(w.code, 17);
  EXPECT_TRUE(w.items.empty());
  // A journal walk looks each tag up in every sub-tree.
  journal_set js(g, scratch.path() + "/repo/", {{tag_of(2), tag_of(3)}}, captured.log());
  for (bool objects : {false, true}) {
    bp_blob_iterator_t *it = bp_blob_tree_iterate_journal(tree, js.m, nullptr, BP_BLOB_LOCK_READ);
    w = objects ? walk_objects(it, captured.log()) : walk(it, captured.log());
    EXPECT_EQ(w.code, 17);
    EXPECT_TRUE(w.items.empty());
  }
  tree->sub_trees[1]->corruption_code = 0;  // for the destroy
}

TEST_F(BlobTree, RepairThatCannotSucceedGivesUpAndLogs) {
  struct row {
    const char *name;
    uint32_t maximum;
    uint32_t code;
    const char *line;
  } rows[] = {
      {"not repairable, room for a new sub-tree", 2, 1, "BLOB tree successfully created new BLOB sub-tree 0x00000001."},
      {"not repairable, at the maximum", 1, 1, "BLOB tree reached the maximum allowable number of sub-trees (1)."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bp_settings_set(g.settings, BP_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES, r.maximum);
    fresh(1);
    ASSERT_TRUE(store(0, tag_of(1), 0, 1));
    corrupt(0, r.code);
    bp_blob_tree_wait_for_repairs(tree);
    stop_queue();
    EXPECT_TRUE(captured.has(r.line)) << captured.text();
    EXPECT_TRUE(captured.has("Giving up the repair of BLOB sub-tree 0x00000000 after 1 attempts"));
    EXPECT_TRUE(bp_blob_tree_out_of_service(tree));
    EXPECT_EQ(bp_blob_tree_first_in_service(tree) != nullptr, r.maximum == 2);
    tree->sub_trees[0]->corruption_code = 0;  // for the destroy
  }
}

TEST_F(BlobTree, RepairThatKeepsFailingStopsAfterTheBound) {
  bp_settings_set(g.settings, BP_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES, 1);
  make(1);
  ASSERT_TRUE(store(0, tag_of(1), 0, 1));
  // A plain file where the sub-tree's directory was: every heap re-creation fails.
  std::string sub = dir + "00000000";
  std::filesystem::rename(sub, dir + "moved");
  bp_write_bytes(sub, {1, 2, 3});
  corrupt(0, BP_BLOB_SUB_TREE_DATA_MISSING);
  bp_blob_tree_wait_for_repairs(tree);
  stop_queue();
  std::string last = "Repairing BLOB sub-tree 0x00000000. Attempt " + std::to_string(BP_BLOB_TREE_REPAIR_ATTEMPTS) + ".";
  std::string beyond =
      "Repairing BLOB sub-tree 0x00000000. Attempt " + std::to_string(BP_BLOB_TREE_REPAIR_ATTEMPTS + 1) + ".";
  EXPECT_TRUE(captured.has(last)) << captured.text();
  EXPECT_FALSE(captured.has(beyond));
  EXPECT_TRUE(captured.has("Giving up the repair of BLOB sub-tree 0x00000000 after " +
                           std::to_string(BP_BLOB_TREE_REPAIR_ATTEMPTS) + " attempts"));
  EXPECT_TRUE(bp_blob_tree_out_of_service(tree));
  std::filesystem::remove(sub);
  std::filesystem::rename(dir + "moved", sub);
  tree->sub_trees[0]->corruption_code = 0;  // for the destroy
}

// The old layout: the strand system straight in the tree directory.
void make_old_layout(ground &g, const std::string &dir, log_t *log, uint64_t width, int blobs) {
  sub_tree s(g, dir, 0, log);
  ASSERT_EQ(text_of(s.create_files()), "");
  ASSERT_EQ(text_of(s.open()), "");
  for (int b = 1; b <= blobs; b++) {
    bp_blob_header_t *h = make_header(g.settings, tag_of(static_cast<uint8_t>(b)).data(), b);
    bp_blob_blocklet_list_t *l = make_chunk(width, b, 0);
    for (uint64_t k = 0; k < chunk_count(b, 0); k++) bp_blob_header_note_blocklet(h, k * 4096, 0, 4096, 4096);
    bp_blob_store_t *r = nullptr;
    ASSERT_EQ(text_of(bp_blob_bplus_tree_store(s.t, h, l, log, &r)), "");
    bp_blob_store_close(r);
    bp_blob_blocklet_list_destroy(l);
    bp_blob_header_destroy(h);
  }
  ASSERT_EQ(text_of(bp_blob_bplus_tree_flush(s.t, log)), "");
}

TEST_F(BlobTree, OldLayoutUpgradeSurvivesAStopAtEveryRename) {
  SINGLE_THREADED();
  const int blobs = 7;
  auto open_once = [this](log_t *log) {
    bp_states_set(g.states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT, 0);  // the saved states never moved on
    bp_blob_tree_t *t = nullptr;
    error_stack_t *es = bp_blob_tree_open(nullptr, true, log, 0, dir.c_str(), g.settings, g.statistics, g.states,
                                          64, &t);
    if (es != nullptr) return es;
    es = bp_blob_tree_open_sub_trees(t);
    uint64_t count = es == nullptr ? bp_blob_tree_blob_count(t) : 0;
    bp_blob_tree_destroy(t);
    if (es == nullptr && count != blobs) es = es_new(1, "%llu BLOBs", static_cast<unsigned long long>(count));
    return es;
  };
  make_old_layout(g, dir, captured.log(), width, blobs);
  auto scenario = [&] {
    bp_captured_log child;
    return code_of(open_once(child.log()));
  };
  fault_counts counts = fault_count(scenario);
  EXPECT_EQ(counts.renames, 2u);
  for (uint64_t at = 1; at <= counts.renames; at++) {
    SCOPED_TRACE("stop at rename " + std::to_string(at));
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(scratch.path() + "/blob_tmp");
    make_old_layout(g, dir, captured.log(), width, blobs);
    fault_plan plan;
    plan.mode = FAULT_STOP;
    plan.target = FAULT_AT_RENAME;
    plan.n = at;
    EXPECT_EQ(fault_run_child(plan, scenario), FAULT_CHILD_STOPPED);
    bp_captured_log run;
    EXPECT_EQ(text_of(open_once(run.log())), "");
    EXPECT_EQ(bp_states_get(g.states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 1u);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() + "/blob_tmp"));
    // Done: opening again changes nothing.
    EXPECT_EQ(text_of(open_once(captured.log())), "");
  }
  // Sub-tree 0 and old files side by side is not something an upgrade leaves.
  make_old_layout(g, dir, captured.log(), width, blobs);
  EXPECT_EQ(code_of(open_once(captured.log())), 10001);
  EXPECT_FALSE(bp_blob_bplus_tree_files_absent(dir.c_str()));
}

}  // namespace
