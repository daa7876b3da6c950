// The Vuridodid object, the registry of open Vuridodids and the library
// start (see bp_vuridodid.h).
#include "vuridodid/lib/base/bp_vuridodid.h"

#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/usebanks.h"
#include "lib_quillon_c/io/dirpath.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "libfilter/bp_filter.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_text.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_verify_scrub.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/base/bp_wrap.h"

namespace {

// Builds and checks the Vuridodid object, validates and stores changes to its settings, and keeps
// a mutex-guarded registry of Vuridodids that the memory reclaim hook walks. Work on the store
// goes through function pointers in the engine table, which are tested before use because the
// object also exists while the store is closed. A settings change is assembled in the proposed
// record, checked against the live one and saved to the file; the update path then makes it live.
// Starting the library starts the filters and this registry, and finalising undoes both in
// reverse.
bp_vuridodid_registry_t g_registry;
// The registry the reclaim hook asks; set while the library is started.
bp_vuridodid_registry_t *g_process_registry = nullptr;

// The engine table when the store is open and has the component, else null.
const bp_vuridodid_engine_t *engine_of(const bp_vuridodid_t *v) { return v->engine; }

// The caller chooses what to get when there is no states table, since 0 is also a possible stored
// value.
uint64_t states_get(const bp_vuridodid_t *v, uint32_t n, uint64_t absent) {
  const bp_vuridodid_engine_t *e = engine_of(v);
  if (e == nullptr || e->states_get == nullptr || v->states == nullptr) return absent;
  return e->states_get(v->states, n);
}

// Adds up the root and static banks; when both are the same bank it is counted once.
uint64_t memory_banks_figure(void) {
  root_bank_t *root = mem_root_bank();
  root_bank_t *second = mem_static_bank();
  uint64_t figure = mem_bank_in_use(root);
  if (second != nullptr && second != root) figure += mem_bank_in_use(second);
  return figure;
}

void check_path(const rope_t *path, const char *text) {
  RS_ASSERT(path != nullptr && !rope_is_empty(path), "%s", text);
}

int64_t setting(const bp_vuridodid_t *v, uint32_t id) { return bp_settings_get(v->settings, id); }

}  // namespace

// ---------------------------------------------------------------- object

void bp_vuridodid_check(const bp_vuridodid_t *v, uint32_t strength) {
  if (v == nullptr) {
    RS_FAIL("NULL!");
    return;
  }
  // Destroy overwrites both marks with their dead values, so a stale pointer may be caught here
  // while its memory has not been reused.
  RS_ASSERT(v->magic1 == BP_VURIDODID_MAGIC1, "Mag1.");
  RS_ASSERT(v->magic2 == BP_VURIDODID_MAGIC2, "Mag2.");
  // The quick check stops at the marks, so it also works on an object whose other fields are still
  // being filled in. The medium check goes on to the paths and both settings records.
  if (strength == CHECK_QUICK) return;
  if (strength != CHECK_MEDIUM) {
    RS_FAIL("Unknown strength argument.");
    return;
  }
  check_path(v->root, "Root dir.");
  check_path(v->blobs_dir, "BLOBs dir.");
  check_path(v->clusters_dir, "Cluster dir.");
  check_path(v->index_dir, "Index dir.");
  check_path(v->settings_file, "Settings file.");
  check_path(v->lock_file, "Lock file.");
  check_path(v->states_file, "States file.");
  check_path(v->statistics_file, "Statistic file.");
  bp_settings_check(v->settings);
  bp_settings_check(v->proposed);
}

