// Mutex pools and object pools: key mapping, names, growth and misuse.
#include "lib_quillon_c/core/mutex_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/object_pool.h"

namespace {

// Checks two kinds of pool. The mutex pool maps a key to one of a fixed set of mutexes by its
// remainder, so different keys can share a lock; the object pool is a stack of borrowed pointers
// that grows when full. The memory bank's count is taken before and after the first test to show
// that destroy gives everything back.
TEST(MutexPoolTest, KeysMapModuloTheCount) {
  uint64_t start = mem_bank_in_use(mem_root_bank());
  mutex_pool_t *p = mutex_pool_create(8, MUTEX_LEVEL_PACKAGE, "blob");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mutex_pool_get(p, 3), mutex_pool_get(p, 11));
  EXPECT_NE(mutex_pool_get(p, 3), mutex_pool_get(p, 4));
  EXPECT_EQ(mutex_pool_get(p, 0xFFFFFFFFu), mutex_pool_get(p, 7));
  EXPECT_STREQ(rs_mutex_name(mutex_pool_get(p, 5)), "blob 5");
  mutex_pool_lock(p, 3);
  // The attempts come from a second thread while this one holds key 3. Key 11 fails because 11 % 8
  // is 3 as well.
  std::thread([p] {
    EXPECT_FALSE(mutex_pool_trylock(p, 11));
    EXPECT_TRUE(mutex_pool_trylock(p, 4));
    mutex_pool_unlock(p, 4);
  }).join();
  mutex_pool_unlock(p, 3);
  mutex_pool_destroy(p);
  EXPECT_EQ(mem_bank_in_use(mem_root_bank()), start);
}

TEST(ObjectPoolTest, StackOrderGrowthAndMisuse) {
  object_pool_t *pool = object_pool_create(100);
  static int objects[101];
  for (int &o : objects) object_pool_put_object(pool, &o);
  EXPECT_EQ(pool->capacity, 200u);  // the 101st grew it by 100 slots
  EXPECT_EQ(object_pool_count(pool), 101u);
  // The size counts all 200 slots at 8 bytes a pointer, used or not, plus the pool record.
  EXPECT_EQ(object_pool_size(pool), 200 * 8 + sizeof(object_pool_t));
  void *o = nullptr;
  object_pool_get_object(pool, &o);
  EXPECT_EQ(o, &objects[100]);

  core_capture capture;
  object_pool_put_object(pool, nullptr);
  EXPECT_TRUE(capture.asserted("object_pool_put_object: Object is NULL."));
  // Destroying a pool that still holds objects asserts and leaves it usable, so the loop below can
  // drain it for the real destroy.
  object_pool_destroy(pool);
  EXPECT_TRUE(capture.asserted("object_pool_destroy: Pool is not empty."));
  while (object_pool_count(pool) > 0) object_pool_get_object(pool, &o);
  object_pool_get_object(pool, &o);
  EXPECT_TRUE(capture.asserted("object_pool_get_object: Pool is empty."));
  capture.clear();
  object_pool_destroy(pool);
  EXPECT_TRUE(capture.asserts().empty());
}

}  // namespace
