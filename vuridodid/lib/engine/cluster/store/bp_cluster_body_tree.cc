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

struct bp_cluster_body_tree_t {
  uint32_t magic1;
  std::string repository;
  std::string bodies;
  bool null_pool;
  uint32_t furcation;
  uint32_t depth;
  bool direct;
  bool preallocation;
  uint64_t preallocation_size;
  bp_statistics_t *statistics;
  const bp_settings_t *settings;
  mutex_t *mutex;
  condition_t *sync_done;  // a directory's sync ended
  // Directories whose names changed, each with a count of its changes
  // (owed) and the count the last sync that ended took in (paid); a sync
  // runs without the mutex, at most one per directory at a time (running).
  struct owed_t {
    uint64_t owed = 0, paid = 0;
    bool running = false;
  };
  std::map<std::string, owed_t> pending_sync;
  // Directories synced since the open: names older than the open (a killed
  // run's files) are durable only after a sync made since.
  std::set<std::string> synced;
  std::set<uint32_t> preallocated;
  // What this open last wrote in place and synced, per body file: its
  // first `kept` bytes and their two CRCs. A write whose body begins with
  // the same bytes writes only from there on; anything else done to the
  // file first forgets it.
  struct written_t {
    uint64_t kept;
    uint32_t crc, crc_c;
  };
  std::unordered_map<uint32_t, written_t> written;
  uint32_t prepared;
  mutex_t *preserve_mutex;
  uint32_t magic2;
};

