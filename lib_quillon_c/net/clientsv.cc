// Client/server stream over a multi-link socket: the read buffer, the write
// loop with its no-progress time-out, the sticky errors with the peer in
// their texts, the termination deadline and the text-protocol streams.
#include "lib_quillon_c/net/clientsv.h"

#include <cinttypes>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/net/rs_network_log.h"
#include "lib_quillon_c/net/rs_sock_sys.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"

namespace {

// Bytes come in through raw_read, which waits on the socket in short polls; cs_fill puts them in
// the read buffer or straight into the caller's memory, and cs_read, cs_read_timeout and the input
// stream's callback build on it. Bytes go out through cs_write, which hands them to the socket
// without a buffer of its own. Failures are kept in two slots, read_error and write_error, and
// once either is set the stream callbacks stop moving data. The deadline is shared by both
// directions and is checked between socket operations, so a waiting read or a stalled write
// notices it. A stream owns its socket and addresses from cs_new until cs_close.
constexpr uint32_t kConnectFlags = RS_SOCKET_NODELAY | RS_SOCKET_KEEPALIVE | RS_SOCKET_NONBLOCK;
constexpr uint32_t kAcceptFlags = RS_SOCKET_NONBLOCK;
constexpr int32_t kInterrupted = EINTR;  // code of an accept cut short by a signal

// Guards the entry points: a null pointer or a wrong mark is reported through RS_FAIL and gives
// false, and the caller then falls back to a neutral result such as 0, null or -1.
bool usable(const client_server_t *cs) {
  if (cs == nullptr) {
    RS_FAIL("NULL.");
    return false;
  }
  if (cs->magic1 != CS_MAGIC1) {
    RS_FAIL("Magic1.");
    return false;
  }
  if (cs->magic2 != CS_MAGIC2) {
    RS_FAIL("Magic2.");
    return false;
  }
  return true;
}

// The network log, when the creator gave a log at all.
#define CS_TRACE(cs, level, ...)                                                      \
  do {                                                                                \
    if ((cs)->log != nullptr) rs_network_log_printf((cs)->log, (level), __VA_ARGS__); \
  } while (0)

// Takes ownership of error and frees what the slot held. The new error must therefore not be the
// one already in the slot.
void replace_error(error_stack_t **slot, error_stack_t *error) {
  es_free(*slot);
  *slot = error;
}

// The peer text for a message; the rope's text is copied into the stack, so
// the rope ends here.
struct peer_text {
  // cs_peer_text returns a rope even for an unusable stream, so there is always one to destroy.
  // The pointer from str() is good only while this object lives.
  explicit peer_text(const client_server_t *cs) : rope(cs_peer_text(cs)) {}
  ~peer_text() { rope_destroy(rope); }
  const char *str() const { return rope_str(rope); }
  rope_t *rope;
};

// Numeric address and port of one end of a socket, as network address.
error_stack_t *end_of(rs_socket_addr_t *socket_addr, rs_net_addr_t **address, uint16_t *port) {
  *address = nullptr;
  *port = 0;
  if (socket_addr == nullptr) return es_new(ES_CODE_COMMUNICATION, "Socket has no address.");
  rope_t *host = rope_create_str("");
  error_stack_t *error = rs_socket_addr_get_host(socket_addr, host);
  if (error == nullptr) error = rs_net_addr_resolve(rope_str(host), 0, false, address);
  rope_destroy(host);
  if (error == nullptr) error = rs_socket_addr_get_port(socket_addr, port);
  // The host may have resolved before the port query failed, so the address is released here and
  // the caller gets either a complete end or a null address.
  if (error != nullptr) {
    rs_net_addr_free(*address);
    *address = nullptr;
  }
  return error;
}

// Both ends of a connected socket; on failure nothing is kept.
error_stack_t *ends_of(multi_link_socket_t *ml, rs_net_addr_t **local, uint16_t *local_port,
                       rs_net_addr_t **remote, uint16_t *remote_port) {
  error_stack_t *error = end_of(rs_multilink_local_addr(ml), local, local_port);
  if (error != nullptr) return error;
  error = end_of(rs_multilink_remote_addr(ml), remote, remote_port);
  // The local end was already obtained when the remote one failed; freeing it here means the
  // caller has nothing to clean up on an error.
  if (error != nullptr) {
    rs_net_addr_free(*local);
    *local = nullptr;
  }
  return error;
}

// A stream over a connected socket with both ends' addresses; the socket is
// destroyed when they cannot be had.
error_stack_t *stream_over(multi_link_socket_t *ml, uint64_t write_timeout_ms, log_t *log,
                           client_server_t **cs) {
  rs_net_addr_t *local = nullptr, *remote = nullptr;
  uint16_t local_port = 0, remote_port = 0;
  error_stack_t *error = ends_of(ml, &local, &local_port, &remote, &remote_port);
  // The socket belongs to this function from the call on: it is destroyed here on failure, and
  // otherwise passes to the stream, which destroys it in cs_close.
  if (error != nullptr) {
    rs_multilink_destroy(ml);
    return error;
  }
  *cs = cs_new(ml, local, local_port, remote, remote_port, write_timeout_ms, log);
  return nullptr;
}

// Moves up to n buffered bytes into buffer; returns how many.
int64_t take_buffered(client_server_t *cs, unsigned char *buffer, int64_t n) {
  uint64_t have = cs_read_buffered(cs);
  // The cast needs n to be non-negative, which cs_fill and cs_read_timeout check first. With
  // offset 10, fill 100 and n 40, 90 bytes are available, 40 are copied and the offset becomes 50.
  uint64_t take = (uint64_t)n < have ? (uint64_t)n : have;
  if (take == 0) return 0;
  memcpy(buffer, cs->read_buffer + cs->read_offset, take);
  cs->read_offset += take;
  // A drained buffer goes back to offset 0, so it counts as empty and the next refill starts at
  // its beginning.
  if (cs->read_offset == cs->read_fill) cs->read_offset = cs->read_fill = 0;
  return (int64_t)take;
}

// Stores a failed poll as the read error.
void poll_failed(client_server_t *cs, error_stack_t *error) {
  // The cause goes into the slot first and cs_set_error then adds the peer on top. In the other
  // order, the replacement would free the text with the peer.
  replace_error(&cs->read_error, error);
  cs_set_error(cs, CS_ERROR_READ);
}

// One write attempt through the socket; false when the socket layer failed
// (stored as the write error).
bool raw_write(client_server_t *cs, const void *data, int64_t n, int64_t *written,
               int *error_number) {
  // The error number is cleared before the write and fetched right after it, before any
  // error-stack call, so that it belongs to this attempt. A true result does not mean that bytes
  // were sent: written may still hold a not-ready or failure code, which cs_write sorts out.
  rs_sock_set_error(0);
  error_stack_t *error = rs_multilink_write(cs->socket, data, n, written);
  *error_number = rs_sock_error();
  if (error == nullptr) return true;
  replace_error(&cs->write_error, error);
  cs_set_error(cs, CS_ERROR_WRITE);
  return false;
}

// Shared body of the client and server handshakes. Apart from an unusable stream, each failure
// leaves with the communication code and the peer's text added; the error is returned and not
// stored in the stream.
error_stack_t *secure(client_server_t *cs, security_credentials_t *credentials, bool client) {
  if (!usable(cs)) return es_new(ES_CODE_EINVAL, "Invalid client/server stream.");
  RS_ASSERT(cs_write_pending(cs) == 0, "Clientsv write buffer must be empty.");
  error_stack_t *error = nullptr;
  // Buffered bytes were taken off the socket before the handshake. The handshake would never see
  // them, and later reads would deliver them as if they had come over the secured connection.
  if (cs_read_buffered(cs) > 0) {
    error = es_new(ES_CODE_COMMUNICATION, "Clientsv read buffer is not empty.");
  } else {
    // A peer that stalls the handshake is given the connection's time-out.
    rs_secure_socket_set_handshake_limit(cs->write_timeout_ms);
    error = client ? rs_multilink_secure_client(cs->socket, credentials)
                   : rs_multilink_secure_server(cs->socket, credentials);
    // The limit is set by a call that names no socket, so it is put back to 0 on success and
    // failure alike, before the result is looked at.
    rs_secure_socket_set_handshake_limit(0);
    if (error == nullptr) return nullptr;
  }
  peer_text peer(cs);
  es_set_code(error, ES_CODE_COMMUNICATION);
  es_add(error, "Error securing socket: %s.", peer.str());
  return error;
}

// Writes the bytes counted since the context's base as decimal text: with 1500 read and a base of
// 1000, value becomes 500. The value buffer must hold 128 bytes. With a null context or stream it
// is left untouched, and null is still returned.
error_stack_t *observe(void *context, char *value, bool received) {
  cs_observe_context_t *c = (cs_observe_context_t *)context;
  if (c == nullptr) {
    RS_FAIL("NULL observe callback context");
    return nullptr;
  }
  if (c->cs == nullptr) {
    RS_FAIL("NULL cs object");
    return nullptr;
  }
  uint64_t count = received ? c->cs->bytes_read : c->cs->bytes_written;
  snprintf(value, 128, "%" PRIu64, (uint64_t)(count - c->base));
  return nullptr;
}

}  // namespace

