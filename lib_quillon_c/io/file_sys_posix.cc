// file_sys: path operations over stat, mkdir, rename, remove and statvfs
// (POSIX).
#include "lib_quillon_c/io/file_sys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/dirread.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys_platform.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/io/rs_posix_io.h"

namespace {

// Carries out path operations with POSIX calls, either directly or as the platform half behind the
// shared checks. Calls that a signal may interrupt are mostly wrapped in retry helpers, and errno
// is turned into an error stack before another call can change it. A rename across file systems
// chains several operations here: copy, synchronise, then delete the source, each step running
// only if the one before succeeded. File-system queries fill a record once and mark it valid,
// after which later queries return it unchanged.
const uint64_t kCopyBuffer = 524288;

}  // namespace

// st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are 4096
// bytes. A sparse file can thus occupy less than its st_size.
uint64_t file_sys_allocated(const struct stat &st) { return uint64_t(st.st_blocks) * 512; }

// Copies src to dst; with sync set the destination is synchronised before
// it is closed.  Every failure, a failing close included, is an error stack.
error_stack_t *file_sys_sync_directory(const char *path) {
  // The directory is opened read-only like a file, because synchronising its descriptor is what
  // makes its names durable. It is closed even if the synchronisation fails.
  file_t *f = nullptr;
  error_stack_t *es = file_open(&f, path, FILE_UNBUFFERED | FILE_BINARY | FILE_RDONLY);
  if (es == nullptr) {
    es = file_sync(f);
    es = es_merge(es, file_close(f));
  }
  return es;
}

// An existing destination is truncated first, and a failed copy leaves the partial destination
// behind. A new destination gets mode 0666 less the umask, not the mode of the source.
error_stack_t *file_sys_copy(const char *src, const char *dst, bool sync) {
  int in = rs_open_retry(src, O_RDONLY, 0666);
  if (in < 0) return es_from_errno("Error opening file \"%s\".", src);
  int out = rs_open_retry(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    // The stack is built before close(in), which could overwrite errno.
    error_stack_t *es = es_from_errno("Error opening file \"%s\".", dst);
    close(in);
    return es;
  }
  char *buf = static_cast<char *>(mem_alloc(kCopyBuffer));
  error_stack_t *es = nullptr;
  for (;;) {
    ssize_t n = rs_eintr_retry([&] { return read(in, buf, kCopyBuffer); });
    if (n == 0) break;
    if (n < 0) {
      es = es_from_errno("Error reading copy source file \"%s\".", src);
      break;
    }
    ssize_t w = rs_write_all(out, buf, static_cast<size_t>(n));
    if (w != n) {
      // A short write may leave errno at 0; EIO is put in so that the stack reports a real error.
      if (w >= 0 && errno == 0) errno = EIO;
      es = es_from_errno("Error writing copy destination file \"%s\".", dst);
      break;
    }
  }
  mem_free(buf);
  // Synchronising must come before the close, while the descriptor is valid, and is pointless once
  // the copy has failed.
  if (es == nullptr && sync && rs_eintr_retry([&] { return fsync(out); }) != 0)
    es = es_from_errno("Error synchronizing file \"%s\".", dst);
  if (close(in) != 0)
    es = es_merge(es, es_from_errno("Failed to close source. (errno=%d)", errno));
  // Some file systems report a failed write only at close, so this error makes the whole copy
  // fail, and file_sys_rename then keeps the source.
  if (close(out) != 0)
    es = es_merge(es, es_from_errno("Failed to close destination (errno=%d).", errno));
  return es;
}

// Returns the raw st_blocks count, not bytes, and for a symbolic link that of the link itself.
error_stack_t *file_blocks(const char *name, uint64_t len, uint64_t *blocks) {
  struct stat st;
  error_stack_t *es = file_stat(name, len, false, &st);
  if (es == nullptr) *blocks = static_cast<uint64_t>(st.st_blocks);
  return es;
}

error_stack_t *file_is_symlink(const char *path, bool *is_link) {
  struct stat st;
  // The link must not be followed, or the mode would be that of its target and the test below
  // could not succeed.
  if (!dirread_stat(path, false, &st))
    return es_from_errno("Error calling stat() on file \"%s\".", path);
  *is_link = S_ISLNK(st.st_mode);
  return nullptr;
}

