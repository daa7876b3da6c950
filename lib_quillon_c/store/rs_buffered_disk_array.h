// rs_buffered_disk_array: a disk array moved in disk array buffers, for
// callers that append blocks smaller than the alignment.  Per file it keeps
// the last partial alignment unit it wrote (the saved tail), so that the next
// write fills its head from memory instead of the disk; it can pad tails
// with a caller's sequence; and it can hold one read buffer of held-blocks
// blocks that serves following reads and is kept current by the writes.
//
// Callers may rely on: a write never changes bytes of blocks it was not
// given (padding lands only at or past a file's end, and tail bytes that
// hold blocks come from the saved tail or the disk); a failed write or read
// drops the held buffer; the saved tails change only after a successful
// write.  All writes of the array must go through this object while it
// exists, or the saved tails go stale.
//
// REQUIRES: created on an open disk array and destroyed before it.  The
// mutex serialises writes, reads with RS_BDA_READ_HOLD and drop_buffer;
// other reads take no lock of this object.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/store/rs_disk_array.h"
#include "lib_quillon_c/store/rs_disk_array_buffer.h"

struct log_t;

enum : uint32_t {
  BUFFERED_DISK_ARRAY_MAGIC1 = 0x2c6783b4u,
  BUFFERED_DISK_ARRAY_MAGIC2 = 0x6460a9e3u,
  BUFFERED_DISK_ARRAY_MAGIC1_FREED = 0xd3987c4bu,
  BUFFERED_DISK_ARRAY_MAGIC2_FREED = 0x9b9f561cu,
};

enum : int {
  RS_BDA_WRITE_PAD = 1,  // write flag: fill tail fixups with the padding
  RS_BDA_READ_HOLD = 2,  // read flag: use and keep the held buffer
};

struct buffered_disk_array_saved_tail_t {
  uint64_t offset;  // file offset of the unit
  uint32_t length;  // saved bytes, at most the fixup alignment
  unsigned char *bytes;
};

struct buffered_disk_array_t {
  uint32_t magic1;
  uint32_t fixup_alignment;
  mutex_t *mutex;
  disk_array_t *disk_array;  // not owned
  std::vector<buffered_disk_array_saved_tail_t> saved_tails;
  disk_array_buffer_t *held;
  const unsigned char *padding;  // not owned
  uint32_t padding_length;
  uint32_t held_blocks;
  uint32_t file_count;
  uint32_t magic2;
};

// A list entry of write_list: count blocks at memory.
struct buffered_disk_array_run_t {
  const void *memory;
  uint32_t count;
};

error_stack_t *rs_buffered_disk_array_create(log_t *log, disk_array_t *da, uint32_t held_blocks,
                                             uint32_t fixup_alignment,
                                             buffered_disk_array_t **out);
void rs_buffered_disk_array_destroy(buffered_disk_array_t *bda);
void rs_buffered_disk_array_set_padding(buffered_disk_array_t *bda, const void *padding,
                                        uint32_t length);
error_stack_t *rs_buffered_disk_array_write(buffered_disk_array_t *bda, io_stat_t *stats,
                                            int flags, uint64_t first, uint32_t count,
                                            const void *source);
// Blocks that are whole fixup units, written without padding to an array
// not open for direct I/O, go out from the list's memory with no staging
// copy; other writes are staged in a disk array buffer.
error_stack_t *rs_buffered_disk_array_write_list(buffered_disk_array_t *bda, io_stat_t *stats,
                                                 int flags, uint64_t first,
                                                 const buffered_disk_array_run_t *list,
                                                 uint32_t list_length);
// The core of a write: fixups, padding, the write, then the saved tails and
// the held buffer.  The buffer is filled with the blocks to write.
error_stack_t *rs_buffered_disk_array_write_buffer(buffered_disk_array_t *bda,
                                                   disk_array_buffer_t *buffer, io_stat_t *stats,
                                                   bool pad);
error_stack_t *rs_buffered_disk_array_read(buffered_disk_array_t *bda, io_stat_t *stats, int flags,
                                           uint64_t first, uint32_t count, uint8_t *short_flag,
                                           void *destination);
void rs_buffered_disk_array_drop_buffer(buffered_disk_array_t *bda);
error_stack_t *rs_buffered_disk_array_sync(buffered_disk_array_t *bda);
disk_array_t *rs_buffered_disk_array_disk_array(const buffered_disk_array_t *bda);
uint64_t rs_buffered_disk_array_capacity(const buffered_disk_array_t *bda);
uint64_t rs_buffered_disk_array_memory_size(buffered_disk_array_t *bda);
void rs_buffered_disk_array_check(const buffered_disk_array_t *bda, uint32_t strength);
