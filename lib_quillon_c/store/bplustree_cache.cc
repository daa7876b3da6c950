// bplustree_cache: the two node caches (leaves, internal nodes), the
// commit policy, the journalled commit of every dirty node with the header
// and the rollback of a failed operation.
//
// A dirty node is locked in its cache until a commit writes it, so only
// clean unreferenced nodes are ever evicted.  Blocks freed by an operation
// wait in the tree's pending list and reach the stash with the commit: a
// rollback then has nothing to take back.  Only when a stash commit failed
// after the frees were handed over does a rollback leave the stash's free
// list ahead of the tree; the tree then refuses work until reopened.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/bplustree_internal.h"


namespace {

cache_lib_t *cache_of(bplustree_t *tree, uint32_t level) {
  if (level == 0) RS_FAIL("Called with invalid level.");
  return level == 1 ? tree->leaf_cache : tree->internal_cache;
}

// Makes room in a full cache by dropping its least recently used clean,
// unreferenced node.
void make_room(bplustree_t *tree, uint32_t level) {
  cache_lib_t *c = cache_of(tree, level);
  if (!rs_cache_lib_is_full(c)) return;
  cache_reference *r = nullptr;
  auto *victim = static_cast<bplustree_node_t *>(rs_cache_lib_get_lowest(c, false, &r));
  if (victim == nullptr) {
    RS_FAIL("Full cache, but nothing to drop.");
    return;
  }
  if (victim->dirty) RS_FAIL("Attempt to drop modified node.");
  void *item = nullptr;
  rs_cache_lib_drop_release(r, &item);
  node_free(static_cast<bplustree_node_t *>(item));
  (level == 1 ? tree->leaf_churn : tree->internal_churn)++;
}

void cache_put(bplustree_t *tree, bplustree_node_t *node, cache_reference **reference) {
  cache_lib_t *c = cache_of(tree, node->level);
  void *present = rs_cache_lib_get_item(c, node->index);
  if (present != nullptr && present != node) RS_FAIL("Duplicate node in memory.");
  make_room(tree, node->level);
  rs_cache_lib_insert(c, node->index, node, reference);
}

uint64_t leaf_reserve() { return 3; }

uint64_t internal_reserve(const bplustree_t *tree) {
  if (tree->levels == 0) return 0;
  if (tree->levels == 1) return 1;
  return 3ull * tree->levels - 3;
}

void pending_free(bplustree_t *tree, uint64_t index) {
  if (tree->pending_count == tree->pending_capacity) {
    uint64_t n = tree->pending_capacity == 0 ? 16 : tree->pending_capacity * 2;
    void *p = tree->pending_frees;
    mem_realloc(&p, n * sizeof(uint64_t));
    tree->pending_frees = static_cast<uint64_t *>(p);
    tree->pending_capacity = n;
  }
  tree->pending_frees[tree->pending_count++] = index;
}

// Hands the pending frees to the stash (before a commit's begin).
error_stack_t *release_pending(bplustree_t *tree) {
  while (tree->pending_count != 0) {
    error_stack_t *es = rs_disk_stash_free_block(tree->stash, tree->pending_frees[tree->pending_count - 1]);
    if (es != nullptr) return bplustree_stash_error(es);
    tree->pending_count--;
  }
  return nullptr;
}

// Drops every locked node of a cache; blocks of never-written nodes go back
// to the stash.
void discard_locked(bplustree_t *tree, cache_lib_t *c) {
  cache_lib_iterator_t *it = rs_cache_lib_get_first_reference(c, CACHE_LIB_LOCKED, CACHE_LIB_LOCKED_REFERENCED);
  if (it == nullptr) RS_FAIL("Iterator failed.");
  while (rs_cache_lib_iterator_item(it) != nullptr) {
    void *item = nullptr;
    rs_cache_lib_iterator_drop(it, &item);
    auto *n = static_cast<bplustree_node_t *>(item);
    if (!n->on_disk && tree->stash != nullptr) es_free(rs_disk_stash_free_block(tree->stash, n->index));
    node_free(n);
  }
  rs_cache_lib_iterator_destroy(it);
}

void drop_all(cache_lib_t *c) {
  if (c == nullptr) return;
  rs_cache_lib_unlock_all(c);
  for (;;) {
    cache_reference *r = nullptr;
    void *n = rs_cache_lib_get_lowest(c, true, &r);
    if (n == nullptr) break;
    void *item = nullptr;
    rs_cache_lib_drop_release(r, &item);
    node_free(static_cast<bplustree_node_t *>(item));
  }
  if (!rs_cache_lib_is_empty(c)) RS_FAIL("Cache not empty.");
}

// Checks every dirty node of a cache before anything is written.  A node
// that fails was built from a damaged file: the commit is refused, so the
// damage never reaches disk and never stops the process.
error_stack_t *verify_dirty(bplustree_t *tree, cache_lib_t *c) {
  cache_lib_iterator_t *it = rs_cache_lib_get_first_reference(c, CACHE_LIB_LOCKED, CACHE_LIB_LOCKED_REFERENCED);
  error_stack_t *es = nullptr;
  for (void *item; es == nullptr && (item = rs_cache_lib_iterator_item(it)) != nullptr; rs_cache_lib_iterator_next(it))
    es = node_verify_light(tree, static_cast<bplustree_node_t *>(item));
  rs_cache_lib_iterator_destroy(it);
  return es;
}

// Writes the dirty nodes of one cache into the transaction's slots.
void write_dirty(bplustree_t *tree, cache_lib_t *c, uint64_t *sequence,
                 std::vector<bplustree_node_t *> *written) {
  cache_lib_iterator_t *it = rs_cache_lib_get_first_reference(c, CACHE_LIB_LOCKED, CACHE_LIB_LOCKED_REFERENCED);
  for (void *item; (item = rs_cache_lib_iterator_item(it)) != nullptr; rs_cache_lib_iterator_next(it)) {
    auto *n = static_cast<bplustree_node_t *>(item);
    block_t slot;
    rs_disk_stash_user_block_slot(tree->stash, (*sequence)++, n->index, &slot);
    node_serialise(n, &slot);
    written->push_back(n);
  }
  rs_cache_lib_iterator_destroy(it);
}

void mark_written(bplustree_t *tree, const std::vector<bplustree_node_t *> &written) {
  for (bplustree_node_t *n : written) {
    if (!n->dirty) RS_FAIL("Node not modified.");
    n->dirty = 0;
    n->on_disk = 1;
    rs_cache_lib_unlock_key(n->level == 1 ? tree->leaf_cache : tree->internal_cache, n->index);
  }
}

}  // namespace

