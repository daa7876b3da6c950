// The blocklet index's life, load, save, resize and queries (see
// bp_index.h; the work under cycle locks is bp_index_cycles.cc).
#include <algorithm>
#include <chrono>
#include <thread>
#include <string>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/disk/bp_disk_array.h"
#include "vuridodid/lib/engine/index/bp_index_disk_cache.h"
#include "vuridodid/lib/engine/index/bp_index_internal.h"
#include "vuridodid/lib/engine/index/bp_index_tree.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// Runs the index from open to close and answers questions about its size and state. bp_index_open
// builds the object and its locks, then bp_index_load opens the data array, disk cache, cycle
// cache and tree, after which cycles can be flushed, resized or loaded. The tree holds masks and
// entry counts for each cycle, while the cycle cache holds the cycles themselves, in the same
// numbering. x->mutex guards the tree's totals, each cycle has its own lock, and x->loaded tells
// whether the cycles have been brought into memory.
const uint32_t kClosed1 = 0x2BA2A9ECu, kClosed2 = 0x3B22EED0u;
const uint32_t kIndexLevel = 15, kStripeLevel = 16, kBucketLevel = 39;
const uint64_t kTreeBytesPerCycle = 64;

uint64_t next_random(void *context) {
  auto *state = static_cast<std::atomic<uint64_t> *>(context);
  // The SplitMix64 generator over a shared atomic state. fetch_add returns the old value, so the
  // step is added again to get this call's own state. Concurrent callers each take a different
  // step without a lock.
  uint64_t z = state->fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// What a cycle's disk cache record may hold. A cycle loads under its own
// lock while others split, so the tree is read under a stripe, unless this
// thread is the splitter loading the cycle it adds.
void expect_of(void *context, uint32_t cycle, bp_index_disk_cache_cycle_t *out) {
  auto *x = static_cast<bp_index_t *>(context);
  // A thread that already holds the tree for writing takes no stripe, since it would be waiting on
  // itself.
  mutex_t *stripe = bp_index_holds_tree_writes() ? nullptr : bp_index_reader_stripe(x);
  if (stripe != nullptr) rs_mutex_lock(stripe);
  *out = {bp_index_tree_get_mask_bits(x->files.tree, cycle), bp_index_tree_get_mask(x->files.tree, cycle),
          0xFFFFFFFFu};
  if (stripe != nullptr) rs_mutex_unlock(stripe);
}

// The cache hears of the cycles a split adds and a shrink removes.
error_stack_t *cycle_added(void *context, log_t *, uint32_t, uint64_t entries, uint64_t threshold,
                           const bp_cycle_t *image) {
  auto *x = static_cast<bp_index_t *>(context);
  // While the index is not loaded the cycle is added without its image, like the others in the
  // cache.
  return bp_index_cache_add_cycle(x->cache, entries, threshold, x->loaded.load(), x->loaded.load() ? image : nullptr);
}
void cycles_removed(void *context, uint32_t count) {
  auto *x = static_cast<bp_index_t *>(context);
  // Only a count is given, since a shrink takes cycles off the end and the remaining numbers stay
  // as they are.
  for (uint32_t i = 0; i < count; i++) bp_index_cache_remove_last_cycle(x->cache);
}

// env holds plain copies of these pointers, so this must run again whenever files.data or
// files.disk_cache is replaced, or cycles would work on a closed file.
void refresh_env(bp_index_t *x) {
  x->env.data = x->files.data;
  x->env.disk_cache = x->files.disk_cache;
  x->env.log = x->log;
}

void release_cycles(bp_index_t *x, log_t *log) {
  // The cache goes first because its environment points at the disk cache and the data array.
  // Pointers are nulled so that bp_index_close can call this again after a failed load.
  if (x->cache != nullptr) bp_index_cache_destroy(x->cache);
  x->cache = nullptr;
  if (x->files.disk_cache != nullptr) es_free(bp_index_disk_cache_destroy(x->files.disk_cache, log));
  x->files.disk_cache = nullptr;
  bp_index_data_close(&x->files, log);
}

// Adds every cycle to the cache, read through an iterator when load.
error_stack_t *add_cycles(bp_index_t *x, log_t *log, bool load, observe_t *observe) {
  uint32_t n = bp_index_data_cycle_count(&x->files);
  // Cycles per read buffer. A buffer smaller than one cycle would divide to 0, so at least 1 is
  // used.
  uint64_t per = std::max<uint64_t>(1, static_cast<uint64_t>(bp_settings_get(x->files.settings, BP_SETTING_INDEX_LOAD_BUFFER_SIZE)) /
                                           bp_cycle_size(x->files.settings));
  RS_ASSERT(per <= 0xFFFFFFFFu, "cycle_buffer_count is out of range.");
  bp_cycle_iterator_t *it = load ? bp_cycle_iterator_create(x->files.view, log, x->files.statistics, x->files.settings,
                                                            static_cast<uint32_t>(per), 0, n)
                                 : nullptr;
  rs_progress_t *progress = load ? bp_progress_create(log, "Loading index", n, observe) : nullptr;
  if (progress != nullptr) bp_progress_start(progress);
  error_stack_t *e = nullptr;
  // bp_index_cache_add_cycle takes no number, so cycles must be added in order from 0 to match the
  // tree.
  for (uint32_t k = 0; e == nullptr && k < n; k++) {
    bp_cycle_t *image = nullptr;
    if (it != nullptr) {
      e = bp_cycle_iterator_next(it, &image);
      if (e != nullptr) break;
      RS_ASSERT(image != nullptr, "Cycle iterator terminated early.");
    }
    // The entry count and split threshold come from the tree, so a cycle can be added without
    // reading its block; image is null in that case.
    e = bp_index_cache_add_cycle(x->cache, bp_index_tree_get_entries(x->files.tree, k),
                                 bp_index_tree_get_split_threshold(x->files.tree, k), load, image);
    if (e == nullptr && progress != nullptr) bp_progress_set_done(progress, k + 1);
  }
  if (progress != nullptr) {
    bp_progress_complete(progress, e);
    bp_progress_destroy(progress);
  }
  if (it != nullptr) bp_cycle_iterator_destroy(it);
  // Set only after the last cycle is in, so no one sees a half-loaded index as loaded.
  if (e == nullptr && load) x->loaded = true;
  return e;
}

error_stack_t *open_cycles(bp_index_t *x, log_t *log, bool load) {
  bool created = false, tree_loaded = false;
  // The order matters: the environment needs the data array and disk cache, the cache needs the
  // environment, and add_cycles needs a tree that agrees with the data. The first error skips the
  // remaining steps.
  error_stack_t *e = bp_index_data_open(&x->files, log, &created);
  if (e == nullptr) {
    e = bp_index_disk_cache_open(x->files.settings, x->files.statistics, log, x->files.directory.c_str(),
                                 &x->files.disk_cache);
  }
  if (e == nullptr) {
    refresh_env(x);
    // Runs after refresh_env, so the cache starts with the file handles just opened.
    e = bp_index_cache_create(x->env, x->initial_mode, &x->cache);
  }
  if (e == nullptr) e = bp_index_tree_load(x->files.tree, log, &tree_loaded);
  bool consistent = false;
  // An error from the comparison is stored in e, which keeps a failed check from being taken for a
  // mismatch and starting a rebuild.
  if (e == nullptr && tree_loaded) consistent = bp_index_files_tree_matches(&x->files, log, &e);
  if (e == nullptr && !consistent) {
    // A missing or disagreeing tree is made again from the data array, and the cycles are then
    // loaded even if the caller asked for none.
    e = bp_index_files_rebuild_tree(&x->files, log);
    load = true;
  }
  if (e == nullptr) e = add_cycles(x, log, load, x->files.observe);
  if (e != nullptr) release_cycles(x, log);
  return e;
}

// Every cycle locked in turn and saved through disk_cache (may be null).
error_stack_t *save_cycles(bp_index_t *x, log_t *log, bp_index_disk_cache_t *disk_cache, bool cancellable) {
  uint32_t n = bp_index_cache_get_cycle_count(x->cache);
  rs_progress_t *progress = nullptr;
  // Progress is shown only if some cycle is in a mode other than Disk or Extended. With 8 cycles,
  // 5 Disk and 3 Extended make 8, so nothing is shown; with 5 and 2 it is.
  if (bp_index_cache_get_mode_cycle_count(x->cache, BP_CYCLE_MODE_DISK) +
          bp_index_cache_get_mode_cycle_count(x->cache, BP_CYCLE_MODE_EXTENDED) !=
      static_cast<int32_t>(n)) {
    progress = bp_progress_create(log, "Saving index", n, x->files.observe);
    bp_progress_start(progress);
  }
  error_stack_t *e = nullptr;
  for (uint32_t k = 0; e == nullptr && k < n; k++) {
    // One cycle is locked at a time, so other threads can use the rest of the index during a long
    // save.
    bp_cycle_cache_t *c = bp_index_cache_lock_cycle(x->cache, k);
    e = bp_cycle_cache_flush(bp_index_cache_env(x->cache), c, disk_cache);
    bp_index_cache_unlock_cycle(x->cache, c);
    if (e == nullptr && progress != nullptr) {
      // bp_progress_update can return an error, which ends the loop. bp_index_flush allows that;
      // bp_index_close does not, so closing goes on to the last cycle unless a flush fails.
      if (cancellable)
        e = bp_progress_update(progress, k + 1, log);
      else
        bp_progress_set_done(progress, k + 1);
    }
  }
  if (progress != nullptr) {
    bp_progress_complete(progress, e);
    bp_progress_destroy(progress);
  }
  // Runs even after an error, so that blocks already written are synced. It comes before the tree
  // is saved, so the tree on disk does not get ahead of the blocks it describes.
  e = es_merge(e, bp_disk_array_sync(log, x->files.data));
  // Taken only after the sync, so threads that need the mutex do not wait for the disk.
  rs_mutex_guard h(x->mutex);
  return es_merge(e, bp_index_tree_save(x->files.tree, log, true));
}

}  // namespace

