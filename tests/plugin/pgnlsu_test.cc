// LSU operations against the test appliance given three LSUs: listing,
// properties by name in the v9 and v11 forms (and the v11 form built from v9
// for older servers), labels and replication partners.
#include <gtest/gtest.h>

#include <memory>

#include "plugin/pgnapi.h"
#include "plugin/pgnlsu.h"
#include "tests/plugin/server_test_util.h"

namespace {

using orvik_test::appliance_proc;

// Checks the LSU calls against a live appliance process: each test starts its own, opens one
// server handle on it and compares returned records, log lines and the count of open handles.
// openOn stores the process and the handle that lsu() and listAll() rely on, so it runs first; the
// test for older servers fills the same two members itself. TearDown closes what was opened.
class Lsu : public server_test::PluginTest {
 protected:
  void openOn(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {"--password", "secret", "--lsu", "alpha:1000",
                                     "--lsu", "beta:2000", "--lsu", "gamma"};
    args.insert(args.end(), extra.begin(), extra.end());
    app.reset(new appliance_proc(args));
    ASSERT_EQ(open(*app, &sh), STS_OK);
  }
  void TearDown() override {
    // sh is null when the open failed. The close comes before app.reset(), while the appliance is
    // still there to answer it.
    if (sh) {
      EXPECT_EQ(pgn_close_server(sh), STS_OK);
    }
    app.reset();
    PluginTest::TearDown();
  }
  PgnLsu lsu(const char *name) const {
    PgnLsu l;
    memset(&l, 0, sizeof l);
    l.server_handle = sh;
    strcpy(l.lsu_name, name);
    return l;
  }
  // Leaves in *end the status that stopped the listing: the open's own error, with no names, or
  // the first status other than STS_OK from pgn_list_lsu. Callers check it, since a list cut short
  // by an error looks like a complete one.
  std::vector<std::string> listAll(const PgnLsuInfo *def, int *end) {
    OstLsuListHandle *list = nullptr;
    std::vector<std::string> names;
    *end = pgn_open_lsu_list(sh, def, &list);
    if (*end != STS_OK) return names;
    // One server handle plus this list, so the helper needs a test that holds no other handle
    // open.
    EXPECT_EQ(pgnOpenHandleCount(), 2);
    PgnLsuName n;
    while ((*end = pgn_list_lsu(list, &n)) == STS_OK) names.push_back(n.name);
    EXPECT_EQ(pgn_close_lsu_list(list), STS_OK);
    EXPECT_EQ(pgnOpenHandleCount(), 1);
    return names;
  }

  std::unique_ptr<appliance_proc> app;
  OstServerHandle *sh = nullptr;
};

TEST_F(Lsu, ListsEveryLsuThenNoMoreEntries) {
  openOn();
  int end = 0;
  EXPECT_EQ(listAll(nullptr, &end), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(end, STS_ENOENT);
  EXPECT_TRUE(logged("Send ost_open_lsu_list_request with all_lsus=1"));
  // With a definition only that LSU is asked for.
  static PgnLsuInfo def;
  memset(&def, 0, sizeof def);
  strcpy(def.lsu_name, "beta");
  EXPECT_EQ(listAll(&def, &end), (std::vector<std::string>{"beta"}));
  EXPECT_TRUE(logged("Send ost_open_lsu_list_request with all_lsus=0"));
}

TEST_F(Lsu, AListTheServerDoesNotKnowIsAnErrorNotTheEnd) {
  openOn();
  // Built by hand with an id the server never gave out. The answer must differ from STS_ENOENT, or
  // a listing loop would take the failure for the end of the list.
  OstLsuListHandle bogus{sh, 0xdead};
  PgnLsuName n;
  EXPECT_EQ(pgn_list_lsu(&bogus, &n), STS_ENOTSUP);
  // A failed close leaves the list open and counted.
  OstLsuListHandle *list = nullptr;
  ASSERT_EQ(pgn_open_lsu_list(sh, nullptr, &list), STS_OK);
  // The true id is put back below, so that the last close shows the failed one did not free the
  // record.
  uint64_t id = list->list_id;
  list->list_id = 0xdead;
  EXPECT_NE(pgn_close_lsu_list(list), STS_OK);
  EXPECT_EQ(pgnOpenHandleCount(), 2);
  list->list_id = id;
  EXPECT_EQ(stspi_close_lsu_list(list), STS_OK);
}

TEST_F(Lsu, PropertiesInBothForms) {
  openOn();
  PgnLsu beta = lsu("beta");
  static PgnLsuProp p9;
  memset(&p9, 0, sizeof p9);
  ASSERT_EQ(stspi_get_lsu_prop_byname(&beta, &p9), STS_OK);
  EXPECT_STREQ(p9.server_name, "ss1");
  EXPECT_STREQ(p9.info.lsu_name, "beta");
  EXPECT_STREQ(p9.info.text, "lsu beta");
  EXPECT_EQ(p9.info.block_size, 262144u);
  EXPECT_EQ(p9.sizes[0], 2000u);
  EXPECT_EQ(p9.sizes[2], 500u);
  EXPECT_TRUE(logged("LSU (ss1/beta) Capacity: 2000, Used: 500 (25%)"));

  static PgnLsuPropV11 p11;
  memset(&p11, 0, sizeof p11);
  ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&beta, &p11), STS_OK);  // server version 6
  EXPECT_TRUE(logged("Get props for lsu v11 (beta)"));
  EXPECT_EQ(p11.version, 9u);
  EXPECT_EQ(p11.info.version, 9u);
  // These two values come with the v11 request; the form built from v9 in the next test has 0 in
  // v11_a.
  EXPECT_EQ(p11.info.v11_a, 11u);
  EXPECT_EQ(p11.info.v11_b, 12u);
  EXPECT_EQ(p11.info.block_size, 262144u);
  EXPECT_EQ(p11.sizes[0], 2000u);