namespace {

// The deadline is the one field that the reading and the writing thread of
// a stream both touch (a receive thread reads while the owner writes).
datetime_t deadline_of(const client_server_t *cs) {
  // Relaxed order is enough because the deadline stands alone: a thread needs an untorn value, and
  // no other data is published through it.
  return __atomic_load_n(&cs->deadline, __ATOMIC_RELAXED);
}

void set_deadline(client_server_t *cs, datetime_t deadline) {
  __atomic_store_n(&cs->deadline, deadline, __ATOMIC_RELAXED);
}

// The termination check without its error: starts the grace period once the
// process is asked to terminate; false once the deadline has passed.
bool within_deadline(client_server_t *cs) {
  // The exchange stores the grace period only if the deadline is still 0. When the reading and the
  // writing thread arrive together, the first one sets it and the second leaves it alone, as it
  // does a deadline set by cs_set_deadline in the meantime.
  if (ms_terminating() && deadline_of(cs) == 0) {
    datetime_t none = 0;
    datetime_t grace = datetime_add(datetime_now_packed(), 0, 0, 0, CS_TERMINATE_GRACE_S);
    __atomic_compare_exchange_n(&cs->deadline, &none, grace, false, __ATOMIC_RELAXED,
                                __ATOMIC_RELAXED);
    return true;
  }
  datetime_t deadline = deadline_of(cs);
  // A deadline of 0 means none. The exact moment of the deadline still counts as within it.
  return deadline == 0 || datetime_now_packed() <= deadline;
}

// The format must contain a single %s; the fixed text takes the place that the peer has in other
// messages, as in "Error reading network socket: connection terminated."
error_stack_t *terminated(const char *format) {
  return es_new(ES_CODE_COMMUNICATION, format, "connection terminated");
}

}  // namespace

