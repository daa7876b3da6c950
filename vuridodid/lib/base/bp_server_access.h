// bp_server_access: how a server maps the named shared-memory segments that
// colocated clients hand it for stream buffers. The object is a table of two
// operations and their context; the segment registry of the stream
// transactions fills it, sharing one mapping among the buffers that name the
// same segment. A buffer without a server access maps through the runtime.
//
// The segment registry (bp_segment_registry_*) is the server's table: one
// mapping per name with a reference count; a release keeps the mapping
// until a remove, which refuses a segment still referenced (10019) and an
// unknown name (50005). Segments of a type this system cannot open are
// refused (type 2 on POSIX, types 1 and 3 on Windows).
//
// Callers may rely on: a successful map returns a mapped object that stays
// valid until the matching release; the operations' own locking makes them
// callable from any thread.
#pragma once

#include <cstdint>

struct error_stack_t;
struct rope_t;
struct shared_memory_t;

struct bp_server_access_ops_t {
  error_stack_t *(*map_segment)(void *context, const rope_t *name, uint32_t kind,
                                shared_memory_t **segment);
  void (*release_segment)(void *context, const rope_t *name);
  error_stack_t *(*remove_segment)(void *context, const rope_t *name);
};

struct bp_server_vuridodids_t;  // access/bp_server_registry.h

struct bp_server_access_t {
  const bp_server_access_ops_t *ops;
  void *context;
  // The Vuridodids a server opened for its virtual servers, or null.
  bp_server_vuridodids_t *vuridodids = nullptr;
};

// Null when this system opens segments of the kind a peer named, else the
// refusal (a kind the runtime cannot open must never reach it).
error_stack_t *bp_segment_kind_check(uint32_t kind);

// Maps (or reuses) the named segment.
error_stack_t *bp_server_access_map_segment(bp_server_access_t *access, const rope_t *name,
                                            uint32_t kind, shared_memory_t **segment);
// Releases one reference taken by a map.
void bp_server_access_release_segment(bp_server_access_t *access, const rope_t *name);
// Unmaps and forgets an unreferenced segment.
error_stack_t *bp_server_access_remove_segment(bp_server_access_t *access, const rope_t *name);

// The registry: ops and a context for a server access.
extern const bp_server_access_ops_t bp_segment_registry_ops;
void *bp_segment_registry_create(void);
void bp_segment_registry_destroy(void *registry);
// References held on a name (0 when unknown), for tests and reports.
uint64_t bp_segment_registry_references(void *registry, const char *name);
