// The Windows platform layer under wine: named mutexes, the two-pass ini
// configuration, log files with index and rotation, Winsock reference
// counting and error tables, and the share connection with a stand-in
// provider.  WINDIR points at a fresh folder of this process, so the
// Windows-directory files of one run never meet another's.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platforms/win/sys_win.h"
#include "platforms/win/win_log.h"
#include "plugin/log.h"
#include "plugin/ost_conf.h"
#include "tests/plugin/log_place_test_util.h"
#include "tests/win/win_test_windir.h"

namespace {

// Checks the platform layer through its process-wide state, so the tests depend on order and on
// cleaning up. main fixes the Windows folder and holds one attach for the whole run; in_windir
// then builds the paths the tests expect, and spit and slurp plant and read the files behind them.
// The configuration, ostSettings, the log level and the share provider are shared by all tests,
// and a test that changes ostSettings, the level or the provider puts it back before it ends.
std::string gWinDir;

// Binary mode keeps line ends as written, so sizes and text compare exactly. A file that cannot be
// opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
// The stream closes on return, so the text is on file before the code under test opens it.
void spit(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}
bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
std::string in_windir(const std::string& name) { return gWinDir + "\\" + name; }

TEST(WinDll, NamedMutexesAreSharedAndAttachCounted) {
  // main() attached once; a second attach creates nothing new.
  HANDLE before = sysEntryMutex;
  sys_dll_attach();
  EXPECT_EQ(sysEntryMutex, before);
  for (HANDLE h : {sysMountMutex, sysEntryMutex, sysLogMutex, sysLogFileMutex, sysIndexMutex})
    EXPECT_NE(h, nullptr);
  // Undoes only the attach above; main's is still counted, so the handles must stay open.
  sys_dll_detach();
  EXPECT_NE(sysEntryMutex, nullptr);
  // The entry and log handles name one mutex: held through one, the other
  // cannot be taken by another thread.
  ASSERT_EQ(_sys_lock_mutex(sysEntryMutex, -1), 0);
  // A Windows mutex counts its owner's waits, so this one needs its own release before the release
  // of sysEntryMutex can free the mutex.
  EXPECT_EQ(_sys_lock_mutex(sysLogMutex, 0), 0);  // the holder takes it again
  ReleaseMutex(sysLogMutex);
  DWORD other = 0;
  // The wait must come from another thread, as the owner would simply be let in again. The join
  // makes the result safe to read.
  std::thread([&] { other = WaitForSingleObject(sysLogMutex, 0); }).join();
  EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));
  ReleaseMutex(sysEntryMutex);
}

