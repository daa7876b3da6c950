// What the sub-tree's files share: the operation frame, the strand
// system's name and settings, the open path under the mutex, the service
// checks, the new store record and this thread's deferred flushes. Not for
// other callers: their contract is bp_blob_bplus_tree.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "lib_quillon_c/store/rs_disk_heap1.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"

namespace bp_blob_sub_tree {

using lock_t = std::unique_lock<std::mutex>;

enum { PHASE_OPEN = 0, PHASE_READ = 1, PHASE_ITERATE = 2, PHASE_MODIFY = 3 };

extern const char kStrandName[];
extern const char kCorrupt[];
extern const char kNotOpen[];

uint64_t setting(const bp_settings_t *settings, uint32_t id);
// all: the two values only the open takes too.
disk_heap1_settings_t heap_settings(const bp_settings_t *settings, bool all);
block_t view(const void *address, uint64_t length);
error_stack_t *with_text(error_stack_t *es, const char *format, uint32_t sub_tree);
// Error 17 for a sub-tree out of service.
error_stack_t *unavailable(const bp_blob_bplus_tree_t *t, const char *reference);
// Takes the mutex; a non-null result is error 17 (the mutex stays held).
error_stack_t *begin(bp_blob_bplus_tree_t *t, lock_t &lock, bool modify, const char *reference);
// Flushes or accounts the size, unlocks, and returns step merged with its own error.
error_stack_t *end(bp_blob_bplus_tree_t *t, lock_t &lock, log_t *log, bool flush, strand_t *fresh,
                   error_stack_t *step);
// The sub-tree's parent and own directory, made when missing.
error_stack_t *ensure_directories(const char *directory, uint32_t sub_tree, log_t *log,
                                  bp_statistics_t *statistics, bool mention_missing);
// Opens the files (upgrading the index when needed) with the mutex held,
// whatever the corruption code; a failure is noted as at open.
error_stack_t *open_locked(bp_blob_bplus_tree_t *t, log_t *log);

// Out of service for an early check: corruption first, then closed files.
// With the mutex held.
error_stack_t *service_check(const bp_blob_bplus_tree_t *t, const char *reference);
// The same, taking the mutex for the check.
error_stack_t *service_check_unlocked(bp_blob_bplus_tree_t *t, const char *reference);
error_stack_t *current_size(bp_blob_bplus_tree_t *t, log_t *log, uint64_t *size);
void files_open_check(const bp_blob_bplus_tree_t *t, const char *reference);
bp_blob_store_t *new_record(bp_blob_bplus_tree_t *t, strand_t *strand, bp_blob_header_t *header);

// This thread's deferred flushes (bp_blob_bplus_tree_defer_start).
struct deferral_t {
  int depth = 0;
  std::vector<bp_blob_bplus_tree_t *> left_out;
};
extern thread_local deferral_t t_deferral;

}  // namespace bp_blob_sub_tree