bp_vuridodid_t *bp_vuridodid_create(const char *root) {
  // Zeroed memory leaves the engine table and every component null, which the rest of the code
  // reads as a store that is not open.
  bp_vuridodid_t *v = static_cast<bp_vuridodid_t *>(mem_calloc(sizeof(bp_vuridodid_t)));
  v->magic1 = BP_VURIDODID_MAGIC1;
  v->root = rope_create_str(root);
  // The paths are plain concatenations, so root must end in a slash: "/data/r/" gives
  // "/data/r/blobs/", while "/data/r" would give "/data/rblobs/".
  v->blobs_dir = rope_create_printf("%sblobs/", root);
  v->clusters_dir = rope_create_printf("%sclusters/", root);
  v->index_dir = rope_create_printf("%sindex/", root);
  v->settings_file = rope_create_printf("%sadmin/settings.dat", root);
  v->statistics_file = rope_create_printf("%sadmin/statistics.dat", root);
  v->states_file = rope_create_printf("%sadmin/states.dat", root);
  v->lock_file = rope_create_printf("%sadmin/file_lock.txt", root);
  v->settings = bp_settings_create();
  v->proposed = bp_settings_create();
  v->reserved = 0;
  // Taken after the paths and settings records are allocated. The memory report later uses it as
  // the fixed part of its total.
  v->memory_base = memory_banks_figure();
  v->engine_unit = BP_VURIDODID_ENGINE_UNIT;
  error_stack_t *e = rs_observe_create(&v->observe);
  if (e != nullptr) {
    es_free(e);
    RS_FAIL("Failed to create observe object.");
  }
  // Set last, just before the full check, so that the mark stands for a finished object.
  v->magic2 = BP_VURIDODID_MAGIC2;
  bp_vuridodid_check(v, CHECK_MEDIUM);
  return v;
}

void bp_vuridodid_destroy(bp_vuridodid_t *v) {
  bp_vuridodid_check(v, CHECK_MEDIUM);
  if (v == nullptr) return;
  // Frees what create made: the settings, the paths and the observe object. The engine's
  // components, the work queue and the verify scrub are not released here, so their owners must
  // have done that before.
  bp_settings_destroy(v->settings);
  bp_settings_destroy(v->proposed);
  rope_t *paths[] = {v->root,          v->blobs_dir,       v->clusters_dir, v->index_dir,
                     v->settings_file, v->statistics_file, v->states_file,  v->lock_file};
  for (rope_t *path : paths) rope_destroy(path);
  if (v->observe != nullptr) rs_observe_destroy(v->observe);
  v->magic1 = BP_VURIDODID_MAGIC1_DEAD;
  v->magic2 = BP_VURIDODID_MAGIC2_DEAD;
  mem_free(v);
}

// Getters check shallowly: the engine may call them while it is filling
// the object in.
#define BP_VURIDODID_GETTER(type, name, expression)          \
  type bp_vuridodid_get_##name(const bp_vuridodid_t *v) {    \
    bp_vuridodid_check(v, CHECK_QUICK);                      \
    return expression;                                       \
  }

// The settings getter hands out the live record and not the proposed one. The component getters
// give null until something has set those fields.
BP_VURIDODID_GETTER(bp_settings_t *, settings, v->settings)
BP_VURIDODID_GETTER(uint64_t, tag_width, bp_settings_get_tag_width(v->settings))
BP_VURIDODID_GETTER(const char *, settings_file, rope_str(v->settings_file))
BP_VURIDODID_GETTER(bp_states_t *, states, v->states)
BP_VURIDODID_GETTER(bp_statistics_t *, statistics, v->statistics)
BP_VURIDODID_GETTER(bp_master_journal_t *, master_journal, v->master_journal)
BP_VURIDODID_GETTER(int32_t, mode_flag, v->mode_flag)
BP_VURIDODID_GETTER(bp_integrity_t *, integrity, v->integrity)
BP_VURIDODID_GETTER(bp_index_t *, index, v->index)
BP_VURIDODID_GETTER(uint64_t, hash_width, v->hash_width)
BP_VURIDODID_GETTER(uint32_t, hash_function, v->hash_function)
BP_VURIDODID_GETTER(uint32_t, compression_function, v->compression_function)
BP_VURIDODID_GETTER(bp_cluster_cache_t *, cluster_cache, v->cluster_cache)
BP_VURIDODID_GETTER(bp_blob_tree_t *, blob_tree, v->blob_tree)
BP_VURIDODID_GETTER(bp_vuridodid_access_t *, access, v->access)
BP_VURIDODID_GETTER(bp_work_queue_t *, work_queue, v->work_queue)
BP_VURIDODID_GETTER(bp_retrieve_queue_t *, retrieve_queue, v->retrieve_queue)
BP_VURIDODID_GETTER(void *, pattern_matcher, v->pattern_matcher)
BP_VURIDODID_GETTER(void *, component_a, v->component_a)
BP_VURIDODID_GETTER(void *, component_b, v->component_b)
BP_VURIDODID_GETTER(uint8_t, flag_state, v->flag_state)
BP_VURIDODID_GETTER(uint32_t, flag_word, v->flag_word)

