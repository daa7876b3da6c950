// The BLOB tree's operations on single BLOBs by tag: placement, the
// collision search and store, find, open, query, delete and the tag
// wrappers over the BLOB space.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_bplus_tree.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/blob/bp_blob_iterator.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/match/bp_retrieve_blocklet.h"
#include "vuridodid/lib/engine/state/bp_states.h"
#include "vuridodid/lib/parse/bp_compare_blocklets.h"

namespace {

// Two uppercase digits per byte, leading zeros kept, so the bytes 0A F0 give "0AF0". The buffer
// holds two digits and the terminator. A tag carries no end mark, so width must be its true width
// in bytes.
std::string hex(const uint8_t *tag, uint64_t width) {
  std::string s;
  char b[3];
  for (uint64_t i = 0; i < width; i++) {
    std::snprintf(b, sizeof b, "%02X", tag[i]);
    s += b;
  }
  return s;
}

// A header counts as unusable when its data is suspect or when nothing references it.
// bp_blob_tree_find_header uses this to rank headers, and bp_blob_tree_open_blob uses it to notice
// that a BLOB changed between lookup and load.
bool unusable(const bp_blob_header_t *h) {
  return bp_blob_header_has_flag(h, BP_BLOB_FLAG_POSSIBLY_CORRUPT) || bp_blob_header_get_blob_references(h) == 0;
}

// Owns one scratch blocklet, so the early returns in compare_data still free it. It must not be
// copied: both copies would destroy the same blocklet.
struct entry_t {
  bp_blob_blocklet_t *e;
  explicit entry_t(const bp_blob_t *b) : e(bp_blob_new_blocklet(b)) {}
  ~entry_t() { bp_blob_blocklet_destroy(e); }
};

// Two pattern entries stand for the same bytes when their fills and
// lengths agree.
bool same_fill(const bp_blob_blocklet_t *a, const bp_blob_blocklet_t *b) {
  return bp_blob_blocklet_get_data_length(a) == bp_blob_blocklet_get_data_length(b) &&
         bp_blob_blocklet_get_pattern(a) == bp_blob_blocklet_get_pattern(b);
}

// Whether a stored data blocklet holds exactly what a pattern entry
// stands for: one client's parser may have matched the pattern where
// another's stored the same bytes as data.
error_stack_t *data_is_fill(bp_cluster_view_t *view, log_t *log, const bp_blob_blocklet_t *data,
                            const bp_blob_blocklet_t *pattern, bool *equal) {
  *equal = false;
  // The recorded lengths are compared first, so a mismatch is settled without reading the cluster.
  const uint64_t length = bp_blob_blocklet_get_data_length(pattern);
  if (bp_blob_blocklet_get_data_length(data) != length) return nullptr;
  rope_t *bytes = rope_create_sized(0);
  error_stack_t *es = bp_compare_blocklets_read_data(view, log, bp_blob_blocklet_get_cluster(data),
                                                     bp_blob_blocklet_get_hash_prefix(data), bytes);
  // The bytes actually read must have the expected length as well; otherwise the memcmp below
  // could run past the end of the rope. On a read error *equal stays false and the error goes to
  // the caller.
  if (es == nullptr && rope_length(bytes) == length) {
    // The pattern is expanded to its full length and compared byte for byte. Length 0 counts as
    // equal without a memcmp, because an empty vector's data() may be null.
    std::vector<uint8_t> fill(length);
    bp_retrieve_blocklet_fill_pattern(fill.data(), length, bp_blob_blocklet_get_pattern(pattern));
    *equal = length == 0 || std::memcmp(fill.data(), rope_data(bytes), length) == 0;
  }
  rope_destroy(bytes);
  return es;
}

// Blocklet by blocklet, skipping equal entries; the first difference stops.
error_stack_t *compare_data(bp_blob_tree_t *t, bp_cluster_view_t *view, bp_blob_t *a, bp_blob_t *b, log_t *log,
                            bool *differs) {
  *differs = false;
  entry_t ea(a), eb(b);
  // The count comes from a alone. compare_candidate calls this only when both BLOBs have the same
  // number of blocklets, so index i is valid in b too.
  const uint64_t n = bp_blob_get_blocklet_count(a);
  for (uint64_t i = 0; i < n && !*differs; i++) {
    // Both entries are refilled in each round, so nothing from an earlier blocklet may be kept by
    // pointer.
    error_stack_t *es = bp_blob_get_blocklet(a, i, log, ea.e);
    if (es == nullptr) es = bp_blob_get_blocklet(b, i, log, eb.e);
    if (es != nullptr) return es;
    if (bp_blob_blocklet_equal(ea.e, eb.e)) continue;
    bool equal = false;
    const bool pa = bp_blob_blocklet_has_flag(ea.e, BP_BLOB_BLOCKLET_PATTERN);
    const bool pb = bp_blob_blocklet_has_flag(eb.e, BP_BLOB_BLOCKLET_PATTERN);
    if (pa && pb) {
      equal = same_fill(ea.e, eb.e);
    } else if (pa || pb) {
      // The arguments are ordered so that the data blocklet comes first and the pattern second,
      // whichever BLOB holds which.
      es = data_is_fill(view, log, pa ? eb.e : ea.e, pa ? ea.e : eb.e, &equal);
    } else {
      es = compare_blocklet_data(static_cast<uint32_t>(t->comparison_hash), view, log, true,
                                 bp_blob_blocklet_get_cluster(ea.e), bp_blob_blocklet_get_hash_prefix(ea.e),
                                 bp_blob_blocklet_get_cluster(eb.e), bp_blob_blocklet_get_hash_prefix(eb.e), &equal);
    }
    // On an error *differs is still false, which does not mean equal; the caller has to look at
    // the error first.
    if (es != nullptr) return es;
    *differs = !equal;
  }
  return nullptr;
}

// One candidate's code (2, 3 or 4), or an error.
error_stack_t *compare_candidate(bp_blob_tree_t *t, bp_blob_t *built, bp_blob_t *c, bp_cluster_view_t *view,
                                 bool want_data, log_t *log, uint32_t *code) {
  // Only as many bytes as the built BLOB's tag is wide are compared. A candidate with another tag
  // is a caller's mistake and asserts, since the codes have no meaning for it.
  const uint64_t w = bp_blob_get_tag_width(built);
  RS_ASSERT(std::equal(bp_blob_get_tag(built), bp_blob_get_tag(built) + w, bp_blob_get_tag(c)),
            "The two BLOBs have different tags.");
  bool same = false;
  error_stack_t *es = bp_blob_same_content(built, c, log, &same);
  if (es != nullptr) return es;
  // With a filtered BLOB on either side no data is read, even when want_data is set. Different
  // lengths give COLLISION; with equal lengths the blocklet lists alone choose between SAME and
  // TAG_ONLY.
  if (bp_blob_has_flag(built, BP_BLOB_FLAG_FILTERED) || bp_blob_has_flag(c, BP_BLOB_FLAG_FILTERED)) {
    *code = bp_blob_get_length(built) != bp_blob_get_length(c) ? BP_BLOB_MATCH_COLLISION
            : same                                             ? BP_BLOB_MATCH_SAME
                                                               : BP_BLOB_MATCH_TAG_ONLY;
    return nullptr;
  }
  // A different length or blocklet count is a COLLISION with no data read: two BLOBs of 4096 bytes
  // in 3 and 4 blocklets give code 4. With equal sizes but different lists the result is 3, unless
  // a data comparison was wanted and found a difference, which makes it 4.
  const bool sizes = bp_blob_get_length(built) == bp_blob_get_length(c) &&
                     bp_blob_get_blocklet_count(built) == bp_blob_get_blocklet_count(c);
  bool differs = false;
  // Identical lists need no data comparison, and unequal sizes have already decided the code, so
  // the costly reads are left to the case in between. This is also the one path that needs a view.
  if (want_data && !same && sizes) {
    RS_ASSERT(view != nullptr, "Data comparison without a cluster view.");
    es = compare_data(t, view, built, c, log, &differs);
    // Unreadable data proves nothing equal: folding the new BLOB into this
    // one would delete the only readable copy, so store it apart.
    if (es != nullptr && es_get_code(es) == 6) {
      BP_LOG(log, LOG_LEVEL_WARNING, "%s Comparing the data of BLOB %s failed; it counts as different.",
             es_text(es, ES_LAYOUT_LINE), hex(bp_blob_get_tag(c), w).c_str());
      // Freed after the log call, which still reads its text. The caller gets code 3 and no error,
      // so the search moves on to the next candidate.
      es_free(es);
      *code = BP_BLOB_MATCH_TAG_ONLY;
      return nullptr;
    }
    if (es != nullptr) return es;
  }
  *code = !sizes || differs ? BP_BLOB_MATCH_COLLISION : same ? BP_BLOB_MATCH_SAME : BP_BLOB_MATCH_TAG_ONLY;
  return nullptr;
}

}  // namespace

