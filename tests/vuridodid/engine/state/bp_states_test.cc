// The states table as an object: defaults, the dirty flag, the counters and
// their range assertions, the first-use states, names and validation,
// misuse, threads drawing sequence numbers against a count, and what save,
// backup and quarantine leave on disk and in the statistics.
#include "vuridodid/lib/engine/state/bp_states.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/engine/state/states_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Initialised at namespace scope, so the library is started before main runs a test and before a
// test body creates a table.
const bool kStarted = bp_test_start_library();

// The serialised size follows from the file layout: a 4-byte count, 39 states of 8 bytes and a
// 16-byte digest, so 4 + 312 + 16 = 332. Adding a state changes both the 39 and the 332 expected
// here.
TEST(BpStates, FreshTableHoldsTheDefaultsAndIsClean) {
  states_table t;
  EXPECT_EQ(t.get()->count, 39u);
  EXPECT_EQ(t.values(), states_defaults());
  EXPECT_EQ(t.get()->dirty, 0);
  EXPECT_EQ(bp_states_serialised_size(t.get()), 332u);
  // The defaults the rest of the engine counts on.
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC), 1u);
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_INITIAL_COMPRESSION_FUNCTION), 0x7FFFFFFFFFFFFFFFu);
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED), 1u);
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_CLUSTER_TABLE_VERIFY), 0x0D80313Eu);
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME), 0xFFFFFFFFu);
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_RCVOL_PHASE), 0x56A6D861u);
  // STATES has one entry past the last valid state. Its id equals its index and its name is null,
  // which sets it apart from the 39 named ones.
  EXPECT_EQ(STATES[39].id, 39u);
  EXPECT_EQ(STATES[39].name, nullptr);
}

// The flag follows a comparison with the held value, not the call to set. This matters because an
// unforced save writes nothing while the flag is 0.
TEST(BpStates, OnlyAChangedValueMakesTheTableDirty) {
  states_dir dir;
  states_table t;
  bp_states_set(t.get(), 5, 0);  // already 0
  EXPECT_EQ(t.get()->dirty, 0);
  bp_states_set(t.get(), 5, 77);
  EXPECT_EQ(t.get()->dirty, 1);
  EXPECT_EQ(bp_states_get(t.get(), 5), 77u);
  // Unforced, so this save writes because the flag is 1, and success is what clears it.
  ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), false), nullptr);
  EXPECT_EQ(t.get()->dirty, 0);
  // The comparison is with the current value 77, not with the default, so setting it again after
  // the save leaves the table clean.
  bp_states_set(t.get(), 5, 77);
  EXPECT_EQ(t.get()->dirty, 0);
}

// The two counters hand out numbers differently. The sequence number is raised first and then
// returned, so the state holds the last one drawn. The sub-tree ID is the count before the raise,
// so the first ID is 0 and the state holds how many were drawn.
TEST(BpStates, CountersStartFromTheDefaultsAndMarkTheTable) {
  states_table t;
  EXPECT_EQ(bp_states_next_blob_sequence_number(t.get()), 1u);
  EXPECT_EQ(bp_states_next_blob_sequence_number(t.get()), 2u);
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_LAST_BLOB_SEQUENCE_NUMBER), 2u);
  EXPECT_EQ(t.get()->dirty, 1);
  // Cleared by hand, so that the flag checked below can come only from the sub-tree counter.
  t.get()->dirty = 0;
  EXPECT_EQ(bp_states_next_sub_tree_id(t.get()), 0u);
  EXPECT_EQ(bp_states_next_sub_tree_id(t.get()), 1u);
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 2u);
  EXPECT_EQ(t.get()->dirty, 1);
}

