// The index's data array, splits and the settling of a resize (see
// bp_index_files_internal.h).
#include <algorithm>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/disk/bp_disk_array.h"
#include "vuridodid/lib/engine/index/bp_index_files_internal.h"
#include "vuridodid/lib/engine/index/bp_index_tree.h"
#include "vuridodid/lib/engine/state/bp_progress.h"

namespace {

// Creates, opens, splits and checks the disk array of cycles and keeps it in step with the index
// tree, which decides the cycle that owns a prefix. The array, the buffered view over it and the
// tree are shared through bp_index_files_t. Settling a resize works on the files by name and
// belongs before the array is opened, while splitting, matching and rebuilding need it open.
// Creation and rebuild both sync the array before they save the tree, so a saved tree does not run
// ahead of its cycles.
const char kSuffix[] = ".dat";
const int32_t kCodeUnbalanced = 10007;
const uint64_t kCreateBatchBytes = uint64_t{16} << 20;

uint32_t setting_u32(const bp_settings_t *s, uint32_t id) {
  return static_cast<uint32_t>(bp_settings_get(s, id));
}
// The floor of 1 here and in cycles_per_run keeps their product above zero; bp_index_data_create
// divides by it.
uint32_t file_count(const bp_settings_t *s) { return std::max<uint32_t>(1, setting_u32(s, BP_SETTING_INDEX_FILE_COUNT)); }
uint32_t cycles_per_run(const bp_settings_t *s) {
  return std::max<uint32_t>(1, setting_u32(s, BP_SETTING_INDEX_FILE_CYCLES_PER_RUN));
}

void add_disk(bp_index_files_t *f, log_t *log, int64_t bytes) {
  // Statistics are optional, so a null pointer just skips the count.
  if (f->statistics != nullptr && bytes != 0) bp_statistics_add(f->statistics, log, BP_STAT_DISK, bytes);
}

void approximate(uint64_t bytes, char *out, size_t n) {
  const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // Stopping at u = 5 keeps the index inside units, so huge sizes stay in PiB. 1536 becomes "1.5
  // KiB", while 1000 stays "1000 bytes" without a decimal.
  while (v >= 1024 && u < 5) {
    v /= 1024;
    u++;
  }
  snprintf(out, n, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
}

// Writes empty cycles first .. first + count - 1 from the tree.
error_stack_t *write_empty(bp_index_files_t *f, log_t *log, bp_cycle_buffer_t *buffer, uint32_t first,
                           uint32_t count) {
  // Slot i of the buffer is cycle first + i. The tree must already know these cycles, since each
  // image is initialised from it.
  for (uint32_t i = 0; i < count; i++) {
    bp_cycle_t *c = bp_cycle_buffer_get(buffer, i);
    bp_cycle_reset(c, f->settings, first + i, 0, 0);
    bp_index_tree_init_cycle(f->tree, c, first + i);
  }
  return bp_cycle_write_range(f->view, log, f->statistics, buffer, first, count);
}

}  // namespace

std::string bp_index_data_name(const bp_index_files_t &f) { return f.directory + "index_data"; }
std::string bp_index_reorder_name(const bp_index_files_t &f) { return f.directory + "index_data_reorder"; }

error_stack_t *bp_index_data_open(bp_index_files_t *f, log_t *log, bool *created) {
  *created = false;
  const bp_settings_t *s = f->settings;
  error_stack_t *e = bp_disk_array_open(f->statistics, log, bp_index_data_name(*f).c_str(), kSuffix, file_count(s),
                                        cycles_per_run(s), static_cast<uint32_t>(bp_cycle_size(s)),
                                        static_cast<uint64_t>(bp_settings_get(s, BP_SETTING_INDEX_FILE_GROWTH)),
                                        bp_settings_get_flag(s, BP_SETTING_DIRECT_IO), &f->data, created);
  if (e != nullptr) return e;
  if (*created) BP_LOG(log, LOG_LEVEL_WARNING, "The index data array is missing or damaged. Recreating...");
  // An array without blocks gets one zeroed cycle, because bp_index_files_tree_matches probes
  // cycle c - 1 and needs c to be at least 1.
  if (bp_disk_array_block_count(f->data) == 0) e = bp_disk_array_zero_blocks(f->statistics, log, f->data, 0, 1, true);
  if (e == nullptr) e = bp_buffered_disk_array_create(log, f->data, 0, BP_CYCLE_BUCKET_SIZE, &f->view);
  // Close tests each pointer, so it also undoes an open that got the array but no view.
  if (e != nullptr) bp_index_data_close(f, log);
  return e;
}

// The view goes first because it stands on the array. A close error is freed and not reported, so
// a caller that needs the data to last must sync beforehand, as bp_index_data_create does. Both
// pointers end up null, which makes a second call do nothing.
void bp_index_data_close(bp_index_files_t *f, log_t *log) {
  if (f->view != nullptr) bp_buffered_disk_array_destroy(f->view);
  f->view = nullptr;
  if (f->data != nullptr) es_free(bp_disk_array_close(f->statistics, log, f->data));
  f->data = nullptr;
}

uint32_t bp_index_data_cycle_count(bp_index_files_t *f) {
  uint64_t n = bp_disk_array_block_count(f->data);
  // Clamped, not truncated: 2^32 blocks would otherwise read as 0 cycles.
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

error_stack_t *bp_index_data_create(bp_index_files_t *f, log_t *log, uint64_t size) {
  const bp_settings_t *s = f->settings;
  uint64_t cycle = bp_cycle_size(s);
  RS_ASSERT(size % cycle == 0 && size / cycle >= 1 && size / cycle <= 0xFFFFFFFFu,
            "Index size is not a multiple of cycle size.");
  auto n = static_cast<uint32_t>(size / cycle);
  bp_index_tree_build(f->tree, n);
  uint64_t unit = uint64_t{file_count(s)} * cycles_per_run(s);
  // Every file must get the same number of full runs. With 2 files and 4 cycles per run the unit
  // is 8, so 16 cycles pass and 12 are refused.
  if (n % unit != 0) return es_new(kCodeUnbalanced, "Can not create an unbalanced index.");
  rs_progress_t *progress = nullptr;
  // A single-cycle index is made without notice or progress, so progress may be null from here on.
  if (n >= 2) {
    char text[64];
    approximate(size, text, sizeof text);
    BP_LOG(log, LOG_LEVEL_NOTICE, "Creating an index of size %s...", text);
    progress = bp_progress_create(log, "Building index", n, f->observe);
    bp_progress_start(progress);
  }
  uint64_t bytes = 0;
  error_stack_t *e = bp_disk_array_create_files(f->statistics, log, bp_index_data_name(*f).c_str(), kSuffix,
                                                file_count(s), cycles_per_run(s), static_cast<uint32_t>(cycle), n,
                                                &bytes);
  // Counted before e is looked at, so bytes reported by a failed call are included.
  add_disk(f, log, static_cast<int64_t>(bytes));
  bool created = false;
  if (e == nullptr) e = bp_index_data_open(f, log, &created);
  // At least one cycle, at most n, otherwise as many as fit 16 MiB: cycles of 64 KiB give batches
  // of 256, and 600 cycles are then written as 256, 256 and 88.
  uint32_t batch = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(n, kCreateBatchBytes / cycle)));
  bp_cycle_buffer_t *buffer = nullptr;
  if (e == nullptr) e = bp_cycle_buffer_create("index create", log, s, batch, &buffer);
  for (uint32_t first = 0; e == nullptr && first < n; first += batch) {
    uint32_t count = std::min(batch, n - first);
    e = write_empty(f, log, buffer, first, count);
    if (e == nullptr && progress != nullptr) bp_progress_set_done(progress, first + count);
  }
  // Reached on success and failure alike, so the buffer and the progress are released either way.
  if (buffer != nullptr) bp_cycle_buffer_destroy(buffer);
  if (progress != nullptr) {
    bp_progress_complete(progress, e);
    bp_progress_destroy(progress);
  }
  if (e == nullptr) e = bp_disk_array_sync(log, f->data);
  // The array is left closed whatever the outcome; using it takes another bp_index_data_open.
  bp_index_data_close(f, log);
  if (e == nullptr) e = bp_index_tree_save(f->tree, log, false);
  return e;
}

