// bplustree_verify: whole-tree jobs: the level-by-level verifier, the
// sorted load (rebuild mode), the upgrade to wider user data by a sorted
// load, and the report.
//
// A sorted load commits as it goes, but installs a root only in its final
// commit: a stop before it reopens to an empty tree.  A load or upgrade
// that fails leaves rebuild mode with its tree's files deleted; the tree
// object then has no stash (203) and the caller discards it.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/io/rs_progress.h"
#include "lib_quillon_c/store/bplustree_internal.h"
#include "lib_quillon_c/text/datetime.h"


namespace {

using held = bplustree_held;

// Checks one child against the parent entry e that led to it and against pv, the child visited
// just before it on the same level. A null pv means ch should be the leftmost node of its level.
// The first mismatch found is returned, and null means the child passed.
error_stack_t *check_child(const bplustree_t *tree, const bplustree_node_t *ch,
                           const bplustree_element_t *e, const bplustree_node_t *pv) {
  error_stack_t *es = node_verify_light(tree, ch);
  if (es != nullptr) return es;
  // Levels count up from the leaves at 1, so a parent entry pointing to a leaf carries level 2.
  if (e->level != static_cast<int32_t>(ch->level) + 1)
    return bplustree_corrupt("B+ Tree child node level inconsistent with parent.");
  // A parent entry repeats the key and serial of the last element in its child. A change to a
  // node's last element that is not copied upward shows up here.
  const bplustree_element_t *last = element_last(ch);
  if (memcmp(e->key.address, last->key.address, tree->key_width) != 0)
    return bplustree_corrupt("B+ Tree child node key inconsistent.");
  if (e->serial != last->serial) return bplustree_corrupt("B+ Tree child node serial number inconsistent.");
  // An internal node with fewer than two children skips the neighbour tests and is rejected by the
  // count test that follows them.
  if (ch->level == 1 || ch->count > 1) {
    if (pv == nullptr) {
      if (ch->left != 0) return bplustree_corrupt("Node's left neighbor not found.");
    } else {
      if (pv->right != ch->index) return bplustree_corrupt("Left node pointer doesn't point to correct index.");
      // The link just tested shows that pv's right is ch, so an equal left would mean both of pv's
      // links lead to ch, a loop of two nodes.
      if (pv->left == pv->right) return bplustree_corrupt("Left node circular reference.");
      if (ch->left != pv->index) return bplustree_corrupt("Right node pointer doesn't point to correct index.");
      if (ch->left == ch->right) return bplustree_corrupt("Right node circular reference.");
    }
  }
  if (ch->level != 1 && ch->count < 2) return bplustree_corrupt("B+ Tree root internal node with less than 2 children.");
  return nullptr;
}

// Walks the tree breadth first, from the root down. On each round the nodes of one level act as
// parents, and their entries, taken left to right, must name exactly the chain of nodes on the
// level below. An empty tree passes and leaves count as the caller set it.
error_stack_t *verify_levels(bplustree_t *tree, log_t *log, rs_progress_t *progress, uint64_t *count) {
  if (tree->root_index == 0) return nullptr;
  held root;
  error_stack_t *es = node_get_required(tree, tree->levels, tree->root_index, log, &root.r, &root.n);
  if (es == nullptr) es = node_verify_light(tree, root.n);
  if (es != nullptr) return es;
  if (root.n->level != 1 && root.n->count < 2)
    return bplustree_corrupt("B+ Tree root internal node with less than 2 children.");
  // A root that is also a leaf has no children to compare, so its own element count is the answer.
  if (root.n->level == 1) {
    *count = root.n->count;
    return nullptr;
  }
  uint64_t checked = 0;
  held parent;
  parent.take(root);
  for (;;) {
    // Saved now because the walk moves parent off the leftmost node. This child starts the next
    // round as the leftmost parent.
    uint64_t next_leftmost = element_first(parent.n)->value;
    bplustree_element_t *e = element_first(parent.n);
    held pv;
    while (parent.n != nullptr) {
      if (e == nullptr) return bplustree_corrupt("B+ Tree node with no elements.");
      held ch;
      es = node_get_required(tree, parent.n->level - 1, e->value, log, &ch.r, &ch.n);
      if (es == nullptr) es = check_child(tree, ch.n, e, pv.n);
      if (es != nullptr) return es;
      // Only leaf elements are user elements. Entries in internal nodes are copies of child keys
      // and must not be added to the total.
      if (ch.n->level == 1) *count += ch.n->count;
      es = rs_progress_update_checked(progress, ++checked);
      if (es != nullptr) {
        // An error from the progress update means the job was stopped, not that the tree is
        // damaged, so it gets its own code for callers to tell the two apart.
        es_set_code(es, BPLUSTREE_ERROR_CANCELLED);
        return es;
      }
      // The child is kept as the left neighbour for the next comparison. Without it the sibling
      // links could not be checked from both sides.
      pv.take(ch);
      // Steps to the parent's next entry and, once those run out, to the parent's right sibling.
      // parent.n turns null after the last entry of the level, which ends the inner loop.
      es = advance_one_element(tree, &parent.r, &parent.n, &e, true, log);
      if (es != nullptr) return es;
    }
    if (pv.n == nullptr) return bplustree_corrupt("B+ Tree couldn't find right most node.");
    // The last child reached through the parents must also end the sibling chain. A right link
    // here would lead to a node that no parent entry names.
    if (pv.n->right != 0) return bplustree_corrupt("B+ Tree node has orphan right sibling.");
    uint32_t level = pv.n->level;
    if (level == 1) return nullptr;
    pv.release();
    es = node_get_required(tree, level, next_leftmost, log, &parent.r, &parent.n);
    if (es != nullptr) return es;
  }
}

// A failed load: nothing of it is committed, and its files go.
error_stack_t *rebuild_failed(bplustree_t *tree, log_t *log, error_stack_t *es) {
  // Clearing the flag also tells bplustree_upgrade that the cleanup has already run, so it does
  // not repeat it.
  tree->rebuild = 0;
  es = bplustree_commit(tree, log, es, false);
  // The indexes are zeroed before the files go, so the tree object is left describing an empty
  // tree and not blocks that no longer exist.
  tree->root_index = tree->leaf_index = 0;
  tree->levels = 0;
  bplustree_destroy_data(tree, log);
  return es;
}

// Half the internal capacity, rounded up: a capacity of 7 gives 4, and a capacity of 8 also gives
// 4.
uint32_t internal_minimum(const bplustree_t *tree) { return (tree->internal_capacity + 1) / 2; }

// Commits early when the internal cache is about to fill with new nodes.
error_stack_t *keep_internal_room(bplustree_t *tree, log_t *log) {
  cache_lib_t *c = tree->internal_cache;
  // Locked entries cannot make room for new nodes. With a maximum of 100 entries and 96 of them
  // locked, 4 are left, which is below 5, so the commit is made now.
  if (rs_cache_lib_max_entries(c) - rs_cache_lib_locked_count(c) >= 5) return nullptr;
  return bplustree_write_now(tree, false, log);
}

// Moves all of node's elements to the end of its left neighbour, which
// becomes the last node of the level; node's block is freed.
error_stack_t *fold_into_left(bplustree_t *tree, cache_reference *reference, bplustree_node_t *node,
                              log_t *log) {
  held left;
  error_stack_t *es = node_get_required(tree, node->level, node->left, log, &left.r, &left.n);
  if (es != nullptr) {
    // The caller's reference is used up on this path as well as on success. Callers must not
    // release it again, which is why build_levels clears its own pair after the call.
    node_release(reference);
    return es;
  }
  while (element_first(node) != nullptr) element_move(node, element_first(node), left.n, nullptr);
  // The callers fold only a node that is below the fill mark, into a neighbour that was filled
  // exactly to it, so the sum fits. With a leaf capacity of 10 that is 5 plus at most 4.
  left.n->right = 0;
  node_mark_dirty(left.r, left.n);
  node_free_block(tree, reference, node);
  return nullptr;
}

// Builds the internal levels from the leaves up, following the right links of each finished level.
// With an internal capacity of 7, nine leaves are first split 4, 4 and 1, the last parent is
// folded to give 4 and 5, and one more level holds those two. The single node on that top level is
// handed back in root.
error_stack_t *build_levels(bplustree_t *tree, log_t *log, held &root) {
  uint32_t level = 1;
  uint64_t leftmost = tree->leaf_index;
  for (;;) {
    held ch;
    error_stack_t *es = node_get_required(tree, level, leftmost, log, &ch.r, &ch.n);
    if (es != nullptr) return es;
    // A leftmost node without a right neighbour is alone on its level, so it is the root. A load
    // that fitted in one leaf ends here on the first round.
    if (ch.n->right == 0) {
      root.take(ch);
      return nullptr;
    }
    es = keep_internal_room(tree, log);
    held parent;
    if (es == nullptr) es = node_create_new(tree, level + 1, &parent.r, &parent.n);
    if (es != nullptr) return es;
    // The first parent starts the next round. It stays valid because only a parent with a left
    // neighbour can be folded away.
    leftmost = parent.n->index;
    while (ch.n != nullptr) {
      // Parents are filled just to the minimum, not to capacity. This leaves space for the fold at
      // the end of the level and for later inserts.
      if (parent.n->count >= internal_minimum(tree)) {
        es = keep_internal_room(tree, log);
        held next;
        if (es == nullptr) es = node_create_new(tree, level + 1, &next.r, &next.n);
        if (es != nullptr) return es;
        parent.n->right = next.n->index;
        next.n->left = parent.n->index;
        node_mark_dirty(parent.r, parent.n);
        parent.take(next);
      }
      element_add_child(parent.n, nullptr, ch.n);
      node_mark_dirty(parent.r, parent.n);
      uint64_t right = ch.n->right;
      // Applies only after the last child of the level. A short parent with no left neighbour is
      // the sole node of its level and will become the root, so it may stay below the minimum.
      if (right == 0 && parent.n->count < internal_minimum(tree) && parent.n->left != 0) {
        es = fold_into_left(tree, parent.r, parent.n, log);
        parent.r = nullptr;
        parent.n = nullptr;
        if (es != nullptr) return es;
      }
      held next;
      // A right index of 0 must give a null node without an error here, as that is what ends the
      // walk along the level.
      es = node_get(tree, level, right, log, &next.r, &next.n);
      if (es != nullptr) return es;
      ch.take(next);
    }
    level++;
  }
}

}  // namespace

