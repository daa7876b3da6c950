// The cluster header index (see bp_cluster_header_index.h).
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_index.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/disk/bp_disk_array.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// Two in-memory maps, cluster to slot and slot to cluster, are kept in step with a file of one
// record per log slot. New entries change the maps at once and queue in pending; write_pending
// later moves them to disk by groups. Between public calls tail equals flushed plus the pending
// count, and pending[0] belongs at record flushed. An open finds the newest believable record,
// compares it with the log's states, and then replays the file oldest first into the maps or
// empties the index. The helpers in the namespace take no lock: the public calls hold the mutex
// around them.
const int32_t kCodeCorrupt = ES_CODE_CORRUPTION;
const uint32_t kRecord = BP_CLUSTER_HEADER_ENTRY_SIZE;

// Unlocks on leaving the scope, so the early error returns below need no unlock of their own.
struct locked {
  explicit locked(mutex_t *m) : m_(m) { rs_mutex_lock(m_); }
  ~locked() { rs_mutex_unlock(m_); }
  mutex_t *m_;
};

std::string file_name(const char *directory) { return std::string(directory) + "cluster_header_index"; }

void grew(bp_cluster_header_index_t *x, int64_t delta) {
  if (x->statistics != nullptr && delta != 0) bp_statistics_add(x->statistics, x->log, BP_STAT_DISK, delta);
}

// Records per read: the buffer setting rounded down to whole groups, but at least one group. With
// 16384 records of buffer and a group of 100 it gives 16300. group is at least 1, so the remainder
// is defined.
uint64_t load_chunk(const bp_settings_t *s, uint32_t group) {
  uint64_t records = static_cast<uint64_t>(bp_settings_get(s, BP_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE)) / kRecord;
  records -= records % group;
  return std::max<uint64_t>(records, group);
}

error_stack_t *write_records(bp_cluster_header_index_t *x, uint64_t first, const bp_cluster_header_entry_t *r,
                             uint64_t n) {
  std::vector<uint8_t> bytes(n * kRecord);
  for (uint64_t i = 0; i < n; i++) bp_cluster_header_entry_encode(&r[i], bytes.data() + i * kRecord);
  int64_t delta = 0;
  error_stack_t *e = bp_buffered_disk_array_write(x->statistics, x->log, x->buffered, 0, first,
                                                  static_cast<uint32_t>(n), bytes.data(), &delta);
  // Counted before the error is returned, so growth reported by a write that failed part way still
  // reaches the statistics.
  grew(x, delta);
  return e;
}

// Overwrites n records with zeros, at most 4096 at a time to bound the buffer: n = 10000 goes out
// as 4096, 4096 and 1808. n = 0 writes nothing.
error_stack_t *zero_records(bp_cluster_header_index_t *x, uint64_t first, uint64_t n) {
  const uint64_t step = 4096;
  std::vector<uint8_t> zeros(std::min(n, step) * kRecord, 0);
  for (uint64_t done = 0; done < n;) {
    uint64_t k = std::min(step, n - done);
    int64_t delta = 0;
    error_stack_t *e = bp_buffered_disk_array_write(x->statistics, x->log, x->buffered, 0, first + done,
                                                    static_cast<uint32_t>(k), zeros.data(), &delta);
    grew(x, delta);
    if (e != nullptr) return e;
    done += k;
  }
  return nullptr;
}

error_stack_t *read_records(bp_cluster_header_index_t *x, uint64_t first, uint64_t n, std::vector<uint8_t> *bytes) {
  bytes->assign(n * kRecord, 0);
  uint8_t short_read = 0;
  return bp_buffered_disk_array_read(x->statistics, x->log, x->buffered, 0, first, static_cast<uint32_t>(n),
                                     &short_read, bytes->data());
}

// Flags of write_pending.
enum { kPartial = 1, kKeepPartial = 2 };

