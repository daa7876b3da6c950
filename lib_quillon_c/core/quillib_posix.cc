// POSIX start-up: the library's own stages are all there is.
#include "lib_quillon_c/core/quillib_sys.h"

const quillib_stage_t *quillib_sys_stages(size_t *count) {
  *count = 0;
  return nullptr;
}
