// bp_cluster_compact: dropping unreferenced blocklets from a cluster.
// Truncation cuts the unreferenced tail of a header-only cluster;
// compaction re-lays a complete cluster's body without any unreferenced
// element. Either way each dropped blocklet leaves a compacted record (its
// hash stays known to the cluster) and the statistics lose its bytes.
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_internal.h"

namespace {

// Totals of what one run drops, gathered as positive numbers while the old records are walked and
// applied once at the end by take_off.
struct removed_t {
  uint64_t bytes = 0;
  int64_t blocklets = 0;
  int64_t compressed_input = 0;
  int64_t compressed_output = 0;
  int64_t compressed_blocklets = 0;
};

// Every total is negated here, so callers only ever add up. Without a statistics object nothing is
// recorded, and the caller still reports the reclaimed bytes.
void take_off(bp_statistics_t *statistics, log_t *log, const removed_t &r) {
  if (statistics == nullptr) return;
  bp_statistics_add5(statistics, log, BP_STAT_DELETED_BLOCKLETS, -r.blocklets,
                     BP_STAT_DELETED_BYTES, -static_cast<int64_t>(r.bytes),
                     BP_STAT_COMPRESS_TOTAL_INPUT_BYTES, -r.compressed_input,
                     BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, -r.compressed_output,
                     BP_STAT_COMPRESS_TOTAL_BLOCKLETS, -r.compressed_blocklets);
}

// Turns a live record into a compacted one: lengths, hash and flags are kept, while the element's
// bytes are counted as removed. The caller must have emptied the header first, so that the live
// record is already gone.
void compact_record(bp_cluster_t *c, const bp_cluster_blocklet_info_t &info, removed_t &r) {
  bp_cluster_header_append_compacted(bp_cluster_get_header(c), info.data_length, info.input_length,
                                     bp_blocklet_hash_bytes(&info.hash), info.flags);
  r.bytes += info.element_length;
  r.blocklets++;
  if (info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) {
    // The input side is the uncompressed element, which is the data plus 4 bytes: a blocklet of
    // 1000 bytes stored in 400 adds 1004 to the input and 400 to the output.
    r.compressed_input += int64_t{info.data_length} + 4;
    r.compressed_output += info.element_length;
    r.compressed_blocklets++;
  }
}

// The old table's record i as it was stored; the old table is a copy.
void old_info(const bp_cluster_blocklets_t *old, uint32_t i, bp_cluster_blocklet_info_t *info) {
  bp_cluster_blocklets_get_info(old, i, info);
  // The stored count replaces the one from get_info, so that an override in force is not written
  // into the rebuilt table as if it were the real count.
  info->reference_count = bp_cluster_blocklets_get_stored_reference_count(old, i);
}

// Puts back the records compacted by earlier runs, which emptying the header dropped. It runs
// after the main loop, so the records compacted now come before the older ones.
void restore_compacted(bp_cluster_t *c, const bp_cluster_blocklets_t *old) {
  for (uint32_t k = 0; k < bp_cluster_blocklets_get_compacted_count(old); ++k) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_blocklets_get_compacted_info(old, k, &info);
    bp_cluster_header_append_compacted(bp_cluster_get_header(c), info.data_length,
                                       info.input_length, bp_blocklet_hash_bytes(&info.hash),
                                       info.flags);
  }
}

// Empties the header, keeping what compaction must not change.
void empty_header(bp_cluster_t *c) {
  bp_cluster_header_t *h = bp_cluster_get_header(c);
  // The override is held across the clear so that the refilled table answers reference counts as
  // it did before.
  const bool override_set = h->blocklets->override_set;
  const uint32_t override_value = h->blocklets->override_value;
  bp_cluster_header_clear(h);
  h->blocklets->override_set = override_set;
  h->blocklets->override_value = override_value;
  // The kept elements are laid again from the start, so the length has to grow from 0.
  c->length = 0;
}

}  // namespace

// True only if the records end in a run of unreferenced ones with no referenced record after it.
// Counts 3, 1, 0, 0 qualify; 3, 0, 1 do not, because the last element would have to move; 3, 1 and
// an empty table do not, because there is nothing to cut.
bool bp_cluster_is_truncatable(const bp_cluster_t *c) {
  if (bp_cluster_get_status(c) & BP_CLUSTER_STATUS_BODY_MODIFIED) return false;
  const bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(c);
  bool unreferenced = false;
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(t); ++i) {
    const bool zero = bp_cluster_blocklets_get_reference_count(t, i) == 0;
    if (unreferenced && !zero) return false;
    unreferenced = unreferenced || zero;
  }
  return unreferenced;
}

