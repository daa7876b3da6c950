// rs_disk_heap1: one file of variable-length records (data lists) handed out
// by file offset.  After a 124-byte header the file is an array of S-byte
// blocks; a data list occupies spans (runs of blocks) chained by address,
// its first span carries the length and the MD5 of the data, and data lists
// can be chained by a link address.  Free space is kept as (address, blocks)
// entries in free lists stored in spans of the same file.  All integers on
// disk are big-endian.
//
// Everything read back is verified (magics, self-links, addresses, lengths,
// MD5s): 121 corrupt structure, 122 corrupt data, 132 read failure, 142
// write failure, 151 open/create failure, 161 bad argument, 171 stop
// requested, 181/182 no space/memory.  A failed store or a stop can leave
// blocks that belong to no data list, which verification gives back;
// verification finds damage and repair copies every
// readable chain into a new heap (the scan finds head data lists by their
// magics without trusting the header or the free lists).
// REQUIRES: one thread at a time (the owner serialises); only the
// statistics counters are atomic.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file_parallel.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"

struct log_t;
struct o_stream_t;

enum : uint32_t {
  DISK_HEAP1_MAGIC1 = 0xa6c7526fu,  // also the file's
  DISK_HEAP1_MAGIC2 = 0x30eff921u,  // also the file's
  DISK_HEAP1_MAGIC1_FREED = 0x5938ad90u,
  DISK_HEAP1_MAGIC2_FREED = 0xcf1006deu,
  DISK_HEAP1_STATS_MAGIC1 = 0x4f226dacu,
  DISK_HEAP1_STATS_MAGIC2 = 0xf0430384u,
  DISK_HEAP1_VERSION = 2,
  DISK_HEAP1_HEADER_BYTES = 124,
  DISK_HEAP1_SPAN_MAGIC1 = 0x6c5009a2u,
  DISK_HEAP1_SPAN_MAGIC2 = 0x701cae0fu,
  DISK_HEAP1_HEAD_MAGIC1 = 0x09ab81feu,
  DISK_HEAP1_HEAD_MAGIC2 = 0x1f234ab9u,
  DISK_HEAP1_LINKED_MAGIC1 = 0xea77c90bu,
  DISK_HEAP1_LINKED_MAGIC2 = 0x60b281f5u,
  DISK_HEAP1_PIECE_MAGIC = 0x3f918e56u,
  DISK_HEAP1_PIECE_TRAILER = 0x701cae0fu,
  DISK_HEAP1_FREE_SEQUENCE = 0xffffffffu,
  DISK_HEAP1_SCAN_BLOCKS = 1000,
};

enum : int32_t {
  DISK_HEAP1_ERROR_CORRUPT = 121,
  DISK_HEAP1_ERROR_DATA = 122,
  DISK_HEAP1_ERROR_READ = 132,
  DISK_HEAP1_ERROR_WRITE = 142,
  DISK_HEAP1_ERROR_OPEN = 151,
  DISK_HEAP1_ERROR_ARGUMENT = 161,
  DISK_HEAP1_ERROR_STOPPED = 171,
  DISK_HEAP1_ERROR_NO_SPACE = 181,
  DISK_HEAP1_ERROR_NO_MEMORY = 182,
};

enum { DISK_HEAP1_STAT_COUNT = 16 };

struct disk_heap1_stats_t {
  uint32_t magic1;
  uint64_t counter[DISK_HEAP1_STAT_COUNT];  // added atomically
  uint32_t magic2;
};

struct disk_heap1_settings_t {
  uint32_t growth_blocks;     // 0: default at create, the header's at open
  uint32_t free_list_blocks;  // 0: 100
  uint64_t min_allocation;    // bytes to reserve for the file at create
  uint32_t value1;            // kept, not used
  uint64_t value2;            // kept, not used (raised to min_allocation)
};

struct disk_heap1_free_entry_t {
  uint64_t address;
  uint32_t blocks;
  uint8_t released;  // in memory only: its space has gone back
};

