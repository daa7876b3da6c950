// Cluster header log open and recovery: the tail scan, index catch-up,
// reconcile with the bodies, create and close (see bp_cluster_header_log.h).
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_disk_bitmap.h"
#include "lib_quillon_c/text/block.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log_internal.h"
#include "vuridodid/lib/engine/disk/bp_disk_array.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

const uint64_t kNone = BP_CLUSTER_HEADER_NO_SLOT;

uint32_t ceil_entries(const bp_settings_t *s, uint32_t id, uint64_t l) {
  return static_cast<uint32_t>((static_cast<uint64_t>(bp_settings_get(s, id)) + l - 1) / l);
}

// Every slot's time stamp from its entry header; 0 where the header does
// not check, names another slot or is a placeholder.
error_stack_t *read_stamps(bp_cluster_header_log_t *chl, std::vector<uint64_t> *stamps) {
  uint64_t z = chl->log_count;
  uint8_t raw[BP_CLUSTER_HEADER_ENTRY_SIZE];
  stamps->assign(z, 0);
  for (uint64_t s = 0; s < z; s++) {
    uint8_t short_read = 1;
    error_stack_t *e = bp_disk_array_read_block(chl->statistics, chl->log, chl->disk_array, s, 0, &short_read, raw,
                                                sizeof raw);
    if (e != nullptr) {
      es_add(e, "Error reading cluster header log.");
      return e;
    }
    bp_cluster_header_entry_t h;
    if (bp_cluster_header_entry_decode(raw, sizeof raw, &h) && h.offset == s &&
        h.time_stamp != BP_CLUSTER_HEADER_PLACEHOLDER_STAMP)
      (*stamps)[s] = h.time_stamp;
  }
  return nullptr;
}

// The stamp of the first write lost before the newest entry at slot, or 0
// when none was. The tail writes slot after slot with stamp after stamp,
// so walking back from the newest, each slot holds one less until the walk
// meets a newer lap (or the first stamp). A slot holding an older entry
// than its place gives is a write that never landed. Unreadable slots are
// passed over: they say nothing.
uint64_t first_lost_write(const std::vector<uint64_t> &stamps, uint64_t slot) {
  uint64_t z = stamps.size(), expected = stamps[slot], lost = 0;
  for (uint64_t step = 1; step < z && expected > 1; step++) {
    slot = (slot + z - 1) % z;
    expected--;
    uint64_t v = stamps[slot];
    if (v == 0 || v == expected) continue;
    if (v > expected) break;
    lost = expected;
    break;
  }
  return lost;
}

// A power loss syncs the striped files one after another, so a write can
// land in a file already synced while earlier writes to another file are
// lost. The log holds what its writes made up to the first lost one: every
// entry after it is an orphan (cleared below), and the tail goes back to
// the newest entry with no lost write before it. Left at the orphan, the
// tail would sit before live entries that the lost writes had moved, with
// no free slot in front of it.
void settle_tail(bp_cluster_header_log_t *chl, const std::vector<uint64_t> &stamps) {
  uint64_t z = stamps.size();
  for (uint64_t rounds = 0; chl->tail > 0 && rounds < z; rounds++) {
    uint64_t lost = first_lost_write(stamps, chl->tail - 1);
    if (lost == 0) return;
    BP_LOG(chl->log, LOG_LEVEL_WARNING,
           "Cluster header log write of time stamp %lu was lost before the entry at offset %lu. The entries after it are "
           "orphans.",
           static_cast<unsigned long>(lost), static_cast<unsigned long>(chl->tail - 1));
    uint64_t newest = 0;
    chl->tail = 0;
    for (uint64_t s = 0; s < z; s++) {
      if (stamps[s] != 0 && stamps[s] < lost && stamps[s] > newest) {
        newest = stamps[s];
        chl->tail = s + 1;
      }
    }
    chl->next_time_stamp = newest + 1;
  }
}

