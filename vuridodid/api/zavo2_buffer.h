// zavo2_buffer: where the data of a store or retrieve comes from or goes
// to: caller memory, a file, a stored BLOB named by a tag, or a shared-memory
// segment, with a current offset that stores and retrieves advance.
//
// Callers may rely on: a buffer owns what it opened (the file, its copies
// of the name and key) and borrows the memory and the tag, which must stay
// valid while attached. REQUIRES: one thread at a time per buffer.
#pragma once

#include <cstdint>

struct zavo2_buffer_t;
struct zavo2_tag_t;

// Buffer types (zavo2_buffer_get_type).
enum : uint32_t {
  ZAVO2_BUFFER_DETACHED = 0x0E19D2D8u,
  ZAVO2_BUFFER_MEMORY = 0x07C2AC78u,
  ZAVO2_BUFFER_FILE = 0x0C2C0805u,
  ZAVO2_BUFFER_TAG = 0x0CD5A1FEu,
  ZAVO2_BUFFER_SHARED_MEMORY = 0x0C1FDAAAu,
};

// File modes of zavo2_buffer_attach_file; a write-mode file is truncated.
enum : uint32_t {
  ZAVO2_BUFFER_MODE_READ = 0x031FD954u,
  ZAVO2_BUFFER_MODE_WRITE = 0x0BD4FAC9u,
};

// Shared-memory segment types.
enum : uint32_t {
  ZAVO2_SHM_TYPE_1 = 0x093A0AD8u,
  ZAVO2_SHM_TYPE_3 = 0x0C1642FCu,
};

uint32_t zavo2_buffer_create(uint64_t flags, zavo2_buffer_t **buffer, char **text);
uint32_t zavo2_buffer_destroy(zavo2_buffer_t *buffer, uint64_t flags, char **text);
uint32_t zavo2_buffer_detach(zavo2_buffer_t *buffer, uint64_t flags, char **text);
uint32_t zavo2_buffer_attach_memory(zavo2_buffer_t *buffer, void *address, uint64_t length,
                                    uint64_t flags, char **text);
uint32_t zavo2_buffer_attach_tag(zavo2_buffer_t *buffer, const zavo2_tag_t *tag, uint64_t flags,
                                 char **text);
uint32_t zavo2_buffer_attach_file(zavo2_buffer_t *buffer, const char *file_name, uint32_t mode,
                                  uint32_t block_size, uint64_t flags, char **text);
uint32_t zavo2_buffer_attach_file_mtime(zavo2_buffer_t *buffer, const char *file_name,
                                        int64_t mtime, uint32_t mode, uint32_t block_size,
                                        uint64_t flags, char **text);
uint32_t zavo2_buffer_attach_shared_memory_type(zavo2_buffer_t *buffer, const char *key,
                                                uint32_t type, uint64_t length, uint64_t flags,
                                                char **text);
uint32_t zavo2_buffer_attach_shared_memory(zavo2_buffer_t *buffer, const char *key,
                                           uint64_t length, uint64_t flags, char **text);
uint32_t zavo2_buffer_seek(zavo2_buffer_t *buffer, uint64_t offset, uint64_t flags, char **text);
uint32_t zavo2_buffer_tell(zavo2_buffer_t *buffer, uint64_t flags, uint64_t *offset,
                           char **text);
uint32_t zavo2_buffer_get_length(zavo2_buffer_t *buffer, uint64_t flags, uint64_t *length,
                                 char **text);
uint32_t zavo2_buffer_get_type(zavo2_buffer_t *buffer, uint64_t flags, uint32_t *type,
                               char **text);
uint32_t zavo2_buffer_get_memory_buffer(zavo2_buffer_t *buffer, uint64_t flags, void **address,
                                        char **text);
uint32_t zavo2_buffer_sync(zavo2_buffer_t *buffer, uint64_t flags, char **text);
