// Account look-ups on Windows through a stand-in domain (wine has none):
// which servers are asked in which order, where the search stops, the
// SYSTEM record, home folders and the code-page conversions; then one
// look-up through wine's own account calls.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/io/user.h"
#include "platforms/win/quillon/accounts_win.h"

namespace {

// Replaces the runtime's account calls with functions that answer from g_domain, so that the path
// of a look-up can be followed without a real domain. SetUp points g_domain at the fixture's d_
// and installs kStandIn; a test then fills d_, calls ms_user_info and compares the record and the
// servers asked. As this state is global, TearDown puts the former table back before it clears
// g_domain. The last test stays outside the fixture and uses the system's own account calls.
struct known_account {
  std::wstring name, full_name, home;
  uint32_t uid, gid;
};

// What the stand-in domain answers; "" is this computer.
struct domain {
  std::map<std::wstring, DWORD> status;  // servers that fail; others 2221 unless they know
  std::map<std::wstring, known_account> knows;
  // By default no directory controller is found, so a test that wants one asked must set this to 0
  // as well as name it.
  DWORD controller_status = ERROR_NO_SUCH_DOMAIN;
  std::wstring controller;
  DWORD list_status = 6118;  // no browser servers
  std::vector<std::wstring> controllers;
  const char *profile = nullptr;
  bool superuser = false;
  std::vector<std::wstring> asked;
  std::vector<std::wstring> names_seen;
};

domain *g_domain;

DWORD stand_in_user_at(const wchar_t *server, const wchar_t *name,
                       void (*take)(void *, const win_account_t *), void *context) {
  std::wstring where = server ? server : L"";
  // The server is noted before any answer is chosen, so one that fails or doesn't know the name
  // still appears in the order asked.
  g_domain->asked.push_back(where);
  g_domain->names_seen.push_back(name);
  auto failing = g_domain->status.find(where);
  // A forced status wins even if the server knows the account, which lets a test make a server
  // fail.
  if (failing != g_domain->status.end()) return failing->second;
  auto it = g_domain->knows.find(where);
  if (it == g_domain->knows.end() || it->second.name != name) return 2221;
  const known_account &k = it->second;
  // The strings are borrowed from the map entry and not copied; they are there for the length of
  // the take call, which happens only when 0 is returned.
  const win_account_t a = {k.name.c_str(), k.full_name.c_str(), k.home.c_str(), k.uid, k.gid};
  take(context, &a);
  return 0;
}

DWORD stand_in_controller(wchar_t *server, size_t size) {
  // The name is filled in even when the status says failure, so a look-up that ignored the status
  // would ask this server and be caught by the list of servers asked.
  _snwprintf(server, size, L"%ls", g_domain->controller.c_str());
  return g_domain->controller_status;
}

DWORD stand_in_controllers(void (*add)(void *, const wchar_t *), void *context) {
  // The names are handed over before the status is known. A look-up must therefore be ready to
  // drop what it has collected when the listing fails.
  for (const auto &c : g_domain->controllers) add(context, c.c_str());
  return g_domain->list_status;
}

bool stand_in_profile(char *path, size_t size) {
  if (g_domain->profile == nullptr) return false;
  snprintf(path, size, "%s", g_domain->profile);
  return true;
}

bool stand_in_superuser(void) { return g_domain->superuser; }

const win_accounts_t kStandIn = {stand_in_user_at, stand_in_controller, stand_in_controllers,
                                 stand_in_profile, stand_in_superuser};

// Installs the stand-in and keeps the environment variables the look-up
// reads as they were.
class WinAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    g_domain = &d_;
    // The call returns the table that was in force, which TearDown needs in order to put it back.
    before_ = win_set_accounts(&kStandIn);
    keep("LOGONSERVER");
    keep("SystemDrive");
    // The machine's own logon server would otherwise be asked too and would disturb the expected
    // order. It has to be saved first.
    SetEnvironmentVariableA("LOGONSERVER", nullptr);
  }
  void TearDown() override {
    win_set_accounts(before_);
    // An empty saved value stands for a variable that was not set, so restoring it removes the
    // variable.
    for (const auto &v : saved_)
      SetEnvironmentVariableA(v.first.c_str(), v.second.empty() ? nullptr : v.second.c_str());
    g_domain = nullptr;
  }
  void keep(const char *name) {
    char value[1024];
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    // The call returns 0 for a missing variable and the needed size for a buffer that is too
    // small, so only a length between the two means that value was filled.
    saved_[name] = n > 0 && n < sizeof value ? value : "";
  }
  domain d_;
  const win_accounts_t *before_ = nullptr;
  std::map<std::string, std::string> saved_;
};

const known_account kAnn = {L"ann", L"Ann Example", L"D:\\homes\\ann\\", 1004, 513};

