// The BLOB object over a real sub-tree: BLOBs built blocklet by blocklet
// (linear, with meta-data, and non-linear out of order) are checked after
// a save and a reopen against a std::vector of their bytes (each byte
// names the blocklet that covers it) and a std::map of their mapped
// ranges; offsets in holes, offsets no entry covers and chunks whose
// entries contradict the header are error 6; two objects of one tag see
// each other's writes through the generation, and a deleted BLOB is 5;
// copies by range and by list keep the content; a Partial BLOB moves from
// the zero tag to its real one; reference counts
// saturate at the tenure threshold; writers on threads lose no update; a failing write during a save is an
// error and leaves no tag referenced.
#include "vuridodid/lib/engine/blob/bp_blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/blob/blob_subtree_test_util.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/parse/bp_blob_map.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

using namespace blob_subtree_test;

// The initializer of a namespace-scope constant runs before main calls the tests, so the library
// is started before the first fixture is built.
const bool kStarted = bp_test_start_library();

using tag_t = std::vector<uint8_t>;

// A model byte holds a blocklet's number cut to eight bits, so number 255 would read as a hole.
// The models built here stay well below that: the largest possible has 6 segments of up to 8 data
// and 8 meta-data blocklets, 96 in total.
const uint8_t kNone = 0xFF;  // a byte no blocklet covers

// One blocklet as the test appends it.
struct piece {
  // Offset in the BLOB. A meta-data piece shares its offset with the data piece that follows it.
  uint64_t offset;
  // 0 for meta-data, at least 1 for data.
  uint32_t length;  // covered
  uint32_t flags;
};

// The BLOB's bytes: byte o holds the low byte of the number (append
// order) of the blocklet that covers it; the map: start -> end of the
// stretches present.
struct content_model {
  std::vector<uint8_t> bytes;
  // Stretches that touch are joined, so a gap lies between any two neighbours and the holes can be
  // read straight off the map.
  std::map<uint64_t, uint64_t> ranges;
  // Pieces may come in any order but must not overlap. The new stretch is joined first to the one
  // that starts where it ends, then to the one that ends where it starts. With 0->10 and 15->20
  // present, adding offset 10 length 5 takes over the end 20, erases key 15 and leaves the single
  // stretch 0->20.
  void add(const piece &p, uint64_t index) {
    // Growing fills the skipped bytes with kNone. A piece appended later that covers them
    // overwrites the mark, so only real holes keep it at the end.
    if (bytes.size() < p.offset + p.length) bytes.resize(p.offset + p.length, kNone);
    for (uint64_t o = p.offset; o < p.offset + p.length; o++) bytes[o] = static_cast<uint8_t>(index);
    // A meta-data piece covers no bytes. Without this return it would add an empty stretch, or
    // erase the stretch starting at its offset as its own successor.
    if (p.length == 0) return;
    uint64_t start = p.offset, end = p.offset + p.length;
    auto next = ranges.find(end);
    if (next != ranges.end()) {
      end = next->second;
      ranges.erase(next);
    }
    // The map is keyed by start, so the stretch that ends at this piece's start has to be searched
    // for.
    for (auto &r : ranges)
      if (r.second == start) {
        r.second = end;
        return;
      }
    ranges[start] = end;
  }
};

// Members are initialized in the order they are declared, and the sub-tree takes the ground, the
// directory and the log, while the directory takes the scratch path. Moving the sub-tree above any
// of them would hand it something not yet constructed.
class Blob : public ::testing::Test {
 protected:
  bp_scratch_dir scratch;
  bp_captured_log captured;
  ground g;
  std::string dir = scratch.path() + "/blob/00000001/";
  sub_tree s{g, dir, 1, captured.log()};
  bp_blob_space_t *space = nullptr;
  uint64_t tag_width = 0;

  void SetUp() override {
    // Small chunks, so a few dozen blocklets cross several.
    bp_settings_set(g.settings, BP_SETTING_BLOCKLET_BUFFER_SIZE, 200);
    tag_width = bp_settings_get_tag_width(g.settings);
    ASSERT_EQ(text_of(s.create_files()), "");
    ASSERT_EQ(text_of(s.open()), "");
    // Eight records bound the number of different tags referenced at one time, not the number of
    // BLOB objects: several objects of one tag share a record.
    space = bp_blob_space_create(8, tag_width, captured.log());
    ASSERT_NE(space, nullptr);
  }
  // A test has to destroy its BLOB objects before it returns, since each holds a reference in the
  // space.
  void TearDown() override {
    s.close();
    bp_blob_space_destroy(space);  // asserts that no tag is left referenced
  }

  log_t *log() { return captured.log(); }

  tag_t next_tag() {
    tag_t tag(tag_width, 0);
    EXPECT_EQ(text_of(bp_blob_bplus_tree_next_sequence_tag(s.t, tag.data())), "");
    return tag;
  }

  // The caller destroys the object. It starts out Partial, which is why the tests clear that flag
  // before giving it a real tag.
  bp_blob_t *fresh(bool non_linear) {
    return bp_blob_new(g.settings, g.statistics, log(), space, s.t, 0, non_linear);
  }

  // Blocklet i gets cluster number i + 1, which check() uses later to tell which blocklet it was
  // given. An ASSERT that fails in here returns from this helper only, and the calling test goes
  // on.
  void append(bp_blob_t *b, const std::vector<piece> &pieces) {
    std::vector<uint8_t> hash(32);
    for (uint64_t i = 0; i < pieces.size(); i++) {
      // Byte k is 3i + k modulo 256, so blocklet 2 starts 6, 7, 8. Different blocklet numbers
      // below 256 give different hashes, and blocklets mixed up in a copy would show when contents
      // are compared.
      for (uint64_t k = 0; k < hash.size(); k++) hash[k] = static_cast<uint8_t>(i * 3 + k);
      const piece &p = pieces[i];
      ASSERT_EQ(text_of(bp_blob_add_blocklet(b, p.offset, static_cast<uint32_t>(i + 1), 0, hash.data(),
                                             hash.size(), p.length, p.length, p.flags, log())),
                "")
          << "blocklet " << i;
    }
  }

