// bp_handle_store: what the store-stream handle (bp_handle.h) does beyond
// plain writes: tagging, shared-memory data, carried segments, link
// statistics, and storing a whole file through a store stream.
//
// A remote store runs over one of three streams: plain StreamBLOB
// (protocol 0), the BNP3 StoreBNP client or the BNP4 client store stream;
// the last two send only what the server lacks. What a kind of stream
// cannot do is error 7.
//
// Callers may rely on: a failing stream call leaves the logical and link
// counters as they were; link statistics are the client connection's byte
// counts since the stream opened.
// REQUIRES: one thread at a time per stream (the zavo2 store's mutex).
#pragma once

#include <cstdint>

struct bp_handle_store_stream_t;
struct bp_operation_statistics_t;
struct bp_session_handle_t;
struct bp_statistics_t;
struct bp_store_options_t;
struct bp_stream_filter_options_t;
struct error_stack_t;
struct file_t;
struct log_t;
struct observe_t;

enum : uint64_t {
  BP_BNP4_SEND_BUFFER = 12582912,  // 12 MiB
};

// Writes from a shared-memory segment named by its key (type 1 POSIX, 3
// XSI; plain remote streams only).
error_stack_t *bp_handle_store_stream_shared_memory_data(bp_handle_store_stream_t *stream,
                                                         log_t *log, const char *segment,
                                                         uint32_t segment_type, uint64_t offset,
                                                         uint64_t length);
error_stack_t *bp_handle_store_stream_attach_shared_memory(bp_handle_store_stream_t *stream,
                                                           const char *segment);
// data holds carry bytes left by the previous segment, then length new
// ones; *stored is what the stream took (the rest is the next carry).
error_stack_t *bp_handle_store_stream_write_segment(bp_handle_store_stream_t *stream, log_t *log,
                                                    const void *data, uint64_t carry,
                                                    uint64_t length, bool last,
                                                    uint64_t *stored);
// The tag so far without finishing (where can_tag_and_finish).
error_stack_t *bp_handle_store_stream_tag(bp_handle_store_stream_t *stream, log_t *log,
                                          uint8_t *tag);
bool bp_handle_store_stream_can_tag_and_finish(const bp_handle_store_stream_t *stream);
// Link counters from the connection's byte counts (remote streams).
void bp_handle_store_stream_update_link(bp_handle_store_stream_t *stream);
bool bp_handle_store_stream_is_colocated(const bp_handle_store_stream_t *stream);
// out[4]: logical bytes, 0, link bytes sent, link bytes received. Remote only.
void bp_handle_store_stream_get_link_statistics(bp_handle_store_stream_t *stream, uint64_t *out);

// What a file store reads.
struct bp_store_file_t {
  const char *path;      // "-": standard input
  uint64_t offset;       // start in the file
  uint64_t length;       // 0: to the end of the file
  uint32_t block_size;   // 512 by default
  bool direct;
  bool socket_allowed;
  // An open file to read instead of opening path (which then only names
  // it); the caller keeps it and closes it.
  file_t *opened;
};

void bp_store_file_init(bp_store_file_t *file);
// link (4 values, or null) as bp_handle_store_stream_get_link_statistics.
error_stack_t *bp_handle_store_file(bp_session_handle_t *session, log_t *log, bp_statistics_t *statistics,
                                    const bp_store_file_t *file,
                                    const bp_stream_filter_options_t *filter,
                                    const bp_store_options_t *options,
                                    bool skip_source_compression, bool colocated, bool bnp,
                                    observe_t *observe, uint8_t *tag, uint64_t *stored,
                                    uint64_t *link, bp_operation_statistics_t *op_stats);