error_stack_t *node_get(bplustree_t *tree, uint32_t level, uint64_t index, log_t *,
                        cache_reference **reference, bplustree_node_t **node) {
  *reference = nullptr;
  *node = nullptr;
  if (index == 0) return nullptr;
  cache_lib_t *c = cache_of(tree, level);
  auto *n = static_cast<bplustree_node_t *>(rs_cache_lib_get_reference(c, index, reference));
  if (n != nullptr) {
    (level == 1 ? tree->leaf_hits : tree->internal_hits)++;
    if (n->level != level) {
      rs_cache_lib_reference_release(*reference);
      *reference = nullptr;
      return bplustree_corrupt("Deserializing B+ node with wrong level.");
    }
    *node = n;
    return nullptr;
  }
  (level == 1 ? tree->leaf_misses : tree->internal_misses)++;
  uint32_t b = rs_disk_stash_block_size(tree->stash);
  unsigned char *buffer = static_cast<unsigned char *>(mem_aligned_alloc(b, 512));
  block_t block = {buffer, b};
  error_stack_t *es = bplustree_stash_error(rs_disk_stash_read_block(tree->stash, tree->stats, index, &block));
  if (es == nullptr) es = node_deserialise(tree, buffer, b, index, level, &n);
  mem_aligned_free(buffer);
  if (es != nullptr) return es;
  cache_put(tree, n, reference);
  *node = n;
  return nullptr;
}

error_stack_t *node_get_required(bplustree_t *tree, uint32_t level, uint64_t index, log_t *log,
                                 cache_reference **reference, bplustree_node_t **node) {
  if (index == 0) {
    *reference = nullptr;
    *node = nullptr;
    return bplustree_corrupt("B+ Tree node with no index.");
  }
  return node_get(tree, level, index, log, reference, node);
}

error_stack_t *node_create_new(bplustree_t *tree, uint32_t level, cache_reference **reference,
                               bplustree_node_t **node) {
  *reference = nullptr;
  *node = nullptr;
  uint64_t index = 0;
  error_stack_t *es = bplustree_stash_error(rs_disk_stash_allocate_block(tree->stash, &index));
  if (es != nullptr) return es;
  // A block still cached is part of the tree: a damaged free list handed
  // it out again.
  if (rs_cache_lib_contains(tree->leaf_cache, index) || rs_cache_lib_contains(tree->internal_cache, index))
    return bplustree_corrupt("B+ tree block %" PRIu64 " in use handed out again.", static_cast<uint64_t>(index));
  bplustree_node_t *n = node_new(tree, level);
  n->index = index;
  n->on_disk = 0;
  cache_put(tree, n, reference);
  node_mark_dirty(*reference, n);
  *node = n;
  return nullptr;
}

