// The index disk cache file object (see bp_index_disk_cache.h).
#include "vuridodid/lib/engine/index/bp_index_disk_cache.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/index/bp_index_disk_cache_file_internal.h"
#include "vuridodid/lib/engine/index/bp_index_write_cache.h"

namespace {

// Passed from open_existing to bp_index_disk_cache_open, which takes it as the sign to delete the
// file and go on without one.
const int32_t kCodeCorrupt = 6;
// More records than any index has cycles: a file that long is damage, and
// its valid bits are not allocated.
const uint64_t kMaximumRecords = uint64_t{1} << 26;
// Without the create and truncate flags, which create_file adds, opening an existing file cannot
// make or empty one.
const uint32_t kFlags = FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED;

}  // namespace

// The file is a row of slots of record_size bytes: the header in slot 0 and the record of cycle k
// in slot k + 1. It exists only while records are pending: the first save creates it and consuming
// the last valid record deletes it.
struct bp_index_disk_cache_t {
  uint32_t magic1;
  const bp_settings_t *settings;
  bp_statistics_t *statistics;
  // Guards the fields below. The static helpers that read or change them expect it held, except
  // while the object is opened or destroyed.
  mutex_t *mutex;
  std::string path;
  // Bytes in the file with its header slot. Changes to it are passed on to BP_STAT_DISK through
  // add_disk, so the two have to move together.
  uint64_t file_size;
  file_t *file;
  uint32_t format, record_size, capacity, record_count;
  // Which records are still to be consumed. This lives in memory only. The vector may be longer
  // than record_count, because it grows by doubling, or shorter, because gap records set no bit.
  std::vector<bool> valid;
  // Equals the number of set bits; set_valid and clear_valid change both together. At zero
  // drop_file_if_done deletes the file.
  int32_t valid_count;
  bool name_owed;  // the file was made: its directory is synced at the close
  uint32_t magic2;
};

// A run of records read at once: slot i stands for cycle first + i. It has no mutex of its own, so
// its user must keep other threads away.
struct bp_index_disk_cache_buffer_t {
  uint32_t magic1;
  uint32_t capacity, record_size, format, slots;
  int64_t first;
  std::vector<bool> valid;
  std::vector<uint8_t> data;
  uint32_t magic2;
};

// Disk cache cycle.

void bp_disk_cache_cycle_create(bp_disk_cache_cycle_t *r, uint32_t order) {
  // Overwrites the record without freeing anything, so one that still owns arrays must go through
  // bp_disk_cache_cycle_finalise first.
  RS_ASSERT(r != nullptr, "Index disk cache cycle is NULL.");
  *r = bp_disk_cache_cycle_t{BP_DISK_CACHE_CYCLE_MAGIC1, order, nullptr, 0, nullptr, 0, BP_DISK_CACHE_CYCLE_MAGIC2};
}

void bp_disk_cache_cycle_check(const bp_disk_cache_cycle_t *r) {
  RS_ASSERT(r != nullptr, "Index disk cache cycle is NULL.");
  RS_ASSERT(r->magic1 == BP_DISK_CACHE_CYCLE_MAGIC1, "Index disk cache cycle mag1.");
  RS_ASSERT(r->added != nullptr || r->added_count == 0, "Index disk cache cycle new entry array is inconsistent.");
  RS_ASSERT(r->deleted != nullptr || r->deleted_count == 0,
            "Index disk cache cycle deleted entry array is inconsistent.");
  RS_ASSERT(r->magic2 == BP_DISK_CACHE_CYCLE_MAGIC2, "Index disk cache cycle mag2.");
}

void bp_disk_cache_cycle_finalise(bp_disk_cache_cycle_t *r) {
  bp_disk_cache_cycle_check(r);
  // Both arrays belong to the record, and deleting a null one does nothing. The new magic values
  // make a later use, or a second finalise, fail the check.
  delete[] r->added;
  delete[] r->deleted;
  *r = bp_disk_cache_cycle_t{0x2D4E24C2u, 0, nullptr, 0, nullptr, 0, 0x1E5A1BDDu};
}

uint64_t bp_disk_cache_cycle_get_count(const bp_disk_cache_cycle_t *r) {
  bp_disk_cache_cycle_check(r);
  return r->added_count + r->deleted_count;
}

