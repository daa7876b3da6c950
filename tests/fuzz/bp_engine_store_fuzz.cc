// libFuzzer target: a small engine store damaged file by file, with the
// digests resealed where the input asks, then opened, read, listed,
// verified and repaired, deleted from and compacted (see
// engine_store_fuzz_util.h for the input). The custom mutator aims its
// edits at the store's sealed regions. Its random-input twin is
// tests/vuridodid/engine/open/bp_engine_damage_test.cc's
// RandomDamageNeverStops. Run with a few seconds per input allowed:
//   ./fuzz-bp-engine-store -max_total_time=60 -timeout=60
#include "engine_store_fuzz_util.h"

#include "lib_quillon_c/core/quillib.h"
#include "vuridodid/lib/base/bp_error.h"

// The library is started once and never stopped: what its start keeps
// for the whole process is not a leak of any input.
extern "C" __attribute__((used, visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:usebanks_init\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static param_t param;
  bp_param_fill(&param);
  startup_params_set(&param);
  if (!quillib_init()) abort();
  engine_fuzz::world();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
  return engine_fuzz::mutate(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  return engine_fuzz::run(data, size);
}