namespace {

constexpr bool kOurs = true;  // body files belong to the Vuridodid's store

// The bytes of a written body taken as unchanged by the next write: all but
// its last block, so that a rewrite always covers the block where the body
// ended.
uint64_t kept_of(uint64_t length) {
  return length > BP_CLUSTER_BODY_ALIGNMENT ? (length - 1) / BP_CLUSTER_BODY_ALIGNMENT * BP_CLUSTER_BODY_ALIGNMENT : 0;
}

// Extends the two CRCs over data (both start at 0).
void crc_both(const uint8_t *data, uint64_t length, uint32_t *crc, uint32_t *crc_c) {
  for (uint64_t at = 0; at < length;) {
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
  return (x / power(base, index)) % base;
}

std::string level_name(uint32_t level, uint64_t d) {
  char name[48];
  snprintf(name, sizeof name, "%02u_%04" PRIu64, level, d);
  return std::string(name).substr(0, 7);
}

std::string file_name(uint64_t d, bool temporary) {
  char name[48];
  snprintf(name, sizeof name, "%04" PRIu64 "%s", d, temporary ? ".tmp" : ".dat");
  return std::string(name).substr(0, 8);
}

void check_number(uint32_t number) { RS_ASSERT(number != 0, "Cluster is zero."); }

// The directory of cluster number at level l (D - 1 is the top).
std::string directory_at(const bp_cluster_body_tree_t *t, uint32_t number, uint32_t lowest) {
  std::string path = t->bodies;
  const uint64_t x = number - 1u;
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
  if (e == nullptr && !t->null_pool) e = bp_dir_sync(t->statistics, log, kOurs, t->repository.c_str());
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
  error_stack_t *e = bp_dir_list(log, kOurs, (dir + "/").c_str(), &entries);
  std::vector<uint64_t> digits;
  for (const bp_dir_entry_t &entry : entries) {
    const std::string &n = entry.name;
    const uint8_t kind = entry.kind;
    bool valid = false;
    uint64_t d = 0;
    if (level > 0) {
      valid = kind == FT_K_DIRECTORY && (n.size() == 7 || n.size() == 8) && n[2] == '_' &&
              isdigit(static_cast<unsigned char>(n[0])) && isdigit(static_cast<unsigned char>(n[1])) &&
              static_cast<uint32_t>((n[0] - '0') * 10 + (n[1] - '0')) == level;
      for (size_t i = 3; valid && i < n.size(); i++) valid = isdigit(static_cast<unsigned char>(n[i])) != 0;
      if (valid) d = strtoull(n.c_str() + 3, nullptr, 10);
    } else {
      const bool four = n.size() == 8 && (n.compare(4, 4, ".dat") == 0 || n.compare(4, 4, ".tmp") == 0);
      const bool five = t->furcation > 9999 && n.size() == 8 && n.compare(5, 3, ".da") == 0;
      const size_t digits_end = five ? 5 : 4;
      valid = kind == FT_K_FILE && (four || five);
      for (size_t i = 0; valid && i < digits_end; i++) valid = isdigit(static_cast<unsigned char>(n[i])) != 0;
      if (valid) d = strtoull(n.substr(0, digits_end).c_str(), nullptr, 10);
    }
    if (valid && d < t->furcation) {
      digits.push_back(d);
    } else {
      BP_LOG(log, LOG_LEVEL_WARNING, "Found foreign file \"%s\" in repository. Ignored.", (dir + "/" + n).c_str());
    }
  }
  if (e != nullptr || digits.empty()) return e;
  std::sort(digits.begin(), digits.end());
  digits.erase(std::unique(digits.begin(), digits.end()), digits.end());
  if (level == 0) {
    *found = base + digits.back() + 1;
    return nullptr;
  }
  // Highest subdirectory first; one holding nothing valid gives way to the
  // next lower.
  for (size_t i = digits.size(); i > 0 && e == nullptr && *found == 0; i--) {
    const uint64_t d = digits[i - 1];
    e = scan(t, log, dir + "/" + level_name(level, d), level - 1, base + power(t->furcation, level) * d, found);
  }
  return e;
}

// Opens a body file without truncating it (a reserved file keeps its
// space), for direct I/O when the length allows.
uint32_t body_flags(const bp_cluster_body_tree_t *t, uint64_t length) {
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
    if (e != nullptr && file_absent(t, log, path)) {
      es_free(e);
      e = bp_file_create(t->statistics, log, kOurs, path.c_str(), flags | FILE_CREATE | FILE_WRONLY, &file);
      *made = e == nullptr;
      from = 0;
    }
  }
  if (e != nullptr) return e;
  if (from > 0) e = bp_file_seek(t->statistics, log, kOurs, file, static_cast<int64_t>(from), SEEK_SET);
  if (e == nullptr && length > from) e = bp_file_write(t->statistics, log, kOurs, file, data + from, length - from);
  if (e == nullptr) e = bp_file_sync(log, kOurs, file);
  e = es_merge(e, bp_file_close(file, log, kOurs));
  if (e == nullptr) *written = static_cast<int64_t>(length);
  return e;
}

// A write that finds its directory gone recreates the chain and writes once more.
error_stack_t *write_file(bp_cluster_body_tree_t *t, log_t *log, uint32_t number, bool temporary,
                          const uint8_t *data, uint64_t length, uint64_t from, int64_t *written, bool *made) {
  const std::string path = path_of(t, number, temporary);
  error_stack_t *e = write_once(t, log, path, temporary, data, length, from, written, made);
  if (e == nullptr || !directory_absent(t, log, directory_of(t, number))) return e;
  es_free(e);
  BP_LOG(log, LOG_LEVEL_WARNING, "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
         directory_of(t, number).c_str(), "50FF6D26");
  {
    rs_mutex_guard lock(t->mutex);
    e = recreate_chain(t, log, number);
  }
  if (e == nullptr) e = write_once(t, log, path, temporary, data, length, 0, written, made);
  return e;
}

// Mutex held, let go while the directory syncs, so that body writes go on
// meanwhile. A failed sync leaves the directory owed.
error_stack_t *sync_one(bp_cluster_body_tree_t *t, log_t *log, const std::string &dir) {
  bp_cluster_body_tree_t::owed_t &o = t->pending_sync[dir];
  RS_ASSERT(!o.running, "Directory sync already running.");
  const uint64_t covers = o.owed;
  o.running = true;
  rs_mutex_unlock(t->mutex);
  error_stack_t *e = bp_dir_sync(t->statistics, log, kOurs, dir.c_str());
  rs_mutex_lock(t->mutex);
  bp_cluster_body_tree_t::owed_t &after = t->pending_sync[dir];
  after.running = false;
  if (e == nullptr) {
    after.paid = std::max(after.paid, covers);
    t->synced.insert(dir);
    if (after.paid == after.owed) t->pending_sync.erase(dir);
  }
  condition_broadcast(t->sync_done);
  return e;
}

// Mutex held. Pays the owed syncs of every directory but keep. With wait,
// until every change owed at the call is paid, waiting out the syncs that
// others run; else a directory another thread syncs is left to it.
error_stack_t *pay_syncs(bp_cluster_body_tree_t *t, log_t *log, const std::string *keep, bool wait) {
  std::map<std::string, uint64_t> due;
  for (const auto &d : t->pending_sync) {
    if (keep == nullptr || d.first != *keep) due[d.first] = d.second.owed;
  }
  for (auto it = due.begin(); it != due.end();) {
    auto at = t->pending_sync.find(it->first);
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
    if (e != nullptr) return e;
  }
  return nullptr;
}

// Mutex held: the directory whose names changed owes its sync (recorded
// even when paying another directory's fails); a sync owed by another
// directory is paid now.
error_stack_t *owe_sync(bp_cluster_body_tree_t *t, log_t *log, const std::string &dir) {
  if (t->null_pool) return nullptr;
  t->pending_sync[dir].owed++;
  return pay_syncs(t, log, &dir, false);
}

error_stack_t *load(bp_cluster_body_tree_t *t, log_t *log, const std::string &path, uint8_t *buffer,
                    uint64_t capacity, uint64_t *got) {
  *got = 0;
  file_t *file = nullptr;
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
    if (e == nullptr) e = bp_file_read(t->statistics, log, kOurs, file, bytes, n, &got);
    if (e == nullptr) {
      memset(bytes + (end - from), BP_CLUSTER_PAD_BYTE, length - end);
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
  for (uint64_t i = static_cast<uint64_t>(t->prepared) + 1; i <= number; i++) {
    const uint32_t c = static_cast<uint32_t>(i);
    if (c == 1 || (c - 1u) % t->furcation == 0) {
      error_stack_t *e = nullptr;
      for (uint32_t l = t->depth - 1; e == nullptr && l >= 1; l--) {
        if (c != 1 && digit(c - 1u, l, t->furcation) == digit(c - 2u, l, t->furcation)) continue;
        const std::string dir = directory_at(t, c, l);
        e = bp_path_create(t->statistics, log, kOurs, (dir + "/").c_str(), FT_K_DIRECTORY, 0777);
        if (e != nullptr && es_get_code(e) == ES_CODE_LOCATION_EXISTS) {
          es_free(e);
          e = nullptr;
        } else if (e != nullptr && directory_absent(t, log, parent_of(dir))) {
          es_free(e);
          e = recreate_chain(t, log, c);
          break;
        } else if (e != nullptr) {
          es_add(e, "Error creating cluster directory.");
        }
        if (e == nullptr && !t->null_pool) e = bp_dir_sync(t->statistics, log, kOurs, parent_of(dir).c_str());
      }
      if (e != nullptr) return e;
    }
    t->prepared = c;
  }
  return nullptr;
}

error_stack_t *bulk(bp_cluster_body_tree_t *t, log_t *log, const std::vector<file_alloc_entry_t> &files) {
  return bp_file_allocate_bulk(t->statistics, log, kOurs, files.data(), files.size());
}

}  // namespace

void bp_cluster_body_tree_check(const bp_cluster_body_tree_t *t, bool full) {
  RS_ASSERT(t != nullptr, "Cluster body tree is NULL.");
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
  RS_ASSERT(t->depth != 0, "Depth too low.");
  t->direct = bp_settings_get(settings, BP_SETTING_DIRECT_IO) == 1;
  t->preallocation = bp_settings_get(settings, BP_SETTING_CLUSTER_ALLOCATE_HIGH_THRESHOLD) != 0;
  t->preallocation_size = bp_cluster_body_capacity(settings);
  t->statistics = statistics;
  t->settings = settings;
  error_stack_t *e = bp_mutex_create(log, &t->mutex, BP_CLUSTER_BODY_TREE_LOCK_LEVEL, "cluster body tree mutex");
  if (e == nullptr) e = bp_condition_create(log, t->mutex, &t->sync_done);
  if (e == nullptr)
    e = bp_mutex_create(log, &t->preserve_mutex, BP_CLUSTER_BODY_TREE_PRESERVE_LOCK_LEVEL,
                        "cluster body tree preserve copy mutex");
  if (e == nullptr) e = ensure_directory(t, log, t->repository, false);
  const bool remade = e == nullptr && directory_absent(t, log, t->bodies);
  if (e == nullptr) e = ensure_directory(t, log, t->bodies, false);
  if (e == nullptr && remade && !t->null_pool) e = bp_dir_sync(t->statistics, log, kOurs, t->repository.c_str());
  uint64_t found = 0;
  if (e == nullptr) e = scan(t, log, t->bodies, t->depth - 1, 0, &found);
  if (e == nullptr && found > 0xFFFFFFFFull) e = es_new(ES_CODE_VD_IO, "Cluster body tree holds numbers past 0xFFFFFFFF.");
  if (e != nullptr) {
    t->magic2 = 0;
    if (t->sync_done != nullptr) condition_destroy(t->sync_done);
    if (t->mutex != nullptr) rs_mutex_destroy(t->mutex);
    if (t->preserve_mutex != nullptr) rs_mutex_destroy(t->preserve_mutex);
    delete t;
    return e;
  }
  t->prepared = static_cast<uint32_t>(found);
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
  return rope_create_str(path_of(t, number, false).c_str());
}

bool bp_cluster_body_tree_direct(const bp_cluster_body_tree_t *t) {
  bp_cluster_body_tree_check(t, false);
  return t->direct;
}

uint64_t bp_cluster_body_tree_preallocation_size(const bp_cluster_body_tree_t *t) {
  bp_cluster_body_tree_check(t, false);
  return t->preallocation_size;
}

uint32_t bp_cluster_body_tree_get_prepared(bp_cluster_body_tree_t *t) {
  bp_cluster_body_tree_check(t, false);
  rs_mutex_guard lock(t->mutex);
  return t->prepared;
}

void bp_cluster_body_tree_lower_prepared(bp_cluster_body_tree_t *t, uint32_t count) {
  bp_cluster_body_tree_check(t, false);
  rs_mutex_guard lock(t->mutex);
  RS_ASSERT(count <= t->prepared, "Too large of an adjustment.");
  if (count <= t->prepared) t->prepared -= count;
}

array_t *bp_cluster_body_tree_get_preallocated(bp_cluster_body_tree_t *t) {
  bp_cluster_body_tree_check(t, false);
  array_t *a = array_new(4);
  rs_mutex_guard lock(t->mutex);
  for (uint32_t n : t->preallocated) array_append(a, &n);
  return a;
}

error_stack_t *bp_cluster_body_tree_prepare(bp_cluster_body_tree_t *t, log_t *log, uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  rs_mutex_guard lock(t->mutex);
  return prepare_locked(t, log, number);
}

error_stack_t *bp_cluster_body_tree_preallocate(bp_cluster_body_tree_t *t, log_t *log, uint32_t first,
                                                uint32_t count, uint64_t size) {
  bp_cluster_body_tree_check(t, true);
  check_number(first);
  if (count == 0) return nullptr;
  // This leaf directory's files in one bulk call; the rest after it.
  uint32_t here = 0;
  while (here < count && same_leaf(t, first, first + here)) here++;
  std::vector<file_alloc_entry_t> files;
  for (uint32_t i = 0; i < here; i++)
    files.push_back(file_alloc_entry_t{rope_create_str(path_of(t, first + i, false).c_str()), size, FT_K_FILE});
  error_stack_t *e = nullptr;
  {
    rs_mutex_guard lock(t->mutex);
    e = prepare_locked(t, log, first + count - 1);
    for (uint32_t i = 0; i < here; i++) t->written.erase(first + i);
  }
  if (e == nullptr && !t->null_pool) e = bulk(t, log, files);
  if (e != nullptr && directory_absent(t, log, directory_of(t, first))) {
    es_free(e);
    log_missing_directory(log, directory_of(t, first), "54E57CAC");
    {
      rs_mutex_guard lock(t->mutex);
      e = recreate_chain(t, log, first);
    }
    if (e == nullptr) e = bulk(t, log, files);
  }
  if (e == nullptr) {
    // The reserved names are owed here: the first write into one is in place.
    rs_mutex_guard lock(t->mutex);
    for (uint32_t i = 0; i < here; i++) t->preallocated.insert(first + i);
    e = owe_sync(t, log, directory_of(t, first));
  }
  if (e == nullptr && here < count) {
    e = bp_cluster_body_tree_preallocate(t, log, first + here, count - here, size);
    if (e != nullptr) {
      for (uint32_t i = here; i > 0; i--) es_free(bp_cluster_body_tree_remove_preallocated(t, log, first + i - 1));
    }
  }
  for (file_alloc_entry_t &f : files) rope_destroy(f.name);
  return e;
}

error_stack_t *bp_cluster_body_tree_remove_preallocated(bp_cluster_body_tree_t *t, log_t *log,
                                                        uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  {
    rs_mutex_guard lock(t->mutex);
    t->preallocated.erase(number);
    t->written.erase(number);
  }
  const std::string path = path_of(t, number, false);
  uint64_t size = 0, allocated = 0;
  int exists = 0;
  error_stack_t *e = bp_file_sizes(log, kOurs, path.c_str(), &size, &allocated, &exists);
  if (!exists) {
    es_free(e);
    BP_LOG(log, LOG_LEVEL_DEBUG, "Pre-allocated cluster body file %s is missing.", path.c_str());
    return nullptr;
  }
  if (e != nullptr) return e;
  if (size != 0) {
    BP_LOG(log, LOG_LEVEL_DEBUG, "Pre-allocated cluster body file %s is unexpectedly not empty.", path.c_str());
    return nullptr;
  }
  e = bp_path_delete(t->statistics, log, kOurs, path.c_str(), FT_K_FILE, false);
  if (e != nullptr && file_absent(t, log, path)) {
    es_free(e);
    BP_LOG(log, LOG_LEVEL_DEBUG, "Pre-allocated cluster body file %s is missing. It was here a moment ago!",
           path.c_str());
    return nullptr;
  }
  // A removed name owes its directory's sync as a new one does: else a
  // power cut brings the file back.
  if (e == nullptr) {
    rs_mutex_guard lock(t->mutex);
    e = owe_sync(t, log, directory_of(t, number));
  }
  return e;
}

error_stack_t *bp_cluster_body_tree_body_present(bp_cluster_body_tree_t *t, log_t *log, uint32_t number,
                                                 bool any_size, bool *present) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  *present = false;
  const std::string path = path_of(t, number, false);
  uint64_t size = 0, allocated = 0;
  int exists = 0;
  error_stack_t *e = bp_file_sizes(log, kOurs, path.c_str(), &size, &allocated, &exists);
  if (!exists) {
    es_free(e);
    return nullptr;
  }
  if (e != nullptr) return e;
  *present = any_size || size != 0 || allocated != t->preallocation_size;
  return nullptr;
}

