// Deleting BLOB references and dropping the blocklet references of BLOBs.
#include "vuridodid/lib/engine/ops/bp_delete.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/match/bp_blocklet_matcher.h"
#include "vuridodid/lib/engine/ops/bp_compact_cluster.h"
#include "vuridodid/lib/engine/ops/bp_flush.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_blocklet_hash.h"

namespace {

// Takes references off BLOBs and, once a BLOB record has no reference left, takes the references
// its blocklets hold in the clusters. Both entry points run their body inside frame, which holds
// the tag's Delete lock, and save the lowered BLOB counts before any cluster is touched.
// bp_delete_blocklets then reads the blocklet list in passes; each pass opens its clusters in the
// session journal, lets a walk lower the counts cluster by cluster, and closes them again. A
// cancelled pass hands what it did not drop to park, so the old BLOB record can still be removed.
constexpr uint64_t kRecordSize = 32;  // one delete record in the delete buffer's reckoning
constexpr uint64_t kRcvolInitial = 0x56A6D861u;

// The deleted amounts: input bytes and blocklets, their filtered share,
// and removed copies (filtered statistics only).
enum { kInputBytes, kInputBlocklets, kFilteredBytes, kFilteredBlocklets, kCopyBytes, kCopyBlocklets, kEnd };
enum { kOrdinary = 0, kFiltered = 1, kCopy = 2 };

struct amounts {
  // The entries stand in the order of the enum above, because account indexes them by it. Copies
  // share the filtered statistics' ids but have entries of their own, since bp_delete_blocklets
  // scales the first four entries and leaves the copies' alone.
  bp_statistics_pair_t list[kEnd + 1] = {
      {BP_STAT_INPUT_BYTES, 0},      {BP_STAT_INPUT_BLOCKLETS, 0}, {BP_STAT_FILTERED_BYTES, 0},
      {BP_STAT_FILTERED_BLOCKLETS, 0}, {BP_STAT_FILTERED_BYTES, 0}, {BP_STAT_FILTERED_BLOCKLETS, 0},
      {482, 0}};
  // An ordinary blocklet counts as input only, a filtered one as input and filtered, a copy in the
  // copy entries only. A filtered blocklet of 8192 bytes thus adds 8192 and 1 to both the input
  // and the filtered pair.
  void account(uint32_t kind, uint64_t n) {
    const auto v = static_cast<int64_t>(n);
    if (kind != kCopy) {
      list[kInputBytes].value += v;
      list[kInputBlocklets].value += 1;
    }
    if (kind == kFiltered) {
      list[kFilteredBytes].value += v;
      list[kFilteredBlocklets].value += 1;
    }
    if (kind == kCopy) {
      list[kCopyBytes].value += v;
      list[kCopyBlocklets].value += 1;
    }
  }
};

struct record {
  uint64_t prefix;
  uint32_t cluster;
  uint32_t position;  // in the header log
  uint64_t first;     // reverse mode: the pass's first blocklet in the same cluster
  // The blocklet's number in the BLOB's list. The walk does not need it; park sorts by it and
  // reads the full list entry again through it.
  uint64_t number;
  std::vector<uint8_t> hash;
};

std::string hex(const uint8_t *bytes, uint64_t n) {
  // One character more than the digits gives the encoder room for a terminator, and the resize
  // cuts it off again: 8 bytes take 17 characters here and return as 16.
  std::string s(2 * n + 1, '\0');
  bp_hex_encode(bytes, n, &s[0]);
  s.resize(2 * n);
  return s;
}

std::string tag_hex(const bp_blob_tag_t *tag) { return hex(tag->bytes, tag->width); }

error_stack_t *cancelled() {
  // bp_delete_blob and bp_delete_blob_all test for this code: after a cancellation they still
  // delete the BLOB record, where other errors make them keep it.
  error_stack_t *e = es_new(10017, "Internal reference #%s.", "85313D3A");
  es_add(e, "Hard terminating, operation cancelled.");
  return e;
}

// One walk of a pass's records, one cluster checked out at a time.
struct walk {
  bp_vuridodid_t *v;
  bp_cluster_view_t *view;
  // Clusters are then only checked in with their lowered counts, and neither compaction nor
  // unindexing of lost blocklets happens here.
  bool defer;
  log_t *log;
  amounts *amount;
  bool *missing;
  bp_cluster_t *cluster = nullptr;
  bool lost = false;                            // a blocklet of it reached 0
  std::vector<std::vector<uint8_t>> unindex;    // hashes whose copies go

