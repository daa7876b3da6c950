// The whole road on the engine: the host driver (both plug-in builds)
// against test appliances whose virtual servers share one engine store.
//   - Three tar generations of files under /usr over Loxen (BNP4, and BNP3
//     with BNP4 withheld) and over the zavo server path: the second and
//     third send little beyond what changed, and every image restores byte
//     for byte (sha256) through both builds.
//   - SIGKILL of the appliance during backups, deletes and compactions:
//     after each restart with --vd-verify-at-open every completed image
//     restores, the interrupted one is not complete.
//   - SIGTERM of the appliance (alone or followed by a SIGKILL) during a
//     backup: once the interrupted image is deleted no BLOB of it is left.
//   - A stopped store's BLOB heap deleted or cut: the verify at the restart
//     counts the lost BLOBs as damaged and the image's restore fails.
//   - Deleting the older generations and compacting frees their unique
//     bytes, also on disk (du); deleting every image and a restart return
//     the store to its empty disk use, also after kills.
//   - Two appliances: optimized duplication of a Loxen image replicates its
//     BLOBs (BNP4); kills of either side leave no complete copy.
// A generation is a few MiB here and about 300 MiB under ORVIK_FULL=1 (30
// kills then, a few here).  Needs root (host_sandbox.h) and python3.
#include <gtest/gtest.h>
#include "tests/support/needs.h"
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/shell.h"
#include "tests/tools/host_sandbox.h"

namespace {

using namespace host_sandbox;

bool full() {
  const char *f = getenv("ORVIK_FULL");
  return f != nullptr && strcmp(f, "1") == 0;
}

using orvik_test::shell;

std::string sha256(const std::string &path) {
  return shell("python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\")"
               ".read()).hexdigest())' '" + path + "'");
}

// Allocated bytes of a folder (du without -b).
uint64_t du(const std::string &dir) {
  return strtoull(shell("du -sk '" + dir + "' | cut -f1").c_str(), nullptr, 10) * 1024;
}

// What an emptied store, closed (its close puts the files back to a new
// store's) and reopened, may hold beyond a new store's du: a file-system
// block for each large file (BLOB heap, index data, header log, cluster
// table) whose extents the file system did not keep in its inode.
constexpr uint64_t kEmptiedSlack = 16 * 1024;

// The files and folders whose du (KiB, "du -ak" lines) grew beyond the
// empty store's listing, one "path empty -> now" line each.
std::string perFileGrowth(const std::string &dir, const std::string &empty_listing) {
  auto parse = [](const std::string &listing) {
    std::map<std::string, unsigned long long> m;
    std::istringstream in(listing);
    unsigned long long k = 0;
    std::string path;
    while (in >> k >> path) m[path] = k;
    return m;
  };
  const auto before = parse(empty_listing);
  std::string out = "grown beyond the empty store (KiB):\n";
  for (const auto &[path, k] : parse(shell("cd '" + dir + "' && du -ak . | sort -k2"))) {
    const auto it = before.find(path);
    const unsigned long long was = it == before.end() ? 0 : it->second;
    if (k > was) out += path + " " + std::to_string(was) + " -> " + std::to_string(k) + "\n";
  }
  return out;
}

// The three generations (tools/bench/dedup_generations.sh) made once for the
// process, with what each later one holds that no earlier one did and what
// the first two hold that the third does not.
struct Generations {
  std::string dir;
  uint64_t size[4] = {0, 0, 0, 0};
  uint64_t changed[4] = {0, 0, 0, 0};  // [2], [3]: file bytes new in that generation
  uint64_t files_changed[4] = {0, 0, 0, 0};
  uint64_t unique12 = 0;                // file bytes of 1 and 2 not in 3
  std::string sum[4];
  std::string path(int g) const { return dir + "/gen-" + std::to_string(g) + ".tar"; }
};

const Generations &generations() {
  static Generations g = [] {
    Generations n;
    char tmpl[] = "/tmp/orvik-e2e-gen-XXXXXX";
    n.dir = mkdtemp(tmpl);
    const int mib = full() ? 300 : 12;
    shell(std::string("bash -c '. " ORVIK_SOURCE_DIR "/tools/bench/dedup_generations.sh && "
                      "make_generations ") + n.dir + " " + std::to_string(mib) + "'");
    const std::string py =
        "import os,sys\n"
        "d=sys.argv[1]\n"
        "L={g:[l.rstrip('\\n') for l in open(f'{d}/files.{g}')] for g in (1,2,3)}\n"
        "sz=lambda f: os.path.getsize(f) if os.path.exists(f) else 0\n"
        "seen=set(L[1]); out=[]\n"
        "for g in (2,3):\n"
        "  new=[f for f in L[g] if f not in seen]\n"
        "  out += [sum(sz(f) for f in new), len(new)]; seen |= set(L[g])\n"
        "s3=set(L[3]); u=set(L[1])|set(L[2])\n"
        "out.append(sum(sz(f) for f in u if f not in s3))\n"
        "print(*out)\n";
    {
      std::ofstream f(n.dir + "/sizes.py");
      f << py;
    }
    std::istringstream in(shell("python3 " + n.dir + "/sizes.py " + n.dir));
    in >> n.changed[2] >> n.files_changed[2] >> n.changed[3] >> n.files_changed[3] >> n.unique12;
    for (int i = 1; i <= 3; i++) {
      struct stat st;
      if (stat(n.path(i).c_str(), &st) == 0) n.size[i] = static_cast<uint64_t>(st.st_size);
      n.sum[i] = sha256(n.path(i));
    }
    printf("generations: %llu %llu %llu bytes; new in 2: %llu in %llu files, in 3: %llu in %llu "
           "files; unique to 1 and 2: %llu\n",
           (unsigned long long)n.size[1], (unsigned long long)n.size[2],
           (unsigned long long)n.size[3], (unsigned long long)n.changed[2],
           (unsigned long long)n.files_changed[2], (unsigned long long)n.changed[3],
           (unsigned long long)n.files_changed[3], (unsigned long long)n.unique12);
    static char made[64];
    snprintf(made, sizeof made, "%s", n.dir.c_str());
    atexit([] { shell(std::string("rm -rf '") + made + "'"); });
    return n;
  }();
  return g;
}

std::string noneVerifier() {
  return shell("python3 -c 'import hashlib; h = hashlib.sha1; "
               "print(h(h(b\"tulvexor\").digest()).hexdigest())'");
}

// An appliance on the engine deduplicating on `dedup`, its virtual servers
// sharing the store "<dir>/store/vd/shared"; restarted on the same store and
// address with --vd-verify-at-open.
struct EngineAppliance {
  std::string dir, addr;
  std::vector<std::string> args;
  std::unique_ptr<appliance_proc> app;

