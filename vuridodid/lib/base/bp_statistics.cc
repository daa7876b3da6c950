// Vuridodid statistics counters, names and file (see bp_statistics.h).
#include "vuridodid/lib/base/bp_statistics.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_atomic.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/store/rs_bitmap.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "vuridodid/lib/base/bp_error.h"

namespace {

// In number order; a row covers the numbers up to the next row's first.
const bp_statistics_name_row_t kNames[] = {
    {0, "BP_STAT_INPUT_BYTES", 0, 0},
    {1, "BP_STAT_INPUT_BLOCKLETS", 0, 0},
    {2, "BP_STAT_INPUT_BLOBS", 0, 0},
    {3, "BP_STAT_DATA_BYTES", 0, 0},
    {4, "BP_STAT_DATA_BLOCKLETS", 0, 0},
    {5, "BP_STAT_DATA_BLOBS", 0, 0},
    {6, "BP_STAT_TENURE_BYTES", 0, 0},
    {7, "BP_STAT_TENURE_BLOCKLETS", 0, 0},
    {8, "BP_STAT_TENURE_BLOBS", 0, 0},
    {9, "BP_STAT_DUPLICATE_BYTES", 0, 0},
    {10, "BP_STAT_DUPLICATE_BLOCKLETS", 0, 0},
    {11, "BP_STAT_DUPLICATE_BLOBS", 0, 0},
    {12, "BP_STAT_OPEN_COUNT", 0, 0},
    {13, "BP_STAT_SEEK_COUNT", 0, 0},
    {14, "BP_STAT_READ_COUNT", 0, 0},
    {15, "BP_STAT_WRITE_COUNT", 0, 0},
    {16, "BP_STAT_RENAME_COUNT", 0, 0},
    {17, "BP_STAT_DELETE_COUNT", 0, 0},
    {18, "BP_STAT_READ_BYTES", 0, 0},
    {19, "BP_STAT_WRITE_BYTES", 0, 0},
    {20, "BP_STAT_OP_DELETE_BLOB_COUNT", 0, 0},
    {21, "BP_STAT_OP_QUERY_BLOB_COUNT", 0, 0},
    {22, "BP_STAT_OP_REPORT_COUNT", 0, 0},
    {23, "BP_STAT_OP_RETRIEVE_BLOB_COUNT", 0, 0},
    {24, "BP_STAT_OP_STORE_BLOB_COUNT", 0, 0},
    {25, "BP_STAT_OP_VERIFY_COUNT", 0, 0},
    {26, "BP_STAT_OP_VERIFY_BLOB_COUNT", 0, 0},
    {27, "BP_STAT_READ_CACHE_HITS", 0, 0},
    {28, "BP_STAT_WRITE_CACHE_HITS", 0, 0},
    {29, "BP_STAT_CYCLE_READ_COUNT", 0, 0},
    {30, "BP_STAT_CYCLE_WRITE_COUNT", 0, 0},
    {31, "BP_STAT_BUCKET_READ_COUNT", 0, 0},
    {32, "BP_STAT_BUCKET_FAULT_COUNT", 0, 0},
    {33, "BP_STAT_BUCKET_WRITE_COUNT", 0, 0},
    {34, "BP_STAT_BITMAP_TEST_COUNT", 0, 0},
    {35, "BP_STAT_BITMAP_HIT_COUNT", 0, 0},
    {36, "BP_STAT_CLUSTER_HEADER_GET_REQUESTS", 0, 0},
    {37, "BP_STAT_CLUSTER_HEADER_READ_IO_COUNT", 0, 0},
    {38, "BP_STAT_CLUSTER_HEADER_READ_IO_DELAY", 0, 0},
    {39, "BP_STAT_CLUSTER_BODY_GET_REQUESTS", 0, 0},
    {40, "BP_STAT_CLUSTER_BODY_READ_IO_COUNT", 0, 0},
    {41, "BP_STAT_CLUSTER_BODY_READ_IO_DELAY", 0, 0},
    {42, "BP_STAT_CLUSTER_BODY_RAND_READ_IO_COUNT", 0, 0},
    {43, "BP_STAT_CLUSTER_BODY_RAND_READ_IO_DELAY", 0, 0},
    {44, "BP_STAT_MAX_OS_CACHED_DELAY", 0, 0},
    {45, "BP_STAT_MIN_DISK_READ_DELAY", 0, 0},
    {46, "BP_STAT_CLUSTER_HEADER_READ_COUNT", 0, 0},
    {47, "BP_STAT_CLUSTER_HEADER_FAULT_COUNT", 0, 0},
    {48, "BP_STAT_CLUSTER_HEADER_WRITE_COUNT", 0, 0},
    {49, "BP_STAT_CLUSTER_HEADER_RUN_READ_COUNT", 0, 0},
    {50, "BP_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT", 0, 0},
    {51, "BP_STAT_CLUSTER_BODY_READ_COUNT", 0, 0},
    {52, "BP_STAT_CLUSTER_BODY_WRITE_COUNT", 0, 0},
    {53, "BP_STAT_CLUSTER_BODY_RANDOM_READ_COUNT", 0, 0},
    {54, "BP_STAT_CLUSTER_Q_WAIT", 0, 0},
    {55, "BP_STAT_CPU_TIME", 0, 0},
    {56, "BP_STAT_ELAPSED_TIME", 0, 0},
    {57, "BP_STAT_DISK", 0, 0},
    {58, "BP_STAT_SYS_INITIAL_TIME", 0, 0},
    {59, "BP_STAT_INITIAL_SIZE", 0, 0},
    {60, "BP_STAT_STORE_MATCHED_SPANS", 0, 0},
    {61, "BP_STAT_STORE_UNKNOWN_SPANS", 0, 0},
    {62, "BP_STAT_DISK_RESERVE", 0, 0},
    {63, "BP_STAT_INITIAL_SIZE_RESERVE", 0, 0},
    {64, "BP_STAT_TRUNCATE_COUNT", 0, 0},
    {65, "BP_STAT_CLUSTER_BODY_TRUNCATE_COUNT", 0, 0},
    {66, "BP_STAT_UNCLEAN_SHUTDOWN_COUNT", 0, 0},
    {67, "BP_STAT_FILTERED_BYTES", 0, 0},
    {68, "BP_STAT_FILTERED_BLOCKLETS", 0, 0},
    {69, "BP_STAT_FILTERED_BLOBS", 0, 0},
    {70, "BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT", 0, 0},
    {71, "BP_STAT_OP_QUERY_ALL_BLOB_COUNT", 0, 0},
    {72, "BP_STAT_BLOB_HASH_COLLISION_COUNT", 0, 0},
    {73, "BP_STAT_BLOCKLET_HASH_COLLISION_COUNT", 0, 0},
    {74, "BP_STAT_CLUSTER_HEADER_RUN_READ_LENGTH", 0, 0},
    {75, "BP_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH", 0, 0},
    {76, "BP_STAT_SOURCE_REPLICATE_COUNT", 0, 0},
    {77, "BP_STAT_TARGET_REPLICATE_COUNT", 0, 0},
    {78, "BP_STAT_REPLICATION_RESENDS", 0, 0},
    {79, "BP_STAT_BUCKET_READ_FOUND_COUNT", 0, 0},
    {80, "BP_STAT_BUCKET_READ_NOT_FOUND_COUNT", 0, 0},
    {81, "BP_STAT_BUCKET_READ_OVERFLOW_COUNT", 0, 0},
    {82, "BP_STAT_BUCKET_READ_FULL_COUNT", 0, 0},
    {83, "BP_STAT_BUCKET_READ_ERROR_COUNT", 0, 0},
    {84, "BP_STAT_DELETED_BYTES", 0, 0},
    {85, "BP_STAT_DELETED_BLOCKLETS", 0, 0},
    {86, "BP_STAT_OP_COMPACT_COUNT", 0, 0},
    {87, "BP_STAT_COMPRESS_TOTAL_INPUT_BYTES", 0, 0},
    {88, "BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES", 0, 0},
    {89, "BP_STAT_COMPRESS_TOTAL_BLOCKLETS", 0, 0},
    {90, "BP_STAT_REMOTE_OPEN_COUNT", 0, 0},
    {91, "BP_STAT_REMOTE_SEEK_COUNT", 0, 0},
    {92, "BP_STAT_REMOTE_READ_COUNT", 0, 0},
    {93, "BP_STAT_REMOTE_READ_BYTES", 0, 0},
    {94, "BP_STAT_REMOTE_BODY_RANDOM_READ_COUNT", 0, 0},
    {95, "BP_STAT_STALE_ENTRIES_FOLLOWED", 0, 0},
    {96, "BP_STAT_STALE_ENTRIES_REMOVED", 0, 0},
    {97, "BP_STAT_CLUSTER_TABLE_HIT_COUNT", 0, 0},
    {98, "BP_STAT_CLUSTER_TABLE_READ_COUNT", 0, 0},
    {99, "BP_STAT_OP_VERIFY_CLUSTER_COUNT", 0, 0},
    {100, "BP_STAT_REMOTE_REQUEST_MESSAGE_PROCESS_COUNT", 0, 0},
    {101, "BP_STAT_LOCAL_REQUEST_MESSAGE_PROCESS_COUNT", 0, 0},
    {102, "BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE", 0, 0},
    {103, "BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE", 0, 0},
    {104, "BP_STAT_REPLICATE_BLOCKLETS_SENT", 0, 0},
    {105, "BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT", 0, 0},
    {106, "BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT", 0, 0},
    {107, "BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE", 0, 0},
    {108, "BP_STAT_REPLICATE_BLOCKLETS_RECEIVED", 0, 0},
    {109, "BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED", 0, 0},
    {110, "BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED", 0, 0},
    {111, "BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE", 0, 0},
    {112, "BP_STAT_UNIQUE_CLUSTERS_BIN_1_64", 0, 0},
    {113, "BP_STAT_UNIQUE_CLUSTERS_BIN_65_128", 0, 0},
    {114, "BP_STAT_UNIQUE_CLUSTERS_BIN_129_256", 0, 0},
    {115, "BP_STAT_UNIQUE_CLUSTERS_BIN_257_512", 0, 0},
    {116, "BP_STAT_UNIQUE_CLUSTERS_BIN_513_1024", 0, 0},
    {117, "BP_STAT_UNIQUE_CLUSTERS_BIN_1025_2048", 0, 0},
    {118, "BP_STAT_UNIQUE_CLUSTERS_BIN_2049_4096", 0, 0},
    {119, "BP_STAT_UNIQUE_CLUSTERS_BIN_4097_8192", 0, 0},
    {120, "BP_STAT_UNIQUE_CLUSTERS_BIN_8193_16384", 0, 0},
    {121, "BP_STAT_UNIQUE_CLUSTERS_BIN_16385_OR_MORE", 0, 0},
    {122, "BP_STAT_STORED_CLUSTER_NEW", 0, 0},
    {123, "BP_STAT_STORED_CLUSTER_EMPTY", 0, 0},
    {124, "BP_STAT_STORED_CLUSTER_NOT_EMPTY", 0, 0},
    {125, "BP_STAT_CLUSTER_Q_READ_BODY_TOTAL", 0, 0},
    {126, "BP_STAT_CLUSTER_Q_READ_HEADERS_TOTAL", 0, 0},
    {127, "BP_STAT_CLUSTER_Q_READ_RANDOM_TOTAL", 0, 0},
    {128, "BP_STAT_CLUSTER_Q_TRUNCATE_BODY_TOTAL", 0, 0},
    {129, "BP_STAT_CLUSTER_Q_UNALLOCATE_BODY_TOTAL", 0, 0},
    {130, "BP_STAT_CLUSTER_Q_WRITE_BODY_TOTAL", 0, 0},
    {131, "BP_STAT_CLUSTER_Q_READ_BODY_PIGGYBACK", 0, 0},
    {132, "BP_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK", 0, 0},
    {133, "BP_STAT_CLUSTER_Q_READ_RANDOM_PIGGYBACK", 0, 0},
    {134, "BP_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK", 0, 0},
    {135, "BP_STAT_CLUSTER_Q_UNALLOCATE_BODY_PIGGYBACK", 0, 0},
    {136, "BP_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK", 0, 0},
    {137, "BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES", 0, 0},
    {138, "BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ", 0, 0},
    {139, "BP_STAT_BUDGET_DENIED_INDEX_BUCKET_READ", 0, 0},
    {140, "BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE", 0, 0},
    {141, "BP_STAT_BUDGET_LIMITED_BYTES", 0, 0},
    {142, "BP_STAT_BUDGET_LIMITED_BLOCKLETS", 0, 0},
    {143, "BP_STAT_CLUSTER_CACHE2_READ_COUNT", 0, 0},
    {144, "BP_STAT_CLUSTER_CACHE2_WRITE_COUNT", 0, 0},
    {145, "BP_STAT_CLUSTER_CACHE2_BLOCK_COUNT", 0, 0},
    {146, "BP_STAT_CLUSTER_HEADER_REREAD_COUNT", 0, 0},
    {147, "BP_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT", 0, 0},
    {148, "BP_STAT_CLUSTER_HEADER_REWRITE_COUNT", 0, 0},
    {149, "BP_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT", 0, 0},
    {150, "BP_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT", 0, 0},
    {151, "BP_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT", 0, 0},
    {152, "BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT", 0, 0},
    {153, "BP_STAT_ALLOC_NEW_COUNT", 0, 0},
    {154, "BP_STAT_ALLOC_EXISTING_COUNT", 0, 0},
    {155, "BP_STAT_UNALLOC_COUNT", 0, 0},
    {156, "BP_STAT_BULK_ALLOC_COUNT", 0, 0},
    {157, "BP_STAT_BULK_ALLOC_FILES_COUNT", 0, 0},
    {158, "BP_STAT_UNALLOC_BYTES", 0, 0},
    {159, "BP_STAT_ALLOC_BYTES", 0, 0},
    {160, "BP_STAT_UNUSED_ALLOC_BYTES", 0, 0},
    {161, "BP_STAT_BUDGET_DENIED_INDEX_LOOKUP", 0, 0},
    {162, "BP_STAT_BUDGET_LIMITED_BLOBS", 0, 0},
    {163, "BP_STAT_CHECKOUT_THIN_SUCCESS", 0, 0},
    {164, "BP_STAT_CHECKOUT_THIN_MATCH", 0, 0},
    {165, "BP_STAT_CHECKOUT_THIN_NOT_THIN", 0, 0},
    {166, "BP_STAT_CHECKOUT_THIN_COLLISION", 0, 0},
    {167, "BP_STAT_CHECKOUT_THIN_ERROR", 0, 0},
    {168, "BP_STAT_REFERENCE_JOURNAL_SYNC_COUNT", 0, 0},
    {169, "BP_STAT_REFERENCE_JOURNAL_WRITE_COUNT", 0, 0},
    {170, "BP_STAT_REFERENCE_JOURNAL_WRITTEN_BLOCK_COUNT", 0, 0},
    {171, "BP_STAT_REFERENCE_JOURNAL_FULL_BLOCK_COUNT", 0, 0},
    {172, "BP_STAT_REFERENCE_JOURNAL_USE_COUNT", 0, 0},
    {173, "BP_STAT_REFERENCE_JOURNAL_FORCED_MERGE_COUNT", 0, 0},
    {174, "BP_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT", 0, 0},
    {175, "BP_STAT_REFERENCE_JOURNAL_ROLLOVER_COUNT", 0, 0},
    {176, "BP_STAT_REFERENCE_JOURNAL_PENDING_REMOVAL_COUNT", 0, 0},
    {177, "BP_STAT_REFERENCE_JOURNAL_FULL_CLUSTER_COUNT", 0, 0},
    {178, "BP_STAT_FRAGMENTATION", 22, 10},
    {398, "BP_STAT_FRAGMENTATION_SUMMARY", 10, 0},
    {408, "BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT", 0, 0},
    {409, "BP_STAT_BLOB_SIZE", 22, 0},
    {431, "BP_STAT_COMPRESS_INPUT_BYTES", 0, 0},
    {432, "BP_STAT_COMPRESS_OUTPUT_BYTES", 0, 0},
    {433, "BP_STAT_COMPRESS_BLOCKLETS", 0, 0},
    {434, "BP_STAT_SERIALISED_PRE_DATA_BYTES", 0, 0},
    {435, "BP_STAT_SERIALISED_POST_DATA_BYTES", 0, 0},
    {436, "BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES", 0, 0},
    {437, "BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT", 0, 0},
    {438, "BP_STAT_CLUSTER_TABLE_DISK_READ_COUNT", 0, 0},
    {439, "BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT", 0, 0},
    {440, "BP_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT", 0, 0},
    {441, "BP_STAT_RESURRECTED_BLOCKLETS", 0, 0},
    {442, "BP_STAT_CLUSTER_COMPACT_COUNT", 0, 0},
    {443, "BP_STAT_NEGATIVE_COUNT", 0, 0},
    {444, "BP_STAT_CLUSTER_QUEUE_FULL_COUNT", 0, 0},
    {445, "BP_STAT_CLUSTER_QUEUE_CONFLICT_COUNT", 0, 0},
    {446, "BP_STAT_DELETED_CLUSTERS", 0, 0},
    {447, "BP_STAT_QUARANTINE_DISK", 0, 0},
    {448, "BP_STAT_CLUSTER_COMPACTED_REUSE_COUNT", 0, 0},
    {449, "BP_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT", 0, 0},
    {450, "BP_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT", 0, 0},
    {451, "BP_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT", 0, 0},
    {452, "BP_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT", 0, 0},
    {453, "BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_REQUESTS", 0, 0},
    {454, "BP_STAT_CLUSTER_BODY_CACHE_GET_BLOCKLET_HITS", 0, 0},
    {455, "BP_STAT_BLOB_STITCH_COUNT", 8, 0},
    {463, "BP_STAT_BLOB_STITCH_TIME", 16, 0},
    {479, "BP_STAT_BLOB_STITCH_COUNT", 0, 0},
    {480, "BP_STAT_BLOB_STITCH_DEFERRED_COUNT", 0, 0},
    {481, "BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT", 0, 0},
    {482, nullptr, 0, 0},
};
// The count includes the closing row with the null name, which bp_statistics_name needs as the
// stop for its search.
const size_t kNameRows = sizeof kNames / sizeof kNames[0];

// The counters whose movement decides whether bp_statistics_save_if_changed writes. Entry i
// belongs to snapshot[i], so take_snapshot and the comparison must walk this table in the same
// order.
const uint32_t kWatched[BP_STATISTICS_WATCHED] = {BP_STAT_INPUT_BYTES, BP_STAT_DATA_BYTES,
                                                  BP_STAT_DISK, BP_STAT_DELETED_BYTES};

// The first two are in bytes. A file is 4 bytes of count, 8 per counter and a 16-byte digest, so
// 102400 bytes have room for 12797 counters. kSaveDistance is how far a watched counter must move,
// up or down, before a save is due.
enum : uint64_t {
  kFileMaximum = 102400,
  kDigestSize = 16,
  kSaveDistance = 1073741824,
};

// Callers that go on to touch a counter repeat the bound test after this call, so an out-of-range
// number reaches no memory even if the assertion returns.
void check_number(uint32_t number) { RS_ASSERT(number < BP_STAT_COUNT, "Invalid statistic."); }

// Callers have checked the number against the count; the add path reads
// the array's block directly to stay one locked instruction.
uint64_t *counter(const bp_statistics_t *s, uint32_t number) {
  // The items are int64_t but are handed out as uint64_t for the atomic functions, and readers
  // cast the result back to see the sign. A const record still gives a writable pointer, because
  // const does not reach through the counters member.
  return reinterpret_cast<uint64_t *>(s->counters->items) + number;
}

// The name of a number into buffer, or "(unknown stat %" PRIu64 ")".
const char *name_or_unknown(uint32_t number, char *buffer) {
  // The buffer must hold BP_STATISTICS_NAME_SIZE bytes. It is also the return value, so that the
  // call can stand directly among the arguments of a log line.
  if (bp_statistics_name(number, buffer) == 0)
    snprintf(buffer, BP_STATISTICS_NAME_SIZE, "(unknown stat %" PRIu64 ")", (uint64_t)number);
  return buffer;
}

// Sets the statistic's reported bit with one locked or, so that threads
// turning the same counter negative at once log it exactly once.
bool first_negative(bp_statistics_t *s, uint32_t number) {
  // The bitmap is addressed by 64-bit words: number 443 is bit 59 of word 6, since 6 * 64 = 384.
  // The number must be below BP_STAT_COUNT, the size the bitmap was created with.
  uint64_t *word = s->negative_reported->words + number / 64;
  uint64_t bit = uint64_t{1} << (number % 64);
  // The or returns the word as it was before, so only the thread that found the bit clear gets
  // true. Relaxed order is enough because no other data is published through this bit.
  // bp_statistics_reset leaves the bits alone, so a counter already reported stays quiet after a
  // reset.
  return (__atomic_fetch_or(word, bit, __ATOMIC_RELAXED) & bit) == 0;
}

// One locked add; a counter that turns negative is logged once and, when
// asked, counted. Loading a file adds without counting.
int64_t bp_statistics_add_raw(bp_statistics_t *s, log_t *log, uint32_t number, int64_t value,
                              bool count_negatives) {
  // The sum is made in unsigned arithmetic, where adding a negative value wraps to the right
  // result, and is then read back as signed. The new value comes from the same atomic step as the
  // add, so two threads cannot both take the other's result for their own.
  int64_t result = static_cast<int64_t>(atomic_add_fetch64(counter(s, number),
                                                           static_cast<uint64_t>(value)));
  if (result >= 0) return result;
  // The order of the tests matters: without a log the reported bit is not used up, so a later add
  // that does have a log can still report. The bound keeps counters beyond BP_STAT_COUNT, which a
  // loaded file may bring, out of the bitmap.
  if (log != nullptr && number < BP_STAT_COUNT && first_negative(s, number)) {
    char name[BP_STATISTICS_NAME_SIZE];
    BP_LOG(log, LOG_LEVEL_INFORMATION,
             "Statistic field %s has become negative when adding %" PRId64 "; the result was %" PRId64 ".",
             name_or_unknown(number, name), (int64_t)value, (int64_t)result);
  }
  // The value before the add is worked out from the result rather than read again, as another
  // thread may have changed the counter since. Unsigned subtraction avoids signed overflow.
  int64_t before = static_cast<int64_t>(static_cast<uint64_t>(result) - static_cast<uint64_t>(value));
  // Only the step from zero or more to below zero is counted. Adding -5 to 2 gives -3 with a
  // before of 2, which counts; adding -1 after that gives -4 with a before of -3, which does not.
  // Unlike the log line, each new crossing counts again. The counter is raised directly, so this
  // cannot call itself.
  if (count_negatives && before >= 0) atomic_add64(counter(s, BP_STAT_NEGATIVE_COUNT), 1);
  return result;
}

// Read first: a flag already set is not written again, so threads adding
// at once do not keep taking its cache line from each other.
void mark_dirty(bp_statistics_t *s) {
  if (atomic_load32(&s->dirty) == 0) atomic_store32(&s->dirty, 1);
}

// Shared path of the grouped adds. Each counter changes atomically but the group as a whole does
// not, so a reader may see some pairs applied and others not yet. Pairs are applied in order, a
// number may occur twice, and the result is the new value of the last counter added to, or 0 when
// there was none.
int64_t add_group(bp_statistics_t *s, log_t *log, const bp_statistics_pair_t *pairs, size_t n) {
  bp_statistics_check(s);
  // The numbers are checked before the first add, so a bad one is reported while the counters are
  // still untouched.
  for (size_t i = 0; i < n; ++i) check_number(pairs[i].number);
  int64_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    // Reached with a bad number only if the assertion returned; that pair is left out and the
    // others still count.
    if (pairs[i].number >= BP_STAT_COUNT) continue;
    last = bp_statistics_add_raw(s, log, pairs[i].number, pairs[i].value, true);
  }
  mark_dirty(s);
  return last;
}

