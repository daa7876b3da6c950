// A loopback address of its own for a test process: 127.0.0.N (N from 2 to
// 250) held through an advisory lock for as long as the process lives, so
// that tests running side by side never start appliances on the same
// address and fixed ports.
#ifndef ORVIK_TESTS_SUPPORT_LOOPBACK_H
#define ORVIK_TESTS_SUPPORT_LOOPBACK_H

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace orvik_test {

// Reserves one more address for the rest of the process (a test with two
// appliances); the locks already held keep every earlier one out.
inline std::string reserve_another_loopback() {
  mkdir("/tmp/orvik-loopback", 01777);
  int start = getpid() % 249;
  for (int i = 0; i < 249; i++) {
    int n = 2 + (start + i) % 249;
    std::string lock = "/tmp/orvik-loopback/" + std::to_string(n);
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return "127.0.0." + std::to_string(n);  // fd stays open
    close(fd);
  }
  return std::string("127.0.0.251");
}

inline std::string reserved_loopback() {
  static std::string addr = reserve_another_loopback();
  return addr;
}

}  // namespace orvik_test

#endif
