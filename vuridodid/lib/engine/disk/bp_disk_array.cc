// Disk-array access wrappers (see bp_disk_array.h).
#include "vuridodid/lib/engine/disk/bp_disk_array.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/store/rs_buffered_disk_array.h"
#include "lib_quillon_c/store/rs_disk_array.h"
#include "lib_quillon_c/store/rs_disk_array_buffer.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"

namespace {

// The storage texts first, then the call site's reference, under an engine
// code.
error_stack_t *mapped(error_stack_t *e, const char *reference) {
  // Success passes through as null, so a storage call can be wrapped directly in its return
  // statement.
  if (e == nullptr) return nullptr;
  // Each reference belongs to one wrapper, so the error text tells which call failed even when the
  // storage texts are alike.
  if (reference != nullptr) es_add(e, "%s", reference);
  return bp_error_map_rs_code(e, true);
}

// One call's I/O record, added to the statistics whatever the call returned.
class call_io {
 public:
  // One object serves one storage call. The record is initialised here because the storage call is
  // handed a pointer to it and the statistics read it afterwards.
  call_io(bp_statistics_t *statistics, log_t *log) : statistics_(statistics), log_(log) {
    iostat_init(&io_);
  }
  io_stat_t *record() { return &io_; }
  // Signed, to match the growth that the write wrappers report to their callers.
  int64_t size_change() const { return static_cast<int64_t>(iostat_get_size_change(&io_)); }
  // There is no destructor that does this, so every path after a storage call has to end here, and
  // only once: a second call would add the same record again. The record is added before the error
  // is looked at, so the I/O of a failed call counts too.
  error_stack_t *finish(error_stack_t *e, const char *reference) {
    bp_statistics_add_io(statistics_, log_, &io_);
    return mapped(e, reference);
  }

 private:
  // Both pointers are borrowed and must outlive the object, which the wrappers ensure by keeping
  // it on their own stack.
  bp_statistics_t *statistics_;
  log_t *log_;
  io_stat_t io_;
};

}  // namespace

// ---- buffered disk arrays -----------------------------------------------------------

uint64_t bp_buffered_disk_array_capacity(const buffered_disk_array_t *bda) {
  // This and the other wrappers here that return no error stack pass straight through: they have
  // no error to map and add nothing to the statistics.
  return rs_buffered_disk_array_capacity(bda);
}

void bp_buffered_disk_array_drop_buffer(buffered_disk_array_t *bda) { rs_buffered_disk_array_drop_buffer(bda); }

uint64_t bp_buffered_disk_array_memory_size(buffered_disk_array_t *bda) {
  return rs_buffered_disk_array_memory_size(bda);
}

error_stack_t *bp_buffered_disk_array_sync(log_t *, buffered_disk_array_t *bda) {
  // The storage sync takes no I/O record, so there is nothing to add to the statistics and only
  // the error is mapped.
  return mapped(rs_buffered_disk_array_sync(bda), "Internal reference #45A5A1DC.");
}

error_stack_t *bp_buffered_disk_array_read(bp_statistics_t *s, log_t *log, buffered_disk_array_t *bda,
                                           int flags, uint64_t first, uint32_t count,
                                           uint8_t *short_flag, void *destination) {
  call_io io(s, log);
  // The record is filled by this call and reaches the statistics in finish, so the two must stay
  // in this order.
  error_stack_t *e = rs_buffered_disk_array_read(bda, io.record(), flags, first, count, short_flag, destination);
  return io.finish(e, "Internal reference #34B6FCA8.");
}

void bp_buffered_disk_array_set_padding(buffered_disk_array_t *bda, const void *padding, uint32_t length) {
  rs_buffered_disk_array_set_padding(bda, padding, length);
}

void bp_buffered_disk_array_destroy(buffered_disk_array_t *bda) { rs_buffered_disk_array_destroy(bda); }

error_stack_t *bp_buffered_disk_array_create(log_t *log, disk_array_t *da, uint32_t held_blocks,
                                             uint32_t fixup_alignment, buffered_disk_array_t **out) {
  *out = nullptr;
  // The result is null before the storage call starts. No reference is added, so an error carries
  // just the storage texts and the engine code.
  return mapped(rs_buffered_disk_array_create(log, da, held_blocks, fixup_alignment, out), nullptr);
}

error_stack_t *bp_buffered_disk_array_write(bp_statistics_t *s, log_t *log, buffered_disk_array_t *bda,
                                            int flags, uint64_t first, uint32_t count,
                                            const void *source, int64_t *grown) {
  call_io io(s, log);
  // The growth is taken from the record whatever the call returned, so the caller gets a value on
  // failure as well and can account for what a partly done write added.
  error_stack_t *e = rs_buffered_disk_array_write(bda, io.record(), flags, first, count, source);
  *grown = io.size_change();
  return io.finish(e, "Internal reference #DE1AFA2D.");
}

