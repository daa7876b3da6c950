// The Vuridodid object types: every row lands in the runtime's table with
// its name, magics are distinct, and a second registration keeps one row per
// magic and only counts the repeats.
#include "vuridodid/lib/base/bp_object_types.h"

#include <gtest/gtest.h>

#include <set>

#include "lib_quillon_c/core/objtable.h"
#include "vuridodid/lib/base/bp_blob_tag.h"

namespace {

TEST(BpObjectTypes, RegistersEveryRowOnce) {
  ot_clear();
  bp_register_object_types();
  EXPECT_EQ(ot_chk(), 120u);
  std::set<uint32_t> magics;
  for (const bp_object_type_t &t : bp_object_types) {
    magics.insert(t.magic);
    EXPECT_STREQ(ot_name(t.magic), t.name);
  }
  EXPECT_EQ(magics.size(), 120u);
  EXPECT_STREQ(ot_name(0xE8849DD3u), "store stream handle");
  EXPECT_STREQ(ot_name(0x00DE24B0u), "BNP 3 sender");
  EXPECT_STREQ(ot_name(BP_BLOB_TAG_MAGIC1), "BLOB tag");
  EXPECT_STREQ(bp_object_types[0].name, "vuridodid");
  EXPECT_STREQ(bp_object_types[119].name, "write file");

  uint64_t repeats = ot_duplicates();
  bp_register_object_types();
  EXPECT_EQ(ot_chk(), 120u);
  EXPECT_EQ(ot_duplicates(), repeats + 120);
  ot_clear();
}

}  // namespace
