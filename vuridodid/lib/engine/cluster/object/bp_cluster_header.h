// bp_cluster_header: one cluster apart from its body: number, status (what
// must be written), integrity tag, generation, the blocklet table and a map
// from hash prefix to record index. It keeps the blocklet rules that need
// both the table and the settings: reference counts with saturation and
// the untrusted-counts fallback (with the blocklet statistics kept in step),
// flag changes, hash and length checks of blocklet data, and checked reads
// of blocklets out of a body segment.
//
// Callers may rely on: the map holds exactly one entry per live record, and
// two live records never share a hash prefix; data faults (hash, length,
// CRC, decompression) are errors of code 6 that flag the record damaged;
// a count that would go below zero distrusts the whole cluster and store
// (all counts to the tenure threshold, state 38) instead of failing. Bytes
// read from a body are hostile: lengths and offsets are checked before
// they are used. Program faults are assertions. No lock: the owner (view
// or cache) serialises use.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/cluster/object/bp_cluster_blocklets.h"

struct array_t;
struct bp_cluster_context_t;
struct bp_operation_statistics_t;
struct bp_statistics_t;
struct hash_table_t;
struct log_t;
struct signature_t;

enum : uint32_t {
  BP_CLUSTER_HEADER_MAGIC1 = 0x978B5573u,
  BP_CLUSTER_HEADER_MAGIC2 = 0xA58E2743u,
  BP_CLUSTER_HEADER_MAGIC1_DEAD = 0x6874AA8Cu,
  BP_CLUSTER_HEADER_MAGIC2_DEAD = 0x5A71D8BCu,
};

// Status bits.
enum : uint8_t {
  BP_CLUSTER_STATUS_CLEAN = 0x1,          // stored header equals this one
  BP_CLUSTER_STATUS_HEADER_MODIFIED = 0x2,
  BP_CLUSTER_STATUS_BODY_MODIFIED = 0x4,
  BP_CLUSTER_STATUS_VERIFIED = 0x8,       // set by verification for the cache
  BP_CLUSTER_STATUS_BODY_SHRANK = 0x10,   // the stored body must be cut
};

// Header image: 64 bytes of container prefix, the 104-byte summary, then
// the table image (S - 168 bytes).
enum : uint32_t {
  BP_CLUSTER_IMAGE_PREFIX = 64,
  BP_CLUSTER_SUMMARY_SIZE = 104,
  BP_CLUSTER_SUMMARY_DIGESTED = 88,
  BP_CLUSTER_TABLE_AT = 168,
};

struct bp_cluster_header_t {
  uint32_t magic1;
  uint8_t status;
  uint32_t number;
  uint32_t integrity_tag;
  uint64_t generation;
  hash_table_t *map;  // u64 hash prefix -> u32 record index
  bp_cluster_blocklets_t *blocklets;
  const bp_settings_t *settings;
  bp_states_t *states;
  uint32_t hash_function;         // signature kind of setting 6
  uint32_t compression_function;  // setting 5
  uint32_t magic2;
};

// One blocklet to read out of a body segment; compressed, flags and length
// are filled by the read. lead 1: the 4 bytes before buffer are another
// request's of the same read, on the same thread, so a blocklet can be
// decompressed straight into buffer (its length word goes there and those
// bytes are put back at once) instead of through a slot and a copy.
struct bp_cluster_read_request_t {
  void *buffer;
  uint64_t buffer_size;
  uint32_t blocklet_index;
  uint32_t compressed;  // 1: the buffer holds the compressed block
  uint32_t flags;
  uint32_t length;
  uint32_t lead = 0;
};

// Life.
bp_cluster_header_t *bp_cluster_header_init(uint32_t number, const bp_settings_t *settings,
                                            bp_states_t *states);
void bp_cluster_header_reset(bp_cluster_header_t *header, bp_states_t *states, uint32_t number);
void bp_cluster_header_destroy(bp_cluster_header_t *header);
void bp_cluster_header_copy(bp_cluster_header_t *destination, const bp_cluster_header_t *source);
void bp_cluster_header_clear(bp_cluster_header_t *header);
void bp_cluster_header_check(const bp_cluster_header_t *header);
void bp_cluster_header_check_deep(const bp_cluster_header_t *header);
void bp_cluster_header_nop(void);

