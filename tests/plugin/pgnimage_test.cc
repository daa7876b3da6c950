// Data-mover sessions of images: one session of a server handle serves every
// image, except that an image needing TLS never travels over a plain one (it
// replaces an idle plain session, or fails while other images use it); the
// image-flag texts; the name checks that keep names out of other paths.
// The TLS case runs the plug-in in a mount namespace whose "/usr/Orvik"
// holds the client certificates (root).
#include "plugin/pgnimage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/dm.h"
#include "plugin/ost_conf.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnserver.h"
#include "plugin/sandbox.h"
#include "tests/support/appliance_proc.h"
#include "tests/support/test_certs.h"

namespace {

TEST(ImageFlags, TextNamesEveryFlagAndTheRest) {
  char buf[1024];
  EXPECT_STREQ("NONE", pgnFlagsToText(0, buf));
  EXPECT_STREQ("OST_IMG_FLAG_HYBRID | OST_IMG_FLAG_ENCRYPTION | OST_IMG_FLAG_DM_FALLBACK",
               pgnFlagsToText(0x103, buf));
  EXPECT_STREQ("OST_IMG_FLAG_DM_ENCRYPTION | UNKNOWN (0x10010)", pgnFlagsToText(0x10090, buf));
}

TEST(ImageNames, PathBreakingNamesAreRefused) {
  struct Case {
    const char *lsu, *base, *date;
    bool ok;
  } cases[] = {
      {"L1", "img", "20000101", true}, {"L1", "img", "", true},
      {"", "img", "1", false},         {"L1", "", "1", false},
      {"L/1", "img", "1", false},      {"L1", "a/b", "1", false},
      {"L1", "img", "../x", false},    {"..", "img", "1", false},
      {"L1", "a..b", "1", false},      {"L1", "a\\b", "1", false},
  };
  for (const Case &c : cases) {
    PgnImageDef d;
    memset(&d, 0, sizeof d);
    snprintf(d.basename, sizeof d.basename, "%s", c.base);
    snprintf(d.date, sizeof d.date, "%s", c.date);
    EXPECT_EQ(c.ok, pgnImageNamesValid(c.lsu, &d)) << c.lsu << " " << c.base << " " << c.date;
  }
  PgnImageDef unterminated;
  memset(&unterminated, 'a', sizeof unterminated);
  EXPECT_FALSE(pgnImageNamesValid("L1", &unterminated));
}

TEST(ImageRecords, V11FormsCarryTheV9Fields) {
  PgnImageDef d;
  memset(&d, 0, sizeof d);
  strcpy(d.basename, "base");
  strcpy(d.date, "d1");
  strcpy(d.short_text, "s");
  d.value_a = 7;
  PgnImageDefV11 v;
  memset(&v, 0x55, sizeof v);
  pgnImageDefToV10(&d, &v);
  EXPECT_EQ(7u, v.version);
  EXPECT_STREQ("base", v.basename);
  EXPECT_EQ(7u, v.value_a);
  EXPECT_EQ(0, v.tail_text3[0]);
  PgnImageDef back;
  pgnImageDefFromV10(&v, &back);
  EXPECT_EQ(0, memcmp(&d, &back, sizeof d));
}

// Certificate sets for the appliance and the client (make-test-certs.sh).
std::string certs() { return orvik_test::test_cert_sets(); }

// In the child: 0 when every step went as expected, else the number of the
// step that did not (the child exits, so nothing needs undoing then).
int tlsSessions(const std::string &serverName) {
  setenv("ORVIK_PLUGIN_LOG", "disable", 1);
  setenv("ORVIK_PLUGIN_CONFIG", "/nonexistent/orvik-test.conf", 1);
  PgnApiRecord api = {};
  if (stspi_init(PGN_API_V11, "", &api) != STS_OK) return 1;
  ostSettings = ostSettingsDefaults;
  ostSettings.IO_PATH = OST_IO_PATH_DM;
  PgnSession session = {};
  PgnCredential cred = {};
  OstServerHandle *sh = nullptr;
  if (pgn_open_server(&session, serverName.c_str(), &cred, nullptr, &sh, nullptr) != STS_OK)
    return 2;
  auto isTls = [&] { return sh->dm_session && (sh->dm_session->flags & DMC_TLS); };
  // Plain first, then an image that needs TLS: the idle plain session goes.
  if (ostDmSession(sh, 0, 0, OST_TRANSPORT_DM) != STS_OK || !sh->dm_session || isTls()) return 3;
  if (ostDmSession(sh, 0, 1, OST_TRANSPORT_DM) != STS_OK || !isTls()) return 4;
  // A plain image may use the TLS session.
  dm_client_t *tls = sh->dm_session;
  if (ostDmSession(sh, 0, 0, OST_TRANSPORT_DM) != STS_OK || sh->dm_session != tls) return 5;
  // A plain session with a file open is kept and the TLS image fails.
  dm_shutdown(sh->dm_session);
  sh->dm_session = nullptr;
  if (ostDmSession(sh, 0, 0, OST_TRANSPORT_DM) != STS_OK) return 6;
  int err = 0;
  dm_file_t *f = dm_open(sh->dm_session, "s_h/L1/busy.img", O_RDWR | O_CREAT, &err);
  if (!f) return 7;
  dm_client_t *plain = sh->dm_session;
  if (ostDmSession(sh, 0, 1, OST_TRANSPORT_DM) != STS_EBUSY || sh->dm_session != plain) return 8;
  dm_close(f);
  if (pgn_close_server(sh) != STS_OK) return 9;
  return stspi_terminate_v9() == STS_OK ? 0 : 10;
}

TEST(ImageDmSession, AnImageNeedingTlsNeverUsesAPlainSession) {
  if (!sandbox::haveRoot()) ORVIK_MISSING("needs root for the mount namespace");
  if (certs().empty()) ORVIK_MISSING("no openssl");
  orvik_test::appliance_proc app({"--lsu", "L1", "--tls-dir", certs() + "/server"});
  sandbox::Sandbox sb;
  std::string cmd = "cp '" + certs() + "'/client/*.pem '" + sb.root() + "/orvik/'";
  ASSERT_EQ(0, system(cmd.c_str()));
  std::string name = "Orvik:s:" + app.addr;
  EXPECT_EQ(0, sb.run([&] { return tlsSessions(name); }));
}

}  // namespace
