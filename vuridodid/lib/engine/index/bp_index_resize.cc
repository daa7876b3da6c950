// The index resize over unloaded cycles (see bp_index_files_internal.h).
//
// What a stop may leave: the tree file is removed before the first cycle a
// reorder or shrink rewrites in place, so the next open rebuilds the tree
// from the cycle headers (a grow changes the cycle count, which the open
// notices on its own). A shrink writes the merged siblings before cutting
// the merged cycles off: stopped between the two, the rebuild puts the
// cut-off cycles back and the repair takes their entries out of the
// siblings again. Pending entries from the disk cache fold in
// idempotently, so a merge stopped half-way may run again.
#include <algorithm>
#include <cinttypes>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/disk/bp_disk_array.h"
#include "vuridodid/lib/engine/index/bp_disk_cache_cycle.h"
#include "vuridodid/lib/engine/index/bp_index_disk_cache.h"
#include "vuridodid/lib/engine/index/bp_index_files_internal.h"
#include "vuridodid/lib/engine/index/bp_index_tree.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

const char kSuffix[] = ".dat";
const int32_t kCodeFiles = 10007;
// An error with this code makes bp_index_resize_files save the tree although the resize did not
// run to its end.
const int32_t kCodeCancelled = 10017;
// bp_index_shrink ends early on this code but reports success, keeping the rounds it has already
// finished.
const int32_t kCodeOutOfSync = 7;
// The most cycles held in memory at once by the disk cache merge and the reorder: with 512 KiB
// images, a buffer of about 1 GiB.
const uint32_t kBulkCycles = 2048;
const uint32_t kShrinkCycles = 1024;

// At least 1 whatever the setting says, since bp_index_shrink takes a remainder by it.
uint32_t file_count(const bp_settings_t *s) {
  return std::max<uint32_t>(1, static_cast<uint32_t>(bp_settings_get(s, BP_SETTING_INDEX_FILE_COUNT)));
}

// Taken from the tree's cycle count, so it moves with every split and merge; grow and shrink
// therefore read it once, before their first step.
uint64_t index_size(bp_index_files_t *f) {
  return bp_cycle_size(f->settings) * bp_index_tree_get_cycle_count(f->tree);
}

void add_disk(bp_index_files_t *f, log_t *log, int64_t bytes) {
  if (f->statistics != nullptr && bytes != 0) bp_statistics_add(f->statistics, log, BP_STAT_DISK, bytes);
}

// One progress, finished with the operation's error.
struct progress {
  // Null once finish has run, which keeps the destructor from destroying it a second time.
  rs_progress_t *p;
  progress(log_t *log, const char *what, uint64_t total, observe_t *observe)
      : p(bp_progress_create(log, what, total, observe)) {
    bp_progress_start(p);
  }
  // The loops treat an error from here like a failed read or write: they stop after the step just
  // counted.
  error_stack_t *update(uint64_t done, log_t *log) { return bp_progress_update(p, done, log); }
  // Hands e back unchanged, so a caller can end with it in its return statement. Call it once at
  // most, and no update after it, because p is gone by then.
  error_stack_t *finish(error_stack_t *e) {
    bp_progress_complete(p, e);
    bp_progress_destroy(p);
    p = nullptr;
    return e;
  }
  ~progress() {
    if (p != nullptr) bp_progress_destroy(p);
  }
  progress(const progress &) = delete;
  progress &operator=(const progress &) = delete;
};

// A missing file counts as success. bp_index_shrink needs that when the file is already gone, and
// it has to call this itself because bp_index_reorder either saved a new tree file or returned
// without removing the old one.
error_stack_t *remove_tree_file(bp_index_files_t *f, log_t *log) {
  std::string path = f->directory + "index_tree.dat";
  int exists = 0;
  error_stack_t *e = bp_file_exists(f->statistics, log, true, path.c_str(), &exists);
  if (e != nullptr || exists == 0) return e;
  // The disk figure keeps the file until the tree is saved again, which
  // counts the change against the size last saved.
  return bp_file_delete_synced(f->statistics, log, true, path.c_str());
}

