// rs_strand_system: segment maps, reads by offset, writes and appends at
// segment boundaries and their misplacements, against a std::map model of
// keys to segment lists under random store, write, append, move, delete,
// iteration and reopen; stale strands and iterators after a generation
// rise; a failed index insert leaves no chain behind; a move that fails at
// any write leaves the strand under its old key or its new one; verify
// reports its index walk as a progress and a stop there is code 251; a
// clean power loss never leaves an element whose chain did not land; a move
// stopped at any write leaves a first list nothing names, which the verify
// frees alone and an index rebuild passes over, and after the verify no
// block is held but by a chain or a free list.
#include "lib_quillon_c/store/rs_strand_system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/store/rs_disk_heap1_internal.h"
#include "lib_quillon_c/store/rs_strand_repairer.h"
#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/store/strand_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

using namespace strand_test;

// Test strands carry their key in their first segment, as the BLOB tree's do.
bytes first_segment(uint64_t k, size_t length, unsigned char fill) {
  bytes s(std::max<size_t>(length, kKey), fill);
  bytes key = key_bytes(k);
  std::copy(key.begin(), key.end(), s.begin());
  return s;
}

class System {
 public:
  System() {
    disk_heap1_settings_t st = {16, 2, 0, 0, 0};
    settings_ = st;
    uint64_t size = 0;
    error_stack_t *es = rs_strand_system_create(dir(), "blob", kKey, kUser, 4096, 512, &settings_,
                                                nullptr, log_.get(), &size);
    EXPECT_EQ(es, nullptr) << store_texts(es);
    open();
  }
  ~System() { close(); }
  const char *dir() const {
    path_ = tmp_.path() + "/";
    return path_.c_str();
  }
  void open() {
    error_stack_t *es = rs_strand_system_open(&s_, dir(), "blob", kKey, "test strands", 8, 8,
                                              &settings_, nullptr, log_.get());
    EXPECT_EQ(es, nullptr) << store_texts(es);
  }
  void close() {
    uint64_t size = 0;
    if (s_ != nullptr) {
      std::string texts = store_texts(rs_strand_system_close(s_, log_.get(), &size));
      if (!faulted) {
        EXPECT_EQ(texts, "");
      }
    }
    s_ = nullptr;
  }
  // After an injected failure the index must be reopened: its close fails.
  bool faulted = false;
  void reopen() {
    close();
    open();
  }
  strand_system_t *get() const { return s_; }
  log_t *log() const { return log_.get(); }
  strand_t *store(uint64_t k, const std::vector<bytes> &segments, uint64_t user = 0) {
    std::vector<block_t> blocks;
    for (const bytes &b : segments) blocks.push_back(blk(b));
    bytes kb = key_bytes(k), ub = key_bytes(user);
    block_t key = blk(kb), ud = blk(ub);
    strand_t *st = nullptr;
    error_stack_t *es = rs_strand_store(s_, &key, &ud, blocks, log_.get(), &st);
    EXPECT_EQ(es, nullptr) << store_texts(es);
    return st;
  }
  strand_t *open_strand(uint64_t k, int32_t *code = nullptr) {
    bytes kb = key_bytes(k);
    block_t key = blk(kb);
    strand_t *st = nullptr;
    error_stack_t *es = rs_strand_open(s_, &key, log_.get(), &st);
    if (code != nullptr) *code = es == nullptr ? 0 : es_get_code(es);
    es_free(es);
    return st;
  }
  // Every segment of a strand from offset 0 (a failure is reported unless
  // *ok is given, which then tells whether all was read).
  std::vector<bytes> read_all(strand_t *st, bool *ok = nullptr) {
    std::vector<bytes> out;
    uint64_t offset = 0;
    if (ok != nullptr) *ok = false;
    for (;;) {
      strand_offset_map_t e;
      block_t *data = nullptr;
      error_stack_t *es = rs_strand_read(st, log_.get(), offset, &e, nullptr);
      if (es != nullptr) {
        if (ok == nullptr) ADD_FAILURE() << store_texts(es);
        es_free(es);
        return out;
      }
      if (e.address == 0) {
        if (ok != nullptr) *ok = true;
        return out;
      }
      es = rs_strand_read(st, log_.get(), offset, &e, &data);
      if (es != nullptr) {
        if (ok == nullptr) ADD_FAILURE() << store_texts(es);
        es_free(es);
        return out;
      }
      out.push_back(of(data));
      offset += data->length;
      block_destroy(data);
    }
  }

