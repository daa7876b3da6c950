// bp_cluster_body: an aligned byte buffer with its length (see the header).
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"

#include <cstring>

#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"

// The zeroed allocation leaves length 0 and a null buffer, the state of a body never sized; the
// first resize or set_length then makes the buffer.
bp_cluster_body_t *bp_cluster_body_create(void) {
  auto *b = static_cast<bp_cluster_body_t *>(mem_calloc(sizeof(bp_cluster_body_t)));
  b->magic1 = BP_CLUSTER_BODY_MAGIC1;
  b->magic2 = BP_CLUSTER_BODY_MAGIC2;
  return b;
}

error_stack_t *bp_cluster_body_create_sized(log_t *log, const char *name, uint64_t length,
                                            bp_cluster_body_t **body) {
  *body = nullptr;
  void *buffer = nullptr;
  // A length of 0 still asks for 1 byte, so a sized body has a buffer and a null buffer keeps its
  // one meaning: never sized. The length field records the 0 that was asked for.
  error_stack_t *e = bp_malloc_aligned(log, name, length == 0 ? 1 : length,
                                       BP_CLUSTER_BODY_ALIGNMENT, &buffer);
  // The object is made only once its buffer exists, so a failure here has nothing to release.
  if (e != nullptr) return e;
  *body = bp_cluster_body_create();
  (*body)->buffer = static_cast<uint8_t *>(buffer);
  (*body)->length = length;
  return nullptr;
}

error_stack_t *bp_cluster_body_clone(const bp_cluster_body_t *body, log_t *log, const char *name,
                                     bp_cluster_body_t **clone) {
  bp_cluster_body_check(body);
  error_stack_t *e = bp_cluster_body_create_sized(log, name, body->length, clone);
  // A body never sized has no buffer to copy from, hence the length test. Its clone differs a
  // little: length 0 too, but with a 1-byte buffer.
  if (e == nullptr && body->length > 0) memcpy((*clone)->buffer, body->buffer, body->length);
  return e;
}

error_stack_t *bp_cluster_body_resize(bp_cluster_body_t *body, log_t *log, const char *name,
                                      uint64_t length) {
  bp_cluster_body_check(body);
  // This case must come before the equal-length test below: a body never sized has length 0, so a
  // resize to 0 would otherwise return without giving it a buffer.
  if (body->buffer == nullptr) {
    void *buffer = nullptr;
    error_stack_t *e = bp_malloc_aligned(log, name, length == 0 ? 1 : length,
                                         BP_CLUSTER_BODY_ALIGNMENT, &buffer);
    if (e != nullptr) return e;
    body->buffer = static_cast<uint8_t *>(buffer);
    body->length = length;
    return nullptr;
  }
  if (length == body->length) return nullptr;
  // The reallocation works on a local pointer, and the body's fields change only after it has
  // succeeded.
  void *buffer = body->buffer;
  error_stack_t *e = bp_realloc_aligned(log, name, &buffer, length == 0 ? 1 : length);
  if (e != nullptr) return e;
  body->buffer = static_cast<uint8_t *>(buffer);
  body->length = length;
  return nullptr;
}

// The bytes must not lie in the body's own buffer, because the resize may move that buffer before
// the copy is made.
error_stack_t *bp_cluster_body_resize_copy(bp_cluster_body_t *body, log_t *log, const char *name,
                                           const void *bytes, uint64_t length) {
  error_stack_t *e = bp_cluster_body_resize(body, log, name, length);
  if (e == nullptr && length > 0) memcpy(body->buffer, bytes, length);
  return e;
}

// Comparing with the allocation as well as the length serves bodies shortened by set_used: with
// 4096 bytes allocated and length 1000, going back to 4096 changes only the length field.
void bp_cluster_body_set_length(bp_cluster_body_t *body, uint64_t length) {
  bp_cluster_body_check(body);
  if (body->buffer == nullptr) {
    body->buffer = static_cast<uint8_t *>(
        mem_aligned_alloc_large(length == 0 ? 1 : length, BP_CLUSTER_BODY_ALIGNMENT));
  } else if (length != body->length && length != mem_aligned_size(body->buffer)) {
    void *buffer = body->buffer;
    mem_aligned_realloc(&buffer, length == 0 ? 1 : length);
    body->buffer = static_cast<uint8_t *>(buffer);
  }
  body->length = length;
}

void bp_cluster_body_set_used(bp_cluster_body_t *body, uint64_t length) {
  bp_cluster_body_check(body);
  RS_ASSERT(length <= bp_cluster_body_allocated(body), "Body used beyond its buffer.");
  // Repeats the asserted condition so that, if execution goes on, the length stays as it was and
  // never exceeds the allocation.
  if (length > bp_cluster_body_allocated(body)) return;
  body->length = length;
}

// Asks the allocator rather than the length field, which set_used may have lowered.
uint64_t bp_cluster_body_allocated(const bp_cluster_body_t *body) {
  return body->buffer == nullptr ? 0 : mem_aligned_size(body->buffer);
}

uint64_t bp_cluster_body_get_length(const bp_cluster_body_t *body) { return body->length; }
uint8_t *bp_cluster_body_get_buffer(const bp_cluster_body_t *body) { return body->buffer; }

void bp_cluster_body_destroy(bp_cluster_body_t *body) {
  bp_cluster_body_check(body);
  mem_aligned_free(body->buffer);
  // The dead marks make a later check of a stale pointer fail for as long as the freed memory
  // still holds them.
  body->magic1 = BP_CLUSTER_BODY_MAGIC1_DEAD;
  body->magic2 = BP_CLUSTER_BODY_MAGIC2_DEAD;
  mem_free(body);
}

// With size 1000000 and block 65536 the division gives 15, so the capacity is 983040. Size 1000
// with block 4096 gives 0 and is raised to 4096. A block of 0 returns the size unrounded, which
// also avoids dividing by zero.
uint64_t bp_cluster_body_capacity(const bp_settings_t *settings) {
  const uint64_t size = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_BODY_SIZE));
  const uint64_t block = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
  if (block == 0) return size;
  const uint64_t capacity = size / block * block;
  return capacity == 0 ? block : capacity;
}

void bp_cluster_body_check(const bp_cluster_body_t *body) {
  RS_ASSERT(body != nullptr, "Cluster body is NULL.");
  if (body == nullptr) return;
  RS_ASSERT(body->magic1 == BP_CLUSTER_BODY_MAGIC1, "Cluster body MAG1.");
  RS_ASSERT(body->magic2 == BP_CLUSTER_BODY_MAGIC2, "Cluster body MAG2.");
}
