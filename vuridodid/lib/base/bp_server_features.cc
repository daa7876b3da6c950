// Vuridodid server features (see bp_server_features.h).
#include "vuridodid/lib/base/bp_server_features.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_bitmap.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/text/rs_string.h"
#include "lib_quillon_c/text/version.h"
#include "vuridodid/lib/base/bp_error.h"

namespace {

// Turns what a server says about itself into a set of feature bits, and turns such sets back into
// text. A set is built from the server's list of names if there is one, else from a mask found by
// version; both ways fill the same bitmap, which the queries read. The array of these rows ties
// names to bit numbers and also marks which features the local side announces, as a name list or
// as bitmap bytes. Ropes and sets handed out belong to the caller.
struct feature_row_t {
  const char *name;
  bool offered;
};

// The position in this array is the bit number, so row 4 has to be the name of
// BP_SERVER_FEATURES_SML, which is 4. Moving a row would change which bit a name sets. The two
// rows marked false, 8 and 12, are still recognised in a server's list but are left out of both
// local forms.
const feature_row_t kFeatures[BP_SERVER_FEATURES_COUNT] = {
    {"BP_SERVER_FEATURES_REPLICATE_SESSION", true},
    {"BP_SERVER_FEATURES_REPORT_SET", true},
    {"BP_SERVER_FEATURES_BNP3_V2", true},
    {"BP_SERVER_FEATURES_REPLICATE_BLOB_V2", true},
    {"BP_SERVER_FEATURES_SML", true},
    {"BP_SERVER_FEATURES_BNP4", true},
    {"BP_SERVER_FEATURES_VERIFY2", true},
    {"BP_SERVER_FEATURES_PATTERN_BLOCKLETS", true},
    {"BP_SERVER_FEATURES_STORE_READ_WRITE", false},
    {"BP_SERVER_FEATURES_TAG_AND_FINISH", true},
    {"BP_SERVER_FEATURES_STORE_FROM_TAG", true},
    {"BP_SERVER_FEATURES_COMPACT_STATISTICS", true},
    {"BP_SERVER_FEATURES_MUNGE", false},
    {"BP_SERVER_FEATURES_QUERY_BLOB_LENGTH", true},
    {"BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS", true},
    {"BP_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS", true},
    {"BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS", true},
    {"BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE", true},
};

}  // namespace

