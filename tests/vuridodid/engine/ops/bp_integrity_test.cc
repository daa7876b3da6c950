// The integrity record over a real master journal: what each way of
// ending the last run (clean, unclean, unclean in the past, a journal
// with pending opens, a journal that lost track) makes it check, the tag
// of this run, stamps, and the end of checking by a completed verify.
#include "vuridodid/lib/engine/ops/bp_integrity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "tests/lib_quillon_c/support/core_test_util.h"
#include "vuridodid/engine/cluster/cache_test_util.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/state/bp_journal.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// Initialised before main, so the library start-up call has run before the first test body.
const bool kStarted = bp_test_start_library();

std::string text(error_stack_t *e) { return cache_test_text(e); }

// What leave() puts in the journal directory before the open: no file, a journal with opens that
// were never closed, or a file that is no journal at all.
enum journal_left { kNone, kPending, kLostTrack };

// One way the last run can have ended, followed by what bp_integrity_open must make of it. Rows
// are initialised by position, so a new field has to be added to every row in the same place.
struct open_case {
  const char *name;
  bool unclean;
  // Only the value 1 counts as an unclean stop in the past; the row with 2 expects no checking and
  // the 2 left as it was.
  uint64_t state1;  // before the open
  journal_left journal;
  // Expected:
  bool checking, check_all;
  // Compared as a whole vector, so it must be ascending and free of duplicates. Empty while
  // checking means a list that exists but names no cluster, not a missing list.
  std::vector<uint32_t> listed;  // the clusters to check (checking, not all)
  const char *warning;           // null: none
};

const char kUnclean[] = "The Vuridodid was uncleanly shut down.";
// The line break is part of the text looked for in the log.
const char kPast[] = "The Vuridodid has been shut down uncleanly in the past and verify has not yet\ncompleted.";

const open_case kCases[] = {
    {"clean, nothing pending", false, 0, kNone, false, false, {}, nullptr},
    {"unclean, nothing pending: checking an empty list", true, 0, kNone, true, false, {}, kUnclean},
    {"unclean in the past, verify not done", false, 1, kNone, true, false, {}, kPast},
    {"a state 1 other than 1 is no suspicion", false, 2, kNone, false, false, {}, nullptr},
    {"clean, but a journal left opens: those clusters, sorted and once", false, 0, kPending, true, false, {3, 5, 9},
     nullptr},
    {"unclean with opens left", true, 1, kPending, true, false, {3, 5, 9}, kUnclean},
    {"a journal that lost track: every cluster", false, 0, kLostTrack, true, true, {}, nullptr},
    {"unclean and lost track", true, 0, kLostTrack, true, true, {}, kUnclean},
};

// The directories, settings, statistics and states one open needs. Call leave() before
// open_master(), because the master journal takes up what it finds on disk when it opens.
struct world {
  cluster_world w;
  bp_scratch_dir dir;
  std::string root = dir.path() + "/";
  bp_captured_log log;
  bp_master_journal_t *master = nullptr;
  world() {
    std::filesystem::create_directories(root + "admin");
    std::filesystem::create_directories(root + "journal");
  }
  // The body runs before the members are destroyed, so the journal closes while the statistics,
  // states and log it was given still exist. After a failed open, master is still null and nothing
  // is closed.
  ~world() {
    if (master != nullptr) {
      EXPECT_EQ(text(bp_master_journal_close(master, nullptr)), "");
    }
  }
  void leave(journal_left j) {
    if (j == kPending) {
      bp_journal_t *journal = nullptr;
      ASSERT_EQ(text(bp_journal_load((root + "journal/0000.dat").c_str(), nullptr, w.settings, w.statistics, false,
                                     &journal)), "");
      ASSERT_EQ(text(bp_journal_add_cluster_opens(journal, nullptr, {9, 3, 5})), "");
      // Cluster 3 is opened a second time, so the opens 9, 3, 5, 3 must come out as 3, 5, 9.
      ASSERT_EQ(text(bp_journal_add_cluster_opens(journal, nullptr, {3})), "");
      ASSERT_EQ(text(bp_journal_close(journal, nullptr, false)), "");
    } else if (j == kLostTrack) {
      // The temporary stream is destroyed at the end of the statement, which puts the bytes in the
      // file before the master journal opens it.
      std::ofstream(root + "journal/0000.dat") << std::string(700, 'x');
    }
  }
  void open_master() {
    ASSERT_EQ(text(bp_master_journal_open(log.log(), root.c_str(), w.settings, w.statistics, w.states,
                                          (root + "admin/states.dat").c_str(), nullptr, &master)), "");
  }
};

