// bp_cluster: the cluster object's life, checks, room rules and accessors
// (adding in bp_cluster_add, the header image in bp_cluster_image, whole-
// cluster operations in bp_cluster_verify, _scan, _compact and _repair).
//
// Invariants: a complete cluster has a body at least as long as the length
// in use and a scratch buffer; an incomplete one has neither and no body
// change pending; live records lie back to back from offset 0.
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"

#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_internal.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// Builds, resets, copies and frees the cluster object, judges whether more blocklets fit, and
// passes reads, lookups and count changes on to the header, which holds the blocklet table.
// Initialisation joins a zeroed object to a new header and derives its limits from the settings.
// The complete flag steers the rest: reading, padding and detaching need the body, while table
// calls work without it. Room is measured from the end of the last record, because padding can
// move the length in use past it. A cluster must give up its body before it can be reset.
uint64_t setting(const bp_settings_t *settings, uint32_t id) {
  return static_cast<uint64_t>(bp_settings_get(settings, id));
}

}  // namespace

// ---- creation and life --------------------------------------------------------------

bp_cluster_t *bp_cluster_init(uint32_t number, bool complete, const bp_settings_t *settings,
                              bp_states_t *states) {
  // The memory must start zeroed: the field reset below asserts that the cluster is not complete,
  // and an incomplete cluster keeps the null body and scratch pointers it finds here.
  auto *c = static_cast<bp_cluster_t *>(mem_calloc(sizeof(bp_cluster_t)));
  c->magic1 = BP_CLUSTER_MAGIC1;
  c->magic2 = BP_CLUSTER_MAGIC2;
  c->header = bp_cluster_header_init(number, settings, states);
  bp_cluster_reset_fields(c, complete, settings, states);
  bp_cluster_check(c, CHECK_DEEP);
  return c;
}

