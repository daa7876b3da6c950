// Version negotiation, the entry tables, the init/terminate counts and the
// claim, called in-process with the file log switched off.
#include "plugin/pgnentry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/pgnapi.h"

namespace {

// Drives the plug-in's entry points directly, without a server. stspi_init picks an entry table
// from the host's version and fills a PgnApiRecord, stspi_claim then answers for image server
// names, and stspi_terminate gives the init back. All of them depend on one process-wide init
// count and a count of open handles, so each test has to begin and end with the plug-in
// uninitialised, which the fixture enforces.
class EntryTest : public ::testing::Test {
 protected:
  // The environment is set before the test's first stspi_init. The assertion catches an init left
  // over from an earlier test, which would shift every count checked here.
  void SetUp() override {
    setenv("ORVIK_PLUGIN_LOG", "disable", 1);
    setenv("ORVIK_PLUGIN_CONFIG", "/nonexistent/orvik.conf", 1);
    ASSERT_FALSE(pgnIsInitialized());
  }
  // Gives back however many inits the test left. A failing terminate, such as STS_EBUSY from an
  // open handle, leaves through the ASSERT, so the loop cannot spin forever.
  void TearDown() override {
    while (pgnIsInitialized()) ASSERT_EQ(stspi_terminate(), 0);
  }
};

TEST_F(EntryTest, MasterVersionChoosesTable) {
  struct Case {
    uint64_t master;
    int sts;
    uint64_t version;
    PgnEntryFn *table;
  } cases[] = {
      {0, STS_EVERSION, 0, nullptr},
      {8, STS_EVERSION, 0, nullptr},
      {9, 0, 9, pgnApiTableV9},
      {10, 0, 10, pgnApiTableV10},
      {11, 0, 11, pgnApiTableV11},
      {12, 0, 11, pgnApiTableV11},
      {~0ull, 0, 11, pgnApiTableV11},
  };
  // The chosen version is the highest supported one that is not above the host's: 10 gives 10,
  // while 12 and the largest 64-bit value both give 11. Below 9 there is no table to offer.
  for (const Case &c : cases) {
    PgnApiRecord api;
    // The fill pattern makes a write to the record visible, since a refused init must leave all of
    // it as it was.
    memset(&api, 0x5a, sizeof api);
    PgnApiRecord untouched = api;
    EXPECT_EQ(stspi_init(c.master, "host", &api), c.sts) << c.master;
    if (c.sts != 0) {
      EXPECT_EQ(memcmp(&api, &untouched, sizeof api), 0);
      EXPECT_FALSE(pgnIsInitialized()) << "a failed selection drops its own count";
      EXPECT_EQ(stspi_terminate(), STS_EINIT);
      continue;
    }
    EXPECT_EQ(api.operating_version, c.version);
    EXPECT_EQ(api.table_version, c.version);
    EXPECT_EQ(api.entry_table, c.table);
    EXPECT_EQ(pgnChosenApiVersion, static_cast<int32_t>(c.version));
    EXPECT_STREQ(api.vendor_prefix, "Orvik");
    EXPECT_STREQ(api.prefix_label, "Orvik OST plugin");
    // 32 characters into a 32-byte field: cut to 31 and terminated.
    EXPECT_STREQ(api.vendor_version, "3.1.1.2936 Orvik plugin (Redhat");
    EXPECT_EQ(api.npfx, 1);
    EXPECT_EQ(api.flags, 0);
    EXPECT_EQ(api.major_build_version, 11u);
    EXPECT_EQ(api.minor_build_version, 1u);
    // Brings the count back to 0, so that the next case again starts uninitialised.
    EXPECT_EQ(stspi_terminate(), 0);
  }
}

TEST_F(EntryTest, TablesHaveTheHostSizesAndSlots) {
  EXPECT_EQ(sizeof pgnApiTableV9 / sizeof pgnApiTableV9[0], 41u);
  EXPECT_EQ(sizeof pgnApiTableV10 / sizeof pgnApiTableV10[0], 44u);
  EXPECT_EQ(sizeof pgnApiTableV11 / sizeof pgnApiTableV11[0], 60u);
  for (PgnEntryFn *t : {pgnApiTableV9, pgnApiTableV10, pgnApiTableV11}) {
    EXPECT_EQ(t[PGN_SLOT_CLAIM], reinterpret_cast<PgnEntryFn>(stspi_claim));
    EXPECT_EQ(t[PGN_SLOT_TERMINATE], reinterpret_cast<PgnEntryFn>(stspi_terminate));
    EXPECT_EQ(t[PGN_SLOT_READ_IMAGE_META], reinterpret_cast<PgnEntryFn>(stspi_read_image_meta_v9));
    EXPECT_EQ(t[PGN_SLOT_WRITE_IMAGE_META],
              reinterpret_cast<PgnEntryFn>(stspi_write_image_meta_v9));
    // Slots that no version fills.
    for (int empty : {0, 1, 3, 13, 16, 17, 32, 37}) EXPECT_EQ(t[empty], nullptr) << empty;
  }
  // Slot 43 lies past the end of the 41-slot table, and slots from 45 up also past the 44-slot
  // one, so these are looked up in the version 11 table alone.
  for (int empty : {43, 45, 54, 56, 59}) EXPECT_EQ(pgnApiTableV11[empty], nullptr) << empty;
  for (PgnEntryFn *t : {pgnApiTableV9, pgnApiTableV10, pgnApiTableV11})
    EXPECT_EQ(t[PGN_SLOT_COPY_EXTENT], reinterpret_cast<PgnEntryFn>(stspi_copy_extent));
  // Version 9 has the slot but leaves it empty; the function is offered from version 10 on.
  EXPECT_EQ(pgnApiTableV9[PGN_SLOT_INCLUDE_IN_IMAGE], nullptr);
  for (PgnEntryFn *t : {pgnApiTableV10, pgnApiTableV11})
    EXPECT_EQ(t[PGN_SLOT_INCLUDE_IN_IMAGE], reinterpret_cast<PgnEntryFn>(stspi_include_in_image));
}

TEST_F(EntryTest, NullArgumentsAreRefused) {
  EXPECT_EQ(stspi_init(11, "host", nullptr), STS_EINVAL);
  EXPECT_FALSE(pgnIsInitialized());
  PgnApiRecord api = {};
  ASSERT_EQ(stspi_init(11, nullptr, &api), 0);  // the host string is not used
  // Checked after a successful init, because an uninitialised plug-in answers a claim with
  // STS_EINIT instead.
  EXPECT_EQ(stspi_claim(nullptr), STS_EINVAL);
  EXPECT_EQ(stspi_read_image_meta_v9(nullptr, nullptr, 0, 0, nullptr), STS_ENOTSUP);
  EXPECT_EQ(stspi_write_image_meta_v9(nullptr, nullptr, 0, 0, nullptr), STS_ENOTSUP);
}

TEST_F(EntryTest, CountsOfInitTerminateAndHandles) {
  PgnApiRecord api = {};
  EXPECT_EQ(stspi_claim("Orvik:a:b"), STS_EINIT);
  ASSERT_EQ(stspi_init(11, "", &api), 0);
  ASSERT_EQ(stspi_init(10, "", &api), 0);
  EXPECT_EQ(api.operating_version, 10u) << "every init selects again";
  EXPECT_EQ(pgnInitCount(), 2);
  EXPECT_EQ(stspi_terminate(), 0);
  EXPECT_TRUE(pgnIsInitialized());
  EXPECT_EQ(stspi_claim("Orvik:a:b"), 0);

  // The last terminate waits for every handle to be closed.
  inc_OSTHandleCount();
  // A refused terminate must not use up the init: the count stays at 1, claims still work, and the
  // same call succeeds once the handle is gone.
  EXPECT_EQ(stspi_terminate(), STS_EBUSY);
  EXPECT_TRUE(pgnIsInitialized());
  EXPECT_EQ(stspi_claim("Orvik:a:b"), 0);
  dec_OSTHandleCount();
  dec_OSTHandleCount();  // never below 0
  EXPECT_EQ(pgnOpenHandleCount(), 0);
  EXPECT_EQ(stspi_terminate(), 0);
  EXPECT_FALSE(pgnIsInitialized());
  EXPECT_EQ(stspi_terminate(), STS_EINIT);
  EXPECT_EQ(stspi_claim("Orvik:a:b"), STS_EINIT);
}

TEST_F(EntryTest, ClaimComparesThePartBeforeTheFirstColon) {
  PgnApiRecord api = {};
  ASSERT_EQ(stspi_init(11, "", &api), 0);
  struct Case {
    const char *name;
    int sts;
  } cases[] = {
      {"Orvik:store1:10.0.0.2", 0},
      {"Orvik", 0},
      {"Orvik_store1_10.0.0.2", 0},  // no colon: the whole name, which starts with the prefix
      {"Orv:store1:10.0.0.2", STS_ECLAIM},
      {"Other:store1:10.0.0.2", STS_ECLAIM},
      {"orvik:store1:10.0.0.2", STS_ECLAIM},
      {":Orvik:x", STS_ECLAIM},
      {"", STS_ECLAIM},
  };
  // "Orv" and the empty name are refused although they are beginnings of "Orvik", so the
  // comparison has to cover the whole prefix and not just the length of the name's part. It is
  // also case-sensitive.
  for (const Case &c : cases) EXPECT_EQ(stspi_claim(c.name), c.sts) << c.name;
  std::string longName = "Orvik:" + std::string(2000, 'x');
  EXPECT_EQ(stspi_claim(longName.c_str()), 0);
}

}  // namespace
