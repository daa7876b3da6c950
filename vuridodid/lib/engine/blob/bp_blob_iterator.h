// bp_blob_iterator: a walk over the BLOB tree's headers in tag order, a
// K-way merge of one sub-tree iterator per sub-tree that takes the smallest
// current tag (the largest backward) at each step; equal tags come from the
// lower-numbered sub-tree first.
//
// Callers may rely on: under BP_BLOB_ITERATOR_EVERY_SUB_TREE a walk that
// completes without error saw every sub-tree whole, with the tree's
// corruption epoch unchanged since the iterator was made; any sub-tree out
// of service or any epoch change is error 17. Under
// BP_BLOB_ITERATOR_PASS_OVER the walk returns what the sub-trees in service
// hold and reports 17 only at its end. Sub-trees added during the walk join
// it. Headers come from the sub-tree indexes alone; a BLOB object is opened
// only for a header that passes the mode's filter, and one deleted between
// the two is passed over. A journal walk (mode 4) looks up each tag the
// master journal lists, in tag order, and passes over (with a log line)
// tags that have no BLOB; a journal that lost track of changes walks every
// tag instead (mode 3).
//
// REQUIRES: one thread uses an iterator; the tree outlives it.
#pragma once

#include <cstdint>
#include <vector>

#include "vuridodid/lib/base/bp_blob_tag.h"

struct bp_blob_bplus_tree_iterator_t;
struct bp_blob_header_t;
struct bp_blob_t;
struct bp_master_journal_t;
struct bp_blob_tree_t;
struct error_stack_t;
struct log_t;

enum : uint32_t {
  BP_BLOB_ITERATOR_MAGIC1 = 0xF51F5C7Eu,
  BP_BLOB_ITERATOR_MAGIC2 = 0xD165A5F2u,
  BP_BLOB_ITERATOR_MAGIC1_DEAD = 0x0AE0A381u,
  BP_BLOB_ITERATOR_MAGIC2_DEAD = 0x2E9A5A0Du,
  BP_BLOB_ITERATOR_EVERY_SUB_TREE = 0x1F053043u,
  BP_BLOB_ITERATOR_PASS_OVER = 0x2E628E06u,
  BP_BLOB_ITERATOR_FORWARD = 0x1A4B1BC9u,
  BP_BLOB_ITERATOR_BACKWARD = 0x2B5D108Cu,
};

enum : uint32_t {
  BP_BLOB_ITERATOR_MODE_ALL = 0,
  BP_BLOB_ITERATOR_MODE_CANCELLED = 1,
  BP_BLOB_ITERATOR_MODE_TAG = 2,
  BP_BLOB_ITERATOR_MODE_FIRST_OF_TAG = 3,
  BP_BLOB_ITERATOR_MODE_LIST = 4,
  BP_BLOB_ITERATOR_MODE_FLAGGED = 5,
};

struct bp_blob_iterator_t {
  uint32_t magic1;
  bp_blob_tree_t *tree;
  std::vector<bp_blob_bplus_tree_iterator_t *> sub_iterators;  // one slot per sub-tree started
  bool slots_made;
  uint32_t started;
  uint32_t policy;
  int64_t epoch;
  std::vector<bp_blob_tag_t> tag_list;  // mode 4: the tags to visit, ascending
  uint64_t list_position;
  std::vector<uint8_t> current_tag;
  uint32_t lock_type;
  uint32_t mode;
  uint32_t direction;
  uint64_t tag_width;
  std::vector<uint8_t> best_tag;
  uint64_t returned;
  uint32_t flag_bit;
  uint8_t flag_value;
  uint32_t magic2;
};

// tag: null for the zero tag.
bp_blob_iterator_t *bp_blob_tree_iterate_all(bp_blob_tree_t *tree, const uint8_t *tag, uint32_t lock_type);
bp_blob_iterator_t *bp_blob_tree_iterate_cancelled(bp_blob_tree_t *tree, uint32_t lock_type);
bp_blob_iterator_t *bp_blob_tree_iterate_tag(bp_blob_tree_t *tree, const uint8_t *tag, uint32_t lock_type,
                                             uint32_t direction);
bp_blob_iterator_t *bp_blob_tree_iterate_tag_available(bp_blob_tree_t *tree, const uint8_t *tag,
                                                       uint32_t lock_type, uint32_t direction);
bp_blob_iterator_t *bp_blob_tree_iterate_from(bp_blob_tree_t *tree, const uint8_t *tag, uint32_t lock_type);
bp_blob_iterator_t *bp_blob_tree_iterate_flagged(bp_blob_tree_t *tree, const uint8_t *tag, uint32_t lock_type,
                                                 uint32_t flag_bit, bool flag_value);
// Over the tags the master journal's pending journals name; from tag (null:
// the zero tag) over every tag when the journal is dirty.
bp_blob_iterator_t *bp_blob_tree_iterate_journal(bp_blob_tree_t *tree, bp_master_journal_t *master,
                                                 const uint8_t *tag, uint32_t lock_type);

// The next accepted BLOB, opened with the iterator's lock type (*out null
// and no error: the walk is complete).
error_stack_t *bp_blob_tree_iterator_next(bp_blob_iterator_t *it, log_t *log, bp_blob_t **out);

// The next accepted header (*out null and no error: the walk is complete);
// sub_tree, optional: where it lies.
error_stack_t *bp_blob_iterator_next_header(bp_blob_iterator_t *it, log_t *log, bp_blob_header_t **out,
                                            uint32_t *sub_tree);
uint64_t bp_blob_iterator_estimate(bp_blob_iterator_t *it);
uint64_t bp_blob_iterator_returned_count(const bp_blob_iterator_t *it);
const uint8_t *bp_blob_iterator_current_tag(const bp_blob_iterator_t *it);
uint64_t bp_blob_iterator_tag_width(const bp_blob_iterator_t *it);
bp_blob_tree_t *bp_blob_iterator_tree(const bp_blob_iterator_t *it);
void bp_blob_iterator_check(const bp_blob_iterator_t *it);
void bp_blob_iterator_destroy(bp_blob_iterator_t *it);
