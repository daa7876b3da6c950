// Named mutexes: the platform-free part (creation by name, destruction,
// package count, dump); the system lock is in rs_mutex_posix.cc and its
// Windows form.
#include "lib_quillon_c/core/rs_mutex.h"

#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"

namespace {
// Builds heap mutexes on the platform's rs_mutex_init_named and rs_mutex_finalise, and counts
// package starts against stops. The formatting forms end in rs_mutex_create, which either returns
// a ready record or frees it again. The count is a plain integer without a lock of its own.
uint64_t g_package_count = 0;
}

bool rs_mutex_init(mutex_t *mutex, const char *name, uint32_t lock_level) {
  return rs_mutex_init_named(mutex, name, 0, lock_level);
}

mutex_t *rs_mutex_create(const char *name, int name_owned, uint32_t lock_level) {
  // The memory must be zeroed: rs_mutex_init_named reads the old magics to decide whether a
  // previous name has to be freed.
  mutex_t *m = static_cast<mutex_t *>(mem_calloc(sizeof(mutex_t)));
  // On failure the name stays with the caller even when name_owned is set, which is why the
  // vprintf form frees it itself.
  if (!rs_mutex_init_named(m, name, name_owned, lock_level)) {
    m->magic1 = MUTEX_MAGIC1_FREED;
    m->magic2 = MUTEX_MAGIC2_FREED;
    mem_free(m);
    return nullptr;
  }
  return m;
}

mutex_t *rs_mutex_create_vprintf(uint32_t lock_level, const char *format, va_list args) {
  // Measuring uses up a va_list, so it runs on a copy and args is left for the real formatting.
  // "io-%d" with 12 measures 5, and 6 bytes are allocated.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) n = 0;
  char *name = static_cast<char *>(mem_alloc(static_cast<size_t>(n) + 1));
  vsnprintf(name, static_cast<size_t>(n) + 1, format, args);
  mutex_t *m = rs_mutex_create(name, 1, lock_level);
  if (!m) mem_free(name);
  return m;
}

mutex_t *rs_mutex_create_printf(uint32_t lock_level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  mutex_t *m = rs_mutex_create_vprintf(lock_level, format, args);
  va_end(args);
  return m;
}

void rs_mutex_destroy(mutex_t *mutex) {
  if (!mutex) return;
  // Finalising comes before the name is freed, because its failure report prints the name.
  rs_mutex_finalise(mutex);
  if (mutex->name_owned) mem_free(const_cast<char *>(mutex->name));
  mutex->name = nullptr;
  mem_free(mutex);
}

bool rs_mutex_is_valid(const mutex_t *mutex) {
  return mutex && mutex->magic1 == MUTEX_MAGIC1 && mutex->magic2 == MUTEX_MAGIC2;
}

const char *rs_mutex_name(const mutex_t *mutex) { return mutex->name; }

bool rs_mutex_package_init(void) {
  if (g_package_count == ~0ull) RS_FAIL("Mutex pkg init count overflow.");
  ++g_package_count;
  return true;
}

void rs_mutex_package_finalise(void) {
  if (g_package_count == 0) {
    RS_FAIL("Mutex pkg init unmatched with finalise.");
    return;
  }
  --g_package_count;
}

void rs_mutex_assert_held(mutex_t *) {}
void rs_mutex_note_held(mutex_t *) {}

void rs_mutex_dump(const void *object, char *text, size_t size) {
  const mutex_t *m = static_cast<const mutex_t *>(object);
  size_t len = strnlen(text, size);
  if (len + 1 < size) snprintf(text + len, size - len, "   \"%s\"\n", m->name ? m->name : "");
}
