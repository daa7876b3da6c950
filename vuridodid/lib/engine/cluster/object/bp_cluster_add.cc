// bp_cluster_add: adding blocklets, elements and placeholders to a cluster,
// with the compression decision.
//
// A blocklet's uncompressed element is built once, in the body; compression
// reads it there and writes into the scratch buffer with room for at most
// the data length, so a compressed element is never longer than the
// uncompressed one, data that does not shrink costs one copy, and data
// that does one more of its short block.
#include <cstring>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_internal.h"

namespace {

// The context and each transform get this same version, so a context from
// bp_cluster_new_compressor fits both the early attempt and the add.
enum : uint32_t { kBlockHeaderVersion = 2 };

// Books one blocklet under both the plain and the TOTAL counters. Callers pass both lengths with
// the 4-byte prefix included, so 1000 bytes of data that compress to a 300-byte block are booked
// as 1004 in and 304 out.
void add_compression_statistics(bp_statistics_t *statistics, log_t *log, int64_t input,
                                int64_t output) {
  bp_statistics_add6(statistics, log, BP_STAT_COMPRESS_INPUT_BYTES, input,
                     BP_STAT_COMPRESS_OUTPUT_BYTES, output, BP_STAT_COMPRESS_BLOCKLETS, 1,
                     BP_STAT_COMPRESS_TOTAL_INPUT_BYTES, input, BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES,
                     output, BP_STAT_COMPRESS_TOTAL_BLOCKLETS, 1);
}

// Meant for use straight after a successful append, when the newest record is the last one. On an
// empty cluster the subtraction would wrap to 0xFFFFFFFF.
uint32_t last_index(const bp_cluster_t *c) { return bp_cluster_get_blocklet_count(c) - 1; }

// Sets the flags and element length of record i, keeping its count.
void revise_record(bp_cluster_t *c, uint32_t i, uint32_t add_flags, uint32_t element_length) {
  bp_cluster_blocklet_info_t info;
  // The stored count is read, since set_info writes the count it is given back into the table.
  // Going through set_info also moves the tallies: an unreferenced record that shrinks from 1004
  // to 304 bytes lowers the unreferenced bytes by 700.
  bp_cluster_get_stored_info(c, i, &info);
  info.flags |= add_flags;
  info.element_length = element_length;
  bp_cluster_blocklets_set_info(bp_cluster_get_blocklets(c), i, &info);
}

}  // namespace

// The step shared by the adds that carry an element: it checks size and room, appends the record
// at the end of the data and moves the cluster's length. No element bytes are written here, so the
// caller must expand the body and copy them in. On false nothing has been changed.
bool bp_cluster_append_element_record(bp_cluster_t *c, uint64_t data_length,
                                      uint64_t input_length, uint64_t element_length,
                                      const bp_blocklet_hash_t *hash, uint32_t flags,
                                      uint32_t reference_count) {
  RS_ASSERT(data_length <= c->maximum_blocklet_length,
            "Blocklet is bigger than maximum blocklet length.");
  // Repeats the assertion as a real test, because execution can go on after a failed assertion.
  if (data_length > c->maximum_blocklet_length) return false;
  // Room is asked for the length passed in. For bp_cluster_add_blocklet that is the uncompressed
  // element, so a blocklet must fit whole even if it would later shrink.
  if (!bp_cluster_has_room_for(c, bp_blocklet_hash_key(hash), element_length)) return false;
  const uint64_t offset = bp_cluster_get_data_end(c);
  bp_cluster_header_append(c->header, data_length, input_length, static_cast<uint32_t>(offset),
                           element_length, bp_blocklet_hash_bytes(hash), flags, reference_count);
  // The new element ends the data: with the data end at 5000 and an element of 1004 bytes the
  // length becomes 6004. A compression that gains pulls it back later.
  c->length = offset + element_length;
  bp_cluster_set_modified(c, BP_CLUSTER_STATUS_HEADER_MODIFIED);
  return true;
}

compress_t *bp_cluster_new_compressor(uint32_t function) {
  return compress_new(function, kBlockHeaderVersion);
}

