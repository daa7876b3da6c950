// B+ tree format, records and operations: the header reader's verdicts,
// the node block layout (checked with Python's struct and hashlib), node
// slots and minimum fill, serial numbers, splits, merges, the commit
// policy of both flush modes and the rollback of a failed commit.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>

#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/store/bplustree_internal.h"
#include "lib_quillon_c/store/bplustree_test_util.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Drives a B+ tree at three depths. The format tests hand byte images built in memory straight to
// the header and node codecs, or compare a written block with an outside reader. The record tests
// build nodes on a bare handle that has no file. The operation tests work on real files through a
// fixture and then look past the public calls at root_index, levels, the counter and the locked
// entries of the node caches. Errors come back as an error stack where nullptr means success, so
// the checks compare a code and a fragment of the text.
std::vector<unsigned char> header_bytes(uint32_t state, uint32_t version, uint64_t root, uint32_t levels,
                                        uint64_t counter) {
  // Starting from zeros matters: byte 42 has to be 0 for the reader to accept the header, and it
  // is never set here.
  std::vector<unsigned char> h(BPLUSTREE_HEADER_BYTES, 0);
  en_store_le32(&h[0], state);
  en_store_le32(&h[4], version);
  en_store_le64(&h[8], root);
  // The root index is stored twice, so these images describe a tree whose root_index and
  // leaf_index are the same block.
  en_store_le64(&h[16], root);
  en_store_le32(&h[24], levels);
  en_store_le32(&h[28], 92);
  en_store_le32(&h[32], 67);
  h[36] = 32;
  h[38] = 16;
  // The counter is not aligned: it takes bytes 43 to 50, right after the byte that must be zero.
  en_store_le64(&h[43], counter);
  return h;
}

// One header image and the verdict expected for it. journal goes to the reader as its flag for a
// usable journal, code 0 means the header is accepted, and text only has to occur somewhere in the
// error, so an empty text matches anything.
struct header_case {
  const char *name;
  std::vector<unsigned char> bytes;
  bool journal;
  int32_t code;
  const char *text;
};

// The journal flag changes the verdict for the open state only: open is accepted with a journal
// and refused without one, while unclean is refused either way. Byte 42 is refused in the clean
// and the open state alike.
TEST(BplustreeFormat, HeaderReaderVerdicts) {
  const uint32_t C = BPLUSTREE_STATE_CLEAN, O = BPLUSTREE_STATE_OPEN;
  // Takes the image by value, so the shared good header stays intact for the cases that follow.
  auto with = [](std::vector<unsigned char> h, size_t at, unsigned char v) {
    h[at] = v;
    return h;
  };
  std::vector<unsigned char> good = header_bytes(C, 1, 7, 2, 3);
  std::vector<header_case> cases = {
      {"clean", good, false, 0, ""},
      {"83 bytes", std::vector<unsigned char>(good.begin(), good.end() - 1), true, 211, "header size mismatch"},
      {"85 bytes", with(std::vector<unsigned char>(85, 0), 0, 0), true, 211, "header size mismatch"},
      {"byte 42 set", with(good, 42, 1), true, 211, "contains invalid data"},
      {"byte 42 set, open", with(header_bytes(O, 1, 7, 2, 3), 42, 1), true, 211, "contains invalid data"},
      {"clean version 2", header_bytes(C, 2, 7, 2, 3), true, 212, "B+ tree version too new."},
      {"open with journal", header_bytes(O, 1, 7, 2, 3), true, 0, ""},
      {"open without journal", header_bytes(O, 1, 7, 2, 3), false, 211, "not shut down correctly"},
      {"unclean with journal", header_bytes(BPLUSTREE_STATE_UNCLEAN, 1, 7, 2, 3), true, 211, "not shut down correctly"},
      {"unclean without", header_bytes(BPLUSTREE_STATE_UNCLEAN, 1, 7, 2, 3), false, 211, "not shut down correctly"},
      {"older format", header_bytes(0x24fa26ce, 1, 7, 2, 3), true, 213, "B+ tree too old."},
      {"older format 2", header_bytes(0xc370735e, 1, 7, 2, 3), true, 213, "B+ tree too old."},
      {"newer format", header_bytes(0xf167aa6e, 1, 7, 2, 3), true, 212, "B+ tree too new."},
      {"other magic", header_bytes(0x12345678, 1, 7, 2, 3), true, 211, "magic number corrupt"},
      {"levels 0, root set", header_bytes(C, 1, 7, 0, 3), true, 0, ""},
      {"levels 1, root 0", header_bytes(C, 1, 0, 1, 3), true, 211, "not empty with no root node"},
      {"levels above limit", header_bytes(C, 1, 7, 6, 3), true, 211, "too many levels"},
  };
  for (const header_case &c : cases) {
    // The handle starts with all four sizes at 0, so whatever the reader leaves in it came from
    // the header bytes.
    bplustree_t *t = bplustree_new(0, 0, 0, 0, "hdr", nullptr);
    block_t b = {const_cast<unsigned char *>(c.bytes.data()), c.bytes.size()};
    store_log log;
    uint32_t state = 0;
    error_stack_t *es = bplustree_read_header(t, &b, c.journal, log.get(), &state);
    int32_t code = es == nullptr ? 0 : es_get_code(es);
    std::string text = store_texts(es);
    EXPECT_EQ(code, c.code) << c.name << ": " << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    // The case with levels 0 carries root 7 in its bytes. Levels decide: the tree counts as empty
    // and the root index is dropped to 0.
    if (code == 0 && t->levels == 0) {
      EXPECT_EQ(t->root_index, 0u) << c.name;
    }
    if (code == 0) {
      // Derived from the 92 and 67 in the image, since the handle was created with zeros. It is
      // also why 6 levels are refused as too many.
      EXPECT_EQ(t->depth_limit, 5u) << c.name;
    }
    bplustree_destroy(t);
  }
}

