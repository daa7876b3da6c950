// The engine's create, open and close: round trips of settings, states and
// statistics (with and without save), the refusals (no store, a store
// already there, settings a rule refuses, a store open elsewhere in this
// process or in another), and both recovery modes after a child that
// opened the store and left journal entries was killed with SIGKILL; the
// recovery's check of the pending BLOBs' blocklet lists flags a BLOB whose
// cluster bodies were lost, and no other. A BLOB heap lost while the store
// was closed is told, counted by the verify and named by reads of its BLOBs,
// at every open until a repair settles it. A stopped store's record left
// beside the BLOB it matched costs the recovery nothing but that record.
#include "vuridodid/lib/engine/bp_engine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/state/bp_journal.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"
#include "tests/lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/open/engine_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string code_text(error_stack_t *e) {
  if (e == nullptr) return "";
  std::string t = std::to_string(es_get_code(e)) + " " + es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  return t;
}
int code_of(error_stack_t *e) {
  int c = e == nullptr ? 0 : es_get_code(e);
  es_free(e);
  return c;
}

bool exists(const std::string &path) { return std::filesystem::exists(path); }

class EngineOpen : public ::testing::Test {
 protected:
  bp_scratch_dir dir;
  std::string root = dir.path() + "/store/";

  void create() {
    bp_settings_t *s = bp_settings_create();
    ASSERT_EQ(code_text(bp_settings_apply_predefined("small", s)), "");
    bp_settings_set(s, BP_SETTING_BLOB_TAG, 1);
    ASSERT_EQ(code_text(bp_engine_create(root.c_str(), s, nullptr)), "");
    bp_settings_destroy(s);
  }
  bp_vuridodid_t *open(uint32_t mode = BP_OPEN_RECOVER_FOREGROUND) {
    bp_vuridodid_t *v = nullptr;
    error_stack_t *e = bp_engine_open(root.c_str(), mode, nullptr, &v);
    EXPECT_EQ(code_text(e), "");
    return v;
  }
  void close(bp_vuridodid_t *v, bool save = true) { EXPECT_EQ(code_text(bp_vuridodid_close(v, save, nullptr)), ""); }
};

TEST_F(EngineOpen, CreateLaysOutAStoreThatOpensAndCloses) {
  create();
  for (const char *part : {"admin/settings.dat", "admin/states.dat", "backup/admin/states.dat", "admin/statistics.dat",
                           "index/", "clusters/", "journal/", "blobs/"})
    EXPECT_TRUE(exists(root + part)) << part;
  EXPECT_FALSE(exists(root + "admin/file_lock.txt"));
  bp_vuridodid_t *v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(exists(root + "admin/file_lock.txt"));
  EXPECT_FALSE(bp_engine_found_unclean(v));
  EXPECT_EQ(bp_vuridodid_get_setting(v, BP_SETTING_BLOB_TAG), 1);
  EXPECT_NE(v->index, nullptr);
  EXPECT_NE(v->cluster_cache, nullptr);
  EXPECT_NE(v->blob_tree, nullptr);
  EXPECT_NE(v->master_journal, nullptr);
  EXPECT_NE(v->work_queue, nullptr);
  EXPECT_NE(v->retrieve_queue, nullptr);
  EXPECT_EQ(v->engine, bp_engine_table());
  EXPECT_EQ(bp_work_queue_routines(BP_WORK_TYPE_BTR), bp_engine_work_routines(BP_WORK_TYPE_BTR));
  EXPECT_NE(bp_engine_work_routines(BP_WORK_TYPE_BTR), nullptr);
  close(v);
  EXPECT_FALSE(exists(root + "admin/file_lock.txt"));
  EXPECT_EQ(bp_read_bytes(root + "backup/admin/states.dat"), bp_read_bytes(root + "admin/states.dat"));
}

