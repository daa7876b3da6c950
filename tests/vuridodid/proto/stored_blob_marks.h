// A stored-BLOB table whose BLOBs are marked possibly corrupt, their
// trouble passing or not, and whose blocklet reads fail with code 6
// (corrupt data) when asked: the cases of a replication from a damaged
// source, shared by the BNP3 and BNP4 roads' tests.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/handle/bp_handle_stored_blob.h"

struct stored_blob_marks_t {
  uint32_t flags = 0;
  bool transient = false;
  bool corrupt_read = false;
};
inline stored_blob_marks_t g_marks;

inline error_stack_t *marked_query_flags(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                                         uint32_t width, uint32_t *flags, bool *transient) {
  error_stack_t *e = bp_handle_stored_blob_ops.query_flags(session, log, tag, width, flags, transient);
  *flags |= g_marks.flags;
  *transient = g_marks.transient;
  return e;
}

inline error_stack_t *marked_blocklets_start(void *blob, const uint64_t *numbers, bp_parsed_blocklet_t *records,
                                             uint64_t n, uint8_t *buffer, uint64_t size, void **job) {
  if (g_marks.corrupt_read) return es_new(ES_CODE_CORRUPTION, "Blocklet data is missing or corrupt.");
  return bp_handle_stored_blob_ops.blocklets_start(blob, numbers, records, n, buffer, size, job);
}

inline bp_stored_blob_ops_t marked_stored_blob_ops() {
  bp_stored_blob_ops_t ops = bp_handle_stored_blob_ops;
  ops.query_flags = marked_query_flags;
  ops.blocklets_start = marked_blocklets_start;
  return ops;
}

// Every case marks the BLOB possibly corrupt: it still goes when it reads;
// a corrupt read fails with 6, or 17 when the trouble is passing.
struct stored_blob_mark_case_t {
  const char *name;
  bool transient, corrupt_read;
  int32_t code;  // 0: the copy is made
};
inline const stored_blob_mark_case_t kStoredBlobMarkCases[] = {
    {"readable", false, false, 0},
    {"lasting", false, true, ES_CODE_CORRUPTION},
    {"passing", true, true, ES_CODE_UNAVAILABLE},
};
