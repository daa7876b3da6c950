// bp_blob_bplus_tree: one sub-tree of the BLOB store, a strand system
// "blob" in the sub-tree's directory keyed by BLOB tag. The index element
// carries the 104-byte short header; the strand holds the full header and
// then one blocklet-list chunk per segment. The sub-tree stores BLOBs, hands
// out store records (bp_blob_store_t) and iterators, gives out sequence tags
// and accounts its files' size in BP_STAT_DISK.
//
// Callers may rely on: every strand failure is classed; one that means
// corruption takes the sub-tree out of service (the handler is called once)
// and every later operation is error 17 until a repair. Sequence numbers
// never go below state 13 (BP_STATES_LAST_BLOB_SEQUENCE_NUMBER), which
// every new tag raises, so a deleted highest tag is not given out again.
// A store whose flush fails deletes its strand again. A delete writes the
// BLOB's zero counts into its full header in the heap before the removal
// commits, so that a rebuild from the heap never brings it back. Damaged
// headers and chunks are error codes (6, -1, 10007), never assertions.
//
// REQUIRES: a store record or iterator is used by one thread at a time;
// the sub-tree's mutex serialises their strand-system steps.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/store/bplustree.h"

struct bp_blob_blocklet_list_t;
struct bp_blob_header_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct block_t;
struct error_stack_t;
struct log_t;
struct strand_iterator_t;
struct strand_system_t;
struct strand_t;

enum : uint32_t {
  BP_BLOB_BPLUS_TREE_MAGIC1 = 0xB3FF8710u,
  BP_BLOB_BPLUS_TREE_MAGIC2 = 0xA08FC523u,
  BP_BLOB_BPLUS_TREE_MAGIC1_DEAD = 0x4C0078EFu,
  BP_BLOB_BPLUS_TREE_MAGIC2_DEAD = 0x5F703ADCu,
  BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1 = 0xAF50C5B9u,
  BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2 = 0x593FC86Cu,
  BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1_DEAD = 0x50AF3A46u,
  BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2_DEAD = 0xA6C03793u,
  BP_BLOB_STORE_MAGIC1 = 0xF9F06F7Eu,
  BP_BLOB_STORE_MAGIC2 = 0xE819115Bu,
  BP_BLOB_STORE_MAGIC1_DEAD = 0x060F9081u,
  BP_BLOB_STORE_MAGIC2_DEAD = 0x17E6EEA4u,
  BP_BLOB_SEQUENCE_TAG_SIZE = 16,
};

// Corruption classes (the strand codes that set them).
enum : uint32_t {
  BP_BLOB_SUB_TREE_INDEX_CORRUPT = 211,
  BP_BLOB_SUB_TREE_DATA_CORRUPT = 311,
  BP_BLOB_SUB_TREE_INDEX_MISSING = 331,
  BP_BLOB_SUB_TREE_DATA_MISSING = 332,
  BP_BLOB_SUB_TREE_INDEX_NOT_OPEN = 203,
  BP_BLOB_SUB_TREE_DATA_NOT_OPEN = 351,
};

// Called once, with the sub-tree mutex held, when the sub-tree leaves service.
typedef void (*bp_blob_corruption_fn)(void *tree, uint32_t sub_tree, log_t *log);

struct bp_blob_bplus_tree_t {
  uint32_t magic1;
  uint32_t sub_tree;
  std::string name;       // "BLOB sub-tree 0x%08X"
  std::string directory;  // ends in '/'
  uint64_t tag_width;
  uint64_t last_sequence_number;
  strand_system_t *system;  // null while the files are closed
  io_stat_t io;
  // The repair's own record while it works without the mutex (null
  // otherwise): the sub-tree's size is counted into io under the mutex
  // meanwhile.
  io_stat_t *repair_io = nullptr;
  log_t *log;
  bp_statistics_t *statistics;
  std::mutex mutex;
  bp_settings_t *settings;
  bp_states_t *states;
  uint64_t last_size;
  uint8_t data_verified;
  uint8_t fully_verified;
  uint32_t corruption_code;
  bp_blob_corruption_fn handler;
  void *handler_tree;
  uint8_t io_errors_are_corruption;
  uint8_t sequence_tags;
  uint32_t magic2;
};

