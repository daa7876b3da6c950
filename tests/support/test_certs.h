// The certificate sets of tests/lib/make-test-certs.sh (see there for what
// each holds): under ctest made once per build folder, elsewhere once per
// process in a temporary folder removed at exit; empty when openssl failed.
#ifndef ORVIK_TESTS_SUPPORT_TEST_CERTS_H
#define ORVIK_TESTS_SUPPORT_TEST_CERTS_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/support/cached_folder.h"

namespace orvik_test {

inline const std::string &test_cert_sets() {
  static const std::string root = [] {
    cached_folder set = cached_folder_of("test-certs", [](const std::string &dir) {
      std::string cmd = std::string("sh '") + ORVIK_SOURCE_DIR + "/tests/lib/make-test-certs.sh' '" +
                        dir + "' >/dev/null 2>&1";
      bool ok = std::system(cmd.c_str()) == 0;
      if (!ok) fprintf(stderr, "failed: %s\n", cmd.c_str());
      return ok;
    });
    if (set.temporary) {
      static std::string made;
      made = set.dir;
      atexit([] { remove_folder(made); });
    }
    return set.dir;
  }();
  return root;
}

}  // namespace orvik_test

#endif