// Exact versions first (in this order the first match wins), then the
// fall-backs by major and minor. Kind byte 0xFF is any kind; kind 13 is
// the one release kind with a row of its own.
const bp_server_version_row_t bp_server_version_table[BP_SERVER_VERSION_ROWS] = {
    {0xFF020A05u, 0x001u}, {0xFF020B0Bu, 0x001u}, {0xFF020B0Cu, 0x001u},
    {0xFF020B0Eu, 0x001u}, {0xFF020C01u, 0x001u}, {0xFF020C03u, 0x001u},
    {0xFF020C04u, 0x001u}, {0xFF020C05u, 0x001u}, {0xFF020C06u, 0x001u},
    {0xFF020C07u, 0x001u}, {0xFF020C08u, 0x001u}, {0xFF020C09u, 0x001u},
    {0xFF020C0Au, 0x001u}, {0xFF020C0Bu, 0x001u}, {0xFF030000u, 0x007u},
    {0xFF030100u, 0x007u}, {0xFF030101u, 0x007u}, {0xFF030102u, 0x007u},
    {0xFF030103u, 0x007u}, {0xFF030104u, 0x007u}, {0xFF030105u, 0x007u},
    {0xFF030106u, 0x007u}, {0xFF030107u, 0x007u}, {0xFF030108u, 0x007u},
    {0xFF030109u, 0x007u}, {0xFF03010Au, 0x007u}, {0xFF03010Bu, 0x007u},
    {0xFF03010Cu, 0x007u}, {0xFF03010Du, 0x007u}, {0xFF03010Eu, 0x007u},
    {0xFF03010Fu, 0x007u}, {0xFF030110u, 0x007u}, {0xFF030111u, 0x007u},
    {0xFF030112u, 0x007u}, {0xFF030113u, 0x007u}, {0xFF030114u, 0x007u},
    {0xFF030115u, 0x007u}, {0xFF030116u, 0x047u}, {0xFF030119u, 0x047u},
    {0xFF03011Cu, 0x047u}, {0xFF03011Eu, 0x047u}, {0xFF030123u, 0x047u},
    {0xFF030124u, 0x047u}, {0xFF030125u, 0x047u}, {0xFF030127u, 0x047u},
    {0xFF030128u, 0x047u}, {0xFF03012Bu, 0x047u}, {0xFF030117u, 0x007u},
    {0xFF030118u, 0x007u}, {0xFF03011Au, 0x007u}, {0xFF03011Bu, 0x007u},
    {0xFF03011Du, 0x007u}, {0xFF03011Fu, 0x007u}, {0xFF030120u, 0x007u},
    {0xFF030121u, 0x007u}, {0xFF030122u, 0x007u}, {0xFF030126u, 0x007u},
    {0xFF030129u, 0x007u}, {0x0D03012Au, 0x047u}, {0xFF03012Au, 0x007u},
    {0xFF030200u, 0x01Fu}, {0xFF030201u, 0x01Fu}, {0xFF030202u, 0x01Fu},
    {0xFF030203u, 0x01Fu}, {0xFF030300u, 0x03Fu}, {0xFF030301u, 0x03Fu},
    {0xFF030302u, 0x03Fu}, {0xFF030303u, 0x03Fu}, {0xFF030304u, 0x03Fu},
    {0xFF030305u, 0x03Fu}, {0xFF030306u, 0x03Fu}, {0xFF030307u, 0x03Fu},
    {0xFF030308u, 0x03Fu}, {0xFF030309u, 0x03Fu}, {0xFF03030Au, 0x03Fu},
    {0xFF03030Bu, 0x03Fu}, {0xFF03030Cu, 0x03Fu}, {0xFF03030Du, 0x03Fu},
    {0xFF03030Eu, 0x03Fu}, {0xFF030400u, 0x0FFu}, {0xFF030401u, 0x0FFu},
    {0xFF030402u, 0x0FFu}, {0xFF030403u, 0x0FFu}, {0xFF030404u, 0x0FFu},
    {0xFF030405u, 0x0FFu}, {0xFF030406u, 0x0FFu}, {0xFF030407u, 0x0FFu},
    {0xFF030408u, 0x0FFu}, {0xFF030409u, 0x0FFu}, {0xFF03040Au, 0x0FFu},
    {0xFF03040Bu, 0x0FFu}, {0xFF030500u, 0x2FFu}, {0xFF030501u, 0x2FFu},
    {0xFF030502u, 0x2FFu}, {0xFF030503u, 0x2FFu}, {0xFF030504u, 0x2FFu},
    {0xFF030505u, 0x2FFu}, {0xFF030506u, 0x2FFu}, {0xFF01FFFFu, 0x000u},
    {0xFF02FFFFu, 0x001u}, {0xFF0300FFu, 0x007u}, {0xFF0301FFu, 0x007u},
    {0xFF0302FFu, 0x01Fu}, {0xFF0303FFu, 0x03Fu}, {0xFF0304FFu, 0x0FFu},
    {0xFF0305FFu, 0x2FFu}, {0xFF0307FFu, 0xAFFu},
};

void bp_server_features_check(const bp_server_features_t *f) {
  // Reports null and returns before the magics are read; bp_server_features_destroy counts on that
  // and then makes its own null test.
  if (f == nullptr) {
    RS_FAIL("Server feature is NULL.");
    return;
  }
  RS_ASSERT(f->magic1 == BP_SERVER_FEATURES_MAGIC1, "Server feature MAG1.");
  RS_ASSERT(f->magic2 == BP_SERVER_FEATURES_MAGIC2, "Server feature MAG2.");
}

uint32_t bp_server_features_version_mask(log_t *log, uint32_t server_version) {
  // Row order decides: 0x0D03012A is met before 0xFF03012A, so kind 13 of that version gets 0x047
  // and the other kinds get 0x007.
  for (int row = 0; row < BP_SERVER_VERSION_EXACT_ROWS; ++row)
    if (version_matches(bp_server_version_table[row].version, server_version))
      return bp_server_version_table[row].mask;
  // Stays "V?" in both warnings when the version is not valid and cannot be turned into text.
  char text[VERSION_TEXT_SIZE] = "V?";
  if (version_is_valid(server_version)) version_to_text(server_version, text);
  BP_LOG(log, LOG_LEVEL_WARNING,
               "The server features for server version \"%s\" are unknown, looking up fallback.", text);
  // The rows after the exact ones have 0xFF as their last byte too. A 3.7 version has no exact row
  // and gets 0xAFF here, which is bits 0 to 7, 9 and 11; a 3.6 version has no row in either part
  // and ends with 0.
  for (int row = BP_SERVER_VERSION_EXACT_ROWS; row < BP_SERVER_VERSION_ROWS; ++row)
    if (version_matches(bp_server_version_table[row].version, server_version))
      return bp_server_version_table[row].mask;
  BP_LOG(log, LOG_LEVEL_WARNING, "Server features could not be determined for version %s.", text);
  return 0;
}

