// In-process plug-in for the server, LSU and event tests: initialised with
// the file log off and the settings at their defaults, a host session that
// keeps every line the plug-in offers the host, credentials, and the entry
// table the plug-in chose.
#ifndef TESTS_PLUGIN_SERVER_TEST_UTIL_H
#define TESTS_PLUGIN_SERVER_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "plugin/ost_conf.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnserver.h"
#include "tests/support/appliance_proc.h"

namespace server_test {

struct HostLine {
  int level;
  std::string text;
};

inline void keepLine(void *arg, const char *text, int level) {
  static_cast<std::vector<HostLine> *>(arg)->push_back({level, text});
}

inline PgnCredential credential(const std::string &user, const std::string &password) {
  PgnCredential c;
  memset(&c, 0, sizeof c);
  memcpy(c.text, user.c_str(), user.size() + 1);
  memcpy(c.text + user.size() + 1, password.c_str(), password.size() + 1);
  c.length = static_cast<int32_t>(user.size() + password.size() + 2);
  return c;
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORVIK_PLUGIN_LOG", "disable", 1);
    setenv("ORVIK_PLUGIN_CONFIG", "/nonexistent/orvik-test.conf", 1);
    session.log = keepLine;
    session.log_arg = &lines;
    ASSERT_EQ(stspi_init(PGN_API_V11, "", &api), STS_OK);
    ostSettings = ostSettingsDefaults;
  }
  void TearDown() override {
    EXPECT_EQ(pgnOpenHandleCount(), 0) << "a test left a handle open";
    stspi_terminate_v9();
  }

  // The entry of a slot in the chosen table, as its own type.
  template <class Fn>
  Fn entry(int slot) const {
    return reinterpret_cast<Fn>(api.entry_table[slot]);
  }

  std::string serverName(const orvik_test::appliance_proc &app,
                         const std::string &ss = "ss1") const {
    return "Orvik:" + ss + ":" + app.addr;
  }

  int open(const orvik_test::appliance_proc &app, OstServerHandle **sh,
           const std::string &password = "secret") {
    cred = credential("backup", password);
    return pgn_open_server(&session, serverName(app).c_str(), &cred, nullptr, sh, nullptr);
  }

  // True when a line offered to the host contains text.
  bool logged(const std::string &text) const {
    for (const HostLine &l : lines)
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }

  PgnApiRecord api = {};
  PgnSession session = {};
  PgnCredential cred = {};
  std::vector<HostLine> lines;
};

}  // namespace server_test

#endif  // TESTS_PLUGIN_SERVER_TEST_UTIL_H
