// rs_free_list: push/pop order, balancing and overflow creation checked
// against a multiset of the indexes held, the serialised form against
// Python's struct, and hostile serialised input.
#include "lib_quillon_c/store/rs_free_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/store/store_test_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

// Checks a list of free block indexes that fits one fixed-size block and spills its surplus into a
// chain of overflow lists. Small tests pin capacity, pop order, spilling and merging; a seeded
// random run then compares the whole chain with a multiset after each step. The main list records
// its first overflow's index, capacity and count, and each overflow links to the next, so these
// fields must stay in step with the chain. The remaining tests cover the byte layout, refusal of
// malformed blocks and the checks made when a stored overflow is rebalanced.
std::multiset<uint64_t> entries(const free_list_t *l) {
  return std::multiset<uint64_t>(l->entries, l->entries + l->count);
}

TEST(FreeList, CapacityFromBlockSize) {
  // A block holds a 24-byte header and 8 bytes per entry, so 56 bytes give (56 - 24) / 8 = 4
  // entries. One byte less leaves room for only three whole entries and is refused.
  free_list_t *l = rs_free_list_new(56, 1, 100);
  EXPECT_EQ(rs_free_list_capacity(l), 4u);
  EXPECT_EQ(rs_free_list_half_capacity(l), 2u);
  rs_free_list_free(l);
  EXPECT_NE(files_assertion_text([] { rs_free_list_free(rs_free_list_new(55, 1, 100)); })
                .find("Buffer too small."),
            std::string::npos);
}

TEST(FreeList, RangePopsAscending) {
  free_list_t *l = rs_free_list_new(200, 1, 100);
  // The last index pushed is popped first, so push_range has to leave the lowest index of 10, 11,
  // 12 on top for the pops to ascend.
  rs_free_list_push_range(l, 10, 3);
  uint64_t v[3];
  for (auto &x : v) rs_free_list_pop(l, &x);
  EXPECT_EQ(v[0], 10u);
  EXPECT_EQ(v[1], 11u);
  EXPECT_EQ(v[2], 12u);
  EXPECT_TRUE(rs_free_list_is_exhausted(l));
  EXPECT_NE(files_assertion_text([&] { rs_free_list_push(l, 101); })
                .find("Attempt to add an index higher than allowed."),
            std::string::npos);
  EXPECT_NE(files_assertion_text([&] { uint64_t x; rs_free_list_pop(l, &x); })
                .find("Attempt to pop underflowing free list."),
            std::string::npos);
  rs_free_list_free(l);
}

TEST(FreeList, MakeOverflowMovesTheSurplus) {
  // Capacity 8 (88-byte blocks): 5 entries stay, 6 make an overflow list.
  free_list_t *m = rs_free_list_new(88, 1, 1000);
  rs_free_list_push_range(m, 20, 5);
  free_list_t *o = nullptr;
  // Half the capacity, 4, stays in the main list and one index is used up as the overflow's own
  // block. With 5 entries nothing would be left to move, so no list is made and o stays null.
  rs_free_list_make_overflow(m, 88, &o);
  EXPECT_EQ(o, nullptr);
  rs_free_list_push(m, 30);
  rs_free_list_make_overflow(m, 88, &o);
  ASSERT_NE(o, nullptr);
  // The six entries split into 4 kept, 1 moved and 1 popped to hold the overflow.
  EXPECT_EQ(rs_free_list_count(m), 4u);
  EXPECT_EQ(rs_free_list_count(o), 1u);
  EXPECT_EQ(rs_free_list_overflow_index(m), 30u);  // the popped top holds the list
  EXPECT_EQ(m->overflow_capacity, 8u);
  EXPECT_EQ(m->overflow_count, 1u);
  rs_free_list_free(o);
  rs_free_list_free(m);
}

TEST(FreeList, BalanceMergesAShortOverflow) {
  // The last three arguments are the index, capacity and count of the next overflow: m links to
  // block 500, o to block 600. m is 3 short of its half capacity of 4 and o has only 2 entries, so
  // o is absorbed whole. Block 500 then becomes a free entry itself and m inherits the link to
  // 600.
  free_list_t *m = rs_free_list_create_for_block(88, 1, 1000, 500, 8, 2);
  free_list_t *o = rs_free_list_create_for_block(88, 1, 1000, 600, 8, 3);
  rs_free_list_push(m, 7);
  rs_free_list_push(o, 40);
  rs_free_list_push(o, 41);
  bool keep = true;
  rs_free_list_balance(m, o, &keep);
  EXPECT_FALSE(keep);
  EXPECT_EQ(entries(m), (std::multiset<uint64_t>{7, 40, 41, 500}));
  EXPECT_EQ(m->overflow_index, 600u);
  EXPECT_EQ(m->overflow_capacity, 8u);
  EXPECT_EQ(m->overflow_count, 3u);
  rs_free_list_free(o);
  rs_free_list_free(m);
}