 private:
  store_temp_dir tmp_;
  mutable std::string path_;
  store_log log_;
  disk_heap1_settings_t settings_;
  strand_system_t *s_ = nullptr;
};

TEST(StrandSystem, MapsReadsAndMisplacedWrites) {
  System sys;
  bytes a(100, 'a'), b(50, 'b'), c(25, 'c');
  strand_t *st = sys.store(7, {a, b, c});
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->maps.size(), 4u);
  EXPECT_EQ(st->maps[1].offset, 100u);
  EXPECT_EQ(st->maps[2].offset, 150u);
  EXPECT_EQ(st->maps[3].offset, 175u);
  EXPECT_EQ(st->maps[3].address, 0u);
  strand_offset_map_t e;
  block_t *data = nullptr;
  STORE_OK(rs_strand_read(st, sys.log(), 120, &e, &data));
  EXPECT_EQ(e.offset, 100u);
  EXPECT_EQ(of(data), b);
  block_destroy(data);
  rs_strand_close(st);

  st = sys.open_strand(7);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->maps.size(), 1u);
  STORE_OK(rs_strand_read(st, sys.log(), 160, &e, nullptr));
  EXPECT_EQ(st->maps.size(), 4u);
  EXPECT_EQ(e.offset, 150u);
  data = nullptr;
  error_stack_t *es = rs_strand_read(st, sys.log(), 175, &e, &data);
  EXPECT_EQ(es_get_code(es), STRAND_ERROR_HEAP);
  EXPECT_EQ(store_texts(es), "Attempt to read past end of strand.");
  STORE_OK(rs_strand_read(st, sys.log(), 175, &e, nullptr));
  EXPECT_EQ(e.address, 0u);
  uint64_t known = 0;
  bool all = false;
  rs_strand_known_length(st, &known, &all);
  EXPECT_EQ(known, 175u);
  EXPECT_TRUE(all);

  bytes forty(40, 'x'), thirty(30, 'y'), fifty(50, 'z');
  block_t x = blk(forty), y = blk(thirty), z = blk(fifty);
  es = rs_strand_write(st, sys.log(), 120, &x);
  EXPECT_EQ(es_get_code(es), STRAND_ERROR_MISPLACED);
  EXPECT_EQ(store_texts(es), "Attempt to write strand data unaligned.");
  es = rs_strand_write(st, sys.log(), 100, &x);
  EXPECT_EQ(store_texts(es), "Attempt to write strand data with different alignment.");
  STORE_OK(rs_strand_write(st, sys.log(), 175, &y));
  rs_strand_known_length(st, &known, &all);
  EXPECT_EQ(known, 205u);
  STORE_OK(rs_strand_write(st, sys.log(), 100, &z));
  rs_strand_close(st);
  sys.reopen();
  st = sys.open_strand(7);
  EXPECT_EQ(sys.read_all(st), (std::vector<bytes>{a, fifty, c, thirty}));
  rs_strand_close(st);

  int32_t code = 0;
  EXPECT_EQ(sys.open_strand(8, &code), nullptr);
  EXPECT_EQ(code, STRAND_ERROR_NO_KEY);
}