// Only reports a bad stream through RS_FAIL; the result is dropped, so the caller learns nothing
// from the return.
void cs_check(const client_server_t *cs) { usable(cs); }

// Takes over the socket and both addresses, which cs_close releases. The log stays the caller's,
// as the stream works with a child of it. Fields not assigned here, such as the error slots, the
// counters and the read time-out, rely on the zeroed allocation.
client_server_t *cs_new(multi_link_socket_t *socket, rs_net_addr_t *local_addr, uint16_t local_port,
                        rs_net_addr_t *remote_addr, uint16_t remote_port, uint64_t write_timeout_ms,
                        log_t *log) {
  client_server_t *cs = (client_server_t *)mem_calloc(sizeof(client_server_t));
  cs->magic1 = CS_MAGIC1;
  cs->id = 0;
  cs->socket = socket;
  cs->local_addr = local_addr;
  cs->local_port = local_port;
  cs->remote_addr = remote_addr;
  cs->remote_port = remote_port;
  cs->write_timeout_ms = write_timeout_ms;
  cs->deadline = 0;
  cs->read_buffer = (unsigned char *)mem_alloc(CS_READ_BUFFER_SIZE);
  cs->log = log != nullptr ? log_child_new(log, "{CS}") : nullptr;
  // Both marks are in place before the streams receive the pointer, because their callbacks check
  // the marks.
  cs->magic2 = CS_MAGIC2;
  cs->input = is_new();
  is_att(cs->input, cs, cs_stream_reader, -1);
  cs->output = os_new();
  os_att(cs->output, cs, cs_stream_write, cs_stream_flush);
  return cs;
}

error_stack_t *cs_connect(const char *host, uint32_t port, uint64_t write_timeout_ms,
                          uint64_t unused, log_t *log, rs_sml_t *sml,
                          const hash_table_t *socket_options, client_server_t **cs) {
  (void)unused;
  *cs = nullptr;
  multi_link_socket_t *ml = nullptr;
  error_stack_t *error =
      rs_multilink_connect(host, port, 0, kConnectFlags, sml, socket_options, &ml);
  if (error != nullptr) return error;
  // A null socket without an error is turned into an error here, since stream_over works on the
  // socket without checking it.
  if (ml == nullptr) {
    RS_FAIL("No error, but NULL socket!");
    return es_new(ES_CODE_COMMUNICATION, "No error, but NULL socket!");
  }
  // Both ends come from the connected socket: the remote one is the address
  // actually reached (a host may resolve to several), and nothing is looked
  // up again once the connection stands.
  return stream_over(ml, write_timeout_ms, log, cs);
}