// A clean tree opened without its journal is accepted in both rounds. The message is expected for
// counter 9 and must be missing for counter 0.
TEST(BplustreeFormat, CleanHeaderWithoutJournalWarnsOnlyWhenModified) {
  for (uint64_t counter : {0u, 9u}) {
    std::vector<unsigned char> h = header_bytes(BPLUSTREE_STATE_CLEAN, 1, 0, 0, counter);
    bplustree_t *t = bplustree_new(0, 0, 0, 0, "quiet", nullptr);
    block_t b = {h.data(), h.size()};
    store_log log;
    STORE_OK(bplustree_read_header(t, &b, false, log.get(), nullptr));
    EXPECT_EQ(log.logged("quiet appears valid, however expected journal was empty or not present.", 6),
              counter != 0);
    bplustree_destroy(t);
  }
}

// Bytes 40, 41 and 51 to 83 get nonzero values, and the counter has eight different bytes, so a
// dropped field or a wrong byte order shows up in the comparison. Byte 42 stays 0, or the read
// would fail.
TEST(BplustreeFormat, HeaderRoundTripKeepsReservedBytes) {
  std::vector<unsigned char> h = header_bytes(BPLUSTREE_STATE_CLEAN, 1, 7, 2, 0x0102030405060708ull);
  h[40] = 0xab;
  h[41] = 0xcd;
  for (int i = 51; i < 84; i++) h[i] = static_cast<unsigned char>(i);
  bplustree_t *t = bplustree_new(0, 0, 0, 0, "rt", nullptr);
  block_t b = {h.data(), h.size()};
  STORE_OK(bplustree_read_header(t, &b, true, nullptr, nullptr));
  // Filled with 0xee so that a byte the writer skips differs from the input instead of passing as
  // a zero.
  std::vector<unsigned char> out(84, 0xee);
  block_t ob = {out.data(), out.size()};
  bplustree_write_header(t, true, &ob);
  EXPECT_TRUE(out == h);
  // The second argument picks the state word: true gave back the clean image above, false marks
  // the tree as open.
  bplustree_write_header(t, false, &ob);
  EXPECT_EQ(en_load_le32(out.data()), BPLUSTREE_STATE_OPEN);
  bplustree_destroy(t);
}

TEST(BplustreeFormat, CapacitiesDepthLimitAndNodeSizes) {
  EXPECT_EQ(bplustree_depth_limit(92, 67), 5u);
  bplustree_t *t = bplustree_new(92, 67, 32, 16, "sizes", nullptr);
  // Half the capacity, rounded down: 67 / 2 gives 33 for a leaf, and 92 / 2 gives 46 for an
  // internal node.
  EXPECT_EQ(node_minimum(t, 1, 5), 33u);
  EXPECT_EQ(node_minimum(t, 2, 5), 46u);
  // A leaf element is the key, a 4-byte serial, an 8-byte value and the user data. With 24 bytes
  // of data that is 68, and 67 of them need 4556 bytes, too many for 4096, so the size doubles.
  // With 16 bytes it is 60: 67 * 60 = 4020, plus a 24-byte node header and a 16-byte digest, makes
  // 4060, which fits.
  EXPECT_EQ(bplustree_upgrade_node_size(t, 32, 24), 8192u);
  EXPECT_EQ(bplustree_upgrade_node_size(t, 32, 16), 4096u);
  bplustree_destroy(t);
}

