// Statistics verification: the derived counters recomputed from the sizes,
// BLOBs and clusters of the store, and the live ones corrected.
#include "vuridodid/lib/engine/maint/bp_verify_statistics.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/ops/bp_flush.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

enum : uint32_t {
  // The four parts of the total, 33 + 220 + 10 + 22, make 285 identifiers.
  kFragmentationCount = 22 * 10,
  kSummaryCount = 10,
  kBlobSizeCount = 22,
  kReconciledCount = 33 + kFragmentationCount + kSummaryCount + kBlobSizeCount,
};

// Counters that verification recomputes and corrects. An entry added here also needs the literal
// 33 raised, in kReconciledCount and in the assertion below.
const uint32_t kNamed[] = {
    BP_STAT_INPUT_BYTES,
    BP_STAT_INPUT_BLOCKLETS,
    BP_STAT_INPUT_BLOBS,
    BP_STAT_DATA_BYTES,
    BP_STAT_DATA_BLOCKLETS,
    BP_STAT_DATA_BLOBS,
    BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES,
    BP_STAT_TENURE_BYTES,
    BP_STAT_TENURE_BLOCKLETS,
    BP_STAT_TENURE_BLOBS,
    BP_STAT_FILTERED_BYTES,
    BP_STAT_FILTERED_BLOCKLETS,
    BP_STAT_FILTERED_BLOBS,
    BP_STAT_DUPLICATE_BYTES,
    BP_STAT_DUPLICATE_BLOCKLETS,
    BP_STAT_DELETED_BYTES,
    BP_STAT_DELETED_BLOCKLETS,
    BP_STAT_DELETED_CLUSTERS,
    BP_STAT_COMPRESS_INPUT_BYTES,
    BP_STAT_COMPRESS_OUTPUT_BYTES,
    BP_STAT_COMPRESS_BLOCKLETS,
    BP_STAT_COMPRESS_TOTAL_INPUT_BYTES,
    BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES,
    BP_STAT_COMPRESS_TOTAL_BLOCKLETS,
    BP_STAT_BUDGET_LIMITED_BYTES,
    BP_STAT_BUDGET_LIMITED_BLOCKLETS,
    BP_STAT_BUDGET_LIMITED_BLOBS,
    BP_STAT_DISK,
    BP_STAT_SERIALISED_PRE_DATA_BYTES,
    BP_STAT_SERIALISED_POST_DATA_BYTES,
    BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT,
    BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
    BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES,
};
// The constructor of reconciled_list writes one id per entry into a fixed array. A longer list
// would run past its end, and a shorter one would leave the last ids unset.
static_assert(sizeof kNamed / sizeof kNamed[0] == 33, "33 named counters");

// A flat list of the ids to reconcile: the named ones at 0 to 32, then three runs of consecutive
// ids at 33 to 252, 253 to 262 and 263 to 284.
struct reconciled_list {
  uint32_t ids[kReconciledCount];
  reconciled_list() {
    uint32_t n = 0;
    for (uint32_t id : kNamed) ids[n++] = id;
    for (uint32_t i = 0; i < kFragmentationCount; ++i) ids[n++] = BP_STAT_FRAGMENTATION + i;
    for (uint32_t i = 0; i < kSummaryCount; ++i) ids[n++] = BP_STAT_FRAGMENTATION_SUMMARY + i;
    for (uint32_t i = 0; i < kBlobSizeCount; ++i) ids[n++] = BP_STAT_BLOB_SIZE + i;
  }
};

const reconciled_list &reconciled() {
  // Built at the first call and then shared; the language makes this initialisation happen once
  // even with several threads.
  static const reconciled_list list;
  return list;
}

std::string statistic_name(uint32_t id) {
  char buffer[BP_STATISTICS_NAME_SIZE];
  // Used in log lines, so an id without a name gets a placeholder and not an empty string.
  if (bp_statistics_name(id, buffer) == 0 || buffer[0] == '\0') return "BP_STAT_???";
  return buffer;
}

// A snapshot of the live counters, negatives as 0.
bp_statistics_t *snapshot_of(const bp_statistics_t *live) {
  // The caller owns the copy and destroys it.
  bp_statistics_t *copy = nullptr;
  bp_statistics_create_copy(&copy, live);
  for (uint32_t id = 0; id < BP_STAT_COUNT; ++id)
    if (bp_statistics_get(copy, id) < 0) bp_statistics_set(copy, nullptr, id, 0);
  return copy;
}

