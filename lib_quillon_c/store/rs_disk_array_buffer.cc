// rs_disk_array_buffer: per-file segments of a block range and their I/O.
//
// A range of consecutive blocks meets each file in consecutive records, so
// each segment is one contiguous byte range of its file; widening only adds
// whole fixup units around it.
#include "lib_quillon_c/store/rs_disk_array_buffer.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Bounds-checked access for the functions that take a file number. The segment returned may be
// empty, since a file the range misses still has an entry with length 0 and null memory.
disk_array_segment_t &segment_of(disk_array_buffer_t *b, uint32_t file) {
  rs_disk_array_buffer_check(b);
  if (file >= b->file_count) RS_FAIL("File number is out of bounds.");
  return b->segments[file];
}

// Whole records only: the bytes of a partial last record are dropped, so an end computed from this
// lies on a record boundary.
uint64_t whole_records(const array_file_t *af) {
  uint64_t records = 0, bytes = 0;
  rs_array_file_count(af, &records, &bytes);
  return records;
}

// The files with I/O in file order.
std::vector<uint32_t> io_files(disk_array_buffer_t *b) {
  if (bitmap_size(&b->io_bitmap) != b->file_count) RS_FAIL("Bit count is not same as file count.");
  std::vector<uint32_t> files;
  uint64_t n = bitmap_count(&b->io_bitmap);
  uint64_t from = 0;
  // Each search starts just after the last bit found. With 4 files and bits 0 and 3 set, the
  // searches start at 0 and 1, and the loop ends by count before a search from 4 could pass the
  // last bit.
  for (uint64_t i = 0; i < n; i++) {
    uint64_t bit = 0;
    if (!bitmap_find_in_range(&b->io_bitmap, 1, from, b->file_count - 1, &bit))
      RS_FAIL("Set bit not found.");
    files.push_back(static_cast<uint32_t>(bit));
    from = bit + 1;
  }
  return files;
}

// One file's part of a buffer operation.
struct file_io {
  array_file_t *file;
  unsigned char *memory;
  uint64_t offset;
  uint64_t length;
};

// A file whose bit is set must have bytes to move, so a zero length here means that the bitmap and
// the segments disagree.
file_io io_of(disk_array_t *da, disk_array_buffer_t *b, uint32_t n) {
  file_io io;
  io.file = rs_disk_array_file(da, n);
  rs_disk_array_buffer_segment(b, n, &io.memory, &io.offset, &io.length);
  if (io.length == 0) RS_FAIL("Length is 0.");
  return io;
}

// Runs every file's I/O: all but the last on the array's queue under one
// ticket, the last here.  submit(queue, ticket, io, stats, flag) queues one;
// direct(io, stats, flag) runs one.  The first queued failure wins.
template <class Submit, class Direct>
error_stack_t *run_split(disk_array_t *da, disk_array_buffer_t *b, io_stat_t *stats,
                         uint8_t *short_flag, Submit submit, Direct direct) {
  std::vector<uint32_t> files = io_files(b);
  if (files.empty()) return nullptr;
  // The caller's flag is copied before any transfer runs, because the direct call overwrites it
  // with its own result. Writes pass no flag and so tolerate nothing.
  uint8_t tolerate = short_flag != nullptr ? *short_flag : 0;
  // The queue exists only for arrays of two or more files, so without one there can be just a
  // single transfer, made here in the calling thread.
  if (files.size() == 1 || da->queue == nullptr) {
    if (files.empty()) RS_FAIL("Zero I/O requests.");
    if (files.size() > 1) RS_FAIL("More than one I/O requests.");
    file_io io = io_of(da, b, files[0]);
    return direct(io, stats, short_flag);
  }
  if (files.size() < 2) RS_FAIL("Less than two I/O requests. ");
  size_t queued = files.size() - 1;
  // Each queued job gets its own statistics and short flag, so no job shares the caller's. Both
  // vectors get their full size up front because the jobs keep pointers into them, and resizing
  // would move the elements.
  std::vector<io_stat_t> job_stats(queued);
  std::vector<uint8_t> flags(queued, tolerate);
  uint64_t ticket = rs_array_file_queue_new_ticket(da->queue);
  size_t remained = files.size();
  for (size_t i = 0; i < queued; i++) {
    iostat_init(&job_stats[i]);
    submit(ticket, io_of(da, b, files[i]), &job_stats[i], &flags[i]);
    remained--;
  }
  // The last I/O is this thread's own.
  if (remained == 0) RS_FAIL("Zero remained I/O count.");
  // A failure here must not return early: the queued jobs still use the vectors above and the
  // buffer's memory until the wait is over.
  error_stack_t *own = direct(io_of(da, b, files.back()), stats, short_flag);
  error_stack_t *queued_failure = rs_array_file_queue_wait(da->queue, ticket);
  for (size_t i = 0; i < queued; i++) {
    if (stats != nullptr) iostat_merge(stats, &job_stats[i]);
    if (short_flag != nullptr && flags[i]) *short_flag = 1;
  }
  // Just one error can be returned, so this thread's own is freed when a queued one takes its
  // place.
  if (queued_failure != nullptr) {
    es_free(own);
    return queued_failure;
  }
  return own;
}

