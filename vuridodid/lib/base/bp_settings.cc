// Vuridodid settings records, table and file (see bp_settings.h).
#include "vuridodid/lib/base/bp_settings.h"

#include <cinttypes>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_random.h"
#include "lib_quillon_c/text/rs_string.h"
#include "lib_quillon_c/text/version.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"

// Row i holds id i; bp_settings_reset_defaults checks that.
const bp_setting_row_t bp_settings_table[BP_SETTINGS_COUNT] = {
    {1, 0, "DeprecatedLogLevel", BP_SETTING_RUN_TIME, 4LL, BP_FORM_NONE},
    {0, 1, "BlockletParser", BP_SETTING_RESTART, 5LL, BP_FORM_PARTITIONER},
    {0, 2, "MinimumBlockletLength", BP_SETTING_CREATE_TIME, 8192LL, BP_FORM_SIZE},
    {0, 3, "MeanBlockletLength", BP_SETTING_CREATE_TIME, 16384LL, BP_FORM_SIZE},
    {0, 4, "MaximumBlockletLength", BP_SETTING_CREATE_TIME, 32768LL, BP_FORM_SIZE},
    {0, 5, "CompressionFunction", BP_SETTING_RESTART, 7LL, BP_FORM_CODEC},
    {0, 6, "HashFunction", BP_SETTING_CREATE_TIME, 0LL, BP_FORM_HASH},
    {0, 7, "BLOBTag", BP_SETTING_CREATE_TIME, 1LL, BP_FORM_TAG_KIND},
    {0, 8, "ReferenceCounting_", BP_SETTING_CREATE_TIME, 1LL, BP_FORM_SWITCH},
    {1, 9, "BitmapBitsPerBlocklet_", BP_SETTING_RESTART, 20LL, BP_FORM_NONE},
    {0, 10, "BitmapRunsPerCycle_", BP_SETTING_RESTART, 1LL, BP_FORM_NUMBER},
    {0, 11, "BitmapSetBitCount_", BP_SETTING_RESTART, 9LL, BP_FORM_NUMBER},
    {0, 12, "BitmapCompressionFunction_", BP_SETTING_RESTART, 0LL, BP_FORM_BITMAP_CODEC},
    {0, 13, "IndexCacheMode", BP_SETTING_RESTART, 1LL, BP_FORM_CACHE_MODE},
    {1, 14, "IndexInitialWidth", BP_SETTING_CREATE_TIME, 1LL, BP_FORM_NONE},
    {0, 15, "IndexCycleMinSplitThreshold_", BP_SETTING_RESTART, 45LL, BP_FORM_NUMBER},
    {0, 16, "IndexCycleMaxSplitThreshold_", BP_SETTING_RESTART, 90LL, BP_FORM_NUMBER},
    {1, 17, "IndexReadCacheSize", BP_SETTING_RESTART, 8388608LL, BP_FORM_NONE},
    {1, 18, "IndexReadCacheCycleCount_", BP_SETTING_RESTART, 128LL, BP_FORM_NONE},
    {0, 19, "IndexCycleWriteCacheSize_", BP_SETTING_RESTART, 16384LL, BP_FORM_SIZE},
    {0, 20, "IndexMaxSize", BP_SETTING_RESTART, 0LL, BP_FORM_SIZE_OR_UNLIMITED_0},
    {0, 21, "IndexSiftMethod_", BP_SETTING_RESTART, 6LL, BP_FORM_SIFT_METHOD},
    {0, 22, "IndexSiftStrength_", BP_SETTING_RESTART, 10LL, BP_FORM_NUMBER},
    {0, 23, "ClusterBodySize", BP_SETTING_CREATE_TIME, 8388608LL, BP_FORM_SIZE},
    {0, 24, "ClusterFatBlockletPercent_", BP_SETTING_RESTART, 67LL, BP_FORM_NUMBER},
    {0, 25, "ClusterHeaderCacheSize", BP_SETTING_RUN_TIME, 134217728LL, BP_FORM_SIZE},
    {0, 26, "ClusterBodyCacheSize", BP_SETTING_RESTART, 134217728LL, BP_FORM_SIZE},
    {0, 27, "ClusterQueueSize", BP_SETTING_RESTART, 41943040LL, BP_FORM_SIZE},
    {0, 28, "ClusterQueueThreadCount", BP_SETTING_RESTART, 8LL, BP_FORM_NUMBER},
    {1, 29, "ClusterCacheLookupCount_", BP_SETTING_RESTART, 0LL, BP_FORM_NONE},
    {0, 30, "ClusterTreeFurcation", BP_SETTING_CREATE_TIME, 256LL, BP_FORM_NUMBER},
    {0, 31, "ClusterTreeDepth", BP_SETTING_CREATE_TIME, 4LL, BP_FORM_NUMBER},
    {0, 32, "RetrieveMaxGapSize", BP_SETTING_RESTART, 2097152LL, BP_FORM_SIZE},
    {1, 33, "VerifyLastSize_", BP_SETTING_RESTART, 1073741824LL, BP_FORM_NONE},
    {0, 34, "DeleteBufferSize_", BP_SETTING_RESTART, 1048576LL, BP_FORM_SIZE},
    {0, 35, "RetrieveBufferSize", BP_SETTING_RESTART, 41943040LL, BP_FORM_SIZE},
    {0, 36, "StoreBufferSize", BP_SETTING_RESTART, 31457280LL, BP_FORM_SIZE},
    {0, 37, "VerifyBufferSize_", BP_SETTING_RESTART, 2097152LL, BP_FORM_SIZE},
    {1, 38, "RetrieveImplementation_", BP_SETTING_RESTART, 2LL, BP_FORM_NONE},
    {1, 39, "RetrieveThreadCount", BP_SETTING_RESTART, 2LL, BP_FORM_NONE},
    {1, 40, "RetrieveThreadBufferSize", BP_SETTING_RESTART, 1048576LL, BP_FORM_NONE},
    {0, 41, "MaxDisk", BP_SETTING_RUN_TIME, 0LL, BP_FORM_SIZE_OR_UNLIMITED_0},
    {0, 42, "IndexMutexCount_", BP_SETTING_RESTART, 5000LL, BP_FORM_NUMBER},
    {0, 43, "IndexSweepCount_", BP_SETTING_RESTART, 10LL, BP_FORM_NUMBER},
    {0, 44, "IndexSweepDelay_", BP_SETTING_RESTART, 500LL, BP_FORM_NUMBER},
    {0, 45, "DuplicateThreshold", BP_SETTING_CREATE_TIME, 0LL, BP_FORM_NUMBER_OR_DISABLED},
    {0, 46, "DeduplicateThreshold", BP_SETTING_CREATE_TIME, 0LL, BP_FORM_NUMBER_OR_DISABLED},
    {1, 47, "DiskReserveSize_", BP_SETTING_RESTART, 0LL, BP_FORM_NONE},
    {1, 48, "DeprecatedClusterTableCacheSize_", BP_SETTING_RESTART, 1024LL, BP_FORM_NONE},
    {1, 49, "DeadlockDetection_", BP_SETTING_RESTART, 0LL, BP_FORM_NONE},
    {0, 50, "BlockletTenureThreshold_", BP_SETTING_RESTART, 4294967295LL, BP_FORM_NUMBER},
    {0, 51, "PoolType_", BP_SETTING_CREATE_TIME, 0LL, BP_FORM_POOL_TYPE},
    {0, 52, "DirectIO", BP_SETTING_CREATE_TIME, 1LL, BP_FORM_SWITCH},
    {0, 53, "OptimumBlockTransferSize", BP_SETTING_CREATE_TIME, 512LL, BP_FORM_SIZE},
    {0, 54, "BlockletBufferSize", BP_SETTING_RESTART, 1048576LL, BP_FORM_SIZE},
    {1, 55, "ClusterTableSetSize_", BP_SETTING_CREATE_TIME, 102400LL, BP_FORM_NONE},
    {1, 56, "DeprecatedClusterTableReuseThreshold_", BP_SETTING_RESTART, 1984LL, BP_FORM_NONE},
    {0, 57, "ClusterTableReuseClusters_", BP_SETTING_RESTART, 1LL, BP_FORM_SWITCH},
    {1, 58, "ClusterTableFlushThreshold_", BP_SETTING_RESTART, 8LL, BP_FORM_NONE},
    {0, 59, "BLOBTenureThreshold_", BP_SETTING_RESTART, 4294967295LL, BP_FORM_NUMBER},
    {0, 60, "MaxClusterCount", BP_SETTING_RESTART, 4294967295LL, BP_FORM_NUMBER},
    {0, 61, "ClusterAllocateLowThreshold", BP_SETTING_RESTART, 0LL, BP_FORM_NUMBER},
    {0, 62, "ClusterAllocateHighThreshold", BP_SETTING_RESTART, 0LL, BP_FORM_NUMBER},
    {0, 63, "AutomaticRepopulateIndex_", BP_SETTING_RESTART, 1LL, BP_FORM_SWITCH},
    {0, 64, "ReplicateSourceBufferSize", BP_SETTING_RESTART, 73400320LL, BP_FORM_SIZE},
    {0, 65, "ReplicateTargetBufferSize", BP_SETTING_RESTART, 20971520LL, BP_FORM_SIZE},
    {0, 66, "BNP3FirstMenuCount_", BP_SETTING_RESTART, 128LL, BP_FORM_NUMBER},
    {0, 67, "BNP3NextMenuCount_", BP_SETTING_RESTART, 2046LL, BP_FORM_NUMBER},
    {0, 68, "BNP3BlockletSequenceCount_", BP_SETTING_RESTART, 128LL, BP_FORM_NUMBER},
    {0, 69, "ClusterCacheAgingAlgorithm_", BP_SETTING_RESTART, 0LL, BP_FORM_AGING},
    {1, 70, "ClusterRunSize", BP_SETTING_RESTART, 0LL, BP_FORM_NONE},
    {0, 71, "VerifyThreadCount", BP_SETTING_RESTART, 8LL, BP_FORM_NUMBER},
    {1, 72, "VerifyUncleanShutdown", BP_SETTING_RESTART, 1LL, BP_FORM_NONE},
    {0, 73, "BLOBIndexBplusNodeSize_", BP_SETTING_CREATE_TIME, 8192LL, BP_FORM_SIZE},
    {0, 74, "BLOBIndexBplusInternalCacheSize_", BP_SETTING_RESTART, 90LL, BP_FORM_NUMBER},
    {0, 75, "BLOBIndexBplusLeafCacheSize_", BP_SETTING_RESTART, 10LL, BP_FORM_NUMBER},
    {0, 76, "BLOBIndexDataBlockSize_", BP_SETTING_CREATE_TIME, 1024LL, BP_FORM_SIZE},
    {0, 77, "IndexCompactTarget_", BP_SETTING_RESTART, 90LL, BP_FORM_NUMBER},
    {0, 78, "IndexCompactTolerance_", BP_SETTING_RESTART, 5LL, BP_FORM_NUMBER},
    {0, 79, "IndexMinSize", BP_SETTING_RESTART, 524288LL, BP_FORM_SIZE},
    {0, 80, "IndexLoadBackground", BP_SETTING_RESTART, 0LL, BP_FORM_SWITCH},
    {0, 81, "ClusterHeaderFileCount", BP_SETTING_CREATE_TIME, 4LL, BP_FORM_NUMBER},
    {0, 82, "ClusterHeaderFileGrowth", BP_SETTING_CREATE_TIME, 0LL, BP_FORM_NUMBER},
    {0, 83, "IndexFileCount", BP_SETTING_CREATE_TIME, 1LL, BP_FORM_NUMBER},
    {0, 84, "IndexFileGrowth", BP_SETTING_CREATE_TIME, 0LL, BP_FORM_NUMBER},
    {0, 85, "IndexDiskCache", BP_SETTING_RESTART, 0LL, BP_FORM_SWITCH},
    {1, 86, "Journal", BP_SETTING_CREATE_TIME, 1LL, BP_FORM_NONE},
    {0, 87, "JournalFileSize_", BP_SETTING_CREATE_TIME, 524288LL, BP_FORM_SIZE},
    {0, 88, "BitmapSize_", BP_SETTING_RESTART, 55296LL, BP_FORM_SIZE_OR_DISABLED},
    {0, 89, "MinimumFilterBlockletLength", BP_SETTING_RESTART, 16384LL, BP_FORM_SIZE_OR_DISABLED},
    {0, 90, "DisabledFilters", BP_SETTING_RUN_TIME, -1LL, BP_FORM_FILTER_LIST},
    {0, 91, "ClusterAllocateBatchCount_", BP_SETTING_RESTART, 16LL, BP_FORM_NUMBER},
    {0, 92, "BNP3PendingMenuCount_", BP_SETTING_RESTART, 18LL, BP_FORM_NUMBER},
    {0, 93, "IndexCycleSize_", BP_SETTING_CREATE_TIME, 524288LL, BP_FORM_SIZE},
    {0, 94, "ClusterTableBlockSize", BP_SETTING_CREATE_TIME, 512LL, BP_FORM_SIZE},
    {0, 95, "ClusterTableFlushPercent_", BP_SETTING_RESTART, 1LL, BP_FORM_NUMBER},
    {0, 96, "ClusterTableCacheSize_", BP_SETTING_RESTART, 1048576LL, BP_FORM_SIZE},
    {0, 97, "ClusterTableReuseThreshold_", BP_SETTING_RESTART, 1984LL, BP_FORM_SIZE},
    {1, 98, "IndexDiskCacheBufferSize_", BP_SETTING_RESTART, 52428800LL, BP_FORM_NONE},
    {1, 99, "IndexNewCacheSize", BP_SETTING_RESTART, 8388608LL, BP_FORM_NONE},
    {1, 100, "IndexNewCacheCycleCount_", BP_SETTING_RESTART, 128LL, BP_FORM_NONE},
    {1, 101, "DistributedDirectAccess_", BP_SETTING_RESTART, 1LL, BP_FORM_NONE},
    {1, 102, "GuestClusterBodyCacheSize", BP_SETTING_RESTART, 268435456LL, BP_FORM_NONE},
    {0, 103, "IndexFileCyclesPerRun", BP_SETTING_CREATE_TIME, 1LL, BP_FORM_NUMBER},
    {0, 104, "ClusterHeaderFileBlocksPerRun", BP_SETTING_CREATE_TIME, 32LL, BP_FORM_NUMBER},
    {0, 105, "BlockletIndexFrequency", BP_SETTING_RESTART, 1LL, BP_FORM_NUMBER},
    {0, 106, "RetrieveQueueThreadCount", BP_SETTING_RESTART, 4LL, BP_FORM_NUMBER},
    {0, 107, "BLOBStoresFullHash", BP_SETTING_RESTART, 1LL, BP_FORM_SWITCH},
    {0, 108, "BNP3MenuBatchCount_", BP_SETTING_RESTART, 3LL, BP_FORM_NUMBER},
    {0, 109, "BNP3BlockletsPerRoundCount_", BP_SETTING_RESTART, 32768LL, BP_FORM_NUMBER},
    {0, 110, "BLOBBudgetOperations", BP_SETTING_RUN_TIME, 0LL, BP_FORM_BUDGET_MASK},
    {0, 111, "BLOBBudgetWindow", BP_SETTING_RUN_TIME, 1048576LL, BP_FORM_SIZE},
    {0, 112, "BLOBBudgetReadCount", BP_SETTING_RUN_TIME, -1LL, BP_FORM_SIZE_OR_UNLIMITED},
    {0, 113, "BLOBBudgetWriteCount", BP_SETTING_RUN_TIME, -1LL, BP_FORM_SIZE_OR_UNLIMITED},
    {1, 114, "ClusterHeaderCache2Enabled", BP_SETTING_CREATE_TIME, 0LL, BP_FORM_NONE},
    {1, 115, "ClusterHeaderCache2Size", BP_SETTING_CREATE_TIME, 0LL, BP_FORM_NONE},
    {1, 116, "ClusterHeaderCache2FileCount", BP_SETTING_CREATE_TIME, 1LL, BP_FORM_NONE},
    {1, 117, "ClusterHeaderCache2BlocksPerRun", BP_SETTING_CREATE_TIME, 1LL, BP_FORM_NONE},
    {1, 118, "ClusterHeaderCache2BufferSize", BP_SETTING_RESTART, 20971520LL, BP_FORM_NONE},
    {1, 119, "BLOBHeaderVersion_", BP_SETTING_CREATE_TIME, 3LL, BP_FORM_NONE},
    {0, 120, "BNP4MenuCount_", BP_SETTING_RESTART, 1024LL, BP_FORM_NUMBER},
    {0, 121, "BNP4PendingMenuCount_", BP_SETTING_RESTART, 6LL, BP_FORM_NUMBER},
    {0, 122, "BLOBIndexDataMinAlloc_", BP_SETTING_RESTART, 268435456LL, BP_FORM_SIZE},
    {0, 123, "BLOBIndexDataMinAllocPercent_", BP_SETTING_RESTART, 50LL, BP_FORM_NUMBER},
    {0, 124, "BLOBIndexDataMaxAlloc_", BP_SETTING_RESTART, 268435456000LL, BP_FORM_SIZE},
    {0, 125, "BLOBIndexDataGrowthBlocks_", BP_SETTING_RESTART, 10240LL, BP_FORM_NUMBER},
    {0, 126, "BLOBIndexDataFreeListPrefBlocks_", BP_SETTING_RESTART, 100LL, BP_FORM_NUMBER},
    {1, 127, "MaxClusterRunSize", BP_SETTING_CREATE_TIME, 0LL, BP_FORM_NONE},
    {0, 128, "ClusterHeaderVersion_", BP_SETTING_CREATE_TIME, 2LL, BP_FORM_NOT_SETTABLE},
    {0, 129, "ClusterHeaderBufferSize", BP_SETTING_RESTART, 41943040LL, BP_FORM_SIZE},
    {0, 130, "ClusterHeaderRatio", BP_SETTING_CREATE_TIME, 150LL, BP_FORM_NUMBER},
    {0, 131, "ClusterHeaderLowSpaceThreshold", BP_SETTING_RESTART, 1073741824LL, BP_FORM_SIZE},
    {0, 132, "ClusterHeaderCriticalSpaceThreshold", BP_SETTING_RESTART, 104857600LL, BP_FORM_SIZE},
    {0, 133, "ClusterHeaderIndexBufferSize", BP_SETTING_RESTART, 10485760LL, BP_FORM_SIZE},
    {0, 134, "ClusterHeaderMinimumCapacity", BP_SETTING_RESTART, 1073741824LL, BP_FORM_SIZE},
    {0, 135, "ClusterHeaderRoundUpSize_", BP_SETTING_CREATE_TIME, 1024LL, BP_FORM_SIZE},
    {0, 136, "ClusterHeaderExtraChecking", BP_SETTING_RUN_TIME, 0LL, BP_FORM_SWITCH},
    {0, 137, "ClusterHeaderIndexFileGrowth", BP_SETTING_CREATE_TIME, 0LL, BP_FORM_NUMBER},
    {0, 138, "ClusterHeaderMinReadSize_", BP_SETTING_RESTART, 2097152LL, BP_FORM_SIZE},
    {0, 139, "ClusterHeaderLogRollOverDump_", BP_SETTING_RESTART, 0LL, BP_FORM_SWITCH},
    {0, 140, "StoreMaximumBLOBsToExamine", BP_SETTING_RUN_TIME, 10LL, BP_FORM_NUMBER_OR_UNLIMITED},
    {0, 141, "VerifyBlockletsOnRead_", BP_SETTING_RUN_TIME, 0LL, BP_FORM_SWITCH},
    {0, 142, "CompactClustersBatchCount_", BP_SETTING_RESTART, 100LL, BP_FORM_NUMBER},
    {0, 143, "FilterScanWindow", BP_SETTING_RESTART, 1048576LL, BP_FORM_SIZE_OR_UNLIMITED},
    {0, 144, "FilterSkipLength", BP_SETTING_RESTART, 20971520LL, BP_FORM_SIZE},
    {1, 145, "ReferenceCountJournalFileSize", BP_SETTING_RESTART, 0LL, BP_FORM_NONE},
    {1, 146, "ReferenceCountJournalBufferSize", BP_SETTING_RESTART, 0LL, BP_FORM_NONE},
    {1, 147, "ReferenceCountJournalWriteThreshold", BP_SETTING_RESTART, 0LL, BP_FORM_NONE},
    {0, 148, "SharedMemoryModificationCheck", BP_SETTING_RUN_TIME, 0LL, BP_FORM_SWITCH},
    {0, 149, "ReferenceCountVerifyCacheSize", BP_SETTING_RUN_TIME, 1073741824LL, BP_FORM_SIZE},
    {0, 150, "CompactThreadCount", BP_SETTING_RUN_TIME, 1LL, BP_FORM_NUMBER},
    {0, 151, "RetrieveStreamBufferSize", BP_SETTING_RESTART, 41943040LL, BP_FORM_SIZE},
    {0, 152, "IndexLoadBufferSize", BP_SETTING_RESTART, 2097152LL, BP_FORM_SIZE},
    {0, 153, "ReplicateDeferBlobTreeFlush", BP_SETTING_RUN_TIME, 0LL, BP_FORM_SWITCH},
    {0, 154, "StoreBlobReferenceCountsInHeap", BP_SETTING_RESTART, 1LL, BP_FORM_SWITCH},
    {0, 155, "ClusterBodyQuarantineQuota", BP_SETTING_RESTART, 1073741824LL, BP_FORM_SIZE_OR_DISABLED},
    {0, 156, "StoreCompactClusters", BP_SETTING_RESTART, 1LL, BP_FORM_SWITCH},
    {0, 157, "UpdateReplicatedBlobReferenceCounts", BP_SETTING_RUN_TIME, 1LL, BP_FORM_SWITCH},
    {0, 158, "WorkQueueThreadCount", BP_SETTING_RESTART, 1LL, BP_FORM_NUMBER},
    {0, 159, "WorkQueueThrottlePercent", BP_SETTING_RUN_TIME, 1LL, BP_FORM_NUMBER},
    {0, 160, "ScrubTypes", BP_SETTING_RUN_TIME, 0LL, BP_FORM_SCRUB_TYPES},
    {0, 161, "ScrubInterval", BP_SETTING_RUN_TIME, 1LL, BP_FORM_INTERVAL},
    {0, 162, "RetrieveStreamRequestLimit", BP_SETTING_RUN_TIME, 0LL, BP_FORM_SIZE},
    {0, 163, "VerifyBLOBsThreadCount", BP_SETTING_RUN_TIME, 1LL, BP_FORM_NUMBER},
    {0, 164, "VerifyBLOBsBatchSize", BP_SETTING_RUN_TIME, 100LL, BP_FORM_NUMBER},
    {0, 165, "BLOBTreeMaximumSubTrees", BP_SETTING_RESTART, 1LL, BP_FORM_NUMBER},
    {0, 166, "RetrieveStreamNetworkBufferSize", BP_SETTING_RUN_TIME, -1LL, BP_FORM_SIZE_OR_UNLIMITED},
    {0, 167, "DeferredBLOBStitchCount", BP_SETTING_RESTART, 256LL, BP_FORM_SIZE_OR_DISABLED},
    {0, 168, "DeferredBLOBStitchSources", BP_SETTING_RESTART, 16LL, BP_FORM_SIZE_OR_DISABLED},
    {0, 169, "VerifyReferencesOnlineBatchSize", BP_SETTING_RUN_TIME, 100LL, BP_FORM_NUMBER},
    {0, 170, "VerifyBlockletsThreadCount", BP_SETTING_RUN_TIME, 2LL, BP_FORM_NUMBER},
};

