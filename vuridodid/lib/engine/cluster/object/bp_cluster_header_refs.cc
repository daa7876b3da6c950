// bp_cluster_header_refs: reference counts of a cluster's blocklets, with
// saturation at the tenure threshold (setting 50) and the statistics that
// follow a blocklet into and out of use.
//
// A count that would go below zero is never an error: the cluster's counts
// all go to the threshold (nothing in it can be freed any more) and state 38
// marks the store's counts untrusted until a references verify.
#include <cstdlib>

#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/lib/base/bp_error.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_header.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// The assertion reports a caller that counts with the setting off, and the returned value lets
// that caller back out if execution goes on after it. The setter then stores nothing, and the
// increment and decrement return 0, which is not a count read from the table.
bool counting_on(const bp_cluster_header_t *h) {
  const bool on = bp_settings_get(h->settings, BP_SETTING_REFERENCE_COUNTING) == 1;
  RS_ASSERT(on, "Reference counting is disabled.");
  return on;
}

uint32_t tenure_threshold(const bp_cluster_header_t *h) {
  return bp_cluster_header_tenure_threshold(h->settings);
}

}  // namespace

// A negative setting, or one too large for 32 bits, becomes 0xFFFFFFFF, so -1 and 0x100000000 both
// put the threshold at the highest value a count can take. A setting of 0 gives a threshold that
// every count has already reached, so increments and decrements change nothing.
uint32_t bp_cluster_header_tenure_threshold(const bp_settings_t *settings) {
  const int64_t max = bp_settings_get(settings, BP_SETTING_BLOCKLET_TENURE_THRESHOLD);
  return max < 0 || max > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(max);
}

// The increment and the decrement both store through here, so the statistics follow from the old
// and new counts, not from which of them called. Two boundaries are judged separately: the tenure
// threshold, and zero, where a blocklet goes into or out of use. One call can cross both, as when
// an underflow lifts an unused blocklet from 0 to the threshold.
void bp_cluster_header_set_reference_count(bp_cluster_header_t *h, log_t *log,
                                           bp_statistics_t *statistics, uint32_t i,
                                           uint32_t count, bp_operation_statistics_t *operation) {
  bp_cluster_header_check(h);
  if (!counting_on(h)) return;
  if (operation != nullptr) bp_operation_statistics_add(operation, 0, 0, 0);
  const bp_cluster_blocklets_t *t = h->blocklets;
  const uint32_t old = bp_cluster_blocklets_get_reference_count(t, i);
  // An unchanged count adds nothing to the statistics and does not mark the header modified.
  if (count == old) return;
  if (statistics != nullptr) {
    const uint32_t max = tenure_threshold(h);
    bp_cluster_blocklet_info_t info;
    bp_cluster_blocklets_get_info(t, i, &info);
    const int64_t input = info.input_length;
    // With a threshold of 10, going from 9 to 10 adds the blocklet, 10 to 9 takes it off, and 10
    // to 12 or 3 to 9 does neither.
    if (old < max && max <= count)
      bp_statistics_add2(statistics, log, BP_STAT_TENURE_BLOCKLETS, 1, BP_STAT_TENURE_BYTES, input);
    if (count < max && max <= old)
      bp_statistics_add2(statistics, log, BP_STAT_TENURE_BLOCKLETS, -1, BP_STAT_TENURE_BYTES, -input);
    // Going from 0 to 2 enters use and 2 to 0 leaves it; 5 to 3 is passed over.
    if ((old == 0) != (count == 0)) {
      const bool compressed = (info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) != 0;
      const bool limited = (info.flags & BP_CLUSTER_BLOCKLET_BUDGET_LIMITED) != 0;
      const bool duplicate = (info.flags & BP_CLUSTER_BLOCKLET_DUPLICATE) != 0;
      // The size of the uncompressed element, its data plus 4 bytes, summed in 64 bits so that a
      // data length near the 32-bit limit does not wrap.
      const int64_t whole = int64_t{info.data_length} + 4;
      const int64_t element = info.element_length;
      const int64_t post = compressed ? element : whole;
      // The list is written for a blocklet coming into use, so its deleted entries are negative;
      // subtracting it on the way out turns the signs. Data of 100 bytes compressed to an element
      // of 60 gives 104 bytes before and 60 after serialisation, and -60 deleted bytes.
      const bp_statistics_pair_t pairs[] = {
          {BP_STAT_BUDGET_LIMITED_BLOCKLETS, limited ? 1 : 0},
          {BP_STAT_BUDGET_LIMITED_BYTES, limited ? input : 0},
          {BP_STAT_COMPRESS_BLOCKLETS, compressed ? 1 : 0},
          {BP_STAT_COMPRESS_INPUT_BYTES, compressed ? whole : 0},
          {BP_STAT_COMPRESS_OUTPUT_BYTES, compressed ? element : 0},
          {BP_STAT_DATA_BLOCKLETS, 1},
          {BP_STAT_DATA_BYTES, input},
          {BP_STAT_DELETED_BLOCKLETS, -1},
          {BP_STAT_DELETED_BYTES, -element},
          {BP_STAT_DUPLICATE_BLOCKLETS, duplicate ? 1 : 0},
          {BP_STAT_DUPLICATE_BYTES, duplicate ? input : 0},
          {BP_STAT_SERIALISED_PRE_DATA_BYTES, whole},
          {BP_STAT_SERIALISED_POST_DATA_BYTES, post},
          {BP_STAT_COUNT, 0},
      };
      if (old == 0) {
        bp_statistics_add_list(statistics, log, pairs);
        // Kept out of the list because it counts events: a later deletion does not take it back.
        bp_statistics_add(statistics, log, BP_STAT_RESURRECTED_BLOCKLETS, 1);
      } else {
        bp_statistics_subtract_list(statistics, log, pairs);
        if (operation != nullptr)
          bp_operation_statistics_add(operation, 0, static_cast<uint64_t>(whole),
                                      static_cast<uint64_t>(post));
      }
    }
  }
  bp_cluster_blocklets_store_reference_count(h->blocklets, i, count);
  bp_cluster_header_set_modified(h, BP_CLUSTER_STATUS_HEADER_MODIFIED);
}

