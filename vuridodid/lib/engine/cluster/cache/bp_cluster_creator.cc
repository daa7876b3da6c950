// bp_cluster_creator: new cluster numbers, with the holes below the highest
// (see the header).
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_creator.h"

#include <cinttypes>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/text/hash_table.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

namespace {

// Hands out cluster numbers and keeps track of which are still free. A number is new if it lies
// above the highest or is in the set of holes; creating a cluster takes it out of the new numbers
// and forgetting the cluster puts it back. Operations on a live creator first check its magic
// words, then hold its mutex through a scoped lock, so count, highest and holes change together.
class held {
 public:
  explicit held(bp_cluster_creator_t *c) : mutex_(c->mutex) { rs_mutex_lock(mutex_); }
  ~held() { rs_mutex_unlock(mutex_); }
  held(const held &) = delete;
  held &operator=(const held &) = delete;

 private:
  mutex_t *mutex_;
};

// The caller must hold the mutex. With highest 5 and hole 3, numbers 3 and 6 are new and 4 is not.
bool is_new(const bp_cluster_creator_t *c, uint32_t number) {
  return number > c->highest || hash_table_find(c->holes, &number) != nullptr;
}

}  // namespace

error_stack_t *bp_cluster_creator_create(const bp_settings_t *settings, bp_states_t *states,
                                         bp_statistics_t *statistics, log_t *log,
                                         const bp_cluster_creator_places_t *places,
                                         bp_cluster_creator_t **creator) {
  *creator = nullptr;
  mutex_t *mutex = nullptr;
  // The mutex is made first, so a failure here leaves nothing to undo.
  error_stack_t *e = bp_mutex_create(log, &mutex, BP_CLUSTER_CREATOR_LOCK_LEVEL,
                                     "cluster creator mutex");
  if (e != nullptr) return e;
  auto *c = static_cast<bp_cluster_creator_t *>(mem_calloc(sizeof(bp_cluster_creator_t)));
  c->magic1 = BP_CLUSTER_CREATOR_MAGIC1;
  c->settings = settings;
  c->states = states;
  c->statistics = statistics;
  // The table is copied, so the caller's struct may go away, but what context points to must
  // outlive the creator.
  c->places = *places;
  c->mutex = mutex;
  c->count = places->cluster_count;
  c->highest = places->highest_number;
  const int64_t maximum = bp_settings_get(settings, BP_SETTING_MAX_CLUSTER_COUNT);
  // A negative setting, or one beyond 32 bits, means no limit below the largest number.
  c->maximum = maximum < 0 || maximum > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(maximum);
  c->holes = hash_table_new(BP_CLUSTER_CREATOR_HOLES, 4, 0);
  // What the store writes besides new data must still fit once new clusters
  // are refused: the open clusters' bodies filled (one here), a compaction's
  // replacement body beside the old one, and the header log, journals and
  // the close's flush. A store that filled its disk with data could neither
  // read (a transaction's journal), give space back (compaction writes
  // first) nor close or open again.
  const int64_t body = bp_settings_get(settings, BP_SETTING_CLUSTER_BODY_SIZE);
  // Three bodies plus 8 MiB: a body size of 4 MiB gives 20 MiB. A size of 0 or less leaves just
  // the 8 MiB.
  c->headroom = 3 * static_cast<uint64_t>(body > 0 ? body : 0) + (8u << 20);
  // If count equals highest, no number is missing and the scan over all of them is spared.
  if (places->has_header != nullptr && c->count < c->highest)
    for (uint32_t n = 1; n <= c->highest; n++)
      if (!places->has_header(places->context, n)) hash_table_insert(c->holes, &n, nullptr);
  c->magic2 = BP_CLUSTER_CREATOR_MAGIC2;
  *creator = c;
  return nullptr;
}

void bp_cluster_creator_destroy(bp_cluster_creator_t *c) {
  bp_cluster_creator_check(c);
  hash_table_free(c->holes);
  rs_mutex_destroy(c->mutex);
  // The dead values make a later check of a stale pointer fail for as long as the memory is not
  // reused.
  c->magic1 = BP_CLUSTER_CREATOR_MAGIC1_DEAD;
  c->magic2 = BP_CLUSTER_CREATOR_MAGIC2_DEAD;
  mem_free(c);
}