// Random pushes, pops, overflow creation and balancing: the indexes held by
// the main list and its chain are always exactly those pushed and not
// popped, plus the blocks that hold overflow lists.
TEST(FreeList, ChainHoldsExactlyTheFreeIndexes) {
  std::mt19937_64 rng(7);
  // Room for ten entries, small enough for the run to fill and drain the main list often.
  const uint64_t block = 24 + 8 * 10;
  free_list_t *m = rs_free_list_new(block, 1, 100000);
  std::vector<free_list_t *> chain;  // chain[0] is the first overflow
  std::multiset<uint64_t> model;
  uint64_t next = 1;
  for (int step = 0; step < 5000; step++) {
    uint64_t r = rng() % 10;
    if (r < 5) {
      if (rs_free_list_is_full(m)) {
        free_list_t *o = nullptr;
        rs_free_list_make_overflow(m, block, &o);
        ASSERT_NE(o, nullptr);
        // The newest overflow goes in front, since the main list now links to it and it carries
        // the link to the older ones.
        chain.insert(chain.begin(), o);
        // The block that holds the list is no longer free.
        model.erase(model.find(m->overflow_index));
      }
      rs_free_list_push(m, next);
      model.insert(next++);
    } else if (r < 9) {
      if (rs_free_list_is_empty(m) && !chain.empty()) {
        bool keep = true;
        // Read before balancing: a merge overwrites overflow_index with the next link, and the old
        // block must then be added to the model as free.
        uint64_t held = m->overflow_index;
        rs_free_list_balance(m, chain[0], &keep);
        if (!keep) {
          rs_free_list_free(chain[0]);
          chain.erase(chain.begin());
          model.insert(held);
        }
      }
      if (!rs_free_list_is_empty(m)) {
        uint64_t v = 0;
        rs_free_list_pop(m, &v);
        // Stops the test before the erase below, which must not be given the end iterator of a
        // missing value.
        ASSERT_TRUE(model.count(v)) << v;
        model.erase(model.find(v));
      }
    } else if (!chain.empty()) {
      bool keep = true;
      uint64_t held = m->overflow_index;
      rs_free_list_balance(m, chain[0], &keep);
      if (!keep) {
        rs_free_list_free(chain[0]);
        chain.erase(chain.begin());
        model.insert(held);
      }
    }
    // Gather the entries of the main list and its chain, following the links: each must be nonzero
    // while lists remain and zero after the last. Comparing multisets also exposes an index held
    // twice.
    std::multiset<uint64_t> held = entries(m);
    uint64_t link = m->overflow_index;
    for (free_list_t *o : chain) {
      ASSERT_NE(link, 0u);
      for (uint32_t i = 0; i < o->count; i++) held.insert(o->entries[i]);
      link = o->overflow_index;
    }
    ASSERT_EQ(link, 0u);
    ASSERT_EQ(held, model) << "step " << step;
    if (!chain.empty()) {
      ASSERT_EQ(m->overflow_count, chain[0]->count);
    }
  }
  for (free_list_t *o : chain) rs_free_list_free(o);
  rs_free_list_free(m);
}

TEST(FreeList, SerialisedFormMatchesPythonStruct) {
  free_list_t *l = rs_free_list_create_for_block(64, 3, 1000, 77, 9, 4);
  rs_free_list_push(l, 5);
  rs_free_list_push(l, 999);
  // The nonzero fill proves that serialising clears the unused tail: two entries end at byte 40,
  // and the other 24 bytes must read as zero.
  std::vector<unsigned char> bytes(64, 0xCC);
  block_t b = {bytes.data(), bytes.size()};
  rs_free_list_serialise(l, &b);
  rs_free_list_free(l);
  store_temp_dir dir;
  std::string path = dir.file("fl");
  store_write_file(path, bytes);
  std::string cmd =
      "python3 -c \"import struct,sys; b=open('" + path +
      "','rb').read(); print(struct.unpack_from('<IIQII QQ', b) == (5,2,77,9,4,5,999) and "
      "b[40:] == bytes(24))\"";
  FILE *p = popen(cmd.c_str(), "r");
  char out[16] = {0};
  // If Python cannot run, nothing is printed and fgets returns null, so the test stops here.
  ASSERT_NE(fgets(out, sizeof out, p), nullptr);
  pclose(p);
  EXPECT_STREQ(out, "True\n");
  free_list_t *back = nullptr;
  STORE_OK(rs_free_list_deserialise(&back, &b, 3, 1000));
  EXPECT_EQ(entries(back), (std::multiset<uint64_t>{5, 999}));
  rs_free_list_free(back);
}

