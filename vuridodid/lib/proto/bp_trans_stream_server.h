// bp_trans_stream_server: the server half of the "StreamBLOB" transaction
// (bp_trans_stream.h is the client and describes the wire). It opens a
// stored BLOB for reading or creates one for writing on the connection's
// local session handle and serves the client's one-byte commands until the
// client finishes or closes the stream, the client goes away or a command
// fails. Shared-memory commands (7, 8, 9) map client-named segments through
// the server access's segment registry; they are served only when the
// caller allows them (a client on this host, names under the configured
// prefix).
//
// Callers may rely on: the result is 0 when the transaction ended normally
// (also when an error reply ended it) and 2 when the connection is to be
// dropped; a created BLOB that was not finished is abandoned; every length,
// offset and count from the wire is checked before it is used, so a
// hostile client ends its transaction, never the process.
#pragma once

#include <cstdint>

struct bp_server_access_t;
struct bp_session_handle_t;
struct error_stack_t;
struct log_t;
struct transact_t;

// Whether this connection may use shared-memory commands, and the prefix
// every segment name must start with (then no "/" and no ".."); whether
// its virtual server compares the data of every duplicate a store meets
// (check data set whatever the client sent).
struct bp_stream_shm_policy_t {
  bool allowed;
  const char *prefix;
  bool check_data;
};

// NULL when the policy lets this connection use the segment: POSIX names
// under the prefix with no further "/" and no "..", or XSI decimal keys.
error_stack_t *bp_trans_stream_shm_check(const bp_stream_shm_policy_t *policy, const char *name);

int bp_trans_stream_server(transact_t *tr, log_t *log, bp_session_handle_t *session,
                           bp_server_access_t *access, uint32_t compression);
int bp_trans_stream_server_policy(transact_t *tr, log_t *log, bp_session_handle_t *session,
                                  bp_server_access_t *access, uint32_t compression,
                                  const bp_stream_shm_policy_t *policy);