struct create_case {
  uint32_t block, key, data;
  const char *text;
};

// A node spends 40 bytes on its header and digest, which is why a block of 39 is too small before
// any element is considered. With 4040 bytes of user data one leaf element takes 32 + 4 + 8 + 4040
// = 4084 bytes, more than the 4056 left in a 4096-byte block.
TEST(BplustreeFormat, CreationRefusalsTouchNoFile) {
  bpt_temp_dir dir;
  std::string path = dir.file("refused");
  const create_case cases[] = {
      {4096, 32, 4040, "node size too small for data in leaves."},
      {4096, 3, 16, "Key size of 3 is too small."},
      {100, 32, 0, "node size too small for data in internal nodes."},
      {39, 4, 0, "block size 39 too small"},
      {0, 4, 0, "block size 0 too small"},
  };
  for (const create_case &c : cases) {
    uint64_t size = 0;
    error_stack_t *es = bplustree_create(path.c_str(), c.block, c.key, c.data, nullptr, nullptr, &size);
    EXPECT_EQ(es == nullptr ? 0 : es_get_code(es), BPLUSTREE_ERROR_PARAMETERS) << c.text;
    EXPECT_NE(store_texts(es).find(c.text), std::string::npos) << c.text;
    // The path is shared by the cases, so no refusal may leave a file behind, not even a partly
    // made one.
    EXPECT_TRUE(bplustree_files_absent(path.c_str()));
  }
}

// A full leaf of 67 on 4 KiB blocks, read back from the data file by
// Python: the digest, the fields and the first element's layout.
TEST(BplustreeFormat, LeafBlockLayoutMatchesPythonsReading) {
  bpt_temp_dir dir;
  bpt_tree t(dir.file("layout"), bpt_shape());
  STORE_OK(t.create());
  STORE_OK(t.open(32));
  for (uint64_t i = 0; i < 67; i++) {
    uint32_t serial = 0;
    STORE_OK(t.insert(i, i, 1000 + i, &serial));
  }
  // Read before the close, because close() clears the tree pointer. With one level the root is
  // also the only leaf, and its index times 4096 is its offset in the data file.
  uint64_t root = t.get()->root_index;
  ASSERT_EQ(t.get()->levels, 1u);
  STORE_OK(t.close());
  // The program checks the MD5 in the last 16 bytes against the 4080 before it, then the
  // little-endian node header: no left or right neighbour, level 1, 67 elements. The first element
  // is a 32-byte key, serial 1, value 1000 and 16 bytes of user data. The elements end at 24 + 67
  // * 60 = 4044, so 36 zero bytes must follow up to the digest.
  std::string program =
      "import hashlib,struct;d=open('" + dir.file("layout") + ".dat','rb').read();b=d[" +
      std::to_string(root) + "*4096:" + std::to_string(root + 1) +
      "*4096];l,r,lv,n=struct.unpack('<QQII',b[:24]);e=b[24:84];"
      "k,s,v=e[:32],struct.unpack('<I',e[32:36])[0],struct.unpack('<Q',e[36:44])[0];"
      "print(hashlib.md5(b[:4080]).digest()==b[4080:] and (l,r,lv,n)==(0,0,1,67) and s==1 and v==1000 "
      "and k[:8]==bytes(8) and b[24+67*60:4080]==bytes(36) and e[44:60]==bytes((i)%256 for i in range(16)))";
  EXPECT_TRUE(store_python_true(program));
}

// Rebuilds a block with the digest fixed, as a damaged but consistent
// writer would leave it.
void reseal(std::vector<unsigned char> &b) { sf_md5_buffer(b.data(), b.size() - 16, b.data() + b.size() - 16); }