void bp_index_check(const bp_index_t *x) {
  RS_ASSERT(x != nullptr, "Index is null.");
  // bp_index_close overwrites both magics before the delete, so use after closing tends to stop
  // here.
  RS_ASSERT(x->magic1 == BP_INDEX_MAGIC1, "Index mag1.");
  RS_ASSERT(x->magic2 == BP_INDEX_MAGIC2, "Index mag2.");
}

error_stack_t *bp_index_open(bp_statistics_t *statistics, bp_states_t *states, const char *directory,
                             const bp_settings_t *settings, uint32_t mode, bp_index_t **out) {
  *out = nullptr;
  RS_ASSERT(directory != nullptr && directory[0] != '\0', "Directory is empty.");
  RS_ASSERT(mode < BP_CYCLE_MODE_COUNT, "Unknown mode.");
  // The parentheses zero the plain members, so bp_index_close can tell what was created if a later
  // step fails.
  auto *x = new bp_index_t();
  x->magic1 = BP_INDEX_MAGIC1;
  x->magic2 = BP_INDEX_MAGIC2;
  x->files.settings = settings;
  x->files.statistics = statistics;
  x->files.states = states;
  x->files.directory = directory;
  // Only an empty tree object; open_cycles fills it from its file or from the data array.
  x->files.tree = bp_index_tree_create(statistics, settings, directory);
  // A fixed start, so a single-threaded run draws the same numbers each time.
  x->random_state = 42;
  x->files.random = {next_random, &x->random_state};
  // The file layer reports splits and shrinks through these, which keeps the cache's cycle numbers
  // equal to the tree's.
  x->files.hooks = {cycle_added, cycles_removed, x};
  x->initial_mode = mode;
  // The data array, disk cache and log are null until refresh_env fills them in during the load.
  x->env = {nullptr, settings, statistics, nullptr, nullptr, expect_of, x, nullptr, nullptr};
  auto f = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_BLOCKLET_INDEX_FREQUENCY));
  uint64_t low = bp_states_get(states, BP_STATES_MIN_INDEX_FREQUENCY);
  uint64_t high = bp_states_get(states, BP_STATES_MAX_INDEX_FREQUENCY);
  // The states remember the widest range of frequencies used, with 0 meaning none recorded. A
  // first open with 4 stores 4 and 4; a later one with 1 lowers the minimum to 1 and leaves the
  // maximum at 4.
  if (high < f || high == 0) bp_states_set(states, BP_STATES_MAX_INDEX_FREQUENCY, f);
  if (low > f || low == 0) bp_states_set(states, BP_STATES_MIN_INDEX_FREQUENCY, f);
  // x & (x - 1) clears the lowest set bit, so it is 0 only for powers of 2: 8 & 7 is 0, but 6 & 5
  // is 4.
  RS_ASSERT(f >= 1 && f <= 256 && (f & (f - 1)) == 0, "Index frequency must be a power of 2.");
  // A power of 2 less one is a mask of low bits, so 8 gives 7 and 1 gives 0. The limit of 256
  // makes the mask at most 255, which fits the byte.
  x->sampling = static_cast<uint8_t>(f - 1);
  // One block aligned to 512 bytes is cut into buckets, so the free list holds pointers into it.
  // They must not be freed one by one; closing frees the whole block.
  x->bucket_block = static_cast<uint8_t *>(mem_aligned_alloc(uint64_t{BP_INDEX_BUCKETS} * BP_CYCLE_BUCKET_SIZE, 512));
  for (uint32_t i = 0; i < BP_INDEX_BUCKETS; i++)
    x->free_buckets.push_back(reinterpret_cast<bp_cycle_bucket_t *>(x->bucket_block + uint64_t{i} * BP_CYCLE_BUCKET_SIZE));
  x->mutex = rs_mutex_create("index object mutex", 0, kIndexLevel);
  x->stripes = new bp_index_stripe_t[BP_INDEX_TREE_STRIPES];
  // In the loop below the init call stands left of the &&, so every stripe is initialised even
  // after one fails. The other way round would skip the rest, and bp_index_close finalises them
  // all.
  bool striped = true;
  for (uint32_t i = 0; i < BP_INDEX_TREE_STRIPES; i++)
    striped = rs_mutex_init(&x->stripes[i].mutex, "index tree stripe", kStripeLevel) && striped;
  x->bucket_mutex = rs_mutex_create("index object bucket mutex", 0, kBucketLevel);
  // A condition needs its mutex, so it is not attempted without one; the test below then reports
  // both.
  x->bucket_free = x->bucket_mutex == nullptr ? nullptr : condition_create(x->bucket_mutex);
  if (x->mutex == nullptr || !striped || x->bucket_mutex == nullptr || x->bucket_free == nullptr) {
    // There is no cache yet, so closing saves nothing and only frees what was made.
    es_free(bp_index_close(x, nullptr));
    return bp_error_resources();
  }
  *out = x;
  return nullptr;
}

