// The sub-tree's operation frame (begin, end, the deferred flushes), its
// settings and error texts, the checks of its records, and the classing
// and noting of strand failures (see bp_blob_bplus_tree.h).
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/store/rs_strand_repairer.h"
#include "lib_quillon_c/store/rs_strand_system.h"
#include "lib_quillon_c/text/block.h"
#include "lib_quillon_c/text/ft_kind.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_wrap.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree_internal.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace bp_blob_sub_tree {

// The strand system finds the sub-tree's files by this name together with the directory;
// current_size passes the same pair when the files are closed.
const char kStrandName[] = "blob";
const char kCorrupt[] = "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s";
const char kNotOpen[] = "BLOB sub-tree 0x%08X files not open. %s";

// Clamps a negative setting to 0, because the callers cast the result to unsigned fields: -1 comes
// back as 0, not as a huge block count or allocation size.
uint64_t setting(const bp_settings_t *settings, uint32_t id) {
  int64_t v = bp_settings_get(settings, id);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// The struct starts zeroed, so with all false value1 and value2 reach the heap as 0 rather than as
// leftover memory.
disk_heap1_settings_t heap_settings(const bp_settings_t *settings, bool all) {
  disk_heap1_settings_t s = {};
  s.growth_blocks = static_cast<uint32_t>(setting(settings, BP_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS));
  s.free_list_blocks =
      static_cast<uint32_t>(setting(settings, BP_SETTING_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS));
  s.min_allocation = setting(settings, BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC);
  if (all) {
    s.value1 = static_cast<uint32_t>(setting(settings, BP_SETTING_BLOB_INDEX_DATA_MIN_ALLOC_PERCENT));
    s.value2 = setting(settings, BP_SETTING_BLOB_INDEX_DATA_MAX_ALLOC);
  }
  return s;
}

// Wraps the caller's memory without copying it, so the memory must outlive the block. The const is
// cast away only to fit block_t; nothing may be written through the result.
block_t view(const void *address, uint64_t length) {
  block_t b;
  b.address = const_cast<void *>(address);
  b.length = length;
  return b;
}

// The error, or a new one, with the text on top.
error_stack_t *with_text(error_stack_t *es, const char *format, uint32_t sub_tree) {
  // A null error passes through as success, so a call's result can be handed in directly without
  // testing it first.
  if (es != nullptr) es_add(es, format, sub_tree);
  return es;
}

// The corruption text wins when both conditions hold. With corruption_code 0 the text says the
// files are not open, so call this only once one of the two is known.
error_stack_t *unavailable(const bp_blob_bplus_tree_t *t, const char *reference) {
  return es_new(17, t->corruption_code != 0 ? kCorrupt : kNotOpen, t->sub_tree, reference);
}

// Out of service for an early check: corruption first, then closed files.
// With the mutex held.
error_stack_t *service_check(const bp_blob_bplus_tree_t *t, const char *reference) {
  if (t->corruption_code != 0 || t->system == nullptr) return unavailable(t, reference);
  return nullptr;
}

// Both fields move under the mutex (another thread may be taking the
// sub-tree out of service or opening it), so the early check takes it.
error_stack_t *service_check_unlocked(bp_blob_bplus_tree_t *t, const char *reference) {
  // The lock is released on return, so the answer can be out of date at once. It only saves work
  // early; begin tests corruption_code again under the operation's own lock.
  lock_t lock(t->mutex);
  return service_check(t, reference);
}

// Accepts only the codes listed in the switch; note_error calls it from cases that guarantee this.
// Any other code would leave format null, hence the failure in the default case.
void index_message(bp_blob_bplus_tree_t *t, log_t *log, int32_t code, const char *message) {
  const char *format = nullptr;
  switch (code) {
    case 201:
    case 221:
    case 222: format = "BLOB sub-tree 0x%08X index access error. %s"; break;
    case 211: format = "BLOB sub-tree 0x%08X index reported corruption. %s"; break;
    case 212: format = "BLOB sub-tree 0x%08X index reported too new. Changing to old format. %s"; break;
    case 213: format = "BLOB sub-tree 0x%08X index reported too old. Attempting to update. %s"; break;
    default: RS_FAIL("Inconsistent error code of %u.", static_cast<unsigned>(code)); return;
  }
  BP_LOG(log, LOG_LEVEL_WARNING, format, t->sub_tree, message);
}

void account(bp_blob_bplus_tree_t *t, log_t *log, uint64_t size) {
  // The unsigned subtraction wraps and the cast turns it into a signed change, so shrinking files
  // count down: from 1000 to 400 bytes gives -600.
  int64_t delta = static_cast<int64_t>(size - t->last_size);
  bp_statistics_add_with_io(t->statistics, log, BP_STAT_DISK, delta, &t->io);
  // The I/O record was just added to the statistics; without the reset the next call would count
  // it twice. Moving last_size on does the same for the size.
  iostat_reset(&t->io);
  t->last_size = size;
}

// Works with the files closed as well: the size then comes from the files on disk, and the I/O
// this takes is recorded in t->io.
error_stack_t *current_size(bp_blob_bplus_tree_t *t, log_t *log, uint64_t *size) {
  if (t->system != nullptr) return rs_strand_system_size(t->system, size);
  return rs_strand_system_file_size(t->directory.c_str(), kStrandName, size, &t->io, log);
}

thread_local deferral_t t_deferral;

// The end of the operation frame; returns the step's error merged with the
// end's. Called with the mutex held and unlocks it.
error_stack_t *end(bp_blob_bplus_tree_t *t, lock_t &lock, log_t *log, bool flush, strand_t *fresh,
                   error_stack_t *step) {
  // Only the failed-flush path below disposes of a fresh strand, so passing one without a flush
  // would leave it with no cleanup.
  if (fresh != nullptr && !flush) RS_FAIL("Must not supply strand object if not flushing.");
  // Undoes the setting made by begin before the mutex is released, so that another thread's
  // operation does not inherit this thread's deferral.
  if (t->system != nullptr) rs_strand_system_defer_commits(t->system, false);
  if (flush && t_deferral.depth > 0) {
    // The deferral's finish flushes; a failure there rolls the index back
    // to its last commit, which the fresh strand is not in.
    if (std::find(t_deferral.left_out.begin(), t_deferral.left_out.end(), t) == t_deferral.left_out.end())
      t_deferral.left_out.push_back(t);
    // Control now takes the size branch below, so a deferred operation still has its size and I/O
    // accounted. A fresh strand is left alone there.
    flush = false;
  }
  uint64_t size = 0;
  error_stack_t *es = nullptr;
  if (flush) {
    es = t->system == nullptr ? unavailable(t, "Internal reference #544F54D5.")
                              : rs_strand_system_flush(t->system, log, &size);
    if (es != nullptr) {
      // The BLOB was not committed, so its strand is removed again. The delete's own error is
      // dropped in favour of the flush error, and the strand is closed here if the delete did not
      // do so. On this path the caller must not use the strand afterwards.
      if (fresh != nullptr) {
        bool closed = false;
        es_free(rs_strand_delete(fresh, log, &closed));
        if (!closed) rs_strand_close(fresh);
      }
      // Must come before the unlock: it changes corruption_code and may call the handler, both of
      // which need the mutex held.
      bp_blob_bplus_tree_note_error(t, log, PHASE_MODIFY, "Internal reference #544F54D5.", es);
      lock.unlock();
      return es_merge(step, es);
    }
  } else {
    es = current_size(t, log, &size);
    // Returning before account leaves last_size and t->io as they were, so the next successful end
    // picks up the whole difference.
    if (es != nullptr) {
      lock.unlock();
      return es_merge(step, es);
    }
  }
  account(t, log, size);
  lock.unlock();
  return step;
}

// The start of the frame: the mutex is taken, and a non-null result is
// error 17 for a sub-tree out of service.
error_stack_t *begin(bp_blob_bplus_tree_t *t, lock_t &lock, bool modify, const char *reference) {
  // The lock moves into the caller's variable and outlives this function. The caller has to
  // release it, normally through end, even when an error is returned.
  lock = lock_t(t->mutex);
  // Only this thread's operations, under the mutex, defer their commits.
  if (t->system != nullptr) rs_strand_system_defer_commits(t->system, t_deferral.depth > 0);
  // The verified marks go before the service test, so they are cleared even when the operation is
  // then refused.
  if (modify) {
    t->data_verified = 0;
    t->fully_verified = 0;
  }
  // Only corruption is tested here. Closed files pass, so an operation that needs them open has to
  // test t->system itself.
  if (t->corruption_code != 0) return unavailable(t, reference);
  return nullptr;
}

// Asserts where service_check would return an error, so it belongs only where closed files would
// be a programming mistake.
void files_open_check(const bp_blob_bplus_tree_t *t, const char *reference) {
  RS_ASSERT(t->system != nullptr, kNotOpen, t->sub_tree, reference);
}

bp_blob_store_t *new_record(bp_blob_bplus_tree_t *t, strand_t *strand, bp_blob_header_t *header) {
  auto *r = new bp_blob_store_t();
  r->magic1 = BP_BLOB_STORE_MAGIC1;
  r->magic2 = BP_BLOB_STORE_MAGIC2;
  r->strand = strand;
  r->header = header;
  // Blocklet-list chunks follow the full header in the strand, so reading starts just past it: a
  // header that serialises to 300 bytes puts the first chunk at offset 300. The header must
  // therefore be complete before the record is made.
  r->next_offset = bp_blob_header_get_serialised_size(header);
  r->blocklets_passed = 0;
  r->list_hash_width = bp_blob_header_list_hash_width(header, t->settings);
  r->length_column = bp_blob_header_has_flag(header, BP_BLOB_FLAG_SUPPORT_NON_LINEAR) ? 1 : 0;
  r->sub_tree = t;
  return r;
}

}  // namespace bp_blob_sub_tree

