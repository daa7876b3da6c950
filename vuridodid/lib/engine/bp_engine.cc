// The local engine's create, open and close, which bring every sub-area up
// and take it down again; its recovery is in bp_engine_recovery.cc, its
// seam and tables in bp_engine_seam.cc.
//
// Open, in this order (the close's in reverse, but for the lock file, which
// comes first, and the master journal and integrity, which come before the
// index so that the index and the cluster cache open knowing what a crashed
// run left):
//  1. lock file "admin/file_lock.txt" (10002 while another process holds
//     it); finding it already there means the last run never closed;
//  2. settings; 3. states; 4. statistics; the access arbiter; the
//     quarantine (when its quota is not 0);
//  5. master journal (its journals of a crashed run become pending);
//  6. integrity (told of an unclean stop: the clusters to check);
//  7. index; 8. cluster cache, opened at once, so that the header log's
//     recovery (tail scan, index catch-up, bodies reconciled) runs here;
//  9. work queue, then the BLOB tree (its repair jobs go to the queue),
//     then the retrieve queue (reading through each session's view);
//  10. verify scrub; then the engine table and the registry.
// Recovery, when the stop was unclean or journals are pending: the clusters
// the master journal left open (all logged clusters when it lost track) are
// read back whole and written out, then the verify driver's recovery run
// repairs the damaged ones, verifies the BLOB tree and each pending BLOB's
// blocklet list, and through integrity's commit empties the pending
// journals and clears the unclean state; then the Partial BLOB records
// stopped stores left lose their tags (under the arbiter held exclusively,
// so that in background mode no live store's record is taken; their lists
// and references stay until a recount). Foreground mode runs it
// before the open returns (a failure fails the open); background mode on a
// thread of its own, which the close joins first.
//
// Close: recovery joined; scrub, work queue, retrieve queue, BLOB tree,
// cluster cache, integrity, master journal, index, quarantine, registry;
// with save the states and then the statistics file; the lock file only
// after them, so that a stop while they are written still leaves it and
// the next open recovers; the arbiter last.
//
// Create lays the store out: lock file, directories, index data, cluster
// body tree, table and header log, journal directory, BLOB tree, states
// file with its copy in "backup/admin/", statistics file, and the settings
// file last, which makes it a store.
#include "vuridodid/lib/engine/bp_engine.h"

#include <algorithm>
#include <cstring>
#include <cinttypes>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/pid_file.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_verify_scrub.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/bp_engine_internal.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/local/bp_retrieve_parsed.h"
#include "vuridodid/lib/engine/local/bp_attempt_pool.h"
#include "vuridodid/lib/engine/local/bp_retrieve_queue.h"
#include "vuridodid/lib/engine/local/bp_retrieve_reader.h"
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"
#include "vuridodid/lib/engine/local/bp_store_parsed.h"
#include "vuridodid/lib/engine/maint/bp_verify.h"
#include "vuridodid/lib/engine/maint/bp_verify_blob.h"
#include "vuridodid/lib/engine/maint/bp_verify_cluster.h"
#include "vuridodid/lib/engine/local/bp_store_stream.h"
#include "vuridodid/lib/engine/maint/bp_compact.h"
#include "vuridodid/lib/engine/ops/bp_delete.h"
#include "vuridodid/lib/engine/ops/bp_flush.h"
#include "vuridodid/lib/engine/ops/bp_empty_store.h"
#include "vuridodid/lib/engine/ops/bp_integrity.h"
#include "vuridodid/lib/engine/ops/bp_new_store.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

using namespace bp_engine_part;

namespace {

// An open that ran out of disk says what its file system has: the write
// that failed (above) says what it needed. An open writes its logs and
// journals before it serves; the store's own data never takes the last of
// the room (the cluster creator keeps some), so the lack came from outside.
void no_space_text(error_stack_t *e, const std::string &root) {
  // A step that checked its room first has said what it needs and what
  // is free already.
  for (uint64_t i = 0; i < es_count(e); i++)
    if (strstr(es_message(e, i), " bytes of free space; ") != nullptr) return;
  fs_info_t info;
  fs_info_init(&info);
  if (fs_info_path(&info, root.c_str()) && info.valid)
    es_add(e, "The file system holding the store has %" PRIu64
              " bytes free; free at least what the write above needed, and more for the open's other writes.",
           info.bytes_available);
}

// BLOB space records: tags referenced or locked at once.
constexpr uint64_t kBlobSpaceRecords = 4096;

std::mutex g_mutex;
std::map<const bp_vuridodid_t *, engine_open_t *> g_open;
std::set<std::string> g_roots;  // roots open in this process

}  // namespace

