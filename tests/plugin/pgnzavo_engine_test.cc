// The Loxen road over the appliance's back end (the engine unless
// ORVIK_VD_BACKEND says otherwise): SIGKILLs of the appliance at random
// moments of backups, deletes and compactions, each restart verifying its
// store at depth 127, keep every completed image byte for byte and never
// serve wrong bytes; deleting images and compacting gives their space back,
// down to the empty store's baseline, a delete cut short included.  Also the start-up refusals: --dedup
// without a virtual-server file, and a verify at open the simple store does
// not offer.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugin/ost_conf.h"
#include "plugin/pgnentry.h"
#include "plugin/pgnimage.h"
#include "plugin/pgnserver.h"
#include "plugin/pgnzavo.h"
#include "tests/plugin/image_road.h"
#include "tests/plugin/loxen_road.h"
#include "tests/support/appliance_proc.h"
#include "tests/support/shell.h"

namespace {


// Allocated KiB under dir (du without -b).
long long duKib(const std::string &dir) { return atoll(orvik_test::shell("du -sk '" + dir + "'").c_str()); }

struct Stats {
  long long bytes = -1, blocklets = -1, disk = -1;
};

// The Loxen road to an appliance on a store that outlives it: started,
// killed and started again on the same address.
struct EngineRoad {
  std::string dir, vservers, addr;
  std::unique_ptr<orvik_test::appliance_proc> app;
  OstServerHandle *sh = nullptr;
  PgnSession session = {};
  PgnLsu lsu = {};

  EngineRoad() {
    char tmpl[] = "/tmp/pgnzavo-engine-XXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/store").c_str(), 0700);
    mkdir((dir + "/store/vd").c_str(), 0700);
    vservers = dir + "/vservers";
    loxen_road::write_vservers(vservers, root());
    loxen_road::start_plugin();
    start(false);
  }
  ~EngineRoad() {
    closeServer();
    while (pgnInitCount() > 0 && stspi_terminate_v9() == STS_OK) {
    }
    app.reset();
    orvik_test::shell("rm -rf '" + dir + "'");
  }
  std::string root() const { return dir + "/store/vd/shared"; }

  void start(bool verify) {
    std::vector<std::string> args = {"--lsu", "L1", "--dedup", "loxen", "--max-blob-mb", "1", "--vd-vservers",
                                     vservers};
    if (verify) args.push_back("--vd-verify-at-open");
    app.reset(new orvik_test::appliance_proc(args, dir + "/store", addr));
    addr = app->addr;
    PgnCredential cred = {};
    std::string name = "Orvik:s:" + addr;
    EXPECT_EQ(STS_OK, pgn_open_server(&session, name.c_str(), &cred, nullptr, &sh, nullptr));
    lsu.server_handle = sh;
    snprintf(lsu.lsu_name, sizeof lsu.lsu_name, "L1");
  }
  void closeServer() {
    if (sh != nullptr) pgn_close_server(sh);
    sh = nullptr;
  }
  void kill9() {
    if (app->pid > 0) {
      kill(app->pid, SIGKILL);
      waitpid(app->pid, nullptr, 0);
      app->pid = -1;
    }
  }
  // After a kill: started again with the verify (on the engine; the simple
  // store has none), which must find no damage.
  void restartVerified() {
    closeServer();
    kill9();
    const bool verify = orvik_test::vd_backend().rfind("engine", 0) == 0;
    start(verify);
    if (!verify) return;
    const std::string line = "verify of " + root() + ": ";
    const size_t at = app->startup.find(line);
    ASSERT_NE(at, std::string::npos) << app->startup;
    EXPECT_NE(app->startup.find(" 0 damaged", at), std::string::npos) << app->startup;
  }

  int backup(const std::string &base, const std::string &data) {
    return image_road::backup(&lsu, base.c_str(), data, 256u << 10, nullptr);
  }
  std::string restore(const std::string &base) { return image_road::restore(&lsu, base.c_str(), 1u << 20); }
  int remove(const std::string &base) {
    PgnImageDef d = image_road::def(base.c_str());
    return pgn_delete_image(&lsu, &d);
  }
  Stats stats() {
    const std::vector<std::string> lines = app->compact();
    Stats s;
    s.bytes = app->store_statistic(lines, root(), "data-bytes");
    s.blocklets = app->store_statistic(lines, root(), "data-blocklets");
    s.disk = app->store_statistic(lines, root(), "disk");
    return s;
  }
};

