// The local engine's face and its create, open and close, which bring every
// sub-area up and take it down again.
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
#include <cinttypes>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_sys.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/pid_file.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_settings_verify.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_verify_scrub.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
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
#include "vuridodid/lib/engine/ops/bp_delete_partial.h"
#include "vuridodid/lib/engine/ops/bp_flush.h"
#include "vuridodid/lib/engine/ops/bp_empty_store.h"
#include "vuridodid/lib/engine/ops/bp_integrity.h"
#include "vuridodid/lib/engine/ops/bp_new_store.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

namespace {

// An open that ran out of disk says what its file system has: the write
// that failed (above) says what it needed. An open writes its logs and
// journals before it serves; the store's own data never takes the last of
// the room (the cluster creator keeps some), so the lack came from outside.
void no_space_text(error_stack_t *e, const std::string &root) {
  fs_info_t info;
  fs_info_init(&info);
  if (fs_info_path(&info, root.c_str()) && info.valid)
    es_add(e, "The file system holding the store has %" PRIu64
              " bytes free; free at least what the write above needed, and more for the open's other writes.",
           info.bytes_available);
}

// BLOB space records: tags referenced or locked at once.
constexpr uint64_t kBlobSpaceRecords = 4096;

// What the engine keeps of an open Vuridodid beside the object.
struct engine_open_t {
  std::string root;
  log_t *log = nullptr;
  log_t *owned_log = nullptr;  // when the caller gave none: the parts need one
  file_t *lock = nullptr;
  quarantine_t *quarantine = nullptr;  // none when its quota is 0
  bp_retrieve_reader_source_t reader_source{};  // the retrieve queue's, lives as long
  bool unclean = false;
  thread_t *recovery = nullptr;  // background recovery
  error_stack_t *recovery_error = nullptr;
  bool recovery_failed = false;  // the lock file then stays for the next open
  std::mutex settings_mutex;  // the seam's run-time changes against its readers
};

std::mutex g_mutex;
std::map<const bp_vuridodid_t *, engine_open_t *> g_open;
std::set<std::string> g_roots;  // roots open in this process

engine_open_t *extra_of(const bp_vuridodid_t *v) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_open.find(v);
  return it == g_open.end() ? nullptr : it->second;
}

std::string with_separator(const char *root) {
  std::string r = root;
  if (r.empty() || r.back() != '/') r += '/';
  return r;
}

const char *text(const rope_t *rope) { return rope_str(rope); }

// A new index's data: IndexMinSize in whole cycles, at least one.
uint64_t initial_index_size(const bp_settings_t *settings) {
  const uint64_t cycle = bp_cycle_size(settings);
  const uint64_t minimum = static_cast<uint64_t>(std::max<int64_t>(0, bp_settings_get(settings, BP_SETTING_INDEX_MIN_SIZE)));
  return std::max<uint64_t>(1, (minimum + cycle - 1) / cycle) * cycle;
}

// --- recovery ----------------------------------------------------------------

bool recovery_needed(bp_vuridodid_t *v, engine_open_t *x) {
  return x->unclean || bp_integrity_is_checking(v->integrity) ||
         bp_states_get(v->states, BP_STATES_UNCLEAN_SHUTDOWN) == 1;
}