namespace {

// Returns a pointer into the values array, used for reading and for writing, even through a const
// record. It makes no range test of its own: callers pass an id below BP_SETTINGS_COUNT or below
// the array's count, which is larger after decoding a file with more values. The pointer should
// not be kept across a resize of the array.
int64_t *value_at(const bp_settings_t *s, uint32_t id) {
  return static_cast<int64_t *>(array_get(s->values, id));
}

// Asserts, then returns the same test as a result, so that callers have a defined way out for a
// bad id if the assertion comes back.
bool id_ok(uint32_t id, const char *message) {
  RS_ASSERT(id < BP_SETTINGS_COUNT, "%s", message);
  return id < BP_SETTINGS_COUNT;
}

// Big-endian fields of the settings file, through the library's one helper.
void put_be32(uint8_t *at, uint64_t value) {
  // Keeps the low 32 bits. The version fields are 64 bits wide in the record but take four bytes
  // in the file.
  uint32_t v = static_cast<uint32_t>(value);
  memcpy(at, &v, 4);
  en_nat4_to_be4(at);
}

void put_be64(uint8_t *at, uint64_t value) {
  // Copied bytewise because the place need not be aligned: the creation id goes to offset 28,
  // which is not a multiple of 8.
  memcpy(at, &value, 8);
  en_nat8_to_be8(at);
}

uint32_t get_be32(const uint8_t *at) {
  uint32_t v;
  // Converts a local copy, so the file bytes stay as they were read.
  memcpy(&v, at, 4);
  en_be4_to_nat4(&v);
  return v;
}

uint64_t get_be64(const uint8_t *at) {
  uint64_t v;
  memcpy(&v, at, 8);
  en_be8_to_nat8(&v);
  return v;
}

// What an older Vuridodid that held fewer values implies for an id.
int64_t implied_value(const bp_settings_t *s, uint32_t id) {
  // Not the same as the table's defaults. Ids 81, 89, 104, 140 and 156 get another value here: 81
  // is 1 where a new Vuridodid gets 4, and 140 is -1 where a new one gets 10. Replacing this with
  // the defaults would change how an existing Vuridodid behaves after loading.
  switch (id) {
    case 81: case 83: case 103: case 104: case 105: case 154: return 1;
    case 82: case 84: case 137: case 141: case 153: case 156: case 162: return 0;
    // Reads id 2, which must already be filled; bp_settings_decode ensures that by filling missing
    // ids in rising order after the file's own. With a minimum blocklet length of 4096, id 89
    // becomes 4096 and not the table's 16384.
    case 89: return *value_at(s, BP_SETTING_MINIMUM_BLOCKLET_LENGTH);
    case 92: return 18;
    case 108: return 3;
    case 109: return 32768;
    case 120: return 1024;
    case 121: return 6;
    case 128: return 2;
    case 140: case 166: return -1;
    default: return bp_settings_table[id].default_value;
  }
}

error_stack_t *settings_error(int32_t code, const char *message) {
  // The message goes in as an argument, so a percent sign in it is not taken for a format.
  return es_new(code, "%s", message);
}

// A naming setting beyond what this library knows (code 10004).
error_stack_t *check_named_values(const bp_settings_t *s) {
  struct limit {
    uint32_t id;
    // Inclusive: the last value this library knows. Supporting a new parser or hash function means
    // raising its row as well.
    int64_t highest;
    const char *message;
  };
  static const limit kLimits[] = {
      {BP_SETTING_BLOCKLET_PARSER, 7, "Unknown blocklet parser."},
      {BP_SETTING_COMPRESSION_FUNCTION, 10, "Unknown compression function."},
      {BP_SETTING_HASH_FUNCTION, 10, "Unknown hash function."},
      {BP_SETTING_BLOB_TAG, 2, "Unknown BLOB tag algorithm."},
      {BP_SETTING_BITMAP_COMPRESSION_FUNCTION, 3, "Unknown bitmap compression function."},
      {BP_SETTING_INDEX_CACHE_MODE, 4, "Unknown index cache mode."},
      {BP_SETTING_INDEX_SIFT_METHOD, 6, "Unknown index sift method."},
      {BP_SETTING_POOL_TYPE, 1, "Unknown pool type."},
      {BP_SETTING_CLUSTER_HEADER_VERSION, 2, "Unknown cluster header version."},
  };
  for (const limit &l : kLimits) {
    // Only the upper end is tested here. Parser 7 passes and parser 8 gives the error; with
    // several values too high, the first row in the list decides the message.
    if (*value_at(s, l.id) <= l.highest) continue;
    error_stack_t *e = settings_error(ES_CODE_VD_VERSION_TOO_NEW, l.message);
    // Adds which library created and upgraded the Vuridodid, so the user can tell which version is
    // needed. The rope has to live until es_add has formatted it.
    rope_t *versions = bp_settings_describe_versions(s);
    es_add(e, "You need a newer version of this program to read this Vuridodid.\n%s",
           rope_str(versions));
    rope_destroy(versions);
    return e;
  }
  return nullptr;
}

}  // namespace

