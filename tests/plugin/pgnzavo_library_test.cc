// The Loxen road end to end: the plug-in, the zavo2 library and the test
// appliance's Vuridodid service over its simple store.  Images of every
// size, written and read in host buffers of 1 KiB to 8 MiB and spanning
// several BLOBs, restore byte for byte from any offset; a second backup of
// the same bytes sends almost nothing and one with a tenth rewritten sends
// about that tenth.  A GNU tar archive crosses with its headers as
// metadata blocklets and restores byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugin/ost_conf.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnserver.h"
#include "plugin/pgnzavo.h"
#include "tests/plugin/image_road.h"
#include "tests/plugin/loxen_road.h"
#include "tests/support/appliance_proc.h"
#include "tests/vuridodid/support/bp_test_util.h"

namespace {

std::string g_hostLog;
void captureLog(void *, const char *text, int) { g_hostLog += text; }

// The bytes the last closed image's BLOBs put on the link, from its close line.
uint64_t lastSent() {
  const std::string key = "link bytes virtual_tx=";
  size_t at = g_hostLog.rfind(key);
  if (at == std::string::npos) return UINT64_MAX;
  at = g_hostLog.find("actual_tx=", at);
  return at == std::string::npos ? UINT64_MAX : strtoull(g_hostLog.c_str() + at + 10, nullptr, 10);
}

struct LibraryRoad {
  std::string dir;
  std::unique_ptr<orvik_test::appliance_proc> app;
  OstServerHandle *sh = nullptr;
  PgnSession session = {};
  PgnLsu lsu = {};

  explicit LibraryRoad(const char *protocols = "None,BNP3,BNP4") {
    char tmpl[] = "/tmp/pgnzavo-library-XXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/store").c_str(), 0700);
    mkdir((dir + "/store/vd").c_str(), 0700);
    const std::string vservers = dir + "/vservers";
    loxen_road::write_vservers(vservers, dir + "/store/vd/shared");
    app.reset(new orvik_test::appliance_proc(
        {"--lsu", "L1", "--dedup", "loxen", "--max-blob-mb", "4", "--vd-vservers", vservers,
         "--vd-differencing", protocols},
        dir + "/store"));
    g_hostLog.clear();
    session.log = captureLog;
    loxen_road::start_plugin();
    PgnCredential cred = {};
    std::string name = "Orvik:s:" + app->addr;
    EXPECT_EQ(STS_OK, pgn_open_server(&session, name.c_str(), &cred, nullptr, &sh, nullptr));
    lsu.server_handle = sh;
    snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "L1");
  }
  ~LibraryRoad() {
    if (sh) pgn_close_server(sh);
    while (pgnInitCount() > 0 && stspi_terminate_v9() == STS_OK) {
    }
    app.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }

  int backup(const std::string &base, const std::string &data, size_t chunk) {
    uint32_t transport = 0;
    int sts = image_road::backup(&lsu, base.c_str(), data, chunk, &transport);
    EXPECT_EQ(static_cast<uint32_t>(OST_TRANSPORT_LOXEN), transport) << base;
    return sts;
  }

  std::string restore(const std::string &base, size_t chunk, uint64_t from = 0) {
    return image_road::restore(&lsu, base.c_str(), chunk, from);
  }
};

TEST(ZavoLibrary, ImagesOfEverySizeRestoreFromAnyOffset) {
  const struct {
    size_t size, writeChunk, readChunk, from;
  } cases[] = {
      {0, 1024, 4096, 0},
      {1, 1024, 4096, 0},
      {300007, 1024, 65536, 299999},
      {(9u << 20) + 5, 8u << 20, (1u << 20) + 7, (4u << 20) + 12345},  // three BLOBs
      {(4u << 20), 65536, 8u << 20, (4u << 20) - 1},                    // exactly one BLOB
      {2500001, 3u << 20, 1024, 1234567},
  };
  LibraryRoad r;
  int n = 0;
  for (const auto &c : cases) {
    const std::string base = "img" + std::to_string(n++);
    const std::string data = loxen_road::random_bytes(c.size, n);
    ASSERT_EQ(STS_OK, r.backup(base, data, c.writeChunk)) << base << "\n" << g_hostLog;
    EXPECT_TRUE(r.restore(base, c.readChunk) == data) << base;
    EXPECT_TRUE(r.restore(base, c.readChunk, c.from) == data.substr(c.from)) << base;
  }
}

