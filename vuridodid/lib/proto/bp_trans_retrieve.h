// bp_trans_retrieve: the "RetrieveLocalBLOB" transaction, both halves: a
// client on the server's machine has the server write a stored BLOB, or a
// range of it, into one of its files. The server opens the file under the
// policy of bp_trans_store.h (this host, the configured directories, no
// links, never "-" or a socket); a file it makes has mode 0600.
//
// Wire (client to server, all ended by EOT): ch0 "RetrieveLocalBLOB", ch1
// the tag (tag-width bytes), ch2 the file name, ch3 "RandomAccess" or
// "File", ch4 and ch5 (random access only) u64 BLOB offset and length, ch6
// integrity check "Yes"/"No", ch7 direct I/O "Yes"/"No", ch8 the block size
// in decimal, ch9 u64 file offset (may be empty), ch10 socket allowed,
// ch11 truncate ("Yes"/"No"). Server to client: the error on ch0/ch1.
//
// Callers may rely on: the client returns the server's error (5 for a BLOB
// the server does not hold, and then no file is made); a malformed request
// ends the server's transaction without an error record (the client reads
// 10021) and writes no file; the server half returns 0 or 2.
#pragma once

#include <cstdint>

struct bp_local_file_ops_t;
struct bp_local_file_options_t;
struct bp_local_file_policy_t;
struct bp_session_handle_t;
struct error_stack_t;
struct log_t;
struct transact_t;

error_stack_t *bp_trans_retrieve_local_blob_client(transact_t *tr,
                                                   const bp_local_file_options_t *file,
                                                   const uint8_t *tag, uint32_t tag_length,
                                                   bool random_access, uint64_t blob_offset,
                                                   uint64_t length, bool integrity_check);
int bp_trans_retrieve_local_blob_server(transact_t *tr, log_t *log, bp_session_handle_t *session,
                                        const bp_local_file_policy_t *policy,
                                        const bp_local_file_ops_t *ops);