error_stack_t *bp_cluster_body_tree_read(bp_cluster_body_tree_t *t, log_t *log, uint32_t number,
                                         bp_cluster_body_t *body) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  RS_ASSERT(bp_cluster_body_get_length(body) == 0, "Cluster body should be empty.");
  error_stack_t *e = bp_cluster_body_resize(body, log, "AC226B15", t->preallocation_size);
  if (e != nullptr) return e;
  bp_statistics_add(t->statistics, log, BP_STAT_CLUSTER_BODY_READ_COUNT, 1);
  if (t->null_pool) return nullptr;
  const std::string path = path_of(t, number, false);
  uint8_t *buffer = bp_cluster_body_get_buffer(body);
  uint64_t got = 0;
  e = load(t, log, path, buffer, t->preallocation_size, &got);
  if (e != nullptr && file_absent(t, log, path)) {
    es_free(e);
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster body \"%s\" is missing. Checking temporary cluster.", path.c_str());
    forget(t, number);
    error_stack_t *r = bp_file_rename(t->statistics, log, kOurs, path_of(t, number, true).c_str(), path.c_str());
    if (r == nullptr) {
      rs_mutex_guard lock(t->mutex);
      r = owe_sync(t, log, directory_of(t, number));
    }
    es_free(r);
    e = load(t, log, path, buffer, t->preallocation_size, &got);
    if (e != nullptr && file_absent(t, log, path)) {
      es_free(e);
      e = nullptr;
      got = 0;
      BP_LOG(log, LOG_LEVEL_WARNING, "Cluster file \"%s\" is missing.", path.c_str());
    }
  }
  if (e != nullptr) {
    bp_cluster_body_set_length(body, 0);
    return e;
  }
  return bp_cluster_body_resize(body, log, "CED36E57", got);
}