error_stack_t *bp_index_load(bp_index_t *x, log_t *log, uint64_t initial_size, bool load, bool *created,
                             observe_t *observe) {
  bp_index_check(x);
  *created = false;
  x->files.observe = observe;
  // Kept beyond this call: refresh_env hands it to the cycles, so the log must stay valid while
  // they use it.
  x->log = log;
  int exists = 0;
  error_stack_t *e = bp_dir_exists(x->files.statistics, log, nullptr, x->files.directory.c_str(), &exists);
  if (e == nullptr && exists == 0) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index directory is missing. Recreating...");
    e = bp_path_create(x->files.statistics, log, true, x->files.directory.c_str(), FT_K_DIRECTORY, 0700);
    // Syncing the parent makes the new directory entry itself survive a crash.
    if (e == nullptr) e = bp_dir_sync_parent(x->files.statistics, log, true, x->files.directory.c_str());
    if (e != nullptr) es_add(e, "Error creating directory \"%s\".", x->files.directory.c_str());
  }
  bool data = false;
  if (e == nullptr) e = bp_index_settle_reorder(&x->files, log, &data);
  if (e == nullptr && !data) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Recreating index data array...");
    // A new data array holds no entries, so nothing has been sifted out of it and the index can
    // count as complete again.
    bp_states_set(x->files.states, BP_STATES_HAS_SIFTED_INDEX, 0);
    e = bp_index_data_create(&x->files, log, initial_size);
    *created = e == nullptr;
  }
  if (e == nullptr) e = open_cycles(x, log, load);
  // The object stays allocated after a failure, and the caller still has to close it.
  if (e != nullptr) return e;
  int64_t minimum = bp_settings_get(x->files.settings, BP_SETTING_INDEX_MIN_SIZE);
  int64_t maximum = bp_settings_get(x->files.settings, BP_SETTING_INDEX_MAX_SIZE);
  RS_ASSERT(minimum >= 0 && maximum >= 0, "Index setting sizes negative.");
  RS_ASSERT(maximum == 0 || maximum >= minimum, "Maximum index size is less than minimum size.");
  uint64_t size = bp_index_get_size(x);
  // Settings may have changed since the last run, so the size is brought back inside the limits. A
  // maximum of 0 means no limit.
  if (size < static_cast<uint64_t>(minimum)) return bp_index_resize(x, log, static_cast<uint64_t>(minimum));
  if (maximum != 0 && size > static_cast<uint64_t>(maximum)) return bp_index_resize(x, log, static_cast<uint64_t>(maximum));
  // An emptied index goes back to the cycles a new one is made with: the
  // cycles it grew by hold nothing but take their disk space.
  const uint64_t cycle = bp_cycle_size(x->files.settings);
  // Rounds the minimum up to whole cycles, with at least one. With a minimum of 100 and a cycle of
  // 64, 163 / 64 is 2, giving 128; a minimum of 0 gives one cycle, 64.
  const uint64_t made = std::max<uint64_t>(1, (static_cast<uint64_t>(minimum) + cycle - 1) / cycle) * cycle;
  if (size > made && bp_index_get_entry_count(x) == 0) return bp_index_resize(x, log, made);
  return nullptr;
}

