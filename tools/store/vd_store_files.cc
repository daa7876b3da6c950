// vd_store_files: the simple store's file calls. Data, syncs, renames and
// unlinks go through the library's file layer (so its fault-injecting
// table reaches every one); what the layer has no call for (holes, flock,
// listing, allocated sizes) is here, EINTR retried the library's way.
#include "tools/store/vd_store_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace vds {

// Turns digests into hexadecimal names and fixed-size map keys and back, and wraps the file calls
// the other modules make. Failures come back as an error stack the caller owns, with a line from
// cannot on top; a null stack means success and passes through cannot untouched, so a call's
// result can be wrapped directly. Punching, locking and close-on-exec return no error stack. The
// one piece of state kept here is the counter behind temporary names.
bool is_hex(const std::string &s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string to_hex(const uint8_t *bytes, uint64_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint64_t i = 0; i < n; ++i) {
    // High half first: 0x3f becomes "3", then "f".
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

// Of a name is_hex took: it always converts.
std::vector<uint8_t> from_hex(const std::string &hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  misc_hex_to_bytes(hex.data(), hex.size(), out.data(), out.size());
  return out;
}

size_t hash_key_hasher_t::operator()(const hash_key_t &k) const {
  // Eight bytes at a time, each word folded in with a multiply: the bytes
  // are a digest already, this only spreads short or patterned ones.
  uint64_t h = k.width;
  for (unsigned at = 0; at < k.width; at += 8) {
    uint64_t word = 0;
    // The last word may be short: width 20 copies 8, 8 and then 4 bytes, the rest of word staying
    // zero.
    memcpy(&word, k.bytes + at, std::min(8u, k.width - at));
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    // A multiply carries only upwards, so the high bits are folded back down into the low ones.
    h ^= h >> 29;
  }
  return static_cast<size_t>(h);
}

hash_key_t key_of(const uint8_t *bytes, uint64_t width) {
  hash_key_t k;
  // The minimum is taken in 64 bits before narrowing; a width of 256 would otherwise wrap to 0,
  // the key for no hash.
  k.width = static_cast<uint8_t>(std::min<uint64_t>(width, sizeof k.bytes));
  memcpy(k.bytes, bytes, k.width);
  return k;
}

hash_key_t key_of_hex(const std::string &hex) {
  hash_key_t k;
  // The nibble arithmetic below holds only for digits is_hex took; a refused name returns with
  // width 0.
  if (hex.size() % 2 != 0 || hex.size() > 2 * sizeof k.bytes || !is_hex(hex)) return k;
  auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (size_t i = 0; i < hex.size() / 2; ++i)
    k.bytes[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  k.width = static_cast<uint8_t>(hex.size() / 2);
  return k;
}

std::string hex_of(const hash_key_t &key) { return to_hex(key.bytes, key.width); }

error_stack_t *cannot(error_stack_t *e, const char *what, const std::string &path) {
  if (e != nullptr) es_add(e, "Simple store: cannot %s \"%s\".", what, path.c_str());
  return e;
}

// The limit is checked between pieces, so out can pass it by up to one piece; a size above limit
// tells the caller the file is longer. After a failed read, out keeps what came before.
error_stack_t *files_read(const std::string &path, uint64_t limit, std::string *out, bool *missing) {
  *missing = false;
  out->clear();
  file_t *f = nullptr;
  error_stack_t *e = file_open(&f, path.c_str(), FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED);
  if (e != nullptr) {
    if (es_get_code(e) != ES_CODE_ENOENT) return cannot(e, "read", path);
    es_free(e);
    *missing = true;
    return nullptr;
  }
  std::vector<char> piece(64 << 10);
  // At exactly limit bytes one more read is made, which tells a file that ends there from a longer
  // one.
  while (e == nullptr && out->size() <= limit) {
    uint64_t got = 0;
    e = file_read(f, piece.data(), piece.size(), &got);
    if (e == nullptr && got == 0) break;
    if (e == nullptr) out->append(piece.data(), got);
  }
  // Closed after a failed read too, and either failure is reported.
  e = es_merge(e, file_close(f));
  return cannot(e, "read", path);
}

error_stack_t *files_write_atomically(const std::string &path, const std::string &bytes) {
  static std::atomic<uint64_t> serial{0};
  // The process id keeps processes apart and the serial keeps threads apart, so two writers of one
  // path never share a temporary file.
  const std::string temp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  error_stack_t *e =
      file_write_whole(temp.c_str(), FILE_BINARY | FILE_UNBUFFERED, true, bytes.data(), bytes.size(), nullptr);
  if (e == nullptr) e = file_rename(temp.data(), temp.size(), path.data(), path.size(), FT_K_FILE);
  // The first error is the one reported; the temporary file may not exist yet, which files_remove
  // accepts.
  if (e != nullptr) es_free(files_remove(temp));
  return cannot(e, "write", path);
}

error_stack_t *files_remove(const std::string &path) {
  error_stack_t *e = file_delete_tree(path.data(), path.size(), FT_K_FILE);
  if (e != nullptr && es_get_code(e) == ES_CODE_ENOENT) {
    es_free(e);
    return nullptr;
  }
  return cannot(e, "remove", path);
}

error_stack_t *files_make_dir(const std::string &path) {
  // EEXIST counts as done, so two processes making the directory at once both succeed.
  if (rs_mkdir_retry(path.c_str(), 0700) == 0 || errno == EEXIST) return nullptr;
  return cannot(es_from_errno("Cannot make a directory."), "create", path);
}

error_stack_t *files_sync_dir(const std::string &path) { return cannot(file_sync_directory(path.c_str()), "sync", path); }

// Descriptors live as long as the store: a program the process starts
// does not inherit them (nor the locks on them).
void files_close_on_exec(const file_t *file) {
  const int fd = file_get_descriptor(file);
  rs_eintr_retry([&] { return fcntl(fd, F_SETFD, FD_CLOEXEC); });
}

void files_punch(file_t *file, uint64_t offset, uint64_t length) {
  const int fd = file_get_descriptor(file);
  rs_eintr_retry([&] {
    // Keeping the size leaves the file's end, and so every later offset, where it was. The punched
    // range reads as zeros afterwards, so nothing live may lie in it.
    return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  });
}

void files_flock(int fd, int operation) {
  rs_eintr_retry([&] { return flock(fd, operation); });
}

bool files_flock_try(int fd, int operation) {
  // A lock held elsewhere fails with EWOULDBLOCK, which is not retried; any other failure also
  // answers false.
  return rs_eintr_retry([&] { return flock(fd, operation | LOCK_NB); }) == 0;
}

error_stack_t *files_list(const std::string &dir, std::vector<std::string> *names) {
  names->clear();
  DIR *listing = rs_eintr_retry([&] { return opendir(dir.c_str()); });
  if (listing == nullptr) return cannot(es_from_errno("Cannot open a directory."), "list", dir);
  while (dirent *entry = readdir(listing)) {
    // Copied at once, as the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(listing);
  return nullptr;
}

std::vector<std::string> files_list_or_none(const std::string &dir) {
  std::vector<std::string> names;
  es_free(files_list(dir, &names));
  return names;
}

uint64_t files_allocated(const std::string &dir) {
  struct stat st;
  // lstat does not follow symbolic links, so a link counts as itself and cannot lead the recursion
  // out of the tree or round in a loop.
  if (lstat(dir.c_str(), &st) != 0) return 0;
  // st_blocks counts units of 512 bytes whatever the file system's block: 8 means 4096 bytes.
  // Holes add nothing.
  uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode)) return bytes;
  for (const std::string &name : files_list_or_none(dir)) bytes += files_allocated(dir + "/" + name);
  return bytes;
}

}  // namespace vds
