// bp_cluster_flags: the one-byte flags the cluster table keeps per cluster
// (one bitmap each), their names and small tests. Pure functions; bits 0x40
// and 0x80 are not flags, and a byte holding them is an assertion.
#pragma once

#include <cstdint>

enum : uint8_t {
  BP_CLUSTER_FLAGS_NORMAL = 0,
  BP_CLUSTER_FLAGS_SKIP_REUSE = 1,
  BP_CLUSTER_FLAGS_SKIPPED_COMPACTION = 2,
  BP_CLUSTER_FLAGS_SKIPPED_COMPRESSION = 4,
  BP_CLUSTER_FLAGS_SKIPPED_DEDUPE = 8,
  BP_CLUSTER_FLAGS_CORRUPT = 16,
  BP_CLUSTER_FLAGS_VERIFIED = 32,
};

// The name of exactly one listed value ("Normal", "Skip Reuse", ...), else
// "Unknown".
const char *bp_cluster_flags_name(uint32_t value);
uint8_t bp_cluster_flags_check(uint8_t flags);
// With all: every bit of bits is set; without: none is.
bool bp_cluster_flags_test(uint8_t flags, uint8_t bits, bool all);
uint8_t bp_cluster_flags_apply(uint8_t flags, uint8_t bits, bool on);
