// bp_cluster_preallocator: body files prepared ahead of new clusters (see
// the header). Invariant: prepared <= target <= maximum; prepared only grows.
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_preallocator.h"

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"

// Prepares body files on a background thread so that they are ready before their numbers are asked
// for. A call to wait raises target and signals request; run makes the files from prepared + 1 to
// target without the mutex, then moves prepared and broadcasts progress. A failure goes into
// latched, which halts the thread until a later wait clears it. Create takes its starting count
// from the tree, so fix_unused, which works on the tree alone, has to run before it. Destroy joins
// the thread before it removes leftovers, so no file is being made meanwhile.
struct bp_cluster_preallocator_t {
  uint32_t magic1;
  log_t *log;
  bp_cluster_body_tree_t *tree;
  bp_statistics_t *statistics;
  uint32_t low;
  uint32_t high;
  uint64_t size;
  uint32_t maximum;
  uint32_t prepared;
  uint32_t target;
  error_stack_t *latched;
  bool stopping;
  mutex_t *mutex;
  condition_t *request;
  condition_t *progress;
  thread_t *thread;
  uint32_t magic2;
};

namespace {

void run(void *argument) {
  auto *p = static_cast<bp_cluster_preallocator_t *>(argument);
  rs_mutex_lock(p->mutex);
  while (!p->stopping) {
    // A latched error also leads to the wait below; otherwise the thread would repeat a failing
    // batch without pause.
    if (p->latched == nullptr && p->prepared != p->target) {
      RS_ASSERT(p->prepared < p->target, "No requests.");
      // Copied because target may rise while the mutex is free. With prepared 10 and target 15,
      // first is 11 and count 5; if target becomes 18 meanwhile, prepared still moves only to 15
      // and the next turn makes 16 to 18.
      const uint32_t first = p->prepared + 1, count = p->target - p->prepared, target = p->target;
      rs_mutex_unlock(p->mutex);
      error_stack_t *e = bp_cluster_body_tree_preallocate(p->tree, p->log, first, count, p->size);
      rs_mutex_lock(p->mutex);
      if (e != nullptr) {
        es_add(e, "Preallocation failed for cluster %u with count %u.", first, count);
        if (p->log != nullptr) bp_error_log_stack(p->log, e);
        p->latched = e;
      } else {
        p->prepared = target;
      }
      // Sent after a failure too, since waiters must wake to return the latched error. It is a
      // broadcast because several callers may wait for different numbers.
      condition_broadcast(p->progress);
      // Goes back to the tests instead of waiting: a stop or a higher target signalled during the
      // batch found no one waiting on request and would be missed.
      continue;
    }
    condition_wait(p->request);
  }
  rs_mutex_unlock(p->mutex);
}

// Also cleans up after a create that failed partway, hence the null tests. The thread must have
// ended or never started.
void free_object(bp_cluster_preallocator_t *p) {
  es_free(p->latched);
  if (p->request != nullptr) condition_destroy(p->request);
  if (p->progress != nullptr) condition_destroy(p->progress);
  if (p->mutex != nullptr) rs_mutex_destroy(p->mutex);
  p->magic1 = BP_CLUSTER_PREALLOCATOR_MAGIC1_DEAD;
  p->magic2 = BP_CLUSTER_PREALLOCATOR_MAGIC2_DEAD;
  delete p;
}

}  // namespace

void bp_cluster_preallocator_check(const bp_cluster_preallocator_t *p) {
  RS_ASSERT(p != nullptr, "Cluster preallocator is NULL.");
  if (p == nullptr) return;
  RS_ASSERT(p->magic1 == BP_CLUSTER_PREALLOCATOR_MAGIC1, "Mag1.");
  RS_ASSERT(p->magic2 == BP_CLUSTER_PREALLOCATOR_MAGIC2, "Mag2.");
}

error_stack_t *bp_cluster_preallocator_create(bp_cluster_preallocator_t **out, log_t *log, bp_cluster_body_tree_t *tree,
                                              bp_statistics_t *statistics, const bp_settings_t *settings) {
  *out = nullptr;
  auto *p = new bp_cluster_preallocator_t();
  p->magic1 = BP_CLUSTER_PREALLOCATOR_MAGIC1;
  p->magic2 = BP_CLUSTER_PREALLOCATOR_MAGIC2;
  p->log = log;
  p->tree = tree;
  p->statistics = statistics;
  p->low = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_ALLOCATE_LOW_THRESHOLD));
  p->high = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD));
  RS_ASSERT(p->low != 0, "Do not instantiate the preallocator if it is disabled.");
  p->size = bp_cluster_body_capacity(settings);
  const int64_t maximum = bp_settings_get(settings, BP_SETTING_MAX_CLUSTER_COUNT);
  // A negative setting or one beyond 32 bits becomes the largest cluster number, 0xFFFFFFFF.
  p->maximum = maximum < 0 || maximum > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(maximum);
  p->prepared = p->target = bp_cluster_body_tree_get_prepared(tree);
  error_stack_t *e = bp_mutex_create(log, &p->mutex, BP_CLUSTER_PREALLOCATOR_LOCK_LEVEL, "preallocator");
  if (e == nullptr) e = bp_condition_create(log, p->mutex, &p->request);
  if (e == nullptr) e = bp_condition_create(log, p->mutex, &p->progress);
  // The thread comes last because run uses the mutex and both conditions at once. If its creation
  // fails, nothing else holds p and it can be freed directly.
  if (e == nullptr) e = bp_thread_create(log, run, p, "preallocator", &p->thread);
  if (e != nullptr) {
    free_object(p);
    return e;
  }
  *out = p;
  return nullptr;
}

