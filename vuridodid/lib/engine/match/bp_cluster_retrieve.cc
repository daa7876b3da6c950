// Cluster repair and blocklet retrieval (see bp_cluster_retrieve.h).
#include "vuridodid/lib/engine/match/bp_cluster_retrieve.h"

#include <algorithm>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/engine/match/bp_blocklet_matcher.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

error_stack_t *first(error_stack_t *a, error_stack_t *b) {
  if (a == nullptr) return b;
  es_free(b);
  return a;
}

// Hashes of the referenced blocklets flagged damaged, in table order; with
// unindex, their not-indexed flag is cleared on the way.
std::vector<bp_blocklet_hash_t> damaged_hashes(bp_cluster_t *c, bool unindex) {
  std::vector<bp_blocklet_hash_t> out;
  for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); i++) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, i, &info);
    if (info.reference_count == 0 || !(info.flags & BP_CLUSTER_BLOCKLET_DAMAGED)) continue;
    if (unindex && (info.flags & BP_CLUSTER_BLOCKLET_NOT_INDEXED))
      bp_cluster_set_blocklet_flags(c, i, BP_CLUSTER_BLOCKLET_NOT_INDEXED, false);
    out.push_back(info.hash);
  }
  return out;
}

error_stack_t *collect(bp_cluster_view_t *view, log_t *log, uint32_t number, bool unindex,
                       std::vector<bp_blocklet_hash_t> *hashes) {
  hashes->clear();
  bp_cluster_t *c = nullptr;
  error_stack_t *e = bp_cluster_view_check_out(view, log, number, 0, &c);
  if (e != nullptr) return e;
  *hashes = damaged_hashes(c, unindex);
  return bp_cluster_view_check_in(view, log, c);
}

// Makes sure a later store of the hash finds this cluster's placeholder.
error_stack_t *point_index_here(bp_vuridodid_t *vd, bp_cluster_view_t *view, log_t *log, uint32_t number,
                                const bp_blocklet_hash_t *hash) {
  bp_cycle_lock_t lock{};
  bp_index_lock_cycle(vd->index, log, hash->bytes, &lock);
  bool found = true;
  error_stack_t *e = bp_blocklet_matcher_find_hash(vd, view, log, number, hash, &lock, &found);
  if (e == nullptr && !found) e = bp_index_insert_locked(vd->index, log, &lock, number, hash->bytes);
  bp_index_unlock_cycle(vd->index, log, &lock);
  return e;
}

// The verified data of hash in the held cluster c (another one); empty
// when it has none intact.
error_stack_t *read_copy(bp_cluster_view_t *view, log_t *log, bp_cluster_t *c, const bp_blocklet_hash_t *hash,
                         std::vector<uint8_t> *data) {
  error_stack_t *e = bp_cluster_view_load_body(view, log, c);
  if (e != nullptr) return e;
  const int64_t k = bp_cluster_find_blocklet_by_prefix(c, bp_blocklet_hash_key(hash));
  if (k < 0) return nullptr;
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
  data->resize(info.data_length);
  uint32_t length = 0;
  e = bp_cluster_verify_blocklet(c, log, nullptr, static_cast<uint32_t>(k), data->data(), data->size(), &length);
  if (e != nullptr && es_get_code(e) == ES_CODE_CORRUPTION) {
    // That copy is bad too: no data, and the cluster keeps its new flag.
    es_free(e);
    data->clear();
    return nullptr;
  }
  if (e == nullptr) data->resize(length);
  else data->clear();
  return e;
}

void note_zero_count(log_t *log, uint32_t number, const bp_cluster_blocklet_info_t &info) {
  char hex[2 * BP_BLOCKLET_HASH_MAX_WIDTH + 1];
  misc_bytes_to_hex(info.hash.bytes, info.hash.width, hex, sizeof hex);
  BP_LOG(log, LOG_LEVEL_WARNING,
         "Cluster %u contains a blocklet with hash %s, whose reference count was too low. Reference count was 0. "
         "Fixed.",
         number, hex);
}

void distrust_counts(bp_vuridodid_t *vd, log_t *log, bp_cluster_t *c) {
  const uint32_t tenure = bp_cluster_header_tenure_threshold(c->settings);
  for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); i++)
    bp_cluster_set_reference_count(vd->statistics, log, c, i, tenure);
  bp_states_t *states = c->states;
  if (states == nullptr || bp_states_get(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 1) return;
  bp_states_set(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
  BP_LOG(log, LOG_LEVEL_WARNING,
         "Cluster blocklet reference counts are now untrusted. It is possible data loss has already occurred and "
         "there is a risk of future data loss until a \"blocklet_references\" or \"blocklet_references_online\" "
         "verify is completed.");
}

// Verifies the whole cluster with decompression so that every bad
// blocklet is flagged (a code-6 finding is what is expected here).
error_stack_t *verify_cluster(bp_vuridodid_t *vd, bp_cluster_view_t *view, log_t *log, uint32_t number,
                              bp_cluster_context_t *context) {
  bp_cluster_t *c = nullptr;
  error_stack_t *e = bp_cluster_view_check_out(view, log, number, BP_CLUSTER_CACHE_BODY, &c);
  if (e != nullptr) return e;
  // The cluster's own full verify, which repairs its header from the body.
  e = bp_cluster_verify(c, log, vd->statistics, context, nullptr, true, false);
  if (e != nullptr && es_get_code(e) == ES_CODE_CORRUPTION) {
    es_free(e);
    e = nullptr;
  }
  return first(e, bp_cluster_view_check_in(view, log, c));
}

}  // namespace

