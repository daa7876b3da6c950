// bp_session_journal: one transaction's record of the BLOBs and clusters it
// has opened, and the rules that decide when an opening or a closing goes
// into the transaction's journal file (from the master journal) so that a
// stop leaves exactly the keys the journal says open:
// - an opening is written and synced before the key is touched;
// - a cluster's closing is written only once its data reached disk (it was
//   flushed, or the cache holds nothing of it that is unwritten);
// - a BLOB's closing is written only once no cluster opened before that
//   closing is still held.
// Closings cost nothing at once; they go with the next opening or commit,
// where an opening and its closing cancel.
//
// Callers may rely on: the tables change only after an opening was
// written; journal and cache errors come back unchanged. Wrong order
// (opening what is open, closing what is not, destroying with keys open)
// is an assertion. No lock: one transaction's thread.
#pragma once

#include <cstdint>
#include <vector>

struct bp_blob_tag_t;
struct bp_cluster_cache_t;
struct bp_master_journal_t;
struct bp_session_journal_t;
struct bp_settings_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_SESSION_JOURNAL_MAGIC1 = 0xE2266861u,
  BP_SESSION_JOURNAL_MAGIC2 = 0xD7ACC4B7u,
  BP_SESSION_JOURNAL_MAGIC1_DEAD = 0x1DD9979Eu,
  BP_SESSION_JOURNAL_MAGIC2_DEAD = 0x28533B48u,
};

// A journal from the master journal, taken at the first opening (a
// transaction that opens nothing takes none); on failure *out is null.
error_stack_t *bp_session_journal_create(const bp_settings_t *settings, log_t *log, bp_cluster_cache_t *cache,
                                         bp_master_journal_t *master, bp_session_journal_t **out);
// Nothing may be open; the journal goes back keeping unmatched openings.
error_stack_t *bp_session_journal_destroy(bp_session_journal_t *journal, log_t *log);
void bp_session_journal_check(const bp_session_journal_t *journal);

error_stack_t *bp_session_journal_open_blob(bp_session_journal_t *journal, log_t *log, const bp_blob_tag_t *tag);
error_stack_t *bp_session_journal_close_blob(bp_session_journal_t *journal, log_t *log, const bp_blob_tag_t *tag);
error_stack_t *bp_session_journal_open_clusters(bp_session_journal_t *journal, log_t *log,
                                                const std::vector<uint32_t> &clusters);
error_stack_t *bp_session_journal_close_cluster(bp_session_journal_t *journal, log_t *log, uint32_t cluster);
error_stack_t *bp_session_journal_close_clusters(bp_session_journal_t *journal, log_t *log,
                                                 const std::vector<uint32_t> &clusters);
// The listed closed clusters reached disk: their closings are added.
void bp_session_journal_clusters_flushed(bp_session_journal_t *journal, const std::vector<uint32_t> &clusters);
// Flushes the closed clusters, adds their closings and the BLOBs' that
// may go, and writes the journal.
error_stack_t *bp_session_journal_commit(bp_session_journal_t *journal, log_t *log, bool sync_after);

uint64_t bp_session_journal_open_count(const bp_session_journal_t *journal);
