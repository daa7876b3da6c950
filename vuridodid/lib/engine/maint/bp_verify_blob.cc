// BLOB verification: one instance, one tag, a whole walk, one BLOB on
// request, and the "SBF" job of the verify scrub.
#include "vuridodid/lib/engine/maint/bp_verify_blob.h"

#include <algorithm>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/datetime.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/object/bp_sort_blocklet.h"
#include "vuridodid/lib/engine/maint/bp_verify.h"
#include "vuridodid/lib/engine/maint/bp_verify_statistics.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_blocklet_hash.h"

namespace {

// Null, meaning success, matches no code, so callers can test a result for corruption right after
// a call without a null check of their own.
bool code_is(const error_stack_t *e, int32_t code) { return e != nullptr && es_get_code(e) == code; }

std::string hex(const uint8_t *bytes, uint64_t n) {
  // The buffer has one byte more than the digits need and the resize below drops it: 16 bytes give
  // a 33-byte buffer and a 32-character string.
  std::string s(2 * n + 1, '\0');
  bp_hex_encode(bytes, n, &s[0]);
  s.resize(2 * n);
  return s;
}

error_stack_t *corrupt_error(const char *reference) {
  return es_new(ES_CODE_CORRUPTION, "Internal reference #%s.", reference);
}

// Serves two cases told apart by the reference: the walk met no instance of the tag, or it met
// instances that all have a reference count of zero.
error_stack_t *not_in_vuridodid(const char *reference, const std::string &tag) {
  error_stack_t *e = es_new(ES_CODE_BLOB_NOT_FOUND, "Internal reference #%s.", reference);
  es_add(e, "BLOB %s is not in the vuridodid.", tag.c_str());
  return e;
}

// The records of one batch, walked with one cluster out at a time.
struct batch_walk {
  bp_cluster_view_t *view;
  log_t *log;
  // The two modes exclude each other, as bp_verify_blob_blocklets asserts. With fast, records are
  // looked up only in clusters that the cluster table flags as corrupt, and records of other
  // clusters pass unread. With verify_blocklets, each cluster opened is also verified itself.
  bool fast, verify_blocklets;
  // Owned by the walk while non-null. There is no destructor to return it, so whoever drives the
  // walk must call check_in() after the last record, also when the walk ended early.
  bp_cluster_t *held = nullptr;
  uint32_t visited = 0;     // the cluster of the records now looked up
  bool look_up = false;     // whether they are

  error_stack_t *check_in() {
    if (held == nullptr) return nullptr;
    bp_cluster_t *c = held;
    // Cleared before the call, so a check-in that fails is not tried again for the same cluster.
    held = nullptr;
    return bp_cluster_view_check_in(view, log, c);
  }

  // Moves the walk to another cluster, returning the old one first so that at most one is out.
  // Both visited and look_up are set before a step that can fail, so a cluster that cannot be
  // opened is reported once: with three records in an unreadable cluster 7, the first gets the
  // error, and the other two find visited at 7 with look_up false and pass.
  error_stack_t *enter(uint32_t cluster) {
    RS_ASSERT(held == nullptr || bp_cluster_get_number(held) != cluster,
              "Attempting to checkout and verify already checked out cluster.");
    error_stack_t *e = check_in();
    visited = cluster;
    look_up = false;
    // A corrupt check-in costs this cluster's records their look-up; the
    // walk goes on with the next cluster.
    if (e != nullptr) return e;
    if (fast) {
      bool flagged = false;
      e = bp_cluster_view_get_table_flag(view, log, cluster, BP_CLUSTER_FLAGS_CORRUPT, false, &flagged);
      // For an unflagged cluster this returns null with look_up still false, which makes one()
      // accept all its records without a check-out.
      if (e != nullptr || !flagged) return e;
    }
    // The body is asked for only when the blocklets are to be verified below; the look-up by
    // prefix runs without that request.
    const uint32_t flags = BP_CLUSTER_CACHE_REREAD | (verify_blocklets ? static_cast<uint32_t>(BP_CLUSTER_CACHE_BODY) : 0u);
    e = bp_cluster_view_check_out(view, log, cluster, flags, &held);
    if (e != nullptr) return e;
    if (held == nullptr) return corrupt_error("18DE769B");
    // Set only once a cluster is really held, since one() searches held whenever this is true.
    look_up = true;
    if (verify_blocklets) {
      bool corrupt = false;
      e = bp_cluster_view_verify_cluster(view, log, nullptr, held, true, &corrupt);
      // Corruption of the cluster is not yet a finding against the BLOB. It is dropped here and
      // one() judges each record by the damaged flag of its own blocklet, so a bad blocklet that
      // this BLOB does not use does not count against it. Other errors are returned with the
      // cluster still held, and the final check_in() returns it.
      if (code_is(e, ES_CODE_CORRUPTION)) {
        es_free(e);
        e = nullptr;
      }
    }
    return e;
  }

