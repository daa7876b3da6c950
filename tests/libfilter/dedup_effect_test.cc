// What filtering is for: two tar archives of the same files, one pair
// differing in the members' mtimes (small files), one in member order (files
// of tens of KiB), cut by Flex5 at the server's default lengths. Printed: the
// share of the second archive's data bytes that lie in blocklets whose
// contents occur in the first, with the filter (headers taken out, a cut at
// every content boundary) and without.
//
// The BLOB parser is not built yet: this drives the master filter and the
// partitioner directly, as the parser's filter stage would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "filter_test_util.h"
#include "lib_quillon_c/sig/blocklet_parser.h"

namespace {

using DedupEffect = filter_framework;

// Blocklets of data, with a forced cut at each boundary.
std::vector<std::string> cut(const std::string &data, std::vector<uint64_t> forced) {
  blocklet_parser_t *p = blocklet_parser_new(blocklet_parser_lookup(BLOCKLET_PARSER_ID_FLEX5));
  blocklet_parser_set_max(p, BLOCKLET_PARSER_SERVER_MAX);
  blocklet_parser_set_mean(p, BLOCKLET_PARSER_SERVER_MEAN);
  blocklet_parser_set_min(p, BLOCKLET_PARSER_SERVER_MIN);
  forced.push_back(data.size());
  std::vector<std::string> out;
  uint64_t at = 0;
  for (uint64_t end : forced) {
    while (at < end) {
      const uint64_t n = blocklet_parser_parse(p, data.data() + at, end - at);
      out.push_back(data.substr(at, n));
      at += n;
    }
  }
  blocklet_parser_free(p);
  return out;
}

// The data blocklets of an archive, filtered or not.
std::vector<std::string> blocklets(const std::string &archive, bool filtered) {
  if (!filtered) return cut(archive, {});
  std::vector<uint64_t> pieces(archive.size() / (1 << 20) + 1, 1 << 20);
  const filter_run run = run_filter(archive, pieces);
  const stripped_stream s = strip_metadata(archive, run.locations);
  // Boundaries in the coordinates of the data left after the metadata.
  std::vector<uint64_t> forced;
  uint64_t removed = 0;
  size_t next_meta = 0;
  const auto meta = metadata_only(run.locations);
  for (const auto &l : run.locations) {
    if (l.kind != 0) continue;
    while (next_meta < meta.size() && meta[next_meta].offset < l.offset) {
      removed += meta[next_meta++].length;
    }
    const uint64_t at = uint64_t(l.offset) - removed;
    if (at != 0 && (forced.empty() || forced.back() < at)) forced.push_back(at);
  }
  return cut(s.data, forced);
}

double shared_share(const std::string &first, const std::string &second, bool filtered) {
  std::unordered_set<std::string> seen;
  for (auto &b : blocklets(first, filtered)) seen.insert(std::move(b));
  uint64_t shared = 0, total = 0;
  for (const auto &b : blocklets(second, filtered)) {
    total += b.size();
    if (seen.count(b)) shared += b.size();
  }
  return total == 0 ? 0 : double(shared) / double(total);
}

class DedupArchives : public DedupEffect {
 protected:
  void SetUp() override {
    DedupEffect::SetUp();
    char tmpl[] = "/tmp/filter_dedup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    (void)system(("rm -rf " + dir_).c_str());
    DedupEffect::TearDown();
  }
  void make(const std::string &script) {
    ASSERT_EQ(system(("set -e; cd " + dir_ + "; " + script).c_str()), 0) << script;
  }
  std::string dir_;
};

TEST_F(DedupArchives, FilteringKeepsHeadersFromSpoilingDeduplication) {
  // 400 small files (300 to 3000 bytes), and 60 files of 20 to 60 KiB.
  make(
      "mkdir small large; for i in $(seq 1 400); do head -c $((300 + i * 7)) /dev/urandom > "
      "small/f$i; done; for i in $(seq 1 60); do head -c $((20000 + i * 677)) /dev/urandom > "
      "large/f$i; done; "
      "tar --format=gnu --mtime=@1000000000 -cf small1.tar small; "
      "tar --format=gnu --mtime=@1700000000 -cf small2.tar small; "
      "ls large | sed 's|^|large/|' > order1; sort -r order1 > order2; "
      "tar --format=gnu --no-recursion -cf large1.tar -T order1; "
      "tar --format=gnu --no-recursion -cf large2.tar -T order2");
  struct row {
    const char *what;
    const char *first, *second;
  };
  const row rows[] = {
      {"small files, other mtimes", "small1.tar", "small2.tar"},
      {"files of tens of KiB, other order", "large1.tar", "large2.tar"},
  };
  for (const row &r : rows) {
    const std::string a = read_file(dir_ + "/" + r.first), b = read_file(dir_ + "/" + r.second);
    ASSERT_NE(a, b);
    const double on = shared_share(a, b, true), off = shared_share(a, b, false);
    printf("%-36s data bytes in known blocklets: filter on %5.1f%%, off %5.1f%%\n", r.what,
           100 * on, 100 * off);
    EXPECT_GT(on, 0.95) << r.what;
    EXPECT_GT(on - off, 0.2) << r.what;
  }
}

}  // namespace
