// bp_trans_replicate: the log lines and error texts every replication path
// shares: the BLOB line of a replicated BLOB (new, matching or without a
// reference update, from or to a peer) and "Failed to replicate BLOB %s."
// added to an error. The replicate transaction itself needs the local
// engine's stored-BLOB reader and is not here yet.
//
// Callers may rely on: a null Vuridodid (a store behind the seam without
// one) logs the line; a Vuridodid logs it only when its mode flag is set.
#pragma once

#include <cstdint>

struct bp_blob_tag_t;
struct bp_settings_t;
struct bp_vuridodid_t;
struct error_stack_t;
struct log_t;
struct transact_t;

void bp_replicate_log_blob(const bp_vuridodid_t *vuridodid, log_t *log, transact_t *tr, bool from,
                           bool skip_reference, bool is_new, const uint8_t *tag,
                           const uint8_t *target_tag, const bp_settings_t *settings);
void bp_trans_replicate_log_file(log_t *log, transact_t *tr, bool from, const char *path);
// Adds "Failed to replicate BLOB %s." (or "Failed to replicate.") to error.
void bp_trans_replicate_add_error(const char *tag_text, error_stack_t *error);
void bp_trans_replicate_report_error(const uint8_t *tag, uint64_t width, error_stack_t *error);
void bp_trans_replicate_report_blob_error(const bp_blob_tag_t *tag, error_stack_t *error);