// Runs the compression ahead of the add, without touching a cluster. The element buffer needs
// data_length + 4 bytes and the block buffer data_length bytes. The outcome is handed to
// bp_cluster_add_blocklet_attempted, which then skips its own transform.
void bp_cluster_attempt_compression(compress_t *compressor, uint32_t function, const void *data,
                                    uint64_t data_length, uint8_t *element, uint8_t *block,
                                    bp_cluster_attempt_t *attempt) {
  // The same input and room as the add's own attempt: the element as it
  // would lie in the body, into room for the data length.
  en_store_le32(element, static_cast<uint32_t>(data_length));
  memcpy(element + 4, data, data_length);
  size_t produced = 0;
  // The input is 4 bytes longer than the room for output. For 1000 bytes of data, 1004 go in and
  // at most 1000 may come out, so block plus prefix is at most 1004.
  error_stack_t *e = compress_transform(compressor, kBlockHeaderVersion, element, data_length + 4,
                                        block, data_length, &produced);
  attempt->function = function;
  // Any error counts as data that does not shrink, whatever its cause, and the blocklet is then
  // kept uncompressed.
  attempt->shrinks = e == nullptr;
  attempt->block_length = e == nullptr ? produced : 0;
  // Only the pointer is kept, so the block buffer must stay alive and unchanged until the add has
  // copied from it.
  attempt->block = block;
  es_free(e);
}

bool bp_cluster_add_blocklet(bp_cluster_t *c, bp_statistics_t *statistics, compress_t *compressor,
                             const void *data, uint64_t data_length, uint64_t input_length,
                             const bp_blocklet_hash_t *hash, uint32_t flags,
                             uint32_t reference_count, log_t *log) {
  return bp_cluster_add_blocklet_attempted(c, statistics, compressor, data, data_length,
                                           input_length, hash, flags, reference_count, log,
                                           nullptr);
}

