// The frame across threads (also under ThreadSanitizer): many threads make
// the process's first API call at once (the API mutex is made once), and an
// assertion whose registered handler does not return leaves the API broken:
// the handler gets its user data and 0, calls running on other threads
// return "Internal error" or are refused, later calls and finalise are
// refused with "Previous internal error".
#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/rs_assert.h"
#include "vuridodid/api/zavo2.h"
#include "zavo2_test_util.h"

namespace {

thread_local sigjmp_buf *t_recover = nullptr;
std::atomic<void *> g_seen_data{nullptr};
std::atomic<uint64_t> g_seen_reserved{99};

void recovering_handler(void *user_data, uint64_t reserved) {
  g_seen_data = user_data;
  g_seen_reserved = reserved;
  if (t_recover != nullptr) siglongjmp(*t_recover, 1);
}

TEST(Zavo2FrameThreads, FirstCallsRaceThenAnAssertionBreaksTheApi) {
  std::vector<std::thread> first;
  std::atomic<int> uninitialised{0};
  for (int i = 0; i < 8; ++i)
    first.emplace_back([&] {
      if (zavo2_is_initialized() == ZAVO2_E_NOT_INITIALIZED) ++uninitialised;
    });
  for (auto &t : first) t.join();
  EXPECT_EQ(uninitialised.load(), 8);

  int marker = 0;
  ASSERT_EQ(zavo2_register_assert_handler(recovering_handler, &marker, 0), 0u);
  ASSERT_TRUE(zavo2_test_start());

  std::atomic<bool> stop{false}, broken{false};
  std::atomic<int> bad_results{0};
  std::thread worker([&] {
    while (!stop) {
      zavo2_buffer_t *b = nullptr;
      char *text = nullptr;
      uint32_t rc = zavo2_buffer_create(0, &b, &text);
      zavo2_take(text);
      if (rc == 0) {
        rc = zavo2_buffer_destroy(b, 0, &text);
        zavo2_take(text);
      }
      bool late = broken.load();
      if (rc == ZAVO2_E_PREVIOUS_INTERNAL) return;
      // Before the assertion every call succeeds; while it is handled a
      // call in flight may come back as an internal error.
      if (rc != 0 && !(late && rc == ZAVO2_E_INTERNAL)) ++bad_results;
    }
  });

  sigjmp_buf recover;
  t_recover = &recover;
  if (sigsetjmp(recover, 1) == 0) {
    broken = true;
    RS_FAIL("Injected by the test.");
  }
  t_recover = nullptr;
  EXPECT_EQ(g_seen_data.load(), &marker);
  EXPECT_EQ(g_seen_reserved.load(), 0u);

  worker.join();  // returns once it is refused
  stop = true;
  EXPECT_EQ(bad_results.load(), 0);

  char *text = nullptr;
  EXPECT_EQ(zavo2_is_initialized(), ZAVO2_E_PREVIOUS_INTERNAL);
  zavo2_buffer_t *b = nullptr;
  EXPECT_EQ(zavo2_buffer_create(0, &b, &text), ZAVO2_E_PREVIOUS_INTERNAL);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_buffer_create() called when a previous ZAVO API call caused an internal error "
            "or assertion failure.");
  EXPECT_EQ(zavo2_finalize(&text), ZAVO2_E_PREVIOUS_INTERNAL);
  zavo2_take(text);
  EXPECT_EQ(zavo2_initialize("again", &text), ZAVO2_E_PREVIOUS_INTERNAL);
  zavo2_take(text);
  EXPECT_STRNE(zavo2_get_version_string(), "API uninitialized") << "the version still comes";
}

}  // namespace
