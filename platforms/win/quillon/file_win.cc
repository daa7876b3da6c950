// file: the file object's Windows half.  A file is a Win32 handle under a
// runtime-library descriptor (so the shared descriptor-based code runs
// unchanged), never buffered by the library; a text file writes "\n" as
// "\r\n".  Locks take a fixed byte range, as every Windows build of the
// runtime does, so that two builds exclude each other.
#include "lib_quillon_c/io/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file_platform.h"
#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "platforms/win/quillon/file_win.h"
#include "platforms/win/quillon/io_win.h"

namespace {

// The range runs from 1 GiB up to, but not including, 2 GiB. Windows enforces byte-range locks
// against reads and writes through other handles, so bytes below 1 GiB stay accessible while the
// lock is held. A range past the end of the file can be locked too.
const uint64_t kLockOffset = 0x40000000u;
const uint64_t kLockLength = 0x40000000u;
const DWORD kMaxPiece = 1u << 30;  // one system call moves at most this much

// May write less than asked: a 5 GiB request moves at most 1 GiB and returns that count, so
// callers have to loop for the rest.
ssize_t sys_write(int fd, const void *bytes, size_t n) {
  DWORD w = 0;
  DWORD piece = n < kMaxPiece ? DWORD(n) : kMaxPiece;
  if (!WriteFile(win_handle(fd), bytes, piece, &w, nullptr)) {
    win_errno_from_last();
    return -1;
  }
  return ssize_t(w);
}

// A positioned read that leaves the handle's position where it was, as
// pread does.
ssize_t sys_pread(int fd, void *buffer, size_t n, off_t offset) {
  // ReadFile moves the position of a synchronous handle even when the offset comes from an
  // OVERLAPPED, so the position is saved here and put back after the read.
  HANDLE h = win_handle(fd);
  int64_t at = 0;
  if (!win_position(h, 0, FILE_CURRENT, &at)) return -1;
  OVERLAPPED o;
  memset(&o, 0, sizeof o);
  // The offset travels in two halves: 0x123456789 becomes Offset 0x23456789 and OffsetHigh 1.
  o.Offset = DWORD(uint64_t(offset));
  o.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD got = 0;
  DWORD piece = n < kMaxPiece ? DWORD(n) : kMaxPiece;
  BOOL ok = ReadFile(h, buffer, piece, &got, &o);
  // Taken before the position is restored, because that call may overwrite the last error.
  DWORD e = GetLastError();
  win_position(h, at, FILE_BEGIN, nullptr);
  // A read at or past the end with an explicit offset fails with ERROR_HANDLE_EOF. It is turned
  // into a count of 0, which is what pread returns there.
  if (!ok && e != ERROR_HANDLE_EOF) {
    SetLastError(e);
    win_errno_from_last();
    return -1;
  }
  return ssize_t(ok ? got : 0);
}

// Windows refuses to flush a handle without write access, where fsync of a
// read-only descriptor succeeds: such a handle has nothing of its own to
// write, so it is left alone.
// The query is taken from ntdll by name: linking ntdll would let its copies
// of C library functions stand in for the runtime library's.
bool flush_handle(HANDLE h) {
  typedef NTSTATUS(NTAPI * query_t)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  // Looked up once, on the first call, and kept.
  static const query_t query = reinterpret_cast<query_t>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  PUBLIC_OBJECT_BASIC_INFORMATION info = {};
  ULONG n = 0;
  // The early success needs a query that worked and showed neither write nor append access. If the
  // function is not found or the query fails, the flush below is tried and its result decides.
  if (query != nullptr && query(h, ObjectBasicInformation, &info, sizeof info, &n) >= 0 &&
      !(info.GrantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)))
    return true;
  return FlushFileBuffers(h) != 0;
}

int sys_fdatasync(int fd) {
  if (flush_handle(win_handle(fd))) return 0;
  win_errno_from_last();
  return -1;
}

