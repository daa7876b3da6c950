// The master filter made from a settings record: the scan window, the skip
// length and the DisabledFilters mask are the record's, and a record's
// DisabledFilters text keeps those filters from being chosen.
#include "vuridodid/lib/parse/bp_master_filter_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/array.h"
#include "libfilter/bp_filter.h"
#include "vuridodid/lib/base/bp_settings.h"

namespace {

// Writes values into a settings record, makes a master filter from it, and then reads the filter's
// fields or runs a search with it. The library is initialised before a test and finalised after
// the settings are destroyed. Each case sets the record first and creates a new filter afterwards,
// so the filter under test is built from that case's values.
class MasterFilterSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bp_filter_library_initialise(), nullptr);
    settings_ = bp_settings_create();
  }
  void TearDown() override {
    bp_settings_destroy(settings_);
    bp_filter_library_finalise();
  }
  bp_settings_t *settings_ = nullptr;
};

TEST_F(MasterFilterSettings, TakesTheRecordsValues) {
  // The settings have 64 bits and the filter's fields 32. A value that is too large is held at the
  // top: 1 << 40 is stored as 0xFFFFFFFF, where plain truncation would give 0. The window of -1
  // ends as the same all-ones value.
  struct row {
    int64_t window, skip;
    uint32_t stored_window, stored_skip;
  };
  const row rows[] = {
      {1048576, 20971520, 0x100000, 0x1400000},  // the defaults
      {-1, 5, 0xFFFFFFFFu, 5},                    // no limit
      {0, 0, 0, 0},                               // filtering off
      {4096, int64_t(1) << 40, 4096, 0xFFFFFFFFu},
  };
  for (const row &r : rows) {
    bp_settings_set(settings_, BP_SETTING_FILTER_SCAN_WINDOW, r.window);
    bp_settings_set(settings_, BP_SETTING_FILTER_SKIP_LENGTH, r.skip);
    bp_master_filter_t *m = bp_master_filter_create(settings_, 3, nullptr, nullptr);
    EXPECT_EQ(m->scan_window, r.stored_window);
    EXPECT_EQ(m->skip_length, r.stored_skip);
    // No filter has been disabled in this record, so all bits are set.
    EXPECT_EQ(m->enable_mask, ~uint64_t(0));
    EXPECT_EQ(m->filter_type, 3);
    bp_master_filter_destroy(m);
  }
}

TEST_F(MasterFilterSettings, DisabledFiltersAreNotChosen) {
  // Builds one 512-byte tar header by hand: name "a", size zero in octal, the ustar magic and a
  // checksum, so that there is something for the tar filter to find.
  std::string member(512, '\0');
  member.replace(0, 1, "a");
  member.replace(124, 11, "00000000000");
  member.replace(257, 5, "ustar");
  // The tar checksum is computed with its own field taken as eight spaces, so they must be in
  // place before the sum.
  member.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : member) sum += c;
  char field[8];
  // The sum is 97 for "a", 528 for the eleven zeros, 559 for "ustar" and 256 for the spaces: 1440,
  // written in octal as 002640. A NUL follows the digits, and the last space stays.
  snprintf(field, sizeof field, "%06o", sum);
  member.replace(148, 6, field);
  member[154] = '\0';
  for (const char *text : {"None", "tar"}) {
    uint64_t mask = 0;
    error_stack_t *es = bp_filter_parse_options(&mask, text);
    ASSERT_EQ(es, nullptr);
    bp_settings_set(settings_, BP_SETTING_DISABLED_FILTERS, int64_t(mask));
    bp_master_filter_t *m = bp_master_filter_create(settings_, 3, nullptr, nullptr);
    array_t *locations = array_new(sizeof(bp_filter_location_t));
    bp_master_filter_find_next(m, reinterpret_cast<const uint8_t *>(member.data()), member.size(),
                               locations);
    // The same bytes are searched both times, so the mask alone decides whether a location is
    // found.
    EXPECT_EQ(array_count(locations) != 0, std::string(text) == "None") << text;
    array_free(locations);
    bp_master_filter_destroy(m);
  }
}

}  // namespace
