// Named threads of the library, the per-thread data record that carries each
// thread's exception state, and the counted thread package.
//
// A thread_t lives from rs_thread_create until rs_thread_join; a thread that
// is never joined keeps its record. Thread names hold at most 15 characters
// (longer names are cut) of digits, ASCII letters and '_'. New threads start
// with the creating thread's signal mask (POSIX; Windows has none).
//
// The package (count, thread-data key, main-thread id) is set up by the
// thread that starts the library before other threads use it; it is not
// locked. The main thread always uses one static per-thread record; other
// threads use their keyed record once they called rs_thread_data_ensure.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "lib_quillon_c/core/exception.h"

enum : uint32_t {
  THREAD_MAGIC1 = 0x45DFE1B3u,
  THREAD_MAGIC2 = 0x56DF31A5u,
  THREAD_MAGIC1_JOINED = 0xBA201E4Cu,
  THREAD_MAGIC2_JOINED = 0xA920CE5Au,
};

enum {
  THREAD_NAME_MAX = 15,                 // characters, without the terminating zero
  THREAD_DEFAULT_STACK_SIZE = 524288,   // 512 KiB
};

enum { RS_THREAD_PRIORITY_LOW = 0, RS_THREAD_PRIORITY_MIDDLE = 1, RS_THREAD_PRIORITY_HIGH = 2 };

typedef void (*rs_thread_body_t)(void *argument);

// The system's id of a thread: the pthread id on POSIX, the Win32 thread id
// on Windows.
typedef uint64_t rs_thread_id_t;

struct thread_t {
  uint32_t magic1;
  rs_thread_id_t id;
  void *handle;  // the Win32 thread handle; unused on POSIX
  char name[THREAD_NAME_MAX + 1];
  rs_thread_body_t body;
  void *argument;
  uint32_t magic2;
};

// Null when the system refused (attributes, stack size or creation).
thread_t *rs_thread_create(rs_thread_body_t body, void *argument, const char *name_format, ...)
    __attribute__((format(printf, 3, 4)));
thread_t *rs_thread_create_stack(size_t stack_size, rs_thread_body_t body, void *argument,
                                 const char *name_format, ...)
    __attribute__((format(printf, 4, 5)));
thread_t *rs_thread_create_va(size_t stack_size, rs_thread_body_t body, void *argument,
                              const char *name_format, va_list args)
    __attribute__((format(printf, 4, 0)));

// Waits for the thread and frees its record.
void rs_thread_join(thread_t *thread);
// Ends the calling thread after releasing its per-thread state.
[[noreturn]] void rs_thread_exit(void);
// 0 lowest, 1 middle, 2 highest of the thread's scheduling policy.
// On Windows 0, 1, 2 are the lowest, normal and highest thread priority.
void rs_thread_set_priority(thread_t *thread, uint32_t priority);
// Blocks every signal but SIGPROF in the calling thread (nothing on Windows).
void rs_thread_block_signals(void);

rs_thread_id_t rs_thread_self(void);
bool rs_thread_equal(rs_thread_id_t a, rs_thread_id_t b);
bool rs_thread_is_main(void);
rs_thread_id_t rs_thread_id(const thread_t *thread);
const char *rs_thread_name(const thread_t *thread);
void rs_thread_check(const thread_t *thread);

// The caller's per-thread record.
exception_state_t *rs_thread_data_ensure(void);
exception_state_t *rs_thread_data_get(void);
void rs_thread_data_release(void);

// Counted; the library start and stop call them.
void rs_thread_package_init(void);
void rs_thread_package_finalise(void);
uint64_t rs_thread_package_count(void);

// For the platform files: starts the system thread of a filled record
// (false when the system refuses), and the start routine's first and last
// steps around the body.
bool rs_thread_sys_start(thread_t *thread, size_t stack_size);
void rs_thread_run(thread_t *thread);
