// bp_cluster_body_tree: the body files' operations (see the header):
// preallocation and its removal, presence, reads, writes, truncation,
// unallocation, removal, temporary files, preservation and owed syncs.
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib_quillon_c/core/condition.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/file.h"
#include "lib_quillon_c/io/file_whole.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/store/bp_cluster_body_tree_internal.h"

using namespace bp_cluster_body_tree_internal;  // the files' shared helpers

// Reserves the numbers first to first + count - 1, one leaf directory per call, and recurses for
// the remainder. With a furcation of 1000, first 999 and count 4, this call takes 999 and 1000,
// and the recursion gets first 1001 and count 2. A count of 0 succeeds without touching anything.
error_stack_t *bp_cluster_body_tree_preallocate(bp_cluster_body_tree_t *t, log_t *log, uint32_t first,
                                                uint32_t count, uint64_t size) {
  bp_cluster_body_tree_check(t, true);
  check_number(first);
  if (count == 0) return nullptr;
  // This leaf directory's files in one bulk call; the rest after it.
  uint32_t here = 0;
  while (here < count && same_leaf(t, first, first + here)) here++;
  std::vector<file_alloc_entry_t> files;
  for (uint32_t i = 0; i < here; i++)
    files.push_back(file_alloc_entry_t{rope_create_str(path_of(t, first + i, false).c_str()), size, FT_K_FILE});
  error_stack_t *e = nullptr;
  {
    // Directories are prepared up to the last number of the whole range, not just of this leaf.
    // The write records of this leaf's numbers go too: a record left over from an earlier file
    // would let a later write skip the front of a file that is now empty.
    rs_mutex_guard lock(t->mutex);
    e = prepare_locked(t, log, first + count - 1);
    for (uint32_t i = 0; i < here; i++) t->written.erase(first + i);
  }
  if (e == nullptr && !t->null_pool) e = bulk(t, log, files);
  // A failure is retried once, and only when the leaf directory itself turns out to be gone. Any
  // other error, or a second failure, goes to the caller.
  if (e != nullptr && directory_absent(t, log, directory_of(t, first))) {
    es_free(e);
    log_missing_directory(log, directory_of(t, first), "54E57CAC");
    {
      rs_mutex_guard lock(t->mutex);
      e = recreate_chain(t, log, first);
    }
    if (e == nullptr) e = bulk(t, log, files);
  }
  if (e == nullptr) {
    // The reserved names are owed here: the first write into one is in place.
    rs_mutex_guard lock(t->mutex);
    // The numbers enter the set only after their files were made. The mutex can be let go inside
    // owe_sync while another directory syncs, so the set is complete before that call.
    for (uint32_t i = 0; i < here; i++) t->preallocated.insert(first + i);
    e = owe_sync(t, log, directory_of(t, first));
  }
  // The lock's block has ended by here, as the recursion takes the same mutex again.
  if (e == nullptr && here < count) {
    e = bp_cluster_body_tree_preallocate(t, log, first + here, count - here, size);
    if (e != nullptr) {
      // A failure further on undoes this leaf's files as well, last number first, so each level of
      // the recursion clears what it reserved. Errors of this cleanup are dropped and the first
      // one is returned.
      for (uint32_t i = here; i > 0; i--) es_free(bp_cluster_body_tree_remove_preallocated(t, log, first + i - 1));
    }
  }
  // The names were created for this call, and every path since then leads here, so they are freed
  // after success and failure alike.
  for (file_alloc_entry_t &f : files) rope_destroy(f.name);
  return e;
}

