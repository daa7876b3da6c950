// libFuzzer target: a cycle image read from hostile bytes.
#include "cycle_fuzz_util.h"

#include "vuridodid/lib/base/bp_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bp_settings_t *settings = bp_settings_create();
  return fuzz_cycle(settings, data, size);
}
