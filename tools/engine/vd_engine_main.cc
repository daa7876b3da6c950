// vd-engine: the local engine's command line for a stopped store, the twin
// of vd-store: init a store directory, list its BLOBs, print its
// statistics and states, put a file (or standard input) as a BLOB and print
// its tag and length, get a BLOB by its tag in hexadecimal into a file (or
// standard output). A store another process holds is refused (the
// engine's lock file); a store a crashed run left is recovered first. Put
// and get go through the store seam's streams, as a session of a local
// handle does.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/quillib.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/bp_engine.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_retrieve.h"
#include "vuridodid/lib/handle/bp_handle_store.h"
#include "vuridodid/lib/base/bp_store_options.h"

namespace {

const uint32_t kStates = 39;

int fail(error_stack_t *e) {
  fprintf(stderr, "vd-engine: %s\n", es_text(e, ES_LAYOUT_LINE));
  es_free(e);
  return 1;
}

int usage() {
  fprintf(stderr, "usage: vd-engine init DIR | ls DIR | stats DIR | put DIR [FILE|-] | get DIR TAG [FILE|-]\n");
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

bool tag_of_hex(const std::string &hex, std::vector<uint8_t> *tag) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 128) return false;
  tag->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end = nullptr;
    const std::string two = hex.substr(i, 2);
    unsigned long v = strtoul(two.c_str(), &end, 16);
    if (end != two.c_str() + 2) return false;
    tag->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// put (tag empty) or get on a session of a local handle over the engine.
int with_session(const char *dir, const std::string &file, const std::vector<uint8_t> &get_tag) {
  bp_handle_t *handle = nullptr;
  error_stack_t *e = bp_handle_open_local(bp_engine_store_ops(), nullptr, dir, BP_OPEN_RECOVER_FOREGROUND, &handle);
  if (e != nullptr) return fail(e);
  bp_session_handle_t *session = nullptr;
  e = bp_session_handle_create(handle, nullptr, &session);
  if (e == nullptr) e = bp_session_handle_start(session);
  const uint32_t width = session != nullptr ? static_cast<uint32_t>(bp_session_handle_get_tag_width(session)) : 0;
  if (e == nullptr && !get_tag.empty() && get_tag.size() != width)
    e = es_new(ES_CODE_INVALID_ARGUMENT, "The tag has %zu bytes; this store's tags have %u.", get_tag.size(), width);
  std::vector<uint8_t> tag(width, 0);
  uint64_t stored = 0;
  if (e == nullptr && get_tag.empty()) {
    bp_store_file_t in;
    bp_store_file_init(&in);
    in.path = file.c_str();
    bp_stream_filter_options_t filter;
    bp_stream_filter_options_init(&filter);
    bp_store_options_t options;
    bp_store_options_init(&options);
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    e = bp_handle_store_file(session, nullptr, nullptr, &in, &filter, &options, false, false, false,
                             nullptr, tag.data(), &stored, nullptr, &stats);
  } else if (e == nullptr) {
    bp_retrieve_file_t out;
    bp_retrieve_file_init(&out);
    out.path = file.c_str();
    out.truncate = true;
    e = retrieve_complete_file(session, nullptr, nullptr, get_tag.data(), width, &out, true, nullptr);
  }
  if (session != nullptr) {
    e = es_merge(e, bp_session_handle_finish(session));
    e = es_merge(e, bp_session_handle_destroy(session, nullptr));
  }
  e = es_merge(e, bp_handle_close_local(handle, true));
  if (e != nullptr) return fail(e);
  if (get_tag.empty()) {
    for (uint8_t b : tag) printf("%02x", b);
    printf(" %" PRIu64 "\n", stored);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  static param_t param;
  bp_param_fill(&param);
  startup_params_set(&param);
  if (!quillib_init()) return 1;
  const std::string command = argv[1];
  const char *dir = argv[2];
  int result = 0;
  if ((command == "init" || command == "ls" || command == "stats") && argc != 3) {
    result = usage();
  } else if (command == "put" && (argc == 3 || argc == 4)) {
    result = with_session(dir, argc == 4 ? argv[3] : "-", {});
  } else if (command == "get" && (argc == 4 || argc == 5)) {
    std::vector<uint8_t> tag;
    if (!tag_of_hex(argv[3], &tag)) {
      fprintf(stderr, "vd-engine: %s is not a tag in hexadecimal\n", argv[3]);
      result = 2;
    } else {
      result = with_session(dir, argc == 5 ? argv[4] : "-", tag);
    }
  } else if (command == "init") {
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