#undef BP_VURIDODID_GETTER

int64_t bp_vuridodid_get_setting(const bp_vuridodid_t *v, uint32_t id) {
  bp_vuridodid_check(v, CHECK_QUICK);
  return setting(v, id);
}

bool bp_vuridodid_compression_enabled(const bp_vuridodid_t *v) {
  bp_vuridodid_check(v, CHECK_QUICK);
  return v->compression_function != 0;
}

void bp_vuridodid_get_root_dir(const bp_vuridodid_t *v, rope_t *rope) {
  bp_vuridodid_check(v, CHECK_QUICK);
  // The caller supplies an existing, empty rope; a null or filled one fails the assertion and
  // nothing is copied.
  if (rope == nullptr || !rope_is_empty(rope)) {
    RS_FAIL("Arg rope.");
    return;
  }
  rope_copy(rope, v->root);
}

int64_t bp_vuridodid_get_index_cache_mode(const bp_vuridodid_t *v) {
  bp_vuridodid_check(v, CHECK_QUICK);
  const bp_vuridodid_engine_t *e = engine_of(v);
  // Without an open index the answer is -1.
  if (e == nullptr || e->index_get_cache_mode == nullptr || v->index == nullptr) return -1;
  return e->index_get_cache_mode(v->index);
}

uint64_t bp_vuridodid_get_index_cycle_count(const bp_vuridodid_t *v, int64_t mode) {
  bp_vuridodid_check(v, CHECK_QUICK);
  const bp_vuridodid_engine_t *e = engine_of(v);
  // Without an open index the count is 0, so the registry's sort puts such a Vuridodid at the low
  // end.
  if (e == nullptr || e->index_get_mode_cycle_count == nullptr || v->index == nullptr) return 0;
  return e->index_get_mode_cycle_count(v->index, mode);
}

// ---------------------------------------------------------------- checks

error_stack_t *bp_vuridodid_check_disk_limit(const bp_vuridodid_t *v) {
  bp_vuridodid_check(v, CHECK_MEDIUM);
  int64_t limit = setting(v, BP_SETTING_MAX_DISK);
  // A limit of 0 means no limit, and without statistics there is no usage to compare.
  if (limit == 0 || v->statistics == nullptr) return nullptr;
  int64_t usage = bp_statistics_get(v->statistics, BP_STAT_DISK);
  // Reaching the limit already counts as exceeding it: with MaxDisk 1000, a usage of 999 passes
  // and 1000 fails.
  if (usage < limit) return nullptr;
  return es_new(ES_CODE_VD_DISK_LIMIT,
                "Vuridodid disk usage limit exceeded:\nCurrent usage = %" PRId64 " bytes, MaxDisk = %" PRId64 " bytes.",
                (int64_t)usage, (int64_t)limit);
}