// Moves last's entries into survivor. When they fit, survivor's own
// entries stay where they are, so a torn write of survivor loses none of
// them (last's are still in last until it is cut off); otherwise the
// cycle merge sifts both first. True when entries were sifted away.
bool merge_into(bp_cycle_t *survivor, bp_cycle_t *last, log_t *log, const bp_settings_t *s,
                const bp_cycle_random_t *random, uint64_t threshold) {
  // A sum equal to the threshold still fits: with a threshold of 100, 60 and 40 entries are copied
  // over, while 60 and 41 go through the sifting merge.
  if (bp_cycle_count_entries(survivor) + bp_cycle_count_entries(last) > threshold) {
    bool real = false;
    bp_cycle_merge(survivor, last, log, s, random, threshold, &real);
    return real;
  }
  for (uint32_t b = 0; b < bp_cycle_get_bucket_count(last); b++) {
    const bp_cycle_bucket_t *bucket = bp_cycle_get_bucket_const(last, b);
    for (uint32_t i = 0; i < bp_cycle_bucket_entry_count(bucket); i++) {
      bp_cycle_entry_t x = bp_cycle_bucket_entry(bucket, i);
      // A cluster of 0 marks an empty slot, which must not be inserted as an entry.
      if (x.cluster != 0) bp_cycle_insert(survivor, log, x.cluster, x.prefix);
    }
  }
  return false;
}

}  // namespace

// Works through the cycles in batches: reads a run of images, reads the pending records of the
// same run, folds record i into image i and writes the run back. Without a disk cache, or with an
// empty one, it does nothing and succeeds.
error_stack_t *bp_index_merge_disk_cache(bp_index_files_t *f, log_t *log) {
  if (f->disk_cache == nullptr || bp_index_disk_cache_is_empty(f->disk_cache)) return nullptr;
  uint32_t n = bp_index_tree_get_cycle_count(f->tree);
  uint32_t batch = std::min(n, kBulkCycles);
  bp_cycle_buffer_t *cycles = nullptr;
  error_stack_t *e = bp_cycle_buffer_create("index disk cache merge", log, f->settings, batch, &cycles);
  if (e != nullptr) return e;
  bp_index_disk_cache_buffer_t *records = bp_index_disk_cache_buffer_create(f->settings, batch);
  progress p(log, "Merging disk cache into index", n, nullptr);
  // With 5,000 cycles the batches are 2,048, 2,048 and 904; count keeps the last one from reading
  // past the end.
  for (uint32_t s = 0; e == nullptr && s < n; s += batch) {
    uint32_t count = std::min(batch, n - s);
    e = bp_cycle_read_range(f->view, log, f->statistics, f->settings, cycles, s, count);
    if (e == nullptr) e = bp_index_disk_cache_read_buffer(f->disk_cache, log, s, count, records);
    for (uint32_t i = 0; e == nullptr && i < count; i++) {
      bp_cycle_t *image = bp_cycle_buffer_get(cycles, i);
      // The mask comes from the image just read, so the record is loaded for the share of prefixes
      // the cycle has now. This is why the merge has to run before a split or a renumbering
      // changes the cycles.
      bp_index_disk_cache_cycle_t expect{bp_cycle_get_mask_bits(image), bp_cycle_get_mask(image), 0xFFFFFFFFu};
      bp_disk_cache_cycle_t record;
      bp_index_disk_cache_buffer_load_cycle(records, log, i, expect, &record);
      bp_disk_cache_cycle_apply_to_cycle(&record, log, image);
      bp_disk_cache_cycle_finalise(&record);
    }
    if (e == nullptr) e = bp_cycle_write_range(f->view, log, f->statistics, cycles, s, count);
    if (e == nullptr) e = p.update(s + count, log);
  }
  bp_index_disk_cache_buffer_destroy(records);
  bp_cycle_buffer_destroy(cycles);
  return p.finish(e);
}

