// Iterators over a sub-tree's BLOBs by tag (see bp_blob_bplus_tree.h).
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

using namespace bp_blob_sub_tree;

// The public functions that take an iterator call this first. Create sets both magics and destroy
// overwrites them with the DEAD values, so a null pointer or a pointer to some other object stops
// at an assertion before the inner iterator is touched.
static void iterator_check(const bp_blob_bplus_tree_iterator_t *it) {
  RS_ASSERT(it != nullptr, "BLOB B+ tree iterator is NULL.");
  RS_ASSERT(it->magic1 == BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1, "BLOB B+ tree iterator MAG1.");
  RS_ASSERT(it->magic2 == BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2, "BLOB B+ tree iterator MAG2.");
}

// Opens a strand iterator between begin and end and wraps it in a new object. The caller gets
// either an error or an iterator it must pass to destroy; *out is cleared first so that every
// error path leaves it null. The sub-tree is kept by pointer and not owned, so it has to outlive
// the iterator.
error_stack_t *bp_blob_bplus_tree_iterator_create(bp_blob_bplus_tree_t *t, uint32_t mode, bool backward,
                                                  const uint8_t *start_tag, log_t *log,
                                                  bp_blob_bplus_tree_iterator_t **out) {
  bp_blob_bplus_tree_check(t);
  RS_ASSERT(out != nullptr, "Passed null handle for iterator.");
  *out = nullptr;
  error_stack_t *es = service_check_unlocked(t, "Internal reference #E02F2909.");
  if (es == nullptr) {
    lock_t lock;
    es = begin(t, lock, false, "Internal reference #4E4CCFA3.");
    if (es == nullptr) {
      // With no start tag this view is empty and is not passed on: the strand iterator gets a null
      // key instead, as a zero-length key would not mean the same as having none.
      block_t key = view(start_tag, start_tag == nullptr ? 0 : t->tag_width);
      strand_iterator_t *inner = nullptr;
      es = rs_strand_iterator_create(&inner, t->system, mode, backward ? 1 : 0,
                                     start_tag == nullptr ? nullptr : &key, log);
      bp_blob_bplus_tree_note_error(t, log, PHASE_ITERATE, "Internal reference #1441AD3A.", es);
      es = end(t, lock, log, false, nullptr, es);
      if (es == nullptr) {
        // The unavailable mark is not set here, so it has to come out of this initialisation as
        // zero; iterator_result is what raises it later.
        auto *it = new bp_blob_bplus_tree_iterator_t();
        it->magic1 = BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1;
        it->magic2 = BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2;
        it->sub_tree = t;
        it->iterator = inner;
        *out = it;
      } else if (inner != nullptr) {
        // The inner iterator can exist although es is set, because end may fail after a successful
        // create. Nothing else would own it then.
        rs_strand_iterator_destroy(inner);
      }
    }
  }
  RS_ASSERT((es == nullptr) != (*out == nullptr), "Must return exactly one of error stack or iterator.");
  return with_text(es, "Error creating BLOB sub-tree 0x%08X iterator.", t->sub_tree);
}

// Notes code 17 on the iterator and hands the error back unchanged, so callers can wrap their
// return value in it. The mark is sticky: no function here lowers it, and a later call that
// succeeds leaves unavailable at 1.
static error_stack_t *iterator_result(bp_blob_bplus_tree_iterator_t *it, error_stack_t *es) {
  if (es != nullptr && es_get_code(es) == 17) it->unavailable = 1;
  return es;
}

// Steps the inner iterator between begin and end. The strand's error is noted against the sub-tree
// before end and with_text handle it, and iterator_result comes last, so that a code 17 from
// begin, the step or end marks the iterator.
error_stack_t *bp_blob_bplus_tree_iterator_next(bp_blob_bplus_tree_iterator_t *it, log_t *log) {
  iterator_check(it);
  bp_blob_bplus_tree_t *t = it->sub_tree;
  files_open_check(t, "Internal reference #970F79B1.");
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #970F79B1.");
  if (es != nullptr) {
    lock.unlock();
  } else {
    es = rs_strand_iterator_next(it->iterator, log);
    bp_blob_bplus_tree_note_error(t, log, PHASE_ITERATE, "Internal reference #3E774F38.", es);
    es = end(t, lock, log, false, nullptr, es);
  }
  return iterator_result(it, with_text(es, "Error advancing BLOB sub-tree 0x%08X iterator.", t->sub_tree));
}

// Works like next, but lets the strand iterator refresh its place and report through moved whether
// that place changed. The flag is cleared before begin, so it is defined when begin fails.
error_stack_t *bp_blob_bplus_tree_iterator_refresh(bp_blob_bplus_tree_iterator_t *it, log_t *log,
                                                   bool *moved) {
  iterator_check(it);
  bp_blob_bplus_tree_t *t = it->sub_tree;
  files_open_check(t, "Internal reference #93692CB7.");
  *moved = false;
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #93692CB7.");
  if (es != nullptr) {
    lock.unlock();
  } else {
    es = rs_strand_iterator_refresh(it->iterator, log, moved);
    bp_blob_bplus_tree_note_error(t, log, PHASE_ITERATE, "Internal reference #D73B5904.", es);
    es = end(t, lock, log, false, nullptr, es);
  }
  return iterator_result(it, with_text(es, "Error refreshing BLOB sub-tree 0x%08X iterator.", t->sub_tree));
}

