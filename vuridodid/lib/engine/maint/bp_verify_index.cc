// Index verification and repopulation: the index checked from both sides
// (its cycles against the tree, the clusters against the index, the index
// entries against the clusters) and an empty index filled from the
// clusters.
#include "vuridodid/lib/engine/maint/bp_verify_index.h"

#include <algorithm>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/index/bp_cycle.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/match/bp_blocklet_matcher.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

rs_progress_t *started(log_t *log, const char *description, uint64_t total, observe_t *observe) {
  rs_progress_t *p = bp_progress_create(log, description, total, observe);
  if (p != nullptr) bp_progress_start(p);
  return p;
}

error_stack_t *progress_to(rs_progress_t *p, uint64_t done, log_t *log) {
  return p != nullptr ? bp_progress_update(p, done, log) : nullptr;
}

void finished(rs_progress_t *p, error_stack_t *e) {
  if (p == nullptr) return;
  bp_progress_complete(p, e);
  bp_progress_destroy(p);
}

uint64_t cycles_total(bp_index_t *index) {
  const uint32_t n = bp_index_get_cycle_count(index);
  return n > 0 ? n - 1 : 0;
}

// The logged clusters in log order.
error_stack_t *logged_clusters(bp_cluster_view_t *view, log_t *log, bp_cluster_iterator_t **out) {
  *out = nullptr;
  bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(bp_cluster_view_get_cache(view), log);
  if (chl == nullptr) return es_new(10009, "The cluster header log cannot be had.");
  *out = bp_cluster_iterator_create_header_log(chl, bp_cluster_view_get_cluster_count(view, log), false);
  return nullptr;
}

// An index entry where it sits in its cycle image.
struct placed_entry {
  uint32_t cluster;
  uint32_t bucket;
  uint32_t slot;
  uint64_t prefix;
};

// The clusters [from, to) of a pass over the cycles; the first also takes
// the numbers past the last cluster.
struct cluster_window {
  uint64_t from, to;
  bool first;
  bool holds(uint32_t cluster, uint32_t limit) const {
    return cluster > limit ? first : cluster >= from && cluster < to;
  }
};

// One cycle's entries in the window against the clusters; *changed when
// any was cleared.  The entries are taken a cluster at a time, each cluster
// checked out once: in bucket order every entry checked out a cluster of
// its own, and once the index named more clusters than the header cache
// holds, each of those check-outs read the header again and mapped all its
// blocklets.
error_stack_t *scan_cycle(bp_cluster_view_t *view, log_t *log, bp_cycle_t *image, const cluster_window &window,
                          bool *changed) {
  *changed = false;
  const uint32_t limit = bp_cluster_view_get_cluster_count(view, log);
  const uint32_t buckets = bp_cycle_get_bucket_count(image);
  std::vector<placed_entry> entries;
  for (uint32_t i = 0; i < buckets; ++i) {
    const bp_cycle_bucket_t *bucket = bp_cycle_get_bucket(image, i);
    const uint32_t n = bp_cycle_bucket_entry_count(bucket);
    for (uint32_t k = 0; k < n; ++k) {
      const bp_cycle_entry_t entry = bp_cycle_bucket_entry(bucket, k);
      if (entry.cluster != 0 && window.holds(entry.cluster, limit)) entries.push_back({entry.cluster, i, k, entry.prefix});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const placed_entry &a, const placed_entry &b) {
    return a.cluster != b.cluster ? a.cluster < b.cluster : a.bucket != b.bucket ? a.bucket < b.bucket : a.slot < b.slot;
  });
  error_stack_t *e = nullptr;
  bp_cluster_t *held = nullptr;
  uint32_t visited = 0;
  for (const placed_entry &p : entries) {
    if (p.cluster <= limit && p.cluster != visited) {
      if (held != nullptr) e = bp_cluster_view_check_in(view, log, held);
      held = nullptr;
      visited = p.cluster;
      if (e == nullptr) e = bp_cluster_view_check_out(view, log, p.cluster, 0, &held);
      if (e != nullptr) break;
    }
    // A number past the last cluster, or a cluster that is not there, holds nothing.
    const bool holds = p.cluster <= limit && held != nullptr && bp_cluster_find_blocklet_by_prefix(held, p.prefix) >= 0;
    if (!holds) {
      // Clearing keeps the count, so the other entries stay where they were placed.
      bp_cycle_bucket_clear_entry(bp_cycle_get_bucket(image, p.bucket), p.slot);
      *changed = true;
    }
  }
  if (held != nullptr) e = es_merge(e, bp_cluster_view_check_in(view, log, held));
  return e;
}

