// Winsock's reference count as a test sees it: whether sockets can be made,
// and a guard that takes the process's references for a test's duration
// (under wine a system library starts Winsock when it loads) and gives
// them back at its end.
#ifndef ORVIK_TESTS_WIN_WIN_TEST_WINSOCK_H
#define ORVIK_TESTS_WIN_WIN_TEST_WINSOCK_H

#include <winsock2.h>

inline bool winsock_started() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;  // WSANOTINITIALISED
  closesocket(s);
  return true;
}

class winsock_refs_taken {
 public:
  winsock_refs_taken() {
    while (held_ < 16 && winsock_started()) {
      WSACleanup();
      held_++;
    }
  }
  ~winsock_refs_taken() {
    WSADATA data;
    for (; held_ > 0; held_--) WSAStartup(MAKEWORD(2, 2), &data);
  }
  winsock_refs_taken(const winsock_refs_taken &) = delete;
  winsock_refs_taken &operator=(const winsock_refs_taken &) = delete;

 private:
  int held_ = 0;
};

#endif
