// bp_statistics: a Vuridodid's 482 numbered 64-bit counters (bytes and
// blocklets stored, duplicates, file operations, caches, clusters,
// replication, histograms of BLOB sizes, fragmentation and stitches), their
// names, and the little-endian statistics file "admin/statistics.dat"
// (count, counters, MD5 of all bytes before it). Also the byte counts of one
// store operation (bp_operation_statistics_t).
//
// Callers may rely on: any number of threads add, subtract and read at once
// without a lock (each counter changes by one locked add; a group of pairs is
// not atomic as a whole); an add takes no lock and allocates nothing unless
// the counter turns negative, which is logged once per statistic. A missing,
// short or damaged file is no error: a warning, and the counters are kept or
// reset. Bad numbers, lists and buckets are assertions.
#pragma once

#include <cstdint>

struct array_t;
struct error_stack_t;
struct io_stat_t;
struct log_t;
struct observe_t;
struct rope_t;
struct rs_bitmap_t;

enum : uint32_t {
  BP_STATISTICS_MAGIC1 = 0xDE7F821Au,
  BP_STATISTICS_MAGIC2 = 0xB521DE33u,
  BP_STATISTICS_MAGIC1_DEAD = 0x21807DE5u,
  BP_STATISTICS_MAGIC2_DEAD = 0x4ADE21CCu,
  BP_OPERATION_STATISTICS_MAGIC1 = 0x45A967BBu,
  BP_OPERATION_STATISTICS_MAGIC2 = 0x92E1A442u,
};

