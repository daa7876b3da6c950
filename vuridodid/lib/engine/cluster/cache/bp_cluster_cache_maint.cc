// bp_cluster_cache_maint: what the cluster cache does for maintenance:
// compaction (truncate hand-off or a selectively built body), verification
// with the integrity stamp, temporary-body deletes, corruption forensics at
// check-in, and the upgrade recounts of deleted bytes and clusters.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache_index.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache_internal.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_queue.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// What a selectively built body holds where no referenced blocklet lies.
const uint8_t kUnreadFill = 0xFB;

bp_ccache_entry_t *entry_of(bp_cluster_cache_t *c, bp_cluster_t *cl) {
  bp_ccache_entry_t *x = bp_ccache_find(c, bp_cluster_get_number(cl));
  RS_ASSERT(x != nullptr && x->cluster == cl, "Cluster is not in cache.");
  return x;
}

// The body of an incomplete cluster with only its referenced blocklets
// read (in gap-merged runs); the rest is fill. The charge is the caller's.
error_stack_t *build_referenced(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_cluster_t *cl) {
  const uint32_t n = bp_cluster_get_number(cl);
  const uint64_t length = bp_cluster_get_body_length(cl);
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  const bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(cl);
  for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(cl); i++) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(cl, i, &info);
    if (info.reference_count == 0 || bp_cluster_blocklets_is_placeholder(t, i) ||
        (info.flags & BP_CLUSTER_BLOCKLET_COMPACTED) != 0 || info.element_length == 0)
      continue;
    if (uint64_t{info.offset} + info.element_length > length)
      return es_new(6, "Blocklet %u of cluster %u lies outside its body. Internal reference #1AD947DD.", i, n);
    uint64_t o = 0, l = 0;
    if (!runs.empty() &&
        bp_range_merge(runs.back().first, runs.back().second, info.offset, info.element_length, c->read_gap, &o, &l) != 0)
      runs.back() = {o, l};
    else
      runs.push_back({info.offset, info.element_length});
  }
  bp_cluster_body_t *body = nullptr;
  error_stack_t *e = bp_cluster_body_create_sized(log, "5C0B8E21", length, &body);
  if (e != nullptr) return e;
  uint8_t *buffer = bp_cluster_body_get_buffer(body);
  std::fill(buffer, buffer + length, kUnreadFill);
  lk.unlock();
  for (size_t r = 0; e == nullptr && r < runs.size(); r++) {
    uint64_t got = 0;
    e = bp_cluster_queue_read_body_range(c->queue, log, n, runs[r].first, runs[r].second, buffer + runs[r].first, &got);
    if (e == nullptr && got != runs[r].second)
      e = es_new(6, "Short read of cluster %u body: %lu of %lu bytes.", n, static_cast<unsigned long>(got),
                 static_cast<unsigned long>(runs[r].second));
  }
  if (e == nullptr) e = bp_cluster_attach_body(cl, log, body, false);
  lk.lock();
  if (!bp_cluster_is_complete(cl)) {
    bp_cluster_body_destroy(body);
    return e != nullptr ? e : es_new(6, "Cluster %u body could not be attached.", n);
  }
  if (e != nullptr) es_free(e);  // attached: the compaction decides
  return nullptr;
}

// Makes the cluster complete for compaction: the selective build, or on
// any failure of it the full load.
error_stack_t *complete_for_compaction(bp_cluster_cache_t *c, log_t *log, bp_ccache_lock_t &lk, bp_ccache_entry_t *x) {
  bp_cluster_t *cl = x->cluster;
  bp_ccache_drop_pieces(c, x);
  error_stack_t *e = bp_ccache_reserve(c, log, lk, c->body_charge, true);
  const bool charged = e == nullptr;
  if (e == nullptr) e = build_referenced(c, log, lk, cl);
  if (e == nullptr) {
    bp_ccache_enter_body_cache(c, bp_cluster_get_number(cl), x);
    return nullptr;
  }
  BP_LOG(log, LOG_LEVEL_DEBUG, "Cluster %u: selective body read failed; loading the whole body.",
         bp_cluster_get_number(cl));
  es_free(e);
  if (charged) bp_ccache_release_charge(c, c->body_charge);
  return bp_ccache_load_body(c, log, lk, x);
}