// Step 3: the newest valid entry by time stamp gives the tail.
error_stack_t *recover_tail(bp_cluster_header_log_t *chl, const std::vector<uint64_t> &stamps) {
  uint64_t z = chl->log_count, l = chl->entry_size;
  uint64_t t = bp_states_get(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
  uint64_t s = bp_states_get(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
  chl->tail = 0;
  chl->next_time_stamp = 1;
  if (z > 0) {
    uint64_t r = bp_chl_round_count(chl);
    uint64_t start = t > 0 && t <= z ? t - 1 : z - 1;
    std::vector<uint8_t> data(std::min(r, z) * l);
    bool found = false, passed = false;
    for (uint64_t done = 0; done < z && !passed;) {
      uint64_t pos = (start + done) % z;
      uint64_t k = std::min(r, std::min(z - done, z - pos));
      error_stack_t *e = bp_chl_read_entries(chl, pos, k, data.data());
      if (e != nullptr) return e;
      for (uint64_t i = 0; i < k; i++) {
        bp_cluster_header_entry_t h;
        uint64_t slot = pos + i;
        if (!bp_cluster_header_entry_decode(data.data() + i * l, l, &h)) {
          // A slot of zeros holds nothing (released by a compaction, or
          // never written): passed over, not told as corrupt, or a clean
          // store would warn at every open for each slot given back.
          if (!block_is_filled_with(data.data() + i * l, l, 0))
            BP_LOG(chl->log, LOG_LEVEL_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
                   static_cast<unsigned long>(slot));
        } else if (h.offset != slot) {
          BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster log entry at offset %lu expected to be at offset %lu. Ignoring.",
                 static_cast<unsigned long>(slot), static_cast<unsigned long>(h.offset));
        } else if (h.time_stamp >= chl->next_time_stamp && h.time_stamp != BP_CLUSTER_HEADER_PLACEHOLDER_STAMP) {
          chl->tail = slot + 1;
          chl->next_time_stamp = h.time_stamp + 1;
          found = true;
        } else if (found) {
          passed = true;
          break;
        }
      }
      done += k;
    }
    if (found) {
      settle_tail(chl, stamps);
      found = chl->tail > 0;
    }
    // A power loss can tear the newest write after its entry headers
    // landed: the newest entries must also hold a whole header image, or
    // the tail goes back before them. Only over the entries of that write
    // (each at its own slot, one stamp less than the next): a slot that
    // holds anything else stops it, so the time stamp never goes below
    // what the log shows.
    for (uint64_t receded = 0; found && chl->tail > 0 && receded < r && chl->next_time_stamp > 1; receded++) {
      uint64_t slot = chl->tail - 1;
      error_stack_t *e = bp_chl_read_entries(chl, slot, 1, data.data());
      if (e != nullptr) return e;
      bp_cluster_header_entry_t h;
      if (!bp_cluster_header_entry_decode(data.data(), l, &h) || h.offset != slot ||
          h.time_stamp != chl->next_time_stamp - 1)
        break;
      const char *failing = nullptr;
      uint32_t n = bp_cluster_check_header_summary(chl->settings, chl->states, nullptr, data.data() + BP_CLUSTER_HEADER_ENTRY_SIZE,
                                                   l - BP_CLUSTER_HEADER_ENTRY_SIZE, &failing);
      if (n == h.cluster) break;
      BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster header log entry at offset %lu is torn. Ignoring.",
             static_cast<unsigned long>(slot));
      chl->tail = slot;
      chl->next_time_stamp--;
    }
  }
  if (chl->tail != t) {
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "The cluster header log tail offset state %lu is invalid. Found %lu. Fixed.",
           static_cast<unsigned long>(t), static_cast<unsigned long>(chl->tail));
    bp_states_set(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, chl->tail);
  }
  if (chl->next_time_stamp != s + 1) {
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "The cluster header log time stamp state %lu is invalid. Found %lu. Fixed.",
           static_cast<unsigned long>(s + 1), static_cast<unsigned long>(chl->next_time_stamp));
    bp_states_set(chl->states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, chl->next_time_stamp - 1);
  }
  return nullptr;
}

// A power loss drops a file's unsynced writes but may keep a later one
// (torn, or in a file synced first): an entry past the tail can be newer
// than the tail's. Left there, a later scan would walk into it once the
// tail reached it and take a stale header for live, so every such entry is
// cleared (and the log synced).
error_stack_t *clear_orphans(bp_cluster_header_log_t *chl, const std::vector<uint64_t> &stamps) {
  uint64_t z = chl->log_count, l = chl->entry_size;
  std::vector<uint8_t> zeros;
  bool cleared = false;
  for (uint64_t s = 0; s < z; s++) {
    if (stamps[s] < chl->next_time_stamp) continue;
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster header log entry at offset %lu is newer than the tail. Cleared.",
           static_cast<unsigned long>(s));
    zeros.assign(l, 0);
    int64_t grown = 0;
    error_stack_t *e = bp_buffered_disk_array_write(chl->statistics, chl->log, chl->buffered_array, 0, s, 1, zeros.data(), &grown);
    if (e != nullptr) {
      es_add(e, "Error writing cluster header log.");
      return e;
    }
    cleared = true;
  }
  return cleared ? bp_buffered_disk_array_sync(chl->log, chl->buffered_array) : nullptr;
}

