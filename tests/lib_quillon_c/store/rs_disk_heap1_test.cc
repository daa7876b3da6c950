// rs_disk_heap1: layouts against Python's struct and hashlib, the free-list
// rules, data lists against a std::map model with verification after every
// operation, every write and sync of each kind of change failed, stopped or
// cut by a power loss, and damage to every structure found and repaired.
#include "lib_quillon_c/store/rs_disk_heap1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include <sys/stat.h>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/store/rs_disk_heap1_internal.h"
#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"
#include "lib_quillon_c/text/block.h"

namespace {

using bytes_t = std::vector<unsigned char>;
using chain_t = std::vector<bytes_t>;

const uint32_t kS = 256;

disk_heap1_settings_t settings(uint32_t growth = 32, uint32_t free_blocks = 2) {
  disk_heap1_settings_t s = {growth, free_blocks, 0, 0, 0};
  return s;
}

bytes_t random_bytes(std::mt19937_64 &rng, size_t n, unsigned char tag) {
  bytes_t b(n);
  for (auto &x : b) x = static_cast<unsigned char>(rng());
  if (n > 0) b[0] = tag;
  return b;
}


class Heap {
 public:
  explicit Heap(std::string path) : path_(std::move(path)) {}
  ~Heap() { close(); }
  error_stack_t *create(uint32_t growth = 32, uint32_t free_blocks = 2) {
    disk_heap1_settings_t st = settings(growth, free_blocks);
    uint64_t end = 0;
    return rs_disk_heap1_create(path_.c_str(), nullptr, kS, &st, log_.get(), &end);
  }
  error_stack_t *open() {
    disk_heap1_settings_t st = settings(0, 2);
    return rs_disk_heap1_open(&h_, "test heap", &st, nullptr, log_.get(), path_.c_str());
  }
  error_stack_t *close() {
    error_stack_t *es = h_ != nullptr ? rs_disk_heap1_close(h_, log_.get()) : nullptr;
    h_ = nullptr;
    return es;
  }
  error_stack_t *store(const bytes_t &b, uint64_t *a, uint64_t link = 0) {
    return rs_disk_heap1_store(h_, log_.get(), b.data(), b.size(), link, a);
  }
  int32_t read(uint64_t a, bytes_t *out, uint64_t *link = nullptr) {
    void *data = nullptr;
    uint64_t n = 0, l = 0;
    int32_t code = store_code(rs_disk_heap1_read(h_, log_.get(), a, &data, &n, &l));
    if (code == 0) out->assign(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + n);
    mem_free(data);
    if (link != nullptr) *link = l;
    return code;
  }
  // Every chain found by scanning the file, read whole; *refused counts the
  // heads whose chain does not read.
  std::vector<chain_t> chains(int *refused) {
    *refused = 0;
    std::vector<chain_t> out;
    array_t *found = array_new(sizeof(uint64_t));
    for (uint64_t at = DISK_HEAP1_HEADER_BYTES; at < h_->end; at += 1000ull * kS)
      es_free(rs_disk_heap1_scan(h_->file, nullptr, h_->end, at, 1000, kS, false, nullptr, found));
    for (uint64_t i = 0; i < array_count(found); i++) {
      chain_t chain;
      uint64_t a = *static_cast<uint64_t *>(array_get(found, i));
      bool ok = true;
      for (int n = 0; a != 0 && n < 1000; n++) {
        bytes_t b;
        uint64_t link = 0;
        if (read(a, &b, &link) != 0) {
          ok = false;
          break;
        }
        chain.push_back(b);
        a = link;
      }
      if (ok)
        out.push_back(chain);
      else
        ++*refused;
    }
    array_free(found);
    return out;
  }
  // Drops the heap without writing anything.
  void forget() {
    if (h_ != nullptr) es_free(rs_disk_heap1_free(h_));
    h_ = nullptr;
  }
  disk_heap1_t *get() { return h_; }
  store_log &log() { return log_; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  disk_heap1_t *h_ = nullptr;
  store_log log_;
};

// The current free list and every older one on disk: sorted, merged (no
// touching neighbours), disjoint from each other; returns all free blocks.
std::map<uint64_t, uint32_t> check_free_lists(disk_heap1_t *h) {
  std::map<uint64_t, uint32_t> all;
  auto add = [&](const disk_heap1_free_entry_t *e, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      if (i > 0) {
        EXPECT_GT(e[i].address, e[i - 1].address + uint64_t(e[i - 1].blocks) * kS) << "merged and sorted";
      }
      EXPECT_TRUE(all.emplace(e[i].address, e[i].blocks).second);
    }
  };
  add(h->free_list.entries, h->free_list.count);
  heap_io_t io = heap_io(h);
  for (uint64_t f = h->free_list.next; f != 0;) {
    disk_heap1_free_list_t l = {nullptr, 0, 0, 0, 0, 0};
    error_stack_t *es = heap_read_free_list(io, f, &l);
    EXPECT_EQ(es, nullptr) << store_texts(es);
    if (es != nullptr) break;
    add(l.entries, l.count);
    f = l.next;
    mem_free(l.entries);
  }
  uint64_t end = 0;
  for (auto &e : all) {
    EXPECT_GE(e.first, end) << "disjoint";
    end = e.first + uint64_t(e.second) * kS;
  }
  EXPECT_LE(end, h->end);
  return all;
}

// Blocks that no free list holds (entries or own spans) and no chain found
// by scanning uses: space lost for good.
uint64_t lost_blocks(disk_heap1_t *h) {
  uint64_t held = 0;
  for (auto &e : check_free_lists(h)) held += e.second;
  heap_io_t io = heap_io(h);
  for (uint64_t f = h->free_list_address; f != 0;) {
    disk_heap1_free_list_t l = {nullptr, 0, 0, 0, 0, 0};
    error_stack_t *es = heap_read_free_list(io, f, &l);
    EXPECT_EQ(es, nullptr) << store_texts(es);
    if (es != nullptr) return UINT64_MAX;
    held += l.blocks;
    f = l.next;
    mem_free(l.entries);
  }
  array_t *found = array_new(sizeof(uint64_t));
  for (uint64_t at = DISK_HEAP1_HEADER_BYTES; at < h->end; at += 1000ull * kS)
    es_free(rs_disk_heap1_scan(h->file, nullptr, h->end, at, 1000, kS, false, nullptr, found));
  for (uint64_t i = 0; i < array_count(found); i++) {
    for (uint64_t a = *static_cast<uint64_t *>(array_get(found, i)); a != 0;) {
      bytes_t data;
      bool head = false;
      std::vector<heap_extent_t> spans;
      error_stack_t *es = heap_read_list(io, a, &data, &a, &head, &spans);
      EXPECT_EQ(es, nullptr) << store_texts(es);
      es_free(es);
      for (auto &x : spans) held += x.blocks;
      if (es != nullptr) break;
    }
  }
  array_free(found);
  const uint64_t blocks = (h->end - DISK_HEAP1_HEADER_BYTES) / kS;
  EXPECT_LE(held, blocks) << "a block held twice";
  return blocks - held;
}

TEST(DiskHeap, HeaderAndDataListLayoutMatchPythonStruct) {
  store_temp_dir dir;
  Heap heap(dir.file("h"));
  STORE_OK(heap.create());
  STORE_OK(heap.open());
  std::mt19937_64 rng(1);
  bytes_t data = random_bytes(rng, 600, 7);  // first span: 176 + 248 + 248 > 600: 3 blocks
  uint64_t a = 0;
  STORE_OK(heap.store(data, &a));
  store_write_file(dir.file("data"), data);
  STORE_OK(heap.close());
  std::string p =
      "import struct,hashlib; b=open('" + heap.path() + "','rb').read(); d=open('" +
      dir.file("data") + "','rb').read(); "
      "h=struct.unpack_from('>IIIIQQQQQQQQQI',b); "
      "ok=h[0]==0xa6c7526f and h[1]==2 and h[2]==256 and h[3]==32 and h[4]==len(b)==124+32*256 and "
      "h[5]==" + std::to_string(a) + " and h[8]==1 and h[9]==0 and h[10]==600 and h[13]==0x30eff921 and "
      "b[92:108]==bytes(16) and hashlib.md5(b[:108]).digest()==b[108:124]; "
      "a=" + std::to_string(a) + "; sp=struct.unpack_from('>IQIIII',b,a); "
      "dl=struct.unpack_from('>IIIIQ16sI',b,a+28); "
      "ok=ok and sp==(0x6c5009a2,0,1,600,3,0x701cae0f) and dl==(0x09ab81fe,256,1,600,0,hashlib.md5(d).digest(),0x1f234ab9); "
      "p1=struct.unpack_from('>I',b,a+72)[0]; t1=struct.unpack_from('>I',b,a+76+176)[0]; "
      "ok=ok and p1==0x3f918e56 and t1==0x701cae0f and b[a+76:a+76+176]==d[:176]; "
      "q=a+256; ok=ok and struct.unpack_from('>I',b,q)[0]==0x3f918e56 and b[q+4:q+252]==d[176:424] and "
      "struct.unpack_from('>I',b,q+252)[0]==0x701cae0f; "
      "r=a+512; ok=ok and b[r+4:r+180]==d[424:] and struct.unpack_from('>I',b,r+180)[0]==0x701cae0f and "
      "b[r+184:r+256]==bytes(72); "
      "fl=h[6]; c,nb,nx=struct.unpack_from('>IIQ',b,fl+32); m=fl+32+16+12*c; "
      "ok=ok and struct.unpack_from('>IQIIII',b,fl)==(0x6c5009a2,0,0xffffffff,2*248-28,2,0x701cae0f) and "
      "nb==2 and nx==0 and c>=1 and hashlib.md5(b[fl+32:m]).digest()==b[m:m+16]; "
      "print(ok)";
  EXPECT_TRUE(store_python_true(p));
}

TEST(DiskHeap, BlockCapacities) {
  EXPECT_EQ(rs_disk_heap1_blocks_for(4096, 4016, true), 1u);
  EXPECT_EQ(rs_disk_heap1_blocks_for(4096, 4017, true), 2u);
  EXPECT_EQ(rs_disk_heap1_blocks_for(4096, 4060, false), 1u);
  EXPECT_EQ(rs_disk_heap1_blocks_for(4096, 4061, false), 2u);
  EXPECT_EQ(rs_disk_heap1_blocks_for(84, 4, true), 1u);
  EXPECT_EQ(rs_disk_heap1_blocks_for(84, 4 + 76, true), 2u);
  EXPECT_EQ(rs_disk_heap1_blocks_for(84, 4 + 77, true), 3u);
  store_temp_dir dir;
  uint64_t end = 0;
  for (uint32_t s : {83u, 86u}) {
    EXPECT_NE(files_assertion_text([&] {
                es_free(rs_disk_heap1_create(dir.file("x").c_str(), nullptr, s, nullptr, nullptr, &end));
              }),
              "")
        << s;
  }
}

TEST(DiskHeap, FreeListMergesAndRefusesOverlaps) {
  store_temp_dir dir;
  Heap heap(dir.file("f"));
  STORE_OK(heap.create(64, 2));
  STORE_OK(heap.open());
  disk_heap1_t *h = heap.get();
  uint64_t base = h->free_list.entries[0].address;
  // Take everything, then give back 3, 5 and 8 block spans with gaps.
  uint64_t a = 0;
  uint32_t got = 0;
  STORE_OK(rs_disk_heap1_allocate(h, nullptr, h->free_list.entries[0].blocks, &a, &got));
  ASSERT_EQ(h->free_list.count, 0u);
  STORE_OK(rs_disk_heap1_add_free_span(h, nullptr, base, 3));
  STORE_OK(rs_disk_heap1_add_free_span(h, nullptr, base + 4 * kS, 5));
  STORE_OK(rs_disk_heap1_add_free_span(h, nullptr, base + 10 * kS, 8));
  EXPECT_EQ(store_texts(rs_disk_heap1_add_free_span(h, nullptr, base + 2 * kS, 2)),
            "Overlapping spans in disk heap free list.");
  ASSERT_EQ(h->free_list.count, 3u);
  STORE_OK(rs_disk_heap1_allocate(h, nullptr, 5, &a, &got));
  EXPECT_EQ(a, base + 4 * kS);
  EXPECT_EQ(got, 5u);
  STORE_OK(rs_disk_heap1_allocate(h, nullptr, 6, &a, &got));
  EXPECT_EQ(a, base + 10 * kS);
  EXPECT_EQ(got, 6u);
  STORE_OK(rs_disk_heap1_allocate(h, nullptr, 9, &a, &got));
  EXPECT_EQ(a, base);  // the largest: 3 blocks
  EXPECT_EQ(got, 3u);
  // A span that touches both neighbours joins them into one entry.
  ASSERT_EQ(h->free_list.count, 1u);  // the last 2 blocks of the 8
  STORE_OK(rs_disk_heap1_add_free_span(h, nullptr, base + 10 * kS, 6));
  ASSERT_EQ(h->free_list.count, 1u);
  STORE_OK(rs_disk_heap1_add_free_span(h, nullptr, base, 4));
  ASSERT_EQ(h->free_list.count, 2u);
  STORE_OK(rs_disk_heap1_add_free_span(h, nullptr, base + 4 * kS, 6));
  ASSERT_EQ(h->free_list.count, 1u);
  EXPECT_EQ(h->free_list.entries[0].address, base);
  EXPECT_EQ(h->free_list.entries[0].blocks, 18u);
}

// An overwrite that cannot fill one of the old spans is refused before it
// writes anything: the list and its neighbours read back unchanged.
TEST(DiskHeap, RefusedOverwriteLeavesTheListWhole) {
  store_temp_dir dir;
  Heap heap(dir.file("o"));
  STORE_OK(heap.create(64, 2));
  STORE_OK(heap.open());
  std::mt19937_64 rng(5);
  // Holes of 3 blocks between small lists, so a long list takes several spans.
  std::vector<uint64_t> small, holes;
  for (int i = 0; i < 8; i++) {
    uint64_t a = 0;
    STORE_OK(heap.store(random_bytes(rng, 600, 1), &a));  // 3 blocks
    holes.push_back(a);
    STORE_OK(heap.store(random_bytes(rng, 10, 2), &a));
    small.push_back(a);
  }
  // The rest of the free space goes, so that only the holes are left.
  uint64_t rest = 0;
  uint32_t granted = 0;
  STORE_OK(rs_disk_heap1_allocate(heap.get(), nullptr, UINT32_MAX, &rest, &granted));
  for (uint64_t a : holes) STORE_OK(rs_disk_heap1_delete(heap.get(), nullptr, a));
  bytes_t long_list = random_bytes(rng, 2000, 3);
  uint64_t target = 0;
  STORE_OK(heap.store(long_list, &target));
  heap_span_t first, second;
  STORE_OK(heap_read_span(heap_io(heap.get()), target, 122, &first));
  ASSERT_GT(first.spans, 2u);
  STORE_OK(heap_read_span(heap_io(heap.get()), first.next, 122, &second));
  heap_span_t third;
  STORE_OK(heap_read_span(heap_io(heap.get()), second.next, 122, &third));
  ASSERT_GT(third.blocks, 1u);
  // Enough for two spans and one byte of the third: its other blocks would
  // stay empty, and the second span must not have been rewritten by then.
  bytes_t shorter(heap_span_capacity(kS, first.blocks, true) + heap_span_capacity(kS, second.blocks, false) + 1, 9);
  error_stack_t *es = rs_disk_heap1_overwrite(heap.get(), nullptr, target, shorter.data(), shorter.size(), true);
  EXPECT_EQ(es_get_code(es), 161);
  EXPECT_NE(store_texts(es).find("Too little data during overwrite"), std::string::npos);
  bytes_t back;
  ASSERT_EQ(heap.read(target, &back), 0);
  EXPECT_EQ(back, long_list);
  STORE_OK(rs_disk_heap1_verify(heap.get(), false, false, heap.log().get()));
  // One that fills every old span exactly works.
  bytes_t same(long_list.size(), 4);
  STORE_OK(rs_disk_heap1_overwrite(heap.get(), nullptr, target, same.data(), same.size(), true));
  ASSERT_EQ(heap.read(target, &back), 0);
  EXPECT_EQ(back, same);
}

// Random stores, appends, overwrites and deletes against a map of chains;
// after every operation each chain reads back, the free lists hold, and
// verification passes.
// A data list longer than several growth steps: the spans the store takes
// from the heap's new ends are written and read back, also after a reopen.
TEST(DiskHeap, ListsLongerThanAGrowthStep) {
  store_temp_dir dir;
  Heap heap(dir.file("g"));
  STORE_OK(heap.create(2, 2));
  STORE_OK(heap.open());
  std::mt19937_64 rng(5);
  std::map<uint64_t, bytes_t> model;
  for (size_t n : {700u, 5000u, 20000u, 300u, 64000u}) {
    SCOPED_TRACE(n);
    bytes_t data = random_bytes(rng, n, static_cast<unsigned char>(n));
    uint64_t a = 0;
    STORE_OK(heap.store(data, &a));
    model[a] = data;
  }
  for (int pass = 0; pass < 2; pass++) {
    for (const auto &m : model) {
      bytes_t back;
      EXPECT_EQ(heap.read(m.first, &back), 0);
      EXPECT_TRUE(back == m.second);
    }
    STORE_OK(heap.close());
    STORE_OK(heap.open());
  }
}

// Allocated bytes of a file (stat's blocks).
uint64_t allocated(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// Freed spans give their space back once released, an entry once only
// (released again after a later free merges into it); the reserved bytes of
// the create stay; what is kept reads back, the heap verifies and the
// released space is handed out and written again, also after a reopen.
TEST(DiskHeap, ReleasedFreeSpansGiveTheirSpaceBackAndAreUsedAgain) {
  store_temp_dir dir;
  Heap heap(dir.file("r"));
  STORE_OK(heap.create(64, 4));
  STORE_OK(heap.open());
  std::mt19937_64 rng(9);
  std::map<uint64_t, bytes_t> kept, gone;
  uint64_t between = 0;  // a kept list with freed ones on both sides
  for (int i = 0; i < 24; i++) {
    bytes_t data = random_bytes(rng, 20000, static_cast<unsigned char>(i));
    uint64_t a = 0;
    STORE_OK(heap.store(data, &a));
    (i % 3 == 0 ? kept : gone)[a] = data;
    if (i == 12) between = a;
  }
  STORE_OK(rs_disk_heap1_sync(heap.get(), nullptr));
  const uint64_t full = allocated(heap.path());
  for (const auto &g : gone) STORE_OK(rs_disk_heap1_delete(heap.get(), nullptr, g.first));
  STORE_OK(rs_disk_heap1_sync(heap.get(), nullptr));
  EXPECT_EQ(allocated(heap.path()), full) << "nothing goes before the release";
  STORE_OK(rs_disk_heap1_release_free(heap.get()));
  const uint64_t released = allocated(heap.path());
  printf("heap allocated %llu -> %llu bytes after deleting %zu of %zu lists of 20000 bytes\n",
         (unsigned long long)full, (unsigned long long)released, gone.size(), gone.size() + kept.size());
  EXPECT_LE(released + gone.size() * 16384, full);
  for (uint32_t i = 0; i < heap.get()->free_list.count; i++) EXPECT_EQ(heap.get()->free_list.entries[i].released, 1);
  STORE_OK(rs_disk_heap1_verify(heap.get(), false, false, nullptr));
  for (const auto &k : kept) {
    bytes_t back;
    EXPECT_EQ(heap.read(k.first, &back), 0);
    EXPECT_TRUE(back == k.second);
  }
  // Stores into the released space, a delete that merges into a released
  // entry, and a second release.
  for (int i = 0; i < 4; i++) {
    bytes_t data = random_bytes(rng, 20000, static_cast<unsigned char>(100 + i));
    uint64_t a = 0;
    STORE_OK(heap.store(data, &a));
    kept[a] = data;
  }
  STORE_OK(rs_disk_heap1_sync(heap.get(), nullptr));
  const uint64_t refilled = allocated(heap.path());
  STORE_OK(rs_disk_heap1_delete(heap.get(), nullptr, between));
  kept.erase(between);
  STORE_OK(rs_disk_heap1_sync(heap.get(), nullptr));
  STORE_OK(rs_disk_heap1_release_free(heap.get()));
  EXPECT_LE(allocated(heap.path()) + 16384, refilled);
  for (uint32_t i = 0; i < heap.get()->free_list.count; i++) EXPECT_EQ(heap.get()->free_list.entries[i].released, 1);
  STORE_OK(heap.close());
  STORE_OK(heap.open());
  STORE_OK(rs_disk_heap1_verify(heap.get(), false, false, nullptr));
  for (const auto &k : kept) {
    bytes_t back;
    EXPECT_EQ(heap.read(k.first, &back), 0);
    EXPECT_TRUE(back == k.second);
  }
  STORE_OK(heap.close());

  // With a reservation at create, the reserved bytes stay allocated.
  Heap reserved(dir.file("v"));
  disk_heap1_settings_t st = settings(64, 4);
  st.min_allocation = 1 << 20;
  uint64_t end = 0;
  STORE_OK(rs_disk_heap1_create(reserved.path().c_str(), nullptr, kS, &st, nullptr, &end));
  disk_heap1_t *h = nullptr;
  STORE_OK(rs_disk_heap1_open(&h, "reserved heap", &st, nullptr, nullptr, reserved.path().c_str()));
  std::vector<uint64_t> lists;
  for (int i = 0; i < 8; i++) {
    bytes_t data = random_bytes(rng, 20000, static_cast<unsigned char>(i));
    uint64_t a = 0;
    STORE_OK(rs_disk_heap1_store(h, nullptr, data.data(), data.size(), 0, &a));
    lists.push_back(a);
  }
  STORE_OK(rs_disk_heap1_sync(h, nullptr));
  const uint64_t before = allocated(reserved.path());
  for (uint64_t a : lists) STORE_OK(rs_disk_heap1_delete(h, nullptr, a));
  STORE_OK(rs_disk_heap1_sync(h, nullptr));
  STORE_OK(rs_disk_heap1_release_free(h));
  EXPECT_EQ(allocated(reserved.path()), before);
  STORE_OK(rs_disk_heap1_close(h, nullptr));
}

TEST(DiskHeap, RandomDataListsMatchTheModel) {
  store_temp_dir dir;
  Heap heap(dir.file("m"));
  STORE_OK(heap.create(32, 2));
  STORE_OK(heap.open());
  std::mt19937_64 rng(21);
  std::map<uint64_t, chain_t> model;  // head address -> data lists
  std::map<uint64_t, uint64_t> tail;  // head -> address of its last list
  for (int step = 0; step < 400; step++) {
    int op = static_cast<int>(rng() % 6);
    size_t n = rng() % 3 == 0 ? rng() % 3000 : rng() % 300;
    bytes_t data = random_bytes(rng, n, static_cast<unsigned char>(step));
    std::vector<uint64_t> heads;
    for (auto &c : model) heads.push_back(c.first);
    uint64_t pick = heads.empty() ? 0 : heads[rng() % heads.size()];
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    if (op <= 1 || heads.empty()) {
      uint64_t a = 0;
      STORE_OK(heap.store(data, &a));
      model[a] = {data};
      tail[a] = a;
    } else if (op == 2) {
      uint64_t last = tail[pick];
      STORE_OK(rs_disk_heap1_append(heap.get(), nullptr, &last, data.data(), data.size()));
      model[pick].push_back(data);
      tail[pick] = last;
    } else if (op == 3) {
      error_stack_t *es = rs_disk_heap1_overwrite(heap.get(), nullptr, pick, data.data(), data.size(), true);
      if (es == nullptr) {
        model[pick][0] = data;
      } else {
        // Refused before anything was written.
        EXPECT_EQ(es_get_code(es), 161);
        EXPECT_NE(store_texts(es).find("Too little data during overwrite"), std::string::npos);
      }
    } else if (op == 4) {
      bool freed = false;
      STORE_OK(rs_disk_heap1_delete_chain(heap.get(), nullptr, pick, &freed));
      EXPECT_TRUE(freed);
      model.erase(pick);
      tail.erase(pick);
    } else {
      int k = 1 + static_cast<int>(rng() % 4);
      array_t *blocks = array_new(sizeof(block_t));
      array_t *addresses = array_new(sizeof(uint64_t));
      std::vector<bytes_t> keep;
      for (int i = 0; i < k; i++) keep.push_back(random_bytes(rng, rng() % 700, static_cast<unsigned char>(i)));
      for (auto &b : keep) {
        block_t blk = {b.empty() ? nullptr : b.data(), b.size()};
        array_append(blocks, &blk);
      }
      array_set_count_exact(addresses, k);
      STORE_OK(rs_disk_heap1_store_array(heap.get(), nullptr, blocks, addresses));
      uint64_t head = *static_cast<uint64_t *>(array_get(addresses, 0));
      model[head] = keep;
      tail[head] = *static_cast<uint64_t *>(array_get(addresses, k - 1));
      array_free(blocks);
      array_free(addresses);
    }
    for (auto &c : model) {
      uint64_t a = c.first;
      for (const bytes_t &want : c.second) {
        bytes_t got;
        uint64_t link = 0;
        ASSERT_EQ(heap.read(a, &got, &link), 0);
        ASSERT_EQ(got, want);
        a = link;
      }
      ASSERT_EQ(a, 0u);
    }
    EXPECT_EQ(heap.get()->head_lists, model.size());
    EXPECT_EQ(lost_blocks(heap.get()), 0u);
    error_stack_t *es = rs_disk_heap1_verify(heap.get(), false, false, heap.log().get());
    ASSERT_EQ(es, nullptr) << store_texts(es);
    if (step % 25 == 12) {
      // A stop: nothing more is written; the verify of the unclean open
      // gives back what the frees since the list last went out held.
      heap.forget();
      STORE_OK(heap.open());
      STORE_OK(rs_disk_heap1_verify(heap.get(), false, false, heap.log().get()));
      EXPECT_EQ(lost_blocks(heap.get()), 0u);
    }
    if (step % 50 == 49) {
      STORE_OK(heap.close());
      STORE_OK(heap.open());
      // The current list's span on disk: its data fills the span, zero
      // after the entries' MD5 (the list is rewritten in part).
      heap_span_t span;
      STORE_OK(heap_read_span(heap_io(heap.get()), heap.get()->free_list_address, 121, &span));
      uint64_t used = 16 + 12ull * en_load_be32(span.data.data()) + 16;
      ASSERT_EQ(span.data.size(), 2u * (kS - 8) - 28);
      EXPECT_TRUE(std::all_of(span.data.begin() + used, span.data.end(), [](unsigned char c) { return c == 0; }));
    }
  }
}

// A heap with several chains; each scenario changes one of them.
struct heap_case {
  std::string name;
  std::function<error_stack_t *(Heap &, const std::map<uint64_t, chain_t> &, uint64_t target)> run;
  // Acceptable contents of the touched chain after the change (empty: absent).
  std::function<std::vector<chain_t>(const chain_t &old)> outcomes;
  bool creates;  // the change makes a new chain (target is 0)
};

bytes_t payload(int i, size_t n) {
  std::mt19937_64 rng(1000 + i);
  return random_bytes(rng, n, static_cast<unsigned char>(i));
}

std::vector<chain_t> all_chains_after_repair(Heap &damaged, store_temp_dir &dir, int *refused,
                                             bool *repaired) {
  *repaired = false;
  error_stack_t *es = damaged.open();
  if (es == nullptr) {
    es = rs_disk_heap1_verify(damaged.get(), false, false, damaged.log().get());
    if (es == nullptr) {
      // No stop loses space: what a change took or gave back and the disk's
      // free list never heard of is free again.
      EXPECT_EQ(lost_blocks(damaged.get()), 0u);
      auto chains = damaged.chains(refused);
      es_free(damaged.close());
      return chains;
    }
    damaged.forget();
    es_free(es);
  } else {
    es_free(es);
  }
  *repaired = true;
  Heap fresh(dir.file("repaired"));
  es_free(fresh.create());
  es_free(fresh.open());
  es = rs_disk_heap1_repair(damaged.path().c_str(), fresh.get(), kS, false, fresh.log().get());
  EXPECT_EQ(es, nullptr) << store_texts(es);
  es = rs_disk_heap1_verify(fresh.get(), false, false, fresh.log().get());
  EXPECT_EQ(es, nullptr) << store_texts(es);
  auto chains = fresh.chains(refused);
  return chains;
}

TEST(DiskHeap, ChangesSurviveEveryFaultAtEveryWriteAndSync) {
  store_temp_dir dir;
  std::string base = dir.file("base"), work = dir.file("work");
  std::map<uint64_t, chain_t> chains;
  std::vector<uint64_t> heads;
  {
    Heap heap(base);
    ASSERT_EQ(store_code(heap.create(16, 2)), 0);
    ASSERT_EQ(store_code(heap.open()), 0);
    for (int i = 0; i < 6; i++) {
      uint64_t a = 0;
      bytes_t d = payload(i, 100 + 400 * i);
      ASSERT_EQ(store_code(heap.store(d, &a)), 0);
      chains[a] = {d};
      heads.push_back(a);
      if (i % 2 == 0) {
        uint64_t last = a;
        bytes_t more = payload(100 + i, 300);
        ASSERT_EQ(store_code(rs_disk_heap1_append(heap.get(), nullptr, &last, more.data(), more.size())), 0);
        chains[a].push_back(more);
      }
    }
    // Free space in the middle, so later stores take pieces of it.
    bool freed = false;
    ASSERT_EQ(store_code(rs_disk_heap1_delete_chain(heap.get(), nullptr, heads[1], &freed)), 0);
    chains.erase(heads[1]);
    ASSERT_EQ(store_code(heap.close()), 0);
  }
  bytes_t big = payload(50, 6000);   // needs growth beyond the free space
  {
    Heap heap(base);
    ASSERT_EQ(store_code(heap.open()), 0);
    uint64_t free_blocks = 0;
    for (auto &e : check_free_lists(heap.get())) free_blocks += e.second;
    ASSERT_LT(free_blocks, rs_disk_heap1_blocks_for(kS, big.size(), true));
    heap.forget();
  }
  bytes_t mid = payload(51, 900);
  std::vector<heap_case> cases = {
      {"store with growth",
       [&](Heap &h, const std::map<uint64_t, chain_t> &, uint64_t) {
         uint64_t a = 0;
         return h.store(big, &a);
       },
       [&](const chain_t &) { return std::vector<chain_t>{{big}}; }, true},
      {"append",
       [&](Heap &h, const std::map<uint64_t, chain_t> &, uint64_t t) {
         uint64_t last = t;
         return rs_disk_heap1_append(h.get(), nullptr, &last, mid.data(), mid.size());
       },
       [&](const chain_t &old) {
         chain_t grown = old;
         grown.push_back(mid);
         return std::vector<chain_t>{old, grown};
       },
       false},
      {"overwrite",
       [&](Heap &h, const std::map<uint64_t, chain_t> &, uint64_t t) {
         bytes_t d = payload(3, 1000);  // the same spans as the old 1300 bytes? no: 1300 -> 6 blocks
         d.resize(1300);
         d[5] ^= 0xFF;
         return rs_disk_heap1_overwrite(h.get(), nullptr, t, d.data(), d.size(), true);
       },
       [&](const chain_t &old) {
         chain_t now = old;
         bytes_t d = payload(3, 1000);
         d.resize(1300);
         d[5] ^= 0xFF;
         now[0] = d;
         return std::vector<chain_t>{old, now};
       },
       false},
      {"delete_chain",
       [&](Heap &h, const std::map<uint64_t, chain_t> &, uint64_t t) {
         bool freed = false;
         return rs_disk_heap1_delete_chain(h.get(), nullptr, t, &freed);
       },
       [&](const chain_t &old) { return std::vector<chain_t>{old, {}}; }, false},
      {"store_array",
       [&](Heap &h, const std::map<uint64_t, chain_t> &, uint64_t) {
         array_t *blocks = array_new(sizeof(block_t));
         array_t *addresses = array_new(sizeof(uint64_t));
         for (const bytes_t *b : {&mid, &big, &mid}) {
           block_t blk = {const_cast<unsigned char *>(b->data()), b->size()};
           array_append(blocks, &blk);
         }
         array_set_count_exact(addresses, 3);
         error_stack_t *es = rs_disk_heap1_store_array(h.get(), nullptr, blocks, addresses);
         array_free(blocks);
         array_free(addresses);
         return es;
       },
       [&](const chain_t &) { return std::vector<chain_t>{{mid, big, mid}}; }, true},
  };
  for (const heap_case &c : cases) {
    uint64_t target = c.creates ? 0 : heads[3];
    chain_t old = c.creates ? chain_t{} : chains[target];
    auto scenario = [&] {
      Heap h(work);
      error_stack_t *es = h.open();
      if (es == nullptr) es = c.run(h, chains, target);
      if (es == nullptr) es = rs_disk_heap1_sync(h.get(), nullptr);
      if (es == nullptr) es = h.close();
      int code = store_code(es);
      return code == 0 ? 0 : 10;
    };
    auto reset = [&] { system(("cp " + base + " " + work).c_str()); };
    reset();
    fault_counts counts = fault_count(scenario);
    ASSERT_GT(counts.writes, 2u) << c.name;
    for (fault_target target_kind : {FAULT_AT_WRITE, FAULT_AT_SYNC}) {
      uint64_t total = target_kind == FAULT_AT_WRITE ? counts.writes : counts.syncs;
      for (uint64_t n = 1; n <= total; n++) {
        for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
          fault_plan p;
          p.mode = mode;
          p.target = target_kind;
          p.n = n;
          p.error = n % 2 ? EIO : ENOSPC;
          reset();
          int rc = fault_run_child(p, scenario);
          std::string what = c.name + ": " + fault_plan_text(p);
          ASSERT_GE(rc, 0) << what << ": the scenario died";
          Heap damaged(work);
          int refused = 0;
          bool repaired = false;
          std::vector<chain_t> found = all_chains_after_repair(damaged, dir, &refused, &repaired);
          // Every untouched chain is there exactly once.
          std::vector<chain_t> rest = found;
          for (auto &x : chains) {
            if (x.first == target) continue;
            auto it = std::find(rest.begin(), rest.end(), x.second);
            ASSERT_NE(it, rest.end()) << what << ": lost an untouched chain";
            rest.erase(it);
          }
          // The touched one: old, new, absent, or refused.
          EXPECT_LE(rest.size() + refused, 1u) << what;
          std::vector<chain_t> allowed = c.outcomes(old);
          for (auto &x : rest)
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), x), allowed.end())
                << what << ": other data (" << x.size() << " lists)";
          system(("rm -f " + dir.file("repaired")).c_str());
        }
      }
    }
  }
}

class HeapDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("d");
    Heap heap(path_);
    ASSERT_EQ(store_code(heap.create(32, 2)), 0);
    ASSERT_EQ(store_code(heap.open()), 0);
    for (int i = 0; i < 5; i++) {
      uint64_t a = 0;
      bytes_t d = payload(i, 200 + 300 * i);
      ASSERT_EQ(store_code(heap.store(d, &a)), 0);
      heads_.push_back(a);
      chains_.push_back({d});
      uint64_t last = a;
      bytes_t more = payload(10 + i, 500);
      ASSERT_EQ(store_code(rs_disk_heap1_append(heap.get(), nullptr, &last, more.data(), more.size())), 0);
      chains_.back().push_back(more);
      linked_.push_back(last);
    }
    free_list_ = heap.get()->free_list_address;
    ASSERT_EQ(store_code(heap.close()), 0);
    image_ = store_read_file(path_);
  }
  // Opens the damaged file; returns the open error's code (0: opened) and the
  // verify's code; then repairs into a new heap and returns the chains.
  std::vector<chain_t> repair(int32_t *open_code, int32_t *verify_code) {
    Heap h(path_);
    *open_code = store_code(h.open());
    *verify_code = 0;
    if (*open_code == 0) {
      *verify_code = store_code(rs_disk_heap1_verify(h.get(), false, false, h.log().get()));
      h.forget();
    }
    Heap fresh(dir_.file("r" + std::to_string(counter_++)));
    es_free(fresh.create());
    es_free(fresh.open());
    STORE_OK_VOID(rs_disk_heap1_repair(path_.c_str(), fresh.get(), kS, false, fresh.log().get()));
    int refused = 0;
    return fresh.chains(&refused);
  }
  static void STORE_OK_VOID(error_stack_t *es) { EXPECT_EQ(es, nullptr) << store_texts(es); }
  std::vector<chain_t> without(size_t i) {
    std::vector<chain_t> c = chains_;
    c.erase(c.begin() + i);
    return c;
  }
  store_temp_dir dir_;
  std::string path_;
  std::vector<uint64_t> heads_, linked_;
  std::vector<chain_t> chains_;
  uint64_t free_list_ = 0;
  bytes_t image_;
  int counter_ = 0;
};

