/*
 * Puts a store that holds no BLOBs back to a new store's files: it empties the cluster, index and
 * journal folders, and the BLOB folder when the sub-tree count allows, makes their files again and
 * brings the states and counters into line. A marker file brackets the work: begin writes it,
 * reset deletes and rebuilds, and end takes it away, in that order. The marker carries the disk
 * counter without those folders, so a reset that stopped part-way can be run again from its start
 * and still reach the right total.
 */
#include "vuridodid/lib/engine/ops/bp_empty_store.h"

#include <cstdio>
#include <string>
#include <vector>

#include "lib_quillon_c/io/file.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/ops/bp_integrity.h"
#include "vuridodid/lib/engine/ops/bp_new_store.h"

namespace {

// Its presence means a reset was begun and not ended. It lies outside the folders the reset
// empties, so the deletions leave it in place. The content is one decimal number and a newline.
const char kMarker[] = "admin/empty_reset.dat";

// The states that describe the files the reset replaces; the rest (the
// BLOB tree's sequence and sub-tree count, the store's integrity and
// reference-count states) stay.
const uint32_t kFileStates[] = {
    BP_STATES_HAS_SIFTED_INDEX,
    BP_STATES_REPOPULATE_INDEX_CLUSTER,
    BP_STATES_UPGRADE_CLUSTER_HEADER_STATE,
    BP_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT,
    BP_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT,
    BP_STATES_CLUSTER_TABLE_UPGRADING_VERSION,
    BP_STATES_MAX_CLUSTER_RUN_SIZE,
    BP_STATES_MIN_INDEX_FREQUENCY,
    BP_STATES_MAX_INDEX_FREQUENCY,
    BP_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC,
    BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET,
    BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET,
    BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
    BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE,
    BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS,
    BP_STATES_CLUSTER_CACHE2_INDEX_AGE,
    BP_STATES_MASTER_JOURNAL_COUNT,
    BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES,
    BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS,
};

// The counters only clusters contribute to (besides the disk counter).
const uint32_t kClusterCounters[] = {
    BP_STAT_DELETED_BLOCKLETS,         BP_STAT_DELETED_BYTES,
    BP_STAT_DELETED_CLUSTERS,          BP_STAT_DUPLICATE_BLOCKLETS,
    BP_STAT_DUPLICATE_BYTES,           BP_STAT_TENURE_BLOCKLETS,
    BP_STAT_TENURE_BYTES,              BP_STAT_DATA_BLOCKLETS,
    BP_STAT_DATA_BYTES,                BP_STAT_FILTERED_BLOCKLETS,
    BP_STAT_FILTERED_BYTES,            BP_STAT_BUDGET_LIMITED_BYTES,
    BP_STAT_BUDGET_LIMITED_BLOCKLETS,  BP_STAT_COMPRESS_INPUT_BYTES,
    BP_STAT_COMPRESS_OUTPUT_BYTES,     BP_STAT_COMPRESS_BLOCKLETS,
    BP_STAT_COMPRESS_TOTAL_INPUT_BYTES, BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES,
    BP_STAT_COMPRESS_TOTAL_BLOCKLETS,  BP_STAT_SERIALISED_PRE_DATA_BYTES,
    BP_STAT_SERIALISED_POST_DATA_BYTES,
};

// What is below dir (which ends with a separator): each file's bytes added
// to *bytes; with remove, each file and folder deleted, dir itself kept.
error_stack_t *walk(bp_statistics_t *statistics, log_t *log, const std::string &dir, bool remove, uint64_t *bytes) {
  // The whole listing is taken before anything is deleted. Names are appended to dir as they are,
  // hence the separator it must end with.
  std::vector<bp_dir_entry_t> entries;
  error_stack_t *e = bp_dir_list(log, true, dir.c_str(), &entries);
  for (size_t i = 0; e == nullptr && i < entries.size(); i++) {
    const std::string path = dir + entries[i].name;
    if (entries[i].kind == FT_K_DIRECTORY) {
      // Contents first, then the folder itself. The first error ends the walk and leaves the
      // remaining entries as they are.
      e = walk(statistics, log, path + "/", remove, bytes);
      if (e == nullptr && remove) e = bp_path_delete(statistics, log, true, path.c_str(), FT_K_DIRECTORY, false);
      continue;
    }
    uint64_t size = 0, allocated = 0;
    int exists = 0;
    e = bp_file_sizes(log, true, path.c_str(), &size, &allocated, &exists);
    // The file's length is what counts, not its allocated size; a file gone since the listing adds
    // nothing.
    if (e == nullptr && exists != 0) *bytes += size;
    if (e == nullptr && remove) e = bp_path_delete(statistics, log, true, path.c_str(), FT_K_FILE, false);
  }
  return e;
}

// Each file below dir made durable, then each folder's entries.
error_stack_t *sync_below(bp_statistics_t *statistics, log_t *log, const std::string &dir) {
  std::vector<bp_dir_entry_t> entries;
  error_stack_t *e = bp_dir_list(log, true, dir.c_str(), &entries);
  for (size_t i = 0; e == nullptr && i < entries.size(); i++) {
    const std::string path = dir + entries[i].name;
    if (entries[i].kind == FT_K_DIRECTORY) {
      e = sync_below(statistics, log, path + "/");
      continue;
    }
    file_t *f = nullptr;
    // The file is closed even when its sync fails, and both errors are kept.
    e = bp_file_create(statistics, log, true, path.c_str(), FILE_RDWR | FILE_BINARY, &f);
    if (e == nullptr) e = bp_file_sync(log, true, f);
    if (f != nullptr) e = es_merge(e, bp_file_close(f, log, true));
  }
  // Runs for dir itself too, after everything below it, and is skipped once an error has occurred.
  if (e == nullptr) e = bp_dir_sync(statistics, log, true, dir.c_str());
  return e;
}

// The sub-trees a new BLOB tree is made with here: the count the states
// keep, 0 (the BLOB tree left alone) for the old layout or a count the
// settings do not allow.
uint32_t sub_trees(const bp_settings_t *settings, bp_states_t *states) {
  const uint64_t n = bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT);
  const int64_t m = bp_settings_get(settings, BP_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES);
  // m is tested first because a negative setting would turn into a huge unsigned limit. With a
  // limit of 64, a count of 16 gives 16 and a count of 100 gives 0.
  return m >= 1 && n <= static_cast<uint64_t>(m) ? static_cast<uint32_t>(n) : 0;
}