  // One record's finding: null, code 6, or the error that ends the walk.
  error_stack_t *one(const bp_sort_blocklet_t &r) {
    // Tested before enter(), so a number past the end leaves the held cluster and visited as they
    // were. With 40 clusters, a record for 41 is corrupt while one for 40 goes on to the look-up.
    if (r.cluster > bp_cluster_view_get_cluster_count(view, log)) return corrupt_error("670A8097");
    error_stack_t *e = nullptr;
    if (r.cluster != visited) e = enter(r.cluster);
    // Covers both an error from entering the cluster and a cluster whose records are not to be
    // looked up; in the second case e is null and the record passes.
    if (e != nullptr || !look_up || held == nullptr) return e;
    // A negative index means that the cluster does not hold the blocklet the BLOB refers to, which
    // is reported as corruption.
    const int64_t k = bp_cluster_find_blocklet_by_prefix(held, r.hash_prefix);
    if (k < 0) return corrupt_error("18DE769B");
    bp_cluster_blocklet_info_t info{};
    bp_cluster_get_blocklet_info(held, static_cast<uint32_t>(k), &info);
    if ((info.flags & BP_CLUSTER_BLOCKLET_DAMAGED) != 0) return corrupt_error("03A740B8");
    return nullptr;
  }
};

// The cluster-ordered, de-duplicated records of blocklets [from, from+n).
error_stack_t *fill_batch(bp_cluster_view_t *view, log_t *log, bp_blob_t *blob, bp_blob_blocklet_t *entry,
                          uint64_t *at, uint64_t total, uint64_t size, array_t *batch) {
  // The caller passes the same array for each batch, so the records of the previous one must go
  // first.
  array_clear(batch);
  std::vector<uint8_t> hash(bp_blob_get_list_hash_width(blob));
  while (*at < total && array_count(batch) < size) {
    // The position moves on before the fetch and also for skipped blocklets, so it counts
    // blocklets looked at and not records kept. With a total of 10, a size of 4 and patterns at 1
    // and 2, the first batch takes 0, 3, 4 and 5 and leaves *at at 6.
    const uint64_t i = (*at)++;
    error_stack_t *e = bp_blob_get_blocklet(blob, i, log, entry);
    if (e != nullptr) return e;
    // Pattern blocklets get no record, so no cluster is searched for them. A batch made only of
    // patterns stays empty and the walk over it does nothing.
    if (bp_blob_blocklet_get_pattern(entry) != 0 || (bp_blob_blocklet_get_flags(entry) & BP_BLOB_BLOCKLET_PATTERN) != 0)
      continue;
    bp_blob_blocklet_get_hash(entry, hash.data(), hash.size());
    const uint32_t cluster = bp_blob_blocklet_get_cluster(entry);
    bp_sort_blocklet_t r;
    // The key made from the hash is what one() later searches for in the cluster, and the header
    // slot is the leading sort key that the caller asserts.
    bp_sort_blocklet_init(&r, cluster, bp_blocklet_hash_key_of(hash.data(), hash.size()),
                          bp_cluster_view_header_index_lookup(view, log, cluster), i);
    array_append(batch, &r);
  }
  // Sorting brings the records of a cluster together, which lets batch_walk open it once per
  // batch, and puts equal records side by side so that the caller can skip repeats by looking only
  // at the previous one.
  bp_sort_blocklets_by_cluster(batch);
  return nullptr;
}

}  // namespace