// Tries the sub-trees in slot order and takes the first that is in service and for which
// bp_blob_new gives an object. A null from bp_blob_new is not final: the loop goes on to the next
// slot, and 17 is returned once all have been tried.
error_stack_t *bp_blob_tree_create_blob(bp_blob_tree_t *t, log_t *log, uint64_t entry_hash_width,
                                        bool support_non_linear, bp_blob_t **out) {
  bp_blob_tree_check(t);
  *out = nullptr;
  const uint32_t n = bp_blob_tree_sub_tree_count(t);
  for (uint32_t i = 0; i < n && *out == nullptr; i++) {
    bp_blob_bplus_tree_t *s = bp_blob_tree_sub_tree(t, i);
    if (s == nullptr || !bp_blob_bplus_tree_in_service(s)) continue;
    *out = bp_blob_new(t->settings, t->statistics, log, t->space, s, entry_hash_width, support_non_linear);
  }
  if (*out == nullptr) return es_new(17, "BLOB tree out of service.");
  return nullptr;
}

// Walks the stored BLOBs of built's tag until one gives SAME or COLLISION, which decides the
// result. TAG_ONLY candidates are passed over, because a later one may still be identical; if none
// is, the code stays 3 and *match stays null. On an error *code is 0 and *match is null.
error_stack_t *bp_blob_tree_find_match(bp_blob_tree_t *t, bp_blob_t *built, uint32_t lock_type,
                                       bp_cluster_view_t *view, bool want_data, log_t *log, uint32_t *code,
                                       bp_blob_t **match) {
  bp_blob_tree_check(t);
  if (match != nullptr) *match = nullptr;
  *code = BP_BLOB_MATCH_NONE;
  // The setting bounds the search: 0 skips it and reports no stored BLOB, a negative value removes
  // the bound, and a positive one is the number of candidates looked at. With 2 and two TAG_ONLY
  // candidates, a third that is identical is not found and the code is 3.
  const int64_t limit = bp_settings_get(t->settings, 140);
  if (limit == 0) return nullptr;
  bp_blob_iterator_t *it =
      bp_blob_tree_iterate_tag_available(t, bp_blob_get_tag(built), lock_type, BP_BLOB_ITERATOR_BACKWARD);
  error_stack_t *es = nullptr;
  bp_blob_t *kept = nullptr;
  uint32_t last = BP_BLOB_MATCH_NONE;
  for (int64_t seen = 0; limit < 0 || seen < limit; seen++) {
    bp_blob_header_t *h = nullptr;
    uint32_t where = 0;
    es = bp_blob_iterator_next_header(it, log, &h, &where);
    if (es != nullptr) {
      // Sub-trees out of service hold nothing this search can see.
      if (es_get_code(es) == 17) {
        es_free(es);
        es = nullptr;
        // Forgets an earlier TAG_ONLY as well, so a search cut short this way ends as if the tag
        // were not stored.
        last = BP_BLOB_MATCH_NONE;
      }
      break;
    }
    if (h == nullptr) break;
    bp_blob_t *c = nullptr;
    es = bp_blob_create(t->settings, t->statistics, t->space, lock_type, bp_blob_tree_sub_tree(t, where), h, log,
                        &c);
    // The header is freed whether or not the BLOB could be created, so no path below has to deal
    // with it.
    bp_blob_header_destroy(h);
    uint32_t one = 0;
    if (es == nullptr) es = compare_candidate(t, built, c, view, want_data, log, &one);
    // The creation may have failed, leaving c null, or the comparison, leaving c to be destroyed
    // here. Codes other than 17 and 5 end the search and reach the caller. A skipped candidate
    // still uses up one step of the limit and leaves the code of an earlier one in place.
    if (es != nullptr) {
      if (c != nullptr) bp_blob_destroy(c);
      const int32_t k = es_get_code(es);
      if (k != 17 && k != 5) break;
      // Gone or unreachable meanwhile: this candidate says nothing.
      es_free(es);
      es = nullptr;
      continue;
    }
    last = one;
    if (one == BP_BLOB_MATCH_TAG_ONLY) {
      bp_blob_destroy(c);
      continue;
    }
    kept = c;
    break;
  }
  bp_blob_iterator_destroy(it);
  if (es != nullptr) {
    *code = 0;
    return es;
  }
  *code = last;
  // A caller that passes no match wants the code alone, so the deciding BLOB is destroyed here
  // instead of leaking.
  if (match != nullptr)
    *match = kept;
  else if (kept != nullptr)
    bp_blob_destroy(kept);
  return nullptr;
}

