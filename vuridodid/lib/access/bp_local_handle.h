// bp_local_handle: the Vuridodid handle record and its local branch's open
// and close, which the server access registry (bp_server_registry.h) calls;
// the rest of the handle layer (handle/bp_handle.h) builds on the record.
// A local handle is an opened Vuridodid reached through the store seam
// (bp_local_store.h).
//
// Callers may rely on: a local handle owns its store and settings; its
// close frees it whatever the store's close answers.
#pragma once

#include <cstdint>

struct bp_client_t;
struct bp_local_store_ops_t;
struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;
struct rope_t;

enum : uint32_t {
  BP_HANDLE_MAGIC1 = 0x6B1D22A4u,
  BP_HANDLE_MAGIC2 = 0x1E07C3B9u,
};

// Handle types (also the connection information's type word).
enum : uint32_t {
  BP_HANDLE_REMOTE = 0x07BD2344u,
  BP_HANDLE_LOCAL = 0x0981B162u,
};

struct bp_handle_t {
  uint32_t magic1;
  const bp_local_store_ops_t *ops;
  void *context;
  void *store;
  rope_t *root_dir;
  bp_settings_t *settings;
  uint32_t type;         // BP_HANDLE_LOCAL or BP_HANDLE_REMOTE
  bp_client_t *client;   // remote only
  uint32_t protocol;     // remote: 3 or 4 once connected, 0 before
  log_t *log;            // remote: the handle's own log
  bp_statistics_t *statistics;  // local: the Vuridodid's counters, or null; not owned
  uint32_t magic2;
};

error_stack_t *bp_handle_open_local(const bp_local_store_ops_t *ops, void *context,
                                    const char *root_dir, uint32_t mode, bp_handle_t **handle);
// Closes the store of a local handle opened by bp_handle_open_local (with
// save, see bp_local_store.h) and frees the handle, whatever the store's
// close answers.
error_stack_t *bp_handle_close_local(bp_handle_t *handle, bool save);
void bp_handle_check(const bp_handle_t *handle);
