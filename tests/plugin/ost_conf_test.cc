// The configuration reader: each line's effect on the settings and on the
// data-mover options, the file reader's line handling and the path choice.
// (The lines it logs are checked in log_test, which can see the log.)
#include "plugin/ost_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/dm_opts.h"
#include "plugin/log.h"
#include "plugin/sandbox.h"

namespace {

// Reads the option back from the data mover, which shows whether a parsed line was really handed
// on. A failed read marks the test as failed and yields 0.
int32_t sockOpt(int opt) {
  int32_t v = 0;
  EXPECT_EQ(dm_get_opts(opt, &v, sizeof v), 0);
  return v;
}

void setSockOpt(int opt, int32_t v) { ASSERT_EQ(dm_set_opts(opt, &v, sizeof v), 0); }

// The settings, the log level and the data-mover options are process-wide, so they are put back
// both before and after each test; otherwise one test's lines would leak into the next.
class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Static and separate from SetUp so that a test can also call it between the rows of a table.
  static void reset() {
    ostSettings = ostSettingsDefaults;
    // The level lives outside ostSettings. After -1 it reads as OST_LOG_ERROR, which
    // KeysWithoutEffectChangeNothing relies on.
    ostSetLogLevel(-1);
    set_comp_data_chksums(0);
    set_dm_client_read_ahead(16);
    // The data-mover options are not part of ostSettings either, so copying the defaults does not
    // restore them. 5242880 is 5 MiB; -1 is what the keep-alive tests expect to find after a
    // refused value.
    setSockOpt(DM_OPT_RCVBUF, 5242880);
    for (int opt : {DM_OPT_KEEPIDLE, DM_OPT_KEEPCNT, DM_OPT_KEEPINTVL}) setSockOpt(opt, -1);
  }
};

// A threshold of 0 MiB or one whose byte count does not fit 32 bits would
// make copy-extent divide by zero or send zero-byte requests: such values
// put the default back, whatever an earlier line set.
TEST_F(ConfTest, OpdupMbytesOutOfRangeFallsBackToDefault) {
  // 4096 MiB is exactly 2^32 bytes, the first size that no longer fits, while 4095 is accepted in
  // LinesChangeSettings. 4294967297 is 2^32 + 1 and would turn into a plausible 1 if it were cut
  // to 32 bits before the check.
  for (const char *line : {"OPDUP_MBYTES=\n", "OPDUP_MBYTES=0\n", "OPDUP_MBYTES=junk\n",
                           "OPDUP_MBYTES=4096\n", "OPDUP_MBYTES=-1\n",
                           "OPDUP_MBYTES=4294967297\n"}) {
    // Starting from 7, neither the default nor a value in the lines, separates "put back to the
    // default" from "left alone".
    ostSettings.OPDUP_MBYTES = 7;
    ost_parse_line(line);
    EXPECT_EQ(ostSettings.OPDUP_MBYTES, 1024u) << line;
  }
}