// The range assertions fire after the mutex is given back: the table is
// usable afterwards.
TEST(BpStates, CountersAssertAtTheirLimits) {
  states_table t;
  // One below the highest number accepted. The next draw returns 0x7FFFFFFFFFFFFFFF, and the one
  // after it would set the top bit, so it asserts.
  bp_states_set(t.get(), BP_STATES_LAST_BLOB_SEQUENCE_NUMBER, 0x7FFFFFFFFFFFFFFEu);
  EXPECT_EQ(bp_states_next_blob_sequence_number(t.get()), 0x7FFFFFFFFFFFFFFFu);
  EXPECT_EQ(states_assertion([&] { bp_states_next_blob_sequence_number(t.get()); }),
            "Invalid BLOB sequenece number found (possible overflow).");
  // The count may pass 32 bits, but an ID may not. With the count at 0xFFFFFFFF that last ID is
  // still given out, which leaves the count at 0x100000000.
  bp_states_set(t.get(), BP_STATES_BLOB_TREE_SUB_TREE_COUNT, 0xFFFFFFFFu);
  EXPECT_EQ(bp_states_next_sub_tree_id(t.get()), 0xFFFFFFFFu);
  EXPECT_EQ(states_assertion([&] { bp_states_next_sub_tree_id(t.get()); }),
            "Next sub-tree ID is out of range.");
  // The refused draw had already raised the count, from 0x100000000 to 0x100000001. A failed call
  // is therefore not undone in the table.
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 0x100000001u);
}

// On first use the setting is copied into the state, and from then on the state decides. A later
// change of the setting must not alter what the table has already fixed.
TEST(BpStates, FirstUseFixesCompressionAndCompactClustersFromTheSettings) {
  bp_settings_t *settings = bp_settings_create();
  states_table t;
  bp_settings_set(settings, BP_SETTING_COMPRESSION_FUNCTION, 3);
  EXPECT_EQ(bp_states_get_initial_compression(t.get(), settings), 3u);
  EXPECT_EQ(t.get()->dirty, 1);
  // The state already holds 3, so the new setting 9 is ignored.
  bp_settings_set(settings, BP_SETTING_COMPRESSION_FUNCTION, 9);
  EXPECT_EQ(bp_states_get_initial_compression(t.get(), settings), 3u);

  // A stored 0 has to count as fixed too. If it were taken for "not yet set", the change of the
  // setting to 1 below would turn the answer to true.
  bp_settings_set(settings, BP_SETTING_STORE_COMPACT_CLUSTERS, 0);
  EXPECT_FALSE(bp_states_get_store_compact_clusters(t.get(), settings));
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_STORE_COMPACT_CLUSTERS), 0u);
  bp_settings_set(settings, BP_SETTING_STORE_COMPACT_CLUSTERS, 1);
  EXPECT_FALSE(bp_states_get_store_compact_clusters(t.get(), settings));

  // The first table has its answer fixed, so a fresh one is needed to see another first use. The
  // setting 5 is stored as 1, which keeps the state a valid boolean.
  states_table other;
  bp_settings_set(settings, BP_SETTING_STORE_COMPACT_CLUSTERS, 5);
  EXPECT_TRUE(bp_states_get_store_compact_clusters(other.get(), settings));
  EXPECT_EQ(bp_states_get(other.get(), BP_STATES_STORE_COMPACT_CLUSTERS), 1u);
  bp_settings_destroy(settings);
}

TEST(BpStates, ValidationOfIdsAndBooleans) {
  // A code of 0 means that the value must be accepted, and text is then not looked at.
  struct Case {
    uint32_t id;
    uint64_t value;
    int32_t code;
    const char *text;
  };
  // 39 is the first id past the table. States 24 and 25 take just 0 or 1, and the message prints
  // the value as signed, so 0xFFFFFFFFFFFFFFFF appears as -1. State 13 is a counter and passes
  // validation even with all bits set.
  const Case cases[] = {
      {39, 0, 8, "State field 39 is invalid."},
      {1000, 1, 8, "State field 1000 is invalid."},
      {24, 2, 8,
       "State \"BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED\" contains invalid value (2). Should "
       "contain a boolean (0/1) value."},
      {25, 0xFFFFFFFFFFFFFFFFu, 8,
       "State \"BP_STATES_BLOB_REFERENCE_COUNTS_INVALID\" contains invalid value (-1). Should contain a "
       "boolean (0/1) value."},
      {24, 1, 0, nullptr},
      {25, 0, 0, nullptr},
      {13, 0xFFFFFFFFFFFFFFFFu, 0, nullptr},
  };
  for (const Case &c : cases) {
    error_stack_t *e = bp_states_validate(c.id, c.value);
    if (c.code == 0) {
      EXPECT_EQ(e, nullptr) << c.id;
      es_free(e);
      continue;
    }
    ASSERT_NE(e, nullptr) << c.id;
    EXPECT_EQ(es_get_code(e), c.code);
    EXPECT_STREQ(es_message(e, 0), c.text);
    es_free(e);
  }
}

