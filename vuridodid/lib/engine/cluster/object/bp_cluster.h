// bp_cluster: a numbered container of deduplicated blocklets, its header
// (bp_cluster_header) joined to its body of elements. A cluster is complete
// while its body is attached and incomplete while only its header is.
// Blocklets are added to complete clusters in body order, compressed where
// that pays.
//
// Body elements, back to back from offset 0 in table order (little-endian):
//   uncompressed  u32 data length L, L data bytes            L + 4 bytes
//   compressed    FF FF FF FF, one compressed block (header version 2)
//                 whose content is the uncompressed element   block + 4
//   placeholder   nothing                                      0
// Padding to the block size is 0xFE; compaction fills a body with 0xFD.
//
// Header image (S bytes): 64 bytes of container prefix, the 104-byte
// summary (number, n, integrity tag, t, generation, low 32 bits of the
// length in use, zeroes, MD5 of bytes 0..87) and the table image.
//
// Callers may rely on: a lack of room is false, never an error; data faults
// are code 6 errors that flag the record damaged; allocation failures pass
// up unchanged. Everything read from outside (a header image, a body read
// from disk) is hostile: a header image is checked whole (digests, counts,
// every record against the settings and its neighbours) before any of it
// is believed, and a bad one is code 6, never an assertion; a body that
// does not fit its header is verified and rebuilt (bp_cluster_verify,
// bp_cluster_scan). Program faults are assertions. No lock: the view or
// cache that checked the cluster out is its only user.
#pragma once

#include <cstdint>

// The object's face: the header and its blocklet table come with it, and
// the body it joins.
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_header.h"

struct compress_t;
struct quarantine_event_t;

enum : uint32_t {
  BP_CLUSTER_MAGIC1 = 0xF51798A7u,
  BP_CLUSTER_MAGIC2 = 0xD1F31B43u,
  BP_CLUSTER_MAGIC1_DEAD = 0x0AE86758u,
  BP_CLUSTER_MAGIC2_DEAD = 0x2E0CE4BCu,
  BP_CLUSTER_COMPRESSED_MARKER = 0xFFFFFFFFu,
};

enum : uint8_t {
  BP_CLUSTER_PAD_BYTE = 0xFE,
  BP_CLUSTER_COMPACT_FILL = 0xFD,
};

struct bp_cluster_t {
  uint32_t magic1;
  uint8_t complete;
  uint8_t verified;
  uint8_t store_compact;
  bp_cluster_header_t *header;
  uint64_t stored_length;      // body length as last written; 0 never stored
  uint64_t pre_compression;    // bytes added since the counters were cleared
  uint64_t post_compression;
  bp_cluster_body_t *body;     // only while complete
  uint64_t length;             // body length in use
  const bp_settings_t *settings;
  bp_states_t *states;
  uint64_t block_size;         // setting 53
  uint64_t fat_body_threshold;
  uint64_t maximum_blocklet_length;
  uint64_t body_capacity;
  uint8_t *scratch;            // maximum blocklet length + 4, only while complete
  uint32_t compression_function;
  int32_t fat_count_threshold;
  uint32_t magic2;
};

// The elements the body scan found (bp_cluster_rebuild_header).
struct bp_cluster_rebuild_counters_t {
  uint32_t found;
};

// Creation and life.
bp_cluster_t *bp_cluster_init(uint32_t number, bool complete, const bp_settings_t *settings,
                              bp_states_t *states);
void bp_cluster_reset_fields(bp_cluster_t *cluster, bool complete, const bp_settings_t *settings,
                             bp_states_t *states);
void bp_cluster_reset(bp_cluster_t *cluster, uint32_t number, bool complete);
void bp_cluster_destroy(bp_cluster_t *cluster);
uint64_t bp_cluster_footprint(const bp_settings_t *settings, bp_states_t *states);
error_stack_t *bp_cluster_copy(log_t *log, bp_cluster_t *destination, const bp_cluster_t *source);
// The body (the caller owns it); the cluster becomes incomplete.
bp_cluster_body_t *bp_cluster_detach_body(bp_cluster_t *cluster);
bp_cluster_body_t *bp_cluster_get_body(const bp_cluster_t *cluster);
// A complete cluster whose body was never sized takes buffer (a body whose
// bytes are of no account: a new cluster's are all written before they are
// read) in its place; false, with buffer still the caller's, otherwise.
bool bp_cluster_adopt_buffer(bp_cluster_t *cluster, bp_cluster_body_t *buffer);
void bp_cluster_expand_body(bp_cluster_t *cluster);
void bp_cluster_pad_body(bp_cluster_t *cluster);
// Strength CHECK_QUICK, CHECK_MEDIUM or CHECK_DEEP (lib_quillon_c/core/objtable.h).
void bp_cluster_check(const bp_cluster_t *cluster, uint32_t strength);

