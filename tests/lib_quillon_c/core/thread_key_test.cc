// Thread keys: each of several threads sees only its own value (run under
// ThreadSanitizer); misuse is reported with the key's texts.
#include "lib_quillon_c/core/thread_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib_quillon_c/support/logs_test_util.h"

namespace {

// The main thread sets its value before the workers start and reads it again after they have
// ended, so a leak in either direction shows.
TEST(ThreadKey, ValuesArePerThread) {
  thread_key_t *key = rs_thread_key_create(nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(rs_thread_key_get(key), nullptr);
  int main_value = 0;
  rs_thread_key_set(key, &main_value);
  const int n = 8;
  std::vector<int> values(n);
  std::atomic<int> arrived{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < n; ++t)
    ts.emplace_back([&, t] {
      if (rs_thread_key_get(key) != nullptr) ++wrong;  // never set in this thread
      for (int i = 0; i < 1000; ++i) {
        rs_thread_key_set(key, &values[t]);
        // The first round acts as a barrier: no worker reads until all eight have stored their own
        // address. Without it the threads might run one after another, and a slot shared between
        // them could go unnoticed.
        if (i == 0) {
          ++arrived;
          while (arrived.load() < n) std::this_thread::yield();  // all set at once
        }
        if (rs_thread_key_get(key) != &values[t]) ++wrong;
      }
      rs_thread_key_set(key, nullptr);
      if (rs_thread_key_get(key) != nullptr) ++wrong;
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(rs_thread_key_get(key), &main_value);
  rs_thread_key_delete(key);
}

TEST(ThreadKey, MisuseIsReported) {
  // rfind with position 0 can match only at the start, so this is a prefix test and the assertion
  // may carry further text.
  auto starts = [](const std::string &t, const char *p) { return t.rfind(p, 0) == 0; };
  // A null destructor is the accepted argument, as in the other calls here.
  EXPECT_TRUE(starts(first_assertion([] { rs_thread_key_create([](void *) {}); }),
                     "Destructor function pointer not implemented."));
  EXPECT_TRUE(starts(first_assertion([] { rs_thread_key_get(nullptr); }),
                     "Key is NULL! Please check thread package initialization."));
  EXPECT_TRUE(starts(first_assertion([] { rs_thread_key_set(nullptr, nullptr); }),
                     "Key is NULL!"));
  thread_key_t *key = rs_thread_key_create(nullptr);
  // The damage is done to a copy, so the real key can still be deleted at the end.
  thread_key_t bad = *key;
  bad.magic1 = 0;
  EXPECT_TRUE(starts(first_assertion([&] { rs_thread_key_check(&bad); }), "Mag1 failed."));
  // Copying again restores magic1; otherwise the check would stop there and not reach magic2.
  bad = *key;
  bad.magic2 = 0;
  EXPECT_TRUE(starts(first_assertion([&] { rs_thread_key_check(&bad); }), "Mag2 failed."));
  rs_thread_key_delete(key);
}

}  // namespace
