/*
 * Walks the BLOB headers of a tree in tag order by merging one iterator per sub-tree, or looks up
 * a fixed list of tags. The makers only record mode, policy, direction and start tag; sub-tree
 * iterators are opened by the merge steps, so sub-trees that appear later are picked up too. A
 * header goes from merge_next through next_accepted, which applies the mode's filter, to
 * bp_blob_iterator_next_header, or on to bp_blob_tree_iterator_next, which opens the BLOB and
 * filters again. Error 17 stands for a sub-tree out of service or a changed corruption epoch, and
 * the policy decides whether it stops the walk at once.
 */
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"

#include <cstring>
#include <mutex>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/block.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/state/bp_master_journal.h"

namespace {

using lock_t = std::unique_lock<std::mutex>;

// Reads nothing from the sub-trees, so one that is out of service shows up only at the first step.
// A non-null tag must point to at least the tree's tag width in bytes.
bp_blob_iterator_t *make(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type, uint32_t mode,
                         uint32_t policy, uint32_t direction) {
  bp_blob_tree_check(t);
  auto *it = new bp_blob_iterator_t();
  it->magic1 = BP_BLOB_ITERATOR_MAGIC1;
  it->magic2 = BP_BLOB_ITERATOR_MAGIC2;
  it->tree = t;
  it->slots_made = false;
  it->started = 0;
  it->policy = policy;
  // Taken here and not at the first step, so an epoch change between making the iterator and using
  // it also counts against the walk.
  it->epoch = bp_blob_tree_corruption_epoch(t);
  it->list_position = 0;
  it->tag_width = bp_blob_tree_tag_width(t);
  it->current_tag.assign(it->tag_width, 0);
  if (tag != nullptr) memcpy(it->current_tag.data(), tag, it->tag_width);
  it->best_tag.assign(it->tag_width, 0);
  it->lock_type = lock_type;
  it->mode = mode;
  it->direction = direction;
  it->returned = 0;
  it->flag_bit = 0;
  it->flag_value = 0;
  return it;
}

// The first-of-key style removes repeats of a tag within one sub-tree only; merge_next removes
// those across sub-trees. Flagged walks use the default, and list walks never get here because
// merge_next asserts against them.
uint32_t style_of(uint32_t mode) {
  switch (mode) {
    case BP_BLOB_ITERATOR_MODE_CANCELLED:
    case BP_BLOB_ITERATOR_MODE_TAG: return BP_BLOB_ITERATE_KEY;
    case BP_BLOB_ITERATOR_MODE_FIRST_OF_TAG: return BP_BLOB_ITERATE_FIRST_OF_KEY;
    default: return BP_BLOB_ITERATE_ALL;
  }
}

// A flagged walk looks at its own bit alone, so it can return cancelled and partial BLOBs. With
// flags 5 (possibly corrupt and partial), 5 & 6 is 4, so the header is hidden and a default walk
// drops it, while a flagged walk for bit 4 with value 1 takes it. A flag_bit with several bits
// counts as set when one of them is.
bool accepted(const bp_blob_iterator_t *it, const bp_blob_header_t *h) {
  uint32_t flags = bp_blob_header_get_flags(h);
  bool hidden = (flags & (BP_BLOB_FLAG_CANCELLED | BP_BLOB_FLAG_PARTIAL)) != 0;
  switch (it->mode) {
    case BP_BLOB_ITERATOR_MODE_CANCELLED: return hidden;
    case BP_BLOB_ITERATOR_MODE_FLAGGED: return ((flags & it->flag_bit) != 0) == (it->flag_value != 0);
    default: return !hidden;
  }
}

// Only code 17 can be skipped; another error ends the step under either policy.
bool pass_over(const bp_blob_iterator_t *it, const error_stack_t *es) {
  return it->policy == BP_BLOB_ITERATOR_PASS_OVER && es_get_code(es) == 17;
}

// Slots are nulled but kept, so the vector still matches started, and bp_blob_iterator_destroy can
// run this again after a failed start without freeing twice.
void free_sub_iterators(bp_blob_iterator_t *it) {
  for (auto *&s : it->sub_iterators) {
    if (s != nullptr) bp_blob_bplus_tree_iterator_destroy(s);
    s = nullptr;
  }
}

// pass_over and start_sub_trees test for this same code, so it must change in all of them
// together.
error_stack_t *unavailable() { return es_new(17, "BLOB tree is temporarily unavailable."); }

// Makes sub-iterators for the sub-trees present and not yet started.
error_stack_t *start_sub_trees(bp_blob_iterator_t *it, log_t *log) {
  bp_blob_tree_t *t = it->tree;
  bool backward = it->direction == BP_BLOB_ITERATOR_BACKWARD;
  RS_ASSERT(backward || it->direction == BP_BLOB_ITERATOR_FORWARD, "Invalid iterator direction.");
  lock_t lock(t->mutex);
  // The count is read again after each relock, so a sub-tree added while the mutex was free is
  // started in the same loop. On later calls the loop resumes at started and opens only what is
  // new.
  while (it->started < t->sub_tree_count) {
    uint32_t i = it->started;
    bp_blob_bplus_tree_t *s = i < t->sub_trees.size() ? t->sub_trees[i] : nullptr;
    bp_blob_bplus_tree_iterator_t *sub = nullptr;
    if (s != nullptr) {
      // The tree mutex is not held while the sub-tree iterator is made. current_tag is the last
      // tag the merge chose, so a sub-tree that joins late starts from there and not from the
      // original start tag.
      lock.unlock();
      error_stack_t *es =
          bp_blob_bplus_tree_iterator_create(s, style_of(it->mode), backward, it->current_tag.data(), log, &sub);
      lock.lock();
      if (es != nullptr && es_get_code(es) != 17) {
        // The slots made so far become null and started keeps its value, so a later step sees
        // those sub-trees as out of service; the one that failed has no slot yet and would be
        // tried again.
        free_sub_iterators(it);
        return es;
      }
      // A 17 leaves the slot empty: passed over, or the every-sub-tree
      // policy's scan ends the walk with 17.
      es_free(es);
    }
    // A slot is pushed even when sub is null, because slot i has to belong to sub-tree i: the
    // winning index is later returned as the sub-tree number.
    it->sub_iterators.push_back(sub);
    it->started++;
  }
  return nullptr;
}

// The stored epoch is not refreshed during the walk, so once the tree's epoch has moved, this
// stays false for the rest of it.
bool epoch_unchanged(bp_blob_iterator_t *it) { return bp_blob_tree_corruption_epoch(it->tree) == it->epoch; }

// One merge step: a header (any mode's filter still to apply) or the end.
error_stack_t *merge_next(bp_blob_iterator_t *it, log_t *log, bp_blob_header_t **out, uint32_t *where) {
  *out = nullptr;
  RS_ASSERT(it->mode != BP_BLOB_ITERATOR_MODE_LIST, "Iterator mode not supported.");
  it->slots_made = true;
  // Done at each step, not just the first, so that new sub-trees join before the next tag is
  // chosen.
  error_stack_t *es = start_sub_trees(it, log);
  if (es != nullptr) return es;
  bool backward = it->direction == BP_BLOB_ITERATOR_BACKWARD;
  for (;;) {
    // Index of the sub-tree with the leading tag, -1 while none is found. It is signed for that
    // reason, hence the casts.
    int best = -1;
    bool incomplete = false;
    for (uint32_t i = 0; i < it->started; i++) {
      bp_blob_bplus_tree_iterator_t *s = it->sub_iterators[i];
      if (s == nullptr || bp_blob_bplus_tree_iterator_unavailable(s)) {
        // Remembered even when the sub-tree is skipped, so that a pass-over walk cannot end as if
        // it had seen everything. A sub-tree merely at its end does not count as incomplete.
        incomplete = true;
        if (it->policy == BP_BLOB_ITERATOR_EVERY_SUB_TREE) {
          // Dropping a candidate already found sends control to the end test below, which returns
          // 17 because incomplete is set.
          best = -1;
          break;
        }
        continue;
      }
      if (bp_blob_bplus_tree_iterator_at_end(s)) continue;
      const block_t *tag = bp_blob_bplus_tree_iterator_get_tag(s);
      RS_ASSERT(tag->length == it->tag_width, "BLOB tags length mismatch.");
      if (best < 0) {
        best = static_cast<int>(i);
        memcpy(it->best_tag.data(), tag->address, it->tag_width);
        continue;
      }
      int c = memcmp(tag->address, it->best_tag.data(), it->tag_width);
      // Strict comparison keeps the lower index on equal tags. Going forward with tags 05, 03, 03
      // in sub-trees 0, 1, 2, best moves from 0 to 1 and stays there, since the third compares
      // equal.
      if (backward ? c > 0 : c < 0) {
        best = static_cast<int>(i);
        memcpy(it->best_tag.data(), tag->address, it->tag_width);
      }
    }
    if (best < 0) {
      // A null result means a complete walk, so it needs both no skipped sub-tree and an unchanged
      // epoch. The epoch counts here under the pass-over policy too.
      if (!incomplete && epoch_unchanged(it)) return nullptr;
      return unavailable();
    }
    // Set before the header is read and filtered, so bp_blob_iterator_current_tag can show a tag
    // whose header was not returned.
    it->current_tag = it->best_tag;
    // Moves the other sub-trees that stand on the chosen tag past it, so the tag comes out once.
    // If sub-trees 0 and 2 both stand on 03, 0 supplies the header and 2 is advanced here.
    if (it->mode == BP_BLOB_ITERATOR_MODE_FIRST_OF_TAG) {
      for (uint32_t i = 0; i < it->started; i++) {
        bp_blob_bplus_tree_iterator_t *s = it->sub_iterators[i];
        if (static_cast<int>(i) == best || s == nullptr || bp_blob_bplus_tree_iterator_unavailable(s) ||
            bp_blob_bplus_tree_iterator_at_end(s))
          continue;
        if (memcmp(bp_blob_bplus_tree_iterator_get_tag(s)->address, it->best_tag.data(), it->tag_width) != 0)
          continue;
        es = bp_blob_bplus_tree_iterator_next(s, log);
        // A 17 is dropped because the next scan checks each sub-tree's availability itself.
        if (es != nullptr && es_get_code(es) != 17) return es;
        es_free(es);
      }
    }
    bp_blob_bplus_tree_iterator_t *s = it->sub_iterators[best];
    bp_blob_header_t *h = nullptr;
    es = bp_blob_bplus_tree_iterator_get_header(s, log, &h);
    if (es != nullptr) {
      if (pass_over(it, es)) {
        es_free(es);
        // Scans again from the start, as the sub-tree that failed may now report itself
        // unavailable and another one may lead.
        continue;
      }
      return es;
    }
    // The sub-tree moves on before the header is handed out, so the next call begins at the
    // following entry. If the move fails, the header already read is destroyed and not returned.
    es = bp_blob_bplus_tree_iterator_next(s, log);
    if (es != nullptr) {
      bp_blob_header_destroy(h);
      if (pass_over(it, es)) {
        es_free(es);
        continue;
      }
      return es;
    }
    // The epoch may have changed while the header was read, so it is checked once more before the
    // header goes out. A pass-over walk returns the header and leaves the epoch to the end test.
    if (!epoch_unchanged(it) && it->policy == BP_BLOB_ITERATOR_EVERY_SUB_TREE) {
      bp_blob_header_destroy(h);
      return unavailable();
    }
    *out = h;
    *where = static_cast<uint32_t>(best);
    return nullptr;
  }
}

// Merge steps until a header passes the mode's filter, or the end.
error_stack_t *next_accepted(bp_blob_iterator_t *it, log_t *log, bp_blob_header_t **out, uint32_t *where) {
  for (;;) {
    error_stack_t *es = merge_next(it, log, out, where);
    RS_ASSERT(es == nullptr || *out == nullptr, "Inconsistent return results");
    // A null *out covers both an error and the end of the walk; es tells them apart. Rejected
    // headers are destroyed here, since merge_next hands over ownership.
    if (*out == nullptr || accepted(it, *out)) return es;
    bp_blob_header_destroy(*out);
    *out = nullptr;
  }
}

// Mode 4: the next listed tag that has a BLOB, through find (a header) or
// open (an object); a listed tag with none is logged and passed over.
template <typename Lookup>
error_stack_t *next_listed(bp_blob_iterator_t *it, log_t *log, Lookup lookup) {
  while (it->list_position < it->tag_list.size()) {
    // The position moves before the lookup, so a call after a failed lookup goes on with the
    // following tag and does not repeat this one.
    const bp_blob_tag_t &tag = it->tag_list[it->list_position++];
    bool found = false;
    // A tag of another width (the journal is a file) names no BLOB here.
    if (bp_blob_tag_get_width(&tag) == it->tag_width) {
      memcpy(it->current_tag.data(), bp_blob_tag_get_bytes(&tag), it->tag_width);
      error_stack_t *es = lookup(it->current_tag.data(), &found);
      if (es != nullptr || found) return es;
    }
    // Two characters for each tag byte and one for the terminator.
    char text[2 * BP_BLOB_TAG_MAX_WIDTH + 1];
    bp_blob_tag_to_ascii(&tag, text);
    BP_LOG(log, LOG_LEVEL_INFORMATION, "BLOB tree list iterator skipped missing BLOB: %s.", text);
  }
  return nullptr;
}

}  // namespace