  // vserver_more: lines added to every virtual server.
  EngineAppliance(const char *dedup, std::vector<std::string> more = {}, std::string address = "",
                  const std::string &vserver_more = "") {
    char tmpl[] = "/tmp/orvik-e2e-XXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/store").c_str(), 0700);
    mkdir((dir + "/store/vd").c_str(), 0700);
    const std::string vservers = dir + "/vservers";
    {
      std::ofstream f(vservers);
      for (const char *id : {"ost-no-encrypt", "hybrid-dedupe-no-encrypt", "ost", "hybrid-dedupe"})
        f << "vserver " << id << "\nroot " << root() << "\nsecurity SHA-None " << noneVerifier()
          << "\n" << vserver_more;
    }
    chmod(vservers.c_str(), 0600);
    args = {"--vd-backend", "engine", "--lsu", "L1", "--dedup", dedup, "--max-blob-mb", "4",
            "--vd-vservers", vservers, "--vd-verify-at-open"};
    args.insert(args.end(), more.begin(), more.end());
    app.reset(new appliance_proc(args, dir + "/store", address));
    addr = app->addr;
  }
  std::string root() const { return dir + "/store/vd/shared"; }
  void kill9() {
    kill(app->pid, SIGKILL);
    waitpid(app->pid, nullptr, 0);
    app->pid = -1;
  }
  void restart() {
    app.reset();
    // The pass count starts again with the process.
    unlink((dir + "/store/compaction.txt").c_str());
    app.reset(new appliance_proc(args, dir + "/store", addr));
  }
  bool running() const { return app->pid > 0 && kill(app->pid, 0) == 0; }
  long long stat(const char *name) {
    return appliance_proc::store_statistic(app->compact(), root(), name);
  }
  ~EngineAppliance() {
    app.reset();
    shell("rm -rf '" + dir + "'");
  }
};

unsigned long long sentFor(const std::string &out, uint64_t handed) {
  const std::string key = "backup wire: handed=" + std::to_string(handed) + " sent=";
  const size_t at = out.rfind(key);
  if (at == std::string::npos) return ~0ull;
  return strtoull(out.c_str() + at + key.size(), nullptr, 10);
}

bool complete(Host &h, EngineAppliance &a, const std::string &image) {
  HostRun i = h.host(*a.app, kBuilds[0], {"image-info", server(*a.app), "L1", image});
  return i.out.find("complete=1") != std::string::npos;
}

// Restores image through both builds (one, when `one`) and compares its
// sha256.
void expectRestores(Host &h, EngineAppliance &a, const std::string &image, const std::string &sum,
                    const std::string &what, bool one = false) {
  for (const char *lib : kBuilds) {
    if (one && lib != kBuilds[image.size() % 2]) continue;
    const std::string out = h.file(image + ".out");
    HostRun r = h.host(*a.app, lib, {"--buffer-kib", "1024", "restore", server(*a.app), "L1", image, out});
    EXPECT_EQ(0, r.status) << what << " " << image << " " << lib << "\n" << r.out;
    EXPECT_EQ(sum, sha256(out)) << what << " " << image << " " << lib;
    unlink(out.c_str());
  }
}

void needs() {
  if (!sandbox::haveRoot()) ORVIK_MISSING("needs root for the mount namespace");
  if (noneVerifier().size() != 40) ORVIK_MISSING("no python3");
  unsetenv("ORVIK_ZAVO_PASSWORD");
  unsetenv("ORVIK_ZAVO_PASSWORD_256");
}