error_stack_t *bp_index_grow(bp_index_files_t *f, log_t *log, uint64_t target) {
  uint64_t current = index_size(f), cycle = bp_cycle_size(f->settings);
  RS_ASSERT(target > current, "Can't grow to a smaller size.");
  // Rounded up, so the index ends at or above target: from 10 cycles to a target worth 12.5 cycles
  // makes 3 splits and leaves 13.
  uint64_t d = (target - current + cycle - 1) / cycle;
  char from[MISC_FORMAT_SIZE], to[MISC_FORMAT_SIZE];
  BP_LOG(log, LOG_LEVEL_NOTICE, "Growing index from %s to %s.", misc_format_size_exact(current, from),
         misc_format_size_exact(target, to));
  progress p(log, "Growing index", d, f->observe);
  std::deque<uint32_t> queue;
  bp_cycle_t *image = bp_cycle_create(f->settings, 0, 0, 0);
  error_stack_t *e = nullptr;
  uint64_t grown = 0;
  for (; e == nullptr && grown < d; grown++) {
    // The queue is refilled only when it has run dry, so cycles made by splits wait for the next
    // pass. If the tree hands out 4 leaves, the fifth split is the first to ask again and to see
    // the new ones.
    if (queue.empty()) {
      std::vector<uint32_t> leaves;
      bp_index_tree_leaf_queue(f->tree, &leaves);
      queue.assign(leaves.begin(), leaves.end());
    }
    uint32_t k = queue.front();
    queue.pop_front();
    uint32_t j = 0;
    e = bp_cycle_read(f->data, log, f->statistics, f->settings, image, k);
    // The new cycle is durable before k is rewritten: stopped (or torn)
    // in between, k's old header puts it back above j at the rebuild, and
    // the rebuild moves what either holds to the cycle that owns it.
    if (e == nullptr) e = bp_index_split_image(f, log, image, &j);
    // Covers the new cycle that bp_index_split_image wrote. The rewrite of k below is not synced
    // here; the next round's sync, or the one at the end of bp_index_resize_files, makes it
    // durable.
    if (e == nullptr) e = bp_disk_array_sync(log, f->data);
    if (e == nullptr) e = bp_cycle_write(f->data, log, f->statistics, image);
    if (e == nullptr) e = p.update(grown + 1, log);
  }
  bp_cycle_free(image);
  if (e == nullptr) BP_LOG(log, LOG_LEVEL_DEBUG, "Grew %lu cycles.", static_cast<unsigned long>(grown));
  return p.finish(e);
}

