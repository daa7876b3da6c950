// Body replacements under faults: two bodies in different leaf directories
// are replaced through ".tmp" (so the first directory's owed sync is paid
// by the second write) and the owed sync is paid at the end; a fail, stop
// or power loss at every write, sync (file and directory), rename and
// unlink in turn leaves each body whole, old or new, never a mix, and the
// reopened tree still finds both. Which writes owe a directory sync is
// counted through the fault layer, and a power cut after a paid sync keeps
// a new body and one grown in place.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const uint32_t kClusters[] = {5, 300};

std::vector<uint8_t> pattern(uint32_t seed, uint64_t length) {
  std::vector<uint8_t> v(length);
  for (uint64_t i = 0; i < length; i++) v[i] = static_cast<uint8_t>(seed * 131 + i * 13 + (i >> 8));
  return v;
}

std::vector<uint8_t> old_body(uint32_t n) { return pattern(n, 64 * 1024); }
std::vector<uint8_t> new_body(uint32_t n) { return pattern(n + 1000, 40 * 1024 + 512); }
// The old body with more appended: an in-place rewrite torn anywhere leaves
// the old bytes or these.
std::vector<uint8_t> grown_body(uint32_t n) { return pattern(n, 72 * 1024); }

error_stack_t *put(bp_cluster_body_tree_t *t, uint32_t n, const std::vector<uint8_t> &bytes, bool temporary) {
  bp_cluster_body_t *b = bp_cluster_body_create();
  error_stack_t *e = bp_cluster_body_resize_copy(b, nullptr, "test", bytes.data(), bytes.size());
  int64_t delta = 0;
  if (e == nullptr) e = bp_cluster_body_tree_prepare(t, nullptr, n);
  if (e == nullptr) e = bp_cluster_body_tree_write(t, nullptr, n, b, temporary, &delta);
  bp_cluster_body_destroy(b);
  return e;
}

// 10 when a call failed (fail mode), else finished.
int replace_all(cluster_world &w, const std::string &dir) {
  bp_cluster_body_tree_t *t = nullptr;
  if (bp_cluster_body_tree_open(&t, nullptr, w.statistics, dir.c_str(), w.settings) != nullptr) return 20;
  int rc = FAULT_CHILD_FINISHED;
  for (uint32_t n : kClusters) {
    error_stack_t *e = put(t, n, new_body(n), true);
    if (e != nullptr) rc = 10;
    es_free(e);
  }
  error_stack_t *e = bp_cluster_body_tree_close(t, nullptr, true);
  if (e != nullptr) rc = 10;
  es_free(e);
  return rc;
}

void reset(cluster_world &w, const std::string &dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  bp_cluster_body_tree_t *t = nullptr;
  ASSERT_EQ(bp_cluster_body_tree_open(&t, nullptr, w.statistics, dir.c_str(), w.settings), nullptr);
  for (uint32_t n : kClusters) ASSERT_EQ(put(t, n, old_body(n), false), nullptr);
  ASSERT_EQ(bp_cluster_body_tree_close(t, nullptr, true), nullptr);
}

uint64_t of(const fault_counts &c, fault_target target) {
  switch (target) {
    case FAULT_AT_WRITE: return c.writes;
    case FAULT_AT_SYNC: return c.syncs;
    case FAULT_AT_RENAME: return c.renames;
    default: return c.unlinks;
  }
}

