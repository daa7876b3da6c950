/*
 * Keeps a BLOB store split over numbered sub-trees: it opens them from their directories, counts
 * how many are in service and has corrupted ones repaired by a work queue. A sub-tree reports
 * corruption through bp_blob_tree_register_repair, which lowers the count, advances the epoch and
 * queues a job; repair_run mends the sub-tree and puts it back. The tree mutex guards the counts
 * and is dropped around work on an open sub-tree, because that handler takes it; repairs_mutex
 * guards the number of unreleased jobs. A stored tree is used in the order open, open_sub_trees,
 * work, wait_for_repairs, destroy.
 */
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"

#include <cinttypes>
#include <algorithm>
#include <cstdio>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree_repair.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

using lock_t = std::unique_lock<std::mutex>;

// Tags of lost BLOBs kept for verify and reads; the count stays exact.
const size_t kLostTagsKept = 4096;

// The name is the index as eight hex digits, so 26 gives "0000001A/". With the slash and the
// terminator that is ten bytes of the sixteen.
std::string sub_tree_directory(const std::string &tree_directory, uint32_t i) {
  char name[16];
  snprintf(name, sizeof name, "%08X/", i);
  return tree_directory + name;
}

// Both under the tree mutex.
void take_out_of_service(bp_blob_tree_t *t, uint32_t i) {
  RS_ASSERT(t->available_count > 0, "Available sub-tree count too small.");
  RS_ASSERT(i < t->sub_tree_count, "Sub-tree out of range.");
  // The tree stores how many sub-trees are in service, not which ones, so each take-out needs
  // exactly one put-back. With 3 of 3 available, taking the same sub-tree out twice would leave 1
  // instead of 2.
  t->available_count--;
}

void put_back_in_service(bp_blob_tree_t *t, uint32_t i) {
  RS_ASSERT(t->available_count < t->sub_tree_count, "Available sub-tree count too large.");
  RS_ASSERT(i < t->sub_tree_count, "Sub-tree out of range.");
  t->available_count++;
}

// Needs at least one sub-tree out of service at the time of the call. Hence the epoch advances
// after a take-out but before a put-back; in a tree with one sub-tree the opposite order would
// trip the first assertion. One corruption with its successful repair raises the epoch by 2.
void advance_epoch(bp_blob_tree_t *t) {
  RS_ASSERT(t->available_count < t->sub_tree_count, "No corrupted sub-trees.");
  RS_ASSERT(t->corruption_epoch < INT64_MAX, "Corruption epoch overflow.");
  t->corruption_epoch++;
}

// Under the tree mutex.
error_stack_t *add_sub_tree(bp_blob_tree_t *t, uint32_t i) {
  RS_ASSERT(i == t->sub_tree_count, "Attempt to create sub-tree out of order.");
  RS_ASSERT(i < t->maximum_count, "Sub-tree index out of range.");
  // The vector grows before the count does, so every index below sub_tree_count has a slot, though
  // the slot may hold null.
  if (t->sub_trees.size() <= i) t->sub_trees.resize(i + 1, nullptr);
  RS_ASSERT(t->sub_trees[i] == nullptr, "Attempting to open an already-open sub-tree.");
  std::string dir = sub_tree_directory(t->directory, i);
  bp_blob_bplus_tree_t *s = nullptr;
  error_stack_t *es = bp_blob_bplus_tree_create(t->log, i, dir.c_str(), t->settings, t->states, t->statistics,
                                                t->io_errors_are_corruption != 0, bp_blob_tree_register_repair,
                                                t, &s);
  RS_ASSERT((es == nullptr) != (s == nullptr), "Inconsistent bp_blob_bplus_tree_create() return values.");
  RS_ASSERT(t->sub_tree_count < t->maximum_count, "Sub-tree count too large.");
  // The count rises even when creation failed and s is null. The slot keeps its number, so the
  // next ID still lines up with sub_tree_count; readers of sub_trees must therefore expect null
  // entries.
  t->sub_tree_count++;
  t->sub_trees[i] = s;
  return es;
}

// Under the tree mutex, which is dropped while the files open.
error_stack_t *open_sub_tree(bp_blob_tree_t *t, lock_t &lock, uint32_t i) {
  if (i >= t->sub_trees.size() || t->sub_trees[i] == nullptr) return nullptr;
  bp_blob_bplus_tree_t *s = t->sub_trees[i];
  // Counted as available before the files open, because a corruption found during the open calls
  // bp_blob_tree_register_repair, which takes one off and asserts that the count is above zero.
  // The mutex is dropped for the same reason: that handler locks it.
  t->available_count++;
  lock.unlock();
  error_stack_t *es = bp_blob_bplus_tree_open_files(s, t->log);
  lock.lock();
  // A code-17 failure went through the handler, which took the count down.
  if (es != nullptr && es_get_code(es) != 17) take_out_of_service(t, i);
  return es;
}

