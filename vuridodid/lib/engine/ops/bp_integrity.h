// bp_integrity: whether the last run of a local Vuridodid stopped uncleanly,
// and, until a verification of the whole store completes, which clusters
// must be checked before they are trusted. The engine's open learns of an
// unclean stop (the master journal's pending entries, the stop marker) and
// opens the integrity record with it; state 1 keeps the condition across
// restarts until a verification completes. Clusters written in this run
// carry this run's integrity tag (state 3, raised once per open that
// starts checking) and need no check.
//
// Callers may rely on: a clean stop with an empty, trustworthy journal
// and state 1 clear checks nothing and changes no state; a journal that
// lost track (dirty) checks every cluster; otherwise the listed clusters
// are those the journal left open. The list is read under the shared
// "integrity mutex" by any thread and dropped under its exclusive mode.
#pragma once

#include <cstdint>
#include <vector>

struct bp_cluster_t;
struct bp_master_journal_t;
struct bp_states_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;
struct mutex_shared_t;

enum : uint32_t {
  BP_INTEGRITY_MAGIC1 = 0xDE4FAD32u,
  BP_INTEGRITY_MAGIC2 = 0xE1D8B320u,
  BP_INTEGRITY_MAGIC1_DEAD = 0x21B052CDu,
  BP_INTEGRITY_MAGIC2_DEAD = 0x1E274CDFu,
  BP_INTEGRITY_MUTEX_LEVEL = 42,
};

struct bp_integrity_t {
  uint32_t magic1;
  mutex_shared_t *mutex;  // owned; "integrity mutex", guards the list
  bp_states_t *states;
  bp_master_journal_t *master_journal;
  uint8_t checking;
  uint8_t check_all;       // only with checking
  uint32_t integrity_tag;  // this run's
  std::vector<uint32_t> *clusters;  // sorted numbers to check, or null
  uint32_t magic2;
};

// unclean_shutdown: the last run did not close the store (it left its lock
// file behind). On failure *out is null.
error_stack_t *bp_integrity_open(bp_master_journal_t *master_journal, log_t *log, bp_statistics_t *statistics,
                                 bp_states_t *states, bool unclean_shutdown, bp_integrity_t **out);
void bp_integrity_destroy(bp_integrity_t *integrity);
void bp_integrity_check(const bp_integrity_t *integrity);

void bp_integrity_stamp_cluster(bp_integrity_t *integrity, bp_cluster_t *cluster);
bool bp_integrity_check_cluster(bp_integrity_t *integrity, const bp_cluster_t *cluster);
// A verification of the whole store finished: the master journal recovers,
// state 1 clears, checking stops. A journal error leaves everything as it was.
error_stack_t *bp_integrity_verify_complete(bp_integrity_t *integrity, log_t *log);
void bp_integrity_drop_list(bp_integrity_t *integrity);
bool bp_integrity_is_checking(const bp_integrity_t *integrity);
uint32_t bp_integrity_get_tag(const bp_integrity_t *integrity);