void attach_rope(quarantine_event_t *event, log_t *log, const char *text, rope_t *image, error_stack_t **e) {
  *e = rs_quarantine_attach(event, log, text, rope_data(image), rope_length(image));
  rope_destroy(image);
}

}  // namespace

void bp_cluster_cache_set_integrity(bp_cluster_cache_t *cache, const bp_cluster_cache_integrity_t *integrity,
                                    quarantine_t *quarantine) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  cache->integrity = integrity != nullptr ? *integrity : bp_cluster_cache_integrity_t{};
  cache->quarantine = quarantine;
}

error_stack_t *bp_cluster_cache_compact(bp_cluster_cache_t *cache, log_t *log, bp_cluster_t *cluster,
                                        uint64_t *freed) {
  bp_cluster_cache_check(cache);
  bp_cluster_cache_t *c = cache;
  *freed = 0;
  if (bp_states_get(c->states, BP_STATES_COMPACT_DISABLED) == 1)
    return es_new(17, "Compact operations are temporarily unavailable.");
  const uint32_t n = bp_cluster_get_number(cluster);
  if ((bp_cluster_flags(cluster) & BP_CLUSTER_FLAGS_SKIPPED_COMPACTION) == 0) {
    // The entry keeps what the table holds: left set, the next check-in
    // that sets the header's flag again would see no change and leave the
    // table bit clear, and no compaction would find the cluster.
    {
      bp_ccache_lock_t lk(c->mutex);
      bp_ccache_entry_t *x = entry_of(c, cluster);
      if ((x->flags & BP_CLUSTER_FLAGS_SKIPPED_COMPACTION) != 0) {
        x->flags = static_cast<uint8_t>(x->flags & ~BP_CLUSTER_FLAGS_SKIPPED_COMPACTION);
        bp_statistics_add(c->statistics, log, BP_STAT_DELETED_CLUSTERS, -1);
      }
    }
    return bp_cluster_table_set_flags(c->table, n, 0, BP_CLUSTER_FLAGS_SKIPPED_COMPACTION, BP_CLUSTER_TABLE_QUIET);
  }
  bp_statistics_add(c->statistics, log, BP_STAT_CLUSTER_COMPACT_COUNT, 1);
  bp_ccache_lock_t lk(c->mutex);
  bp_ccache_entry_t *x = entry_of(c, cluster);
  if (bp_cluster_is_truncatable(cluster)) {
    // The referenced blocklets lie in front: cut the tail, read nothing.
    if (c->index != nullptr) bp_cluster_cache_index_forget_unreferenced(c->index, bp_cluster_get_header(cluster));
    const bool complete = bp_cluster_is_complete(cluster);
    error_stack_t *e = bp_cluster_truncate(cluster, c->statistics, freed, log);
    if (e != nullptr || complete) return e;
    const uint64_t block = c->transfer_block;
    const uint64_t end = bp_cluster_get_body_length(cluster);
    const uint64_t length = (end + block - 1) / block * block;
    uint64_t stored = bp_cluster_get_stored_length(cluster);
    if (length > stored) return nullptr;
    // Cut to whole blocks and padded, as a body written whole: its header
    // gives that length, and the removed blocklets' bytes do not stay.
    cluster->length = length;
    // The shorter header reaches the log before the body is cut: a kill
    // between the two must not leave a logged header whose blocklets lie
    // past the end of its body (all of them damaged at the next open).
    e = bp_ccache_flush_entry(c, log, lk, x, true);
    if (e != nullptr) return e;
    lk.unlock();
    e = bp_cluster_queue_wait_cluster(c->queue, log, n);
    if (e == nullptr) e = bp_cluster_queue_truncate_body(c->queue, log, n, &stored, length, end);
    lk.lock();
    if (e == nullptr) bp_cluster_set_stored_length(cluster, stored);
    // Flushed, the cluster goes back unmodified, and its check-in would
    // leave the table's "Skipped compaction" set for nothing: settled here.
    uint32_t was_damaged = 0;
    if (e == nullptr) e = bp_ccache_settle_entry(c, log, x, cluster, &was_damaged);
    return e;
  }
  if (!bp_cluster_is_complete(cluster)) {
    error_stack_t *e = complete_for_compaction(c, log, lk, x);
    if (e != nullptr) return e;
  }
  // Asked only now: a body load that finds the body disagreeing with the
  // header rebuilds the header from the body and frees the one it had.
  if (c->index != nullptr) bp_cluster_cache_index_forget_unreferenced(c->index, bp_cluster_get_header(cluster));
  return bp_cluster_compact(cluster, c->statistics, freed, log);
}