TEST_F(WinAccounts, EachServerInTurnUntilOneKnowsTheName) {
  // The first four values are indexes into servers below, so the two must keep the same order.
  // kNowhere has no entry there and must not be used as an index.
  enum where { kLocal, kLogon, kDirectory, kSecondListed, kNowhere };
  const struct {
    const char *what;
    where known;
    bool logon_set;
    DWORD controller_status;
    DWORD list_status;
    DWORD local_status;  // 0: the usual "unknown user" answer
    bool superuser;
    // The complete list in order, with "" for this computer. It also shows where the search stops:
    // once BDC2 knows the name, BDC3 must not appear.
    std::vector<std::wstring> asked;
    const char *found;  // null: no record
  } cases[] = {
      {"this computer", kLocal, true, 0, 0, 0, false, {L""}, "ann"},
      {"logon server", kLogon, true, 0, 0, 0, false, {L"", L"\\\\LOGON"}, "ann"},
      {"no logon server set", kDirectory, false, 0, 0, 0, false, {L"", L"\\\\DC"}, "ann"},
      {"directory's controller", kDirectory, true, 0, 0, 0, false,
       {L"", L"\\\\LOGON", L"\\\\DC"}, "ann"},
      {"second listed controller", kSecondListed, true, 0, 0, 0, false,
       {L"", L"\\\\LOGON", L"\\\\DC", L"BDC1", L"BDC2"}, "ann"},
      {"partial list (more data)", kSecondListed, true, 0, 234, 0, false,
       {L"", L"\\\\LOGON", L"\\\\DC", L"BDC1", L"BDC2"}, "ann"},
      {"no directory controller", kSecondListed, true, ERROR_NO_SUCH_DOMAIN, 0, 0, false,
       {L"", L"\\\\LOGON", L"BDC1", L"BDC2"}, "ann"},
      {"failed listing asks none listed", kSecondListed, true, 0, 6118, 0, false,
       {L"", L"\\\\LOGON", L"\\\\DC"}, nullptr},
      {"a failing server does not end the search", kLogon, true, 0, 0, ERROR_ACCESS_DENIED,
       false, {L"", L"\\\\LOGON"}, "ann"},
      {"nowhere", kNowhere, true, 0, 0, 0, false,
       {L"", L"\\\\LOGON", L"\\\\DC", L"BDC1", L"BDC2", L"BDC3"}, nullptr},
      {"nowhere, superuser", kNowhere, true, 0, 0, 0, true,
       {L"", L"\\\\LOGON", L"\\\\DC", L"BDC1", L"BDC2", L"BDC3"}, "SYSTEM"},
  };
  const std::wstring servers[] = {L"", L"\\\\LOGON", L"\\\\DC", L"BDC2"};
  for (const auto &c : cases) {
    // Assigning to d_ clears the previous row's answers and the servers asked while g_domain goes
    // on pointing at the same object.
    d_ = domain();
    if (c.known != kNowhere) d_.knows[servers[c.known]] = kAnn;
    if (c.local_status != 0) d_.status[L""] = c.local_status;
    SetEnvironmentVariableA("LOGONSERVER", c.logon_set ? "\\\\LOGON" : nullptr);
    d_.controller_status = c.controller_status;
    d_.controller = L"\\\\DC";
    // Status 234 is ERROR_MORE_DATA: the part of the list that did arrive is still used. With 6118
    // the same names are handed over but none of them may be asked.
    d_.list_status = c.list_status;
    d_.controllers = {L"BDC1", L"BDC2", L"BDC3"};
    d_.superuser = c.superuser;
    d_.profile = "C:\\users\\me";
    ms_user_info_t record;
    // The record starts out full of 0x55, so a field that the look-up forgets to set, such as the
    // empty password or shell, can't pass as empty by chance.
    memset(&record, 0x55, sizeof record);
    ms_user_info_t *r = ms_user_info("ann", &record);
    EXPECT_EQ(d_.asked, c.asked) << c.what;
    if (c.found == nullptr) {
      EXPECT_EQ(r, nullptr) << c.what;
      continue;
    }
    // The result is the caller's own record, not storage kept by the runtime.
    ASSERT_EQ(r, &record) << c.what;
    EXPECT_STREQ(r->name, c.found) << c.what;
    EXPECT_STREQ(r->password, "") << c.what;
    EXPECT_STREQ(r->shell, "") << c.what;
    // Only the superuser row gets here with kNowhere: the record is then SYSTEM with both ids 0,
    // whatever name was asked for.
    if (c.known == kNowhere) {
      EXPECT_STREQ(r->full_name, "Windows SYSTEM User");
      EXPECT_EQ(r->uid, 0u);
      EXPECT_EQ(r->gid, 0u);
      EXPECT_STREQ(r->home, "C:\\users\\me\\");
    } else {
      EXPECT_STREQ(r->full_name, "Ann Example") << c.what;
      EXPECT_EQ(r->uid, 1004u) << c.what;
      EXPECT_EQ(r->gid, 513u) << c.what;
      EXPECT_STREQ(r->home, "D:\\homes\\ann\\") << c.what;
    }
  }
}

