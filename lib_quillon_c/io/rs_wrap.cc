// Error-stack wrappers for thread and lock creation and the file object.
#include "lib_quillon_c/io/rs_wrap.h"

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/sig/sf_md5.h"

namespace {

// Adapts lower-level calls to the error-stack convention. Creation wrappers store the new object
// through the out pointer and turn a null into a stack built by creation_error, whose reference
// text tells the failing wrapper. File wrappers pass the call on and return its stack; open, read,
// write and seek also add to the statistics, each with its own rule for failed calls. The log and
// reserved arguments are not used for any work here.
const char kNoResources[] = "Out of memory or other system resources.";

// Builds three lines in order: the reference, the general cause, then what was being created. The
// code is set again at the end so that it holds whatever es_add does to it.
error_stack_t *creation_error(const char *reference, const char *what) {
  error_stack_t *e = es_new(ES_CODE_ENOMEM, "%s", reference);
  es_add(e, "%s", kNoResources);
  es_add(e, "%s", what);
  es_set_code(e, ES_CODE_ENOMEM);
  return e;
}

}  // namespace

error_stack_t *rs_wrap_thread_launch(void *, log_t *, thread_t **thread, rs_thread_body_t body,
                                     void *argument, const char *name_format, ...) {
  va_list args;
  va_start(args, name_format);
  *thread = rs_thread_create_va(THREAD_DEFAULT_STACK_SIZE, body, argument, name_format, args);
  // The argument list must stay open until the thread's name has been formatted from it, so va_end
  // follows the creation call.
  va_end(args);
  return *thread ? nullptr : creation_error("Internal reference #A417BACD.", "Error launching thread.");
}

// The out pointer is overwritten even on failure, so it must not hold the only reference to an
// older condition.
error_stack_t *rs_wrap_condition_create(void *, log_t *, condition_t **condition, mutex_t *mutex) {
  *condition = condition_create(mutex);
  return *condition ? nullptr
                    : creation_error("Internal reference #AB5CD5BE", "Error creating conditional variable.");
}

// Mutexes made here, plain, formatted or shared, get the package level, so callers cannot choose
// another place in the lock order.
error_stack_t *rs_wrap_mutex_create(void *, log_t *, mutex_t **mutex, const char *name) {
  *mutex = rs_mutex_create(name, 0, MUTEX_LEVEL_PACKAGE);
  return *mutex ? nullptr : creation_error("Internal reference #AB5CD5A5", "Error creating mutex.");
}

error_stack_t *rs_wrap_mutex_create_printf(void *, log_t *, mutex_t **mutex, const char *format,
                                           ...) {
  va_list args;
  va_start(args, format);
  *mutex = rs_mutex_create_vprintf(MUTEX_LEVEL_PACKAGE, format, args);
  // Closed only after the creation call has consumed the arguments for the name.
  va_end(args);
  return *mutex ? nullptr : creation_error("Internal reference #AB5AD5A7", "Error creating mutex.");
}

error_stack_t *rs_wrap_mutex_shared_create(void *, log_t *, mutex_shared_t **mutex,
                                           const char *name) {
  *mutex = mutex_shared_create(name, MUTEX_LEVEL_PACKAGE);
  return *mutex ? nullptr
                : creation_error("Internal reference #AB5CD5AE", "Error creating shared mutex.");
}

// Unlike the mutex wrappers this passes no level, only the starting value and the name.
error_stack_t *rs_wrap_mutex_variable_create(void *, log_t *, mutex_variable_t **variable,
                                             uint64_t initial, const char *name) {
  *variable = mutex_variable_create(initial, name);
  return *variable ? nullptr
                   : creation_error("Internal reference #2B5CD5A1.", "Error creating mutex variable.");
}

error_stack_t *rs_wrap_file_open(io_stat_t *stats, log_t *, void *, file_t **file,
                                 const char *path, uint32_t flags) {
  error_stack_t *e = file_open(file, path, flags);
  // Only a successful open counts as a metadata operation.
  if (e == nullptr) iostat_add_metadata(stats, 1);
  return e;
}