namespace {

bp_cycle_entry_t *copy_entries(const std::vector<bp_cycle_entry_t> &from) {
  // Null for no entries agrees with bp_disk_cache_cycle_check, which allows a null array only with
  // a count of 0. Otherwise the caller owns the copy and frees it with delete[].
  if (from.empty()) return nullptr;
  bp_cycle_entry_t *to = new bp_cycle_entry_t[from.size()];
  memcpy(to, from.data(), from.size() * sizeof(bp_cycle_entry_t));
  return to;
}

// Decodes one record into a created disk cache cycle; a record that is not
// whole or holds what the cycle cannot is dropped with its warning.
void parse_record(log_t *log, const uint8_t *bytes, uint64_t length, const bp_index_disk_cache_header_t &h,
                  uint32_t cycle, const bp_index_disk_cache_cycle_t &x, bp_disk_cache_cycle_t *out) {
  // What the cycle itself says about its prefixes and clusters. A record that does not fit is
  // refused, even if its bytes are whole.
  bp_index_disk_cache_expect_t expect{cycle, x.mask_bits, x.mask, x.highest_cluster};
  bp_index_disk_cache_record_t r;
  if (bp_index_disk_cache_decode_record(bytes, length, h, expect, &r) != BP_INDEX_DISK_CACHE_GOOD) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index disk cache cycle %u is corrupt.", cycle);
    // The record stays empty as created, with both counts 0, so the caller goes on as if no
    // changes were pending and gets no error.
    return;
  }
  out->added = copy_entries(r.added);
  out->added_count = r.added.size();
  out->deleted = copy_entries(r.deleted);
  out->deleted_count = r.deleted.size();
}

void add_disk(bp_index_disk_cache_t *c, log_t *log, int64_t delta) {
  if (c->statistics != nullptr && delta != 0) bp_statistics_add(c->statistics, log, BP_STAT_DISK, delta);
}

void set_valid(bp_index_disk_cache_t *c, uint32_t k) {
  RS_ASSERT(c->file != nullptr, "Index cache file is not open.");
  if (k >= c->valid.size()) {
    // Grows by doubling, so saving cycles in ascending order does not resize each time. With 100
    // bits and k = 250 the size goes 100, 200, 400; an empty vector starts at k + 1.
    uint64_t size = c->valid.empty() ? uint64_t{k} + 1 : c->valid.size();
    while (size <= k) size *= 2;
    c->valid.resize(size, false);
  }
  // Saving the same cycle again must not count twice, or the count would never get back to zero
  // and the file would stay.
  if (!c->valid[k]) {
    c->valid[k] = true;
    c->valid_count++;
  }
}

// Gap records written before a failed save can lie past the bits.
bool is_valid(const bp_index_disk_cache_t *c, uint64_t k) { return k < c->valid.size() && c->valid[k]; }

void clear_valid(bp_index_disk_cache_t *c, uint32_t k) {
  // Closing the file has already emptied the bits, and a cycle without a set bit must not lower
  // the count.
  if (c->file == nullptr || !is_valid(c, k)) return;
  c->valid[k] = false;
  c->valid_count--;
}

// Closes without a sync: the callers either sync first or delete the file.
error_stack_t *close_file(bp_index_disk_cache_t *c, log_t *log) {
  RS_ASSERT(c->file != nullptr, "Index disk cache file is already closed.");
  error_stack_t *e = bp_file_close(c->file, log, true);
  // Forgotten even when closing failed, so the handle is not used again. file_size is left alone,
  // because the callers still need it to correct the disk statistic.
  c->file = nullptr;
  c->record_size = c->capacity = c->record_count = 0;
  c->valid.clear();
  c->valid_count = 0;
  return e;
}

error_stack_t *delete_file(bp_index_disk_cache_t *c, log_t *log) {
  RS_ASSERT(c->file == nullptr, "Index disk cache file is open.");
  // Back after a power cut, its consumed records would be merged again.
  return bp_file_delete_synced(c->statistics, log, true, c->path.c_str());
}