// Verifies one BLOB instance in batches of sorted records. Returns null when nothing was found,
// code 6 when the BLOB refers to something missing or damaged, or the error that stopped the walk.
// Code 6 does not stop it, so the remaining blocklets are still visited; only a walk that reached
// the end may change the BLOB's corrupt flag.
error_stack_t *bp_verify_blob_blocklets(bp_vuridodid_t *v, log_t *log, bp_cluster_view_t *view,
                                        bp_statistics_t *statistics, bp_blob_t *blob, bool fast,
                                        bool verify_blocklets) {
  RS_ASSERT(!(fast && verify_blocklets), "verify_blocklets and fast_blob_verify cannot both be set.");
  const uint64_t n = bp_blob_get_blocklet_count(blob);
  // A negative setting is raised to 0 before the cast, since -1 as an unsigned 64-bit value would
  // ask for an enormous buffer.
  const uint64_t size = bp_sort_blocklet_batch_size(
      n, static_cast<uint64_t>(std::max<int64_t>(0, bp_vuridodid_get_setting(v, BP_SETTING_VERIFY_BUFFER_SIZE))));
  // Checked before the statistics are added, so a failure here leaves no counts behind and the
  // flag untouched.
  if (bp_cluster_cache_get_header_log(bp_cluster_view_get_cache(view), log) == nullptr)
    return es_new(10009, "The cluster header log cannot be had.");
  if (statistics != nullptr) bp_verify_add_blob_statistics(blob, log, bp_vuridodid_get_settings(v), statistics);
  error_stack_t *found = nullptr;  // the BLOB's: null or code 6
  array_t *batch = array_new(sizeof(bp_sort_blocklet_t));
  bp_blob_blocklet_t *entry = bp_blob_blocklet_create(bp_blob_get_list_hash_width(blob));
  uint64_t at = 0;
  while (at < n) {
    error_stack_t *e = fill_batch(view, log, blob, entry, &at, n, size, batch);
    if (e != nullptr) {
      found = bp_verify_merge_errors(found, e);
      break;
    }
    // Each batch gets a fresh walk, so a cluster that has records in two batches is entered again
    // in the second.
    batch_walk w{view, log, fast, verify_blocklets};
    error_stack_t *batch_error = nullptr;
    const bp_sort_blocklet_t *previous = nullptr;
    for (uint64_t i = 0; i < array_count(batch); ++i) {
      const auto *r = static_cast<const bp_sort_blocklet_t *>(array_get(batch, i));
      if (previous != nullptr) {
        RS_ASSERT(previous->header_slot < r->header_slot ||
                      (previous->header_slot == r->header_slot &&
                       (previous->cluster < r->cluster ||
                        (previous->cluster == r->cluster && previous->hash_prefix <= r->hash_prefix))),
                  "Not properly sorted.");
        // A blocklet used several times in the BLOB is looked up once per batch. Here previous
        // need not move, because the record equals it in both fields compared.
        if (previous->cluster == r->cluster && previous->hash_prefix == r->hash_prefix) continue;
      }
      previous = r;
      // Merging keeps the first corruption but lets a more serious code replace it, so the test
      // below sees an error that must end the walk even if corruption came first.
      batch_error = bp_verify_merge_errors(batch_error, w.one(*r));
      if (batch_error != nullptr && !code_is(batch_error, ES_CODE_CORRUPTION)) break;
    }
    // Runs also after a break, so the cluster goes back on each path; a check-in error then joins
    // the batch's result.
    batch_error = bp_verify_merge_errors(batch_error, w.check_in());
    found = bp_verify_merge_errors(found, batch_error);
    if (found != nullptr && !code_is(found, ES_CODE_CORRUPTION)) break;
  }
  bp_blob_blocklet_destroy(entry);
  array_free(batch);
  // An unfinished walk proves nothing about the blocklets it did not reach, so the flag keeps its
  // old value.
  if (found != nullptr && !code_is(found, ES_CODE_CORRUPTION)) return found;
  // The flag follows this verify; the BLOB is written only when it changes.
  const bool corrupt = found != nullptr;
  if (bp_blob_has_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT) != corrupt) {
    bp_blob_set_flag(blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, corrupt);
    // If the save fails with another code while found holds code 6, the merge returns the save
    // error, so the caller does not take an unsaved flag for a plain corruption finding.
    found = bp_verify_merge_errors(found, bp_blob_save(blob, log));
  }
  return found;
}