// Splits image's cycle in two: the tree picks the new number, the entries are shared out between
// image and a fresh cycle, and both counts go into the tree. Only the fresh cycle is written here.
// The reduced image stays in memory, and writing it is left to the caller.
error_stack_t *bp_index_split_image(bp_index_files_t *f, log_t *log, bp_cycle_t *image, uint32_t *j) {
  const bp_settings_t *s = f->settings;
  bp_cycle_t *fresh = bp_cycle_create(s, 0, 0, 0);
  uint32_t k = bp_cycle_get_number(image);
  *j = bp_index_tree_split(f->tree, image);
  // The fresh cycle was created under number 0 and takes its real one here, which needs the split
  // to have entered *j in the tree.
  bp_index_tree_init_cycle(f->tree, fresh, *j);
  uint64_t kept = 0, moved = 0;
  bp_index_tree_distribute(f->tree, log, image, fresh, &kept, &moved);
  bp_index_tree_set_entries(f->tree, log, k, kept);
  bp_index_tree_set_entries(f->tree, log, *j, moved);
  error_stack_t *e = nullptr;
  // The hook sees the new cycle already filled but not yet on disk. Its error stops the write,
  // although the tree has taken the split by then.
  if (f->hooks.added != nullptr)
    e = f->hooks.added(f->hooks.context, log, *j, moved, bp_index_tree_get_split_threshold(f->tree, *j), fresh);
  if (e == nullptr) e = bp_cycle_write(f->data, log, f->statistics, fresh);
  bp_cycle_free(fresh);
  return e;
}

