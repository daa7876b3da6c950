// Scanner back ends: every back end agrees with a naive search and with
// grep -F -b -o on random haystacks and needle sets, plus the documented
// corner cases (empty needles, ranges, index order, the 64-needle limit).
#include "lib_quillon_c/text/rs_scanner_backends.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

using Match = std::pair<uint64_t, uint64_t>;

// One interface over the four back ends.
struct Backend {
  // Printed on failure, and also compared in RandomAgainstNaive to pick out the back end whose
  // results need sorting.
  const char *name;
  std::function<void *(const block_t *, uint64_t)> create;
  // The end of the range comes before its start in the argument list, here and in all. Both are
  // plain integers, so swapped arguments would still compile.
  std::function<bool(void *, const std::string &, uint64_t, uint64_t, rs_scanner_match_t *)> first;
  // Takes the haystack's length and then the position from which the search runs backwards.
  std::function<bool(void *, const std::string &, uint64_t, uint64_t, rs_scanner_match_t *)> last;
  // The returned array belongs to the caller; the tests hand it to to_vector, which frees it.
  std::function<array_t *(void *, const std::string &, uint64_t, uint64_t)> all;
  std::function<void(void *)> destroy;
  // True for the two back ends that refuse more than 64 needles.
  bool trie;
};

// Builds a Backend by pasting NAME into the function names. The scanner travels as void * so that
// one struct fits the different types, and TYPE must be the type that NAME's create function
// returns, because the casts are unchecked.
#define BACKEND(NAME, TYPE, TRIE)                                                              \
  Backend {                                                                                    \
    #NAME, [](const block_t *n, uint64_t c) -> void * { return rs_scanner_##NAME##_create(n, c); }, \
        [](void *s, const std::string &h, uint64_t end, uint64_t start, rs_scanner_match_t *o) { \
          return rs_scanner_##NAME##_find_first((TYPE *)s, h.data(), end, start, o);           \
        },                                                                                     \
        [](void *s, const std::string &h, uint64_t len, uint64_t pos, rs_scanner_match_t *o) { \
          return rs_scanner_##NAME##_find_last((TYPE *)s, h.data(), len, pos, o);              \
        },                                                                                     \
        [](void *s, const std::string &h, uint64_t end, uint64_t start) {                      \
          return rs_scanner_##NAME##_find_all((TYPE *)s, h.data(), end, start);                \
        },                                                                                     \
        [](void *s) { rs_scanner_##NAME##_destroy((TYPE *)s); }, TRIE                          \
  }

const std::vector<Backend> &backends() {
  static const std::vector<Backend> b = {
      BACKEND(linear, rs_scanner_linear_t, false),
      BACKEND(horspool, rs_scanner_horspool_t, false),
      BACKEND(ahocorasick, rs_scanner_ahocorasick_t, true),
      BACKEND(set_horspool, rs_scanner_set_horspool_t, true),
  };
  return b;
}

// The blocks point into the strings of the argument and copy nothing, so the needles must stay
// alive and unchanged while the blocks are in use. An empty needle becomes a null pointer with
// size 0.
std::vector<block_t> blocks(const std::vector<std::string> &needles) {
  std::vector<block_t> b;
  for (auto &n : needles) b.push_back({n.empty() ? nullptr : (void *)n.data(), n.size()});
  return b;
}

// Needs p <= limit, as the unsigned subtraction would wrap otherwise. A 3-byte needle at 2 with
// limit 4 has 2 bytes left and is turned down before any text is compared.
bool at(const std::string &h, uint64_t p, const std::string &n, uint64_t limit) {
  return n.size() <= limit - p && h.compare(p, n.size(), n) == 0;
}

// The naive answers, written from the rules alone.
bool naive_first(const std::vector<std::string> &n, const std::string &h, uint64_t end,
                 uint64_t start, Match *m) {
  // An empty needle wins outright at the start of the range, even over a real match there, and the
  // lowest index wins among several. The comma expression stores the answer and then returns true.
  for (uint64_t j = 0; j < n.size(); j++)
    if (n[j].empty()) return *m = {start, j}, true;
  // Positions form the outer loop, so the leftmost match wins, and at equal positions the needle
  // with the lower index.
  for (uint64_t p = start; p < end; p++)
    for (uint64_t j = 0; j < n.size(); j++)
      if (at(h, p, n[j], end)) return *m = {p, j}, true;
  return false;
}

bool naive_last(const std::vector<std::string> &n, const std::string &h, uint64_t pos, Match *m) {
  for (uint64_t j = 0; j < n.size(); j++)
    if (n[j].empty()) return *m = {pos, j}, true;
  // The counter is signed so that it can drop below 0 and end the loop. A match must start at or
  // before pos but may run past it: in "abcab" with pos 3, "ab" at 3 counts although it ends at 5.
  for (int64_t p = int64_t(std::min<uint64_t>(pos, h.size())); p >= 0; p--)
    for (uint64_t j = 0; j < n.size(); j++)
      if (uint64_t(p) < h.size() && at(h, p, n[j], h.size())) return *m = {uint64_t(p), j}, true;
  return false;
}

std::vector<Match> naive_all(const std::vector<std::string> &n, const std::string &h,
                             uint64_t end, uint64_t start) {
  std::vector<Match> out;
  // Each empty needle is listed once, at start and ahead of the real matches, and not again at
  // later positions.
  for (uint64_t j = 0; j < n.size(); j++)
    if (n[j].empty()) out.push_back({start, j});
  for (uint64_t p = start; p < end; p++)
    for (uint64_t j = 0; j < n.size(); j++)
      if (!n[j].empty() && at(h, p, n[j], end)) out.push_back({p, j});
  return out;
}

// Takes ownership of the array and frees it, so a caller must not touch it afterwards.
std::vector<Match> to_vector(array_t *a) {
  std::vector<Match> v;
  for (uint64_t i = 0; i < array_count(a); i++) {
    auto *m = (rs_scanner_match_t *)array_get(a, i);
    v.push_back({m->position, m->needle});
  }
  array_free(a);
  return v;
}

// Puts the grouped results of the horspool back end into position order. The first empties entries
// keep their place, since the reference lists empty needles ahead of everything else.
std::vector<Match> sorted_nonempty_last(std::vector<Match> v, size_t empties) {
  std::sort(v.begin() + empties, v.end());
  return v;
}

// Returns what the command prints, or an empty string if it could not be started.
std::string shell(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

}  // namespace

TEST(ScannerBackends, DocumentedCases) {
  // In "xabx" the needle "ab" at 1 beats "b" at 2. In "aaaa" both needles match at 0 and the lower
  // index wins. The "zzzz" row has a needle longer than the haystack, which must not hide the
  // shorter one. The first field counts only where found is true.
  struct Case {
    std::vector<std::string> needles;
    std::string hay;
    uint64_t start;
    Match first;
    bool found;
  } cases[] = {
      {{"ab", "b"}, "xabx", 0, {1, 0}, true},
      {{"aa", "aaa"}, "aaaa", 0, {0, 0}, true},
      {{"ab"}, "xa", 0, {0, 0}, false},
      {{"zzzz", "ab"}, "xab", 0, {1, 1}, true},
      {{"q", ""}, "abcdefgh", 5, {5, 1}, true},
  };
  for (auto &b : backends()) {
    for (auto &c : cases) {
      auto nb = blocks(c.needles);
      void *s = b.create(nb.data(), nb.size());
      rs_scanner_match_t m = {99, 99};
      bool got = b.first(s, c.hay, c.hay.size(), c.start, &m);
      EXPECT_EQ(got, c.found) << b.name << " " << c.hay;
      if (got && c.found) {
        EXPECT_EQ(Match(m.position, m.needle), c.first) << b.name;
      }
      b.destroy(s);
    }
    // find all of aa/aaa in aaaa, and empty needles first.
    std::vector<std::string> n = {"aa", "aaa"};
    auto nb = blocks(n);
    void *s = b.create(nb.data(), 2);
    std::vector<Match> all = to_vector(b.all(s, "aaaa", 4, 0));
    // Sorted because horspool groups its matches by needle, which lets one expected list serve
    // every back end.
    std::sort(all.begin(), all.end());
    // Matches may overlap: "aa" fits at 0, 1 and 2, and "aaa" at 0 and 1.
    EXPECT_EQ(all, (std::vector<Match>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}})) << b.name;
    b.destroy(s);
    std::vector<std::string> ab = {"ab"};
    nb = blocks(ab);
    s = b.create(nb.data(), 1);
    rs_scanner_match_t m;
    // Nothing starts at 4, so the search steps back to 3. From 2 it goes back to 0.
    ASSERT_TRUE(b.last(s, "abcab", 5, 4, &m));
    EXPECT_EQ(Match(m.position, m.needle), Match(3, 0)) << b.name;
    ASSERT_TRUE(b.last(s, "abcab", 5, 2, &m));
    EXPECT_EQ(Match(m.position, m.needle), Match(0, 0)) << b.name;
    EXPECT_FALSE(b.first(s, "abab", 2, 2, &m));  // start = end: only empty needles
    EXPECT_FALSE(b.first(s, "abab", 1, 2, &m));  // end before start
    // "ab" does occur at 0, but without a place to store the match the answer is false.
    EXPECT_FALSE(b.first(s, "abab", 4, 0, nullptr));
    b.destroy(s);
    std::vector<std::string> e = {"x", "", "y", ""};
    nb = blocks(e);
    s = b.create(nb.data(), 4);
    all = to_vector(b.all(s, "xyx", 3, 0));
    // The two empty needles come first with indexes 1 and 3, followed by x at 0, y at 1 and x at
    // 2, five entries in all.
    EXPECT_EQ(all[0], Match(0, 1)) << b.name;
    EXPECT_EQ(all[1], Match(0, 3)) << b.name;
    EXPECT_EQ(all.size(), 5u) << b.name;
    b.destroy(s);
  }
}