error_stack_t *bp_cluster_cache_verify_cluster(bp_cluster_cache_t *cache, log_t *log, bp_cluster_context_t *output,
                                               bp_cluster_t *cluster, bool decompress, bool *corrupt) {
  bp_cluster_cache_check(cache);
  bp_cluster_cache_t *c = cache;
  *corrupt = false;
  error_stack_t *e = bp_cluster_cache_open(c, log);
  if (e != nullptr) return e;
  const uint32_t n = bp_cluster_get_number(cluster);
  e = bp_cluster_queue_delete_temp_body(c->queue, log, n);
  if (e != nullptr) return e;
  {
    bp_ccache_lock_t lk(c->mutex);
    bp_ccache_entry_t *x = entry_of(c, cluster);
    e = bp_ccache_load_body(c, log, lk, x);
    if (e != nullptr) return e;
    // The load may have rebuilt the header: the one it left is the one known.
    if (c->index != nullptr) bp_cluster_cache_index_forget_all(c->index, bp_cluster_get_header(cluster));
  }
  e = bp_cluster_verify_simple(cluster, log, output, decompress);
  {
    // A reconstruction during the verify replaces (and frees) the header.
    bp_ccache_lock_t lk(c->mutex);
    if (c->index != nullptr) bp_cluster_cache_index_learn_all(c->index, bp_cluster_get_header(cluster), true);
  }
  if (e != nullptr && es_get_code(e) == 6) {
    es_free(e);
    e = nullptr;
    *corrupt = true;
  }
  if (e == nullptr && c->integrity.stamp_cluster != nullptr) c->integrity.stamp_cluster(c->integrity.context, cluster);
  return e;
}

error_stack_t *bp_cluster_cache_delete_temp_body(bp_cluster_cache_t *cache, log_t *log, uint32_t number) {
  bp_cluster_cache_check(cache);
  error_stack_t *e = bp_cluster_cache_open(cache, log);
  return e != nullptr ? e : bp_cluster_queue_delete_temp_body(cache->queue, log, number);
}

// --- corruption forensics -----------------------------------------------------