TEST(BpStates, NamesRoundTripIgnoringCase) {
  std::set<std::string> seen;
  for (uint32_t i = 0; i < BP_STATES_COUNT; i++) {
    std::string name = bp_states_name(i);
    // insert reports false for a name already in the set, so two states that share a name fail
    // here. The lookup by name below depends on names being unique.
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(bp_states_id_by_name(name.c_str()), static_cast<int32_t>(i));
  }
  EXPECT_EQ(bp_states_id_by_name("bp_states_last_blob_sequence_number"), 13);
  // An unknown or empty name gives -1, which cannot be mistaken for a state because ids start at
  // 0.
  EXPECT_EQ(bp_states_id_by_name("BP_STATES_NO_SUCH_STATE"), -1);
  EXPECT_EQ(bp_states_id_by_name(""), -1);
}

TEST(BpStates, MisuseAsserts) {
  states_table t;
  struct Case {
    const char *what;
    std::function<void()> call;
    const char *text;
  };
  // A plain struct copy, so the second magic can be spoiled without harming the table that the
  // other cases use. It is passed to bp_states_check and nothing else, and it is not destroyed as
  // a table.
  bp_states_t broken = *t.get();
  broken.magic2 = 0;
  const Case cases[] = {
      {"get 39", [&] { bp_states_get(t.get(), 39); }, "State out of range."},
      {"set 39", [&] { bp_states_set(t.get(), 39, 1); }, "State out of range."},
      {"name 39", [&] { bp_states_name(39); }, "State value is unknown."},
      {"null", [&] { bp_states_check(nullptr); }, "States is NULL."},
      {"magic", [&] { bp_states_check(&broken); }, "States MAG2."},
  };
  // states_assertion runs the call and returns the text of the assertion it raised, so the test
  // carries on after each misuse.
  for (const Case &c : cases) {
    EXPECT_EQ(states_assertion(c.call), c.text) << c.what;
  }
  // Nothing was left locked.
  bp_states_set(t.get(), 3, 3);
  EXPECT_EQ(bp_states_get(t.get(), 3), 3u);
}

TEST(BpStates, ThreadsDrawDistinctSequenceNumbers) {
  states_table t;
  const int threads = 4, each = 2000;
  std::vector<std::vector<uint64_t>> drawn(threads);
  std::vector<std::thread> workers;
  // The outer vector has its full size before the first thread starts, and each thread appends to
  // its own drawn[n], so the results need no lock. n is captured by value because the loop goes on
  // changing it.
  for (int n = 0; n < threads; n++)
    workers.emplace_back([&, n] {
      for (int i = 0; i < each; i++) {
        drawn[n].push_back(bp_states_next_blob_sequence_number(t.get()));
        // Writes to another state of the same table between draws, so that the counter also
        // competes with bp_states_set and not just with other draws.
        bp_states_set(t.get(), BP_STATES_INTEGRITY_TAG, static_cast<uint64_t>(n));
      }
    });
  for (std::thread &w : workers) w.join();
  // The set drops duplicates. With 4 * 2000 draws, a size of 8000, a lowest of 1 and a highest of
  // 8000 together mean that the numbers 1 to 8000 were drawn once each, without gaps.
  std::set<uint64_t> all;
  for (const auto &d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(threads * each));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(threads * each));
  EXPECT_EQ(bp_states_get(t.get(), BP_STATES_LAST_BLOB_SEQUENCE_NUMBER), static_cast<uint64_t>(threads * each));
}

TEST(BpStatesSave, WritesOnlyWhenDirtyOrForcedAndCountsTheWrite) {
  states_dir dir;
  states_table t;
  bp_statistics_t *stats = nullptr;
  bp_statistics_create(&stats);
  // A clean table saved without force is a success that touches no file, so the write count stays
  // 0.
  ASSERT_EQ(bp_states_save(t.get(), nullptr, stats, dir.primary().c_str(), false), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.primary()));
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_WRITE_COUNT), 0);
  // A store made before the copy had no "backup/" yet: the save makes it.
  std::filesystem::remove_all(dir.file("backup"));
  ASSERT_EQ(bp_states_save(t.get(), nullptr, stats, dir.primary().c_str(), true), nullptr);
  EXPECT_EQ(bp_read_bytes(dir.primary()).size(), 332u);
  // The primary through a temporary file, then the copy in place.
  EXPECT_EQ(bp_read_bytes(dir.copy()), bp_read_bytes(dir.primary()));
  // Two files of 332 bytes make 664 bytes written. There is one rename because the copy does not
  // go through a temporary file.
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_WRITE_COUNT), 2);
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_WRITE_BYTES), 664);
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_RENAME_COUNT), 1);
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_DISK), 332);  // the new copy
  // The temporary file went into place.
  EXPECT_FALSE(std::filesystem::exists(dir.primary() + ".tmp"));
  // A path without "admin/states.dat" has no copy.
  const std::string other = dir.file("other/states.dat");
  std::filesystem::create_directories(dir.file("other"));
  // Removed again so that its absence after the save shows that no copy was attempted for this
  // path. The write count then rises by one, from 2 to 3.
  std::filesystem::remove_all(dir.file("backup"));
  ASSERT_EQ(bp_states_save(t.get(), nullptr, stats, other.c_str(), true), nullptr);
  EXPECT_EQ(bp_read_bytes(other).size(), 332u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("backup")));
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_WRITE_COUNT), 3);
  bp_statistics_destroy(stats);
}