error_stack_t *bp_cluster_view_refill_blocklet(bp_cluster_view_t *view, log_t *log, uint32_t number,
                                               const bp_blocklet_hash_t *hash, const void *data,
                                               uint64_t length, bool *fixed) {
  *fixed = false;
  bp_cluster_t *c = nullptr;
  error_stack_t *e = bp_cluster_view_check_out(view, log, number, BP_CLUSTER_CACHE_BODY, &c);
  if (e != nullptr) return e;
  int64_t index = -1;
  bp_cluster_find_and_repair(c, log, &index, hash, data, length, fixed);
  return bp_cluster_view_check_in(view, log, c);
}

error_stack_t *bp_repair_cluster_blocklet(bp_vuridodid_t *vd, bp_cluster_view_t *view, log_t *log,
                                          uint32_t number, const bp_blocklet_hash_t *hash, bool *fixed) {
  *fixed = false;
  bp_cycle_lock_t lock{};
  bp_index_lock_cycle(vd->index, log, hash->bytes, &lock);
  bp_cluster_t *other = nullptr;
  uint32_t blocklet = BP_BLOCKLET_MATCHER_NO_BLOCKLET;
  bool collision = false;
  error_stack_t *e = bp_blocklet_matcher_match_view_then_index(vd, view, log, nullptr, number, hash, &lock, &other,
                                                               &blocklet, &collision);
  bp_index_unlock_cycle(vd->index, log, &lock);
  std::vector<uint8_t> data;
  if (other != nullptr) {
    RS_ASSERT(bp_cluster_get_number(other) != number, "It can't be in same cluster!");
    if (e == nullptr) e = read_copy(view, log, other, hash, &data);
    e = first(e, bp_cluster_view_check_in(view, log, other));
  }
  if (e != nullptr || data.empty()) return e;
  return bp_cluster_view_refill_blocklet(view, log, number, hash, data.data(), data.size(), fixed);
}

error_stack_t *bp_repair_cluster(bp_vuridodid_t *vd, bp_cluster_view_t *view, log_t *log, uint32_t number,
                                 int32_t *result) {
  *result = BP_REPAIR_NONE;
  std::vector<bp_blocklet_hash_t> hashes;
  error_stack_t *e = collect(view, log, number, false, &hashes);
  if (e != nullptr) return e;
  size_t fixed_count = 0;
  for (const bp_blocklet_hash_t &h : hashes) {
    bool fixed = false;
    e = bp_repair_cluster_blocklet(vd, view, log, number, &h, &fixed);
    if (e != nullptr) break;
    if (fixed) fixed_count++;
  }
  if (fixed_count > 0) {
    *result = fixed_count == hashes.size() ? BP_REPAIR_ALL : BP_REPAIR_SOME;
    BP_LOG(log, LOG_LEVEL_WARNING,
           *result == BP_REPAIR_ALL ? "Repaired all referenced blocklets in cluster %u."
                                    : "Repaired some blocklets in cluster %u.",
           number);
  }
  if (e != nullptr) return e;
  // What is left damaged: the index names this cluster for it.
  error_stack_t *check_in = collect(view, log, number, true, &hashes);
  for (const bp_blocklet_hash_t &h : hashes) {
    e = point_index_here(vd, view, log, number, &h);
    if (e != nullptr) break;
  }
  return first(check_in, e);
}

void bp_retrieve_blocklet_set_flags(bp_parsed_blocklet_t *parsed, const bp_cluster_read_request_t *request,
                                    const bp_cluster_context_t *context, const bp_settings_t *settings) {
  RS_ASSERT(parsed != nullptr, "Expecting parsed blocklet.");
  bool incompressible = (request->flags & BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE) != 0;
  if (!incompressible && !bp_settings_version_at_least(settings, 115, 2) &&
      !(request->flags & (BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION)) &&
      context != nullptr) {
    const compress_t *d = bp_cluster_context_get_decompressor(context);
    const uint32_t function = d == nullptr ? 0 : compress_get_algorithm(d);
    incompressible = function != 0 && function != 6;
  }
  if (incompressible) parsed->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
  if (request->compressed) {
    parsed->flags |= BP_PARSED_BLOCKLET_COMPRESSED;
    parsed->compressed_length = request->length;
  } else {
    RS_ASSERT(!(parsed->flags & BP_PARSED_BLOCKLET_COMPRESSED), "Parsed blocklet is erroneously flagged as compressed.");
  }
}

