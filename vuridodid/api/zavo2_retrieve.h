// zavo2_retrieve: one retrieve of a started session: reads the BLOB named
// by a tag, in pieces into buffers or whole (or a range) into a file.
//
// Callers may rely on: a retrieve's calls are serialised by its own mutex;
// creating a retrieve puts its session in operation and destroying it takes
// the session out again; a finished retrieve may be started again.
#pragma once

#include <cstdint>

struct zavo2_session_t;
struct zavo2_retrieve_t;
struct zavo2_buffer_t;
struct zavo2_tag_t;

enum : int32_t {
  ZAVO_RETRIEVE_CREATED = 0,
  ZAVO_RETRIEVE_STARTED = 1,
  ZAVO_RETRIEVE_DESTROYED = 2,
  ZAVO_RETRIEVE_ERROR = 3,
  ZAVO_RETRIEVE_FINISHING = 4,
};

uint32_t zavo2_retrieve_create(zavo2_session_t *session, uint64_t flags,
                               zavo2_retrieve_t **retrieve, char **text);
uint32_t zavo2_retrieve_start(zavo2_retrieve_t *retrieve, const zavo2_tag_t *tag, uint64_t flags,
                              char **text);
// length 0 reads up to the end of a memory buffer.
uint32_t zavo2_retrieve_buffer(zavo2_retrieve_t *retrieve, zavo2_buffer_t *buffer,
                               uint64_t length, uint64_t flags, uint64_t *bytes_retrieved,
                               uint64_t *bytes_remaining, char **text);
uint32_t zavo2_retrieve_seek(zavo2_retrieve_t *retrieve, uint64_t offset, uint64_t flags,
                             uint64_t *bytes_remaining, char **text);
uint32_t zavo2_retrieve_tell(zavo2_retrieve_t *retrieve, uint64_t flags, uint64_t *offset,
                             char **text);
uint32_t zavo2_retrieve_get_length(zavo2_retrieve_t *retrieve, uint64_t flags, uint64_t *length,
                                   char **text);
uint32_t zavo2_retrieve_finish(zavo2_retrieve_t *retrieve, uint64_t flags, char **text);
uint32_t zavo2_retrieve_destroy(zavo2_retrieve_t *retrieve, uint64_t flags, char **text);
// range: null or {offset in the BLOB, length}; destination: null or
// {in: offset in the file, out: bytes the retrieve will write}.
uint32_t zavo2_retrieve_file(zavo2_retrieve_t *retrieve, const zavo2_tag_t *tag,
                             const uint64_t *range, const char *file_path_name,
                             uint64_t *destination, uint32_t block_size, uint64_t flags,
                             char **text);
// Asynchronous retrieve requests are not offered: always "Feature unsupported".
uint32_t zavo2_retrieve_request_issue_list(zavo2_retrieve_t *retrieve, const void *requests,
                                           uint32_t count, uint64_t flags, char **text);
uint32_t zavo2_retrieve_request_next(zavo2_retrieve_t *retrieve, void **request,
                                     uint64_t flags, char **text);
uint32_t zavo2_retrieve_request_cancel(zavo2_retrieve_t *retrieve, void *request,
                                       uint64_t flags, char **text);
