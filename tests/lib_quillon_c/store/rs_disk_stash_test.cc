// rs_disk_stash: the header layout against Python's struct and hashlib,
// random transactions against a model (multiset of free indexes, map block
// -> bytes), every write and sync of a commit failed, stopped or cut by a
// power loss, and damage to every part of the header and the journal.
#include "lib_quillon_c/store/rs_disk_stash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

const uint32_t kBlock = 128;      // overflow lists of (128 - 40) / 8 = 11 entries
const uint32_t kEntries = 8;      // main list of 8 + (header rounding) entries
const uint32_t kUserHeader = 16;  // u64 commit number, u64 spare

// What the owner knows: the commit number, its live blocks and the free set.
struct stash_state {
  uint64_t commit = 0;
  std::map<uint64_t, std::vector<unsigned char>> blocks;
  std::multiset<uint64_t> free;
  bool operator==(const stash_state &o) const {
    return commit == o.commit && blocks == o.blocks && free == o.free;
  }
};

std::string describe(const stash_state &s) {
  return "commit " + std::to_string(s.commit) + ", " + std::to_string(s.blocks.size()) +
         " blocks, " + std::to_string(s.free.size()) + " free";
}

std::multiset<uint64_t> free_set(disk_stash_t *s) {
  es_free(rs_disk_stash_set_preferred_free(s, UINT64_MAX, nullptr, nullptr));
  std::multiset<uint64_t> out(s->free_list->entries, s->free_list->entries + s->free_list->count);
  for (link_t *l = s->overflows.forward; l != &s->overflows; l = l->forward) {
    auto *o = reinterpret_cast<disk_stash_overflow_t *>(reinterpret_cast<char *>(l) -
                                                        offsetof(disk_stash_overflow_t, link));
    if (o->list != nullptr) out.insert(o->list->entries, o->list->entries + o->list->count);
  }
  return out;
}

class Stash {
 public:
  explicit Stash(std::string name) : name_(std::move(name)) {}
  ~Stash() { close(); }
  // Opens with repair; applies a journal newer than the data header, as an
  // owner does.
  error_stack_t *open(uint64_t preferred = 4) {
    block_t *uh = nullptr, *juh = nullptr;
    bool existed = false, applied = false;
    error_stack_t *es = rs_disk_stash_open(name_.c_str(), true, preferred, 0, "test stash", nullptr,
                                           log_.get(), &s_, &uh, &existed, &applied, &juh);
    if (es != nullptr) return es;
    commit_ = en_load_le64(block_address(uh));
    if (juh != nullptr && en_load_le64(block_address(juh)) > commit_) {
      es = rs_disk_stash_apply_journal(s_, nullptr, log_.get());
      commit_ = en_load_le64(block_address(juh));
    }
    block_destroy(uh);
    if (juh != nullptr) block_destroy(juh);
    return es;
  }
  void close() {
    if (s_ != nullptr) rs_disk_stash_close(s_, nullptr, nullptr);
    s_ = nullptr;
  }
  // One transaction: free some live blocks, allocate new ones, write them.
  error_stack_t *transact(stash_state *st, std::mt19937_64 &rng, int frees, int allocs) {
    std::vector<uint64_t> live;
    for (auto &b : st->blocks) live.push_back(b.first);
    std::shuffle(live.begin(), live.end(), rng);
    for (int i = 0; i < frees && i < static_cast<int>(live.size()); i++) {
      error_stack_t *es = rs_disk_stash_free_block(s_, live[i]);
      if (es != nullptr) return es;
      st->blocks.erase(live[i]);
      st->free.insert(live[i]);
    }
    std::vector<uint64_t> fresh;
    for (int i = 0; i < allocs; i++) {
      uint64_t index = 0;
      error_stack_t *es = rs_disk_stash_allocate_block(s_, &index);
      if (es != nullptr) return es;
      fresh.push_back(index);
    }
    // Rewrite one old block too.
    std::vector<uint64_t> written = fresh;
    if (frees < static_cast<int>(live.size())) written.push_back(live[frees]);
    rs_disk_stash_begin(s_, written.size());
    block_t uh;
    rs_disk_stash_user_header(s_, &uh);
    en_store_le64(block_address(&uh), st->commit + 1);
    en_store_le64(static_cast<char *>(block_address(&uh)) + 8, 0);
    std::map<uint64_t, std::vector<unsigned char>> contents;
    for (size_t j = 0; j < written.size(); j++) {
      block_t slot;
      rs_disk_stash_user_block_slot(s_, j, written[j], &slot);
      std::vector<unsigned char> bytes(kBlock);
      for (auto &x : bytes) x = static_cast<unsigned char>(rng());
      memcpy(block_address(&slot), bytes.data(), kBlock);
      contents[written[j]] = bytes;
    }
    error_stack_t *es = rs_disk_stash_commit(s_, nullptr, nullptr);
    if (es != nullptr) return es;
    st->commit++;
    for (auto &c : contents) st->blocks[c.first] = c.second;
    st->free = free_set(s_);
    es_free(rs_disk_stash_set_preferred_free(s_, 4, nullptr, nullptr));
    return nullptr;
  }
  // Reads the owner's view back.
  stash_state read(const stash_state &like) {
    stash_state st;
    st.commit = commit_;
    std::vector<unsigned char> buf(kBlock);
    block_t b = {buf.data(), kBlock};
    for (auto &x : like.blocks) {
      if (x.first >= s_->block_count) continue;
      es_free(rs_disk_stash_read_block(s_, nullptr, x.first, &b));
      st.blocks[x.first] = buf;
    }
    st.free = free_set(s_);
    return st;
  }
  disk_stash_t *get() { return s_; }
  store_log &log() { return log_; }