struct Road {
  const char *name;
  const char *dedup;
  const char *differencing;  // --vd-differencing, null: the default
  const char *io_path;       // the plug-in's IO_PATH
  bool resends;              // the whole stream crosses (the appliance deduplicates)
  int beyond;                // percent sent beyond what changed, at most
  const char *blob_mb;       // --max-blob-mb, null: 4
};
// BNP3 sends the first 128 blocklets of every round blind, with their data
// (a round is a BLOB, or 20 MiB of one): about 2 MiB per round whether it
// changed or not, a tenth of the stream at the appliance's 256 MiB BLOBs
// (bnp3-bench: 0.102 of a repeated 256 MiB store), which the protocol's
// fixed first-menu count and block size leave no way around. Beyond what
// changed that is +7 % and +35 % here (one round per generation) and +35 %
// and +21 % at the full size; smaller BLOBs cost more rounds, and a new
// blocklet at every BLOB start.
const Road kRoads[] = {
    {"LoxenBnp4", "loxen", nullptr, "4", false, 10, nullptr},
    {"LoxenBnp3", "loxen", "None,BNP3", "4", false, 40, "256"},
    {"Zavo", "zavo", nullptr, "1", true, 0, nullptr},
};

class Generational : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override { needs(); }
};

// Three generations, the backups alternating between the builds, each
// image restored through both; what crossed (Loxen) or what the store grew
// by (every road) stays within a tenth beyond what changed.  Then the two
// older generations are deleted and a compaction frees their unique bytes,
// and with every image deleted the store is back to its empty size.  On
// disk (du, allocated bytes) the unique bytes take what the store's
// compression leaves of them, its ratio taken from the first generation
// (disk growth over data-bytes growth); once restarted the emptied store
// is at the empty store's du (kEmptiedSlack).
TEST_P(Generational, SendLittleBeyondWhatChangedAndRestoreAndGiveSpaceBack) {
  const Road &road = GetParam();
  const Generations &g = generations();
  ASSERT_GT(g.size[1], 0u) << "no generations made";
  std::vector<std::string> more;
  if (road.differencing != nullptr) more = {"--vd-differencing", road.differencing};
  if (road.blob_mb != nullptr) more.insert(more.end(), {"--max-blob-mb", road.blob_mb});
  EngineAppliance a(road.dedup, more);
  Host h(PathCase{"E2E", atoi(road.io_path), false}, "LOXEN_ENCRYPTION=0\n");
  const long long empty_bytes = a.stat("data-bytes");
  const uint64_t empty_du = du(a.root());
  const std::string empty_listing = shell("cd '" + a.root() + "' && du -ak . | sort -k2");
  long long held = empty_bytes;
  uint64_t du_gen1 = 0;
  long long grew_gen1 = 0;
  for (int n = 1; n <= 3; n++) {
    const std::string image = "gen" + std::to_string(n);
    HostRun b = h.host(*a.app, kBuilds[n % 2],
                       {"--log", "--buffer-kib", "1024", "backup", server(*a.app), "L1", image, g.path(n)});
    ASSERT_EQ(0, b.status) << b.out;
    const unsigned long long sent = sentFor(b.out, g.size[n]);
    const long long now = a.stat("data-bytes");
    printf("%s gen %d (%s): %llu bytes, %llu sent, store grew %lld bytes, du %llu\n", road.name, n,
           kBuilds[n % 2], (unsigned long long)g.size[n], sent, now - held,
           (unsigned long long)du(a.root()));
    if (n > 1) {
      // What crosses is compressed; what the store holds is not, and a
      // changed file costs the blocklet around its change too.
      if (!road.resends) {
        EXPECT_LE(sent, g.changed[n] + g.changed[n] * road.beyond / 100) << road.name << " gen " << n;
      }
      EXPECT_LE(static_cast<uint64_t>(now - held), g.changed[n] + g.files_changed[n] * 65536)
          << road.name << " gen " << n;
    }
    if (n == 1) {
      du_gen1 = du(a.root());
      grew_gen1 = now - held;
    }
    held = now;
    expectRestores(h, a, image, g.sum[n], road.name);
  }
  // The older generations go; their unique bytes come back.
  const uint64_t du3 = du(a.root());
  for (const char *image : {"gen1", "gen2"}) {
    HostRun d = h.host(*a.app, kBuilds[0], {"delete", server(*a.app), "L1", image});
    ASSERT_EQ(0, d.status) << d.out;
  }
  const std::vector<std::string> pass = a.app->compact();
  ASSERT_FALSE(pass.empty()) << "no compaction pass";
  const long long after = appliance_proc::store_statistic(pass, a.root(), "data-bytes");
  const uint64_t du1 = du(a.root());
  // Each pass says what it gave back: the next one, with nothing to give,
  // says 0 while the process's total stays.
  const std::vector<std::string> idle = a.app->compact();
  ASSERT_FALSE(idle.empty()) << "no second compaction pass";
  EXPECT_GT(appliance_proc::store_statistic(pass, a.root(), "reclaimed"), 0) << pass[0];
  EXPECT_EQ(appliance_proc::store_statistic(idle, a.root(), "reclaimed"), 0) << idle[0];
  EXPECT_EQ(pass[0].substr(pass[0].find(" reclaimed ")), idle[0].substr(idle[0].find(" reclaimed ")));
  // Bytes on disk per data byte, from the first generation.
  const double ratio = double(du_gen1 - empty_du) / double(std::max(grew_gen1, 1LL));
  const uint64_t unique_on_disk = static_cast<uint64_t>(double(g.unique12) * ratio);
  printf("%s deleting generations 1 and 2: data-bytes %lld -> %lld (unique %llu), du %llu -> %llu (%llu given "
         "back; the unique bytes take %llu on disk at the first generation's %.3f)\n",
         road.name, held, after, (unsigned long long)g.unique12, (unsigned long long)du3,
         (unsigned long long)du1, (unsigned long long)(du3 - std::min(du3, du1)),
         (unsigned long long)unique_on_disk, ratio);
  EXPECT_GE(static_cast<uint64_t>(held - after), g.unique12 * 9 / 10);
  EXPECT_GE(du3 - std::min(du3, du1), unique_on_disk * 9 / 10);
  expectRestores(h, a, "gen3", g.sum[3], road.name);
  HostRun d = h.host(*a.app, kBuilds[1], {"delete", server(*a.app), "L1", "gen3"});
  ASSERT_EQ(0, d.status) << d.out;
  const long long none = a.stat("data-bytes");
  const uint64_t running_du0 = du(a.root());
  a.restart();
  ASSERT_TRUE(a.running());
  const uint64_t du0 = du(a.root());
  printf("%s every image deleted: data-bytes %lld (empty %lld), du %llu running, %llu reopened (empty %llu)\n%s",
         road.name, none, empty_bytes, (unsigned long long)running_du0, (unsigned long long)du0,
         (unsigned long long)empty_du, perFileGrowth(a.root(), empty_listing).c_str());
  EXPECT_EQ(empty_bytes, none);
  EXPECT_LE(du0, empty_du + kEmptiedSlack) << perFileGrowth(a.root(), empty_listing);
}