// Room.
uint64_t bp_cluster_get_data_end(const bp_cluster_t *cluster);
bool bp_cluster_room(const bp_cluster_t *cluster, uint32_t k, uint64_t bytes, bool reuse);
bool bp_cluster_has_room_for(const bp_cluster_t *cluster, uint64_t prefix,
                             uint64_t element_length);
bool bp_cluster_can_add_blocklet(const bp_cluster_t *cluster, const bp_blocklet_hash_t *hash,
                                 uint64_t data_length);
bool bp_cluster_has_room_for_more(const bp_cluster_t *cluster);
bool bp_cluster_has_room(const bp_cluster_t *cluster);
bool bp_cluster_is_full(const bp_cluster_t *cluster);
uint8_t bp_cluster_flags(const bp_cluster_t *cluster);

// Adding (bp_cluster_add).
bool bp_cluster_append_element_record(bp_cluster_t *cluster, uint64_t data_length,
                                      uint64_t input_length, uint64_t element_length,
                                      const bp_blocklet_hash_t *hash, uint32_t flags,
                                      uint32_t reference_count);
// compressor: a compression object for the cluster's function, or null for
// one made for the call.
bool bp_cluster_add_blocklet(bp_cluster_t *cluster, bp_statistics_t *statistics,
                             compress_t *compressor, const void *data, uint64_t data_length,
                             uint64_t input_length, const bp_blocklet_hash_t *hash,
                             uint32_t flags, uint32_t reference_count, log_t *log);
// A compression attempt made away from the cluster (it does not depend on
// where the element goes): whether the element of the data shrinks under
// function, and the block when it does.
struct bp_cluster_attempt_t {
  uint32_t function;
  bool shrinks;
  uint64_t block_length;
  const uint8_t *block;
};
compress_t *bp_cluster_new_compressor(uint32_t function);
// element: room for data_length + 4 bytes; block: room for data_length,
// and must outlive the attempt. compressor made for function.
void bp_cluster_attempt_compression(compress_t *compressor, uint32_t function, const void *data,
                                    uint64_t data_length, uint8_t *element, uint8_t *block,
                                    bp_cluster_attempt_t *attempt);
// As bp_cluster_add_blocklet, taking the attempt's answer (made over the
// same data, null for none) instead of compressing; one for another
// function than the cluster's is not used.
bool bp_cluster_add_blocklet_attempted(bp_cluster_t *cluster, bp_statistics_t *statistics,
                                       compress_t *compressor, const void *data,
                                       uint64_t data_length, uint64_t input_length,
                                       const bp_blocklet_hash_t *hash, uint32_t flags,
                                       uint32_t reference_count, log_t *log,
                                       const bp_cluster_attempt_t *attempt);
bool bp_cluster_add_compressed_blocklet(bp_cluster_t *cluster, bp_statistics_t *statistics,
                                        const void *block, uint64_t uncompressed_length,
                                        uint64_t input_length, uint64_t compressed_length,
                                        const bp_blocklet_hash_t *hash, uint32_t flags,
                                        uint32_t reference_count, log_t *log);
bool bp_cluster_add_element(bp_cluster_t *cluster, const void *element, uint64_t data_length,
                            uint64_t input_length, uint64_t element_length,
                            const bp_blocklet_hash_t *hash, uint32_t flags,
                            uint32_t reference_count);
bool bp_cluster_add_placeholder(bp_cluster_t *cluster, log_t *log,
                                const bp_cluster_blocklet_info_t *info);
bool bp_cluster_add_placeholder_hash(bp_cluster_t *cluster, log_t *log, uint64_t data_length,
                                     const void *hash, bool meta_data, uint32_t reference_count);