error_stack_t *bp_cluster_preallocator_wait(bp_cluster_preallocator_t *p, uint32_t number) {
  bp_cluster_preallocator_check(p);
  RS_ASSERT(number != 0 && number <= p->maximum, "Bad cluster number %u", number);
  rs_mutex_guard lock(p->mutex);
  if (p->latched != nullptr) {
    es_free(p->latched);  // each request retries
    p->latched = nullptr;
    condition_signal(p->request);
  }
  // With low 2, high 5 and target 101, number 99 asks for nothing (101 is not below 101), while
  // number 100 raises target to 105, or to maximum if that is smaller. The sums are 64-bit so that
  // numbers near the top do not wrap.
  if (p->target < p->maximum && static_cast<uint64_t>(p->target) < static_cast<uint64_t>(number) + p->low) {
    const uint64_t want = static_cast<uint64_t>(number) + p->high;
    p->target = want < p->maximum ? static_cast<uint32_t>(want) : p->maximum;
    condition_signal(p->request);
  }
  RS_ASSERT(p->target >= number, "We haven't requested the cluster number.");
  for (;;) {
    if (p->prepared >= number) return nullptr;
    // Prepared is tested first, so a number that is already done succeeds despite a later failure.
    // The caller gets a copy because the latched error stays for the other waiters.
    if (p->latched != nullptr) return es_copy(p->latched);
    condition_wait(p->progress);
  }
}

error_stack_t *bp_cluster_preallocator_destroy(bp_cluster_preallocator_t *p) {
  bp_cluster_preallocator_check(p);
  {
    rs_mutex_guard lock(p->mutex);
    p->stopping = true;
    condition_signal(p->request);
  }
  // stopping is read only between batches, so the join lasts until a batch in progress ends.
  rs_thread_join(p->thread);
  array_t *unused = bp_cluster_body_tree_get_preallocated(p->tree);
  RS_ASSERT(array_element_size(unused) == 4, "Expecting an array of cluster numbers.");
  error_stack_t *e = nullptr;
  // A failed removal does not end the loop; the errors are merged and the remaining files are
  // still tried.
  for (uint64_t i = 0; i < array_count(unused); i++)
    e = es_merge(e, bp_cluster_body_tree_remove_preallocated(p->tree, p->log, *static_cast<uint32_t *>(array_get(unused, i))));
  array_free(unused);
  if (e != nullptr) es_add(e, "Error removing unused, preallocated clusters.");
  free_object(p);
  return e;
}

error_stack_t *bp_cluster_preallocator_fix_unused(bp_cluster_body_tree_t *tree, log_t *log) {
  uint32_t fixed = 0;
  for (uint32_t c = bp_cluster_body_tree_get_prepared(tree); c > 0; c--) {
    rope_t *path = bp_cluster_body_tree_path_text(tree, c);
    uint64_t size = 0, allocated = 0;
    int exists = 0;
    error_stack_t *e = bp_file_sizes(log, true, rope_str(path), &size, &allocated, &exists);
    rope_destroy(path);
    // Tested before the error, so a missing file quietly ends the walk, even if the size query
    // reported one.
    if (!exists) {
      es_free(e);
      break;
    }
    if (e != nullptr) return e;
    // Only a file of size 0 with space allocated counts as reserved and unwritten. The first other
    // file ends the walk, so lower numbers are not looked at.
    if (size != 0 || allocated == 0) break;
    e = bp_cluster_body_tree_remove_preallocated(tree, log, c);
    if (e != nullptr) return e;
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster body %u pre-allocated but unused. Fixed.", c);
    fixed++;
  }
  if (fixed > 0) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Unused pre-allocated cluster bodies found. %u were fixed.", fixed);
    // The tree's number drops by the files removed: from 20, with 20, 19 and 18 removed, it goes
    // to 17.
    bp_cluster_body_tree_lower_prepared(tree, fixed);
  }
  return nullptr;
}

uint32_t bp_cluster_preallocator_prepared(bp_cluster_preallocator_t *p) {
  bp_cluster_preallocator_check(p);
  rs_mutex_guard lock(p->mutex);
  return p->prepared;
}

uint32_t bp_cluster_preallocator_target(bp_cluster_preallocator_t *p) {
  bp_cluster_preallocator_check(p);
  rs_mutex_guard lock(p->mutex);
  return p->target;
}
