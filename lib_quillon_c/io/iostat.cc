// I/O statistics counters (see iostat.h).
#include "lib_quillon_c/io/iostat.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {

// Keeps I/O counters in a record framed by two magic numbers, which iostat_check tests. The
// iostat_add calls feed the counters, iostat_merge sums one record into another, and the getters
// read single values. This table of member pointers drives init, reset and merge, so a counter
// missing from it would be neither zeroed nor merged. The adding calls take a null record as "no
// statistics wanted" and do nothing. Updates are plain additions without locking, so threads
// sharing a record need their own synchronisation.
uint64_t io_stat_t::*const kCounters[14] = {
    &io_stat_t::opens,        &io_stat_t::reads,         &io_stat_t::read_bytes,
    &io_stat_t::seeks,        &io_stat_t::writes,        &io_stat_t::resize_count,
    &io_stat_t::write_bytes,  &io_stat_t::size_change,   &io_stat_t::alloc_bytes,
    &io_stat_t::alloc_new,    &io_stat_t::alloc_existing, &io_stat_t::unalloc_bytes,
    &io_stat_t::unalloc_count, &io_stat_t::unused_bytes,
};

// Adds bytes always and the operation count only for a non-zero byte count.
void add_counted(io_stat_t *r, uint64_t io_stat_t::*ops, uint64_t count,
                 uint64_t io_stat_t::*bytes_field, uint64_t bytes) {
  if (r == nullptr) return;
  iostat_check(r);
  r->*bytes_field += bytes;
  // A call with count 1 and 0 bytes leaves both counters as they were.
  if (bytes != 0) r->*ops += count;
}

}  // namespace

void iostat_check(const io_stat_t *record) {
  if (record == nullptr) {
    // The assertion handler may return, which is why iostat_free and iostat_reset test for null
    // again after this check.
    RS_FAIL("iostat_check: NULL.");
    return;
  }
  RS_ASSERT(record->magic1 == IOSTAT_MAGIC1, "iostat_check: MAG1");
  RS_ASSERT(record->magic2 == IOSTAT_MAGIC2, "iostat_check: MAG2");
}

void iostat_init(io_stat_t *record) {
  record->magic1 = IOSTAT_MAGIC1;
  for (auto c : kCounters) record->*c = 0;
  record->magic2 = IOSTAT_MAGIC2;
}

io_stat_t *iostat_new(void) {
  io_stat_t *record = (io_stat_t *)mem_alloc(sizeof(io_stat_t));
  // The initialisation sets the magic numbers that every later check relies on, so a record not
  // made here must go through iostat_init before use.
  iostat_init(record);
  return record;
}

void iostat_free(io_stat_t *record) {
  iostat_check(record);
  if (record == nullptr) return;
  // The freed marks replace the live ones before the memory is released, so the record no longer
  // carries the values iostat_check expects.
  record->magic1 = IOSTAT_MAGIC1_FREED;
  record->magic2 = IOSTAT_MAGIC2_FREED;
  mem_free(record);
}

void iostat_reset(io_stat_t *record) {
  iostat_check(record);
  if (record == nullptr) return;
  // Only the counters are cleared; the magic numbers stay, so the record remains usable.
  for (auto c : kCounters) record->*c = 0;
}

void iostat_merge(io_stat_t *into, const io_stat_t *from) {
  if (into == nullptr || from == nullptr) return;
  iostat_check(into);
  iostat_check(from);
  // The source is left unchanged, so merging it twice counts it twice; reset it in between when
  // collecting repeatedly.
  for (auto c : kCounters) into->*c += from->*c;
}

void iostat_add_opens(io_stat_t *record, uint64_t n) {
  if (record == nullptr) return;
  iostat_check(record);
  record->opens += n;
}

void iostat_add_reads(io_stat_t *record, uint64_t count, uint64_t bytes) {
  if (record == nullptr) return;
  iostat_check(record);
  // Unlike the calls built on add_counted, a read of 0 bytes still counts as an operation.
  // iostat_add_writes does the same.
  record->reads += count;
  record->read_bytes += bytes;
}

