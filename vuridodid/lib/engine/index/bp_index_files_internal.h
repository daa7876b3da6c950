// bp_index_files: the blocklet index's files as one record: the data array
// "%sindex_data.dat" (one cycle per block) with its buffered view, the tree
// and the disk cache; and what works on them alone while no cycle is
// loaded: creating and opening the data array, splitting a cycle image,
// merging the disk cache into the cycles, and the resize (grow by splits in
// breadth-first order, reorder into canonical numbering through the
// "_reorder" array, shrink by merging the last cycles into their siblings),
// with the settling of a resize a stop interrupted.
//
// Callers may rely on: every step that can be interrupted leaves files
// that the next open settles to a consistent index: the reorder deletes the
// old array only after "_reorder" holds every cycle, and settling renames it
// into place; a grow or shrink stopped between cycle writes leaves a tree
// file that no longer matches, which the open rebuilds from the cycle
// headers. The owner serialises every call (resize runs before any other
// thread uses the index).
#pragma once

#include <cstdint>
#include <string>

#include "vuridodid/lib/engine/index/bp_cycle.h"

struct buffered_disk_array_t;
struct bp_index_disk_cache_t;
struct bp_index_tree_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct disk_array_t;
struct error_stack_t;
struct log_t;
struct observe_t;

// The cycles in memory, told of what a split adds and a shrink removes.
struct bp_index_cycle_hooks_t {
  error_stack_t *(*added)(void *context, log_t *log, uint32_t cycle, uint64_t entries,
                          uint64_t threshold, const bp_cycle_t *image);
  void (*removed)(void *context, uint32_t count);
  void *context;
};

struct bp_index_files_t {
  const bp_settings_t *settings;
  bp_statistics_t *statistics;
  bp_states_t *states;
  std::string directory;  // ends with its separator
  disk_array_t *data;
  buffered_disk_array_t *view;
  bp_index_tree_t *tree;
  bp_index_disk_cache_t *disk_cache;  // may be null
  bp_cycle_random_t random;
  observe_t *observe;
  bp_index_cycle_hooks_t hooks;  // members may be null
};

// "%sindex_data" and its temporary twin.
std::string bp_index_data_name(const bp_index_files_t &files);
std::string bp_index_reorder_name(const bp_index_files_t &files);

// Opens the data array and its view; *created: the open had to make files.
error_stack_t *bp_index_data_open(bp_index_files_t *files, log_t *log, bool *created);
void bp_index_data_close(bp_index_files_t *files, log_t *log);
uint32_t bp_index_data_cycle_count(bp_index_files_t *files);
// Creates a data array of size bytes of empty cycles and saves the tree
// built for it.
error_stack_t *bp_index_data_create(bp_index_files_t *files, log_t *log, uint64_t size);

// The open's check of the tree against the data: equal cycle counts and
// the headers of the middle and the last cycle. A read error ends it false
// with *error set.
bool bp_index_files_tree_matches(bp_index_files_t *files, log_t *log, error_stack_t **error);
// Rebuilds the tree from the cycle headers, saves it and repairs every
// cycle against it.
error_stack_t *bp_index_files_rebuild_tree(bp_index_files_t *files, log_t *log);

// Splits the cycle of image (k): the tree gives the new cycle j, the
// entries are distributed, j is told to the hooks and written. The caller
// writes or checks in image itself.
error_stack_t *bp_index_split_image(bp_index_files_t *files, log_t *log, bp_cycle_t *image,
                                    uint32_t *j);

// Before the data array is opened: moves a finished "_reorder" array into
// place or deletes an unfinished one. *exists: the data array exists.
error_stack_t *bp_index_settle_reorder(bp_index_files_t *files, log_t *log, bool *exists);

// The resize of unloaded cycles to target bytes (not 0, not the current
// size): the disk cache merged in, then grow, or reorder and shrink; the
// tree saved. Errors carry "Error resizing index.".
error_stack_t *bp_index_resize_files(bp_index_files_t *files, log_t *log, uint64_t target);
error_stack_t *bp_index_merge_disk_cache(bp_index_files_t *files, log_t *log);
error_stack_t *bp_index_grow(bp_index_files_t *files, log_t *log, uint64_t target);
error_stack_t *bp_index_reorder(bp_index_files_t *files, log_t *log);
error_stack_t *bp_index_shrink(bp_index_files_t *files, log_t *log, uint64_t target);
