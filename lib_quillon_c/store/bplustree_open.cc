// bplustree_open: creating, opening (reconciling the tree header with the
// journal's copy after a stop), closing and reopening trees, and the
// file-level utilities by path.
//
// Reconciliation by modification counters, main header M, journal's J:
// equal: the data file holds the last commit; M below J: the commit was
// stopped after its journal was down, so the journal is applied, whatever
// the states (a counter raised by a data reopen can leave two clean
// headers apart); M above J: refused.  A journal that exists but cannot be
// read was torn in its own write, before the data file was touched: the
// main header is the last commit.
#include <cinttypes>
#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/bplustree_internal.h"


namespace {

// Releases everything the tree owns without flushing, so uncommitted changes are lost. Nodes are
// dropped while the caches and the stash still exist, and the stash is closed before the object
// goes.
void free_tree(bplustree_t *tree, log_t *log) {
  bplustree_drop_all_nodes(tree);
  if (tree->leaf_cache != nullptr) rs_cache_lib_destroy(tree->leaf_cache);
  if (tree->internal_cache != nullptr) rs_cache_lib_destroy(tree->internal_cache);
  tree->leaf_cache = nullptr;
  tree->internal_cache = nullptr;
  if (tree->stash != nullptr) rs_disk_stash_close(tree->stash, tree->stats, log);
  tree->stash = nullptr;
  if (tree->pending_frees != nullptr) mem_free(tree->pending_frees);
  tree->magic1 = BPLUSTREE_MAGIC1_FREED;
  tree->magic2 = BPLUSTREE_MAGIC2_FREED;
  delete tree;
}

// Records the present root, leaf and level count as the committed state and clears the pending and
// failure marks. It may run only when memory and file agree, as after a successful open.
void mark_committed(bplustree_t *tree) {
  tree->committed_root = tree->root_index;
  tree->committed_leaf = tree->leaf_index;
  tree->committed_levels = tree->levels;
  tree->pending_count = 0;
  tree->commit_failed = 0;
  tree->needs_reopen = 0;
}

}  // namespace

error_stack_t *bplustree_create(const char *path, uint32_t block_size, uint32_t key_width,
                                uint32_t user_data_width, io_stat_t *stats, log_t *,
                                uint64_t *size) {
  if (size == nullptr) RS_FAIL("Size is NULL.");
  *size = 0;
  // This test must precede the subtractions below, which are unsigned and would wrap to a huge
  // capacity for a small block.
  if (block_size < BPLUSTREE_NODE_OVERHEAD)
    return es_new(BPLUSTREE_ERROR_PARAMETERS, "Unable to create BPLUS tree, block size %u too small.", block_size);
  // Division drops the remainder. With 4000 bytes left after the overhead, a key width of 28 and
  // user data of 32, an internal node holds 4000 / 40 = 100 elements and a leaf 4000 / 72 = 55.
  uint32_t internal = (block_size - BPLUSTREE_NODE_OVERHEAD) / (key_width + 12);
  uint32_t leaves = (block_size - BPLUSTREE_NODE_OVERHEAD) / (key_width + user_data_width + 12);
  if (internal < 4)
    return es_new(BPLUSTREE_ERROR_PARAMETERS,
                  "Unable to create BPLUS tree, node size too small for data in internal nodes.");
  if (leaves < 4)
    return es_new(BPLUSTREE_ERROR_PARAMETERS, "Unable to create BPLUS tree, node size too small for data in leaves.");
  if (key_width <= 3) return es_new(BPLUSTREE_ERROR_PARAMETERS, "Key size of %u is too small.", key_width);
  // This tree exists only to produce the header of an empty tree. It never gets a stash, and it is
  // freed whether or not the file could be created.
  bplustree_t *t = bplustree_new(internal, leaves, key_width, user_data_width, "", stats);
  unsigned char header[BPLUSTREE_HEADER_BYTES] = {0};
  block_t block = {header, sizeof header};
  bplustree_write_header(t, true, &block);
  error_stack_t *es = bplustree_stash_error(rs_disk_stash_create(path, &block, block_size, 10, 10, stats, size));
  free_tree(t, nullptr);
  return es;
}

