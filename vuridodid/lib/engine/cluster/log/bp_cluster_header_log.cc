// The cluster header log: space arithmetic, writes at the tail, appends,
// reads and loads, the flush and the iterator (see bp_cluster_header_log.h).
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/store/rs_buffered_disk_array.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_dump_context.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log_internal.h"
#include "vuridodid/lib/engine/disk/bp_disk_array.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

const uint64_t kNone = BP_CLUSTER_HEADER_NO_SLOT;
// Used both to cap the capacity and to bound the end of a run (tail + k). A run may therefore end
// at 0xFFFFFFFE at most, which makes 0xFFFFFFFD the highest slot that can be written.
const uint64_t kMaxSlots = 0xFFFFFFFEu;

void add_stat(bp_cluster_header_log_t *chl, uint32_t id, int64_t v) {
  if (chl->statistics != nullptr && v != 0) bp_statistics_add(chl->statistics, chl->log, id, v);
}

// Unlocks the log mutex for its lifetime (the caller holds it).
struct unlocked {
  // While one of these is in scope other threads can change the log, so a caller reads what must
  // stay consistent, such as the head or the tail, before creating it. The destructor takes the
  // mutex again however the block is left.
  explicit unlocked(mutex_t *m) : m_(m) { rs_mutex_unlock(m_); }
  ~unlocked() { rs_mutex_lock(m_); }
  mutex_t *m_;
};

// Makes the written entries durable, then moves the guard. The guard is the first slot the tail
// may not overwrite without another sync. The mutex must be held; it is released during the sync.
error_stack_t *sync_log(bp_cluster_header_log_t *chl) {
  // Taken before the mutex is released: entries that die during the sync may have replacements the
  // sync did not cover. The head from before it only passes slots whose replacements were already
  // written.
  uint64_t h = bp_chl_head(chl);
  error_stack_t *e;
  {
    unlocked u(chl->mutex);
    e = bp_buffered_disk_array_sync(chl->log, chl->buffered_array);
  }
  // After a failed sync the old guard stays, so the tail gains no room. A head of kNone makes the
  // guard kNone too: there is no live entry to protect.
  if (e == nullptr) chl->guard = h;
  return e;
}

// Logs and drops e; true when there was one.
bool dump_failed(bp_cluster_header_log_t *chl, error_stack_t *e, const char *text) {
  if (e == nullptr) return false;
  BP_LOG(chl->log, LOG_LEVEL_WARNING, "%s", es_text(e, ES_LAYOUT_LINE));
  BP_LOG(chl->log, LOG_LEVEL_WARNING, "%s", text);
  es_free(e);
  return true;
}

// A file named for the time of each roll-over, opened and closed through a
// dump context. Nothing here fails the write that rolled over.
void roll_over_dump(bp_cluster_header_log_t *chl) {
  const char *dir = chl->dump_directory.c_str();
  const char *check_failed = "Failed to check cluster header log roll over dump directory. Ignored.";
  int exists = 0;
  if (dump_failed(chl, bp_dir_exists(chl->statistics, chl->log, nullptr, dir, &exists), check_failed)) return;
  if (exists == 0) {
    if (dump_failed(chl, bp_path_create(chl->statistics, chl->log, true, dir, FT_K_DIRECTORY, 0700), check_failed))
      return;
    BP_LOG(chl->log, LOG_LEVEL_NOTICE,
           "The directory \"%s.\" is created for dumping the cluster header log every time it rolls over.", dir);
  }
  datetime_tv_t now;
  datetime_now(&now);
  const datetime_t t = now.packed;
  char stamp[64];
  // Builds 17 digits, from the year down to milliseconds, so names sort by time. The month gets 1
  // added because datetime_month counts from 0, and microseconds are divided by 1000 to give three
  // digits.
  snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u%03u", datetime_year(t), datetime_month(t) + 1,
           datetime_day(t), datetime_hour(t), datetime_minute(t), datetime_second(t), now.microseconds / 1000u);
  // The directory and the file name are joined without a separator, so dump_directory has to end
  // with one.
  const std::string path = chl->dump_directory + "cluster_header_log_dump" + stamp + ".txt";
  const char *dump_failed_text = "Failed to dump cluster header log when it rolls over. Ignored.";
  file_t *file = nullptr;
  error_stack_t *e = bp_file_create(chl->statistics, chl->log, true, path.c_str(),
                                    FILE_CREATE | FILE_TRUNC | FILE_WRONLY | FILE_TEXT, &file);
  if (dump_failed(chl, e, dump_failed_text)) return;
  o_stream_t *out = os_new();
  os_att_file(out, file);
  bp_dump_context_t *context = bp_dump_context_create(out, nullptr, chl->log);
  e = bp_dump_context_check(context);
  // The context writes to the stream and the stream to the file, so they are taken down in that
  // order: context, flush, stream, file. An error from the close is merged with the one from the
  // check, and both are reported once.
  bp_dump_context_destroy(context);
  os_flush(out);
  os_free(out);
  e = es_merge(e, bp_file_close(file, chl->log, true));
  dump_failed(chl, e, dump_failed_text);
}

// Starts the next pass at slot 0. The read position and the last seen tail refer to the old pass
// and are reset with it. The caller has to work out the capacity again, since the tail is now at
// the start.
void roll_over(bp_cluster_header_log_t *chl) {
  chl->tail = 0;
  chl->read_position = chl->last_seen_tail = 0;
  BP_LOG(chl->log, LOG_LEVEL_DEBUG, "Cluster header log has rolled over.");
  add_stat(chl, BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT, 1);
  if (chl->dump) roll_over_dump(chl);
}

}  // namespace

// Tests a circular range with both ends included. When from is greater than to, the range runs
// over the end of the log: from 90 to 10 takes in 95 and 5 but not 50. When both are equal, only
// that one slot is inside.
bool bp_chl_in_range(uint64_t x, uint64_t from, uint64_t to) {
  return from <= to ? (x >= from && x <= to) : (x >= from || x <= to);
}

uint64_t bp_chl_round_count(const bp_cluster_header_log_t *chl) {
  uint64_t l = chl->entry_size;
  uint64_t b = static_cast<uint64_t>(bp_settings_get(chl->settings, BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE));
  // Rounds up to whole entries: a buffer of 10000 bytes with entries of 4096 gives 3. A buffer
  // size of 0 would give 0 and trips the assertion.
  uint64_t r = (b + l - 1) / l;
  RS_ASSERT(r != 0, "Round log count shouldn't be 0.");
  return r;
}

