// rs_buffered_disk_array: appending writes with saved tails, padded fixups
// and one held read buffer over a disk array.
//
// Invariant: a saved tail's bytes equal what the file holds at its offset,
// because every write through this object refreshes the bytes it covers.
#include "lib_quillon_c/store/rs_buffered_disk_array.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/rs_wrap.h"

namespace {

// Writes take one of two paths: blocks that are whole fixup units go out from the callers' memory,
// and other writes are staged in a disk array buffer whose head and tail fixups are filled first.
// Both paths hold the mutex across the disk write and the bookkeeping after it. Success brings the
// saved tails and the held read buffer up to date, while failure leaves the saved tails alone and
// drops the held buffer. Reads with the hold flag take their leading blocks from the held buffer
// and go to the disk for the rest, which may then become the new held buffer.
const uint64_t kMemoryAlignment = 4096;

// The pointer is cleared because a non-null held pointer counts as a live buffer everywhere else.
// Apart from destroy, callers hold the mutex here.
void drop_held(buffered_disk_array_t *bda) {
  if (bda->held != nullptr) rs_disk_array_buffer_destroy(bda->held);
  bda->held = nullptr;
}

// A tail fixup left over blocks (below the file's end) must carry their
// bytes: from the saved tail when it covers them, else from the disk.
error_stack_t *fill_tail_from_data(buffered_disk_array_t *bda, disk_array_buffer_t *b,
                                   uint32_t n, io_stat_t *stats) {
  disk_array_segment_t &s = b->segments[n];
  if (s.length == 0 || !s.tail_filled || s.tail == 0) return nullptr;
  // With 1536-byte blocks and 4096-byte alignment, writing the block at 9216 gives an I/O of 4096
  // bytes from 8192 with a tail of 1536. So end is 12288, start is 10752, and the tail begins 2560
  // bytes into the segment's memory.
  uint64_t end = s.file_offset + s.io_length;
  uint64_t start = end - s.tail;
  unsigned char *memory = s.memory + (s.io_length - s.tail);
  const buffered_disk_array_saved_tail_t &t = bda->saved_tails[n];
  // The saved tail serves only when it covers the whole range. For 10752 to 12288, a tail of 4096
  // bytes saved at 8192 is copied from its byte 2560; one of 2560 bytes ends at 10752, so the disk
  // is read instead.
  if (t.length != 0 && t.offset <= start && t.offset + t.length >= end) {
    memcpy(memory, t.bytes + (start - t.offset), s.tail);
    return nullptr;
  }
  array_file_t *af = rs_disk_array_file(bda->disk_array, n);
  uint32_t rs = rs_array_file_record_size(af);
  uint8_t flag = 1;
  // The file is addressed by record and offset within it: start 10752 with a record size of 1536
  // gives record 7, offset 0. The bytes land directly in the segment's tail, so they must be there
  // before the buffer is written.
  return rs_array_file_read_partial(af, stats, start / rs, static_cast<uint32_t>(start % rs),
                                    &flag, memory, s.tail);
}

// After a successful write: refresh the bytes of each saved tail that the
// I/O covered, then keep the unit holding the I/O's last byte.
void update_saved_tails(buffered_disk_array_t *bda, disk_array_buffer_t *b) {
  // This is a divisor below, so the caller skips the whole update when the alignment is 0.
  uint64_t a = bda->fixup_alignment;
  for (uint32_t n = 0; n < bda->file_count; n++) {
    unsigned char *memory = nullptr;
    uint64_t o = 0, l = 0;
    rs_disk_array_buffer_segment(b, n, &memory, &o, &l);
    if (l == 0) continue;
    buffered_disk_array_saved_tail_t &t = bda->saved_tails[n];
    // Only the overlap of the I/O and the saved bytes is refreshed. Saved bytes 8192 to 10752 and
    // an I/O from 10240 to 12288 overlap in 512 bytes, which go to byte 2048 of the saved tail.
    // Without this, a tail that is not replaced below would no longer match the file.
    uint64_t lo = std::max(o, t.offset), hi = std::min(o + l, t.offset + t.length);
    if (t.length != 0 && lo < hi) memcpy(t.bytes + (lo - t.offset), memory + (lo - o), hi - lo);
    // Start of the unit that holds the last byte written. An I/O from 8192 to 10752 has its last
    // byte at 10751 and keeps 2560 bytes of unit 8192. One that ends exactly at 12288 still yields
    // unit 8192, with all 4096 bytes; without the -1 it would yield the empty unit at 12288.
    uint64_t c = (o + l - 1) / a * a;
    // The I/O began inside this unit, so the unit's first bytes are not in memory. The old saved
    // tail stays, already refreshed where the I/O overlapped it.
    if (c < o) continue;
    uint64_t keep = l - (c - o);
    if (keep > a) RS_FAIL("Must not copy more data than the fixup alignment size.");
    // Only the first keep bytes are overwritten, so a longer run saved for the same unit survives
    // behind them: 3000 saved bytes and a new run of 2560 still leave 3000 valid. The offset must
    // therefore be compared before it is replaced.
    memcpy(t.bytes, memory + (c - o), keep);
    // The same unit keeps the longer run of bytes it knows.
    if (t.offset == c && t.length > keep) keep = t.length;
    t.offset = c;
    t.length = static_cast<uint32_t>(keep);
  }
}

// Copies each written block that the held buffer also has, so that a later hold read does not
// return the old contents. Blocks outside the held range are skipped, and the held range itself
// does not change.
void update_held(buffered_disk_array_t *bda, disk_array_buffer_t *b) {
  if (bda->held == nullptr) return;
  uint32_t bs = rs_disk_array_block_size(bda->disk_array);
  for (uint64_t block = b->first_block; block < b->first_block + b->block_count; block++) {
    if (rs_disk_array_buffer_holds(bda->held, block))
      memcpy(rs_disk_array_buffer_block(bda->held, block), rs_disk_array_buffer_block(b, block),
             bs);
  }
}

// Blocks of whole fixup units need no fixups, so a write without padding
// to a buffered (not direct) array can go out from the callers' memory.
bool whole_units(const buffered_disk_array_t *bda, int flags) {
  // An alignment of 0 means no fixups at all. With 4096, blocks of 8192 bytes qualify and blocks
  // of 1536 do not. Direct arrays are left out because direct I/O puts alignment demands on
  // memory, which a caller's pointers need not meet; the staged path allocates with
  // kMemoryAlignment.
  uint32_t bs = rs_disk_array_block_size(bda->disk_array);
  return (flags & RS_BDA_WRITE_PAD) == 0 && !bda->disk_array->direct &&
         (bda->fixup_alignment == 0 || bs % bda->fixup_alignment == 0);
}

// update_saved_tails and update_held for a write of blocks[i] at first + i
// in whole units: each file's saved tail becomes the last unit it was given.
void update_after_list(buffered_disk_array_t *bda, uint64_t first,
                       const std::vector<const unsigned char *> &blocks) {
  disk_array_t *da = bda->disk_array;
  uint64_t bs = rs_disk_array_block_size(da), a = bda->fixup_alignment;
  // Per file, last is the index in blocks of the highest record written and last_record is that
  // record. UINT64_MAX marks a file that got no block, whose saved tail must stay as it is.
  std::vector<uint64_t> last(bda->file_count, UINT64_MAX), last_record(bda->file_count, 0);
  for (uint64_t i = 0; i < blocks.size(); i++) {
    uint32_t n = 0;
    uint64_t record = 0;
    rs_disk_array_map_block(da->file_count, da->blocks_per_run, first + i, &n, &record);
    if (bda->held != nullptr && rs_disk_array_buffer_holds(bda->held, first + i))
      memcpy(rs_disk_array_buffer_block(bda->held, first + i), blocks[i], bs);
    // This comes after the held buffer's update, which is needed even when there are no fixups and
    // so no saved tails.
    if (a == 0) continue;
    buffered_disk_array_saved_tail_t &t = bda->saved_tails[n];
    uint64_t o = record * bs;
    uint64_t lo = std::max(o, t.offset), hi = std::min(o + bs, t.offset + t.length);
    if (t.length != 0 && lo < hi) memcpy(t.bytes + (lo - t.offset), blocks[i] + (lo - o), hi - lo);
    // Records are compared rather than taking the latest index, so the result does not rest on the
    // order in which blocks map to a file.
    if (last[n] == UINT64_MAX || record > last_record[n]) {
      last[n] = i;
      last_record[n] = record;
    }
  }
  for (uint32_t n = 0; n < bda->file_count && a != 0; n++) {
    if (last[n] == UINT64_MAX) continue;
    buffered_disk_array_saved_tail_t &t = bda->saved_tails[n];
    // The block size is a multiple of the alignment here (whole_units), so the last unit lies
    // entirely within the block. With 8192-byte blocks, alignment 4096 and last record 2, the tail
    // is the block's second half and its offset is 3 * 8192 - 4096 = 20480.
    memcpy(t.bytes, blocks[last[n]] + (bs - a), a);
    t.offset = (last_record[n] + 1) * bs - a;
    t.length = static_cast<uint32_t>(a);
  }
}

// Accepts 0 or the padding flag alone. A read flag passed to a write is an assertion.
void check_write_flags(int flags) {
  if (flags != 0 && flags != RS_BDA_WRITE_PAD) RS_FAIL("Invalid flags value (%d).", flags);
}

}  // namespace

