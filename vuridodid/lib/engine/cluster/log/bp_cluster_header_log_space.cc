// Cluster header log space reclamation: the "CHL_read" read-ahead thread,
// taking and releasing its buffers, the critical handler, the open-time
// mover and the settings check (see bp_cluster_header_log.h).
#include <algorithm>
#include <cstring>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_entry.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log_internal.h"
#include "vuridodid/lib/engine/state/bp_progress.h"

namespace {

// An index lookup returns this when no slot matches. move_run takes it as an empty log, while
// read_pass asserts that it does not get it.
const uint64_t kNone = BP_CLUSTER_HEADER_NO_SLOT;

// Statistics are optional: with no statistics object, or with a count of 0, nothing is recorded,
// so callers need no test of their own.
void add_stat(bp_cluster_header_log_t *chl, uint32_t id, int64_t v) {
  if (chl->statistics != nullptr && v != 0) bp_statistics_add(chl->statistics, chl->log, id, v);
}

// True while one whole minimum read still fits under the limit. The test adds instead of
// subtracting because buffer_limit - buffered is unsigned and would wrap if buffered were the
// larger. If min_read alone exceeds buffer_limit the thread reads nothing, and the critical
// handler moves runs by itself.
bool has_room(const bp_cluster_header_log_t *chl) { return chl->buffer_limit >= chl->buffered + chl->min_read; }

// Fills slots p .. p + m - 1 from the source while it holds their clusters
// (mutex released; clusters[k] is what the index had at slot p + k, 0 for
// a dead slot). Returns how many leading slots it filled. Only cached,
// unlocked clusters are taken: nothing is read, nothing waits.
uint64_t fill_from_source(bp_cluster_header_log_t *chl, const bp_cluster_header_source_t &source,
                          const std::vector<uint32_t> &clusters, uint64_t p, uint8_t *data, error_stack_t **error) {
  const uint64_t l = chl->entry_size;
  if (source.summary == nullptr) return 0;
  uint64_t k = 0;
  for (; k < clusters.size(); k++) {
    uint8_t *b = data + k * l;
    // A dead slot still needs its place in the buffer, because entry k must sit at byte k * l.
    // Zeros fill it, and it counts as filled, so it does not end the run.
    if (clusters[k] == 0) {
      std::memset(b, 0, l);
      continue;
    }
    std::memset(b, 0, l);
    bool found = false;
    // The summary goes behind the space kept for the entry's own header, which is encoded in front
    // of it further down.
    error_stack_t *e = source.summary(source.context, chl->log, clusters[k], b + BP_CLUSTER_HEADER_ENTRY_SIZE, &found);
    if (e != nullptr) {
      *error = e;
      break;
    }
    // Stops at the first miss instead of skipping it, so that what remains is one contiguous run.
    // With 8 slots and a miss at k = 5, the result is 5 and the caller reads slots p + 5 to p + 7
    // from the log.
    if (!found) break;
    bp_cluster_header_entry_t h{p + k, 0, clusters[k], 0};
    bp_cluster_header_entry_encode(&h, b);
  }
  return k;
}

// One read pass of the thread (mutex held).
void read_pass(bp_cluster_header_log_t *chl) {
  uint64_t l = chl->entry_size;
  // The pass ends when the position has come round to the tail. A read that finishes at the last
  // slot leaves read_position at log_count, one past the end; with the tail at 0 that is the same
  // place, so it counts as arrived too.
  while (has_room(chl) && chl->pending_error == nullptr && chl->read_position != chl->tail &&
         !(chl->tail == 0 && chl->read_position == chl->log_count)) {
    uint64_t e_count = (chl->buffer_limit - chl->buffered) / l;
    // If the tail has passed over the read position since the last read, the slots there have been
    // written again and are no longer old entries to reclaim. Reading resumes at the tail.
    if (bp_chl_in_range(chl->read_position, chl->last_seen_tail, chl->tail)) chl->read_position = chl->tail;
    uint64_t p = bp_cluster_header_index_next_live_slot(chl->index, chl->read_position);
    chl->read_position = p;
    RS_ASSERT(p != kNone, "No valid clusters headers in log.");
    RS_ASSERT(p < chl->log_count, "Log offset is out of range.");
    // Keeps the run contiguous: it may not pass the end of the log nor cross the tail. With 100
    // slots and room for 20, p = 90 gives n = 10; p = 25 with the tail at 30 gives n = 5.
    uint64_t n = std::min(e_count, chl->log_count - p);
    if (p < chl->tail) n = std::min(n, chl->tail - p);
    uint64_t m = bp_chl_scan_run(chl, p, n);
    if (m == 0) return;
    bp_chl_read_buffer_t record{};
    error_stack_t *e = nullptr;
    // Published before the mutex is released, so that bp_chl_mark_written can flag slots of this
    // run that are overwritten while it is being read.
    chl->reading_first = p;
    chl->reading_stale.assign(m, false);
    // Copied under the mutex for use while it is released. bp_cluster_header_log_attach_source
    // waits for the thread to go idle before changing the source, so this copy stays valid for the
    // whole read.
    const bp_cluster_header_source_t source = chl->source;
    std::vector<uint32_t> clusters;
    if (source.summary != nullptr) {
      clusters.assign(m, 0);
      // The index may be consulted only with the mutex held, so the cluster numbers are collected
      // now. Entries left at 0 tell fill_from_source that the slot is dead.
      for (uint64_t k = 0; k < m; k++) {
        uint32_t c = 0;
        if (bp_cluster_header_index_is_live(chl->index, p + k, &c)) clusters[k] = c;
      }
    }
    uint64_t filled = 0;
    {
      // Allocation and copying from the source run without the mutex, so other threads can use the
      // log meanwhile. An exception from resize is turned into an error here, because leaving the
      // block by a throw would skip taking the mutex again.
      rs_mutex_unlock(chl->mutex);
      try {
        record.data.resize(m * l);
      } catch (...) {
        e = bp_error_out_of_memory("98441CE9", false, m * l);
      }
      if (e == nullptr) filled = fill_from_source(chl, source, clusters, p, record.data.data(), &e);
      rs_mutex_lock(chl->mutex);
    }
    // Reads from the log only what the source did not supply. Without a source, filled is 0 and
    // the whole run is read.
    if (e == nullptr && filled < m) {
      e = bp_chl_read_entries(chl, p + filled, m - filled, record.data.data() + filled * l);
      add_stat(chl, BP_STAT_CLUSTER_HEADER_REREAD_COUNT, static_cast<int64_t>(m - filled));
      add_stat(chl, BP_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
    }
    // Moves the flags gathered during the read into the record. The empty vector left behind tells
    // bp_chl_mark_written that no read is under way.
    record.stale.swap(chl->reading_stale);
    chl->reading_stale.clear();
    // Only a complete run is queued. On an error the partial data is dropped and read_position
    // stays at p, so a later pass starts again at the same slot.
    if (e == nullptr) {
      record.first = p;
      record.count = static_cast<uint32_t>(m);
      chl->buffers.push_back(std::move(record));
      chl->buffered += m * l;
      chl->read_position = p + m;
      chl->last_seen_tail = chl->tail;
    }
    RS_ASSERT(chl->pending_error == nullptr, "Shouldn't call this on error.");
    // Kept for the next bp_chl_take to hand to its caller. A non-null value also ends this loop
    // and holds off further passes until it has been taken.
    chl->pending_error = e;
  }
}

void thread_body(void *argument) {
  auto *chl = static_cast<bp_cluster_header_log_t *>(argument);
  rs_mutex_lock(chl->mutex);
  for (;;) {
    // Wakes those waiting for buffers, an error or an idle thread. They cannot run until
    // condition_wait below releases the mutex, by which time idle is 1 and they see the finished
    // state.
    condition_broadcast(chl->condition);
    if (chl->stop) break;
    chl->idle = 1;
    condition_wait(chl->thread_condition);
    chl->idle = 0;
    // A wake-up does not prove there is work, so every condition is tested again. With nothing to
    // do, the loop goes back to broadcast and idle, which tells the critical handler not to expect
    // a buffer.
    if (chl->pending_error != nullptr || chl->stop || !bp_chl_low(chl, 0) || !has_room(chl)) continue;
    read_pass(chl);
  }
  rs_mutex_unlock(chl->mutex);
}

// Step 4 of a take for one buffered entry (still live at slot o).
bp_cluster_header_log_entry_t moved_entry(bp_cluster_header_log_t *chl, uint8_t *b, uint64_t o, uint32_t i) {
  // Slots are held as 32-bit numbers, so a larger offset could not be a valid one.
  RS_ASSERT(o <= 0xFFFFFFFFu, "Log offset is too big.");
  bp_chl_checked_t c = bp_chl_check_entry(chl, b, o);
  uint32_t moves;
  if (!c.readable) {
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster %u log entry and header are corrupt at offset %lu. Ignored.", i,
           static_cast<unsigned long>(o));
    // A corrupt entry is still moved. Its cluster number comes from the index, and only its move
    // count is lost.
    moves = BP_CLUSTER_HEADER_MOVES_UNKNOWN;
  } else {
    if (c.cluster != i) {
      BP_LOG(chl->log, LOG_LEVEL_WARNING,
             "Cluster log entry at offset %lu contains invalid cluster number %u(valid at offset %lu), expected %u. "
             "Fixed.",
             static_cast<unsigned long>(o), c.cluster,
             static_cast<unsigned long>(c.cluster == 0 ? kNone : bp_cluster_header_index_get_slot(chl->index, c.cluster)),
             i);
    }
    moves = c.move_count;
  }
  // This optional check only logs. Whatever it finds, the entry is returned and moved.
  if (bp_settings_get(chl->settings, BP_SETTING_CLUSTER_HEADER_EXTRA_CHECKING) == 1) {
    const char *failing = "header summary";
    uint32_t found = bp_cluster_check_header_summary(chl->settings, chl->states, nullptr, b + BP_CLUSTER_HEADER_ENTRY_SIZE,
                                                     chl->entry_size - BP_CLUSTER_HEADER_ENTRY_SIZE, &failing);
    if (found != 0 && found != i)
      BP_LOG(chl->log, LOG_LEVEL_WARNING, "Log entry for cluster header %u contains cluster header %u. Ignoring.", i,
             found);
    if (found == 0)
      BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster header in log entry %u is corrupt, failed %s checksum. Ignoring.", i,
             failing);
  }
  // The count saturates at 0xFFFFFFFE and does not wrap: 4 becomes 5, an unknown count becomes 1,
  // and 0xFFFFFFFE stays as it is.
  if (moves == BP_CLUSTER_HEADER_MOVES_UNKNOWN) {
    moves = 1;
  } else if (moves != 0xFFFFFFFEu) {
    moves++;
  }
  // The result points into the buffer at b and does not own it, so that buffer must stay in place
  // until the entry has been written at the tail.
  return bp_cluster_header_log_entry_t{i, BP_CLUSTER_HEADER_KIND_KNOWN, b, moves};
}

