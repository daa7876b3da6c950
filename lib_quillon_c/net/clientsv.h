// clientsv: the client/server stream, one connected byte stream between two
// peers over a multi-link socket, as the transactions above it need it:
// exact-length reads through a 64 KiB read buffer, writes that retry until
// done or until no progress was made for the write time-out, byte counters,
// both ends' addresses and ports, sticky read and write errors with the peer
// in their texts, a deadline once the process is asked to terminate, TLS
// switch-over, input and output streams for text protocols and a "{CS}"
// network log.
//
// Callers may rely on:
// - results of the read steps: a count above 0 is bytes moved, 0 the peer
//   closed, -1 an error (stored as the read error), -2 not ready;
// - a stored read or write error stays; the output stream then drops bytes
//   and the input stream reports the end of input;
// - writes are never buffered here (cs_flush and cs_write_pending are no-ops);
// - every error is code 50004 with the peer text ("%s:%u", or "%s:[%u]" for
//   IPv6) in its last message, except connection errors from resolving and
//   socket creation, which keep their own codes;
// - misuse (NULL, bad magic, bad lengths) is an assertion.
// REQUIRES: one thread at a time per stream (its streams lock themselves).
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/datetime.h"

struct error_stack_t;
struct hash_table_t;
struct i_stream_t;
struct log_t;
struct multi_link_socket_t;
struct o_stream_t;
struct rope_t;
struct rs_net_addr_t;
struct rs_sml_t;
struct security_credentials_t;

enum : uint32_t {
  CS_MAGIC1 = 0x1f5f28cdu,
  CS_MAGIC2 = 0x22e83c63u,
};

enum : uint64_t {
  CS_READ_BUFFER_SIZE = 65536,
  CS_TERMINATE_GRACE_S = 30,       // deadline set once termination is asked
  // One wait of raw_read: a deadline set while a read waits (a server
  // stopping) takes effect within one wait.
  CS_RAW_READ_POLL_US = 1000000,
};

// Kinds of cs_set_error.
enum { CS_ERROR_READ = 0, CS_ERROR_WRITE = 1 };

struct client_server_t {
  uint32_t magic1;
  uint64_t id;                  // "Transaction Client/Server ID", set by the owner
  multi_link_socket_t *socket;  // owned
  rs_net_addr_t *local_addr;    // owned
  uint16_t local_port;
  rs_net_addr_t *remote_addr;  // owned
  uint16_t remote_port;
  i_stream_t *input;           // reads through cs_stream_reader
  o_stream_t *output;          // sinks cs_stream_write / cs_stream_flush
  error_stack_t *read_error;   // sticky
  error_stack_t *write_error;  // sticky
  uint64_t write_timeout_ms;   // time without progress before a write fails
  uint64_t read_timeout_ms;    // time without a byte before a read fails, 0 = none
  datetime_t deadline;         // packed date-time, 0 = none
  unsigned char *read_buffer;  // CS_READ_BUFFER_SIZE bytes
  uint64_t read_fill;          // bytes in the buffer
  uint64_t read_offset;        // bytes already taken
  uint64_t bytes_read;
  uint64_t bytes_written;
  log_t *log;  // child "{CS}" of the creator's log
  uint32_t magic2;
};

// Observation context of cs_observe_rx / cs_observe_tx.
struct cs_observe_context_t {
  uint64_t base;  // subtracted from the counter
  client_server_t *cs;
};

void cs_check(const client_server_t *cs);

// Creation and end. The argument after the write time-out is not used.
// socket_options may be NULL (a table of option kind -> value, see the TCP
// socket). Flags: TCP no-delay, keep-alive, non-blocking after connecting.
error_stack_t *cs_connect(const char *host, uint32_t port, uint64_t write_timeout_ms,
                          uint64_t unused, log_t *log, rs_sml_t *sml,
                          const hash_table_t *socket_options, client_server_t **cs);
error_stack_t *cs_accept(multi_link_socket_t *listener, uint64_t write_timeout_ms, log_t *log,
                         client_server_t **cs);
// Takes ownership of the socket and both addresses.
client_server_t *cs_new(multi_link_socket_t *socket, rs_net_addr_t *local_addr, uint16_t local_port,
                        rs_net_addr_t *remote_addr, uint16_t remote_port, uint64_t write_timeout_ms,
                        log_t *log);