// Reading and finding.
int64_t bp_cluster_find_blocklet_by_prefix(const bp_cluster_t *cluster, uint64_t prefix);
int64_t bp_cluster_find_blocklet(const bp_cluster_t *cluster, const bp_blocklet_hash_t *hash);
error_stack_t *bp_cluster_read_blocklets(bp_cluster_t *cluster, log_t *log,
                                         uint64_t must_decompress, bp_cluster_context_t *context,
                                         bp_cluster_read_request_t *requests, uint32_t count);
// A complete cluster read by several threads at once, each with its own
// context (see bp_cluster_header_read_blocklets_shared).
error_stack_t *bp_cluster_read_blocklets_shared(bp_cluster_t *cluster, log_t *log,
                                                uint64_t must_decompress, bp_cluster_context_t *context,
                                                bp_cluster_read_request_t *requests, uint32_t count);
// Reads blocklet index always decompressed and hash-checked; *length is
// the data length placed in the buffer.
error_stack_t *bp_cluster_verify_blocklet(bp_cluster_t *cluster, log_t *log,
                                          bp_cluster_context_t *context, uint32_t index,
                                          void *buffer, uint64_t buffer_size, uint32_t *length);

// Reference counts and flags.
uint32_t bp_cluster_decrement_reference_count(log_t *log, bp_cluster_t *cluster,
                                              bp_statistics_t *statistics, uint32_t index,
                                              uint32_t decrement,
                                              bp_operation_statistics_t *operation);
uint32_t bp_cluster_increment_reference_count(bp_statistics_t *statistics, log_t *log,
                                              bp_cluster_t *cluster, uint32_t index,
                                              uint32_t increment);
void bp_cluster_set_reference_count(bp_statistics_t *statistics, log_t *log,
                                    bp_cluster_t *cluster, uint32_t index, uint32_t count);
void bp_cluster_set_blocklet_flags(bp_cluster_t *cluster, uint32_t index, uint32_t bit, bool on);

// Header summary and image (bp_cluster_image).
// Writes the summary at destination and the table image right after it:
// S - 64 bytes.
void bp_cluster_write_header_summary(bp_cluster_t *cluster, uint8_t *destination);
// Checks summary_length bytes from a summary on (at least S - 64 of them):
// the summary's digest, its counts, then the table's digests. The cluster
// number, or 0 with *failing_part "header summary", "blocklet reference"
// or "blocklet main".
uint32_t bp_cluster_check_header_summary(const bp_settings_t *settings, bp_states_t *states,
                                         log_t *log, const uint8_t *summary,
                                         uint64_t summary_length, const char **failing_part);
// Makes the cluster the incomplete one a checked summary describes. Records
// that no writer of this format makes (lengths past the settings, elements
// outside the body, compacted records without their flags, two records of
// one prefix) are code 6 and leave the cluster reset and empty.
error_stack_t *bp_cluster_load_header(bp_cluster_t *cluster, const uint8_t *summary,
                                      uint64_t summary_length);
error_stack_t *bp_cluster_quarantine(bp_cluster_t *cluster, quarantine_event_t *event, log_t *log,
                                     const char *label);

// Verification, reconstruction, compaction and repair. Attach and verify
// return null or a code-6 finding with the cluster complete and verified
// (damaged blocklets flagged, lost ones placeholders); any other failure
// is returned unchanged, and a failed attach leaves the cluster incomplete
// with the caller still owning the body.
error_stack_t *bp_cluster_attach_body_counted(bp_cluster_t *cluster, log_t *log,
                                              bp_statistics_t *statistics,
                                              bp_cluster_body_t *body, bool repair,
                                              bp_cluster_rebuild_counters_t *counters);
error_stack_t *bp_cluster_attach_body(bp_cluster_t *cluster, log_t *log, bp_cluster_body_t *body,
                                      bool repair);
error_stack_t *bp_cluster_verify(bp_cluster_t *cluster, log_t *log, bp_statistics_t *statistics,
                                 bp_cluster_context_t *context,
                                 bp_cluster_rebuild_counters_t *counters, bool decompress,
                                 bool skip_check);
error_stack_t *bp_cluster_verify_simple(bp_cluster_t *cluster, log_t *log,
                                        bp_cluster_context_t *context, bool decompress);
