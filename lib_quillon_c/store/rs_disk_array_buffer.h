// rs_disk_array_buffer: a range of consecutive blocks of a disk array held in
// memory by file: one contiguous segment per file the range touches, with
// that file's blocks in file order, optionally widened to a fixup alignment
// (head and tail fixup bytes) for direct I/O.  Also the disk array's buffer
// I/O, which moves every segment of a buffer at once: all but one file on
// the array file queue, the last in the calling thread.
//
// Callers may rely on: each file is touched by one transfer per buffer
// operation; a buffer read never reads past a file's logical length (that
// part reads as zeros); after a buffer write, also a failed one, the array's
// block count is recounted.  A buffer belongs to one caller.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/store/bitmap.h"
#include "lib_quillon_c/store/rs_disk_array.h"

enum : uint32_t {
  DISK_ARRAY_BUFFER_MAGIC1 = 0xa4bb7fffu,
  DISK_ARRAY_BUFFER_MAGIC2 = 0x92a42bbbu,
  DISK_ARRAY_BUFFER_MAGIC1_FREED = 0x5b448000u,
  DISK_ARRAY_BUFFER_MAGIC2_FREED = 0x6d5bd444u,
};

struct disk_array_segment_t {
  unsigned char *memory;
  uint64_t file_offset;  // after widening: the aligned start
  uint64_t length;       // bytes allocated
  uint64_t io_length;    // from the segment start to its end, fixups included
  uint32_t head;
  uint32_t tail;
  uint8_t head_filled;
  uint8_t tail_filled;
};

struct disk_array_buffer_t {
  uint32_t magic1;
  uint32_t block_size;
  disk_array_t *disk_array;  // not owned
  uint64_t first_block;
  std::vector<disk_array_segment_t> segments;  // index = file number
  uint32_t block_count;
  uint32_t file_count;
  bitmap_t io_bitmap;  // a bit per file whose segment is not empty
  uint32_t magic2;
};

disk_array_buffer_t *rs_disk_array_buffer_create(disk_array_t *da, uint64_t first_block,
                                                 uint32_t block_count, uint64_t memory_alignment,
                                                 uint32_t fixup_alignment);
// As create, with every head filled: a read takes the whole aligned units.
disk_array_buffer_t *rs_disk_array_buffer_create_for_read(disk_array_t *da, uint64_t first_block,
                                                          uint32_t block_count,
                                                          uint64_t memory_alignment,
                                                          uint32_t fixup_alignment);
void rs_disk_array_buffer_destroy(disk_array_buffer_t *buffer);
unsigned char *rs_disk_array_buffer_block(disk_array_buffer_t *buffer, uint64_t block);
bool rs_disk_array_buffer_holds(const disk_array_buffer_t *buffer, uint64_t block);
void rs_disk_array_buffer_range(const disk_array_buffer_t *buffer, uint64_t *first,
                                uint32_t *count);
bitmap_t *rs_disk_array_buffer_io_bitmap(disk_array_buffer_t *buffer);
// The I/O of one file: without the head unless head filled, without the
// tail unless tail filled.
void rs_disk_array_buffer_segment(disk_array_buffer_t *buffer, uint32_t file,
                                  unsigned char **memory, uint64_t *file_offset,
                                  uint64_t *length);
void rs_disk_array_buffer_fill_fixups(disk_array_buffer_t *buffer, uint32_t file,
                                      uint64_t saved_offset, const void *saved_bytes,
                                      uint32_t saved_length, const void *padding,
                                      uint32_t padding_length);
void rs_disk_array_buffer_trim_tail(disk_array_buffer_t *buffer, uint32_t file,
                                    uint64_t file_end);
uint64_t rs_disk_array_buffer_memory_size(const disk_array_buffer_t *buffer);
void rs_disk_array_buffer_check(const disk_array_buffer_t *buffer);

// Buffer I/O of a disk array.  *short_flag on entry: tolerate short reads;
// on return: one happened in some file.
error_stack_t *rs_disk_array_read_buffer(disk_array_t *da, io_stat_t *stats,
                                         disk_array_buffer_t *buffer, uint8_t *short_flag);
error_stack_t *rs_disk_array_write_buffer(disk_array_t *da, io_stat_t *stats,
                                          disk_array_buffer_t *buffer);
// Cuts the buffer's padding at each file's current end (its whole records).
void rs_disk_array_trim_padding(disk_array_t *da, disk_array_buffer_t *buffer);
