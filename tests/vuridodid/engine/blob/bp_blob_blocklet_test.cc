// Blocklet lists and their chunks against an independent Python reader and
// writer (blocklet_chunk.py): chunks the code writes, Python reads record
// by record; chunks Python writes, the code reads; damaged, mis-sized and
// random chunks are error 6; the list's ranges and sorts against a
// std::vector model.
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/blocklet_chunk_fuzz_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Checks blocklet lists and their serialized chunks from two sides. Entries are reduced to text
// lines by line_of, so a list, the Python script's output and a std::vector model can be compared
// as strings. The chunk tests fill a list, write it to bytes and then either hand them to Python
// or damage them before reading back. The list tests apply the same edit to list and model and
// compare after each step. kStarted calls bp_test_start_library during static initialisation,
// before a test body runs.
const bool kStarted = bp_test_start_library();

// The path is joined by literal concatenation, so ORVIK_SOURCE_DIR must expand to a string
// literal.
std::string script() { return ORVIK_SOURCE_DIR "/tests/vuridodid/engine/blob/blocklet_chunk.py"; }

// A failed command is recorded as a test failure but does not stop the caller, which still gets
// the output; callers therefore check the line count or text themselves.
std::string run(const std::string &command) {
  bool ok = false;
  std::string out = bp_test_run(command, &ok);
  EXPECT_TRUE(ok) << command;
  return out;
}

// Owns one list and destroys it at scope end, also when an ASSERT leaves the test early. It must
// not be copied, since both copies would destroy the same list.
struct list_ptr {
  bp_blob_blocklet_list_t *l;
  list_ptr(uint64_t width, bool column) : l(bp_blob_blocklet_list_create(width, column)) {}
  ~list_ptr() { bp_blob_blocklet_list_destroy(l); }
};

std::string hex(const std::vector<uint8_t> &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Entry i in the Python reader's line form.
std::string line_of(const bp_blob_blocklet_list_t *l, uint64_t i) {
  // The flag decides which of the two numbers fills the third field, because a pattern entry has a
  // pattern in place of a cluster. Covered length comes last so that a test can cut it off at the
  // final space.
  bp_blob_blocklet_t *b = bp_blob_blocklet_create_for_list(l);
  bp_blob_blocklet_list_get(l, i, b);
  std::vector<uint8_t> hash(l->hash_width);
  bp_blob_blocklet_get_hash(b, hash.data(), hash.size());
  uint32_t value = bp_blob_blocklet_has_flag(b, BP_BLOB_BLOCKLET_PATTERN) ? bp_blob_blocklet_get_pattern(b)
                                                                           : bp_blob_blocklet_get_cluster(b);
  std::ostringstream s;
  s << bp_blob_blocklet_get_offset(b) << ' ' << hex(hash) << ' ' << value << ' '
    << bp_blob_blocklet_get_data_length(b) << ' ' << bp_blob_blocklet_get_flags(b) << ' '
    << bp_blob_blocklet_get_covered_length(b);
  bp_blob_blocklet_destroy(b);
  return s.str();
}

// Appends n entries and leaves existing ones in place. Clusters stay within 1 to 7 so that a few
// dozen entries share some, while pattern entries get cluster 0. The compiler chooses the order in
// which the rng() arguments are evaluated, so a seed does not fix the exact entries; tests compare
// with the list itself, not with stored values.
void fill_random(bp_blob_blocklet_list_t *l, std::mt19937_64 &rng, int n) {
  std::vector<uint8_t> hash(l->hash_width);
  for (int i = 0; i < n; i++) {
    for (uint8_t &x : hash) x = static_cast<uint8_t>(rng());
    bool pattern = rng() % 5 == 0;
    uint32_t flags = (pattern ? uint32_t{BP_BLOB_BLOCKLET_PATTERN} : 0u) |
                     (rng() % 5 == 0 ? uint32_t{BP_BLOB_BLOCKLET_METADATA} : 0u);
    bp_blob_blocklet_list_append_new(l, rng(), hash.data(), hash.size(),
                                     pattern ? 0 : static_cast<uint32_t>(rng() % 7 + 1),
                                     pattern ? static_cast<uint32_t>(rng() % 256) : 0,
                                     static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), flags);
  }
}