// Shared by initialisation and reset. It sets the limits, counters and, when asked, a new body and
// scratch buffer, but leaves the header to the caller. The cluster must be incomplete, since a
// body or scratch still attached would be overwritten and leaked.
void bp_cluster_reset_fields(bp_cluster_t *c, bool complete, const bp_settings_t *settings,
                             bp_states_t *states) {
  RS_ASSERT(!c->complete, "Cluster must be incomplete.");
  c->settings = settings;
  c->states = states;
  c->store_compact = setting(settings, BP_SETTING_STORE_COMPACT_CLUSTERS) == 1;
  c->block_size = setting(settings, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE);
  const uint64_t percent = setting(settings, BP_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT);
  // Multiplies before dividing, as percent / 100 alone would be 0 in whole numbers for anything
  // below 100. A body size of 1000 at 90 percent gives a threshold of 900.
  c->fat_body_threshold = setting(settings, BP_SETTING_CLUSTER_BODY_SIZE) * percent / 100;
  c->maximum_blocklet_length = setting(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  c->body_capacity = bp_cluster_body_capacity(settings);
  c->compression_function = static_cast<uint32_t>(setting(settings, BP_SETTING_COMPRESSION_FUNCTION));
  // The same percentage applied to the number of records: a capacity of 1000 at 90 percent gives
  // 900. Widening to 64 bits first keeps the product from wrapping at 32 bits.
  c->fat_count_threshold =
      static_cast<int32_t>(uint64_t{bp_cluster_blocklets_capacity(settings, states)} * percent / 100);
  c->verified = 0;
  c->stored_length = 0;
  c->pre_compression = 0;
  c->post_compression = 0;
  c->length = 0;
  if (complete) {
    c->body = bp_cluster_body_create();
    // Four bytes more than the largest blocklet, so that a whole uncompressed element fits, length
    // word included.
    c->scratch = static_cast<uint8_t *>(mem_calloc(c->maximum_blocklet_length + 4));
    c->complete = 1;
  }
  RS_ASSERT(c->body_capacity >= c->fat_body_threshold, "Cluster is over-fat.");
}

// Reuses the object under another number, with the settings and states it was made with; the
// limits are read from the settings again. A complete cluster is left untouched.
void bp_cluster_reset(bp_cluster_t *c, uint32_t number, bool complete) {
  RS_ASSERT(!c->complete, "Cannot reset a complete cluster.");
  if (c->complete) return;
  bp_cluster_reset_fields(c, complete, c->settings, c->states);
  bp_cluster_header_reset(c->header, c->states, number);
}

void bp_cluster_destroy(bp_cluster_t *c) {
  bp_cluster_check(c, CHECK_QUICK);
  bp_cluster_header_destroy(c->header);
  if (c->body != nullptr) bp_cluster_body_destroy(c->body);
  mem_free(c->scratch);
  // The dead values are the live ones with every bit inverted. They are written before the memory
  // is released, so that a stale pointer is likely to fail the magic checks while the memory has
  // not been reused.
  c->magic1 = BP_CLUSTER_MAGIC1_DEAD;
  c->magic2 = BP_CLUSTER_MAGIC2_DEAD;
  mem_free(c);
}

// Measures a throwaway incomplete cluster, so the figure covers the object and its header but
// neither a body nor a scratch buffer.
uint64_t bp_cluster_footprint(const bp_settings_t *settings, bp_states_t *states) {
  bp_cluster_t *c = bp_cluster_init(1, false, settings, states);
  const uint64_t footprint = bp_cluster_header_footprint(c->header) + sizeof(bp_cluster_t);
  bp_cluster_destroy(c);
  return footprint;
}

// Makes d a deep copy of s while d keeps its own header, body and scratch buffer. Settings must be
// the same object, which keeps d's scratch the right size for the limits it takes over; its
// contents are not copied.
error_stack_t *bp_cluster_copy(log_t *log, bp_cluster_t *d, const bp_cluster_t *s) {
  bp_cluster_check(d, CHECK_DEEP);
  bp_cluster_check(s, CHECK_DEEP);
  RS_ASSERT(d != s, "Source and destination are the same!");
  RS_ASSERT(d->settings == s->settings, "Must have same settings.");
  RS_ASSERT(d->complete == s->complete, "Complete status different.");
  if (d == s || d->complete != s->complete) return nullptr;
  // The body goes first because it is the one step that reports failure: an error returns before
  // the fields or header of d have been touched.
  if (s->complete) {
    error_stack_t *e = bp_cluster_body_resize_copy(d->body, log, "9F0C3A21",
                                                   bp_cluster_body_get_buffer(s->body),
                                                   bp_cluster_body_get_length(s->body));
    if (e != nullptr) return e;
  }
  // The structure assignment below overwrites these pointers with those of s. Unless they were
  // saved and put back, both clusters would own one header, body and scratch buffer, and
  // destroying both would free each twice.
  bp_cluster_header_t *header = d->header;
  bp_cluster_body_t *body = d->body;
  uint8_t *scratch = d->scratch;
  *d = *s;
  d->header = header;
  d->body = body;
  d->scratch = scratch;
  bp_cluster_header_copy(header, s->header);
  return nullptr;
}

// Hands the body to the caller and turns the cluster into an incomplete one. The length in use,
// the counters and the blocklet table stay as they were.
bp_cluster_body_t *bp_cluster_detach_body(bp_cluster_t *c) {
  bp_cluster_check(c, CHECK_QUICK);
  RS_ASSERT(c->complete, "Cluster is not complete.");
  RS_ASSERT(c->scratch != nullptr, "Blocklet buffer has not been allocated.");
  if (!c->complete) return nullptr;
  mem_free(c->scratch);
  c->scratch = nullptr;
  bp_cluster_body_t *body = c->body;
  c->body = nullptr;
  c->complete = 0;
  const uint8_t status = bp_cluster_header_get_status(c->header);
  // An incomplete cluster may not carry a body change, or the medium check fails. The pending
  // change is turned into a header change, so the cluster still counts as altered while the body's
  // fate passes to the caller.
  if (status & BP_CLUSTER_STATUS_BODY_MODIFIED)
    bp_cluster_header_set_status(
        c->header, static_cast<uint8_t>((status & ~(BP_CLUSTER_STATUS_BODY_MODIFIED |
                                                    BP_CLUSTER_STATUS_BODY_SHRANK)) |
                                        BP_CLUSTER_STATUS_HEADER_MODIFIED));
  return body;
}

bp_cluster_body_t *bp_cluster_get_body(const bp_cluster_t *c) {
  RS_ASSERT(c->complete, "Cluster is not complete.");
  return c->body;
}

bool bp_cluster_adopt_buffer(bp_cluster_t *c, bp_cluster_body_t *buffer) {
  bp_cluster_check(c, CHECK_QUICK);
  // A length of 0 is not enough: the body may already have been expanded with no records in it, so
  // its allocation must be 0 too. On false nothing has changed.
  if (!c->complete || c->length != 0 || bp_cluster_body_allocated(c->body) != 0) return false;
  bp_cluster_body_destroy(c->body);
  bp_cluster_body_set_used(buffer, 0);
  c->body = buffer;
  return true;
}

// Sizes the body to its full capacity without moving the length in use, so the added bytes count
// as free space and not as data.
void bp_cluster_expand_body(bp_cluster_t *c) {
  RS_ASSERT(c->complete, "Cluster is not complete.");
  if (!c->complete) return;
  if (bp_cluster_body_get_length(c->body) != c->body_capacity)
    bp_cluster_body_set_length(c->body, c->body_capacity);
}

// Rounds the length in use up to whole blocks and fills the gap with the pad byte. Afterwards the
// length can lie beyond the last record, so it no longer tells where the data ends. A block size
// of 0 turns padding off.
void bp_cluster_pad_body(bp_cluster_t *c) {
  RS_ASSERT(c->complete, "Cluster is not complete.");
  if (!c->complete || c->block_size == 0) return;
  // With blocks of 512, a length of 1000 gives 1511 / 512 = 2 blocks, or 1024, and 24 pad bytes. A
  // length of 1024 stays 1024 and nothing is filled.
  const uint64_t padded = (c->length + c->block_size - 1) / c->block_size * c->block_size;
  if (bp_cluster_body_get_length(c->body) < padded) bp_cluster_body_set_length(c->body, padded);
  RS_ASSERT(bp_cluster_body_get_length(c->body) % c->block_size == 0,
            "Cluster body is improperly sized.");
  memset(bp_cluster_body_get_buffer(c->body) + c->length, BP_CLUSTER_PAD_BYTE, padded - c->length);
  c->length = padded;
}

// Each strength includes the weaker ones: quick looks at the magics alone, medium adds the header
// and the match between body and complete flag, deep walks every record. The deep check costs time
// in proportion to the table, so the read and count calls use medium.
void bp_cluster_check(const bp_cluster_t *c, uint32_t strength) {
  RS_ASSERT(c != nullptr, "Cluster is NULL.");
  if (c == nullptr) return;
  RS_ASSERT(c->magic1 == BP_CLUSTER_MAGIC1, "Cluster MAG1.");
  RS_ASSERT(c->magic2 == BP_CLUSTER_MAGIC2, "Cluster MAG2.");
  if (strength == CHECK_QUICK) return;
  if (strength != CHECK_MEDIUM && strength != CHECK_DEEP) {
    RS_FAIL("Unknown checking strength.");
    return;
  }
  RS_ASSERT(c->header != nullptr, "Cluster Header is NULL.");
  if (c->header == nullptr) return;
  if (c->complete) {
    RS_ASSERT(c->body != nullptr, "Cluster blocklet buffer missing in complete cluster.");
    RS_ASSERT(c->body == nullptr || bp_cluster_body_get_length(c->body) >= c->length,
              "Cluster has not enough room for blocklets.");
  } else {
    RS_ASSERT(c->body == nullptr, "Cluster blocklets in an incomplete cluster.");
    RS_ASSERT(!(bp_cluster_header_get_status(c->header) & BP_CLUSTER_STATUS_BODY_MODIFIED),
              "Cluster body in an incomplete cluster is modified.");
  }
  if (strength != CHECK_DEEP) return;
  const bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(c->header);
  bp_cluster_blocklet_info_t info;
  uint64_t sum = 0, expected = 0;
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(t); ++i) {
    bp_cluster_blocklets_get_info(t, i, &info);
    RS_ASSERT(info.data_length <= c->maximum_blocklet_length,
              "Blocklet is bigger than maximum blocklet length.");
    RS_ASSERT(!(info.flags & BP_CLUSTER_BLOCKLET_COMPACTED),
              "Blocklet is improperly flagged as compacted.");
    // The two flags exclude each other: an element either was compressed or had its compression
    // skipped.
    RS_ASSERT((info.flags & (BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION)) !=
                  (BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION),
              "Blocklet is compressed and flagged as having skipped compression.");
    // Each record must start where the one before ended. After an element of 1004 bytes at offset
    // 0 the next offset is 1004; a placeholder there takes no bytes, so the record after it is at
    // 1004 as well.
    if (i == 0)
      RS_ASSERT(info.offset == 0, "First blocklet is not at start of cluster.");
    else
      RS_ASSERT(info.offset == expected, "Hole in cluster.");
    expected = uint64_t{info.offset} + info.element_length;
    sum += info.element_length;
  }
  // Compacted records are listed apart from the others and own no bytes: they must be flagged
  // compacted and damaged, with no offset, length or references left.
  for (uint32_t k = 0; k < bp_cluster_blocklets_get_compacted_count(t); ++k) {
    bp_cluster_blocklets_get_compacted_info(t, k, &info);
    const uint32_t must = BP_CLUSTER_BLOCKLET_COMPACTED | BP_CLUSTER_BLOCKLET_DAMAGED;
    RS_ASSERT((info.flags & must) == must, "Unexpected compacted blocklet flags.");
    RS_ASSERT(info.offset == 0 && info.element_length == 0,
              "Compacted blocklet offset/length not zero.");
    RS_ASSERT(info.reference_count == 0, "Compacted blocklet reference count not zero.");
    RS_ASSERT(info.data_length <= c->maximum_blocklet_length,
              "Compacted blocklet is bigger than maximum blocklet length.");
  }
  // Not an equality, because padding may follow the records: elements ending at 1000 in a body
  // padded to 1024 are correct.
  RS_ASSERT(sum <= c->length, "Cluster body size is incorrect.");
  bp_cluster_header_check_deep(c->header);
}