// work(lock, i, pass) on every cycle under its lock, passes times, the
// count read afresh each round (a repair may change the cycles), with one
// progress over them all.
template <typename F>
error_stack_t *each_cycle(bp_index_t *index, log_t *log, const char *description, observe_t *observe,
                          uint64_t passes, F work) {
  rs_progress_t *progress = started(log, description, passes * cycles_total(index), observe);
  error_stack_t *e = nullptr;
  for (uint64_t pass = 0; e == nullptr && pass < passes; ++pass) {
    const uint64_t base = pass * cycles_total(index);
    for (uint32_t i = 0; e == nullptr && i < bp_index_get_cycle_count(index); ++i) {
      bp_cycle_lock_t lock{};
      bp_index_lock_cycle_number(index, i, &lock);
      e = work(&lock, i, pass);
      bp_index_unlock_cycle(index, log, &lock);
      if (e == nullptr) e = progress_to(progress, base + i, log);
    }
  }
  finished(progress, e);
  return e;
}

}  // namespace

error_stack_t *bp_verify_index(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view, observe_t *observe) {
  bp_index_t *index = bp_vuridodid_get_index(vuridodid);
  return each_cycle(index, log, "Verifying index", observe, 1, [&](bp_cycle_lock_t *lock, uint32_t, uint64_t) {
    bool changed = false;
    return bp_index_repair_cycle_locked(index, log, lock, bp_cluster_view_get_cluster_count(view, log), &changed);
  });
}

bool bp_verify_cluster_header_links_wanted(bp_vuridodid_t *vuridodid, log_t *log) {
  const bool complete = bp_index_is_complete(bp_vuridodid_get_index(vuridodid));
  const bool limited = bp_vuridodid_get_setting(vuridodid, BP_SETTING_INDEX_MAX_SIZE) != 0;
  if (complete && limited)
    BP_LOG(log, LOG_LEVEL_NOTICE,
           "The cluster links check will be performed since the index has not been\nsifted, despite the "
           "IndexMaxSize setting not being Unlimited.");
  if (!complete && limited)
    BP_LOG(log, LOG_LEVEL_NOTICE, "Cluster header links check skipped since index is not expected to be complete.");
  if (!complete && !limited)
    BP_LOG(log, LOG_LEVEL_NOTICE,
           "The index has been sifted but now the IndexMaxSize is Unlimited. The\ncluster links check will be "
           "performed to build the index to completeness.\nExpect missing blocklet warnings.");
  return complete || !limited;
}

error_stack_t *bp_verify_lock_hash_cycle(bp_index_t *index, log_t *log, bp_cluster_view_t *view,
                                         bp_cluster_t **slot, const bp_blocklet_hash_t *hash,
                                         bp_cycle_lock_t *lock) {
  RS_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
  if (*slot != nullptr) {
    if (bp_index_try_lock_cycle(index, hash->bytes, lock)) return nullptr;
    // Never wait for a cycle with a cluster held: its holder may want it.
    bp_cluster_t *c = *slot;
    *slot = nullptr;
    error_stack_t *e = bp_cluster_view_check_in(view, log, c);
    if (e != nullptr) return e;
  }
  bp_index_lock_cycle(index, log, hash->bytes, lock);
  return nullptr;
}