  // Stores a BLOB of those pieces under a new tag, with the extra flag set.
  tag_t store(const std::vector<piece> &pieces, bool non_linear, uint32_t extra_flag = 0) {
    bp_blob_t *b = fresh(non_linear);
    append(b, pieces);
    tag_t tag = next_tag();
    bp_blob_set_flag(b, log(), BP_BLOB_FLAG_PARTIAL, false);
    if (extra_flag != 0) bp_blob_set_flag(b, log(), extra_flag, true);
    bp_blob_set_tag(b, tag.data());  // after the flags: Partial and Cancelled zero it
    EXPECT_EQ(text_of(bp_blob_save(b, log())), "");
    bp_blob_destroy(b);
    return tag;
  }

  // Opens the first stored BLOB of the tag, 0 when none.
  bp_blob_t *open(const tag_t &tag, uint32_t lock) {
    // A caller that asks for a lock has to release it before destroying the object. A null result
    // means that the tag has no stored BLOB, or that an expectation below has already failed.
    bp_blob_bplus_tree_iterator_t *it = nullptr;
    EXPECT_EQ(text_of(bp_blob_bplus_tree_iterator_create(s.t, BP_BLOB_ITERATE_KEY, false, tag.data(), log(), &it)),
              "");
    bp_blob_t *b = nullptr;
    if (it != nullptr && !bp_blob_bplus_tree_iterator_at_end(it)) {
      bp_blob_header_t *h = nullptr;
      EXPECT_EQ(text_of(bp_blob_bplus_tree_iterator_get_header(it, log(), &h)), "");
      EXPECT_EQ(text_of(bp_blob_create(g.settings, g.statistics, space, lock, s.t, h, log(), &b)), "");
      // The header read from the iterator stays the test's to destroy, whether or not the object
      // was created.
      bp_blob_header_destroy(h);
    }
    if (it != nullptr) bp_blob_bplus_tree_iterator_destroy(it);
    return b;
  }

  // Every byte found by offset names the blocklet the model says; the
  // end is (count, 0); ranges and holes match the map model.
  void check(bp_blob_t *b, const std::vector<piece> &pieces, const content_model &m, bool ascending) {
    // The pieces are expected in offset order, while the model keeps the numbers of append order.
    // The length counts holes too, as it runs to the end of the last stretch.
    ASSERT_EQ(bp_blob_get_blocklet_count(b), pieces.size());
    ASSERT_EQ(bp_blob_get_length(b), m.bytes.size());
    bp_blob_blocklet_t *e = bp_blob_new_blocklet(b);
    std::vector<uint64_t> offsets;
    for (uint64_t o = 0; o < m.bytes.size(); o++) offsets.push_back(o);
    // Shuffled offsets make successive lookups jump back and forth between chunks, where ascending
    // ones mostly stay in the chunk just used. The fixed seed repeats the same order on each run.
    if (!ascending) std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
    for (uint64_t o : offsets) {
      uint64_t n = 0, within = 0;
      error_stack_t *es = bp_blob_locate_offset(b, o, log(), &n, &within);
      // For a hole there is no blocklet number to go on with, so the rest of the loop body is
      // skipped.
      if (m.bytes[o] == kNone) {
        EXPECT_EQ(code_of(es), 6) << "offset " << o << " lies in a hole";
        continue;
      }
      ASSERT_EQ(text_of(es), "") << "offset " << o;
      ASSERT_EQ(text_of(bp_blob_get_blocklet(b, n, log(), e)), "");
      // The distance into the blocklet has to lead back to the offset asked for: offset 33 in a
      // blocklet starting at 30 gives 3.
      EXPECT_EQ(bp_blob_blocklet_get_offset(e) + within, o);
      // Meta-data at the offset comes first; the data blocklet follows it.
      while (bp_blob_blocklet_has_flag(e, BP_BLOB_BLOCKLET_METADATA)) {
        EXPECT_EQ(within, 0u);
        EXPECT_EQ(bp_blob_blocklet_get_offset(e), o);
        ASSERT_LT(++n, pieces.size());
        ASSERT_EQ(text_of(bp_blob_get_blocklet(b, n, log(), e)), "");
      }
      // The cluster is the append number plus one, and it stays with the blocklet when numbers are
      // given out by offset. Thus the comparison also holds for BLOBs stored out of order.
      EXPECT_EQ(static_cast<uint8_t>(bp_blob_blocklet_get_cluster(e) - 1), m.bytes[o]) << "offset " << o;
    }
    // The distance starts at 9 so that a call which forgets to set it is noticed. The offset just
    // past the last byte is a valid question, not an error.
    uint64_t n = 0, within = 9;
    ASSERT_EQ(text_of(bp_blob_locate_offset(b, m.bytes.size(), log(), &n, &within)), "");
    EXPECT_EQ(n, pieces.size());
    EXPECT_EQ(within, 0u);
    // Blocklet numbers run in offset order.
    uint64_t last = 0;
    for (uint64_t i = 0; i < pieces.size(); i++) {
      ASSERT_EQ(text_of(bp_blob_get_blocklet(b, i, log(), e)), "");
      // Equal offsets are allowed, because meta-data shares the offset of its data blocklet.
      EXPECT_GE(bp_blob_blocklet_get_offset(e), last);
      last = bp_blob_blocklet_get_offset(e);
    }
    bp_blob_blocklet_destroy(e);
  }
};

// Makes n data blocklets laid end to end from offset 0, and with meta-data about one in four has a
// zero-length piece in front of it. The result can therefore be longer than n, but its last piece
// is data, so the last offset plus length is the BLOB's length.
std::vector<piece> linear_pieces(uint64_t n, uint64_t seed, bool with_meta) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::vector<piece> out;
  uint64_t offset = 0;
  for (uint64_t i = 0; i < n; i++) {
    if (with_meta && rng() % 4 == 0) out.push_back({offset, 0, BP_BLOB_BLOCKLET_METADATA});
    // Lengths run from 1 to 9, never 0, so a zero length marks meta-data only.
    uint32_t length = 1 + rng() % 9;
    out.push_back({offset, length, 0});
    offset += length;
  }
  return out;
}

content_model model_of(const std::vector<piece> &pieces) {
  content_model m;
  for (uint64_t i = 0; i < pieces.size(); i++) m.add(pieces[i], i);
  return m;
}

