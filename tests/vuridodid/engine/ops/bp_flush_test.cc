// The whole-store flush over a real store: the names of the types, every
// selected step run in its order even after a failure, the two
// unsupported types, emptying, the transaction's flush, and the
// statistics' conditional save.
#include "vuridodid/lib/engine/ops/bp_flush.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"
#include "tests/lib_quillon_c/support/core_test_util.h"
#include "vuridodid/engine/ops/store_test_util.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string type_text(uint32_t mask) {
  rope_t *r = bp_flush_type_text(mask);
  std::string s = rope_str(r);
  rope_destroy(r);
  return s;
}

TEST(Flush, TypeNames) {
  struct row {
    uint32_t mask;
    const char *text;
  };
  const row rows[] = {
      {863, "All"},
      {5, "Blob Tree, States"},
      {0, ""},
      {160, "Secondary Cluster Cache, Reference Count Journal"},
      {1023,
       "Blob Tree, Index, States, Statistics, Cluster Table, Secondary Cluster Cache, Cluster Header Index, "
       "Reference Count Journal, Cluster Cache, Cluster Queue"},
      {862, "Index, States, Statistics, Cluster Table, Cluster Header Index, Cluster Cache, Cluster Queue"},
      {512 | 1, "Blob Tree, Cluster Queue"},
  };
  for (const row &r : rows) EXPECT_EQ(type_text(r.mask), r.text) << r.mask;
}

// The "Flushing" lines of a verbose flush, in the order they ran.
std::vector<std::string> steps(const std::string &log, const char *verb) {
  std::vector<std::string> out;
  std::string head = std::string(verb) + " \"";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    size_t end = log.find('"', at + head.size());
    out.push_back(log.substr(at + head.size(), end - at - head.size()));
  }
  return out;
}

class FlushStore : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.create();
    store_.open();
  }
  bp_scratch_dir dir_;
  bp_captured_log log_;
  test_store store_{dir_.path() + "/", nullptr};
};

// Every type runs, in the order that writes what feeds a part before the
// part, and each is logged before and after.
TEST_F(FlushStore, AllRunsEveryPartInOrder) {
  std::filesystem::remove(store_.root() + "admin/statistics.dat");
  EXPECT_EQ(store_text(bp_flush(store_.v(), BP_FLUSH_ALL, 0, log_.log(), 1)), "");
  const std::vector<std::string> order = {"Blob Tree",     "Index",         "States",
                                          "Statistics",    "Cluster Cache", "Cluster Table",
                                          "Cluster Header Index", "Cluster Queue"};
  EXPECT_EQ(steps(log_.text(), "Flushing"), order) << log_.text();
  EXPECT_EQ(log_.count("Flushed."), order.size());
  EXPECT_FALSE(log_.has("Flush failed."));
  EXPECT_TRUE(std::filesystem::exists(store_.root() + "admin/statistics.dat"));
  EXPECT_EQ(store_text(bp_flush(store_.v(), BP_FLUSH_ALL, 1, log_.log(), 1)), "");
  EXPECT_EQ(steps(log_.text(), "Emptying"), order);
}

TEST_F(FlushStore, NothingAskedDoesNothing) {
  EXPECT_EQ(store_text(bp_flush(store_.v(), 0, 0, log_.log(), 1)), "");
  EXPECT_EQ(log_.text(), "");
}

// The unsupported types fail without a log line and without stopping the
// others: states and statistics are still written, and logged as flushed.
// The merge keeps the first error: 128 runs before 32.
TEST_F(FlushStore, UnsupportedTypesFailAndTheRestRuns) {
  EXPECT_EQ(store_text(bp_flush(store_.v(), 160, 0, log_.log(), 1)), "7 Reference count journal is unsupported.");
  EXPECT_EQ(store_text(bp_flush(store_.v(), 32, 0, log_.log(), 1)), "7 Secondary cluster cache is unsupported.");
  EXPECT_TRUE(steps(log_.text(), "Flushing").empty()) << log_.text();
  std::string path = store_.root() + "admin/statistics.dat";
  std::filesystem::remove(path);
  error_stack_t *e = bp_flush(store_.v(), 128 | 8 | 4, 0, log_.log(), 1);
  EXPECT_EQ(store_text(e), "7 Reference count journal is unsupported.");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(steps(log_.text(), "Flushing"), (std::vector<std::string>{"States", "Statistics"}));
  EXPECT_EQ(log_.count("Flushed."), 2u);
}

