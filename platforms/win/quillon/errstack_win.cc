// The Windows side of error stacks: Win32 and Winsock error numbers, their
// library codes and the system's texts.
#include <winsock2.h>
#include <windows.h>

#include "lib_quillon_c/core/errstack.h"

int32_t rs_errno_to_code(int number) {
  switch (number) {
    case 0: return ES_CODE_NONE;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_ADDRESS: return ES_CODE_ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return ES_CODE_EEXIST;
    case ERROR_DISK_FULL: return ES_CODE_ENOSPC;
    default: return ES_CODE_SYSTEM;
  }
}

const char *rs_errno_text(int number) {
  if (number == ES_CODE_FAILURE_POINT) return "Failure point triggered";
  static thread_local char buffer[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(number), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           buffer, sizeof buffer, nullptr);
  if (n == 0) return "<<OS did not provide an error message>>";
  // The system's texts end with a full stop and a line break; the error
  // stacks add their own full stop, as after the POSIX texts.
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ' ||
                   buffer[n - 1] == '.'))
    buffer[--n] = '\0';
  if (n == 0) return "<<OS returned an empty error message>>";
  return buffer;
}

int rs_errno_get(void) { return static_cast<int>(GetLastError()); }
void rs_errno_clear(void) { SetLastError(0); }
void rs_errno_set(int number) { SetLastError(static_cast<DWORD>(number)); }
int rs_errno_sock_get(void) { return WSAGetLastError(); }
void rs_errno_sock_clear(void) { WSASetLastError(0); }
void rs_errno_sock_set(int number) { WSASetLastError(number); }