// Writes whole groups from the front of pending; what is left over goes out only with kPartial.
// With kKeepPartial that rest also stays in pending and flushed does not move, so the next flush
// rewrites the same records. Group 8, flushed 16, 11 pending, both flags: 16..23 are written and
// dropped, 24..26 are written and kept, flushed ends at 24 and tail at 27.
error_stack_t *write_pending(bp_cluster_header_index_t *x, int flags) {
  for (;;) {
    uint64_t k;
    if (x->pending.size() >= x->group) {
      k = x->group;
    } else if (!x->pending.empty() && (flags & kPartial) != 0) {
      k = x->pending.size();
    } else {
      return nullptr;
    }
    // A failed write leaves this group in pending and flushed where it was, so a later call writes
    // the same records again. Groups written earlier in the loop stay done.
    error_stack_t *e = write_records(x, x->flushed, x->pending.data(), k);
    if (e != nullptr) return e;
    bool complete = k == x->group;
    if (!complete && (flags & kKeepPartial) != 0) {
      x->tail = x->flushed + k;
    } else {
      x->flushed += k;
      x->tail = x->flushed;
      x->pending.erase(x->pending.begin(), x->pending.begin() + static_cast<std::ptrdiff_t>(k));
    }
    bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, x->tail);
    // After a roll-over the tail is small again while older records still fill the file above it,
    // hence the maximum.
    x->disk_count = std::max(x->disk_count, x->tail);
    if (!complete) return nullptr;
  }
}

// Gives slot s to cluster c and frees the slot c had. If cluster 5 moves from slot 2 to slot 9,
// slot 2 becomes 0, slot 9 becomes 5 and live_count stays the same. Slot s must be dead or already
// hold c. With c 0 (a placeholder) the slot map may grow, but no mapping changes.
void record_slot(bp_cluster_header_index_t *x, uint32_t c, uint64_t s) {
  if (x->cluster_to_slot.size() < c) x->cluster_to_slot.resize(c, BP_CLUSTER_HEADER_NO_SLOT);
  if (x->slot_to_cluster.size() <= s) x->slot_to_cluster.resize(s + 1, 0);
  x->highest_cluster = std::max(x->highest_cluster, c);
  if (c == 0) return;
  uint32_t o = x->cluster_to_slot[c - 1];
  if (o == s) return;
  // Only a cluster without a slot raises the live count; one that moves was counted before.
  if (o == BP_CLUSTER_HEADER_NO_SLOT) {
    x->live_count++;
  } else {
    RS_ASSERT(x->slot_to_cluster[o] == c, "Mapping pointed to incorrect cluster number. Expect %u, while get %u.\n",
              c, x->slot_to_cluster[o]);
    x->slot_to_cluster[o] = 0;
  }
  RS_ASSERT(x->slot_to_cluster[s] == 0, "New offset is not empty. Has cluster number %u.\n", x->slot_to_cluster[s]);
  x->cluster_to_slot[c - 1] = static_cast<uint32_t>(s);
  x->slot_to_cluster[s] = c;
}

// Appends n entries at slot f. Disk writes come before any change to the maps, so a failed write
// leaves the maps without the new entries. Entries that complete a group here stay pending until
// the next append or flush.
error_stack_t *add_locked(bp_cluster_header_index_t *x, const bp_cluster_header_log_entry_t *d, uint64_t n,
                          uint64_t f) {
  error_stack_t *e;
  if (f != 0) {
    // Appends must be gapless, because a record's place in the file is derived from flushed and
    // its place in pending.
    RS_ASSERT(f == x->pending.size() + x->flushed, "Unexpected offset.");
    e = x->pending.size() < x->group ? nullptr : write_pending(x, 0);
  } else {
    // The partial group is written without kKeepPartial, so pending is empty when flushed returns
    // to 0. Kept records would otherwise be written again at the start of the file.
    e = write_pending(x, kPartial);
    if (e == nullptr) {
      x->tail = x->flushed = 0;
      bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    }
  }
  if (e != nullptr) return e;
  // Placeholders take no time stamp, which keeps the stamps of real entries consecutive, as
  // load_all demands. With next stamp 40, the entries real, placeholder, real get 40, all ones,
  // 41.
  for (uint64_t i = 0; i < n; i++) {
    uint64_t stamp = d[i].kind == BP_CLUSTER_HEADER_KIND_PLACEHOLDER ? BP_CLUSTER_HEADER_PLACEHOLDER_STAMP
                                                                     : x->next_time_stamp++;
    uint32_t c = d[i].kind == BP_CLUSTER_HEADER_KIND_PLACEHOLDER ? 0 : d[i].cluster;
    record_slot(x, c, f + i);
    x->pending.push_back(bp_cluster_header_entry_t{f + i, stamp, c, d[i].move_count});
  }
  x->tail = x->flushed + x->pending.size();
  bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, x->tail);
  return nullptr;
}