// Reads every cluster a crashed run may have left half written back whole
// through the cache; one that cannot be read is logged and left to verify.
error_stack_t *recover_clusters(bp_vuridodid_t *v, log_t *log) {
  bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(v->cluster_cache, log);
  if (chl == nullptr) return es_new(ES_CODE_GENERIC, "The cluster header log is not open.");
  bp_cluster_iterator_t *it = bp_cluster_iterator_create_recovery(
      v->cluster_cache, chl, bp_cluster_cache_get_cluster_total(v->cluster_cache, log), v->master_journal);
  error_stack_t *e = nullptr;
  uint64_t damaged = 0;
  for (;;) {
    uint32_t number = 0;
    e = bp_cluster_iterator_next(it, &number);
    if (e != nullptr || number == 0) break;
    bp_cluster_t *cluster = nullptr;
    error_stack_t *read = bp_cluster_cache_check_out(v->cluster_cache, log, number, BP_CLUSTER_CACHE_BODY, &cluster);
    if (read != nullptr) {
      damaged++;
      BP_LOG(log, LOG_LEVEL_WARNING, "Recovery could not read cluster %u: %s", number,
             es_text(read, ES_LAYOUT_LINE));
      es_free(read);
      continue;
    }
    if (cluster != nullptr) e = bp_cluster_cache_check_in(v->cluster_cache, log, cluster);
    if (e != nullptr) break;
  }
  bp_cluster_iterator_destroy(it);
  if (damaged != 0) BP_LOG(log, LOG_LEVEL_WARNING, "Recovery left %lu damaged clusters to verify.",
                           static_cast<unsigned long>(damaged));
  return e;
}

// The verify driver's recovery run, in a transaction for its cluster view:
// the pending clusters' pass (damaged ones repaired), the integrity list
// dropped, the BLOB tree verified, each pending BLOB's blocklet list
// checked against its clusters (one that lost blocklets is flagged
// possibly corrupt), and integrity's commit, which empties the pending
// journals and clears the unclean state.
error_stack_t *verify_recovery(bp_vuridodid_t *v, engine_open_t *x) {
  bp_transaction_t *t = nullptr;
  error_stack_t *e = bp_transaction_create(v, x->log, &t);
  if (e != nullptr) return e;
  int32_t status = BP_VERIFY_OK;
  e = bp_verify_recovery(v, x->log, bp_transaction_get_cluster_view(t), v->master_journal, nullptr, &status);
  e = es_merge(e, bp_transaction_destroy(t, x->log));
  if (e == nullptr && status == BP_VERIFY_CORRUPT)
    BP_LOG(x->log, LOG_LEVEL_WARNING, "Recovery found BLOBs that lost blocklets; they are flagged possibly corrupt.");
  return e;
}

error_stack_t *recover(bp_vuridodid_t *v, engine_open_t *x) {
  BP_LOG(x->log, LOG_LEVEL_NOTICE, "Recovering the Vuridodid...");
  error_stack_t *e = recover_clusters(v, x->log);
  if (e == nullptr) e = bp_cluster_cache_flush_modified(v->cluster_cache, x->log);
  if (e == nullptr) e = bp_cluster_cache_flush_queue(v->cluster_cache, x->log);
  if (e == nullptr) e = verify_recovery(v, x);
  // Partial records of dead sessions lose their tags.
  if (e == nullptr) e = bp_delete_partial_blobs(v, x->log, nullptr);
  if (e == nullptr) e = bp_states_save(v->states, x->log, v->statistics, text(v->states_file), false);
  if (e != nullptr) {
    es_add(e, "Error recovering the Vuridodid.");
    BP_LOG(x->log, LOG_LEVEL_ERROR, "%s", es_text(e, ES_LAYOUT_LINE));
  } else {
    BP_LOG(x->log, LOG_LEVEL_NOTICE, "Recovered.");
  }
  return e;
}

struct recovery_start_t {
  bp_vuridodid_t *v;
  engine_open_t *x;
};

void recovery_thread(void *argument) {
  auto *start = static_cast<recovery_start_t *>(argument);
  start->x->recovery_error = recover(start->v, start->x);
  start->x->recovery_failed = start->x->recovery_error != nullptr;
  delete start;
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
  if (e == nullptr) e = bp_pid_file_lock(v->statistics, true, text(v->lock_file), log, &x->lock);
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
  // The BLOB tree numbers its sub-trees in 32 bits.
  static const bp_states_bound_t kBounds[] = {{BP_STATES_BLOB_TREE_SUB_TREE_COUNT, UINT32_MAX}};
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
  v->engine = bp_engine_table();
  e = bp_verify_scrub_create(v, log, &v->verify_scrub);
  if (e != nullptr) return e;
  bp_vuridodid_registry_t *registry = bp_vuridodid_registry();
  if (registry != nullptr && bp_vuridodid_registry_is_started(registry)) bp_vuridodid_registry_add(registry, v);
  v->flag_state = 1;
  return nullptr;
}

