// vd-store: the simple store's command line: init a store directory, put a
// file (or standard input) as a BLOB, list the BLOBs.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/quillib.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_error.h"

namespace {

// Takes ownership of the error stack: the text is printed before es_free, so a caller must not use
// e afterwards. The 1 it returns becomes the exit status.
int fail(error_stack_t *e) {
  fprintf(stderr, "vd-store: %s\n", es_text(e, ES_LAYOUT_LINE));
  es_free(e);
  return 1;
}

// Status 2 tells a wrong command line from a failed operation, which gives 1.
int usage() {
  fprintf(stderr, "usage: vd-store init DIR | put DIR [FILE|-] | ls DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // Both argv[1] and argv[2] are read below, so this check comes first; nothing is initialised
  // yet, so there is nothing to finalise.
  if (argc < 3) return usage();
  // Static, so that the address given to startup_params_set stays valid for the whole run.
  static param_t param;
  bp_param_fill(&param);
  startup_params_set(&param);
  if (!quillib_init()) return 1;
  std::string command = argv[1];
  const char *dir = argv[2];
  int result = 0;
  if (command == "init" && argc == 3) {
    error_stack_t *e = vd_store_init(dir, nullptr);
    result = e != nullptr ? fail(e) : 0;
  } else if (command == "put" && (argc == 3 || argc == 4)) {
    // A missing FILE means standard input: "put DIR" has argc 3 and reads as "-", "put DIR a.bin"
    // has argc 4.
    std::string name = argc == 4 ? argv[3] : "-";
    std::vector<char> data;
    // The whole input is held in memory, because vd_store_put takes one buffer and its size.
    if (name == "-") {
      data.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
      std::ifstream in(name, std::ios::binary);
      if (!in) {
        fprintf(stderr, "vd-store: cannot read %s\n", name.c_str());
        return 1;
      }
      data.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string tag;
    error_stack_t *e = vd_store_put(dir, data.data(), data.size(), &tag);
    if (e != nullptr) {
      result = fail(e);
    } else {
      printf("%s %zu\n", tag.c_str(), data.size());
    }
  } else if (command == "ls" && argc == 3) {
    std::vector<vd_store_blob_t> blobs;
    error_stack_t *e = vd_store_list(dir, &blobs);
    if (e != nullptr) {
      result = fail(e);
    } else {
      for (const auto &b : blobs)
        printf("%s %llu refs=%u blocklets=%zu\n", b.tag_hex.c_str(),
               static_cast<unsigned long long>(b.length), b.references, b.blocklets.size());
    }
  } else {
    // Unknown commands and wrong argument counts end here, such as "ls DIR x" with argc 4.
    result = usage();
  }
  quillib_finalise();
  return result;
}