// The light check looks only at the two magics, at either end of the plain fields, and is what the
// functions here use on entry. Other strengths go on to check the disk array as well.
void rs_buffered_disk_array_check(const buffered_disk_array_t *bda, uint32_t strength) {
  if (bda == nullptr) {
    RS_FAIL("Buffered disk array is NULL.");
    return;
  }
  if (bda->magic1 != BUFFERED_DISK_ARRAY_MAGIC1) RS_FAIL("Buffered disk array MAG1.");
  if (bda->magic2 != BUFFERED_DISK_ARRAY_MAGIC2) RS_FAIL("Buffered disk array MAG2.");
  if (strength != DISK_ARRAY_CHECK_LIGHT) rs_disk_array_check(bda->disk_array, strength);
}

error_stack_t *rs_buffered_disk_array_create(log_t *log, disk_array_t *da, uint32_t held_blocks,
                                             uint32_t fixup_alignment,
                                             buffered_disk_array_t **out) {
  if (out == nullptr) RS_FAIL("Either an error stack or a buffered disk array must be returned.");
  *out = nullptr;
  // The result handle is already null at this point, so a caller that gets an error finds no
  // object in it.
  rs_disk_array_check(da, DISK_ARRAY_CHECK_LIGHT);
  auto *bda = new buffered_disk_array_t();
  error_stack_t *es =
      rs_wrap_mutex_create_printf(nullptr, log, &bda->mutex, "Buffered disk array mutex (%s).",
                                  rope_str(rs_disk_array_name(da)));
  // The mutex is made before the tails are allocated, so the struct is all there is to give back
  // here.
  if (es != nullptr) {
    delete bda;
    return es;
  }
  bda->magic1 = BUFFERED_DISK_ARRAY_MAGIC1;
  bda->magic2 = BUFFERED_DISK_ARRAY_MAGIC2;
  bda->fixup_alignment = fixup_alignment;
  bda->disk_array = da;
  bda->held_blocks = held_blocks;
  bda->file_count = rs_disk_array_file_count(da);
  bda->saved_tails.resize(bda->file_count);
  for (buffered_disk_array_saved_tail_t &t : bda->saved_tails) {
    // Length 0 means that nothing is saved yet, and the first write then gets no saved bytes for
    // its head. With alignment 0 the byte pointer stays null, and the other functions do not touch
    // it.
    t = {0, 0, nullptr};
    if (fixup_alignment != 0)
      t.bytes = static_cast<unsigned char *>(mem_alloc(fixup_alignment));
  }
  *out = bda;
  return nullptr;
}

