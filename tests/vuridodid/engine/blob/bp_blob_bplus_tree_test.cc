// One BLOB sub-tree against a std::map model: random stores (with and
// without a first chunk), chunk writes and reads, deletes, iteration by tag
// and reopening; sequence tags stay above every tag ever given, also after
// the greatest one is deleted; header updates reach the index and, unless
// only the BLOB count changed with setting 154 at 0 (then state 24 is
// cleared), the heap; a replaced header moves the BLOB to its new tag with
// its chunks; damaged chunks are error 6 and misplaced
// writes 10007; a damaged or missing file, or a heap read that fails,
// takes the sub-tree out of service (17, the handler once; an open
// iterator latches it); a store and a move inside a deferral sync nothing
// until its finish, and a stop anywhere leaves the moved BLOB or none.
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_strand_system.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/text/block.h"
#include "vuridodid/engine/blob/blob_subtree_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

using namespace blob_subtree_test;

const bool kStarted = bp_test_start_library();

using tag_t = std::vector<uint8_t>;

struct model_blob {
  uint64_t seed;
  uint64_t chunks;  // chunks 0 .. chunks-1 written
  uint32_t references = 0;  // 0: not checked
};

class SubTree : public ::testing::Test {
 protected:
  bp_scratch_dir scratch;
  bp_captured_log captured;
  ground g;
  std::string dir = scratch.path() + "/blob/00000005/";
  sub_tree s{g, dir, 5, captured.log()};
  uint64_t width = 0;

  void SetUp() override {
    ASSERT_EQ(text_of(s.create_files()), "");
    ASSERT_EQ(text_of(s.open()), "");
    bp_blob_header_t *h = bp_blob_header_create(g.settings);
    width = bp_blob_header_list_hash_width(h, g.settings);
    bp_blob_header_destroy(h);
  }

  tag_t next_tag() {
    tag_t tag(16);
    EXPECT_EQ(text_of(bp_blob_bplus_tree_next_sequence_tag(s.t, tag.data())), "");
    return tag;
  }

  bp_blob_store_t *store(const tag_t &tag, uint64_t seed, bool chunk) {
    bp_blob_header_t *h = make_header(g.settings, tag.data(), seed);
    bp_blob_blocklet_list_t *l = chunk ? make_chunk(width, seed, 0) : nullptr;
    bp_blob_store_t *r = nullptr;
    EXPECT_EQ(text_of(bp_blob_bplus_tree_store(s.t, h, l, captured.log(), &r)), "");
    if (l != nullptr) bp_blob_blocklet_list_destroy(l);
    bp_blob_header_destroy(h);
    return r;
  }

  // Opens the BLOB under tag through an iterator of one key.
  bp_blob_store_t *open(const tag_t &tag) {
    bp_blob_bplus_tree_iterator_t *it = nullptr;
    EXPECT_EQ(text_of(bp_blob_bplus_tree_iterator_create(s.t, BP_BLOB_ITERATE_KEY, false, tag.data(),
                                                        captured.log(), &it)),
              "");
    if (it == nullptr) return nullptr;
    bp_blob_store_t *r = nullptr;
    if (!bp_blob_bplus_tree_iterator_at_end(it)) {
      EXPECT_EQ(text_of(bp_blob_bplus_tree_iterator_open(it, captured.log(), &r)), "");
    }
    bp_blob_bplus_tree_iterator_destroy(it);
    return r;
  }

  // Every chunk of the record matches the model, read forward and then
  // back by blocklet number.
  void check_chunks(bp_blob_store_t *r, const model_blob &m) {
    bp_blob_blocklet_list_t *got = bp_blob_blocklet_list_create(width, false);
    uint64_t first_of_chunk = 0;
    for (uint64_t i = 0; i <= m.chunks; i++) {
      uint64_t first = 99;
      ASSERT_EQ(text_of(bp_blob_store_read_blocklets(r, first_of_chunk, got, captured.log(), &first)), "");
      if (i == m.chunks) {
        EXPECT_EQ(bp_blob_blocklet_list_count(got), 0u);
        break;
      }
      EXPECT_EQ(first, first_of_chunk);
      bp_blob_blocklet_list_t *want = make_chunk_as_read(width, m.seed, i);
      EXPECT_TRUE(bp_blob_blocklet_list_equal(got, want)) << "chunk " << i;
      bp_blob_blocklet_list_destroy(want);
      first_of_chunk += chunk_count(m.seed, i);
    }
    // Back by arithmetic: the last blocklet of each passed chunk.
    first_of_chunk = 0;
    for (uint64_t i = 0; i < m.chunks; i++) {
      uint64_t last = first_of_chunk + chunk_count(m.seed, i) - 1, first = 99;
      ASSERT_EQ(text_of(bp_blob_store_read_blocklets(r, last, got, captured.log(), &first)), "");
      EXPECT_EQ(first, first_of_chunk);
      EXPECT_EQ(bp_blob_blocklet_list_count(got), chunk_count(m.seed, i));
      first_of_chunk += chunk_count(m.seed, i);
    }
    bp_blob_blocklet_list_destroy(got);
  }

