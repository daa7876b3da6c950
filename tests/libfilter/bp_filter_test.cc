// Filter framework: the registrar built from the descriptor table, the
// scanner set, the registration checks, the DisabledFilters text both ways
// and the type names.
#include "libfilter/bp_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_scanner.h"
#include "libfilter/bp_filter_tar.h"
#include "libfilter/zavo_filter.h"

namespace {

// Starts and stops the whole library around each test, because the registrar and the scanners are
// shared state. A failed ASSERT in SetUp keeps the test body from running on a half-built library.
class FilterFramework : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(bp_filter_library_initialise(), nullptr); }
  void TearDown() override { bp_filter_library_finalise(); }
};

struct expected_registration {
  const char *name;
  unsigned type;
  const char *version;
  // A std::string carries its own length, which magics containing NUL bytes need.
  std::string magic;
  unsigned header_size;
  unsigned attribute;
};

// The order is part of the expectation: a row's index is also its registration index and its
// needle number in the combined scanner. Magics with NUL bytes are given a length, since the
// one-argument constructor stops at the first NUL and would leave netappdump's magic empty.
const std::vector<expected_registration> kRegistrations = {
    {"tar", 10, "POSIX 1003.1-1990", "ustar", 512, 1},
    {"commvault", 11, "v6.1.0", std::string("TAGHD01\0", 8), 96, 1},
    {"networker", 12, "V7.3", "NETWORKER", 512, 1},
    {"tsm", 13, "v5.3", std::string("ZMNP\0\0\0\5", 8), 65535, 2},
    {"hpdp", 14, "V6.0", "nNBSABCD", 120, 1},
    {"rman2K", 15, "10.2.0.1.0", std::string("\x06\x62\0\0", 4), 0x8000, 1},
    {"rman4K", 16, "10.2.0.1.0", std::string("\x06\x82\0\0", 4), 0x8000, 1},
    {"rman8K", 17, "10.2.0.1.0", std::string("\x06\xA2\0\0", 4), 0x8000, 1},
    {"rman16K", 18, "10.2.0.1.0", std::string("\x06\xC2\0\0", 4), 0x8000, 1},
    {"rman32K", 19, "10.2.0.1.0", std::string("\x06\xE2\0\0", 4), 0x8000, 1},
    {"cpio_newc", 20, "SVR4", "070701", 2048, 1},
    {"netappdump", 21, "7.2.4", std::string("\0\0\xEA\x6C", 4), 1024, 1},
    {"mtf", 22, "1.x", "STAN", 55, 1},
    {"luminex", 26, "v1.0.1.6", "LUMINEX1", 24, 1},
};

TEST_F(FilterFramework, RegistersTheFourteenDescriptorsInTableOrder) {
  ASSERT_EQ(bp_filter_registration_count(), kRegistrations.size());
  for (size_t i = 0; i < kRegistrations.size(); ++i) {
    const auto &e = kRegistrations[i];
    const bp_filter_registration_t *r = bp_filter_registration_get(i);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, e.name);
    EXPECT_EQ(r->type, e.type);
    EXPECT_STREQ(r->version, e.version);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r->magic), r->magic_length), e.magic);
    EXPECT_EQ(r->header_size, e.header_size);
    EXPECT_EQ(r->meta_data_attribute, e.attribute);
    // 99 is no valid index, so a lookup that returned true without storing one would show.
    uint64_t index = 99;
    EXPECT_TRUE(bp_filter_registration_index(r, &index));
    EXPECT_EQ(index, i);
    EXPECT_EQ(bp_filter_registration_by_type(e.type), r);
    // The name is passed as a fresh copy at another address, so the lookup has to compare
    // characters and can't succeed by pointer.
    EXPECT_EQ(bp_filter_registration_by_name(std::string(e.name).c_str()), r);
  }
  // The valid indexes are 0 to 13; one past the end gives null, as does a type that nobody
  // registered. The name lookup below ignores case.
  EXPECT_EQ(bp_filter_registration_get(14), nullptr);
  EXPECT_EQ(bp_filter_registration_by_type(3), nullptr);
  EXPECT_EQ(bp_filter_registration_by_name("TAR"), bp_filter_registration_get(0));
}

