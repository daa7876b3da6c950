// bp_master_journal: the set of numbered journal files in "<root>journal/"
// ("0000.dat" .. "9999.dat"): found at open, a free one handed to each new
// session and taken back at its end (unmatched opens kept, merged into one
// journal), the journals a crashed run left reported as pending and
// emptied by recovery. The file count is state 23, saved at once.
//
// Callers may rely on: a journal file that does not load as a journal
// (code 6) does not stop the open: it is moved into quarantine, and the
// set is marked dirty, which tells the integrity checker to scan in full
// instead of trusting the pending lists; so does a directory that had to
// be recreated or fewer files than recorded. Only names of exactly four
// digits and ".dat" belong to the set; any other name (such as
// "12345.dat") is reported as foreign and left alone. Every operation but
// open and close takes the "master journal mutex"; the journals handed out
// are then used by one session each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vuridodid/lib/base/bp_blob_tag.h"

struct bp_journal_t;
struct bp_master_journal_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;
struct quarantine_t;

enum : uint32_t {
  BP_MASTER_JOURNAL_MAGIC1 = 0xD2718779u,
  BP_MASTER_JOURNAL_MAGIC2 = 0xECB1C9D5u,
  BP_MASTER_JOURNAL_MAGIC1_DEAD = 0x2D8E7886u,
  BP_MASTER_JOURNAL_MAGIC2_DEAD = 0x134E362Au,
  BP_MASTER_JOURNAL_MUTEX_LEVEL = 40,
};

// States of the journal files of the set.
enum : uint32_t {
  BP_MASTER_JOURNAL_FREE = 0,
  BP_MASTER_JOURNAL_ACTIVE = 1,
  BP_MASTER_JOURNAL_CORRUPT = 2,  // moved to quarantine; no file
  BP_MASTER_JOURNAL_PENDING = 3,  // entries left by an earlier run
  BP_MASTER_JOURNAL_MERGE_TARGET = 4,
};

// The journal number of a file name: exactly four digits and ".dat";
// -1 for any other name.
int32_t bp_master_journal_number_of(const char *name);

// root ends with its separator; states_path is the states file written
// when the count changes; with no quarantine or no log, damaged files stay
// where they are (the set is dirty all the same). settings is raised to version 116 when older.
error_stack_t *bp_master_journal_open(log_t *log, const char *root, bp_settings_t *settings,
                                      bp_statistics_t *statistics, bp_states_t *states,
                                      const char *states_path, quarantine_t *quarantine,
                                      bp_master_journal_t **out);
// No journal may be active. Frees the set also after an error.
error_stack_t *bp_master_journal_close(bp_master_journal_t *master, log_t *log);
void bp_master_journal_check(const bp_master_journal_t *master);

error_stack_t *bp_master_journal_acquire(bp_master_journal_t *master, log_t *log, bp_journal_t **out);
// keep: the journal's unmatched opens survive (in the merge target).
error_stack_t *bp_master_journal_release(bp_master_journal_t *master, log_t *log, bp_journal_t *journal,
                                         bool keep);
// After a verification: corrupt files rewritten empty, pending journals
// emptied, the count saved; the dirty flag clears on success.
error_stack_t *bp_master_journal_recover(bp_master_journal_t *master, log_t *log);

std::vector<uint32_t> bp_master_journal_pending_clusters(bp_master_journal_t *master);
std::vector<bp_blob_tag_t> bp_master_journal_pending_blobs(bp_master_journal_t *master);
bool bp_master_journal_is_empty(bp_master_journal_t *master);
bool bp_master_journal_is_dirty(bp_master_journal_t *master);
uint64_t bp_master_journal_count(bp_master_journal_t *master);
uint64_t bp_master_journal_size(bp_master_journal_t *master);
// The state of journal number, or -1 when the set has none (for tests).
int32_t bp_master_journal_state_of(bp_master_journal_t *master, uint64_t number);

error_stack_t *bp_master_journal_create_directory(bp_statistics_t *statistics, log_t *log, const char *root);