error_stack_t *bp_index_reorder(bp_index_files_t *f, log_t *log) {
  std::vector<bp_index_tree_order_t> map;
  // In the ordered case nothing has been touched yet: the data array, the tree and the tree file
  // all stay as they are.
  if (bp_index_tree_order_map(f->tree, &map)) {
    BP_LOG(log, LOG_LEVEL_NOTICE, "The index is already ordered.");
    return nullptr;
  }
  const bp_settings_t *s = f->settings;
  // The old array stays whole until the new one is complete, so the directory needs room for a
  // full second copy: a 100 GiB index needs 100 GiB free.
  uint64_t needed = bp_disk_array_byte_size(f->data), available = 0;
  error_stack_t *e = fs_space_available(f->directory.c_str(), &available);
  if (e != nullptr) return e;
  if (available < needed) {
    return es_new(kCodeFiles,
                  "Only %lu bytes are available at %s, but reordering the index requires at least %lu bytes.",
                  static_cast<unsigned long>(available), f->directory.c_str(), static_cast<unsigned long>(needed));
  }
  uint32_t n = bp_index_tree_get_cycle_count(f->tree);
  std::string reorder = bp_index_reorder_name(*f);
  uint32_t files = file_count(s);
  uint32_t per_run = std::max<uint32_t>(1, static_cast<uint32_t>(bp_settings_get(s, BP_SETTING_INDEX_FILE_CYCLES_PER_RUN)));
  uint64_t bytes = 0;
  e = bp_disk_array_create_files(f->statistics, log, reorder.c_str(), kSuffix, files, per_run,
                                 static_cast<uint32_t>(bp_cycle_size(s)), n, &bytes);
  // Runs before e is looked at, so the bytes the create reports are counted whether or not it
  // succeeded.
  add_disk(f, log, static_cast<int64_t>(bytes));
  disk_array_t *target = nullptr;
  bool created = false;
  if (e == nullptr) {
    e = bp_disk_array_open(f->statistics, log, reorder.c_str(), kSuffix, files, per_run,
                           static_cast<uint32_t>(bp_cycle_size(s)),
                           static_cast<uint64_t>(bp_settings_get(s, BP_SETTING_INDEX_FILE_GROWTH)),
                           bp_settings_get_flag(s, BP_SETTING_DIRECT_IO), &target, &created);
  }
  // Sorted by the current number, the map can be indexed by it: map[first + i] is the record of
  // the cycle read into slot i, which the assertion in the loop checks.
  std::sort(map.begin(), map.end(), [](const bp_index_tree_order_t &a, const bp_index_tree_order_t &b) {
    return a.current < b.current;
  });
  uint32_t batch = std::min(n, kBulkCycles);
  bp_cycle_buffer_t *buffer = nullptr;
  if (e == nullptr) e = bp_cycle_buffer_create("index reorder", log, s, batch, &buffer);
  {
    progress p(log, "Writing ordered index", n, nullptr);
    for (uint32_t first = 0; e == nullptr && first < n; first += batch) {
      uint32_t count = std::min(batch, n - first);
      e = bp_cycle_read_range(f->view, log, f->statistics, s, buffer, first, count);
      for (uint32_t i = 0; e == nullptr && i < count; i++) {
        bp_cycle_t *image = bp_cycle_buffer_get(buffer, i);
        RS_ASSERT(map[first + i].current == first + i, "Don't have correct cycle map record.");
        // The new number decides where the image lands, since the write below is given no
        // position. A cycle read as 5 whose canonical number is 2 is written to "_reorder" as
        // cycle 2.
        bp_cycle_set_number(image, map[first + i].canonical);
      }
      if (e == nullptr) e = bp_cycle_write_buffer_sorted(target, log, f->statistics, buffer, count);
      if (e == nullptr) e = p.update(first + count, log);
    }
    p.finish(e);
  }
  if (buffer != nullptr) bp_cycle_buffer_destroy(buffer);
  // Every cycle must be durable in the new array before the old one is deleted further down, as
  // from then on it is the only copy.
  if (e == nullptr) e = bp_disk_array_sync(log, target);
  if (target != nullptr) {
    int64_t size = static_cast<int64_t>(bp_disk_array_byte_size(target));
    // The close runs after a failure too, and es_merge keeps its error together with the earlier
    // one.
    e = es_merge(e, bp_disk_array_close(f->statistics, log, target));
    add_disk(f, log, -size);
  }
  // From here the old numbering is gone from the data array: the tree file
  // goes first, so an open in between rebuilds it from the cycle headers.
  if (e == nullptr) e = remove_tree_file(f, log);
  if (e == nullptr) {
    // The array has to be closed before its files are deleted. A failure between here and the
    // reopening below returns with the data array closed.
    bp_index_data_close(f, log);
    e = bp_disk_array_delete(f->statistics, log, bp_index_data_name(*f).c_str(), kSuffix, files);
  }
  bool exists = false;
  if (e == nullptr) e = bp_index_settle_reorder(f, log, &exists);
  if (e == nullptr && f->data == nullptr) e = bp_index_data_open(f, log, &created);
  if (e == nullptr) {
    // The tree in memory keeps the old numbers until the renamed array is open, and only then
    // takes the canonical ones; renumbering earlier would set it against cycles still stored in
    // the old order.
    bp_index_tree_renumber(f->tree, map);
    e = bp_index_tree_save(f->tree, log, false);
  }
  if (e != nullptr) es_add(e, "Error reordering index cycles.");
  return e;
}

