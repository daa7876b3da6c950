// The appliance's catalogue damaged from outside, one file at a time: an
// image is backed up through the host driver (deduplicated over two BLOBs
// on the Loxen path, plain through the data mover), the appliance stopped,
// and each of its record files (both copies of the metadata, the extents,
// the holds) and its share placeholder flipped, zeroed in a 4 KiB block,
// cut to half, cut to nothing or deleted (a plain image's data file, which
// is its bytes, only cut or deleted).  After the appliance's restart the
// restore either gives back the very bytes, the appliance saying which file
// it did without, or fails with the appliance naming the file: never other
// bytes with success.  A store whose file system turns read-only under a running
// appliance refuses backups and still restores; a start on it is refused
// with a line that says it is read-only.  Needs root (mount namespaces).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/needs.h"
#include "tests/support/shell.h"
#include "tests/tools/host_sandbox.h"

namespace {

using namespace host_sandbox;

const PathCase kLoxen = {"LOXEN", 4, false};

using orvik_test::shell;

void run(const std::string &cmd) {
  if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

// The verifier of the plug-in's default password for the None method,
// H(H(password)) in hexadecimal, from Python's hashlib.
std::string noneVerifier() {
  std::string hex = shell("python3 -c 'import hashlib; h = hashlib.sha1; "
                       "print(h(h(b\"tulvexor\").digest()).hexdigest())'");
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  return hex;
}

// A Loxen appliance on a store of its own that outlives its process; its
// stderr goes to `log`.
struct Catalogue {
  std::string dir, store, vservers;
  std::unique_ptr<appliance_proc> app;

  Catalogue() {
    char tmpl[] = "/tmp/orvik-catalogue-XXXXXX";
    dir = mkdtemp(tmpl);
    store = dir + "/store";
    vservers = dir + "/vservers";
    std::ofstream f(vservers);
    for (const char *id : {"ost-no-encrypt", "hybrid-dedupe-no-encrypt", "ost", "hybrid-dedupe"})
      f << "vserver " << id << "\nroot " << store << "/vd/shared\nsecurity SHA-None "
        << noneVerifier() << "\n";
    f.close();
    chmod(vservers.c_str(), 0600);
  }
  ~Catalogue() {
    app.reset();
    run("rm -rf '" + dir + "'");
  }
  void start(const std::string &log, bool dedup = true) {
    mkdir(store.c_str(), 0700);
    mkdir((store + "/vd").c_str(), 0700);
    fflush(stderr);
    const int saved = dup(2);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    std::vector<std::string> args = {"--lsu", "L1"};
    if (dedup) args.insert(args.end(), {"--dedup", "loxen", "--max-blob-mb", "4", "--vd-vservers", vservers});
    app.reset(new appliance_proc(args, store, app ? app->addr : ""));
    dup2(saved, 2);
    close(saved);
  }
  void stop() { app->stop(); }
};

struct Damage {
  const char *name;
  const char *cmd;  // on the file $F
};
const Damage kDamages[] = {
    {"flip", "printf '\\x5a' | dd of=\"$F\" bs=1 seek=$(( $(stat -c %s \"$F\") / 2 )) "
             "conv=notrunc status=none"},
    {"zero 4 KiB", "dd if=/dev/zero of=\"$F\" bs=4096 count=1 conv=notrunc status=none"},
    {"cut half", "truncate -s $(( $(stat -c %s \"$F\") / 2 )) \"$F\""},
    {"cut 0", "truncate -s 0 \"$F\""},
    {"delete", "rm -f \"$F\""},
};

struct Road {
  const char *name;
  PathCase path;
  bool dedup;
};
const Road kRoads[] = {{"Loxen", kLoxen, true}, {"DM", kPaths[0], false}};

class CatalogueDamage : public ::testing::TestWithParam<Road> {};

TEST_P(CatalogueDamage, ARestoreGivesTheImageOrFailsNamingTheFile) {
  if (!sandbox::haveRoot()) ORVIK_MISSING("needs root for the mount namespace");
  if (noneVerifier().size() != 40) ORVIK_MISSING("no python3");
  unsetenv("ORVIK_ZAVO_PASSWORD");
  unsetenv("ORVIK_ZAVO_PASSWORD_256");
  const Road &road = GetParam();
  Catalogue c;
  std::unique_ptr<Host> h(new Host(road.path, "LOXEN_ENCRYPTION=0\n"));
  const uint64_t size = (5u << 20) + 3;
  makeData(h->file("img"), size, 86);
  c.start(c.dir + "/first.log", road.dedup);
  HostRun b = h->host(*c.app, kBuilds[0], {"backup", server(*c.app), "L1", "img", h->file("img")});
  ASSERT_EQ(0, b.status) << b.out;
  c.stop();
  run("cp -a '" + c.store + "' '" + c.dir + "/pristine'");

  const std::string name = shell("cd '" + c.store + "/images/L1' && ls *.meta");
  ASSERT_FALSE(name.empty());
  const std::string base = name.substr(0, name.find(".meta"));
  const std::string share = shell("cd '" + c.store + "' && ls -d shares/*/L1/" + base + ".img");
  ASSERT_FALSE(share.empty()) << "no share placeholder";
  std::vector<std::string> files = {"images/L1/" + base + ".meta",
                                    "images/L1/" + base + ".meta.copy"};
  if (road.dedup) files.insert(files.end(), {"images/L1/" + base + ".ext", "images/L1/" + base + ".tags"});
  files.push_back(share.substr(0, share.find('\n')));
  int failed = 0, identical = 0;
  for (const std::string &file : files) {
    for (const Damage &d : kDamages) {
      const bool data = !road.dedup && file == files.back();
      if (data && d.name[0] != 'c' && d.name[0] != 'd') continue;  // its bytes, no record
      const std::string what = file + " " + d.name;
      run("rm -rf '" + c.store + "' && cp -a '" + c.dir + "/pristine' '" + c.store + "'");
      run("F='" + c.store + "/" + file + "'; " + d.cmd);
      const std::string log = c.dir + "/run.log";
      c.start(log, road.dedup);
      unlink(h->file("out").c_str());
      HostRun r =
          h->host(*c.app, kBuilds[0], {"restore", server(*c.app), "L1", "img", h->file("out")});
      c.stop();
      const std::string said = sandbox::readFile(log);
      const std::string leaf = file.substr(file.rfind('/') + 1);
      if (r.status == 0) {
        EXPECT_TRUE(sameFiles(h->file("img"), h->file("out")))
            << what << ": the restore answered success with other bytes\n" << r.out << said;
        // A damage survived is still said, but for the content of a
        // placeholder, which nothing reads.
        if (file != files.back()) {
          EXPECT_NE(said.find(leaf), std::string::npos) << what << ": a damage left unsaid\n" << said;
        }
        identical++;
      } else {
        EXPECT_NE(said.find(leaf), std::string::npos)
            << what << ": the restore failed without naming the file\n" << r.out << said;
        failed++;
      }
    }
  }
  printf("%s: %d damages restored identical, %d failed naming the file\n", road.name, identical,
         failed);
  // The placeholder's cuts and delete fail; one metadata copy, the extents
  // and the holds are each enough damage to survive.
  EXPECT_EQ(3, failed);
  EXPECT_EQ(road.dedup ? 22 : 10, identical);
}

INSTANTIATE_TEST_SUITE_P(Roads, CatalogueDamage, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road> &i) { return i.param.name; });

TEST(CatalogueReadOnly, BackupsAreRefusedRestoresGoOnAndAStartSaysWhy) {
  if (!sandbox::haveRoot()) ORVIK_MISSING("needs root for the mount namespace");
  if (noneVerifier().size() != 40) ORVIK_MISSING("no python3");
  unsetenv("ORVIK_ZAVO_PASSWORD");
  unsetenv("ORVIK_ZAVO_PASSWORD_256");
  // This process's own mount namespace (appliances and hosts started from
  // here see it): the catalogue's folders each a mount of their own that
  // can be turned read-only while the store engine's files stay open.
  ASSERT_EQ(0, unshare(CLONE_NEWNS));
  ASSERT_EQ(0, mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
  Catalogue c;
  const std::vector<std::string> folders = {c.store + "/images", c.store + "/shares"};
  ASSERT_EQ(0, mkdir(c.store.c_str(), 0700));
  for (const std::string &f : folders) {
    ASSERT_EQ(0, mkdir(f.c_str(), 0755));
    ASSERT_EQ(0, mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr)) << f;
  }
  auto read_only = [](const std::string &f) {
    return mount(nullptr, f.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  };
  std::unique_ptr<Host> h(new Host(kLoxen, "LOXEN_ENCRYPTION=0\n"));
  makeData(h->file("img"), (5u << 20) + 3, 87);
  c.start(c.dir + "/first.log");
  HostRun b = h->host(*c.app, kBuilds[0], {"backup", server(*c.app), "L1", "img", h->file("img")});
  ASSERT_EQ(0, b.status) << b.out;
  for (const std::string &f : folders) ASSERT_EQ(0, read_only(f)) << f << ": " << strerror(errno);
  HostRun r = h->host(*c.app, kBuilds[0], {"restore", server(*c.app), "L1", "img", h->file("out")});
  EXPECT_EQ(0, r.status) << r.out << sandbox::readFile(c.dir + "/first.log");
  EXPECT_TRUE(sameFiles(h->file("img"), h->file("out"))) << "the restore on a read-only catalogue";
  HostRun again =
      h->host(*c.app, kBuilds[0], {"backup", server(*c.app), "L1", "new", h->file("img")});
  EXPECT_NE(0, again.status) << again.out;
  const std::string addr = c.app->addr;
  c.app.reset();
  // The whole store read-only: a start says so.
  for (const std::string &f : folders) umount2(f.c_str(), MNT_DETACH);
  ASSERT_EQ(0, mount(c.store.c_str(), c.store.c_str(), nullptr, MS_BIND, nullptr));
  ASSERT_EQ(0, read_only(c.store)) << strerror(errno);
  // With the Vuridodid service its store's open says so, without it the
  // appliance's own probe.
  for (const std::string &args :
       {"--dedup loxen --vd-vservers '" + c.vservers + "'", std::string("--vd-port 0")}) {
    int status = 0;
    const std::string said =
        shell("timeout 60 " + build() + "/tools/appliance/ost-appliance --listen " + addr +
                  " --store '" + c.store + "' --lsu L1 " + args + " 2>&1",
              &status);
    EXPECT_NE(0, status) << said;
    EXPECT_NE(said.find("ead-only"), std::string::npos) << args << ": " << said;
  }
  umount2(c.store.c_str(), MNT_DETACH);
}

}  // namespace
