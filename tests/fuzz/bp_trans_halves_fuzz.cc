// libFuzzer target: every Vuridodid transaction half over loopback against
// a peer that writes what the input says (tests/vuridodid/proto/
// halves_script.h): server halves as the dispatcher runs them (the local-file
// halves over a session and policy that serve no file), client
// halves against a scripted server. Its random-input twin is
// tests/vuridodid/proto/bp_trans_test.cc's HalvesAgainstRandomPeers.
#include <cstdint>
#include <cstdlib>

#include "lib_quillon_c/core/quillib.h"
#include "tests/vuridodid/proto/halves_script.h"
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
  if (!quillib_init() || !halves::the_rig().ok()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;  // one socket buffer: the peer never blocks
  if (!halves::run(data, size)) abort();
  return 0;
}