INSTANTIATE_TEST_SUITE_P(Roads, Generational, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road> &i) { return std::string(i.param.name); });

// SIGKILL of the appliance at random moments of backups, deletes and
// compactions; after each restart (verify at open, which refuses a damaged
// store) every image completed before restores byte-identical, and an
// interrupted backup left no image or, killed after its commit, a whole one.  With every image deleted at
// the end the store holds no blocklet, the killed BLOBs' included, and
// once restarted is back at its empty disk use (kEmptiedSlack).
TEST(EngineKills, CompletedImagesSurviveEveryKill) {
  needs();
  const Generations &g = generations();
  ASSERT_GT(g.size[1], 0u) << "no generations made";
  const int kills = full() ? 30 : 3;
  EngineAppliance a("loxen");
  Host h(PathCase{"E2E", 4, false}, "LOXEN_ENCRYPTION=0\n");
  const long long empty_bytes = a.stat("data-bytes");
  const uint64_t empty_du = du(a.root());
  const std::string empty_listing = shell("cd '" + a.root() + "' && du -ak . | sort -k2");
  std::map<std::string, int> done;  // image: generation
  std::mt19937 rng(67);
  int made = 0, interrupted = 0;
  for (int k = 0; k < kills; k++) {
    const int kind = k % 3;  // backup, delete, compaction
    const int gen = 1 + static_cast<int>(rng() % 3);
    const std::string image = "k" + std::to_string(made++);
    std::string victim;
    int ms = 0;
    if (kind != 0) {
      // A complete image for the delete, or for the compaction after it.
      HostRun b = h.host(*a.app, kBuilds[k % 2], {"backup", server(*a.app), "L1", image, g.path(gen)});
      ASSERT_EQ(0, b.status) << b.out;
      done[image] = gen;
      victim = image;
    }
    if (kind == 2) {
      HostRun d = h.host(*a.app, kBuilds[0], {"delete", server(*a.app), "L1", victim});
      ASSERT_EQ(0, d.status) << d.out;
      done.erase(victim);
      kill(a.app->pid, SIGUSR1);
      ms = static_cast<int>(rng() % 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      a.kill9();
    } else {
      // The kill lands somewhere in the command, or just after it.
      ms = static_cast<int>(rng() % (kind == 0 ? (full() ? 8000 : 1500) : 100));
      std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        a.kill9();
      });
      HostRun r = kind == 0
                      ? h.host(*a.app, kBuilds[k % 2], {"backup", server(*a.app), "L1", image, g.path(gen)})
                      : h.host(*a.app, kBuilds[0], {"delete", server(*a.app), "L1", victim});
      killer.join();
      if (kind == 0 && r.status == 0) done[image] = gen;
      if (kind == 0 && r.status != 0) {
        interrupted++;
        EXPECT_NE(std::string::npos, r.out.find("backup: ")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("backup: 0 ")) << r.out;
      }
      if (kind == 1 && r.status == 0) done.erase(victim);
    }
    a.restart();
    ASSERT_TRUE(a.running()) << "no restart after kill " << k;
    // The verify at open found no damage (statistics reconciled included).
    EXPECT_NE(std::string::npos, a.app->startup.find(" 0 damaged")) << a.app->startup;
    printf("kill %d (%s, %d ms in): %zu images complete\n", k,
           kind == 0 ? "backup" : kind == 1 ? "delete" : "compaction", ms, done.size());
    if (kind == 0 && done.count(image) == 0) {
      // A kill between the image's commit and its answer leaves it complete
      // though unacknowledged: it must then be whole.
      if (complete(h, a, image)) {
        printf("the unacknowledged %s is complete\n", image.c_str());
        expectRestores(h, a, image, g.sum[gen], "unacknowledged", full());
      }
      HostRun d = h.host(*a.app, kBuilds[0], {"delete", server(*a.app), "L1", image});
      printf("delete of the interrupted %s: %s", image.c_str(), d.out.c_str());
    }
    printf("data-bytes %lld\n", a.stat("data-bytes"));
    if (kind == 1 && done.count(victim) != 0) {
      // The delete may have been made before the kill.
      if (!complete(h, a, victim)) done.erase(victim);
    }
    for (const auto &i : done) expectRestores(h, a, i.first, g.sum[i.second], "after kill", full());
  }
  printf("%d kills, %d backups interrupted\n", kills, interrupted);
  const uint64_t peak_du = du(a.root());
  for (const auto &i : done) {
    HostRun d = h.host(*a.app, kBuilds[0], {"delete", server(*a.app), "L1", i.first});
    printf("delete of %s (generation %d): %s", i.first.c_str(), i.second, d.out.c_str());
  }
  for (int k = 0; k < made; k++)
    h.host(*a.app, kBuilds[0], {"delete", server(*a.app), "L1", "k" + std::to_string(k)});
  const long long none = a.stat("data-bytes");
  const uint64_t running_du0 = du(a.root());
  a.restart();
  ASSERT_TRUE(a.running());
  const uint64_t du0 = du(a.root());
  printf("after every delete: data-bytes %lld (empty %lld), du %llu at the peak, %llu running, %llu reopened (empty "
         "%llu)\n%s",
         none, empty_bytes, (unsigned long long)peak_du, (unsigned long long)running_du0, (unsigned long long)du0,
         (unsigned long long)empty_du, perFileGrowth(a.root(), empty_listing).c_str());
  EXPECT_EQ(empty_bytes, none);
  // The empty baseline, also after kills: a kill loses nothing written, so
  // no cluster is quarantined and no damaged heap kept.
  EXPECT_LE(du0, empty_du + kEmptiedSlack) << perFileGrowth(a.root(), empty_listing);
  EXPECT_NE(std::string::npos, a.app->startup.find(" 0 damaged")) << a.app->startup;
  EXPECT_EQ(shell("cd '" + a.root() + "' && find . -path '*quarantine/*' -o -name '*_saved_data.dat' | sort"), "");
  if (none != empty_bytes) {
    // What still holds them: the BLOBs the store lists, with their references.
    a.app->stop();
    printf("left in the store:\n%s\n",
           shell(orvik_test::build_dir() + "/tools/engine/vd-engine ls '" + a.root() + "' 2>&1").c_str());
  }
}