// Examines entries from slot first while fewer than limit are live.
void examine(bp_cluster_header_log_t *chl, uint8_t *data, const std::vector<bool> *stale, uint64_t first,
             uint64_t count, uint64_t limit, std::vector<bp_cluster_header_log_entry_t> *out, uint64_t *skipped,
             uint64_t *examined) {
  uint64_t k = 0;
  // The limit applies to the size of out, which bp_chl_take carries across several buffers.
  // Examined slots equal entries added plus entries skipped: for slots 40 to 44 with 41 dead and a
  // limit of 3, out gains 40, 42 and 43, skipped grows by 1 and examined is 4.
  for (; k < count && out->size() < limit; k++) {
    uint32_t i = 0;
    uint64_t o = first + k;
    // A stale slot was overwritten after its bytes were read. The index may call it live again,
    // but for the newer entry, so the buffered copy must not be moved.
    if ((stale != nullptr && (*stale)[k]) || !bp_cluster_header_index_is_live(chl->index, o, &i)) {
      (*skipped)++;
      continue;
    }
    // Another cluster's entry where the index gives the slot to i: moved
    // under i's number it would become i's header. Not moved: i loses the
    // slot (its header comes from its body) and the next open rebuilds
    // the index from the log.
    bp_cluster_header_entry_t h;
    const uint32_t owner = bp_chl_entry_owner(chl, data + k * chl->entry_size, o, &h);
    // An owner of 0 does not stop the move; moved_entry then checks the entry and logs what it
    // finds.
    if (owner != 0 && owner != i) {
      BP_LOG(chl->log, LOG_LEVEL_WARNING,
             "Cluster header log index gives cluster %u the entry at offset %lu, which holds cluster %u's header. Not "
             "moved; the index is rebuilt at the next open.",
             i, static_cast<unsigned long>(o), owner);
      bp_cluster_header_index_forget_slot(chl->index, o);
      bp_cluster_header_index_mark_damaged(chl->index, o);
      (*skipped)++;
      continue;
    }
    out->push_back(moved_entry(chl, data + k * chl->entry_size, o, i));
  }
  *examined = k;
}

