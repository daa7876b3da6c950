// Three generations of a tar of files under /usr/include (each a window of
// the sorted file list, moved on by a quarter each time) stored in an
// engine store; deleting the oldest and compacting frees at least the bytes
// of the blocklets only it held (found from the BLOB lists), and on disk
// (du) what those take at the store's own compression, printed beside
// what it added when stored and beside the bytes of its files no later
// generation has (by content). Tens of MiB by default, more with
// ORVIK_FULL=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "vuridodid/engine/maint/maint_engine_util.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"

namespace fs = std::filesystem;

namespace {

const bool kStarted = bp_test_start_library();
const bool kFull = std::getenv("ORVIK_FULL") != nullptr;

struct tree_file {
  std::string path;  // under /
  uint64_t size;
};

// Regular files of the folder, sorted, with names tar takes from a list.
std::vector<tree_file> files_under(const std::string &dir) {
  std::vector<tree_file> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string p = it->path().string();
    if (p.find('\n') != std::string::npos || p.find('\\') != std::string::npos) continue;
    const uint64_t size = it->file_size(ec);
    if (ec || size == 0 || size > (2u << 20)) continue;
    out.push_back({p.substr(1), size});
  }
  std::sort(out.begin(), out.end(), [](const tree_file &a, const tree_file &b) { return a.path < b.path; });
  return out;
}

std::string tar_of(const std::vector<tree_file> &files, const std::string &list) {
  {
    std::ofstream out(list);
    for (const tree_file &f : files) out << f.path << "\n";
  }
  bool ok = false;
  const std::string tar =
      bp_test_run("tar --format=gnu --no-recursion -C / -cf - -T '" + list + "' 2>/dev/null", &ok);
  return ok ? tar : "";
}