// Resets the cluster to an empty incomplete one of this number and rebuilds
// its header from the body alone. Null or a code-6 finding (blocklets were
// lost) leaves the cluster complete with the body; any other failure frees
// the body.
error_stack_t *bp_cluster_rebuild_header(log_t *log, uint32_t number, bp_cluster_body_t *body,
                                         bp_cluster_t *cluster, bp_statistics_t *statistics);
bool bp_cluster_is_truncatable(const bp_cluster_t *cluster);
// A complete cluster is compacted instead.
error_stack_t *bp_cluster_truncate(bp_cluster_t *cluster, bp_statistics_t *statistics,
                                   uint64_t *reclaimed, log_t *log);
error_stack_t *bp_cluster_compact(bp_cluster_t *cluster, bp_statistics_t *statistics,
                                  uint64_t *reclaimed, log_t *log);
bool bp_cluster_repair_blocklet(bp_cluster_t *cluster, log_t *log, uint32_t *index,
                                const void *data, uint64_t length);
void bp_cluster_find_and_repair(bp_cluster_t *cluster, log_t *log, int64_t *index,
                                const bp_blocklet_hash_t *hash, const void *data,
                                uint64_t length, bool *repaired);
bool bp_cluster_repair_from_element(bp_cluster_t *cluster, log_t *log, uint32_t *index,
                                    const void *block, uint64_t block_length,
                                    uint64_t data_length);

// Accessors.
uint32_t bp_cluster_get_number(const bp_cluster_t *cluster);
uint32_t bp_cluster_get_blocklet_count(const bp_cluster_t *cluster);
void bp_cluster_get_blocklet_info(const bp_cluster_t *cluster, uint32_t i,
                                  bp_cluster_blocklet_info_t *info);
void bp_cluster_get_compacted_info(const bp_cluster_t *cluster, uint32_t k,
                                   bp_cluster_blocklet_info_t *info);
uint32_t bp_cluster_get_compacted_count(const bp_cluster_t *cluster);
uint32_t bp_cluster_get_unreferenced_count(const bp_cluster_t *cluster);
uint32_t bp_cluster_get_damaged_count(const bp_cluster_t *cluster);
bool bp_cluster_has_damage(const bp_cluster_t *cluster);
uint32_t bp_cluster_count_damaged(const bp_cluster_t *cluster);
bool bp_cluster_take_damage_noticed(bp_cluster_t *cluster);
bp_cluster_blocklets_t *bp_cluster_get_blocklets(const bp_cluster_t *cluster);
bp_cluster_header_t *bp_cluster_get_header(const bp_cluster_t *cluster);
array_t *bp_cluster_unreferenced_hashes(const bp_cluster_t *cluster);
uint8_t bp_cluster_get_status(const bp_cluster_t *cluster);
bool bp_cluster_is_modified(const bp_cluster_t *cluster);
void bp_cluster_set_clean(bp_cluster_t *cluster);
void bp_cluster_set_modified(bp_cluster_t *cluster, uint32_t bits);
bool bp_cluster_is_complete(const bp_cluster_t *cluster);
bool bp_cluster_is_verified(const bp_cluster_t *cluster);
uint32_t bp_cluster_get_integrity_tag(const bp_cluster_t *cluster);
void bp_cluster_set_integrity_tag(bp_cluster_t *cluster, uint32_t tag);
uint64_t bp_cluster_get_generation(const bp_cluster_t *cluster);
void bp_cluster_bump_generation(bp_cluster_t *cluster);
uint64_t bp_cluster_get_stored_length(const bp_cluster_t *cluster);
void bp_cluster_set_stored_length(bp_cluster_t *cluster, uint64_t length);
uint64_t bp_cluster_get_body_length(const bp_cluster_t *cluster);
void bp_cluster_get_counters(const bp_cluster_t *cluster, uint64_t *pre_compression,
                             uint64_t *post_compression);
void bp_cluster_clear_counters(bp_cluster_t *cluster);
uint32_t bp_cluster_capacity(const bp_settings_t *settings, bp_states_t *states);
int bp_cluster_info_compare_offset(const void *a, const void *b);
error_stack_t *bp_cluster_check_element_header(const uint8_t *element, uint64_t available,
                                               uint32_t expected);
error_stack_t *bp_cluster_data_error(const char *reference);