// A failing step logs "Flush failed." and the later steps still run.
TEST_F(FlushStore, AFailingStepDoesNotStopTheOthers) {
  // The statistics file cannot be replaced: its path is a directory.
  std::string path = store_.root() + "admin/statistics.dat";
  std::filesystem::remove(path);
  std::filesystem::create_directories(path + "/x");
  error_stack_t *e = bp_flush(store_.v(), BP_FLUSH_STATISTICS | BP_FLUSH_CLUSTER_QUEUE | BP_FLUSH_STATES, 0,
                              log_.log(), 1);
  EXPECT_NE(e, nullptr);
  es_free(e);
  EXPECT_EQ(steps(log_.text(), "Flushing"), (std::vector<std::string>{"States", "Statistics", "Cluster Queue"}));
  EXPECT_EQ(log_.count("Flushed."), 2u);
  EXPECT_EQ(log_.count("Flush failed."), 1u);
  std::filesystem::remove_all(path);
}

TEST_F(FlushStore, AnUnknownTypeAsserts) {
  core_capture capture;
  error_stack_t *e = bp_flush(store_.v(), 1024 | 4, 0, log_.log(), 1);
  EXPECT_TRUE(capture.asserted("Unknown flush type: 1028."));
  EXPECT_NE(e, nullptr);
  es_free(e);
  EXPECT_EQ(log_.text(), "");  // nothing ran
}

// Inside an operation of the transaction: a read operation, so the
// transaction stays clean; an error gets the flush's own words.
TEST_F(FlushStore, ThroughATransaction) {
  bp_transaction_t *t = nullptr;
  ASSERT_EQ(store_text(bp_transaction_create(store_.v(), nullptr, &t)), "");
  EXPECT_EQ(store_text(bp_flush_transaction(t, BP_FLUSH_STATES, 0, log_.log())), "");
  EXPECT_TRUE(log_.has("Flushing \"States\" ..."));
  EXPECT_FALSE(bp_transaction_in_operation(t));
  EXPECT_TRUE(bp_transaction_is_clean(t));
  EXPECT_EQ(store_text(bp_flush_transaction(t, BP_FLUSH_SECONDARY_CLUSTER_CACHE, 0, log_.log())),
            "7 Error flushing the Vuridodid. Secondary cluster cache is unsupported.");
  // Refused while another operation runs.
  ASSERT_EQ(store_text(bp_transaction_start_operation(t, nullptr, 0, 0, BP_TRANSACTION_WAIT)), "");
  EXPECT_EQ(store_text(bp_flush_transaction(t, BP_FLUSH_STATES, 0, log_.log())),
            "10010 Error flushing the Vuridodid. Already in operation.");
  bp_transaction_finish_operation(t);
  EXPECT_EQ(store_text(bp_transaction_destroy(t, nullptr)), "");
}

// The statistics file is rewritten only after a watched counter moved
// 2^30 since the last save.
TEST_F(FlushStore, StatisticsAreSavedOnlyAfterALargeChange) {
  std::string path = store_.root() + "admin/statistics.dat";
  bp_statistics_t *s = store_.v()->statistics;
  std::filesystem::remove(path);
  EXPECT_EQ(store_text(bp_flush_statistics(store_.v(), nullptr)), "");
  bp_statistics_add(s, nullptr, BP_STAT_INPUT_BYTES, (int64_t{1} << 30) - 1);
  EXPECT_EQ(store_text(bp_flush_statistics(store_.v(), nullptr)), "");
  EXPECT_FALSE(std::filesystem::exists(path));
  bp_statistics_add(s, nullptr, BP_STAT_DISK, int64_t{1} << 30);
  EXPECT_EQ(store_text(bp_flush_statistics(store_.v(), nullptr)), "");
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