std::string contents(const tree_file &f) {
  std::ifstream in("/" + f.path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hash -> length of the BLOB's data blocklets.
std::map<std::string, uint64_t> blocklets_of(maint_store &s, const std::vector<uint8_t> &tag) {
  std::map<std::string, uint64_t> out;
  bp_blob_t *b = nullptr;
  bool unavailable = false;
  EXPECT_EQ(maint_text(bp_blob_tree_open_blob(s.v()->blob_tree, tag.data(), BP_BLOB_LOCK_READ, false, 0, nullptr,
                                              &unavailable, &b)), "");
  if (b == nullptr) return out;
  const uint64_t width = bp_blob_get_list_hash_width(b);
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(b);
  std::string hash(width, '\0');
  for (uint64_t k = 0; k < bp_blob_get_blocklet_count(b); ++k) {
    EXPECT_EQ(maint_text(bp_blob_get_blocklet(b, k, nullptr, entry)), "");
    if (bp_blob_blocklet_get_pattern(entry) != 0) continue;
    bp_blob_blocklet_get_hash(entry, reinterpret_cast<uint8_t *>(&hash[0]), width);
    out[hash] = bp_blob_blocklet_get_data_length(entry);
  }
  bp_blob_blocklet_destroy(entry);
  bp_blob_destroy(b);
  return out;
}

double mib(uint64_t n) { return static_cast<double>(n) / (1 << 20); }

TEST(DeleteGenerations, DeletingTheOldestOfThreeFreesWhatOnlyItHeld) {
  ASSERT_TRUE(kStarted);
  const std::vector<tree_file> all = files_under("/usr/include");
  const uint64_t want = (kFull ? 40ull : 12ull) << 20;  // bytes of files per generation
  size_t n = 0;
  for (uint64_t sum = 0; n < all.size() && sum < want; ++n) sum += all[n].size;
  const size_t shift = n / 4;
  if (n + 2 * shift > all.size() || n < 100) GTEST_SKIP() << "not enough files under /usr/include";
  bp_scratch_dir dir;
  maint_store s(dir.path() + "/store/");
  s.create();
  s.open();
  std::vector<std::vector<tree_file>> generation(3);
  std::vector<std::vector<uint8_t>> tags;
  std::vector<int64_t> added;
  const uint64_t du_empty = maint_du(s.root());
  uint64_t du_gen1 = 0;
  for (int g = 0; g < 3; ++g) {
    generation[g].assign(all.begin() + static_cast<long>(g * shift), all.begin() + static_cast<long>(g * shift + n));
    const std::string tar = tar_of(generation[g], dir.path() + "/list" + std::to_string(g));
    ASSERT_GT(tar.size(), want / 2);
    const int64_t before = s.statistic(BP_STAT_DATA_BYTES);
    tags.push_back(s.store(tar));
    ASSERT_FALSE(tags.back().empty());
    added.push_back(s.statistic(BP_STAT_DATA_BYTES) - before);
    if (g == 0) du_gen1 = maint_du(s.root());
    std::printf("generation %d: %zu files, tar %.1f MiB, added %.1f MiB\n", g + 1, n, mib(tar.size()),
                mib(static_cast<uint64_t>(added.back())));
  }
  // What only the first generation holds: its blocklets no other BLOB has,
  // and (for comparison) its files whose bytes no later generation has.
  std::map<std::string, uint64_t> only = blocklets_of(s, tags[0]);
  for (int g = 1; g < 3; ++g)
    for (const auto &[hash, length] : blocklets_of(s, tags[g])) only.erase(hash);
  uint64_t unique_blocklets = 0;
  for (const auto &[hash, length] : only) unique_blocklets += length;
  std::set<std::string> later;
  for (int g = 1; g < 3; ++g)
    for (const tree_file &f : generation[g]) later.insert(contents(f));
  std::set<std::string> first_only;
  for (const tree_file &f : generation[0]) {
    std::string c = contents(f);
    if (later.count(c) == 0) first_only.insert(std::move(c));
  }
  uint64_t unique_files = 0;
  for (const std::string &c : first_only) unique_files += c.size();
  ASSERT_EQ(s.close(), "");
  const uint64_t du_before = maint_du(s.root());
  s.open();
  const int64_t before = s.statistic(BP_STAT_DATA_BYTES);
  ASSERT_EQ(maint_text(s.remove(tags[0], 0)), "");
  uint64_t reclaimed = 0;
  ASSERT_EQ(maint_text(s.compact(&reclaimed)), "");
  const auto freed = static_cast<uint64_t>(before - s.statistic(BP_STAT_DATA_BYTES));
  for (int g = 1; g < 3; ++g) {
    std::string error;
    const std::string back = s.read(tags[g], &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(back, tar_of(generation[g], dir.path() + "/again" + std::to_string(g)));
  }
  ASSERT_EQ(s.close(), "");
  const uint64_t du_after = maint_du(s.root());
  std::printf("generation 1 added %.1f MiB; held alone %.1f MiB of blocklets (%.1f MiB of files no later generation "
              "has); deleting it freed %.1f MiB (du %llu KiB -> %llu KiB)\n",
              mib(static_cast<uint64_t>(added[0])), mib(unique_blocklets), mib(unique_files), mib(freed),
              static_cast<unsigned long long>(du_before), static_cast<unsigned long long>(du_after));
  EXPECT_GE(freed, unique_blocklets);
  // On disk the blocklets take what compression leaves of them: the first
  // generation's disk growth per byte it added. That growth also counts
  // the generation's bookkeeping (header log slots, index buckets), and a
  // delete's compaction logs new headers, hence four fifths.
  const double per_byte = double(du_gen1 - du_empty) * 1024 / double(added[0]);
  std::printf("on disk: %.1f MiB given back; the blocklets held alone take %.1f MiB at the first generation's "
              "%.3f\n",
              mib((du_before - du_after) * 1024), mib(static_cast<uint64_t>(double(unique_blocklets) * per_byte)),
              per_byte);
  EXPECT_GE(double(du_before - du_after) * 1024, 0.8 * double(unique_blocklets) * per_byte);
  EXPECT_GT(unique_blocklets, 0u);
  EXPECT_LT(du_after, du_before);
}

}  // namespace