// Reads the tree's epoch as well, so the tree must still exist whenever this runs, including from
// bp_blob_iterator_destroy.
void bp_blob_iterator_check(const bp_blob_iterator_t *it) {
  RS_ASSERT(it != nullptr, "BLOB Iterator is NULL.");
  RS_ASSERT(it->magic1 == BP_BLOB_ITERATOR_MAGIC1, "BLOB Iterator MAG1.");
  RS_ASSERT(it->magic2 == BP_BLOB_ITERATOR_MAGIC2, "BLOB Iterator MAG2.");
  RS_ASSERT(it->epoch >= 0, "BLOB iterator's corruption epoch out of bounds.");
  RS_ASSERT(it->epoch <= bp_blob_tree_corruption_epoch(it->tree),
            "BLOB iterator's corruption epoch overtook BLOB tree's.");
}

bp_blob_iterator_t *bp_blob_tree_iterate_all(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type) {
  return make(t, tag, lock_type, BP_BLOB_ITERATOR_MODE_ALL, BP_BLOB_ITERATOR_EVERY_SUB_TREE,
              BP_BLOB_ITERATOR_FORWARD);
}

bp_blob_iterator_t *bp_blob_tree_iterate_cancelled(bp_blob_tree_t *t, uint32_t lock_type) {
  return make(t, nullptr, lock_type, BP_BLOB_ITERATOR_MODE_CANCELLED, BP_BLOB_ITERATOR_EVERY_SUB_TREE,
              BP_BLOB_ITERATOR_FORWARD);
}

