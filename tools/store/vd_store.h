// vd_store: the simple store, a test double of the local engine behind the
// store seam (bp_local_store.h). A store directory holds the settings file
// "admin/settings.dat", one file per blocklet named by its hash in
// hexadecimal under "blocklets/", and one record per BLOB named by its tag
// under "blobs/": the reference count, the length and the list of blocklet
// hashes with their lengths. BLOBs are cut with the store's partitioner and
// tagged by its BLOBTag setting (0 hash of the stream, 1 hash of the
// blocklet hashes). Records are replaced whole by rename, so a stop at any
// moment leaves the old or the new record; file names are built only from
// hexadecimal digits. Never linked into a deliverable.
//
// Callers may rely on: one store object may be used from several threads
// (one mutex); a restarted process finds everything that was stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_local_store_ops_t;
struct bp_settings_t;
struct error_stack_t;

// The seam's table, streams included; its context is unused (NULL). Store
// streams spool into an unlinked file under "tmp/" (holes stay sparse) and
// are cut into blocklets when their tag is asked for; BLOBTag 0 takes only
// linear writes; appended ranges are copied; filter mode 1 only. Parsed
// stores keep their blocklet list in memory and write the record at finish
// under the caller's tag (sequence tags: sub-tree 0, numbers after the
// greatest stored); a blocklet found by hash is its file of the right size.
extern const bp_local_store_ops_t vd_store_ops;

// A new store under dir with the default settings (and the given ones).
error_stack_t *vd_store_init(const char *dir, const bp_settings_t *settings);

struct vd_store_blob_t {
  std::string tag_hex;
  uint32_t references = 0;
  uint64_t length = 0;
  std::vector<std::pair<std::string, uint32_t>> blocklets;  // hash hex, length
};

// Stores data as a BLOB (a second store of the same data adds a
// reference); *tag_hex receives its tag.
error_stack_t *vd_store_put(const char *dir, const void *data, uint64_t length, std::string *tag_hex);
error_stack_t *vd_store_list(const char *dir, std::vector<vd_store_blob_t> *blobs);
// A value every store opened afterwards in this process reports for a
// setting (the appliance's run-time settings, such as 162).
void vd_store_override_setting(uint32_t id, int64_t value);

// Test switch, process-wide: every period-th presence query that finds a
// blocklet forgets it for the next store by hash of that blocklet (which
// then answers "not stored", so the caller resends the data); 0 turns it
// off.
void vd_store_forget_after_presence(uint32_t period);

// The record codec, next to each other; decode refuses anything malformed.
std::string vd_store_encode_blob(const vd_store_blob_t &blob);
bool vd_store_decode_blob(const std::string &text, vd_store_blob_t *blob);