TEST(ScannerBackends, HorspoolGroupsByNeedle) {
  std::vector<std::string> n = {"ab", "b"};
  auto nb = blocks(n);
  rs_scanner_horspool_t *s = rs_scanner_horspool_create(nb.data(), 2);
  // This back end lists all matches of needle 0 before those of needle 1, so positions run 0, 2,
  // 1, 3. RandomAgainstNaive sorts for that reason.
  auto all = to_vector(rs_scanner_horspool_find_all(s, "abab", 4, 0));
  EXPECT_EQ(all, (std::vector<Match>{{0, 0}, {2, 0}, {1, 1}, {3, 1}}));
  rs_scanner_horspool_destroy(s);
}

TEST(ScannerBackends, TrieNeedleLimit) {
  // One needle more than the limit. They are all equal, so the limit counts needles and not
  // distinct texts.
  std::vector<std::string> n(65, "ab");
  auto nb = blocks(n);
  for (auto &b : backends()) {
    std::string text = files_assertion_text([&] { b.destroy(b.create(nb.data(), 65)); });
    if (b.trie) {
      EXPECT_NE(text.find("Maximum support needle count exceed."), std::string::npos) << b.name;
    } else {
      // An empty text means that nothing was asserted, so the back ends without a trie accept 65
      // needles.
      EXPECT_EQ(text, "") << b.name;
    }
  }
  EXPECT_NE(files_assertion_text([&] { rs_scanner_linear_create(nb.data(), 0); })
                .find("rs_scanner_linear_create: No needles specified."),
            std::string::npos);
}