uint32_t bp_cluster_header_decrement_reference_count(bp_statistics_t *statistics, log_t *log,
                                                     bp_cluster_header_t *h, uint32_t i,
                                                     uint32_t decrement,
                                                     bp_operation_statistics_t *operation) {
  bp_cluster_header_check(h);
  if (!counting_on(h)) return 0;
  const uint32_t count = bp_cluster_blocklets_get_reference_count(h->blocklets, i);
  const uint32_t max = tenure_threshold(h);
  // A count at the threshold may have been cut off there, so its true value is unknown.
  // Subtracting from it could reach zero while references remain.
  if (count >= max) return count;
  uint32_t result;
  // Tested before subtracting because the counts are unsigned: 2 - 3 would wrap to 4294967295.
  if (count < decrement) {
    char *hash = bp_cluster_blocklets_hash_to_text(h->blocklets, i);
    BP_LOG(log, LOG_LEVEL_WARNING,
           "Cluster %u contains a blocklet with hash %s, whose reference count was too low. "
           "Reference count was %u, decrement was %u. Fixed.",
           h->number, hash, count, decrement);
    mem_free(hash);
    // The loop includes record i, so the store after this branch finds that count already at the
    // threshold and does not account for it twice. No operation is passed, as no count falls to
    // zero here.
    for (uint32_t j = 0; j < bp_cluster_header_get_count(h); ++j)
      bp_cluster_header_set_reference_count(h, log, statistics, j, max, nullptr);
    // While the state stays set, further underflows log the first warning, which names the
    // blocklet, but not this one.
    if (bp_states_get(h->states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) != 1) {
      bp_states_set(h->states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
      BP_LOG(log, LOG_LEVEL_WARNING,
             "Cluster blocklet reference counts are now untrusted. It is possible data loss has "
             "already occurred and there is a risk of future data loss until a "
             "\"blocklet_references\" or \"blocklet_references_online\" verify is completed.");
    }
    result = max;
  } else {
    result = count - decrement;
  }
  bp_cluster_header_set_reference_count(h, log, statistics, i, result, operation);
  return result;
}

uint32_t bp_cluster_header_increment_reference_count(bp_statistics_t *statistics, log_t *log,
                                                     bp_cluster_header_t *h, uint32_t i,
                                                     uint32_t increment) {
  bp_cluster_header_check(h);
  if (!counting_on(h)) return 0;
  const uint32_t count = bp_cluster_blocklets_get_reference_count(h->blocklets, i);
  const uint32_t max = tenure_threshold(h);
  if (count >= max) return count;
  // The sum stops at the threshold: with a threshold of 10, 8 plus 5 gives 10. No operation is
  // passed because a rising count cannot delete a blocklet.
  const uint32_t result = bp_add_saturate(count, increment, max);
  bp_cluster_header_set_reference_count(h, log, statistics, i, result, nullptr);
  return result;
}