std::vector<bp_blocklet_hash_t> bp_verify_index_candidates(bp_vuridodid_t *vuridodid, bp_cluster_t *cluster,
                                                           bool all) {
  bp_index_t *index = bp_vuridodid_get_index(vuridodid);
  std::vector<bp_blocklet_hash_t> out;
  const uint32_t n = bp_cluster_get_blocklet_count(cluster);
  for (uint32_t i = 0; i < n; ++i) {
    bp_cluster_blocklet_info_t info{};
    bp_cluster_get_blocklet_info(cluster, i, &info);
    if (!all) {
      if ((info.flags & BP_CLUSTER_BLOCKLET_NOT_INDEXED) != 0) continue;
      if ((info.flags & BP_CLUSTER_BLOCKLET_RECONSTRUCTED) == 0) {
        out.push_back(info.hash);
        continue;
      }
    }
    // Decided afresh: the sampling mask and the skipped-dedupe flag.
    const bool indexable = !bp_index_is_excluded_hash(index, info.hash.bytes) &&
                           (info.flags & BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE) == 0;
    const bool marked = (info.flags & BP_CLUSTER_BLOCKLET_NOT_INDEXED) != 0;
    if (marked == indexable) bp_cluster_set_blocklet_flags(cluster, i, BP_CLUSTER_BLOCKLET_NOT_INDEXED, !indexable);
    if (indexable) out.push_back(info.hash);
  }
  return out;
}

error_stack_t *bp_verify_cluster_header_links_one(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                                  uint32_t number, bool stop_early, bool *fixed) {
  *fixed = false;
  bp_index_t *index = bp_vuridodid_get_index(vuridodid);
  bp_cluster_t *slot = nullptr;
  error_stack_t *e = bp_cluster_view_check_out(view, log, number, 0, &slot);
  if (e != nullptr || slot == nullptr) return e;
  const std::vector<bp_blocklet_hash_t> candidates = bp_verify_index_candidates(vuridodid, slot, false);
  for (size_t i = 0; e == nullptr && i < candidates.size(); ++i) {
    bp_cycle_lock_t lock{};
    e = bp_verify_lock_hash_cycle(index, log, view, &slot, &candidates[i], &lock);
    if (e != nullptr) break;
    bool found = false;
    e = bp_blocklet_matcher_find_hash(vuridodid, view, log, number, &candidates[i], &lock, &found);
    if (e == nullptr && !found) {
      e = bp_index_insert_locked(index, log, &lock, number, candidates[i].bytes);
      if (e == nullptr) *fixed = true;
    }
    bp_index_unlock_cycle(index, log, &lock);
    // The first link present: with a resume pending the cluster's links
    // are taken as present.
    if (e == nullptr && found && i == 0 && stop_early) break;
  }
  if (slot != nullptr) e = es_merge(e, bp_cluster_view_check_in(view, log, slot));
  return e;
}

uint64_t bp_verify_link_window = uint64_t{1} << 21;