error_stack_t *bp_cluster_body_tree_read_range(bp_cluster_body_tree_t *t, log_t *log, uint32_t number,
                                               uint64_t offset, uint64_t length, void *buffer,
                                               uint64_t *got) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  *got = 0;
  // Direct only when offset, length and buffer all allow it: a range of
  // blocklets (a compaction's referenced runs) starts anywhere, and its
  // length alone may happen to be a multiple of the alignment.
  uint32_t flags = FILE_UNBUFFERED;
  if (t->direct && length % BP_CLUSTER_BODY_ALIGNMENT == 0 && offset % BP_CLUSTER_BODY_ALIGNMENT == 0 &&
      reinterpret_cast<uintptr_t>(buffer) % BP_CLUSTER_BODY_ALIGNMENT == 0)
    flags = FILE_DIRECT;
  bp_statistics_add(t->statistics, log, BP_STAT_CLUSTER_BODY_RANDOM_READ_COUNT, 1);
  error_stack_t *e = nullptr;
  if (!t->null_pool)
    e = bp_file_read_at(t->statistics, log, kOurs, path_of(t, number, false).c_str(), offset, length, flags, buffer, got);
  if (e != nullptr) *got = 0;
  if (*got < length) memset(static_cast<uint8_t *>(buffer) + *got, 0xFE, length - *got);
  return e;
}