// Decides by which arrays exist. Only the reordered one: it is renamed into place. Both: the data
// array wins and the other is deleted. Neither: *exists stays false with a warning and no error.
error_stack_t *bp_index_settle_reorder(bp_index_files_t *f, log_t *log, bool *exists) {
  *exists = false;
  uint32_t files = file_count(f->settings);
  std::string data = bp_index_data_name(*f), reorder = bp_index_reorder_name(*f);
  bool have_data = false, have_reorder = false;
  error_stack_t *e = bp_disk_array_exists(f->statistics, log, data.c_str(), kSuffix, files, &have_data);
  if (e == nullptr) e = bp_disk_array_exists(f->statistics, log, reorder.c_str(), kSuffix, files, &have_reorder);
  if (e != nullptr) return e;
  if (!have_data && have_reorder) {
    BP_LOG(log, LOG_LEVEL_NOTICE, "Moving reordered index disk array into place.");
    e = bp_disk_array_rename(log, reorder.c_str(), data.c_str(), kSuffix, files);
    // The moved name lasts before the array is used under it.
    if (e == nullptr) e = bp_dir_sync_parent(f->statistics, log, true, data.c_str());
    // A failed rename or directory sync reports the array as not there, together with the error.
    have_data = e == nullptr;
  } else if (!have_data) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index data file(s) are missing.");
  } else if (have_reorder) {
    BP_LOG(log, LOG_LEVEL_NOTICE, "Removing temporary disk array left by a previous index reorder operation.");
    e = bp_disk_array_delete(f->statistics, log, reorder.c_str(), kSuffix, files);
  }
  *exists = have_data;
  return e;
}

// False has two meanings: with *error set a cycle could not be read, with *error null the tree and
// the array disagree. The cheap comparison of counts comes first, then the headers of at most two
// cycles.
bool bp_index_files_tree_matches(bp_index_files_t *f, log_t *log, error_stack_t **error) {
  *error = nullptr;
  uint32_t c = bp_index_data_cycle_count(f);
  uint32_t t = bp_index_tree_get_cycle_count(f->tree);
  if (c != t) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index data array (%u cycles) and index tree (%u cycles) are out of sync.", c, t);
    return false;
  }
  bp_cycle_t *image = bp_cycle_create(f->settings, 0, 0, 0);
  bool ok = true;
  std::vector<uint32_t> probes;
  // Probes the middle and the last cycle: 8 cycles give 4 and 7, 2 cycles give only 1, and 1 cycle
  // gives only 0.
  if (c > 2) probes.push_back(c / 2);
  probes.push_back(c - 1);
  for (uint32_t k : probes) {
    *error = bp_cycle_read(f->data, log, f->statistics, f->settings, image, k);
    if (*error != nullptr || !bp_index_tree_check_cycle_header(f->tree, log, image)) {
      ok = false;
      break;
    }
  }
  bp_cycle_free(image);
  return ok;
}