// Verifies the instances stored under one tag, and one intact instance is enough for the tag to
// pass. The lock type also decides what happens to instances without references: with the delete
// lock they are removed, with the write lock they are skipped.
error_stack_t *bp_verify_blob_by_tag(bp_vuridodid_t *v, log_t *log, bp_cluster_view_t *view, const uint8_t *tag,
                                     uint32_t lock_type, bp_statistics_t *statistics, bool fast,
                                     bool verify_blocklets) {
  RS_ASSERT(lock_type == BP_BLOB_LOCK_WRITE || lock_type == BP_BLOB_LOCK_DELETE, "Bad lock type.");
  bp_blob_tree_t *tree = bp_vuridodid_get_blob_tree(v);
  const std::string name = hex(tag, bp_blob_tree_tag_width(tree));
  bp_blob_iterator_t *it = bp_blob_tree_iterate_tag(tree, tag, lock_type, BP_BLOB_ITERATOR_FORWARD);
  if (it == nullptr) return es_new(ES_CODE_INTERNAL, "Error walking the BLOB tree.");
  bp_blob_t *blob = nullptr;
  error_stack_t *result = bp_blob_tree_iterator_next(it, log, &blob);
  if (result == nullptr && blob == nullptr) result = not_in_vuridodid("18F53A20", name);
  uint64_t counted = 0, corrupt = 0;
  bool clean = false;
  // Corruption in one instance does not end the walk, since a later instance may be intact; any
  // other error does.
  while (blob != nullptr && (result == nullptr || code_is(result, ES_CODE_CORRUPTION))) {
    if (statistics != nullptr) {
      bp_statistics_add(statistics, log, BP_STAT_DATA_BLOBS, 1);
      if (bp_blob_has_flag(blob, BP_BLOB_FLAG_FULL_HASH))
        bp_statistics_add(statistics, log, BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
    }
    error_stack_t *e = nullptr;
    // Only referenced instances count, both as candidates for an intact copy and in the totals
    // logged below.
    if (bp_blob_get_reference_count(blob) != 0) {
      counted++;
      e = bp_verify_blob_blocklets(v, log, view, statistics, blob, fast, verify_blocklets);
      if (code_is(e, ES_CODE_CORRUPTION)) corrupt++;
      if (e == nullptr) clean = true;
    } else if (lock_type == BP_BLOB_LOCK_DELETE) {
      e = bp_blob_tree_delete_blob(tree, blob, log);
      if (e == nullptr) BP_LOG(log, LOG_LEVEL_WARNING, "Removed partially deleted BLOB %s.", name.c_str());
    }
    bp_blob_destroy(blob);
    blob = nullptr;
    // The instance's result is merged before the iterator's, so between two corruption errors the
    // one from the instance is kept.
    result = bp_verify_merge_errors(result, e);
    result = bp_verify_merge_errors(result, bp_blob_tree_iterator_next(it, log, &blob));
  }
  // Reached with a BLOB in hand when the iterator delivered the next one but the merged result
  // already forbade going on.
  if (blob != nullptr) bp_blob_destroy(blob);
  if (counted == 0 && result == nullptr) result = not_in_vuridodid("A518C3FD", name);
  if (code_is(result, ES_CODE_CORRUPTION)) {
    // Example: of three instances, the first is corrupt and the second and third verify. The
    // result holds code 6 from the first, clean is true, and the tag counts as good; the debug
    // line below still records 1 of 3.
    if (clean) {
      es_free(result);
      result = nullptr;
    } else {
      BP_LOG(log, LOG_LEVEL_WARNING, "BLOB %s is corrupt. %s", name.c_str(), es_text(result, ES_LAYOUT_LINE));
      bp_blob_iterator_destroy(it);
      return result;
    }
  }
  if (corrupt != 0 && counted > 1)
    BP_LOG(log, LOG_LEVEL_DEBUG, "BLOB %s has %lu corrupt instances out of %lu total.", name.c_str(),
           static_cast<unsigned long>(corrupt), static_cast<unsigned long>(counted));
  bp_blob_iterator_destroy(it);
  return result;
}

// Verifies a single BLOB on request. A corrupt BLOB is not an error to the caller: the return is
// null and *verified stays false, so both must be looked at. A tag that is not found does come
// back as an error.
error_stack_t *bp_verify_blob(bp_transaction_t *t, log_t *log, const uint8_t *tag, bool *verified) {
  *verified = false;
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  const std::string name = hex(tag, bp_blob_tree_tag_width(bp_vuridodid_get_blob_tree(v)));
  error_stack_t *e = bp_verify_refuse_analysis(v);
  if (e == nullptr) e = bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_READ, BP_ACCESS_KIND_ORDINARY,
                                                       BP_TRANSACTION_TRY);
  if (e == nullptr) {
    bp_statistics_add(bp_vuridodid_get_statistics(v), log, BP_STAT_OP_VERIFY_BLOB_COUNT, 1);
    if (bp_vuridodid_get_mode_flag(v) != 0) BP_LOG(log, LOG_LEVEL_INFORMATION, "Verifying BLOB %s.", name.c_str());
    // The write lock type is passed so that instances without references are left alone, and null
    // statistics keep this request out of the data counts.
    e = bp_verify_blob_by_tag(v, log, bp_transaction_get_cluster_view(t), tag, BP_BLOB_LOCK_WRITE, nullptr, false,
                              true);
    bp_transaction_finish_operation(t);
    if (e == nullptr) *verified = true;
  }
  if (code_is(e, ES_CODE_CORRUPTION)) {
    es_free(e);
    return nullptr;
  }
  if (e != nullptr) es_add(e, "Error verifying BLOB %s.", name.c_str());
  return e;
}

