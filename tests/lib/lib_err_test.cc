// Error names of every library code, retry codes, system texts, errno mapping.
#include "lib/lib_err.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

namespace {

// Checks how library codes become names, how errno values become system texts and how errno values
// map to file codes. Fixed cases pin the edges of each code range, and a sweep over all codes from
// -900 to -1 catches extra, missing or repeated names. The calls depend on no shared state except
// errno, which the last test sets just before asking for the current error.
TEST(LibErr, EveryCodeHasItsName) {
  struct { int code; const char *name; } cases[] = {
      {-501, "FILE_ERR_NOMEM"}, {-505, "FILE_ERR_NOFILE"}, {-511, "FILE_ERR_NOSPC"},
      {-601, "PCACHE_ERR_NOMEM"}, {-603, "PCACHE_ERR_PGSTATE"},
      {-701, "XCOMM_ERR_NOMEM"}, {-711, "XCOMM_ERR_TIMEOUT"},
      {-726, "XCOMM_ERR_DOS_ATTACK"}, {-730, "XCOMM_ERR_CLOSED"},
      {-731, "XCOMM_ERR_RECONNECT_PENDING"},
      {-801, "DM_ERR_NOMEM"}, {-812, "DM_ERR_NOSPC"}, {-814, "DM_ERR_INVALID_ARGS"},
      {-727, "undefined"}, {-728, "undefined"}, {-729, "undefined"},
      {0, "undefined"}, {-500, "undefined"}, {-512, "undefined"}, {-604, "undefined"},
      {-732, "undefined"}, {-815, "undefined"}, {-100000, "undefined"},
  };
  for (auto &c : cases) EXPECT_STREQ(lib_err_name(c.code), c.name) << c.code;
}

TEST(LibErr, FamiliesAreCompleteAndDistinct) {
  std::set<std::string> names;
  int named = 0;
  for (int code = -900; code < 0; code++) {
    std::string n = lib_err_name(code);
    if (n == "undefined") continue;
    named++;
    // insert reports false for a name already seen, so two codes sharing one name fail here.
    EXPECT_TRUE(names.insert(n).second) << n;
  }
  // The 28 are -701 to -726, which is 26 codes, plus -730 and -731 after the gap.
  EXPECT_EQ(named, 11 + 3 + 28 + 14);
  for (int code = -501; code >= -511; code--) EXPECT_STRNE(lib_err_name(code), "undefined");
  for (int code = -701; code >= -726; code--) EXPECT_STRNE(lib_err_name(code), "undefined");
  for (int code = -801; code >= -814; code--) EXPECT_STRNE(lib_err_name(code), "undefined");
}

TEST(LibErr, PositiveIsSystemText) {
  EXPECT_STREQ(lib_err_name(ENOENT), strerror(ENOENT));
}

TEST(LibErr, ErrnoToFileErr) {
  EXPECT_EQ(errno_to_file_err(ENOMEM), FILE_ERR_NOMEM);
  EXPECT_EQ(errno_to_file_err(ENOSPC), FILE_ERR_NOSPC);
  EXPECT_EQ(errno_to_file_err(EIO), FILE_ERR_AIO);
  EXPECT_EQ(errno_to_file_err(0), FILE_ERR_AIO);
}

TEST(LibErr, OsStrerrorCopiesBounded) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(os_strerror(ENOENT, buf, sizeof buf), ENOENT);
  // Eight bytes hold seven characters and the terminator. The x fill ensures that the terminator
  // was really written.
  EXPECT_EQ(std::string(buf), std::string(strerror(ENOENT)).substr(0, 7));
  errno = EACCES;
  char big[256];
  // Error 0 means the current errno, so EACCES is both returned and described.
  EXPECT_EQ(os_strerror(0, big, sizeof big), EACCES);
  EXPECT_STREQ(big, strerror(EACCES));
  EXPECT_EQ(os_strerror(EIO, nullptr, 10), EIO);
  EXPECT_EQ(os_strerror(EIO, buf, 0), EIO);
}

}  // namespace
