// bp_cluster_repair: refilling a damaged or missing blocklet of a complete
// cluster with its data found elsewhere. An uncompressed element is
// rewritten in place; a placeholder moves to the end of the table and its
// element is appended (the unreferenced elements of a full body compacted
// away first); a compressed one (whose new form may differ in
// length) has the whole cluster rebuilt around it.
#include <cstring>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_internal.h"

namespace {

// Writes length + 4 bytes, so 100 bytes of data fill 104. Nothing is bounded here: the caller must
// already have made that room in the body.
void write_element(bp_cluster_t *c, uint32_t offset, const void *data, uint64_t length) {
  uint8_t *at = bp_cluster_bytes(c) + offset;
  en_store_le32(at, static_cast<uint32_t>(length));
  memcpy(at + 4, data, length);
}

// A new cluster of the same number filled in record order, record i from
// the data, the others copied; then copied over this one.
error_stack_t *rebuild_around(bp_cluster_t *c, log_t *log, compress_t *compressor, uint32_t i,
                              const void *data, uint64_t length) {
  // The replacement is built apart, and this cluster's body and records are not written until the
  // copy at the end. A record that cannot be added therefore leaves them as they were on entry.
  bp_cluster_t *fresh = bp_cluster_init(bp_cluster_get_number(c), true, c->settings, c->states);
  const uint8_t *bytes = bp_cluster_bytes(c);
  error_stack_t *e = nullptr;
  // Record order matters because the caller goes on using its index for the repaired record, and
  // nothing here hands back a new one.
  for (uint32_t j = 0; j < bp_cluster_get_blocklet_count(c) && e == nullptr; ++j) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_stored_info(c, j, &info);
    if (j == i) {
      // The data passed in is uncompressed, so the old compressed flag is removed and the
      // compressor is given the chance to make a new element. The hash, the other flags and the
      // stored reference count carry over.
      if (!bp_cluster_add_blocklet(fresh, nullptr, compressor, data, length, info.input_length,
                                   &info.hash, info.flags & ~BP_CLUSTER_BLOCKLET_COMPRESSED,
                                   info.reference_count, log))
        e = es_new(ES_CODE_INTERNAL, "Internal reference #44869596.");
    } else if (!bp_cluster_add_element(fresh, bytes + info.offset, info.data_length,
                                       info.input_length, info.element_length, &info.hash,
                                       info.flags, info.reference_count)) {
      e = es_new(ES_CODE_INTERNAL, "Internal reference #9435737A.");
    }
  }
  if (e == nullptr) {
    // Carried over before the copy, which would otherwise bring in the new cluster's own stored
    // length.
    fresh->stored_length = c->stored_length;
    e = bp_cluster_copy(log, c, fresh);
  }
  bp_cluster_destroy(fresh);
  return e;
}

// Puts the data in place or returns the reason it could not. The index is in and out: compaction
// and the move to the end of the table can both change it, even when a later step then fails.
error_stack_t *repair(bp_cluster_t *c, log_t *log, compress_t *compressor, uint32_t *index,
                      const void *data, uint64_t length) {
  if (!c->complete) return es_new(ES_CODE_INVALID_ARGUMENT, "Cluster is not complete.");
  bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(c);
  if (length != bp_cluster_blocklets_get_data_length(t, *index))
    return es_new(ES_CODE_INVALID_ARGUMENT, "Length is different!");
  // Read before compaction changes the index; it belongs to the same blocklet, so it still holds
  // afterwards.
  const bool compressed = bp_cluster_blocklets_has_flag(t, *index, BP_CLUSTER_BLOCKLET_COMPRESSED);
  // Compaction is worth its cost when the element does not fit and there are unreferenced bytes to
  // win back. With a capacity of 1000, a data end of 950 and 60 bytes of data, 50 bytes are free
  // and 64 are needed.
  if (bp_cluster_blocklets_is_placeholder(t, *index) &&
      c->body_capacity - bp_cluster_get_data_end(c) < length + 4 &&
      bp_cluster_header_get_unreferenced_bytes(c->header) != 0) {
    // The body a reconstruction left may be full of what nothing references
    // (the damaged element itself, found again under the hash of its bad
    // bytes): it goes first, so that the placeholder's data has its room.
    bp_cluster_blocklet_info_t info;
    // The hash is saved first because it is the way to find the record again once compaction has
    // renumbered the table.
    bp_cluster_get_stored_info(c, *index, &info);
    uint64_t reclaimed = 0;
    error_stack_t *e = bp_cluster_compact(c, nullptr, &reclaimed, log);
    if (e != nullptr) return e;
    const int64_t again = bp_cluster_find_blocklet(c, &info.hash);
    if (again < 0) return es_new(ES_CODE_INTERNAL, "Placeholder blocklet gone after compaction.");
    *index = static_cast<uint32_t>(again);
    // Fetched again so that the table pointer is the one the cluster holds after compaction.
    t = bp_cluster_get_blocklets(c);
  }
  if (bp_cluster_blocklets_is_placeholder(t, *index)) {
    if (compressed) {
      bp_cluster_header_move_placeholder_last(c->header, index);
      return rebuild_around(c, log, compressor, *index, data, length);
    }
    // Asked again because compaction may not have run or may have freed too little. It stands
    // before the move, so a refusal here does not reorder the table.
    if (c->body_capacity - bp_cluster_get_data_end(c) < length + 4)
      return es_new(ES_CODE_VD_LIMIT,
                    "Cluster body %u does not have space to repair placeholder blocklet.",
                    bp_cluster_get_number(c));
    // As the last record, the placeholder can be given a length without shifting the element of
    // any record after it.
    bp_cluster_header_move_placeholder_last(c->header, index);
    bp_cluster_blocklet_info_t info;
    // Read after the move with the updated index, so that the offset is the one at the end of the
    // data.
    bp_cluster_get_stored_info(c, *index, &info);
    info.element_length = static_cast<uint32_t>(length + 4);
    bp_cluster_blocklets_set_info(t, *index, &info);
    // The new element length is already in the table, so the data end now includes it. The body
    // must be expanded to that length before the element is written.
    c->length = bp_cluster_get_data_end(c);
    bp_cluster_expand_body(c);
    write_element(c, info.offset, data, length);
    return nullptr;
  }
  if (compressed) return rebuild_around(c, log, compressor, *index, data, length);
  // An in-place write has to match the old element exactly, as a longer one would run into the
  // next element.
  if (bp_cluster_blocklets_get_element_length(t, *index) != length + 4)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Unexpected serialised length.");
  write_element(c, bp_cluster_blocklets_get_offset(t, *index), data, length);
  return nullptr;
}

}  // namespace