error_stack_t *cs_accept(multi_link_socket_t *listener, uint64_t write_timeout_ms, log_t *log,
                         client_server_t **cs) {
  *cs = nullptr;
  multi_link_socket_t *ml = nullptr;
  error_stack_t *error = nullptr;
  // A signal that interrupts the accept is no failure: its error is freed and the accept repeated.
  // Any other error goes to the caller with *cs still null.
  for (;;) {
    error = rs_multilink_accept(listener, 0, kAcceptFlags, &ml);
    if (error == nullptr || es_get_code(error) != kInterrupted) break;
    es_free(error);
  }
  if (error != nullptr) return error;
  return stream_over(ml, write_timeout_ms, log, cs);
}

// Flushes, then releases everything the stream owns. It always returns null, so that a caller can
// overwrite its own pointer with the result.
client_server_t *cs_close(client_server_t *cs) {
  if (!usable(cs)) return nullptr;
  // Flushing comes first, while the socket, the buffers and the error slots still exist, because
  // the output stream writes through this object.
  os_flush(cs->output);
  bool deadline_passed = deadline_of(cs) != 0 && datetime_now_packed() > deadline_of(cs);
  // Decided after the flush, since the flush itself can fail and set write_error.
  if (deadline_passed || cs->write_error != nullptr) rs_multilink_kill(cs->socket);
  rs_net_addr_free(cs->local_addr);
  rs_net_addr_free(cs->remote_addr);
  is_free(cs->input);
  os_free(cs->output);
  es_free(cs->read_error);
  es_free(cs->write_error);
  if (cs->log != nullptr) log_child_destroy(cs->log);
  mem_free(cs->read_buffer);
  rs_multilink_destroy(cs->socket);
  // The marks are cleared last, after the streams that refer to this object are gone, so that the
  // freed record no longer carries valid ones.
  cs->magic1 = 0;
  cs->magic2 = 0;
  mem_free(cs);
  return nullptr;
}

uint64_t cs_get_id(const client_server_t *cs) { return usable(cs) ? cs->id : 0; }

void cs_set_id(client_server_t *cs, uint64_t id) {
  if (usable(cs)) cs->id = id;
}

// A running cs_write reads this value at each stall, so a change takes effect at once. It also
// limits the handshake in secure.
void cs_set_write_timeout(client_server_t *cs, uint64_t ms) {
  if (usable(cs)) cs->write_timeout_ms = ms;
}

// Zero means no limit. raw_read takes the value once at its start, so a change applies from the
// next socket read.
void cs_set_read_timeout(client_server_t *cs, uint64_t ms) {
  if (usable(cs)) cs->read_timeout_ms = ms;
}

// Grows only when a whole cs_write succeeds; the part sent by a failed write is not counted.
uint64_t cs_bytes_written(const client_server_t *cs) { return usable(cs) ? cs->bytes_written : 0; }
// Counts bytes as they leave the socket, so it includes those still in the read buffer and can be
// ahead of what callers have received.
uint64_t cs_bytes_read(const client_server_t *cs) { return usable(cs) ? cs->bytes_read : 0; }
// The address remains the stream's and is freed by cs_close; the same holds for the remote address
// and the two stream objects below.
rs_net_addr_t *cs_local_addr(const client_server_t *cs) {
  return usable(cs) ? cs->local_addr : nullptr;
}
uint16_t cs_local_port(const client_server_t *cs) { return usable(cs) ? cs->local_port : 0; }
rs_net_addr_t *cs_remote_addr(const client_server_t *cs) {
  return usable(cs) ? cs->remote_addr : nullptr;
}
uint16_t cs_remote_port(const client_server_t *cs) { return usable(cs) ? cs->remote_port : 0; }
i_stream_t *cs_input_stream(const client_server_t *cs) { return usable(cs) ? cs->input : nullptr; }
o_stream_t *cs_output_stream(const client_server_t *cs) {
  return usable(cs) ? cs->output : nullptr;
}

// Hands out a copy that the caller must free, or null when there is no error. cs_has_read_error
// answers the yes-or-no question without copying.
error_stack_t *cs_read_error(const client_server_t *cs) {
  return usable(cs) && cs->read_error != nullptr ? es_copy(cs->read_error) : nullptr;
}

error_stack_t *cs_write_error(const client_server_t *cs) {
  return usable(cs) && cs->write_error != nullptr ? es_copy(cs->write_error) : nullptr;
}

bool cs_has_read_error(const client_server_t *cs) {
  return usable(cs) && cs->read_error != nullptr;
}

// Nothing is ever pending, because cs_write passes its data directly to the socket. For the same
// reason cs_flush has nothing to do.
uint64_t cs_write_pending(const client_server_t *cs) {
  usable(cs);
  return 0;
}

