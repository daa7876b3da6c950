// Matching a blocklet of a local parsed store against its current clusters
// and the index, and the progress checks and rollback on failure.
// Part of the local parsed store (see bp_store_parsed.h).
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

#include "vuridodid/lib/engine/local/bp_store_parsed_internal.h"

using namespace bp_store_parsed_internal;  // the pieces' shared helpers

// ---- Matching.

namespace bp_store_parsed_internal {

// In the current cluster, with or without the data; a match the budget
// refuses makes the blocklet budget limited.
error_stack_t *match_current(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, bool with_data, bool *matched,
                             bool *budget_limited) {
  *matched = false;
  slot_t *slot = current_slot(s);
  if (slot == nullptr) return nullptr;
  const int64_t i = bp_cluster_find_blocklet_by_prefix(slot->cluster, bp_cycle_lock_prefix(b->hash.bytes));
  if (i < 0) return nullptr;
  uint32_t k = static_cast<uint32_t>(i);
  bool collision = false;
  error_stack_t *e = nullptr;
  if (with_data) {
    e = bp_blocklet_matcher_compare_parsed(s->view, log, s->statistics, slot->cluster, &k, b, compare_wanted(s, b),
                                           matched, &collision);
  } else {
    *matched = bp_blocklet_matcher_check_blocklet(log, s->statistics, slot->cluster, k, &b->hash, b->length,
                                                  width_of(s), BP_BLOCKLET_MATCHER_COPY_NONE, false, &collision);
  }
  if (e != nullptr || !*matched) return e;
  if (!bp_blob_budget_contains_cluster(s->budget, slot->number)) {
    BP_LOG(log, LOG_LEVEL_DEBUG, "BLOB budget denied a write to a checked out cluster.");
    count_stat(s, log, BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
    *matched = false;
    *budget_limited = true;
    return nullptr;
  }
  RS_ASSERT(!*budget_limited, "Can't match and be budget limited.");
  bp_cycle_lock_t none{};
  return reference(s, log, b, slot, k, &none);
}

// *denied: a candidate could not be checked out under a budget.
error_stack_t *lookup_data(store_t *s, log_t *log, lookup_t kind, const bp_parsed_blocklet_t *b,
                           bp_cycle_lock_t *lock, uint32_t *state, bool *found, bool *collision, bool *denied) {
  bp_cluster_t *held = nullptr;
  error_stack_t *e = keep_current_only(s, log, &held);
  if (e != nullptr) return e;
  bp_cluster_t *in = held;
  uint32_t k = BP_BLOCKLET_MATCHER_NO_BLOCKLET;
  bool unavailable = false;
  const bool compare = compare_wanted(s, b);
  *found = false;
  if (kind == INDEX) {
    e = bp_blocklet_matcher_match_index_data(s->vuridodid, s->view, log, s->budget, b, compare, lock, state, &held,
                                             &k, collision, &unavailable);
    *found = e == nullptr && *state == BP_BLOCKLET_MATCHER_FOUND;
  } else if (kind == VIEW) {
    e = bp_blocklet_matcher_match_view_data(s->vuridodid, s->view, log, s->budget, &s->candidates, b, compare, found,
                                            &held, &k, collision, &unavailable);
  } else {
    e = bp_blocklet_matcher_match_index_data_budgeted(s->vuridodid, s->view, log, s->budget, b, compare, lock, found,
                                                      &held, &k, collision, &unavailable);
  }
  *found = *found && e == nullptr;
  if (unavailable && s->options.use_blob_budget != 0) *denied = true;
  e = es_merge(e, after_match(s, log, in, held, *found));
  if (e == nullptr && *found) e = reference(s, log, b, &s->matched, k, lock);
  return e;
}

// By hash and length: view then index.
error_stack_t *lookup_hash(store_t *s, log_t *log, bool view, const bp_parsed_blocklet_t *b, bp_cycle_lock_t *lock,
                           bool *found, bool *collision, bool do_reference) {
  bp_cluster_t *held = nullptr;
  error_stack_t *e = keep_current_only(s, log, &held);
  if (e != nullptr) return e;
  bp_cluster_t *in = held;
  uint32_t k = BP_BLOCKLET_MATCHER_NO_BLOCKLET;
  *found = false;
  if (view) {
    e = bp_blocklet_matcher_match_view(s->vuridodid, s->view, log, s->budget, &s->candidates, &b->hash, b->length,
                                       false, found, &held, &k, collision);
  } else {
    e = bp_blocklet_matcher_match_index(s->vuridodid, s->view, log, nullptr, &b->hash, b->length, false, lock, &held,
                                        &k, collision);
    *found = k != BP_BLOCKLET_MATCHER_NO_BLOCKLET;
  }
  *found = *found && e == nullptr;
  e = es_merge(e, after_match(s, log, in, held, *found));
  if (e == nullptr && *found && do_reference) e = reference(s, log, b, &s->matched, k, lock);
  return e;
}

error_stack_t *progress_check(store_t *s, log_t *log, uint64_t length) {
  if (ms_hard_terminating()) {
    error_stack_t *e = flush_current(s, log);
    if (e == nullptr) e = bp_cluster_view_flush(s->view, log);
    if (e == nullptr) {
      bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_CANCELLED, true);
      bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_PARTIAL, false);
      e = bp_blob_save(s->blob, log);
    }
    es_free(e);
    s->finished = true;
    return bp_check_hard_terminate(10017, log, "B78A38F3");
  }
  // A chunk the next blocklet writes out lists blocklets whose references
  // must be on disk first: a stop then leaves a Partial record whose
  // references the recovery takes back.
  if (bp_blob_chunk_full(s->blob)) {
    error_stack_t *e = flush_current(s, log);
    if (e == nullptr) e = bp_cluster_view_flush(s->view, log);
    if (e != nullptr) return e;
  }
  if (s->progress < kProgressBytes) {
    s->progress += length;
    return nullptr;
  }
  s->progress = length;
  if (ms_soft_terminating()) {
    error_stack_t *e = es_new(10017, "Internal reference #1FD3315D.");
    es_add(e, "Soft terminating, operation cancelled.");
    return e;
  }
  return bp_vuridodid_check_disk_limit(s->vuridodid);
}

}  // namespace bp_store_parsed_internal

namespace {

bool cancels_blob(int32_t code) {
  switch (code) {
    case 6: case 11: case 16: case 10013: case 10014: case 10015: case 10016: case 10017:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace bp_store_parsed_internal {

void rollback(store_t *s, log_t *log, const error_stack_t *error) {
  RS_ASSERT(error != nullptr, "Rollback should only be called in error.");
  if (s->finished) return;
  if (cancels_blob(es_get_code(error))) es_free(cancel_blob(s, log));
}

// A failing store call: noted, rolled back, and the store is in error.
error_stack_t *failed(store_t *s, log_t *log, error_stack_t *e) {
  if (e == nullptr) return nullptr;
  es_add(e, "Error storing BLOB.");
  rollback(s, log, e);
  s->error_state = true;
  return e;
}

}  // namespace bp_store_parsed_internal