error_stack_t *dir_exists(bp_blob_tree_t *t, const std::string &path, bool *exists) {
  int e = 0;
  error_stack_t *es = bp_dir_exists(t->statistics, t->log, nullptr, path.c_str(), &e);
  *exists = e != 0;
  return es;
}

error_stack_t *make_dir(bp_statistics_t *statistics, log_t *log, const std::string &path) {
  return bp_path_create(statistics, log, true, path.c_str(), FT_K_DIRECTORY, 0700);
}

// Moves the old layout's strand system from D into D/00000000/ through T.
error_stack_t *upgrade_layout(bp_blob_tree_t *t) {
  // For D = "data/" the temporary place is "data_tmp/" and the target "data/00000000/". Two
  // renames are needed since a directory cannot be moved into itself. Which of the three
  // directories exist tells how far an earlier run got, so a stopped upgrade can resume.
  const std::string &d = t->directory;
  if (d.empty()) return es_new(10001, "Empty dir path");
  if (d.back() != '/') return es_new(10001, "No trailing slash");
  std::string tmp = d.substr(0, d.size() - 1) + "_tmp/";
  std::string zero = sub_tree_directory(d, 0);
  bool z = false, tm = false, dd = false;
  error_stack_t *es = dir_exists(t, zero, &z);
  if (es == nullptr) es = dir_exists(t, tmp, &tm);
  if (es == nullptr) es = dir_exists(t, d, &dd);
  if (es != nullptr) return es;
  if (z) {
    // The target exists, so the last rename has already happened. Then neither the temporary
    // directory nor old files directly in D may be left; otherwise two sets of data could exist
    // and nothing is touched.
    if (tm || !bp_blob_bplus_tree_files_absent(d.c_str()))
      return es_new(10001, "BLOB tree upgrade error: upgrade started from an inconsistent state. Aborting to "
                           "prevent possible data loss.");
    BP_LOG(t->log, LOG_LEVEL_WARNING, "BLOB tree upgrade continuing.");
  } else if (tm) {
    BP_LOG(t->log, LOG_LEVEL_WARNING, "BLOB tree upgrade continuing.");
    // A stop between the first rename and the making of D leaves only the temporary directory, so
    // D is made again before the second rename.
    if (!dd) es = make_dir(t->statistics, t->log, d);
    if (es == nullptr) es = bp_file_rename(t->statistics, t->log, true, tmp.c_str(), zero.c_str());
  } else if (dd) {
    es = bp_file_rename(t->statistics, t->log, true, d.c_str(), tmp.c_str());
    if (es == nullptr) es = make_dir(t->statistics, t->log, d);
    if (es == nullptr) es = bp_file_rename(t->statistics, t->log, true, tmp.c_str(), zero.c_str());
  } else {
    BP_LOG(t->log, LOG_LEVEL_WARNING, "BLOB tree upgrade continuing.");
  }
  // The moved tree's names last before the sub-tree count says it moved.
  if (es == nullptr && (tm || dd)) es = bp_dir_sync(t->statistics, t->log, true, d.c_str());
  // D was moved away and made anew, which changed entries in its parent too; syncing D alone does
  // not cover those.
  if (es == nullptr && (tm || dd)) es = bp_dir_sync_parent(t->statistics, t->log, true, d.c_str());
  if (es != nullptr) return es;
  // Taking ID 0 raises the stored count from 0 to 1. bp_blob_tree_open runs the upgrade only while
  // that count is 0, so this step marks it finished and must stay after the renames and syncs.
  bp_states_next_sub_tree_id(t->states);
  RS_ASSERT(bp_states_get(t->states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT) == 1, "Sub-tree count not 1.");
  return nullptr;
}

uint32_t state_sub_tree_count(bp_states_t *states) {
  uint64_t n = bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT);
  RS_ASSERT(n <= UINT32_MAX, "BP_STATES_BLOB_TREE_SUB_TREE_COUNT out of range.");
  return static_cast<uint32_t>(n);
}

// Also serves trees that are only half built, so slots and the space may be null. The caller must
// not hold the tree mutex, which is destroyed here with the tree.
void free_tree(bp_blob_tree_t *t) {
  for (bp_blob_bplus_tree_t *s : t->sub_trees)
    if (s != nullptr) bp_blob_bplus_tree_destroy(s, t->log);
  if (t->space != nullptr) bp_blob_space_destroy(t->space);
  t->magic1 = BP_BLOB_TREE_MAGIC1_DEAD;
  t->magic2 = BP_BLOB_TREE_MAGIC2_DEAD;
  delete t;
}

