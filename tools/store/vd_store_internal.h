// vd_store_internal: what the simple store's modules share; not for other
// callers (vd_store.h is the store's face). One module per job:
//   vd_store_files     the store's calls on the library's file layer
//   vd_store_index     the log of places ("packs/index") and the shared state
//   vd_store_pack      blocklet bytes in the packs: store, find, read, sync
//   vd_store_space     free runs, giving space back, cutting unlogged bytes
//   vd_store_record    BLOB records: codec, load, save, drop
//   vd_store_cut       cutting a stream into blocklets and its tag
//   vd_store_retrieve  retrieve streams (blocklets, ranges, metadata)
//   vd_store_stream    store streams (the spool) and added references
//   vd_store_parsed    the parsed store
//   vd_store_seam      the seam's and the admin table, the commands
//
// Locking: a directory's shared state (shared_t) is guarded by its mutex;
// a change of the log (a finish, a drop) also holds the log lock, an
// exclusive flock on "packs/index" that orders processes. Every process
// with the directory open holds a shared flock on "packs/" (the open lock);
// whoever holds it exclusively (under the log lock) is alone and may cut
// what no log names.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/store/vd_store.h"

struct bp_local_parsed_ops_t;
struct bp_local_stream_ops_t;
struct bp_settings_t;
struct error_stack_t;
struct file_parallel_t;
struct file_t;

