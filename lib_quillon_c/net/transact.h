// Transactions: numbered channels of typed values over one client/server
// stream. Each side writes values and byte runs into channels; the bytes
// travel in parcels (transact_send.h builds them, transact_receive.h reads
// them). A channel is closed for the rest of the transaction by EOC, the
// whole transaction by EOT; after EOT both ways tr_end moves both peers to the
// next transaction number on the same connection, and the same transact_t is
// reused.
//
// Failures are sticky: the first error is kept in the transaction, and from
// then on raising operations raise tr_error through the exception frames
// (exception.h); returning operations hand back a copy of the stored error
// (the caller frees it). Misuse (channel out of range, EOC or EOT twice,
// writing after EOC, ...) is an assertion.
//
// REQUIRES: one thread at a time; the transaction takes no lock of its own.
// The transaction does not own its connection: close it after tr_destroy.
#pragma once

#include <cstdint>

#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/crypt/encrypt_ciphers.h"
#include "lib_quillon_c/core/errstack.h"

struct client_server_t;
struct transact_send_t;
struct transact_receive_t;
struct security_credentials_t;
struct observe_t;
struct o_stream_t;
struct rope_t;
struct transact_t;

enum : uint32_t {
  TRANSACT_MAGIC1 = 0x881c6a04u,
  TRANSACT_MAGIC2 = 0xfc7559a1u,
  TRANSACT_MAGIC1_FREED = 0x77e395fbu,
  TRANSACT_MAGIC2_FREED = 0x038aa65eu,
};

enum : uint32_t {
  TR_CHANNELS = 32,                // channel records, numbers 0..31
  TR_DEFAULT_CHANNEL_COUNT = 16,   // usable channels after tr_new
  TR_MAX_BLOCK = 0x40000,          // largest data of one parcel a channel sends
  TR_CHANNEL_BUFFER_SIZE = 20480,  // initial length of a channel buffer
};

// Buffering regimes: when pending output of a channel goes out.
enum : uint32_t {
  TR_BUFFER_NONE = 65,     // at every write
  TR_BUFFER_LINE = 78,     // a newline in the pending bytes, or 1024 pending
  TR_BUFFER_2K = 92,       // 2048 pending
  TR_BUFFER_20K = 106,     // 20480 pending (default)
  TR_BUFFER_128K = 128,    // 131,072 pending
  TR_BUFFER_256K = 256,    // 262,144 pending
};

// The exception descriptor raised by failed transactions; catch it by address.
extern const char tr_error[];  // "tr_error: Transaction package error."

// One per channel number.
struct transact_channel_t {
  transact_t *owner;
  uint16_t number;
  bool eoc_sent;
  uint64_t bytes_written;  // in this transaction; also "used" for compression
  rope_t *buffer;          // pending output at its start
  uint32_t pending;
  o_stream_t *output;      // sinks tr_channel_sink_write / tr_channel_sink_flush
  uint32_t regime;
  bool prepared;           // the write under way is of the prepared bytes
};

struct transact_t {
  uint32_t magic1;
  client_server_t *connection;  // not owned
  uint64_t number;              // starts at 1, +1 per tr_end; a u32 on the wire
  transact_channel_t channels[TR_CHANNELS];
  bool eot_sent;
  error_stack_t *error;         // the first failure, kept until destruction
  transact_send_t *send;
  transact_receive_t *receive;
  observe_t *observe;           // the nine "Transaction ..." observations
  datetime_t last_touch;
  uint32_t max_block;
  uint32_t channel_count;       // 1..32; channel numbers must be below it
  rope_t *name;
  uint32_t magic2;
};

// Life. tr_new always returns an object; a failure while building it is the
// stored error and surfaces at the first operation.
transact_t *tr_new(client_server_t *connection);
void tr_destroy(transact_t *tr);
void tr_check(const transact_t *tr);
void tr_check_channel(const transact_t *tr, uint32_t channel);

