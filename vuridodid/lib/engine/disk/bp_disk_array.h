// bp_disk_array: the engine's one way to its disk arrays and buffered disk
// arrays (header log and its index, index and cycles, journals). Each
// wrapper calls one storage operation and, the same way everywhere: counts
// the call's I/O in the Vuridodid statistics (a fresh record per call,
// added also when the call failed; none given: nothing counted); maps the
// storage code to an engine code, 50007 (no space) to 10014, 50010 (no
// memory) to 10009, any other to 10007; and, where a failure must be
// traceable, appends "Internal reference #...." after the storage texts.
//
// Callers may rely on: the outputs named "grown" are the call's size change
// in bytes (also after a failure), for the caller to add to BP_STAT_DISK;
// other outputs hold 0 or null after an error. The wrappers take no lock of
// their own (the storage layer's rules hold); each call's record is private
// to the call and the statistics add is thread-safe.
#pragma once

#include <cstdint>

struct bp_statistics_t;
struct buffered_disk_array_run_t;
struct buffered_disk_array_t;
struct disk_array_buffer_t;
struct disk_array_t;
struct error_stack_t;
struct log_t;
struct rope_t;

// Buffered disk arrays.
uint64_t bp_buffered_disk_array_capacity(const buffered_disk_array_t *bda);
void bp_buffered_disk_array_drop_buffer(buffered_disk_array_t *bda);
uint64_t bp_buffered_disk_array_memory_size(buffered_disk_array_t *bda);
error_stack_t *bp_buffered_disk_array_sync(log_t *log, buffered_disk_array_t *bda);
// *short_flag on entry: tolerate a short read; on return: one happened.
error_stack_t *bp_buffered_disk_array_read(bp_statistics_t *statistics, log_t *log,
                                           buffered_disk_array_t *bda, int flags, uint64_t first,
                                           uint32_t count, uint8_t *short_flag, void *destination);
void bp_buffered_disk_array_set_padding(buffered_disk_array_t *bda, const void *padding,
                                        uint32_t length);
void bp_buffered_disk_array_destroy(buffered_disk_array_t *bda);
error_stack_t *bp_buffered_disk_array_create(log_t *log, disk_array_t *da, uint32_t held_blocks,
                                             uint32_t fixup_alignment,
                                             buffered_disk_array_t **out);
error_stack_t *bp_buffered_disk_array_write(bp_statistics_t *statistics, log_t *log,
                                            buffered_disk_array_t *bda, int flags, uint64_t first,
                                            uint32_t count, const void *source, int64_t *grown);
error_stack_t *bp_buffered_disk_array_write_list(bp_statistics_t *statistics, log_t *log,
                                                 buffered_disk_array_t *bda, int flags,
                                                 uint64_t first,
                                                 const buffered_disk_array_run_t *list,
                                                 uint32_t list_length, int64_t *grown);

// Disk arrays.
error_stack_t *bp_disk_array_rename(log_t *log, const char *old_name, const char *new_name,
                                    const char *suffix, uint32_t file_count);
// The path of the file holding block (the caller destroys it) and the
// block's byte offset in it.
rope_t *bp_disk_array_block_location(const disk_array_t *da, uint64_t block, uint64_t *offset);
uint64_t bp_disk_array_capacity(disk_array_t *da);
uint64_t bp_disk_array_block_count(disk_array_t *da);
const char *bp_disk_array_name(const disk_array_t *da);
uint64_t bp_disk_array_byte_size(disk_array_t *da);
// *short_flag as for the buffered read; *bytes the bytes read.
error_stack_t *bp_disk_array_read_blocks(bp_statistics_t *statistics, log_t *log, disk_array_t *da,
                                         uint64_t first, uint64_t count, uint8_t *short_flag,
                                         void *buffer, uint64_t *bytes);
// A null array is success.
error_stack_t *bp_disk_array_close(bp_statistics_t *statistics, log_t *log, disk_array_t *da);
// *created: the open made or rewrote files (their directory is synced before
// it returns, so that the names last). Maximum file size 0.
error_stack_t *bp_disk_array_open(bp_statistics_t *statistics, log_t *log, const char *name,
                                  const char *suffix, uint32_t max_file_count,
                                  uint64_t blocks_per_run, uint32_t block_size, uint64_t growth,
                                  bool direct, disk_array_t **out, bool *created);
// block_count: the blocks the new files are planned for; *bytes as the
// storage call reports. The files' directory is synced before it returns.
error_stack_t *bp_disk_array_create_files(bp_statistics_t *statistics, log_t *log,
                                          const char *name, const char *suffix,
                                          uint32_t file_count, uint64_t blocks_per_run,
                                          uint32_t block_size, uint64_t block_count,
                                          uint64_t *bytes);
error_stack_t *bp_disk_array_exists(bp_statistics_t *statistics, log_t *log, const char *name,
                                    const char *suffix, uint32_t file_count, bool *exists);
error_stack_t *bp_disk_array_delete(bp_statistics_t *statistics, log_t *log, const char *name,
                                    const char *suffix, uint32_t file_count);
error_stack_t *bp_disk_array_read_buffer(bp_statistics_t *statistics, log_t *log,
                                         disk_array_t *da, disk_array_buffer_t *buffer,
                                         uint8_t *short_flag);
error_stack_t *bp_disk_array_read_block(bp_statistics_t *statistics, log_t *log, disk_array_t *da,
                                        uint64_t block, uint32_t offset, uint8_t *short_flag,
                                        void *buffer, uint64_t length);
error_stack_t *bp_disk_array_write_blocks(bp_statistics_t *statistics, log_t *log,
                                          disk_array_t *da, uint64_t first, uint64_t count,
                                          const void *buffer, int64_t *grown);
error_stack_t *bp_disk_array_write_block(bp_statistics_t *statistics, log_t *log, disk_array_t *da,
                                         uint64_t block, uint32_t offset, const void *buffer,
                                         uint64_t length);
error_stack_t *bp_disk_array_sync(log_t *log, disk_array_t *da);
// extend: also zero the gap between the array's end and first.
error_stack_t *bp_disk_array_zero_blocks(bp_statistics_t *statistics, log_t *log, disk_array_t *da,
                                         uint64_t first, uint64_t count, bool extend);
// Gives blocks first .. first + count - 1 back to the file system (each
// file's last block keeps its bytes); with zeros_only only the pieces of
// them that hold zeros, so that every byte reads the same.
error_stack_t *bp_disk_array_punch_blocks(bp_statistics_t *statistics, log_t *log, disk_array_t *da,
                                          uint64_t first, uint64_t count, bool zeros_only);
// *removed: the blocks cut off.
error_stack_t *bp_disk_array_set_block_count(bp_statistics_t *statistics, log_t *log,
                                             disk_array_t *da, uint64_t block_count,
                                             uint64_t *removed);
