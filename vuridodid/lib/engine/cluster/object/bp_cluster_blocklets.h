// bp_cluster_blocklets: the table of one cluster's blocklets. Live records
// 0..n-1 describe the body's elements in body order (reference count,
// element length, data length, input length, flags, hash); compacted
// records, kept from the top of the record array downward, remember the
// hashes of blocklets compaction took out of the body. Records have
// variable-width fields sized from the settings (26 bytes by default).
//
// The serialised table (bp_cluster_blocklets_format) is the bulk of a
// cluster header image: the n reference counts and their MD5, the live and
// compacted records, zero fill, and at S - 184 the MD5 of everything from
// the records on ("blocklet main"). Reference counts lie outside the main
// digest, so count updates never re-hash the records; the main digest is
// cached until a record changes.
//
// Callers may rely on: the counters (damaged, skipped compression, skipped
// dedupe, unreferenced count and bytes) always match the records; a broken
// rule of the program is an assertion, never an error value. Only the
// image readers of the format file see outside bytes, and they check
// counts and lengths before they read (a bad image is code 6). No lock:
// the table belongs to one cluster header and its owner's thread.
#pragma once

#include <cstdint>

#include "vuridodid/lib/parse/bp_blocklet_hash.h"

struct bp_settings_t;
struct bp_states_t;
struct error_stack_t;

enum : uint32_t {
  BP_CLUSTER_BLOCKLETS_MAGIC1 = 0xC398691Au,
  BP_CLUSTER_BLOCKLETS_MAGIC2 = 0x89B8BAA8u,
  BP_CLUSTER_BLOCKLETS_MAGIC1_DEAD = 0x3C6796E5u,
  BP_CLUSTER_BLOCKLETS_MAGIC2_DEAD = 0x76474557u,
};

// Blocklet flags (u32), shared by the cluster, the matcher and the store path.
enum : uint32_t {
  BP_CLUSTER_BLOCKLET_COLLISION = 0x1,
  BP_CLUSTER_BLOCKLET_DAMAGED = 0x2,
  BP_CLUSTER_BLOCKLET_DUPLICATED = 0x8,
  BP_CLUSTER_BLOCKLET_DUPLICATE = 0x10,
  BP_CLUSTER_BLOCKLET_COMPRESSED = 0x20,
  BP_CLUSTER_BLOCKLET_META_DATA = 0x80,
  BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION = 0x100,
  BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE = 0x200,
  BP_CLUSTER_BLOCKLET_COMPACTED = 0x400,
  BP_CLUSTER_BLOCKLET_NOT_INDEXED = 0x1000,
  BP_CLUSTER_BLOCKLET_BUDGET_LIMITED = 0x2000,
  BP_CLUSTER_BLOCKLET_STORE_BIT14 = 0x4000,
  BP_CLUSTER_BLOCKLET_RECONSTRUCTED = 0x8000,
  BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE = 0x10000,
};

enum : uint32_t {
  BP_CLUSTER_DIGEST_SIZE = 16,
  // Bytes after the table image's main digest position: its 16 bytes, and
  // the 168 bytes of header image in front of the table.
  BP_CLUSTER_BLOCKLETS_TAIL = 184,
  BP_CLUSTER_BLOCKLETS_FIXED = 200,  // S = cap * (4 + R) + 200, rounded up
};

// Clears the override of the reference counts.
constexpr uint64_t BP_CLUSTER_BLOCKLETS_NO_OVERRIDE = 0x8000000000000000ull;

// One record as callers read and write it.
struct bp_cluster_blocklet_info_t {
  uint32_t reference_count;
  uint32_t offset;
  uint32_t element_length;
  uint32_t data_length;
  uint32_t input_length;
  uint32_t flags;
  bp_blocklet_hash_t hash;
};