// Accessors.
bool tr_failed(const transact_t *tr);
error_stack_t *tr_get_error(transact_t *tr);         // the stored error, not a copy
error_stack_t *tr_error_copy(const transact_t *tr);  // copy or null
client_server_t *tr_connection(transact_t *tr);
uint32_t tr_channel_count(const transact_t *tr);
// Returns the old count; 0 asserts, above 32 is ignored.
uint32_t tr_set_channel_count(transact_t *tr, uint32_t count);
observe_t *tr_observe(transact_t *tr);
const char *tr_name(const transact_t *tr);
void tr_set_name(transact_t *tr, const char *text);
void tr_touch(transact_t *tr);
// Parcels received and sent on the connection so far.
error_stack_t *tr_counts(transact_t *tr, uint64_t *received, uint64_t *sent);

// Writing. Raising: tr_write_bytes, tr_write_str, tr_write_rope,
// tr_write_bytes_eoc, tr_write_str_eoc, tr_flush_channel_raise, tr_send_eoc,
// tr_send_eot, tr_channel_buffer. The others return an error copy or null.
void tr_set_buffering(transact_t *tr, uint32_t channel, uint32_t regime, uint64_t reserve);
void tr_write_bytes(transact_t *tr, uint32_t channel, const void *data, uint64_t length);
void tr_write_str(transact_t *tr, uint32_t channel, const char *text);
void tr_write_rope(transact_t *tr, uint32_t channel, const rope_t *rope);  // null: length 0
error_stack_t *tr_write_u8(transact_t *tr, uint32_t channel, uint8_t value);
error_stack_t *tr_write_u16(transact_t *tr, uint32_t channel, uint16_t value);
error_stack_t *tr_write_u32(transact_t *tr, uint32_t channel, uint32_t value);
error_stack_t *tr_write_u64(transact_t *tr, uint32_t channel, uint64_t value);
error_stack_t *tr_write_raw(transact_t *tr, uint32_t channel, const void *data, uint64_t length);
error_stack_t *tr_write_str_guarded(transact_t *tr, uint32_t channel, const char *text);
void tr_write_bytes_eoc(transact_t *tr, uint32_t channel, const void *data, uint64_t length);
void tr_write_str_eoc(transact_t *tr, uint32_t channel, const char *text);
error_stack_t *tr_write_str_eoc_nothrow(transact_t *tr, uint32_t channel, const char *text);
// A write still to come of these bytes on a compressing channel: when it
// would leave the empty buffer at once, its parcels start being compressed
// on the compression workers now, while the caller does other work. The
// bytes must stay unchanged until tr_settle_prepared; the write itself is
// tr_write_bytes_prepared, with the same bytes at any address. Any other
// write of the channel's drops what was prepared; the wire is the same
// either way.
void tr_prepare_write(transact_t *tr, uint32_t channel, const void *data, uint64_t length);
// Returns once the workers no longer read the prepared bytes; what was
// compressed is kept for the write.
void tr_settle_prepared(transact_t *tr);
// tr_write_bytes of the bytes given to tr_prepare_write (raising).
void tr_write_bytes_prepared(transact_t *tr, uint32_t channel, const void *data, uint64_t length);
// Direct write past the buffer, as parcels of at most the maximum block.
error_stack_t *tr_write(transact_t *tr, uint32_t channel, const void *data, uint64_t length,
                        bool flush_first);
error_stack_t *tr_flush_channel(transact_t *tr, uint32_t channel);
void tr_flush_channel_raise(transact_t *tr, uint32_t channel);
void tr_send_eoc(transact_t *tr, uint32_t channel);
error_stack_t *tr_send_eoc_nothrow(transact_t *tr, uint32_t channel);
void tr_send_eot(transact_t *tr);
o_stream_t *tr_channel_buffer(transact_t *tr, uint32_t channel);
// Sends the pending bytes of a channel, with EOC on the last parcel when
// asked; a failure is merged into the transaction error.
void tr_send_channel_output(transact_t *tr, uint32_t channel, bool with_eoc);
// Output-stream sinks of a channel record.
void tr_channel_sink_write(void *channel, const void *data, uint64_t length);
void tr_channel_sink_flush(void *channel);

