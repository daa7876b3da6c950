// bp_cluster_body: the bytes of one cluster body, a buffer aligned to 512
// bytes (for direct I/O) with its length. A body never sized has length 0
// and no buffer.
//
// Callers may rely on: a failed allocation is an error of code 10008 that
// names the allocation and leaves the body as it was; resizing keeps the
// common bytes. Whoever holds a detached body frees it. One thread at a
// time; a bad object is an assertion.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_CLUSTER_BODY_MAGIC1 = 0xB7E85E98u,
  BP_CLUSTER_BODY_MAGIC2 = 0x61C3E933u,
  BP_CLUSTER_BODY_MAGIC1_DEAD = 0x4817A167u,
  BP_CLUSTER_BODY_MAGIC2_DEAD = 0x9E3C16CCu,
  BP_CLUSTER_BODY_ALIGNMENT = 512,
};

struct bp_cluster_body_t {
  uint32_t magic1;
  uint64_t length;
  uint8_t *buffer;
  uint32_t magic2;
};

bp_cluster_body_t *bp_cluster_body_create(void);
// A body of length bytes (contents undefined); *body is null on failure.
error_stack_t *bp_cluster_body_create_sized(log_t *log, const char *allocation_name,
                                            uint64_t length, bp_cluster_body_t **body);
error_stack_t *bp_cluster_body_clone(const bp_cluster_body_t *body, log_t *log,
                                     const char *allocation_name, bp_cluster_body_t **clone);
error_stack_t *bp_cluster_body_resize(bp_cluster_body_t *body, log_t *log,
                                      const char *allocation_name, uint64_t length);
error_stack_t *bp_cluster_body_resize_copy(bp_cluster_body_t *body, log_t *log,
                                           const char *allocation_name, const void *bytes,
                                           uint64_t length);
// As resize; running out of memory ends in the runtime's handling. A length
// equal to the buffer's allocation takes no reallocation.
void bp_cluster_body_set_length(bp_cluster_body_t *body, uint64_t length);
// The length only, within the allocation, which the buffer keeps (for a
// body whose buffer is to be used again).
void bp_cluster_body_set_used(bp_cluster_body_t *body, uint64_t length);
// The buffer's allocated bytes (0 without a buffer).
uint64_t bp_cluster_body_allocated(const bp_cluster_body_t *body);
uint64_t bp_cluster_body_get_length(const bp_cluster_body_t *body);
uint8_t *bp_cluster_body_get_buffer(const bp_cluster_body_t *body);
void bp_cluster_body_destroy(bp_cluster_body_t *body);
// Setting 23 ClusterBodySize rounded down to a multiple of setting 53
// OptimumBlockTransferSize, or that block size when the result is 0.
uint64_t bp_cluster_body_capacity(const bp_settings_t *settings);
void bp_cluster_body_check(const bp_cluster_body_t *body);
