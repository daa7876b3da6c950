// B+ tree files as hostile input: random bytes and resealed random damage
// through the header and node decoders (the fuzz target's body), and whole
// trees whose node blocks were damaged and resealed, so that the damage
// passes the digest: opening, verifying, walking, looking up and changing
// them gives errors of the tree's codes, never an assertion or an
// overread (this runs under ASan and UBSan).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/store/bplustree_test_util.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "fuzz/bplustree_fuzz_util.h"
#include "lib_quillon_c/support/files_assert_catch.h"

namespace {

void reseal(unsigned char *block, size_t b) { sf_md5_buffer(block, b - 16, block + b - 16); }

bool tree_code(int32_t code) { return code == 0 || (code >= 211 && code <= 224) || code == 231; }

TEST(BplustreeDamage, DecodersTakeRandomAndResealedInput) {
  std::mt19937_64 rng(77);
  // A genuine leaf and internal node to damage.
  bplustree_t *t = bplustree_new(10, 7, 32, 16, "seed", nullptr);
  std::vector<std::vector<unsigned char>> seeds;
  for (uint32_t level : {1u, 2u}) {
    bplustree_node_t *n = node_new(t, level);
    n->index = 5;
    n->left = 4;
    for (uint32_t i = 0; i < (level == 1 ? 5u : 8u); i++) {
      bpt_bytes k = bpt_key(i), d = bpt_data(i);
      element_add(n, nullptr, k.data(), 1, level == 1 ? d.data() : nullptr, i + 1);
    }
    std::vector<unsigned char> b(512);
    block_t bb = {b.data(), b.size()};
    node_serialise(n, &bb);
    node_free(n);
    b[0] = static_cast<unsigned char>(level - 1);  // the fuzz body's level pick
    seeds.push_back(b);
  }
  bplustree_destroy(t);
  for (int round = 0; round < 20000; round++) {
    std::vector<unsigned char> input(BPLUSTREE_HEADER_BYTES + 1);
    for (auto &c : input) c = static_cast<unsigned char>(rng());
    if (round % 2 == 0) {  // a plausible header
      en_store_le32(&input[0], round % 4 == 0 ? BPLUSTREE_STATE_CLEAN : BPLUSTREE_STATE_OPEN);
      en_store_le32(&input[4], 1);
      input[42] = 0;
      en_store_le32(&input[24], static_cast<uint32_t>(rng() % 8));
    }
    for (int blocks = static_cast<int>(rng() % 3); blocks > 0; blocks--) {
      std::vector<unsigned char> b = seeds[rng() % 2];
      for (int flips = 1 + static_cast<int>(rng() % 6); flips > 0; flips--) b[1 + rng() % 495] ^= static_cast<unsigned char>(1 + rng() % 255);
      if (rng() % 8 != 0) reseal(b.data(), b.size());
      input.insert(input.end(), b.begin(), b.end());
    }
    fuzz_bplustree_decoders(input.data(), input.size());
  }
}

struct damaged_tree {
  bpt_temp_dir dir;
  bpt_shape shape;
  std::string base;
  uint64_t blocks = 0;
};

void build(damaged_tree *d) {
  d->shape.block = 512;
  d->shape.leaves = 4;
  d->shape.internals = 8;
  d->base = d->dir.file("base");
  bpt_tree t(d->base, d->shape);
  STORE_OK(t.create());
  STORE_OK(t.open(32));
  bplustree_set_flush_mode(t.get(), BPLUSTREE_FLUSH_LAZY);
  uint32_t s = 0;
  for (uint64_t i = 0; i < 600; i++) STORE_OK(t.insert(i % 150, i, i, &s));
  d->blocks = t.get()->stash->block_count;
  ASSERT_GE(t.get()->levels, 3u);
  STORE_OK(t.close());
}

// Everything a caller may do with an opened tree; every error must be one
// of the tree's own.
int exercise(bpt_tree &t, std::mt19937_64 &rng, const std::string &where) {
  uint64_t count = 0;
  int32_t verified = store_code(bplustree_verify(t.get(), t.log(), &count));
  int32_t code = verified;
  EXPECT_TRUE(tree_code(code)) << where << ": verify " << code;
  code = store_code(bplustree_count_elements(t.get(), t.log(), &count));
  EXPECT_TRUE(tree_code(code)) << where << ": count " << code;
  for (uint32_t style : {1u, 3u}) {
    bplustree_iterator_t *it = nullptr;
    error_stack_t *es = bplustree_iterate(t.get(), style, BPLUSTREE_FORWARD, nullptr, t.log(), &it);
    for (int i = 0; es == nullptr && !bplustree_iterator_at_end(it) && i < 5000; i++) es = bplustree_iterator_next(it, t.log());
    code = store_code(es);
    EXPECT_TRUE(tree_code(code)) << where << ": iterate " << code;
    bplustree_iterator_destroy(it);
  }
  for (int i = 0; i < 40; i++) {
    uint64_t k = rng() % 160;
    uint32_t s = 0;
    uint64_t v = 0;
    switch (rng() % 3) {
      case 0: code = store_code(t.insert(k, k, k, &s)); break;
      case 1: code = store_code(t.remove(k, 0, &v)); break;
      default: code = store_code(t.set_data(k, 1, k)); break;
    }
    EXPECT_TRUE(tree_code(code)) << where << ": change " << code;
    if (t.get()->needs_reopen) break;
  }
  code = store_code(t.close());
  EXPECT_TRUE(tree_code(code)) << where << ": close " << code;
  return verified;
}

TEST(BplustreeDamage, ResealedNodeDamageIsAnErrorNeverAnAssertion) {
  damaged_tree d;
  build(&d);
  std::mt19937_64 rng(5);
  std::string work = d.dir.file("work");
  int opened = 0, refused = 0;
  for (int round = 0; round < 150; round++) {
    std::vector<unsigned char> dat = store_read_file(d.base + ".dat");
    std::vector<unsigned char> jnl = store_read_file(d.base + "_journal.dat");
    const size_t b = d.shape.block;
    // Damage a few node blocks (past the stash header) and reseal them.
    for (int hits = 1 + static_cast<int>(rng() % 3); hits > 0; hits--) {
      size_t block = 2 + rng() % (dat.size() / b - 2);
      unsigned char *p = &dat[block * b];
      switch (rng() % 5) {
        case 0: en_store_le32(p + 16, static_cast<uint32_t>(rng() % 5)); break;       // level
        case 1: en_store_le32(p + 20, static_cast<uint32_t>(rng() % 12)); break;      // count
        case 2: en_store_le64(p + rng() % 2 * 8, rng() % (d.blocks + 3)); break;     // a link
        case 3: en_store_le64(p + 24 + (rng() % 7) * 44 + 36, rng() % (d.blocks + 3)); break;  // a child
        default:
          for (int f = 0; f < 4; f++) p[rng() % (b - 16)] ^= static_cast<unsigned char>(1 + rng() % 255);
      }
      reseal(p, b);
    }
    store_write_file(work + ".dat", dat);
    store_write_file(work + "_journal.dat", jnl);
    bpt_tree t(work, d.shape);
    int32_t code = store_code(t.open(32));
    ASSERT_TRUE(tree_code(code)) << "round " << round << ": open " << code;
    if (code == 0) {
      opened++;
      if (exercise(t, rng, "round " + std::to_string(round)) == BPLUSTREE_ERROR_CORRUPT) refused++;
    }
    if (::testing::Test::HasFailure()) return;
  }
  // The damage reached the structure checks, and they saw it.
  EXPECT_GT(opened, 100);
  EXPECT_GT(refused, 50);
}

// A closed tree's data file as bytes: the stash header area with the tree
// header in it, and the node blocks; each patch is resealed, so that only
// the tree's own checks can see it.
struct tree_bytes {
  std::vector<unsigned char> dat;
  size_t b;
  size_t area() const { return en_load_le32(&dat[8]) * b; }  // header blocks of the stash
  uint64_t block_count() const { return en_load_le64(&dat[20]); }
  unsigned char *header() { return &dat[DISK_STASH_PRIMARY_BYTES]; }
  unsigned char *block(uint64_t i) { return &dat[i * b]; }
  uint64_t child(uint64_t i, uint32_t n) { return en_load_le64(block(i) + 24 + n * (32 + 12) + 36); }
  uint64_t leftmost_leaf() {
    uint64_t i = en_load_le64(header() + 8);
    while (en_load_le32(block(i) + 16) > 1) i = child(i, 0);
    return i;
  }
  void reseal_header() { sf_md5_buffer(&dat[DISK_STASH_PRIMARY_BYTES], area() - DISK_STASH_PRIMARY_BYTES - 16, &dat[area() - 16]); }
};

// Indexes read from disk past the stash's end (the fixture: one byte
// of a child index set to 0x52), at its end, and a leaf element with serial
// 0, all resealed: each is refused as corruption when opened or iterated,
// and nothing later (verify, lookups, changes, their commits) asserts.
TEST(BplustreeDamage, IndexesPastTheStashAndSerialZeroAreCorruption) {
  damaged_tree d;
  build(&d);
  const size_t b = d.shape.block;
  struct Case {
    const char *what;
    std::function<void(tree_bytes &)> patch;
  } cases[] = {
      {"internal child index byte 0x52",
       [](tree_bytes &t) { t.block(en_load_le64(t.header() + 8))[24 + 36 + 3] = 0x52; }},
      {"internal child index at the block count",
       [](tree_bytes &t) { en_store_le64(t.block(en_load_le64(t.header() + 8)) + 24 + 36, t.block_count()); }},
      {"header root index byte 0x52", [](tree_bytes &t) { t.header()[8 + 3] = 0x52; }},
      {"header leaf index byte 0x52", [](tree_bytes &t) { t.header()[16 + 3] = 0x52; }},
      {"leaf right link byte 0x52", [](tree_bytes &t) { t.block(t.leftmost_leaf())[8 + 3] = 0x52; }},
      {"leaf element serial 0", [](tree_bytes &t) { en_store_le32(t.block(t.leftmost_leaf()) + 24 + 32, 0); }},
  };
  std::mt19937_64 rng(11);
  std::string work = d.dir.file("work");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tree_bytes t{store_read_file(d.base + ".dat"), b};
    const uint64_t leaf = t.leftmost_leaf(), root = en_load_le64(t.header() + 8);
    c.patch(t);
    t.reseal_header();
    for (uint64_t i : {root, leaf}) reseal(t.block(i), b);
    store_write_file(work + ".dat", t.dat);
    store_write_file(work + "_journal.dat", store_read_file(d.base + "_journal.dat"));
    int32_t opened = -1, iterated = -1;
    std::string assertion = files_assertion_text([&] {
      bpt_tree tree(work, d.shape);
      opened = store_code(tree.open(32));
      if (opened != 0) return;
      bpt_model m;
      iterated = store_code(tree.contents(&m));
      exercise(tree, rng, c.what);
    });
    EXPECT_EQ(assertion, "");
    EXPECT_TRUE(opened == BPLUSTREE_ERROR_CORRUPT || iterated == BPLUSTREE_ERROR_CORRUPT)
        << "open " << opened << ", iterate " << iterated;
  }
}

}  // namespace