TEST(StrandSystem, StaleStrandsAndIteratorsRefuseEverything) {
  System sys;
  strand_t *st = sys.store(1, {first_segment(1, 20, 1)});
  strand_iterator_t *it = nullptr;
  STORE_OK(rs_strand_iterator_create(&it, sys.get(), BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD,
                                     nullptr, sys.log()));
  rs_strand_system_raise_generation(sys.get());
  EXPECT_TRUE(rs_strand_is_stale(st));
  strand_offset_map_t e;
  block_t *data = nullptr;
  bytes ud(kUser, 1);
  block_t u = blk(ud);
  bool closed = false;
  bytes seg = first_segment(2, 20, 2);
  block_t sb = blk(seg);
  bytes k2 = key_bytes(2);
  block_t kb = blk(k2);
  EXPECT_EQ(store_code(rs_strand_read(st, sys.log(), 0, &e, &data)), STRAND_ERROR_STALE);
  EXPECT_EQ(store_code(rs_strand_write(st, sys.log(), 0, &sb)), STRAND_ERROR_STALE);
  EXPECT_EQ(store_code(rs_strand_set_user_data(st, &u, false, sys.log())), STRAND_ERROR_STALE);
  EXPECT_EQ(store_code(rs_strand_move(st, &kb, &u, &sb, sys.log(), true)), STRAND_ERROR_STALE);
  EXPECT_EQ(store_code(rs_strand_delete(st, sys.log(), &closed)), STRAND_ERROR_STALE);
  EXPECT_FALSE(closed);
  EXPECT_EQ(store_code(rs_strand_iterator_next(it, sys.log())), STRAND_ERROR_STALE);
  strand_t *from = nullptr;
  EXPECT_EQ(store_code(rs_strand_iterator_get_strand(it, &from)), STRAND_ERROR_STALE);
  bool freed = false;
  EXPECT_EQ(store_code(rs_strand_iterator_remove(it, false, sys.log(), &freed)), STRAND_ERROR_STALE);
  rs_strand_iterator_destroy(it);
  rs_strand_close(st);
  // A strand opened now works.
  st = sys.open_strand(1);
  EXPECT_EQ(sys.read_all(st), std::vector<bytes>{first_segment(1, 20, 1)});
  rs_strand_close(st);
  strand_t *open = sys.open_strand(1);
  EXPECT_EQ(files_assertion_text([&] {
              uint64_t size = 0;
              es_free(rs_strand_system_close(sys.get(), sys.log(), &size));
            }).substr(0, 52),
            "Attempting to close strand system with open strands.");
  rs_strand_close(open);
}

struct Model {
  std::map<uint64_t, std::vector<bytes>> strands;
};