// Encodes one valid leaf, then decodes damaged copies of it. With a leaf capacity of 7 the count
// may run from 3 to 7, so 5 is valid, 2 underflows and 8 is over capacity.
TEST(BplustreeFormat, NodeDecoderRefusesDamageBeforeUsingIt) {
  bplustree_t *t = bplustree_new(10, 7, 32, 16, "codec", nullptr);
  // Two levels and a root at block 9 make block 3 an ordinary leaf. As the root it could hold few
  // elements and have no neighbours, and the last two cases would not be refused.
  t->levels = 2;
  t->root_index = 9;
  t->leaf_index = 9;
  bplustree_node_t *n = node_new(t, 1);
  n->index = 3;
  // The only neighbour this leaf has, so clearing it in the block leaves none.
  n->right = 4;
  for (uint32_t i = 0; i < 5; i++) {
    bpt_bytes k = bpt_key(i), d = bpt_data(i);
    // A null position appends, so the keys must be added in rising order for the intact block to
    // decode.
    element_add(n, nullptr, k.data(), 1, d.data(), i);
  }
  std::vector<unsigned char> block(512);
  block_t bb = {block.data(), block.size()};
  node_serialise(n, &bb);
  node_free(n);
  struct damage_case {
    const char *name;
    std::function<void(std::vector<unsigned char> &)> damage;
    uint32_t level;
    const char *text;
  };
  // Cases that call reseal carry a valid digest and so reach the check they are named after; the
  // two flipped ones stop at the digest. Offset 20 is the element count, 8 the right neighbour,
  // and elements start at 24, 60 bytes apart. Byte 7 of a key is the low byte of its number, so
  // "keys out of order" turns 0, 1 into 9, 0. "equal serials" copies the first key over the
  // second, and both already have serial 1.
  const damage_case cases[] = {
      {"intact", [](std::vector<unsigned char> &) {}, 1, ""},
      {"flipped byte", [](std::vector<unsigned char> &b) { b[30] ^= 1; }, 1, "deserialize failed"},
      {"flipped digest", [](std::vector<unsigned char> &b) { b[511] ^= 1; }, 1, "deserialize failed"},
      {"asked for level 2", [](std::vector<unsigned char> &) {}, 2, "wrong level"},
      {"count 0", [](std::vector<unsigned char> &b) { en_store_le32(&b[20], 0); reseal(b); }, 1, "invalid element count"},
      {"count over capacity", [](std::vector<unsigned char> &b) { en_store_le32(&b[20], 8); reseal(b); }, 1, "invalid element count"},
      {"count far beyond the block", [](std::vector<unsigned char> &b) { en_store_le32(&b[20], 0xFFFFFFFF); reseal(b); }, 1, "invalid element count"},
      {"keys out of order", [](std::vector<unsigned char> &b) { b[24 + 60 + 7] = 0; b[24 + 7] = 9; reseal(b); }, 1, "keys out of order"},
      {"equal serials", [](std::vector<unsigned char> &b) { memcpy(&b[24 + 60], &b[24], 32); reseal(b); }, 1, "serial numbers out of order"},
      {"underflow", [](std::vector<unsigned char> &b) { en_store_le32(&b[20], 2); reseal(b); }, 1, "insufficient elements"},
      {"no neighbours", [](std::vector<unsigned char> &b) { en_store_le64(&b[8], 0); reseal(b); }, 1, "no neighbors"},
  };
  for (const damage_case &c : cases) {
    std::vector<unsigned char> b = block;
    c.damage(b);
    bplustree_node_t *out = nullptr;
    error_stack_t *es = node_deserialise(t, b.data(), b.size(), 3, c.level, &out);
    std::string text = store_texts(es);
    if (c.text[0] == 0) {
      EXPECT_EQ(text, "") << c.name;
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->count, 5u);
      node_free(out);
    } else {
      // A refused block must hand out no node, so there is nothing to free on this path.
      EXPECT_EQ(out, nullptr) << c.name;
      EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    }
  }
  bplustree_destroy(t);
}

