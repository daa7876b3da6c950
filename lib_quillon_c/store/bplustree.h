// bplustree: an on-disk B+ tree of fixed-width keys in the blocks of one
// disk stash.  Each element is (key, serial, value, user data); the pair
// (key, serial) is unique and orders the tree (keys as unsigned bytes, then
// serials).  Every node is one stash block; the tree header is the stash's
// user header, and every change reaches disk in one journalled stash commit
// with the header, so a stop at any write reopens to a whole commit.
//
// Nodes come through two reference-counted caches (leaves, internal nodes);
// a changed node stays locked in its cache until the commit that writes it.
// Under BPLUSTREE_FLUSH_EAGER every operation commits; under
// BPLUSTREE_FLUSH_LAZY changes pile up until a cache reserve runs low.  A
// failed operation discards everything not yet committed: the tree goes
// back to its last commit.  After a failed stash commit followed by such a
// rollback the tree refuses work (222) until its data is reopened, since
// the stash's free list then no longer matches the committed tree.
//
// Everything read from disk is checked (digests, levels, counts, order)
// and refused as corruption (211), never an assertion.  Programming errors
// are assertions with fixed texts.
// REQUIRES: one thread at a time per tree and its iterators.
#pragma once

#include <cstdint>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/store/rs_cache_lib.h"
#include "lib_quillon_c/store/rs_disk_stash.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/link.h"

struct log_t;
struct o_stream_t;

enum : uint32_t {
  BPLUSTREE_MAGIC1 = 0xab1ab2a1u,
  BPLUSTREE_MAGIC2 = 0xbc123455u,
  BPLUSTREE_MAGIC1_FREED = 0x54e54d5eu,
  BPLUSTREE_MAGIC2_FREED = 0x43edcbaau,
  BPLUSTREE_NODE_MAGIC1 = 0xa5321ff1u,
  BPLUSTREE_NODE_MAGIC2 = 0x5321456au,
  BPLUSTREE_ELEMENT_MAGIC1 = 0xc5436283u,
  BPLUSTREE_ELEMENT_MAGIC2 = 0x9812cfaau,
  BPLUSTREE_ITERATOR_MAGIC1 = 0xbb084953u,
  BPLUSTREE_ITERATOR_MAGIC2 = 0x12d72b3eu,

  BPLUSTREE_STATE_CLEAN = 0xb7e0b3d8u,
  BPLUSTREE_STATE_OPEN = 0x893ff23cu,
  BPLUSTREE_STATE_UNCLEAN = 0x5ec2a828u,
  BPLUSTREE_VERSION = 1,
  BPLUSTREE_HEADER_BYTES = 84,
  BPLUSTREE_NODE_OVERHEAD = 40,  // 24 bytes of node header, 16 of digest

  BPLUSTREE_FLUSH_EAGER = 0x2bfe8aa0u,
  BPLUSTREE_FLUSH_LAZY = 0x753fc9abu,

  BPLUSTREE_ITERATE_ALL = 1,
  BPLUSTREE_ITERATE_ONE_KEY = 2,
  BPLUSTREE_ITERATE_ALL_KEYS = 3,
  BPLUSTREE_FORWARD = 0,
  BPLUSTREE_REVERSE = 1,
};

enum : int32_t {
  BPLUSTREE_ERROR_NOT_REPAIRED = 203,
  BPLUSTREE_ERROR_CORRUPT = 211,
  BPLUSTREE_ERROR_TOO_NEW = 212,
  BPLUSTREE_ERROR_TOO_OLD = 213,
  BPLUSTREE_ERROR_KEY_WIDTH = 214,
  BPLUSTREE_ERROR_OPEN = 221,
  BPLUSTREE_ERROR_IO = 222,
  BPLUSTREE_ERROR_NO_SPACE = 223,
  BPLUSTREE_ERROR_NO_MEMORY = 224,
  BPLUSTREE_ERROR_NOT_FOUND = 231,
  BPLUSTREE_ERROR_PARAMETERS = 232,
  BPLUSTREE_ERROR_CANCELLED = 251,
};

struct bplustree_element_t {
  uint32_t magic1;
  int32_t level;
  link_t link;  // in the node's element list, or its released slots
  uint64_t value;
  block_t key;
  uint32_t serial;
  block_t user_data;  // empty in internal nodes
  uint32_t magic2;
};

// One allocation: this record, then one slot per element (element record,
// key bytes, user data bytes).
struct bplustree_node_t {
  uint32_t magic1;
  uint64_t index;
  uint64_t left;
  uint64_t right;
  link_t elements;
  link_t released;
  unsigned char *storage;
  uint32_t level;
  uint8_t dirty;
  uint8_t on_disk;
  uint32_t slots_used;
  uint32_t count;
  uint32_t slot_bytes;
  uint32_t slot_capacity;
  uint16_t key_width;
  uint16_t user_data_width;  // 0 for internal nodes
  uint32_t magic2;
};

