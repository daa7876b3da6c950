// bp_cluster_body_tree: cluster bodies as files in a directory tree (see the
// header). Invariant: every cluster number up to prepared has its
// directories (and, with preallocation, its file); the preallocated set
// holds exactly the reserved files not yet written or removed.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree_internal.h"

using namespace bp_cluster_body_tree_internal;  // the files' shared helpers

namespace bp_cluster_body_tree_internal {



// The bytes of a written body taken as unchanged by the next write: all but
// its last block, so that a rewrite always covers the block where the body
// ended.
uint64_t kept_of(uint64_t length) {
  // The subtraction of 1 makes an exact multiple drop its last block too: three full blocks keep
  // two, and three blocks plus one byte keep three. A body of one block or less keeps nothing and
  // is rewritten whole.
  return length > BP_CLUSTER_BODY_ALIGNMENT ? (length - 1) / BP_CLUSTER_BODY_ALIGNMENT * BP_CLUSTER_BODY_ALIGNMENT : 0;
}

// Extends the two CRCs over data (both start at 0).
void crc_both(const uint8_t *data, uint64_t length, uint32_t *crc, uint32_t *crc_c) {
  for (uint64_t at = 0; at < length;) {
    // The CRC calls get a 32-bit length, so a longer buffer goes through in pieces of at most 1
    // GiB: 2.5 GiB become 1, 1 and 0.5, each continuing from the CRC before it.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length - at, 1u << 30));
    *crc = rs_crc32(*crc, data + at, n);
    *crc_c = crc32c_fast(*crc_c, data + at, n);
    at += n;
  }
}

void forget(bp_cluster_body_tree_t *t, uint32_t number) {
  rs_mutex_guard lock(t->mutex);
  t->written.erase(number);
}

// The wrappers map a missing file to an I/O code; whether it was missing is
// asked of the file system after the failure.
bool file_absent(bp_cluster_body_tree_t *t, log_t *log, const std::string &path) {
  // Starts as existing, and a failed query counts the same way, so a file is called absent only
  // when the file system clearly said so. Callers create or recreate on that answer.
  int exists = 1;
  error_stack_t *e = bp_file_exists(t->statistics, log, kOurs, path.c_str(), &exists);
  es_free(e);
  return e == nullptr && !exists;
}

bool directory_absent(bp_cluster_body_tree_t *t, log_t *log, const std::string &path) {
  int exists = 1;
  error_stack_t *e = bp_dir_exists(t->statistics, log, nullptr, path.c_str(), &exists);
  es_free(e);
  return e == nullptr && !exists;
}

uint64_t power(uint32_t base, uint32_t exponent) {
  uint64_t p = 1;
  for (uint32_t i = 0; i < exponent; i++) p *= base;
  return p;
}

uint64_t digit(uint64_t x, uint32_t index, uint32_t base) {
  RS_ASSERT(index <= 100, "Digit arg.");
  RS_ASSERT(base >= 1 && base <= 65536, "Base arg.");
  // Digit 0 is the lowest. In base 1000, x = 12345 has digit 0 = 345 and digit 1 = 12.
  return (x / power(base, index)) % base;
}

std::string level_name(uint32_t level, uint64_t d) {
  char name[48];
  // Level 1 with digit 12 gives "01_0012", the form that scan parses back.
  snprintf(name, sizeof name, "%02u_%04" PRIu64, level, d);
  return std::string(name).substr(0, 7);
}

std::string file_name(uint64_t d, bool temporary) {
  char name[48];
  snprintf(name, sizeof name, "%04" PRIu64 "%s", d, temporary ? ".tmp" : ".dat");
  // Names are cut to eight characters, so digit 12 gives "0012.dat" while 12345 gives "12345.da";
  // scan accepts that short ending when the furcation is above 9999.
  return std::string(name).substr(0, 8);
}

// Numbers start at 1 and paths are built from number - 1, so 0 would wrap around to the highest
// position in the tree.
void check_number(uint32_t number) { RS_ASSERT(number != 0, "Cluster is zero."); }

// The directory of cluster number at level l (D - 1 is the top).
std::string directory_at(const bp_cluster_body_tree_t *t, uint32_t number, uint32_t lowest) {
  std::string path = t->bodies;
  const uint64_t x = number - 1u;
  // Runs from the top level down. With depth 3 and furcation 1000, number 1234568 has x = 1234567
  // and gives "/02_0001/01_0234", leaving 567 for the file name. The test against 1 keeps the
  // unsigned level from running below zero, and a depth of 1 adds no directory.
  for (uint32_t l = t->depth - 1; l >= lowest && l >= 1; l--) path += "/" + level_name(l, digit(x, l, t->furcation));
  return path;
}

std::string directory_of(const bp_cluster_body_tree_t *t, uint32_t number) {
  return directory_at(t, number, 1);
}

std::string path_of(const bp_cluster_body_tree_t *t, uint32_t number, bool temporary) {
  return directory_of(t, number) + "/" + file_name(digit(number - 1u, 0, t->furcation), temporary);
}

bool same_leaf(const bp_cluster_body_tree_t *t, uint32_t a, uint32_t b) {
  // Dividing drops the file digit, so equal quotients mean the same directory: with furcation
  // 1000, numbers 1 and 1000 share one and 1001 starts the next.
  return (a - 1u) / t->furcation == (b - 1u) / t->furcation;
}

// Makes sure a directory exists; quiet is the form used while recreating.
error_stack_t *ensure_directory(bp_cluster_body_tree_t *t, log_t *log, const std::string &path,
                                bool quiet) {
  int exists = 0;
  error_stack_t *e = bp_dir_exists(t->statistics, log, nullptr, path.c_str(), &exists);
  if (e != nullptr || exists) return e;
  if (!quiet)
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
           path.c_str(), "CFC22D9F");
  e = bp_path_create(t->statistics, log, kOurs, (path + "/").c_str(), FT_K_DIRECTORY, 0777);
  // The directory was missing a moment ago, so this code means that someone else created it in
  // between. The goal is met and the error is dropped.
  if (e != nullptr && es_get_code(e) == ES_CODE_LOCATION_EXISTS) {
    es_free(e);
    return nullptr;
  }
  if (e != nullptr && quiet) {
    es_add(e, "Internal reference #3F0CC7B7.");
    es_add(e, "Error re-creating directory \"%s\".", path.c_str());
  }
  return e;
}