namespace {

// A cluster's indexable blocklet as the index would hold it.
struct link_candidate {
  uint32_t cycle;
  uint32_t cluster;
  uint64_t prefix;
};

// A cluster's links checked one lookup at a time, which puts back what is
// missing; said when it did.
error_stack_t *links_one(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view, uint32_t number,
                         bool stop_early) {
  bool fixed = false;
  error_stack_t *e = bp_verify_cluster_header_links_one(vuridodid, log, view, number, stop_early, &fixed);
  if (fixed) BP_LOG(log, LOG_LEVEL_WARNING, "Index missing links to cluster %u. Fixed.", number);
  return e;
}

// The links of a window of clusters, a cycle at a time: each cycle is
// checked out once for all the window's blocklets it should hold, where a
// lookup each read a bucket from the disk once the index outgrew memory.
// A cluster with a blocklet its cycle lacks (or that a split moved on) is
// taken again one lookup at a time, which puts back what is missing.
error_stack_t *check_links_window(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                  std::vector<link_candidate> *window) {
  bp_index_t *index = bp_vuridodid_get_index(vuridodid);
  std::sort(window->begin(), window->end(), [](const link_candidate &a, const link_candidate &b) {
    return a.cycle != b.cycle ? a.cycle < b.cycle : a.cluster < b.cluster;
  });
  std::vector<uint32_t> doubtful;
  error_stack_t *e = nullptr;
  for (size_t at = 0; e == nullptr && at < window->size();) {
    const uint32_t k = (*window)[at].cycle;
    size_t end = at;
    while (end < window->size() && (*window)[end].cycle == k) ++end;
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle_number(index, k, &lock);
    bp_cycle_t *image = nullptr;
    e = bp_index_check_out_cycle(index, log, &lock, &image);
    if (e == nullptr) {
      for (size_t i = at; i < end; ++i) {
        const link_candidate &c = (*window)[i];
        if (bp_cycle_find(image, c.cluster, c.prefix) < 0) doubtful.push_back(c.cluster);
      }
      e = bp_index_check_in_cycle(index, log, &lock, image);
    }
    bp_index_unlock_cycle(index, log, &lock);
    at = end;
  }
  window->clear();
  std::sort(doubtful.begin(), doubtful.end());
  doubtful.erase(std::unique(doubtful.begin(), doubtful.end()), doubtful.end());
  for (size_t i = 0; e == nullptr && i < doubtful.size(); ++i) e = links_one(vuridodid, log, view, doubtful[i], false);
  return e;
}

// One cluster's candidates into the window, each with the cycle it falls in.
error_stack_t *gather_links(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view, uint32_t number,
                            std::vector<link_candidate> *window) {
  bp_index_t *index = bp_vuridodid_get_index(vuridodid);
  bp_cluster_t *slot = nullptr;
  error_stack_t *e = bp_cluster_view_check_out(view, log, number, 0, &slot);
  if (e != nullptr || slot == nullptr) return e;
  const std::vector<bp_blocklet_hash_t> candidates = bp_verify_index_candidates(vuridodid, slot, false);
  e = bp_cluster_view_check_in(view, log, slot);
  for (const bp_blocklet_hash_t &h : candidates) {
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(index, log, h.bytes, &lock);
    window->push_back({bp_cycle_lock_get_cycle_number(&lock), number, bp_cycle_lock_prefix(h.bytes)});
    bp_index_unlock_cycle(index, log, &lock);
  }
  return e;
}

}  // namespace

error_stack_t *bp_verify_cluster_header_links(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                              observe_t *observe) {
  rs_progress_t *progress =
      started(log, "Verifying cluster header links", bp_cluster_view_get_cluster_count(view, log), observe);
  bp_states_t *states = bp_vuridodid_get_states(vuridodid);
  const bool stop_early = bp_states_get(states, BP_STATES_REPOPULATE_INDEX_CLUSTER) != 0;
  bp_cluster_iterator_t *it = nullptr;
  error_stack_t *e = logged_clusters(view, log, &it);
  uint32_t number = 0;
  // A resume takes a cluster's first link present as all of them: that
  // one lookup a cluster stays as it was.
  std::vector<link_candidate> window;
  for (uint64_t k = 1; e == nullptr; ++k) {
    e = bp_cluster_iterator_next(it, &number);
    if (e != nullptr || number == 0) break;
    if (stop_early) {
      e = links_one(vuridodid, log, view, number, true);
    } else {
      e = gather_links(vuridodid, log, view, number, &window);
      if (e == nullptr && window.size() >= bp_verify_link_window) e = check_links_window(vuridodid, log, view, &window);
    }
    if (e == nullptr) e = progress_to(progress, k, log);
  }
  if (e == nullptr && !window.empty()) e = check_links_window(vuridodid, log, view, &window);
  if (it != nullptr) bp_cluster_iterator_destroy(it);
  if (e == nullptr) {
    bp_states_set(states, BP_STATES_REPOPULATE_INDEX_CLUSTER, 0);
  } else if (es_get_code(e) == 10017 && bp_states_get(states, BP_STATES_REPOPULATE_INDEX_CLUSTER) != 0) {
    bp_states_set(states, BP_STATES_REPOPULATE_INDEX_CLUSTER, number);
  }
  finished(progress, e);
  return e;
}