// ---- records ----------------------------------------------------------------------

void bp_settings_check(const bp_settings_t *s) {
  // Null is caught before the magics are read through the pointer. The function then returns,
  // which lets bp_settings_destroy reach its own null test.
  if (s == nullptr) {
    RS_FAIL("Settings is NULL.");
    return;
  }
  // One constant for each of two fields: a pointer to something else, a destroyed record with its
  // dead values or an overwritten one fails at least one of the comparisons.
  RS_ASSERT(s->magic1 == BP_SETTINGS_MAGIC1, "Magic1.");
  RS_ASSERT(s->magic2 == BP_SETTINGS_MAGIC2, "Magic2.");
}

bp_settings_t *bp_settings_create(void) {
  // Zeroed memory matters: an upgrader_revision of 0 is how bp_settings_describe_versions and
  // bp_settings_record_upgrade recognise a Vuridodid that was not upgraded yet.
  bp_settings_t *s = static_cast<bp_settings_t *>(mem_calloc(sizeof(bp_settings_t)));
  s->magic1 = BP_SETTINGS_MAGIC1;
  s->magic2 = BP_SETTINGS_MAGIC2;
  s->version = BP_SETTINGS_VERSION;
  s->initial_version = BP_SETTINGS_VERSION;
  s->sub_version = 1;
  s->creator_version = BP_LIBRARY_VERSION;
  s->creator_date = BP_LIBRARY_RELEASE_DATE;
  s->creator_revision = bp_revision_number();
  s->creation_time = datetime_now_packed();
  random_t *random = rs_random_create(ms_random_seed());
  // Draws again on zero, so a newly created record does not start with a creation id of 0.
  do s->creation_id = rs_random_u64(random);
  while (s->creation_id == 0);
  rs_random_destroy(random);
  s->count = BP_SETTINGS_COUNT;
  // The array has to exist at full length before the defaults are written into it.
  s->values = array_new_with_count(sizeof(int64_t), BP_SETTINGS_COUNT);
  bp_settings_reset_defaults(s);
  return s;
}