// Checks the whole tree and returns the number of leaf elements through count, which is 0 whenever
// an error is returned.
error_stack_t *bplustree_verify(bplustree_t *tree, log_t *log, uint64_t *count) {
  bplustree_check(tree);
  *count = 0;
  error_stack_t *es = bplustree_usable(tree);
  if (es != nullptr) return es;
  // A rough figure for the progress display only. A capacity of 100 and a depth limit of 4 give
  // 300, and the test keeps a limit of 0 from wrapping around in the subtraction.
  uint64_t expected = tree->depth_limit > 1 ? tree->internal_capacity * (tree->depth_limit - 1) : 0;
  rs_progress_t *progress = rs_progress_create_printf(log, expected, nullptr, "Verifying %s", tree->name.c_str());
  rs_progress_start(progress);
  es = verify_levels(tree, log, progress, count);
  rs_progress_finish(progress, es);
  rs_progress_destroy(progress);
  if (es != nullptr) *count = 0;
  return es;
}

// Puts an empty tree into load mode. Elements then go in through bplustree_rebuild_add in
// ascending order, and bplustree_rebuild_finish must follow to make them reachable from a root.
void bplustree_rebuild_start(bplustree_t *tree) {
  bplustree_check(tree);
  if (tree->rebuild) RS_FAIL("Tree is already in rebuild mode.");
  if (tree->root_index != 0 || tree->leaf_index != 0) RS_FAIL("Tree is not empty.");
  tree->rebuild = 1;
}