// ORVIK_DEDUP_BIG_MIB=N: one image of N MiB (several hundred, say) in 8 MiB
// writes, read back in 1 MiB pieces from the start and from inside its
// last BLOB but one.
TEST(ZavoLibrary, ABigImageRestores) {
  const char *mib = getenv("ORVIK_DEDUP_BIG_MIB");
  if (mib == nullptr || atoi(mib) <= 0) GTEST_SKIP() << "ORVIK_DEDUP_BIG_MIB not set";
  const size_t size = static_cast<size_t>(atoi(mib)) << 20;
  const std::string data = loxen_road::random_bytes(size + 3, 21);
  LibraryRoad r;
  ASSERT_EQ(STS_OK, r.backup("big", data, 8u << 20));
  EXPECT_TRUE(r.restore("big", 1u << 20) == data);
  const uint64_t from = size > (8u << 20) ? size - (6u << 20) + 17 : size / 3;
  EXPECT_TRUE(r.restore("big", 1u << 20, from) == data.substr(from));
}

TEST(ZavoLibrary, RepeatedBytesStayOffTheWire) {
  // BNP4 asks for what the appliance lacks before sending; BNP3's first
  // menus of each BLOB go out blind (by design), which in BLOBs of 4 MiB is
  // about half of them: still far from all.
  const struct {
    const char *protocols;
    double sameShare;  // of the image, at most, for the same bytes again
  } cases[] = {
      {"None,BNP3,BNP4", 0.01},
      {"None,BNP3", 0.60},
  };
  const size_t size = 8u << 20;
  const std::string first = loxen_road::random_bytes(size, 11);
  // A tenth of the bytes rewritten, in 64 KiB pieces spread over the image.
  std::string third = first;
  std::mt19937 g(5);
  size_t changed = 0;
  for (size_t at = 0; at + 65536 + 4096 <= size && changed < size / 10; at += size / 13) {
    third.replace(at + g() % 4096, 65536, loxen_road::random_bytes(65536, static_cast<unsigned>(g())));
    changed += 65536;
  }
  for (const auto &c : cases) {
    LibraryRoad r(c.protocols);
    ASSERT_EQ(STS_OK, r.backup("g1", first, 1u << 20)) << g_hostLog;
    const uint64_t sent1 = lastSent();
    ASSERT_EQ(STS_OK, r.backup("g2", first, 1u << 20));
    const uint64_t sent2 = lastSent();
    ASSERT_EQ(STS_OK, r.backup("g3", third, 1u << 20));
    const uint64_t sent3 = lastSent();
    printf("%s: first %zu bytes sent %llu; the same again sent %llu (%.2f%%); %zu changed sent "
           "%llu\n",
           c.protocols, size, (unsigned long long)sent1, (unsigned long long)sent2,
           100.0 * sent2 / size, changed, (unsigned long long)sent3);
    EXPECT_GE(sent1, size * 9 / 10) << c.protocols;  // random bytes: nearly all cross
    EXPECT_LT(sent2, size * c.sameShare) << c.protocols;
    // What changed must cross; a blocklet each side of a change, no more.
    EXPECT_GE(sent3, changed * 8 / 10) << c.protocols;
    EXPECT_LT(sent3, changed * 5 / 2 + size * c.sameShare) << c.protocols;
    EXPECT_TRUE(r.restore("g2", 1u << 20) == first) << c.protocols;
    EXPECT_TRUE(r.restore("g3", 1u << 20) == third) << c.protocols;
  }
}

// The plug-in asks for metadata filtering: a tar archive over two BLOBs
// restores whole and from inside, and again sends almost nothing.
TEST(ZavoLibrary, TarArchivesRestoreWithTheirHeaders) {
  const std::string tar = bp_test_tar_of(
      "/usr/share", "common-licenses doc/gcc-12-base bash-completion groff gdb cmake-3.25/Help/manual");
  if (tar.size() < (4u << 20)) GTEST_SKIP() << "no tar archive of /usr/share past one BLOB";
  for (const char *protocols : {"None,BNP3,BNP4", "None,BNP3"}) {
    SCOPED_TRACE(protocols);
    LibraryRoad r(protocols);
    ASSERT_EQ(STS_OK, r.backup("t1", tar, 1u << 20)) << g_hostLog;
    const uint64_t sent1 = lastSent();
    ASSERT_EQ(STS_OK, r.backup("t2", tar, 300000)) << g_hostLog;
    const uint64_t sent2 = lastSent();
    printf("%s: tar of %zu bytes sent %llu; the same again sent %llu (%.2f%%)\n", protocols, tar.size(),
           (unsigned long long)sent1, (unsigned long long)sent2, 100.0 * sent2 / tar.size());
    EXPECT_TRUE(r.restore("t1", 1u << 20) == tar);
    EXPECT_TRUE(r.restore("t2", 65536, 4300000) == tar.substr(4300000));
    EXPECT_LT(sent2, tar.size() * (std::string(protocols) == "None,BNP3" ? 0.60 : 0.01));
  }
}

}  // namespace