error_stack_t *bp_index_shrink(bp_index_files_t *f, log_t *log, uint64_t target) {
  const bp_settings_t *s = f->settings;
  uint64_t current = index_size(f), cycle = bp_cycle_size(s);
  RS_ASSERT(target < current, "Can't shrink to a bigger size.");
  // Rounded up, so the index ends at or below target: from 10 cycles to a target worth 7.5 cycles
  // removes 3 and leaves 7.
  uint64_t d = (current - target + cycle - 1) / cycle;
  char from[MISC_FORMAT_SIZE], to[MISC_FORMAT_SIZE];
  BP_LOG(log, LOG_LEVEL_NOTICE, "Shrinking index from %s to %s.", misc_format_size_exact(current, from),
         misc_format_size_exact(target, to));
  uint32_t files = file_count(s);
  // The largest multiple of the file count within 1,024, or the file count itself when that is
  // larger: 3 files give 1,023, 2,000 files give 2,000.
  uint32_t e_size = std::max<uint32_t>(files, kShrinkCycles - kShrinkCycles % files);
  // Enough for both buffers: a round never takes more than this many cycles, and each of them
  // brings in at most one sibling from below base.
  auto slots = static_cast<uint32_t>(std::min<uint64_t>(d, e_size));
  bp_cycle_buffer_t *last = nullptr, *siblings = nullptr;
  error_stack_t *e = bp_cycle_buffer_create("index shrink", log, s, slots, &last);
  if (e == nullptr) e = bp_cycle_buffer_create("index shrink siblings", log, s, slots, &siblings);
  // The buffers are created first, so failing to get them leaves the tree file in place.
  if (e == nullptr) e = remove_tree_file(f, log);
  progress p(log, "Shrinking index", d, f->observe);
  uint64_t removed = 0;
  bool sifted = false;
  while (e == nullptr && removed < d) {
    auto round = static_cast<uint32_t>(std::min<uint64_t>(e_size, d - removed));
    uint32_t g = bp_index_tree_get_cycle_count(f->tree);
    // At least one cycle has to remain, so base is never 0.
    RS_ASSERT(round < g, "Invalid run size.");
    uint32_t base = g - round;
    e = bp_cycle_read_range(f->view, log, f->statistics, s, last, base, round);
    std::unordered_map<uint32_t, uint32_t> slot_of;
    std::vector<uint32_t> order;
    // Runs from g - 1 down to base, because the tree can only give up its last cycle. With g = 10
    // and base = 7 the order is 9, 8, 7.
    for (uint32_t t = g; e == nullptr && t-- > base;) {
      bp_cycle_t *tail = bp_cycle_buffer_get(last, t - base);
      e = bp_index_tree_check_last_cycle(f->tree, log, tail);
      if (e != nullptr) break;
      uint32_t u = bp_index_tree_sibling(f->tree, t);
      RS_ASSERT(u < t && u != BP_INDEX_TREE_NO_CYCLE, "Invalid sibling cycle number.");
      bp_cycle_t *survivor = nullptr;
      // A sibling that will itself be cut off this round is merged in memory only. With base 7,
      // cycle 9 may go into 8; when 8 has its turn, it carries the entries of 9 on into its own
      // sibling.
      if (u >= base) {
        survivor = bp_cycle_buffer_get(last, u - base);
      } else {
        // A sibling below base is read once per round and then found by its slot. Reading it again
        // would lose the entries already merged into it, as it is written only at the end of the
        // round.
        auto at = slot_of.find(u);
        if (at == slot_of.end()) {
          auto i = static_cast<uint32_t>(order.size());
          survivor = bp_cycle_buffer_get(siblings, i);
          e = bp_cycle_read(f->data, log, f->statistics, s, survivor, u);
          if (e != nullptr) break;
          RS_ASSERT(slot_of.count(u) == 0, "The entry is in the hash table, but it shouldn't be.");
          slot_of[u] = i;
          order.push_back(u);
        } else {
          survivor = bp_cycle_buffer_get(siblings, at->second);
        }
      }
      // Both images are checked against the tree before either the entries or the tree change.
      e = bp_index_tree_check_last_cycle(f->tree, log, survivor);
      if (e != nullptr) break;
      uint64_t threshold = bp_index_tree_get_split_threshold(f->tree, u);
      RS_ASSERT(threshold <= 0xFFFFFFFFu, "Split threshold is too large.");
      // merge_into stands before the "|| sifted" on purpose: the other way round, it would be
      // skipped for every pair after the first that sifted.
      sifted = merge_into(survivor, tail, log, s, &f->random, threshold) || sifted;
      uint32_t merged = bp_index_tree_merge(f->tree, survivor, tail);
      RS_ASSERT(merged == u, "Cycle numbers do not match!");
    }
    if (e != nullptr) break;
    RS_ASSERT(order.size() == slot_of.size(), "Write count not matched!");
    // Recorded before the sifted survivors are written, and only if the state is not set yet.
    if (sifted && bp_states_get(f->states, BP_STATES_HAS_SIFTED_INDEX) == 0)
      bp_states_set(f->states, BP_STATES_HAS_SIFTED_INDEX, 1);
    // The survivors reach the disk before the merged cycles are cut off.
    for (uint32_t i = 0; e == nullptr && i < order.size(); i++)
      e = bp_cycle_write(f->data, log, f->statistics, bp_cycle_buffer_get(siblings, i));
    if (e == nullptr) e = bp_disk_array_sync(log, f->data);
    uint64_t cut = 0;
    if (e == nullptr) e = bp_disk_array_set_block_count(f->statistics, log, f->data, base, &cut);
    // cut stays 0 when the call above was skipped, and add_disk ignores a change of zero.
    add_disk(f, log, -static_cast<int64_t>(cut * cycle));
    if (e != nullptr) break;
    // The cycles in memory are dropped only once the array has been cut, a whole round at a time.
    if (f->hooks.removed != nullptr) f->hooks.removed(f->hooks.context, round);
    RS_ASSERT(removed + round <= d, "Invalid round count.");
    removed += round;
    // The round is complete on disk here, so a stop reported by the update falls between two
    // rounds, with the tree in memory matching the data array.
    e = p.update(removed, log);
  }
  if (siblings != nullptr) bp_cycle_buffer_destroy(siblings);
  if (last != nullptr) bp_cycle_buffer_destroy(last);
  if (e != nullptr && es_get_code(e) == kCodeOutOfSync) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index is not yet ordered properly. Shrinking aborted.");
    es_free(e);
    e = nullptr;
  }
  if (e == nullptr) BP_LOG(log, LOG_LEVEL_DEBUG, "Shrunk %lu cycles.", static_cast<unsigned long>(removed));
  return p.finish(e);
}

