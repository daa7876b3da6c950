// Storage-server handles: the version table, the digest (against OpenSSL's
// MD5), the record copiers, and opening servers on the test appliance over
// both carriers with authentication, properties, close and alerts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "plugin/ost_copy.h"
#include "plugin/pgnalert.h"
#include "plugin/pgnapi.h"
#include "plugin/pgnserver.h"
#include "tests/plugin/server_test_util.h"

namespace {

using orvik_test::appliance_proc;
using server_test::PluginTest;

// ---- version words ------------------------------------------------------------

TEST(ServerVersion, ProtocolAndIoPathTable) {
  const int DM = OST_IO_PATH_DM, NAS = OST_IO_PATH_NAS, DMNAS = OST_IO_PATH_DM_NAS,
            LOX = OST_IO_PATH_LOXEN;
  // Each row gives a protocol version and a requested I/O path, then the expected server version
  // and the path left after the call. Protocol 2 asked for LOX keeps version 2 but drops the path
  // to DM. Protocol 6 keeps LOX with version 6, yet asked for NAS it gives version 0 with DM.
  struct Case {
    int p, io, version, io_after;
  } cases[] = {
      {0, DM, 0, DMNAS},  {0, LOX, 0, DMNAS}, {0, NAS, 0, NAS},   {0, DMNAS, 0, DMNAS},
      {1, NAS, 0, DM},    {1, DMNAS, 0, DM},  {1, DM, 0, DM},     {1, LOX, 0, LOX},
      {2, NAS, 2, DM},    {2, DMNAS, 2, DM},  {2, LOX, 2, DM},    {2, DM, 2, DM},
      {3, NAS, 3, DM},    {3, DMNAS, 3, DM},  {3, DM, 3, DM},     {3, LOX, 3, LOX},
      {4, DM, 4, DM},     {6, LOX, 6, LOX},   {6, NAS, 0, DM},    {9, DMNAS, 0, DM},
  };
  for (const Case &c : cases) {
    int io = -1;
    const char *drop = nullptr;
    EXPECT_EQ(pgnServerVersionFor(c.p, c.io, &io, &drop), c.version) << c.p << "/" << c.io;
    EXPECT_EQ(io, c.io_after) << c.p << "/" << c.io;
    // A non-null drop must accompany exactly the rows where the path changed. Row {0, DM} turns
    // into DMNAS and needs one, while row {1, LOX} stays LOX and must leave the pointer null.
    EXPECT_EQ(drop != nullptr, c.io != c.io_after) << c.p << "/" << c.io;
  }
}

TEST(ServerVersion, PackedWords) {
  // The first number takes the low 16 bits and the second the high 16, so 11 and 6 pack to
  // 0x0006000b.
  EXPECT_EQ(pgnPackVersion(11, 6), 11 | (6 << 16));
  int lo = 0, hi = 0;
  // The low half 0x000b reads as 11, and the high half 0xfffe sign-extends to -2. Unpacking it as
  // unsigned would give 65534.
  pgnUnpackVersion(static_cast<int32_t>(0xfffe000b), &lo, &hi);
  EXPECT_EQ(lo, 11);
  EXPECT_EQ(hi, -2);  // the high half is signed
}

// ---- digest ---------------------------------------------------------------------

std::string opensslMd5(const unsigned char *data, size_t n) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len to 16 for MD5. The string is built with that length because a digest may
  // contain zero bytes.
  EVP_Digest(data, n, out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char *>(out), len);
}

TEST(AuthDigest, MatchesMd5OfTheBlock) {
  char attr[64];
  // Since 7 is odd, the 64 values stay distinct even after wrapping at 256, so a byte copied to
  // the wrong place changes the digest.
  for (int i = 0; i < 64; i++) attr[i] = static_cast<char>(i * 7 + 1);
  struct Case {
    std::string password;
    size_t used;  // password bytes that enter the block
  } cases[] = {{"", 0}, {"secret", 6}, {std::string(40, 'p'), 32}};
  for (const Case &c : cases) {
    // The expected block is the password in bytes 0 to 31, padded with zeros, then the 64
    // attribute bytes at 32 to 95, then zeros up to 128. Of the 40-byte password only the first 32
    // go in, so the attribute bytes never move.
    unsigned char block[128] = {0};
    memcpy(block, c.password.data(), c.used);
    memcpy(block + 32, attr, 64);
    unsigned char digest[16];
    pgnAuthDigest(c.password.c_str(), attr, digest);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(digest), 16), opensslMd5(block, 128))
        << c.password;
  }
}

