// rs_disk_array: a logical array of fixed-size blocks numbered from 0, kept
// in one array file or striped round-robin, blocks_per_run blocks at a time,
// over up to 256 array files in a directory.  The layout follows only from
// the file count and the run length, which the owner gives identically at
// every open; the files carry no header.
//
// Callers may rely on: the array always holds a dense prefix of blocks (its
// block count is the sum of the files' whole records; a write past the end
// first fills the gap with zero blocks); open repairs ragged files left by a
// crash, drops trailing zero blocks and sets the changed flag whenever it
// created or rewrote anything; after any write, also a failed one, the block
// count is recounted from the files.  Every block below the capacity lies
// inside its file's logical length.
//
// REQUIRES: the owner serialises writers of one array.  The growth mutex
// guards capacity, block count and growth; the accessors take it.  With two
// or more files an array file queue runs buffer I/O of all but one file
// (rs_disk_array_buffer).
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/store/rs_array_file.h"
#include "lib_quillon_c/store/rs_array_file_queue.h"
#include "lib_quillon_c/text/rope.h"

struct log_t;

enum : uint32_t {
  DISK_ARRAY_MAGIC1 = 0xd931fac6u,
  DISK_ARRAY_MAGIC2 = 0xeaf4c214u,
  DISK_ARRAY_MAGIC1_FREED = 0x26ce0539u,
  DISK_ARRAY_MAGIC2_FREED = 0x150b3debu,
  DISK_ARRAY_MAX_FILES = 256,
  DISK_ARRAY_CHUNK = 32,  // blocks planned at a time by the multi-block I/O
};

enum : uint32_t {
  DISK_ARRAY_CHECK_LIGHT = 0x31EC0A15u,
  DISK_ARRAY_CHECK_MEDIUM = 0x31EC0A16u,
  DISK_ARRAY_CHECK_FULL = 0x31EC0A17u,
};

struct disk_array_t {
  uint32_t magic1;
  uint64_t grow_blocks;  // records per file per growth; 0: no increment, no allocation
  uint64_t capacity;
  std::vector<array_file_t *> files;
  array_file_queue_t *queue;  // two or more files only
  rope_t *name;
  rope_t *suffix;
  uint32_t file_count;
  uint32_t synced_file_count;
  uint64_t max_file_size;
  uint64_t blocks_per_run;
  mutex_t *growth_mutex;
  uint64_t block_count;
  uint32_t block_size;
  uint8_t direct;
  uint32_t magic2;
};

// The mapping of block b over f files in runs of r blocks.
void rs_disk_array_map_block(uint32_t file_count, uint64_t blocks_per_run, uint64_t block,
                             uint32_t *file, uint64_t *record);
// Records file n holds when the array holds block_count blocks.
uint64_t rs_disk_array_file_records(uint32_t file_count, uint64_t blocks_per_run,
                                    uint64_t block_count, uint32_t n);
// The path of file n of an array with file_count files; the caller frees it.
rope_t *rs_disk_array_file_path(const char *name, const char *suffix, uint32_t file_count,
                                uint32_t n);

// Makes the files empty: block_count only plans them (for the I/O
// statistics). *size is the bytes they take on disk, so 0; they grow as
// blocks are written, and the writes count the growth.
error_stack_t *rs_disk_array_create_files(const char *name, const char *suffix, io_stat_t *stats,
                                          uint32_t file_count, uint64_t blocks_per_run,
                                          uint32_t block_size, uint64_t block_count,
                                          uint64_t *size);
error_stack_t *rs_disk_array_open(disk_array_t **out, const char *name, const char *suffix,
                                  uint32_t max_file_count, uint64_t max_file_size,
                                  uint64_t blocks_per_run, uint32_t block_size,
                                  uint64_t grow_blocks, bool direct, io_stat_t *stats,
                                  bool *changed);
