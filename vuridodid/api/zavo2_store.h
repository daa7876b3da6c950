// zavo2_store: one store of a started session: the bytes handed over (from
// buffers or a whole file) become one BLOB on the server, known by its tag.
//
// Store states (int32): see the ZAVO_STORE_ values. Callers may rely on: a
// store's calls are serialised by its own mutex; creating a store puts its
// session in operation and destroying it takes the session out again.
#pragma once

#include <cstdint>

struct zavo2_session_t;
struct zavo2_store_t;
struct zavo2_buffer_t;
struct zavo2_tag_t;

enum : int32_t {
  ZAVO_STORE_CREATED = 0,
  ZAVO_STORE_STARTED = 1,
  ZAVO_STORE_TAGGED = 2,
  ZAVO_STORE_FINISHED = 3,
  ZAVO_STORE_TAGGED_FINISHED = 4,
  ZAVO_STORE_CANCELLED = 5,
  ZAVO_STORE_DESTROYED = 6,
  ZAVO_STORE_ERROR = 7,
};

// Link counters of one store, in this order.
struct zavo2_link_statistics_t {
  uint64_t virtual_tx;  // bytes written into the store
  uint64_t virtual_rx;  // stays 0
  uint64_t actual_tx;   // bytes sent on the link
  uint64_t actual_rx;   // bytes received on the link
};

struct zavo2_operation_statistics_t {
  uint64_t input_bytes;
  uint64_t unique_bytes;             // before compression
  uint64_t unique_compressed_bytes;  // after compression
};

uint32_t zavo2_store_create(zavo2_session_t *session, uint64_t flags, zavo2_store_t **store,
                            char **text);
uint32_t zavo2_store_start(zavo2_store_t *store, uint64_t flags, char **text);
uint32_t zavo2_store_start_shift(zavo2_store_t *store, uint32_t shift, uint64_t flags,
                                 char **text);
// length 0 stores a memory buffer from its offset to its end.
uint32_t zavo2_store_buffer(zavo2_store_t *store, zavo2_buffer_t *buffer, uint64_t length,
                            uint64_t flags, char **text);
uint32_t zavo2_store_tag(zavo2_store_t *store, uint64_t flags, zavo2_tag_t *tag, char **text);
uint32_t zavo2_store_finish(zavo2_store_t *store, uint64_t flags, char **text);
uint32_t zavo2_store_cancel(zavo2_store_t *store, uint64_t flags, char **text);
uint32_t zavo2_store_destroy(zavo2_store_t *store, uint64_t flags, char **text);
uint32_t zavo2_store_tell(zavo2_store_t *store, uint64_t flags, uint64_t *offset, char **text);
uint32_t zavo2_store_get_length(zavo2_store_t *store, uint64_t flags, uint64_t *length,
                                char **text);
uint32_t zavo2_store_seek(zavo2_store_t *store, uint64_t offset, uint64_t flags, char **text);
uint32_t zavo2_store_get_link_statistics(zavo2_store_t *store, uint64_t flags,
                                         zavo2_link_statistics_t *link_statistics, char **text);
uint32_t zavo2_store_get_operation_statistics(zavo2_store_t *store, uint64_t flags,
                                              zavo2_operation_statistics_t *operation_statistics,
                                              char **text);
uint32_t zavo2_store_increment_reference_count(zavo2_store_t *store, const zavo2_tag_t *tag,
                                               int32_t count, uint64_t flags, char **text);
// range: null, or {start offset, length} (length 0: to the end of the file).
uint32_t zavo2_store_file(zavo2_store_t *store, const char *path, const uint64_t *range,
                          uint32_t block_size, uint64_t flags, char **text);
uint32_t zavo2_store_file_mtime(zavo2_store_t *store, const char *path, int64_t mtime,
                                const uint64_t *range, uint32_t block_size, uint64_t flags,
                                char **text);
uint32_t zavo2_store_file_shift(zavo2_store_t *store, const char *path, const uint64_t *range,
                                uint32_t block_size, uint32_t shift, uint64_t flags,
                                char **text);
// Not offered: always "Feature unsupported".
uint32_t zavo2_store_read_buffer(zavo2_store_t *store, zavo2_buffer_t *buffer, uint64_t length,
                                 uint64_t flags, char **text);
