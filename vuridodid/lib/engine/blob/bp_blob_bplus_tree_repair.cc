/*
 * Brings a damaged sub-tree back into service and checks a healthy one. The repair picks a route
 * by t->corruption_code, closes the heap, rebuilds the index by scanning the heap and reopens the
 * system; damage in the heap found on the way leads to one data recovery followed by another
 * rebuild. The mutex is held at both ends of a repair but not during the long file work, whose I/O
 * is counted apart and merged later. Losses come from comparing the old and new index, or from the
 * count of BLOBs passed over. The repair also resets the verified flags that let a verify be
 * skipped.
 */
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree_repair.h"

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_strand_repairer.h"
#include "lib_quillon_c/store/rs_strand_system.h"
#include "lib_quillon_c/text/block.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree_internal.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/state/bp_progress.h"
#include "vuridodid/lib/engine/state/bp_states.h"

using namespace bp_blob_sub_tree;

namespace {

using tag_set = std::set<std::vector<uint8_t>>;

const uint32_t kBlocksPerScan = 4096;
const uint64_t kRebuildInternalCache = 4096;
const uint64_t kRebuildLeafCache = 8192;

// The string is sized before the digits are written straight into it: 20 bytes give 40 characters.
std::string hex(const uint8_t *p, uint64_t n) {
  std::string s(2 * n, '0');
  misc_bytes_to_hex(p, n, &s[0], s.size());
  return s;
}

// A copy is needed because the iterator owns the key block, while the tag sets outlive the
// iterator.
std::vector<uint8_t> bytes_of(const block_t *b) {
  const auto *p = static_cast<const uint8_t *>(b->address);
  return std::vector<uint8_t>(p, p + b->length);
}

// Changes the strand's code to the library's in place and returns the same stack, so it can wrap a
// call directly; null passes through. Tests on the strand's own codes have to come before it.
error_stack_t *mapped(error_stack_t *es) {
  if (es != nullptr) es_set_code(es, bp_blob_bplus_tree_map_code(es_get_code(es)));
  return es;
}

// The tags an open system's index names; false when it cannot be read.
// Where the repair's file work is counted: its own record while it runs
// without the mutex.
io_stat_t *io_of(bp_blob_bplus_tree_t *t) { return t->repair_io != nullptr ? t->repair_io : &t->io; }

// Set with the mutex held before the repair lets it go; merge once it holds
// it again.
struct unlocked_io {
  bp_blob_bplus_tree_t *t;
  io_stat_t own;
  // The counters are initialised before the pointer is published, as io_of hands them out from
  // then on.
  explicit unlocked_io(bp_blob_bplus_tree_t *tree) : t(tree) {
    iostat_init(&own);
    t->repair_io = &own;
  }
  // There is no destructor to do this, so each route must call it before the object goes out of
  // scope; otherwise t->repair_io would point into a dead stack frame. The pointer is cleared
  // first, so later I/O goes to t->io again.
  void merge() {
    t->repair_io = nullptr;
    iostat_merge(&t->io, &own);
  }
};

// Walks the whole index forward and copies each key into the set. On an error it returns false and
// may leave the set partly filled, so callers must ignore the set then. The error itself is
// dropped.
bool tags_of(strand_system_t *system, log_t *log, tag_set *out) {
  strand_iterator_t *it = nullptr;
  error_stack_t *es = rs_strand_iterator_create(&it, system, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log);
  while (es == nullptr && !rs_strand_iterator_at_end(it)) {
    out->insert(bytes_of(rs_strand_iterator_key(it)));
    es = rs_strand_iterator_next(it, log);
  }
  if (it != nullptr) rs_strand_iterator_destroy(it);
  bool ok = es == nullptr;
  es_free(es);
  return ok;
}

// The tags the old index names before a repair replaces it: from the open
// system, or the index file alone when the system would not open.
bool old_tags(bp_blob_bplus_tree_t *t, log_t *log, tag_set *out) {
  if (t->system != nullptr) return tags_of(t->system, log, out);
  std::string path = rs_strand_system_path(t->directory.c_str(), kStrandName, "_index", false);
  bool exists = false;
  // A missing index is an ordinary false here, found out before any attempt to open the file.
  // t->io can be used directly because the repair calls this with the mutex still held.
  error_stack_t *es = rs_strand_system_index_exists(t->directory.c_str(), kStrandName, &t->io, log, &exists);
  if (es != nullptr || !exists) {
    es_free(es);
    return false;
  }
  bplustree_t *tree = nullptr;
  // Opens the index file on its own, without its heap, so the tags can be had even when the heap
  // is what is missing or damaged.
  es = bplustree_open_cached(&tree, &t->io, path.c_str(), static_cast<uint32_t>(t->tag_width), 1024, 256,
                             t->name.c_str(), log);
  bplustree_iterator_t *it = nullptr;
  if (es == nullptr) es = bplustree_iterate(tree, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log, &it);
  while (es == nullptr && !bplustree_iterator_at_end(it)) {
    out->insert(bytes_of(bplustree_iterator_key(it)));
    es = bplustree_iterator_next(it, log);
  }
  if (it != nullptr) bplustree_iterator_destroy(it);
  bool ok = es == nullptr;
  es_free(es);
  if (tree != nullptr) {
    uint64_t size = 0;
    es_free(bplustree_close(tree, log, &size));
  }
  // A partial set would make the later loss count too low, so it is emptied.
  if (!ok) out->clear();
  return ok;
}

// The old index's BLOBs the repaired one lacks, each logged (and kept in
// lost_tags when given); *back: the BLOBs the repaired index holds.
uint64_t count_lost(bp_blob_bplus_tree_t *t, log_t *log, const tag_set &before, uint64_t *back,
                    std::vector<std::vector<uint8_t>> *lost_tags) {
  tag_set after;
  // If the new index cannot be read, all old tags count as lost, but none is logged or collected
  // and *back keeps the caller's value.
  if (!tags_of(t->system, log, &after)) return before.size();
  *back = after.size();
  uint64_t lost = 0;
  // With {A, B, C} before and {B, C, D} after, A is the one loss while *back is 3: it counts
  // everything the repaired index holds, including tags the old one did not name.
  for (const std::vector<uint8_t> &tag : before) {
    if (after.count(tag) != 0) continue;
    lost++;
    if (lost_tags != nullptr) lost_tags->push_back(tag);
    BP_LOG(log, LOG_LEVEL_WARNING, "BLOB %s lost in the repair of BLOB sub-tree 0x%08X.",
           hex(tag.data(), tag.size()).c_str(), t->sub_tree);
  }
  return lost;
}

// What a corruption code says was wrong, for the loss's log line.
const char *why_repaired(uint32_t code) {
  switch (code) {
    case 332: return "its heap file was missing";
    case 311: return "its heap was damaged or cut short";
    case 331: return "its index file was missing";
    case 211: return "its index was damaged";
    // Codes 203 and 351, which the repair accepts as well, get this general wording.
    default: return "its files were damaged";
  }
}

// An open failure's strand code as its corruption class.
uint32_t reclass(uint32_t code, int32_t error) {
  switch (error) {
    case 201: case 211: case 212: case 213: case 221: case 222: return BP_BLOB_SUB_TREE_INDEX_CORRUPT;
    case 301: case 311: case 321: case 322: return BP_BLOB_SUB_TREE_DATA_CORRUPT;
    case 331: case 332: return static_cast<uint32_t>(error);
    // An error outside these lists keeps the code passed in, so the sub-tree stays marked with the
    // reason for the repair just tried.
    default: return code;
  }
}

// Reads the rest of a head's chain, counting the blocklets of its chunks;
// why says what is wrong with a chunk that does not read or decode.
error_stack_t *chunks_of(bp_blob_bplus_tree_t *t, log_t *log, strand_repairer_t *r, const bp_blob_header_t *h,
                         bool last, uint64_t *found, std::string *why) {
  bp_blob_blocklet_list_t *list =
      bp_blob_blocklet_list_create(bp_blob_header_list_hash_width(h, t->settings),
                                   bp_blob_header_has_flag(h, BP_BLOB_FLAG_SUPPORT_NON_LINEAR));
  error_stack_t *es = nullptr;
  // Counting starts at 1 because the head was chunk 0. When the head was already the last segment,
  // the loop does not run and found stays 0.
  for (uint64_t chunk = 1; !last && es == nullptr && why->empty(); chunk++) {
    block_t *data = nullptr;
    es = rs_strand_repairer_read(r, log, &data, &last);
    // Heap damage is turned into a reason to skip the BLOB. Other strand errors stay in es and
    // stop the rebuild.
    if (es != nullptr && es_get_code(es) == STRAND_ERROR_HEAP) {
      *why = "its chunk " + std::to_string(chunk) + " does not read back (" + es_text(es, ES_LAYOUT_LINE) + ")";
      es_free(es);
      es = nullptr;
    } else if (es == nullptr) {
      error_stack_t *bad = bp_blob_blocklet_chunk_read(list, static_cast<const uint8_t *>(data->address), data->length);
      if (bad != nullptr) *why = "its chunk " + std::to_string(chunk) + " is damaged (" + es_text(bad, ES_LAYOUT_LINE) + ")";
      es_free(bad);
      *found += bp_blob_blocklet_list_count(list);
    }
    if (data != nullptr) block_destroy(data);
  }
  bp_blob_blocklet_list_destroy(list);
  return es;
}

// Inserts one data list's header into the new index; false when it is
// passed over (logged).
error_stack_t *rebuild_one(bp_blob_bplus_tree_t *t, log_t *log, strand_repairer_t *r, const block_t *data,
                           bool last, bool trusted, uint64_t tenure, uint64_t *skipped) {
  const uint8_t *cursor = static_cast<const uint8_t *>(data->address);
  bp_blob_header_t *h = nullptr;
  error_stack_t *bad = bp_blob_header_unserialise(t->settings, log, &cursor, data->length, 0, &h);
  if (bad != nullptr) {
    (*skipped)++;
    BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index rebuild passed over a damaged BLOB header. %s",
           t->sub_tree, es_text(bad, ES_LAYOUT_LINE));
    es_free(bad);
    return nullptr;
  }
  std::string tag = hex(bp_blob_header_get_tag(h), t->tag_width);
  // A delete writes its zero counts to the heap before the removal's
  // commit: a head still there with no reference of either kind is a
  // deleted BLOB whose chain a power loss kept, not one to bring back.
  if (bp_blob_header_get_blob_references(h) == 0 && bp_blob_header_get_blocklet_references(h) == 0) {
    // Not added to skipped, since the repair may report that number as lost BLOBs and this one had
    // been deleted on purpose.
    BP_LOG(log, LOG_LEVEL_INFORMATION, "BLOB %s passed over in the BLOB sub-tree 0x%08X index rebuild: it was deleted.",
           tag.c_str(), t->sub_tree);
    bp_blob_header_destroy(h);
    return nullptr;
  }
  uint64_t wanted = bp_blob_header_get_blocklet_count(h);
  // The header counts blocklets but the head is the whole chain, so no list can follow. A header
  // with a count of 0 passes this test and needs no chunks.
  if (wanted != 0 && last) {
    (*skipped)++;
    BP_LOG(log, LOG_LEVEL_WARNING, "BLOB %s passed over in the BLOB sub-tree 0x%08X index rebuild: its blocklet list is gone.",
           tag.c_str(), t->sub_tree);
    bp_blob_header_destroy(h);
    return nullptr;
  }
  // A BLOB comes back whole or not at all: its chunks must read, decode and
  // hold every blocklet the header counts.
  uint64_t found = 0;
  std::string why;
  error_stack_t *es = chunks_of(t, log, r, h, last, &found, &why);
  if (es != nullptr) {
    bp_blob_header_destroy(h);
    return es;
  }
  // A header that counts 10 blocklets over chunks of 4 and 4 is passed over with 8 of 10. The test
  // is for too few only: more blocklets than counted are accepted.
  if (why.empty() && found < wanted)
    why = "its blocklet list holds " + std::to_string(found) + " of its " + std::to_string(wanted) + " blocklets";
  if (!why.empty()) {
    (*skipped)++;
    BP_LOG(log, LOG_LEVEL_WARNING, "BLOB %s passed over in the BLOB sub-tree 0x%08X index rebuild: %s.", tag.c_str(),
           t->sub_tree, why.c_str());
    bp_blob_header_destroy(h);
    return nullptr;
  }
  // At least one count is non-zero by now. With 3 blocklet references the header gets the tenure
  // threshold as its BLOB count and keeps the 3, so a stale low count cannot lead to an early
  // delete. With none, it goes in with the counts as read.
  if (!trusted) {
    uint32_t blocklet_references = bp_blob_header_get_blocklet_references(h);
    if (blocklet_references != 0)
      bp_blob_header_set_reference_counts(h, static_cast<uint32_t>(tenure), blocklet_references);
    else
      BP_LOG(log, LOG_LEVEL_DEBUG, "Partially deleted BLOB %s found during repair. Not adjusting BLOB reference count.",
             tag.c_str());
  }
  // The index receives just the tag and the short form; the full form is a buffer the serialiser
  // fills and is then dropped. Counts changed above therefore reach the new index but not the
  // heap.
  std::vector<uint8_t> full(bp_blob_header_get_serialised_size(h));
  std::vector<uint8_t> shrt(BP_BLOB_HEADER_SHORT_SIZE);
  bp_blob_header_serialise(h, true, full.data(), shrt.data());
  block_t key = view(bp_blob_header_get_tag(h), t->tag_width);
  block_t user = view(shrt.data(), shrt.size());
  es = rs_strand_repairer_add(r, &key, &user, log);
  bp_blob_header_destroy(h);
  return es;
}

}  // namespace

