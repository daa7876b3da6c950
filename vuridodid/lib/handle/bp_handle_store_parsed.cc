// bp_handle_store_parsed: the store-parsed handle over the store seam.
#include "vuridodid/lib/handle/bp_handle_store_parsed.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

// False after reporting a session that is not local.
bool local_session(const bp_session_handle_t *session) {
  // Code carries on after RS_FAIL here and in usable, so each path still returns a value that
  // callers can act on.
  bp_session_handle_check(session);
  if (session == nullptr) return false;
  if (session->type == BP_SESSION_HANDLE_LOCAL) return true;
  if (session->type == BP_SESSION_HANDLE_REMOTE) RS_FAIL("Remote handle is not supported.");
  else RS_FAIL("Invalid handle type.");
  return false;
}

// The back end's operations, or null after reporting a broken handle.
const bp_local_parsed_ops_t *usable(const bp_handle_store_parsed_t *handle) {
  // The order matters: each test reads only what the earlier ones have let through. The two magic
  // values are the first and last given when the handle is built, and both are replaced on
  // destroy. store and ops come last, since the operations call through them.
  if (handle == nullptr) {
    RS_FAIL("Store parsed handle Is NULL.");
    return nullptr;
  }
  if (handle->magic1 != BP_HANDLE_STORE_PARSED_MAGIC1) {
    RS_FAIL("Store parsed handle mag1.");
    return nullptr;
  }
  if (handle->magic2 != BP_HANDLE_STORE_PARSED_MAGIC2) {
    RS_FAIL("Store parsed handle mag2.");
    return nullptr;
  }
  if (!local_session(handle->session)) return nullptr;
  if (handle->store == nullptr || handle->ops == nullptr) {
    RS_FAIL("Store parsed handle is NULL.");
    return nullptr;
  }
  return handle->ops;
}

// The shared answer of calls that return an error when usable gives null. Calls with other return
// types fall back to true, 0 or null instead.
error_stack_t *broken() {
  return es_new(ES_CODE_INTERNAL, "The store-parsed handle cannot be used.");
}

// Reads the session, so it is called only once usable has accepted the handle.
uint32_t tag_width(const bp_handle_store_parsed_t *handle) {
  return static_cast<uint32_t>(bp_session_handle_get_tag_width(handle->session));
}

}  // namespace

// Runs the tests only for their reports; the caller gets no result back.
void bp_handle_store_parsed_check(const bp_handle_store_parsed_t *handle) { (void)usable(handle); }

// Builds a handle by asking the session's back end for a store and keeping its operations table
// beside it. *handle is null unless the whole call succeeds. The handle keeps the session pointer
// and needs it for each later check, so the session must outlive the handle.
error_stack_t *bp_handle_store_parsed_create(bp_session_handle_t *session,
                                             const bp_store_options_t *options, log_t *,
                                             bp_handle_store_parsed_t **handle) {
  *handle = nullptr;
  if (!local_session(session)) return broken();
  const bp_local_parsed_ops_t *ops = session->handle->ops->parsed;
  // A back end without a parsed table is a valid one that lacks this ability, so the answer is
  // "not supported" and not a broken handle.
  if (ops == nullptr)
    return bp_error_not_supported("6A0D33E1", "The Vuridodid's store cannot store parsed blocklets.");
  void *store = nullptr;
  error_stack_t *e = ops->create(session->session, options, &store);
  if (e != nullptr) return e;
  // Allocated only after the back end has made its store, so a failed create has no handle memory
  // to give back.
  auto *h = static_cast<bp_handle_store_parsed_t *>(mem_alloc(sizeof(bp_handle_store_parsed_t)));
  *h = bp_handle_store_parsed_t{BP_HANDLE_STORE_PARSED_MAGIC1, session, ops, store,
                                BP_HANDLE_STORE_PARSED_MAGIC2};
  *handle = h;
  return nullptr;
}

