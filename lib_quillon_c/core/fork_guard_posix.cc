// The fork guard over pthread_atfork: one list, its own lock, and the three
// handlers installed with the first lock added.
#include "lib_quillon_c/core/fork_guard.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "lib_quillon_c/core/rs_mutex.h"

namespace {

pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_installed = PTHREAD_ONCE_INIT;
// Allocated once and never freed: a handler may run while statics are
// being destroyed at exit.
std::vector<mutex_t *> *g_guarded = nullptr;

void before_fork() {
  pthread_mutex_lock(&g_list_lock);
  if (g_guarded == nullptr) return;
  for (auto it = g_guarded->rbegin(); it != g_guarded->rend(); ++it) rs_mutex_lock(*it);
}

void after_fork() {
  if (g_guarded != nullptr)
    for (mutex_t *m : *g_guarded) rs_mutex_unlock(m);
  pthread_mutex_unlock(&g_list_lock);
}

void install() { pthread_atfork(before_fork, after_fork, after_fork); }

}  // namespace

void fork_guard_add(mutex_t *mutex) {
  if (mutex == nullptr) return;
  pthread_once(&g_installed, install);
  pthread_mutex_lock(&g_list_lock);
  if (g_guarded == nullptr) g_guarded = new std::vector<mutex_t *>();
  if (std::find(g_guarded->begin(), g_guarded->end(), mutex) == g_guarded->end()) g_guarded->push_back(mutex);
  pthread_mutex_unlock(&g_list_lock);
}

void fork_guard_remove(mutex_t *mutex) {
  pthread_mutex_lock(&g_list_lock);
  if (g_guarded != nullptr) g_guarded->erase(std::remove(g_guarded->begin(), g_guarded->end(), mutex), g_guarded->end());
  pthread_mutex_unlock(&g_list_lock);
}