namespace {

// Parts of one read of a complete cluster, each decoded by its own thread.
struct parts_t {
  bp_cluster_view_t *view;
  log_t *log;
  bp_cluster_t *cluster;
  uint64_t read_tag;
  bp_cluster_read_request_t *requests;
  uint64_t count, per_part;
  std::vector<error_stack_t *> errors;
};

void read_part(void *argument, uint32_t i, void *cluster_context) {
  auto *p = static_cast<parts_t *>(argument);
  const uint64_t from = i * p->per_part;
  const uint64_t to = std::min(p->count, from + p->per_part);
  if (from >= to) return;
  p->errors[i] = bp_cluster_view_read_blocklets_shared(p->view, p->log, p->cluster, p->read_tag,
                                                       static_cast<bp_cluster_context_t *>(cluster_context),
                                                       p->requests + from, static_cast<uint32_t>(to - from));
}

// Below this many blocklets a read is not worth handing out.
const uint64_t kPartMinimum = 32;

// Whether the read is shared out: enough blocklets for two parts. Each
// part of a cluster that is not complete reads the span of its own
// blocklets, so that the body reads of one cluster run side by side as
// well as their decoding; a complete one is decoded from its body.
bool worth_parts(const bp_retrieve_helpers_t *helpers, uint64_t count) {
  return helpers != nullptr && helpers->threads >= 2 && count >= 2 * kPartMinimum;
}

// How many parts a read in parts has.
uint64_t part_count(const bp_retrieve_helpers_t *helpers, uint64_t count) {
  return std::min<uint64_t>(helpers->threads, count / kPartMinimum);
}

// A request may be decompressed in place when its place starts where the
// room of another record in the same part of the read ends (4 bytes at
// least): the bytes before it are that record's, written by the same
// thread. Never after a place another worker fills (a pattern, another
// cluster, another part): no record here ends there.
void lend_leads(const bp_retrieve_blocklet_t *records, bp_cluster_read_request_t *requests, uint64_t count,
                uint64_t per_part) {
  std::vector<uintptr_t> ends;
  for (uint64_t from = 0; from < count; from += per_part) {
    const uint64_t to = std::min(count, from + per_part);
    ends.clear();
    for (uint64_t i = from; i < to; i++) {
      const uint64_t room = records[i].length + records[i].slack;
      if (room >= 4) ends.push_back(reinterpret_cast<uintptr_t>(records[i].destination) + room);
    }
    std::sort(ends.begin(), ends.end());
    for (uint64_t i = from; i < to; i++)
      requests[i].lead = std::binary_search(ends.begin(), ends.end(), reinterpret_cast<uintptr_t>(records[i].destination));
  }
}

// The requests in parts on the helpers. Nothing of the header is written
// meanwhile; if a part fails, the read is done again by this thread alone
// from that part's start, which fails at the same blocklet and leaves its
// flag, log and error as a read by one thread does.
error_stack_t *read_in_parts(const bp_retrieve_helpers_t *helpers, bp_cluster_view_t *view, log_t *log,
                             bp_cluster_t *c, uint64_t read_tag, bp_cluster_context_t *context,
                             bp_cluster_read_request_t *requests, uint64_t count, uint64_t parts,
                             uint64_t per_part) {
  parts_t p{view, log, c, read_tag, requests, count, per_part, {}};
  p.errors.assign(parts, nullptr);
  helpers->run(helpers->context, static_cast<uint32_t>(parts), read_part, &p, context);
  uint64_t failed = parts;
  for (uint64_t i = 0; i < parts; i++) {
    if (p.errors[i] != nullptr && failed == parts) failed = i;
    es_free(p.errors[i]);
  }
  if (failed == parts) return nullptr;
  const uint64_t from = failed * p.per_part;
  return bp_cluster_view_read_blocklets(view, log, c, read_tag, context, requests + from,
                                        static_cast<uint32_t>(count - from));
}

}  // namespace