TEST_F(EngineOpen, StatesAndStatisticsSurviveASavedCloseOnly) {
  create();
  bp_vuridodid_t *v = open();
  ASSERT_NE(v, nullptr);
  bp_states_set(v->states, BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG, 0xABCDEF);
  bp_statistics_add(v->statistics, nullptr, BP_STAT_INPUT_BYTES, 12345);
  close(v, true);
  v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(bp_states_get(v->states, BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG), 0xABCDEFu);
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_INPUT_BYTES), 12345);
  // Without save neither file changes.
  bp_states_set(v->states, BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG, 7);
  bp_statistics_add(v->statistics, nullptr, BP_STAT_INPUT_BYTES, 1);
  const std::vector<uint8_t> states = bp_read_bytes(root + "admin/states.dat");
  const std::vector<uint8_t> statistics = bp_read_bytes(root + "admin/statistics.dat");
  close(v, false);
  EXPECT_EQ(bp_read_bytes(root + "admin/states.dat"), states);
  EXPECT_EQ(bp_read_bytes(root + "admin/statistics.dat"), statistics);
  v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(bp_states_get(v->states, BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG), 0xABCDEFu);
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_INPUT_BYTES), 12345);
  EXPECT_FALSE(bp_engine_found_unclean(v));
  close(v);
}

TEST_F(EngineOpen, Refusals) {
  bp_vuridodid_t *v = nullptr;
  EXPECT_EQ(code_of(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v)), 10003);
  EXPECT_EQ(v, nullptr);
  bp_settings_t *bad = bp_settings_create();
  bp_settings_set(bad, BP_SETTING_BLOB_TAG, 9);
  EXPECT_EQ(code_of(bp_engine_create(root.c_str(), bad, nullptr)), ES_CODE_SETTING_RANGE);
  bp_settings_destroy(bad);
  EXPECT_FALSE(exists(root + "admin/settings.dat"));
  create();
  const std::vector<uint8_t> settings = bp_read_bytes(root + "admin/settings.dat");
  EXPECT_EQ(code_of(bp_engine_create(root.c_str(), nullptr, nullptr)), ES_CODE_LOCATION_EXISTS);
  EXPECT_EQ(bp_read_bytes(root + "admin/settings.dat"), settings);
  v = open();
  ASSERT_NE(v, nullptr);
  bp_vuridodid_t *again = nullptr;
  EXPECT_EQ(code_of(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &again)),
            ES_CODE_VD_CONCURRENT_ACCESS);
  EXPECT_EQ(code_of(bp_engine_create(root.c_str(), nullptr, nullptr)), ES_CODE_VD_CONCURRENT_ACCESS);
  close(v);
  // The refused open left the holder's lock alone: the next open is clean.
  v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(bp_engine_found_unclean(v));
  close(v);
  // A store that lost its settings file is no empty folder: the open says
  // which file is gone.
  ASSERT_EQ(unlink((root + "admin/settings.dat").c_str()), 0);
  error_stack_t *e = bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v);
  EXPECT_EQ(es_get_code(e), ES_CODE_VD_CORRUPT);
  EXPECT_NE(std::string(e != nullptr ? es_text(e, ES_LAYOUT_LINE) : "").find("The settings file is missing."),
            std::string::npos);
  es_free(e);
  EXPECT_EQ(v, nullptr);
  EXPECT_FALSE(exists(root + "admin/file_lock.txt"));
}