  // count_heap: the heap's data lists too (a stop can leave lists no
  // element names, which the engine's recovery verify and repair take).
  void check_against(const std::map<tag_t, model_blob> &model, bool count_heap = true) {
    bp_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_EQ(text_of(bp_blob_bplus_tree_iterator_create(s.t, BP_BLOB_ITERATE_ALL, false, nullptr,
                                                        captured.log(), &it)),
              "");
    auto m = model.begin();
    for (; !bp_blob_bplus_tree_iterator_at_end(it); m++) {
      ASSERT_NE(m, model.end()) << "an element the model lacks";
      tag_t tag = tag_bytes(bp_blob_bplus_tree_iterator_get_tag(it));
      ASSERT_EQ(tag, m->first);
      bp_blob_header_t *h = nullptr;
      ASSERT_EQ(text_of(bp_blob_bplus_tree_iterator_get_header(it, captured.log(), &h)), "");
      EXPECT_EQ(bp_blob_header_get_length(h), m->second.seed * 4096);
      if (m->second.references != 0) {
        EXPECT_EQ(bp_blob_header_get_blob_references(h), m->second.references);
      }
      EXPECT_EQ(bp_blob_header_get_record_number(h), bp_blob_bplus_tree_iterator_get_record_number(it));
      bp_blob_header_destroy(h);
      ASSERT_EQ(text_of(bp_blob_bplus_tree_iterator_next(it, captured.log())), "");
    }
    EXPECT_EQ(m, model.end()) << "elements missing";
    bp_blob_bplus_tree_iterator_destroy(it);
    if (count_heap) {
      EXPECT_EQ(bp_blob_bplus_tree_blob_count(s.t, captured.log()), model.size());
    }
  }

  void reopen() {
    s.close();
    ASSERT_EQ(text_of(s.open()), "");
  }
};

TEST_F(SubTree, ReportOfASubTreeInService) {
  bp_blob_store_close(store(next_tag(), 1, true));
  bp_blob_bplus_tree_report_t report;
  bp_blob_bplus_tree_report(s.t, captured.log(), &report);
  EXPECT_EQ(report.available, 1);
  EXPECT_EQ(report.index_statistics_present, 1);
  EXPECT_GE(report.index.levels, 1u);
}

