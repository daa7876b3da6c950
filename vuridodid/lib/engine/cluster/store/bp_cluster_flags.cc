// bp_cluster_flags: names and tests of the cluster-table flags.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_flags.h"

#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Looks up display names for single flag values and does the bit arithmetic on a cluster's flag
// byte. Nothing here keeps state, and test and apply only mask: the check for unknown bits is made
// by bp_cluster_flags_check alone.
struct flag_name_t {
  uint32_t value;
  const char *name;
};

const flag_name_t kNames[] = {
    {BP_CLUSTER_FLAGS_NORMAL, "Normal"},
    {BP_CLUSTER_FLAGS_SKIP_REUSE, "Skip Reuse"},
    {BP_CLUSTER_FLAGS_SKIPPED_COMPACTION, "Skipped compaction"},
    {BP_CLUSTER_FLAGS_SKIPPED_COMPRESSION, "Skipped compression"},
    {BP_CLUSTER_FLAGS_SKIPPED_DEDUPE, "Skipped dedupe"},
    {BP_CLUSTER_FLAGS_CORRUPT, "Corrupt"},
    {BP_CLUSTER_FLAGS_VERIFIED, "Verified"},
};

}  // namespace

const char *bp_cluster_flags_name(uint32_t value) {
  for (const flag_name_t &row : kNames)
    if (row.value == value) return row.name;
  return "Unknown";
}

uint8_t bp_cluster_flags_check(uint8_t flags) {
  RS_ASSERT((flags & 0xC0) == 0, "Unknown cluster flags.");
  return flags;
}

// The two modes are not opposites: flags 4 with bits 5 gives false in both, as bit 1 is missing
// and bit 4 is set.
bool bp_cluster_flags_test(uint8_t flags, uint8_t bits, bool all) {
  return all ? (flags & bits) == bits : (flags & bits) == 0;
}

uint8_t bp_cluster_flags_apply(uint8_t flags, uint8_t bits, bool on) {
  return static_cast<uint8_t>(on ? flags | bits : flags & ~bits);
}
