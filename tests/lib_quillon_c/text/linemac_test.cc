// linemac: expansion of macros and "$" escapes, bad escapes, copies.
#include "lib_quillon_c/text/linemac.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_quillon_c/support/files_assert_catch.h"

TEST(Linemac, Expands) {
  linemac_t *lm = lm_new();
  lm_set(lm, 'D', "/data");
  // The text of 7 itself holds a macro call, which must come out unexpanded as "$D".
  lm_set(lm, '7', "$D");
  struct {
    const char *line;
    int rc;
    // Here "$[" gives "./", while "$]", "$." and "$/" each give "/". E was never set and expands
    // to nothing. On a bad escape the output stays empty, even for "end$", where good text comes
    // first.
    const char *out;
  } rows[] = {
      {"$D$[logs$]x", 0, "/data./logs/x"}, {"cost $$5", 0, "cost $5"}, {"a$.b", 0, "a/b"},
      {"$7", 0, "$D"},  // not recursive
      {"plain", 0, "plain"}, {"", 0, ""}, {"$d", 1, ""}, {"$#", 1, ""}, {"end$", 1, ""},
      {"$E$/", 0, "/"},
  };
  for (auto &r : rows) {
    rope_t *out = rope_create_str("");
    EXPECT_EQ(lm_sub(lm, r.line, out), r.rc) << r.line;
    EXPECT_STREQ(rope_str(out), r.out) << r.line;
    rope_destroy(out);
  }
  // Substitution within a rope replaces its text only on success; the bad escape leaves "x$?" as
  // it was.
  rope_t *in = rope_create_str("x$?");
  EXPECT_EQ(lm_sub_rope(lm, in), 1);
  EXPECT_STREQ(rope_str(in), "x$?");
  rope_set_str(in, "$D/y");
  EXPECT_EQ(lm_sub_rope(lm, in), 0);
  EXPECT_STREQ(rope_str(in), "/data/y");
  rope_destroy(in);
  linemac_t *copy = lm_dup(lm);
  // Changing the original after the copy shows that the two share no macro text.
  lm_set(lm, 'D', "/other");
  EXPECT_STREQ(lm_get(copy, 'D'), "/data");
  lm_clear(lm);
  // A cleared macro reads as an empty string, not as null.
  EXPECT_STREQ(lm_get(lm, 'D'), "");
  EXPECT_NE(files_assertion_text([&] { lm_get(lm, 'd'); }).find("Argument character is not a macro name."),
            std::string::npos);
  EXPECT_NE(files_assertion_text([] { chin('#'); }).find("linemac.chin:"), std::string::npos);
  lm_free(copy);
  lm_free(lm);
}