// The last valid record was consumed: the file goes.
error_stack_t *drop_file_if_done(bp_index_disk_cache_t *c, log_t *log) {
  // Called after records were consumed. Any valid record left, or no open file, makes this a
  // no-op.
  if (c->file == nullptr || c->valid_count != 0) return nullptr;
  error_stack_t *e = close_file(c, log);
  if (e == nullptr) e = delete_file(c, log);
  add_disk(c, log, -static_cast<int64_t>(c->file_size));
  c->file_size = 0;
  return e;
}

error_stack_t *create_file(bp_index_disk_cache_t *c, log_t *log) {
  uint32_t capacity = bp_index_write_cache_max_capacity(c->settings);
  // The header must fit its slot: a smaller write cache gets a bigger record.
  uint32_t least = (BP_INDEX_DISK_CACHE_HEADER - BP_INDEX_DISK_CACHE_RECORD_HEAD + 11) / 12;
  // The minimum is rounded up to whole units of 12 bytes: if the header were 25 bytes longer than
  // the record head, (25 + 11) / 12 gives 3 units, or 36 bytes.
  if (capacity < least) capacity = least;
  // The capacity goes into the header and holds as long as the file does, even if the settings
  // would give another one later.
  bp_index_disk_cache_header_t h{BP_INDEX_DISK_CACHE_FORMAT, bp_index_disk_cache_record_size(capacity), capacity};
  error_stack_t *e =
      bp_file_create(c->statistics, log, true, c->path.c_str(), kFlags | FILE_CREATE | FILE_TRUNC, &c->file);
  if (e != nullptr) return e;
  c->name_owed = true;
  c->format = h.format;
  c->record_size = h.record_size;
  c->capacity = h.capacity;
  c->record_count = 0;
  c->valid.clear();
  c->valid_count = 0;
  // The header takes a full slot, zero-filled behind its own bytes, so record offsets are plain
  // multiples of the record size.
  std::vector<uint8_t> slot(h.record_size);
  bp_index_disk_cache_encode_header(h, slot.data());
  e = bp_file_write(c->statistics, log, true, c->file, slot.data(), slot.size());
  if (e != nullptr) {
    // What was written may stay on disk; the next attempt opens the file with the truncate flag
    // and starts afresh.
    es_free(close_file(c, log));
    return e;
  }
  add_disk(c, log, h.record_size);
  c->file_size = h.record_size;
  return nullptr;
}

error_stack_t *write_record(bp_index_disk_cache_t *c, log_t *log, uint32_t k, const bp_cycle_entry_t *added,
                            uint32_t n, const bp_cycle_entry_t *deleted, uint32_t d) {
  if (c->file == nullptr) return es_new(ES_CODE_VD_INTERNAL, "Cache file is not open.");
  // Added in 64 bits, so two large counts cannot wrap and slip under the capacity. Callers ask
  // bp_index_disk_cache_can_hold beforehand.
  RS_ASSERT(uint64_t{n} + d <= c->capacity, "Too many entries in cycle.");
  RS_ASSERT(added != nullptr || n == 0, "New array is NULL.");
  RS_ASSERT(deleted != nullptr || d == 0, "Deleted array is NULL.");
  bp_index_disk_cache_record_t r;
  r.cycle = k;
  r.added.assign(added, added + n);
  r.deleted.assign(deleted, deleted + d);
  // The whole slot is written however few entries there are, so nothing of an older, longer record
  // remains behind the new one.
  std::vector<uint8_t> bytes(c->record_size);
  RS_ASSERT(bp_index_disk_cache_encode_record(r, c->record_size, bytes.data()), "Bad cycle size.");
  // Slot 0 is the header, hence k + 1: with records of 4096 bytes cycle 0 starts at 4096 and cycle
  // 2 at 12288. The product is formed in 64 bits, as it can pass 4 GiB.
  error_stack_t *e = bp_file_seek(c->statistics, log, true, c->file,
                                  static_cast<int64_t>((uint64_t{k} + 1) * c->record_size), SEEK_SET);
  if (e == nullptr) e = bp_file_write(c->statistics, log, true, c->file, bytes.data(), bytes.size());
  if (e != nullptr) return e;
  if (k >= c->record_count) {
    uint64_t grown = (uint64_t{c->record_count} + 1 - k) * c->record_size;
    c->file_size += grown;
    add_disk(c, log, static_cast<int64_t>(grown));
    c->record_count = k + 1;
  }
  return nullptr;
}

