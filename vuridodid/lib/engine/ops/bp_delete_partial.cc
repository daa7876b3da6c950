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
#include "vuridodid/lib/engine/txn/bp_transaction.h"

namespace {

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
      // Its tag alone: what it names stays, leaked, never freed twice.
      const bool twin = tagged.count(of(bp_blob_get_header(b))) != 0;
      e = bp_blob_tree_delete_blob_key(tree, b, log);
      if (e == nullptr) (twin ? twins : n)++;
    }
    bp_blob_destroy(b);
  }
  if (it != nullptr) bp_blob_iterator_destroy(it);
  if (locked) bp_blob_tree_unlock_tag(tree, zero, BP_BLOB_LOCK_DELETE);
  if (started) bp_transaction_finish_operation(t);
  e = es_merge(e, bp_transaction_destroy(t, log));
  if (twins != 0)
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Removed the tags of %lu Partial BLOBs, leaving their lists: each may name the blocklet list of a "
           "stored BLOB.",
           static_cast<unsigned long>(twins));
  if (n != 0)
    BP_LOG(log, LOG_LEVEL_NOTICE,
           "Removed %lu Partial BLOBs a stopped run left, leaving their lists and blocklets' references.",
           static_cast<unsigned long>(n));
  if (e != nullptr) es_add(e, "Error removing the Partial BLOBs a stopped run left.");
  if (removed != nullptr) *removed = n;
  return e;
}
