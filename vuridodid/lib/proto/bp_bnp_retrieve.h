// bp_bnp_retrieve: the blocklet information of what a BNP3 sender is
// offering, addressed by blocklet number: either the parsed blocklets of
// the sender's current block (filled by a parse, blocklet 0 first), or a
// window of a stored BLOB's blocklet list (the replication road), read
// batch by batch through the stored-BLOB table, whose wanted blocklets'
// data is then read into one buffer and served from it while later runs
// fall inside what was read.
//
// Callers may rely on: data pointers stay valid until the next parse or
// read; an accessor outside the window, or a stored-BLOB call without an
// open reader, is an assertion (a programming error); a stored blocklet
// that does not fit the buffer, or a listing that ends early, is an error.
// Opened not uncompressed, blocklets the store holds compressed with the
// target's codec are served as their stored blocks: once read, their
// records say so (flag and stored length), and only then.
// REQUIRES: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

struct bp_blob_parser_t;
struct bp_session_handle_t;
struct bp_settings_t;
struct error_stack_t;
struct log_t;

// How a sender reads a BLOB stored in a local Vuridodid: the handle layer
// gives this table for its sessions (bp_handle_stored_blob.h); the sender
// never reaches the store otherwise.
struct bp_stored_blob_ops_t {
  uint32_t (*tag_width)(bp_session_handle_t *session);
  const bp_settings_t *(*settings)(bp_session_handle_t *session);
  // An unknown BLOB is not an error: *exists false.
  error_stack_t *(*query_length)(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                                 uint32_t width, bool *exists, uint64_t *length);
  // A retrieve of the BLOB's bytes from offset 0; not found is error 5.
  error_stack_t *(*open)(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                         uint32_t width, void **stream, uint64_t *length);
  // Up to n bytes at the position; *count is short only at the end.
  error_stack_t *(*read)(void *stream, log_t *log, void *buffer, uint64_t n, uint64_t *count);
  error_stack_t *(*close)(void *stream, log_t *log);
  // The BLOB blocklet by blocklet, as the store's blocklets_* members of
  // bp_local_stream_ops_t say (bp_local_store.h), must_decompress too; a
  // back end without them has its bytes cut again by the session's
  // settings, and serves them plain.
  error_stack_t *(*blocklets_open)(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                                   uint32_t width, uint64_t must_decompress, void **blob, uint64_t *count,
                                   uint64_t *length);
  error_stack_t *(*blocklets_list)(void *blob, uint64_t n, bp_parsed_blocklet_t *out,
                                   uint64_t *listed);
  error_stack_t *(*blocklets_start)(void *blob, const uint64_t *numbers,
                                    bp_parsed_blocklet_t *records, uint64_t n, uint8_t *buffer,
                                    uint64_t size, void **job);
  error_stack_t *(*blocklets_wait)(void *blob, void *job, uint64_t *count);
  void (*blocklets_close)(void *blob);
  // The BLOB's header flags (bit 0: possibly corrupt; null when the back
  // end keeps none) and whether its problems are transient, so that a
  // failed replication is worth trying again. Not found is error 5.
  error_stack_t *(*query_flags)(bp_session_handle_t *session, log_t *log, const uint8_t *tag,
                                uint32_t width, uint32_t *flags, bool *transient);
};

enum : uint32_t {
  BP_STORED_BLOB_POSSIBLY_CORRUPT = 1,
  BP_STORED_BLOB_SKIPPED_FILTER = 32,
};

// A local session and the table that reads its BLOBs.
struct bp_stored_blob_source_t {
  const bp_stored_blob_ops_t *ops;
  bp_session_handle_t *session;
};

enum : uint32_t {
  BP_BNP_RETRIEVE_MAGIC1 = 0x15A2209Bu,
  BP_BNP_RETRIEVE_MAGIC2 = 0x34E6721Eu,
  BP_BNP_RETRIEVE_MAGIC1_DEAD = 0xEA5DDF64u,
  BP_BNP_RETRIEVE_MAGIC2_DEAD = 0xCB198DE1u,
};

struct bp_bnp_retrieve_t {
  uint32_t magic1;
  std::unique_ptr<uint8_t[]> data;  // made at the first open
  std::vector<bp_parsed_blocklet_t> info;
  uint64_t count;  // blocklets of the open stored BLOB
  uint64_t window_base;
  uint64_t reserved_room;
  uint64_t buffer_size;
  uint64_t cache_end;
  uint64_t cache_count;
  uint8_t uncompressed;
  const bp_stored_blob_ops_t *ops;  // the reader's table, with reader
  void *reader;
  const bp_settings_t *settings;
  log_t *log;
  std::vector<uint64_t> numbers;  // of a read, reused
  std::vector<bp_parsed_blocklet_t> records;
  uint32_t magic2;
};

