// bp_cluster_header_index: which slot of the cluster header log holds each
// cluster's newest entry, and which cluster each slot holds: two u32 maps
// in memory, made durable by "cluster_header_index.dat", one 64-byte entry
// header per log slot in slot order (bp_cluster_header_entry), written in
// groups of OptimumBlockTransferSize / 64 records (a partial group is kept
// in memory and rewritten in place at every flush). State 14 holds the
// index tail.
//
// Callers may rely on: an open never fails for what it finds in the file:
// a corrupt record, records out of order or an index that disagrees with
// the log's states 15 and 16 resets the index to empty (Warning), and the
// log then rebuilds what is missing; records past the log's slot count are
// zeroed ("FA174ACC"). Records newer than the log's last time stamp are
// not believed. A record that agrees with itself and not with the log
// (another cluster's entry at its slot) is found by the log's reads, which
// correct it or mark it so that the next open rebuilds the index. Other
// I/O errors fail the open. Every call takes the
// "cluster header index mutex" (level 31); the log calls in holding its
// own (level 24), never the reverse. No I/O happens unasked.
#pragma once

#include <cstdint>
#include <vector>

#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_entry.h"

struct buffered_disk_array_t;
struct disk_array_t;
struct error_stack_t;
struct log_t;
struct mutex_t;
struct bp_memory_report_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;

enum : uint32_t {
  BP_CLUSTER_HEADER_INDEX_MAGIC1 = 0xD0749EF0u,
  BP_CLUSTER_HEADER_INDEX_MAGIC2 = 0x42426687u,
  BP_CLUSTER_HEADER_INDEX_MAGIC1_DEAD = 0x2F8B610Fu,
  BP_CLUSTER_HEADER_INDEX_MAGIC2_DEAD = 0xBDBD9978u,
  BP_CLUSTER_HEADER_INDEX_MUTEX_LEVEL = 31,
};

// Kinds of a log entry descriptor.
enum : uint32_t {
  BP_CLUSTER_HEADER_KIND_KNOWN = 0,
  BP_CLUSTER_HEADER_KIND_NEW = 1,
  BP_CLUSTER_HEADER_KIND_PLACEHOLDER = 2,
};

// One entry handed to the log's append (and by the log to the index).
// buffer: L bytes, the serialised header from byte 64; the log fills 0..63.
struct bp_cluster_header_log_entry_t {
  uint32_t cluster;
  uint32_t kind;
  uint8_t *buffer;
  uint32_t move_count;
};

struct bp_cluster_header_index_t {
  uint32_t magic1;
  bp_statistics_t *statistics;
  bp_states_t *states;
  const bp_settings_t *settings;
  log_t *log;
  uint64_t disk_count;
  mutex_t *mutex;
  disk_array_t *disk_array;
  buffered_disk_array_t *buffered;
  std::vector<uint32_t> cluster_to_slot;  // [c - 1], NO_SLOT when none
  std::vector<uint32_t> slot_to_cluster;  // 0 when dead
  uint32_t live_count;
  uint32_t highest_cluster;
  uint32_t most_cluster;  // a record naming a higher one is damage
  uint64_t tail;
  uint64_t flushed;
  uint64_t next_time_stamp;
  std::vector<bp_cluster_header_entry_t> pending;
  // A record found to disagree with the log and left as it was: every
  // flush spoils it, so that the next open rebuilds the index from the log.
  uint64_t damaged_slot;
  uint32_t group;
  uint32_t magic2;
};

// directory ends in "/". slots: the log's slot count Z.
error_stack_t *bp_cluster_header_index_open(const bp_settings_t *settings, log_t *log,
                                            bp_statistics_t *statistics, bp_states_t *states,
                                            const char *directory, uint64_t slots,
                                            bp_cluster_header_index_t **out);
// The same where a record naming a cluster above most_cluster is damage
// (the index resets and the log rebuilds it), never a size to grow to.
error_stack_t *bp_cluster_header_index_open_bounded(const bp_settings_t *settings, log_t *log,
                                                    bp_statistics_t *statistics, bp_states_t *states,
                                                    const char *directory, uint64_t slots,
                                                    uint32_t most_cluster, bp_cluster_header_index_t **out);
// Flushes, then frees; the merged errors. A null index is success.
error_stack_t *bp_cluster_header_index_close(bp_cluster_header_index_t *index);
// Writes every pending record (a partial group stays pending) and syncs.
error_stack_t *bp_cluster_header_index_flush(bp_cluster_header_index_t *index);
// Records the n entries of one log write at slots first .. first + n - 1.
// first 0 starts the file again from record 0 (the log's first write or a
// roll-over). A write error records nothing.
error_stack_t *bp_cluster_header_index_add_entries(bp_cluster_header_index_t *index,
                                                   const bp_cluster_header_log_entry_t *entries,
                                                   uint64_t n, uint64_t first);
error_stack_t *bp_cluster_header_index_add_placeholders(bp_cluster_header_index_t *index,
                                                        uint64_t count, uint64_t first);
error_stack_t *bp_cluster_header_index_add_entry(bp_cluster_header_index_t *index,
                                                 uint32_t cluster, uint32_t move_count,
                                                 uint64_t slot);
// For a rebuild over a log that lost writes: the cluster the index maps to
// slot (0 for none) loses its slot, since the log has another entry there.
uint32_t bp_cluster_header_index_forget_slot(bp_cluster_header_index_t *index, uint64_t slot);
// The log's entry header r at slot r.offset, believed over the index: the
// cluster the index gave the slot loses it, and with live r.cluster takes
// it (giving up the slot it had); the slot's record is rewritten from r.
error_stack_t *bp_cluster_header_index_correct(bp_cluster_header_index_t *index,
                                               const bp_cluster_header_entry_t *r, bool live);
// The record at slot disagrees with the log and stays: the next open
// rebuilds the whole index from the log.
void bp_cluster_header_index_mark_damaged(bp_cluster_header_index_t *index, uint64_t slot);
uint32_t bp_cluster_header_index_get_slot(bp_cluster_header_index_t *index, uint32_t cluster);
uint32_t bp_cluster_header_index_get_cluster(bp_cluster_header_index_t *index, uint64_t slot);
bool bp_cluster_header_index_is_live(bp_cluster_header_index_t *index, uint64_t slot,
                                     uint32_t *cluster);
// The first live slot at or after slot (past the map: from 0), wrapping;
// NO_SLOT when none is live.
uint32_t bp_cluster_header_index_next_live_slot(bp_cluster_header_index_t *index, uint64_t slot);
uint64_t bp_cluster_header_index_get_time_stamp(bp_cluster_header_index_t *index);
void bp_cluster_header_index_set_time_stamp(bp_cluster_header_index_t *index, uint64_t stamp);
uint32_t bp_cluster_header_index_get_max_cluster(bp_cluster_header_index_t *index);
void bp_cluster_header_index_set_max_cluster(bp_cluster_header_index_t *index, uint32_t cluster);
uint32_t bp_cluster_header_index_get_cluster_count(bp_cluster_header_index_t *index);
uint64_t bp_cluster_header_index_disk_size(bp_cluster_header_index_t *index);
uint64_t bp_cluster_header_index_memory(bp_cluster_header_index_t *index);
// Adds the two maps' memory to the report's header-log word.
void bp_cluster_header_index_get_statistics(bp_cluster_header_index_t *index, bp_memory_report_t *record);
error_stack_t *bp_cluster_header_index_create(bp_statistics_t *statistics, log_t *log,
                                              const char *directory);
void bp_cluster_header_index_check(const bp_cluster_header_index_t *index);