TEST(BpClusterBodyTreeCrash, ReplacementsLeaveTheOldBodyOrTheNew) {
  cluster_world w;
  const std::string dir = cluster_test_scratch("body_crash");
  reset(w, dir);
  const fault_counts all = fault_count([&] { return replace_all(w, dir); });
  ASSERT_GE(all.writes, 2u);
  ASSERT_GE(all.syncs, 4u);  // two files and two directories
  ASSERT_EQ(all.renames, 2u);
  ASSERT_EQ(all.unlinks, 2u);
  int runs = 0;
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC, FAULT_AT_RENAME, FAULT_AT_UNLINK}) {
    for (uint64_t n = 1; n <= of(all, target); n++) {
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        p.error = n % 2 ? EIO : ENOSPC;
        p.torn_bytes = 8192;  // direct writes tear at sector boundaries
        p.durable_root = dir;  // a power cut also drops names not synced
        reset(w, dir);
        const int rc = fault_run_child(p, [&] { return replace_all(w, dir); });
        const std::string what = fault_plan_text(p);
        ASSERT_GE(rc, 0) << what << ": the scenario died";
        // A failed rename is logged and dropped: the ".tmp" stands in.
        if (mode != FAULT_FAIL) {
          EXPECT_EQ(rc, FAULT_CHILD_STOPPED) << what;
        } else if (target != FAULT_AT_RENAME) {
          EXPECT_EQ(rc, 10) << what;
        }

        bp_cluster_body_tree_t *t = nullptr;
        ASSERT_EQ(bp_cluster_body_tree_open(&t, nullptr, w.statistics, dir.c_str(), w.settings), nullptr) << what;
        EXPECT_EQ(bp_cluster_body_tree_get_prepared(t), kClusters[1]) << what;
        for (uint32_t c : kClusters) {
          bp_cluster_body_t *b = bp_cluster_body_create();
          ASSERT_EQ(bp_cluster_body_tree_read(t, nullptr, c, b), nullptr) << what;
          const uint8_t *q = bp_cluster_body_get_buffer(b);
          const std::vector<uint8_t> got(q, q + bp_cluster_body_get_length(b));
          EXPECT_TRUE(got == old_body(c) || got == new_body(c))
              << what << ": cluster " << c << " holds " << got.size() << " bytes of neither body";
          bp_cluster_body_destroy(b);
        }
        ASSERT_EQ(bp_cluster_body_tree_close(t, nullptr, false), nullptr);
        runs++;
      }
    }
  }
  EXPECT_EQ(runs, 3 * static_cast<int>(all.writes + all.syncs + all.renames + all.unlinks));
  fs::remove_all(dir);
}

// Which writes owe their directory's sync: the syncs (file and directory)
// of one write and the sync_pending after it, in a leaf that already holds
// body 5 and whose directories are made. Warmed: after a new body 7 in the
// same leaf and its paid sync in the same open (counted apart and taken
// off); a rewrite in place in a leaf not yet synced in this open owes one
// (body 5 may be a killed run's file whose name is not yet durable).
TEST(BpClusterBodyTreeCrash, OnlyANameChangeOwesTheDirectorySync) {
  cluster_world w;
  const std::string dir = cluster_test_scratch("body_owed");
  struct step_case {
    const char *what;
    uint32_t number;
    bool temporary;
    bool reserved;  // preallocated (empty, space reserved) before the write
    bool warmed;
    uint64_t syncs;  // the body file's, plus one for its directory when owed
  };
  const step_case cases[] = {
      {"rewrite of an existing .dat in place", 5, false, false, true, 1},
      {"the first rewrite in place in this open", 5, false, false, false, 2},
      {"a new .dat", 6, false, false, true, 2},
      {"the first write of a reserved file", 6, false, true, true, 2},
      {"a replacement through .tmp", 5, true, false, true, 2},
  };
  auto count = [&](const step_case *c, bool warmed) {
    reset(w, dir);
    return fault_count([&] {
      bp_cluster_body_tree_t *t = nullptr;
      if (bp_cluster_body_tree_open(&t, nullptr, w.statistics, dir.c_str(), w.settings) != nullptr) return 20;
      error_stack_t *e = warmed ? put(t, 7, new_body(7), false) : nullptr;
      if (e == nullptr && warmed) e = bp_cluster_body_tree_sync_pending(t, nullptr);
      if (e == nullptr && c != nullptr && c->reserved)
        e = bp_cluster_body_tree_preallocate(t, nullptr, c->number, 1, bp_cluster_body_tree_preallocation_size(t));
      if (e == nullptr && c != nullptr)
        e = put(t, c->number, c->temporary ? new_body(c->number) : grown_body(c->number), c->temporary);
      if (e == nullptr) e = bp_cluster_body_tree_sync_pending(t, nullptr);
      e = es_merge(e, bp_cluster_body_tree_close(t, nullptr, false));
      const int rc = e == nullptr ? FAULT_CHILD_FINISHED : 10;
      es_free(e);
      return rc;
    }).syncs;
  };
  const uint64_t warm = count(nullptr, true);
  EXPECT_EQ(warm, 2u);  // body 7's file and its directory
  for (const step_case &c : cases) EXPECT_EQ(count(&c, c.warmed) - (c.warmed ? warm : 0), c.syncs) << c.what;
  fs::remove_all(dir);
}