TEST_F(HeapDamage, EachStructureIsFoundAndRepairKeepsEveryIntactChain) {
  struct {
    const char *what;
    uint64_t offset;
    int32_t open_code;    // 0: opens
    int32_t verify_code;  // when it opens
    int lost;             // index of the chain repair drops, -1: none
  } cases[] = {
      {"header field", 20, 121, 0, -1},
      {"header MD5", 110, 121, 0, -1},
      {"free list entry", free_list_ + 28 + 4 + 16 + 3, 121, 0, -1},
      {"free list MD5", free_list_ + 32 + 16 + 12 * 2 + 1, 121, 0, -1},
      {"head span header", heads_[1] + 16, 0, 122, 1},
      {"head list header length", heads_[2] + 28 + 12, 0, 122, 2},
      {"head data MD5", heads_[2] + 28 + 24, 0, 122, 2},
      {"head frame magic", heads_[3] + 72, 0, 122, 3},
      {"head data byte", heads_[3] + 80, 0, 122, 3},
      {"frame trailer", heads_[4] + kS + 4 + 248, 0, 122, 4},
      {"linked list MD5", linked_[0] + 28 + 30, 0, 122, 0},
      {"linked data byte", linked_[1] + 100, 0, 122, 1},
  };
  for (auto &c : cases) {
    bytes_t bad = image_;
    bad[c.offset] ^= 0x20;
    store_write_file(path_, bad);
    int32_t open_code = 0, verify_code = 0;
    std::vector<chain_t> got = repair(&open_code, &verify_code);
    EXPECT_EQ(open_code, c.open_code) << c.what;
    if (open_code == 0) {
      EXPECT_EQ(verify_code, c.verify_code) << c.what;
    }
    std::vector<chain_t> want = c.lost < 0 ? chains_ : without(c.lost);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want) << c.what << ": " << got.size() << " chains, want " << want.size();
  }
  // The heap size not E. Bytes past the end (a stop between the file's
  // growth and the header recording it, by a whole step or part of one)
  // are cut off at the open; a file shorter than E is damage.
  std::vector<chain_t> want = chains_;
  std::sort(want.begin(), want.end());
  for (uint64_t extra : {uint64_t{kS} * 32, uint64_t{100}}) {
    bytes_t longer = image_;
    longer.resize(longer.size() + extra, 0);
    store_write_file(path_, longer);
    {
      Heap h(path_);
      EXPECT_EQ(store_code(h.open()), 0) << extra;
      if (h.get() == nullptr) continue;
      EXPECT_EQ(h.get()->end, image_.size());
      EXPECT_EQ(store_code(rs_disk_heap1_verify(h.get(), false, false, h.log().get())), 0) << extra;
      int refused = 0;
      std::vector<chain_t> got = h.chains(&refused);
      std::sort(got.begin(), got.end());
      EXPECT_TRUE(got == want) << extra;
    }
    EXPECT_EQ(store_read_file(path_).size(), image_.size()) << extra;
  }
  bytes_t shorter = image_;
  shorter.resize(shorter.size() - kS);
  store_write_file(path_, shorter);
  Heap h(path_);
  error_stack_t *es = h.open();
  EXPECT_EQ(es_get_code(es), 121);
  EXPECT_NE(store_texts(es).find("corrupt, length mismatch."), std::string::npos);
}