// Scans the heap head by head into a new index. *data_corruption tells the caller that the heap
// itself is at fault and a data recovery may help, while skipped is added to and never reset here,
// so the caller has to start it at zero.
error_stack_t *bp_blob_bplus_tree_rebuild_index(bp_blob_bplus_tree_t *t, log_t *log, bool *data_corruption,
                                                uint64_t *skipped) {
  bp_blob_bplus_tree_check(t);
  *data_corruption = false;
  BP_LOG(log, LOG_LEVEL_WARNING, "Attempting to repair BLOB sub-tree 0x%08X index from data. This may take a while.",
         t->sub_tree);
  strand_repairer_t *r = nullptr;
  error_stack_t *es = rs_strand_repairer_create(
      &r, t->directory.c_str(), kStrandName, t->name.c_str(), t->io_errors_are_corruption != 0,
      static_cast<uint32_t>(t->tag_width), BP_BLOB_HEADER_SHORT_SIZE,
      static_cast<uint32_t>(setting(t->settings, BP_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE)),
      static_cast<uint32_t>(setting(t->settings, BP_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE)), kBlocksPerScan,
      kRebuildLeafCache, kRebuildInternalCache, t->system, io_of(t), log);
  if (es != nullptr) {
    *data_corruption = bp_blob_bplus_tree_is_data_corruption(es_get_code(es));
    // The corruption test needs the strand's code, so the mapping comes after it, here as at the
    // end of the scan.
    return mapped(es);
  }
  int64_t tenure = bp_settings_get(t->settings, BP_SETTING_BLOB_TENURE_THRESHOLD);
  // The threshold is later stored as a 32-bit count, so 0 and anything above 0xFFFFFFFF is
  // refused. The error is put in es and not returned at once, because the repairer already exists
  // and has to be destroyed on the way out.
  if (tenure < 1 || tenure > 0xFFFFFFFFll) es = es_new(10000, "Invalid BLOB tenure threshold.");
  bool trusted = bp_states_get(t->states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED) == 1;
  if (es == nullptr && !trusted) {
    // Set before the scan starts, so the counts are marked invalid even if the rebuild then stops
    // half way.
    bp_states_set(t->states, BP_STATES_BLOB_REFERENCE_COUNTS_INVALID, 1);
    BP_LOG(log, LOG_LEVEL_WARNING,
           "BLOB reference counts not trusted during BLOB index rebuild. Giving all BLOBs tenure.");
  }
  rs_progress_t *progress = nullptr;
  if (es == nullptr) {
    progress = bp_progress_create_format(log, rs_strand_repairer_data_size(r), nullptr,
                                         "Repairing BLOB sub-tree 0x%08X index", t->sub_tree);
    bp_progress_start(progress);
  }
  while (es == nullptr && !rs_strand_repairer_at_end(r)) {
    block_t *data = nullptr;
    bool last = false;
    // The head's place: reading its chain moves the repairer along it.
    uint64_t position = rs_strand_repairer_position(r);
    es = rs_strand_repairer_read(r, log, &data, &last);
    if (es == nullptr)
      es = rebuild_one(t, log, r, data, last, trusted, static_cast<uint64_t>(tenure), skipped);
    // The head is freed before the break, so a failed rebuild_one does not leak it.
    if (data != nullptr) block_destroy(data);
    if (es != nullptr) break;
    es = bp_progress_update(progress, position, log);
    // An error from the progress update is taken as a cancellation. Code 10017 lets the repair log
    // it as cancelled and not as failed, and being above 9999 it is not mapped below.
    if (es != nullptr) {
      es_add(es, "BLOB sub-tree 0x%08X index repair cancelled.", t->sub_tree);
      es_set_code(es, 10017);
      break;
    }
    es = rs_strand_repairer_next(r, log);
  }
  if (progress != nullptr) {
    bp_progress_complete(progress, es);
    bp_progress_destroy(progress);
  }
  if (es != nullptr) {
    // The strand codes are mapped; the library's own (cancelled, invalid
    // setting) stay.
    if (es_get_code(es) < 10000) {
      *data_corruption = bp_blob_bplus_tree_is_data_corruption(es_get_code(es));
      mapped(es);
    }
    BP_LOG(log, LOG_LEVEL_WARNING, "Repairing BLOB sub-tree 0x%08X index (failed to complete). %s", t->sub_tree,
           es_text(es, ES_LAYOUT_LINE));
  }
  // The repairer is destroyed on every path and told whether the scan completed. Its own error
  // counts only when there was none before; otherwise it is freed and the first error is returned.
  error_stack_t *done = mapped(rs_strand_repairer_destroy(r, es == nullptr, log));
  return es == nullptr ? done : (es_free(done), es);
}

