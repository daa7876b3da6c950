// bp_local_store: the store seam. Every local branch of the handle layer
// (a Vuridodid opened on this host, its session handles, the BLOB queries)
// reaches storage through one table of operations, the local store back
// end. The product's back end is the local engine; the test appliance
// plugs a simple file store in tools/ into the same table.
//
// The stream operations (bp_local_stream_ops_t, reached through the table's
// streams member, null for a back end without them) serve the stream and
// StoreParsedTag transactions: a store stream writes a new BLOB at any
// offset and gives its tag once finished; a retrieve stream reads a stored
// BLOB at any offset; references are added to a stored BLOB by tag. The
// parsed-store operations (parsed member, null when absent) serve the
// differencing protocols' targets, which receive blocklets, not bytes. The
// admin operations (admin member, null when absent) are the whole-store
// work of tools and maintenance: create, delete, compact, verify, flush,
// statistics, a walk over the BLOBs and run-time settings.
//
// Callers may rely on: an opened store lives until its close, which frees
// it whatever it returns (its error says what could not be closed or
// saved); operations on one store may come from several threads, and the
// back end locks what it shares; every error is an error stack the caller
// frees; error 7 (ES_CODE_NOT_SUPPORTED) is what a back end answers for an
// operation or a case it does not offer. A BLOB exists once its finish
// (a parsed store's, or a stream's store_finish) returned; from then on it
// is found with its references, by this store and by every later open of
// the same root after a close with or without save, until deletes take
// them. A stream is used by one thread at a time, except that a retrieve
// stream's read_at may run in several threads at once (the asynchronous
// retrieve worker).
#pragma once

#include <cstdint>

struct bp_operation_statistics_t;
struct bp_settings_t;
struct bp_store_options_t;
struct bp_stream_filter_options_t;
struct error_stack_t;
struct bp_local_stream_ops_t;
struct bp_local_parsed_ops_t;
struct bp_local_admin_ops_t;
struct bp_parsed_blocklet_t;
struct rope_t;

struct bp_local_store_ops_t {
  const char *name;
  // Opens the Vuridodid under a base directory with an open mode
  // (0x3A972922 background recovery, 0x53A48CEA foreground recovery).
  // No store under root_dir is error 10003.
  error_stack_t *(*open)(void *context, const char *root_dir, uint32_t mode, void **store);
  // Frees the store once its sessions and streams are gone. With save set
  // the back end first writes what it keeps only in memory (the engine's
  // states and statistics); without, those files stay as they were. No
  // finished BLOB is lost either way.
  error_stack_t *(*close)(void *context, void *store, bool save);
  // The Vuridodid's settings, copied into settings.
  void (*get_settings)(void *store, bp_settings_t *settings);
  // A Vuridodid transaction of the store: the session of a session handle.
  error_stack_t *(*session_start)(void *store, void **session);
  error_stack_t *(*session_finish)(void *store, void *session);
  // A BLOB's reference count, length and four record values, the first its
  // header flags (bit 0: possibly corrupt; 32: skipped filter); not found is
  // error 5.
  error_stack_t *(*query_blob)(void *store, const uint8_t *tag, uint32_t width,
                               uint32_t *reference_count, uint64_t *length, uint32_t values[4]);
  // Existence and length; an unknown BLOB is not an error.
  error_stack_t *(*query_blob_length)(void *store, const uint8_t *tag, uint32_t width,
                                      bool *exists, uint64_t *length);
  // Stream operations, or null.
  const bp_local_stream_ops_t *streams;
  // Parsed-store operations, or null.
  const bp_local_parsed_ops_t *parsed;
  // Admin operations, or null.
  const bp_local_admin_ops_t *admin;
};

struct bp_local_stream_ops_t {
  // A new BLOB being written; nothing exists until store_finish. Under
  // BLOBTag 0 (the tag hashes the stream as it comes) a write or append
  // anywhere but at the end is error 7.
  error_stack_t *(*store_create)(void *session, const bp_stream_filter_options_t *filter,
                                 const bp_store_options_t *options, void **stream);
  // Writes at the stream's position and moves it on.
  error_stack_t *(*store_write)(void *stream, const void *data, uint64_t n);
  // Appends length bytes of a stored BLOB from source_offset at the position;
  // *count is what was appended (less at the source's end). An offset past
  // the source's end is error 8; the new BLOB keeps the bytes whatever
  // becomes of the source.
  error_stack_t *(*store_write_blob)(void *stream, const uint8_t *tag, uint32_t width,
                                     bool accept_corrupt, uint64_t source_offset, uint64_t length,
                                     uint64_t *count, bool *source_corrupt);
  // Moves the position; past the end leaves a hole read as zeros.
  error_stack_t *(*store_seek)(void *stream, uint64_t offset);
  void (*store_where)(void *stream, uint64_t *position, uint64_t *length);
  // The tag the BLOB will have (tag-width bytes); a write after it is
  // an error.
  error_stack_t *(*store_get_tag)(void *stream, uint8_t *tag);
  // Makes the BLOB exist and gives its tag and the statistics of the store
  // (input bytes: the BLOB's length). A tag the store holds already (the
  // same bytes under BLOBTag 0 or 1) gains the new references instead.
  error_stack_t *(*store_finish)(void *stream, uint8_t *tag, bp_operation_statistics_t *stats);
  // Frees the stream; an unfinished BLOB is abandoned.
  void (*store_destroy)(void *stream);

