// Server client threads and their cleaner.
#include "lib_quillon_c/net/server_thread.h"

#include <cinttypes>
#include <algorithm>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/server.h"
#include "lib_quillon_c/text/rope.h"

namespace {

// Serves each client in a thread of its own and leaves the clearing up to one cleaner thread.
// server_thread_launch makes a record and starts the thread, which numbers itself, joins the
// active list, runs the connection function and moves its record to the finished list. The cleaner
// takes records from there, closes the stream, joins the thread and frees the record. One mutex
// guards both lists and the counters, and its condition wakes the cleaner. server_thread_destroy
// sets the finishing flag and waits until the cleaner has cleared every launched thread.
bool ok(const server_thread_t *st) {
  if (st == nullptr) {
    RS_FAIL("NULL server thread!");
    return false;
  }
  if (st->magic1 != SERVER_THREAD_MAGIC1) {
    RS_FAIL("Server thread MAG1");
    return false;
  }
  if (st->magic2 != SERVER_THREAD_MAGIC2) {
    RS_FAIL("Server thread MAG2");
    return false;
  }
  if (st->cleaner == nullptr) RS_FAIL("Null cleaner thread.");
  return true;
}

// The number and the write error are fetched before cs_close, as cs is not used after it. The
// error belongs to this function, which frees it.
void close_stream(log_t *log, client_server_t *cs) {
  uint64_t id = cs_get_id(cs);
  error_stack_t *e = cs_write_error(cs);
  cs_close(cs);
  // cs_close reports nothing itself; a stored write error tells of a
  // connection that did not end cleanly.
  if (e != nullptr && log != nullptr)
    log_printf_errstack(log, LOG_LEVEL_SEVERE, e, nullptr, nullptr, 0,
                        "[%" PRIu64 "] Error closing connection to client (cs_destroy).", (uint64_t)id);
  es_free(e);
}

void free_arg(server_thread_arg_t *a) {
  a->magic1 = SERVER_THREAD_ARG_MAGIC1_DEAD;
  a->magic2 = SERVER_THREAD_ARG_MAGIC2_DEAD;
  delete a;
}

void client_body(void *argument) {
  server_thread_arg_t *a = (server_thread_arg_t *)argument;
  server_thread_t *st = a->owner;
  RS_ASSERT(st->server != nullptr, "NULL server!");
  RS_ASSERT(a->connection != nullptr, "NULL connection function!");
  RS_ASSERT(a->cs != nullptr, "NULL client/server!");
  rope_t *peer = cs_peer_text(a->cs);
  rs_mutex_lock(&st->mutex);
  // The count goes up here but down only in the cleaner after the join, so it can exceed the
  // length of the active list.
  st->active_count++;
  st->clients = server_thread_next_number(st->clients);
  uint64_t number = st->clients;
  cs_set_id(a->cs, number);
  log_t *log = st->log != nullptr ? log_child_new(st->log, "[%" PRIu64 "]", (uint64_t)number) : nullptr;
  if (log != nullptr)
    log_printf(log, LOG_LEVEL_INFORMATION, nullptr, nullptr, 0, "(%s) connected.", rope_str(peer));
  st->active->push_back(a);
  rs_mutex_unlock(&st->mutex);
  // The mutex is free during the connection, so other clients can start and end, and
  // server_thread_destroy can reach this one to set its deadline.
  a->connection(st->server, a->cs, log);
  rs_mutex_lock(&st->mutex);
  auto at = std::find(st->active->begin(), st->active->end(), a);
  if (at == st->active->end()) {
    RS_FAIL("Terminating thread not found!");
  } else {
    st->active->erase(at);
    // This hands the record to the cleaner, which may close a->cs as soon as the mutex is
    // released. Only the peer text and the child log, both this thread's own, are used after that.
    st->finished->push_back(a);
  }
  condition_broadcast(&st->condition);
  rs_mutex_unlock(&st->mutex);
  rope_destroy(peer);
  if (log != nullptr) log_child_destroy(log);
}

void cleaner_body(void *argument) {
  server_thread_t *st = (server_thread_t *)argument;
  rs_mutex_lock(&st->mutex);
  for (;;) {
    // The exit test uses launched, not active_count: a thread that has started but not yet taken
    // the mutex is missing from active_count.
    while (st->finished->empty() && !(st->finishing && st->launched == 0))
      condition_wait(&st->condition);
    while (!st->finished->empty()) {
      server_thread_arg_t *a = st->finished->front();
      st->finished->erase(st->finished->begin());
      // Closing and joining can take time, so other clients must not wait for the mutex meanwhile.
      // The record is already off the list, and the cleaner alone holds it.
      rs_mutex_unlock(&st->mutex);
      close_stream(st->log, a->cs);
      rs_thread_join(a->thread);
      rs_mutex_lock(&st->mutex);
      if (st->active_count == 0) RS_FAIL("Active thread count is 0.");
      else st->active_count--;
      st->launched--;
      free_arg(a);
    }
    if (st->finishing && st->launched == 0) break;
  }
  if (!st->finished->empty()) RS_FAIL("Terminated thread array not empty!");
  if (st->active_count != 0) RS_FAIL("Active threads.");
  rs_mutex_unlock(&st->mutex);
}

}  // namespace

