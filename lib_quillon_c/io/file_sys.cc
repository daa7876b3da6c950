// file_sys: path operations shared by every platform: status, usage walks,
// copies, the file-system information record and its queries.
#include "lib_quillon_c/io/file_sys.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/io/dirread.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys_platform.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"

namespace {

// Checks the arguments of path operations, walks directory trees, and leaves the system calls to
// the platform half. Names given with a length are searched for a nul byte and copied into a
// terminated string before a system call sees them, since a nul would silently shorten the path.
// Tree walks recurse with one open reader for each level, stop at the first error and close their
// readers on the way out. The information queries start from a zeroed record, because a record
// already marked valid is taken as filled.
void walk_log(log_t *log, uint32_t level, const char *text) {
  if (log != nullptr) log_printf(log, level, __FILE__, "", __LINE__, "%s", text);
}

}  // namespace

bool file_sys_has_nul(const char *p, uint64_t n) { return memchr(p, 0, n) != nullptr; }

bool file_stat_buffer(const char *path, bool follow, struct stat *st) {
  if (st == nullptr) {
    RS_FAIL("buffer is NULL.");
    return false;
  }
  if (path == nullptr) {
    RS_FAIL("file name is NULL.");
    return false;
  }
  return dirread_stat(path, follow, st);
}

// The name needs no terminator, as a terminated copy is what gets used. A name holding a nul is
// refused, and the message then shows only the part before it: "ab", nul, "c" prints as "ab".
error_stack_t *file_stat(const char *name, uint64_t len, bool follow, struct stat *st) {
  std::string path(name, len);
  if (file_sys_has_nul(name, len)) return es_new(ES_CODE_EINVAL, "Nul found in file name \"%s\".", path.c_str());
  if (file_stat_buffer(path.c_str(), follow, st)) return nullptr;
  // The error stack below is built from errno, so a failure that left errno at 0 would carry no
  // cause.
  if (errno == 0) RS_FAIL("file_stat() failed with no error.");
  return es_from_errno("Can't stat file \"%s\".", path.c_str());
}

// On failure *size is left untouched, so callers must look at the returned stack first.
error_stack_t *file_size(const char *name, uint64_t len, bool follow, uint64_t *size) {
  struct stat st;
  error_stack_t *es = file_stat(name, len, follow, &st);
  if (es == nullptr) *size = static_cast<uint64_t>(st.st_size);
  return es;
}

namespace {

// Walk of one directory for the usage sums.  Entries are classified without
// following links, so a link to a directory is never descended.
error_stack_t *usage_walk(dirpath_t *dp, log_t *log, uint64_t *bytes, bool count_dirs) {
  rope_t *dir = rope_create_str("");
  // The full form must end with a separator, because entry names are appended to it below without
  // adding one.
  dirpath_full(dp, dir);
  dirread_t *reader = dirread_new();
  error_stack_t *es = dirread_open(reader, rope_str(dir), rope_length(dir));
  rope_t *name = rope_create_str("");
  while (es == nullptr) {
    bool end = false;
    uint8_t kind = 0;
    rope_clear(name);
    es = dirread_next(reader, name, &end, true, &kind);
    if (es != nullptr || end) break;
    std::string path = std::string(rope_str(dir), rope_length(dir)) + rope_str(name);
    struct stat st;
    if (kind == FT_K_FILE) {
      // An entry whose status cannot be read, for instance because it vanished after it was
      // listed, adds nothing and does not stop the walk.
      if (dirread_stat(path.c_str(), false, &st)) *bytes += uint64_t(st.st_size);
    } else if (kind == FT_K_DIRECTORY) {
      // Files count by length but directories by allocated blocks: a 10-byte file adds 10, a
      // directory of 8 blocks adds 8 * 512 = 4096.
      if (count_dirs && dirread_stat(path.c_str(), false, &st))
        *bytes += file_sys_allocated(st);
      // The recursive call reads its directory from dp, so each push needs its pop, on failure
      // too, or the caller's path would stay one level too deep.
      dirpath_push(dp, rope_str(name), rope_length(name));
      es = usage_walk(dp, log, bytes, count_dirs);
      dirpath_pop(dp);
    } else if (kind == FT_K_SYMLINK && count_dirs) {
      walk_log(log, LOG_LEVEL_WARNING, "Ignoring symbolic link.");
    } else {
      walk_log(log, LOG_LEVEL_ERROR, "File type not dealt with.");
    }
  }
  // The reader is open only if dirread_open succeeded. A close error is returned when the walk
  // went well; otherwise it is freed and the earlier error kept.
  if (reader->open) {
    error_stack_t *close_es = dirread_close_dir(reader);
    if (es == nullptr) {
      es = close_es;
    } else {
      es_free(close_es);
    }
  }
  dirread_free(reader);
  rope_destroy(name);
  rope_destroy(dir);
  return es;
}

}  // namespace

// Counts directories found below dp but not dp's own blocks; file_dir_usage adds those.
error_stack_t *file_dir_usage_below(dirpath_t *dp, log_t *log, uint64_t *bytes) {
  *bytes = 0;
  return usage_walk(dp, log, bytes, true);
}

