// bp_wrap: how the Vuridodid library reaches the runtime's files,
// directories, memory, threads, locks, shared memory and lock file. Each
// wrapper calls one runtime operation, maps the runtime's error code to a
// Vuridodid code (bp_error_map_rs_code) and counts what it did in the
// Vuridodid statistics when an object is given.
//
// Callers may rely on: the runtime's messages stay first and the wrapper's
// own follow; out-parameters hold 0 or null after an error unless said; the
// counts are made whether or not the operation succeeded unless said. The
// vuridodid_file flag tells whether the file belongs to the Vuridodid's own
// store (a full disk is then 10014, else 10015). No locks of their own.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "lib_quillon_c/text/ft_kind.h"

struct array_t;
struct bp_statistics_t;
struct condition_t;
struct dirread_t;
struct error_stack_t;
struct fp_state_t;
struct hash_thread_object_t;
struct file_alloc_entry_t;
struct file_t;
struct log_t;
struct mutex_pool_t;
struct mutex_shared_t;
struct mutex_space_t;
struct mutex_t;
struct mutex_variable_t;
struct read_thread_t;
struct rope_t;
struct shared_memory_t;
struct thread_t;
struct write_thread_t;
struct compress_t;
struct disk_bitmap_t;
struct rs_bitmap_t;

// 50007 -> 10014 (a Vuridodid file) or 10015, 50010 -> 10009, any other
// code -> 10007 (a Vuridodid file) or 11. Returns the error.
error_stack_t *bp_error_map_rs_code(error_stack_t *error, bool vuridodid_file);

// Files and directories.
error_stack_t *bp_file_create(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                              const char *path, uint32_t file_flags, file_t **file);
error_stack_t *bp_file_close(file_t *file, log_t *log, bool vuridodid_file);
error_stack_t *bp_file_close_named(log_t *log, bool vuridodid_file, file_t *file);
error_stack_t *bp_file_seek(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                            file_t *file, int64_t offset, int whence);
error_stack_t *bp_file_read(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                            file_t *file, void *buffer, uint64_t size, uint64_t *read);
error_stack_t *bp_file_read_line(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                                 file_t *file, uint64_t line_number, rope_t *rope,
                                 uint64_t maximum_length);
error_stack_t *bp_file_read_all(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                                const char *path, uint32_t file_type, rope_t *rope);
// Reads the head of a file (at most maximum_size bytes) into buffer;
// *missing is 1 when the file does not exist.
error_stack_t *bp_file_load(bp_statistics_t *statistics, log_t *log, uint32_t load_flags,
                            bool vuridodid_file, const char *path, uint64_t maximum_size,
                            uint32_t load_option, int *missing, void *buffer, uint64_t *size);
// The positioned read: a missing file gives 0 bytes and a short one what is
// there, each with a warning.
error_stack_t *bp_file_read_at(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                               const char *path, uint64_t offset, uint64_t length,
                               uint32_t file_flags, void *buffer, uint64_t *read);
error_stack_t *bp_file_write(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                             file_t *file, const void *data, uint64_t length);
error_stack_t *bp_file_write_line(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                                  file_t *file, const char *text);
// Writes the whole file with a sync before close.
error_stack_t *bp_file_write_whole(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                                   const char *path, uint32_t file_flags, const void *data,
                                   uint64_t length, int64_t *written);
// The same over the file's own blocks (file_rewrite_whole): a file that
// keeps its length is rewritten on a full file system.
error_stack_t *bp_file_rewrite_whole(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                                     const char *path, uint32_t file_flags, const void *data,
                                     uint64_t length, int64_t *written);
// Makes what was written to the file durable (no count).
error_stack_t *bp_file_sync(log_t *log, bool vuridodid_file, file_t *file);
error_stack_t *bp_file_truncate(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                                const char *path, uint64_t length);
error_stack_t *bp_file_exists(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                              const char *path, int *exists);
error_stack_t *bp_file_query_kind(bp_statistics_t *statistics, log_t *log, const char *path,
                                  bool follow, ft_k *kind);
error_stack_t *bp_file_sizes(log_t *log, bool vuridodid_file, const char *path, uint64_t *size,
                             uint64_t *allocated, int *exists);