// Lays out the segments by mapping each block to its file and offset. With 2 files, runs of 2
// blocks and 4096-byte blocks, blocks 1 to 4 give file 0 blocks 1 and 4 (offset 4096, length 8192)
// and file 1 blocks 2 and 3 (offset 0, length 8192).
disk_array_buffer_t *make_buffer(disk_array_t *da, uint64_t first, uint32_t count,
                                 uint64_t memory_alignment, uint32_t fixup, bool for_read) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  auto *b = new disk_array_buffer_t();
  b->magic1 = DISK_ARRAY_BUFFER_MAGIC1;
  b->magic2 = DISK_ARRAY_BUFFER_MAGIC2;
  b->block_size = rs_disk_array_block_size(da);
  b->disk_array = da;
  b->first_block = first;
  b->block_count = count;
  b->file_count = rs_disk_array_file_count(da);
  bitmap_initialise(&b->io_bitmap, b->file_count);
  if (bitmap_size(&b->io_bitmap) != b->file_count) RS_FAIL("I/O bit count must equal file count.");
  b->segments.assign(b->file_count, disk_array_segment_t());
  bitmap_t *met = bitmap_create(b->file_count);
  for (uint64_t block = first; block < first + count; block++) {
    uint64_t offset = 0;
    uint32_t file = rs_disk_array_block_file_offset(da, block, &offset);
    disk_array_segment_t &s = b->segments[file];
    // The first block met in a file fixes where the segment starts. Later ones follow it in
    // consecutive records and only add to the length.
    if (bitmap_set(met, file) == 0) s.file_offset = offset;
    s.length += b->block_size;
  }
  bitmap_destroy(met);
  for (uint32_t n = 0; n < b->file_count; n++) {
    disk_array_segment_t &s = b->segments[n];
    if (s.length == 0) continue;
    if (fixup != 0) {
      // Rounds the start down and the end up to fixup units. With a unit of 4096, offset 1536 and
      // length 1024, start is 0 and end is 4096, so head and tail are 1536 each. Both are taken
      // from the old offset and length, so those two may change only afterwards.
      uint64_t start = s.file_offset / fixup * fixup;
      uint64_t end = (s.file_offset + s.length + fixup - 1) / fixup * fixup;
      s.head = static_cast<uint32_t>(s.file_offset - start);
      s.tail = static_cast<uint32_t>(end - (s.file_offset + s.length));
      s.file_offset = start;
      s.length += s.head + s.tail;
      if (s.length % fixup != 0) RS_FAIL("Buffer length should be a multiple of fixup alignment size.");
    }
    bitmap_put(&b->io_bitmap, n);
    s.memory = static_cast<unsigned char *>(mem_aligned_alloc(s.length, memory_alignment));
    // Fixup bytes that are never filled, and blocks the caller never sets, therefore hold zeros.
    memset(s.memory, 0, s.length);
    s.io_length = s.length;
    // For a read the head is part of the transfer from the start, so it begins on the fixup
    // boundary. For a write it stays out until fill_fixups supplies its bytes.
    s.head_filled = for_read ? 1 : 0;
  }
  return b;
}

}  // namespace

