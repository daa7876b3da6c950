// bp_cluster_context: what one read, verification or repair of cluster
// blocklets needs at hand: a decompressor for any algorithm, a signature
// object of the Vuridodid's hash function and a buffer of the largest
// uncompressed element (maximum blocklet length + 4 bytes), and, made at
// first use, the slots where a batch of reads decompresses its blocklets
// so that their hashes are taken together.
//
// Callers may rely on: a context is made per operation (or per verify
// thread) and used by one thread at a time; it owns everything it holds.
// A bad object is an assertion.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct bp_states_t;
struct compress_t;
struct sg_vector_record_t;
struct signature_t;

enum : uint32_t {
  BP_CLUSTER_CONTEXT_MAGIC1 = 0xD1BCF3DEu,
  BP_CLUSTER_CONTEXT_MAGIC2 = 0xE7C1970Fu,
  BP_CLUSTER_CONTEXT_MAGIC1_DEAD = 0x2E430C21u,
  BP_CLUSTER_CONTEXT_MAGIC2_DEAD = 0x183E68F0u,
};

struct bp_cluster_context_t {
  uint32_t magic1;
  bp_states_t *states;
  compress_t *decompressor;
  signature_t *signature;
  uint8_t *buffer;
  uint32_t buffer_size;
  uint8_t *slots;  // slot_count buffers of buffer_size, or null until asked for
  uint32_t slot_count;
  bool pool_type;  // setting 51 PoolType_ is 1: clusters are not verified
  uint32_t magic2;
};

bp_cluster_context_t *bp_cluster_context_create(const bp_settings_t *settings,
                                                bp_states_t *states);
void bp_cluster_context_destroy(bp_cluster_context_t *context);
compress_t *bp_cluster_context_get_decompressor(const bp_cluster_context_t *context);
signature_t *bp_cluster_context_get_signature(const bp_cluster_context_t *context);
uint8_t *bp_cluster_context_get_buffer(const bp_cluster_context_t *context);
uint32_t bp_cluster_context_get_buffer_size(const bp_cluster_context_t *context);
// How many batch slots the context offers (at least 1), and slot i
// (buffer_size bytes), allocated at the first call.
uint32_t bp_cluster_context_get_slot_count(const bp_cluster_context_t *context);
uint8_t *bp_cluster_context_get_slot(bp_cluster_context_t *context, uint32_t i);
// Every record's digest by the context's hash function, through its
// many-buffer entry where it has one (the records may be reordered; read
// each digest through its record's out).
void bp_cluster_context_hash_many(bp_cluster_context_t *context, sg_vector_record_t *records, uint64_t count);
bool bp_cluster_context_is_pool_type(const bp_cluster_context_t *context);
void bp_cluster_context_check(const bp_cluster_context_t *context);