// Reads the run at the head and writes its live entries (at most limit) at
// the tail: the mover's step, and the critical handler's when the thread
// has nothing to give.
error_stack_t *move_run(bp_cluster_header_log_t *chl, std::vector<uint8_t> *data, uint32_t n_new, uint64_t limit) {
  // The size of the caller's buffer sets the longest run, so data must hold at least one entry.
  uint64_t r = data->size() / chl->entry_size;
  uint64_t h = bp_chl_head(chl);
  if (h == kNone) return nullptr;
  uint64_t k = std::min(std::min(r, limit), chl->log_count - h);
  // Reads the head slot even when the scan reports no run, so that a step always looks at
  // something.
  uint64_t m = std::max<uint64_t>(1, bp_chl_scan_run(chl, h, k));
  error_stack_t *e = bp_chl_read_entries(chl, h, m, data->data());
  if (e != nullptr) return e;
  add_stat(chl, BP_STAT_CLUSTER_HEADER_REREAD_COUNT, static_cast<int64_t>(m));
  if (m > 1) add_stat(chl, BP_STAT_CLUSTER_HEADER_RUN_REREAD_COUNT, 1);
  std::vector<bp_cluster_header_log_entry_t> d;
  uint64_t skipped = 0, examined = 0;
  examine(chl, data->data(), nullptr, h, m, limit, &d, &skipped, &examined);
  // An empty result is not an error. Slots may have been dropped from the index on the way, so the
  // next call can find a head further on.
  if (d.empty()) return nullptr;
  // The clusters stay locked only around the write, and they are unlocked before its error is
  // returned, so a failed move leaves none of them locked.
  bp_chl_lock_batch(chl, d.data(), d.size());
  e = bp_chl_write_at_tail(chl, d.data(), d.size(), n_new);
  bp_chl_unlock_batch(chl, d.data(), d.size());
  return e;
}