  // Checks the cluster in, reclaiming it when it lost a blocklet, then
  // takes the copies of the listed hashes out of the index.
  error_stack_t *finish() {
    if (cluster == nullptr) return nullptr;
    bp_cluster_t *c = cluster;
    const uint32_t number = bp_cluster_get_number(c);
    // Cleared before the check-in, so that a later finish, such as the one that ends each pass,
    // does not check the same cluster in twice even if this one fails.
    cluster = nullptr;
    uint64_t reclaimed = 0;
    // bp_unindex_cluster checks the cluster in itself, so exactly one of the two calls gives it
    // back.
    error_stack_t *e = lost && !defer ? bp_unindex_cluster(v, view, c, &reclaimed, log)
                                      : bp_cluster_view_check_in(view, log, c);
    lost = false;
    std::vector<std::vector<uint8_t>> hashes;
    hashes.swap(unindex);
    // This runs only after the check-in, because drop_copy waits for a cycle lock and may check
    // out another cluster. The number of the cluster just returned goes along so that the search
    // can leave it out.
    for (size_t i = 0; e == nullptr && i < hashes.size(); ++i) e = drop_copy(number, hashes[i]);
    return e;
  }

  // The copy another cluster holds of a blocklet that lost its references
  // here: its index entry goes and so does its single reference.
  error_stack_t *drop_copy(uint32_t number, const std::vector<uint8_t> &bytes) {
    bp_index_t *index = bp_vuridodid_get_index(v);
    if (index == nullptr) return nullptr;
    bp_blocklet_hash_t hash;
    bp_blocklet_hash_init(&hash, bytes.data(), bytes.size());
    bp_cycle_lock_t lock{};
    bp_index_lock_cycle(index, log, hash.bytes, &lock);
    bp_cluster_t *copy = nullptr;
    uint32_t k = 0;
    bool collision = false;
    // The search and the deletion of the entry share one hold of the cycle lock, so the entry
    // deleted is the one that was matched. The copy's cluster stays checked out past the unlock
    // and has to be given back on every path below.
    error_stack_t *e = bp_blocklet_matcher_match_index_excluding(v, view, log, nullptr, number, &hash, &lock, &copy,
                                                                 &k, &collision);
    if (e == nullptr && copy != nullptr && k != BP_BLOCKLET_MATCHER_NO_BLOCKLET)
      e = bp_index_delete_entry_locked(index, log, &lock, hash.bytes, bp_cluster_get_number(copy));
    bp_index_unlock_cycle(index, log, &lock);
    // With no cluster handed back there is nothing to check in, and e is either the matcher's
    // error or null because no copy was found.
    if (copy == nullptr) return e;
    if (e == nullptr && k != BP_BLOCKLET_MATCHER_NO_BLOCKLET) {
      bp_cluster_blocklet_info_t info{};
      bp_cluster_get_blocklet_info(copy, k, &info);
      // Only a blocklet flagged BP_CLUSTER_BLOCKLET_DUPLICATE is decremented. Any other gets the
      // answer 1 without a change to its count, which leads to the warning below.
      const uint32_t left = (info.flags & BP_CLUSTER_BLOCKLET_DUPLICATE) == 0
                                ? 1
                                : bp_cluster_decrement_reference_count(log, copy, bp_vuridodid_get_statistics(v), k,
                                                                       1, nullptr);
      if (left != 0) {
        // The index named a blocklet that is not a lone copy: leave it be.
        BP_LOG(log, LOG_LEVEL_WARNING, "Blocklet %s in cluster %u is not a removable copy.",
               hex(bytes.data(), std::min<uint64_t>(8, bytes.size())).c_str(), bp_cluster_get_number(copy));
      } else {
        // Ordinary copies are not accounted at all, since amounts has entries only for the
        // filtered share of copies.
        if ((info.flags & BP_CLUSTER_BLOCKLET_META_DATA) != 0) amount->account(kCopy, info.input_length);
        if (!defer) {
          uint64_t reclaimed = 0;
          // Returns directly because bp_unindex_cluster has checked the copy's cluster in; going
          // on to the check-in below would do it a second time.
          return bp_unindex_cluster(v, view, copy, &reclaimed, log);
        }
      }
    }
    return es_merge(e, bp_cluster_view_check_in(view, log, copy));
  }

