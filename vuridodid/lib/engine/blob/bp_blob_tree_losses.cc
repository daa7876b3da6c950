// bp_blob_tree_losses: the BLOBs a store is owed that its records lack.
// A sub-tree's repair knows what it lost only in the run that repaired it;
// the statistics' BLOB count, saved at every close and never lowered by a
// verify below the records (bp_verify keeps what is owed), carries the loss
// to every later open until a repair settles it. Counts out of step with
// the records are reported, never an assertion.
#include <algorithm>
#include <cinttypes>
#include <string>

#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_strand_system.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree_internal.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"

namespace {

// The records of every sub-tree, or false while one is out of service (its
// records cannot be counted: its repair says what it lost).
bool count_records(bp_blob_tree_t *t, uint64_t *records) {
  bp_blob_tree_report_t report{};
  bp_blob_tree_report(t, &report);
  if (!report.all_in_service) return false;
  *records = bp_blob_tree_blob_count(t);
  return true;
}

uint64_t counted_blobs(bp_blob_tree_t *t) {
  return static_cast<uint64_t>(std::max<int64_t>(0, bp_statistics_get(t->statistics, BP_STAT_DATA_BLOBS)));
}

uint64_t repair_losses(bp_blob_tree_t *t) {
  std::lock_guard<std::mutex> lock(t->mutex);
  return t->lost_count;
}

}  // namespace

uint64_t bp_blob_tree_unsettled_losses(bp_blob_tree_t *t, uint64_t *records, uint64_t *counted) {
  bp_blob_tree_check(t);
  uint64_t held = 0, owed = 0;
  const bool whole = count_records(t, &held);
  if (whole && t->counts_trusted.load() != 0) owed = counted_blobs(t);
  if (records != nullptr) *records = held;
  if (counted != nullptr) *counted = owed;
  return std::max(repair_losses(t), owed > held ? owed - held : 0);
}

void bp_blob_tree_trust_counts(bp_blob_tree_t *t, bool trusted) {
  bp_blob_tree_check(t);
  t->counts_trusted = trusted ? 1 : 0;
}

void bp_blob_tree_rebase_counts(bp_blob_tree_t *t, log_t *log) {
  bp_blob_tree_check(t);
  uint64_t held = 0;
  if (!count_records(t, &held)) return;
  const uint64_t owed = held + repair_losses(t), was = counted_blobs(t);
  if (owed != was)
    BP_LOG(log, LOG_LEVEL_INFORMATION, "The BLOB count %" PRIu64 " an unclean stop left is now %" PRIu64 ".", was,
           owed);
  bp_statistics_set(t->statistics, log, BP_STAT_DATA_BLOBS, static_cast<int64_t>(owed));
  t->counts_trusted = 1;
}

std::string bp_blob_tree_heap_files(bp_blob_tree_t *t) {
  bp_blob_tree_check(t);
  std::string files;
  const uint32_t n = bp_blob_tree_sub_tree_count(t);
  for (uint32_t i = 0; i < n; i++) {
    bp_blob_bplus_tree_t *s = bp_blob_tree_sub_tree(t, i);
    if (s == nullptr) continue;
    if (!files.empty()) files += ", ";
    files += rs_strand_system_path(s->directory.c_str(), bp_blob_sub_tree::kStrandName, "_data", true);
  }
  return files;
}

uint64_t bp_blob_tree_check_counts(bp_blob_tree_t *t, log_t *log) {
  bp_blob_tree_check(t);
  uint64_t records = 0, counted = 0;
  const uint64_t owed = bp_blob_tree_unsettled_losses(t, &records, &counted);
  if (owed != 0)
    BP_LOG(log, LOG_LEVEL_ERROR,
           "%" PRIu64 " BLOBs are missing from %s: its records hold %" PRIu64
           " BLOBs where the store's statistics count %" PRIu64
           " (a heap deleted, cut short or damaged; a repair settles the count).",
           owed, bp_blob_tree_heap_files(t).c_str(), records, counted);
  return owed;
}

uint64_t bp_blob_tree_settle_losses(bp_blob_tree_t *t, log_t *log, uint64_t *held) {
  bp_blob_tree_check(t);
  uint64_t records = 0;
  *held = 0;
  if (!count_records(t, &records)) return 0;
  *held = records;
  const uint64_t owed = bp_blob_tree_unsettled_losses(t, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->lost_count = 0;
    t->lost_tags.clear();
  }
  if (owed == 0) return 0;
  bp_statistics_set(t->statistics, log, BP_STAT_DATA_BLOBS, static_cast<int64_t>(records));
  BP_LOG(log, LOG_LEVEL_WARNING, "%" PRIu64 " BLOBs lost with %s are taken as gone; the store holds %" PRIu64 " BLOBs.",
         owed, bp_blob_tree_heap_files(t).c_str(), records);
  return owed;
}