// The highest cluster number the store's files may name. Every cluster
// with a live entry holds one of the Z slots, and numbers go out one above
// the highest in use (or within the cluster table run being filled), so
// past the highest body at most Z + one run more can be in use; never past
// MaxClusterCount. A number above it is damage, not a size.
uint32_t most_cluster(const bp_cluster_header_log_t *chl) {
  const uint64_t z = chl->log_count;
  const uint64_t bodies = chl->bodies != nullptr ? chl->bodies->cluster_count(chl->bodies->context) : 0;
  const uint64_t run = rs_disk_bitmap_bits_per_record(
      static_cast<uint32_t>(bp_settings_get(chl->settings, BP_SETTING_CLUSTER_TABLE_BLOCK_SIZE)));
  const int64_t setting = bp_settings_get(chl->settings, BP_SETTING_MAX_CLUSTER_COUNT);
  uint64_t most = std::max(bodies, z) + z + run;
  if (setting > 0) most = std::min(most, static_cast<uint64_t>(setting));
  return static_cast<uint32_t>(std::min<uint64_t>(most, UINT32_MAX));
}

// Step 5: the index entries the log holds and the index lacks.
error_stack_t *catch_up(bp_cluster_header_log_t *chl, const char *directory) {
  uint64_t i_stamp = bp_cluster_header_index_get_time_stamp(chl->index);
  if (i_stamp == chl->next_time_stamp) return nullptr;
  // The index loads no record newer than the log's time stamp state, which
  // the tail scan has just set; ahead of the log it is damage all the same.
  if (i_stamp > chl->next_time_stamp)
    return es_new(ES_CODE_CORRUPTION, "The cluster header log index is ahead of its log (index time stamp %lu, log %lu).",
                  static_cast<unsigned long>(i_stamp), static_cast<unsigned long>(chl->next_time_stamp));
  uint64_t z = chl->log_count, l = chl->entry_size;
  RS_ASSERT(z != 0, "Can't rebuild index from an empty log.");
  uint64_t k, p = 0;
  const char *label;
  error_stack_t *e = nullptr;
  if (i_stamp == 1) {
    k = z;
    if (z < chl->next_time_stamp - 1) {
      bp_cluster_header_index_set_time_stamp(chl->index, chl->next_time_stamp - z);
    } else {
      p = z - chl->next_time_stamp + 1;
    }
    if (chl->tail != 0 && chl->tail != z) e = bp_cluster_header_index_add_placeholders(chl->index, chl->tail, 0);
    label = "Complete";
  } else {
    k = chl->next_time_stamp - i_stamp;
    BP_LOG(chl->log, LOG_LEVEL_WARNING,
           "The entries are missing from the tail of the cluster header log index. Log count %lu, tail offset %lu, "
           "missing log count %lu. Disk sizes: Index %lu, Log %lu.",
           static_cast<unsigned long>(z), static_cast<unsigned long>(chl->tail), static_cast<unsigned long>(k),
           static_cast<unsigned long>(bp_cluster_header_index_disk_size(chl->index)),
           static_cast<unsigned long>(bp_disk_array_byte_size(chl->disk_array)));
    label = "Partial";
  }
  uint64_t f = chl->tail >= k ? chl->tail - k : chl->tail + z - k;
  if (k == z && chl->tail == z) f = 0;
  RS_ASSERT(f < z, "Log offset is out of boundary.");
  // The rebuild writes slots f .. f + k - 1 (wrapping) of the index: what
  // lies past its file's end it grows by, and it says so before it starts.
  const uint64_t reach = (f + k > z ? z : f + k) * BP_CLUSTER_HEADER_ENTRY_SIZE;
  const uint64_t held = bp_cluster_header_index_disk_size(chl->index);
  if (e == nullptr)
    e = bp_space_check(chl->log, directory, reach > held ? reach - held : 0, "Rebuilding the cluster header log index");
  if (e != nullptr) return e;
  uint64_t h = std::min(bp_chl_round_count(chl), k);
  rs_progress_t *progress = bp_progress_create(chl->log, "Rebuilding cluster header log index", k, nullptr);
  bp_progress_start(progress);
  std::vector<uint8_t> data(h * l);
  std::vector<bp_cluster_header_log_entry_t> d;
  std::unordered_map<uint32_t, uint64_t> newest;  // stamps, complete rebuild
  bool partial = i_stamp != 1;
  std::vector<uint32_t> forgotten;
  uint64_t pos = f;
  for (uint64_t done = 0; done < k && e == nullptr;) {
    uint64_t n = std::min(h, std::min(k - done, z - pos));
    e = bp_chl_read_entries(chl, pos, n, data.data());
    if (e != nullptr) break;
    d.clear();
    for (uint64_t i = 0; i < n; i++) {
      uint64_t slot = pos + i;
      bp_chl_checked_t c = bp_chl_check_entry(chl, data.data() + i * l, slot);
      if (c.readable && c.cluster > chl->most_cluster) c.readable = false;
      if (!c.readable && !block_is_filled_with(data.data() + i * l, l, 0))  // zeros: as in the tail scan
        BP_LOG(chl->log, LOG_LEVEL_WARNING, "Corrupt cluster header log entry found at offset %lu. Ignoring.",
               static_cast<unsigned long>(slot));
      bool suspect = !c.readable || c.offset != slot || (c.header_valid && c.time_stamp < slot + 1);
      // A power loss can drop a run of writes and keep a later one, so a
      // slot may still hold an older lap's entry: in a partial rebuild its
      // stamp is not the one its place gives, in a complete one its
      // cluster has a newer entry already. Such a slot is dead.
      bool stale = false;
      if (c.readable && c.header_valid) {
        if (partial) {
          stale = c.time_stamp != chl->next_time_stamp - 1 - (chl->tail + z - 1 - slot) % z;
        } else {
          auto seen = newest.find(c.cluster);
          stale = seen != newest.end() && seen->second > c.time_stamp;
          if (!stale) newest[c.cluster] = c.time_stamp;
        }
      }
      if (suspect && p > 0) {
        // A slot never written: no write of the log, no time stamp.
        p--;
        d.push_back(bp_cluster_header_log_entry_t{0, BP_CLUSTER_HEADER_KIND_PLACEHOLDER, nullptr, 0});
      } else if (!c.readable || stale) {
        // A slot the log did write (a released, torn or stale one) holds
        // nobody's header but keeps its time stamp, so that the index's
        // stamps go on following the log's; a placeholder here would leave
        // the index behind the log at every later open, and rebuilt again.
        d.push_back(bp_cluster_header_log_entry_t{0, BP_CLUSTER_HEADER_KIND_KNOWN, nullptr, 0});
      } else {
        d.push_back(bp_cluster_header_log_entry_t{c.cluster, BP_CLUSTER_HEADER_KIND_KNOWN, nullptr, c.move_count});
      }
    }
    // A slot the index still gives to another cluster was overwritten by a
    // write the index missed; that cluster's entry there is gone (a later
    // one in this range maps it again).
    for (uint64_t i = 0; i < n; i++) {
      uint32_t had = bp_cluster_header_index_get_cluster(chl->index, pos + i);
      if (had != 0 && had != d[i].cluster) {
        bp_cluster_header_index_forget_slot(chl->index, pos + i);
        forgotten.push_back(had);
      }
    }
    e = bp_cluster_header_index_add_entries(chl->index, d.data(), n, pos);
    done += n;
    pos = (pos + n) % z;
    if (e == nullptr) e = bp_progress_update(progress, done, chl->log);
  }
  for (uint32_t c : forgotten) {
    if (e == nullptr && bp_cluster_header_index_get_slot(chl->index, c) == kNone)
      BP_LOG(chl->log, LOG_LEVEL_WARNING, "Cluster %u has no entry left in the cluster header log.", c);
  }
  // Slots the stamps say were never written that the walk did not meet
  // as such: entries damaged under good digests, not a program fault.
  if (e == nullptr && (p != 0 || (pos != 0 && pos != chl->tail)))
    e = es_new(ES_CODE_CORRUPTION, "The cluster header log disagrees with its time stamps (%lu unwritten slots not found).",
               static_cast<unsigned long>(p));
  if (e == nullptr) e = bp_cluster_header_index_flush(chl->index);
  if (e == nullptr) {
    BP_LOG(chl->log, LOG_LEVEL_WARNING, "%s cluster header log index rebuild finished. %lu index entries rebuilt.", label,
           static_cast<unsigned long>(k));
    bp_cluster_header_index_set_time_stamp(chl->index, chl->next_time_stamp);
  } else {
    es_add(e, "Error rebuilding cluster header log index.");
  }
  bp_progress_complete(progress, e);
  bp_progress_destroy(progress);
  return e;
}