  // Drops one record's references. The cluster stays checked out for the next record, so records
  // of one cluster must follow each other to share a check-out, and the caller must end with
  // finish. Each error return lies before the decrement: a record that fails here still has its
  // references, which is what lets the caller park it.
  error_stack_t *one(const record &r, uint32_t drop) {
    // A cluster number past the end of the view is treated as a missing blocklet and not as an
    // error, so that a damaged reference does not stop the delete. The number equal to the count
    // is still accepted.
    if (r.cluster > bp_cluster_view_get_cluster_count(view, log)) {
      *missing = true;
      return nullptr;
    }
    if (cluster != nullptr && bp_cluster_get_number(cluster) != r.cluster) {
      error_stack_t *e = finish();
      if (e != nullptr) return e;
    }
    if (cluster == nullptr) {
      error_stack_t *e = bp_cluster_view_check_out(view, log, r.cluster, 0, &cluster);
      if (e != nullptr) return e;
      if (cluster == nullptr) return nullptr;
    }
    const int64_t found = bp_cluster_find_blocklet_by_prefix(cluster, r.prefix);
    if (found < 0) {
      BP_LOG(log, LOG_LEVEL_WARNING, "Error deleting blocklet with partial hash %s in cluster %u: blocklet is missing.",
             hex(r.hash.data(), std::min<uint64_t>(8, r.hash.size())).c_str(), r.cluster);
      *missing = true;
      return nullptr;
    }
    const auto k = static_cast<uint32_t>(found);
    const uint32_t left =
        bp_cluster_decrement_reference_count(log, cluster, bp_vuridodid_get_statistics(v), k, drop, nullptr);
    bp_cluster_blocklet_info_t info{};
    bp_cluster_get_blocklet_info(cluster, k, &info);
    const uint32_t kind = (info.flags & BP_CLUSTER_BLOCKLET_META_DATA) != 0 ? kFiltered : kOrdinary;
    // Only noted here; the compaction waits for finish, so a cluster that loses several blocklets
    // is compacted once.
    if (left == 0) lost = true;
    const auto threshold = static_cast<uint64_t>(bp_vuridodid_get_setting(v, BP_SETTING_DEDUPLICATE_THRESHOLD));
    // A blocklet with few references left no longer warrants a second copy. With a threshold of
    // 10, dropping 1 of 11 references leaves 10 and queues the copy for removal, while dropping 1
    // of 12 leaves 11 and keeps it. Clearing the flag keeps a later record of the same blocklet
    // from queueing the hash again.
    if (left <= threshold && (info.flags & BP_CLUSTER_BLOCKLET_DUPLICATED) != 0) {
      bp_cluster_set_blocklet_flags(cluster, k, BP_CLUSTER_BLOCKLET_DUPLICATED, false);
      // The bytes are copied because drop_copy uses them after this cluster has been checked in.
      unindex.emplace_back(info.hash.bytes, info.hash.bytes + info.hash.width);
    }
    amount->account(kind, info.input_length);
    return nullptr;
  }
};

// The references a cancelled pass did not drop, kept on a new BLOB
// flagged "Cancelled" (filed under the zero tag) so that they are not
// lost: the pass's records not walked and the blocklets of the passes not
// started, in blocklet-number order. Nothing is parked unless the view's
// changes are on disk first; the parking's own errors are dropped (the
// delete reports 10017).
void park(bp_vuridodid_t *v, bp_cluster_view_t *view, bp_blob_t *old, std::vector<record> rest, uint64_t from,
          uint64_t to, uint32_t blob_references, uint32_t blocklet_references, log_t *log) {
  error_stack_t *e = bp_cluster_view_flush(view, log);
  if (e != nullptr) {
    es_free(e);
    return;
  }
  // The records arrive in walking order, which follows clusters and not the list.
  std::sort(rest.begin(), rest.end(), [](const record &a, const record &b) { return a.number < b.number; });
  bp_blob_t *b = nullptr;
  e = bp_blob_tree_create_blob(bp_vuridodid_get_blob_tree(v), log, bp_blob_get_list_hash_width(old),
                               bp_blob_has_flag(old, BP_BLOB_FLAG_SUPPORT_NON_LINEAR), &b);
  if (e == nullptr) {
    bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_flag(b, log, BP_BLOB_FLAG_CANCELLED, true);
    // The new BLOB takes over the counts the cancelled delete was dropping, so each parked
    // blocklet stays covered by as many references as it still has in its cluster.
    bp_blob_set_reference_counts(b, log, blob_references, blocklet_references);
    bp_blob_blocklet_list_t *list = bp_blob_new_blocklet_list(old);
    bp_blob_blocklet_t *entry = bp_blob_new_blocklet(old);
    for (size_t i = 0; e == nullptr && i < rest.size(); ++i) {
      // A record holds only what the walk needs, so the complete entry is read from the old BLOB.
      // Pattern blocklets of the cancelled pass never became records and are not parked.
      e = bp_blob_get_blocklet(old, rest[i].number, log, entry);
      if (e == nullptr) bp_blob_blocklet_list_append(list, entry);
    }
    // In blocklet-number order, as a list must be read: in reverse mode
    // the passes not started lie before the cancelled one.
    const bool before = from < to && !rest.empty() && to <= rest.front().number;
    // Take 10 blocklets in passes of 4, cancelled in the middle pass (4 to 7). In reverse the
    // range is 0 to 3 and goes in before the list; going forward it is 8 and 9 and follows the
    // list. With no records left, before is false and the range alone is appended.
    if (e == nullptr && before) e = bp_blob_append_range(b, old, from, to - from, log);
    if (e == nullptr) e = bp_blob_append_list(b, list, log);
    if (e == nullptr && !before && to > from) e = bp_blob_append_range(b, old, from, to - from, log);
    if (e == nullptr) e = bp_blob_save(b, log);
    bp_blob_blocklet_destroy(entry);
    bp_blob_blocklet_list_destroy(list);
  }
  if (e == nullptr) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Delete cancelled: %lu blocklet references parked in a cancelled BLOB.",
           static_cast<unsigned long>(rest.size() + (to - from)));
  } else {
    // The text is used before es_free releases the error it comes from.
    BP_LOG(log, LOG_LEVEL_WARNING, "Delete cancelled; parking its references failed: %s",
           es_text(e, ES_LAYOUT_LINE));
    es_free(e);
  }
  if (b != nullptr) bp_blob_destroy(b);
}