// Each shape is stored, reopened from the sub-tree and checked twice, with ascending and with
// shuffled offsets. The reopened object has only what was saved to answer from.
TEST_F(Blob, LinearAndNonLinearBlobsReadBackByOffsetAfterReopen) {
  struct {
    const char *name;
    uint64_t n;
    bool meta;
    bool non_linear;
  } cases[] = {
      {"one blocklet", 1, false, false},
      {"several chunks", 40, false, false},
      {"meta-data runs", 40, true, false},
      {"linear with the length column", 30, true, true},
      {"out of order", 30, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The blocklet count serves as the seed as well, so a case has the same lengths on each run.
    std::vector<piece> pieces = linear_pieces(c.n, c.n, c.meta);
    if (std::string(c.name) == "out of order") {
      // Whole segments swapped: the BLOB is contiguous but stored out of order.
      std::vector<piece> shuffled(pieces.begin() + 10, pieces.end());
      // The first ten pieces go to the end: the append starts at the old piece 10, and the piece
      // at offset 0 comes in as number 20. This needs at least ten pieces in the case.
      shuffled.insert(shuffled.end(), pieces.begin(), pieces.begin() + 10);
      pieces = shuffled;
    }
    content_model m = model_of(pieces);
    tag_t tag = store(pieces, c.non_linear);
    // Blocklet numbers are offset order; the model was built in append
    // order, so number the pieces by offset for the check.
    std::vector<piece> by_offset = pieces;
    // The sort has to be stable: meta-data and its data blocklet have equal offsets, and the
    // meta-data must stay in front.
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [](const piece &a, const piece &b) { return a.offset < b.offset; });
    bp_blob_t *b = open(tag, BP_BLOB_LOCK_READ);
    ASSERT_NE(b, nullptr);
    // Asking for the length column does not make a BLOB Non-linear. The linear case with the
    // column is in order and without gaps, and comes back without the flag.
    EXPECT_EQ(bp_blob_has_flag(b, BP_BLOB_FLAG_NON_LINEAR), std::string(c.name) == "out of order");
    check(b, by_offset, m, true);
    check(b, by_offset, m, false);
    bp_blob_unlock(b);
    bp_blob_destroy(b);
  }
}

// Holes of the map model: gaps before and between its stretches.
std::vector<std::pair<uint64_t, uint64_t>> model_holes(const content_model &m) {
  // Works on stretches sorted by start. Stretches 0->15, 30->40 and 60->64 give the holes (15, 15)
  // and (40, 20); the space after the last stretch is not a hole.
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  uint64_t end = 0;
  for (const auto &r : m.ranges) {
    if (r.first > end) holes.push_back({end, r.first - end});
    end = std::max(end, r.second);
  }
  return holes;
}

// A lookup yields the next hole at or after the given offset. Going on from the end of each hole
// visits it once, and the loop ends when no hole is left before the BLOB's end.
std::vector<std::pair<uint64_t, uint64_t>> object_holes(bp_blob_t *b) {
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  uint64_t at = 0, start = 0, length = 0;
  while (bp_blob_map_lookup(b, at, &start, &length)) {
    holes.push_back({start, length});
    at = start + length;
  }
  return holes;
}

TEST_F(Blob, RandomBlobsAgainstTheModels) {
  // The fixed seed makes a failing round come back under the same number.
  std::mt19937 rng(11);
  for (int round = 0; round < 24; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Segments of back-to-back blocklets; some swapped, some dropped (a
    // Cancelled BLOB keeps its holes).
    std::vector<std::vector<piece>> segments;
    uint64_t offset = 0;
    const bool meta = rng() % 2 == 0;
    for (uint64_t k = 0, n = 1 + rng() % 6; k < n; k++) {
      std::vector<piece> seg = linear_pieces(1 + rng() % 8, rng(), meta);
      // Each segment is generated from offset 0 and moved behind the one before it, so before any
      // are dropped the segments cover the BLOB without gaps.
      for (piece &p : seg) p.offset += offset;
      offset = seg.back().offset + seg.back().length;
      segments.push_back(seg);
    }
    const bool shuffled = rng() % 2 == 0, holes = rng() % 3 == 0;
    if (shuffled) std::shuffle(segments.begin(), segments.end(), rng);
    std::vector<piece> pieces;
    // When dropping, segments at even positions and the last one are kept: of four, positions 0, 2
    // and 3 stay. One or two segments lose nothing, so a round with the holes choice set can still
    // be free of holes.
    for (uint64_t k = 0; k < segments.size(); k++)
      if (!holes || k % 2 == 0 || k + 1 == segments.size())
        pieces.insert(pieces.end(), segments[k].begin(), segments[k].end());
    // Offsets that do not follow from the lengths before them need the column, so shuffled or
    // dropped segments force it. Otherwise it is chosen at random, to cover in-order BLOBs with
    // and without it.
    const bool column = shuffled || holes || rng() % 2 == 0;
    content_model m = model_of(pieces);

    bp_blob_t *b = fresh(column);
    append(b, pieces);
    // Here the holes come from the object being built, before anything is saved; the same
    // comparison after the reopen looks at what was stored.
    EXPECT_EQ(object_holes(b), model_holes(m));
    tag_t tag = next_tag();
    bp_blob_set_flag(b, log(), BP_BLOB_FLAG_PARTIAL, false);
    if (holes) bp_blob_set_flag(b, log(), BP_BLOB_FLAG_CANCELLED, true);
    bp_blob_set_tag(b, tag.data());
    ASSERT_EQ(text_of(bp_blob_save(b, log())), "");
    bp_blob_destroy(b);

    std::vector<piece> by_offset = pieces;
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [](const piece &x, const piece &y) { return x.offset < y.offset; });
    b = open(tag, BP_BLOB_LOCK_READ);
    ASSERT_NE(b, nullptr);
    check(b, by_offset, m, rng() % 2 == 0);
    if (bp_blob_has_flag(b, BP_BLOB_FLAG_NON_LINEAR)) {
      EXPECT_EQ(object_holes(b), model_holes(m)) << "the map built from the stored list";
    }
    bp_blob_unlock(b);
    bp_blob_destroy(b);
  }
}