bp_blob_iterator_t *bp_blob_tree_iterate_tag(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type,
                                             uint32_t direction) {
  RS_ASSERT(tag != nullptr, "Must give a specfic tag.");
  return make(t, tag, lock_type, BP_BLOB_ITERATOR_MODE_TAG, BP_BLOB_ITERATOR_EVERY_SUB_TREE, direction);
}

bp_blob_iterator_t *bp_blob_tree_iterate_tag_available(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type,
                                                       uint32_t direction) {
  RS_ASSERT(tag != nullptr, "Must give a specfic tag.");
  return make(t, tag, lock_type, BP_BLOB_ITERATOR_MODE_TAG, BP_BLOB_ITERATOR_PASS_OVER, direction);
}

bp_blob_iterator_t *bp_blob_tree_iterate_from(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type) {
  return make(t, tag, lock_type, BP_BLOB_ITERATOR_MODE_FIRST_OF_TAG, BP_BLOB_ITERATOR_EVERY_SUB_TREE,
              BP_BLOB_ITERATOR_FORWARD);
}

bp_blob_iterator_t *bp_blob_tree_iterate_flagged(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type,
                                                 uint32_t flag_bit, bool flag_value) {
  bp_blob_iterator_t *it = make(t, tag, lock_type, BP_BLOB_ITERATOR_MODE_FLAGGED, BP_BLOB_ITERATOR_EVERY_SUB_TREE,
                                BP_BLOB_ITERATOR_FORWARD);
  it->flag_bit = flag_bit;
  it->flag_value = flag_value ? 1 : 0;
  return it;
}