int sys_ftruncate(int fd, off_t length) {
  HANDLE h = win_handle(fd);
  int64_t at = 0;
  // file_reduce relies on this refusal: it passes -1 when asked to take off more bytes than the
  // file has.
  if (length < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    errno = EINVAL;
    return -1;
  }
  // SetEndOfFile cuts or extends at the current position, so the handle is moved to the new
  // length, the end is set, and the old position is put back. That position may then lie past the
  // end: a file cut to 4 bytes while at 8 stays at 8.
  if (!win_position(h, 0, FILE_CURRENT, &at) || !win_position(h, length, FILE_BEGIN, nullptr)) {
    win_errno_from_last();
    return -1;
  }
  BOOL ok = SetEndOfFile(h);
  DWORD e = GetLastError();
  win_position(h, at, FILE_BEGIN, nullptr);
  // Restoring the position may have changed the last error, so the one from SetEndOfFile is put
  // back before it is translated.
  SetLastError(e);
  if (ok) return 0;
  win_errno_from_last();
  return -1;
}

// Replaces an existing target, as rename does on POSIX.
int sys_rename(const char *from, const char *to) {
  // Copying is not allowed here, so a move to another volume fails with ERROR_NOT_SAME_DEVICE.
  // file_sys_rename waits for that code to start its own copy and delete.
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return 0;
  win_errno_from_last();
  return -1;
}

int sys_unlink(const char *path) {
  if (DeleteFileA(path)) return 0;
  win_errno_from_last();
  return -1;
}

error_stack_t *open_error(const char *path) { return es_from_errno("Error opening file \"%s\".", path); }

// The order of the tests decides: without FILE_CREATE the file must exist, and FILE_TRUNC is
// looked at before FILE_EXCL. FILE_EXCL gives CREATE_NEW, which fails when the name is taken;
// file_open_temporary depends on that.
DWORD disposition_of(uint32_t flags) {
  if (!(flags & FILE_CREATE)) return OPEN_EXISTING;
  if (flags & FILE_TRUNC) return CREATE_ALWAYS;
  if (flags & FILE_EXCL) return CREATE_NEW;
  return OPEN_ALWAYS;
}

error_stack_t *open_descriptor(const char *path, uint32_t flags, int *fd) {
  DWORD access;
  if (flags & FILE_RDWR) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (flags & FILE_WRONLY) {
    access = GENERIC_WRITE;
  } else if (flags & FILE_RDONLY) {
    access = GENERIC_READ;
  } else {
    RS_FAIL("Missing access type.");
    access = GENERIC_READ;
  }
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (flags & FILE_RANDOM) attributes |= FILE_FLAG_RANDOM_ACCESS;
  // Unbuffered access obliges callers to use sector-aligned offsets, lengths and buffer addresses.
  if (flags & FILE_DIRECT) attributes |= FILE_FLAG_NO_BUFFERING;
  SetLastError(0);
  // Sharing deletion lets others rename or remove the file while it is open, as POSIX does.
  HANDLE h = rs_sys_create_file(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                disposition_of(flags), attributes);
  if (h == INVALID_HANDLE_VALUE) {
    win_errno_from_last();
    return open_error(path);
  }
  // On success the descriptor owns the handle, and _close releases both. On failure the handle is
  // still ours and has to be closed by hand.
  int d = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (d < 0) {
    CloseHandle(h);
    // _open_osfhandle reports through errno, not the last error, so a Win32 code is supplied. It
    // is set after CloseHandle, which might otherwise replace it.
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return open_error(path);
  }
  *fd = d;
  return nullptr;
}

// A buffered file keeps its descriptor inside the stream, any other directly in fd. Handle-based
// calls that serve both kinds come through here.
HANDLE handle_of(const file_t *file) {
  return file->buffered ? win_handle(_fileno(file->stream)) : win_handle(file->fd);
}

}  // namespace

// The shared open already runs the flag rules before the disk is touched and
// asserts that exactly one of file and error came back.
error_stack_t *file_open_checked(file_t **file, const char *path, uint32_t flags) {
  return file_open(file, path, flags);
}

// Initialized by position, so the entries must keep the field order of file_syscalls_t.
const file_syscalls_t file_system_calls = {sys_write, sys_pread, sys_fdatasync, sys_ftruncate,
                                           sys_rename, sys_unlink, nullptr};

error_stack_t *file_platform_open(const char *path, uint32_t flags, bool *buffered,
                                  FILE **stream, int *fd, uint8_t *kind) {
  *buffered = false;
  *stream = nullptr;
  error_stack_t *es = open_descriptor(path, flags, fd);
  if (es != nullptr) return es;
  *kind = FT_K_FILE;
  return nullptr;
}

