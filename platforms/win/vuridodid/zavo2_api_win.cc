// zavo2_api: the trace file, file times and socket options on Windows.
// The trace file is opened for every line without following a reparse
// point (the variable may name a path another user can plant) and is not
// inherited by child processes.
#include <winsock2.h>
#include <windows.h>

#include "vuridodid/api/zavo2_int.h"

bool zavo2_trace_append(const char *path, const char *line, unsigned long length) {
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  unsigned long done = 0;
  while (done < length) {
    DWORD n = 0;
    if (!WriteFile(h, line + done, DWORD(length - done), &n, nullptr) || n == 0) break;
    done += n;
  }
  CloseHandle(h);
  return done == length;
}

// Nanoseconds since 1970 of the last write.
bool zavo2_file_mtime_ns(const char *path, int64_t *mtime) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  ULONGLONG t = (ULONGLONG(data.ftLastWriteTime.dwHighDateTime) << 32) |
                data.ftLastWriteTime.dwLowDateTime;
  *mtime = (int64_t(t) - 116444736000000000ll) * 100;
  return true;
}

bool zavo2_socket_options_supported(void) { return true; }