std::string parent_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

// Mutex held.
error_stack_t *recreate_chain(bp_cluster_body_tree_t *t, log_t *log, uint32_t number) {
  error_stack_t *e = ensure_directory(t, log, t->repository, true);
  if (e == nullptr) e = ensure_directory(t, log, t->bodies, true);
  // The name of the bodies directory is an entry in the repository directory, so that one is
  // synced to make the name last. With null_pool set, directory syncs are left out here and
  // elsewhere.
  if (e == nullptr && !t->null_pool) e = bp_dir_sync(t->statistics, log, kOurs, t->repository.c_str());
  // Top level first, because each directory is created inside the one before it. All levels are
  // visited, since it is not known how much of the chain is gone, and each parent is synced before
  // going deeper.
  for (uint32_t l = t->depth - 1; e == nullptr && l >= 1; l--) {
    const std::string dir = directory_at(t, number, l);
    e = ensure_directory(t, log, dir, true);
    if (e == nullptr && !t->null_pool) e = bp_dir_sync(t->statistics, log, kOurs, parent_of(dir).c_str());
  }
  return e;
}

void log_missing_directory(log_t *log, const std::string &path, const char *reference) {
  BP_LOG(log, LOG_LEVEL_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
         path.c_str(), reference);
}

// The open scan: the highest number with a body file below dir, 0 for none.
error_stack_t *scan(bp_cluster_body_tree_t *t, log_t *log, const std::string &dir, uint32_t level,
                    uint64_t base, uint64_t *found) {
  RS_ASSERT(level < t->depth, "Depth too high.");
  *found = 0;
  std::vector<bp_dir_entry_t> entries;
  // A listing error is held until the loop is over and returned before the digits are used, so a
  // partial list does not decide the highest number.
  error_stack_t *e = bp_dir_list(log, kOurs, (dir + "/").c_str(), &entries);
  std::vector<uint64_t> digits;
  for (const bp_dir_entry_t &entry : entries) {
    const std::string &n = entry.name;
    const uint8_t kind = entry.kind;
    bool valid = false;
    uint64_t d = 0;
    if (level > 0) {
      // The size test must come before the characters are indexed. The two leading digits must
      // also name this level, so a directory from another level is treated as foreign.
      valid = kind == FT_K_DIRECTORY && (n.size() == 7 || n.size() == 8) && n[2] == '_' &&
              isdigit(static_cast<unsigned char>(n[0])) && isdigit(static_cast<unsigned char>(n[1])) &&
              static_cast<uint32_t>((n[0] - '0') * 10 + (n[1] - '0')) == level;
      for (size_t i = 3; valid && i < n.size(); i++) valid = isdigit(static_cast<unsigned char>(n[i])) != 0;
      if (valid) d = strtoull(n.c_str() + 3, nullptr, 10);
    } else {
      // A \".tmp\" counts like a \".dat\", so a number whose body was left under its temporary
      // name is still found as used.
      const bool four = n.size() == 8 && (n.compare(4, 4, ".dat") == 0 || n.compare(4, 4, ".tmp") == 0);
      const bool five = t->furcation > 9999 && n.size() == 8 && n.compare(5, 3, ".da") == 0;
      const size_t digits_end = five ? 5 : 4;
      valid = kind == FT_K_FILE && (four || five);
      for (size_t i = 0; valid && i < digits_end; i++) valid = isdigit(static_cast<unsigned char>(n[i])) != 0;
      if (valid) d = strtoull(n.substr(0, digits_end).c_str(), nullptr, 10);
    }
    // A digit at or above the furcation cannot come from this tree's paths. It is logged and
    // ignored, as it would otherwise add up to the number of another position.
    if (valid && d < t->furcation) {
      digits.push_back(d);
    } else {
      BP_LOG(log, LOG_LEVEL_WARNING, "Found foreign file \"%s\" in repository. Ignored.", (dir + "/" + n).c_str());
    }
  }
  if (e != nullptr || digits.empty()) return e;
  std::sort(digits.begin(), digits.end());
  // One number can have both a \".dat\" and a \".tmp\", which give the same digit.
  digits.erase(std::unique(digits.begin(), digits.end()), digits.end());
  if (level == 0) {
    *found = base + digits.back() + 1;
    return nullptr;
  }
  // Highest subdirectory first; one holding nothing valid gives way to the
  // next lower.
  for (size_t i = digits.size(); i > 0 && e == nullptr && *found == 0; i--) {
    const uint64_t d = digits[i - 1];
    // Each level adds its digit times its weight to the base. With furcation 1000, \"02_0001\"
    // adds 1000000, \"01_0234\" adds 234000, and \"0567.dat\" adds 567 plus 1, as numbers start at
    // 1: 1234568.
    e = scan(t, log, dir + "/" + level_name(level, d), level - 1, base + power(t->furcation, level) * d, found);
  }
  return e;
}

