// bp_cluster_body_tree: one file per cluster body in the directory tree
// "cluster_bodies/" of the repository. Cluster c is placed by the digits of
// c - 1 in base F (ClusterTreeFurcation, setting 30) over D levels
// (ClusterTreeDepth, setting 31): levels D - 1 .. 1 are directories
// "LL_dddd", level 0 the file "dddd.dat" (".tmp" while a replacement is
// written). Directories are made in number order; the tree can also prepare
// empty files with their space reserved ahead of new clusters (the
// preallocator's work).
//
// Callers may rely on:
// - a replacement (temporary write) goes to ".tmp", synced, then the ".dat"
//   is deleted and the ".tmp" renamed over it; a read that finds no ".dat"
//   takes the ".tmp" in its place. A stop anywhere leaves the old body or
//   the new one.
// - the sync of a directory whose names changed (a new file, reserved files,
//   a ".tmp" renamed over, a delete) is owed, not done: it happens when a
//   name changes in another directory, at sync_pending and at close with
//   sync. A rewrite of an existing ".dat" in place owes none once its
//   directory was synced since the open (a file older than the open may be
//   a killed run's, its name not yet durable).
// - direct I/O (setting 52) is used for whole bodies and 512-multiple ranges
//   where the file system takes it; open probes it and logs which is used.
// - missing files are no error where said (read: empty; truncate, unallocate,
//   delete_temp, remove_preallocated, remove: logged); other errors are returned.
// - with PoolType_ (setting 51) 1 no body byte is read or written and
//   BP_STAT_DISK still follows the deltas.
// Threads: any number at once on different clusters (the I/O queue keeps
// one cluster's requests apart); the tree's mutex guards its counters, the
// preallocated set, the owed syncs and directory creation, and is let go
// while a directory syncs, so that writes go on meanwhile. A bad object or
// cluster number 0 is an assertion.
#pragma once

#include <cstdint>

struct array_t;
struct bp_cluster_body_t;
struct bp_cluster_body_tree_t;
struct bp_settings_t;
struct bp_statistics_t;
struct error_stack_t;
struct log_t;
struct quarantine_event_t;
struct rope_t;

enum : uint32_t {
  BP_CLUSTER_BODY_TREE_MAGIC1 = 0x1111FD12u,
  BP_CLUSTER_BODY_TREE_MAGIC2 = 0xF1015DC1u,
  BP_CLUSTER_BODY_TREE_MAGIC1_DEAD = 0xEEEE02EDu,
  BP_CLUSTER_BODY_TREE_MAGIC2_DEAD = 0x0EFEA23Eu,
  BP_CLUSTER_BODY_TREE_LOCK_LEVEL = 27,
  BP_CLUSTER_BODY_TREE_PRESERVE_LOCK_LEVEL = 26,
};

error_stack_t *bp_cluster_body_tree_open(bp_cluster_body_tree_t **tree, log_t *log,
                                         bp_statistics_t *statistics, const char *repository,
                                         const bp_settings_t *settings);
// With sync, the owed directory sync first; the tree is freed either way.
error_stack_t *bp_cluster_body_tree_close(bp_cluster_body_tree_t *tree, log_t *log, bool sync);
error_stack_t *bp_cluster_body_tree_create_directory(bp_statistics_t *statistics, log_t *log,
                                                     const char *repository);

// Paths of a number, written into path.
void bp_cluster_body_tree_directory_path(const bp_cluster_body_tree_t *tree, uint32_t number,
                                         rope_t *path);
void bp_cluster_body_tree_file_path(const bp_cluster_body_tree_t *tree, uint32_t number,
                                    bool temporary, rope_t *path);
// The ".dat" path; the caller destroys it.
rope_t *bp_cluster_body_tree_path_text(const bp_cluster_body_tree_t *tree, uint32_t number);

// Whether body files are opened for direct I/O (setting and probe).
bool bp_cluster_body_tree_direct(const bp_cluster_body_tree_t *tree);
// ClusterBodySize rounded down to OptimumBlockTransferSize.
uint64_t bp_cluster_body_tree_preallocation_size(const bp_cluster_body_tree_t *tree);

uint32_t bp_cluster_body_tree_get_prepared(bp_cluster_body_tree_t *tree);
void bp_cluster_body_tree_lower_prepared(bp_cluster_body_tree_t *tree, uint32_t count);
// A new array of the 4-byte numbers whose files are reserved and unwritten.
array_t *bp_cluster_body_tree_get_preallocated(bp_cluster_body_tree_t *tree);

error_stack_t *bp_cluster_body_tree_prepare(bp_cluster_body_tree_t *tree, log_t *log,
                                            uint32_t number);
error_stack_t *bp_cluster_body_tree_preallocate(bp_cluster_body_tree_t *tree, log_t *log,
                                                uint32_t first, uint32_t count, uint64_t size);
error_stack_t *bp_cluster_body_tree_remove_preallocated(bp_cluster_body_tree_t *tree, log_t *log,
                                                        uint32_t number);
// Without any_size, a reserved empty file counts as absent.
error_stack_t *bp_cluster_body_tree_body_present(bp_cluster_body_tree_t *tree, log_t *log,
                                                 uint32_t number, bool any_size, bool *present);
// body must be empty; it ends holding the bytes read.
error_stack_t *bp_cluster_body_tree_read(bp_cluster_body_tree_t *tree, log_t *log, uint32_t number,
                                         bp_cluster_body_t *body);
// Bytes not read are 0xFE; *got is the number read.
error_stack_t *bp_cluster_body_tree_read_range(bp_cluster_body_tree_t *tree, log_t *log,
                                               uint32_t number, uint64_t offset, uint64_t length,
                                               void *buffer, uint64_t *got);
// *delta: the change of the body's size on disk; it ends as what is left of
// it for a retry (0 after success).
error_stack_t *bp_cluster_body_tree_write(bp_cluster_body_tree_t *tree, log_t *log, uint32_t number,
                                          const bp_cluster_body_t *body, bool temporary,
                                          int64_t *delta);
// Bytes from end to length (past the last element) become the pad byte, as
// in a body written whole.
error_stack_t *bp_cluster_body_tree_truncate(bp_cluster_body_tree_t *tree, log_t *log,
                                             uint32_t number, uint64_t length, uint64_t end, int64_t delta);
error_stack_t *bp_cluster_body_tree_unallocate(bp_cluster_body_tree_t *tree, log_t *log,
                                               uint32_t number);
// Deletes the ".dat" and any ".tmp" of a body that holds nothing anybody
// needs (the directory's sync is owed). The bytes were never counted in
// BP_STAT_DISK (a stopped run's write), so it is left as it is.
error_stack_t *bp_cluster_body_tree_remove(bp_cluster_body_tree_t *tree, log_t *log, uint32_t number);
error_stack_t *bp_cluster_body_tree_delete_temp(bp_cluster_body_tree_t *tree, log_t *log,
                                                uint32_t number);
error_stack_t *bp_cluster_body_tree_preserve(bp_cluster_body_tree_t *tree,
                                             quarantine_event_t *quarantine, log_t *log,
                                             uint32_t number);
// On success every name change owed at the call is durable (a sync another
// thread runs is waited out, and one that began before the change is not
// taken for it).
error_stack_t *bp_cluster_body_tree_sync_pending(bp_cluster_body_tree_t *tree, log_t *log);

void bp_cluster_body_tree_check(const bp_cluster_body_tree_t *tree, bool full);
