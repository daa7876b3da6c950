// file_beneath: the POSIX walk, one openat per component with O_NOFOLLOW.
#include "lib_quillon_c/io/file_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file_platform.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace {

// Opens a file below a directory by stepping down one component at a time, so that the kernel
// checks each name for a link at the moment it is used. The lexical check must run first, since
// the walk cuts its components out of the path by offset. One directory descriptor is held at a
// time: the next name is opened relative to it, then it is closed. The file object is built only
// after the opened descriptor has passed its tests.
int openat_retry(int dir, const char *name, int flags, mode_t mode) {
  return rs_eintr_retry([&] { return openat(dir, name, flags, mode); });
}

error_stack_t *refused(const char *path, const char *why) {
  return es_new(ES_CODE_INVALID_ARGUMENT, "The file \"%s\" is not served: %s.", path, why);
}

// The errno of a component's open as a refusal or a system error.
error_stack_t *component_error(const char *path) {
  // Reads errno, so it must still be that of the failed open. A link can show as ELOOP, or as
  // ENOTDIR where O_DIRECTORY is asked for as well.
  if (errno == ELOOP || errno == ENOTDIR) return refused(path, "a link or a non-directory lies on its path");
  if (errno == ENXIO) return refused(path, "it is not a regular file");  // a pipe without a reader
  return es_from_errno("Error opening file \"%s\".", path);
}

}  // namespace

error_stack_t *file_open_beneath(file_t **file, const char *root, const char *path,
                                 uint32_t flags) {
  *file = nullptr;
  uint32_t access = flags & (FILE_RDONLY | FILE_WRONLY | FILE_CREATE | FILE_RDWR | FILE_TRUNC |
                             FILE_APPEND | FILE_EXCL);
  RS_ASSERT(access == FILE_RDONLY || access == (FILE_WRONLY | FILE_CREATE),
            "file_open_beneath: read only, or write with create.");
  if (!file_path_beneath(root, path)) return refused(path, "it does not lie under the directory");
  // The directory itself is the caller's trust; what lies below is not.
  int dir = rs_open_retry(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return es_from_errno("Error opening directory \"%s\".", root);
  size_t n = strlen(root);
  while (n > 1 && root[n - 1] == '/') n--;
  // Root "/srv/a/" trims to n = 6, so for "/srv/a/x/y" the rest starts at byte 7 and is "x/y".
  std::string rest(path + (n == 1 ? 1 : n + 1));
  size_t at = 0;
  for (size_t slash; (slash = rest.find('/', at)) != std::string::npos; at = slash + 1) {
    std::string component = rest.substr(at, slash - at);
    int next = openat_retry(dir, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    // close may change errno, which component_error needs from the open.
    int e = errno;
    close(dir);
    errno = e;
    if (next < 0) return component_error(path);
    dir = next;
  }
  std::string last = rest.substr(at);
  // O_NONBLOCK: a pipe placed under the name must not hold the caller.
  int oflags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Without O_TRUNC an existing file keeps its content when opened for writing.
  oflags |= (flags & FILE_WRONLY) != 0 ? O_WRONLY | O_CREAT : O_RDONLY;
  int fd = openat_retry(dir, last.c_str(), oflags | ((flags & FILE_DIRECT) != 0 ? O_DIRECT : 0), 0600);
  if (fd < 0 && (flags & FILE_DIRECT) != 0 && errno == EINVAL)
    fd = openat_retry(dir, last.c_str(), oflags, 0600);
  int e = errno;
  close(dir);
  errno = e;
  if (fd < 0) return component_error(path);
  // The tests ask the descriptor, not the name, so they hold for the very object that is handed
  // out, even if the name is replaced meanwhile. The last branch clears O_NONBLOCK again, which
  // was needed only for the open.
  struct stat st;
  error_stack_t *es = nullptr;
  if (rs_eintr_retry([&] { return fstat(fd, &st); }) != 0)
    es = es_from_errno("Error opening file \"%s\".", path);
  else if (!S_ISREG(st.st_mode))
    es = refused(path, "it is not a regular file");
  else if (st.st_nlink > 1)
    es = refused(path, "it has other names");
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    es = es_from_errno("Error opening file \"%s\".", path);
  if (es != nullptr) {
    close(fd);
    return es;
  }
  file_t *f = static_cast<file_t *>(mem_alloc(sizeof(file_t)));
  file_fill(f, path, false, nullptr, fd, false, FT_K_FILE);
  *file = f;
  return nullptr;
}