std::string size_text(uint64_t v) {
  char text[MISC_FORMAT_SIZE];
  misc_format_size_exact(v, text);
  return text;
}

}  // namespace

error_stack_t *bp_chl_start_thread(bp_cluster_header_log_t *chl) {
  rs_mutex_lock(chl->mutex);
  uint64_t l = chl->entry_size;
  // Rounds up to whole entries, since buffers are filled and released by the entry: with l = 320,
  // a setting of 1000 becomes 1280.
  auto round_up = [l](int64_t v) { return (static_cast<uint64_t>(v) + l - 1) / l * l; };
  chl->source = bp_cluster_header_source_t{};
  chl->idle = 0;
  chl->stop = false;
  chl->buffered = 0;
  chl->buffer_limit = round_up(bp_settings_get(chl->settings, BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE));
  chl->min_read = round_up(bp_settings_get(chl->settings, BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE));
  chl->buffers.clear();
  chl->read_position = chl->last_seen_tail = 0;
  chl->pending_error = nullptr;
  error_stack_t *e = bp_condition_create(chl->log, chl->mutex, &chl->thread_condition);
  if (e == nullptr) {
    e = bp_thread_create(chl->log, thread_body, chl, "CHL_read", &chl->thread);
    if (e != nullptr) {
      // Without a thread there is nothing for bp_chl_stop_thread to clean up, as it returns at
      // once when thread is null. The condition must therefore be destroyed here.
      condition_destroy(chl->thread_condition);
      chl->thread_condition = nullptr;
    }
  }
  // Waits for the thread to reach its first wait, releasing the mutex meanwhile so it can get
  // there. Until idle is 1, bp_chl_wake does nothing and a wake-up would be lost.
  if (e == nullptr)
    while (chl->idle == 0) condition_wait(chl->condition);
  rs_mutex_unlock(chl->mutex);
  return e;
}

// Swaps the source only while the thread is idle. Once this returns, the running thread no longer
// calls the previous source, and the next pass copies the new one. A null source makes the thread
// read everything from the log.
void bp_cluster_header_log_attach_source(bp_cluster_header_log_t *chl,
                                         const bp_cluster_header_source_t *source) {
  bp_cluster_header_log_check(chl);
  rs_mutex_lock(chl->mutex);
  while (chl->thread != nullptr && chl->idle == 0) condition_wait(chl->condition);
  chl->source = source != nullptr ? *source : bp_cluster_header_source_t{};
  rs_mutex_unlock(chl->mutex);
}