// Numbers are read as 64-bit and kept or handed on in 32 bits: one that does
// not fit is a bad value (the setting's default, whatever an earlier line
// set; an option is not handed on) instead of wrapping.  LOG_FILE_LIMIT
// leaves room for the rotation's LOG_FILE_LIMIT + 1.
TEST_F(ConfTest, NumbersBeyondTheirThirtyTwoBitsAreBadValues) {
  struct Case {
    const char *line;
    // A pointer to member lets one loop set, parse and check a different setting in each row.
    uint32_t OstSettings::*field;
    long long expect;
  };
  // Several values would wrap into something acceptable: 4295000064 is 2^32 + 32768, and 32768 is
  // a valid LOG_LIMIT, so the range check has to come before narrowing. LOG_FILE_LIMIT stops at
  // 4294967294, since one more would make its + 1 wrap to 0, whereas OPDUP_TIMEOUT takes
  // 4294967295. The ADMIN_ALERT_TIME value does not even fit in 64 bits.
  const Case cases[] = {
      {"LOG_FILE_LIMIT=4294967296\n", &OstSettings::LOG_FILE_LIMIT, 10},
      {"LOG_FILE_LIMIT=4294967295\n", &OstSettings::LOG_FILE_LIMIT, 10},
      {"LOG_FILE_LIMIT=4294967294\n", &OstSettings::LOG_FILE_LIMIT, 4294967294LL},
      {"OPDUP_TIMEOUT=4294967296\n", &OstSettings::OPDUP_TIMEOUT, 43200},
      {"OPDUP_TIMEOUT=4294967295\n", &OstSettings::OPDUP_TIMEOUT, 4294967295LL},
      {"DATA_CONNECTION_BUSY_TIMEOUT=4294967297\n",
       &OstSettings::DATA_CONNECTION_BUSY_TIMEOUT, 300},
      {"RECONNECT_ALLOWED=-1\n", &OstSettings::RECONNECT_ALLOWED, 60},
      {"ADMIN_ALERT_TIME=99999999999999999999\n", &OstSettings::ADMIN_ALERT_TIME, 300},
      {"ADMIN_ALERT_LIMIT=4294967296\n", &OstSettings::ADMIN_ALERT_LIMIT, 1},
      {"LEGACY_BACKUP_OPT=-4294967286\n", &OstSettings::LEGACY_BACKUP_OPT, 10},
      {"LOG_LIMIT=4295000064\n", &OstSettings::LOG_LIMIT, 104857600},
  };
  for (const Case &c : cases) {
    ostSettings.*c.field = 7;
    ost_parse_line(c.line);
    EXPECT_EQ(ostSettings.*c.field, c.expect) << c.line;
  }
  ostSettings.IO_PATH = 2;
  // Cut to 32 bits this would be 1, a valid path; the expected 4 is the default, not the 2 set
  // before.
  ost_parse_line("IO_PATH=4294967297\n");
  EXPECT_EQ(ostSettings.IO_PATH, 4);
  // Options are not reset by a bad value: the buffer size keeps what reset() handed over.
  ost_parse_line("TCP_RCVBUF=4294967296\n");
  EXPECT_EQ(sockOpt(DM_OPT_RCVBUF), 5242880);
  ost_parse_line("COMP_DATA_CHECKSUMS=4294967297\n");
  EXPECT_EQ(get_comp_data_chksums(), 0);
}

