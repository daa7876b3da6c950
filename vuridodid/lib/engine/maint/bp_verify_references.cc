// The blocklet reference recount: batches of clusters, each counted from
// every BLOB by "calc_refs" threads and then corrected by "update_refs"
// threads.
//
// Invariants: a slot's table is touched only under the slot's mutex while
// counting, and only by the one update thread that took its cluster; no
// thread holds a slot's mutex and another at once. The run's mutex (BLOB
// iterator, progress, first error) is taken with no BLOB open, as the
// iterator's next takes a BLOB's tag lock under it; the marks mutex is the
// one taken with a BLOB open. A slot is
// "suspect" when a BLOB whose range meets its cluster had a corrupt list:
// its counts are then a lower bound, so it is neither scanned for orphans
// nor lowered.
#include "vuridodid/lib/engine/maint/bp_verify_references.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/text/array.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_iterator.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/ops/bp_compact_cluster.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// The name goes through "%s", so a percent sign in it is copied as text and not read as a format.
thread_t *runtime_starter(void (*body)(void *), void *argument, const char *name) {
  return rs_thread_create(body, argument, "%s", name);
}

// Atomic because run_phase loads it anew for each thread it starts, while
// bp_verify_references_set_thread_starter may store another one.
std::atomic<bp_verify_references_starter_t> g_starter{runtime_starter};

// 12 bytes as the budget counts them: the hash prefix in two halves.
struct ref_record {
  // Two 32-bit halves keep the alignment at 4 bytes. One 64-bit field would commonly raise it to 8
  // and pad the record from 12 to 16 bytes.
  uint32_t prefix_low;
  uint32_t prefix_high;
  uint32_t count;  // 0: unused, and every record after it too
  uint64_t prefix() const { return (uint64_t{prefix_high} << 32) | prefix_low; }
};
// bp_verify_references_batch_size multiplies by this size, so a larger record would shrink the
// batches for the same budget.
static_assert(sizeof(ref_record) == 12, "a reference record is 12 bytes");

// The mutex makes a slot neither copyable nor movable, so the vector of slots has to be built at
// its final size and cannot grow later.
struct slot {
  std::vector<ref_record> table;
  std::mutex mutex;
};

// Built afresh for each round of the run. The map answers "is this cluster counted now, and
// where", while order holds the same pairs as a list that the update threads can take by position.
struct batch {
  uint64_t number = 0;
  std::unordered_map<uint32_t, uint64_t> map;  // cluster -> slot
  std::vector<std::pair<uint32_t, uint64_t>> order;
  // The span of cluster numbers in the batch, filled in by the run before counting starts.
  // count_blob uses it to pass over BLOBs that cannot reach the batch.
  uint32_t lowest = 0, highest = 0;
  std::vector<uint8_t> overflow;  // per slot; under the run's marks mutex
  std::vector<uint8_t> suspect;   // per slot; under the run's marks mutex
};

// Shared by the threads of both phases. It lives on the stack of bp_verify_references_run, which
// is sound because run_phase joins the threads it started before it returns.
struct run_state {
  bp_vuridodid_t *vuridodid;
  log_t *log;
  bp_cluster_view_t *view;
  bool skip_unindex;
  // With a threshold of 0, count_reference would store min(r, 0) = 0, which marks the record as
  // unused and loses the reference.
  uint32_t threshold;  // BlockletTenureThreshold_, at least 1
  std::vector<slot> *slots;
  batch *b;
  rs_progress_t *progress;
  std::mutex mutex;
  // The per-slot marks and the corrupt tags: taken while a BLOB is open
  // (its tag locked), so never held while anything else is taken.
  std::mutex marks;
  // The first error of the running phase, owned here until run_phase takes it out. Workers of
  // either phase stop asking for work once it is set.
  error_stack_t *error = nullptr;
  // Counting.
  bp_blob_iterator_t *blobs = nullptr;
  // A guess from the statistics for the first batch, replaced afterwards by the number the
  // iterator really returned. It scales the progress and nothing else.
  uint64_t blob_count = 1;
  // Kept for the whole run and keyed by tag, so a BLOB found corrupt in three batches counts once
  // in the final error.
  std::set<std::vector<uint8_t>> corrupt;  // tags of BLOBs with a corrupt list
  // Updating.
  uint64_t position = 0;
  // Clusters finished, as opposed to position, which counts clusters handed out and runs ahead of
  // it while threads are working.
  uint64_t done = 0;
};