// Runs op on every present sub-tree with the tree mutex dropped around
// each call; the count is re-read so sub-trees added meanwhile join in.
template <typename Op>
error_stack_t *for_each_sub_tree(bp_blob_tree_t *t, Op op) {
  error_stack_t *result = nullptr;
  lock_t lock(t->mutex);
  for (uint32_t i = 0; i < t->sub_tree_count; i++) {
    // The pointer is copied out under the mutex because the vector may be resized while it is
    // dropped. The sub-tree itself stays valid, as sub-trees are destroyed only in free_tree. A
    // failing sub-tree does not stop the loop; its error is merged into the result.
    bp_blob_bplus_tree_t *s = i < t->sub_trees.size() ? t->sub_trees[i] : nullptr;
    if (s == nullptr) continue;
    lock.unlock();
    error_stack_t *es = op(s, i);
    lock.lock();
    result = es_merge_prefer(result, es, 17);
  }
  return result;
}

// Only logs; the error stays with the caller, which still returns it.
void log_failure(log_t *log, int level, const char *verb, uint32_t i, error_stack_t *es) {
  if (es == nullptr) return;
  BP_LOG(log, level, "%s BLOB tree is unable to %s sub-tree 0x%08X.", es_text(es, ES_LAYOUT_LINE), verb, i);
}

// ---- Repair jobs.

bp_blob_tree_repair_t *job_of(void *handle) {
  auto *job = static_cast<bp_blob_tree_repair_t *>(handle);
  // Checks the magics only, since the stronger checks lock the tree mutex. A duplicate job is
  // released while bp_blob_tree_register_repair still holds that mutex, and a full check there
  // would deadlock.
  bp_blob_tree_repair_check(job, BP_BLOB_TREE_REPAIR_CHECK_MAGICS);
  return job;
}

// Under the tree mutex, when the open pass is done and nothing is in service.
void add_new_sub_tree(bp_blob_tree_t *t, lock_t &lock, log_t *log) {
  if (t->sub_tree_count >= t->maximum_count) {
    BP_LOG(log, LOG_LEVEL_WARNING, "BLOB tree reached the maximum allowable number of sub-trees (%u).",
           t->maximum_count);
    return;
  }
  // The ID is taken before any file is made, so a failed attempt uses it up. It becomes a sub-tree
  // only if it equals the current count.
  uint32_t i = bp_states_next_sub_tree_id(t->states);
  std::string dir = sub_tree_directory(t->directory, i);
  error_stack_t *es =
      bp_blob_bplus_tree_create_files(dir.c_str(), i, t->settings, log, t->statistics, false);
  // Adding and opening are tried even when the files could not be made.
  if (i == t->sub_tree_count) {
    error_stack_t *added = add_sub_tree(t, i);
    es = es_merge(es, added);
    if (added == nullptr) es = es_merge(es, open_sub_tree(t, lock, i));
  } else {
    es = es_merge(es, es_new(10000, "Next sub-tree ID %u does not follow the %u sub-trees.", i, t->sub_tree_count));
  }
  if (es != nullptr) {
    BP_LOG(log, LOG_LEVEL_ERROR, "%s BLOB tree failed to create a new sub-tree.", es_text(es, ES_LAYOUT_LINE));
    es_free(es);
    return;
  }
  BP_LOG(log, LOG_LEVEL_INFORMATION, "BLOB tree successfully created new BLOB sub-tree 0x%08X.", i);
}

