// bp_cluster_header_log: the durable home of cluster headers. Every write
// of a cluster's header appends one entry of L bytes (the header image,
// whose 64-byte prefix holds the entry header of bp_cluster_header_entry)
// at the tail of the circular disk array "cluster_headers" (L-byte blocks;
// with several files the directory "cluster_headers/" of "0000.dat" ..,
// striped in runs of ClusterHeaderFileBlocksPerRun). A cluster's newest
// entry is its header; older ones are dead. The header index
// (bp_cluster_header_index) maps clusters to slots and back. Live entries
// near the head are moved to the tail before the tail reaches them: by the
// "CHL_read" thread while space is low, by the appender itself when space
// is critical, and synchronously at an open that finds the log critical.
// States 15 and 16 follow every write (tail, last time stamp); an open
// finds the true tail by scanning time stamps and catches the index up.
//
// Durability order the engine keeps for one cluster: its body is written;
// then its header is appended here; then the log is synced
// (bp_cluster_header_log_flush, which also moves the guard); only then is
// the journal that names the change closed. Every append first makes the
// bodies written so far durable (the table's sync: the body tree's owed
// directory sync), so no entry reaches the disk, synced or not, ahead of
// the body it names: a power loss keeps the bodies of what it keeps. The
// log syncs on its own before the tail passes the guard (the head at the
// last sync), so a move is durable before the old copy it replaces can be
// overwritten: every entry appended before a finished flush survives a
// stop or power loss at any later write or sync.
//
// Callers may rely on: one append at a time (a second is an assertion);
// loads, lookups and the iterator from any thread. The log mutex (level
// 24) is released around every disk read, write and sync; cluster locks
// keep a loading cluster and a batch being written apart. Disk errors
// come back with "Error reading cluster header log." or "Error writing
// cluster header log."; after a failed write the tail, time stamp, states
// and index are unchanged. Settings that would take the 32-bit slot
// numbers past their range are refused with code 9 naming the setting.
#pragma once

#include <cstdint>

#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_index.h"

struct bp_cluster_t;
struct bp_memory_report_t;
struct bp_cluster_body_t;
struct bp_cluster_header_log_t;
struct bp_cluster_header_log_iterator_t;

enum : uint32_t {
  BP_CLUSTER_HEADER_LOG_MAGIC1 = 0x77A78EB8u,
  BP_CLUSTER_HEADER_LOG_MAGIC2 = 0x0399DA3Eu,
  BP_CLUSTER_HEADER_LOG_MAGIC1_DEAD = 0x88587147u,
  BP_CLUSTER_HEADER_LOG_MAGIC2_DEAD = 0xFC6625C1u,
  BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1 = 0x442C8D68u,
  BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2 = 0x827E3D07u,
  BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC1_DEAD = 0xBBD37297u,
  BP_CLUSTER_HEADER_LOG_ITERATOR_MAGIC2_DEAD = 0x7D81C2F8u,
  BP_CLUSTER_HEADER_LOG_MUTEX_LEVEL = 24,
  // The most entries the cluster I/O queue hands over in one append.
  BP_CLUSTER_HEADER_LOG_BATCH_MAX = 1920,
};

// What the log needs of cluster bodies (the body tree behind a table):
// the number of clusters with bodies, whether one has a body file, reading
// a body, writing one, and making every body written so far durable
// (called before each append; null: nothing to sync). A null
// table: the log reconciles nothing and a header without an entry is
// handed out empty.
struct bp_cluster_header_log_bodies_t {
  void *context;
  uint32_t (*cluster_count)(void *context);
  error_stack_t *(*exists)(void *context, uint32_t cluster, bool *exists);
  error_stack_t *(*read)(void *context, uint32_t cluster, bp_cluster_body_t *body);
  error_stack_t *(*write)(void *context, uint32_t cluster, bp_cluster_body_t *body,
                          uint64_t padding);
  error_stack_t *(*sync)(void *context);
};

// The table over a body tree: the prepared-up-to number as the count,
// presence of a written body, whole reads, replacements through ".tmp",
// the owed directory sync.
struct bp_cluster_body_tree_t;
struct bp_cluster_header_log_tree_bodies_t {
  bp_cluster_header_log_bodies_t table;
  bp_cluster_body_tree_t *tree;
  log_t *log;
};
void bp_cluster_header_log_tree_bodies(bp_cluster_header_log_tree_bodies_t *bodies,
                                       bp_cluster_body_tree_t *tree, log_t *log);

// Open, create, close (bp_cluster_header_log_open). directory ends in "/".
error_stack_t *bp_cluster_header_log_open(const bp_cluster_header_log_bodies_t *bodies,
                                          log_t *log, const bp_settings_t *settings,
                                          bp_states_t *states, bp_statistics_t *statistics,
                                          const char *directory, bp_cluster_header_log_t **out);
error_stack_t *bp_cluster_header_log_close(bp_cluster_header_log_t *chl);
error_stack_t *bp_cluster_header_log_create(bp_statistics_t *statistics,
                                            const bp_settings_t *settings, bp_states_t *states,
                                            log_t *log, const char *directory);