error_stack_t *bp_vuridodid_check_settings_change(bp_vuridodid_t *v, log_t *log,
                                                  const bp_settings_t *proposed) {
  // Compares without changing either record, so both settings writers can call it before they
  // save. The tests run from the create-time settings to the compression warnings, and the first
  // failure ends them.
  bp_vuridodid_check(v, CHECK_MEDIUM);
  uint32_t first = 0;
  // A result other than 1 means a difference, and first then names the setting for the message.
  if (bp_settings_compare(v->settings, proposed, BP_SETTINGS_COMPARE_CREATE, &first) != 1)
    return es_new(ES_CODE_GENERIC, "Create-time settings are fixed and cannot be modified: %s is different.",
                  bp_settings_name(first));
  error_stack_t *e = bp_settings_verify_all(proposed, nullptr);
  if (e != nullptr) return e;

  struct tenure {
    uint32_t id;
    const char *text;
  } const tenures[] = {
      {BP_SETTING_BLOCKLET_TENURE_THRESHOLD, "Blocklet tenure threshold cannot be increased (from %" PRId64 " to %" PRId64 ")."},
      {BP_SETTING_BLOB_TENURE_THRESHOLD, "BLOB tenure threshold cannot be increased (from %" PRId64 " to %" PRId64 ")."},
  };
  for (const tenure &t : tenures) {
    int64_t now = bp_settings_get(v->settings, t.id);
    int64_t next = bp_settings_get(proposed, t.id);
    // These thresholds may stay or go down: from 10 to 8 passes, from 10 to 12 is refused.
    if (next > now) return es_new(ES_CODE_GENERIC, t.text, (int64_t)now, (int64_t)next);
  }

  const bp_vuridodid_engine_t *engine = engine_of(v);
  // The engine judges the proposed settings against the stored states, so this test is left out
  // while the store is closed.
  if (engine != nullptr && engine->cluster_header_log_check_settings != nullptr && v->states != nullptr) {
    e = engine->cluster_header_log_check_settings(proposed, v->states);
    if (e != nullptr) return e;
  }
  e = bp_settings_check_no_decrease(v->settings, proposed);
  if (e != nullptr) return e;

  // Without a states table the store is not open and there is nothing to warn about.
  if (engine != nullptr && engine->states_get != nullptr && v->states != nullptr) {
    // Compares with the function the repository was created with and not with the current one, so
    // the warning comes back on each later check that still differs from it. It never refuses the
    // change.
    uint64_t initial = states_get(v, BP_STATES_INITIAL_COMPRESSION_FUNCTION, 0);
    int64_t next = bp_settings_get(proposed, BP_SETTING_COMPRESSION_FUNCTION);
    if (initial == 0 && next != 0)
      BP_LOG(log, LOG_LEVEL_WARNING,
             "Turning on compression in a repository created with compression\n"
             "disabled, may cause the ZAVO to create small cluster bodies.");
    else if (initial != 0 && next == 0)
      BP_LOG(log, LOG_LEVEL_WARNING,
             "Turning off compression in a repository created with compression\n"
             "enabled, may cause the ZAVO to cache cluster headers less efficiently.");
  }
  return nullptr;
}

namespace {

error_stack_t *invalid_settings(error_stack_t *e) {
  es_add(e, "The settings provided are invalid.");
  // Replaces whatever code the failed check gave, so callers see one code for a bad setting; the
  // original text stays in the stack.
  es_set_code(e, ES_CODE_SETTING_RANGE);
  return e;
}

error_stack_t *updating_failed(error_stack_t *e) {
  es_add(e, "Error updating settings.");
  return e;
}

// Lets the parts that follow run-time settings catch up.
error_stack_t *apply_run_time(bp_vuridodid_t *v, log_t *log) {
  // The parts read their new values from the live settings, so this must follow the copy into
  // v->settings. Any of them may be absent. The cache resize comes last because it alone returns
  // an error, which would otherwise keep the others from being updated.
  if (v->work_queue != nullptr) bp_work_queue_update_throttle(v->work_queue, log);
  if (v->verify_scrub != nullptr) bp_verify_scrub_update(v->verify_scrub, log);
  const bp_vuridodid_engine_t *engine = engine_of(v);
  if (engine != nullptr && engine->cluster_cache_update_size != nullptr && v->cluster_cache != nullptr)
    return engine->cluster_cache_update_size(v->cluster_cache, log);
  return nullptr;
}

}  // namespace