// Opens a body file without truncating it (a reserved file keeps its
// space), for direct I/O when the length allows.
uint32_t body_flags(const bp_cluster_body_tree_t *t, uint64_t length) {
  // Direct I/O needs lengths in whole blocks, so an odd length falls back to unbuffered for this
  // one open even when the tree is in direct mode.
  const bool direct = t->direct && length % BP_CLUSTER_BODY_ALIGNMENT == 0;
  return FILE_BINARY | (direct ? FILE_DIRECT : FILE_UNBUFFERED);
}

// *made: the open gave the directory a new name (a ".tmp" is renamed later,
// so the caller owes that sync itself).
// from: bytes at the start the file already holds (a rewrite in place of a
// body this open wrote, never a ".tmp"); a file made here is written whole.
error_stack_t *write_once(bp_cluster_body_tree_t *t, log_t *log, const std::string &path,
                          bool temporary, const uint8_t *data, uint64_t length, uint64_t from, int64_t *written,
                          bool *made) {
  *written = 0;
  uint32_t flags = body_flags(t, length);
  if (flags & FILE_DIRECT)
    RS_ASSERT(reinterpret_cast<uintptr_t>(data) % BP_CLUSTER_BODY_ALIGNMENT == 0,
              "Cluster body data is not aligned for a direct I/O.");
  error_stack_t *e = nullptr;
  if (temporary && t->preallocation) {
    // The space is reserved first, and the open below then leaves out FILE_TRUNC, which would give
    // the reservation up again.
    e = bp_file_create_allocated(t->statistics, log, kOurs, path.c_str(), length, FT_K_FILE);
  } else if (temporary) {
    flags |= FILE_TRUNC;  // an old partial ".tmp" leaves no tail
  }
  file_t *file = nullptr;
  if (e == nullptr && temporary) {
    e = bp_file_create(t->statistics, log, kOurs, path.c_str(), flags | FILE_CREATE | FILE_WRONLY, &file);
  } else if (e == nullptr) {
    // A rewrite in place changes no name; only a file made here owes the
    // directory's sync.
    e = bp_file_create(t->statistics, log, kOurs, path.c_str(), flags | FILE_WRONLY, &file);
    // The first open has no FILE_CREATE, so a missing file shows up as a failure. Only then is it
    // created and reported through *made; another kind of failure is passed on.
    if (e != nullptr && file_absent(t, log, path)) {
      es_free(e);
      e = bp_file_create(t->statistics, log, kOurs, path.c_str(), flags | FILE_CREATE | FILE_WRONLY, &file);
      *made = e == nullptr;
      // The new file holds none of the bytes the caller counted on, so the write starts at 0.
      from = 0;
    }
  }
  if (e != nullptr) return e;
  if (from > 0) e = bp_file_seek(t->statistics, log, kOurs, file, static_cast<int64_t>(from), SEEK_SET);
  if (e == nullptr && length > from) e = bp_file_write(t->statistics, log, kOurs, file, data + from, length - from);
  // Synced before the close and before *written is set, so a reported length stands for data that
  // has been flushed.
  if (e == nullptr) e = bp_file_sync(log, kOurs, file);
  // The close runs after a failed write as well, so the handle is not leaked, and its own error is
  // merged in.
  e = es_merge(e, bp_file_close(file, log, kOurs));
  // This is the length of the whole body, not the number of bytes sent: a rewrite from a later
  // offset reports the skipped start too.
  if (e == nullptr) *written = static_cast<int64_t>(length);
  return e;
}