// --- the engine table's verification jobs --------------------------------------

error_stack_t *verify_blobs_create(bp_vuridodid_t *v, int recovery, log_t *log, error_stack_t **final_error,
                                   void **job) {
  bp_verify_blobs_t *j = nullptr;
  error_stack_t *e = bp_verify_blobs_create(v, recovery != 0, log, final_error, &j);
  *job = j;
  return e;
}
error_stack_t *verify_clusters_create(bp_vuridodid_t *v, bp_statistics_t *statistics, int recovery, int table_only,
                                      int decompress, log_t *log, error_stack_t **final_error, void **job) {
  bp_verify_clusters_t *j = nullptr;
  error_stack_t *e =
      bp_verify_clusters_create(v, statistics, recovery != 0, table_only != 0, decompress != 0, log, final_error, &j);
  *job = j;
  return e;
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

// --- the seam ----------------------------------------------------------------

bp_vuridodid_t *vuridodid_of(void *store) { return static_cast<bp_vuridodid_t *>(store); }

error_stack_t *seam_open(void *, const char *root_dir, uint32_t mode, void **store) {
  bp_vuridodid_t *v = nullptr;
  error_stack_t *e = bp_engine_open(root_dir, mode, nullptr, &v);
  *store = v;
  return e;
}

error_stack_t *seam_close(void *, void *store, bool save) { return bp_vuridodid_close(vuridodid_of(store), save, nullptr); }

void seam_get_settings(void *store, bp_settings_t *settings) {
  engine_open_t *x = extra_of(vuridodid_of(store));
  std::unique_lock<std::mutex> lock;
  if (x != nullptr) lock = std::unique_lock<std::mutex>(x->settings_mutex);
  bp_settings_copy(bp_vuridodid_get_settings(vuridodid_of(store)), settings);
}

// A session is local transactions: one for each stream or parsed store
// open at once on it (a transaction runs one operation at a time), made
// when none is free and kept for the next; its end commits them all.
struct engine_session_t {
  bp_vuridodid_t *v;
  log_t *log;
  std::mutex mutex;
  std::vector<bp_transaction_t *> idle;
  size_t busy = 0;
};

std::mutex g_streams_mutex;
// Every open stream and parsed store of a session: its transaction.
std::map<const void *, std::pair<engine_session_t *, bp_transaction_t *>> g_streams;

error_stack_t *take_transaction(engine_session_t *s, bp_transaction_t **t) {
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->busy++;
    if (!s->idle.empty()) {
      *t = s->idle.back();
      s->idle.pop_back();
      return nullptr;
    }
  }
  error_stack_t *e = bp_transaction_create(s->v, s->log, t);
  if (e != nullptr) {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->busy--;
  }
  return e;
}

void give_transaction(engine_session_t *s, bp_transaction_t *t) {
  std::lock_guard<std::mutex> lock(s->mutex);
  s->busy--;
  s->idle.push_back(t);
}

// Runs open on a free transaction of the session; the object it makes
// keeps that transaction until release_stream.
template <typename Open>
error_stack_t *open_stream(void *session, void **out, Open open) {
  auto *s = static_cast<engine_session_t *>(session);
  *out = nullptr;
  bp_transaction_t *t = nullptr;
  error_stack_t *e = take_transaction(s, &t);
  if (e == nullptr) e = open(t);
  if (e != nullptr || *out == nullptr) {
    give_transaction(s, t);
    return e;
  }
  std::lock_guard<std::mutex> lock(g_streams_mutex);
  g_streams[*out] = {s, t};
  return nullptr;
}

