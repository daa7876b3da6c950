// bp_local_store: the store seam. Every local branch of the handle layer
// (a Vuridodid opened on this host, its session handles, the BLOB queries)
// reaches storage through one table of operations, the local store back
// end. The product's back end is the local engine; the test appliance
// plugs a simple file store in tools/ into the same table.
//
// Callers may rely on: an opened store lives until its close; operations on
// one store may come from several threads, and the back end locks what it
// shares; every error is an error stack the caller frees.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct error_stack_t;

struct bp_local_store_ops_t {
  const char *name;
  // Opens the Vuridodid under a base directory with an open mode
  // (0x3A972922 background recovery, 0x53A48CEA foreground recovery).
  error_stack_t *(*open)(void *context, const char *root_dir, uint32_t mode, void **store);
  void (*close)(void *context, void *store);
  // The Vuridodid's settings, copied into settings.
  void (*get_settings)(void *store, bp_settings_t *settings);
  // A Vuridodid transaction of the store: the session of a session handle.
  error_stack_t *(*session_start)(void *store, void **session);
  error_stack_t *(*session_finish)(void *store, void *session);
  // A BLOB's reference count, length and four record values; not found is
  // error 5.
  error_stack_t *(*query_blob)(void *store, const uint8_t *tag, uint32_t width,
                               uint32_t *reference_count, uint64_t *length, uint32_t values[4]);
  // Existence and length; an unknown BLOB is not an error.
  error_stack_t *(*query_blob_length)(void *store, const uint8_t *tag, uint32_t width,
                                      bool *exists, uint64_t *length);
};

enum : uint32_t {
  BP_OPEN_RECOVER_BACKGROUND = 0x3A972922u,
  BP_OPEN_RECOVER_FOREGROUND = 0x53A48CEAu,
};