// Times are nanoseconds since the epoch: 2 s and 5 ns give 2000000005. A null pointer skips that
// time, and changed is the last status change, not the creation.
bool file_times(const char *path, bool follow, uint64_t *changed, uint64_t *modified,
                uint64_t *accessed) {
  struct stat st;
  if (!dirread_stat(path, follow, &st)) return false;
  auto ns = [](const struct timespec &t) {
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
  };
  if (changed != nullptr) *changed = ns(st.st_ctim);
  if (modified != nullptr) *modified = ns(st.st_mtim);
  if (accessed != nullptr) *accessed = ns(st.st_atim);
  return true;
}

error_stack_t *file_query_kind(const char *path, uint64_t len, bool follow, ft_k *kind) {
  if (file_sys_has_nul(path, len)) RS_FAIL("NUL in pathname!");
  // A trailing slash would make the system resolve a link even with follow unset, so "link/" is
  // queried as "link". The length test keeps "/" itself intact.
  if (len > 1 && path[len - 1] == '/') len--;
  std::string p(path, len);
  struct stat st;
  if (!file_stat_buffer(p.c_str(), follow, &st)) return es_from_errno("Cannot query file.");
  *kind = ft_k_of_mode(st.st_mode);
  if (follow && *kind == FT_K_SYMLINK) RS_FAIL("Symlink not followed!");
  return nullptr;
}

// Two paths are the same when device and inode both match after following links, so hard links to
// one file count as the same. An inode number alone is unique only within its device.
error_stack_t *file_same(const char *path1, const char *path2, int *same) {
  if (path1 == nullptr) RS_FAIL("First file is NULL.");
  if (path2 == nullptr) RS_FAIL("Second file is NULL.");
  if (same == nullptr) RS_FAIL("p_same is NULL.");
  *same = 0;
  struct stat a, b;
  const char *failed = nullptr;
  if (!dirread_stat(path1, true, &a)) {
    failed = path1;
  } else if (!dirread_stat(path2, true, &b)) {
    failed = path2;
  }
  if (failed != nullptr) {
    // The code goes through the errno mapping like every other stack.
    int e = errno;
    error_stack_t *es = es_new(rs_errno_to_code(e), "Internal reference #2C29BADE.");
    es_add(es, "Error processing status of \"%s\": %s", failed, strerror(e));
    return es;
  }
  *same = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  return nullptr;
}

// True only if the directory can be opened for reading, so an existing but unreadable one gives
// false.
bool file_dir_probe(const char *path) {
  DIR *d = opendir(path);
  if (d == nullptr) return false;
  closedir(d);
  return true;
}

error_stack_t *file_dir_exists(const char *path, int *exists) {
  *exists = 0;
  errno = 0;
  DIR *d = opendir(path);
  if (d != nullptr) {
    if (closedir(d) != 0) RS_FAIL("closedir failed.");
    *exists = 1;
    return nullptr;
  }
  // Only an error that maps to ES_CODE_ENOENT means absence. Others, such as a denied permission,
  // are returned as errors with *exists still 0.
  if (rs_errno_to_code(errno) == ES_CODE_ENOENT) return nullptr;
  return es_from_errno("Error identifying presence of \"%s\".", path);
}

error_stack_t *file_create_dir_path(const rope_t *path) {
  std::string given(rope_str(path), rope_length(path));
  std::string abs = given;
  if (abs.empty() || abs[0] != '/') {
    // With a null buffer getcwd allocates the result, which is freed below. The slash is added
    // only when missing, so a working directory of "/" does not yield "//".
    char *cwd = getcwd(nullptr, 0);
    if (cwd != nullptr) {
      abs = std::string(cwd) + (cwd[strlen(cwd) - 1] == '/' ? "" : "/") + abs;
      free(cwd);
    }
  }
  const char *reason = dirpath_validate(abs.data(), abs.size());
  if (reason != nullptr)
    return es_new(-1, "Invalid directory specification \"%s\". %s", abs.c_str(), reason);
  int exists = 0;
  error_stack_t *es = file_dir_exists(given.c_str(), &exists);
  if (es != nullptr || exists) return es;
  if (abs.find('/', 1) == std::string::npos)
    return es_new(-1, "Missing root directory \"%s\".", abs.c_str());
  // The search starts at 1 to skip the root slash. For "/a/b/" it stops at 2 and 4, handling "/a/"
  // and then "/a/b/", so a parent exists before its child is made. Directories already made stay
  // if a later one fails.
  for (size_t end = abs.find('/', 1); end != std::string::npos; end = abs.find('/', end + 1)) {
    std::string prefix = abs.substr(0, end + 1);
    es = file_dir_exists(prefix.c_str(), &exists);
    if (es != nullptr) {
      es_add(es, "Unable to create directory \"%s\".", abs.c_str());
      return es;
    }
    if (exists) continue;
    es = file_create_kind(prefix.data(), prefix.size(), FT_K_DIRECTORY);
    if (es != nullptr) return es;
  }
  return nullptr;
}