TEST_F(Blob, ReadBlockletsAcrossChunksEqualsOneByOne) {
  std::vector<piece> pieces = linear_pieces(50, 3, true);
  tag_t tag = store(pieces, false);
  bp_blob_t *b = open(tag, BP_BLOB_LOCK_READ);
  ASSERT_NE(b, nullptr);
  // More than twice a chunk's capacity means at least three chunks, so a read from the start has
  // to cross two chunk borders.
  ASSERT_GT(pieces.size(), 2 * b->chunk_capacity);
  bp_blob_blocklet_t *e = bp_blob_new_blocklet(b);
  // The starts are the head of a chunk, the last blocklet of the first chunk, where the read
  // crosses a border after one entry, and one further number. Each read runs to the end of the
  // BLOB.
  for (uint64_t first : {uint64_t{0}, b->chunk_capacity - 1, uint64_t{17}}) {
    bp_blob_blocklet_list_t *list = bp_blob_new_blocklet_list(b);
    const uint64_t n = pieces.size() - first;
    ASSERT_EQ(text_of(bp_blob_read_blocklets(b, first, n, log(), list)), "");
    ASSERT_EQ(bp_blob_blocklet_list_count(list), n);
    for (uint64_t i = 0; i < n; i++) {
      ASSERT_EQ(text_of(bp_blob_get_blocklet(b, first + i, log(), e)), "");
      EXPECT_EQ(bp_blob_blocklet_list_get_offset(list, i), bp_blob_blocklet_get_offset(e));
      EXPECT_EQ(bp_blob_blocklet_list_get_offset(list, i), pieces[first + i].offset);
    }
    bp_blob_blocklet_list_destroy(list);
  }
  // The meta-data run nearest at or before each blocklet.
  for (uint64_t i = 0; i < pieces.size(); i++) {
    // Both start at 9 so that a call that leaves them alone does not pass for one that found no
    // run.
    uint64_t first = 9, count = 9;
    ASSERT_EQ(text_of(bp_blob_find_meta_data_run(b, i, log(), &first, &count)), "");
    EXPECT_EQ(count, 0u) << "not Filtered";
  }
  bp_blob_blocklet_destroy(e);
  bp_blob_unlock(b);
  bp_blob_destroy(b);
}