error_stack_t *bp_cluster_body_tree_write(bp_cluster_body_tree_t *t, log_t *log, uint32_t number,
                                          const bp_cluster_body_t *body, bool temporary, int64_t *delta) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  {
    rs_mutex_guard lock(t->mutex);
    t->preallocated.erase(number);
  }
  if (t->null_pool) {
    bp_statistics_add2(t->statistics, log, BP_STAT_CLUSTER_BODY_WRITE_COUNT, 1, BP_STAT_DISK, *delta);
    *delta = 0;
    return nullptr;
  }
  const uint64_t length = bp_cluster_body_get_length(body);
  const uint8_t *data = bp_cluster_body_get_buffer(body);
  // A body that begins as the one last written here goes from where they
  // part: a store's next BLOB only adds to its open cluster, which was
  // otherwise written whole at every finish.
  bp_cluster_body_tree_t::written_t last{};
  bool known = false;
  {
    rs_mutex_guard lock(t->mutex);
    auto it = t->written.find(number);
    if (it != t->written.end()) {
      last = it->second;
      known = true;
      t->written.erase(it);  // whatever this write does, the record is stale
    }
  }
  uint64_t from = 0;
  uint32_t crc = 0, crc_c = 0;
  if (known && !temporary && last.kept > 0 && last.kept <= length) {
    crc_both(data, last.kept, &crc, &crc_c);
    if (crc == last.crc && crc_c == last.crc_c) from = last.kept;
  }
  int64_t written = 0;
  bool made = false;
  error_stack_t *e = write_file(t, log, number, temporary, data, length, from, &written, &made);
  const std::string path = path_of(t, number, false);
  if (e == nullptr && *delta < 0 && !temporary)
    e = bp_file_truncate(t->statistics, log, kOurs, path.c_str(), static_cast<uint64_t>(written));
  bp_statistics_add(t->statistics, log, BP_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
  if (e == nullptr && !temporary) {
    const uint64_t kept = kept_of(length);
    if (from > kept) {
      from = crc = crc_c = 0;
    }
    crc_both(data + from, kept - from, &crc, &crc_c);
    if (kept > 0) {
      rs_mutex_guard lock(t->mutex);
      t->written[number] = bp_cluster_body_tree_t::written_t{kept, crc, crc_c};
    }
  }
  const int64_t reached = *delta + written - static_cast<int64_t>(length);
  if (e == nullptr || reached >= 0) bp_statistics_add(t->statistics, log, BP_STAT_DISK, reached);
  *delta = static_cast<int64_t>(length) - written;
  if (e == nullptr && temporary) {
    error_stack_t *d = bp_path_delete(t->statistics, log, kOurs, path.c_str(), FT_K_FILE, false);
    if (d != nullptr && file_absent(t, log, path)) {
      es_free(d);
      d = nullptr;
      BP_LOG(log, LOG_LEVEL_WARNING, "Cluster body file %s is missing. Ignored.", path.c_str());
    }
    e = d;
    if (e == nullptr) {
      error_stack_t *r = bp_file_rename(t->statistics, log, kOurs, path_of(t, number, true).c_str(), path.c_str());
      if (r != nullptr) {
        // The ".tmp" stands in for the body until a read renames it.
        if (log != nullptr) bp_error_log_stack(log, r);
        es_free(r);
      }
    }
  }
  // A name made here is owed even when the write failed: a retry finds the
  // file and rewrites it in place. A rewrite in place owes nothing once its
  // directory was synced in this open.
  if (made || e == nullptr) {
    const std::string dir = directory_of(t, number);
    rs_mutex_guard lock(t->mutex);
    if (made || temporary || t->synced.count(dir) == 0) e = es_merge(e, owe_sync(t, log, dir));
  }
  if (e == nullptr) *delta = 0;
  return e;
}