error_stack_t *bp_path_create(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                              const char *path, ft_k kind, uint32_t mode);
error_stack_t *bp_path_delete(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                              const char *path, ft_k kind, bool recursive);
// Fails with ES_CODE_VD_OUT_OF_DISK when the file system holding path has
// fewer bytes free than bytes (rounded up to its blocks), naming what needs
// them ("what needs N bytes of free space; the file system holding \"path\"
// has F bytes free."); a file system that cannot tell passes.
error_stack_t *bp_space_check(log_t *log, const char *path, uint64_t bytes, const char *what);
// Deletes the file and syncs the directory that held its name: a removal
// lasts only once its directory is synced, else a power cut brings the
// file back.
error_stack_t *bp_file_delete_synced(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                                     const char *path);
error_stack_t *bp_file_copy(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                            const char *from, const char *to);
error_stack_t *bp_file_rename(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                              const char *from, const char *to);
error_stack_t *bp_dir_sync(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                           const char *path);
// Between begin and end, bp_dir_sync of root and every folder below it is
// skipped: the caller syncs them all itself afterwards (a new store's
// create, whose parts sync their own folders when they run at other times).
// Nothing else works below root meanwhile. Every begin has one end.
void bp_dir_sync_defer_begin(const char *root);
void bp_dir_sync_defer_end(const char *root);
// Syncs the directory that holds path's name (path may be a directory,
// with or without its trailing separator), so that a name made or renamed
// there lasts.
error_stack_t *bp_dir_sync_parent(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                                  const char *path);
error_stack_t *bp_dir_exists(bp_statistics_t *statistics, log_t *log, fp_state_t *failure_points,
                             const char *path, int *exists);
error_stack_t *bp_dir_open(log_t *log, bool vuridodid_file, const char *path, dirread_t **reader);
error_stack_t *bp_dir_read_next(log_t *log, bool vuridodid_file, dirread_t *reader, rope_t *name,
                                bool *end, uint8_t *kind);
error_stack_t *bp_dir_close(log_t *log, bool vuridodid_file, dirread_t *reader);
// One entry of a directory listing; kind as bp_dir_read_next gives it
// (an ft_k value).
struct bp_dir_entry_t {
  std::string name;
  uint8_t kind;
};
// Appends the entries of the directory path (ending with a separator) to
// *entries, without "." and "..", in the order the directory gives them.
// After an error, *entries keeps what was read before it.
error_stack_t *bp_dir_list(log_t *log, bool vuridodid_file, const char *path,
                           std::vector<bp_dir_entry_t> *entries);
error_stack_t *bp_file_create_allocated(bp_statistics_t *statistics, log_t *log,
                                        bool vuridodid_file, const char *path, uint64_t size,
                                        uint8_t mode);
error_stack_t *bp_file_allocate_bulk(bp_statistics_t *statistics, log_t *log, bool vuridodid_file,
                                     const file_alloc_entry_t *files, uint64_t count);
error_stack_t *bp_file_trim_allocation(bp_statistics_t *statistics, log_t *log,
                                       bool vuridodid_file, const char *path, uint64_t *bytes,
                                       int *exists);
// which: 0 standard output, 1 standard input, 2 standard error.
error_stack_t *bp_console_open(log_t *log, int which, file_t **file);
int bp_md5_check(log_t *log, const void *data, uint64_t length, const void *digest);

// Disk bitmaps (the data and counts files of a bit array on disk). Each
// counts its I/O when statistics are given and maps errors as a Vuridodid
// file's.
error_stack_t *bp_disk_bitmap_create(bp_statistics_t *statistics, log_t *log, const char *path,
                                     uint64_t *size);
error_stack_t *bp_disk_bitmap_open(bp_statistics_t *statistics, log_t *log, disk_bitmap_t **bitmap,
                                   const char *path, uint64_t run_bits, bool fill, bool direct,
                                   bool *created, bool *torn);
// Flushes, closes and frees; a null bitmap is success.
error_stack_t *bp_disk_bitmap_close(bp_statistics_t *statistics, log_t *log, disk_bitmap_t *bitmap);
// Reads run index into run; *result is the files' growth (0 on error).
error_stack_t *bp_disk_bitmap_get(bp_statistics_t *statistics, log_t *log, disk_bitmap_t *bitmap,
                                  rs_bitmap_t *run, uint64_t index, uint64_t *result);
// Writes run index, extending the files when needed; *result as above.
error_stack_t *bp_disk_bitmap_put(bp_statistics_t *statistics, log_t *log, disk_bitmap_t *bitmap,
                                  const rs_bitmap_t *run, uint64_t index, uint64_t *result);