// Takes no lock, so no other call may be running. The held buffer and the saved tails are freed,
// but the disk array and the padding belong to the caller. The freed magics are written last, so
// the checks before them still see a live object.
void rs_buffered_disk_array_destroy(buffered_disk_array_t *bda) {
  rs_buffered_disk_array_check(bda, DISK_ARRAY_CHECK_LIGHT);
  drop_held(bda);
  for (buffered_disk_array_saved_tail_t &t : bda->saved_tails) mem_free(t.bytes);
  rs_mutex_destroy(bda->mutex);
  bda->magic1 = BUFFERED_DISK_ARRAY_MAGIC1_FREED;
  bda->magic2 = BUFFERED_DISK_ARRAY_MAGIC2_FREED;
  delete bda;
}

// Keeps the pointer, not a copy, so the sequence must stay allocated and unchanged for as long as
// padded writes may happen. The mutex is not taken, so this must not run beside a padded write.
void rs_buffered_disk_array_set_padding(buffered_disk_array_t *bda, const void *padding,
                                        uint32_t length) {
  rs_buffered_disk_array_check(bda, DISK_ARRAY_CHECK_LIGHT);
  if (padding == nullptr) RS_FAIL("Padding sequence must not be NULL.");
  if (length == 0) RS_FAIL("Sequence length must not be zero.");
  bda->padding = static_cast<const unsigned char *>(padding);
  bda->padding_length = length;
}

