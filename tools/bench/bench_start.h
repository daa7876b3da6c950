// The start the benchmarks over the Vuridodid library share: the library's
// runtime parameters, the runtime and its thread package; and the scratch
// folder a benchmark works under.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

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

// dir with a trailing '/', made (with its parents) when missing; "" gives a
// fresh "/tmp/<name>-XXXXXX/". "" back, with the reason on stderr, when it
// cannot be made.
inline std::string bench_scratch_dir(std::string dir, const char *name) {
  if (dir.empty()) {
    std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      perror(pattern.c_str());
      return "";
    }
    dir = pattern;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    fprintf(stderr, "%s: cannot make %s: %s\n", name, dir.c_str(), ec.message().c_str());
    return "";
  }
  if (dir.back() != '/') dir += '/';
  return dir;
}
