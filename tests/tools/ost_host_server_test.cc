// ost-host's server-info, lsus, label, events and add-event against the test
// appliance: one result line per command, exit status 1 with the code and
// its text on a failed call.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/appliance_proc.h"

namespace {

using orvik_test::appliance_proc;

// The end of one ost-host run. Status is its exit code, or -1 when no exit code could be had; out
// holds stdout and stderr together, in the order they reached the pipe.
struct HostRun {
  int status;
  std::string out;
};

// Runs ost-host through a shell. The args are pasted in unquoted, so one string can carry options
// and several commands, but a caller must quote shell characters itself.
HostRun host(const std::string &args) {
  std::string cmd = "env ORVIK_PLUGIN_LOG=disable ORVIK_PLUGIN_CONFIG=/nonexistent/orvik.conf '" +
                    orvik_test::build_dir() + "/tools/host/ost-host' " + args + " 2>&1";
  HostRun r{-1, ""};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The loop above reads to end of file first, so the child cannot block on a full pipe while
  // pclose waits for it.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The middle field, ss1, is the name that server-info is expected to print back as server=ss1.
std::string server(const appliance_proc &app) { return "Orvik:ss1:" + app.addr; }
// Ends in a space so that a command can be appended directly.
const char kCred[] = "--user backup --password secret ";

TEST(HostServer, ServerInfoOverBothCarriersAndAWrongPassword) {
  for (bool refuse : {false, true}) {
    // Both rounds expect the same output; the second differs only by --refuse-mi.
    std::vector<std::string> args = {"--password", "secret"};
    if (refuse) args.push_back("--refuse-mi");
    appliance_proc app(args);
    HostRun r = host(std::string(kCred) + "server-info " + server(app));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("server-info: 0 (OK) server=ss1 values=1,2,3"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("text=Orvik test appliance"), std::string::npos) << r.out;
    // The whole output is compared, so a failed call must print its one result line and nothing
    // else.
    r = host("--user backup --password nope server-info " + server(app));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "server-info: 2060029 (authorization failure)\n");
  }
}

TEST(HostServer, LsusAndLabels) {
  appliance_proc app({"--password", "secret", "--lsu", "alpha:1000", "--lsu", "beta:4000"});
  // Both commands run in one process, in order, so lsus must already show the label just set on
  // beta.
  HostRun r =
      host(std::string(kCred) + "label " + server(app) + " beta weekly lsus " + server(app));
  ASSERT_EQ(r.status, 0) << r.out;
  std::string partner = "Orvik:" + app.addr;
  EXPECT_EQ(r.out, "label: 0 (OK)\nlsus: 0 (OK) 2 lsus: alpha capacity=1000 used=250 label= "
                   "targets=" + partner + "/beta sources=; beta capacity=4000 used=1000 "
                   "label=weekly targets= sources=" + partner + "/alpha\n");
  r = host(std::string(kCred) + "label " + server(app) + " delta x");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "label: 2060038 (no such device)\n");
  // Version 9 tables: properties in the v9 form, no replication partners.
  r = host(std::string(kCred) + "--master 9 lsus " + server(app));
  // The weekly label was set by an earlier ost-host process, so it has to come from the appliance,
  // which is still running.
  EXPECT_EQ(r.out, "lsus: 0 (OK) 2 lsus: alpha capacity=1000 used=250 label=; beta "
                   "capacity=4000 used=1000 label=weekly\n");
}

TEST(HostServer, EventsPulledWithPayloadsAndDeleted) {
  appliance_proc app({"--password", "secret", "--event", "dup:2", "--event", "inline:t:1:2",
                      "--payload-chunk", "1"});
  HostRun r = host(std::string(kCred) + "events " + server(app));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "events: 0 (OK) 2 events: seq=1 dup fragments=2 [img-1-0,img-1-1]; seq=2 "
                   "inline type=1 name=t value=1/2\n");
  // The first run's pull deleted both events, so a new process finds none.
  r = host(std::string(kCred) + "events " + server(app));
  EXPECT_EQ(r.out, "events: 0 (OK) 0 events\n");
  r = host(std::string(kCred) + "add-event " + server(app) + " 3 events " + server(app));
  ASSERT_EQ(r.status, 0) << r.out;
  // Numbering goes on after deletion: events 1 and 2 are gone, yet the added one is seq=3. Its
  // argument 3 gives the fragments added-0 to added-2.
  EXPECT_EQ(r.out, "add-event: 0 (OK) event=3\nevents: 0 (OK) 1 events: seq=3 dup fragments=3 "
                   "[added-0,added-1,added-2]\n");
  r = host(std::string(kCred) + "--master 10 events " + server(app));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "events: 2060016 (operation not supported)\n");
}

}  // namespace