// The current free list in memory, entries sorted by address, never
// adjacent or overlapping; one slot always stays free.
struct disk_heap1_free_list_t {
  disk_heap1_free_entry_t *entries;
  uint32_t count;
  uint32_t capacity;
  uint64_t address;  // its own span
  uint32_t blocks;   // blocks of its own span
  uint64_t next;     // the older free list, 0: none
};

struct disk_heap1_t {
  uint32_t magic1;
  uint32_t version;
  rope_t *path;
  disk_heap1_stats_t *stats;
  rope_t *description;
  file_parallel_t *file;
  uint32_t block_size;
  uint32_t growth;
  uint64_t min_allocation;
  uint32_t value1;
  uint64_t value2;
  uint64_t end;  // E, the file size the header records
  uint64_t first_data_list;
  uint32_t free_list_blocks;
  uint64_t free_list_address;
  disk_heap1_free_list_t free_list;
  uint64_t allocated_blocks;
  uint64_t head_lists;
  uint64_t linked_lists;
  uint64_t stored_bytes;
  uint64_t slack_bytes;
  uint64_t free_list_count;
  // Data bytes of the current list's span that may be non-zero on disk, the
  // span having been written whole once (0: unknown, write it whole).
  uint64_t free_list_extent;
  // A span was freed since the free spans' space last went back.
  uint8_t freed_since_release;
  io_stat_t *iostat;
  uint32_t magic2;
};

// File, spans and free lists.
error_stack_t *rs_disk_heap1_create(const char *path, io_stat_t *iostat, uint32_t block_size,
                                    const disk_heap1_settings_t *settings, log_t *log,
                                    uint64_t *heap_end);
error_stack_t *rs_disk_heap1_open(disk_heap1_t **heap, const char *display,
                                  const disk_heap1_settings_t *settings, io_stat_t *iostat,
                                  log_t *log, const char *path);
error_stack_t *rs_disk_heap1_close(disk_heap1_t *heap, log_t *log);
error_stack_t *rs_disk_heap1_free(disk_heap1_t *heap);
error_stack_t *rs_disk_heap1_close_and_delete(disk_heap1_t *heap, log_t *log);
error_stack_t *rs_disk_heap1_sync(disk_heap1_t *heap, log_t *log);
bool rs_disk_heap1_absent(const char *path);
error_stack_t *rs_disk_heap1_file_size(const char *path, uint64_t *size, io_stat_t *iostat,
                                       log_t *log);
uint64_t rs_disk_heap1_size(const disk_heap1_t *heap);
uint64_t rs_disk_heap1_data_list_count(const disk_heap1_t *heap);
error_stack_t *rs_disk_heap1_allocate(disk_heap1_t *heap, log_t *log, uint32_t blocks,
                                      uint64_t *address, uint32_t *granted);
error_stack_t *rs_disk_heap1_add_free_span(disk_heap1_t *heap, log_t *log, uint64_t address,
                                           uint32_t blocks);
error_stack_t *rs_disk_heap1_write_header(disk_heap1_t *heap, log_t *log);
// Gives the space of the current free list's spans back to the file system
// (they read as zeros; the length stays), but for the bytes the create
// reserved (min_allocation). Only once their freeing is
// durable: after a sync, with no list naming them. Nothing when no span
// was freed since the last call.
error_stack_t *rs_disk_heap1_release_free(disk_heap1_t *heap);
void rs_disk_heap1_check(const disk_heap1_t *heap);

// Data lists.  Out data is a new buffer of mem_alloc (mem_free), null for 0
// bytes.
error_stack_t *rs_disk_heap1_store(disk_heap1_t *heap, log_t *log, const void *data,
                                   uint64_t length, uint64_t link, uint64_t *address);
error_stack_t *rs_disk_heap1_append(disk_heap1_t *heap, log_t *log, uint64_t *address,
                                    const void *data, uint64_t length);
// data_blocks: array_t of block_t; addresses: array_t of u64, same count.
error_stack_t *rs_disk_heap1_store_array(disk_heap1_t *heap, log_t *log, const array_t *data_blocks,
                                         array_t *addresses);