// Begin and reset both take their list from here with the same test on blobs, so the bytes begin
// subtracts belong to the folders reset replaces.
std::vector<std::string> folders(const std::string &root, bool blobs) {
  // The journal files hold only opens of BLOBs and clusters gone now.
  std::vector<std::string> f = {root + "clusters/", root + "index/", root + "journal/"};
  if (blobs) f.push_back(root + "blobs/");
  return f;
}

error_stack_t *folder_bytes(bp_statistics_t *statistics, log_t *log, const std::vector<std::string> &list,
                            bool remove, uint64_t *bytes) {
  *bytes = 0;
  error_stack_t *e = nullptr;
  for (size_t i = 0; e == nullptr && i < list.size(); i++) e = walk(statistics, log, list[i], remove, bytes);
  return e;
}

// The disk counter the marker recorded without the folders; false when its
// bytes are not a number (a torn write).
bool marker_base(bp_statistics_t *statistics, log_t *log, const std::string &root, uint64_t *base) {
  char buffer[32] = {0};
  uint64_t size = 0;
  int missing = 0;
  error_stack_t *e = bp_file_load(statistics, log, 0, true, (root + kMarker).c_str(), sizeof buffer - 1, 0, &missing,
                                  buffer, &size);
  // An unreadable marker does not fail the reset: the error is dropped and the caller works from
  // the current disk counter instead.
  if (e != nullptr) {
    es_free(e);
    return false;
  }
  // The newline is written last and proves the number whole: "1234" and a newline cut down to "12"
  // is refused, not read as 12.
  if (missing != 0 || size == 0 || size >= sizeof buffer || buffer[size - 1] != '\n') return false;
  uint64_t v = 0;
  for (uint64_t i = 0; i + 1 < size; i++) {
    // The bound is checked before the multiplication, so v * 10 + 9 still fits in 64 bits.
    if (buffer[i] < '0' || buffer[i] > '9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(buffer[i] - '0');
  }
  *base = v;
  // A lone newline has no digits and is refused, although base has been set to 0 by then; base
  // counts only when the result is true.
  return size > 1;
}

}  // namespace

bool bp_empty_store_wanted(bp_vuridodid_t *v) {
  if (v == nullptr || v->blob_tree == nullptr || v->index == nullptr || v->states == nullptr ||
      v->statistics == nullptr || v->integrity == nullptr)
    return false;
  // A header log never written to is a new store's already.
  if (bp_states_get(v->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) == 0) return false;
  // The zero counts tested below are no proof of an empty store while its counts are in doubt, so
  // one of these states being set is enough to refuse.
  for (uint32_t id : {BP_STATES_UNCLEAN_SHUTDOWN, BP_STATES_REFERENCE_COUNTS_SUSPECT,
                      BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, BP_STATES_BLOB_REFERENCE_COUNTS_INVALID,
                      BP_STATES_COMPACT_DISABLED})
    if (bp_states_get(v->states, id) != 0) return false;
  if (bp_integrity_is_checking(v->integrity)) return false;
  // An empty BLOB tree is not enough by itself: a store whose counters still show data keeps its
  // files.
  if (bp_statistics_get(v->statistics, BP_STAT_DATA_BLOCKLETS) != 0 ||
      bp_statistics_get(v->statistics, BP_STAT_DATA_BYTES) != 0)
    return false;
  return !bp_blob_tree_out_of_service(v->blob_tree) && bp_blob_tree_blob_count(v->blob_tree) == 0;
}