// Appends one element to the rightmost leaf, which stays referenced in the tree object between
// calls. No internal nodes are made here. A failure to create or flush a node tears the whole load
// down.
error_stack_t *bplustree_rebuild_add(bplustree_t *tree, const block_t *key,
                                     const block_t *user_data, uint32_t serial, uint64_t value,
                                     log_t *log) {
  bplustree_check(tree);
  if (!tree->rebuild) RS_FAIL("Tree is not in rebuild mode.");
  if (key == nullptr || key->length != tree->key_width) RS_FAIL("Key width does not match the tree.");
  if (tree->user_data_width != 0 && (user_data == nullptr || user_data->length != tree->user_data_width))
    RS_FAIL("User data does not match the tree.");
  // Serial 0 names "the key's first element" in searches and is never
  // stored: a leaf holding it reads back as damage.
  if (serial == 0) {
    RS_FAIL("A loaded element needs a serial number above 0.");
    return es_new(BPLUSTREE_ERROR_PARAMETERS, "A loaded element needs a serial number above 0.");
  }
  error_stack_t *es = bplustree_usable(tree);
  if (es != nullptr) return es;
  tree->counter++;
  tree->clean = 0;
  const void *data = tree->user_data_width != 0 ? user_data->address : nullptr;
  if (tree->rebuild_leaf == nullptr) {
    es = node_create_new(tree, 1, &tree->rebuild_reference, &tree->rebuild_leaf);
    if (es != nullptr) return rebuild_failed(tree, log, es);
    element_add(tree->rebuild_leaf, nullptr, key->address, serial, data, value);
    // build_levels starts from this first leaf, as there is no root to lead to it during the load.
    tree->leaf_index = tree->rebuild_leaf->index;
    return nullptr;
  }
  bplustree_node_t *leaf = tree->rebuild_leaf;
  const bplustree_element_t *last = element_last(leaf);
  if (last == nullptr) RS_FAIL("There should have been at least one element.");
  if (last->level != 1) RS_FAIL("Non-leaf element found");
  // Key and serial are compared together, so a key may repeat with a later serial, but the same
  // pair twice compares equal and is refused.
  if (element_compare(key->address, serial, last->key.address, last->serial, tree->key_width) <= 0)
    RS_FAIL("Attempting to add out of order key.");
  // Leaves are filled to half. With a capacity of 10, the sixth element opens a new leaf.
  if (leaf->count >= tree->leaf_capacity / 2) {
    cache_reference *r = nullptr;
    bplustree_node_t *next = nullptr;
    es = node_create_new(tree, 1, &r, &next);
    if (es != nullptr) return rebuild_failed(tree, log, es);
    leaf->right = next->index;
    next->left = leaf->index;
    // The old leaf has to be marked after its right link is set and before its reference is given
    // up, or the link might not reach the disk.
    node_mark_dirty(tree->rebuild_reference, leaf);
    node_release(tree->rebuild_reference);
    tree->rebuild_reference = r;
    tree->rebuild_leaf = next;
    element_add(next, nullptr, key->address, serial, data, value);
    // Flushing once for each new leaf keeps a long load from piling up unwritten nodes, without
    // paying for a flush on every element.
    es = bplustree_flush(tree, false, false, log, nullptr);
    if (es != nullptr) return rebuild_failed(tree, log, es);
    return nullptr;
  }
  node_mark_dirty(tree->rebuild_reference, leaf);
  element_add(leaf, nullptr, key->address, serial, data, value);
  return nullptr;
}