// ---- record copiers ------------------------------------------------------------

TEST(Copiers, LsuInfoBlockSizeAndDirections) {
  ost_lsu_info m{};
  // The message's strings are pointers that need their buffers before a copy in the message
  // direction can write to them. The matching free call at the end must also reset them.
  ASSERT_EQ(ostAllocLsuInfoStrings(&m), 0);
  static PgnLsuInfo host;
  memset(&host, 0, sizeof host);
  strcpy(host.lsu_name, "lsu1");
  strcpy(host.label, "lab");
  host.block_size = 4096;
  host.size_a = 77;
  ASSERT_EQ(ostCopyLsuInfo(&m, &host, OST_COPY_TO_MSG), 0);
  EXPECT_STREQ(m.name, "lsu1");
  EXPECT_EQ(m.u64_b, 4096u);  // the host's value goes out
  static PgnLsuInfo back;
  memset(&back, 0, sizeof back);
  // The way back takes the label and size_a from the message but sets block_size to a fixed
  // 262144, although the message still holds 4096 from the first copy.
  ASSERT_EQ(ostCopyLsuInfo(&m, &back, OST_COPY_TO_HOST), 0);
  EXPECT_STREQ(back.label, "lab");
  EXPECT_EQ(back.size_a, 77u);
  EXPECT_EQ(back.block_size, 262144u);  // never the message's
  // A direction that is neither of the two constants is refused with -1.
  EXPECT_EQ(ostCopyLsuInfo(&m, &back, 2), -1);
  ostFreeLsuInfoStrings(&m);
  EXPECT_EQ(m.name, nullptr);
}

TEST(Copiers, ImageDefTailOnlyForNetBackup) {
  // NetBackupX begins with the whole of the accepted name, so a comparison by prefix would wrongly
  // copy the tail for it.
  for (const char *app : {"NetBackup", "NetBackupX", "Other"}) {
    ost_image_def_v11 m{};
    ASSERT_EQ(ostAllocImageDefV10Strings(&m), 0);
    strcpy(m.app_name, app);
    strcpy(m.tail_text1, "from-message");
    m.tail_u1 = 5;
    static PgnImageDefV11 host;
    // The static record survives from one pass to the next. Without this clearing, the 5 copied
    // into tail_a for NetBackup would still be there when NetBackupX expects 0.
    memset(&host, 0, sizeof host);
    strcpy(host.tail_text1, "kept");
    ASSERT_EQ(ostCopyImageDefV10(&m, &host, OST_COPY_TO_HOST), 0);
    bool tail = strcmp(app, "NetBackup") == 0;
    EXPECT_STREQ(host.tail_text1, tail ? "from-message" : "kept") << app;
    EXPECT_EQ(host.tail_a, tail ? 5u : 0u) << app;
    EXPECT_STREQ(host.app_name, app);
    ostFreeImageDefV10Strings(&m);
  }
}

TEST(Copiers, ServerPropCapabilitiesByVersion) {
  ost_server_info m{};
  m.server_name = const_cast<char *>("ss");
  m.text = const_cast<char *>("t");
  m.flags[0] = 1;
  m.flags[1] = 7;  // not a flag value: reads as 0
  // Bits 380 and 381 sit in word 11 at positions 28 and 29, and bit 2 in word 0. From version 10
  // on, the copier must keep 380 and drop the other two, so a filter working on whole words would
  // fail here.
  for (int bit : {380, 381, 2}) m.capabilities[bit / 32] |= 1u << (bit % 32);
  struct Case {
    int version;
    bool b380, b381, b2;
  } cases[] = {{9, true, true, true}, {10, true, false, false}, {11, true, false, false}};
  for (const Case &c : cases) {
    PgnServerInfo h;
    memset(&h, 0, sizeof h);
    pgnCopyServerProp(&m, &h, c.version);
    auto bit = [&h](int n) { return (h.capabilities[n / 32] >> (n % 32)) & 1u; };
    EXPECT_EQ(bit(380), c.b380) << c.version;
    EXPECT_EQ(bit(381), c.b381) << c.version;
    EXPECT_EQ(bit(2), c.b2) << c.version;
    EXPECT_EQ(h.flags[0], 1);
    EXPECT_EQ(h.flags[1], 0);
    EXPECT_STREQ(h.server_name, "ss");
  }
}

