// The appliance's deduplicating back end: one object for the process that
// owns the one server access registry (vuridodid/lib/access) through which
// every local store is opened, once.  The Vuridodid service (port 1062) and
// the ost handlers (held tags, data-mover reads, dropped tags) both reach
// the stores through it, so no call opens a store of its own.
//
// The seam's back end is the engine (the default) or the simple store
// (tools/store).  A store is held from its first use to the process's end:
// opened with recovery in the foreground, then, with verify_at_open,
// verified at depth 127 before anything is served.  Deletes ask for a
// compaction, which a thread of the back end runs a little after the last
// one; a trigger (SIGUSR1 in the appliance) runs one at once, and every
// finished pass is counted in "<store>/compaction.txt" for tests to wait
// on: "passes N reclaimed BYTES" (the process's passes so far), then per
// store "store ROOT data-bytes B data-blocklets N disk BYTES reclaimed
// BYTES", its statistics after the pass and what this pass gave back.
//
// Callers may rely on: every function may be called from any thread; a
// handle acquired stays valid until its release.
#ifndef ORVIK_TOOLS_APPLIANCE_VD_BACKEND_H
#define ORVIK_TOOLS_APPLIANCE_VD_BACKEND_H

#include <cstdint>
#include <string>
#include <vector>

struct appliance_opts;
struct bp_handle_t;
struct bp_local_store_ops_t;
struct bp_server_access_t;

struct vd_backend;

// A back end for the options' --vd-backend, --vd-setting and
// --vd-verify-at-open; null with the reason.
vd_backend *vd_backend_create(const appliance_opts &opts, std::string *why);
// Stops the compaction thread, runs the pass a delete left due, and closes
// every store (with save); false with the reason when a close failed.
bool vd_backend_destroy(vd_backend *b, std::string *why);

bp_server_access_t *vd_backend_access(vd_backend *b);
const bp_local_store_ops_t *vd_backend_ops(const vd_backend *b);
bool vd_backend_is_simple(const vd_backend *b);

// What a new engine store's BLOB heap reserves at create (setting 122, here
// given as setting) on a volume with free_bytes free: the setting, or a
// sixteenth of the free space (whole MiB, at least 1 MiB) where that is
// less. The appliance applies it unless --vd-setting names 122.
int64_t vd_backend_blob_reserve(uint64_t free_bytes, int64_t setting);

// Makes the store at root unless one is there (create), then holds it.
bool vd_backend_prepare(vd_backend *b, const std::string &root, std::string *why);
// Opens the store at root for the process unless it is held already
// (recovery, then the verify when asked).  false with the reason; no store
// there is not held.
bool vd_backend_hold(vd_backend *b, const std::string &root, std::string *why);
// Every store directory under "<store>/vd/", held, sorted.
std::vector<std::string> vd_backend_roots(vd_backend *b);

// A reference to a held store's handle for one use, or null; every
// acquire is matched by a release.
bp_handle_t *vd_backend_acquire(vd_backend *b, const std::string &root);
void vd_backend_release(vd_backend *b, const std::string &root);

// A delete freed references: a compaction is due.
void vd_backend_compaction_due(vd_backend *b);
// Asks for a compaction pass at once (async-signal-safe).
void vd_backend_compact_now(vd_backend *b);

#endif
