// bp_trans_query: QueryBLOB and QueryBLOBLength, both halves: a BLOB's
// reference count, length and four record values, or whether it exists
// and its length, answered from the session's Vuridodid.
//
// Callers may rely on: the client sets its outputs only on success (all 0
// otherwise) and reports reply channels of the wrong size as 10021; the
// server reports a tag of the wrong width in its error reply. Server
// halves return 0.
#pragma once

#include <cstdint>

struct bp_session_handle_t;
struct error_stack_t;
struct log_t;
struct transact_t;

error_stack_t *bp_trans_query_blob_length_client(transact_t *tr, const uint8_t *tag,
                                                 uint32_t tag_length, bool *exists,
                                                 uint64_t *length);
int bp_trans_query_blob_length_server(transact_t *tr, log_t *log, bp_session_handle_t *session);

error_stack_t *bp_trans_query_blob_client(transact_t *tr, const uint8_t *tag, uint32_t tag_length,
                                          uint32_t *reference_count, uint64_t *length,
                                          uint32_t *value1, uint32_t *value2, uint32_t *value3,
                                          uint32_t *value4);
int bp_trans_query_blob_server(transact_t *tr, log_t *log, bp_session_handle_t *session);
