// Scanner front end: the automatic back-end choice, and every back end
// against a naive search on random haystacks and needle sets.
#include "lib_quillon_c/text/rs_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/block.h"

namespace {

// Keeps the needle texts together with the blocks that point into them. The texts must not change
// after construction, and a copied set would have blocks that still point into the strings of the
// original.
struct needle_set {
  std::vector<std::string> texts;
  std::vector<block_t> blocks;
  explicit needle_set(std::vector<std::string> t) : texts(std::move(t)) {
    for (auto &s : texts) blocks.push_back({s.empty() ? nullptr : &s[0], s.size()});
  }
};

using match = std::pair<uint64_t, uint64_t>;

// A needle counts only if it ends at or before limit. The length test comes first, so a p past the
// limit is rejected before compare could throw.
bool at(const std::string &h, uint64_t p, const std::string &n, uint64_t limit) {
  return p + n.size() <= limit && h.compare(p, n.size(), n) == 0;
}

// Lists overlapping matches by position and then by needle index. An empty needle would be listed
// at each position here, unlike in the scanner, so the random test uses needles of at least one
// byte.
std::vector<match> naive_all(const std::string &h, const needle_set &n, uint64_t end, uint64_t start) {
  std::vector<match> out;
  for (uint64_t p = start; p < end; ++p) {
    for (uint64_t j = 0; j < n.texts.size(); ++j) {
      if (at(h, p, n.texts[j], end)) out.push_back({p, j});
    }
  }
  return out;
}

bool naive_first(const std::string &h, const needle_set &n, uint64_t end, uint64_t start, match *m) {
  // The full list is already in order, so its front is the leftmost match with the lowest needle
  // index.
  auto all = naive_all(h, n, end, start);
  if (all.empty()) return false;
  *m = all.front();
  return true;
}

bool naive_last(const std::string &h, const needle_set &n, uint64_t position, match *m) {
  // Counts down without wrapping an unsigned value: the test reads p before the decrement, so
  // position 2 visits 2, 1 and 0 and then stops.
  for (uint64_t p = position + 1; p-- > 0;) {
    for (uint64_t j = 0; j < n.texts.size(); ++j) {
      // The limit is the end of the haystack and not position, so a match may start at position
      // and run beyond it.
      if (at(h, p, n.texts[j], h.size())) {
        *m = {p, j};
        return true;
      }
    }
  }
  return false;
}

// A null array gives an empty list. The array is only read, and the caller still has to free it.
std::vector<match> to_vector(array_t *a) {
  std::vector<match> out;
  for (uint64_t i = 0; a && i < array_count(a); ++i) {
    auto *m = static_cast<rs_scanner_match_t *>(array_get(a, i));
    out.push_back({m->position, m->needle});
  }
  return out;
}

// With one needle, 5 bytes select horspool, while 0 or 1 byte select linear. With several, the
// shortest one decides in these rows: length 0 or 1 gives Aho-Corasick, length 2 or more gives key
// search.
TEST(RsScanner, AutomaticChoice) {
  struct {
    std::vector<std::string> needles;
    uint32_t type;
  } cases[] = {{{"abcde"}, RS_SCANNER_HORSPOOL},
               {{"a"}, RS_SCANNER_LINEAR},
               {{""}, RS_SCANNER_LINEAR},
               {{"a", "abcd"}, RS_SCANNER_AHO_CORASICK},
               {{"abc", "abcd"}, RS_SCANNER_KEY_SEARCH},
               {{"", "xy"}, RS_SCANNER_AHO_CORASICK},
               {{"ab", "cd", "ef"}, RS_SCANNER_KEY_SEARCH}};
  for (const auto &c : cases) {
    needle_set n(c.needles);
    scanner_t *s = rs_scanner_create_default(n.blocks.data(), n.blocks.size());
    EXPECT_EQ(s->type, c.type) << c.needles.size() << " needles, first " << c.needles[0];
    EXPECT_EQ(s->needle_count, c.needles.size());
    scanner_destroy(s);
  }
}

TEST(RsScanner, HorspoolFindAllIsOrderedByPosition) {
  needle_set n({"ab", "b"});
  scanner_t *s = rs_scanner_create(RS_SCANNER_HORSPOOL, n.blocks.data(), 2);
  array_t *all = rs_scanner_find_all(s, "abab", 4, 0);
  // The horspool back end on its own groups these matches by needle. The front end has to merge
  // them into position order.
  EXPECT_EQ(to_vector(all), (std::vector<match>{{0, 0}, {1, 1}, {2, 0}, {3, 1}}));
  array_free(all);
  // The 7s are markers: a miss must leave the caller's position as it was.
  rs_scanner_match_t m = {7, 7};
  EXPECT_FALSE(rs_scanner_find_one(s, "abab", 2, 2, &m));  // start = end
  EXPECT_EQ(m.position, 7u);
  scanner_destroy(s);
}

TEST(RsScanner, AgreesWithNaiveSearch) {
  std::mt19937 gen(31);
  const char alphabet[] = "abc";
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> texts;
    size_t count = 1 + gen() % 5;
    for (size_t i = 0; i < count; ++i) {
      std::string t;
      size_t len = 1 + gen() % 4;
      for (size_t k = 0; k < len; ++k) t += alphabet[gen() % 3];
      texts.push_back(t);
    }
    needle_set n(texts);
    std::string h;
    size_t hlen = gen() % 60;
    for (size_t k = 0; k < hlen; ++k) h += alphabet[gen() % 3];
    // Relies on the type constants being consecutive. The trace prints s->type, which names the
    // back end in use.
    for (uint32_t type = RS_SCANNER_AUTO; type <= RS_SCANNER_KEY_SEARCH; ++type) {
      scanner_t *s = rs_scanner_create(type, n.blocks.data(), count);
      uint64_t start = hlen ? gen() % (hlen + 1) : 0;
      // The end falls between start and hlen. When start equals hlen nothing is left to draw from,
      // so the range is empty.
      uint64_t end = start + (hlen - start ? gen() % (hlen - start + 1) : 0);
      SCOPED_TRACE("type " + std::to_string(s->type) + " haystack " + h + " start " +
                   std::to_string(start) + " end " + std::to_string(end));
      array_t *all = rs_scanner_find_all(s, h.data(), end, start);
      // Compared without sorting, so every type must report by position and then by needle.
      EXPECT_EQ(to_vector(all), naive_all(h, n, end, start));
      array_free(all);
      match expect;
      rs_scanner_match_t got = {0, 0};
      bool found = naive_first(h, n, end, start, &expect);
      ASSERT_EQ(rs_scanner_find_one(s, h.data(), end, start, &got), found);
      if (found) { EXPECT_EQ(match(got.position, got.needle), expect); }
      // The expected answer of find_here is the first match that fits inside the next s->longest
      // bytes. With needles "a" and "bcd" and start 5 the window is 5 to 8, so "a" at 7 counts but
      // "bcd" at 6 does not, as it would end at 9.
      uint64_t here_end = std::min<uint64_t>(end, start + s->longest);
      found = naive_first(h, n, here_end, start, &expect);
      ASSERT_EQ(rs_scanner_find_here(s, h.data(), end, start, &got), found);
      if (found) { EXPECT_EQ(match(got.position, got.needle), expect); }
      // The position stays below hlen; an empty haystack uses 0, where no needle fits.
      uint64_t position = hlen ? gen() % hlen : 0;
      found = naive_last(h, n, position, &expect);
      ASSERT_EQ(rs_scanner_find_last(s, h.data(), h.size(), position, &got), found) << position;
      if (found) { EXPECT_EQ(match(got.position, got.needle), expect) << position; }
      scanner_destroy(s);
    }
  }
}

