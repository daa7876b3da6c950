// The local parsed store (see bp_store_parsed.h).
//
// Three current clusters stay checked out between calls: the last matched
// one, the write cluster that receives new blocklets, and the last presence
// hit. A slot may keep its number with the cluster checked in (the write
// cluster is checked out again by number), and two slots may hold the same
// object (a blocklet matched in the write cluster): it is checked in once,
// with its last holder. Before a matcher lookup only one of them stays
// checked out, handed to the matcher as its held cluster, so that the
// matcher never waits for a cluster this store holds.
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

#include "vuridodid/lib/engine/local/bp_store_parsed_internal.h"

using namespace bp_store_parsed_internal;  // the pieces' shared helpers

// ---- Life.

void bp_store_parsed_check(const bp_store_parsed_t *s) {
  RS_ASSERT(s != nullptr, "NULL.");
  RS_ASSERT(s->magic1 == BP_STORE_PARSED_MAGIC1, "Mag1.");
  RS_ASSERT(s->magic2 == BP_STORE_PARSED_MAGIC2, "Mag2.");
}

error_stack_t *bp_store_parsed_create(bp_transaction_t *t, const bp_store_options_t *options, log_t *log,
                                      bp_store_parsed_t **out) {
  *out = nullptr;
  // The operation spans the store's whole life: destroy finishes it, and so must each failure
  // below this point.
  error_stack_t *e = bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_WRITE, BP_ACCESS_KIND_ORDINARY,
                                                    BP_TRANSACTION_WAIT);
  if (e != nullptr) return e;
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  bp_statistics_add(v->statistics, log, BP_STAT_OP_STORE_BLOB_COUNT, 1);
  e = bp_vuridodid_check_disk_limit(v);
  bp_blob_t *blob = nullptr;
  // Skipped when the disk limit check failed, so the shared failure path below has no BLOB to
  // dispose of.
  if (e == nullptr) e = bp_blob_tree_create_blob(v->blob_tree, log, v->hash_width, true, &blob);
  if (e != nullptr) {
    bp_transaction_finish_operation(t);
    return e;
  }
  // A negative count from the options becomes 0: -1 gives 0, 3 gives 3. The same number is set for
  // both of the BLOB's reference counts.
  const uint32_t d = options->reference_count < 0 ? 0 : static_cast<uint32_t>(options->reference_count);
  bp_blob_set_reference_counts(blob, log, d, d);
  auto *s = new bp_store_parsed_t();
  s->magic1 = BP_STORE_PARSED_MAGIC1;
  s->transaction = t;
  s->vuridodid = v;
  s->view = bp_transaction_get_cluster_view(t);
  s->journal = bp_transaction_get_session_journal(t);
  s->settings = v->settings;
  s->statistics = v->statistics;
  s->index = v->index;
  s->compressor = compress_new(v->compression_function, 2);
  s->budget = options->use_blob_budget != 0 ? bp_blob_budget_create_from_settings(v->settings)
                                            : bp_blob_budget_create_unlimited();
  s->candidates.reserve(kCandidateCapacity);
  s->options = *options;
  s->d = d;
  // The caller's skip_compression counts only where the Vuridodid has a compression function;
  // otherwise this is 0.
  s->deferred_compression = v->compression_function != 0 ? options->skip_compression : 0;
  s->complete_hash = bp_settings_get(v->settings, BP_SETTING_BLOB_STORES_FULL_HASH) == 1;
  s->reference_counting = bp_settings_get(v->settings, BP_SETTING_REFERENCE_COUNTING) == 1;
  s->duplicate_threshold = bp_settings_get(v->settings, BP_SETTING_DUPLICATE_THRESHOLD);
  // A quarter of the cluster body at most: a body size of 4,000,000 gives 1,000,000 unless
  // kWriteAheadBytes is smaller.
  s->write_ahead = std::min<uint64_t>(kWriteAheadBytes,
                                      static_cast<uint64_t>(bp_settings_get(v->settings, BP_SETTING_CLUSTER_BODY_SIZE)) / 4);
  s->lowest = s->highest = 0;
  s->blob = blob;
  s->offset = s->max = 0;
  s->meta_seen = s->budget_limited = s->error_state = s->finished = false;
  bp_operation_statistics_init(&s->statistics_record);
  s->statistics_record.valid = 1;
  s->progress = 0;
  s->run = nullptr;
  s->run_index = 0;
  s->run_compressed_here = false;
  // Set last, so bp_store_parsed_check accepts the store only once every field above is filled in.
  s->magic2 = BP_STORE_PARSED_MAGIC2;
  *out = s;
  return nullptr;
}