  // A stored BLOB for reading; not found is error 5.
  error_stack_t *(*retrieve_open)(void *session, const uint8_t *tag, uint32_t width,
                                  void **stream, uint64_t *length);
  // Up to n bytes from offset; *count is short only at the BLOB's end.
  error_stack_t *(*retrieve_read_at)(void *stream, uint64_t offset, void *buffer, uint64_t n,
                                     uint64_t *count);
  void (*retrieve_destroy)(void *stream);

  // Adds count references (0 allowed) to a stored BLOB; not found is error 5.
  error_stack_t *(*add_references)(void *session, const uint8_t *tag, uint32_t width,
                                   uint32_t count, bool accept_corrupt,
                                   bp_operation_statistics_t *stats);

  // A stored BLOB blocklet by blocklet, for replication (all five null when
  // the back end has none: callers then cut the retrieved bytes again).
  // Not found is error 5; *count its blocklets, *length its bytes.
  // must_decompress: the codecs whose stored blocks its reads decode (bit
  // n - 1 for codec n, as rs_compress_set_t; ~0 for plain data only). A
  // blocklet stored with another codec is read as its stored block, its
  // record then flagged compressed with the block's length.
  error_stack_t *(*blocklets_open)(void *session, const uint8_t *tag, uint32_t width, uint64_t must_decompress,
                                   void **blob, uint64_t *count, uint64_t *length);
  // Up to n records from the listing position on (hash, lengths, flags,
  // no data); *listed is short only at the end.
  error_stack_t *(*blocklets_list)(void *blob, uint64_t n, bp_parsed_blocklet_t *out,
                                   uint64_t *listed);
  // Starts reading blocklets numbers[0..n) into buffer, one after the
  // other; records[i] is blocklet numbers[i] as listed and points at its
  // data once the job is waited for. A number past the end, a record that
  // is not the listed one or more data than size is error 8.
  error_stack_t *(*blocklets_start)(void *blob, const uint64_t *numbers,
                                    bp_parsed_blocklet_t *records, uint64_t n, uint8_t *buffer,
                                    uint64_t size, void **job);
  // Waits for and frees a started job; *count is n, or 0 with an error.
  // Every started job is waited for, also after an error.
  error_stack_t *(*blocklets_wait)(void *blob, void *job, uint64_t *count);
  void (*blocklets_destroy)(void *blob);

  // The n bytes a retrieve_read_at of n from offset would give, when the
  // stream holds them in memory already and no other thread reads it: true
  // and *bytes, which stay as they are until the next call on the stream.
  // False otherwise (null: never); nothing changes either way.
  bool (*retrieve_peek)(void *stream, uint64_t offset, uint64_t n, const void **bytes);
};

// The parsed store: a new BLOB built from parsed blocklets at an offset that
// moves on by each blocklet's length; nothing exists until finish, and
// cancel or destroy leaves no part of it. Blocklets go by hash (the store
// already holds the bytes; *stored false means it does not, send the data),
// as known new with data, or with data of unknown presence (a compressed
// blocklet's block may be kept as it came, its content taken as checked:
// callers hash the opened bytes of what they receive first; a block that
// is opened and does not give its length is error 6). A blocklet over
// bytes already placed is error 7, one with a hash of another width error
// 8. A failing call puts the store into an error state where store calls
// and finish fail; is_finished is then true.
struct bp_local_parsed_ops_t {
  error_stack_t *(*create)(void *session, const bp_store_options_t *options, void **store);
  void (*destroy)(void *store);
  bool (*is_finished)(void *store);
  void (*get_operation_statistics)(void *store, bp_operation_statistics_t *stats);
  // Makes the BLOB exist under the tag (a held tag gains the references);
  // holes are error 8.
  error_stack_t *(*finish)(void *store, const uint8_t *tag, uint32_t width);
  uint64_t (*get_max)(void *store);
  uint64_t (*get_offset)(void *store);
  error_stack_t *(*set_offset)(void *store, uint64_t offset);
  // Pending blocklets written; sync also makes them durable.
  error_stack_t *(*flush)(void *store);
  error_stack_t *(*sync)(void *store);
  // cluster: a hint where the blocklet was seen (0 none).
  error_stack_t *(*store_hash)(void *store, const bp_parsed_blocklet_t *blocklet, uint32_t cluster,
                               bool *stored);
  error_stack_t *(*store_new)(void *store, const bp_parsed_blocklet_t *blocklet);
  error_stack_t *(*store_data)(void *store, const bp_parsed_blocklet_t *blocklet);
  // Whether the store holds the blocklet's hash and length; *cluster (may
  // be null) a non-zero place to hand back to store_hash.
  error_stack_t *(*presence)(void *store, const bp_parsed_blocklet_t *blocklet, bool *present,
                             uint32_t *cluster);
  // The sequence tag of this BLOB (BLOBTag 2), the same on every call.
  error_stack_t *(*sequence_tag)(void *store, uint8_t *tag, uint32_t width);
  error_stack_t *(*cancel)(void *store);
  // The hash function's answer over the BLOB's bytes so far, in offset
  // order, as a retrieve will return them (BLOBTag 0 checks).
  error_stack_t *(*content_hash)(void *store, uint8_t *hash, uint32_t width);
  // store_data over count blocklets in order, stopping at the first that
  // fails (its error returned, the store then in its error state as after
  // that call); *stored the number stored before it. Bytes, statistics and
  // errors are those of the one-blocklet calls.
  error_stack_t *(*store_data_run)(void *store, const bp_parsed_blocklet_t *blocklets, uint64_t count,
                                   uint64_t *stored);
};