struct worker {
  run_state *state;
  thread_t *thread = nullptr;
};

// Takes ownership of e: the first error is kept and a later one is freed. It locks the run's mutex
// itself, so a caller that still holds it would deadlock.
void record_error(run_state *s, error_stack_t *e) {
  if (e == nullptr) return;
  std::lock_guard<std::mutex> hold(s->mutex);
  if (s->error == nullptr) {
    s->error = e;
  } else {
    es_free(e);
  }
}

std::string tag_text(const bp_blob_t *blob) {
  const uint64_t width = bp_blob_get_tag_width(blob);
  // One character more than the 2 * width digits leaves room for a terminator, which the resize
  // below cuts off again.
  std::string text(2 * width + 1, '\0');
  sg_hex(bp_blob_get_tag(blob), width, &text[0]);
  text.resize(2 * width);
  return text;
}

// Every slot of the batch whose cluster lies in [lo, hi] stops being trusted
// for orphans and lowering.
void mark_suspect(run_state *s, uint32_t lo, uint32_t hi, const bp_blob_t *blob) {
  // One hold covers both the marks and the set of tags. The BLOB is still open here, which is why
  // this is not the run's mutex.
  std::lock_guard<std::mutex> hold(s->marks);
  for (const auto &[cluster, index] : s->b->map)
    if (cluster >= lo && cluster <= hi) s->b->suspect[index] = 1;
  const uint8_t *tag = bp_blob_get_tag(blob);
  s->corrupt.insert(std::vector<uint8_t>(tag, tag + bp_blob_get_tag_width(blob)));
}

// Adds r to the record of prefix, or claims the first unused record for it. Records fill from the
// front and are not removed during a batch, so meeting an unused one proves that the prefix is not
// in the table. Sums stop at the threshold: with a threshold of 10, a count of 7 and r = 5 give
// 10, not 12.
void count_reference(run_state *s, uint64_t index, uint64_t prefix, uint32_t r) {
  slot &x = (*s->slots)[index];
  // Stays true when each record belongs to another prefix, and also for a table of no records.
  bool full = true;
  {
    std::lock_guard<std::mutex> hold(x.mutex);
    for (ref_record &rec : x.table) {
      if (rec.count == 0) {
        rec.prefix_low = static_cast<uint32_t>(prefix);
        rec.prefix_high = static_cast<uint32_t>(prefix >> 32);
        rec.count = std::min(r, s->threshold);
        full = false;
        break;
      }
      if (rec.prefix() == prefix) {
        // Added in 64 bits, since two large 32-bit counts could wrap round to a small one before
        // the cap is applied.
        const uint64_t sum = uint64_t{rec.count} + r;
        rec.count = static_cast<uint32_t>(std::min<uint64_t>(sum, s->threshold));
        full = false;
        break;
      }
    }
  }
  // Done after the slot's mutex is released, so that the two locks are not nested. The reference
  // itself is dropped, and the mark tells update_cluster that the table is incomplete.
  if (full) {
    std::lock_guard<std::mutex> hold(s->marks);
    s->b->overflow[index] = 1;
  }
}