struct bp_blob_store_t {
  uint32_t magic1;
  strand_t *strand;
  uint64_t next_offset;
  uint64_t blocklets_passed;
  bp_blob_header_t *header;
  uint64_t list_hash_width;
  uint8_t length_column;
  bp_blob_bplus_tree_t *sub_tree;
  std::vector<uint64_t> chunk_counts;
  uint32_t magic2;
};

struct bp_blob_bplus_tree_iterator_t {
  uint32_t magic1;
  bp_blob_bplus_tree_t *sub_tree;
  strand_iterator_t *iterator;
  uint8_t unavailable;
  uint32_t magic2;
};

struct bp_blob_bplus_tree_report_t {
  bplustree_info_t index;  // the index's statistics while the files are open
  uint8_t index_statistics_present;
  uint8_t available;  // in service
};

// Iteration modes.
enum : uint32_t {
  BP_BLOB_ITERATE_ALL = 1,
  BP_BLOB_ITERATE_KEY = 2,
  BP_BLOB_ITERATE_FIRST_OF_KEY = 3,
};

// Sub-tree.
error_stack_t *bp_blob_bplus_tree_create(log_t *log, uint32_t sub_tree, const char *directory,
                                         bp_settings_t *settings, bp_states_t *states,
                                         bp_statistics_t *statistics, bool io_errors_are_corruption,
                                         bp_blob_corruption_fn handler, void *handler_tree,
                                         bp_blob_bplus_tree_t **out);
// mention_missing: log the missing sub-tree directory too (repair asks).
error_stack_t *bp_blob_bplus_tree_create_files(const char *directory, uint32_t sub_tree,
                                               const bp_settings_t *settings, log_t *log,
                                               bp_statistics_t *statistics, bool mention_missing);
error_stack_t *bp_blob_bplus_tree_open_files(bp_blob_bplus_tree_t *tree, log_t *log);
void bp_blob_bplus_tree_destroy(bp_blob_bplus_tree_t *tree, log_t *log);
void bp_blob_bplus_tree_check(const bp_blob_bplus_tree_t *tree);
bool bp_blob_bplus_tree_in_service(const bp_blob_bplus_tree_t *tree);
error_stack_t *bp_blob_bplus_tree_flush(bp_blob_bplus_tree_t *tree, log_t *log);
// Between start and finish (nested), the flushes this thread's sub-tree
// operations would end with (and its explicit flushes) are left out; the
// outermost finish flushes each sub-tree that left one out, once. A store's
// finish brackets its saves so: its writes reach disk in one commit, before
// the session journal may record the BLOB closed. Other threads' operations
// still flush (and so commit what is pending here too, which is harmless).
void bp_blob_bplus_tree_defer_start();
error_stack_t *bp_blob_bplus_tree_defer_finish(log_t *log);
error_stack_t *bp_blob_bplus_tree_empty_caches(bp_blob_bplus_tree_t *tree, log_t *log);
error_stack_t *bp_blob_bplus_tree_get_size(bp_blob_bplus_tree_t *tree, uint64_t *size);
uint64_t bp_blob_bplus_tree_blob_count(bp_blob_bplus_tree_t *tree, log_t *log);
void bp_blob_bplus_tree_report(bp_blob_bplus_tree_t *tree, log_t *log, bp_blob_bplus_tree_report_t *report);
// 16 bytes into tag; error 7 on a sub-tree without sequence tags.
error_stack_t *bp_blob_bplus_tree_next_sequence_tag(bp_blob_bplus_tree_t *tree, uint8_t *tag);
// first_chunk: null or the BLOB's first blocklet-list chunk.
error_stack_t *bp_blob_bplus_tree_store(bp_blob_bplus_tree_t *tree, bp_blob_header_t *header,
                                        const bp_blob_blocklet_list_t *first_chunk, log_t *log,
                                        bp_blob_store_t **out);
