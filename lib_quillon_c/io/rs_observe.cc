// Observe objects: a record array with circular search by slot hint, a list
// of contexts with their registrations, refresh, links and serialisation.
#include "lib_quillon_c/io/rs_observe.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/text/rs_string.h"
#include "lib_quillon_c/io/rs_wrap.h"

namespace {

// Keeps named text values in one array, together with the callbacks that renew them. A context is
// attached first; rs_observe then registers a function for it and stores a first value, and
// rs_observe_refresh calls the functions again. The array usually holds spare records, and count
// tells how many from the front are in use. The object's lock covers this state, and helpers
// ending in _locked expect it to be held. Linking registers the text below as a description, which
// makes a refresh pull in the records of another object.
const char kAttached[] = "Observe Attached";

struct registration_t {
  char description[OBSERVE_NAME_SIZE];
  // Passed on at each refresh as the place to start searching; a right hint finds the record at
  // the first comparison.
  uint32_t slot_hint;
  rs_observe_fn function;
};
static_assert(sizeof(registration_t) == 96, "registrations are 96 bytes");

// The context is known only by its address and stays the caller's; the registrations array belongs
// to the entry and is freed with it.
struct context_entry_t {
  void *context;
  array_t *registrations;
};
static_assert(sizeof(context_entry_t) == 16, "context entries are 16 bytes");

// Clears the whole record first, so the bytes behind the texts are zero when records are
// serialised raw. Null becomes an empty text, and a text that is too long is cut.
void fill(observation_t *r, const char *name, const char *value) {
  memset(r, 0, sizeof *r);
  snprintf(r->name, sizeof r->name, "%s", name ? name : "");
  snprintf(r->value, sizeof r->value, "%s", value ? value : "");
}

observation_t *record(observe_t *o, uint64_t i) {
  return static_cast<observation_t *>(array_get(o->values, i));
}

int64_t context_index(observe_t *o, void *context) {
  for (uint64_t i = 0; i < array_count(o->contexts); i++)
    if (static_cast<context_entry_t *>(array_get(o->contexts, i))->context == context)
      return static_cast<int64_t>(i);
  return -1;
}

context_entry_t *context_entry(observe_t *o, void *context) {
  int64_t i = context_index(o, context);
  return i < 0 ? nullptr : static_cast<context_entry_t *>(array_get(o->contexts, static_cast<uint64_t>(i)));
}

// Value set with the lock held: circular exact search from the hint, else append.
void set_locked(observe_t *o, const char *name, const char *value, uint32_t hint) {
  observation_t wanted;
  // The name is cut to record size before the search, so an overlong name matches the record it
  // was stored under earlier.
  fill(&wanted, name, value);
  // A hint at or past count skips the search: with count 5, hint 7 goes straight to the append.
  if (hint < o->count) {
    for (uint32_t k = 0; k < o->count; k++) {
      // Wraps around the used records: with count 5 and hint 3 the slots tried are 3, 4, 0, 1, 2.
      observation_t *r = record(o, (hint + k) % o->count);
      if (strcmp(r->name, wanted.name) == 0) {
        memcpy(r->value, wanted.value, sizeof r->value);
        return;
      }
    }
  }
  // Grows the array only when no spare record is left.
  if (o->count == array_count(o->values)) array_append(o->values, nullptr);
  memcpy(record(o, o->count), &wanted, sizeof wanted);
  o->count++;
}

// Index of a record for removal: the hint exactly, then any case-insensitively.
int64_t find_for_removal(observe_t *o, const char *name, uint32_t hint) {
  // With "load" in slot 0 and "Load" in slot 2, removing "Load" with hint 2 takes slot 2, while
  // hint 9 takes slot 0.
  if (hint < o->count && strcmp(record(o, hint)->name, name) == 0) return hint;
  for (uint32_t i = 0; i < o->count; i++)
    if (rs_string_equal(record(o, i)->name, name, rs_case_insensitive)) return i;
  return -1;
}

error_stack_t *remove_locked(observe_t *o, const char *name, uint32_t hint) {
  int64_t i = find_for_removal(o, name, hint);
  if (i < 0) return es_new(ES_CODE_GENERIC, "rs_observe_remove: Description \"%s\" could not be found", name);
  // Removal can move other records to new slots, which is why a hint is a starting point for a
  // search and not a fixed address.
  array_remove(o->values, static_cast<uint64_t>(i));
  o->count--;
  // Refills the spare records, so the array does not shrink below its initial size.
  if (array_count(o->values) < OBSERVE_INITIAL_RECORDS) array_append(o->values, nullptr);
  return nullptr;
}

int64_t find_registration(array_t *list, const char *description, uint32_t hint) {
  if (hint < array_count(list) &&
      strcmp(static_cast<registration_t *>(array_get(list, hint))->description, description) == 0)
    return hint;
  for (uint64_t i = 0; i < array_count(list); i++)
    if (rs_string_equal(static_cast<registration_t *>(array_get(list, i))->description, description,
                        rs_case_insensitive))
      return static_cast<int64_t>(i);
  return -1;
}

// Does nothing for a context that is not attached. The values its callbacks produced stay in the
// record array; only the registrations go.
void release_locked(observe_t *o, void *context) {
  int64_t i = context_index(o, context);
  if (i < 0) return;
  context_entry_t *entry = static_cast<context_entry_t *>(array_get(o->contexts, static_cast<uint64_t>(i)));
  // The list has to be freed while the entry still exists, as nothing else points to it.
  array_free(entry->registrations);
  array_remove(o->contexts, static_cast<uint64_t>(i));
  mutex_variable_decrement(o->attached);
}

// Runs the callbacks with the lock of o held and stops at the first error; values renewed before
// it stay renewed.
error_stack_t *refresh_locked(observe_t *o) {
  for (uint64_t c = 0; c < array_count(o->contexts); c++) {
    context_entry_t *entry = static_cast<context_entry_t *>(array_get(o->contexts, c));
    for (uint64_t r = 0; r < array_count(entry->registrations); r++) {
      registration_t *reg = static_cast<registration_t *>(array_get(entry->registrations, r));
      // Zeroed for each callback, so one that writes nothing yields an empty text and not the
      // previous value.
      char value[OBSERVE_VALUE_SIZE] = {};
      error_stack_t *e = reg->function(entry->context, value);
      if (e != nullptr) return e;
      value[OBSERVE_VALUE_SIZE - 1] = '\0';
      set_locked(o, reg->description, value, reg->slot_hint);
      // This description alone marks a link, and the context is then cast to an observe_t. No
      // other kind of registration may use the name.
      if (strcmp(reg->description, kAttached) != 0) continue;
      observe_t *other = static_cast<observe_t *>(entry->context);
      rs_observe_check(other, CHECK_QUICK);
      // The lock of the observed object is taken while that of the observer is held. Links must
      // therefore not form a circle, or the recursion would come back to an object that is already
      // locked.
      rs_mutex_guard guard(&other->lock);
      e = refresh_locked(other);
      if (e != nullptr) return e;
      // Hint 0 searches all records, so a name present in both objects ends up as one record with
      // the value of the observed one.
      for (uint32_t i = 0; i < other->count; i++)
        set_locked(o, record(other, i)->name, record(other, i)->value, 0);
    }
  }
  return nullptr;
}

// Only gives the link a value to show; the copying of records is done by refresh_locked, which
// recognises the description.
error_stack_t *attached_value(void *, char *value) {
  snprintf(value, OBSERVE_VALUE_SIZE, "%s", kAttached);
  return nullptr;
}

void free_contexts(observe_t *o) {
  for (uint64_t i = 0; i < array_count(o->contexts); i++)
    array_free(static_cast<context_entry_t *>(array_get(o->contexts, i))->registrations);
}

}  // namespace