// Flushes and frees everything, the socket included; returns NULL.
client_server_t *cs_close(client_server_t *cs);

// Accessors.
uint64_t cs_get_id(const client_server_t *cs);
void cs_set_id(client_server_t *cs, uint64_t id);
void cs_set_write_timeout(client_server_t *cs, uint64_t ms);
// The longest a read waits without a byte arriving; then it fails with a
// time-out as its read error. 0 (the default): until termination.
void cs_set_read_timeout(client_server_t *cs, uint64_t ms);
uint64_t cs_bytes_written(const client_server_t *cs);
uint64_t cs_bytes_read(const client_server_t *cs);
rs_net_addr_t *cs_local_addr(const client_server_t *cs);
uint16_t cs_local_port(const client_server_t *cs);
rs_net_addr_t *cs_remote_addr(const client_server_t *cs);
uint16_t cs_remote_port(const client_server_t *cs);
i_stream_t *cs_input_stream(const client_server_t *cs);
o_stream_t *cs_output_stream(const client_server_t *cs);
// Copies the caller owns, or NULL.
error_stack_t *cs_read_error(const client_server_t *cs);
error_stack_t *cs_write_error(const client_server_t *cs);
bool cs_has_read_error(const client_server_t *cs);
uint64_t cs_write_pending(const client_server_t *cs);  // always 0
uint64_t cs_read_buffered(const client_server_t *cs);  // unread bytes in the buffer
bool cs_flush(client_server_t *cs);                    // always true

// A new rope "%s:%u" (IPv4) or "%s:[%u]" (other families); "<error>" for an
// address that cannot be turned into text.
rope_t *cs_peer_text(const client_server_t *cs);

// I/O.
// True when all n bytes (n > 0) were written.
bool cs_write(client_server_t *cs, const void *data, int64_t n);
// Reads until n bytes are in or the peer closes: the count, -1, or -2.
int64_t cs_read(client_server_t *cs, void *buffer, int64_t n);
// Exactly n bytes within timeout_us: 0 all arrived, -2 time-out, -1 error or
// termination; *got is the bytes read in every case.
int cs_read_timeout(client_server_t *cs, void *buffer, int64_t n, uint64_t timeout_us,
                    int64_t *got);
// One read from the socket (waits for data up to the read time-out, else
// without limit but for the termination deadline), bypassing the read buffer.
int64_t raw_read(client_server_t *cs, void *buffer, int64_t n);
// Up to n bytes: first from the read buffer, then one socket read (into the
// buffer for a small rest, straight into the caller's buffer for a large one).
int64_t cs_fill(client_server_t *cs, void *buffer, int64_t n);
// 1 readable (or bytes buffered), 0 not within the time-out, -1 terminated or
// the poll failed (read error stored).
int cs_poll(client_server_t *cs, uint64_t timeout_us);
int cs_poll_now(client_server_t *cs);

// TLS. Refused (50004 "Error securing socket: %s." with "Clientsv read
// buffer is not empty.") while unread bytes sit in the read buffer.
error_stack_t *cs_secure_client(client_server_t *cs, security_credentials_t *credentials);
error_stack_t *cs_secure_server(client_server_t *cs, security_credentials_t *credentials);
bool cs_is_secure(client_server_t *cs);
error_stack_t *cs_end_tls(client_server_t *cs);

// Deadline: now + seconds; cleared with 0 meaning none.
void cs_set_deadline(client_server_t *cs, uint32_t seconds);
void cs_clear_deadline(client_server_t *cs);
// The check made at the start of every read and write attempt: false (read
// error "connection terminated" stored) once the deadline has passed; sets a
// 30-second deadline when the process is asked to terminate.
bool cs_check_terminated(client_server_t *cs);
// Adds the peer message to the read (CS_ERROR_READ) or write
// (CS_ERROR_WRITE) error and sets its code to 50004.
void cs_set_error(client_server_t *cs, int kind);

// Observation functions (context: cs_observe_context_t): "%lu" of the bytes
// read / written minus the base.
error_stack_t *cs_observe_rx(void *context, char *value);
error_stack_t *cs_observe_tx(void *context, char *value);

// Stream sinks and the input stream's reader (context: the stream).
void cs_stream_write(void *cs, const void *data, uint64_t n);
void cs_stream_flush(void *cs);
int cs_stream_reader(void *cs, int action, uintptr_t argument);