error_stack_t *bp_cluster_body_tree_truncate(bp_cluster_body_tree_t *t, log_t *log, uint32_t number,
                                             uint64_t length, uint64_t end, int64_t delta) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  bp_statistics_add2(t->statistics, log, BP_STAT_CLUSTER_BODY_TRUNCATE_COUNT, 1, BP_STAT_DISK, delta);
  if (t->null_pool) return nullptr;
  forget(t, number);
  const std::string path = path_of(t, number, false);
  error_stack_t *e = bp_file_truncate(t->statistics, log, kOurs, path.c_str(), length);
  if (e == nullptr) return pad_tail(t, log, path, end, length);
  bp_statistics_subtract(t->statistics, log, BP_STAT_DISK, delta);
  if (!file_absent(t, log, path)) return e;
  es_free(e);
  BP_LOG(log, LOG_LEVEL_WARNING, "Cluster body %u not found for truncation. Ignored.", number);
  return nullptr;
}

error_stack_t *bp_cluster_body_tree_unallocate(bp_cluster_body_tree_t *t, log_t *log, uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  forget(t, number);
  const std::string path = path_of(t, number, false);
  uint64_t bytes = 0;
  int exists = 0;
  error_stack_t *e = bp_file_trim_allocation(t->statistics, log, kOurs, path.c_str(), &bytes, &exists);
  if (exists) return e;
  es_free(e);
  BP_LOG(log, LOG_LEVEL_WARNING, "Attempt to shrink missing cluster at \"%s\".", path.c_str());
  return nullptr;
}