// Reads count records from cycle first into out (count * R bytes, zeroed);
// a short read leaves zeros, which no record digest matches.
error_stack_t *read_records(bp_index_disk_cache_t *c, log_t *log, uint32_t first, uint64_t count, uint8_t *out) {
  uint64_t length = count * c->record_size;
  memset(out, 0, length);
  error_stack_t *e = bp_file_seek(c->statistics, log, true, c->file,
                                  static_cast<int64_t>((uint64_t{first} + 1) * c->record_size), SEEK_SET);
  uint64_t got = 0;
  if (e == nullptr) e = bp_file_read(c->statistics, log, true, c->file, out, length, &got);
  if (e != nullptr) return e;
  // Not an error: the missing part stays zero, and parse_record later drops the records it
  // touches, each with its own warning.
  if (got < length) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Index disk cache cycle %u is shorter than expected.",
           static_cast<uint32_t>(got / c->record_size));
  }
  return nullptr;
}

bp_index_disk_cache_header_t header_of(const bp_index_disk_cache_t *c) {
  return bp_index_disk_cache_header_t{c->format, c->record_size, c->capacity};
}

// Opens the existing file; code 6 for a header that is not whole.
error_stack_t *open_existing(bp_index_disk_cache_t *c, log_t *log) {
  // After an error the file may still be open; bp_index_disk_cache_open closes it.
  error_stack_t *e = bp_file_create(c->statistics, log, true, c->path.c_str(), kFlags, &c->file);
  if (e != nullptr) return e;
  uint64_t size = 0;
  e = file_length(c->file, &size);
  if (e != nullptr) return bp_error_map_rs_code(e, true);
  c->file_size = size;
  uint8_t head[BP_INDEX_DISK_CACHE_HEADER];
  uint64_t got = 0;
  e = bp_file_read(c->statistics, log, true, c->file, head, sizeof head, &got);
  if (e != nullptr) return e;
  bp_index_disk_cache_header_t h;
  switch (bp_index_disk_cache_decode_header(head, got, &h)) {
    case BP_INDEX_DISK_CACHE_GOOD:
      break;
    case BP_INDEX_DISK_CACHE_UNKNOWN_FORMAT:
      // Not treated as damage: this code differs from kCodeCorrupt, so the open fails and the file
      // stays for a program that can read it.
      e = es_new(ES_CODE_VD_VERSION_TOO_NEW, "Unknown index disk cache file format.");
      es_add(e, "You need a newer version of this program to read this Vuridodid.");
      return e;
    default:
      return es_new(kCodeCorrupt, "The index disk cache is corrupt. Fixed.");
  }
  // The header slot is longer than the header, and the division rounds down, so it is not counted
  // as a record. With a header of 100 and records of 1000 bytes, a file of 3000 gives 2900 / 1000
  // = 2.
  uint64_t records = size < BP_INDEX_DISK_CACHE_HEADER ? 0 : (size - BP_INDEX_DISK_CACHE_HEADER) / h.record_size;
  if (records > kMaximumRecords) return es_new(kCodeCorrupt, "The index disk cache is corrupt. Fixed.");
  c->format = h.format;
  c->record_size = h.record_size;
  c->capacity = h.capacity;
  c->record_count = static_cast<uint32_t>(records);
  // The file does not say which records were consumed, so after an open every one counts as
  // pending, gap records included; those decode to no entries.
  c->valid.assign(records, true);
  c->valid_count = static_cast<int32_t>(records);
  return nullptr;
}

// The file must be closed and the mutex free by now. The changed magic values let a later
// bp_index_disk_cache_check notice a stale pointer while the memory is not reused.
void free_cache(bp_index_disk_cache_t *c) {
  c->magic1 = 0x1F4E47F9u;
  c->magic2 = 0x201DFA7Bu;
  rs_mutex_destroy(c->mutex);
  delete c;
}

}  // namespace