void iostat_add_seeks(io_stat_t *record, uint64_t n) {
  if (record == nullptr) return;
  iostat_check(record);
  record->seeks += n;
}

void iostat_add_writes(io_stat_t *record, uint64_t count, uint64_t bytes) {
  if (record == nullptr) return;
  iostat_check(record);
  record->writes += count;
  record->write_bytes += bytes;
}

void iostat_add_size_change(io_stat_t *record, uint64_t count, int64_t bytes) {
  // A shrink is passed as a negative number and relies on unsigned wrap-around: adding 4096 and
  // then -100 leaves 3996. A net shrink shows as a huge value in iostat_get_size_change, so cast
  // that to int64_t to read it.
  add_counted(record, &io_stat_t::resize_count, count, &io_stat_t::size_change, (uint64_t)bytes);
}

void iostat_add_alloc_new(io_stat_t *record, uint64_t count, uint64_t bytes) {
  add_counted(record, &io_stat_t::alloc_new, count, &io_stat_t::alloc_bytes, bytes);
}

void iostat_add_alloc_existing(io_stat_t *record, uint64_t count, uint64_t bytes) {
  // Shares alloc_bytes with iostat_add_alloc_new; only the operation counts are separate. One new
  // allocation of 4096 bytes and two existing ones totalling 8192 give alloc_bytes 12288,
  // alloc_new 1 and alloc_existing 2.
  add_counted(record, &io_stat_t::alloc_existing, count, &io_stat_t::alloc_bytes, bytes);
}

void iostat_add_unalloc(io_stat_t *record, uint64_t count, uint64_t bytes) {
  add_counted(record, &io_stat_t::unalloc_count, count, &io_stat_t::unalloc_bytes, bytes);
}

void iostat_add_array_truncated(io_stat_t *record, int64_t bytes) {
  if (record == nullptr) return;
  iostat_check(record);
  // Has no operation count to go with it; a negative value lowers the total through the same
  // wrap-around.
  record->unused_bytes += (uint64_t)bytes;
}

// Metadata operations have no counter of their own and are added to opens.
void iostat_add_metadata(io_stat_t *record, uint64_t n) { iostat_add_opens(record, n); }
void iostat_add_created(io_stat_t *record, uint64_t count, uint64_t bytes) {
  iostat_add_alloc_new(record, count, bytes);
}
void iostat_add_allocated(io_stat_t *record, uint64_t count, uint64_t bytes) {
  iostat_add_alloc_existing(record, count, bytes);
}
void iostat_add_released(io_stat_t *record, uint64_t count, uint64_t bytes) {
  iostat_add_unalloc(record, count, bytes);
}

// The getters neither check the magic numbers nor accept null, unlike the adding calls, so the
// caller must hold a valid record.
uint64_t iostat_get_opens(const io_stat_t *r) { return r->opens; }
uint64_t iostat_get_reads(const io_stat_t *r) { return r->reads; }
uint64_t iostat_get_read_bytes(const io_stat_t *r) { return r->read_bytes; }
uint64_t iostat_get_seeks(const io_stat_t *r) { return r->seeks; }
uint64_t iostat_get_writes(const io_stat_t *r) { return r->writes; }
uint64_t iostat_get_resize_count(const io_stat_t *r) { return r->resize_count; }
uint64_t iostat_get_write_bytes(const io_stat_t *r) { return r->write_bytes; }
uint64_t iostat_get_size_change(const io_stat_t *r) { return r->size_change; }
uint64_t iostat_get_alloc_bytes(const io_stat_t *r) { return r->alloc_bytes; }
uint64_t iostat_get_alloc_new(const io_stat_t *r) { return r->alloc_new; }
uint64_t iostat_get_alloc_existing(const io_stat_t *r) { return r->alloc_existing; }
uint64_t iostat_get_unalloc_bytes(const io_stat_t *r) { return r->unalloc_bytes; }
uint64_t iostat_get_unalloc_count(const io_stat_t *r) { return r->unalloc_count; }
uint64_t iostat_get_unused_bytes(const io_stat_t *r) { return r->unused_bytes; }
