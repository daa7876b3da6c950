// The appliance's record files (see ost_record_files.h).
#include "tools/appliance/ost_record_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/sig/crc32.h"

namespace {

// Takes over e: a null stack is success, and a real one is freed here, so the caller must not
// touch it after the call.
bool ok(error_stack_t *e) {
  if (e == nullptr) return true;
  es_free(e);
  return false;
}

// "a/b/c" gives "a/b", "/c" gives "/" and a bare "c" gives ".", so the result can be handed to the
// directory sync as it is.
std::string directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the file's last byte is a newline's (true for an empty file).
bool ends_whole(const std::string &path, const struct stat &st) {
  // An empty file has no byte at st_size - 1 to look at.
  if (st.st_size == 0) return true;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // the append's open reports it
  char last = '\n';
  const bool got = pread(fd, &last, 1, st.st_size - 1) == 1;
  close(fd);
  // A failed read counts as whole, so the append then goes on without the "~" line.
  return !got || last == '\n';
}

// The trailing space belongs to the mark: the length's digits start right after these 15
// characters.
const char kSealMark[] = "orvik-record 1 ";

// Zero-padded to eight lower-case digits; ost_record_checked_lines depends on that fixed width.
std::string crc_hex(const char *data, size_t n) {
  char out[9];
  snprintf(out, sizeof out, "%08x", rs_crc32(0, data, static_cast<uint32_t>(n)));
  return out;
}

}  // namespace

int ost_record_read(const std::string &path, size_t cap, std::string *out, std::string *why) {
  out->clear();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = errno == ENOENT ? "missing" : strerror(errno);
    return errno == ENOENT ? 0 : -1;
  }
  // Its size only bounds the buffer: what a read returns is the record.
  if (static_cast<uint64_t>(st.st_size) > cap) {
    *why = "larger than any record (" + std::to_string(st.st_size) + " bytes)";
    return -1;
  }
  file_t *f = nullptr;
  error_stack_t *e = file_open(&f, path.c_str(), FILE_RDONLY | FILE_BINARY);
  if (e == nullptr) {
    // One byte more than stat saw, so growth shows: with cap and size both 100, a file that has
    // grown fills 101 bytes and fails the check against cap below.
    out->resize(static_cast<size_t>(st.st_size) + 1);
    uint64_t got = 0;
    e = file_read(f, &(*out)[0], out->size(), &got);
    // The file is closed even after a failed read, and an error of either step ends up in e.
    e = es_merge(e, file_close(f));
    out->resize(static_cast<size_t>(got));
  }
  if (e != nullptr) {
    *why = "unreadable";
    es_free(e);
    return -1;
  }
  if (out->size() > cap) {
    *why = "grew while read";
    return -1;
  }
  return 1;
}

// The body "abc" becomes "orvik-record 1 3 <crc>", a newline, then "abc"; the checksum covers the
// body and not the header.
std::string ost_record_seal(const std::string &body) {
  return kSealMark + std::to_string(body.size()) + " " + crc_hex(body.data(), body.size()) +
         "\n" + body;
}

bool ost_record_unseal(const std::string &all, std::string *body, std::string *why) {
  const size_t mark = sizeof kSealMark - 1;
  const size_t end = all.find('\n');
  // The longest header accepted below has 12 digits, a space and 8 hex digits, 21 characters after
  // the mark, so a newline beyond 30 cannot end a header.
  if (all.compare(0, mark, kSealMark) != 0 || end == std::string::npos || end > mark + 30) {
    *why = all.empty() ? "empty" : "no record header";
    return false;
  }
  const std::string head = all.substr(mark, end - mark);
  const size_t space = head.find(' ');
  const std::string length = head.substr(0, space);
  // Twelve digits at most and nothing but digits, so std::stoull below can neither overflow nor
  // throw.
  if (space == std::string::npos || length.empty() || length.size() > 12 ||
      length.find_first_not_of("0123456789") != std::string::npos) {
    *why = "a malformed record header";
    return false;
  }
  const uint64_t n = std::stoull(length);
  // The length must match exactly: bytes added after the body fail as much as bytes lost.
  if (n != all.size() - end - 1) {
    *why = "length " + std::to_string(all.size() - end - 1) + " where its header says " + length;
    return false;
  }
  if (head.substr(space + 1) != crc_hex(all.data() + end + 1, n)) {
    *why = "a checksum mismatch";
    return false;
  }
  // Set on success alone; after a false return the caller's body is as it was.
  body->assign(all, end + 1, n);
  return true;
}

std::string ost_record_line(const std::string &payload) {
  return payload + " #" + crc_hex(payload.data(), payload.size()) + "\n";
}

// Payloads come back without their " #<crc32>" mark, in file order.
std::vector<std::string> ost_record_checked_lines(const std::string &all, size_t *bad) {
  std::vector<std::string> out;
  if (bad != nullptr) *bad = 0;
  for (size_t at = 0; at < all.size();) {
    const size_t nl = all.find('\n', at);
    if (nl == std::string::npos) break;  // torn by a power cut
    const std::string line = all.substr(at, nl - at);
    at = nl + 1;
    // A whole line ends in a hex digit, so a last "~" can only come from ost_record_append ending
    // a torn one.
    if (!line.empty() && line.back() == '~') continue;  // a torn line a later append ended
    const size_t mark = line.rfind(" #");
    // The last " #" is taken, so a payload may hold one itself; 10 is those two characters plus
    // eight digits.
    if (mark != std::string::npos && line.size() - mark == 10 &&
        line.compare(mark + 2, 8, crc_hex(line.data(), mark)) == 0) {
      out.push_back(line.substr(0, mark));
    } else if (bad != nullptr) {
      (*bad)++;
    }
  }
  return out;
}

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
  // Set once the open has succeeded, so a caller learns of the new name even when the write then
  // fails.
  if (made != nullptr) *made = creating;
  int64_t written = 0;
  e = file_write(f, text.data(), text.size(), &written);
  // A short write without an error stack still makes the append fail; with one, e itself tells of
  // the failure.
  const bool whole = e != nullptr || written == static_cast<int64_t>(text.size());
  if (e == nullptr && whole && sync) e = file_sync(f);
  e = es_merge(e, file_close(f));
  // The name is synced after the contents, and just for a file made here, since an older name
  // needs no new sync.
  if (e == nullptr && whole && sync && creating) e = file_sync_directory(directory_of(path).c_str());
  return ok(e) && whole;
}

// Completes appends made with sync false; dir_owed is what their *made reported.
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
  // The temporary's name follows from path, so two replacements of one path must not overlap. It
  // lies in the same directory, which lets the rename swap the file in one step.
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