// Every removed name owes its directory's sync as a new one does (the sync
// that sync_pending pays, counted through the fault layer), in a leaf whose
// sync is paid; nothing removed owes nothing.
TEST(BpClusterBodyTreeCrash, EveryRemovedNameOwesTheDirectorySync) {
  cluster_world w;
  const std::string dir = cluster_test_scratch("body_unlinks");
  struct unlink_case {
    const char *what;
    std::function<error_stack_t *(bp_cluster_body_tree_t *)> step;
    uint64_t syncs;
  };
  auto temp_of = [](bp_cluster_body_tree_t *t, uint32_t n) {
    rope_t *r = rope_create_str(nullptr);
    bp_cluster_body_tree_file_path(t, n, true, r);
    std::string path = rope_str(r);
    rope_destroy(r);
    return path;
  };
  const unlink_case cases[] = {
      {"a .tmp deleted",
       [&](bp_cluster_body_tree_t *t) {
         FILE *f = fopen(temp_of(t, 5).c_str(), "w");
         if (f != nullptr) fclose(f);
         return bp_cluster_body_tree_delete_temp(t, nullptr, 5);
       },
       1},
      {"no .tmp to delete", [](bp_cluster_body_tree_t *t) { return bp_cluster_body_tree_delete_temp(t, nullptr, 5); },
       0},
      {"a reserved file removed",
       [](bp_cluster_body_tree_t *t) {
         error_stack_t *e =
             bp_cluster_body_tree_preallocate(t, nullptr, 6, 1, bp_cluster_body_tree_preallocation_size(t));
         if (e == nullptr) e = bp_cluster_body_tree_sync_pending(t, nullptr);
         return e != nullptr ? e : bp_cluster_body_tree_remove_preallocated(t, nullptr, 6);
       },
       1},
      {"a body removed", [](bp_cluster_body_tree_t *t) { return bp_cluster_body_tree_remove(t, nullptr, 5); }, 1},
  };
  for (const unlink_case &c : cases) {
    SCOPED_TRACE(c.what);
    reset(w, dir);
    bp_cluster_body_tree_t *t = nullptr;
    ASSERT_EQ(bp_cluster_body_tree_open(&t, nullptr, w.statistics, dir.c_str(), w.settings), nullptr);
    // The leaf's sync paid in this open: only the step's own debt is left.
    ASSERT_EQ(put(t, 7, new_body(7), false), nullptr);
    ASSERT_EQ(bp_cluster_body_tree_sync_pending(t, nullptr), nullptr);
    ASSERT_EQ(c.step(t), nullptr);
    uint64_t syncs = 0;
    {
      fault_files faults(fault_plan{});
      ASSERT_EQ(bp_cluster_body_tree_sync_pending(t, nullptr), nullptr);
      syncs = faults.counts().syncs;
    }
    ASSERT_EQ(bp_cluster_body_tree_close(t, nullptr, false), nullptr);
    EXPECT_EQ(syncs, c.syncs);
  }
  fs::remove_all(dir);
}

// Body 5 grown in place and the sync it owes (the first in this open)
// paid, a new body 6 beside it and sync_pending again (what a header append
// does before it writes), then body 300 grown in place: a power cut
// anywhere after the second sync_pending keeps both of the first two
// written; before it, body 5 is old or grown and body 6 whole or gone.
// Without whole, it stops after the second sync_pending (to count what
// comes before).
int grow_and_rewrite(cluster_world &w, const std::string &dir, bool whole) {
  bp_cluster_body_tree_t *t = nullptr;
  if (bp_cluster_body_tree_open(&t, nullptr, w.statistics, dir.c_str(), w.settings) != nullptr) return 20;
  error_stack_t *e = put(t, 5, grown_body(5), false);
  if (e == nullptr) e = bp_cluster_body_tree_sync_pending(t, nullptr);
  if (e == nullptr) e = put(t, 6, new_body(6), false);  // only its new name owes the sync now
  if (e == nullptr) e = bp_cluster_body_tree_sync_pending(t, nullptr);
  if (e == nullptr && whole) e = put(t, 300, grown_body(300), false);
  e = es_merge(e, bp_cluster_body_tree_close(t, nullptr, whole));
  const int rc = e == nullptr ? FAULT_CHILD_FINISHED : 10;
  es_free(e);
  return rc;
}

