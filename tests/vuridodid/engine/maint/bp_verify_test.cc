// The verify driver and its jobs over a small real store: which masks run
// and which are refused (and that an online reference verify is refused
// before any queue while the process lives on), when the unclean-shutdown
// state clears, the depth notices and phase lists, the cluster jobs' state
// update only after a complete walk, the single-cluster and BLOB jobs, and
// a damaged body found by each way in.
#include "vuridodid/lib/engine/maint/bp_verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib_quillon_c/io/rs_observe.h"
#include "vuridodid/engine/maint/verify_test_util.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/maint/bp_verify_blob.h"
#include "vuridodid/lib/engine/maint/bp_verify_cluster.h"
#include "vuridodid/lib/engine/ops/bp_delete.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// The initialiser calls the library start during static initialisation, ahead of the first test's
// SetUp, which already creates and opens a store.
const bool kStarted = bp_test_start_library();
namespace fs = std::filesystem;

// Relative to the store root. The tests that damage it need a body holding blocklets of some BLOBs
// but not of all: they expect at least one flagged BLOB, and the driver test also expects at least
// one sound one.
const char *const kBody = "clusters/cluster_bodies/03_0000/02_0000/01_0000/0003.dat";

// Gives each test a freshly filled store of its own, so counters and states start the same
// whatever ran before. Helpers reach the store through v, and model holds what was stored, as the
// expected side of the comparisons.
class Verify : public ::testing::Test {
 protected:
  // Declared ahead of root because members are initialised in declaration order and root's
  // initialiser calls dir.path().
  bp_scratch_dir dir;
  std::string root = dir.path() + "/store/";
  bp_captured_log captured;
  // Null means that no store is open. TearDown relies on this, so code that closes the store has
  // to reset the pointer.
  bp_vuridodid_t *v = nullptr;
  // Tag bytes to the pieces of the BLOB stored under it. The map sorts by tag, and the scrub test
  // uses that order to predict its batches.
  std::map<std::vector<uint8_t>, std::vector<std::string>> model;

  void SetUp() override {
    verify_create_store(root);
    open();
    model = verify_fill_store(v, 4, 24, 11);
  }
  // The close is itself checked: a test that leaves the store unable to close cleanly fails here
  // even if its own expectations held.
  void TearDown() override {
    if (v != nullptr) {
      EXPECT_EQ(verify_code_text(bp_vuridodid_close(v, true, nullptr)), "");
    }
  }
  void open() { ASSERT_EQ(verify_code_text(bp_engine_open(root.c_str(), BP_OPEN_RECOVER_FOREGROUND, captured.log(), &v)), ""); }
  // The store is closed before its body is edited on disk and opened again afterwards, so the
  // damage is made while no engine has the store open. v is null in between, so that a failed
  // reopen does not lead TearDown to close the old handle a second time.
  void reopen_with_damaged_body() {
    ASSERT_EQ(verify_code_text(bp_vuridodid_close(v, true, nullptr)), "");
    v = nullptr;
    std::vector<uint8_t> bytes = bp_read_bytes(root + kBody);
    // Inverts the bytes at offsets 0, 512, 1024 and so on. XOR with 0xFF changes a byte whatever
    // its value, and the length stays the same, so the damage is in the content and not in the
    // size.
    for (size_t i = 0; i < bytes.size(); i += 512) bytes[i] ^= 0xFF;
    bp_write_bytes(root + kBody, bytes);
    open();
  }
  // A run of the driver in a transaction of its own: code, status.
  int run(uint32_t mask, int32_t *status = nullptr, observe_t *observe = nullptr) {
    bp_transaction_t *t = nullptr;
    EXPECT_EQ(verify_code_text(bp_transaction_create(v, captured.log(), &t)), "");
    if (observe != nullptr) bp_transaction_set_observe(t, observe);
    // Starts at -1, which is none of the named statuses 0 to 2, so a run that never writes its
    // status cannot pass for BP_VERIFY_OK.
    int32_t s = -1;
    const int code = verify_code_of(bp_verify_run(t, captured.log(), mask, false, nullptr, &s));
    EXPECT_EQ(verify_code_text(bp_transaction_destroy(t, captured.log())), "");
    if (status != nullptr) *status = s;
    return code;
  }
  // Makes one query for each tag in the model, so a tag with several instances adds at most 1. A
  // tag that is not found adds nothing, and a test that deletes a BLOB therefore drops it from the
  // model first.
  uint64_t flagged_blobs() {
    uint64_t n = 0;
    for (const auto &blob : model) {
      bp_blob_query_t q{};
      EXPECT_EQ(verify_code_text(bp_blob_tree_query_blob(v->blob_tree, blob.first.data(), BP_BLOB_LOCK_READ, nullptr, &q)), "");
      if (q.found && (q.flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT) != 0) n++;
    }
    return n;
  }
};