  PgnLsu missing = lsu("delta");
  EXPECT_EQ(pgn_get_lsu_prop_byname(&missing, &p9), STS_ENODEV);
  PgnLsu noServer = lsu("beta");
  noServer.server_handle = nullptr;
  EXPECT_EQ(stspi_get_lsu_prop_byname(&noServer, &p9), STS_EINVAL);
}

TEST_F(Lsu, OlderServersGetTheV11FormFromV9) {
  app.reset(new appliance_proc({"--password", "secret", "--protocol", "3", "--lsu", "alpha:1000"}));
  ASSERT_EQ(open(*app, &sh), STS_OK);
  ASSERT_EQ(sh->conn->server_version, 3);
  PgnLsu alpha = lsu("alpha");
  static PgnLsuPropV11 p11;
  // Filled with 0xff so that the zero v11_a checked below must have been written by the call.
  memset(&p11, 0xff, sizeof p11);
  ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&alpha, &p11), STS_OK);
  EXPECT_FALSE(logged("Get props for lsu v11"));
  EXPECT_EQ(p11.version, 9u);
  EXPECT_STREQ(p11.info.lsu_name, "alpha");
  EXPECT_EQ(p11.info.v11_a, 0u);
  EXPECT_EQ(p11.sizes[0], 1000u);
  EXPECT_STREQ(p11.server_name, "ss1");
}

TEST_F(Lsu, LabelIsKeptAndBounded) {
  openOn();
  PgnLsu gamma = lsu("gamma");
  ASSERT_EQ(stspi_label_lsu(&gamma, "weekly"), STS_OK);
  static PgnLsuProp p;
  memset(&p, 0, sizeof p);
  ASSERT_EQ(pgn_get_lsu_prop_byname(&gamma, &p), STS_OK);
  EXPECT_STREQ(p.info.label, "weekly");
  std::string longLabel(100, 'x');
  ASSERT_EQ(pgn_label_lsu(&gamma, longLabel.c_str()), STS_OK);
  ASSERT_EQ(pgn_get_lsu_prop_byname(&gamma, &p), STS_OK);
  // A label of 100 characters is accepted and cut to 63 without an error.
  EXPECT_EQ(std::string(p.info.label), std::string(63, 'x'));
  PgnLsu missing = lsu("delta");
  EXPECT_EQ(pgn_label_lsu(&missing, "x"), STS_ENODEV);
  EXPECT_EQ(stspi_label_lsu(&gamma, nullptr), STS_EINVAL);
}

TEST_F(Lsu, ReplicationPartners) {
  openOn();
  PgnLsu beta = lsu("beta");
  PgnLsuReplEntry targets[2], sources[2];
  // Zeroed so that an entry the call does not fill reads as an empty name, as targets[1] does.
  memset(targets, 0, sizeof targets);
  memset(sources, 0, sizeof sources);
  ASSERT_EQ(stspi_get_lsu_replication_prop_v11(&beta, 2, targets, 2, sources), STS_OK);
  std::string server = "Orvik:" + app->addr;  // a plain host name gets the prefix
  EXPECT_EQ(std::string(targets[0].server_name), server);
  EXPECT_STREQ(targets[0].lsu_description, "gamma");
  EXPECT_EQ(targets[1].server_name[0], '\0');
  EXPECT_EQ(std::string(sources[0].server_name), server);
  EXPECT_STREQ(sources[0].lsu_description, "alpha");

  // Entries beyond a count are not stored.
  PgnLsu alpha = lsu("alpha");
  PgnLsuReplEntry one[2];
  memset(one, 0, sizeof one);
  ASSERT_EQ(pgn_get_lsu_replication_prop_v11(&alpha, 1, one, 0, nullptr), STS_OK);
  EXPECT_STREQ(one[0].lsu_description, "beta");
  EXPECT_EQ(one[1].lsu_description[0], '\0');

  // Earlier calls in this test may have logged the same text; with the lines cleared, its absence
  // shows that the refusal came before the request.
  lines.clear();
  EXPECT_EQ(pgn_get_lsu_replication_prop_v11(&alpha, 0, one, 0, one), STS_EINVAL);
  EXPECT_TRUE(logged("invalid target and/or source argument"));
  EXPECT_FALSE(logged("Open replication props"));
  PgnLsu missing = lsu("delta");
  EXPECT_EQ(pgn_get_lsu_replication_prop_v11(&missing, 1, one, 1, one), STS_ENODEV);
}

}  // namespace