error_stack_t *bp_index_load_cycles(bp_index_t *x, log_t *log) {
  bp_index_check(x);
  if (x->loaded) return nullptr;
  uint32_t n = bp_index_cache_get_cycle_count(x->cache);
  // At least one cycle per batch and no more than there are. With no cycles this is 0, and the
  // loop below does not run.
  uint64_t per = std::min<uint64_t>(
      n, std::max<uint64_t>(1, static_cast<uint64_t>(bp_settings_get(x->files.settings, BP_SETTING_INDEX_LOAD_BUFFER_SIZE)) /
                                   bp_cycle_size(x->files.settings)));
  rs_progress_t *progress = bp_progress_create(log, "Loading index", n, x->files.observe);
  bp_progress_start(progress);
  error_stack_t *e = nullptr;
  std::vector<bp_cycle_lock_t> held(per);
  for (uint32_t s = 0; e == nullptr && s < n;) {
    uint32_t j = 0;
    // Waits only for the first cycle, which guarantees that each batch moves on. The next ones are
    // merely tried, because waiting while holding locks could deadlock. If cycle 2 is busy in a
    // batch starting at 0, the batch is 0 and 1 and the next starts at 2.
    bp_index_lock_cycle_number(x, s, &held[j++]);
    while (j < per && s + j < n && bp_index_try_lock_cycle_number(x, s + j, &held[j])) j++;
    // Created after the locks are taken, so the blocks cannot change between being read and being
    // loaded.
    bp_cycle_iterator_t *it = bp_cycle_iterator_create(x->files.view, log, x->files.statistics, x->files.settings, j, s, j);
    // Goes through all j cycles even after an error, since each of their locks still has to be
    // released.
    for (uint32_t i = 0; i < j; i++) {
      bp_cycle_t *image = nullptr;
      if (e == nullptr) e = bp_cycle_iterator_next(it, &image);
      if (e == nullptr) {
        RS_ASSERT(image != nullptr, "Cycle iterator returned NULL.");
        e = bp_cycle_cache_ensure_loaded(bp_index_cache_env(x->cache), held[i].cycle, image);
      }
      bp_index_unlock_cycle(x, log, &held[i]);
      // Called after the unlock, so reporting progress does not hold up users of the cycle. An
      // error from it stops the loading as a read error would.
      if (e == nullptr) e = bp_progress_update(progress, s + i + 1, log);
    }
    bp_cycle_iterator_destroy(it);
    s += j;
  }
  bp_progress_complete(progress, e);
  bp_progress_destroy(progress);
  if (e == nullptr) x->loaded = true;
  return e;
}