// Adds the top directory's own blocks to what file_dir_usage_below finds. If the walk fails,
// *bytes still holds the partial sum, so the returned stack must be checked.
error_stack_t *file_dir_usage(dirpath_t *dp, log_t *log, uint64_t *bytes) {
  *bytes = 0;
  rope_t *dir = rope_create_str("");
  dirpath_full(dp, dir);
  struct stat st;
  error_stack_t *es = nullptr;
  if (dirread_stat(rope_str(dir), false, &st)) {
    uint64_t below = 0;
    es = file_dir_usage_below(dp, log, &below);
    *bytes = uint64_t(st.st_blocks) * 512 + below;
  } else {
    es = es_from_errno("Can't stat file \"%s\".", rope_str(dir));
  }
  rope_destroy(dir);
  return es;
}

// The target is stored as given and need not exist; a relative one is resolved from the link's
// directory.
error_stack_t *file_symlink(const char *target, const char *link) {
  if (symlink(target, link) != 0)
    return es_from_errno("Error creating symbolic link from \"%s\" to \"%s\".", target, link);
  return nullptr;
}

bool file_sys_is_separator(char c) { return c == '/'; }

const char *file_sys_symlink_refusal(bool rename) {
  return rename ? "The renaming of symbolic links is not yet supported."
                : "The creation of symbolic links is not yet supported.";
}

error_stack_t *file_sys_make_directory(const char *path) {
  // The umask reduces the mode, and a directory that already exists is an error.
  if (rs_mkdir_retry(path, 0777) != 0)
    return es_from_errno("Error creating directory \"%s\".", path);
  return nullptr;
}

error_stack_t *file_sys_make_file(const char *path) {
  // Without O_EXCL an existing file is opened and left as it is, so this succeeds for it too.
  int fd = rs_open_retry(path, O_RDWR | O_CREAT, 0666);
  if (fd < 0) {
    if (errno == 0) return es_new(-1, "Unspecified error creating file.");
    return es_new(-1, "Could not create file. Error was \"%s\".", strerror(errno));
  }
  if (close(fd) != 0) {
    if (errno == 0) return es_new(-1, "Unspecified error closing created file.");
    return es_new(-1, "Could not close created file. Error was \"%s\".", strerror(errno));
  }
  return nullptr;
}

error_stack_t *file_sys_rename(const std::string &from, const std::string &to, ft_k kind) {
  if (rs_eintr_retry([&] { return file_syscalls()->rename(from.c_str(), to.c_str()); }) == 0)
    return nullptr;
  if (errno == EXDEV) {
    // Across file systems: copy, make the copy and its directory durable,
    // and only then remove the source.
    error_stack_t *es = file_sys_copy(from.c_str(), to.c_str(), true);
    if (es == nullptr) {
      // The directory that received the name is synchronised: "/m/a.txt" gives "/m/" and a bare
      // "a.txt" gives ".". Keeping the slash lets "/a" give "/" rather than an empty path.
      size_t slash = to.rfind('/');
      std::string dir = slash == std::string::npos ? "." : to.substr(0, slash + 1);
      es = file_sync_directory(dir.c_str());
    }
    // If only this deletion fails, both copies remain and the error is returned.
    if (es == nullptr) es = file_delete_tree(from.data(), from.size(), FT_K_FILE);
    return es;
  }
  if (errno == 0 && kind == FT_K_FILE)
    return es_new(-1, "Rename %s system call failed.", ft_k_name(kind));
  return es_from_errno("Rename %s system call failed.", ft_k_name(kind));
}

error_stack_t *file_sys_delete_file(const char *path) {
  // Through the replaceable table; a directory named as a file still goes,
  // as remove() would have it.
  auto unlink_entry = [&] {
    int rc = file_syscalls()->unlink(path);
    return rc != 0 && errno == EISDIR ? rmdir(path) : rc;
  };
  // The retry covers the unlink and the rmdir fallback together. That fallback removes only an
  // empty directory.
  if (rs_eintr_retry(unlink_entry) != 0) return es_from_errno("Error deleting file \"%s\".", path);
  return nullptr;
}

// POSIX needs no other form for the walk, so the flag is ignored.
std::string file_sys_tree_path(const std::string &path, bool) { return path; }

error_stack_t *file_sys_remove_directory(const char *path) {
  if (rs_eintr_retry([&] { return rmdir(path); }) == 0) return nullptr;
  if (errno == 0) return es_new(-1, "Error removing directory \"%s\".", path);
  error_stack_t *es = es_new(-1, "%s", strerror(errno));
  es_add(es, "Error removing directory \"%s\".", path);
  return es;
}