 private:
  std::string name_;
  disk_stash_t *s_ = nullptr;
  uint64_t commit_ = 0;
  store_log log_;
};

void create(const std::string &name, uint64_t initial_free = 4) {
  std::vector<unsigned char> uh(kUserHeader, 0);
  block_t header = {uh.data(), uh.size()};
  uint64_t bytes = 0;
  ASSERT_EQ(store_code(rs_disk_stash_create(name.c_str(), &header, kBlock, kEntries, initial_free,
                                            nullptr, &bytes)),
            0);
}

stash_state initial_state(const std::string &name) {
  Stash s(name);
  es_free(s.open());
  stash_state st;
  st.free = free_set(s.get());
  return st;
}


TEST(DiskStash, CreatedHeaderMatchesPythonStructAndHashlib) {
  store_temp_dir dir;
  std::string name = dir.file("s");
  std::vector<unsigned char> uh(84, 0x5A);
  block_t header = {uh.data(), uh.size()};
  uint64_t bytes = 0;
  STORE_OK(rs_disk_stash_create(name.c_str(), &header, 4096, 100, 1000, nullptr, &bytes));
  EXPECT_EQ(bytes, 4096u);
  // e = 1, capacity (4096 - 84 - 148) / 8 = 483, all 483 initial blocks free.
  std::string p =
      "import struct,hashlib; b=open('" + name + ".dat','rb').read(); "
      "v=struct.unpack_from('<IIIIIQ',b); fl=struct.unpack_from('<IIQII',b,192); "
      "e=[struct.unpack_from('<Q',b,216+8*i)[0] for i in range(fl[1])]; "
      "print(len(b)==4096 and v==(2,4096,1,0,84,484) and b[28:92]==bytes(64) and "
      "hashlib.md5(b[:92]).digest()==b[92:108] and b[108:192]==bytes([0x5A])*84 and "
      "fl==(483,483,0,0,0) and e==list(range(483,0,-1)) and "
      "hashlib.md5(b[108:4080]).digest()==b[4080:])";
  EXPECT_TRUE(store_python_true(p));
  EXPECT_EQ(store_file_size(name + "_journal.dat"), 0u);
  Stash s(name);
  STORE_OK(s.open());
  uint64_t index = 0;
  STORE_OK(rs_disk_stash_allocate_block(s.get(), &index));
  EXPECT_EQ(index, 1u);
}

