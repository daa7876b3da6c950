// The master journal: which names join the set (exactly four digits and
// ".dat"; "12345.dat" is refused as foreign), acquire filling the lowest
// gap and recording the count, release merging kept opens into one
// journal, a damaged file quarantined with the set dirty (a full scan
// forced) until recovery rewrites it, and the count checks at open.
#include "vuridodid/lib/engine/state/bp_master_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vuridodid/engine/state/master_journal_test_util.h"

namespace {

// The initialiser runs before main, so the library is already started when the first test body
// builds a world.
const bool kStarted = bp_test_start_library();

// Uses EXPECT rather than ASSERT because ASSERT's bare return does not compile in a function that
// returns a value. After a failed open the test therefore carries on with whatever m holds, null
// unless the open set it.
bp_master_journal_t *open_ok(master_world &w, bp_captured_log *log = nullptr) {
  bp_master_journal_t *m = nullptr;
  EXPECT_EQ(journal_error_text(w.open(&m, log ? log->log() : nullptr)), "ok");
  return m;
}

void close_ok(bp_master_journal_t *m) { EXPECT_EQ(journal_error_text(bp_master_journal_close(m, nullptr)), "ok"); }

// A number of -1 means the name is refused. "12345.dat" is the telling case: its last eight
// characters are "2345.dat", so a check of the tail alone would accept it as journal 2345.
TEST(BpMasterJournal, OnlyFourDigitNamesBelongToTheSet) {
  struct name_case {
    const char *name;
    int32_t number;
  } cases[] = {
      {"0000.dat", 0}, {"0042.dat", 42}, {"9999.dat", 9999}, {"12345.dat", -1}, {"2345.da", -1},
      {"x0001.dat", -1}, {"0001.dat.tmp", -1}, {"00a1.dat", -1}, {"001.dat", -1}, {"journal.txt", -1},
      {"", -1},
  };
  for (const name_case &c : cases) EXPECT_EQ(bp_master_journal_number_of(c.name), c.number) << c.name;

  // On disk: the refused names are reported and left as they are.
  master_world w;
  w.write_journal("0001.dat", {7});
  // The foreign file is a byte copy of a good journal, so only its name can be the reason for
  // refusing it. Had it joined the set, the count would be 2.
  std::filesystem::copy_file(w.journal("0001.dat"), w.journal("12345.dat"));
  bp_write_bytes(w.journal("journal.txt"), {1, 2, 3});
  bp_captured_log log;
  bp_master_journal_t *m = open_ok(w, &log);
  EXPECT_TRUE(log.has("Repository contains foreign file \"12345.dat\"."));
  EXPECT_TRUE(log.has("Repository contains foreign file \"journal.txt\"."));
  EXPECT_EQ(bp_master_journal_count(m), 1u);
  // A number with no journal gives -1, which is why the enum values below are compared as int32_t.
  // Asking for 2345 catches a five-digit name taken in by its last four digits.
  EXPECT_EQ(bp_master_journal_state_of(m, 2345), -1);
  EXPECT_EQ(bp_master_journal_state_of(m, 1), int32_t{BP_MASTER_JOURNAL_PENDING});
  EXPECT_EQ(bp_master_journal_pending_clusters(m), (std::vector<uint32_t>{7}));
  close_ok(m);
  EXPECT_TRUE(std::filesystem::exists(w.journal("12345.dat")));
  EXPECT_TRUE(std::filesystem::exists(w.journal("journal.txt")));
}

TEST(BpMasterJournal, OpenChecksDirectoryAndCount) {
  {
    master_world w;
    bp_captured_log log;
    bp_master_journal_t *m = open_ok(w, &log);
    EXPECT_FALSE(bp_master_journal_is_dirty(m));
    EXPECT_TRUE(bp_master_journal_is_empty(m));
    close_ok(m);
  }
  {
    // Here the world starts without its journal directory. Journals may have vanished with it, so
    // the recreated set is dirty although it holds no files.
    master_world w(false);
    bp_captured_log log;
    bp_master_journal_t *m = open_ok(w, &log);
    EXPECT_TRUE(log.has("Journal directory is missing. Recreating..."));
    EXPECT_TRUE(bp_master_journal_is_dirty(m));
    EXPECT_TRUE(std::filesystem::is_directory(w.root() + "journal"));
    close_ok(m);
  }
  // Only missing files make the set dirty, since a lost journal may have held opens: 3 recorded
  // with 2 found is dirty, 1 recorded with 2 found is just logged. Only a recorded 0 is replaced
  // by the number found; the other rows keep their value.
  struct count_case {
    uint64_t recorded, files;
    const char *logged;
    bool dirty;
    uint64_t saved;  // state 23 afterwards
  } cases[] = {
      {0, 2, "Master journal count has been set to 2.", false, 2},
      {1, 2, "Expected master journal count was 1, but there are 2 journal files.", false, 1},
      {3, 2, "Expected master journal count was 3, but there are 2 journal files.", true, 3},
      {2, 2, "", false, 2},
  };
  for (const count_case &c : cases) {
    SCOPED_TRACE(c.recorded);
    master_world w;
    // The journals are empty, so a dirty set can come only from the count. The name is "000" plus
    // the index, which gives four digits only while files is at most 10.
    for (uint64_t i = 0; i < c.files; i++) w.write_journal("000" + std::to_string(i) + ".dat", {});
    bp_states_set(w.states(), BP_STATES_MASTER_JOURNAL_COUNT, c.recorded);
    bp_captured_log log;
    bp_master_journal_t *m = open_ok(w, &log);
    // An empty text marks the row where the counts agree and there is no message to look for.
    if (*c.logged != '\0') {
      EXPECT_TRUE(log.has(c.logged)) << log.text();
    }
    EXPECT_FALSE(log.has("Journal is not empty."));
    EXPECT_EQ(bp_master_journal_is_dirty(m), c.dirty);
    EXPECT_EQ(bp_states_get(w.states(), BP_STATES_MASTER_JOURNAL_COUNT), c.saved);
    close_ok(m);
  }
}

TEST(BpMasterJournal, AcquireTakesFreeFilesThenTheLowestGap) {
  master_world w;
  w.write_journal("0000.dat", {});
  w.write_journal("0002.dat", {});
  bp_master_journal_t *m = open_ok(w);
  bp_journal_t *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  // Files 0000 and 0002 are free, so the first two calls use them up. The third finds none left
  // and creates 0001.dat in the gap; the fourth finds 0 to 2 in use and creates 0003.dat.
  ASSERT_EQ(journal_error_text(bp_master_journal_acquire(m, nullptr, &a)), "ok");
  ASSERT_EQ(journal_error_text(bp_master_journal_acquire(m, nullptr, &b)), "ok");
  ASSERT_EQ(journal_error_text(bp_master_journal_acquire(m, nullptr, &c)), "ok");
  EXPECT_TRUE(std::filesystem::exists(w.journal("0001.dat")));
  // Checked before any release or close: acquire itself must record the new count of 3, since a
  // run that stops here would otherwise leave a count that is too low.
  EXPECT_EQ(w.saved_count(), 3u);
  ASSERT_EQ(journal_error_text(bp_master_journal_acquire(m, nullptr, &d)), "ok");
  EXPECT_TRUE(std::filesystem::exists(w.journal("0003.dat")));
  EXPECT_EQ(bp_master_journal_count(m), 4u);
  // Keep is true, but none of the four holds an open, so there is nothing to retain and the
  // journals become free again.
  for (bp_journal_t *j : {a, b, c, d}) {
    EXPECT_EQ(journal_error_text(bp_master_journal_release(m, nullptr, j, true)), "ok");
  }
  // A released empty journal is handed out again rather than a new file.
  ASSERT_EQ(journal_error_text(bp_master_journal_acquire(m, nullptr, &a)), "ok");
  EXPECT_EQ(bp_master_journal_count(m), 4u);
  EXPECT_EQ(journal_error_text(bp_master_journal_release(m, nullptr, a, false)), "ok");
  close_ok(m);
}

TEST(BpMasterJournal, KeptOpensMergeIntoOneJournal) {
  master_world w;
  bp_master_journal_t *m = open_ok(w);
  bp_journal_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(journal_error_text(bp_master_journal_acquire(m, nullptr, &a)), "ok");
  ASSERT_EQ(journal_error_text(bp_master_journal_acquire(m, nullptr, &b)), "ok");
  // Blob tags have to be as wide as the repository's settings say, so the width is read from them
  // rather than fixed here.
  const uint64_t width = bp_settings_get_tag_width(w.settings());
  bp_blob_tag_t t1 = journal_tag(width, 1), t2 = journal_tag(width, 2);
  // Cluster 11 is opened in both journals on purpose: {10, 11} and {11, 20} must merge to {10, 11,
  // 20}, with 11 listed once.
  ASSERT_EQ(journal_error_text(bp_journal_add_cluster_opens(a, nullptr, {10, 11})), "ok");
  ASSERT_EQ(journal_error_text(bp_journal_add_blob_open(a, nullptr, &t1)), "ok");
  ASSERT_EQ(journal_error_text(bp_journal_add_cluster_opens(b, nullptr, {11, 20})), "ok");
  ASSERT_EQ(journal_error_text(bp_journal_add_blob_open(b, nullptr, &t2)), "ok");
  // The order decides the roles. Released first, a becomes the merge target; b is then merged into
  // it, emptied and freed. Both pointers are still read below, so release must leave the objects
  // alive, and the close has to wait until after those checks.
  ASSERT_EQ(journal_error_text(bp_master_journal_release(m, nullptr, a, true)), "ok");
  ASSERT_EQ(journal_error_text(bp_master_journal_release(m, nullptr, b, true)), "ok");
  EXPECT_EQ(bp_master_journal_state_of(m, 0), int32_t{BP_MASTER_JOURNAL_MERGE_TARGET});
  EXPECT_EQ(bp_master_journal_state_of(m, 1), int32_t{BP_MASTER_JOURNAL_FREE});
  EXPECT_EQ(bp_journal_list_clusters(a), (std::vector<uint32_t>{10, 11, 20}));
  EXPECT_TRUE(bp_journal_has_blob(a, &t2));
  EXPECT_TRUE(bp_journal_is_empty(b));
  close_ok(m);

  // The next run finds the merged journal pending, with everything kept.
  m = open_ok(w);
  EXPECT_FALSE(bp_master_journal_is_empty(m));
  EXPECT_EQ(bp_master_journal_pending_clusters(m), (std::vector<uint32_t>{10, 11, 20}));
  EXPECT_EQ(journal_blob_bytes(bp_master_journal_pending_blobs(m)), journal_blob_bytes({t1, t2}));
  EXPECT_EQ(bp_master_journal_state_of(m, 1), int32_t{BP_MASTER_JOURNAL_FREE});
  ASSERT_EQ(journal_error_text(bp_master_journal_recover(m, nullptr)), "ok");
  EXPECT_TRUE(bp_master_journal_is_empty(m));
  close_ok(m);
}

// A damaged file: quarantined with the settings, the set dirty; recovery
// rewrites it empty, clears the pending journals and the dirty flag.
TEST(BpMasterJournal, CorruptFileIsQuarantinedAndRecovered) {
  master_world w;
  w.write_journal("0000.dat", {5, 6});
  w.write_journal("0001.dat", {8});
  // An empty journal is 512 bytes, as the end of this test shows, so byte 600 lies in what the
  // entry for cluster 8 added. One flipped bit there must be enough to reject the file. The index
  // is valid only while the file is longer than 600 bytes.
  std::vector<uint8_t> bytes = bp_read_bytes(w.journal("0001.dat"));
  bytes[600] ^= 1;
  bp_write_bytes(w.journal("0001.dat"), bytes);
  // The recorded count matches the two files, so the dirty flag checked below comes from the
  // damage and not from the count check.
  bp_states_set(w.states(), BP_STATES_MASTER_JOURNAL_COUNT, 2);
  bp_captured_log log;
  bp_master_journal_t *m = open_ok(w, &log);
  EXPECT_TRUE(log.has("Journal file \"" + w.journal("0001.dat") + "\" is corrupt. Internal reference #27E3DAEE."));
  EXPECT_TRUE(log.has("Journal is not empty."));
  EXPECT_TRUE(bp_master_journal_is_dirty(m));
  // The file has been moved away but its number stays in the set as corrupt, which lets recovery
  // write a new 0001.dat and keeps the count at 2.
  EXPECT_EQ(bp_master_journal_state_of(m, 1), int32_t{BP_MASTER_JOURNAL_CORRUPT});
  EXPECT_FALSE(std::filesystem::exists(w.journal("0001.dat")));
  EXPECT_EQ(w.quarantined_files(), 1u);
  // Cluster 8 is missing from the list because its journal could not be read. That loss is what
  // the dirty flag stands for: the pending list alone is no longer complete.
  EXPECT_EQ(bp_master_journal_pending_clusters(m), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(bp_master_journal_size(m), std::filesystem::file_size(w.journal("0000.dat")));
  ASSERT_EQ(journal_error_text(bp_master_journal_recover(m, nullptr)), "ok");
  EXPECT_FALSE(bp_master_journal_is_dirty(m));
  EXPECT_TRUE(bp_master_journal_is_empty(m));
  EXPECT_EQ(bp_master_journal_state_of(m, 1), int32_t{BP_MASTER_JOURNAL_FREE});
  EXPECT_EQ(bp_master_journal_count(m), 2u);
  close_ok(m);
  EXPECT_EQ(std::filesystem::file_size(w.journal("0001.dat")), 512u);
  m = open_ok(w);
  EXPECT_FALSE(bp_master_journal_is_dirty(m));
  EXPECT_TRUE(bp_master_journal_is_empty(m));
  close_ok(m);
}

// Without a quarantine manager the damaged file stays where it is.
TEST(BpMasterJournal, CorruptFileWithoutQuarantineStays) {
  master_world w;
  w.write_journal("0000.dat", {5});
  // Overwrites the whole file, so nothing of the original journal is left to read.
  bp_write_bytes(w.journal("0000.dat"), std::vector<uint8_t>(1024, 0x33));
  bp_master_journal_t *m = nullptr;
  ASSERT_EQ(journal_error_text(bp_master_journal_open(nullptr, w.root().c_str(), w.settings(), nullptr, w.states(),
                                                      w.states_path().c_str(), nullptr, &m)),
            "ok");
  EXPECT_TRUE(bp_master_journal_is_dirty(m));
  EXPECT_TRUE(std::filesystem::exists(w.journal("0000.dat")));
  // Recovery has to replace a damaged file that still sits under its own name, not just fill a gap
  // left by quarantine.
  ASSERT_EQ(journal_error_text(bp_master_journal_recover(m, nullptr)), "ok");
  EXPECT_EQ(bp_master_journal_state_of(m, 0), int32_t{BP_MASTER_JOURNAL_FREE});
  close_ok(m);
}

// A newer journal format stops the open.
TEST(BpMasterJournal, NewerFormatFailsTheOpen) {
  // The journal below is written by a Python helper; without python3 the test is skipped, not
  // failed.
  if (std::system("python3 -c 1 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  master_world w;
  bool ok = false;
  journal_python("write " + w.journal("0000.dat") + " " +
                     std::to_string(bp_settings_get_tag_width(w.settings())) + " 3 0:1:0:5",
                 &ok);
  // ok starts false, so a helper that did not succeed ends the test here instead of letting the
  // open run against a missing or partial file.
  ASSERT_TRUE(ok);
  bp_master_journal_t *m = nullptr;
  EXPECT_EQ(journal_error_text(w.open(&m)),
            "10004 | Unknown journal file format. | You need a newer version of this program to read this Vuridodid.");
  // A failed open hands back no object, so there is nothing to close.
  EXPECT_EQ(m, nullptr);
}

}  // namespace