TEST(VerifyMasks, EachMaskRunsWholeOrIsRefusedWithItsCode) {
  struct row {
    uint32_t mask;
    int code;
  };
  // 512 is accepted alone but refused with 8 beside another action. 0xFFFF contains 16384, which
  // alone gives 7, yet it gives 8: a mask that is invalid as a whole is reported ahead of the
  // unsupported online verify.
  const row rows[] = {
      {0, 0},       {1, 0},        {71, 0},         {79, 0},         {127, 0},        {16, 0},
      {32, 0},      {512, 0},      {48, 0},         {24, 0},         {2048 | 5, 0},   {512 | 1, 8},
      {512 | 16, 8}, {4096, 8},    {8192 | 1, 8},   {0x8000, 8},     {0xFFFF, 8},     {16384, 7},
      {16384 | 127, 7},
  };
  for (const row &r : rows) EXPECT_EQ(verify_code_of(bp_verify_check_actions(r.mask)), r.code) << r.mask;
}

TEST(VerifyNames, ActionsDepthsStatusAndMerge) {
  EXPECT_STREQ(bp_verify_action_name(1), "Clusters");
  EXPECT_STREQ(bp_verify_action_name(1024), "BLOB Data (fast)");
  EXPECT_STREQ(bp_verify_action_name(16384), "Blocklet References Online");
  // 3 is two actions, 1 and 2, and a name exists for a single action, so the lookup gives null.
  // Depth names work the other way: they match a whole mask, so 126, which is Full without
  // Clusters, has none.
  EXPECT_EQ(bp_verify_action_name(3), nullptr);
  EXPECT_STREQ(bp_verify_depth_name(71), "Data");
  EXPECT_STREQ(bp_verify_depth_name(79), "Index");
  EXPECT_STREQ(bp_verify_depth_name(127), "Full");
  EXPECT_EQ(bp_verify_depth_name(126), nullptr);
  struct status_row {
    int32_t status;
    const char *text;
    int code;
  };
  // A status outside 0 to 2 is an error with code -1, but the text is still written, so an
  // observer shows Unavailable instead of an empty value.
  for (const status_row &r : {status_row{0, "OK", 0}, status_row{1, "Corrupt", 0}, status_row{2, "Error", 0},
                              status_row{3, "Unavailable", -1}}) {
    int32_t s = r.status;
    char value[OBSERVE_VALUE_SIZE] = {};
    EXPECT_EQ(verify_code_of(bp_verify_status_text(&s, value)), r.code);
    EXPECT_STREQ(value, r.text);
  }
  struct merge_row {
    int first, second, kept;
  };
  // Code 0 stands for a null stack, and merging with null keeps the other side. The pairs 6 with
  // 10007 and 10007 with 6 both keep 10007, so that choice does not depend on which error came
  // first. With 8 and 9 the first one stays.
  for (const merge_row &r : {merge_row{0, 6, 6}, merge_row{6, 0, 6}, merge_row{6, 10007, 10007}, merge_row{5, 17, 17},
                             merge_row{6, 5, 6}, merge_row{10007, 6, 10007}, merge_row{8, 9, 8}}) {
    error_stack_t *a = r.first != 0 ? es_new(r.first, "first") : nullptr;
    error_stack_t *b = r.second != 0 ? es_new(r.second, "second") : nullptr;
    EXPECT_EQ(verify_code_of(bp_verify_merge_errors(a, b)), r.kept) << r.first << " " << r.second;
  }
}