uint64_t cs_read_buffered(const client_server_t *cs) {
  if (!usable(cs)) return 0;
  // Without this test the unsigned subtraction would wrap: a fill of 5 with an offset of 7 would
  // give a huge count, and take_buffered would copy far past the data.
  if (cs->read_offset > cs->read_fill) {
    RS_FAIL("Offset exceeds length.");
    return 0;
  }
  return cs->read_fill - cs->read_offset;
}

bool cs_flush(client_server_t *cs) {
  usable(cs);
  return true;
}

// The caller owns the returned rope. This never fails, because error messages are built from it.
rope_t *cs_peer_text(const client_server_t *cs) {
  if (!usable(cs)) return rope_create_str("<error>");
  rope_t *address = rope_create_str("");
  error_stack_t *error =
      cs->remote_addr != nullptr
          ? rs_net_addr_to_text(cs->remote_addr, RS_NET_ADDR_TEXT_NUMERIC, address)
          : es_new(ES_CODE_RESOLVE, "No remote address.");
  // An address that cannot be shown becomes a placeholder, and the error is dropped so that it
  // does not hide the one being reported.
  if (error != nullptr) {
    es_free(error);
    rope_set_str(address, "<error>");
  }
  bool ipv4 = cs->remote_addr != nullptr && rs_net_addr_family(cs->remote_addr) == AF_INET;
  rope_t *text =
      rope_create_printf(ipv4 ? "%s:%u" : "%s:[%u]", rope_str(address), (unsigned)cs->remote_port);
  rope_destroy(address);
  return text;
}

// Adds the peer to the error already in the chosen slot, or creates one if the slot is empty. An
// existing error keeps its text but gets the communication code. Other kinds are ignored.
void cs_set_error(client_server_t *cs, int kind) {
  if (!usable(cs)) return;
  error_stack_t **slot;
  const char *format;
  if (kind == CS_ERROR_READ) {
    slot = &cs->read_error;
    format = "Error reading network socket: %s.";
  } else if (kind == CS_ERROR_WRITE) {
    slot = &cs->write_error;
    format = "Error writing data to network socket: %s.";
  } else {
    return;
  }
  peer_text peer(cs);
  if (*slot == nullptr) {
    *slot = es_new(ES_CODE_COMMUNICATION, format, peer.str());
    return;
  }
  es_set_code(*slot, ES_CODE_COMMUNICATION);
  es_add(*slot, format, peer.str());
}

// Failure is stored as the read error, replacing an earlier one, so this check suits the reading
// side; cs_write calls within_deadline and fills its own slot.
bool cs_check_terminated(client_server_t *cs) {
  if (!usable(cs)) return false;
  if (within_deadline(cs)) return true;
  replace_error(&cs->read_error, terminated("Error reading network socket: %s."));
  return false;
}

void cs_set_deadline(client_server_t *cs, uint32_t seconds) {
  if (usable(cs)) set_deadline(cs, datetime_add(datetime_now_packed(), 0, 0, 0, seconds));
}

// While the process is terminating, the next check finds no deadline and starts a fresh grace
// period.
void cs_clear_deadline(client_server_t *cs) {
  if (usable(cs)) set_deadline(cs, 0);
}