// Records the values from which bp_statistics_save_if_changed measures. The loads are separate, so
// under concurrent adds the entries need not belong to one instant.
void take_snapshot(bp_statistics_t *s) {
  for (int i = 0; i < BP_STATISTICS_WATCHED; ++i)
    atomic_store64(reinterpret_cast<uint64_t *>(&s->snapshot[i]), atomic_load64(counter(s, kWatched[i])));
}

// Runs over the array's own count rather than BP_STAT_COUNT, because decoding a file with more
// counters may have lengthened the array.
void zero_counters(bp_statistics_t *s) {
  for (uint64_t i = 0; i < array_count(s->counters); ++i) atomic_store64(counter(s, (uint32_t)i), 0);
}

// Takes a list closed by a pair with number BP_STAT_COUNT and value 0. The whole list is gathered
// first and applied only once its end has been found.
void add_list(bp_statistics_t *s, log_t *log, const bp_statistics_pair_t *pairs, bool negate) {
  bp_statistics_check(s);
  std::vector<bp_statistics_pair_t> group;
  for (const bp_statistics_pair_t *p = pairs; p->number != BP_STAT_COUNT; ++p) {
    check_number(p->number);
    // A number above the terminator's means the list cannot be relied on to end properly. The walk
    // stops there and nothing gathered so far is added.
    if (p->number > BP_STAT_COUNT) return;
    // Negating here lets subtraction share the add path, with its logging and its count of
    // negative crossings.
    group.push_back({p->number, negate ? -p->value : p->value});
  }
  // The group holds one entry for each pair before the terminator, so this lands on the terminator
  // itself. Its value must be 0, which catches a list whose last real pair was given the closing
  // number by mistake.
  const bp_statistics_pair_t *end = pairs + group.size();
  RS_ASSERT(end->value == 0, "Terminating value should be 0.");
  add_group(s, log, group.data(), group.size());
}