error_stack_t *bp_vuridodid_update_settings(bp_vuridodid_t *v, const array_t *list, log_t *log) {
  bp_vuridodid_check(v, CHECK_MEDIUM);
  // Starts again from the live values, so that nothing remains of an earlier change that was
  // refused; the list is then laid over them.
  bp_settings_copy(v->settings, v->proposed);
  bp_settings_set_list(v->proposed, list);

  error_stack_t *e = bp_vuridodid_check_settings_change(v, log, v->proposed);
  if (e != nullptr) return updating_failed(invalid_settings(e));
  uint32_t first = 0;
  // Settings in this comparison cannot be changed while running, so one that differs is refused
  // before anything is saved.
  if (bp_settings_compare(v->settings, v->proposed, BP_SETTINGS_COMPARE_RESTART, &first) != 1)
    return updating_failed(es_new(ES_CODE_NOT_SUPPORTED, "%s can only be changed locally.",
                                  bp_settings_name(first)));
  // Saved before the live record is touched: if the write fails, the running settings stay as they
  // were.
  e = bp_settings_save(v->statistics, log, v->proposed, rope_str(v->settings_file));
  if (e != nullptr) return updating_failed(e);
  // Must come before the copy, after which the two records are equal and there would be no change
  // left to log.
  bp_settings_log_changes(v->settings, v->proposed, log);
  bp_settings_copy(v->proposed, v->settings);
  // By now the new settings are in the file and live, so an error from here reports a part that
  // did not follow and undoes neither.
  e = apply_run_time(v, log);
  return e != nullptr ? updating_failed(e) : nullptr;
}

error_stack_t *bp_vuridodid_write_settings(bp_vuridodid_t *v, const array_t *list, log_t *log,
                                           bool checked) {
  bp_vuridodid_check(v, CHECK_MEDIUM);
  // Skipping the checks is not supported: the call fails before the proposed record or the file is
  // touched.
  if (!checked) {
    RS_FAIL("Attempting to skip settings validation checks in non-debug build.");
    return es_new(ES_CODE_INTERNAL, "Error updating settings.");
  }
  bp_settings_copy(v->settings, v->proposed);
  bp_settings_set_list(v->proposed, list);
  error_stack_t *e = bp_vuridodid_check_settings_change(v, log, v->proposed);
  if (e != nullptr) return updating_failed(invalid_settings(e));

  // A changed percentage asks for a cluster table verify by setting a state, which is possible
  // only while the states table is there.
  if (bp_settings_get(v->settings, BP_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT) !=
      bp_settings_get(v->proposed, BP_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT)) {
    const bp_vuridodid_engine_t *engine = engine_of(v);
    if (engine != nullptr && engine->states_set != nullptr && v->states != nullptr)
      engine->states_set(v->states, BP_STATES_CLUSTER_TABLE_VERIFY,
                         BP_STATES_CLUSTER_TABLE_VERIFY_REQUESTED);
    BP_LOG(log, LOG_LEVEL_NOTICE,
           "Setting %s has changed. An automatic cluster table verify has been triggered.",
           bp_settings_name(BP_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT));
  }
  e = bp_settings_save(v->statistics, log, v->proposed, rope_str(v->settings_file));
  if (e != nullptr) return updating_failed(e);
  // The live record is deliberately not updated here, in contrast to the update function; the new
  // values exist in the file and in the proposed record, and the running parts are not told.
  bp_settings_log_changes(v->settings, v->proposed, log);
  return nullptr;
}

error_stack_t *bp_vuridodid_write_settings_checked(bp_vuridodid_t *v, const array_t *list,
                                                   log_t *log) {
  return bp_vuridodid_write_settings(v, list, log, true);
}

// Tests the syntax, then the directory, then its admin subdirectory, each with its own error. A
// missing directory gives the not-found code, while a directory without admin gives the I/O code,
// as something is there but is incomplete.
error_stack_t *bp_vuridodid_check_directory(const char *path) {
  const char *invalid = dirpath_validate(path, strlen(path));
  if (invalid != nullptr) {
    error_stack_t *e = es_new(ES_CODE_BAD_DIRECTORY, "%s", invalid);
    es_add(e, "The string \"%s\" is not a syntactically valid directory specification.", path);
    return e;
  }
  int exists = 0;
  error_stack_t *e = bp_dir_exists(nullptr, nullptr, nullptr, path, &exists);
  if (e != nullptr) {
    // Gives a failed lookup of the directory this module's I/O code, whatever code the call had
    // set.
    es_set_code(e, ES_CODE_VD_IO);
    return e;
  }
  if (!exists) return es_new(ES_CODE_VD_NOT_FOUND, "No directory found at \"%s\".", path);
  rope_t *admin = rope_create_printf("%s/%s", path, "admin");
  e = bp_dir_exists(nullptr, nullptr, nullptr, rope_str(admin), &exists);
  rope_destroy(admin);
  if (e != nullptr) return e;
  if (!exists) return es_new(ES_CODE_VD_IO, "Critical files were not found in \"%s\".", path);
  return nullptr;
}