TEST_F(HeapDamage, DeletedAndZeroedHeadsAndTinyFiles) {
  {
    Heap h(path_);
    STORE_OK(h.open());
    STORE_OK(rs_disk_heap1_delete(h.get(), nullptr, heads_[0]));
    STORE_OK(rs_disk_heap1_verify(h.get(), false, false, h.log().get()));
    STORE_OK(h.close());
  }
  store_write_file(path_, image_);
  bytes_t bad = image_;
  std::fill(bad.begin() + heads_[2], bad.begin() + heads_[2] + kS, 0);
  store_write_file(path_, bad);
  // A head gone under an old count is what a stop mid-delete leaves: the
  // count is taken from the scan, kept, and the rest reads as before.
  {
    Heap h(path_);
    STORE_OK(h.open());
    STORE_OK(rs_disk_heap1_verify(h.get(), false, false, h.log().get()));
    EXPECT_TRUE(h.log().logged("data list count from 5 to 4.", LOG_LEVEL_WARNING));
    STORE_OK(h.close());
  }
  {
    Heap h(path_);
    STORE_OK(h.open());
    EXPECT_EQ(h.get()->head_lists, 4u);
    int refused = 0;
    std::vector<chain_t> got = h.chains(&refused), want = without(2);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want);
    // More heads than counted, a store cut short, is still refused.
    h.get()->head_lists = 3;
    STORE_OK(rs_disk_heap1_write_header(h.get(), nullptr));
    EXPECT_EQ(store_texts(rs_disk_heap1_verify(h.get(), false, false, h.log().get())),
              "Data lists found does not match data_lists stored during verify.");
  }
  store_write_file(path_, bytes_t(image_.begin(), image_.begin() + 124));
  Heap fresh(dir_.file("tiny"));
  STORE_OK(fresh.create());
  STORE_OK(fresh.open());
  STORE_OK(rs_disk_heap1_repair(path_.c_str(), fresh.get(), kS, false, fresh.log().get()));
  EXPECT_TRUE(fresh.log().logged("file too small, no data recovered.", LOG_LEVEL_WARNING));
  EXPECT_EQ(fresh.get()->head_lists, 0u);
}

