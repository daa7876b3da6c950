// Poll sets: one system poll over many sockets. The entry records and the
// system's poll records are kept in two arrays in the same order, so the
// poll records can be handed to poll as they are.
#include "lib_quillon_c/net/rs_poll_set.h"

#include <poll.h>

#include <cerrno>
#include <climits>

#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_sock_sys.h"

namespace {

// RS_FAIL may return, so each failed check also yields false and the caller stops before it uses
// the set. The two marks are the record's first and last members, so damage from either end can
// show.
bool usable(const rs_socket_poll_t *set) {
  if (set == nullptr) {
    RS_FAIL("Socket poll object is NULL");
    return false;
  }
  if (set->magic1 != RS_SOCKET_POLL_MAGIC1) {
    RS_FAIL("Invalid socket_poll magic number 1");
    return false;
  }
  if (set->magic2 != RS_SOCKET_POLL_MAGIC2) {
    RS_FAIL("Invalid socket_poll magic number 2");
    return false;
  }
  return true;
}

// Counted on entries alone; polls has the same length because add and remove change both arrays.
uint64_t count(const rs_socket_poll_t *set) { return array_count(set->entries); }

rs_socket_poll_entry_t *entry_at(const rs_socket_poll_t *set, uint64_t i) {
  return *(rs_socket_poll_entry_t **)array_get(set->entries, i);
}

// The record lies inside the array, so the pointer must not be kept across an add or remove.
pollfd *poll_at(const rs_socket_poll_t *set, uint64_t i) { return (pollfd *)array_get(set->polls, i); }

// Index of the socket's entry, or -1.
int64_t find(const rs_socket_poll_t *set, const rs_socket_t *socket) {
  // Linear search by socket address; add refuses duplicates, so the first hit is the only one.
  for (uint64_t i = 0; i < count(set); ++i)
    if (entry_at(set, i)->socket == socket) return (int64_t)i;
  return -1;
}

short poll_events(uint32_t operations) {
  // Interest 3 gives POLLIN | POLLOUT. Interest 0 gives 0, for which poll still reports errors and
  // hang-ups.
  short events = 0;
  if (operations & RS_SOCKET_POLL_READ) events |= POLLIN;
  if (operations & RS_SOCKET_POLL_WRITE) events |= POLLOUT;
  return events;
}

// The entry of a socket whose interest is to change, or null (asserted).
rs_socket_poll_entry_t *interest_entry(rs_socket_poll_t *set, rs_socket_t *socket,
                                       uint32_t operations, int64_t *index) {
  if (!usable(set)) return nullptr;
  // The two legal bits add up to 3, so one comparison catches unknown bits: 4 is refused. 0 passes
  // and changes nothing.
  if (operations > (RS_SOCKET_POLL_READ | RS_SOCKET_POLL_WRITE)) {
    RS_FAIL("Illegal poll operation(s)");
    return nullptr;
  }
  *index = find(set, socket);
  if (*index < 0) {
    RS_FAIL("Socket not found in socket_poll object");
    return nullptr;
  }
  return entry_at(set, (uint64_t)*index);
}

void set_interest(rs_socket_poll_t *set, int64_t index, rs_socket_poll_entry_t *entry,
                  uint32_t operations) {
  // The interest is held twice: operations is what later enable and disable calls build on, events
  // is what poll reads. Both must change together.
  entry->operations = operations;
  poll_at(set, (uint64_t)index)->events = poll_events(operations);
}

}  // namespace

void rs_socket_poll_check(const rs_socket_poll_t *set) { (void)usable(set); }

rs_socket_poll_t *rs_socket_poll_create(void) {
  rs_socket_poll_t *set = (rs_socket_poll_t *)mem_alloc(sizeof *set);
  set->magic1 = RS_SOCKET_POLL_MAGIC1;
  set->entries = array_new(sizeof(rs_socket_poll_entry_t *));
  set->polls = array_new(sizeof(pollfd));
  set->magic2 = RS_SOCKET_POLL_MAGIC2;
  return set;
}

// Entries go from the last to the first, so no remaining slot has to move up. The sockets
// themselves are left to the caller.
void rs_socket_poll_destroy(rs_socket_poll_t *set) {
  if (!usable(set)) return;
  while (count(set) > 0) rs_socket_poll_remove(set, entry_at(set, count(set) - 1)->socket);
  array_free(set->entries);
  array_free(set->polls);
  set->magic1 = RS_SOCKET_POLL_MAGIC1_DEAD;
  set->magic2 = RS_SOCKET_POLL_MAGIC2_DEAD;
  mem_free(set);
}

