// The appliance's record files (see ost_record_files.h).
#include "tools/appliance/ost_record_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/file_whole.h"

namespace {

bool ok(error_stack_t *e) {
  if (e == nullptr) return true;
  es_free(e);
  return false;
}

std::string directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the file's last byte is a newline's (true for an empty file).
bool ends_whole(const std::string &path, const struct stat &st) {
  if (st.st_size == 0) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // the append's open reports it
  char last = '\n';
  const bool got = pread(fd, &last, 1, st.st_size - 1) == 1;
  close(fd);
  return !got || last == '\n';
}

}  // namespace

bool ost_record_append(const std::string &path, const std::string &line, bool sync, bool *made) {
  struct stat st;
  const bool creating = stat(path.c_str(), &st) != 0;
  // A line a power cut tore is ended first, so this one stays whole, and
  // spoilt: a prefix of a tag or number would still read as one.
  const std::string text = creating || ends_whole(path, st) ? line : "~\n" + line;
  if (made != nullptr) *made = false;
  file_t *f = nullptr;
  error_stack_t *e = file_open(&f, path.c_str(), FILE_APPEND | FILE_CREATE | FILE_WRONLY | FILE_BINARY);
  if (e != nullptr) return ok(e);
  if (made != nullptr) *made = creating;
  int64_t written = 0;
  e = file_write(f, text.data(), text.size(), &written);
  const bool whole = e != nullptr || written == static_cast<int64_t>(text.size());
  if (e == nullptr && whole && sync) e = file_sync(f);
  e = es_merge(e, file_close(f));
  if (e == nullptr && whole && sync && creating) e = file_sync_directory(directory_of(path).c_str());
  return ok(e) && whole;
}

bool ost_record_sync(const std::string &path, bool dir_owed) {
  file_t *f = nullptr;
  error_stack_t *e = file_open(&f, path.c_str(), FILE_WRONLY | FILE_BINARY);
  if (e != nullptr) return ok(e);
  e = file_sync(f);
  e = es_merge(e, file_close(f));
  if (e == nullptr && dir_owed) e = file_sync_directory(directory_of(path).c_str());
  return ok(e);
}

bool ost_record_replace(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  int64_t written = 0;
  error_stack_t *e = file_write_whole(tmp.c_str(), FILE_BINARY, true,
                                      text.data(), text.size(), &written);
  if (e == nullptr) e = file_rename(tmp.c_str(), tmp.size(), path.c_str(), path.size(), FT_K_FILE);
  if (e == nullptr) e = file_sync_directory(directory_of(path).c_str());
  return ok(e);
}

bool ost_record_sync_parent(const std::string &path) {
  return ok(file_sync_directory(directory_of(path).c_str()));
}