// Deletes nothing. It has to succeed before the reset starts, since the folders' full size can no
// longer be measured once files are gone.
error_stack_t *bp_empty_store_begin(const char *root, const bp_settings_t *settings, bp_states_t *states,
                                    bp_statistics_t *statistics, log_t *log) {
  const std::string r = root;
  uint64_t bytes = 0;
  error_stack_t *e = folder_bytes(statistics, log, folders(r, sub_trees(settings, states) != 0), false, &bytes);
  if (e != nullptr) return e;
  const int64_t disk = bp_statistics_get(statistics, BP_STAT_DISK);
  // A counter of 1000 with 900 bytes in the folders records 100. A counter at or below the
  // folders' bytes records 0, where the unsigned subtraction would wrap.
  const uint64_t base = disk > 0 && static_cast<uint64_t>(disk) > bytes ? static_cast<uint64_t>(disk) - bytes : 0;
  const std::string text = std::to_string(base) + "\n";
  e = bp_file_write_whole(statistics, log, true, (r + kMarker).c_str(), FILE_BINARY, text.data(), text.size(),
                          nullptr);
  // Makes the marker's directory entry durable, so that a stop during the deletions still leaves
  // it to be found.
  if (e == nullptr) e = bp_dir_sync(statistics, log, true, (r + "admin/").c_str());
  if (e != nullptr) es_add(e, "Error marking the emptied Vuridodid for its reset.");
  return e;
}

error_stack_t *bp_empty_store_reset(const char *root, const bp_settings_t *settings, bp_states_t *states,
                                    bp_statistics_t *statistics, log_t *log, uint64_t index_size) {
  const std::string r = root;
  uint64_t base = 0;
  const bool recorded = marker_base(statistics, log, r, &base);
  const uint32_t blob_sub_trees = sub_trees(settings, states);
  const std::vector<std::string> list = folders(r, blob_sub_trees != 0);
  uint64_t removed = 0;
  error_stack_t *e = folder_bytes(statistics, log, list, true, &removed);
  // Done before the create, which is handed these same states, and done even when the deletion
  // failed.
  for (uint32_t id : kFileStates) bp_states_set(states, id, STATES[id].default_value);
  // A new store's files, as the create makes them; they add their bytes.
  const int64_t before = bp_statistics_get(statistics, BP_STAT_DISK);
  if (e == nullptr) e = bp_new_store_create_files(root, settings, states, statistics, log, index_size);
  // With a count of 0 the loop does nothing, matching the list above, which then leaves the BLOB
  // folder untouched. Sub-tree 10 gets the folder 0000000A.
  for (uint32_t i = 0; e == nullptr && i < blob_sub_trees; i++) {
    char name[16];
    snprintf(name, sizeof name, "%08X/", i);
    e = bp_blob_bplus_tree_create_files((r + "blobs/" + name).c_str(), i, settings, log, statistics, false);
  }
  // Durable before the marker goes.
  for (size_t i = 0; e == nullptr && i < list.size(); i++) e = sync_below(statistics, log, list[i]);
  // The marker is still there and the counters below are not yet corrected, so the reset can be
  // run again.
  if (e != nullptr) {
    es_add(e, "Error putting the emptied Vuridodid's files back to a new store's.");
    return e;
  }
  const int64_t added = bp_statistics_get(statistics, BP_STAT_DISK) - before;
  // With 100 recorded and 50 added the counter becomes 150. Without a marker, 1000 before, 900
  // removed and 50 added give the same. After a stop that had already deleted 600 of the 900, a
  // counter still at 1000 would give 750 that way, which is why the recorded number is preferred.
  int64_t disk = recorded ? static_cast<int64_t>(base) + added : before - static_cast<int64_t>(removed) + added;
  bp_statistics_set(statistics, log, BP_STAT_DISK, disk < 0 ? 0 : disk);
  for (uint32_t id : kClusterCounters) bp_statistics_set(statistics, log, id, 0);
  BP_LOG(log, LOG_LEVEL_NOTICE, "The emptied Vuridodid's files are a new store's again (%llu bytes replaced).",
         static_cast<unsigned long long>(removed));
  return nullptr;
}

// For use after a reset that returned no error: without the marker nothing tells that one is
// unfinished.
error_stack_t *bp_empty_store_end(const char *root, bp_statistics_t *statistics, log_t *log) {
  const std::string r = root;
  error_stack_t *e = bp_path_delete(statistics, log, true, (r + kMarker).c_str(), FT_K_FILE, false);
  // Without this the marker could be back after a crash, and a store that had since taken in data
  // would be reported as waiting for a reset.
  if (e == nullptr) e = bp_dir_sync(statistics, log, true, (r + "admin/").c_str());
  return e;
}

// The marker's existence alone decides, so one with a torn number still counts. On an error
// pending is false, which then says nothing about the marker: look at the error first.
error_stack_t *bp_empty_store_pending(const char *root, log_t *log, bool *pending) {
  *pending = false;
  int exists = 0;
  error_stack_t *e = bp_file_exists(nullptr, log, true, (std::string(root) + kMarker).c_str(), &exists);
  *pending = e == nullptr && exists != 0;
  return e;
}
