// file_sys: path operations over the Win32 file calls.  Paths take a drive
// letter or a UNC name; backslash and slash both separate (the shared code
// writes slashes).  There are no symbolic links here.
#include "lib_quillon_c/io/file_sys.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/io/dirread.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys_platform.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/o_stream.h"
#include "platforms/win/quillon/io_win.h"

namespace {

// Read and write size of file_sys_copy, 512 KiB. It must stay below 2^32, because the copy loop
// casts it to a DWORD.
const uint64_t kCopyBuffer = 524288;
// 100-nanosecond units from 1 January 1601 to 1 January 1970.
const uint64_t kEpochShift = 116444736000000000ull;

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A FILETIME counts 100-nanosecond units in two 32-bit halves. Times before 1970 come back as 0,
// since the unsigned subtraction would otherwise wrap to a huge value. One second after the epoch
// is 116444736010000000, which leaves 10000000 units, or 1000000000 ns.
uint64_t unix_ns(const FILETIME &t) {
  uint64_t v = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return v < kEpochShift ? 0 : (v - kEpochShift) * 100;
}

// Keeps at least one character, so "/" stays "/", and stops at a drive root: "C:\dir\" becomes
// "C:\dir", but "C:\" keeps its separator, because "C:" alone would name the drive's current
// folder.
std::string without_trailing_separators(const char *path, size_t len) {
  while (len > 1 && is_separator(path[len - 1]) && !(len == 3 && path[1] == ':')) len--;
  return std::string(path, len);
}

// 1 directory, 0 something else, -1 missing or failed (the last error set).
int attribute_kind(const char *path) {
  // Stripping first means "a.txt\" is looked up as "a.txt" and answers 0, not as a failed lookup.
  std::string p = without_trailing_separators(path, strlen(path));
  DWORD a = GetFileAttributesA(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    win_errno_from_last();
    return -1;
  }
  return (a & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

std::string full_path(const std::string &given) {
  // Asked with no buffer, the call returns the size needed including the terminating NUL. The
  // second call returns the length without it, so for "C:\a" n is 5 and m is 4.
  DWORD n = GetFullPathNameA(given.c_str(), 0, nullptr, nullptr);
  if (n == 0) return given;
  std::string out(n, '\0');
  DWORD m = GetFullPathNameA(given.c_str(), n, &out[0], nullptr);
  // A result of n or more means the path outgrew the buffer between the two calls, for instance
  // because the current directory changed. The path is then handed back as given.
  if (m == 0 || m >= n) return given;
  out.resize(m);
  return out;
}

}  // namespace

uint64_t file_sys_allocated(const struct stat &st) { return uint64_t(st.st_size); }

// A directory cannot be opened as a file to flush here, and the file
// system keeps names in its own log: nothing to do.
error_stack_t *file_sys_sync_directory(const char *) { return nullptr; }

error_stack_t *file_sys_copy(const char *src, const char *dst, bool sync) {
  // Neither handle shares deletion, so while the copy runs nobody else can remove or rename either
  // file. The source is opened first because CREATE_ALWAYS empties an existing destination at
  // once: a missing source must leave that destination untouched.
  HANDLE in = CreateFileA(src, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return es_from_errno("Error opening file \"%s\".", src);
  HANDLE out = CreateFileA(dst, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    error_stack_t *es = es_from_errno("Error opening file \"%s\".", dst);
    CloseHandle(in);
    return es;
  }
  char *buf = static_cast<char *>(mem_alloc(kCopyBuffer));
  error_stack_t *es = nullptr;
  for (;;) {
    DWORD n = 0;
    // A source of 1300000 bytes takes reads of 524288, 524288 and 251424 bytes, then one more that
    // succeeds with 0 bytes and ends the loop.
    if (!ReadFile(in, buf, DWORD(kCopyBuffer), &n, nullptr)) {
      es = es_from_errno("Error reading copy source file \"%s\".", src);
      break;
    }
    if (n == 0) break;
    DWORD w = 0;
    if (!WriteFile(out, buf, n, &w, nullptr) || w != n) {
      // A write that succeeds but moves too few bytes need not set an error code, so one is
      // supplied for es_from_errno to report.
      if (GetLastError() == 0) SetLastError(ERROR_WRITE_FAULT);
      es = es_from_errno("Error writing copy destination file \"%s\".", dst);
      break;
    }
  }
  mem_free(buf);
  // Flushing needs the open handle, so it comes before the closes, and it is skipped when the copy
  // has already failed.
  if (es == nullptr && sync && !FlushFileBuffers(out))
    es = es_from_errno("Error synchronizing file \"%s\".", dst);
  // Both handles are closed whether or not the copy worked, and a close failure is merged with the
  // error already held.
  if (!CloseHandle(in))
    es = es_merge(es, es_from_errno("Failed to close source. (errno=%d)", int(GetLastError())));
  if (!CloseHandle(out))
    es = es_merge(es, es_from_errno("Failed to close destination (errno=%d).", int(GetLastError())));
  return es;
}

error_stack_t *file_blocks(const char *name, uint64_t len, uint64_t *blocks) {
  struct stat st;
  error_stack_t *es = file_stat(name, len, false, &st);
  // Rounds up to whole 512-byte blocks: 0 bytes give 0, 1 and 512 give 1, 513 gives 2. On an error
  // *blocks is left as it was.
  if (es == nullptr) *blocks = (uint64_t(st.st_size) + 511) / 512;
  return es;
}

error_stack_t *file_is_symlink(const char *path, bool *is_link) {
  *is_link = false;
  return nullptr;
}

bool file_times(const char *path, bool follow, uint64_t *changed, uint64_t *modified,
                uint64_t *accessed) {
  // FindFirstFileA fails on a name that ends in a separator, hence the stripping. It reads the
  // times from the directory entry without opening the file.
  std::string p = without_trailing_separators(path, strlen(path));
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(p.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  // The creation time is what callers receive as the changed time. Each of the three outputs may
  // be null when the caller does not want it.
  if (changed != nullptr) *changed = unix_ns(found.ftCreationTime);
  if (modified != nullptr) *modified = unix_ns(found.ftLastWriteTime);
  if (accessed != nullptr) *accessed = unix_ns(found.ftLastAccessTime);
  return true;
}

error_stack_t *file_query_kind(const char *path, uint64_t len, bool follow, ft_k *kind) {
  // Checked before anything else: the Win32 calls below take C strings and would stop at an
  // embedded NUL, and so look up a shorter name.
  if (file_sys_has_nul(path, len)) RS_FAIL("NUL in pathname!");
  std::string p = without_trailing_separators(path, len);
  int k = attribute_kind(p.c_str());
  if (k == 1) {
    *kind = FT_K_DIRECTORY;
    return nullptr;
  }
  // Something that exists but cannot be read falls through to the same "File not found." as a
  // missing name.
  if (k == 0 && file_is_readable(p.c_str())) {
    *kind = FT_K_FILE;
    return nullptr;
  }
  return es_new(-1, "File not found.");
}

// Windows names ignore letter case.
error_stack_t *file_same(const char *path1, const char *path2, int *same) {
  if (path1 == nullptr) RS_FAIL("First file is NULL.");
  if (path2 == nullptr) RS_FAIL("Second file is NULL.");
  if (same == nullptr) RS_FAIL("p_same is NULL.");
  *same = _stricmp(path1, path2) == 0;
  return nullptr;
}

// False covers both a missing path and one that is not a directory; file_dir_exists tells these
// apart.
bool file_dir_probe(const char *path) { return attribute_kind(path) == 1; }

error_stack_t *file_dir_exists(const char *path, int *exists) {
  *exists = 0;
  int k = attribute_kind(path);
  if (k == 1) {
    *exists = 1;
    return nullptr;
  }
  if (k == 0) return es_new(ES_CODE_EINVAL, "File \"%s\" is not a directory.", path);
  // A missing path is an answer, not an error: *exists stays 0 and no error is returned. Other
  // lookup failures are reported, as the directory may well be there.
  if (rs_errno_to_code(rs_errno_get()) == ES_CODE_ENOENT) return nullptr;
  return es_from_errno("Error identifying presence of \"%s\".", path);
}

error_stack_t *file_create_dir_path(const rope_t *path) {
  // Made absolute first, so that the walk below begins at a root and meets no "." or ".."
  // component.
  std::string abs = full_path(std::string(rope_str(path), rope_length(path)));
  std::string dir = abs.empty() || !is_separator(abs.back()) ? abs + '\\' : abs;
  const char *reason = dirpath_validate(dir.data(), dir.size());
  if (reason != nullptr)
    return es_new(-1, "Invalid directory specification \"%s\". %s", abs.c_str(), reason);
  int exists = 0;
  error_stack_t *es = file_dir_exists(abs.c_str(), &exists);
  if (es != nullptr || exists) return es;
  // The closing separator lets the loop treat the last component like the others, as each prefix
  // it tests ends at a separator.
  if (abs.empty() || !is_separator(abs.back())) abs += '\\';
  // The root: "X:\" or "\\server\share\", which must be there.
  size_t first = abs.find_first_of("\\/");
  // For "C:\a\b\" this finds index 4, the separator after "a", so the drive root itself is not
  // tested again. For "\\srv\data\x\" it finds index 1, and the two further searches move on to 5
  // and then 10, the separator that closes the share name.
  size_t root_end = first == std::string::npos ? first : abs.find_first_of("\\/", first + 1);
  if (abs.compare(0, 2, "\\\\") == 0 && root_end != std::string::npos) {
    root_end = abs.find_first_of("\\/", root_end + 1);
    if (root_end != std::string::npos) root_end = abs.find_first_of("\\/", root_end + 1);
  }
  // A bare "C:\" ends here. It was already found missing above, and a root cannot be created.
  if (root_end == std::string::npos)
    return es_new(-1, "Missing root directory \"%s\".", abs.c_str());
  // Goes from left to right so that each parent exists before its child is made. Directories
  // already made stay in place when a later one fails.
  for (size_t end = root_end; end != std::string::npos; end = abs.find_first_of("\\/", end + 1)) {
    std::string prefix = abs.substr(0, end + 1);
    es = file_dir_exists(prefix.c_str(), &exists);
    if (es != nullptr) {
      es_add(es, "Unable to create directory \"%s\".", abs.c_str());
      return es;
    }
    if (exists) continue;
    std::string dir = without_trailing_separators(prefix.data(), prefix.size());
    es = file_create_kind(dir.data(), dir.size(), FT_K_DIRECTORY);
    if (es != nullptr) return es;
  }
  return nullptr;
}

error_stack_t *file_dir_usage(dirpath_t *dp, log_t *log, uint64_t *bytes) {
  *bytes = 0;
  return file_dir_usage_below(dp, log, bytes);
}

error_stack_t *file_symlink(const char *target, const char *link) {
  return es_new(-1, "This platform does not support symbolic links.");
}

bool file_sys_is_separator(char c) { return is_separator(c); }

const char *file_sys_symlink_refusal(bool) {
  return "This platform does not support symbolic links.";
}

// Makes one level only: the parent must exist, and a name already taken is an error.
// file_create_dir_path walks the levels.
error_stack_t *file_sys_make_directory(const char *path) {
  if (!CreateDirectoryA(path, nullptr))
    return es_from_errno("Error creating directory \"%s\".", path);
  return nullptr;
}

error_stack_t *file_sys_make_file(const char *path) {
  // Cleared so that a failure which sets no code can be told from one that does.
  SetLastError(0);
  // OPEN_ALWAYS makes an existing file a success and leaves its contents alone.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == 0) return es_new(-1, "Unspecified error creating file.");
    return es_new(-1, "Could not create file. Error was \"%s\".", rs_errno_text(rs_errno_get()));
  }
  if (!CloseHandle(h)) {
    if (GetLastError() == 0) return es_new(-1, "Unspecified error closing created file.");
    return es_new(-1, "Could not close created file. Error was \"%s\".",
                  rs_errno_text(rs_errno_get()));
  }
  return nullptr;
}

error_stack_t *file_sys_rename(const std::string &from, const std::string &to, ft_k kind) {
  // MAX_PATH counts the terminating NUL, so 259 characters is the longest name let through. When
  // both are too long, the old name is the one reported.
  if (from.size() > MAX_PATH - 1 || to.size() > MAX_PATH - 1)
    return es_new(-1, "%s file name string is too long.",
                  from.size() > MAX_PATH - 1 ? "Old" : "New");
  // The replaceable rename replaces an existing target, as on POSIX.
  if (file_syscalls()->rename(from.c_str(), to.c_str()) == 0) return nullptr;
  // A rename cannot cross volumes, so a file is copied and then deleted. The copy is synchronized
  // first, so its data has been flushed before the source goes, and a failed copy leaves the
  // source in place. Directories get the plain error.
  if (kind == FT_K_FILE && GetLastError() == ERROR_NOT_SAME_DEVICE) {
    error_stack_t *es = file_sys_copy(from.c_str(), to.c_str(), true);
    if (es == nullptr) es = file_delete_tree(from.data(), from.size(), FT_K_FILE);
    return es;
  }
  return es_from_errno("Rename %s system call failed.", ft_k_name(kind));
}

error_stack_t *file_sys_delete_file(const char *path) {
  if (file_syscalls()->unlink(path) != 0) return es_from_errno("Error deleting file \"%s\".", path);
  return nullptr;
}

std::string file_sys_tree_path(const std::string &path, bool given_root) {
  // "X:" alone names the drive's current folder: a root given with its
  // separator stays a root, and a root is no directory name to delete.
  bool drive_root = path.size() == 2 && path[1] == ':' && given_root;
  return full_path(drive_root ? path + "\\" : path);
}

// RemoveDirectoryA takes only an empty directory, so the contents must be gone before this call.
error_stack_t *file_sys_remove_directory(const char *path) {
  if (!RemoveDirectoryA(path)) return es_from_errno("Error removing directory \"%s\".", path);
  return nullptr;
}

void file_sys_print_stat(o_stream_t *stream, const struct stat &st) {
  os_printf(stream, "  st_mode:  %lo\n", (unsigned long)st.st_mode);
  os_printf(stream, "  st_size:  %lld\n", (long long)st.st_size);
  os_printf(stream, "  st_atime: %lld\n", (long long)st.st_atime);
  os_printf(stream, "  st_mtime: %lld\n", (long long)st.st_mtime);
  os_printf(stream, "  st_ctime: %lld\n", (long long)st.st_ctime);
}

void file_strip_trailing_separators(rope_t *rope) {
  // Unlike without_trailing_separators this spares no root: "C:\" becomes "C:" and "/" becomes
  // empty.
  uint64_t n = rope_length(rope);
  while (n > 0 && is_separator(rope_str(rope)[n - 1])) n--;
  if (n == 0) {
    rope_clear(rope);
  } else if (n < rope_length(rope)) {
    rope_truncate(rope, n);
  }
}

namespace {

// The volume that holds path: its root, serial number and cluster sizes.
bool fill_from_volume(fs_info_t *info, const char *path) {
  // A relative path has to be resolved before its volume can be found.
  std::string p = full_path(path);
  char root[MAX_PATH + 1];
  if (!GetVolumePathNameA(p.c_str(), root, sizeof root)) return false;
  DWORD serial = 0;
  if (!GetVolumeInformationA(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return false;
  DWORD sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceA(root, &sectors, &bytes, &free_clusters, &clusters)) return false;
  // The block is the cluster: 8 sectors of 512 bytes give 4096, and 1000 free clusters then give
  // 4096000 bytes. Widening to 64 bits comes before the multiplication, so large volumes do not
  // overflow.
  info->block_size = uint64_t(sectors) * bytes;
  info->bytes_available = info->block_size * free_clusters;
  info->fsid = serial;
  // Set last, after all three queries have succeeded. Both callers return early on a valid record,
  // so a failed attempt can be repeated.
  info->valid = 1;
  return true;
}

}  // namespace

bool fs_info_descriptor(fs_info_t *info, int fd) {
  if (info->valid) return true;
  char name[MAX_PATH + 1];
  DWORD n = GetFinalPathNameByHandleA(win_handle(fd), name, sizeof name, VOLUME_NAME_DOS);
  // When the buffer is too small the call returns the size it needs, which is above MAX_PATH, and
  // the buffer then holds no usable name.
  if (n == 0 || n > MAX_PATH) return false;
  const char *p = name;
  // The name comes back with a "\\?\" prefix; "\\?\C:\a" is passed on as "C:\a".
  if (strncmp(p, "\\\\?\\", 4) == 0) p += 4;
  return fill_from_volume(info, p);
}

bool fs_info_path(fs_info_t *info, const char *path) {
  if (info->valid) return true;
  return fill_from_volume(info, path);
}