// Turns the match code into an action: save the built BLOB, fold its references into the stored
// one, or delete it and report a collision. The match that the search kept belongs to this
// function and is destroyed at the end on success and failure alike.
error_stack_t *bp_blob_tree_store_blob(bp_blob_tree_t *t, bp_cluster_view_t *view, bool want_data, bp_blob_t *built,
                                       uint32_t lock_type, log_t *log) {
  bp_blob_tree_check(t);
  RS_ASSERT(built->lock_type == BP_BLOB_LOCK_WRITE, "Incorrect BLOB lock.");
  uint32_t code = 0;
  bp_blob_t *match = nullptr;
  error_stack_t *es = bp_blob_tree_find_match(t, built, lock_type, view, want_data, log, &code, &match);
  // Holds bp_blob_tree_find_match to its contract; the early return below relies on it, as it does
  // not destroy a match.
  RS_ASSERT(es == nullptr || (code == 0 && match == nullptr), "Inconsistent error status returned.");
  if (es != nullptr) return es;
  // A search that examined nothing it could use ends as "no stored BLOB",
  // so the built BLOB is saved, never dropped unsaved.
  if (code < BP_BLOB_MATCH_NONE || code > BP_BLOB_MATCH_COLLISION) code = BP_BLOB_MATCH_NONE;
  const std::string tag = hex(bp_blob_get_tag(built), bp_blob_get_tag_width(built));
  // With sequence tags a tag must be new: SAME and TAG_ONLY are refused just like a COLLISION. The
  // built BLOB is deleted, and an error from that deletion is dropped so that the caller sees code
  // 10000.
  if (t->sequence_tags) {
    if (code == BP_BLOB_MATCH_NONE) {
      es = bp_blob_save(built, log);
    } else {
      es_free(bp_blob_delete(built, log));
      es = es_new(10000, "BLOB tag collision.");
    }
  } else if (code == BP_BLOB_MATCH_SAME && !bp_blob_has_flag(match, BP_BLOB_FLAG_REFERENCES_REQUIRED)) {
    // A match found unlocked is locked (and reloaded when another object
    // wrote it meanwhile) before its count changes: references added by
    // tag meanwhile would otherwise be lost. The built BLOB's lock is still
    // the zero tag's.
    const bool lock_here = match->lock_type == BP_BLOB_LOCK_UNLOCKED;
    // Locked here only if the search returned it unlocked. lock_here remembers this, so that a
    // lock the match already had is not given up below.
    if (lock_here) es = bp_blob_lock(match, log, BP_BLOB_LOCK_WRITE);
    // The built BLOB's whole reference count moves over: if it was built with 3 references, the
    // stored one is given 3 more.
    const uint32_t add = bp_blob_get_reference_count(built);
    if (es == nullptr) {
      bp_blob_add_reference_counts(match, log, add, add);
      // The stored BLOB takes over the built one's suspect state: storing a good copy clears the
      // flag, storing a suspect one sets it.
      bp_blob_set_flag(match, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT,
                       bp_blob_has_flag(built, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
      es = bp_blob_save(match, log);
      if (lock_here) bp_blob_unlock(match);
    }
    // Deleted only after the stored BLOB was saved with the added references. If the lock or the
    // save failed, the built BLOB is left alone and the error returned.
    if (es == nullptr) es = bp_blob_delete(built, log);
  } else if (code == BP_BLOB_MATCH_COLLISION) {
    // The collision is reported as code 12, with an error from deleting the built BLOB merged into
    // it rather than replacing it.
    bp_statistics_add(t->statistics, log, BP_STAT_BLOB_HASH_COLLISION_COUNT, 1);
    es = es_merge(es_new(12, "BLOB hash collision."), bp_blob_delete(built, log));
  } else {
    // Reached for NONE and TAG_ONLY, and also for SAME when the match has the REFERENCES_REQUIRED
    // flag: such a match is not given new references, and the built BLOB is stored beside it under
    // the same tag.
    bp_blob_set_sequence_number(built, t->states);
    if (code != BP_BLOB_MATCH_NONE)
      BP_LOG(log, LOG_LEVEL_DEBUG,
             "Storing BLOB %s: Tag exists in the BLOB tree, but no BLOB with a matching blocklet list was found.",
             tag.c_str());
    es = bp_blob_save(built, log);
  }
  if (match != nullptr) bp_blob_destroy(match);
  return es;
}

// Returns the first header whose usability is the wanted one, or else the best fallback, so a
// caller must still check what it got. *out is null when the tag has no header or an error is
// returned. The caller owns the header; *sub_tree says which slot it came from.
error_stack_t *bp_blob_tree_find_header(bp_blob_tree_t *t, const uint8_t *tag, bool want_unusable, uint32_t policy,
                                        log_t *log, bool *unavailable, bp_blob_header_t **out, uint32_t *sub_tree) {
  bp_blob_tree_check(t);
  *out = nullptr;
  if (unavailable != nullptr) *unavailable = false;
  bp_blob_iterator_t *it = policy == BP_BLOB_ITERATOR_PASS_OVER
                               ? bp_blob_tree_iterate_tag_available(t, tag, 0, BP_BLOB_ITERATOR_FORWARD)
                               : bp_blob_tree_iterate_tag(t, tag, 0, BP_BLOB_ITERATOR_FORWARD);
  bp_blob_header_t *taken = nullptr;
  uint32_t where = 0;
  error_stack_t *es = bp_blob_iterator_next_header(it, log, &taken, &where);
  // Stops at the first fitting header without looking at the rest. Suppose a usable one is wanted
  // and the headers are: no references, suspect with 2 references, good with 1. The second
  // replaces the first because it is still referenced, the third replaces the second, and the walk
  // ends.
  while (es == nullptr && taken != nullptr && unusable(taken) != want_unusable) {
    bp_blob_header_t *h = nullptr;
    uint32_t at = 0;
    es = bp_blob_iterator_next_header(it, log, &h, &at);
    if (h == nullptr) break;
    const bool better = unusable(h) == want_unusable ||
                        (!want_unusable && bp_blob_header_get_blob_references(taken) == 0 &&
                         bp_blob_header_get_blob_references(h) != 0);
    // After the swap h holds the header that lost, so the destroy below frees the right one in
    // both cases, and where stays in step with taken.
    if (better) {
      std::swap(taken, h);
      where = at;
    }
    bp_blob_header_destroy(h);
  }
  bp_blob_iterator_destroy(it);
  // An error after a fallback was found need not lose it. When passing over is allowed and the
  // code is 17, the fallback is returned with *unavailable set, meaning that a better one may
  // exist out of reach. Otherwise the header is dropped, so an error never comes with a result.
  if (es != nullptr && taken != nullptr) {
    if (policy == BP_BLOB_ITERATOR_PASS_OVER && es_get_code(es) == 17) {
      es_free(es);
      es = nullptr;
      if (unavailable != nullptr) *unavailable = true;
    } else {
      bp_blob_header_destroy(taken);
      taken = nullptr;
    }
  }
  *out = taken;
  if (sub_tree != nullptr) *sub_tree = where;
  return es;
}

// Finds a header, then loads the BLOB under the requested lock. The two steps are not atomic, so
// the loop starts over when the BLOB changed in between. A null *out with no error means that the
// tag is not stored.
error_stack_t *bp_blob_tree_open_blob(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type, bool want_unusable,
                                      uint32_t policy, log_t *log, bool *unavailable, bp_blob_t **out) {
  *out = nullptr;
  for (;;) {
    bp_blob_header_t *h = nullptr;
    uint32_t where = 0;
    error_stack_t *es = bp_blob_tree_find_header(t, tag, want_unusable, policy, log, unavailable, &h, &where);
    if (h == nullptr) return es;
    // Remembered before the load, as h is destroyed before the comparison below.
    const bool was = unusable(h);
    bp_blob_t *b = nullptr;
    es = bp_blob_create(t->settings, t->statistics, t->space, lock_type, bp_blob_tree_sub_tree(t, where), h, log,
                        &b);
    bp_blob_header_destroy(h);
    // Code 5 means the record went away after the lookup. It is cleared, and with no BLOB loaded
    // the loop searches again, perhaps finding another BLOB of the tag or none.
    if (es != nullptr && es_get_code(es) == 5) {
      es_free(es);
      es = nullptr;
    }
    // The BLOB may have become suspect, sound or unreferenced since the lookup, which chose it by
    // that very property. It is let go and the choice made afresh.
    if (b != nullptr && unusable(bp_blob_get_header(b)) != was) {
      bp_blob_destroy(b);
      b = nullptr;
    }
    if (es != nullptr || b != nullptr) {
      *out = b;
      return es;
    }
  }
}

// Adds up all stored BLOBs of one tag, since a tag may have several headers. *out is cleared at
// the start and again on an error, so partial sums are not seen.
error_stack_t *bp_blob_tree_query_blob(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type, log_t *log,
                                       bp_blob_query_t *out) {
  bp_blob_tree_check(t);
  *out = bp_blob_query_t{};
  bp_statistics_add(t->statistics, log, BP_STAT_OP_QUERY_BLOB_COUNT, 1);
  RS_ASSERT(tag != nullptr, "NULL BLOB tag.");
  bp_blob_record_t *r = nullptr;
  // The reference comes before the lock and is released after the unlock, as both lock calls work
  // on the record it yields.
  error_stack_t *es = bp_blob_space_reference_tag(t->space, tag, &r);
  if (es != nullptr) return es;
  if (lock_type != BP_BLOB_LOCK_UNLOCKED) bp_blob_space_lock(t->space, r, tag, lock_type);
  const uint64_t cap = static_cast<uint64_t>(bp_settings_get(t->settings, 59));
  uint64_t sum = 0, length = 0;
  // lowest starts at the largest value so that the first header replaces it; highest starts at 1
  // and is not reported below that.
  uint32_t unique = 0, lowest = 0xFFFFFFFFu, highest = 1, normal = 0, suspect = 0;
  bool collecting = true, have_normal = false, have_suspect = false;
  bp_blob_iterator_t *it = bp_blob_tree_iterate_tag(t, tag, 0, BP_BLOB_ITERATOR_FORWARD);
  for (;;) {
    bp_blob_header_t *h = nullptr;
    es = bp_blob_iterator_next_header(it, log, &h, nullptr);
    // A null header means the end or an error. es is kept until the iterator, the lock and the
    // reference have been given back.
    if (h == nullptr) break;
    // Set before the reference count is looked at, so a tag whose headers are all unreferenced is
    // reported as found with a count of 0.
    out->found = true;
    const uint32_t refs = bp_blob_header_get_blob_references(h);
    if (refs != 0) {
      const uint32_t u = bp_blob_header_get_unique_clusters(h), lo = bp_blob_header_get_lowest_cluster(h),
                     hi = bp_blob_header_get_highest_cluster(h);
      // One referenced header with a zero here ends the collection for good, and the cluster
      // figures are then reported as 0 rather than from some of the headers. The reference sum
      // goes on.
      if (collecting && (u == 0 || lo == 0 || hi == 0)) collecting = false;
      if (collecting) {
        unique = std::max(unique, u);
        highest = std::max(highest, hi);
        lowest = std::min(lowest, lo);
        length = bp_blob_header_get_length(h);
      }
      // The sum is capped at the setting in each step: with a cap of 100, counts of 70 and 50 give
      // 100.
      sum = std::min(sum + refs, cap);
      const uint32_t f = bp_blob_header_get_flags(h);
      // The flags reported are those of the first good header, or of the first suspect one if no
      // header is good; one sound copy thus hides the suspect ones.
      if (!(f & BP_BLOB_FLAG_POSSIBLY_CORRUPT)) {
        if (!have_normal) normal = f;
        have_normal = true;
      } else if (!have_normal && !have_suspect) {
        suspect = f;
        have_suspect = true;
      }
    }
    bp_blob_header_destroy(h);
  }
  bp_blob_iterator_destroy(it);
  if (lock_type != BP_BLOB_LOCK_UNLOCKED) bp_blob_space_unlock(t->space, r, tag, lock_type);
  bp_blob_space_release_tag(t->space, r, tag);
  RS_ASSERT(es != nullptr || (have_normal || have_suspect) == (sum != 0),
            "Inconsistent reference count sum/flags combination.");
  if (es != nullptr) {
    es_add(es, "Error querying BLOB %s.", hex(tag, t->tag_width).c_str());
    *out = bp_blob_query_t{};
    return es;
  }
  if (sum == 0) return nullptr;
  out->reference_count = static_cast<uint32_t>(sum);
  out->length = length;
  if (collecting) {
    out->unique_clusters = unique;
    out->lowest_cluster = lowest;
    out->highest_cluster = highest;
  }
  out->flags = have_normal ? normal : suspect;
  return nullptr;
}

error_stack_t *bp_blob_tree_delete_blob(bp_blob_tree_t *t, bp_blob_t *blob, log_t *log) {
  bp_blob_tree_check(t);
  // The service check applies once the tree is marked open; before that, a delete goes straight to
  // the BLOB.
  if (t->open && bp_blob_tree_out_of_service(t)) return es_new(17, "BLOB tree out of service.");
  return bp_blob_delete(blob, log);
}

error_stack_t *bp_blob_tree_delete_blob_key(bp_blob_tree_t *t, bp_blob_t *blob, log_t *log) {
  bp_blob_tree_check(t);
  if (t->open && bp_blob_tree_out_of_service(t)) return es_new(17, "BLOB tree out of service.");
  return bp_blob_delete_key(blob, log);
}

// Takes a reference that must be given back with bp_blob_tree_release_tag. The record pointer is
// not handed out; the release finds it again by tag.
error_stack_t *bp_blob_tree_reference_tag(bp_blob_tree_t *t, const uint8_t *tag) {
  RS_ASSERT(tag != nullptr, "NULL BLOB tag.");
  bp_blob_record_t *r = nullptr;
  return bp_blob_space_reference_tag(t->space, tag, &r);
}

// Takes a reference and the lock together, and bp_blob_tree_unlock_tag gives back both. If the
// reference fails, no lock is held and the caller must not unlock.
error_stack_t *bp_blob_tree_lock_tag(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type) {
  bp_blob_record_t *r = nullptr;
  RS_ASSERT(tag != nullptr, "NULL BLOB tag.");
  error_stack_t *es = bp_blob_space_reference_tag(t->space, tag, &r);
  if (es == nullptr) bp_blob_space_lock(t->space, r, tag, lock_type);
  return es;
}

error_stack_t *bp_blob_tree_try_lock_tag(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type, bool *locked) {
  bp_blob_record_t *r = nullptr;
  *locked = false;
  RS_ASSERT(tag != nullptr, "NULL BLOB tag.");
  error_stack_t *es = bp_blob_space_reference_tag(t->space, tag, &r);
  if (es != nullptr) return es;
  *locked = bp_blob_space_try_lock(t->space, r, tag, lock_type);
  // A refused lock gives its reference back at once and is not an error. Callers unlock only when
  // *locked is true.
  if (!*locked) bp_blob_space_release_tag(t->space, r, tag);
  return nullptr;
}

// The lock type must be the one the tag was locked with. The lock goes first, while the reference
// still holds the record.
void bp_blob_tree_unlock_tag(bp_blob_tree_t *t, const uint8_t *tag, uint32_t lock_type) {
  bp_blob_record_t *r = bp_blob_space_find_tag(t->space, tag);
  RS_ASSERT(r != nullptr, "Locked BLOB tag is not referenced.");
  bp_blob_space_unlock(t->space, r, tag, lock_type);
  bp_blob_space_release_tag(t->space, r, tag);
}

// For references from bp_blob_tree_reference_tag; a tag locked through the tree gives its
// reference back in the unlock, and releasing it here too would take one that belongs to someone
// else.
void bp_blob_tree_release_tag(bp_blob_tree_t *t, const uint8_t *tag) {
  bp_blob_record_t *r = bp_blob_space_find_tag(t->space, tag);
  RS_ASSERT(r != nullptr, "Released BLOB tag is not referenced.");
  bp_blob_space_release_tag(t->space, r, tag);
}