// ---- room ---------------------------------------------------------------------------

uint64_t bp_cluster_get_data_end(const bp_cluster_t *c) {
  const bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(c->header);
  const uint32_t n = bp_cluster_blocklets_get_count(t);
  // Without this, n - 1 would wrap round for an empty table.
  if (n == 0) return 0;
  const uint64_t end = uint64_t{bp_cluster_blocklets_get_offset(t, n - 1)} +
                       bp_cluster_blocklets_get_element_length(t, n - 1);
  RS_ASSERT(end <= c->body_capacity, "Cluster is too big.");
  return end;
}

// Asks whether k more records and the given bytes fit, in both the body and the table. With reuse,
// bytes held by unreferenced blocklets count as free, although they are not yet at the end of the
// data.
bool bp_cluster_room(const bp_cluster_t *c, uint32_t k, uint64_t bytes, bool reuse) {
  const uint64_t end = bp_cluster_get_data_end(c);
  if (reuse) {
    const uint64_t unreferenced = bp_cluster_header_get_unreferenced_bytes(c->header);
    RS_ASSERT(unreferenced <= c->length, "Unreferenced serialised length larger than the cluster.");
    // Written as sums so that nothing unsigned is subtracted below 0. With capacity 1000, data end
    // 950 and 200 unreferenced bytes, a request for 240 passes with reuse (1200 against 1190) but
    // fails without it (1000 against 1190).
    if (c->body_capacity + unreferenced < end + bytes) return false;
  } else if (c->body_capacity < end + bytes) {
    return false;
  }
  return bp_cluster_header_has_room(c->header, k, reuse);
}