// Step 9: clusters the index knows and the bodies do not count yet.
error_stack_t *reconcile(bp_cluster_header_log_t *chl) {
  if (chl->bodies == nullptr) return nullptr;
  uint32_t b = chl->bodies->cluster_count(chl->bodies->context);
  uint32_t h = bp_cluster_header_index_get_max_cluster(chl->index);
  if (h < b) {
    bp_cluster_header_index_set_max_cluster(chl->index, b);
    BP_LOG(chl->log, LOG_LEVEL_WARNING,
           "The cluster header log is too small. Index had %u log entries, changed it to match the number of cluster "
           "bodies of %u.",
           h, b);
    return nullptr;
  }
  if (b >= h || chl->pool_type_1 || bp_settings_is_playback_parser(chl->settings)) return nullptr;
  for (uint64_t c = uint64_t{b} + 1; c <= h; c++) {
    uint32_t number = static_cast<uint32_t>(c);
    bp_cluster_t *cluster = nullptr;
    error_stack_t *e = bp_cluster_header_log_get_cluster(chl, number, &cluster);
    if (e != nullptr) return e;
    bp_cluster_body_t *body = bp_cluster_body_create();
    bool exists = bp_cluster_get_blocklet_count(cluster) > 0;
    if (!exists) e = chl->bodies->exists(chl->bodies->context, number, &exists);
    if (e == nullptr && exists) e = chl->bodies->read(chl->bodies->context, number, body);
    if (e == nullptr) {
      e = bp_cluster_attach_body(cluster, chl->log, body, true);
      body = nullptr;
      // Blocklets the body lacks are marked damaged and the header is
      // written again below: what the body tree never got is lost, the rest
      // of the store carries on.
      if (e != nullptr && es_get_code(e) == ES_CODE_CORRUPTION) {
        if (chl->log != nullptr) bp_error_log_stack(chl->log, e);
        es_free(e);
        e = nullptr;
      }
    }
    if (e == nullptr && (bp_cluster_get_status(cluster) & BP_CLUSTER_STATUS_BODY_MODIFIED) != 0) {
      uint64_t before = cluster->length;
      bp_cluster_pad_body(cluster);
      uint64_t padding = cluster->length - before;
      bp_cluster_body_t *out = bp_cluster_detach_body(cluster);
      e = chl->bodies->write(chl->bodies->context, number, out, padding);
      bp_cluster_body_destroy(out);
    }
    if (e == nullptr && (bp_cluster_get_status(cluster) & BP_CLUSTER_STATUS_HEADER_MODIFIED) != 0) {
      uint8_t *buffer = bp_cluster_header_log_entry_from_cluster(chl, cluster);
      bp_cluster_header_log_entry_t d{number, BP_CLUSTER_HEADER_KIND_KNOWN, buffer, 0};
      e = bp_cluster_header_log_append(chl, &d, 1);
      delete[] buffer;
    }
    if (body != nullptr) bp_cluster_body_destroy(body);
    bp_cluster_set_clean(cluster);
    bp_cluster_destroy(cluster);
    if (e != nullptr) return e;
  }
  return nullptr;
}