bool by_position(const record &a, const record &b) {
  // Following the header log's positions comes first. The cluster decides among equal positions
  // and keeps its records side by side, as walk::one needs to avoid checking a cluster out
  // repeatedly.
  if (a.position != b.position) return a.position < b.position;
  if (a.cluster != b.cluster) return a.cluster < b.cluster;
  return a.prefix < b.prefix;
}

// Needs a stable sort, which keeps the descending numbers within a cluster. Blocklets 9 and 7 in
// one cluster and 8 in another have first 9, 9 and 8, so they are walked as 9, 7, 8.
bool by_first_descending(const record &a, const record &b) { return a.first > b.first; }

void set_observation(observe_t *o, const char *name, const std::string &value) {
  if (o != nullptr) rs_observe_value(o, name, value.c_str(), 0);
}

void remove_observations(observe_t *o) {
  if (o == nullptr) return;
  // Errors of the removal are freed, so they cannot replace the result of the delete.
  for (const char *name : {"BLOB Tag", "Deletion Amount", "BLOB References"}) es_free(rs_observe_remove(o, name, 0));
}

error_stack_t *lock_tag(bp_blob_tree_t *tree, const bp_delete_request_t *request) {
  // A request that may wait blocks until the tag is free; one that may not gets code 10019 at
  // once. A null result means the lock is held, and frame relies on that to decide whether to
  // unlock.
  if (request->wait != 0) return bp_blob_tree_lock_tag(tree, request->tag.bytes, BP_BLOB_LOCK_DELETE);
  bool locked = false;
  error_stack_t *e = bp_blob_tree_try_lock_tag(tree, request->tag.bytes, BP_BLOB_LOCK_DELETE, &locked);
  if (e == nullptr && !locked) e = es_new(10019, "BLOB is in use by another operation.");
  return e;
}

error_stack_t *not_found(const char *reference, const bp_blob_tag_t *tag) {
  error_stack_t *e = es_new(5, "Internal reference #%s.", reference);
  bp_error_add_blob_not_found(e, tag);
  return e;
}

// The common frame of both entry points: operation, observations, the
// Delete lock and the query; body runs with the BLOB's references.
template <typename Body>
error_stack_t *frame(bp_transaction_t *t, log_t *log, const bp_delete_request_t *request, const char *amount,
                     const char *missing_reference, const char *context, Body body) {
  error_stack_t *e = bp_delete_start_operation(t, log);
  if (e != nullptr) return e;
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  bp_blob_tree_t *tree = bp_vuridodid_get_blob_tree(v);
  observe_t *o = bp_transaction_get_observe(t);
  const std::string tag = tag_hex(&request->tag);
  set_observation(o, "BLOB Tag", tag);
  set_observation(o, "Deletion Amount", amount);
  e = lock_tag(tree, request);
  // Remembered separately because e is overwritten by the query and the body, and a tag whose lock
  // was not obtained must not be unlocked.
  const bool locked = e == nullptr;
  bp_blob_query_t q{};
  if (e == nullptr) e = bp_blob_tree_query_blob(tree, request->tag.bytes, BP_BLOB_LOCK_UNLOCKED, log, &q);
  if (e == nullptr) {
    set_observation(o, "BLOB References", std::to_string(q.reference_count));
    // An unknown tag ends here with code 5, before the body runs. A tag that is found with
    // reference count 0 does reach the body, which removes the leftover record.
    if (!q.found) e = not_found(missing_reference, &request->tag);
  }
  if (e == nullptr) e = body(v, tree, q.reference_count);
  if (e != nullptr) es_add(e, context, tag.c_str());
  // From here on every path gives back what was taken: the observations, the tag lock if held, and
  // last the operation, so that the lock is released while the operation is still open.
  remove_observations(o);
  if (locked) bp_blob_tree_unlock_tag(tree, request->tag.bytes, BP_BLOB_LOCK_DELETE);
  bp_transaction_finish_operation(t);
  return e;
}