// A write that finds its directory gone recreates the chain and writes once more.
error_stack_t *write_file(bp_cluster_body_tree_t *t, log_t *log, uint32_t number, bool temporary,
                          const uint8_t *data, uint64_t length, uint64_t from, int64_t *written, bool *made) {
  const std::string path = path_of(t, number, temporary);
  error_stack_t *e = write_once(t, log, path, temporary, data, length, from, written, made);
  // A retry is made only if the write failed and its directory is really gone. Success and other
  // errors return at once.
  if (e == nullptr || !directory_absent(t, log, directory_of(t, number))) return e;
  es_free(e);
  BP_LOG(log, LOG_LEVEL_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
         directory_of(t, number).c_str(), "50FF6D26");
  {
    // The mutex covers only the rebuilding of the directories, which recreate_chain expects; both
    // write attempts run without it.
    rs_mutex_guard lock(t->mutex);
    e = recreate_chain(t, log, number);
  }
  // Passes 0 for from, because the old file vanished with its directory and the body must be
  // written whole. A second failure goes to the caller.
  if (e == nullptr) e = write_once(t, log, path, temporary, data, length, 0, written, made);
  return e;
}

// Mutex held, let go while the directory syncs, so that body writes go on
// meanwhile. A failed sync leaves the directory owed.
error_stack_t *sync_one(bp_cluster_body_tree_t *t, log_t *log, const std::string &dir) {
  bp_cluster_body_tree_t::owed_t &o = t->pending_sync[dir];
  RS_ASSERT(!o.running, "Directory sync already running.");
  // Fixed before the mutex is let go, since a name changed during the sync may have missed it. If
  // owed is 3 here and rises to 4 meanwhile, only 3 is paid and the entry stays.
  const uint64_t covers = o.owed;
  o.running = true;
  rs_mutex_unlock(t->mutex);
  error_stack_t *e = bp_dir_sync(t->statistics, log, kOurs, dir.c_str());
  rs_mutex_lock(t->mutex);
  // Looked up again because other threads could change the map while the mutex was free.
  bp_cluster_body_tree_t::owed_t &after = t->pending_sync[dir];
  after.running = false;
  if (e == nullptr) {
    after.paid = std::max(after.paid, covers);
    t->synced.insert(dir);
    // Erased only when nothing was added during the sync; a later change starts a new entry with
    // its counts at zero.
    if (after.paid == after.owed) t->pending_sync.erase(dir);
  }
  // Sent after a failure too. Waiters would otherwise sleep on, though running is now false and
  // they could try the sync themselves.
  condition_broadcast(t->sync_done);
  return e;
}

