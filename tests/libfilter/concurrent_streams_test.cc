// The registrar and scanners are shared read-only: streams filtered in
// several threads at once give the locations each gives alone.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter_test_util.h"

namespace {

using ConcurrentStreams = filter_framework;

TEST_F(ConcurrentStreams, ThreadsFilteringAtOnceAgreeWithOneAlone) {
  std::mt19937_64 rng(3);
  std::string stream;
  for (int i = 0; i < 200; ++i) {
    std::string contents(rng() % 3000, 'x');
    for (auto &c : contents) c = char('a' + rng() % 26);
    stream += tar_member("m" + std::to_string(i), contents);
  }
  const auto pieces = random_pieces(rng, stream.size(), 1024, 4000);
  const auto alone = merged(run_filter(stream, pieces).locations);
  ASSERT_GT(alone.size(), 300u);
  std::vector<std::vector<stream_location>> results(4);
  std::vector<std::thread> threads;
  for (auto &r : results) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) r = merged(run_filter(stream, pieces).locations);
    });
  }
  for (auto &t : threads) t.join();
  for (const auto &r : results) EXPECT_EQ(r, alone);
}

}  // namespace