// Adds the figures of each BLOB to computed. The live counters are not touched here, so an error
// halfway leaves them as they were.
error_stack_t *blob_pass(bp_vuridodid_t *v, log_t *log, observe_t *observe, bp_statistics_t *computed) {
  bp_blob_iterator_t *it = bp_blob_tree_iterate_all(bp_vuridodid_get_blob_tree(v), nullptr, BP_BLOB_LOCK_WRITE);
  rs_progress_t *progress =
      bp_progress_create(log, "Verifying BLOB statistics", bp_blob_iterator_estimate(it), observe);
  if (progress != nullptr) bp_progress_start(progress);
  const bp_settings_t *settings = bp_vuridodid_get_settings(v);
  std::vector<uint8_t> previous;
  error_stack_t *e = nullptr;
  for (uint64_t k = 1;; ++k) {
    bp_blob_t *blob = nullptr;
    e = bp_blob_tree_iterator_next(it, log, &blob);
    if (e != nullptr || blob == nullptr) break;
    const uint8_t *tag = bp_blob_get_tag(blob);
    const uint64_t width = bp_blob_get_tag_width(blob);
    // Neighbours with the same tag count as one data BLOB, while their other figures are added for
    // each of them: tags A, A, B give 2 data BLOBs but three calls of
    // bp_verify_add_blob_statistics. This relies on the iterator returning equal tags one after
    // another. The widths are compared first so that memcmp stays within both tags.
    if (k == 1 || previous.size() != width || memcmp(previous.data(), tag, width) != 0) {
      bp_statistics_add(computed, log, BP_STAT_DATA_BLOBS, 1);
      if (bp_blob_has_flag(blob, BP_BLOB_FLAG_FULL_HASH))
        bp_statistics_add(computed, log, BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
      // A copy, because the tag belongs to the BLOB that is destroyed below.
      previous.assign(tag, tag + width);
    }
    bp_verify_add_blob_statistics(blob, log, settings, computed);
    bp_blob_destroy(blob);
    // Without a progress object e is still null from the iterator, so the loop goes on.
    if (progress != nullptr) e = bp_progress_update(progress, k, log);
    if (e != nullptr) break;
  }
  if (progress != nullptr) {
    bp_progress_complete(progress, e);
    bp_progress_destroy(progress);
  }
  bp_blob_iterator_destroy(it);
  return e;
}

// The counterpart of blob_pass for the clusters: each one is checked out, summed into computed and
// checked in again.
error_stack_t *cluster_pass(bp_vuridodid_t *v, log_t *log, bp_cluster_view_t *view, observe_t *observe,
                            bp_statistics_t *computed) {
  bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(bp_cluster_view_get_cache(view), log);
  // Returns before the iterator and the progress exist, so there is nothing to release.
  if (chl == nullptr) return es_new(10009, "The cluster header log cannot be had.");
  bp_cluster_iterator_t *it =
      bp_cluster_iterator_create_header_log(chl, bp_cluster_view_get_cluster_count(view, log), false);
  uint32_t count = 0;
  error_stack_t *e = bp_cluster_iterator_count(it, &count);
  rs_progress_t *progress = bp_progress_create(log, "Verifying blocklet statistics", count, observe);
  if (progress != nullptr) bp_progress_start(progress);
  const bp_settings_t *settings = bp_vuridodid_get_settings(v);
  for (uint64_t k = 1; e == nullptr; ++k) {
    uint32_t number = 0;
    e = bp_cluster_iterator_next(it, &number);
    // Cluster numbers start at 1, and 0 marks the end of the input.
    if (e != nullptr || number == 0) break;
    bp_cluster_t *cluster = nullptr;
    e = bp_cluster_view_check_out(view, log, number, BP_CLUSTER_CACHE_NO_AGING, &cluster);
    if (e != nullptr) break;
    // A cluster that is absent without an error adds nothing, yet still moves the progress on.
    if (cluster != nullptr) {
      bp_verify_add_cluster_statistics(cluster, log, settings, computed);
      e = bp_cluster_view_check_in(view, log, cluster);
    }
    if (e == nullptr && progress != nullptr) e = bp_progress_update(progress, k, log);
  }
  if (progress != nullptr) {
    bp_progress_complete(progress, e);
    bp_progress_destroy(progress);
  }
  bp_cluster_iterator_destroy(it);
  return e;
}

}  // namespace