error_stack_t *bp_index_wait_loaded(bp_index_t *x) {
  bp_index_check(x);
  if (x->loaded) return nullptr;
  rs_progress_t *progress = bp_progress_create(nullptr, "Waiting for the index", 1, x->files.observe);
  bp_progress_start(progress);
  error_stack_t *e = nullptr;
  // Another thread sets x->loaded; this one looks once a second. An error from the progress update
  // ends the wait.
  while (!x->loaded && (e = bp_progress_update(progress, 0, nullptr)) == nullptr)
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  bp_progress_complete(progress, e);
  bp_progress_destroy(progress);
  return e;
}

error_stack_t *bp_index_resize(bp_index_t *x, log_t *log, uint64_t size) {
  bp_index_check(x);
  // Remembered because x->loaded is cleared below, and the cycles should end up in memory again
  // only if they were before.
  bool was_loaded = x->loaded;
  uint32_t n = bp_index_cache_get_cycle_count(x->cache);
  error_stack_t *e = nullptr;
  for (uint32_t k = 0; e == nullptr && k < n; k++) {
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle_number(x, k, &lock);
    const bp_cycle_env_t *env = bp_index_cache_env(x->cache);
    // No disk cache is passed, so pending changes go into the blocks, which are what the resize
    // works on.
    e = bp_cycle_cache_flush(env, lock.cycle, nullptr);
    // Only after a good flush, since unloading a cycle drops its pending changes.
    if (e == nullptr && bp_cycle_cache_is_loaded(lock.cycle)) bp_cycle_cache_unload(env, lock.cycle);
    bp_index_unlock_cycle(x, log, &lock);
  }
  // Cleared even on failure, because some cycles may already be unloaded.
  x->loaded = false;
  if (e != nullptr) {
    es_add(e, "Error resizing index.");
    return e;
  }
  e = bp_index_resize_files(&x->files, log, size);
  // The resize may replace the data array, so both the environment here and the cache's own
  // pointer are renewed before any error is looked at. Otherwise later calls could use the old
  // array.
  refresh_env(x);
  bp_index_cache_set_data(x->cache, x->files.data);
  if (e == nullptr && was_loaded) e = bp_index_load_cycles(x, log);
  return e;
}