TEST_F(EngineOpen, TheSeamOpensQueriesFlushesRunsSessionsAndCloses) {
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  ASSERT_NE(ops, nullptr);
  ASSERT_NE(ops->admin, nullptr);
  bp_settings_t *s = bp_settings_create();
  ASSERT_EQ(code_text(bp_settings_apply_predefined("small", s)), "");
  ASSERT_EQ(code_text(ops->admin->create(nullptr, root.c_str(), s)), "");
  void *store = nullptr;
  ASSERT_EQ(code_text(ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store)), "");
  bp_settings_t *got = bp_settings_create();
  ops->get_settings(store, got);
  EXPECT_EQ(bp_settings_get(got, BP_SETTING_CLUSTER_BODY_SIZE), bp_settings_get(s, BP_SETTING_CLUSTER_BODY_SIZE));
  const uint32_t width = static_cast<uint32_t>(bp_settings_get_tag_width(got));
  std::vector<uint8_t> tag(width, 0x5A);
  bool found = true;
  uint64_t length = 1;
  EXPECT_EQ(code_text(ops->query_blob_length(store, tag.data(), width, &found, &length)), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(length, 0u);
  uint32_t refs = 0, values[4];
  EXPECT_EQ(code_of(ops->query_blob(store, tag.data(), width, &refs, &length, values)), ES_CODE_BLOB_NOT_FOUND);
  EXPECT_EQ(code_of(ops->query_blob(store, tag.data(), width - 1, &refs, &length, values)), ES_CODE_INVALID_ARGUMENT);
  int64_t value = 0;
  EXPECT_EQ(code_of(ops->admin->get_statistic(store, BP_STAT_COUNT, &value)), ES_CODE_INVALID_ARGUMENT);
  EXPECT_EQ(code_text(ops->admin->get_statistic(store, BP_STAT_DISK, &value)), "");
  EXPECT_GT(value, 0);
  uint64_t reclaimed = 1;
  EXPECT_EQ(code_text(ops->admin->compact(store, &reclaimed)), "");
  EXPECT_EQ(reclaimed, 0u);
  EXPECT_EQ(code_of(ops->admin->delete_blob(store, tag.data(), width, BP_LOCAL_DELETE_ALL)), ES_CODE_BLOB_NOT_FOUND);
  EXPECT_EQ(code_of(ops->admin->delete_blob(store, tag.data(), width, 1)), ES_CODE_BLOB_NOT_FOUND);
  EXPECT_EQ(code_of(ops->admin->delete_blob(store, tag.data(), width - 1, 1)), ES_CODE_INVALID_ARGUMENT);
  EXPECT_EQ(code_text(ops->admin->flush(store, BP_LOCAL_FLUSH_ALL)), "");
  EXPECT_EQ(code_of(ops->admin->flush(store, 1024)), ES_CODE_INVALID_ARGUMENT);
  // Sessions are local transactions, two at once.
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(code_text(ops->session_start(store, &a)), "");
  ASSERT_EQ(code_text(ops->session_start(store, &b)), "");
  EXPECT_NE(a, b);
  EXPECT_EQ(code_text(ops->session_finish(store, a)), "");
  EXPECT_EQ(code_text(ops->session_finish(store, b)), "");
  EXPECT_EQ(code_text(ops->close(nullptr, store, true)), "");
  bp_settings_destroy(got);
  bp_settings_destroy(s);
}

const std::vector<std::string> kPieces = {std::string(3000, 'a'), std::string(5000, 'b'), std::string(3000, 'a')};

// A BLOB of parsed blocklets stored through the seam's parsed table in a
// session exists after the session's end and after a reopen, with its
// length and references, and the admin walk lists it.
TEST_F(EngineOpen, AParsedStoreThroughTheSeamSurvivesAReopen) {
  create();
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  ASSERT_NE(ops->parsed, nullptr);
  void *store = nullptr;
  ASSERT_EQ(code_text(ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store)), "");
  const std::vector<uint8_t> tag(tag_width_of(store), 0x3C);
  const uint64_t total = store_pieces(store, tag, kPieces, true);
  for (int round = 0; round < 2; round++) {
    uint32_t refs = 0, values[4];
    uint64_t length = 0;
    EXPECT_EQ(code_text(ops->query_blob(store, tag.data(), static_cast<uint32_t>(tag.size()), &refs, &length,
                                        values)),
              "")
        << round;
    EXPECT_EQ(length, total);
    EXPECT_EQ(refs, 2u);
    EXPECT_EQ(listed(store), std::vector<std::string>{entry(tag, total)});
    ASSERT_EQ(code_text(ops->close(nullptr, store, true)), "");
    if (round == 0) {
      ASSERT_EQ(code_text(ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store)), "");
    }
  }
}

// A second process finds the store held, names the holder, and opens it
// once the holder closed; its create finds the store there.
TEST_F(EngineOpen, AnotherProcessHoldingTheStoreIsRefused) {
  create();
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bp_vuridodid_t *v = nullptr;
    error_stack_t *e = bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v);
    char c = e == nullptr ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || e != nullptr) _exit(1);
    if (read(go[0], &c, 1) != 1) _exit(2);
    _exit(bp_vuridodid_close(v, true, nullptr) == nullptr ? 0 : 3);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  bp_vuridodid_t *v = nullptr;
  error_stack_t *e = bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_VD_CONCURRENT_ACCESS);
  EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find("process ID of " + std::to_string(child)), std::string::npos)
      << es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  EXPECT_EQ(v, nullptr);
  // A create there finds the store, not the holder: a caller that opens
  // when a store exists then hears who holds it.
  EXPECT_EQ(code_of(bp_engine_create(root.c_str(), nullptr, nullptr)), ES_CODE_LOCATION_EXISTS);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(bp_engine_found_unclean(v));
  close(v);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// A child opens the store, journals two clusters and the BLOB it then