// Deletes a reserved file only while it is still empty. The number leaves both the preallocated
// set and the write records first, whatever is then found on disk.
error_stack_t *bp_cluster_body_tree_remove_preallocated(bp_cluster_body_tree_t *t, log_t *log,
                                                        uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  {
    rs_mutex_guard lock(t->mutex);
    t->preallocated.erase(number);
    t->written.erase(number);
  }
  const std::string path = path_of(t, number, false);
  uint64_t size = 0, allocated = 0;
  int exists = 0;
  error_stack_t *e = bp_file_sizes(log, kOurs, path.c_str(), &size, &allocated, &exists);
  // Existence is tested before the error, because a missing file is a success here and whatever
  // error came with it must be freed, not returned.
  if (!exists) {
    es_free(e);
    BP_LOG(log, LOG_LEVEL_DEBUG, "Pre-allocated cluster body file %s is missing.", path.c_str());
    return nullptr;
  }
  if (e != nullptr) return e;
  // A file with bytes in it may be a body, so it stays on disk and the call still succeeds.
  if (size != 0) {
    BP_LOG(log, LOG_LEVEL_DEBUG, "Pre-allocated cluster body file %s is unexpectedly not empty.", path.c_str());
    return nullptr;
  }
  e = bp_path_delete(t->statistics, log, kOurs, path.c_str(), FT_K_FILE, false);
  // The file can vanish between the size query and the delete, so a failed delete is an error only
  // if the file is still there.
  if (e != nullptr && file_absent(t, log, path)) {
    es_free(e);
    BP_LOG(log, LOG_LEVEL_DEBUG, "Pre-allocated cluster body file %s is missing. It was here a moment ago!",
           path.c_str());
    return nullptr;
  }
  // A removed name owes its directory's sync as a new one does: else a
  // power cut brings the file back.
  if (e == nullptr) {
    rs_mutex_guard lock(t->mutex);
    e = owe_sync(t, log, directory_of(t, number));
  }
  return e;
}

// Without any_size a file is taken for a reserved one when its size is 0 and its allocation is
// exactly the preallocation size. An empty file with any other allocation counts as present. A
// missing file gives false and no error.
error_stack_t *bp_cluster_body_tree_body_present(bp_cluster_body_tree_t *t, log_t *log, uint32_t number,
                                                 bool any_size, bool *present) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  *present = false;
  const std::string path = path_of(t, number, false);
  uint64_t size = 0, allocated = 0;
  int exists = 0;
  error_stack_t *e = bp_file_sizes(log, kOurs, path.c_str(), &size, &allocated, &exists);
  if (!exists) {
    es_free(e);
    return nullptr;
  }
  if (e != nullptr) return e;
  *present = any_size || size != 0 || allocated != t->preallocation_size;
  return nullptr;
}

// The body is first grown to the preallocation size so that the load has room for a full body,
// then cut to the bytes got. With the null pool it returns at the full length without filling the
// buffer.
error_stack_t *bp_cluster_body_tree_read(bp_cluster_body_tree_t *t, log_t *log, uint32_t number,
                                         bp_cluster_body_t *body) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  RS_ASSERT(bp_cluster_body_get_length(body) == 0, "Cluster body should be empty.");
  error_stack_t *e = bp_cluster_body_resize(body, log, "AC226B15", t->preallocation_size);
  if (e != nullptr) return e;
  bp_statistics_add(t->statistics, log, BP_STAT_CLUSTER_BODY_READ_COUNT, 1);
  if (t->null_pool) return nullptr;
  const std::string path = path_of(t, number, false);
  uint8_t *buffer = bp_cluster_body_get_buffer(body);
  uint64_t got = 0;
  e = load(t, log, path, buffer, t->preallocation_size, &got);
  if (e != nullptr && file_absent(t, log, path)) {
    es_free(e);
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster body \"%s\" is missing. Checking temporary cluster.", path.c_str());
    // The file about to take this path is a different one, so what was recorded about the last
    // write no longer describes it.
    forget(t, number);
    error_stack_t *r = bp_file_rename(t->statistics, log, kOurs, path_of(t, number, true).c_str(), path.c_str());
    if (r == nullptr) {
      rs_mutex_guard lock(t->mutex);
      r = owe_sync(t, log, directory_of(t, number));
    }
    // The rename's outcome is not judged here: the second load shows whether a body is now in
    // place. If neither name exists, the result is an empty body and a warning.
    es_free(r);
    e = load(t, log, path, buffer, t->preallocation_size, &got);
    if (e != nullptr && file_absent(t, log, path)) {
      es_free(e);
      e = nullptr;
      got = 0;
      BP_LOG(log, LOG_LEVEL_WARNING, "Cluster file \"%s\" is missing.", path.c_str());
    }
  }
  if (e != nullptr) {
    // The buffer may be partly filled after a failed load, so the body is emptied before the error
    // goes out.
    bp_cluster_body_set_length(body, 0);
    return e;
  }
  return bp_cluster_body_resize(body, log, "CED36E57", got);
}

