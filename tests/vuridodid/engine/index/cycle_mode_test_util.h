// Shared pieces of the cycle-mode tests: an index of a few cycles (mask
// bits 1 or 2, the cycle picked by the top bits) in one mode over an index
// data array and an index disk cache in a scratch folder, opened, worked
// through the mode's table and closed the way the index closes (flush every
// cycle, sync the data, then close the disk cache); a model of its entries;
// and the random operations both tests run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/engine/index/bp_cycle_mode.h"
#include "vuridodid/lib/engine/index/bp_cycle_writer.h"
#include "vuridodid/engine/index/cycle_test_util.h"

// Small cycles (31 buckets) so that buckets fill, overflow and wrap.
inline void mode_settings(bp_settings_t *s) {
  bp_settings_set(s, BP_SETTING_INDEX_CYCLE_SIZE, 512 + 512 * 31);
}

struct pair_hash {
  size_t operator()(const std::pair<uint64_t, uint32_t> &p) const { return std::hash<uint64_t>()(p.first * 31 + p.second); }
};

// The entries the index should hold: prefix to clusters, and a list for
// drawing a live pair at random.
struct mode_model {
  std::unordered_multimap<uint64_t, uint32_t> map;
  std::vector<std::pair<uint64_t, uint32_t>> live;
  std::vector<std::pair<uint64_t, uint32_t>> ever;  // every pair added

  bool holds(uint64_t prefix, uint32_t cluster) const {
    auto r = map.equal_range(prefix);
    for (auto i = r.first; i != r.second; ++i) {
      if (i->second == cluster) return true;
    }
    return false;
  }
  void add(uint64_t prefix, uint32_t cluster) {
    map.emplace(prefix, cluster);
    live.emplace_back(prefix, cluster);
    ever.emplace_back(prefix, cluster);
  }
  void remove_at(size_t k) {
    auto p = live[k];
    auto r = map.equal_range(p.first);
    for (auto i = r.first; i != r.second; ++i) {
      if (i->second == p.second) {
        map.erase(i);
        break;
      }
    }
    live[k] = live.back();
    live.pop_back();
  }
  // Sorted entries of cycle c of an index with bits mask bits.
  std::vector<std::pair<uint64_t, uint32_t>> cycle(uint32_t c, uint32_t bits) const {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const auto &p : live) {
      if ((p.first >> (64 - bits)) == c) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline std::vector<std::pair<uint64_t, uint32_t>> image_entries(const bp_cycle_t *c) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (uint32_t i = 0; i < bp_cycle_get_bucket_count(c); i++) {
    const bp_cycle_bucket_t *b = bp_cycle_get_bucket_const(c, i);
    for (uint32_t k = 0; k < bp_cycle_bucket_entry_count(b); k++) {
      bp_cycle_entry_t e = bp_cycle_bucket_entry(b, k);
      out.emplace_back(e.prefix, e.cluster);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The match function of a lookup for one pair: only that cluster matches.
struct wanted_cluster {
  uint32_t cluster;
  uint32_t offered;
};
inline error_stack_t *match_wanted(void *argument, log_t *, const uint8_t *, uint32_t cluster, bool *found) {
  auto *w = static_cast<wanted_cluster *>(argument);
  w->offered++;
  *found = cluster == w->cluster;
  return nullptr;
}

inline void mode_expect(void *context, uint32_t cycle, bp_index_disk_cache_cycle_t *out) {
  uint32_t bits = *static_cast<const uint32_t *>(context);
  out->mask_bits = bits;
  out->mask = uint64_t{cycle} << (64 - bits);
  out->highest_cluster = 0xFFFFFFF0u;
}

class mode_index {
 public:
  // keep: how many Hybrid cycles may keep a copy of their block.
  mode_index(const bp_settings_t *s, bp_statistics_t *stats, std::string folder, uint32_t mode, uint32_t bits,
             uint32_t keep = 0)
      : s_(s), stats_(stats), folder_(std::move(folder)), bits_(bits), ops_(bp_cycle_mode_ops(mode)) {
    bucket_ = static_cast<bp_cycle_bucket_t *>(static_cast<void *>(bucket_bytes_));
    keep_.used.store(0);
    keep_.limit = keep;
  }
  ~mode_index() { abandon(); }
  mode_index(const mode_index &) = delete;
  mode_index &operator=(const mode_index &) = delete;

  uint32_t cycles() const { return 1u << bits_; }
  uint32_t cycle_of(uint64_t prefix) const { return static_cast<uint32_t>(prefix >> (64 - bits_)); }
  const bp_cycle_mode_ops_t *ops() const { return ops_; }
  bp_cycle_slot_t &slot(uint32_t c) { return slots_[c]; }
  const bp_cycle_env_t &env() const { return env_; }
  bp_cycle_bucket_t *bucket() { return bucket_; }
  uint32_t kept() const { return keep_.used.load(); }

  // Empty cycles with their headers, as an index is created.
  error_stack_t *create() {
    disk_array_t *da = cycle_array_open(folder_, s_, stats_);
    if (da == nullptr) return es_new(-1, "open failed");
    error_stack_t *e = nullptr;
    for (uint32_t c = 0; c < cycles() && e == nullptr; c++) {
      bp_cycle_t *image = bp_cycle_create(s_, c, bits_, uint64_t{c} << (64 - bits_));
      e = bp_cycle_write(da, nullptr, stats_, image);
      bp_cycle_free(image);
    }
    if (e == nullptr) e = bp_disk_array_sync(nullptr, da);
    cycle_array_close(da);
    return e;
  }

  error_stack_t *open() {
    da_ = cycle_array_open(folder_, s_, stats_);
    if (da_ == nullptr) return es_new(-1, "open failed");
    error_stack_t *e = bp_index_disk_cache_open(s_, stats_, nullptr, (folder_ + "/").c_str(), &dc_);
    if (e != nullptr) return e;
    // Copies come with the background writer, as in the index.
    if (keep_.limit != 0) {
      e = bp_cycle_writer_create(&writer_);
      if (e != nullptr) return e;
    }
    env_ = bp_cycle_env_t{nullptr, s_, stats_, da_, dc_, mode_expect, &bits_, &keep_, writer_};
    // The entry counts carry over as the index keeps them; Disk mode
    // itself never counts.
    counts_.resize(cycles(), 0);
    slots_.assign(cycles(), bp_cycle_slot_t{});
    loaded_.assign(cycles(), false);
    for (uint32_t c = 0; c < cycles(); c++) {
      slots_[c] = bp_cycle_slot_t{c, counts_[c], 1000, nullptr};
      e = ops_->load(&env_, &slots_[c], nullptr);
      if (e != nullptr) return e;
      loaded_[c] = true;
    }
    return nullptr;
  }

  // Flush (to the disk cache unless to_disk), sync the data, close the
  // disk cache (which syncs it).
  error_stack_t *close(bool to_disk = false) {
    error_stack_t *e = nullptr;
    for (uint32_t c = 0; c < cycles(); c++) {
      if (!loaded_[c]) continue;
      counts_[c] = slots_[c].entry_count;
      if (e == nullptr) e = ops_->flush(&env_, &slots_[c], to_disk ? nullptr : dc_);
      ops_->unload(&env_, &slots_[c]);
      loaded_[c] = false;
    }
    bp_cycle_writer_destroy(writer_);
    writer_ = nullptr;
    if (e == nullptr) e = bp_disk_array_sync(nullptr, da_);
    if (dc_ != nullptr) {
      error_stack_t *d = bp_index_disk_cache_destroy(dc_, nullptr);
      dc_ = nullptr;
      if (e == nullptr) e = d;
      else es_free(d);
    }
    cycle_array_close(da_);
    da_ = nullptr;
    return e;
  }

  // Drops everything without writing.
  void abandon() {
    for (uint32_t c = 0; c < slots_.size(); c++) {
      if (loaded_[c]) ops_->unload(&env_, &slots_[c]);
      loaded_[c] = false;
    }
    bp_cycle_writer_destroy(writer_);
    writer_ = nullptr;
    if (dc_ != nullptr) es_free(bp_index_disk_cache_destroy(dc_, nullptr));
    dc_ = nullptr;
    if (da_ != nullptr) cycle_array_close(da_);
    da_ = nullptr;
  }

  // Forgets everything without closing (a child about to exit, counting
  // only what came before).
  void forget() {
    loaded_.assign(loaded_.size(), false);
    dc_ = nullptr;
    da_ = nullptr;
    writer_ = nullptr;  // left running, as the process is about to end
  }

  error_stack_t *insert(uint64_t prefix, uint32_t cluster, bool after_lookup) {
    bp_cycle_slot_t *sl = &slots_[cycle_of(prefix)];
    if (!after_lookup) return ops_->insert(&env_, sl, cluster, prefix, bucket_);
    // The matcher's path: a lookup that rejects every candidate leaves the
    // place for the new entry.
    wanted_cluster w{0, 0};
    bool matched = false;
    uint32_t found = 0;
    bp_cycle_lookup_context_t context{prefix, 0};
    error_stack_t *e = ops_->lookup(&env_, sl, nullptr, nullptr, prefix, match_wanted, &w, &matched, &found, &context,
                                    bucket_);
    if (e != nullptr) return e;
    return ops_->insert_at(&env_, sl, &context, cluster, prefix, bucket_);
  }

  error_stack_t *remove(uint64_t prefix, uint32_t cluster) {
    return ops_->remove(&env_, &slots_[cycle_of(prefix)], cluster, prefix, bucket_, false);
  }

  // Whether (prefix, cluster) is found: in one call, or in two stages.
  error_stack_t *lookup(uint64_t prefix, uint32_t cluster, bool staged, bool *matched) {
    bp_cycle_slot_t *sl = &slots_[cycle_of(prefix)];
    wanted_cluster w{cluster, 0};
    uint32_t found = 0;
    bp_cycle_lookup_context_t context{prefix, 0};
    *matched = false;
    if (!staged) {
      error_stack_t *e = ops_->lookup(&env_, sl, nullptr, nullptr, prefix, match_wanted, &w, matched, &found, &context,
                                      bucket_);
      if (e == nullptr && *matched && found != cluster) return es_new(-1, "wrong cluster");
      return e;
    }
    uint32_t state = 0;
    error_stack_t *e = ops_->lookup_in_memory(&env_, sl, nullptr, prefix, match_wanted, &w, &state, &found, &context,
                                              bucket_);
    if (e != nullptr) return e;
    if (state == BP_CYCLE_LOOKUP_UNKNOWN) {
      return ops_->lookup_on_disk(&env_, sl, nullptr, nullptr, prefix, match_wanted, &w, matched, &found, &context,
                                  bucket_);
    }
    *matched = state == BP_CYCLE_LOOKUP_FOUND;
    return nullptr;
  }

  // The complete entries of cycle c, through check-out and check-in.
  error_stack_t *entries(uint32_t c, std::vector<std::pair<uint64_t, uint32_t>> *out) {
    bp_cycle_t *image = nullptr;
    error_stack_t *e = ops_->check_out(&env_, &slots_[c], &image);
    if (e != nullptr) return e;
    *out = image_entries(image);
    return ops_->check_in(&env_, &slots_[c], image);
  }

 private:
  const bp_settings_t *s_;
  bp_statistics_t *stats_;
  std::string folder_;
  uint32_t bits_;
  const bp_cycle_mode_ops_t *ops_;
  disk_array_t *da_ = nullptr;
  bp_index_disk_cache_t *dc_ = nullptr;
  bp_cycle_keep_t keep_;
  bp_cycle_writer_t *writer_ = nullptr;
  bp_cycle_env_t env_{};
  std::vector<bp_cycle_slot_t> slots_;
  std::vector<bool> loaded_;
  std::vector<uint64_t> counts_;
  alignas(512) uint8_t bucket_bytes_[512] = {};
  bp_cycle_bucket_t *bucket_;
};

// One random operation against the index and the model. Prefixes crowd a
// few home buckets so that runs of full buckets form and deletes shift
// entries back; a quarter share a prefix with a live entry.
struct mode_ops_draw {
  std::mt19937_64 rng;
  uint32_t next_cluster = 1;
  explicit mode_ops_draw(uint64_t seed) : rng(seed) {}

  uint64_t prefix(const mode_model &m) {
    if (!m.live.empty() && rng() % 4 == 0) return m.live[rng() % m.live.size()].first;
    uint64_t p = rng();
    if (rng() % 3 == 0) p = (p & ~uint64_t{0xFFFFFFFF}) | (31 * (rng() % 1000) + rng() % 3);
    return p;
  }

  // Returns an error text, "" when index and model agree.
  std::string step(mode_index &ix, mode_model &m) {
    uint32_t roll = static_cast<uint32_t>(rng() % 100);
    error_stack_t *e = nullptr;
    std::string what;
    if (roll < 45 || m.live.empty()) {
      uint64_t p = prefix(m);
      uint32_t c = next_cluster++;
      e = ix.insert(p, c, roll % 2 == 0);
      m.add(p, c);
      what = "insert";
    } else if (roll < 70) {
      size_t k = rng() % m.live.size();
      auto pr = m.live[k];
      e = ix.remove(pr.first, pr.second);
      m.remove_at(k);
      what = "delete";
    } else if (roll < 75) {
      e = ix.remove(prefix(m), next_cluster + 7);  // absent: nothing changes
      what = "delete absent";
    } else {
      bool present = !m.live.empty() && roll % 2 == 0;
      auto pr = present ? m.live[rng() % m.live.size()] : std::make_pair(prefix(m), next_cluster + 3);
      bool matched = false;
      e = ix.lookup(pr.first, pr.second, roll % 3 == 0, &matched);
      if (e == nullptr && matched != m.holds(pr.first, pr.second)) {
        return "lookup " + std::to_string(pr.first) + "/" + std::to_string(pr.second) + " gave " +
               std::to_string(matched);
      }
      what = "lookup";
    }
    if (e != nullptr) {
      std::string text = what + ": " + es_message(e, es_count(e) - 1);
      es_free(e);
      return text;
    }
    return "";
  }
};
