// bp_handle: local handles and session handles over the store seam.
#include "vuridodid/lib/handle/bp_handle.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/handle/bp_local_store.h"
#include "vuridodid/lib/handle/bp_settings.h"

void bp_handle_check(const bp_handle_t *handle) {
  RS_ASSERT(handle != nullptr, "NULL handle.");
  if (handle == nullptr) return;
  RS_ASSERT(handle->magic1 == BP_HANDLE_MAGIC1, "Magic 1.");
  RS_ASSERT(handle->magic2 == BP_HANDLE_MAGIC2, "Magic 2.");
}

error_stack_t *bp_handle_open_local(const bp_local_store_ops_t *ops, void *context,
                                    const char *root_dir, uint32_t mode, bp_handle_t **handle) {
  *handle = nullptr;
  void *store = nullptr;
  error_stack_t *e = ops->open(context, root_dir, mode, &store);
  if (e != nullptr) return e;
  auto *h = static_cast<bp_handle_t *>(mem_alloc(sizeof(bp_handle_t)));
  h->magic1 = BP_HANDLE_MAGIC1;
  h->ops = ops;
  h->context = context;
  h->store = store;
  h->root_dir = rope_create_str(root_dir);
  h->settings = bp_settings_create();
  ops->get_settings(store, h->settings);
  h->magic2 = BP_HANDLE_MAGIC2;
  *handle = h;
  return nullptr;
}

void bp_handle_close(bp_handle_t *handle) {
  if (handle == nullptr) return;
  bp_handle_check(handle);
  handle->ops->close(handle->context, handle->store);
  rope_destroy(handle->root_dir);
  bp_settings_destroy(handle->settings);
  handle->magic1 = ~BP_HANDLE_MAGIC1;
  handle->magic2 = ~BP_HANDLE_MAGIC2;
  mem_free(handle);
}

bp_settings_t *bp_handle_get_settings(bp_handle_t *handle) {
  bp_handle_check(handle);
  return handle->settings;
}

void bp_handle_get_root_dir(bp_handle_t *handle, rope_t *rope) {
  bp_handle_check(handle);
  rope_append_rope(rope, handle->root_dir);
}

void bp_session_handle_check(const bp_session_handle_t *session) {
  RS_ASSERT(session != nullptr, "NULL session handle.");
  if (session == nullptr) return;
  RS_ASSERT(session->magic1 == BP_SESSION_HANDLE_MAGIC1, "Magic 1.");
  RS_ASSERT(session->magic2 == BP_SESSION_HANDLE_MAGIC2, "Magic 2.");
}

namespace {

// The local branch of a session operation.
bp_handle_t *local(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  RS_ASSERT(session->type == BP_SESSION_HANDLE_LOCAL, "Remote handle is not supported.");
  return session->handle;
}

}  // namespace

error_stack_t *bp_session_handle_create(bp_handle_t *handle, log_t *, bp_session_handle_t **session) {
  *session = nullptr;
  bp_handle_check(handle);
  void *s = nullptr;
  error_stack_t *e = handle->ops->session_start(handle->store, &s);
  if (e != nullptr) return e;
  auto *sh = static_cast<bp_session_handle_t *>(mem_alloc(sizeof(bp_session_handle_t)));
  sh->magic1 = BP_SESSION_HANDLE_MAGIC1;
  sh->type = BP_SESSION_HANDLE_LOCAL;
  sh->handle = handle;
  sh->session = s;
  sh->magic2 = BP_SESSION_HANDLE_MAGIC2;
  *session = sh;
  return nullptr;
}

error_stack_t *bp_session_handle_destroy(bp_session_handle_t *session, log_t *) {
  if (session == nullptr) return nullptr;
  bp_handle_t *handle = local(session);
  error_stack_t *e = handle->ops->session_finish(handle->store, session->session);
  session->magic1 = ~BP_SESSION_HANDLE_MAGIC1;
  session->magic2 = ~BP_SESSION_HANDLE_MAGIC2;
  mem_free(session);
  return e;
}

uint32_t bp_session_handle_get_type(const bp_session_handle_t *session) {
  bp_session_handle_check(session);
  return session->type;
}

uint64_t bp_session_handle_get_tag_width(const bp_session_handle_t *session) {
  return bp_settings_get_tag_width(local(session)->settings);
}

bp_settings_t *bp_session_handle_get_settings(const bp_session_handle_t *session) {
  return local(session)->settings;
}

error_stack_t *bp_handle_query_blob(bp_session_handle_t *session, log_t *, const uint8_t *tag,
                                    uint32_t width, uint32_t *reference_count, uint64_t *length,
                                    uint32_t *value1, uint32_t *value2, uint32_t *value3,
                                    uint32_t *value4) {
  bp_handle_t *handle = local(session);
  uint32_t values[4] = {};
  *reference_count = 0;
  *length = 0;
  error_stack_t *e = handle->ops->query_blob(handle->store, tag, width, reference_count, length, values);
  *value1 = values[0];
  *value2 = values[1];
  *value3 = values[2];
  *value4 = values[3];
  return e;
}

error_stack_t *bp_handle_query_blob_length(bp_session_handle_t *session, log_t *,
                                           const uint8_t *tag, uint32_t width, bool *exists,
                                           uint64_t *length) {
  bp_handle_t *handle = local(session);
  *exists = false;
  *length = 0;
  return handle->ops->query_blob_length(handle->store, tag, width, exists, length);
}
