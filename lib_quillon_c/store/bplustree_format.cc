// bplustree_format: the tree header (84 bytes, little-endian) and node
// blocks on disk, their one encoder and decoder, the node invariants and
// the arithmetic that follows from block size and widths.
//
// Node block: left u64, right u64, level u32, count u32, count elements
// (key, serial u32, value u64, user data in leaves), zeros, MD5 of all
// bytes before the last 16.  The decoder checks the digest before any
// field, and level and count before reading elements: a hostile block is
// an error, never an overread.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/store/bplustree_internal.h"
#include "lib_quillon_c/core/endian_conv.h"


// Turns tree headers and node blocks into bytes and back, and holds the checks that decide whether
// a decoded tree or node may be used. Reading a header fills in the capacities, widths, root and
// depth limit of the tree, and the node functions then work from those, so the header has to be
// read before a node is decoded. A node passes through digest, level, count and element checks,
// and node_verify_light has the last word before it is handed out. Failures come back as error
// stacks: mostly corruption, with separate codes for version, I/O and not-repaired states.
error_stack_t *bplustree_corrupt(const char *format, ...) {
  va_list args;
  va_start(args, format);
  error_stack_t *es = es_new_va(BPLUSTREE_ERROR_CORRUPT, format, args);
  va_end(args);
  es_add(es, "B+ tree corruption detected.");
  return es;
}

// Recodes the error in place and hands back the same pointer, so the result of a stash call can be
// passed straight through. A code outside the four listed ones falls to corruption.
error_stack_t *bplustree_stash_error(error_stack_t *es) {
  if (es == nullptr) return nullptr;
  switch (es_get_code(es)) {
    case DISK_STASH_ERROR_WRITE: es_set_code(es, BPLUSTREE_ERROR_IO); break;
    case DISK_STASH_ERROR_READ: es_set_code(es, BPLUSTREE_ERROR_OPEN); break;
    case DISK_STASH_ERROR_NO_SPACE: es_set_code(es, BPLUSTREE_ERROR_NO_SPACE); break;
    case DISK_STASH_ERROR_NO_MEMORY: es_set_code(es, BPLUSTREE_ERROR_NO_MEMORY); break;
    default: es_set_code(es, BPLUSTREE_ERROR_CORRUPT); break;
  }
  return es;
}

// The null test comes first because the block lookup needs a stash. Index 0, meaning no neighbour,
// is not treated specially here: node_deserialise filters it out for links and refuses it for
// children before asking.
bool bplustree_holds_node(const bplustree_t *tree, uint64_t index) {
  return tree->stash == nullptr || rs_disk_stash_holds_block(tree->stash, index);
}