// Runs one attempt at a job. Success or giving up makes the job DONE; another failure leaves it
// PENDING, and that status is returned.
uint32_t repair_run(void *handle, log_t *log) {
  bp_blob_tree_repair_t *job = job_of(handle);
  bp_blob_tree_repair_check(job, BP_BLOB_TREE_REPAIR_CHECK_FULL);
  bp_blob_tree_t *t = job->tree;
  bp_blob_bplus_tree_t *s = nullptr;
  {
    lock_t lock(t->mutex);
    // With nothing in service a new sub-tree is added before the repair starts, so the tree need
    // not wait for the repair to have one available. During the open pass a zero count may only
    // mean that later sub-trees have not been opened yet.
    if (t->open_pass_complete && t->available_count == 0) add_new_sub_tree(t, lock, log);
    // Looked up after the step above, which can drop the mutex and grow the vector.
    s = job->sub_tree < t->sub_trees.size() ? t->sub_trees[job->sub_tree] : nullptr;
    RS_ASSERT(s != nullptr, "Can never be expected to repair NULL sub-tree.");
  }
  // busy admits one worker: the first sees 0 and goes on, a second sees 1, undoes its own
  // increment and reports that it would block.
  if (job->busy.fetch_add(1) != 0) {
    job->busy.fetch_sub(1);
    return BP_WORK_WOULD_BLOCK;
  }
  // A finished job must not run again, or the sub-tree would be counted as back in service twice.
  if (job->status == BP_BLOB_TREE_REPAIR_DONE) {
    job->busy.fetch_sub(1);
    return BP_BLOB_TREE_REPAIR_DONE;
  }
  job->attempts++;
  BP_LOG(log, LOG_LEVEL_INFORMATION, "Repairing BLOB sub-tree 0x%08X. Attempt %u.", job->sub_tree, job->attempts);
  uint64_t lost = 0;
  std::vector<std::vector<uint8_t>> lost_tags;
  error_stack_t *es = bp_blob_bplus_tree_repair(s, log, &lost, &lost_tags);
  if (es != nullptr) {
    int32_t code = es_get_code(es);
    if (code == 10017) {
      // Code 10017 ends the job at once, however few attempts were made. The sub-tree is not put
      // back and the epoch does not move.
      job->status = BP_BLOB_TREE_REPAIR_DONE;
    } else if (code == 10000 || job->attempts >= BP_BLOB_TREE_REPAIR_ATTEMPTS) {
      // Retrying forever would keep a worker busy for nothing; the sub-tree
      // stays out of service until someone mends it by hand.
      BP_LOG(log, LOG_LEVEL_ERROR,
             "Giving up the repair of BLOB sub-tree 0x%08X after %u attempts; it stays out of service. %s",
             job->sub_tree, job->attempts, es_text(es, ES_LAYOUT_LINE));
      job->status = BP_BLOB_TREE_REPAIR_DONE;
    }
    es_free(es);
  } else {
    lock_t lock(t->mutex);
    t->lost_count += lost;
    // With 4090 tags kept and ten more lost, six are added and four dropped, while lost_count has
    // already grown by the full number the repair reported.
    for (std::vector<uint8_t> &tag : lost_tags)
      if (t->lost_tags.size() < kLostTagsKept) t->lost_tags.push_back(std::move(tag));
    advance_epoch(t);
    put_back_in_service(t, job->sub_tree);
    job->status = BP_BLOB_TREE_REPAIR_DONE;
  }
  // Read while busy still keeps other workers away from the job's fields.
  uint32_t status = job->status;
  job->busy.fetch_sub(1);
  return status;
}

// A job is a single unit of work, so it goes from 0 done and 1 remaining to 1 and 0. A repair that
// was given up counts as done too.
void repair_progress(void *handle, uint64_t *done, uint64_t *remaining) {
  bp_blob_tree_repair_t *job = job_of(handle);
  bool finished = job->status != BP_BLOB_TREE_REPAIR_PENDING;
  *done = finished ? 1 : 0;
  *remaining = finished ? 0 : 1;
}

// Orders jobs by sub-tree index; two jobs for the same sub-tree compare equal, which makes the
// later one a duplicate.
int repair_compare(void *queued, void *added) {
  uint32_t a = job_of(queued)->sub_tree, b = job_of(added)->sub_tree;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Nothing needs carrying over: an added duplicate names the same sub-tree, and its attempts are
// still 0.
void repair_merge(void *, void *) {}

// The tree pointer is saved before the job is deleted, and the count goes down last: once it
// reaches 0, a waiter may go on to destroy the tree. Only repairs_mutex is taken, so this may run
// under the tree mutex.
void repair_release(void *handle, log_t *) {
  bp_blob_tree_repair_t *job = job_of(handle);
  bp_blob_tree_t *t = job->tree;
  job->magic1 = BP_BLOB_TREE_REPAIR_MAGIC1_DEAD;
  job->magic2 = BP_BLOB_TREE_REPAIR_MAGIC2_DEAD;
  delete job;
  std::lock_guard<std::mutex> guard(t->repairs_mutex);
  t->outstanding_repairs--;
  t->repairs_done.notify_all();
}

}  // namespace

// The initializer is positional, so the order of the routines must match the fields of
// bp_work_routines_t.
const bp_work_routines_t bp_blob_tree_repair_routines = {repair_run, repair_progress, repair_compare, repair_merge,
                                                          repair_release};

// The magics strength returns before the tree is touched; the two stronger ones run the same
// checks and lock the tree mutex through bp_blob_tree_check, so they must not be used while
// holding it.
void bp_blob_tree_repair_check(const bp_blob_tree_repair_t *job, uint32_t strength) {
  RS_ASSERT(job != nullptr, "BLOB tree repair is NULL.");
  RS_ASSERT(job->magic1 == BP_BLOB_TREE_REPAIR_MAGIC1, "BLOB tree repair incorrect starting magic number.");
  RS_ASSERT(job->magic2 == BP_BLOB_TREE_REPAIR_MAGIC2, "BLOB tree repair incorrect end magic number.");
  if (strength == BP_BLOB_TREE_REPAIR_CHECK_MAGICS) return;
  RS_ASSERT(strength == BP_BLOB_TREE_REPAIR_CHECK_TREE || strength == BP_BLOB_TREE_REPAIR_CHECK_FULL,
            "Unknown check strength.");
  bp_blob_tree_check(job->tree);
  RS_ASSERT(job->status == BP_BLOB_TREE_REPAIR_PENDING || job->status == BP_BLOB_TREE_REPAIR_DONE,
            "Invalid repair work status.");
}