// Enters a BLOB in the histograms with sign 1 and takes it out with -1. For 10 MiB and 35
// clusters: size band 4, 10 MiB, 3 clusters per MiB, cluster band 2. So the fragmentation counter
// [4][2] moves by 1, summary band 2 by 10 and the cluster sum by 35.
void fragmentation(bp_statistics_t *s, log_t *log, uint64_t blob_size, uint64_t clusters,
                   int64_t sign) {
  uint32_t size_band = bp_statistics_size_band(blob_size);
  // Rounds up to whole MiB: 1 byte gives 1 and 1048577 bytes give 2, so only an empty BLOB gives 0
  // and would make the division below fail.
  uint64_t mib = (blob_size + 1048575) / 1048576;
  // An empty BLOB takes band 0 both ways, so that removing it undoes adding it.
  uint64_t per_mib = mib == 0 ? 0 : clusters / mib;
  // The quotient is already rounded down, so 39 clusters in 10 MiB still fall in the band for 3.
  uint32_t band = bp_statistics_cluster_band(per_mib);
  bp_statistics_add3(s, log, bp_statistics_fragmentation_index(size_band, band), sign,
                     bp_statistics_summary_index(band), sign * static_cast<int64_t>(mib),
                     BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT, sign * static_cast<int64_t>(clusters));
}

}  // namespace