// Ends a load: evens out the last leaf, builds the internal levels, then sets the root and commits
// it. A load with no elements just leaves rebuild mode.
error_stack_t *bplustree_rebuild_finish(bplustree_t *tree, log_t *log) {
  bplustree_check(tree);
  if (!tree->rebuild) RS_FAIL("Tree is not in rebuild mode.");
  error_stack_t *es = bplustree_usable(tree);
  if (es != nullptr) return es;
  bplustree_node_t *leaf = tree->rebuild_leaf;
  cache_reference *r = tree->rebuild_reference;
  // Ownership of the reference moves to the local variable, so the tree no longer points to a leaf
  // that is about to be released or freed.
  tree->rebuild_leaf = nullptr;
  tree->rebuild_reference = nullptr;
  if (leaf != nullptr) {
    // With a capacity of 10, leaves of 5, 5 and 2 elements become 5 and 7. A lone leaf has no left
    // neighbour and stays short.
    if (leaf->count < tree->leaf_capacity / 2 && leaf->left != 0)
      es = fold_into_left(tree, r, leaf, log);
    else
      node_release(r);
  }
  if (es != nullptr) return rebuild_failed(tree, log, es);
  if (tree->leaf_index == 0) {
    tree->rebuild = 0;
    return nullptr;
  }
  held root;
  es = build_levels(tree, log, root);
  if (es != nullptr) return rebuild_failed(tree, log, es);
  // The first leaf's index served only the load. From here on the tree is reached through its
  // root.
  tree->leaf_index = 0;
  tree->rebuild = 0;
  bplustree_set_root(tree, root.n);
  root.release();
  uint32_t mode = tree->flush_mode;
  // Eager mode applies to this one commit, and the tree's own mode is put back whether or not the
  // write succeeds.
  tree->flush_mode = BPLUSTREE_FLUSH_EAGER;
  es = bplustree_write_now(tree, false, log);
  tree->flush_mode = mode;
  if (es != nullptr) {
    tree->rebuild = 1;
    return rebuild_failed(tree, log, es);
  }
  return nullptr;
}