TEST(StrandSystem, RandomOperationsMatchMapModel) {
  System sys;
  Model m;
  std::mt19937 rng(11);
  auto random_segment = [&](size_t n) {
    bytes b(n);
    for (auto &x : b) x = static_cast<unsigned char>(rng());
    return b;
  };
  for (int step = 0; step < 400; step++) {
    uint64_t k = rng() % 60 + 1;
    bool present = m.strands.count(k) != 0;
    int op = rng() % 9;
    if (!present || op == 0) {
      if (present) continue;
      std::vector<bytes> segs = {first_segment(k, rng() % 200 + 8, 0)};
      for (uint32_t i = rng() % 4; i > 0; i--) segs.push_back(random_segment(rng() % 3000 + 1));
      strand_t *st = sys.store(k, segs);
      ASSERT_NE(st, nullptr);
      rs_strand_close(st);
      m.strands[k] = segs;
      continue;
    }
    strand_t *st = sys.open_strand(k);
    ASSERT_NE(st, nullptr) << "key " << k;
    std::vector<bytes> &segs = m.strands[k];
    switch (op) {
      case 1: {  // read a segment by an offset inside it
        size_t i = rng() % segs.size();
        uint64_t at = 0;
        for (size_t j = 0; j < i; j++) at += segs[j].size();
        uint64_t inside = at + rng() % segs[i].size();
        block_t *data = nullptr;
        uint64_t offset = inside;
        STORE_OK(rs_strand_read_segment(st, sys.log(), &offset, &data));
        EXPECT_EQ(offset, at);
        EXPECT_EQ(of(data), segs[i]);
        block_destroy(data);
        break;
      }
      case 2: {  // rewrite a segment of the same length
        size_t i = 1 + rng() % segs.size();
        if (i >= segs.size()) break;
        uint64_t at = 0;
        for (size_t j = 0; j < i; j++) at += segs[j].size();
        bytes fresh = random_segment(segs[i].size());
        block_t b = blk(fresh);
        STORE_OK(rs_strand_write(st, sys.log(), at, &b));
        segs[i] = fresh;
        break;
      }
      case 3: {  // append
        uint64_t at = 0;
        for (const bytes &s : segs) at += s.size();
        bytes fresh = random_segment(rng() % 2000 + 1);
        block_t b = blk(fresh);
        STORE_OK(rs_strand_write(st, sys.log(), at, &b));
        segs.push_back(fresh);
        break;
      }
      case 4: {  // move to a new key, the first segment carrying it
        uint64_t to = rng() % 60 + 100;
        if (m.strands.count(to) || segs.size() < 2) break;
        bytes first = first_segment(to, rng() % 200 + 8, 9);
        bytes kb = key_bytes(to), ub = key_bytes(to * 3);
        block_t key = blk(kb), ud = blk(ub), fb = blk(first);
        STORE_OK(rs_strand_move(st, &key, &ud, &fb, sys.log(), true));
        EXPECT_EQ(of(&ud), of(&ud));
        std::vector<bytes> moved = segs;
        moved[0] = first;
        m.strands.erase(k);
        m.strands[to] = moved;
        EXPECT_EQ(sys.read_all(st), moved);
        rs_strand_close(st);
        st = nullptr;
        break;
      }
      case 5: {
        bool closed = false;
        STORE_OK(rs_strand_delete(st, sys.log(), &closed));
        EXPECT_TRUE(closed);
        st = nullptr;
        m.strands.erase(k);
        break;
      }
      case 6:
        EXPECT_EQ(sys.read_all(st), segs);
        break;
      case 7: {
        bytes ub = key_bytes(rng());
        block_t ud = blk(ub);
        STORE_OK(rs_strand_set_user_data(st, &ud, false, sys.log()));
        rs_strand_close(st);
        st = sys.open_strand(k);
        block_t back = rs_strand_user_data(st);
        EXPECT_EQ(of(&back), ub);
        break;
      }
      default:
        if (st != nullptr) rs_strand_close(st);
        st = nullptr;
        if (rng() % 4 == 0) sys.reopen();
    }
    if (st != nullptr) rs_strand_close(st);
  }
  // The iterator sees exactly the model's keys in order, each strand whole.
  strand_iterator_t *it = nullptr;
  STORE_OK(rs_strand_iterator_create(&it, sys.get(), BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD,
                                     nullptr, sys.log()));
  auto want = m.strands.begin();
  while (!rs_strand_iterator_at_end(it)) {
    ASSERT_NE(want, m.strands.end());
    EXPECT_EQ(of(rs_strand_iterator_key(it)), key_bytes(want->first));
    strand_t *st = nullptr;
    STORE_OK(rs_strand_iterator_get_strand(it, &st));
    EXPECT_EQ(sys.read_all(st), want->second);
    rs_strand_close(st);
    ++want;
    STORE_OK(rs_strand_iterator_next(it, sys.log()));
  }
  EXPECT_EQ(want, m.strands.end());
  rs_strand_iterator_destroy(it);
  uint64_t count = 0;
  STORE_OK(rs_strand_system_count(sys.get(), sys.log(), &count));
  EXPECT_EQ(count, m.strands.size());
  EXPECT_EQ(rs_strand_system_data_list_count(sys.get()), m.strands.size());
  STORE_OK(rs_strand_system_verify(sys.get(), false, false, sys.log()));
}