int file_platform_close(file_t *file) {
  if (file->buffered) return fclose(file->stream);
  // _close closes the handle too; its failure leaves the Win32 error set.
  SetLastError(0);
  return _close(file->fd) == 0 ? 0 : -1;
}

int64_t file_platform_write(file_t *file, const void *data, uint64_t len) {
  auto write_fn = file_syscalls()->write;
  if (!file->text) return rs_write_all_with(write_fn, file->fd, data, len);
  // Text: each "\n" goes out as "\r\n" and counts as one byte of the data.
  const char *p = static_cast<const char *>(data);
  uint64_t done = 0;
  // For "a\nb" the loop writes "a", then "\r\n", then "b": 4 bytes reach the file and 3 is
  // returned. Callers can thus compare the result with the length they passed.
  while (done < len) {
    const char *nl = static_cast<const char *>(memchr(p + done, '\n', len - done));
    uint64_t piece = nl == nullptr ? len - done : uint64_t(nl - (p + done));
    if (piece > 0) {
      ssize_t w = rs_write_all_with(write_fn, file->fd, p + done, piece);
      // Once some data is out, a failure returns the count so far; -1 is kept for a failure with
      // nothing written.
      if (w < 0) return done == 0 ? -1 : int64_t(done);
      done += uint64_t(w);
      if (uint64_t(w) < piece) return int64_t(done);
    }
    if (nl == nullptr) break;
    ssize_t w = rs_write_all_with(write_fn, file->fd, "\r\n", 2);
    // A newline counts only when both of its bytes went out.
    if (w != 2) return done == 0 ? -1 : int64_t(done);
    done++;
  }
  return int64_t(done);
}

error_stack_t *file_open_temporary(char *path_template, file_t **file) {
  *file = nullptr;
  // Includes the terminating NUL, as both _mktemp_s and the copy back need it. The caller's buffer
  // is overwritten only on success, with the name chosen.
  size_t n = strlen(path_template) + 1;
  for (int attempt = 0; attempt < 100; attempt++) {
    // Each attempt needs a fresh copy, because _mktemp_s replaces the X characters of the
    // template.
    std::string name(path_template);
    if (_mktemp_s(&name[0], n) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return es_from_errno("Error opening temporary file.");
    }
    int fd = -1;
    // FILE_EXCL closes the gap between choosing a name and creating it: if another process takes
    // the name first, the open fails and the next attempt picks a new one.
    error_stack_t *es = open_descriptor(name.c_str(), FILE_RDWR | FILE_CREATE | FILE_EXCL, &fd);
    if (es == nullptr) {
      memcpy(path_template, name.c_str(), n);
      file_t *f = static_cast<file_t *>(mem_alloc(sizeof(file_t)));
      file_fill(f, path_template, false, nullptr, fd, false, FT_K_FILE);
      *file = f;
      return nullptr;
    }
    // Only a taken name is worth another attempt; other failures go back to the caller at once.
    bool taken = GetLastError() == ERROR_FILE_EXISTS;
    if (!taken) {
      es_add(es, "Error opening temporary file.");
      return es;
    }
    // The error of an abandoned attempt is freed here, as nobody else receives it.
    es_free(es);
  }
  SetLastError(ERROR_FILE_EXISTS);
  return es_from_errno("Error opening temporary file.");
}

error_stack_t *file_length(file_t *file, uint64_t *length) {
  file_check(file);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_of(file), &size))
    return es_from_errno("Error determining length of file \"%s\".", file->name);
  *length = uint64_t(size.QuadPart);
  return nullptr;
}

error_stack_t *file_tell(file_t *file, uint64_t *offset) {
  file_check(file);
  int64_t at = 0;
  if (file->buffered) {
    // The stream's own position allows for bytes it has buffered, which the handle's position
    // would not. The C library reports through errno, so a failure is carried over to the Win32
    // error.
    at = _ftelli64(file->stream);
    if (at < 0) win_last_from_errno();
  } else if (!win_position(win_handle(file->fd), 0, FILE_CURRENT, &at)) {
    at = -1;
  }
  if (at < 0) return es_from_errno("Error determining offset in file \"%s\".", file->name);
  *offset = uint64_t(at);
  return nullptr;
}