// Fills a leaf to its capacity of 67 and an internal node to 93, one more than its order of 92,
// then checks slot reuse and the underflow rule.
TEST(BplustreeRecords, SlotsAndMinimumFill) {
  bplustree_t *t = bplustree_new(92, 67, 32, 16, "slots", nullptr);
  bplustree_node_t *leaf = node_new(t, 1), *internal = node_new(t, 2);
  bpt_bytes k = bpt_key(1), d = bpt_data(1);
  for (int i = 0; i < 67; i++) ASSERT_NE(element_add(leaf, nullptr, k.data(), i + 1, d.data(), i), nullptr);
  for (int i = 0; i < 93; i++) ASSERT_NE(element_add(internal, nullptr, k.data(), i + 1, nullptr, i + 1), nullptr);
  EXPECT_EQ(leaf->count, 67u);
  EXPECT_EQ(internal->count, 93u);
  bplustree_element_t *third = element_nth(leaf, 3);
  element_remove(leaf, third);
  bplustree_element_t *again = element_add(leaf, nullptr, k.data(), 99, d.data(), 0);
  EXPECT_EQ(again, third);  // the released slot, reused
  EXPECT_EQ(leaf->slots_used, 67u);
  bplustree_node_t *two = node_new(t, 1);
  EXPECT_EQ(element_first(two), nullptr);
  element_add(two, nullptr, k.data(), 1, d.data(), 0);
  element_add(two, nullptr, k.data(), 2, d.data(), 0);
  EXPECT_EQ(element_nth(two, 3), nullptr);
  // Matching index and root_index make this node the root, which may hold a single element. Moving
  // root_index to 9 below turns it into an ordinary leaf with a minimum of 33.
  two->index = 8;
  t->root_index = 8;
  two->count = 1;
  EXPECT_FALSE(node_underflows(t, two));  // a root leaf of one
  t->root_index = 9;
  // The count is set by hand to test both sides of the minimum without adding real elements.
  two->count = 32;
  EXPECT_TRUE(node_underflows(t, two));
  two->count = 33;
  EXPECT_FALSE(node_underflows(t, two));
  // Back to the two elements really added, so that the node is consistent when it is freed.
  two->count = 2;
  node_free(leaf);
  node_free(internal);
  node_free(two);
  bplustree_destroy(t);
}

// Gives each test a freshly created, open tree with the default shape: 4096-byte blocks, 32-byte
// keys, 16 bytes of user data and caches of 3 leaves and 5 internal nodes.
class BplustreeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    STORE_OK(t.create());
    STORE_OK(t.open(32));
  }
  // Has to be declared before t, whose initialiser calls dir.file(). Members are destroyed in
  // reverse order, so the tree also goes before its directory is removed.
  bpt_temp_dir dir;
  bpt_tree t{dir.file("ops"), bpt_shape()};
};

// A new serial is the highest one still present for the key plus one. After 3 is removed the
// highest is 2, so 3 is given out again. With 2 removed and 1 and 3 left, the next is 4: gaps are
// not filled.
TEST_F(BplustreeOps, SerialsRiseFromTheHighestPresent) {
  uint32_t s = 0;
  for (uint32_t want : {1u, 2u, 3u}) {
    STORE_OK(t.insert(7, 0, want, &s));
    EXPECT_EQ(s, want);
  }
  uint64_t v = 0;
  STORE_OK(t.remove(7, 3, &v));
  EXPECT_EQ(v, 3u);
  STORE_OK(t.insert(7, 0, 0, &s));
  EXPECT_EQ(s, 3u);
  STORE_OK(t.remove(7, 2, &v));
  STORE_OK(t.insert(7, 0, 0, &s));
  EXPECT_EQ(s, 4u);
  // Serial 0 removes the first of the key.
  STORE_OK(t.remove(7, 0, &v));
  EXPECT_EQ(v, 1u);
  bpt_bytes key = bpt_key(7);
  block_t kb = bpt_block(key);
  uint32_t serial = 0;
  uint64_t value = 0;
  uint8_t found = 0;
  STORE_OK(bplustree_lookup(t.get(), &kb, t.log(), &serial, &value, nullptr, &found));
  EXPECT_EQ(found, 1);
  EXPECT_EQ(serial, 3u);
}

TEST_F(BplustreeOps, AbsentRemoveChangesNothing) {
  uint32_t s = 0;
  STORE_OK(t.insert(1, 0, 5, &s));
  // 77 is a marker: removing an absent key must overwrite it with 0. The saved counter shows that
  // neither failed remove counted as a change.
  uint64_t counter = t.get()->counter, v = 77;
  STORE_OK(t.remove(2, 0, &v));
  EXPECT_EQ(v, 0u);
  STORE_OK(t.remove(1, 2, &v));
  EXPECT_EQ(t.get()->counter, counter);
  // Takes out the last element, which returns the tree to its empty form with root, leaf and
  // levels all 0.
  STORE_OK(t.remove(1, 1, &v));
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(t.get()->root_index, 0u);
  EXPECT_EQ(t.get()->leaf_index, 0u);
  EXPECT_EQ(t.get()->levels, 0u);
  // A non-null pointer that is never followed; it proves that an empty tree sets the result to
  // nullptr instead of leaving it alone.
  block_t *last = reinterpret_cast<block_t *>(1);
  STORE_OK(bplustree_last_key(t.get(), t.log(), &last));
  EXPECT_EQ(last, nullptr);
}