void free_log(bp_cluster_header_log_t *chl, error_stack_t **e) {
  bp_chl_stop_thread(chl);
  *e = es_merge(*e, bp_cluster_header_index_close(chl->index));
  chl->index = nullptr;
  if (chl->buffered_array != nullptr) bp_buffered_disk_array_destroy(chl->buffered_array);
  *e = es_merge(*e, bp_disk_array_close(chl->statistics, chl->log, chl->disk_array));
  if (chl->condition != nullptr) condition_destroy(chl->condition);
  if (chl->mutex != nullptr) rs_mutex_destroy(chl->mutex);
  chl->magic1 = BP_CLUSTER_HEADER_LOG_MAGIC1_DEAD;
  chl->magic2 = BP_CLUSTER_HEADER_LOG_MAGIC2_DEAD;
  delete chl;
}

error_stack_t *open_steps(bp_cluster_header_log_t *chl, const char *directory) {
  const bp_settings_t *s = chl->settings;
  uint64_t l = chl->entry_size;
  std::string name = std::string(directory) + "cluster_headers";
  bool created = false;
  error_stack_t *e = bp_disk_array_open(
      chl->statistics, chl->log, name.c_str(), ".dat",
      static_cast<uint32_t>(bp_settings_get(s, BP_SETTING_CLUSTER_HEADER_FILE_COUNT)),
      static_cast<uint64_t>(bp_settings_get(s, BP_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN)), static_cast<uint32_t>(l),
      static_cast<uint64_t>(bp_settings_get(s, BP_SETTING_CLUSTER_HEADER_FILE_GROWTH)), false, &chl->disk_array,
      &created);
  if (e != nullptr) return e;
  if (created) BP_LOG(chl->log, LOG_LEVEL_WARNING, "The cluster header log is missing or damaged. Recreating...");
  uint32_t block = static_cast<uint32_t>(bp_settings_get(s, BP_SETTING_OPTIMUM_BLOCK_TRANSFER_SIZE));
  e = bp_buffered_disk_array_create(chl->log, chl->disk_array, 0, block, &chl->buffered_array);
  if (e != nullptr) return e;
  chl->log_count = bp_disk_array_block_count(chl->disk_array);
  if (chl->log_count > 0xFFFFFFFEu)
    return es_new(ES_CODE_SETTING_RANGE, "Cluster header log is too large for 4 byte offsets.");
  std::vector<uint64_t> stamps;
  e = read_stamps(chl, &stamps);
  if (e != nullptr) return e;
  rs_mutex_lock(chl->mutex);
  e = recover_tail(chl, stamps);
  rs_mutex_unlock(chl->mutex);
  if (e == nullptr) e = clear_orphans(chl, stamps);
  if (e != nullptr) return e;
  chl->most_cluster = most_cluster(chl);
  e = bp_cluster_header_index_open_bounded(s, chl->log, chl->statistics, chl->states, directory, chl->log_count,
                                           chl->most_cluster, &chl->index);
  if (e != nullptr) return e;
  rs_mutex_lock(chl->mutex);
  e = catch_up(chl, directory);
  rs_mutex_unlock(chl->mutex);
  if (e != nullptr) return e;
  e = bp_chl_start_thread(chl);
  if (e != nullptr) return e;
  rs_mutex_lock(chl->mutex);
  chl->low_entries = ceil_entries(s, BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, l);
  chl->critical_entries = ceil_entries(s, BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, l);
  chl->gap_entries = ceil_entries(s, BP_SETTING_RETRIEVE_MAX_GAP_SIZE, l);
  chl->head = kNone;
  bp_chl_head(chl);
  chl->guard = kNone;
  if (bp_chl_critical(chl, 0)) e = bp_chl_open_mover(chl);
  if (e == nullptr) chl->read_position = chl->last_seen_tail = chl->guard = bp_chl_head(chl);
  rs_mutex_unlock(chl->mutex);
  if (e == nullptr) {
    chl->magic2 = BP_CLUSTER_HEADER_LOG_MAGIC2;
    e = reconcile(chl);
  }
  return e;
}

