// Send side of a transaction: builds parcels (format in parcel.h) and writes
// them to the client/server stream. It numbers the parcels of the connection,
// fills prefix and pad from a fast pseudo-random generator, computes both
// CRCs, compresses a channel's data when the channel has a compressor and
// enciphers whole parcels once encryption is on (one continuous cipher chain
// for the life of the object).
//
// Callers may rely on: only the write to the connection fails at run time
// (send_parcel returns the error; the parcel counter has already advanced, so
// the connection is of no further use); misuse is an assertion. Buffers grow
// to the largest parcel and are kept. Used by the one thread that owns the
// transaction; no locks, except inside transact_send_chunks, whose helper
// threads (transact_send_set_workers) compress parcels of one call ahead of
// the one being written (or, after transact_send_prepare, of a call still
// to come) and touch nothing else.
#pragma once

#include <cstdint>

#include "lib_quillon_c/crypt/encrypt_ciphers.h"
#include "lib_quillon_c/net/parcel.h"

struct client_server_t;
struct compress_t;
struct encryption_t;
struct error_stack_t;
struct random_t;
struct rope_t;
struct signature_t;

enum : uint32_t {
  TRANSACT_SEND_MAGIC1 = 0xD401D24Fu,
  TRANSACT_SEND_MAGIC2 = 0xE3E19A23u,
  TRANSACT_SEND_MAGIC1_FREED = 0x2BFE2DB0u,
  TRANSACT_SEND_MAGIC2_FREED = 0x1C1E65DCu,
};

struct transact_send_pool_t;

struct transact_send_t {
  uint32_t magic1;
  client_server_t *connection;             // not owned
  uint32_t parcel_counter;                 // parcels sent so far
  compress_t *compressors[PARCEL_CHANNELS];  // per channel, or null
  bool trailer_crc[PARCEL_CHANNELS];       // true: data and pad covered
  signature_t *crc;                        // CRC-32
  encryption_t *encryption;                // enciphering, or null
  random_t *random;                        // prefix and pad bytes
  rope_t *parcel_buffer;
  rope_t *compress_buffer;
  rope_t *encrypt_buffer;
  uint32_t workers;                        // helper threads allowed
  transact_send_pool_t *pool;              // made at first use, or null
  uint32_t magic2;
};

// Asserts "p_transact_send: Object is NULL.", "... Mag1.", "... Mag2.".
void p_transact_send(const transact_send_t *send);

// Always returns null (there is no failure path); *send receives the object.
error_stack_t *transact_send_new(client_server_t *connection, transact_send_t **send);
void transact_send_destroy(transact_send_t *send);

uint32_t transact_send_count(const transact_send_t *send);
// Every channel's trailer CRC on again (end of a transaction).
void transact_send_reset(transact_send_t *send);
void transact_send_crc_off(transact_send_t *send, uint32_t channel);
void transact_send_clear_compression(transact_send_t *send);
// A compressor for the channel (compressed-block header version 2).
// Algorithm 0 and a second call for the channel are assertions.
void transact_send_set_compression(transact_send_t *send, uint32_t channel, uint32_t algorithm);
// Turns on encryption of every following parcel; a second call asserts.
void transact_send_encrypt(transact_send_t *send, encrypt_function_t cipher, const void *key,
                           uint64_t key_length);

// Builds and writes one parcel. flags: 0, PARCEL_FLAG_EOC or PARCEL_FLAG_EOT
// (compressed and no-CRC are added here). The low 32 bits of transaction
// travel. Returns null or the error of the write (code 50004).
error_stack_t *send_parcel(transact_send_t *send, uint32_t channel, uint64_t transaction,
                           uint16_t flags, const void *data, uint64_t length);

// Helper threads that compress the parcels of one transact_send_chunks call
// (0, the default: none); they start at the first call that can use them
// and live as long as the object.
void transact_send_set_workers(transact_send_t *send, uint32_t workers);

// The data as parcels of at most max_block bytes, in order; the last carries
// last_flags. On a compressing channel with helper threads, parcels after
// the first are compressed on them (and on this thread) while earlier ones
// are written: the parcels and their bytes are those of one send_parcel
// per piece. Returns null or the first write's error (nothing after it is
// written).
error_stack_t *transact_send_chunks(transact_send_t *send, uint32_t channel, uint64_t transaction,
                                    const void *data, uint64_t length, uint64_t max_block,
                                    uint16_t last_flags);

// Starts compressing, on the helper threads, the parcels of a call still to
// come of transact_send_chunks_prepared with these bytes, while this thread
// does other work; nothing is written. The data must stay unchanged until
// transact_send_settle (or a chunks call that uses the helpers) returns.
// Nothing is prepared without helpers or a compressor on the channel, or
// for a single parcel; a later prepare of other bytes or a chunks call that
// uses the helpers drops it (one-parcel writes leave it). The bytes right
// after a prepared run of whole parcels, at that address, continue the run
// (so do bytes it holds already, which change nothing) unless it was
// settled since.
void transact_send_prepare(transact_send_t *send, uint32_t channel, const void *data,
                           uint64_t length, uint64_t max_block);
// Returns once no helper reads the prepared data (what is left of the first
// parcels is compressed here); the prepared blocks are kept, for a call of
// the whole run only.
void transact_send_settle(transact_send_t *send);
// As transact_send_chunks of data that holds the very bytes given to the
// prepare (at this or another address): the prepared blocks are sent when
// channel, length and block agree, else they are dropped and the data is
// compressed as usual. A run not settled may also be sent in parts, front
// first, each at the address the run holds it and a whole number of
// parcels but the last: the rest stays prepared. The wire is the same
// either way.
error_stack_t *transact_send_chunks_prepared(transact_send_t *send, uint32_t channel,
                                             uint64_t transaction, const void *data,
                                             uint64_t length, uint64_t max_block,
                                             uint16_t last_flags);