TEST(RsScanner, ZeroLengthNeedleMatchesAtTheStart) {
  needle_set n({"bc", ""});
  for (uint32_t type = RS_SCANNER_LINEAR; type <= RS_SCANNER_AHO_CORASICK; ++type) {
    scanner_t *s = rs_scanner_create(type, n.blocks.data(), 2);
    rs_scanner_match_t m = {0, 0};
    // "bc" also matches at 1 and has the lower index, yet the empty needle wins there. The usual
    // rule for ties does not apply to it.
    EXPECT_TRUE(rs_scanner_find_one(s, "abcabc", 6, 1, &m)) << type;
    EXPECT_EQ(m.position, 1u);
    EXPECT_EQ(m.needle, 1u);
    scanner_destroy(s);
  }
}

TEST(RsScanner, MisuseAsserts) {
  core_capture capture;
  needle_set n({"ab"});
  // A zero count asserts and also returns null, so there is no scanner to destroy.
  EXPECT_EQ(rs_scanner_create(RS_SCANNER_LINEAR, n.blocks.data(), 0), nullptr);
  EXPECT_TRUE(capture.asserted("rs_scanner_create: No needles specified."));
  EXPECT_EQ(rs_scanner_create(5, n.blocks.data(), 1), nullptr);
  EXPECT_TRUE(capture.asserted("Unknown scanner type for creation."));
  scanner_t *s = rs_scanner_create(RS_SCANNER_HORSPOOL, n.blocks.data(), 1);
  rs_scanner_match_t m;
  // Start 2 lies after end 1, which asserts, whereas an equal start and end is an ordinary miss.
  rs_scanner_find_one(s, "abc", 1, 2, &m);
  EXPECT_TRUE(capture.asserted("rs_scanner_find_one: not enough bytes to search."));
  rs_scanner_find_here(s, "abc", 1, 2, &m);
  EXPECT_TRUE(capture.asserted("rs_scanner_find_here: not enough bytes to search."));
  // find_last and find_all assert with the same text as find_one. Without clearing, the message
  // captured earlier would satisfy the next two checks.
  capture.clear();
  // Position 4 lies past the 3 bytes of the haystack.
  rs_scanner_find_last(s, "abc", 3, 4, &m);
  EXPECT_TRUE(capture.asserted("rs_scanner_find_one: not enough bytes to search."));
  capture.clear();
  EXPECT_EQ(rs_scanner_find_all(s, "abc", 1, 2), nullptr);
  EXPECT_TRUE(capture.asserted("rs_scanner_find_one: not enough bytes to search."));
  // An invalid type written straight into the scanner reaches the branch for unknown types in each
  // search function, which create would have refused.
  s->type = 9;
  rs_scanner_find_one(s, "abc", 3, 0, &m);
  EXPECT_TRUE(capture.asserted("rs_scanner_find_one: Unknown scanner type."));
  rs_scanner_find_all(s, "abc", 3, 0);
  EXPECT_TRUE(capture.asserted("rs_scanner_find_all: Unknown scanner type."));
  rs_scanner_find_here(s, "abc", 3, 0, &m);
  EXPECT_TRUE(capture.asserted("rs_scanner_find_here: Unknown scanner type."));
  // The real type is restored so that scanner_destroy sees the back end that was created.
  s->type = RS_SCANNER_HORSPOOL;
  rs_scanner_check(nullptr);
  EXPECT_TRUE(capture.asserted("rs_scanner_check: Scanner is NULL."));
  scanner_destroy(s);
}

}  // namespace
