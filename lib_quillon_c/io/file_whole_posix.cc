// file_whole: a file's sizes from its status, reserving and releasing its
// disk space, and the direct I/O probe (POSIX).
#include "lib_quillon_c/io/file_whole.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib_quillon_c/io/file_sys.h"

namespace {

int open_retry(const char *path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

error_stack_t *file_sizes(const char *path, uint64_t *allocated, uint64_t *logical) {
  struct stat st;
  if (!file_stat_buffer(path, true, &st)) {
    *allocated = *logical = 0;
    return es_internal_reference_errno("#EBB61AC2");
  }
  *logical = static_cast<uint64_t>(st.st_size);
  *allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  if (*allocated < *logical) *allocated = *logical;
  return nullptr;
}

error_stack_t *file_reserve_space(const char *path, uint64_t size) {
  int fd = open_retry(path, O_WRONLY, 0);
  if (fd < 0) return es_internal_reference_errno("#7A3D2E61");
  int rc;
  // Keeping the size leaves the file empty to readers: a reserved file is
  // told from a written one by its length alone.
  do rc = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  while (rc != 0 && errno == EINTR);
  int saved = errno;
  ::close(fd);
  if (rc == 0) return nullptr;
  if (saved == EOPNOTSUPP || saved == ENOSYS) {
    error_stack_t *es =
        es_new(static_cast<int32_t>(FILE_EXTEND_ALLOCATION_UNSUPPORTED), "Operation unsupported.");
    es_add(es, "Error reserving space for file \"%s\".", path);
    return es;
  }
  errno = saved;
  error_stack_t *es = es_internal_reference_errno("#7A3D2E62");
  es_add(es, "Error reserving space for file \"%s\".", path);
  return es;
}

// Cutting a file to its own length gives back the blocks reserved past it.
error_stack_t *file_trim_step(const char *path) {
  struct stat st;
  if (!file_stat_buffer(path, true, &st)) return es_internal_reference_errno("#7A3D2E63");
  int fd = open_retry(path, O_WRONLY, 0);
  if (fd < 0) return es_internal_reference_errno("#7A3D2E64");
  int rc = ::ftruncate(fd, st.st_size);
  int saved = errno;
  ::close(fd);
  if (rc == 0) return nullptr;
  errno = saved;
  return es_internal_reference_errno("#7A3D2E65");
}

bool file_direct_supported(const char *directory) {
  int fd = open_retry(directory, O_TMPFILE | O_RDWR | O_DIRECT, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EINVAL) return false;
  // No unnamed files here: probe with a named one.
  std::string probe = std::string(directory) + "/.direct_probe";
  fd = open_retry(probe.c_str(), O_CREAT | O_EXCL | O_RDWR | O_DIRECT, 0600);
  bool direct = fd >= 0;
  if (fd >= 0) ::close(fd);
  if (fd >= 0 || errno == EEXIST) ::unlink(probe.c_str());
  return direct;
}