// The order matters: current clusters are flushed while the store and its operation still exist,
// then the parts are freed, and the operation is finished last.
void bp_store_parsed_destroy(bp_store_parsed_t *s, log_t *log) {
  bp_store_parsed_check(s);
  RS_ASSERT(s->finished || s->error_state, "Finish or cancel not called.");
  // Destroy returns nothing, so an error from this last flush is dropped.
  es_free(finishing_flush(s, log));
  if (s->blob != nullptr) bp_blob_destroy(s->blob);
  if (s->compressor != nullptr) compress_free(s->compressor);
  bp_blob_budget_destroy(s->budget);
  // Kept in a local because the operation is finished after the store is deleted.
  bp_transaction_t *t = s->transaction;
  s->magic1 = BP_STORE_PARSED_MAGIC1_DEAD;
  s->magic2 = BP_STORE_PARSED_MAGIC2_DEAD;
  delete s;
  bp_transaction_finish_operation(t);
}

// Also true after a failure, so it tells whether destroy may be called, not whether the BLOB was
// stored.
bool bp_store_parsed_is_finished(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  return s->error_state || s->finished;
}

error_stack_t *bp_store_parsed_flush(bp_store_parsed_t *s, log_t *log) {
  bp_store_parsed_check(s);
  return flush_current(s, log);
}

// ---- Accessors.

uint64_t bp_store_parsed_get_offset(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  usable(s);
  return s->offset;
}

// Moves only the offset; max is left alone, so stepping back does not lower it.
void bp_store_parsed_set_offset(bp_store_parsed_t *s, uint64_t offset) {
  bp_store_parsed_check(s);
  usable(s);
  s->offset = offset;
}

uint64_t bp_store_parsed_get_max(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  return s->max;
}

bp_blob_t *bp_store_parsed_get_blob(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  return s->blob;
}

uint64_t bp_store_parsed_get_blocklet_count(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  // The BLOB pointer can be null, and the count is then 0; the flags getter below does the same.
  return s->blob == nullptr ? 0 : bp_blob_get_blocklet_count(s->blob);
}

uint32_t bp_store_parsed_get_flags(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  return s->blob == nullptr ? 0 : bp_blob_get_flags(s->blob);
}

// Passes the BLOB on without a null test, unlike the getters above, so call it only while the
// store still has its BLOB.
void bp_store_parsed_set_flag(bp_store_parsed_t *s, log_t *log, uint32_t flag, bool value) {
  bp_store_parsed_check(s);
  bp_blob_set_flag(s->blob, log, flag, value);
}

bool bp_store_parsed_map_lookup(bp_store_parsed_t *s, uint64_t offset, uint64_t *hole_offset,
                                uint64_t *hole_length) {
  bp_store_parsed_check(s);
  return bp_blob_map_lookup(s->blob, offset, hole_offset, hole_length);
}

// Asks for a single entry and ignores length. No match is not an error: the entry comes back empty
// and *found stays false.
error_stack_t *bp_store_parsed_find_at_offset(bp_store_parsed_t *s, log_t *log, uint64_t offset, uint64_t length,
                                              bool *found, bool *more, bp_blob_blocklet_t *entry) {
  bp_store_parsed_check(s);
  (void)length;
  *found = false;
  error_stack_t *e = bp_blob_find_blocklet_at_offset(s->blob, offset, 1, log, more, entry);
  if (e != nullptr) return e;
  *found = !bp_blob_blocklet_is_empty(entry);
  // The offset must be a blocklet's start. If a lookup at 5000 returned an entry starting at 4096,
  // this would assert rather than report it as found.
  RS_ASSERT(!*found || bp_blob_blocklet_get_offset(entry) == offset, "Blocklet does not start at given offset.");
  return nullptr;
}

// Copies the record whatever state the store is in, finished or failed included.
void bp_store_parsed_get_counts(const bp_store_parsed_t *s, bp_operation_statistics_t *out) {
  bp_store_parsed_check(s);
  bp_operation_statistics_copy(out, &s->statistics_record);
}

void bp_store_parsed_get_operation_statistics(const bp_store_parsed_t *s, bp_operation_statistics_t *out) {
  bp_store_parsed_check(s);
  // Initialised before the phase test, so the caller gets an empty record rather than leftover
  // values when the phase does not match.
  bp_operation_statistics_init(out);
  if (bp_states_get(s->vuridodid->states, BP_STATES_RCVOL_PHASE) == kRcvolPhase) bp_store_parsed_get_counts(s, out);
}