error_stack_t *bp_cluster_body_tree_remove(bp_cluster_body_tree_t *t, log_t *log, uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  if (t->null_pool) return nullptr;
  {
    rs_mutex_guard lock(t->mutex);
    t->preallocated.erase(number);
    t->written.erase(number);
  }
  const std::string path = path_of(t, number, false);
  error_stack_t *e = bp_path_delete(t->statistics, log, kOurs, path.c_str(), FT_K_FILE, false);
  if (e != nullptr && file_absent(t, log, path)) {
    es_free(e);
    e = nullptr;
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster body file %s is missing. Ignored.", path.c_str());
  }
  if (e == nullptr) e = bp_cluster_body_tree_delete_temp(t, log, number);
  if (e == nullptr) {
    rs_mutex_guard lock(t->mutex);
    e = owe_sync(t, log, directory_of(t, number));
  }
  return e;
}

error_stack_t *bp_cluster_body_tree_delete_temp(bp_cluster_body_tree_t *t, log_t *log, uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  if (t->null_pool) return nullptr;
  const std::string path = path_of(t, number, true);
  error_stack_t *e = bp_path_delete(t->statistics, log, kOurs, path.c_str(), FT_K_FILE, false);
  if (e == nullptr) {
    // A ".tmp" a power cut brought back would stand in for the body again.
    rs_mutex_guard lock(t->mutex);
    return owe_sync(t, log, directory_of(t, number));
  }
  if (!file_absent(t, log, path)) return e;
  es_free(e);
  return nullptr;
}