// Has to run before the reconciliation. Without this addition, the live count of data BLOBs would
// be brought down by the number of losses the tree has not settled yet.
void bp_verify_keep_owed_blobs(bp_vuridodid_t *v, log_t *log, bp_statistics_t *computed) {
  bp_blob_tree_t *tree = bp_vuridodid_get_blob_tree(v);
  if (tree == nullptr) return;
  const uint64_t owed = bp_blob_tree_unsettled_losses(tree, nullptr, nullptr);
  if (owed != 0) bp_statistics_add(computed, log, BP_STAT_DATA_BLOBS, static_cast<int64_t>(owed));
}

const uint32_t *bp_verify_reconciled_statistics(uint32_t *count) {
  *count = kReconciledCount;
  // Points into the shared static list, so it stays valid and the caller must not free it.
  return reconciled().ids;
}

// Adds up the space taken outside the stored clusters: metadata, BLOB tree, index, master journal,
// quarantine, settings, states and statistics. Parts that do not exist are left out. If the size
// of the tree cannot be read, the counter is not set at all.
error_stack_t *bp_verify_disk_usage(bp_vuridodid_t *v, log_t *log, bp_cluster_view_t *view,
                                    bp_statistics_t *statistics) {
  uint64_t total = bp_cluster_view_get_metadata_disk_size(view, log);
  uint64_t tree = 0;
  if (bp_blob_tree_t *blobs = bp_vuridodid_get_blob_tree(v); blobs != nullptr) {
    error_stack_t *e = bp_blob_tree_get_size(blobs, &tree);
    if (e != nullptr) return e;
  }
  total += tree;
  if (bp_index_t *index = bp_vuridodid_get_index(v); index != nullptr) total += bp_index_get_disk_size(index);
  if (bp_master_journal_t *m = bp_vuridodid_get_master_journal(v); m != nullptr) total += bp_master_journal_size(m);
  if (quarantine_t *q = bp_cluster_cache_get_quarantine(bp_cluster_view_get_cache(view)); q != nullptr)
    total += rs_quarantine_usage(q);
  // The serialised settings and states are counted twice, the statistics once.
  total += 2 * bp_settings_serialised_size(bp_vuridodid_get_settings(v));
  if (bp_states_t *states = bp_vuridodid_get_states(v); states != nullptr)
    total += 2 * bp_states_serialised_size(states);
  total += bp_statistics_serialised_size(bp_vuridodid_get_statistics(v));
  total += 50;
  // Sets the counter where the cluster pass adds to it. It must therefore run before cluster_pass,
  // or the stored lengths summed there would be overwritten.
  bp_statistics_set(statistics, log, BP_STAT_DISK, static_cast<int64_t>(total));
  return nullptr;
}

// Adds one BLOB. The input figures are weighted by its reference count: with r = 3, a length of
// 1000 and 4 blocklets they grow by 3000 bytes, 12 blocklets and 3 BLOBs.
void bp_verify_add_blob_statistics(const bp_blob_t *blob, log_t *log, const bp_settings_t *settings,
                                   bp_statistics_t *statistics) {
  const int64_t r = bp_blob_get_reference_count(blob);
  const auto length = static_cast<int64_t>(bp_blob_get_length(blob));
  const auto blocklets = static_cast<int64_t>(bp_blob_get_blocklet_count(blob));
  bp_statistics_add3(statistics, log, BP_STAT_INPUT_BYTES, r * length, BP_STAT_INPUT_BLOCKLETS, r * blocklets,
                     BP_STAT_INPUT_BLOBS, r);
  // Tenure and the budget limit count the BLOB once, whereas the filtered counter grows by r.
  if (r >= bp_settings_get(settings, BP_SETTING_BLOB_TENURE_THRESHOLD))
    bp_statistics_add(statistics, log, BP_STAT_TENURE_BLOBS, 1);
  if (bp_blob_has_flag(blob, BP_BLOB_FLAG_FILTERED)) bp_statistics_add(statistics, log, BP_STAT_FILTERED_BLOBS, r);
  if (bp_blob_has_flag(blob, BP_BLOB_FLAG_BUDGET_LIMITED))
    bp_statistics_add(statistics, log, BP_STAT_BUDGET_LIMITED_BLOBS, 1);
  // The fragmentation, size and segment counters are fed just from BLOBs that carry this flag.
  if (bp_blob_has_flag(blob, BP_BLOB_FLAG_NEW_STATS)) {
    bp_statistics_add_fragmentation(statistics, log, static_cast<uint64_t>(length),
                                    bp_blob_get_unique_cluster_count(blob));
    // The bucket function returns the id of the counter itself, chosen by the length, and that
    // counter grows by r.
    bp_statistics_add(statistics, log, bp_statistics_bucket_index(static_cast<uint64_t>(length)),
                      r);
    bp_statistics_add2(statistics, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, r * length,
                       BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                       r * static_cast<int64_t>(bp_blob_get_nonlinear_count(blob)));
  }
}