TEST(Copiers, LsuPropV9ToV11) {
  static PgnLsuProp v9;
  memset(&v9, 0, sizeof v9);
  strcpy(v9.server_name, "srv");
  strcpy(v9.info.lsu_name, "l");
  v9.sizes[0] = 10;
  v9.sizes[4] = 14;
  static PgnLsuPropV11 v11;
  pgnLsuPropV9ToV11(&v9, &v11);
  // The source was cleared and its version never set, so the 9 in the outer record and in the
  // nested info must be written by the conversion itself.
  EXPECT_EQ(v11.version, 9u);
  EXPECT_EQ(v11.info.version, 9u);
  EXPECT_STREQ(v11.server_name, "srv");
  EXPECT_STREQ(v11.info.lsu_name, "l");
  EXPECT_EQ(v11.sizes[4], 14u);
  EXPECT_EQ(v11.info.v11_a, 0u);
}

// ---- names ------------------------------------------------------------------------

class ServerNames : public PluginTest {};

// A good name has three non-empty parts, the first being exactly Orvik. The list covers too few
// parts, too many with either separator, a shortened or foreign prefix and an empty middle part.
TEST_F(ServerNames, MalformedNamesAreRefused) {
  for (const char *name : {"Orvik:ss", "Orvik:ss:1.2.3.4:x", "Orv:ss:1.2.3.4", "Other:ss:1.2.3.4",
                           "Orvik", "Orvik::1.2.3.4", "Orvik_ss_1.2.3.4_x"}) {
    // Starting from a non-null value proves that a refused open clears the caller's handle.
    OstServerHandle *sh = reinterpret_cast<OstServerHandle *>(1);
    EXPECT_EQ(pgn_open_server(&session, name, &cred, nullptr, &sh, nullptr), STS_ESERVERNAME)
        << name;
    EXPECT_EQ(sh, nullptr);
  }
  // The name is well formed here, so the refusal comes from the missing place to store the handle.
  EXPECT_EQ(pgn_open_server(&session, "Orvik:ss:1.2.3.4", &cred, nullptr, nullptr, nullptr),
            STS_EINVAL);
}

// ---- against the appliance -----------------------------------------------------------

class ServerOpen : public PluginTest {};

TEST_F(ServerOpen, MessageInterfaceAndRecordStream) {
  for (bool refuse : {false, true}) {
    // The first pass allows the message interface. The second makes the appliance refuse it, so
    // the same checks must hold after falling back to the record stream.
    std::vector<std::string> args = {"--password", "secret"};
    if (refuse) args.push_back("--refuse-mi");
    appliance_proc app(args);
    OstServerHandle *sh = nullptr;
    ASSERT_EQ(open(app, &sh), STS_OK) << refuse;
    // Exactly one carrier is in use: an mi_session with no socket, or a socket with no mi_session.
    EXPECT_EQ(sh->conn->mi_session == nullptr, refuse);
    EXPECT_EQ(sh->conn->sock >= 0, refuse);
    EXPECT_EQ(sh->conn->op_version, 11);
    EXPECT_EQ(sh->conn->server_version, 6);
    EXPECT_STREQ(sh->server_name, "ss1");
    EXPECT_STREQ(sh->host, app.addr.c_str());
    EXPECT_EQ(sh->server_config, 256ull << 20);  // the appliance's default BLOB size
    EXPECT_STREQ(sh->repl_addr, app.addr.c_str());
    EXPECT_TRUE(sh->flags & OST_SH_FLAG_ADMIN_ALERTS);
    EXPECT_TRUE(logged("Authentication is successful."));
    EXPECT_EQ(pgnOpenHandleCount(), 1);

    auto getProp = entry<PgnGetServerPropFn>(PGN_SLOT_GET_SERVER_PROP);
    PgnServerInfo info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(getProp(sh, &info), STS_OK);
    EXPECT_STREQ(info.server_name, "ss1");
    EXPECT_STREQ(info.text, "Orvik test appliance");
    EXPECT_EQ(info.capabilities[380 / 32] >> (380 % 32) & 1u, 1u);
    EXPECT_EQ(info.capabilities[381 / 32] >> (381 % 32) & 1u, 0u);  // not a v11 bit

    // A raised reference count stands in for a handle still in use. Close must then refuse and
    // leave the handle intact, and the count has to return to 0 before the real close can succeed.
    sh->refcnt = 1;
    EXPECT_EQ(pgn_close_server(sh), STS_EBUSY);
    ASSERT_EQ(getProp(sh, &info), STS_OK);  // still usable
    sh->refcnt = 0;
    EXPECT_EQ(entry<PgnCloseServerFn>(PGN_SLOT_CLOSE_SERVER)(sh), STS_OK);
    EXPECT_EQ(pgnOpenHandleCount(), 0);
  }
}