TEST(BpStatesSave, AFailedSaveKeepsTheTableDirtyAndLeavesNoTemporaryFile) {
  states_dir dir;
  states_table t;
  bp_states_set(t.get(), 13, 40);
  // A directory in the way of the rename.
  std::filesystem::create_directories(dir.primary() + "/x");
  error_stack_t *e = bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), 10007);
  // The last message on the stack is the one bp_states_save adds itself; the cause lies below it.
  EXPECT_STREQ(es_message(e, es_count(e) - 1), "Error writing states to states file.");
  es_free(e);
  EXPECT_EQ(t.get()->dirty, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.primary() + ".tmp"));
  std::filesystem::remove_all(dir.primary());
  // Unforced on purpose: it writes only because the failed save left the table dirty.
  ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), false), nullptr);
  EXPECT_EQ(t.get()->dirty, 0);
  // A copy that cannot be written fails the save after the primary went:
  // the table stays dirty, so the next save writes both again.
  bp_states_set(t.get(), 13, 41);
  std::filesystem::remove(dir.copy());
  std::filesystem::create_directories(dir.copy() + "/x");
  e = bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), false);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, es_count(e) - 1), "Error writing states to states file.");
  es_free(e);
  EXPECT_EQ(t.get()->dirty, 1);
  {
    // Loaded with check-only, which does not consult the copy, so the 41 must come from the
    // primary.
    states_table primary;
    ASSERT_EQ(states_code(bp_states_load(primary.get(), nullptr, nullptr, dir.primary().c_str(), true)), 0);
    EXPECT_EQ(bp_states_get(primary.get(), 13), 41u);
  }
  std::filesystem::remove_all(dir.copy());
  ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), false), nullptr);
  EXPECT_EQ(t.get()->dirty, 0);
  EXPECT_EQ(bp_read_bytes(dir.copy()), bp_read_bytes(dir.primary()));
}

// No room for the temporary (its write fails with ENOSPC): the copy and
// then the primary are rewritten in place, and both hold the save.
TEST(BpStatesSave, AFullFileSystemRewritesTheCopyThenTheStatesInPlace) {
  states_dir dir;
  {
    // Leaves a primary and a copy that both hold 5, so a file missed by the rewrite below would
    // still show the old value.
    states_table t;
    bp_states_set(t.get(), 13, 5);
    ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), false), nullptr);
  }
  states_table t;
  ASSERT_EQ(states_code(bp_states_load(t.get(), nullptr, nullptr, dir.primary().c_str(), false)), 0);
  bp_states_set(t.get(), 13, 6);
  fault_plan plan;
  plan.mode = FAULT_FAIL;
  plan.n = 1;
  plan.error = ENOSPC;
  {
    // The faults last as long as this scope, so the files are read back below without them.
    fault_files faults(plan);
    bp_captured_log log;
    error_stack_t *e = bp_states_save(t.get(), log.log(), nullptr, dir.primary().c_str(), false);
    EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
    // Without this check the test would also pass if the fault never struck and the save took its
    // normal way.
    EXPECT_TRUE(faults.fired());
    EXPECT_TRUE(log.has("No room for a new states file")) << log.text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.primary() + ".tmp"));
  EXPECT_EQ(bp_read_bytes(dir.copy()), bp_read_bytes(dir.primary()));
  // Read into a fresh table with check-only, so the 6 comes from the primary on disk and not from
  // memory or the copy.
  states_table back;
  ASSERT_EQ(states_code(bp_states_load(back.get(), nullptr, nullptr, dir.primary().c_str(), true)), 0);
  EXPECT_EQ(bp_states_get(back.get(), 13), 6u);
}