error_stack_t *bp_disk_bitmap_truncate(bp_statistics_t *statistics, log_t *log, disk_bitmap_t *bitmap,
                                       uint64_t runs, int64_t *size_change);
error_stack_t *bp_disk_bitmap_flush(bp_statistics_t *statistics, log_t *log, disk_bitmap_t *bitmap);
error_stack_t *bp_disk_bitmap_sync(bp_statistics_t *statistics, log_t *log, disk_bitmap_t *bitmap);
error_stack_t *bp_disk_bitmap_delete(const char *path);

// Memory; each error names the object being allocated.
error_stack_t *bp_malloc(log_t *log, const char *name, uint64_t size, void **block);
error_stack_t *bp_malloc_aligned_try(log_t *log, const char *name, uint64_t size,
                                     uint64_t alignment, void **block);
error_stack_t *bp_malloc_aligned(log_t *log, const char *name, uint64_t size, uint64_t alignment,
                                 void **block);
error_stack_t *bp_realloc_aligned(log_t *log, const char *name, void **block, uint64_t new_size);
error_stack_t *bp_alloc_huge(log_t *log, const char *name, uint64_t size, void **block);
error_stack_t *bp_array_create(log_t *log, const char *name, uint64_t element_size, uint64_t count,
                               array_t **array);

// Threads, locks and shared memory.
error_stack_t *bp_thread_create(log_t *log, void (*function)(void *), void *argument,
                                const char *name, thread_t **thread);
error_stack_t *bp_condition_create(log_t *log, mutex_t *mutex, condition_t **condition);
error_stack_t *bp_read_thread_create(read_thread_t **reader, log_t *log, file_t *file);
error_stack_t *bp_read_thread_read(bp_statistics_t *statistics, read_thread_t *reader, log_t *log,
                                   uint64_t *bytes, bool *end);
error_stack_t *bp_write_thread_create(write_thread_t **writer, log_t *log, file_t *file);
// Waits for the writer's pending buffer; counts it on success.
error_stack_t *bp_write_thread_finish(bp_statistics_t *statistics, write_thread_t *writer,
                                      log_t *log, bool vuridodid_file);
error_stack_t *bp_hash_thread_create(hash_thread_object_t **thread, log_t *log, uint32_t signature_id);
error_stack_t *bp_mutex_create(log_t *log, mutex_t **mutex, uint32_t lock_level,
                               const char *name_format, ...) __attribute__((format(printf, 4, 5)));
error_stack_t *bp_mutex_pool_create(log_t *log, mutex_pool_t **pool, uint32_t count,
                                    uint32_t lock_level, const char *name);
error_stack_t *bp_mutex_shared_create(log_t *log, mutex_shared_t **mutex, const char *name,
                                      uint32_t lock_level);
error_stack_t *bp_mutex_space_create(log_t *log, mutex_space_t **space, const char *name,
                                     uint64_t key_size, uint64_t capacity, uint32_t lock_level,
                                     uint32_t kind);
error_stack_t *bp_mutex_variable_create(log_t *log, mutex_variable_t **variable,
                                        uint64_t initial, const char *name);
error_stack_t *bp_shared_memory_open(int32_t code, const rope_t *name, uint32_t kind,
                                     int protection, shared_memory_t **segment);
error_stack_t *bp_shared_memory_unmap(int32_t code, shared_memory_t *segment);
error_stack_t *bp_pid_file_lock(bp_statistics_t *statistics, bool vuridodid_file,
                                const char *path, log_t *log, file_t **lock);
// The lock without the holder's id in a new file (see
// pid_file_lock_unrecorded); bp_pid_file_record writes it later.
error_stack_t *bp_pid_file_take(bp_statistics_t *statistics, bool vuridodid_file,
                                const char *path, log_t *log, file_t **lock);
error_stack_t *bp_pid_file_record(bp_statistics_t *statistics, bool vuridodid_file, file_t *lock,
                                  log_t *log);
error_stack_t *bp_pid_file_unlock(bp_statistics_t *statistics, bool vuridodid_file, file_t *lock,
                                  log_t *log);

// Other.
error_stack_t *bp_check_hard_terminate(int32_t code, log_t *log, const char *reference);
error_stack_t *bp_decompress(log_t *log, compress_t *context, const void *input,
                             uint64_t input_length, void *output, uint64_t output_length,
                             uint64_t *produced);
error_stack_t *bp_compressed_block_check(log_t *log, const void *block, uint64_t length,
                                         uint64_t expected_length);