// Blank lines are dropped, so the output for a chunk without records gives an empty vector.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  std::string line;
  while (std::getline(s, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(BpBlobBlocklet, RecordAndChunkSizes) {
  // The length column adds 4 bytes to a record: 25 without it, 29 with it, for an 8-byte hash.
  EXPECT_EQ(bp_blob_blocklet_record_size(8, false), 25u);
  EXPECT_EQ(bp_blob_blocklet_record_size(8, true), 29u);
  list_ptr l(8, false);
  std::mt19937_64 rng(1);
  fill_random(l.l, rng, 3);
  // Three records of 25 bytes make 75, and the count and digest around them add 20.
  EXPECT_EQ(bp_blob_blocklet_chunk_size(l.l), 95u);
  // With no count requested, the capacity comes from the byte budget: 1048576 / 32768 is 32 bytes
  // an entry. A requested count of 100 is taken as it is, and a budget of 3 bytes, too small for
  // an entry, still gives 1.
  EXPECT_EQ(bp_blob_blocklet_capacity_for(8, 0, 1u << 20), 32768u);
  EXPECT_EQ(bp_blob_blocklet_capacity_for(8, 100, 1u << 20), 100u);
  EXPECT_EQ(bp_blob_blocklet_capacity_for(20, 0, 3), 1u);
}

TEST(BpBlobBlocklet, PythonReadsEveryRecordTheCodeWrote) {
  bp_scratch_dir dir;
  std::mt19937_64 rng(102);
  for (uint64_t width : {8u, 20u, 32u}) {
    for (bool column : {false, true}) {
      // A count of 0 covers the chunk that has no records, only its 20 fixed bytes.
      for (int n : {0, 1, 40}) {
        list_ptr l(width, column);
        fill_random(l.l, rng, n);
        std::vector<uint8_t> chunk(bp_blob_blocklet_chunk_size(l.l));
        bp_blob_blocklet_chunk_write(l.l, chunk.data());
        std::string file = dir.file("chunk");
        bp_write_bytes(file, chunk);
        std::vector<std::string> got = lines_of(
            run("python3 " + script() + " read " + std::to_string(width) + " " + (column ? "1 " : "0 ") + file));
        // Must be an ASSERT, since the loop below indexes got up to n.
        ASSERT_EQ(got.size(), static_cast<size_t>(n)) << width << column;
        for (int i = 0; i < n; i++) {
          std::string want = line_of(l.l, i);
          if (!column) want = want.substr(0, want.rfind(' ')) + " 0";  // no column, no covered length
          EXPECT_EQ(got[i], want);
        }
      }
    }
  }
}

TEST(BpBlobBlocklet, ReadsWhatPythonWrote) {
  bp_scratch_dir dir;
  for (uint64_t width : {8u, 32u}) {
    for (bool column : {false, true}) {
      // The script prints nothing on success, so the empty output is part of the check. It leaves
      // the chunk files and expected.txt in the scratch directory.
      ASSERT_EQ(run("python3 " + script() + " write " + dir.path() + " " + std::to_string(width) +
                    (column ? " 1 " : " 0 ") + std::to_string(width)),
                "");
      std::ifstream expected(dir.file("expected.txt"));
      std::string name;
      size_t n = 0;
      int chunks = 0;
      // Each group in expected.txt is a line with a file name and a record count n, followed by n
      // entry lines.
      while (expected >> name >> n) {
        chunks++;
        std::string rest;
        // Extraction with >> stops before the newline. Without this getline the first entry would
        // be read as an empty string and the rest would shift by one.
        std::getline(expected, rest);
        std::vector<std::string> want(n);
        for (std::string &w : want) std::getline(expected, w);
        std::vector<uint8_t> bytes = bp_read_bytes(dir.file(name));
        list_ptr l(width, column);
        ASSERT_EQ(bp_blob_blocklet_chunk_read(l.l, bytes.data(), bytes.size()), nullptr) << name;
        ASSERT_EQ(bp_blob_blocklet_list_count(l.l), n);
        for (size_t i = 0; i < n; i++) EXPECT_EQ(line_of(l.l, i), want[i]) << name << " " << i;
        // Pattern entries report cluster 0.
        bp_blob_blocklet_t *b = bp_blob_blocklet_create_for_list(l.l);
        // line_of prints only the number the flag selects, so the other one is checked here: it
        // must read 0.
        for (size_t i = 0; i < n; i++) {
          bp_blob_blocklet_list_get(l.l, i, b);
          if (bp_blob_blocklet_has_flag(b, BP_BLOB_BLOCKLET_PATTERN)) EXPECT_EQ(bp_blob_blocklet_get_cluster(b), 0u);
          else EXPECT_EQ(bp_blob_blocklet_get_pattern(b), 0u);
        }
        bp_blob_blocklet_destroy(b);
        // Writing the list again must give Python's bytes exactly, digest included, so nothing in
        // the chunk may be lost on reading.
        std::vector<uint8_t> again(bp_blob_blocklet_chunk_size(l.l));
        bp_blob_blocklet_chunk_write(l.l, again.data());
        EXPECT_EQ(again, bytes) << name;
      }
      // Without this count an empty or missing expected.txt would skip the loop and pass.
      EXPECT_EQ(chunks, 4);
    }
  }
}

TEST(BpBlobBlocklet, DamagedChunksAreError6) {
  std::mt19937_64 rng(5);
  list_ptr l(8, true);
  fill_random(l.l, rng, 4);
  // Four records of 29 bytes plus 20 give 136 bytes here.
  std::vector<uint8_t> good(bp_blob_blocklet_chunk_size(l.l));
  bp_blob_blocklet_chunk_write(l.l, good.data());
  // Returns a copy with one byte XORed, so good stays intact for the next case.
  auto with = [&](size_t at, uint8_t x) {
    std::vector<uint8_t> b = good;
    b[at] ^= x;
    return b;
  };
  // The 19-byte case is one short of the 20 bytes an empty chunk takes. Byte 10 lies in the first
  // record, after the 4-byte count. The count's low byte is 4, and 4 ^ (5 ^ 4) is 5, one record
  // more than is there. A wrong size is reported with the checksum message too; only input below
  // 20 bytes is called too small.
  struct kase {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *message;
  } cases[] = {
      {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19), "too small"},
      {"empty", {}, "too small"},
      {"flipped record", with(10, 0x10), "checksum"},
      {"flipped digest", with(good.size() - 1, 1), "checksum"},
      {"count one more", with(0, 5 ^ 4), "checksum"},
      {"count of 2^32 - 1", [&] { auto b = good; memset(b.data(), 0xFF, 4); return b; }(), "checksum"},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), "checksum"},
      {"one byte long", [&] { auto b = good; b.push_back(0); return b; }(), "checksum"},
  };
  for (const kase &c : cases) {
    list_ptr r(8, true);
    // The target starts with two entries so that the count of 0 checked below shows that a failed
    // read empties the list.
    fill_random(r.l, rng, 2);
    error_stack_t *e = bp_blob_blocklet_chunk_read(r.l, c.bytes.data(), c.bytes.size());
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(es_get_code(e), 6) << c.what;
    EXPECT_NE(std::string(es_message(e, 0)).find(c.message), std::string::npos) << c.what;
    es_free(e);
    EXPECT_EQ(bp_blob_blocklet_list_count(r.l), 0u) << c.what;
  }
  // The same bytes read without the length column are mis-sized.
  list_ptr narrow(8, false);
  // Without the column four records would take 4 * 25 + 20 = 120 bytes, but 136 are given.
  error_stack_t *e = bp_blob_blocklet_chunk_read(narrow.l, good.data(), good.size());
  EXPECT_EQ(es_get_code(e), 6);
  es_free(e);
}