void file_sys_print_stat(o_stream_t *stream, const struct stat &st) {
  // The device appears in hexadecimal and decimal, so 2049 prints as "801h/2049d"; the mode below
  // is octal. The casts give the system types a width that matches the formats.
  os_printf(stream, "  st_dev:   %lxh/%ldd\n", (unsigned long)st.st_dev, (long)st.st_dev);
  os_printf(stream, "  st_ino:   %ld\n", (long)st.st_ino);
  os_printf(stream, "  st_mode:  %lo\n", (unsigned long)st.st_mode);
  os_printf(stream, "  st_nlink: %ld\n", (long)st.st_nlink);
  os_printf(stream, "  st_uid:   %ld\n", (long)st.st_uid);
  os_printf(stream, "  st_gid:   %ld\n", (long)st.st_gid);
  os_printf(stream, "  st_rdev:  %ld\n", (long)st.st_rdev);
  os_printf(stream, "  st_size:  %ld\n", (long)st.st_size);
  os_printf(stream, "  st_atime: %ld\n", (long)st.st_atime);
  os_printf(stream, "  st_mtime: %ld\n", (long)st.st_mtime);
  os_printf(stream, "  st_ctime: %ld\n", (long)st.st_ctime);
}

// "a/b//" becomes "a/b". A rope of slashes alone, "/" included, ends up empty.
void file_strip_trailing_separators(rope_t *rope) {
  uint64_t n = rope_length(rope);
  while (n > 0 && rope_str(rope)[n - 1] == '/') n--;
  if (n == 0) {
    rope_clear(rope);
  } else if (n < rope_length(rope)) {
    rope_truncate(rope, n);
  }
}

namespace {

// The blocks an ext4 file system keeps for itself (its reserved_clusters):
// f_bfree counts them, yet not even the superuser may write them, so a full
// volume would still show them free. 0 where the system does not say.
uint64_t kept_back_blocks(dev_t device) {
  char link[64];
  snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
  char target[512];
  // readlink adds no terminator, so one byte is kept free for it.
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  // The last component of the link's target names the device: a target ending in "/sda1" leads to
  // "/sys/fs/ext4/sda1/reserved_clusters". For other file systems that file does not exist and the
  // result is 0.
  const char *slash = strrchr(target, '/');
  const std::string path = std::string("/sys/fs/ext4/") + (slash != nullptr ? slash + 1 : target) +
                           "/reserved_clusters";
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  unsigned long long clusters = 0;
  if (fscanf(f, "%llu", &clusters) != 1) clusters = 0;
  fclose(f);
  return clusters;
}

void fill_info(fs_info_t *info, const struct statvfs &v, const struct stat *st) {
  info->block_size = v.f_bsize;
  uint64_t blocks = v.f_bavail;
  // f_bavail already leaves out the blocks reserved for the superuser, so only the superuser's
  // count starts from f_bfree and needs the correction.
  if (geteuid() == 0) {
    const uint64_t kept = st != nullptr ? kept_back_blocks(st->st_dev) : 0;
    // The subtraction is unsigned: 100 free with 120 kept must give 0, not wrap to a huge number.
    blocks = v.f_bfree > kept ? v.f_bfree - kept : 0;
  }
  info->bytes_available = uint64_t(v.f_frsize) * blocks;
  info->fsid = v.f_fsid;
  info->valid = 1;
}

}  // namespace

// The record must have been through fs_info_init, as valid is read first. A valid record is not
// refreshed, even for another descriptor.
bool fs_info_descriptor(fs_info_t *info, int fd) {
  if (info->valid) return true;
  struct statvfs v;
  if (rs_eintr_retry([&] { return fstatvfs(fd, &v); }) != 0) return false;
  struct stat st;
  // A failed fstat does not fail the query; the kept-back blocks are then simply taken as 0.
  const bool known = rs_eintr_retry([&] { return fstat(fd, &st); }) == 0;
  fill_info(info, v, known ? &st : nullptr);
  return true;
}

// Works like fs_info_descriptor, but by path. Both calls follow links, so the figures and the
// device describe the target's file system.
bool fs_info_path(fs_info_t *info, const char *path) {
  if (info->valid) return true;
  struct statvfs v;
  if (rs_eintr_retry([&] { return statvfs(path, &v); }) != 0) return false;
  struct stat st;
  const bool known = rs_eintr_retry([&] { return stat(path, &st); }) == 0;
  fill_info(info, v, known ? &st : nullptr);
  return true;
}