// Optimized duplication of a Loxen image from one appliance on the engine
// to another replicates its BLOBs (BNP4): the copy restores byte-identical
// from the second appliance, a second image similar to the first sends
// under a tenth of its size on the link, the asynchronous whole-image copy
// replicates as well, and a kill of either side in the
// middle of a copy leaves no complete copy while a retry (after the
// leftover is deleted) succeeds.  With BNP4 withheld the copy is refused.

// The bytes the source wrote on its replication links so far, from
// "<store>/replication.txt"; *blobs the BLOBs sent.
unsigned long long linkBytes(const EngineAppliance &a, int *blobs = nullptr) {
  std::ifstream f(a.dir + "/store/replication.txt");
  std::string line;
  unsigned long long sum = 0;
  int n = 0;
  while (std::getline(f, line)) {
    const size_t at = line.find(" link-bytes ");
    if (line.rfind("replicated ", 0) != 0 || at == std::string::npos) continue;
    sum += strtoull(line.c_str() + at + 12, nullptr, 10);
    n++;
  }
  if (blobs != nullptr) *blobs = n;
  return sum;
}

// Generation 1 with five places of a 800th of its bytes each changed, three
// of them in its first BLOB, whose metadata blocklets all match the first
// image's.
std::string similarImage(const Generations &g) {
  const std::string path = g.dir + "/similar.tar";
  shell("python3 -c 'import sys\nb=bytearray(open(sys.argv[1],\"rb\").read())\n"
        "import random\nn=len(b)//800\nfor i in range(5):\n  o=(2*i+1)*len(b)//17\n  b[o:o+n]=random.Random(i).randbytes(n)\n"
        "open(sys.argv[2],\"wb\").write(b)' '" + g.path(1) + "' '" + path + "'");
  return path;
}