TEST_F(SubTree, FirstSequenceTagNamesTheSubTree) {
  tag_t want = {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(next_tag(), want);
  EXPECT_EQ(bp_states_get(g.states, BP_STATES_LAST_BLOB_SEQUENCE_NUMBER), 1u);
}

TEST_F(SubTree, DeletedGreatestTagIsNotGivenAgain) {
  tag_t a = next_tag(), b = next_tag();
  bp_blob_store_close(store(a, 1, true));
  bp_blob_store_t *r = store(b, 2, false);
  bool deleted = false;
  ASSERT_EQ(text_of(bp_blob_store_delete(r, captured.log(), &deleted)), "");
  EXPECT_TRUE(deleted);
  reopen();
  tag_t c = next_tag();
  EXPECT_GT(c, b);
  // And the greatest stored key lifts a table that fell behind (a lost
  // states file): the next tag is above it.
  bp_blob_store_close(store(c, 3, false));
  bp_states_set(g.states, BP_STATES_LAST_BLOB_SEQUENCE_NUMBER, 0);
  reopen();
  EXPECT_GT(next_tag(), c);
}

// 2000 operations, 10^6 with ORVIK_FULL=1 (then the model is checked whole
// at every thousandth reopen, and kept below 2000 BLOBs).
TEST_F(SubTree, RandomOperationsAgainstMap) {
  const char *env = getenv("ORVIK_FULL");
  bool full = env != nullptr && std::string(env) == "1";
  const int ops = full ? 1000000 : 2000;
  // The full run checks the model, not durability: its syncs are skipped,
  // or it would wait for the disk for most of an hour.
  file_syscalls_t no_sync = *file_syscalls();
  no_sync.fdatasync = [](int) { return 0; };
  const file_syscalls_t *before = full ? file_set_syscalls(&no_sync) : nullptr;
  struct restore {
    bool on;
    const file_syscalls_t *table;
    ~restore() {
      if (on) file_set_syscalls(table);
    }
  } restore_syscalls{full, before};
  std::mt19937_64 rng(62);
  std::map<tag_t, model_blob> model;
  tag_t greatest_given(16, 0);
  int reopens = 0;
  for (int op = 0; op < ops; op++) {
    if (full && op % 100000 == 0) std::printf("op %d, %zu BLOBs\n", op, model.size());
    uint64_t pick = rng() % 100;
    if (full && model.size() > 2000 && pick < 35) pick = 90;
    if (model.empty() || pick < 35) {
      tag_t tag = next_tag();
      // Above every tag given before, also after the greatest was deleted
      // and the sub-tree reopened.
      ASSERT_GT(tag, greatest_given) << "op " << op;
      greatest_given = tag;
      uint64_t seed = rng() % 1000 + 1;
      bool chunk = rng() % 2 == 0;
      bp_blob_store_t *r = store(tag, seed, chunk);
      ASSERT_NE(r, nullptr);
      model[tag] = {seed, chunk ? 1u : 0u};
      bp_blob_store_close(r);
      continue;
    }
    auto m = model.begin();
    std::advance(m, static_cast<long>(rng() % model.size()));
    if (pick < 60) {  // append the next chunk, after reading what is there
      bp_blob_store_t *r = open(m->first);
      ASSERT_NE(r, nullptr);
      uint64_t first = 0;
      for (uint64_t i = 0; i < m->second.chunks; i++) first += chunk_count(m->second.seed, i);
      bp_blob_blocklet_list_t *l = make_chunk(width, m->second.seed, m->second.chunks);
      ASSERT_EQ(text_of(bp_blob_store_write_blocklets(r, first, l, captured.log())), "");
      bp_blob_blocklet_list_destroy(l);
      m->second.chunks++;
      bp_blob_store_close(r);
      ASSERT_EQ(text_of(bp_blob_bplus_tree_flush(s.t, captured.log())), "");
    } else if (pick < 72) {
      bp_blob_store_t *r = open(m->first);
      ASSERT_NE(r, nullptr);
      check_chunks(r, m->second);
      bp_blob_store_close(r);
    } else if (pick < 82) {  // a header update: the BLOB count only, or the length too
      bp_blob_store_t *r = open(m->first);
      ASSERT_NE(r, nullptr);
      bp_blob_header_t *h = bp_blob_store_get_header(r);
      uint32_t references = static_cast<uint32_t>(rng() % 1000 + 1);
      bp_blob_header_set_reference_counts(h, references, bp_blob_header_get_blocklet_references(h));
      ASSERT_EQ(text_of(bp_blob_store_update_header(r, h, false, captured.log())), "") << "op " << op;
      bp_blob_header_destroy(h);
      bp_blob_store_close(r);
      m->second.references = references;
    } else if (pick < 99) {
      bp_blob_store_t *r = open(m->first);
      ASSERT_NE(r, nullptr);
      bool deleted = false;
      ASSERT_EQ(text_of(bp_blob_store_delete(r, captured.log(), &deleted)), "");
      EXPECT_TRUE(deleted);
      model.erase(m);
    } else {
      if (!full || reopens % 1000 == 0) check_against(model);
      reopens++;
      // Now and then the greatest tag goes just before the reopen.
      if (rng() % 4 == 0) {
        bp_blob_store_t *r = open(std::prev(model.end())->first);
        ASSERT_NE(r, nullptr);
        bool deleted = false;
        ASSERT_EQ(text_of(bp_blob_store_delete(r, captured.log(), &deleted)), "");
        model.erase(std::prev(model.end()));
      }
      reopen();
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  check_against(model);
  reopen();
  check_against(model);
  for (auto &m : model) {
    bp_blob_store_t *r = open(m.first);
    ASSERT_NE(r, nullptr);
    check_chunks(r, m.second);
    bp_blob_store_close(r);
  }
  uint64_t size = 0;
  ASSERT_EQ(text_of(bp_blob_bplus_tree_get_size(s.t, &size)), "");
  EXPECT_EQ(static_cast<uint64_t>(bp_statistics_get(g.statistics, BP_STAT_DISK)), size);
}

TEST_F(SubTree, MisplacedWritesAre10007) {
  tag_t tag = next_tag();
  bp_blob_store_t *r = store(tag, 4, true);  // chunk 0 holds blocklets 0 .. n-1
  uint64_t n = chunk_count(4, 0);
  bp_blob_blocklet_list_t *l = make_chunk(width, 4, 1);
  for (uint64_t at : {uint64_t{1}, n + 1}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(code_of(bp_blob_store_write_blocklets(r, at, l, captured.log())), 10007);
  }
  EXPECT_EQ(text_of(bp_blob_store_write_blocklets(r, n, l, captured.log())), "");
  bp_blob_blocklet_list_destroy(l);
  bp_blob_store_close(r);
}

// Chunks that are not what the writer makes, written raw where a chunk goes.
TEST_F(SubTree, DamagedChunksAre6) {
  bp_blob_blocklet_list_t *good = make_chunk(width, 9, 0);
  std::vector<uint8_t> chunk(bp_blob_blocklet_chunk_size(good));
  bp_blob_blocklet_chunk_write(good, chunk.data());
  bp_blob_blocklet_list_destroy(good);
  struct bad_case {
    const char *name;
    std::vector<uint8_t> bytes;
  };
  std::vector<bad_case> cases;
  cases.push_back({"short", std::vector<uint8_t>(chunk.begin(), chunk.begin() + 19)});
  std::vector<uint8_t> v = chunk;
  v[0]++;
  cases.push_back({"count", v});
  v = chunk;
  v[4] ^= 1;
  cases.push_back({"record", v});
  v = chunk;
  v.back() ^= 0x80;
  cases.push_back({"digest", v});
  v = chunk;
  v[3] = 0xFF;
  cases.push_back({"huge count", v});
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.name);
    bp_blob_store_t *r = store(next_tag(), 9, false);
    block_t data;
    data.address = const_cast<uint8_t *>(c.bytes.data());
    data.length = c.bytes.size();
    ASSERT_EQ(text_of(rs_strand_write(r->strand, captured.log(), r->next_offset, &data)), "");
    bp_blob_blocklet_list_t *got = bp_blob_blocklet_list_create(width, false);
    uint64_t first = 0;
    EXPECT_EQ(code_of(bp_blob_store_read_blocklets(r, 0, got, captured.log(), &first)), 6);
    EXPECT_EQ(bp_blob_blocklet_list_count(got), 0u);
    bp_blob_blocklet_list_destroy(got);
    bp_blob_store_close(r);
  }
  EXPECT_TRUE(bp_blob_bplus_tree_in_service(s.t));
  // A BLOB whose strand ends after its header has no list at all.
  bp_blob_store_t *r = store(next_tag(), 9, false);
  bp_blob_store_close(r);
}

// The full header in the heap, as the BLOB's first segment.
bp_blob_header_t *full_header(bp_blob_store_t *r, log_t *log) {
  strand_offset_map_t entry = {};
  block_t *data = nullptr;
  error_stack_t *es = rs_strand_read(r->strand, log, 0, &entry, &data);
  EXPECT_EQ(text_of(es), "");
  bp_blob_header_t *h = nullptr;
  if (data != nullptr) {
    const uint8_t *cursor = static_cast<const uint8_t *>(data->address);
    EXPECT_EQ(text_of(bp_blob_header_unserialise_width(16, &cursor, data->length, 0, &h)), "");
    block_destroy(data);
  }
  return h;
}

// Reference-only changes skip the heap's full header unless setting 154
// asks for it, and then the heap's counts are no longer trusted (state 24).
TEST_F(SubTree, HeaderUpdatesReachIndexAndHeapAsTheSettingSays) {
  struct update_case {
    int64_t in_heap;
    bool references_only;
    bool full_rewritten;
    uint64_t trusted_after;
  } cases[] = {{0, true, false, 0}, {1, true, true, 1}, {0, false, true, 1}, {1, false, true, 1}};
  std::map<tag_t, model_blob> model;
  for (const update_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.in_heap) + (c.references_only ? " references" : " content"));
    bp_settings_set(g.settings, BP_SETTING_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP, c.in_heap);
    bp_states_set(g.states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 1);
    tag_t tag = next_tag();
    bp_blob_store_close(store(tag, 3, true));
    model[tag] = {3, 1};
    bp_blob_store_t *r = open(tag);
    ASSERT_NE(r, nullptr);
    bp_blob_header_t *h = bp_blob_store_get_header(r);
    bp_blob_header_set_reference_counts(h, 9, 1);  // only the BLOB count: references-only
    if (!c.references_only) bp_blob_header_set_length(h, 3 * 4096);  // same value, still a content change
    ASSERT_EQ(text_of(bp_blob_store_update_header(r, h, false, captured.log())), "");
    EXPECT_FALSE(bp_blob_header_is_modified(h));
    bp_blob_header_destroy(h);
    bp_blob_header_t *heap = full_header(r, captured.log());
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(bp_blob_header_get_blob_references(heap), c.full_rewritten ? 9u : 4u);  // seed 3: 3 % 5 + 1
    bp_blob_header_destroy(heap);
    EXPECT_EQ(bp_states_get(g.states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED), c.trusted_after);
    check_chunks(r, model[tag]);
    bp_blob_store_close(r);
    reopen();
    bp_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_EQ(text_of(bp_blob_bplus_tree_iterator_create(s.t, BP_BLOB_ITERATE_KEY, false, tag.data(),
                                                        captured.log(), &it)),
              "");
    bp_blob_header_t *indexed = nullptr;
    ASSERT_EQ(text_of(bp_blob_bplus_tree_iterator_get_header(it, captured.log(), &indexed)), "");
    EXPECT_EQ(bp_blob_header_get_blob_references(indexed), 9u);
    EXPECT_EQ(bp_blob_header_get_blocklet_references(indexed), 1u);
    bp_blob_header_destroy(indexed);
    bp_blob_bplus_tree_iterator_destroy(it);
  }
  check_against(model);
}

