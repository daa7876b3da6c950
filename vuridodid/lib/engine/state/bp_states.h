// bp_states: the states table of a Vuridodid: 39 numbered u64 values that
// are not settings (counters, log tail offsets, upgrade progress, trust
// flags, requests for background work), kept in memory under one mutex,
// saved whole to "admin/states.dat" with a copy in
// "backup/admin/states.dat", and loaded with a fall-back to the copy.
//
// Callers may rely on: every read, write, counter, serialise and save
// takes "bp_states_mutex" (bp_states_serialise excepted: its caller holds
// it), so any thread may use the table. A save replaces its file whole
// through a temporary file that is synced and renamed, so a stop mid-save
// leaves the file as it was before or after it; a save to a path holding
// "admin/states.dat" then writes the same image over the copy (in place,
// synced), so at every moment one of the two holds the last save whole
// and the copy is never newer than the primary. A backup replaces the
// copy like a save its file. A load that finds the primary missing or damaged (short,
// bad digest, or a good digest with a length that does not match its
// count or, for a bounded load, a value past its bound) uses a good copy
// and restores the primary from it; only when
// neither is usable are the defaults put back and 10007 returned. States
// beyond 39 written by a newer program survive a load and are saved back.
// Ids above 38 passed to get and set are assertions.
#pragma once

#include <cstdint>
#include <string>

#include "vuridodid/lib/base/bp_vuridodid.h"

struct array_t;
struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;
struct mutex_t;
struct quarantine_event_t;
struct rope_t;

enum : uint32_t {
  BP_STATES_MAGIC1 = 0xE86EDB42u,
  BP_STATES_MAGIC2 = 0xDE3946ECu,
  BP_STATES_MAGIC1_DEAD = 0x179124BDu,
  BP_STATES_MAGIC2_DEAD = 0x21C6B913u,
  BP_STATES_COUNT = 39,
  BP_STATES_MUTEX_LEVEL = 45,
};

// The states by number. 12, 30 and 32 to 35 are named in bp_vuridodid.h,
// which the frame reads without the engine.
enum : uint32_t {
  BP_STATES_HAS_SIFTED_INDEX = 0,
  BP_STATES_UNCLEAN_SHUTDOWN = 1,
  BP_STATES_REPOPULATE_INDEX_CLUSTER = 2,
  BP_STATES_INTEGRITY_TAG = 3,
  BP_STATES_UPGRADE_CLUSTER_HEADER_STATE = 4,
  BP_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT = 5,
  BP_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT = 6,
  BP_STATES_CLUSTER_TABLE_UPGRADING_VERSION = 7,
  BP_STATES_MAX_CLUSTER_RUN_SIZE = 8,
  BP_STATES_MIN_INDEX_FREQUENCY = 9,
  BP_STATES_MAX_INDEX_FREQUENCY = 10,
  BP_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC = 11,
  BP_STATES_LAST_BLOB_SEQUENCE_NUMBER = 13,
  BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET = 14,
  BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET = 15,
  BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP = 16,
  BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE = 17,
  BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS = 18,
  BP_STATES_REFERENCE_JOURNAL_TAIL_OFFSET = 19,
  BP_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET = 20,
  BP_STATES_REFERENCE_COUNTS_SUSPECT = 21,
  BP_STATES_CLUSTER_CACHE2_INDEX_AGE = 22,
  BP_STATES_MASTER_JOURNAL_COUNT = 23,
  BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED = 24,
  BP_STATES_BLOB_REFERENCE_COUNTS_INVALID = 25,
  BP_STATES_STORE_COMPACT_CLUSTERS = 26,
  BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG = 27,
  BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES = 28,
  BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS = 29,
  BP_STATES_BLOB_TREE_SUB_TREE_COUNT = 31,
  BP_STATES_COMPACT_DISABLED = 36,
  BP_STATES_RCVOL_PHASE = 37,
  BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT = 38,
};