// Sums file lengths only, so directories are descended but add nothing themselves.
error_stack_t *file_dir_content_size(dirpath_t *dp, log_t *log, uint64_t *bytes) {
  *bytes = 0;
  return usage_walk(dp, log, bytes, false);
}

// The copy is not synchronised, so success does not mean that the data has reached the disk.
error_stack_t *file_copy(const char *src, uint64_t srclen, const char *dst, uint64_t dstlen) {
  if (file_sys_has_nul(src, srclen)) return es_new(-1, "Source filename contains a nul.");
  if (file_sys_has_nul(dst, dstlen)) return es_new(-1, "Destination filename contains a nul.");
  return file_sys_copy(std::string(src, srclen).c_str(), std::string(dst, dstlen).c_str(), false);
}

error_stack_t *file_sync_directory(const char *path) {
  error_stack_t *es = file_sys_sync_directory(path);
  if (es != nullptr) es_add(es, "Error syncing directory \"%s\".", path);
  return es;
}

bool file_name_is_compressed(const rope_t *name) {
  static const char *const kExt[] = {
      "ace", "arc",  "arj", "avi",  "bz",  "bz2", "bzip2", "cab", "dd",  "gif",
      "gz",  "hpk",  "hqx", "jar",  "jfif", "jpe", "jpeg", "jpg", "lha", "lzh",
      "lzw", "m1v",  "m3u", "mov",  "mpa", "mp2", "mp3",  "mpe", "mpeg", "mpg",
      "mpv2", "ogg", "pak", "pcx",  "png", "qt",  "qti",  "qt3", "ra",  "ram",
      "rar", "rm",   "rpm", "sea",  "sit", "tgz", "war",  "z",   "zip", "zoo"};
  if (rope_is_empty(name)) RS_FAIL("filename.");
  const char *s = rope_str(name);
  const char *dot = strrchr(s, '.');
  // A name whose only dot is its first character has no extension, so ".zip" is not taken as
  // compressed, while "a.tar.GZ" matches "gz" regardless of case.
  if (dot == nullptr || dot == s) return false;
  for (const char *e : kExt)
    if (strcasecmp(dot + 1, e) == 0) return true;
  return false;
}

bool file_write_text_file(const char *path, const char *text) {
  file_t *f = nullptr;
  error_stack_t *es =
      file_open(&f, path, FILE_BUFFERED | FILE_BINARY | FILE_TRUNC | FILE_CREATE | FILE_WRONLY);
  if (es == nullptr) {
    es = file_write_line(f, true, text);
    // The file is closed even after a failed write, and a close error also makes the result false,
    // since buffered text may only be written then.
    es = es_merge(es, file_close(f));
  }
  if (es == nullptr) return true;
  es_free(es);
  return false;
}

// Zeroing clears valid, which makes the next fs_info_path or fs_info_descriptor query the system
// instead of returning at once.
bool fs_info_init(fs_info_t *info) {
  if (info == nullptr) return false;
  memset(info, 0, sizeof *info);
  return true;
}

bool fs_info_present(const fs_info_t *info) { return info != nullptr; }

// A record that is not valid matches nothing, not even itself.
bool fs_info_same(const fs_info_t *a, const fs_info_t *b) {
  return a != nullptr && b != nullptr && a->valid && b->valid && a->fsid == b->fsid;
}

bool fs_info_same_path(const fs_info_t *info, const char *path) {
  if (info == nullptr || !info->valid) return false;
  fs_info_t other;
  fs_info_init(&other);
  return fs_info_path(&other, path) && other.fsid == info->fsid;
}

// Sets *size to 0 on failure, whereas fs_space_available leaves its result untouched.
error_stack_t *fs_block_size(const char *path, uint64_t *size) {
  fs_info_t info;
  fs_info_init(&info);
  if (fs_info_path(&info, path)) {
    *size = info.block_size;
    return nullptr;
  }
  *size = 0;
  error_stack_t *es = es_internal_reference_errno("#27A96FB0");
  es_add(es, "Unable to determine the file system block size.");
  return es;
}

error_stack_t *fs_space_available(const char *path, uint64_t *bytes) {
  error_stack_t *es = nullptr;
  fs_info_t info;
  fs_info_init(&info);
  // The probe refuses a path that is not a directory that can be opened, although statvfs would
  // also accept a regular file.
  if (!file_dir_probe(path)) {
    es = es_new(-1, "No such directory %s.", path);
  } else if (!fs_info_path(&info, path)) {
    es = es_new(-1, "%s", strerror(errno));
  } else {
    *bytes = info.bytes_available;
    return nullptr;
  }
  es_add(es, "Unable to determine space available on file system at %s.", path);
  return es;
}

int fs_info_stub_zero(void) { return 0; }