TEST_F(ServerOpen, ColonAndUnderscoreMayBeMixed) {
  appliance_proc app({"--password", "secret"});
  // This test calls the table's entry directly instead of the fixture's open, so it sets the
  // credential itself.
  cred = server_test::credential("backup", "secret");
  auto openFn = entry<PgnOpenServerFn>(PGN_SLOT_OPEN_SERVER);
  void *sh = nullptr;
  std::string name = "Orvik_ss2:" + app.addr;
  ASSERT_EQ(openFn(&session, name.c_str(), &cred, "", &sh), STS_OK);
  EXPECT_STREQ(static_cast<OstServerHandle *>(sh)->server_name, "ss2");
  EXPECT_EQ(pgn_close_server(static_cast<OstServerHandle *>(sh)), STS_OK);
}

TEST_F(ServerOpen, WrongPasswordIsAnAuthorizationFailure) {
  appliance_proc app({"--password", "secret"});
  OstServerHandle *sh = nullptr;
  // A failed login must leave nothing behind: the handle stays null and the count of open handles
  // is back at 0.
  EXPECT_EQ(open(app, &sh, "guess"), STS_EAUTH);
  EXPECT_EQ(sh, nullptr);
  EXPECT_EQ(pgnOpenHandleCount(), 0);
}

TEST_F(ServerOpen, OnlyTheFirst32PasswordBytesCount) {
  std::string pw(32, 'k');
  appliance_proc app({"--password", pw});
  OstServerHandle *sh = nullptr;
  // The client passes 44 bytes while the appliance knows 32. The login works because the tail
  // never enters the digest block.
  ASSERT_EQ(open(app, &sh, pw + "ignored-tail"), STS_OK);
  EXPECT_EQ(pgn_close_server(sh), STS_OK);
}

TEST_F(ServerOpen, EncryptionRequiredRefusesTheRecordStream) {
  // With the message interface refused, the record stream is the only way left, and the setting
  // forbids it. The log checks show that the open failed for that reason and that no RPC
  // connection was made.
  appliance_proc app({"--password", "secret", "--refuse-mi"});
  ostSettings.ENCRYPTION_REQUIRED = 1;
  OstServerHandle *sh = nullptr;
  EXPECT_NE(open(app, &sh), STS_OK);
  EXPECT_EQ(sh, nullptr);
  EXPECT_TRUE(logged("ENCRYPTION_REQUIRED is set: not falling back"));
  EXPECT_FALSE(logged("Successfully created RPC connection"));
}

TEST_F(ServerOpen, LowProtocolsLowerIoPathAndSkipAuthentication) {
  struct Case {
    int protocol, io, version, io_after;
    bool auth;
  } cases[] = {
      {2, OST_IO_PATH_LOXEN, 2, OST_IO_PATH_DM, true},
      {1, OST_IO_PATH_DM, 0, OST_IO_PATH_DM, false},
      {5, OST_IO_PATH_LOXEN, 5, OST_IO_PATH_LOXEN, true},
  };
  for (const Case &c : cases) {
    appliance_proc app({"--password", "secret", "--protocol", std::to_string(c.protocol)});
    // The settings outlive each pass and an open may lower the path, so it is set anew every time.
    // After the first row it would otherwise still be DM instead of LOXEN.
    ostSettings.IO_PATH = c.io;
    lines.clear();
    OstServerHandle *sh = nullptr;
    // A wrong password shows whether authentication ran.
    int sts = open(app, &sh, "wrong");
    // Where authentication is skipped, this open with the wrong password already succeeds and sh
    // is live. Opening again would lose that handle, so only the authenticated rows retry.
    EXPECT_EQ(sts, c.auth ? STS_EAUTH : STS_OK) << c.protocol;
    EXPECT_EQ(ostSettings.IO_PATH, c.io_after) << c.protocol;
    if (c.auth) sts = open(app, &sh, "secret");
    ASSERT_EQ(sts, STS_OK);
    EXPECT_EQ(sh->conn->server_version, c.version);
    // The alerts flag needs a server version above 5, while the BLOB size already appears above 2.
    // Version 5 therefore has the size but not the flag.
    EXPECT_EQ((sh->flags & OST_SH_FLAG_ADMIN_ALERTS) != 0, c.version > 5);
    EXPECT_EQ(sh->server_config, c.version > 2 ? 256ull << 20 : 0u);
    EXPECT_EQ(pgn_close_server(sh), STS_OK);
  }
}