// Each row starts from the defaults, so a row that expects the default shows that the line was
// refused or ignored.
TEST_F(ConfTest, LinesChangeSettings) {
  struct Case {
    const char *line;
    // A function rather than a pointer to member, because some values are read from ostSettings
    // and others through getters of the data mover or the log. It runs after the line is parsed.
    std::function<long long()> read;
    long long expect;
  };
  auto io = [] { return (long long)ostSettings.IO_PATH; };
  // The accepted range starts at 32768; 32767 and 2147483648, which is 2^31, both give back the
  // default of 104857600 (100 MiB).
  auto logLimit = [] { return (long long)ostSettings.LOG_LIMIT; };
  // The line gives MiB and the setting holds bytes, with a ceiling of 30: 3 becomes 3145728, while
  // 31 and 40 are lowered to 30 MiB, 31457280. A negative number becomes 0.
  auto wcache = [] { return (long long)ostSettings.LOXEN_WRITE_CACHE_SIZE; };
  auto rcache = [] { return (long long)ostSettings.LOXEN_READ_CACHE_SIZE; };
  // A number ends at the first character that is not a digit, so "2abc" reads as 2 and trailing
  // words do no harm. Blanks around the key and the "=" are skipped, but the letter case of a key
  // matters, unlike that of a level name.
  const Case cases[] = {
      {"IO_PATH=5\n", io, 4},
      {"IO_PATH=0\n", io, 4},
      {"IO_PATH=1\n", io, 1},
      {"IO_PATH =  2\n", io, 2},
      {"   IO_PATH\t=\t3 trailing words\n", io, 3},
      {"IO_PATH=2abc\n", io, 2},
      {"IO_PATHS=1\n", io, 1},  // compared over the known key's length
      {"IO_PAT=1\n", io, 4},
      {"io_path=1\n", io, 4},
      {"IO_PATH 1\n", io, 4},   // no "=": ignored
      {"LOG_LIMIT=32767\n", logLimit, 104857600},
      {"LOG_LIMIT=32768\n", logLimit, 32768},
      {"LOG_LIMIT=2147483648\n", logLimit, 104857600},
      {"LOG_FILE_LIMIT=0\n", [] { return (long long)ostSettings.LOG_FILE_LIMIT; }, 10},
      {"LOG_FILE_LIMIT=2\n", [] { return (long long)ostSettings.LOG_FILE_LIMIT; }, 2},
      {"LOXEN_WRITE_CACHE_SIZE=40\n", wcache, 31457280},
      {"LOXEN_WRITE_CACHE_SIZE=31\n", wcache, 31457280},
      {"LOXEN_WRITE_CACHE_SIZE=30\n", wcache, 31457280},
      {"LOXEN_WRITE_CACHE_SIZE=3\n", wcache, 3 * 1048576},
      {"LOXEN_WRITE_CACHE_SIZE=-1\n", wcache, 0},
      {"LOXEN_READ_CACHE_SIZE=1\n", rcache, 1048576},
      {"LOXEN_SERVER_READ_BUFFERED=7\n",
       [] { return (long long)ostSettings.LOXEN_SERVER_READ_BUFFERED; }, 1},
      {"LOXEN_SERVER_READ_BUFFERED=0\n",
       [] { return (long long)ostSettings.LOXEN_SERVER_READ_BUFFERED; }, 0},
      {"OPDUP_MBYTES=4095\n", [] { return (long long)ostSettings.OPDUP_MBYTES; }, 4095},
      {"OPDUP_MBYTES=1\n", [] { return (long long)ostSettings.OPDUP_MBYTES; }, 1},
      {"OPDUP_TIMEOUT=-5\n", [] { return (long long)ostSettings.OPDUP_TIMEOUT; }, 43200},
      {"OPDUP_TIMEOUT=60\n", [] { return (long long)ostSettings.OPDUP_TIMEOUT; }, 60},
      {"LOXEN_ENCRYPTION=2\n", [] { return (long long)ostSettings.LOXEN_ENCRYPTION; }, 1},
      {"LOXEN_ENCRYPTION=0\n", [] { return (long long)ostSettings.LOXEN_ENCRYPTION; }, 0},
      {"ENCRYPTION_REQUIRED=1\n", [] { return (long long)ostSettings.ENCRYPTION_REQUIRED; }, 1},
      {"USE_POLL=9\n", [] { return (long long)ostSettings.USE_POLL; }, 1},
      {"WYXCOPY_TERNIX_23=3\n", [] { return (long long)ostSettings.WYXCOPY_TERNIX_23; }, 1},
      {"RECONNECT_ALLOWED=5\n", [] { return (long long)ostSettings.RECONNECT_ALLOWED; }, 5},
      {"ADMIN_ALERT_LIMIT=4\n", [] { return (long long)ostSettings.ADMIN_ALERT_LIMIT; }, 4},
      {"LEGACY_BACKUP_OPT=0\n", [] { return (long long)ostSettings.LEGACY_BACKUP_OPT; }, 0},
      {"DATA_CONNECTION_BUSY_TIMEOUT=9\n",
       [] { return (long long)ostSettings.DATA_CONNECTION_BUSY_TIMEOUT; }, 9},
      // Handed on to the data mover, not kept here.
      {"TCP_NODELAY=5\n", [] { return (long long)sockOpt(DM_OPT_NODELAY); }, 1},
      {"TCP_RCVBUF=65536\n", [] { return (long long)sockOpt(DM_OPT_RCVBUF); }, 65536},
      {"TCP_KEEPCNT=0\n", [] { return (long long)sockOpt(DM_OPT_KEEPCNT); }, -1},
      {"TCP_KEEPCNT=4\n", [] { return (long long)sockOpt(DM_OPT_KEEPCNT); }, 4},
      {"TCP_KEEPIDLE=276447\n", [] { return (long long)sockOpt(DM_OPT_KEEPIDLE); }, -1},
      {"TCP_KEEPIDLE=276446\n", [] { return (long long)sockOpt(DM_OPT_KEEPIDLE); }, 276446},
      {"TCP_KEEPINTVL=30\n", [] { return (long long)sockOpt(DM_OPT_KEEPINTVL); }, 30},
      {"COMP_DATA_CHECKSUMS=0\n", [] { return (long long)get_comp_data_chksums(); }, 0},
      {"COMP_DATA_CHECKSUMS=2\n", [] { return (long long)get_comp_data_chksums(); }, 2},
      {"DMC_READ_AHEAD_SIZE_MB=33\n", [] { return (long long)get_dm_read_ahead_value(); }, 16},
      {"DMC_READ_AHEAD_SIZE_MB=0\n", [] { return (long long)get_dm_read_ahead_value(); }, 0},
      {"DEBUG_LEVEL=TRACE\n", [] { return (long long)ostGetLogLevel(); }, 8},
      {"DEBUG_LEVEL=INFO  \n", [] { return (long long)ostGetLogLevel(); }, 6},
      {"DEBUG_LEVEL=LOUD\n", [] { return (long long)ostGetLogLevel(); }, 3},
      // Level names in any letter case, as the Windows build always took them.
      {"DEBUG_LEVEL=tRaCe\n", [] { return (long long)ostGetLogLevel(); }, 8},
      {"DEBUG_LEVEL=warning\n", [] { return (long long)ostGetLogLevel(); }, 4},
      {"DEBUG_LEVEL=TRACES\n", [] { return (long long)ostGetLogLevel(); }, 3},
  };
  for (const Case &c : cases) {
    // Without this, a refused line would show the previous row's value instead of the default.
    reset();
    ost_parse_line(c.line);
    EXPECT_EQ(c.read(), c.expect) << c.line;
  }
}

