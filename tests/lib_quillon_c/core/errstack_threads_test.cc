// Error stacks made, grown, rendered and freed by several threads at once
// share the pool safely and give every cell back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"

namespace {

TEST(ErrstackThreadsTest, ConcurrentStacksBalanceThePool) {
  es_free(es_new(1, "starts the pool"));
  uint64_t start = es_pool_cells_used();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        error_stack_t *s = es_new(t, "thread %d stack %d", t, i);
        es_add(s, "context");
        error_stack_t *c = es_copy(s);
        if (strcmp(es_text(c, ES_LAYOUT_LINE), es_text(s, ES_LAYOUT_LINE)) != 0) ++bad;
        s = es_merge(s, c);
        es_free(s);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(es_pool_cells_used(), start);
}

}  // namespace