uint64_t bp_vuridodid_memory_usage(bp_vuridodid_t *v, bp_memory_report_t *record) {
  bp_vuridodid_check(v, CHECK_MEDIUM);
  // Cleared first because the engine fills in parts of the record only when those components are
  // open; the rest must read as 0.
  memset(record, 0, sizeof *record);
  const bp_vuridodid_engine_t *engine = engine_of(v);
  if (engine != nullptr) {
    if (engine->index_get_statistics != nullptr && v->index != nullptr)
      engine->index_get_statistics(v->index, record);
    if (engine->cluster_cache_get_statistics != nullptr && v->cluster_cache != nullptr)
      engine->cluster_cache_get_statistics(v->cluster_cache, record);
  }
  auto u = [&](uint32_t id) { return static_cast<uint64_t>(setting(v, id)); };
  uint64_t blocklets = u(BP_SETTING_BLOCKLET_BUFFER_SIZE);
  // One entry for each kind of operation, of which the largest counts and not the sum. With store
  // 10, retrieve 20, retrieve stream 25, delete 5 and blocklet buffer 4 the entries are 14, 24, 25
  // and 9, so need is 25.
  uint64_t needs[] = {u(BP_SETTING_STORE_BUFFER_SIZE) + blocklets,
                      u(BP_SETTING_RETRIEVE_BUFFER_SIZE) + blocklets,
                      u(BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE),
                      u(BP_SETTING_DELETE_BUFFER_SIZE) + blocklets};
  uint64_t need = 0;
  for (uint64_t n : needs)
    if (n > need) need = n;
  // Must follow the index statistics call, since it reads the index word from the record. The
  // caches and the cluster queue enter with their configured sizes and not with what they hold at
  // the moment.
  record->word[BP_MEMORY_REPORT_TOTAL] =
      v->memory_base + record->word[BP_MEMORY_REPORT_INDEX] + u(BP_SETTING_CLUSTER_HEADER_CACHE_SIZE) +
      u(BP_SETTING_CLUSTER_BODY_CACHE_SIZE) + u(BP_SETTING_CLUSTER_QUEUE_SIZE) + need;
  return need;
}

// True tells the caller that memory was given up or soon will be, so trying the allocation again
// makes sense; false means this Vuridodid has nothing to offer. The index is asked first, and
// pending cluster work counts only when the index could not roll its cache mode.
bool bp_vuridodid_reclaim(bp_vuridodid_t *v) {
  bp_vuridodid_check(v, CHECK_QUICK);
  const bp_vuridodid_engine_t *engine = engine_of(v);
  if (engine == nullptr) return false;
  if (engine->index_roll_cache_mode != nullptr && v->index != nullptr &&
      engine->index_roll_cache_mode(v->index))
    return true;
  // Pending cluster I/O frees its buffers when it completes.
  return engine->cluster_cache_queue_pending != nullptr && v->cluster_cache != nullptr &&
         engine->cluster_cache_queue_pending(v->cluster_cache);
}

// ---------------------------------------------------------------- registry

void bp_vuridodid_registry_init(bp_vuridodid_registry_t *registry) {
  // All zero is the stopped state that start expects; a registry with a leftover started flag
  // would be refused.
  memset(registry, 0, sizeof *registry);
}

void bp_vuridodid_registry_finalise(bp_vuridodid_registry_t *registry) {
  memset(registry, 0, sizeof *registry);
}

// Accepts null, which counts as not started.
bool bp_vuridodid_registry_is_started(const bp_vuridodid_registry_t *registry) {
  return registry != nullptr && registry->started != 0;
}

