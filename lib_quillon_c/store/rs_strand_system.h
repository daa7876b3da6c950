// rs_strand_system: a keyed store of variable-length byte strings (strands)
// on two files, a B+ tree index (D + N + "_index") and a disk heap
// (D + N + "_data.dat").  A key's index element carries its user data and,
// as value, the heap address of the strand's first data list; further
// segments are data lists chained in the heap.  Strands are read and written
// a whole segment at a time.
//
// Durability in two phases: the heap's new data is synced before any index
// commit that names it, and a removed element's chain is freed only once
// its removal is committed (at once for the eager index, else after the
// commit at flush), so a power loss leaves the index naming only chains
// that landed. A power loss after a removal's commit and before the heap's
// next sync can leave the chain allocated and unnamed: space until the
// verify frees it, and for a rebuild from the heap a head it would bring
// back, unless its owner wrote into it that it is gone before the removal.
//
// Callers may rely on: a strand or iterator made before a repair (which
// raises the generation) is stale and refuses every operation with 371;
// store and move never leave a strand reachable twice or not at all (a
// failed index insert deletes the stored chain; move files the new element
// before it removes the old one and undoes itself on failure).
//
// REQUIRES: one thread at a time on one system (the owner serialises); only
// the open-strand count and the generation are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/store/bplustree.h"
#include "lib_quillon_c/store/rs_disk_heap1.h"
#include "lib_quillon_c/text/block.h"

struct log_t;
struct o_stream_t;

enum : uint32_t {
  STRAND_SYSTEM_MAGIC1 = 0xd52ee7e8u,
  STRAND_SYSTEM_MAGIC2 = 0xc5f2c0cfu,
  STRAND_SYSTEM_MAGIC1_FREED = 0x2ad11817u,
  STRAND_SYSTEM_MAGIC2_FREED = 0x3a0d3f30u,
  STRAND_MAGIC1 = 0x9aa852cau,
  STRAND_MAGIC2 = 0xf5f681cdu,
  STRAND_MAGIC1_FREED = 0x6557ad35u,
  STRAND_MAGIC2_FREED = 0x0a097e32u,
  STRAND_ITERATOR_MAGIC1 = 0xcb010253u,
  STRAND_ITERATOR_MAGIC2 = 0xc9facc14u,
  STRAND_ITERATOR_MAGIC1_FREED = 0x34fefdacu,
  STRAND_ITERATOR_MAGIC2_FREED = 0x360533ebu,
};

enum : int32_t {
  STRAND_ERROR_INDEX_NOT_OPEN = 203,
  STRAND_ERROR_BAD_REFERENCE = 211,
  STRAND_ERROR_NO_SPACE = 223,
  STRAND_ERROR_NO_MEMORY = 224,
  STRAND_ERROR_NO_KEY = 231,
  STRAND_ERROR_STOPPED = 251,
  STRAND_ERROR_CREATE = 301,
  STRAND_ERROR_CLOSE = 302,
  STRAND_ERROR_HEAP = 311,
  STRAND_ERROR_DUMP = 321,
  STRAND_ERROR_STORE = 322,
  STRAND_ERROR_INDEX_TEST = 331,
  STRAND_ERROR_DATA_TEST = 332,
  STRAND_ERROR_EMPTY = 341,
  STRAND_ERROR_DATA_NOT_OPEN = 351,
  STRAND_ERROR_SIZE = 361,
  STRAND_ERROR_STALE = 371,
  STRAND_ERROR_MISPLACED = 391,
};

// A chain whose index element is gone, waiting for the commit of that
// removal before its heap space is freed.
struct strand_pending_free_t {
  uint64_t address;
  bool chain;  // the whole chain, else the one data list
};