// Slots the log may use once n more clusters are live. With ratio 300, 1000 live clusters and n =
// 50, c is 3150; with a minimum of 2000 entries and low_entries 100 the result is 3250. If
// log_count is already 4000 the result is 4000, because slots already in use are not given up
// here.
uint64_t bp_chl_capacity(bp_cluster_header_log_t *chl, uint32_t n) {
  uint64_t r = static_cast<uint64_t>(bp_settings_get(chl->settings, BP_SETTING_CLUSTER_HEADER_RATIO));
  RS_ASSERT(r >= 100, "Cluster header log ratio is too small to fit all cluster headers.");
  uint32_t live = bp_cluster_header_index_get_cluster_count(chl->index);
  uint64_t c = r * static_cast<uint32_t>(live + n) / 100;
  uint64_t m = static_cast<uint64_t>(bp_settings_get(chl->settings, BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY)) /
               chl->entry_size;
  uint64_t capacity = std::max(chl->log_count, std::max(c, m) + chl->low_entries);
  // Slots are 32-bit; the settings check keeps the fixed part below this,
  // so only a cluster count no log can hold reaches it.
  return std::min(capacity, kMaxSlots);
}

// Finds the first live slot, starting from the last known head, so slots that died since are
// skipped and the search need not begin again. With no known head it starts at the tail. The
// result is stored, and is kNone when nothing is live.
uint64_t bp_chl_head(bp_cluster_header_log_t *chl) {
  chl->head = bp_cluster_header_index_next_live_slot(chl->index, chl->head == kNone ? chl->tail : chl->head);
  return chl->head;
}

// Counts free slots from the tail up to the head. With capacity 100, head 30 and tail 80 it is 100
// + 30 - 80 = 50; with tail 30 and head 80 it is also 50. A tail equal to a live head means full,
// so it gives 0.
uint64_t bp_chl_available(bp_cluster_header_log_t *chl, uint32_t n) {
  uint64_t capacity = bp_chl_capacity(chl, n);
  uint64_t h = bp_chl_head(chl);
  if (h == kNone) return capacity;
  return chl->tail <= h ? h - chl->tail : capacity + h - chl->tail;
}

bool bp_chl_has_space(bp_cluster_header_log_t *chl, uint64_t k, uint32_t n) {
  // With no live entry there is nothing to overwrite, so the answer is true whatever k is.
  return bp_chl_head(chl) == kNone || bp_chl_available(chl, n) >= k;
}

bool bp_chl_critical(bp_cluster_header_log_t *chl, uint32_t n) {
  // The extra 1 matches bp_chl_append_room: when this is false and something is live, at least one
  // slot remains above the critical reserve, so an append can make progress.
  return !bp_chl_has_space(chl, uint64_t{chl->critical_entries} + 1, n);
}

bool bp_chl_low(bp_cluster_header_log_t *chl, uint32_t n) { return !bp_chl_has_space(chl, chl->low_entries, n); }

// Entries an append may write while leaving the critical reserve untouched: 25 available with
// critical_entries 10 gives 15. To be called only after the critical check has passed or its
// handler has made space.
uint64_t bp_chl_append_room(bp_cluster_header_log_t *chl, uint32_t n) {
  uint64_t a = bp_chl_available(chl, n);
  RS_ASSERT(a > chl->critical_entries, "No space to append log entries.");
  return a - chl->critical_entries;
}

// Writes the entries in runs, each ending at the capacity or at the last entry. With capacity 100,
// tail 95 and 12 entries, 5 go to slots 95 to 99, the log rolls over, and 7 go to slots 0 to 6.
// n_new is the number of clusters not yet in the index. After an error, runs completed earlier
// stay written and indexed.
error_stack_t *bp_chl_write_at_tail(bp_cluster_header_log_t *chl, bp_cluster_header_log_entry_t *d, uint64_t count,
                                    uint32_t n_new) {
  if (count == 0) return nullptr;
  uint64_t capacity = bp_chl_capacity(chl, n_new);
  // A tail at or past the capacity leaves no room, so the loop writes nothing on its first pass
  // and rolls over at once.
  uint64_t room = chl->tail < capacity ? capacity - chl->tail : 0;
  uint64_t done = 0;
  std::vector<buffered_disk_array_run_t> runs;
  while (done < count) {
    uint64_t k = std::min(count - done, room);
    if (k > 0) {
      uint32_t fresh = 0, moved = 0;
      for (uint64_t i = done; i < done + k; i++) {
        if (d[i].kind == BP_CLUSTER_HEADER_KIND_NEW) fresh++;
        if (d[i].move_count != 0) moved++;
        RS_ASSERT(d[i].cluster != 0, "Invalid cluster number.");
      }
      RS_ASSERT(fresh <= n_new, "Invalid cluster count.");
      add_stat(chl, BP_STAT_CLUSTER_HEADER_WRITE_COUNT, static_cast<int64_t>(k));
      add_stat(chl, BP_STAT_CLUSTER_HEADER_REWRITE_COUNT, moved);
      if (k > 1) {
        add_stat(chl, BP_STAT_CLUSTER_HEADER_RUN_WRITE_COUNT, 1);
        add_stat(chl, BP_STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH, static_cast<int64_t>(k));
      }
      // The run fills tail to tail + k - 1, so its end may equal the guard. With tail 10 and guard
      // 40, 30 entries fit and 31 force a sync. A guard behind the tail allows the run up to the
      // capacity. The sync costs time but usually lets the guard follow the head.
      if (chl->guard != kNone && !bp_chl_in_range(chl->tail + k, chl->tail, chl->guard)) {
        add_stat(chl, BP_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT, 1);
        error_stack_t *e = sync_log(chl);
        if (e != nullptr) {
          es_add(e, "Error writing cluster header log.");
          return e;
        }
        // Still past the guard: the run would overwrite live entries whose
        // only copy it holds (a log whose files or states disagree, or
        // settings that shrank it below its live entries). Refused whole.
        if (chl->guard != kNone && !bp_chl_in_range(chl->tail + k, chl->tail, chl->guard))
          return es_new(ES_CODE_CORRUPTION,
                        "Cluster header log write of %lu entries at offset %lu would overwrite the live entries at "
                        "offset %lu.",
                        static_cast<unsigned long>(k), static_cast<unsigned long>(chl->tail),
                        static_cast<unsigned long>(chl->guard));
      }
      uint64_t tail = chl->tail;
      RS_ASSERT(tail + k <= kMaxSlots, "Tail offset is too big.");
      error_stack_t *e;
      {
        unlocked u(chl->mutex);
        runs.clear();
        for (uint64_t i = 0; i < k; i++) {
          // Slot and time stamp are only known here, so the entry header is encoded into the
          // caller's buffer just before the write. Stamps rise by one per entry, which lets a
          // later reader tell the newer of two entries for one cluster.
          bp_cluster_header_entry_t h{tail + i, chl->next_time_stamp + i, d[done + i].cluster, d[done + i].move_count};
          bp_cluster_header_entry_encode(&h, d[done + i].buffer);
          runs.push_back(buffered_disk_array_run_t{d[done + i].buffer, 1});
        }
        int64_t grown = 0;
        e = bp_buffered_disk_array_write_list(chl->statistics, chl->log, chl->buffered_array, 0, tail, runs.data(),
                                              static_cast<uint32_t>(k), &grown);
        add_stat(chl, BP_STAT_DISK, grown);
      }
      // The index changes only after the write has succeeded. If the write fails it still names
      // the previous entries, and since the tail has not moved, the next write uses the same
      // slots.
      if (e == nullptr) e = bp_cluster_header_index_add_entries(chl->index, d + done, k, tail);
      if (e != nullptr) {
        es_add(e, "Error writing cluster header log.");
        return e;
      }
      bp_chl_mark_written(chl, tail, k);
      chl->tail = tail + k;
      chl->log_count = std::max(chl->log_count, chl->tail);
      chl->next_time_stamp += k;
      bp_states_set(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, chl->tail);
      // The state holds the last stamp used, while next_time_stamp is the next one to give out,
      // hence the minus 1.
      bp_states_set(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, chl->next_time_stamp - 1);
      done += k;
      // Clusters just added now count as live in the index, so they leave n_new; otherwise the
      // next capacity calculation would count them twice.
      n_new -= fresh;
      room -= k;
    }
    // Also reached when the last entry exactly fills the log, so the tail does not stay at the
    // capacity after a successful call.
    if (room == 0) {
      roll_over(chl);
      capacity = bp_chl_capacity(chl, n_new);
      room = capacity;
      RS_ASSERT(room != 0, "Unexpected tail offset.");
    }
  }
  return nullptr;
}

