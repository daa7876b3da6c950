// bp_cycle: one index cycle, the fixed-size open-addressing table of
// 512-byte buckets that holds every hash prefix under one hash mask, in the
// same byte layout in memory and in the index data disk array (one cycle
// per block). Header (512 bytes): u32 number, u32 mask bit count, u64 mask,
// u32 bucket count B; then B buckets of a u8 count, 7 zero bytes and 42
// entries (u64 prefix, u32 cluster). Little-endian on disk, host order in
// memory.
//
// Callers may rely on: an entry sits in its home bucket (low 32 bits of the
// prefix mod B) or in a bucket reached from it over full buckets only, and
// every operation keeps it so; a bucket's entries are in order of arrival
// and its empty slots are zero. The caller holds a cycle exclusively; no
// locks inside. Images read from disk take the current B, a count above 42
// reads as 42, mask bits above 32 as 32, so nothing reads past a bucket
// whatever the bytes; bp_cycle_check tells damage the fix-up cannot.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct bp_statistics_t;
struct buffered_disk_array_t;
struct disk_array_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_CYCLE_HEADER_SIZE = 512,
  BP_CYCLE_BUCKET_SIZE = 512,
  BP_CYCLE_BUCKET_ENTRIES = 42,
  BP_CYCLE_ENTRY_SIZE = 12,
  BP_CYCLE_BUFFER_MAGIC1 = 0xB1AC08D3u,
  BP_CYCLE_BUFFER_MAGIC2 = 0xDD454E73u,
  BP_CYCLE_BUFFER_FREED1 = 0x4E53F72Cu,
  BP_CYCLE_BUFFER_FREED2 = 0x22BAB18Cu,
};

#pragma pack(push, 1)
// The 12-byte index entry, also the element of the write cache and of the
// disk-cache cycle arrays.
struct bp_cycle_entry_t {
  uint64_t prefix;
  uint32_t cluster;
};
#pragma pack(pop)
static_assert(sizeof(bp_cycle_entry_t) == 12, "index entry is 12 bytes");

// Opaque byte images: a cycle is bp_cycle_size bytes, a bucket 512.
struct bp_cycle_t;
struct bp_cycle_bucket_t;

struct bp_cycle_buffer_t {
  uint32_t magic1;
  uint64_t cycle_size;
  uint64_t capacity;
  uint8_t *storage;
  uint32_t magic2;
};

// A BLOB's budget, charged one index bucket read per bucket read (the
// budget lives above the index, so it comes as a call).
struct bp_cycle_budget_t {
  void (*count_bucket_read)(void *context);
  void *context;
};

// The index's random source, for sift method 2.
struct bp_cycle_random_t {
  uint64_t (*next)(void *context);
  void *context;
};

// Geometry.
uint32_t bp_cycle_bucket_count(const bp_settings_t *settings);
uint64_t bp_cycle_size(const bp_settings_t *settings);
uint64_t bp_cycle_capacity(const bp_settings_t *settings);
uint32_t bp_cycle_home_bucket(const bp_settings_t *settings, uint64_t prefix);
uint32_t bp_cycle_next_bucket(const bp_settings_t *settings, uint32_t i);
uint64_t bp_cycle_size_of(uint32_t buckets);
uint32_t bp_cycle_home_bucket_of(uint32_t buckets, uint64_t prefix);
uint32_t bp_cycle_next_bucket_of(uint32_t buckets, uint32_t i);
// The mask of bits top bits of prefix (0 for 0 bits).
uint64_t bp_cycle_mask_of(uint64_t prefix, uint32_t bits);

// Header and buckets.
uint32_t bp_cycle_get_number(const bp_cycle_t *cycle);
void bp_cycle_set_number(bp_cycle_t *cycle, uint32_t number);
uint32_t bp_cycle_get_mask_bits(const bp_cycle_t *cycle);
void bp_cycle_set_mask_bits(bp_cycle_t *cycle, uint32_t bits);
uint64_t bp_cycle_get_mask(const bp_cycle_t *cycle);
void bp_cycle_set_mask(bp_cycle_t *cycle, uint64_t mask);
uint32_t bp_cycle_get_bucket_count(const bp_cycle_t *cycle);
bp_cycle_bucket_t *bp_cycle_get_bucket(bp_cycle_t *cycle, uint32_t i);
const bp_cycle_bucket_t *bp_cycle_get_bucket_const(const bp_cycle_t *cycle, uint32_t i);
uint64_t bp_cycle_count_entries(const bp_cycle_t *cycle);
// Nothing but the header's number, mask and bucket count is set: the image
// bp_cycle_reset makes with that mask (also what a never-written cycle
// reads as).
bool bp_cycle_is_blank(const bp_cycle_t *cycle);
// A read of the block this image is written to gives back its very bytes:
// cycle number, the bucket count of settings, and nothing the read's
// fix-up would change (mask bits up to 32, no mask bit below them, counts
// up to 42).
bool bp_cycle_reads_back(const bp_cycle_t *cycle, const bp_settings_t *settings, uint32_t number);
uint32_t bp_cycle_bucket_entry_count(const bp_cycle_bucket_t *bucket);
bool bp_cycle_bucket_is_full(const bp_cycle_bucket_t *bucket);
bp_cycle_entry_t bp_cycle_bucket_entry(const bp_cycle_bucket_t *bucket, uint32_t k);
// Entry k becomes prefix 0, cluster 0 in place (the count stays): a gap
// that only a rehash of the cycle closes.
void bp_cycle_bucket_clear_entry(bp_cycle_bucket_t *bucket, uint32_t k);
// The first occupied slot k >= from whose prefix is prefix, or the entry
// count when there is none: one call per bucket for the lookups' scan.
uint32_t bp_cycle_bucket_find_prefix(const bp_cycle_bucket_t *bucket, uint64_t prefix, uint32_t from);

