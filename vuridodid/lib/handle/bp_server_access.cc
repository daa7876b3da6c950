// The server access's two operations (see bp_server_access.h).
#include "vuridodid/lib/handle/bp_server_access.h"

#include "lib_quillon_c/core/rs_assert.h"

// Passes segment mapping and release on to the access's function table together with its context;
// a missing access, table or entry counts as a programming error.
error_stack_t *bp_server_access_map_segment(bp_server_access_t *access, const rope_t *name,
                                            uint32_t kind, shared_memory_t **segment) {
  *segment = nullptr;
  if (access == nullptr || access->ops == nullptr || access->ops->map_segment == nullptr) {
    RS_FAIL("Server access has no segment mapping.");
    return nullptr;
  }
  return access->ops->map_segment(access->context, name, kind, segment);
}

// Tests its own table entry, since a table may provide mapping without release. When the entry is
// missing, nothing is released.
void bp_server_access_release_segment(bp_server_access_t *access, const rope_t *name) {
  if (access == nullptr || access->ops == nullptr || access->ops->release_segment == nullptr) {
    RS_FAIL("Server access has no segment mapping.");
    return;
  }
  access->ops->release_segment(access->context, name);
}
