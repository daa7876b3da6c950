// rs_timeout_queue: timed events ordered by the time they fall due, for an
// owner that sleeps (in a poll) until the next one and then runs what is
// due. Events are one-shot or periodic.
//
// Callers may rely on: events due at the same time run in the order they
// were added; a run takes the time once, so a periodic event runs at most
// once per run and does not catch up on missed periods; cancelling an event
// from inside its own callback destroys it once, after the callback.
// REQUIRES: one thread (the owner) uses the queue; nothing is locked.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/link.h"

enum : uint32_t {
  RS_TIMEOUT_QUEUE_MAGIC1 = 0x00006529u,
  RS_TIMEOUT_QUEUE_MAGIC2 = 0x11FFCCA2u,
  RS_TIMEOUT_QUEUE_MAGIC1_DEAD = 0xFFFF9AD6u,
  RS_TIMEOUT_QUEUE_MAGIC2_DEAD = 0xEE00335Du,
  RS_TIMEOUT_EVENT_MAGIC1 = 0x0E190A0Bu,
  RS_TIMEOUT_EVENT_MAGIC2 = 0x37642F58u,
  RS_TIMEOUT_EVENT_MAGIC1_DEAD = 0xF1E6F5F4u,
  RS_TIMEOUT_EVENT_MAGIC2_DEAD = 0xC89BD0A7u,
};

enum rs_timeout_queue_event_type { RS_TIMEOUT_ONE_SHOT = 1, RS_TIMEOUT_PERIODIC = 2 };

struct rs_timeout_queue_event_t;
typedef void (*rs_timeout_queue_callback_t)(void *user_data, rs_timeout_queue_event_t *event);
// Milliseconds of a monotonic clock; tests give their own.
typedef uint64_t (*rs_timeout_queue_clock_t)(void);

struct rs_timeout_queue_event_t {
  uint32_t magic1;
  link_t link;
  uint64_t due_ms;
  rs_timeout_queue_event_type type;
  rs_timeout_queue_callback_t callback;
  void *user_data;
  uint64_t interval_ms;
  uint8_t running;
  uint8_t cancelled;
  uint32_t magic2;
};

struct rs_timeout_queue_t {
  uint32_t magic1;
  link_t events;  // ordered by due time
  rs_timeout_queue_clock_t clock;
  uint32_t magic2;
};

// clock may be null: the library's monotonic milliseconds.
rs_timeout_queue_t *rs_timeout_queue_new(rs_timeout_queue_clock_t clock = nullptr);
// Destroys every event without calling it, then the queue.
void rs_timeout_queue_destroy(rs_timeout_queue_t *queue);
// Falls due at now + interval_ms (which must not be 0).
rs_timeout_queue_event_t *rs_timeout_queue_add(rs_timeout_queue_t *queue,
                                               rs_timeout_queue_callback_t callback,
                                               void *user_data, uint64_t interval_ms,
                                               rs_timeout_queue_event_type type);
void rs_timeout_queue_cancel(rs_timeout_queue_t *queue, rs_timeout_queue_event_t *event);
// -1 when empty, else milliseconds until the first event (0: due already).
int64_t rs_timeout_queue_next_timeout(rs_timeout_queue_t *queue);
void rs_timeout_queue_run(rs_timeout_queue_t *queue);