error_stack_t *bp_cluster_truncate(bp_cluster_t *c, bp_statistics_t *statistics,
                                   uint64_t *reclaimed, log_t *log) {
  *reclaimed = 0;
  // With counting off, a count of 0 is no ground for dropping anything, so the cluster stays as it
  // is and 0 bytes are reported.
  if (!bp_cluster_counting_on(c)) return nullptr;
  RS_ASSERT(bp_cluster_is_truncatable(c), "Cannot truncate.");
  // A complete cluster has its body at hand, so it is compacted, which also rewrites the body; the
  // path below touches only records.
  if (c->complete) return bp_cluster_compact(c, statistics, reclaimed, log);
  RS_ASSERT(bp_cluster_is_truncatable(c), "Not truncation.");
  if (!bp_cluster_is_truncatable(c)) return nullptr;
  // The loop reads from this copy, because the header's own table is emptied and refilled in
  // place.
  bp_cluster_blocklets_t *old = bp_cluster_blocklets_duplicate(bp_cluster_get_blocklets(c));
  // Held aside and put back after the rebuild, so the cluster goes on reporting the length it has
  // in storage.
  const uint64_t stored = c->stored_length;
  empty_header(c);
  removed_t r;
  bool unreferenced = false;
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(old); ++i) {
    bp_cluster_blocklet_info_t info;
    old_info(old, i, &info);
    if (bp_cluster_blocklets_get_reference_count(old, i) == 0) {
      unreferenced = true;
      compact_record(c, info, r);
      continue;
    }
    RS_ASSERT(!unreferenced, "Cluster cannot be truncated!");
    // A placeholder has no element bytes; its record is placed at the current end of the data and
    // does not advance it.
    if (bp_cluster_blocklets_is_placeholder(old, i)) {
      bp_cluster_header_append_placeholder(bp_cluster_get_header(c), info.data_length,
                                           info.input_length,
                                           static_cast<uint32_t>(bp_cluster_get_data_end(c)),
                                           bp_blocklet_hash_bytes(&info.hash), info.flags,
                                           info.reference_count);
    } else {
      // Only the record is added, no bytes. Since just the tail is dropped, the kept elements come
      // out at their old offsets: of elements of 100, 200 and 300 bytes with the last
      // unreferenced, the first two stay where they were.
      const bool added = bp_cluster_append_element_record(c, info.data_length, info.input_length,
                                                          info.element_length, &info.hash,
                                                          info.flags, info.reference_count);
      RS_ASSERT(added, "Can't re-add blocklet!");
    }
  }
  restore_compacted(c, old);
  bp_cluster_blocklets_destroy(old);
  c->stored_length = stored;
  // The body's kept bytes have not moved, so only the header is marked for writing.
  bp_cluster_set_modified(c, BP_CLUSTER_STATUS_HEADER_MODIFIED);
  take_off(statistics, log, r);
  *reclaimed = r.bytes;
  return nullptr;
}

error_stack_t *bp_cluster_compact(bp_cluster_t *c, bp_statistics_t *statistics,
                                  uint64_t *reclaimed, log_t *log) {
  *reclaimed = 0;
  bp_cluster_check(c, CHECK_MEDIUM);
  RS_ASSERT(c->complete, "Cannot compact an incomplete cluster.");
  if (!c->complete) return nullptr;
  bp_cluster_body_t *copy = nullptr;
  // The elements are written back into the same body, so their source has to be a copy. This is
  // also the one step that returns an error, and it comes before the header is emptied.
  error_stack_t *e = bp_cluster_body_clone(bp_cluster_get_body(c), log, "8FFB2F01", &copy);
  if (e != nullptr) return e;
  bp_cluster_blocklets_t *old = bp_cluster_blocklets_duplicate(bp_cluster_get_blocklets(c));
  // Both copies are already made here and must be released before leaving.
  if (!bp_cluster_counting_on(c)) {
    bp_cluster_blocklets_destroy(old);
    bp_cluster_body_destroy(copy);
    return nullptr;
  }
  const uint64_t stored = c->stored_length;
  empty_header(c);
  bp_cluster_expand_body(c);
  // Fills the whole body before the elements return, so no bytes of dropped elements remain beyond
  // the new end of the data.
  memset(bp_cluster_bytes(c), BP_CLUSTER_COMPACT_FILL, bp_cluster_body_get_length(c->body));
  const uint8_t *from = bp_cluster_body_get_buffer(copy);
  removed_t r;
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(old); ++i) {
    bp_cluster_blocklet_info_t info;
    old_info(old, i, &info);
    // Tested before the placeholder case, so an unreferenced placeholder is compacted as well and
    // not carried over.
    if (bp_cluster_blocklets_get_reference_count(old, i) == 0) {
      compact_record(c, info, r);
    } else if (bp_cluster_blocklets_is_placeholder(old, i)) {
      const bool added = bp_cluster_add_placeholder(c, log, &info);
      RS_ASSERT(added, "Failed to add placeholder blocklet.");
    } else {
      // Reads at the old offset in the copy and writes at the next free place. With elements of
      // 100, 200 and 300 bytes and the middle one unreferenced, the third moves down by 200 bytes.
      const bool added = bp_cluster_add_element(c, from + info.offset, info.data_length,
                                                info.input_length, info.element_length,
                                                &info.hash, info.flags, info.reference_count);
      RS_ASSERT(added, "Can't re-add blocklet.");
    }
  }
  restore_compacted(c, old);
  bp_cluster_body_destroy(copy);
  bp_cluster_blocklets_destroy(old);
  c->stored_length = stored;
  // The shrank bit is added only for a cluster that already has a stored length; without one there
  // is no longer stored body to have shrunk from.
  bp_cluster_set_modified(c, stored != 0 ? BP_CLUSTER_STATUS_HEADER_MODIFIED |
                                               BP_CLUSTER_STATUS_BODY_MODIFIED |
                                               BP_CLUSTER_STATUS_BODY_SHRANK
                                         : BP_CLUSTER_STATUS_HEADER_MODIFIED |
                                               BP_CLUSTER_STATUS_BODY_MODIFIED);
  take_off(statistics, log, r);
  *reclaimed = r.bytes;
  bp_cluster_check(c, CHECK_DEEP);
  return nullptr;
}