error_stack_t *rs_wrap_file_close(io_stat_t *, log_t *, void *, file_t *file) {
  return file_close(file);
}

error_stack_t *rs_wrap_file_read(io_stat_t *stats, log_t *, void *, file_t *file, void *buffer,
                                 uint64_t n, uint64_t *got) {
  // Starts at 0 so that the count is defined even if file_read fails before setting it.
  uint64_t read = 0;
  error_stack_t *e = file_read(file, buffer, n, &read);
  // A negative count stored in the unsigned variable, such as -1 with all bits set, would add an
  // enormous number to the statistics; it becomes 0 for the caller as well.
  if (static_cast<int64_t>(read) < 0) read = 0;
  if (got != nullptr) *got = read;
  // A failed read still counts as one operation, with the bytes it did get.
  iostat_add_reads(stats, 1, read);
  // Added last, so the file's name ends the stack below the file layer's own lines.
  if (e != nullptr) es_add(e, "Error reading from file \"%s\".", file_get_name(file));
  return e;
}

error_stack_t *rs_wrap_file_write(io_stat_t *stats, log_t *, void *, file_t *file,
                                  const void *bytes, uint64_t n, int64_t *written) {
  int64_t count = 0;
  error_stack_t *e = file_write(file, bytes, n, &count);
  // The caller gets the raw count, negative values included, unlike in the read wrapper; only the
  // statistics replace a negative by 0.
  if (written != nullptr) *written = count;
  iostat_add_writes(stats, 1, count < 0 ? 0 : static_cast<uint64_t>(count));
  return e;
}

error_stack_t *rs_wrap_file_write_buffer(io_stat_t *stats, log_t *log, void *reserved,
                                         file_t *file, const void *bytes, uint64_t n,
                                         int64_t *written) {
  // The plain write does the counting, so adding it here too would count each write twice.
  return rs_wrap_file_write(stats, log, reserved, file, bytes, n, written);
}

error_stack_t *rs_wrap_file_seek(io_stat_t *stats, log_t *, void *, file_t *file, int64_t offset,
                                 int whence) {
  // Counted before the attempt, so failed seeks are included, unlike failed opens.
  iostat_add_seeks(stats, 1);
  return file_seek(file, offset, whence);
}

// Sync and flush leave the statistics untouched, so their cost does not show there.
error_stack_t *rs_wrap_file_sync(io_stat_t *, log_t *, void *, file_t *file) { return file_sync(file); }
error_stack_t *rs_wrap_file_flush(io_stat_t *, log_t *, void *, file_t *file) { return file_flush(file); }

error_stack_t *rs_wrap_file_length(io_stat_t *, log_t *, void *, file_t *file, uint64_t *length) {
  return file_length(file, length);
}

error_stack_t *rs_wrap_file_truncate(io_stat_t *, log_t *, void *, file_t *file, uint64_t length) {
  return file_truncate(file, length);
}

// Callers must look at *state as well as the error: a file held by another process is state 1, and
// only state 2 is described as coming with an error.
error_stack_t *rs_wrap_file_lock(io_stat_t *, log_t *, void *, file_t *file, int *state) {
  return file_lock(file, state);
}

error_stack_t *rs_wrap_file_unlock(io_stat_t *, log_t *, void *, file_t *file) {
  return file_unlock(file);
}

error_stack_t *rs_wrap_check_terminate(void) { return ms_check_terminate(); }
// Memory from here belongs to the mem_thin allocator and goes back through rs_wrap_free, not the C
// library's free. The result is handed on unchecked, with no error stack.
void *rs_wrap_malloc(uint64_t n) { return mem_alloc(n); }
void rs_wrap_free(void *p) { mem_free(p); }

// Returns md5_sig_check's bool as it is, so a caller that wants an error stack has to build one.
bool rs_wrap_md5_check(const void *bytes, uint64_t length, const void *digest) {
  return md5_sig_check(bytes, length, digest);
}