void rs_observe_check(const observe_t *o, uint32_t level) {
  if (o == nullptr) {
    RS_FAIL("rs_observe_check: Observe is NULL.");
    return;
  }
  RS_ASSERT(o->magic1 == OBSERVE_MAGIC1, "rs_observe_check: Observe MAG1.");
  RS_ASSERT(o->magic2 == OBSERVE_MAGIC2, "rs_observe_check: Observe MAG2.");
  // The array may be longer than count because of the spare records, but count may not exceed it.
  if (level == CHECK_DEEP)
    RS_ASSERT(o->count <= array_count(o->values), "rs_observe_check: Too many elements in data array.");
}

// Each failure undoes the steps before it and leaves *observe null. The magic numbers are set once
// all parts exist.
error_stack_t *rs_observe_create(observe_t **observe) {
  *observe = nullptr;
  observe_t *o = static_cast<observe_t *>(mem_calloc(sizeof(observe_t)));
  if (!rs_mutex_init(&o->lock, "observe lock mutex", MUTEX_LEVEL_PACKAGE)) {
    mem_free(o);
    return es_new(ES_CODE_GENERIC, "Failed to create observe lock mutex.");
  }
  error_stack_t *e = rs_wrap_mutex_variable_create(nullptr, nullptr, &o->attached, 0,
                                                   "observe attached variable");
  if (e != nullptr) {
    rs_mutex_finalise(&o->lock);
    mem_free(o);
    return e;
  }
  o->values = array_new_with_count(sizeof(observation_t), OBSERVE_INITIAL_RECORDS);
  o->contexts = array_new(sizeof(context_entry_t));
  o->magic1 = OBSERVE_MAGIC1;
  o->magic2 = OBSERVE_MAGIC2;
  *observe = o;
  return nullptr;
}