struct bplustree_info_t {
  uint64_t levels;
  uint64_t max_node_cache_memory;
  uint64_t node_cache_memory;
  uint64_t max_journal_cache_memory;
  uint64_t journal_cache_memory;
  uint64_t leaf_hits, leaf_misses, leaf_churn;
  uint64_t internal_hits, internal_misses, internal_churn;
};

struct bplustree_t {
  uint32_t magic1;
  std::string name;
  uint32_t version;
  uint64_t counter;  // modification counter
  uint64_t root_index;
  uint64_t leaf_index;
  uint64_t depth_limit;
  uint32_t levels;
  uint32_t internal_capacity;
  uint32_t leaf_capacity;
  uint16_t key_width;
  uint16_t user_data_width;
  uint16_t reserved16;
  uint32_t flush_mode;
  uint8_t defer_commits;  // commits of changes wait for the next flush
  disk_stash_t *stash;
  cache_lib_t *leaf_cache;
  cache_lib_t *internal_cache;
  uint64_t leaf_hits, internal_hits;
  uint64_t leaf_misses, internal_misses;
  uint64_t leaf_churn, internal_churn;
  io_stat_t *stats;
  uint8_t clean;
  uint8_t rebuild;
  bplustree_node_t *rebuild_leaf;
  cache_reference *rebuild_reference;
  unsigned char reserved[33];
  // Root, leaf index and levels of the last commit: a rollback returns to
  // them.
  uint64_t committed_root;
  uint64_t committed_leaf;
  uint32_t committed_levels;
  // Blocks freed since the last commit; they reach the stash's free list
  // only with the commit, so a rollback never hands out a live block.
  uint64_t *pending_frees;
  uint64_t pending_count;
  uint64_t pending_capacity;
  uint8_t commit_failed;  // a stash commit failed; frees already handed over
  uint8_t needs_reopen;   // refuse work until the data is reopened
  // Called before every commit, which fails untouched when it fails: an
  // owner whose other files the commit will name makes them durable here.
  error_stack_t *(*before_commit)(void *context, log_t *log);
  void *before_commit_context;
  uint32_t magic2;
};

struct bplustree_iterator_t {
  uint32_t magic1;
  uint32_t style;
  uint32_t direction;
  bplustree_t *tree;
  uint64_t counter;
  block_t *key;
  uint32_t serial;
  uint8_t at_end;
  block_t *user_data;
  uint64_t leaf;
  uint64_t value;
  uint32_t magic2;
};

// Records (bplustree_node.cc).
void bplustree_check(const bplustree_t *tree);
bplustree_t *bplustree_new(uint32_t internal_capacity, uint32_t leaf_capacity, uint32_t key_width,
                           uint32_t user_data_width, const char *name, io_stat_t *stats);
uint32_t bplustree_key_width(const bplustree_t *tree);
uint32_t bplustree_user_data_width(const bplustree_t *tree);
io_stat_t *bplustree_io_stats(const bplustree_t *tree);

// File format (bplustree_format.cc).
void bplustree_write_header(const bplustree_t *tree, bool closing, block_t *block);
error_stack_t *bplustree_read_header(bplustree_t *tree, const block_t *header, bool journal_existed,
                                     log_t *log, uint32_t *state);
uint64_t bplustree_depth_limit(uint32_t internal_capacity, uint32_t leaf_capacity);

// Node cache and commit (bplustree_cache.cc).
error_stack_t *bplustree_flush(bplustree_t *tree, bool closing, bool defer, log_t *log,
                               uint64_t *size);
error_stack_t *bplustree_flush_pending(bplustree_t *tree, log_t *log, uint64_t *size);
void bplustree_set_flush_mode(bplustree_t *tree, uint32_t mode);
uint32_t bplustree_flush_mode(const bplustree_t *tree);
void bplustree_empty_caches(bplustree_t *tree, log_t *log);
void bplustree_set_before_commit(bplustree_t *tree, error_stack_t *(*fn)(void *, log_t *),
                                 void *context);
// Changes made since the last commit (nodes or freed blocks).
bool bplustree_uncommitted(const bplustree_t *tree);
// While on, a change's own commit writes only what its node splits need;
// the rest waits for the next bplustree_flush_pending, which commits it all.
void bplustree_set_defer_commits(bplustree_t *tree, bool on);
void bplustree_info(const bplustree_t *tree, bplustree_info_t *info);
uint64_t bplustree_size(const bplustree_t *tree);

// Search, insert and delete (bplustree_search.cc).
error_stack_t *bplustree_insert(bplustree_t *tree, const block_t *key, const block_t *user_data,
                                uint64_t value, log_t *log, uint8_t *inserted, uint32_t *serial);