// Even keys 0 to 132 fill the one leaf, and key 101 forces the split. The lower 34 elements move
// to a new left leaf, and the 33 that stay become 34 with the new key.
TEST_F(BplustreeOps, FullRootLeafSplitsIntoTwoUnderANewRoot) {
  uint32_t s = 0;
  for (uint64_t i = 0; i < 67; i++) STORE_OK(t.insert(2 * i, 0, i, &s));
  uint64_t first_leaf = t.get()->leaf_index;
  ASSERT_EQ(t.get()->levels, 1u);
  STORE_OK(t.insert(2 * 50 + 1, 0, 0, &s));  // joins the right-hand leaf
  EXPECT_EQ(t.get()->levels, 2u);
  // The index is unchanged although the tree has grown: it still names the old leaf, which is now
  // the right-hand one.
  EXPECT_EQ(t.get()->leaf_index, first_leaf);
  cache_reference *r = nullptr;
  bplustree_node_t *root = nullptr;
  STORE_OK(node_get(t.get(), 2, t.get()->root_index, t.log(), &r, &root));
  ASSERT_EQ(root->count, 2u);
  cache_reference *lr = nullptr, *rr = nullptr;
  bplustree_node_t *left = nullptr, *right = nullptr;
  // In an internal node an element's value is the block index of its child.
  STORE_OK(node_get(t.get(), 1, element_first(root)->value, t.log(), &lr, &left));
  STORE_OK(node_get(t.get(), 1, element_last(root)->value, t.log(), &rr, &right));
  EXPECT_EQ(left->count, 34u);
  EXPECT_EQ(right->count, 34u);
  EXPECT_EQ(right->index, first_leaf);  // the old leaf keeps the upper half
  EXPECT_EQ(left->right, right->index);
  EXPECT_EQ(right->left, left->index);
  // Each node_get above took a reference that needs its own release. The node pointers are not
  // used after this.
  node_release(lr);
  node_release(rr);
  node_release(r);
  uint64_t count = 0;
  STORE_OK(bplustree_verify(t.get(), t.log(), &count));
  EXPECT_EQ(count, 68u);
  block_t *last = nullptr;
  STORE_OK(bplustree_last_key(t.get(), t.log(), &last));
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(bpt_copy(last) == bpt_key(132));
  // The key returned is a block that the caller must destroy.
  block_destroy(last);
  // Removing down to one leaf hands the root back to it.
  uint64_t v = 0;
  // Removes keys 0 to 78, 40 of the 68 elements. The remaining 28 fit in one leaf, so the tree
  // drops back to one level.
  for (uint64_t i = 0; i < 40; i++) STORE_OK(t.remove(2 * i, 0, &v));
  EXPECT_EQ(t.get()->levels, 1u);
  STORE_OK(bplustree_verify(t.get(), t.log(), &count));
  EXPECT_EQ(count, 28u);
}

TEST_F(BplustreeOps, LookupGivesTheFirstSerialOfTheKey) {
  uint32_t s = 0;
  for (int i = 0; i < 5; i++) STORE_OK(t.insert(4, i, 10 + i, &s));
  uint64_t v = 0;
  // Leaves serials 2 and 5. Serial 2 came from the second insert, hence value 11 and the user data
  // made from 1.
  for (uint32_t gone : {1u, 3u, 4u}) STORE_OK(t.remove(4, gone, &v));
  bpt_bytes key = bpt_key(4);
  block_t kb = bpt_block(key);
  uint64_t value = 0;
  uint8_t found = 0;
  bpt_bytes data(16);
  block_t db = bpt_block(data);
  uint32_t serial = 0;
  STORE_OK(bplustree_lookup(t.get(), &kb, t.log(), &serial, &value, &db, &found));
  EXPECT_EQ(serial, 2u);
  EXPECT_EQ(value, 11u);
  EXPECT_TRUE(data == bpt_data(1));
  STORE_OK(bplustree_find_value(t.get(), &kb, t.log(), &value, &found));
  EXPECT_EQ(value, 11u);
  // The key still exists, but serial 3 was removed, and an update needs the exact pair.
  EXPECT_EQ(store_code(t.set_data(4, 3, 0)), BPLUSTREE_ERROR_NOT_FOUND);
}