void rs_observe_destroy(observe_t *o) {
  rs_observe_check(o, CHECK_QUICK);
  mutex_variable_set(o->attached, 0);  // wakes anyone waiting on the attachments
  rs_mutex_finalise(&o->lock);
  mutex_variable_destroy(o->attached);
  // The registration lists are reached through the contexts array, so they go before it.
  free_contexts(o);
  array_free(o->contexts);
  array_free(o->values);
  o->magic1 = OBSERVE_MAGIC1_FREED;
  o->magic2 = OBSERVE_MAGIC2_FREED;
  mem_free(o);
}

// Returns the position counted from 1. Attaching the same context again returns its present
// position and does not raise the attached count, so a single release undoes repeated attaches.
int rs_observe_attach(observe_t *o, void *context) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  int64_t i = context_index(o, context);
  if (i >= 0) return static_cast<int>(i + 1);
  context_entry_t entry = {context, array_new(sizeof(registration_t))};
  array_append(o->contexts, &entry);
  mutex_variable_increment(o->attached);
  return static_cast<int>(array_count(o->contexts));
}

void rs_observe_release(observe_t *o, void *context) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  release_locked(o, context);
}

error_stack_t *rs_observe(observe_t *o, rs_observe_fn function, void *context,
                          const char *description, uint32_t slot_hint) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  context_entry_t *entry = context_entry(o, context);
  if (entry == nullptr)
    return es_new(ES_CODE_GENERIC,
                  "rs_observe: Cannot register observation, Attempted to register with a context "
                  "that has not been attached.");
  // A description must be unique over all contexts of the object, ignoring case, because the
  // values share one list of names.
  for (uint64_t c = 0; c < array_count(o->contexts); c++) {
    array_t *list = static_cast<context_entry_t *>(array_get(o->contexts, c))->registrations;
    for (uint64_t r = 0; r < array_count(list); r++)
      if (rs_string_equal(static_cast<registration_t *>(array_get(list, r))->description, description,
                          rs_case_insensitive))
        return es_new(ES_CODE_GENERIC,
                      "rs_observe: Cannot register observation function, Description \"%s\" already "
                      "exists in this observe object",
                      description);
  }
  char value[OBSERVE_VALUE_SIZE] = {};
  // The function is called before anything is stored, so on failure neither a value nor a
  // registration remains.
  error_stack_t *e = function(context, value);
  if (e != nullptr) return e;
  value[OBSERVE_VALUE_SIZE - 1] = '\0';
  set_locked(o, description, value, slot_hint);
  registration_t reg = {};
  snprintf(reg.description, sizeof reg.description, "%s", description);
  reg.slot_hint = slot_hint;
  reg.function = function;
  array_append(entry->registrations, &reg);
  return nullptr;
}

