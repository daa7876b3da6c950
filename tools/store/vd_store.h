// vd_store: the simple store, a test double of the local engine behind the
// store seam (bp_local_store.h). A store directory holds the settings file
// "admin/settings.dat"; blocklets, kept once by their hash across all
// BLOBs, appended to a few pack files under "packs/" with a log of their
// places and reference counts ("packs/index"); and one record per BLOB
// named by its tag under "blobs/": its held references, the references
// other BLOBs' ranges make to it, the length and its pieces (blocklet
// hashes with their lengths, and ranges of other BLOBs). BLOBs are cut
// with the store's partitioner and tagged by its BLOBTag setting (0 hash of
// the stream, 1 hash of the blocklet hashes). New blocklets are synced once
// per BLOB, at its finish, before the log and the record; records are
// replaced whole by rename, so a stop at any moment leaves the old or the
// new record and loses no finished BLOB; file names are built only from
// hexadecimal digits. Space goes back to the file system: freed neighbours'
// blocks are punched out together; the bytes of a store that never
// finished go at once in its process, and at the next open of a process
// that has the directory alone (each pack cut to the end its log names);
// with nothing live, such a process empties the log and cuts the packs.
// All file I/O goes through the library's file layer. Never linked into a
// deliverable.
//
// Callers may rely on: one store object may be used from several threads;
// several objects and several processes may open one directory at once
// (changes take a lock on the log; readers catch up with it); a restarted
// process finds every finished BLOB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_local_store_ops_t;
struct bp_settings_t;
struct error_stack_t;

// The seam's table, streams, parsed stores and admin included; its context is
// unused (NULL). Store streams spool into an unlinked file under "tmp/"
// (holes stay sparse) and are cut into blocklets when their tag is asked for;
// BLOBTag 0 takes only linear writes; an appended range is a reference to its
// source BLOB (counted in the source's references); filter modes 3 and 4 cut
// through the BLOB parser's filter stage, keep the metadata records in
// blocklets of their own and put them back on reads (no appended ranges
// then). Parsed stores keep their blocklet list in memory and write the
// record at finish under the caller's tag (sequence tags: sub-tree 0, numbers
// after the greatest stored); a blocklet found by hash is its file of the
// right size.
// Admin: create refuses a directory with a store; deletes take the references
// tags hold (not those of ranges naming the BLOB) and free every blocklet no
// held BLOB reaches at once (their pack space given back), so compact has
// nothing to do, and flush neither (all is synced at finish); the statistics
// are the blocklets' bytes (BP_STAT_DATA_BYTES) and number
// (BP_STAT_DATA_BLOCKLETS) and the bytes the store's files take on disk
// (BP_STAT_DISK, allocated blocks: what a delete gives back is its drop),
// others are error 7; verify is error 7; run-time settings are saved in the
// settings file.
extern const bp_local_store_ops_t vd_store_ops;

// A new store under dir with the default settings (and the given ones);
// over a store, its settings file is replaced (admin create refuses).
error_stack_t *vd_store_init(const char *dir, const bp_settings_t *settings);

// length bytes of BLOB tag_hex from offset, at byte `at` of the BLOB that
// holds the range.
struct vd_store_range_t {
  uint64_t at = 0;
  std::string tag_hex;
  uint64_t offset = 0, length = 0;
};

struct vd_store_blob_t {
  std::string tag_hex;
  uint32_t references = 0;        // held by tags
  uint32_t range_references = 0;  // ranges of other BLOBs naming this one
  uint64_t length = 0;
  // The bytes not in ranges, in order.
  std::vector<std::pair<std::string, uint32_t>> blocklets;  // hash hex, length
  std::vector<vd_store_range_t> ranges;                     // by at
  // A filtered BLOB: blocklets of the metadata records the parser's filter
  // took out of the stream, holding meta_bytes of it; the blocklets above
  // are then the stream without them.
  std::vector<std::pair<std::string, uint32_t>> meta;  // hash hex, length
  uint64_t meta_bytes = 0;
};

// Stores data as a BLOB (a second store of the same data adds a
// reference); *tag_hex receives its tag.
error_stack_t *vd_store_put(const char *dir, const void *data, uint64_t length, std::string *tag_hex);
error_stack_t *vd_store_list(const char *dir, std::vector<vd_store_blob_t> *blobs);

// A value every store opened afterwards in this process reports for a
// setting, whatever its kind (the appliance's --vd-setting, which may also
// make a store report settings a client cannot use).
void vd_store_override_setting(uint32_t id, int64_t value);

// Test switch, process-wide: every period-th presence query that finds a
// blocklet forgets it for the next store by hash of that blocklet (which
// then answers "not stored", so the caller resends the data); 0 turns it
// off.
void vd_store_forget_after_presence(uint32_t period);

// The file of BLOB tag_hex's record (lower-case hexadecimal) in the store
// at dir: it is replaced whole on every change and gone once dropped.
std::string vd_store_blob_record_path(const std::string &dir, const std::string &tag_hex);

// Index log entries this process has replayed, in every store (a count
// for tests: opens and misses replay, hits never do).
uint64_t vd_store_index_entries_replayed();

// The record codec, next to each other; decode refuses anything malformed.
std::string vd_store_encode_blob(const vd_store_blob_t &blob);
bool vd_store_decode_blob(const std::string &text, vd_store_blob_t *blob);