error_stack_t *rs_disk_heap1_read(disk_heap1_t *heap, log_t *log, uint64_t address, void **data,
                                  uint64_t *length, uint64_t *link);
error_stack_t *rs_disk_heap1_read_at(disk_heap1_t *heap, log_t *log, uint64_t address, void **data,
                                     uint64_t *length);
error_stack_t *rs_disk_heap1_read_first(disk_heap1_t *heap, log_t *log, void **data,
                                        uint64_t *length);
error_stack_t *rs_disk_heap1_read_raw(file_parallel_t *file, disk_heap1_stats_t *stats, log_t *log,
                                      uint64_t heap_end, uint64_t address, uint32_t block_size,
                                      void **data, uint64_t *length, uint64_t *link,
                                      io_stat_t *iostat);
error_stack_t *rs_disk_heap1_check_head(disk_heap1_t *heap, log_t *log, uint64_t address);
error_stack_t *rs_disk_heap1_overwrite(disk_heap1_t *heap, log_t *log, uint64_t address,
                                       const void *data, uint64_t length, bool keep_link);
error_stack_t *rs_disk_heap1_overwrite_first(disk_heap1_t *heap, log_t *log, const void *data,
                                             uint64_t length);
error_stack_t *rs_disk_heap1_delete(disk_heap1_t *heap, log_t *log, uint64_t address);
error_stack_t *rs_disk_heap1_delete_chain(disk_heap1_t *heap, log_t *log, uint64_t address,
                                          bool *freed);

// Scan, verification, repair and dump.  addresses: array_t of u64.
error_stack_t *rs_disk_heap1_scan(file_parallel_t *file, log_t *log, uint64_t file_size,
                                  uint64_t start, uint64_t blocks, uint32_t block_size,
                                  bool tolerant, io_stat_t *iostat, array_t *addresses);
error_stack_t *rs_disk_heap1_verify(disk_heap1_t *heap, bool tolerant, bool free_lists_only,
                                    log_t *log);
// Verify also gives back to the free lists, durably, every block that no
// free list holds and no chain of a head it found uses: a stop after a
// free and before the current list went out (or mid-delete, mid-move of a
// list to an older one, mid-growth) leaves such space, which no data list
// owns. The owner runs it at an unclean open.
// As verify, but a head data list that named(context, address) says no
// element names, and whose chain does not read back, is passed over with a
// warning: a stop between a move's new first list and the old one's free
// leaves such a list linking into a chain that a later delete frees.
// unnamed, optional (array_t of u64): every head nothing names.
error_stack_t *rs_disk_heap1_verify_named(disk_heap1_t *heap, bool tolerant, bool free_lists_only,
                                          bool (*named)(void *context, uint64_t address),
                                          void *context, array_t *unnamed, log_t *log);
// The head data lists of a heap file that a scan-based rebuild must pass
// over (array_t of u64, ascending): a head whose chain another head's
// chain reaches into, or whose first link an earlier head has too, and with
// broken one whose chain does not read back. A stop mid-move leaves such a
// head beside the one its element names; bringing both back would give two
// records one chain.
error_stack_t *rs_disk_heap1_shared_heads(file_parallel_t *file, log_t *log, uint64_t file_size,
                                          uint32_t block_size, bool tolerant, bool broken,
                                          io_stat_t *iostat, array_t *heads);
error_stack_t *rs_disk_heap1_repair(const char *damaged_path, disk_heap1_t *heap,
                                    uint32_t block_size, bool tolerant, log_t *log);
error_stack_t *rs_disk_heap1_dump(disk_heap1_t *heap, log_t *log, o_stream_t *out);
error_stack_t *rs_disk_heap1_dump_free_lists(disk_heap1_t *heap, log_t *log, o_stream_t *out);

// Blocks needed for n bytes in a first span (with the data-list header) or
// a further span.
uint64_t rs_disk_heap1_blocks_for(uint32_t block_size, uint64_t n, bool first_span);
