// Windows form of the socket tests' system probes.  Windows has no signals
// that interrupt a blocking call: the cases that deliver them are left out
// of the wine run, and reaching this one fails the case.
#pragma once

#include <gtest/gtest.h>
#include <errno.h>
#include <sys/socket.h>

#include <string>

#include "lib_quillon_c/core/errstack.h"

template <class Body, class Release> int interrupted(Body, Release) {
  ADD_FAILURE() << "no signals interrupt a blocking call on Windows";
  return -1;
}

// The number and text an error stack of the socket layer carries for the
// POSIX reason e: Winsock's number and the system's text for it.
inline int sock_code(int e) {
  switch (e) {
    case EADDRINUSE: return WSAEADDRINUSE;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ECONNRESET: return WSAECONNRESET;
    case EPIPE: return WSAESHUTDOWN;
    case EINVAL: return WSAEINVAL;
    case EBADF: return WSAENOTSOCK;
    default: return e;
  }
}
inline std::string sock_text(int e) { return rs_errno_text(sock_code(e)); }

// Closes a socket behind the library's back.
inline int sock_close_behind(int fd) { return closesocket((SOCKET)fd); }

// Bytes the system holds for reading on socket fd, or -1.
inline int queued_bytes(int fd) {
  u_long queued = 0;
  return ioctlsocket((SOCKET)fd, FIONREAD, &queued) == 0 ? (int)queued : -1;
}
