// The Loxen road through the zavo2 library to a test appliance, for the
// tests that drive it: the virtual servers the adapter logs in to and the
// plug-in's start on that road.
#ifndef ORVIK_TESTS_PLUGIN_LOXEN_ROAD_H
#define ORVIK_TESTS_PLUGIN_LOXEN_ROAD_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>

#include "plugin/ost_conf.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnzavo.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"

namespace loxen_road {

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = g();
    memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// Both names the adapter asks for, over the one store at root, with the
// verifier of its default password; a file only its owner reads.
inline void write_vservers(const std::string &path, const std::string &root) {
  uint8_t v[32];
  const uint32_t n = bp_security_verifier(BP_SECURITY_SHA_NONE, "tulvexor", v);
  std::string hex;
  for (uint32_t i = 0; i < n; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", v[i]);
    hex += b;
  }
  {
    std::ofstream f(path);
    for (const char *id : {"ost-no-encrypt", "hybrid-dedupe-no-encrypt"})
      f << "vserver " << id << "\nroot " << root << "\nsecurity SHA-None " << hex << "\n";
  }
  chmod(path.c_str(), 0600);
}

// The plug-in started on the Loxen road over the library, without
// encryption, its log and configuration file out of the way.
inline void start_plugin() {
  pgnZavoApi = &pgnZavoLibraryApi;
  setenv("ORVIK_PLUGIN_LOG", "disable", 1);
  setenv("ORVIK_PLUGIN_CONFIG", "/nonexistent/orvik-test.conf", 1);
  unsetenv("ORVIK_ZAVO_PASSWORD");
  PgnApiRecord api = {};
  EXPECT_EQ(STS_OK, stspi_init(PGN_API_V11, "", &api));
  ostSettings = ostSettingsDefaults;
  ostSettings.IO_PATH = OST_IO_PATH_LOXEN;
  ostSettings.LEGACY_BACKUP_OPT = 0;
  ostSettings.LOXEN_ENCRYPTION = 0;
}

}  // namespace loxen_road

#endif