// Writes all n bytes or returns false with the reason in write_error, misuse excepted. After a
// failure part of the data may already have been sent.
bool cs_write(client_server_t *cs, const void *data, int64_t n) {
  if (!usable(cs)) return false;
  if (data == nullptr) {
    RS_FAIL("Address is NULL.");
    return false;
  }
  if (n < 0) {
    RS_FAIL("Length is negative.");
    return false;
  }
  if (n == 0) {
    RS_FAIL("Length is non-positive");
    return false;
  }
  CS_TRACE(cs, LOG_LEVEL_DEBUG_2, "[cs_write()] Attempting to write %" PRIi64 " bytes.", (int64_t)n);
  const unsigned char *next = (const unsigned char *)data;
  int64_t left = n;
  uint64_t no_progress_ms = 0;
  unsigned not_ready = 0, loops = 0;
  bool done = false;
  for (;;) {
    ++loops;
    uint64_t t0 = datetime_now_ms();
    int64_t written = 0;
    int error_number = 0;
    if (!raw_write(cs, next, left, &written, &error_number)) break;
    CS_TRACE(cs, LOG_LEVEL_DEBUG_3,
             "[raw_write()] Attempted to write %" PRIi64 " bytes, actually wrote %" PRIi64 " bytes after %u times "
             "not ready. Looped %u times.",
             (int64_t)left, (int64_t)written, not_ready, loops);
    bool stalled = written == 0 || written == RS_SOCKET_NOT_READY;
    if (written > 0) {
      next += written;
      left -= written;
      not_ready = 0;
      // Any progress restarts the clock: the time-out limits the time without a byte accepted, not
      // the length of the whole write.
      no_progress_ms = 0;
    } else if (stalled) {
      ++not_ready;
    }
    if (!within_deadline(cs)) {
      // Stored as the write error: the read error belongs to the reading
      // thread, and a failed write must say why where writers look.
      replace_error(&cs->write_error, terminated("Error writing data to network socket: %s."));
      break;
    }
    if (stalled) {
      // Adds up the time of consecutive stalled attempts. With a limit of 1000 ms and attempts of
      // 400 ms, the sum goes 400, 800, 1200, and the third one ends the write.
      no_progress_ms += datetime_now_ms() - t0;
      if (no_progress_ms > cs->write_timeout_ms) {
        CS_TRACE(cs, LOG_LEVEL_DEBUG, "[raw_write()] timeout after %" PRIu64 " milliseconds.",
                 (uint64_t)no_progress_ms);
        peer_text peer(cs);
        replace_error(&cs->write_error,
                      es_new(ES_CODE_COMMUNICATION,
                             "Timeout after %" PRIu64 "(ms) writing %" PRIu64 " bytes to network socket: %s.",
                             (uint64_t)no_progress_ms, (uint64_t)left, peer.str()));
        break;
      }
    }
    if (written == RS_SOCKET_FAILED || written < RS_SOCKET_NOT_READY) {
      // The system's text goes in first, with the number saved by raw_write for this attempt;
      // cs_set_error then adds the peer.
      replace_error(&cs->write_error,
                    es_new(ES_CODE_COMMUNICATION, "%s.", rs_errno_text(error_number)));
      cs_set_error(cs, CS_ERROR_WRITE);
      break;
    }
    if (left == 0) {
      cs->bytes_written += (uint64_t)n;
      done = true;
      break;
    }
  }
  CS_TRACE(cs, LOG_LEVEL_DEBUG_2, "[cs_write()] Attempted to write %" PRIi64 " bytes, Success: %s.",
           (int64_t)n, done ? "TRUE" : "FALSE");
  return done;
}

// Waits until bytes arrive and returns their count, 0 when the remote side closed, or -1 on
// failure. Except for misuse, read_error is set for both 0 and -1.
int64_t raw_read(client_server_t *cs, void *buffer, int64_t n) {
  if (!usable(cs)) return -1;
  if (n <= 0) {
    RS_FAIL("Length is non-positive");
    return -1;
  }
  unsigned not_ready = 0, loops = 0;
  const uint64_t limit_us = cs->read_timeout_ms * 1000;
  const uint64_t start = datetime_now_us();
  for (;;) {
    ++loops;
    // Waiting in slices lets the loop look at the termination deadline and the read time-out
    // between polls, even when the peer sends nothing.
    uint64_t slice = CS_RAW_READ_POLL_US;
    if (limit_us != 0) {
      uint64_t waited = datetime_now_us() - start;
      if (waited >= limit_us) {
        // A peer that stopped answering: this read fails instead of waiting on.
        peer_text peer(cs);
        replace_error(&cs->read_error,
                      es_new(ES_CODE_COMMUNICATION,
                             "Timeout after %" PRIu64 "(ms) reading from network socket: %s.",
                             (uint64_t)(waited / 1000), peer.str()));
        cs_set_error(cs, CS_ERROR_READ);
        return -1;
      }
      // The last slice is cut to the time left: with a limit of 5000 us and 4500 already waited,
      // the poll lasts at most 500 us.
      if (limit_us - waited < slice) slice = limit_us - waited;
    }
    bool ready = false;
    error_stack_t *error = rs_multilink_read_poll(cs->socket, slice, &ready);
    if (error != nullptr) {
      poll_failed(cs, error);
      return -1;
    }
    if (!cs_check_terminated(cs)) return -1;
    if (!ready) {
      ++not_ready;
      continue;
    }
    rs_sock_set_error(0);
    int64_t got = rs_multilink_read(cs->socket, buffer, n);
    int error_number = rs_sock_error();
    CS_TRACE(cs, LOG_LEVEL_DEBUG_3,
             "[raw_read()] Attempted to read %" PRIi64 " bytes, actually read %" PRIi64 " bytes after %u times not "
             "ready. Looped %u times.",
             (int64_t)n, (int64_t)got, not_ready, loops);
    // A socket reported as ready may still yield nothing, for instance when a secured connection
    // has only part of a record. The loop goes on, and the time-out still counts from the original
    // start.
    if (got == RS_SOCKET_NOT_READY) {
      ++not_ready;
      continue;
    }
    if (got > 0) {
      cs->bytes_read += (uint64_t)got;
      return got;
    }
    // An orderly close is stored as an error too, so that the stream callbacks treat the stream as
    // ended from now on.
    if (got == 0) {
      replace_error(&cs->read_error,
                    es_new(ES_CODE_COMMUNICATION, "Socket has been closed at remote."));
      cs_set_error(cs, CS_ERROR_READ);
      return 0;
    }
    replace_error(&cs->read_error,
                  es_new(ES_CODE_COMMUNICATION, "%s.", rs_errno_text(error_number)));
    cs_set_error(cs, CS_ERROR_READ);
    return -1;
  }
}

