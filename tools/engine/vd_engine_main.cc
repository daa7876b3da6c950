// vd-engine: the local engine's command line for a stopped store, the twin
// of vd-store: init a store directory, list its BLOBs, print what it holds
// (stats; --all: every statistic and state), put a file (or standard
// input) as a BLOB and print its tag and length, get a BLOB by its tag in
// hexadecimal into a file (or standard output), and verify, repair and
// compact it (vd_engine_maint.h). A store another process holds is refused
// (the engine's lock file); a store a crashed run left is recovered first.
// Put and get go through the store seam's streams, as a session of a local
// handle does. Paths may be relative to the working folder.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "tools/engine/vd_engine_maint.h"

namespace {

const uint32_t kStates = 39;

int fail(error_stack_t *e) {
  fprintf(stderr, "vd-engine: %s\n", es_text(e, ES_LAYOUT_LINE));
  es_free(e);
  return 1;
}

int usage() {
  fprintf(stderr,
          "usage: vd-engine init DIR | ls DIR | stats DIR [--all] | put DIR [FILE|-] | get DIR TAG [FILE|-]\n"
          "       | verify DIR [--read-data | --depth data|index|full | --actions MASK] | repair DIR | compact DIR\n");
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

// A folder with files but no store settings is no place to make a store.
bool holds_other_files(const std::string &dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) && !std::filesystem::is_empty(dir, ec) &&
         !std::filesystem::exists(std::filesystem::path(dir) / "admin" / "settings.dat", ec);
}

// The engine and the file layer take absolute paths only; the operator's
// are made so here, once. "-" stays the standard stream.
std::string absolute(const char *path) {
  if (path[0] == '\0' || std::string(path) == "-") return path;
  std::error_code ec;
  const std::filesystem::path made = std::filesystem::absolute(path, ec);
  return ec ? std::string(path) : made.lexically_normal().string();
}

// The options of verify: none (quick), --read-data (depth 71),
// --depth data|index|full, --actions MASK; false for anything else.
bool verify_actions(const std::vector<std::string> &options, uint32_t *actions) {
  *actions = vd_engine_quick_actions();
  if (options.empty()) return true;
  if (options.size() == 1 && options[0] == "--read-data") return *actions = BP_LOCAL_VERIFY_DATA, true;
  if (options.size() != 2) return false;
  if (options[0] == "--depth") {
    const struct {
      const char *name;
      uint32_t mask;
    } depths[] = {{"data", BP_LOCAL_VERIFY_DATA}, {"index", BP_LOCAL_VERIFY_INDEX}, {"full", BP_LOCAL_VERIFY_FULL}};
    for (const auto &d : depths)
      if (options[1] == d.name) return *actions = d.mask, true;
    return false;
  }
  if (options[0] != "--actions") return false;
  char *end = nullptr;
  const unsigned long mask = strtoul(options[1].c_str(), &end, 0);
  if (end == options[1].c_str() || *end != '\0' || mask > UINT32_MAX) return false;
  *actions = static_cast<uint32_t>(mask);
  return true;
}

// A verb: its words after DIR, at least and at most, and what runs it.
struct verb {
  const char *name;
  size_t least, most;
  int (*run)(const std::string &root, const std::vector<std::string> &words);
};

int run_init(const std::string &root, const std::vector<std::string> &) {
  if (holds_other_files(root)) {
    fprintf(stderr, "vd-engine: %s holds files but no store: give an empty or new folder\n", root.c_str());
    return 1;
  }
  error_stack_t *e = bp_engine_create(root.c_str(), nullptr, nullptr);
  return e != nullptr ? fail(e) : 0;
}
int run_ls(const std::string &root, const std::vector<std::string> &) { return with_store(root.c_str(), true); }
int run_stats(const std::string &root, const std::vector<std::string> &words) {
  if (words.empty()) return vd_engine_summary(root.c_str());
  if (words[0] != "--all") return usage();
  return with_store(root.c_str(), false);
}
int run_put(const std::string &root, const std::vector<std::string> &words) {
  return with_session(root.c_str(), absolute(words.empty() ? "-" : words[0].c_str()), {});
}
int run_get(const std::string &root, const std::vector<std::string> &words) {
  std::vector<uint8_t> tag;
  if (!tag_of_hex(words[0], &tag)) {
    fprintf(stderr, "vd-engine: %s is not a tag in hexadecimal\n", words[0].c_str());
    return 2;
  }
  return with_session(root.c_str(), absolute(words.size() == 2 ? words[1].c_str() : "-"), tag);
}
int run_verify(const std::string &root, const std::vector<std::string> &words) {
  uint32_t actions = 0;
  if (!verify_actions(words, &actions)) return usage();
  return vd_engine_verify(root.c_str(), actions);
}
int run_repair(const std::string &root, const std::vector<std::string> &) { return vd_engine_repair(root.c_str()); }
int run_compact(const std::string &root, const std::vector<std::string> &) { return vd_engine_compact(root.c_str()); }

const verb kVerbs[] = {
    {"init", 0, 0, run_init},       {"ls", 0, 0, run_ls},         {"stats", 0, 1, run_stats},
    {"put", 0, 1, run_put},         {"get", 1, 2, run_get},       {"verify", 0, 2, run_verify},
    {"repair", 0, 0, run_repair},   {"compact", 0, 0, run_compact},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string root = absolute(argv[2]);
  std::vector<std::string> words(argv + 3, argv + argc);
  const verb *chosen = nullptr;
  for (const verb &v : kVerbs)
    if (command == v.name) chosen = &v;
  if (chosen == nullptr || words.size() < chosen->least || words.size() > chosen->most) return usage();
  static param_t param;
  bp_param_fill(&param);
  startup_params_set(&param);
  if (!quillib_init()) return 1;
  const int result = chosen->run(root, words);
  quillib_finalise();
  return result;
}
