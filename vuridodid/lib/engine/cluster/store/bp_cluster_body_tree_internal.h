// Shared by the files of the body tree (bp_cluster_body_tree*.cc): the tree
// record and the path, directory, sync and file helpers more than one file
// calls. Not for other callers: their contract is bp_cluster_body_tree.h.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib_quillon_c/io/file_whole.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"

struct bp_settings_t;
struct bp_statistics_t;
struct condition_t;
struct error_stack_t;
struct log_t;
struct mutex_t;

struct bp_cluster_body_tree_t {
  uint32_t magic1;
  std::string repository;
  std::string bodies;
  bool null_pool;
  uint32_t furcation;
  uint32_t depth;
  bool direct;
  bool preallocation;
  uint64_t preallocation_size;
  bp_statistics_t *statistics;
  const bp_settings_t *settings;
  mutex_t *mutex;
  condition_t *sync_done;  // a directory's sync ended
  // Directories whose names changed, each with a count of its changes
  // (owed) and the count the last sync that ended took in (paid); a sync
  // runs without the mutex, at most one per directory at a time (running).
  struct owed_t {
    uint64_t owed = 0, paid = 0;
    bool running = false;
  };
  std::map<std::string, owed_t> pending_sync;
  // Directories synced since the open: names older than the open (a killed
  // run's files) are durable only after a sync made since.
  std::set<std::string> synced;
  std::set<uint32_t> preallocated;
  // What this open last wrote in place and synced, per body file: its
  // first `kept` bytes and their two CRCs. A write whose body begins with
  // the same bytes writes only from there on; anything else done to the
  // file first forgets it.
  struct written_t {
    uint64_t kept;
    uint32_t crc, crc_c;
  };
  std::unordered_map<uint32_t, written_t> written;
  uint32_t prepared;
  mutex_t *preserve_mutex;
  uint32_t magic2;
};

namespace bp_cluster_body_tree_internal {

constexpr bool kOurs = true;  // body files belong to the Vuridodid's store

// The bytes of a written body taken as unchanged by the next write: all but
// its last block, so that a rewrite always covers the block where the body
// ended.
uint64_t kept_of(uint64_t length);
// Extends the two CRCs over data (both start at 0).
void crc_both(const uint8_t *data, uint64_t length, uint32_t *crc, uint32_t *crc_c);
void forget(bp_cluster_body_tree_t *t, uint32_t number);
// The wrappers map a missing file to an I/O code; whether it was missing is
// asked of the file system after the failure.
bool file_absent(bp_cluster_body_tree_t *t, log_t *log, const std::string &path);
bool directory_absent(bp_cluster_body_tree_t *t, log_t *log, const std::string &path);
void check_number(uint32_t number);
std::string directory_of(const bp_cluster_body_tree_t *t, uint32_t number);
std::string path_of(const bp_cluster_body_tree_t *t, uint32_t number, bool temporary);
bool same_leaf(const bp_cluster_body_tree_t *t, uint32_t a, uint32_t b);
// Mutex held.
error_stack_t *recreate_chain(bp_cluster_body_tree_t *t, log_t *log, uint32_t number);
void log_missing_directory(log_t *log, const std::string &path, const char *reference);
// A write that finds its directory gone recreates the chain and writes once more.
error_stack_t *write_file(bp_cluster_body_tree_t *t, log_t *log, uint32_t number, bool temporary,
                          const uint8_t *data, uint64_t length, uint64_t from, int64_t *written, bool *made);
// Mutex held. Pays the owed syncs of every directory but keep. With wait,
// until every change owed at the call is paid, waiting out the syncs that
// others run; else a directory another thread syncs is left to it.
error_stack_t *pay_syncs(bp_cluster_body_tree_t *t, log_t *log, const std::string *keep, bool wait);
// Mutex held: the directory whose names changed owes its sync (recorded
// even when paying another directory's fails); a sync owed by another
// directory is paid now.
error_stack_t *owe_sync(bp_cluster_body_tree_t *t, log_t *log, const std::string &dir);
error_stack_t *load(bp_cluster_body_tree_t *t, log_t *log, const std::string &path, uint8_t *buffer,
                    uint64_t capacity, uint64_t *got);
// The bytes from end to length of a body file become the pad byte: the
// aligned blocks holding them are read, padded and written back.
error_stack_t *pad_tail(bp_cluster_body_tree_t *t, log_t *log, const std::string &path, uint64_t end,
                        uint64_t length);
// Mutex held. Directories for numbers up to number.
error_stack_t *prepare_locked(bp_cluster_body_tree_t *t, log_t *log, uint32_t number);
error_stack_t *bulk(bp_cluster_body_tree_t *t, log_t *log, const std::vector<file_alloc_entry_t> &files);

}  // namespace bp_cluster_body_tree_internal