// stores whole as open (as a kill before its journal's end would leave
// them), stores a second BLOB half, and dies.
void killed_child(const std::string &root) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bp_vuridodid_t *v = nullptr;
    if (bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v) != nullptr) _exit(1);
    bp_journal_t *journal = nullptr;
    if (bp_master_journal_acquire(v->master_journal, nullptr, &journal) != nullptr) _exit(2);
    if (bp_journal_add_cluster_opens(journal, nullptr, {5, 9}) != nullptr) _exit(3);
    const uint32_t width = tag_width_of(v);
    bp_blob_tag_t pending;
    bp_blob_tag_init(&pending, std::vector<uint8_t>(width, 0x11).data(), width);
    if (bp_journal_add_blob_open(journal, nullptr, &pending) != nullptr) _exit(5);
    store_pieces(v, std::vector<uint8_t>(width, 0x11), kPieces, true);
    store_pieces(v, std::vector<uint8_t>(width, 0x22), {std::string(4000, 'c'), std::string(4000, 'd')}, false);
    kill(getpid(), SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

struct recovery_case {
  const char *name;
  uint32_t mode;
  bool wait;  // background: wait for the recovery before looking
};

class EngineRecovery : public EngineOpen, public ::testing::WithParamInterface<recovery_case> {};

TEST_P(EngineRecovery, AfterAKilledChild) {
  const recovery_case &c = GetParam();
  create();
  killed_child(root);
  EXPECT_TRUE(exists(root + "admin/file_lock.txt"));
  bp_vuridodid_t *v = open(c.mode);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(bp_engine_found_unclean(v));
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
  if (c.mode == BP_OPEN_RECOVER_FOREGROUND || c.wait) {
    EXPECT_EQ(code_text(bp_engine_wait_recovery(v)), "");
    // Recovered: the journals are empty and the unclean state is cleared.
    EXPECT_TRUE(bp_master_journal_is_empty(v->master_journal));
    EXPECT_TRUE(bp_master_journal_pending_clusters(v->master_journal).empty());
    EXPECT_EQ(bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN), 0u);
  }
  // The BLOB finished before the kill is there, whole; the one under way is not.
  const uint32_t width = tag_width_of(v);
  EXPECT_EQ(listed(v), std::vector<std::string>{entry(std::vector<uint8_t>(width, 0x11), 11000)});
  if (c.mode == BP_OPEN_RECOVER_FOREGROUND || c.wait) {
    EXPECT_TRUE(flagged_blobs(v, BP_BLOB_FLAG_POSSIBLY_CORRUPT).empty());
  }
  // The close joins a recovery still running before it takes anything down.
  close(v);
  v = open(BP_OPEN_RECOVER_FOREGROUND);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(bp_engine_found_unclean(v));
  EXPECT_EQ(bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN), 0u);
  EXPECT_TRUE(bp_master_journal_is_empty(v->master_journal));
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_UNCLEAN_SHUTDOWN_COUNT), 1);
  close(v);
}

// The bodies of the clusters the killed run wrote are lost: the recovery
// checks the BLOB the journals name against its clusters and flags it
// possibly corrupt (it stays listed; reads of it fail rather than return
// other bytes). Background recovery does the same on its thread.
TEST_P(EngineRecovery, FlagsAPendingBlobWhoseClustersWereLost) {
  const recovery_case &c = GetParam();
  create();
  killed_child(root);
  size_t removed = 0;
  for (const auto &f : std::filesystem::recursive_directory_iterator(root + "clusters/cluster_bodies/"))
    removed += f.is_regular_file() && std::filesystem::remove(f.path());
  ASSERT_GT(removed, 0u);
  bp_vuridodid_t *v = open(c.mode);
  ASSERT_NE(v, nullptr);
  if (!c.wait && c.mode != BP_OPEN_RECOVER_FOREGROUND) {
    close(v);
    v = open();
    ASSERT_NE(v, nullptr);
  }
  EXPECT_EQ(code_text(bp_engine_wait_recovery(v)), "");
  const std::vector<uint8_t> tag(tag_width_of(v), 0x11);
  EXPECT_EQ(listed(v), std::vector<std::string>{entry(tag, 11000)});
  EXPECT_EQ(flagged_blobs(v, BP_BLOB_FLAG_POSSIBLY_CORRUPT), std::vector<std::vector<uint8_t>>{tag});
  EXPECT_TRUE(bp_master_journal_is_empty(v->master_journal));
  EXPECT_EQ(bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN), 0u);
  close(v);
}