TEST(Integrity, WhatTheOpenChecks) {
  for (const open_case &c : kCases) {
    SCOPED_TRACE(c.name);
    world x;
    x.leave(c.journal);
    bp_states_set(x.w.states, BP_STATES_UNCLEAN_SHUTDOWN, c.state1);
    bp_states_set(x.w.states, BP_STATES_INTEGRITY_TAG, 0xFFFFFFFFu);  // the tag wraps
    // Starting from 4 shows that an unclean open adds one to the count (5) and does not merely set
    // it.
    bp_statistics_add(x.w.statistics, nullptr, BP_STAT_UNCLEAN_SHUTDOWN_COUNT, 4);
    x.open_master();
    // Clusters of the last run carry its tag (a new header takes state 3).
    bp_cluster_t *old[2] = {bp_cluster_init(3, true, x.w.settings, x.w.states),
                            bp_cluster_init(4, true, x.w.settings, x.w.states)};
    // Opened only after the two clusters exist: made later, they would already carry the new tag
    // and would not be picked out for checking.
    bp_integrity_t *g = nullptr;
    ASSERT_EQ(text(bp_integrity_open(x.master, x.log.log(), x.w.statistics, x.w.states, c.unclean, &g)), "");
    EXPECT_EQ(bp_integrity_is_checking(g), c.checking);
    EXPECT_EQ(g->check_all != 0, c.check_all);
    if (c.checking && !c.check_all) {
      ASSERT_NE(g->clusters, nullptr);
      EXPECT_EQ(*g->clusters, c.listed);
    } else {
      EXPECT_EQ(g->clusters, nullptr);
    }
    // A run that checks takes the next tag, and 0xFFFFFFFF + 1 wraps to 0 in 32 bits; a run with
    // nothing to check keeps the old one.
    uint32_t tag = c.checking ? 0 : 0xFFFFFFFFu;
    EXPECT_EQ(bp_integrity_get_tag(g), tag);
    EXPECT_EQ(bp_states_get(x.w.states, BP_STATES_INTEGRITY_TAG), tag);
    EXPECT_EQ(bp_states_get(x.w.states, BP_STATES_UNCLEAN_SHUTDOWN), c.unclean ? 1u : c.state1);
    EXPECT_EQ(bp_statistics_get(x.w.statistics, BP_STAT_UNCLEAN_SHUTDOWN_COUNT), c.unclean ? 5 : 4);
    if (c.warning != nullptr) {
      EXPECT_TRUE(x.log.has(c.warning)) << x.log.text();
    }
    // Also catches a warning logged in a row that expects none.
    EXPECT_EQ(x.log.has(kUnclean) || x.log.has(kPast), c.warning != nullptr) << x.log.text();

    // Clusters 3 and 4: listed or not, stamped in this run or not.
    for (bp_cluster_t *cl : old) {
      uint32_t number = bp_cluster_get_number(cl);
      // With the list 3, 5, 9, cluster 3 is to be checked and cluster 4 is not; after lost track
      // both are.
      bool listed = c.check_all || (c.checking && std::count(c.listed.begin(), c.listed.end(), number) != 0);
      EXPECT_EQ(bp_integrity_check_cluster(g, cl), listed) << number;
      bp_integrity_stamp_cluster(g, cl);
      EXPECT_EQ(bp_cluster_get_integrity_tag(cl), tag);
      EXPECT_EQ(bp_integrity_check_cluster(g, cl), c.check_all) << number;  // stamped: trusted unless all
      bp_cluster_destroy(cl);
    }

    // A completed verify ends checking, clears state 1 and empties the journals.
    EXPECT_EQ(text(bp_integrity_verify_complete(g, nullptr)), "");
    EXPECT_FALSE(bp_integrity_is_checking(g));
    EXPECT_EQ(g->clusters, nullptr);
    EXPECT_EQ(bp_states_get(x.w.states, BP_STATES_UNCLEAN_SHUTDOWN), 0u);
    EXPECT_TRUE(bp_master_journal_is_empty(x.master));
    EXPECT_FALSE(bp_master_journal_is_dirty(x.master));
    // A cluster made now carries this run's tag.
    bp_cluster_t *cl = bp_cluster_init(5, true, x.w.settings, x.w.states);
    EXPECT_EQ(bp_cluster_get_integrity_tag(cl), tag);
    EXPECT_FALSE(bp_integrity_check_cluster(g, cl));
    bp_cluster_destroy(cl);
    // Completing the verify takes no further tag, so clusters stamped earlier in the run stay
    // valid.
    EXPECT_EQ(bp_integrity_get_tag(g), tag);
    bp_integrity_destroy(g);
  }
}