uint8_t file_kind_of_descriptor(int fd) {
  HANDLE h = win_handle(fd);
  // 99 is the answer when the descriptor has no handle or the file information cannot be read.
  if (h == INVALID_HANDLE_VALUE) return 99;
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION info;
      if (!GetFileInformationByHandle(h, &info)) return 99;
      return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FT_K_DIRECTORY : FT_K_FILE;
    }
    // Windows gives this type to sockets and to pipes, so both are reported as FT_K_SOCKET.
    case FILE_TYPE_PIPE: return FT_K_SOCKET;
    default: return FT_K_VOLATILE;
  }
}

error_stack_t *file_read(file_t *file, void *buf, uint64_t size, uint64_t *got) {
  file_check(file);
  *got = 0;
  if (file->buffered) {
    size_t n = fread(buf, 1, size, file->stream);
    *got = n;
    // A short count alone means the end of the file; only the stream's error flag makes it a
    // failure.
    if (n < size && ferror(file->stream)) {
      win_last_from_errno();
      return es_from_errno("Error reading from file \"%s\".", file->name);
    }
    return nullptr;
  }
  DWORD n = 0;
  // One system call only, so *got may be below size before the end of the file, and at most 1 GiB
  // arrives per call.
  DWORD piece = size < kMaxPiece ? DWORD(size) : kMaxPiece;
  if (!ReadFile(win_handle(file->fd), buf, piece, &n, nullptr)) {
    // A pipe whose writer has closed counts as the end of the file: success, with *got left at 0.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return nullptr;
    return es_from_errno("Error reading from file \"%s\".", file->name);
  }
  *got = n;
  return nullptr;
}

error_stack_t *file_seek(file_t *file, int64_t offset, int whence) {
  file_check(file);
  DWORD how = FILE_BEGIN;
  int w = SEEK_SET;
  // Each origin is kept in two forms, how for the handle and w for the stream. 0 is the start, 1
  // the current position and 2 the end.
  if (whence == 1) {
    how = FILE_CURRENT, w = SEEK_CUR;
  } else if (whence == 2) {
    how = FILE_END, w = SEEK_END;
  } else if (whence != 0) {
    RS_FAIL("Unknown seek position.");
  }
  bool ok;
  if (file->buffered) {
    ok = _fseeki64(file->stream, offset, w) == 0;
    if (!ok) win_last_from_errno();
  } else {
    ok = win_position(win_handle(file->fd), offset, how, nullptr);
  }
  if (!ok)
    return es_from_errno("Error seeking to byte %llu within file \"%s\".",
                         (unsigned long long)offset, file->name);
  return nullptr;
}

error_stack_t *file_reduce(file_t *file, uint64_t n) {
  uint64_t length = 0;
  error_stack_t *es = file_length(file, &length);
  if (es != nullptr) return es;
  // Taking 30 bytes off 100 leaves 70, and taking all 100 leaves an empty file. Asking for 130
  // gives -1, which sys_ftruncate refuses, so the file keeps its length.
  off_t target = length >= n ? off_t(length - n) : -1;
  if (file_syscalls()->ftruncate(file_fileno(file), target) != 0)
    return es_from_errno("Error reducing file \"%s\".", file->name);
  return nullptr;
}

// Sparse files need a flag set on each file first: the space stays taken.
error_stack_t *file_punch_hole(file_t *, uint64_t, uint64_t) { return nullptr; }

error_stack_t *file_truncate_path(const char *path, uint64_t length) {
  file_t *f = nullptr;
  error_stack_t *es = file_open(&f, path, FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED);
  if (es == nullptr) {
    if (file_syscalls()->ftruncate(f->fd, off_t(length)) != 0)
      es = es_from_errno("Error truncating file \"%s\".", path);
    // The file is closed even when the truncation failed, and a close error is reported even when
    // it worked.
    es = es_merge(es, file_close(f));
    return es;
  }
  es_add(es, "Error truncating file \"%s\".", path);
  return es;
}

