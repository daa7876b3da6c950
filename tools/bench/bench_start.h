// The start the benchmarks over the Vuridodid library share: the library's
// runtime parameters, the runtime and its thread package; and the scratch
// folder a benchmark works under.
#pragma once

#include <stdlib.h>

#include <string>

#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "vuridodid/lib/base/bp_error.h"

// False when the runtime does not start.
inline bool bench_start_library() {
  static param_t param;
  bp_param_fill(&param);
  startup_params_set(&param);
  if (!quillib_init()) return false;
  rs_thread_package_init();
  return true;
}

// dir with a trailing '/'; "" gives a fresh "/tmp/<name>-XXXXXX/" (and ""
// back when it cannot be made).
inline std::string bench_scratch_dir(std::string dir, const char *name) {
  if (dir.empty()) {
    std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return "";
    dir = pattern;
  }
  if (dir.back() != '/') dir += '/';
  return dir;
}