// The index insert of a store fails: the chain stored for it is deleted.
// (With EIO a failure of the heap's own store is code 322.)
TEST(StrandSystem, FailedInsertLeavesNoChain) {
  bool hit = false;
  for (uint64_t n = 1; n < 40 && !hit; n++) {
    System sys;
    for (uint64_t k = 1; k <= 5; k++) rs_strand_close(sys.store(k, {first_segment(k, 50, 1)}));
    uint64_t lists = rs_strand_system_data_list_count(sys.get());
    std::vector<bytes> segs = {first_segment(99, 300, 5), bytes(700, 6)};
    std::vector<block_t> blocks = {blk(segs[0]), blk(segs[1])};
    bytes kb = key_bytes(99), ub(kUser, 0);
    block_t key = blk(kb), ud = blk(ub);
    strand_t *st = nullptr;
    error_stack_t *es;
    {
      fault_plan plan;
      plan.mode = FAULT_FAIL;
      plan.n = n;
      fault_files faults(plan);
      es = rs_strand_store(sys.get(), &key, &ud, blocks, sys.log(), &st);
    }
    if (es == nullptr) {
      rs_strand_close(st);
      break;  // the fault came after the store
    }
    int32_t code = es_get_code(es);
    es_free(es);
    sys.faulted = true;
    if (code == STRAND_ERROR_STORE) continue;  // the heap's own store failed
    hit = true;
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(rs_strand_system_data_list_count(sys.get()), lists) << "fault at write " << n;
  }
  EXPECT_TRUE(hit);
}

// Stores, deletes and moves, each flushed, losing power cleanly at every
// write and sync: after reopening every element names a chain that landed
// whole, with the content stored under its key, since the heap is synced
// before any index commit names it and a chain is freed only after its
// removal is committed.
TEST(StrandSystem, PowerLossNeverLeavesAnElementWithoutItsChain) {
  auto segments_of = [](uint64_t k) {
    return std::vector<bytes>{first_segment(k, 200 + 40 * k, static_cast<unsigned char>(k)),
                              bytes(300 + 70 * k, static_cast<unsigned char>(k + 100))};
  };
  auto run = [&](System &sys) {
    sys.open();
    for (uint64_t k = 1; k <= 4; k++) {
      rs_strand_close(sys.store(k, segments_of(k)));
      uint64_t size = 0;
      if (rs_strand_system_flush(sys.get(), sys.log(), &size) != nullptr) return 4;
      if (k % 2 == 0) {
        strand_t *st = sys.open_strand(k - 1);
        bool closed = false;
        if (st == nullptr || rs_strand_delete(st, sys.log(), &closed) != nullptr) return 5;
        if (rs_strand_system_flush(sys.get(), sys.log(), &size) != nullptr) return 6;
      }
    }
    return 0;
  };
  fault_counts counts;
  {
    System sys;
    sys.close();
    counts = fault_count([&] { return run(sys); });
  }
  ASSERT_GT(counts.syncs, 4u);
  for (fault_target at : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    for (uint64_t n = 1; n <= (at == FAULT_AT_WRITE ? counts.writes : counts.syncs); n++) {
      fault_plan plan;
      plan.mode = FAULT_POWER_LOSS;
      plan.target = at;
      plan.n = n;
      plan.torn_bytes = 0;
      SCOPED_TRACE(fault_plan_text(plan));
      System sys;
      sys.close();
      ASSERT_EQ(fault_run_child(plan, [&] { return run(sys); }), FAULT_CHILD_STOPPED);
      sys.open();
      sys.faulted = true;
      strand_iterator_t *it = nullptr;
      ASSERT_EQ(rs_strand_iterator_create(&it, sys.get(), 1, 0, nullptr, sys.log()), nullptr);
      std::vector<uint64_t> keys;
      while (!rs_strand_iterator_at_end(it)) {
        const block_t *k = rs_strand_iterator_key(it);
        uint64_t key = 0;
        for (uint64_t i = 0; i < k->length; i++) key = key << 8 | static_cast<const unsigned char *>(k->address)[i];
        keys.push_back(key);
        ASSERT_EQ(rs_strand_iterator_next(it, sys.log()), nullptr);
      }
      rs_strand_iterator_destroy(it);
      for (uint64_t k : keys) {
        strand_t *st = sys.open_strand(k);
        ASSERT_NE(st, nullptr) << "key " << k;
        bool ok = false;
        EXPECT_EQ(sys.read_all(st, &ok), segments_of(k)) << "key " << k;
        EXPECT_TRUE(ok) << "key " << k;
        rs_strand_close(st);
      }
    }
  }
}

