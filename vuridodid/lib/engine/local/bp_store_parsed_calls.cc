// The store calls of a local parsed store: data, new, runs, hashes, at a
// cluster, sequences, presence, finish and cancel.
// Part of the local parsed store (see bp_store_parsed.h).
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

#include "vuridodid/lib/engine/local/bp_store_parsed_internal.h"

using namespace bp_store_parsed_internal;  // the pieces' shared helpers

// ---- Store calls.

namespace {

// Widens the search step by step: pattern, current clusters, index, view, index on disk, and a new
// copy when none of them matches. With known_new the view and disk steps are skipped, except that
// an excluded hash is looked up in the view alone, with no cycle lock.
error_stack_t *store_with_data(store_t *s, log_t *log, const bp_parsed_blocklet_t *given, bool known_new) {
  usable(s);
  error_stack_t *e = progress_check(s, log, given->length);
  if (e != nullptr) return e;
  if (as_pattern(s, given)) return store_pattern(s, log, given);
  // A working copy, because the collided flag may have to be added below and the caller's blocklet
  // is const.
  bp_parsed_blocklet_t b = *given;
  const bool excluded = bp_index_is_excluded_hash(s->index, b.hash.bytes);
  // A cluster kept by an earlier presence query goes back first, so matching starts from the
  // matched or write slot.
  e = give_back(s, log, &s->presence);
  if (e != nullptr) return e;
  if (is_meta(&b)) s->meta_seen = true;
  bool matched = false, limited = false;
  e = match_current(s, log, &b, true, &matched, &limited);
  // No cycle is locked yet, so this return has nothing to unlock.
  if (e != nullptr || matched) return e;
  bp_cycle_lock_t lock{};
  if (s->options.skip_deduplication != 0) return write_new(s, log, &b, &lock, false, true, limited, true);
  bool collision = false, found = false, denied = false;
  if (!limited) {
    if (known_new && excluded) {
      e = lookup_data(s, log, VIEW, &b, &lock, nullptr, &found, &collision, &denied);
    } else {
      // If the cycle is contended, lock_cycle empties the slots before it waits, so a cluster held
      // before this call may be checked in after it.
      e = lock_cycle(s, log, b.hash.bytes, &lock);
      uint32_t state = BP_BLOCKLET_MATCHER_ABSENT;
      if (e == nullptr) e = lookup_data(s, log, INDEX, &b, &lock, &state, &found, &collision, &denied);
      RS_ASSERT(e != nullptr || state <= BP_BLOCKLET_MATCHER_UNKNOWN, "Unknown index return code.");
      if (e == nullptr && !found && !known_new) {
        // Each lookup reports into its own variable and the results are or-ed, so a collision seen
        // in the index is not lost when the view reports none.
        bool view_collision = false;
        e = lookup_data(s, log, VIEW, &b, &lock, nullptr, &found, &view_collision, &denied);
        collision = collision || view_collision;
        // The disk is read only when the index answered UNKNOWN. ABSENT is taken as final, which
        // spares new data the extra read.
        if (e == nullptr && !found && state == BP_BLOCKLET_MATCHER_UNKNOWN) {
          if (bp_blob_budget_allowed(s->budget, BP_BLOB_BUDGET_CLUSTER_HEADER_READS)) {
            bool disk_collision = false;
            e = lookup_data(s, log, INDEX_ON_DISK, &b, &lock, nullptr, &found, &disk_collision, &denied);
            collision = collision || disk_collision;
          } else {
            count_stat(s, log, BP_STAT_BUDGET_DENIED_INDEX_LOOKUP, 1);
            limited = true;
          }
        }
      }
    }
  }
  // A match the budget kept out makes the new copy budget limited too.
  if (denied) limited = true;
  // When match_current already set limited, the lookups were skipped and no cycle was locked, so
  // insert comes out false. When the budget denied a match later, the lock is held and insert can
  // still be true although the copy is budget limited.
  if (e == nullptr && !found) {
    if (collision) b.flags |= BP_PARSED_BLOCKLET_COLLIDED;
    const bool insert = bp_cycle_lock_is_locked(&lock) && !known_new;
    e = write_new(s, log, &b, &lock, insert, excluded, limited, false);
  }
  // Reached after errors too. unlock_cycle does nothing for a lock that was not taken.
  unlock_cycle(s, log, &lock);
  return e;
}

// The checks act through RS_ASSERT and the result is always null, which is why the callers ignore
// it. The size check guards the indexing: with another element size, blocklets[1] would not point
// at the caller's second entry.
error_stack_t *check_sequence(const bp_parsed_blocklet_t *blocklets, uint64_t count, uint64_t element_size) {
  RS_ASSERT(blocklets != nullptr && count > 0, "Empty blocklet array passed in.");
  RS_ASSERT(element_size == sizeof(bp_parsed_blocklet_t), "Invalid blocklet array size.");
  return nullptr;
}

}  // namespace