void bp_index_disk_cache_check(const bp_index_disk_cache_t *c) {
  RS_ASSERT(c != nullptr, "Index disk cache is NULL.");
  RS_ASSERT(c->magic1 == BP_INDEX_DISK_CACHE_MAGIC1, "Index disk cache mag1.");
  RS_ASSERT(c->magic2 == BP_INDEX_DISK_CACHE_MAGIC2, "Index disk cache mag2.");
}

error_stack_t *bp_index_disk_cache_open(const bp_settings_t *settings, bp_statistics_t *statistics, log_t *log,
                                        const char *directory, bp_index_disk_cache_t **cache) {
  *cache = nullptr;
  bp_index_disk_cache_t *c = new bp_index_disk_cache_t{};
  error_stack_t *e = bp_mutex_create(log, &c->mutex, 17, "index disk cache mutex");
  if (e != nullptr) {
    delete c;
    return e;
  }
  c->magic1 = BP_INDEX_DISK_CACHE_MAGIC1;
  c->magic2 = BP_INDEX_DISK_CACHE_MAGIC2;
  c->settings = settings;
  c->statistics = statistics;
  // Joined as they are, so directory must end with its separator.
  c->path = std::string(directory) + "index_cache.dat";
  c->format = BP_INDEX_DISK_CACHE_FORMAT;
  int exists = 0;
  e = bp_file_exists(statistics, log, true, c->path.c_str(), &exists);
  // No file is the normal state of an empty cache: c->file stays null and the first save creates
  // one.
  if (e == nullptr && exists) e = open_existing(c, log);
  if (e != nullptr && es_get_code(e) == kCodeCorrupt) {
    // A header that is not whole drops every pending record; the cycles
    // keep what the index data file holds.
    if (c->file != nullptr) es_free(close_file(c, log));
    if (log != nullptr) log_errstack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, e);
    es_free(e);
    // Replaces the corruption error, so the caller gets an empty cache and success unless the
    // deletion itself fails.
    e = delete_file(c, log);
    add_disk(c, log, -static_cast<int64_t>(c->file_size));
    c->file_size = 0;
  }
  if (e != nullptr) {
    if (c->file != nullptr) es_free(close_file(c, log));
    free_cache(c);
    return e;
  }
  *cache = c;
  return nullptr;
}

// Frees the cache whether or not an error is returned, and returns the first error. The file stays
// on disk with its records for the next open.
error_stack_t *bp_index_disk_cache_destroy(bp_index_disk_cache_t *c, log_t *log) {
  bp_index_disk_cache_check(c);
  error_stack_t *e = nullptr;
  if (c->file != nullptr) {
    // The cycles on disk lack what the records hold: make them durable.
    e = bp_file_sync(log, true, c->file);
    // A sync of the file alone does not make its name durable, so a file made by this object also
    // needs its directory synced.
    if (e == nullptr && c->name_owed) e = bp_dir_sync_parent(c->statistics, log, true, c->path.c_str());
    error_stack_t *closed = close_file(c, log);
    if (e == nullptr) {
      e = closed;
    } else {
      es_free(closed);
    }
  }
  free_cache(c);
  return e;
}

bool bp_index_disk_cache_is_empty(bp_index_disk_cache_t *c) {
  bp_index_disk_cache_check(c);
  rs_mutex_guard g(c->mutex);
  return c->file == nullptr || c->valid_count == 0;
}

uint64_t bp_index_disk_cache_get_file_size(bp_index_disk_cache_t *c) {
  bp_index_disk_cache_check(c);
  rs_mutex_guard g(c->mutex);
  return c->file_size;
}

bool bp_index_disk_cache_can_hold(bp_index_disk_cache_t *c, uint64_t entries) {
  bp_index_disk_cache_check(c);
  rs_mutex_guard g(c->mutex);
  // An open file keeps the capacity it was made with, which may differ from what the settings give
  // now; they decide only while there is no file.
  if (c->file != nullptr) return c->capacity >= entries;
  return bp_index_write_cache_max_capacity(c->settings) >= entries;
}