// A prefix already in the table is refused even if the full hashes differ, as records of one
// cluster must have distinct prefixes.
bool bp_cluster_has_room_for(const bp_cluster_t *c, uint64_t prefix, uint64_t element_length) {
  return bp_cluster_header_find_by_prefix(c->header, prefix) < 0 &&
         bp_cluster_room(c, 1, element_length, false);
}

// Counts the uncompressed element, data plus 4 bytes, so a blocklet that would fit only after
// compression is turned down.
bool bp_cluster_can_add_blocklet(const bp_cluster_t *c, const bp_blocklet_hash_t *hash,
                                 uint64_t data_length) {
  return bp_cluster_has_room_for(c, bp_blocklet_hash_key(hash), data_length + 4);
}

bool bp_cluster_has_room_for_more(const bp_cluster_t *c) {
  // Unreferenced bytes count as room only if the settings store compacted clusters and the states
  // do not disable compaction.
  const bool reuse = c->store_compact && bp_states_get(c->states, BP_STATES_COMPACT_DISABLED) == 0;
  const int64_t k = int64_t{bp_cluster_header_get_capacity(c->header)} - c->fat_count_threshold;
  // Asking for the gap between capacity and threshold tests whether the data is still within the
  // threshold. With 1000 and 900 the request is 100 bytes: a data end of 900 passes, 901 fails.
  // The record count is tested the same way, and a second call makes sure one blocklet of maximum
  // size fits.
  const uint64_t bytes = c->body_capacity > c->fat_body_threshold
                             ? c->body_capacity - c->fat_body_threshold : 0;
  return bp_cluster_room(c, k > 0 ? static_cast<uint32_t>(k) : 0, bytes, reuse) &&
         bp_cluster_room(c, 1, c->maximum_blocklet_length + 4, reuse);
}