error_stack_t *bp_verify_index_entry_links(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                           observe_t *observe) {
  bp_index_t *index = bp_vuridodid_get_index(vuridodid);
  // Every cycle names nearly every cluster, so a store of more clusters
  // than the header cache holds is taken in windows of cluster numbers
  // that fit it, a pass over the cycles each: a header is read once a
  // window rather than once a cycle.  A pass over the cycles costs less
  // than a few header reads a cycle.
  const uint64_t limit = bp_cluster_view_get_cluster_count(view, log);
  const uint64_t capacity = bp_cluster_cache_capacity(bp_cluster_view_get_cache(view));
  const uint64_t width = std::max<uint64_t>(1, capacity - capacity / 4);
  const uint64_t passes = std::max<uint64_t>(1, (limit + width - 1) / width);
  return each_cycle(index, log, "Verifying index entry links", observe, passes,
                    [&](bp_cycle_lock_t *lock, uint32_t i, uint64_t pass) {
    bp_cycle_t *image = nullptr;
    error_stack_t *e = bp_index_check_out_cycle(index, log, lock, &image);
    if (e != nullptr) return e;
    RS_ASSERT(bp_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    bool changed = false;
    const cluster_window window{1 + pass * width, 1 + (pass + 1) * width, pass == 0};
    e = scan_cycle(view, log, image, window, &changed);
    if (changed) {
      // The cleared entries leave gaps off the probe paths: rebuilt.
      bp_cycle_rehash(image, log, bp_vuridodid_get_settings(vuridodid));
      bp_index_recount_locked(index, log, lock, image);
      BP_LOG(log, LOG_LEVEL_WARNING, "Cycle %lu contained bad links. Fixed.", static_cast<unsigned long>(i));
    }
    return es_merge(e, bp_index_check_in_cycle(index, log, lock, image));
  });
}

error_stack_t *bp_verify_repopulate_index(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                          observe_t *observe) {
  bp_index_t *index = bp_vuridodid_get_index(vuridodid);
  if (bp_index_get_entry_count(index) != 0) return es_new(7, "This operation can only repopulate an empty index.");
  bp_states_t *states = bp_vuridodid_get_states(vuridodid);
  rs_progress_t *progress = started(log, "Repopulating index", bp_cluster_view_get_cluster_count(view, log), observe);
  bp_states_set(states, BP_STATES_HAS_SIFTED_INDEX, 0);
  bp_cluster_iterator_t *it = nullptr;
  error_stack_t *e = logged_clusters(view, log, &it);
  for (uint64_t done = 1; e == nullptr; ++done) {
    uint32_t number = 0;
    e = bp_cluster_iterator_next(it, &number);
    if (e != nullptr || number == 0) break;
    const auto frequency = static_cast<uint64_t>(bp_vuridodid_get_setting(vuridodid, BP_SETTING_BLOCKLET_INDEX_FREQUENCY));
    bp_states_set(states, BP_STATES_MIN_INDEX_FREQUENCY, frequency);
    bp_states_set(states, BP_STATES_MAX_INDEX_FREQUENCY, frequency);
    bp_cluster_t *slot = nullptr;
    e = bp_cluster_view_check_out(view, log, number, 0, &slot);
    if (e != nullptr) break;
    if (slot == nullptr) continue;
    const std::vector<bp_blocklet_hash_t> candidates = bp_verify_index_candidates(vuridodid, slot, true);
    for (const bp_blocklet_hash_t &hash : candidates) {
      bp_cycle_lock_t lock{};
      e = bp_verify_lock_hash_cycle(index, log, view, &slot, &hash, &lock);
      if (e != nullptr) break;
      e = bp_index_add_entry_locked(index, log, &lock, number, hash.bytes);
      bp_index_unlock_cycle(index, log, &lock);
      if (e != nullptr) break;
    }
    if (slot != nullptr) e = es_merge(e, bp_cluster_view_check_in(view, log, slot));
    if (e == nullptr) e = progress_to(progress, done, log);
    if (e == nullptr && bp_states_get(states, BP_STATES_HAS_SIFTED_INDEX) != 0) {
      BP_LOG(log, LOG_LEVEL_NOTICE, "Index has started to sift. Stopping index repopulation...");
      break;
    }
  }
  if (it != nullptr) bp_cluster_iterator_destroy(it);
  finished(progress, e);
  return e;
}
