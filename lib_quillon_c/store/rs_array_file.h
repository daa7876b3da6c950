// rs_array_file: one file of fixed-size records and nothing else (no
// header, no checksum); record i lies at byte i x record size.  The lowest
// on-disk layer of the storage structures.
//
// Two lengths: the data size (bytes on disk) and the logical length (how far
// the array reaches for I/O, never below the data size while open); bytes
// between them read as zeros.  I/O beyond the logical length, I/O on a
// closed file and other misuse are assertions.  A short read inside the data
// is error -1 "Short read." unless the caller tolerates it (then zeros and
// the short flag).  A crash can leave a partial last record;
// rs_array_file_drop_torn_record cuts it off.
//
// REQUIRES: one thread at a time on one array file.  Every failure of the
// file layer comes back as its error stack; close returns the sync's error.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file_parallel.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/text/rope.h"

struct log_t;

enum : uint32_t {
  ARRAY_FILE_MAGIC1 = 0xc7957eacu,
  ARRAY_FILE_MAGIC2 = 0xab8a7bebu,
  ARRAY_FILE_MAGIC1_FREED = 0x386a8153u,
  ARRAY_FILE_MAGIC2_FREED = 0x54758414u,
};

struct array_file_t {
  uint32_t magic1;
  uint32_t record_size;
  rope_t *name;
  file_parallel_t *file;  // null while closed
  uint64_t data_size;
  uint64_t logical_length;
  uint8_t direct;
  uint32_t magic2;
};

// One run of a list I/O: a buffer of count records.
struct array_file_run_t {
  void *buffer;
  uint64_t count;
};

error_stack_t *rs_array_file_new(const char *name, uint32_t record_size, bool direct,
                                 bool open_now, io_stat_t *stats, array_file_t **out);
error_stack_t *rs_array_file_free(array_file_t *af, io_stat_t *stats, log_t *log);
error_stack_t *rs_array_file_create(io_stat_t *stats, const char *name, uint32_t record_size,
                                    uint64_t record_count);
error_stack_t *rs_array_file_open(array_file_t *af, io_stat_t *stats, bool direct);
error_stack_t *rs_array_file_close(array_file_t *af, io_stat_t *stats, log_t *log);
error_stack_t *rs_array_file_exists(array_file_t *af, io_stat_t *stats, bool *exists);
error_stack_t *rs_array_file_delete(array_file_t *af);

uint32_t rs_array_file_record_size(const array_file_t *af);
void rs_array_file_set_record_size(array_file_t *af, uint32_t size);
rope_t *rs_array_file_name(const array_file_t *af);  // a copy; the caller frees it
bool rs_array_file_is_open(const array_file_t *af);
uint64_t rs_array_file_data_bytes(const array_file_t *af);
uint64_t rs_array_file_logical_bytes(const array_file_t *af);
void rs_array_file_count(const array_file_t *af, uint64_t *records, uint64_t *bytes);
void rs_array_file_logical_count(const array_file_t *af, uint64_t *records, uint64_t *bytes);
error_stack_t *rs_array_file_count_on_disk(array_file_t *af, uint64_t *records);
error_stack_t *rs_array_file_refresh_count(array_file_t *af, uint64_t *records, bool *complete);
error_stack_t *rs_array_file_drop_torn_record(array_file_t *af, io_stat_t *stats, bool *dropped,
                                              uint64_t *old_size);

error_stack_t *rs_array_file_set_length(array_file_t *af, io_stat_t *stats, uint64_t records);
error_stack_t *rs_array_file_resize(array_file_t *af, io_stat_t *stats, int64_t delta,
                                    bool allocate);
error_stack_t *rs_array_file_truncate(array_file_t *af, io_stat_t *stats, uint64_t records);

error_stack_t *rs_array_file_write(array_file_t *af, io_stat_t *stats, uint64_t first,
                                   uint64_t count, const void *buffer);
error_stack_t *rs_array_file_write_partial(array_file_t *af, io_stat_t *stats, uint64_t record,
                                           uint32_t offset, const void *buffer, uint64_t length);
error_stack_t *rs_array_file_write_list(array_file_t *af, io_stat_t *stats, uint64_t first,
                                        const array_file_run_t *list, uint64_t n);
// *short_flag on entry: tolerate a short read; on return: one happened.
error_stack_t *rs_array_file_read(array_file_t *af, io_stat_t *stats, uint64_t first,
                                  uint64_t count, uint8_t *short_flag, void *buffer);
error_stack_t *rs_array_file_read_partial(array_file_t *af, io_stat_t *stats, uint64_t record,
                                          uint32_t offset, uint8_t *short_flag, void *buffer,
                                          uint64_t length);
error_stack_t *rs_array_file_read_list(array_file_t *af, io_stat_t *stats, uint64_t first,
                                       const array_file_run_t *list, uint64_t n,
                                       uint8_t *short_flag);
error_stack_t *rs_array_file_zero(array_file_t *af, io_stat_t *stats, uint64_t first,
                                  uint64_t count, bool extend);
// Gives the space of the records back to the file system (they read as
// zeros); the length stays, and so do the file's last record's bytes (only
// its zero blocks go), so the count an open finds is unchanged. Nothing
// where the file system cannot.
error_stack_t *rs_array_file_punch(array_file_t *af, io_stat_t *stats, uint64_t first, uint64_t count);
// Gives back the file system blocks of the records that hold only zeros.
// The bytes read the same after, so it is safe at any moment no write to
// these records runs. Only for records a whole number of blocks long.
#define RS_ARRAY_FILE_PUNCH_BLOCK 4096
error_stack_t *rs_array_file_punch_zeros(array_file_t *af, io_stat_t *stats, uint64_t first, uint64_t count);
error_stack_t *rs_array_file_last_nonzero(array_file_t *af, io_stat_t *stats, uint64_t start,
                                          uint64_t *index);

error_stack_t *rs_array_file_flush(array_file_t *af);
error_stack_t *rs_array_file_sync(array_file_t *af, bool sync);
error_stack_t *rs_array_file_sync_data(array_file_t *af);
error_stack_t *rs_array_file_restore(array_file_t *af, io_stat_t *stats, bool *restored);
bool rs_array_file_sector_aligned(uint64_t size);
void rs_array_file_check(const array_file_t *af);
