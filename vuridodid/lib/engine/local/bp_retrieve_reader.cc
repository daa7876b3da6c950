// The retrieve queue's reader over cluster retrieval (see bp_retrieve_reader.h).
#include "vuridodid/lib/engine/local/bp_retrieve_reader.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/local/bp_retrieve_queue.h"
#include "vuridodid/lib/engine/match/bp_cluster_retrieve.h"

namespace {

// The source given to bp_retrieve_reader_fill comes back here as context. A null from
// bp_cluster_context_create becomes an out-of-memory stack, and *cluster_context is written on
// success only.
error_stack_t *context_create(void *context, log_t *, void **cluster_context) {
  const auto *r = static_cast<bp_retrieve_reader_source_t *>(context);
  bp_cluster_context_t *c = bp_cluster_context_create(r->vuridodid->settings, r->vuridodid->states);
  if (c == nullptr) return bp_error_out_of_memory("cluster context", false, 0);
  *cluster_context = c;
  return nullptr;
}

void context_destroy(void *, void *cluster_context) {
  bp_cluster_context_destroy(static_cast<bp_cluster_context_t *>(cluster_context));
}

error_stack_t *read_cluster(void *context, void *session, uint32_t cluster, void *cluster_context,
                            uint64_t must_decompress, bp_retrieve_blocklet_t *records, uint64_t count, log_t *log,
                            const bp_retrieve_helpers_t *helpers) {
  const auto *r = static_cast<bp_retrieve_reader_source_t *>(context);
  // Without view_of the session pointer is itself cast to a view, so a table filled that way may
  // only serve jobs whose session is a bp_cluster_view_t; any other type needs a view_of that maps
  // it.
  bp_cluster_view_t *view = r->view_of != nullptr ? r->view_of(session) : static_cast<bp_cluster_view_t *>(session);
  RS_ASSERT(view != nullptr, "Retrieve session has no cluster view.");
  // Decoding every codec is the plain read, which sets no parsed flags.
  static_assert(BP_RETRIEVE_QUEUE_DECODE_ALL == BP_RETRIEVE_NO_FLAGS, "the plain read's mask");
  // must_decompress goes through untranslated; the equal masks asserted above are what allows
  // that.
  return bp_retrieve_cluster_blocklets(r->vuridodid, view, log, cluster, must_decompress,
                                       static_cast<bp_cluster_context_t *>(cluster_context), records, count, helpers);
}

}  // namespace

void bp_retrieve_reader_fill(bp_retrieve_reader_t *reader, bp_retrieve_reader_source_t *source) {
  // view_of is not checked, since null is a valid choice for it.
  RS_ASSERT(source != nullptr && source->vuridodid != nullptr, "Vuridodid is NULL.");
  // The pointer is stored, not a copy: context_create and read_cluster cast it back to
  // bp_retrieve_reader_source_t on each call, so nothing of another type may take its place.
  reader->context = source;
  reader->context_create = context_create;
  reader->context_destroy = context_destroy;
  reader->read_cluster = read_cluster;
}
