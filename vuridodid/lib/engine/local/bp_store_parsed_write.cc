// Writing a blocklet of a local parsed store: the BLOB list, new data into
// the write cluster, and references to (or copies of) stored blocklets.
// Part of the local parsed store (see bp_store_parsed.h).
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

#include "vuridodid/lib/engine/local/bp_store_parsed_internal.h"

using namespace bp_store_parsed_internal;  // the pieces' shared helpers

// ---- The BLOB.

namespace {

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

}  // namespace

namespace bp_store_parsed_internal {

error_stack_t *store_pattern(store_t *s, log_t *log, const bp_parsed_blocklet_t *b) {
  RS_ASSERT(s->complete_hash, "Can't store pattern blocklets when not storing complete hash.");
  RS_ASSERT(is_pattern(b), "Not a pattern blocklet.");
  uint32_t flags = BP_STORE_PARSED_ENTRY_PATTERN;
  if ((b->flags & BP_PARSED_BLOCKLET_HOLE) != 0) flags |= BP_STORE_PARSED_ENTRY_HOLE;
  error_stack_t *e = add_to_blob(s, log, b, 0, b->length, flags);
  if (e == nullptr) count_input(s, log, false, b->length);
  return e;
}

}  // namespace bp_store_parsed_internal

namespace {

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
        // The check-out waits while another store holds the cluster (as its
        // match); holding ours meanwhile could close a loop with a store
        // that waits for one of them. So nothing else stays checked out.
        error_stack_t *e = give_back(s, log, &s->matched);
        if (e == nullptr) e = give_back(s, log, &s->presence);
        if (e == nullptr) e = bp_cluster_view_check_out(s->view, log, s->write.number, BP_CLUSTER_CACHE_BODY, &c);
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

}  // namespace

namespace bp_store_parsed_internal {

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

}  // namespace bp_store_parsed_internal

namespace {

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

}  // namespace

namespace bp_store_parsed_internal {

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

}  // namespace bp_store_parsed_internal