uint32_t tree_count(void *context) {
  auto *b = static_cast<bp_cluster_header_log_tree_bodies_t *>(context);
  return bp_cluster_body_tree_get_prepared(b->tree);
}

error_stack_t *tree_exists(void *context, uint32_t cluster, bool *exists) {
  auto *b = static_cast<bp_cluster_header_log_tree_bodies_t *>(context);
  return bp_cluster_body_tree_body_present(b->tree, b->log, cluster, false, exists);
}

error_stack_t *tree_read(void *context, uint32_t cluster, bp_cluster_body_t *body) {
  auto *b = static_cast<bp_cluster_header_log_tree_bodies_t *>(context);
  return bp_cluster_body_tree_read(b->tree, b->log, cluster, body);
}

error_stack_t *tree_write(void *context, uint32_t cluster, bp_cluster_body_t *body, uint64_t padding) {
  auto *b = static_cast<bp_cluster_header_log_tree_bodies_t *>(context);
  int64_t delta = static_cast<int64_t>(padding);
  return bp_cluster_body_tree_write(b->tree, b->log, cluster, body, true, &delta);
}

error_stack_t *tree_sync(void *context) {
  auto *b = static_cast<bp_cluster_header_log_tree_bodies_t *>(context);
  return bp_cluster_body_tree_sync_pending(b->tree, b->log);
}

}  // namespace

