// Blocklet data comparison (see bp_compare_blocklets.h).
#include "vuridodid/lib/parse/bp_compare_blocklets.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Decides whether two stored blocklets match by fetching either their data or their stored hashes
// through the view's call table. Each read helper checks a cluster out, finds the slot by key,
// copies what is needed into the caller's memory and checks the cluster in again. The comparison
// therefore works on private copies and holds at most one cluster at a time.
const char kMissing[] = "BLOB or blocklet data is missing or corrupt.";

error_stack_t *missing(const char *reference) {
  error_stack_t *e = es_new(ES_CODE_CORRUPTION, "Internal reference #%s.", reference);
  es_add(e, "%s", kMissing);
  return e;
}

}  // namespace

error_stack_t *bp_compare_blocklets_read_data(bp_cluster_view_t *v, log_t *log, uint64_t number,
                                              uint64_t key, rope_t *rope) {
  if (rope_length(rope) != 0) {
    RS_FAIL("Rope is not empty.");
    rope_clear(rope);
  }
  // The rope must start empty because its length is set to the stored length below. The true
  // argument asks for the cluster with its data, which the hash reader does without.
  void *cluster = nullptr;
  error_stack_t *e = v->ops->check_out(v->view, log, number, true, &cluster);
  // A failed check-out leaves nothing to check in, so this is the one early return; later errors
  // go through the merge at the end.
  if (e != nullptr) return e;
  const int64_t slot = v->ops->find_blocklet_by_prefix(cluster, key);
  if (slot < 0) {
    e = missing("3EDE42C1");
  } else {
    const uint64_t length = v->ops->data_length(cluster, slot);
    // The rope is sized first so that rope_data gives a buffer with room for length bytes.
    rope_set_length(rope, length);
    e = v->ops->read_blocklet(cluster, log, slot, rope_data(rope), length);
  }
  return es_merge(e, v->ops->check_in(v->view, cluster));
}

error_stack_t *bp_compare_blocklets_read_hash(uint32_t signature_id, bp_cluster_view_t *v,
                                              log_t *log, uint64_t number, uint64_t key,
                                              uint8_t *hash) {
  void *cluster = nullptr;
  error_stack_t *e = v->ops->check_out(v->view, log, number, false, &cluster);
  if (e != nullptr) return e;
  const int64_t slot = v->ops->find_blocklet_by_prefix(cluster, key);
  if (slot < 0) e = missing("62649B2E");
  else memcpy(hash, v->ops->hash(cluster, slot), sg_width(signature_id));
  return es_merge(e, v->ops->check_in(v->view, cluster));
}

error_stack_t *compare_blocklet_data(uint32_t signature_id, bp_cluster_view_t *v, log_t *log,
                                     bool compare_bytes, uint64_t cluster_a, uint64_t key_a,
                                     uint64_t cluster_b, uint64_t key_b, bool *equal) {
  *equal = false;
  if (cluster_a == cluster_b && key_a == key_b) {
    *equal = true;
    return nullptr;
  }
  if (compare_bytes) {
    rope_t *a = rope_create_sized(0), *b = rope_create_sized(0);
    error_stack_t *e = bp_compare_blocklets_read_data(v, log, cluster_a, key_a, a);
    if (e == nullptr) e = bp_compare_blocklets_read_data(v, log, cluster_b, key_b, b);
    if (e == nullptr) {
      // An empty rope after two successful reads is reported as a failure and leaves equal false,
      // so two zero-length blocklets do not count as a match.
      if (rope_length(a) == 0 || rope_length(b) == 0)
        RS_FAIL("bp_compare_blocklets.compare_blocklet_data: Missing blocklets.");
      else
        *equal = rope_equal(a, b, false);
    }
    rope_destroy(a);
    rope_destroy(b);
    return e;
  }
  uint8_t ha[SF_MAX_WIDTH] = {}, hb[SF_MAX_WIDTH] = {};
  error_stack_t *e = bp_compare_blocklets_read_hash(signature_id, v, log, cluster_a, key_a, ha);
  if (e == nullptr) e = bp_compare_blocklets_read_hash(signature_id, v, log, cluster_b, key_b, hb);
  // Compared only when both reads succeeded; on an error equal keeps the false set at the start.
  if (e == nullptr) *equal = memcmp(ha, hb, sg_width(signature_id)) == 0;
  return e;
}