// Keeps available_count <= sub_tree_count <= maximum_count, with a maximum of at least 1. The
// magics are tested before the mutex is locked, so a wrong pointer is met by an assertion text
// first.
void bp_blob_tree_check(const bp_blob_tree_t *t) {
  RS_ASSERT(t != nullptr, "BLOB tree is NULL.");
  RS_ASSERT(t->magic1 == BP_BLOB_TREE_MAGIC1, "BLOB tree incorrect starting magic number.");
  RS_ASSERT(t->magic2 == BP_BLOB_TREE_MAGIC2, "BLOB tree incorrect end magic number.");
  // The counts move under the mutex (never held by a caller of the check).
  lock_t lock(const_cast<bp_blob_tree_t *>(t)->mutex);
  RS_ASSERT(t->maximum_count >= 1, "BLOB tree must contain at least one sub-tree object.");
  RS_ASSERT(t->sub_tree_count <= t->maximum_count, "BLOB tree contains too many sub-trees.");
  RS_ASSERT(t->available_count <= t->sub_tree_count, "BLOB tree contains more available trees than trees exist.");
  RS_ASSERT(t->corruption_epoch >= 0, "BLOB tree corruption epoch must not be negative.");
}

// The corruption handler given to each sub-tree in add_sub_tree. It must be called without the
// tree mutex, which it locks itself and holds until the job is queued.
void bp_blob_tree_register_repair(void *handle, uint32_t i, log_t *log) {
  auto *t = static_cast<bp_blob_tree_t *>(handle);
  bp_blob_tree_check(t);
  lock_t lock(t->mutex);
  take_out_of_service(t, i);
  advance_epoch(t);
  // The sub-tree is already out of service and the epoch advanced at this point, so both hold even
  // when no repair follows.
  if (!t->accepting_repairs) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Corruption detected in BLOB sub-tree 0x%08X was not queued for repair.", i);
    return;
  }
  if (t->work_queue == nullptr) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Unable to repair BLOB sub-tree 0x%08X: no work queue.", i);
    return;
  }
  auto *job = new bp_blob_tree_repair_t();
  job->magic1 = BP_BLOB_TREE_REPAIR_MAGIC1;
  job->magic2 = BP_BLOB_TREE_REPAIR_MAGIC2;
  job->tree = t;
  job->sub_tree = i;
  job->status = BP_BLOB_TREE_REPAIR_PENDING;
  job->attempts = 0;
  job->busy = 0;
  {
    std::lock_guard<std::mutex> guard(t->repairs_mutex);
    // Raised before the job is queued, because the job may be released before the add returns;
    // counting afterwards would let the release take the number below zero.
    t->outstanding_repairs++;
  }
  // The queue never calls back into the tree while adding; a duplicate is
  // released at once, which takes the count down again.
  uint64_t number = bp_work_queue_add(t->work_queue, BP_WORK_TYPE_BTR, BP_WORK_HIGH, job, log);
  // The job may already be freed here, so the message uses i and not the job's field.
  BP_LOG(t->log, LOG_LEVEL_DEBUG, "BLOB tree registered repair job %" PRIu64 " for sub-tree 0x%08X.", number, i);
}

// Makes the files of a new tree without opening it. The states must not have handed out sub-tree
// IDs before, since the IDs have to come out as 0, 1, 2 and so on. Code 50006 from making the
// directory is tolerated; other errors end the call.
error_stack_t *bp_blob_tree_create(const char *directory, uint32_t count, bp_settings_t *settings,
                                   bp_states_t *states, log_t *log, bp_statistics_t *statistics) {
  RS_ASSERT(count >= 1, "Must specify at least one sub-tree.");
  std::string d = directory;
  error_stack_t *es = make_dir(statistics, log, d);
  if (es != nullptr && es_get_code(es) != 50006) return es;
  es_free(es);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t n = bp_states_next_sub_tree_id(states);
    RS_ASSERT(n == i, "BLOB tree ID out of sequence.");
    std::string dir = sub_tree_directory(d, i);
    es = bp_blob_bplus_tree_create_files(dir.c_str(), i, settings, log, statistics, false);
    if (es != nullptr) return es;
  }
  return nullptr;
}