// The steps build on each other: head and tail fixups are filled from the saved tail and the
// padding, excess padding is trimmed, tail bytes over blocks are restored, and only then is the
// buffer written. The caller keeps ownership of the buffer, also on failure.
error_stack_t *rs_buffered_disk_array_write_buffer(buffered_disk_array_t *bda,
                                                   disk_array_buffer_t *b, io_stat_t *stats,
                                                   bool pad) {
  rs_buffered_disk_array_check(bda, DISK_ARRAY_CHECK_LIGHT);
  if (pad && bda->padding == nullptr) RS_FAIL("If padding, pad sequence must be non-NULL.");
  // Held from filling the fixups to updating the tails: another write in between could change the
  // bytes just copied into the head, and this write would then put the old ones back.
  rs_mutex_lock(bda->mutex);
  error_stack_t *es = nullptr;
  for (uint32_t n = 0; n < bda->file_count; n++) {
    const buffered_disk_array_saved_tail_t &t = bda->saved_tails[n];
    // A null pointer with length 0 stands for no saved tail, and likewise for no padding.
    rs_disk_array_buffer_fill_fixups(b, n, t.offset, t.length != 0 ? t.bytes : nullptr, t.length,
                                     pad ? bda->padding : nullptr, pad ? bda->padding_length : 0);
  }
  if (pad) {
    // Trimming comes before fill_tail_from_data, which works from the segment's I/O length and
    // tail as they then stand.
    rs_disk_array_trim_padding(bda->disk_array, b);
    // What is left of a padded tail lies over blocks: it carries their bytes.
    for (uint32_t n = 0; n < bda->file_count && es == nullptr; n++)
      es = fill_tail_from_data(bda, b, n, stats);
  }
  // An error while restoring tail bytes skips the write, since the buffer would put padding over
  // blocks that hold data.
  if (es == nullptr) es = rs_disk_array_write_buffer(bda->disk_array, stats, b);
  if (es != nullptr) {
    // After a failure it is not known which blocks reached the disk, so the held copies can no
    // longer be relied on.
    drop_held(bda);
  } else {
    if (bda->fixup_alignment != 0) update_saved_tails(bda, b);
    update_held(bda, b);
  }
  rs_mutex_unlock(bda->mutex);
  return es;
}

