// The engine's seam (the local store back end's stream, parsed and admin
// tables over sessions of local transactions) and its tables: the engine
// table and the routines of work types 1 to 4 (see bp_engine.h).
#include "vuridodid/lib/engine/bp_engine.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/lib/engine/bp_engine_internal.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/local/bp_retrieve_parsed.h"
#include "vuridodid/lib/engine/local/bp_retrieve_stream.h"
#include "vuridodid/lib/engine/local/bp_store_parsed.h"
#include "vuridodid/lib/engine/maint/bp_verify.h"
#include "vuridodid/lib/engine/maint/bp_verify_blob.h"
#include "vuridodid/lib/engine/maint/bp_verify_cluster.h"
#include "vuridodid/lib/engine/local/bp_store_stream.h"
#include "vuridodid/lib/engine/maint/bp_compact.h"
#include "vuridodid/lib/engine/ops/bp_delete.h"
#include "vuridodid/lib/engine/ops/bp_flush.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

using namespace bp_engine_part;

namespace {

// --- the engine table's verification jobs --------------------------------------

error_stack_t *verify_blobs_create(bp_vuridodid_t *v, int recovery, log_t *log, error_stack_t **final_error,
                                   void **job) {
  // The table passes jobs as void pointers. The create call needs a pointer to the real type, so
  // it fills a typed local that is then stored in *job; the local starts null, so *job is null
  // when the create call sets nothing, as well as when it sets null.
  bp_verify_blobs_t *j = nullptr;
  error_stack_t *e = bp_verify_blobs_create(v, recovery != 0, log, final_error, &j);
  *job = j;
  return e;
}
error_stack_t *verify_clusters_create(bp_vuridodid_t *v, bp_statistics_t *statistics, int recovery, int table_only,
                                      int decompress, log_t *log, error_stack_t **final_error, void **job) {
  // The same typed local as for the BLOB job. The int switches count as set for any value but 0,
  // so 2 turns recovery on just as 1 does.
  bp_verify_clusters_t *j = nullptr;
  error_stack_t *e =
      bp_verify_clusters_create(v, statistics, recovery != 0, table_only != 0, decompress != 0, log, final_error, &j);
  *job = j;
  return e;
}

// --- the seam ----------------------------------------------------------------

bp_vuridodid_t *vuridodid_of(void *store) { return static_cast<bp_vuridodid_t *>(store); }

// The seam has no log to pass, so the open gets null and the engine keeps a log of its own in the
// store's record. What comes back as store is the plain bp_vuridodid_t pointer, which vuridodid_of
// casts back in the calls that take a store.
error_stack_t *seam_open(void *, const char *root_dir, uint32_t mode, void **store) {
  bp_vuridodid_t *v = nullptr;
  error_stack_t *e = bp_engine_open(root_dir, mode, nullptr, &v);
  *store = v;
  return e;
}

error_stack_t *seam_close(void *, void *store, bool save) { return bp_vuridodid_close(vuridodid_of(store), save, nullptr); }

void seam_get_settings(void *store, bp_settings_t *settings) {
  engine_open_t *x = extra_of(vuridodid_of(store));
  // The lock starts out tied to no mutex and takes settings_mutex only when the engine has a
  // record of this object. It lives to the end of the function, so the whole copy is made under it
  // and cannot mix values from before and after a change by admin_set_setting.
  std::unique_lock<std::mutex> lock;
  if (x != nullptr) lock = std::unique_lock<std::mutex>(x->settings_mutex);
  bp_settings_copy(bp_vuridodid_get_settings(vuridodid_of(store)), settings);
}

// A session is local transactions: one for each stream or parsed store
// open at once on it (a transaction runs one operation at a time), made
// when none is free and kept for the next; its end commits them all.
struct engine_session_t {
  bp_vuridodid_t *v;
  // Borrowed from the engine's record of the open store, and null when there is no record; the
  // session does not free it.
  log_t *log;
  // Guards idle and busy. In the code here it is not held together with g_streams_mutex, so the
  // two have no lock order to keep; a change that nests them has to set one.
  std::mutex mutex;
  // Transactions no stream is using. The session owns them until seam_session_finish destroys
  // them, and it never shrinks the list earlier, so a session that once had three streams open at
  // once keeps three transactions.
  std::vector<bp_transaction_t *> idle;
  // Transactions taken and not yet given back, counting one that is still being created. A stream,
  // a parsed store or a running seam_add_references each accounts for one.
  size_t busy = 0;
};

// Guards g_streams alone, which all sessions of the process share. The map is needed because the
// destroy calls get only the object's address and must find from it the session and the
// transaction to give back.
std::mutex g_streams_mutex;
// Every open stream and parsed store of a session: its transaction.
std::map<const void *, std::pair<engine_session_t *, bp_transaction_t *>> g_streams;

// Takes the transaction given back last, or creates one when the idle list is empty. A caller that
// gets no error must hand it back with give_transaction, or the session's end will count it as
// still open.
error_stack_t *take_transaction(engine_session_t *s, bp_transaction_t **t) {
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    // Counted before it is known whether a transaction can be had, so that the count already
    // covers one being created below, where the lock is not held.
    s->busy++;
    if (!s->idle.empty()) {
      *t = s->idle.back();
      s->idle.pop_back();
      return nullptr;
    }
  }
  // Created outside the lock, so that other streams of the session can be opened and released
  // meanwhile. On failure the count raised above is taken back here, and the caller has nothing to
  // return.
  error_stack_t *e = bp_transaction_create(s->v, s->log, t);
  if (e != nullptr) {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->busy--;
  }
  return e;
}