void log_too_big(bp_cluster_header_index_t *x, uint64_t had, uint64_t now, const char *reference) {
  BP_LOG(x->log, LOG_LEVEL_WARNING,
         "The cluster header index is too big. Index had %lu log entries, changed it to match the cluster header log "
         "of %lu log entries. Internal reference #%s.",
         static_cast<unsigned long>(had), static_cast<unsigned long>(now), reference);
}

// The code set here is what makes open_steps empty the index instead of failing the open.
error_stack_t *corrupt(const char *text) {
  error_stack_t *e = es_new(kCodeCorrupt, "%s", text);
  return e;
}

// Step 4 of the open: the newest record believed (time stamp at most the
// log's last), giving the index tail and next time stamp.
error_stack_t *find_newest(bp_cluster_header_index_t *x, uint64_t last_stamp, uint64_t chunk) {
  uint64_t d = x->disk_count;
  if (d == 0) return nullptr;
  uint64_t state = bp_states_get(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
  // Begins at the last record below the saved tail, normally the newest. A saved tail of 0 or past
  // the file is of no use, and the scan begins at the last record instead.
  uint64_t start = state > 0 && state <= d ? state - 1 : d - 1;
  bool found = false;
  std::vector<uint8_t> bytes;
  for (uint64_t done = 0; done < d;) {
    uint64_t pos = (start + done) % d;
    // A read stops at the end of the file, so one chunk never wraps: d = 10, start = 7, chunk = 4
    // reads 7..9, 0..3, 4..6.
    uint64_t k = std::min(chunk, std::min(d - done, d - pos));
    error_stack_t *e = read_records(x, pos, k, &bytes);
    if (e != nullptr) return e;
    for (uint64_t i = 0; i < k; i++) {
      bp_cluster_header_entry_t r;
      if (!bp_cluster_header_entry_decode(bytes.data() + i * kRecord, kRecord, &r))
        return corrupt("Cluster header log index is corrupt.");
      if (r.time_stamp == BP_CLUSTER_HEADER_PLACEHOLDER_STAMP) continue;
      // Stamps rise up to the newest record and then drop to the oldest. Take stamps 21 22 23 16
      // 17 18 19 20 in slots 0..7 and a saved tail of 3. With last_stamp 23, slot 2 gives tail 3
      // and next stamp 24, and 16 ends the scan. With last_stamp 22, slot 2 is passed over and the
      // scan runs round to slot 1: tail 2, next stamp 23. If nothing is believed, the next stamp
      // stays 1.
      if (r.time_stamp <= last_stamp) {
        if (found && r.time_stamp < x->next_time_stamp) return nullptr;
        x->tail = pos + i + 1;
        x->next_time_stamp = r.time_stamp + 1;
        found = true;
      } else if (found) {
        return nullptr;
      }
    }
    done += k;
  }
  return nullptr;
}

// Step 8: every record, oldest first, checked and recorded.
error_stack_t *load_all(bp_cluster_header_index_t *x, uint64_t last_stamp, uint64_t chunk) {
  uint64_t d = x->disk_count;
  // In a file that has rolled over, the oldest record sits right at the tail. Going oldest first
  // matters: record_slot lets a later record of the same cluster take over from an earlier one.
  uint64_t start = x->tail == d ? 0 : x->tail;
  rs_progress_t *progress = bp_progress_create(x->log, "Loading cluster header log index", d, nullptr);
  bp_progress_start(progress);
  error_stack_t *e = nullptr;
  bool have_previous = false, decreased = false;
  bp_cluster_header_entry_t previous{};
  std::vector<uint8_t> bytes, last;
  // Records of an unfinished group at the tail, which must return to pending. Group 8 and flushed
  // 27 keep 3: records 24..26 become pending and flushed goes back to 24.
  uint64_t keep = x->flushed % x->group;
  for (uint64_t done = 0; done < d && e == nullptr;) {
    uint64_t pos = (start + done) % d;
    uint64_t k = std::min(chunk, std::min(d - done, d - pos));
    e = read_records(x, pos, k, &bytes);
    for (uint64_t i = 0; i < k && e == nullptr; i++) {
      bp_cluster_header_entry_t r;
      uint64_t at = pos + i;
      if (!bp_cluster_header_entry_decode(bytes.data() + i * kRecord, kRecord, &r)) {
        e = corrupt("Cluster header log index is corrupt.");
        break;
      }
      // The digest proves a record whole, not that it lies in its own place; this catches one
      // written to another slot.
      if (r.offset != at) {
        e = corrupt("Cluster header log index is invalid. Offsets not matched.");
        break;
      }
      // Believed, the number would size the cluster-to-slot map.
      if (r.cluster > x->most_cluster && r.time_stamp != BP_CLUSTER_HEADER_PLACEHOLDER_STAMP) {
        e = corrupt("Cluster header log index is invalid. A cluster number passes what the store holds.");
        break;
      }
      bool placeholder = r.time_stamp == BP_CLUSTER_HEADER_PLACEHOLDER_STAMP;
      if (!placeholder && have_previous) {
        // One drop is legal: records newer than the log's last stamp may lie at the tail, where
        // reading starts. Stamps 23, 16, 17 .. 22 with last_stamp 22 pass, and 23 is not recorded.
        // A second drop is corruption.
        if (r.time_stamp < previous.time_stamp) {
          if (decreased) e = corrupt("Cluster header log index is invalid. Time stamps are decreasing.");
          decreased = true;
        } else if (r.time_stamp != previous.time_stamp + 1) {
          e = corrupt("Cluster header log index is invalid. Time stamps are not continuous.");
        } else if (at != previous.offset + 1 && at != 0 && previous.offset != d - 1) {
          e = corrupt("Cluster header log index is invalid. Offsets are not continuous.");
        }
        if (e != nullptr) break;
      }
      if (!placeholder) {
        previous = r;
        have_previous = true;
        if (r.time_stamp <= last_stamp) record_slot(x, r.cluster, at);
      } else {
        record_slot(x, 0, at);
      }
    }
    if (e == nullptr) {
      done += k;
      last.insert(last.end(), bytes.begin(), bytes.end());
      // Trimmed after each chunk to the newest keep records. Reading ends just below the tail, so
      // at the end these are exactly the unfinished group.
      if (last.size() > keep * kRecord) last.erase(last.begin(), last.end() - static_cast<std::ptrdiff_t>(keep * kRecord));
      e = bp_progress_update(progress, done, x->log);
    }
  }
  if (e == nullptr && keep > 0) {
    for (uint64_t i = 0; i < keep; i++) {
      bp_cluster_header_entry_t r;
      bool parsed = bp_cluster_header_entry_decode(last.data() + i * kRecord, kRecord, &r);
      RS_ASSERT(parsed, "Failed to deserialise.");
      x->pending.push_back(r);
    }
    // tail is left alone, so it again equals flushed plus the pending count.
    x->flushed -= keep;
  }
  if (e != nullptr) es_add(e, "Error loading cluster header log index.");
  bp_progress_complete(progress, e);
  bp_progress_destroy(progress);
  return e;
}

// Clears what a broken-off load left behind. The slot map keeps its size, since other calls check
// slots against it, and disk_count stays because the caller still needs it to zero the file.
void reset(bp_cluster_header_index_t *x) {
  x->highest_cluster = 0;
  x->live_count = 0;
  x->next_time_stamp = 1;
  x->tail = x->flushed = 0;
  x->pending.clear();
  x->cluster_to_slot.clear();
  std::fill(x->slot_to_cluster.begin(), x->slot_to_cluster.end(), 0);
}

// Does not close the disk array: both callers do that first, as closing can return an error. They
// also clear buffered after freeing it, so it is not freed twice.
void destroy(bp_cluster_header_index_t *x) {
  x->magic1 = BP_CLUSTER_HEADER_INDEX_MAGIC1_DEAD;
  if (x->buffered != nullptr) bp_buffered_disk_array_destroy(x->buffered);
  if (x->mutex != nullptr) rs_mutex_destroy(x->mutex);
  x->magic2 = BP_CLUSTER_HEADER_INDEX_MAGIC2_DEAD;
  delete x;
}

// Order matters: the file is cut to z records before the scan, the tail is settled before load_all
// uses it, and corruption from either the scan or the load ends in the same reset.
error_stack_t *open_steps(bp_cluster_header_index_t *x, const char *directory, uint64_t z) {
  std::string name = file_name(directory);
  bool created = false;
  error_stack_t *e = bp_disk_array_open(
      x->statistics, x->log, name.c_str(), ".dat", 1, 1, kRecord,
      static_cast<uint64_t>(bp_settings_get(x->settings, BP_SETTING_CLUSTER_HEADER_INDEX_FILE_GROWTH)), false,
      &x->disk_array, &created);
  if (e != nullptr) return e;
  if (created) BP_LOG(x->log, LOG_LEVEL_WARNING, "The cluster header index is missing or damaged. Recreating...");
  uint32_t block = static_cast<uint32_t>(bp_settings_get(x->settings, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
  e = bp_buffered_disk_array_create(x->log, x->disk_array, 0, std::max<uint32_t>(block, kRecord), &x->buffered);
  if (e != nullptr) return e;
  x->disk_count = bp_disk_array_block_count(x->disk_array);
  if (x->disk_count > z) {
    e = zero_records(x, z, x->disk_count - z);
    if (e != nullptr) return e;
    log_too_big(x, x->disk_count, z, "FA174ACC");
    x->disk_count = z;
  }
  uint64_t chunk = load_chunk(x->settings, x->group);
  uint64_t last_stamp = bp_states_get(x->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
  e = find_newest(x, last_stamp, chunk);
  bool out_of_date = false;
  if (e == nullptr) {
    uint64_t log_tail = bp_states_get(x->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
    // n is the next stamp by the log's state, t the next by the index and m the index tail. Stamps
    // start at 1, so m stamped records below the tail need t of at least m + 1.
    uint64_t n = last_stamp + 1, m = x->tail, t = x->next_time_stamp;
    if (t < m + 1) {
      out_of_date = true;
    } else if (t == n) {
      out_of_date = log_tail != m;
    } else {
      // An index that lags is usable if the log's tail is as far ahead as its stamps are, allowing
      // one wrap. With z = 100, m = 95, t = 195 and n = 205 it is 10 behind, and a log tail of 5
      // fits, as 5 + 100 = 95 + 10. A lag of z or more means every slot has been written over
      // since.
      uint64_t behind = n - t;
      out_of_date = t > n || behind >= z || (log_tail != m + behind && log_tail + z != m + behind);
    }
    if (out_of_date) {
      // t is 1 when no record was believed, and an empty index deserves no warning.
      if (t > 1) BP_LOG(x->log, LOG_LEVEL_WARNING, "The entire cluster header index is out of date. Skip loading index.");
      x->next_time_stamp = 1;
      x->tail = 0;
    }
    if (x->next_time_stamp == 1) {
      x->tail = 0;
      if (x->disk_count != 0) {
        e = zero_records(x, 0, x->disk_count);
        if (e != nullptr) return e;
        log_too_big(x, x->disk_count, 0, "092E679D");
        x->disk_count = 0;
      }
    }
    uint64_t state = bp_states_get(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
    if (x->tail != state) {
      BP_LOG(x->log, LOG_LEVEL_WARNING, "The cluster header log index tail offset state %lu is invalid. Found %lu. Fixed.",
             static_cast<unsigned long>(state), static_cast<unsigned long>(x->tail));
      bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, x->tail);
    }
    // Set before load_all, which works out the unfinished group from flushed.
    x->flushed = x->tail;
    if (!out_of_date && x->disk_count > 0) e = load_all(x, last_stamp, chunk);
  }
  // Only corruption is forgiven; any other error, such as a failed read, fails the open.
  if (e != nullptr && es_get_code(e) == kCodeCorrupt) {
    // Nothing is lost: the log rebuilds the whole index from its entries.
    if (x->log != nullptr) log_errstack(x->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, e);
    es_free(e);
    reset(x);
    bp_states_set(x->states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    e = zero_records(x, 0, x->disk_count);
    // Cleared after zero_records, which takes its length from it.
    x->disk_count = 0;
  }
  if (e != nullptr) return e;
  RS_ASSERT(x->next_time_stamp <= last_stamp + 1, "Invalid index time stamp.");
  RS_ASSERT(x->disk_count <= z, "Invalid index entry count.");
  return nullptr;
}

}  // namespace

// The marks stand at both ends of the struct. magic2 is set as the last step of an open and both
// are changed by destroy, so a half-opened index fails here.
void bp_cluster_header_index_check(const bp_cluster_header_index_t *x) {
  RS_ASSERT(x != nullptr, "Cluster header index is NULL.");
  RS_ASSERT(x->magic1 == BP_CLUSTER_HEADER_INDEX_MAGIC1, "Cluster header index MAG1.");
  RS_ASSERT(x->magic2 == BP_CLUSTER_HEADER_INDEX_MAGIC2, "Cluster header index MAG2.");
  RS_ASSERT(x->disk_array != nullptr, "Cluster header index disk array is NULL.");
}

error_stack_t *bp_cluster_header_index_open(const bp_settings_t *settings, log_t *log, bp_statistics_t *statistics,
                                            bp_states_t *states, const char *directory, uint64_t slots,
                                            bp_cluster_header_index_t **out) {
  // No 32-bit cluster number exceeds this bound, so the test against most_cluster never fires.
  return bp_cluster_header_index_open_bounded(settings, log, statistics, states, directory, slots, UINT32_MAX, out);
}

error_stack_t *bp_cluster_header_index_open_bounded(const bp_settings_t *settings, log_t *log,
                                                    bp_statistics_t *statistics, bp_states_t *states,
                                                    const char *directory, uint64_t slots, uint32_t most_cluster,
                                                    bp_cluster_header_index_t **out) {
  *out = nullptr;
  // Zeroed members let the failure path below tell what has been created so far.
  bp_cluster_header_index_t *x = new bp_cluster_header_index_t{};
  x->magic1 = BP_CLUSTER_HEADER_INDEX_MAGIC1;
  x->statistics = statistics;
  x->states = states;
  x->settings = settings;
  x->log = log;
  uint64_t block = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
  // Rounds up to whole records: a block of 1000 bytes gives 16. At least 1, because group is used
  // as a divisor.
  x->group = static_cast<uint32_t>(std::max<uint64_t>(1, (block + kRecord - 1) / kRecord));
  x->most_cluster = most_cluster;
  x->damaged_slot = BP_CLUSTER_HEADER_NO_SLOT;
  x->slot_to_cluster.assign(slots, 0);
  x->next_time_stamp = 1;
  x->tail = x->flushed = bp_states_get(states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
  error_stack_t *e = bp_mutex_create(log, &x->mutex, BP_CLUSTER_HEADER_INDEX_MUTEX_LEVEL, "cluster header index mutex");
  if (e == nullptr) e = open_steps(x, directory, slots);
  if (e != nullptr) {
    // The buffered layer sits on the disk array and goes first. An error from closing is dropped
    // in favour of the one that stopped the open.
    if (x->buffered != nullptr) bp_buffered_disk_array_destroy(x->buffered);
    x->buffered = nullptr;
    es_free(bp_disk_array_close(statistics, log, x->disk_array));
    destroy(x);
    return e;
  }
  x->magic2 = BP_CLUSTER_HEADER_INDEX_MAGIC2;
  *out = x;
  return nullptr;
}

// A failed flush does not stop the rest: the index is freed whatever is returned, and the pointer
// must not be used again.
error_stack_t *bp_cluster_header_index_close(bp_cluster_header_index_t *x) {
  if (x == nullptr) return nullptr;
  error_stack_t *e = bp_cluster_header_index_flush(x);
  bp_cluster_header_index_check(x);
  bp_buffered_disk_array_destroy(x->buffered);
  x->buffered = nullptr;
  e = es_merge(e, bp_disk_array_close(x->statistics, x->log, x->disk_array));
  destroy(x);
  return e;
}

error_stack_t *bp_cluster_header_index_flush(bp_cluster_header_index_t *x) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  error_stack_t *e = write_pending(x, kPartial | kKeepPartial);
  // An undecodable record fails the next open's load: the log rebuilds.
  if (e == nullptr && x->damaged_slot < x->disk_count) e = zero_records(x, x->damaged_slot, 1);
  if (e == nullptr) e = bp_buffered_disk_array_sync(x->log, x->buffered);
  return e;
}

// A slot or cluster number out of range is ignored and reported as success. Otherwise the maps
// change first, then the record, wherever it lives: in pending it is replaced and goes out with
// its group, on disk it is written at once but synced only by a later flush.
error_stack_t *bp_cluster_header_index_correct(bp_cluster_header_index_t *x, const bp_cluster_header_entry_t *r,
                                               bool live) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  const uint64_t s = r->offset;
  if (s >= x->slot_to_cluster.size() || r->cluster > x->most_cluster) return nullptr;
  const uint32_t had = x->slot_to_cluster[s];
  // The slot must be emptied first, since record_slot asserts that a new slot is dead. If the old
  // and new cluster are the same, the live count drops by one and rises again.
  if (had != 0) {
    x->slot_to_cluster[s] = 0;
    x->cluster_to_slot[had - 1] = BP_CLUSTER_HEADER_NO_SLOT;
    x->live_count--;
  }
  if (live && r->cluster != 0) record_slot(x, r->cluster, s);
  if (s >= x->flushed && s - x->flushed < x->pending.size()) {
    x->pending[s - x->flushed] = *r;
    return nullptr;
  }
  return s < x->disk_count ? write_records(x, s, r, 1) : nullptr;
}

// Does no I/O; the next flush acts on it. One slot is remembered and a later call replaces it,
// which is enough, as a single bad record resets the whole index.
void bp_cluster_header_index_mark_damaged(bp_cluster_header_index_t *x, uint64_t slot) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  x->damaged_slot = slot;
}

error_stack_t *bp_cluster_header_index_add_entries(bp_cluster_header_index_t *x,
                                                   const bp_cluster_header_log_entry_t *entries, uint64_t n,
                                                   uint64_t first) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  return add_locked(x, entries, n, first);
}

// Adds in chunks under one lock, reusing the same descriptors, so a large count does not pile up
// in pending: each add_locked call first writes the full groups left by the one before. With first
// 0 only the first chunk restarts the file. After an error the earlier chunks stay recorded.
error_stack_t *bp_cluster_header_index_add_placeholders(bp_cluster_header_index_t *x, uint64_t count,
                                                        uint64_t first) {
  bp_cluster_header_index_check(x);
  RS_ASSERT(count != 0, "Zero dummy count.");
  locked hold(x->mutex);
  uint64_t chunk = load_chunk(x->settings, x->group);
  std::vector<bp_cluster_header_log_entry_t> d(std::min(count, chunk),
                                               bp_cluster_header_log_entry_t{0, BP_CLUSTER_HEADER_KIND_PLACEHOLDER,
                                                                             nullptr, 0});
  for (uint64_t done = 0; done < count;) {
    uint64_t k = std::min<uint64_t>(d.size(), count - done);
    error_stack_t *e = add_locked(x, d.data(), k, first + done);
    if (e != nullptr) return e;
    done += k;
  }
  return nullptr;
}

// The entry takes the next time stamp. Slot 0 restarts the file here too.
error_stack_t *bp_cluster_header_index_add_entry(bp_cluster_header_index_t *x, uint32_t cluster,
                                                 uint32_t move_count, uint64_t slot) {
  bp_cluster_header_log_entry_t d{cluster, BP_CLUSTER_HEADER_KIND_KNOWN, nullptr, move_count};
  return bp_cluster_header_index_add_entries(x, &d, 1, slot);
}

// Changes the maps alone; the record on disk or in pending stays. Returns 0 for a dead slot or one
// past the map.
uint32_t bp_cluster_header_index_forget_slot(bp_cluster_header_index_t *x, uint64_t s) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  if (s >= x->slot_to_cluster.size() || x->slot_to_cluster[s] == 0) return 0;
  uint32_t c = x->slot_to_cluster[s];
  x->slot_to_cluster[s] = 0;
  x->cluster_to_slot[c - 1] = BP_CLUSTER_HEADER_NO_SLOT;
  x->live_count--;
  return c;
}

uint32_t bp_cluster_header_index_get_slot(bp_cluster_header_index_t *x, uint32_t c) {
  bp_cluster_header_index_check(x);
  RS_ASSERT(c != 0, "Can't find non-existent cluster.");
  locked hold(x->mutex);
  // A number past the map was never recorded, so it has no slot.
  return c > x->cluster_to_slot.size() ? BP_CLUSTER_HEADER_NO_SLOT : x->cluster_to_slot[c - 1];
}

uint32_t bp_cluster_header_index_get_cluster(bp_cluster_header_index_t *x, uint64_t s) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  RS_ASSERT(s < x->slot_to_cluster.size(), "Offset is not in index.");
  return x->slot_to_cluster[s];
}