void bp_settings_destroy(bp_settings_t *s) {
  bp_settings_check(s);
  if (s == nullptr) return;
  // Marked dead before the memory goes, so that a later check through an old pointer can notice it
  // while the memory is not reused.
  s->magic1 = BP_SETTINGS_MAGIC1_DEAD;
  s->magic2 = BP_SETTINGS_MAGIC2_DEAD;
  array_free(s->values);
  mem_free(s);
}

void bp_settings_copy(const bp_settings_t *source, bp_settings_t *target) {
  bp_settings_check(source);
  bp_settings_check(target);
  RS_ASSERT(source != target, "Attempt to copy setting to itself");
  if (source == target) return;
  // The struct assignment further down also copies the values pointer. So the source's values are
  // duplicated first, and the target's old array is freed while its pointer is still known;
  // otherwise that array would leak.
  array_t *values = array_dup(source->values);
  array_free(target->values);
  *target = *source;
  // Replaces the pointer just taken over from the source. Without this both records would share
  // one array, and destroying both would free it twice.
  target->values = values;
}

void bp_settings_reset_defaults(bp_settings_t *s) {
  bp_settings_check(s);
  // Only grows the array. If a decoded file brought more values than this library has rows for,
  // those extra values are kept, and the loop resets just the known ids.
  if (array_count(s->values) < BP_SETTINGS_COUNT) array_set_count(s->values, BP_SETTINGS_COUNT);
  for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id) {
    // The id is used as an index into both the table and the values, so a row out of place would
    // give one setting the default, name and kind of another.
    RS_ASSERT(bp_settings_table[id].id == id, "Missing/out of order setting in SETTINGS.");
    *value_at(s, id) = bp_settings_table[id].default_value;
  }
}