TEST_F(Blob, CopiesByRangeAndListHaveTheSameContent) {
  std::vector<piece> pieces = linear_pieces(25, 6, true);
  tag_t source_tag = store(pieces, false);
  bp_blob_t *a = open(source_tag, BP_BLOB_LOCK_READ);
  ASSERT_NE(a, nullptr);
  for (bool by_list : {false, true}) {
    SCOPED_TRACE(by_list ? "list" : "range");
    bp_blob_t *b = fresh(false);
    if (by_list) {
      // The list path goes through memory: the blocklets are read from the source into a list and
      // appended from there, while the range path reads the source object directly.
      bp_blob_blocklet_list_t *l = bp_blob_new_blocklet_list(a);
      ASSERT_EQ(text_of(bp_blob_read_blocklets(a, 0, pieces.size(), log(), l)), "");
      ASSERT_EQ(text_of(bp_blob_append_list(b, l, log())), "");
      bp_blob_blocklet_list_destroy(l);
    } else {
      // Two ranges, the first ending inside a chunk of the source.
      ASSERT_EQ(text_of(bp_blob_append_range(b, a, 0, 7, log())), "");
      // The second range starts where the first stopped. Its offsets have to continue the copy
      // without a gap or a repeated blocklet, or the lengths compared below would differ.
      ASSERT_EQ(text_of(bp_blob_append_range(b, a, 7, pieces.size() - 7, log())), "");
    }
    // Filed under the source's tag, as a collision check would compare them.
    bp_blob_set_flag(b, log(), BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_tag(b, source_tag.data());
    ASSERT_EQ(text_of(bp_blob_save(b, log())), "");
    EXPECT_EQ(bp_blob_get_length(b), bp_blob_get_length(a));
    EXPECT_EQ(bp_blob_get_meta_data_count(b), bp_blob_get_meta_data_count(a));
    bool same = false;
    ASSERT_EQ(text_of(bp_blob_same_content(a, b, log(), &same)), "");
    EXPECT_TRUE(same);
    // One blocklet changed is a different content.
    bp_blob_t *c = fresh(false);
    append(c, std::vector<piece>(pieces.begin(), pieces.end() - 1));
    // The last blocklet keeps its offset and length but gets another hash and cluster 1. The
    // lengths and counts of the two BLOBs thus agree, and the comparison has to look at the
    // blocklets themselves to tell them apart.
    std::vector<uint8_t> hash(32, 0xEE);
    const piece &p = pieces.back();
    ASSERT_EQ(text_of(bp_blob_add_blocklet(c, p.offset, 1, 0, hash.data(), 32, p.length, p.length, 0, log())), "");
    bp_blob_set_flag(c, log(), BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_tag(c, source_tag.data());
    ASSERT_EQ(text_of(bp_blob_save(c, log())), "");
    ASSERT_EQ(text_of(bp_blob_same_content(a, c, log(), &same)), "");
    EXPECT_FALSE(same);
    // Each copy is deleted again, so the next round starts with only the source stored under this
    // tag.
    ASSERT_EQ(text_of(bp_blob_delete(c, log())), "");
    bp_blob_destroy(c);
    std::unordered_set<uint32_t> clusters;
    uint32_t lowest = 0, highest = 0;
    ASSERT_EQ(text_of(bp_blob_cluster_statistics(b, log(), &lowest, &highest, &clusters)), "");
    // The copy keeps the source's cluster numbers, which append() gave out as 1 up to the number
    // of pieces without repeats.
    EXPECT_EQ(lowest, 1u);
    EXPECT_EQ(highest, pieces.size());
    EXPECT_EQ(clusters.size(), pieces.size());
    ASSERT_EQ(text_of(bp_blob_delete(b, log())), "");
    bp_blob_destroy(b);
  }
  bp_blob_unlock(a);
  bp_blob_destroy(a);
}

TEST_F(Blob, HolesAndUncoveredOffsetsAreErrors) {
  // Saved while Cancelled, with two gaps.
  std::vector<piece> pieces = {{0, 10, 0}, {10, 5, 0}, {30, 10, 0}, {60, 4, 0}};
  // The stretches are 0->15, 30->40 and 60->64, as the first two pieces join. The gaps are 15 to
  // 30 and 40 to 60.
  content_model m = model_of(pieces);
  bp_blob_t *b = fresh(true);
  append(b, pieces);
  // The map answers before the save too.
  uint64_t start = 0, length = 0;
  // Offset 0 is covered, so the lookup goes on to the first hole, from 15 to 30.
  ASSERT_TRUE(bp_blob_map_lookup(b, 0, &start, &length));
  EXPECT_EQ(start, 15u);
  EXPECT_EQ(length, 15u);
  // Asked from inside the hole 40 to 60, the lookup answers from the offset itself, not from the
  // hole's start: 60 - 41 = 19 bytes are left.
  ASSERT_TRUE(bp_blob_map_lookup(b, 41, &start, &length));
  EXPECT_EQ(start, 41u);
  EXPECT_EQ(length, 19u);
  // Offset 61 lies in the last stretch, and the space after the end at 64 does not count as a
  // hole.
  EXPECT_FALSE(bp_blob_map_lookup(b, 61, &start, &length));
  // Running to 70 covers the offsets past the end at 64 too, which are not mapped.
  for (uint64_t o = 0; o < 70; o++) {
    bool in_model = false;
    for (const auto &r : m.ranges) in_model |= o >= r.first && o < r.second;
    EXPECT_EQ(bp_blob_offset_is_mapped(b, o), in_model) << o;
  }
  // The first range is exactly the hole from 15 to 30. The second starts one byte earlier, and
  // byte 14 is covered, so one mapped byte is enough to refuse it.
  EXPECT_TRUE(bp_blob_map_range_free(b, 15, 15));
  EXPECT_FALSE(bp_blob_map_range_free(b, 14, 2));
  // An overlapping blocklet is refused, not asserted.
  std::vector<uint8_t> hash(32, 1);
  // Bytes 5 to 9 collide with the first blocklet. The refusal must leave nothing behind: the check
  // after the reopen still expects four blocklets and the same length.
  EXPECT_EQ(code_of(bp_blob_add_blocklet(b, 5, 1, 0, hash.data(), 32, 4, 4, 0, log())), 10000);
  tag_t tag = next_tag();
  bp_blob_set_flag(b, log(), BP_BLOB_FLAG_PARTIAL, false);
  bp_blob_set_flag(b, log(), BP_BLOB_FLAG_CANCELLED, true);  // holes allowed
  bp_blob_set_tag(b, tag.data());
  ASSERT_EQ(text_of(bp_blob_save(b, log())), "");
  bp_blob_destroy(b);

  b = open(tag, BP_BLOB_LOCK_READ);
  ASSERT_NE(b, nullptr);
  check(b, pieces, m, true);
  bp_blob_blocklet_t *e = bp_blob_new_blocklet(b);
  bool more = true;
  for (uint64_t o : {uint64_t{20}, uint64_t{50}}) {
    EXPECT_EQ(code_of(bp_blob_find_blocklet_at_offset(b, o, 1, log(), &more, e)), 6) << o;
    EXPECT_TRUE(bp_blob_blocklet_is_empty(e));
  }
  // Offset 33 lies inside the blocklet from 30 to 40. It is the only one there, so there are no
  // more to ask for.
  ASSERT_EQ(text_of(bp_blob_find_blocklet_at_offset(b, 33, 1, log(), &more, e)), "");
  EXPECT_EQ(bp_blob_blocklet_get_offset(e), 30u);
  EXPECT_FALSE(more);
  bp_blob_blocklet_destroy(e);
  bp_blob_unlock(b);
  bp_blob_destroy(b);
}

TEST_F(Blob, FindAtOffsetWalksMetaDataBeforeItsDataBlocklet) {
  std::vector<piece> pieces = {{0, 8, 0}, {8, 0, 1}, {8, 0, 1}, {8, 8, 0}, {16, 8, 0}};
  tag_t tag = store(pieces, true);
  bp_blob_t *b = open(tag, BP_BLOB_LOCK_READ);
  ASSERT_NE(b, nullptr);
  bp_blob_blocklet_t *e = bp_blob_new_blocklet(b);
  bool more = false;
  std::vector<uint32_t> seen;
  // Requests count from 1 at one offset. Offset 8 has two meta-data blocklets and one data
  // blocklet, so requests 1 and 2 report more to come and request 3 ends the loop.
  for (uint64_t request = 1;; request++) {
    ASSERT_EQ(text_of(bp_blob_find_blocklet_at_offset(b, 8, request, log(), &more, e)), "");
    seen.push_back(bp_blob_blocklet_get_flags(e));
    if (!more) break;
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 1, 0}));
  uint64_t n = 0, within = 0;
  ASSERT_EQ(text_of(bp_blob_locate_offset(b, 8, log(), &n, &within)), "");
  EXPECT_EQ(n, 1u) << "the first meta-data blocklet at that offset";
  bp_blob_blocklet_destroy(e);
  bp_blob_unlock(b);
  bp_blob_destroy(b);
}