TEST(BpBlobBlocklet, RandomAndMutatedChunks) {
  std::mt19937_64 rng(10102);
  std::vector<std::vector<uint8_t>> seeds;
  for (int column = 0; column < 2; column++) {
    list_ptr l(8, column != 0);
    fill_random(l.l, rng, 3);
    // One byte stands before the chunk: 0x80 for a list with the length column, 0 without. The
    // chunk itself starts at index 1.
    std::vector<uint8_t> s(1 + bp_blob_blocklet_chunk_size(l.l));
    s[0] = static_cast<uint8_t>(column != 0 ? 0x80 : 0);
    bp_blob_blocklet_chunk_write(l.l, s.data() + 1);
    seeds.push_back(s);
  }
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> b;
    // A quarter of the inputs are pure noise of 0 to 119 bytes. The rest start from a valid seed,
    // so they get past the size check more often.
    if (i % 4 == 0) {
      b.resize(rng() % 120);
      for (uint8_t &x : b) x = static_cast<uint8_t>(rng());
    } else {
      b = seeds[i % 2];
      // Flips 0 to 2 bits, and the index starts at 1 so that the leading byte keeps matching its
      // seed. Two flips can hit the same bit and cancel out, so some inputs stay valid.
      for (int k = rng() % 3; k > 0; k--) b[1 + rng() % (b.size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
      // The new size is at most the old one, so this only shortens; it can also empty the input or
      // leave it whole.
      if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
    }
    fuzz_blocklet_chunk(b.data(), b.size());
  }
  for (const auto &s : seeds) fuzz_blocklet_chunk(s.data(), s.size());
}

// Ranges, removal and both sorts against a vector of the entries' lines.
TEST(BpBlobBlocklet, RangesAndSortsMatchAVectorModel) {
  std::mt19937_64 rng(77);
  list_ptr source(16, true);
  fill_random(source.l, rng, 30);
  // Captures the list's present order, so it has to be called again after each edit.
  auto lines = [](const bp_blob_blocklet_list_t *l) {
    std::vector<std::string> v;
    for (uint64_t i = 0; i < bp_blob_blocklet_list_count(l); i++) v.push_back(line_of(l, i));
    return v;
  };
  std::vector<std::string> model = lines(source.l);
  list_ptr l(16, true);
  bp_blob_blocklet_list_append_range(l.l, source.l, 25, 0);  // n = 0: to the end
  std::vector<std::string> want(model.begin() + 25, model.end());
  EXPECT_EQ(lines(l.l), want);
  // The arguments are the position, the source, its first entry and the count. Entries 3 to 6 go
  // in at 2, which gives source entries 25, 26, 3, 4, 5, 6, 27, 28, 29.
  bp_blob_blocklet_list_insert_range(l.l, 2, source.l, 3, 4);
  want.insert(want.begin() + 2, model.begin() + 3, model.begin() + 7);
  EXPECT_EQ(lines(l.l), want);
  // Source and target overlap: making room at the front moves the entries being copied, yet the
  // values from before the insert, 26 and 3, must arrive. The model copies them to middle first
  // because a vector may not insert a range of its own elements.
  bp_blob_blocklet_list_insert_range(l.l, 0, l.l, 1, 2);  // from itself
  std::vector<std::string> middle(want.begin() + 1, want.begin() + 3);
  want.insert(want.begin(), middle.begin(), middle.end());
  EXPECT_EQ(lines(l.l), want);
  // The last argument is a count, not an end: positions 1, 2 and 3 go, leaving 26, 3, 4, 5, 6, 27,
  // 28, 29.
  bp_blob_blocklet_list_remove_range(l.l, 1, 3);
  want.erase(want.begin() + 1, want.begin() + 4);
  EXPECT_EQ(lines(l.l), want);
  bp_blob_blocklet_list_t *copy = bp_blob_blocklet_list_duplicate(l.l);
  EXPECT_TRUE(bp_blob_blocklet_list_equal(copy, l.l));
  bp_blob_blocklet_list_remove_range(copy, 0, 1);
  EXPECT_FALSE(bp_blob_blocklet_list_equal(copy, l.l));
  bp_blob_blocklet_list_destroy(copy);

  // Sort by cluster: pattern entries count as cluster 0, then hash prefix.
  struct key {
    uint32_t cluster;
    uint64_t prefix;
    std::string line;
  };
  // The keys must be gathered before the list is sorted, since they and their lines are read by
  // position.
  std::vector<key> keys;
  bp_blob_blocklet_t *b = bp_blob_blocklet_create_for_list(source.l);
  for (uint64_t i = 0; i < bp_blob_blocklet_list_count(source.l); i++) {
    bp_blob_blocklet_list_get(source.l, i, b);
    keys.push_back({bp_blob_blocklet_get_cluster(b), bp_blob_blocklet_get_hash_prefix(b), line_of(source.l, i)});
  }
  bp_blob_blocklet_destroy(b);
  std::stable_sort(keys.begin(), keys.end(), [](const key &x, const key &y) {
    return x.cluster != y.cluster ? x.cluster < y.cluster : x.prefix < y.prefix;
  });
  bp_blob_blocklet_list_sort_by_cluster(source.l);
  std::vector<std::string> by_cluster;
  for (const key &k : keys) by_cluster.push_back(k.line);
  EXPECT_EQ(lines(source.l), by_cluster);

  // Sort by offset is stable: equal offsets keep their order.
  list_ptr o(8, true);
  const uint8_t hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Clusters 1 to 5 number the entries in the order they were added. Sorted, offset 0 gives 4, the
  // two 10s give 2 then 5, and the two 50s give 1 then 3.
  uint64_t offsets[] = {50, 10, 50, 0, 10};
  for (int i = 0; i < 5; i++) bp_blob_blocklet_list_append_new(o.l, offsets[i], hash, 8, i + 1, 0, 1, 10, 0);
  bp_blob_blocklet_list_sort_by_offset(o.l);
  bp_blob_blocklet_t *e = bp_blob_blocklet_create_for_list(o.l);
  std::vector<uint32_t> clusters;
  for (uint64_t i = 0; i < 5; i++) {
    bp_blob_blocklet_list_get(o.l, i, e);
    clusters.push_back(bp_blob_blocklet_get_cluster(e));
  }
  bp_blob_blocklet_destroy(e);
  EXPECT_EQ(clusters, (std::vector<uint32_t>{4, 2, 5, 1, 3}));
  // Each entry covers 10 bytes, so the first entry at 10 ends at 20 while the next one starts at
  // 10 again.
  EXPECT_FALSE(bp_blob_blocklet_list_is_contiguous(o.l));
}

TEST(BpBlobBlocklet, ContiguityCountAndTheSingleEntry) {
  list_ptr l(8, true);
  EXPECT_TRUE(bp_blob_blocklet_list_is_contiguous(l.l));
  const uint8_t hash[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // Contiguity goes by covered length, not data length: 0 + 100 meets the next offset, whereas the
  // data length of 90 would leave a gap.
  bp_blob_blocklet_list_append_new(l.l, 0, hash, 8, 3, 0, 90, 100, 0);
  bp_blob_blocklet_list_append_new(l.l, 100, hash, 8, 0, 0xAB, 1, 50, BP_BLOB_BLOCKLET_PATTERN);
  EXPECT_TRUE(bp_blob_blocklet_list_is_contiguous(l.l));
  bp_blob_blocklet_t *b = bp_blob_blocklet_create_for_list(l.l);
  EXPECT_TRUE(bp_blob_blocklet_is_empty(b));
  bp_blob_blocklet_list_get(l.l, 1, b);
  EXPECT_FALSE(bp_blob_blocklet_is_empty(b));
  EXPECT_EQ(bp_blob_blocklet_get_cluster(b), 0u);
  EXPECT_EQ(bp_blob_blocklet_get_pattern(b), 0xABu);
  // The first hash byte, 0x11, is the lowest byte of the prefix.
  EXPECT_EQ(bp_blob_blocklet_get_hash_prefix(b), 0x8877665544332211u);
  bp_blob_blocklet_t *c = bp_blob_blocklet_create_for_list(l.l);
  bp_blob_blocklet_list_get(l.l, 0, c);
  EXPECT_FALSE(bp_blob_blocklet_equal(b, c));
  // The appended copy starts at offset 0, but the entry before it ends at 100 + 50 = 150.
  bp_blob_blocklet_list_append(l.l, c);
  EXPECT_FALSE(bp_blob_blocklet_list_is_contiguous(l.l));
  // Growing from 3 to 5 entries must zero the new ones and keep the old, as entry 0 with its
  // covered length of 100 shows.
  bp_blob_blocklet_list_set_count(l.l, 5);
  EXPECT_EQ(bp_blob_blocklet_list_get_data_length(l.l, 4), 0u);
  EXPECT_EQ(bp_blob_blocklet_list_get_offset(l.l, 2), 0u);
  EXPECT_EQ(bp_blob_blocklet_list_get_covered_length(l.l, 0), 100u);
  bp_blob_blocklet_list_set_count(l.l, 0);
  EXPECT_EQ(bp_blob_blocklet_list_count(l.l), 0u);
  bp_blob_blocklet_list_reserve(l.l, 64);
  EXPECT_EQ(bp_blob_blocklet_list_capacity(l.l), 64u);
  bp_blob_blocklet_destroy(b);
  bp_blob_blocklet_destroy(c);
}

}  // namespace