// Destroys the object (before its transaction is free again, so that its
// address is not reused while still listed).
template <typename Destroy>
void release_stream(void *stream, Destroy destroy) {
  std::pair<engine_session_t *, bp_transaction_t *> owner{};
  {
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    auto it = g_streams.find(stream);
    if (it != g_streams.end()) {
      owner = it->second;
      g_streams.erase(it);
    }
  }
  destroy(stream);
  if (owner.first != nullptr) give_transaction(owner.first, owner.second);
}

error_stack_t *seam_session_start(void *store, void **session) {
  bp_vuridodid_t *v = vuridodid_of(store);
  engine_open_t *x = extra_of(v);
  auto *s = new engine_session_t;
  s->v = v;
  s->log = x != nullptr ? x->log : nullptr;
  bp_transaction_t *t = nullptr;
  error_stack_t *e = bp_transaction_create(v, s->log, &t);
  if (e != nullptr) {
    delete s;
    *session = nullptr;
    return e;
  }
  s->idle.push_back(t);
  *session = s;
  return nullptr;
}

error_stack_t *seam_session_finish(void *, void *session) {
  auto *s = static_cast<engine_session_t *>(session);
  error_stack_t *e = nullptr;
  if (s->busy != 0)
    e = es_new(ES_CODE_INTERNAL, "%lu streams of the session are still open.", static_cast<unsigned long>(s->busy));
  for (bp_transaction_t *t : s->idle) e = es_merge(e, bp_transaction_destroy(t, s->log));
  delete s;
  return e;
}

error_stack_t *tag_check(bp_vuridodid_t *v, uint32_t width) {
  if (width == bp_blob_tree_tag_width(v->blob_tree)) return nullptr;
  return es_new(ES_CODE_INVALID_ARGUMENT, "The tag is %u bytes; this Vuridodid's tags are %u.", width,
                static_cast<uint32_t>(bp_blob_tree_tag_width(v->blob_tree)));
}

// References by tag (StoreParsedTag); a corrupt BLOB is refused unless
// accepted. Sequence-tagged stores refuse it (7): their tags name a store,
// not bytes.
error_stack_t *seam_add_references(void *session, const uint8_t *tag, uint32_t width, uint32_t count,
                                   bool accept_corrupt, bp_operation_statistics_t *stats) {
  auto *s = static_cast<engine_session_t *>(session);
  error_stack_t *e = tag_check(s->v, width);
  bp_transaction_t *t = nullptr;
  if (e == nullptr) e = take_transaction(s, &t);
  if (e != nullptr) return e;
  e = bp_store_parsed_tag(t, s->log, tag, count, accept_corrupt, true, false, stats);
  give_transaction(s, t);
  return e;
}

// The tree's query reports the length of referenced copies only; a BLOB
// kept with no references still has one, which the seam reports.
error_stack_t *query(bp_vuridodid_t *v, const uint8_t *tag, bp_blob_query_t *q) {
  error_stack_t *e = bp_blob_tree_query_blob(v->blob_tree, tag, BP_BLOB_LOCK_READ, nullptr, q);
  if (e != nullptr || !q->found || q->reference_count != 0) return e;
  bp_blob_header_t *header = nullptr;
  bool unavailable = false;
  e = bp_blob_tree_find_header(v->blob_tree, tag, true, 0, nullptr, &unavailable, &header, nullptr);
  if (e == nullptr && header != nullptr) q->length = bp_blob_header_get_length(header);
  if (header != nullptr) bp_blob_header_destroy(header);
  return e;
}