TEST_F(FilterFramework, CombinedScannerFindsEachMagicAsItsRegistration) {
  const bp_filter_scanner_set_t *set = bp_filter_scanners();
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->needle_count, 14u);
  // This maximum comes from tsm, well above the 0x8000 (32768) of the rman formats.
  EXPECT_EQ(set->largest_header_size, 65535u);
  for (uint64_t j = 0; j < 14; ++j) {
    EXPECT_EQ(set->needle_registration[j], j);
    // Each magic planted in noise is found by the combined scanner as needle j
    // and by its own scanner.
    std::string hay(100, 'q');
    // No magic contains a 'q', so the filler can't begin or complete a match, and the one hit has
    // to be at offset 100.
    hay += kRegistrations[j].magic;
    hay += std::string(50, 'q');
    rs_scanner_match_t m;
    ASSERT_TRUE(rs_scanner_find_one(set->combined, hay.data(), hay.size(), 0, &m));
    EXPECT_EQ(m.position, 100u);
    EXPECT_EQ(m.needle, j);
    ASSERT_TRUE(rs_scanner_find_one(set->per_registration[j], hay.data(), hay.size(), 0, &m));
    EXPECT_EQ(m.position, 100u);
  }
}

TEST_F(FilterFramework, SecondStartIsAnAssertion) {
  core_capture capture;
  // The fixture has already started the library, so this call meets live scanners. TearDown then
  // stops the library once, as usual.
  bp_filter_library_initialise();
  EXPECT_TRUE(capture.asserted("Filter scanner non-NULL."));
}

TEST(FilterFrameworkStop, FinaliseWithoutStartIsHarmless) {
  // There is no fixture here, so nothing is running when finalise is called. The second call shows
  // that repeating it does no harm either.
  bp_filter_library_finalise();
  bp_filter_library_finalise();
  EXPECT_EQ(bp_filter_registration_count(), 0u);
  EXPECT_EQ(bp_filter_scanners(), nullptr);
}

// A registration under test: the tar descriptor's callbacks with another
// name, type and magic.
bp_filter_registration_t variant(const char *name, uint8_t type, const std::string &magic) {
  bp_filter_registration_t r = {};
  bp_filter_tar_describe(&r);
  // The whole field is cleared first because the copy below brings no NUL: the zeros left behind
  // it end the new name and remove what remains of the old one.
  memset(r.name, 0, sizeof r.name);
  memcpy(r.name, name, strlen(name));
  r.type = type;
  memcpy(r.magic, magic.data(), magic.size());
  // Bytes of the tar magic may remain behind a shorter one: copying "usta" over "ustar" leaves the
  // r in place, and the length of 4 is what excludes it.
  r.magic_length = uint8_t(magic.size());
  return r;
}