// Stricter than the test above: a cluster with damaged blocklets is not offered for more data,
// however empty it is.
bool bp_cluster_has_room(const bp_cluster_t *c) {
  return bp_cluster_has_room_for_more(c) && bp_cluster_header_get_damaged_count(c->header) == 0;
}

// Full means that an element of maximum size no longer fits at the end, with no credit for
// unreferenced bytes. A smaller blocklet may still fit.
bool bp_cluster_is_full(const bp_cluster_t *c) {
  return !bp_cluster_room(c, 1, c->maximum_blocklet_length + 4, false);
}

uint8_t bp_cluster_flags(const bp_cluster_t *c) {
  // Bit 0 is worked out afresh and means no room; whatever the header gave for it is dropped.
  // Header flags of 5 become 4 while there is room and 5 when there is not.
  const uint8_t flags = bp_cluster_header_cluster_flags(c->header) & ~1u;
  return static_cast<uint8_t>(bp_cluster_has_room(c) ? flags : flags | 1u);
}

// ---- reading, finding, counts -------------------------------------------------------

int64_t bp_cluster_find_blocklet_by_prefix(const bp_cluster_t *c, uint64_t prefix) {
  return bp_cluster_header_find_by_prefix(c->header, prefix);
}

int64_t bp_cluster_find_blocklet(const bp_cluster_t *c, const bp_blocklet_hash_t *hash) {
  return bp_cluster_header_find(c->header, hash);
}

static error_stack_t *read_body(bp_cluster_t *c, log_t *log, uint64_t must_decompress,
                                bp_cluster_context_t *context, bp_cluster_read_request_t *requests,
                                uint32_t count, bool shared) {
  bp_cluster_check(c, CHECK_MEDIUM);
  RS_ASSERT(c->complete, "Cluster is not complete.");
  if (!c->complete) return bp_cluster_data_error("#5C1D07E2");
  // The reader is bounded by the body's real length, not the length in use, so a record that
  // points outside can be judged against the bytes present.
  return bp_cluster_header_read_blocklets(c->header, log, must_decompress, context,
                                          bp_cluster_body_get_buffer(c->body), 0,
                                          bp_cluster_body_get_length(c->body), requests, count, shared);
}

error_stack_t *bp_cluster_read_blocklets(bp_cluster_t *c, log_t *log, uint64_t must_decompress,
                                         bp_cluster_context_t *context,
                                         bp_cluster_read_request_t *requests, uint32_t count) {
  return read_body(c, log, must_decompress, context, requests, count, false);
}

error_stack_t *bp_cluster_read_blocklets_shared(bp_cluster_t *c, log_t *log, uint64_t must_decompress,
                                                bp_cluster_context_t *context,
                                                bp_cluster_read_request_t *requests, uint32_t count) {
  return read_body(c, log, must_decompress, context, requests, count, true);
}

error_stack_t *bp_cluster_verify_blocklet(bp_cluster_t *c, log_t *log,
                                          bp_cluster_context_t *context, uint32_t index,
                                          void *buffer, uint64_t buffer_size, uint32_t *length) {
  // One request for one blocklet, with every bit of the decompression mask set so that it is
  // decompressed wherever its bit lies. The caller's length is 0 on failure.
  bp_cluster_read_request_t r{buffer, buffer_size, index, 0, 0, 0};
  error_stack_t *e = bp_cluster_read_blocklets(c, log, ~uint64_t{0}, context, &r, 1);
  if (length != nullptr) *length = e == nullptr ? r.length : 0;
  return e;
}

uint32_t bp_cluster_decrement_reference_count(log_t *log, bp_cluster_t *c,
                                              bp_statistics_t *statistics, uint32_t index,
                                              uint32_t decrement,
                                              bp_operation_statistics_t *operation) {
  // The medium check accepts complete and incomplete clusters alike, so reference counts can
  // change while only the header is loaded.
  bp_cluster_check(c, CHECK_MEDIUM);
  return bp_cluster_header_decrement_reference_count(statistics, log, c->header, index, decrement,
                                                     operation);
}

