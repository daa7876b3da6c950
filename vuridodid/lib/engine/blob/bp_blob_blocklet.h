// bp_blob_blocklet: a BLOB's blocklet list (offset, cluster or pattern,
// data and covered length, entry flags, hash per entry) in memory, single
// entries, and the list's one encoder and decoder on disk: little-endian
// records of W + 17 bytes (W + 21 with the covered-length column), and
// chunks of u32 n, n records and the MD5 of the records.
//
// Callers may rely on: the chunk reader treats its bytes as hostile: the
// length is checked against the count before anything is sized or read,
// and a short, mis-sized or badly digested chunk is error 6 with the list
// left empty. Misuse (null or dead objects, mismatched hash widths, ranges
// out of bounds, a pattern entry with a cluster) is an assertion. A list
// is used by one thread at a time.
#pragma once

#include <cstdint>

struct array_t;
struct error_stack_t;

enum : uint32_t {
  BP_BLOB_BLOCKLET_LIST_MAGIC1 = 0x85DD0F5Eu,
  BP_BLOB_BLOCKLET_LIST_MAGIC2 = 0xD1F03F05u,
  BP_BLOB_BLOCKLET_LIST_MAGIC1_DEAD = 0x7A22F0A1u,
  BP_BLOB_BLOCKLET_LIST_MAGIC2_DEAD = 0x2E0FC0FAu,
  BP_BLOB_BLOCKLET_MAGIC = 0x0B8D170Au,
  BP_BLOB_BLOCKLET_ENTRY_FIXED = 24,  // in-memory entry size less the hash width
  BP_BLOB_BLOCKLET_RECORD_FIXED = 17,
  BP_BLOB_BLOCKLET_COVERED = 4,       // the length column
  BP_BLOB_BLOCKLET_CHUNK_FIXED = 20,  // count and digest
};

// Entry flags.
enum : uint32_t {
  BP_BLOB_BLOCKLET_METADATA = 1,
  BP_BLOB_BLOCKLET_PATTERN = 8,
};

struct bp_blob_blocklet_list_t {
  uint32_t magic1;
  array_t *entries;  // hash_width + 24 bytes each, owned
  uint64_t hash_width;
  uint8_t length_column;
  uint32_t magic2;
};

struct bp_blob_blocklet_t {
  uint32_t magic;
  uint64_t hash_width;
  uint8_t empty;
  uint8_t *entry;  // hash_width + 24 bytes, owned
};

// Lists.
bp_blob_blocklet_list_t *bp_blob_blocklet_list_create(uint64_t hash_width, bool length_column);
bp_blob_blocklet_list_t *bp_blob_blocklet_list_wrap(uint64_t hash_width, bool length_column, array_t *array);
bp_blob_blocklet_list_t *bp_blob_blocklet_list_duplicate(const bp_blob_blocklet_list_t *list);
void bp_blob_blocklet_list_destroy(bp_blob_blocklet_list_t *list);
uint64_t bp_blob_blocklet_list_count(const bp_blob_blocklet_list_t *list);
uint64_t bp_blob_blocklet_list_get_hash_width(const bp_blob_blocklet_list_t *list);
bool bp_blob_blocklet_list_has_length_column(const bp_blob_blocklet_list_t *list);
void bp_blob_blocklet_list_set_count(bp_blob_blocklet_list_t *list, uint64_t n);
void bp_blob_blocklet_list_reserve(bp_blob_blocklet_list_t *list, uint64_t n);
uint64_t bp_blob_blocklet_list_capacity(const bp_blob_blocklet_list_t *list);
void bp_blob_blocklet_list_get(const bp_blob_blocklet_list_t *list, uint64_t i, bp_blob_blocklet_t *entry);
uint64_t bp_blob_blocklet_list_get_offset(const bp_blob_blocklet_list_t *list, uint64_t i);
uint32_t bp_blob_blocklet_list_get_data_length(const bp_blob_blocklet_list_t *list, uint64_t i);
uint32_t bp_blob_blocklet_list_get_covered_length(const bp_blob_blocklet_list_t *list, uint64_t i);
void bp_blob_blocklet_list_get_hash(const bp_blob_blocklet_list_t *list, uint64_t i, uint8_t *buffer,
                                    uint64_t width);