error_stack_t *bp_index_flush(bp_index_t *x, log_t *log) {
  bp_index_check(x);
  // Without a disk cache every pending change goes into the blocks.
  return save_cycles(x, log, nullptr, true);
}

error_stack_t *bp_index_close(bp_index_t *x, log_t *log) {
  if (x == nullptr) return nullptr;
  bp_index_check(x);
  error_stack_t *e = nullptr;
  if (x->cache != nullptr) {
    uint32_t n = bp_index_cache_get_cycle_count(x->cache);
    // The disk cache is used only if the setting allows it and at least half the cycles are
    // Hybrid. With 9 cycles, 4 give 8 and are too few, while 5 give 10 and are enough.
    bool use = bp_settings_get_flag(x->files.settings, BP_SETTING_INDEX_DISK_CACHE) &&
               2 * static_cast<uint64_t>(bp_index_cache_get_mode_cycle_count(x->cache, BP_CYCLE_MODE_HYBRID)) >= n;
    // An error is kept and returned at the end; everything is torn down all the same, and x is
    // gone afterwards.
    e = save_cycles(x, log, use ? x->files.disk_cache : nullptr, false);
  }
  // Comes before the tree is destroyed, because the cycles' environment reaches the tree through
  // expect_of.
  release_cycles(x, log);
  if (x->files.tree != nullptr) bp_index_tree_destroy(x->files.tree);
  // The condition was created on bucket_mutex, so it goes before the mutex.
  if (x->bucket_free != nullptr) condition_destroy(x->bucket_free);
  if (x->bucket_mutex != nullptr) rs_mutex_destroy(x->bucket_mutex);
  if (x->mutex != nullptr) rs_mutex_destroy(x->mutex);
  if (x->stripes != nullptr) {
    for (uint32_t i = 0; i < BP_INDEX_TREE_STRIPES; i++) rs_mutex_finalise(&x->stripes[i].mutex);
    delete[] x->stripes;
  }
  if (x->bucket_block != nullptr) mem_aligned_free(x->bucket_block);
  x->magic1 = kClosed1;
  x->magic2 = kClosed2;
  delete x;
  return e;
}