// A stop at any write of a delete leaves a heap that verifies as it stands
// (no repair): the list is there whole or gone, and every other is whole.
TEST_F(HeapDamage, AStopAtAnyWriteOfADeleteStillVerifies) {
  auto scenario = [&] {
    Heap h(path_);
    error_stack_t *es = h.open();
    if (es == nullptr) es = rs_disk_heap1_delete(h.get(), nullptr, heads_[0]);
    if (es == nullptr) es = h.close();
    return store_code(es) == 0 ? 0 : 10;
  };
  store_write_file(path_, image_);
  const fault_counts counts = fault_count(scenario);
  ASSERT_GT(counts.writes, 2u);
  // Stops only: a torn header after a power loss is damage, for repair.
  for (uint64_t n = 1; n <= counts.writes; n++) {
    {
      fault_plan p;
      p.mode = FAULT_STOP;
      p.n = n;
      store_write_file(path_, image_);
      const std::string what = fault_plan_text(p);
      ASSERT_GE(fault_run_child(p, scenario), 0) << what;
      Heap h(path_);
      ASSERT_EQ(store_texts(h.open()), "") << what;
      ASSERT_EQ(store_texts(rs_disk_heap1_verify(h.get(), false, false, h.log().get())), "") << what;
      int refused = 0;
      std::vector<chain_t> got = h.chains(&refused);
      EXPECT_EQ(refused, 0) << what;
      std::sort(got.begin(), got.end());
      std::vector<chain_t> whole = chains_, gone = without(0);
      std::sort(whole.begin(), whole.end());
      std::sort(gone.begin(), gone.end());
      EXPECT_TRUE(got == whole || got == gone) << what;
      EXPECT_EQ(h.get()->head_lists, got.size()) << what;
      h.forget();
    }
  }
}