namespace bp_store_parsed_internal {

// Clusters, view and the allocated numbers; the first error is kept.
error_stack_t *finishing_flush(store_t *s, log_t *log) {
  // The slots go back before the view is flushed, so that the flush covers the clusters this store
  // still held. The later steps run even after an error.
  error_stack_t *e = flush_current(s, log);
  e = es_merge(e, bp_cluster_view_flush(s->view, log));
  e = es_merge(e, bp_cluster_view_release_allocated(s->view, log));
  return e;
}

}  // namespace bp_store_parsed_internal

namespace {

// Every reference the BLOB's blocklets added is taken back.
error_stack_t *drop_references(store_t *s, log_t *log) {
  if (!s->reference_counting) return nullptr;
  const uint64_t n = bp_blob_get_blocklet_count(s->blob);
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(s->blob);
  error_stack_t *e = nullptr;
  // The zero bytes give the hash its width once, before the loop. The loop then overwrites the
  // value for each entry it looks up.
  const std::vector<uint8_t> zero(width_of(s), 0);
  bp_blocklet_hash_t hash;
  bp_blocklet_hash_init(&hash, zero.data(), zero.size());
  for (uint64_t i = 0; i < n && e == nullptr; i++) {
    e = bp_blob_get_blocklet(s->blob, i, log, entry);
    if (e != nullptr) break;
    const uint32_t number = bp_blob_blocklet_get_cluster(entry);
    if (number == 0 || bp_blob_blocklet_has_flag(entry, BP_STORE_PARSED_ENTRY_PATTERN)) continue;
    bp_blob_blocklet_get_hash(entry, hash.bytes, hash.width);
    bp_cluster_t *c = nullptr;
    e = bp_cluster_view_check_out(s->view, log, number, 0, &c);
    if (e != nullptr) break;
    const int64_t k = bp_cluster_find_blocklet(c, &hash);
    // The decrement is made per BLOB entry, not per distinct blocklet: one that three entries name
    // is looked up and decremented three times, by s->d each. If the hash is not found, the
    // cluster is still checked in.
    if (k >= 0) bp_cluster_decrement_reference_count(log, c, s->statistics, static_cast<uint32_t>(k), s->d, nullptr);
    e = bp_cluster_view_check_in(s->view, log, c);
  }
  bp_blob_blocklet_destroy(entry);
  return e;
}

}  // namespace

namespace bp_store_parsed_internal {

error_stack_t *cancel_blob(store_t *s, log_t *log) {
  // The slots, the view and the cache queue are emptied before references are taken back, since
  // drop_references checks the clusters out again through the view.
  error_stack_t *e = flush_current(s, log);
  e = es_merge(e, bp_cluster_view_flush(s->view, log));
  e = es_merge(e, bp_cluster_cache_flush_queue(bp_cluster_view_get_cache(s->view), log));
  // Error 10014 is dropped and the cancel goes on. After another error the BLOB and its references
  // stay and finished is not set, so a repeated cancel starts again from the top.
  if (e != nullptr && es_get_code(e) != 10014) return e;
  es_free(e);
  // Must come before bp_blob_delete, because the references to take back are read from the BLOB's
  // own blocklet entries.
  e = drop_references(s, log);
  e = es_merge(e, bp_blob_delete(s->blob, log));
  // A second flush, because taking back the references changed clusters after the first one.
  e = es_merge(e, bp_cluster_view_flush(s->view, log));
  e = es_merge(e, bp_cluster_view_release_allocated(s->view, log));
  s->finished = true;
  return e;
}

}  // namespace bp_store_parsed_internal

// ---- Store calls.

error_stack_t *bp_store_parsed_data(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *b) {
  bp_store_parsed_check(s);
  return failed(s, log, store_with_data(s, log, b, false));
}

// The caller's word that the blocklet is new only shortens the search: a hash that is not excluded
// is still looked up in the index, so a copy found there is referenced instead of written again.
error_stack_t *bp_store_parsed_new(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *b) {
  bp_store_parsed_check(s);
  return failed(s, log, store_with_data(s, log, b, true));
}