bp_blob_iterator_t *bp_blob_tree_iterate_journal(bp_blob_tree_t *t, bp_master_journal_t *master, const uint8_t *tag,
                                                 uint32_t lock_type) {
  // A journal that lost track of changes cannot say which BLOBs to visit.
  if (bp_master_journal_is_dirty(master)) return bp_blob_tree_iterate_from(t, tag, lock_type);
  bp_blob_iterator_t *it =
      make(t, nullptr, lock_type, BP_BLOB_ITERATOR_MODE_LIST, BP_BLOB_ITERATOR_EVERY_SUB_TREE, BP_BLOB_ITERATOR_FORWARD);
  // The list is taken once, so tags that become pending later are not visited. The tag argument
  // has no effect on this path; it matters only when the journal is dirty.
  it->tag_list = bp_master_journal_pending_blobs(master);
  return it;
}

// On success the caller owns the header and must destroy it, as bp_blob_tree_iterator_next does
// with its own. *sub_tree is written only when a header is returned.
error_stack_t *bp_blob_iterator_next_header(bp_blob_iterator_t *it, log_t *log, bp_blob_header_t **out,
                                            uint32_t *sub_tree) {
  bp_blob_iterator_check(it);
  *out = nullptr;
  uint32_t where = 0;
  error_stack_t *es = nullptr;
  if (it->mode == BP_BLOB_ITERATOR_MODE_LIST) {
    // The list path does not go through accepted; what counts as found is left to the tree's
    // lookup.
    es = next_listed(it, log, [&](const uint8_t *tag, bool *found) {
      error_stack_t *e = bp_blob_tree_find_header(it->tree, tag, false, BP_BLOB_ITERATOR_EVERY_SUB_TREE, log,
                                                  nullptr, out, &where);
      RS_ASSERT(e == nullptr || *out == nullptr, "Inconsistent return values.");
      *found = *out != nullptr;
      return e;
    });
  } else {
    es = next_accepted(it, log, out, &where);
  }
  if (*out == nullptr) return es;
  it->returned++;
  if (sub_tree != nullptr) *sub_tree = where;
  return nullptr;
}