// A target appliance and a source that copies to it; vserver_lines: what
// each of the source's virtual servers says about replication, PEER
// standing for the target's address.
struct DupPair {
  std::string second = orvik_test::reserve_another_loopback();
  EngineAppliance b{"loxen", {}, second};
  std::string login;
  std::unique_ptr<EngineAppliance> a;
  explicit DupPair(std::vector<std::string> more = {}, std::string vserver_lines = "") {
    login = b.dir + "/peer-vd";
    {
      std::ofstream f(login);
      f << "vserver ost-no-encrypt\naddress " << second << ":1062\nmethod SHA-None\nsecret tulvexor\n";
    }
    chmod(login.c_str(), 0600);
    source(more, vserver_lines);
  }
  // A new source (the old one stopped first).
  void source(std::vector<std::string> more, std::string vserver_lines) {
    a.reset();
    if (vserver_lines.empty()) vserver_lines = "replicate yes\npeers PEER:1062\n";
    vserver_lines.replace(vserver_lines.find("PEER"), 4, second);
    more.insert(more.end(), {"--peer", second, "--peer-vd", login, "--copy-delay-ms", "50"});
    a.reset(new EngineAppliance("loxen", more, "", vserver_lines));
  }
};

TEST(EngineDuplication, ALoxenImageReplicates) {
  needs();
  const Generations &g = generations();
  ASSERT_GT(g.size[1], 0u) << "no generations made";
  DupPair p;
  EngineAppliance &a = *p.a, &b = p.b;
  Host h(PathCase{"E2E", 4, false}, "LOXEN_ENCRYPTION=0\nOPDUP_MBYTES=1\n");
  const long long empty = b.stat("data-bytes");
  auto backup = [&](const std::string &image, const std::string &path) {
    HostRun r = h.host(*a.app, kBuilds[0], {"--buffer-kib", "1024", "backup", server(*a.app), "L1", image, path});
    ASSERT_EQ(0, r.status) << r.out;
  };
  auto dup = [&](const char *lib, const std::string &image) {
    return h.host(*a.app, lib, {"dup", server(*a.app), server(*b.app), "L1", image});
  };
  backup("img", g.path(1));
  HostRun r = dup(kBuilds[0], "img");
  ASSERT_EQ(0, r.status) << r.out;
  int blobs = 0;
  const unsigned long long first = linkBytes(a, &blobs);
  const long long copied = b.stat("data-bytes");
  printf("copy of %llu bytes: %d BLOBs replicated, %llu bytes on the link, the target grew %lld\n",
         (unsigned long long)g.size[1], blobs, first, copied - empty);
  EXPECT_GE(static_cast<uint64_t>(copied - empty), g.size[1] * 9 / 10);
  expectRestores(h, b, "img", g.sum[1], "copy");
  // A similar image: only what differs crosses.
  const std::string similar = similarImage(g);
  struct stat st;
  ASSERT_EQ(0, ::stat(similar.c_str(), &st));
  backup("img2", similar);
  HostRun r2 = dup(kBuilds[1], "img2");
  ASSERT_EQ(0, r2.status) << r2.out;
  const unsigned long long second = linkBytes(a) - first;
  const long long grown = b.stat("data-bytes") - copied;
  printf("similar image of %llu bytes: %llu bytes on the link (%.2f%%), the target grew %lld\n",
         (unsigned long long)st.st_size, second, 100.0 * second / st.st_size, grown);
  EXPECT_LT(second, static_cast<uint64_t>(st.st_size) / 10);
  EXPECT_LT(static_cast<uint64_t>(grown), static_cast<uint64_t>(st.st_size) / 10);
  expectRestores(h, b, "img2", sha256(similar), "copy");
  // The appliance's own whole-image copy goes the same way.
  backup("ac", g.path(1));
  HostRun ac = h.host(*a.app, kBuilds[0], {"async-copy", server(*a.app), server(*b.app), "L1", "ac", "wait"});
  ASSERT_EQ(0, ac.status) << ac.out;
  EXPECT_TRUE(complete(h, b, "ac"));
  expectRestores(h, b, "ac", g.sum[1], "asynchronous copy", true);
  // Kills of the source, then of the target, in the middle of a copy.
  std::mt19937 rng(4);
  for (EngineAppliance *victim : {&a, &b}) {
    const std::string image = victim == &a ? "ka" : "kb";
    backup(image, g.path(3));
    const int ms = 200 + static_cast<int>(rng() % 400);
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      victim->kill9();
    });
    HostRun k = dup(kBuilds[0], image);
    killer.join();
    victim->restart();
    EXPECT_NE(std::string::npos, victim->app->startup.find(" 0 damaged"))
        << "after the kill of the " << (victim == &a ? "source" : "target") << ":\n" << victim->app->startup;
    printf("kill of the %s %d ms into the copy: %s", victim == &a ? "source" : "target", ms,
           k.out.substr(k.out.rfind("dup:") == std::string::npos ? 0 : k.out.rfind("dup:")).c_str());
    EXPECT_NE(0, k.status) << "the kill came after the copy\n" << k.out;
    EXPECT_FALSE(complete(h, b, image)) << image << "\n" << k.out;
    // The leftover goes, as a failed copy's does, and the copy is made again.
    // A kill before the target's image was made leaves none to delete.
    HostRun d = h.host(*b.app, kBuilds[0], {"delete", server(*b.app), "L1", image});
    EXPECT_TRUE(d.status == 0 || d.out.find("(no more entries)") != std::string::npos) << d.out;
    HostRun again = dup(kBuilds[0], image);
    ASSERT_EQ(0, again.status) << again.out;
    EXPECT_TRUE(complete(h, b, image));
    // Made again from the blocklets the delete left (every one matched,
    // none sent), the copy restores.
    expectRestores(h, b, image, g.sum[3], "copy made again", true);
  }
}

