// Shared by the pieces of the local parsed store (bp_store_parsed*.cc): the
// store record, its constants and the helpers more than one piece calls.
// Not for other callers: their contract is bp_store_parsed.h.
#pragma once


#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/access/bp_access.h"
#include "vuridodid/lib/access/bp_blob_budget.h"
#include "vuridodid/lib/base/bp_blob_tag.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_table.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/local/bp_attempt_pool.h"
#include "vuridodid/lib/engine/match/bp_blocklet_matcher.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace bp_store_parsed_internal {

struct slot_t {
  bp_cluster_t *cluster = nullptr;  // checked out, or null
  uint32_t number = 0;              // kept while checked in (0: none)
};

const uint64_t kProgressBytes = 0x100000;
const uint32_t kCandidateCapacity = 10240;
// New body bytes of the open cluster worth a write before its finish (a
// quarter of a smaller body): a write of less would cost its copy and sync
// for little the finish saves.
const uint64_t kWriteAheadBytes = 65536;
const uint64_t kRcvolPhase = 0x56A6D861;

}  // namespace bp_store_parsed_internal

struct bp_store_parsed_t {
  uint32_t magic1;
  bp_transaction_t *transaction;
  bp_vuridodid_t *vuridodid;
  bp_cluster_view_t *view;
  bp_session_journal_t *journal;
  bp_settings_t *settings;
  bp_statistics_t *statistics;
  bp_index_t *index;
  compress_t *compressor;
  bp_blob_budget_t *budget;
  std::vector<uint32_t> candidates;
  bp_store_options_t options;
  uint32_t d;
  uint8_t deferred_compression;
  bool complete_hash;
  bool reference_counting;
  int64_t duplicate_threshold;
  uint64_t write_ahead;  // see kWriteAheadBytes
  bp_store_parsed_internal::slot_t matched, write, presence;
  uint32_t lowest, highest;
  bp_blob_t *blob;
  uint64_t offset, max;
  bool meta_seen, budget_limited, error_state, finished;
  bp_operation_statistics_t statistics_record;
  uint64_t progress;  // bytes since the last progress checks
  // During a run call: its attempts, the blocklet being stored, and whether
  // a blocklet was compressed here (the rest of the run is then offered).
  bp_attempt_run_t *run;
  uint64_t run_index;
  bool run_compressed_here;
  uint32_t magic2;
};

namespace bp_store_parsed_internal {

using store_t = bp_store_parsed_t;

std::string hex_of(const uint8_t *bytes, uint64_t n);
uint64_t width_of(const store_t *s);
void usable(const store_t *s);
bool is_meta(const bp_parsed_blocklet_t *b);
bool is_pattern(const bp_parsed_blocklet_t *b);
bool has_data(const bp_parsed_blocklet_t *b);
bool as_pattern(const store_t *s, const bp_parsed_blocklet_t *b);
bool compare_wanted(const store_t *s, const bp_parsed_blocklet_t *b);
void count_stat(store_t *s, log_t *log, uint32_t id, int64_t value);
error_stack_t *give_back(store_t *s, log_t *log, slot_t *slot, bool returned = false);
error_stack_t *flush_current(store_t *s, log_t *log);
slot_t *current_slot(store_t *s);
error_stack_t *keep_current_only(store_t *s, log_t *log, bp_cluster_t **held);
error_stack_t *after_match(store_t *s, log_t *log, bp_cluster_t *held_in, bp_cluster_t *held_out, bool found);
error_stack_t *check_out_as_matched(store_t *s, log_t *log, uint32_t n);
error_stack_t *lock_cycle(store_t *s, log_t *log, const uint8_t *hash, bp_cycle_lock_t *lock);
void unlock_cycle(store_t *s, log_t *log, bp_cycle_lock_t *lock);
error_stack_t *store_pattern(store_t *s, log_t *log, const bp_parsed_blocklet_t *b);
error_stack_t *write_new(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, bp_cycle_lock_t *lock, bool insert,
                         bool excluded, bool budget_limited, bool quiet);
error_stack_t *read_blocklet(store_t *s, log_t *log, bp_cluster_t *c, uint32_t k, std::vector<uint8_t> *data);
error_stack_t *reference(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, slot_t *slot, uint32_t k,
                         bp_cycle_lock_t *lock);
error_stack_t *match_current(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, bool with_data, bool *matched,
                             bool *budget_limited);
enum lookup_t { INDEX, VIEW, INDEX_ON_DISK };
error_stack_t *lookup_data(store_t *s, log_t *log, lookup_t kind, const bp_parsed_blocklet_t *b,
                           bp_cycle_lock_t *lock, uint32_t *state, bool *found, bool *collision, bool *denied);
error_stack_t *lookup_hash(store_t *s, log_t *log, bool view, const bp_parsed_blocklet_t *b, bp_cycle_lock_t *lock,
                           bool *found, bool *collision, bool do_reference);
error_stack_t *progress_check(store_t *s, log_t *log, uint64_t length);
void rollback(store_t *s, log_t *log, const error_stack_t *error);
error_stack_t *failed(store_t *s, log_t *log, error_stack_t *e);
error_stack_t *finishing_flush(store_t *s, log_t *log);
error_stack_t *cancel_blob(store_t *s, log_t *log);

// store_one over the blocklets in order, stopping at the first error. Once
// a blocklet was compressed here (new data), the compression attempts of
// the plain ones after it are offered to the engine's pool, so that they
// are made ahead while this thread places each in turn; a run of matches
// offers nothing. An opened block is never offered: it may lie in a
// buffer the next blocklet reuses.
template <typename StoreOne>
error_stack_t *data_run(store_t *s, const bp_parsed_blocklet_t *blocklets, uint64_t count, uint64_t *stored,
                        StoreOne store_one) {
  *stored = 0;
  bp_attempt_pool_t *pool = s->vuridodid->attempt_pool;
  bp_attempt_run_t *run = pool != nullptr && count > 1 ? bp_attempt_run_begin(pool, count) : nullptr;
  const uint64_t longest = bp_settings_get(s->settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH);
  bool offered = false;
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; i < count && e == nullptr; i++) {
    s->run = run;
    s->run_index = i;
    s->run_compressed_here = false;
    e = store_one(&blocklets[i]);
    if (e == nullptr) *stored = i + 1;
    if (e == nullptr && run != nullptr && s->run_compressed_here && !offered) {
      offered = true;
      for (uint64_t k = i + 1; k < count; k++) {
        const bp_parsed_blocklet_t *b = &blocklets[k];
        if ((b->flags & (BP_PARSED_BLOCKLET_COMPRESSED | BP_PARSED_BLOCKLET_INCOMPRESSIBLE |
                         BP_PARSED_BLOCKLET_PATTERN)) == 0 &&
            b->length <= longest)
          bp_attempt_run_offer(run, k, b->data, b->length);
      }
    }
  }
  s->run = nullptr;
  if (run != nullptr) bp_attempt_run_end(run);
  return e;
}

}  // namespace bp_store_parsed_internal