// Reads count entries into out, which needs count * entry_size bytes. The mutex must be held on
// entry and is released during the reads, so a caller that needs the slots to stay put has to lock
// their clusters first.
error_stack_t *bp_chl_read_entries(bp_cluster_header_log_t *chl, uint64_t first, uint64_t count, uint8_t *out) {
  add_stat(chl, BP_STAT_CLUSTER_HEADER_READ_COUNT, static_cast<int64_t>(count));
  if (count > 1) {
    add_stat(chl, BP_STAT_CLUSTER_HEADER_RUN_READ_COUNT, 1);
    add_stat(chl, BP_STAT_CLUSTER_HEADER_RUN_READ_LENGTH, static_cast<int64_t>(count));
  }
  error_stack_t *e = nullptr;
  {
    unlocked u(chl->mutex);
    uint8_t short_read = 0;
    // Keeps each read below 4 GiB, so its byte length fits 32 bits: with entries of 4096 bytes a
    // step is 1048575 entries.
    uint64_t step = 0xFFFFFFFFu / chl->entry_size;
    for (uint64_t done = 0; done < count && e == nullptr;) {
      uint64_t k = std::min(step, count - done);
      e = bp_buffered_disk_array_read(chl->statistics, chl->log, chl->buffered_array, 0, first + done,
                                      static_cast<uint32_t>(k), &short_read, out + done * chl->entry_size);
      done += k;
    }
  }
  if (e != nullptr) es_add(e, "Error reading cluster header log.");
  return e;
}

// Identifies the cluster in an entry, first from its entry header, then from the header image
// behind it. In the second case header_valid stays unset, the move count is unknown and the offset
// is the slot read. With a valid header the offset is the one it states, which may differ from
// slot, so the caller has to compare. If both fail, readable stays false.
bp_chl_checked_t bp_chl_check_entry(bp_cluster_header_log_t *chl, const uint8_t *buffer, uint64_t slot) {
  bp_chl_checked_t c{};
  bp_cluster_header_entry_t h;
  if (bp_cluster_header_entry_decode(buffer, chl->entry_size, &h)) {
    c.readable = c.header_valid = true;
    c.cluster = h.cluster;
    c.move_count = h.move_count;
    c.time_stamp = h.time_stamp;
    c.offset = h.offset;
    return c;
  }
  const char *failing = nullptr;
  uint32_t n = bp_cluster_check_header_summary(chl->settings, chl->states, nullptr, buffer + BP_CLUSTER_HEADER_ENTRY_SIZE,
                                               chl->entry_size - BP_CLUSTER_HEADER_ENTRY_SIZE, &failing);
  if (n != 0) {
    c.readable = true;
    c.cluster = n;
    c.move_count = BP_CLUSTER_HEADER_MOVES_UNKNOWN;
    c.offset = slot;
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster %u log entry header is corrupt at offset %lu. Ignored.", n,
           static_cast<unsigned long>(slot));
  }
  return c;
}