error_stack_t *seam_query_blob(void *store, const uint8_t *tag, uint32_t width, uint32_t *reference_count,
                               uint64_t *length, uint32_t values[4]) {
  bp_vuridodid_t *v = vuridodid_of(store);
  error_stack_t *e = tag_check(v, width);
  bp_blob_query_t q{};
  if (e == nullptr) e = query(v, tag, &q);
  if (e == nullptr && !q.found)
    e = bp_blob_tree_was_lost(v->blob_tree, tag)
            ? es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB not found: it was lost with its BLOB sub-tree's files.")
            : es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB not found.");
  if (e != nullptr) return e;
  *reference_count = q.reference_count;
  *length = q.length;
  values[0] = q.flags;
  values[1] = q.unique_clusters;
  values[2] = q.lowest_cluster;
  values[3] = q.highest_cluster;
  return nullptr;
}

error_stack_t *seam_query_blob_length(void *store, const uint8_t *tag, uint32_t width, bool *exists,
                                      uint64_t *length) {
  bp_vuridodid_t *v = vuridodid_of(store);
  *exists = false;
  *length = 0;
  error_stack_t *e = tag_check(v, width);
  bp_blob_query_t q{};
  if (e == nullptr) e = query(v, tag, &q);
  if (e != nullptr) return e;
  *exists = q.found;
  *length = q.found ? q.length : 0;
  return nullptr;
}