// Mutex held. Pays the owed syncs of every directory but keep. With wait,
// until every change owed at the call is paid, waiting out the syncs that
// others run; else a directory another thread syncs is left to it.
error_stack_t *pay_syncs(bp_cluster_body_tree_t *t, log_t *log, const std::string *keep, bool wait) {
  // A copy of what is owed now. It fixes the goal, so changes that other threads add later cannot
  // keep this call going, and it can be walked while the real map changes.
  std::map<std::string, uint64_t> due;
  for (const auto &d : t->pending_sync) {
    if (keep == nullptr || d.first != *keep) due[d.first] = d.second.owed;
  }
  for (auto it = due.begin(); it != due.end();) {
    // Searched for on each turn, since both the sync and the wait let the mutex go.
    auto at = t->pending_sync.find(it->first);
    // A missing entry means that the debt was paid in full and erased. This is also where a
    // directory synced by this loop leaves the list, because the iterator stays put after
    // sync_one.
    if (at == t->pending_sync.end() || at->second.paid >= it->second) {
      it = due.erase(it);
      continue;
    }
    if (at->second.running) {
      if (!wait) {
        it = due.erase(it);
        continue;
      }
      condition_wait(t->sync_done);
      continue;
    }
    error_stack_t *e = sync_one(t, log, it->first);
    // Stops at the first failure. That directory and the ones not reached stay in pending_sync for
    // a later call.
    if (e != nullptr) return e;
  }
  return nullptr;
}

// Mutex held: the directory whose names changed owes its sync (recorded
// even when paying another directory's fails); a sync owed by another
// directory is paid now.
error_stack_t *owe_sync(bp_cluster_body_tree_t *t, log_t *log, const std::string &dir) {
  if (t->null_pool) return nullptr;
  // Counted before other directories are paid, so an error from them cannot lose this debt.
  t->pending_sync[dir].owed++;
  // Leaving out dir lets a run of changes in one directory share a single sync, which is paid when
  // a change lands in another one.
  return pay_syncs(t, log, &dir, false);
}

error_stack_t *load(bp_cluster_body_tree_t *t, log_t *log, const std::string &path, uint8_t *buffer,
                    uint64_t capacity, uint64_t *got) {
  *got = 0;
  file_t *file = nullptr;
  // The capacity, not the file's size, decides on direct I/O, because it is the length asked of
  // the read.
  error_stack_t *e = bp_file_create(t->statistics, log, kOurs, path.c_str(), body_flags(t, capacity) | FILE_RDONLY, &file);
  if (e != nullptr) return e;
  e = bp_file_read(t->statistics, log, kOurs, file, buffer, capacity, got);
  return es_merge(e, bp_file_close(file, log, kOurs));
}

// The bytes from end to length of a body file become the pad byte: the
// aligned blocks holding them are read, padded and written back.
error_stack_t *pad_tail(bp_cluster_body_tree_t *t, log_t *log, const std::string &path, uint64_t end,
                        uint64_t length) {
  if (end >= length) return nullptr;
  // Rounds the start down and the length up to whole blocks. With end at 2.5 blocks and length at
  // 3.2, the range starts at block 2 and spans two blocks.
  const uint64_t from = end / BP_CLUSTER_BODY_ALIGNMENT * BP_CLUSTER_BODY_ALIGNMENT;
  const uint64_t n = (length - from + BP_CLUSTER_BODY_ALIGNMENT - 1) / BP_CLUSTER_BODY_ALIGNMENT *
                     BP_CLUSTER_BODY_ALIGNMENT;
  bp_cluster_body_t *block = nullptr;
  error_stack_t *e = bp_cluster_body_create_sized(log, "6B0E3D15", n, &block);
  if (e != nullptr) return e;
  uint8_t *bytes = bp_cluster_body_get_buffer(block);
  file_t *file = nullptr;
  e = bp_file_create(t->statistics, log, kOurs, path.c_str(), body_flags(t, n) | FILE_RDWR, &file);
  if (e == nullptr) {
    uint64_t got = 0;
    e = bp_file_seek(t->statistics, log, kOurs, file, static_cast<int64_t>(from), SEEK_SET);
    // The write covers whole blocks, so the body bytes ahead of end in the first block must be
    // read in to be put back unchanged.
    if (e == nullptr) e = bp_file_read(t->statistics, log, kOurs, file, bytes, n, &got);
    if (e == nullptr) {
      memset(bytes + (end - from), BP_CLUSTER_PAD_BYTE, length - end);
      // The read moved the file position, so it is set back to write over the same blocks.
      e = bp_file_seek(t->statistics, log, kOurs, file, static_cast<int64_t>(from), SEEK_SET);
    }
    if (e == nullptr) e = bp_file_write(t->statistics, log, kOurs, file, bytes, n);
    if (e == nullptr) e = bp_file_sync(log, kOurs, file);
    e = es_merge(e, bp_file_close(file, log, kOurs));
  }
  bp_cluster_body_destroy(block);
  return e;
}

