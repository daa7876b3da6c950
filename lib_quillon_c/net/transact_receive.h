// Receive side of a transaction: reads parcels (format in parcel.h) from the
// client/server stream, checks them, undoes encryption and per-channel
// compression and queues the data per channel for the transaction's readers.
// It tracks EOC per channel and EOT per transaction. Received data lives in
// parcel buffers of a parcel manager: 64 KiB blocks from a pool (at most 50
// kept), larger ones at their size, all charged to a memory budget.
//
// Every parcel field is peer data: a bad parcel is an error stack for the
// connection (code 50004 unless stated), never an assertion; lengths are
// checked before anything is allocated or read. After the first error the
// stream position is unknown and the caller stops using the connection.
// Misuse by the caller (bad channel number, bad object) is an assertion.
//
// Normally parcels are read on demand in the caller's thread. With the
// optional receive thread "trans_receive" the reads happen there; the manager
// mutex guards pool, held count, EOT and the data-blocked variable, each
// channel mutex its queue and counters; lock order manager, then channel.
#pragma once

#include <cstdint>

#include "lib_quillon_c/crypt/encrypt_ciphers.h"
#include "lib_quillon_c/net/parcel.h"

struct client_server_t;
struct compress_t;
struct condition_t;
struct encryption_t;
struct error_stack_t;
struct mutex_t;
struct mutex_variable_t;
struct queue_t;
struct signature_t;
struct thread_t;

enum : uint32_t {
  TRANSACT_RECEIVE_MAGIC1 = 0xD4AD15F9u,
  TRANSACT_RECEIVE_MAGIC2 = 0xE9FE8A6Eu,
  PARCEL_MANAGER_MAGIC1 = 0xE8EE6CD2u,
  PARCEL_MANAGER_MAGIC2 = 0xD7F10E74u,
  PARCEL_MANAGER_MAGIC1_FREED = 0x1711932Du,
  PARCEL_MANAGER_MAGIC2_FREED = 0x280EF18Bu,
  CHANNEL_QUEUE_MAGIC1 = 0xD2601E37u,
  CHANNEL_QUEUE_MAGIC2 = 0xF515823Du,
  CHANNEL_QUEUE_MAGIC1_FREED = 0x2D9FE1C8u,
  CHANNEL_QUEUE_MAGIC2_FREED = 0x0AEA7DC2u,
  RECEIVE_THREAD_MAGIC1 = 0xEAB4AF81u,
  RECEIVE_THREAD_MAGIC2 = 0x56AF2AEDu,
  RECEIVE_THREAD_MAGIC1_STOPPED = 0x154B507Eu,
  RECEIVE_THREAD_MAGIC2_STOPPED = 0xA950D512u,
};

enum : uint64_t {
  PARCEL_BLOCK_SIZE = 65536,           // size class of pooled buffers
  PARCEL_BLOCK_OVERHEAD = 15,          // added to a length for its size class
  PARCEL_POOL_KEEP = 50,               // pooled blocks kept at most
  PARCEL_LARGE_STEP = 4096,            // larger size classes are multiples of this
  PARCEL_LARGE_KEEP = 8,               // larger free buffers kept at most
  PARCEL_LARGE_KEEP_BYTES = 0x400000,  // and their bytes at most (4 MiB)
  PARCEL_BUDGET_DEFAULT = 0x10000000,  // 256 MiB
};

// Data-blocked variable values.
enum : uint64_t {
  PARCEL_DATA_NONE = 0,     // nothing held, no EOT
  PARCEL_DATA_READY = 1,    // data held or EOT arrived (also: thread stopped on request)
  PARCEL_DATA_FAILED = 3,   // receive thread stopped on an error (final)
};

// A parcel buffer: this record, then `length` bytes.
struct parcel_buffer_t {
  uint64_t length;
  uint64_t charged;  // size class charged to the budget
  uint64_t start;    // where the data begins in the bytes (a stored block's body)
};
unsigned char *parcel_buffer_bytes(parcel_buffer_t *buffer);

struct transact_channel_queue_t {
  uint32_t magic1;
  uint32_t channel;
  queue_t *buffers;  // of parcel_buffer_t *
  bool eoc;
  mutex_t *mutex;    // "transact receive channel mutex"
  condition_t *condition;
  parcel_buffer_t *current;  // partly consumed, or null
  uint64_t offset;           // read position in current
  bool woken;
  mutex_variable_t *blocked;  // "channel blocked variable"
  uint64_t available;         // queued, not yet taken
  uint64_t received;          // queued in this transaction
  uint64_t parcels;           // buffers queued
  uint32_t magic2;
};

struct parcel_manager_t {
  uint32_t magic1;
  uint32_t expected_transaction;  // starts at 1
  mutex_t *mutex;                 // "transact receive parcel lock"
  queue_t *pool;                  // free 64 KiB blocks
  // Free buffers of larger classes, for the next parcels of about their
  // size (a fresh one costs the allocator's trim and the page faults of
  // every parcel); charged is each one's size.
  parcel_buffer_t *large[PARCEL_LARGE_KEEP];
  uint32_t large_count;
  uint64_t large_bytes;
  transact_channel_queue_t channels[PARCEL_CHANNELS];
  int32_t held;                   // buffers queued and not yet consumed
  mutex_variable_t *data_blocked;  // "parcel manager data blocked mutex"
  mutex_variable_t *allocated;     // "parcel manager memory allocated variable"
  uint64_t budget;
  bool eot;
  uint32_t magic2;
};

struct transact_receive_t;