// *stored counts the leading blocklets that succeeded. If the third of five fails, it is 2 and the
// last two are not tried.
error_stack_t *bp_store_parsed_data_run(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *blocklets,
                                        uint64_t count, uint64_t *stored) {
  bp_store_parsed_check(s);
  return data_run(s, blocklets, count, stored,
                  [s, log](const bp_parsed_blocklet_t *b) { return bp_store_parsed_data(s, log, b); });
}

namespace {

// Works from the hash without data, so a miss cannot be written here. It returns null with *stored
// false, which tells the caller to supply the data. The hinted cluster is tried before the wider
// lookups.
error_stack_t *store_hash(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, uint32_t hint, bool *stored) {
  error_stack_t *e = progress_check(s, log, b->length);
  if (e != nullptr) return e;
  if (as_pattern(s, b)) {
    *stored = true;
    return store_pattern(s, log, b);
  }
  bool matched = false, limited = false;
  e = match_current(s, log, b, false, &matched, &limited);
  if (e != nullptr || matched) {
    *stored = matched;
    return e;
  }
  if (hint != 0 && !limited) {
    if (bp_blob_budget_contains_cluster(s->budget, hint)) {
      e = check_out_as_matched(s, log, hint);
      if (e != nullptr) return e;
      // The prefix only picks a candidate, as different hashes can share one. The matcher check
      // gets the full hash and the length to confirm it.
      const int64_t i = bp_cluster_find_blocklet_by_prefix(s->matched.cluster, bp_cycle_lock_prefix(b->hash.bytes));
      bool collision = false;
      if (i >= 0 && bp_blocklet_matcher_check_blocklet(log, s->statistics, s->matched.cluster, static_cast<uint32_t>(i),
                                                       &b->hash, b->length, width_of(s),
                                                       BP_BLOCKLET_MATCHER_COPY_NONE, false, &collision)) {
        // This path took no cycle lock, so reference gets an unlocked one.
        bp_cycle_lock_t none{};
        *stored = true;
        return reference(s, log, b, &s->matched, static_cast<uint32_t>(i), &none);
      }
    } else {
      count_stat(s, log, BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
      limited = true;
    }
  }
  // Out of budget: the lookups are skipped, and the caller sees a plain miss rather than an error.
  if (limited) return nullptr;
  bool found = false, collision = false;
  bp_cycle_lock_t lock{};
  // The view is asked first because that needs no cycle lock. Only a miss pays for the lock and
  // the index lookup.
  e = lookup_hash(s, log, true, b, &lock, &found, &collision, true);
  if (e == nullptr && !found) {
    e = lock_cycle(s, log, b->hash.bytes, &lock);
    if (e == nullptr) e = lookup_hash(s, log, false, b, &lock, &found, &collision, true);
  }
  unlock_cycle(s, log, &lock);
  *stored = e == nullptr && found;
  return e;
}

}  // namespace

error_stack_t *bp_store_parsed_hash(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *b, uint32_t hint,
                                    bool *stored) {
  bp_store_parsed_check(s);
  *stored = false;
  usable(s);
  RS_ASSERT(s->options.check_data == 0, "I can't check data without the data!");
  RS_ASSERT((b->flags & BP_PARSED_BLOCKLET_COLLIDED) == 0, "Cannot hash-match collided blocklets.");
  RS_ASSERT(!has_data(b) || is_pattern(b), "Call bp_store_parsed_data() instead.");
  error_stack_t *e = store_hash(s, log, b, hint, stored);
  // store_hash may set *stored before the reference is made, so a failure there has to clear it
  // again.
  if (e != nullptr) *stored = false;
  return failed(s, log, e);
}

// Takes the blocklet from the cluster the caller names, with no index or view lookup. The cluster
// stays in the matched slot, so further calls for the same number need no new check-out.
error_stack_t *bp_store_parsed_at_cluster(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *b,
                                          uint32_t cluster, bool allow_corrupt, bool *corrupt) {
  bp_store_parsed_check(s);
  usable(s);
  *corrupt = false;
  if (is_meta(b)) s->meta_seen = true;
  error_stack_t *e = progress_check(s, log, b->length);
  if (e == nullptr && as_pattern(s, b)) return failed(s, log, store_pattern(s, log, b));
  if (e == nullptr) e = check_out_as_matched(s, log, cluster);
  if (e != nullptr) return failed(s, log, e);
  const int64_t k = bp_cluster_find_blocklet(s->matched.cluster, &b->hash);
  if (k < 0) return nullptr;
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(s->matched.cluster, static_cast<uint32_t>(k), &info);
  if ((info.flags & BP_CLUSTER_BLOCKLET_DAMAGED) != 0) {
    if (!allow_corrupt) {
      e = es_new(6, "Internal reference #0F24591C");
      es_add(e, "BLOB or blocklet data is missing or corrupt.");
      return e;
    }
    *corrupt = true;
    // The flag stays on the BLOB until the finish, which reads it back and logs a warning.
    bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  }
  bp_cycle_lock_t none{};
  return failed(s, log, reference(s, log, b, &s->matched, static_cast<uint32_t>(k), &none));
}

// Stops at the first error. Unlike the run call, it does not tell how many blocklets were stored.
error_stack_t *bp_store_parsed_sequence_new(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *blocklets,
                                            uint64_t count, uint64_t element_size) {
  check_sequence(blocklets, count, element_size);
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; i < count && e == nullptr; i++) e = bp_store_parsed_new(s, log, &blocklets[i]);
  return e;
}