TEST_F(Blob, HostileChunksAreErrorSix) {
  std::vector<piece> pieces = linear_pieces(20, 5, false);
  struct {
    const char *name;
    // Damages the stored BLOB through an object holding the Write lock.
    void (*damage)(bp_blob_t *, log_t *);
  } cases[] = {
      {"offsets go backwards",
       [](bp_blob_t *b, log_t *log) {
         ASSERT_EQ(text_of(bp_blob_load_chunk(b, 0, log)), "");
         bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(bp_blob_get_list_hash_width(b), false);
         // The replacement list takes its hash width from the BLOB, so the entries have the shape
         // of the stored ones and only their offsets are wrong.
         std::vector<uint8_t> hash(bp_blob_blocklet_list_get_hash_width(l), 0);
         // The offsets run 1000, 999, 998 and so on, as many as the chunk held. The chunk keeps
         // its number of entries, and only their order contradicts the header.
         for (uint64_t i = 0; i < bp_blob_blocklet_list_count(b->chunk); i++)
           bp_blob_blocklet_list_append_new(l, 1000 - i, hash.data(), hash.size(), 1, 0, 1, 1, 0);
         ASSERT_EQ(text_of(bp_blob_store_write_blocklets(b->store, 0, l, log)), "");
         bp_blob_blocklet_list_destroy(l);
       }},
      {"the header counts more blocklets than are stored",
       [](bp_blob_t *b, log_t *log) {
         // The chunks stay as they are while the header claims 5 more blocklets. The change marks
         // make the save write the header; without them it would have nothing to do.
         b->header->blocklet_count += 5;
         b->header->content_changed = 1;
         b->header_changed = 1;
         ASSERT_EQ(text_of(bp_blob_save(b, log)), "");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tag_t tag = store(pieces, false);
    bp_blob_t *b = open(tag, BP_BLOB_LOCK_WRITE);
    ASSERT_NE(b, nullptr);
    c.damage(b, log());
    bp_blob_unlock(b);
    bp_blob_destroy(b);

    b = open(tag, BP_BLOB_LOCK_READ);
    ASSERT_NE(b, nullptr);
    int bad = 0;
    // The end offset is asked too, since it takes a path of its own. An answer may be right or
    // error 6, but no other code is accepted.
    for (uint64_t o = 0; o <= bp_blob_get_length(b); o++) {
      uint64_t n = 0, within = 0;
      int32_t code = code_of(bp_blob_locate_offset(b, o, log(), &n, &within));
      EXPECT_TRUE(code == 0 || code == 6) << code;
      bad += code == 6;
    }
    bp_blob_blocklet_t *e = bp_blob_new_blocklet(b);
    for (uint64_t i = 0; i < bp_blob_get_blocklet_count(b); i++) {
      int32_t code = code_of(bp_blob_get_blocklet(b, i, log(), e));
      EXPECT_TRUE(code == 0 || code == 6) << code;
      bad += code == 6;
    }
    bp_blob_blocklet_destroy(e);
    // At least one lookup has to notice the damage; otherwise the loops above would pass on a BLOB
    // that was never changed.
    EXPECT_GT(bad, 0);
    bp_blob_unlock(b);
    bp_blob_destroy(b);
  }
}

// A mask of several flags is asked as a blocklet's is: any of them set.
TEST_F(Blob, HasFlagAnswersAnyFlagOfAMask) {
  bp_blob_t *b = fresh(false);
  // Taken before the flags are changed. The mask that expects false leaves out the flags a new
  // BLOB starts with, whatever they are, as well as Filtered.
  const uint32_t on = bp_blob_get_flags(b);
  bp_blob_set_flag(b, log(), BP_BLOB_FLAG_FILTERED, true);
  bp_blob_set_flag(b, log(), BP_BLOB_FLAG_NEW_STATS, false);
  bp_blob_set_flag(b, log(), BP_BLOB_FLAG_CANCELLED, false);
  bp_blob_set_flag(b, log(), BP_BLOB_FLAG_PARTIAL, false);
  const struct {
    uint32_t mask;
    bool want;
  } cases[] = {
      {BP_BLOB_FLAG_FILTERED, true},
      {BP_BLOB_FLAG_CANCELLED, false},
      {BP_BLOB_FLAG_CANCELLED | BP_BLOB_FLAG_PARTIAL, false},
      {BP_BLOB_FLAG_FILTERED | BP_BLOB_FLAG_CANCELLED, true},
      {BP_BLOB_FLAG_PARTIAL | BP_BLOB_FLAG_FILTERED | BP_BLOB_FLAG_NEW_STATS, true},
      {BP_BLOB_FLAG_ALL & ~BP_BLOB_FLAG_FILTERED & ~on, false},
      {BP_BLOB_FLAG_ALL, true},
  };
  for (const auto &c : cases) EXPECT_EQ(bp_blob_has_flag(b, c.mask), c.want) << "mask " << c.mask;
  bp_blob_destroy(b);
}

TEST_F(Blob, PartialBlobMovesFromTheZeroTagToItsOwn) {
  const tag_t zero(tag_width, 0);
  bp_blob_t *b = fresh(false);
  std::vector<piece> pieces = linear_pieces(3 * 10, 9, false);
  append(b, pieces);
  // With more blocklets than one chunk holds, a full chunk had to be written before a real tag was
  // known. It was therefore stored under the zero tag, and the save below has to move it.
  ASSERT_GT(pieces.size(), b->chunk_capacity) << "a chunk was flushed";
  EXPECT_TRUE(b->stored);
  EXPECT_NE(bp_blob_space_find_tag(space, zero.data()), nullptr);
  tag_t tag = next_tag();
  bp_blob_set_flag(b, log(), BP_BLOB_FLAG_PARTIAL, false);
  bp_blob_set_tag(b, tag.data());
  ASSERT_EQ(text_of(bp_blob_save(b, log())), "");
  // This object was the only holder of the zero tag, so after the move that record is back in the
  // pool and the reference is on the real tag.
  EXPECT_EQ(bp_blob_space_find_tag(space, zero.data()), nullptr);
  EXPECT_NE(bp_blob_space_find_tag(space, tag.data()), nullptr);
  // Saving again writes nothing and leaves the generation.
  const uint32_t generation = bp_blob_space_get_generation(b->tag_record);
  ASSERT_EQ(text_of(bp_blob_save(b, log())), "");
  EXPECT_EQ(bp_blob_space_get_generation(b->tag_record), generation);
  bp_blob_destroy(b);
  // Nothing may be left in the sub-tree under the zero tag either, not just in the space.
  EXPECT_EQ(open(zero, BP_BLOB_LOCK_UNLOCKED), nullptr);
  b = open(tag, BP_BLOB_LOCK_READ);
  ASSERT_NE(b, nullptr);
  check(b, pieces, model_of(pieces), true);
  bp_blob_unlock(b);
  bp_blob_destroy(b);
}

TEST_F(Blob, ObjectsOfOneTagSeeEachOthersWrites) {
  tag_t tag = store(linear_pieces(5, 1, false), false);
  bp_blob_t *a = open(tag, BP_BLOB_LOCK_UNLOCKED);
  bp_blob_t *r = open(tag, BP_BLOB_LOCK_UNLOCKED);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(text_of(bp_blob_lock(a, log(), BP_BLOB_LOCK_WRITE)), "");
  // Starts as true so that the refusal has to be written. A refused try is an answer, not an
  // error: the error stack stays null.
  bool locked = true;
  ASSERT_EQ(text_of(bp_blob_try_lock(r, log(), BP_BLOB_LOCK_READ, &locked)), "");
  EXPECT_FALSE(locked) << "Write held";
  bp_blob_set_flag(a, log(), BP_BLOB_FLAG_FILTERED, true);
  bp_blob_set_reference_counts(a, log(), 7, 3);
  // The save advances the generation in the record both objects share. When r takes its lock it
  // finds its own generation behind and reads the header again.
  ASSERT_EQ(text_of(bp_blob_save(a, log())), "");
  bp_blob_unlock(a);
  ASSERT_EQ(text_of(bp_blob_lock(r, log(), BP_BLOB_LOCK_READ)), "");
  EXPECT_TRUE(bp_blob_has_flag(r, BP_BLOB_FLAG_FILTERED)) << "reloaded after the other's save";
  EXPECT_EQ(bp_blob_get_reference_count(r), 7u);
  bp_blob_unlock(r);
  // A header update alone reaches the other object too.
  ASSERT_EQ(text_of(bp_blob_lock(a, log(), BP_BLOB_LOCK_WRITE)), "");
  bp_blob_add_reference_counts(a, log(), 1, 1);
  ASSERT_EQ(text_of(bp_blob_update_header(a, false, false, log())), "");
  bp_blob_unlock(a);
  ASSERT_EQ(text_of(bp_blob_lock(r, log(), BP_BLOB_LOCK_READ)), "");
  EXPECT_EQ(bp_blob_get_reference_count(r), 8u);
  bp_blob_unlock(r);
  // Deleted under the other: its next lock is 5 and leaves it unlocked.
  const int64_t blobs = bp_statistics_get(g.statistics, BP_STAT_DATA_BLOBS);
  ASSERT_EQ(text_of(bp_blob_lock(a, log(), BP_BLOB_LOCK_WRITE)), "");
  ASSERT_EQ(text_of(bp_blob_delete(a, log())), "");
  EXPECT_EQ(bp_statistics_get(g.statistics, BP_STAT_DATA_BLOBS), blobs - 1);
  // The test does not unlock the deleted object first. Its Write lock has to be gone after this,
  // or the Read lock asked for next would wait on it.
  bp_blob_destroy(a);
  EXPECT_EQ(code_of(bp_blob_lock(r, log(), BP_BLOB_LOCK_READ)), 5);
  // A lock call that fails must not keep the lock, so the caller has nothing to unlock before
  // destroying the object.
  EXPECT_EQ(r->lock_type, static_cast<uint32_t>(BP_BLOB_LOCK_UNLOCKED));
  bp_blob_destroy(r);
  EXPECT_EQ(open(tag, BP_BLOB_LOCK_UNLOCKED), nullptr);
}

TEST_F(Blob, WritersOnThreadsLoseNoUpdate) {
  // Each writer locks, adds one reference and writes the header; a writer
  // that did not reload after another's write would overwrite it.
  tag_t tag = store(linear_pieces(3, 2, false), false);
  const int kWriters = 3, kRounds = 20;
  bp_blob_t *first = open(tag, BP_BLOB_LOCK_WRITE);
  ASSERT_NE(first, nullptr);
  // Counts start from 0, so the total at the end is exactly the number of additions.
  bp_blob_set_reference_counts(first, log(), 0, 0);
  ASSERT_EQ(text_of(bp_blob_save(first, log())), "");
  bp_blob_unlock(first);
  std::vector<bp_blob_t *> objects;
  // One object for each writer and one for the reader. The threads share the tag's record but no
  // BLOB object, so they meet only through the lock and the generation.
  for (int w = 0; w < kWriters + 1; w++) objects.push_back(open(tag, BP_BLOB_LOCK_UNLOCKED));
  // Sized before the threads start, and each thread writes its own slot only, so no mutex is
  // needed. The slots of the others are read after the joins.
  std::vector<std::string> errors(kWriters + 1);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++)
    threads.emplace_back([&, w] {
      bp_blob_t *b = objects[w];
      for (int r = 0; r < kRounds && errors[w].empty(); r++) {
        errors[w] = text_of(bp_blob_lock(b, nullptr, BP_BLOB_LOCK_WRITE));
        if (!errors[w].empty()) break;
        bp_blob_add_reference_counts(b, nullptr, 1, 1);
        // The header has to be written before the unlock. After it, another writer could reload
        // the old count and add to that.
        errors[w] = text_of(bp_blob_update_header(b, false, false, nullptr));
        bp_blob_unlock(b);
      }
    });
  threads.emplace_back([&] {
    // A reader never sees the count go back.
    bp_blob_t *b = objects[kWriters];
    uint32_t last = 0;
    for (int r = 0; r < kRounds && errors[kWriters].empty(); r++) {
      errors[kWriters] = text_of(bp_blob_lock(b, nullptr, BP_BLOB_LOCK_READ));
      if (!errors[kWriters].empty()) break;
      // The lock is still released after a failed comparison: the loop condition ends the thread
      // at the next round, once the unlock below has run.
      if (bp_blob_get_reference_count(b) < last) errors[kWriters] = "count went back";
      last = bp_blob_get_reference_count(b);
      bp_blob_unlock(b);
    }
  });
  for (auto &t : threads) t.join();
  for (const auto &e : errors) EXPECT_EQ(e, "");
  for (bp_blob_t *b : objects) bp_blob_destroy(b);
  ASSERT_EQ(text_of(bp_blob_lock(first, log(), BP_BLOB_LOCK_READ)), "");
  // 3 writers times 20 rounds give 60. The object has been open since before the threads started,
  // so it must reload on this lock to see them.
  EXPECT_EQ(bp_blob_get_reference_count(first), static_cast<uint32_t>(kWriters * kRounds));
  bp_blob_unlock(first);
  bp_blob_destroy(first);
}

TEST_F(Blob, ReferenceCountsSaturateAtTheTenureThreshold) {
  struct {
    const char *name;
    // The setting for reference counting, 1 for on and 0 for off, where adding and dropping leave
    // the counts alone.
    int64_t counting;
    uint32_t start, add, drop;
    uint32_t want;
    // By how much the number of tenured BLOBs grows in the case, compared with the BLOB not being
    // tenured.
    int64_t tenured;
  } cases[] = {
      {"plain add and drop", 1, 3, 4, 2, 5, 0},
      {"add reaches the threshold", 1, 8, 5, 0, 10, 1},
      {"tenured count does not drop", 1, 10, 0, 4, 10, 1},
      {"overflowing add gives the threshold", 1, 9, 0xFFFFFFFFu, 0, 10, 1},
      {"counting off", 0, 3, 4, 2, 3, 0},
  };
  tag_t tag = store(linear_pieces(2, 1, false), false);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The threshold is 10. A sum of 8 + 5 = 13 is held at 10, and 9 + 0xFFFFFFFF, which would wrap
    // to 8 in 32 bits, has to come out as 10 as well.
    bp_settings_set(g.settings, BP_SETTING_BLOB_TENURE_THRESHOLD, 10);
    bp_settings_set(g.settings, BP_SETTING_REFERENCE_COUNTING, 1);
    bp_blob_t *b = open(tag, BP_BLOB_LOCK_WRITE);
    ASSERT_NE(b, nullptr);
    // Set while counting is on; the case's own setting is applied only afterwards, for the add and
    // the drop.
    bp_blob_set_reference_counts(b, log(), c.start, c.start);
    // A start count of 10 puts the BLOB in tenure before this line, so that one is taken off
    // again. The case starting at 10 then shows a difference of 1, though its add of 0 and drop of
    // 4 change nothing.
    const int64_t before = bp_statistics_get(g.statistics, BP_STAT_TENURE_BLOBS) - (c.start >= 10 ? 1 : 0);
    bp_settings_set(g.settings, BP_SETTING_REFERENCE_COUNTING, c.counting);
    bp_blob_add_reference_counts(b, log(), c.add, c.add);
    bp_blob_subtract_reference_counts(b, c.drop, c.drop);
    EXPECT_EQ(bp_blob_get_reference_count(b), c.want);
    EXPECT_EQ(bp_blob_get_blocklet_reference_count(b), c.want);
    EXPECT_EQ(bp_statistics_get(g.statistics, BP_STAT_TENURE_BLOBS) - before, c.tenured);
    // The cases share one stored BLOB. Counting goes back on and the count goes back below the
    // threshold, so the next case does not start with a tenured BLOB.
    bp_settings_set(g.settings, BP_SETTING_REFERENCE_COUNTING, 1);
    bp_blob_set_reference_counts(b, log(), 1, 1);  // out of tenure again
    ASSERT_EQ(text_of(bp_blob_save(b, log())), "");
    bp_blob_unlock(b);
    bp_blob_destroy(b);
  }
}