// One BLOB of an admin walk: its tag (valid during the call only), length
// and reference count as query_blob gives them. fn returns false to stop.
struct bp_local_blob_info_t {
  const uint8_t *tag;
  uint32_t width;
  uint64_t length;
  uint32_t reference_count;
};
typedef bool (*bp_local_blob_fn)(void *arg, const bp_local_blob_info_t *blob);

// What a verify found: items (clusters, BLOBs, index entries, as the
// actions select) checked, found damaged, and of those repaired; text (the
// caller's rope, may be null) receives a line per finding.
struct bp_local_verify_report_t {
  uint64_t checked;
  uint64_t damaged;
  uint64_t repaired;
  rope_t *text;
};

// Whole-store operations on an open store (create makes one). Every member
// is set; an operation the back end does not offer answers error 7.
struct bp_local_admin_ops_t {
  // A new, empty store under root_dir (made when missing) with the
  // settings (null: the defaults). A store already there is error 2 and is
  // left as it is.
  error_stack_t *(*create)(void *context, const char *root_dir, const bp_settings_t *settings);
  // Takes references off a stored BLOB, BP_LOCAL_DELETE_ALL for every one:
  // with none left the BLOB is gone, and what only it reached is freed.
  // Not found is error 5; more references than it holds is error 8, and
  // nothing changes.
  error_stack_t *(*delete_blob)(void *store, const uint8_t *tag, uint32_t width,
                                uint32_t references);
  // Gives back the space of what deletes freed; *reclaimed (may be null)
  // receives its bytes. Stored BLOBs read as before.
  error_stack_t *(*compact)(void *store, uint64_t *reclaimed);
  // Checks what the verify action mask selects (bits 1 to 16384; the
  // depths are BP_LOCAL_VERIFY_DATA, _INDEX and _FULL) and repairs what it
  // can. Damage is reported, not an error; an error is a run that failed.
  // A mask from 0x8000 up is error 8; bit 16384 (the online reference
  // verify) is error 7 in this build (bp_verify_actions_check).
  error_stack_t *(*verify)(void *store, uint32_t actions, bp_local_verify_report_t *report);
  // Makes the parts the flush mask names durable (BP_LOCAL_FLUSH_ALL every
  // one); a mask from 1024 up is error 8.
  error_stack_t *(*flush)(void *store, uint32_t mask);
  // One statistic by its bp_statistics number; 482 and up is error 8.
  error_stack_t *(*get_statistic)(void *store, uint32_t id, int64_t *value);
  // Calls fn for each stored BLOB, in no set order, until it returns false;
  // then the walk holds nothing more. fn must not call into the store (the
  // back end may hold a lock); a BLOB stored or deleted meanwhile may be
  // seen or not.
  error_stack_t *(*iterate)(void *store, bp_local_blob_fn fn, void *arg);
  // Changes a run-time setting: get_settings and later opens report the
  // value. An id that is not a live run-time setting is error 8; a value
  // its rule refuses, error 9; nothing changes then.
  error_stack_t *(*set_setting)(void *store, uint32_t id, int64_t value);
};

enum : uint32_t {
  BP_LOCAL_DELETE_ALL = 0,
  BP_LOCAL_FLUSH_ALL = 863,
  BP_LOCAL_VERIFY_DATA = 71,
  BP_LOCAL_VERIFY_INDEX = 79,
  BP_LOCAL_VERIFY_FULL = 127,
};

enum : uint32_t {
  BP_OPEN_RECOVER_BACKGROUND = 0x3A972922u,
  BP_OPEN_RECOVER_FOREGROUND = 0x53A48CEAu,
};