namespace bp_engine_part {

engine_open_t *extra_of(const bp_vuridodid_t *v) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_open.find(v);
  return it == g_open.end() ? nullptr : it->second;
}

}  // namespace bp_engine_part

namespace {

std::string with_separator(const char *root) {
  std::string r = root;
  if (r.empty() || r.back() != '/') r += '/';
  return r;
}

// A new index's data: IndexMinSize in whole cycles, at least one.
uint64_t initial_index_size(const bp_settings_t *settings) {
  const uint64_t cycle = bp_cycle_size(settings);
  const uint64_t minimum = static_cast<uint64_t>(std::max<int64_t>(0, bp_settings_get(settings, BP_SETTING_INDEX_MIN_SIZE)));
  return std::max<uint64_t>(1, (minimum + cycle - 1) / cycle) * cycle;
}

// --- close -------------------------------------------------------------------

// With the marker there: the reset, then the states and statistics saved
// with it, then the marker removed.
error_stack_t *finish_empty_reset(bp_vuridodid_t *v, const std::string &root, log_t *log) {
  error_stack_t *e =
      bp_empty_store_reset(root.c_str(), v->settings, v->states, v->statistics, log, initial_index_size(v->settings));
  if (e == nullptr) e = bp_states_save(v->states, log, v->statistics, text(v->states_file), true);
  if (e == nullptr) e = bp_statistics_save(v->statistics, log, text(v->statistics_file));
  if (e == nullptr) e = bp_empty_store_end(root.c_str(), v->statistics, log);
  return e;
}

// keep_lock_file: an open that failed after finding an unclean stop leaves
// the lock file in place, so the next open still recovers; so does a close
// after a failed background recovery.
error_stack_t *close_parts(bp_vuridodid_t *v, engine_open_t *x, bool save, log_t *log, bool keep_lock_file) {
  error_stack_t *e = nullptr;
  if (x != nullptr && x->recovery != nullptr) {
    rs_thread_join(x->recovery);
    x->recovery = nullptr;
    e = es_merge(e, x->recovery_error);
    x->recovery_error = nullptr;
  }
  if (v->verify_scrub != nullptr) bp_verify_scrub_destroy(v->verify_scrub);
  v->verify_scrub = nullptr;
  if (v->work_queue != nullptr) bp_work_queue_destroy(v->work_queue);
  v->work_queue = nullptr;
  // Asked while the parts are open and nothing else runs.
  const bool reset = save && e == nullptr && x != nullptr && !x->recovery_failed && bp_empty_store_wanted(v);
  if (v->blob_tree != nullptr) v->blob_tree->work_queue = nullptr;
  if (v->retrieve_queue != nullptr) bp_retrieve_queue_destroy(v->retrieve_queue);
  v->retrieve_queue = nullptr;
  bp_attempt_pool_destroy(v->attempt_pool);
  v->attempt_pool = nullptr;
  if (v->blob_tree != nullptr) {
    e = es_merge(e, bp_blob_tree_flush(v->blob_tree, log));
    bp_blob_tree_destroy(v->blob_tree);
  }
  v->blob_tree = nullptr;
  if (v->cluster_cache != nullptr) e = es_merge(e, bp_cluster_cache_close(v->cluster_cache, log));
  v->cluster_cache = nullptr;
  if (v->integrity != nullptr) bp_integrity_destroy(v->integrity);
  v->integrity = nullptr;
  if (v->master_journal != nullptr) e = es_merge(e, bp_master_journal_close(v->master_journal, log));
  v->master_journal = nullptr;
  if (v->index != nullptr) e = es_merge(e, bp_index_close(v->index, log));
  v->index = nullptr;
  if (x != nullptr && x->quarantine != nullptr) rs_quarantine_manager_destroy(x->quarantine);
  if (x != nullptr) x->quarantine = nullptr;
  v->engine = nullptr;
  bp_vuridodid_registry_t *registry = bp_vuridodid_registry();
  if (registry != nullptr && bp_vuridodid_registry_is_started(registry) &&
      bp_vuridodid_registry_contains(registry, v))
    bp_vuridodid_registry_remove(registry, v);
  if (v->states != nullptr) {
    if (save) e = es_merge(e, bp_states_save(v->states, log, v->statistics, text(v->states_file), true));
  }
  if (v->statistics != nullptr && save) e = es_merge(e, bp_statistics_save(v->statistics, log, text(v->statistics_file)));
  if (reset && e == nullptr) {
    // Every part is closed and saved: the emptied store's files become a
    // new store's. A stop from here on leaves the marker, and the next
    // open finishes.
    error_stack_t *r = bp_empty_store_begin(x->root.c_str(), v->settings, v->states, v->statistics, log);
    if (r == nullptr) r = finish_empty_reset(v, x->root, log);
    if (r != nullptr) {
      BP_LOG(log, LOG_LEVEL_WARNING, "%s", es_text(r, ES_LAYOUT_LINE));
      es_free(r);
    }
  }
  if (x != nullptr && x->recovery_failed) keep_lock_file = true;
  if (x != nullptr && x->lock != nullptr)
    e = es_merge(e, keep_lock_file ? pid_file_close(x->lock, log) : bp_pid_file_unlock(v->statistics, true, x->lock, log));
  if (x != nullptr) x->lock = nullptr;
  if (v->states != nullptr) bp_states_destroy(v->states);
  v->states = nullptr;
  if (v->statistics != nullptr) bp_statistics_destroy(v->statistics);
  v->statistics = nullptr;
  if (v->access != nullptr) bp_access_destroy(v->access);
  v->access = nullptr;
  v->flag_state = 0;
  return e;
}

// A root is open or being created once in this process: the lock file's
// lock belongs to the process, so it cannot tell two users here apart.
bool take_root(const std::string &root) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_roots.insert(root).second;
}
void give_root(const std::string &root) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_roots.erase(root);
}
error_stack_t *in_use(const std::string &root) {
  return es_new(ES_CODE_VD_CONCURRENT_ACCESS, "The Vuridodid at \"%s\" is already in use in this process.",
                root.c_str());
}