TEST(BpClusterBodyTreeCrash, APaidSyncKeepsNewAndRewrittenBodiesThroughAPowerCut) {
  cluster_world w;
  const std::string dir = cluster_test_scratch("body_paid");
  reset(w, dir);
  const fault_counts all = fault_count([&] { return grow_and_rewrite(w, dir, true); });
  reset(w, dir);
  const fault_counts paid = fault_count([&] { return grow_and_rewrite(w, dir, false); });
  ASSERT_LT(paid.syncs, all.syncs);
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    for (uint64_t n = 1; n <= of(all, target); n++) {
      fault_plan p;
      p.mode = FAULT_POWER_LOSS;
      p.target = target;
      p.n = n;
      p.torn_bytes = 8192;
      p.durable_root = dir;
      reset(w, dir);
      const int rc = fault_run_child(p, [&] { return grow_and_rewrite(w, dir, true); });
      const std::string what = fault_plan_text(p);
      ASSERT_EQ(rc, FAULT_CHILD_STOPPED) << what;
      const bool after_paid = n > of(paid, target);
      bp_cluster_body_tree_t *t = nullptr;
      ASSERT_EQ(bp_cluster_body_tree_open(&t, nullptr, w.statistics, dir.c_str(), w.settings), nullptr) << what;
      for (uint32_t c : {5u, 6u}) {
        bp_cluster_body_t *b = bp_cluster_body_create();
        ASSERT_EQ(bp_cluster_body_tree_read(t, nullptr, c, b), nullptr) << what;
        const uint8_t *q = bp_cluster_body_get_buffer(b);
        const std::vector<uint8_t> got(q, q + bp_cluster_body_get_length(b));
        const bool fresh = got == (c == 6 ? new_body(c) : grown_body(c));
        if (after_paid) {
          EXPECT_TRUE(fresh) << what << ": cluster " << c << " lost what the paid sync covered";
        } else if (c == 6) {
          EXPECT_TRUE(fresh || got.empty()) << what << ": cluster 6 holds " << got.size() << " bytes";
        } else {
          EXPECT_TRUE(fresh || got == old_body(c)) << what << ": cluster 5 holds " << got.size() << " bytes";
        }
        bp_cluster_body_destroy(b);
      }
      ASSERT_EQ(bp_cluster_body_tree_close(t, nullptr, false), nullptr);
    }
  }
  fs::remove_all(dir);
}

// A body grown in place within one open is written from the old body's last
// block on: a power cut anywhere leaves a prefix of the grown body, and
// once the old body and its name are durable, never less than the old body.
TEST(BpClusterBodyTreeCrash, AGrownBodyWrittenFromItsTailKeepsTheOldBytes) {
  cluster_world w;
  const std::string dir = cluster_test_scratch("body_tail");
  const uint32_t c = 5;
  auto run = [&](bool grow) {
    bp_cluster_body_tree_t *t = nullptr;
    if (bp_cluster_body_tree_open(&t, nullptr, w.statistics, dir.c_str(), w.settings) != nullptr) return 20;
    // The old body durable, its new name included, before it grows.
    error_stack_t *e = put(t, c, old_body(c), false);
    if (e == nullptr) e = bp_cluster_body_tree_sync_pending(t, nullptr);
    if (e == nullptr && grow) e = put(t, c, grown_body(c), false);
    e = es_merge(e, bp_cluster_body_tree_close(t, nullptr, true));
    const int rc = e == nullptr ? FAULT_CHILD_FINISHED : 10;
    es_free(e);
    return rc;
  };
  auto fresh = [&] {
    fs::remove_all(dir);
    fs::create_directories(dir);
  };
  fresh();
  const fault_counts first = fault_count([&] { return run(false); });
  fresh();
  const fault_counts all = fault_count([&] { return run(true); });
  ASSERT_GT(all.writes, first.writes);
  const std::vector<uint8_t> grown = grown_body(c);
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    for (uint64_t n = 1; n <= of(all, target); n++) {
      for (int64_t torn : {int64_t{0}, int64_t{4096}, int64_t{-1}}) {
        fault_plan p;
        p.mode = FAULT_POWER_LOSS;
        p.target = target;
        p.n = n;
        p.torn_bytes = torn;
        p.durable_root = dir;
        fresh();
        ASSERT_EQ(fault_run_child(p, [&] { return run(true); }), FAULT_CHILD_STOPPED) << fault_plan_text(p);
        bp_cluster_body_tree_t *t = nullptr;
        ASSERT_EQ(bp_cluster_body_tree_open(&t, nullptr, w.statistics, dir.c_str(), w.settings), nullptr);
        bp_cluster_body_t *b = bp_cluster_body_create();
        ASSERT_EQ(bp_cluster_body_tree_read(t, nullptr, c, b), nullptr) << fault_plan_text(p);
        const uint8_t *q = bp_cluster_body_get_buffer(b);
        const std::vector<uint8_t> got(q, q + bp_cluster_body_get_length(b));
        bp_cluster_body_destroy(b);
        ASSERT_EQ(bp_cluster_body_tree_close(t, nullptr, false), nullptr);
        EXPECT_TRUE(got.size() <= grown.size() && std::equal(got.begin(), got.end(), grown.begin()))
            << fault_plan_text(p) << ": " << got.size() << " bytes, not the grown body's start";
        if (n > of(first, target)) {
          EXPECT_GE(got.size(), old_body(c).size()) << fault_plan_text(p) << ": the old body's bytes are lost";
        }
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