// Builds the tree in memory with its sub-tree objects; their files are opened later by
// bp_blob_tree_open_sub_trees. On failure what was built is freed and *out stays null.
error_stack_t *bp_blob_tree_open(bp_work_queue_t *work_queue, bool io_errors_are_corruption, log_t *log,
                                 int32_t comparison_hash, const char *directory, bp_settings_t *settings,
                                 bp_statistics_t *statistics, bp_states_t *states, uint64_t space_records,
                                 bp_blob_tree_t **out) {
  RS_ASSERT(out != nullptr, "Passed NULL handle.");
  *out = nullptr;
  uint32_t n = state_sub_tree_count(states);
  int64_t m = bp_settings_get(settings, BP_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES);
  RS_ASSERT(m >= 1 && m <= INT64_C(4294967295), "Maximum sub-tree count in settings out of bounds.");
  // A maximum of 2 with 3 stored sub-trees is refused. A stored count of 0 passes, because the
  // upgrade below makes it 1 and the maximum is at least 1.
  if (n > 0 && static_cast<uint64_t>(m) < n)
    return es_new(10001, "BLOBTreeMaximumSubTrees settings is less than actual number of sub-trees.");
  auto *t = new bp_blob_tree_t();
  t->magic1 = BP_BLOB_TREE_MAGIC1;
  t->magic2 = BP_BLOB_TREE_MAGIC2;
  t->log = log;
  t->open = 0;
  t->sub_tree_count = 0;
  t->available_count = 0;
  t->maximum_count = static_cast<uint32_t>(m);
  t->corruption_epoch = 0;
  t->directory = directory;
  t->settings = settings;
  t->sequence_tags = bp_settings_get(settings, BP_SETTING_BLOB_TAG) == 2 ? 1 : 0;
  t->statistics = statistics;
  t->states = states;
  t->comparison_hash = comparison_hash;
  t->tag_width = bp_settings_get_tag_width(settings);
  t->zero_tag.assign(t->tag_width, 0);
  t->space = nullptr;
  t->work_queue = work_queue;
  t->io_errors_are_corruption = io_errors_are_corruption ? 1 : 0;
  t->outstanding_repairs = 0;
  t->lost_count = 0;
  t->counts_trusted = 0;
  t->accepting_repairs = 1;
  t->open_pass_complete = 1;
  if (n == 0) {
    error_stack_t *es = upgrade_layout(t);
    if (es != nullptr) {
      free_tree(t);
      return es;
    }
    n = state_sub_tree_count(states);
  }
  t->space = bp_blob_space_create(space_records, t->tag_width, log);
  if (t->space == nullptr) {
    free_tree(t);
    return es_new(10009, "Failed to create BLOB tree BLOB space.");
  }
  {
    lock_t lock(t->mutex);
    for (uint32_t i = 0; i < n; i++) {
      error_stack_t *es = add_sub_tree(t, i);
      RS_ASSERT(t->sub_tree_count == i + 1, "Not incrementing sub-tree count in tree structure.");
      if (es != nullptr) {
        // The lock must be let go first: free_tree deletes the mutex, and the lock's destructor
        // would otherwise unlock freed memory.
        lock.unlock();
        free_tree(t);
        return es;
      }
    }
  }
  *out = t;
  return nullptr;
}

// Succeeds if at least one sub-tree is usable. One that fails with code 17 counts as usable, since
// the handler has already dealt with it; other failures are returned only when nothing is usable,
// and open then goes back to 0.
error_stack_t *bp_blob_tree_open_sub_trees(bp_blob_tree_t *t) {
  bp_blob_tree_check(t);
  lock_t lock(t->mutex);
  if (t->open) return es_new(10002, "BLOB tree is already open.");
  t->open = 1;
  // Cleared so that a repair running between two opens does not take zero available for a dead
  // tree and add a sub-tree while others still wait their turn.
  t->open_pass_complete = 0;
  error_stack_t *failures = nullptr;
  uint32_t usable = 0;
  for (uint32_t i = 0; i < t->sub_tree_count; i++) {
    // Set again before the last open, when no further sub-tree is waiting and a repair may add one
    // if nothing is in service.
    if (i + 1 == t->sub_tree_count) t->open_pass_complete = 1;
    error_stack_t *es = open_sub_tree(t, lock, i);
    if (es == nullptr || es_get_code(es) == 17) {
      usable++;
      es_free(es);
    } else {
      failures = es_merge(failures, es);
    }
  }
  t->open_pass_complete = 1;
  if (usable == 0) {
    t->open = 0;
    return failures;
  }
  es_free(failures);
  return nullptr;
}