// Mutex held. Directories for numbers up to number.
error_stack_t *prepare_locked(bp_cluster_body_tree_t *t, log_t *log, uint32_t number) {
  // The counter has 64 bits because a 32-bit one would wrap at 0xFFFFFFFF and the loop would not
  // end. A number already prepared skips the loop and succeeds.
  for (uint64_t i = static_cast<uint64_t>(t->prepared) + 1; i <= number; i++) {
    const uint32_t c = static_cast<uint32_t>(i);
    // A new leaf directory starts only where the file digit is 0: with furcation 1000, at 1, 1001,
    // 2001 and so on. The numbers between need no work.
    if (c == 1 || (c - 1u) % t->furcation == 0) {
      error_stack_t *e = nullptr;
      for (uint32_t l = t->depth - 1; e == nullptr && l >= 1; l--) {
        // Skips levels that the previous number already used. For 1001 with furcation 1000 and
        // depth 3, level 2 stays at 0 and is skipped, while level 1 goes from 0 to 1 and is
        // created.
        if (c != 1 && digit(c - 1u, l, t->furcation) == digit(c - 2u, l, t->furcation)) continue;
        const std::string dir = directory_at(t, c, l);
        e = bp_path_create(t->statistics, log, kOurs, (dir + "/").c_str(), FT_K_DIRECTORY, 0777);
        if (e != nullptr && es_get_code(e) == ES_CODE_LOCATION_EXISTS) {
          es_free(e);
          e = nullptr;
        } else if (e != nullptr && directory_absent(t, log, parent_of(dir))) {
          es_free(e);
          // A missing parent means the tree was damaged from outside. The full chain for this
          // number is rebuilt and synced, so the remaining levels need no turn.
          e = recreate_chain(t, log, c);
          break;
        } else if (e != nullptr) {
          es_add(e, "Error creating cluster directory.");
        }
        if (e == nullptr && !t->null_pool) e = bp_dir_sync(t->statistics, log, kOurs, parent_of(dir).c_str());
      }
      if (e != nullptr) return e;
    }
    // Moved forward one number at a time, so after a failure it names the last number that is
    // complete and the next call resumes there.
    t->prepared = c;
  }
  return nullptr;
}

error_stack_t *bulk(bp_cluster_body_tree_t *t, log_t *log, const std::vector<file_alloc_entry_t> &files) {
  return bp_file_allocate_bulk(t->statistics, log, kOurs, files.data(), files.size());
}

}  // namespace bp_cluster_body_tree_internal

void bp_cluster_body_tree_check(const bp_cluster_body_tree_t *t, bool full) {
  RS_ASSERT(t != nullptr, "Cluster body tree is NULL.");
  // Keeps the reads below off a null pointer if the assertion lets the program run on.
  if (t == nullptr) return;
  RS_ASSERT(t->magic1 == BP_CLUSTER_BODY_TREE_MAGIC1, "Mag1.");
  RS_ASSERT(t->magic2 == BP_CLUSTER_BODY_TREE_MAGIC2, "Mag2.");
  if (full) {
    RS_ASSERT(t->statistics != nullptr, "Stats is NULL.");
    RS_ASSERT(!t->bodies.empty(), "Cluster bodies directory.");
  }
}

