// bp_handle_retrieve: what the retrieve-stream handle (bp_handle.h) does
// beyond plain reads: reads into shared memory, the final hash check, and
// retrieving a range or a whole BLOB into a file.
//
// A remote retrieve reads through a StreamBLOB transaction stream in read
// mode; a colocated one only into shared memory, a plain one only into
// memory.
//
// Callers may rely on: file retrieves name the file in their failure and
// merge every clean-up error into the first one.
// REQUIRES: one thread at a time per stream (the zavo2 retrieve's mutex).
#pragma once

#include <cstdint>

struct bp_handle_retrieve_stream_t;
struct bp_session_handle_t;
struct bp_statistics_t;
struct error_stack_t;
struct file_t;
struct log_t;
struct observe_t;

error_stack_t *bp_handle_retrieve_stream_read_shared_memory(bp_handle_retrieve_stream_t *stream,
                                                            const char *segment,
                                                            uint32_t segment_type, uint64_t offset,
                                                            uint64_t length, uint64_t *read);
// A remote stream compares hash and tag over width bytes (error 6).
error_stack_t *bp_handle_retrieve_stream_check_final_hash(bp_handle_retrieve_stream_t *stream,
                                                          log_t *log, const uint8_t *hash,
                                                          const uint8_t *tag, uint32_t width);
bool bp_handle_retrieve_stream_is_colocated(const bp_handle_retrieve_stream_t *stream);

// Where a file retrieve writes.
struct bp_retrieve_file_t {
  const char *path;      // "-": standard output
  uint64_t offset;       // where in the file the data goes
  uint64_t length;
  uint32_t block_size;
  bool direct;
  bool socket_allowed;
  bool truncate;
  // An open file to write instead of opening path (which then only names
  // it); the caller keeps it and closes it.
  file_t *opened;
};

void bp_retrieve_file_init(bp_retrieve_file_t *file);
// Half of RetrieveBufferSize, rounded to the block size and the
// large-buffer granularity.
uint64_t bp_retrieve_segment_size(int64_t retrieve_buffer_size, uint32_t block_size);

error_stack_t *bp_handle_retrieve_range_to_file(bp_session_handle_t *session, log_t *log,
                                                bp_statistics_t *statistics, const uint8_t *tag,
                                                uint32_t width,
                                                const bp_retrieve_file_t *destination,
                                                uint64_t offset, uint64_t length,
                                                observe_t *observe);
error_stack_t *retrieve_complete_file(bp_session_handle_t *session, log_t *log, bp_statistics_t *statistics,
                                      const uint8_t *tag, uint32_t width,
                                      const bp_retrieve_file_t *destination, bool check_hash,
                                      observe_t *observe);