void rs_disk_array_buffer_check(const disk_array_buffer_t *b) {
  if (b == nullptr) {
    RS_FAIL("Disk array buffer is NULL.");
    return;
  }
  if (b->magic1 != DISK_ARRAY_BUFFER_MAGIC1) RS_FAIL("Disk array buffer MAG1.");
  if (b->magic2 != DISK_ARRAY_BUFFER_MAGIC2) RS_FAIL("Disk array buffer MAG2.");
}

disk_array_buffer_t *rs_disk_array_buffer_create(disk_array_t *da, uint64_t first_block,
                                                 uint32_t block_count, uint64_t memory_alignment,
                                                 uint32_t fixup_alignment) {
  return make_buffer(da, first_block, block_count, memory_alignment, fixup_alignment, false);
}

disk_array_buffer_t *rs_disk_array_buffer_create_for_read(disk_array_t *da, uint64_t first_block,
                                                          uint32_t block_count,
                                                          uint64_t memory_alignment,
                                                          uint32_t fixup_alignment) {
  return make_buffer(da, first_block, block_count, memory_alignment, fixup_alignment, true);
}

void rs_disk_array_buffer_destroy(disk_array_buffer_t *b) {
  rs_disk_array_buffer_check(b);
  // Files outside the range never got memory, so their pointer is still null here.
  for (disk_array_segment_t &s : b->segments) mem_aligned_free(s.memory);
  bitmap_finalise(&b->io_bitmap);
  b->magic1 = DISK_ARRAY_BUFFER_MAGIC1_FREED;
  b->magic2 = DISK_ARRAY_BUFFER_MAGIC2_FREED;
  delete b;
}

unsigned char *rs_disk_array_buffer_block(disk_array_buffer_t *b, uint64_t block) {
  rs_disk_array_buffer_check(b);
  if (!rs_disk_array_buffer_holds(b, block)) RS_FAIL("Block number must be within the buffer.");
  uint64_t offset = 0;
  uint32_t file = rs_disk_array_block_file_offset(b->disk_array, block, &offset);
  disk_array_segment_t &s = b->segments[file];
  // The segment starts at the aligned offset, so the difference also skips the head: a block at
  // file offset 1536 in a segment starting at 0 is 1536 bytes in.
  return s.memory + (offset - s.file_offset);
}

bool rs_disk_array_buffer_holds(const disk_array_buffer_t *b, uint64_t block) {
  rs_disk_array_buffer_check(b);
  // The first test keeps the subtraction from wrapping, and comparing the difference avoids
  // first_block + block_count, which could overflow. With first block 10 and count 4, block 13 is
  // held and 14 is not.
  return block >= b->first_block && block - b->first_block < b->block_count;
}

void rs_disk_array_buffer_range(const disk_array_buffer_t *b, uint64_t *first, uint32_t *count) {
  rs_disk_array_buffer_check(b);
  *first = b->first_block;
  *count = b->block_count;
}

// Hands out the buffer's own bitmap, not a copy. Buffer reads and writes and trim_padding pick
// their files from it, so a changed bit changes which files are transferred.
bitmap_t *rs_disk_array_buffer_io_bitmap(disk_array_buffer_t *b) {
  rs_disk_array_buffer_check(b);
  return &b->io_bitmap;
}

void rs_disk_array_buffer_segment(disk_array_buffer_t *b, uint32_t file, unsigned char **memory,
                                  uint64_t *file_offset, uint64_t *length) {
  disk_array_segment_t &s = segment_of(b, file);
  // With head 1536, tail 1536 and io_length 4096, the result is offset 1536 and length 1024 while
  // neither is filled, and all 4096 bytes once both are.
  uint64_t start = s.head_filled ? 0 : s.head;
  uint64_t end = s.io_length - (s.tail_filled ? 0 : std::min<uint64_t>(s.tail, s.io_length));
  // An empty segment, or one whose end falls before its start, gives length 0 instead of a wrapped
  // difference.
  if (s.length == 0 || end < start) end = start;
  *memory = s.memory == nullptr ? nullptr : s.memory + start;
  *file_offset = s.file_offset + start;
  *length = end - start;
}