// One BLOB's references into the batch's slots.
error_stack_t *count_blob(run_state *s, bp_blob_t *blob) {
  const uint32_t r = bp_blob_get_blocklet_reference_count(blob);
  // A weight of 0 adds nothing, and storing it would leave a record that still looks unused.
  if (r == 0) return nullptr;
  uint32_t lo = bp_blob_get_lowest_cluster(blob), hi = bp_blob_get_highest_cluster(blob);
  // A bound of 0 means that the range is not known, so the BLOB is taken to reach any cluster.
  if (lo == 0 || hi == 0) {
    lo = 1;
    hi = 0xFFFFFFFFu;
  }
  // Spares reading the list. With a batch spanning clusters 100 to 200, a BLOB reaching 250 to 300
  // is passed over here. The batch may have gaps, so a BLOB that passes this test can still miss
  // each of its clusters.
  if (hi < s->b->lowest || lo > s->b->highest) return nullptr;
  const uint64_t width = bp_blob_get_list_hash_width(blob);
  bp_blob_blocklet_t *entry = bp_blob_blocklet_create(width);
  std::vector<uint8_t> hash(width);
  error_stack_t *e = nullptr;
  const uint64_t n = bp_blob_get_blocklet_count(blob);
  for (uint64_t k = 0; k < n; ++k) {
    e = bp_blob_get_blocklet(blob, k, s->log, entry);
    // Code 6 is treated as a corrupt list and does not end the run; other errors do. What was
    // counted from the entries before k stays in the tables, as those references are real.
    if (e != nullptr && es_get_code(e) == 6) {
      // What the rest of the list references is unknown: the clusters it
      // may reach keep every count they have.
      es_free(e);
      e = nullptr;
      BP_LOG(s->log, LOG_LEVEL_WARNING,
             "BLOB %s has a corrupt blocklet list at blocklet %lu. The reference counts of clusters %u to %u "
             "are not lowered. NOT fixed.",
             tag_text(blob).c_str(), static_cast<unsigned long>(k), std::max(lo, s->b->lowest),
             std::min(hi, s->b->highest));
      // Must come before the BLOB is closed, because its tag is read here. The marks are set
      // during counting and read in the later update phase, so it does not matter which thread
      // finds the damage.
      mark_suspect(s, lo, hi, blob);
      break;
    }
    if (e != nullptr) break;
    if (bp_blob_blocklet_get_pattern(entry) != 0) continue;
    const auto found = s->b->map.find(bp_blob_blocklet_get_cluster(entry));
    if (found == s->b->map.end()) continue;
    bp_blob_blocklet_get_hash(entry, hash.data(), width);
    // Each list entry adds the BLOB's whole weight: a blocklet listed twice in a BLOB with r = 3
    // gets 6, up to the threshold. The key made here has to equal the hash prefix that
    // update_cluster compares with, or the blocklet would look like an orphan.
    count_reference(s, found->second, bp_blocklet_hash_key_of(hash.data(), width), r);
  }
  bp_blob_blocklet_destroy(entry);
  return e;
}

// Thread body of the counting phase. The threads draw BLOBs from one shared iterator under the
// run's mutex and read the lists outside it, so the slow part runs in parallel.
void count_body(void *argument) {
  run_state *s = static_cast<worker *>(argument)->state;
  const double scale = 50.0 / static_cast<double>(s->blob_count);
  error_stack_t *e = nullptr;
  bp_blob_t *blob = nullptr;
  {
    std::lock_guard<std::mutex> hold(s->mutex);
    // Another thread, or a failed thread start, may have recorded an error before this one got
    // going.
    if (s->error == nullptr) e = bp_blob_tree_iterator_next(s->blobs, s->log, &blob);
  }
  while (e == nullptr && blob != nullptr) {
    e = count_blob(s, blob);
    // Closed before the mutex is taken again. Otherwise this thread could wait for the mutex while
    // its holder, inside the iterator's next, waits for this BLOB's tag lock.
    bp_blob_destroy(blob);
    blob = nullptr;
    if (e != nullptr) break;
    std::lock_guard<std::mutex> hold(s->mutex);
    if (s->error != nullptr) break;
    e = bp_blob_tree_iterator_next(s->blobs, s->log, &blob);
    if (e == nullptr) {
      // Counting fills the first 50 of the batch's 100 units. With 200 BLOBs expected the scale is
      // 0.25, so 40 returned BLOBs give 10, or 210 in batch number 2. The cap is for when more
      // BLOBs turn up than were expected.
      const double at = static_cast<double>(bp_blob_iterator_returned_count(s->blobs)) * scale;
      e = bp_progress_update(s->progress, static_cast<uint64_t>(std::min(at, 50.0)) + s->b->number * 100, s->log);
    }
  }
  // Reached with an open BLOB when the progress update failed after the next BLOB had been
  // fetched.
  if (blob != nullptr) bp_blob_destroy(blob);
  // By now the lock taken in the loop has gone out of scope, as record_error needs it.
  record_error(s, e);
}

// Tallies for one cluster's log lines. The missing and kept_high ones are reported but change
// nothing in the cluster.
struct fixes {
  uint32_t orphans = 0, high = 0, low = 0, tenure = 0, missing = 0, kept_high = 0;
};

std::string hash_text(const bp_cluster_t *c, uint32_t i) {
  char *t = bp_cluster_blocklets_hash_to_text(bp_cluster_get_blocklets(c), i);
  std::string text(t);
  mem_free(t);
  return text;
}

