// rs_quarantine: keeps evidence of damaged or suspicious data for later
// analysis.  Each occasion is an event with a directory of its own under the
// quarantine's top directory; every captured item is a numbered pair of a
// data file (NN-attach.dat or NN-preserve.dat) and a text file describing it
// (.txt).  Attached records are written from memory; preserved files are
// moved in, not copied.
//
// Callers may rely on: the quota is a hard limit for data (an attach or
// preserve that would pass it fails with 50007 before writing anything; only
// the small description files may carry the usage past it); a failed
// capture gives back its reserved bytes; an event closed with nothing
// captured leaves no directory.  Closed events stay counted in the usage
// until the manager is created again, which measures the directory anew.
//
// REQUIRES: several threads may capture at once, into the same or different
// events, but one event is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mutex_shared.h"

struct log_t;

enum : uint32_t {
  QUARANTINE_MAGIC1 = 0x6be9a46du,
  QUARANTINE_MAGIC2 = 0x982616feu,
  QUARANTINE_MAGIC1_FREED = 0x94165b92u,
  QUARANTINE_MAGIC2_FREED = 0x67d9e901u,
  QUARANTINE_EVENT_MAGIC1 = 0xe9de13d7u,
  QUARANTINE_EVENT_MAGIC2 = 0x3830c642u,
  QUARANTINE_EVENT_MAGIC1_FREED = 0x1621ec28u,
  QUARANTINE_EVENT_MAGIC2_FREED = 0xc7cf39bdu,
};

struct quarantine_t {
  uint32_t magic1;
  std::string top;  // with a trailing slash
  uint64_t quota;
  std::atomic<uint64_t> usage;
  mutex_shared_t *lock;
  uint32_t magic2;
};

struct quarantine_event_t {
  uint32_t magic1;
  quarantine_t *manager;  // not owned
  std::string directory_name;
  std::string event_name;
  uint32_t entry_count;
  uint64_t bytes;
  std::string directory;  // top + directory name; empty until made
  uint32_t magic2;
};

error_stack_t *rs_quarantine_manager_create(log_t *log, const char *top, uint64_t quota,
                                            quarantine_t **out);
void rs_quarantine_manager_destroy(quarantine_t *manager);
uint64_t rs_quarantine_usage(const quarantine_t *manager);
error_stack_t *rs_quarantine_open(quarantine_t *manager, log_t *log, const char *event_name,
                                  quarantine_event_t **out);
error_stack_t *rs_quarantine_attach(quarantine_event_t *event, log_t *log, const char *text,
                                    const void *data, uint64_t size);
error_stack_t *rs_quarantine_preserve(quarantine_event_t *event, log_t *log, const char *text,
                                      const char *path);
error_stack_t *rs_quarantine_close(quarantine_event_t *event, log_t *log, uint64_t *bytes);
// Quota accounting of an event: reserve fails with 50007 past the quota.
error_stack_t *rs_quarantine_reserve(quarantine_event_t *event, uint64_t size);
void rs_quarantine_release(quarantine_event_t *event, uint64_t size);
// The event directory's name for a program, process, local time and retry.
std::string rs_quarantine_directory_name(const char *program, unsigned long pid, int year,
                                         int month, int day, int hour, int minute, int second,
                                         unsigned microseconds, unsigned long retry);
void rs_quarantine_check(const quarantine_event_t *event);
void rs_quarantine_manager_check(const quarantine_t *manager);