// Recovers the heap into readable form and then rebuilds the index from it. It calls rebuild_index
// and not repair_index, so it cannot be entered again from its own rebuild.
error_stack_t *bp_blob_bplus_tree_recover_data(bp_blob_bplus_tree_t *t, log_t *log, uint64_t *skipped) {
  bp_blob_bplus_tree_check(t);
  BP_LOG(log, LOG_LEVEL_WARNING, "Repairing BLOB sub-tree 0x%08X data. This may take a while.", t->sub_tree);
  // The recovered heap has new addresses: the old index goes first, so a
  // stop from here on opens as a missing index, whose repair rebuilds it,
  // never as an index naming the wrong heap (its folder synced, or a power
  // cut would bring it back).
  const std::string index = rs_strand_system_path(t->directory.c_str(), kStrandName, "_index", false);
  // Nothing is repaired yet when this runs: if the sync after it fails, the function returns and
  // the heap has not been touched.
  bplustree_delete_files(index.c_str());
  error_stack_t *es = bp_dir_sync_parent(nullptr, log, true, index.c_str());
  if (es != nullptr) {
    es_add(es, "Error removing BLOB sub-tree 0x%08X index before its data's repair.", t->sub_tree);
    return es;
  }
  disk_heap1_settings_t hs = heap_settings(t->settings, true);
  es = rs_strand_system_recover_data(
      t->directory.c_str(), kStrandName, t->name.c_str(), t->io_errors_are_corruption != 0,
      static_cast<uint32_t>(setting(t->settings, BP_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE)), &hs, io_of(t), t->system,
      log);
  if (es != nullptr) {
    // Strand code 311 would mark the data as corrupt once more, after the very step meant to cure
    // that. It becomes the general 10000, while other codes are mapped as usual.
    es_set_code(es, es_get_code(es) == 311 ? 10000 : bp_blob_bplus_tree_map_code(es_get_code(es)));
  } else {
    bool again = false;
    es = bp_blob_bplus_tree_rebuild_index(t, log, &again, skipped);
    // Corruption in a heap that has just been recovered is treated the same way, as a second
    // recovery would start from the same data.
    if (es != nullptr && again) es_set_code(es, 10000);
  }
  if (es != nullptr)
    BP_LOG(log, LOG_LEVEL_ERROR, "Failed to repair BLOB sub-tree 0x%08X data. %s", t->sub_tree,
           es_text(es, ES_LAYOUT_LINE));
  return es;
}