error_stack_t *bp_blob_tree_iterator_next(bp_blob_iterator_t *it, log_t *log, bp_blob_t **out) {
  bp_blob_iterator_check(it);
  *out = nullptr;
  bp_blob_tree_t *t = it->tree;
  if (it->mode == BP_BLOB_ITERATOR_MODE_LIST) {
    error_stack_t *es = next_listed(it, log, [&](const uint8_t *tag, bool *found) {
      error_stack_t *e = bp_blob_tree_open_blob(t, tag, it->lock_type, false, BP_BLOB_ITERATOR_EVERY_SUB_TREE, log,
                                                nullptr, out);
      RS_ASSERT(e == nullptr || *out == nullptr, "Inconsistent error stack and BLOB object.");
      *found = *out != nullptr;
      return e;
    });
    if (*out != nullptr) it->returned++;
    return es;
  }
  for (;;) {
    bp_blob_header_t *h = nullptr;
    uint32_t where = 0;
    error_stack_t *es = next_accepted(it, log, &h, &where);
    if (h == nullptr) return es;
    // The BLOB is opened in the very sub-tree the header came from, because the same tag may also
    // lie in another one.
    bp_blob_bplus_tree_t *s = bp_blob_tree_sub_tree(t, where);
    RS_ASSERT(s != nullptr, "Impossible to have NULL sub-tree with valid BLOB store.");
    bp_blob_t *b = nullptr;
    es = bp_blob_create(t->settings, t->statistics, t->space, it->lock_type, s, h, log, &b);
    // Destroyed whether or not the open succeeded; from here on only the BLOB's own header is
    // consulted.
    bp_blob_header_destroy(h);
    RS_ASSERT(es == nullptr || b == nullptr, "Inconsistent error stack and BLOB object.");
    if (es != nullptr) {
      // Deleted between its header and its opening: no longer part of the walk.
      if (es_get_code(es) != 5) return es;
      es_free(es);
      continue;
    }
    // Changed meanwhile so that the mode no longer wants it.
    if (!accepted(it, bp_blob_get_header(b))) {
      bp_blob_destroy(b);
      continue;
    }
    // Counted only here, so BLOBs that were deleted or filtered out do not enter the returned
    // count.
    it->returned++;
    *out = b;
    return nullptr;
  }
}

