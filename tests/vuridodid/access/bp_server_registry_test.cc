// The registry of opened Vuridodids over the simple store, its open and
// close counted: one open per root directory, shared by connections and
// virtual servers; Close refused while sessions refer; failed opens leave
// nothing; concurrent first opens give one open.
#include "vuridodid/lib/access/bp_server_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_server_access.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Initialised with the other namespace-scope objects, before main, so the library is started once
// before the first test body runs.
const bool kStarted = bp_test_start_library();

// Atomic because the concurrent test opens from eight threads. The open count takes in successful
// opens only, the close count every attempt.
std::atomic<int> g_opens{0}, g_closes{0};

// Forwards to the simple store's own open and counts only when no error came back, so a failed
// open leaves the count as it was.
error_stack_t *counted_open(void *, const char *root, uint32_t mode, void **store) {
  error_stack_t *e = vd_store_ops.open(nullptr, root, mode, store);
  if (e == nullptr) g_opens++;
  return e;
}
// Counts before forwarding, so a close that returned an error would still be counted.
error_stack_t *counted_close(void *, void *store, bool save) {
  g_closes++;
  return vd_store_ops.close(nullptr, store, save);
}

// Puts counting wrappers between the server access and the real store. The access is given the
// address of the ops member, so TearDown destroys it while that table, the log and the scratch
// folder still exist.
class BpServerRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole table is copied first so that every entry except open and close stays the real
    // store's.
    ops = vd_store_ops;
    ops.open = counted_open;
    ops.close = counted_close;
    // The counters are globals that outlast a fixture, so each test has to start them from zero.
    g_opens = g_closes = 0;
    access = bp_server_access_create(&ops, nullptr, log.log());
  }
  // Some tests end with roots still open, so this destroy also has to cope with open stores. Its
  // error is freed, not checked.
  void TearDown() override { es_free(bp_server_access_destroy(access)); }
  // Creates a store on disk by calling the store's admin table directly, so neither the registry
  // nor the counters see it. A failure is reported with EXPECT because ASSERT macros cannot be
  // used in a function that returns a value.
  std::string store(const std::string &name) {
    std::string root = dir.file(name);
    error_stack_t *e = vd_store_ops.admin->create(nullptr, root.c_str(), nullptr);
    EXPECT_EQ(e, nullptr);
    es_free(e);
    return root;
  }
  // Both numbers start at 9, which no test expects, so a call that failed to write them would not
  // pass by chance.
  void counts(const std::string &root, uint64_t refs, uint64_t opens) {
    uint64_t r = 9, o = 9;
    bp_server_access_counts(access, root.c_str(), &r, &o);
    EXPECT_EQ(r, refs) << root;
    EXPECT_EQ(o, opens) << root;
  }

  bp_scratch_dir dir;
  bp_captured_log log;
  bp_local_store_ops_t ops;
  bp_server_access_t *access = nullptr;
};

TEST_F(BpServerRegistry, SessionsShareOneOpenAndHoldOffTheClose) {
  std::string root = store("a");
  bp_handle_t *h1 = nullptr, *h2 = nullptr;
  ASSERT_EQ(bp_server_access_open_root(access, nullptr, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, true, &h1), nullptr);
  ASSERT_EQ(bp_server_access_open_root(access, nullptr, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, true, &h2), nullptr);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(g_opens, 1);
  // Each open with the true argument added one session reference. The second number counts virtual
  // server Opens, of which there are none here.
  counts(root, 2, 0);
  EXPECT_TRUE(log.has("Opening Vuridodid \"" + root + "\" ..."));
  EXPECT_TRUE(log.has("Opened Vuridodid \"" + root + "\"."));
  // References go 2, 1, 0. Close is tried at 2 and at 1, and the store must still be open after
  // each refusal; only then is one reference given back.
  for (int release = 0; release < 2; release++) {
    error_stack_t *e = bp_server_access_close_root(access, nullptr, root.c_str());
    EXPECT_EQ(es_get_code(e), ES_CODE_VD_BUSY);
    EXPECT_STREQ(es_message(e, 0), ("Unable to close Vuridodid \"" + root + "\" due to active client connections.").c_str());
    es_free(e);
    EXPECT_TRUE(bp_server_access_is_open(access, root.c_str()));
    bp_server_access_release_root(access, root.c_str());
  }
  EXPECT_EQ(bp_server_access_close_root(access, nullptr, root.c_str()), nullptr);
  EXPECT_FALSE(bp_server_access_is_open(access, root.c_str()));
  // Three closes were asked for, but the two refused ones must not have reached the store.
  EXPECT_EQ(g_closes, 1);
  EXPECT_TRUE(log.has("Closing Vuridodid \"" + root + "\"..."));
  EXPECT_TRUE(log.has("Closed Vuridodid \"" + root + "\"."));
}

TEST_F(BpServerRegistry, ClosingWhatIsNotOpenIsQuiet) {
  std::string root = store("a");
  EXPECT_EQ(bp_server_access_close_root(access, nullptr, root.c_str()), nullptr);
  // Giving back a reference that was never taken must be harmless and must log nothing either.
  bp_server_access_release_root(access, root.c_str());
  EXPECT_EQ(log.text(), "");
}