// ---- objects ------------------------------------------------------------------

void bp_statistics_check(const bp_statistics_t *s) {
  // The return keeps the marks from being read through a null pointer if RS_FAIL comes back.
  // Callers that accept null, such as bp_statistics_add_io, test for it before they get here.
  if (s == nullptr) {
    RS_FAIL("Pointer is NULL.");
    return;
  }
  // The two marks are set by bp_statistics_create and replaced by bp_statistics_destroy, so a
  // failure here points to a record that was not created, was overwritten or has been destroyed.
  RS_ASSERT(s->magic1 == BP_STATISTICS_MAGIC1, "Mag1.");
  RS_ASSERT(s->magic2 == BP_STATISTICS_MAGIC2, "Mag2.");
}

// The caller owns the record and ends it with bp_statistics_destroy. The allocation is zeroed, so
// the record starts clean and with a snapshot of zeros.
void bp_statistics_create(bp_statistics_t **out) {
  bp_statistics_t *s = static_cast<bp_statistics_t *>(mem_calloc(sizeof(bp_statistics_t)));
  s->magic1 = BP_STATISTICS_MAGIC1;
  s->counters = array_new_with_count(sizeof(int64_t), BP_STAT_COUNT);
  // One bit for each known statistic, for first_negative.
  s->negative_reported = rs_bitmap_create(BP_STAT_COUNT);
  // This is how many counters the file form holds. It is kept apart from the array's count and can
  // rise when a longer file is decoded.
  s->count = BP_STAT_COUNT;
  s->magic2 = BP_STATISTICS_MAGIC2;
  *out = s;
}

// Makes an independent record that the caller must destroy. Only the counters and their count are
// taken over: the copy has its own empty set of reported negatives and a snapshot of zeros. The
// source may change meanwhile, since its counters are loaded one at a time.
void bp_statistics_create_copy(bp_statistics_t **out, const bp_statistics_t *source) {
  bp_statistics_check(source);
  bp_statistics_create(out);
  bp_statistics_t *s = *out;
  // The source may hold more than BP_STAT_COUNT counters after a load, so the array is sized
  // before the loop writes to it.
  array_set_count(s->counters, array_count(source->counters));
  for (uint64_t i = 0; i < array_count(source->counters); ++i) {
    int64_t v = static_cast<int64_t>(atomic_load64(counter(source, (uint32_t)i)));
    // A negative counter is copied as 0, so the copy's totals can differ from the source's.
    atomic_store64(counter(s, (uint32_t)i), static_cast<uint64_t>(v < 0 ? 0 : v));
  }
  s->count = source->count;
  // The copy matches no saved file yet. A plain store will do, as no other thread has been given
  // the record.
  s->dirty = 1;
}

// No other thread may still be using the record, since its array and bitmap are freed here.
void bp_statistics_destroy(bp_statistics_t *s) {
  bp_statistics_check(s);
  if (s == nullptr) return;
  // The dead marks go in before the memory is released, so that a late call through an old pointer
  // fails its check as long as the memory has not been reused.
  s->magic1 = BP_STATISTICS_MAGIC1_DEAD;
  s->magic2 = BP_STATISTICS_MAGIC2_DEAD;
  array_free(s->counters);
  rs_bitmap_destroy(s->negative_reported);
  mem_free(s);
}