namespace {

// Takes all the numbers or none. On the first one already locked, those taken so far are given
// back, so a waiter holds nothing while it sleeps and two batches cannot block each other.
bool try_lock_all(bp_cluster_header_log_t *chl, const std::vector<uint32_t> &numbers) {
  for (size_t i = 0; i < numbers.size(); i++) {
    if (!chl->locked.insert(numbers[i]).second) {
      for (size_t j = 0; j < i; j++) chl->locked.erase(numbers[j]);
      return false;
    }
  }
  return true;
}

// A batch may name a cluster twice. Locking the same number twice would fail against the batch's
// own lock and wait without end, so duplicates are dropped while the first-seen order is kept.
std::vector<uint32_t> distinct(const bp_cluster_header_log_entry_t *d, uint64_t n) {
  std::vector<uint32_t> numbers;
  std::unordered_set<uint32_t> seen;
  for (uint64_t i = 0; i < n; i++)
    if (seen.insert(d[i].cluster).second) numbers.push_back(d[i].cluster);
  return numbers;
}

// Waits until cluster c is free and takes it. The log mutex must be held, as it protects the
// locked set.
void lock_one(bp_cluster_header_log_t *chl, uint32_t c) {
  while (!chl->locked.insert(c).second) condition_wait(chl->condition);
}

void unlock_numbers(bp_cluster_header_log_t *chl, const std::vector<uint32_t> &numbers) {
  for (uint32_t c : numbers) {
    bool was = chl->locked.erase(c) == 1;
    RS_ASSERT(was, "Cluster was not locked.");
  }
  // Waiters want different clusters, so all are woken and each tests its own again.
  condition_broadcast(chl->condition);
}

// With ClusterHeaderExtraChecking: what the entry header says against the
// slot and the cluster asked for, logged (the image's own check decides).
void extra_check_load(bp_cluster_header_log_t *chl, const uint8_t *buffer, uint64_t o, uint32_t a, uint32_t b,
                      const char *failing) {
  bp_cluster_header_entry_t h;
  bool valid = bp_cluster_header_entry_decode(buffer, chl->entry_size, &h);
  unsigned long slot = static_cast<unsigned long>(o);
  if (valid && h.offset != o)
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster log entry at offset %lu expected to be at offset %lu. Ignoring.", slot,
           static_cast<unsigned long>(h.offset));
  if (!valid) BP_LOG(chl->log, LOG_LEVEL_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.", slot);
  if (b == 0)
    BP_LOG(chl->log, LOG_LEVEL_WARNING,
           "Cluster log entry at offset %lu contains a corrupt cluster header, failed %s checksum. Ignoring.", slot,
           failing);
  // Here the image is the right cluster's and only the entry header disagrees. It is logged and
  // the image is still used.
  if (valid && b == a && h.cluster != a)
    BP_LOG(chl->log, LOG_LEVEL_WARNING,
           "Log entry for cluster header %u contains cluster header %u. Requested cluster header was %u. Ignoring.",
           h.cluster, b, a);
}

// Logs what is wrong with cluster a's header and rebuilds it from the body
// where there is one to read.
error_stack_t *repair_from_body(bp_cluster_header_log_t *chl, uint32_t a, uint32_t b, const char *failing,
                                bool missing, bp_cluster_t *cluster) {
  // Returns no error and leaves the cluster as it was initialised, since no rebuild is tried for
  // this pool type. The same happens below when there are no body callbacks.
  if (chl->pool_type_1) {
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster header %u is corrupt. Unable to repair in BAT.", a);
    return nullptr;
  }
  if (missing) {
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster header %u is missing.", a);
  } else if (b != 0) {
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster header %u is corrupt. Expected %u but found %u.", a, a, b);
  } else {
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster header %u is corrupt, failed %s checksum.", a, failing);
  }
  if (chl->bodies == nullptr) return nullptr;
  bp_cluster_body_t *body = bp_cluster_body_create();
  error_stack_t *e = chl->bodies->read(chl->bodies->context, a, body);
  if (e != nullptr) {
    bp_cluster_body_destroy(body);
    return e;
  }
  e = bp_cluster_rebuild_header(chl->log, a, body, cluster, chl->statistics);
  // Corruption found while rebuilding is dropped and the cluster is returned as the rebuild left
  // it; other errors go to the caller. The body is not destroyed here after the call, as it is
  // then reached through the cluster.
  if (e != nullptr && es_get_code(e) != ES_CODE_CORRUPTION) return e;
  es_free(e);
  cluster->stored_length = cluster->length;
  if (bp_cluster_is_complete(cluster)) bp_cluster_body_destroy(bp_cluster_detach_body(cluster));
  return nullptr;
}

}  // namespace

// Blocks until every cluster in the batch is free. Holding them keeps loads of these clusters from
// reading while their entries are being moved; the unlock must be given the same entries.
void bp_chl_lock_batch(bp_cluster_header_log_t *chl, const bp_cluster_header_log_entry_t *d, uint64_t n) {
  std::vector<uint32_t> numbers = distinct(d, n);
  while (!try_lock_all(chl, numbers)) condition_wait(chl->condition);
}

void bp_chl_unlock_batch(bp_cluster_header_log_t *chl, const bp_cluster_header_log_entry_t *d, uint64_t n) {
  unlock_numbers(chl, distinct(d, n));
}

// Length of the run from p worth reading at once, ending at a live slot. Up to gap_entries dead
// slots between live ones are bridged. With gap_entries 2 and slots live, dead, dead, live, dead,
// dead, dead, live, the third dead slot in a row ends the scan and the result is 4. Dead slots
// before the first live one do not end it but count in the length; no live slot gives 0.
uint64_t bp_chl_scan_run(bp_cluster_header_log_t *chl, uint64_t p, uint64_t n) {
  uint64_t last_live = 0, dead = 0;
  bool any = false;
  for (uint64_t i = 0; i < n; i++) {
    uint32_t c = 0;
    if (bp_cluster_header_index_is_live(chl->index, p + i, &c)) {
      last_live = i;
      any = true;
      dead = 0;
    } else if (any && ++dead > chl->gap_entries) {
      break;
    }
  }
  return any ? last_live + 1 : 0;
}

void bp_cluster_header_log_check(const bp_cluster_header_log_t *chl) {
  RS_ASSERT(chl != nullptr, "Cluster header log is NULL.");
  RS_ASSERT(chl->magic1 == BP_CLUSTER_HEADER_LOG_MAGIC1, "Cluster header log MAG1.");
  RS_ASSERT(chl->magic2 == BP_CLUSTER_HEADER_LOG_MAGIC2, "Cluster header log MAG2.");
}