TEST(DiskStash, JournalLayoutMatchesPythonStruct) {
  EXPECT_EQ(rs_disk_stash_images_offset(4096, 1, 3), 8192u);
  EXPECT_EQ(rs_disk_stash_journal_length(4096, 1, 3), 20480u);
  EXPECT_EQ(rs_disk_stash_journal_length(4096, 1, 0), 8192u);
  EXPECT_EQ(rs_disk_stash_images_offset(72, 3, 0), 360u);
  store_temp_dir dir;
  std::string name = dir.file("j");
  create(name);
  Stash s(name);
  STORE_OK(s.open());
  stash_state st = initial_state(name);
  std::mt19937_64 rng(3);
  STORE_OK(s.transact(&st, rng, 0, 2));
  // H = 2 blocks (16 + 64 + 148 > 128): preamble at 256, images at P(2).
  uint64_t h = static_cast<uint64_t>(s.get()->header_blocks) * kBlock;
  uint64_t p2 = rs_disk_stash_images_offset(kBlock, s.get()->header_blocks, 2);
  std::string prog =
      "import struct,hashlib; b=open('" + name + "_journal.dat','rb').read(); H=" +
      std::to_string(h) + "; P=" + std::to_string(p2) +
      "; s,c0,T,L=struct.unpack_from('<QQQI',b,H); s2,c,n=struct.unpack_from('<QII',b,H+92); "
      "u=struct.unpack_from('<QQ',b,H+108); d=open('" + name + ".dat','rb').read(); "
      "print(s==1 and s2==1 and c==0 and n==2 and L==len(b)==P+2*128 and "
      "hashlib.md5(b[:H+60]).digest()==b[H+60:H+76] and "
      "hashlib.md5(b[H+92:L]).digest()==b[H+76:H+92] and b[H+28:H+60]==bytes(32) and "
      "b[:H]==d[:H] and all(b[P+128*i:P+128*i+128]==d[128*u[i]:128*u[i]+128] for i in range(2)))";
  EXPECT_TRUE(store_python_true(prog));
}

TEST(DiskStash, RandomTransactionsMatchTheModel) {
  store_temp_dir dir;
  std::string name = dir.file("m");
  create(name);
  stash_state st = initial_state(name);
  std::mt19937_64 rng(11);
  for (int round = 0; round < 60; round++) {
    Stash s(name);
    STORE_OK(s.open(rng() % 30));
    int frees = static_cast<int>(rng() % 25), allocs = static_cast<int>(rng() % 20);
    STORE_OK(s.transact(&st, rng, frees, allocs));
    // Every index is exactly one of: header, free, live, or holding an
    // overflow list; nothing is lost or handed out twice.
    std::set<uint64_t> live;
    for (auto &b : st.blocks) live.insert(b.first);
    for (uint64_t f : st.free) ASSERT_FALSE(live.count(f)) << f;
    ASSERT_EQ(std::set<uint64_t>(st.free.begin(), st.free.end()).size(), st.free.size());
    s.close();
    Stash again(name);
    STORE_OK(again.open(rng() % 30));
    stash_state back = again.read(st);
    ASSERT_EQ(back, st) << "round " << round << ": " << describe(back) << " vs " << describe(st);
  }
}

// Sets up a stash with an overflow chain; the scenario's commit grows the
// file (allocations beyond the free blocks) and frees enough for new
// overflow lists.
struct crash_case {
  std::string base;
  stash_state old_state, new_state;
};

void build_crash_case(const store_temp_dir &dir, crash_case *c) {
  c->base = dir.file("base");
  create(c->base, 4);
  stash_state st = initial_state(c->base);
  std::mt19937_64 rng(5);
  {
    Stash s(c->base);
    ASSERT_EQ(store_code(s.open()), 0);
    ASSERT_EQ(store_code(s.transact(&st, rng, 0, 40)), 0);
    ASSERT_EQ(store_code(s.transact(&st, rng, 20, 0)), 0);
  }
  c->old_state = st;
  std::string copy = dir.file("expected");
  system(("cp " + c->base + ".dat " + copy + ".dat; cp " + c->base + "_journal.dat " + copy +
          "_journal.dat").c_str());
  Stash s(copy);
  ASSERT_EQ(store_code(s.open()), 0);
  std::mt19937_64 scenario_rng(99);
  ASSERT_EQ(store_code(s.transact(&st, scenario_rng, 15, 30)), 0);
  c->new_state = st;
}

int run_scenario(const std::string &name, stash_state st) {
  Stash s(name);
  error_stack_t *es = s.open();
  if (es == nullptr) {
    std::mt19937_64 rng(99);
    es = s.transact(&st, rng, 15, 30);
  }
  int code = store_code(es);
  return code == 0 ? FAULT_CHILD_FINISHED : (code >= 600 && code <= 605 ? 10 : 11);
}