// Rebuilds the index and, if the heap turns out to be damaged, falls back once to recover_data,
// which ends with a rebuild of its own. *data_renewed is true only when that fallback ran and
// succeeded.
error_stack_t *bp_blob_bplus_tree_repair_index(bp_blob_bplus_tree_t *t, log_t *log, bool *data_renewed,
                                               uint64_t *skipped) {
  bp_blob_bplus_tree_check(t);
  *data_renewed = false;
  bool corruption = false;
  error_stack_t *es = bp_blob_bplus_tree_rebuild_index(t, log, &corruption, skipped);
  if (es != nullptr && corruption) {
    BP_LOG(log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X index repair detected data corruption. %s",
           t->sub_tree, es_text(es, ES_LAYOUT_LINE));
    // The first error has served its purpose once it is logged; it is freed because es takes the
    // result of the recovery.
    es_free(es);
    es = bp_blob_bplus_tree_recover_data(t, log, skipped);
    *data_renewed = es == nullptr;
  }
  if (es != nullptr)
    BP_LOG(log, LOG_LEVEL_ERROR, "Failed to repair BLOB sub-tree 0x%08X index. %s", t->sub_tree,
           es_text(es, ES_LAYOUT_LINE));
  return es;
}

// Must run before the repair replaces any files, as the open system would otherwise keep using the
// old heap. The repair calls it with the mutex held.
error_stack_t *bp_blob_bplus_tree_close_data(bp_blob_bplus_tree_t *t, log_t *log) {
  bp_blob_bplus_tree_check(t);
  // With no system or no open heap there is nothing to close, which counts as success.
  if (t->system == nullptr || t->system->heap == nullptr) return nullptr;
  // A damaged sub-tree may refuse the flush; what it has committed stays.
  uint64_t size = 0;
  error_stack_t *flushed = rs_strand_system_flush(t->system, log, &size);
  if (flushed != nullptr) {
    BP_LOG(log, LOG_LEVEL_DEBUG, "BLOB sub-tree 0x%08X flush before repair: %s", t->sub_tree,
           es_text(flushed, ES_LAYOUT_LINE));
    es_free(flushed);
  }
  return mapped(rs_strand_system_close_data(t->system, log));
}