void forget(bp_vuridodid_t *v) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_open.find(v);
  if (it == g_open.end()) return;
  g_roots.erase(it->second->root);
  if (it->second->owned_log != nullptr) log_destroy(it->second->owned_log);
  delete it->second;
  g_open.erase(it);
}

// --- open --------------------------------------------------------------------

error_stack_t *store_present(const std::string &root, log_t *log) {
  int exists = 0;
  std::string settings = root + "admin/settings.dat";
  error_stack_t *e = bp_file_exists(nullptr, log, true, settings.c_str(), &exists);
  if (e == nullptr && exists == 0) e = es_new(ES_CODE_VD_NOT_FOUND, "No Vuridodid found at \"%s\".", root.c_str());
  return e;
}

// The create's check: no store at root, or the error that says there is.
error_stack_t *refuse_present(const std::string &root, log_t *log) {
  error_stack_t *absent = store_present(root, log);
  if (absent == nullptr) return es_new(ES_CODE_LOCATION_EXISTS, "A Vuridodid already exists at \"%s\".", root.c_str());
  if (es_get_code(absent) != ES_CODE_VD_NOT_FOUND) return absent;
  es_free(absent);
  return nullptr;
}

// The open's check: a root whose states file is there but not its settings
// file was a store (or a create that stopped just short of being one) and
// goes on to the settings load, which says the file is missing (10001);
// only a root with neither is no store (10003).
error_stack_t *store_to_open(const std::string &root, log_t *log) {
  error_stack_t *e = store_present(root, log);
  if (e == nullptr || es_get_code(e) != ES_CODE_VD_NOT_FOUND) return e;
  int states = 0;
  error_stack_t *probe = bp_file_exists(nullptr, log, true, (root + "admin/states.dat").c_str(), &states);
  if (probe != nullptr || states == 0) return es_merge(e, probe);
  es_free(e);
  return nullptr;
}

bp_cluster_view_t *session_view(void *session) {
  return bp_transaction_get_cluster_view(static_cast<bp_transaction_t *>(session));
}