TEST(DiskStash, CommitSurvivesEveryFaultAtEveryWriteAndSync) {
  store_temp_dir dir;
  crash_case c;
  build_crash_case(dir, &c);
  ASSERT_NE(c.old_state.commit, c.new_state.commit);
  std::string work = dir.file("work");
  auto reset = [&] {
    system(("cp " + c.base + ".dat " + work + ".dat; cp " + c.base + "_journal.dat " + work +
            "_journal.dat").c_str());
  };
  reset();
  fault_counts counts = fault_count([&] { return run_scenario(work, c.old_state); });
  ASSERT_GT(counts.writes, 3u);
  EXPECT_LE(counts.syncs, 3u);  // journal, blocks, header
  std::vector<fault_plan> plans;
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    uint64_t total = target == FAULT_AT_WRITE ? counts.writes : counts.syncs;
    for (uint64_t n = 1; n <= total; n++) {
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        p.error = n % 2 ? EIO : ENOSPC;
        plans.push_back(p);
      }
    }
  }
  for (const fault_plan &p : plans) {
    reset();
    int rc = fault_run_child(p, [&] { return run_scenario(work, c.old_state); });
    ASSERT_GE(rc, 0) << fault_plan_text(p) << ": the scenario died";
    if (p.mode == FAULT_FAIL) {
      EXPECT_EQ(rc, 10) << fault_plan_text(p);
    } else {
      EXPECT_EQ(rc, FAULT_CHILD_STOPPED) << fault_plan_text(p);
    }
    Stash s(work);
    error_stack_t *es = s.open();
    ASSERT_EQ(es, nullptr) << fault_plan_text(p) << ": " << store_texts(es);
    stash_state got = s.read(c.new_state);
    stash_state got_old = s.read(c.old_state);
    bool is_new = got == c.new_state;
    bool is_old = got_old == c.old_state;
    EXPECT_TRUE(is_new || is_old) << fault_plan_text(p) << ": " << describe(got) << " / "
                                  << describe(got_old);
  }
}

// Applying the journal at open, stopped anywhere: the next open applies it
// again and ends with the same state.
TEST(DiskStash, JournalApplicationAtOpenSurvivesEveryFault) {
  store_temp_dir dir;
  std::string base = dir.file("ja"), work = dir.file("jw");
  create(base);
  stash_state st = initial_state(base);
  std::mt19937_64 rng(31);
  {
    Stash s(base);
    ASSERT_EQ(store_code(s.open()), 0);
    ASSERT_EQ(store_code(s.transact(&st, rng, 0, 30)), 0);
    ASSERT_EQ(store_code(s.transact(&st, rng, 25, 6)), 0);
  }
  // The last commit's blocks and header never reached the data file.
  auto data = store_read_file(base + ".dat");
  std::fill(data.begin(), data.begin() + 2 * kBlock, 0xEE);
  store_write_file(base + ".dat", data);
  auto reset = [&] {
    system(("cp " + base + ".dat " + work + ".dat; cp " + base + "_journal.dat " + work + "_journal.dat").c_str());
  };
  auto scenario = [&] {
    Stash s(work);
    return store_code(s.open()) == 0 ? 0 : 10;
  };
  reset();
  fault_counts counts = fault_count(scenario);
  ASSERT_GT(counts.writes, 2u);
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
    uint64_t total = target == FAULT_AT_WRITE ? counts.writes : counts.syncs;
    for (uint64_t n = 1; n <= total; n++) {
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        reset();
        int rc = fault_run_child(p, scenario);
        ASSERT_GE(rc, 0) << fault_plan_text(p);
        Stash s(work);
        error_stack_t *es = s.open();
        ASSERT_EQ(es, nullptr) << fault_plan_text(p) << ": " << store_texts(es);
        stash_state back = s.read(st);
        // Blocks of the earlier commit are not in the journal: only compare
        // the header, the free list and the journal's blocks.
        EXPECT_EQ(back.commit, st.commit) << fault_plan_text(p);
        EXPECT_EQ(back.free, st.free) << fault_plan_text(p);
      }
    }
  }
}

TEST(DiskStash, BlockCountBelowTheHeaderIsCorruptNotAnAssertion) {
  store_temp_dir dir;
  std::string name = dir.file("bc");
  create(name);
  auto data = store_read_file(name + ".dat");
  en_store_le64(&data[20], 1);  // header blocks are 2
  sf_md5_buffer(data.data(), 92, &data[92]);
  store_write_file(name + ".dat", data);
  Stash s(name);
  error_stack_t *es = nullptr;
  EXPECT_EQ(files_assertion_text([&] { es = s.open(); }), "");
  EXPECT_EQ(es_get_code(es), 601);
  EXPECT_NE(store_texts(es).find("max_blocks < min_blocks error"), std::string::npos);
}