// Zeroes the counters and marks the record clean. The snapshot is kept, so
// bp_statistics_save_if_changed still measures from the old values and the drop to zero can itself
// make a save due.
void bp_statistics_reset(bp_statistics_t *s) {
  bp_statistics_check(s);
  zero_counters(s);
  atomic_store32(&s->dirty, 0);
}

bool bp_statistics_is_dirty(const bp_statistics_t *s) {
  bp_statistics_check(s);
  return atomic_load32(&s->dirty) != 0;
}

// The flag is information for callers: neither bp_statistics_save nor
// bp_statistics_save_if_changed looks at it before writing.
void bp_statistics_set_dirty(bp_statistics_t *s, bool dirty) {
  bp_statistics_check(s);
  atomic_store32(&s->dirty, dirty ? 1 : 0);
}

// ---- reading --------------------------------------------------------------------

int64_t bp_statistics_get(const bp_statistics_t *s, uint32_t number) {
  // Numbers from BP_STAT_COUNT up are refused with 0 even when a loaded file has brought such
  // counters; those are only carried along for the next save.
  bp_statistics_check(s);
  check_number(number);
  if (number >= BP_STAT_COUNT) return 0;
  return static_cast<int64_t>(atomic_load64(counter(s, number)));
}

// With a floor of 0, a counter that has gone negative reads as 0. The stored value is not changed.
int64_t bp_statistics_get_max(const bp_statistics_t *s, uint32_t number, int64_t floor) {
  int64_t v = bp_statistics_get(s, number);
  return v > floor ? v : floor;
}

// Returns 1 with the name written, or 0 with an empty buffer when the number has none. The buffer
// must hold BP_STATISTICS_NAME_SIZE bytes. Number 220 falls in the row starting at 178, with index
// 42 and 10 inner entries, and becomes BP_STAT_FRAGMENTATION[4][2].
int bp_statistics_name(uint32_t number, char *buffer) {
  buffer[0] = 0;
  // The search ends on the last row whose first number is not above the one asked for. This works
  // only while kNames is in rising order, and numbers past the end stop at the closing null row.
  size_t row = 0;
  while (row + 1 < kNameRows && static_cast<uint32_t>(kNames[row + 1].first) <= number) ++row;
  const bp_statistics_name_row_t &r = kNames[row];
  if (r.name == nullptr || number >= BP_STAT_COUNT) return 0;
  uint32_t index = number - static_cast<uint32_t>(r.first);
  int n;
  // Zero entries marks a single counter, whose name is used without an index.
  if (r.entries == 0) {
    n = snprintf(buffer, BP_STATISTICS_NAME_SIZE, "%s", r.name);
  } else if (r.inner == 0) {
    // Fails when a row has fewer entries than the gap to the next row's first number, which would
    // mean that the table and the numbering disagree.
    RS_ASSERT(index < r.entries, "Element is out of range.");
    n = snprintf(buffer, BP_STATISTICS_NAME_SIZE, "%s[%i]", r.name, (int)index);
  } else {
    // The first index steps once for every r.inner numbers and the second runs within it, the same
    // layout that bp_statistics_fragmentation_index computes.
    RS_ASSERT(index / r.inner < r.entries, "Element is out of range.");
    n = snprintf(buffer, BP_STATISTICS_NAME_SIZE, "%s[%i][%d]", r.name, (int)(index / r.inner),
                 (int)(index % r.inner));
  }
  // snprintf returns the length it needed, so a value at or above the size means that the name was
  // cut.
  RS_ASSERT(n < BP_STATISTICS_NAME_SIZE, "Statistic name too long: %s", buffer);
  return 1;
}

// Compares against full names with their indices, ignoring case: bp_stat_blob_size[3] gives 412.
// BP_STAT_BLOB_STITCH_COUNT alone gives 479, while the histogram of the same name needs an index
// and starts at 455. BP_STAT_COUNT means not found.
uint32_t bp_statistics_id_by_name(const char *name) {
  uint32_t found = BP_STAT_COUNT;
  char buffer[BP_STATISTICS_NAME_SIZE];
  for (uint32_t number = 0; number < BP_STAT_COUNT; ++number)
    if (bp_statistics_name(number, buffer) != 0 &&
        rs_string_equal(buffer, name, rs_case_insensitive))
      found = number;
  return found;
}

// The length leaves out the closing zero byte. All names are formatted again on each call, so a
// caller in a loop does better to keep the result.
uint64_t bp_statistics_longest_name(void) {
  uint64_t longest = 0;
  char buffer[BP_STATISTICS_NAME_SIZE];
  for (uint32_t number = 0; number < BP_STAT_COUNT; ++number)
    if (bp_statistics_name(number, buffer) != 0 && strlen(buffer) > longest) longest = strlen(buffer);
  return longest;
}

// ---- changing -------------------------------------------------------------------

int64_t bp_statistics_add(bp_statistics_t *s, log_t *log, uint32_t number, int64_t value) {
  // Returns the counter's value just after this add, or 0 for a number out of range. The record is
  // marked dirty even when the value is 0.
  bp_statistics_check(s);
  check_number(number);
  if (number >= BP_STAT_COUNT) return 0;
  int64_t result = bp_statistics_add_raw(s, log, number, value, true);
  mark_dirty(s);
  return result;
}

// Returns the new value, like bp_statistics_add; going below zero is logged and counted there but
// not prevented.
int64_t bp_statistics_subtract(bp_statistics_t *s, log_t *log, uint32_t number, int64_t value) {
  return bp_statistics_add(s, log, number, -value);
}

// This and its longer siblings only lay their arguments out as pairs for add_group, which checks
// them together and marks the record dirty once.
void bp_statistics_add2(bp_statistics_t *s, log_t *log, uint32_t n1, int64_t v1, uint32_t n2,
                        int64_t v2) {
  bp_statistics_pair_t p[] = {{n1, v1}, {n2, v2}};
  add_group(s, log, p, 2);
}

void bp_statistics_add3(bp_statistics_t *s, log_t *log, uint32_t n1, int64_t v1, uint32_t n2,
                        int64_t v2, uint32_t n3, int64_t v3) {
  bp_statistics_pair_t p[] = {{n1, v1}, {n2, v2}, {n3, v3}};
  add_group(s, log, p, 3);
}

void bp_statistics_add4(bp_statistics_t *s, log_t *log, uint32_t n1, int64_t v1, uint32_t n2,
                        int64_t v2, uint32_t n3, int64_t v3, uint32_t n4, int64_t v4) {
  bp_statistics_pair_t p[] = {{n1, v1}, {n2, v2}, {n3, v3}, {n4, v4}};
  add_group(s, log, p, 4);
}

void bp_statistics_add5(bp_statistics_t *s, log_t *log, uint32_t n1, int64_t v1, uint32_t n2,
                        int64_t v2, uint32_t n3, int64_t v3, uint32_t n4, int64_t v4, uint32_t n5,
                        int64_t v5) {
  bp_statistics_pair_t p[] = {{n1, v1}, {n2, v2}, {n3, v3}, {n4, v4}, {n5, v5}};
  add_group(s, log, p, 5);
}

void bp_statistics_add6(bp_statistics_t *s, log_t *log, uint32_t n1, int64_t v1, uint32_t n2,
                        int64_t v2, uint32_t n3, int64_t v3, uint32_t n4, int64_t v4, uint32_t n5,
                        int64_t v5, uint32_t n6, int64_t v6) {
  bp_statistics_pair_t p[] = {{n1, v1}, {n2, v2}, {n3, v3}, {n4, v4}, {n5, v5}, {n6, v6}};
  add_group(s, log, p, 6);
}