void reverse_of(bp_vuridodid_t *v, log_t *log, const bp_blob_t *b, uint32_t n, bool whole,
                bp_operation_statistics_t *operation) {
  bp_delete_reverse_statistics(v, log, n, bp_blob_get_blocklet_count(b), bp_blob_get_length(b), bp_blob_get_flags(b),
                               bp_blob_get_meta_data_count(b), bp_blob_get_length_difference(b),
                               bp_blob_get_nonlinear_count(b), whole, operation);
}

}  // namespace

error_stack_t *bp_delete_start_operation(bp_transaction_t *transaction, log_t *log) {
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(transaction);
  // Without reference counts a delete could not tell when a blocklet is unused, so it is refused
  // with code 7 before an operation starts. On an error from here the caller has no operation to
  // finish.
  if (bp_vuridodid_get_setting(v, BP_SETTING_REFERENCE_COUNTING) != 1) {
    error_stack_t *e = es_new(7, "Internal reference #843F0B82.");
    es_add(e, "Delete is not supported when reference counting is disabled.");
    return e;
  }
  error_stack_t *e = bp_transaction_start_operation(transaction, log, 1, 0, BP_TRANSACTION_WAIT);
  if (e == nullptr) bp_statistics_add(bp_vuridodid_get_statistics(v), log, BP_STAT_OP_DELETE_BLOB_COUNT, 1);
  return e;
}

error_stack_t *bp_delete_blob(bp_transaction_t *transaction, log_t *log, const bp_delete_request_t *request,
                              bp_operation_statistics_t *operation) {
  // references must be at least 1. Unless reclaiming is deferred, the call also needs compaction
  // and is refused with code 17 while that is disabled, before anything is locked or changed.
  RS_ASSERT(request->references != 0, "Reference count is zero.");
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(transaction);
  if (request->defer_reclaim == 0 && bp_states_get(bp_vuridodid_get_states(v), BP_STATES_COMPACT_DISABLED) == 1)
    return es_new(17, "Compact operations are temporarily unavailable.");
  if (bp_vuridodid_get_mode_flag(v) != 0)
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Deleting %u BLOB %s.", request->references, tag_hex(&request->tag).c_str());
  auto body = [&](bp_vuridodid_t *, bp_blob_tree_t *tree, uint32_t r) -> error_stack_t * {
    // Asking for more than the BLOB has is refused as a whole, with nothing taken. A count of 0 is
    // let through so that the loop can remove the record; the call then ends as not found.
    if (r > 0 && r < request->references) {
      error_stack_t *e = es_new(8, "Internal reference #70A670D8.");
      es_add(e, "The delete reference count argument is higher than the BLOB reference count.");
      return e;
    }
    // At or above the tenure threshold the count is no longer changed: the delete reports success
    // and leaves the BLOB as it is.
    if (r >= static_cast<uint64_t>(bp_vuridodid_get_setting(v, BP_SETTING_BLOB_TENURE_THRESHOLD))) return nullptr;
    bp_session_journal_t *journal = bp_transaction_get_session_journal(transaction);
    bp_cluster_view_t *view = bp_transaction_get_cluster_view(transaction);
    error_stack_t *e = bp_session_journal_open_blob(journal, log, &request->tag);
    uint32_t a = request->references;
    // One tag may have several records, and the loop uses them up in turn. With 5 references to
    // delete and records of 3 and 4, the first gives 3 and is deleted, and the second gives the
    // other 2, keeping 2 references and all of its blocklet references.
    while (e == nullptr && a > 0) {
      bp_blob_t *b = nullptr;
      bool unavailable = false;
      e = bp_blob_tree_open_blob(tree, request->tag.bytes, BP_BLOB_LOCK_UNLOCKED, false, 0, log, &unavailable, &b);
      if (e != nullptr) break;
      if (b == nullptr) {
        // The query promised references but no record is left to supply them, which is an internal
        // error. With r at 0 the loop simply ends and the not-found error follows below.
        if (r != 0) e = es_new(1, "Internal reference #10982C8C.");
        break;
      }
      const uint32_t count = bp_blob_get_reference_count(b);
      const uint32_t d = std::min(a, count);
      a -= d;
      uint32_t drop = 0;
      if (count > 0) {
        // Blocklet references belong to the record as a whole: they go only with its last BLOB
        // reference, and then all at once.
        drop = d < count ? 0 : bp_blob_get_blocklet_reference_count(b);
        bp_blob_subtract_reference_counts(b, d, drop);
        // The record's own counts are lowered already; setting drop to 0 only keeps the clusters'
        // counts from being touched for a BLOB with this flag.
        if (bp_blob_has_flag(b, BP_BLOB_FLAG_REFERENCES_REQUIRED)) drop = 0;
      }
      // Saved before the clusters change, so a failed save leaves the blocklets' references in
      // place.
      e = bp_blob_save(b, log);
      if (e == nullptr && drop != 0)
        e = bp_delete_blocklets(v, view, journal, b, 0, bp_blob_get_blocklet_count(b), d, drop,
                                request->defer_reclaim != 0, false, false, operation, log);
      // Takes the statistics from the BLOB's own totals, which is why bp_delete_blocklets is
      // called above without applying any. A record found at count 0 has d of 0 and changes none.
      if (e == nullptr && d != 0) reverse_of(v, log, b, d, d >= count, operation);
      if (bp_blob_get_reference_count(b) == 0) {
        // Its blocklet references went with the last BLOB reference.
        RS_ASSERT(bp_blob_get_blocklet_reference_count(b) == 0, "BLOB with no reference count owns blocklets.");
        // After a cancellation the references not dropped have moved to a BLOB of their own, so
        // this record can go. Any other error keeps it. The cancellation stays in e and ends the
        // loop.
        if (e == nullptr || es_get_code(e) == 10017) e = es_merge(e, bp_blob_tree_delete_blob(tree, b, log));
      }
      bp_blob_destroy(b);
      if (count == 0) a = 0;  // a record left at 0: removed, nothing more to take
    }
    e = es_merge(e, bp_session_journal_close_blob(journal, log, &request->tag));
    if (e == nullptr && r == 0) e = not_found("C043AB70", &request->tag);
    return e;
  };
  const std::string amount = std::to_string(request->references);
  return frame(transaction, log, request, amount.c_str(), "C0FE74EE", "Error deleting BLOB %s.", body);
}

