// Shared by the files of the cluster table (bp_cluster_table*.cc): the
// table record, its flag rows and cached runs, and the helpers more than
// one file calls. Not for other callers: their contract is bp_cluster_table.h.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_bitmap.h"
#include "lib_quillon_c/store/rs_cache.h"
#include "lib_quillon_c/store/rs_disk_bitmap.h"
#include "lib_quillon_c/store/rs_range_list.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace bp_cluster_table_internal {

// Holds the data shared by the table's files: a fixed row per flag, an entry per cached run and
// the table record that ties the bitmaps to the cache. Most helpers name a flag by its index f in
// kFlags and a run by its first cluster, while masks and cache keys use the flag's bit. The
// helpers do not lock, so callers hold the table's mutex around those that touch the cache or the
// bitmaps.
struct flag_row {
  uint8_t bit;
  const char *file;
  bool fill;
};

// The order matters: an index into this array also selects the bitmap in the table record and is
// what a cached entry stores as its flag.
extern const flag_row kFlags[BP_CLUSTER_TABLE_FLAG_COUNT];

struct entry_t {
  uint8_t flag;  // index into kFlags
  uint32_t first;
  // Owned by the entry and destroyed with it in free_entry.
  rs_bitmap_t *bits;
  // Must equal the number of set bits in bits, because whole-run questions are answered from it
  // alone.
  uint32_t set_count;
  // Counts changes since the last successful write, not distinct bits: setting and clearing one
  // bit adds 2.
  uint32_t dirty;
  uint32_t pinned;
};

}  // namespace bp_cluster_table_internal

struct bp_cluster_table_t {
  uint32_t magic1;
  bool verify_needed;
  // While true, set_one makes corrections without logging them.
  bool quiet_corrections;
  mutex_t *mutex;
  bp_statistics_t *statistics;
  log_t *log;
  disk_bitmap_t *bitmaps[BP_CLUSTER_TABLE_FLAG_COUNT];
  cache_t *cache;
  uint32_t run;  // R
  // The number of changes in one run at which set_one writes it back.
  uint32_t dirty_threshold;
  uint32_t cluster_count;
  uint32_t magic2;
};

namespace bp_cluster_table_internal {

const char *display(uint32_t f);
uint32_t index_of(uint8_t bit);
void check_mask(uint8_t mask);
void check_cluster(uint32_t cluster);
std::string table_dir(const char *repository);
std::string bitmap_path(const char *repository, uint32_t f);
void key_of(uint32_t f, uint32_t first, uint8_t key[5]);
uint32_t run_first(const bp_cluster_table_t *t, uint32_t cluster);
entry_t *cached(bp_cluster_table_t *t, uint32_t f, uint32_t first);
uint64_t disk_count(const bp_cluster_table_t *t, uint32_t f, uint32_t first);
bool on_disk(const bp_cluster_table_t *t, uint32_t f, uint32_t first);
void free_entry(entry_t *e);
// The entry stays owned by the cache, and the pointer holds only until the next load or eviction,
// which may free it.
error_stack_t *load_run(bp_cluster_table_t *t, uint32_t f, uint32_t first, entry_t **out);
error_stack_t *get_run(bp_cluster_table_t *t, uint32_t f, uint32_t first, entry_t **out);
void cover(bp_cluster_table_t *t, uint32_t cluster);
error_stack_t *flush_flag(bp_cluster_table_t *t, uint32_t f);
error_stack_t *set_one(bp_cluster_table_t *t, uint32_t n, uint8_t mask, bool v, uint32_t mode);
error_stack_t *read_flags(bp_cluster_table_t *t, uint32_t n, uint8_t mask, bool all_of, bool cheap,
                          uint32_t *answer);
error_stack_t *count_in_run(bp_cluster_table_t *t, uint32_t f, uint32_t first, bool value,
                            const range_list_t *excluded, uint64_t *count);
uint64_t runs_on_disk(const bp_cluster_table_t *t, uint32_t f);

}  // namespace bp_cluster_table_internal
