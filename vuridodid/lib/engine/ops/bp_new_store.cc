// A new store's index and cluster files (see bp_new_store.h).
#include "vuridodid/lib/engine/ops/bp_new_store.h"

#include <string>
#include <vector>

#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/index/bp_index.h"

namespace {

// Makes the index and cluster files of a new store and syncs the folder tree that holds them,
// children before parents. This helper recurses into each subfolder before syncing the folder
// itself, so for "r/" holding "index/" the order is "r/index/", then "r/". The path must end with
// a separator because names are appended to it directly. The first error stops the walk.
error_stack_t *sync_folders_below(bp_statistics_t *statistics, log_t *log, const std::string &dir) {
  std::vector<bp_dir_entry_t> entries;
  error_stack_t *e = bp_dir_list(log, true, dir.c_str(), &entries);
  for (size_t i = 0; e == nullptr && i < entries.size(); i++)
    if (entries[i].kind == FT_K_DIRECTORY) e = sync_folders_below(statistics, log, dir + entries[i].name + "/");
  if (e == nullptr) e = bp_dir_sync(statistics, log, true, dir.c_str());
  return e;
}

}  // namespace

// The walk ends at root itself, so the parent folder, which holds root's own name, is synced
// separately and last.
error_stack_t *bp_new_store_sync_folders(const char *root, bp_statistics_t *statistics, log_t *log) {
  error_stack_t *e = sync_folders_below(statistics, log, root);
  if (e == nullptr) e = bp_dir_sync_parent(statistics, log, true, root);
  return e;
}

// The index is opened, loaded with the wanted size and closed again, as only its files are needed
// here. The cluster files follow, and each step is skipped once an earlier one has failed.
error_stack_t *bp_new_store_create_files(const char *root, const bp_settings_t *settings, bp_states_t *states,
                                         bp_statistics_t *statistics, log_t *log, uint64_t index_size) {
  const std::string r = root, clusters = r + "clusters/", index_dir = r + "index/";
  bp_index_t *index = nullptr;
  error_stack_t *e =
      bp_index_open(statistics, states, index_dir.c_str(), settings,
                    static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_INDEX_CACHE_MODE)), &index);
  bool created = false;
  if (e == nullptr) e = bp_index_load(index, log, index_size, false, &created, nullptr);
  // Closed even when the load failed, so that the handle isn't leaked. The merge keeps the load's
  // error along with one from the close.
  if (index != nullptr) e = es_merge(e, bp_index_close(index, log));
  if (e == nullptr) e = bp_cluster_body_tree_create_directory(statistics, log, clusters.c_str());
  if (e == nullptr) e = bp_cluster_table_create(statistics, log, clusters.c_str());
  if (e == nullptr) e = bp_cluster_header_log_create(statistics, settings, states, log, clusters.c_str());
  return e;
}