error_stack_t *bp_delete_blob_all(bp_transaction_t *transaction, log_t *log, const bp_delete_request_t *request,
                                  bp_operation_statistics_t *operation) {
  if (bp_vuridodid_get_mode_flag(bp_transaction_get_vuridodid(transaction)) != 0)
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Deleting all BLOB %s.", tag_hex(&request->tag).c_str());
  auto body = [&](bp_vuridodid_t *v, bp_blob_tree_t *tree, uint32_t r) -> error_stack_t * {
    bp_session_journal_t *journal = bp_transaction_get_session_journal(transaction);
    bp_cluster_view_t *view = bp_transaction_get_cluster_view(transaction);
    const auto tenure = static_cast<uint64_t>(bp_vuridodid_get_setting(v, BP_SETTING_BLOCKLET_TENURE_THRESHOLD));
    error_stack_t *e = bp_session_journal_open_blob(journal, log, &request->tag);
    // Created only when the journal accepted the BLOB; otherwise it stays null, the loop does not
    // run, and the destroy below is skipped.
    bp_blob_iterator_t *it =
        e == nullptr ? bp_blob_tree_iterate_tag(tree, request->tag.bytes, BP_BLOB_LOCK_UNLOCKED, BP_BLOB_ITERATOR_FORWARD)
                     : nullptr;
    while (e == nullptr) {
      bp_blob_t *b = nullptr;
      e = bp_blob_tree_iterator_next(it, log, &b);
      if (e != nullptr || b == nullptr) break;
      // Both counts are read before they are set to 0, since the blocklet drop and the statistics
      // need the old values.
      const uint32_t count = bp_blob_get_reference_count(b);
      const uint32_t blocklets = bp_blob_get_blocklet_reference_count(b);
      bp_blob_set_reference_counts(b, log, 0, 0);
      error_stack_t *step = bp_blob_save(b, log);
      bool remove = true;
      // At or above the tenure threshold the clusters' counts and the statistics are left alone,
      // and only the BLOB record is removed.
      if (blocklets < tenure) {
        if (step != nullptr && es_get_code(step) != 10017) {
          remove = false;
        } else if (step == nullptr) {
          if (!bp_blob_has_flag(b, BP_BLOB_FLAG_REFERENCES_REQUIRED) && blocklets != 0)
            step = bp_delete_blocklets(v, view, journal, b, 0, bp_blob_get_blocklet_count(b), count, blocklets,
                                       request->defer_reclaim != 0, false, false, operation, log);
          if (step == nullptr) reverse_of(v, log, b, count, true, operation);
          if (step != nullptr && es_get_code(step) != 10017) remove = false;
        }
      }
      // A BLOB whose references could not all go keeps its record; the
      // walk goes on and the first failure is reported.
      e = step;
      if (remove) e = es_merge(e, bp_blob_tree_delete_blob(tree, b, log));
      bp_blob_destroy(b);
    }
    if (it != nullptr) bp_blob_iterator_destroy(it);
    e = es_merge(e, bp_session_journal_close_blob(journal, log, &request->tag));
    if (e == nullptr && r == 0) e = not_found("069A20CC", &request->tag);
    return e;
  };
  return frame(transaction, log, request, "ALL", "2C63ADEC", "Error deleting all BLOB %s.", body);
}