// A move fails at each of its writes in turn: after reopening, the strand
// is under exactly one of its keys, whole, with its old or new content.
TEST(StrandSystem, MoveFailingAtAnyWriteKeepsTheStrand) {
  std::vector<bytes> old_segs = {first_segment(1, 100, 1), bytes(600, 2), bytes(300, 3)};
  bytes new_first = first_segment(2, 120, 4);
  bool any_failed = false;
  for (uint64_t n = 1; n < 30; n++) {
    SCOPED_TRACE("fault at write " + std::to_string(n));
    System sys;
    for (uint64_t k = 10; k < 20; k++) rs_strand_close(sys.store(k, {first_segment(k, 40, 7)}));
    rs_strand_close(sys.store(1, old_segs));
    strand_t *st = sys.open_strand(1);
    bytes kb = key_bytes(2), ub(kUser, 0);
    block_t key = blk(kb), ud = blk(ub), fb = blk(new_first);
    error_stack_t *es;
    {
      fault_plan plan;
      plan.mode = FAULT_FAIL;
      plan.n = n;
      fault_files faults(plan);
      es = rs_strand_move(st, &key, &ud, &fb, sys.log(), true);
    }
    bool failed = es != nullptr;
    any_failed |= failed;
    es_free(es);
    rs_strand_close(st);
    sys.faulted = failed;
    sys.reopen();
    sys.faulted = false;
    // A failed index commit cannot be undone in the process (the tree must
    // be reopened), and its journal may still make it whole at reopen: the
    // new element may then name a first list the undo freed, which reads as
    // a bad reference.  The strand itself is never lost: it stays whole
    // under its old key until the new one holds it whole.
    int32_t c1 = 0, c2 = 0;
    strand_t *s1 = sys.open_strand(1, &c1), *s2 = sys.open_strand(2, &c2);
    std::vector<bytes> moved = old_segs;
    moved[0] = new_first;
    bool whole1 = false, whole2 = false;
    if (s1 != nullptr) {
      EXPECT_EQ(sys.read_all(s1, &whole1), old_segs);
      EXPECT_TRUE(whole1);
    }
    if (s2 != nullptr) {
      std::vector<bytes> got = sys.read_all(s2, &whole2);
      if (whole2) {
        EXPECT_EQ(got, moved);
      }
    }
    EXPECT_TRUE(whole1 || whole2) << "codes " << c1 << " " << c2;
    if (!failed) {
      EXPECT_TRUE(s1 == nullptr && whole2);
    }
    if (s1) rs_strand_close(s1);
    if (s2) rs_strand_close(s2);
    if (!failed) break;
  }
  EXPECT_TRUE(any_failed);
}