// Null is accepted and ignored. A handle that fails the checks is left as it is: neither its store
// nor its memory is released, because its pointers cannot be relied on.
void bp_handle_store_parsed_destroy(bp_handle_store_parsed_t *handle, log_t *) {
  if (handle == nullptr) return;
  const bp_local_parsed_ops_t *ops = usable(handle);
  if (ops == nullptr) return;
  ops->destroy(handle->store);
  // The marks are changed after the store is gone, so usable refuses a handle that carries them.
  handle->magic1 = BP_HANDLE_STORE_PARSED_DEAD1;
  handle->magic2 = BP_HANDLE_STORE_PARSED_DEAD2;
  mem_free(handle);
}

bool bp_handle_store_parsed_is_finished(const bp_handle_store_parsed_t *handle) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  // A broken handle counts as finished, so a caller waiting for the end, or choosing whether to
  // cancel, does not go on using it.
  return ops == nullptr || ops->is_finished(handle->store);
}

void bp_handle_store_parsed_get_operation_statistics(const bp_handle_store_parsed_t *handle,
                                                     bp_operation_statistics_t *stats) {
  // Initialised before the check, so the caller gets a filled structure even from a broken handle.
  bp_operation_statistics_init(stats);
  const bp_local_parsed_ops_t *ops = usable(handle);
  if (ops != nullptr) ops->get_operation_statistics(handle->store, stats);
}

error_stack_t *bp_handle_store_parsed_finish(bp_handle_store_parsed_t *handle, log_t *,
                                             const uint8_t *tag) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  // The caller gives no width: tag must hold as many bytes as the session's tag width.
  return ops == nullptr ? broken() : ops->finish(handle->store, tag, tag_width(handle));
}

uint64_t bp_handle_store_parsed_get_max(const bp_handle_store_parsed_t *handle) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  // 0 also stands for a handle that failed the checks; the report made by usable tells the two
  // apart.
  return ops == nullptr ? 0 : ops->get_max(handle->store);
}

uint64_t bp_handle_store_parsed_get_offset(const bp_handle_store_parsed_t *handle) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  // As with the maximum, 0 may be a real offset or the answer for a broken handle.
  return ops == nullptr ? 0 : ops->get_offset(handle->store);
}

error_stack_t *bp_handle_store_parsed_set_offset(bp_handle_store_parsed_t *handle, log_t *,
                                                 uint64_t offset) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  return ops == nullptr ? broken() : ops->set_offset(handle->store, offset);
}

error_stack_t *bp_handle_store_parsed_flush(bp_handle_store_parsed_t *handle, log_t *) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  return ops == nullptr ? broken() : ops->flush(handle->store);
}

error_stack_t *bp_handle_store_parsed_sync(bp_handle_store_parsed_t *handle, log_t *) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  return ops == nullptr ? broken() : ops->sync(handle->store);
}

error_stack_t *bp_handle_store_parsed_store_hash(bp_handle_store_parsed_t *handle, log_t *,
                                                 const bp_parsed_blocklet_t *blocklet,
                                                 uint32_t cluster, bool *stored) {
  *stored = false;
  const bp_local_parsed_ops_t *ops = usable(handle);
  // stored was cleared first, so it reads false if the handle is broken and the back end is not
  // called.
  return ops == nullptr ? broken() : ops->store_hash(handle->store, blocklet, cluster, stored);
}

// Goes to the back end's store_new, the same operation that store_each uses for blocklets known to
// be new. When that is not known, bp_handle_store_parsed_store_data is the one to call.
error_stack_t *bp_handle_store_parsed_store_blocklet(bp_handle_store_parsed_t *handle, log_t *,
                                                     const bp_parsed_blocklet_t *blocklet) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  return ops == nullptr ? broken() : ops->store_new(handle->store, blocklet);
}

// The single-blocklet form for data that may already be stored, matching the unknown sequence
// below.
error_stack_t *bp_handle_store_parsed_store_data(bp_handle_store_parsed_t *handle, log_t *,
                                                 const bp_parsed_blocklet_t *blocklet) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  return ops == nullptr ? broken() : ops->store_data(handle->store, blocklet);
}

