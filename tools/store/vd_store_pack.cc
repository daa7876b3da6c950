// vd_store_pack: blocklet bytes in the packs ("packs/pack-NNNNNN"), found by
// their hash. New bytes are appended (O_APPEND, so several processes never
// overwrite each other) under the process's mutex and pinned by the store
// that wrote them until it logs them or ends; a pack this long gets a
// successor. Pack bytes of a listed blocklet never change, so reads take
// the mutex for the look-up only.
#include "tools/store/vd_store_internal.h"

#include <cstdlib>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_parallel.h"

namespace vds {

namespace {

// 268435456 bytes. The length is tested before an append, so a pack one byte short of this still
// takes a whole blocklet and ends up longer.
const uint64_t kPackMax = 256u << 20;

// One answer for a hash without a place, a range outside the blocklet, a failed read and a short
// one.
error_stack_t *damaged(const hash_key_t &key) {
  return es_new(ES_CODE_CORRUPTION, "Simple store: blocklet %s is missing or damaged.", hex_of(key).c_str());
}

}  // namespace

// Opens a pack's two handles on first use and keeps them in sh->packs, so later calls just look
// them up. The append handle comes first because it creates the file that the read handle needs.
// Callers hold the mutex, since the map may gain an entry here.
error_stack_t *pack_get(shared_t *sh, uint32_t n, pack_t **out) {
  pack_t &p = sh->packs[n];
  const std::string path = pack_path(sh->dir, n);
  error_stack_t *e = nullptr;
  if (p.append == nullptr) {
    e = file_open(&p.append, path.c_str(), FILE_APPEND | FILE_CREATE | FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED);
    if (e == nullptr) files_close_on_exec(p.append);
  }
  if (e == nullptr && p.read == nullptr) {
    e = file_parallel_open(nullptr, &p.read, path.c_str(), FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED);
    if (e == nullptr) files_close_on_exec(p.read->file);
  }
  if (e != nullptr) return cannot(e, "open", path);
  *out = &p;
  return nullptr;
}

std::vector<uint32_t> packs_on_disk(const shared_t *sh) {
  std::vector<uint32_t> numbers;
  for (const std::string &name : files_list_or_none(sh->dir + "/packs")) {
    // "pack-" and 6 to 10 digits make 11 to 15 characters; ten digits are enough for the greatest
    // 32-bit number.
    if (name.compare(0, 5, "pack-") != 0 || name.size() < 11 || name.size() > 15) continue;
    const std::string digits = name.substr(5);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned long long n = std::strtoull(digits.c_str(), nullptr, 10);
    // The range test precedes the cast, which would turn 4294967296 into 0. Rebuilding the path
    // then drops names that parse to a number but are not how pack_path spells it.
    if (n <= UINT32_MAX && pack_path(sh->dir, static_cast<uint32_t>(n)) == sh->dir + "/packs/" + name)
      numbers.push_back(static_cast<uint32_t>(n));
  }
  return numbers;
}

// Needs the mutex. A *length of 0 asks for whatever length is stored and receives it; another
// value must match, or the answer is false. A miss reads the log's news once before giving up, and
// an error in doing so counts as not found.
bool place_find(shared_t *sh, const hash_key_t &key, uint64_t *length) {
  if (key.width == 0) return false;
  auto it = sh->places.find(key);
  if (it == sh->places.end()) {
    error_stack_t *e = index_catch_up(sh, false);
    if (e != nullptr) {
      es_free(e);
      return false;
    }
    it = sh->places.find(key);
    if (it == sh->places.end()) return false;
  }
  if (*length == 0) *length = it->second.length;
  return it->second.length == *length;
}

// Needs the mutex and a length above 0, since place_find takes 0 as "whatever length". Success
// leaves the caller one pin to give back through place_unpin, whether the bytes were new or
// already there.
error_stack_t *place_store(shared_t *sh, const hash_key_t &key, const uint8_t *data, uint64_t length,
                           bool *added) {
  *added = false;
  uint64_t have = length;
  if (place_find(sh, key, &have)) {
    ++sh->places[key].pins;
    return nullptr;
  }
  // The look-up failed although the key has a place, so the lengths differ. Going on would
  // overwrite the place of bytes that others may use.
  if (sh->places.count(key) != 0)
    return es_new(ES_CODE_CORRUPTION, "Simple store: blocklet %s is stored with another length.",
                  hex_of(key).c_str());
  pack_t *pack = nullptr;
  error_stack_t *e = pack_get(sh, sh->current_pack, &pack);
  uint64_t size = 0;
  if (e == nullptr) e = file_length(pack->append, &size);
  // The length comes from the file, not from a counter, because other processes append to the same
  // pack.
  if (e == nullptr && size >= kPackMax) e = pack_get(sh, ++sh->current_pack, &pack);
  if (e != nullptr) return e;
  uint64_t end = 0;  // O_APPEND: the position after the write is the end of what it wrote
  e = file_write(pack->append, data, length, nullptr);
  // Set before the write's result is looked at, so that a partly written pack is synced too.
  pack->unsynced = true;
  if (e == nullptr) e = file_tell(pack->append, &end);
  if (e == nullptr && end < length) e = es_new(ES_CODE_INTERNAL, "The pack ends before its new bytes.");
  if (e != nullptr) return cannot(e, "write", pack_path(sh->dir, sh->current_pack));
  place_t &p = sh->places[key];
  p.pack = sh->current_pack;
  // With a pack of 1000 bytes, writing 200 ends at 1200 and gives offset 1000. If another process
  // appended 300 first, the end is 1500 and the offset 1300, which a length taken earlier would
  // have missed.
  p.offset = end - length;
  p.length = static_cast<uint32_t>(length);
  p.pins = 1;
  *added = true;
  return nullptr;
}

// A key listed twice gives back two pins. At zero pins a durable place stays, while one that was
// not logged is erased and its stretch freed, as no record can name it.
void place_unpin(shared_t *sh, const std::vector<hash_key_t> &keys) {
  std::vector<stretch_t> forgotten;
  for (const hash_key_t &key : keys) {
    auto it = sh->places.find(key);
    if (it == sh->places.end() || it->second.pins == 0) continue;
    if (--it->second.pins != 0 || it->second.durable) continue;
    const place_t &p = it->second;
    forgotten.push_back({p.pack, p.offset, p.offset + p.length});
    sh->places.erase(it);
  }
  for (const stretch_t &s : forgotten) space_mark_free(sh, s);
  space_give_back(sh, std::move(forgotten));
}

error_stack_t *place_read(shared_t *sh, const hash_key_t &key, uint64_t inside, uint8_t *out, uint64_t n) {
  file_parallel_t *file = nullptr;
  uint64_t at = 0;
  {
    std::lock_guard<std::mutex> lock(sh->mutex);
    uint64_t length = 0;
    // The order matters: with inside <= length known, length - inside cannot wrap. For a length of
    // 100 and inside 60, n may be 40 but not 41.
    if (!place_find(sh, key, &length) || inside > length || n > length - inside) return damaged(key);
    const place_t &p = sh->places[key];
    pack_t *pack = nullptr;
    error_stack_t *e = pack_get(sh, p.pack, &pack);
    if (e != nullptr) return e;
    file = pack->read;
    at = p.offset + inside;
  }
  // A read may return fewer bytes than asked, so it goes on from where it stopped; no bytes at all
  // means the pack ends too early.
  for (uint64_t done = 0; done < n;) {
    uint64_t got = 0;
    error_stack_t *e = file_parallel_read_at(file, out + done, at + done, n - done, &got);
    if (e != nullptr || got == 0) {
      es_free(e);
      return damaged(key);
    }
    done += got;
  }
  return nullptr;
}

// save_blob calls this before it logs the places, so the log does not name bytes that a stop could
// lose. A failure leaves the flag set on that pack and on those after it, and the next call tries
// them again.
error_stack_t *packs_sync(shared_t *sh) {
  for (auto &p : sh->packs) {
    if (!p.second.unsynced) continue;
    error_stack_t *e = file_sync(p.second.append);
    if (e != nullptr) return cannot(e, "sync", pack_path(sh->dir, p.first));
    p.second.unsynced = false;
  }
  return nullptr;
}

}  // namespace vds