// The list must end with the pair {BP_STAT_COUNT, 0}; without it the walk would run past the list.
void bp_statistics_add_list(bp_statistics_t *s, log_t *log, const bp_statistics_pair_t *pairs) {
  add_list(s, log, pairs, false);
}

// Values are given as positive amounts and negated on the way, so the same list can be added and
// later taken back.
void bp_statistics_subtract_list(bp_statistics_t *s, log_t *log, const bp_statistics_pair_t *pairs) {
  add_list(s, log, pairs, true);
}

// The array must hold bp_statistics_pair_t items. Its count gives the length, so it must not carry
// a closing pair: the number BP_STAT_COUNT would fail the check.
int64_t bp_statistics_add_pairs(bp_statistics_t *s, log_t *log, const array_t *pairs) {
  return add_group(s, log, static_cast<const bp_statistics_pair_t *>(array_data(pairs)),
                   array_count(pairs));
}

// Overwrites the counter, so adds made by other threads just before are lost. Unlike the add
// functions, it does not let a negative value in.
void bp_statistics_set(bp_statistics_t *s, log_t *log, uint32_t number, int64_t value) {
  bp_statistics_check(s);
  check_number(number);
  if (number >= BP_STAT_COUNT) return;
  if (value < 0) {
    if (log != nullptr) {
      // The stack trace shows which caller passed the negative value. This is logged on every such
      // call, not once per counter.
      log_stack_trace(log, LOG_LEVEL_INFORMATION);
      char name[BP_STATISTICS_NAME_SIZE];
      BP_LOG(log, LOG_LEVEL_INFORMATION,
               "Statistic field %s has been clipped to 0 when attempting to set it to negative "
               "value %" PRId64 ".",
               name_or_unknown(number, name), (int64_t)value);
    }
    // Clipping does not depend on the log: with a null log the value becomes 0 silently.
    value = 0;
  }
  atomic_store64(counter(s, number), static_cast<uint64_t>(value));
  mark_dirty(s);
}

// The amounts are added, not set, and the io record is left as it is, so passing the same record
// twice counts its work twice. Neither pointer may be null.
void bp_statistics_add_io_counters(bp_statistics_t *s, log_t *log, const io_stat_t *io) {
  bp_statistics_pair_t p[] = {
      {BP_STAT_OPEN_COUNT, (int64_t)io->opens},
      {BP_STAT_READ_COUNT, (int64_t)io->reads},
      {BP_STAT_READ_BYTES, (int64_t)io->read_bytes},
      {BP_STAT_SEEK_COUNT, (int64_t)io->seeks},
      {BP_STAT_WRITE_COUNT, (int64_t)io->writes},
      {BP_STAT_WRITE_BYTES, (int64_t)io->write_bytes},
      {BP_STAT_ALLOC_NEW_COUNT, (int64_t)io->alloc_new},
      {BP_STAT_ALLOC_EXISTING_COUNT, (int64_t)io->alloc_existing},
      {BP_STAT_ALLOC_BYTES, (int64_t)io->alloc_bytes},
      {BP_STAT_UNALLOC_COUNT, (int64_t)io->unalloc_count},
      {BP_STAT_UNALLOC_BYTES, (int64_t)io->unalloc_bytes},
      {BP_STAT_UNUSED_ALLOC_BYTES, (int64_t)io->unused_bytes},
  };
  add_group(s, log, p, sizeof p / sizeof p[0]);
}

// Null for either pointer means that there is nothing to account for. The test comes before the
// record check, which would treat null as a failure.
void bp_statistics_add_io(bp_statistics_t *s, log_t *log, const io_stat_t *io) {
  if (s == nullptr || io == nullptr) return;
  bp_statistics_add_io_counters(s, log, io);
}

// Without a record nothing happens; without io only the numbered counter moves.
void bp_statistics_add_with_io(bp_statistics_t *s, log_t *log, uint32_t number, int64_t value,
                               const io_stat_t *io) {
  if (s == nullptr) return;
  bp_statistics_add_io(s, log, io);
  bp_statistics_add(s, log, number, value);
}

// ---- histograms -----------------------------------------------------------------

uint32_t bp_statistics_size_band(uint64_t blob_size) {
  // Band 0 is below 1 MiB, band i runs from 2^(i-1) MiB to just below 2^i MiB, and band 21 takes 1
  // TiB and more. Exactly 1048576 bytes is band 1. These are the 22 entries that the name table
  // gives the size histograms.
  for (uint32_t i = 0; i <= 20; ++i)
    if (blob_size < (uint64_t{1} << i) * 1048576) return i;
  return 21;
}

// Bands 0 and 1 hold exactly that many clusters per MiB. Band 2 holds 2 to 3, band 3 holds 4 to 7,
// and so on up to 128 to 255 in band 8; 256 and more go to band 9.
uint32_t bp_statistics_cluster_band(uint64_t per_mib) {
  if (per_mib < 2) return static_cast<uint32_t>(per_mib);
  for (uint32_t i = 2; i <= 8; ++i)
    if ((uint64_t{1} << i) - 1 >= per_mib) return i;
  return 9;
}

// The band must be 0 to 9; 10 would already be the cluster sum that follows the summary in the
// numbering.
uint32_t bp_statistics_summary_index(uint32_t cluster_band) {
  return BP_STAT_FRAGMENTATION_SUMMARY + cluster_band;
}

// The 10 must equal the inner count of the BP_STAT_FRAGMENTATION row in kNames, or names and
// counters would part. The highest pair, size band 21 with cluster band 9, is offset 219, the last
// of the 220 counters.
uint32_t bp_statistics_fragmentation_index(uint32_t size_band, uint32_t cluster_band) {
  return BP_STAT_FRAGMENTATION + 10 * size_band + cluster_band;
}

void bp_statistics_add_fragmentation(bp_statistics_t *s, log_t *log, uint64_t blob_size,
                                     uint64_t cluster_count) {
  fragmentation(s, log, blob_size, cluster_count, 1);
}

// Must be given the same size and cluster count as the matching add; with other values it would
// lower other counters and leave the first ones too high.
void bp_statistics_remove_fragmentation(bp_statistics_t *s, log_t *log, uint64_t blob_size,
                                        uint64_t cluster_count) {
  fragmentation(s, log, blob_size, cluster_count, -1);
}

// A BLOB of 3 MiB is below 4 MiB and so belongs to entry 2.
uint32_t bp_statistics_bucket_index(uint64_t blob_size) {
  return BP_STAT_BLOB_SIZE + bp_statistics_size_band(blob_size);
}

// Entry 0 is a count of 1, entry 1 is 2 to 3, entry 2 is 4 to 7, doubling up to 64 to 127 in entry
// 6, with 128 and more in entry 7. A count of 0 fails the assertion and would otherwise fall into
// entry 0. bp_statistics_stitch_count_bounds gives the same limits and must change with this.
uint32_t bp_statistics_stitch_count_index(uint64_t count) {
  RS_ASSERT(count != 0, "Invalid count.");
  if (count <= 1) return BP_STAT_BLOB_STITCH_COUNT_HISTOGRAM;
  for (uint32_t i = 1; i <= 6; ++i)
    if ((uint64_t{4} << (i - 1)) > count) return BP_STAT_BLOB_STITCH_COUNT_HISTOGRAM + i;
  return BP_STAT_BLOB_STITCH_COUNT_HISTOGRAM + 7;
}

