// Shared memory segments of the system, so that a client and a server on one
// machine can exchange buffers without copying: POSIX realtime segments named
// by a path-like text ("/name") and XSI segments named by their decimal key.
//
// rs_shared_memory_create makes a new, sized, unmapped POSIX segment with a
// unique name; rs_shared_memory_open maps a named segment into an object. A
// segment outlives the objects that map it until rs_shared_memory_remove.
// System failures are error stacks (the object is freed on a failed open);
// misuse is an assertion. An object belongs to one thread.
#pragma once

#include <cstdint>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/rope.h"

enum : uint32_t {
  SHARED_MEMORY_MAGIC1 = 0xD68690F4u,
  SHARED_MEMORY_MAGIC2 = 0xCFBED88Eu,
  SHARED_MEMORY_MAGIC1_FREED = 0x29796F0Bu,
  SHARED_MEMORY_MAGIC2_FREED = 0x30412771u,
};

enum : uint32_t {
  SHARED_MEMORY_POSIX = 1,
  SHARED_MEMORY_WINDOWS = 2,
  SHARED_MEMORY_XSI = 3,
};

// How a segment is opened; on POSIX the values are PROT_READ and
// PROT_READ | PROT_WRITE.
enum : int {
  SHARED_MEMORY_READ = 1,
  SHARED_MEMORY_READ_WRITE = 3,
};

struct shared_memory_t {
  uint32_t magic1;
  int32_t descriptor;  // POSIX: file descriptor; XSI: segment id; -1 when none
  uint64_t size;
  rope_t name;
  void *address;       // null when not mapped
  int open_flags;
  uint32_t kind;
  uint32_t magic2;
};

// base_name must not hold '/'; name must be an empty rope and receives the
// full name ("/" + base + six characters).
error_stack_t *rs_shared_memory_create(const char *base_name, uint64_t size, uint32_t mode,
                                       rope_t *name);
// protection: SHARED_MEMORY_READ or SHARED_MEMORY_READ_WRITE.
error_stack_t *rs_shared_memory_open(const rope_t *name, uint32_t kind, int protection,
                                     shared_memory_t **object);
error_stack_t *rs_shared_memory_unmap(shared_memory_t *object);
error_stack_t *rs_shared_memory_remove(shared_memory_t *object);
void rs_shared_memory_destroy(shared_memory_t *object);

// Each asserts "Shared memory segment is not mapped." for an unmapped object.
void *rs_shared_memory_address(const shared_memory_t *object);
uint64_t rs_shared_memory_size(const shared_memory_t *object);
uint32_t rs_shared_memory_kind(const shared_memory_t *object);
const rope_t *rs_shared_memory_name(const shared_memory_t *object);

const char *rs_shared_memory_kind_name(const shared_memory_t *object);
const char *rs_shared_memory_kind_text(uint32_t kind);
// Whether this system opens segments of the kind: POSIX and XSI ones on
// POSIX, mappings on Windows.
bool rs_shared_memory_kind_opens(uint32_t kind);
void rs_shared_memory_check(const shared_memory_t *object);
// Marks the object freed and releases it; the platform closes what it holds first.
void rs_shared_memory_free_record(shared_memory_t *object);
// The six-character suffix tried at attempt i by process pid (for tests).
void rs_shared_memory_suffix(uint64_t pid, uint64_t attempt, char suffix[7]);
