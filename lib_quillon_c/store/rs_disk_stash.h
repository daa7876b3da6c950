// rs_disk_stash: a file of fixed-size blocks with a checksummed header that
// carries the owner's user header and the main free list, with surplus free
// indexes parked in overflow blocks of the stash itself; and its journal:
// every change reaches the data file through one journalled commit.
//
// A stash named N is two array files: N".dat" (blocks 0 to e - 1 are the
// header) and N"_journal.dat".  A commit writes the whole image to the
// journal and syncs it before it touches the data file, so a stop at any
// write leaves either the old header intact or a complete journal.  The
// owner allocates and frees blocks, reads them directly and writes them only
// through a transaction: allocate/free, rs_disk_stash_begin, fill the user
// header and the user block slots, rs_disk_stash_commit.  At open the owner
// gets the journal's copy of the user header and decides whether to apply
// the journal; with the repair flag a corrupt header is rebuilt from it.
//
// Everything read from disk is verified (MD5, ranges) and refused as 601;
// 602 write-side and 603 read-side failures (604 no space, 605 no memory).
// Changes live in memory until the next commit; close writes nothing.
// REQUIRES: one thread at a time (the owner serialises).
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/store/rs_array_file.h"
#include "lib_quillon_c/store/rs_free_list.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/link.h"

struct log_t;

enum : uint32_t {
  DISK_STASH_MAGIC1 = 0xd703662du,
  DISK_STASH_MAGIC2 = 0xe023c190u,
  DISK_STASH_MAGIC1_FREED = 0x28fc99d2u,
  DISK_STASH_MAGIC2_FREED = 0x1fdc3e6fu,
  DISK_STASH_OVERFLOW_MAGIC1 = 0x4fc4ed9cu,
  DISK_STASH_OVERFLOW_MAGIC2 = 0x9ad2e9a4u,
  DISK_STASH_VERSION = 2,
};

enum : int32_t {
  DISK_STASH_ERROR_CORRUPT = 601,
  DISK_STASH_ERROR_WRITE = 602,
  DISK_STASH_ERROR_READ = 603,
  DISK_STASH_ERROR_NO_SPACE = 604,
  DISK_STASH_ERROR_NO_MEMORY = 605,
};

// Primary header (108 bytes, little-endian): version, block size, header
// blocks, magic 0, user header length (u32 each), block count (u64), 64
// zero bytes, MD5 of bytes 0 to 91.
enum : uint32_t {
  DISK_STASH_PRIMARY_BYTES = 108,
  DISK_STASH_MIN_BLOCK = 72,
  DISK_STASH_JOURNAL_LIMIT = 104857600,
};

// One loaded (or, after a journal read, announced) overflow list.
struct disk_stash_overflow_t {
  uint32_t magic1;
  link_t link;
  uint64_t block;  // never 0
  uint8_t modified;
  free_list_t *list;  // null: the block is not read
  uint32_t magic2;
};

struct disk_stash_t {
  uint32_t magic1;
  block_t journal_cache;  // 512-aligned; laid out like the journal file
  uint32_t version;
  uint64_t cache_peak;
  array_t *user_blocks;  // u64 block indexes of the transaction's user blocks
  free_list_t *free_list;
  uint64_t preferred_free;
  link_t overflows;  // loaded prefix of the overflow chain, in chain order
  uint64_t committed_blocks;
  uint64_t block_count;
  uint64_t journal_block_count;
  array_file_t *journal;
  uint64_t sequence;
  array_file_t *data;
  uint32_t growth;
  uint32_t header_blocks;
  uint32_t user_header_length;
  uint32_t magic2;
};

// Stash files.
error_stack_t *rs_disk_stash_create(const char *name, const block_t *user_header,
                                    uint32_t block_size, uint32_t main_entries,
                                    uint64_t initial_free, io_stat_t *stats,
                                    uint64_t *header_bytes);
// *user_header is a new block (block_destroy); *journal_user_header a new
// block or null when there was no readable journal.
error_stack_t *rs_disk_stash_open(const char *name, bool repair, uint64_t preferred_free,
                                  uint32_t growth, const char *display, io_stat_t *stats,
                                  log_t *log, disk_stash_t **stash, block_t **user_header,
                                  bool *journal_existed, bool *journal_applied,
                                  block_t **journal_user_header);
void rs_disk_stash_close(disk_stash_t *stash, io_stat_t *stats, log_t *log);
void rs_disk_stash_destroy(disk_stash_t *stash, io_stat_t *stats, log_t *log);
bool rs_disk_stash_absent(const char *name);
error_stack_t *rs_disk_stash_data_exists(const char *name, io_stat_t *stats, bool *exists);
error_stack_t *rs_disk_stash_files_size(const char *name, uint64_t *size);
error_stack_t *rs_disk_stash_rename(const char *old_name, const char *new_name);
void rs_disk_stash_delete_files(const char *name);

// Blocks.  Allocation and freeing may read the first overflow block when it
// is not in memory, hence the error stack.
error_stack_t *rs_disk_stash_allocate_block(disk_stash_t *stash, uint64_t *index);
error_stack_t *rs_disk_stash_free_block(disk_stash_t *stash, uint64_t index);
// Whether index names a block past the header and inside the stash: an
// owner checks every index it reads from disk with it.
bool rs_disk_stash_holds_block(const disk_stash_t *stash, uint64_t index);
// An index the data file does not hold is 601.
error_stack_t *rs_disk_stash_read_block(disk_stash_t *stash, io_stat_t *stats, uint64_t index,
                                        block_t *buffer);
error_stack_t *rs_disk_stash_set_preferred_free(disk_stash_t *stash, uint64_t count,
                                                io_stat_t *stats, log_t *log);
error_stack_t *rs_disk_stash_restore(disk_stash_t *stash, io_stat_t *stats);
uint32_t rs_disk_stash_block_size(const disk_stash_t *stash);
uint32_t rs_disk_stash_user_header_length(const disk_stash_t *stash);
uint64_t rs_disk_stash_bytes(const disk_stash_t *stash);
void rs_disk_stash_check(const disk_stash_t *stash, uint32_t strength);

// Transactions and the journal.
void rs_disk_stash_begin(disk_stash_t *stash, uint64_t n);
void rs_disk_stash_user_header(disk_stash_t *stash, block_t *out);
void rs_disk_stash_user_block_slot(disk_stash_t *stash, uint64_t j, uint64_t block_index,
                                   block_t *out);
uint64_t rs_disk_stash_user_block_count(const disk_stash_t *stash);
uint64_t rs_disk_stash_cache_size(const disk_stash_t *stash);
uint64_t rs_disk_stash_cache_peak(const disk_stash_t *stash);
error_stack_t *rs_disk_stash_commit(disk_stash_t *stash, io_stat_t *stats, log_t *log);
error_stack_t *rs_disk_stash_read_journal(disk_stash_t *stash, block_t **journal_user_header,
                                          io_stat_t *stats, log_t *log);
error_stack_t *rs_disk_stash_apply_journal(disk_stash_t *stash, io_stat_t *stats, log_t *log);

// Layout helpers (also for tests): the journal's image offset P(k) and
// length J(k) for k images.
uint64_t rs_disk_stash_images_offset(uint32_t block_size, uint32_t header_blocks, uint64_t k);
uint64_t rs_disk_stash_journal_length(uint32_t block_size, uint32_t header_blocks, uint64_t k);