void rs_disk_array_buffer_fill_fixups(disk_array_buffer_t *b, uint32_t file,
                                      uint64_t saved_offset, const void *saved_bytes,
                                      uint32_t saved_length, const void *padding,
                                      uint32_t padding_length) {
  disk_array_segment_t &s = segment_of(b, file);
  // The padding length is the divisor in the tail loop below, so it must not be 0.
  if (padding != nullptr && padding_length == 0)
    RS_FAIL("Sequence length must be non-zero if using padding.");
  if (s.length == 0) return;
  // Saved bytes are used only if they begin exactly at the aligned start and cover the whole head.
  // Otherwise the head stays unfilled and the transfer starts at the first block.
  if (s.head != 0 && saved_bytes != nullptr && saved_offset == s.file_offset &&
      saved_length >= s.head) {
    memcpy(s.memory, saved_bytes, s.head);
    s.head_filled = 1;
  }
  if (padding != nullptr && s.tail != 0) {
    // The tail is found from io_length, not length, because trim_tail may already have shortened
    // it. The pattern repeats from its first byte: 2 bytes of padding fill a tail of 5 as 0, 1, 0,
    // 1, 0.
    unsigned char *tail = s.memory + s.io_length - s.tail;
    const auto *pad = static_cast<const unsigned char *>(padding);
    for (uint32_t i = 0; i < s.tail; i++) tail[i] = pad[i % padding_length];
    s.tail_filled = 1;
  }
}

void rs_disk_array_buffer_trim_tail(disk_array_buffer_t *b, uint32_t file, uint64_t file_end) {
  disk_array_segment_t &s = segment_of(b, file);
  if (!s.tail_filled) return;
  uint64_t end = s.file_offset + s.io_length;
  if (file_end >= end) return;
  uint64_t excess = end - file_end;
  // Only padding is cut, never block bytes. For a segment at 0 with io_length 4096 and tail 1536,
  // a file end of 3072 leaves tail 512 and io_length 3072. A file end of 2048 would cut into the
  // blocks, so the tail is left out and the transfer ends at 2560.
  if (excess < s.tail) {
    s.tail -= static_cast<uint32_t>(excess);
    s.io_length -= excess;
  } else {
    s.tail_filled = 0;
  }
}

uint64_t rs_disk_array_buffer_memory_size(const disk_array_buffer_t *b) {
  rs_disk_array_buffer_check(b);
  uint64_t total = sizeof(*b) + b->segments.capacity() * sizeof(disk_array_segment_t);
  // Counts the allocated length, which trimming does not change. The bitmap's own struct is
  // already inside sizeof(*b), so it is taken off again below.
  for (const disk_array_segment_t &s : b->segments) total += s.length;
  return total + bitmap_memory_size(&b->io_bitmap) - sizeof(bitmap_t);
}

// Works only on filled tails, so it belongs after fill_fixups and before write_buffer, which does
// not call it. Padding written past a file's end could otherwise be recounted as blocks.
void rs_disk_array_trim_padding(disk_array_t *da, disk_array_buffer_t *b) {
  rs_disk_array_buffer_check(b);
  for (uint32_t n : io_files(b)) {
    if (n >= rs_disk_array_file_count(da)) RS_FAIL("File number must be less than file count.");
    uint64_t end = whole_records(rs_disk_array_file(da, n)) * rs_disk_array_block_size(da);
    rs_disk_array_buffer_trim_tail(b, n, end);
  }
}