// Images kept: name -> bytes.  Kills at random moments of a backup, of a
// delete followed by a compaction, and of an idle appliance.
TEST(EngineAppliance, KillsKeepEveryCompletedImage) {
  EngineRoad r;
  std::map<std::string, std::string> kept;
  std::mt19937 g(67);
  for (int i = 0; i < 2; i++) {
    const std::string name = "base" + std::to_string(i), data = loxen_road::random_bytes((3u << 20) + 17 * i, 100 + i);
    ASSERT_EQ(STS_OK, r.backup(name, data));
    kept[name] = data;
  }
  int interrupted = 0, backups = 0, deletes = 0;
  const int kRounds = 6;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    const std::string name = "k" + std::to_string(round);
    // Half of each image repeats one already stored, so kills meet
    // blocklets found by hash as well as new ones.
    std::string data = loxen_road::random_bytes(3u << 20, 200 + round);
    data.replace(0, 1u << 20, kept["base0"].substr(0, 1u << 20));
    const pid_t pid = r.app->pid;
    // Early, middling and late kills: a 3 MiB backup takes a fraction of
    // a second.
    const unsigned delay = g() % (round < 2 ? 50000 : round < 4 ? 250000 : 1000000);
    // base0 stays, the source of the repeated half.
    std::string victim;
    if (round % 2 == 1 && kept.size() > 1) victim = kept.rbegin()->first;
    std::thread killer([pid, delay] {
      usleep(delay);
      kill(pid, SIGKILL);
    });
    int sts = STS_OK;
    if (victim.empty()) {
      backups++;
      sts = r.backup(name, data);
    } else {
      deletes++;
      // A delete, then its compaction at once.
      sts = r.remove(victim);
      kill(pid, SIGUSR1);
      usleep(delay / 2);
    }
    killer.join();
    r.restartVerified();
    if (!victim.empty()) {
      // Deleted or not, never wrong bytes.
      const std::string back = r.restore(victim);
      if (back != "<open failed>") {
        EXPECT_TRUE(back == kept[victim]) << victim;
      }
      if (back == "<open failed>" || sts == STS_OK) kept.erase(victim);
      continue;
    }
    const std::string back = r.restore(name);
    if (sts == STS_OK) {
      EXPECT_TRUE(back == data) << name << " completed before the kill";
      kept[name] = data;
    } else {
      interrupted++;
      // An interrupted backup leaves no image, or (killed after the
      // image was whole but before the reply) the whole image.
      EXPECT_TRUE(back == "<open failed>" || back == data) << name;
    }
    for (const auto &k : kept) EXPECT_TRUE(r.restore(k.first) == k.second) << k.first;
  }
  for (const auto &k : kept) EXPECT_TRUE(r.restore(k.first) == k.second) << k.first;
  printf("%d of %d kills during backups cut one short, %d more met a delete and its compaction; %zu images "
         "kept\n",
         interrupted, backups, deletes, kept.size());
}

TEST(EngineAppliance, DeletingImagesGivesTheirSpaceBack) {
  EngineRoad r;
  // The empty baseline is a store that has held an image: the first one
  // lays out what the store keeps however little it holds.  The engine's
  // cluster header log is a ring that grows to its capacity whatever is
  // deleted: it is printed, not counted.
  ASSERT_EQ(STS_OK, r.backup("w", loxen_road::random_bytes(100000, 9)));
  ASSERT_EQ(STS_OK, r.remove("w"));
  const std::string ring = r.root() + "/clusters/cluster_headers";
  auto duBut = [&] { return duKib(r.root()) - duKib(ring); };
  const Stats empty = r.stats();
  const long long emptyDu = duBut(), emptyRing = duKib(ring);
  const std::string a = loxen_road::random_bytes(6u << 20, 1), b = loxen_road::random_bytes(6u << 20, 2);
  std::string a2 = a;
  a2.replace(2u << 20, 2u << 20, loxen_road::random_bytes(2u << 20, 3));  // a third of a rewritten
  ASSERT_EQ(STS_OK, r.backup("a1", a));
  ASSERT_EQ(STS_OK, r.backup("a2", a2));
  ASSERT_EQ(STS_OK, r.backup("b1", b));
  const Stats full = r.stats();
  const long long fullDu = duBut();
  // b1 alone holds b's blocklets: its bytes go.
  ASSERT_EQ(STS_OK, r.remove("b1"));
  const Stats less = r.stats();
  const long long lessDu = duBut();
  printf("empty: data %lld B, disk %lld B, du %lld KiB; three images: data %lld B, du %lld KiB; "
         "without b1 (%zu unique bytes): data %lld B, du %lld KiB\n",
         empty.bytes, empty.disk, emptyDu, full.bytes, fullDu, b.size(), less.bytes, lessDu);
  EXPECT_GE(full.bytes - less.bytes, static_cast<long long>(b.size()) * 9 / 10);
  EXPECT_GE(fullDu - lessDu, static_cast<long long>(b.size() / 1024) * 9 / 10);
  EXPECT_TRUE(r.restore("a1") == a);
  EXPECT_TRUE(r.restore("a2") == a2);
  ASSERT_EQ(STS_OK, r.remove("a1"));
  ASSERT_EQ(STS_OK, r.remove("a2"));
  const Stats none = r.stats();
  const long long noneDu = duBut();
  printf("every image deleted: data %lld B in %lld blocklets, disk %lld B, du %lld KiB; the header log "
         "(not in du above) %lld KiB, %lld KiB when empty\n",
         none.bytes, none.blocklets, none.disk, noneDu, duKib(ring), emptyRing);
  EXPECT_EQ(none.bytes, 0);
  EXPECT_EQ(none.blocklets, 0);
  // Back to the empty store but for the BLOB tree's heap and the
  // journals, which keep their high-water marks: a fiftieth of what the
  // images took at most.
  EXPECT_LE(noneDu - emptyDu, (fullDu - emptyDu) / 50);
}

