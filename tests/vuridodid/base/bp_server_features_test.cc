// Server features: every version row and fall-back gives its mask, a name
// list sets exactly the named bits, and the offered set and its forms.
#include "vuridodid/lib/base/bp_server_features.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/version.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Checks how a server's version, or a list of names, becomes a set of feature bits. The helpers
// turn a feature object into a plain mask, so that a whole set can be compared with one number. v
// packs a version, mask_for creates an object from it without a name list, and mask_of reads the
// bits back one at a time. The later tests create objects from name lists and compare the names,
// the mask and the packed bitmap of the offered set with each other.
const bool kStarted = bp_test_start_library();

uint32_t mask_of(const bp_server_features_t *f) {
  uint32_t mask = 0;
  for (uint32_t bit = 0; bit < BP_SERVER_FEATURES_COUNT; ++bit)
    if (bp_server_features_has(f, bit)) mask |= 1u << bit;
  return mask;
}

// Also checks that an object made without a list does not claim to come from one. The log is
// optional, so callers that don't look at messages can leave it out.
uint32_t mask_for(uint32_t version, bp_captured_log *log = nullptr) {
  bp_server_features_t *f = bp_server_features_create(log != nullptr ? log->log() : nullptr, version, nullptr);
  uint32_t mask = mask_of(f);
  EXPECT_FALSE(bp_server_features_from_list(f));
  bp_server_features_destroy(f);
  return mask;
}

uint32_t v(unsigned kind, unsigned major, unsigned minor, unsigned patch) {
  return version_pack(kind, major, minor, patch);
}

TEST(BpServerFeatures, VersionTable) {
  struct Case {
    uint32_t version;
    uint32_t mask;
  } cases[] = {
      {v(0, 2, 10, 5), 0x001},  {v(0, 2, 12, 11), 0x001}, {v(0, 3, 0, 0), 0x007},
      {v(0, 3, 1, 21), 0x007},  {v(0, 3, 1, 22), 0x047},  {v(0, 3, 1, 23), 0x007},
      {v(0, 3, 1, 43), 0x047},  {v(0, 3, 1, 41), 0x007},  {v(13, 3, 1, 42), 0x047},
      {v(0, 3, 1, 42), 0x007},  {v(2, 3, 1, 42), 0x007},  {v(0, 3, 2, 3), 0x01F},
      {v(0, 3, 3, 14), 0x03F},  {v(0, 3, 4, 11), 0x0FF},  {v(0, 3, 5, 6), 0x2FF},
      // fall-backs
      {v(0, 1, 4, 2), 0x000},   {v(0, 2, 13, 0), 0x001},  {v(0, 3, 0, 9), 0x007},
      {v(0, 3, 1, 99), 0x007},  {v(0, 3, 2, 4), 0x01F},   {v(0, 3, 3, 15), 0x03F},
      {v(0, 3, 4, 99), 0x0FF},  {v(0, 3, 5, 7), 0x2FF},   {v(0, 3, 7, 2), 0xAFF},
      // nothing at all
      {v(0, 3, 6, 0), 0},       {v(0, 4, 0, 0), 0},
  };
  // The kind counts as well as the number: 3.1.42 gives 0x047 for kind 13 but 0x007 for kinds 0
  // and 2. Among the fall-backs, 3.7.2 gives 0xAFF, which is bits 0 to 7, 9 and 11.
  for (const Case &c : cases) EXPECT_EQ(mask_for(c.version), c.mask) << std::hex << c.version;
  // Every exact row gives its own mask to its own version.
  for (int row = 0; row < BP_SERVER_VERSION_EXACT_ROWS; ++row) {
    uint32_t version = bp_server_version_table[row].version;
    // The kind sits in the top byte. Clearing a stored 0xFF there leaves kind 0 and keeps the
    // three number bytes.
    if ((version >> 24) == 0xFF) version &= 0x00FFFFFFu;  // a kind-0 server
    if (row == 58) continue;  // 3.1.42 of kind 13, tested above
    EXPECT_EQ(mask_for(version), bp_server_version_table[row].mask) << row;
  }
}

