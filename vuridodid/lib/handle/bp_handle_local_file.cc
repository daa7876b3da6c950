// bp_handle_local_file: the local-file operations over a session handle.
#include "vuridodid/lib/handle/bp_handle_local_file.h"

#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_retrieve.h"
#include "vuridodid/lib/handle/bp_handle_store.h"

namespace {

// Serves whole-file stores, file retrieves and BLOB length queries on a local session, with files
// the caller has already opened. Each operation first asserts that the handle is local. The file
// operations then pack the options and the open file into the struct that the store or retrieve
// code takes, and leave the transfer to that code.
void check_local(bp_session_handle_t *session) {
  RS_ASSERT(bp_session_handle_get_type(session) == BP_SESSION_HANDLE_LOCAL, "Invalid handle type.");
}

// The file the transaction opened, as the store (bp_store_file_t) or the
// retrieve (bp_retrieve_file_t) takes it; the path only names it.
template <typename File>
File file_of(void (*init)(File *), const bp_local_file_options_t *options, file_t *opened) {
  // One template serves both structs because they share the field names set here; File is deduced
  // from the init function passed. Init must run first, since it would overwrite fields set before
  // it. Fields that only one struct has, such as length or truncate, are left to the callers.
  File file;
  init(&file);
  file.path = options->file_name;
  file.offset = options->file_offset;
  file.block_size = options->block_size;
  file.direct = options->direct;
  file.opened = opened;
  return file;
}

uint32_t tag_width(bp_session_handle_t *session) {
  check_local(session);
  return static_cast<uint32_t>(bp_session_handle_get_tag_width(session));
}

error_stack_t *store_file(bp_session_handle_t *session, log_t *log, file_t *file,
                          const bp_local_file_options_t *options,
                          const bp_stream_filter_options_t *filter, const bp_store_options_t *store,
                          observe_t *observe, uint8_t *tag, bp_operation_statistics_t *stats) {
  check_local(session);
  bp_store_file_t source = file_of(bp_store_file_init, options, file);
  source.length = options->length;
  // Needed by the call below but not passed on; the caller gets tag, stats and the error.
  uint64_t stored = 0;
  return bp_handle_store_file(session, log, nullptr, &source, filter, store, false, false, false,
                              observe, tag, &stored, nullptr, stats);
}

error_stack_t *blob_length(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                           uint32_t width, bool *exists, uint64_t *length) {
  check_local(session);
  return bp_handle_query_blob_length(session, log, tag, width, exists, length);
}

error_stack_t *retrieve_file(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                             uint32_t width, file_t *file, const bp_local_file_options_t *options,
                             bool random_access, uint64_t offset, uint64_t length,
                             bool integrity_check, observe_t *observe) {
  check_local(session);
  bp_retrieve_file_t destination = file_of(bp_retrieve_file_init, options, file);
  destination.truncate = options->truncate;
  // integrity_check counts only for a whole retrieve, as the tag is compared with a hash over the
  // full BLOB; offset and length count only for a range.
  if (random_access)
    return bp_handle_retrieve_range_to_file(session, log, nullptr, tag, width, &destination, offset,
                                            length, observe);
  return retrieve_complete_file(session, log, nullptr, tag, width, &destination, integrity_check,
                                observe);
}

}  // namespace

// Filled by position, so the order must follow the fields of bp_local_file_ops_t.
const bp_local_file_ops_t bp_handle_local_file_ops = {tag_width, store_file, blob_length,
                                                      retrieve_file};