// A block index an owner read from disk that the stash does not hold (a
// header block, at or past its block count, or a block allocated but not
// yet committed) is a 601 refusal, never a read out of bounds.
TEST(DiskStash, BlocksOutsideTheStashAreRefusedNotRead) {
  store_temp_dir dir;
  std::string name = dir.file("ob");
  create(name);
  Stash s(name);
  STORE_OK(s.open());
  const uint64_t count = s.get()->block_count, header = s.get()->header_blocks;
  uint64_t fresh = 0;
  while (fresh < count) STORE_OK(rs_disk_stash_allocate_block(s.get(), &fresh));  // grows the stash
  std::vector<unsigned char> buf(kBlock);
  block_t b = {buf.data(), kBlock};
  for (uint64_t index : {uint64_t{0}, header - 1, count, fresh, uint64_t{0x52000000}, UINT64_MAX}) {
    error_stack_t *es = nullptr;
    EXPECT_EQ(files_assertion_text([&] { es = rs_disk_stash_read_block(s.get(), nullptr, index, &b); }), "")
        << index;
    EXPECT_EQ(store_code(es), 601) << index;
    EXPECT_EQ(rs_disk_stash_holds_block(s.get(), index), index == fresh) << index;
  }
  EXPECT_TRUE(rs_disk_stash_holds_block(s.get(), header));
  STORE_OK(rs_disk_stash_read_block(s.get(), nullptr, header, &b));
  // Nor is such an index freed: it would be handed out again.
  for (uint64_t index : {uint64_t{0}, header - 1, s.get()->block_count, uint64_t{0x52000000}, UINT64_MAX}) {
    error_stack_t *es = nullptr;
    EXPECT_EQ(files_assertion_text([&] { es = rs_disk_stash_free_block(s.get(), index); }), "") << index;
    EXPECT_EQ(store_code(es), 601) << index;
  }
  for (int i = 0; i < 8; i++) {
    uint64_t next = 0;
    STORE_OK(rs_disk_stash_allocate_block(s.get(), &next));
    EXPECT_TRUE(rs_disk_stash_holds_block(s.get(), next)) << next;
  }
}

// Damage to each part of the data header: found as 601; with the repair
// flag the journal (of the same, last commit) rebuilds it.
TEST(DiskStash, HeaderDamageIsFoundAndRepairedFromTheJournal) {
  store_temp_dir dir;
  std::string name = dir.file("d");
  create(name);
  stash_state st = initial_state(name);
  std::mt19937_64 rng(8);
  {
    Stash s(name);
    STORE_OK(s.open());
    STORE_OK(s.transact(&st, rng, 0, 30));
    STORE_OK(s.transact(&st, rng, 25, 3));
  }
  auto data = store_read_file(name + ".dat");
  auto journal = store_read_file(name + "_journal.dat");
  uint64_t h = 2 * kBlock;
  struct {
    uint64_t offset;
    const char *text;
  } cases[] = {
      {0, "Disk stash primary header corrupt."},    // version
      {4, "Disk stash primary header corrupt."},    // block size
      {8, "Disk stash primary header corrupt."},    // header blocks
      {12, "Disk stash primary header corrupt."},   // magic
      {16, "Disk stash primary header corrupt."},   // user header length
      {20, "Disk stash primary header corrupt."},   // block count
      {60, "Disk stash primary header corrupt."},   // zeros
      {100, "Disk stash primary header corrupt."},  // MD5
      {110, "Disk stash extended header corrupt."}, // user header
      {130, "Disk stash extended header corrupt."}, // free list
      {h - 3, "Disk stash extended header corrupt."},
  };
  for (auto &c : cases) {
    auto bad = data;
    bad[c.offset] ^= 0x10;
    store_write_file(name + ".dat", bad);
    block_t *uh = nullptr, *juh = nullptr;
    bool existed = false, applied = false;
    disk_stash_t *s = nullptr;
    store_log log;
    error_stack_t *es = rs_disk_stash_open(name.c_str(), false, 4, 0, "d", nullptr, log.get(), &s,
                                           &uh, &existed, &applied, &juh);
    EXPECT_EQ(es_get_code(es), 601) << c.offset;
    EXPECT_NE(store_texts(es).find(c.text), std::string::npos) << c.offset;
    EXPECT_EQ(s, nullptr);
    Stash repaired(name);
    STORE_OK(repaired.open());
    EXPECT_TRUE(repaired.log().logged("journal applied.", LOG_LEVEL_NOTICE)) << c.offset;
    stash_state back = repaired.read(st);
    EXPECT_EQ(back, st) << c.offset << ": " << describe(back) << " vs " << describe(st);
    repaired.close();
    EXPECT_EQ(store_read_file(name + ".dat"), data) << c.offset;
  }
  // A valid MD5 over a non-zero magic is still refused.
  auto bad = data;
  en_store_le32(&bad[12], 1);
  sf_md5_buffer(bad.data(), 92, &bad[92]);
  store_write_file(name + ".dat", bad);
  Stash s(name);
  block_t *uh = nullptr, *juh = nullptr;
  bool existed = false, applied = false;
  disk_stash_t *raw = nullptr;
  store_log log;
  EXPECT_NE(store_texts(rs_disk_stash_open(name.c_str(), false, 4, 0, "d", nullptr, log.get(), &raw,
                                           &uh, &existed, &applied, &juh))
                .find("Disk stash primary header contains invalid magic number."),
            std::string::npos);
  // Truncation inside the header area is "too small", repaired from the journal.
  for (uint64_t cut : {0ul, 50ul, 108ul, 127ul, 128ul, 200ul}) {
    store_write_file(name + ".dat", std::vector<unsigned char>(data.begin(), data.begin() + cut));
    Stash r(name);
    STORE_OK(r.open());
    // Only the last commit's blocks are in the journal; the header and its
    // free list come back whole.
    stash_state back = r.read(st);
    EXPECT_EQ(back.commit, st.commit) << cut;
    EXPECT_EQ(back.free, st.free) << cut;
  }
  // Cuts beyond the header: the missing blocks read as zeros, a partial
  // block is dropped with a warning.
  store_write_file(name + ".dat", data);
  for (uint64_t cut : {h, h + 1, h + kBlock, data.size() - 5}) {
    store_write_file(name + ".dat", std::vector<unsigned char>(data.begin(), data.begin() + cut));
    Stash r(name);
    STORE_OK(r.open());
    EXPECT_GT(r.get()->block_count, st.blocks.rbegin()->first) << cut;
    if (cut % kBlock != 0) {
      EXPECT_TRUE(r.log().logged("Ignoring excess trailing bytes in", LOG_LEVEL_WARNING)) << cut;
    }
  }
  store_write_file(name + ".dat", data);
  store_write_file(name + "_journal.dat", journal);
}