error_stack_t *file_flush(file_t *file) {
  file_check(file);
  if (file->buffered) {
    // The consoles: their stream buffer, not the disk.
    if (fflush(file->stream) != 0) {
      win_last_from_errno();
      return es_from_errno("Error flushing file \"%s\".", file->name);
    }
    return nullptr;
  }
  if (!flush_handle(win_handle(file->fd))) {
    win_errno_from_last();
    return es_from_errno("Error flushing file \"%s\".", file->name);
  }
  return nullptr;
}

error_stack_t *file_sync(file_t *file) {
  file_check(file);
  if (file->buffered) return file_flush(file);
  // Goes through the replaceable call table, whereas file_flush calls flush_handle directly.
  if (file_syscalls()->fdatasync(file->fd) != 0)
    return es_from_errno("Error synchronizing file \"%s\".", file->name);
  return nullptr;
}

error_stack_t *file_sync_entry(file_t *file) { return file_sync(file); }

// Tries once and does not wait. *state becomes 0 when the lock is taken, 1 when someone else holds
// it, which is no error, and 2 when the call failed.
error_stack_t *file_lock(file_t *file, int *state) {
  file_check(file);
  if (file->locked) RS_FAIL("This file handle is already locked.");
  OVERLAPPED o;
  memset(&o, 0, sizeof o);
  o.Offset = DWORD(kLockOffset);
  o.OffsetHigh = DWORD(kLockOffset >> 32);
  if (LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 DWORD(kLockLength), DWORD(kLockLength >> 32), &o)) {
    file->locked = 1;
    *state = 0;
    return nullptr;
  }
  if (GetLastError() == ERROR_LOCK_VIOLATION) {
    *state = 1;
    return nullptr;
  }
  *state = 2;
  return es_from_errno("Error locking file \"%s\".", file->name);
}

error_stack_t *file_unlock(file_t *file) {
  file_check(file);
  if (!file->locked) RS_FAIL("This file handle is not locked.");
  // Cleared before the system call, so the object counts as unlocked even if that call fails.
  file->locked = 0;
  OVERLAPPED o;
  memset(&o, 0, sizeof o);
  // Offset and length must match those of file_lock exactly, as Windows does not release part of a
  // locked range.
  o.Offset = DWORD(kLockOffset);
  o.OffsetHigh = DWORD(kLockOffset >> 32);
  if (!UnlockFileEx(handle_of(file), 0, DWORD(kLockLength), DWORD(kLockLength >> 32), &o))
    return es_from_errno("Error unlocking file \"%s\".", file->name);
  return nullptr;
}

// Never buffered on Windows: nothing to set.
error_stack_t *file_set_buffering(file_t *file, int type, uint64_t size) {
  file_check(file);
  if (type != 0 && type != 1) RS_FAIL("Unknown file buffering type.");
  return nullptr;
}

error_stack_t *file_map(file_t *file, uint32_t flags, uint64_t offset, uint64_t len,
                        void **addr) {
  file_check(file);
  bool write = flags & 1;
  *addr = nullptr;
  // The two zero sizes make the mapping as long as the file is now. An empty file cannot be mapped
  // this way and ends in the error below.
  HANDLE m = CreateFileMappingA(handle_of(file), nullptr, write ? PAGE_READWRITE : PAGE_READONLY,
                                0, 0, nullptr);
  void *p = nullptr;
  if (m != nullptr) {
    // The offset must be a multiple of the system's allocation granularity, or the call fails. A
    // len of 0 maps from the offset to the end of the file.
    p = MapViewOfFile(m, write ? FILE_MAP_WRITE : FILE_MAP_READ, DWORD(offset >> 32),
                      DWORD(offset), SIZE_T(len));
    // Saved because CloseHandle may change the last error that the message below reports.
    DWORD e = GetLastError();
    CloseHandle(m);  // the view keeps the mapping
    SetLastError(e);
  }
  if (p == nullptr)
    return es_from_errno("Error memory mapping from byte %llu within file \"%s\".",
                         (unsigned long long)offset, file->name);
  *addr = p;
  return nullptr;
}

void file_unmap(void *addr, uint64_t len) {
  // Needs the very address file_map returned, and it releases the whole view; a part cannot be
  // unmapped.
  if (!UnmapViewOfFile(addr)) RS_FAIL("Memory unmap failed: %s", rs_errno_text(rs_errno_get()));
}