// This and the two getters below read the inner iterator directly, without begin, end or a log, so
// they cannot report an error or set the unavailable mark.
bool bp_blob_bplus_tree_iterator_at_end(bp_blob_bplus_tree_iterator_t *it) {
  iterator_check(it);
  return rs_strand_iterator_at_end(it->iterator);
}

// The block is the inner iterator's own pointer handed through, not a copy, so the caller must not
// free it and should copy a tag it wants to keep past the next step.
const block_t *bp_blob_bplus_tree_iterator_get_tag(bp_blob_bplus_tree_iterator_t *it) {
  iterator_check(it);
  return rs_strand_iterator_key(it->iterator);
}

uint32_t bp_blob_bplus_tree_iterator_get_record_number(bp_blob_bplus_tree_iterator_t *it) {
  iterator_check(it);
  return rs_strand_iterator_serial(it->iterator);
}

// Builds the header from the index entry alone: the short header kept as user data, the tag and
// the serial number. No strand is opened, which makes this cheaper than open when the blocklet
// list is not needed. A parse error goes to end without being noted against the sub-tree.
error_stack_t *bp_blob_bplus_tree_iterator_get_header(bp_blob_bplus_tree_iterator_t *it, log_t *log,
                                                      bp_blob_header_t **out) {
  iterator_check(it);
  bp_blob_bplus_tree_t *t = it->sub_tree;
  files_open_check(t, "Internal reference #96BAF4E1.");
  *out = nullptr;
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #96BAF4E1.");
  if (es != nullptr) return iterator_result(it, es);
  const block_t *user = rs_strand_iterator_user_data(it->iterator);
  const block_t *key = rs_strand_iterator_key(it->iterator);
  es = bp_blob_header_parse(t->settings, static_cast<const uint8_t *>(user->address), user->length,
                            static_cast<const uint8_t *>(key->address), key->length,
                            rs_strand_iterator_serial(it->iterator), log, out);
  return iterator_result(it, end(t, lock, log, false, nullptr, es));
}

// Opens the strand at the current position and turns it into a record. On success the record takes
// over both the strand and the parsed header, and the caller has to close or delete it.
error_stack_t *bp_blob_bplus_tree_iterator_open(bp_blob_bplus_tree_iterator_t *it, log_t *log,
                                                bp_blob_store_t **out) {
  iterator_check(it);
  bp_blob_bplus_tree_t *t = it->sub_tree;
  files_open_check(t, "Internal reference #FC4F03F6.");
  *out = nullptr;
  lock_t lock;
  error_stack_t *es = begin(t, lock, false, "Internal reference #FC4F03F6.");
  if (es != nullptr) {
    lock.unlock();
  } else {
    strand_t *strand = nullptr;
    es = rs_strand_iterator_get_strand(it->iterator, &strand);
    bp_blob_bplus_tree_note_error(t, log, PHASE_ITERATE, "Internal reference #73D79A25.", es);
    bp_blob_header_t *header = nullptr;
    if (es == nullptr) {
      block_t user = rs_strand_user_data(strand);
      block_t key = rs_strand_key(strand);
      es = bp_blob_header_parse(t->settings, static_cast<const uint8_t *>(user.address), user.length,
                                static_cast<const uint8_t *>(key.address), key.length, rs_strand_serial(strand),
                                log, &header);
      // The cleanup after end closes the strand only when a header exists, so a failed parse has
      // to close it here.
      if (es != nullptr) rs_strand_close(strand);
    }
    es = end(t, lock, log, false, nullptr, es);
    if (es == nullptr) {
      *out = new_record(t, strand, header);
    } else if (header != nullptr) {
      // Reached when strand and header were both made but end failed: no record will own them, so
      // both are released here.
      bp_blob_header_destroy(header);
      rs_strand_close(strand);
    }
  }
  RS_ASSERT((es == nullptr) != (*out == nullptr), "Must return exactly one of error stack or BLOB store.");
  return iterator_result(it, es);
}

bool bp_blob_bplus_tree_iterator_unavailable(const bp_blob_bplus_tree_iterator_t *it) {
  iterator_check(it);
  return it->unavailable != 0;
}

// Releases the inner iterator before the object that points to it. The magics are overwritten
// before the delete to mark the memory as dead for iterator_check.
void bp_blob_bplus_tree_iterator_destroy(bp_blob_bplus_tree_iterator_t *it) {
  iterator_check(it);
  rs_strand_iterator_destroy(it->iterator);
  it->magic1 = BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1_DEAD;
  it->magic2 = BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2_DEAD;
  delete it;
}
