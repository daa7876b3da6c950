// The integrity record of a local Vuridodid (see bp_integrity.h).
#include "vuridodid/lib/engine/ops/bp_integrity.h"

#include <algorithm>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mutex_shared.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// Decides at open which clusters need checking after an unclean stop, answers that question per
// cluster, and ends the checking once a verification completes. Open takes its evidence from the
// stop flag, the saved states and the master journal, and builds either a check-everything flag or
// a sorted list of numbers. Stamping gives clusters the current tag, which takes them off the list
// in effect. The flags and the list change together under the exclusive mutex, while questions
// take it shared. This helper tests the record's magics and returns false for a null or damaged
// record.
bool check_magics(const bp_integrity_t *x) {
  if (x == nullptr) {
    RS_FAIL("bp_integrity_check: Integrity is NULL.");
    return false;
  }
  RS_ASSERT(x->magic1 == BP_INTEGRITY_MAGIC1, "bp_integrity_check: Integrity MAG1.");
  RS_ASSERT(x->magic2 == BP_INTEGRITY_MAGIC2, "bp_integrity_check: Integrity MAG2.");
  return x->magic1 == BP_INTEGRITY_MAGIC1 && x->magic2 == BP_INTEGRITY_MAGIC2;
}

// Mutex held exclusively.
void drop_list(bp_integrity_t *x) {
  delete x->clusters;
  x->clusters = nullptr;
  x->check_all = 0;
}

}  // namespace

// Leaves before touching the mutex when the magics are wrong, since the mutex pointer can't be
// relied on then.
void bp_integrity_check(const bp_integrity_t *x) {
  if (!check_magics(x)) return;
  mutex_shared_lock(x->mutex, MUTEX_SHARED_SHARED);
  RS_ASSERT(x->check_all == 0 || x->checking != 0, "Can not check all clusters without enabling checking.");
  RS_ASSERT(x->check_all == 0 || x->clusters == nullptr, "Cluster array must be NULL if checking all clusters.");
  mutex_shared_unlock(x->mutex);
}

error_stack_t *bp_integrity_open(bp_master_journal_t *master, log_t *log, bp_statistics_t *statistics,
                                 bp_states_t *states, bool unclean_shutdown, bp_integrity_t **out) {
  *out = nullptr;
  // Created before anything else, so a failure here returns with no state or counter changed.
  mutex_shared_t *mutex = mutex_shared_create("integrity mutex", BP_INTEGRITY_MUTEX_LEVEL);
  if (mutex == nullptr) return es_new(ES_CODE_VD_OUT_OF_RESOURCES, "Error creating the integrity mutex.");
  bool suspect = false;
  // An unclean stop is counted once, now, while the state set here keeps the suspicion alive over
  // later clean restarts. Those take the second branch, which warns but doesn't count again.
  if (unclean_shutdown) {
    bp_statistics_add(statistics, log, BP_STAT_UNCLEAN_SHUTDOWN_COUNT, 1);
    bp_states_set(states, BP_STATES_UNCLEAN_SHUTDOWN, 1);
    BP_LOG(log, LOG_LEVEL_WARNING, "The Vuridodid was uncleanly shut down.");
    suspect = true;
  } else if (bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN) == 1) {
    BP_LOG(log, LOG_LEVEL_WARNING,
           "The Vuridodid has been shut down uncleanly in the past and verify has not yet\ncompleted.");
    suspect = true;
  }
  auto *x = new bp_integrity_t{};
  x->magic1 = BP_INTEGRITY_MAGIC1;
  x->mutex = mutex;
  x->states = states;
  x->master_journal = master;
  x->integrity_tag = static_cast<uint32_t>(bp_states_get(states, BP_STATES_INTEGRITY_TAG));
  x->magic2 = BP_INTEGRITY_MAGIC2;
  if (bp_master_journal_is_dirty(master)) {
    // The journal lost track of what was open: nothing it lists can be trusted.
    x->checking = 1;
    x->check_all = 1;
  } else if (!bp_master_journal_is_empty(master) || suspect) {
    // A suspect store with an empty journal ends up with an empty list: checking is on and the tag
    // is raised, yet no cluster is picked out by number.
    x->checking = 1;
    std::vector<uint32_t> pending = bp_master_journal_pending_clusters(master);
    // Sorted because bp_integrity_check_cluster does a binary search. Pending clusters 7, 3, 7
    // become 3, 7.
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    x->clusters = new std::vector<uint32_t>(std::move(pending));
  }
  if (x->checking != 0) {
    // Raised so that clusters stamped by earlier runs differ from this run's tag. With 4 saved,
    // this run uses 5, and a listed cluster still tagged 4 is checked. The new value goes back
    // into the states for the next open to build on.
    x->integrity_tag++;
    bp_states_set(states, BP_STATES_INTEGRITY_TAG, x->integrity_tag);
  }
  *out = x;
  return nullptr;
}