error_stack_t *bp_index_disk_cache_save_write_cache(bp_index_disk_cache_t *c, log_t *log, uint32_t k,
                                                    const bp_index_write_cache_t *w) {
  bp_index_disk_cache_check(c);
  rs_mutex_guard g(c->mutex);
  uint32_t n = bp_index_write_cache_get_new_count(w), d = bp_index_write_cache_get_deleted_count(w);
  // Nothing to save and no older record to replace, so no file is created and none is lengthened.
  if (k >= c->record_count && n == 0 && d == 0) {
    clear_valid(c, k);
    return nullptr;
  }
  error_stack_t *e = nullptr;
  if (c->file == nullptr) {
    e = create_file(c, log);
    if (e != nullptr) return e;
  }
  while (e == nullptr && c->record_count < k) e = write_record(c, log, c->record_count, nullptr, 0, nullptr, 0);
  // The loop above fills the gap with empty records, so record k follows directly on the last one.
  // With 3 records and k = 5 it writes records 3 and 4, then 5 comes here; only 5 gets a valid
  // bit.
  if (e == nullptr) {
    e = write_record(c, log, k, bp_index_write_cache_get_new(w), n, bp_index_write_cache_get_deleted(w), d);
  }
  if (e != nullptr) return e;
  // Set only after the write succeeded, so a failed save does not mark a new record as pending.
  set_valid(c, k);
  return nullptr;
}

error_stack_t *bp_index_disk_cache_load_cycle(bp_index_disk_cache_t *c, log_t *log, uint32_t k,
                                              const bp_index_disk_cache_cycle_t &expect, bool keep,
                                              bp_disk_cache_cycle_t *record) {
  bp_index_disk_cache_check(c);
  rs_mutex_guard g(c->mutex);
  // Created before the early returns, so on success the caller has a record it must finalise,
  // possibly an empty one. After a failed read it is finalised already.
  bp_disk_cache_cycle_create(record, c->format == 1 ? 1 : 0);
  if (k >= c->record_count || c->file == nullptr || !is_valid(c, k)) return nullptr;
  std::vector<uint8_t> bytes(c->record_size);
  error_stack_t *e = read_records(c, log, k, 1, bytes.data());
  if (e != nullptr) {
    bp_disk_cache_cycle_finalise(record);
    return e;
  }
  parse_record(log, bytes.data(), bytes.size(), header_of(c), k, expect, record);
  // With keep the record stays pending and can be loaded again. Without it this load consumes the
  // record, and if it was the last one the file is deleted.
  if (keep) return nullptr;
  clear_valid(c, k);
  return drop_file_if_done(c, log);
}

error_stack_t *bp_index_disk_cache_retire_cycle(bp_index_disk_cache_t *c, log_t *log, uint32_t k) {
  bp_index_disk_cache_check(c);
  rs_mutex_guard g(c->mutex);
  // A record that is not pending needs no emptying. One that is keeps its valid bit, so the
  // emptied record is consumed later by a normal load.
  if (k >= c->record_count || c->file == nullptr || !is_valid(c, k)) return nullptr;
  // Emptied on disk, not consumed: consumption lives in memory only, so a
  // replay over the newer cycle would bring back what was deleted since;
  // and the file is not deleted, since the cycle write may not be durable
  // yet while a deletion would be.
  return write_record(c, log, k, nullptr, 0, nullptr, 0);
}

bp_index_disk_cache_buffer_t *bp_index_disk_cache_buffer_create(const bp_settings_t *settings, uint32_t slots) {
  bp_index_disk_cache_buffer_t *b = new bp_index_disk_cache_buffer_t{};
  b->magic1 = BP_INDEX_DISK_CACHE_BUFFER_MAGIC1;
  b->magic2 = BP_INDEX_DISK_CACHE_BUFFER_MAGIC2;
  b->capacity = bp_index_write_cache_max_capacity(settings);
  b->record_size = bp_index_disk_cache_record_size(b->capacity);
  b->format = BP_INDEX_DISK_CACHE_FORMAT;
  b->slots = slots;
  // No run has been read yet; bp_index_disk_cache_buffer_load_cycle gives empty records until
  // bp_index_disk_cache_read_buffer sets this.
  b->first = -1;
  b->valid.assign(slots, false);
  b->data.resize(uint64_t{slots} * b->record_size);
  return b;
}

