// The appliance's new engine stores: its own cluster settings when
// --vd-backend names no settings set, the set's values (over the engine's
// defaults) when it names one, and --vd-setting over either.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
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

}  // namespace
