// Test helpers of the cluster cache, session journal and view tests: an
// error's code and text, and a repository folder with the body tree and
// cluster table in place and small caches.
#pragma once

#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_table.h"

// "" for none, else "code text"; the stack is freed.
inline std::string cache_test_text(error_stack_t *e) {
  if (e == nullptr) return "";
  std::string t = std::to_string(es_get_code(e)) + " " + es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  return t;
}

// 1 MiB bodies, `headers` cached clusters, `bodies` bodies, no
// preallocation; the folder gets its body tree and cluster table.
inline void cache_test_prepare(cluster_world *w, const std::string &folder, uint32_t headers, uint32_t bodies) {
  w->set(BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD, 0);
  w->set(BP_SETTING_CLUSTER_BODY_SIZE, 1 << 20);
  w->set(BP_SETTING_CLUSTER_HEADER_CACHE_SIZE, static_cast<int64_t>(bp_cluster_footprint(w->settings, w->states) * headers));
  w->set(BP_SETTING_CLUSTER_BODY_CACHE_SIZE, int64_t{bodies} << 20);
  w->set(BP_SETTING_INDEX_CACHE_MODE, 2);
  EXPECT_EQ(cache_test_text(bp_cluster_body_tree_create_directory(w->statistics, nullptr, folder.c_str())), "");
  EXPECT_EQ(cache_test_text(bp_cluster_table_create(w->statistics, nullptr, folder.c_str())), "");
}
