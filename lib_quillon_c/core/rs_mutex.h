// Named mutexes: a mutex_t wraps one system mutex of the normal
// (non-recursive) kind and carries a name that every failure report shows.
// Every misuse the system reports (deadlock, failed lock/unlock/destroy) is
// an assertion, never an error value. Taking a mutex twice in one thread
// blocks that thread: the library relies on its own lock order.
//
// Lock, try-lock and unlock do not test the magics (they are hot). A mutex
// embedded in another record is set up with rs_mutex_init and ended with
// rs_mutex_finalise; a heap one with rs_mutex_create / rs_mutex_destroy.
//
// The system lock lives in the record's platform bytes (rs_mutex_posix.cc,
// and the Windows form beside the other Windows files); on Windows a
// second lock by the holder is an assertion instead of a blocked thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  MUTEX_MAGIC1 = 0xBBF47218u,
  MUTEX_MAGIC2 = 0xC3F4E2D3u,
  MUTEX_MAGIC1_FREED = 0x440B8DE7u,
  MUTEX_MAGIC2_FREED = 0x3C0B1D2Cu,
  // Lock level of the runtime's own package mutexes (accepted, not used).
  MUTEX_LEVEL_PACKAGE = 0x7FFFFFFFu,
};

enum { RS_MUTEX_SYS_BYTES = 48 };

struct mutex_t {
  uint32_t magic1;
  uint32_t name_owned;  // nonzero: the mutex frees its name
  const char *name;
  // POSIX: the pthread mutex and its attributes; Windows: a critical
  // section, its owner's thread id and a locked flag.
  alignas(8) unsigned char sys[RS_MUTEX_SYS_BYTES];
  uint32_t magic2;
};

// Null when the system refuses. When name_owned is nonzero the name must
// come from the memory API (mem_alloc/mem_strdup) and is freed with it.
mutex_t *rs_mutex_create(const char *name, int name_owned, uint32_t lock_level);
// The name is formatted into a new text owned by the mutex.
mutex_t *rs_mutex_create_printf(uint32_t lock_level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
mutex_t *rs_mutex_create_vprintf(uint32_t lock_level, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Embedded mutex, name not owned; true when the system calls succeeded (the
// magics are written either way).
bool rs_mutex_init(mutex_t *mutex, const char *name, uint32_t lock_level);
// Frees a previously owned name first.
bool rs_mutex_init_named(mutex_t *mutex, const char *name, int owned, uint32_t lock_level);

void rs_mutex_lock(mutex_t *mutex);
void rs_mutex_unlock(mutex_t *mutex);
bool rs_mutex_trylock(mutex_t *mutex);  // true when taken

void rs_mutex_finalise(mutex_t *mutex);
void rs_mutex_destroy(mutex_t *mutex);  // finalise, free an owned name, free the record

bool rs_mutex_is_valid(const mutex_t *mutex);
const char *rs_mutex_name(const mutex_t *mutex);

bool rs_mutex_package_init(void);  // counted; always true
void rs_mutex_package_finalise(void);

// Debug hooks; empty in this system.
void rs_mutex_assert_held(mutex_t *mutex);
void rs_mutex_note_held(mutex_t *mutex);

// Object-table dump: "   \"%s\"\n" with the mutex name.
void rs_mutex_dump(const void *object, char *text, size_t size);

// RAII guard for C++ callers inside the library.
class rs_mutex_guard {
 public:
  explicit rs_mutex_guard(mutex_t *m) : m_(m) { rs_mutex_lock(m_); }
  ~rs_mutex_guard() { rs_mutex_unlock(m_); }
  rs_mutex_guard(const rs_mutex_guard &) = delete;
  rs_mutex_guard &operator=(const rs_mutex_guard &) = delete;
 private:
  mutex_t *m_;
};