namespace vds {

// ---- text and errors ----------------------------------------------------------------------

// Lower-case hexadecimal of 1 to 128 digits: the only file names built from input.
bool is_hex(const std::string &s);
std::string to_hex(const uint8_t *bytes, uint64_t n);
std::vector<uint8_t> from_hex(const std::string &hex);
// A blocklet's hash as a map key, its bytes as they are: presence and
// store calls look blocklets up without making text or allocating. Width 0
// stands for no hash (no stored blocklet has it).
struct hash_key_t {
  uint8_t width = 0;
  uint8_t bytes[64] = {};
  bool operator==(const hash_key_t &o) const { return width == o.width && memcmp(bytes, o.bytes, width) == 0; }
};
struct hash_key_hasher_t {
  size_t operator()(const hash_key_t &k) const;
};
// Of 1 to 64 bytes (more are cut off: width 64 is the log's limit).
hash_key_t key_of(const uint8_t *bytes, uint64_t width);
// Of a record's hexadecimal: an odd count of digits, none or over 128 is no hash.
hash_key_t key_of_hex(const std::string &hex);
std::string hex_of(const hash_key_t &key);
using key_set_t = std::unordered_set<hash_key_t, hash_key_hasher_t>;

// e (from the file layer) with the store's line naming what failed.
error_stack_t *cannot(error_stack_t *e, const char *what, const std::string &path);

// ---- files (vd_store_files.cc) ------------------------------------------------------------

// Up to limit + 1 bytes of the file; *missing when it is not there.
error_stack_t *files_read(const std::string &path, uint64_t limit, std::string *out, bool *missing);
// Written whole and synced under a temporary name, then renamed into place.
error_stack_t *files_write_atomically(const std::string &path, const std::string &bytes);
error_stack_t *files_remove(const std::string &path);  // a missing file is no error
error_stack_t *files_make_dir(const std::string &path);  // nor is an existing one
error_stack_t *files_sync_dir(const std::string &path);
void files_close_on_exec(const file_t *file);
// Frees the file's blocks in [offset, offset + length) (space only: errors
// such as a file system without holes are ignored).
void files_punch(file_t *file, uint64_t offset, uint64_t length);
// flock, EINTR retried; try answers whether it got the lock at once.
void files_flock(int fd, int operation);
bool files_flock_try(int fd, int operation);
// Bytes the directory tree takes on disk (allocated blocks, as du counts).
uint64_t files_allocated(const std::string &dir);
// The names in a directory (not "." or ".."); none when it cannot be read.
error_stack_t *files_list(const std::string &dir, std::vector<std::string> *names);
std::vector<std::string> files_list_or_none(const std::string &dir);

// ---- the log of places (vd_store_index.cc) ---------------------------------------------------
//
// "packs/index" is a log of fixed-size entries, each with its CRC: a
// blocklet's place (ADD), a change of its reference count (REF, one per
// distinct blocklet of a BLOB made or dropped) and its release (FREE).

enum : uint8_t { kAdd = 1, kRef = 2, kFree = 3 };

struct index_entry_t {  // on disk, little-endian, kIndexEntrySize bytes
  uint8_t kind = 0;
  uint8_t hash_length = 0;
  uint32_t pack = 0;
  uint32_t length = 0;
  uint64_t offset = 0;
  int64_t delta = 0;
  uint8_t hash[64] = {};
};
const size_t kIndexEntrySize = 4 + 1 + 1 + 2 + 4 + 4 + 8 + 8 + 64 + 4;

void index_encode(const index_entry_t &x, uint8_t *out);
bool index_decode(const uint8_t *in, index_entry_t *x);
index_entry_t index_entry_of(uint8_t kind, const hash_key_t &key);

struct place_t {
  uint32_t pack = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  int64_t references = 0;  // BLOB records that list it, as the log says
  bool durable = false;    // its ADD is in the log
  uint32_t pins = 0;       // stores of this process under way that use it
};

struct pack_t {
  file_t *append = nullptr;          // O_APPEND: where new bytes go; also cuts and punches
  file_parallel_t *read = nullptr;   // positioned reads from any thread
  bool unsynced = false;             // appended to since its last sync
};

// Free runs of one pack: start -> end, apart and not touching.
using runs_t = std::map<uint64_t, uint64_t>;

// One per store directory in this process, shared by every store object
// opened on it.
struct shared_t {
  std::string dir;
  std::mutex mutex;
  file_parallel_t *index = nullptr;
  int open_lock = -1;             // "packs/", flocked shared while open
  uint64_t index_read = 0;        // bytes of the log replayed
  bool index_damaged = false;     // an entry with good ones after it did not read
  std::map<uint32_t, pack_t> packs;  // opened on first use
  uint32_t current_pack = 0;
  std::unordered_map<hash_key_t, place_t, hash_key_hasher_t> places;  // by hash
  std::map<uint32_t, runs_t> free;                  // by pack
  std::map<uint32_t, uint64_t> logged_end;          // by pack: end of its last ADD
  uint64_t block = 4096;          // the packs' file-system block
  ~shared_t();
};

std::string pack_path(const std::string &dir, uint32_t n);
std::string index_path(const std::string &dir);
// Under sh->mutex: replays what other writers logged since the last look.
error_stack_t *index_catch_up(shared_t *sh, bool truncate);
// Under sh->mutex and the log lock: appended, synced and applied.
error_stack_t *index_append(shared_t *sh, const std::vector<index_entry_t> &entries);
// Under sh->mutex and the log lock: the log emptied and synced.
error_stack_t *index_clear(shared_t *sh);
extern std::atomic<uint64_t> g_entries_replayed;

// The log lock, for one change (commit or drop) of this process.
struct log_lock_t {
  int fd;
  explicit log_lock_t(const shared_t *sh);
  ~log_lock_t();
};

// The shared state of a store directory: made and replayed at its first
// open in this process (which, alone, gives back what no log names).
error_stack_t *shared_open(const std::string &dir, std::shared_ptr<shared_t> *out);

// ---- blocklets in packs (vd_store_pack.cc) ----------------------------------------------------

// Under sh->mutex: pack n, opened on first use.
error_stack_t *pack_get(shared_t *sh, uint32_t n, pack_t **out);
// The numbers of the pack files in the directory.
std::vector<uint32_t> packs_on_disk(const shared_t *sh);
// Under sh->mutex: is the blocklet stored (with this length, or any when
// *length is 0)? A miss looks at what other writers logged first.
bool place_find(shared_t *sh, const hash_key_t &key, uint64_t *length);
// Under sh->mutex: stores the blocklet's bytes unless they are there; the
// caller's store pins it until its finish or end. *added says it was new.
error_stack_t *place_store(shared_t *sh, const hash_key_t &key, const uint8_t *data, uint64_t length,
                           bool *added);
// Under sh->mutex: a store under way no longer needs these blocklets; one
// never logged that nobody else uses is forgotten and its bytes given back.
void place_unpin(shared_t *sh, const std::vector<hash_key_t> &keys);
// n bytes of a blocklet from inside (takes the mutex for the look-up only).
error_stack_t *place_read(shared_t *sh, const hash_key_t &key, uint64_t inside, uint8_t *out, uint64_t n);
// Under sh->mutex: every pack appended to is synced.
error_stack_t *packs_sync(shared_t *sh);

// ---- space (vd_store_space.cc) ------------------------------------------------------------

// A stretch of a pack that no place holds any more.
struct stretch_t {
  uint32_t pack;
  uint64_t from, to;
};
// Under sh->mutex: the stretch joins the pack's free runs (nothing on disk).
void space_mark_free(shared_t *sh, const stretch_t &s);
// Under sh->mutex: the blocks of each stretch, and of the free bytes
// around it, are punched out; marked free before.
void space_give_back(shared_t *sh, std::vector<stretch_t> stretches);
// Under sh->mutex and the log lock: every logged blocklet no BLOB lists any
// more and that no store of this process uses is freed, its space given
// back; with nothing live left, the log and packs are cut when alone.
error_stack_t *space_free_unreached(shared_t *sh);
// Under sh->mutex and the log lock, at the first open in this process:
// alone, every pack is cut to the end its log names (bytes of stores that
// never finished) and spools left in "tmp/" go; then the open lock is
// taken shared. Space only: failures leave the bytes.
void space_open(shared_t *sh);

// ---- the store object and BLOB records (vd_store_record.cc) -----------------------------------

struct store_t {
  std::string dir;
  bp_settings_t *settings = nullptr;
  std::shared_ptr<shared_t> sh;     // its mutex guards what follows
  key_set_t forgotten;  // the forget switch's victims
  uint64_t last_sequence = 0;       // 0: not yet read from the BLOB records
  // Guards the run-time settings' values in settings (the only ones that
  // change while it is open) for readers of the whole record.
  std::mutex settings_mutex;
  ~store_t();
};

const int kRangeDepthMax = 64;  // ranges of ranges: a longer chain is damage

error_stack_t *open_store(const char *dir, std::unique_ptr<store_t> *out);
std::string blob_path(const std::string &dir, const std::string &tag_hex);
error_stack_t *load_blob(const std::string &dir, const std::string &tag_hex, vd_store_blob_t *blob,
                         bool *found);
// Under the store's mutex and the log lock.
error_stack_t *write_record(store_t *s, const vd_store_blob_t &blob);
// A dropped BLOB whose record stays only for the ranges that name it.
bool kept_for_ranges(const vd_store_blob_t &blob);
error_stack_t *not_found(const std::string &hex);

struct cut_t;
// Writes the record of a cut stream, adding references to one stored before.
error_stack_t *save_blob(store_t *s, const cut_t &cut, uint64_t length, uint32_t references);
// Takes references (0: all) off the BLOB its tag holds.
error_stack_t *drop_references(store_t *s, const std::string &tag_hex, uint32_t references);

// ---- cutting (vd_store_cut.cc) ------------------------------------------------------------

struct cut_t {
  std::vector<std::pair<std::string, uint32_t>> blocklets;
  std::vector<vd_store_range_t> ranges;
  std::vector<std::pair<std::string, uint32_t>> meta;  // metadata record blocklets
  uint64_t meta_bytes = 0;
  std::vector<hash_key_t> pinned;  // blocklets this store holds until it ends
  std::vector<uint8_t> tag;
  std::string tag_hex;
  uint64_t unique = 0;  // bytes of blocklets new to the store
};

using read_fn = std::function<error_stack_t *(uint64_t offset, uint8_t *out, uint64_t n)>;

void unpin(store_t *s, cut_t *cut);
// Stores one blocklet (unless held) into a list of the cut.
error_stack_t *store_piece(store_t *s, cut_t *out, std::vector<std::pair<std::string, uint32_t>> *list,
                           const uint8_t *hash, uint64_t hash_width, const uint8_t *data, uint64_t length);
error_stack_t *cut_stream(store_t *s, uint64_t length, const std::vector<vd_store_range_t> &ranges,
                          const read_fn &read, cut_t *out);
error_stack_t *cut_filtered(store_t *s, uint64_t length, uint8_t filter_mode, const read_fn &read, cut_t *out);

// ---- retrieving (vd_store_retrieve.cc) --------------------------------------------------------

// A BLOB's pieces in order: blocklet i, or range k when range is set.
struct piece_t {
  uint64_t start = 0, length = 0;
  size_t blocklet = 0;
  const vd_store_range_t *range = nullptr;
};

// A metadata record of a filtered BLOB, put back at its stream offset.
struct meta_record_t {
  uint64_t offset = 0;
  std::string bytes;
};

struct retrieve_t {
  store_t *store = nullptr;
  vd_store_blob_t blob;
  std::vector<piece_t> pieces;
  std::vector<meta_record_t> records;  // by offset, apart
  std::vector<uint64_t> before;        // record bytes before record k
  std::mutex mutex;  // the sources opened for ranges
  std::map<std::string, std::unique_ptr<retrieve_t>> sources;
  int depth = 0;
};

// The metadata records of a filtered BLOB, checked whole (and kept for
// reads when records is set).
error_stack_t *check_records(shared_t *sh, const vd_store_blob_t &blob, std::vector<meta_record_t> *records,
                             std::vector<uint64_t> *before);
error_stack_t *read_range(store_t *s, const vd_store_range_t &r, uint64_t inside, uint8_t *out, uint64_t n);
error_stack_t *retrieve_open(void *session, const uint8_t *tag, uint32_t width, void **stream, uint64_t *length);
error_stack_t *retrieve_read_at(void *stream, uint64_t offset, void *buffer, uint64_t n, uint64_t *count);
void retrieve_destroy(void *stream);

// ---- the tables (vd_store_stream.cc, vd_store_parsed.cc) ----------------------------------------

extern const bp_local_stream_ops_t kStreamOps;
extern const bp_local_parsed_ops_t kParsedOps;

}  // namespace vds
