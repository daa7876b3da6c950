// Flushing a local Vuridodid by flush types (see bp_flush.h).
#include "vuridodid/lib/engine/ops/bp_flush.h"

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"

namespace {

// The cluster steps work on an open cache only: a cache never opened
// holds nothing to write, and opening it to flush would be work for nothing.
bp_cluster_cache_t *open_cache(bp_vuridodid_t *v) {
  // A cache that exists but is closed is reported as null as well, so the cluster steps need one
  // test and treat both cases as nothing to do, not as an error.
  bp_cluster_cache_t *cache = bp_vuridodid_get_cluster_cache(v);
  return cache != nullptr && bp_cluster_cache_is_open(cache) ? cache : nullptr;
}

// With no BLOB tree there is nothing to flush and the step succeeds. This is one of the steps
// where the empty flag picks a different call instead of being ignored.
error_stack_t *blob_tree(bp_vuridodid_t *v, bool empty, log_t *log) {
  bp_blob_tree_t *tree = bp_vuridodid_get_blob_tree(v);
  if (tree == nullptr) return nullptr;
  return empty ? bp_blob_tree_empty_caches(tree, log) : bp_blob_tree_flush(tree, log);
}

// The empty flag is ignored: the index is flushed in both modes.
error_stack_t *index(bp_vuridodid_t *v, bool, log_t *log) {
  bp_index_t *index = bp_vuridodid_get_index(v);
  return index == nullptr ? nullptr : bp_index_flush(index, log);
}

// Saved to v->states_file in both modes, since the empty flag has no effect here. The statistics
// object is handed along to the save.
error_stack_t *states(bp_vuridodid_t *v, bool, log_t *log) {
  bp_states_t *states = bp_vuridodid_get_states(v);
  if (states == nullptr) return nullptr;
  return bp_states_save(states, log, bp_vuridodid_get_statistics(v), rope_str(v->states_file), false);
}

// Calls the plain save whenever the bit is set, unlike bp_flush_statistics, which goes through the
// save-if-changed call.
error_stack_t *statistics(bp_vuridodid_t *v, bool, log_t *log) {
  bp_statistics_t *statistics = bp_vuridodid_get_statistics(v);
  return statistics == nullptr ? nullptr : bp_statistics_save(statistics, log, rope_str(v->statistics_file));
}

// Reaches the table through the open cluster cache, so a closed cache makes this step succeed
// without doing anything.
error_stack_t *cluster_table(bp_vuridodid_t *v, bool empty, log_t *log) {
  bp_cluster_cache_t *cache = open_cache(v);
  bp_cluster_table_t *table = cache == nullptr ? nullptr : bp_cluster_cache_get_table(cache, log);
  if (table == nullptr) return nullptr;
  if (!empty) return bp_cluster_table_flush(table);
  // Emptying makes no flush call here, it only evicts what is clean. To have table changes
  // written, the step must run without the empty flag.
  bp_cluster_table_evict_clean(table);
  return nullptr;
}

// Reports an error rather than success, so a mask with this bit fails as a whole even though the
// other selected steps still run.
error_stack_t *secondary_cache(bp_vuridodid_t *, bool, log_t *) {
  return es_new(ES_CODE_NOT_SUPPORTED, "Secondary cluster cache is unsupported.");
}

// Serves the header index bit by flushing the header log. Either the cache or its header log may
// be absent, and both cases count as success.
error_stack_t *header_log(bp_vuridodid_t *v, bool, log_t *log) {
  bp_cluster_cache_t *cache = open_cache(v);
  bp_cluster_header_log_t *chl = cache == nullptr ? nullptr : bp_cluster_cache_get_header_log(cache, log);
  return chl == nullptr ? nullptr : bp_cluster_header_log_flush(chl, true);
}

// Fails on purpose like secondary_cache, so that a caller who names this type learns that nothing
// was done for it.
error_stack_t *reference_journal(bp_vuridodid_t *, bool, log_t *) {
  return es_new(ES_CODE_NOT_SUPPORTED, "Reference count journal is unsupported.");
}

// Modified clusters are written in both modes: eviction takes only clean ones, so the write has to
// come first for emptying to drop much.
error_stack_t *cluster_cache(bp_vuridodid_t *v, bool empty, log_t *log) {
  bp_cluster_cache_t *cache = open_cache(v);
  if (cache == nullptr) return nullptr;
  error_stack_t *e = bp_cluster_cache_flush_modified(cache, log);
  // Emptying drops what is clean; a cluster whose write failed stays.
  if (empty && e == nullptr) e = bp_cluster_cache_evict_clean(cache, log);
  return e;
}

// The empty flag makes no difference to the queue.
error_stack_t *cluster_queue(bp_vuridodid_t *v, bool, log_t *log) {
  bp_cluster_cache_t *cache = open_cache(v);
  return cache == nullptr ? nullptr : bp_cluster_cache_flush_queue(cache, log);
}

// Ties a flush bit to its display name and its step. The steps share one signature so that
// bp_flush can call them through the table, which is why some leave the empty flag or the log
// unnamed.
struct flush_step_t {
  uint32_t type;
  const char *name;
  error_stack_t *(*run)(bp_vuridodid_t *, bool, log_t *);
};

// Bit order, for the names.
const flush_step_t kTypes[] = {
    {BP_FLUSH_BLOB_TREE, "Blob Tree", blob_tree},
    {BP_FLUSH_INDEX, "Index", index},
    {BP_FLUSH_STATES, "States", states},
    {BP_FLUSH_STATISTICS, "Statistics", statistics},
    {BP_FLUSH_CLUSTER_TABLE, "Cluster Table", cluster_table},
    {BP_FLUSH_SECONDARY_CLUSTER_CACHE, "Secondary Cluster Cache", secondary_cache},
    {BP_FLUSH_CLUSTER_HEADER_INDEX, "Cluster Header Index", header_log},
    {BP_FLUSH_REFERENCE_COUNT_JOURNAL, "Reference Count Journal", reference_journal},
    {BP_FLUSH_CLUSTER_CACHE, "Cluster Cache", cluster_cache},
    {BP_FLUSH_CLUSTER_QUEUE, "Cluster Queue", cluster_queue},
};

// Run order: what writes into the cluster cache before the cache, the
// cache's writes before the table and header log that record them, and
// the queue that carries them last.
const uint32_t kOrder[] = {
    BP_FLUSH_BLOB_TREE,  BP_FLUSH_INDEX, BP_FLUSH_STATES, BP_FLUSH_STATISTICS, BP_FLUSH_REFERENCE_COUNT_JOURNAL,
    BP_FLUSH_CLUSTER_CACHE, BP_FLUSH_SECONDARY_CLUSTER_CACHE, BP_FLUSH_CLUSTER_TABLE,
    BP_FLUSH_CLUSTER_HEADER_INDEX, BP_FLUSH_CLUSTER_QUEUE,
};

// Looks a bit up in kTypes. A type added to kOrder needs an entry in kTypes too, or the search
// runs off the end and asserts.
const flush_step_t &step_of(uint32_t type) {
  for (const flush_step_t &s : kTypes)
    if (s.type == type) return s;
  RS_FAIL("Invalid flush type  %u.", type);
  // A reference has to be returned even if the assertion comes back, so the first entry stands in.
  return kTypes[0];
}

}  // namespace

