// I/O statistics: 14 counters of file operations (opens and other metadata
// operations, reads, seeks, writes, size changes, space allocation and
// release), kept by the file wrappers and copied into the Vuridodid
// statistics.  Every adder does nothing for a null record.  Byte counts that
// callers may give negative (size changes, unused allocated bytes) are added
// in two's complement, so a later subtraction cancels an earlier addition.
// Not locked: a record shared between threads needs its owner's lock.
#ifndef LIB_QUILLON_C_IOSTAT_H
#define LIB_QUILLON_C_IOSTAT_H

#include <stdint.h>

#define IOSTAT_MAGIC1 0xEED9C232u
#define IOSTAT_MAGIC2 0xEA67E99Au
#define IOSTAT_MAGIC1_FREED 0x11263DCDu
#define IOSTAT_MAGIC2_FREED 0x15981665u

typedef struct io_stat_t {
  uint32_t magic1;
  uint64_t opens;
  uint64_t reads;
  uint64_t read_bytes;
  uint64_t seeks;
  uint64_t writes;
  uint64_t resize_count;
  uint64_t write_bytes;
  uint64_t size_change;
  uint64_t alloc_bytes;
  uint64_t alloc_new;
  uint64_t alloc_existing;
  uint64_t unalloc_bytes;
  uint64_t unalloc_count;
  uint64_t unused_bytes;
  uint32_t magic2;
} io_stat_t;

io_stat_t *iostat_new(void);
void iostat_init(io_stat_t *record);
void iostat_free(io_stat_t *record);
void iostat_reset(io_stat_t *record);
void iostat_merge(io_stat_t *into, const io_stat_t *from);
void iostat_check(const io_stat_t *record);

void iostat_add_opens(io_stat_t *record, uint64_t n);
void iostat_add_reads(io_stat_t *record, uint64_t count, uint64_t bytes);
void iostat_add_seeks(io_stat_t *record, uint64_t n);
void iostat_add_writes(io_stat_t *record, uint64_t count, uint64_t bytes);
void iostat_add_size_change(io_stat_t *record, uint64_t count, int64_t bytes);
void iostat_add_alloc_new(io_stat_t *record, uint64_t count, uint64_t bytes);
void iostat_add_alloc_existing(io_stat_t *record, uint64_t count, uint64_t bytes);
void iostat_add_unalloc(io_stat_t *record, uint64_t count, uint64_t bytes);
void iostat_add_array_truncated(io_stat_t *record, int64_t bytes);

// The names the file wrappers use for the same adders.
void iostat_add_metadata(io_stat_t *record, uint64_t n);                        // opens
void iostat_add_created(io_stat_t *record, uint64_t count, uint64_t bytes);     // alloc_new
void iostat_add_allocated(io_stat_t *record, uint64_t count, uint64_t bytes);   // alloc_existing
void iostat_add_released(io_stat_t *record, uint64_t count, uint64_t bytes);    // unalloc

uint64_t iostat_get_opens(const io_stat_t *record);
uint64_t iostat_get_reads(const io_stat_t *record);
uint64_t iostat_get_read_bytes(const io_stat_t *record);
uint64_t iostat_get_seeks(const io_stat_t *record);
uint64_t iostat_get_writes(const io_stat_t *record);
uint64_t iostat_get_resize_count(const io_stat_t *record);
uint64_t iostat_get_write_bytes(const io_stat_t *record);
uint64_t iostat_get_size_change(const io_stat_t *record);
uint64_t iostat_get_alloc_bytes(const io_stat_t *record);
uint64_t iostat_get_alloc_new(const io_stat_t *record);
uint64_t iostat_get_alloc_existing(const io_stat_t *record);
uint64_t iostat_get_unalloc_bytes(const io_stat_t *record);
uint64_t iostat_get_unalloc_count(const io_stat_t *record);
uint64_t iostat_get_unused_bytes(const io_stat_t *record);

#endif