uint32_t bp_cluster_header_log_check_version(const bp_settings_t *settings);
// Code 9 naming the setting when the space settings do not fit L or the
// 32-bit slot numbers.
error_stack_t *bp_cluster_header_log_check_settings(const bp_settings_t *settings,
                                                    bp_states_t *states);
// "CHL_read" serialises live headers it finds in memory rather than reading
// them; the rest come from the file. The cluster cache, which sits above the
// log, lends them through this table: summary writes cluster's header
// summary to out and sets *found when it holds the cluster cached and
// unlocked (nothing read, nothing waited for), else leaves *found false; an
// error ends the read pass. attach copies the table; both wait until the
// thread is idle; the cache detaches before it closes.
struct bp_cluster_header_source_t {
  void *context;
  error_stack_t *(*summary)(void *context, log_t *log, uint32_t cluster, uint8_t *out, bool *found);
};
void bp_cluster_header_log_attach_source(bp_cluster_header_log_t *chl,
                                         const bp_cluster_header_source_t *source);
void bp_cluster_header_log_detach_source(bp_cluster_header_log_t *chl);

// Appends count descriptors (kinds are worked out here; buffers L bytes).
error_stack_t *bp_cluster_header_log_append(bp_cluster_header_log_t *chl,
                                            bp_cluster_header_log_entry_t *entries,
                                            uint64_t count);
// Syncs the log and moves the guard; with flush_index also the index.
error_stack_t *bp_cluster_header_log_flush(bp_cluster_header_log_t *chl, bool flush_index);
// Syncs the log and the index, then gives the disk space of every dead slot
// back to the file system (of each file's last slot only its zero blocks; a
// slot reads as zeros after, as one never written does), and the zero
// blocks of the live entries written since the last release (they read the
// same after). Skipped when an append runs around the sync. released: the
// dead slots.
error_stack_t *bp_cluster_header_log_release_dead(bp_cluster_header_log_t *chl, uint64_t *released);

// The live entry of a cluster: its L raw bytes (caller frees with
// delete[]) and slot (NO_SLOT when none), and a cluster object when asked
// (caller destroys): the logged header, rebuilt from the body when the
// entry is missing or bad and a body exists, else empty. An entry that
// holds another cluster's header is damage of the index: corrected from
// the log (and the cluster's own entry read) where it can be, else marked
// for the next open; its bytes are never handed out (raw stays null).
error_stack_t *bp_cluster_header_log_load_header(bp_cluster_header_log_t *chl, uint32_t cluster,
                                                 uint8_t **raw, uint64_t *offset,
                                                 bp_cluster_t **out);
// Attaches the cluster's raw live entry (or 0 bytes, saying it has none)
// to the event.
struct quarantine_event_t;
error_stack_t *bp_cluster_header_log_quarantine_entry(bp_cluster_header_log_t *chl,
                                                      quarantine_event_t *event, uint32_t cluster);
error_stack_t *bp_cluster_header_log_get_cluster(bp_cluster_header_log_t *chl, uint32_t cluster,
                                                 bp_cluster_t **out);
// A new L-byte buffer (delete[]) holding the cluster's header from byte 64.
uint8_t *bp_cluster_header_log_entry_from_cluster(bp_cluster_header_log_t *chl,
                                                  bp_cluster_t *cluster);
uint64_t bp_cluster_header_log_entry_size(const bp_settings_t *settings, bp_states_t *states);
uint32_t bp_cluster_header_log_index_lookup(bp_cluster_header_log_t *chl, uint32_t cluster);
// The path of the file (caller frees) and the byte offset of a cluster's
// live entry; null when it has none.
char *bp_cluster_header_log_entry_location(bp_cluster_header_log_t *chl, uint32_t cluster,
                                           uint64_t *byte_offset);
uint32_t bp_cluster_header_log_get_cluster_count(bp_cluster_header_log_t *chl);
uint32_t bp_cluster_header_log_live_count(bp_cluster_header_log_t *chl);
uint64_t bp_cluster_header_log_disk_size(bp_cluster_header_log_t *chl);
// Adds the memory beside the files, the reclamation buffers and the header
// index's maps, to the report's header-log word (the report has one word
// for both).
void bp_cluster_header_log_get_statistics(bp_cluster_header_log_t *chl, bp_memory_report_t *record);
// The index's memory is reported through the cluster cache: always 0.
uint64_t bp_cluster_header_log_get_index_memory(bp_cluster_header_log_t *chl);
void bp_cluster_header_log_check(const bp_cluster_header_log_t *chl);

// Every logged cluster once, oldest live entry first, then by number the
// rest (with include_unlogged also the clusters without an entry).
bp_cluster_header_log_iterator_t *bp_cluster_header_log_iterator_create(
    bp_cluster_header_log_t *chl, uint32_t cluster_limit, bool include_unlogged);
uint32_t bp_cluster_header_log_iterator_next(bp_cluster_header_log_iterator_t *it);
uint32_t bp_cluster_header_log_iterator_get_max_cluster(bp_cluster_header_log_iterator_t *it);
void bp_cluster_header_log_iterator_destroy(bp_cluster_header_log_iterator_t *it);
