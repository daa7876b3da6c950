// bp_stream_buffer: memory a retrieve or store stream moves data through,
// either ordinary memory or a named shared-memory segment that a colocated
// client and server both map, so that the data need not cross the socket.
// A shared buffer maps its segment on first use, through the server access
// when it has one, else through the runtime.
//
// Also the budget of a local retrieve stream: normal buffers it hands out
// are charged to a memory limit, shared ones are not.
//
// Callers may rely on: the offset is always below the length; a segment
// smaller than the buffer is an error of the map (the peer chose both), not
// an assertion; the budget's create refuses a zero length and an offset at
// or past the length with an error. A buffer belongs to one thread at a
// time; the budget is serialised by its stream.
#pragma once

#include <cstdint>

struct bp_server_access_t;
struct error_stack_t;
struct log_t;
struct rope_t;
struct shared_memory_t;

enum : uint32_t {
  BP_STREAM_BUFFER_NORMAL = 0x7356DDCDu,
  BP_STREAM_BUFFER_SHARED = 0x43E5D61Cu,
  BP_STREAM_BUFFER_MAGIC1 = 0x81B94C8Au,
  BP_STREAM_BUFFER_MAGIC2 = 0x8086728Du,
  BP_STREAM_BUFFER_MAGIC1_DEAD = 0x7E46B375u,
  BP_STREAM_BUFFER_MAGIC2_DEAD = 0x7F798D72u,
};

struct bp_stream_buffer_t {
  uint32_t magic1;
  uint32_t type;
  void *data;  // shared: the mapped segment, null until mapped
  uint64_t length;
  rope_t *segment_name;  // shared only
  uint32_t segment_kind;  // shared only
  shared_memory_t *segment;  // shared only, while mapped
  bp_server_access_t *access;
  uint64_t offset;
  uint8_t owns_memory;
  uint32_t magic2;
};

// The memory budget a local retrieve stream keeps for its buffers.
struct bp_retrieve_buffer_budget_t {
  uint64_t limit;
  uint64_t in_use;
  log_t *log;
};

void bp_stream_buffer_check(const bp_stream_buffer_t *buffer);
// Over the caller's memory, not owned.
bp_stream_buffer_t *bp_stream_buffer_create(void *memory, uint64_t length);
bp_stream_buffer_t *bp_stream_buffer_alloc(uint64_t length);
// Not yet mapped; the name is copied.
bp_stream_buffer_t *bp_stream_buffer_create_shared(bp_server_access_t *access,
                                                   const rope_t *segment_name,
                                                   uint32_t segment_kind, uint64_t length);
// *address must be null; receives the data address plus the offset.
error_stack_t *bp_stream_buffer_map(bp_stream_buffer_t *buffer, void **address);
void bp_stream_buffer_destroy(bp_stream_buffer_t *buffer, log_t *log);
void bp_stream_buffer_set_offset(bp_stream_buffer_t *buffer, uint64_t offset);
uint64_t bp_stream_buffer_get_offset(const bp_stream_buffer_t *buffer);
uint32_t bp_stream_buffer_get_type(const bp_stream_buffer_t *buffer);
uint64_t bp_stream_buffer_get_remaining(const bp_stream_buffer_t *buffer);
uint64_t bp_stream_buffer_get_length(const bp_stream_buffer_t *buffer);
const rope_t *bp_stream_buffer_get_segment_name(const bp_stream_buffer_t *buffer);
// The mapped segment's descriptor (POSIX) or id (XSI); -1 while unmapped.
int32_t bp_stream_buffer_get_segment_id(const bp_stream_buffer_t *buffer);

// Budgeted buffers. type is BP_STREAM_BUFFER_NORMAL or _SHARED; kind and
// name are for shared buffers only.
error_stack_t *bp_retrieve_buffer_budget_create(bp_retrieve_buffer_budget_t *budget,
                                                bp_server_access_t *access, uint32_t type,
                                                uint64_t length, uint64_t offset,
                                                uint32_t segment_kind, const rope_t *segment_name,
                                                bp_stream_buffer_t **buffer);
void bp_retrieve_buffer_budget_release(bp_retrieve_buffer_budget_t *budget,
                                       bp_stream_buffer_t *buffer);