error_stack_t *bp_cluster_body_tree_preserve(bp_cluster_body_tree_t *t, quarantine_event_t *quarantine,
                                             log_t *log, uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  rs_mutex_guard lock(t->preserve_mutex);
  forget(t, number);
  bp_cluster_body_t *copy = bp_cluster_body_create();
  error_stack_t *e = bp_cluster_body_tree_read(t, log, number, copy);
  int64_t written = 0;
  bool made = false;
  if (e == nullptr)
    e = write_file(t, log, number, true, bp_cluster_body_get_buffer(copy), bp_cluster_body_get_length(copy), 0,
                   &written, &made);
  bp_statistics_add(t->statistics, log, BP_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
  const std::string path = path_of(t, number, false);
  if (e == nullptr) {
    char text[64];
    snprintf(text, sizeof text, "original cluster body %u", number);
    e = rs_quarantine_preserve(quarantine, log, text, path.c_str());
  }
  if (e == nullptr) e = bp_file_rename(t->statistics, log, kOurs, path_of(t, number, true).c_str(), path.c_str());
  if (e == nullptr) {
    rs_mutex_guard lock(t->mutex);
    e = owe_sync(t, log, directory_of(t, number));
  }
  bp_cluster_body_destroy(copy);
  if (e != nullptr) es_add(e, "Error preserving cluster body %u.", number);
  return e;
}

error_stack_t *bp_cluster_body_tree_sync_pending(bp_cluster_body_tree_t *t, log_t *log) {
  bp_cluster_body_tree_check(t, false);
  rs_mutex_guard lock(t->mutex);
  return pay_syncs(t, log, nullptr, true);
}