void bp_vuridodid_registry_check(const bp_vuridodid_registry_t *registry) {
  if (registry == nullptr) {
    RS_FAIL("Vuridodid registry pointer is NULL.");
    return;
  }
  RS_ASSERT(registry->started, "Vuridodid registry is not started.");
  RS_ASSERT(registry->vuridodids != nullptr, "Vuridodid registry array is NULL.");
  RS_ASSERT(registry->mutex != nullptr, "Vuridodid registry mutex is NULL.");
}

namespace {

// False (after the assertion) when the registry or the Vuridodid is unusable.
bool usable(const bp_vuridodid_registry_t *registry, const bp_vuridodid_t *v) {
  bp_vuridodid_registry_check(registry);
  // Repeats the assertions as plain tests, so that the caller returns early if an assertion lets
  // execution go on.
  if (registry == nullptr || !registry->started || registry->vuridodids == nullptr ||
      registry->mutex == nullptr)
    return false;
  if (v == nullptr) {
    RS_FAIL("Vuridodid pointer is NULL.");
    return false;
  }
  return true;
}

// Compares pointers, so v itself is not read. The caller must hold the registry mutex, and *at is
// set only when the entry is found.
bool find(const bp_vuridodid_registry_t *registry, const bp_vuridodid_t *v, uint64_t *at) {
  uint64_t n = array_count(registry->vuridodids);
  for (uint64_t i = 0; i < n; ++i) {
    if (*static_cast<bp_vuridodid_t **>(array_get(registry->vuridodids, i)) == v) {
      *at = i;
      return true;
    }
  }
  return false;
}

}  // namespace

error_stack_t *bp_vuridodid_registry_start(bp_vuridodid_registry_t *registry) {
  if (registry->started) {
    RS_FAIL("Vuridodid registry is already started.");
    return nullptr;
  }
  // The one step that can return an error comes first, so a failed start has installed no hook and
  // leaves the registry stopped.
  error_stack_t *e = bp_mutex_create(nullptr, &registry->mutex, BP_VURIDODID_MUTEX_LEVEL, "vuridodid mutex");
  if (e != nullptr) return e;
  registry->vuridodids = array_new(sizeof(bp_vuridodid_t *));
  // The hook has no effect yet: it returns false until the process registry is set and the started
  // flag is on, which comes last, when the mutex and the array exist.
  mem_set_reclaim_hook(bp_vuridodid_registry_reclaim_hook);
  g_process_registry = registry;
  registry->started = 1;
  return nullptr;
}

void bp_vuridodid_registry_stop(bp_vuridodid_registry_t *registry) {
  // The reverse of start: the flag, the hook and the process pointer go first, so that new reclaim
  // calls turn away before the mutex and the array are destroyed. The Vuridodids listed in the
  // array are not destroyed with it.
  registry->started = 0;
  mem_set_reclaim_hook(nullptr);
  if (g_process_registry == registry) g_process_registry = nullptr;
  if (registry->mutex != nullptr) rs_mutex_destroy(registry->mutex);
  registry->mutex = nullptr;
  if (registry->vuridodids != nullptr) array_free(registry->vuridodids);
  registry->vuridodids = nullptr;
}

// Does not look for duplicates: a Vuridodid added twice has two entries, and remove takes out one
// of them at a time.
void bp_vuridodid_registry_add(bp_vuridodid_registry_t *registry, bp_vuridodid_t *v) {
  if (!usable(registry, v)) return;
  rs_mutex_guard guard(registry->mutex);
  // The grow never runs the reclaim hook (which takes this mutex); memory
  // is asked of the Vuridodid being added instead.
  while (!array_try_append(registry->vuridodids, &v)) {
    // Each success allows another try at the append; the loop gives up once this Vuridodid has
    // nothing more to release.
    if (!bp_vuridodid_reclaim(v)) {
      RS_FAIL("Out of memory.");
      return;
    }
  }
}