// Reads from the ".dat" only, without the whole read's turn to the ".tmp"; an error is returned as
// it came.
error_stack_t *bp_cluster_body_tree_read_range(bp_cluster_body_tree_t *t, log_t *log, uint32_t number,
                                               uint64_t offset, uint64_t length, void *buffer,
                                               uint64_t *got) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  *got = 0;
  // Direct only when offset, length and buffer all allow it: a range of
  // blocklets (a compaction's referenced runs) starts anywhere, and its
  // length alone may happen to be a multiple of the alignment.
  uint32_t flags = FILE_UNBUFFERED;
  if (t->direct && length % BP_CLUSTER_BODY_ALIGNMENT == 0 && offset % BP_CLUSTER_BODY_ALIGNMENT == 0 &&
      reinterpret_cast<uintptr_t>(buffer) % BP_CLUSTER_BODY_ALIGNMENT == 0)
    flags = FILE_DIRECT;
  bp_statistics_add(t->statistics, log, BP_STAT_CLUSTER_BODY_RANDOM_READ_COUNT, 1);
  error_stack_t *e = nullptr;
  if (!t->null_pool)
    e = bp_file_read_at(t->statistics, log, kOurs, path_of(t, number, false).c_str(), offset, length, flags, buffer, got);
  // After an error nothing counts as read and the whole buffer becomes 0xFE. After a short read
  // only the rest does: length 4096 with 1000 got fills the last 3096 bytes. The null pool takes
  // the same way with 0 got.
  if (e != nullptr) *got = 0;
  if (*got < length) memset(static_cast<uint8_t *>(buffer) + *got, 0xFE, length - *got);
  return e;
}

// Writes a body either in place, possibly only from the point where it departs from the last
// write, or whole to the ".tmp" that then replaces the ".dat". The record of the last write is
// taken out at the start and put back only after an in-place write succeeds, so a retry after a
// failure starts at byte 0.
error_stack_t *bp_cluster_body_tree_write(bp_cluster_body_tree_t *t, log_t *log, uint32_t number,
                                          const bp_cluster_body_t *body, bool temporary, int64_t *delta) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  {
    // Done before the null pool's return, so a number stops counting as reserved and unwritten in
    // that mode too.
    rs_mutex_guard lock(t->mutex);
    t->preallocated.erase(number);
  }
  if (t->null_pool) {
    bp_statistics_add2(t->statistics, log, BP_STAT_CLUSTER_BODY_WRITE_COUNT, 1, BP_STAT_DISK, *delta);
    *delta = 0;
    return nullptr;
  }
  const uint64_t length = bp_cluster_body_get_length(body);
  const uint8_t *data = bp_cluster_body_get_buffer(body);
  // A body that begins as the one last written here goes from where they
  // part: a store's next BLOB only adds to its open cluster, which was
  // otherwise written whole at every finish.
  bp_cluster_body_tree_t::written_t last{};
  bool known = false;
  {
    rs_mutex_guard lock(t->mutex);
    auto it = t->written.find(number);
    if (it != t->written.end()) {
      last = it->second;
      known = true;
      t->written.erase(it);  // whatever this write does, the record is stale
    }
  }
  uint64_t from = 0;
  uint32_t crc = 0, crc_c = 0;
  // The front can be skipped only in place, as a ".tmp" starts with nothing in it, and only if the
  // new body is at least as long as the recorded front. Both checksums over that front must match,
  // or everything is written.
  if (known && !temporary && last.kept > 0 && last.kept <= length) {
    crc_both(data, last.kept, &crc, &crc_c);
    if (crc == last.crc && crc_c == last.crc_c) from = last.kept;
  }
  int64_t written = 0;
  bool made = false;
  error_stack_t *e = nullptr;
  if (temporary) {
    // A replacement is written whole beside the body it replaces: without
    // room for all of it, it fails before a byte is written, saying how
    // much it needs (an open's recovery fails so, not half way).
    const std::string what = "Writing cluster " + std::to_string(number) + "'s body";
    e = bp_space_check(log, t->bodies.c_str(), length, what.c_str());
  }
  if (e == nullptr) e = write_file(t, log, number, temporary, data, length, from, &written, &made);
  const std::string path = path_of(t, number, false);
  // A body that shrank would otherwise keep the old one's tail behind its new end. A replacement
  // needs no cut, since its old file is deleted.
  if (e == nullptr && *delta < 0 && !temporary)
    e = bp_file_truncate(t->statistics, log, kOurs, path.c_str(), static_cast<uint64_t>(written));
  bp_statistics_add(t->statistics, log, BP_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
  if (e == nullptr && !temporary) {
    const uint64_t kept = kept_of(length);
    if (from > kept) {
      from = crc = crc_c = 0;
    }
    crc_both(data + from, kept - from, &crc, &crc_c);
    if (kept > 0) {
      rs_mutex_guard lock(t->mutex);
      t->written[number] = bp_cluster_body_tree_t::written_t{kept, crc, crc_c};
    }
  }
  // With a delta of 1000, a length of 5000 and a write that failed after 4500 bytes, 500 is booked
  // now and 500 stays in *delta for the retry.
  const int64_t reached = *delta + written - static_cast<int64_t>(length);
  if (e == nullptr || reached >= 0) bp_statistics_add(t->statistics, log, BP_STAT_DISK, reached);
  *delta = static_cast<int64_t>(length) - written;
  if (e == nullptr && temporary) {
    // The ".dat" goes only after the ".tmp" was written without error, so one complete body exists
    // at each step. If the delete fails for any reason but a missing file, the rename is not tried
    // and the ".dat" stays the one that reads find.
    error_stack_t *d = bp_path_delete(t->statistics, log, kOurs, path.c_str(), FT_K_FILE, false);
    if (d != nullptr && file_absent(t, log, path)) {
      es_free(d);
      d = nullptr;
      BP_LOG(log, LOG_LEVEL_WARNING, "Cluster body file %s is missing. Ignored.", path.c_str());
    }
    e = d;
    if (e == nullptr) {
      error_stack_t *r = bp_file_rename(t->statistics, log, kOurs, path_of(t, number, true).c_str(), path.c_str());
      if (r != nullptr) {
        // The ".tmp" stands in for the body until a read renames it.
        if (log != nullptr) bp_error_log_stack(log, r);
        es_free(r);
      }
    }
  }
  // A name made here is owed even when the write failed: a retry finds the
  // file and rewrites it in place. A rewrite in place owes nothing once its
  // directory was synced in this open.
  if (made || e == nullptr) {
    const std::string dir = directory_of(t, number);
    rs_mutex_guard lock(t->mutex);
    // The sync's error is merged into the write's own, so neither hides the other when a failed
    // write had already made its file.
    if (made || temporary || t->synced.count(dir) == 0) e = es_merge(e, owe_sync(t, log, dir));
  }
  if (e == nullptr) *delta = 0;
  return e;
}

