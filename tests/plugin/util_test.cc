// Status codes and the maps from the other error currencies into them.
#include "plugin/util.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>

#include "lib/lib_err.h"

namespace {

// Pins exact texts at chosen codes, then sweeps the range for gaps. 2060000 and 2060061 sit just
// outside the known range and must both fall back to the unknown text, as must -1.
TEST(StsText, KnownCodesAndTheUnknown) {
  struct Case {
    int code;
    const char *text;
  } cases[] = {
      {0, "OK"},
      {2060001, "one or more invalid arguments"},
      {2060008, "plug-in version not match master version"},
      {2060013, "no more entries"},
      {2060032, "call should be repeated with same stat block"},
      {2060055, "NetBackup critical database error"},
      {2060060, "Invalid storage"},
      // The table's end marker is never a result.
      {2060061, "Unknown Error"},
      {2060000, "Unknown Error"},
      {-1, "Unknown Error"},
  };
  for (const Case &c : cases) EXPECT_STREQ(getStsErrStr(c.code), c.text) << c.code;
  // Checks only that each of the 60 codes has a text of its own kind; a wrong but present text
  // passes here unless the table above lists that code.
  for (int code = 2060001; code <= 2060060; ++code)
    EXPECT_STRNE(getStsErrStr(code), "Unknown Error") << code;
}

// A status from 0x21e00000 to 0x21e003fe keeps its low bits as an offset from 2060000: 0x21e00026
// has offset 0x26, which is 38, giving 2060038. The cases at 0x3ff and 0x400 pin the upper edge,
// where that arithmetic stops and fixed results take over.
TEST(StsMapping, ApplianceStatus) {
  struct Case {
    int status, sts;
  } cases[] = {
      {0x21e00026, 2060038}, {0x21e00001, 2060001}, {0x21e003fe, 2060000 + 0x3fe},
      {0x21e00000, 2060000}, {0x21e003ff, 2060022}, {0x21e00400, 2060012},
      {2, 2060029},          {3, 2060029},          {1, 2060022},
      {-1, 2060022},
  };
  // A failure prints the status in decimal, so 0x21e00026 shows up as 568328230.
  for (const Case &c : cases) EXPECT_EQ(ostServerErrortoStsErr(c.status), c.sts) << c.status;
}

// The two maps are not exact inverses. Library codes 19 and 57 both become 2060019, which goes
// back to 19, so 57 does not survive a round trip.
TEST(StsMapping, OstLibraryCodesBothWays) {
  const std::map<int, int> lib_to_sts = {{14, 2060014}, {17, 2060017}, {19, 2060019},
                                         {20, 2060023}, {31, 2060031}, {56, 2060001},
                                         {57, 2060019}, {58, 2060016}};
  // The sweep goes past both ends of the map so that unlisted codes are tested too. Zero is
  // unlisted and gives 2060022, not success.
  for (int c = -2; c <= 70; ++c) {
    auto it = lib_to_sts.find(c);
    EXPECT_EQ(ostLibErrToStsErr(c), it == lib_to_sts.end() ? 2060022 : it->second) << c;
  }
  const std::map<int, int> sts_to_lib = {{2060001, 56}, {2060014, 14}, {2060016, 58},
                                         {2060017, 17}, {2060019, 19}, {2060023, 20},
                                         {2060031, 31}};
  for (int s = 2059999; s <= 2060062; ++s) {
    auto it = sts_to_lib.find(s);
    EXPECT_EQ(stsErrToOstLibErr(s), it == sts_to_lib.end() ? 22 : it->second) << s;
  }
  // Zero lies outside the sweep above, so it needs its own check: success has no library code and
  // gets the fallback 22.
  EXPECT_EQ(stsErrToOstLibErr(0), 22);
}

// Zero stays zero here, unlike in the library code maps above; an errno without an entry gives
// 2060022.
TEST(StsMapping, Errno) {
  const std::map<int, int> known = {{0, 0},             {EPERM, 2060037}, {ENOENT, 2060001},
                                    {ENXIO, 2060038},   {ENOMEM, 2060002}, {EACCES, 2060037},
                                    {EBUSY, 2060005},   {EEXIST, 2060006}, {EINVAL, 2060001}};
  for (int e = -1; e <= 140; ++e) {
    auto it = known.find(e);
    EXPECT_EQ(errnoToStsErr(e), it == known.end() ? 2060022 : it->second) << e;
  }
}

// The fallback here is 2060017, not 2060022, so codes that do map to 2060022 must be listed.
TEST(StsMapping, LibraryCodesCoverEveryFamily) {
  const std::map<int, int> expect = {
      {0, 0},
      {DM_ERR_INVALID_ARGS, 2060001},
      {DM_ERR_INVALID_LEN, 2060014}, {DM_ERR_NOSESS, 2060014}, {DM_ERR_PAGESZ, 2060014},
      {DM_ERR_BADMSG, 2060014}, {DM_ERR_BADFILE, 2060014}, {DM_ERR_NOMSG, 2060014},
      {DM_ERR_AIO, 2060014}, {XCOMM_ERR_CLOSED, 2060014}, {XCOMM_ERR_VERSION, 2060014},
      {XCOMM_ERR_NEGOTIATE, 2060014}, {XCOMM_ERR_DROPPED, 2060014}, {XCOMM_ERR_RCV, 2060014},
      {XCOMM_ERR_SEND, 2060014}, {XCOMM_ERR_NOMSG, 2060014}, {XCOMM_ERR_SEQ, 2060014},
      {XCOMM_ERR_BADMSG, 2060014}, {XCOMM_ERR_FD, 2060014}, {XCOMM_ERR_TIMEOUT, 2060014},
      {XCOMM_ERR_INTR, 2060014}, {XCOMM_ERR_BADSEL, 2060014}, {XCOMM_ERR_LISTEN, 2060014},
      {XCOMM_ERR_NAME, 2060014}, {XCOMM_ERR_SOCKET, 2060014}, {-604, 2060014},
      {DM_ERR_NOSPC, 2060031}, {FILE_ERR_NOSPC, 2060031},
      {DM_ERR_PERM, 2060037},
      {DM_ERR_NOFILES, 2060013}, {FILE_ERR_NOFILE, 2060013},
      {DM_ERR_NOPAGE, 2060002}, {DM_ERR_NOMEM, 2060002}, {XCOMM_ERR_NOMEM, 2060002},
      {PCACHE_ERR_NOPAGE, 2060002}, {PCACHE_ERR_NOMEM, 2060002}, {FILE_ERR_NOMEM, 2060002},
      {-729, 2060023}, {XCOMM_ERR_CONN, 2060023},
      {XCOMM_ERR_DOS_ATTACK, 2060005}, {XCOMM_ERR_BUSY, 2060005},
      {XCOMM_ERR_AUTH, 2060029},
      {XCOMM_ERR_ACCEPT, 2060019}, {XCOMM_ERR_BIND, 2060019}, {XCOMM_ERR_SOCKOPT, 2060019},
      {XCOMM_ERR_NOSUP, 2060016},
      {XCOMM_ERR_NOCONN, 2060020},
      {XCOMM_ERR_ENDP, 2060022}, {PCACHE_ERR_PGSTATE, 2060022},
  };
  // Only keys from -900 to 5 are checked; an entry outside that range would be ignored without a
  // failure, so widen the loop when adding one.
  for (int c = -900; c <= 5; ++c) {
    auto it = expect.find(c);
    EXPECT_EQ(libErrToStsErr(c), it == expect.end() ? 2060017 : it->second) << c;
  }
}

// An empty token is a valid result; only a null return means the input is used up. The last token
// sets p to null, and the call after it returns null.
TEST(OstStrSep, TokensIncludingEmptyOnes) {
  char text[] = "alpha::beta";
  char *p = text;
  EXPECT_STREQ(ostStrSep(&p, ":"), "alpha");
  EXPECT_STREQ(ostStrSep(&p, ":"), "");
  EXPECT_STREQ(ostStrSep(&p, ":"), "beta");
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(ostStrSep(&p, ":"), nullptr);

  // The second argument is a set of separators, not a sequence: the colon ends the first token and
  // the underscore the second.
  char mixed[] = "Orvik:ss_host";
  p = mixed;
  EXPECT_STREQ(ostStrSep(&p, ":_"), "Orvik");
  EXPECT_STREQ(ostStrSep(&p, ":_"), "ss");
  EXPECT_STREQ(ostStrSep(&p, ":_"), "host");
  EXPECT_EQ(ostStrSep(nullptr, ":"), nullptr);
}

}  // namespace