error_stack_t *bp_retrieve_cluster_blocklets_once(bp_vuridodid_t *vd, bp_cluster_view_t *view, log_t *log,
                                                  uint32_t number, uint64_t read_tag, bp_cluster_context_t *context,
                                                  bp_retrieve_blocklet_t *records, uint64_t count,
                                                  const bp_retrieve_helpers_t *helpers) {
  error_stack_t *e = bp_check_cancel();
  if (e != nullptr) return e;
  bp_cluster_t *c = nullptr;
  e = bp_cluster_view_check_out(view, log, number, 0, &c);
  if (e != nullptr) return e;
  bool suspect = false;
  for (uint64_t i = 0; i < count && e == nullptr; i++) {
    bp_retrieve_blocklet_t &r = records[i];
    const int64_t k = bp_cluster_find_blocklet_by_prefix(c, r.hash_prefix);
    if (k < 0) {
      e = bp_cluster_data_error("#0xA8F23415");
      break;
    }
    r.index = static_cast<int32_t>(k);
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(k), &info);
    // A record whose length does not fit what the cluster holds would be
    // read past its destination: the BLOB and the cluster disagree.
    const bool fits = r.length >= info.data_length &&
                      (!(info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) || r.length + 4 >= info.element_length);
    if (!fits) {
      e = bp_cluster_data_error("#0xA8F23416");
      break;
    }
    if (r.parsed_blocklet != nullptr) {
      if (info.flags & BP_CLUSTER_BLOCKLET_META_DATA) r.parsed_blocklet->flags |= BP_PARSED_BLOCKLET_META_DATA;
      r.parsed_blocklet->input_length = info.input_length;
    }
    if (info.reference_count == 0) {
      note_zero_count(log, number, info);
      suspect = true;
    }
  }
  if (suspect) distrust_counts(vd, log, c);
  if (e != nullptr) return first(e, bp_cluster_view_check_in(view, log, c));
  bp_retrieve_blocklets_sort(records, count);
  std::vector<bp_cluster_read_request_t> requests(count);
  const bool parted = worth_parts(helpers, count);
  const uint64_t parts = parted ? part_count(helpers, count) : 1;
  const uint64_t per_part = (count + parts - 1) / parts;  // the last part may take fewer
  for (uint64_t i = 0; i < count; i++)
    requests[i] = {records[i].destination, records[i].length, static_cast<uint32_t>(records[i].index), 0, 0, 0};
  lend_leads(records, requests.data(), count, per_part);
  if (parted) {
    e = read_in_parts(helpers, view, log, c, read_tag, context, requests.data(), count, parts, per_part);
  } else {
    e = bp_cluster_view_read_blocklets(view, log, c, read_tag, context, requests.data(),
                                       static_cast<uint32_t>(count));
  }
  if (e == nullptr && read_tag != BP_RETRIEVE_NO_FLAGS) {
    // The read keeps index order, which the records are in already.
    for (uint64_t i = 0; i < count; i++)
      bp_retrieve_blocklet_set_flags(records[i].parsed_blocklet, &requests[i], context, c->settings);
  }
  return first(e, bp_cluster_view_check_in(view, log, c));
}

error_stack_t *bp_retrieve_cluster_blocklets(bp_vuridodid_t *vd, bp_cluster_view_t *view, log_t *log,
                                             uint32_t number, uint64_t read_tag, bp_cluster_context_t *context,
                                             bp_retrieve_blocklet_t *records, uint64_t count,
                                             const bp_retrieve_helpers_t *helpers) {
  if (number > bp_cluster_view_get_cluster_count(view, log)) return bp_cluster_data_error("#0x9F3AD471");
  if (number == 0) {
    for (uint64_t i = 0; i < count; i++) {
      RS_ASSERT(records[i].cluster == 0, "Blocklet is not a pattern blocklet.");
      bp_retrieve_blocklet_fill_pattern(records[i].destination, records[i].length, records[i].pattern);
    }
    return nullptr;
  }
  error_stack_t *e = bp_retrieve_cluster_blocklets_once(vd, view, log, number, read_tag, context, records, count, helpers);
  if (e == nullptr || es_get_code(e) != ES_CODE_CORRUPTION) return e;
  es_free(e);
  e = verify_cluster(vd, view, log, number, context);
  if (e != nullptr) return e;
  int32_t result = BP_REPAIR_NONE;
  e = bp_repair_cluster(vd, view, log, number, &result);
  if (e != nullptr) return e;
  return bp_retrieve_cluster_blocklets_once(vd, view, log, number, read_tag, context, records, count, helpers);
}

error_stack_t *bp_retrieve_blocklets(bp_vuridodid_t *vd, bp_cluster_view_t *view, log_t *log, uint64_t read_tag,
                                     bp_cluster_context_t *context, bp_retrieve_blocklet_t *records,
                                     uint64_t count) {
  RS_ASSERT(count != 0, "No data to read.");
  for (uint64_t at = 0; at < count;) {
    const uint64_t run = bp_retrieve_blocklets_run_length(records, count, at);
    error_stack_t *e =
        bp_retrieve_cluster_blocklets(vd, view, log, records[at].cluster, read_tag, context, records + at, run,
                                      nullptr);
    if (e != nullptr) return e;
    at += run;
  }
  return nullptr;
}
