// bp_cluster_context: a decompressor, a signature object and a scratch
// buffer for one operation on cluster blocklets (see the header).
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"

#include <algorithm>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_settings.h"

// The zeroed allocation leaves slots null, which get_slot takes as not yet made. The states are
// only borrowed and must outlive the context.
bp_cluster_context_t *bp_cluster_context_create(const bp_settings_t *settings,
                                                bp_states_t *states) {
  auto *c = static_cast<bp_cluster_context_t *>(mem_calloc(sizeof(bp_cluster_context_t)));
  c->magic1 = BP_CLUSTER_CONTEXT_MAGIC1;
  c->states = states;
  c->decompressor = compress_new_decompressor();
  c->signature = sg_create(bp_settings_get_hash_function(settings));
  const uint64_t max = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  // The 4 extra bytes make room for a whole uncompressed element, not just its data.
  c->buffer_size = static_cast<uint32_t>(max + 4);
  c->buffer = static_cast<uint8_t *>(mem_calloc(c->buffer_size));
  // Up to 16 blocklets hashed side by side, in at most 4 MiB of slots.
  c->slot_count = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(16, (uint64_t{4} << 20) / c->buffer_size)));
  c->pool_type = bp_settings_get(settings, BP_SETTING_POOL_TYPE) == 1;
  c->magic2 = BP_CLUSTER_CONTEXT_MAGIC2;
  return c;
}

// The slots exist only if one was asked for. Slot and buffer pointers handed out earlier end here.
void bp_cluster_context_destroy(bp_cluster_context_t *c) {
  bp_cluster_context_check(c);
  mem_free(c->buffer);
  if (c->slots != nullptr) mem_free(c->slots);
  sg_destroy(c->signature);
  compress_free(c->decompressor);
  c->magic1 = BP_CLUSTER_CONTEXT_MAGIC1_DEAD;
  c->magic2 = BP_CLUSTER_CONTEXT_MAGIC2_DEAD;
  mem_free(c);
}

compress_t *bp_cluster_context_get_decompressor(const bp_cluster_context_t *c) {
  return c->decompressor;
}
signature_t *bp_cluster_context_get_signature(const bp_cluster_context_t *c) {
  return c->signature;
}
uint8_t *bp_cluster_context_get_buffer(const bp_cluster_context_t *c) { return c->buffer; }
uint32_t bp_cluster_context_get_buffer_size(const bp_cluster_context_t *c) {
  return c->buffer_size;
}
uint32_t bp_cluster_context_get_slot_count(const bp_cluster_context_t *c) { return c->slot_count; }
uint8_t *bp_cluster_context_get_slot(bp_cluster_context_t *c, uint32_t i) {
  RS_ASSERT(i < c->slot_count, "Cluster context slot out of range.");
  // All slots are one block, made once and never moved, so earlier slot pointers stay valid while
  // others are fetched. The 64-bit products keep size and offset from wrapping at 32 bits.
  if (c->slots == nullptr)
    c->slots = static_cast<uint8_t *>(mem_alloc(uint64_t{c->slot_count} * c->buffer_size));
  return c->slots + uint64_t{i} * c->buffer_size;
}
void bp_cluster_context_hash_many(bp_cluster_context_t *c, sg_vector_record_t *records, uint64_t count) {
  const uint32_t id = sg_object_id(c->signature);
  // The vector entry needs only the function's id and leaves the context's signature object
  // unused; the loop below runs that object over one record after another. Both write each digest
  // through the record's out.
  if (sg_table(id)->sgi_vector != nullptr) {
    sg_vector(id, records, count);
    return;
  }
  // Without one, the context's own object rather than one made per call.
  for (uint64_t k = 0; k < count; ++k) sg_compute(c->signature, records[k].data, records[k].length, records[k].out);
}
bool bp_cluster_context_is_pool_type(const bp_cluster_context_t *c) { return c->pool_type; }

void bp_cluster_context_check(const bp_cluster_context_t *c) {
  RS_ASSERT(c != nullptr, "Cluster context is NULL.");
  if (c == nullptr) return;
  RS_ASSERT(c->magic1 == BP_CLUSTER_CONTEXT_MAGIC1, "Cluster context MAG1.");
  RS_ASSERT(c->magic2 == BP_CLUSTER_CONTEXT_MAGIC2, "Cluster context MAG2.");
}
