// rs_poll_set: waiting on many sockets at once (a poll set).
//
// Each socket is added once with a user value and then given read and/or
// write interest. rs_socket_poll_wait polls every descriptor with a time-out
// in milliseconds; rs_socket_poll_next then hands out, one socket at a time,
// what arrived: readable, writable, or error (an error or invalid
// descriptor). A socket with only a hang-up is skipped. The set does not own
// its sockets. Misuse is an assertion. One thread at a time; nothing is
// locked.
#pragma once

#include <cstdint>

struct array_t;
struct error_stack_t;
struct rs_socket_t;

enum : uint32_t {
  RS_SOCKET_POLL_MAGIC1 = 0x01D63791u,
  RS_SOCKET_POLL_MAGIC1_DEAD = 0xFE29C86Eu,
  RS_SOCKET_POLL_MAGIC2 = 0x03A912EFu,
  RS_SOCKET_POLL_MAGIC2_DEAD = 0xFC56ED10u,
  RS_SOCKET_POLL_ENTRY_MAGIC1 = 0x0116DBDAu,
  RS_SOCKET_POLL_ENTRY_MAGIC1_DEAD = 0xFEE92425u,
  RS_SOCKET_POLL_ENTRY_MAGIC2 = 0x023ACB7Bu,
  RS_SOCKET_POLL_ENTRY_MAGIC2_DEAD = 0xFDC53484u,
};

// Operations (interest) and reported events.
enum : uint32_t {
  RS_SOCKET_POLL_READ = 1,
  RS_SOCKET_POLL_WRITE = 2,
  RS_SOCKET_POLL_READABLE = 1,
  RS_SOCKET_POLL_WRITABLE = 2,
  RS_SOCKET_POLL_ERROR = 4,
};

struct rs_socket_poll_entry_t {
  uint32_t magic1;
  rs_socket_t *socket;
  uint32_t operations;
  void *user_data;
  uint32_t magic2;
};

struct rs_socket_poll_t {
  uint32_t magic1;
  array_t *entries;  // rs_socket_poll_entry_t *, one per socket
  array_t *polls;    // the system's poll records, same order as entries
  uint32_t magic2;
};

void rs_socket_poll_check(const rs_socket_poll_t *set);

rs_socket_poll_t *rs_socket_poll_create(void);
void rs_socket_poll_destroy(rs_socket_poll_t *set);

// Adds the socket with no interest (nothing when it is present already).
void rs_socket_poll_add(rs_socket_poll_t *set, rs_socket_t *socket, void *user_data);
// Removes the socket (nothing when it is absent).
void rs_socket_poll_remove(rs_socket_poll_t *set, rs_socket_t *socket);
// Add or take away read (1) and write (2) interest of a present socket.
void rs_socket_poll_enable(rs_socket_poll_t *set, rs_socket_t *socket, uint32_t operations);
void rs_socket_poll_disable(rs_socket_poll_t *set, rs_socket_t *socket, uint32_t operations);

// Polls for at most timeout_ms milliseconds (negative: no limit); *any tells
// whether some socket has events. An empty set sleeps for the time-out.
error_stack_t *rs_socket_poll_wait(rs_socket_poll_t *set, int64_t timeout_ms, bool *any);
// The next socket with events since the last wait; false when none is left.
bool rs_socket_poll_next(rs_socket_poll_t *set, rs_socket_t **socket, uint32_t *events,
                         void **user_data);