// Must be called before the source's context goes away, because a pass calls into it with the
// mutex released.
void bp_cluster_header_log_detach_source(bp_cluster_header_log_t *chl) {
  bp_cluster_header_log_attach_source(chl, nullptr);
}

void bp_chl_stop_thread(bp_cluster_header_log_t *chl) {
  if (chl->thread == nullptr) return;
  rs_mutex_lock(chl->mutex);
  // Set under the mutex and tested by the thread before each wait, so the request is seen even if
  // the signal arrives while it is busy. A pass under way runs to its end first.
  chl->stop = true;
  condition_signal(chl->thread_condition);
  rs_mutex_unlock(chl->mutex);
  // Joined after the mutex is released, because the thread needs the mutex to leave its loop. From
  // here on the buffers and the pending error can be cleared without it.
  rs_thread_join(chl->thread);
  chl->thread = nullptr;
  chl->buffers.clear();
  chl->buffered = 0;
  condition_destroy(chl->thread_condition);
  chl->thread_condition = nullptr;
  es_free(chl->pending_error);
  chl->pending_error = nullptr;
}

// Called with the mutex held. Clearing idle here, before the thread has actually run, lets the
// critical handler tell a wake-up still in progress from a thread that has looked and gone idle
// again.
void bp_chl_wake(bp_cluster_header_log_t *chl) {
  if (chl->idle != 0) {
    condition_signal(chl->thread_condition);
    chl->idle = 0;
  }
}

// True even if every buffered slot has gone stale. A take then returns no entries but counts the
// slots as skipped, and releasing them still frees the space.
bool bp_chl_entries_ready(const bp_cluster_header_log_t *chl) { return !chl->buffers.empty(); }

// Collects up to limit entries without removing anything. The entries point into the buffers, so
// the caller writes them first and then calls bp_chl_release with the entries taken plus those
// skipped.
error_stack_t *bp_chl_take(bp_cluster_header_log_t *chl, uint64_t limit, std::vector<bp_cluster_header_log_entry_t> *out,
                           uint64_t *skipped) {
  *skipped = 0;
  // An error comes before buffers that are ready. It passes to the caller, who now owns it, and
  // clearing it lets the thread read again.
  if (chl->pending_error != nullptr) {
    error_stack_t *e = chl->pending_error;
    chl->pending_error = nullptr;
    return e;
  }
  RS_ASSERT(bp_chl_entries_ready(chl), "No data is ready to read from background thread.");
  for (bp_chl_read_buffer_t &r : chl->buffers) {
    if (out->size() >= limit) break;
    uint64_t examined = 0;
    examine(chl, r.data.data(), &r.stale, r.first, r.count, limit, out, skipped, &examined);
    r.consumed = static_cast<uint32_t>(examined);
  }
  return nullptr;
}

// Drops n slots from the front, whole buffers first. With two buffers of 8 and n = 10, the first
// is removed and the second loses 2, keeping 6. Pointers handed out by bp_chl_take into these
// buffers are invalid afterwards.
void bp_chl_release(bp_cluster_header_log_t *chl, uint64_t n) {
  uint64_t l = chl->entry_size;
  while (n > 0 && !chl->buffers.empty()) {
    bp_chl_read_buffer_t &r = chl->buffers.front();
    if (r.count > n) {
      RS_ASSERT(chl->buffered >= n * l, "Total buffer length is not bigger than removed buffer length.");
      // Data, stale flags, count and first must change together: slot s is always looked up at
      // index s - first.
      r.data.erase(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(n * l));
      r.stale.erase(r.stale.begin(), r.stale.begin() + static_cast<std::ptrdiff_t>(n));
      r.data.shrink_to_fit();
      r.count -= static_cast<uint32_t>(n);
      r.first += n;
      r.consumed = 0;
      chl->buffered -= n * l;
      return;
    }
    RS_ASSERT(chl->buffered >= r.data.size(), "Total buffer length is smaller than read buffer length.");
    chl->buffered -= r.data.size();
    n -= r.count;
    chl->buffers.pop_front();
  }
}

