// rs_disk_bitmap: a large bit array on disk in runs of a fixed number of
// bits.  Run i is record i of the array file "%s.dat": the run's bytes (bit 0
// the most significant bit of byte 0) and their MD5.  The counts file
// "%s_counts.dat" holds every run's set-bit count (u64 little-endian) and
// the MD5 of those bytes, so callers find free or used runs without reading
// them.
//
// Callers may rely on: a run that cannot be read whole is repaired with
// default bits (all set with the fill flag), one that fails its MD5 with
// the bits it holds (a power cut tears a run's write into what the write
// brought and what it left, so each bit is one of the two), both logged; a
// counts file that is missing, short, corrupt or possibly stale is rebuilt
// from the runs at open.  The counts file is marked invalid on disk before
// the first run write after an open or a flush, and written valid again at
// flush and close, so a crash never leaves counts that disagree with the
// runs.  Names that do not fit the 4097-byte file-name buffers are refused.
// REQUIRES: one thread at a time (the owner serialises).
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/store/rs_array_file.h"
#include "lib_quillon_c/store/rs_bitmap.h"
#include "lib_quillon_c/text/array.h"

struct log_t;

enum : uint32_t {
  DISK_BITMAP_MAGIC1 = 0xd699c778u,
  DISK_BITMAP_MAGIC2 = 0x829895d7u,
  DISK_BITMAP_MAGIC1_FREED = 0x29663887u,
  DISK_BITMAP_MAGIC2_FREED = 0x7d676a28u,
  DISK_BITMAP_NAME_BUFFER = 4097,
};

struct disk_bitmap_t {
  uint32_t magic1;
  uint32_t run_bytes;
  uint8_t fill;
  array_file_t *runs;
  file_t *counts;
  array_t *table;        // u64 set-bit count per run
  rope_t *counts_name;
  uint8_t counts_stale;  // the counts file on disk is marked invalid
  uint32_t magic2;
};

error_stack_t *rs_disk_bitmap_open(const char *name, uint64_t run_bits, bool fill, bool direct,
                                   io_stat_t *stats, log_t *log, disk_bitmap_t **bitmap,
                                   bool *created, bool *torn, uint64_t *growth);
error_stack_t *rs_disk_bitmap_close(disk_bitmap_t *bitmap, io_stat_t *stats, log_t *log);
error_stack_t *rs_disk_bitmap_create(const char *name, io_stat_t *stats, log_t *log,
                                     uint64_t *growth);
error_stack_t *rs_disk_bitmap_create_counts(const char *counts_name, io_stat_t *stats, log_t *log);
error_stack_t *rs_disk_bitmap_delete(const char *name);
error_stack_t *rs_disk_bitmap_exists(const char *name, io_stat_t *stats, log_t *log, bool *exists);
error_stack_t *rs_disk_bitmap_rename(const char *old_name, const char *new_name, io_stat_t *stats,
                                     log_t *log, bool must_exist, bool *moved);
error_stack_t *rs_disk_bitmap_read_run(disk_bitmap_t *bitmap, rs_bitmap_t *run, uint64_t index,
                                       io_stat_t *stats, log_t *log, uint64_t *growth);
error_stack_t *rs_disk_bitmap_write_run(disk_bitmap_t *bitmap, const rs_bitmap_t *run,
                                        uint64_t index, io_stat_t *stats);
error_stack_t *rs_disk_bitmap_write_run_extend(disk_bitmap_t *bitmap, const rs_bitmap_t *run,
                                               uint64_t index, io_stat_t *stats, uint64_t *growth);
error_stack_t *rs_disk_bitmap_truncate(disk_bitmap_t *bitmap, uint64_t runs, io_stat_t *stats);
error_stack_t *rs_disk_bitmap_flush(disk_bitmap_t *bitmap, io_stat_t *stats, log_t *log);
error_stack_t *rs_disk_bitmap_sync(disk_bitmap_t *bitmap, io_stat_t *stats, log_t *log);
error_stack_t *rs_disk_bitmap_write_counts(disk_bitmap_t *bitmap, io_stat_t *stats, log_t *log);
uint64_t rs_disk_bitmap_run_count(const disk_bitmap_t *bitmap);
uint64_t rs_disk_bitmap_run_bits(const disk_bitmap_t *bitmap);
uint64_t rs_disk_bitmap_run_set_count(const disk_bitmap_t *bitmap, uint64_t index);
uint64_t rs_disk_bitmap_disk_size(const disk_bitmap_t *bitmap);
uint64_t rs_disk_bitmap_bits_per_record(uint32_t record_size);
void rs_disk_bitmap_check(const disk_bitmap_t *bitmap, uint32_t strength);