// Appends in batches, each sized to the room above the critical reserve. Live entries that the
// background thread has read ahead go in front of the caller's in the same batch, which moves them
// to the tail and lets the head advance. One append runs at a time. On an error, batches already
// written remain in the log.
error_stack_t *bp_cluster_header_log_append(bp_cluster_header_log_t *chl, bp_cluster_header_log_entry_t *entries,
                                            uint64_t count) {
  if (count == 0) return nullptr;
  bp_cluster_header_log_check(chl);
  // Each entry names a body whose write has returned: made durable first,
  // an entry that reaches the disk (synced or not) never names a body the
  // disk may lose.
  if (chl->bodies != nullptr && chl->bodies->sync != nullptr) {
    error_stack_t *e = chl->bodies->sync(chl->bodies->context);
    if (e != nullptr) {
      es_add(e, "Error writing cluster header log.");
      return e;
    }
  }
  rs_mutex_lock(chl->mutex);
  RS_ASSERT(!chl->appending, "bp_cluster_header_log_append() is not re-entrant safe.");
  chl->appending = true;
  error_stack_t *e = nullptr;
  uint64_t done = 0;
  std::vector<bp_cluster_header_log_entry_t> batch;
  while (done < count && e == nullptr) {
    uint32_t n_new = 0;
    std::unordered_set<uint32_t> seen;
    // Done again for each batch, since earlier batches have put clusters in the index and the
    // mutex was released meanwhile. Only the first entry of an unknown cluster is new: for 7, 7, 9
    // with none indexed, n_new is 2.
    for (uint64_t i = done; i < count; i++) {
      bool fresh = seen.insert(entries[i].cluster).second &&
                   bp_cluster_header_index_get_slot(chl->index, entries[i].cluster) == kNone;
      entries[i].kind = fresh ? BP_CLUSTER_HEADER_KIND_NEW : BP_CLUSTER_HEADER_KIND_KNOWN;
      if (fresh) n_new++;
    }
    if (bp_chl_critical(chl, n_new)) {
      e = bp_chl_critical_handler(chl, n_new);
      if (e != nullptr) break;
    }
    uint64_t room = bp_chl_append_room(chl, n_new);
    uint64_t skipped = 0, moved = 0, n;
    batch.clear();
    if (bp_chl_entries_ready(chl)) {
      e = bp_chl_take(chl, room, &batch, &skipped);
      if (e != nullptr) break;
      moved = batch.size();
      RS_ASSERT(moved <= room, "Received too many clusters from read thread.");
      // Can be 0 when the moved entries use all the room. The batch is still written and the loop
      // comes round again for the caller's entries.
      n = std::min(count - done, room - moved);
    } else {
      n = std::min(count - done, room);
    }
    batch.insert(batch.end(), entries + done, entries + done + n);
    bp_chl_lock_batch(chl, batch.data(), batch.size());
    e = bp_chl_write_at_tail(chl, batch.data(), batch.size(), n_new);
    bp_chl_unlock_batch(chl, batch.data(), batch.size());
    // Done after the write, failed or not, because the batch was taken from the read-ahead
    // entries. Skipped ones were taken without being written and are released with them.
    if (moved + skipped > 0) bp_chl_release(chl, moved + skipped);
    if (e != nullptr) break;
    done += n;
    // Wakes the background thread before space becomes critical, so that a later append is less
    // likely to need the critical handler itself.
    if (bp_chl_low(chl, 0) && chl->idle != 0) {
      BP_LOG(chl->log, LOG_LEVEL_DEBUG, "Signalling cluster header log background thread due to low space.");
      bp_chl_wake(chl);
    }
  }
  chl->appending = false;
  rs_mutex_unlock(chl->mutex);
  return e;
}

error_stack_t *bp_cluster_header_log_flush(bp_cluster_header_log_t *chl, bool flush_index) {
  bp_cluster_header_log_check(chl);
  rs_mutex_lock(chl->mutex);
  error_stack_t *e = sync_log(chl);
  // The index is flushed only after the log has been synced, so a stored index does not get ahead
  // of the entries it names.
  if (e == nullptr && flush_index) e = bp_cluster_header_index_flush(chl->index);
  rs_mutex_unlock(chl->mutex);
  return e;
}

// Gives disk space of dead slots back and reports how many were found. While an append is running
// it does nothing and returns no error, with released at 0.
error_stack_t *bp_cluster_header_log_release_dead(bp_cluster_header_log_t *chl, uint64_t *released) {
  bp_cluster_header_log_check(chl);
  *released = 0;
  rs_mutex_lock(chl->mutex);
  // sync_log releases the mutex, so an append may slip in. Each written entry advances the stamp,
  // so a changed stamp reveals an append that began and finished in between.
  const uint64_t stamp = chl->next_time_stamp;
  error_stack_t *e = chl->appending ? nullptr : sync_log(chl);
  // Only when nothing was appended around the sync is every entry that
  // replaced a dead one durable; else a later call gives the space back.
  if (e != nullptr || chl->appending || chl->next_time_stamp != stamp) {
    rs_mutex_unlock(chl->mutex);
    if (e != nullptr) es_add(e, "Error writing cluster header log.");
    return e;
  }
  // Flushed before any block is punched, so the stored index no longer names the slots about to
  // lose their contents.
  e = bp_cluster_header_index_flush(chl->index);
  // Runs of dead slots, and runs of live ones written since the last
  // release (an entry's unused table space is zeros: its blocks go too).
  std::vector<std::pair<uint64_t, uint64_t>> runs, fresh;
  if (e == nullptr) {
    rs_mutex_lock(chl->index->mutex);
    const std::vector<uint32_t> &owner = chl->index->slot_to_cluster;
    const uint64_t z = std::min<uint64_t>(chl->log_count, owner.size());
    // When at least z entries were written since the last release, the tail may have gone all the
    // way round and comparing positions says nothing, so each live slot counts as fresh.
    const bool all = chl->next_time_stamp - chl->released_stamp >= z;
    auto is_fresh = [&](uint64_t s) {
      if (all) return true;
      // With released_tail 900 and tail 50 the writes ran over the end: slots 900 and up and slots
      // 0 to 49 are fresh.
      return chl->released_tail <= chl->tail ? s >= chl->released_tail && s < chl->tail
                                             : s >= chl->released_tail || s < chl->tail;
    };
    // Joins neighbouring slots of the same sort into one punch. With slots 0 to 3 dead, 4 and 5
    // live and fresh, and 6 to 9 live and older, it records the run (0, 4), the fresh run (4, 2)
    // and nothing for the rest.
    for (uint64_t s = 0; s < z;) {
      const bool dead = owner[s] == 0;
      const bool wanted = dead || is_fresh(s);
      uint64_t end = s + 1;
      while (end < z && (owner[end] == 0) == dead && (dead || is_fresh(end)) == wanted) end++;
      if (dead) {
        runs.emplace_back(s, end - s);
        *released += end - s;
      } else if (wanted) {
        fresh.emplace_back(s, end - s);
      }
      s = end;
    }
    rs_mutex_unlock(chl->index->mutex);
  }
  // The mutex stays held: no append writes a slot while it is released.
  for (const auto &r : runs) {
    if (e != nullptr) break;
    e = bp_disk_array_punch_blocks(chl->statistics, chl->log, chl->disk_array, r.first, r.second, false);
  }
  for (const auto &r : fresh) {
    if (e != nullptr) break;
    e = bp_disk_array_punch_blocks(chl->statistics, chl->log, chl->disk_array, r.first, r.second, true);
  }
  // The marks move only when every punch succeeded; after a failure the next call covers the same
  // fresh slots again.
  if (e == nullptr) {
    chl->released_tail = chl->tail;
    chl->released_stamp = chl->next_time_stamp;
  }
  // The blocks were punched in the disk array beneath the buffered array, so what that holds is
  // dropped, even if a punch failed part way.
  bp_buffered_disk_array_drop_buffer(chl->buffered_array);
  rs_mutex_unlock(chl->mutex);
  if (e != nullptr) es_add(e, "Error writing cluster header log.");
  return e;
}