// An open that fails after finding an unclean stop leaves the lock file,
// so the stop is not forgotten.
// No room at each write in turn of an open that recovers from a kill: the
// holder's id in the lock file and the states' temporary are done without
// (the states rewritten in place); any other fails with 10014, the write
// that needed the room, and what the file system has free. Each from the
// same killed store, which then opens.
TEST_F(EngineOpen, AnOpenOutOfDiskSaysWhatIsFree) {
  create();
  killed_child(root);
  const std::string saved = dir.path() + "/saved";
  std::filesystem::copy(root, saved, std::filesystem::copy_options::recursive);
  uint64_t writes = 0;
  {
    fault_files counting(fault_plan{});
    bp_vuridodid_t *v = nullptr;
    ASSERT_EQ(code_text(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v)), "");
    writes = counting.counts().writes;
    close(v);
  }
  ASSERT_GT(writes, 1u);
  uint64_t failed = 0;
  for (uint64_t n = 1; n <= writes; n++) {
    std::filesystem::remove_all(root);
    std::filesystem::copy(saved, root, std::filesystem::copy_options::recursive);
    std::string what;
    bp_vuridodid_t *v = nullptr;
    {
      fault_plan full;
      full.mode = FAULT_FAIL;
      full.n = n;
      full.error = ENOSPC;
      fault_files faults(full);
      what = code_text(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v));
    }
    if (v != nullptr) {
      close(v);
      continue;
    }
    failed++;
    EXPECT_EQ(what.rfind("10014 ", 0), 0u) << n << ": " << what;
    EXPECT_NE(what.find("No space left on device"), std::string::npos) << n << ": " << what;
    EXPECT_NE(what.find("bytes free; free at least what the write above needed"), std::string::npos) << n << ": " << what;
    close(open());
  }
  EXPECT_GT(failed, 0u);
}

TEST_F(EngineOpen, AFailedOpenAfterAnUncleanStopKeepsTheLockFile) {
  create();
  killed_child(root);
  const std::vector<uint8_t> settings = bp_read_bytes(root + "admin/settings.dat");
  bp_write_bytes(root + "admin/settings.dat", {1, 2, 3});
  bp_vuridodid_t *v = nullptr;
  EXPECT_NE(code_of(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &v)), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(exists(root + "admin/file_lock.txt"));
  bp_write_bytes(root + "admin/settings.dat", settings);
  v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(bp_engine_found_unclean(v));
  EXPECT_EQ(bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN), 0u);
  close(v);
}

// A journal file that does not load goes to the quarantine, and the open
// recovers over every logged cluster; the next open is clean.
TEST_F(EngineOpen, ADamagedJournalFileIsQuarantinedAndRecoveredFrom) {
  create();
  killed_child(root);
  const std::string journal = root + "journal/0000.dat";
  ASSERT_TRUE(exists(journal));
  bp_write_bytes(journal, std::vector<uint8_t>(512, 0xEE));
  bp_vuridodid_t *v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(bp_engine_found_unclean(v));
  EXPECT_FALSE(bp_master_journal_is_dirty(v->master_journal));
  EXPECT_EQ(bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN), 0u);
  size_t kept = 0;
  for (const auto &f : std::filesystem::recursive_directory_iterator(root + "quarantine/"))
    kept += f.is_regular_file() && bp_read_bytes(f.path().string()) == std::vector<uint8_t>(512, 0xEE);
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(listed(v), std::vector<std::string>{entry(std::vector<uint8_t>(tag_width_of(v), 0x11), 11000)});
  close(v);
  v = open();
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(bp_engine_found_unclean(v));
  close(v);
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineRecovery,
                         ::testing::Values(recovery_case{"Foreground", BP_OPEN_RECOVER_FOREGROUND, false},
                                           recovery_case{"BackgroundWaited", BP_OPEN_RECOVER_BACKGROUND, true},
                                           recovery_case{"BackgroundJoinedByClose", BP_OPEN_RECOVER_BACKGROUND,
                                                         false}),
                         [](const ::testing::TestParamInfo<recovery_case> &info) { return info.param.name; });

}  // namespace