// A free reaches the disk's free list only when that list is next written;
// a stop at any write or sync of a delete, or after it before the close,
// leaves spans no list holds. The verify an unclean open runs gives them
// back, so no stop loses space, and the next store takes it.
TEST_F(HeapDamage, AStopDuringOrAfterAFreeLosesNoSpace) {
  const bytes_t again = payload(40, 700);
  auto scenario = [&] {
    Heap h(path_);
    error_stack_t *es = h.open();
    bool freed = false;
    if (es == nullptr) es = rs_disk_heap1_delete_chain(h.get(), nullptr, heads_[1], &freed);
    if (es == nullptr) es = rs_disk_heap1_delete(h.get(), nullptr, heads_[3]);
    if (es == nullptr) es = rs_disk_heap1_sync(h.get(), nullptr);
    if (es == nullptr) es = h.close();
    return store_code(es) == 0 ? 0 : 10;
  };
  store_write_file(path_, image_);
  const fault_counts counts = fault_count(scenario);
  ASSERT_GT(counts.writes, 4u);
  struct stop_case {
    fault_mode mode;
    fault_target target;
    uint64_t count;
  } stops[] = {{FAULT_STOP, FAULT_AT_WRITE, counts.writes},
               {FAULT_STOP, FAULT_AT_SYNC, counts.syncs},
               {FAULT_POWER_LOSS, FAULT_AT_SYNC, counts.syncs}};
  for (const stop_case &c : stops) {
    for (uint64_t n = 1; n <= c.count; n++) {
      fault_plan p;
      p.mode = c.mode;
      p.target = c.target;
      p.n = n;
      store_write_file(path_, image_);
      const std::string what = fault_plan_text(p);
      ASSERT_EQ(fault_run_child(p, scenario), FAULT_CHILD_STOPPED) << what;
      Heap h(path_);
      ASSERT_EQ(store_texts(h.open()), "") << what;
      ASSERT_EQ(store_texts(rs_disk_heap1_verify(h.get(), false, false, h.log().get())), "") << what;
      EXPECT_EQ(lost_blocks(h.get()), 0u) << what;
      // The space is used again: a store the freed spans fit does not grow
      // the file.
      const uint64_t end = h.get()->end;
      uint64_t a = 0;
      ASSERT_EQ(store_texts(h.store(again, &a)), "") << what;
      EXPECT_EQ(h.get()->end, end) << what;
      ASSERT_EQ(store_texts(rs_disk_heap1_verify(h.get(), false, false, h.log().get())), "") << what;
      EXPECT_EQ(lost_blocks(h.get()), 0u) << what;
      bytes_t got;
      ASSERT_EQ(h.read(a, &got), 0) << what;
      EXPECT_EQ(got, again) << what;
      h.forget();
    }
  }
}