// Copies every element of source into the empty destination. Forward iteration yields the sorted
// order that bplustree_rebuild_add demands. Keys, serials and values are passed on as they are,
// and only the user data changes shape.
error_stack_t *bplustree_upgrade(bplustree_t *source, bplustree_t *destination, log_t *log,
                                 const char *progress_text, bplustree_convert_fn convert) {
  bplustree_check(source);
  bplustree_check(destination);
  if (source->key_width != destination->key_width) RS_FAIL("Key widths in trees do not match.");
  if (destination->user_data_width < source->user_data_width)
    RS_FAIL("User data space too small in destination tree.");
  // The extra byte keeps the buffer from being empty, so its address is usable even when the
  // destination has no user data.
  std::vector<unsigned char> buffer(destination->user_data_width + 1u);
  block_t out = {buffer.data(), destination->user_data_width};
  bplustree_rebuild_start(destination);
  bplustree_iterator_t *it = nullptr;
  error_stack_t *es = bplustree_iterate(source, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log, &it);
  if ((es == nullptr) == (it == nullptr)) RS_FAIL("Inconsistent error stack and iterator pointers returned.");
  uint64_t start = datetime_now_ms();
  uint64_t total = 0, done = 0;
  if (es == nullptr) es = bplustree_count_elements(source, log, &total);
  rs_progress_t *progress = rs_progress_create(log, progress_text == nullptr ? "Upgrading" : progress_text, total, nullptr);
  rs_progress_start(progress);
  while (es == nullptr && !bplustree_iterator_at_end(it)) {
    const block_t *ud = bplustree_iterator_user_data(it);
    if (convert != nullptr) {
      // The buffer is not cleared between elements, so convert has to write all of out, or bytes
      // from the previous element remain.
      convert(ud, &out, log);
    } else {
      // Without a converter the old data is padded with zeros. Going from 4 bytes to 8 leaves
      // bytes 4 to 7 zero.
      memset(buffer.data(), 0, buffer.size());
      if (source->user_data_width != 0) memcpy(buffer.data(), ud->address, source->user_data_width);
    }
    es = bplustree_rebuild_add(destination, bplustree_iterator_key(it), &out, bplustree_iterator_serial(it),
                               bplustree_iterator_value(it), log);
    if (es == nullptr) es = bplustree_iterator_next(it, log);
    if (es == nullptr) {
      es = rs_progress_update_checked(progress, ++done);
      if (es != nullptr) es_set_code(es, BPLUSTREE_ERROR_CANCELLED);
    }
  }
  if (es == nullptr) {
    es = bplustree_rebuild_finish(destination, log);
  } else if (destination->rebuild) {
    es = rebuild_failed(destination, log, es);
  }
  rs_progress_finish(progress, es);
  rs_progress_destroy(progress);
  if (es == nullptr) {
    double seconds = (datetime_now_ms() - start) / 1000.0;
    // A run shorter than a millisecond would otherwise divide by zero in the rate below.
    if (seconds < 0.001) seconds = 0.001;
    BPT_LOG(log, LOG_LEVEL_DEBUG, "Upgraded %" PRIu64 " elements in %.3f seconds (%.3f elements/second).",
            static_cast<uint64_t>(done), seconds, done / seconds);
  }
  bplustree_iterator_destroy(it);
  return es;
}

// Finds a node size that keeps at least the tree's present leaf and internal capacities with the
// new widths. For 100 leaf elements, a key of 16 and user data of 20, the leaf part is 100 * 48 =
// 4800 bytes.
uint32_t bplustree_upgrade_node_size(const bplustree_t *tree, uint32_t key_width,
                                     uint32_t user_data_width) {
  bplustree_check(tree);
  // Widened before multiplying so that a large capacity times the element size does not overflow
  // 32 bits.
  uint64_t leaf = static_cast<uint64_t>(tree->leaf_capacity) * (key_width + user_data_width + 12);
  uint64_t internal = static_cast<uint64_t>(tree->internal_capacity) * (key_width + 12);
  uint64_t need = (leaf > internal ? leaf : internal) + BPLUSTREE_NODE_OVERHEAD;
  if (need < 4ull * (key_width + user_data_width) + 88) RS_FAIL("New node size is too small for supplied parameters.");
  // Rounds up to a power of two. A need that already is one stays unchanged.
  uint64_t size = 1;
  while (size < need) size <<= 1;
  return static_cast<uint32_t>(size);
}