// Waits until every job is released, whether its repair succeeded or was given up. The caller must
// not hold the tree mutex, which the jobs need to finish.
void bp_blob_tree_wait_for_repairs(bp_blob_tree_t *t) {
  bp_blob_tree_check(t);
  lock_t lock(t->repairs_mutex);
  t->repairs_done.wait(lock, [t] { return t->outstanding_repairs == 0; });
}

// For code 17 it frees the error, clears *e, waits for the repairs and returns true, so the caller
// can try again. Any other error, or none, is left untouched and gives false.
bool bp_blob_tree_retry_after_repairs(bp_blob_tree_t *t, error_stack_t **e) {
  if (*e == nullptr || es_get_code(*e) != 17) return false;
  es_free(*e);
  *e = nullptr;
  bp_blob_tree_wait_for_repairs(t);
  return true;
}

// The count can exceed the number of tags copied out, as the list stops growing at kLostTagsKept.
uint64_t bp_blob_tree_lost_blobs(bp_blob_tree_t *t, std::vector<std::vector<uint8_t>> *tags) {
  bp_blob_tree_check(t);
  lock_t lock(t->mutex);
  if (tags != nullptr) *tags = t->lost_tags;
  return t->lost_count;
}

// Compares as many bytes as each kept tag has, so tag must be at least that long. False means only
// that the tag is not among those kept.
bool bp_blob_tree_was_lost(bp_blob_tree_t *t, const uint8_t *tag) {
  bp_blob_tree_check(t);
  lock_t lock(t->mutex);
  for (const std::vector<uint8_t> &lost : t->lost_tags)
    if (std::equal(lost.begin(), lost.end(), tag)) return true;
  return false;
}

void bp_blob_tree_destroy(bp_blob_tree_t *t) {
  bp_blob_tree_check(t);
  {
    lock_t lock(t->mutex);
    // The handler holds the tree mutex from its test of this flag until its job is counted. Once
    // the flag is cleared under that mutex, no job can be added unseen, and the assertion below
    // sees the final number.
    t->accepting_repairs = 0;
  }
  {
    lock_t lock(t->repairs_mutex);
    RS_ASSERT(t->outstanding_repairs == 0, "Shutting down BLOB tree with %" PRIu64 " outstanding repair jobs",
              t->outstanding_repairs);
  }
  free_tree(t);
}

error_stack_t *bp_blob_tree_flush(bp_blob_tree_t *t, log_t *log) {
  bp_blob_tree_check(t);
  return for_each_sub_tree(t, [log](bp_blob_bplus_tree_t *s, uint32_t i) {
    error_stack_t *es = bp_blob_bplus_tree_flush(s, log);
    log_failure(log, LOG_LEVEL_ERROR, "flush", i, es);
    return es;
  });
}

error_stack_t *bp_blob_tree_verify(bp_blob_tree_t *t, log_t *log) {
  bp_blob_tree_check(t);
  auto pass = [t, log]() {
    return for_each_sub_tree(t, [log](bp_blob_bplus_tree_t *s, uint32_t i) {
      error_stack_t *es = bp_blob_bplus_tree_verify(s, true, log);
      log_failure(log, LOG_LEVEL_INFORMATION, "verify", i, es);
      return es;
    });
  };
  error_stack_t *es = pass();
  if (es == nullptr) return nullptr;
  // A stop mid-store can leave a data list the heap's header does not count
  // yet; the sub-tree that found it is out of service with its repair
  // queued. Recovery waits for the repairs and verifies once more, so only
  // what a repair could not mend fails it.
  bp_blob_tree_wait_for_repairs(t);
  // The first result is dropped whatever its code; only the second pass decides.
  es_free(es);
  return pass();
}

error_stack_t *bp_blob_tree_empty_caches(bp_blob_tree_t *t, log_t *log) {
  bp_blob_tree_check(t);
  BP_LOG(log, LOG_LEVEL_INFORMATION, "Emptying BLOB tree caches.");
  return for_each_sub_tree(t, [log](bp_blob_bplus_tree_t *s, uint32_t i) {
    error_stack_t *es = bp_blob_bplus_tree_empty_caches(s, log);
    log_failure(log, LOG_LEVEL_ERROR, "empty caches of", i, es);
    return es;
  });
}

// A sub-tree that fails adds nothing, so with an error returned *size is the sum over the others.
error_stack_t *bp_blob_tree_get_size(bp_blob_tree_t *t, uint64_t *size) {
  bp_blob_tree_check(t);
  *size = 0;
  return for_each_sub_tree(t, [size](bp_blob_bplus_tree_t *s, uint32_t) {
    uint64_t one = 0;
    error_stack_t *es = bp_blob_bplus_tree_get_size(s, &one);
    if (es == nullptr) *size += one;
    return es;
  });
}