struct bp_cluster_blocklets_t {
  uint32_t magic1;
  const bp_settings_t *settings;
  bp_states_t *states;
  uint32_t count;                      // n, live records
  uint32_t compacted_count;            // t
  uint32_t damaged_count;
  uint32_t skipped_compression_count;
  uint32_t skipped_dedupe_count;
  uint32_t unreferenced_count;
  uint32_t capacity;
  bool damage_noticed;
  uint64_t unreferenced_bytes;
  // Field widths: reference count (4), element, data length, input length,
  // flags (4), hash.
  uint32_t width_reference;
  uint32_t width_element;
  uint32_t width_data_length;
  uint32_t width_input_length;
  uint32_t width_flags;
  uint32_t width_hash;
  // Field positions inside a record, and the record size R.
  uint32_t position_element;
  uint32_t position_data_length;
  uint32_t position_input_length;
  uint32_t position_flags;
  uint32_t position_hash;
  uint32_t record_size;
  uint32_t *reference_counts;  // capacity entries (host order)
  uint8_t *records;            // capacity records of R bytes
  uint32_t *offsets;           // capacity entries, memory only
  uint8_t main_digest[BP_CLUSTER_DIGEST_SIZE];
  bool main_digest_valid;
  bool override_set;
  uint32_t override_value;
  uint32_t magic2;
};

// 1 byte below 256, 2 below 65536, 3 below 2^24, else 4.
uint32_t bp_cluster_blocklets_field_width(uint64_t value);
// Records a table made from these settings holds (1070 by default).
uint32_t bp_cluster_blocklets_capacity(const bp_settings_t *settings, bp_states_t *states);
// R for these settings (26 by default).
uint32_t bp_cluster_blocklets_record_size(const bp_settings_t *settings);
// S: bytes of a whole cluster header image (32768 by default).
uint64_t bp_cluster_blocklets_serialised_size(const bp_settings_t *settings, bp_states_t *states);

// Life.
bp_cluster_blocklets_t *bp_cluster_blocklets_create(const bp_settings_t *settings,
                                                    bp_states_t *states);
bp_cluster_blocklets_t *bp_cluster_blocklets_create_from_array(const bp_settings_t *settings,
                                                               bp_states_t *states,
                                                               const bp_cluster_blocklet_info_t *infos,
                                                               uint64_t count);
bp_cluster_blocklets_t *bp_cluster_blocklets_duplicate(const bp_cluster_blocklets_t *table);
void bp_cluster_blocklets_copy(bp_cluster_blocklets_t *destination,
                               const bp_cluster_blocklets_t *source);
void bp_cluster_blocklets_clear(bp_cluster_blocklets_t *table);
void bp_cluster_blocklets_destroy(bp_cluster_blocklets_t *table);
// Magics, arrays and the two invariants (n + t <= cap, unreferenced <= n).
void bp_cluster_blocklets_check(const bp_cluster_blocklets_t *table);

// Changing records.
void bp_cluster_blocklets_append(bp_cluster_blocklets_t *table, uint32_t reference_count,
                                 uint64_t data_length, uint64_t input_length, uint32_t offset,
                                 uint64_t element_length, uint32_t flags, const void *hash);
// Stores nothing when the table is full.
void bp_cluster_blocklets_append_compacted(bp_cluster_blocklets_t *table, uint64_t data_length,
                                           uint64_t input_length, uint32_t flags,
                                           const void *hash);
void bp_cluster_blocklets_set_offset(bp_cluster_blocklets_t *table, uint32_t i, uint32_t offset);
void bp_cluster_blocklets_store_reference_count(bp_cluster_blocklets_t *table, uint32_t i,
                                                uint32_t value);
void bp_cluster_blocklets_set_reference_override(bp_cluster_blocklets_t *table, uint64_t value);
// Without counter upkeep.
void bp_cluster_blocklets_write_info(bp_cluster_blocklets_t *table, uint32_t i,
                                     const bp_cluster_blocklet_info_t *info);
// With counter upkeep.
void bp_cluster_blocklets_set_info(bp_cluster_blocklets_t *table, uint32_t i,
                                   const bp_cluster_blocklet_info_t *info);
void bp_cluster_blocklets_replace_flags(bp_cluster_blocklets_t *table, uint32_t i, uint32_t flags);
bool bp_cluster_blocklets_has_room(const bp_cluster_blocklets_t *table, uint32_t k, bool reuse);

// Readers.
void bp_cluster_blocklets_get_info(const bp_cluster_blocklets_t *table, uint32_t i,
                                   bp_cluster_blocklet_info_t *info);
