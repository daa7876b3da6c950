// Observe objects: a live table of named text values ("Percent Complete",
// counters of a server). Components attach as contexts and register
// observation functions; rs_observe_refresh calls every function and stores
// what it returns; values can also be set directly. After
// rs_observe_link(a, b), b's refresh also pulls in all of a's values.
//
// Every call takes the object's lock, which is held while observation
// functions run: a function must not call into the same object. Linked
// objects are locked puller first. Records are 209 bytes, the same in memory
// and on the wire (name: 80 characters and NUL; value: 127 and NUL); longer
// texts are cut. Failures of look-ups and registrations are error stacks
// (code -1); misuse is an assertion.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_mutex.h"

struct log_t;

enum : uint32_t {
  OBSERVE_MAGIC1 = 0x9ACC1095u,
  OBSERVE_MAGIC2 = 0xD2470B16u,
  OBSERVE_MAGIC1_FREED = 0x6533EF6Au,
  OBSERVE_MAGIC2_FREED = 0x2DB8F4E9u,
};

enum {
  OBSERVE_NAME_SIZE = 81,    // 80 characters and NUL
  OBSERVE_VALUE_SIZE = 128,  // 127 characters and NUL
  OBSERVE_RECORD_SIZE = 209,
  OBSERVE_INITIAL_RECORDS = 16,
};

struct observation_t {
  char name[OBSERVE_NAME_SIZE];
  char value[OBSERVE_VALUE_SIZE];
};
static_assert(sizeof(observation_t) == OBSERVE_RECORD_SIZE, "observation records are 209 bytes");

// (context, 128-byte value buffer) -> error stack or null.
typedef error_stack_t *(*rs_observe_fn)(void *context, char *value);

struct observe_t {
  uint32_t magic1;
  mutex_t lock;
  mutex_variable_t *attached;  // counts attached contexts
  uint32_t count;              // records in use
  array_t *values;             // of observation_t, never fewer than count
  array_t *contexts;           // of (context, array_t of registrations)
  uint32_t magic2;
};

error_stack_t *rs_observe_create(observe_t **observe);
void rs_observe_destroy(observe_t *observe);
void rs_observe_check(const observe_t *observe, uint32_t level);
int rs_observe_attach(observe_t *observe, void *context);  // index + 1
void rs_observe_release(observe_t *observe, void *context);
error_stack_t *rs_observe(observe_t *observe, rs_observe_fn function, void *context,
                          const char *description, uint32_t slot_hint);
error_stack_t *rs_observe_deregister(observe_t *observe, void *context, const char *description,
                                     bool remove_value, uint32_t slot_hint);
void rs_observe_value(observe_t *observe, const char *name, const char *value, uint32_t slot_hint);
error_stack_t *rs_observe_remove(observe_t *observe, const char *name, uint32_t slot_hint);
void rs_observe_get(observe_t *observe, const char *name, uint32_t slot_hint, observation_t *record);
uint32_t rs_observe_count(observe_t *observe);
error_stack_t *rs_observe_refresh(observe_t *observe);
void rs_observe_copy_values(observe_t *observe, array_t *records);
void rs_observe_clear(observe_t *observe);
void rs_observe_log(observe_t *observe, log_t *log, uint32_t level);
void rs_observe_print(observe_t *observe, o_stream_t *stream);
error_stack_t *rs_observe_link(observe_t *observer, observe_t *observed);
error_stack_t *rs_observe_unlink(observe_t *observer, observe_t *observed);
// *rope must be null; receives count x 209 bytes.
error_stack_t *rs_observe_serialise(observe_t *observe, uint64_t *length, rope_t **rope);
// *observe must be null; receives a new object (empty after an error).
error_stack_t *rs_observe_deserialise(uint64_t length, const void *bytes, observe_t **observe);
// Replaces the values by length / 209 records read from bytes; false (and
// nothing changed) when length is not a whole number of records.
bool rs_observe_load_records(observe_t *observe, uint64_t length, const void *bytes);
