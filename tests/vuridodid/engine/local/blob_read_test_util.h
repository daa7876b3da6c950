// A stored BLOB read back from a local Vuridodid the way a retrieve does
// it, from its blocklet list and cluster reads alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_vuridodid.h"
#include "vuridodid/lib/engine/blob/bp_blob.h"
#include "vuridodid/lib/engine/blob/bp_blob_blocklet.h"
#include "vuridodid/lib/engine/blob/bp_blob_space.h"
#include "vuridodid/lib/engine/blob/bp_blob_tree.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/cluster/cache/bp_cluster_cache.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_context.h"
#include "vuridodid/lib/engine/cluster/view/bp_cluster_view.h"
#include "vuridodid/lib/engine/cluster/view/bp_session_journal.h"

// Reads a stored BLOB into plain values a test can compare, bypassing the retrieve stream.
// store_read opens the BLOB under a read lock, walks its blocklet list and checks each cluster out
// through a view built on a session journal of its own. blob_read_text frees the error stack it is
// given and returns its code and text, or "" for null, so a failed expectation prints the error.
// Failures are recorded without stopping the test, so callers check found and the bytes
// themselves.
inline std::string blob_read_text(error_stack_t *e) {
  if (e == nullptr) return "";
  std::string t = std::to_string(es_get_code(e)) + " " + es_text(e, ES_LAYOUT_LINE);
  es_free(e);
  return t;
}

// A stored BLOB read back the way a retrieve does it: the blocklet list in
// offset order, each blocklet's bytes from its cluster (patterns filled).
struct store_readback {
  bool found = false;
  uint32_t references = 0;
  uint32_t flags = 0;
  // Blocklet contents simply joined: metadata blocklets get no special handling, so for a filtered
  // BLOB this is not what the retrieve stream returns.
  std::vector<uint8_t> bytes;
  // Grows in step with entry_flags, so index i means the same blocklet in both.
  std::vector<uint32_t> clusters;  // per blocklet in offset order, 0 for patterns
  std::vector<uint32_t> entry_flags;
};

inline store_readback store_read(bp_vuridodid_t *v, log_t *log, const std::vector<uint8_t> &tag) {
  store_readback out;
  bp_blob_t *b = nullptr;
  bool unavailable = false;
  EXPECT_EQ(blob_read_text(bp_blob_tree_open_blob(v->blob_tree, tag.data(), BP_BLOB_LOCK_READ, false, 0, log,
                                              &unavailable, &b)),
            "");
  if (b == nullptr) return out;
  out.found = true;
  out.references = bp_blob_get_reference_count(b);
  out.flags = bp_blob_get_flags(b);
  const uint64_t n = bp_blob_get_blocklet_count(b);
  bp_blob_blocklet_list_t *list = bp_blob_new_blocklet_list(b);
  EXPECT_EQ(blob_read_text(bp_blob_read_blocklets(b, 0, n, log, list)), "");
  // The loop appends without looking at offsets, so the order of bytes rests on this sort.
  bp_blob_blocklet_list_sort_by_offset(list);
  bp_blob_blocklet_t *e = bp_blob_blocklet_create_for_list(list);
  bp_session_journal_t *journal = nullptr;
  bp_cluster_view_t *view = nullptr;
  EXPECT_EQ(blob_read_text(bp_session_journal_create(v->settings, log, v->cluster_cache, v->master_journal, &journal)),
            "");
  EXPECT_EQ(blob_read_text(bp_cluster_view_create(&view, log, v->cluster_cache, v->settings, v->statistics, v->states,
                                              journal)),
            "");
  bp_cluster_context_t *context = bp_cluster_context_create(v->settings, v->states);
  for (uint64_t i = 0; i < bp_blob_blocklet_list_count(list); i++) {
    bp_blob_blocklet_list_get(list, i, e);
    const uint32_t length = bp_blob_blocklet_get_data_length(e);
    out.entry_flags.push_back(bp_blob_blocklet_get_flags(e));
    if (bp_blob_blocklet_has_flag(e, BP_BLOB_BLOCKLET_PATTERN)) {
      // The cast keeps the low byte of the pattern: length 4096 with pattern 0x20 adds 4096 bytes
      // of 0x20.
      out.bytes.insert(out.bytes.end(), length, static_cast<uint8_t>(bp_blob_blocklet_get_pattern(e)));
      out.clusters.push_back(0);
      continue;
    }
    const uint32_t number = bp_blob_blocklet_get_cluster(e);
    out.clusters.push_back(number);
    uint8_t hash[16];
    bp_blob_blocklet_get_hash(e, hash, sizeof hash);
    bp_blocklet_hash_t h;
    bp_blocklet_hash_init(&h, hash, sizeof hash);
    bp_cluster_t *c = nullptr;
    EXPECT_EQ(blob_read_text(bp_cluster_view_check_out(view, log, number, BP_CLUSTER_CACHE_BODY, &c)), "");
    // Leaves the loop rather than the function, so the teardown below still runs; bytes then ends
    // short.
    if (c == nullptr) break;
    const int64_t k = bp_cluster_find_blocklet(c, &h);
    EXPECT_GE(k, 0) << "blocklet " << i << " not in cluster " << number;
    if (k >= 0) {
      // At least one byte, so a blocklet of length 0 still passes a real buffer; got should then
      // be 0 and nothing is appended.
      std::vector<uint8_t> data(std::max<uint32_t>(length, 1));
      uint32_t got = 0;
      EXPECT_EQ(blob_read_text(bp_cluster_verify_blocklet(c, log, context, static_cast<uint32_t>(k), data.data(),
                                                      data.size(), &got)),
                "");
      EXPECT_EQ(got, length);
      out.bytes.insert(out.bytes.end(), data.begin(), data.begin() + got);
    }
    // Also reached when the blocklet was not found, so each successful check-out is paired with a
    // check-in.
    EXPECT_EQ(blob_read_text(bp_cluster_view_check_in(view, log, c)), "");
  }
  bp_cluster_context_destroy(context);
  // The view was created over the journal, so it is flushed and destroyed before the journal goes.
  EXPECT_EQ(blob_read_text(bp_cluster_view_flush(view, log)), "");
  bp_cluster_view_destroy(view);
  EXPECT_EQ(blob_read_text(bp_session_journal_destroy(journal, log)), "");
  bp_blob_blocklet_destroy(e);
  bp_blob_blocklet_list_destroy(list);
  bp_blob_destroy(b);
  return out;
}