TEST(VerifyPhases, ListsFollowTheCurrentPhase) {
  observe_t *o = nullptr;
  ASSERT_EQ(verify_code_text(rs_observe_create(&o)), "");
  // Copies the value into a string, because record lives only as long as the call.
  auto get = [o](const char *name) {
    observation_t record{};
    rs_observe_get(o, name, 0, &record);
    return std::string(record.value);
  };
  // Phase 4 splits the list for mask 127: what comes before BLOB Data is completed, what follows
  // it is pending. Statistics has a place of its own in that order, directly after BLOB Data.
  bp_verify_observe_phases(o, 127, 4);
  EXPECT_EQ(get("Verification Completed"), "Clusters, BLOB Index");
  EXPECT_EQ(get("Currently Verifying"), "BLOB Data");
  EXPECT_EQ(get("Verification Pending"),
            "Statistics, Index Blocklet References, Index Cluster References, Blocklet References");
  // Phase 0 means that no phase has begun, so all the work is pending. Mask 5 is Clusters (1) and
  // BLOB Data (4), and the two together also bring Statistics into the list.
  bp_verify_observe_phases(o, 5, 0);
  EXPECT_EQ(get("Verification Completed"), "");
  EXPECT_EQ(get("Currently Verifying"), "Initialising");
  EXPECT_EQ(get("Verification Pending"), "Clusters, BLOB Data, Statistics");
  // 2048 is greater than 4, so BLOB Data counts as passed, and nothing is shown as current.
  bp_verify_observe_phases(o, 4, 2048);  // a phase without an entry is placed by its value
  EXPECT_EQ(get("Verification Completed"), "BLOB Data");
  EXPECT_EQ(get("Currently Verifying"), "");
  rs_observe_destroy(o);
}

TEST_F(Verify, DepthNoticesInOrderAndObservationsRemovedAtTheEnd) {
  observe_t *o = nullptr;
  ASSERT_EQ(verify_code_text(rs_observe_create(&o)), "");
  int32_t status = -1;
  EXPECT_EQ(run(127, &status, o), 0);
  EXPECT_EQ(status, BP_VERIFY_OK);
  const std::string text = captured.text();
  // find returns the first occurrence of each notice, so comparing the positions checks the order
  // in which the depths were announced.
  const size_t data = text.find("Verifying depth Data..."), index = text.find("Verifying depth Index..."),
               full = text.find("Verifying depth Full...");
  ASSERT_NE(data, std::string::npos);
  ASSERT_NE(index, std::string::npos);
  ASSERT_NE(full, std::string::npos);
  EXPECT_LT(data, index);
  EXPECT_LT(index, full);
  EXPECT_TRUE(captured.has("Verify complete."));
  // Every observation of the run is gone again (a missing one reads
  // "Unavailable").
  EXPECT_EQ(rs_observe_count(o), 0u);
  observation_t record{};
  // The record is read after the run has ended, so the name is looked up with no observation left
  // under it.
  rs_observe_get(o, "Verify Depth", 0, &record);
  EXPECT_STREQ(record.value, "Unavailable");
  rs_observe_destroy(o);
  // Only the named depths write the notices.
  const size_t before = captured.count("Verifying depth");
  // 3 is a valid mask but not one of the depths 71, 79 and 127, so the number of notices must not
  // grow.
  EXPECT_EQ(run(3), 0);
  EXPECT_EQ(captured.count("Verifying depth"), before);
}

TEST_F(Verify, EveryPhaseAMaskAsksForRuns) {
  // Each phase run counts once in BP_STAT_OP_VERIFY_COUNT; 16 and 32 run
  // with other bits too (they were skipped silently), 512 alone only, and
  // on an index that is not empty it is refused (7).
  struct row {
    uint32_t mask;
    int code;
    int64_t phases;
  };
  // The last column is the growth of the counter, not the number of bits: 127 has seven bits set
  // but counts six phases. 512 fails with 7 after its phase was counted, whereas 512 with 1 is
  // refused by the mask check with 8 and counts none.
  const row rows[] = {{0, 0, 0},      {1, 0, 1},   {127, 0, 6}, {24, 0, 2}, {48, 0, 2},
                      {16 | 4, 0, 2}, {32 | 1, 0, 2}, {256, 0, 1}, {512, 7, 1}, {512 | 1, 8, 0}};
  for (const row &r : rows) {
    // Read again for each row because the counter accumulates over the runs on the same store.
    const int64_t before = bp_statistics_get(v->statistics, BP_STAT_OP_VERIFY_COUNT);
    EXPECT_EQ(run(r.mask), r.code) << r.mask;
    EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_OP_VERIFY_COUNT) - before, r.phases) << r.mask;
  }
}

