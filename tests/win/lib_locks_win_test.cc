// The data-mover library's locks and log numbers on Windows: misuse is
// reported by the runtime's mutex and condition checks, and the log lines
// carry the calling thread's id and a null thread pointer.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "lib/pthread_locks.h"
#include "lib/stdmsg.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "win_test_windir.h"

namespace {

TEST(WinDmLocks, MisuseIsTheRuntimesAssertion) {
  ost_mutex_t m, other;
  ost_mutex_init(&m);
  ost_mutex_init(&other);
  ost_cond_t c;
  ost_cond_init(&c, &m);
  {
    core_capture capture;
    ost_mutex_lock(&m);
    std::thread([&] { ost_mutex_unlock(&m); }).join();  // not the holder
    EXPECT_TRUE(capture.asserted("Attempt to unlock unowned mutex data mover lock."));
    ost_mutex_lock(&m);  // the holder again: a critical section alone would let it in
    EXPECT_TRUE(capture.asserted("Attempt to lock locked mutex data mover lock."));
    ost_mutex_unlock(&m);
    ost_mutex_lock(&other);
    ost_cond_wait(&c, &other);  // returns at once instead of waiting on the wrong lock
    EXPECT_TRUE(capture.asserted("Condition waited on with another mutex."));
    ost_mutex_unlock(&other);
  }
  // The relock entered the critical section a second time, which no unlock
  // takes back; deleting it is all that is left.
  ost_cond_destroy(&c);
  ost_mutex_destroy(&other);
  ost_mutex_destroy(&m);
}

TEST(WinDmLocks, LogLinesCarryTheThreadIdAndANullPointer) {
  std::string path = win_test_windir("dm-ids") + "\\out.log";
  stdmsg_init(nullptr, path.c_str(), nullptr);
  DWORD main_id = GetCurrentThreadId(), other_id = 0;
  stdmsg_debug(__FILE__, __LINE__, "main\n");
  std::thread([&] {
    other_id = GetCurrentThreadId();
    stdmsg_debug(__FILE__, __LINE__, "other\n");
  }).join();
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  char null_text[32];
  snprintf(null_text, sizeof null_text, "%p", static_cast<void *>(nullptr));
  EXPECT_EQ(first, "DEBUG [" + std::to_string(main_id) + ", " + null_text + "]: main");
  EXPECT_EQ(second, "DEBUG [" + std::to_string(other_id) + ", " + null_text + "]: other");
  EXPECT_NE(main_id, other_id);
}

}  // namespace