// Each upper limit is twice the one before. A time of 600000 is not below 250000 or 500000 but is
// below 1000000, so it lands in entry 3. Entry 15 starts at 2048000000 and is open upwards. The
// limits must agree with bp_statistics_stitch_time_bounds.
uint32_t bp_statistics_stitch_time_index(uint64_t time) {
  if (time < 125000) return BP_STAT_BLOB_STITCH_TIME;
  for (uint32_t i = 1; i <= 14; ++i)
    if ((uint64_t{250000} << (i - 1)) > time) return BP_STAT_BLOB_STITCH_TIME + i;
  return BP_STAT_BLOB_STITCH_TIME + 15;
}

// The inverse of bp_statistics_stitch_count_index, with both bounds included: bucket 5 gives 32 to
// 63 and bucket 7 gives 128 to UINT64_MAX.
void bp_statistics_stitch_count_bounds(uint32_t bucket, uint64_t *low, uint64_t *high) {
  RS_ASSERT(bucket <= 7, "Invalid bucket number.");
  // If the assertion returns, a bucket that is too high is treated as the open last one.
  if (bucket > 7) bucket = 7;
  *low = uint64_t{1} << bucket;
  *high = bucket == 7 ? UINT64_MAX : (uint64_t{1} << (bucket + 1)) - 1;
}

// Both bounds are included. Bucket 3 gives 125000 << 2 = 500000 up to (250000 << 2) - 1 = 999999.
void bp_statistics_stitch_time_bounds(uint32_t bucket, uint64_t *low, uint64_t *high) {
  RS_ASSERT(bucket <= 15, "Invalid bucket number.");
  if (bucket > 15) bucket = 15;
  // Bucket 0 stands apart because the shift by bucket - 1 below would wrap for it.
  if (bucket == 0) {
    *low = 0;
    *high = 124999;
    return;
  }
  *low = uint64_t{125000} << (bucket - 1);
  *high = bucket == 15 ? UINT64_MAX : (uint64_t{250000} << (bucket - 1)) - 1;
}

// ---- the statistics file ----------------------------------------------------------

uint64_t bp_statistics_serialised_size(const bp_statistics_t *s) {
  bp_statistics_check(s);
  // The 20 is the 4-byte count plus the 16-byte digest, so 482 counters take 3876 bytes. Widening
  // before the multiplication keeps it from being done in 32 bits.
  return 8 * uint64_t{s->count} + 20;
}

// Builds the file form: the count, the counters and an MD5 digest, integers in little-endian
// order. The caller owns the rope. Counters are loaded one by one, so adds made meanwhile may show
// in some of them and not in others, yet the digest matches what was written.
rope_t *bp_statistics_serialise(const bp_statistics_t *s) {
  uint64_t size = bp_statistics_serialised_size(s);
  rope_t *rope = rope_create_sized(size);
  uint8_t *out = rope_data(rope);
  uint32_t n = s->count;
  memcpy(out, &n, 4);
  en_nat4_to_le4(out);
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t v = atomic_load64(counter(s, i));
    // The counters start at offset 4 and so are not aligned to 8 bytes, which is why they go
    // through memcpy rather than a pointer store.
    memcpy(out + 4 + 8 * uint64_t{i}, &v, 8);
    en_nat8_to_le8(out + 4 + 8 * uint64_t{i});
  }
  // The digest covers the count and the counters but not itself, so it has to be computed after
  // they are all in place.
  sf_md5_buffer(out, size - kDigestSize, out + size - kDigestSize);
  return rope;
}

// Writes the record whether or not it is dirty. Returns null on success, or an error stack that
// passes to the caller.
error_stack_t *bp_statistics_save(bp_statistics_t *s, log_t *log, const char *path) {
  bp_statistics_check(s);
  // The save counts its own open and write before the form is built, so that the file already
  // includes them. They stay counted when the write fails.
  bp_statistics_add3(s, log, BP_STAT_OPEN_COUNT, 1, BP_STAT_WRITE_COUNT, 1, BP_STAT_WRITE_BYTES,
                     8 * static_cast<int64_t>(s->count));
  rope_t *form = bp_statistics_serialise(s);
  int64_t written = 0;
  // Over its own blocks, so a full file system takes it (the length stays),
  // and synced: a save lost in a power cut would leave the one before,
  // whole and with a good digest, where a truncated file reads as none.
  error_stack_t *e = file_rewrite_whole(path, FILE_BINARY, true, rope_data(form), rope_length(form), &written);
  // Released before the result is looked at, so both the error path and the success path are
  // covered.
  rope_destroy(form);
  if (e != nullptr) {
    es_add(e, "Error writing statistics file.");
    // A full file system stays that, so that the caller can say what is free.
    es_set_code(e, es_get_code(e) == ES_CODE_ENOSPC ? ES_CODE_VD_OUT_OF_DISK : ES_CODE_VD_IO);
    return e;
  }
  // Reached only on success, so a failed save leaves the record dirty. It also undoes the mark
  // that the save's own counting set above.
  atomic_store32(&s->dirty, 0);
  take_snapshot(s);
  return nullptr;
}

// Returns null both when no save was due and when one succeeded. The first watched counter that
// has moved far enough decides; the rest are not examined.
error_stack_t *bp_statistics_save_if_changed(bp_statistics_t *s, log_t *log, const char *path) {
  bp_statistics_check(s);
  for (int i = 0; i < BP_STATISTICS_WATCHED; ++i) {
    int64_t now = static_cast<int64_t>(atomic_load64(counter(s, kWatched[i])));
    int64_t then = static_cast<int64_t>(atomic_load64(reinterpret_cast<uint64_t *>(&s->snapshot[i])));
    // Subtracts the smaller from the larger in unsigned form, so values of opposite sign cannot
    // overflow. From 1073741823 down to -1 is a distance of 1073741824, which is just enough for a
    // save.
    uint64_t distance = now >= then ? static_cast<uint64_t>(now) - static_cast<uint64_t>(then)
                                    : static_cast<uint64_t>(then) - static_cast<uint64_t>(now);
    if (distance >= kSaveDistance) {
      // Taken before the write as well as after it, so calls made while the file is being written
      // measure from here. If the save fails this snapshot stands, and the next attempt waits
      // until a watched counter has moved another 1073741824.
      take_snapshot(s);
      return bp_statistics_save(s, log, path);
    }
  }
  return nullptr;
}