error_stack_t *bp_buffered_disk_array_write_list(bp_statistics_t *s, log_t *log,
                                                 buffered_disk_array_t *bda, int flags, uint64_t first,
                                                 const buffered_disk_array_run_t *list,
                                                 uint32_t list_length, int64_t *grown) {
  call_io io(s, log);
  // As in the plain write, the growth is set on failure too; the runs of the list share one record
  // and so give one total.
  error_stack_t *e = rs_buffered_disk_array_write_list(bda, io.record(), flags, first, list, list_length);
  *grown = io.size_change();
  return io.finish(e, "Internal reference #6791813E.");
}

// ---- disk arrays --------------------------------------------------------------------

error_stack_t *bp_disk_array_rename(log_t *, const char *old_name, const char *new_name, const char *suffix,
                                    uint32_t file_count) {
  // No I/O record goes down, so a rename does not show in the statistics.
  return mapped(rs_disk_array_rename(old_name, new_name, suffix, file_count), nullptr);
}

rope_t *bp_disk_array_block_location(const disk_array_t *da, uint64_t block, uint64_t *offset) {
  return rs_disk_array_block_location(da, block, offset);
}

uint64_t bp_disk_array_capacity(disk_array_t *da) { return rs_disk_array_capacity(da); }

uint64_t bp_disk_array_block_count(disk_array_t *da) { return rs_disk_array_block_count(da); }

const char *bp_disk_array_name(const disk_array_t *da) { return rope_str(rs_disk_array_name(da)); }

uint64_t bp_disk_array_byte_size(disk_array_t *da) { return rs_disk_array_byte_size(da); }

error_stack_t *bp_disk_array_read_blocks(bp_statistics_t *s, log_t *log, disk_array_t *da, uint64_t first,
                                         uint64_t count, uint8_t *short_flag, void *buffer,
                                         uint64_t *bytes) {
  call_io io(s, log);
  // The block data, the short flag and the byte count come straight from the storage call; nothing
  // is preset or cleared here, so on an error the caller should not rely on them.
  error_stack_t *e = rs_disk_array_read_blocks(da, io.record(), first, count, short_flag, buffer, bytes);
  return io.finish(e, "Internal reference #B3A41DE0.");
}

namespace {

// An array whose files were just made: their directory synced (the array's
// own directory first when it has several files), so that the names last.
error_stack_t *sync_made(bp_statistics_t *s, log_t *log, const char *name, uint32_t file_count) {
  // With file_count 4, name is a directory: it is synced first, then its parent. With 1, name is a
  // file and only the parent is synced. A failed first sync skips the second and is the error
  // returned.
  error_stack_t *e = nullptr;
  if (file_count > 1) e = bp_dir_sync(s, log, true, name);
  if (e == nullptr) e = bp_dir_sync_parent(s, log, true, name);
  return e;
}

}  // namespace

error_stack_t *bp_disk_array_close(bp_statistics_t *s, log_t *log, disk_array_t *da) {
  // Closing null succeeds and counts no I/O. The failure path of bp_disk_array_open relies on
  // this, since its array may never have been made.
  if (da == nullptr) return nullptr;
  call_io io(s, log);
  // The close runs while the argument is evaluated, so the record is complete by the time finish
  // adds it.
  return io.finish(rs_disk_array_close(da, io.record(), log), nullptr);
}

error_stack_t *bp_disk_array_open(bp_statistics_t *s, log_t *log, const char *name, const char *suffix,
                                  uint32_t max_file_count, uint64_t blocks_per_run, uint32_t block_size,
                                  uint64_t growth, bool direct, disk_array_t **out, bool *created) {
  *out = nullptr;
  *created = false;
  // The array is held in a local until everything has succeeded, so the caller never sees one that
  // is about to be closed.
  disk_array_t *da = nullptr;
  error_stack_t *e;
  {
    // The record lives only for the open itself; the directory syncs below are handed the
    // statistics themselves.
    call_io io(s, log);
    e = io.finish(rs_disk_array_open(&da, name, suffix, max_file_count, 0, blocks_per_run, block_size,
                                     growth, direct, io.record(), created),
                  nullptr);
  }
  // A file or directory the open made: its name lasts before the open
  // returns.
  if (e == nullptr && *created) e = sync_made(s, log, name, max_file_count);
  if (e == nullptr) {
    *out = da;
    return nullptr;
  }
  // A half-made array goes again; the open's error is the one reported.
  es_free(bp_disk_array_close(s, log, da));
  *created = false;
  return e;
}

error_stack_t *bp_disk_array_create_files(bp_statistics_t *s, log_t *log, const char *name,
                                          const char *suffix, uint32_t file_count, uint64_t blocks_per_run,
                                          uint32_t block_size, uint64_t block_count, uint64_t *bytes) {
  call_io io(s, log);
  error_stack_t *e = rs_disk_array_create_files(name, suffix, io.record(), file_count, blocks_per_run,
                                                block_size, block_count, bytes);
  // The directories are synced only once the files were made; a failed creation goes straight to
  // the error return.
  if (e == nullptr) e = sync_made(s, log, name, file_count);
  // Also covers a sync that failed after the files were made, so a caller adding up sizes counts
  // nothing for a failed call.
  if (e != nullptr) *bytes = 0;
  return io.finish(e, nullptr);
}