// Sums one cluster in local variables and adds them in a single call at the end. A blocklet can
// fall into several groups, as the tests below are mostly independent of each other.
void bp_verify_add_cluster_statistics(const bp_cluster_t *cluster, log_t *log, const bp_settings_t *settings,
                                      bp_statistics_t *statistics) {
  const int64_t tenure = bp_settings_get(settings, BP_SETTING_BLOCKLET_TENURE_THRESHOLD);
  int64_t deleted_blocklets = 0, deleted_bytes = 0, duplicate_blocklets = 0, duplicate_bytes = 0;
  int64_t tenure_blocklets = 0, tenure_bytes = 0, data_blocklets = 0, data_bytes = 0;
  int64_t filtered_blocklets = 0, filtered_bytes = 0, limited_bytes = 0, limited_blocklets = 0;
  int64_t compress_input = 0, compress_output = 0, compress_blocklets = 0;
  int64_t total_input = 0, total_output = 0, total_blocklets = 0, pre = 0, post = 0;
  const uint32_t n = bp_cluster_get_blocklet_count(cluster);
  for (uint32_t i = 0; i < n; ++i) {
    bp_cluster_blocklet_info_t info{};
    bp_cluster_get_blocklet_info(cluster, i, &info);
    const int64_t c = info.reference_count, t = info.input_length, e = info.element_length;
    // The length before compression, with 4 bytes added per blocklet. It is the common base of the
    // compression and serialised figures, while the data and tenure figures use the input length.
    const int64_t whole = int64_t{info.data_length} + 4;
    const bool compressed = (info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) != 0;
    // A blocklet in tenure is counted once and is not counted as filtered as well. Below the
    // threshold the filtered figures are weighted by the references: 4096 bytes with a count of 3
    // add 12288, and with a count of 0 nothing.
    if (c >= tenure) {
      tenure_blocklets += 1;
      tenure_bytes += t;
    } else if ((info.flags & BP_CLUSTER_BLOCKLET_META_DATA) != 0) {
      filtered_blocklets += c;
      filtered_bytes += t * c;
    }
    // Independent of the reference count, so a duplicated blocklet with a count of 0 is included.
    if ((info.flags & BP_CLUSTER_BLOCKLET_DUPLICATED) != 0) {
      duplicate_blocklets += 1;
      duplicate_bytes += t;
    }
    if (c > 0) {
      data_blocklets += 1;
      data_bytes += t;
      if ((info.flags & BP_CLUSTER_BLOCKLET_BUDGET_LIMITED) != 0) {
        limited_blocklets += 1;
        limited_bytes += t;
      }
      pre += whole;
      // Example: a data length of 996 makes whole 1000. Compressed to 400, it adds 1000 to pre and
      // 400 to post; uncompressed, it adds 1000 to both.
      if (compressed) {
        compress_input += whole;
        compress_output += e;
        compress_blocklets += 1;
        post += e;
      } else {
        post += whole;
      }
    } else {
      // A count of 0 means deleted. Its bytes are the element length, not the input length used
      // for live data.
      deleted_blocklets += 1;
      deleted_bytes += e;
    }
    // Outside the test of the count, so these totals include deleted blocklets, which the
    // compress_ figures above leave out.
    if (compressed) {
      total_input += whole;
      total_output += e;
      total_blocklets += 1;
    }
  }
  // The call below gets no length, so the closing BP_STAT_COUNT entry marks the end of the list.
  // The deleted clusters entry is 1 when at least one blocklet is deleted, and the disk entry adds
  // the stored length to what bp_verify_disk_usage has set.
  const bp_statistics_pair_t pairs[] = {
      {BP_STAT_DELETED_BLOCKLETS, deleted_blocklets},
      {BP_STAT_DELETED_BYTES, deleted_bytes},
      {BP_STAT_DELETED_CLUSTERS, deleted_blocklets > 0 ? 1 : 0},
      {BP_STAT_DUPLICATE_BLOCKLETS, duplicate_blocklets},
      {BP_STAT_DUPLICATE_BYTES, duplicate_bytes},
      {BP_STAT_TENURE_BLOCKLETS, tenure_blocklets},
      {BP_STAT_TENURE_BYTES, tenure_bytes},
      {BP_STAT_DATA_BLOCKLETS, data_blocklets},
      {BP_STAT_DATA_BYTES, data_bytes},
      {BP_STAT_FILTERED_BLOCKLETS, filtered_blocklets},
      {BP_STAT_FILTERED_BYTES, filtered_bytes},
      {BP_STAT_DISK, static_cast<int64_t>(bp_cluster_get_stored_length(cluster))},
      {BP_STAT_BUDGET_LIMITED_BYTES, limited_bytes},
      {BP_STAT_BUDGET_LIMITED_BLOCKLETS, limited_blocklets},
      {BP_STAT_COMPRESS_INPUT_BYTES, compress_input},
      {BP_STAT_COMPRESS_OUTPUT_BYTES, compress_output},
      {BP_STAT_COMPRESS_BLOCKLETS, compress_blocklets},
      {BP_STAT_COMPRESS_TOTAL_INPUT_BYTES, total_input},
      {BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, total_output},
      {BP_STAT_COMPRESS_TOTAL_BLOCKLETS, total_blocklets},
      {BP_STAT_SERIALISED_PRE_DATA_BYTES, pre},
      {BP_STAT_SERIALISED_POST_DATA_BYTES, post},
      {BP_STAT_COUNT, 0},
  };
  bp_statistics_add_list(statistics, log, pairs);
}