// Dropping the list stops checking listed clusters; checking stays on.
TEST(Integrity, DroppingTheList) {
  world x;
  x.leave(kPending);
  x.open_master();
  // Cluster 5 is among the pending opens and is made before the integrity open, so its tag is
  // older than this run's and it has to be checked.
  bp_cluster_t *cl = bp_cluster_init(5, true, x.w.settings, x.w.states);
  bp_integrity_t *g = nullptr;
  ASSERT_EQ(text(bp_integrity_open(x.master, nullptr, x.w.statistics, x.w.states, false, &g)), "");
  EXPECT_TRUE(bp_integrity_check_cluster(g, cl));
  bp_integrity_drop_list(g);
  EXPECT_FALSE(bp_integrity_check_cluster(g, cl));
  EXPECT_TRUE(bp_integrity_is_checking(g));
  bp_cluster_destroy(cl);
  bp_integrity_destroy(g);
}

// Breaks one rule of the object at a time and repairs it before the next, so each check meets a
// single fault. The capture records the asserts, letting the test go on after them.
TEST(Integrity, ChecksTheObject) {
  core_capture capture;
  bp_integrity_check(nullptr);
  EXPECT_TRUE(capture.asserted("bp_integrity_check: Integrity is NULL."));
  world x;
  x.open_master();
  bp_integrity_t *g = nullptr;
  ASSERT_EQ(text(bp_integrity_open(x.master, nullptr, x.w.statistics, x.w.states, false, &g)), "");
  // This open found nothing to check, so checking is off and setting check_all alone contradicts
  // it.
  g->check_all = 1;
  bp_integrity_check(g);
  EXPECT_TRUE(capture.asserted("Can not check all clusters without enabling checking."));
  g->checking = 1;
  g->clusters = new std::vector<uint32_t>{1};
  bp_integrity_check(g);
  EXPECT_TRUE(capture.asserted("Cluster array must be NULL if checking all clusters."));
  // Without check_all a list is allowed, which leaves the cleared magic2 as the only thing wrong.
  g->check_all = 0;
  g->magic2 = 0;
  bp_integrity_check(g);
  EXPECT_TRUE(capture.asserted("bp_integrity_check: Integrity MAG2."));
  g->magic2 = BP_INTEGRITY_MAGIC2;
  g->magic1 = 0;
  bp_integrity_check(g);
  EXPECT_TRUE(capture.asserted("bp_integrity_check: Integrity MAG1."));
  g->magic1 = BP_INTEGRITY_MAGIC1;
  bp_integrity_destroy(g);
}

}  // namespace