// Walks BLOB headers and verifies each new tag through bp_verify_blob_by_tag. Corrupt tags only
// turn *status to corrupt and the walk goes on, so a null return has to be read together with the
// status.
error_stack_t *bp_verify_blob_lists(bp_vuridodid_t *v, log_t *log, bp_cluster_view_t *view, bp_blob_iterator_t *it,
                                    uint32_t lock_type, bp_statistics_t *statistics, observe_t *observe,
                                    int32_t *status, bool fast) {
  rs_progress_t *progress =
      bp_progress_create(log, "Verifying BLOBs' blocklet lists", bp_blob_iterator_estimate(it), observe);
  bp_progress_start(progress);
  *status = BP_VERIFY_OK;
  // The refusal applies to the full verify only. With an error here the loop body does not run,
  // but the progress is still completed with that error.
  error_stack_t *e = fast ? nullptr : bp_verify_refuse_analysis(v);
  std::vector<uint8_t> last;
  for (uint64_t k = 1; e == nullptr; ++k) {
    bp_blob_header_t *header = nullptr;
    e = bp_blob_iterator_next_header(it, log, &header, nullptr);
    if (e != nullptr || header == nullptr) break;
    const uint8_t *tag = bp_blob_header_get_tag(header);
    const uint64_t width = bp_blob_iterator_tag_width(it);
    // Every instance of a tag is verified with its first.
    const bool seen = last.size() == width && std::equal(last.begin(), last.end(), tag);
    if (!seen) {
      // The tag is copied because it is compared with the next header's, after this header has
      // been destroyed. Only the preceding tag is remembered, so skipping repeats relies on the
      // iterator giving instances of a tag one after another.
      last.assign(tag, tag + width);
      e = bp_verify_blob_by_tag(v, log, view, last.data(), lock_type, statistics, fast, false);
    }
    bp_blob_header_destroy(header);
    if (code_is(e, ES_CODE_CORRUPTION)) {
      *status = BP_VERIFY_CORRUPT;
      es_free(e);
      e = nullptr;
    } else if (code_is(e, ES_CODE_BLOB_NOT_FOUND)) {
      // A tag whose instances all have no references yields not-found, which is no damage, so
      // neither the status nor the walk is affected.
      es_free(e);
      e = nullptr;
    }
    // An error from the progress update ends the loop like a verify error. The count passed is of
    // headers, including repeats that were skipped.
    if (e == nullptr) e = bp_progress_update(progress, k, log);
  }
  bp_progress_complete(progress, e);
  bp_progress_destroy(progress);
  return e;
}

