// The stages of quillib_init and the platform's own first stages: POSIX has
// none, Windows starts Winsock (quillib_posix.cc, and the Windows form
// beside the other Windows files).
#pragma once

#include <cstddef>

struct quillib_stage_t {
  int number;
  bool (*init)();      // null: an empty step that always succeeds
  bool undone;         // false: never undone
  void (*finalise)();  // null: nothing to undo yet
};

// The platform's stages in order, numbered from 1; *count gets how many.
const quillib_stage_t *quillib_sys_stages(size_t *count);