void node_mark_dirty(cache_reference *reference, bplustree_node_t *node) {
  node->dirty = 1;
  if (!rs_cache_lib_reference_is_locked(reference)) rs_cache_lib_lock(reference);
}

void node_release(cache_reference *reference) {
  if (reference != nullptr) rs_cache_lib_reference_release(reference);
}

void node_free_block(bplustree_t *tree, cache_reference *reference, bplustree_node_t *node) {
  // A block that never held a committed node is nobody's: it goes back now.
  if (!node->on_disk)
    es_free(rs_disk_stash_free_block(tree->stash, node->index));
  else
    pending_free(tree, node->index);
  void *item = nullptr;
  rs_cache_lib_drop_release(reference, &item);
  if (item != node) RS_FAIL("Node dropped does not equal node provided.");
  node_free(node);
}

void bplustree_drop_all_nodes(bplustree_t *tree) {
  drop_all(tree->leaf_cache);
  drop_all(tree->internal_cache);
  if (tree->rebuild_reference != nullptr) {
    rs_cache_lib_reference_release(tree->rebuild_reference);
    tree->rebuild_reference = nullptr;
    tree->rebuild_leaf = nullptr;
  }
}

error_stack_t *bplustree_write_now(bplustree_t *tree, bool closing, log_t *log) {
  // Until this commit is down, the stash (its free list, maybe blocks in
  // place) is ahead of the last commit the tree could fall back to.
  error_stack_t *es = verify_dirty(tree, tree->leaf_cache);
  if (es == nullptr) es = verify_dirty(tree, tree->internal_cache);
  if (es != nullptr) {
    es_add(es, "B+ tree %s refused to commit a damaged node.", tree->name.c_str());
    return es;
  }
  if (tree->before_commit != nullptr) {
    es = tree->before_commit(tree->before_commit_context, log);
    if (es != nullptr) return es;
  }
  tree->commit_failed = 1;
  es = release_pending(tree);
  if (es != nullptr) return es;
  uint64_t l = rs_cache_lib_locked_count(tree->leaf_cache);
  uint64_t i = rs_cache_lib_locked_count(tree->internal_cache);
  rs_disk_stash_begin(tree->stash, l + i);
  block_t header;
  rs_disk_stash_user_header(tree->stash, &header);
  bplustree_write_header(tree, closing, &header);
  uint64_t sequence = 0;
  std::vector<bplustree_node_t *> written;
  write_dirty(tree, tree->leaf_cache, &sequence, &written);
  write_dirty(tree, tree->internal_cache, &sequence, &written);
  if (sequence != l + i) RS_FAIL("Flush error, node count mismatch.");
  es = rs_disk_stash_commit(tree->stash, tree->stats, log);
  if (es != nullptr) return bplustree_stash_error(es);
  mark_written(tree, written);
  tree->commit_failed = 0;
  tree->committed_root = tree->root_index;
  tree->committed_leaf = tree->leaf_index;
  tree->committed_levels = tree->levels;
  return nullptr;
}

error_stack_t *bplustree_flush(bplustree_t *tree, bool closing, bool defer, log_t *log,
                               uint64_t *size) {
  bplustree_check(tree);
  if (size != nullptr) *size = 0;
  if (tree->stash == nullptr) return es_new(BPLUSTREE_ERROR_IO, "B+ tree can't flush, no open file.");
  if (tree->needs_reopen) return bplustree_usable(tree);
  uint64_t L = rs_cache_lib_entries(tree->leaf_cache), l = rs_cache_lib_locked_count(tree->leaf_cache);
  uint64_t I = rs_cache_lib_entries(tree->internal_cache), i = rs_cache_lib_locked_count(tree->internal_cache);
  bool write = closing;
  if (!write) {
    if (L - l < leaf_reserve())
      write = true;
    else if (tree->flush_mode == BPLUSTREE_FLUSH_EAGER)
      write = (l + i != 0 && !defer) || i != 0;
    else
      write = I - i < internal_reserve(tree);
  }
  // Frees alone also need a commit, or a reopen would not see them.
  if (!write && tree->flush_mode == BPLUSTREE_FLUSH_EAGER && !defer && tree->pending_count != 0) write = true;
  if (write) {
    error_stack_t *es = bplustree_write_now(tree, closing, log);
    if (es != nullptr) return es;
  }
  if (size != nullptr) *size = rs_disk_stash_bytes(tree->stash);
  return nullptr;
}

error_stack_t *bplustree_flush_pending(bplustree_t *tree, log_t *log, uint64_t *size) {
  return bplustree_flush(tree, false, false, log, size);
}