using namespace bp_blob_sub_tree;

// The two magics are the first and last fields, so an overwrite at either end is noticed, as is a
// struct whose magics hold the _DEAD values.
void bp_blob_bplus_tree_check(const bp_blob_bplus_tree_t *t) {
  RS_ASSERT(t != nullptr, "BLOB B+ tree is NULL.");
  RS_ASSERT(t->magic1 == BP_BLOB_BPLUS_TREE_MAGIC1, "BLOB B+ tree MAG1.");
  RS_ASSERT(t->magic2 == BP_BLOB_BPLUS_TREE_MAGIC2, "BLOB B+ tree MAG2.");
}

void bp_blob_store_check(const bp_blob_store_t *r) {
  RS_ASSERT(r != nullptr, "BLOB B+ tree BLOB store is NULL.");
  RS_ASSERT(r->magic1 == BP_BLOB_STORE_MAGIC1, "BLOB B+ tree BLOB store MAG1.");
  RS_ASSERT(r->magic2 == BP_BLOB_STORE_MAGIC2, "BLOB B+ tree BLOB store MAG2.");
}

// Codes that note_error classes itself, such as 211 or 311, are not listed and would give 10000;
// note_error replaces that with 17.
int32_t bp_blob_bplus_tree_map_code(int32_t code) {
  switch (code) {
    case 201: case 202: case 221: case 222: case 301: case 302: case 321: case 322: case 331: case 332:
      return 10007;
    case 212: return 10004;
    case 213: return 10005;
    case 223: return 10014;
    case 224: return 10009;
    case 231: return 5;
    case 232: return 9;
    case 241: case 361: return 1;
    case 251: return 10017;
    case 391: return 6;
    default: return 10000;
  }
}