error_stack_t *rs_observe_deregister(observe_t *o, void *context, const char *description,
                                     bool remove_value, uint32_t slot_hint) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  context_entry_t *entry = context_entry(o, context);
  if (entry == nullptr)
    return es_new(ES_CODE_GENERIC,
                  "rs_observe: Cannot deregister observation, Attempted to deregister with a context "
                  "that has not been attached.");
  // The same hint serves two arrays: here a position in the registration list, in remove_locked a
  // slot among the values. Where it does not fit, a scan follows.
  int64_t i = find_registration(entry->registrations, description, slot_hint);
  if (i < 0)
    return es_new(ES_CODE_GENERIC, "rs_observe_deregister: Description \"%s\" could not be found",
                  description);
  array_remove(entry->registrations, static_cast<uint64_t>(i));
  // The registration is already gone at this point, even if the value cannot be found and an error
  // is returned.
  return remove_value ? remove_locked(o, description, slot_hint) : nullptr;
}

// Stores a value without a callback; a refresh changes it only if a registration or a linked
// object supplies the same name.
void rs_observe_value(observe_t *o, const char *name, const char *value, uint32_t slot_hint) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  set_locked(o, name, value, slot_hint);
}

error_stack_t *rs_observe_remove(observe_t *o, const char *name, uint32_t slot_hint) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  return remove_locked(o, name, slot_hint);
}

void rs_observe_get(observe_t *o, const char *name, uint32_t slot_hint, observation_t *out) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  // The result is filled in before the search, so a caller gets the name and "Unavailable" when
  // nothing matches.
  fill(out, name, "Unavailable");
  // A hint past the used records counts as not found without a search; hint 0 looks through all of
  // them.
  if (slot_hint >= o->count) return;
  for (uint32_t k = 0; k < o->count; k++) {
    observation_t *r = record(o, (slot_hint + k) % o->count);
    if (strcmp(r->name, out->name) == 0) {
      memcpy(out->value, r->value, sizeof out->value);
      return;
    }
  }
}

uint32_t rs_observe_count(observe_t *o) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  return o->count;
}

error_stack_t *rs_observe_refresh(observe_t *o) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  return refresh_locked(o);
}

void rs_observe_copy_values(observe_t *o, array_t *records) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  // Sized to count and not to the array's length, so spare records are not copied. The caller's
  // array must have elements of the size of observation_t.
  array_set_count_exact(records, o->count);
  for (uint32_t i = 0; i < o->count; i++) array_set(records, i, record(o, i));
}

void rs_observe_clear(observe_t *o) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  // Each pass removes the entry at index 0, so the loop ends, and the attached count drops by one
  // for each context.
  while (array_count(o->contexts) > 0)
    release_locked(o, static_cast<context_entry_t *>(array_get(o->contexts, 0))->context);
  o->count = 0;
  // Going through 0 drops the old records before the initial number of spare ones is set up again.
  array_set_count_exact(o->values, 0);
  array_set_count_exact(o->values, OBSERVE_INITIAL_RECORDS);
}

void rs_observe_log(observe_t *o, log_t *log, uint32_t level) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  for (uint32_t i = 0; i < o->count; i++)
    log_printf(log, level, "lib_quillon_c/rs_observe", nullptr, __LINE__, "%s = %s", record(o, i)->name,
               record(o, i)->value);
}

// The object stays locked throughout, so the values form one snapshot; the stream is locked per
// line, so other threads' lines may come between.
void rs_observe_print(observe_t *o, o_stream_t *stream) {
  rs_observe_check(o, CHECK_QUICK);
  rs_mutex_guard guard(&o->lock);
  for (uint32_t i = 0; i < o->count; i++)
    os_printf(stream, "%s = %s\n", record(o, i)->name, record(o, i)->value);
}