bool bp_cluster_header_index_is_live(bp_cluster_header_index_t *x, uint64_t s, uint32_t *cluster) {
  *cluster = bp_cluster_header_index_get_cluster(x, s);
  return *cluster != 0;
}

// Searches from s to the end and then from 0 up to s, in the worst case the whole map under the
// mutex. With 10 slots and only slot 2 live, s = 5 looks at 5..9, then 0..2. A live count above 0
// promises a hit.
uint32_t bp_cluster_header_index_next_live_slot(bp_cluster_header_index_t *x, uint64_t s) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  if (x->live_count == 0) return BP_CLUSTER_HEADER_NO_SLOT;
  uint64_t size = x->slot_to_cluster.size();
  if (s >= size) s = 0;
  const uint32_t *map = x->slot_to_cluster.data();
  for (uint64_t i = s; i < size; i++)
    if (map[i] != 0) return static_cast<uint32_t>(i);
  for (uint64_t i = 0; i < s; i++)
    if (map[i] != 0) return static_cast<uint32_t>(i);
  RS_ASSERT(false, "Where is the valid cluster?");
  return BP_CLUSTER_HEADER_NO_SLOT;
}

uint64_t bp_cluster_header_index_get_time_stamp(bp_cluster_header_index_t *x) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  return x->next_time_stamp;
}