void bp_index_disk_cache_buffer_check(const bp_index_disk_cache_buffer_t *b) {
  RS_ASSERT(b != nullptr, "Index disk cache buffer is NULL.");
  RS_ASSERT(b->magic1 == BP_INDEX_DISK_CACHE_BUFFER_MAGIC1, "Index disk cache buffer buffer magic 1.");
  RS_ASSERT(b->magic2 == BP_INDEX_DISK_CACHE_BUFFER_MAGIC2, "Index disk cache buffer magic 2.");
  RS_ASSERT(b->data.size() == uint64_t{b->slots} * b->record_size, "Index disk cache buffer has no buffer.");
}

void bp_index_disk_cache_buffer_destroy(bp_index_disk_cache_buffer_t *b) {
  bp_index_disk_cache_buffer_check(b);
  b->magic1 = 0x29E0FFA8u;
  b->magic2 = 0x1D6257C0u;
  delete b;
}

error_stack_t *bp_index_disk_cache_read_buffer(bp_index_disk_cache_t *c, log_t *log, uint32_t first, uint32_t count,
                                               bp_index_disk_cache_buffer_t *b) {
  bp_index_disk_cache_check(c);
  bp_index_disk_cache_buffer_check(b);
  RS_ASSERT(count <= b->slots, "Too many cycles to read.");
  rs_mutex_guard g(c->mutex);
  // The buffer was sized from the settings, but the file may have been made with another capacity.
  // The slots must have the file's record size, since records are read straight into them.
  if (c->file != nullptr && c->record_size != b->record_size) {
    b->record_size = c->record_size;
    b->data.assign(uint64_t{b->slots} * b->record_size, 0);
  }
  if (c->file != nullptr) {
    b->capacity = c->capacity;
    b->format = c->format;
  }
  // Set, with all bits cleared, before the early return, so slots without a record load as empty
  // and nothing from the last run shows through.
  b->first = first;
  b->valid.assign(b->slots, false);
  std::fill(b->data.begin(), b->data.end(), 0);
  if (c->file == nullptr || count == 0 || first >= c->record_count) return nullptr;
  // Finds the span from the first to the last pending record, to read it in one go. With first =
  // 10, count = 6 and cycles 12 and 14 pending, low is 2 and high is 4: three records are read
  // into slots 2 to 4, and slot 3 is ignored for want of its bit.
  int64_t low = -1, high = -1;
  for (uint32_t i = 0; i < count && uint64_t{first} + i < c->record_count; i++) {
    if (!is_valid(c, uint64_t{first} + i)) continue;
    b->valid[i] = true;
    if (low < 0) low = i;
    high = i;
  }
  if (low < 0) return nullptr;
  error_stack_t *e = read_records(c, log, first + static_cast<uint32_t>(low), static_cast<uint64_t>(high - low + 1),
                                  b->data.data() + static_cast<uint64_t>(low) * b->record_size);
  // The cache's bits are still set here, so after a failed read the records remain pending.
  if (e != nullptr) return e;
  for (int64_t i = low; i <= high; i++) {
    // Consumed as soon as they are in the buffer. Reading another run into the buffer overwrites
    // them, so the caller must take what it needs before that.
    if (b->valid[i]) clear_valid(c, first + static_cast<uint32_t>(i));
  }
  return drop_file_if_done(c, log);
}

void bp_index_disk_cache_buffer_load_cycle(bp_index_disk_cache_buffer_t *b, log_t *log, uint32_t slot,
                                           const bp_index_disk_cache_cycle_t &expect, bp_disk_cache_cycle_t *record) {
  bp_index_disk_cache_buffer_check(b);
  if (slot >= b->slots) {
    RS_FAIL("Request for index disk cache cycle at index %u, but buffer only has room for %u.", slot, b->slots);
  }
  bp_disk_cache_cycle_create(record, b->format == 1 ? 1 : 0);
  // The slot is not used up by a load; the same one may be loaded again until the next run is
  // read.
  if (b->first < 0 || !b->valid[slot]) return;
  bp_index_disk_cache_header_t h{b->format, b->record_size, b->capacity};
  // The cycle number is worked out from the slot and checked against the record. With first = 10,
  // slot 4 must hold the record of cycle 14.
  parse_record(log, b->data.data() + uint64_t{slot} * b->record_size, b->record_size, h,
               static_cast<uint32_t>(b->first) + slot, expect, record);
}