// The figures cover the whole walk, not what is left of it, and take no account of the start tag.
// Tag, cancelled and flagged walks have no estimate and must not ask for one.
uint64_t bp_blob_iterator_estimate(bp_blob_iterator_t *it) {
  bp_blob_iterator_check(it);
  switch (it->mode) {
    case BP_BLOB_ITERATOR_MODE_ALL: return bp_blob_tree_blob_count(it->tree);
    case BP_BLOB_ITERATOR_MODE_FIRST_OF_TAG:
      return static_cast<uint64_t>(bp_statistics_get_max(it->tree->statistics, BP_STAT_DATA_BLOBS, 0));
    // An upper bound: listed tags without a BLOB are included.
    case BP_BLOB_ITERATOR_MODE_LIST: return it->tag_list.size();
    case BP_BLOB_ITERATOR_MODE_CANCELLED:
    case BP_BLOB_ITERATOR_MODE_TAG:
    case BP_BLOB_ITERATOR_MODE_FLAGGED: RS_FAIL("Unsupported iterator mode."); return 0;
    default: return 0;
  }
}

uint64_t bp_blob_iterator_returned_count(const bp_blob_iterator_t *it) { return it->returned; }
// Points into the iterator: later steps overwrite the bytes, and they are gone after destroy.
// Before the first step it is the start tag, or zeros if none was given.
const uint8_t *bp_blob_iterator_current_tag(const bp_blob_iterator_t *it) { return it->current_tag.data(); }
uint64_t bp_blob_iterator_tag_width(const bp_blob_iterator_t *it) { return it->tag_width; }
bp_blob_tree_t *bp_blob_iterator_tree(const bp_blob_iterator_t *it) { return it->tree; }

void bp_blob_iterator_destroy(bp_blob_iterator_t *it) {
  bp_blob_iterator_check(it);
  free_sub_iterators(it);
  // Marked dead before the delete so that bp_blob_iterator_check does not take a destroyed
  // iterator for a live one.
  it->magic1 = BP_BLOB_ITERATOR_MAGIC1_DEAD;
  it->magic2 = BP_BLOB_ITERATOR_MAGIC2_DEAD;
  delete it;
}
