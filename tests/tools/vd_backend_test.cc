// The appliance's new engine stores: its own cluster settings when
// --vd-backend names no settings set, the set's values (over the engine's
// defaults) when it names one, and --vd-setting over either; on a small
// volume a BLOB heap reserve that fits it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "tests/support/needs.h"
#include "tests/vuridodid/support/bp_test_util.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/vd_backend.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/bp_engine.h"

namespace {

const bool kStarted = bp_test_start_library();

TEST(VdBackend, NewEngineStoresTakeTheAppliancesSettingsUnlessASetIsNamed) {
  const struct {
    const char *backend;
    std::vector<std::pair<int, long long>> given;
    int64_t body, queue;
  } cases[] = {
      {"engine", {}, 16 << 20, 80 << 20},
      {"engine", {{23, 4 << 20}}, 4 << 20, 80 << 20},
      {"engine:default", {}, 8 << 20, 40 << 20},
      {"engine:small", {}, 65536, 131072},
      {"engine:small", {{27, 262144}}, 65536, 262144},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.backend) + " with " + std::to_string(c.given.size()) + " given");
    bp_scratch_dir dir;
    mkdir((dir.path() + "/vd").c_str(), 0700);
    const std::string root = dir.path() + "/vd/shared";
    appliance_opts opts;
    opts.store = dir.path();
    opts.vd_backend_name = c.backend;
    opts.vd_settings = c.given;
    std::string why;
    vd_backend *b = vd_backend_create(opts, &why);
    ASSERT_NE(b, nullptr) << why;
    EXPECT_TRUE(vd_backend_prepare(b, root, &why)) << why;
    EXPECT_TRUE(vd_backend_destroy(b, &why)) << why;

    // What the store was made with, as it opens again.
    const bp_local_store_ops_t *ops = bp_engine_store_ops();
    void *store = nullptr;
    error_stack_t *e = ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    bp_settings_t *got = bp_settings_create();
    ops->get_settings(store, got);
    EXPECT_EQ(bp_settings_get(got, BP_SETTING_CLUSTER_BODY_SIZE), c.body);
    EXPECT_EQ(bp_settings_get(got, BP_SETTING_CLUSTER_QUEUE_SIZE), c.queue);
    bp_settings_destroy(got);
    e = ops->close(nullptr, store, true);
    EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
  }
}

// A store that is there keeps the settings it was made with whatever the
// next start names, and the start says so when it named any.
TEST(VdBackend, AnExistingStoreKeepsItsSettingsAndTheStartSaysSo) {
  bp_scratch_dir dir;
  mkdir((dir.path() + "/vd").c_str(), 0700);
  const std::string root = dir.path() + "/vd/shared";
  const struct {
    const char *backend;
    std::vector<std::pair<int, long long>> given;
    const char *says;  // null: nothing
  } cases[] = {
      {"engine:default", {}, nullptr},  // made here
      {"engine:small", {}, "keeps its settings (--vd-backend engine:small and --vd-setting apply to new stores only)"},
      {"engine", {{23, 4 << 20}}, "keeps its settings (--vd-setting apply"},
      {"engine", {}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.backend);
    appliance_opts opts;
    opts.store = dir.path();
    opts.vd_backend_name = c.backend;
    opts.vd_settings = c.given;
    std::string why;
    vd_backend *b = vd_backend_create(opts, &why);
    ASSERT_NE(b, nullptr) << why;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(vd_backend_prepare(b, root, &why)) << why;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vd_backend_destroy(b, &why)) << why;
    if (c.says == nullptr) {
      EXPECT_EQ(said.find("keeps its settings"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find(root + " exists and " + c.says), std::string::npos) << said;
    }
    void *store = nullptr;
    const bp_local_store_ops_t *ops = bp_engine_store_ops();
    error_stack_t *e = ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    bp_settings_t *got = bp_settings_create();
    ops->get_settings(store, got);
    EXPECT_EQ(bp_settings_get(got, BP_SETTING_CLUSTER_BODY_SIZE), 8 << 20);
    bp_settings_destroy(got);
    EXPECT_EQ(ops->close(nullptr, store, true), nullptr);
  }
}

