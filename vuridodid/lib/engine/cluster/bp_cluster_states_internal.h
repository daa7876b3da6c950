// The states-table calls the cluster modules make, and the numbers of the
// states they read or write. The states table (engine/state/bp_states)
// defines these calls; this header names only what the cluster uses of it.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct bp_states_t;

enum : uint32_t {
  BP_STATES_INTEGRITY_TAG = 3,
  BP_STATES_INITIAL_COMPRESSION_FUNCTION = 12,
  BP_STATES_COMPACT_DISABLED = 36,
  BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT = 38,
};

uint64_t bp_states_get(bp_states_t *states, uint32_t id);
void bp_states_set(bp_states_t *states, uint32_t id, uint64_t value);
// State 12, fixed from setting 5 on first use.
uint64_t bp_states_get_initial_compression(bp_states_t *states, const bp_settings_t *settings);
