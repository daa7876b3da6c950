// rs_strand_repairer: the ways back for a strand system whose files are lost
// or damaged, and the way forward to wider user data.
//  - The repairer rebuilds the index from the data heap: it walks the heap
//    file's head data lists (read-only, without the heap's free-space
//    structures) into a temp index (D + N + "_temp_index") that its owner
//    fills, and on destroy with replace renames it over the index. It
//    passes over a head whose chain does not read back or that shares its
//    chain with another head (rs_disk_heap1_shared_heads), so no two
//    records come back on one chain.
//  - Recreate makes an empty heap when the data file is missing, or puts a
//    complete recovery file back in its place.
//  - Recover copies every readable data list into a recovery file
//    (D + N + "_rec_data.dat"), keeps the first damaged heap as the saved
//    file (D + N + "_saved_data.dat") and renames the recovery into place.
//  - Upgrade copies the index into one with wider user data and swaps it in.
//
// Callers may rely on: every rebuild raises the system's generation, so
// strands and iterators opened before it are stale; a failed rebuild leaves
// the old index, a failed recovery the old data file, a failed upgrade
// before the swap the old index; index swaps move the data file before the
// journal and delete the destination's journal first, so a stop never pairs
// a journal with a foreign data file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/file_parallel.h"
#include "lib_quillon_c/store/rs_strand_system.h"

enum : uint32_t {
  STRAND_REPAIRER_MAGIC1 = 0x882bcfc2u,
  STRAND_REPAIRER_MAGIC2 = 0xa0c67f59u,
  STRAND_REPAIRER_MAGIC1_FREED = 0x77d4303du,
  STRAND_REPAIRER_MAGIC2_FREED = 0x5f3980a6u,
};

struct strand_repairer_t {
  uint32_t magic1;
  std::string temp_index_path;
  std::string index_path;
  uint32_t blocks_per_scan;
  bplustree_t *temp_index;
  uint8_t at_end;
  std::vector<uint64_t> addresses;  // head lists found by the last scan step
  std::vector<uint64_t> passed_over;  // heads a stop mid-move left on a chain, ascending
  uint64_t current;
  uint64_t scan_offset;
  file_parallel_t *data_file;
  uint64_t data_file_size;
  uint64_t current_address;
  strand_system_t *system;  // optional
  uint8_t tolerant;
  io_stat_t *statistics;
  uint32_t heap_block_size;
  disk_heap1_stats_t heap_statistics;
  uint32_t magic2;
};

error_stack_t *rs_strand_repairer_create(strand_repairer_t **out, const char *directory,
                                         const char *name, const char *display_name,
                                         bool tolerant, uint32_t key_width,
                                         uint32_t user_data_width, uint32_t index_block_size,
                                         uint32_t heap_block_size, uint32_t blocks_per_scan,
                                         uint64_t leaf_cache_entries,
                                         uint64_t internal_cache_entries, strand_system_t *system,
                                         io_stat_t *stats, log_t *log);
bool rs_strand_repairer_at_end(const strand_repairer_t *repairer);
uint64_t rs_strand_repairer_position(const strand_repairer_t *repairer);
uint64_t rs_strand_repairer_data_size(const strand_repairer_t *repairer);
// The current data list's bytes (a new block) and whether it ends its chain.
error_stack_t *rs_strand_repairer_read(strand_repairer_t *repairer, log_t *log, block_t **data,
                                       bool *last);
error_stack_t *rs_strand_repairer_add(strand_repairer_t *repairer, const block_t *key,
                                      const block_t *user_data, log_t *log);
error_stack_t *rs_strand_repairer_next(strand_repairer_t *repairer, log_t *log);
error_stack_t *rs_strand_repairer_destroy(strand_repairer_t *repairer, bool replace, log_t *log);
void rs_strand_repairer_check(const strand_repairer_t *repairer);

error_stack_t *rs_strand_system_recreate_data(const char *directory, const char *name,
                                              uint32_t heap_block_size, io_stat_t *stats,
                                              log_t *log, bool *created);
error_stack_t *rs_strand_system_recover_data(const char *directory, const char *name,
                                             const char *display_name, bool repair,
                                             uint32_t heap_block_size,
                                             const disk_heap1_settings_t *heap_settings,
                                             io_stat_t *stats, strand_system_t *system,
                                             log_t *log);
error_stack_t *rs_strand_system_upgrade_user_data(strand_system_t *system, uint32_t *block_size,
                                                  uint32_t user_data_width,
                                                  uint64_t leaf_cache_entries,
                                                  uint64_t internal_cache_entries, log_t *log,
                                                  const char *progress_text,
                                                  bplustree_convert_fn convert);