void bp_cluster_blocklets_get_compacted_info(const bp_cluster_blocklets_t *table, uint32_t k,
                                             bp_cluster_blocklet_info_t *info);
uint32_t bp_cluster_blocklets_get_offset(const bp_cluster_blocklets_t *table, uint32_t i);
uint32_t bp_cluster_blocklets_get_element_length(const bp_cluster_blocklets_t *table, uint32_t i);
uint32_t bp_cluster_blocklets_get_payload_length(const bp_cluster_blocklets_t *table, uint32_t i);
uint32_t bp_cluster_blocklets_get_data_length(const bp_cluster_blocklets_t *table, uint32_t i);
uint32_t bp_cluster_blocklets_get_uncompressed_element_length(const bp_cluster_blocklets_t *table,
                                                              uint32_t i);
uint32_t bp_cluster_blocklets_get_input_length(const bp_cluster_blocklets_t *table, uint32_t i);
uint32_t bp_cluster_blocklets_get_flags(const bp_cluster_blocklets_t *table, uint32_t i);
bool bp_cluster_blocklets_has_flag(const bp_cluster_blocklets_t *table, uint32_t i, uint32_t mask);
uint32_t bp_cluster_blocklets_get_reference_count(const bp_cluster_blocklets_t *table, uint32_t i);
// The stored count, whatever the override (what write_info must be given
// to leave the count as it is).
uint32_t bp_cluster_blocklets_get_stored_reference_count(const bp_cluster_blocklets_t *table,
                                                         uint32_t i);
const uint8_t *bp_cluster_blocklets_get_hash(const bp_cluster_blocklets_t *table, uint32_t i);
uint64_t bp_cluster_blocklets_get_hash_prefix(const bp_cluster_blocklets_t *table, uint32_t i);
// A new text (mem_free it): the hash in upper-case hexadecimal.
char *bp_cluster_blocklets_hash_to_text(const bp_cluster_blocklets_t *table, uint32_t i);
uint32_t bp_cluster_blocklets_get_compressed_length(const bp_cluster_blocklets_t *table,
                                                    uint32_t i);
bool bp_cluster_blocklets_is_placeholder(const bp_cluster_blocklets_t *table, uint32_t i);

// Counters.
uint32_t bp_cluster_blocklets_get_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_capacity(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_compacted_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_damaged_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_skipped_compression_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_skipped_dedupe_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_unreferenced_count(const bp_cluster_blocklets_t *table);
uint64_t bp_cluster_blocklets_get_unreferenced_bytes(const bp_cluster_blocklets_t *table);
bool bp_cluster_blocklets_take_damage_noticed(bp_cluster_blocklets_t *table);
void bp_cluster_blocklets_set_damage_noticed(bp_cluster_blocklets_t *table);
uint64_t bp_cluster_blocklets_footprint(const bp_cluster_blocklets_t *table);

// The table image (bp_cluster_blocklets_format). An image is S - 168 bytes.
uint64_t bp_cluster_blocklets_image_size(const bp_cluster_blocklets_t *table);
void bp_cluster_blocklets_serialise(bp_cluster_blocklets_t *table, uint8_t *image,
                                    uint64_t image_size);
// Whether n live and t compacted records fit a table and its image of
// image_size bytes: n + t <= cap and 4n + 16 + (n + t)R <= image_size - 16.
bool bp_cluster_blocklets_counts_fit(const bp_settings_t *settings, bp_states_t *states,
                                     uint64_t image_size, uint64_t n, uint64_t t);
// Both digests of an image of image_size bytes (S - 168) holding n live
// records. On failure *failing_part names "blocklet reference" or "blocklet
// main"; a count that cannot fit the image fails as "blocklet reference".
bool bp_cluster_blocklets_check_digests(const uint8_t *image, uint64_t image_size, uint64_t n,
                                        const bp_settings_t *settings, bp_states_t *states,
                                        const char **failing_part);
// Refills the table from an image whose digests were checked; counts are
// bounded first, so a bad n or t is code 6 with the table cleared, never a
// read past the image.
error_stack_t *bp_cluster_blocklets_parse(bp_cluster_blocklets_t *table, const uint8_t *image,
                                          uint64_t image_size, uint32_t n, uint32_t t);