// Drops the references of the whole list for a caller that does not adjust statistics from the
// BLOB's totals: apply_statistics is true, so the amounts met in the walk are subtracted and
// flushed.
error_stack_t *bp_delete_blob_blocklets(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                        bp_session_journal_t *journal, bp_blob_t *blob, uint32_t blob_references,
                                        uint32_t blocklet_references, bool defer_reclaim, bool reverse, log_t *log) {
  return bp_delete_blocklets(vuridodid, view, journal, blob, 0, bp_blob_get_blocklet_count(blob), blob_references,
                             blocklet_references, defer_reclaim, reverse, true, nullptr, log);
}

error_stack_t *bp_delete_blocklets(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                   bp_session_journal_t *journal, bp_blob_t *blob, uint64_t first, uint64_t count,
                                   uint32_t blob_references, uint32_t blocklet_references, bool defer_reclaim,
                                   bool reverse, bool apply_statistics, bp_operation_statistics_t *,
                                   log_t *log) {
  // Besides saving work, this keeps first + count - 1 in the warning below from wrapping when
  // first is 0.
  if (count == 0) return nullptr;
  const auto buffer = static_cast<uint64_t>(bp_vuridodid_get_setting(vuridodid, BP_SETTING_DELETE_BUFFER_SIZE));
  // A pass holds as many records as fit the buffer at 32 bytes each, and at least one, so the
  // division below is never by zero. A buffer of 1048576 bytes gives 32768 records; 100000
  // blocklets then take 4 passes, the last with 1696.
  const uint64_t pass = std::min(count, std::max<uint64_t>(1, buffer / kRecordSize));
  const uint64_t passes = (count + pass - 1) / pass;
  const uint64_t width = bp_blob_get_list_hash_width(blob);
  amounts amount;
  bool missing = false, corrupt = false;
  error_stack_t *e = nullptr;
  bp_blob_blocklet_t *entry = bp_blob_blocklet_create(width);
  std::vector<record> records;
  std::vector<uint8_t> hash(width);
  for (uint64_t p = 0; e == nullptr && !corrupt && p < passes; ++p) {
    const uint64_t at = reverse ? passes - 1 - p : p;
    const uint64_t lo = first + at * pass, hi = std::min(first + count, lo + pass);
    records.clear();
    for (uint64_t i = 0; i < hi - lo; ++i) {
      const uint64_t number = reverse ? hi - 1 - i : lo + i;
      error_stack_t *r = bp_blob_get_blocklet(blob, number, log, entry);
      // A corrupt list does not fail the delete. The records read so far in this pass are still
      // walked, and the loop condition then keeps further passes from starting.
      if (r != nullptr && es_get_code(r) == 6) {
        BP_LOG(log, LOG_LEVEL_WARNING, "Error deleting blocklets, blocklet list corrupt. Ignored.");
        es_free(r);
        corrupt = true;
        break;
      }
      if (r != nullptr) {
        e = r;
        break;
      }
      // A pattern has no cluster and so no count to lower; it is only accounted as input.
      if (bp_blob_blocklet_get_pattern(entry) != 0) {
        amount.account(kOrdinary, bp_blob_blocklet_get_data_length(entry));
        continue;
      }
      bp_blob_blocklet_get_hash(entry, hash.data(), width);
      record rec{bp_blocklet_hash_key_of(hash.data(), width), bp_blob_blocklet_get_cluster(entry), 0, number, number,
                 hash};
      rec.position = bp_cluster_view_header_index_lookup(view, log, rec.cluster);
      if (reverse) {
        // Numbers descend in reverse mode, so the largest first among earlier records of the
        // cluster is the number at which the cluster was first met. It becomes the sort key shared
        // by all of its records.
        for (const record &o : records)
          if (o.cluster == rec.cluster) rec.first = std::max(rec.first, o.first);
      }
      records.push_back(std::move(rec));
    }
    if (e != nullptr) break;
    std::stable_sort(records.begin(), records.end(), reverse ? by_first_descending : by_position);
    std::vector<uint32_t> clusters;
    for (const record &r : records) clusters.push_back(r.cluster);
    // The journal gets each cluster once and in ascending order, while records keeps the order of
    // the walk.
    std::sort(clusters.begin(), clusters.end());
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
    // The passes not started yet, for a cancellation to park.
    const uint64_t rest_from = reverse ? first : hi, rest_to = reverse ? lo : first + count;
    // The clusters are opened in the journal before the first count changes. If that is cancelled,
    // no record has been walked, so the whole pass is parked.
    e = bp_session_journal_open_clusters(journal, log, clusters);
    if (e != nullptr) {
      if (es_get_code(e) == ES_CODE_VD_CANCELLED)
        park(vuridodid, view, blob, records, rest_from, rest_to, blob_references, blocklet_references, log);
      break;
    }
    walk w{vuridodid, view, defer_reclaim, log, &amount, &missing, nullptr, false, {}};
    size_t walked = 0;
    for (; e == nullptr && walked < records.size(); ++walked) {
      // Checked between records, so a cancellation finds each record either fully dropped or
      // untouched.
      error_stack_t *c = bp_check_cancel();
      if (c != nullptr) {
        es_free(c);
        e = cancelled();
        break;
      }
      e = w.one(records[walked], blocklet_references);
      // Leaves walked at the failed record, so that it is parked with the rest if the error is a
      // cancellation.
      if (e != nullptr) break;
    }
    // Runs after errors too, because the walk may still have a cluster checked out. It must come
    // before the journal closes the clusters, as it still changes them.
    e = es_merge(e, w.finish());
    e = es_merge(e, bp_session_journal_close_clusters(journal, log, clusters));
    if (e != nullptr && es_get_code(e) == ES_CODE_VD_CANCELLED) {
      // Empty when the cancellation came from finish or from the journal after the last record;
      // park then appends only the passes not started.
      std::vector<record> rest(records.begin() + static_cast<long>(std::min(walked, records.size())), records.end());
      park(vuridodid, view, blob, std::move(rest), rest_from, rest_to, blob_references, blocklet_references, log);
    }
  }
  bp_blob_blocklet_destroy(entry);
  if (missing) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Error deleting BLOB %s blocklets %lu-%lu, some blocklets were missing. Ignored.",
           hex(bp_blob_get_tag(blob), bp_blob_get_tag_width(blob)).c_str(), static_cast<unsigned long>(first),
           static_cast<unsigned long>(first + count - 1));
  }
  if (apply_statistics && e == nullptr) {
    // The walk met each blocklet once, but the input statistics count it per BLOB reference: 3
    // references to a blocklet of 8192 bytes take off 24576 bytes and 3 blocklets. A copy held a
    // single reference, so its two entries are not multiplied.
    for (int i = kInputBytes; i <= kFilteredBlocklets; ++i) amount.list[i].value *= blob_references;
    bp_statistics_subtract_list(bp_vuridodid_get_statistics(vuridodid), log, amount.list);
    e = bp_flush_statistics(vuridodid, log);
  }
  return e;
}