// The transaction goes back as it is, neither committed nor destroyed; that waits for the
// session's end. The object that used it must be gone by now, since the next take_transaction may
// hand it out at once.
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
  // An open that fails, or that reports no error but makes no object, leaves nothing for
  // release_stream to find later, so its transaction is given back here. The test relies on *out
  // having been set to null before open ran.
  if (e != nullptr || *out == nullptr) {
    give_transaction(s, t);
    return e;
  }
  std::lock_guard<std::mutex> lock(g_streams_mutex);
  // Listed under the object's address, the same pointer the caller later passes to the destroy
  // call. Handing out any other pointer would leave release_stream without a match and the
  // transaction counted as busy.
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
    // The entry is removed before the object is destroyed. In the other order, another thread's
    // open could be given the freed address and list it, and the erase here would then drop that
    // new stream's entry.
    auto it = g_streams.find(stream);
    if (it != g_streams.end()) {
      owner = it->second;
      g_streams.erase(it);
    }
  }
  // Runs without g_streams_mutex, so a slow destroy does not hold up streams of other sessions. An
  // address that was not listed is still destroyed, but has no transaction to give back.
  destroy(stream);
  if (owner.first != nullptr) give_transaction(owner.first, owner.second);
}

// Creates the first transaction at once, so that a store that cannot start one refuses the session
// here and not at its first stream. That transaction then waits in idle for the first
// take_transaction.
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

// Streams and parsed stores must be destroyed before this call: release_stream hands their
// transaction back to the session record, which is freed here. Any still open are reported as an
// error, with the idle transactions ended all the same.
error_stack_t *seam_session_finish(void *, void *session) {
  auto *s = static_cast<engine_session_t *>(session);
  error_stack_t *e = nullptr;
  if (s->busy != 0)
    e = es_new(ES_CODE_INTERNAL, "%lu streams of the session are still open.", static_cast<unsigned long>(s->busy));
  // Each transaction is destroyed even after an earlier one failed, and es_merge gathers the
  // errors. With two idle transactions of which the first fails to commit, the second is still
  // committed and the caller gets the first one's error.
  for (bp_transaction_t *t : s->idle) e = es_merge(e, bp_transaction_destroy(t, s->log));
  delete s;
  return e;
}

// The tree's calls take a tag as a bare pointer with no width, so a width that differs from the
// tree's has to be stopped before them. With 20-byte tags in the tree, a 16-byte tag would
// otherwise be read past its end.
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
  // Taken only once the tag's width has passed, so the return below has no transaction to give
  // back in either case.
  if (e == nullptr) e = take_transaction(s, &t);
  if (e != nullptr) return e;
  e = bp_store_parsed_tag(t, s->log, tag, count, accept_corrupt, true, false, stats);
  // Given back whether or not the references were added. The transaction is held for this one
  // call, so it needs no entry in g_streams; the references are committed with the session's other
  // work.
  give_transaction(s, t);
  return e;
}