uint64_t bp_cluster_header_log_entry_size(const bp_settings_t *settings, bp_states_t *states) {
  return bp_cluster_blocklets_serialised_size(settings, states);
}

uint8_t *bp_cluster_header_log_entry_from_cluster(bp_cluster_header_log_t *chl, bp_cluster_t *cluster) {
  bp_cluster_header_log_check(chl);
  // Zeroed, with the entry header area left empty for bp_chl_write_at_tail to fill in. The buffer
  // belongs to the caller and was made with new[].
  uint8_t *buffer = new uint8_t[chl->entry_size]();
  bp_cluster_write_header_summary(cluster, buffer + BP_CLUSTER_HEADER_ENTRY_SIZE);
  return buffer;
}

// Returns the cluster only if everything about the entry agrees: its header decodes, states slot
// s, carries a stamp already given out and a cluster number in range, and the image names the same
// cluster. With next_time_stamp 500, stamp 499 passes and 500 does not. Otherwise 0, and h is then
// not to be used.
uint32_t bp_chl_entry_owner(bp_cluster_header_log_t *chl, const uint8_t *buffer, uint64_t s,
                            bp_cluster_header_entry_t *h) {
  if (!bp_cluster_header_entry_decode(buffer, chl->entry_size, h) || h->offset != s ||
      h->time_stamp >= chl->next_time_stamp || h->cluster == 0 || h->cluster > chl->most_cluster)
    return 0;
  const char *failing = nullptr;
  uint32_t n = bp_cluster_check_header_summary(chl->settings, chl->states, nullptr, buffer + BP_CLUSTER_HEADER_ENTRY_SIZE,
                                               chl->entry_size - BP_CLUSTER_HEADER_ENTRY_SIZE, &failing);
  return n == h->cluster ? n : 0;
}

namespace {

// The entry header at slot s names another cluster or slot than the one
// the index gave: the bytes are not that cluster's entry.
bool foreign_entry(bp_cluster_header_log_t *chl, const uint8_t *buffer, uint64_t s, uint32_t a) {
  bp_cluster_header_entry_t h;
  // A header that does not decode is not foreign: it names nobody, so the bytes may still be this
  // cluster's damaged entry.
  return bp_cluster_header_entry_decode(buffer, chl->entry_size, &h) && (h.cluster != a || h.offset != s);
}

// Slot s's bytes read with the log mutex held: a slot the index gives a
// cluster is out of the tail's reach, and the index changes only under
// the mutex.
error_stack_t *read_held(bp_cluster_header_log_t *chl, uint64_t s, std::vector<uint8_t> *bytes) {
  bytes->assign(chl->entry_size, 0);
  uint8_t short_read = 1;
  error_stack_t *e = bp_buffered_disk_array_read(chl->statistics, chl->log, chl->buffered_array, 0, s, 1, &short_read,
                                                 bytes->data());
  if (e != nullptr) es_add(e, "Error reading cluster header log.");
  return e;
}

// Bounds the chain of slots followed by one load, since the mutex is held through all its reads. A
// longer chain counts as not corrected.
const int kCorrectionSteps = 8;

// The log's entry h at its slot holds cluster b's header where the index
// gives the slot another cluster: the index is damaged. Each step makes
// one slot agree with the log: b keeps the newer of that entry and the one
// at its own index slot, and when its old slot holds a third cluster's
// entry, that slot is next. Only clusters nobody else has locked are
// touched (a, the one asked for, is the caller's); false leaves the rest
// to the next open.
bool correct_index(bp_cluster_header_log_t *chl, uint32_t a, bp_cluster_header_entry_t h, error_stack_t **error) {
  std::vector<uint32_t> took;
  std::vector<uint8_t> bytes;
  bool done = false;
  for (int step = 0; step < kCorrectionSteps && !done && *error == nullptr; step++) {
    const uint32_t b = h.cluster;
    if (b != a && std::find(took.begin(), took.end(), b) == took.end()) {
      // Does not wait for the lock: the caller already holds cluster a, and waiting for another
      // one here could deadlock.
      if (!chl->locked.insert(b).second) break;
      took.push_back(b);
    }
    const uint64_t q = bp_cluster_header_index_get_slot(chl->index, b);
    bp_cluster_header_entry_t hq{};
    uint32_t owner = 0;
    if (q != kNone && q != h.offset) {
      *error = read_held(chl, q, &bytes);
      if (*error != nullptr) break;
      owner = bp_chl_entry_owner(chl, bytes.data(), q, &hq);
    }
    // If h has stamp 40 at slot 12 and b's own slot 30 holds an entry of b with stamp 55, b stays
    // at slot 30 and only the record of slot 12 is put right.
    const bool older = owner == b && hq.time_stamp > h.time_stamp;
    // The cluster whose entry the old slot holds is the next step's: held
    // before anything changes, or the slot stays as the index has it.
    const bool next = !older && owner != 0 && owner != b && q != kNone && q != h.offset;
    if (next && owner != a && std::find(took.begin(), took.end(), owner) == took.end()) {
      if (!chl->locked.insert(owner).second) break;
      took.push_back(owner);
    }
    *error = bp_cluster_header_index_correct(chl->index, &h, !older);
    if (*error != nullptr) break;
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster header log index record at offset %lu rebuilt from the log: cluster %u%s.",
           static_cast<unsigned long>(h.offset), b, older ? ", an older entry" : "");
    if (older || q == kNone || q == h.offset || owner == b) {
      done = true;
    } else if (owner == 0) {
      // Its old slot holds no entry the log vouches for: the record there
      // still names b.
      bp_cluster_header_index_mark_damaged(chl->index, q);
      done = true;
    } else {
      // Goes on with the entry found in b's old slot. Say the index gives cluster 3 slot 5, which
      // holds 4's entry, while 4's slot 9 holds 3's. The first step gives slot 5 to cluster 4, and
      // the next one works on 3's entry at slot 9.
      h = hq;
    }
  }
  for (uint32_t c : took) chl->locked.erase(c);
  if (!took.empty()) condition_broadcast(chl->condition);
  return done;
}

}  // namespace

