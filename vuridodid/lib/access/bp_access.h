// bp_access: the Vuridodid's access arbiter. Every engine operation holds
// one access lock of four modes: 0 shared read; 1 shared write (also a
// shared reader); 2 exclusive write (shared readers still allowed); 3
// exclusive read and write (nobody else). A lock is also of a kind: 0
// ordinary, 1 compaction, 2 verification; at most one compaction and one
// verification hold locks at a time.
//
// Callers may rely on: a refusal is error 10019 with the first rule that
// refused, and changes nothing; a waiting acquire is granted as soon as a
// release makes room, with no queue and no preference for writers (every
// release wakes every waiter); the arbiter's mutex is held only inside its
// calls, never while an operation runs. Thread-safe; destroy only when idle.
#pragma once

#include <cstdint>

struct condition_t;
struct error_stack_t;
struct log_t;
struct mutex_t;

enum : uint32_t {
  BP_ACCESS_MAGIC1 = 0xD45BC68Bu,
  BP_ACCESS_MAGIC2 = 0xEF5DE000u,
  BP_ACCESS_MAGIC1_DEAD = 0x2BA43974u,
  BP_ACCESS_MAGIC2_DEAD = 0x10A21FFFu,
  BP_ACCESS_LOCK_MAGIC1 = 0xD97D840Du,
  BP_ACCESS_LOCK_MAGIC2 = 0xE48347F8u,
  BP_ACCESS_LOCK_MAGIC1_DEAD = 0x26827BF2u,
  BP_ACCESS_LOCK_MAGIC2_DEAD = 0x1B7CB807u,
  BP_ACCESS_MUTEX_LEVEL = 50,
};

enum : uint32_t {
  BP_ACCESS_SHARED_READ = 0,
  BP_ACCESS_SHARED_WRITE = 1,
  BP_ACCESS_EXCLUSIVE_WRITE = 2,
  BP_ACCESS_EXCLUSIVE = 3,
};

enum : uint32_t {
  BP_ACCESS_KIND_ORDINARY = 0,
  BP_ACCESS_KIND_COMPACTION = 1,
  BP_ACCESS_KIND_VERIFICATION = 2,
};

enum : uint32_t { BP_ACCESS_WAIT = 0, BP_ACCESS_TRY = 1 };

struct bp_vuridodid_access_t {
  uint32_t magic1;
  log_t *log;
  mutex_t *mutex;  // "access mutex": guards everything below
  condition_t *condition;
  uint64_t shared_readers;  // holders of modes 0 and 1
  uint64_t shared_writers;  // holders of mode 1
  uint8_t exclusive_read;   // a mode-3 holder
  uint8_t exclusive_write;  // a mode-2 or mode-3 holder
  uint8_t verification_running;
  uint8_t compaction_running;
  uint32_t magic2;
};

struct bp_vuridodid_access_lock_t {
  uint32_t magic1;
  uint32_t mode;
  uint32_t kind;
  uint32_t magic2;
};

// On failure nothing is left behind and *access is null.
error_stack_t *bp_access_create(bp_vuridodid_access_t **access, log_t *log);
// A lock still held asserts "Access still locked.".
void bp_access_destroy(bp_vuridodid_access_t *access);
void bp_access_check(const bp_vuridodid_access_t *access);  // "NULL.", "Mag1.", "Mag2."

// wait BP_ACCESS_WAIT blocks until granted; BP_ACCESS_TRY returns the
// refusal (10019). *lock is the holder's until its release.
error_stack_t *bp_access_acquire(bp_vuridodid_access_t *access, uint32_t mode, uint32_t kind,
                                 uint32_t wait, bp_vuridodid_access_lock_t **lock);
// Gives the lock back, frees it and wakes every waiter. Releasing what is
// not held asserts.
void bp_access_release(bp_vuridodid_access_t *access, bp_vuridodid_access_lock_t *lock);

// True for mode 0 (the holder may not write); above 3 asserts.
bool bp_access_lock_check_mode(uint32_t mode);

bp_vuridodid_access_lock_t *bp_access_lock_create(uint32_t mode, uint32_t kind);
uint32_t bp_access_lock_get_mode(const bp_vuridodid_access_lock_t *lock);
uint32_t bp_access_lock_get_kind(const bp_vuridodid_access_lock_t *lock);
void bp_access_lock_free(bp_vuridodid_access_lock_t *lock);
void bp_access_lock_check(const bp_vuridodid_access_lock_t *lock);  // "NULL.", "Mag1.", "Mag2."
