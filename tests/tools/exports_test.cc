// What the host can see of each plug-in build: stspi_init and only the
// system's listed exports (nm -D --defined-only, demangled).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "plugin/sandbox.h"

namespace {

using sandbox::buildDir;

// Defined dynamic symbols of a shared object, demangled.
std::set<std::string> exportsOf(const std::string &so) {
  std::set<std::string> out;
  FILE *p = popen(("nm -DC --defined-only '" + so + "' 2>&1").c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // "ADDRESS TYPE NAME": the name may hold blanks (C++ signatures).
    size_t a = l.find(' '), b = a == std::string::npos ? a : l.find(' ', a + 1);
    if (b != std::string::npos) out.insert(l.substr(b + 1));
  }
  EXPECT_EQ(pclose(p), 0) << "nm failed on " << so;
  return out;
}

TEST(Exports, OnlyTheSystemsExportsAreVisible) {
  const std::set<std::string> allowed = {
      "stspi_init",
      "ostSendRequest(void*, ost_message, ost_sts_error, void*, void**)",
      "ostConnect(void*, char*, unsigned long)",
      "ostAllocConnection(OstMsgHandler*)",
      "ost_setup_conf(char const*)",
      "getOstLibErrStr(ostLibError_t)",
      "ostdMsgHandlerTable",
  };
  for (const char *so : {"libstspiOrvikMT.so", "libstspiOrvik.so"}) {
    std::set<std::string> seen = exportsOf(buildDir() + "/plugin/" + so);
    EXPECT_TRUE(seen.count("stspi_init")) << so;
    EXPECT_TRUE(seen.count("ost_setup_conf(char const*)")) << so;
    for (const std::string &s : seen) EXPECT_TRUE(allowed.count(s)) << so << " exports " << s;
  }
}

}  // namespace