error_stack_t *open_parts(bp_vuridodid_t *v, engine_open_t *x) {
  log_t *log = x->log;
  // Before the first queue: the BLOB tree's repairs are work type 4.
  static std::once_flag routines;
  std::call_once(routines, bp_engine_install_work_routines);
  bp_statistics_create(&v->statistics);
  int existed = 0;
  error_stack_t *e = bp_file_exists(nullptr, log, true, text(v->lock_file), &existed);
  // The holder's id goes in once the open is done: on a nearly full file
  // system the room its new block would take is the open's own.
  if (e == nullptr) e = bp_pid_file_take(v->statistics, true, text(v->lock_file), log, &x->lock);
  if (e != nullptr) return e;
  x->unclean = existed != 0;
  int upgraded = 0;
  e = bp_settings_load(v->statistics, log, v->settings, text(v->settings_file), &upgraded);
  if (e != nullptr) return e;
  bp_settings_copy(v->settings, v->proposed);
  v->hash_function = bp_settings_get_hash_function(v->settings);
  v->hash_width = bp_settings_get_hash_width(v->settings);
  v->compression_function = static_cast<uint32_t>(bp_settings_get(v->settings, BP_SETTING_COMPRESSION_FUNCTION));
  e = bp_states_create(&v->states);
  // The BLOB tree numbers its sub-trees in 32 bits; a BLOB's sequence
  // number is positive in 63.
  static const bp_states_bound_t kBounds[] = {{BP_STATES_BLOB_TREE_SUB_TREE_COUNT, UINT32_MAX},
                                              {BP_STATES_LAST_BLOB_SEQUENCE_NUMBER, INT64_MAX - 1}};
  if (e == nullptr)
    e = bp_states_load_bounded(v->states, log, v->statistics, text(v->states_file), false, kBounds,
                               sizeof kBounds / sizeof kBounds[0]);
  if (e == nullptr) e = bp_statistics_load(v->statistics, log, text(v->statistics_file));
  bool pending = false;
  if (e == nullptr) e = bp_empty_store_pending(x->root.c_str(), log, &pending);
  if (e == nullptr && pending) {
    // A stop in a close's reset: the marker is made only after every part
    // closed cleanly, so once the reset is done the store is as that
    // close left it.
    BP_LOG(log, LOG_LEVEL_NOTICE, "Finishing the reset of the emptied Vuridodid.");
    e = finish_empty_reset(v, x->root, log);
    if (e == nullptr) x->unclean = false;
  }
  if (e == nullptr) e = bp_access_create(&v->access, log);
  const int64_t quota = bp_settings_get(v->settings, BP_SETTING_CLUSTER_BODY_QUARANTINE_QUOTA);
  if (e == nullptr && quota > 0)
    e = rs_quarantine_manager_create(log, (x->root + "quarantine/").c_str(), static_cast<uint64_t>(quota),
                                     &x->quarantine);
  if (e == nullptr)
    e = bp_master_journal_open(log, text(v->root), v->settings, v->statistics, v->states, text(v->states_file),
                               x->quarantine, &v->master_journal);
  if (e == nullptr) e = bp_integrity_open(v->master_journal, log, v->statistics, v->states, x->unclean, &v->integrity);
  if (e == nullptr)
    e = bp_index_open(v->statistics, v->states, text(v->index_dir), v->settings,
                      static_cast<uint32_t>(bp_settings_get(v->settings, BP_SETTING_INDEX_CACHE_MODE)), &v->index);
  bool created = false;
  if (e == nullptr) e = bp_index_load(v->index, log, initial_index_size(v->settings), true, &created, v->observe);
  if (e == nullptr)
    e = bp_cluster_cache_create(&v->cluster_cache, log, v->statistics, v->states, text(v->clusters_dir),
                                v->settings, true);
  if (e == nullptr) {
    // Clusters a stop may have left half written are verified (and
    // repaired) at their first check-out; corruption evidence goes to the
    // quarantine.
    bp_cluster_cache_integrity_t hooks{};
    hooks.context = v->integrity;
    hooks.check_cluster = [](void *i, const bp_cluster_t *c) {
      return bp_integrity_check_cluster(static_cast<bp_integrity_t *>(i), c);
    };
    hooks.stamp_cluster = [](void *i, bp_cluster_t *c) { bp_integrity_stamp_cluster(static_cast<bp_integrity_t *>(i), c); };
    bp_cluster_cache_set_integrity(v->cluster_cache, &hooks, x->quarantine);
  }
  if (e == nullptr) e = bp_work_queue_create(v->settings, v->statistics, log, &v->work_queue);
  if (e == nullptr)
    e = bp_blob_tree_open(v->work_queue, true, log, static_cast<int32_t>(v->hash_function), text(v->blobs_dir),
                          v->settings, v->statistics, v->states, kBlobSpaceRecords, &v->blob_tree);
  if (e == nullptr) e = bp_blob_tree_open_sub_trees(v->blob_tree);
  if (e == nullptr) {
    // Jobs come from sessions: a session is a transaction with its view.
    x->reader_source = bp_retrieve_reader_source_t{v, session_view};
    bp_retrieve_reader_t reader{};
    bp_retrieve_reader_fill(&reader, &x->reader_source);
    e = bp_retrieve_queue_create(&reader, v->settings, log, &v->retrieve_queue);
  }
  if (e == nullptr) {
    const bool compresses = v->compression_function != COMPRESS_NONE && v->compression_function != COMPRESS_NULL;
    e = bp_attempt_pool_create(log, compresses ? uint32_t{BP_ATTEMPT_POOL_WORKERS} : 0, v->compression_function,
                               &v->attempt_pool);
  }
  if (e != nullptr) return e;
  // After a clean stop the statistics are the records' as the close left
  // them: BLOBs they count that the records lack are lost, said at every
  // open until a repair settles them (a sub-tree under repair says what
  // it lost itself).
  if (!recovery_needed(v, x)) {
    bp_blob_tree_trust_counts(v->blob_tree, true);
    bp_blob_tree_check_counts(v->blob_tree, log);
  }
  v->engine = bp_engine_table();
  e = bp_verify_scrub_create(v, log, &v->verify_scrub);
  if (e != nullptr) return e;
  bp_vuridodid_registry_t *registry = bp_vuridodid_registry();
  if (registry != nullptr && bp_vuridodid_registry_is_started(registry)) bp_vuridodid_registry_add(registry, v);
  v->flag_state = 1;
  return nullptr;
}