TEST(BpServerFeatures, FallBackIsLogged) {
  bp_captured_log log;
  EXPECT_EQ(mask_for(v(0, 3, 4, 99), &log), 0x0FFu);
  EXPECT_TRUE(log.has("The server features for server version \"V3.4.99\" are unknown, looking up fallback."))
      << log.text();
  bp_captured_log none;
  EXPECT_EQ(mask_for(v(0, 9, 0, 0), &none), 0u);
  EXPECT_TRUE(none.has("Server features could not be determined for version V9.0.0.")) << none.text();
  // An exact row must be found without a word in the log; the two cases above each leave a
  // message.
  bp_captured_log exact;
  mask_for(v(0, 3, 5, 0), &exact);
  EXPECT_EQ(exact.text(), "");
}

TEST(BpServerFeatures, NameList) {
  rope_t *list = rope_create_str(" bp_server_features_bnp4 ,BP_SERVER_FEATURES_SML");
  bp_server_features_t *f = bp_server_features_create(nullptr, v(0, 3, 7, 0), list);
  // Case and the space before a name do not matter. The list also overrides the version: 3.7.0 has
  // no influence on the mask here.
  EXPECT_EQ(mask_of(f), (1u << 4) | (1u << 5));
  EXPECT_TRUE(bp_server_features_from_list(f));
  // For an object made from a list, the names come back as the text that was passed in, with its
  // spacing and case. The version-made object below spells out its names from the mask instead.
  EXPECT_EQ(bp_take_text(bp_server_features_names(f)), rope_str(list));
  bp_server_features_t *copy = bp_server_features_copy(f, nullptr);
  EXPECT_EQ(mask_of(copy), mask_of(f));
  bp_server_features_destroy(copy);
  bp_server_features_destroy(f);
  rope_destroy(list);

  f = bp_server_features_create(nullptr, v(0, 3, 2, 0), nullptr);
  EXPECT_EQ(bp_take_text(bp_server_features_names(f)),
            "BP_SERVER_FEATURES_REPLICATE_SESSION,BP_SERVER_FEATURES_REPORT_SET,BP_SERVER_FEATURES_BNP3_V2,"
            "BP_SERVER_FEATURES_REPLICATE_BLOB_V2,BP_SERVER_FEATURES_SML");
  bp_server_features_t *from_names = bp_server_features_copy(f, nullptr);
  EXPECT_EQ(mask_of(from_names), 0x01Fu);
  bp_server_features_destroy(from_names);
  // Bit 18 lies just above bit 17, the highest one in the offered set, and must read as absent.
  EXPECT_FALSE(bp_server_features_has(f, 18));
  bp_server_features_destroy(f);

  core_capture capture;
  bp_server_features_check(nullptr);
  EXPECT_TRUE(capture.asserted("Server feature is NULL."));
}

TEST(BpServerFeatures, OfferedSet) {
  std::string names = bp_take_text(bp_server_features_local_names());
  // Names are separated by commas, so there is one more name than commas: 15 commas make 16 names.
  size_t count = 1;
  for (char c : names) count += c == ',';
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(names.find("STORE_READ_WRITE"), std::string::npos);
  EXPECT_EQ(names.find("MUNGE"), std::string::npos);
  rope_t *list = bp_server_features_local_names();
  bp_server_features_t *f = bp_server_features_create(nullptr, 0, list);
  // Of the 18 bits 0 to 17, bits 8 and 12 are not offered, which leaves the 16 names counted
  // above. The bitmap below says the same: 0xFF is bits 0 to 7, 0x77 lacks bits 8 and 12, and 0xC0
  // is bits 16 and 17.
  EXPECT_EQ(mask_of(f), 0x3FFFFu & ~(1u << 8) & ~(1u << 12));
  bp_server_features_destroy(f);
  rope_destroy(list);
  // Bit 0 is the most significant bit of the first byte.
  EXPECT_EQ(bp_take_text(bp_server_features_local_bitmap()), std::string("\xFF\x77\xC0", 3));
}

}  // namespace
