// The local parsed store (see bp_store_parsed.h).
//
// Three current clusters stay checked out between calls: the last matched
// one, the write cluster that receives new blocklets, and the last presence
// hit. A slot may keep its number with the cluster checked in (the write
// cluster is checked out again by number), and two slots may hold the same
// object (a blocklet matched in the write cluster): it is checked in once,
// with its last holder. Before a matcher lookup only one of them stays
// checked out, handed to the matcher as its held cluster, so that the
// matcher never waits for a cluster this store holds.
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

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
#include "vuridodid/lib/engine/cluster/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_blocklets.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_flags.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_header.h"
#include "vuridodid/lib/engine/cluster/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/bp_session_journal.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/local/bp_attempt_pool.h"
#include "vuridodid/lib/engine/match/bp_blocklet_matcher.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/engine/txn/bp_transaction.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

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


}  // namespace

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
  slot_t matched, write, presence;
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

namespace {

using store_t = bp_store_parsed_t;

std::string hex_of(const uint8_t *bytes, uint64_t n) {
  std::string text(2 * n + 1, '\0');
  bp_hex_encode(bytes, n, &text[0]);
  text.resize(2 * n);
  return text;
}

uint64_t width_of(const store_t *s) { return s->vuridodid->hash_width; }

void usable(const store_t *s) {
  RS_ASSERT(!s->error_state, "Attempt to continue on error.");
  RS_ASSERT(!s->finished, "The file has already been stored/cancelled.");
}

bool is_meta(const bp_parsed_blocklet_t *b) { return (b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0; }
bool is_pattern(const bp_parsed_blocklet_t *b) { return (b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0; }
bool has_data(const bp_parsed_blocklet_t *b) { return b->data != nullptr && b->length > 0; }

// Pattern blocklets go without data only where the BLOB keeps full hashes
// and no data is checked.
bool as_pattern(const store_t *s, const bp_parsed_blocklet_t *b) {
  return is_pattern(b) && s->complete_hash && s->options.check_data == 0;
}

bool compare_wanted(const store_t *s, const bp_parsed_blocklet_t *b) {
  return s->options.check_data != 0 || (b->flags & BP_PARSED_BLOCKLET_COLLIDED) != 0;
}

void count_stat(store_t *s, log_t *log, uint32_t id, int64_t value) {
  if (value != 0) bp_statistics_add(s->statistics, log, id, value);
}

// ---- Current clusters.

bool held_elsewhere(const store_t *s, const slot_t *slot) {
  const slot_t *all[] = {&s->matched, &s->write, &s->presence};
  for (const slot_t *o : all)
    if (o != slot && o->cluster == slot->cluster) return true;
  return false;
}

// Whether most of the BLOB's input so far matched stored blocklets
// (cluster: the write cluster, whose new bytes are not counted yet).
bool mostly_matched(const store_t *s, bp_cluster_t *cluster) {
  uint64_t before = 0, after = 0;
  bp_cluster_get_counters(cluster, &before, &after);
  const uint64_t fresh = s->statistics_record.unique_bytes_before_compression + before;
  return fresh < s->statistics_record.input_bytes / 2;
}

// Counters to the operation statistics, then checked in (or, for an
// allocated cluster that will not be filled, returned). The number stays.
error_stack_t *give_back(store_t *s, log_t *log, slot_t *slot, bool returned = false) {
  bp_cluster_t *c = slot->cluster;
  if (c == nullptr) return nullptr;
  const bool shared = held_elsewhere(s, slot);
  slot->cluster = nullptr;
  if (shared) return nullptr;
  uint64_t before = 0, after = 0;
  bp_cluster_get_counters(c, &before, &after);
  s->statistics_record.unique_bytes_before_compression += before;
  s->statistics_record.unique_bytes_after_compression += after;
  bp_cluster_clear_counters(c);
  return returned ? bp_cluster_view_return_cluster(s->view, log, c) : bp_cluster_view_check_in(s->view, log, c);
}

// A cluster the matcher checked in is no longer ours in any slot.
void forget_object(store_t *s, const bp_cluster_t *c) {
  if (c == nullptr) return;
  slot_t *all[] = {&s->matched, &s->write, &s->presence};
  for (slot_t *o : all)
    if (o->cluster == c) o->cluster = nullptr;
}

error_stack_t *flush_current(store_t *s, log_t *log) {
  error_stack_t *e = give_back(s, log, &s->matched);
  if (e == nullptr) e = give_back(s, log, &s->write);
  if (e == nullptr) e = give_back(s, log, &s->presence);
  return e;
}

bool any_checked_out(const store_t *s) {
  return s->matched.cluster != nullptr || s->write.cluster != nullptr || s->presence.cluster != nullptr;
}

// The cluster lookups start from: last matched, else write, else presence.
slot_t *current_slot(store_t *s) {
  if (s->matched.cluster != nullptr) return &s->matched;
  if (s->write.cluster != nullptr) return &s->write;
  if (s->presence.cluster != nullptr) return &s->presence;
  return nullptr;
}

// Only the current cluster stays checked out (the matcher's held cluster).
error_stack_t *keep_current_only(store_t *s, log_t *log, bp_cluster_t **held) {
  slot_t *keep = current_slot(s);
  *held = keep == nullptr ? nullptr : keep->cluster;
  slot_t *all[] = {&s->matched, &s->write, &s->presence};
  error_stack_t *e = nullptr;
  for (slot_t *o : all) {
    if (e != nullptr || o->cluster == nullptr || o->cluster == *held) continue;
    // A run of new blocklets ended: their body goes to disk now, beside the
    // matching, rather than all at the finish the reply waits for. Only in
    // a BLOB mostly matched so far: in one mostly new, full clusters are
    // written as they fill and the open one's early writes cost more than
    // they save.
    if (o == &s->write && !held_elsewhere(s, o) && mostly_matched(s, o->cluster))
      e = bp_cluster_cache_write_ahead(bp_cluster_view_get_cache(s->view), log, o->cluster, s->write_ahead);
    if (e == nullptr) e = give_back(s, log, o);
  }
  return e;
}

// After a matcher call that started from held_in: a cluster it let go is
// forgotten; a match becomes the last matched cluster.
error_stack_t *after_match(store_t *s, log_t *log, bp_cluster_t *held_in, bp_cluster_t *held_out, bool found) {
  if (held_out != held_in) forget_object(s, held_in);
  if (held_out == nullptr) return nullptr;
  if (!found) {
    // Still the cluster handed in: it keeps its slots.
    RS_ASSERT(held_out == held_in, "Matcher held an unmatched cluster.");
    return nullptr;
  }
  error_stack_t *e = nullptr;
  if (s->matched.cluster != held_out) e = give_back(s, log, &s->matched);
  s->matched.cluster = held_out;
  s->matched.number = bp_cluster_get_number(held_out);
  return e;
}

// Checks cluster n out into the matched slot unless a slot holds it. By
// its header alone: a reference needs no more, and what reads data loads
// the body itself (find_room, read_blocklet, the matcher).
error_stack_t *check_out_as_matched(store_t *s, log_t *log, uint32_t n) {
  slot_t *all[] = {&s->matched, &s->write, &s->presence};
  for (slot_t *o : all)
    if (o->cluster != nullptr && o->number == n) {
      if (o != &s->matched) {
        error_stack_t *e = give_back(s, log, &s->matched);
        if (e != nullptr) return e;
        s->matched = *o;
      }
      return nullptr;
    }
  error_stack_t *e = flush_current(s, log);
  bp_cluster_t *c = nullptr;
  if (e == nullptr) e = bp_cluster_view_check_out(s->view, log, n, 0, &c);
  if (e != nullptr) return e;
  s->matched.cluster = c;
  s->matched.number = n;
  return nullptr;
}

// No cluster is held while waiting for a cycle: only a try while any is
// checked out, and on failure they go back first.
error_stack_t *lock_cycle(store_t *s, log_t *log, const uint8_t *hash, bp_cycle_lock_t *lock) {
  RS_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
  if (any_checked_out(s)) {
    if (bp_index_try_lock_cycle(s->index, hash, lock)) return nullptr;
    error_stack_t *e = flush_current(s, log);
    if (e != nullptr) return e;
  }
  bp_index_lock_cycle(s->index, log, hash, lock);
  return nullptr;
}

void unlock_cycle(store_t *s, log_t *log, bp_cycle_lock_t *lock) {
  if (bp_cycle_lock_is_locked(lock)) bp_index_unlock_cycle(s->index, log, lock);
}

// ---- The BLOB.

void note_cluster(store_t *s, uint32_t n) {
  if (n == 0) return;
  if (s->lowest == 0 || n < s->lowest) s->lowest = n;
  s->highest = std::max(s->highest, n);
  bp_blob_budget_add_cluster(s->budget, n);
}

error_stack_t *add_to_blob(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, uint32_t cluster,
                           uint64_t data_length, uint32_t flags) {
  const uint64_t covered = b->unfiltered_length;
  if (!bp_blob_map_range_free(s->blob, s->offset, covered))
    return es_new(ES_CODE_NOT_SUPPORTED, "Store does not support overwriting data.");
  const uint32_t pattern = (flags & BP_STORE_PARSED_ENTRY_PATTERN) != 0 ? b->pattern : 0;
  error_stack_t *e = bp_blob_add_blocklet(s->blob, s->offset, cluster, pattern, b->hash.bytes, b->hash.width,
                                          static_cast<uint32_t>(data_length), static_cast<uint32_t>(covered), flags,
                                          log);
  if (e != nullptr) return e;
  // Whichever way a metadata blocklet came (data, by hash, at a cluster),
  // the BLOB is read back through its records.
  if ((flags & BP_STORE_PARSED_ENTRY_META_DATA) != 0) s->meta_seen = true;
  s->offset += covered;
  s->max = std::max(s->max, s->offset);
  bp_blob_budget_add_bytes(s->budget, covered);
  return nullptr;
}

void count_input(store_t *s, log_t *log, bool meta, uint64_t input) {
  count_stat(s, log, BP_STAT_INPUT_BLOCKLETS, s->d);
  count_stat(s, log, BP_STAT_INPUT_BYTES, static_cast<int64_t>(s->d * input));
  if (meta) {
    count_stat(s, log, BP_STAT_FILTERED_BLOCKLETS, s->d);
    count_stat(s, log, BP_STAT_FILTERED_BYTES, static_cast<int64_t>(s->d * input));
  }
  s->statistics_record.input_bytes += s->d * input;
}

error_stack_t *store_pattern(store_t *s, log_t *log, const bp_parsed_blocklet_t *b) {
  RS_ASSERT(s->complete_hash, "Can't store pattern blocklets when not storing complete hash.");
  RS_ASSERT(is_pattern(b), "Not a pattern blocklet.");
  uint32_t flags = BP_STORE_PARSED_ENTRY_PATTERN;
  if ((b->flags & BP_PARSED_BLOCKLET_HOLE) != 0) flags |= BP_STORE_PARSED_ENTRY_HOLE;
  error_stack_t *e = add_to_blob(s, log, b, 0, b->length, flags);
  if (e == nullptr) count_input(s, log, false, b->length);
  return e;
}

// ---- Writing new data.

uint32_t cluster_flag_word(const store_t *s, const bp_parsed_blocklet_t *b, bool excluded, bool budget_limited) {
  const bool compressed = (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  const bool incompressible = (b->flags & BP_PARSED_BLOCKLET_INCOMPRESSIBLE) != 0;
  uint32_t f = 0;
  if ((b->flags & BP_PARSED_BLOCKLET_COLLIDED) != 0) f |= BP_CLUSTER_BLOCKLET_COLLISION;
  if (compressed) f |= BP_CLUSTER_BLOCKLET_COMPRESSED;
  if (is_meta(b)) f |= BP_CLUSTER_BLOCKLET_META_DATA;
  if (s->deferred_compression != 0 && !compressed && !incompressible) f |= BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION;
  if (s->options.skip_deduplication != 0) f |= (BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE | BP_CLUSTER_BLOCKLET_NOT_INDEXED);
  if (excluded) f |= BP_CLUSTER_BLOCKLET_NOT_INDEXED;
  if (budget_limited) f |= BP_CLUSTER_BLOCKLET_BUDGET_LIMITED;
  if (s->options.unfiltered != 0) f |= BP_CLUSTER_BLOCKLET_STORE_BIT14;
  if (incompressible) f |= BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE;
  return f;
}

uint64_t stored_length(const bp_parsed_blocklet_t *b) {
  return (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? b->compressed_length : b->length;
}

// The write cluster with room for the blocklet, else a newly allocated one;
// with thin, an allocation may report a cluster already holding the hash
// (*holds), which is then in the matched slot.
error_stack_t *find_room(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, bool thin, bool *holds) {
  *holds = false;
  const uint64_t length = stored_length(b);
  if (s->write.number != 0) {
    if (s->write.cluster == nullptr) {
      bp_cluster_t *c = nullptr;
      slot_t *all[] = {&s->matched, &s->presence};
      for (slot_t *o : all)
        if (o->cluster != nullptr && o->number == s->write.number) c = o->cluster;
      if (c == nullptr) {
        error_stack_t *e = bp_cluster_view_check_out(s->view, log, s->write.number, BP_CLUSTER_CACHE_BODY, &c);
        if (e != nullptr) return e;
      } else if (!bp_cluster_is_complete(c)) {
        // A match checked it out by its header alone: the cache may have
        // dropped the body since this store last wrote into it.
        error_stack_t *e = bp_cluster_view_load_body(s->view, log, c);
        if (e != nullptr) return e;
      }
      s->write.cluster = c;
    }
    if (bp_cluster_can_add_blocklet(s->write.cluster, &b->hash, length)) return nullptr;
    error_stack_t *e = give_back(s, log, &s->write);
    s->write.number = 0;
    if (e != nullptr) return e;
  }
  error_stack_t *e = flush_current(s, log);
  for (uint32_t attempt = 0; e == nullptr; attempt++) {
    RS_ASSERT(attempt < 1000, "No cluster takes the blocklet.");
    bp_cluster_t *c = nullptr;
    bool matched = false;
    e = bp_cluster_view_allocate_cluster(s->view, log, &b->hash, thin, &c, &matched);
    if (e != nullptr) break;
    if (matched) {
      s->matched.cluster = c;
      s->matched.number = bp_cluster_get_number(c);
      *holds = true;
      return nullptr;
    }
    if (!bp_cluster_can_add_blocklet(c, &b->hash, length)) {
      e = bp_cluster_view_return_cluster(s->view, log, c);
      continue;
    }
    if (bp_cluster_get_blocklet_count(c) > 0) count_stat(s, log, BP_STAT_STORED_CLUSTER_NOT_EMPTY, 1);
    s->write.cluster = c;
    s->write.number = bp_cluster_get_number(c);
    return nullptr;
  }
  return e;
}

error_stack_t *reference(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, slot_t *slot, uint32_t k,
                         bp_cycle_lock_t *lock);

// The data into the write cluster, counted as the cluster's d references.
void add_data(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, bp_cluster_t *c, uint32_t flags) {
  const bool compressed = (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  bool added = false;
  if (compressed) {
    RS_ASSERT((b->flags & BP_PARSED_BLOCKLET_INCOMPRESSIBLE) == 0, "Compressed blocklet flagged as incompressible.");
    added = bp_cluster_add_compressed_blocklet(c, s->statistics, b->data, b->length, b->input_length,
                                               b->compressed_length, &b->hash, flags, s->d, log);
  } else {
    const bp_cluster_attempt_t *attempt = nullptr;
    const bool plain = (flags & (BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION | BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE)) != 0;
    if (s->run != nullptr && !plain) {
      attempt = bp_attempt_run_take(s->run, s->run_index, b->data, b->length);
      if (attempt == nullptr) s->run_compressed_here = true;
    }
    added = bp_cluster_add_blocklet_attempted(c, s->statistics, s->compressor, b->data, b->length, b->input_length,
                                              &b->hash, flags, s->d, log, attempt);
  }
  RS_ASSERT(added, "Couldn't add blocklet?");
}

// lock: held or not; an indexed hash takes it before any cluster is found,
// so that the entry is never made without it.
error_stack_t *write_new(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, bp_cycle_lock_t *lock, bool insert,
                         bool excluded, bool budget_limited, bool quiet) {
  error_stack_t *e = nullptr;
  if (!excluded && !bp_cycle_lock_is_locked(lock)) {
    e = lock_cycle(s, log, b->hash.bytes, lock);
    if (e != nullptr) return e;
    insert = false;  // an insert goes where a lookup under the lock left off
  }
  // A blocklet written for the budget must not end as a reference to the
  // cluster the budget kept it from.
  bool holds = false;
  e = find_room(s, log, b, s->options.check_data == 0 && !budget_limited, &holds);
  if (e == nullptr && holds) {
    uint32_t k = 0;
    bool matched = false, collision = false;
    const int64_t i = bp_cluster_find_blocklet_by_prefix(s->matched.cluster, bp_cycle_lock_prefix(b->hash.bytes));
    if (i >= 0) {
      k = static_cast<uint32_t>(i);
      e = bp_blocklet_matcher_compare_parsed(s->view, log, s->statistics, s->matched.cluster, &k, b,
                                             compare_wanted(s, b), &matched, &collision);
    }
    if (e == nullptr && matched) {
      if (!quiet) {
        const std::string hex = hex_of(b->hash.bytes, b->hash.width);
        BP_LOG(log, LOG_LEVEL_WARNING,
               "Cluster %u already contains the blocklet %s we are trying to add. Matching blocklet instead.",
               s->matched.number, hex.c_str());
      }
      e = reference(s, log, b, &s->matched, k, lock);
      unlock_cycle(s, log, lock);
      return e;
    }
    if (e == nullptr) e = give_back(s, log, &s->matched);
    if (e == nullptr) e = find_room(s, log, b, false, &holds);
  }
  if (e == nullptr && !excluded) {
    RS_ASSERT(bp_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    e = insert ? bp_index_insert_locked(s->index, log, lock, s->write.number, b->hash.bytes)
               : bp_index_add_entry_locked(s->index, log, lock, s->write.number, b->hash.bytes);
  }
  unlock_cycle(s, log, lock);
  if (e != nullptr) return e;
  uint32_t entry = BP_STORE_PARSED_ENTRY_WRITTEN;
  if (is_meta(b)) entry |= BP_STORE_PARSED_ENTRY_META_DATA;
  if (budget_limited) entry |= BP_STORE_PARSED_ENTRY_BUDGET;
  if ((b->flags & BP_PARSED_BLOCKLET_HOLE) != 0) entry |= BP_STORE_PARSED_ENTRY_HOLE;
  e = add_to_blob(s, log, b, s->write.number, b->length, entry);
  if (e != nullptr) return e;
  if (budget_limited) s->budget_limited = true;
  add_data(s, log, b, s->write.cluster, cluster_flag_word(s, b, excluded, budget_limited));
  note_cluster(s, s->write.number);
  count_input(s, log, is_meta(b), b->input_length);
  if (budget_limited) {
    count_stat(s, log, BP_STAT_BUDGET_LIMITED_BLOCKLETS, 1);
    count_stat(s, log, BP_STAT_BUDGET_LIMITED_BYTES, static_cast<int64_t>(b->input_length));
  }
  return nullptr;
}

// ---- Referencing.

error_stack_t *read_blocklet(store_t *s, log_t *log, bp_cluster_t *c, uint32_t k, std::vector<uint8_t> *data) {
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(c, k, &info);
  error_stack_t *e = bp_cluster_view_load_body(s->view, log, c);
  if (e != nullptr) return e;
  data->resize(std::max<uint32_t>(info.data_length, 1));
  bp_cluster_context_t *context = bp_cluster_context_create(s->settings, s->vuridodid->states);
  uint32_t got = 0;
  e = bp_cluster_verify_blocklet(c, log, context, k, data->data(), data->size(), &got);
  bp_cluster_context_destroy(context);
  data->resize(got);
  return e;
}

// A second copy of a much-referenced blocklet, in a new cluster, flagged as
// a duplicate: matching passes it over (the original keeps taking the
// references) and repair finds it through the index, which names both.
// The index changes under the hash's cycle lock (held by the caller, or
// taken here once no cluster is held).
error_stack_t *duplicate_copy(store_t *s, log_t *log, slot_t *slot, uint32_t k, bp_cycle_lock_t *lock) {
  bp_cluster_t *c = slot->cluster;
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(c, k, &info);
  bp_cluster_set_blocklet_flags(c, k, BP_CLUSTER_BLOCKLET_DUPLICATED, true);
  std::vector<uint8_t> data;
  error_stack_t *e = read_blocklet(s, log, c, k, &data);
  if (e == nullptr) e = flush_current(s, log);
  if (e != nullptr) return e;
  const bool meta = (info.flags & BP_CLUSTER_BLOCKLET_META_DATA) != 0;
  bp_cluster_t *fresh = nullptr;
  bool matched = false;
  e = bp_cluster_view_allocate_cluster(s->view, log, &info.hash, false, &fresh, &matched);
  if (e != nullptr) return e;
  RS_ASSERT(!matched, "Shouldn't match a full hash.");
  const uint32_t flags = BP_CLUSTER_BLOCKLET_DUPLICATE | (meta ? uint32_t{BP_CLUSTER_BLOCKLET_META_DATA} : 0u);
  const bool added = bp_cluster_add_blocklet(fresh, s->statistics, s->compressor, data.data(), data.size(),
                                             info.input_length, &info.hash, flags, 0, log);
  RS_ASSERT(added, "Couldn't add blocklet?");
  // The new cluster is the write cluster: it has room for more.
  s->write.cluster = fresh;
  s->write.number = bp_cluster_get_number(fresh);
  const bool had_lock = bp_cycle_lock_is_locked(lock);
  if (!had_lock) e = lock_cycle(s, log, info.hash.bytes, lock);
  if (e == nullptr) e = bp_index_add_entry_locked(s->index, log, lock, s->write.number, info.hash.bytes);
  if (!had_lock) unlock_cycle(s, log, lock);
  if (e != nullptr) return e;
  note_cluster(s, s->write.number);
  count_stat(s, log, BP_STAT_DUPLICATE_BLOCKLETS, 1);
  count_stat(s, log, BP_STAT_DUPLICATE_BYTES, info.data_length);
  if (meta) {
    count_stat(s, log, BP_STAT_FILTERED_BLOCKLETS, 1);
    count_stat(s, log, BP_STAT_FILTERED_BYTES, info.data_length);
  }
  return nullptr;
}

// Blocklet k of the slot's cluster holds b: the BLOB references it.
error_stack_t *reference(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, slot_t *slot, uint32_t k,
                         bp_cycle_lock_t *lock) {
  bp_cluster_t *c = slot->cluster;
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(c, k, &info);
  RS_ASSERT(info.hash.width == b->hash.width, "Hash width conflict.");
  RS_ASSERT(memcmp(info.hash.bytes, b->hash.bytes, b->hash.width) == 0, "Passed incorrect cluster/record.");
  const uint32_t number = slot->number;
  uint32_t entry = 0;
  if ((b->flags & BP_PARSED_BLOCKLET_HOLE) != 0) entry |= BP_STORE_PARSED_ENTRY_HOLE;
  if (is_meta(b)) entry |= BP_STORE_PARSED_ENTRY_META_DATA;
  error_stack_t *e = add_to_blob(s, log, b, number, info.data_length, entry);
  if (e != nullptr) return e;
  uint32_t count = info.reference_count;
  if (s->reference_counting) count = bp_cluster_increment_reference_count(s->statistics, log, c, k, s->d);
  count_input(s, log, (info.flags & BP_CLUSTER_BLOCKLET_META_DATA) != 0, info.input_length);
  // The slot becomes the last matched cluster.
  if (slot != &s->matched) {
    if (s->matched.cluster != c) e = give_back(s, log, &s->matched);
    s->matched = *slot;
    if (e != nullptr) return e;
  }
  note_cluster(s, number);
  if (s->reference_counting && s->duplicate_threshold > 0 && count >= s->duplicate_threshold &&
      (info.flags & (BP_CLUSTER_BLOCKLET_DUPLICATED | BP_CLUSTER_BLOCKLET_DAMAGED)) == 0)
    return duplicate_copy(s, log, &s->matched, k, lock);
  return nullptr;
}

// ---- Matching.

// In the current cluster, with or without the data; a match the budget
// refuses makes the blocklet budget limited.
error_stack_t *match_current(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, bool with_data, bool *matched,
                             bool *budget_limited) {
  *matched = false;
  slot_t *slot = current_slot(s);
  if (slot == nullptr) return nullptr;
  const int64_t i = bp_cluster_find_blocklet_by_prefix(slot->cluster, bp_cycle_lock_prefix(b->hash.bytes));
  if (i < 0) return nullptr;
  uint32_t k = static_cast<uint32_t>(i);
  bool collision = false;
  error_stack_t *e = nullptr;
  if (with_data) {
    e = bp_blocklet_matcher_compare_parsed(s->view, log, s->statistics, slot->cluster, &k, b, compare_wanted(s, b),
                                           matched, &collision);
  } else {
    *matched = bp_blocklet_matcher_check_blocklet(log, s->statistics, slot->cluster, k, &b->hash, b->length,
                                                  width_of(s), BP_BLOCKLET_MATCHER_COPY_NONE, false, &collision);
  }
  if (e != nullptr || !*matched) return e;
  if (!bp_blob_budget_contains_cluster(s->budget, slot->number)) {
    BP_LOG(log, LOG_LEVEL_DEBUG, "BLOB budget denied a write to a checked out cluster.");
    count_stat(s, log, BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
    *matched = false;
    *budget_limited = true;
    return nullptr;
  }
  RS_ASSERT(!*budget_limited, "Can't match and be budget limited.");
  bp_cycle_lock_t none{};
  return reference(s, log, b, slot, k, &none);
}

// The matcher's lookups with data. Each starts from the current cluster.
enum lookup_t { INDEX, VIEW, INDEX_ON_DISK };

// *denied: a candidate could not be checked out under a budget.
error_stack_t *lookup_data(store_t *s, log_t *log, lookup_t kind, const bp_parsed_blocklet_t *b,
                           bp_cycle_lock_t *lock, uint32_t *state, bool *found, bool *collision, bool *denied) {
  bp_cluster_t *held = nullptr;
  error_stack_t *e = keep_current_only(s, log, &held);
  if (e != nullptr) return e;
  bp_cluster_t *in = held;
  uint32_t k = BP_BLOCKLET_MATCHER_NO_BLOCKLET;
  bool unavailable = false;
  const bool compare = compare_wanted(s, b);
  *found = false;
  if (kind == INDEX) {
    e = bp_blocklet_matcher_match_index_data(s->vuridodid, s->view, log, s->budget, b, compare, lock, state, &held,
                                             &k, collision, &unavailable);
    *found = e == nullptr && *state == BP_BLOCKLET_MATCHER_FOUND;
  } else if (kind == VIEW) {
    e = bp_blocklet_matcher_match_view_data(s->vuridodid, s->view, log, s->budget, &s->candidates, b, compare, found,
                                            &held, &k, collision, &unavailable);
  } else {
    e = bp_blocklet_matcher_match_index_data_budgeted(s->vuridodid, s->view, log, s->budget, b, compare, lock, found,
                                                      &held, &k, collision, &unavailable);
  }
  *found = *found && e == nullptr;
  if (unavailable && s->options.use_blob_budget != 0) *denied = true;
  e = es_merge(e, after_match(s, log, in, held, *found));
  if (e == nullptr && *found) e = reference(s, log, b, &s->matched, k, lock);
  return e;
}

// By hash and length: view then index.
error_stack_t *lookup_hash(store_t *s, log_t *log, bool view, const bp_parsed_blocklet_t *b, bp_cycle_lock_t *lock,
                           bool *found, bool *collision, bool do_reference) {
  bp_cluster_t *held = nullptr;
  error_stack_t *e = keep_current_only(s, log, &held);
  if (e != nullptr) return e;
  bp_cluster_t *in = held;
  uint32_t k = BP_BLOCKLET_MATCHER_NO_BLOCKLET;
  *found = false;
  if (view) {
    e = bp_blocklet_matcher_match_view(s->vuridodid, s->view, log, s->budget, &s->candidates, &b->hash, b->length,
                                       false, found, &held, &k, collision);
  } else {
    e = bp_blocklet_matcher_match_index(s->vuridodid, s->view, log, nullptr, &b->hash, b->length, false, lock, &held,
                                        &k, collision);
    *found = k != BP_BLOCKLET_MATCHER_NO_BLOCKLET;
  }
  *found = *found && e == nullptr;
  e = es_merge(e, after_match(s, log, in, held, *found));
  if (e == nullptr && *found && do_reference) e = reference(s, log, b, &s->matched, k, lock);
  return e;
}

// ---- Progress, failure.

error_stack_t *progress_check(store_t *s, log_t *log, uint64_t length) {
  if (ms_hard_terminating()) {
    error_stack_t *e = flush_current(s, log);
    if (e == nullptr) e = bp_cluster_view_flush(s->view, log);
    if (e == nullptr) {
      bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_CANCELLED, true);
      bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_PARTIAL, false);
      e = bp_blob_save(s->blob, log);
    }
    es_free(e);
    s->finished = true;
    return bp_check_hard_terminate(10017, log, "B78A38F3");
  }
  // A chunk the next blocklet writes out lists blocklets whose references
  // must be on disk first: a stop then leaves a Partial record whose
  // references the recovery takes back.
  if (bp_blob_chunk_full(s->blob)) {
    error_stack_t *e = flush_current(s, log);
    if (e == nullptr) e = bp_cluster_view_flush(s->view, log);
    if (e != nullptr) return e;
  }
  if (s->progress < kProgressBytes) {
    s->progress += length;
    return nullptr;
  }
  s->progress = length;
  if (ms_soft_terminating()) {
    error_stack_t *e = es_new(10017, "Internal reference #1FD3315D.");
    es_add(e, "Soft terminating, operation cancelled.");
    return e;
  }
  return bp_vuridodid_check_disk_limit(s->vuridodid);
}

bool cancels_blob(int32_t code) {
  switch (code) {
    case 6: case 11: case 16: case 10013: case 10014: case 10015: case 10016: case 10017:
      return true;
    default:
      return false;
  }
}

error_stack_t *cancel_blob(store_t *s, log_t *log);

void rollback(store_t *s, log_t *log, const error_stack_t *error) {
  RS_ASSERT(error != nullptr, "Rollback should only be called in error.");
  if (s->finished) return;
  if (cancels_blob(es_get_code(error))) es_free(cancel_blob(s, log));
}

// A failing store call: noted, rolled back, and the store is in error.
error_stack_t *failed(store_t *s, log_t *log, error_stack_t *e) {
  if (e == nullptr) return nullptr;
  es_add(e, "Error storing BLOB.");
  rollback(s, log, e);
  s->error_state = true;
  return e;
}

// ---- Store calls.

error_stack_t *store_with_data(store_t *s, log_t *log, const bp_parsed_blocklet_t *given, bool known_new) {
  usable(s);
  error_stack_t *e = progress_check(s, log, given->length);
  if (e != nullptr) return e;
  if (as_pattern(s, given)) return store_pattern(s, log, given);
  bp_parsed_blocklet_t b = *given;
  const bool excluded = bp_index_is_excluded_hash(s->index, b.hash.bytes);
  e = give_back(s, log, &s->presence);
  if (e != nullptr) return e;
  if (is_meta(&b)) s->meta_seen = true;
  bool matched = false, limited = false;
  e = match_current(s, log, &b, true, &matched, &limited);
  if (e != nullptr || matched) return e;
  bp_cycle_lock_t lock{};
  if (s->options.skip_deduplication != 0) return write_new(s, log, &b, &lock, false, true, limited, true);
  bool collision = false, found = false, denied = false;
  if (!limited) {
    if (known_new && excluded) {
      e = lookup_data(s, log, VIEW, &b, &lock, nullptr, &found, &collision, &denied);
    } else {
      e = lock_cycle(s, log, b.hash.bytes, &lock);
      uint32_t state = BP_BLOCKLET_MATCHER_ABSENT;
      if (e == nullptr) e = lookup_data(s, log, INDEX, &b, &lock, &state, &found, &collision, &denied);
      RS_ASSERT(e != nullptr || state <= BP_BLOCKLET_MATCHER_UNKNOWN, "Unknown index return code.");
      if (e == nullptr && !found && !known_new) {
        bool view_collision = false;
        e = lookup_data(s, log, VIEW, &b, &lock, nullptr, &found, &view_collision, &denied);
        collision = collision || view_collision;
        if (e == nullptr && !found && state == BP_BLOCKLET_MATCHER_UNKNOWN) {
          if (bp_blob_budget_allowed(s->budget, BP_BLOB_BUDGET_CLUSTER_HEADER_READS)) {
            bool disk_collision = false;
            e = lookup_data(s, log, INDEX_ON_DISK, &b, &lock, nullptr, &found, &disk_collision, &denied);
            collision = collision || disk_collision;
          } else {
            count_stat(s, log, BP_STAT_BUDGET_DENIED_INDEX_LOOKUP, 1);
            limited = true;
          }
        }
      }
    }
  }
  // A match the budget kept out makes the new copy budget limited too.
  if (denied) limited = true;
  if (e == nullptr && !found) {
    if (collision) b.flags |= BP_PARSED_BLOCKLET_COLLIDED;
    const bool insert = bp_cycle_lock_is_locked(&lock) && !known_new;
    e = write_new(s, log, &b, &lock, insert, excluded, limited, false);
  }
  unlock_cycle(s, log, &lock);
  return e;
}

error_stack_t *check_sequence(const bp_parsed_blocklet_t *blocklets, uint64_t count, uint64_t element_size) {
  RS_ASSERT(blocklets != nullptr && count > 0, "Empty blocklet array passed in.");
  RS_ASSERT(element_size == sizeof(bp_parsed_blocklet_t), "Invalid blocklet array size.");
  return nullptr;
}

// ---- Finish and cancel.

// Clusters, view and the allocated numbers; the first error is kept.
error_stack_t *finishing_flush(store_t *s, log_t *log) {
  error_stack_t *e = flush_current(s, log);
  e = es_merge(e, bp_cluster_view_flush(s->view, log));
  e = es_merge(e, bp_cluster_view_release_allocated(s->view, log));
  return e;
}

// Every reference the BLOB's blocklets added is taken back.
error_stack_t *drop_references(store_t *s, log_t *log) {
  if (!s->reference_counting) return nullptr;
  const uint64_t n = bp_blob_get_blocklet_count(s->blob);
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(s->blob);
  error_stack_t *e = nullptr;
  const std::vector<uint8_t> zero(width_of(s), 0);
  bp_blocklet_hash_t hash;
  bp_blocklet_hash_init(&hash, zero.data(), zero.size());
  for (uint64_t i = 0; i < n && e == nullptr; i++) {
    e = bp_blob_get_blocklet(s->blob, i, log, entry);
    if (e != nullptr) break;
    const uint32_t number = bp_blob_blocklet_get_cluster(entry);
    if (number == 0 || bp_blob_blocklet_has_flag(entry, BP_STORE_PARSED_ENTRY_PATTERN)) continue;
    bp_blob_blocklet_get_hash(entry, hash.bytes, hash.width);
    bp_cluster_t *c = nullptr;
    e = bp_cluster_view_check_out(s->view, log, number, 0, &c);
    if (e != nullptr) break;
    const int64_t k = bp_cluster_find_blocklet(c, &hash);
    if (k >= 0) bp_cluster_decrement_reference_count(log, c, s->statistics, static_cast<uint32_t>(k), s->d, nullptr);
    e = bp_cluster_view_check_in(s->view, log, c);
  }
  bp_blob_blocklet_destroy(entry);
  return e;
}

error_stack_t *cancel_blob(store_t *s, log_t *log) {
  error_stack_t *e = flush_current(s, log);
  e = es_merge(e, bp_cluster_view_flush(s->view, log));
  e = es_merge(e, bp_cluster_cache_flush_queue(bp_cluster_view_get_cache(s->view), log));
  if (e != nullptr && es_get_code(e) != 10014) return e;
  es_free(e);
  e = drop_references(s, log);
  e = es_merge(e, bp_blob_delete(s->blob, log));
  e = es_merge(e, bp_cluster_view_flush(s->view, log));
  e = es_merge(e, bp_cluster_view_release_allocated(s->view, log));
  s->finished = true;
  return e;
}

}  // namespace

// ---- Life.

void bp_store_parsed_check(const bp_store_parsed_t *s) {
  RS_ASSERT(s != nullptr, "NULL.");
  RS_ASSERT(s->magic1 == BP_STORE_PARSED_MAGIC1, "Mag1.");
  RS_ASSERT(s->magic2 == BP_STORE_PARSED_MAGIC2, "Mag2.");
}

error_stack_t *bp_store_parsed_create(bp_transaction_t *t, const bp_store_options_t *options, log_t *log,
                                      bp_store_parsed_t **out) {
  *out = nullptr;
  error_stack_t *e = bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_WRITE, BP_ACCESS_KIND_ORDINARY,
                                                    BP_TRANSACTION_WAIT);
  if (e != nullptr) return e;
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  bp_statistics_add(v->statistics, log, BP_STAT_OP_STORE_BLOB_COUNT, 1);
  e = bp_vuridodid_check_disk_limit(v);
  bp_blob_t *blob = nullptr;
  if (e == nullptr) e = bp_blob_tree_create_blob(v->blob_tree, log, v->hash_width, true, &blob);
  if (e != nullptr) {
    bp_transaction_finish_operation(t);
    return e;
  }
  const uint32_t d = options->reference_count < 0 ? 0 : static_cast<uint32_t>(options->reference_count);
  bp_blob_set_reference_counts(blob, log, d, d);
  auto *s = new bp_store_parsed_t();
  s->magic1 = BP_STORE_PARSED_MAGIC1;
  s->transaction = t;
  s->vuridodid = v;
  s->view = bp_transaction_get_cluster_view(t);
  s->journal = bp_transaction_get_session_journal(t);
  s->settings = v->settings;
  s->statistics = v->statistics;
  s->index = v->index;
  s->compressor = compress_new(v->compression_function, 2);
  s->budget = options->use_blob_budget != 0 ? bp_blob_budget_create_from_settings(v->settings)
                                            : bp_blob_budget_create_unlimited();
  s->candidates.reserve(kCandidateCapacity);
  s->options = *options;
  s->d = d;
  s->deferred_compression = v->compression_function != 0 ? options->skip_compression : 0;
  s->complete_hash = bp_settings_get(v->settings, BP_SETTING_BLOB_STORES_FULL_HASH) == 1;
  s->reference_counting = bp_settings_get(v->settings, BP_SETTING_REFERENCE_COUNTING) == 1;
  s->duplicate_threshold = bp_settings_get(v->settings, BP_SETTING_DUPLICATE_THRESHOLD);
  s->write_ahead = std::min<uint64_t>(kWriteAheadBytes,
                                      static_cast<uint64_t>(bp_settings_get(v->settings, BP_SETTING_CLUSTER_BODY_SIZE)) / 4);
  s->lowest = s->highest = 0;
  s->blob = blob;
  s->offset = s->max = 0;
  s->meta_seen = s->budget_limited = s->error_state = s->finished = false;
  bp_operation_statistics_init(&s->statistics_record);
  s->statistics_record.valid = 1;
  s->progress = 0;
  s->run = nullptr;
  s->run_index = 0;
  s->run_compressed_here = false;
  s->magic2 = BP_STORE_PARSED_MAGIC2;
  *out = s;
  return nullptr;
}

void bp_store_parsed_destroy(bp_store_parsed_t *s, log_t *log) {
  bp_store_parsed_check(s);
  RS_ASSERT(s->finished || s->error_state, "Finish or cancel not called.");
  es_free(finishing_flush(s, log));
  if (s->blob != nullptr) bp_blob_destroy(s->blob);
  if (s->compressor != nullptr) compress_free(s->compressor);
  bp_blob_budget_destroy(s->budget);
  bp_transaction_t *t = s->transaction;
  s->magic1 = BP_STORE_PARSED_MAGIC1_DEAD;
  s->magic2 = BP_STORE_PARSED_MAGIC2_DEAD;
  delete s;
  bp_transaction_finish_operation(t);
}

bool bp_store_parsed_is_finished(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  return s->error_state || s->finished;
}

error_stack_t *bp_store_parsed_flush(bp_store_parsed_t *s, log_t *log) {
  bp_store_parsed_check(s);
  return flush_current(s, log);
}

// ---- Store calls.

error_stack_t *bp_store_parsed_data(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *b) {
  bp_store_parsed_check(s);
  return failed(s, log, store_with_data(s, log, b, false));
}

error_stack_t *bp_store_parsed_new(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *b) {
  bp_store_parsed_check(s);
  return failed(s, log, store_with_data(s, log, b, true));
}

namespace {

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

}  // namespace

error_stack_t *bp_store_parsed_data_run(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *blocklets,
                                        uint64_t count, uint64_t *stored) {
  bp_store_parsed_check(s);
  return data_run(s, blocklets, count, stored,
                  [s, log](const bp_parsed_blocklet_t *b) { return bp_store_parsed_data(s, log, b); });
}

namespace {

error_stack_t *store_hash(store_t *s, log_t *log, const bp_parsed_blocklet_t *b, uint32_t hint, bool *stored) {
  error_stack_t *e = progress_check(s, log, b->length);
  if (e != nullptr) return e;
  if (as_pattern(s, b)) {
    *stored = true;
    return store_pattern(s, log, b);
  }
  bool matched = false, limited = false;
  e = match_current(s, log, b, false, &matched, &limited);
  if (e != nullptr || matched) {
    *stored = matched;
    return e;
  }
  if (hint != 0 && !limited) {
    if (bp_blob_budget_contains_cluster(s->budget, hint)) {
      e = check_out_as_matched(s, log, hint);
      if (e != nullptr) return e;
      const int64_t i = bp_cluster_find_blocklet_by_prefix(s->matched.cluster, bp_cycle_lock_prefix(b->hash.bytes));
      bool collision = false;
      if (i >= 0 && bp_blocklet_matcher_check_blocklet(log, s->statistics, s->matched.cluster, static_cast<uint32_t>(i),
                                                       &b->hash, b->length, width_of(s),
                                                       BP_BLOCKLET_MATCHER_COPY_NONE, false, &collision)) {
        bp_cycle_lock_t none{};
        *stored = true;
        return reference(s, log, b, &s->matched, static_cast<uint32_t>(i), &none);
      }
    } else {
      count_stat(s, log, BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
      limited = true;
    }
  }
  if (limited) return nullptr;
  bool found = false, collision = false;
  bp_cycle_lock_t lock{};
  e = lookup_hash(s, log, true, b, &lock, &found, &collision, true);
  if (e == nullptr && !found) {
    e = lock_cycle(s, log, b->hash.bytes, &lock);
    if (e == nullptr) e = lookup_hash(s, log, false, b, &lock, &found, &collision, true);
  }
  unlock_cycle(s, log, &lock);
  *stored = e == nullptr && found;
  return e;
}

}  // namespace

error_stack_t *bp_store_parsed_hash(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *b, uint32_t hint,
                                    bool *stored) {
  bp_store_parsed_check(s);
  *stored = false;
  usable(s);
  RS_ASSERT(s->options.check_data == 0, "I can't check data without the data!");
  RS_ASSERT((b->flags & BP_PARSED_BLOCKLET_COLLIDED) == 0, "Cannot hash-match collided blocklets.");
  RS_ASSERT(!has_data(b) || is_pattern(b), "Call bp_store_parsed_data() instead.");
  error_stack_t *e = store_hash(s, log, b, hint, stored);
  if (e != nullptr) *stored = false;
  return failed(s, log, e);
}

error_stack_t *bp_store_parsed_at_cluster(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *b,
                                          uint32_t cluster, bool allow_corrupt, bool *corrupt) {
  bp_store_parsed_check(s);
  usable(s);
  *corrupt = false;
  if (is_meta(b)) s->meta_seen = true;
  error_stack_t *e = progress_check(s, log, b->length);
  if (e == nullptr && as_pattern(s, b)) return failed(s, log, store_pattern(s, log, b));
  if (e == nullptr) e = check_out_as_matched(s, log, cluster);
  if (e != nullptr) return failed(s, log, e);
  const int64_t k = bp_cluster_find_blocklet(s->matched.cluster, &b->hash);
  if (k < 0) return nullptr;
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(s->matched.cluster, static_cast<uint32_t>(k), &info);
  if ((info.flags & BP_CLUSTER_BLOCKLET_DAMAGED) != 0) {
    if (!allow_corrupt) {
      e = es_new(6, "Internal reference #0F24591C");
      es_add(e, "BLOB or blocklet data is missing or corrupt.");
      return e;
    }
    *corrupt = true;
    bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  }
  bp_cycle_lock_t none{};
  return failed(s, log, reference(s, log, b, &s->matched, static_cast<uint32_t>(k), &none));
}

error_stack_t *bp_store_parsed_sequence_new(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *blocklets,
                                            uint64_t count, uint64_t element_size) {
  check_sequence(blocklets, count, element_size);
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; i < count && e == nullptr; i++) e = bp_store_parsed_new(s, log, &blocklets[i]);
  return e;
}

error_stack_t *bp_store_parsed_sequence_data(bp_store_parsed_t *s, log_t *log,
                                             const bp_parsed_blocklet_t *blocklets, uint64_t count,
                                             uint64_t element_size) {
  check_sequence(blocklets, count, element_size);
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; i < count && e == nullptr; i++) e = bp_store_parsed_data(s, log, &blocklets[i]);
  return e;
}

error_stack_t *bp_store_parsed_presence(bp_store_parsed_t *s, log_t *log, const bp_parsed_blocklet_t *b,
                                        bool *present, uint32_t *cluster) {
  bp_store_parsed_check(s);
  *present = false;
  if (cluster != nullptr) *cluster = 0;
  RS_ASSERT(!s->error_state, "Attempt to continue on error.");
  RS_ASSERT(!s->finished, "The BLOB has already been stored/cancelled.");
  RS_ASSERT(s->options.check_data == 0, "I can't check data without the data!");
  RS_ASSERT((b->flags & BP_PARSED_BLOCKLET_COLLIDED) == 0, "Cannot hash-match collided blocklets.");
  if (as_pattern(s, b)) {
    *present = true;
    return nullptr;
  }
  error_stack_t *e = nullptr;
  bool collision = false;
  // The last presence hit first.
  if (s->presence.number != 0) {
    if (s->presence.cluster == nullptr) {
      e = flush_current(s, log);
      if (e == nullptr)
        e = bp_cluster_view_check_out(s->view, log, s->presence.number, 0, &s->presence.cluster);
    }
    if (e == nullptr) {
      const int64_t i = bp_cluster_find_blocklet_by_prefix(s->presence.cluster, bp_cycle_lock_prefix(b->hash.bytes));
      *present = i >= 0 && bp_blocklet_matcher_check_blocklet(log, s->statistics, s->presence.cluster,
                                                              static_cast<uint32_t>(i), &b->hash, b->length,
                                                              width_of(s), BP_BLOCKLET_MATCHER_COPY_NONE, false,
                                                              &collision);
    }
  }
  bp_cycle_lock_t lock{};
  if (e == nullptr && !*present && !collision) {
    e = lookup_hash(s, log, true, b, &lock, present, &collision, false);
    if (e == nullptr && !*present && !collision) {
      e = lock_cycle(s, log, b->hash.bytes, &lock);
      if (e == nullptr) e = lookup_hash(s, log, false, b, &lock, present, &collision, false);
    }
    if (e == nullptr && *present) {
      // The hit is the presence cluster now, not a match of this BLOB.
      bp_cluster_t *c = s->matched.cluster;
      s->matched.cluster = nullptr;
      if (s->presence.cluster != c) e = give_back(s, log, &s->presence);
      s->presence.cluster = c;
      s->presence.number = bp_cluster_get_number(c);
    }
  }
  unlock_cycle(s, log, &lock);
  if (collision) *present = false;
  if (e == nullptr && *present && cluster != nullptr) *cluster = s->presence.number;
  if (e != nullptr) {
    *present = false;
    es_add(e, "Error storing BLOB.");
    s->error_state = true;
  }
  return e;
}

error_stack_t *bp_store_parsed_finish(bp_store_parsed_t *s, log_t *log, const uint8_t *tag) {
  bp_store_parsed_check(s);
  usable(s);
  uint64_t hole = 0, hole_length = 0;
  RS_ASSERT(!bp_blob_map_lookup(s->blob, 0, &hole, &hole_length), "Cannot store a BLOB with holes.");
  const std::string hex = hex_of(tag, bp_blob_get_tag_width(s->blob));
  error_stack_t *e = finishing_flush(s, log);
  if (e != nullptr) {
    rollback(s, log, e);
    s->finished = true;
    es_add(e, "Error storing BLOB %s.", hex.c_str());
    return e;
  }
  bp_blob_t *b = s->blob;
  if (s->meta_seen) bp_blob_set_flag(b, log, BP_BLOB_FLAG_FILTERED, true);
  if (s->options.unfiltered != 0) bp_blob_set_flag(b, log, BP_BLOB_FLAG_SKIPPED_FILTER, true);
  if (s->budget_limited) bp_blob_set_flag(b, log, BP_BLOB_FLAG_BUDGET_LIMITED, true);
  bp_blob_set_cluster_counts(b, log, static_cast<uint32_t>(bp_blob_budget_cluster_count(s->budget)), s->lowest,
                             s->highest);
  if (bp_blob_has_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT))
    BP_LOG(log, LOG_LEVEL_WARNING, "Storing corrupt BLOB %s.", hex.c_str());
  const uint64_t length = s->max;
  const uint64_t nonlinear = bp_blob_get_nonlinear_count(b);
  bp_blob_tag_t t;
  bp_blob_tag_init(&t, tag, bp_blob_get_tag_width(b));
  e = bp_session_journal_open_blob(s->journal, log, &t);
  // Written Partial under the zero tag, locked, then given its tag: in one
  // commit of the sub-tree (its writes flushed once, at the end), which
  // reaches disk before the journal records the BLOB closed. The opening
  // is closed whatever fails, or the transaction could not end.
  if (e == nullptr) {
    bp_blob_bplus_tree_defer_start();
    e = bp_blob_save(b, log);
    if (e == nullptr) e = bp_blob_lock(b, log, BP_BLOB_LOCK_WRITE);
    if (e == nullptr) {
      bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
      bp_blob_set_tag(b, tag);
      e = bp_blob_tree_store_blob(s->vuridodid->blob_tree, s->view, s->options.check_data != 0, b, 0, log);
    }
    e = es_merge(e, bp_blob_bplus_tree_defer_finish(log));
    e = es_merge(e, bp_session_journal_close_blob(s->journal, log, &t));
  }
  bp_blob_tag_finalise(&t);
  bp_blob_destroy(b);
  s->blob = nullptr;
  s->finished = true;
  if (e != nullptr) {
    es_add(e, "Error storing BLOB %s.", hex.c_str());
    return e;
  }
  count_stat(s, log, BP_STAT_INPUT_BLOBS, s->d);
  if (s->meta_seen) count_stat(s, log, BP_STAT_FILTERED_BLOBS, s->d);
  count_stat(s, log, BP_STAT_BUDGET_LIMITED_BLOBS, s->budget_limited ? 1 : 0);
  count_stat(s, log, BP_STAT_BLOB_SIZE + bp_statistics_size_band(length), s->d);
  count_stat(s, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, static_cast<int64_t>(length * s->d));
  count_stat(s, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, static_cast<int64_t>(nonlinear * s->d));
  return nullptr;
}

error_stack_t *bp_store_parsed_cancel(bp_store_parsed_t *s, log_t *log) {
  bp_store_parsed_check(s);
  if (s->finished) return nullptr;
  return cancel_blob(s, log);
}

// ---- Accessors.

uint64_t bp_store_parsed_get_offset(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  usable(s);
  return s->offset;
}

void bp_store_parsed_set_offset(bp_store_parsed_t *s, uint64_t offset) {
  bp_store_parsed_check(s);
  usable(s);
  s->offset = offset;
}

uint64_t bp_store_parsed_get_max(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  return s->max;
}

bp_blob_t *bp_store_parsed_get_blob(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  return s->blob;
}

uint64_t bp_store_parsed_get_blocklet_count(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  return s->blob == nullptr ? 0 : bp_blob_get_blocklet_count(s->blob);
}

uint32_t bp_store_parsed_get_flags(const bp_store_parsed_t *s) {
  bp_store_parsed_check(s);
  return s->blob == nullptr ? 0 : bp_blob_get_flags(s->blob);
}

void bp_store_parsed_set_flag(bp_store_parsed_t *s, log_t *log, uint32_t flag, bool value) {
  bp_store_parsed_check(s);
  bp_blob_set_flag(s->blob, log, flag, value);
}

bool bp_store_parsed_map_lookup(bp_store_parsed_t *s, uint64_t offset, uint64_t *hole_offset,
                                uint64_t *hole_length) {
  bp_store_parsed_check(s);
  return bp_blob_map_lookup(s->blob, offset, hole_offset, hole_length);
}

error_stack_t *bp_store_parsed_find_at_offset(bp_store_parsed_t *s, log_t *log, uint64_t offset, uint64_t length,
                                              bool *found, bool *more, bp_blob_blocklet_t *entry) {
  bp_store_parsed_check(s);
  (void)length;
  *found = false;
  error_stack_t *e = bp_blob_find_blocklet_at_offset(s->blob, offset, 1, log, more, entry);
  if (e != nullptr) return e;
  *found = !bp_blob_blocklet_is_empty(entry);
  RS_ASSERT(!*found || bp_blob_blocklet_get_offset(entry) == offset, "Blocklet does not start at given offset.");
  return nullptr;
}

void bp_store_parsed_get_counts(const bp_store_parsed_t *s, bp_operation_statistics_t *out) {
  bp_store_parsed_check(s);
  bp_operation_statistics_copy(out, &s->statistics_record);
}

void bp_store_parsed_get_operation_statistics(const bp_store_parsed_t *s, bp_operation_statistics_t *out) {
  bp_store_parsed_check(s);
  bp_operation_statistics_init(out);
  if (bp_states_get(s->vuridodid->states, BP_STATES_RCVOL_PHASE) == kRcvolPhase) bp_store_parsed_get_counts(s, out);
}

// ---- References by tag.

namespace {

error_stack_t *corrupt_error(const char *reference) {
  error_stack_t *e = es_new(6, "Internal reference #%s", reference);
  es_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

// Every blocklet in a cluster the table flags corrupt must still be there,
// undamaged.
error_stack_t *check_corrupt_clusters(bp_vuridodid_t *v, bp_cluster_view_t *view, log_t *log, bp_blob_t *blob) {
  const uint64_t n = bp_blob_get_blocklet_count(blob);
  bp_blob_blocklet_t *entry = bp_blob_new_blocklet(blob);
  const std::vector<uint8_t> zero(v->hash_width, 0);
  bp_blocklet_hash_t hash;
  bp_blocklet_hash_init(&hash, zero.data(), zero.size());
  error_stack_t *e = nullptr;
  for (uint64_t i = 0; i < n && e == nullptr; i++) {
    e = bp_blob_get_blocklet(blob, i, log, entry);
    if (e != nullptr) break;
    const uint32_t number = bp_blob_blocklet_get_cluster(entry);
    if (number == 0) continue;
    bool flagged = false;
    e = bp_cluster_view_get_table_flag(view, log, number, BP_CLUSTER_FLAGS_CORRUPT, false, &flagged);
    if (e != nullptr || !flagged) continue;
    bp_blob_blocklet_get_hash(entry, hash.bytes, hash.width);
    bp_cluster_t *c = nullptr;
    e = bp_cluster_view_check_out(view, log, number, 0, &c);
    if (e != nullptr) break;
    const int64_t k = bp_cluster_find_blocklet(c, &hash);
    if (k < 0) {
      e = corrupt_error("AC9D7630");
    } else if (bp_cluster_blocklets_has_flag(bp_cluster_get_blocklets(c), static_cast<uint32_t>(k),
                                             BP_CLUSTER_BLOCKLET_DAMAGED)) {
      e = corrupt_error("73338910");
    }
    e = es_merge(e, bp_cluster_view_check_in(view, log, c));
  }
  bp_blob_blocklet_destroy(entry);
  return e;
}

error_stack_t *add_tag_references(bp_transaction_t *t, log_t *log, const uint8_t *tag, uint32_t count,
                                  bool skip_check, bool log_increment, bool save_option,
                                  bp_operation_statistics_t *record, const std::string &hex) {
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  bp_statistics_t *st = v->statistics;
  bp_statistics_add(st, log, BP_STAT_OP_STORE_BLOB_COUNT, 1);
  bool unavailable = false;
  bp_blob_t *blob = nullptr;
  error_stack_t *e =
      bp_blob_tree_open_blob(v->blob_tree, tag, BP_BLOB_LOCK_WRITE, true, 0, log, &unavailable, &blob);
  if (e != nullptr) return e;
  const bool corrupt = blob != nullptr && bp_blob_has_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
  if (blob == nullptr || bp_blob_get_reference_count(blob) == 0 || bp_blob_has_flag(blob, BP_BLOB_FLAG_CANCELLED) ||
      bp_blob_has_flag(blob, BP_BLOB_FLAG_PARTIAL) || (corrupt && !skip_check)) {
    if (corrupt && !skip_check) {
      e = es_new(6, "Internal reference #87DD6CA0.");
      es_add(e, "BLOB or blocklet data is missing or corrupt.");
    } else {
      e = es_new(5, "Internal reference #5D9BE981.");
      es_add(e, "BLOB %s is not in the vuridodid.", hex.c_str());
    }
    if (blob != nullptr) bp_blob_destroy(blob);
    return e;
  }
  if (corrupt) BP_LOG(log, LOG_LEVEL_WARNING, "Incrementing reference count of corrupt BLOB %s.", hex.c_str());
  if (v->mode_flag != 0 && log_increment)
    BP_LOG(log, LOG_LEVEL_INFORMATION, "Incrementing %u BLOB %s.", count, hex.c_str());
  const uint64_t length = bp_blob_get_length(blob);
  if (count != 0) {
    if (record != nullptr) {
      record->input_bytes += length * count;
      record->valid = 1;
    }
    if (!skip_check) e = check_corrupt_clusters(v, bp_transaction_get_cluster_view(t), log, blob);
    if (e == nullptr) {
      // No cluster count changes here, so neither does the BLOB's blocklet
      // count: a delete takes back from the clusters what that count says.
      bp_blob_add_reference_counts(blob, log, count, 0);
      bp_statistics_add(st, log, BP_STAT_INPUT_BLOBS, count);
      bp_statistics_add(st, log, BP_STAT_INPUT_BLOCKLETS,
                        static_cast<int64_t>(count * bp_blob_get_blocklet_count(blob)));
      bp_statistics_add(st, log, BP_STAT_INPUT_BYTES, static_cast<int64_t>(count * length));
      if (bp_blob_has_flag(blob, BP_BLOB_FLAG_FILTERED)) bp_statistics_add(st, log, BP_STAT_FILTERED_BLOBS, count);
      bp_statistics_add(st, log, BP_STAT_FILTERED_BLOCKLETS,
                        static_cast<int64_t>(count * bp_blob_get_meta_data_count(blob)));
      bp_statistics_add(st, log, BP_STAT_FILTERED_BYTES,
                        static_cast<int64_t>(count * bp_blob_get_length_difference(blob)));
      if (bp_blob_has_flag(blob, BP_BLOB_FLAG_NEW_STATS)) {
        bp_statistics_add(st, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, static_cast<int64_t>(length * count));
        bp_statistics_add(st, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                          static_cast<int64_t>(bp_blob_get_nonlinear_count(blob) * count));
        bp_statistics_add(st, log, BP_STAT_BLOB_SIZE + bp_statistics_size_band(length), count);
      }
      e = bp_blob_update_header(blob, save_option, false, log);
    }
  }
  bp_blob_destroy(blob);
  return e;
}

}  // namespace

error_stack_t *bp_store_parsed_tag(bp_transaction_t *t, log_t *log, const uint8_t *tag, uint32_t count,
                                   bool skip_check, bool log_increment, bool save_option,
                                   bp_operation_statistics_t *record) {
  bp_vuridodid_t *v = bp_transaction_get_vuridodid(t);
  if (bp_settings_get(v->settings, BP_SETTING_BLOB_TAG) == 2)
    return es_new(ES_CODE_NOT_SUPPORTED, "This operation is not supported for Vuridodids using BLOB sequence tags.");
  error_stack_t *e = bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_WRITE, BP_ACCESS_KIND_ORDINARY,
                                                    BP_TRANSACTION_WAIT);
  if (e != nullptr) return e;
  const std::string hex = hex_of(tag, bp_blob_tree_tag_width(v->blob_tree));
  e = add_tag_references(t, log, tag, count, skip_check, log_increment, save_option, record, hex);
  bp_transaction_finish_operation(t);
  if (e != nullptr) es_add(e, "Error storing BLOB %s.", hex.c_str());
  return e;
}

// ---- The seam's parsed table. Its callers get errors where the store's own
// callers get assertions: the bytes come from peers.

namespace {

struct seam_store_t {
  bp_store_parsed_t *store;
  log_t *log;  // the seam passes none; a silent one of our own
  std::vector<uint8_t> plain;     // a compressed blocklet's bytes
  std::vector<uint8_t> sequence;  // the sequence tag, once made
};

seam_store_t *seam(void *p) { return static_cast<seam_store_t *>(p); }

error_stack_t *seam_usable(const bp_store_parsed_t *s) {
  if (s->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (s->finished) return es_new(ES_CODE_INTERNAL, "The file has already been stored/cancelled.");
  return nullptr;
}

error_stack_t *seam_check_blocklet(seam_store_t *p, const bp_parsed_blocklet_t *b, bp_parsed_blocklet_t *out);

// Whether a compressed block can go into the cluster as it came: a block
// the cluster's own compression could have written for the element (header
// version 2, the store's algorithm, a body checksum, the element's length,
// no longer than the data, which the validity rules already keep). Its
// content is not opened here: the receivers open and hash every compressed
// block before it is handed on; header and body checksum are checked.
// Outside 0 < d < tenure a compressed add counts its statistics otherwise
// than a plain add and the recount do, so those blocklets are opened.
bool storable_as_is(const bp_store_parsed_t *s, const bp_parsed_blocklet_t *b) {
  const uint32_t function = s->vuridodid->compression_function;
  if (function == COMPRESS_NONE || function == COMPRESS_NULL) return false;
  if (s->d == 0 || s->d >= bp_cluster_header_tenure_threshold(s->settings)) return false;
  if (b->compressed_length < COMPRESS_HEADER_SIZE || b->compressed_length > b->length) return false;
  compress_header_t h;
  compress_header_init(&h, 0, 0, 0);
  error_stack_t *e = compress_header_parse(&h, b->data, b->compressed_length, true);
  bool fits = e == nullptr && compress_header_get_version(&h) == 2 && compress_header_get_compressed(&h) &&
              compress_header_get_algorithm(&h) == function && compress_header_get_parameter(&h) == 0 &&
              h.has_body_checksum != 0 && compress_header_get_raw_length(&h) == b->length + 4 &&
              b->compressed_length == COMPRESS_HEADER_SIZE + uint64_t{compress_header_get_body_length(&h)};
  if (fits) {
    bool checked = false;
    e = compress_header_check_body(&h, b->data + COMPRESS_HEADER_SIZE, b->compressed_length - COMPRESS_HEADER_SIZE,
                                   &checked);
    fits = e == nullptr && checked;
  }
  es_free(e);
  compress_header_clear(&h);
  return fits;
}

// A blocklet the store can take: valid, of the store's hash width; a
// compressed one is stored as its block when the cluster could have
// written that block, else opened (it must give its length). A blocklet
// refused puts the store in its error state, as any failing store call.
error_stack_t *seam_blocklet(seam_store_t *p, const bp_parsed_blocklet_t *b, bp_parsed_blocklet_t *out) {
  error_stack_t *e = seam_usable(p->store);
  if (e != nullptr) return e;
  e = seam_check_blocklet(p, b, out);
  if (e != nullptr) {
    es_add(e, "Error storing BLOB.");
    p->store->error_state = true;
  }
  return e;
}

error_stack_t *seam_check_blocklet(seam_store_t *p, const bp_parsed_blocklet_t *b, bp_parsed_blocklet_t *out) {
  const bp_store_parsed_t *s = p->store;
  error_stack_t *e = nullptr;
  if (b->hash.width != s->vuridodid->hash_width)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet hash of %" PRIu64 " bytes; the store's are %" PRIu64 ".",
                  b->hash.width, s->vuridodid->hash_width);
  e = bp_parsed_blocklet_validate(b);
  if (e != nullptr) {
    es_set_code(e, ES_CODE_INVALID_ARGUMENT);
    return e;
  }
  if (b->length > 0xFFFFFFFFu || b->unfiltered_length > 0xFFFFFFFFu || b->input_length > 0xFFFFFFFFu)
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet too long.");
  *out = *b;
  if ((b->flags & BP_PARSED_BLOCKLET_COMPRESSED) == 0 || b->data == nullptr) return nullptr;
  if (storable_as_is(s, b)) return nullptr;
  p->plain.resize(b->length + 4);
  compress_t *d = compress_new_decompressor();
  uint64_t produced = 0;
  e = bp_decompress(nullptr, d, b->data, b->compressed_length, p->plain.data(), p->plain.size(), &produced);
  compress_free(d);
  if (e != nullptr) es_set_code(e, ES_CODE_CORRUPTION);
  if (e == nullptr && (produced != b->length + 4 || en_load_le32(p->plain.data()) != b->length))
    e = es_new(ES_CODE_CORRUPTION, "Blocklet length mismatch after decompression.");
  if (e != nullptr) return e;
  out->data = p->plain.data() + 4;
  out->compressed_length = 0;
  out->flags &= ~static_cast<uint32_t>(BP_PARSED_BLOCKLET_COMPRESSED);
  return nullptr;
}

error_stack_t *seam_create(void *session, const bp_store_options_t *options, void **out) {
  *out = nullptr;
  if (options->reference_count < 0)
    return es_new(ES_CODE_INVALID_ARGUMENT, "A negative reference count (%d).", options->reference_count);
  bp_store_parsed_t *s = nullptr;
  log_t *log = log_new(nullptr, nullptr, nullptr);
  error_stack_t *e = bp_store_parsed_create(static_cast<bp_transaction_t *>(session), options, log, &s);
  if (e != nullptr) {
    log_destroy(log);
    return e;
  }
  *out = new seam_store_t{s, log, {}, {}};
  return nullptr;
}

void seam_destroy(void *p) {
  seam_store_t *x = seam(p);
  // Nothing of an unfinished BLOB stays, failed or not.
  if (!x->store->finished) es_free(bp_store_parsed_cancel(x->store, x->log));
  bp_store_parsed_destroy(x->store, x->log);
  log_destroy(x->log);
  delete x;
}

bool seam_is_finished(void *p) { return bp_store_parsed_is_finished(seam(p)->store); }

void seam_statistics(void *p, bp_operation_statistics_t *out) { bp_store_parsed_get_counts(seam(p)->store, out); }

error_stack_t *seam_finish(void *p, const uint8_t *tag, uint32_t width) {
  bp_store_parsed_t *s = seam(p)->store;
  error_stack_t *e = seam_usable(s);
  if (e != nullptr) return e;
  const uint64_t want = bp_blob_tree_tag_width(s->vuridodid->blob_tree);
  if (width != want) {
    s->error_state = true;
    return es_new(ES_CODE_INVALID_ARGUMENT, "A tag of %u bytes; the store's are %" PRIu64 ".", width, want);
  }
  uint64_t hole = 0, length = 0;
  if (bp_blob_map_lookup(s->blob, 0, &hole, &length)) {
    s->error_state = true;
    return es_new(ES_CODE_INVALID_ARGUMENT, "Cannot store a BLOB with holes.");
  }
  return bp_store_parsed_finish(s, seam(p)->log, tag);
}

uint64_t seam_get_max(void *p) { return bp_store_parsed_get_max(seam(p)->store); }
uint64_t seam_get_offset(void *p) { return seam(p)->store->offset; }

error_stack_t *seam_set_offset(void *p, uint64_t offset) {
  bp_store_parsed_t *s = seam(p)->store;
  error_stack_t *e = seam_usable(s);
  if (e == nullptr && offset > (UINT64_C(1) << 62))
    e = es_new(ES_CODE_INVALID_ARGUMENT, "Offset %" PRIu64 " is too large.", offset);
  if (e == nullptr) bp_store_parsed_set_offset(s, offset);
  return e;
}

error_stack_t *seam_flush(void *p) { return bp_store_parsed_flush(seam(p)->store, seam(p)->log); }

error_stack_t *seam_sync(void *p) {
  bp_store_parsed_t *s = seam(p)->store;
  log_t *log = seam(p)->log;
  error_stack_t *e = bp_store_parsed_flush(s, log);
  if (e == nullptr) e = bp_cluster_view_flush(s->view, log);
  if (e == nullptr) e = bp_cluster_cache_flush_queue(bp_cluster_view_get_cache(s->view), log);
  return e;
}

error_stack_t *seam_store_data(void *p, const bp_parsed_blocklet_t *b) {
  bp_parsed_blocklet_t plain;
  error_stack_t *e = seam_blocklet(seam(p), b, &plain);
  if (e != nullptr) return e;
  return bp_store_parsed_data(seam(p)->store, seam(p)->log, &plain);
}

error_stack_t *seam_store_data_run(void *p, const bp_parsed_blocklet_t *blocklets, uint64_t count,
                                   uint64_t *stored) {
  return data_run(seam(p)->store, blocklets, count, stored,
                  [p](const bp_parsed_blocklet_t *b) { return seam_store_data(p, b); });
}

error_stack_t *seam_store_new(void *p, const bp_parsed_blocklet_t *b) {
  bp_parsed_blocklet_t plain;
  error_stack_t *e = seam_blocklet(seam(p), b, &plain);
  if (e != nullptr) return e;
  return bp_store_parsed_new(seam(p)->store, seam(p)->log, &plain);
}

error_stack_t *seam_store_hash(void *p, const bp_parsed_blocklet_t *b, uint32_t cluster, bool *stored) {
  *stored = false;
  bp_store_parsed_t *s = seam(p)->store;
  bp_parsed_blocklet_t plain;
  error_stack_t *e = seam_blocklet(seam(p), b, &plain);
  if (e != nullptr) return e;
  // With data at hand (or a pattern that needs none) it is simply stored.
  if (has_data(&plain) && !is_pattern(&plain)) {
    e = bp_store_parsed_data(s, seam(p)->log, &plain);
    *stored = e == nullptr;
    return e;
  }
  if (s->options.check_data != 0 || (plain.flags & BP_PARSED_BLOCKLET_COLLIDED) != 0) return nullptr;
  return bp_store_parsed_hash(s, seam(p)->log, &plain, cluster, stored);
}

error_stack_t *seam_presence(void *p, const bp_parsed_blocklet_t *b, bool *present, uint32_t *cluster) {
  *present = false;
  if (cluster != nullptr) *cluster = 0;
  bp_store_parsed_t *s = seam(p)->store;
  if (s->error_state) return es_new(ES_CODE_INTERNAL, "Attempt to continue on error.");
  if (s->finished) return es_new(ES_CODE_INTERNAL, "The BLOB has already been stored/cancelled.");
  if (b->hash.width != s->vuridodid->hash_width) {
    s->error_state = true;
    return es_new(ES_CODE_INVALID_ARGUMENT, "Blocklet hash of %" PRIu64 " bytes; the store's are %" PRIu64 ".",
                  b->hash.width, s->vuridodid->hash_width);
  }
  if (s->options.check_data != 0 || (b->flags & BP_PARSED_BLOCKLET_COLLIDED) != 0) return nullptr;
  return bp_store_parsed_presence(s, seam(p)->log, b, present, cluster);
}

error_stack_t *seam_sequence_tag(void *p, uint8_t *tag, uint32_t width) {
  seam_store_t *x = seam(p);
  if (width != 16) return es_new(ES_CODE_INVALID_ARGUMENT, "Sequence tags are 16 bytes, not %u.", width);
  if (x->store->blob == nullptr) return seam_usable(x->store);
  if (x->sequence.empty()) {
    x->sequence.resize(16);
    bp_blob_generate_sequence_tag(x->store->blob, x->sequence.data());
  }
  memcpy(tag, x->sequence.data(), 16);
  return nullptr;
}

error_stack_t *seam_cancel(void *p) { return bp_store_parsed_cancel(seam(p)->store, seam(p)->log); }

// The BLOB's bytes so far in offset order, read back as a retrieve would.
error_stack_t *seam_content_hash(void *p, uint8_t *hash, uint32_t width) {
  bp_store_parsed_t *s = seam(p)->store;
  log_t *log = seam(p)->log;
  const uint32_t id = bp_settings_get_hash_function(s->settings);
  if (width > sg_width(id)) return es_new(ES_CODE_INVALID_ARGUMENT, "Hash of %u bytes asked.", width);
  if (s->blob == nullptr) return seam_usable(s);
  if (s->meta_seen)
    return bp_error_not_supported("6A0C41D2", "The content hash of a filtered BLOB is not built.");
  error_stack_t *e = bp_store_parsed_flush(s, log);
  if (e != nullptr) return e;
  const uint64_t n = bp_blob_get_blocklet_count(s->blob);
  bp_blob_blocklet_list_t *list = bp_blob_new_blocklet_list(s->blob);
  e = bp_blob_read_blocklets(s->blob, 0, n, log, list);
  if (e != nullptr) {
    bp_blob_blocklet_list_destroy(list);
    return e;
  }
  bp_blob_blocklet_list_sort_by_offset(list);
  bp_blob_blocklet_t *entry = bp_blob_blocklet_create_for_list(list);
  const std::vector<uint8_t> zero(width_of(s), 0);
  bp_blocklet_hash_t h;
  bp_blocklet_hash_init(&h, zero.data(), zero.size());
  signature_t *sg = sg_create(id);
  std::vector<uint8_t> bytes;
  for (uint64_t i = 0; i < n && e == nullptr; i++) {
    bp_blob_blocklet_list_get(list, i, entry);
    const uint32_t length = bp_blob_blocklet_get_data_length(entry);
    if (bp_blob_blocklet_has_flag(entry, BP_STORE_PARSED_ENTRY_PATTERN)) {
      bytes.assign(length, static_cast<uint8_t>(bp_blob_blocklet_get_pattern(entry)));
    } else {
      bp_blob_blocklet_get_hash(entry, h.bytes, h.width);
      bp_cluster_t *c = nullptr;
      e = bp_cluster_view_check_out(s->view, log, bp_blob_blocklet_get_cluster(entry), BP_CLUSTER_CACHE_BODY, &c);
      if (e != nullptr) break;
      const int64_t k = bp_cluster_find_blocklet(c, &h);
      if (k < 0) e = bp_cluster_data_error("5E1B7A02");
      if (e == nullptr) e = read_blocklet(s, log, c, static_cast<uint32_t>(k), &bytes);
      e = es_merge(e, bp_cluster_view_check_in(s->view, log, c));
    }
    if (e == nullptr) sg_block(sg, bytes.data(), bytes.size());
  }
  if (e == nullptr) memcpy(hash, sg_answer(sg), width);
  sg_destroy(sg);
  bp_blob_blocklet_destroy(entry);
  bp_blob_blocklet_list_destroy(list);
  return e;
}

const bp_local_parsed_ops_t kParsedOps = {
    seam_create,    seam_destroy,     seam_is_finished, seam_statistics,   seam_finish,
    seam_get_max,   seam_get_offset,  seam_set_offset,  seam_flush,        seam_sync,
    seam_store_hash, seam_store_new,  seam_store_data,  seam_presence,     seam_sequence_tag,
    seam_cancel,    seam_content_hash, seam_store_data_run,
};

}  // namespace

const bp_local_parsed_ops_t *bp_store_parsed_local_ops(void) { return &kParsedOps; }
