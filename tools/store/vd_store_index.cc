// vd_store_index: the log of blocklet places ("packs/index") and the
// shared state every store object of a directory uses in this process.
//
// Blocklet bytes are appended to the packs with no sync of their own; a
// BLOB's finish syncs the packs, then logs and syncs the entries, then
// writes its record: a stop at any point loses no finished BLOB (at worst a
// count is too high and space leaks). Every process that opens the
// directory replays the log and reads its new entries before trusting a
// miss; changes happen under the process's mutex and the log lock, so two
// processes (an appliance and a test putting into its store) agree. The log
// is emptied only by a process alone with the directory (the open lock),
// so no other one holds state replayed from it.
#include "tools/store/vd_store_internal.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_parallel.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/sig/crc32.h"

namespace vds {

namespace {

const uint32_t kIndexMagic = 0x58494456u;  // "VDIX"

// Flushed (a no-op unbuffered) first, so the parallel file counts it clean.
error_stack_t *sync_parallel(file_parallel_t *f) {
  error_stack_t *e = file_parallel_flush(f);
  return e != nullptr ? e : file_parallel_sync(f);
}

uint64_t end_of(uint64_t offset, uint32_t length) {
  return offset > UINT64_MAX - length ? UINT64_MAX : offset + length;
}

void apply_entry(shared_t *sh, const index_entry_t &x) {
  const hash_key_t key = key_of(x.hash, x.hash_length);
  if (x.kind == kAdd) {
    place_t &p = sh->places[key];
    p.pack = x.pack;
    p.offset = x.offset;
    p.length = x.length;
    p.durable = true;
    sh->current_pack = std::max(sh->current_pack, x.pack);
    uint64_t &end = sh->logged_end[x.pack];
    end = std::max(end, end_of(x.offset, x.length));
  } else if (x.kind == kRef) {
    auto it = sh->places.find(key);
    if (it != sh->places.end()) it->second.references += x.delta;
  } else {
    // Freed by another process while a store here uses it: that store's
    // finish then fails rather than naming punched-out bytes.
    auto it = sh->places.find(key);
    if (it == sh->places.end()) return;
    const place_t &p = it->second;
    if (p.durable) space_mark_free(sh, {p.pack, p.offset, end_of(p.offset, p.length)});
    sh->places.erase(it);
  }
}

// Whether a whole entry that reads lies anywhere after the entry at `at`.
bool entry_follows(shared_t *sh, uint64_t at, uint64_t size) {
  uint8_t one[kIndexEntrySize];
  index_entry_t x;
  for (uint64_t next = at + kIndexEntrySize; next + kIndexEntrySize <= size; next += kIndexEntrySize) {
    uint64_t got = 0;
    error_stack_t *e = file_parallel_read_at(sh->index, one, next, kIndexEntrySize, &got);
    if (e != nullptr || got != kIndexEntrySize) {
      es_free(e);
      return false;
    }
    if (index_decode(one, &x)) return true;
  }
  return false;
}

}  // namespace

std::atomic<uint64_t> g_entries_replayed{0};

void index_encode(const index_entry_t &x, uint8_t *out) {
  memset(out, 0, kIndexEntrySize);
  en_store_le32(out, kIndexMagic);
  out[4] = x.kind;
  out[5] = x.hash_length;
  en_store_le32(out + 8, x.pack);
  en_store_le32(out + 12, x.length);
  en_store_le64(out + 16, x.offset);
  en_store_le64(out + 24, static_cast<uint64_t>(x.delta));
  memcpy(out + 32, x.hash, 64);
  en_store_le32(out + 96, rs_crc32(0, out, 96));
}

bool index_decode(const uint8_t *in, index_entry_t *x) {
  if (en_load_le32(in) != kIndexMagic || en_load_le32(in + 96) != rs_crc32(0, in, 96)) return false;
  x->kind = in[4];
  x->hash_length = in[5];
  x->pack = en_load_le32(in + 8);
  x->length = en_load_le32(in + 12);
  x->offset = en_load_le64(in + 16);
  x->delta = static_cast<int64_t>(en_load_le64(in + 24));
  memcpy(x->hash, in + 32, 64);
  return x->kind >= kAdd && x->kind <= kFree && x->hash_length >= 1 && x->hash_length <= 64;
}

index_entry_t index_entry_of(uint8_t kind, const hash_key_t &key) {
  index_entry_t x;
  x.kind = kind;
  x.hash_length = key.width;
  memcpy(x.hash, key.bytes, key.width);
  return x;
}

std::string pack_path(const std::string &dir, uint32_t n) {
  char name[32];
  snprintf(name, sizeof name, "/packs/pack-%06u", n);
  return dir + name;
}

std::string index_path(const std::string &dir) { return dir + "/packs/index"; }

// An entry that does not read, with good ones after it, is damage and is
// skipped; at the end it is a writer stopped half-way (or one still
// writing) and is left for later, or cut off when truncate is set (under
// the log lock).
error_stack_t *index_catch_up(shared_t *sh, bool truncate) {
  uint64_t size = 0;
  error_stack_t *e = file_parallel_length(sh->index, &size);
  if (e != nullptr) return cannot(e, "read", index_path(sh->dir));
  // Every miss and every finish looks here: nothing new allocates nothing,
  // and a few new entries take a buffer of their size only.
  std::vector<uint8_t> buffer;
  bool torn = false;
  while (!torn && sh->index_read + kIndexEntrySize <= size) {
    uint64_t n = std::min<uint64_t>(kIndexEntrySize * 4096, (size - sh->index_read) / kIndexEntrySize * kIndexEntrySize);
    if (buffer.size() < n) buffer.resize(n);
    uint64_t got = 0;
    e = file_parallel_read_at(sh->index, buffer.data(), sh->index_read, n, &got);
    if (e == nullptr && got == 0) e = es_new(ES_CODE_CORRUPTION, "The log ends early.");
    if (e != nullptr) return cannot(e, "read", index_path(sh->dir));
    const uint64_t whole = got / kIndexEntrySize * kIndexEntrySize;
    uint64_t used = 0, applied = 0;
    index_entry_t x;
    while (used < whole) {
      if (index_decode(buffer.data() + used, &x)) {
        apply_entry(sh, x);
        ++applied;
      } else if (entry_follows(sh, sh->index_read + used, size)) {
        sh->index_damaged = true;
      } else {
        torn = true;
        break;
      }
      used += kIndexEntrySize;
    }
    g_entries_replayed.fetch_add(applied, std::memory_order_relaxed);
    sh->index_read += used;
  }
  if (truncate && sh->index_read < size) {
    e = file_parallel_reduce(sh->index, size - sh->index_read);
    if (e != nullptr) return cannot(e, "repair", index_path(sh->dir));
  }
  return nullptr;
}

error_stack_t *index_append(shared_t *sh, const std::vector<index_entry_t> &entries) {
  if (entries.empty()) return nullptr;
  std::vector<uint8_t> bytes(entries.size() * kIndexEntrySize);
  for (size_t i = 0; i < entries.size(); ++i) index_encode(entries[i], bytes.data() + i * kIndexEntrySize);
  uint64_t at = 0, written = 0;
  error_stack_t *e = file_parallel_length(sh->index, &at);
  if (e == nullptr) e = file_parallel_write_at(sh->index, bytes.data(), bytes.size(), at, &written);
  if (e == nullptr) e = sync_parallel(sh->index);
  if (e != nullptr) return cannot(e, "write", index_path(sh->dir));
  return index_catch_up(sh, false);  // applies them, as any reader would
}

error_stack_t *index_clear(shared_t *sh) {
  uint64_t size = 0;
  error_stack_t *e = file_parallel_length(sh->index, &size);
  if (e == nullptr && size > 0) e = file_parallel_reduce(sh->index, size);
  if (e == nullptr) sh->index_read = 0;  // what is appended next starts at 0
  if (e == nullptr) e = sync_parallel(sh->index);
  return cannot(e, "empty", index_path(sh->dir));
}

log_lock_t::log_lock_t(const shared_t *sh) : fd(file_get_descriptor(sh->index->file)) { files_flock(fd, LOCK_EX); }

log_lock_t::~log_lock_t() { files_flock(fd, LOCK_UN); }

shared_t::~shared_t() {
  if (index != nullptr) es_free(file_parallel_close(index));
  for (auto &p : packs) {
    if (p.second.read != nullptr) es_free(file_parallel_close(p.second.read));
    if (p.second.append != nullptr) es_free(file_close(p.second.append));
  }
  if (open_lock >= 0) close(open_lock);  // and the open lock goes with it
}

namespace {

std::mutex g_shared_mutex;
std::map<std::string, std::weak_ptr<shared_t>> g_shared;

error_stack_t *shared_make(const std::string &dir, std::shared_ptr<shared_t> *out) {
  auto sh = std::make_shared<shared_t>();
  sh->dir = dir;
  const std::string packs = dir + "/packs";
  error_stack_t *e = files_make_dir(packs);
  if (e != nullptr) return e;
  e = file_parallel_open(nullptr, &sh->index, index_path(dir).c_str(),
                         FILE_CREATE | FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED);
  if (e != nullptr) return cannot(e, "open", index_path(dir));
  files_close_on_exec(sh->index->file);
  sh->open_lock = rs_open_retry(packs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (sh->open_lock < 0) return cannot(es_from_errno("Cannot open a directory."), "open", packs);
  uint64_t block = 0;
  es_free(fs_block_size(packs.c_str(), &block));
  if (block >= 512 && block <= (1u << 20)) sh->block = block;
  std::lock_guard<std::mutex> inner(sh->mutex);
  log_lock_t log(sh.get());
  e = index_catch_up(sh.get(), true);
  if (e != nullptr) return e;
  space_open(sh.get());
  *out = sh;
  return nullptr;
}

}  // namespace

error_stack_t *shared_open(const std::string &dir, std::shared_ptr<shared_t> *out) {
  char *real = realpath(dir.c_str(), nullptr);
  std::string key = real != nullptr ? real : dir;
  free(real);
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  std::shared_ptr<shared_t> sh = g_shared[key].lock();
  if (sh == nullptr) {
    error_stack_t *e = shared_make(dir, &sh);
    if (e != nullptr) return e;
    g_shared[key] = sh;
  }
  *out = sh;
  return nullptr;
}

}  // namespace vds