// BLOBs stored with headers of versions 1 and 2 (as an older release wrote
// them), then updated: each update moves the BLOB to a version 3 header
// under its tag, its chunks follow, and a reopen reads it all back.
TEST_F(SubTree, UpdatesOfOlderStoredVersionsBecomeVersion3) {
  std::map<tag_t, model_blob> model;
  for (uint64_t version : {1u, 2u}) {
    for (bool references_only : {true, false}) {
      SCOPED_TRACE("version " + std::to_string(version) + (references_only ? " references" : " content"));
      tag_t tag = next_tag();
      uint64_t seed = 10 + version * 2 + (references_only ? 1 : 0);
      bp_blob_header_t *h = make_header(g.settings, tag.data(), seed);
      h->version = version;
      std::vector<uint8_t> full(bp_blob_header_get_serialised_size(h)), shrt(BP_BLOB_HEADER_SHORT_SIZE);
      bp_blob_header_serialise(h, true, full.data(), shrt.data());
      bp_blob_header_destroy(h);
      bp_blob_blocklet_list_t *l = make_chunk(width, seed, 0);
      std::vector<uint8_t> chunk(bp_blob_blocklet_chunk_size(l));
      bp_blob_blocklet_chunk_write(l, chunk.data());
      bp_blob_blocklet_list_destroy(l);
      block_t key = {tag.data(), tag.size()}, user = {shrt.data(), shrt.size()};
      std::vector<block_t> blocks = {{full.data(), full.size()}, {chunk.data(), chunk.size()}};
      strand_t *strand = nullptr;
      ASSERT_EQ(text_of(rs_strand_store(s.t->system, &key, &user, blocks, captured.log(), &strand)), "");
      rs_strand_close(strand);
      reopen();
      bp_blob_store_t *r = open(tag);
      ASSERT_NE(r, nullptr);
      h = bp_blob_store_get_header(r);
      EXPECT_EQ(bp_blob_header_get_version(h), version);
      bp_blob_header_set_reference_counts(h, 40, 1);
      if (!references_only) bp_blob_header_set_cluster_statistics(h, 2, 5, 9);
      ASSERT_EQ(text_of(bp_blob_store_update_header(r, h, false, captured.log())), "");
      bp_blob_header_destroy(h);
      // The next chunk goes after the first, past the longer header.
      l = make_chunk(width, seed, 1);
      ASSERT_EQ(text_of(bp_blob_store_write_blocklets(r, chunk_count(seed, 0), l, captured.log())), "");
      bp_blob_blocklet_list_destroy(l);
      bp_blob_store_close(r);
      ASSERT_EQ(text_of(bp_blob_bplus_tree_flush(s.t, captured.log())), "");
      reopen();
      r = open(tag);
      ASSERT_NE(r, nullptr);
      h = bp_blob_store_get_header(r);
      EXPECT_EQ(bp_blob_header_get_version(h), bp_blob_header_current_version());
      EXPECT_EQ(bp_blob_header_get_blob_references(h), 40u);
      EXPECT_EQ(bp_blob_header_get_lowest_cluster(h), references_only ? 0u : 5u);
      bp_blob_header_destroy(h);
      bp_blob_header_t *heap = full_header(r, captured.log());
      ASSERT_NE(heap, nullptr);
      EXPECT_EQ(bp_blob_header_get_version(heap), bp_blob_header_current_version());
      EXPECT_EQ(bp_blob_header_get_blob_references(heap), 40u);
      bp_blob_header_destroy(heap);
      check_chunks(r, {seed, 2});
      bp_blob_store_close(r);
      model[tag] = {seed, 2, 40};
    }
  }
  check_against(model);
}