// Takes out the entry but does not destroy the Vuridodid. It must run before the object is
// destroyed, because reclaim reads every listed object.
void bp_vuridodid_registry_remove(bp_vuridodid_registry_t *registry, bp_vuridodid_t *v) {
  if (!usable(registry, v)) return;
  rs_mutex_guard guard(registry->mutex);
  uint64_t at = 0;
  if (!find(registry, v, &at)) {
    RS_FAIL("Vuridodid not found.");
    return;
  }
  array_remove(registry->vuridodids, at);
}

// Looks for the pointer without reading the object behind it, so the answer says whether it is
// listed and nothing about its state.
int bp_vuridodid_registry_contains(bp_vuridodid_registry_t *registry, bp_vuridodid_t *v) {
  if (!usable(registry, v)) return 0;
  rs_mutex_guard guard(registry->mutex);
  uint64_t at = 0;
  return find(registry, v, &at) ? 1 : 0;
}

int bp_vuridodid_registry_compare(const void *a, const void *b) {
  // The array holds pointers, so the sort passes pointers to those pointers.
  const bp_vuridodid_t *va = *static_cast<bp_vuridodid_t *const *>(a);
  const bp_vuridodid_t *vb = *static_cast<bp_vuridodid_t *const *>(b);
  // Ascending by the cycle count of mode 2, with mode 1 deciding ties. Counts of 3 and 0 sort
  // after counts of 1 and 9, because mode 2 is compared first.
  for (int64_t mode : {2, 1}) {
    uint64_t ca = bp_vuridodid_get_index_cycle_count(va, mode);
    uint64_t cb = bp_vuridodid_get_index_cycle_count(vb, mode);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

int bp_vuridodid_registry_reclaim(bp_vuridodid_registry_t *registry) {
  bp_vuridodid_registry_check(registry);
  if (!bp_vuridodid_registry_is_started(registry) || registry->vuridodids == nullptr ||
      registry->mutex == nullptr)
    return 0;
  rs_mutex_guard guard(registry->mutex);
  // Sorted again on each call since the counts change as the indexes are used. This reorders the
  // registry itself, so an entry's position means nothing once the mutex is released.
  array_sort(registry->vuridodids, bp_vuridodid_registry_compare);
  // Goes from the end, so the Vuridodid with the highest cycle counts is asked first, and stops at
  // the first one that can give something up. The mutex stays held during the engine calls, so
  // those must not come back into the registry.
  for (uint64_t i = array_count(registry->vuridodids); i > 0; --i) {
    bp_vuridodid_t *v = *static_cast<bp_vuridodid_t **>(array_get(registry->vuridodids, i - 1));
    if (bp_vuridodid_reclaim(v)) return 1;
  }
  return 0;
}

bool bp_vuridodid_registry_reclaim_hook(void) {
  // The hook takes no argument, so it finds its registry through this pointer, which stop clears
  // again.
  bp_vuridodid_registry_t *registry = g_process_registry;
  if (registry == nullptr || !registry->started) return false;
  return bp_vuridodid_registry_reclaim(registry) != 0;
}

bp_vuridodid_registry_t *bp_vuridodid_registry(void) { return &g_registry; }

// ---------------------------------------------------------------- library

error_stack_t *bp_library_initialise(void) {
  if (g_registry.started) {
    RS_FAIL("bp_library_initialise: Vuridodid library is already initialised.");
    return nullptr;
  }
  // An error here is kept while the registry is started all the same, and the merge at the end
  // reports both results.
  error_stack_t *filters = bp_filter_library_initialise();
  bp_vuridodid_registry_init(&g_registry);
  error_stack_t *registry = bp_vuridodid_registry_start(&g_registry);
  // If the registry did not start, the filter library is closed again, so that a later initialise
  // begins from the same state.
  if (registry != nullptr) bp_filter_library_finalise();
  return es_merge(registry, filters);
}

void bp_library_finalise(void) {
  if (!g_registry.started) {
    RS_FAIL("bp_library_finalise: Vuridodid library is not initialised.");
    return;
  }
  // Stop must come first, as it needs the mutex and array pointers that finalise overwrites with
  // zeros.
  bp_vuridodid_registry_stop(&g_registry);
  bp_vuridodid_registry_finalise(&g_registry);
  bp_filter_library_finalise();
}