// Reading.
uint64_t tr_channel_available(transact_t *tr, uint32_t channel);  // 0 once failed
uint64_t tr_channel_take(transact_t *tr, uint32_t channel, void *buffer, uint64_t n);
uint64_t tr_discard(transact_t *tr, uint32_t channel, uint64_t n);  // raising when failed
// Reads exactly n bytes (null buffer: discards them); *complete tells whether
// all n came. An incomplete read without error returns null.
error_stack_t *tr_read_bytes(transact_t *tr, uint32_t channel, void *buffer, uint64_t n,
                             bool *complete, uint64_t *got);
// Data of the channel that arrives from now on with nothing queued ahead of
// it may land straight in buffer, in order, up to room bytes, instead of
// being queued (saving the copy out of the parcel buffers); tr_land_end
// stops that and returns the count landed, and the channel's queued bytes
// follow those. Meant for a reply whose length comes after its data: land
// it while waiting for the length. Nothing lands with a receive thread or
// deciphering; tr_end stops it too.
void tr_land(transact_t *tr, uint32_t channel, void *buffer, uint64_t room);
uint64_t tr_land_end(transact_t *tr);
error_stack_t *tr_read_u8(transact_t *tr, uint32_t channel, uint8_t *value);
error_stack_t *tr_read_u16(transact_t *tr, uint32_t channel, uint16_t *value);
error_stack_t *tr_read_u32(transact_t *tr, uint32_t channel, uint32_t *value);
error_stack_t *tr_read_u64(transact_t *tr, uint32_t channel, uint64_t *value);
error_stack_t *tr_take_u32(transact_t *tr, uint32_t channel, uint32_t *value);  // no waiting
// All available bytes in a new NUL-terminated buffer (mem_free it); null and
// length 0 when nothing is there. Raising when failed.
char *tr_read_all(transact_t *tr, uint32_t channel, uint64_t *length);
void tr_read_rope(transact_t *tr, uint32_t channel, rope_t *rope);  // rope must be empty
bool tr_wait_available(transact_t *tr, uint32_t channel, uint64_t n);  // raising
bool tr_channel_ended(transact_t *tr, uint32_t channel);
int tr_channel_state(transact_t *tr, uint32_t channel);  // 2 data, 1 open, 0 ended
void tr_sync_channel(transact_t *tr, uint32_t channel);
error_stack_t *tr_wait_channel_end(transact_t *tr, uint32_t channel);
bool tr_eot_received(transact_t *tr);
void tr_receive_until_eot(transact_t *tr);
void tr_receive_parcel(transact_t *tr);
error_stack_t *tr_receive_parcel_guarded(transact_t *tr);
// Receives one parcel when one is already waiting; never blocks. True when
// one was received.
bool tr_receive_pending(transact_t *tr);
// Negative timeout: one-second slices until input or process termination.
error_stack_t *tr_poll_input(transact_t *tr, int64_t timeout_us, bool *received);
int tr_poll(transact_t *tr);  // 1 data waiting, 0 none, -1 error
void tr_discard_all(transact_t *tr);
void tr_wake_channel(transact_t *tr, uint32_t channel);

// Settings that change the wire.
void tr_set_send_compression(transact_t *tr, uint32_t channel, uint32_t algorithm);
void tr_set_receive_compression(transact_t *tr, uint32_t channel);
void tr_channel_crc_off(transact_t *tr, uint32_t channel);
void tr_encrypt(transact_t *tr, encrypt_function_t cipher, const void *key, uint64_t key_length);
// Threads beside the owner that compress the parcels of a long write on a
// compressing channel (0, the default: none); the wire is the same either
// way. Kept with the connection's transaction until changed.
void tr_set_compression_workers(transact_t *tr, uint32_t workers);
error_stack_t *tr_secure_client(transact_t *tr, security_credentials_t *credentials);
error_stack_t *tr_secure_server(transact_t *tr, security_credentials_t *credentials);

// Ending.
void tr_end(transact_t *tr);
error_stack_t *tr_reset_channel(transact_t *tr, uint32_t channel);
