// bp_cluster_pool: idle cluster objects kept for reuse (see the header).
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_pool.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/object_pool.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/rs_progress.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/state/bp_progress.h"

// Recycles cluster objects between check-outs: get takes an idle one, making it first if none is
// left, and put returns it. Under the mutex, total counts the objects made and not yet destroyed
// and outstanding those handed out, so the difference must be what lies in idle. Work on a single
// object, such as the reset in get or the freeing of a body in put, stays outside the mutex
// because only one caller holds the object then. Resize can only destroy idle objects, and destroy
// needs every object back first.
struct bp_cluster_pool_t {
  uint32_t magic1;
  mutex_t *mutex;
  const bp_settings_t *settings;
  bp_states_t *states;
  object_pool_t *idle;
  uint64_t total;
  uint64_t outstanding;
  uint64_t object_memory;
  uint32_t magic2;
};

namespace {

// Mutex held.
void make_objects(bp_cluster_pool_t *p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    // The 0 and false do not last: get runs bp_cluster_reset with the caller's number and flag
    // before the object leaves the pool.
    object_pool_put_object(p->idle, bp_cluster_init(0, false, p->settings, p->states));
    p->total++;
  }
}

}  // namespace

void bp_cluster_pool_check(bp_cluster_pool_t *p, bool strong) {
  RS_ASSERT(p != nullptr, "Cluster pool is NULL.");
  if (p == nullptr) return;
  RS_ASSERT(p->magic1 == BP_CLUSTER_POOL_MAGIC1, "Cluster pool MAG1.");
  RS_ASSERT(p->magic2 == BP_CLUSTER_POOL_MAGIC2, "Cluster pool MAG2.");
  if (!strong) return;
  // The strong check locks the mutex itself, so it must not be called with the mutex held. The
  // other methods use the weak form before they lock.
  rs_mutex_guard lock(p->mutex);
  object_pool_check(p->idle);
  RS_ASSERT(object_pool_count(p->idle) == p->total - p->outstanding, "Object pool count is %lu, we expected %lu.",
            static_cast<unsigned long>(object_pool_count(p->idle)), static_cast<unsigned long>(p->total - p->outstanding));
}

error_stack_t *bp_cluster_pool_create(const bp_settings_t *settings, bp_states_t *states, uint64_t count, log_t *log,
                                      bp_cluster_pool_t **pool) {
  *pool = nullptr;
  mutex_t *mutex = nullptr;
  error_stack_t *e = bp_mutex_create(log, &mutex, BP_CLUSTER_POOL_LOCK_LEVEL, "Cluster pool mutex.");
  if (e != nullptr) {
    es_add(e, "Error creating cluster pool.");
    return e;
  }
  auto *p = new bp_cluster_pool_t();
  p->magic1 = BP_CLUSTER_POOL_MAGIC1;
  p->magic2 = BP_CLUSTER_POOL_MAGIC2;
  p->mutex = mutex;
  p->settings = settings;
  p->states = states;
  p->idle = object_pool_create(count);
  p->object_memory = bp_cluster_footprint(settings, states);
  *pool = p;
  rs_progress_t *progress = bp_progress_create(log, "Creating cluster pool", count, nullptr);
  rs_mutex_guard lock(mutex);
  // One object per turn lets each step report progress and lets an error stop the fill. With count
  // 8 and an error from the third update, total stays 3; the caller gets both the error and a pool
  // it still has to destroy.
  for (uint64_t i = 0; i < count && e == nullptr; i++) {
    make_objects(p, 1);
    e = bp_progress_update(progress, i + 1, log);
  }
  bp_progress_complete(progress, e);
  bp_progress_destroy(progress);
  return e;
}

bp_cluster_t *bp_cluster_pool_get(bp_cluster_pool_t *p, uint32_t number, bool is_new) {
  bp_cluster_pool_check(p, false);
  bp_cluster_t *c = nullptr;
  {
    rs_mutex_guard lock(p->mutex);
    // Keeps outstanding from passing total: with 4 made and 4 out, one more is made, then both
    // counters stand at 5.
    if (object_pool_count(p->idle) == 0) make_objects(p, 1);
    void *object = nullptr;
    object_pool_get_object(p->idle, &object);
    c = static_cast<bp_cluster_t *>(object);
    p->outstanding++;
    RS_ASSERT(p->outstanding <= p->total, "Outstanding clusters outnumber total clusters.");
  }
  bp_cluster_reset(c, number, is_new);
  return c;
}