// Covers unknown keys, known-looking keys that have no effect, comments after leading blanks,
// blank lines and an empty key.
TEST_F(ConfTest, KeysWithoutEffectChangeNothing) {
  for (const char *line : {"LOG_LEVEL=9\n", "LOG_PATH=/x\n", "MNT_TIMEOUT=3\n",
                           "WSA_MAJOR_VERSION=2\n", "NO_SUCH_KEY=1\n", "   # IO_PATH=1\n",
                           "\n", "   \t \n", "=\n"}) {
    ost_parse_line(line);
    // Comparing the whole struct catches a line that changes some unrelated setting. There is no
    // reset between the lines, so an earlier change would show up in later ones too.
    EXPECT_EQ(memcmp(&ostSettings, &ostSettingsDefaults, sizeof ostSettings), 0) << line;
  }
  // The level is not in the struct and needs its own check; LOG_LEVEL=9 must not act like
  // DEBUG_LEVEL.
  EXPECT_EQ(ostGetLogLevel(), OST_LOG_ERROR);
}

TEST_F(ConfTest, FileSkipsCommentsAndCutsLongLines) {
  char path[] = "/tmp/orvik-conf-XXXXXX";
  // Only a unique name is needed from mkstemp; the descriptor is closed and the content is written
  // by path afterwards.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The long line's second piece starts with "IO_PATH=1" exactly at
  // character 127 and is taken as a line of its own.
  std::string filler = "LEGACY_BACKUP_OPT=7" + std::string(126 - 19, ' ');
  // The filler is 19 characters of setting plus 107 blanks, 126 in all, so IO_PATH begins at the
  // 127th. The blanks also show that the first piece still parses as 7.
  sandbox::writeFile(path,
                     "# OPDUP_MBYTES=1\n"
                     "; OPDUP_MBYTES=2\n"
                     "OPDUP_TIMEOUT=77\n"
                     "\n" +
                         filler + "IO_PATH=1\n" + "USE_POLL=1");  // no final newline
  EXPECT_EQ(ost_read_conf_file(path), 0);
  // Still the default, so neither "#" nor ";" lines were taken as settings.
  EXPECT_EQ(ostSettings.OPDUP_MBYTES, 1024u);
  EXPECT_EQ(ostSettings.OPDUP_TIMEOUT, 77u);
  EXPECT_EQ(ostSettings.LEGACY_BACKUP_OPT, 7u);
  EXPECT_EQ(ostSettings.IO_PATH, 1);
  // The last line counts even though the file ends without a newline.
  EXPECT_EQ(ostSettings.USE_POLL, 1u);
  unlink(path);
  // The file is gone by now; a file that cannot be opened returns 1, where a successful read
  // returned 0.
  EXPECT_EQ(ost_read_conf_file(path), 1);
  EXPECT_EQ(ost_read_conf_file("/tmp"), 1);  // a directory reads with an error
}

