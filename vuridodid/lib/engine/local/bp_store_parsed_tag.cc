// Adding references to a stored BLOB by its tag.
// Part of the local parsed store (see bp_store_parsed.h).
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

#include "vuridodid/lib/engine/local/bp_store_parsed_internal.h"

using namespace bp_store_parsed_internal;  // the pieces' shared helpers

// ---- References by tag.

namespace {

// Both callers pass a different reference, so the error text tells which of the two checks failed.
// The code, 6, is the same for both, and the caller owns the returned stack.
error_stack_t *corrupt_error(const char *reference) {
  error_stack_t *e = es_new(6, "Internal reference #%s", reference);
  es_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

// Every blocklet in a cluster the table flags corrupt must still be there,
// undamaged.
error_stack_t *check_corrupt_clusters(bp_vuridodid_t *v, bp_cluster_view_t *view, log_t *log, bp_blob_t *blob) {
  const uint64_t n = bp_blob_get_blocklet_count(blob);
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(blob);
  // This only gives the hash its width. The bytes are overwritten from the entry before each
  // lookup.
  const std::vector<uint8_t> zero(v->hash_width, 0);
  bp_blocklet_hash_t hash;
  bp_blocklet_hash_init(&hash, zero.data(), zero.size());
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; i < n && e == nullptr; i++) {
    e = bp_blob_get_blocklet(blob, i, log, entry);
    if (e != nullptr) break;
    const uint32_t number = bp_blob_blocklet_get_cluster(entry);
    // Entries with cluster number 0 are passed over before the table is asked, so they can't fail
    // this check.
    if (number == 0) continue;
    bool flagged = false;
    e = bp_cluster_view_get_table_flag(view, log, number, BP_CLUSTER_FLAGS_CORRUPT, false, &flagged);
    // An error also takes this continue, and the loop condition then ends the loop with e kept. An
    // unflagged cluster costs one table lookup and is never checked out.
    if (e != nullptr || !flagged) continue;
    bp_blob_blocklet_get_hash(entry, hash.bytes, hash.width);
    bp_cluster_t *c = nullptr;
    e = bp_cluster_view_check_out(view, log, number, 0, &c);
    if (e != nullptr) break;
    const int64_t k = bp_cluster_find_blocklet(c, &hash);
    if (k < 0) {
      e = corrupt_error("AC9D7630");
    } else if (bp_cluster_blocklets_has_flag(bp_cluster_get_blocklets(c), static_cast<uint32_t>(k),
                                             BP_CLUSTER_BLOCKLET_DAMAGED)) {
      e = corrupt_error("73338910");
    }
    // The cluster is checked in whether or not its blocklet passed, and the merge keeps a failed
    // check from being lost. A failed check out leaves the loop earlier, as there is nothing to
    // give back.
    e = es_merge(e, bp_cluster_view_check_in(view, log, c));
  }
  bp_blob_blocklet_destroy(entry);
  return e;
}

// Opens the BLOB for writing, refuses it or raises its reference count, and destroys the handle on
// each path after a successful open. The caller must already have started the transaction's
// operation.
error_stack_t *add_tag_references(bp_transaction_t *t, log_t *log, const uint8_t *tag, uint32_t count,
                                  bool skip_check, bool log_increment, bool save_option,
                                  bp_operation_statistics_t *record, const std::string &hex) {
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  bp_statistics_t *st = v->statistics;
  // Counted before the open, so refused and failed calls count as operations too.
  bp_statistics_add(st, log, BP_STAT_OP_STORE_BLOB_COUNT, 1);
  bool unavailable = false;
  bp_blob_t *blob = nullptr;
  error_stack_t *e =
      bp_blob_tree_open_blob(v->blob_tree, tag, BP_BLOB_LOCK_WRITE, true, 0, log, &unavailable, &blob);
  if (e != nullptr) return e;
  const bool corrupt = blob != nullptr && bp_blob_has_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
  // skip_check lets a possibly corrupt BLOB through, but not one that is absent, cancelled,
  // partial or without references.
  if (blob == nullptr || bp_blob_get_reference_count(blob) == 0 || bp_blob_has_flag(blob, BP_BLOB_FLAG_CANCELLED) ||
      bp_blob_has_flag(blob, BP_BLOB_FLAG_PARTIAL) || (corrupt && !skip_check)) {
    // Corruption takes precedence: a BLOB both partial and possibly corrupt gives code 6 without
    // skip_check, but code 5 with it.
    if (corrupt && !skip_check) {
      e = es_new(6, "Internal reference #87DD6CA0.");
      es_add(e, "BLOB or blocklet data is missing or corrupt.");
    } else {
      e = es_new(5, "Internal reference #5D9BE981.");
      es_add(e, "BLOB %s is not in the vuridodid.", hex.c_str());
    }
    if (blob != nullptr) bp_blob_destroy(blob);
    return e;
  }
  if (corrupt) BP_LOG(log, LOG_LEVEL_WARNING, "Incrementing reference count of corrupt BLOB %s.", hex.c_str());
  if (v->mode_flag != 0 && log_increment)
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Incrementing %u BLOB %s.", count, hex.c_str());
  const uint64_t length = bp_blob_get_length(blob);
  // A count of 0 still reports a missing or refused BLOB, but otherwise succeeds and changes
  // nothing more.
  if (count != 0) {
    if (record != nullptr) {
      record->input_bytes += length * count;
      record->valid = 1;
    }
    if (!skip_check) e = check_corrupt_clusters(v, bp_transaction_get_cluster_view(t), log, blob);
    if (e == nullptr) {
      // No cluster count changes here, so neither does the BLOB's blocklet
      // count: a delete takes back from the clusters what that count says.
      bp_blob_add_reference_counts(blob, log, count, 0);
      // The statistics grow as if the BLOB had been stored count times: 3 references to a BLOB of
      // 10 blocklets and 1000 bytes add 3, 30 and 3000.
      bp_statistics_add(st, log, BP_STAT_INPUT_BLOBS, count);
      bp_statistics_add(st, log, BP_STAT_INPUT_BLOCKLETS,
                        static_cast<int64_t>(count * bp_blob_get_blocklet_count(blob)));
      bp_statistics_add(st, log, BP_STAT_INPUT_BYTES, static_cast<int64_t>(count * length));
      if (bp_blob_has_flag(blob, BP_BLOB_FLAG_FILTERED)) bp_statistics_add(st, log, BP_STAT_FILTERED_BLOBS, count);
      bp_statistics_add(st, log, BP_STAT_FILTERED_BLOCKLETS,
                        static_cast<int64_t>(count * bp_blob_get_meta_data_count(blob)));
      bp_statistics_add(st, log, BP_STAT_FILTERED_BYTES,
                        static_cast<int64_t>(count * bp_blob_get_length_difference(blob)));
      if (bp_blob_has_flag(blob, BP_BLOB_FLAG_NEW_STATS)) {
        bp_statistics_add(st, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, static_cast<int64_t>(length * count));
        bp_statistics_add(st, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                          static_cast<int64_t>(bp_blob_get_nonlinear_count(blob) * count));
        // The band comes from the length of one BLOB, not the total: 3 references to 1000 bytes
        // add 3 to the band of 1000.
        bp_statistics_add(st, log, BP_STAT_BLOB_SIZE + bp_statistics_size_band(length), count);
      }
      e = bp_blob_update_header(blob, save_option, false, log);
    }
  }
  bp_blob_destroy(blob);
  return e;
}

}  // namespace

error_stack_t *bp_store_parsed_tag(bp_transaction_t *t, log_t *log, const uint8_t *tag, uint32_t count,
                                   bool skip_check, bool log_increment, bool save_option,
                                   bp_operation_statistics_t *record) {
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  // Refused before the operation starts, so this return has nothing to finish.
  if (bp_settings_get(v->settings, BP_SETTING_BLOB_TAG) == 2)
    return es_new(ES_CODE_NOT_SUPPORTED, "This operation is not supported for Vuridodids using BLOB sequence tags.");
  error_stack_t *e = bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_WRITE, BP_ACCESS_KIND_ORDINARY,
                                                    BP_TRANSACTION_WAIT);
  if (e != nullptr) return e;
  const std::string hex = hex_of(tag, bp_blob_tree_tag_width(v->blob_tree));
  e = add_tag_references(t, log, tag, count, skip_check, log_increment, save_option, record, hex);
  // Runs on success and failure alike, pairing with the start above. Only a failed start skips it.
  bp_transaction_finish_operation(t);
  if (e != nullptr) es_add(e, "Error storing BLOB %s.", hex.c_str());
  return e;
}