void bp_cluster_pool_put(bp_cluster_pool_t *p, bp_cluster_t *c) {
  bp_cluster_pool_check(p, false);
  // The body has to go before the object becomes idle, since another thread may take the object as
  // soon as the mutex is released.
  if (bp_cluster_is_complete(c)) bp_cluster_body_destroy(bp_cluster_detach_body(c));
  rs_mutex_guard lock(p->mutex);
  RS_ASSERT(p->outstanding > 0, "No clusters are outstanding.");
  object_pool_put_object(p->idle, c);
  p->outstanding--;
}

error_stack_t *bp_cluster_pool_resize(bp_cluster_pool_t *p, uint64_t count) {
  bp_cluster_pool_check(p, false);
  rs_mutex_guard lock(p->mutex);
  if (count >= p->total) {
    make_objects(p, count - p->total);
  } else {
    // With total 10 and count 6, drop is 4; if 7 are out, only 3 are idle and the call fails. The
    // test comes before the loop, so no object is destroyed on that path.
    const uint64_t drop = p->total - count, idle = object_pool_count(p->idle);
    if (idle < drop) {
      error_stack_t *e = es_new(ES_CODE_INTERNAL,
                                "Need to shrink the cluster pool by %lu clusters, but only %lu clusters are in its object pool.",
                                static_cast<unsigned long>(drop), static_cast<unsigned long>(idle));
      es_add(e, "Error shrinking cluster pool.");
      return e;
    }
    for (uint64_t i = 0; i < drop; i++) {
      void *object = nullptr;
      object_pool_get_object(p->idle, &object);
      bp_cluster_destroy(static_cast<bp_cluster_t *>(object));
      p->total--;
    }
  }
  RS_ASSERT(p->total == count, "Must either return an error stack or have the expected size.");
  return nullptr;
}

uint64_t bp_cluster_pool_count(bp_cluster_pool_t *p) {
  bp_cluster_pool_check(p, false);
  rs_mutex_guard lock(p->mutex);
  return p->total;
}

uint64_t bp_cluster_pool_outstanding(bp_cluster_pool_t *p) {
  bp_cluster_pool_check(p, false);
  rs_mutex_guard lock(p->mutex);
  return p->outstanding;
}

uint64_t bp_cluster_pool_memory(bp_cluster_pool_t *p) {
  bp_cluster_pool_check(p, false);
  rs_mutex_guard lock(p->mutex);
  // Multiplies by total, so objects handed out are charged as well, each at the footprint measured
  // once in create.
  return p->object_memory * p->total + object_pool_size(p->idle) + 72;
}

void bp_cluster_pool_destroy(bp_cluster_pool_t *p, log_t *log) {
  bp_cluster_pool_check(p, false);
  RS_ASSERT(p->outstanding == 0, "There are outstanding clusters.");
  rs_progress_t *progress = bp_progress_create(log, "Destroying cluster pool", p->total, nullptr);
  // Runs until idle is empty, which with nothing outstanding covers every object. No mutex is
  // taken here, so no other thread may still be using the pool.
  for (uint64_t i = 0; object_pool_count(p->idle) > 0; i++) {
    void *object = nullptr;
    object_pool_get_object(p->idle, &object);
    bp_cluster_destroy(static_cast<bp_cluster_t *>(object));
    // The result is freed unread, so a cancelled progress cannot stop the teardown halfway.
    es_free(bp_progress_update(progress, i + 1, log));
  }
  bp_progress_complete(progress, nullptr);
  bp_progress_destroy(progress);
  object_pool_destroy(p->idle);
  rs_mutex_destroy(p->mutex);
  p->magic1 = BP_CLUSTER_POOL_MAGIC1_DEAD;
  p->magic2 = BP_CLUSTER_POOL_MAGIC2_DEAD;
  delete p;
}
