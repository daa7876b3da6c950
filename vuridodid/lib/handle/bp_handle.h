// bp_handle: Vuridodid handles and session handles, local branches. A
// local handle is an opened Vuridodid reached through the store seam
// (bp_local_store.h); a session handle on it holds one Vuridodid
// transaction of the store. The BLOB queries answer from the store.
//
// Callers may rely on: a handle owns its store and settings; a session
// handle does not own its handle. Remote branches belong to the client
// connection and are not reached here ("Remote handle is not supported.").
// REQUIRES: a handle and its sessions are used by one thread at a time.
#pragma once

#include <cstdint>

struct bp_local_store_ops_t;
struct bp_settings_t;
struct error_stack_t;
struct log_t;
struct rope_t;

enum : uint32_t {
  BP_HANDLE_MAGIC1 = 0x6B1D22A4u,
  BP_HANDLE_MAGIC2 = 0x1E07C3B9u,
  BP_SESSION_HANDLE_MAGIC1 = 0x2C5F0E71u,
  BP_SESSION_HANDLE_MAGIC2 = 0x7D9A4B36u,
  BP_SESSION_HANDLE_LOCAL = 0x0B856030u,
  BP_SESSION_HANDLE_REMOTE = 0x0C8D50E0u,
};

struct bp_handle_t {
  uint32_t magic1;
  const bp_local_store_ops_t *ops;
  void *context;
  void *store;
  rope_t *root_dir;
  bp_settings_t *settings;
  uint32_t magic2;
};

struct bp_session_handle_t {
  uint32_t magic1;
  uint32_t type;
  bp_handle_t *handle;
  void *session;
  uint32_t magic2;
};

error_stack_t *bp_handle_open_local(const bp_local_store_ops_t *ops, void *context,
                                    const char *root_dir, uint32_t mode, bp_handle_t **handle);
void bp_handle_close(bp_handle_t *handle);
void bp_handle_check(const bp_handle_t *handle);
bp_settings_t *bp_handle_get_settings(bp_handle_t *handle);
// Appends the base directory to an empty rope.
void bp_handle_get_root_dir(bp_handle_t *handle, rope_t *rope);

error_stack_t *bp_session_handle_create(bp_handle_t *handle, log_t *log,
                                        bp_session_handle_t **session);
error_stack_t *bp_session_handle_destroy(bp_session_handle_t *session, log_t *log);
void bp_session_handle_check(const bp_session_handle_t *session);
uint32_t bp_session_handle_get_type(const bp_session_handle_t *session);
uint64_t bp_session_handle_get_tag_width(const bp_session_handle_t *session);
bp_settings_t *bp_session_handle_get_settings(const bp_session_handle_t *session);

error_stack_t *bp_handle_query_blob(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                                    uint32_t width, uint32_t *reference_count, uint64_t *length,
                                    uint32_t *value1, uint32_t *value2, uint32_t *value3,
                                    uint32_t *value4);
error_stack_t *bp_handle_query_blob_length(bp_session_handle_t *session, log_t *log,
                                           const uint8_t *tag, uint32_t width, bool *exists,
                                           uint64_t *length);
