// The POSIX side of error stacks: errno values, their library codes and
// texts.
#include <cerrno>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"

// Turns errno values into library codes and readable text; the socket variants use the same errno,
// since POSIX reports socket errors there too.
int32_t rs_errno_to_code(int number) {
  switch (number) {
    case 0: return ES_CODE_NONE;
    case ENOENT: return ES_CODE_ENOENT;
    case ENOMEM: return ES_CODE_ENOMEM;
    case EFAULT:
    case EINVAL: return ES_CODE_EINVAL;
    case EEXIST: return ES_CODE_EEXIST;
    case ENOSPC: return ES_CODE_ENOSPC;
    default: return ES_CODE_SYSTEM;
  }
}

const char *rs_errno_text(int number) {
  if (number == ES_CODE_FAILURE_POINT) return "Failure point triggered";
  static thread_local char buffer[256];
  // This is the GNU form, which may return a constant string and leave buffer unused, so only s is
  // read. Text in buffer lasts until this thread's next call.
  const char *s = strerror_r(number, buffer, sizeof buffer);
  if (!s) return "<<OS did not provide an error message>>";
  if (!*s) return "<<OS returned an empty error message>>";
  return s;
}

int rs_errno_get(void) { return errno; }
void rs_errno_clear(void) { errno = 0; }
void rs_errno_set(int number) { errno = number; }
int rs_errno_sock_get(void) { return errno; }
void rs_errno_sock_clear(void) { errno = 0; }
void rs_errno_sock_set(int number) { errno = number; }