error_stack_t *file_print_status(const char *path, log_t *log, o_stream_t *stream) {
  if (path == nullptr) RS_FAIL("File name must not be NULL.");
  struct stat st;
  // Links are not followed, so a symbolic link shows its own status.
  if (!dirread_stat(path, false, &st)) {
    error_stack_t *es = es_from_errno("Error calling stat() on file \"%s\".", path);
    es_add(es, "Error printing status for \"%s\".", path);
    return es;
  }
  os_printf(stream, "File \"%s\":\n", path);
  file_sys_print_stat(stream, st);
  return nullptr;
}

error_stack_t *file_create_kind(const char *name, uint64_t len, ft_k kind) {
  if (!ft_k_valid(kind)) RS_FAIL("ft_k.");
  if (file_sys_has_nul(name, len)) return es_new(-1, "File specification contains a NUL (0) byte.");
  std::string path(name, len);
  switch (kind) {
    case FT_K_DIRECTORY: return file_sys_make_directory(path.c_str());
    case FT_K_FILE: return file_sys_make_file(path.c_str());
    case FT_K_SYMLINK: return es_new(-1, "%s", file_sys_symlink_refusal(false));
    case FT_K_VOLATILE: return es_new(-1, "The creation of volatile files is not supported.");
    case FT_K_SOCKET: return es_new(-1, "The creation of sockets is not supported.");
    default: RS_FAIL("ft_k (case)."); return nullptr;
  }
}

error_stack_t *file_rename(const char *oldname, uint64_t oldlen, const char *newname,
                           uint64_t newlen, ft_k kind) {
  if (!ft_k_valid(kind)) RS_FAIL("ft_k.");
  // Identical names succeed at once, before any check that the file exists or that its kind can be
  // renamed.
  if (oldlen == newlen && memcmp(oldname, newname, oldlen) == 0) return nullptr;
  std::string from(oldname, oldlen), to(newname, newlen);
  error_stack_t *es = nullptr;
  if (file_sys_has_nul(oldname, oldlen)) {
    es = es_new(-1, "%s file specification contains a NUL (0) byte.", "Old");
  } else if (file_sys_has_nul(newname, newlen)) {
    es = es_new(-1, "%s file specification contains a NUL (0) byte.", "New");
  } else if (kind == FT_K_DIRECTORY || kind == FT_K_FILE) {
    es = file_sys_rename(from, to, kind);
    if (es == nullptr) return nullptr;
  } else if (kind == FT_K_SYMLINK) {
    es = es_new(-1, "%s", file_sys_symlink_refusal(true));
  } else if (kind == FT_K_VOLATILE) {
    es = es_new(-1, "The renaming of volatile files is not supported.");
  } else if (kind == FT_K_SOCKET) {
    es = es_new(-1, "The renaming of sockets is not supported.");
  } else {
    RS_FAIL("Invalid file type for ft_k (case).");
    return nullptr;
  }
  // Reached only with an error, so refusals and failed system calls all get the same line naming
  // both paths.
  es_add(es, "Error renaming %s \"%s\" to \"%s\".", ft_k_name(kind), from.c_str(), to.c_str());
  return es;
}

// Deletes depth first: a directory's entries go before the directory itself. The first failure
// ends the deletion, and what was already removed stays removed.
error_stack_t *file_delete_tree(const char *name, uint64_t len, ft_k kind) {
  const uint64_t given = len;
  while (len > 0 && file_sys_is_separator(name[len - 1])) len--;
  if (!ft_k_valid(kind)) RS_FAIL("ft_k.");
  if (file_sys_has_nul(name, len)) return es_new(-1, "File specification contains a NUL (0) byte.");
  std::string path(name, len);
  if (kind != FT_K_DIRECTORY) return file_sys_delete_file(path.c_str());
  // Whether separators were stripped is passed on, since path no longer shows it: "tmp/x//"
  // shrinks from 7 characters to 5, so the flag is true.
  const std::string walked = file_sys_tree_path(path, given > len);
  rope_t *checked = rope_create_str("");
  const char *reason = dirpath_of_directory(walked.data(), walked.size(), checked);
  const std::string dir(rope_str(checked), rope_length(checked));
  rope_destroy(checked);
  if (reason != nullptr) return es_new(-1, "%s", reason);
  dirread_t *reader = dirread_new();
  error_stack_t *es = dirread_open(reader, dir.data(), dir.size());
  rope_t *entry = rope_create_str("");
  while (es == nullptr) {
    bool end = false;
    uint8_t k = 0;
    rope_clear(entry);
    es = dirread_next(reader, entry, &end, true, &k);
    if (es != nullptr || end) break;
    std::string child = dir + rope_str(entry);
    // The kind is that of the entry itself, so a link to a directory is removed as a link and its
    // target is left alone.
    es = file_delete_tree(child.data(), child.size(), ft_k(k));
  }
  if (reader->open) es = es_merge(es, dirread_close_dir(reader));
  dirread_free(reader);
  rope_destroy(entry);
  // The directory must be empty by now, so it is removed only if every entry went and the reader
  // closed without error.
  if (es == nullptr) es = file_sys_remove_directory(path.c_str());
  return es;
}