TEST_F(Verify, UncleanStateClearsOnlyAfterClustersAndBlobData) {
  struct row {
    uint32_t mask;
    uint64_t after;
  };
  // Mask 5 holds bits 1 and 4 and clears the state. 1, 4 and 3 each lack one of the two and leave
  // it at 1, as do the masks with neither.
  for (const row &r : {row{0, 1}, row{2, 1}, row{256, 1}, row{1, 1}, row{4, 1}, row{1 | 2, 1}, row{5, 0}, row{127, 0}}) {
    // Set anew for each row, since a row that clears the state would otherwise decide the result
    // of the next one.
    bp_states_set(v->states, BP_STATES_UNCLEAN_SHUTDOWN, 1);
    EXPECT_EQ(run(r.mask), 0) << r.mask;
    EXPECT_EQ(bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN), r.after) << r.mask;
  }
}

TEST_F(Verify, ClustersWithBlobDataReconcileTheStatistics) {
  const int64_t bytes = bp_statistics_get(v->statistics, BP_STAT_DATA_BYTES);
  const int64_t blobs = bp_statistics_get(v->statistics, BP_STAT_DATA_BLOBS);
  ASSERT_GT(bytes, 0);
  ASSERT_EQ(blobs, static_cast<int64_t>(model.size()));
  // The two counters are damaged in opposite directions: bytes too high, BLOBs too low. Both come
  // back when Clusters and BLOB Data run together. With four BLOBs stored, the second goes from 4
  // to 1 and back to 4.
  bp_statistics_add(v->statistics, nullptr, BP_STAT_DATA_BYTES, 12345);
  bp_statistics_add(v->statistics, nullptr, BP_STAT_DATA_BLOBS, -3);
  EXPECT_EQ(run(BP_VERIFY_BLOB_DATA), 0);  // BLOB Data alone does not reconcile
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_DATA_BYTES), bytes + 12345);
  EXPECT_EQ(run(BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA), 0);
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_DATA_BYTES), bytes);
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_DATA_BLOBS), blobs);
  // A count above the records is BLOBs the store is owed: a verify keeps
  // it (and counts them lost); the operator's repair settles it.
  bp_statistics_add(v->statistics, nullptr, BP_STAT_DATA_BLOBS, 3);
  EXPECT_EQ(run(BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA), 0);
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_DATA_BLOBS), blobs + 3);
  // With four BLOBs stored the counter stands at 7. Settling reports the 3 that have no record and
  // the 4 that are held, and leaves the counter at 4.
  uint64_t settled = 0, held = 0;
  bp_engine_settle_losses(v, &settled, &held);
  EXPECT_EQ(settled, 3u);
  EXPECT_EQ(held, static_cast<uint64_t>(blobs));
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_DATA_BLOBS), blobs);
}

TEST_F(Verify, AfterADeleteTheStoreVerifiesCleanWithItsStatistics) {
  // BLOBs stored through the seam carry new statistics (flag 512): their
  // delete takes their size band back.
  const auto gone = model.begin()->first;
  bp_transaction_t *t = nullptr;
  ASSERT_EQ(verify_code_text(bp_transaction_create(v, captured.log(), &t)), "");
  bp_delete_request_t request{};
  // The tag set up here belongs to the request and is finalised only after the delete has
  // returned, because the delete reads it.
  bp_blob_tag_init(&request.tag, gone.data(), gone.size());
  request.wait = 1;
  EXPECT_EQ(verify_code_text(bp_delete_blob_all(t, captured.log(), &request, nullptr)), "");
  bp_blob_tag_finalise(&request.tag);
  EXPECT_EQ(verify_code_text(bp_transaction_destroy(t, captured.log())), "");
  // gone is a copy of the key, so it stays valid while its entry is erased. The erase keeps the
  // model equal to the store for the comparisons below.
  model.erase(gone);
  // Taken before the verify runs. Comparing it with the model shows that the delete itself left
  // the count right, and comparing it again afterwards shows that the verify had nothing to
  // correct.
  const int64_t blobs = bp_statistics_get(v->statistics, BP_STAT_DATA_BLOBS);
  int32_t status = -1;
  EXPECT_EQ(run(127, &status), 0);
  EXPECT_EQ(status, BP_VERIFY_OK);
  EXPECT_EQ(blobs, static_cast<int64_t>(model.size()));
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_DATA_BLOBS), blobs);
  EXPECT_EQ(flagged_blobs(), 0u);
}