// The record is first appended with the uncompressed length and the element written whole; only
// then is compression tried and the record corrected. A failed compression is therefore still a
// successful add. False means the cluster is incomplete, the blocklet is too long or there is no
// room, and then no record was added.
bool bp_cluster_add_blocklet_attempted(bp_cluster_t *c, bp_statistics_t *statistics,
                                       compress_t *compressor, const void *data,
                                       uint64_t data_length, uint64_t input_length,
                                       const bp_blocklet_hash_t *hash, uint32_t flags,
                                       uint32_t reference_count, log_t *log,
                                       const bp_cluster_attempt_t *attempt) {
  bp_cluster_check(c, CHECK_MEDIUM);
  RS_ASSERT(c->complete, "Cluster is incomplete.");
  // This flag is decided below from the result of the compression, so the caller may not claim it
  // beforehand.
  RS_ASSERT(!(flags & BP_CLUSTER_BLOCKLET_COMPRESSED), "Must not set compressed flag.");
  RS_ASSERT(!(flags & BP_CLUSTER_BLOCKLET_COMPACTED), "Must not set compacted flag.");
  RS_ASSERT((flags & (BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION | BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE)) !=
                (BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION | BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE),
            "Should not specify skip compression on incompressible blocklet.");
  if (!c->complete) return false;
  const uint64_t whole = data_length + 4;
  if (!bp_cluster_append_element_record(c, data_length, input_length, whole, hash, flags,
                                        reference_count))
    return false;
  // The body has to cover the new element before an address inside it is taken and written
  // through.
  bp_cluster_expand_body(c);
  bp_cluster_set_modified(c, BP_CLUSTER_STATUS_HEADER_MODIFIED | BP_CLUSTER_STATUS_BODY_MODIFIED);
  const uint32_t i = last_index(c);
  const uint64_t offset = bp_cluster_blocklets_get_offset(bp_cluster_get_blocklets(c), i);
  uint8_t *at = bp_cluster_bytes(c) + offset;
  uint64_t element = whole;
  // Three cases skip compression: the cluster has no compression function, the caller asked to
  // skip it, or the data is already known not to shrink.
  const bool plain = c->compression_function == COMPRESS_NONE ||
                     (flags & (BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION | BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE));
  // The uncompressed element goes straight into the body; a compression
  // that gains writes its block to the scratch buffer, and only that short
  // block is copied over the element.
  en_store_le32(at, static_cast<uint32_t>(data_length));
  memcpy(at + 4, data, data_length);
  if (!plain) {
    compress_t *own = nullptr;
    // A context made here is remembered in own and freed after use; one passed in stays with the
    // caller and can serve many adds.
    if (compressor == nullptr) compressor = own = compress_new(c->compression_function, kBlockHeaderVersion);
    RS_ASSERT(compress_is_compressor(compressor), "Not passed a compression context.");
    RS_ASSERT(!bp_cluster_blocklets_has_flag(bp_cluster_get_blocklets(c), i,
                                             BP_CLUSTER_BLOCKLET_COMPRESSED),
              "Blocklet is already marked as compressed.");
    size_t block = 0;
    const uint8_t *from = c->scratch;
    bool shrinks = false;
    // An earlier attempt counts only if it was made with this cluster's compression function. With
    // another function its block could not be stored here, so the transform is run anew.
    if (attempt != nullptr && attempt->function == c->compression_function) {
      shrinks = attempt->shrinks;
      block = attempt->block_length;
      from = attempt->block;
    } else {
      // Reads the element just written to the body and writes to the scratch buffer, which must
      // hold data_length bytes. The body stays intact, so a failure needs no undoing.
      error_stack_t *e = compress_transform(compressor, kBlockHeaderVersion, at, whole, c->scratch,
                                            data_length, &block);
      shrinks = e == nullptr;
      es_free(e);
    }
    if (own != nullptr) compress_free(own);
    // The element in the body is already right in this case; the record keeps its length and only
    // gains the incompressible flag.
    if (!shrinks) {
      if (!(flags & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION))
        revise_record(c, i, BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE, static_cast<uint32_t>(whole));
    } else {
      // With 1000 bytes of data and a 300-byte block the element drops from 1004 to 304 bytes.
      element = block + 4;
      revise_record(c, i, BP_CLUSTER_BLOCKLET_COMPRESSED, static_cast<uint32_t>(element));
      // The marker takes the place of the data length in the first 4 bytes. The data length is
      // still held in the record.
      en_store_le32(at, BP_CLUSTER_COMPRESSED_MARKER);
      memcpy(at + 4, from, block);
      // Gives back the space saved, so the data now ends right after the short element; what is
      // left of the longer one lies beyond the length.
      c->length = offset + element;
      if (statistics != nullptr)
        add_compression_statistics(statistics, log, static_cast<int64_t>(whole),
                                   static_cast<int64_t>(element));
    }
  }
  if (statistics != nullptr) {
    const int64_t input = static_cast<int64_t>(input_length);
    if (reference_count >= bp_cluster_header_tenure_threshold(c->settings))
      bp_statistics_add2(statistics, log, BP_STAT_TENURE_BLOCKLETS, 1, BP_STAT_TENURE_BYTES, input);
    const bool unreferenced = reference_count == 0;
    // Pre and post lengths are equal for a blocklet kept plain. One added with a reference count
    // of 0 is also booked as deleted, with the size it really takes up.
    bp_statistics_add6(statistics, log, BP_STAT_SERIALISED_PRE_DATA_BYTES, static_cast<int64_t>(whole),
                       BP_STAT_SERIALISED_POST_DATA_BYTES, static_cast<int64_t>(element),
                       BP_STAT_DATA_BLOCKLETS, 1, BP_STAT_DATA_BYTES, input,
                       BP_STAT_DELETED_BLOCKLETS, unreferenced ? 1 : 0, BP_STAT_DELETED_BYTES,
                       unreferenced ? static_cast<int64_t>(element) : 0);
    c->pre_compression += whole;
    c->post_compression += element;
  }
  return true;
}

// Takes a block that is already compressed and stores it behind the marker without running a
// transform. The flags go into the record as given, so they must already contain the compressed
// flag. compressed_length is the block alone; the 4-byte prefix is added here.
bool bp_cluster_add_compressed_blocklet(bp_cluster_t *c, bp_statistics_t *statistics,
                                        const void *block, uint64_t uncompressed_length,
                                        uint64_t input_length, uint64_t compressed_length,
                                        const bp_blocklet_hash_t *hash, uint32_t flags,
                                        uint32_t reference_count, log_t *log) {
  bp_cluster_check(c, CHECK_MEDIUM);
  RS_ASSERT(c->complete, "Cluster is incomplete.");
  RS_ASSERT(flags & BP_CLUSTER_BLOCKLET_COMPRESSED, "Compressed flag must be set.");
  RS_ASSERT(!(flags & BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION),
            "Skipped compression flag must not be set.");
  RS_ASSERT(uncompressed_length >= compressed_length,
            "Compressed length is bigger than uncompressed length!");
  if (!c->complete) return false;
  const uint64_t element = compressed_length + 4;
  if (!bp_cluster_append_element_record(c, uncompressed_length, input_length, element, hash, flags,
                                        reference_count))
    return false;
  bp_cluster_expand_body(c);
  bp_cluster_set_modified(c, BP_CLUSTER_STATUS_HEADER_MODIFIED | BP_CLUSTER_STATUS_BODY_MODIFIED);
  const uint32_t i = last_index(c);
  uint8_t *at = bp_cluster_bytes(c) + bp_cluster_blocklets_get_offset(bp_cluster_get_blocklets(c), i);
  en_store_le32(at, BP_CLUSTER_COMPRESSED_MARKER);
  memcpy(at + 4, block, compressed_length);
  const int64_t whole = static_cast<int64_t>(uncompressed_length + 4);
  // The cluster's own totals are kept even when no statistics object is passed.
  c->pre_compression += uncompressed_length + 4;
  c->post_compression += element;
  if (statistics != nullptr) {
    add_compression_statistics(statistics, log, whole, static_cast<int64_t>(element));
    bp_statistics_add4(statistics, log, BP_STAT_SERIALISED_PRE_DATA_BYTES, whole,
                       BP_STAT_SERIALISED_POST_DATA_BYTES, static_cast<int64_t>(element),
                       BP_STAT_DATA_BLOCKLETS, 1, BP_STAT_DATA_BYTES,
                       static_cast<int64_t>(input_length));
  }
  return true;
}