// A move's new first list links to the old chain, so the old and the new
// first lists share it until the old one is freed after the commit. A
// process stopped at any write of a move and its flush, and the strand then
// deleted and flushed after the reopen, must leave a heap that verifies:
// a first list that outlived the stop must not link into the freed chain.
// The head lists a scan-based index rebuild would bring back.
uint64_t rebuild_heads(System &sys) {
  strand_repairer_t *r = nullptr;
  error_stack_t *es = rs_strand_repairer_create(&r, sys.dir(), "blob", "test strands", false, kKey, kUser, 4096,
                                                512, 4, 8, 8, nullptr, nullptr, sys.log());
  EXPECT_EQ(store_texts(es), "");
  if (r == nullptr) return UINT64_MAX;
  uint64_t n = 0;
  while (es == nullptr && !rs_strand_repairer_at_end(r)) {
    n++;
    es = rs_strand_repairer_next(r, sys.log());
  }
  EXPECT_EQ(store_texts(es), "");
  EXPECT_EQ(store_texts(rs_strand_repairer_destroy(r, false, sys.log())), "");
  return n;
}

// The blocks the heap's free lists take themselves (all that an emptied
// heap holds allocated), and in *free the blocks their entries give (the
// current list's as in memory, where it is ahead of the disk).
uint64_t free_list_blocks(disk_heap1_t *h, uint64_t *free) {
  uint64_t n = 0;
  *free = 0;
  heap_io_t io = heap_io(h);
  for (uint64_t f = h->free_list_address, lists = 0; f != 0 && lists <= h->free_list_count; lists++) {
    disk_heap1_free_list_t list = {nullptr, 0, 0, 0, 0, 0};
    error_stack_t *es = heap_read_free_list(io, f, &list);
    EXPECT_EQ(store_texts(es), "");
    mem_free(list.entries);
    if (es != nullptr) break;
    n += list.blocks;
    const disk_heap1_free_list_t &in_force = f == h->free_list_address ? h->free_list : list;
    for (uint32_t i = 0; i < in_force.count; i++) *free += in_force.entries[i].blocks;
    f = list.next;
  }
  return n;
}

