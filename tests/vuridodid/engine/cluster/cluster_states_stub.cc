// The cluster modules' states calls over a plain array (see the header).
#include "cluster_states_stub.h"

#include <cstdint>

#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_states_internal.h"

struct bp_states_t {
  // Ids index this array directly with no range check, so they must lie in 0 to 38.
  uint64_t values[39];
};

namespace {
constexpr uint64_t kUnset = 0x7FFFFFFFFFFFFFFFull;
}

uint64_t bp_states_get(bp_states_t *states, uint32_t id) { return states->values[id]; }

void bp_states_set(bp_states_t *states, uint32_t id, uint64_t value) { states->values[id] = value; }

// The first call fixes the state from the setting; later calls return the stored value even if the
// setting has changed since.
uint64_t bp_states_get_initial_compression(bp_states_t *states, const bp_settings_t *settings) {
  if (states->values[BP_STATES_INITIAL_COMPRESSION_FUNCTION] == kUnset)
    states->values[BP_STATES_INITIAL_COMPRESSION_FUNCTION] =
        static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_COMPRESSION_FUNCTION));
  return states->values[BP_STATES_INITIAL_COMPRESSION_FUNCTION];
}

bp_states_t *cluster_test_states_new(void) {
  // The empty braces zero all the states, so only those that start otherwise are set below.
  auto *s = new bp_states_t{};
  s->values[11] = 1;
  s->values[BP_STATES_INITIAL_COMPRESSION_FUNCTION] = kUnset;
  return s;
}

void cluster_test_states_free(bp_states_t *states) { delete states; }