error_stack_t *admin_create(void *, const char *root_dir, const bp_settings_t *settings) {
  return bp_engine_create(root_dir, settings, nullptr);
}
// A delete in a transaction of its own; the transaction's end commits it.
// What loses its last reference stays in its clusters for the compaction
// that gives the space back (the seam's compact), so that many deletes
// make one pass and compact has something to give.
error_stack_t *admin_delete_blob(void *store, const uint8_t *tag, uint32_t width, uint32_t references) {
  bp_vuridodid_t *v = vuridodid_of(store);
  engine_open_t *x = extra_of(v);
  log_t *log = x != nullptr ? x->log : nullptr;
  error_stack_t *e = tag_check(v, width);
  if (e != nullptr) return e;
  bp_delete_request_t request{};
  bp_blob_tag_init(&request.tag, tag, width);
  request.references = references;
  request.defer_reclaim = 1;
  request.wait = 1;
  bp_transaction_t *t = nullptr;
  e = bp_transaction_create(v, log, &t);
  if (e != nullptr) return e;
  e = references == BP_LOCAL_DELETE_ALL ? bp_delete_blob_all(t, log, &request, nullptr)
                                        : bp_delete_blob(t, log, &request, nullptr);
  return es_merge(e, bp_transaction_destroy(t, log));
}
// A whole compaction run of the clusters deletes left flagged.
error_stack_t *admin_compact(void *store, uint64_t *reclaimed) {
  if (reclaimed != nullptr) *reclaimed = 0;
  bp_vuridodid_t *v = vuridodid_of(store);
  engine_open_t *x = extra_of(v);
  log_t *log = x != nullptr ? x->log : nullptr;
  bp_transaction_t *t = nullptr;
  error_stack_t *e = bp_transaction_create(v, log, &t);
  if (e != nullptr) return e;
  bool interrupted = false;
  bp_compact_stats_t stats{};
  e = bp_compact_vuridodid_stats(t, &interrupted, &stats, log);
  if (e == nullptr && interrupted) e = es_new(ES_CODE_VD_CANCELLED, "Compaction was cancelled.");
  if (reclaimed != nullptr) *reclaimed = stats.reclaimed;
  return es_merge(e, bp_transaction_destroy(t, log));
}
// A run of the verify driver in a transaction of its own. The report
// counts BLOBs: those checked, and those the run left flagged possibly
// corrupt (damage is reported, not an error).
error_stack_t *admin_verify(void *store, uint32_t actions, bp_local_verify_report_t *report) {
  error_stack_t *e = bp_verify_check_actions(actions);
  if (e != nullptr) return e;
  bp_vuridodid_t *v = vuridodid_of(store);
  engine_open_t *x = extra_of(v);
  log_t *log = x != nullptr ? x->log : nullptr;
  bp_transaction_t *t = nullptr;
  e = bp_transaction_create(v, log, &t);
  if (e != nullptr) return e;
  int32_t status = BP_VERIFY_OK;
  e = bp_verify_run(t, log, actions, false, nullptr, &status);
  e = es_merge(e, bp_transaction_destroy(t, log));
  if (e != nullptr || report == nullptr) return e;
  *report = bp_local_verify_report_t{0, 0, 0, report->text};
  // BLOBs a repair could not bring back are damage too, though no walk
  // meets them any more.
  bp_blob_tree_wait_for_repairs(v->blob_tree);
  std::vector<std::vector<uint8_t>> lost_tags;
  const uint64_t lost = bp_blob_tree_lost_blobs(v->blob_tree, &lost_tags);
  report->checked += lost;
  report->damaged += lost;
  if (report->text != nullptr) {
    for (const std::vector<uint8_t> &lost_tag : lost_tags) {
      std::string tag(2 * lost_tag.size() + 1, '\0');
      bp_hex_encode(lost_tag.data(), lost_tag.size(), &tag[0]);
      rope_append_printf(report->text, "BLOB %s is lost: its BLOB sub-tree's repair could not bring it back.\n",
                         tag.c_str());
    }
    if (lost > lost_tags.size())
      rope_append_printf(report->text, "%llu more BLOBs are lost: their BLOB sub-tree's repair could not bring them back.\n",
                         static_cast<unsigned long long>(lost - lost_tags.size()));
  }
  bp_blob_iterator_t *it = bp_blob_tree_iterate_all(v->blob_tree, nullptr, BP_BLOB_LOCK_READ);
  if (it == nullptr) return es_new(ES_CODE_GENERIC, "Error walking the BLOB tree.");
  for (;;) {
    bp_blob_header_t *header = nullptr;
    e = bp_blob_iterator_next_header(it, log, &header, nullptr);
    if (e != nullptr || header == nullptr) break;
    report->checked++;
    if (bp_blob_header_has_flag(header, BP_BLOB_FLAG_POSSIBLY_CORRUPT)) {
      report->damaged++;
      if (report->text != nullptr) {
        std::string tag(2 * bp_blob_iterator_tag_width(it) + 1, '\0');
        bp_hex_encode(bp_blob_header_get_tag(header), bp_blob_iterator_tag_width(it), &tag[0]);
        rope_append_printf(report->text, "BLOB %s is possibly corrupt.\n", tag.c_str());
      }
    }
    bp_blob_header_destroy(header);
  }
  bp_blob_iterator_destroy(it);
  return e;
}
error_stack_t *admin_flush(void *store, uint32_t mask) {
  if (mask >= 1024) return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown flush type: %u.", mask);
  bp_vuridodid_t *v = vuridodid_of(store);
  engine_open_t *x = extra_of(v);
  return bp_flush(v, mask, 0, x != nullptr ? x->log : nullptr, 0);
}
error_stack_t *admin_get_statistic(void *store, uint32_t id, int64_t *value) {
  if (id >= BP_STAT_COUNT) return es_new(ES_CODE_INVALID_ARGUMENT, "No statistic %u.", id);
  *value = bp_statistics_get(vuridodid_of(store)->statistics, id);
  return nullptr;
}
// Headers only, in tag order, under the iterator's read locks.
error_stack_t *admin_iterate(void *store, bp_local_blob_fn fn, void *arg) {
  bp_vuridodid_t *v = vuridodid_of(store);
  engine_open_t *x = extra_of(v);
  log_t *log = x != nullptr ? x->log : nullptr;
  bp_blob_iterator_t *it = bp_blob_tree_iterate_all(v->blob_tree, nullptr, BP_BLOB_LOCK_READ);
  if (it == nullptr) return es_new(ES_CODE_GENERIC, "Error walking the BLOB tree.");
  error_stack_t *e = nullptr;
  for (;;) {
    bp_blob_header_t *header = nullptr;
    e = bp_blob_iterator_next_header(it, log, &header, nullptr);
    if (e != nullptr || header == nullptr) break;
    const bp_local_blob_info_t info = {bp_blob_header_get_tag(header), static_cast<uint32_t>(bp_blob_iterator_tag_width(it)),
                                       bp_blob_header_get_length(header),
                                       bp_blob_header_get_blob_references(header)};
    const bool more = fn(arg, &info);
    bp_blob_header_destroy(header);
    if (!more) break;
  }
  bp_blob_iterator_destroy(it);
  return e;
}
// A live run-time setting, checked by its rule, saved and applied at once.
error_stack_t *admin_set_setting(void *store, uint32_t id, int64_t value) {
  if (id >= BP_SETTINGS_COUNT || bp_settings_table[id].deprecated != 0 ||
      bp_settings_table[id].kind != BP_SETTING_RUN_TIME)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Setting %u is not a run time setting.", id);
  bp_vuridodid_t *v = vuridodid_of(store);
  engine_open_t *x = extra_of(v);
  std::unique_lock<std::mutex> lock;
  if (x != nullptr) lock = std::unique_lock<std::mutex>(x->settings_mutex);
  array_t *list = array_new(sizeof(bp_setting_value_t));
  const bp_setting_value_t change = {id, value};
  array_append(list, &change);
  error_stack_t *e = bp_vuridodid_update_settings(v, list, x != nullptr ? x->log : nullptr);
  array_free(list);
  return e;
}