error_stack_t *bplustree_dump(bplustree_t *tree, log_t *log, o_stream_t *out, bool with_nodes) {
  bplustree_check(tree);
  uint64_t count = 0;
  // Counting comes first, so a failure here returns before anything is written to out.
  error_stack_t *es = bplustree_count_elements(tree, log, &count);
  if (es != nullptr) return es;
  bplustree_info_t info;
  bplustree_info(tree, &info);
  char line[256];
  auto put = [&](const char *label, const char *value) {
    snprintf(line, sizeof line, "%-38s%s\n", label, value);
    os_write_string(out, line);
  };
  auto num = [&](const char *label, uint64_t value) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(value));
    put(label, text);
  };
  num("Internal Order:", tree->internal_capacity);
  num("Leaf Order:", tree->leaf_capacity);
  num("Leaf Element count:", count);
  put("Clean:", tree->clean ? "CLEAN" : "UNCLEAN");
  num("Key Width (bytes):", tree->key_width);
  num("User Data Length (bytes):", tree->user_data_width);
  num("On-disk Size (bytes):", rs_disk_stash_bytes(tree->stash));
  num("B+ Tree Depth (Level):", tree->levels);
  num("Maximum Node Cache Memory (bytes):", info.max_node_cache_memory);
  num("Current Node Cache Memory (bytes):", info.node_cache_memory);
  num("Maximum Journal Cache Memory (bytes):", info.max_journal_cache_memory);
  num("Current Journal Cache Memory (bytes):", info.journal_cache_memory);
  num("Leaf Node Cache Hit Count:", info.leaf_hits);
  num("Leaf Node Cache Miss Count:", info.leaf_misses);
  num("Leaf Node Cache Churn Count:", info.leaf_churn);
  num("Internal Node Cache Hit Count:", info.internal_hits);
  num("Internal Node Cache Miss Count:", info.internal_misses);
  num("Internal Node Cache Churn Count:", info.internal_churn);
  if (!with_nodes) return nullptr;
  os_write_string(out,
                  "B+ TREE NODE LIST\n-----------------\n\n"
                  "Leaf nodes in the B+ tree are stored at level one. Higher levels\n"
                  "represent internal nodes of the tree. Nodes at each level are\n"
                  "displayed in increasing key order.\n\n"
                  "Node   Node             On    Element   Total           Left      Right\n"
                  "Level  Index     Dirty  Disk  Count     Elements  Full  Index     Index\n");
  os_write_string(out, (std::string(74, '-') + "\n").c_str());
  // A level cannot hold more nodes than the stash has blocks, so a longer walk proves that the
  // right links form a loop.
  uint64_t limit = tree->stash->block_count;
  // Runs from the root level down to the leaves. An empty tree has 0 levels and gets no rows.
  for (uint32_t level = tree->levels; level >= 1; level--) {
    held cur;
    es = bplustree_leftmost(tree, level, log, &cur.r, &cur.n);
    for (uint64_t steps = 0; es == nullptr && cur.n != nullptr; steps++) {
      if (steps > limit) return bplustree_corrupt("B+ Tree node chain loops.");
      // Whole percent, rounded down: 37 elements in a node with room for 50 show as 74. The
      // capacity depends on the level.
      uint64_t full = static_cast<uint64_t>(cur.n->count) * 100 / bplustree_capacity(tree, level);
      if (full > 100) RS_FAIL("Node cannot be more than 100%% full.");
      snprintf(line, sizeof line, "%5u  %8" PRIu64 "  %c      %c     %8u  %8u  %3u%%  %8" PRIu64 "  %8" PRIu64 "\n", level,
               static_cast<uint64_t>(cur.n->index), cur.n->dirty ? 'Y' : 'N', cur.n->on_disk ? 'Y' : 'N',
               cur.n->count, cur.n->slots_used, static_cast<unsigned>(full),
               static_cast<uint64_t>(cur.n->left), static_cast<uint64_t>(cur.n->right));
      os_write_string(out, line);
      held next;
      es = node_get(tree, level, cur.n->right, log, &next.r, &next.n);
      if (es == nullptr) cur.take(next);
    }
    // Rows already written stay in out, so a report that ends in an error can be partial.
    if (es != nullptr) return es;
  }
  return nullptr;
}
