// Object-type table: registration, repeats, capacity, entry reads and the
// library's types.
#include "lib_quillon_c/core/objtable.h"

#include <gtest/gtest.h>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"

namespace {

// Checks a table that maps magic numbers to type names and is shared by the whole process, which
// is why the tests that use it clear it first. The first entry for a magic wins; a repeat is only
// counted. Positions follow the order of adding, and a null name reads back as "[NULL]".
TEST(ObjtableTest, AddFindAndRepeat) {
  ot_clear();
  EXPECT_TRUE(ot_is_empty());
  ot_add(0x11, "one", nullptr);
  ot_add(0x22, nullptr, nullptr);
  ot_add(0x11, "again", nullptr);
  EXPECT_EQ(ot_chk(), 2u);
  EXPECT_EQ(ot_duplicates(), 1u);
  EXPECT_EQ(ot_find(0x22), 1);
  EXPECT_EQ(ot_find(0x33), -1);
  uint32_t magic = 0;
  char name[32];
  EXPECT_TRUE(ot_get_entry(0, &magic, name, sizeof name));
  EXPECT_EQ(magic, 0x11u);
  EXPECT_STREQ(name, "one");
  EXPECT_TRUE(ot_get_entry(1, &magic, name, sizeof name));
  EXPECT_STREQ(name, "[NULL]");
  EXPECT_FALSE(ot_get_entry(2, &magic, name, sizeof name));
  ot_clear();
  EXPECT_EQ(ot_duplicates(), 0u);
  EXPECT_TRUE(ot_is_empty());
}

TEST(ObjtableTest, FullTableAsserts) {
  core_capture capture;
  ot_clear();
  for (uint32_t i = 0; i < OT_CAPACITY; ++i) ot_add(1000 + i, "t", nullptr);
  EXPECT_TRUE(capture.asserts().empty());
  // The entry beyond capacity is refused and can't be found, yet the attempt is remembered: ot_chk
  // reports the table as overfull until it is cleared.
  ot_add(5000, "t", nullptr);
  EXPECT_TRUE(capture.asserted("ot_add: Object table is full."));
  EXPECT_EQ(ot_find(5000), -1);
  ot_chk();
  EXPECT_TRUE(capture.asserted("ot_chk: Overfull."));
  ot_clear();
}

TEST(ObjtableTest, LibraryTypes) {
  ot_clear();
  ot_register_library_types();
  size_t n = ot_chk();
  EXPECT_STREQ(ot_name(OT_MAGIC_ERROR_STACK), "error stack");
  EXPECT_STREQ(ot_name(OT_MAGIC_MUTEX), "mutex");
  EXPECT_STREQ(ot_name(0x0B7F), "signature");
  ot_register_library_types();  // a second start only counts repeats
  EXPECT_EQ(ot_chk(), n);
  // Every library type was offered a second time, so the repeats equal the number of entries.
  EXPECT_EQ(ot_duplicates(), n);
  char text[64] = "";
  ot_dmp(mem_root_bank(), text, sizeof text);
  EXPECT_STREQ(text, "");  // the thin allocator has no walk over its blocks
  ot_clear();
}

TEST(ObjtableTest, ErrorStackDump) {
  error_stack_t *s = es_new(1, "first");
  es_add(s, "second");
  char text[128] = "error stack\n";
  // The callback appends to the text already in the buffer, newest error first.
  es_check_callback(s, text, sizeof text);
  EXPECT_STREQ(text, "error stack\nsecond\n     first\n");
  es_free(s);
}

}  // namespace
