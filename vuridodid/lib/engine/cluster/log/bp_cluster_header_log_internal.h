// The cluster header log's record and the steps its files share: the
// append and space arithmetic (bp_cluster_header_log), reclamation
// (bp_cluster_header_log_space) and open and recovery
// (bp_cluster_header_log_open). Every function here is called with the
// log mutex held unless it says otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log.h"

struct buffered_disk_array_t;
struct condition_t;
struct disk_array_t;
struct thread_t;

// One run of live entries read ahead by "CHL_read". stale: the tail has
// written the slot since it was read, so the bytes are not its entry.
struct bp_chl_read_buffer_t {
  std::vector<uint8_t> data;  // count x L
  uint64_t first;
  uint32_t count;
  uint32_t consumed;
  std::vector<bool> stale;
};

struct bp_cluster_header_log_t {
  uint32_t magic1;
  const bp_cluster_header_log_bodies_t *bodies;
  const bp_settings_t *settings;
  bp_states_t *states;
  bp_statistics_t *statistics;
  log_t *log;
  bool pool_type_1;
  mutex_t *mutex;
  std::unordered_set<uint32_t> locked;
  condition_t *condition;
  bool appending;
  // Reclamation. source: live headers are serialised from it when held
  // (summary null: none attached).
  bp_cluster_header_source_t source;
  condition_t *thread_condition;
  thread_t *thread;
  int32_t idle;
  bool stop;
  uint64_t buffered;
  uint64_t buffer_limit;
  uint64_t min_read;
  std::deque<bp_chl_read_buffer_t> buffers;
  uint64_t read_position;
  uint64_t last_seen_tail;
  error_stack_t *pending_error;
  // The run the thread is reading with the mutex released.
  uint64_t reading_first;
  std::vector<bool> reading_stale;
  bp_cluster_header_index_t *index;
  uint64_t entry_size;
  uint64_t log_count;
  // The highest cluster number a log entry or index record is believed to
  // name (bp_chl_most_cluster, fixed at open).
  uint32_t most_cluster;
  disk_array_t *disk_array;
  buffered_disk_array_t *buffered_array;
  uint32_t low_entries;
  uint32_t critical_entries;
  uint32_t gap_entries;
  uint64_t tail;
  uint64_t head;
  uint64_t guard;
  uint64_t next_time_stamp;
  // Where the last release of dead space left off (tail and next time
  // stamp): the live entries written since may hold zero blocks to give back.
  uint64_t released_tail;
  uint64_t released_stamp;
  bool dump;
  std::string dump_directory;
  uint32_t magic2;
};

// What the entry check found in an L-byte buffer.
struct bp_chl_checked_t {
  bool readable;
  bool header_valid;
  uint32_t cluster;
  uint32_t move_count;
  uint64_t time_stamp;
  uint64_t offset;
};

bool bp_chl_in_range(uint64_t x, uint64_t from, uint64_t to);  // cyclic closed range
uint64_t bp_chl_round_count(const bp_cluster_header_log_t *chl);
uint64_t bp_chl_capacity(bp_cluster_header_log_t *chl, uint32_t n);
uint64_t bp_chl_head(bp_cluster_header_log_t *chl);
uint64_t bp_chl_available(bp_cluster_header_log_t *chl, uint32_t n);
bool bp_chl_has_space(bp_cluster_header_log_t *chl, uint64_t k, uint32_t n);
bool bp_chl_critical(bp_cluster_header_log_t *chl, uint32_t n);
bool bp_chl_low(bp_cluster_header_log_t *chl, uint32_t n);
uint64_t bp_chl_append_room(bp_cluster_header_log_t *chl, uint32_t n);
// Writes at the tail; n_new: the clusters new to the log among all the
// caller still has to write.
error_stack_t *bp_chl_write_at_tail(bp_cluster_header_log_t *chl,
                                    bp_cluster_header_log_entry_t *entries, uint64_t count,
                                    uint32_t n_new);
// Reads count slots from first into out (mutex released during the read).
error_stack_t *bp_chl_read_entries(bp_cluster_header_log_t *chl, uint64_t first, uint64_t count,
                                   uint8_t *out);
bp_chl_checked_t bp_chl_check_entry(bp_cluster_header_log_t *chl, const uint8_t *buffer,
                                    uint64_t slot);
// The cluster whose entry the L bytes at slot s are: entry header (that
// slot, a stamp the log has given) and header image agree on it; 0 when
// they do not or it passes what the store holds.
uint32_t bp_chl_entry_owner(bp_cluster_header_log_t *chl, const uint8_t *buffer, uint64_t s,
                            bp_cluster_header_entry_t *h);
void bp_chl_lock_batch(bp_cluster_header_log_t *chl, const bp_cluster_header_log_entry_t *d,
                       uint64_t n);
void bp_chl_unlock_batch(bp_cluster_header_log_t *chl, const bp_cluster_header_log_entry_t *d,
                         uint64_t n);
// Slots to read from p among n: up to the last live slot before a dead run
// longer than the gap entries.
uint64_t bp_chl_scan_run(bp_cluster_header_log_t *chl, uint64_t p, uint64_t n);

// Reclamation (bp_cluster_header_log_space).
error_stack_t *bp_chl_start_thread(bp_cluster_header_log_t *chl);  // mutex not held
void bp_chl_stop_thread(bp_cluster_header_log_t *chl);             // mutex not held
void bp_chl_wake(bp_cluster_header_log_t *chl);
bool bp_chl_entries_ready(const bp_cluster_header_log_t *chl);
error_stack_t *bp_chl_take(bp_cluster_header_log_t *chl, uint64_t limit,
                           std::vector<bp_cluster_header_log_entry_t> *out, uint64_t *skipped);
void bp_chl_release(bp_cluster_header_log_t *chl, uint64_t n);
// Marks buffered and in-flight copies of slots first .. first + k - 1 stale.
void bp_chl_mark_written(bp_cluster_header_log_t *chl, uint64_t first, uint64_t k);
error_stack_t *bp_chl_critical_handler(bp_cluster_header_log_t *chl, uint32_t n_new);
error_stack_t *bp_chl_open_mover(bp_cluster_header_log_t *chl);