TEST_F(HeapDamage, RandomFlipsNeverAssertAndRepairNeverInvents) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 150; round++) {
    bytes_t bad = image_;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; i++) bad[rng() % bad.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
    store_write_file(path_, bad);
    int32_t open_code = 0, verify_code = 0;
    std::vector<chain_t> got = repair(&open_code, &verify_code);
    for (auto &c : got)
      EXPECT_NE(std::find(chains_.begin(), chains_.end(), c), chains_.end()) << "round " << round;
    system(("rm -f " + dir_.path() + "/r*").c_str());
  }
}

// An unreadable patch of disk: verification reports a read failure (121
// when tolerant); a tolerant repair rescans block by block and loses only
// the chain whose blocks cannot be read.
TEST_F(HeapDamage, UnreadableBlocksCostOnlyTheirChain) {
  fault_plan p;
  p.mode = FAULT_COUNT;
  p.bad_file = path_;
  p.bad_offset = heads_[2] + 2 * kS;  // inside chain 2's first list
  p.bad_length = 10;
  fault_files faults(p);
  Heap h(path_);
  STORE_OK(h.open());
  EXPECT_EQ(store_code(rs_disk_heap1_verify(h.get(), false, false, h.log().get())), 132);
  EXPECT_EQ(store_code(rs_disk_heap1_verify(h.get(), true, false, h.log().get())), 121);
  h.forget();
  Heap fresh(dir_.file("tolerant"));
  STORE_OK(fresh.create());
  STORE_OK(fresh.open());
  EXPECT_EQ(store_code(rs_disk_heap1_repair(path_.c_str(), fresh.get(), kS, false, fresh.log().get())), 132);
  Heap again(dir_.file("tolerant2"));
  STORE_OK(again.create());
  STORE_OK(again.open());
  STORE_OK(rs_disk_heap1_repair(path_.c_str(), again.get(), kS, true, again.log().get()));
  EXPECT_TRUE(again.log().logged("in smaller ranges.", LOG_LEVEL_NOTICE));
  int refused = 0;
  std::vector<chain_t> got = again.chains(&refused);
  std::vector<chain_t> want = without(2);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want) << got.size() << " chains";
}