error_stack_t *bp_disk_array_exists(bp_statistics_t *s, log_t *log, const char *name, const char *suffix,
                                    uint32_t file_count, bool *exists) {
  call_io io(s, log);
  *exists = false;
  error_stack_t *e = rs_disk_array_exists(name, suffix, file_count, io.record(), log, exists);
  // The storage call may have set the flag before it failed. Clearing it keeps an error from being
  // read as a found array, but false then means unknown, so the error has to be checked first.
  if (e != nullptr) *exists = false;
  return io.finish(e, nullptr);
}

error_stack_t *bp_disk_array_delete(bp_statistics_t *s, log_t *log, const char *name, const char *suffix,
                                    uint32_t file_count) {
  call_io io(s, log);
  // When the delete fails the parent is not synced, and the delete's error is the one returned.
  error_stack_t *e = rs_disk_array_delete(name, suffix, file_count, io.record(), log);
  // The removed names (a file, or a folder of them) last once their folder
  // is synced.
  if (e == nullptr) e = bp_dir_sync_parent(s, log, true, name);
  return io.finish(e, nullptr);
}

error_stack_t *bp_disk_array_read_buffer(bp_statistics_t *s, log_t *log, disk_array_t *da,
                                         disk_array_buffer_t *buffer, uint8_t *short_flag) {
  call_io io(s, log);
  // The buffer object takes the place of the block range and the destination pointer that the
  // other reads pass.
  error_stack_t *e = rs_disk_array_read_buffer(da, io.record(), buffer, short_flag);
  return io.finish(e, "Internal reference #146F590E.");
}

error_stack_t *bp_disk_array_read_block(bp_statistics_t *s, log_t *log, disk_array_t *da, uint64_t block,
                                        uint32_t offset, uint8_t *short_flag, void *buffer, uint64_t length) {
  call_io io(s, log);
  error_stack_t *e = rs_disk_array_read_block(da, io.record(), block, offset, short_flag, buffer, length);
  return io.finish(e, "Internal reference #495C349B.");
}

error_stack_t *bp_disk_array_write_blocks(bp_statistics_t *s, log_t *log, disk_array_t *da, uint64_t first,
                                          uint64_t count, const void *buffer, int64_t *grown) {
  call_io io(s, log);
  // The growth is set on failure too, as in the buffered writes.
  error_stack_t *e = rs_disk_array_write_blocks(da, io.record(), first, count, buffer);
  *grown = io.size_change();
  return io.finish(e, "Internal reference #164B8B93.");
}

error_stack_t *bp_disk_array_write_block(bp_statistics_t *s, log_t *log, disk_array_t *da, uint64_t block,
                                         uint32_t offset, const void *buffer, uint64_t length) {
  call_io io(s, log);
  // There is no growth result here; a size change in the record reaches the statistics but not the
  // caller.
  error_stack_t *e = rs_disk_array_write_block(da, io.record(), block, offset, buffer, length);
  return io.finish(e, "Internal reference #675DC012.");
}

// No record and no reference: an error carries the storage texts and the engine code alone.
error_stack_t *bp_disk_array_sync(log_t *, disk_array_t *da) { return mapped(rs_disk_array_sync(da), nullptr); }

error_stack_t *bp_disk_array_zero_blocks(bp_statistics_t *s, log_t *log, disk_array_t *da, uint64_t first,
                                         uint64_t count, bool extend) {
  call_io io(s, log);
  // The zeroing counts as I/O like any other call, but a growth caused with extend is not reported
  // to the caller.
  error_stack_t *e = rs_disk_array_zero_blocks(da, io.record(), first, count, extend);
  return io.finish(e, "Internal reference #F516478D.");
}

error_stack_t *bp_disk_array_punch_blocks(bp_statistics_t *s, log_t *log, disk_array_t *da, uint64_t first,
                                          uint64_t count, bool zeros_only) {
  call_io io(s, log);
  // The flag picks the storage call; both get the same range and record, so the accounting and
  // error handling below are shared.
  error_stack_t *e = zeros_only ? rs_disk_array_punch_zero_blocks(da, io.record(), first, count)
                                : rs_disk_array_punch_blocks(da, io.record(), first, count);
  return io.finish(e, nullptr);
}

error_stack_t *bp_disk_array_set_block_count(bp_statistics_t *s, log_t *log, disk_array_t *da,
                                             uint64_t block_count, uint64_t *removed) {
  call_io io(s, log);
  // The removed count is whatever the storage call leaves there. Unlike the byte count of
  // bp_disk_array_create_files it is not cleared on an error, so it should be read only after
  // success.
  error_stack_t *e = rs_disk_array_set_block_count(da, io.record(), block_count, removed);
  return io.finish(e, nullptr);
}