// --- type 3 ------------------------------------------------------------------------

namespace {

// Turns the queue's untyped handle into the job; both magic values must match, so a handle of
// another kind is stopped here.
bp_verify_blobs_t *sbf(void *h) {
  auto *j = static_cast<bp_verify_blobs_t *>(h);
  RS_ASSERT(j != nullptr && j->magic1 == BP_VERIFY_BLOBS_MAGIC1 && j->magic2 == BP_VERIFY_BLOBS_MAGIC2,
            "Bad verify BLOBs job.");
  return j;
}

const char *kind(const bp_verify_blobs_t *j) { return j->recovery != 0 ? "recovery" : "non-recovery"; }

// A recovery job walks only what the master journal's iterator yields, the other kind walks the
// whole tree. Both start at the given tag.
bp_blob_iterator_t *iterate(const bp_verify_blobs_t *j, const uint8_t *from, uint32_t lock_type) {
  bp_blob_tree_t *tree = bp_vuridodid_get_blob_tree(j->vuridodid);
  return j->recovery != 0 ? bp_blob_tree_iterate_journal(tree, bp_vuridodid_get_master_journal(j->vuridodid), from,
                                                         lock_type)
                          : bp_blob_tree_iterate_all(tree, from, lock_type);
}

// One batch from the next tag; *more when a tag is left for the next step.
error_stack_t *verify_batch(bp_verify_blobs_t *j, uint64_t *count, bool *more) {
  *more = false;
  bp_vuridodid_t *v = j->vuridodid;
  // A negative setting becomes 0, and the assertion then rejects it: with 0 the loop below would
  // stop at the first BLOB of each step and make no progress.
  const auto batch = static_cast<uint64_t>(std::max<int64_t>(0, bp_vuridodid_get_setting(v, BP_SETTING_VERIFY_BLOBS_BATCH_SIZE)));
  RS_ASSERT(batch != 0, "Non-zero batch size.");
  bp_blob_iterator_t *it = iterate(j, j->next_tag.data(), BP_BLOB_LOCK_WRITE);
  // Cleared once the iterator exists, so that afterwards a non-empty tag means exactly that a
  // further step is needed.
  j->next_tag.clear();
  if (it == nullptr) return es_new(ES_CODE_INTERNAL, "Error walking the BLOB tree.");
  bp_cluster_view_t *view = bp_transaction_get_cluster_view(j->transaction);
  std::vector<uint8_t> remembered;
  error_stack_t *e = nullptr;
  uint64_t c = 0;
  for (;;) {
    bp_blob_t *b = nullptr;
    e = bp_blob_tree_iterator_next(it, j->log, &b);
    if (e != nullptr || b == nullptr) break;
    const uint8_t *tag = bp_blob_get_tag(b);
    const uint64_t width = bp_blob_get_tag_width(b);
    // Remembers the tag of the instance that fills the batch, so the batch can run over its size
    // to finish that tag. With a size of 2 and tags A, B, B, C, the third instance is still
    // verified, C becomes next_tag and the count is 3. Stopping inside B would make the next step,
    // which resumes by tag, start B again.
    if (c + 1 == batch) remembered.assign(tag, tag + width);
    if (c >= batch && !(remembered.size() == width && std::equal(remembered.begin(), remembered.end(), tag))) {
      j->next_tag.assign(tag, tag + width);
      bp_blob_destroy(b);
      *more = true;
      break;
    }
    // Each instance is verified by itself in fast mode, so here an intact instance does not make
    // up for a corrupt one; the finding goes to the log and to the BLOB's flag.
    e = bp_verify_blob_blocklets(v, j->log, view, nullptr, b, true, false);
    bp_blob_destroy(b);
    c++;
    if (code_is(e, ES_CODE_CORRUPTION)) {
      BP_LOG(j->log, LOG_LEVEL_ERROR, "%s", es_text(e, ES_LAYOUT_LINE));
      es_free(e);
      e = nullptr;
    }
    if (e != nullptr) break;
  }
  RS_ASSERT(e != nullptr || (*more == !j->next_tag.empty()), "Contract violation from verify_loop().");
  bp_blob_iterator_destroy(it);
  *count = c;
  return e;
}

// Runs one step of the job: the first step sets up the transaction, then each step verifies one
// batch and tells the queue whether to come back. The mutex is held for the whole step, which
// guards next_tag, the counters and the transaction.
uint32_t sbf_execute(void *handle, log_t *) {
  bp_verify_blobs_t *j = sbf(handle);
  std::lock_guard<std::mutex> lock(j->mutex);
  if (j->completed != 0) return BP_WORK_COMPLETED;
  // At least 1, since with 0 the test below would answer would-block on every call and the job
  // would not begin.
  const auto threads = static_cast<uint64_t>(
      std::max<int64_t>(1, bp_vuridodid_get_setting(j->vuridodid, BP_SETTING_VERIFY_BLOBS_THREAD_COUNT)));
  if (j->active >= threads) return BP_WORK_WOULD_BLOCK;
  j->active += 1;
  bp_vuridodid_t *v = j->vuridodid;
  error_stack_t *e = nullptr;
  if (j->started == 0) {
    e = bp_transaction_create(v, j->log, &j->transaction);
    if (e == nullptr) {
      BP_LOG(j->log, LOG_LEVEL_INFORMATION, "Verify BLOBs (%s) has started.", kind(j));
      bp_states_set(bp_vuridodid_get_states(v), BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME, datetime_now_packed());
      // Sized to the tag width because verify_batch passes the raw bytes to the iterator as its
      // starting tag.
      j->next_tag.assign(bp_blob_tree_tag_width(bp_vuridodid_get_blob_tree(v)), 0);
      j->started = 1;
    }
  }
  uint64_t c = 0;
  bool more = false;
  if (e == nullptr) {
    // Access is taken and given back for each batch, so the job does not hold it between steps. An
    // error in getting it completes the job just as an error from the batch does.
    e = bp_transaction_start_operation(j->transaction, j->log, BP_ACCESS_SHARED_READ, BP_ACCESS_KIND_ORDINARY,
                                       j->recovery != 0 ? BP_TRANSACTION_WAIT : BP_TRANSACTION_TRY);
    if (e == nullptr) {
      e = verify_batch(j, &c, &more);
      bp_transaction_finish_operation(j->transaction);
    }
  }
  j->verified += c;
  const uint64_t left = j->remaining;
  // The starting value was an estimate, so the subtraction stops at zero: 10 left and 12 verified
  // gives 0 and not a wrapped unsigned number.
  j->remaining = left > c ? left - c : 0;
  if (e != nullptr) {
    j->completed = 1;
    es_add(e, "Verify BLOBs error reported.");
    if (j->error != nullptr) {
      bp_work_entry_log_error(e, j->log);
    } else {
      // The job keeps the error until sbf_release frees it, because a job merged in later has its
      // waiters passed on together with this error.
      j->error = e;
      bp_work_entry_set_error(e, &j->waiters, j->log);
    }
  } else if (!more) {
    j->completed = 1;
  } else {
    RS_ASSERT(j->completed == 0, "Verify BLOBs status is set to complete.");
  }
  j->active -= 1;
  return j->completed != 0 ? BP_WORK_COMPLETED : BP_WORK_CONTINUE;
}

void sbf_progress(void *handle, uint64_t *done, uint64_t *remaining) {
  bp_verify_blobs_t *j = sbf(handle);
  *done = j->verified;
  *remaining = j->remaining;
}

// Jobs of the same kind compare as equal however far they have got. Different kinds are ordered by
// address, which only has to give opposite answers when the arguments are swapped.
int sbf_compare(void *queued, void *added) {
  const bp_verify_blobs_t *a = sbf(queued), *b = sbf(added);
  if (a->recovery == b->recovery) return 0;
  return a < b ? -1 : 1;
}

void sbf_merge(void *queued, void *added) {
  bp_verify_blobs_t *old = sbf(queued), *fresh = sbf(added);
  // The waiters of the added job move to the queued one under the queued job's mutex, so its error
  // cannot change during the handover. The added job's list is then emptied, as those waiters are
  // no longer its own.
  bp_work_entry_merge_waiters(&fresh->waiters, &old->mutex, old->error, &old->waiters);
  fresh->waiters.clear();
}

void sbf_release(void *handle, log_t *) {
  bp_verify_blobs_t *j = sbf(handle);
  RS_ASSERT(j->active == 0, "Threads remain at destruction.");
  if (j->started != 0) {
    BP_LOG(j->log, LOG_LEVEL_INFORMATION, "Verify BLOBs (%s) is finished.", kind(j));
    // A job released before its end, or after an error, logs that it is finished but leaves the
    // finished time as it was, so that time marks complete runs only.
    if (j->completed != 0 && j->error == nullptr)
      bp_states_set(bp_vuridodid_get_states(j->vuridodid), BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME,
                    datetime_now_packed());
  }
  // Null when the job was released before its first step or when creating the transaction failed.
  if (j->transaction != nullptr) {
    error_stack_t *e = bp_transaction_destroy(j->transaction, j->log);
    if (e != nullptr) {
      BP_LOG(j->log, LOG_LEVEL_ERROR, "Failed to destroy verify BLOBs transaction. %s", es_text(e, ES_LAYOUT_LINE));
      es_free(e);
    }
  }
  es_free(j->error);
  // Overwritten before the delete, so that a stale handle has a chance of failing the check in
  // sbf().
  j->magic1 = BP_VERIFY_BLOBS_MAGIC1_DEAD;
  j->magic2 = BP_VERIFY_BLOBS_MAGIC2_DEAD;
  delete j;
}

}  // namespace