TEST(ScannerBackends, RandomAgainstNaive) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 400; round++) {
    // Two to four letters keep chance matches and overlaps frequent.
    int alphabet = 2 + int(rng() % 3);
    auto letter = [&] { return char('a' + rng() % alphabet); };
    std::string hay(rng() % 300, 'a');
    for (auto &c : hay) c = letter();
    // Every fifth round may use up to 64 needles, the most the trie back ends take.
    size_t count = 1 + rng() % (round % 5 == 0 ? 64 : 6);
    std::vector<std::string> needles(count);
    for (auto &n : needles) {
      // Every seventh round draws lengths 0 to 2, so empty needles occur; other rounds use 1 to 6.
      n.resize(round % 7 == 0 ? rng() % 3 : 1 + rng() % 6);
      for (auto &c : n) c = letter();
    }
    auto nb = blocks(needles);
    size_t empties = 0;
    for (auto &n : needles) empties += n.empty();
    for (auto &b : backends()) {
      void *s = b.create(nb.data(), count);
      for (int q = 0; q < 10; q++) {
        uint64_t start = hay.empty() ? 0 : rng() % (hay.size() + 1);
        // Yields an end from start to the haystack's size. The + 1 makes the full size reachable
        // and keeps the divisor above zero: with size 10 and start 10 it is 1, and the range is
        // empty.
        uint64_t end = start + rng() % (hay.size() - start + 1);
        rs_scanner_match_t m;
        Match want;
        bool f = b.first(s, hay, end, start, &m);
        ASSERT_EQ(f, naive_first(needles, hay, end, start, &want)) << b.name << round;
        // On a miss want is not filled in, so the matches are compared only after a hit.
        if (f) {
          ASSERT_EQ(Match(m.position, m.needle), want) << b.name << round;
        }
        uint64_t pos = hay.empty() ? 0 : rng() % hay.size();
        f = b.last(s, hay, hay.size(), pos, &m);
        ASSERT_EQ(f, naive_last(needles, hay, pos, &want)) << b.name << round << " pos " << pos;
        if (f) {
          ASSERT_EQ(Match(m.position, m.needle), want) << b.name << round;
        }
        auto got = to_vector(b.all(s, hay, end, start));
        auto ref = naive_all(needles, hay, end, start);
        if (std::string(b.name) == "horspool") got = sorted_nonempty_last(got, empties);
        ASSERT_EQ(got, ref) << b.name << round;
      }
      b.destroy(s);
    }
  }
}