// Flags the overlap of the written slots with each buffer and with the read under way. For a
// buffer of slots 20 to 29 and a write of 4 slots from 28, only 28 and 29 are marked; without
// overlap from is not below to and nothing happens.
void bp_chl_mark_written(bp_cluster_header_log_t *chl, uint64_t first, uint64_t k) {
  auto mark = [first, k](uint64_t start, std::vector<bool> *stale) {
    uint64_t from = std::max(first, start), to = std::min(first + k, start + stale->size());
    for (uint64_t s = from; s < to; s++) (*stale)[s - start] = true;
  };
  for (bp_chl_read_buffer_t &r : chl->buffers) mark(r.first, &r.stale);
  if (!chl->reading_stale.empty()) mark(chl->reading_first, &chl->reading_stale);
}

// Runs with the mutex held and repeats until space is no longer low. Each round moves entries from
// the thread's buffers, or from a run it reads itself.
error_stack_t *bp_chl_critical_handler(bp_cluster_header_log_t *chl, uint32_t n_new) {
  BP_LOG(chl->log, LOG_LEVEL_DEBUG, "Invoking cluster header log critical low space handler.");
  std::vector<bp_cluster_header_log_entry_t> d;
  while (bp_chl_low(chl, n_new)) {
    // Caps the batch at the free slots, so that the moved entries fit at the tail.
    uint64_t a = bp_chl_available(chl, n_new);
    RS_ASSERT(a != 0, "No space for critical handler.");
    bp_chl_wake(chl);
    bool waited = false;
    while (!bp_chl_entries_ready(chl) && chl->pending_error == nullptr) {
      RS_ASSERT(chl->idle == 0 || waited, "Waiting for read thread, but it isn't awake.");
      // The thread has finished its round and left neither a buffer nor an error, so waiting
      // longer would not help.
      if (chl->idle != 0) break;
      condition_wait(chl->condition);
      waited = true;
    }
    if (waited) add_stat(chl, BP_STAT_CLUSTER_HEADER_LOG_WAIT_COUNT, 1);
    if (!bp_chl_entries_ready(chl) && chl->pending_error == nullptr) {
      // The thread had nothing to read yet (its position at the tail right
      // after a roll-over): move one run here.
      std::vector<uint8_t> data(std::min<uint64_t>(bp_chl_round_count(chl), a) * chl->entry_size);
      error_stack_t *e = move_run(chl, &data, n_new, a);
      if (e != nullptr) return e;
      add_stat(chl, BP_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT, 1);
      continue;
    }
    d.clear();
    uint64_t skipped = 0;
    error_stack_t *e = bp_chl_take(chl, a, &d, &skipped);
    if (e != nullptr) return e;
    add_stat(chl, BP_STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT, 1);
    // Every slot taken may have been stale or dead. There is then nothing to write, but the
    // release below still discards them so that the next round gets further.
    if (!d.empty()) {
      bp_chl_lock_batch(chl, d.data(), d.size());
      e = bp_chl_write_at_tail(chl, d.data(), d.size(), n_new);
      bp_chl_unlock_batch(chl, d.data(), d.size());
    }
    // Must follow the write, because the entries in d point into these buffers.
    bp_chl_release(chl, d.size() + skipped);
    if (e != nullptr) return e;
  }
  return nullptr;
}