bp_server_features_t *bp_server_features_create(log_t *log, uint32_t server_version,
                                                const rope_t *names) {
  bp_server_features_t *f = static_cast<bp_server_features_t *>(mem_alloc(sizeof(bp_server_features_t)));
  f->magic1 = BP_SERVER_FEATURES_MAGIC1;
  f->magic2 = BP_SERVER_FEATURES_MAGIC2;
  f->bitmap = rs_bitmap_create(BP_SERVER_FEATURES_COUNT);
  f->names = nullptr;
  // A list that is present decides alone, even if it is empty or holds no known name; the version
  // is then not looked at.
  if (names != nullptr) {
    f->names = rope_duplicate(names);
    // Looks up each known name in the list, so names without a row set no bit, though they stay in
    // the kept copy of the list.
    for (uint32_t bit = 0; bit < BP_SERVER_FEATURES_COUNT; ++bit)
      if (rs_string_list_contains(names, kFeatures[bit].name, rs_case_insensitive)) rs_bitmap_set(f->bitmap, bit);
    return f;
  }
  uint32_t mask = bp_server_features_version_mask(log, server_version);
  // The highest mask in the version table is 0xAFF, so bits 8, 10 and 12 to 17 can only come from
  // a list of names.
  for (uint32_t bit = 0; bit < BP_SERVER_FEATURES_COUNT; ++bit)
    if ((mask & (1u << bit)) != 0) rs_bitmap_set(f->bitmap, bit);
  return f;
}

void bp_server_features_destroy(bp_server_features_t *f) {
  bp_server_features_check(f);
  if (f == nullptr) return;
  // The dead values let a later check through a stale pointer report it, as long as the memory has
  // not been reused.
  f->magic1 = BP_SERVER_FEATURES_MAGIC1_DEAD;
  f->magic2 = BP_SERVER_FEATURES_MAGIC2_DEAD;
  rs_bitmap_destroy(f->bitmap);
  if (f->names != nullptr) rope_destroy(f->names);
  mem_free(f);
}

bool bp_server_features_has(const bp_server_features_t *f, uint32_t bit) {
  bp_server_features_check(f);
  // The range test comes first so that a bit of 18 or more gives false and does not reach the
  // bitmap.
  return bit < BP_SERVER_FEATURES_COUNT && rs_bitmap_test(f->bitmap, bit);
}

bool bp_server_features_from_list(const bp_server_features_t *f) {
  bp_server_features_check(f);
  return f->names != nullptr;
}

rope_t *bp_server_features_names(const bp_server_features_t *f) {
  bp_server_features_check(f);
  // A set built from a list returns the server's own text, including names the table does not
  // know.
  if (f->names != nullptr) return rope_duplicate(f->names);
  rope_t *text = rope_create_str(nullptr);
  // Joins the names in bit order with commas and no blanks. Mask 0x007 gives the names of bits 0,
  // 1 and 2; an empty set gives an empty rope, not null.
  for (uint32_t bit = 0; bit < BP_SERVER_FEATURES_COUNT; ++bit) {
    if (!rs_bitmap_test(f->bitmap, bit)) continue;
    if (!rope_is_empty(text)) rope_append_char(text, ',');
    rope_append_str(text, kFeatures[bit].name);
  }
  return text;
}

bp_server_features_t *bp_server_features_copy(const bp_server_features_t *f, log_t *log) {
  rope_t *names = bp_server_features_names(f);
  // The names rope is not null even for an empty set, so the version 0 passed here is not looked
  // up and no fall-back warning is logged. The copy therefore counts as built from a list,
  // whatever its source was.
  bp_server_features_t *copy = bp_server_features_create(log, 0, names);
  rope_destroy(names);
  return copy;
}

rope_t *bp_server_features_local_names(void) {
  rope_t *text = rope_create_str(nullptr);
  // Same text form as bp_server_features_names, but chosen by the offered column: 16 of the 18
  // names.
  for (const feature_row_t &row : kFeatures) {
    if (!row.offered) continue;
    if (!rope_is_empty(text)) rope_append_char(text, ',');
    rope_append_str(text, row.name);
  }
  return text;
}

rope_t *bp_server_features_local_bitmap(void) {
  rs_bitmap_t *bitmap = rs_bitmap_create(BP_SERVER_FEATURES_COUNT);
  for (uint32_t bit = 0; bit < BP_SERVER_FEATURES_COUNT; ++bit)
    if (kFeatures[bit].offered) rs_bitmap_set(bitmap, bit);
  // Sized from the bitmap itself, so the bytes written next fill the rope exactly; the bitmap can
  // go once they are copied.
  rope_t *bytes = rope_create_sized(rs_bitmap_byte_size(bitmap));
  rs_bitmap_to_bytes(bitmap, rope_data(bytes), rope_length(bytes));
  rs_bitmap_destroy(bitmap);
  return bytes;
}