void rs_socket_poll_add(rs_socket_poll_t *set, rs_socket_t *socket, void *user_data) {
  if (!usable(set)) return;
  rs_socket_check(socket);
  // A second add keeps the first user value and interest.
  if (find(set, socket) >= 0) return;
  rs_socket_poll_entry_t *entry = (rs_socket_poll_entry_t *)mem_alloc(sizeof *entry);
  entry->magic1 = RS_SOCKET_POLL_ENTRY_MAGIC1;
  entry->socket = socket;
  entry->operations = 0;
  entry->user_data = user_data;
  entry->magic2 = RS_SOCKET_POLL_ENTRY_MAGIC2;
  array_append(set->entries, &entry);
  // The braces zero events and revents, so rs_socket_poll_next passes over a new socket until a
  // wait has filled its record.
  pollfd p{};  // by member: the descriptor's type differs between platforms
  // The descriptor is read once, here; a socket that gets another descriptor has to be removed and
  // added again.
  p.fd = rs_socket_descriptor(socket);
  array_append(set->polls, &p);
}

void rs_socket_poll_remove(rs_socket_poll_t *set, rs_socket_t *socket) {
  if (!usable(set)) return;
  int64_t i = find(set, socket);
  if (i < 0) return;
  rs_socket_poll_entry_t *entry = entry_at(set, (uint64_t)i);
  entry->magic1 = RS_SOCKET_POLL_ENTRY_MAGIC1_DEAD;
  entry->magic2 = RS_SOCKET_POLL_ENTRY_MAGIC2_DEAD;
  mem_free(entry);
  // The same index leaves both arrays; dropping it from one alone would pair later sockets with
  // the wrong poll records.
  array_remove(set->entries, (uint64_t)i);
  array_remove(set->polls, (uint64_t)i);
}

void rs_socket_poll_enable(rs_socket_poll_t *set, rs_socket_t *socket, uint32_t operations) {
  int64_t i;
  rs_socket_poll_entry_t *entry = interest_entry(set, socket, operations, &i);
  // Bits are added to those already set: interest 1 with operation 2 gives 3.
  if (entry != nullptr) set_interest(set, i, entry, entry->operations | operations);
}

void rs_socket_poll_disable(rs_socket_poll_t *set, rs_socket_t *socket, uint32_t operations) {
  int64_t i;
  rs_socket_poll_entry_t *entry = interest_entry(set, socket, operations, &i);
  // Bits that are not named stay: interest 3 without operation 1 gives 2.
  if (entry != nullptr) set_interest(set, i, entry, entry->operations & ~operations);
}

error_stack_t *rs_socket_poll_wait(rs_socket_poll_t *set, int64_t timeout_ms, bool *any) {
  RS_ASSERT(any != nullptr, "p_available cannot be NULL.");
  if (!usable(set) || any == nullptr) return es_new(ES_CODE_EINVAL, "Error polling sockets.");
  *any = false;
  uint64_t n = count(set);
  // Results of the last wait are dropped first; if poll failed and left them, rs_socket_poll_next
  // would hand out old events.
  for (uint64_t i = 0; i < n; ++i) poll_at(set, i)->revents = 0;
  if (n == 0) {
    // With a negative time-out an empty set returns at once, since no event could end the wait.
    if (timeout_ms > 0) ms_pause_ms(timeout_ms);
    return nullptr;
  }
  uint64_t start = datetime_now_us();
  // A signal cuts the wait short: wait again for what is left of it.
  int rc = rs_eintr_retry([&] {
    int wait = -1;
    // Worked out anew for each try: of 500 ms with 120 ms gone, 380 are left, and once the time is
    // used up 0 makes poll just look. A negative time-out keeps -1, and INT_MAX caps the value
    // because poll takes an int.
    if (timeout_ms >= 0) {
      int64_t left = timeout_ms - (int64_t)((datetime_now_us() - start) / 1000);
      wait = left < 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
    }
    return rs_sock_poll((pollfd *)array_data(set->polls), (nfds_t)n, wait);
  });
  if (rc < 0) {
    int number = rs_sock_error();
    return es_new(rs_errno_to_code(number), "%s.", rs_errno_text(number));
  }
  *any = rc > 0;
  return nullptr;
}

bool rs_socket_poll_next(rs_socket_poll_t *set, rs_socket_t **socket, uint32_t *events,
                         void **user_data) {
  if (!usable(set)) return false;
  // Each call scans from the first socket; progress comes from clearing revents below, so removing
  // a socket between calls does not lose the events of the others.
  for (uint64_t i = 0; i < count(set); ++i) {
    pollfd *p = poll_at(set, i);
    if (p->revents == 0) continue;
    uint32_t mapped = 0;
    if (p->revents & POLLIN) mapped |= RS_SOCKET_POLL_READABLE;
    if (p->revents & POLLOUT) mapped |= RS_SOCKET_POLL_WRITABLE;
    // POLLHUP is not mapped, but together with POLLIN the socket is still reported as readable, so
    // that its remaining data can be fetched.
    if (p->revents & (POLLERR | POLLNVAL)) mapped |= RS_SOCKET_POLL_ERROR;
    p->revents = 0;
    if (mapped == 0) continue;  // a hang-up alone
    rs_socket_poll_entry_t *entry = entry_at(set, i);
    if (socket != nullptr) *socket = entry->socket;
    if (events != nullptr) *events = mapped;
    if (user_data != nullptr) *user_data = entry->user_data;
    return true;
  }
  return false;
}