error_stack_t *bplustree_commit(bplustree_t *tree, log_t *log, error_stack_t *error, bool defer) {
  if (error == nullptr) {
    error = bplustree_flush(tree, false, defer || tree->defer_commits != 0, log, nullptr);
    if (error == nullptr) return nullptr;
  }
  // Everything since the last commit goes: the tree is its last commit.
  discard_locked(tree, tree->leaf_cache);
  discard_locked(tree, tree->internal_cache);
  if (tree->rebuild_reference != nullptr) {
    rs_cache_lib_reference_release(tree->rebuild_reference);
    tree->rebuild_reference = nullptr;
    tree->rebuild_leaf = nullptr;
  }
  tree->pending_count = 0;
  tree->root_index = tree->committed_root;
  tree->leaf_index = tree->committed_leaf;
  tree->levels = tree->committed_levels;
  tree->counter++;  // iterators find their place again
  if (tree->commit_failed) tree->needs_reopen = 1;
  return error;
}

void bplustree_set_before_commit(bplustree_t *tree, error_stack_t *(*fn)(void *, log_t *),
                                 void *context) {
  bplustree_check(tree);
  tree->before_commit = fn;
  tree->before_commit_context = context;
}

void bplustree_set_defer_commits(bplustree_t *tree, bool on) {
  bplustree_check(tree);
  tree->defer_commits = on ? 1 : 0;
}

bool bplustree_uncommitted(const bplustree_t *tree) {
  bplustree_check(tree);
  return tree->pending_count != 0 || rs_cache_lib_locked_count(tree->leaf_cache) != 0 ||
         rs_cache_lib_locked_count(tree->internal_cache) != 0;
}

void bplustree_set_flush_mode(bplustree_t *tree, uint32_t mode) {
  bplustree_check(tree);
  if (mode != BPLUSTREE_FLUSH_EAGER && mode != BPLUSTREE_FLUSH_LAZY) {
    RS_FAIL("Invalid B+ tree flush mode");
    return;
  }
  tree->flush_mode = mode;
}

uint32_t bplustree_flush_mode(const bplustree_t *tree) {
  bplustree_check(tree);
  return tree->flush_mode;
}

void bplustree_empty_caches(bplustree_t *tree, log_t *log) {
  bplustree_check(tree);
  BPT_LOG(log, LOG_LEVEL_INFORMATION, "Emptying %s node caches.", tree->name.c_str());
  cache_lib_t *caches[] = {tree->leaf_cache, tree->internal_cache};
  for (cache_lib_t *c : caches) {
    if (c == nullptr) continue;
    for (;;) {
      cache_reference *r = nullptr;
      auto *n = static_cast<bplustree_node_t *>(rs_cache_lib_get_lowest(c, false, &r));
      if (n == nullptr) break;
      void *item = nullptr;
      rs_cache_lib_drop_release(r, &item);
      if (item != n) RS_FAIL("Inconsistent cache entry item.");
      node_free(n);
    }
  }
}

void bplustree_info(const bplustree_t *tree, bplustree_info_t *info) {
  bplustree_check(tree);
  if (info == nullptr) {
    RS_FAIL("Information pointer NULL.");
    return;
  }
  memset(info, 0, sizeof *info);
  info->levels = tree->levels;
  uint64_t leaf_size = node_memory_size(tree, 1), internal_size = node_memory_size(tree, 2);
  if (tree->leaf_cache != nullptr && tree->internal_cache != nullptr) {
    info->max_node_cache_memory = internal_size * rs_cache_lib_max_entries(tree->internal_cache) +
                                  leaf_size * rs_cache_lib_max_entries(tree->leaf_cache);
    // Entries in use: those allocated and not on the free list.
    auto used = [](const cache_lib_t *c) {
      return rs_cache_lib_entries(c) - (rs_cache_lib_room(c) - (rs_cache_lib_max_entries(c) - rs_cache_lib_entries(c)));
    };
    info->node_cache_memory = internal_size * used(tree->internal_cache) + leaf_size * used(tree->leaf_cache);
  }
  if (tree->stash != nullptr) {
    info->max_journal_cache_memory = rs_disk_stash_cache_peak(tree->stash);
    info->journal_cache_memory = rs_disk_stash_cache_size(tree->stash);
  }
  info->leaf_hits = tree->leaf_hits;
  info->leaf_misses = tree->leaf_misses;
  info->leaf_churn = tree->leaf_churn;
  info->internal_hits = tree->internal_hits;
  info->internal_misses = tree->internal_misses;
  info->internal_churn = tree->internal_churn;
}

uint64_t bplustree_size(const bplustree_t *tree) {
  bplustree_check(tree);
  return tree->stash == nullptr ? 0 : rs_disk_stash_bytes(tree->stash);
}