// A list of one run, so a count of 0 succeeds without any I/O.
error_stack_t *rs_buffered_disk_array_write(buffered_disk_array_t *bda, io_stat_t *stats,
                                            int flags, uint64_t first, uint32_t count,
                                            const void *source) {
  buffered_disk_array_run_t run = {source, count};
  return rs_buffered_disk_array_write_list(bda, stats, flags, first, &run, 1);
}

error_stack_t *rs_buffered_disk_array_write_list(buffered_disk_array_t *bda, io_stat_t *stats,
                                                 int flags, uint64_t first,
                                                 const buffered_disk_array_run_t *list,
                                                 uint32_t list_length) {
  rs_buffered_disk_array_check(bda, DISK_ARRAY_CHECK_LIGHT);
  check_write_flags(flags);
  if ((flags & RS_BDA_WRITE_PAD) && bda->padding == nullptr)
    RS_FAIL("If padding, pad sequence must be non-NULL.");
  uint64_t count = 0;
  for (uint32_t i = 0; i < list_length; i++) count += list[i].count;
  // Nothing to write is a success, reached before any lock, buffer or disk access.
  if (count == 0) return nullptr;
  uint32_t bs = rs_disk_array_block_size(bda->disk_array);
  if (whole_units(bda, flags)) {
    std::vector<const unsigned char *> blocks;
    blocks.reserve(count);
    for (uint32_t i = 0; i < list_length; i++) {
      const auto *source = static_cast<const unsigned char *>(list[i].memory);
      // The index is widened before the multiplication: with 4096-byte blocks, block 1048576 of a
      // run starts at 4294967296, which would wrap to 0 in 32 bits.
      for (uint32_t k = 0; k < list[i].count; k++) blocks.push_back(source + uint64_t(k) * bs);
    }
    // Only the pointer list was built so far, so the lock covers just the write and the updates.
    // The callers' memory must stay unchanged until this returns, as it is read again for the
    // tails and the held buffer.
    rs_mutex_lock(bda->mutex);
    error_stack_t *es = rs_disk_array_write_block_list(
        bda->disk_array, stats, first, count, reinterpret_cast<const void *const *>(blocks.data()));
    if (es != nullptr) {
      drop_held(bda);
    } else {
      update_after_list(bda, first, blocks);
    }
    rs_mutex_unlock(bda->mutex);
    return es;
  }
  // Staging is done without the mutex, since the buffer is private to this call.
  // rs_buffered_disk_array_write_buffer takes the lock itself, so it must not be held here.
  disk_array_buffer_t *b = rs_disk_array_buffer_create(
      bda->disk_array, first, static_cast<uint32_t>(count), kMemoryAlignment, bda->fixup_alignment);
  uint64_t block = first;
  for (uint32_t i = 0; i < list_length; i++) {
    const auto *source = static_cast<const unsigned char *>(list[i].memory);
    for (uint32_t k = 0; k < list[i].count; k++, block++)
      memcpy(rs_disk_array_buffer_block(b, block), source + uint64_t(k) * bs, bs);
  }
  if (block != first + count) RS_FAIL("Must iterate over each block.");
  error_stack_t *es = rs_buffered_disk_array_write_buffer(bda, b, stats, (flags & 1) != 0);
  rs_disk_array_buffer_destroy(b);
  return es;
}