// A stop in the quiet spell after a delete still runs its compaction
// pass: the deletes' space is not kept to the next start's next delete.
TEST(VdBackend, AStopRunsTheCompactionADeleteLeftDue) {
  bp_scratch_dir dir;
  mkdir((dir.path() + "/vd").c_str(), 0700);
  appliance_opts opts;
  opts.store = dir.path();
  opts.vd_backend_name = "engine:small";
  std::string why;
  vd_backend *b = vd_backend_create(opts, &why);
  ASSERT_NE(b, nullptr) << why;
  ASSERT_TRUE(vd_backend_prepare(b, dir.path() + "/vd/shared", &why)) << why;
  vd_backend_compaction_due(b);
  EXPECT_TRUE(vd_backend_destroy(b, &why)) << why;
  std::ifstream passes(dir.path() + "/compaction.txt");
  std::string first;
  std::getline(passes, first);
  EXPECT_EQ(first, "passes 1 reclaimed 0");
}

TEST(VdBackend, TheBlobHeapReservesNoMoreThanASixteenthOfTheFreeSpace) {
  const int64_t MiB = 1 << 20, dflt = 256 * MiB;
  const struct {
    uint64_t free_bytes;
    int64_t setting, want;
  } cases[] = {
      {UINT64_MAX, dflt, dflt},          // statvfs failed: the setting
      {64ull << 30, dflt, dflt},         // a large volume
      {4096ull * MiB, dflt, dflt},       // exactly sixteen times
      {4095ull * MiB, dflt, 255 * MiB},  // just below: whole MiB
      {320ull * MiB, dflt, 20 * MiB},
      {8ull * MiB, dflt, MiB},           // never below one MiB
      {0, dflt, MiB},
      {320ull * MiB, 4 * MiB, 4 * MiB},  // a smaller setting stays
      {320ull * MiB, 0, 0},              // as does none
  };
  for (const auto &c : cases)
    EXPECT_EQ(vd_backend_blob_reserve(c.free_bytes, c.setting), c.want) << c.free_bytes << " free, " << c.setting;
}

// A 320 MiB tmpfs in a private mount namespace: the new store costs what
// its files hold plus the smaller reserve, not a 256 MiB heap; a reserve
// given with --vd-setting is kept, the default's too.
TEST(VdBackend, AStoreMadeOnASmallVolumeLeavesItMostlyFree_NeedsRootNamespace) {
  bp_scratch_dir dir;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=320m") != 0)
    ORVIK_MISSING("needs root for a private mount namespace");
  const int64_t MiB = 1 << 20;
  for (const int64_t given : {int64_t{0}, 8 * MiB, 256 * MiB}) {
    SCOPED_TRACE(given);
    const std::string store = dir.path() + "/s" + std::to_string(given);
    mkdir(store.c_str(), 0700);
    mkdir((store + "/vd").c_str(), 0700);
    const std::string root = store + "/vd/shared";
    struct statvfs before, after;
    ASSERT_EQ(statvfs(dir.path().c_str(), &before), 0);
    appliance_opts opts;
    opts.store = store;
    opts.vd_backend_name = "engine";
    if (given != 0) opts.vd_settings = {{BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC, given}};
    std::string why;
    vd_backend *b = vd_backend_create(opts, &why);
    ASSERT_NE(b, nullptr) << why;
    EXPECT_TRUE(vd_backend_prepare(b, root, &why)) << why;
    EXPECT_TRUE(vd_backend_destroy(b, &why)) << why;
    ASSERT_EQ(statvfs(dir.path().c_str(), &after), 0);
    const int64_t used = static_cast<int64_t>((before.f_bavail - after.f_bavail) * after.f_frsize);
    const int64_t reserve = given != 0 ? given : vd_backend_blob_reserve(before.f_bavail * before.f_frsize, 256 * MiB);
    // The heap's reserve and the rest of an empty store's files (about 10 MiB).
    EXPECT_LT(used, reserve + 16 * MiB);
    if (given == 0) {
      EXPECT_EQ(reserve, 20 * MiB);
      EXPECT_LT(used, 32 * MiB);
    }

    const bp_local_store_ops_t *ops = bp_engine_store_ops();
    void *opened = nullptr;
    error_stack_t *e = ops->open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &opened);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    bp_settings_t *got = bp_settings_create();
    ops->get_settings(opened, got);
    EXPECT_EQ(bp_settings_get(got, BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC), reserve);
    bp_settings_destroy(got);
    e = ops->close(nullptr, opened, true);
    EXPECT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    es_free(e);
  }
  umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace
