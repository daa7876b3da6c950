// The current clusters of a local parsed store: the three slots, checking
// clusters in and out around a matcher lookup, and the cycle locks.
// Part of the local parsed store (see bp_store_parsed.h).
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

#include "vuridodid/lib/engine/local/bp_store_parsed_internal.h"

using namespace bp_store_parsed_internal;  // the pieces' shared helpers

namespace bp_store_parsed_internal {

std::string hex_of(const uint8_t *bytes, uint64_t n) {
  std::string text(2 * n + 1, '\0');
  bp_hex_encode(bytes, n, &text[0]);
  text.resize(2 * n);
  return text;
}

uint64_t width_of(const store_t *s) { return s->vuridodid->hash_width; }

void usable(const store_t *s) {
  RS_ASSERT(!s->error_state, "Attempt to continue on error.");
  RS_ASSERT(!s->finished, "The file has already been stored/cancelled.");
}

bool is_meta(const bp_parsed_blocklet_t *b) { return (b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0; }

bool is_pattern(const bp_parsed_blocklet_t *b) { return (b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0; }

bool has_data(const bp_parsed_blocklet_t *b) { return b->data != nullptr && b->length > 0; }

// Pattern blocklets go without data only where the BLOB keeps full hashes
// and no data is checked.
bool as_pattern(const store_t *s, const bp_parsed_blocklet_t *b) {
  return is_pattern(b) && s->complete_hash && s->options.check_data == 0;
}

bool compare_wanted(const store_t *s, const bp_parsed_blocklet_t *b) {
  return s->options.check_data != 0 || (b->flags & BP_PARSED_BLOCKLET_COLLIDED) != 0;
}

void count_stat(store_t *s, log_t *log, uint32_t id, int64_t value) {
  if (value != 0) bp_statistics_add(s->statistics, log, id, value);
}

}  // namespace bp_store_parsed_internal

namespace {

bool held_elsewhere(const store_t *s, const slot_t *slot) {
  const slot_t *all[] = {&s->matched, &s->write, &s->presence};
  for (const slot_t *o : all)
    if (o != slot && o->cluster == slot->cluster) return true;
  return false;
}

// Whether most of the BLOB's input so far matched stored blocklets
// (cluster: the write cluster, whose new bytes are not counted yet).
bool mostly_matched(const store_t *s, bp_cluster_t *cluster) {
  uint64_t before = 0, after = 0;
  bp_cluster_get_counters(cluster, &before, &after);
  const uint64_t fresh = s->statistics_record.unique_bytes_before_compression + before;
  return fresh < s->statistics_record.input_bytes / 2;
}

}  // namespace

namespace bp_store_parsed_internal {

// Counters to the operation statistics, then checked in (or, for an
// allocated cluster that will not be filled, returned). The number stays.
error_stack_t *give_back(store_t *s, log_t *log, slot_t *slot, bool returned) {
  bp_cluster_t *c = slot->cluster;
  if (c == nullptr) return nullptr;
  const bool shared = held_elsewhere(s, slot);
  slot->cluster = nullptr;
  if (shared) return nullptr;
  uint64_t before = 0, after = 0;
  bp_cluster_get_counters(c, &before, &after);
  s->statistics_record.unique_bytes_before_compression += before;
  s->statistics_record.unique_bytes_after_compression += after;
  bp_cluster_clear_counters(c);
  return returned ? bp_cluster_view_return_cluster(s->view, log, c) : bp_cluster_view_check_in(s->view, log, c);
}

}  // namespace bp_store_parsed_internal

namespace {

// A cluster the matcher checked in is no longer ours in any slot.
void forget_object(store_t *s, const bp_cluster_t *c) {
  if (c == nullptr) return;
  slot_t *all[] = {&s->matched, &s->write, &s->presence};
  for (slot_t *o : all)
    if (o->cluster == c) o->cluster = nullptr;
}

}  // namespace

namespace bp_store_parsed_internal {

error_stack_t *flush_current(store_t *s, log_t *log) {
  error_stack_t *e = give_back(s, log, &s->matched);
  if (e == nullptr) e = give_back(s, log, &s->write);
  if (e == nullptr) e = give_back(s, log, &s->presence);
  return e;
}

}  // namespace bp_store_parsed_internal

namespace {

bool any_checked_out(const store_t *s) {
  return s->matched.cluster != nullptr || s->write.cluster != nullptr || s->presence.cluster != nullptr;
}

}  // namespace

namespace bp_store_parsed_internal {

// The cluster lookups start from: last matched, else write, else presence.
slot_t *current_slot(store_t *s) {
  if (s->matched.cluster != nullptr) return &s->matched;
  if (s->write.cluster != nullptr) return &s->write;
  if (s->presence.cluster != nullptr) return &s->presence;
  return nullptr;
}

// Only the current cluster stays checked out (the matcher's held cluster).
error_stack_t *keep_current_only(store_t *s, log_t *log, bp_cluster_t **held) {
  slot_t *keep = current_slot(s);
  *held = keep == nullptr ? nullptr : keep->cluster;
  slot_t *all[] = {&s->matched, &s->write, &s->presence};
  error_stack_t *e = nullptr;
  for (slot_t *o : all) {
    if (e != nullptr || o->cluster == nullptr || o->cluster == *held) continue;
    // A run of new blocklets ended: their body goes to disk now, beside the
    // matching, rather than all at the finish the reply waits for. Only in
    // a BLOB mostly matched so far: in one mostly new, full clusters are
    // written as they fill and the open one's early writes cost more than
    // they save.
    if (o == &s->write && !held_elsewhere(s, o) && mostly_matched(s, o->cluster))
      e = bp_cluster_cache_write_ahead(bp_cluster_view_get_cache(s->view), log, o->cluster, s->write_ahead);
    if (e == nullptr) e = give_back(s, log, o);
  }
  return e;
}

// After a matcher call that started from held_in: a cluster it let go is
// forgotten; a match becomes the last matched cluster.
error_stack_t *after_match(store_t *s, log_t *log, bp_cluster_t *held_in, bp_cluster_t *held_out, bool found) {
  if (held_out != held_in) forget_object(s, held_in);
  if (held_out == nullptr) return nullptr;
  if (!found) {
    // Still the cluster handed in: it keeps its slots.
    RS_ASSERT(held_out == held_in, "Matcher held an unmatched cluster.");
    return nullptr;
  }
  error_stack_t *e = nullptr;
  if (s->matched.cluster != held_out) e = give_back(s, log, &s->matched);
  s->matched.cluster = held_out;
  s->matched.number = bp_cluster_get_number(held_out);
  return e;
}

// Checks cluster n out into the matched slot unless a slot holds it. By
// its header alone: a reference needs no more, and what reads data loads
// the body itself (find_room, read_blocklet, the matcher).
error_stack_t *check_out_as_matched(store_t *s, log_t *log, uint32_t n) {
  slot_t *all[] = {&s->matched, &s->write, &s->presence};
  for (slot_t *o : all)
    if (o->cluster != nullptr && o->number == n) {
      if (o != &s->matched) {
        error_stack_t *e = give_back(s, log, &s->matched);
        if (e != nullptr) return e;
        s->matched = *o;
      }
      return nullptr;
    }
  error_stack_t *e = flush_current(s, log);
  bp_cluster_t *c = nullptr;
  if (e == nullptr) e = bp_cluster_view_check_out(s->view, log, n, 0, &c);
  if (e != nullptr) return e;
  s->matched.cluster = c;
  s->matched.number = n;
  return nullptr;
}

// No cluster is held while waiting for a cycle: only a try while any is
// checked out, and on failure they go back first.
error_stack_t *lock_cycle(store_t *s, log_t *log, const uint8_t *hash, bp_cycle_lock_t *lock) {
  RS_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
  if (any_checked_out(s)) {
    if (bp_index_try_lock_cycle(s->index, hash, lock)) return nullptr;
    error_stack_t *e = flush_current(s, log);
    if (e != nullptr) return e;
  }
  bp_index_lock_cycle(s->index, log, hash, lock);
  return nullptr;
}

void unlock_cycle(store_t *s, log_t *log, bp_cycle_lock_t *lock) {
  if (bp_cycle_lock_is_locked(lock)) bp_index_unlock_cycle(s->index, log, lock);
}

}  // namespace bp_store_parsed_internal
