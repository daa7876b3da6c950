// bp_blocklet_matcher: see the header. Every form is one record on the
// stack and one candidate check handed to the index (or run over the
// view's list); the checks share how a candidate is obtained and released,
// so the held cluster is checked in exactly once whatever path is taken.
#include "vuridodid/lib/engine/match/bp_blocklet_matcher.h"

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/access/bp_blob_budget.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/index/bp_cycle_lock.h"
#include "vuridodid/lib/engine/index/bp_index.h"
#include "vuridodid/lib/parse/bp_blocklet_hash.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

namespace {

using matcher_t = bp_blocklet_matcher_t;

// Used where only lengths were compared. The data form of the lookup starts with this message too
// and switches to the other one once a data comparison has actually run.
const char kLengthCollision[] = "Blocklet hash collision detected by blocklet length check.";
// Names both causes because bp_blocklet_matcher_compare_data answers not equal for a differing
// length as well as for differing bytes, and its caller cannot tell which it was.
const char kDataCollision[] =
    "Blocklet hash collision detected by blocklet length check or data comparison.";

// The index's prefix and the cluster header's fault test look at the
// first 8 bytes only.
bool same_prefix(const uint8_t *a, const uint8_t *b, uint64_t width) {
  // The width is capped, so a 20-byte hash is compared over bytes 0 to 7, while a 4-byte one is
  // compared over its 4 bytes and not read past its end.
  return std::memcmp(a, b, std::min<uint64_t>(width, 8)) == 0;
}

// Stricter than the check in bp_blocklet_matcher_init, which lets a null lock through for the
// forms that search the view alone. The forms that go to the index call this first, since their
// lookup and the stale entries they record both work on the locked cycle.
void require_locked(const bp_cycle_lock_t *lock) {
  RS_ASSERT(lock != nullptr && bp_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
}

void check_parsed_input(const bp_parsed_blocklet_t *parsed, bool compare_data) {
  // Compressed input is accepted as long as the caller does not ask for a data comparison:
  // compressed with compare_data false passes, compressed with compare_data true stops here.
  RS_ASSERT(!(compare_data && (parsed->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0),
            "Checking compressed blocklet data is not currently supported.");
  // The data are needed even when only lengths are to be compared, because a damaged stored copy
  // may be repaired from them on the way to a match.
  RS_ASSERT(parsed->data != nullptr, "Parsed blocklet contains no blocklet data.");
}

uint64_t width_of(const matcher_t *m) { return m->vuridodid->hash_width; }
bp_statistics_t *statistics_of(const matcher_t *m) { return m->vuridodid->statistics; }
// A record carries either a bare hash or a parsed blocklet. init_parsed passes a null hash and
// sets parsed straight after, so one of the two must be set before this is called.
const bp_blocklet_hash_t *hash_of(const matcher_t *m) {
  return m->hash != nullptr ? m->hash : &m->parsed->hash;
}

// The BLOB budget as the index sees it: one charge per bucket read.
void charge_bucket_read(void *context) {
  // The index hands the context back untyped. The cast holds because cycle_budget stores the BLOB
  // budget there and nothing else.
  bp_blob_budget_charge(static_cast<bp_blob_budget_t *>(context), BP_BLOB_BUDGET_INDEX_BUCKET_READS);
}
// Adapter from the BLOB budget to the budget type of the index. Without a BLOB budget get returns
// null, so the index is given no budget at all rather than a callback with a null context. The
// pointer from get refers into this object, which must therefore outlive the index call.
struct cycle_budget {
  bp_cycle_budget_t budget;
  explicit cycle_budget(bp_blob_budget_t *b) : budget{charge_bucket_read, b} {}
  const bp_cycle_budget_t *get() const { return budget.context != nullptr ? &budget : nullptr; }
};

// Candidate n: the held cluster when it is n; else, when the budget admits
// n, the held one goes back and n is checked out (a number outside the
// view's clusters, or a hole below the highest that a stopped run never
// wrote, is skipped with a warning).
error_stack_t *obtain(matcher_t *m, log_t *log, uint32_t n, bp_cluster_t **out) {
  *out = nullptr;
  // The held cluster is reused without asking the budget, since nothing has to be read for it.
  // Repeated lookups that land in the same cluster thus cost no further check-out.
  if (m->cluster != nullptr && bp_cluster_get_number(m->cluster) == n) {
    *out = m->cluster;
  } else if (bp_blob_budget_contains_cluster(m->budget, n)) {
    // The held cluster is given back before the next one is taken, so the record keeps at most
    // one. The field is cleared before the check-in: finish copies it to the caller even after an
    // error, and a cluster already handed in must not reach the caller as still held.
    if (m->cluster != nullptr) {
      bp_cluster_t *held = m->cluster;
      m->cluster = nullptr;
      error_stack_t *e = bp_cluster_view_check_in(m->view, log, held);
      if (e != nullptr) {
        // An error is reported as itself. Clearing the mark keeps finish from also counting a
        // budget denial for this lookup.
        m->unavailable = 0;
        return e;
      }
    }
    // Asked before the check-out so that a number without a cluster ends as a skipped candidate
    // with a null result, and the lookup goes on to the next candidate instead of failing.
    if (bp_cluster_view_cluster_exists(m->view, log, n)) {
      error_stack_t *e = bp_cluster_view_check_out_budgeted(m->view, log, m->budget, n, 0, out);
      if (e != nullptr) {
        m->unavailable = 0;
        return e;
      }
    } else {
      BP_LOG(log, LOG_LEVEL_WARNING, "Request for non-existent cluster %u. Ignored.", n);
    }
  } else {
    // The held cluster stays held here, as nothing replaces it. The mark is not cleared by later
    // candidates; finish weighs it together with the outcome of the last one.
    m->budget_denied = 1;
  }
  // Describes the latest candidate only. If candidate 5 is denied and candidate 9 is then
  // obtained, the record ends as available and no denial is counted.
  m->unavailable = *out == nullptr;
  return nullptr;
}

// A matched candidate is held from now on; any other goes back.
error_stack_t *release(matcher_t *m, log_t *log, bp_cluster_t *candidate, bool matched) {
  // Called once for each candidate that obtain delivered, after the check has looked at it.
  // Callers return earlier when obtain gave null, so a null here is a programming error.
  RS_ASSERT(candidate != nullptr, "NULL.");
  if (matched) {
    // Whatever was held before is either this same cluster or was checked in by obtain, so the
    // assignment does not lose a cluster.
    m->cluster = candidate;
    return nullptr;
  }
  // The held cluster stays held although it did not match. The caller may therefore get its own
  // cluster back from a search without a match and has to judge the result by found or by the
  // blocklet number, not by the cluster.
  if (candidate == m->cluster) return nullptr;
  return bp_cluster_view_check_in(m->view, log, candidate);
}

// The index named this cluster for the hash but no live blocklet has its
// prefix: when the hash was compacted away, every compacted indexed hash
// without a live blocklet goes too (they were unindexed together).
void record_stale(bp_statistics_t *statistics, log_t *log, bp_cycle_lock_t *lock, uint64_t width,
                  const bp_cluster_t *cluster, const uint8_t *hash) {
  require_locked(lock);
  bp_statistics_add(statistics, log, BP_STAT_STALE_ENTRIES_FOLLOWED, 1);
  const uint32_t number = bp_cluster_get_number(cluster);
  const uint32_t t = bp_cluster_get_compacted_count(cluster);
  bp_cluster_blocklet_info_t info;
  // Looks for the wanted hash among the compacted entries; the first hit starts one sweep over all
  // of them and returns. With compacted hashes A, B and C, where B was not indexed and C still has
  // a live blocklet, a lookup of A adds one stale entry, for A, and raises the removed counter by
  // 1.
  for (uint32_t i = 0; i < t; i++) {
    bp_cluster_get_compacted_info(cluster, i, &info);
    if ((info.flags & BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE) != 0) continue;
    if (std::memcmp(info.hash.bytes, hash, width) != 0) continue;
    for (uint32_t j = 0; j < t; j++) {
      bp_cluster_get_compacted_info(cluster, j, &info);
      if ((info.flags & BP_CLUSTER_BLOCKLET_NOT_INDEXED) != 0) continue;
      // The same hash may have been stored again in this cluster after its compaction. The index
      // entry then still leads to a live blocklet and must stay.
      if (bp_cluster_find_blocklet(cluster, &info.hash) >= 0) continue;
      bp_cycle_lock_add_stale(lock, info.hash.bytes, number);
      bp_statistics_add(statistics, log, BP_STAT_STALE_ENTRIES_REMOVED, 1);
    }
    // Needed for more than speed: the inner loop has overwritten info, and continuing would sweep
    // the same entries again and add them twice.
    return;
  }
  // The cluster has no usable compacted record of the hash, so nothing is known about its
  // neighbours and just the entry that was followed is dropped.
  bp_cycle_lock_add_stale(lock, hash, number);
  bp_statistics_add(statistics, log, BP_STAT_STALE_ENTRIES_REMOVED, 1);
}

// The index named a number no cluster has (a stopped run indexed a cluster
// it never wrote): the entry goes.
void drop_absent(matcher_t *m, log_t *log, const uint8_t *hash, uint32_t n) {
  // The checks come here whenever obtain gave neither a cluster nor an error, which includes a
  // denied budget. The existence test tells the two apart: an entry for an existing cluster that
  // was merely denied must survive. Without a lock, as in the searches of the view alone, no index
  // entry can be dropped.
  if (m->lock == nullptr || bp_cluster_view_cluster_exists(m->view, log, n)) return;
  bp_cycle_lock_add_stale(m->lock, hash, n);
  bp_statistics_add(statistics_of(m), log, BP_STAT_STALE_ENTRIES_REMOVED, 1);
}

// ---- candidate checks (bp_index_match_fn) -------------------------------------------

// What a check is handed: the record and the caller's log (the index
// passes its own log to the check, which is not the caller's).
struct call_t {
  // Lives on the stack of the form that starts the lookup and is valid only for that call.
  matcher_t *m;
  log_t *log;
};

error_stack_t *check_hash(void *argument, log_t *, const uint8_t *hash, uint32_t n, bool *matched) {
  matcher_t *m = static_cast<call_t *>(argument)->m;
  log_t *log = static_cast<call_t *>(argument)->log;
  *matched = false;
  const bp_blocklet_hash_t *h = hash_of(m);
  // The index must offer candidates for the very hash asked for. Were it another one, the stale
  // entries recorded below would be removed under the wrong hash.
  RS_ASSERT(std::memcmp(hash, h->bytes, width_of(m)) == 0, "Different hash!");
  bp_cluster_t *c = nullptr;
  error_stack_t *e = obtain(m, log, n, &c);
  if (e == nullptr && c == nullptr) drop_absent(m, log, hash, n);
  if (e != nullptr || c == nullptr) return e;
  // The search goes by the hash key only, so a hit is a candidate and not yet a match; the full
  // width, the length and the flags are tested next. No hit at all means that the index entry is
  // out of date.
  const int64_t k = bp_cluster_find_blocklet_by_prefix(c, bp_blocklet_hash_key(h));
  if (k >= 0) {
    bool collision = false;
    *matched = bp_blocklet_matcher_check_blocklet(log, statistics_of(m), c, static_cast<uint32_t>(k), h,
                                                  m->data_length, width_of(m), m->copy_mode,
                                                  m->match_damaged != 0, &collision);
    // Overwritten for each blocklet examined, so the caller learns the collision state of the last
    // one and not whether any candidate collided.
    m->collision = collision;
    if (*matched) {
      m->found = 1;
      m->blocklet = static_cast<uint32_t>(k);
    }
  } else if (m->lock != nullptr) {
    record_stale(statistics_of(m), log, m->lock, width_of(m), c, hash);
  }
  return release(m, log, c, *matched);
}

error_stack_t *check_hash_excluding(void *argument, log_t *log, const uint8_t *hash, uint32_t n,
                                    bool *matched) {
  *matched = false;
  // Neither an error nor a match, so the lookup moves on. The excluded cluster is not checked out
  // and its stale entries are left alone.
  if (n == static_cast<call_t *>(argument)->m->reference) return nullptr;
  return check_hash(argument, log, hash, n, matched);
}

error_stack_t *check_find(void *argument, log_t *, const uint8_t *hash, uint32_t n, bool *matched) {
  matcher_t *m = static_cast<call_t *>(argument)->m;
  // This check compares cluster numbers only. It obtains no cluster, so it confirms that the index
  // links hash and number, not that the cluster really holds the blocklet.
  RS_ASSERT(std::memcmp(hash, hash_of(m)->bytes, width_of(m)) == 0, "Different hash!");
  *matched = n == m->reference;
  if (*matched) m->found = 1;
  return nullptr;
}

error_stack_t *check_parsed(void *argument, log_t *, const uint8_t *hash, uint32_t n, bool *matched) {
  matcher_t *m = static_cast<call_t *>(argument)->m;
  log_t *log = static_cast<call_t *>(argument)->log;
  *matched = false;
  const bp_parsed_blocklet_t *p = m->parsed;
  RS_ASSERT(std::memcmp(hash, p->hash.bytes, width_of(m)) == 0, "Different hash!");
  bp_cluster_t *c = nullptr;
  error_stack_t *e = obtain(m, log, n, &c);
  if (e == nullptr && c == nullptr) drop_absent(m, log, hash, n);
  if (e != nullptr || c == nullptr) return e;
  const int64_t k = bp_cluster_find_blocklet_by_prefix(c, bp_blocklet_hash_key(&p->hash));
  if (k >= 0) {
    // A copy is passed by address because the comparison may load the body or repair the blocklet
    // and then find it at another position. The record takes the number only after a match.
    uint32_t blocklet = static_cast<uint32_t>(k);
    bool collision = false;
    e = bp_blocklet_matcher_compare_parsed(m->view, log, statistics_of(m), c, &blocklet, p,
                                           m->compare_data != 0, matched, &collision);
    m->collision = collision;
    if (*matched) {
      m->found = 1;
      m->blocklet = blocklet;
    }
  } else if (m->lock != nullptr) {
    record_stale(statistics_of(m), log, m->lock, width_of(m), c, hash);
  }
  // The candidate is released even when the comparison failed, otherwise it would stay checked
  // out. If both steps fail, the comparison's error is returned and the one from the release is
  // freed.
  error_stack_t *r = release(m, log, c, *matched);
  if (e == nullptr) return r;
  es_free(r);
  return e;
}

// The view's candidates for the hash in list order, up to the first match
// or error.
error_stack_t *over_view(matcher_t *m, log_t *log, std::vector<uint32_t> *numbers, bp_index_match_fn check) {
  // The caller lends the vector so that its storage can be reused between lookups; old numbers
  // must go first or they would be tried again for this hash.
  numbers->clear();
  bp_cluster_view_index_lookup(m->view, hash_of(m), numbers);
  const uint8_t *bytes = hash_of(m)->bytes;
  call_t call{m, log};
  for (uint32_t n : *numbers) {
    bool matched = false;
    error_stack_t *e = check(&call, log, bytes, n, &matched);
    // Stopping at the first match matters for the held cluster too: trying another candidate would
    // make obtain check the matched one in again.
    if (e != nullptr || matched) return e;
  }
  return nullptr;
}

// The complete lookup of the index under the record's lock; the budget is
// charged for bucket reads only.
error_stack_t *through_index(matcher_t *m, log_t *log, bp_blob_budget_t *budget, bp_index_match_fn check) {
  // The budget comes as an argument, apart from the one in the record. The forms that use this
  // function leave the record's own budget null and pass theirs here.
  const cycle_budget cb(budget);
  call_t call{m, log};
  bool found = false;
  uint32_t n = 0;
  // The index's own answers, found and n, are dropped because the checks have already written
  // match, cluster and blocklet into the record.
  return bp_index_match_budgeted(m->vuridodid->index, log, cb.get(), m->lock, hash_of(m)->bytes, check, &call,
                                 &found, &n);
}

// Copies the record's outputs to the caller and ends the record.
struct outputs {
  // A null pointer marks an output that the form does not offer.
  bp_cluster_t **cluster;
  uint32_t *blocklet;
  bool *collision;
  bool *unavailable;
  bool *found;
};
error_stack_t *finish(matcher_t *m, log_t *log, const outputs &o, error_stack_t *e) {
  // The outputs are written on an error as well, so that the caller knows which cluster it still
  // holds and has to check in. This must precede bp_blocklet_matcher_finish, which invalidates the
  // record.
  if (o.cluster != nullptr) *o.cluster = m->cluster;
  if (o.blocklet != nullptr) *o.blocklet = m->blocklet;
  if (o.collision != nullptr) *o.collision = m->collision != 0;
  if (o.unavailable != nullptr) *o.unavailable = m->unavailable != 0;
  if (o.found != nullptr) *o.found = m->found != 0;
  bp_blocklet_matcher_finish(m, log);
  return e;
}

// Marks the stored blocklet as well as counting. The flag makes bp_blocklet_matcher_compare_parsed
// decide by data the next time this hash comes up, even for a caller that asked for lengths only.
void collide(bp_statistics_t *statistics, log_t *log, bp_cluster_t *cluster, uint32_t k, const char *message,
             bool *collision) {
  BP_LOG(log, LOG_LEVEL_WARNING, "%s", message);
  bp_cluster_set_blocklet_flags(cluster, k, BP_CLUSTER_BLOCKLET_COLLISION, true);
  bp_statistics_add(statistics, log, BP_STAT_BLOCKLET_HASH_COLLISION_COUNT, 1);
  *collision = true;
}

// Reads the flags afresh from the cluster. A blocklet info fetched before a body load or a repair
// is a copy and may no longer be true.
uint32_t flags_of(const bp_cluster_t *cluster, uint32_t k) {
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(cluster, k, &info);
  return info.flags;
}

uint32_t length_of(const bp_cluster_t *cluster, uint32_t k) {
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(cluster, k, &info);
  return info.data_length;
}

}  // namespace

// ---- record ---------------------------------------------------------------------------

void bp_blocklet_matcher_init(bp_blocklet_matcher_t *m, bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                              bp_blob_budget_t *budget, bp_cycle_lock_t *lock, bp_cluster_t *cluster,
                              const bp_blocklet_hash_t *hash, uint64_t data_length) {
  RS_ASSERT(lock == nullptr || bp_cycle_lock_is_locked(lock), "Cycle lock object must be NULL or locked.");
  // Zeroing gives the defaults the forms rely on: nothing found, no collision, nothing denied,
  // damaged copies refused and no parsed blocklet.
  std::memset(m, 0, sizeof *m);
  m->magic1 = BP_BLOCKLET_MATCHER_MAGIC1;
  m->vuridodid = vuridodid;
  m->view = view;
  m->budget = budget;
  m->lock = lock;
  // The caller's cluster, or null. From here the record may check it in and hold another, which is
  // why the forms take the cluster by address and write it back.
  m->cluster = cluster;
  m->hash = hash;
  m->data_length = data_length;
  m->copy_mode = BP_BLOCKLET_MATCHER_COPY_NONE;
  m->blocklet = BP_BLOCKLET_MATCHER_NO_BLOCKLET;
  m->magic2 = BP_BLOCKLET_MATCHER_MAGIC2;
}

void bp_blocklet_matcher_check(const bp_blocklet_matcher_t *m) {
  RS_ASSERT(m != nullptr, "Blocklet match is NULL.");
  // The two magic values sit at different places in the record and are replaced by finish, so a
  // record that is uninitialised, overwritten or already finished is caught here.
  RS_ASSERT(m->magic1 == BP_BLOCKLET_MATCHER_MAGIC1, "Mag1.");
  RS_ASSERT(m->magic2 == BP_BLOCKLET_MATCHER_MAGIC2, "Mag2.");
}

void bp_blocklet_matcher_finish(bp_blocklet_matcher_t *m, log_t *log) {
  bp_blocklet_matcher_check(m);
  // Counts at most 1 for each record, however many candidates were denied, and nothing when the
  // last candidate could be obtained after all.
  if (m->unavailable != 0 && m->budget_denied != 0)
    bp_statistics_add(statistics_of(m), log, BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
  m->magic1 = BP_BLOCKLET_MATCHER_MAGIC1_DEAD;
  m->magic2 = BP_BLOCKLET_MATCHER_MAGIC2_DEAD;
}

// ---- forms by hash --------------------------------------------------------------------

error_stack_t *bp_blocklet_matcher_match_index(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log,
                                               bp_blob_budget_t *budget, const bp_blocklet_hash_t *hash,
                                               uint64_t data_length, bool match_damaged, bp_cycle_lock_t *lock,
                                               bp_cluster_t **cluster, uint32_t *blocklet, bool *collision) {
  // The cluster argument is input and output: it must hold null or a checked-out cluster on entry,
  // and on return it names the one the caller now holds.
  require_locked(lock);
  matcher_t m;
  bp_blocklet_matcher_init(&m, vuridodid, view, nullptr, lock, *cluster, hash, data_length);
  m.match_damaged = match_damaged;
  error_stack_t *e = through_index(&m, log, budget, check_hash);
  return finish(&m, log, {cluster, blocklet, collision, nullptr, nullptr}, e);
}

namespace {

// Another cluster than skip holding the hash, by hash alone: the excluding
// form (duplicate copies only, damaged ones too) through the index, or the
// view-then-index form (any copy) through the view first.
error_stack_t *match_excluding(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log,
                               bp_blob_budget_t *budget, uint32_t skip, const bp_blocklet_hash_t *hash,
                               bp_cycle_lock_t *lock, bp_cluster_t **cluster, uint32_t *blocklet, bool *collision,
                               bool view_first) {
  require_locked(lock);
  matcher_t m;
  // The length 0 switches the length comparison off, as these callers know the hash alone.
  bp_blocklet_matcher_init(&m, vuridodid, view, nullptr, lock, *cluster, hash, 0);
  m.reference = skip;
  m.copy_mode = view_first ? BP_BLOCKLET_MATCHER_COPY_ANY : BP_BLOCKLET_MATCHER_COPY_ONLY;
  m.match_damaged = !view_first;
  error_stack_t *e = nullptr;
  if (view_first) {
    std::vector<uint32_t> numbers;
    e = over_view(&m, log, &numbers, check_hash_excluding);
  }
  // The index is asked only when the view gave neither a match nor an error. The record is carried
  // over, so a cluster held after the view search can serve the index search too.
  if (e == nullptr && m.found == 0) e = through_index(&m, log, budget, check_hash_excluding);
  return finish(&m, log, {cluster, blocklet, collision, nullptr, nullptr}, e);
}

}  // namespace

error_stack_t *bp_blocklet_matcher_match_index_excluding(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                                         log_t *log, bp_blob_budget_t *budget, uint32_t skip,
                                                         const bp_blocklet_hash_t *hash, bp_cycle_lock_t *lock,
                                                         bp_cluster_t **cluster, uint32_t *blocklet,
                                                         bool *collision) {
  return match_excluding(vuridodid, view, log, budget, skip, hash, lock, cluster, blocklet, collision, false);
}

error_stack_t *bp_blocklet_matcher_find_hash(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log,
                                             uint32_t number, const bp_blocklet_hash_t *hash, bp_cycle_lock_t *lock,
                                             bool *found) {
  require_locked(lock);
  matcher_t m;
  // No cluster is passed and none is returned, since the check compares numbers. On an error found
  // comes back false, so the caller has to look at the error first.
  bp_blocklet_matcher_init(&m, vuridodid, view, nullptr, lock, nullptr, hash, 0);
  m.reference = number;
  error_stack_t *e = through_index(&m, log, nullptr, check_find);
  return finish(&m, log, {nullptr, nullptr, nullptr, nullptr, found}, e);
}

error_stack_t *bp_blocklet_matcher_match_view(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log,
                                              bp_blob_budget_t *budget, std::vector<uint32_t> *numbers,
                                              const bp_blocklet_hash_t *hash, uint64_t data_length,
                                              bool match_damaged, bool *found, bp_cluster_t **cluster,
                                              uint32_t *blocklet, bool *collision) {
  matcher_t m;
  // Unlike the forms through the index, the record gets the budget itself, so it governs which
  // clusters obtain may check out. The null lock means that stale hits are passed over and not
  // recorded.
  bp_blocklet_matcher_init(&m, vuridodid, view, budget, nullptr, *cluster, hash, data_length);
  m.match_damaged = match_damaged;
  error_stack_t *e = over_view(&m, log, numbers, check_hash);
  return finish(&m, log, {cluster, blocklet, collision, nullptr, found}, e);
}

error_stack_t *bp_blocklet_matcher_match_view_then_index(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                                         log_t *log, bp_blob_budget_t *budget, uint32_t skip,
                                                         const bp_blocklet_hash_t *hash, bp_cycle_lock_t *lock,
                                                         bp_cluster_t **cluster, uint32_t *blocklet,
                                                         bool *collision) {
  return match_excluding(vuridodid, view, log, budget, skip, hash, lock, cluster, blocklet, collision, true);
}

// ---- forms with a parsed blocklet ---------------------------------------------------

namespace {

void init_parsed(matcher_t *m, bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, bp_blob_budget_t *budget,
                 bp_cycle_lock_t *lock, bp_cluster_t *cluster, const bp_parsed_blocklet_t *parsed,
                 bool compare_data) {
  check_parsed_input(parsed, compare_data);
  // The length of the parsed blocklet is stored in the record, but check_parsed takes it from the
  // parsed blocklet itself.
  bp_blocklet_matcher_init(m, vuridodid, view, budget, lock, cluster, nullptr, parsed->length);
  m->parsed = parsed;
  m->compare_data = compare_data;
}

}  // namespace

error_stack_t *bp_blocklet_matcher_match_index_data(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                                    log_t *log, bp_blob_budget_t *budget,
                                                    const bp_parsed_blocklet_t *parsed, bool compare_data,
                                                    bp_cycle_lock_t *lock, uint32_t *state,
                                                    bp_cluster_t **cluster, uint32_t *blocklet, bool *collision,
                                                    bool *unavailable) {
  require_locked(lock);
  matcher_t m;
  init_parsed(&m, vuridodid, view, budget, lock, *cluster, parsed, compare_data);
  call_t call{&m, log};
  uint32_t n = 0;
  // Here the budget limits the clusters and not the index reads. The index reports its result
  // through state, which goes to the caller unchanged.
  error_stack_t *e =
      bp_index_match(vuridodid->index, log, lock, parsed->hash.bytes, check_parsed, &call, state, &n);
  return finish(&m, log, {cluster, blocklet, collision, unavailable, nullptr}, e);
}

error_stack_t *bp_blocklet_matcher_match_index_data_budgeted(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view,
                                                             log_t *log, bp_blob_budget_t *budget,
                                                             const bp_parsed_blocklet_t *parsed,
                                                             bool compare_data, bp_cycle_lock_t *lock,
                                                             bool *found, bp_cluster_t **cluster,
                                                             uint32_t *blocklet, bool *collision,
                                                             bool *unavailable) {
  require_locked(lock);
  matcher_t m;
  init_parsed(&m, vuridodid, view, budget, lock, *cluster, parsed, compare_data);
  error_stack_t *e = nullptr;
  // Asked before the index is touched, as a lookup that may not read a bucket cannot give an
  // answer.
  if (bp_blob_budget_allowed(budget, BP_BLOB_BUDGET_INDEX_BUCKET_READS)) {
    const cycle_budget cb(budget);
    call_t call{&m, log};
    bool hit = false;
    uint32_t n = 0;
    e = bp_index_match_on_disk(vuridodid->index, log, cb.get(), lock, parsed->hash.bytes, check_parsed, &call,
                               &hit, &n);
  } else {
    // Tells the caller that the search was not made, so found being false does not mean that the
    // blocklet is absent. budget_denied stays 0, which keeps finish from counting a cluster denial
    // on top of the bucket denial counted here.
    m.unavailable = 1;
    bp_statistics_add(statistics_of(&m), log, BP_STAT_BUDGET_DENIED_INDEX_BUCKET_READ, 1);
  }
  return finish(&m, log, {cluster, blocklet, collision, unavailable, found}, e);
}

error_stack_t *bp_blocklet_matcher_match_view_data(bp_vuridodid_t *vuridodid, bp_cluster_view_t *view, log_t *log,
                                                   bp_blob_budget_t *budget, std::vector<uint32_t> *numbers,
                                                   const bp_parsed_blocklet_t *parsed, bool compare_data,
                                                   bool *found, bp_cluster_t **cluster, uint32_t *blocklet,
                                                   bool *collision, bool *unavailable) {
  matcher_t m;
  init_parsed(&m, vuridodid, view, budget, nullptr, *cluster, parsed, compare_data);
  error_stack_t *e = over_view(&m, log, numbers, check_parsed);
  return finish(&m, log, {cluster, blocklet, collision, unavailable, found}, e);
}

// ---- building blocks ----------------------------------------------------------------

bool bp_blocklet_matcher_check_blocklet(log_t *log, bp_statistics_t *statistics, const bp_cluster_t *cluster,
                                        uint32_t k, const bp_blocklet_hash_t *hash, uint64_t data_length,
                                        uint64_t hash_width, uint32_t copy_mode, bool match_damaged,
                                        bool *collision) {
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(cluster, k, &info);
  // The hash came from a search by key, so the rest can still differ. With a 20-byte width, equal
  // bytes 0 to 7 and a different byte 12 count as a header fault, not as a collision.
  if (std::memcmp(info.hash.bytes, hash->bytes, hash_width) != 0) {
    *collision = false;
    if (same_prefix(info.hash.bytes, hash->bytes, hash_width))
      bp_statistics_add(statistics, log, BP_STAT_CLUSTER_HEADER_FAULT_COUNT, 1);
    return false;
  }
  // Equal hashes with different lengths cannot be the same data: 4096 bytes stored against 8192
  // asked for is a collision. A length of 0 means unknown and skips the test. The cluster is const
  // here, so the event is counted but the blocklet is not flagged.
  if (data_length != 0 && data_length != info.data_length) {
    BP_LOG(log, LOG_LEVEL_WARNING, "%s", kLengthCollision);
    bp_statistics_add(statistics, log, BP_STAT_BLOCKLET_HASH_COLLISION_COUNT, 1);
    *collision = true;
    return false;
  }
  const uint32_t f = info.flags;
  *collision = (f & BP_CLUSTER_BLOCKLET_COLLISION) != 0;
  // Tested after the collision output is set, so the caller learns of an earlier collision even
  // when the copy is refused.
  if (!match_damaged && (f & BP_CLUSTER_BLOCKLET_DAMAGED) != 0) return false;
  const bool duplicate = (f & BP_CLUSTER_BLOCKLET_DUPLICATE) != 0;
  // A duplicate copy is refused by NONE and accepted by ANY and ONLY; a first copy is accepted by
  // NONE and ANY and refused by ONLY.
  switch (copy_mode) {
    case BP_BLOCKLET_MATCHER_COPY_NONE: return !duplicate;
    case BP_BLOCKLET_MATCHER_COPY_ANY: return true;
    case BP_BLOCKLET_MATCHER_COPY_ONLY: return duplicate;
    default: RS_FAIL("Unknown match blocklet copy flag."); return false;
  }
}

error_stack_t *bp_blocklet_matcher_compare_parsed(bp_cluster_view_t *view, log_t *log, bp_statistics_t *statistics,
                                                  bp_cluster_t *cluster, uint32_t *blocklet,
                                                  const bp_parsed_blocklet_t *parsed, bool compare_data,
                                                  bool *matched, bool *collision) {
  check_parsed_input(parsed, compare_data);
  *matched = false;
  *collision = false;
  bp_cluster_blocklet_info_t info;
  bp_cluster_get_blocklet_info(cluster, *blocklet, &info);
  // A different hash is an ordinary miss, returned without an error so that the lookup can try its
  // next candidate.
  if (!bp_blocklet_hash_equal(&info.hash, &parsed->hash)) {
    if (same_prefix(info.hash.bytes, parsed->hash.bytes, bp_blocklet_hash_width(&parsed->hash)))
      bp_statistics_add(statistics, log, BP_STAT_CLUSTER_HEADER_FAULT_COUNT, 1);
    return nullptr;
  }
  uint32_t f = info.flags;
  if ((f & BP_CLUSTER_BLOCKLET_DAMAGED) != 0) {
    // The incoming data may mend the stored copy; then it can match.
    error_stack_t *e = bp_cluster_view_load_body(view, log, cluster);
    if (e != nullptr) return e;
    // Loading the body can change the blocklet list, so the number from before is not trusted and
    // the blocklet is looked up again by its full hash. The same is done after the other loads
    // below.
    const int64_t k = bp_cluster_find_blocklet(cluster, &parsed->hash);
    if (k >= 0 && length_of(cluster, static_cast<uint32_t>(k)) == parsed->length) {
      *blocklet = static_cast<uint32_t>(k);
      bp_blocklet_matcher_repair_blocklet(cluster, log, blocklet, parsed);
      // The flags are read again because the next test must see the state after the repair. If the
      // repair did not succeed, the damaged flag still stands and the blocklet is refused.
      f = flags_of(cluster, *blocklet);
    }
  }
  if ((f & (BP_CLUSTER_BLOCKLET_DAMAGED | BP_CLUSTER_BLOCKLET_DUPLICATE)) != 0) return nullptr;
  if ((f & BP_CLUSTER_BLOCKLET_COLLISION) != 0) {
    // A collision was seen on this hash: only the data decides.
    error_stack_t *e = bp_cluster_view_load_body(view, log, cluster);
    const int64_t k = bp_cluster_find_blocklet(cluster, &parsed->hash);
    // A blocklet that is gone after the load is no collision, so the output stays false. When it
    // is still there, the collision is reported first and a load error returned after, so the
    // caller gets both.
    if (k < 0) return e;
    *collision = true;
    if (e != nullptr) return e;
    *blocklet = static_cast<uint32_t>(k);
    return bp_blocklet_matcher_compare_data(log, cluster, *blocklet, parsed, matched);
  }
  const char *message = kLengthCollision;
  if (compare_data) {
    error_stack_t *e = bp_cluster_view_load_body(view, log, cluster);
    if (e != nullptr) return e;
    const int64_t k = bp_cluster_find_blocklet(cluster, &parsed->hash);
    // The body no longer offers this hash: a miss, with nothing to flag or count.
    if (k < 0) return nullptr;
    *blocklet = static_cast<uint32_t>(k);
    e = bp_blocklet_matcher_compare_data(log, cluster, *blocklet, parsed, matched);
    if (e != nullptr || *matched) return e;
    message = kDataCollision;
  } else if (parsed->length == length_of(cluster, *blocklet)) {
    *matched = true;
    return nullptr;
  }
  // Reached with equal hashes but different content. With compare_data false, 4096 bytes stored
  // and 5000 incoming end here, while 4096 and 4096 have already matched.
  collide(statistics, log, cluster, *blocklet, message, collision);
  return nullptr;
}

error_stack_t *bp_blocklet_matcher_compare_data(log_t *log, bp_cluster_t *cluster, uint32_t k,
                                                const bp_parsed_blocklet_t *parsed, bool *equal) {
  *equal = false;
  const uint32_t length = length_of(cluster, k);
  if (parsed->length != length) return nullptr;
  // At least one byte, so that the buffer pointer is valid for a blocklet of length 0 too; the
  // length passed on remains the true one.
  std::vector<uint8_t> buffer(std::max<uint32_t>(length, 1));
  uint32_t got = 0;
  error_stack_t *e = bp_cluster_verify_blocklet(cluster, log, nullptr, k, buffer.data(), length, &got);
  if (e != nullptr) {
    // Only corruption of the stored copy can be answered with a repair. Other errors say nothing
    // about the data and go to the caller.
    if (es_get_code(e) != ES_CODE_CORRUPTION) return e;
    // The stored copy is bad and the incoming one has its hash: mend it.
    es_free(e);
    *equal = bp_blocklet_matcher_repair_blocklet(cluster, log, &k, parsed);
    return nullptr;
  }
  // Both lengths are equal at this point and the stored bytes have been verified, so this
  // comparison alone settles the result.
  return bp_parsed_blocklet_matches(parsed, buffer.data(), log, equal);
}

bool bp_blocklet_matcher_repair_blocklet(bp_cluster_t *cluster, log_t *log, uint32_t *blocklet,
                                         const bp_parsed_blocklet_t *parsed) {
  if (parsed->data == nullptr) {
    RS_FAIL("Parsed blocklet has no data.");
    return false;
  }
  // The incoming hash may be a claim (a peer's parsed blocklet): only data
  // that give it may refill a stored copy others reference.
  bp_cluster_context_t *context = bp_cluster_context_create(cluster->settings, cluster->states);
  // The result is kept in a local so that the context can be destroyed on one path, whether the
  // data prove genuine or not.
  const bool genuine = bp_parsed_blocklet_verify(log, parsed, bp_cluster_context_get_signature(context), true);
  bp_cluster_context_destroy(context);
  if (!genuine) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Blocklet data do not give their hash: blocklet %u of cluster %u not repaired.",
           *blocklet, bp_cluster_get_number(cluster));
    return false;
  }
  // Compressed data go in as they are, with the stored and the uncompressed length, and plain data
  // with their one length. Both calls may move the blocklet and update its number, and their
  // answer tells the caller whether the copy was repaired.
  if ((parsed->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0)
    return bp_cluster_repair_from_element(cluster, log, blocklet, parsed->data, parsed->compressed_length,
                                          parsed->length);
  return bp_cluster_repair_blocklet(cluster, log, blocklet, parsed->data, parsed->length);
}
