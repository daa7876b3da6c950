// The cluster creator: holes below the highest number stay creatable once,
// the maximum cluster count fails with 10016, and forgotten numbers come
// back; the collaborators are a fake pool and body tree.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_creator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

namespace {

// Drives the cluster creator with in-memory callbacks, so the tests see only its bookkeeping: the
// highest number, the count and which numbers are still new. A test sets the starting state with
// make, then calls create, and the fakes record the directories asked for and the clusters lent.
// Each cluster obtained has to go back through the creator's forget, because the fixture ends by
// requiring that none is still lent.
const bool kStarted = bp_test_start_library();

struct fake_places {
  cluster_world *world;
  std::set<uint32_t> directories;
  // Raised by take_cluster and lowered by give_back; above zero at the end means a cluster was
  // kept, below zero that one came back twice.
  int lent = 0;
  bool fail_directories = false;
};

error_stack_t *make_directories(void *context, log_t *, uint32_t number) {
  auto *f = static_cast<fake_places *>(context);
  if (f->fail_directories) return es_new(ES_CODE_VD_IO, "No directory for %u.", number);
  // Reached only on success, so a refused number never shows up in the set.
  f->directories.insert(number);
  return nullptr;
}

bp_cluster_t *take_cluster(void *context, uint32_t number) {
  auto *f = static_cast<fake_places *>(context);
  f->lent++;
  return bp_cluster_init(number, true, f->world->settings, f->world->states);
}

void give_back(void *context, bp_cluster_t *cluster) {
  static_cast<fake_places *>(context)->lent--;
  bp_cluster_destroy(cluster);
}

class ClusterCreator : public ::testing::Test {
 protected:
  // The two numbers are independent: count 5 with highest 7 starts with two holes, which
  // has_header must then identify. A second call in one test overwrites creator_, so the previous
  // creator has to be destroyed first.
  void make(uint32_t count, uint32_t highest, bool (*has_header)(void *, uint32_t) = nullptr) {
    places_ = {&fake_, count, highest, make_directories, take_cluster, give_back, has_header, nullptr};
    ASSERT_EQ(bp_cluster_creator_create(w_.settings, w_.states, w_.statistics, nullptr, &places_,
                                        &creator_),
              nullptr);
  }
  void TearDown() override {
    if (creator_ != nullptr) bp_cluster_creator_destroy(creator_);
    // Checked after the creator is gone, so anything still lent here has no owner left to return
    // it.
    EXPECT_EQ(fake_.lent, 0);
  }
  // Returns null on failure and consumes the error, keeping its code and text. text_ is not
  // cleared on success, so it may still hold an earlier failure's message.
  bp_cluster_t *create(uint32_t number, int32_t *code = nullptr) {
    bp_cluster_t *c = nullptr;
    error_stack_t *e = bp_cluster_creator_create_cluster(creator_, nullptr, number, &c);
    if (code != nullptr) *code = e == nullptr ? 0 : es_get_code(e);
    if (e != nullptr) text_ = es_text(e, ES_LAYOUT_LINE);
    es_free(e);
    return c;
  }
  cluster_world w_;
  fake_places fake_{&w_, {}, 0, false};
  bp_cluster_creator_places_t places_{};
  bp_cluster_creator_t *creator_ = nullptr;
  std::string text_;
};

TEST_F(ClusterCreator, SkippedNumbersStayCreatableOnce) {
  make(7, 7);
  bp_cluster_t *ten = create(10);
  ASSERT_NE(ten, nullptr);
  EXPECT_TRUE(bp_cluster_is_complete(ten));
  EXPECT_EQ(bp_cluster_get_status(ten), BP_CLUSTER_STATUS_HEADER_MODIFIED | BP_CLUSTER_STATUS_BODY_MODIFIED);
  EXPECT_EQ(bp_cluster_creator_get_highest(creator_), 10u);
  // Seven at the start plus number 10; the skipped 8 and 9 raise the highest but not the count.
  EXPECT_EQ(bp_cluster_creator_get_count(creator_), 8u);
  EXPECT_TRUE(bp_cluster_creator_is_new(creator_, 8));
  EXPECT_TRUE(bp_cluster_creator_is_new(creator_, 9));
  EXPECT_FALSE(bp_cluster_creator_is_new(creator_, 7));
  EXPECT_FALSE(bp_cluster_creator_is_new(creator_, 10));
  bp_cluster_t *nine = create(9);
  ASSERT_NE(nine, nullptr);
  EXPECT_FALSE(bp_cluster_creator_is_new(creator_, 9));
  EXPECT_EQ(fake_.directories, (std::set<uint32_t>{9, 10}));
  {
    core_capture capture;
    EXPECT_EQ(create(9), nullptr);
    EXPECT_TRUE(capture.asserted("Cluster is not new."));
  }
  bp_cluster_creator_forget(creator_, nine);
  EXPECT_TRUE(bp_cluster_creator_is_new(creator_, 9));
  // The count went from 8 to 9 with number 9, and forgetting it takes that one back.
  EXPECT_EQ(bp_cluster_creator_get_count(creator_), 8u);
  bp_cluster_creator_forget(creator_, ten);
}

// A stopped run handed out 2 and 5 and never wrote them: the header log
// holds 1, 3, 4, 6 and 7. They are holes, creatable once; the rest are not.
TEST_F(ClusterCreator, NumbersTheHeaderLogLacksAreHoles) {
  make(5, 7, [](void *, uint32_t n) { return n != 2 && n != 5; });
  // 8 is new for another reason than 2 and 5: it lies above the highest.
  for (uint32_t n = 1; n <= 8; n++) EXPECT_EQ(bp_cluster_creator_is_new(creator_, n), n == 2 || n == 5 || n == 8) << n;
  bp_cluster_creator_destroy(creator_);
  // The highest itself may lack one (the reconcile raised it to the bodies').
  make(6, 7, [](void *, uint32_t n) { return n != 7; });
  EXPECT_TRUE(bp_cluster_creator_is_new(creator_, 7));
  EXPECT_FALSE(bp_cluster_creator_is_new(creator_, 6));
  bp_cluster_creator_destroy(creator_);
  make(5, 7, [](void *, uint32_t n) { return n != 2 && n != 5; });
  bp_cluster_t *two = create(2);
  ASSERT_NE(two, nullptr);
  EXPECT_FALSE(bp_cluster_creator_is_new(creator_, 2));
  // Filling a hole adds one to the count, 5 to 6, while the highest stays at 7.
  EXPECT_EQ(bp_cluster_creator_get_count(creator_), 6u);
  EXPECT_EQ(bp_cluster_creator_get_highest(creator_), 7u);
  bp_cluster_creator_forget(creator_, two);
}

TEST_F(ClusterCreator, TheMaximumClusterCountIsAFullVuridodid) {
  w_.set(BP_SETTING_MAX_CLUSTER_COUNT, 100);
  make(0, 0);
  int32_t code = 0;
  // No cluster exists yet, so 101 is refused for its number being over 100, not for how many there
  // are.
  EXPECT_EQ(create(101, &code), nullptr);
  EXPECT_EQ(code, ES_CODE_VD_FULL);
  EXPECT_NE(text_.find("Reached maximum number of clusters."), std::string::npos);
  EXPECT_NE(text_.find("Vuridodid is full."), std::string::npos);
  fake_.fail_directories = true;
  EXPECT_EQ(create(100, &code), nullptr);
  EXPECT_EQ(code, ES_CODE_VD_IO);
  EXPECT_EQ(bp_cluster_creator_get_highest(creator_), 0u) << "nothing changed";
  fake_.fail_directories = false;
  // The same number that just failed now succeeds, so the failed attempt did not use it up; 100
  // itself is within the limit.
  bp_cluster_t *c = create(100);
  ASSERT_NE(c, nullptr);
  bp_cluster_creator_forget(creator_, c);
}

}  // namespace