TEST(FilterRegistration, RefusesWhatWouldMakeDetectionAmbiguous) {
  // A magic that is a prefix of another is refused in both directions, since "usta" would also
  // match wherever "ustar" does. "xstar" differs in its first byte and is accepted. A duplicate
  // type is reported with the same text as a duplicate magic.
  struct row {
    const char *what;
    bp_filter_registration_t r;
    const char *assertion;  // null: accepted
  };
  // The broken variants are finished before the table is built, because the rows hold copies.
  bp_filter_registration_t null_create = variant("zz1", 40, "zz1");
  null_create.create = nullptr;
  bp_filter_registration_t long_name = variant("zz2", 41, "zz2");
  // Filling the whole array leaves no NUL in it, so a plain strlen on the name would read past its
  // end.
  memset(long_name.name, 'n', sizeof long_name.name);
  const row rows[] = {
      {"prefix of ustar", variant("mine1", 42, "usta"), "magics must be unique"},
      {"ustar is its prefix", variant("mine2", 43, "ustarx"), "magics must be unique"},
      {"shares a later byte", variant("mine3", 44, "xstar"), nullptr},
      {"same name", variant("tar", 45, "q1"), "names must be unique"},
      {"same type", variant("mine4", 10, "q2"), "magics must be unique"},
      {"known name, wrong type", variant("mtf", 46, "q3"), "The known type for this filter is 22"},
      {"reserved type", variant("mine5", 21, "q4"), "reserved for the netappdump filter"},
      {"no create", null_create, "create function is NULL."},
      {"name without NUL", long_name, "name exceeds allocated size."},
  };
  for (const row &c : rows) {
    // Each row gets a new registrar holding tar alone, so the count is 1 after a refusal and 2
    // after an acceptance, and an accepted row can't clash with the next one.
    bp_filter_registrar_destroy();
    bp_filter_initialise();
    bp_filter_registration_t tar = {};
    bp_filter_tar_describe(&tar);
    ASSERT_EQ(bp_filter_register(&tar), 0);
    // The capture starts after tar is registered, so what it records comes from the row's own
    // registration.
    core_capture capture;
    const int result = bp_filter_register(&c.r);
    if (c.assertion == nullptr) {
      EXPECT_EQ(result, 0) << c.what;
      EXPECT_TRUE(capture.asserts().empty()) << c.what;
      EXPECT_EQ(bp_filter_registration_count(), 2u) << c.what;
      EXPECT_TRUE(capture.logged("Unrecognized filter mine3 registered")) << c.what;
    } else {
      EXPECT_NE(result, 0) << c.what;
      EXPECT_TRUE(capture.asserted(c.assertion)) << c.what;
      EXPECT_EQ(bp_filter_registration_count(), 1u) << c.what;
    }
  }
  bp_filter_registrar_destroy();
}

// Bit t stands for filter type t, and a set bit means enabled: without({10, 22}) clears 0x400 and
// 0x400000. The cast to 64 bits matters because shifting a 32-bit 1 by 40 is undefined, and types
// have to stay below 64.
uint64_t without(std::initializer_list<unsigned> types) {
  uint64_t m = ~uint64_t(0);
  for (unsigned t : types) m &= ~(uint64_t(1) << t);
  return m;
}

const std::initializer_list<unsigned> kRealTypes = {10, 11, 12, 13, 14, 15, 16,
                                                    17, 18, 19, 20, 21, 22, 26};

TEST_F(FilterFramework, DisabledFiltersTextToMask) {
  // Names match without regard to case, and blanks around them are skipped. "None" and "All" have
  // to stand alone, wherever the other option is placed. The duplicate message quotes the
  // registered spelling, so "tar,TAR" reports "tar".
  struct row {
    const char *text;
    uint64_t mask;        // when accepted
    const char *message;  // null: accepted
  };
  const row rows[] = {
      {"None", ~uint64_t(0), nullptr},
      {"NONE", ~uint64_t(0), nullptr},
      {"none", ~uint64_t(0), nullptr},
      {"All", without(kRealTypes), nullptr},
      {"aLL", without(kRealTypes), nullptr},
      {"tar, mtf", without({10, 22}), nullptr},
      {"  TSM ,rman8k,luminex  ", without({13, 17, 26}), nullptr},
      {"tar,,mtf", 0, "Unknown ISV Filter option \"\"."},
      {"tar mtf", 0, "Missing ',' delimiter."},
      {"tar,", 0, "Missing ISV Filter option after ','."},
      {"tar, ", 0, "Missing ISV Filter option after ','."},
      {"tar,TAR", 0, "Filter \"tar\" exists more than once in the options list."},
      {"tar, None", 0, "\"None\" can only be used as a single option."},
      {"all,tar", 0, "\"All\" can only be used as a single option."},
      {"tar, random", 0, "Unknown ISV Filter option \"random\"."},
      {"tarx", 0, "Unknown ISV Filter option \"tarx\"."},
      {"", 0, "Unknown ISV Filter option \"\"."},
  };
  for (const row &c : rows) {
    // Starting from 0 means an accepted text has to set every enabled bit itself, including the
    // bits that belong to no filter.
    uint64_t mask = 0;
    error_stack_t *es = bp_filter_parse_options(&mask, c.text);
    if (c.message == nullptr) {
      EXPECT_EQ(es, nullptr) << c.text;
      EXPECT_EQ(mask, c.mask) << c.text;
    } else {
      // A fatal check is needed because the code and message are read from the stack next. es_free
      // below runs for accepted rows too, where the stack is null.
      ASSERT_NE(es, nullptr) << c.text;
      EXPECT_EQ(es_get_code(es), -1);
      EXPECT_STREQ(es_message(es, 0), c.message) << c.text;
    }
    es_free(es);
  }
}