// With BNP4 withheld at the source, or at the target, the copy goes by
// BNP3's stored-BLOB send and restores byte-identical from the target.
TEST(EngineDuplication, WithoutBnp4TheCopyGoesByBnp3) {
  needs();
  const Generations &g = generations();
  ASSERT_GT(g.size[1], 0u) << "no generations made";
  DupPair p({"--vd-differencing", "None,BNP3"});
  Host h(PathCase{"E2E", 4, false}, "LOXEN_ENCRYPTION=0\nOPDUP_MBYTES=1\n");
  HostRun r = h.host(*p.a->app, kBuilds[0],
                     {"--buffer-kib", "1024", "backup", server(*p.a->app), "L1", "img", g.path(1), "dup",
                      server(*p.a->app), server(*p.b.app), "L1", "img"});
  ASSERT_EQ(0, r.status) << r.out;
  int blobs = 0;
  const unsigned long long sent = linkBytes(*p.a, &blobs);
  std::ifstream f(p.a->dir + "/store/replication.txt");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, all.find(" by BNP3 ")) << all;
  EXPECT_EQ(std::string::npos, all.find(" by BNP4 ")) << all;
  printf("copy by BNP3 of %llu bytes: %d BLOBs, %llu bytes on the link\n",
         (unsigned long long)g.size[1], blobs, sent);
  expectRestores(h, p.b, "img", g.sum[1], "BNP3 copy", true);
}

// The copy of a deduplicated image is refused (not supported) before
// anything crosses, and leaves no complete image on the target, when the
// source's virtual server does not allow replication, and when its peers
// do not list the target.
TEST(EngineDuplication, RefusedCopiesSendNothing) {
  needs();
  const Generations &g = generations();
  ASSERT_GT(g.size[1], 0u) << "no generations made";
  DupPair p({}, "peers PEER:1062\n");  // replication off
  Host h(PathCase{"E2E", 4, false}, "LOXEN_ENCRYPTION=0\nOPDUP_MBYTES=1\n");
  const struct {
    const char *name;
    std::string lines;
  } cases[] = {
      {"replication off", ""},
      {"target not listed", "replicate yes\npeers PEER:1063\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.lines.empty()) p.source({}, c.lines);
    HostRun r = h.host(*p.a->app, kBuilds[0],
                       {"backup", server(*p.a->app), "L1", "img", g.path(1), "dup", server(*p.a->app),
                        server(*p.b.app), "L1", "img"});
    EXPECT_NE(std::string::npos, r.out.find("dup: 2060016 ")) << r.out;
    EXPECT_FALSE(complete(h, p.b, "img"));
    EXPECT_EQ(0u, linkBytes(*p.a));
    h.host(*p.b.app, kBuilds[0], {"delete", server(*p.b.app), "L1", "img"});
  }
}

}  // namespace

// SIGTERM of the appliance (alone, or with a SIGKILL 50 ms after it) at
// several moments of a backup of random data (one BLOB of it all), then a
// restart: an interrupted image is not complete, and once the image is
// deleted the store holds no blocklet, whatever the stop caught the BLOB's
// store doing.
TEST(EngineStops, AGracefulStopLeavesNoBlobOfAnInterruptedBackup) {
  needs();
  struct stop {
    const char *name;
    bool then_kill;
  };
  const stop stops[] = {{"SIGTERM", false}, {"SIGTERM then SIGKILL", true}};
  for (const char *dedup : {"zavo", "loxen"}) {
    EngineAppliance a(dedup, {"--max-blob-mb", "64"});
    Host h(PathCase{"E2E", strcmp(dedup, "zavo") == 0 ? 1 : 4, false}, "LOXEN_ENCRYPTION=0\n");
    const std::string data = h.file("random.bin");
    makeData(data, 32u << 20, 85);
    const long long empty_bytes = a.stat("data-bytes");
    for (const stop &st : stops) {
      for (int ms : {20, 60, 100, 140, 180, 240, 320}) {
        SCOPED_TRACE(std::string(dedup) + ", " + st.name + " " + std::to_string(ms) + " ms in");
        const std::string image = std::string("t") + std::to_string(ms);
        std::thread stopper([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          if (!st.then_kill) return a.app->stop();
          kill(a.app->pid, SIGTERM);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          a.kill9();
        });
        HostRun r = h.host(*a.app, kBuilds[0], {"backup", server(*a.app), "L1", image, data});
        stopper.join();
        a.restart();
        ASSERT_TRUE(a.running());
        if (r.status == 0) {
          EXPECT_TRUE(complete(h, a, image));
        }
        HostRun d = h.host(*a.app, kBuilds[0], {"delete", server(*a.app), "L1", image});
        // A stop before the backup made its image leaves none to delete.
        EXPECT_TRUE(d.status == 0 || (r.status != 0 && d.out.find("delete: 2060013 ") != std::string::npos))
            << d.out;
        const long long left = a.stat("data-bytes");
        EXPECT_EQ(empty_bytes, left) << "backup: " << r.out;
        if (left != empty_bytes) {
          a.app->stop();
          printf("left in the store:\n%s\n",
                 shell(orvik_test::build_dir() + "/tools/engine/vd-engine ls '" + a.root() + "' 2>&1").c_str());
          a.restart();
        }
      }
    }
  }
}