// ---- values -----------------------------------------------------------------------

int64_t bp_settings_get(const bp_settings_t *s, uint32_t id) {
  bp_settings_check(s);
  // An id out of range reads as 0, which a caller cannot tell from a setting that really holds 0.
  if (!id_ok(id, "Setting out of range.")) return 0;
  return *value_at(s, id);
}

// Any value but 0 counts as true, -1 included.
bool bp_settings_get_flag(const bp_settings_t *s, uint32_t id) { return bp_settings_get(s, id) != 0; }

void bp_settings_set(bp_settings_t *s, uint32_t id, int64_t value) {
  bp_settings_check(s);
  if (!id_ok(id, "Invalid setting requested.")) return;
  // A deprecated setting is skipped without an error, so it keeps its default or the value from
  // the file. Setting id 86, for example, changes nothing.
  if (bp_settings_table[id].deprecated != 0) return;
  *value_at(s, id) = value;
}

void bp_settings_set_list(bp_settings_t *s, const array_t *list) {
  // Applied in list order through bp_settings_set: for an id given twice the last value stays,
  // deprecated ids are skipped, and an empty list changes nothing.
  for (uint64_t i = 0; i < array_count(list); ++i) {
    const bp_setting_value_t *pair = static_cast<const bp_setting_value_t *>(array_get(list, i));
    bp_settings_set(s, pair->id, pair->value);
  }
}

uint32_t bp_settings_count(const bp_settings_t *s) {
  bp_settings_check(s);
  // Keeps the number of values within 32 bits, the width of the count in the record and in the
  // file.
  RS_ASSERT(array_count(s->values) <= 4294967294ull, "Too many settings.");
  // Can be larger than BP_SETTINGS_COUNT after a file with more values was decoded, so it is no
  // limit for ids passed to the functions that look into the table.
  return s->count;
}

uint64_t bp_settings_get_creation_id(const bp_settings_t *s) {
  bp_settings_check(s);
  return s->creation_id;
}

void bp_settings_set_creation_id(bp_settings_t *s, uint64_t id) {
  bp_settings_check(s);
  s->creation_id = id;
}

// Defines one getter per field, which checks the record's magics before it reads.
// SETTINGS_GETTER(uint64_t, version) becomes bp_settings_get_version; the type given has to match
// the function's declaration.
#define SETTINGS_GETTER(type, field)                          \
  type bp_settings_get_##field(const bp_settings_t *s) {      \
    bp_settings_check(s);                                     \
    return s->field;                                          \
  }
SETTINGS_GETTER(uint64_t, version)
SETTINGS_GETTER(uint64_t, initial_version)
SETTINGS_GETTER(uint64_t, sub_version)
SETTINGS_GETTER(uint64_t, creator_version)
SETTINGS_GETTER(uint32_t, creator_date)
SETTINGS_GETTER(uint32_t, creator_revision)
SETTINGS_GETTER(uint64_t, upgrader_version)
SETTINGS_GETTER(uint32_t, upgrader_date)
SETTINGS_GETTER(uint32_t, upgrader_revision)
SETTINGS_GETTER(uint64_t, previous_version)
SETTINGS_GETTER(uint32_t, previous_date)
SETTINGS_GETTER(uint32_t, previous_revision)
SETTINGS_GETTER(uint32_t, creation_time)
SETTINGS_GETTER(uint32_t, upgrade_time)
#undef SETTINGS_GETTER

bool bp_settings_version_at_least(const bp_settings_t *s, uint64_t version, uint64_t sub_version) {
  bp_settings_check(s);
  // Compares the pair in order, so the sub-version counts only when the versions are equal. A
  // record at version 11, sub-version 0, is at least (10, 5) but not at least (11, 1).
  return version < s->version || (version == s->version && sub_version <= s->sub_version);
}

bool bp_settings_is_readable_version(const bp_settings_t *s) {
  bp_settings_check(s);
  // Tests the lower end only; a version above BP_SETTINGS_VERSION passes here and is refused in
  // bp_settings_decode.
  return s->version >= BP_SETTINGS_OLDEST_VERSION;
}