TEST(FreeList, HostileSerialisedListsAreRefused) {
  struct {
    uint32_t capacity, count;
    uint64_t overflow;
    uint32_t overflow_capacity, overflow_count;
    uint64_t entry;
    const char *text;
  } cases[] = {
      {4, 5, 0, 0, 0, 10, "Free list creation failed, length error."},
      {4, 1, 2, 4, 0, 10, "Overflow index too small."},
      {4, 1, 5000, 4, 0, 10, "Overflow index too big."},
      {4, 1, 0, 2, 3, 10, "Free list creation failed, length error."},
      {9, 1, 0, 0, 0, 10, "Free list creation failed, length error."},  // block too short
      {4, 1, 0, 0, 0, 1, "Free list contains entry too low."},
      {4, 1, 0, 0, 0, 1001, "Free list contains entry too high."},
  };
  // Each 56-byte block has room for 4 entries and is read with bounds 3 to 1000. One rule is
  // broken per case, for example a count of 5 against capacity 4, or a capacity of 9 that would
  // need 24 + 72 = 96 bytes.
  for (auto &c : cases) {
    std::vector<unsigned char> bytes(56, 0);
    en_store_le32(&bytes[0], c.capacity);
    en_store_le32(&bytes[4], c.count);
    en_store_le64(&bytes[8], c.overflow);
    en_store_le32(&bytes[16], c.overflow_capacity);
    en_store_le32(&bytes[20], c.overflow_count);
    en_store_le64(&bytes[24], c.entry);
    block_t b = {bytes.data(), bytes.size()};
    // A non-null start value shows that a failed read resets the output pointer.
    free_list_t *l = reinterpret_cast<free_list_t *>(1);
    error_stack_t *es = rs_free_list_deserialise(&l, &b, 3, 1000);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(es_get_code(es), 501) << c.text;
    EXPECT_NE(store_texts(es).find(c.text), std::string::npos) << c.text;
  }
  // Random bytes never assert and never leave a list behind on failure.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20000; i++) {
    std::vector<unsigned char> bytes(rng() % 120);
    for (auto &x : bytes) x = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : rng() % 12);
    block_t b = {bytes.empty() ? nullptr : bytes.data(), bytes.size()};
    free_list_t *l = nullptr;
    error_stack_t *es = rs_free_list_deserialise(&l, &b, 0, 20);
    // Exactly one of the two comes back: an error or a list.
    EXPECT_EQ(es == nullptr, l != nullptr);
    es_free(es);
    if (l != nullptr) rs_free_list_free(l);
  }
}

TEST(FreeList, MaxIndexChangesAreCheckedAndRebalanceVerifiesCounts) {
  free_list_t *m = rs_free_list_create_for_block(88, 1, 100, 50, 8, 1);
  rs_free_list_push(m, 60);
  EXPECT_EQ(store_texts(rs_free_list_set_max_index(m, 55)),
            "Existing entry larger than new free list max index.");
  // 40 lies below both the entry 60 and the overflow index 50. A refused change must leave the old
  // maximum of 100 in place.
  EXPECT_EQ(store_code(rs_free_list_set_max_index(m, 40)), 502);
  EXPECT_EQ(rs_free_list_max_index(m), 100u);
  STORE_OK(rs_free_list_set_max_index(m, 200));
  // A stored overflow whose count differs from what main recorded.
  free_list_t *o = rs_free_list_create_for_block(88, 1, 200, 0, 0, 0);
  rs_free_list_push(o, 70);
  rs_free_list_push(o, 71);
  std::vector<unsigned char> bytes(88);
  block_t b = {bytes.data(), bytes.size()};
  rs_free_list_serialise(o, &b);
  rs_free_list_free(o);
  bool keep = true;
  error_stack_t *es = rs_free_list_rebalance_block(m, 50, &b, &keep);
  EXPECT_EQ(es_get_code(es), 501);
  EXPECT_EQ(store_texts(es), "Free list balancing failed, data corrupt.");
  // The stored block holds two entries but main recorded one, which was refused above. With the
  // record corrected the same block is accepted, and its index 50 joins the entries.
  m->overflow_count = 2;
  STORE_OK(rs_free_list_rebalance_block(m, 50, &b, &keep));
  EXPECT_FALSE(keep);  // two entries against a deficit of 3: merged
  EXPECT_EQ(entries(m), (std::multiset<uint64_t>{60, 70, 71, 50}));
  rs_free_list_free(m);
}

}  // namespace