// Queries.
bool bp_index_is_excluded_hash(bp_index_t *x, const uint8_t *hash) {
  return bp_cycle_hash_is_excluded(x->sampling, bp_cycle_lock_prefix(hash));
}

uint32_t bp_index_get_cycle_count(bp_index_t *x) {
  rs_mutex_guard h(x->mutex);
  return bp_index_tree_get_cycle_count(x->files.tree);
}

uint64_t bp_index_get_entry_count(bp_index_t *x) {
  rs_mutex_guard h(x->mutex);
  return bp_index_tree_get_total_entries(x->files.tree);
}

uint64_t bp_index_get_bucket_count(bp_index_t *x) {
  // Gets the count through bp_index_get_cycle_count, which locks x->mutex, so the caller must not
  // hold it already. The same goes for bp_index_get_size.
  return uint64_t{bp_index_get_cycle_count(x)} * bp_cycle_bucket_count(x->files.settings);
}

uint64_t bp_index_get_size(bp_index_t *x) { return bp_cycle_size(x->files.settings) * bp_index_get_cycle_count(x); }

// The caller holds x->mutex; bp_index_is_full is the form that takes it.
bool bp_index_is_full_locked(bp_index_t *x) {
  int64_t maximum = bp_settings_get(x->files.settings, BP_SETTING_INDEX_MAX_SIZE);
  RS_ASSERT(maximum >= 0, "Index is bigger than max size.");
  // Full means that one more cycle would pass the maximum. With a maximum of 100 and cycles of 30,
  // two cycles are not full since 90 fits, but three are, since 120 does not.
  uint64_t next = bp_cycle_size(x->files.settings) * (uint64_t{bp_index_tree_get_cycle_count(x->files.tree)} + 1);
  return maximum != 0 && static_cast<uint64_t>(maximum) < next;
}

bool bp_index_is_full(bp_index_t *x) {
  rs_mutex_guard h(x->mutex);
  return bp_index_is_full_locked(x);
}