uint64_t bp_blob_tree_blob_count(bp_blob_tree_t *t) {
  bp_blob_tree_check(t);
  uint64_t count = 0;
  log_t *log = t->log;
  es_free(for_each_sub_tree(t, [&count, log](bp_blob_bplus_tree_t *s, uint32_t) {
    count += bp_blob_bplus_tree_blob_count(s, log);
    return static_cast<error_stack_t *>(nullptr);
  }));
  return count;
}

// The mutex is dropped for each sub-tree, so the report is no single snapshot: open is read at the
// start and the epoch at the end. A null slot counts in sub_trees but not in reporting_sub_trees,
// and clears all_in_service.
void bp_blob_tree_report(bp_blob_tree_t *t, bp_blob_tree_report_t *r) {
  bp_blob_tree_check(t);
  *r = bp_blob_tree_report_t();
  lock_t lock(t->mutex);
  r->open = t->open;
  r->all_in_service = 1;
  for (uint32_t i = 0; i < t->sub_tree_count; i++) {
    r->sub_trees++;
    bp_blob_bplus_tree_t *s = i < t->sub_trees.size() ? t->sub_trees[i] : nullptr;
    if (s == nullptr) {
      r->all_in_service = 0;
      continue;
    }
    lock.unlock();
    bp_blob_bplus_tree_report_t one = {};
    bp_blob_bplus_tree_report(s, t->log, &one);
    lock.lock();
    r->reporting_sub_trees++;
    if (one.index_statistics_present) {
      r->sub_trees_with_index_statistics++;
      bplustree_info_t &a = r->index;
      const bplustree_info_t &b = one.index;
      // Depth is a maximum and the other figures are sums: levels 3 and 4 give 4, while 10 and 20
      // leaf hits give 30.
      if (b.levels > a.levels) a.levels = b.levels;
      a.max_node_cache_memory += b.max_node_cache_memory;
      a.node_cache_memory += b.node_cache_memory;
      a.max_journal_cache_memory += b.max_journal_cache_memory;
      a.journal_cache_memory += b.journal_cache_memory;
      a.leaf_hits += b.leaf_hits;
      a.leaf_misses += b.leaf_misses;
      a.leaf_churn += b.leaf_churn;
      a.internal_hits += b.internal_hits;
      a.internal_misses += b.internal_misses;
      a.internal_churn += b.internal_churn;
    }
    if (one.available)
      r->sub_trees_available++;
    else
      r->all_in_service = 0;
  }
  r->corruption_epoch = t->corruption_epoch;
}

// Also true before the sub-trees are opened, when the available count is still 0.
bool bp_blob_tree_out_of_service(bp_blob_tree_t *t) {
  bp_blob_tree_check(t);
  lock_t lock(t->mutex);
  return t->available_count < t->sub_tree_count;
}

// The width is set once in bp_blob_tree_open, so it is read without the mutex.
uint64_t bp_blob_tree_tag_width(const bp_blob_tree_t *t) {
  bp_blob_tree_check(t);
  return t->tag_width;
}

int64_t bp_blob_tree_corruption_epoch(bp_blob_tree_t *t) {
  bp_blob_tree_check(t);
  lock_t lock(t->mutex);
  return t->corruption_epoch;
}

// Null for an index out of range and for a slot whose creation failed. The tree keeps ownership;
// the pointer is valid until the tree is destroyed.
bp_blob_bplus_tree_t *bp_blob_tree_sub_tree(bp_blob_tree_t *t, uint32_t i) {
  bp_blob_tree_check(t);
  lock_t lock(t->mutex);
  return i < t->sub_tree_count && i < t->sub_trees.size() ? t->sub_trees[i] : nullptr;
}

uint32_t bp_blob_tree_sub_tree_count(bp_blob_tree_t *t) {
  bp_blob_tree_check(t);
  lock_t lock(t->mutex);
  return t->sub_tree_count;
}

// The tree holds only a count, so each sub-tree is asked in turn, lowest index first. The answer
// can be out of date on return, since corruption may be found at any moment.
bp_blob_bplus_tree_t *bp_blob_tree_first_in_service(bp_blob_tree_t *t) {
  bp_blob_tree_check(t);
  lock_t lock(t->mutex);
  for (uint32_t i = 0; i < t->sub_tree_count; i++) {
    bp_blob_bplus_tree_t *s = t->sub_trees[i];
    if (s == nullptr) continue;
    lock.unlock();
    bool in = bp_blob_bplus_tree_in_service(s);
    lock.lock();
    if (in) return s;
  }
  return nullptr;
}

void bp_blob_tree_dump(bp_blob_tree_t *t, o_stream_t *out, bool with_space) {
  bp_blob_tree_check(t);
  if (!with_space) return;
  os_write_string(out, "\nBLOB SPACE\n----------\n\n");
  bp_blob_space_dump(t->space, out);
}
