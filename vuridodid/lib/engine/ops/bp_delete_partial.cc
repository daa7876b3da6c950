// Removing the Partial BLOB records a stopped run left (see bp_delete_partial.h).
#include "vuridodid/lib/engine/ops/bp_delete_partial.h"

#include <set>
#include <tuple>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/ops/bp_delete.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

namespace {

// One record: counts saved at 0, then its blocklets' references, then the
// record itself with its lists.
error_stack_t *remove_one(bp_transaction_t *t, bp_blob_tree_t *tree, bp_blob_t *b, log_t *log) {
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  const uint32_t count = bp_blob_get_reference_count(b);
  const uint32_t blocklets = bp_blob_get_blocklet_reference_count(b);
  const auto tenure = static_cast<uint64_t>(bp_vuridodid_get_setting(v, BP_SETTING_BLOCKLET_TENURE_THRESHOLD));
  bp_blob_set_reference_counts(b, log, 0, 0);
  error_stack_t *e = bp_blob_save(b, log);
  if (e == nullptr && blocklets != 0 && blocklets < tenure && !bp_blob_has_flag(b, BP_BLOB_FLAG_REFERENCES_REQUIRED))
    // Its statistics were never counted (that happens as a store finishes).
    // Blocklets at 0 are left to compaction: recovery reclaims nothing.
    e = bp_delete_blocklets(v, bp_transaction_get_cluster_view(t), bp_transaction_get_session_journal(t), b, 0,
                            bp_blob_get_blocklet_count(b), count, blocklets, true, false, false, nullptr, log);
  if (e == nullptr || es_get_code(e) == 10017) e = es_merge(e, bp_blob_tree_delete_blob(tree, b, log));
  return e;
}

// What a Partial record shares with the tagged record a stop while it was
// being given its tag can leave it beside (both name the same blocklet
// list, and a whole delete of the twin would free that list and drop the
// tagged BLOB's references): length, blocklet count and cluster counts.
using fingerprint = std::tuple<uint64_t, uint64_t, uint32_t, uint32_t, uint32_t>;

fingerprint of(const bp_blob_header_t *h) {
  return fingerprint{bp_blob_header_get_length(h), bp_blob_header_get_blocklet_count(h),
                     bp_blob_header_get_unique_clusters(h), bp_blob_header_get_lowest_cluster(h),
                     bp_blob_header_get_highest_cluster(h)};
}

// The headers one walk gives, as fingerprints.
error_stack_t *fingerprints(bp_blob_iterator_t *it, log_t *log, bool partial_only, std::set<fingerprint> *out) {
  error_stack_t *e = nullptr;
  for (;;) {
    bp_blob_header_t *h = nullptr;
    e = bp_blob_iterator_next_header(it, log, &h, nullptr);
    if (e != nullptr || h == nullptr) break;
    if (!partial_only || bp_blob_header_has_flag(h, BP_BLOB_FLAG_PARTIAL)) out->insert(of(h));
    bp_blob_header_destroy(h);
  }
  bp_blob_iterator_destroy(it);
  return e;
}

}  // namespace

error_stack_t *bp_delete_partial_blobs(bp_vuridodid_t *v, log_t *log, uint64_t *removed) {
  if (removed != nullptr) *removed = 0;
  if (bp_vuridodid_get_setting(v, BP_SETTING_REFERENCE_COUNTING) != 1) return nullptr;
  bp_blob_tree_t *tree = bp_vuridodid_get_blob_tree(v);
  if (tree == nullptr) return nullptr;
  bp_transaction_t *t = nullptr;
  error_stack_t *e = bp_transaction_create(v, log, &t);
  if (e != nullptr) return e;
  // Exclusive: every store running holds a shared write until it is done,
  // so none is left whose Partial record this walk could take.
  e = bp_transaction_start_operation(t, log, BP_ACCESS_EXCLUSIVE_WRITE, BP_ACCESS_KIND_ORDINARY, BP_TRANSACTION_WAIT);
  const bool started = e == nullptr;
  const uint8_t *zero = tree->zero_tag.data();
  bool locked = false;
  if (e == nullptr) {
    e = bp_blob_tree_lock_tag(tree, zero, BP_BLOB_LOCK_DELETE);
    locked = e == nullptr;
  }
  uint64_t n = 0, twins = 0;
  // Any Partial record at all? Only then the walk over every header.
  std::set<fingerprint> partial, tagged;
  if (e == nullptr) e = fingerprints(bp_blob_tree_iterate_cancelled(tree, BP_BLOB_LOCK_UNLOCKED), log, true, &partial);
  if (e == nullptr && !partial.empty())
    e = fingerprints(bp_blob_tree_iterate_all(tree, nullptr, BP_BLOB_LOCK_UNLOCKED), log, false, &tagged);
  bp_blob_iterator_t *it =
      e == nullptr && !partial.empty() ? bp_blob_tree_iterate_cancelled(tree, BP_BLOB_LOCK_UNLOCKED) : nullptr;
  while (e == nullptr && it != nullptr) {
    bp_blob_t *b = nullptr;
    e = bp_blob_tree_iterator_next(it, log, &b);
    if (e != nullptr || b == nullptr) break;
    if (bp_blob_has_flag(b, BP_BLOB_FLAG_PARTIAL)) {
      if (tagged.count(of(bp_blob_get_header(b))) != 0) {
        // Its tag alone: what it names stays with the tagged BLOB.
        e = bp_blob_tree_delete_blob_key(tree, b, log);
        if (e == nullptr) twins++;
      } else {
        e = remove_one(t, tree, b, log);
        if (e == nullptr) n++;
      }
    }
    bp_blob_destroy(b);
  }
  if (it != nullptr) bp_blob_iterator_destroy(it);
  // A twin can also be a store's own record beside the match it found: a
  // commit of the sub-tree by another thread between the match's new count
  // and the record's delete. Its list is its own then, and nothing names it
  // once its tag is gone; the heap's check frees such lists, so that the
  // counts rebased after this see only the BLOBs stored.
  if (e == nullptr && twins != 0) e = bp_blob_tree_verify(tree, log);
  if (locked) bp_blob_tree_unlock_tag(tree, zero, BP_BLOB_LOCK_DELETE);
  if (started) bp_transaction_finish_operation(t);
  e = es_merge(e, bp_transaction_destroy(t, log));
  if (twins != 0)
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Removed the tags of %lu Partial BLOBs, leaving their lists: each may name the blocklet list of a "
           "stored BLOB.",
           static_cast<unsigned long>(twins));
  if (n != 0) BP_LOG(log, LOG_LEVEL_NOTICE, "Removed %lu Partial BLOBs a stopped run left.", static_cast<unsigned long>(n));
  if (e != nullptr) es_add(e, "Error removing the Partial BLOBs a stopped run left.");
  if (removed != nullptr) *removed = n;
  return e;
}
