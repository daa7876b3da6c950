// bp_journal: one journal file: which BLOBs (by tag) and which clusters (by
// number) a writer has opened and later closed, kept durably in 512-byte
// MD5-checked blocks (bp_journal_file_internal.h) so that after a stop the
// engine learns what was never finished. The journal knows keys and
// operations only; an open is cancelled by a later close of its key.
//
// Callers may rely on: an add of opens returns success only once the opens
// and every entry added before them are written and synced. A write that
// fails changes nothing in memory: its entries stay pending with their
// sequence numbers, the block count and running signature stay where the
// file's header has them, and the next write lays the same entries out
// again from the same block, so a later success leaves a file that loads.
// Sequence numbers only grow while entries are held (after a load, from
// the highest one read), so a close always sorts after its open. A file
// left by a stop loads whole or is refused with code 6; a partial last
// block is dropped with a warning. Queries work on a compacted copy.
// REQUIRES: one holder at a time (no lock inside).
#pragma once

#include <cstdint>
#include <vector>

#include "vuridodid/lib/base/bp_blob_tag.h"

struct bp_journal_t;
struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_JOURNAL_MAGIC1 = 0xB950A5D0u,
  BP_JOURNAL_MAGIC2 = 0x8113DB82u,
  BP_JOURNAL_MAGIC1_DEAD = 0x46AF5A2Fu,
  BP_JOURNAL_MAGIC2_DEAD = 0x7EEC247Du,
};

// Opens path (creating it, header only, when missing) and reads it back;
// unless keep_raw, the entries are compacted. On failure *out is null and
// a file this call created is gone.
error_stack_t *bp_journal_load(const char *path, log_t *log, const bp_settings_t *settings,
                               bp_statistics_t *statistics, bool keep_raw, bp_journal_t **out);
// Opens or creates path and cuts it back to an empty journal, unread.
error_stack_t *bp_journal_empty_file(const char *path, log_t *log, const bp_settings_t *settings,
                                     bp_statistics_t *statistics);
// Writes what is pending (unless no_write), cuts an empty journal's file to
// its header, closes and frees; the object is gone also after an error.
error_stack_t *bp_journal_close(bp_journal_t *journal, log_t *log, bool no_write);
void bp_journal_check(const bp_journal_t *journal);

// Writes the pending entries, if any.
error_stack_t *bp_journal_sync(bp_journal_t *journal, log_t *log, bool sync_after);
error_stack_t *bp_journal_write(bp_journal_t *journal, log_t *log, bool sync_after);

// Opens are written and synced before returning; closes wait for the next
// write. Tags must have the journal's tag width; cluster numbers are never 0.
error_stack_t *bp_journal_add_blob_open(bp_journal_t *journal, log_t *log, const bp_blob_tag_t *tag);
void bp_journal_add_blob_close(bp_journal_t *journal, const bp_blob_tag_t *tag);
void bp_journal_add_cluster_close(bp_journal_t *journal, uint32_t cluster);
void bp_journal_add_cluster_closes(bp_journal_t *journal, const std::vector<uint32_t> &clusters);
error_stack_t *bp_journal_add_cluster_opens(bp_journal_t *journal, log_t *log,
                                            const std::vector<uint32_t> &clusters);

// Reset: the entries must be gone; the file is cut to a fresh header.
// Clear drops the entries first.
error_stack_t *bp_journal_reset(bp_journal_t *journal, log_t *log);
error_stack_t *bp_journal_clear(bp_journal_t *journal, log_t *log);

bool bp_journal_is_empty(const bp_journal_t *journal);
bool bp_journal_is_full(const bp_journal_t *journal);
// The open keys left after compaction: clusters ascending, tags in sorted
// order, each once.
std::vector<uint32_t> bp_journal_list_clusters(const bp_journal_t *journal);
std::vector<bp_blob_tag_t> bp_journal_list_blobs(const bp_journal_t *journal);
bool bp_journal_has_cluster(const bp_journal_t *journal, uint32_t cluster);
bool bp_journal_has_blob(const bp_journal_t *journal, const bp_blob_tag_t *tag);
uint64_t bp_journal_file_size(bp_journal_t *journal);

// For tests and diagnostics.
uint64_t bp_journal_next_sequence(const bp_journal_t *journal);
uint64_t bp_journal_log_blocks(const bp_journal_t *journal);
uint64_t bp_journal_pending(const bp_journal_t *journal);
uint64_t bp_journal_entry_count(const bp_journal_t *journal);