// The tree's query reports the length of referenced copies only; a BLOB
// kept with no references still has one, which the seam reports. Damage
// the query meets is repaired before it answers.
error_stack_t *query(bp_vuridodid_t *v, const uint8_t *tag, bp_blob_query_t *q) {
  error_stack_t *e = bp_blob_tree_query_blob(v->blob_tree, tag, BP_BLOB_LOCK_READ, nullptr, q);
  // True means the query is worth asking again after repairs. The answer is cleared first, so that
  // nothing the failed attempt filled in survives into the second one, whose error replaces the
  // first.
  if (bp_blob_tree_retry_after_repairs(v->blob_tree, &e)) {
    *q = bp_blob_query_t{};
    e = bp_blob_tree_query_blob(v->blob_tree, tag, BP_BLOB_LOCK_READ, nullptr, q);
  }
  // Only a BLOB that was found and has no references goes on to the header lookup. For one kept
  // with 0 references and 4096 bytes, the query gives no length, and the 4096 comes from its
  // header.
  if (e != nullptr || !q->found || q->reference_count != 0) return e;
  bp_blob_header_t *header = nullptr;
  bool unavailable = false;
  e = bp_blob_tree_find_header(v->blob_tree, tag, true, 0, nullptr, &unavailable, &header, nullptr);
  if (e == nullptr && header != nullptr) q->length = bp_blob_header_get_length(header);
  // The header found belongs to this function, so it is destroyed once its length has been copied
  // out.
  if (header != nullptr) bp_blob_header_destroy(header);
  return e;
}