namespace {

// Stores an array in order, through store_new when the caller knows the blocklets are new and
// through store_data otherwise. The handle is checked once, before the loop, and not again for
// each blocklet.
error_stack_t *store_each(bp_handle_store_parsed_t *handle, const bp_parsed_blocklet_t *blocklets,
                          uint64_t count, bool known_new) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  if (ops == nullptr) return broken();
  // An empty array is an error and not a silent success, so callers must skip the call when they
  // have nothing to store.
  if (count == 0 || blocklets == nullptr)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Empty blocklet array passed in.");
  // A back end may leave store_data_run null; the loop below then does the work. The run replaces
  // store_data only, so new blocklets go one by one. Its count of stored blocklets is not passed
  // on.
  if (!known_new && ops->store_data_run != nullptr) {
    uint64_t stored = 0;
    return ops->store_data_run(handle->store, blocklets, count, &stored);
  }
  for (uint64_t i = 0; i < count; ++i) {
    error_stack_t *e = known_new ? ops->store_new(handle->store, &blocklets[i])
                                 : ops->store_data(handle->store, &blocklets[i]);
    // Stops at the first failure without undoing earlier work: if the third of five fails, the
    // first two have been handed over and the last two are not tried.
    if (e != nullptr) return e;
  }
  return nullptr;
}

}  // namespace

error_stack_t *bp_handle_store_parsed_store_sequence(bp_handle_store_parsed_t *handle, log_t *,
                                                     const bp_parsed_blocklet_t *blocklets,
                                                     uint64_t count) {
  return store_each(handle, blocklets, count, true);
}

error_stack_t *bp_handle_store_parsed_store_sequence_unknown(bp_handle_store_parsed_t *handle,
                                                             log_t *,
                                                             const bp_parsed_blocklet_t *blocklets,
                                                             uint64_t count) {
  return store_each(handle, blocklets, count, false);
}

// Both outputs get a default before the check, so they are defined on a broken handle. cluster may
// be null when the caller does not need it, and that null is passed on to the back end.
error_stack_t *bp_handle_store_parsed_presence(bp_handle_store_parsed_t *handle, log_t *,
                                               const bp_parsed_blocklet_t *blocklet,
                                               bool *present, uint32_t *cluster) {
  *present = false;
  if (cluster != nullptr) *cluster = 0;
  const bp_local_parsed_ops_t *ops = usable(handle);
  return ops == nullptr ? broken() : ops->presence(handle->store, blocklet, present, cluster);
}

// tag is filled at the session's tag width, so the buffer must be at least that long.
error_stack_t *bp_handle_store_parsed_sequence_tag(bp_handle_store_parsed_t *handle, log_t *,
                                                   uint8_t *tag) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  return ops == nullptr ? broken() : ops->sequence_tag(handle->store, tag, tag_width(handle));
}

// Unlike the sequence tag, the width here is the caller's and is passed on unchanged.
error_stack_t *bp_handle_store_parsed_content_hash(bp_handle_store_parsed_t *handle, log_t *,
                                                   uint8_t *hash, uint32_t width) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  return ops == nullptr ? broken() : ops->content_hash(handle->store, hash, width);
}

// Cancelling does not release the handle; bp_handle_store_parsed_destroy is still needed.
error_stack_t *bp_handle_store_parsed_cancel(bp_handle_store_parsed_t *handle, log_t *) {
  const bp_local_parsed_ops_t *ops = usable(handle);
  return ops == nullptr ? broken() : ops->cancel(handle->store);
}

// The session is returned only from a handle that passes the checks, and it still belongs to
// whoever created it.
bp_session_handle_t *bp_handle_store_parsed_get_session(const bp_handle_store_parsed_t *handle) {
  return usable(handle) == nullptr ? nullptr : handle->session;
}
