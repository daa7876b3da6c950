// One retry of a system call that a signal interrupted, for the data-mover
// library: the call runs again while it fails (returns a negative value)
// and its reason is EINTR.  The reason comes from errno unless the caller
// names where it is (a socket layer's own error, an out parameter).
#pragma once

#include <cerrno>

template <class Call, class Reason>
auto lib_retry_eintr(Call call, Reason reason) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (!(r < 0) || reason() != EINTR) return r;
  }
}

template <class Call>
auto lib_retry_eintr(Call call) -> decltype(call()) {
  return lib_retry_eintr(call, [] { return errno; });
}