TEST(ScannerBackends, AgreeWithGrep) {
  char dir[] = "/tmp/scanner_grep.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string hay_path = std::string(dir) + "/hay", needle_path = std::string(dir) + "/needles";
  std::mt19937 rng(77);
  for (int round = 0; round < 25; round++) {
    // The haystack is one line without newlines, so grep's byte offsets are also indexes into the
    // string.
    std::string hay(20000, 'a');
    for (auto &c : hay) c = char('a' + rng() % 4);
    std::vector<std::string> needles(1 + rng() % 8);
    for (auto &n : needles) {
      n.resize(2 + rng() % 5);
      for (auto &c : n) c = char('a' + rng() % 4);
    }
    std::ofstream(hay_path) << hay;
    {
      // The inner block closes the stream, so the needles are written out before grep reads them.
      std::ofstream nf(needle_path);
      for (auto &n : needles) nf << n << "\n";
    }
    // grep reports leftmost, non-overlapping matches: each must be one of ours.
    std::string out = shell("grep -F -b -o -f '" + needle_path + "' '" + hay_path + "'");
    std::vector<std::pair<uint64_t, std::string>> grep;
    size_t line = 0;
    while (line < out.size()) {
      size_t nl = out.find('\n', line);
      std::string l = out.substr(line, nl - line);
      size_t colon = l.find(':');
      // An output line has the form offset:text; the text is kept because grep does not say which
      // needle matched.
      grep.push_back({std::stoull(l.substr(0, colon)), l.substr(colon + 1)});
      line = nl + 1;
    }
    // Stops the test if grep printed nothing, for then the checks below would pass without
    // comparing anything and grep[0] would not exist.
    ASSERT_FALSE(grep.empty());
    auto nb = blocks(needles);
    for (auto &b : backends()) {
      void *s = b.create(nb.data(), nb.size());
      auto all = to_vector(b.all(s, hay, hay.size(), 0));
      std::set<Match> ours(all.begin(), all.end());
      for (auto &g : grep) {
        bool hit = false;
        // Needles may repeat, so any needle with grep's text at that offset counts as a hit.
        for (uint64_t j = 0; j < needles.size(); j++)
          hit = hit || (needles[j] == g.second && ours.count({g.first, j}));
        ASSERT_TRUE(hit) << b.name << " " << g.first << " " << g.second;
      }
      rs_scanner_match_t m;
      ASSERT_TRUE(b.first(s, hay, hay.size(), 0, &m));
      // Only the position is compared. Where several needles start at one offset, grep picks the
      // longest but the scanner the lowest index.
      EXPECT_EQ(m.position, grep[0].first) << b.name;
      b.destroy(s);
    }
  }
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}