error_stack_t *rs_disk_array_close(disk_array_t *da, io_stat_t *stats, log_t *log);
error_stack_t *rs_disk_array_exists(const char *name, const char *suffix, uint32_t file_count,
                                    io_stat_t *stats, log_t *log, bool *exists);
error_stack_t *rs_disk_array_delete(const char *name, const char *suffix, uint32_t file_count,
                                    io_stat_t *stats, log_t *log);
error_stack_t *rs_disk_array_rename(const char *old_name, const char *new_name,
                                    const char *suffix, uint32_t file_count);
error_stack_t *rs_disk_array_sync(disk_array_t *da);
error_stack_t *rs_disk_array_restore(disk_array_t *da, io_stat_t *stats, bool *restored);

// *short_flag on entry: tolerate a short read; on return: one happened.
error_stack_t *rs_disk_array_read_block(disk_array_t *da, io_stat_t *stats, uint64_t block,
                                        uint32_t offset, uint8_t *short_flag, void *buffer,
                                        uint64_t length);
error_stack_t *rs_disk_array_write_block(disk_array_t *da, io_stat_t *stats, uint64_t block,
                                         uint32_t offset, const void *buffer, uint64_t length);
error_stack_t *rs_disk_array_read_blocks(disk_array_t *da, io_stat_t *stats, uint64_t first,
                                         uint64_t count, uint8_t *short_flag, void *buffer,
                                         uint64_t *bytes);
error_stack_t *rs_disk_array_write_blocks(disk_array_t *da, io_stat_t *stats, uint64_t first,
                                          uint64_t count, const void *buffer);
// write_blocks with block first + i taken from blocks[i] (block-size bytes
// each; blocks adjacent in memory go out as one run): no staging copy.
error_stack_t *rs_disk_array_write_block_list(disk_array_t *da, io_stat_t *stats, uint64_t first,
                                              uint64_t count, const void *const *blocks);
error_stack_t *rs_disk_array_zero_blocks(disk_array_t *da, io_stat_t *stats, uint64_t first,
                                         uint64_t count, bool extend);
// Gives the space of blocks first .. first + count - 1 back to the file
// system (they read as zeros after), but each file's last block keeps its
// bytes (only its zero pieces go) so the layout an open finds is
// unchanged. For blocks that no reader needs.
error_stack_t *rs_disk_array_punch_blocks(disk_array_t *da, io_stat_t *stats, uint64_t first, uint64_t count);
// Gives back the file system blocks inside blocks first .. first + count - 1
// that hold only zeros; every byte reads the same after. No write to these
// blocks may run meanwhile.
error_stack_t *rs_disk_array_punch_zero_blocks(disk_array_t *da, io_stat_t *stats, uint64_t first, uint64_t count);
error_stack_t *rs_disk_array_set_block_count(disk_array_t *da, io_stat_t *stats,
                                             uint64_t block_count, uint64_t *removed);

// Growth to hold block index a, and the recount of the block count from the
// files; both take the growth mutex.  Used by the buffer I/O.
error_stack_t *rs_disk_array_grow(disk_array_t *da, io_stat_t *stats, uint64_t a);
void rs_disk_array_recount(disk_array_t *da);

uint64_t rs_disk_array_block_count(disk_array_t *da);
uint64_t rs_disk_array_capacity(disk_array_t *da);
uint64_t rs_disk_array_byte_size(disk_array_t *da);
uint32_t rs_disk_array_block_size(const disk_array_t *da);
uint32_t rs_disk_array_file_count(const disk_array_t *da);
const rope_t *rs_disk_array_name(const disk_array_t *da);
const rope_t *rs_disk_array_suffix(const disk_array_t *da);
rope_t *rs_disk_array_block_location(const disk_array_t *da, uint64_t block, uint64_t *offset);
uint32_t rs_disk_array_block_file_offset(const disk_array_t *da, uint64_t block,
                                         uint64_t *offset);
array_file_t *rs_disk_array_file(const disk_array_t *da, uint32_t n);
void rs_disk_array_check(disk_array_t *da, uint32_t strength);