// Life of an image.
bp_cycle_t *bp_cycle_create(const bp_settings_t *settings, uint32_t number, uint32_t mask_bits,
                            uint64_t mask);
void bp_cycle_reset(bp_cycle_t *cycle, const bp_settings_t *settings, uint32_t number,
                    uint32_t mask_bits, uint64_t mask);
void bp_cycle_free(bp_cycle_t *cycle);
void bp_cycle_copy(bp_cycle_t *destination, const bp_cycle_t *source);

// Entries.
void bp_cycle_insert(bp_cycle_t *cycle, log_t *log, uint32_t cluster, uint64_t prefix);
void bp_cycle_insert_entries(bp_cycle_t *cycle, log_t *log, const bp_cycle_entry_t *entries,
                             uint64_t count);
int64_t bp_cycle_find(const bp_cycle_t *cycle, uint32_t cluster, uint64_t prefix);
// Appends every cluster stored for prefix to out (up to capacity); returns
// how many there are.
uint64_t bp_cycle_lookup(const bp_cycle_t *cycle, uint64_t prefix, uint32_t *out,
                         uint64_t capacity);
bool bp_cycle_delete(bp_cycle_t *cycle, log_t *log, uint32_t cluster, uint64_t prefix, bool warn);
uint64_t bp_cycle_delete_entries(bp_cycle_t *cycle, log_t *log, const bp_cycle_entry_t *entries,
                                 uint64_t count, bool warn);
void bp_cycle_bucket_append(bp_cycle_bucket_t *bucket, log_t *log, uint32_t cluster,
                            uint64_t prefix);
// Appends, or overwrites entry 0 of a full bucket: where a search that
// found every bucket full leaves a new entry.
void bp_cycle_bucket_place(bp_cycle_bucket_t *bucket, log_t *log, uint32_t cluster,
                           uint64_t prefix);
bool bp_cycle_bucket_remove(bp_cycle_bucket_t *bucket, log_t *log, uint32_t cluster,
                            uint64_t prefix, bool warn);
void bp_cycle_bucket_move_to_back(bp_cycle_bucket_t *bucket, uint32_t position);
bool bp_cycle_hash_is_excluded(uint8_t frequency_mask, uint64_t prefix);

// Whole-cycle transformations.
uint64_t bp_cycle_sift(bp_cycle_t *cycle, log_t *log, const bp_settings_t *settings,
                       const bp_cycle_random_t *random, bool *real_entries);
void bp_cycle_merge(bp_cycle_t *cycle, bp_cycle_t *sibling, log_t *log,
                    const bp_settings_t *settings, const bp_cycle_random_t *random,
                    uint64_t threshold, bool *real_entries);
uint64_t bp_cycle_rehash(bp_cycle_t *cycle, log_t *log, const bp_settings_t *settings);
double bp_cycle_mean_fullness(const bp_settings_t *settings);

// Damage the read fix-up cannot repair: mask bits above tree_bits, a mask
// with bits below its bit count, an entry whose prefix is outside the mask,
// a slot past the count that is not zero, an occupied entry with cluster 0,
// an entry off its probe path. Counts the faults (0: sound).
uint64_t bp_cycle_check(const bp_cycle_t *cycle, uint32_t tree_bits);

// Disk.
error_stack_t *bp_cycle_read(disk_array_t *da, log_t *log, bp_statistics_t *statistics,
                             const bp_settings_t *settings, bp_cycle_t *image, uint32_t number);
error_stack_t *bp_cycle_write(disk_array_t *da, log_t *log, bp_statistics_t *statistics,
                              bp_cycle_t *image);
error_stack_t *bp_cycle_read_bucket(disk_array_t *da, log_t *log, bp_statistics_t *statistics,
                                    const bp_cycle_budget_t *budget, bp_cycle_bucket_t *bucket,
                                    uint32_t number, uint32_t i);
error_stack_t *bp_cycle_write_bucket(disk_array_t *da, log_t *log, bp_statistics_t *statistics,
                                     bp_cycle_bucket_t *bucket, uint32_t number, uint32_t i);
error_stack_t *bp_cycle_read_range(buffered_disk_array_t *bda, log_t *log,
                                   bp_statistics_t *statistics, const bp_settings_t *settings,
                                   bp_cycle_buffer_t *buffer, uint32_t first, uint32_t count);
error_stack_t *bp_cycle_write_range(buffered_disk_array_t *bda, log_t *log,
                                    bp_statistics_t *statistics, bp_cycle_buffer_t *buffer,
                                    uint32_t first, uint32_t count);
error_stack_t *bp_cycle_write_buffer_sorted(disk_array_t *da, log_t *log,
                                            bp_statistics_t *statistics,
                                            bp_cycle_buffer_t *buffer, uint32_t count);
void bp_cycle_prepare_loaded(const bp_settings_t *settings, bp_cycle_t *image, uint32_t number);

// Cycle buffers.
error_stack_t *bp_cycle_buffer_create(const char *label, log_t *log,
                                      const bp_settings_t *settings, uint64_t count,
                                      bp_cycle_buffer_t **out);
bp_cycle_t *bp_cycle_buffer_get(bp_cycle_buffer_t *buffer, uint64_t i);
void bp_cycle_buffer_destroy(bp_cycle_buffer_t *buffer);
