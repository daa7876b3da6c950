// vd-engine: the local engine's command line for a stopped store, the twin
// of vd-store: init a store directory, list its BLOBs, print its
// statistics and states. A store another process holds is refused (the
// engine's lock file); a store a crashed run left is recovered first.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/quillib.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/bp_engine.h"

namespace {

const uint32_t kStates = 39;

int fail(error_stack_t *e) {
  fprintf(stderr, "vd-engine: %s\n", es_text(e, ES_LAYOUT_LINE));
  es_free(e);
  return 1;
}

int usage() {
  fprintf(stderr, "usage: vd-engine init DIR | ls DIR | stats DIR\n");
  return 2;
}

bool print_blob(void *, const bp_local_blob_info_t *blob) {
  for (uint32_t i = 0; i < blob->width; i++) printf("%02x", blob->tag[i]);
  printf(" %" PRIu64 " refs=%u\n", blob->length, blob->reference_count);
  return true;
}

int with_store(const char *dir, bool list) {
  bp_vuridodid_t *v = nullptr;
  error_stack_t *e = bp_engine_open(dir, BP_OPEN_RECOVER_FOREGROUND, nullptr, &v);
  if (e != nullptr) return fail(e);
  const bp_local_store_ops_t *ops = bp_engine_store_ops();
  if (list) {
    e = ops->admin->iterate(v, print_blob, nullptr);
  } else {
    char name[BP_STATISTICS_NAME_SIZE];
    for (uint32_t id = 0; id < BP_STAT_COUNT && e == nullptr; id++) {
      int64_t value = 0;
      e = ops->admin->get_statistic(v, id, &value);
      if (e == nullptr && value != 0 && bp_statistics_name(id, name) == 1)
        printf("statistic %u %s %" PRId64 "\n", id, name, value);
    }
    for (uint32_t id = 0; id < kStates && e == nullptr; id++)
      printf("state %u %" PRIu64 "\n", id, v->engine->states_get(v->states, id));
  }
  e = es_merge(e, bp_vuridodid_close(v, true, nullptr));
  return e != nullptr ? fail(e) : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return usage();
  static param_t param;
  bp_param_fill(&param);
  startup_params_set(&param);
  if (!quillib_init()) return 1;
  const std::string command = argv[1];
  const char *dir = argv[2];
  int result = 0;
  if (command == "init") {
    error_stack_t *e = bp_engine_create(dir, nullptr, nullptr);
    result = e != nullptr ? fail(e) : 0;
  } else if (command == "ls" || command == "stats") {
    result = with_store(dir, command == "ls");
  } else {
    result = usage();
  }
  quillib_finalise();
  return result;
}