// ---- table queries ------------------------------------------------------------------

const char *bp_settings_name(uint32_t id) {
  if (!id_ok(id, "Invalid setting field value was passed.")) return nullptr;
  return bp_settings_table[id].name;
}

int64_t bp_settings_id_by_name(const char *name) {
  // Searches deprecated rows as well, so a name that is found may still belong to a setting that
  // bp_settings_set ignores. bp_settings_is_active tells the two apart.
  for (const bp_setting_row_t &row : bp_settings_table)
    if (rs_string_equal(row.name, name, rs_case_insensitive)) return row.id;
  // The result is signed and wider than an id so that -1 cannot be mistaken for one.
  return -1;
}

bool bp_settings_is_active(uint32_t id) {
  if (!id_ok(id, "Invalid setting requested.")) return false;
  return bp_settings_table[id].deprecated == 0;
}

bool bp_settings_is_create_time(uint32_t id) {
  if (!id_ok(id, "Invalid setting requested.")) return false;
  // Looks at the kind alone; a deprecated setting can be a create-time one too, as id 14 is.
  return bp_settings_table[id].kind == BP_SETTING_CREATE_TIME;
}

bool bp_settings_is_changeable(uint32_t id) {
  // Both run-time and restart settings count as changeable. Id 25 is, id 3 is not because it is
  // fixed at creation, and id 17 is not because it is deprecated. For an id out of range the first
  // test already fails, so the second is not made.
  return bp_settings_is_active(id) && !bp_settings_is_create_time(id);
}

// ---- comparison ---------------------------------------------------------------------

int bp_settings_compare(const bp_settings_t *a, const bp_settings_t *b, int comparison,
                        uint32_t *first_id) {
  bp_settings_check(a);
  bp_settings_check(b);
  // The three blocklet lengths, the hash function and the BLOB tag. The parser number, id 1, is a
  // restart setting and is not among them.
  static const uint32_t kParserIds[] = {2, 3, 4, 6, 7};
  // Writes first_id only when a difference is found, so after a result of 1 the caller's variable
  // is untouched. The pointer may be null.
  auto differs = [&](uint32_t id) {
    if (*value_at(a, id) == *value_at(b, id)) return false;
    if (first_id != nullptr) *first_id = id;
    return true;
  };
  switch (comparison) {
    case BP_SETTINGS_COMPARE_PARSER:
      for (uint32_t id : kParserIds)
        if (differs(id)) return 0;
      return 1;
    case BP_SETTINGS_COMPARE_ALL:
    case BP_SETTINGS_COMPARE_CREATE:
    case BP_SETTINGS_COMPARE_RESTART:
      // Goes up by id, so the id reported is the lowest that differs. Deprecated settings are
      // compared like the others.
      for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id) {
        bp_setting_kind_t kind = bp_settings_table[id].kind;
        // The create comparison looks at create-time settings only.
        if (comparison == BP_SETTINGS_COMPARE_CREATE && kind != BP_SETTING_CREATE_TIME) continue;
        // The restart comparison leaves out just the run-time settings, so create-time differences
        // count here as well.
        if (comparison == BP_SETTINGS_COMPARE_RESTART && kind == BP_SETTING_RUN_TIME) continue;
        if (differs(id)) return 0;
      }
      return 1;
    default:
      // An unknown comparison counts as different, without an id in first_id.
      RS_FAIL("Unknown comparison.");
      return 0;
  }
}

// ---- hash, tag and partitioner ----------------------------------------------------------

uint32_t bp_settings_hash_signature(int64_t hash_value) {
  uint32_t id;
  // Maps the number stored in the settings to the library's signature id; the two numberings are
  // separate. The values 2, 3 and 4 have no signature here and give the unknown marker, as does
  // anything above 10 or below 0.
  switch (hash_value) {
    case 0: id = SF_MD5; break;
    case 1: id = SF_SHA1; break;
    case 5: id = SF_TIGER192; break;
    case 6: id = SF_TIGER160; break;
    case 7: id = SF_COLLISION; break;
    case 8: id = SF_RANDOM; break;
    case 9: id = SF_PLAYBACK_MD5; break;
    case 10: id = SF_PARTIAL_COLLISION; break;
    default: return BP_SETTINGS_UNKNOWN_SIGNATURE;
  }
  // At least 8 bytes are needed because bp_settings_get_stored_hash_width gives 8 for any hash
  // function when the full hash is not stored.
  RS_ASSERT(sg_width(id) > 7, "Hash function too narrow for the Vuridodid.");
  return id;
}

uint32_t bp_settings_get_hash_function(const bp_settings_t *s) {
  return bp_settings_hash_signature(bp_settings_get(s, BP_SETTING_HASH_FUNCTION));
}

uint64_t bp_settings_get_hash_width(const bp_settings_t *s) {
  uint32_t id = bp_settings_get_hash_function(s);
  // Zero stands for an unknown hash function, so the marker itself does not reach sg_width.
  return id == BP_SETTINGS_UNKNOWN_SIGNATURE ? 0 : sg_width(id);
}

uint64_t bp_settings_get_stored_hash_width(const bp_settings_t *s) {
  // Only the exact value 1 selects the full hash. With MD5 the width is then 16 bytes, otherwise
  // 8.
  return bp_settings_get(s, BP_SETTING_BLOB_STORES_FULL_HASH) == 1 ? bp_settings_get_hash_width(s) : 8;
}

uint64_t bp_settings_get_tag_width(const bp_settings_t *s) {
  int64_t kind = bp_settings_get(s, BP_SETTING_BLOB_TAG);
  // These two kinds follow the hash function: with MD5 a tag has 16 bytes, with SHA-1 it has 20.
  // An unknown hash function makes the width 0.
  if (kind == 0 || kind == 1) {
    uint64_t width = bp_settings_get_hash_width(s);
    // Keeps the width within what a single byte can hold.
    RS_ASSERT(width < 256, "Enormous BLOB tags not supported.");
    return width;
  }
  // The one kind whose width does not depend on the hash function.
  if (kind == 2) return 16;
  RS_FAIL("Unknown BLOB tag.");
  return 0;
}

error_stack_t *bp_check_tag_length(uint64_t tag_length, const bp_settings_t *s) {
  uint64_t width = bp_settings_get_tag_width(s);
  if (tag_length == width) return nullptr;
  // Both lengths are in bytes but are reported as two characters per byte. A 20-byte tag where 16
  // are due reads as expecting 32 characters, got 40.
  error_stack_t *e = es_new(ES_CODE_VD_INTERNAL,
                            "The tag argument is not the correct length.\nExpecting %" PRIu64 " characters, got %" PRIu64 ".",
                            (uint64_t)(2 * width), (uint64_t)(2 * tag_length));
  es_add(e, "The tag argument contained an error.");
  return e;
}

// Folds every value outside 0 to 2 into 3, negative ones too, so the result can index four cases.
// Both -1 and 5 give 3.
int64_t bp_blob_tag_kind_from_value(int64_t value) { return value >= 0 && value < 3 ? value : 3; }

bool bp_settings_is_playback_parser(const bp_settings_t *s) {
  return bp_settings_get(s, BP_SETTING_BLOCKLET_PARSER) == 7;
}

