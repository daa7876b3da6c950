// bp_vuridodid: the frame of the Vuridodid library. Three pieces:
// - the library start and stop (bp_library_initialise/finalise): the filter
//   framework, then the process-wide registry of open Vuridodids, whose
//   reclaim hook the runtime's memory layer calls when memory runs short;
// - bp_vuridodid_t, one local Vuridodid: its directory layout, its current
//   and proposed settings and the engine components the local engine hangs
//   on it when it opens the store (null until then);
// - the registry (add, remove, reclaim).
//
// The engine is reached only through bp_vuridodid_engine_t, a table of
// operations the local engine installs on the object (field `engine`) when
// it opens the store; with no table installed the engine's parts are
// skipped (no states, no index cycles, nothing to reclaim).
//
// Callers may rely on: the library starts once per process (a second start
// or a stop without start asserts); registry operations take "vuridodid
// mutex" and may run from any thread, the reclaim hook included; a
// Vuridodid object's settings change under the engine's own locking.
// Getters check the object (a bad one asserts).
#pragma once

#include <cstdint>

struct array_t;
struct bp_blob_tree_t;
struct bp_cluster_cache_t;
struct bp_cluster_table_t;
struct bp_index_t;
struct bp_integrity_t;
struct bp_master_journal_t;
struct bp_retrieve_queue_t;
struct bp_attempt_pool_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct bp_transaction_t;
struct bp_verify_scrub_t;
struct bp_vuridodid_access_t;
struct bp_work_queue_t;
struct error_stack_t;
struct log_t;
struct mutex_t;
struct observe_t;
struct rope_t;

enum : uint32_t {
  BP_VURIDODID_MAGIC1 = 0xB537D0A7u,
  BP_VURIDODID_MAGIC2 = 0x88F01B43u,
  BP_VURIDODID_MAGIC1_DEAD = 0x4AC82F58u,
  BP_VURIDODID_MAGIC2_DEAD = 0x770FE4BCu,
  BP_VURIDODID_MUTEX_LEVEL = 37,
};

enum : uint64_t { BP_VURIDODID_ENGINE_UNIT = 0x100000 };

// States of the engine's states table that these modules read or write.
enum : uint32_t {
  BP_STATES_INITIAL_COMPRESSION_FUNCTION = 12,
  BP_STATES_CLUSTER_TABLE_VERIFY = 30,
  BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME = 32,
  BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME = 33,
  BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME = 34,
  BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME = 35,
};
// The value of BP_STATES_CLUSTER_TABLE_VERIFY that asks for a cluster table verify.
enum : uint64_t { BP_STATES_CLUSTER_TABLE_VERIFY_REQUESTED = 0x287456AA };

// The memory report the index and the cluster cache fill: 14 words; word 0
// is the total bp_vuridodid_memory_usage computes, words 1 to 6 the index's,
// words 7 to 13 the cluster cache's parts.
enum {
  BP_MEMORY_REPORT_WORDS = 14,
  BP_MEMORY_REPORT_TOTAL = 0,
  BP_MEMORY_REPORT_INDEX = 1,
  BP_MEMORY_REPORT_CLUSTER_POOL = 7,
  BP_MEMORY_REPORT_CLUSTER_HEADERS = 8,
  BP_MEMORY_REPORT_CLUSTER_CACHE_INDEX = 9,
  BP_MEMORY_REPORT_CLUSTER_BODIES = 10,
  BP_MEMORY_REPORT_CLUSTER_HEADER_LOG = 11,
  BP_MEMORY_REPORT_CLUSTER_QUEUE = 12,
  BP_MEMORY_REPORT_CLUSTER_TABLE = 13,
};
struct bp_memory_report_t {
  uint64_t word[BP_MEMORY_REPORT_WORDS];
};

struct bp_vuridodid_t;