// Attaches a file to an existing tree object. The tree must not hold an open stash, since its
// pointer is overwritten here. On failure the object is put back as it was on entry and the new
// stash is closed.
error_stack_t *bplustree_open(bplustree_t *tree, const char *path, io_stat_t *stats, log_t *log) {
  bplustree_check(tree);
  disk_stash_t *stash = nullptr;
  block_t *header = nullptr, *journal_header = nullptr;
  bool existed = false, applied = false;
  // With the repair flag the stash rebuilds a header torn mid-commit from
  // its complete journal.
  error_stack_t *es = rs_disk_stash_open(path, true, tree->depth_limit, 0, tree->name.c_str(), stats, log,
                                         &stash, &header, &existed, &applied, &journal_header);
  // Nothing in the tree has changed yet, so this path needs no restoring.
  if (es != nullptr) return bplustree_stash_error(es);
  if (header == nullptr) RS_FAIL("Function rs_disk_stash_open returned inconsistently.");
  // Taken before the first assignment, so that a failure after a partly read header can undo every
  // field at once.
  bplustree_t saved = *tree;
  tree->stash = stash;
  tree->stats = stats;
  uint32_t state = 0;
  if (existed && !applied && journal_header == nullptr)
    BPT_LOG(log, LOG_LEVEL_WARNING, "%s journal unreadable, opened from the main header.", tree->name.c_str());
  es = bplustree_read_header(tree, header, existed, log, &state);
  if (es == nullptr && journal_header != nullptr) {
    std::string name = tree->name + " journal";
    // The journal's header is read into a tree of its own, so that both counters can be compared
    // before the real tree is touched again.
    bplustree_t *j = bplustree_new(tree->internal_capacity, tree->leaf_capacity, tree->key_width,
                                   tree->user_data_width, name.c_str(), stats);
    j->stash = stash;
    uint32_t journal_state = 0;
    es = bplustree_read_header(j, journal_header, true, log, &journal_state);
    if (es == nullptr) {
      // With counters 7 and 8 the journal is applied, with 7 and 7 the file is used as it stands,
      // and with 9 and 8 the open fails.
      uint64_t m = tree->counter, jc = j->counter;
      if (m == jc) {
        if (state == BPLUSTREE_STATE_OPEN)
          BPT_LOG(log, LOG_LEVEL_WARNING, "%s was closed uncleanly. Verified with journal.", tree->name.c_str());
      } else if (m < jc) {
        BPT_LOG(log, LOG_LEVEL_WARNING, "%s was closed uncleanly. Applying journal.", tree->name.c_str());
        es = bplustree_stash_error(rs_disk_stash_apply_journal(stash, stats, log));
        // The fields still describe the older commit, so they are read again from the journal's
        // header, which matches the file now that the journal is applied.
        if (es == nullptr) es = bplustree_read_header(tree, journal_header, true, log, &state);
      } else {
        es = bplustree_corrupt("%s was closed cleanly, but journal does not match.", tree->name.c_str());
      }
    }
    // The stash is shared with the main tree. Detaching it keeps free_tree from closing it under
    // the tree being opened.
    j->stash = nullptr;
    free_tree(j, log);
  }
  // The header's nodes must be blocks of the stash it describes, once any
  // journal is applied (a journal's header may name blocks it grew).
  if (es == nullptr && tree->levels != 0 &&
      (!bplustree_holds_node(tree, tree->root_index) || !bplustree_holds_node(tree, tree->leaf_index)))
    es = bplustree_corrupt("B+ tree header names a node outside its file.");
  if (es == nullptr)
    es = bplustree_stash_error(rs_disk_stash_set_preferred_free(stash, tree->depth_limit, stats, log));
  // The header blocks are released only now because the reread after applying the journal still
  // needs the second one. Both the success and the failure path pass through here.
  block_destroy(header);
  if (journal_header != nullptr) block_destroy(journal_header);
  if (es != nullptr) {
    *tree = saved;
    rs_disk_stash_close(stash, stats, log);
    return es;
  }
  mark_committed(tree);
  return nullptr;
}