TEST_F(ConfTest, PathFromTheEnvironmentMustBeAbsolute) {
  const char *old = getenv("ORVIK_PLUGIN_CONFIG");
  // Copied at once because setenv and unsetenv may invalidate the pointer from getenv. Afterwards
  // old only tells whether the variable was set.
  std::string saved = old ? old : "";
  unsetenv("ORVIK_PLUGIN_CONFIG");
  EXPECT_STREQ(ostConfigPath(), "/usr/Orvik/OrvikPlugin.conf");
  setenv("ORVIK_PLUGIN_CONFIG", "/etc/orvik.conf", 1);
  EXPECT_STREQ(ostConfigPath(), "/etc/orvik.conf");
  setenv("ORVIK_PLUGIN_CONFIG", "relative/orvik.conf", 1);
  EXPECT_STREQ(ostConfigPath(), "/usr/Orvik/OrvikPlugin.conf");
  // The slash and 4094 letters make 4095 characters, one too many, so the default path is used.
  // With 4093 letters the length is 4094 and the path is accepted whole.
  setenv("ORVIK_PLUGIN_CONFIG", ("/" + std::string(4094, 'a')).c_str(), 1);
  EXPECT_STREQ(ostConfigPath(), "/usr/Orvik/OrvikPlugin.conf");
  setenv("ORVIK_PLUGIN_CONFIG", ("/" + std::string(4093, 'a')).c_str(), 1);
  EXPECT_EQ(strlen(ostConfigPath()), 4094u);
  // Puts the caller's environment back, keeping "unset" apart from "set but empty". The checks
  // above are EXPECTs, so a failing one does not skip this.
  if (old)
    setenv("ORVIK_PLUGIN_CONFIG", saved.c_str(), 1);
  else
    unsetenv("ORVIK_PLUGIN_CONFIG");
}

// The valid numbers are 1 to 4, matching what IO_PATH accepts; 0 and 5 lie just outside and must
// give a printable name rather than a null pointer.
TEST(IoPathName, Names) {
  EXPECT_STREQ(ioPathName(1), "DM");
  EXPECT_STREQ(ioPathName(2), "NAS");
  EXPECT_STREQ(ioPathName(3), "DM-NAS");
  EXPECT_STREQ(ioPathName(4), "LOXEN");
  EXPECT_STREQ(ioPathName(0), "Unknown");
  EXPECT_STREQ(ioPathName(5), "Unknown");
}

}  // namespace