// What the frame, the verify scrub and the settings changes call of the
// local engine. Every member is called only while the store is open, with
// the components of the object it is installed on.
struct bp_vuridodid_engine_t {
  // States table (0 to 38).
  uint64_t (*states_get)(bp_states_t *states, uint32_t n);
  void (*states_set)(bp_states_t *states, uint32_t n, uint64_t value);
  // Verification jobs: work type 3 "SBF" and 2 "SCF". The job leaves its
  // final error, if any, in *final_error and records its times in the states.
  error_stack_t *(*verify_blobs_create)(bp_vuridodid_t *vuridodid, int recovery, log_t *log,
                                        error_stack_t **final_error, void **job);
  error_stack_t *(*verify_clusters_create)(bp_vuridodid_t *vuridodid, bp_statistics_t *statistics,
                                           int recovery, int table_only, int decompress,
                                           log_t *log, error_stack_t **final_error, void **job);
  // Cluster store.
  bp_cluster_table_t *(*cluster_cache_get_table)(bp_cluster_cache_t *cache);
  uint64_t (*cluster_cache_get_highest_cluster)(bp_cluster_cache_t *cache);
  bool (*cluster_cache_queue_pending)(bp_cluster_cache_t *cache);
  error_stack_t *(*cluster_cache_update_size)(bp_cluster_cache_t *cache, log_t *log);
  void (*cluster_cache_get_statistics)(bp_cluster_cache_t *cache, bp_memory_report_t *record);
  error_stack_t *(*cluster_header_log_check_settings)(const bp_settings_t *proposed,
                                                      bp_states_t *states);
  error_stack_t *(*cluster_table_set_flag_range)(bp_cluster_table_t *table, uint64_t first,
                                                 int64_t count, uint32_t flag, uint32_t value,
                                                 uint32_t mode);
  // Blocklet index.
  uint64_t (*index_get_mode_cycle_count)(bp_index_t *index, int64_t mode);
  int64_t (*index_get_cache_mode)(bp_index_t *index);
  bool (*index_roll_cache_mode)(bp_index_t *index);
  void (*index_get_statistics)(bp_index_t *index, bp_memory_report_t *record);
  // Whole-store flush by a mask of flush types (empty: drop caches instead),
  // and a compaction run inside a local transaction; the transaction's
  // commit and compaction reach them here.
  error_stack_t *(*flush)(bp_vuridodid_t *vuridodid, uint32_t mask, int empty, log_t *log, int verbose);
  error_stack_t *(*compact_start)(bp_transaction_t *transaction, uint32_t mode, void **compaction,
                                  log_t *log);
  error_stack_t *(*compact_finish)(void *compaction);
};

struct bp_vuridodid_t {
  uint32_t magic1;
  int32_t mode_flag;
  // Paths, each ending as the layout says ("%sblobs/", "%sadmin/settings.dat", ...).
  rope_t *root;
  rope_t *blobs_dir;
  rope_t *clusters_dir;
  rope_t *index_dir;
  rope_t *settings_file;
  rope_t *statistics_file;
  rope_t *states_file;
  rope_t *lock_file;
  bp_settings_t *settings;
  bp_settings_t *proposed;
  uint64_t reserved;
  // Engine components, set and cleared by the local engine's open and close.
  bp_states_t *states;
  uint64_t hash_width;
  bp_vuridodid_access_t *access;
  uint64_t engine_word;
  bp_statistics_t *statistics;
  uint32_t compression_function;
  void *component_a;  // used by local store streams
  uint32_t hash_function;
  bp_index_t *index;
  bp_cluster_cache_t *cluster_cache;
  void *component_b;  // used by the journals
  bp_blob_tree_t *blob_tree;
  observe_t *observe;  // created with the object
  bp_master_journal_t *master_journal;
  bp_integrity_t *integrity;
  bp_retrieve_queue_t *retrieve_queue;
  bp_attempt_pool_t *attempt_pool;  // compression attempts of run calls
  bp_work_queue_t *work_queue;
  bp_verify_scrub_t *verify_scrub;
  uint64_t memory_base;  // memory banks' figure at creation
  uint64_t engine_unit;
  uint8_t flag_state;
  uint8_t flag_b;
  uint8_t flag_c;
  uint32_t flag_word;
  void *pattern_matcher;
  const bp_vuridodid_engine_t *engine;  // null until the store is open
  uint32_t magic2;
};

struct bp_vuridodid_registry_t {
  uint8_t started;
  array_t *vuridodids;  // bp_vuridodid_t pointers
  mutex_t *mutex;
};

// Library.
error_stack_t *bp_library_initialise(void);
void bp_library_finalise(void);

// Vuridodid object. root ends with "/".
bp_vuridodid_t *bp_vuridodid_create(const char *root);
void bp_vuridodid_destroy(bp_vuridodid_t *vuridodid);
// strength: CHECK_QUICK or CHECK_MEDIUM.
void bp_vuridodid_check(const bp_vuridodid_t *vuridodid, uint32_t strength);