TEST_F(BplustreeOps, ExhaustedSerialsFailOnlyThatKey) {
  STORE_OK(t.close());
  bpt_tree loaded(dir.file("exhausted"), bpt_shape());
  STORE_OK(loaded.create());
  STORE_OK(loaded.open(32));
  // The rebuild calls accept a serial chosen by the caller, which puts the key at the highest
  // 32-bit value with one element. insert() chooses serials itself and could only get there by
  // counting up.
  bplustree_rebuild_start(loaded.get());
  bpt_bytes key = bpt_key(0xab), data = bpt_data(0);
  block_t kb = bpt_block(key), db = bpt_block(data);
  STORE_OK(bplustree_rebuild_add(loaded.get(), &kb, &db, 0xFFFFFFFFu, 1, loaded.log()));
  STORE_OK(bplustree_rebuild_finish(loaded.get(), loaded.log()));
  uint32_t s = 0;
  error_stack_t *es = loaded.insert(0xab, 0, 0, &s);
  EXPECT_EQ(es == nullptr ? 0 : es_get_code(es), BPLUSTREE_ERROR_IO);
  std::string text = store_texts(es);
  // Upper case on the whole text makes the comparison independent of the case of the hex digits.
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char &ch : text) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(text.find("B+ TREE NO REMAINING SERIAL NUMBERS FOR KEY 00000000000000AB5A5A"), std::string::npos)
      << text;
  // Running out of serials does not block the tree, unlike a failed commit: another key still
  // starts at 1.
  STORE_OK(loaded.insert(0xac, 0, 0, &s));
  EXPECT_EQ(s, 1u);
  STORE_OK(loaded.close());
}

// Locked cache entries stand for changed nodes not yet committed, so a count of 0 means that the
// last call committed its work.
TEST_F(BplustreeOps, CommitPolicyOfBothModes) {
  STORE_OK(t.close());
  // With 16 entries per cache, changed nodes can wait without running the reserve low, which the
  // default 3 leaves would not allow.
  bpt_shape roomy;
  roomy.leaves = 16;
  roomy.internals = 16;
  bpt_tree lazy(dir.file("policy"), roomy);
  STORE_OK(lazy.create());
  STORE_OK(lazy.open(32));
  uint32_t s = 0;
  // Eager: a deferred user-data update waits while only leaves are dirty.
  STORE_OK(lazy.insert(1, 0, 0, &s));
  EXPECT_EQ(rs_cache_lib_locked_count(lazy.get()->leaf_cache), 0u);
  STORE_OK(lazy.set_data(1, 1, 5, true));
  EXPECT_EQ(rs_cache_lib_locked_count(lazy.get()->leaf_cache), 1u);
  uint64_t size = 0;
  STORE_OK(bplustree_flush_pending(lazy.get(), lazy.log(), &size));
  EXPECT_EQ(rs_cache_lib_locked_count(lazy.get()->leaf_cache), 0u);
  EXPECT_GT(size, 0u);
  // Lazy: changes pile up until a reserve runs low.
  bplustree_set_flush_mode(lazy.get(), BPLUSTREE_FLUSH_LAZY);
  for (uint64_t i = 2; i < 30; i++) STORE_OK(lazy.insert(i, 0, 0, &s));
  EXPECT_GT(rs_cache_lib_locked_count(lazy.get()->leaf_cache), 0u);
  STORE_OK(lazy.close());
  // A leaf cache of three commits after every change, whatever the mode.
  bpt_tree small(dir.file("policy"), bpt_shape());
  STORE_OK(small.open(32));
  // Set again because this is a new handle on the same files.
  bplustree_set_flush_mode(small.get(), BPLUSTREE_FLUSH_LAZY);
  STORE_OK(small.insert(40, 0, 0, &s));
  EXPECT_EQ(rs_cache_lib_locked_count(small.get()->leaf_cache), 0u);
  bpt_model got;
  STORE_OK(small.contents(&got));
  // One element from the eager part, 28 from the lazy loop (keys 2 to 29) and key 40. The 28 were
  // still pending before the close, so this also shows that closing commits them.
  EXPECT_EQ(got.size(), 30u);
  STORE_OK(small.close());
  // A close with nothing dirty still writes the clean state.
  std::vector<unsigned char> bytes = store_read_file(dir.file("policy") + ".dat");
  EXPECT_EQ(en_load_le32(&bytes[DISK_STASH_PRIMARY_BYTES]), BPLUSTREE_STATE_CLEAN);
}