TEST_F(WinAccounts, HomeFoldersFallBackAndEndWithABackslash) {
  const std::string long_home = "D:\\" + std::string(252, 'h');  // 255 characters
  // The home is taken from the account, then the profile, then SystemDrive, and finally C:\. An
  // empty profile is passed over just like a missing one, and a backslash is added only where none
  // ends the text.
  const struct {
    std::wstring home;
    const char *profile;
    const char *system_drive;
    std::string expected;
  } cases[] = {
      {L"D:\\homes\\ann", "C:\\users\\me", "E:", "D:\\homes\\ann\\"},
      {L"D:\\homes\\ann\\", nullptr, nullptr, "D:\\homes\\ann\\"},
      {L"", "C:\\users\\me", "E:", "C:\\users\\me\\"},
      {L"", "", "E:", "E:\\"},
      {L"", nullptr, "E:\\", "E:\\"},
      {L"", nullptr, nullptr, "C:\\"},
      {std::wstring(long_home.begin(), long_home.end()), nullptr, nullptr,
       long_home.substr(0, 254) + "\\"},
  };
  // In the last row the home has 255 characters and no final backslash. The result stays at 255:
  // the first 254 are kept and the backslash takes the place of the last one.
  for (const auto &c : cases) {
    d_ = domain();
    known_account a = kAnn;
    a.home = c.home;
    d_.knows[L""] = a;
    d_.profile = c.profile;
    // A null value removes the variable, so the rows without a drive don't pick up the machine's
    // own.
    SetEnvironmentVariableA("SystemDrive", c.system_drive);
    ms_user_info_t record;
    ASSERT_NE(ms_user_info("ann", &record), nullptr);
    EXPECT_EQ(std::string(record.home), c.expected)
        << std::string(c.home.begin(), c.home.end());
  }
  // The SYSTEM record takes the same fall-backs.
  d_ = domain();
  d_.superuser = true;
  SetEnvironmentVariableA("SystemDrive", "F:");
  ms_user_info_t record;
  ASSERT_NE(ms_user_info("nobody", &record), nullptr);
  EXPECT_STREQ(record.home, "F:\\");
}

TEST_F(WinAccounts, NamesCrossAsUnicodeAndReturnInTheCodePage) {
  // The name each server receives is the whole name, zero-terminated.
  d_.knows[L"\\\\DC"] = {L"ann", L"", L"", 1, 1};
  d_.controller_status = 0;
  d_.controller = L"\\\\DC";
  ms_user_info_t record;
  ASSERT_NE(ms_user_info("ann", &record), nullptr);
  // Two servers are asked: this computer, which doesn't know the name, and then the controller.
  // The logon server is left out because SetUp removed its variable.
  ASSERT_EQ(d_.names_seen.size(), 2u);
  for (const auto &n : d_.names_seen) EXPECT_EQ(n, L"ann");

  const struct {
    std::wstring full_name;
    std::string expected;
  } cases[] = {
      {L"Plain ASCII", "Plain ASCII"},
      {L"Wide \x4e2d\x6587", "Wide ??"},  // not in a Western code page
      {std::wstring(300, L'n'), std::string(255, 'n')},
      {L"Jos\x00e9", GetACP() == 1252 ? "Jos\xe9" : ""},
  };
  for (const auto &c : cases) {
    if (c.expected.empty()) continue;  // é has no fixed byte outside code page 1252
    d_ = domain();
    d_.knows[L""] = {L"ann", c.full_name, L"D:\\", 1, 1};
    ASSERT_NE(ms_user_info("ann", &record), nullptr);
    EXPECT_EQ(std::string(record.full_name), c.expected);
  }
  if (GetACP() == 1252) {
    d_ = domain();
    d_.knows[L""] = {L"jos\x00e9", L"", L"D:\\", 1, 1};
    ASSERT_NE(ms_user_info("jos\xe9", &record), nullptr);
    // The byte E9 must reach the server as the character U+00E9, and the record must bring it back
    // as the same single byte.
    EXPECT_EQ(d_.names_seen[0], L"jos\x00e9");
    EXPECT_STREQ(record.name, "jos\xe9");
  }
}

TEST(WinAccountsReal, TheCurrentUserThroughWinesAccountCalls) {
  char me[US_CUR_SIZE];
  us_cur(me);
  ASSERT_NE(me[0], '\0');
  ms_user_info_t record;
  ASSERT_NE(ms_user_info(me, &record), nullptr) << me;
  // Windows account names ignore case, so the stored spelling may differ from the one that was
  // asked for.
  EXPECT_EQ(_stricmp(record.name, me), 0) << record.name;
  size_t n = strlen(record.home);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(record.home[n - 1], '\\');
  user_t *user = us_lookup(me);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(us_shell(user), "");
  EXPECT_TRUE(us_has_password(user));  // no stored hash: the logon decides
  us_free(user);
  // An unknown name is the SYSTEM record only for a process that may act
  // as part of the operating system.
  ms_user_info_t *r = ms_user_info("no-such-account-q7", &record);
  // Both outcomes are valid and depend on the account running the test, so the expectation follows
  // the runtime's own answer about its rights.
  if (ms_is_superuser()) {
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "SYSTEM");
  } else {
    EXPECT_EQ(r, nullptr);
  }
}

}  // namespace