TEST(WinDll, MutexWaitOutcomes) {
  errno = 0;
  EXPECT_EQ(_sys_lock_mutex(nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  HANDLE h = nullptr;
  EXPECT_EQ(sys_create_named_mutex(&h, ""), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(sys_create_named_mutex(&h, "/mutex/orvik/test/abandon"), 0);
  // Abandoned by a thread that ended holding it: taken, reported success.
  std::thread([&] { WaitForSingleObject(h, INFINITE); }).join();
  // Success here also makes this thread the owner, which is what the timed wait below runs into.
  EXPECT_EQ(_sys_lock_mutex(h, 1000), 0);
  // Held elsewhere past the timeout: EBUSY.
  DWORD r = 0;
  // errno belongs to the waiting thread, so only the return value is brought out; -1 survives the
  // trip through DWORD and back.
  std::thread([&] {
    r = static_cast<DWORD>(_sys_lock_mutex(h, 50));
  }).join();
  EXPECT_EQ(static_cast<int>(r), -1);
  ReleaseMutex(h);
  CloseHandle(h);
}

TEST(WinDll, IniConfigurationTwoPasses) {
  const std::string ini = in_windir("libstspiOrvik.ini");
  // A null text means no ini file. log_limit is what the platform pass keeps, plugin_limit and
  // file_limit what the plug-in pass leaves in ostSettings.
  struct Case {
    const char* text;
    int file_level, wsa_major, wsa_minor, mnt, log_limit;
    uint32_t plugin_limit, file_limit;
  };
  const uint32_t def_limit = ostSettingsDefaults.LOG_LIMIT, def_files = ostSettingsDefaults.LOG_FILE_LIMIT;
  // The passes judge the same text differently: LOG_LIMIT=1000 is kept by the platform pass, while
  // the plug-in stays at its default. Level names are case-sensitive here, "DEBUG" giving 7 and
  // "debug" 0. LOG_FILE_LIMIT=3 counts even though it stands under [connection].
  const Case cases[] = {
      {nullptr, 0, 1, 1, 60000, 0xA00000, def_limit, def_files},
      {"[log_file]\nLOG_LEVEL=debug\nLOG_LIMIT=5000000\n[connection]\nWSA_MAJOR_VERSION=2\n"
       "WSA_MINOR_VERSION=2\nMNT_TIMEOUT=1500\n; comment\nLOG_FILE_LIMIT=3\n",
       0, 2, 2, 1500, 5000000, 5000000, 3},
      {"[log_file]\nLOG_LEVEL=DEBUG\nLOG_LIMIT=1000\n", 7, 1, 1, 60000, 1000, def_limit, def_files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no ini file)");
    remove(ini.c_str());
    if (c.text)
      spit(ini, c.text);
    // The plug-in pass writes into this global; without the reset the third case would still see
    // 5000000 and 3 from the second.
    ostSettings = ostSettingsDefaults;
    // Only the module's base name picks the ini file, which is looked for in the Windows folder
    // and not beside the DLL. The platform values must restart from their defaults on each call:
    // the third case expects Winsock 1.1 right after the second set 2.2.
    _sys_init_configuration("C:\\Program Files\\host\\libstspiOrvik.dll");
    SysIniConfig cfg = sys_ini_snapshot();
    EXPECT_EQ(cfg.file_log_level, c.file_level);
    EXPECT_EQ(cfg.app_log_level, 6);
    EXPECT_EQ(cfg.wsa_major, c.wsa_major);
    EXPECT_EQ(cfg.wsa_minor, c.wsa_minor);
    EXPECT_EQ(cfg.mnt_timeout_ms, c.mnt);
    EXPECT_EQ(cfg.log_limit, c.log_limit);
    EXPECT_EQ(cfg.log_timeout_ms, 60000);
    // A stem without extension; the log code adds the file number and ".log".
    EXPECT_EQ(std::string(cfg.log_path), in_windir("libstspiOrvik"));
    EXPECT_EQ(ostSettings.LOG_LIMIT, c.plugin_limit);
    EXPECT_EQ(ostSettings.LOG_FILE_LIMIT, c.file_limit);
    EXPECT_EQ(std::string(sys_ini_path()), ini);
  }
  spit(ini, "[log_file]\nLOG_PATH=%WINDIR%\\logs\nLOG_NAME=mine\n");
  _sys_init_configuration("libstspiOrvik.dll");
  EXPECT_EQ(std::string(sys_ini_snapshot().log_path), gWinDir + "\\logs\\mine");
  // A host that gives no module path still gets both passes.
  spit(ini, "[connection]\nWSA_MAJOR_VERSION=2\n[plugin]\nLOG_FILE_LIMIT=4\n");
  _sys_init_configuration("");
  EXPECT_EQ(sys_ini_snapshot().wsa_major, 2);
  EXPECT_EQ(ostSettings.LOG_FILE_LIMIT, 4u);
  EXPECT_EQ(std::string(sys_ini_path()), ini);
  // Clearing leaves zeros and an empty path, not the defaults: the major version becomes 0, not 1.
  sys_clear_configuration();
  EXPECT_STREQ(sys_ini_path(), "");
  EXPECT_EQ(sys_ini_snapshot().wsa_major, 0);
  remove(ini.c_str());
  ostSettings = ostSettingsDefaults;
}

// Collects what the host callback receives. The logger hands back the session's void pointer, from
// which fn recovers the object; the text is copied, so it outlives the call.
struct HostLog {
  std::vector<std::pair<std::string, int>> lines;
  static void fn(void* arg, const char* text, int level) {
    static_cast<HostLog*>(arg)->lines.push_back({text, level});
  }
};

TEST(WinLog, FilesIndexRotationAndLevels) {
  char p0[1024], p1[1024], p2[1024], plain[1024];
  ostLogFilePath(p0, 0);
  ostLogFilePath(p1, 1);
  ostLogFilePath(p2, 2);
  ostLogFilePath(plain, -1);
  EXPECT_EQ(std::string(p0), in_windir("libstspiOrvik0.log"));
  // Number -1 gives the name without an index. A leftover file of that name must be gone once the
  // log is opened.
  spit(plain, "stale");
  FILE* f = ostOpenLogFile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(slurp(getIndexFile()), "0");
  EXPECT_FALSE(exists(plain));
  EXPECT_TRUE(exists(p0));

  HostLog host;
  PgnSession session = {HostLog::fn, &host};
  // At -1 the file takes the error but not the warning, while the host still gets errors, warnings
  // and info.
  ostSetLogLevel(-1);
  OST_ERROR(&session, "an error %d\n", 674);
  OST_WARN(&session, "a warning\n");
  OST_INFO(&session, "some info\n");
  OST_TRACE(&session, "a trace\n");
  std::string text = slurp(p0);
  EXPECT_NE(text.find("ERROR\t - "), std::string::npos);
  EXPECT_NE(text.find("win_platform_test.cc:"), std::string::npos);
  EXPECT_NE(text.find("an error 674"), std::string::npos);
  EXPECT_EQ(text.find("a warning"), std::string::npos);
  ASSERT_EQ(host.lines.size(), 3u);  // no TRACE to the host
  EXPECT_EQ(host.lines[0].second, PGN_HOST_LOG_ERROR);
  EXPECT_EQ(host.lines[1].second, PGN_HOST_LOG_WARN);
  // One character over what the host is given: its copy is cut to 254, the file keeps all 255.
  std::string longer(255, 'q');
  OST_ERROR(&session, "%s", longer.c_str());
  EXPECT_EQ(host.lines.back().first, std::string(254, 'q'));
  EXPECT_NE(slurp(p0).find(longer), std::string::npos);
  // Names match in any case here, unlike LOG_LEVEL in the ini file. The level stays on for the
  // loop below, so that its INFO lines are written.
  ostSetLogLevel(ostLogLevelFromName("tRaCe"));
  EXPECT_EQ(ostGetLogLevel(), OST_LOG_TRACE);

  // A small ring of three files: each rotation moves on and clears the next.
  ostSettings.LOG_LIMIT = 40000;
  // The limit is the highest index, so 2 allows files 0, 1 and 2.
  ostSettings.LOG_FILE_LIMIT = 2;
  std::string line(200, 'x');
  // 1200 lines of 201 bytes are 241200 bytes even without prefixes, about six times the limit, so
  // the three files must be reused.
  for (int i = 0; i < 1200; i++)
    OST_INFO(nullptr, "%s\n", line.c_str());
  unsigned idx = static_cast<unsigned>(atoi(slurp(getIndexFile()).c_str()));
  EXPECT_LE(idx, 2u);
  for (int n = 0; n <= 2; n++) {
    char p[1024];
    ostLogFilePath(p, n);
    if (exists(p)) {
      // A file may run past the limit before it rotates; the slack is ten lines of 300 bytes.
      EXPECT_LE(slurp(p).size(), 40000u + 10u * 300u);
    }
  }
  char p3[1024];
  ostLogFilePath(p3, 3);
  EXPECT_FALSE(exists(p3));
  EXPECT_TRUE(exists(p1) || exists(p2));
  ostSettings = ostSettingsDefaults;
  ostSetLogLevel(-1);
}

TEST(WinLog, EachThreadsLineShowsItsOwnPlace) {
  ASSERT_NE(ostOpenLogFile(), nullptr);
  ostSetLogLevel(-1);
  logPlacesFromTwoThreads();
  char path[1024];
  // The current number comes from the index file, since rotation can move the log off file 0.
  ostLogFilePath(path, atol(slurp(getIndexFile()).c_str()));
  std::string text = slurp(path);
  auto got = loggedPlaces(text);
  ASSERT_EQ(got.size(), 2u) << text;
  for (const auto& g : got) EXPECT_EQ(g.second.second, g.second.first) << "thread " << g.first;
}

TEST(WinSocket, WinsockIsReferenceCountedAndErrorsMap) {
  _sys_init_configuration("libstspiOrvik.dll");  // Winsock 1.1 by default
  // Counts are compared with this base, as references may already be held before the test.
  long base = sys_winsock_refs();
  SOCKET a = sys_socket(), b = sys_socket();
  ASSERT_NE(a, INVALID_SOCKET);
  ASSERT_NE(b, INVALID_SOCKET);
  EXPECT_EQ(sys_winsock_refs(), base + 2);
  EXPECT_EQ(sys_close_socket(a), 0);
  EXPECT_EQ(sys_close_socket(b), 0);
  EXPECT_EQ(sys_winsock_refs(), base);
  // A failed close must not give up a reference, or the count would drop below the sockets still
  // open.
  EXPECT_EQ(sys_close_socket(INVALID_SOCKET), -1);
  EXPECT_EQ(sys_winsock_refs(), base);
  // Pairs of Winsock code and expected errno. The last, 12345, is no Winsock code and shows the
  // fallback, ENOENT.
  const int wsa[][2] = {{6, EINVAL}, {10022, EINVAL}, {8, ENOMEM}, {10004, EINTR}, {997, EBUSY},
                        {10009, EBADF}, {10013, EACCES}, {10035, EAGAIN}, {10037, EEXIST}, {12345, ENOENT}};
  for (auto& r : wsa)
    EXPECT_EQ(sys_wsa_to_errno(r[0]), r[1]) << r[0];
  const int wnet[][2] = {{5, EACCES}, {1205, EACCES}, {67, EBADF}, {1206, EBADF}, {85, EEXIST},
                         {170, EBUSY}, {1223, EINTR}, {9999, ENOENT}};
  for (auto& r : wnet)
    EXPECT_EQ(sys_wnet_to_errno(r[0]), r[1]) << r[0];
  char buf[2048];
  // The share is passed before the host, but the host comes first in the path.
  EXPECT_STREQ(sys_build_unc_path(buf, "share1", "host1", "lsu", "img.1"), "\\\\host1\\share1\\lsu\\img.1");
}

// The provider is a plain function pointer with no context argument, so the record and the answer
// have to be static. A null user or password is logged as "(null)", which tells it from an empty
// one.
struct StandIn {
  static std::vector<std::string> calls;
  static DWORD answer;
  static DWORD connect(const char* remote, const char* user, const char* password) {
    calls.push_back(std::string(remote) + "|" + (user ? user : "(null)") + "|" + (password ? password : "(null)"));
    return answer;
  }
};
std::vector<std::string> StandIn::calls;
DWORD StandIn::answer;

TEST(WinShare, ConnectWithCredentialThroughTheProvider) {
  static const SysShareProvider standIn = {StandIn::connect};
  const SysShareProvider* old = sys_set_share_provider(&standIn);
  SysShareCredential cred = {};
  // The text holds two strings in a row, so it is copied by length: 11 characters and a NUL, then
  // 6 and a NUL, 19 bytes. The user ends at the first space, giving "alice"; the password starts
  // after the first NUL.
  memcpy(cred.text, "alice extra\0s3cret\0", 19);
  struct Case {
    DWORD answer;
    bool ok;
  };
  // 85, already assigned, counts as connected. 1219, a conflict with other credentials, and 5,
  // access denied, fail after a single call.
  for (Case c : {Case{0, true}, Case{85, true}, Case{1219, false}, Case{5, false}}) {
    StandIn::calls.clear();
    StandIn::answer = c.answer;
    // A marker value: the mount must leave fd alone whether it succeeds or fails.
    int fd = -7;
    int sts = sys_mount_volume(nullptr, "share1", "10.0.0.5", &fd, &cred);
    EXPECT_EQ(sts == 0, c.ok) << c.answer;
    ASSERT_EQ(StandIn::calls.size(), 1u) << "no second attempt on a conflict";
    EXPECT_EQ(StandIn::calls[0], "\\\\10.0.0.5\\share1|alice|s3cret");
    EXPECT_EQ(fd, -7);
  }
  StandIn::calls.clear();
  SysShareCredential none = {};
  // Without a configured credential the mount fails before the provider is reached.
  none.not_configured = 1;
  EXPECT_NE(sys_mount_volume(nullptr, "share1", "10.0.0.5", nullptr, &none), 0);
  EXPECT_TRUE(StandIn::calls.empty());
  sys_set_share_provider(old);
}

}  // namespace

int main(int argc, char** argv) {
  // The folder comes before the attach, so nothing started there can pick up the real Windows
  // folder.
  gWinDir = win_test_windir("orvik-win");
  sys_dll_attach();
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  sys_dll_detach();
  return rc;
}