// --- create ------------------------------------------------------------------

error_stack_t *make_directory(bp_statistics_t *statistics, log_t *log, const std::string &path) {
  int exists = 0;
  error_stack_t *e = bp_dir_exists(statistics, log, nullptr, path.c_str(), &exists);
  if (e == nullptr && exists == 0) e = bp_path_create(statistics, log, true, path.c_str(), FT_K_DIRECTORY, 0700);
  return e;
}

error_stack_t *create_parts(const std::string &root, bp_settings_t *settings, bp_statistics_t *statistics,
                            bp_states_t *states, log_t *log) {
  bp_states_get_initial_compression(states, settings);
  bp_states_get_store_compact_clusters(states, settings);
  // The parts sync their own folders when made at other times; here the
  // pass at the end syncs each folder once.
  bp_dir_sync_defer_begin(root.c_str());
  error_stack_t *e = make_directory(statistics, log, root + "clusters/");
  if (e == nullptr)
    e = bp_new_store_create_files(root.c_str(), settings, states, statistics, log, initial_index_size(settings));
  if (e == nullptr) e = bp_master_journal_create_directory(statistics, log, root.c_str());
  if (e == nullptr) e = bp_blob_tree_create((root + "blobs/").c_str(), 1, settings, states, log, statistics);
  if (e == nullptr) e = bp_states_save(states, log, statistics, (root + "admin/states.dat").c_str(), true);
  if (e == nullptr) e = bp_statistics_save(statistics, log, (root + "admin/statistics.dat").c_str());
  if (e == nullptr) e = bp_settings_save(statistics, log, settings, (root + "admin/settings.dat").c_str());
  bp_dir_sync_defer_end(root.c_str());
  if (e == nullptr) e = bp_new_store_sync_folders(root.c_str(), statistics, log);
  return e;
}

}  // namespace

// --- create, open, close -------------------------------------------------------

error_stack_t *bp_engine_create(const char *root_dir, const bp_settings_t *given, log_t *log) {
  const std::string root = with_separator(root_dir);
  bp_settings_t *settings = bp_settings_create();
  if (given != nullptr) bp_settings_copy(given, settings);
  uint32_t first = 0;
  error_stack_t *e = bp_settings_verify_all(settings, &first);
  if (e != nullptr) {
    es_add(e, "The settings provided are invalid.");
    es_set_code(e, ES_CODE_SETTING_RANGE);
    bp_settings_destroy(settings);
    return e;
  }
  if (!take_root(root)) {
    bp_settings_destroy(settings);
    return in_use(root);
  }
  bp_statistics_t *statistics = nullptr;
  bp_statistics_create(&statistics);
  bp_states_t *states = nullptr;
  file_t *lock = nullptr;
  log_t *owned = log == nullptr ? log_new(nullptr, "vuridodid", nullptr) : nullptr;
  if (owned != nullptr) log = owned;
  // The root and any folder above it that is missing.
  for (size_t at = root.find('/', 1); e == nullptr && at != std::string::npos; at = root.find('/', at + 1))
    e = make_directory(statistics, log, root.substr(0, at + 1));
  if (e == nullptr) e = make_directory(statistics, log, root + "admin/");
  // Asked before the lock too: a store another process holds is there,
  // and a caller that opens what exists then hears who holds it.
  if (e == nullptr) e = refuse_present(root, log);
  if (e == nullptr) e = bp_pid_file_lock(statistics, true, (root + "admin/file_lock.txt").c_str(), log, &lock);
  if (e == nullptr) e = refuse_present(root, log);
  if (e == nullptr) e = bp_states_create(&states);
  if (e == nullptr) e = create_parts(root, settings, statistics, states, log);
  if (lock != nullptr) e = es_merge(e, bp_pid_file_unlock(nullptr, true, lock, log));
  if (e != nullptr) es_add(e, "Error creating the Vuridodid at \"%s\".", root.c_str());
  if (states != nullptr) bp_states_destroy(states);
  bp_statistics_destroy(statistics);
  bp_settings_destroy(settings);
  if (owned != nullptr) log_destroy(owned);
  give_root(root);
  return e;
}