// A BLOB heap deleted or cut to nothing while the store was closed: the
// open's repair rebuilds the sub-tree from what survives and says at Error
// what it lost and brought back, naming the file; the verify counts the
// lost BLOB as damaged by tag, and a query or a read of it says it was lost.
// Every later open says it again and the verify (at the appliance's depth
// too, which recounts the statistics) counts it, until the operator's
// repair settles it; after that the opens and the verify are quiet. An
// untouched store says nothing at any open.
TEST_F(EngineOpen, ALostBlobHeapIsToldAtEveryOpenAndCountedUntilARepairSettlesIt) {
  struct loss {
    const char *name;
    void (*harm)(const std::string &heap);
  };
  const loss losses[] = {
      {"untouched", nullptr},
      {"deleted", [](const std::string &heap) { std::filesystem::remove(heap); }},
      {"cut to 0 bytes", [](const std::string &heap) { std::filesystem::resize_file(heap, 0); }},
  };
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  const std::string heap = root + "blobs/00000000/blob_data.dat";
  const std::string told = "1 BLOBs are missing from " + heap + ": its records hold 0 BLOBs where the store's statistics count 1";
  struct verified {
    uint64_t checked, damaged;
    std::string text;
  };
  auto verify = [ops](bp_vuridodid_t *v, uint32_t actions) {
    rope_t *text = rope_create_str(nullptr);
    bp_local_verify_report_t report{0, 0, 0, text};
    EXPECT_EQ(code_text(ops->admin->verify(v, actions, &report)), "");
    verified r{report.checked, report.damaged, rope_str(text)};
    rope_destroy(text);
    return r;
  };
  auto reopen = [this](bp_captured_log &log) {
    bp_vuridodid_t *v = nullptr;
    EXPECT_EQ(code_text(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, log.log(), &v)), "");
    return v;
  };
  for (const loss &l : losses) {
    SCOPED_TRACE(l.name);
    std::filesystem::remove_all(root);
    create();
    bp_vuridodid_t *v = open();
    ASSERT_NE(v, nullptr);
    const std::vector<uint8_t> tag(tag_width_of(v), 0x3C);
    store_pieces(v, tag, kPieces, true);
    close(v);
    if (l.harm != nullptr) l.harm(heap);
    const uint64_t lost = l.harm != nullptr ? 1 : 0;
    {
      bp_captured_log log;
      v = reopen(log);
      ASSERT_NE(v, nullptr);
      verified r = verify(v, BP_LOCAL_VERIFY_FULL);
      EXPECT_EQ(r.checked, 1u);
      EXPECT_EQ(r.damaged, lost);
      if (lost == 0) {
        EXPECT_FALSE(log.has("BLOBs are missing from")) << log.text();
        close(v);
        continue;
      }
      std::string hex_tag;
      for (size_t i = 0; i < tag.size(); i++) hex_tag += "3C";
      EXPECT_NE(r.text.find("BLOB " + hex_tag + " is lost"), std::string::npos) << r.text;
      EXPECT_TRUE(log.has("BLOB sub-tree 0x00000000 lost 1 BLOBs with " + heap)) << log.text();
      EXPECT_TRUE(log.has("the repair brought back 0 BLOBs.")) << log.text();
      uint32_t refs = 0, values[4];
      uint64_t length = 0;
      EXPECT_EQ(code_text(ops->query_blob(v, tag.data(), static_cast<uint32_t>(tag.size()), &refs, &length, values)),
                "5 BLOB not found: it was lost with its BLOB sub-tree's files.");
      void *session = nullptr, *stream = nullptr;
      ASSERT_EQ(code_text(ops->session_start(v, &session)), "");
      const std::string read = code_text(
          ops->streams->retrieve_open(session, tag.data(), static_cast<uint32_t>(tag.size()), &stream, &length));
      EXPECT_NE(read.find("it was lost with its BLOB sub-tree's files"), std::string::npos) << read;
      EXPECT_EQ(code_text(ops->session_finish(v, session)), "");
      close(v);
    }
    // The next opens: nothing left to repair, but the counts still say.
    for (uint32_t actions : {uint32_t{BP_LOCAL_VERIFY_FULL}, uint32_t{2 | 64 | 128 | 1024}}) {
      SCOPED_TRACE(actions);
      bp_captured_log log;
      v = reopen(log);
      ASSERT_NE(v, nullptr);
      EXPECT_TRUE(log.has(told)) << log.text();
      verified r = verify(v, actions);
      EXPECT_EQ(r.checked, 1u);
      EXPECT_EQ(r.damaged, 1u);
      EXPECT_NE(r.text.find("1 BLOBs are lost with " + heap), std::string::npos) << r.text;
      uint32_t refs = 0, values[4];
      uint64_t length = 0;
      EXPECT_EQ(code_text(ops->query_blob(v, tag.data(), static_cast<uint32_t>(tag.size()), &refs, &length, values)),
                "5 BLOB not found: the store lost 1 BLOBs with " + heap + ".");
      close(v);
    }
    {
      bp_captured_log log;
      v = reopen(log);
      ASSERT_NE(v, nullptr);
      uint64_t settled = 0, held = 9;
      bp_engine_settle_losses(v, &settled, &held);
      EXPECT_EQ(settled, 1u);
      EXPECT_EQ(held, 0u);
      EXPECT_TRUE(log.has("1 BLOBs lost with " + heap + " are taken as gone; the store holds 0 BLOBs.")) << log.text();
      EXPECT_EQ(verify(v, BP_LOCAL_VERIFY_FULL).damaged, 0u);
      close(v);
    }
    bp_captured_log log;
    v = reopen(log);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(log.has("BLOBs are missing from")) << log.text();
    verified r = verify(v, BP_LOCAL_VERIFY_FULL);
    EXPECT_EQ(r.damaged, 0u) << r.text;
    close(v);
  }
}

