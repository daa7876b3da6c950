// bp_blob_header: the header of one stored BLOB (tag, length, counts,
// reference counts, cluster statistics, flags) in memory, and its one
// encoder and decoder: versions 1 (41-byte fixed part), 2 (81) and 3 (104),
// all big-endian, then the tag and the MD5 of fixed part and tag. Legacy
// headers have eight zero bytes in place of magic and version. The short
// header is the fixed part alone at the front of a zeroed 104-byte block.
//
// Callers may rely on: the readers (unserialise, parse, reserialise)
// treat their bytes as hostile: lengths are checked before anything is
// read; a bad digest or unknown magic is -1 "BLOB header checksum
// failed.", a magic with an unknown version, a short block or a v3 header
// with BLOB references but no blocklet references is 6 "BLOB header magic
// number mismatch."; nothing is asserted on them. Misuse by the caller
// (null or dead header, unknown flag bit) is an assertion. One header is
// used by one thread at a time.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct error_stack_t;
struct log_t;
struct rope_t;

enum : uint32_t {
  BP_BLOB_HEADER_MAGIC1 = 0xD462DB23u,
  BP_BLOB_HEADER_MAGIC2 = 0x8C3FE926u,
  BP_BLOB_HEADER_MAGIC1_DEAD = 0x2B9D24DCu,
  BP_BLOB_HEADER_MAGIC2_DEAD = 0x73C016D9u,
  BP_BLOB_HEADER_DISK_MAGIC = 0xEAEBE84Eu,
  BP_BLOB_HEADER_V1_SIZE = 41,
  BP_BLOB_HEADER_V2_SIZE = 81,
  BP_BLOB_HEADER_V3_SIZE = 104,
  BP_BLOB_HEADER_SHORT_SIZE = 104,
  BP_BLOB_HEADER_DIGEST = 16,
  BP_BLOB_HEADER_MAX_TAG = 32,
  BP_BLOB_HEADER_MAX_UNIQUE_CLUSTERS = 0x40000,
};

// BLOB flags.
enum : uint32_t {
  BP_BLOB_FLAG_POSSIBLY_CORRUPT = 1,
  BP_BLOB_FLAG_CANCELLED = 2,
  BP_BLOB_FLAG_PARTIAL = 4,
  BP_BLOB_FLAG_FILTERED = 8,
  BP_BLOB_FLAG_FULL_HASH = 16,
  BP_BLOB_FLAG_SKIPPED_FILTER = 32,
  BP_BLOB_FLAG_BUDGET_LIMITED = 64,
  BP_BLOB_FLAG_SUPPORT_NON_LINEAR = 128,
  BP_BLOB_FLAG_NON_LINEAR = 256,
  BP_BLOB_FLAG_NEW_STATS = 512,
  BP_BLOB_FLAG_REFERENCES_REQUIRED = 1024,
  BP_BLOB_FLAG_ALL = 2047,
};

// Blocklet entry flag of a meta-data blocklet.
enum : uint32_t { BP_BLOB_ENTRY_METADATA = 1 };

struct bp_blob_header_t {
  uint32_t magic1;
  uint64_t version;
  uint32_t blob_references;
  uint32_t blocklet_references;
  uint64_t blocklet_count;
  uint64_t metadata_count;
  uint64_t length;
  uint64_t length_difference;
  uint32_t flags;
  uint8_t *tag;  // tag_width bytes, owned
  uint64_t tag_width;
  uint32_t record_number;
  uint32_t unique_clusters;
  uint32_t lowest_cluster;
  uint32_t highest_cluster;
  uint64_t sequence_number;
  uint64_t next_offset;  // memory only
  uint64_t non_linear_count;
  uint8_t references_changed;
  uint8_t content_changed;
  uint32_t magic2;
};

// Records.
bp_blob_header_t *bp_blob_header_create(const bp_settings_t *settings);
bp_blob_header_t *bp_blob_header_create_width(uint64_t tag_width);
void bp_blob_header_destroy(bp_blob_header_t *header);
bp_blob_header_t *bp_blob_header_duplicate(const bp_blob_header_t *header);
void bp_blob_header_assign(bp_blob_header_t *target, const bp_blob_header_t *source);
void bp_blob_header_check(const bp_blob_header_t *header);