TEST_F(BpServerRegistry, RootsAreComparedExactly) {
  std::string upper = store("Store"), lower = store("store");
  bp_handle_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(bp_server_access_open_root(access, nullptr, upper.c_str(), BP_OPEN_RECOVER_BACKGROUND, false, &a), nullptr);
  ASSERT_EQ(bp_server_access_open_root(access, nullptr, lower.c_str(), BP_OPEN_RECOVER_BACKGROUND, false, &b), nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(g_opens, 2);
}

TEST_F(BpServerRegistry, AFailedOpenLeavesNothing) {
  std::string root = dir.file("later");
  // A non-null start value makes the later null check meaningful: the failed open itself must
  // clear the pointer.
  bp_handle_t *h = reinterpret_cast<bp_handle_t *>(1);
  error_stack_t *e = bp_server_access_open_root(access, nullptr, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, true, &h);
  EXPECT_EQ(es_get_code(e), ES_CODE_VD_NOT_FOUND);
  es_free(e);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(bp_server_access_is_open(access, root.c_str()));
  // Creates the store at the very path that just failed. The retry must succeed with a count of 1,
  // which shows that the failure was not remembered and its reference was not kept.
  store("later");
  ASSERT_EQ(bp_server_access_open_root(access, nullptr, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, true, &h), nullptr);
  counts(root, 1, 0);
  bp_server_access_release_root(access, root.c_str());
}

// Two virtual servers on one root, each Opened on its own connection: one
// store open, closed by the last Close.
TEST_F(BpServerRegistry, VirtualServersOnOneRootShareIt) {
  bp_config_t *config = bp_config_create();
  bp_vserver_t *x = bp_config_add_vserver(config, "x"), *y = bp_config_add_vserver(config, "y");
  // The two servers have different names but equal root strings, and the root decides what is
  // shared.
  x->root_dir = y->root_dir = store("shared");
  bp_handle_t *hx = nullptr, *hy = nullptr, *hs = nullptr;
  ASSERT_EQ(bp_server_access_open_handle_mode(access, nullptr, x, BP_OPEN_RECOVER_FOREGROUND, &hx), nullptr);
  // The store is already open through x, so asking for another recovery mode must still give the
  // same handle and no second store open.
  ASSERT_EQ(bp_server_access_open_handle_mode(access, nullptr, y, BP_OPEN_RECOVER_BACKGROUND, &hy), nullptr);
  ASSERT_EQ(bp_server_access_open_handle(access, nullptr, y, &hs), nullptr);
  EXPECT_TRUE(hx == hy && hy == hs);
  // The two opens with a mode count as Opens, 2, and the plain handle open counts as a session
  // reference, 1.
  counts(x->root_dir, 1, 2);
  // Drops the only session reference, so it cannot hold off the closes below. They then take the
  // Opens from 2 to 1, with the store still open, and from 1 to 0, which closes it.
  bp_server_access_release_vuridodid(access, y);
  EXPECT_EQ(bp_server_access_close_vuridodid(access, nullptr, x), nullptr);
  EXPECT_TRUE(bp_server_access_is_open(access, y->root_dir.c_str()));
  EXPECT_EQ(bp_server_access_close_vuridodid(access, nullptr, y), nullptr);
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(g_closes, 1);
  bp_config_destroy(config);
}

TEST_F(BpServerRegistry, ConcurrentFirstOpensOpenOnce) {
  std::string root = store("busy");
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them. The index is captured by value because the loop goes on changing it.
  std::vector<bp_handle_t *> got(8, nullptr);
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] {
      // The error is dropped inside the thread; a failed open would show below as a reference
      // count under 8.
      es_free(bp_server_access_open_root(access, nullptr, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, true, &got[i]));
    });
  // All threads must have finished before the handles are read.
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(g_opens, 1);
  for (bp_handle_t *h : got) EXPECT_EQ(h, got[0]);
  counts(root, 8, 0);
  for (int i = 0; i < 8; i++) bp_server_access_release_root(access, root.c_str());
}

TEST_F(BpServerRegistry, CloseAllClosesWhateverRefersToIt) {
  std::string a = store("a"), b = store("b");
  bp_handle_t *h = nullptr;
  ASSERT_EQ(bp_server_access_open_root(access, nullptr, a.c_str(), BP_OPEN_RECOVER_BACKGROUND, true, &h), nullptr);
  // Reuses the same pointer, since closing goes by root and not by handle.
  ASSERT_EQ(bp_server_access_open_root(access, nullptr, b.c_str(), BP_OPEN_RECOVER_BACKGROUND, false, &h), nullptr);
  EXPECT_EQ(bp_server_access_close_all(access), nullptr);
  // Root a still has a session reference, which would make a single close fail as busy; closing
  // all must not be stopped by it.
  EXPECT_EQ(g_closes, 2);
  EXPECT_TRUE(log.has("Closing Vuridodid \"" + a + "\" ..."));
  EXPECT_TRUE(log.has("Closing Vuridodid \"" + b + "\" ..."));
  EXPECT_FALSE(bp_server_access_is_open(access, a.c_str()));
}

}  // namespace

namespace {

// The segment half of the server access: a name that does not open is
// code 8 and leaves nothing; removing an unknown name is 50005.
TEST(BpSegmentRegistry, RefusalsLeaveNothing) {
  void *registry = bp_segment_registry_create();
  // Built by hand with only the segment table and its registry, the last member being null. The
  // test therefore also destroys the registry itself at the end.
  bp_server_access_t access{&bp_segment_registry_ops, registry, nullptr};
  rope_t *name = rope_create_str("/vd-no-such-segment-67");
  shared_memory_t *segment = nullptr;
  error_stack_t *e = bp_server_access_map_segment(&access, name, 1, &segment);
  EXPECT_EQ(es_get_code(e), ES_CODE_INVALID_ARGUMENT);
  es_free(e);
  EXPECT_EQ(segment, nullptr);
  // The failed mapping must not leave a reference counted under the name.
  EXPECT_EQ(bp_segment_registry_references(registry, "/vd-no-such-segment-67"), 0u);
  e = bp_server_access_remove_segment(&access, name);
  EXPECT_EQ(es_get_code(e), ES_CODE_ENOENT);
  es_free(e);
  rope_destroy(name);
  bp_segment_registry_destroy(registry);
}

}  // namespace