// Does not go through data_run, so no compression attempts are offered to the pool and no count is
// returned.
error_stack_t *bp_store_parsed_sequence_data(bp_store_parsed_t *s, log_t *log,
                                             const bp_parsed_blocklet_t *blocklets, uint64_t count,
                                             uint64_t element_size) {
  check_sequence(blocklets, count, element_size);
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; i < count && e == nullptr; i++) e = bp_store_parsed_data(s, log, &blocklets[i]);
  return e;
}

// Asks without adding a reference to the BLOB. The cluster of a hit stays in the presence slot, so
// a following query for a neighbouring blocklet can be answered from it. For a pattern the answer
// is present with cluster 0.
error_stack_t *bp_store_parsed_presence(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *b,
                                        bool *present, uint32_t *cluster) {
  bp_store_parsed_check(s);
  *present = false;
  if (cluster != nullptr) *cluster = 0;
  RS_ASSERT(!s->error_state, "Attempt to continue on error.");
  RS_ASSERT(!s->finished, "The BLOB has already been stored/cancelled.");
  RS_ASSERT(s->options.check_data == 0, "I can't check data without the data!");
  RS_ASSERT((b->flags & BP_PARSED_BLOCKLET_COLLIDED) == 0, "Cannot hash-match collided blocklets.");
  if (as_pattern(s, b)) {
    *present = true;
    return nullptr;
  }
  error_stack_t *e = nullptr;
  bool collision = false;
  // The last presence hit first.
  if (s->presence.number != 0) {
    // The slot keeps its number after its cluster was checked in, so the last hit can be checked
    // out again. The other slots are emptied first.
    if (s->presence.cluster == nullptr) {
      e = flush_current(s, log);
      if (e == nullptr)
        e = bp_cluster_view_check_out(s->view, log, s->presence.number, 0, &s->presence.cluster);
    }
    if (e == nullptr) {
      const int64_t i = bp_cluster_find_blocklet_by_prefix(s->presence.cluster, bp_cycle_lock_prefix(b->hash.bytes));
      *present = i >= 0 && bp_blocklet_matcher_check_blocklet(log, s->statistics, s->presence.cluster,
                                                              static_cast<uint32_t>(i), &b->hash, b->length,
                                                              width_of(s), BP_BLOCKLET_MATCHER_COPY_NONE, false,
                                                              &collision);
    }
  }
  bp_cycle_lock_t lock{};
  // A collision ends the search, and the answer is then forced to false below, since the hash
  // alone cannot prove that the data is the same.
  if (e == nullptr && !*present && !collision) {
    e = lookup_hash(s, log, true, b, &lock, present, &collision, false);
    if (e == nullptr && !*present && !collision) {
      e = lock_cycle(s, log, b->hash.bytes, &lock);
      if (e == nullptr) e = lookup_hash(s, log, false, b, &lock, present, &collision, false);
    }
    if (e == nullptr && *present) {
      // The hit is the presence cluster now, not a match of this BLOB.
      bp_cluster_t *c = s->matched.cluster;
      // The check-out moves from one slot to the other. Calling give_back here instead could check
      // the cluster in while the presence slot goes on using it.
      s->matched.cluster = nullptr;
      // If the hit is in the cluster the slot already holds, giving it back would check in the
      // very cluster stored on the next line.
      if (s->presence.cluster != c) e = give_back(s, log, &s->presence);
      s->presence.cluster = c;
      s->presence.number = bp_cluster_get_number(c);
    }
  }
  unlock_cycle(s, log, &lock);
  if (collision) *present = false;
  if (e == nullptr && *present && cluster != nullptr) *cluster = s->presence.number;
  if (e != nullptr) {
    *present = false;
    es_add(e, "Error storing BLOB.");
    // Later calls are refused from here on: usable and the assertion at the top of this method
    // both test this flag.
    s->error_state = true;
  }
  return e;
}