// A store that finds its BLOB stored already adds its references to the
// match and then deletes its own record; a commit of the sub-tree by
// another thread between the two leaves that record, Partial, beside the
// match, with the match's length and clusters but a list of its own. A
// child leaves that state and dies: the recovery takes the record's tag
// and frees its list, so that the counts it rebases and every later
// verify see the one BLOB stored, whole.
TEST_F(EngineOpen, ARecordLeftBesideTheBlobItMatchedIsNoLoss) {
  ASSERT_TRUE(kStarted);
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  create();
  bp_vuridodid_t *v = open();
  ASSERT_NE(v, nullptr);
  const std::vector<uint8_t> tag(tag_width_of(v), 0x5A);
  const uint64_t length = store_pieces(v, tag, kPieces, true);
  close(v);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bp_vuridodid_t *w = nullptr;
    if (bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, nullptr, &w) != nullptr) _exit(1);
    bp_blob_t *match = nullptr, *record = nullptr;
    if (bp_blob_tree_open_blob(w->blob_tree, tag.data(), BP_BLOB_LOCK_READ, false, 0, nullptr, nullptr, &match) !=
            nullptr ||
        match == nullptr)
      _exit(2);
    if (bp_blob_tree_create_blob(w->blob_tree, nullptr, 0, false, &record) != nullptr) _exit(3);
    if (bp_blob_append_range(record, match, 0, bp_blob_get_blocklet_count(match), nullptr) != nullptr) _exit(4);
    const bp_blob_header_t *h = bp_blob_get_header(match);
    bp_blob_set_cluster_counts(record, nullptr, bp_blob_header_get_unique_clusters(h),
                               bp_blob_header_get_lowest_cluster(h), bp_blob_header_get_highest_cluster(h));
    if (bp_blob_save(record, nullptr) != nullptr) _exit(5);
    kill(getpid(), SIGKILL);
    _exit(6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (int open_count = 0; open_count < 2; open_count++) {
    SCOPED_TRACE(open_count);
    bp_captured_log log;
    ASSERT_EQ(code_text(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, log.log(), &v)), "");
    if (open_count == 0) {
      EXPECT_TRUE(log.has("Removed the tags of 1 Partial BLOBs")) << log.text();
      EXPECT_TRUE(log.has("that nothing names")) << log.text();
    }
    EXPECT_FALSE(log.has("BLOBs are missing from")) << log.text();
    EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_DATA_BLOBS), 1);
    rope_t *text = rope_create_str(nullptr);
    bp_local_verify_report_t report{0, 0, 0, text};
    EXPECT_EQ(code_text(ops->admin->verify(v, BP_LOCAL_VERIFY_FULL, &report)), "");
    EXPECT_EQ(report.checked, 1u);
    EXPECT_EQ(report.damaged, 0u) << rope_str(text);
    rope_destroy(text);
    uint32_t refs = 0, values[4];
    uint64_t stored = 0;
    EXPECT_EQ(code_text(ops->query_blob(v, tag.data(), static_cast<uint32_t>(tag.size()), &refs, &stored, values)),
              "");
    EXPECT_EQ(stored, length);
    close(v);
  }
}
