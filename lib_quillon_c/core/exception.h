// Exception frames: a non-local exit for the library. A catching function
// pushes a frame (living in its own stack frame) and records a jump point;
// any code it calls may raise an exception, which jumps straight back. The
// exception's identity is the address of its constant descriptor text.
// Nothing is unwound: C++ objects with destructors must not live across a
// raise, resources taken in the protected code must be reachable by the
// catcher, and locals changed inside it must be volatile.
//
//   exception_t frame;
//   if (EX_PUSH(frame) == 0) {
//     ... protected code ...
//     EX_POP(frame);
//   } else {
//     EX_POP(frame);
//     if (_exstate()->description != my_error) _exrai(_exstate()->description);
//     ... handle ...
//   }
//
// Each thread has its own exception state and chain of frames; an exception
// never crosses threads. Misuse (no frame, a frame left without EX_POP, a
// damaged frame) is a fatal report through the assertion reporter.
#pragma once

#include <csetjmp>
#include <cstdint>

enum : uint32_t {
  EXCEPTION_MAGIC1 = 0xFB8A5D30u,
  EXCEPTION_MAGIC2 = 0xD9F2E7A2u,
  EXCEPTION_MAGIC1_POPPED = 0x0475A2CFu,
  EXCEPTION_MAGIC2_POPPED = 0x260D185Du,
  EXCEPTION_STATE_MAGIC1 = 0xBCE321ACu,
  EXCEPTION_STATE_MAGIC2 = 0xDA583F0Au,
  EXCEPTION_STATE_MAGIC1_FREED = 0x431CDE53u,
  EXCEPTION_STATE_MAGIC2_FREED = 0x25A7C0F5u,
};

struct exception_t {
  uint32_t magic1;
  jmp_buf jump;
  exception_t *prev;
  uint32_t magic2;
};

// The per-thread record that carries the exception state.
struct exception_state_t {
  uint32_t magic1;
  exception_t *top;         // innermost pushed frame, or null
  const char *description;  // descriptor of the last raised exception
  uint64_t info;            // printed by the fatal report; never written
  uint32_t magic2;
};

// The calling thread's exception state.
exception_state_t *_exstate(void);
// Writes the magics and links the frame as the thread's top (EX_PUSH's first half).
void _expush(exception_t *frame);
// Checks that frame is the thread's intact top frame and marks it popped.
void _expop(exception_t *frame, exception_t *top);
[[noreturn]] void _exrai(const char *descriptor);
// Fatal report of an exception error; returns only when an installed
// assertion handler returns.
void _exabort(const char *message);

#define EX_PUSH(frame) (_expush(&(frame)), setjmp((frame).jump))
#define EX_POP(frame) \
  do { _expop(&(frame), _exstate()->top); _exstate()->top = (frame).prev; } while (0)