// Flushes the clusters before the BLOB that refers to them is saved, then stores it under its tag
// within a journal entry. Apart from the assertions, each way out sets finished, so a later cancel
// does nothing.
error_stack_t *bp_store_parsed_finish(bp_store_parsed_t *s, log_t *log, const uint8_t *tag) {
  bp_store_parsed_check(s);
  usable(s);
  uint64_t hole = 0, hole_length = 0;
  RS_ASSERT(!bp_blob_map_lookup(s->blob, 0, &hole, &hole_length), "Cannot store a BLOB with holes.");
  const std::string hex = hex_of(tag, bp_blob_get_tag_width(s->blob));
  error_stack_t *e = finishing_flush(s, log);
  if (e != nullptr) {
    rollback(s, log, e);
    s->finished = true;
    es_add(e, "Error storing BLOB %s.", hex.c_str());
    return e;
  }
  bp_blob_t *b = s->blob;
  if (s->meta_seen) bp_blob_set_flag(b, log, BP_BLOB_FLAG_FILTERED, true);
  if (s->options.unfiltered != 0) bp_blob_set_flag(b, log, BP_BLOB_FLAG_SKIPPED_FILTER, true);
  if (s->budget_limited) bp_blob_set_flag(b, log, BP_BLOB_FLAG_BUDGET_LIMITED, true);
  bp_blob_set_cluster_counts(b, log, static_cast<uint32_t>(bp_blob_budget_cluster_count(s->budget)), s->lowest,
                             s->highest);
  if (bp_blob_has_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT))
    BP_LOG(log, LOG_LEVEL_WARNING, "Storing corrupt BLOB %s.", hex.c_str());
  // Read now, because the BLOB is destroyed before the statistics are counted.
  const uint64_t length = s->max;
  const uint64_t nonlinear = bp_blob_get_nonlinear_count(b);
  bp_blob_tag_t t;
  bp_blob_tag_init(&t, tag, bp_blob_get_tag_width(b));
  // If the opening fails, the save and the close are both skipped and the error goes straight to
  // the clean-up.
  e = bp_session_journal_open_blob(s->journal, log, &t);
  // Written Partial under the zero tag, locked, then given its tag: in one
  // commit of the sub-tree (its writes flushed once, at the end), which
  // reaches disk before the journal records the BLOB closed. The opening
  // is closed whatever fails, or the transaction could not end.
  if (e == nullptr) {
    bp_blob_bplus_tree_defer_start();
    e = bp_blob_save(b, log);
    if (e == nullptr) e = bp_blob_lock(b, log, BP_BLOB_LOCK_WRITE);
    if (e == nullptr) {
      bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
      bp_blob_set_tag(b, tag);
      e = bp_blob_tree_store_blob(s->vuridodid->blob_tree, s->view, s->options.check_data != 0, b, 0, log);
    }
    // Merged rather than tested, so the deferred writes are finished and the journal entry closed
    // even when the save, the lock or the tree store failed.
    e = es_merge(e, bp_blob_bplus_tree_defer_finish(log));
    e = es_merge(e, bp_session_journal_close_blob(s->journal, log, &t));
  }
  bp_blob_tag_finalise(&t);
  bp_blob_destroy(b);
  // The BLOB is gone after success and failure alike, so the store must not keep a pointer to it.
  s->blob = nullptr;
  s->finished = true;
  if (e != nullptr) {
    es_add(e, "Error storing BLOB %s.", hex.c_str());
    return e;
  }
  // Counted only once the BLOB is stored, so a failed finish adds none of these. Most are scaled
  // by s->d: with 4 non-linear segments and s->d at 2, the segment count grows by 8.
  count_stat(s, log, BP_STAT_INPUT_BLOBS, s->d);
  if (s->meta_seen) count_stat(s, log, BP_STAT_FILTERED_BLOBS, s->d);
  count_stat(s, log, BP_STAT_BUDGET_LIMITED_BLOBS, s->budget_limited ? 1 : 0);
  count_stat(s, log, BP_STAT_BLOB_SIZE + bp_statistics_size_band(length), s->d);
  count_stat(s, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, static_cast<int64_t>(length * s->d));
  count_stat(s, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, static_cast<int64_t>(nonlinear * s->d));
  return nullptr;
}

// Does nothing once the store is finished or cancelled, so it can be called after either.
error_stack_t *bp_store_parsed_cancel(bp_store_parsed_t *s, log_t *log) {
  bp_store_parsed_check(s);
  if (s->finished) return nullptr;
  return cancel_blob(s, log);
}