TEST_F(Verify, OnlineReferenceVerifyIsRefusedBeforeTheQueueAndTheProcessLives) {
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  bp_local_verify_report_t report{};
  // The online action is tried alone and mixed with actions that are supported. The mixed masks
  // must be refused whole, without running their supported part.
  for (uint32_t mask : {16384u, 16384u | 127u, 16384u | 32u}) {
    error_stack_t *e = ops->admin->verify(v, mask, &report);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), 7);
    EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE)).find("not supported by this build"), std::string::npos);
    es_free(e);
  }
  // An empty queue and a phase counter still at 0 show that the refusal came before any work. The
  // comparison with 0 holds because the store is new and nothing has verified it yet.
  EXPECT_EQ(v->work_queue->entry_count, 0u);
  EXPECT_EQ(bp_statistics_get(v->statistics, BP_STAT_OP_VERIFY_COUNT), 0);
  // The store still verifies.
  EXPECT_EQ(verify_code_text(ops->admin->verify(v, 127, &report)), "");
  EXPECT_EQ(report.checked, model.size());
  EXPECT_EQ(report.damaged, 0u);
}

TEST_F(Verify, ADamagedBodyIsFoundByTheDriverTheJobsAndTheSingleVerifies) {
  reopen_with_damaged_body();
  int32_t status = -1;
  // Finding damage is not a failure of the run: the code is 0 and the corruption is reported
  // through the status alone.
  EXPECT_EQ(run(BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA, &status), 0);
  EXPECT_EQ(status, BP_VERIFY_CORRUPT);
  const uint64_t flagged = flagged_blobs();
  // The lower bound shows that the damage was noticed, the upper one that BLOBs outside the
  // damaged cluster were not flagged with it.
  EXPECT_GT(flagged, 0u);
  EXPECT_LT(flagged, model.size());
  // The verify-clusters pass flagged the cluster corrupt in the table; the
  // single-cluster job reports it with code 6.
  bp_transaction_t *t = nullptr;
  ASSERT_EQ(verify_code_text(bp_transaction_create(v, captured.log(), &t)), "");
  const uint32_t highest = bp_cluster_cache_get_highest_cluster(v->cluster_cache, captured.log());
  int corrupt_jobs = 0;
  for (uint32_t n = 1; n <= highest; ++n) {
    // 9 is neither of the values expected below, so a job that leaves its status unwritten fails
    // the check.
    uint32_t status_job = 9;
    const int code = verify_code_of(bp_verify_cluster_queue(t, captured.log(), n, BP_VERIFY_ACTION_CLUSTER, true, &status_job));
    EXPECT_TRUE(code == 0 || code == 6) << n << " " << code;
    EXPECT_EQ(status_job, code == 0 ? 0u : 2u);
    corrupt_jobs += code == 6;
  }
  EXPECT_EQ(corrupt_jobs, 1);
  uint32_t status_job = 9;
  // A number above the highest cluster is refused with 8, which keeps it apart from 6 for a
  // cluster that exists and is corrupt. The status is 2 in both cases.
  EXPECT_EQ(verify_code_of(bp_verify_cluster_queue(t, captured.log(), highest + 5, BP_VERIFY_ACTION_CLUSTER, true, &status_job)), 8);
  EXPECT_EQ(status_job, 2u);
  // One BLOB on request: the flagged ones are not verified, the others are.
  uint64_t unverified = 0;
  for (const auto &blob : model) {
    // Starts as true so that only a write by the verify can make it false. A flagged BLOB returns
    // no error, and this output alone tells it from a sound one.
    bool verified = true;
    EXPECT_EQ(verify_code_text(bp_verify_blob(t, captured.log(), blob.first.data(), &verified)), "");
    unverified += verified ? 0 : 1;
  }
  EXPECT_EQ(unverified, flagged);
  // No BLOB has this tag, so the call fails with 5 and must also turn verified from true to false.
  std::vector<uint8_t> unknown(16, 0xEE);
  bool verified = true;
  EXPECT_EQ(verify_code_of(bp_verify_blob(t, captured.log(), unknown.data(), &verified)), 5);
  EXPECT_FALSE(verified);
  EXPECT_EQ(verify_code_text(bp_transaction_destroy(t, captured.log())), "");
}

