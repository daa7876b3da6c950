// file_beneath: the Windows walk. Windows has no open relative to a
// directory handle here, so each component below the directory is opened
// by its whole path without following a reparse point (a link, a junction
// or a mount point), checked to be a directory that is no reparse point,
// and held open without delete sharing: while the walk runs, nothing above
// the next component can be renamed, removed or replaced by a link.
#include "lib_quillon_c/io/file_beneath.h"

#include <fcntl.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file_platform.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "platforms/win/quillon/file_win.h"
#include "platforms/win/quillon/io_win.h"

namespace {

error_stack_t *refused(const char *path, const char *why) {
  return es_new(ES_CODE_INVALID_ARGUMENT, "The file \"%s\" is not served: %s.", path, why);
}

error_stack_t *system_error(const char *path) {
  win_errno_from_last();
  return es_from_errno("Error opening file \"%s\".", path);
}

// The lexical rule splits at "/" only; Windows also splits at "\", and ":"
// names a drive or a stream of the file, so neither may hide in a component.
bool components_plain(const char *rest) { return strpbrk(rest, "\\:") == nullptr; }

// Closes the directories held for the walk.
struct held_t {
  std::vector<HANDLE> handles;
  ~held_t() {
    for (HANDLE h : handles) CloseHandle(h);
  }
};

}  // namespace

error_stack_t *file_open_beneath(file_t **file, const char *root, const char *path,
                                 uint32_t flags) {
  *file = nullptr;
  uint32_t access = flags & (FILE_RDONLY | FILE_WRONLY | FILE_CREATE | FILE_RDWR | FILE_TRUNC |
                             FILE_APPEND | FILE_EXCL);
  RS_ASSERT(access == FILE_RDONLY || access == (FILE_WRONLY | FILE_CREATE),
            "file_open_beneath: read only, or write with create.");
  if (!file_path_beneath(root, path)) return refused(path, "it does not lie under the directory");
  size_t n = strlen(root);
  while (n > 1 && root[n - 1] == '/') n--;
  const char *rest = path + (n == 1 ? 1 : n + 1);
  if (!components_plain(rest)) return refused(path, "a component names a drive, a stream or a folder");
  // The directory itself is the caller's trust; what lies below is not.
  std::string at(path, rest - path);
  held_t held;
  for (const char *c = rest, *slash; (slash = strchr(c, '/')) != nullptr; c = slash + 1) {
    at.append(c, slash - c);
    HANDLE h = rs_sys_create_file(at.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return system_error(path);
    held.handles.push_back(h);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return system_error(path);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return refused(path, "a link or a non-directory lies on its path");
    at += '/';
  }
  const bool write = (flags & FILE_WRONLY) != 0;
  const DWORD rights = write ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD disposition = write ? OPEN_ALWAYS : OPEN_EXISTING;
  const DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = INVALID_HANDLE_VALUE;
  if ((flags & FILE_DIRECT) != 0) {
    h = rs_sys_create_file(path, rights, share, disposition, attributes | FILE_FLAG_NO_BUFFERING);
    // Dropped where the file system refuses it, as on POSIX.
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_INVALID_PARAMETER) return system_error(path);
  }
  if (h == INVALID_HANDLE_VALUE) h = rs_sys_create_file(path, rights, share, disposition, attributes);
  if (h == INVALID_HANDLE_VALUE) {
    // A directory under the name answers "access denied" to a file open.
    DWORD kind = GetFileAttributesA(path);
    if (GetLastError() == ERROR_ACCESS_DENIED && kind != INVALID_FILE_ATTRIBUTES &&
        (kind & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return refused(path, "it is not a regular file");
    return system_error(path);
  }
  BY_HANDLE_FILE_INFORMATION info;
  error_stack_t *es = nullptr;
  if (!GetFileInformationByHandle(h, &info))
    es = system_error(path);
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    es = refused(path, "a link or a non-directory lies on its path");
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(h) != FILE_TYPE_DISK)
    es = refused(path, "it is not a regular file");
  else if (info.nNumberOfLinks > 1)
    es = refused(path, "it has other names");
  int fd = -1;
  if (es == nullptr && (fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY)) < 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    es = system_error(path);
  }
  if (es != nullptr) {
    CloseHandle(h);
    return es;
  }
  file_t *f = static_cast<file_t *>(mem_alloc(sizeof(file_t)));
  file_fill(f, path, false, nullptr, fd, false, FT_K_FILE);
  *file = f;
  return nullptr;
}