// A stop mid-move leaves a first list nothing names on the strand's chain.
// Whether the strand is deleted before the verify (the orphan's chain is
// then freed) or after (the two take turns over the stops), the verify frees the orphan alone, a rebuild never
// brings it back, and once the strand goes no data list holds a block.
// The verify takes the allocated count from the free lists.
TEST(StrandSystem, MoveStoppedAtAnyWriteLeavesNoOrphanOrTwinAfterTheVerify) {
  std::vector<bytes> old_segs = {first_segment(1, 100, 1), bytes(600, 2), bytes(300, 3)};
  bytes new_first = first_segment(2, 120, 4);
  bool defer = false;
  auto move = [&](System &sys) {
    sys.open();
    rs_strand_system_defer_commits(sys.get(), defer);
    strand_t *st = sys.open_strand(1);
    if (st == nullptr) return 4;
    bytes kb = key_bytes(2), ub(kUser, 0);
    block_t key = blk(kb), ud = blk(ub), fb = blk(new_first);
    error_stack_t *es = rs_strand_move(st, &key, &ud, &fb, sys.log(), true);
    rs_strand_close(st);
    if (es != nullptr) return es_free(es), 5;
    uint64_t size = 0;
    if (rs_strand_system_flush(sys.get(), sys.log(), &size) != nullptr) return 6;
    return 0;
  };
  auto prepare = [&](System &sys) {
    rs_strand_close(sys.store(1, old_segs));
    uint64_t size = 0;
    EXPECT_EQ(rs_strand_system_flush(sys.get(), sys.log(), &size), nullptr);
    sys.close();
  };
  auto delete_all = [&](System &sys) {
    int deleted = 0;
    for (uint64_t k : {1, 2}) {
      strand_t *st = sys.open_strand(k);
      if (st == nullptr) continue;
      bool closed = false;
      EXPECT_EQ(store_texts(rs_strand_delete(st, sys.log(), &closed)), "");
      if (!closed) rs_strand_close(st);
      deleted++;
    }
    uint64_t size = 0;
    EXPECT_EQ(store_texts(rs_strand_system_flush(sys.get(), sys.log(), &size)), "");
    return deleted;
  };
  auto strict_verify = [](System &sys) {
    return store_texts(rs_disk_heap1_verify(sys.get()->heap, false, false, sys.log()));
  };
  // Each commit on its own, and the move's insert and removal in one commit
  // (as the BLOB tree defers them).
  for (bool deferred : {false, true}) {
  defer = deferred;
  fault_counts counts;
  {
    System sys;
    prepare(sys);
    counts = fault_count([&] { return move(sys); });
  }
  ASSERT_GT(counts.writes, 3u);
  for (uint64_t n = 1; n <= counts.writes; n++) {
    // The two orders take turns over the stops.
    const bool delete_first = (n + (deferred ? 1 : 0)) % 2 == 0;
    fault_plan plan;
    plan.mode = FAULT_STOP;
    plan.target = FAULT_AT_WRITE;
    plan.n = n;
    SCOPED_TRACE(fault_plan_text(plan) + (deferred ? ", deferred" : "") + " of " +
                 std::to_string(counts.writes) + (delete_first ? ", deleted before the verify" : ""));
    System sys;
    prepare(sys);
    ASSERT_EQ(fault_run_child(plan, [&] { return move(sys); }), FAULT_CHILD_STOPPED);
    sys.open();
    if (delete_first) {
      EXPECT_EQ(delete_all(sys), 1);
      EXPECT_EQ(rebuild_heads(sys), 0u);
    } else {
      EXPECT_EQ(rebuild_heads(sys), 1u);
    }
    EXPECT_EQ(store_texts(rs_strand_system_verify(sys.get(), false, true, sys.log())), "");
    EXPECT_EQ(strict_verify(sys), "");
    EXPECT_EQ(rs_strand_system_data_list_count(sys.get()), delete_first ? 0u : 1u);
    EXPECT_EQ(rebuild_heads(sys), delete_first ? 0u : 1u);
    if (!delete_first) {
      EXPECT_EQ(delete_all(sys), 1);
      EXPECT_EQ(strict_verify(sys), "");
    }
    // Every block counted, and none held but the free lists' own: a first
    // list whose allocation or free the stop kept from the free list on
    // disk (which goes out only as the list moves on) is given back by the
    // verify.
    disk_heap1_t *heap = sys.get()->heap;
    uint64_t free = 0, lists = free_list_blocks(heap, &free);
    EXPECT_EQ(heap->allocated_blocks + free, (heap->end - DISK_HEAP1_HEADER_BYTES) / 512);
    EXPECT_EQ(heap->allocated_blocks, lists);
  }
  }
}

// Stops the process softly when the index walk of a verify starts.
void stop_at_index_walk(void *, uint32_t, const char *, const char *, const char *, const char *,
                        int, const char *message) {
  if (strstr(message, "index references...") != nullptr) ms_request_soft_terminate(0);
}

// Verify reports the index walk as a progress; a stop requested during the
// walk, or during the heap's own verification, ends it with code 251.
TEST(StrandSystem, VerifyReportsItsProgressAndAStopIsCode251) {
  System sys;
  for (uint64_t k = 1; k <= 4; k++) rs_strand_close(sys.store(k, {first_segment(k, 40, 2)}));
  store_log log;
  STORE_OK(rs_strand_system_verify(sys.get(), false, false, log.get()));
  EXPECT_TRUE(log.logged("Verifying test strands index references...", LOG_LEVEL_NOTICE));
  EXPECT_TRUE(log.logged("Verifying test strands index references completed after", LOG_LEVEL_NOTICE));
  EXPECT_EXIT(
      {
        log_t *stopping = log_new(nullptr, nullptr, nullptr);
        log_set_callback(stopping, stop_at_index_walk, nullptr);
        int32_t walk = store_code(rs_strand_system_verify(sys.get(), false, false, stopping));
        // The flag stays set: now the heap's verification stops first.
        int32_t heap = store_code(rs_strand_system_verify(sys.get(), false, true, stopping));
        _exit(walk == STRAND_ERROR_STOPPED && heap == STRAND_ERROR_STOPPED ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