blocklet_parser_t *bp_settings_create_parser(const bp_settings_t *s) {
  // The value is 64 bits wide but the lookup takes 32, so the range is tested before the cast.
  // Without that, 4294967297 would be cut to 1 and find the wrong parser.
  int64_t id = bp_settings_get(s, BP_SETTING_BLOCKLET_PARSER);
  blocklet_parser_function_t function =
      id >= 0 && id <= UINT32_MAX ? blocklet_parser_lookup(static_cast<uint32_t>(id)) : nullptr;
  if (function == nullptr) {
    RS_FAIL("Unknown parser.");
    return nullptr;
  }
  blocklet_parser_t *parser = blocklet_parser_new(function);
  // Parser 0 is given the mean length alone; the minimum and maximum settings have no effect on
  // it.
  if (id != 0) {
    blocklet_parser_set_min(parser, static_cast<uint64_t>(bp_settings_get(s, BP_SETTING_MINIMUM_BLOCKLET_LENGTH)));
  }
  blocklet_parser_set_mean(parser, static_cast<uint64_t>(bp_settings_get(s, BP_SETTING_MEAN_BLOCKLET_LENGTH)));
  if (id != 0) {
    blocklet_parser_set_max(parser, static_cast<uint64_t>(bp_settings_get(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH)));
  }
  // The new parser belongs to the caller.
  return parser;
}

// ---- versions -------------------------------------------------------------------------

rope_t *bp_settings_describe_versions(const bp_settings_t *s) {
  bp_settings_check(s);
  rope_t *text = rope_create_str("This Vuridodid was created with ");
  char version[BP_VERSION_TEXT_SIZE];
  // The version is held in 64 bits, so it is tested for zero and for the 32-bit limit before the
  // cast. The && stops at the first failure, and the text then says unknown.
  bool known = s->creator_version != 0 && s->creator_version <= UINT32_MAX &&
               version_is_valid(static_cast<uint32_t>(s->creator_version)) &&
               datetime_valid(s->creator_date);
  rope_append_str(text, known ? bp_version_text(s->creator_version, s->creator_date,
                                                s->creator_revision, version)
                              : "an unknown older version");
  // The revision, not the version, is the mark of an upgrade; it is 0 in a newly created record.
  // The version buffer can be used a second time here because its first text is already in the
  // rope.
  if (s->upgrader_revision != 0) {
    rope_append_str(text, ",\n");
    rope_append_printf(text, "and upgraded with %s.",
                       bp_version_text(s->upgrader_version, s->upgrader_date, s->upgrader_revision,
                                       version));
  } else {
    rope_append_str(text, ".");
  }
  return text;
}

void bp_settings_record_upgrade(bp_settings_t *s, log_t *log, uint64_t version,
                                uint64_t sub_version) {
  bp_settings_check(s);
  // Moves the last writer into previous_* before the upgrader fields are overwritten below; later
  // it would be lost. Created by A, upgraded by B and now by C, the record has creator A, previous
  // B and upgrader C. Only one step back is kept, and bp_settings_serialise does not write the
  // previous_* fields, so they last only as long as the record in memory.
  if (s->upgrader_revision != 0) {
    s->previous_version = s->upgrader_version;
    s->previous_date = s->upgrader_date;
    s->previous_revision = s->upgrader_revision;
  } else {
    s->previous_version = s->creator_version;
    s->previous_date = s->creator_date;
    s->previous_revision = s->creator_revision;
  }
  char previous[BP_VERSION_TEXT_SIZE], current[BP_VERSION_TEXT_SIZE];
  bp_version_text(s->previous_version, s->previous_date, s->previous_revision, previous);
  // The initial_version field is left alone, so after a load it still tells which version the file
  // had.
  s->version = version;
  s->sub_version = sub_version;
  s->upgrader_version = BP_LIBRARY_VERSION;
  s->upgrader_date = BP_LIBRARY_RELEASE_DATE;
  s->upgrader_revision = bp_revision_number();
  s->upgrade_time = datetime_now_packed();
  bp_version_text(s->upgrader_version, s->upgrader_date, s->upgrader_revision, current);
  BP_LOG(log, LOG_LEVEL_NOTICE, "Upgraded repository from %s to %s.", previous, current);
}

void bp_settings_upgrade_version(bp_settings_t *s, log_t *log, uint64_t version) {
  bp_settings_check(s);
  RS_ASSERT(version <= BP_SETTINGS_VERSION,
            "New settings version would not be readable by this application.");
  // Only goes up: for an equal or lower version neither the record nor the log changes. The
  // sub-version starts again at 0.
  if (version > s->version) bp_settings_record_upgrade(s, log, version, 0);
}

// ---- the settings file ------------------------------------------------------------------

uint64_t bp_settings_serialised_size(const bp_settings_t *s) {
  bp_settings_check(s);
  uint64_t n = array_count(s->values);
  // Counts room for at least the settings this library knows, even when the array is shorter. 171
  // values take 1368 bytes between header and digest.
  if (n < BP_SETTINGS_COUNT) n = BP_SETTINGS_COUNT;
  return BP_SETTINGS_HEADER_SIZE + 8 * n + BP_SETTINGS_DIGEST_SIZE;
}

rope_t *bp_settings_serialise(const bp_settings_t *s) {
  uint64_t size = bp_settings_serialised_size(s);
  uint64_t n = array_count(s->values);
  // Fails when the array holds fewer values than BP_SETTINGS_COUNT, since the size then counts
  // more values than there are.
  RS_ASSERT(size == BP_SETTINGS_HEADER_SIZE + 8 * n + BP_SETTINGS_DIGEST_SIZE,
            "Serialised settings size is incorrect.");
  rope_t *rope = rope_create_sized(size);
  uint8_t *out = rope_data(rope);
  // Header bytes 56 to 163 are not written below. Zeroing them first makes equal settings give
  // equal bytes and so an equal digest.
  memset(out, 0, size);
  // Leaves before the loop below, so that no incomplete set of values is written out under a
  // matching digest.
  if (n < BP_SETTINGS_COUNT) return rope;
  put_be32(out + 0, s->version);
  put_be32(out + 4, s->sub_version);
  put_be32(out + 8, s->creator_version);
  put_be32(out + 12, s->creator_date);
  put_be32(out + 16, s->creator_revision);
  // This word and the next hold a constant 1; bp_settings_decode does not read them.
  put_be32(out + 20, 1);
  put_be32(out + 24, 1);
  // The offsets here and in bp_settings_decode must change together. This field is eight bytes
  // wide, so the next one starts at 36.
  put_be64(out + 28, s->creation_id);
  put_be32(out + 36, s->upgrader_version);
  put_be32(out + 40, s->upgrader_date);
  put_be32(out + 44, s->upgrader_revision);
  put_be32(out + 48, s->creation_time);
  put_be32(out + 52, s->upgrade_time);
  // Must be the number of values that really follow, because bp_settings_decode refuses a count
  // that does not match the file's length.
  put_be32(out + 164, n);
  // Runs to the array's count and not to BP_SETTINGS_COUNT, so values without a row in the table,
  // read from a file that had more, are written back unchanged.
  for (uint64_t id = 0; id < n; ++id)
    put_be64(out + BP_SETTINGS_HEADER_SIZE + 8 * id, static_cast<uint64_t>(*value_at(s, (uint32_t)id)));
  // Has to come last: the digest covers the header and the values, that is, everything in front of
  // it.
  sf_md5_buffer(out, size - BP_SETTINGS_DIGEST_SIZE, out + size - BP_SETTINGS_DIGEST_SIZE);
  return rope;
}