// The slot's counts onto the cluster; returns the check-in's error too.
error_stack_t *update_cluster(run_state *s, uint32_t number, uint64_t index) {
  bp_cluster_t *c = nullptr;
  error_stack_t *e = bp_cluster_view_check_out(s->view, s->log, number, 0, &c);
  // A null cluster without an error is skipped. From here on the cluster is checked out, so the
  // code below runs through to the check-in without an early return.
  if (e != nullptr || c == nullptr) return e;
  bp_cluster_blocklets_set_reference_override(bp_cluster_get_blocklets(c), BP_CLUSTER_BLOCKLETS_NO_OVERRIDE);
  bp_statistics_t *statistics = bp_vuridodid_get_statistics(s->vuridodid);
  const std::vector<ref_record> &table = (*s->slots)[index].table;
  bool overflow = false, suspect = false;
  {
    std::lock_guard<std::mutex> hold(s->marks);
    overflow = s->b->overflow[index] != 0;
    suspect = s->b->suspect[index] != 0;
  }
  // Finds the end of the filled front part of the table, which the loops below rely on.
  size_t used = 0;
  while (used < table.size() && table[used].count != 0) ++used;
  fixes f;
  const uint32_t n = bp_cluster_get_blocklet_count(c);
  const bp_cluster_blocklets_t *blocklets = bp_cluster_get_blocklets(c);
  // After an overflow a prefix absent from the table may still be referenced, so absence proves
  // nothing. The records that did fit hold full counts, which is why the second loop still
  // corrects them, even downwards.
  if (!overflow && !suspect) {
    std::unordered_set<uint64_t> referenced;
    for (size_t i = 0; i < used; ++i) {
      const bool fresh = referenced.insert(table[i].prefix()).second;
      // Holds because count_reference stops at the first record with the same prefix.
      RS_ASSERT(fresh, "The array shouldn't contain any duplicates.");
    }
    for (uint32_t i = 0; i < n; ++i) {
      // Blocklets already at 0 are left out, so that the tally shows what this run changed.
      if (bp_cluster_blocklets_get_reference_count(blocklets, i) == 0) continue;
      if (referenced.count(bp_cluster_blocklets_get_hash_prefix(blocklets, i)) != 0) continue;
      bp_cluster_set_reference_count(statistics, s->log, c, i, 0);
      ++f.orphans;
    }
  }
  // The opposite direction to the orphan scan: from the counted references to the blocklets. A
  // prefix the cluster does not have means that BLOBs refer to something absent, which a recount
  // cannot mend.
  for (size_t i = 0; i < used; ++i) {
    const ref_record &rec = table[i];
    const int64_t k = bp_cluster_find_blocklet_by_prefix(c, rec.prefix());
    if (k < 0) {
      ++f.missing;
      continue;
    }
    const auto at = static_cast<uint32_t>(k);
    const uint32_t h = bp_cluster_blocklets_get_reference_count(blocklets, at);
    if (h == rec.count) continue;
    // A count that is too low is still raised in a suspect cluster, as the references seen so far
    // are real.
    if (h > rec.count && suspect) {
      ++f.kept_high;  // a lower bound only: never lowered
      continue;
    }
    // Tested first, so a stored count at or above the threshold is tallied here and not as high.
    // With a threshold of 10, stored 12 and counted 10 lands here and becomes 10; stored 4 and
    // counted 6 is low; stored 6 and counted 4 is high.
    if (h >= s->threshold) {
      ++f.tenure;
    } else if (h < rec.count) {
      BP_LOG(s->log, LOG_LEVEL_INFORMATION,
             "Cluster %u contains a blocklet with hash %s, with low reference count %u, should be %u. Fixed.", number,
             hash_text(c, at).c_str(), h, rec.count);
      ++f.low;
    } else {
      BP_LOG(s->log, LOG_LEVEL_INFORMATION,
             "Cluster %u contains a blocklet with hash %s, with high reference count %u, should be %u. Fixed.",
             number, hash_text(c, at).c_str(), h, rec.count);
      ++f.high;
    }
    bp_cluster_set_reference_count(statistics, s->log, c, at, rec.count);
    bp_cluster_set_modified(c, BP_CLUSTER_STATUS_HEADER_MODIFIED);
  }
  // Collected while the cluster is still checked out, since it must not be touched after the
  // check-in.
  array_t *orphaned = f.orphans > 0 && !s->skip_unindex ? bp_cluster_unreferenced_hashes(c) : nullptr;
  e = bp_cluster_view_check_in(s->view, s->log, c);
  // Follows a successful check-in, so the hashes are not taken out of the index if handing back
  // the corrected cluster failed.
  if (e == nullptr && orphaned != nullptr) e = bp_unindex_hashes(s->vuridodid, number, orphaned, s->log);
  if (orphaned != nullptr) array_free(orphaned);
  if (overflow)
    BP_LOG(s->log, LOG_LEVEL_WARNING, "Too many distinct blocklet references to cluster %u. NOT fixed.", number);
  if (f.orphans + f.high + f.low + f.tenure > 0)
    BP_LOG(s->log, LOG_LEVEL_WARNING,
           "Cluster %u had %u orphan blocklets, %u blocklets with high reference counts, %u blocklets with low "
           "reference counts and %u blocklets in tenure. Fixed.",
           number, f.orphans, f.high, f.low, f.tenure);
  if (f.kept_high > 0)
    BP_LOG(s->log, LOG_LEVEL_WARNING,
           "Cluster %u has %u blocklets whose counts may be high, kept since a BLOB's blocklet list is corrupt. "
           "NOT fixed.",
           number, f.kept_high);
  if (f.missing > 0)
    BP_LOG(s->log, LOG_LEVEL_WARNING, "Cluster %u is missing %u referenced blocklets. NOT fixed.", number, f.missing);
  return e;
}