uint32_t bp_cluster_increment_reference_count(bp_statistics_t *statistics, log_t *log,
                                              bp_cluster_t *c, uint32_t index,
                                              uint32_t increment) {
  bp_cluster_check(c, CHECK_MEDIUM);
  return bp_cluster_header_increment_reference_count(statistics, log, c->header, index, increment);
}

void bp_cluster_set_reference_count(bp_statistics_t *statistics, log_t *log, bp_cluster_t *c,
                                    uint32_t index, uint32_t count) {
  bp_cluster_check(c, CHECK_MEDIUM);
  bp_cluster_header_set_reference_count(c->header, log, statistics, index, count, nullptr);
}

void bp_cluster_set_blocklet_flags(bp_cluster_t *c, uint32_t index, uint32_t bit, bool on) {
  bp_cluster_check(c, CHECK_MEDIUM);
  bp_cluster_header_set_flag(c->header, index, bit, on);
}

// ---- accessors ----------------------------------------------------------------------

uint32_t bp_cluster_get_number(const bp_cluster_t *c) { return bp_cluster_header_get_number(c->header); }
uint32_t bp_cluster_get_blocklet_count(const bp_cluster_t *c) {
  return bp_cluster_header_get_count(c->header);
}
void bp_cluster_get_blocklet_info(const bp_cluster_t *c, uint32_t i,
                                  bp_cluster_blocklet_info_t *info) {
  bp_cluster_header_get_info(c->header, i, info);
}
void bp_cluster_get_compacted_info(const bp_cluster_t *c, uint32_t k,
                                   bp_cluster_blocklet_info_t *info) {
  bp_cluster_header_get_compacted_info(c->header, k, info);
}
uint32_t bp_cluster_get_compacted_count(const bp_cluster_t *c) {
  return bp_cluster_header_get_compacted_count(c->header);
}
uint32_t bp_cluster_get_unreferenced_count(const bp_cluster_t *c) {
  return bp_cluster_header_get_unreferenced_count(c->header);
}
uint32_t bp_cluster_get_damaged_count(const bp_cluster_t *c) {
  return bp_cluster_header_get_damaged_count(c->header);
}
bool bp_cluster_has_damage(const bp_cluster_t *c) { return bp_cluster_get_damaged_count(c) != 0; }

// Recounts from the flags in the table instead of using the header's own figure. Compacted
// records, which also carry the damaged flag, are outside this walk.
uint32_t bp_cluster_count_damaged(const bp_cluster_t *c) {
  const bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(c->header);
  uint32_t damaged = 0;
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(t); ++i)
    if (bp_cluster_blocklets_has_flag(t, i, BP_CLUSTER_BLOCKLET_DAMAGED)) damaged++;
  return damaged;
}

bool bp_cluster_take_damage_noticed(bp_cluster_t *c) {
  return bp_cluster_header_take_damage_noticed(c->header);
}
bp_cluster_blocklets_t *bp_cluster_get_blocklets(const bp_cluster_t *c) {
  return bp_cluster_header_get_blocklets(c->header);
}
bp_cluster_header_t *bp_cluster_get_header(const bp_cluster_t *c) { return c->header; }
array_t *bp_cluster_unreferenced_hashes(const bp_cluster_t *c) {
  return bp_cluster_header_unreferenced_hashes(c->header);
}
uint8_t bp_cluster_get_status(const bp_cluster_t *c) { return bp_cluster_header_get_status(c->header); }
bool bp_cluster_is_modified(const bp_cluster_t *c) { return bp_cluster_header_is_modified(c->header); }
void bp_cluster_set_clean(bp_cluster_t *c) { bp_cluster_header_set_clean(c->header); }
void bp_cluster_set_modified(bp_cluster_t *c, uint32_t bits) {
  bp_cluster_header_set_modified(c->header, bits);
  // An earlier verification says nothing about changed contents, so it is withdrawn. Marking the
  // cluster clean does not bring it back.
  c->verified = 0;
}
bool bp_cluster_is_complete(const bp_cluster_t *c) { return c->complete != 0; }
bool bp_cluster_is_verified(const bp_cluster_t *c) { return c->verified != 0; }
uint32_t bp_cluster_get_integrity_tag(const bp_cluster_t *c) {
  return bp_cluster_header_get_integrity_tag(c->header);
}
void bp_cluster_set_integrity_tag(bp_cluster_t *c, uint32_t tag) {
  bp_cluster_header_set_integrity_tag(c->header, tag);
}
uint64_t bp_cluster_get_generation(const bp_cluster_t *c) {
  return bp_cluster_header_get_generation(c->header);
}
void bp_cluster_bump_generation(bp_cluster_t *c) {
  bp_cluster_header_set_generation(c->header, bp_cluster_header_get_generation(c->header) + 1);
}
uint64_t bp_cluster_get_stored_length(const bp_cluster_t *c) { return c->stored_length; }
void bp_cluster_set_stored_length(bp_cluster_t *c, uint64_t length) { c->stored_length = length; }
uint64_t bp_cluster_get_body_length(const bp_cluster_t *c) { return c->length; }
void bp_cluster_get_counters(const bp_cluster_t *c, uint64_t *pre, uint64_t *post) {
  *pre = c->pre_compression;
  *post = c->post_compression;
}
void bp_cluster_clear_counters(bp_cluster_t *c) {
  c->pre_compression = 0;
  c->post_compression = 0;
}
uint32_t bp_cluster_capacity(const bp_settings_t *settings, bp_states_t *states) {
  return bp_cluster_header_capacity(settings, states);
}