void bp_blob_blocklet_list_append(bp_blob_blocklet_list_t *list, const bp_blob_blocklet_t *entry);
void bp_blob_blocklet_list_append_new(bp_blob_blocklet_list_t *list, uint64_t offset, const uint8_t *hash,
                                      uint64_t width, uint32_t cluster, uint32_t pattern, uint32_t data_length,
                                      uint32_t covered_length, uint32_t flags);
void bp_blob_blocklet_list_append_range(bp_blob_blocklet_list_t *list, const bp_blob_blocklet_list_t *source,
                                        uint64_t first, uint64_t n);
void bp_blob_blocklet_list_insert_range(bp_blob_blocklet_list_t *list, uint64_t at,
                                        const bp_blob_blocklet_list_t *source, uint64_t first, uint64_t n);
void bp_blob_blocklet_list_remove_range(bp_blob_blocklet_list_t *list, uint64_t first, uint64_t n);
bool bp_blob_blocklet_list_equal(const bp_blob_blocklet_list_t *a, const bp_blob_blocklet_list_t *b);
bool bp_blob_blocklet_list_is_contiguous(const bp_blob_blocklet_list_t *list);
void bp_blob_blocklet_list_sort_by_offset(bp_blob_blocklet_list_t *list);
void bp_blob_blocklet_list_sort_by_cluster(bp_blob_blocklet_list_t *list);

// Records and chunks.
uint64_t bp_blob_blocklet_record_size(uint64_t hash_width, bool length_column);
uint64_t bp_blob_blocklet_list_serialised_size(const bp_blob_blocklet_list_t *list);
void bp_blob_blocklet_write_records(const bp_blob_blocklet_list_t *list, uint8_t **cursor);
// The caller has checked that n records lie at *cursor.
void bp_blob_blocklet_read_records(bp_blob_blocklet_list_t *list, uint64_t n, const uint8_t **cursor);
uint64_t bp_blob_blocklet_chunk_size(const bp_blob_blocklet_list_t *list);
// Writes the whole list as one chunk of bp_blob_blocklet_chunk_size bytes.
void bp_blob_blocklet_chunk_write(const bp_blob_blocklet_list_t *list, uint8_t *out);
// Reads one chunk (exactly length bytes) into the list, replacing its entries.
error_stack_t *bp_blob_blocklet_chunk_read(bp_blob_blocklet_list_t *list, const uint8_t *bytes, uint64_t length);
uint64_t bp_blob_blocklet_capacity_for(uint64_t hash_width, uint64_t limit, uint64_t bytes);

// Single entries.
bp_blob_blocklet_t *bp_blob_blocklet_create(uint64_t hash_width);
bp_blob_blocklet_t *bp_blob_blocklet_create_for_list(const bp_blob_blocklet_list_t *list);
void bp_blob_blocklet_destroy(bp_blob_blocklet_t *entry);
bool bp_blob_blocklet_is_empty(const bp_blob_blocklet_t *entry);
void bp_blob_blocklet_set_empty(bp_blob_blocklet_t *entry);
uint64_t bp_blob_blocklet_get_offset(const bp_blob_blocklet_t *entry);
uint32_t bp_blob_blocklet_get_data_length(const bp_blob_blocklet_t *entry);
uint32_t bp_blob_blocklet_get_covered_length(const bp_blob_blocklet_t *entry);
uint32_t bp_blob_blocklet_get_flags(const bp_blob_blocklet_t *entry);
uint64_t bp_blob_blocklet_get_hash_prefix(const bp_blob_blocklet_t *entry);
bool bp_blob_blocklet_has_flag(const bp_blob_blocklet_t *entry, uint32_t bits);
uint32_t bp_blob_blocklet_get_cluster(const bp_blob_blocklet_t *entry);
uint32_t bp_blob_blocklet_get_pattern(const bp_blob_blocklet_t *entry);
void bp_blob_blocklet_get_hash(const bp_blob_blocklet_t *entry, uint8_t *buffer, uint64_t width);
bool bp_blob_blocklet_equal(const bp_blob_blocklet_t *a, const bp_blob_blocklet_t *b);