// Which failures end a repair. A head that does not read back, with a
// corrupt structure (121) or corrupt data (122; 132 when tolerant), is
// skipped with its chain: salvage goes on past it, where ending at a 122
// would lose every chain after the first torn or flipped head. Failures of
// the repair's own storage, and unreadable disk when not tolerant
// (UnreadableBlocksCostOnlyTheirChain), end it.
TEST_F(HeapDamage, RepairSkipsUnreadableHeadsAndEndsOnItsOwnFailures) {
  struct {
    const char *what;
    uint64_t offset;     // byte of the damaged file flipped
    const char *reason;  // in the warning of the skipped head
    int lost;            // the chain dropped
  } heads[] = {
      {"length below the data (121)", heads_[2] + 28 + 15, "Too much data retrieved for data-list",
       2},
      {"data byte (122)", heads_[3] + 80, "Invalid disk heap user data", 3},
      {"span sequence (122)", heads_[1] + 12 + 3, "Invalid disk_block", 1},
  };
  for (auto &c : heads) {
    bytes_t bad = image_;
    bad[c.offset] ^= 0x20;
    store_write_file(path_, bad);
    Heap fresh(dir_.file(std::string("skip") + std::to_string(counter_++)));
    STORE_OK(fresh.create());
    STORE_OK(fresh.open());
    STORE_OK(rs_disk_heap1_repair(path_.c_str(), fresh.get(), kS, false, fresh.log().get()));
    EXPECT_TRUE(fresh.log().logged("Corrupt possible data list found in", LOG_LEVEL_WARNING))
        << c.what;
    EXPECT_TRUE(fresh.log().logged(c.reason, LOG_LEVEL_WARNING)) << c.what;
    int refused = 0;
    std::vector<chain_t> got = fresh.chains(&refused), want = without(c.lost);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want) << c.what << ": " << got.size() << " chains";
  }
  // The new heap refusing a write ends the repair with that failure.
  store_write_file(path_, image_);
  Heap fresh(dir_.file("unwritable"));
  STORE_OK(fresh.create());
  STORE_OK(fresh.open());
  fault_plan p;
  p.mode = FAULT_FAIL;
  p.n = 1;
  fault_files faults(p);
  EXPECT_EQ(
      store_code(rs_disk_heap1_repair(path_.c_str(), fresh.get(), kS, false, fresh.log().get())),
      142);
  EXPECT_TRUE(faults.fired());
}

TEST_F(HeapDamage, DumpPrintsHeaderFreeListsAndStatistics) {
  Heap h(path_);
  STORE_OK(h.open());
  rope_t *text = rope_create_str("");
  o_stream_t *out = os_new();
  os_att_rope(out, text);
  STORE_OK(rs_disk_heap1_dump(h.get(), nullptr, out));
  os_flush(out);
  std::string s = rope_str(text);
  os_free(out);
  rope_destroy(text);
  EXPECT_NE(s.find("Block Size:                     256\n"), std::string::npos);
  EXPECT_NE(s.find("Initial Data Lists:             5\n"), std::string::npos);
  EXPECT_NE(s.find("FREE_LIST: {\n[da "), std::string::npos) << s;
  EXPECT_NE(s.find("DISK HEAP STATISTICS\n--------------------\n"), std::string::npos);
  // Descriptions padded to the longest of the sixteen.
  std::string longest = "Total bytes between first and second block stored during a block array store";
  std::string last = "Number of free list requests that could be satisified in full";
  EXPECT_NE(s.find(last + std::string(longest.size() - last.size(), ' ') + " = 0\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Total bytes between first and second block stored during a block array store = "),
            std::string::npos);
}

}  // namespace