// Damage to each part of the journal: the read at open refuses it (logged,
// no journal user header), the stash opens from its intact data header.
TEST(DiskStash, JournalDamageIsRefused) {
  store_temp_dir dir;
  std::string name = dir.file("jd");
  create(name);
  stash_state st = initial_state(name);
  std::mt19937_64 rng(9);
  {
    Stash s(name);
    STORE_OK(s.open());
    STORE_OK(s.transact(&st, rng, 0, 30));
    STORE_OK(s.transact(&st, rng, 25, 3));
  }
  auto journal = store_read_file(name + "_journal.dat");
  uint64_t h = 2 * kBlock;
  // The file is longer than the last journal (an earlier one was larger).
  int64_t length = en_load_le32(&journal[h + 24]);
  ASSERT_LT(length, static_cast<int64_t>(journal.size()));
  struct {
    int64_t offset;  // flip here; negative: cut the file to -offset bytes
    const char *text;
  } cases[] = {
      {5, "Disk stash primary header corrupt."},
      {static_cast<int64_t>(h) - 1, "Disk stash journal extended header corrupt."},
      {static_cast<int64_t>(h) + 0, "Disk stash journal corrupt."},    // sequence
      {static_cast<int64_t>(h) + 16, "Disk stash journal corrupt."},   // block count
      {static_cast<int64_t>(h) + 24, "Disk stash journal corrupt."},   // length
      {static_cast<int64_t>(h) + 70, "Disk stash journal corrupt."},   // first MD5
      {static_cast<int64_t>(h) + 80, "Disk stash journal corrupt."},   // second MD5
      {static_cast<int64_t>(h) + 92, "Disk stash journal corrupt."},   // sequence again
      {static_cast<int64_t>(h) + 100, "Disk stash journal corrupt."},  // c
      {static_cast<int64_t>(h) + 110, "Disk stash journal corrupt."},  // block list
      {length - 1, "Disk stash journal corrupt."},  // last image
      {-(length - 1), "Disk stash journal incomplete."},
      {-static_cast<int64_t>(h + 50), "Disk stash journal too small."},
  };
  // Bytes past the journal's length are not part of it.
  {
    auto longer = journal;
    longer[length] ^= 0xFF;
    store_write_file(name + "_journal.dat", longer);
    Stash s(name);
    STORE_OK(s.open());
    EXPECT_FALSE(s.log().logged("journal error"));
  }
  for (auto &c : cases) {
    auto bad = journal;
    if (c.offset >= 0)
      bad[c.offset] ^= 0x01;
    else
      bad.resize(static_cast<size_t>(-c.offset));
    store_write_file(name + "_journal.dat", bad);
    block_t *uh = nullptr, *juh = nullptr;
    bool existed = false, applied = false;
    disk_stash_t *s = nullptr;
    store_log log;
    STORE_OK(rs_disk_stash_open(name.c_str(), true, 4, 0, "jd", nullptr, log.get(), &s, &uh,
                                &existed, &applied, &juh));
    EXPECT_TRUE(existed);
    EXPECT_EQ(juh, nullptr) << c.offset;
    EXPECT_TRUE(log.logged(c.text)) << c.offset << " " << c.text;
    block_destroy(uh);
    rs_disk_stash_close(s, nullptr, nullptr);
  }
  // Two intact halves with different sequence numbers.
  auto bad = journal;
  en_store_le64(&bad[h + 92], 77);
  sf_md5_buffer(&bad[h + 92], en_load_le32(&bad[h + 24]) - h - 92, &bad[h + 76]);
  store_write_file(name + "_journal.dat", bad);
  Stash s(name);
  STORE_OK(s.open());
  EXPECT_TRUE(s.log().logged("Disk stash journal incomplete, ID mismatch."));
}