// Public iterator operations that touch nodes call this first. The missing stash is tested before
// needs_reopen, so a tree with both conditions reports that it is not repaired.
error_stack_t *bplustree_usable(const bplustree_t *tree) {
  bplustree_check(tree);
  if (tree->stash == nullptr) return es_new(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired.");
  if (tree->needs_reopen)
    return es_new(BPLUSTREE_ERROR_IO, "B+ tree %s must be reopened after a failed commit.",
                  tree->name.c_str());
  return nullptr;
}

// Bounds the levels a tree can have when its nodes are only half full, with up to 4294967295
// elements. For leaf capacity 112 and internal capacity 144 the halves are 56 and 72: 4294967295 /
// 56 is about 76.7 million, its logarithm to base 72 is about 4.25, and the limit is 5.
uint64_t bplustree_depth_limit(uint32_t internal_capacity, uint32_t leaf_capacity) {
  double leaf_half = std::floor(leaf_capacity * 0.5);
  double internal_half = std::ceil(internal_capacity * 0.5);
  // An internal half of 1 would make the divisor log(1) = 0, and a leaf half of 0 would divide by
  // zero. The result 0 makes bplustree_read_header refuse a header that claims any level.
  if (leaf_half < 1 || internal_half < 2) return 0;
  return static_cast<uint64_t>(
      std::ceil(std::log(4294967295.0 / leaf_half) / std::log(internal_half)));
}

void bplustree_write_header(const bplustree_t *tree, bool closing, block_t *block) {
  bplustree_check(tree);
  // Only an entirely empty block is allocated here; the caller then holds the memory. A block that
  // already has a length must have exactly the header size, since the stores below use fixed
  // offsets.
  if (block->length == 0 && block->address == nullptr) block_init_zeroed(block, BPLUSTREE_HEADER_BYTES);
  if (block->length != BPLUSTREE_HEADER_BYTES) {
    RS_FAIL("Serialised block wrong size.");
    return;
  }
  auto *p = static_cast<unsigned char *>(block->address);
  // The state word tells the next open how the tree was left. OPEN is accepted by
  // bplustree_read_header only when a journal existed, while CLEAN is accepted without one.
  en_store_le32(p, closing ? BPLUSTREE_STATE_CLEAN : BPLUSTREE_STATE_OPEN);
  en_store_le32(p + 4, tree->version);
  en_store_le64(p + 8, tree->root_index);
  en_store_le64(p + 16, tree->leaf_index);
  en_store_le32(p + 24, tree->levels);
  en_store_le32(p + 28, tree->internal_capacity);
  en_store_le32(p + 32, tree->leaf_capacity);
  en_store_le16(p + 36, tree->key_width);
  en_store_le16(p + 38, tree->user_data_width);
  en_store_le16(p + 40, tree->reserved16);
  // The reader rejects a header in which this byte is not 0. It also puts the counter at offset
  // 43, which is unaligned, so the field goes through the little-endian store helper and not
  // through a pointer cast.
  p[42] = 0;
  en_store_le64(p + 43, tree->counter);
  memcpy(p + 51, tree->reserved, sizeof tree->reserved);
}

// Parses into locals first, so a wrong size, a nonzero byte 42 or mismatched capacities leave the
// tree's fields as they were. Errors found later, from the state word or the level checks, return
// with the header's values already stored in the tree.
error_stack_t *bplustree_read_header(bplustree_t *tree, const block_t *header, bool journal_existed,
                                     log_t *log, uint32_t *state) {
  bplustree_check(tree);
  if (header == nullptr || header->length != BPLUSTREE_HEADER_BYTES)
    return bplustree_corrupt("B+ Tree header size mismatch.");
  const auto *p = static_cast<const unsigned char *>(header->address);
  uint32_t word = en_load_le32(p);
  // Reported before any other check, so the caller learns the stored state word even when the
  // header is then refused.
  if (state != nullptr) *state = word;
  uint32_t version = en_load_le32(p + 4);
  uint64_t root = en_load_le64(p + 8), leaf = en_load_le64(p + 16);
  uint32_t levels = en_load_le32(p + 24);
  uint32_t internal = en_load_le32(p + 28), leaves = en_load_le32(p + 32);
  uint16_t key_width = en_load_le16(p + 36), data_width = en_load_le16(p + 38);
  if (p[42] != 0) return bplustree_corrupt("B+ Tree header contains invalid data.");
  // Capacities decide how far a node count may reach into a block; they
  // must be the ones the block size gives, never trusted as stored.
  if (tree->stash != nullptr) {
    uint64_t b = rs_disk_stash_block_size(tree->stash);
    // The size test must come first, because b is unsigned and the subtraction would wrap. The 12
    // is the serial (4) plus the value (8). With a 4096-byte block, an overhead of 24 header and
    // 16 digest bytes, 16-byte keys and 8 bytes of user data, 4056 / 28 gives 144 children and
    // 4056 / 36 gives 112 leaf elements. The minimum of 4 also keeps both halves in
    // bplustree_depth_limit at 2 or more.
    if (b < BPLUSTREE_NODE_OVERHEAD || internal != (b - BPLUSTREE_NODE_OVERHEAD) / (key_width + 12u) ||
        leaves != (b - BPLUSTREE_NODE_OVERHEAD) / (key_width + data_width + 12u) || internal < 4 ||
        leaves < 4 || key_width < 4)
      return bplustree_corrupt("B+ Tree header capacities do not match the block size.");
  }
  tree->version = version;
  tree->root_index = root;
  tree->leaf_index = leaf;
  tree->levels = levels;
  tree->internal_capacity = internal;
  tree->leaf_capacity = leaves;
  tree->key_width = key_width;
  tree->user_data_width = data_width;
  tree->reserved16 = en_load_le16(p + 40);
  tree->counter = en_load_le64(p + 43);
  memcpy(tree->reserved, p + 51, sizeof tree->reserved);
  // Derived, not stored on disk: it has to be recomputed whenever the capacities change, and the
  // level check at the end relies on it.
  tree->depth_limit = bplustree_depth_limit(internal, leaves);
  switch (word) {
    case BPLUSTREE_STATE_CLEAN:
      tree->clean = 1;
      if (version > BPLUSTREE_VERSION)
        return es_new(BPLUSTREE_ERROR_TOO_NEW, "B+ tree version too new.");
      // Only a warning: a clean tree with a nonzero counter is still opened when its journal is
      // absent.
      if (!journal_existed && tree->counter != 0)
        BPT_LOG(log, LOG_LEVEL_WARNING,
                "%s appears valid, however expected journal was empty or not present.",
                tree->name.c_str());
      break;
    case BPLUSTREE_STATE_OPEN:
      // An open state means the last writer did not close the tree, so without a journal there is
      // nothing to recover from and the header is refused before its version is looked at.
      if (!journal_existed) return bplustree_corrupt("B+ tree not shut down correctly, may be corrupt.");
      if (version > BPLUSTREE_VERSION)
        return es_new(BPLUSTREE_ERROR_TOO_NEW, "B+ tree version too new.");
      tree->clean = 0;
      break;
    case BPLUSTREE_STATE_UNCLEAN:
      return bplustree_corrupt("B+ tree not shut down correctly, may be corrupt.");
    // These words get a version error, not the corruption error of the default case, so a caller
    // can tell an unsupported tree from a damaged one by the code.
    case 0x24fa26ceu:
    case 0xc370735eu:
      return es_new(BPLUSTREE_ERROR_TOO_OLD, "B+ tree too old.");
    case 0x823eb98bu:
    case 0xc715144du:
    case 0xdb90c506u:
    case 0xf167aa6eu:
      return es_new(BPLUSTREE_ERROR_TOO_NEW, "B+ tree too new.");
    default:
      return bplustree_corrupt("B+ tree header magic number corrupt.");
  }
  if (levels == 0) {
    // An empty tree: whatever indexes it names are never followed.
    tree->root_index = 0;
    tree->leaf_index = 0;
    return nullptr;
  }
  // Index 0 stands for no node, so a tree with levels needs both a root and a leaf index. Bounding
  // the levels also bounds how deep a descent from this root is expected to go.
  if (root == 0) return bplustree_corrupt("B+ tree not empty with no root node.");
  if (leaf == 0) return bplustree_corrupt("B+ tree not empty with no leaf index.");
  if (levels > tree->depth_limit) return bplustree_corrupt("B+ tree too many levels.");
  return nullptr;
}

// Writes the layout that node_deserialise reads, so a change to an offset or width here has to be
// made there too. The block's length decides where the digest goes, and the node's own index is
// not stored: the reader supplies it.
void node_serialise(const bplustree_node_t *node, block_t *block) {
  node_check(node);
  uint64_t e = static_cast<uint64_t>(node->key_width) + 12 + node->user_data_width;
  // Leaves room for the header, the elements and the digest. It also guarantees that q ends no
  // later than the digest, so the length of the zero fill below cannot become negative; a block
  // filled exactly gives a fill of 0 bytes.
  if (block->length < BPLUSTREE_NODE_OVERHEAD + e * node->count) {
    RS_FAIL("Data block too small for node!");
    return;
  }
  auto *p = static_cast<unsigned char *>(block->address);
  uint64_t b = block->length;
  en_store_le64(p, node->left);
  en_store_le64(p + 8, node->right);
  en_store_le32(p + 16, node->level);
  en_store_le32(p + 20, node->count);
  unsigned char *q = p + 24;
  // The loop follows the element list while the size test used count, so the two must agree or the
  // writes would not match the space that was checked.
  for (const bplustree_element_t *x = element_first(node); x != nullptr; x = element_next(node, x)) {
    memcpy(q, x->key.address, node->key_width);
    en_store_le32(q + node->key_width, x->serial);
    en_store_le64(q + node->key_width + 4, x->value);
    if (node->user_data_width != 0) memcpy(q + node->key_width + 12, x->user_data.address, node->user_data_width);
    q += e;
  }
  // Clears what an earlier use of the block may have left behind, so equal nodes give equal bytes.
  // It must precede the digest, which covers these zeros as well.
  memset(q, 0, static_cast<size_t>(p + b - 16 - q));
  sf_md5_buffer(p, b - 16, p + b - 16);
}

error_stack_t *node_deserialise(const bplustree_t *tree, const unsigned char *p, uint64_t b,
                                uint64_t index, uint32_t level, bplustree_node_t **out) {
  *out = nullptr;
  // The length test guards b - 16 against wrapping. Since the digest covers the whole block up to
  // its last 16 bytes, damage in the unused tail is caught too.
  if (b < BPLUSTREE_NODE_OVERHEAD || !sf_md5_check(p, b - 16, p + b - 16))
    return bplustree_corrupt("B+ tree node deserialize failed.");
  uint32_t stored_level = en_load_le32(p + 16), count = en_load_le32(p + 20);
  // The caller knows the level from its way down the tree. A mismatch would mean reading the
  // elements with the wrong width, as only level 1 carries user data.
  if (stored_level != level) return bplustree_corrupt("Deserializing B+ node with wrong level.");
  uint64_t width = static_cast<uint64_t>(tree->key_width) + 12 + (level == 1 ? tree->user_data_width : 0);
  uint32_t capacity = bplustree_capacity(tree, level);
  // The product is computed in 64 bits, so a large stored count cannot wrap to a small size.
  // Together with the capacity limit this keeps q within the block for the whole element loop.
  if (count == 0 || count > capacity || BPLUSTREE_NODE_OVERHEAD + width * count > b)
    return bplustree_corrupt("Deserializing B+ node with invalid element count.");
  bplustree_node_t *n = node_new(tree, level);
  n->index = index;
  n->left = en_load_le64(p);
  n->right = en_load_le64(p + 8);
  // Every index a node names must be a block of its stash (a walk would
  // read past the file), and the tree never writes serial 0.
  if ((n->left != 0 && !bplustree_holds_node(tree, n->left)) ||
      (n->right != 0 && !bplustree_holds_node(tree, n->right))) {
    node_free(n);
    return bplustree_corrupt("B+ Tree node links outside its file.");
  }
  const unsigned char *q = p + 24;
  for (uint32_t i = 0; i < count; i++, q += width) {
    uint64_t value = en_load_le64(q + tree->key_width + 4);
    uint32_t serial = en_load_le32(q + tree->key_width);
    const char *bad = nullptr;
    // In an internal node the value is the index of a child block, so it must be nonzero and lie
    // in the stash. In a leaf the value belongs to the caller and may be 0; there the serial is
    // what gets checked.
    if (level != 1 && value == 0) bad = "B+ Tree child element with no index.";
    else if (level != 1 && !bplustree_holds_node(tree, value)) bad = "B+ Tree child element outside its file.";
    else if (level == 1 && serial == 0) bad = "B+ Tree leaf element with serial number 0.";
    if (bad != nullptr) {
      node_free(n);
      return bplustree_corrupt("%s", bad);
    }
    // A null position appends, so the elements keep their order on disk and node_verify_light can
    // judge that order afterwards.
    element_add(n, nullptr, q, serial, level == 1 ? q + tree->key_width + 12 : nullptr, value);
  }
  error_stack_t *es = node_verify_light(tree, n);
  if (es != nullptr) {
    node_free(n);
    return es;
  }
  // Set only after every check has passed; the error paths above free the node and leave *out
  // null.
  n->on_disk = 1;
  *out = n;
  return nullptr;
}

// Checks one node by itself and against the tree's fields, without fetching neighbours or
// children. Node_deserialise runs it on each node it builds.
error_stack_t *node_verify_light(const bplustree_t *tree, const bplustree_node_t *n) {
  node_check(n);
  if (n->index == 0) return bplustree_corrupt("B+ Tree node with no index.");
  if (n->count > bplustree_capacity(tree, n->level))
    return bplustree_corrupt(n->level == 1 ? "B+ leaf node with too many elements."
                                           : "B+ internal node with too many elements.");
  // Links to itself, or one node on both sides, would loop the walks.
  if (n->left == n->index || n->right == n->index || (n->left != 0 && n->left == n->right))
    return bplustree_corrupt("B+ Tree node links to itself.");
  // The root is recognised by index alone. It may hold fewer elements than node_minimum asks of
  // others, but it has no neighbours and must sit at the top level: with levels = 3, the root is
  // at level 3 and other nodes at 1 or 2.
  if (n->index == tree->root_index) {
    if (n->left != 0) return bplustree_corrupt("B+ Tree root node with left neighbor.");
    if (n->right != 0) return bplustree_corrupt("B+ Tree root node with right neighbor.");
    if (n->count == 0)
      return bplustree_corrupt(n->level == 1 ? "B+ Tree root leaf node with no elements."
                                             : "B+ Tree root internal node with no children.");
    if (n->level != tree->levels) return bplustree_corrupt("B+ Tree root node has wrong level.");
  } else if (!tree->rebuild) {
    // A level below the root has at least two nodes, so each of them has a neighbour on some side.
    // While rebuild is set these rules are skipped, as a half-built tree does not meet them yet.
    if (n->left == 0 && n->right == 0) return bplustree_corrupt("B+ Tree non-root node with no neighbors.");
    if (node_underflows(tree, n)) return bplustree_corrupt("B+ Tree non-root node with insufficient elements.");
    if (n->level >= tree->levels) return bplustree_corrupt("B+ Tree non-root node has root level.");
  }
  uint32_t walked = 0;
  const bplustree_element_t *previous = nullptr;
  for (const bplustree_element_t *e = element_first(n); e != nullptr; e = element_next(n, e)) {
    if (e->level != static_cast<int32_t>(n->level)) return bplustree_corrupt("B+ Tree child element level mismatch.");
    if (previous == nullptr) {
      if (e->key.length != tree->key_width) return bplustree_corrupt("B+ Tree first element has incorrect key width.");
    } else {
      // The first key is compared with the tree's width and each later one with its predecessor,
      // so all lengths are proved equal to key_width before memcmp reads that many bytes.
      if (e->key.length != previous->key.length) return bplustree_corrupt("B+ Tree element has incorrect key width.");
      int c = memcmp(previous->key.address, e->key.address, tree->key_width);
      if (c > 0) return bplustree_corrupt("B+ Tree elements keys out of order.");
      // Pairs are unique, so equal serials are as wrong as falling ones.
      if (c == 0 && previous->serial >= e->serial)
        return bplustree_corrupt("B+ Tree elements serial numbers out of order.");
    }
    previous = e;
    // Stops one element past count, so a list that is too long, or circular, still ends the loop
    // and then fails the comparison below.
    if (++walked > n->count) break;
  }
  if (walked != n->count) return bplustree_corrupt("B+ Tree wrong number of elements.");
  return nullptr;
}