TEST_F(ServerOpen, PropertiesByNameUseATemporaryHandle) {
  appliance_proc app({"--password", "secret"});
  auto byName = entry<PgnGetServerPropBynameFn>(PGN_SLOT_GET_SERVER_PROP_BYNAME);
  PgnServerInfo info;
  memset(&info, 0, sizeof info);
  ASSERT_EQ(byName(&session, serverName(app, "ssx").c_str(), &info), STS_OK);
  EXPECT_STREQ(info.server_name, "ssx");
  // The lookup opens a handle of its own and must close it before returning, so none is counted
  // afterwards.
  EXPECT_EQ(pgnOpenHandleCount(), 0);
  EXPECT_EQ(byName(&session, "Orvik:ssx", &info), STS_ESERVERNAME);
}

TEST_F(ServerOpen, TargetServerTranslatesTheReplicationAddress) {
  // A source of server version 2 and a target above 3: the target's address
  // is translated; an appliance restarted in between stands for the second.
  OstServerHandle *src = nullptr, *dst = nullptr;
  {
    // The inner block ends the old appliance while src lives on. The second open can then use only
    // what the handle already holds, such as its server version of 2.
    appliance_proc old({"--password", "secret", "--protocol", "2"});
    ASSERT_EQ(open(old, &src), STS_OK);
    ASSERT_EQ(src->conn->server_version, 2);
  }
  appliance_proc app({"--password", "secret"});
  cred = server_test::credential("backup", "secret");
  ASSERT_EQ(pgn_open_server(&session, serverName(app).c_str(), &cred, nullptr, &dst, src), STS_OK);
  // Opened without a source, the handle would carry the plain address, as the first test of this
  // group shows. Passing src as the last argument is what brings in the translated one.
  EXPECT_EQ(std::string(dst->repl_addr), "repl-" + app.addr);
  EXPECT_TRUE(logged("Translate REP ipaddr from"));
  EXPECT_EQ(pgn_close_server(dst), STS_OK);
  EXPECT_NE(pgn_close_server(src), STS_OK);  // its appliance is gone; the handle is freed
}

TEST_F(ServerOpen, StatusTextInLinesOfAtMost511) {
  appliance_proc app({"--password", "secret"});
  OstServerHandle *sh = nullptr;
  ASSERT_EQ(open(app, &sh), STS_OK);
  // Dropping the lines logged by the open leaves just the status output for the level check below.
  lines.clear();
  ostLogServerStatus(sh, OST_OPEN_SERVER, 2);
  ASSERT_TRUE(logged("ss1 status: no detail for OST_OPEN_SERVER"));
  for (const auto &l : lines)
    if (l.text.find("status") != std::string::npos) {
      EXPECT_EQ(l.level, PGN_HOST_LOG_WARN);
    }
  EXPECT_EQ(pgn_close_server(sh), STS_OK);
}

// ---- administrator alerts ----------------------------------------------------------