// Expects the raw strand code. Ask before bp_blob_bplus_tree_note_error, which overwrites the
// error's code with the library's.
bool bp_blob_bplus_tree_is_data_corruption(int32_t code) { return code == 311 || code == 341; }

void bp_blob_bplus_tree_note_error(bp_blob_bplus_tree_t *t, log_t *log, uint32_t phase, const char *message,
                                   error_stack_t *error) {
  if (error == nullptr || phase > PHASE_MODIFY) return;
  // Remembered so that the handler runs only on the change from in service to out of service. A
  // later failure may replace the corruption code, but does not call the handler again.
  uint32_t before = t->corruption_code;
  int32_t code = es_get_code(error);
  int32_t result = bp_blob_bplus_tree_map_code(code);
  const char *text = es_text(error, ES_LAYOUT_LINE);
  if (phase == PHASE_OPEN) {
    BP_LOG(log, LOG_LEVEL_WARNING, "Error opening BLOB sub-tree 0x%08X. %s", t->sub_tree, text);
    // Opening is stricter than the later phases: access errors count as corruption too. Code 222
    // here gives 17 and takes the sub-tree out of service, while during a read it gives 10007 and
    // the sub-tree stays in service.
    switch (code) {
      case 201: case 211: case 212: case 213: case 221: case 222:
        index_message(t, log, code, "Internal reference #8F6F1F60.");
        t->corruption_code = BP_BLOB_SUB_TREE_INDEX_CORRUPT;
        result = 17;
        break;
      case 301: case 311: case 321: case 322:
        t->corruption_code = BP_BLOB_SUB_TREE_DATA_CORRUPT;
        result = 17;
        break;
      case 331: case 332:
        t->corruption_code = static_cast<uint32_t>(code);
        result = 17;
        break;
      default: break;
    }
  } else {
    // The strand system gives a failed heap read as 321; the sub-tree was
    // asked to count it as data corruption.
    if (t->io_errors_are_corruption && code == STRAND_ERROR_DUMP) code = STRAND_ERROR_HEAP;
    switch (code) {
      case 203: case 351:
        BP_LOG(log, LOG_LEVEL_WARNING, kNotOpen, t->sub_tree, message);
        t->corruption_code = static_cast<uint32_t>(code);
        result = 17;
        break;
      case 211: case 212: case 213:
        index_message(t, log, code, message);
        t->corruption_code = BP_BLOB_SUB_TREE_INDEX_CORRUPT;
        result = 17;
        break;
      case 311: case 341:
        BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X reported corruption. %s", t->sub_tree, message);
        t->corruption_code = BP_BLOB_SUB_TREE_DATA_CORRUPT;
        result = 17;
        break;
      case 331:
        BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index file is missing. %s", t->sub_tree, message);
        t->corruption_code = 331;
        result = 17;
        break;
      case 332:
        BP_LOG(log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X data file is missing. %s", t->sub_tree, message);
        t->corruption_code = 332;
        result = 17;
        break;
      // Reported as 17 without setting corruption_code, so this code alone neither takes the
      // sub-tree out of service nor calls the handler.
      case 371: result = 17; break;
      default:
        // The sub-tree stays as it was; the caller gets the mapped code, for example 5 for strand
        // code 231.
        BP_LOG(log, LOG_LEVEL_DEBUG, "BLOB sub-tree 0x%08X error: %s", t->sub_tree, text);
        break;
    }
  }
  es_set_code(error, result);
  if (t->corruption_code != 0) {
    t->data_verified = 0;
    t->fully_verified = 0;
    // Runs with the sub-tree's mutex held. The mutex is not recursive, so a handler that called
    // back into an operation taking it would deadlock.
    if (before == 0) t->handler(t->handler_tree, t->sub_tree, log);
  }
}
