// bp_local_handle: a local handle's open and close over the store seam.
#include "vuridodid/lib/access/bp_local_handle.h"

#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"

// Opens and closes a local handle, the record that joins a store opened through an ops table with
// its root directory and settings. Opening fills a zeroed record and closing takes it apart. Both
// magic words are set while the handle lives and are inverted before its memory is freed, so
// bp_handle_check can notice a stale or overwritten record.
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
  // The store is opened before anything is allocated, so a failure here has nothing to undo and
  // leaves *handle null.
  if (e != nullptr) return e;
  auto *h = static_cast<bp_handle_t *>(mem_alloc(sizeof(bp_handle_t)));
  memset(h, 0, sizeof *h);
  h->magic1 = BP_HANDLE_MAGIC1;
  h->type = BP_HANDLE_LOCAL;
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

error_stack_t *bp_handle_close_local(bp_handle_t *handle, bool save) {
  if (handle == nullptr) return nullptr;
  bp_handle_check(handle);
  RS_ASSERT(handle->type == BP_HANDLE_LOCAL, "Invalid handle type.");
  // The error is only kept here and returned at the end, so that a failed store close still frees
  // the handle.
  error_stack_t *e = handle->ops->close(handle->context, handle->store, save);
  rope_destroy(handle->root_dir);
  bp_settings_destroy(handle->settings);
  handle->magic1 = ~BP_HANDLE_MAGIC1;
  handle->magic2 = ~BP_HANDLE_MAGIC2;
  mem_free(handle);
  return e;
}