// The local streams and parsed store, each on a transaction of its own
// while it is open.
bp_local_stream_ops_t g_local_streams;
bp_local_parsed_ops_t g_local_parsed;

error_stack_t *seam_store_create(void *session, const bp_stream_filter_options_t *filter,
                                 const bp_store_options_t *options, void **stream) {
  return open_stream(session, stream,
                     [&](bp_transaction_t *t) { return g_local_streams.store_create(t, filter, options, stream); });
}
void seam_store_destroy(void *stream) { release_stream(stream, g_local_streams.store_destroy); }
error_stack_t *seam_retrieve_open(void *session, const uint8_t *tag, uint32_t width, void **stream,
                                  uint64_t *length) {
  return open_stream(session, stream, [&](bp_transaction_t *t) {
    return g_local_streams.retrieve_open(t, tag, width, stream, length);
  });
}
void seam_retrieve_destroy(void *stream) { release_stream(stream, g_local_streams.retrieve_destroy); }
error_stack_t *seam_blocklets_open(void *session, const uint8_t *tag, uint32_t width, uint64_t must_decompress,
                                   void **blob, uint64_t *count, uint64_t *length) {
  return open_stream(session, blob, [&](bp_transaction_t *t) {
    return g_local_streams.blocklets_open(t, tag, width, must_decompress, blob, count, length);
  });
}
void seam_blocklets_destroy(void *blob) { release_stream(blob, g_local_streams.blocklets_destroy); }
error_stack_t *seam_parsed_create(void *session, const bp_store_options_t *options, void **store) {
  return open_stream(session, store, [&](bp_transaction_t *t) { return g_local_parsed.create(t, options, store); });
}
void seam_parsed_destroy(void *store) { release_stream(store, g_local_parsed.destroy); }

const bp_local_stream_ops_t *stream_ops() {
  static const bp_local_stream_ops_t ops = [] {
    bp_store_stream_fill_ops(&g_local_streams);
    bp_retrieve_stream_fill_ops(&g_local_streams);
    bp_retrieve_parsed_fill_ops(&g_local_streams);
    bp_local_stream_ops_t t = g_local_streams;
    t.blocklets_open = seam_blocklets_open;
    t.blocklets_destroy = seam_blocklets_destroy;
    t.store_create = seam_store_create;
    t.store_destroy = seam_store_destroy;
    t.retrieve_open = seam_retrieve_open;
    t.retrieve_destroy = seam_retrieve_destroy;
    t.add_references = seam_add_references;
    return t;
  }();
  return &ops;
}