// A BLOB that is not found is an error here, while seam_query_blob_length reports it as exists =
// false without one. On any error the outputs are left as they were, so callers must not read them
// then.
error_stack_t *seam_query_blob(void *store, const uint8_t *tag, uint32_t width, uint32_t *reference_count,
                               uint64_t *length, uint32_t values[4]) {
  bp_vuridodid_t *v = vuridodid_of(store);
  error_stack_t *e = tag_check(v, width);
  bp_blob_query_t q{};
  if (e == nullptr) e = query(v, tag, &q);
  if (e == nullptr && !q.found) {
    // The three messages share one error code and go from the most certain to the least: this very
    // tag is known to be lost, the store has lost BLOBs and this may be one of them, or nothing
    // hints at a loss.
    const uint64_t owed = bp_blob_tree_unsettled_losses(v->blob_tree, nullptr, nullptr);
    if (bp_blob_tree_was_lost(v->blob_tree, tag))
      e = es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB not found: it was lost with its BLOB sub-tree's files.");
    else if (owed != 0)
      e = es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB not found: the store lost %llu BLOBs with %s.",
                 static_cast<unsigned long long>(owed), bp_blob_tree_heap_files(v->blob_tree).c_str());
    else
      e = es_new(ES_CODE_BLOB_NOT_FOUND, "BLOB not found.");
  }
  if (e != nullptr) return e;
  *reference_count = q.reference_count;
  *length = q.length;
  // The four slots are told apart by position alone, so their order is part of the seam's
  // contract: flags, unique clusters, lowest cluster, highest cluster.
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
  // Starts as not found with length 0. The caller's outputs are set the same way before any check,
  // so a failed call leaves exists false and length 0.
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
  // Fields not set below stay zero. The tag is put into the request with its width, which
  // tag_check has already matched to the tree's.
  bp_delete_request_t request{};
  bp_blob_tag_init(&request.tag, tag, width);
  request.references = references;
  request.defer_reclaim = 1;
  request.wait = 1;
  bp_transaction_t *t = nullptr;
  e = bp_transaction_create(v, log, &t);
  if (e != nullptr) return e;
  // BP_LOCAL_DELETE_ALL is a marker and not a count, so it selects the routine that drops every
  // reference; any other value is the number of references to remove.
  e = references == BP_LOCAL_DELETE_ALL ? bp_delete_blob_all(t, log, &request, nullptr)
                                        : bp_delete_blob(t, log, &request, nullptr);
  // The transaction is ended even when the delete failed, and an error from its commit is returned
  // too, so success means that the delete was also committed.
  return es_merge(e, bp_transaction_destroy(t, log));
}
// A whole compaction run of the clusters deletes left flagged.
error_stack_t *admin_compact(void *store, uint64_t *reclaimed) {
  // Set first, so that a failure to start the transaction reports 0 bytes and not what the
  // caller's variable held before.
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
  // A cancelled run can come back without an error and only set the flag; it becomes an error here
  // so that callers do not take a partial pass for a whole one. What the run counted as reclaimed
  // is still reported below.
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
  // Ended before the report is put together, so the walk below comes after the run's commit, and
  // an error in that commit fails the verify.
  e = es_merge(e, bp_transaction_destroy(t, log));
  // A caller that wants no report is finished here and is spared the walk over the whole tree.
  // With a report, its counts are reset below but its text rope is kept and added to.
  if (e != nullptr || report == nullptr) return e;
  *report = bp_local_verify_report_t{0, 0, 0, report->text};
  // BLOBs a repair could not bring back, and those the store's counts say
  // it held beyond its records, are damage too, though no walk meets them
  // any more: until a repair settles them (bp_engine_settle_losses).
  bp_blob_tree_wait_for_repairs(v->blob_tree);
  std::vector<std::vector<uint8_t>> lost_tags;
  bp_blob_tree_lost_blobs(v->blob_tree, &lost_tags);
  uint64_t records = 0, counted = 0;
  const uint64_t lost = bp_blob_tree_unsettled_losses(v->blob_tree, &records, &counted);
  // Tags are named for at most as many BLOBs as are still unsettled, which also keeps the
  // subtraction below from wrapping. With 4 tags known and 2 unsettled, 2 are named; with 3 known
  // and 5 unsettled, 3 are named and the next line speaks of 2 more.
  if (lost_tags.size() > lost) lost_tags.resize(lost);
  // Lost BLOBs have no record for the walk to meet, so they are added to both counts. With 5 lost
  // and 100 records of which 1 is flagged, the report says 105 checked and 6 damaged.
  report->checked += lost;
  report->damaged += lost;
  if (report->text != nullptr) {
    for (const std::vector<uint8_t> &lost_tag : lost_tags) {
      // Two hex digits for each byte and one more place for the end: a 20-byte tag gets 41
      // characters.
      std::string tag(2 * lost_tag.size() + 1, '\0');
      bp_hex_encode(lost_tag.data(), lost_tag.size(), &tag[0]);
      rope_append_printf(report->text, "BLOB %s is lost: its BLOB sub-tree's repair could not bring it back.\n",
                         tag.c_str());
    }
    if (lost > lost_tags.size())
      rope_append_printf(report->text,
                         "%llu %sBLOBs are lost with %s: its records hold %llu BLOBs where the store's statistics "
                         "count %llu.\n",
                         static_cast<unsigned long long>(lost - lost_tags.size()), lost_tags.empty() ? "" : "more ",
                         bp_blob_tree_heap_files(v->blob_tree).c_str(), static_cast<unsigned long long>(records),
                         static_cast<unsigned long long>(counted));
  }
  bp_blob_iterator_t *it = bp_blob_tree_iterate_all(v->blob_tree, nullptr, BP_BLOB_LOCK_READ);
  if (it == nullptr) return es_new(ES_CODE_GENERIC, "Error walking the BLOB tree.");
  // Ends at an error or at a null header, which marks the end of the tree; both ways pass the
  // iterator's destroy below. After an error part-way the report holds the counts reached so far.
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
  // Accepts masks made of the lowest ten bits, 0 to 1023, and refuses anything larger before the
  // flush starts.
  if (mask >= 1024) return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown flush type: %u.", mask);
  bp_vuridodid_t *v = vuridodid_of(store);
  engine_open_t *x = extra_of(v);
  return bp_flush(v, mask, 0, x != nullptr ? x->log : nullptr, 0);
}
error_stack_t *admin_get_statistic(void *store, uint32_t id, int64_t *value) {
  // Checked here so that an unknown number becomes an error and is not used to look into the
  // statistics; *value is then left alone.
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
    // The tag pointer leads into the header, which is destroyed right after the callback, so fn
    // must copy the tag if it wants to keep it.
    const bp_local_blob_info_t info = {bp_blob_header_get_tag(header), static_cast<uint32_t>(bp_blob_iterator_tag_width(it)),
                                       bp_blob_header_get_length(header),
                                       bp_blob_header_get_blob_references(header)};
    const bool more = fn(arg, &info);
    bp_blob_header_destroy(header);
    // A callback that returns false stops the walk early, and that is not an error: e is null at
    // this point.
    if (!more) break;
  }
  bp_blob_iterator_destroy(it);
  return e;
}
// A live run-time setting, checked by its rule, saved and applied at once.
error_stack_t *admin_set_setting(void *store, uint32_t id, int64_t value) {
  // The range test has to come first, as the two after it index the settings table with id.
  if (id >= BP_SETTINGS_COUNT || bp_settings_table[id].deprecated != 0 ||
      bp_settings_table[id].kind != BP_SETTING_RUN_TIME)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Setting %u is not a run time setting.", id);
  bp_vuridodid_t *v = vuridodid_of(store);
  engine_open_t *x = extra_of(v);
  std::unique_lock<std::mutex> lock;
  // Held through the update, so that seam_get_settings copies the settings either from before the
  // change or from after it. The update takes a list of changes; this call gives it a list of one.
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
// These two tables keep the local routines as they were filled in, so that the seam_ wrappers can
// call them. They are empty until stream_ops and parsed_ops have run, which bp_engine_store_ops
// does before it hands out the table holding the wrappers.
bp_local_parsed_ops_t g_local_parsed;

error_stack_t *seam_store_create(void *session, const bp_stream_filter_options_t *filter,
                                 const bp_store_options_t *options, void **stream) {
  // The lambda refers to this call's own arguments, which works because open_stream runs it before
  // returning. It must write the new object to the same stream pointer that open_stream checks and
  // lists.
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
  // The object listed is the opened BLOB, so it holds a transaction from here until
  // seam_blocklets_destroy, just as a stream does.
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
  // Filled once, on the first call, even when several threads arrive together, since C++ runs the
  // initializer of a local static only once.
  static const bp_local_stream_ops_t ops = [] {
    bp_store_stream_fill_ops(&g_local_streams);
    bp_retrieve_stream_fill_ops(&g_local_streams);
    bp_retrieve_parsed_fill_ops(&g_local_streams);
    // Copied after the three fill calls, so the entries not replaced below lead straight to the
    // local routines. Create and destroy calls have to be replaced in pairs: an open through its
    // wrapper without the matching destroy would never give its transaction back.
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
    // Copied into g_local_parsed first because seam_parsed_create and seam_parsed_destroy call the
    // originals there. Only these two entries are exchanged; the others work on the store object
    // directly.
    g_local_parsed = *bp_store_parsed_local_ops();
    bp_local_parsed_ops_t t = g_local_parsed;
    t.create = seam_parsed_create;
    t.destroy = seam_parsed_destroy;
    return t;
  }();
  return &ops;
}

// Filled by position, so the order must follow the members of bp_local_admin_ops_t.
const bp_local_admin_ops_t kAdmin = {admin_create,        admin_delete_blob, admin_compact, admin_verify,
                                     admin_flush,         admin_get_statistic, admin_iterate, admin_set_setting};

}  // namespace

// --- tables ----------------------------------------------------------------------

const bp_local_store_ops_t *bp_engine_store_ops(void) {
  // Building this table calls stream_ops and parsed_ops, which also fill the tables of originals
  // behind the wrappers. The members are given by position and must keep the struct's order.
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
    // Starts with every member null; the fill calls then add the entries of their own areas to the
    // same table.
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
  // The range test comes before the lookup, so a type beyond the array, such as 9, gives null
  // without reading it. The position in the array is the type: 1 verifies one cluster, 2 clusters,
  // 3 BLOBs, and 4 repairs the BLOB tree.
  return type >= BP_WORK_TYPE_VC && type <= BP_WORK_TYPE_BTR ? routines[type] : nullptr;
}

void bp_engine_install_work_routines(void) {
  for (uint32_t type = BP_WORK_TYPE_VC; type <= BP_WORK_TYPE_BTR; type++) {
    const bp_work_routines_t *routines = bp_engine_work_routines(type);
    // All four types have routines in the array above, so this test matters only once one of those
    // entries is made null.
    if (routines != nullptr) bp_work_queue_set_routines(type, routines);
  }
}