// Walks kOrder instead of the mask's bits, because the order of the writes matters. For mask 272
// (16 + 256) the cluster cache runs before the cluster table, although the table has the lower
// bit.
error_stack_t *bp_flush(bp_vuridodid_t *v, uint32_t mask, int empty, log_t *log, int verbose) {
  bp_vuridodid_check(v, CHECK_QUICK);
  // The mask is refused as a whole: 1025 runs nothing, not even the BLOB tree step that bit 1
  // would select.
  if (mask >= BP_FLUSH_LIMIT) {
    RS_FAIL("Unknown flush type: %u.", mask);
    return es_new(ES_CODE_INVALID_ARGUMENT, "Unknown flush type: %u.", mask);
  }
  error_stack_t *result = nullptr;
  for (uint32_t type : kOrder) {
    if ((mask & type) == 0) continue;
    const flush_step_t &s = step_of(type);
    // The two unsupported types get no progress lines. Their failure still reaches the caller
    // through the merged result.
    bool logged = verbose != 0 && type != BP_FLUSH_SECONDARY_CLUSTER_CACHE && type != BP_FLUSH_REFERENCE_COUNT_JOURNAL;
    if (logged) BP_LOG(log, LOG_LEVEL_INFORMATION, "%s \"%s\" ...", empty != 0 ? "Emptying" : "Flushing", s.name);
    error_stack_t *e = s.run(v, empty != 0, log);
    if (logged) BP_LOG(log, LOG_LEVEL_INFORMATION, "%s", e == nullptr ? "Flushed." : "Flush failed.");
    // No early exit on an error, so a failed step does not keep the later parts from being
    // written.
    result = es_merge(result, e);
  }
  return result;
}

error_stack_t *bp_flush_transaction(bp_transaction_t *t, uint32_t mask, int empty, log_t *log) {
  // If the operation can't start, the flush is skipped and there is no operation to finish.
  error_stack_t *e = bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_READ, BP_ACCESS_KIND_ORDINARY,
                                                    BP_TRANSACTION_WAIT);
  if (e == nullptr) {
    e = bp_flush(bp_transaction_get_vuridodid(t), mask, empty, log, 1);
    // Finished whether or not the flush failed, so that the started operation is not left open on
    // the transaction.
    bp_transaction_finish_operation(t);
  }
  // Reached by a failed start as well as a failed flush, so both carry the same added text.
  if (e != nullptr) es_add(e, "Error flushing the Vuridodid.");
  return e;
}

// Builds the text from kTypes, so 5 gives "Blob Tree, States" and 0 gives an empty text. Mask 1023
// is not "All": it lists the ten names, the unsupported ones included. The rope is newly created
// for the caller.
rope_t *bp_flush_type_text(uint32_t mask) {
  if (mask == BP_FLUSH_ALL) return rope_create_str("All");
  rope_t *text = rope_create_str(nullptr);
  bool first = true;
  for (const flush_step_t &s : kTypes) {
    if ((mask & s.type) == 0) continue;
    if (!first) rope_append_str(text, ", ");
    rope_append_str(text, s.name);
    first = false;
  }
  return text;
}

// A cheaper call than bp_flush with the statistics bit, as the save is left out when too little
// has changed. Without a statistics object it succeeds.
error_stack_t *bp_flush_statistics(bp_vuridodid_t *v, log_t *log) {
  bp_vuridodid_check(v, CHECK_QUICK);
  bp_statistics_t *statistics = bp_vuridodid_get_statistics(v);
  if (statistics == nullptr) return nullptr;
  return bp_statistics_save_if_changed(statistics, log, rope_str(v->statistics_file));
}

void bp_flush_fill_engine_table(bp_vuridodid_engine_t *table) { table->flush = bp_flush; }