// The initialiser is positional: execute, progress, compare, merge and release must stay in this
// order.
const bp_work_routines_t bp_verify_blobs_routines = {sbf_execute, sbf_progress, sbf_compare, sbf_merge, sbf_release};

// Builds the job without starting it; the transaction is made in the first step of sbf_execute,
// and the caller gets the job through *out.
error_stack_t *bp_verify_blobs_create(bp_vuridodid_t *v, bool recovery, log_t *log, error_stack_t **slot,
                                      bp_verify_blobs_t **out) {
  RS_ASSERT(out != nullptr, "pp_verify_blobs is NULL.");
  auto *j = new bp_verify_blobs_t{};
  j->magic1 = BP_VERIFY_BLOBS_MAGIC1;
  j->magic2 = BP_VERIFY_BLOBS_MAGIC2;
  j->recovery = recovery ? 1 : 0;
  j->vuridodid = v;
  j->log = log;
  j->waiters = bp_work_entry_waiters_from(slot);
  // Opened only for the estimate and closed at once, hence unlocked and with no starting tag. The
  // recovery flag and the vuridodid must already be set, because iterate() reads both. If no
  // iterator can be had, the estimate is 0 and the creation still succeeds.
  bp_blob_iterator_t *it = iterate(j, nullptr, BP_BLOB_LOCK_UNLOCKED);
  j->remaining = it != nullptr ? bp_blob_iterator_estimate(it) : 0;
  if (it != nullptr) bp_blob_iterator_destroy(it);
  *out = j;
  return nullptr;
}