// A commit that fails after a split: the split's nodes go, root and levels
// come back, and the tree refuses work until reopened; the files hold the
// last commit.
TEST_F(BplustreeOps, FailedCommitAfterSplitRollsBack) {
  uint32_t s = 0;
  for (uint64_t i = 0; i < 67; i++) STORE_OK(t.insert(i, 0, i, &s));
  uint64_t root = t.get()->root_index, blocks = t.get()->stash->block_count;
  {
    // Fails the first write made while faults is alive. The leaf was filled and committed earlier,
    // so that write belongs to the insert that splits. The braces end the fault before the checks
    // that follow.
    fault_plan plan;
    plan.mode = FAULT_FAIL;
    plan.target = FAULT_AT_WRITE;
    plan.n = 1;
    fault_files faults(plan);
    EXPECT_EQ(store_code(t.insert(100, 0, 0, &s)), BPLUSTREE_ERROR_IO);
    EXPECT_TRUE(faults.fired());
  }
  EXPECT_EQ(t.get()->root_index, root);
  EXPECT_EQ(t.get()->levels, 1u);
  EXPECT_EQ(rs_cache_lib_locked_count(t.get()->leaf_cache), 0u);
  EXPECT_EQ(rs_cache_lib_locked_count(t.get()->internal_cache), 0u);
  // Writes work again here, yet the insert is refused: the handle remembers the failed commit.
  error_stack_t *es = t.insert(101, 0, 0, &s);
  EXPECT_EQ(es == nullptr ? 0 : es_get_code(es), BPLUSTREE_ERROR_IO);
  EXPECT_NE(store_texts(es).find("must be reopened"), std::string::npos);
  // The close reports an error too, but the helper drops its pointer either way, so the tree can
  // be opened again.
  EXPECT_NE(store_code(t.close()), 0);
  STORE_OK(t.open(32));
  uint64_t count = 0;
  STORE_OK(bplustree_verify(t.get(), t.log(), &count));
  EXPECT_EQ(count, 67u);
  // The blocks taken for the abandoned split are not part of the reopened file.
  EXPECT_EQ(t.get()->stash->block_count, blocks);
  // The same key now goes in and splits the leaf, so the failure left nothing behind that blocks a
  // retry.
  STORE_OK(t.insert(100, 0, 0, &s));
  STORE_OK(bplustree_verify(t.get(), t.log(), &count));
  EXPECT_EQ(count, 68u);
  STORE_OK(t.close());
}

TEST_F(BplustreeOps, ReportListsFiguresAndNodes) {
  uint32_t s = 0;
  // More than the 67 elements one leaf holds, so the report covers a tree of two levels.
  for (uint64_t i = 0; i < 100; i++) STORE_OK(t.insert(i, 0, i, &s));
  rope_t *text = rope_create_str("");
  o_stream_t *out = os_new();
  os_att_rope(out, text);
  STORE_OK(bplustree_dump(t.get(), t.log(), out, true));
  os_free(out);
  std::string report = rope_str(text);
  rope_destroy(text);
  auto line = [](std::string label, const char *value) {
    // Values start at column 38; padding the label with spaces makes each search check the
    // alignment as well as the figure.
    label.resize(38, ' ');
    return label + value + "\n";
  };
  EXPECT_NE(report.find(line("Internal Order:", "92")), std::string::npos) << report;
  EXPECT_NE(report.find(line("Leaf Element count:", "100")), std::string::npos) << report;
  // The tree is still open, so its state is reported as unclean although nothing has failed.
  EXPECT_NE(report.find(line("Clean:", "UNCLEAN")), std::string::npos);
  EXPECT_NE(report.find(line("B+ Tree Depth (Level):", "2")), std::string::npos);
  EXPECT_NE(report.find("B+ TREE NODE LIST\n-----------------\n"), std::string::npos);
  EXPECT_NE(report.find("    2  "), std::string::npos);
  EXPECT_NE(report.find(std::string(74, '-')), std::string::npos);
}

}  // namespace