void bp_delete_reverse_statistics(bp_vuridodid_t *vuridodid, log_t *log, uint32_t references,
                                  uint64_t blocklet_count, uint64_t length, uint32_t flags,
                                  uint64_t meta_data_count, uint64_t length_difference, uint64_t non_linear_count,
                                  bool whole, bp_operation_statistics_t *operation) {
  const uint64_t n = references;
  const uint64_t bytes = length * n;
  if (operation != nullptr) {
    // The caller's operation statistics receive the bytes only while the state has this value;
    // with any other value they are initialised again instead.
    if (bp_states_get(bp_vuridodid_get_states(vuridodid), BP_STATES_RCVOL_PHASE) == kRcvolInitial)
      bp_operation_statistics_add(operation, bytes, 0, 0);
    else
      bp_operation_statistics_init(operation);
  }
  bp_statistics_t *s = bp_vuridodid_get_statistics(vuridodid);
  bp_statistics_subtract(s, log, BP_STAT_INPUT_BLOCKLETS, static_cast<int64_t>(blocklet_count * n));
  bp_statistics_subtract(s, log, BP_STAT_INPUT_BYTES, static_cast<int64_t>(bytes));
  bp_statistics_subtract(s, log, BP_STAT_FILTERED_BLOCKLETS, static_cast<int64_t>(meta_data_count * n));
  bp_statistics_subtract(s, log, BP_STAT_FILTERED_BYTES, static_cast<int64_t>(length_difference * n));
  bp_statistics_subtract(s, log, BP_STAT_INPUT_BLOBS, static_cast<int64_t>(n));
  if ((flags & BP_BLOB_FLAG_FILTERED) != 0) bp_statistics_subtract(s, log, BP_STAT_FILTERED_BLOBS, static_cast<int64_t>(n));
  // Counted once per BLOB record and not per reference, so it goes down by 1 and only when the
  // record's last reference is taken.
  if ((flags & BP_BLOB_FLAG_BUDGET_LIMITED) != 0 && whole) bp_statistics_subtract(s, log, BP_STAT_BUDGET_LIMITED_BLOBS, 1);
  if ((flags & BP_BLOB_FLAG_NEW_STATS) != 0) {
    // The bucket is chosen by the length of one BLOB, not by bytes, so deleting several references
    // at once lowers the same bucket as deleting them singly.
    bp_statistics_subtract(s, log, bp_statistics_bucket_index(length), static_cast<int64_t>(n));
    bp_statistics_subtract(s, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, static_cast<int64_t>(bytes));
    bp_statistics_subtract(s, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, static_cast<int64_t>(non_linear_count * n));
  }
}