// Loads cluster a's header as raw bytes, as a cluster, or both; outputs passed as null are
// skipped. Both results belong to the caller, raw to be freed with delete[]. A cluster with
// neither an entry nor a body is returned as initialised, not as null. The offset is set even on
// an error.
error_stack_t *bp_cluster_header_log_load_header(bp_cluster_header_log_t *chl, uint32_t a, uint8_t **raw,
                                                 uint64_t *offset, bp_cluster_t **out) {
  bp_cluster_header_log_check(chl);
  RS_ASSERT(a != 0, "Cluster is zero.");
  if (raw != nullptr) *raw = nullptr;
  if (out != nullptr) *out = nullptr;
  uint8_t *buffer = new uint8_t[chl->entry_size]();
  rs_mutex_lock(chl->mutex);
  // The read releases the mutex, so the cluster is locked as well: an append that wants to write a
  // new entry for it waits until the load is done.
  lock_one(chl, a);
  uint64_t o = bp_cluster_header_index_get_slot(chl->index, a);
  error_stack_t *e = nullptr;
  const uint8_t *summary = buffer + BP_CLUSTER_HEADER_ENTRY_SIZE;
  const uint64_t length = chl->entry_size - BP_CLUSTER_HEADER_ENTRY_SIZE;
  const char *failing = "header summary";
  uint32_t b = 0;
  bool foreign = false;
  // The entry read is checked against the cluster and slot asked for: one
  // holding another cluster's header is damage of the index, corrected
  // from the log where it can be (then read again), else marked for the
  // next open; its bytes are never handed out as this cluster's.
  for (int attempt = 0; o != kNone && e == nullptr; attempt++) {
    e = bp_chl_read_entries(chl, o, 1, buffer);
    if (e != nullptr) break;
    failing = "header summary";
    b = bp_cluster_check_header_summary(chl->settings, chl->states, nullptr, summary, length, &failing);
    // An image naming this cluster is its own, whatever its entry header.
    foreign = b != a && (b != 0 || foreign_entry(chl, buffer, o, a));
    bp_cluster_header_entry_t h;
    const uint32_t owner = bp_chl_entry_owner(chl, buffer, o, &h);
    // Leaves the loop when the image is right, when no other cluster can be proven to own the
    // slot, or on the second attempt, so at most one correction and one further read are made.
    if (b == a || owner == 0 || owner == a || attempt > 0) break;
    BP_LOG(chl->log, LOG_LEVEL_WARNING,
           "Cluster header log index gives cluster %u the entry at offset %lu, which holds cluster %u's header.", a,
           static_cast<unsigned long>(o), owner);
    // Not tried during an append, which releases the mutex between writing a slot and recording it
    // in the index; the two may differ then without any damage.
    const bool corrected = !chl->appending && correct_index(chl, a, h, &e);
    if (e != nullptr) break;
    if (!corrected) {
      bp_cluster_header_index_mark_damaged(chl->index, o);
      BP_LOG(chl->log, LOG_LEVEL_WARNING, "The cluster header log index is rebuilt at the next open.");
      break;
    }
    // The correction may have moved the cluster or left it without a slot. In the second case the
    // loop ends and the cluster is treated as missing below.
    o = bp_cluster_header_index_get_slot(chl->index, a);
    b = 0;
    foreign = false;
  }
  if (e == nullptr && out != nullptr) {
    bp_cluster_t *cluster = bp_cluster_init(a, false, chl->settings, chl->states);
    if (o != kNone && bp_settings_get(chl->settings, BP_SETTING_CLUSTER_HEADER_EXTRA_CHECKING) == 1)
      extra_check_load(chl, buffer, o, a, b, failing);
    if (o != kNone && b == a) {
      e = bp_cluster_load_header(cluster, summary, length);
    } else {
      bool repair = o != kNone;
      // Without an index slot, a cluster is missing only if a body exists for it. The body store
      // is asked first, so a cluster that was not written yet is not reported or rebuilt.
      if (!repair && !chl->pool_type_1 && chl->bodies != nullptr)
        e = chl->bodies->exists(chl->bodies->context, a, &repair);
      if (e == nullptr && repair) e = repair_from_body(chl, a, b, failing, o == kNone, cluster);
    }
    if (e != nullptr) {
      bp_cluster_destroy(cluster);
    } else {
      *out = cluster;
    }
  }
  unlock_numbers(chl, std::vector<uint32_t>{a});
  rs_mutex_unlock(chl->mutex);
  if (raw != nullptr && e == nullptr && o != kNone && !foreign) {
    *raw = buffer;
  } else {
    delete[] buffer;
  }
  if (offset != nullptr) *offset = o;
  return e;
}

error_stack_t *bp_cluster_header_log_quarantine_entry(bp_cluster_header_log_t *chl, quarantine_event_t *event,
                                                      uint32_t cluster) {
  std::string description = "original cluster header log entry for cluster " + std::to_string(cluster);
  uint8_t *raw = nullptr;
  uint64_t offset = kNone;
  // Asks for the raw bytes only, so no cluster is built and no repair from the body is attempted
  // on evidence for the event.
  error_stack_t *e = bp_cluster_header_log_load_header(chl, cluster, &raw, &offset, nullptr);
  if (e == nullptr) {
    if (raw == nullptr && offset == kNone)
      description += "\nUnable to find cluster " + std::to_string(cluster) + " in the cluster header log index.";
    if (raw == nullptr && offset != kNone)
      description += "\nThe cluster header log entry at offset " + std::to_string(offset) +
                     " holds another cluster's header. Not attached.";
    // Attached even without bytes, with length 0, so the event still records why there are none.
    e = rs_quarantine_attach(event, chl->log, description.c_str(), raw, raw == nullptr ? 0 : chl->entry_size);
    delete[] raw;
  }
  if (e != nullptr) es_add(e, "Error attaching cluster header log entry for cluster %u to quarantine event.", cluster);
  return e;
}

error_stack_t *bp_cluster_header_log_get_cluster(bp_cluster_header_log_t *chl, uint32_t cluster, bp_cluster_t **out) {
  return bp_cluster_header_log_load_header(chl, cluster, nullptr, nullptr, out);
}

uint32_t bp_cluster_header_log_index_lookup(bp_cluster_header_log_t *chl, uint32_t cluster) {
  bp_cluster_header_log_check(chl);
  return bp_cluster_header_index_get_slot(chl->index, cluster);
}

// Returns the path of the file holding the cluster's entry and sets the byte offset in it. The
// text is a strdup copy for the caller to free; a cluster without a slot gives null and offset 0.
char *bp_cluster_header_log_entry_location(bp_cluster_header_log_t *chl, uint32_t cluster, uint64_t *byte_offset) {
  bp_cluster_header_log_check(chl);
  RS_ASSERT(cluster != 0, "Invalid cluster number.");
  *byte_offset = 0;
  uint32_t slot = bp_cluster_header_index_get_slot(chl->index, cluster);
  if (slot == kNone) return nullptr;
  rope_t *path = bp_disk_array_block_location(chl->disk_array, slot, byte_offset);
  char *text = strdup(rope_str(path));
  rope_destroy(path);
  return text;
}