// Getters.
uint8_t bp_cluster_header_get_status(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_number(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_integrity_tag(const bp_cluster_header_t *header);
uint64_t bp_cluster_header_get_generation(const bp_cluster_header_t *header);
bp_cluster_blocklets_t *bp_cluster_header_get_blocklets(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_count(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_capacity(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_compacted_count(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_damaged_count(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_unreferenced_count(const bp_cluster_header_t *header);
uint64_t bp_cluster_header_get_unreferenced_bytes(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_hash_width(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_compression_function(const bp_cluster_header_t *header);
void bp_cluster_header_get_info(const bp_cluster_header_t *header, uint32_t i,
                                bp_cluster_blocklet_info_t *info);
void bp_cluster_header_get_compacted_info(const bp_cluster_header_t *header, uint32_t k,
                                          bp_cluster_blocklet_info_t *info);
bool bp_cluster_header_take_damage_noticed(bp_cluster_header_t *header);
bool bp_cluster_header_has_room(const bp_cluster_header_t *header, uint32_t k, bool reuse);

// Setters.
void bp_cluster_header_set_status(bp_cluster_header_t *header, uint8_t status);
void bp_cluster_header_set_clean(bp_cluster_header_t *header);
void bp_cluster_header_set_modified(bp_cluster_header_t *header, uint32_t bits);
bool bp_cluster_header_is_modified(const bp_cluster_header_t *header);
void bp_cluster_header_set_generation(bp_cluster_header_t *header, uint64_t generation);
void bp_cluster_header_set_integrity_tag(bp_cluster_header_t *header, uint32_t tag);

// For callers without a header: the table's capacity and S.
uint32_t bp_cluster_header_capacity(const bp_settings_t *settings, bp_states_t *states);
uint64_t bp_cluster_header_image_size(const bp_settings_t *settings, bp_states_t *states);
uint64_t bp_cluster_header_footprint(const bp_cluster_header_t *header);

// Records.
// Parses a table image (its digests checked by the caller) and maps every
// prefix. A bad count or two records of one prefix is code 6 and leaves
// the header empty.
error_stack_t *bp_cluster_header_load_table(bp_cluster_header_t *header, const uint8_t *image,
                                            uint64_t image_size, uint32_t n, uint32_t t);
void bp_cluster_header_append(bp_cluster_header_t *header, uint64_t data_length,
                              uint64_t input_length, uint32_t offset, uint64_t element_length,
                              const void *hash, uint32_t flags, uint32_t reference_count);
void bp_cluster_header_append_placeholder(bp_cluster_header_t *header, uint64_t data_length,
                                          uint64_t input_length, uint32_t offset,
                                          const void *hash, uint32_t flags,
                                          uint32_t reference_count);
void bp_cluster_header_append_compacted(bp_cluster_header_t *header, uint64_t data_length,
                                        uint64_t input_length, const void *hash, uint32_t flags);
// Record index, -1 when absent.
int64_t bp_cluster_header_find_by_prefix(const bp_cluster_header_t *header, uint64_t prefix);
int64_t bp_cluster_header_find(const bp_cluster_header_t *header, const bp_blocklet_hash_t *hash);
void bp_cluster_header_set_flag(bp_cluster_header_t *header, uint32_t i, uint32_t bit, bool on);
// The cluster-table flags this header implies (all but Skip Reuse).
uint8_t bp_cluster_header_cluster_flags(const bp_cluster_header_t *header);
// New array of hash-width elements: the hashes of unreferenced records that
// are in the blocklet index, in record order.
array_t *bp_cluster_header_unreferenced_hashes(const bp_cluster_header_t *header);
void bp_cluster_header_merge_damage_noticed(bp_cluster_header_t *new_header,
                                            bp_cluster_header_t *old_header);
void bp_cluster_header_move_placeholder_last(bp_cluster_header_t *header, uint32_t *i);

// Reference counts (bp_cluster_header_refs).
// Setting 50 BlockletTenureThreshold_ as a count: counts at or above it
// are saturated.
uint32_t bp_cluster_header_tenure_threshold(const bp_settings_t *settings);
void bp_cluster_header_set_reference_count(bp_cluster_header_t *header, log_t *log,
                                           bp_statistics_t *statistics, uint32_t i,
                                           uint32_t count,
                                           bp_operation_statistics_t *operation);
uint32_t bp_cluster_header_decrement_reference_count(bp_statistics_t *statistics, log_t *log,
                                                     bp_cluster_header_t *header, uint32_t i,
                                                     uint32_t decrement,
                                                     bp_operation_statistics_t *operation);
uint32_t bp_cluster_header_increment_reference_count(bp_statistics_t *statistics, log_t *log,
                                                     bp_cluster_header_t *header, uint32_t i,
                                                     uint32_t increment);

// Checks and reads (bp_cluster_header_read).
error_stack_t *bp_cluster_header_check_hash(bp_cluster_header_t *header, log_t *log,
                                            signature_t *signature, uint32_t i, const void *data,
                                            uint64_t data_length, const uint8_t *expected_hash,
                                            bool from_compressed, bool assert_on_failure);
// The same verdict on a digest taken elsewhere (many blocklets hashed in one
// call): digest_width bytes of it are compared.
error_stack_t *bp_cluster_header_check_digest(bp_cluster_header_t *header, log_t *log, uint32_t i,
                                             const uint8_t *digest, uint64_t digest_width,
                                             const uint8_t *expected_hash, bool from_compressed,
                                             bool assert_on_failure);
error_stack_t *bp_cluster_header_check_length(bp_cluster_header_t *header, log_t *log, uint32_t i,
                                              uint64_t data_length, uint64_t decompressed_size);
// Decompresses a compressed element (FF FF FF FF and a block) into the
// context's buffer.
error_stack_t *bp_cluster_header_decompress_element(bp_cluster_header_t *header, log_t *log,
                                                    bp_cluster_context_t *context,
                                                    const uint8_t *element,
                                                    uint64_t element_length, uint64_t *size);
// The same into out, a buffer of the context's buffer size (a batch slot).
error_stack_t *bp_cluster_header_decompress_element_to(bp_cluster_header_t *header, log_t *log,
                                                       bp_cluster_context_t *context,
                                                       const uint8_t *element, uint64_t element_length,
                                                       uint8_t *out, uint64_t *size);
error_stack_t *bp_cluster_header_decompress(bp_cluster_header_t *header, log_t *log,
                                            bp_cluster_context_t *context, const uint8_t *block,
                                            uint64_t length, uint64_t *size);
// Reads the requested blocklets out of the body bytes [segment_offset,
// segment_offset + segment_length) held at segment. Requests are sorted by
// blocklet index; the first failure ends the read. Hash checks are taken
// in batches over the context's slots (many buffers at once where the hash
// function has such an entry); what is checked, flagged and copied, and
// where a read stops, are as if each blocklet were read in turn.
//
// shared: one of several threads reading this header at once. The same
// checks, bytes and request fields, but a failure writes nothing (no
// damaged flag, no log); its caller reads again alone from where the
// failed part began, which fails as an unshared read would.
error_stack_t *bp_cluster_header_read_blocklets(bp_cluster_header_t *header, log_t *log,
                                                uint64_t must_decompress,
                                                bp_cluster_context_t *context,
                                                const uint8_t *segment, uint64_t segment_offset,
                                                uint64_t segment_length,
                                                bp_cluster_read_request_t *requests,
                                                uint32_t count, bool shared);
// Where blocklet i's element lies: the body bytes [*offset, + *length) held
// at *segment, or an error.
typedef error_stack_t *(*bp_cluster_segment_fn)(void *argument, bp_cluster_header_t *header,
                                                uint32_t i, const uint8_t **segment,
                                                uint64_t *offset, uint64_t *length);
// Reads requests[list[0]], requests[list[1]], ... in that order, each out
// of the segment find gives, batched as above; every request is checked,
// also a repeated one.
error_stack_t *bp_cluster_header_read_listed(bp_cluster_header_t *header, log_t *log,
                                             uint64_t must_decompress,
                                             bp_cluster_context_t *context,
                                             bp_cluster_segment_fn find, void *argument,
                                             bp_cluster_read_request_t *requests,
                                             const uint32_t *list, uint32_t count);