const bp_local_parsed_ops_t *parsed_ops() {
  static const bp_local_parsed_ops_t ops = [] {
    g_local_parsed = *bp_store_parsed_local_ops();
    bp_local_parsed_ops_t t = g_local_parsed;
    t.create = seam_parsed_create;
    t.destroy = seam_parsed_destroy;
    return t;
  }();
  return &ops;
}

const bp_local_admin_ops_t kAdmin = {admin_create,        admin_delete_blob, admin_compact, admin_verify,
                                     admin_flush,         admin_get_statistic, admin_iterate, admin_set_setting};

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
  if (e == nullptr) e = bp_pid_file_lock(statistics, true, (root + "admin/file_lock.txt").c_str(), log, &lock);
  if (e == nullptr) {
    error_stack_t *absent = store_present(root, log);
    if (absent == nullptr) {
      e = es_new(ES_CODE_LOCATION_EXISTS, "A Vuridodid already exists at \"%s\".", root.c_str());
    } else if (es_get_code(absent) == ES_CODE_VD_NOT_FOUND) {
      es_free(absent);
    } else {
      e = absent;
    }
  }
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
  if (e == nullptr && recovery_needed(v, x)) {
    if (mode == BP_OPEN_RECOVER_FOREGROUND) {
      e = recover(v, x);
    } else {
      auto *start = new recovery_start_t{v, x};
      e = bp_thread_create(log, recovery_thread, start, "vd_recovery", &x->recovery);
      if (e != nullptr) delete start;
    }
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

bool bp_engine_found_unclean(const bp_vuridodid_t *v) {
  engine_open_t *x = extra_of(v);
  return x != nullptr && x->unclean;
}

// --- tables ----------------------------------------------------------------------

const bp_local_store_ops_t *bp_engine_store_ops(void) {
  static const bp_local_store_ops_t ops = {
      "engine",          seam_open,       seam_close,           seam_get_settings, seam_session_start,
      seam_session_finish, seam_query_blob, seam_query_blob_length,
      stream_ops(),
      parsed_ops(),
      &kAdmin,
  };
  return &ops;
}

const bp_vuridodid_engine_t *bp_engine_table(void) {
  // Members of the sub-areas not built yet stay null.
  static const bp_vuridodid_engine_t table = [] {
    bp_vuridodid_engine_t t{};
    t.states_get = bp_states_get;
    t.states_set = bp_states_set;
    t.verify_blobs_create = verify_blobs_create;
    t.verify_clusters_create = verify_clusters_create;
    bp_index_fill_engine_table(&t);
    bp_flush_fill_engine_table(&t);
    bp_cluster_cache_fill_engine_table(&t);
    bp_compact_fill_engine_table(&t);
    t.cluster_header_log_check_settings = bp_cluster_header_log_check_settings;
    t.cluster_table_set_flag_range = bp_cluster_table_set_flag_range_count;
    return t;
  }();
  return &table;
}

const bp_work_routines_t *bp_engine_work_routines(uint32_t type) {
  // By work type; only types 1 to 4 are the engine's.
  static const bp_work_routines_t *const routines[BP_WORK_TYPE_COUNT] = {
      nullptr, &bp_verify_cluster_routines, &bp_verify_clusters_routines, &bp_verify_blobs_routines,
      &bp_blob_tree_repair_routines, nullptr};
  return type >= BP_WORK_TYPE_VC && type <= BP_WORK_TYPE_BTR ? routines[type] : nullptr;
}

void bp_engine_install_work_routines(void) {
  for (uint32_t type = BP_WORK_TYPE_VC; type <= BP_WORK_TYPE_BTR; type++) {
    const bp_work_routines_t *routines = bp_engine_work_routines(type);
    if (routines != nullptr) bp_work_queue_set_routines(type, routines);
  }
}