error_stack_t *bp_settings_decode(bp_settings_t *s, const uint8_t *bytes, uint64_t length,
                                  uint32_t *file_values) {
  bp_settings_check(s);
  *file_values = 0;
  // Comes first so that taking the digest's size off the length below cannot go under zero.
  if (length <= 35)
    return settings_error(ES_CODE_VD_CORRUPT,
                          "The settings file is far too small. Is the Vuridodid corrupt?");
  uint8_t digest[BP_SETTINGS_DIGEST_SIZE];
  // Checked before any field is read, so a damaged file leaves the record's header and values as
  // they were.
  sf_md5_buffer(bytes, length - BP_SETTINGS_DIGEST_SIZE, digest);
  if (memcmp(digest, bytes + length - BP_SETTINGS_DIGEST_SIZE, BP_SETTINGS_DIGEST_SIZE) != 0)
    return settings_error(ES_CODE_VD_CORRUPT, "Settings file checksum mismatch.");
  // The digest proves only that the bytes are as written: a header, count
  // and values that do not fill the file exactly are refused before use.
  const uint64_t smallest = BP_SETTINGS_HEADER_SIZE + BP_SETTINGS_DIGEST_SIZE;
  if (length < smallest)
    return es_new(ES_CODE_VD_CORRUPT, "The settings file of %" PRIu64 " bytes is shorter than its header.",
                  (uint64_t)length);
  s->version = get_be32(bytes + 0);
  // Remembers the version found in the file; a later upgrade raises only the version field.
  s->initial_version = s->version;
  s->sub_version = get_be32(bytes + 4);
  s->creator_version = get_be32(bytes + 8);
  s->creator_date = get_be32(bytes + 12);
  s->creator_revision = get_be32(bytes + 16);
  s->creation_id = get_be64(bytes + 28);
  s->upgrader_version = get_be32(bytes + 36);
  s->upgrader_date = get_be32(bytes + 40);
  s->upgrader_revision = get_be32(bytes + 44);
  s->creation_time = get_be32(bytes + 48);
  s->upgrade_time = get_be32(bytes + 52);
  uint32_t n = get_be32(bytes + 164);
  // Follows the header fields because the message describes the versions just read, and precedes
  // the count test so that a file of another version is reported as such and not as corrupt. On
  // this error the record already holds the file's header fields.
  if (s->version < BP_SETTINGS_OLDEST_VERSION || s->version > BP_SETTINGS_VERSION) {
    bool old = s->version < BP_SETTINGS_OLDEST_VERSION;
    rope_t *versions = bp_settings_describe_versions(s);
    error_stack_t *e = es_new(old ? ES_CODE_VD_VERSION_TOO_OLD : ES_CODE_VD_VERSION_TOO_NEW,
                              old ? "You need an older version of this program to read this Vuridodid.\n%s"
                                  : "You need a newer version of this program to read this Vuridodid.\n%s",
                              rope_str(versions));
    rope_destroy(versions);
    return e;
  }
  // Both tests are needed. For a count of 171 exactly 1368 bytes must follow the header; 1370
  // bytes would also divide to 171, and only the remainder of 2 shows the mismatch.
  if ((length - smallest) % 8 != 0 || (length - smallest) / 8 != n)
    return es_new(ES_CODE_VD_CORRUPT,
                  "The settings file holds %" PRIu64 " bytes of values but counts %" PRIu64 " settings.",
                  (uint64_t)(length - smallest), (uint64_t)n);
  s->count = n;
  // Makes room before value_at writes, as the file may hold more values than this library knows.
  if (array_count(s->values) < n) array_set_count(s->values, n);
  // Writes directly and not through bp_settings_set, which would drop the deprecated settings and
  // refuse ids without a row.
  for (uint32_t id = 0; id < n; ++id)
    *value_at(s, id) = static_cast<int64_t>(get_be64(bytes + BP_SETTINGS_HEADER_SIZE + 8 * uint64_t{id}));
  // An older file ends early. Ids n and up get their implied values in rising order, because id 89
  // depends on id 2. The count then includes them, while file_values still tells how many came
  // from the file.
  if (n < BP_SETTINGS_COUNT) {
    for (uint32_t id = n; id < BP_SETTINGS_COUNT; ++id) *value_at(s, id) = implied_value(s, id);
    s->count = BP_SETTINGS_COUNT;
  }
  *file_values = n;
  return nullptr;
}

error_stack_t *bp_settings_save(bp_statistics_t *statistics, log_t *log, const bp_settings_t *s,
                                const char *path) {
  rope_t *form = bp_settings_serialise(s);
  error_stack_t *e = bp_file_write_whole(statistics, log, true, path,
                                         FILE_BINARY,
                                         rope_data(form), rope_length(form), nullptr);
  // The rope is released whether or not the write succeeded; a failed write only gets a further
  // message.
  rope_destroy(form);
  if (e != nullptr) es_add(e, "Error writing settings to settings file.");
  return e;
}

error_stack_t *bp_settings_load(bp_statistics_t *statistics, log_t *log, bp_settings_t *s,
                                const char *path, int *upgraded) {
  *upgraded = 0;
  bp_settings_check(s);
  s->creation_time = 0;
  // Sets the largest file accepted. As a vector it is released on every return below.
  std::vector<uint8_t> buffer(BP_SETTINGS_MAX_FILE_SIZE);
  uint64_t size = 0;
  int missing = 0;
  error_stack_t *e = bp_file_load(statistics, log, 0, true, path, BP_SETTINGS_MAX_FILE_SIZE, 0,
                                  &missing, buffer.data(), &size);
  if (e != nullptr) {
    // A missing file gets the code for a corrupt Vuridodid, while other read errors keep the code
    // they came with.
    if (missing != 0) {
      es_set_code(e, ES_CODE_VD_CORRUPT);
      es_add(e, "The settings file is missing.");
    }
    return e;
  }
  uint32_t file_values = 0;
  e = bp_settings_decode(s, buffer.data(), size, &file_values);
  if (e != nullptr) return e;
  // After decoding, the record holds at least the settings known here, so this is the size the
  // file would have if it were saved now.
  uint64_t now = bp_settings_serialised_size(s);
  bool grew = size < now;
  // Adds twice the growth to the disk figure. With 171 known settings, a file of 160 is 88 bytes
  // short, so 176 are added. Without statistics the step is left out.
  if (grew && statistics != nullptr)
    bp_statistics_add(statistics, log, BP_STAT_DISK, 2 * static_cast<int64_t>(now - size));
  // Runs before the general verification so that a value from a newer library is answered with the
  // too-new code and the versions involved.
  e = check_named_values(s);
  if (e != nullptr) return e;
  e = bp_settings_verify_all(s, nullptr);
  if (e != nullptr) {
    es_add(e, "The settings are not valid for this system configuration or program version.");
    return e;
  }
  // Reached only with valid settings. The flag tells the caller that the record now differs from
  // the file, since nothing is written back here. A file with the full number of values keeps its
  // version, even if that is older than the current one.
  if (grew) {
    *upgraded = 1;
    // Uses the current version and sub-version 1, the same pair that bp_settings_create gives a
    // new record.
    bp_settings_record_upgrade(s, log, BP_SETTINGS_VERSION, 1);
  }
  return nullptr;
}