// Statistic numbers named by other modules; 482 ends lists and means none.
enum : uint32_t {
  BP_STAT_INPUT_BYTES = 0,
  BP_STAT_INPUT_BLOCKLETS = 1,
  BP_STAT_INPUT_BLOBS = 2,
  BP_STAT_FILTERED_BYTES = 67,
  BP_STAT_FILTERED_BLOCKLETS = 68,
  BP_STAT_FILTERED_BLOBS = 69,
  BP_STAT_STORED_CLUSTER_NOT_EMPTY = 124,
  BP_STAT_BUDGET_DENIED_INDEX_LOOKUP = 161,
  BP_STAT_BUDGET_LIMITED_BLOBS = 162,
  BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES = 436,
  BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT = 437,
  BP_STAT_DATA_BYTES = 3,
  BP_STAT_DATA_BLOCKLETS = 4,
  BP_STAT_DATA_BLOBS = 5,
  BP_STAT_TENURE_BYTES = 6,
  BP_STAT_TENURE_BLOCKLETS = 7,
  BP_STAT_TENURE_BLOBS = 8,
  BP_STAT_DUPLICATE_BYTES = 9,
  BP_STAT_DUPLICATE_BLOCKLETS = 10,
  BP_STAT_OPEN_COUNT = 12,
  BP_STAT_SEEK_COUNT = 13,
  BP_STAT_READ_COUNT = 14,
  BP_STAT_WRITE_COUNT = 15,
  BP_STAT_RENAME_COUNT = 16,
  BP_STAT_DELETE_COUNT = 17,
  BP_STAT_READ_BYTES = 18,
  BP_STAT_WRITE_BYTES = 19,
  BP_STAT_OP_RETRIEVE_BLOB_COUNT = 23,
  BP_STAT_OP_STORE_BLOB_COUNT = 24,
  BP_STAT_CLUSTER_BODY_READ_COUNT = 51,
  BP_STAT_CLUSTER_BODY_WRITE_COUNT = 52,
  BP_STAT_CLUSTER_BODY_RANDOM_READ_COUNT = 53,
  BP_STAT_CLUSTER_Q_WAIT = 54,
  BP_STAT_DISK = 57,
  BP_STAT_CHECKOUT_THIN_ERROR = 167,
  BP_STAT_CHECKOUT_THIN_COLLISION = 166,
  BP_STAT_CHECKOUT_THIN_NOT_THIN = 165,
  BP_STAT_CHECKOUT_THIN_MATCH = 164,
  BP_STAT_CHECKOUT_THIN_SUCCESS = 163,
  BP_STAT_DELETED_CLUSTERS = 446,
  BP_STAT_STORED_CLUSTER_EMPTY = 123,
  BP_STAT_STORED_CLUSTER_NEW = 122,
  BP_STAT_CLUSTER_BODY_GET_REQUESTS = 39,
  BP_STAT_CLUSTER_HEADER_GET_REQUESTS = 36,
  BP_STAT_TRUNCATE_COUNT = 64,
  BP_STAT_CLUSTER_BODY_TRUNCATE_COUNT = 65,
  BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT = 70,
  BP_STAT_CLUSTER_HEADER_READ_COUNT = 46,
  BP_STAT_CLUSTER_HEADER_WRITE_COUNT = 48,
  BP_STAT_CLUSTER_HEADER_RUN_READ_COUNT = 49,
  BP_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT = 50,
  BP_STAT_CLUSTER_HEADER_RUN_READ_LENGTH = 74,
  BP_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH = 75,
  BP_STAT_SOURCE_REPLICATE_COUNT = 76,
  BP_STAT_TARGET_REPLICATE_COUNT = 77,
  BP_STAT_REPLICATION_RESENDS = 78,
  BP_STAT_CLUSTER_TABLE_HIT_COUNT = 97,
  BP_STAT_CLUSTER_TABLE_READ_COUNT = 98,
  BP_STAT_DELETED_BYTES = 84,
  BP_STAT_DELETED_BLOCKLETS = 85,
  BP_STAT_COMPRESS_TOTAL_INPUT_BYTES = 87,
  BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES = 88,
  BP_STAT_COMPRESS_TOTAL_BLOCKLETS = 89,
  BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE = 102,
  BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE = 103,
  BP_STAT_REPLICATE_BLOCKLETS_SENT = 104,
  BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT = 105,
  BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT = 106,
  BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE = 107,
  BP_STAT_REPLICATE_BLOCKLETS_RECEIVED = 108,
  BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED = 109,
  BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED = 110,
  BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE = 111,
  BP_STAT_CLUSTER_Q_READ_BODY_TOTAL = 125,
  BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL = 126,
  BP_STAT_CLUSTER_Q_READ_RANDOM_TOTAL = 127,
  BP_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL = 128,
  BP_STAT_CLUSTER_Q_WRITE_BODY_TOTAL = 130,
  BP_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK = 131,
  BP_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK = 132,
  BP_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK = 133,
  BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ = 138,
  BP_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK = 134,
  BP_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK = 136,
  BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES = 137,
  BP_STAT_BUDGET_LIMITED_BYTES = 141,
  BP_STAT_BUDGET_LIMITED_BLOCKLETS = 142,
  BP_STAT_CLUSTER_HEADER_REREAD_COUNT = 146,
  BP_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT = 147,
  BP_STAT_CLUSTER_HEADER_REWRITE_COUNT = 148,
  BP_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT = 149,
  BP_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT = 150,
  BP_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT = 151,
  BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT = 152,
  BP_STAT_ALLOC_NEW_COUNT = 153,
  BP_STAT_ALLOC_EXISTING_COUNT = 154,
  BP_STAT_UNALLOC_COUNT = 155,
  BP_STAT_BULK_ALLOC_COUNT = 156,
  BP_STAT_BULK_ALLOC_FILES_COUNT = 157,
  BP_STAT_UNALLOC_BYTES = 158,
  BP_STAT_ALLOC_BYTES = 159,
  BP_STAT_UNUSED_ALLOC_BYTES = 160,
  BP_STAT_FRAGMENTATION = 178,          // [22][10]
  BP_STAT_FRAGMENTATION_SUMMARY = 398,  // [10]
  BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT = 408,
  BP_STAT_BLOB_SIZE = 409,              // [22]
  BP_STAT_COMPRESS_INPUT_BYTES = 431,
  BP_STAT_COMPRESS_OUTPUT_BYTES = 432,
  BP_STAT_COMPRESS_BLOCKLETS = 433,
  BP_STAT_SERIALISED_PRE_DATA_BYTES = 434,
  BP_STAT_SERIALISED_POST_DATA_BYTES = 435,
  BP_STAT_CLUSTER_TABLE_DISK_READ_COUNT = 438,
  BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT = 439,
  BP_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT = 440,
  BP_STAT_RESURRECTED_BLOCKLETS = 441,
  BP_STAT_CLUSTER_COMPACT_COUNT = 442,
  BP_STAT_NEGATIVE_COUNT = 443,
  BP_STAT_CLUSTER_QUEUE_FULL_COUNT = 444,
  BP_STAT_CLUSTER_QUEUE_CONFLICT_COUNT = 445,
  BP_STAT_QUARANTINE_DISK = 447,
  BP_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT = 449,
  BP_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT = 450,
  BP_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT = 451,
  BP_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT = 452,
  BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS = 453,
  BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS = 454,
  BP_STAT_BLOB_STITCH_COUNT_HISTOGRAM = 455,  // [8], named BP_STAT_BLOB_STITCH_COUNT
  BP_STAT_BLOB_STITCH_TIME = 463,             // [16]
  BP_STAT_BLOB_STITCH_COUNT = 479,
  BP_STAT_BLOB_STITCH_DEFERRED_COUNT = 480,
  BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT = 481,
  BP_STAT_OP_QUERY_BLOB_COUNT = 21,
  BP_STAT_BLOB_HASH_COLLISION_COUNT = 72,
  BP_STAT_CLUSTER_HEADER_FAULT_COUNT = 47,
  BP_STAT_BLOCKLET_HASH_COLLISION_COUNT = 73,
  BP_STAT_STALE_ENTRIES_FOLLOWED = 95,
  BP_STAT_STALE_ENTRIES_REMOVED = 96,
  BP_STAT_BUDGET_DENIED_INDEX_BUCKET_READ = 139,
  BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE = 140,
  BP_STAT_UNCLEAN_SHUTDOWN_COUNT = 66,
  BP_STAT_COUNT = 482,
  BP_STAT_OP_DELETE_BLOB_COUNT = 20,
  BP_STAT_OP_COMPACT_COUNT = 86,
  BP_STAT_OP_VERIFY_COUNT = 25,
  BP_STAT_OP_VERIFY_BLOB_COUNT = 26,
  BP_STAT_OP_VERIFY_CLUSTER_COUNT = 99,
};