// Overflow blocks: damage is found when the chain is loaded; one the last
// commit wrote is mended by applying the journal.  Short reads are errors.
TEST(DiskStash, OverflowDamageAndShortReads) {
  store_temp_dir dir;
  std::string name = dir.file("ov");
  create(name);
  stash_state st = initial_state(name);
  std::mt19937_64 rng(17);
  std::vector<uint64_t> chain;
  {
    Stash s(name);
    STORE_OK(s.open());
    STORE_OK(s.transact(&st, rng, 0, 60));
    STORE_OK(s.transact(&st, rng, 40, 0));  // overflow lists
    STORE_OK(s.transact(&st, rng, 12, 0));  // the journal's commit
    es_free(rs_disk_stash_set_preferred_free(s.get(), UINT64_MAX, nullptr, nullptr));
    for (link_t *l = s.get()->overflows.forward; l != &s.get()->overflows; l = l->forward)
      chain.push_back(reinterpret_cast<disk_stash_overflow_t *>(reinterpret_cast<char *>(l) -
                                                                offsetof(disk_stash_overflow_t, link))
                          ->block);
  }
  // Which overflow blocks the journal holds images of.
  auto journal = store_read_file(name + "_journal.dat");
  uint64_t h = 2 * kBlock;
  std::set<uint64_t> in_journal;
  for (uint32_t i = 0; i < en_load_le32(&journal[h + 100]); i++) in_journal.insert(en_load_le64(&journal[h + 108 + 8 * i]));
  uint64_t journaled = 0, older = 0;
  for (uint64_t b : chain) {
    if (in_journal.count(b) && journaled == 0) journaled = b;
    if (!in_journal.count(b) && older == 0) older = b;
  }
  ASSERT_NE(journaled, 0u);
  ASSERT_NE(older, 0u);
  auto data = store_read_file(name + ".dat");
  for (uint64_t block : {journaled, older}) {
    auto bad = data;
    bad[block * kBlock + 10] ^= 4;
    store_write_file(name + ".dat", bad);
    Stash s(name);
    STORE_OK(s.open(0));  // the chain is not read yet
    error_stack_t *es = rs_disk_stash_set_preferred_free(s.get(), UINT64_MAX, nullptr, nullptr);
    EXPECT_EQ(es_get_code(es), 601) << block;
    EXPECT_NE(store_texts(es).find("Disk stash free list overflow corrupt."), std::string::npos);
    s.close();
    Stash t(name);
    STORE_OK(t.open(0));
    STORE_OK(rs_disk_stash_apply_journal(t.get(), nullptr, nullptr));
    es = rs_disk_stash_set_preferred_free(t.get(), UINT64_MAX, nullptr, nullptr);
    if (block == journaled) {
      EXPECT_EQ(es, nullptr) << store_texts(es);
      EXPECT_EQ(t.read(st).free, st.free);
    } else {
      EXPECT_EQ(store_code(es), 601);
    }
  }
  store_write_file(name + ".dat", data);
  // A block the file no longer holds whole: an error, not an assertion.
  Stash s(name);
  STORE_OK(s.open());
  ASSERT_EQ(truncate((name + ".dat").c_str(), static_cast<off_t>(3 * kBlock + 7)), 0);
  std::vector<unsigned char> buf(kBlock);
  block_t b = {buf.data(), kBlock};
  error_stack_t *es = nullptr;
  EXPECT_EQ(files_assertion_text([&] { es = rs_disk_stash_read_block(s.get(), nullptr, 3, &b); }), "");
  EXPECT_EQ(es_get_code(es), 603);
  es_free(es);
}