// The index repair of a sub-tree whose heap was there: rebuilt, and
// renewed too when it fell back to data recovery.
static error_stack_t *rebuild_noting(bp_blob_bplus_tree_t *t, log_t *log, uint64_t *skipped, bool *rebuilt,
                                     bool *renewed) {
  bool fell_back = false;
  error_stack_t *es = bp_blob_bplus_tree_repair_index(t, log, &fell_back, skipped);
  *rebuilt = es == nullptr;
  *renewed = *rebuilt && fell_back;
  return es;
}

// Takes the mutex itself, so the caller must not hold it. The old tags are read and the heap
// closed under the mutex, the files are repaired without it, and it is taken again to reopen the
// system and settle the flags. *lost stays 0 on failure, and lost_tags is filled only when the old
// index could be read.
error_stack_t *bp_blob_bplus_tree_repair(bp_blob_bplus_tree_t *t, log_t *log, uint64_t *lost,
                                         std::vector<std::vector<uint8_t>> *lost_tags) {
  bp_blob_bplus_tree_check(t);
  if (lost != nullptr) *lost = 0;
  lock_t lock(t->mutex);
  // Cleared before any work, so that a repair that fails does not let a later verify be skipped on
  // the strength of the old state.
  t->data_verified = 0;
  t->fully_verified = 0;
  uint32_t code = t->corruption_code;
  BP_LOG(log, LOG_LEVEL_DEBUG, "Repairing BLOB sub-tree 0x%08X with error code %u.", t->sub_tree, code);
  bool renewed = false, rebuilt = false;
  uint64_t skipped = 0;
  tag_set before;
  bool known = false;
  const char *dir = t->directory.c_str();
  error_stack_t *es = nullptr;
  bool repairable = true;
  switch (code) {
    case 203: case 331: case 332: case 351: {
      // Has to come before the close and the file work, which may replace the index these tags are
      // read from.
      known = old_tags(t, log, &before);
      es = bp_blob_bplus_tree_close_data(t, log);
      // Leaves before the unlocked part: the mutex is still held and t->repair_io is not set,
      // which is what the code after the switch expects.
      if (es != nullptr) break;
      unlocked_io counted(t);
      lock.unlock();
      es = ensure_directories(dir, t->sub_tree, log, t->statistics, true);
      bool created = false;
      if (es == nullptr)
        es = mapped(rs_strand_system_recreate_data(
            dir, kStrandName, static_cast<uint32_t>(setting(t->settings, BP_SETTING_BLOB_INDEX_DATA_BLOCK_SIZE)),
            io_of(t), log, &created));
      bool fell_back = false;
      // The heap was missing and a new, empty one was made. An old index would name addresses it
      // does not have, so a new index is built from it, and all tags the old index named will
      // count as lost.
      if (es == nullptr && created) {
        BP_LOG(log, LOG_LEVEL_INFORMATION,
               "BLOB sub-tree 0x%08X data reported missing and recreated. Create new index.", t->sub_tree);
        es = bp_blob_bplus_tree_repair_index(t, log, &fell_back, &skipped);
        // An empty heap gives the rebuild nothing to find damaged, so falling back to recovery is
        // accepted only where I/O errors are treated as corruption.
        RS_ASSERT(es != nullptr || !fell_back || t->io_errors_are_corruption,
                  "Recovering index from new, empty BLOB data file triggered BLOB data repair.");
        renewed = rebuilt = es == nullptr;
      } else if (es == nullptr) {
        bool exists = false;
        es = mapped(rs_strand_system_index_exists(dir, kStrandName, io_of(t), log, &exists));
        // The heap was there all along. If the index is there too, nothing is rebuilt and both
        // flags stay false: the sub-tree is just reopened as it is.
        if (es == nullptr && !exists) {
          BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index reported missing, rebuilding.", t->sub_tree);
          es = rebuild_noting(t, log, &skipped, &rebuilt, &renewed);
        }
      }
      // The mutex comes back before the merge because the merge changes t->io, which other threads
      // use under it.
      lock.lock();
      counted.merge();
      break;
    }
    // The index is what is damaged, so its tags are not read. known stays false and the loss is
    // taken from the BLOBs passed over.
    case 211: {
      es = bp_blob_bplus_tree_close_data(t, log);
      if (es != nullptr) break;
      unlocked_io counted(t);
      lock.unlock();
      es = rebuild_noting(t, log, &skipped, &rebuilt, &renewed);
      lock.lock();
      counted.merge();
      break;
    }
    case 311: {
      // Here the heap is damaged and the index may still read, so it can name what should have
      // been there.
      known = old_tags(t, log, &before);
      es = bp_blob_bplus_tree_close_data(t, log);
      if (es != nullptr) break;
      unlocked_io counted(t);
      lock.unlock();
      es = bp_blob_bplus_tree_recover_data(t, log, &skipped);
      renewed = rebuilt = es == nullptr;
      lock.lock();
      counted.merge();
      break;
    }
    // Nothing has been closed or changed on this route; the error goes straight to the failure
    // path below.
    default:
      repairable = false;
      es = es_new(10000, "BLOB sub-tree 0x%08X repair failed. Error code %u is not repairable.", t->sub_tree,
                  code);
      break;
  }
  uint64_t gone = 0, back = 0;
  bool reopened = false;
  if (es == nullptr && repairable) {
    // A sub-tree that had no system needs the full open. Otherwise only the heap was closed, and
    // reopening the data within the existing system is enough.
    bool whole = t->system == nullptr;
    es = whole ? open_locked(t, log) : rs_strand_system_open_data(t->system, dir, kStrandName, log);
    if (es == nullptr) {
      reopened = true;
      // Data recreated or recovered together with its index counts as fully verified. After an
      // index rebuild alone only data_verified is set, so a full verify will still run.
      if (renewed) {
        RS_ASSERT(rebuilt, "Recreated data without index.");
        t->data_verified = 1;
        t->fully_verified = 1;
      } else if (rebuilt) {
        t->data_verified = 1;
      }
      // With the old tags known, the loss is what the new index lacks; a BLOB that was already
      // absent before does not count. Without them, the number passed over in the scan is the best
      // figure there is.
      gone = known ? count_lost(t, log, before, &back, lost_tags) : skipped;
      t->corruption_code = 0;
      es = end(t, lock, log, true, nullptr, nullptr);
    } else {
      BP_LOG(log, LOG_LEVEL_WARNING, "Failed to open repaired BLOB sub-tree 0x%08X. %s", t->sub_tree,
             es_text(es, ES_LAYOUT_LINE));
      if (!whole) {
        // The whole open notes its failure itself.
        t->corruption_code = reclass(t->corruption_code, es_get_code(es));
        // Follows reclass, which has to see the strand's own code.
        mapped(es);
      }
      if (t->corruption_code != code)
        BP_LOG(log, LOG_LEVEL_DEBUG, "BLOB sub-tree 0x%08X corruption code changed from %u to %u.", t->sub_tree,
               code, t->corruption_code);
    }
  }
  // Whatever failed, the sub-tree must stay marked as corrupt: if the code was cleared on the way,
  // the one the repair started with is put back.
  if (!reopened) {
    if (t->corruption_code == 0) t->corruption_code = code;
    es = end(t, lock, log, false, nullptr, es);
  }
  if (es != nullptr) {
    BP_LOG(log, LOG_LEVEL_NOTICE,
           es_get_code(es) == 10017 ? "BLOB sub-tree 0x%08X repair cancelled. %s" : "BLOB sub-tree 0x%08X repair failed. %s",
           t->sub_tree, es_text(es, ES_LAYOUT_LINE));
    return es;
  }
  // back is known only from comparing indexes. When the old index could not be read, the message
  // names the heap's content in place of a number that was not counted.
  if (gone != 0) {
    BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X repair succeeded with %" PRIu64 " BLOBs lost.", t->sub_tree,
           gone);
    // Stored data is gone: the operator hears it at the level of an error.
    const std::string brought = known ? std::to_string(back) + " BLOBs" : "what its heap held";
    BP_LOG(log, LOG_LEVEL_ERROR, "BLOB sub-tree 0x%08X lost %" PRIu64 " BLOBs with %s (%s); the repair brought back %s.",
           t->sub_tree, gone, rs_strand_system_path(dir, kStrandName, "_data", true).c_str(), why_repaired(code),
           brought.c_str());
  } else {
    BP_LOG(log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X repair succeeded.", t->sub_tree);
  }
  if (lost != nullptr) *lost = gone;
  return nullptr;
}