bp_settings_t *bp_vuridodid_get_settings(const bp_vuridodid_t *vuridodid);
int64_t bp_vuridodid_get_setting(const bp_vuridodid_t *vuridodid, uint32_t id);
uint64_t bp_vuridodid_get_tag_width(const bp_vuridodid_t *vuridodid);
// Copies the root into an empty rope.
void bp_vuridodid_get_root_dir(const bp_vuridodid_t *vuridodid, rope_t *rope);
const char *bp_vuridodid_get_settings_file(const bp_vuridodid_t *vuridodid);
bp_states_t *bp_vuridodid_get_states(const bp_vuridodid_t *vuridodid);
bp_statistics_t *bp_vuridodid_get_statistics(const bp_vuridodid_t *vuridodid);
bp_master_journal_t *bp_vuridodid_get_master_journal(const bp_vuridodid_t *vuridodid);
int32_t bp_vuridodid_get_mode_flag(const bp_vuridodid_t *vuridodid);
bp_integrity_t *bp_vuridodid_get_integrity(const bp_vuridodid_t *vuridodid);
bp_index_t *bp_vuridodid_get_index(const bp_vuridodid_t *vuridodid);
uint64_t bp_vuridodid_get_hash_width(const bp_vuridodid_t *vuridodid);
uint32_t bp_vuridodid_get_hash_function(const bp_vuridodid_t *vuridodid);
uint32_t bp_vuridodid_get_compression_function(const bp_vuridodid_t *vuridodid);
bool bp_vuridodid_compression_enabled(const bp_vuridodid_t *vuridodid);
bp_cluster_cache_t *bp_vuridodid_get_cluster_cache(const bp_vuridodid_t *vuridodid);
bp_blob_tree_t *bp_vuridodid_get_blob_tree(const bp_vuridodid_t *vuridodid);
bp_vuridodid_access_t *bp_vuridodid_get_access(const bp_vuridodid_t *vuridodid);
bp_work_queue_t *bp_vuridodid_get_work_queue(const bp_vuridodid_t *vuridodid);
bp_retrieve_queue_t *bp_vuridodid_get_retrieve_queue(const bp_vuridodid_t *vuridodid);
void *bp_vuridodid_get_pattern_matcher(const bp_vuridodid_t *vuridodid);
void *bp_vuridodid_get_component_a(const bp_vuridodid_t *vuridodid);
void *bp_vuridodid_get_component_b(const bp_vuridodid_t *vuridodid);
uint8_t bp_vuridodid_get_flag_state(const bp_vuridodid_t *vuridodid);
uint32_t bp_vuridodid_get_flag_word(const bp_vuridodid_t *vuridodid);
// From the index; -1 and 0 while no index or engine is installed.
int64_t bp_vuridodid_get_index_cache_mode(const bp_vuridodid_t *vuridodid);
uint64_t bp_vuridodid_get_index_cycle_count(const bp_vuridodid_t *vuridodid, int64_t mode);

// Code 10013 when the disk statistic has reached MaxDisk (0: no limit).
error_stack_t *bp_vuridodid_check_disk_limit(const bp_vuridodid_t *vuridodid);
error_stack_t *bp_vuridodid_check_settings_change(bp_vuridodid_t *vuridodid, log_t *log,
                                                  const bp_settings_t *proposed);
// list: an array_t of bp_setting_value_t. Run-time changes, saved and applied at once.
error_stack_t *bp_vuridodid_update_settings(bp_vuridodid_t *vuridodid, const array_t *list,
                                            log_t *log);
// Saved for the next open; the current settings stay. checked false asserts.
error_stack_t *bp_vuridodid_write_settings(bp_vuridodid_t *vuridodid, const array_t *list,
                                           log_t *log, bool checked);
error_stack_t *bp_vuridodid_write_settings_checked(bp_vuridodid_t *vuridodid, const array_t *list,
                                                   log_t *log);
// Code 4 (not a directory text), 10003 (missing), 10007 (no admin/ or a failed test).
error_stack_t *bp_vuridodid_check_directory(const char *path);
// Fills record (word 0 the total) and returns the largest buffer need.
uint64_t bp_vuridodid_memory_usage(bp_vuridodid_t *vuridodid, bp_memory_report_t *record);
// True when memory was or will be released.
bool bp_vuridodid_reclaim(bp_vuridodid_t *vuridodid);

// Registry.
void bp_vuridodid_registry_init(bp_vuridodid_registry_t *registry);
error_stack_t *bp_vuridodid_registry_start(bp_vuridodid_registry_t *registry);
void bp_vuridodid_registry_stop(bp_vuridodid_registry_t *registry);
void bp_vuridodid_registry_finalise(bp_vuridodid_registry_t *registry);
bool bp_vuridodid_registry_is_started(const bp_vuridodid_registry_t *registry);
void bp_vuridodid_registry_check(const bp_vuridodid_registry_t *registry);
void bp_vuridodid_registry_add(bp_vuridodid_registry_t *registry, bp_vuridodid_t *vuridodid);
void bp_vuridodid_registry_remove(bp_vuridodid_registry_t *registry, bp_vuridodid_t *vuridodid);
int bp_vuridodid_registry_contains(bp_vuridodid_registry_t *registry, bp_vuridodid_t *vuridodid);
// Ascending by index cycles in cache mode 2, then mode 1 (for the sort).
int bp_vuridodid_registry_compare(const void *a, const void *b);
int bp_vuridodid_registry_reclaim(bp_vuridodid_registry_t *registry);
// The runtime's reclaim hook: the process-wide registry, 0 when not started.
bool bp_vuridodid_registry_reclaim_hook(void);
// The process-wide registry the library start uses (null before the first start).
bp_vuridodid_registry_t *bp_vuridodid_registry(void);