error_stack_t *rs_disk_array_write_buffer(disk_array_t *da, io_stat_t *stats,
                                          disk_array_buffer_t *b) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  rs_disk_array_buffer_check(b);
  uint64_t bs = rs_disk_array_block_size(da);
  uint64_t most = 0;
  for (uint32_t n : io_files(b)) {
    unsigned char *memory = nullptr;
    uint64_t offset = 0, length = 0;
    rs_disk_array_buffer_segment(b, n, &memory, &offset, &length);
    // Rounded up, because a filled tail may end inside a record.
    most = std::max(most, (offset + length + bs - 1) / bs);
  }
  error_stack_t *es = nullptr;
  // The file that needs the most records sets the growth: 5 records over 3 files ask for block
  // index 14. With no I/O at all most is 0, and the subtraction would wrap.
  if (most != 0) es = rs_disk_array_grow(da, stats, most * rs_disk_array_file_count(da) - 1);
  // A write past the end keeps the blocks dense, as a block write does.
  uint64_t count = rs_disk_array_block_count(da);
  // With 5 blocks present and a buffer starting at block 8, blocks 5, 6 and 7 are zeroed first.
  if (es == nullptr && b->block_count != 0 && count < b->first_block)
    es = rs_disk_array_zero_blocks(da, stats, count, b->first_block - count, true);
  if (es == nullptr) {
    // A transfer with a filled head can start inside a record, so the byte offset is split: 2560
    // with 1024-byte records is record 2, offset 512.
    auto write = [](const file_io &io, io_stat_t *st) {
      uint32_t rs = rs_array_file_record_size(io.file);
      return rs_array_file_write_partial(io.file, st, io.offset / rs,
                                         static_cast<uint32_t>(io.offset % rs), io.memory,
                                         io.length);
    };
    es = run_split(
        da, b, stats, nullptr,
        [&](uint64_t ticket, const file_io &io, io_stat_t *st, uint8_t *) {
          uint32_t rs = rs_array_file_record_size(io.file);
          rs_array_file_queue_write(da->queue, ticket, io.file, st, io.offset / rs,
                                    static_cast<uint32_t>(io.offset % rs), io.memory, io.length);
        },
        [&](const file_io &io, io_stat_t *st, uint8_t *) { return write(io, st); });
  }
  // Runs on failure too, since some files may have grown before another one failed.
  rs_disk_array_recount(da);
  return es;
}

error_stack_t *rs_disk_array_read_buffer(disk_array_t *da, io_stat_t *stats,
                                         disk_array_buffer_t *b, uint8_t *short_flag) {
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  rs_disk_array_buffer_check(b);
  // The part of a segment past the file's logical length reads as zeros and
  // is not read.
  auto clamp = [](file_io io) {
    uint64_t logical = rs_array_file_logical_bytes(io.file);
    // The offset is compared first so that the subtraction cannot wrap. With logical length 3072,
    // offset 2048 and length 2048, 1024 bytes are read and the other 1024 are zeroed.
    uint64_t keep = io.offset >= logical ? 0 : std::min(io.length, logical - io.offset);
    memset(io.memory + keep, 0, io.length - keep);
    io.length = keep;
    return io;
  };
  auto read = [](const file_io &io, io_stat_t *st, uint8_t *flag) -> error_stack_t * {
    if (io.length == 0) {
      *flag = 0;
      return nullptr;
    }
    uint32_t rs = rs_array_file_record_size(io.file);
    return rs_array_file_read_partial(io.file, st, io.offset / rs,
                                      static_cast<uint32_t>(io.offset % rs), flag, io.memory,
                                      io.length);
  };
  // Carries the caller's tolerance in and the combined result out. Inside run_split the direct
  // read sets it and the queued flags can then only raise it.
  uint8_t flag = *short_flag;
  error_stack_t *es = run_split(
      da, b, stats, &flag,
      [&](uint64_t ticket, const file_io &whole, io_stat_t *st, uint8_t *job_flag) {
        file_io io = clamp(whole);
        // The job flag still holds the tolerance it was created with. Left at 1, it would be
        // merged as a short read that never happened.
        if (io.length == 0) {
          *job_flag = 0;
          return;
        }
        uint32_t rs = rs_array_file_record_size(io.file);
        rs_array_file_queue_read(da->queue, ticket, io.file, st, io.offset / rs,
                                 static_cast<uint32_t>(io.offset % rs), job_flag, io.memory,
                                 io.length);
      },
      [&](const file_io &whole, io_stat_t *st, uint8_t *own_flag) {
        return read(clamp(whole), st, own_flag);
      });
  *short_flag = flag;
  return es;
}
