// rs_array_file: fixed-size records in one headerless file.
#include "lib_quillon_c/store/rs_array_file.h"

#include <cinttypes>
#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "lib_quillon_c/text/pathname.h"

namespace {

// Gate for the calls that need a live file handle: it checks the magics first, then that af->file
// is set. Calls that also make sense on a closed array use rs_array_file_check alone.
void require_open(const array_file_t *af) {
  rs_array_file_check(af);
  if (af->file == nullptr) RS_FAIL("Array file not open.");
}

// Lookups of a shared array check their bounds while another thread's write
// past the end grows it: the two sizes are read, set and raised atomically.
uint64_t size_of(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void size_set(uint64_t *p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// Raises *p to v when v is larger; gives the growth.
uint64_t size_raise(uint64_t *p, uint64_t v) {
  uint64_t cur = size_of(p);
  // A failed exchange reloads cur with the value another thread just stored, so the loop ends
  // either when this thread's exchange succeeds or when the stored size has already reached v.
  while (v > cur &&
         !__atomic_compare_exchange_n(p, &cur, v, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  // After a successful exchange cur still holds the value that was replaced. Raising 4096 to 8192
  // returns 4096; a thread that lost to a larger raise gets 0. Growth is therefore counted once
  // even when several writers extend the array together.
  return v > cur ? v - cur : 0;
}

// Asserts that an I/O of count records (or length bytes at an offset inside
// one record) stays inside the logical length; returns its byte offset.
uint64_t io_bounds(const array_file_t *af, uint64_t first, uint64_t offset, uint64_t count,
                   uint64_t length) {
  // The record size divides here and in the count methods, so it must not be 0.
  uint64_t rs = af->record_size;
  uint64_t allowed = size_of(&af->logical_length) / rs;
  if (count != 0 && count > UINT64_MAX / rs) {
    RS_FAIL(
        "IO too long.\nblock_start: %" PRIu64 "\nblock_offset: %" PRIu64 "\nblock_count: %" PRIu64 "\nbuffer_length: "
        "%" PRIu64 "\nblock_size: %u\nblocks_allowed: %" PRIu64 "\n",
        (uint64_t)first, (uint64_t)offset, (uint64_t)count, (uint64_t)length,
        af->record_size, (uint64_t)allowed);
  }
  // A nonzero count decides the size and length is then ignored; partial I/O passes count 0 and
  // its byte length. With 4096-byte records, record 2, offset 100 and length 50, the I/O covers
  // bytes 8292 up to 8342, and the logical length must be at least 8342.
  uint64_t bytes = count != 0 ? count * rs : length;
  // Each comparison is arranged so that it cannot wrap itself, and the later ones rely on the
  // earlier ones having passed. Without this a huge record index could wrap to a small offset and
  // pass the bounds test below.
  bool overflow = first > UINT64_MAX / rs || first * rs > UINT64_MAX - offset ||
                  first * rs + offset > UINT64_MAX - bytes;
  if (overflow || first * rs + offset + bytes > size_of(&af->logical_length)) {
    RS_FAIL(
        "IO out of bounds.\nblock_start: %" PRIu64 "\nblock_offset: %" PRIu64 "\nblock_count: %" PRIu64 "\nbuffer_length: "
        "%" PRIu64 "\nblock_size: %u\nblocks allowed: %" PRIu64 "\n",
        (uint64_t)first, (uint64_t)offset, (uint64_t)count, (uint64_t)bytes,
        af->record_size, (uint64_t)allowed);
  }
  return first * rs + offset;
}

// Shared tail of whole-record and partial writes. Callers pass an offset that io_bounds has
// already accepted. On success it raises the data size to the end of the write; on failure end is
// 0, so neither length nor statistics move.
error_stack_t *write_at(array_file_t *af, io_stat_t *stats, uint64_t at, const void *buffer,
                        uint64_t length) {
  if (length == 0) return nullptr;
  uint64_t written = 0;
  error_stack_t *es =
      rs_wrap_file_parallel_write_at(stats, nullptr, nullptr, af->file, buffer, length, at, &written);
  // The count includes zeros written into a gap before the offset.
  uint64_t end = es == nullptr ? at + length : 0;
  // Only growth of the data counts. With 1000 data bytes, a write ending at 4096 adds 3096 to the
  // size and takes the same 3096 off the statistic for space beyond the data, while a rewrite
  // inside the data changes neither.
  if (uint64_t growth = size_raise(&af->data_size, end)) {
    iostat_add_size_change(stats, 1, static_cast<int64_t>(growth));
    iostat_add_array_truncated(stats, -static_cast<int64_t>(growth));
    // Keeps the logical length from falling below the data size. The bounds check held end within
    // the logical length, so this has an effect only if that length dropped in the meantime.
    size_raise(&af->logical_length, end);
  }
  return es;
}

// Shared tail of the reads. The flag is both input and output: its entry value must be saved
// before it is cleared, because it decides below whether a short read is an error. Reaching the
// end of the data is not a short read, and leaves the flag at 0.
error_stack_t *read_at(array_file_t *af, io_stat_t *stats, uint64_t at, uint8_t *short_flag,
                       void *buffer, uint64_t length) {
  bool tolerate = *short_flag != 0;
  *short_flag = 0;
  if (length == 0) return nullptr;
  uint64_t got = 0;
  error_stack_t *es =
      rs_wrap_file_parallel_read_at(stats, nullptr, nullptr, af->file, buffer, at, length, &got);
  if (es != nullptr) return es;
  if (got >= length) return nullptr;
  char *rest = static_cast<char *>(buffer) + got;
  // Example: the data size is 5000 and a read of 4096 bytes at 4096 gets 904. Since 4096 + 904
  // reaches 5000, the other 3192 bytes are zero-filled and the read succeeds. Had the read stopped
  // at 4500, the data would have been cut short and the flag is set.
  if (at + got >= size_of(&af->data_size)) {
    // The rest lies beyond the data: it reads as zeros.
    memset(rest, 0, length - got);
    return nullptr;
  }
  *short_flag = 1;
  if (tolerate) {
    memset(rest, 0, length - got);
    return nullptr;
  }
  es = es_new(ES_CODE_GENERIC, "Internal reference #3DBF924F.");
  es_add(es, "Short read.");
  return es;
}

// Opens the file and measures it. The fields of af change only once both steps have succeeded, so
// a failure leaves the array closed with its old lengths.
error_stack_t *open_handle(array_file_t *af, io_stat_t *stats, uint32_t flags) {
  file_parallel_t *file = nullptr;
  error_stack_t *es =
      rs_wrap_file_parallel_open(stats, nullptr, nullptr, &file, rope_str(af->name), flags);
  if (es != nullptr) return es;
  uint64_t size = 0, allocated = 0;
  es = rs_wrap_file_sizes(stats, nullptr, nullptr, rope_str(af->name), &size, &allocated);
  if (es != nullptr) {
    // The close error is dropped so that the caller gets the reason the sizes could not be read.
    es_free(rs_wrap_file_parallel_close(stats, nullptr, nullptr, file));
    return es;
  }
  af->file = file;
  size_set(&af->data_size, size);
  // Space already allocated past the end of the data counts as reachable. A file of 1000 bytes
  // with 4096 allocated opens with data size 1000 and logical length 4096, and the statistic gets
  // the difference, 3096.
  size_set(&af->logical_length, allocated > size ? allocated : size);
  iostat_add_array_truncated(
      stats, static_cast<int64_t>(size_of(&af->logical_length) - size_of(&af->data_size)));
  return nullptr;
}

}  // namespace

// The magics are the first and last fields of the struct, so an overwrite running in from either
// end tends to show up here. rs_array_file_free replaces both with other values, which makes a
// stale handle fail as well.
void rs_array_file_check(const array_file_t *af) {
  if (af == nullptr) {
    RS_FAIL("NULL.");
    return;
  }
  if (af->magic1 != ARRAY_FILE_MAGIC1) RS_FAIL("MAG1");
  if (af->magic2 != ARRAY_FILE_MAGIC2) RS_FAIL("MAG2");
}

// Builds the handle and, if open_now is set, opens the file, which must then exist since the open
// flags do not create it. *out is set only on full success; on a failed open the handle is freed
// here and the caller has nothing to release.
error_stack_t *rs_array_file_new(const char *name, uint32_t record_size, bool direct,
                                 bool open_now, io_stat_t *stats, array_file_t **out) {
  if (out == nullptr) {
    RS_FAIL("NULL handle.");
    return nullptr;
  }
  *out = nullptr;
  array_file_t *af = static_cast<array_file_t *>(mem_alloc(sizeof(array_file_t)));
  af->magic1 = ARRAY_FILE_MAGIC1;
  af->record_size = record_size;
  af->name = rope_create_str(name);
  af->file = nullptr;
  size_set(&af->data_size, 0);
  size_set(&af->logical_length, 0);
  af->direct = direct ? 1 : 0;
  af->magic2 = ARRAY_FILE_MAGIC2;
  if (open_now) {
    error_stack_t *es = rs_array_file_open(af, stats, direct);
    if (es != nullptr) {
      es_free(rs_array_file_free(af, stats, nullptr));
      return es;
    }
  }
  *out = af;
  return nullptr;
}

// Closes the file if it is still open, then frees the handle whatever the close returned. A
// returned error therefore reports lost data or a failed close, never a handle that can be used
// again.
error_stack_t *rs_array_file_free(array_file_t *af, io_stat_t *stats, log_t *log) {
  rs_array_file_check(af);
  error_stack_t *es = af->file != nullptr ? rs_array_file_close(af, stats, log) : nullptr;
  rope_destroy(af->name);
  af->magic1 = ARRAY_FILE_MAGIC1_FREED;
  af->magic2 = ARRAY_FILE_MAGIC2_FREED;
  mem_free(af);
  return es;
}

// Creates an empty file, and empties one that already exists. The record count and size go only
// into the statistics: no record is written and no space is reserved here.
error_stack_t *rs_array_file_create(io_stat_t *stats, const char *name, uint32_t record_size,
                                    uint64_t record_count) {
  rope_t *path = pathname_absolute(name);
  file_t *file = nullptr;
  error_stack_t *es = rs_wrap_file_open(stats, nullptr, nullptr, &file, rope_str(path),
                                        FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
  if (es == nullptr) {
    es = rs_wrap_file_close(stats, nullptr, nullptr, file);
    if (es == nullptr) iostat_add_created(stats, 1, record_count * record_size);
  }
  rope_destroy(path);
  return es;
}

error_stack_t *rs_array_file_open(array_file_t *af, io_stat_t *stats, bool direct) {
  rs_array_file_check(af);
  if (af->file != nullptr) {
    RS_FAIL("Already open.");
    return nullptr;
  }
  uint32_t flags = FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED;
  if (direct) {
    // Direct I/O moves whole sectors, so the record size must be a multiple of 512.
    // rs_array_file_set_record_size applies the same rule to an array already marked direct.
    if (!rs_array_file_sector_aligned(af->record_size)) RS_FAIL("Direct IO unsupported.");
    flags = FILE_RDWR | FILE_BINARY | FILE_DIRECT;
  }
  af->direct = direct ? 1 : 0;
  return open_handle(af, stats, flags);
}

// The order matters: sync while the handle is still valid, let restore swap the handle if the file
// was reconstructed, then close whichever handle is left. Errors of all three steps are merged,
// and the array counts as closed afterwards even if some of them failed.
error_stack_t *rs_array_file_close(array_file_t *af, io_stat_t *stats, log_t *log) {
  rs_array_file_check(af);
  if (af->file == nullptr) {
    RS_FAIL("Array file is not open.");
    return nullptr;
  }
  // The sync's failure is returned: data the caller believes written may
  // not be on disk.
  error_stack_t *es = rs_array_file_sync(af, true);
  bool restored = false;
  error_stack_t *restore = rs_array_file_restore(af, nullptr, &restored);
  if (restored && log != nullptr)
    log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Successfully reconstructed \"%s\".",
               rope_str(af->name));
  if (restore == nullptr)
    iostat_add_array_truncated(
        stats, -static_cast<int64_t>(size_of(&af->logical_length) - size_of(&af->data_size)));
  es = es_merge(es, restore);
  // A restore that failed to reopen the path has already closed the old handle and left the field
  // null, so there is nothing more to close.
  if (af->file != nullptr)
    es = es_merge(es, rs_wrap_file_parallel_close(stats, nullptr, nullptr, af->file));
  af->file = nullptr;
  // Only the data size is reset. The logical length keeps its last value, which
  // rs_array_file_logical_bytes can still return on a closed array.
  size_set(&af->data_size, 0);
  return es;
}

error_stack_t *rs_array_file_exists(array_file_t *af, io_stat_t *stats, bool *exists) {
  rs_array_file_check(af);
  int found = 0;
  error_stack_t *es = rs_wrap_file_exists(stats, nullptr, nullptr, rope_str(af->name), &found);
  *exists = found != 0;
  return es;
}

// Removes the file by name and demands a closed array. The handle itself stays valid and must
// still be freed.
error_stack_t *rs_array_file_delete(array_file_t *af) {
  rs_array_file_check(af);
  if (af->file != nullptr) RS_FAIL("Array file open.");
  return rs_wrap_file_delete(nullptr, nullptr, nullptr, rope_str(af->name), rope_length(af->name),
                             FT_K_FILE);
}

uint32_t rs_array_file_record_size(const array_file_t *af) {
  rs_array_file_check(af);
  return af->record_size;
}

// Changes only how the bytes are divided; nothing in the file moves. 8192 bytes are 2 records at
// size 4096 but 16 at size 512, so record indexes taken before the call no longer point to the
// same data.
void rs_array_file_set_record_size(array_file_t *af, uint32_t size) {
  rs_array_file_check(af);
  if (af->direct && !rs_array_file_sector_aligned(size)) RS_FAIL("Direct IO unsupported.");
  af->record_size = size;
}

rope_t *rs_array_file_name(const array_file_t *af) {
  rs_array_file_check(af);
  return rope_duplicate(af->name);
}

bool rs_array_file_is_open(const array_file_t *af) {
  rs_array_file_check(af);
  return af->file != nullptr;
}

uint64_t rs_array_file_data_bytes(const array_file_t *af) {
  require_open(af);
  return size_of(&af->data_size);
}

uint64_t rs_array_file_logical_bytes(const array_file_t *af) {
  rs_array_file_check(af);
  return size_of(&af->logical_length);
}

// Splits the data size into whole records and leftover bytes: 10000 bytes at 4096 per record give
// 2 records and 1808 bytes. A nonzero remainder means the last record is partial.
void rs_array_file_count(const array_file_t *af, uint64_t *records, uint64_t *bytes) {
  require_open(af);
  *records = size_of(&af->data_size) / af->record_size;
  *bytes = size_of(&af->data_size) % af->record_size;
}

void rs_array_file_logical_count(const array_file_t *af, uint64_t *records, uint64_t *bytes) {
  require_open(af);
  *records = size_of(&af->logical_length) / af->record_size;
  *bytes = size_of(&af->logical_length) % af->record_size;
}

// Asks the file system by name, so it works on a closed array and leaves the stored lengths alone.
// Like open, it takes the larger of size and allocation, so the result can include records that
// were never written.
error_stack_t *rs_array_file_count_on_disk(array_file_t *af, uint64_t *records) {
  rs_array_file_check(af);
  *records = 0;
  uint64_t size = 0, allocated = 0;
  error_stack_t *es =
      rs_wrap_file_sizes(nullptr, nullptr, nullptr, rope_str(af->name), &size, &allocated);
  if (es == nullptr) *records = (allocated > size ? allocated : size) / af->record_size;
  return es;
}

error_stack_t *rs_array_file_refresh_count(array_file_t *af, uint64_t *records, bool *complete) {
  if (records == nullptr) RS_FAIL("Passed NULL count pointer.");
  if (complete == nullptr) RS_FAIL("Passed NULL complete pointer.");
  require_open(af);
  uint64_t size = 0;
  error_stack_t *es = rs_wrap_file_parallel_length(nullptr, nullptr, nullptr, af->file, &size);
  if (es != nullptr) return es;
  // Stored with a plain set, so a file that became shorter is noticed too. The logical length is
  // only raised here, which keeps it at or above the data size.
  size_set(&af->data_size, size);
  if (size_of(&af->logical_length) < size) size_set(&af->logical_length, size);
  *records = size / af->record_size;
  *complete = size % af->record_size == 0;
  return nullptr;
}

error_stack_t *rs_array_file_drop_torn_record(array_file_t *af, io_stat_t *stats, bool *dropped,
                                              uint64_t *old_size) {
  *dropped = false;
  *old_size = 0;
  uint64_t records = 0;
  bool complete = true;
  // The length is read afresh from the file first, so the cut does not depend on a stored size. A
  // file that ends on a record boundary returns here untouched.
  error_stack_t *es = rs_array_file_refresh_count(af, &records, &complete);
  if (es != nullptr || complete) return es;
  // With 512-byte records and 1300 bytes in the file, records is 2, whole is 1024 and torn is 276.
  // The data size is lowered only after the truncate has succeeded; the logical length stays where
  // it was.
  uint64_t whole = records * af->record_size;
  uint64_t torn = size_of(&af->data_size) - whole;
  es = rs_wrap_file_parallel_truncate(stats, nullptr, nullptr, af->file, whole);
  if (es != nullptr) return es;
  size_set(&af->data_size, whole);
  *dropped = true;
  *old_size = torn;
  return nullptr;
}

// Sets the logical length in records but never cuts data: a request below the data size is raised
// to it. With 10000 data bytes and 4096-byte records, asking for 1 record leaves a logical length
// of 10000. Use rs_array_file_truncate or rs_array_file_resize to remove data.
error_stack_t *rs_array_file_set_length(array_file_t *af, io_stat_t *stats, uint64_t records) {
  require_open(af);
  if (records > UINT64_MAX / af->record_size) RS_FAIL("Block delta too large.");
  uint64_t c = records * af->record_size;
  if (c < size_of(&af->data_size)) c = size_of(&af->data_size);
  // Growth asks the file layer for nothing: this layer cannot reserve space,
  // and the gap reads as zeros.  Shrinking releases the space.
  if (c < size_of(&af->logical_length)) {
    error_stack_t *es = rs_wrap_file_parallel_deallocate(stats, nullptr, nullptr, af->file,
                                                         size_of(&af->logical_length), c);
    if (es != nullptr) return es;
  }
  // The difference may be negative; the unsigned subtraction wraps and the cast turns it back into
  // a signed change. It must be taken before the logical length is overwritten.
  iostat_add_array_truncated(stats, static_cast<int64_t>(c - size_of(&af->logical_length)));
  size_set(&af->logical_length, c);
  return nullptr;
}

// Moves the logical length by a signed number of records, counted from the whole records it holds
// now. Unlike rs_array_file_set_length it does cut data when the new end falls inside it.
error_stack_t *rs_array_file_resize(array_file_t *af, io_stat_t *stats, int64_t delta,
                                    bool allocate) {
  require_open(af);
  if (delta == 0) return nullptr;
  int64_t current = static_cast<int64_t>(size_of(&af->logical_length) / af->record_size);
  // Shrinking by more than exists stops at empty: 5 records with delta -8 give 0, with delta -2
  // give 3.
  int64_t records = delta < 0 && -delta > current ? 0 : current + delta;
  if (delta > 0 && records < current) RS_FAIL("Block delta too large.");
  if (static_cast<uint64_t>(records) > UINT64_MAX / af->record_size)
    RS_FAIL("Block delta too large.");
  uint64_t e = static_cast<uint64_t>(records) * af->record_size;
  int64_t difference = static_cast<int64_t>(e - size_of(&af->logical_length));
  if (e < size_of(&af->logical_length)) {
    // Below the data size the file has to be truncated. Between data size and logical length only
    // unwritten space is given up, and the file layer is asked to release it only when allocate is
    // set; otherwise just the logical length drops.
    if (e < size_of(&af->data_size)) {
      error_stack_t *es = rs_wrap_file_parallel_truncate(stats, nullptr, nullptr, af->file, e);
      if (es != nullptr) return es;
      size_set(&af->data_size, e);
    } else if (allocate) {
      error_stack_t *es = rs_wrap_file_parallel_deallocate(stats, nullptr, nullptr, af->file,
                                                           size_of(&af->logical_length), e);
      if (es != nullptr) return es;
    }
  }
  size_set(&af->logical_length, e);
  iostat_add_array_truncated(stats, difference);
  return nullptr;
}

error_stack_t *rs_array_file_truncate(array_file_t *af, io_stat_t *stats, uint64_t records) {
  require_open(af);
  // Asking for more whole records than the data holds does nothing, so this call never grows the
  // file. It also means the multiplication below cannot overflow. An equal count still goes on,
  // and so cuts a partial last record and any space after it.
  if (size_of(&af->data_size) / af->record_size < records) return nullptr;
  uint64_t e = records * af->record_size;
  error_stack_t *es = rs_wrap_file_parallel_truncate(stats, nullptr, nullptr, af->file, e);
  if (es != nullptr) return es;
  // Both lengths end up equal, so the space past the data that was counted so far is taken out of
  // the statistic. It needs the old lengths and so comes before they are set.
  iostat_add_array_truncated(
      stats, static_cast<int64_t>(size_of(&af->data_size) - size_of(&af->logical_length)));
  size_set(&af->data_size, e);
  size_set(&af->logical_length, e);
  return nullptr;
}

error_stack_t *rs_array_file_write(array_file_t *af, io_stat_t *stats, uint64_t first,
                                   uint64_t count, const void *buffer) {
  require_open(af);
  uint64_t at = io_bounds(af, first, 0, count, 0);
  return write_at(af, stats, at, buffer, count * af->record_size);
}

error_stack_t *rs_array_file_write_partial(array_file_t *af, io_stat_t *stats, uint64_t record,
                                           uint32_t offset, const void *buffer, uint64_t length) {
  require_open(af);
  uint64_t at = io_bounds(af, record, offset, 0, length);
  return write_at(af, stats, at, buffer, length);
}

// Writes the runs one behind the other, each starting at the record after the previous run. It
// stops at the first error, with the earlier runs already written.
error_stack_t *rs_array_file_write_list(array_file_t *af, io_stat_t *stats, uint64_t first,
                                        const array_file_run_t *list, uint64_t n) {
  require_open(af);
  for (uint64_t i = 0; i < n; i++) {
    error_stack_t *es = rs_array_file_write(af, stats, first, list[i].count, list[i].buffer);
    if (es != nullptr) return es;
    first += list[i].count;
  }
  return nullptr;
}

error_stack_t *rs_array_file_read(array_file_t *af, io_stat_t *stats, uint64_t first,
                                  uint64_t count, uint8_t *short_flag, void *buffer) {
  require_open(af);
  if (count != 0 && count > UINT64_MAX / af->record_size) RS_FAIL("Read too large.");
  uint64_t at = io_bounds(af, first, 0, count, 0);
  return read_at(af, stats, at, short_flag, buffer, count * af->record_size);
}

error_stack_t *rs_array_file_read_partial(array_file_t *af, io_stat_t *stats, uint64_t record,
                                          uint32_t offset, uint8_t *short_flag, void *buffer,
                                          uint64_t length) {
  require_open(af);
  uint64_t at = io_bounds(af, record, offset, 0, length);
  return read_at(af, stats, at, short_flag, buffer, length);
}

// Reads consecutive records into separate buffers. Each run gets its own copy of the caller's
// tolerance, because the read overwrites the flag; the result reports a short read in any run that
// was tried.
error_stack_t *rs_array_file_read_list(array_file_t *af, io_stat_t *stats, uint64_t first,
                                       const array_file_run_t *list, uint64_t n,
                                       uint8_t *short_flag) {
  require_open(af);
  uint8_t tolerate = *short_flag;
  uint8_t any = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint8_t flag = tolerate;
    error_stack_t *es = rs_array_file_read(af, stats, first, list[i].count, &flag, list[i].buffer);
    any |= flag;
    if (es != nullptr) {
      *short_flag = any;
      return es;
    }
    // A tolerated short read ends the list early: the rest of that run is zeros, and the buffers
    // of later runs are not touched.
    if (flag && tolerate) break;
    first += list[i].count;
  }
  *short_flag = any;
  return nullptr;
}

// Zeroes whole records inside the logical length. With extend the data size is raised to the end
// of the range; without it, the end reported by the file layer decides whether the data grew.
error_stack_t *rs_array_file_zero(array_file_t *af, io_stat_t *stats, uint64_t first,
                                  uint64_t count, bool extend) {
  require_open(af);
  uint64_t at = io_bounds(af, first, 0, count, 0);
  uint64_t n = count * af->record_size;
  if (n == 0) return nullptr;
  uint64_t written = 0, end = 0;
  error_stack_t *es = rs_wrap_file_parallel_zero(stats, nullptr, nullptr, af->file, at, n, extend,
                                                 &written, &end);
  if (es == nullptr && extend) end = at + n;
  if (uint64_t growth = es == nullptr ? size_raise(&af->data_size, end) : 0) {
    iostat_add_size_change(stats, 1, static_cast<int64_t>(growth));
    iostat_add_array_truncated(stats, -static_cast<int64_t>(growth));
    size_raise(&af->logical_length, end);
  }
  return es;
}

error_stack_t *rs_array_file_punch(array_file_t *af, io_stat_t *stats, uint64_t first, uint64_t count) {
  require_open(af);
  const uint64_t rs = af->record_size;
  const uint64_t records = size_of(&af->data_size) / rs;
  if (records == 0 || first >= records || count == 0) return nullptr;
  // The test above ensures first is below records, so the subtraction cannot wrap, and first +
  // count stays within the file. With 10 records, first 8 and count 5 become count 2: record 9
  // goes through the zero-block path and record 8 is punched whole.
  count = std::min(count, records - first);
  error_stack_t *es = nullptr;
  if (first + count == records) {
    // The last record keeps its bytes; only its zero blocks go.
    es = rs_array_file_punch_zeros(af, stats, records - 1, 1);
    count--;
  }
  if (es == nullptr && count != 0) es = file_parallel_punch_hole(af->file, first * rs, count * rs);
  return es;
}

// Reads each record and punches out its runs of zero blocks. Records that are not a whole number
// of blocks long are left alone without an error, and the count is limited to whole records of the
// data.
error_stack_t *rs_array_file_punch_zeros(array_file_t *af, io_stat_t *stats, uint64_t first, uint64_t count) {
  require_open(af);
  const uint64_t rs = af->record_size;
  const uint64_t block = RS_ARRAY_FILE_PUNCH_BLOCK;
  const uint64_t records = size_of(&af->data_size) / rs;
  if (rs % block != 0 || first >= records) return nullptr;
  count = std::min(count, records - first);
  // The buffer is aligned to 512 bytes because the same read may go through a direct handle, which
  // needs aligned memory.
  void *buffer = mem_aligned_alloc(rs, 512);
  const char *bytes = static_cast<const char *>(buffer);
  error_stack_t *es = nullptr;
  for (uint64_t i = first; i < first + count && es == nullptr; i++) {
    // Short reads must fail here. If they were tolerated, the zeros filled in for unread bytes
    // would look like empty blocks, and real data would be punched out.
    uint8_t flag = 0;
    es = read_at(af, stats, i * rs, &flag, buffer, rs);
    for (uint64_t at = 0; es == nullptr && at < rs;) {
      if (!block_is_filled_with(bytes + at, block, 0)) {
        at += block;
        continue;
      }
      // Neighbouring zero blocks are joined into one call. In a 16384-byte record whose second and
      // third blocks are zero, a single hole of 8192 bytes is punched at offset 4096 of the
      // record.
      uint64_t end = at + block;
      while (end < rs && block_is_filled_with(bytes + end, block, 0)) end += block;
      es = file_parallel_punch_hole(af->file, i * rs + at, end - at);
      at = end;
    }
  }
  mem_aligned_free(buffer);
  return es;
}

// Searches backwards from start for a record with a nonzero byte. *index stays UINT64_MAX if there
// is none or if a read fails, so the returned error has to be checked first.
error_stack_t *rs_array_file_last_nonzero(array_file_t *af, io_stat_t *stats, uint64_t start,
                                          uint64_t *index) {
  require_open(af);
  *index = UINT64_MAX;
  // A start of count - 1 on an empty array wraps to a huge value, which is negative as a signed
  // number; that simply finds nothing.
  if (static_cast<int64_t>(start) < 0) return nullptr;
  uint64_t rs = af->record_size;
  // Records past the data read as zeros: start the search at the last one
  // that holds data.
  uint64_t data_records = (size_of(&af->data_size) + rs - 1) / rs;
  if (data_records == 0) return nullptr;
  if (start > data_records - 1) start = data_records - 1;
  void *buffer = mem_aligned_alloc(rs, 512);
  error_stack_t *es = nullptr;
  // The test compares before it decrements, so the body sees start down to 0 and the unsigned
  // index never wraps inside it.
  for (uint64_t i = start + 1; i-- > 0;) {
    uint8_t flag = 0;
    es = read_at(af, stats, i * rs, &flag, buffer, rs);
    if (es != nullptr) break;
    if (!block_is_filled_with(buffer, rs, 0)) {
      *index = i;
      break;
    }
  }
  mem_aligned_free(buffer);
  return es;
}

error_stack_t *rs_array_file_flush(array_file_t *af) {
  require_open(af);
  return rs_wrap_file_parallel_flush(nullptr, nullptr, nullptr, af->file);
}

error_stack_t *rs_array_file_sync(array_file_t *af, bool sync) {
  require_open(af);
  error_stack_t *es = rs_wrap_file_parallel_flush(nullptr, nullptr, nullptr, af->file);
  // The sync is tried even when the flush failed, and both errors are kept. With sync false this
  // does the same as rs_array_file_flush.
  if (sync) es = es_merge(es, rs_wrap_file_parallel_sync(nullptr, nullptr, nullptr, af->file));
  return es;
}

error_stack_t *rs_array_file_sync_data(array_file_t *af) { return rs_array_file_sync(af, true); }

// Asks the file layer whether the file had to be reconstructed and, if so, switches to a new
// handle on the same path. If that reopen fails the array is left closed, so a caller must not go
// on using it after an error without checking.
error_stack_t *rs_array_file_restore(array_file_t *af, io_stat_t *stats, bool *restored) {
  require_open(af);
  *restored = false;
  int done = 0;
  error_stack_t *es = file_parallel_reopen_reconstructed(af->file, &done);
  if (es != nullptr || !done) return es;
  // The path holds a copy now: reopen it so that later writes reach it.
  es_free(rs_wrap_file_parallel_close(stats, nullptr, nullptr, af->file));
  af->file = nullptr;
  file_parallel_t *file = nullptr;
  es = rs_wrap_file_parallel_open(stats, nullptr, nullptr, &file, rope_str(af->name),
                                  FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED);
  if (es != nullptr) return es;
  af->file = file;
  // The new handle is opened unbuffered rather than direct, so the flag has to follow; otherwise
  // rs_array_file_set_record_size would keep enforcing the 512-byte rule.
  af->direct = 0;
  *restored = true;
  return nullptr;
}

bool rs_array_file_sector_aligned(uint64_t size) { return size % 512 == 0; }