// A delete killed part-way leaves its marker: the next start finishes it,
// whether the kill came before the image's record went or after, and the
// image sharing its BLOBs keeps them.  Then the last delete empties the
// store, so no reference of the killed delete stays behind.
TEST(EngineAppliance, ADeleteCutShortIsFinishedAtTheNextStart) {
  for (bool recordGone : {false, true}) {
    SCOPED_TRACE(recordGone ? "the record gone" : "the record kept");
    EngineRoad r;
    const std::string a = loxen_road::random_bytes(3u << 20, 4);
    std::string c = a;
    c.replace(1u << 20, 1u << 20, loxen_road::random_bytes(1u << 20, 5));
    ASSERT_EQ(STS_OK, r.backup("a", a));
    ASSERT_EQ(STS_OK, r.backup("c", c));
    r.closeServer();
    r.kill9();
    const std::string records = r.dir + "/store/images/L1/";
    const std::string meta = orvik_test::shell("cd '" + records + "' && ls a_*.meta");
    ASSERT_FALSE(meta.empty());
    const std::string base = records + meta.substr(0, meta.size() - 5);
    { std::ofstream(base + ".deleting"); }
    if (recordGone) {
      ASSERT_EQ(0, unlink((base + ".meta").c_str()));
    }
    r.start(false);
    EXPECT_NE(access((base + ".deleting").c_str(), F_OK), 0) << "the delete was not finished";
    EXPECT_NE(access((base + ".tags").c_str(), F_OK), 0);
    EXPECT_NE(STS_OK, r.remove("a"));
    EXPECT_TRUE(r.restore("c") == c);
    ASSERT_EQ(STS_OK, r.remove("c"));
    const Stats none = r.stats();
    EXPECT_EQ(none.bytes, 0);
    EXPECT_EQ(none.blocklets, 0);
  }
}

// Starts that must fail, with what they print.
std::string failedStart(const std::vector<std::string> &extra, int *status) {
  char tmpl[] = "/tmp/pgnzavo-engine-start-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::string cmd = orvik_test::build_dir() + "/tools/appliance/ost-appliance --listen " +
                    orvik_test::reserved_loopback() + " --store '" + dir + "/store' --ost-port 0 --mi-port 0 --dm-port 0";
  for (const std::string &a : extra) cmd += " " + a;
  const std::string out = orvik_test::shell(cmd + " 2>&1 </dev/null", status);
  orvik_test::shell("rm -rf '" + dir + "'");
  return out;
}

TEST(EngineAppliance, StartsThatAreRefused) {
  int status = 0;
  std::string out = failedStart({"--dedup", "loxen"}, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("--dedup loxen needs the virtual servers its clients log in to: give --vd-vservers FILE or "
                     "--vd-config FILE"),
            std::string::npos)
      << out;
  out = failedStart({"--vd-backend", "simple", "--vd-verify-at-open"}, &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("(the simple back end does not verify)"), std::string::npos) << out;
  EXPECT_EQ(out.find("ready"), std::string::npos) << out;
}

}  // namespace