// Makes at most one call to raw_read, so it may return fewer than n bytes. Buffered bytes go
// first. If 100 are asked for, 30 are buffered and a refill brings 500, then 70 complete the
// request and 430 stay buffered. For n of 0 the socket is not touched.
int64_t cs_fill(client_server_t *cs, void *buffer, int64_t n) {
  if (!usable(cs)) return -1;
  if (n < 0) {
    RS_FAIL("Length is negative.");
    return -1;
  }
  unsigned char *out = (unsigned char *)buffer;
  int64_t got = take_buffered(cs, out, n);
  if (got == n) return got;
  int64_t rest = n - got;
  if ((uint64_t)rest < CS_READ_BUFFER_SIZE) {
    // The buffer is empty here: refill it with one read, hand out the part
    // asked for and keep the remainder for the next call.
    int64_t r = raw_read(cs, cs->read_buffer, CS_READ_BUFFER_SIZE);
    // Bytes already copied from the buffer must not be lost, so their count is returned in place
    // of the failure, which stays in read_error.
    if (r <= 0) return got > 0 ? got : r;
    cs->read_fill = (uint64_t)r;
    cs->read_offset = 0;
    return got + take_buffered(cs, out + got, rest);
  }
  // A rest at least as large as the buffer is read directly into the caller's memory, which saves
  // a copy.
  int64_t r = raw_read(cs, out + got, rest);
  if (r <= 0) return got > 0 ? got : r;
  return got + r;
}

// Repeats cs_fill until n bytes are there. If the peer closes early the short count is returned:
// 10 asked for and 6 received gives 6. A failure gives -1 even when some bytes were already
// copied.
int64_t cs_read(client_server_t *cs, void *buffer, int64_t n) {
  if (!usable(cs)) return -1;
  if (n < 0) {
    RS_FAIL("Length is negative.");
    return -1;
  }
  unsigned char *out = (unsigned char *)buffer;
  int64_t got = 0;
  while (got < n) {
    // Checked on every round because cs_fill can be served from the buffer without reaching the
    // check in raw_read.
    if (!cs_check_terminated(cs)) return -1;
    int64_t r = cs_fill(cs, out + got, n - got);
    CS_TRACE(cs, LOG_LEVEL_DEBUG_2,
             "[cs_read()] Attempted to read %" PRIi64 " bytes, actually read %" PRIi64 " bytes.", (int64_t)(n - got),
             (int64_t)r);
    if (r == -1 || r == -2) return r;
    if (r <= 0) break;
    got += r;
  }
  return got;
}

// Returns 0 when all n bytes arrived, -1 on an error or a closed connection and -2 on a time-out.
// In the last two cases *got tells how many bytes were already placed in buffer; they have left
// the stream, so the caller must keep them.
int cs_read_timeout(client_server_t *cs, void *buffer, int64_t n, uint64_t timeout_us,
                    int64_t *got) {
  if (got != nullptr) *got = 0;
  if (!usable(cs)) return -1;
  if (n < 0) {
    RS_FAIL("Length is negative.");
    return -1;
  }
  CS_TRACE(cs, LOG_LEVEL_DEBUG_2, "[cs_read_timeout()] Attempting to read %" PRIi64 " bytes.", (int64_t)n);
  unsigned char *out = (unsigned char *)buffer;
  uint64_t start = datetime_now_us();
  uint64_t remaining = timeout_us;
  int64_t have = 0;
  unsigned loops = 0;
  int result = 0;
  while (have < n) {
    ++loops;
    uint64_t t0 = datetime_now_us();
    if (!cs_check_terminated(cs)) {
      result = -1;
      break;
    }
    // The buffer is emptied before polling, since the socket knows nothing of bytes already taken
    // from it.
    have += take_buffered(cs, out + have, n - have);
    if (have < n) {
      bool ready = false;
      error_stack_t *error = rs_multilink_read_poll(cs->socket, (int64_t)remaining, &ready);
      if (error != nullptr) {
        poll_failed(cs, error);
        result = -1;
        break;
      }
      if (!ready) {
        result = -2;
        break;
      }
      int64_t r = cs_fill(cs, out + have, n - have);
      // A close by the peer counts as an error here, because the request can no longer be
      // completed.
      if (r == 0 || r == -1) {
        result = -1;
        break;
      }
      if (r < 0) {
        result = -2;
        break;
      }
      have += r;
    }
    uint64_t elapsed = datetime_now_us() - t0;
    // Stops at 0 instead of wrapping: 1000 us left minus a round of 300 gives 700, and a round of
    // 900 after that gives 0. The loop then polls without waiting, so data that is already there
    // can still complete the read.
    remaining = remaining > elapsed ? remaining - elapsed : 0;
  }
  if (got != nullptr) *got = have;
  CS_TRACE(cs, LOG_LEVEL_DEBUG_2,
           "[cs_read_timeout()] Attempted to read %" PRIi64 " bytes, Actually read %" PRIi64 " bytes. Looped %u "
           "times. Time taken: %" PRIu64 ".",
           (int64_t)n, (int64_t)have, loops, (uint64_t)(datetime_now_us() - start));
  return result;
}