// A hold read may be served partly from memory and partly from the disk. Example: with 64 held
// blocks covering 40 to 103, a read of 10 blocks at 100 copies 100 to 103, then reads 64 blocks
// from 104 and keeps them, of which the caller gets 6.
error_stack_t *rs_buffered_disk_array_read(buffered_disk_array_t *bda, io_stat_t *stats, int flags,
                                           uint64_t first, uint32_t count, uint8_t *short_flag,
                                           void *destination) {
  rs_buffered_disk_array_check(bda, DISK_ARRAY_CHECK_LIGHT);
  if (flags != 0 && flags != RS_BDA_READ_HOLD) RS_FAIL("Invalid flags value (%d).", flags);
  bool hold = flags == RS_BDA_READ_HOLD;
  uint32_t bs = rs_disk_array_block_size(bda->disk_array);
  auto *out = static_cast<unsigned char *>(destination);
  uint64_t block = first;
  uint32_t left = count;
  if (hold) {
    rs_mutex_lock(bda->mutex);
    // Only a leading run is taken from the held buffer; the first block it lacks ends the loop,
    // and everything from there on is read from the disk.
    while (left > 0 && bda->held != nullptr && rs_disk_array_buffer_holds(bda->held, block)) {
      memcpy(out, rs_disk_array_buffer_block(bda->held, block), bs);
      out += bs;
      block++;
      left--;
    }
    if (left == 0) {
      *short_flag = 0;
      rs_mutex_unlock(bda->mutex);
      return nullptr;
    }
  }
  error_stack_t *es = nullptr;
  if (left > 0) {
    // A rest larger than the held size is read exactly and not kept, and the present held buffer
    // stays in place.
    bool keep = hold && bda->held_blocks != 0 && bda->held_blocks >= left;
    // The old buffer goes before the new one is allocated, so the two do not occupy memory
    // together.
    if (keep) drop_held(bda);
    disk_array_buffer_t *b =
        rs_disk_array_buffer_create_for_read(bda->disk_array, block, keep ? bda->held_blocks : left,
                                             kMemoryAlignment, bda->fixup_alignment);
    es = rs_disk_array_read_buffer(bda->disk_array, stats, b, short_flag);
    if (es == nullptr) {
      for (uint32_t i = 0; i < left; i++)
        memcpy(out + uint64_t(i) * bs, rs_disk_array_buffer_block(b, block + i), bs);
    }
    if (keep && es == nullptr) {
      bda->held = b;
    } else {
      rs_disk_array_buffer_destroy(b);
      // Without the hold flag the mutex is not held, so a failed plain read must leave the held
      // buffer alone.
      if (es != nullptr && hold) drop_held(bda);
    }
  }
  if (hold) rs_mutex_unlock(bda->mutex);
  return es;
}

// Makes the next hold read go to the disk. The saved tails are not affected.
void rs_buffered_disk_array_drop_buffer(buffered_disk_array_t *bda) {
  rs_buffered_disk_array_check(bda, DISK_ARRAY_CHECK_LIGHT);
  rs_mutex_lock(bda->mutex);
  drop_held(bda);
  rs_mutex_unlock(bda->mutex);
}

error_stack_t *rs_buffered_disk_array_sync(buffered_disk_array_t *bda) {
  rs_buffered_disk_array_check(bda, DISK_ARRAY_CHECK_LIGHT);
  return rs_disk_array_sync(bda->disk_array);
}

disk_array_t *rs_buffered_disk_array_disk_array(const buffered_disk_array_t *bda) {
  rs_buffered_disk_array_check(bda, DISK_ARRAY_CHECK_LIGHT);
  return bda->disk_array;
}

uint64_t rs_buffered_disk_array_capacity(const buffered_disk_array_t *bda) {
  rs_buffered_disk_array_check(bda, DISK_ARRAY_CHECK_LIGHT);
  return rs_disk_array_capacity(bda->disk_array);
}

// Counts the tail bytes (4 files at alignment 4096 give 16384), the struct, the vector's reserved
// slots and the held buffer, but not the disk array. The lock keeps the held buffer from being
// destroyed while it is measured.
uint64_t rs_buffered_disk_array_memory_size(buffered_disk_array_t *bda) {
  rs_buffered_disk_array_check(bda, DISK_ARRAY_CHECK_LIGHT);
  rs_mutex_lock(bda->mutex);
  uint64_t total = uint64_t(bda->file_count) * bda->fixup_alignment + sizeof(*bda) +
                   bda->saved_tails.capacity() * sizeof(buffered_disk_array_saved_tail_t);
  if (bda->held != nullptr) total += rs_disk_array_buffer_memory_size(bda->held);
  rs_mutex_unlock(bda->mutex);
  return total;
}