// Client numbers skip 0 on wrapping: UINT64_MAX is followed by 1.
uint64_t server_thread_next_number(uint64_t n) { return n == UINT64_MAX ? 1 : n + 1; }

server_thread_t *server_thread_new(log_t *log, uint64_t hard_timeout_s, server_t *server) {
  server_thread_t *st = new server_thread_t();
  if (!rs_mutex_init(&st->mutex, "server thread mutex", 0) ||
      !condition_init(&st->condition, &st->mutex)) {
    delete st;
    return nullptr;
  }
  st->magic1 = SERVER_THREAD_MAGIC1;
  st->magic2 = SERVER_THREAD_MAGIC2;
  st->active = new std::vector<server_thread_arg_t *>();
  st->finished = new std::vector<server_thread_arg_t *>();
  st->log = log;
  st->hard_timeout_s = hard_timeout_s;
  st->server = server;
  // The cleaner starts last because it uses the mutex and the lists at once.
  st->cleaner = rs_thread_create(cleaner_body, st, "server_cleaner");
  if (st->cleaner == nullptr) {
    condition_finalise(&st->condition);
    rs_mutex_finalise(&st->mutex);
    delete st->active;
    delete st->finished;
    delete st;
    return nullptr;
  }
  return st;
}

// Past the two checks the stream is taken over: the cleaner closes it when the client ends, or
// this function does when no thread could be started.
void server_thread_launch(server_thread_t *st, client_server_t *cs, server_connection_fn fn) {
  if (!ok(st)) return;
  if (cs == nullptr) {
    RS_FAIL("NULL client/server!");
    return;
  }
  server_thread_arg_t *a = new server_thread_arg_t();
  a->magic1 = SERVER_THREAD_ARG_MAGIC1;
  a->magic2 = SERVER_THREAD_ARG_MAGIC2;
  a->owner = st;
  a->connection = fn;
  a->cs = cs;
  // client_body needs this mutex before it can register, so a->thread and launched are set before
  // the cleaner can meet the record.
  rs_mutex_lock(&st->mutex);
  a->thread = rs_thread_create(client_body, a, "server_thread");
  // Read under the mutex: past it a short client may have ended and the
  // cleaner freed a.
  const bool started = a->thread != nullptr;
  if (started) st->launched++;
  rs_mutex_unlock(&st->mutex);
  if (!started) {
    if (st->log != nullptr)
      log_printf(st->log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__,
                 "Error closing TCP inbound connection (master %s).", "server");
    cs_close(cs);
    free_arg(a);
  }
}

// With three clients running and one finished but not yet joined this gives 4, while
// server_thread_active_records gives 3.
uint32_t server_thread_count(server_thread_t *st) {
  if (!ok(st)) return 0;
  rs_mutex_lock(&st->mutex);
  uint32_t n = st->active_count;
  rs_mutex_unlock(&st->mutex);
  return n;
}

uint32_t server_thread_active_records(server_thread_t *st) {
  if (!ok(st)) return 0;
  rs_mutex_lock(&st->mutex);
  uint32_t n = (uint32_t)st->active->size();
  rs_mutex_unlock(&st->mutex);
  return n;
}

// Blocks until the last client has ended. With no termination in force no deadline is set, and the
// clients finish in their own time.
void server_thread_destroy(server_thread_t *st) {
  if (!ok(st)) return;
  if (st->cleaner == nullptr) {
    RS_FAIL("No thread cleaner!");
    return;
  }
  rs_mutex_lock(&st->mutex);
  st->finishing = 1;
  int stop = st->server != nullptr ? server_termination(st->server)
             : ms_hard_terminating()  ? MS_SEVERITY_HARD
             : ms_terminating()       ? MS_SEVERITY_SOFT
                                      : 0;
  // Holding the mutex keeps each a->cs open here, since a record must leave the active list before
  // the cleaner closes its stream.
  if (stop != 0)
    for (server_thread_arg_t *a : *st->active) {
      if (st->log != nullptr)
        log_printf(st->log, LOG_LEVEL_WARNING, nullptr, nullptr, 0, "Terminating client.");
      // A hard request ends the clients at once, a soft one gives them the
      // hard time-out to finish.
      cs_set_deadline(a->cs, stop == MS_SEVERITY_HARD ? 1 : (uint32_t)st->hard_timeout_s);
    }
  // Without this wake-up an idle cleaner would never notice the finishing flag, and the join below
  // would not return.
  condition_broadcast(&st->condition);
  rs_mutex_unlock(&st->mutex);
  // The lists, condition and mutex may go only after this join, as the cleaner uses them to its
  // end.
  rs_thread_join(st->cleaner);
  delete st->active;
  delete st->finished;
  condition_finalise(&st->condition);
  rs_mutex_finalise(&st->mutex);
  st->magic1 = SERVER_THREAD_MAGIC1_DEAD;
  st->magic2 = SERVER_THREAD_MAGIC2_DEAD;
  delete st;
}
