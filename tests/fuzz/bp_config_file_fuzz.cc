// libFuzzer target: the server configuration file's parser over any text
// (prompted arguments answered by a fixed line). Its random-input twin is
// tests/vuridodid/access/bp_config_load_test.cc's HostileFiles.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/quillib.h"
#include "vuridodid/lib/access/bp_config_load.h"
#include "vuridodid/lib/base/bp_error.h"

extern "C" __attribute__((used, visibility("default"))) const char *__lsan_default_suppressions() {
  return "leak:usebanks_init\n";
}

namespace {
bool answer(void *, const char *, bool, std::string *line) {
  *line = "fuzzed";
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  static param_t param;
  bp_param_fill(&param);
  startup_params_set(&param);
  if (!quillib_init()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bp_config_prompt_t prompt = {answer, nullptr};
  bp_config_t *config = nullptr;
  error_stack_t *e = load_lm(reinterpret_cast<const char *>(data), size, nullptr, &prompt, &config);
  es_free(e);
  bp_config_destroy(config);
  return 0;
}
