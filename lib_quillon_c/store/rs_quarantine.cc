// rs_quarantine: event directories of attached records and preserved files
// under a disk quota.
//
// The usage is reserved by compare-and-exchange before any data is written,
// so concurrent captures can never take data past the quota together.
#include "lib_quillon_c/store/rs_quarantine.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/io/rs_wrap.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/text/ft_kind.h"

namespace {

// One entry being captured: its paths and its open description.
struct entry {
  // Empty until open_entry has chosen a name; the error messages use this to decide whether there
  // is a path to report.
  std::string data_path;
  std::string text_path;
  // This and the stream stay null until opened, which tells finish_entry what there is to close.
  file_t *file = nullptr;
  o_stream_t *stream = nullptr;
};

// Data and description share a number and differ in suffix: a first attach gives 00-attach.dat and
// 00-attach.txt. Only the description is opened here; the caller produces the data file.
error_stack_t *open_entry(quarantine_event_t *event, const char *word, entry *e) {
  // The number is used up even if the open below fails, and a nonzero count stops
  // rs_quarantine_close from deleting the directory.
  uint32_t k = event->entry_count++;
  char base[64];
  snprintf(base, sizeof base, "%02u-%s", k, word);
  e->data_path = event->directory + base + ".dat";
  e->text_path = event->directory + base + ".txt";
  error_stack_t *es = file_open(&e->file, e->text_path.c_str(),
                                FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
  if (es != nullptr) return es;
  e->stream = os_new();
  os_att_file(e->stream, e->file);
  return nullptr;
}

// Attach and preserve step 3: the description's bytes count without a quota
// test; the lock is released; the description is closed.
error_stack_t *finish_entry(quarantine_event_t *event, entry *e) {
  // Must run once for each lock taken, including when the reservation was refused and nothing was
  // opened.
  error_stack_t *es = nullptr;
  if (e->stream != nullptr) {
    os_flush(e->stream);
    uint64_t n = os_count(e->stream);
    // These bytes can carry the usage past the quota, a state rs_quarantine_reserve has to cope
    // with.
    event->manager->usage.fetch_add(n);
    event->bytes += n;
  }
  mutex_shared_unlock(event->manager->lock);
  // The stream is attached to the file, so it goes first.
  if (e->stream != nullptr) os_free(e->stream);
  if (e->file != nullptr) es = file_close(e->file);
  return es;
}

// A null log makes this a no-op. The error stack is only logged here; the caller still holds it
// afterwards.
void log_notice(log_t *log, uint32_t level, error_stack_t *es, const std::string &text) {
  if (log == nullptr) return;
  if (es != nullptr) {
    log_printf_errstack(log, level, es, __FILE__, "", __LINE__, "%s", text.c_str());
  } else {
    log_printf(log, level, __FILE__, "", __LINE__, "%s", text.c_str());
  }
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Tries a stack buffer first and formats again on the heap if the text is too long.
std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[512];
  va_list copy;
  // A pass through vsnprintf uses up its argument list, so the first pass works on a copy and
  // leaves args for the second.
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  std::string out;
  // The result excludes the terminator: 511 characters fit in the buffer, 512 do not. A negative
  // result leaves the string empty.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out = small;
  } else if (n >= 0) {
    // One extra byte gives vsnprintf room for its terminator, which the second resize drops.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

}  // namespace

void rs_quarantine_manager_check(const quarantine_t *m) {
  if (m == nullptr) {
    RS_FAIL("Quarantine is NULL.");
    return;
  }
  if (m->magic1 != QUARANTINE_MAGIC1) RS_FAIL("Quarantine MAG1.");
  if (m->magic2 != QUARANTINE_MAGIC2) RS_FAIL("Quarantine MAG2.");
}

void rs_quarantine_check(const quarantine_event_t *e) {
  if (e == nullptr) {
    RS_FAIL("Quarantine event is NULL.");
    return;
  }
  if (e->magic1 != QUARANTINE_EVENT_MAGIC1) RS_FAIL("Quarantine event MAG1.");
  if (e->magic2 != QUARANTINE_EVENT_MAGIC2) RS_FAIL("Quarantine event MAG2.");
}

// Takes the month counted from 1. The time fields are zero-padded to a fixed width, so 12
// microseconds appear as 000012, and the retry number ends the name.
std::string rs_quarantine_directory_name(const char *program, unsigned long pid, int year,
                                         int month, int day, int hour, int minute, int second,
                                         unsigned microseconds, unsigned long retry) {
  return format("%s-%" PRIu64 "-%04d%02d%02d%02d%02d%02d-%06u-%" PRIu64, program, (uint64_t)pid, year, month, day, hour,
                minute, second, microseconds, (uint64_t)retry);
}

// Whatever already lies under the top directory counts as used from the start. If that exceeds the
// quota, creation still succeeds and later reservations are refused.
error_stack_t *rs_quarantine_manager_create(log_t *log, const char *top, uint64_t quota,
                                            quarantine_t **out) {
  *out = nullptr;
  std::string dir = top;
  // Event directory names are appended directly to this path, so it needs the trailing slash.
  if (dir.empty() || dir.back() != '/') dir += '/';
  uint64_t used = 0;
  mutex_shared_t *lock = nullptr;
  error_stack_t *es = rs_wrap_dir_create_path(nullptr, log, nullptr, dir.c_str());
  if (es == nullptr) {
    lock = mutex_shared_create("Quarantine top-level quota.", 0);
    if (lock == nullptr) es = es_new(ES_CODE_ENOMEM, "Unable to create the quarantine lock.");
  }
  // The directory has to exist before it can be measured, hence its creation above.
  if (es == nullptr) es = rs_wrap_dir_size(nullptr, log, nullptr, dir.c_str(), &used);
  if (es != nullptr) {
    // The lock exists here only if measuring the directory failed.
    if (lock != nullptr) mutex_shared_destroy(lock);
    es_add(es, "Error creating quarantine manager.");
    return es;
  }
  auto *m = new quarantine_t();
  m->magic1 = QUARANTINE_MAGIC1;
  m->magic2 = QUARANTINE_MAGIC2;
  m->top = dir;
  m->quota = quota;
  m->usage.store(used);
  m->lock = lock;
  *out = m;
  return nullptr;
}

// Events keep pointing to the manager and use its lock and counter, so captures must be finished
// before this call.
void rs_quarantine_manager_destroy(quarantine_t *m) {
  rs_quarantine_manager_check(m);
  mutex_shared_destroy(m->lock);
  m->magic1 = QUARANTINE_MAGIC1_FREED;
  m->magic2 = QUARANTINE_MAGIC2_FREED;
  delete m;
}

// Reads the counter without the lock, so concurrent captures may change it right after the load.
uint64_t rs_quarantine_usage(const quarantine_t *m) {
  rs_quarantine_manager_check(m);
  return m->usage.load();
}

// Creating the directory is itself the test for a free name, so two openers that build the same
// name cannot both get it.
error_stack_t *rs_quarantine_open(quarantine_t *m, log_t *log, const char *event_name,
                                  quarantine_event_t **out) {
  rs_quarantine_manager_check(m);
  *out = nullptr;
  auto *e = new quarantine_event_t();
  e->magic1 = QUARANTINE_EVENT_MAGIC1;
  e->magic2 = QUARANTINE_EVENT_MAGIC2;
  e->manager = m;
  e->event_name = event_name;
  for (unsigned long retry = 0;; retry++) {
    datetime_tv_t now;
    datetime_now(&now);
    // The time is read afresh on each round and the retry number grows, so a name that collided is
    // not tried again.
    e->directory_name = rs_quarantine_directory_name(
        startup_params_program_name(), static_cast<uint64_t>(ms_getpid()),
        static_cast<int>(datetime_year(now.packed)), static_cast<int>(datetime_month(now.packed)) + 1,
        static_cast<int>(datetime_day(now.packed)), static_cast<int>(datetime_hour(now.packed)),
        static_cast<int>(datetime_minute(now.packed)), static_cast<int>(datetime_second(now.packed)),
        now.microseconds, retry);
    std::string dir = m->top + e->directory_name;
    error_stack_t *es = file_create_kind(dir.c_str(), dir.size(), FT_K_DIRECTORY);
    if (es == nullptr) {
      // Set only once the directory exists; rs_quarantine_close takes an empty value to mean there
      // is nothing to delete.
      e->directory = dir + "/";
      break;
    }
    // A taken name is the one error that leads to another round; others end the open.
    if (es_get_code(es) == ES_CODE_EEXIST) {
      es_free(es);
      continue;
    }
    // Frees the half-built event. Its directory is still empty, so nothing on disk is touched.
    rs_quarantine_close(e, log, nullptr);
    return es;
  }
  *out = e;
  return nullptr;
}

// Books the size with the manager and the event, or changes neither and returns ENOSPC.
error_stack_t *rs_quarantine_reserve(quarantine_event_t *event, uint64_t size) {
  rs_quarantine_check(event);
  quarantine_t *m = event->manager;
  uint64_t u = m->usage.load();
  // The usage may already exceed the quota, so that is tested before the unsigned subtraction.
  // Comparing with the remainder also avoids overflow in u + size. At quota 100 and usage 90, a
  // size of 10 passes and 11 is refused.
  while (u <= m->quota && size <= m->quota - u) {
    // A failed exchange loads the current usage into u, so the loop condition judges the quota
    // again with the fresh value.
    if (m->usage.compare_exchange_weak(u, u + size)) {
      event->bytes += size;
      return nullptr;
    }
  }
  return es_new(ES_CODE_ENOSPC,
                "Cannot reserve %" PRId64 " bytes of quarantine quota. Current disk usage is %" PRId64 ", quota "
                "is %" PRId64 ".",
                static_cast<int64_t>(size), static_cast<int64_t>(u), static_cast<int64_t>(m->quota));
}

// Counterpart of rs_quarantine_reserve, for data that did not get stored; size must be the amount
// that was reserved.
void rs_quarantine_release(quarantine_event_t *event, uint64_t size) {
  rs_quarantine_check(event);
  quarantine_t *m = event->manager;
  uint64_t u = m->usage.load();
  do {
    // Tested on each round, because a failed exchange brings in a new usage and the subtraction
    // would wrap below zero.
    if (u < size) {
      RS_FAIL("Quarantine disk usage underflow.");
      return;
    }
  } while (!m->usage.compare_exchange_weak(u, u - size));
  if (event->bytes < size) {
    RS_FAIL("Quarantine event disk usage underflow.");
    return;
  }
  event->bytes -= size;
}

// Runs in the order lock, reserve, open the description, write the data, finish. The outcome is
// logged and an error is also returned to the caller.
error_stack_t *rs_quarantine_attach(quarantine_event_t *event, log_t *log, const char *text,
                                    const void *data, uint64_t size) {
  rs_quarantine_check(event);
  // Shared mode lets captures run side by side; the quota stays exact through the atomic counter,
  // not through this lock.
  mutex_shared_lock(event->manager->lock, MUTEX_SHARED_SHARED);
  entry e;
  error_stack_t *es = rs_quarantine_reserve(event, size);
  if (es == nullptr) {
    es = open_entry(event, "attach", &e);
    if (es == nullptr) {
      os_printf(e.stream, "Attaching \"%s\" for event \"%s\".\n", text, event->event_name.c_str());
      int64_t written = 0;
      es = file_write_whole(e.data_path.c_str(), FILE_BINARY,
                            false, data, size, &written);
    }
    // Placed inside the branch because a refused reservation leaves nothing to give back.
    if (es != nullptr) rs_quarantine_release(event, size);
  }
  // Reached on success and failure alike, since it releases the lock. An error from closing the
  // description is merged with an earlier one.
  es = es_merge(es, finish_entry(event, &e));
  if (es != nullptr) {
    if (!e.data_path.empty()) {
      es_add(es, "Error attaching %s at \"%s\" for event \"%s\".", text, e.data_path.c_str(),
             event->event_name.c_str());
    } else {
      es_add(es, "Error attaching %s for event \"%s\".", text, event->event_name.c_str());
    }
    log_notice(log, LOG_LEVEL_NOTICE, es, es_message(es, es_count(es) - 1));
  } else {
    log_notice(log, LOG_LEVEL_NOTICE, nullptr,
               format("Attached %s at \"%s\" for event \"%s\".", text, e.data_path.c_str(),
                      event->event_name.c_str()));
  }
  return es;
}

// Moves the file into the event directory by renaming it, so on success it is gone from its old
// path.
error_stack_t *rs_quarantine_preserve(quarantine_event_t *event, log_t *log, const char *text,
                                      const char *path) {
  rs_quarantine_check(event);
  uint64_t size = 0;
  entry e;
  // The size is needed for the reservation. It is read before the lock is taken, so a failure here
  // skips finish_entry, which would unlock.
  error_stack_t *es = file_size(path, strlen(path), false, &size);
  if (es == nullptr) {
    mutex_shared_lock(event->manager->lock, MUTEX_SHARED_SHARED);
    es = rs_quarantine_reserve(event, size);
    if (es == nullptr) {
      es = open_entry(event, "preserve", &e);
      if (es == nullptr) {
        os_printf(e.stream, "Preserving %s (\"%s\") for event \"%s\".\n", text, path,
                  event->event_name.c_str());
        // The status at the old path has to be recorded before the rename; the one after it
        // describes the file at its new place.
        es = file_print_status(path, log, e.stream);
      }
      if (es == nullptr)
        es = file_rename(path, strlen(path), e.data_path.c_str(), e.data_path.size(), FT_K_FILE);
      if (es == nullptr) es = file_print_status(e.data_path.c_str(), log, e.stream);
      if (es != nullptr) rs_quarantine_release(event, size);
    }
    es = es_merge(es, finish_entry(event, &e));
  }
  if (es != nullptr) {
    if (!e.data_path.empty()) {
      es_add(es, "Error preserving %s (\"%s\") at \"%s\" for event \"%s\".", text, path,
             e.data_path.c_str(), event->event_name.c_str());
    } else {
      es_add(es, "Error preserving %s (\"%s\") for event \"%s\".", text, path,
             event->event_name.c_str());
    }
    log_notice(log, LOG_LEVEL_NOTICE, es, es_message(es, es_count(es) - 1));
  } else {
    log_notice(log, LOG_LEVEL_NOTICE, nullptr,
               format("Preserved %s (\"%s\") at \"%s\" for event \"%s\".", text, path,
                      e.data_path.c_str(), event->event_name.c_str()));
  }
  return es;
}

// Ends the event and frees it, so the pointer is invalid afterwards. The result is null even if
// the cleanup fails.
error_stack_t *rs_quarantine_close(quarantine_event_t *event, log_t *log, uint64_t *bytes) {
  rs_quarantine_check(event);
  // An event whose reservations were all refused has no entries either, so its directory is
  // removed too.
  if (event->entry_count == 0 && !event->directory.empty()) {
    std::string dir = event->directory;
    error_stack_t *es = file_delete_tree(dir.c_str(), dir.size(), FT_K_DIRECTORY);
    if (es == nullptr) {
      // Done before the total is handed out below, so a deleted event reports 0 bytes.
      event->bytes = 0;
      log_notice(log, LOG_LEVEL_NOTICE, nullptr,
                 format("Deleting quarantine directory at \"%s\" for event \"%s\". No files were "
                        "captured.",
                        dir.c_str(), event->event_name.c_str()));
    } else {
      es_add(es, "Error deleting quarantine directory at \"%s\" for event \"%s\".", dir.c_str(),
             event->event_name.c_str());
      // A directory that cannot be deleted is logged as a warning and its error freed here, not
      // passed on.
      log_notice(log, LOG_LEVEL_WARNING, es, es_message(es, es_count(es) - 1));
      es_free(es);
    }
  }
  if (bytes != nullptr) *bytes = event->bytes;
  event->magic1 = QUARANTINE_EVENT_MAGIC1_FREED;
  event->magic2 = QUARANTINE_EVENT_MAGIC2_FREED;
  delete event;
  return nullptr;
}
