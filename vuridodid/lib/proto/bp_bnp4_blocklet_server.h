// bp_bnp4_blocklet_server: the replicating source's answers to the
// target's blocklet requests (channel 5) from the local store: wanted
// blocklets are grouped into jobs of at most a quarter of a fixed area,
// the store reads them ahead into the area while the network is busy, and
// the replies go job by job in request order. A failure sends the target
// one reply carrying the error and drains the rest.
//
// Callers may rely on: a request's count is bounded by what its body can
// hold and by the caller's bound (the blocklets on offer); an entry that
// was not offered fails the server rather than being read; no reply is
// sent once failed. REQUIRES: one thread (the replication's).
#pragma once

#include <cstdint>

#include "vuridodid/lib/proto/bp_bnp4_common.h"

struct bp_bnp4_blocklet_server_t;
struct bp_statistics_t;
struct bp_stored_blob_ops_t;
struct log_t;

// Which offered blocklet an entry names: its number in the BLOB and its
// listed record; false when it was not offered.
typedef bool (*bp_bnp4_blocklet_resolve_fn)(void *context, const bp_parsed_blocklet_t *entry,
                                            uint64_t *number, bp_parsed_blocklet_t *record);

struct bp_bnp4_blocklet_server_config_t {
  const bp_stored_blob_ops_t *ops;  // blocklets_start / _wait on blob
  void *blob;
  transact_t *tr;
  uint32_t channel;
  log_t *log;
  uint32_t version;
  uint64_t area_size;        // raised to 4 maximum blocklets
  uint64_t max_blocklet;     // setting MaximumBlockletLength
  uint64_t max_entries;      // a request's bound (0: the body's only)
  bp_statistics_t *statistics;
  bp_bnp4_blocklet_resolve_fn resolve;
  void *resolve_context;
};

error_stack_t *bp_bnp4_blocklet_server_create(const bp_bnp4_blocklet_server_config_t *config,
                                              bp_bnp4_blocklet_server_t **server);
// Reads and queues every waiting request, starts what fits; never waits
// for a request.
error_stack_t *bp_bnp4_blocklet_server_serve(bp_bnp4_blocklet_server_t *server);
// Waits for the head job, sends its replies and removes it.
error_stack_t *bp_bnp4_blocklet_server_complete_head(bp_bnp4_blocklet_server_t *server);
// Keeps a copy of the first error: no further retrieval starts.
void bp_bnp4_blocklet_server_set_error(bp_bnp4_blocklet_server_t *server, const error_stack_t *error);
uint64_t bp_bnp4_blocklet_server_started(const bp_bnp4_blocklet_server_t *server);
uint64_t bp_bnp4_blocklet_server_unstarted(const bp_bnp4_blocklet_server_t *server);
uint64_t bp_bnp4_blocklet_server_queued(const bp_bnp4_blocklet_server_t *server);
bool bp_bnp4_blocklet_server_failed(const bp_bnp4_blocklet_server_t *server);
// Blocklet replies sent and their data bytes.
void bp_bnp4_blocklet_server_counters(const bp_bnp4_blocklet_server_t *server, uint64_t *replies,
                                      uint64_t *data_bytes);
// Drains (waiting for every started read) and frees; the drain's error.
error_stack_t *bp_bnp4_blocklet_server_destroy(bp_bnp4_blocklet_server_t *server);
