// server_thread: the generic server's threaded mode. Every accepted client
// runs in a thread of its own ("server_thread"); one cleaner thread
// ("server_cleaner") closes finished connections and joins their threads.
//
// Callers may rely on: the stream handed to server_thread_launch belongs
// to the object from then on (closed by the cleaner, not by the client's
// thread); the active count rises when a client's thread starts running;
// server_thread_destroy returns only after every client has ended, giving
// each a deadline of the hard time-out when termination was requested.
#pragma once

#include <cstdint>
#include <vector>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/rs_mutex.h"

struct client_server_t;
struct log_t;
struct server_t;
struct thread_t;

enum : uint32_t {
  SERVER_THREAD_MAGIC1 = 0x8F485B72u,
  SERVER_THREAD_MAGIC2 = 0x9AB6647Du,
  SERVER_THREAD_MAGIC1_DEAD = 0x70B7A48Du,
  SERVER_THREAD_MAGIC2_DEAD = 0x65499B82u,
  SERVER_THREAD_ARG_MAGIC1 = 0x4D7FD19Au,
  SERVER_THREAD_ARG_MAGIC2 = 0xBAA23845u,
  SERVER_THREAD_ARG_MAGIC1_DEAD = 0xB2802E65u,
  SERVER_THREAD_ARG_MAGIC2_DEAD = 0x455DC7BAu,
};

typedef void (*server_connection_fn)(server_t *server, client_server_t *cs, log_t *log);

struct server_thread_t;

struct server_thread_arg_t {
  uint32_t magic1;
  server_thread_t *owner;
  thread_t *thread;
  server_connection_fn connection;
  client_server_t *cs;
  uint32_t magic2;
};

struct server_thread_t {
  uint32_t magic1;
  std::vector<server_thread_arg_t *> *active;
  std::vector<server_thread_arg_t *> *finished;
  mutex_t mutex;
  uint64_t clients;  // client number counter
  condition_t condition;
  log_t *log;
  uint32_t active_count;
  thread_t *cleaner;
  uint64_t hard_timeout_s;
  server_t *server;
  uint8_t finishing;
  uint32_t launched;  // records handed out and not yet cleaned
  uint32_t magic2;
};

server_thread_t *server_thread_new(log_t *log, uint64_t hard_timeout_s, server_t *server);
void server_thread_launch(server_thread_t *st, client_server_t *cs, server_connection_fn fn);
uint32_t server_thread_count(server_thread_t *st);
uint32_t server_thread_active_records(server_thread_t *st);
void server_thread_destroy(server_thread_t *st);
// The next client number after n (the largest value wraps to 1).
uint64_t server_thread_next_number(uint64_t n);
