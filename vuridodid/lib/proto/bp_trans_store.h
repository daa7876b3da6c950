// bp_trans_store: the "StoreLocalBLOB" transaction, both halves, and the
// rule by which a server opens the files that it and "RetrieveLocalBLOB"
// (bp_trans_retrieve.h) name: a client on the server's machine has the
// server read one of its files into a new BLOB, so that only the name and
// the options cross the link.
//
// Wire (client to server, all ended by EOT): ch0 "StoreLocalBLOB", ch1 the
// file name, ch2 the shift in decimal, ch3 check data "Yes"/"No", ch4 u64
// file offset, ch5 u64 length (0: to the end of the file), ch6 direct I/O
// "Yes"/"No", ch7 the block size in decimal, ch8 00 00 00 and the filter
// mode, ch9 skip compression, ch10 skip deduplication, ch11 socket allowed,
// ch12 skip compaction ("Yes"/"No"). Server to client: the error on
// ch0/ch1; the tag on ch2 (tag-width bytes, zeros when the store failed);
// with statistics, three u64 on ch3 (input bytes, unique bytes before and
// after compression).
//
// The server opens a file the network names with its own rights, so it
// serves one only under the policy below: the client is on the server's
// own host, the name is absolute and lies under one of the directories the
// server's configuration names, no component below that directory is a
// link, the file is a regular file with one name outside the Vuridodid's
// own directory, and it is never "-" (the
// server's standard input or output) or a socket. Anything else is
// refused with an error reply before any file is touched.
//
// Callers may rely on: the client zeroes the tag buffer unless the store
// succeeded, and leaves the statistics not valid unless the server has
// BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS and sent 24 bytes or more; a
// malformed request ends the server's transaction without an error record
// (the client reads 10021); the server half returns 0 or 2 (connection to
// be dropped).
#pragma once

#include <cstdint>

struct bp_operation_statistics_t;
struct bp_session_handle_t;
struct bp_store_options_t;
struct bp_stream_filter_options_t;
struct bp_trans_stream_client_t;
struct error_stack_t;
struct file_t;
struct log_t;
struct observe_t;
struct rope_t;
struct transact_t;

// The file side of both transactions.
struct bp_local_file_options_t {
  const char *file_name;  // "-": the server's standard input or output (never served)
  uint64_t file_offset;   // where reading (store) or writing (retrieve) starts
  uint64_t length;        // store: bytes to store, 0 to the end of the file
  uint32_t block_size;    // optimum transfer size, 512 by default
  bool direct;            // direct I/O where offset and length allow it
  bool socket_allowed;
  bool truncate;          // retrieve: cut a longer file after what was written
};

void bp_local_file_options_init(bp_local_file_options_t *options);

// What a connection's server may open for it.
struct bp_local_file_policy_t {
  bool local_peer;                   // the client is on this host
  const char *const *directories;    // absolute directories files may lie under
  uint32_t directory_count;
  bool check_data;                   // the virtual server compares every duplicate's data
  const char *store_root;            // the Vuridodid's own directory: never served (null: none)
};

// Whether the policy lets this client name this file at all (code 7 when
// not: not this client, "-", sockets, no directories configured).
error_stack_t *bp_local_file_allowed(const bp_local_file_policy_t *policy, const char *name,
                                     bool socket_allowed);
// The file name opened for reading, or for writing (created when missing,
// mode 0600) under the policy; refusals are code 7 (not this client, "-",
// sockets, no directories configured) or 8 (outside the directories, a
// link, not a regular file, in the Vuridodid's directory). direct asks for
// direct I/O.
error_stack_t *bp_local_file_open(const bp_local_file_policy_t *policy, const char *name,
                                  bool socket_allowed, bool write, bool direct, file_t **file);

// What the server halves ask of the connection's session handle, lent by
// the caller (the handle layer fills it: bp_handle_local_file.h). The
// session is a local one; the files are opened and closed by the halves.
struct bp_local_file_ops_t {
  uint32_t (*tag_width)(bp_session_handle_t *session);
  // The file from options' offset, options' length bytes (0: to its end),
  // stored as a new BLOB: its tag and the store's statistics.
  error_stack_t *(*store_file)(bp_session_handle_t *session, log_t *log, file_t *file,
                               const bp_local_file_options_t *options,
                               const bp_stream_filter_options_t *filter,
                               const bp_store_options_t *store, observe_t *observe, uint8_t *tag,
                               bp_operation_statistics_t *stats);
  // Existence and length of a stored BLOB; unknown is not an error.
  error_stack_t *(*blob_length)(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                                uint32_t width, bool *exists, uint64_t *length);
  // The BLOB, or length bytes of it from offset, written into the file at
  // options' file offset (cut after them when options' truncate is set).
  error_stack_t *(*retrieve_file)(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                                  uint32_t width, file_t *file,
                                  const bp_local_file_options_t *options, bool random_access,
                                  uint64_t offset, uint64_t length, bool integrity_check,
                                  observe_t *observe);
};

// tag: tag_size bytes, filled from what the server sent (at most that).
error_stack_t *bp_trans_store_local_blob_client(const bp_trans_stream_client_t *client,
                                                const bp_local_file_options_t *file,
                                                const bp_stream_filter_options_t *filter,
                                                const bp_store_options_t *options, uint8_t *tag,
                                                uint32_t tag_size,
                                                bp_operation_statistics_t *stats);
int bp_trans_store_local_blob_server(transact_t *tr, log_t *log, bp_session_handle_t *session,
                                     const bp_local_file_policy_t *policy,
                                     const bp_local_file_ops_t *ops);

// ---- shared by the two server halves ------------------------------------------------
// The file name channel (at most BP_LOCAL_FILE_NAME_MAX bytes, no NUL) into
// name; false when it is malformed.
enum : uint32_t { BP_LOCAL_FILE_NAME_MAX = 4096 };
bool bp_local_file_read_name(transact_t *tr, uint32_t channel, rope_t *name);
// The direct I/O and block size channels; null, or the parse failure's
// message.
const char *bp_local_file_read_common(transact_t *tr, uint32_t direct_channel,
                                      uint32_t block_channel, bp_local_file_options_t *file);
// A request that did not parse: why logged, the transaction ended; code.
int bp_local_file_refuse(transact_t *tr, log_t *log, const char *why, int code);
// What a request of the direction (write: RetrieveLocalBLOB, else
// StoreLocalBLOB) must have before its file is looked at: a session, a
// file the policy serves, a block size the file loops take (512 to 256 KiB,
// a multiple of 512).
error_stack_t *bp_local_file_check_request(bool has_session, const bp_local_file_policy_t *policy,
                                           const bp_local_file_options_t *file, bool write);
// The request's file opened for the direction, with direct I/O only where
// asked and the file offset and the bytes moved are multiples of 512.
error_stack_t *bp_local_file_open_request(const bp_local_file_policy_t *policy, const bp_local_file_options_t *file,
                                          uint64_t bytes, bool write, file_t **out);