void bp_ccache_forensics(bp_cluster_cache_t *c, log_t *log, bp_cluster_t *cl, uint32_t from, uint32_t to) {
  const uint32_t n = bp_cluster_get_number(cl);
  char text[128];
  snprintf(text, sizeof text, "Corrupt blocklet count in cluster %u changed from %u to %u", n, from, to);
  // The evidence is what is on disk: this cluster's writes go first.
  error_stack_t *e = bp_cluster_queue_wait_cluster(c->queue, log, n);
  if (e != nullptr) {
    es_add(e, "Error flushing cluster %u.", n);
  } else if (c->quarantine != nullptr) {
    quarantine_event_t *event = nullptr;
    e = rs_quarantine_open(c->quarantine, log, text, &event);
    if (e == nullptr) e = bp_cluster_body_tree_preserve(c->tree, event, log, n);
    if (e == nullptr) e = bp_cluster_header_log_quarantine_entry(c->header_log, event, n);
    if (e == nullptr) attach_rope(event, log, "serialized settings", bp_settings_serialise(c->settings), &e);
    if (e == nullptr) e = bp_states_quarantine(c->states, event, log);
    if (e == nullptr) attach_rope(event, log, "serialized statistics", bp_statistics_serialise(c->statistics), &e);
    if (e == nullptr) e = bp_cluster_quarantine(cl, event, log, "new");
    if (event != nullptr) {
      uint64_t bytes = 0;
      e = es_merge(e, rs_quarantine_close(event, log, &bytes));
      bp_statistics_add2(c->statistics, log, BP_STAT_QUARANTINE_DISK, static_cast<int64_t>(bytes), BP_STAT_DISK,
                         static_cast<int64_t>(bytes));
    }
  }
  if (e == nullptr) return;
  es_add(e, "Error collecting corruption forensics for cluster %u.", n);
  if (log != nullptr) bp_error_log_stack(log, e);
  es_free(e);
}

// --- upgrade recounts -----------------------------------------------------------

void bp_ccache_start_recounts(bp_cluster_cache_t *c, log_t *log, uint32_t clusters) {
  c->recount_bytes = bp_states_get(c->states, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1;
  c->recount_clusters = bp_states_get(c->states, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1;
  if (c->recount_bytes) bp_statistics_set(c->statistics, log, BP_STAT_DELETED_BYTES, 0);
  if (c->recount_clusters) bp_statistics_set(c->statistics, log, BP_STAT_DELETED_CLUSTERS, 0);
  c->upgraded.clear();
  if (clusters == 0) {
    c->recount_bytes = c->recount_clusters = false;
  } else if (c->recount_bytes || c->recount_clusters) {
    c->upgraded.assign(clusters, false);
  }
}

// Cache mutex held. A cluster counts once, at its first check-out.
void bp_ccache_recount(bp_cluster_cache_t *c, log_t *log, bp_cluster_t *cl) {
  const uint32_t n = bp_cluster_get_number(cl);
  if (c->upgraded.empty() || n > c->upgraded.size() || c->upgraded[n - 1]) return;
  c->upgraded[n - 1] = true;
  if ((bp_cluster_flags(cl) & BP_CLUSTER_FLAGS_SKIPPED_COMPACTION) == 0) return;
  if (c->recount_bytes) {
    int64_t bytes = 0;
    for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(cl); i++) {
      bp_cluster_blocklet_info_t info;
      bp_cluster_get_blocklet_info(cl, i, &info);
      if (info.reference_count == 0) bytes += info.element_length;
    }
    bp_statistics_add(c->statistics, log, BP_STAT_DELETED_BYTES, bytes);
  }
  if (c->recount_clusters) bp_statistics_add(c->statistics, log, BP_STAT_DELETED_CLUSTERS, 1);
}

namespace {
void end_upgrade(bp_cluster_cache_t *c, bool bp_cluster_cache_t::*flag) {
  bp_cluster_cache_check(c);
  bp_ccache_lock_t lk(c->mutex);
  c->*flag = false;
  if (!c->recount_bytes && !c->recount_clusters) std::vector<bool>().swap(c->upgraded);
}
}  // namespace

void bp_cluster_cache_end_deleted_bytes_upgrade(bp_cluster_cache_t *cache) {
  end_upgrade(cache, &bp_cluster_cache_t::recount_bytes);
}
void bp_cluster_cache_end_deleted_clusters_upgrade(bp_cluster_cache_t *cache) {
  end_upgrade(cache, &bp_cluster_cache_t::recount_clusters);
}
bool bp_cluster_cache_upgrade_pending(bp_cluster_cache_t *cache) {
  bp_cluster_cache_check(cache);
  bp_ccache_lock_t lk(cache->mutex);
  return !cache->upgraded.empty();
}
