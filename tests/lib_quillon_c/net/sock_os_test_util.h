// The socket tests' probes that go through the system's own calls rather
// than the library's: signals that interrupt a blocking call, the bytes a
// socket has queued.  The Windows form is in tests/win/include.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <atomic>
#include <chrono>
#include <thread>

// Runs body in a thread and interrupts it three times with a signal whose
// handler has no SA_RESTART, so that a blocking call there fails with EINTR;
// then release lets the body finish. Returns the interrupts delivered.
template <class Body, class Release> int interrupted(Body body, Release release) {
  static std::atomic<int> count{0};
  struct sigaction action = {}, saved;
  action.sa_handler = [](int) { count.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, &saved);
  int before = count.load();
  std::atomic<bool> started{false};
  std::thread worker([&] {
    started = true;
    body();
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Signals of one kind do not queue: the next goes only after the worker
    // took this one, or a loaded machine would merge them.
    int seen = count.load();
    pthread_kill(worker.native_handle(), SIGUSR2);
    while (count.load() == seen) std::this_thread::yield();
  }
  release();
  worker.join();
  sigaction(SIGUSR2, &saved, nullptr);
  return count.load() - before;
}

// The number and text an error stack of the socket layer carries for the
// POSIX reason e: errno itself here.
inline int sock_code(int e) { return e; }
inline std::string sock_text(int e) { return strerror(e); }

// Closes a socket's descriptor behind the library's back.
inline int sock_close_behind(int fd) { return close(fd); }

// Bytes the system holds for reading on descriptor fd, or -1.
inline int queued_bytes(int fd) {
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}