// Getters.
uint64_t bp_blob_header_get_version(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_blob_references(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_blocklet_references(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_blocklet_count(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_metadata_count(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_length(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_length_difference(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_flags(const bp_blob_header_t *header);
const uint8_t *bp_blob_header_get_tag(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_record_number(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_unique_clusters(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_lowest_cluster(const bp_blob_header_t *header);
uint32_t bp_blob_header_get_highest_cluster(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_sequence_number(const bp_blob_header_t *header);
uint64_t bp_blob_header_get_non_linear_count(const bp_blob_header_t *header);
bool bp_blob_header_has_flag(const bp_blob_header_t *header, uint32_t bit);

// Setters (each marks the header changed).
void bp_blob_header_set_tag(bp_blob_header_t *header, const uint8_t *bytes);
void bp_blob_header_set_length(bp_blob_header_t *header, uint64_t length);
void bp_blob_header_set_record_number(bp_blob_header_t *header, uint32_t number);
void bp_blob_header_set_sequence_number(bp_blob_header_t *header, uint64_t number);
void bp_blob_header_set_cluster_statistics(bp_blob_header_t *header, uint32_t unique, uint32_t lowest,
                                           uint32_t highest);
void bp_blob_header_set_reference_counts(bp_blob_header_t *header, uint32_t blob_references,
                                         uint32_t blocklet_references);
void bp_blob_header_note_blocklet(bp_blob_header_t *header, uint64_t offset, uint32_t entry_flags,
                                  uint32_t data_length, uint32_t covered_length);
void bp_blob_header_set_flag(log_t *log, bp_blob_header_t *header, uint32_t bit, bool on);

// Change indicators.
bool bp_blob_header_is_modified(const bp_blob_header_t *header);
bool bp_blob_header_references_only_modified(const bp_blob_header_t *header);
void bp_blob_header_clear_modified(bp_blob_header_t *header);

bool bp_blob_header_same_content(const bp_blob_header_t *a, const bp_blob_header_t *b);
uint64_t bp_blob_header_list_hash_width(const bp_blob_header_t *header, const bp_settings_t *settings);

// Sizes.
uint64_t bp_blob_header_fixed_size(uint64_t version);
uint64_t bp_blob_header_current_version(void);
uint64_t bp_blob_header_current_fixed_size(void);
uint64_t bp_blob_header_serialised_size(uint64_t version, uint64_t tag_width);
uint64_t bp_blob_header_get_serialised_size(const bp_blob_header_t *header);

// Encoder: full receives bp_blob_header_serialised_size bytes (taken after
// the version is settled: with keep_version false the header becomes
// version 3 first), short_block BP_BLOB_HEADER_SHORT_SIZE bytes (or null).
void bp_blob_header_serialise(bp_blob_header_t *header, bool keep_version, uint8_t *full,
                              uint8_t *short_block);

// Decoders. unserialise reads a full header from *cursor (available bytes
// there) and advances *cursor past it; parse reads a fixed-part block and
// a tag block without a digest. *out is null on failure.
error_stack_t *bp_blob_header_unserialise(const bp_settings_t *settings, log_t *log, const uint8_t **cursor,
                                          uint64_t available, uint32_t record_number,
                                          bp_blob_header_t **out);
error_stack_t *bp_blob_header_unserialise_width(uint64_t tag_width, const uint8_t **cursor,
                                                uint64_t available, uint32_t record_number,
                                                bp_blob_header_t **out);
error_stack_t *bp_blob_header_parse(const bp_settings_t *settings, const uint8_t *fixed, uint64_t fixed_length,
                                    const uint8_t *tag, uint64_t tag_length, uint32_t record_number,
                                    log_t *log, bp_blob_header_t **out);
error_stack_t *bp_blob_header_parse_width(uint64_t tag_width, const uint8_t *fixed, uint64_t fixed_length,
                                          const uint8_t *tag, uint64_t tag_length, uint32_t record_number,
                                          bp_blob_header_t **out);
// Copies a short header into a block at least as long, stamping magic and
// version over its first 8 bytes (a legacy block gains the magic).
error_stack_t *bp_blob_header_reserialise(const uint8_t *old_block, uint64_t old_length, uint8_t *new_block,
                                          uint64_t new_length, log_t *log);

// "Normal", or the set flags' names joined by "|".
void bp_blob_flags_to_text(uint32_t flags, rope_t *rope);