// Sets the stamp for the next real entry. Raising it past the following number leaves a gap after
// records already added, which load_all treats as corruption.
void bp_cluster_header_index_set_time_stamp(bp_cluster_header_index_t *x, uint64_t stamp) {
  bp_cluster_header_index_check(x);
  RS_ASSERT(stamp != 0, "Unknown time stamp.");
  locked hold(x->mutex);
  x->next_time_stamp = stamp;
}

uint32_t bp_cluster_header_index_get_max_cluster(bp_cluster_header_index_t *x) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  return x->highest_cluster;
}

// Sets the value outright and can lower it, whereas record_slot only raises it.
void bp_cluster_header_index_set_max_cluster(bp_cluster_header_index_t *x, uint32_t cluster) {
  bp_cluster_header_index_check(x);
  RS_ASSERT(cluster != 0, "Invalid cluster number.");
  locked hold(x->mutex);
  x->highest_cluster = cluster;
}

uint32_t bp_cluster_header_index_get_cluster_count(bp_cluster_header_index_t *x) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  return x->live_count;
}

// Takes no mutex: disk_array is set during the open and stays the same until the close.
uint64_t bp_cluster_header_index_disk_size(bp_cluster_header_index_t *x) {
  bp_cluster_header_index_check(x);
  return bp_disk_array_byte_size(x->disk_array);
}

uint64_t bp_cluster_header_index_memory(bp_cluster_header_index_t *x) {
  bp_cluster_header_index_check(x);
  locked hold(x->mutex);
  // Four bytes per element, by capacity rather than size, so spare room in the vectors counts;
  // pending is left out.
  return 4 * (x->cluster_to_slot.capacity() + x->slot_to_cluster.capacity());
}

void bp_cluster_header_index_get_statistics(bp_cluster_header_index_t *x, bp_memory_report_t *record) {
  // Added to the word, not stored, so the report can gather other amounts there.
  record->word[BP_MEMORY_REPORT_CLUSTER_HEADER_LOG] += bp_cluster_header_index_memory(x);
}

error_stack_t *bp_cluster_header_index_create(bp_statistics_t *statistics, log_t *log, const char *directory) {
  std::string name = file_name(directory);
  uint64_t bytes = 0;
  error_stack_t *e = bp_disk_array_create_files(statistics, log, name.c_str(), ".dat", 1, 1, kRecord, 0, &bytes);
  if (statistics != nullptr && bytes != 0) bp_statistics_add(statistics, log, BP_STAT_DISK, static_cast<int64_t>(bytes));
  return e;
}