// Makes three passes over the array. The first builds the leaves from the cycles' own mask and
// count, the second collects entries whose owner is another cycle, and the third repairs each
// cycle and adds what was collected for it.
error_stack_t *bp_index_files_rebuild_tree(bp_index_files_t *f, log_t *log) {
  BP_LOG(log, LOG_LEVEL_WARNING, "Rebuilding index tree...");
  uint32_t c = bp_index_data_cycle_count(f);
  bp_index_tree_build(f->tree, 1);
  bp_cycle_t *image = bp_cycle_create(f->settings, 0, 0, 0);
  error_stack_t *e = nullptr;
  for (uint32_t k = 0; e == nullptr && k < c; k++) {
    e = bp_cycle_read(f->data, log, f->statistics, f->settings, image, k);
    if (e == nullptr) {
      bp_index_tree_add_leaf(f->tree, k, bp_cycle_get_mask_bits(image), bp_cycle_get_mask(image),
                             bp_cycle_count_entries(image));
    }
  }
  // The leaves must be joined before the second pass, which asks the tree for each prefix's owner.
  if (e == nullptr) bp_index_tree_rebuild(f->tree, log);
  // A split or merge stopped half-way leaves entries in a cycle that no
  // longer owns them, some of them nowhere else: every cycle is repaired,
  // and what a repair takes out goes to its owner unless that holds it.
  std::vector<std::vector<bp_cycle_entry_t>> moving(c);
  // Collecting is a pass of its own, finished before any cycle is written: an entry's owner may
  // have a lower or a higher number, and a repair removes the entry from where it was found.
  for (uint32_t k = 0; e == nullptr && k < c; k++) {
    e = bp_cycle_read(f->data, log, f->statistics, f->settings, image, k);
    for (uint32_t b = 0; e == nullptr && b < bp_cycle_get_bucket_count(image); b++) {
      const bp_cycle_bucket_t *bucket = bp_cycle_get_bucket_const(image, b);
      for (uint32_t i = 0; i < bp_cycle_bucket_entry_count(bucket); i++) {
        bp_cycle_entry_t x = bp_cycle_bucket_entry(bucket, i);
        uint32_t owner = bp_index_tree_find_cycle(f->tree, x.prefix);
        // Cluster 0 is not a usable entry. The test owner < c keeps the index inside moving.
        if (x.cluster != 0 && owner != k && owner < c) moving[owner].push_back(x);
      }
    }
  }
  for (uint32_t k = 0; e == nullptr && k < c; k++) {
    e = bp_cycle_read(f->data, log, f->statistics, f->settings, image, k);
    if (e != nullptr) break;
    // Repaired before the inserts, so entries that do not belong here no longer take up room.
    bool changed = bp_index_tree_repair_cycle(f->tree, log, image, true, 0xFFFFFFFFu);
    uint64_t capacity = bp_cycle_capacity(f->settings);
    for (const bp_cycle_entry_t &x : moving[k]) {
      // After a half-finished split the same entry can sit in both cycles; the lookup keeps the
      // owner from getting it twice.
      if (bp_cycle_find(image, x.cluster, x.prefix) >= 0 || bp_cycle_count_entries(image) + 1 >= capacity) continue;
      bp_cycle_insert(image, log, x.cluster, x.prefix);
      changed = true;
    }
    // Replaces the count given with the leaf in the first pass, which still included misplaced
    // entries.
    bp_index_tree_set_entries(f->tree, log, k, bp_cycle_count_entries(image));
    if (changed) e = bp_cycle_write(f->data, log, f->statistics, image);
  }
  bp_cycle_free(image);
  if (e == nullptr) e = bp_disk_array_sync(log, f->data);
  if (e == nullptr) e = bp_index_tree_save(f->tree, log, true);
  return e;
}