// Checks that both files exist and then lets the strand system verify them, or skips that when the
// flags say it is not needed. A data-only run is satisfied by either flag, a full run only by
// fully_verified.
error_stack_t *bp_blob_bplus_tree_verify(bp_blob_bplus_tree_t *t, bool data_only, log_t *log) {
  bp_blob_bplus_tree_check(t);
  if (t->corruption_code != 0 || t->system == nullptr) return unavailable(t, "Internal reference #0789E590.");
  BP_LOG(log, LOG_LEVEL_NOTICE, "Verifying BLOB sub-tree 0x%08X.", t->sub_tree);
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #3821E0D6");
  if (es != nullptr) return es;
  RS_ASSERT(t->system != nullptr, "No strand system object.");
  const char *dir = t->directory.c_str();
  bool exists = false;
  es = rs_strand_system_data_exists(dir, kStrandName, &t->io, log, &exists);
  // 332 and 331 are among the codes the repair switches on, for a missing heap and a missing
  // index. The index is looked for only once the heap was found, so with both gone the heap is the
  // one reported.
  if (es == nullptr && !exists) es = es_new(332, "BLOB sub-tree 0x%08X data file is missing.", t->sub_tree);
  if (es == nullptr) es = rs_strand_system_index_exists(dir, kStrandName, &t->io, log, &exists);
  if (es == nullptr && !exists) es = es_new(331, "BLOB sub-tree 0x%08X index file is missing.", t->sub_tree);
  if (es == nullptr) {
    if (t->fully_verified)
      BP_LOG(log, LOG_LEVEL_NOTICE, "BLOB sub-tree 0x%08X data verify not needed, unchanged since created or rebuilt.",
             t->sub_tree);
    else if (data_only && t->data_verified)
      BP_LOG(log, LOG_LEVEL_NOTICE,
             "BLOB sub-tree 0x%08X data index verify not needed, unchanged since created or rebuilt.", t->sub_tree);
    else
      es = rs_strand_system_verify(t->system, t->io_errors_are_corruption != 0, data_only, log);
  }
  bp_blob_bplus_tree_note_error(t, log, PHASE_ITERATE, "Internal reference #6C58D020.", es);
  // A data-only run must not set fully_verified, or a later full verify would be skipped without
  // having been done. On an error both flags keep their values.
  if (es == nullptr) {
    t->data_verified = 1;
    if (!data_only) t->fully_verified = 1;
  }
  es = end(t, lock, log, false, nullptr, es);
  return with_text(es, "Error verifying BLOB sub-tree 0x%08X data.", t->sub_tree);
}