error_stack_t *bp_cluster_body_tree_create_directory(bp_statistics_t *statistics, log_t *log,
                                                     const char *repository) {
  const std::string path = std::string(repository) + "/cluster_bodies";
  // Unlike ensure_directory, this passes on the error for a directory that already exists.
  error_stack_t *e = bp_path_create(statistics, log, kOurs, (path + "/").c_str(), FT_K_DIRECTORY, 0777);
  if (e != nullptr) {
    es_add(e, "Internal reference #34BF8409.");
    es_add(e, "Error creating directory \"%s\".", path.c_str());
  }
  return e;
}

error_stack_t *bp_cluster_body_tree_open(bp_cluster_body_tree_t **tree, log_t *log,
                                         bp_statistics_t *statistics, const char *repository,
                                         const bp_settings_t *settings) {
  *tree = nullptr;
  RS_ASSERT(repository != nullptr && repository[0] != '\0', "Directory is empty.");
  auto *t = new bp_cluster_body_tree_t();
  t->magic1 = BP_CLUSTER_BODY_TREE_MAGIC1;
  t->magic2 = BP_CLUSTER_BODY_TREE_MAGIC2;
  t->repository = repository;
  while (t->repository.size() > 1 && t->repository.back() == '/') t->repository.pop_back();
  t->bodies = t->repository + "/cluster_bodies";
  t->null_pool = bp_settings_get(settings, BP_SETTING_POOL_TYPE) == 1;
  t->furcation = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_TREE_FURCATION));
  t->depth = static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_TREE_DEPTH));
  // The levels are walked from depth - 1, which would wrap around for a depth of 0.
  RS_ASSERT(t->depth != 0, "Depth too low.");
  t->direct = bp_settings_get(settings, BP_SETTING_DIRECT_IO) == 1;
  t->preallocation = bp_settings_get(settings, BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD) != 0;
  t->preallocation_size = bp_cluster_body_capacity(settings);
  t->statistics = statistics;
  t->settings = settings;
  error_stack_t *e = bp_mutex_create(log, &t->mutex, BP_CLUSTER_BODY_TREE_LOCK_LEVEL, "cluster body tree mutex");
  // The condition is tied to the mutex, so the mutex has to exist first. From here on each step
  // runs only if those before it succeeded.
  if (e == nullptr) e = bp_condition_create(log, t->mutex, &t->sync_done);
  if (e == nullptr)
    e = bp_mutex_create(log, &t->preserve_mutex, BP_CLUSTER_BODY_TREE_PRESERVE_LOCK_LEVEL,
                        "cluster body tree preserve copy mutex");
  if (e == nullptr) e = ensure_directory(t, log, t->repository, false);
  // Asked before the directory is created, as afterwards a new one looks like an old one. Only a
  // new one owes the repository a sync.
  const bool remade = e == nullptr && directory_absent(t, log, t->bodies);
  if (e == nullptr) e = ensure_directory(t, log, t->bodies, false);
  if (e == nullptr && remade && !t->null_pool) e = bp_dir_sync(t->statistics, log, kOurs, t->repository.c_str());
  uint64_t found = 0;
  if (e == nullptr) e = scan(t, log, t->bodies, t->depth - 1, 0, &found);
  // The scan adds up in 64 bits, so a number too large for the 32-bit cluster type is caught here
  // instead of being cut short in prepared.
  if (e == nullptr && found > 0xFFFFFFFFull) e = es_new(ES_CODE_VD_IO, "Cluster body tree holds numbers past 0xFFFFFFFF.");
  if (e != nullptr) {
    t->magic2 = 0;
    // The steps can fail at different points, so only the handles that were created are destroyed.
    if (t->sync_done != nullptr) condition_destroy(t->sync_done);
    if (t->mutex != nullptr) rs_mutex_destroy(t->mutex);
    if (t->preserve_mutex != nullptr) rs_mutex_destroy(t->preserve_mutex);
    delete t;
    return e;
  }
  // The highest number found is taken as prepared, so preparation goes on from there without
  // walking the lower numbers again.
  t->prepared = static_cast<uint32_t>(found);
  // Tested after the bodies directory is sure to exist. A refusal changes the tree to buffered I/O
  // for good instead of failing the open.
  if (t->direct && !t->null_pool && !file_direct_supported(t->bodies.c_str())) {
    t->direct = false;
    BP_LOG(log, LOG_LEVEL_NOTICE, "Cluster bodies in \"%s\": the file system refuses direct I/O; using buffered I/O.",
           t->bodies.c_str());
  } else {
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Cluster bodies in \"%s\": %s I/O.", t->bodies.c_str(),
           t->direct ? "direct" : "buffered");
  }
  *tree = t;
  return nullptr;
}