TEST_F(FilterFramework, MaskToDisabledFiltersTextAndBack) {
  // Disabled filters are listed in registration order, whatever order the types were given in:
  // {26, 15, 20} comes out as rman2K, cpio_newc, luminex.
  struct row {
    uint64_t mask;
    const char *text;
  };
  const row rows[] = {
      {~uint64_t(0), "None"},
      {without({13}), "tsm"},
      {without({10, 11}), "tar, commvault"},
      {without({26, 15, 20}), "rman2K, cpio_newc, luminex"},
      {without(kRealTypes), "All"},
      {0, "All"},
      {without({1, 3, 40}), "None"},  // bits of no real filter do not count
  };
  for (const row &c : rows) {
    rope_t *text = bp_filter_format_options(c.mask);
    EXPECT_STREQ(rope_str(text), c.text);
    // Both functions have to give the same text, and each returns a rope of its own that is
    // destroyed separately.
    rope_t *same = bp_filter_mask_to_text(c.mask);
    EXPECT_STREQ(rope_str(same), c.text);
    uint64_t back = 0;
    error_stack_t *es = bp_filter_parse_options(&back, rope_str(text));
    EXPECT_EQ(es, nullptr) << c.text;
    // Text can't carry bits that belong to no filter: mask 0 prints as "All" and parses back with
    // those bits set. The comparison is therefore limited to the bits of real types.
    const uint64_t real = ~without(kRealTypes);
    EXPECT_EQ(back & real, c.mask & real) << c.text;
    es_free(es);
    rope_destroy(text);
    rope_destroy(same);
  }
}

// With the library stopped no filter is registered, so none is enabled, and even a full mask reads
// as "All". With filters registered the same mask gives "None".
TEST(FilterFrameworkStop, MaskTextWithoutFiltersIsAll) {
  rope_t *text = bp_filter_format_options(~uint64_t(0));
  EXPECT_STREQ(rope_str(text), "All");
  rope_destroy(text);
}

TEST_F(FilterFramework, MaskBitsAndTypeNames) {
  uint64_t m = 0;
  bp_filter_mask_set_all(&m);
  EXPECT_EQ(m, ~uint64_t(0));
  bp_filter_mask_clear(&m, 64 + 10);  // taken modulo 64
  EXPECT_FALSE(bp_filter_mask_test(m, 10));
  bp_filter_mask_set(&m, 10);
  EXPECT_TRUE(bp_filter_mask_test(m, 10));
  // Clears just the bits of the registered filters and leaves the others set, so the result isn't
  // 0 and equals what parsing "All" gives.
  bp_filter_disable_all(&m);
  EXPECT_EQ(m, without(kRealTypes));

  // Type 1 has a name although no filter is registered for it. 200 lies beyond the 64 mask bits,
  // and the lookup still answers "unknown".
  EXPECT_STREQ(bp_filter_type_name(1), "unfiltered");
  EXPECT_STREQ(bp_filter_type_name(13), "tsm");
  EXPECT_STREQ(bp_filter_type_name(3), "unknown");
  EXPECT_STREQ(bp_filter_type_name(26), "luminex");
  EXPECT_STREQ(bp_filter_type_name(200), "unknown");
  EXPECT_STREQ(zavo_filter_version(), "1.2.0");
  EXPECT_STREQ(bp_filter_dll_version(), "<non DLL build>");
  // rfind with position 0 tries a match at the start alone, so this is a prefix check that leaves
  // the text after "by " open.
  EXPECT_EQ(std::string(zavo_filter_banner())
                .rfind("ZAVO filter DLL V1.2.0 (), compiled r51088 on 21-Aug-2014 by ", 0),
            0u);
}

}  // namespace