bool bp_cluster_creator_is_new(bp_cluster_creator_t *c, uint32_t number) {
  bp_cluster_creator_check(c);
  held lock(c);
  return is_new(c, number);
}

error_stack_t *bp_cluster_creator_create_cluster(bp_cluster_creator_t *c, log_t *log,
                                                 uint32_t number, bp_cluster_t **cluster) {
  bp_cluster_creator_check(c);
  *cluster = nullptr;
  held lock(c);
  RS_ASSERT(is_new(c, number), "Cluster is not new.");
  if (!is_new(c, number)) return es_new(ES_CODE_INVALID_ARGUMENT, "Cluster is not new.");
  // The refusals from here to the making of directories come before any change to count, highest
  // or holes, so the number stays new and can be tried again.
  if (number > c->maximum) {
    error_stack_t *e = es_new(ES_CODE_VD_FULL, "Reached maximum number of clusters.");
    es_add(e, "Vuridodid is full.");
    return e;
  }
  if (c->places.free_bytes != nullptr) {
    const uint64_t free_bytes = c->places.free_bytes(c->places.context);
    if (free_bytes < c->headroom) {
      error_stack_t *e = es_new(ES_CODE_VD_FULL,
                                "The file system holding the store has %" PRIu64 " bytes free, less than the %" PRIu64
                                " it keeps for the store's own records.",
                                free_bytes, c->headroom);
      es_add(e, "Vuridodid is full.");
      return e;
    }
  }
  error_stack_t *e = c->places.make_directories(c->places.context, log, number);
  if (e != nullptr) return e;
  // Skipped numbers become holes: going from highest 5 to number 9 adds 6, 7 and 8. The counter is
  // 64 bits wide so that highest plus one cannot wrap to 0.
  for (uint64_t hole = uint64_t{c->highest} + 1; hole < number; ++hole) {
    const uint32_t h = static_cast<uint32_t>(hole);
    hash_table_insert(c->holes, &h, nullptr);
  }
  // Filling a hole leaves the highest number as it is.
  if (number > c->highest) c->highest = number;
  *cluster = c->places.take_cluster(c->places.context, number);
  bp_cluster_set_modified(*cluster, BP_CLUSTER_STATUS_HEADER_MODIFIED | BP_CLUSTER_STATUS_BODY_MODIFIED);
  c->count++;
  hash_table_delete(c->holes, &number);
  return nullptr;
}

// The highest number does not drop, even when it is the one forgotten; it becomes a hole like any
// other. The number is read before the cluster is given back, after which the object is the
// pool's.
void bp_cluster_creator_forget(bp_cluster_creator_t *c, bp_cluster_t *cluster) {
  bp_cluster_creator_check(c);
  held lock(c);
  const uint32_t number = bp_cluster_get_number(cluster);
  hash_table_insert(c->holes, &number, nullptr);
  if (c->count > 0) c->count--;
  c->places.give_back(c->places.context, cluster);
}

uint32_t bp_cluster_creator_get_highest(bp_cluster_creator_t *c) {
  bp_cluster_creator_check(c);
  held lock(c);
  return c->highest;
}

uint32_t bp_cluster_creator_get_count(bp_cluster_creator_t *c) {
  bp_cluster_creator_check(c);
  held lock(c);
  return c->count;
}

void bp_cluster_creator_check(const bp_cluster_creator_t *c) {
  RS_ASSERT(c != nullptr, "Cluster creator is NULL.");
  // Where the assertion lets execution go on, this keeps the magic words from being read through
  // null.
  if (c == nullptr) return;
  RS_ASSERT(c->magic1 == BP_CLUSTER_CREATOR_MAGIC1, "Cluster creator MAG1.");
  RS_ASSERT(c->magic2 == BP_CLUSTER_CREATOR_MAGIC2, "Cluster creator MAG2.");
}