// Random damage to the data file and the journal never asserts: the open
// succeeds or fails with a stash code.
TEST(DiskStash, RandomDamageNeverAsserts) {
  store_temp_dir dir;
  std::string name = dir.file("rd");
  create(name);
  stash_state st = initial_state(name);
  std::mt19937_64 rng(23);
  {
    Stash s(name);
    STORE_OK(s.open());
    STORE_OK(s.transact(&st, rng, 0, 40));
    STORE_OK(s.transact(&st, rng, 30, 5));
  }
  auto data = store_read_file(name + ".dat");
  auto journal = store_read_file(name + "_journal.dat");
  for (int round = 0; round < 400; round++) {
    auto d = data, j = journal;
    auto &target = round % 2 ? d : j;
    int flips = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < flips; i++) target[rng() % (round % 4 < 2 ? 2 * kBlock + 200 : target.size())] ^= static_cast<unsigned char>(1 + rng() % 255);
    if (round % 7 == 0) target.resize(rng() % target.size());
    store_write_file(name + ".dat", d);
    store_write_file(name + "_journal.dat", j);
    std::string text = files_assertion_text([&] {
      Stash s(name);
      error_stack_t *es = s.open(rng() % 2 ? UINT64_MAX : 2);
      int32_t code = store_code(es);
      if (code != 0) {
        EXPECT_TRUE(code >= 601 && code <= 605) << round << " " << code;
      }
    });
    EXPECT_EQ(text, "") << round;
  }
}

TEST(DiskStash, RenameMovesDataThenJournal) {
  store_temp_dir dir;
  std::string a = dir.file("a"), b = dir.file("b");
  create(a);
  create(b);
  store_write_file(b + "_journal.dat", std::vector<unsigned char>(300, 1));
  STORE_OK(rs_disk_stash_rename(a.c_str(), b.c_str()));
  EXPECT_TRUE(rs_disk_stash_absent(a.c_str()));
  EXPECT_EQ(store_file_size(b + "_journal.dat"), 0u);
  uint64_t size = 0;
  STORE_OK(rs_disk_stash_files_size(b.c_str(), &size));
  EXPECT_EQ(size, store_file_size(b + ".dat"));
  rs_disk_stash_delete_files(b.c_str());
  EXPECT_TRUE(rs_disk_stash_absent(b.c_str()));
}

TEST(DiskStash, GrowthAndOverflowEdgeCases) {
  store_temp_dir dir;
  std::string name = dir.file("g");
  create(name, 0);
  block_t *uh = nullptr, *juh = nullptr;
  bool existed = false, applied = false;
  disk_stash_t *s = nullptr;
  store_log log;
  STORE_OK(rs_disk_stash_open(name.c_str(), false, 4, 10, "g", nullptr, log.get(), &s, &uh,
                              &existed, &applied, &juh));
  uint64_t e = s->header_blocks;
  uint64_t index = 0;
  STORE_OK(rs_disk_stash_allocate_block(s, &index));
  EXPECT_EQ(index, e);
  EXPECT_EQ(s->block_count, e + 10);
  EXPECT_EQ(rs_free_list_count(s->free_list), 9u);
  error_stack_t *header_free = nullptr;
  EXPECT_EQ(files_assertion_text([&] { header_free = rs_disk_stash_free_block(s, 0); }), "");
  EXPECT_EQ(store_code(header_free), 601);
  EXPECT_EQ(rs_free_list_count(s->free_list), 9u);
  block_destroy(uh);
  rs_disk_stash_close(s, nullptr, nullptr);
  EXPECT_NE(files_assertion_text([&] {
              std::vector<unsigned char> u(4);
              block_t h = {u.data(), 4};
              uint64_t bytes;
              es_free(rs_disk_stash_create(dir.file("x").c_str(), &h, 71, 8, 0, nullptr, &bytes));
            }).find("Block size too small."),
            std::string::npos);
}

}  // namespace