// Adds the file's counters to those already held, so what was counted before the load is kept.
// Problems are logged, not returned. The bytes are checked from the outside in: length, digest,
// then the count against the length.
void bp_statistics_decode(bp_statistics_t *s, log_t *log, const uint8_t *bytes, uint64_t length) {
  bp_statistics_check(s);
  if (length < kDigestSize) {
    BP_LOG(log, LOG_LEVEL_WARNING, "The statistics file is too small. Resetting statistics...");
    return;
  }
  uint8_t digest[kDigestSize];
  // The subtraction is in range because of the length test above; with exactly 16 bytes the digest
  // is that of empty input.
  sf_md5_buffer(bytes, length - kDigestSize, digest);
  if (memcmp(digest, bytes + length - kDigestSize, kDigestSize) != 0) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Statistics file checksum mismatch. Resetting statistics...");
    zero_counters(s);
    return;
  }
  // Stays 0 when there is no room for a count. A length of 16 to 19 bytes is then turned away by
  // the next test, whose first comparison also keeps length - 20 from wrapping.
  uint32_t n = 0;
  if (length >= 4) {
    memcpy(&n, bytes, 4);
    en_le4_to_nat4(&n);
  }
  // A digest only proves the bytes are as written; the count must also
  // describe them exactly before it sizes anything.
  if (length < 20 || (length - 20) / 8 != n || (length - 20) % 8 != 0) {
    BP_LOG(log, LOG_LEVEL_WARNING,
             "The statistics file is damaged: %" PRIu64 " bytes do not hold %" PRIu64 " counters. Resetting "
             "statistics...",
             (uint64_t)length, (uint64_t)n);
    zero_counters(s);
    return;
  }
  // A file may hold more counters than this program knows. The array grows to take them before any
  // is added, and is not shortened for a smaller file.
  if (n > array_count(s->counters)) array_set_count(s->counters, n);
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t v;
    memcpy(&v, bytes + 4 + 8 * uint64_t{i}, 8);
    en_le8_to_nat8(&v);
    // Known counters go through the raw add without counting negatives, so a negative value from
    // the file is logged but does not raise BP_STAT_NEGATIVE_COUNT again. Extra counters have no
    // name or reported bit and are simply added.
    if (i < BP_STAT_COUNT) bp_statistics_add_raw(s, log, i, static_cast<int64_t>(v), false);
    else atomic_add64(counter(s, i), v);
  }
  // Raising the count makes the next save write the extra counters back instead of dropping them.
  // A shorter file leaves it alone, and the counters it lacks keep their present values.
  if (n > s->count) s->count = n;
  uint64_t now = bp_statistics_serialised_size(s);
  // When the next save will be longer than the file just read, the growth is added to
  // BP_STAT_DISK. A file of 480 counters has 3860 bytes; with a count of 482 the form takes 3876,
  // so 16 are added.
  if (length < now) bp_statistics_add_raw(s, log, BP_STAT_DISK, static_cast<int64_t>(now - length), false);
  // Comes after the adds because bp_statistics_load has marked the record dirty by counting its
  // own read.
  atomic_store32(&s->dirty, 0);
  // Without a fresh snapshot the loaded totals would look like new activity, and a large one would
  // make a save due at once.
  take_snapshot(s);
}

// A missing file is no error: it is logged and null is returned, with the counters as they were.
// Null therefore does not tell whether anything was loaded.
error_stack_t *bp_statistics_load(bp_statistics_t *s, log_t *log, const char *path) {
  bp_statistics_check(s);
  std::vector<uint8_t> buffer(kFileMaximum);
  uint64_t got = 0;
  // Reads at most kFileMaximum bytes. A longer file is cut there and then fails the digest in
  // bp_statistics_decode.
  error_stack_t *e = file_read_head(path, kFileMaximum, FILE_RDONLY | FILE_BINARY, buffer.data(), &got);
  if (e != nullptr && es_get_code(e) == ES_CODE_ENOENT) {
    // The error is not passed on, so it is freed here.
    es_free(e);
    BP_LOG(log, LOG_LEVEL_WARNING, "The statistics file is missing. Resetting statistics...");
    return nullptr;
  }
  // Other read errors go to the caller, who then owns them. A file that was read but is too short
  // for a digest gives null, with only the log line to show for it.
  if (e != nullptr || got < kDigestSize) {
    if (got < kDigestSize)
      BP_LOG(log, LOG_LEVEL_WARNING, "The statistics file is too small. Resetting statistics...");
    return e;
  }
  // The read is counted before decoding, which adds on top of it; if decoding finds damage and
  // zeroes the counters, these go too.
  bp_statistics_add3(s, log, BP_STAT_OPEN_COUNT, 1, BP_STAT_READ_COUNT, 1, BP_STAT_READ_BYTES,
                     static_cast<int64_t>(got));
  bp_statistics_decode(s, log, buffer.data(), got);
  return nullptr;
}

// ---- operation statistics -----------------------------------------------------------

void bp_operation_statistics_check(const bp_operation_statistics_t *r) {
  // As with the statistics record, the return avoids reading the marks through null.
  if (r == nullptr) {
    RS_FAIL("Pointer is NULL.");
    return;
  }
  RS_ASSERT(r->magic1 == BP_OPERATION_STATISTICS_MAGIC1, "Mag1.");
  RS_ASSERT(r->magic2 == BP_OPERATION_STATISTICS_MAGIC2, "Mag2.");
}

// Must come before the other functions, which check the marks. It sets every field they use, so
// the memory may be uninitialised, and it allocates nothing that would need freeing.
void bp_operation_statistics_init(bp_operation_statistics_t *r) {
  r->magic1 = BP_OPERATION_STATISTICS_MAGIC1;
  r->valid = 0;
  r->input_bytes = 0;
  r->unique_bytes_before_compression = 0;
  r->unique_bytes_after_compression = 0;
  r->magic2 = BP_OPERATION_STATISTICS_MAGIC2;
}

// The target must be initialised already, as its marks are checked and not copied. An invalid
// source makes the target invalid too, unlike in bp_operation_statistics_merge.
void bp_operation_statistics_copy(bp_operation_statistics_t *target,
                                  const bp_operation_statistics_t *source) {
  bp_operation_statistics_check(target);
  bp_operation_statistics_check(source);
  target->valid = source->valid;
  target->input_bytes = source->input_bytes;
  target->unique_bytes_before_compression = source->unique_bytes_before_compression;
  target->unique_bytes_after_compression = source->unique_bytes_after_compression;
}

// Makes the record valid even when all three amounts are 0, so valid means that something was
// reported, not that it was more than nothing.
void bp_operation_statistics_add(bp_operation_statistics_t *r, uint64_t input, uint64_t before,
                                 uint64_t after) {
  bp_operation_statistics_check(r);
  r->valid = 1;
  r->input_bytes += input;
  r->unique_bytes_before_compression += before;
  r->unique_bytes_after_compression += after;
}

void bp_operation_statistics_set(bp_operation_statistics_t *r, uint64_t input, uint64_t before,
                                 uint64_t after) {
  bp_operation_statistics_check(r);
  r->valid = 1;
  r->input_bytes = input;
  r->unique_bytes_before_compression = before;
  r->unique_bytes_after_compression = after;
}

void bp_operation_statistics_merge(bp_operation_statistics_t *target,
                                   const bp_operation_statistics_t *source) {
  bp_operation_statistics_check(source);
  // An invalid source leaves the target as it is, including its valid flag, so merging only
  // invalid records gives an invalid one.
  if (source->valid == 0) return;
  bp_operation_statistics_add(target, source->input_bytes, source->unique_bytes_before_compression,
                              source->unique_bytes_after_compression);
}

// Returns null on success and also when the observation says that there are no statistics;
// r->valid tells the two apart. Otherwise the result is the text from the failed number
// conversion.
const char *bp_operation_statistics_from_observation(bp_operation_statistics_t *r,
                                                     observe_t *observation) {
  bp_operation_statistics_check(r);
  // Cleared first, so that each early return leaves the record invalid. The byte counts keep their
  // old values and mean nothing until valid is set again.
  r->valid = 0;
  observation_t value;
  rs_observe_get(observation, "Operation stats are valid", 0, &value);
  // Anything but Yes, in whatever case, counts as no statistics rather than as an error.
  if (!rs_string_equal(value.value, "Yes", rs_case_insensitive)) return nullptr;
  const char *names[3] = {"Input bytes", "Unique bytes pre-compression",
                          "Unique bytes post-compression"};
  // The numbers are gathered here and stored only once all three have been read, so a bad third
  // one does not leave the record half replaced.
  uint64_t counts[3];
  for (int i = 0; i < 3; ++i) {
    rs_observe_get(observation, names[i], 0, &value);
    const char *error = rs_string_to_u64(value.value, &counts[i]);
    if (error != nullptr) return error;
  }
  // Sets the record valid again along with the numbers.
  bp_operation_statistics_set(r, counts[0], counts[1], counts[2]);
  return nullptr;
}