TEST_F(Blob, AFailingWriteDuringASaveIsAnError) {
#if defined(__SANITIZE_THREAD__)
  // One thread and a fork per write: nothing for TSan, and slow under it.
  GTEST_SKIP() << "single-threaded; runs in the other builds";
#endif
  // Three chunks: the first flush creates the record, the others append.
  std::vector<piece> pieces = linear_pieces(10, 4, false);
  // Each run in its own sub-tree directory, so no run sees another's files.
  int run = 0;
  // The run number is captured by reference, so prepare and scenario both follow it when the loop
  // below moves on.
  auto directory = [&]() { return scratch.path() + "/fault/" + std::to_string(run) + "/"; };
  // The files are created ahead of the scenario, in the test itself, so the writes that make them
  // are not among those counted or made to fail.
  auto prepare = [&]() {
    sub_tree own(g, directory(), 2, log());
    ASSERT_EQ(text_of(own.create_files()), "");
  };
  // Builds and saves one BLOB and reports through its return value, as a child's exit status can
  // carry it: 0 for success, 1 for an error anywhere on the way.
  auto scenario = [&]() -> int {
    sub_tree own(g, directory(), 2, log());
    if (code_of(own.open()) != 0) return 1;
    bp_blob_space_t *own_space = bp_blob_space_create(4, tag_width, log());
    bp_blob_t *b = bp_blob_new(g.settings, g.statistics, log(), own_space, own.t, 0, false);
    std::vector<uint8_t> hash(32, 3);
    int32_t code = 0;
    // Stops at the first error. The save is then skipped, but the clean-up below still runs,
    // because dropping the references after a failure is part of what is tested.
    for (uint64_t i = 0; i < pieces.size() && code == 0; i++)
      code = code_of(bp_blob_add_blocklet(b, pieces[i].offset, 1, 0, hash.data(), 32, pieces[i].length,
                                          pieces[i].length, 0, log()));
    // A fixed tag that is not zero. It need not be unique, as each run has a sub-tree of its own.
    tag_t tag(tag_width, 0x5A);
    bp_blob_set_flag(b, log(), BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_tag(b, tag.data());
    if (code == 0) code = code_of(bp_blob_save(b, log()));
    // The object goes before the space, since it holds a reference to a tag there.
    bp_blob_destroy(b);
    bp_blob_space_destroy(own_space);  // asserts unless every reference was dropped
    own.close();
    return code == 0 ? 0 : 1;
  };
  prepare();
  // A first run without a failure finds out how many writes there are, and the loop then fails
  // each of them in turn, numbered from 1.
  fault_counts counts = fault_count(scenario);
  ASSERT_GT(counts.writes, 0u);
  int errors = 0;
  for (uint64_t n = 1; n <= counts.writes; n++) {
    run++;
    prepare();
    fault_plan plan;
    plan.mode = FAULT_FAIL;
    plan.n = n;
    // 1 for a returned error, 0 when the write's failure was absorbed; never a signal.
    int status = fault_run_child(plan, scenario);
    EXPECT_TRUE(status == 0 || status == 1) << fault_plan_text(plan) << " status " << status;
    errors += status == 1;
  }
  // Single failures may be absorbed, but if none came back as an error, either the faults did not
  // take effect or failed writes go unreported.
  EXPECT_GT(errors, 0) << "of " << counts.writes << " writes";
  printf("%d of %llu failed writes came back as errors\n", errors, static_cast<unsigned long long>(counts.writes));
}

}  // namespace