struct strand_system_t {
  uint32_t magic1;
  bplustree_t *index;
  disk_heap1_t *heap;  // null while the data is closed
  // Heap writes since its last sync; every index commit syncs them first,
  // so a committed element never names a chain that has not landed.
  uint8_t heap_unsynced;
  std::vector<strand_pending_free_t> pending_frees;
  disk_heap1_settings_t heap_settings;
  std::atomic<uint32_t> open_strands;
  std::atomic<uint32_t> generation;
  std::string directory;
  std::string name;
  std::string display_name;
  io_stat_t *statistics;  // not owned
  uint32_t magic2;
};

struct strand_offset_map_t {
  uint64_t offset;
  uint64_t address;  // 0: the end marker, whose offset is the strand's length
};

struct strand_t {
  uint32_t magic1;
  strand_system_t *system;
  uint32_t generation;
  std::vector<strand_offset_map_t> maps;
  std::vector<unsigned char> key;
  uint32_t serial;
  std::vector<unsigned char> user_data;
  uint32_t magic2;
};

struct strand_iterator_t {
  uint32_t magic1;
  strand_system_t *system;
  bplustree_iterator_t *iterator;
  uint32_t generation;
  uint32_t magic2;
};

// Heap and file failure codes as the strand system's (op: the operation's
// own code for a bad argument or any other file failure).
int32_t rs_strand_code_from_heap(int32_t heap_code, int32_t op);
int32_t rs_strand_code_from_file(int32_t file_code, int32_t op);
// D + N + part, with ".dat" for heap files.
std::string rs_strand_system_path(const char *directory, const char *name, const char *part,
                                  bool heap_file);

error_stack_t *rs_strand_system_create(const char *directory, const char *name, uint32_t key_width,
                                       uint32_t user_data_width, uint32_t index_block_size,
                                       uint32_t heap_block_size,
                                       const disk_heap1_settings_t *heap_settings,
                                       io_stat_t *stats, log_t *log, uint64_t *size);
error_stack_t *rs_strand_system_open(strand_system_t **out, const char *directory,
                                     const char *name, uint32_t key_width,
                                     const char *display_name, uint64_t leaf_cache_entries,
                                     uint64_t internal_cache_entries,
                                     const disk_heap1_settings_t *heap_settings, io_stat_t *stats,
                                     log_t *log);
error_stack_t *rs_strand_system_close(strand_system_t *system, log_t *log, uint64_t *final_size);
error_stack_t *rs_strand_system_close_data(strand_system_t *system, log_t *log);
error_stack_t *rs_strand_system_open_data(strand_system_t *system, const char *directory,
                                          const char *name, log_t *log);
error_stack_t *rs_strand_system_flush(strand_system_t *system, log_t *log, uint64_t *size);
error_stack_t *rs_strand_system_size(strand_system_t *system, uint64_t *size);
error_stack_t *rs_strand_system_file_size(const char *directory, const char *name, uint64_t *size,
                                          io_stat_t *stats, log_t *log);
bool rs_strand_system_absent(const char *directory, const char *name);
error_stack_t *rs_strand_system_index_exists(const char *directory, const char *name,
                                             io_stat_t *stats, log_t *log, bool *exists);
error_stack_t *rs_strand_system_data_exists(const char *directory, const char *name,
                                            io_stat_t *stats, log_t *log, bool *exists);
error_stack_t *rs_strand_system_count(strand_system_t *system, log_t *log, uint64_t *count);
error_stack_t *rs_strand_system_last_key(strand_system_t *system, log_t *log, block_t **key);
error_stack_t *rs_strand_system_empty_caches(strand_system_t *system, log_t *log);
uint32_t rs_strand_system_user_data_width(const strand_system_t *system);
void rs_strand_system_index_stats(const strand_system_t *system, bplustree_info_t *info);
uint64_t rs_strand_system_data_list_count(const strand_system_t *system);
io_stat_t *rs_strand_system_io_stats(const strand_system_t *system);
error_stack_t *rs_strand_system_verify(strand_system_t *system, bool heap_tolerant,
                                       bool heap_only, log_t *log);
