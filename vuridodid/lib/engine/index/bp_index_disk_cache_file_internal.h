// bp_index_disk_cache_file: the index disk cache file's one encoder and
// one decoder. Slots of R bytes: slot 0 the header (u32 format 1 or 2, u32
// flag 1, u32 R, u32 K, 128 zero bytes, MD5 of bytes 0..143, zeros to R);
// slot k + 1 the record of cycle k (u32 cycle, u32 new count n, u32 deleted
// count d, the MD5 of the entries or 16 zero bytes, MD5 of bytes 0..27,
// then n new and d deleted 12-byte entries, zeros to R). R = 12 K + 44.
// The encoder always writes the entries' MD5; the decoder checks it when it
// is not zero, so a record torn over an older one is refused.
//
// Callers may rely on: the decoders treat their bytes as hostile. A header
// is GOOD only with its digest, flag 1, R = 12 K + 44 and R at least 160
// (the header fits its slot). The record digest covers only its first 28
// bytes, so a record is GOOD only when, beyond the digest, it names the
// expected cycle, n + d fits K and R, and every entry is one the cycle can
// hold: cluster 1 .. the highest cluster, prefix inside the cycle's mask.
// Pure functions, no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "vuridodid/lib/engine/index/bp_cycle.h"

enum : uint32_t {
  BP_INDEX_DISK_CACHE_HEADER = 160,
  BP_INDEX_DISK_CACHE_RECORD_HEAD = 44,
  BP_INDEX_DISK_CACHE_FORMAT = 2,
};

enum bp_index_disk_cache_status_t {
  BP_INDEX_DISK_CACHE_GOOD = 0,
  BP_INDEX_DISK_CACHE_CORRUPT = 1,  // short, digest, or contents no writer makes
  BP_INDEX_DISK_CACHE_UNKNOWN_FORMAT = 2,
};

struct bp_index_disk_cache_header_t {
  uint32_t format;
  uint32_t record_size;  // R
  uint32_t capacity;     // K
};

// What a record may hold: the cycle it must name and what its entries must
// satisfy.
struct bp_index_disk_cache_expect_t {
  uint32_t cycle;
  uint32_t mask_bits;
  uint64_t mask;
  uint32_t highest_cluster;
};

struct bp_index_disk_cache_record_t {
  uint32_t cycle;
  std::vector<bp_cycle_entry_t> added;
  std::vector<bp_cycle_entry_t> deleted;
};

uint32_t bp_index_disk_cache_record_size(uint32_t capacity);
// The header slot into out (record_size bytes).
void bp_index_disk_cache_encode_header(const bp_index_disk_cache_header_t &header, uint8_t *out);
bp_index_disk_cache_status_t bp_index_disk_cache_decode_header(const uint8_t *bytes,
                                                               uint64_t length,
                                                               bp_index_disk_cache_header_t *header);
// The record into out (record_size bytes); false when it does not fit.
bool bp_index_disk_cache_encode_record(const bp_index_disk_cache_record_t &record,
                                       uint32_t record_size, uint8_t *out);
bp_index_disk_cache_status_t bp_index_disk_cache_decode_record(
    const uint8_t *bytes, uint64_t length, const bp_index_disk_cache_header_t &header,
    const bp_index_disk_cache_expect_t &expect, bp_index_disk_cache_record_t *record);