// The statistics take the delta before the file is touched, and get it back if the cut fails, also
// when the file is missing and the call succeeds. With end 1000 and length 1024, the 24 bytes
// between them are padded.
error_stack_t *bp_cluster_body_tree_truncate(bp_cluster_body_tree_t *t, log_t *log, uint32_t number,
                                             uint64_t length, uint64_t end, int64_t delta) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  bp_statistics_add2(t->statistics, log, BP_STAT_CLUSTER_BODY_TRUNCATE_COUNT, 1, BP_STAT_DISK, delta);
  if (t->null_pool) return nullptr;
  // The recorded front may reach past the new end; trusting it later would leave the cut bytes
  // unwritten.
  forget(t, number);
  const std::string path = path_of(t, number, false);
  error_stack_t *e = bp_file_truncate(t->statistics, log, kOurs, path.c_str(), length);
  if (e == nullptr) return pad_tail(t, log, path, end, length);
  // Only a failed cut is taken back. An error from the padding comes after the file changed size,
  // so the delta stands then.
  bp_statistics_subtract(t->statistics, log, BP_STAT_DISK, delta);
  if (!file_absent(t, log, path)) return e;
  es_free(e);
  BP_LOG(log, LOG_LEVEL_WARNING, "Cluster body %u not found for truncation. Ignored.", number);
  return nullptr;
}

// The record is dropped before the trim, so the next write of this cluster starts at byte 0. A
// missing file is logged and is no error.
error_stack_t *bp_cluster_body_tree_unallocate(bp_cluster_body_tree_t *t, log_t *log, uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  forget(t, number);
  const std::string path = path_of(t, number, false);
  uint64_t bytes = 0;
  int exists = 0;
  error_stack_t *e = bp_file_trim_allocation(t->statistics, log, kOurs, path.c_str(), &bytes, &exists);
  if (exists) return e;
  es_free(e);
  BP_LOG(log, LOG_LEVEL_WARNING, "Attempt to shrink missing cluster at \"%s\".", path.c_str());
  return nullptr;
}