uint32_t bp_cluster_header_log_get_cluster_count(bp_cluster_header_log_t *chl) {
  bp_cluster_header_log_check(chl);
  rs_mutex_lock(chl->mutex);
  // This is the highest cluster number, not how many are live: with clusters 1, 2 and 9 it is 9.
  // bp_cluster_header_log_live_count gives the number of live ones.
  uint32_t n = bp_cluster_header_index_get_max_cluster(chl->index);
  rs_mutex_unlock(chl->mutex);
  return n;
}

uint32_t bp_cluster_header_log_live_count(bp_cluster_header_log_t *chl) {
  bp_cluster_header_log_check(chl);
  rs_mutex_lock(chl->mutex);
  uint32_t n = bp_cluster_header_index_get_cluster_count(chl->index);
  rs_mutex_unlock(chl->mutex);
  return n;
}

uint64_t bp_cluster_header_log_disk_size(bp_cluster_header_log_t *chl) {
  bp_cluster_header_log_check(chl);
  return bp_disk_array_byte_size(chl->disk_array) + bp_cluster_header_index_disk_size(chl->index);
}

void bp_cluster_header_log_get_statistics(bp_cluster_header_log_t *chl, bp_memory_report_t *record) {
  bp_cluster_header_log_check(chl);
  rs_mutex_lock(chl->mutex);
  // Adds to the record, so the caller can sum several sources in it.
  record->word[BP_MEMORY_REPORT_CLUSTER_HEADER_LOG] += chl->buffered;
  rs_mutex_unlock(chl->mutex);
  bp_cluster_header_index_get_statistics(chl->index, record);
}

uint64_t bp_cluster_header_log_get_index_memory(bp_cluster_header_log_t *chl) {
  bp_cluster_header_log_check(chl);
  return 0;
}

// ---- iterator ------------------------------------------------------------------------

struct bp_cluster_header_log_iterator_t {
  uint32_t magic1;
  bp_cluster_header_log_t *chl;
  // The last number tried in the second phase, by cluster number. 0xFFFFFFFF marks the iteration
  // as finished.
  uint32_t last_number;
  // The numbers covered reach at least this far, even when the index knows none so high.
  uint32_t limit;
  uint64_t next_offset;
  bool log_order;
  // One bit per cluster number, so a cluster returned in log order is not returned again by
  // number.
  std::vector<bool> visited;
  bool include_unlogged;
  uint32_t magic2;
};

namespace {

void iterator_check(const bp_cluster_header_log_iterator_t *it) {
  RS_ASSERT(it != nullptr, "NULL.");
  RS_ASSERT(it->chl != nullptr, "Cluster header log object is NULL.");
  RS_ASSERT(it->magic1 == BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1, "Mag1.");
  RS_ASSERT(it->magic2 == BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2, "Mag2.");
}

}  // namespace

bp_cluster_header_log_iterator_t *bp_cluster_header_log_iterator_create(bp_cluster_header_log_t *chl, uint32_t limit,
                                                                        bool include_unlogged) {
  bp_cluster_header_log_check(chl);
  auto *it = new bp_cluster_header_log_iterator_t{};
  it->magic1 = BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1;
  it->chl = chl;
  it->limit = limit;
  it->next_offset = kNone;
  it->log_order = true;
  // Bit 0 is set from the start, because 0 is no cluster and is the value that ends the iteration.
  it->visited.assign(1, true);
  it->include_unlogged = include_unlogged;
  it->magic2 = BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2;
  return it;
}

// Returns clusters in two phases: first in log order from the head, then the remaining ones by
// number. With clusters 3, 1, 2 live in slots 5, 6, 8, guard 5, tail 9 and limit 5, it gives 3, 1,
// 2, then 4 and 5 if unlogged ones are included, then 0.
uint32_t bp_cluster_header_log_iterator_next(bp_cluster_header_log_iterator_t *it) {
  iterator_check(it);
  bp_cluster_header_log_t *chl = it->chl;
  // Computed on each call, as appends between calls can raise the highest number. The array only
  // grows.
  uint64_t bits = uint64_t{std::max(it->limit, bp_cluster_header_index_get_max_cluster(chl->index))} + 1;
  if (it->visited.size() < bits) it->visited.resize(bits, false);
  if (it->log_order) {
    rs_mutex_lock(chl->mutex);
    uint64_t p;
    // The saved position is good only between the guard and the tail; outside it the slots may
    // have been reused since, so the walk starts again at the head.
    if (it->next_offset != kNone && chl->guard != kNone && bp_chl_in_range(it->next_offset, chl->guard, chl->tail)) {
      p = bp_cluster_header_index_next_live_slot(chl->index, it->next_offset);
    } else {
      p = bp_chl_head(chl);
    }
    uint32_t c = 0;
    if (p != kNone) {
      c = bp_cluster_header_index_get_cluster(chl->index, p);
      RS_ASSERT(c != 0, "Invalid cluster number.");
      it->next_offset = p + 1;
    }
    rs_mutex_unlock(chl->mutex);
    // No live slot, or a cluster seen before, means the walk has come round or was sent back to
    // the head. The log phase then ends for good, and whatever it missed is found by number.
    if (p != kNone && !it->visited[c]) {
      it->visited[c] = true;
      return c;
    }
    it->log_order = false;
  }
  for (;;) {
    if (it->last_number == 0xFFFFFFFFu) return 0;
    uint64_t c = it->last_number + uint64_t{1};
    while (c < it->visited.size() && it->visited[c]) c++;
    if (c >= it->visited.size()) {
      it->last_number = 0xFFFFFFFFu;
      return 0;
    }
    it->visited[c] = true;
    it->last_number = static_cast<uint32_t>(c);
    // A number without a slot is passed over unless unlogged clusters were asked for; its bit is
    // set either way.
    if (it->include_unlogged || bp_cluster_header_index_get_slot(chl->index, it->last_number) != kNone)
      return it->last_number;
  }
}

uint32_t bp_cluster_header_log_iterator_get_max_cluster(bp_cluster_header_log_iterator_t *it) {
  iterator_check(it);
  // The range as of the last call to next, which sizes the array; before the first call it is 0.
  return static_cast<uint32_t>(it->visited.size() - 1);
}

void bp_cluster_header_log_iterator_destroy(bp_cluster_header_log_iterator_t *it) {
  iterator_check(it);
  // Overwritten before the memory is freed, so a stale pointer is likely to fail iterator_check.
  // The log itself is left alone.
  it->magic1 = BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1_DEAD;
  it->magic2 = BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2_DEAD;
  delete it;
}