TEST(BpStatesBackup, CopiesTheGoodPrimaryAndCountsTheCopysGrowth) {
  states_dir dir;
  states_table t;
  bp_statistics_t *stats = nullptr;
  bp_statistics_create(&stats);
  bp_states_set(t.get(), 13, 5);
  // Saved without statistics, so that the disk figure below counts the backup alone.
  ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), false), nullptr);
  std::filesystem::remove(dir.copy());
  {
    bp_captured_log log;
    ASSERT_EQ(bp_states_backup(log.log(), stats, dir.primary().c_str()), nullptr);
    EXPECT_TRUE(log.has("The states backup file " + dir.copy() + " is missing."));
  }
  EXPECT_EQ(bp_read_bytes(dir.copy()), bp_read_bytes(dir.primary()));
  // The copy was missing, so its growth is the whole 332 bytes. The second backup replaces 332
  // bytes with 332 and adds 0.
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_DISK), 332);
  // Same size again: no growth.
  ASSERT_EQ(bp_states_backup(nullptr, stats, dir.primary().c_str()), nullptr);
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_DISK), 332);
  // A path without "admin/states.dat" has no copy.
  std::string other = dir.file("states.dat");
  std::filesystem::copy_file(dir.primary(), other);
  ASSERT_EQ(bp_states_backup(nullptr, stats, other.c_str()), nullptr);
  EXPECT_EQ(bp_statistics_get(stats, BP_STAT_DISK), 332);
  bp_statistics_destroy(stats);
}

// A damaged primary must not replace what may be the only good copy.
TEST(BpStatesBackup, ADamagedPrimaryIsNotCopied) {
  states_dir dir;
  states_table t;
  ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), true), nullptr);
  ASSERT_EQ(bp_states_backup(nullptr, nullptr, dir.primary().c_str()), nullptr);
  std::vector<uint8_t> good = bp_read_bytes(dir.copy());
  // An empty file, a cut among the states, and a file just one byte short of the full 332.
  for (size_t cut : {size_t{0}, size_t{100}, size_t{331}}) {
    std::vector<uint8_t> damaged = good;
    damaged.resize(cut);
    bp_write_bytes(dir.primary(), damaged);
    EXPECT_NE(states_code(bp_states_backup(nullptr, nullptr, dir.primary().c_str())), 0) << cut;
    EXPECT_EQ(bp_read_bytes(dir.copy()), good) << cut;
  }
  // A missing primary is an error as well, and the copy must outlive that too.
  std::filesystem::remove(dir.primary());
  EXPECT_NE(states_code(bp_states_backup(nullptr, nullptr, dir.primary().c_str())), 0);
  EXPECT_EQ(bp_read_bytes(dir.copy()), good);
}

TEST(BpStatesQuarantine, AttachesTheImageAsSerializedStates) {
  states_dir dir;
  states_table t;
  bp_states_set(t.get(), 7, 0xABCDEF);
  quarantine_t *manager = nullptr;
  ASSERT_EQ(rs_quarantine_manager_create(nullptr, dir.file("quarantine").c_str(), 1 << 20, &manager), nullptr);
  quarantine_event_t *event = nullptr;
  ASSERT_EQ(rs_quarantine_open(manager, nullptr, "states", &event), nullptr);
  ASSERT_EQ(bp_states_quarantine(t.get(), event, nullptr), nullptr);
  // Taken before the close, since the event is not used after it.
  std::string directory = event->directory;
  uint64_t bytes = 0;
  ASSERT_EQ(rs_quarantine_close(event, nullptr, &bytes), nullptr);
  // Forced, so the file is written whatever the dirty flag says. The attachment must match it byte
  // for byte, count and digest included.
  ASSERT_EQ(bp_states_save(t.get(), nullptr, nullptr, dir.primary().c_str(), true), nullptr);
  EXPECT_EQ(bp_read_bytes(directory + "/00-attach.dat"), bp_read_bytes(dir.primary()));
  std::vector<uint8_t> text = bp_read_bytes(directory + "/00-attach.txt");
  EXPECT_NE(std::string(text.begin(), text.end()).find("serialized states"), std::string::npos);
  rs_quarantine_manager_destroy(manager);
}

}  // namespace