// Thread body of the update phase. A position in the batch's order is handed out once, under the
// mutex, and that gives one thread sole use of the cluster and its slot.
void update_body(void *argument) {
  run_state *s = static_cast<worker *>(argument)->state;
  const double scale = 50.0 / static_cast<double>(std::max<size_t>(1, s->b->order.size()));
  error_stack_t *e = nullptr;
  std::pair<uint32_t, uint64_t> next{0, 0};
  bool have = false;
  {
    std::lock_guard<std::mutex> hold(s->mutex);
    if (s->error == nullptr && s->position < s->b->order.size()) {
      next = s->b->order[s->position++];
      have = true;
    }
  }
  while (have) {
    e = update_cluster(s, next.first, next.second);
    if (e != nullptr) break;
    std::lock_guard<std::mutex> hold(s->mutex);
    have = false;
    if (s->error != nullptr) break;
    s->done += 1;
    // The update fills units 50 to 100 of the batch. With 20 clusters the scale is 2.5, so 3
    // finished ones give 7 after rounding down, reported as 57 in batch 0 and 157 in batch 1.
    e = bp_progress_update(s->progress,
                           static_cast<uint64_t>(static_cast<double>(s->done) * scale) + s->b->number * 100 + 50,
                           s->log);
    if (e != nullptr) break;
    if (s->position < s->b->order.size()) {
      next = s->b->order[s->position++];
      have = true;
    }
  }
  record_error(s, e);
}

// Runs a phase on count threads and joins them. A thread that cannot start
// fails the phase: the started ones see the error and stop early.
error_stack_t *run_phase(run_state *s, uint64_t count, void (*body)(void *), const char *name,
                         const char *refused) {
  // Sized before a thread starts: the threads keep pointers into this vector, and growth would
  // move its elements.
  std::vector<worker> workers(count);
  for (uint64_t i = 0; i < count; ++i) {
    workers[i].state = s;
    char text[32];
    snprintf(text, sizeof text, "%s_%lu", name, static_cast<unsigned long>(i + 1));
    workers[i].thread = g_starter.load()(body, &workers[i], text);
    if (workers[i].thread == nullptr) {
      // Recorded in the shared state and not returned at once, because the threads already running
      // still use the state and have to be joined first.
      record_error(s, es_new(10009, refused, static_cast<unsigned long>(i + 1)));
      break;
    }
  }
  for (worker &w : workers)
    if (w.thread != nullptr) rs_thread_join(w.thread);
  std::lock_guard<std::mutex> hold(s->mutex);
  // Ownership of the error moves to the caller, and the field is cleared for the next phase.
  error_stack_t *e = s->error;
  s->error = nullptr;
  return e;
}