TEST_F(SubTree, ReplacedHeaderMovesTheBlobToItsNewTag) {
  tag_t from = next_tag(), to = next_tag();
  bp_blob_store_t *r = store(from, 6, true);
  bp_blob_header_t *h = bp_blob_store_get_header(r);
  bp_blob_header_set_tag(h, to.data());
  ASSERT_EQ(text_of(bp_blob_store_replace_header(r, h, captured.log())), "");
  bp_blob_header_destroy(h);
  bp_blob_blocklet_list_t *l = make_chunk(width, 6, 1);
  ASSERT_EQ(text_of(bp_blob_store_write_blocklets(r, chunk_count(6, 0), l, captured.log())), "");
  bp_blob_blocklet_list_destroy(l);
  bp_blob_store_close(r);
  reopen();
  std::map<tag_t, model_blob> model;
  model[to] = {6, 2};
  check_against(model);
  r = open(to);
  ASSERT_NE(r, nullptr);
  check_chunks(r, model[to]);
  bp_blob_store_close(r);
}

// Inside a deferral a store and a move to a new tag make no sync until the
// finish, which commits both in one flush; a stop at any write or sync of
// the whole leaves the BLOB under its new tag with its chunk, or no BLOB:
// never one under the old tag.
TEST_F(SubTree, DeferredStoreAndMoveCommitOnceAtTheFinish) {
  const tag_t from = next_tag(), to = next_tag();
  uint64_t before_finish = 0;
  bool defer = true;  // off: the same operations each committing on their own, for comparison
  // Opens the sub-tree itself: a child must not share the parent's.
  auto scenario = [&](bool counting) -> int {
    if (s.t == nullptr) {
      error_stack_t *e = s.open();
      es_free(e);
      if (e != nullptr) return 19;
    }
    if (defer) bp_blob_bplus_tree_defer_start();
    int rc = 0;
    {
      // Only in this process: the fault layers do not nest.
      std::unique_ptr<fault_files> counter(counting ? new fault_files(fault_plan{}) : nullptr);
      bp_blob_store_t *r = store(from, 6, true);
      if (r == nullptr) rc = 20;
      if (r != nullptr) {
        bp_blob_header_t *h = bp_blob_store_get_header(r);
        bp_blob_header_set_tag(h, to.data());
        error_stack_t *e = bp_blob_store_replace_header(r, h, captured.log());
        if (e != nullptr) rc = 21;
        es_free(e);
        bp_blob_header_destroy(h);
        bp_blob_store_close(r);
      }
      if (counting) before_finish = counter->counts().syncs;
    }
    error_stack_t *e = defer ? bp_blob_bplus_tree_defer_finish(captured.log()) : nullptr;
    if (e != nullptr && rc == 0) rc = 22;
    es_free(e);
    return rc;
  };
  const std::string base = scratch.path() + "/base/";
  s.close();
  ASSERT_EQ(std::system(("cp -a " + dir + " " + base).c_str()), 0);
  // Power cuts, deferred and not: a cut that tears the heap's header write
  // fails the open either way (the engine repairs the sub-tree then); the
  // deferral must add no such cut and no other damage.
  int torn_header[2] = {0, 0};
  for (bool with : {true, false}) {
    defer = with;
    SCOPED_TRACE(with ? "deferred" : "not deferred");
    const fault_counts all = fault_count([&] { return scenario(false); });
    ASSERT_GT(all.syncs, 0u);
    if (with) {
      ASSERT_EQ(std::system(("rm -rf " + dir + " && cp -a " + base + " " + dir).c_str()), 0);
      ASSERT_EQ(scenario(true), 0);
      s.close();
      EXPECT_EQ(before_finish, 0u);
    }
    std::vector<fault_plan> plans;
    for (fault_mode mode : {FAULT_STOP, FAULT_POWER_LOSS}) {
      if (!with && mode == FAULT_STOP) continue;  // the plain operations' stops are tested above
      for (fault_target target : {FAULT_AT_SYNC, FAULT_AT_WRITE}) {
        for (uint64_t n = 1; n <= (target == FAULT_AT_SYNC ? all.syncs : all.writes); n++) {
          fault_plan p;
          p.mode = mode;
          p.target = target;
          p.n = n;
          plans.push_back(p);
        }
      }
    }
    fault_plan beyond;  // never fires: the whole runs
    beyond.mode = FAULT_STOP;
    beyond.target = FAULT_AT_SYNC;
    beyond.n = all.syncs + 1;
    plans.push_back(beyond);
    int moved = 0, twins = 0;
    for (const fault_plan &plan : plans) {
      SCOPED_TRACE(fault_plan_text(plan));
      s.close();
      ASSERT_EQ(std::system(("rm -rf " + dir + " && cp -a " + base + " " + dir).c_str()), 0);
      const int rc = fault_run_child(plan, [&] { return scenario(false); });
      ASSERT_TRUE(rc == FAULT_CHILD_STOPPED || rc == FAULT_CHILD_FINISHED) << rc;
      const std::string opened = text_of(s.open());
      if (!opened.empty()) {
        EXPECT_EQ(plan.mode, FAULT_POWER_LOSS) << opened;
        EXPECT_NE(opened.find("Corrupt disk heap header"), std::string::npos) << opened;
        torn_header[with ? 0 : 1]++;
        continue;
      }
      // Deferred, never under the old tag; plain, the store commits first,
      // and a cut in the move can leave both tags (a twin).
      std::map<tag_t, model_blob> none, model;
      tag_t found = to;
      bp_blob_store_t *r = open(to);
      if (r == nullptr && !with) r = open(found = from);
      if (r == nullptr) {
        EXPECT_NE(rc, FAULT_CHILD_FINISHED);
        check_against(none, false);
        continue;
      }
      model[found] = {6, 1};
      moved += found == to;
      check_chunks(r, model[found]);
      bp_blob_store_close(r);
      if (!with && found == to) {
        bp_blob_store_t *twin = open(from);
        if (twin != nullptr) {
          twins++;
          model[from] = {6, 1};
          bp_blob_store_close(twin);
        }
      }
      check_against(model, false);
    }
    std::printf("%s store and move: %llu writes, %llu syncs; %zu stops and power cuts, %d left the moved BLOB "
                "(%d beside the old tag), %d failed the open with a torn heap header\n",
                with ? "deferred" : "plain", static_cast<unsigned long long>(all.writes),
                static_cast<unsigned long long>(all.syncs), plans.size(), moved, twins, torn_header[with ? 0 : 1]);
  }
  EXPECT_LE(torn_header[0], torn_header[1]);
}