// Works in three steps: turn computed into the target values, compare them with live, and write
// them to live if at least one differs. It overwrites computed, so a second call with the same
// object would apply the change since the snapshot twice. Returns the number of counters that
// differed.
uint64_t bp_verify_reconcile_statistics(log_t *log, const bp_statistics_t *snapshot, bp_statistics_t *live,
                                        bp_statistics_t *computed) {
  const reconciled_list &list = reconciled();
  for (uint32_t id : list.ids) {
    // What others did to the live counters meanwhile is carried over.
    const int64_t value =
        bp_statistics_get_max(computed, id, 0) + bp_statistics_get_max(live, id, 0) - bp_statistics_get_max(snapshot, id, 0);
    // Example: computed 100, snapshot 90 and live 95 give 105, as 5 were added during the passes.
    // Computed 2, snapshot 9 and live 5 give -2, which is stored as 0.
    if (value < 0) BP_LOG(log, LOG_LEVEL_DEBUG, "Statistic %s would be %lld. Set to 0.", statistic_name(id).c_str(),
                          static_cast<long long>(value));
    bp_statistics_set(computed, log, id, std::max<int64_t>(0, value));
  }
  uint64_t wrong = 0;
  for (uint32_t id : list.ids) {
    // Read without a lower limit, so a negative live counter differs from its target of 0 and gets
    // corrected.
    const int64_t is = bp_statistics_get(live, id), should = bp_statistics_get(computed, id);
    if (is == should) continue;
    BP_LOG(log, LOG_LEVEL_DEBUG, "Statistic %s was %ld should be %ld. Fixed.", statistic_name(id).c_str(),
           static_cast<long>(is), static_cast<long>(should));
    ++wrong;
  }
  // With no difference, live is not written to.
  if (wrong == 0) return 0;
  for (uint32_t id : list.ids) bp_statistics_set(live, log, id, bp_statistics_get(computed, id));
  BP_LOG(log, LOG_LEVEL_DEBUG, "%lu statistics were incorrect. Fixed.", static_cast<unsigned long>(wrong));
  return wrong;
}

error_stack_t *bp_verify_statistics_pass(bp_vuridodid_t *v, log_t *log, bp_cluster_view_t *view,
                                         observe_t *observe) {
  BP_LOG(log, LOG_LEVEL_NOTICE, "Verifying statistics...");
  bp_statistics_t *live = bp_vuridodid_get_statistics(v);
  bp_statistics_t *computed = nullptr;
  bp_statistics_create(&computed);
  // Taken before the passes start, so that changes made to the live counters while they run show
  // up as the difference between live and snapshot.
  bp_statistics_t *snapshot = snapshot_of(live);
  // The order matters: this sets the disk counter and cluster_pass adds to it. An error in one
  // step skips those after it.
  error_stack_t *e = bp_verify_disk_usage(v, log, view, computed);
  if (e == nullptr) e = blob_pass(v, log, observe, computed);
  if (e == nullptr) e = cluster_pass(v, log, view, observe, computed);
  // Live counters are corrected only from complete figures. After an error they stay as they were
  // and nothing is flushed.
  if (e == nullptr) {
    bp_verify_keep_owed_blobs(v, log, computed);
    bp_verify_reconcile_statistics(log, snapshot, live, computed);
    e = bp_flush(v, BP_FLUSH_STATISTICS, 0, nullptr, 0);
  }
  bp_statistics_destroy(computed);
  bp_statistics_destroy(snapshot);
  return e;
}
