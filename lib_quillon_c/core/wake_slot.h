// wake_slot: one sleeping thread's condition, woken at most once per sleep.
//
// A std::condition_variable signalled again while the thread woken by the
// last signal has not yet run makes the signaller wait until it has (the
// C library's condition switches groups only once the old group's waiters
// have left it). On a machine with every core busy that wait lasts a
// scheduling round: a thread handing out work stalled behind the very
// workers it meant to wake. A slot belongs to one thread, and a wake only
// signals a thread that sleeps and has not been woken since it fell
// asleep, so no signal ever waits for another.
//
// Every call is made with the mutex the sleeper passes to sleep held.
#pragma once

#include <condition_variable>
#include <mutex>

struct wake_slot_t {
  std::condition_variable cv;
  bool asleep = false;
  bool woken = false;

  // Sleeps until woken (spurious returns included: the caller tests its
  // own condition again).
  void sleep(std::unique_lock<std::mutex> &lock) {
    asleep = true;
    woken = false;
    cv.wait(lock, [this] { return woken; });
    asleep = false;
  }
  // True when a sleeper was signalled.
  bool wake() {
    if (!asleep || woken) return false;
    woken = true;
    cv.notify_one();
    return true;
  }
};