std::string index_path(const std::string &dir) { return rs_strand_system_path(dir.c_str(), "blob", "_index", false); }
std::string data_path(const std::string &dir) { return rs_strand_system_path(dir.c_str(), "blob", "_data", true); }

// Damaged or missing files: the sub-tree leaves service with 17, the
// handler runs once, and every operation after is 17.
TEST_F(SubTree, DamagedFilesTakeTheSubTreeOutOfService) {
  bp_blob_store_close(store(next_tag(), 1, true));
  s.close();
  struct damage {
    const char *name;
    std::function<void()> harm;
    uint32_t code;
  };
  std::vector<damage> cases = {
      {"index flipped",
       [&] {
         for (const std::string &p : {index_path(dir), index_path(dir) + ".dat"}) {
           std::vector<uint8_t> b = bp_read_bytes(p);
           if (!b.empty()) bp_write_bytes(p, std::vector<uint8_t>(b.size(), 0x5A));
         }
       },
       BP_BLOB_SUB_TREE_INDEX_CORRUPT},
      {"data missing", [&] { std::remove(data_path(dir).c_str()); }, BP_BLOB_SUB_TREE_DATA_MISSING},
      {"index missing",
       [&] {
         std::remove(index_path(dir).c_str());
         std::remove((index_path(dir) + ".dat").c_str());
       },
       BP_BLOB_SUB_TREE_INDEX_MISSING},
  };
  for (const damage &d : cases) {
    SCOPED_TRACE(d.name);
    std::vector<std::string> files = {index_path(dir), index_path(dir) + ".dat", data_path(dir)};
    std::vector<std::vector<uint8_t>> saved;
    for (const std::string &p : files) saved.push_back(bp_read_bytes(p));
    d.harm();
    g.handler = handler_calls();
    EXPECT_EQ(code_of(s.open()), 17);
    EXPECT_EQ(s.t->corruption_code, d.code);
    EXPECT_EQ(g.handler.calls, 1);
    EXPECT_EQ(g.handler.last, 5u);
    EXPECT_FALSE(bp_blob_bplus_tree_in_service(s.t));
    tag_t tag(16, 1);
    bp_blob_header_t *h = make_header(g.settings, tag.data(), 1);
    bp_blob_store_t *r = nullptr;
    EXPECT_EQ(code_of(bp_blob_bplus_tree_store(s.t, h, nullptr, captured.log(), &r)), 17);
    bp_blob_header_destroy(h);
    if (r != nullptr) bp_blob_store_close(r);
    bp_blob_bplus_tree_iterator_t *it = nullptr;
    EXPECT_EQ(code_of(bp_blob_bplus_tree_iterator_create(s.t, BP_BLOB_ITERATE_ALL, false, nullptr,
                                                        captured.log(), &it)),
              17);
    if (it != nullptr) bp_blob_bplus_tree_iterator_destroy(it);
    EXPECT_EQ(code_of(bp_blob_bplus_tree_flush(s.t, captured.log())), 17);
    EXPECT_EQ(code_of(bp_blob_bplus_tree_open_files(s.t, captured.log())), 17);
    EXPECT_EQ(g.handler.calls, 1);
    bp_blob_bplus_tree_report_t report;
    bp_blob_bplus_tree_report(s.t, captured.log(), &report);
    EXPECT_EQ(report.available, 0);
    EXPECT_EQ(report.index_statistics_present, 0);  // the files did not open
    EXPECT_TRUE(captured.has("BLOB sub-tree 0x00000005 report is incomplete."));
    s.close();
    EXPECT_TRUE(captured.has("Shutting down BLOB sub-tree 0x00000005 with outstanding corruption."));
    for (size_t i = 0; i < files.size(); i++)
      if (!saved[i].empty()) bp_write_bytes(files[i], saved[i]);
  }
  ASSERT_EQ(text_of(s.open()), "");
  std::map<tag_t, model_blob> one;
  tag_t first = {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1};
  one[first] = {1, 1};
  check_against(one);
}