// Runs a job's steps on this thread until it completes, then releases it.
void run_job(const bp_work_routines_t &routines, void *job, log_t *log, uint64_t *done) {
  // The bound keeps a job that never completes from hanging the test. Progress has to be read
  // before the release, which gives the job up.
  for (int i = 0; i < 100000 && routines.execute(job, log) != BP_WORK_COMPLETED; ++i) {
  }
  uint64_t remaining = 0;
  routines.progress(job, done, &remaining);
  EXPECT_EQ(remaining, 0u);
  routines.release(job, log);
}

TEST_F(Verify, ClusterScrubUpdatesTheStatesOnlyAfterACompleteWalk) {
  bp_cluster_table_t *table = bp_cluster_cache_get_table(v->cluster_cache, captured.log());
  const uint32_t highest = bp_cluster_cache_get_highest_cluster(v->cluster_cache, captured.log());
  ASSERT_GT(highest, 1u);
  // An error part-way (another operation holds the arbiter exclusively, so
  // the job's try start is refused): nothing of the complete pass.
  bp_states_set(v->states, BP_STATES_CLUSTER_TABLE_VERIFY, BP_STATES_CLUSTER_TABLE_VERIFY_REQUESTED);
  bp_transaction_t *holder = nullptr;
  ASSERT_EQ(verify_code_text(bp_transaction_create(v, captured.log(), &holder)), "");
  ASSERT_EQ(verify_code_text(bp_transaction_start_operation(holder, captured.log(), BP_ACCESS_EXCLUSIVE, 0, BP_TRANSACTION_TRY)), "");
  // The job reports its error here and not through execute, which returns BP_WORK_COMPLETED for a
  // failed walk too. The slot must therefore outlive the job.
  error_stack_t *slot = nullptr;
  bp_verify_clusters_t *job = nullptr;
  ASSERT_EQ(verify_code_text(bp_verify_clusters_create(v, nullptr, false, false, false, captured.log(), &slot, &job)), "");
  EXPECT_EQ(bp_verify_clusters_routines.execute(job, captured.log()), BP_WORK_COMPLETED);
  bp_verify_clusters_routines.release(job, captured.log());
  EXPECT_EQ(verify_code_of(slot), 10019);
  EXPECT_EQ(bp_states_get(v->states, BP_STATES_CLUSTER_TABLE_VERIFY), BP_STATES_CLUSTER_TABLE_VERIFY_REQUESTED);
  // The exclusive hold has to end before the second job starts, or that job would be refused in
  // the same way.
  bp_transaction_finish_operation(holder);
  EXPECT_EQ(verify_code_text(bp_transaction_destroy(holder, captured.log())), "");
  // A complete walk: every cluster verified and flagged, the pass done.
  slot = nullptr;
  // The slot was set back to null first, so that the error of the refused job cannot be taken for
  // one of this walk.
  ASSERT_EQ(verify_code_text(bp_verify_clusters_create(v, nullptr, false, false, false, captured.log(), &slot, &job)), "");
  uint64_t done = 0;
  run_job(bp_verify_clusters_routines, job, captured.log(), &done);
  EXPECT_EQ(verify_code_text(slot), "");
  EXPECT_EQ(done, highest);
  EXPECT_EQ(bp_states_get(v->states, BP_STATES_CLUSTER_TABLE_VERIFY), BP_STATES_CLUSTER_TABLE_VERIFY_DONE);
  for (uint32_t n = 1; n <= highest; ++n) {
    bool set = false;
    EXPECT_EQ(verify_code_text(bp_cluster_table_get_flag(table, n, BP_CLUSTER_FLAGS_VERIFIED, false, &set)), "");
    EXPECT_TRUE(set) << n;
  }
  // The next job skips the clusters already flagged.
  ASSERT_EQ(verify_code_text(bp_verify_clusters_create(v, nullptr, false, false, false, captured.log(), nullptr, &job)), "");
  // Every cluster got its verified flag in the walk above, so this job completes with 0 clusters
  // done.
  run_job(bp_verify_clusters_routines, job, captured.log(), &done);
  EXPECT_EQ(done, 0u);
}