error_stack_t *bp_chl_open_mover(bp_cluster_header_log_t *chl) {
  uint64_t r = bp_chl_round_count(chl), l = chl->entry_size;
  uint64_t a0 = bp_chl_available(chl, 0);
  // One entry above the critical threshold, which is enough to leave critical space. Progress is
  // measured from a0 up to this target.
  uint64_t target = uint64_t{chl->critical_entries} + 1;
  RS_ASSERT(a0 < target, "Should be in critical low space, while not.");
  BP_LOG(chl->log, LOG_LEVEL_NOTICE, "The cluster header log is in critical low space during open.");
  BP_LOG(chl->log, LOG_LEVEL_NOTICE, "Moving cluster header log entries to create more space after tail offset.");
  std::vector<uint8_t> data(r * l);
  rs_progress_t *progress = bp_progress_create(chl->log, "Moving cluster header log entries", target - a0, nullptr);
  bp_progress_start(progress);
  error_stack_t *e = nullptr;
  // Here idle counts moves in a row that gained nothing; it is unrelated to the thread's idle
  // flag.
  uint64_t previous = a0, idle = 0;
  // A run never reaches past the head into slots not yet read, and the
  // guard makes the tail's writes sync before they overwrite an old copy
  // whose move is not yet on disk.
  chl->guard = bp_chl_head(chl);
  while (e == nullptr && bp_chl_critical(chl, 0)) {
    // With no free slots the limit is still 1. A limit of 0 would make examine take nothing, and
    // no entry would ever move.
    e = move_run(chl, &data, 0, std::max<uint64_t>(1, bp_chl_available(chl, 0)));
    if (e != nullptr) break;
    // The move can leave the old head slot dead, so the head is looked up again before free space
    // is measured.
    chl->head = bp_cluster_header_index_next_live_slot(chl->index, chl->tail);
    uint64_t a = bp_chl_available(chl, 0);
    // Damaged slots or an index out of step with them can leave a move
    // making no room: after a lap of the log without room, give up.
    if (a == previous && ++idle <= chl->log_count) continue;
    // Losing space fails at once, while an unchanged count fails only after more than log_count
    // moves in a row: with 100 slots, on the 101st.
    if (a <= previous) {
      e = es_new(ES_CODE_CORRUPTION, "The cluster header log's move made no room: %llu entries free, %llu before.",
                 static_cast<unsigned long long>(a), static_cast<unsigned long long>(previous));
      break;
    }
    idle = 0;
    previous = a;
    // Clamped because one run can pass the target: with a0 = 3, target = 11 and a = 14, it reports
    // 8 out of 8. Here a is above a0, so the subtraction cannot wrap.
    e = bp_progress_update(progress, std::min(a, target) - a0, chl->log);
    if (a >= target) break;
  }
  if (e != nullptr) es_add(e, "Error moving cluster header entries.");
  bp_progress_complete(progress, e);
  bp_progress_destroy(progress);
  return e;
}

// Compares the settings in whole entries, because that is how the log uses space. With l = 320,
// thresholds of 1000 and 900 bytes become 4 and 3 entries and pass, while 1000 and 961 both become
// 4 and are refused.
error_stack_t *bp_cluster_header_log_check_settings(const bp_settings_t *settings, bp_states_t *states) {
  uint64_t l = bp_cluster_header_log_entry_size(settings, states);
  auto entries = [&](uint32_t id) {
    return (static_cast<uint64_t>(bp_settings_get(settings, id)) + l - 1) / l;
  };
  uint64_t low = entries(BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD);
  uint64_t critical = entries(BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD);
  if (low <= critical) {
    uint64_t v = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD)) + l;
    return es_new(ES_CODE_SETTING_RANGE,
                  "The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe value consistent with your "
                  "other settings is %s.",
                  size_text(v).c_str());
  }
  uint64_t buffer = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE));
  if (static_cast<uint32_t>(buffer) < l) {
    return es_new(ES_CODE_SETTING_RANGE,
                  "The ClusterHeaderBufferSize settings is too small. The minimum safe value consistent with your "
                  "other settings is %s.",
                  size_text(l).c_str());
  }
  // Slots are 32-bit with all ones kept for "none": the fixed part of the
  // capacity and each threshold must leave room below it.
  const uint64_t limit = 0xFFFFFFFEu;
  // Checked in this order, and the first value that is too large is the one named in the error.
  struct {
    uint32_t id;
    const char *name;
    uint64_t value;
  } const parts[] = {
      {BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, "ClusterHeaderBufferSize", buffer > 0xFFFFFFFFu ? limit + 1 : entries(BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE)},
      {BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, "ClusterHeaderLowSpaceThreshold", low},
      {BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, "ClusterHeaderMinimumCapacity",
       low + static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY)) / l},
  };
  for (const auto &p : parts) {
    // Half the limit for each part means that any two of them together still stay within it:
    // 0x7FFFFFFF twice is 0xFFFFFFFE. A buffer size above 32 bits was given limit + 1 in the
    // table, so it is refused here whatever the entry size.
    if (p.value > limit / 2) {
      return es_new(ES_CODE_SETTING_RANGE,
                    "The %s setting is too large: the cluster header log would pass its 4-byte offsets. The largest "
                    "safe value consistent with your other settings is below %s.",
                    p.name, size_text((limit / 2) * l).c_str());
    }
  }
  return nullptr;
}