// Returns 1 when there is something to read, 0 when the time ran out and -1 on failure, with the
// cause in read_error.
int cs_poll(client_server_t *cs, uint64_t timeout_us) {
  if (!usable(cs)) return -1;
  if (!cs_check_terminated(cs)) return -1;
  // Buffered bytes must be tested first: a poll of the socket would wait although data is at hand.
  if (cs_read_buffered(cs) > 0) return 1;
  bool ready = false;
  error_stack_t *error = rs_multilink_read_poll(cs->socket, (int64_t)timeout_us, &ready);
  if (error != nullptr) {
    poll_failed(cs, error);
    return -1;
  }
  return ready ? 1 : 0;
}

int cs_poll_now(client_server_t *cs) { return cs_poll(cs, 0); }

error_stack_t *cs_secure_client(client_server_t *cs, security_credentials_t *credentials) {
  return secure(cs, credentials, true);
}

error_stack_t *cs_secure_server(client_server_t *cs, security_credentials_t *credentials) {
  return secure(cs, credentials, false);
}

bool cs_is_secure(client_server_t *cs) { return usable(cs) && rs_multilink_is_secure(cs->socket); }

// A failure is only returned, not stored, so it does not stop the stream callbacks.
error_stack_t *cs_end_tls(client_server_t *cs) {
  if (!usable(cs)) return es_new(ES_CODE_EINVAL, "Invalid client/server stream.");
  return rs_multilink_end_tls(cs->socket);
}

error_stack_t *cs_observe_rx(void *context, char *value) { return observe(context, value, true); }
error_stack_t *cs_observe_tx(void *context, char *value) { return observe(context, value, false); }

// The output stream's write callback. It has no result, so a failed write shows only in
// write_error, which makes later calls drop their data. Empty writes are filtered out because
// cs_write reports them as misuse.
void cs_stream_write(void *object, const void *data, uint64_t n) {
  client_server_t *cs = (client_server_t *)object;
  if (data == nullptr) {
    RS_FAIL("Attempt to write output stream with NULL data.");
    return;
  }
  if (!usable(cs)) return;
  // After an error the stream is dead: output is dropped.
  if (cs->read_error != nullptr || cs->write_error != nullptr || n == 0) return;
  cs_write(cs, data, (int64_t)n);
}

void cs_stream_flush(void *object) {
  client_server_t *cs = (client_server_t *)object;
  if (!usable(cs)) return;
  if (cs->read_error == nullptr && cs->write_error == nullptr) cs_flush(cs);
}

// The input stream's callback, which delivers one byte per call. The cost stays low because
// cs_fill reads ahead, so the socket is used only when the buffer is empty.
int cs_stream_reader(void *object, int action, uintptr_t argument) {
  (void)argument;
  client_server_t *cs = (client_server_t *)object;
  switch (action) {
    case IS_ACTION_CHAR: {
      if (!usable(cs)) return IS_END;
      if (cs->read_error != nullptr || cs->write_error != nullptr) return IS_END;
      // Unsigned, so that a byte of 0xFF is returned as 255 and not as a negative number.
      unsigned char c = 0;
      return cs_read(cs, &c, 1) == 1 ? c : IS_END;
    }
    case IS_ACTION_NOTIFY:
      return 0;
    case IS_ACTION_MESSAGE:
      RS_FAIL("Attempt to send message to netstream.");
      return 0;
    default:
      RS_FAIL("Bad action.");
      return IS_END;
  }
}