// An unreadable heap met while reading a chunk: the sub-tree leaves service
// (the handler once), the iterator that was open gets 17 and latches it.
TEST_F(SubTree, UnreadableHeapTakesTheSubTreeOutOfServiceMidIteration) {
  tag_t a = next_tag(), b = next_tag();
  bp_blob_store_close(store(a, 1, true));
  bp_blob_store_close(store(b, 2, true));
  reopen();  // nothing cached from the stores
  bp_blob_bplus_tree_iterator_t *it = nullptr;
  ASSERT_EQ(text_of(bp_blob_bplus_tree_iterator_create(s.t, BP_BLOB_ITERATE_ALL, false, nullptr, captured.log(), &it)),
            "");
  g.handler = handler_calls();
  int32_t code = 0;
  {
    fault_plan plan;
    plan.bad_file = data_path(dir);
    plan.bad_offset = 0;
    plan.bad_length = 1u << 30;
    fault_files faults(plan);
    bp_blob_store_t *r = nullptr;
    code = code_of(bp_blob_bplus_tree_iterator_open(it, captured.log(), &r));
    if (r != nullptr) {
      bp_blob_blocklet_list_t *got = bp_blob_blocklet_list_create(width, false);
      uint64_t first = 0;
      code = code_of(bp_blob_store_read_blocklets(r, 0, got, captured.log(), &first));
      bp_blob_blocklet_list_destroy(got);
      bp_blob_store_close(r);
    }
  }
  EXPECT_EQ(code, 17);
  EXPECT_EQ(s.t->corruption_code, BP_BLOB_SUB_TREE_DATA_CORRUPT);
  EXPECT_EQ(g.handler.calls, 1);
  EXPECT_FALSE(bp_blob_bplus_tree_iterator_unavailable(it));
  EXPECT_EQ(code_of(bp_blob_bplus_tree_iterator_next(it, captured.log())), 17);
  EXPECT_TRUE(bp_blob_bplus_tree_iterator_unavailable(it));
  EXPECT_EQ(g.handler.calls, 1);
  bp_blob_bplus_tree_iterator_destroy(it);
}

TEST_F(SubTree, FilesAbsentOnlyWithoutBoth) {
  EXPECT_FALSE(bp_blob_bplus_tree_files_absent(dir.c_str()));
  EXPECT_TRUE(bp_blob_bplus_tree_files_absent((scratch.path() + "/").c_str()));
}

}  // namespace
