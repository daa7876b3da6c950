// bp_blocklet_cache: stretches of one cluster's body read from its body
// file without the whole body, for serving blocklets of a cluster whose body
// is not in memory. Each segment (body offset, length, buffer aligned to
// 4096 bytes) costs its length + 4120 bytes against the cluster cache's
// memory budget (the alignment slack and the array entry).
//
// Callers may rely on: accounted bytes always equal the sum of the
// segments' costs, and are 0 exactly when there are none; blocklets are
// read out of a segment with the header's checked segment reader. No lock
// of its own: the cluster cache uses it under its mutex.
//
// Buffers of large segments that are let go are kept (a few, and at most
// BP_BLOCKLET_CACHE_SPARE_BYTES in all, process-wide) and handed to the
// next large segment that fits: a restore lets go of one body range for
// every one it reads, and fresh memory costs page faults and zeroing. A
// new segment's buffer holds no promise about its bytes.
#pragma once

#include <cstdint>

struct array_t;
struct bp_cluster_context_t;
struct bp_cluster_header_t;
struct bp_cluster_read_request_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_BLOCKLET_CACHE_MAGIC1 = 0xDDE1FDCDu,
  BP_BLOCKLET_CACHE_MAGIC2 = 0xB5B8BD97u,
  BP_BLOCKLET_CACHE_MAGIC1_DEAD = 0x221E0232u,
  BP_BLOCKLET_CACHE_MAGIC2_DEAD = 0x4A474268u,
  BP_BLOCKLET_CACHE_ALIGNMENT = 4096,
  BP_BLOCKLET_CACHE_SEGMENT_OVERHEAD = 4120,
  // Segments from this length on have their buffers kept for reuse.
  BP_BLOCKLET_CACHE_SPARE_FROM = 262144,
};
enum : uint64_t { BP_BLOCKLET_CACHE_SPARE_BYTES = 33554432 };

struct bp_blocklet_cache_segment_t {
  uint64_t offset;
  uint64_t length;
  uint8_t *buffer;
  uint64_t capacity;  // the buffer's size (at least length)
};

struct bp_blocklet_cache_t {
  uint32_t magic1;
  array_t *segments;  // bp_blocklet_cache_segment_t
  uint64_t accounted;
  uint32_t magic2;
};

uint64_t bp_blocklet_cache_segment_cost(uint64_t length);
bp_blocklet_cache_t *bp_blocklet_cache_create(void);
void bp_blocklet_cache_destroy(bp_blocklet_cache_t *cache);
uint64_t bp_blocklet_cache_get_size(const bp_blocklet_cache_t *cache);
// The first segment holding all of [offset, offset + length), or null.
const bp_blocklet_cache_segment_t *bp_blocklet_cache_find(const bp_blocklet_cache_t *cache,
                                                          uint64_t offset, uint64_t length);
bool bp_blocklet_cache_contains(const bp_blocklet_cache_t *cache, uint64_t offset,
                                uint64_t length);
// A new segment's buffer for the caller to fill (code 10008 when no memory).
error_stack_t *bp_blocklet_cache_add(bp_blocklet_cache_t *cache, log_t *log, uint64_t offset,
                                     uint64_t length, uint8_t **buffer);
void bp_blocklet_cache_remove(bp_blocklet_cache_t *cache, uint64_t offset, uint64_t length);
// Removes every segment wholly inside [offset, offset + length); their cost.
uint64_t bp_blocklet_cache_remove_within(bp_blocklet_cache_t *cache, uint64_t offset,
                                         uint64_t length);
void bp_blocklet_cache_clear(bp_blocklet_cache_t *cache);
// Reads requests[list[0..count)] in that order out of the cached segments,
// their hash checks batched (bp_cluster_header_read_listed).
error_stack_t *bp_blocklet_cache_read_listed(bp_blocklet_cache_t *cache, log_t *log,
                                             bp_cluster_header_t *header,
                                             uint64_t must_decompress,
                                             bp_cluster_context_t *context,
                                             bp_cluster_read_request_t *requests,
                                             const uint32_t *list, uint32_t count);
void bp_blocklet_cache_check(const bp_blocklet_cache_t *cache);
// Buffers kept for reuse and their bytes.
void bp_blocklet_cache_spare_counts(uint64_t *buffers, uint64_t *bytes);
// Frees every kept buffer.
void bp_blocklet_cache_spare_release(void);
void bp_blocklet_cache_nop(void);