error_stack_t *bplustree_remove(bplustree_t *tree, const block_t *key, uint32_t serial, log_t *log,
                                uint64_t *value);
error_stack_t *bplustree_set_user_data(bplustree_t *tree, const block_t *key, uint32_t serial,
                                       const block_t *user_data, bool defer, log_t *log);
error_stack_t *bplustree_lookup(bplustree_t *tree, const block_t *key, log_t *log, uint32_t *serial,
                                uint64_t *value, block_t *user_data, uint8_t *found);
error_stack_t *bplustree_find_value(bplustree_t *tree, const block_t *key, log_t *log,
                                    uint64_t *value, uint8_t *found);
// *key: a new block (block_destroy) or null for an empty tree.
error_stack_t *bplustree_last_key(bplustree_t *tree, log_t *log, block_t **key);
error_stack_t *bplustree_count_elements(bplustree_t *tree, log_t *log, uint64_t *count);

// Iterators (bplustree_iterator.cc).
error_stack_t *bplustree_iterate(bplustree_t *tree, uint32_t style, uint32_t direction,
                                 const block_t *key, log_t *log, bplustree_iterator_t **iterator);
error_stack_t *bplustree_iterator_next(bplustree_iterator_t *iterator, log_t *log);
error_stack_t *bplustree_iterator_previous(bplustree_iterator_t *iterator, log_t *log);
error_stack_t *bplustree_iterator_refresh(bplustree_iterator_t *iterator, log_t *log,
                                          uint8_t *moved);
error_stack_t *bplustree_iterator_remove(bplustree_iterator_t *iterator, bool in_style, log_t *log,
                                         uint64_t *value);
const block_t *bplustree_iterator_key(const bplustree_iterator_t *iterator);
uint32_t bplustree_iterator_serial(const bplustree_iterator_t *iterator);
const block_t *bplustree_iterator_user_data(const bplustree_iterator_t *iterator);
uint64_t bplustree_iterator_value(const bplustree_iterator_t *iterator);
bool bplustree_iterator_at_end(const bplustree_iterator_t *iterator);
void bplustree_iterator_destroy(bplustree_iterator_t *iterator);
void bplustree_iterator_check(const bplustree_iterator_t *iterator, bool not_at_end);

// Create, open and close (bplustree_open.cc).
error_stack_t *bplustree_create(const char *path, uint32_t block_size, uint32_t key_width,
                                uint32_t user_data_width, io_stat_t *stats, log_t *log,
                                uint64_t *size);
error_stack_t *bplustree_open_cached(bplustree_t **tree, io_stat_t *stats, const char *path,
                                     uint32_t key_width, uint64_t leaf_entries,
                                     uint64_t internal_entries, const char *name, log_t *log);
error_stack_t *bplustree_open(bplustree_t *tree, const char *path, io_stat_t *stats, log_t *log);
error_stack_t *bplustree_close(bplustree_t *tree, log_t *log, uint64_t *size);
void bplustree_destroy(bplustree_t *tree);  // frees without a commit
void bplustree_close_data(bplustree_t *tree, log_t *log);
error_stack_t *bplustree_open_data(bplustree_t *tree, const char *path, log_t *log);
void bplustree_destroy_data(bplustree_t *tree, log_t *log);
error_stack_t *bplustree_data_exists(const char *path, io_stat_t *stats, log_t *log, bool *exists,
                                     const char *name);
bool bplustree_files_absent(const char *path);
error_stack_t *bplustree_file_size(const char *path, uint64_t *size);
error_stack_t *bplustree_rename(const char *old_path, const char *new_path);
void bplustree_delete_files(const char *path);

// Verification, sorted load, upgrade and report (bplustree_verify.cc).
error_stack_t *bplustree_verify(bplustree_t *tree, log_t *log, uint64_t *count);
void bplustree_rebuild_start(bplustree_t *tree);
error_stack_t *bplustree_rebuild_add(bplustree_t *tree, const block_t *key,
                                     const block_t *user_data, uint32_t serial, uint64_t value,
                                     log_t *log);
error_stack_t *bplustree_rebuild_finish(bplustree_t *tree, log_t *log);
typedef void (*bplustree_convert_fn)(const block_t *source, block_t *destination, log_t *log);
error_stack_t *bplustree_upgrade(bplustree_t *source, bplustree_t *destination, log_t *log,
                                 const char *progress_text, bplustree_convert_fn convert);
uint32_t bplustree_upgrade_node_size(const bplustree_t *tree, uint32_t key_width,
                                     uint32_t user_data_width);
error_stack_t *bplustree_dump(bplustree_t *tree, log_t *log, o_stream_t *out, bool with_nodes);