// Compares rather than subtracts, since offsets use all 32 bits: 0 - 3000000000 wraps to
// 1294967296 and would sort the wrong way round. Equal offsets do occur, as a placeholder shares
// its offset with the next record.
int bp_cluster_info_compare_offset(const void *a, const void *b) {
  const uint32_t x = static_cast<const bp_cluster_blocklet_info_t *>(a)->offset;
  const uint32_t y = static_cast<const bp_cluster_blocklet_info_t *>(b)->offset;
  return x < y ? -1 : x > y ? 1 : 0;
}

error_stack_t *bp_cluster_check_element_header(const uint8_t *element, uint64_t available,
                                               uint32_t expected) {
  // The length test comes first so that the 4-byte load stays inside the element. The expected
  // word is compared in little-endian order, whatever the host's own.
  if (available >= 4 && en_load_le32(element) == expected) return nullptr;
  return es_new(ES_CODE_CORRUPTION, "Corrupt cluster body element header.");
}

error_stack_t *bp_cluster_data_error(const char *reference) {
  error_stack_t *e = es_new(ES_CODE_CORRUPTION, "Internal reference %s.", reference);
  es_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

// ---- shared with the cluster's other files ------------------------------------------

void bp_cluster_get_stored_info(const bp_cluster_t *c, uint32_t i,
                                bp_cluster_blocklet_info_t *info) {
  const bp_cluster_blocklets_t *t = bp_cluster_header_get_blocklets(c->header);
  bp_cluster_blocklets_get_info(t, i, info);
  // Replaces the reference count in the ordinary record with the one the table stores, leaving the
  // other fields alone.
  info->reference_count = bp_cluster_blocklets_get_stored_reference_count(t, i);
}

uint8_t *bp_cluster_bytes(const bp_cluster_t *c) {
  return c->body != nullptr ? bp_cluster_body_get_buffer(c->body) : nullptr;
}

// Lets go of the body without destroying it, so whoever else holds the pointer must own it. Unlike
// detaching, it also clears the stored length and counters, and it leaves the header's status as
// it is.
void bp_cluster_drop_body(bp_cluster_t *c) {
  c->complete = 0;
  c->body = nullptr;
  mem_free(c->scratch);
  c->scratch = nullptr;
  c->stored_length = 0;
  c->pre_compression = 0;
  c->post_compression = 0;
}

bool bp_cluster_counting_on(const bp_cluster_t *c) {
  const bool on = bp_settings_get(c->settings, BP_SETTING_REFERENCE_COUNTING) == 1;
  RS_ASSERT(on, "Reference counting is disabled.");
  return on;
}

// Text must have room for two digits a byte and the closing zero: 33 characters for a hash 16
// bytes wide.
void bp_cluster_hash_text(const bp_blocklet_hash_t *hash, char *text) {
  const uint64_t width = bp_blocklet_hash_width(hash);
  sg_hex(bp_blocklet_hash_bytes(hash), width, text);
  text[2 * width] = '\0';
}