error_stack_t *bp_cluster_body_tree_close(bp_cluster_body_tree_t *t, log_t *log, bool sync) {
  bp_cluster_body_tree_check(t, false);
  // An error from the owed syncs is kept and returned, but the tree is taken down all the same, so
  // the handle must not be used again after a failed close.
  error_stack_t *e = sync ? bp_cluster_body_tree_sync_pending(t, log) : nullptr;
  condition_destroy(t->sync_done);
  rs_mutex_destroy(t->mutex);
  rs_mutex_destroy(t->preserve_mutex);
  t->magic1 = BP_CLUSTER_BODY_TREE_MAGIC1_DEAD;
  t->magic2 = BP_CLUSTER_BODY_TREE_MAGIC2_DEAD;
  delete t;
  return e;
}

void bp_cluster_body_tree_directory_path(const bp_cluster_body_tree_t *t, uint32_t number, rope_t *path) {
  bp_cluster_body_tree_check(t, false);
  check_number(number);
  RS_ASSERT(path != nullptr, "NULL file path object.");
  rope_set_str(path, directory_of(t, number).c_str());
}

void bp_cluster_body_tree_file_path(const bp_cluster_body_tree_t *t, uint32_t number, bool temporary,
                                    rope_t *path) {
  bp_cluster_body_tree_check(t, false);
  check_number(number);
  RS_ASSERT(path != nullptr, "NULL file path object.");
  rope_set_str(path, path_of(t, number, temporary).c_str());
}

rope_t *bp_cluster_body_tree_path_text(const bp_cluster_body_tree_t *t, uint32_t number) {
  bp_cluster_body_tree_check(t, false);
  check_number(number);
  // Names the final \".dat\" file, and the caller gets a new rope to free.
  return rope_create_str(path_of(t, number, false).c_str());
}

bool bp_cluster_body_tree_direct(const bp_cluster_body_tree_t *t) {
  bp_cluster_body_tree_check(t, false);
  // May be false though the setting asks for direct I/O, because the open turns it off when the
  // file system refuses.
  return t->direct;
}

uint64_t bp_cluster_body_tree_preallocation_size(const bp_cluster_body_tree_t *t) {
  bp_cluster_body_tree_check(t, false);
  return t->preallocation_size;
}

uint32_t bp_cluster_body_tree_get_prepared(bp_cluster_body_tree_t *t) {
  bp_cluster_body_tree_check(t, false);
  rs_mutex_guard lock(t->mutex);
  // A snapshot: another thread can move the value as soon as the lock is released.
  return t->prepared;
}

void bp_cluster_body_tree_lower_prepared(bp_cluster_body_tree_t *t, uint32_t count) {
  bp_cluster_body_tree_check(t, false);
  rs_mutex_guard lock(t->mutex);
  RS_ASSERT(count <= t->prepared, "Too large of an adjustment.");
  // A count that is too large changes nothing, which keeps the unsigned value from wrapping.
  // Lowering makes a later prepare go over those numbers again, and directories still there count
  // as success.
  if (count <= t->prepared) t->prepared -= count;
}

array_t *bp_cluster_body_tree_get_preallocated(bp_cluster_body_tree_t *t) {
  bp_cluster_body_tree_check(t, false);
  array_t *a = array_new(4);
  rs_mutex_guard lock(t->mutex);
  // Copies the set under the lock into an array that the caller must free; later changes to the
  // set do not reach it.
  for (uint32_t n : t->preallocated) array_append(a, &n);
  return a;
}

error_stack_t *bp_cluster_body_tree_prepare(bp_cluster_body_tree_t *t, log_t *log, uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  // Held for the whole run, so two threads cannot prepare the same numbers at once, and the second
  // finds the work done.
  rs_mutex_guard lock(t->mutex);
  return prepare_locked(t, log, number);
}