// With no list it walks the clusters of the header log; with a list it checks a sorted copy and
// leaves the caller's array as it was.
error_stack_t *make_iterator(bp_cluster_view_t *view, log_t *log, const array_t *clusters,
                             bp_cluster_iterator_t **out) {
  *out = nullptr;
  const uint32_t count = bp_cluster_view_get_cluster_count(view, log);
  if (clusters == nullptr) {
    bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(bp_cluster_view_get_cache(view), log);
    if (chl == nullptr) return es_new(10009, "The cluster header log cannot be had.");
    *out = bp_cluster_iterator_create_header_log(chl, count, true);
    return nullptr;
  }
  RS_ASSERT(array_element_size(clusters) == sizeof(uint32_t), "Not an array of cluster numbers.");
  array_t *sorted = array_dup(clusters);
  array_sort(sorted, [](const void *a, const void *b) {
    const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    // Compared rather than subtracted, since the difference of two unsigned numbers can wrap.
    return x < y ? -1 : (x > y ? 1 : 0);
  });
  // Since the copy is sorted, testing its two ends covers the whole list. An empty list passes and
  // leaves nothing to do.
  if (array_count(sorted) > 0) {
    const uint32_t last = *static_cast<const uint32_t *>(array_last(sorted));
    const uint32_t first = *static_cast<const uint32_t *>(array_first(sorted));
    error_stack_t *e = nullptr;
    if (last > count) {
      e = es_new(8, "Cluster number %u doesn't exist.", last);
    } else if (first == 0) {
      e = es_new(8, "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
    }
    if (e != nullptr) {
      array_free(sorted);
      return e;
    }
  }
  *out = bp_cluster_iterator_create_array(count, sorted);
  return nullptr;
}

// Fills the batch's map with up to o clusters; *ended when the input ran out.
error_stack_t *fill_batch(bp_cluster_iterator_t *it, uint64_t o, batch *b, bool *ended) {
  *ended = false;
  while (b->order.size() < o) {
    uint32_t n = 0;
    error_stack_t *e = bp_cluster_iterator_next(it, &n);
    if (e != nullptr) return e;
    if (n == 0) {
      *ended = true;
      break;
    }
    // A repeated number keeps its first slot. The list 5, 5, 7 fills slots 0 and 1, and the input
    // can then run out before o clusters are found.
    if (b->map.count(n) != 0) continue;
    const uint64_t index = b->order.size();
    b->map.emplace(n, index);
    b->order.emplace_back(n, index);
  }
  b->overflow.assign(b->order.size(), 0);
  b->suspect.assign(b->order.size(), 0);
  return nullptr;
}

}  // namespace

void bp_verify_references_set_thread_starter(bp_verify_references_starter_t starter) {
  g_starter.store(starter != nullptr ? starter : runtime_starter);
}

uint64_t bp_verify_references_batch_size(uint64_t budget, uint64_t blocklets_per_cluster) {
  // The 80 covers the overhead per cluster and also keeps the divisor above 0. With 1000 blocklets
  // a cluster costs 12080 bytes, so a budget of 1000000 gives 82 clusters; a budget of 0 gives 1.
  const uint64_t cost = blocklets_per_cluster * sizeof(ref_record) + 80;
  return std::min<uint64_t>(std::max<uint64_t>(1, budget / cost), 0xFFFFFFFFu);
}

error_stack_t *bp_verify_references_online(bp_transaction_t *, log_t *, bp_statistics_t *, uint32_t) {
  return es_new(50008, "Verify references online is not supported by this build.");
}