error_stack_t *rs_strand_system_dump(strand_system_t *system, log_t *log, o_stream_t *out,
                                     bool detail);
error_stack_t *rs_strand_system_dump_free_list(strand_system_t *system, log_t *log,
                                               o_stream_t *out);
void rs_strand_system_check(const strand_system_t *system, uint32_t strength);
// Makes every commit of the system's index sync the heap's writes first
// (done at open; again for an index object opened anew).
void rs_strand_system_guard_index(strand_system_t *system);
// While on, the index changes of strand operations are committed by the
// next rs_strand_system_flush, together, rather than each by itself.
void rs_strand_system_defer_commits(strand_system_t *system, bool on);
// Raises the generation: every strand and iterator made before is stale.
void rs_strand_system_raise_generation(strand_system_t *system);

error_stack_t *rs_strand_open(strand_system_t *system, const block_t *key, log_t *log,
                              strand_t **out);
// blocks: the strand's segments in order (at least one).
error_stack_t *rs_strand_store(strand_system_t *system, const block_t *key,
                               const block_t *user_data, const std::vector<block_t> &blocks,
                               log_t *log, strand_t **out);
void rs_strand_close(strand_t *strand);
// The segment holding offset; *data (optional) is freed first and becomes a
// new block of the whole segment.
error_stack_t *rs_strand_read(strand_t *strand, log_t *log, uint64_t offset,
                              strand_offset_map_t *entry, block_t **data);
error_stack_t *rs_strand_read_segment(strand_t *strand, log_t *log, uint64_t *offset,
                                      block_t **data);
void rs_strand_known_length(const strand_t *strand, uint64_t *bytes, bool *complete);
error_stack_t *rs_strand_write(strand_t *strand, log_t *log, uint64_t offset, const block_t *data);
error_stack_t *rs_strand_set_user_data(strand_t *strand, const block_t *user_data, bool defer,
                                       log_t *log);
error_stack_t *rs_strand_move(strand_t *strand, const block_t *new_key,
                              const block_t *new_user_data, const block_t *new_first, log_t *log,
                              bool allow_size_change);
error_stack_t *rs_strand_delete(strand_t *strand, log_t *log, bool *closed);
// Removes the strand's key from the index alone: its data lists stay, for
// another key may name them (a move a stop cut short leaves the old key
// beside the new, both reaching the same lists). On success the strand is
// closed.
error_stack_t *rs_strand_delete_key(strand_t *strand, log_t *log, bool *closed);
block_t rs_strand_key(const strand_t *strand);
uint32_t rs_strand_serial(const strand_t *strand);
block_t rs_strand_user_data(const strand_t *strand);
bool rs_strand_is_stale(const strand_t *strand);
void rs_strand_check(const strand_t *strand);

error_stack_t *rs_strand_iterator_create(strand_iterator_t **out, strand_system_t *system,
                                         uint32_t style, uint32_t direction, const block_t *key,
                                         log_t *log);
void rs_strand_iterator_destroy(strand_iterator_t *iterator);
bool rs_strand_iterator_at_end(const strand_iterator_t *iterator);
const block_t *rs_strand_iterator_key(const strand_iterator_t *iterator);
uint32_t rs_strand_iterator_serial(const strand_iterator_t *iterator);
const block_t *rs_strand_iterator_user_data(const strand_iterator_t *iterator);
error_stack_t *rs_strand_iterator_next(strand_iterator_t *iterator, log_t *log);
error_stack_t *rs_strand_iterator_refresh(strand_iterator_t *iterator, log_t *log, bool *moved);
error_stack_t *rs_strand_iterator_get_strand(strand_iterator_t *iterator, strand_t **out);
error_stack_t *rs_strand_iterator_remove(strand_iterator_t *iterator, bool defer, log_t *log,
                                         bool *freed);
bool rs_strand_iterator_is_stale(const strand_iterator_t *iterator);
void rs_strand_iterator_check(const strand_iterator_t *iterator);