bool bp_index_is_complete_locked(bp_index_t *x) {
  // Complete means nothing has been sifted out and the highest frequency ever recorded is 1. One
  // earlier run at a higher frequency is enough to make it false.
  return bp_states_get(x->files.states, BP_STATES_HAS_SIFTED_INDEX) == 0 &&
         bp_states_get(x->files.states, BP_STATES_MAX_INDEX_FREQUENCY) == 1;
}

bool bp_index_is_complete(bp_index_t *x) {
  rs_mutex_guard h(x->mutex);
  return bp_index_is_complete_locked(x);
}

bool bp_index_is_loaded(bp_index_t *x) { return x->loaded; }

uint64_t bp_index_get_disk_size(bp_index_t *x) {
  uint64_t bytes = x->files.data != nullptr ? bp_disk_array_byte_size(x->files.data) : 0;
  int64_t tree = bp_index_tree_get_file_size(x->files.tree);
  // A negative size is left out, so it cannot wrap to a huge number in the unsigned sum.
  if (tree > 0) bytes += static_cast<uint64_t>(tree);
  if (x->files.disk_cache != nullptr) bytes += bp_index_disk_cache_get_file_size(x->files.disk_cache);
  return bytes;
}

uint64_t bp_index_get_statistics(bp_index_t *x, bp_memory_report_t *record) {
  // Starts at 1, so word 0 keeps whatever the caller put there.
  for (int w = 1; w <= 6; w++) record->word[w] = 0;
  if (x->cache != nullptr) bp_index_cache_get_statistics(x->cache, record);
  uint32_t n = bp_index_get_cycle_count(x);
  record->word[1] += kTreeBytesPerCycle * n;
  // Average memory per cycle, with the tree's share included. If the cache reports 1000000 bytes
  // for 100 cycles, the tree adds 6400 and the result is 10064. No cycles gives 0 and avoids
  // dividing by it.
  uint64_t per = n == 0 ? 0 : record->word[1] / n;
  record->word[2] += per;
  return per;
}

bp_index_tree_t *bp_index_get_tree(bp_index_t *x) { return x->files.tree; }
bp_index_cache_t *bp_index_get_cache(bp_index_t *x) { return x->cache; }
// Answers false before bp_index_load has made the cache.
bool bp_index_roll_cache_mode(bp_index_t *x) { return x->cache != nullptr && bp_index_cache_roll_mode(x->cache); }
uint64_t bp_index_get_mode_cycle_count(bp_index_t *x, uint32_t mode) {
  return static_cast<uint64_t>(bp_index_cache_get_mode_cycle_count(x->cache, mode));
}
uint32_t bp_index_get_cache_mode(bp_index_t *x) { return bp_index_cache_get_mode(x->cache); }

namespace {
uint64_t engine_mode_cycle_count(bp_index_t *x, int64_t mode) {
  // The range is tested while mode is still signed, so -1 gives 0 and is not cast to a large
  // unsigned mode.
  return mode < 0 || mode >= BP_CYCLE_MODE_COUNT ? 0 : bp_index_get_mode_cycle_count(x, static_cast<uint32_t>(mode));
}
int64_t engine_cache_mode(bp_index_t *x) { return bp_index_get_cache_mode(x); }
void engine_statistics(bp_index_t *x, bp_memory_report_t *record) { bp_index_get_statistics(x, record); }
}  // namespace

// Sets only the four index entries and leaves the rest of the table alone. The small adapters
// above exist where the table's signature differs from the index function's.
void bp_index_fill_engine_table(bp_vuridodid_engine_t *table) {
  table->index_get_mode_cycle_count = engine_mode_cycle_count;
  table->index_get_cache_mode = engine_cache_mode;
  table->index_roll_cache_mode = bp_index_roll_cache_mode;
  table->index_get_statistics = engine_statistics;
}
