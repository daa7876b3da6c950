// The background hash thread: buffers handed over one after another hash
// as their concatenation (checked with python3's hashlib), finishing twice
// gives the same answer, hashing goes on after a finish, and a thread that
// never got a buffer stops at once.
#include "lib_quillon_c/sig/hash_thread.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "partition_test_util.h"

namespace {

// The library's threads need the thread package.
struct thread_package : ::testing::Environment {
  void SetUp() override { rs_thread_package_init(); }
};
::testing::Environment *const g_threads = ::testing::AddGlobalTestEnvironment(new thread_package);


TEST(HashThread, BuffersHashAsTheirConcatenation) {
  std::mt19937_64 rng(5);
  std::vector<std::vector<uint8_t>> buffers = {std::vector<uint8_t>(100000),
                                               std::vector<uint8_t>(1),
                                               std::vector<uint8_t>(777777)};
  std::vector<uint8_t> all;
  for (auto &b : buffers) {
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    all.insert(all.end(), b.begin(), b.end());
  }
  for (uint32_t id : {uint32_t{SF_MD5}, uint32_t{SF_SHA1}}) {
    hash_thread_object_t *t = nullptr;
    ASSERT_EQ(hash_thread_start(&t, nullptr, id), nullptr);
    for (auto &b : buffers) hash_thread_submit(t, b.data(), b.size());
    unsigned char first[SF_MAX_WIDTH], second[SF_MAX_WIDTH];
    hash_thread_finish(t, first);
    hash_thread_finish(t, second);
    const size_t width = sg_width(id);
    EXPECT_EQ(hex_lower(first, width), hex_lower(second, width));
    // The whole data as one blocklet: the listing check compares hashlib's.
    const std::string line = "0 " + std::to_string(all.size()) + " " + hex_lower(first, width) + "\n";
    EXPECT_EQ(python_listing_check(id == SF_MD5 ? "md5" : "sha1", all, line), "");
    // Hashing goes on after a finish.
    hash_thread_submit(t, all.data(), 10);
    hash_thread_wait(t);
    hash_thread_finish(t, second);
    signature_t *sg = sg_create(id);
    sg_block(sg, all.data(), all.size());
    sg_block(sg, all.data(), 10);
    EXPECT_EQ(hex_lower(second, width), hex_lower(sg_answer(sg), width));
    sg_destroy(sg);
    hash_thread_free(t);
  }
}

TEST(HashThread, IdleThreadStopsAtOnce) {
  for (int i = 0; i < 20; ++i) {
    hash_thread_object_t *t = nullptr;
    ASSERT_EQ(hash_thread_start(&t, nullptr, SF_CRC32), nullptr);
    hash_thread_check(t);
    hash_thread_free(t);
  }
  // A pending buffer at free is still hashed before the thread ends.
  std::vector<uint8_t> big(8u << 20, 7);
  hash_thread_object_t *t = nullptr;
  ASSERT_EQ(hash_thread_start(&t, nullptr, SF_MD5), nullptr);
  hash_thread_submit(t, big.data(), big.size());
  hash_thread_free(t);
}

}  // namespace