// Accepts null. The record goes without touching the states or the journal, which it only borrows.
void bp_integrity_destroy(bp_integrity_t *x) {
  if (x == nullptr) return;
  check_magics(x);
  delete x->clusters;
  mutex_shared_destroy(x->mutex);
  x->magic1 = BP_INTEGRITY_MAGIC1_DEAD;
  x->magic2 = BP_INTEGRITY_MAGIC2_DEAD;
  delete x;
}

void bp_integrity_stamp_cluster(bp_integrity_t *x, bp_cluster_t *cluster) {
  check_magics(x);
  bp_cluster_set_integrity_tag(cluster, x->integrity_tag);
}

// With check_all the answer is yes whatever the number or tag. Otherwise a cluster must be on the
// list and carry another tag than this run's, so one that was stamped since the open is no longer
// picked.
bool bp_integrity_check_cluster(bp_integrity_t *x, const bp_cluster_t *cluster) {
  check_magics(x);
  // The flags too are read under the mutex: a verification may end meanwhile.
  mutex_shared_lock(x->mutex, MUTEX_SHARED_SHARED);
  bool check = x->check_all != 0 ||
               (x->checking != 0 && x->clusters != nullptr &&
                std::binary_search(x->clusters->begin(), x->clusters->end(), bp_cluster_get_number(cluster)) &&
                bp_cluster_get_integrity_tag(cluster) != x->integrity_tag);
  mutex_shared_unlock(x->mutex);
  return check;
}

// The journal recovers first because it is the step that can fail: an error returns while the
// state, the list and the flags are still as they were.
error_stack_t *bp_integrity_verify_complete(bp_integrity_t *x, log_t *log) {
  check_magics(x);
  error_stack_t *e = bp_master_journal_recover(x->master_journal, log);
  if (e != nullptr) return e;
  bp_states_set(x->states, BP_STATES_UNCLEAN_SHUTDOWN, 0);
  mutex_shared_lock(x->mutex, MUTEX_SHARED_EXCLUSIVE);
  // The list, check_all and checking change under one exclusive lock, so no reader sees check_all
  // set with checking off.
  drop_list(x);
  x->checking = 0;
  mutex_shared_unlock(x->mutex);
  return nullptr;
}

// Only the list and check_all go. Checking stays on, so bp_integrity_is_checking still says yes
// while bp_integrity_check_cluster now says no for every cluster.
void bp_integrity_drop_list(bp_integrity_t *x) {
  check_magics(x);
  mutex_shared_lock(x->mutex, MUTEX_SHARED_EXCLUSIVE);
  drop_list(x);
  mutex_shared_unlock(x->mutex);
}

bool bp_integrity_is_checking(const bp_integrity_t *x) {
  check_magics(x);
  mutex_shared_lock(x->mutex, MUTEX_SHARED_SHARED);
  bool checking = x->checking != 0;
  mutex_shared_unlock(x->mutex);
  return checking;
}

// Read without the mutex, since nothing here changes the tag once open has returned.
uint32_t bp_integrity_get_tag(const bp_integrity_t *x) {
  check_magics(x);
  return x->integrity_tag;
}