// Creates the tree object, opens the file and then builds the caches. A key width of zero accepts
// whatever width the file has, and the output stays null on failure.
error_stack_t *bplustree_open_cached(bplustree_t **out, io_stat_t *stats, const char *path,
                                     uint32_t key_width, uint64_t leaf_entries,
                                     uint64_t internal_entries, const char *name, log_t *log) {
  if (out == nullptr) RS_FAIL("Passed NULL tree handle.");
  *out = nullptr;
  if (leaf_entries < 3) RS_FAIL("Leaf cache too small.");
  if (internal_entries < 5) RS_FAIL("Internal cache too small.");
  bplustree_t *t = bplustree_new(0, 0, key_width, 0, name, stats);
  error_stack_t *es = bplustree_open(t, path, stats, log);
  if (es == nullptr && key_width != 0 && key_width != t->key_width)
    es = es_new(BPLUSTREE_ERROR_KEY_WIDTH, "Key width in %s mismatch.", t->name.c_str());
  if (es != nullptr) {
    // After a width mismatch the stash is already open, and free_tree closes it along with the
    // object.
    free_tree(t, log);
    return es;
  }
  t->leaf_cache = rs_cache_lib_create(true, 0, leaf_entries, leaf_entries);
  // The ceiling grows with the permitted depth. A depth limit of 10 gives 28, so a request for 20
  // entries may grow to 28, while a request for 50 stays at 50.
  uint64_t internal_max = std::max<uint64_t>(internal_entries, 3 * t->depth_limit - 2);
  if (internal_max != internal_entries && log != nullptr)
    BPT_LOG(log, LOG_LEVEL_DEBUG, "B+ tree internal element cache maximum size raised from %" PRIu64 " to %" PRIu64 ".",
            static_cast<uint64_t>(internal_entries), static_cast<uint64_t>(internal_max));
  t->internal_cache = rs_cache_lib_create(true, 0, internal_entries, internal_max);
  *out = t;
  return nullptr;
}

// The tree is freed even when the flush fails, so the pointer is dead after this call whatever it
// returns. A tree in rebuild mode is not flushed, and the reported size then stays zero.
error_stack_t *bplustree_close(bplustree_t *tree, log_t *log, uint64_t *size) {
  bplustree_check(tree);
  if (size != nullptr) *size = 0;
  tree->flush_mode = BPLUSTREE_FLUSH_EAGER;
  error_stack_t *es = nullptr;
  if (tree->stash != nullptr && !tree->rebuild) {
    es = bplustree_flush(tree, true, false, log, size);
    // The restore follows only a successful flush, and its error becomes the result of the close.
    if (es == nullptr) es = bplustree_stash_error(rs_disk_stash_restore(tree->stash, tree->stats));
  }
  free_tree(tree, log);
  return es;
}

// Drops the object without a flush. The stash is closed, not destroyed, unlike in
// bplustree_destroy_data.
void bplustree_destroy(bplustree_t *tree) {
  bplustree_check(tree);
  free_tree(tree, nullptr);
}

// Closes the stash but keeps the tree object and its nodes in memory. Calling it again does
// nothing.
void bplustree_close_data(bplustree_t *tree, log_t *log) {
  bplustree_check(tree);
  if (tree->stash != nullptr) rs_disk_stash_close(tree->stash, tree->stats, log);
  tree->stash = nullptr;
}

error_stack_t *bplustree_open_data(bplustree_t *tree, const char *path, log_t *log) {
  bplustree_check(tree);
  // Nodes in memory belong to the old contents and must not be mistaken for blocks of the file
  // about to be opened.
  bplustree_drop_all_nodes(tree);
  bplustree_close_data(tree, log);
  // Opening replaces the counter with the one from the file, so the old value is saved first.
  uint64_t remembered = tree->counter;
  error_stack_t *es = bplustree_open(tree, path, tree->stats, log);
  if (es != nullptr) return es;
  // The result is above both counters: 12 remembered and 9 in the file give 13, while 5 and 9 give
  // 10. The next commit therefore outranks either state.
  tree->counter = std::max(remembered, tree->counter) + 1;
  tree->clean = 0;
  return nullptr;
}

// Destroys the stash and its data but leaves the tree object alive, so the caller still has to
// free it.
void bplustree_destroy_data(bplustree_t *tree, log_t *log) {
  bplustree_check(tree);
  bplustree_drop_all_nodes(tree);
  if (tree->stash != nullptr) rs_disk_stash_destroy(tree->stash, tree->stats, log);
  tree->stash = nullptr;
}

// Works from the path alone and needs no tree. The log and the last argument are ignored.
error_stack_t *bplustree_data_exists(const char *path, io_stat_t *stats, log_t *, bool *exists,
                                     const char *) {
  return bplustree_stash_error(rs_disk_stash_data_exists(path, stats, exists));
}

bool bplustree_files_absent(const char *path) { return rs_disk_stash_absent(path); }

error_stack_t *bplustree_file_size(const char *path, uint64_t *size) {
  return bplustree_stash_error(rs_disk_stash_files_size(path, size));
}

error_stack_t *bplustree_rename(const char *old_path, const char *new_path) {
  return bplustree_stash_error(rs_disk_stash_rename(old_path, new_path));
}

// Reports no result, so a caller that must know can ask bplustree_files_absent afterwards.
void bplustree_delete_files(const char *path) { rs_disk_stash_delete_files(path); }
