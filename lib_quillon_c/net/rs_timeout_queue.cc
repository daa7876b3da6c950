// Timeout queue: a list of events kept in due-time order.
#include "lib_quillon_c/net/rs_timeout_queue.h"

#include <cstddef>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/datetime.h"

namespace {

// Keeps timed events in a circular list sorted by due time, so the front event alone tells how
// long the owner may sleep and whether anything is due. The owner adds events, asks
// rs_timeout_queue_next_timeout, waits, then calls rs_timeout_queue_run, which takes due events
// off the front, calls them, and destroys or reinserts them. An event is off the list while its
// callback runs, and its running flag makes rs_timeout_queue_cancel leave the destruction to the
// run.
bool queue_ok(const rs_timeout_queue_t *queue) {
  if (queue == nullptr || queue->magic1 != RS_TIMEOUT_QUEUE_MAGIC1) {
    RS_FAIL("timeout queue invalid magic number 1");
    return false;
  }
  if (queue->magic2 != RS_TIMEOUT_QUEUE_MAGIC2) {
    RS_FAIL("timeout queue invalid magic number 2");
    return false;
  }
  return true;
}

// The event must not be null: cancelling tests for that first, and the run passes a list member.
bool event_ok(const rs_timeout_queue_event_t *event) {
  if (event->magic1 != RS_TIMEOUT_EVENT_MAGIC1) {
    RS_FAIL("event invalid magic number 1");
    return false;
  }
  if (event->magic2 != RS_TIMEOUT_EVENT_MAGIC2) {
    RS_FAIL("event invalid magic number 2");
    return false;
  }
  if (event->callback == nullptr) {
    RS_FAIL("event invalid callback");
    return false;
  }
  return true;
}

rs_timeout_queue_event_t *of(link_t *link) {
  // Steps back from the embedded link to the event around it. The queue's own list head must not
  // be passed, as no event surrounds it.
  return (rs_timeout_queue_event_t *)((char *)link - offsetof(rs_timeout_queue_event_t, link));
}

uint64_t now_ms(const rs_timeout_queue_t *queue) {
  return queue->clock != nullptr ? queue->clock() : datetime_now_ms();
}

// Before the first event that falls due later: equal due times keep the
// order in which they were added.
void insert(rs_timeout_queue_t *queue, rs_timeout_queue_event_t *event) {
  // Inserting before the head means appending, the right place when the list is empty or no event
  // is later. Into 10, 20 a new 20 goes last and a 15 goes between.
  link_t *position = &queue->events;
  for (link_t *l = queue->events.forward; l != &queue->events; l = l->forward)
    if (of(l)->due_ms > event->due_ms) {
      position = l;
      break;
    }
  link_insert_before(position, &event->link);
}

void destroy_event(rs_timeout_queue_event_t *event) {
  event->magic1 = RS_TIMEOUT_EVENT_MAGIC1_DEAD;
  event->magic2 = RS_TIMEOUT_EVENT_MAGIC2_DEAD;
  mem_free(event);
}

}  // namespace

rs_timeout_queue_t *rs_timeout_queue_new(rs_timeout_queue_clock_t clock) {
  rs_timeout_queue_t *queue = (rs_timeout_queue_t *)mem_calloc(sizeof *queue);
  queue->magic1 = RS_TIMEOUT_QUEUE_MAGIC1;
  link_init(&queue->events);
  queue->clock = clock;
  queue->magic2 = RS_TIMEOUT_QUEUE_MAGIC2;
  return queue;
}

// Not to be called from a callback, because the run goes on using the queue afterwards.
void rs_timeout_queue_destroy(rs_timeout_queue_t *queue) {
  if (!queue_ok(queue)) return;
  while (link_t *l = link_pop_front(&queue->events)) destroy_event(of(l));
  queue->magic1 = RS_TIMEOUT_QUEUE_MAGIC1_DEAD;
  queue->magic2 = RS_TIMEOUT_QUEUE_MAGIC2_DEAD;
  mem_free(queue);
}

rs_timeout_queue_event_t *rs_timeout_queue_add(rs_timeout_queue_t *queue,
                                               rs_timeout_queue_callback_t callback,
                                               void *user_data, uint64_t interval_ms,
                                               rs_timeout_queue_event_type type) {
  if (!queue_ok(queue)) return nullptr;
  if (type != RS_TIMEOUT_ONE_SHOT && type != RS_TIMEOUT_PERIODIC) {
    RS_FAIL("invalid rs_timeout_queue_event_type");
    return nullptr;
  }
  // A periodic event with interval 0 would be due again at the run's own time, and the run would
  // never end.
  if (interval_ms == 0) {
    RS_FAIL("invalid offset");
    return nullptr;
  }
  if (callback == nullptr) {
    RS_FAIL("event invalid callback");
    return nullptr;
  }
  rs_timeout_queue_event_t *event = (rs_timeout_queue_event_t *)mem_calloc(sizeof *event);
  event->magic1 = RS_TIMEOUT_EVENT_MAGIC1;
  event->due_ms = now_ms(queue) + interval_ms;
  event->type = type;
  event->callback = callback;
  event->user_data = user_data;
  event->interval_ms = interval_ms;
  event->magic2 = RS_TIMEOUT_EVENT_MAGIC2;
  insert(queue, event);
  return event;
}

void rs_timeout_queue_cancel(rs_timeout_queue_t *queue, rs_timeout_queue_event_t *event) {
  if (!queue_ok(queue)) return;
  if (event == nullptr) {
    RS_FAIL("p_event is NULL");
    return;
  }
  if (!event_ok(event)) return;
  // The dispatcher still holds a running event; it destroys it afterwards.
  if (event->running) {
    event->cancelled = 1;
    return;
  }
  link_remove(&event->link);
  destroy_event(event);
}

int64_t rs_timeout_queue_next_timeout(rs_timeout_queue_t *queue) {
  if (!queue_ok(queue)) return -1;
  if (link_is_empty(&queue->events)) return -1;
  uint64_t due = of(queue->events.forward)->due_ms;
  uint64_t now = now_ms(queue);
  // Compared before subtracting because the values are unsigned: due 100 at now 130 would wrap to
  // a huge wait.
  return due <= now ? 0 : (int64_t)(due - now);
}

void rs_timeout_queue_run(rs_timeout_queue_t *queue) {
  if (!queue_ok(queue)) return;
  uint64_t now = now_ms(queue);
  while (!link_is_empty(&queue->events)) {
    rs_timeout_queue_event_t *event = of(queue->events.forward);
    // In a sorted list nothing behind an event that is not yet due can be due either.
    if (!event_ok(event) || event->due_ms > now) return;
    // Taken off before the call, so the callback may add or cancel other events without upsetting
    // this loop.
    link_remove(&event->link);
    event->running = 1;
    event->callback(event->user_data, event);
    event->running = 0;
    if (event->type == RS_TIMEOUT_ONE_SHOT || event->cancelled) {
      destroy_event(event);
      continue;
    }
    // From the run's own now: a late run does not catch up on missed periods.
    event->due_ms = now + event->interval_ms;
    // An event due at 1000 with interval 100, run at 1350, goes back at 1450. That is past now, so
    // this run cannot take it again.
    insert(queue, event);
  }
}