void bp_cluster_header_log_tree_bodies(bp_cluster_header_log_tree_bodies_t *bodies, bp_cluster_body_tree_t *tree,
                                       log_t *log) {
  bodies->table = bp_cluster_header_log_bodies_t{bodies, tree_count, tree_exists, tree_read, tree_write, tree_sync};
  bodies->tree = tree;
  bodies->log = log;
}

uint32_t bp_cluster_header_log_check_version(const bp_settings_t *settings) {
  int64_t v = bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_VERSION);
  RS_ASSERT(v == 2, "The detected cluster header version (%ld) is not supported.", static_cast<long>(v));
  return 2;
}

error_stack_t *bp_cluster_header_log_open(const bp_cluster_header_log_bodies_t *bodies, log_t *log,
                                          const bp_settings_t *settings, bp_states_t *states,
                                          bp_statistics_t *statistics, const char *directory,
                                          bp_cluster_header_log_t **out) {
  *out = nullptr;
  RS_ASSERT(bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_VERSION) == 2, "Unsupported cluster header format.");
  error_stack_t *e = bp_cluster_header_log_check_settings(settings, states);
  if (e != nullptr) return e;
  auto *chl = new bp_cluster_header_log_t{};
  chl->magic1 = BP_CLUSTER_HEADER_LOG_MAGIC1;
  chl->bodies = bodies;
  chl->settings = settings;
  chl->states = states;
  chl->statistics = statistics;
  chl->log = log;
  chl->pool_type_1 = bp_settings_get(settings, BP_SETTING_POOL_TYPE) == 1;
  chl->dump = bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP) == 1;
  if (chl->dump) chl->dump_directory = std::string(directory) + "cluster_headers_dump/";
  chl->entry_size = bp_cluster_header_log_entry_size(settings, states);
  chl->head = chl->guard = kNone;
  e = bp_mutex_create(log, &chl->mutex, BP_CLUSTER_HEADER_LOG_MUTEX_LEVEL, "cluster header log mutex");
  if (e == nullptr) e = bp_condition_create(log, chl->mutex, &chl->condition);
  if (e == nullptr) e = open_steps(chl, directory);
  if (e != nullptr) {
    free_log(chl, &e);
    return e;
  }
  chl->released_tail = chl->tail;
  chl->released_stamp = chl->next_time_stamp;
  chl->magic2 = BP_CLUSTER_HEADER_LOG_MAGIC2;
  *out = chl;
  return nullptr;
}

error_stack_t *bp_cluster_header_log_close(bp_cluster_header_log_t *chl) {
  bp_cluster_header_log_check(chl);
  error_stack_t *e = nullptr;
  free_log(chl, &e);
  return e;
}

error_stack_t *bp_cluster_header_log_create(bp_statistics_t *statistics, const bp_settings_t *settings,
                                            bp_states_t *states, log_t *log, const char *directory) {
  error_stack_t *e = bp_cluster_header_log_check_settings(settings, states);
  if (e != nullptr) return e;
  std::string name = std::string(directory) + "cluster_headers";
  uint64_t bytes = 0;
  e = bp_disk_array_create_files(
      statistics, log, name.c_str(), ".dat",
      static_cast<uint32_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_FILE_COUNT)),
      static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN)),
      static_cast<uint32_t>(bp_cluster_header_log_entry_size(settings, states)), 0, &bytes);
  if (statistics != nullptr && bytes != 0) bp_statistics_add(statistics, log, BP_STAT_DISK, static_cast<int64_t>(bytes));
  if (e != nullptr) es_add(e, "Error creating cluster header log on disk.");
  return e;
}