error_stack_t *bp_cluster_body_tree_remove(bp_cluster_body_tree_t *t, log_t *log, uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  if (t->null_pool) return nullptr;
  {
    rs_mutex_guard lock(t->mutex);
    t->preallocated.erase(number);
    t->written.erase(number);
  }
  const std::string path = path_of(t, number, false);
  error_stack_t *e = bp_path_delete(t->statistics, log, kOurs, path.c_str(), FT_K_FILE, false);
  if (e != nullptr && file_absent(t, log, path)) {
    es_free(e);
    e = nullptr;
    BP_LOG(log, LOG_LEVEL_WARNING, "Cluster body file %s is missing. Ignored.", path.c_str());
  }
  // The ".tmp" has to go as well, or the next read would find no ".dat" and rename the ".tmp" into
  // its place.
  if (e == nullptr) e = bp_cluster_body_tree_delete_temp(t, log, number);
  if (e == nullptr) {
    rs_mutex_guard lock(t->mutex);
    // Owed here even if both files were missing, as delete_temp owes a sync only when it deleted
    // something.
    e = owe_sync(t, log, directory_of(t, number));
  }
  return e;
}

error_stack_t *bp_cluster_body_tree_delete_temp(bp_cluster_body_tree_t *t, log_t *log, uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  if (t->null_pool) return nullptr;
  const std::string path = path_of(t, number, true);
  error_stack_t *e = bp_path_delete(t->statistics, log, kOurs, path.c_str(), FT_K_FILE, false);
  if (e == nullptr) {
    // A ".tmp" a power cut brought back would stand in for the body again.
    rs_mutex_guard lock(t->mutex);
    return owe_sync(t, log, directory_of(t, number));
  }
  // No ".tmp" is the usual case, so it succeeds without a log line and owes nothing.
  if (!file_absent(t, log, path)) return e;
  es_free(e);
  return nullptr;
}

// Puts a fresh copy of the body in place of the original, which goes to the quarantine. The size
// on disk is not booked, as the copy is as long as what was read. preserve_mutex is held
// throughout, so preservations run one at a time; the tree's mutex is taken inside it, never the
// other way round here.
error_stack_t *bp_cluster_body_tree_preserve(bp_cluster_body_tree_t *t, quarantine_event_t *quarantine,
                                             log_t *log, uint32_t number) {
  bp_cluster_body_tree_check(t, true);
  check_number(number);
  rs_mutex_guard lock(t->preserve_mutex);
  forget(t, number);
  bp_cluster_body_t *copy = bp_cluster_body_create();
  // The read comes before the write to ".tmp": if only a ".tmp" holds the body, the read renames
  // it to ".dat" first, and the copy does not overwrite the sole body.
  error_stack_t *e = bp_cluster_body_tree_read(t, log, number, copy);
  int64_t written = 0;
  bool made = false;
  if (e == nullptr)
    e = write_file(t, log, number, true, bp_cluster_body_get_buffer(copy), bp_cluster_body_get_length(copy), 0,
                   &written, &made);
  bp_statistics_add(t->statistics, log, BP_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
  const std::string path = path_of(t, number, false);
  if (e == nullptr) {
    char text[64];
    snprintf(text, sizeof text, "original cluster body %u", number);
    // The copy is complete in the ".tmp" before the quarantine gets the original. If the ".dat" is
    // then gone and the rename fails, a read still finds the body.
    e = rs_quarantine_preserve(quarantine, log, text, path.c_str());
  }
  if (e == nullptr) e = bp_file_rename(t->statistics, log, kOurs, path_of(t, number, true).c_str(), path.c_str());
  if (e == nullptr) {
    rs_mutex_guard lock(t->mutex);
    e = owe_sync(t, log, directory_of(t, number));
  }
  bp_cluster_body_destroy(copy);
  if (e != nullptr) es_add(e, "Error preserving cluster body %u.", number);
  return e;
}

// The mutex is let go while a directory syncs, so other threads may change the tree's counters and
// sets before this returns.
error_stack_t *bp_cluster_body_tree_sync_pending(bp_cluster_body_tree_t *t, log_t *log) {
  bp_cluster_body_tree_check(t, false);
  rs_mutex_guard lock(t->mutex);
  return pay_syncs(t, log, nullptr, true);
}
