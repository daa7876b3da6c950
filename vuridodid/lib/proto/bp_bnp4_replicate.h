// bp_bnp4_replicate: the source side of replicating one stored BLOB over
// BNP4. The target is asked by tag first; when it lacks the BLOB, the
// BLOB's blocklets are listed from the local store and offered in menus
// (several outstanding), while the blocklet server reads the ones the
// target asks for from the store. Settings must be the same on both sides
// (the blocklets are offered as stored, never cut again).
//
// Callers may rely on: the outcome is the request's state and error; the
// transaction is ended (EOT both ways) whatever happened; a target's reply
// is checked against what was offered (offsets, counts, the final tag)
// before it is believed. REQUIRES: one thread per transaction.
#pragma once

#include <cstdint>
#include <deque>

#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_bnp4_common.h"

struct bp_bnp4_menu_request_t;
struct bp_replicate_request_t;
struct bp_retrieve_parsed_t;
struct bp_settings_t;
struct bp_statistics_t;
struct bp_stored_blob_source_t;
struct log_t;

enum : uint32_t {
  BP_REPLICATE_PARSED_MAGIC1 = 0x04A7C4B6u,
  BP_REPLICATE_PARSED_MAGIC2 = 0x669438FAu,
  BP_REPLICATE_PARSED_MAGIC1_DEAD = 0xFB583B49u,
  BP_REPLICATE_PARSED_MAGIC2_DEAD = 0x996BC705u,
};

// The state of one BNP4 replication's menu phase.
struct bp_replicate_parsed_t {
  uint32_t magic1;
  bool skip_compression;
  bool skipped_filter;
  int64_t compression;  // -1 none
  uint32_t menu_count;
  uint32_t pending_max;
  bp_blob_tag_t tag;
  uint64_t total;         // blocklets of the stored BLOB
  uint64_t offered;
  uint64_t acknowledged;
  uint64_t blob_length;
  uint32_t menus_sent, menu_replies;
  uint32_t pending;
  uint64_t bytes;         // data bytes of the acknowledged blocklets (64 bits: BLOBs pass 4 GiB)
  bp_operation_statistics_t statistics;
  bp_statistics_t *statistics_out;  // the source Vuridodid's counters, or null
  void *retriever;        // the stored-BLOB table's blocklets object
  std::deque<bp_bnp4_menu_request_t *> pending_menus;
  int64_t tag_algorithm;
  uint32_t version;
  uint32_t magic2;
};

// What a replication did: menus, the blocklets the target was sent data
// for and the data bytes that went (the target's tally and the replies).
struct bp_bnp4_replicate_counters_t {
  uint64_t menus;
  uint64_t blocklets;
  uint64_t matched;
  uint64_t bytes;        // the menu replies' tally (bp_replicate_parsed_t.bytes)
  uint64_t replies;      // blocklet replies sent
  uint64_t data_bytes;   // their data
};

bool bp_replicate_parsed_all_acknowledged(const bp_replicate_parsed_t *state);
bool bp_replicate_parsed_all_offered(const bp_replicate_parsed_t *state);
// The bytes counter in decimal ("Pre-dedup Tx (bytes)"); text holds 21.
void bp_replicate_parsed_observe_bytes(const bp_replicate_parsed_t *state, char *text);

// Replicates the request's BLOB (request in state new) over tr, a started
// transaction of a client connected to the target that agreed BNP4.
// server_settings: the target's. counters may be null.
void bp_bnp4_client_replicate(transact_t *tr, const bp_settings_t *server_settings,
                              const bp_stored_blob_source_t *local,
                              bp_replicate_request_t *request, uint32_t pass_through, log_t *log,
                              bp_bnp4_replicate_counters_t *counters);
// The menu phase alone, after the set-up; the error is also the request's.
error_stack_t *bp_bnp4_client_replicate_blob(transact_t *tr, const bp_stored_blob_source_t *local,
                                             uint32_t version, uint32_t menu_count,
                                             uint32_t pending_max, uint64_t buffer_size,
                                             bp_replicate_request_t *request, bool skipped_filter,
                                             log_t *log, bp_bnp4_replicate_counters_t *counters);