enum { BP_STATISTICS_NAME_SIZE = 128, BP_STATISTICS_WATCHED = 4 };

// One row of the name table: a single counter (entries 0) or an array of
// entries, two-dimensional when inner is not 0.
struct bp_statistics_name_row_t {
  int32_t first;
  const char *name;
  uint32_t entries;
  uint32_t inner;
};

struct bp_statistics_t {
  uint32_t magic1;
  array_t *counters;                // int64_t atomic counters, at least 482
  rs_bitmap_t *negative_reported;   // 482 bits
  uint32_t dirty;                   // atomic
  int64_t snapshot[BP_STATISTICS_WATCHED];  // atomic
  uint32_t count;
  uint32_t magic2;
};

struct bp_statistics_pair_t {
  uint32_t number;
  int64_t value;
};

struct bp_operation_statistics_t {
  uint32_t magic1;
  uint32_t valid;
  uint64_t input_bytes;
  uint64_t unique_bytes_before_compression;
  uint64_t unique_bytes_after_compression;
  uint32_t magic2;
};

// Objects.
void bp_statistics_create(bp_statistics_t **statistics);
void bp_statistics_create_copy(bp_statistics_t **statistics, const bp_statistics_t *source);
void bp_statistics_destroy(bp_statistics_t *statistics);
void bp_statistics_check(const bp_statistics_t *statistics);
void bp_statistics_reset(bp_statistics_t *statistics);
bool bp_statistics_is_dirty(const bp_statistics_t *statistics);
void bp_statistics_set_dirty(bp_statistics_t *statistics, bool dirty);

// Reading.
int64_t bp_statistics_get(const bp_statistics_t *statistics, uint32_t number);
int64_t bp_statistics_get_max(const bp_statistics_t *statistics, uint32_t number, int64_t floor);
// 1 with the name written, 0 when no row covers the number.
int bp_statistics_name(uint32_t number, char *buffer);
uint32_t bp_statistics_id_by_name(const char *name);  // 482 when unknown
uint64_t bp_statistics_longest_name(void);

// Changing; log may be null everywhere.
int64_t bp_statistics_add(bp_statistics_t *statistics, log_t *log, uint32_t number, int64_t value);
int64_t bp_statistics_subtract(bp_statistics_t *statistics, log_t *log, uint32_t number,
                               int64_t value);
void bp_statistics_add2(bp_statistics_t *statistics, log_t *log, uint32_t n1, int64_t v1,
                        uint32_t n2, int64_t v2);
void bp_statistics_add3(bp_statistics_t *statistics, log_t *log, uint32_t n1, int64_t v1,
                        uint32_t n2, int64_t v2, uint32_t n3, int64_t v3);
void bp_statistics_add4(bp_statistics_t *statistics, log_t *log, uint32_t n1, int64_t v1,
                        uint32_t n2, int64_t v2, uint32_t n3, int64_t v3, uint32_t n4, int64_t v4);