// Returns whether the blocklet was repaired; the error itself is logged and freed here. The caller
// must go on with the index as this leaves it, since the record may have moved.
bool bp_cluster_repair_blocklet(bp_cluster_t *c, log_t *log, uint32_t *index, const void *data,
                                uint64_t length) {
  bp_cluster_check(c, CHECK_MEDIUM);
  compress_t *compressor = c->compression_function != COMPRESS_NONE
                               ? compress_new(c->compression_function, 2) : nullptr;
  error_stack_t *e = repair(c, log, compressor, index, data, length);
  if (compressor != nullptr) compress_free(compressor);
  if (e != nullptr) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Failed to repair blocklet in cluster %u. %s",
           bp_cluster_get_number(c), es_text(e, ES_LAYOUT_LINE));
    es_free(e);
    return false;
  }
  // The damaged flag goes once the data is in place, and on the updated index; the old one could
  // now name another record.
  bp_cluster_header_set_flag(c->header, *index, BP_CLUSTER_BLOCKLET_DAMAGED, false);
  bp_cluster_set_modified(c, BP_CLUSTER_STATUS_HEADER_MODIFIED | BP_CLUSTER_STATUS_BODY_MODIFIED);
  BP_LOG(log, LOG_LEVEL_WARNING, "Repaired blocklet in cluster %u.", bp_cluster_get_number(c));
  if (bp_cluster_get_damaged_count(c) == 0)
    BP_LOG(log, LOG_LEVEL_WARNING, "Repaired all referenced blocklets in cluster %u.",
           bp_cluster_get_number(c));
  return true;
}

// A negative index means the hash is not in the cluster. A blocklet found undamaged is reported as
// repaired without its data being compared or written. The index is handed back after a failed
// repair too, because compaction may have moved the record by then.
void bp_cluster_find_and_repair(bp_cluster_t *c, log_t *log, int64_t *index,
                                const bp_blocklet_hash_t *hash, const void *data,
                                uint64_t length, bool *repaired) {
  *index = bp_cluster_find_blocklet(c, hash);
  *repaired = false;
  if (*index < 0) return;
  uint32_t i = static_cast<uint32_t>(*index);
  if (bp_cluster_blocklets_has_flag(bp_cluster_get_blocklets(c), i, BP_CLUSTER_BLOCKLET_DAMAGED))
    *repaired = bp_cluster_repair_blocklet(c, log, &i, data, length);
  else
    *repaired = true;
  *index = i;
}

// Repairs from a serialised element instead of plain data: the element is decompressed into a
// temporary context, and the ordinary repair does the rest, including any change of index.
bool bp_cluster_repair_from_element(bp_cluster_t *c, log_t *log, uint32_t *index,
                                    const void *block, uint64_t block_length,
                                    uint64_t data_length) {
  bp_cluster_context_t *context = bp_cluster_context_create(c->settings, c->states);
  uint64_t size = 0;
  error_stack_t *e = bp_cluster_header_decompress(c->header, log, context,
                                                  static_cast<const uint8_t *>(block),
                                                  block_length, &size);
  bool repaired = false;
  // The buffer holds a 4-byte length and then the data, so data of 100 bytes must give a size of
  // 104. The 4 bytes are skipped because the repair makes its own.
  if (e == nullptr && size == data_length + 4)
    repaired = bp_cluster_repair_blocklet(c, log, index, bp_cluster_context_get_buffer(context) + 4,
                                          data_length);
  es_free(e);
  // The context owns the buffer the repair reads from, so it has to outlive that call.
  bp_cluster_context_destroy(context);
  return repaired;
}