error_stack_t *bp_engine_open(const char *root_dir, uint32_t mode, log_t *log, bp_vuridodid_t **out) {
  *out = nullptr;
  const std::string root = with_separator(root_dir);
  error_stack_t *e = store_to_open(root, log);
  if (e != nullptr) return e;
  if (!take_root(root)) return in_use(root);
  bp_vuridodid_t *v = bp_vuridodid_create(root.c_str());
  auto *x = new engine_open_t;
  x->root = root;
  if (log == nullptr) log = x->owned_log = log_new(nullptr, "vuridodid", nullptr);
  x->log = log;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_open[v] = x;
  }
  e = open_parts(v, x);
  const bool recovers = e == nullptr && recovery_needed(v, x);
  if (recovers && mode == BP_OPEN_RECOVER_FOREGROUND) e = recover(v, x);
  // A BLOB sub-tree the open found damaged is out of service until its
  // repair rebuilds it: a store opened to be served whole serves nothing
  // before that, or its BLOBs would read as missing meanwhile.
  if (e == nullptr && mode == BP_OPEN_RECOVER_FOREGROUND) bp_blob_tree_wait_for_repairs(v->blob_tree);
  if (e == nullptr) e = bp_pid_file_record(v->statistics, true, x->lock, log);
  if (e == nullptr && recovers && mode != BP_OPEN_RECOVER_FOREGROUND) {
    auto *start = new recovery_start_t{v, x};
    e = bp_thread_create(log, recovery_thread, start, "vd_recovery", &x->recovery);
    if (e != nullptr) delete start;
  }
  if (e != nullptr) {
    // Nothing is saved: the files stay as the last clean run left them.
    es_free(close_parts(v, x, false, log, x->unclean));
    forget(v);
    bp_vuridodid_destroy(v);
    if (es_get_code(e) == ES_CODE_VD_OUT_OF_DISK) no_space_text(e, root);
    es_add(e, "Error opening the Vuridodid at \"%s\".", root.c_str());
    return e;
  }
  *out = v;
  return nullptr;
}

error_stack_t *bp_vuridodid_close(bp_vuridodid_t *v, bool save, log_t *log) {
  if (v == nullptr) return nullptr;
  bp_vuridodid_check(v, CHECK_QUICK);
  engine_open_t *x = extra_of(v);
  if (log == nullptr && x != nullptr) log = x->log;
  error_stack_t *e = close_parts(v, x, save, log, false);
  forget(v);
  bp_vuridodid_destroy(v);
  if (e != nullptr) es_add(e, "Error closing the Vuridodid.");
  return e;
}

error_stack_t *bp_engine_wait_recovery(bp_vuridodid_t *v) {
  engine_open_t *x = extra_of(v);
  if (x == nullptr || x->recovery == nullptr) return nullptr;
  rs_thread_join(x->recovery);
  x->recovery = nullptr;
  error_stack_t *e = x->recovery_error;
  x->recovery_error = nullptr;
  return e;
}

void bp_engine_settle_losses(bp_vuridodid_t *v, uint64_t *settled, uint64_t *held) {
  engine_open_t *x = extra_of(v);
  bp_blob_tree_wait_for_repairs(v->blob_tree);
  *settled = bp_blob_tree_settle_losses(v->blob_tree, x != nullptr ? x->log : nullptr, held);
}

bool bp_engine_found_unclean(const bp_vuridodid_t *v) {
  engine_open_t *x = extra_of(v);
  return x != nullptr && x->unclean;
}