bool bp_blob_bplus_tree_files_absent(const char *directory);
bool bp_blob_bplus_tree_is_data_corruption(int32_t code);
// Strand code -> the library's code.
int32_t bp_blob_bplus_tree_map_code(int32_t strand_code);
// Classes the strand error (phase 0 open, 1 read a chunk, 2 iterate, 3
// modify) and sets its code. Called with the mutex held.
void bp_blob_bplus_tree_note_error(bp_blob_bplus_tree_t *tree, log_t *log, uint32_t phase,
                                   const char *message, error_stack_t *error);

// Iterator.
error_stack_t *bp_blob_bplus_tree_iterator_create(bp_blob_bplus_tree_t *tree, uint32_t mode,
                                                  bool backward, const uint8_t *start_tag,
                                                  log_t *log, bp_blob_bplus_tree_iterator_t **out);
error_stack_t *bp_blob_bplus_tree_iterator_next(bp_blob_bplus_tree_iterator_t *it, log_t *log);
error_stack_t *bp_blob_bplus_tree_iterator_refresh(bp_blob_bplus_tree_iterator_t *it, log_t *log,
                                                   bool *moved);
bool bp_blob_bplus_tree_iterator_at_end(bp_blob_bplus_tree_iterator_t *it);
const block_t *bp_blob_bplus_tree_iterator_get_tag(bp_blob_bplus_tree_iterator_t *it);
uint32_t bp_blob_bplus_tree_iterator_get_record_number(bp_blob_bplus_tree_iterator_t *it);
error_stack_t *bp_blob_bplus_tree_iterator_get_header(bp_blob_bplus_tree_iterator_t *it, log_t *log,
                                                      bp_blob_header_t **out);
error_stack_t *bp_blob_bplus_tree_iterator_open(bp_blob_bplus_tree_iterator_t *it, log_t *log,
                                                bp_blob_store_t **out);
bool bp_blob_bplus_tree_iterator_unavailable(const bp_blob_bplus_tree_iterator_t *it);
void bp_blob_bplus_tree_iterator_destroy(bp_blob_bplus_tree_iterator_t *it);

// Store records.
error_stack_t *bp_blob_store_read_blocklets(bp_blob_store_t *record, uint64_t wanted,
                                            bp_blob_blocklet_list_t *list, log_t *log,
                                            uint64_t *first);
error_stack_t *bp_blob_store_write_blocklets(bp_blob_store_t *record, uint64_t first,
                                             const bp_blob_blocklet_list_t *list, log_t *log);
// Rewrites the header in place: the index's short header when it changed,
// the heap's full header unless only the reference counts changed and
// setting 154 is 0 (then state 24 is cleared: the heap's counts are stale).
// An older stored version is replaced instead. defer: no flush.
error_stack_t *bp_blob_store_update_header(bp_blob_store_t *record, bp_blob_header_t *header, bool defer,
                                           log_t *log);
// Re-files the BLOB under the new header's tag with the new header.
error_stack_t *bp_blob_store_replace_header(bp_blob_store_t *record, bp_blob_header_t *header, log_t *log);
bp_blob_header_t *bp_blob_store_get_header(const bp_blob_store_t *record);
// Frees the record either way.
error_stack_t *bp_blob_store_delete(bp_blob_store_t *record, log_t *log, bool *deleted);
// The record's tag alone: its data lists stay, since another tag may name
// them (a twin a stop mid-move left). Frees the record either way.
error_stack_t *bp_blob_store_delete_key(bp_blob_store_t *record, log_t *log, bool *deleted);
void bp_blob_store_close(bp_blob_store_t *record);
void bp_blob_store_check(const bp_blob_store_t *record);