// Makes b the observer of a: the registration lives in b with a as its context, so refreshing b
// also refreshes a, but not the reverse. Both are attached to each other, so each counts the
// other.
error_stack_t *rs_observe_link(observe_t *a, observe_t *b) {
  rs_observe_attach(a, b);
  rs_observe_attach(b, a);
  // Since a description can exist only once in b, b can observe one object at a time, and linking
  // a second one to it fails here.
  error_stack_t *e = rs_observe(b, attached_value, a, kAttached, 0);
  if (e != nullptr) {
    es_add(e, "Observe objects may only be observed by one observer");
    rs_observe_release(a, b);
    rs_observe_release(b, a);
  }
  return e;
}

error_stack_t *rs_observe_unlink(observe_t *a, observe_t *b) {
  rs_observe_check(a, CHECK_QUICK);
  rs_observe_check(b, CHECK_QUICK);
  {
    // The block ends the hold before the deregistration, which takes the same lock. Objects that
    // are not linked give no error.
    rs_mutex_guard guard(&b->lock);
    if (context_entry(b, a) == nullptr) return nullptr;
  }
  // Removes the link's own record from b; records copied from a by earlier refreshes stay.
  error_stack_t *e = rs_observe_deregister(b, a, kAttached, true, 0);
  rs_observe_release(a, b);
  rs_observe_release(b, a);
  return e;
}

// Writes the used records as raw bytes from the start of the array, one after another, so the
// format is the memory layout of observation_t. Contexts and registrations are not included.
error_stack_t *rs_observe_serialise(observe_t *o, uint64_t *length, rope_t **rope) {
  rs_observe_check(o, CHECK_QUICK);
  if (*rope != nullptr) {
    RS_FAIL("Argument rope must be NULL.");
    return es_new(ES_CODE_GENERIC, "Argument rope must be NULL.");
  }
  rs_mutex_guard guard(&o->lock);
  *length = uint64_t(o->count) * OBSERVE_RECORD_SIZE;
  *rope = rope_create_bytes(array_data(o->values), *length);
  return nullptr;
}

// Once creation has succeeded, *observe holds the new object even if the bytes are then refused,
// and the caller has to destroy it in that case too.
error_stack_t *rs_observe_deserialise(uint64_t length, const void *bytes, observe_t **observe) {
  if (*observe != nullptr) {
    RS_FAIL("Argument observe must be NULL");
    return es_new(ES_CODE_GENERIC, "Argument observe must be NULL");
  }
  error_stack_t *e = rs_observe_create(observe);
  if (e != nullptr) return e;
  if (length % OBSERVE_RECORD_SIZE != 0)
    return es_new(ES_CODE_GENERIC, "Error de-serialising observation data.");
  if (!rs_observe_load_records(*observe, length, bytes))
    return es_new(ES_CODE_GENERIC, "Error de-serialising observation data.");
  return nullptr;
}

// Replaces the records from slot 0 on and leaves contexts and registrations alone; a length of 0
// empties the list.
bool rs_observe_load_records(observe_t *o, uint64_t length, const void *bytes) {
  rs_observe_check(o, CHECK_QUICK);
  uint64_t n = length / OBSERVE_RECORD_SIZE;
  // Only whole records are accepted, and no more than the 32-bit count can hold; on refusal the
  // object is unchanged.
  if (length % OBSERVE_RECORD_SIZE != 0 || n > UINT32_MAX) return false;
  rs_mutex_guard guard(&o->lock);
  // The array only grows here. Old records beyond n stay in it but lie behind count, and
  // set_locked overwrites such a slot completely before it is used.
  if (array_count(o->values) < n) array_set_count_exact(o->values, n);
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  for (uint64_t i = 0; i < n; i++) {
    observation_t *r = record(o, i);
    memcpy(r, in + i * OBSERVE_RECORD_SIZE, sizeof *r);
    // Terminators are forced: the bytes came from elsewhere.
    r->name[OBSERVE_NAME_SIZE - 1] = '\0';
    r->value[OBSERVE_VALUE_SIZE - 1] = '\0';
  }
  o->count = static_cast<uint32_t>(n);
  return true;
}