bp_bnp_retrieve_t *bp_bnp_retrieve_create(uint64_t reserved_room, uint64_t buffer_size,
                                          const bp_settings_t *settings, log_t *log);
void bp_bnp_retrieve_destroy(bp_bnp_retrieve_t *r);
void bp_bnp_retrieve_check(const bp_bnp_retrieve_t *r);
// Opens the stored BLOB named by tag (the session's tag width) through the
// source's table, closing any reader first; the window and the cache are
// emptied either way. A back end without blocklet reads has the table cut
// the bytes again. An unknown BLOB is error 5. Unless uncompressed, and
// when the settings (the target's) name a codec, blocks of that codec are
// read as stored.
error_stack_t *bp_bnp_retrieve_open(bp_bnp_retrieve_t *r, const bp_stored_blob_source_t *source,
                                    bool uncompressed, const uint8_t *tag, log_t *log);
void bp_bnp_retrieve_close(bp_bnp_retrieve_t *r);
bool bp_bnp_retrieve_has_reader(const bp_bnp_retrieve_t *r);
uint64_t bp_bnp_retrieve_get_count(const bp_bnp_retrieve_t *r);
uint64_t bp_bnp_retrieve_get_reserved_room(const bp_bnp_retrieve_t *r);
void bp_bnp_retrieve_clear_cache(bp_bnp_retrieve_t *r);
void bp_bnp_retrieve_get_window(const bp_bnp_retrieve_t *r, uint64_t *base, uint64_t *count);
// Moves the window past its records onto the next n listed blocklets
// (UINT64_MAX: every one left); *loaded is the records now held.
error_stack_t *bp_bnp_retrieve_load_info(bp_bnp_retrieve_t *r, uint64_t n, uint64_t *loaded,
                                         log_t *log);
// The data of the run of n wanted blocklets from a: status holds the
// window's entries from a on (left of them, at least n; non-zero means
// wanted). Reads the wanted blocklets among as many entries as the buffer
// holds, unless a lies in what the last read covered; *got (at least 1,
// at most n) blocklets were read, each at its own bp_bnp_retrieve_data
// (*data: the first's), *total bytes of data in all.
error_stack_t *bp_bnp_retrieve_blob_blocklet_data(bp_bnp_retrieve_t *r, uint64_t a, uint64_t n,
                                                  const uint8_t *status, uint64_t left,
                                                  uint64_t *got, const uint8_t **data,
                                                  uint64_t *total, log_t *log);
// Parses the buffer (carried bytes then new ones) into the window from 0;
// *tail is what the parser left, *count the blocklets taken.
error_stack_t *bp_bnp_retrieve_parse(bp_bnp_retrieve_t *r, bp_blob_parser_t *parser,
                                     const uint8_t *buffer, uint64_t new_length,
                                     uint64_t carried_length, bool final, uint64_t *tail,
                                     uint64_t *count);

const bp_parsed_blocklet_t *bp_bnp_retrieve_blocklet(const bp_bnp_retrieve_t *r, uint64_t number);
const uint8_t *bp_bnp_retrieve_data(const bp_bnp_retrieve_t *r, uint64_t number);
uint64_t bp_bnp_retrieve_length(const bp_bnp_retrieve_t *r, uint64_t number);
uint64_t bp_bnp_retrieve_input_length(const bp_bnp_retrieve_t *r, uint64_t number);
uint64_t bp_bnp_retrieve_stored_length(const bp_bnp_retrieve_t *r, uint64_t number);
uint32_t bp_bnp_retrieve_flags(const bp_bnp_retrieve_t *r, uint64_t number);
// The stored length when served compressed and compressed, else the length.
uint64_t bp_bnp_retrieve_data_length(const bp_bnp_retrieve_t *r, uint64_t number);
const uint8_t *bp_bnp_retrieve_hash(const bp_bnp_retrieve_t *r, uint64_t number);
// v2 selects the record form and its slot size together.
uint64_t bp_bnp_retrieve_write_record(const bp_bnp_retrieve_t *r, uint64_t number, bool v2,
                                      uint8_t *buffer, uint64_t size);