// Tags 2 and 3 get more instances (same lengths, other bytes, so stored
// apart and clean); a batch of 2 takes whole tags until it holds 2
// instances, so every instance of its last tag is verified in its step.
TEST_F(Verify, BlobScrubBatchesEndOnATagAndFlagWhatIsCorrupt) {
  const std::map<int, int> extra = {{2, 2}, {3, 1}};  // tag number -> more instances
  uint32_t seed = 77;
  for (const auto &[number, more] : extra) {
    std::vector<uint8_t> tag(16, 0);
    tag[0] = static_cast<uint8_t>(number);
    tag[15] = 0x5A;
    // The tag is rebuilt by hand from its number, so this makes sure that it names a stored BLOB.
    // Otherwise the loop would add a new tag, and the expected batches would be wrong.
    ASSERT_EQ(model.count(tag), 1u);
    for (int k = 0; k < more; k++) {
      // Works on a copy, so the model keeps the pieces of the first instance. Only the bytes are
      // replaced; the number of pieces and their lengths stay.
      std::vector<std::string> pieces = model[tag];
      for (std::string &piece : pieces)
        for (char &c : piece) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
      store_pieces(v, tag, pieces, true);
    }
  }
  // Instances per tag, in tag order; the steps' expected running totals.
  std::vector<uint64_t> per_tag;
  // Gives 1, 3, 2, 1 for the four tags: one instance each, plus two for tag 2 and one for tag 3.
  for (const auto &blob : model) per_tag.push_back(1 + (extra.count(blob.first[0]) ? extra.at(blob.first[0]) : 0));
  const uint64_t batch = 2;
  std::vector<uint64_t> totals;
  uint64_t sum = 0, in_step = 0;
  // With 1, 3, 2, 1 and a batch of 2, the first tag leaves the step at 1, so the second joins it
  // and the step ends at 4. The third tag fills a step alone, for a total of 6, and the last is
  // left over and ends at 7.
  for (uint64_t n : per_tag) {
    sum += n;
    in_step += n;
    if (in_step >= batch) {
      totals.push_back(sum);
      in_step = 0;
    }
  }
  if (in_step != 0) totals.push_back(sum);
  ASSERT_EQ(totals, (std::vector<uint64_t>{4, 6, 7}));
  reopen_with_damaged_body();
  // Fast mode reads only clusters the table flags corrupt: a cluster pass
  // first flags the damaged one.
  EXPECT_EQ(run(BP_VERIFY_CLUSTERS), 0);
  EXPECT_EQ(flagged_blobs(), 0u);
  // Set after the reopen, on the handle the job will use, and before the job is created.
  bp_settings_set(v->settings, BP_SETTING_VERIFY_BLOBS_BATCH_SIZE, static_cast<int64_t>(batch));
  error_stack_t *slot = nullptr;
  bp_verify_blobs_t *job = nullptr;
  ASSERT_EQ(verify_code_text(bp_verify_blobs_create(v, false, captured.log(), &slot, &job)), "");
  EXPECT_EQ(job->remaining, sum);
  std::vector<uint64_t> seen;
  for (;;) {
    const uint32_t step = bp_verify_blobs_routines.execute(job, captured.log());
    uint64_t done = 0, remaining = 99;
    bp_verify_blobs_routines.progress(job, &done, &remaining);
    seen.push_back(done);
    EXPECT_EQ(remaining, sum - done);
    // The second condition stops a job that does not complete: after a fourth step seen is longer
    // than totals and the comparison fails. Three entries also mean that the step verifying the
    // last batch is the one that reports completion, with no empty step after it.
    if (step == BP_WORK_COMPLETED || seen.size() > totals.size()) break;
  }
  EXPECT_EQ(seen, totals);
  bp_verify_blobs_routines.release(job, captured.log());
  EXPECT_EQ(verify_code_text(slot), "");
  // Some first instance reaches the damaged cluster; the added instances
  // hold none of its blocklets.
  uint64_t flagged = 0;
  for (const auto &blob : model) {
    // Walks the instances of one tag, which a query by tag would not show separately. A null
    // header ends the walk, and each header returned is destroyed here.
    bp_blob_iterator_t *it = bp_blob_tree_iterate_tag(v->blob_tree, blob.first.data(), BP_BLOB_LOCK_READ,
                                                      BP_BLOB_ITERATOR_FORWARD);
    std::vector<bool> flags;
    for (;;) {
      bp_blob_header_t *h = nullptr;
      ASSERT_EQ(verify_code_text(bp_blob_iterator_next_header(it, nullptr, &h, nullptr)), "");
      if (h == nullptr) break;
      flags.push_back(bp_blob_header_has_flag(h, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
      bp_blob_header_destroy(h);
    }
    bp_blob_iterator_destroy(it);
    ASSERT_EQ(flags.size(), per_tag[std::distance(model.begin(), model.find(blob.first))]);
    for (size_t k = 1; k < flags.size(); k++) EXPECT_FALSE(flags[k]) << int(blob.first[0]) << " instance " << k;
    flagged += flags[0];
  }
  EXPECT_GT(flagged, 0u);
  EXPECT_NE(bp_states_get(v->states, BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME), 0u);
}


TEST_F(Verify, JobsRunOnTheStoresWorkQueue) {
  // The engine's routines of types 1 to 3, on the queue's own threads.
  for (uint32_t type : {BP_WORK_TYPE_VC, BP_WORK_TYPE_SCF, BP_WORK_TYPE_SBF})
    EXPECT_EQ(bp_work_queue_routines(type), bp_engine_work_routines(type)) << type;
  bp_settings_set(v->settings, BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 100);  // no pause after a step
  bp_work_queue_update_throttle(v->work_queue, captured.log());
  // Both start times are read before either job is queued, so a changed value proves that the
  // job's steps ran on the queue.
  const uint64_t clusters_started = bp_states_get(v->states, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME);
  const uint64_t blobs_started = bp_states_get(v->states, BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME);
  error_stack_t *slot = nullptr;
  bp_verify_clusters_t *clusters = nullptr;
  ASSERT_EQ(verify_code_text(bp_verify_clusters_create(v, nullptr, false, false, true, captured.log(), &slot, &clusters)), "");
  const uint64_t job = bp_work_queue_add(v->work_queue, BP_WORK_TYPE_SCF, BP_WORK_NORMAL, clusters, captured.log());
  ASSERT_NE(job, 0u);
  // The slot is written by a thread of the queue, so it is read only after the wait.
  bp_work_queue_wait(v->work_queue, job, captured.log());
  EXPECT_EQ(verify_code_text(slot), "");
  // Its release (and log lines) may follow the wait; its steps have run.
  EXPECT_NE(bp_states_get(v->states, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME), clusters_started);
  void *blobs = nullptr;
  slot = nullptr;
  // This job is created through the engine's function table, which hands it over as an untyped
  // pointer, while the cluster job above was created directly. Both are queued in the same way.
  ASSERT_EQ(verify_code_text(v->engine->verify_blobs_create(v, 0, captured.log(), &slot, &blobs)), "");
  const uint64_t second = bp_work_queue_add(v->work_queue, BP_WORK_TYPE_SBF, BP_WORK_NORMAL, blobs, captured.log());
  ASSERT_NE(second, 0u);
  bp_work_queue_wait(v->work_queue, second, captured.log());
  EXPECT_EQ(verify_code_text(slot), "");
  EXPECT_NE(bp_states_get(v->states, BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME), blobs_started);
}

}  // namespace