error_stack_t *bp_verify_references_run(bp_vuridodid_t *vuridodid, log_t *log, bp_cluster_view_t *view,
                                        bool skip_unindex, observe_t *observe, const array_t *clusters) {
  bp_cluster_iterator_t *it = nullptr;
  error_stack_t *e = make_iterator(view, log, clusters, &it);
  if (e != nullptr) return e;
  RS_ASSERT(bp_vuridodid_get_setting(vuridodid, BP_SETTING_REFERENCE_COUNTING) == 1, "Reference counting disabled.");
  uint32_t total = 0;
  e = bp_cluster_iterator_count(it, &total);
  bp_states_t *states = bp_vuridodid_get_states(vuridodid);
  const bp_settings_t *settings = bp_vuridodid_get_settings(vuridodid);
  const uint64_t capacity = bp_cluster_capacity(settings, states);
  const uint64_t budget =
      static_cast<uint64_t>(bp_vuridodid_get_setting(vuridodid, BP_SETTING_REFERENCE_COUNT_VERIFY_CACHE_SIZE));
  const uint64_t per_batch = bp_verify_references_batch_size(budget, capacity);
  // Rounded up: 200 clusters at 82 a batch give (200 + 81) / 82 = 3. With no clusters it is still
  // 1, so the progress has a total above 0.
  const uint64_t batches = std::max<uint64_t>(1, (uint64_t{total} + per_batch - 1) / per_batch);
  uint64_t threads = static_cast<uint64_t>(
      std::max<int64_t>(1, bp_vuridodid_get_setting(vuridodid, BP_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT)));

  run_state s{};
  s.vuridodid = vuridodid;
  s.log = log;
  s.view = view;
  s.skip_unindex = skip_unindex;
  s.threshold = std::max<uint32_t>(1, bp_cluster_header_tenure_threshold(settings));
  s.blob_count = static_cast<uint64_t>(
      std::max<int64_t>(1, bp_statistics_get(bp_vuridodid_get_statistics(vuridodid), BP_STAT_DATA_BLOBS)));
  // No batch is larger than this, so each slot index from fill_batch fits. After a failed count
  // nothing is allocated and the loop below does not start.
  std::vector<slot> slots(e == nullptr ? std::min<uint64_t>(total, per_batch) : 0);
  for (slot &x : slots) x.table.assign(capacity, ref_record{});
  s.slots = &slots;
  s.progress = bp_progress_create(log, "Verifying blocklet reference counts", batches * 100, observe);
  if (s.progress != nullptr) bp_progress_start(s.progress);

  uint64_t taken = 0;
  bool ended = false;
  // The test of ended stops the loop when duplicates made the input shorter than total.
  for (uint64_t b = 0; e == nullptr && taken < total && !ended; ++b) {
    batch current;
    current.number = b;
    s.b = &current;
    const uint64_t o = std::min<uint64_t>(per_batch, total - taken);
    e = fill_batch(it, o, &current, &ended);
    if (e == nullptr && !current.order.empty()) {
      RS_ASSERT(!current.map.empty(), "No clusters in hash table.");
      current.lowest = 0xFFFFFFFFu;
      for (const auto &entry : current.order) {
        current.lowest = std::min(current.lowest, entry.first);
        current.highest = std::max(current.highest, entry.first);
      }
      // Each batch walks the BLOBs again, because the tables hold the counts of its own clusters
      // only. A larger budget therefore means fewer walks.
      s.blobs = bp_blob_tree_iterate_all(bp_vuridodid_get_blob_tree(vuridodid), nullptr, BP_BLOB_LOCK_READ);
      e = run_phase(&s, threads, count_body, "calc_refs", "Error creating thread to calculate blocklet references %lu.");
      if (e == nullptr) s.blob_count = std::max<uint64_t>(1, bp_blob_iterator_returned_count(s.blobs));
      bp_blob_iterator_destroy(s.blobs);
      s.blobs = nullptr;
      if (e == nullptr) {
        // Both counters belong to one batch, and a stale position would make the update threads
        // skip clusters.
        s.position = 0;
        s.done = 0;
        e = run_phase(&s, threads, update_body, "update_refs", "Error creating thread to update blocklet references %lu.");
      }
      // The changed headers go out with the batch, not all at the end.
      if (e == nullptr) e = bp_cluster_view_flush(view, log);
    }
    // Slots are reused by the next batch. A leftover count would be credited to whichever cluster
    // gets the slot next.
    for (slot &x : slots) std::fill(x.table.begin(), x.table.end(), ref_record{});
    taken += o;
  }
  // An earlier error is kept in preference to this one. Setting e here also keeps the states below
  // from being cleared.
  if (e == nullptr && !s.corrupt.empty()) {
    // Counts that may be too high were kept; the states stay suspect so that
    // no compaction trusts them.
    e = es_new(6, "%lu BLOBs have corrupt blocklet lists; their clusters' reference counts were not lowered.",
               static_cast<unsigned long>(s.corrupt.size()));
    es_add(e, "Reference recount incomplete.");
  }
  if (e == nullptr) {
    bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 0);
    bp_states_set(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 0);
  }
  if (s.progress != nullptr) {
    bp_progress_complete(s.progress, e);
    bp_progress_destroy(s.progress);
  }
  bp_cluster_iterator_destroy(it);
  return e;
}