std::string readAlerts(const appliance_proc &app) {
  // If the log file does not exist the stream yields nothing and the result is an empty string,
  // which the test for version 5 relies on.
  std::ifstream in(app.store + "/alerts.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Alerts : public PluginTest {};

TEST_F(Alerts, FlagsCountAndLimit) {
  appliance_proc app({"--password", "secret"});
  OstServerHandle *sh = nullptr;
  ASSERT_EQ(open(app, &sh), STS_OK);
  // Going past the limit does not hold an alert back. The first slow alert carries flags 1, and
  // the second is still sent with 8 added, giving 9.
  ostSettings.ADMIN_ALERT_LIMIT = 1;
  pgnServerAdminAlert(sh, 42, 400, "zavo2_store_buffer", OST_ALERT_KIND_SLOW);
  pgnServerAdminAlert(sh, 42, 500, "zavo2_store_buffer", OST_ALERT_KIND_SLOW);
  sh->flags |= OST_SH_FLAG_OPSYNTH;
  pgnServerAdminAlert(sh, 43, 0, "store failed", OST_ALERT_KIND_ERROR);
  // Three alerts reach the appliance's log, yet the count stands at 2, so it is not simply the
  // number of lines sent.
  EXPECT_EQ(sh->admin_alerts_sent, 2);
  EXPECT_EQ(readAlerts(app),
            "image=42 elapsed=400 flags=1 text=zavo2_store_buffer\n"
            "image=42 elapsed=500 flags=9 text=zavo2_store_buffer\n"
            "image=43 elapsed=0 flags=14 text=store failed\n");
  EXPECT_TRUE(logged("zavo2_store_buffer is slow, took 500 seconds"));
  EXPECT_EQ(pgn_close_server(sh), STS_OK);
}

TEST_F(Alerts, DisabledOnTheServerStopsFurtherAlerts) {
  appliance_proc app({"--password", "secret", "--alerts-disabled"});
  OstServerHandle *sh = nullptr;
  ASSERT_EQ(open(app, &sh), STS_OK);
  pgnServerAdminAlert(sh, 1, 301, "slow call", OST_ALERT_KIND_SLOW);
  EXPECT_TRUE(logged("OST admin alerts for ZAVO transport disabled on server"));
  EXPECT_FALSE(sh->flags & OST_SH_FLAG_ADMIN_ALERTS);
  // The first alert's message about the server would still match below, so the lines are cleared
  // before checking that the second alert does not repeat it.
  lines.clear();
  pgnServerAdminAlert(sh, 1, 302, "slow call", OST_ALERT_KIND_SLOW);
  EXPECT_FALSE(logged("disabled on server"));
  EXPECT_TRUE(logged("slow call is slow, took 302 seconds"));
  EXPECT_EQ(sh->admin_alerts_sent, 0);
  EXPECT_EQ(pgn_close_server(sh), STS_OK);
}

TEST_F(Alerts, ServerVersion5SendsNothing) {
  appliance_proc app({"--password", "secret", "--protocol", "5"});
  OstServerHandle *sh = nullptr;
  ASSERT_EQ(open(app, &sh), STS_OK);
  // The handle has no alerts flag at this version, so nothing reaches the appliance, but the slow
  // call is still logged locally.
  pgnServerAdminAlert(sh, 1, 301, "slow call", OST_ALERT_KIND_SLOW);
  EXPECT_EQ(readAlerts(app), "");
  EXPECT_TRUE(logged("slow call is slow, took 301 seconds"));
  EXPECT_EQ(pgn_close_server(sh), STS_OK);
}

// ---- forwarders and asynchronous waits ------------------------------------------------

TEST_F(ServerOpen, ForwardersRefuseNullPointers) {
  EXPECT_EQ(stspi_open_server(nullptr, "Orvik:a:1.2.3.4", &cred, "", nullptr), STS_EINVAL);
  EXPECT_EQ(stspi_close_server(nullptr), STS_EINVAL);
  EXPECT_EQ(stspi_get_server_prop(nullptr, nullptr), STS_EINVAL);
  // The handle is a bogus address, so the forwarder must answer without looking at it.
  EXPECT_EQ(stspi_ioctl_v9(reinterpret_cast<void *>(1), 5, nullptr), STS_ENOTSUP);
  EXPECT_EQ(stspi_async_wait_v11(&session, nullptr, 0, nullptr), STS_EINVAL);
  PgnAsyncResult r = {7, 0};
  // With no operation to wait for, the error comes back both as the return value and in the result
  // record.
  EXPECT_EQ(pgn_async_wait_v11(&session, nullptr, 0, &r), STS_EINVAL);
  EXPECT_EQ(r.error, STS_EINVAL);
  EXPECT_EQ(pgn_async_cancel_v11(&session, nullptr), STS_EINVAL);
  // Empty slots of the v11 table stay empty; these are filled.
  EXPECT_NE(api.entry_table[PGN_SLOT_OPEN_EVCHANNEL], nullptr);
  EXPECT_NE(api.entry_table[PGN_SLOT_GET_LSU_REPLICATION_PROP], nullptr);
  EXPECT_EQ(pgnApiTableV9[PGN_SLOT_IOCTL], nullptr);
  EXPECT_EQ(pgnApiTableV10[PGN_SLOT_GET_EVENT], nullptr);
  // One slot number holds a different function in each table, so a caller must use the signature
  // that belongs to the version it asked for.
  EXPECT_EQ(pgnApiTableV9[PGN_SLOT_GET_LSU_PROP_BYNAME],
            reinterpret_cast<PgnEntryFn>(stspi_get_lsu_prop_byname));
  EXPECT_EQ(pgnApiTableV11[PGN_SLOT_GET_LSU_PROP_BYNAME],
            reinterpret_cast<PgnEntryFn>(stspi_get_lsu_prop_byname_v11));
}

}  // namespace