error_stack_t *bp_index_resize_files(bp_index_files_t *f, log_t *log, uint64_t target) {
  RS_ASSERT(target != 0, "Can't resize the index to an unlimited size.");
  uint64_t current = index_size(f);
  RS_ASSERT(target != current, "The index has that size already.");
  // First of all, since the pending records are read by cycle number and mask, both of which the
  // steps below change.
  error_stack_t *e = bp_index_merge_disk_cache(f, log);
  if (e == nullptr && current < target) e = bp_index_grow(f, log, target);
  // Tests the size from before the grow, so a grow that ends above target does not start a shrink.
  // The reorder comes first because the shrink takes cycles off the end and needs the canonical
  // numbering for it.
  if (e == nullptr && current > target) {
    e = bp_index_reorder(f, log);
    if (e == nullptr) e = bp_index_shrink(f, log, target);
  }
  // The cycles are durable before the tree that describes them.
  if (e == nullptr) e = bp_disk_array_sync(log, f->data);
  if (e == nullptr) {
    e = bp_index_tree_save(f->tree, log, true);
    if (e != nullptr) es_add(e, "Error resizing index.");
    return e;
  }
  // A cancelled resize keeps the steps it finished, so the tree that describes them is saved. The
  // caller still gets the cancellation, unless the save fails: then that error takes its place.
  if (es_get_code(e) == kCodeCancelled) {
    error_stack_t *saved = bp_index_tree_save(f->tree, log, true);
    if (saved != nullptr) {
      es_free(e);
      e = saved;
    }
  }
  es_add(e, "Error resizing index.");
  return e;
}