// The BLOB heap of a stopped store deleted or cut to nothing: the restart's
// verify at open counts the BLOBs it lost as damaged, and the image's
// restore fails rather than succeed with other bytes, the host hearing
// "file not found" and the appliance saying which BLOB is gone. So does
// every later start, and vd-engine verify, until vd-engine repair settles
// the loss; after it the verifies count what is there, and the image still
// fails to restore.
TEST(EngineDamage, ALostBlobHeapIsCountedAtEveryStartUntilARepairAndItsRestoreFails) {
  needs();
  const std::string vd_engine = orvik_test::build_dir() + "/tools/engine/vd-engine";
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut to 0 bytes" : "deleted");
    EngineAppliance a("loxen");
    Host h(PathCase{"E2E", 4, false}, "LOXEN_ENCRYPTION=0\n");
    const std::string data = h.file("random.bin");
    makeData(data, 6u << 20, 86);
    HostRun b = h.host(*a.app, kBuilds[0], {"backup", server(*a.app), "L1", "lost", data});
    ASSERT_EQ(0, b.status) << b.out;
    a.app->stop();
    const std::string heap = a.root() + "/blobs/00000000/blob_data.dat";
    ASSERT_EQ(0, cut ? truncate(heap.c_str(), 0) : unlink(heap.c_str())) << heap;
    // The restarted appliance's standard error, which it inherits from us.
    const std::string said = h.file("appliance.err");
    auto restart = [&] {
      fflush(stderr);
      const int saved = dup(2), err = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(err, 0);
      dup2(err, 2);
      close(err);
      a.restart();
      dup2(saved, 2);
      close(saved);
      ASSERT_TRUE(a.running());
    };
    const std::string out = h.file("lost.out");
    auto restore_fails = [&] {
      HostRun r = h.host(*a.app, kBuilds[0], {"restore", server(*a.app), "L1", "lost", out});
      EXPECT_NE(0, r.status) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("2060018 (file not found)")) << r.out;
      // Whoever runs the appliance hears which BLOB the image lost.
      const std::string told = sandbox::readFile(said);
      EXPECT_NE(std::string::npos, told.find("is in no store (its data is gone")) << told;
      return r.out;
    };
    for (int start = 1; start <= 2; start++) {
      SCOPED_TRACE("start " + std::to_string(start));
      restart();
      EXPECT_EQ(std::string::npos, a.app->startup.find(" 0 damaged")) << a.app->startup;
      EXPECT_NE(std::string::npos, a.app->startup.find(start == 1 ? "is lost" : " BLOBs are lost with " + heap + ": its records hold 0"))
          << a.app->startup;
      const std::string line = restore_fails();
      if (start == 1) printf("restore of the image whose BLOBs are lost: %s", line.c_str());
      a.app->stop();
    }
    const std::string verified = shell(vd_engine + " verify '" + a.root() + "' 2>&1; echo status=$?");
    EXPECT_NE(std::string::npos, verified.find(" BLOBs are lost with " + heap + ": its records hold 0")) << verified;
    EXPECT_NE(std::string::npos, verified.find("status=3")) << verified;
    const std::string repaired = shell(vd_engine + " repair '" + a.root() + "' 2>&1; echo status=$?");
    EXPECT_NE(std::string::npos, repaired.find(" BLOBs lost with " + heap + " are taken as gone; the store holds 0 BLOBs."))
        << repaired;
    EXPECT_NE(std::string::npos, repaired.find("status=3")) << repaired;
    const std::string after = shell(vd_engine + " verify '" + a.root() + "' 2>&1; echo status=$?");
    EXPECT_NE(std::string::npos, after.find(" 0 damaged, 0 other findings")) << after;
    EXPECT_NE(std::string::npos, after.find("status=0")) << after;
    restart();
    EXPECT_NE(std::string::npos, a.app->startup.find(" 0 damaged")) << a.app->startup;
    restore_fails();
  }
}