void bp_statistics_add5(bp_statistics_t *statistics, log_t *log, uint32_t n1, int64_t v1,
                        uint32_t n2, int64_t v2, uint32_t n3, int64_t v3, uint32_t n4, int64_t v4,
                        uint32_t n5, int64_t v5);
void bp_statistics_add6(bp_statistics_t *statistics, log_t *log, uint32_t n1, int64_t v1,
                        uint32_t n2, int64_t v2, uint32_t n3, int64_t v3, uint32_t n4, int64_t v4,
                        uint32_t n5, int64_t v5, uint32_t n6, int64_t v6);
// Pairs ended by one with number 482 and value 0.
void bp_statistics_add_list(bp_statistics_t *statistics, log_t *log,
                            const bp_statistics_pair_t *pairs);
void bp_statistics_subtract_list(bp_statistics_t *statistics, log_t *log,
                                 const bp_statistics_pair_t *pairs);
// An array_t of bp_statistics_pair_t; returns the last new value.
int64_t bp_statistics_add_pairs(bp_statistics_t *statistics, log_t *log, const array_t *pairs);
void bp_statistics_set(bp_statistics_t *statistics, log_t *log, uint32_t number, int64_t value);
void bp_statistics_add_io_counters(bp_statistics_t *statistics, log_t *log, const io_stat_t *io);
void bp_statistics_add_io(bp_statistics_t *statistics, log_t *log, const io_stat_t *io);
void bp_statistics_add_with_io(bp_statistics_t *statistics, log_t *log, uint32_t number,
                               int64_t value, const io_stat_t *io);

// Histograms.
uint32_t bp_statistics_size_band(uint64_t blob_size);     // 0..21
uint32_t bp_statistics_cluster_band(uint64_t per_mib);    // 0..9
uint32_t bp_statistics_summary_index(uint32_t cluster_band);
uint32_t bp_statistics_fragmentation_index(uint32_t size_band, uint32_t cluster_band);
void bp_statistics_add_fragmentation(bp_statistics_t *statistics, log_t *log, uint64_t blob_size,
                                     uint64_t cluster_count);
void bp_statistics_remove_fragmentation(bp_statistics_t *statistics, log_t *log,
                                        uint64_t blob_size, uint64_t cluster_count);
uint32_t bp_statistics_bucket_index(uint64_t blob_size);
uint32_t bp_statistics_stitch_count_index(uint64_t count);
uint32_t bp_statistics_stitch_time_index(uint64_t time);
void bp_statistics_stitch_count_bounds(uint32_t bucket, uint64_t *low, uint64_t *high);
void bp_statistics_stitch_time_bounds(uint32_t bucket, uint64_t *low, uint64_t *high);

// The statistics file.
uint64_t bp_statistics_serialised_size(const bp_statistics_t *statistics);
rope_t *bp_statistics_serialise(const bp_statistics_t *statistics);
error_stack_t *bp_statistics_save(bp_statistics_t *statistics, log_t *log, const char *path);
error_stack_t *bp_statistics_save_if_changed(bp_statistics_t *statistics, log_t *log,
                                             const char *path);
error_stack_t *bp_statistics_load(bp_statistics_t *statistics, log_t *log, const char *path);
// The decoder of the file form (what bp_statistics_load does with the bytes
// it read): adds a valid file's counters, resets them for a damaged one.
void bp_statistics_decode(bp_statistics_t *statistics, log_t *log, const uint8_t *bytes,
                          uint64_t length);

// Operation statistics.
void bp_operation_statistics_init(bp_operation_statistics_t *record);
void bp_operation_statistics_check(const bp_operation_statistics_t *record);
void bp_operation_statistics_copy(bp_operation_statistics_t *target,
                                  const bp_operation_statistics_t *source);
void bp_operation_statistics_add(bp_operation_statistics_t *record, uint64_t input,
                                 uint64_t before, uint64_t after);
void bp_operation_statistics_set(bp_operation_statistics_t *record, uint64_t input,
                                 uint64_t before, uint64_t after);
void bp_operation_statistics_merge(bp_operation_statistics_t *target,
                                   const bp_operation_statistics_t *source);
// Reads the four published values; null, or the error text of a count that
// does not read (the record then stays invalid).
const char *bp_operation_statistics_from_observation(bp_operation_statistics_t *record,
                                                     observe_t *observation);