enum : uint64_t {
  BP_STATES_UNSET = 0x7FFFFFFFFFFFFFFFull,          // fixed from the settings on first use
  BP_STATES_CLUSTER_TABLE_VERIFY_DONE = 0x0D80313E,  // no cluster table verify pending
};

// One row of STATES.
struct bp_states_row_t {
  uint32_t id;
  uint64_t default_value;
  const char *name;  // null in the closing row
};

// The 39 states in id order, then a closing row with id 39 and no name.
extern const bp_states_row_t STATES[BP_STATES_COUNT + 1];

struct bp_states_t {
  uint32_t magic1;
  array_t *values;  // u64 per state, at least count of them
  uint32_t count;   // 39, or more after loading a longer file
  uint8_t dirty;    // a value changed since the last good save
  mutex_t *mutex;   // "bp_states_mutex"
  // The file and its copy both hold the last save whole, this long: the
  // next save of the same length rewrites each in place.
  std::string whole_path;
  uint64_t whole_length;
  uint32_t magic2;
};

// 39 states with their defaults, clean; on a mutex error nothing is made.
error_stack_t *bp_states_create(bp_states_t **states);
void bp_states_destroy(bp_states_t *states);
void bp_states_check(const bp_states_t *states);

uint64_t bp_states_get(bp_states_t *states, uint32_t id);
// Sets the dirty flag only when the value changes.
void bp_states_set(bp_states_t *states, uint32_t id, uint64_t value);
// State 13 plus one, stored and returned.
uint64_t bp_states_next_blob_sequence_number(bp_states_t *states);
// State 31, returned; the state goes up by one.
uint32_t bp_states_next_sub_tree_id(bp_states_t *states);
// States 12 and 26, fixed from settings 5 and 156 while still unset.
uint64_t bp_states_get_initial_compression(bp_states_t *states, const bp_settings_t *settings);
bool bp_states_get_store_compact_clusters(bp_states_t *states, const bp_settings_t *settings);
// Back to a fresh table's 39 defaults (the dirty flag is left alone).
void bp_states_set_defaults(bp_states_t *states);

// The file image: 8 x count + 20 bytes. serialise's caller holds the mutex.
uint64_t bp_states_serialised_size(bp_states_t *states);
rope_t *bp_states_serialise(const bp_states_t *states);

// Writes the image to path (and then to the copy, as above) when dirty or
// forced; the dirty flag stays set after a failure of either, so a later
// save retries.
error_stack_t *bp_states_save(bp_states_t *states, log_t *log, bp_statistics_t *statistics,
                              const char *path, bool force);
// check_only: the copy is not consulted, no dirty flag or disk statistic.
error_stack_t *bp_states_load(bp_states_t *states, log_t *log, bp_statistics_t *statistics,
                              const char *path, bool check_only);
// The most a state may hold for its reader: a file whose value passes it
// is damaged like one with a bad digest (the copy is tried, then 10007).
struct bp_states_bound_t {
  uint32_t id;
  uint64_t most;
};
// The load holding each file to the bounds (count of them).
error_stack_t *bp_states_load_bounded(bp_states_t *states, log_t *log, bp_statistics_t *statistics,
                                      const char *path, bool check_only, const bp_states_bound_t *bounds,
                                      uint32_t count);
// Refreshes the copy from a primary path holding "admin/states.dat" (other
// paths: nothing). A primary that does not decode is not copied (10001).
error_stack_t *bp_states_backup(log_t *log, bp_statistics_t *statistics, const char *path);
// Attaches the image to the event as "serialized states".
error_stack_t *bp_states_quarantine(bp_states_t *states, quarantine_event_t *event, log_t *log);

// Code 8 for an id above 38 or a non-Boolean state 24 or 25; else null.
error_stack_t *bp_states_validate(uint32_t id, uint64_t value);
const char *bp_states_name(uint32_t id);
// Ignoring case; -1 when no state has the name.
int32_t bp_states_id_by_name(const char *name);