// Copies a finished element as it stands, prefix included. Nothing is derived from its bytes, so
// data_length, flags and hash must already describe it: a compressed element needs the compressed
// flag set by the caller. No statistics are booked.
bool bp_cluster_add_element(bp_cluster_t *c, const void *element, uint64_t data_length,
                            uint64_t input_length, uint64_t element_length,
                            const bp_blocklet_hash_t *hash, uint32_t flags,
                            uint32_t reference_count) {
  if (!bp_cluster_append_element_record(c, data_length, input_length, element_length, hash, flags,
                                        reference_count))
    return false;
  bp_cluster_set_modified(c, BP_CLUSTER_STATUS_HEADER_MODIFIED | BP_CLUSTER_STATUS_BODY_MODIFIED);
  bp_cluster_expand_body(c);
  const uint32_t i = last_index(c);
  memcpy(bp_cluster_bytes(c) + bp_cluster_blocklets_get_offset(bp_cluster_get_blocklets(c), i),
         element, element_length);
  return true;
}

// Adds a record that has a hash and lengths but no bytes in the body. Room is therefore asked for
// an element of length 0, and neither the body nor the cluster's length changes. A full cluster is
// logged as a warning and answered with false.
bool bp_cluster_add_placeholder(bp_cluster_t *c, log_t *log,
                                const bp_cluster_blocklet_info_t *info) {
  const uint64_t prefix = bp_blocklet_hash_key(&info->hash);
  if (!bp_cluster_has_room_for(c, prefix, 0)) {
    // Two hex digits for each hash byte and one for the terminator, so a 32-byte hash takes 65
    // characters.
    char text[2 * BP_BLOCKLET_HASH_MAX_WIDTH + 1];
    bp_cluster_hash_text(&info->hash, text);
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster %u is too full to add placeholder blocklet with hash %s.",
           bp_cluster_get_number(c), text);
    return false;
  }
  bp_cluster_set_modified(c, BP_CLUSTER_STATUS_HEADER_MODIFIED);
  bp_cluster_header_append_placeholder(c->header, info->data_length, info->input_length,
                                       static_cast<uint32_t>(bp_cluster_get_data_end(c)),
                                       bp_blocklet_hash_bytes(&info->hash), info->flags,
                                       info->reference_count);
  return true;
}

// Builds the info for a blocklet of which only hash and length are known: the input length is
// taken to equal the data length, and offset and element length stay 0. The hash must be as wide
// as the cluster header says. Lengths are narrowed to 32 bits.
bool bp_cluster_add_placeholder_hash(bp_cluster_t *c, log_t *log, uint64_t data_length,
                                     const void *hash, bool meta_data, uint32_t reference_count) {
  bp_cluster_blocklet_info_t info{};
  info.reference_count = reference_count;
  info.data_length = static_cast<uint32_t>(data_length);
  info.input_length = static_cast<uint32_t>(data_length);
  info.flags = meta_data ? uint32_t{BP_CLUSTER_BLOCKLET_META_DATA} : 0u;
  bp_blocklet_hash_init(&info.hash, hash, bp_cluster_header_get_hash_width(c->header));
  return bp_cluster_add_placeholder(c, log, &info);
}
