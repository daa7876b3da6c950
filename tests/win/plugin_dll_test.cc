// libstspiOrvik.dll as a host loads it, under wine: every export resolves
// and the DLL says it is the locked build; the master version picks the
// entry table; initialisation waits for the named init mutex, which any
// process that loads the DLL shares; the last terminate lets the next
// initialisation read the ini file again.  WINDIR points at a fresh folder
// of this process, so its ini and log files never meet another test's.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "plugin/stspi_api.h"
#include "tests/win/win_test_windir.h"

namespace {

std::string gWinDir;
HMODULE gDll;

const char *const kExports[] = {
    "DllMain", "dm_check", "dm_close", "dm_delete", "dm_get_opts", "dm_open", "dm_read",
    "dm_session", "dm_set_opts", "dm_shutdown", "dm_stat", "dm_synchronize", "dm_write",
    "dm_write_sync", "get_comp_data_chksums", "get_dm_read_ahead_value", "ost_mi_session",
    "ost_mi_shutdown", "ost_mi_xdr_req", "set_comp_data_chksums", "set_dm_client_read_ahead",
    "stspi_init", "stspi_ismt"};

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The log is a text file: lines end in CR LF on Windows.
bool hasLine(const std::string &text, const std::string &line) {
  return text.find(line + "\r\n") != std::string::npos;
}

void spit(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

PgnInitFn initFn() {
  return reinterpret_cast<PgnInitFn>(
      reinterpret_cast<void *>(GetProcAddress(gDll, PGN_INIT_SYMBOL)));
}

int terminate(const PgnApiRecord &api) {
  return reinterpret_cast<PgnTerminateFn>(api.entry_table[PGN_SLOT_TERMINATE])();
}

TEST(PluginDll, ExportsResolveAndTheDllIsTheLockedBuild) {
  for (const char *name : kExports) EXPECT_NE(nullptr, GetProcAddress(gDll, name)) << name;
  const int *ismt = reinterpret_cast<const int *>(GetProcAddress(gDll, "stspi_ismt"));
  ASSERT_NE(nullptr, ismt);
  EXPECT_EQ(1, *ismt);
  EXPECT_EQ(nullptr, GetProcAddress(gDll, "ostSendRequest"));  // Linux-only export
}

TEST(PluginDll, MasterVersionPicksTheTable) {
  struct Case {
    uint64_t master, chosen;
  };
  for (const Case &c : {Case{9, 9}, Case{10, 10}, Case{11, 11}, Case{12, 11}}) {
    PgnApiRecord api = {};
    ASSERT_EQ(STS_OK, initFn()(c.master, "", &api)) << c.master;
    EXPECT_EQ(c.chosen, api.operating_version);
    EXPECT_EQ(c.chosen, api.table_version);
    EXPECT_STREQ("Orvik", api.vendor_prefix);
    ASSERT_NE(nullptr, api.entry_table);
    EXPECT_EQ(STS_OK, terminate(api));
  }
  PgnApiRecord api = {};
  EXPECT_EQ(2060008, initFn()(8, "", &api));
  EXPECT_EQ(2060001, initFn()(11, "", nullptr));
}

// Another thread holding "Global/mutex/stspi/init" by name keeps stspi_init
// waiting until it lets go.
TEST(PluginDll, InitWaitsForTheNamedInitMutex) {
  HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "Global/mutex/stspi/init");
  ASSERT_NE(nullptr, m) << "the DLL made no named init mutex";
  std::atomic<int> stage{0};
  std::thread holder([&] {
    WaitForSingleObject(m, INFINITE);
    stage = 1;
    while (stage != 2) Sleep(5);
    Sleep(200);
    stage = 3;
    ReleaseMutex(m);
  });
  while (stage != 1) Sleep(5);
  stage = 2;
  PgnApiRecord api = {};
  int sts = initFn()(11, "", &api);
  EXPECT_EQ(3, stage.load()) << "stspi_init went on while the mutex was held";
  holder.join();
  CloseHandle(m);
  ASSERT_EQ(STS_OK, sts);
  EXPECT_EQ(STS_OK, terminate(api));
}

TEST(PluginDll, IniIsReadAgainAfterTheLastTerminate) {
  std::string ini = gWinDir + "\\libstspiOrvik.ini";
  std::string log = gWinDir + "\\libstspiOrvik0.log";
  for (const char *limit : {"5000000", "6000000"}) {
    spit(ini, std::string("[log_file]\nLOG_LIMIT=") + limit + "\n[plugin]\nDEBUG_LEVEL=info\n");
    PgnApiRecord api = {}, again = {};
    ASSERT_EQ(STS_OK, initFn()(11, "", &api));
    ASSERT_EQ(STS_OK, initFn()(11, "", &again));  // counted only
    EXPECT_EQ(STS_OK, terminate(again));
    EXPECT_EQ(STS_OK, terminate(api));
    std::string text = slurp(log);
    EXPECT_TRUE(hasLine(text, std::string("LOG_LIMIT=") + limit)) << limit;
  }
  remove(ini.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  gWinDir = win_test_windir("orvik-dll");
  // Made here, the index file is read without the index mutex, which a
  // test process elsewhere may hold when the DLL would make it.
  spit(gWinDir + "\\libstspiOrvikIndex.txt", "0");
  // The DLL lies in the build folder, one above this program's.
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path(self, n);
  path.erase(path.find_last_of("\\/"));
  path += "\\..\\libstspiOrvik.dll";
  gDll = LoadLibraryA(path.c_str());
  if (!gDll) {
    fprintf(stderr, "cannot load %s: error %lu\n", path.c_str(),
            static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