struct transact_receive_thread_t {
  uint32_t magic1;
  uint32_t finished;        // atomic: the thread has left its loop
  uint32_t stop_requested;  // atomic
  thread_t *thread;
  mutex_variable_t *eot_variable;  // "transact receive eot variable": 2 while EOT waits for tr_end
  transact_receive_t *receive;
  mutex_t *mutex;           // "transact_rx"
  uint64_t error_flag;      // atomic: 1 once error is stored
  error_stack_t *error;
  uint32_t magic2;
};

struct transact_receive_t {
  uint32_t magic1;
  client_server_t *connection;  // not owned
  uint32_t parcel_counter;      // parcels whose header CRC was right
  compress_t *decompressors[PARCEL_CHANNELS];
  signature_t *crc;             // CRC-32
  encryption_t *decryption;     // deciphering, or null
  uint32_t prefix_length;       // P
  uint32_t block_size;          // B
  uint32_t header_length;       // P + 20
  unsigned char *header;        // as read
  unsigned char *header_plain;  // deciphered
  parcel_manager_t *manager;
  transact_receive_thread_t *thread;  // or null
  // While land is set: data of channel land_channel goes straight to
  // land + landed (see transact_receive_land).
  unsigned char *land;
  uint32_t land_channel;
  uint64_t land_room;
  uint64_t landed;
  uint32_t magic2;
};

// Asserts "p_transact_receive: Object is NULL.", "... Mag1.", "... Mag2.".
void p_transact_receive(const transact_receive_t *receive);

// With with_thread the budget is the larger of budget and 256 MiB and the
// thread "trans_receive" is started; without, the budget is 256 MiB.
// On failure *receive is null and the error is returned.
error_stack_t *transact_receive_new(client_server_t *connection, bool with_thread,
                                    uint64_t budget, transact_receive_t **receive);
void transact_receive_destroy(transact_receive_t *receive);

uint32_t transact_receive_count(const transact_receive_t *receive);
// The expected transaction number.
uint32_t transact_receive_number(const transact_receive_t *receive);
bool transact_receive_eot(const transact_receive_t *receive);
uint64_t transact_receive_available(const transact_receive_t *receive, uint32_t channel);
// True when EOT arrived or the channel got EOC.
bool transact_receive_channel_ended(const transact_receive_t *receive, uint32_t channel);

// Consume up to n queued bytes in order; never wait. Return the count.
uint64_t transact_receive_take(transact_receive_t *receive, uint32_t channel, void *buffer,
                               uint64_t n);
uint64_t transact_receive_discard(transact_receive_t *receive, uint32_t channel, uint64_t n);
void transact_receive_discard_all(transact_receive_t *receive);

// Landing: from now on, the data of a parcel on the channel with nothing
// queued ahead of it, plain or a stored block, is read straight to
// destination + landed when it fits in room - landed, instead of into a
// parcel buffer that a take copies out of; its CRC is checked piece by piece
// as the pieces arrive, while they are in cache. Every other parcel is
// queued as before, so the queued bytes follow the landed ones. Landed bytes
// are never available to takes. After a failed parcel the destination's
// bytes past the count are unspecified. Nothing lands with a receive
// thread or deciphering. Stopped by transact_receive_land_end (which returns
// the count) and by a reset of the channel or the transaction.
void transact_receive_land(transact_receive_t *receive, uint32_t channel, void *destination,
                           uint64_t room);
uint64_t transact_receive_land_end(transact_receive_t *receive);

// Reads and processes one parcel (thread: the receive thread's record, or null).
error_stack_t *transact_receive_parcel(transact_receive_t *receive,
                                       transact_receive_thread_t *thread, uint32_t *transaction,
                                       bool *eot);
error_stack_t *transact_receive_one(transact_receive_t *receive, uint32_t *transaction, bool *eot);
error_stack_t *transact_receive_for_channel(transact_receive_t *receive, uint32_t channel,
                                            uint32_t *transaction, bool *eot);
error_stack_t *transact_receive_wait_channel_end(transact_receive_t *receive, uint32_t channel,
                                                 bool *ended);
// Without thread: microseconds, negative = one-second polls until input or
// termination. With thread: timeout_us / 1000 milliseconds.
error_stack_t *transact_receive_poll(transact_receive_t *receive, int64_t timeout_us,
                                     bool *ready);
error_stack_t *transact_receive_pending(transact_receive_t *receive, bool *ready);

void transact_receive_decrypt(transact_receive_t *receive, encrypt_function_t cipher,
                              const void *key, uint64_t key_length);
void transact_receive_set_decompression(transact_receive_t *receive, uint32_t channel);
void transact_receive_clear_decompression(transact_receive_t *receive);
void transact_receive_reset_channel(transact_receive_t *receive, uint32_t channel);
// Only when EOT has arrived: all channels reset, EOT cleared, next number expected.
void transact_receive_reset(transact_receive_t *receive);
void transact_receive_wake_channel(transact_receive_t *receive, uint32_t channel);

// Stops and joins the receive thread; returns its error (the caller owns it).
error_stack_t *transact_receive_thread_stop(transact_receive_t *receive);

// Parcel memory. thread (or null) makes the allocation wait for budget.
error_stack_t *parcel_alloc(parcel_manager_t *manager, transact_receive_thread_t *thread,
                            uint64_t n, parcel_buffer_t **buffer);
// consumed: the buffer was queued on a channel and is now used up.
void parcel_release(parcel_manager_t *manager, parcel_buffer_t *buffer, bool consumed);
uint64_t parcel_manager_allocated(const parcel_manager_t *manager);
