// The cluster header index: slots and clusters kept inverse as entries
// move, groups rewritten in place at a flush, and hostile index files
// (records damaged, reordered, invented or cut) that the log's open turns
// into an index agreeing with the log, and that the index alone, under
// random states, opens agreeing with itself, never an assertion. The entry decoder's random-input twin of its fuzz target.
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_index.h"

#include <gtest/gtest.h>

#include <random>

#include "fuzz/header_entry_fuzz_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/io/log.h"
#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "vuridodid/engine/cluster/header_log_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/log/bp_cluster_header_log_internal.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

const bool kStarted = bp_test_start_library();

// A log of at least 40 blocks of l bytes, so that a few dozen clusters fill it and
// the open's mover runs.
void small_log(cluster_world &w, int64_t l) {
  w.set(BP_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 40 * l);
  w.set(BP_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 4 * l);
  w.set(BP_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 2 * l);
  w.set(BP_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 2 * l);
  w.set(BP_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, l);
}

// The maps agree with each other and with the live count.
std::string consistent(bp_cluster_header_index_t *x) {
  uint32_t live = 0;
  for (size_t s = 0; s < x->slot_to_cluster.size(); s++) {
    uint32_t c = x->slot_to_cluster[s];
    if (c == 0) continue;
    live++;
    if (c > x->cluster_to_slot.size() || x->cluster_to_slot[c - 1] != s) return "slot " + std::to_string(s);
  }
  for (size_t c = 1; c <= x->cluster_to_slot.size(); c++) {
    uint32_t s = x->cluster_to_slot[c - 1];
    if (s != BP_CLUSTER_HEADER_NO_SLOT && (s >= x->slot_to_cluster.size() || x->slot_to_cluster[s] != c))
      return "cluster " + std::to_string(c);
  }
  return live == x->live_count ? "" : "live count";
}

TEST(ClusterHeaderIndex, EntriesMoveAndGroupsAreRewritten) {
  cluster_world w;
  bp_scratch_dir dir;
  std::string folder = dir.path() + "/";
  bp_cluster_header_index_t *x = nullptr;
  ASSERT_EQ(bp_cluster_header_index_open(w.settings, nullptr, nullptr, w.states, folder.c_str(), 0, &x), nullptr);
  EXPECT_EQ(bp_cluster_header_index_get_time_stamp(x), 1u);
  EXPECT_EQ(bp_cluster_header_index_next_live_slot(x, 0), BP_CLUSTER_HEADER_NO_SLOT);
  std::vector<bp_cluster_header_log_entry_t> d;
  for (uint32_t c : {5u, 6u, 7u}) d.push_back(bp_cluster_header_log_entry_t{c, BP_CLUSTER_HEADER_KIND_NEW, nullptr, 0});
  ASSERT_EQ(bp_cluster_header_index_add_entries(x, d.data(), d.size(), 0), nullptr);
  ASSERT_EQ(bp_cluster_header_index_flush(x), nullptr);
  EXPECT_EQ(bp_read_bytes(folder + "cluster_header_index.dat").size(), 3u * 64);
  // Cluster 6 moves to slot 3: its old slot dies, the count stays.
  ASSERT_EQ(bp_cluster_header_index_add_entry(x, 6, 1, 3), nullptr);
  EXPECT_EQ(bp_cluster_header_index_get_slot(x, 6), 3u);
  EXPECT_EQ(bp_cluster_header_index_get_cluster(x, 1), 0u);
  EXPECT_EQ(bp_cluster_header_index_get_cluster_count(x), 3u);
  EXPECT_EQ(bp_cluster_header_index_next_live_slot(x, 1), 2u);
  EXPECT_EQ(bp_cluster_header_index_get_max_cluster(x), 7u);
  ASSERT_EQ(bp_cluster_header_index_flush(x), nullptr);
  std::vector<uint8_t> b = bp_read_bytes(folder + "cluster_header_index.dat");
  ASSERT_EQ(b.size(), 4u * 64);
  bp_cluster_header_entry_t r;
  ASSERT_TRUE(bp_cluster_header_entry_decode(b.data() + 3 * 64, 64, &r));
  EXPECT_EQ(r.offset, 3u);
  EXPECT_EQ(r.time_stamp, 4u);
  EXPECT_EQ(r.cluster, 6u);
  EXPECT_EQ(r.move_count, 1u);
  EXPECT_EQ(consistent(x), "");
  ASSERT_EQ(bp_cluster_header_index_close(x), nullptr);
  // The log's states say four entries: the index loads as it was.
  bp_states_set(w.states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 4);
  bp_states_set(w.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 4);
  ASSERT_EQ(bp_cluster_header_index_open(w.settings, nullptr, nullptr, w.states, folder.c_str(), 4, &x), nullptr);
  EXPECT_EQ(bp_cluster_header_index_get_time_stamp(x), 5u);
  EXPECT_EQ(bp_cluster_header_index_get_slot(x, 6), 3u);
  EXPECT_EQ(bp_cluster_header_index_get_slot(x, 5), 0u);
  EXPECT_EQ(x->pending.size(), 4u);  // the partial group, rewritten by the next add
  EXPECT_EQ(consistent(x), "");
  ASSERT_EQ(bp_cluster_header_index_close(x), nullptr);
}

// A damaged record of an index that agrees with the log's states: the
// load fails, the index starts empty for the log to rebuild, and the open
// says so at Warning, nothing at Error.
TEST(ClusterHeaderIndex, ADamagedRecordResetsTheIndexWithAWarning) {
  struct damage_row {
    const char *name;
    void (*damage)(std::vector<uint8_t> &file);
    const char *logged;
    uint32_t most_cluster = UINT32_MAX;
  } rows[] = {
      {"digest", [](std::vector<uint8_t> &f) { f[64 * 3 + 17] ^= 0x40; }, "Cluster header log index is corrupt."},
      {"offset",
       [](std::vector<uint8_t> &f) {
         bp_cluster_header_entry_t r{5, 4, 8, 0};
         bp_cluster_header_entry_encode(&r, f.data() + 64 * 3);
       },
       "Cluster header log index is invalid. Offsets not matched."},
      {"time stamp",
       [](std::vector<uint8_t> &f) {
         bp_cluster_header_entry_t r{3, 40, 8, 0};
         bp_cluster_header_entry_encode(&r, f.data() + 64 * 3);
       },
       "Cluster header log index is invalid. Time stamps are not continuous."},
      // Believed, the number would size the cluster-to-slot map to 6.5 GB.
      {"cluster past the store",
       [](std::vector<uint8_t> &f) {
         bp_cluster_header_entry_t r{3, 4, 0x62000008u, 0};
         bp_cluster_header_entry_encode(&r, f.data() + 64 * 3);
       },
       "Cluster header log index is invalid. A cluster number passes what the store holds.", 64},
  };
  for (const damage_row &r : rows) {
    SCOPED_TRACE(r.name);
    cluster_world w;
    bp_scratch_dir dir;
    std::string folder = dir.path() + "/";
    bp_cluster_header_index_t *x = nullptr;
    ASSERT_EQ(bp_cluster_header_index_open(w.settings, nullptr, nullptr, w.states, folder.c_str(), 16, &x), nullptr);
    std::vector<bp_cluster_header_log_entry_t> d;
    for (uint32_t c = 5; c <= 12; c++) d.push_back(bp_cluster_header_log_entry_t{c, BP_CLUSTER_HEADER_KIND_NEW, nullptr, 0});
    ASSERT_EQ(bp_cluster_header_index_add_entries(x, d.data(), d.size(), 0), nullptr);
    ASSERT_EQ(bp_cluster_header_index_close(x), nullptr);
    bp_states_set(w.states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 8);
    bp_states_set(w.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 8);
    std::vector<uint8_t> file = bp_read_bytes(folder + "cluster_header_index.dat");
    ASSERT_EQ(file.size(), 8u * 64);
    r.damage(file);
    bp_write_bytes(folder + "cluster_header_index.dat", file);
    bp_captured_log warned, errors;
    log_set_level(errors.log(), LOG_FACILITY_STREAM, LOG_LEVEL_ERROR);
    ASSERT_EQ(bp_cluster_header_index_open_bounded(w.settings, warned.log(), nullptr, w.states, folder.c_str(), 16,
                                                   r.most_cluster, &x),
              nullptr);
    EXPECT_TRUE(warned.has(r.logged)) << warned.text();
    EXPECT_LE(x->cluster_to_slot.capacity(), 64u);
    EXPECT_TRUE(warned.has("Error loading cluster header log index.")) << warned.text();
    EXPECT_EQ(bp_cluster_header_index_get_cluster_count(x), 0u);
    EXPECT_EQ(bp_cluster_header_index_get_time_stamp(x), 1u);
    EXPECT_EQ(consistent(x), "");
    ASSERT_EQ(bp_cluster_header_index_close(x), nullptr);
    // The same open again, logging Error and above only: silent.
    bp_write_bytes(folder + "cluster_header_index.dat", file);
    ASSERT_EQ(bp_cluster_header_index_open_bounded(w.settings, errors.log(), nullptr, w.states, folder.c_str(), 16,
                                                   r.most_cluster, &x),
              nullptr);
    EXPECT_EQ(errors.text(), "");
    ASSERT_EQ(bp_cluster_header_index_close(x), nullptr);
  }
}

// A real log of clusters 1 .. 30 (slots 0 .. 29, then 1 .. 10 again at
// 30 .. 39) under a hostile index file: records damaged, swapped, forged
// with good digests, cut short or grown past the log, two live records'
// cluster numbers swapped (digests resealed, so the file alone looks
// whole), and a random index tail. The log's open and its reads must come
// out with an index that agrees with the log, not only with itself: every
// cluster read back with its own newest entry at its slot, nothing else
// live, the stamp the log's next. The same after a reopen of what that
// open wrote, whose index agrees before anything is read.
TEST(ClusterHeaderIndex, HostileFilesOpenIntoAConsistentIndex) {
  std::mt19937_64 rng(9);
  const int64_t l = 32768;
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    cluster_world w;
    small_log(w, l);
    bp_scratch_dir dir;
    const std::string folder = dir.path() + "/";
    header_log_model model;
    uint64_t version = 0;
    bp_cluster_header_log_t *chl = nullptr;
    ASSERT_EQ(bp_cluster_header_log_open(nullptr, w.log.log(), w.settings, w.states, w.statistics, folder.c_str(), &chl),
              nullptr);
    for (uint32_t last : {30u, 10u}) {
      std::vector<uint32_t> clusters;
      std::vector<std::vector<uint8_t>> buffers;
      for (uint32_t c = 1; c <= last; c++) {
        clusters.push_back(c);
        buffers.push_back(header_log_buffer(&w, c, ++version));
      }
      ASSERT_EQ(header_log_append(chl, &buffers, clusters), nullptr);
      for (size_t i = 0; i < clusters.size(); i++) model.newest[clusters[i]] = buffers[i];
    }
    ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr);
    const uint64_t stamp = bp_states_get(w.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
    const std::string index_file = folder + "cluster_header_index.dat";
    std::vector<uint8_t> file = bp_read_bytes(index_file);
    ASSERT_EQ(file.size(), 40u * 64);
    const uint64_t z = file.size() / 64;
    switch (rng() % 7) {
      case 0: file[rng() % file.size()] ^= uint8_t(1 + rng() % 255); break;
      case 1: {
        uint64_t a = rng() % z, c = rng() % z;
        for (int i = 0; i < 64; i++) std::swap(file[64 * a + i], file[64 * c + i]);
        break;
      }
      case 2: {
        bp_cluster_header_entry_t e{rng() % 4 == 0 ? rng() : rng() % z, rng() % 4 == 0 ? ~uint64_t{0} : rng() % (2 * z),
                                    uint32_t(rng() % 4 == 0 ? rng() : 1 + rng() % 40), uint32_t(rng())};
        bp_cluster_header_entry_encode(&e, file.data() + 64 * (rng() % z));
        break;
      }
      case 3: file.resize(64 * (rng() % z)); break;
      case 4:
        for (uint64_t s = z; s < z + 1 + rng() % 8; s++) {
          uint8_t r[64];
          bp_cluster_header_entry_t e{s, stamp + 1 + s, uint32_t(1 + rng() % 40), 0};
          bp_cluster_header_entry_encode(&e, r);
          file.insert(file.end(), r, r + 64);
        }
        break;
      case 5: {
        // Live records are slots 10 .. 39.
        uint64_t a = 10 + rng() % 30, c = 10 + (a - 10 + 1 + rng() % 29) % 30;
        bp_cluster_header_entry_t ra, rc;
        ASSERT_TRUE(bp_cluster_header_entry_decode(file.data() + 64 * a, 64, &ra));
        ASSERT_TRUE(bp_cluster_header_entry_decode(file.data() + 64 * c, 64, &rc));
        std::swap(ra.cluster, rc.cluster);
        bp_cluster_header_entry_encode(&ra, file.data() + 64 * a);
        bp_cluster_header_entry_encode(&rc, file.data() + 64 * c);
        break;
      }
      default: break;
    }
    bp_write_bytes(index_file, file);
    if (rng() % 3 == 0) bp_states_set(w.states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, rng() % (2 * z));
    for (int open = 0; open < 2; open++) {
      SCOPED_TRACE(open == 0 ? "hostile index" : "reopened");
      bp_captured_log log;
      ASSERT_EQ(bp_cluster_header_log_open(nullptr, log.log(), w.settings, w.states, w.statistics, folder.c_str(), &chl),
                nullptr);
      auto agrees = [&] {
        EXPECT_EQ(consistent(chl->index), "");
        EXPECT_EQ(bp_cluster_header_log_live_count(chl), 30u);
        for (uint32_t c = 31; c <= 64; c++)
          EXPECT_EQ(bp_cluster_header_log_index_lookup(chl, c), BP_CLUSTER_HEADER_NO_SLOT) << "cluster " << c;
        for (uint32_t c = 1; c <= 30; c++)
          EXPECT_EQ(bp_cluster_header_log_index_lookup(chl, c), c <= 10 ? 29 + c : c - 1) << "cluster " << c;
      };
      if (open == 1) agrees();
      EXPECT_EQ(model.check(chl), "") << log.text();
      agrees();
      EXPECT_EQ(bp_cluster_header_index_get_time_stamp(chl->index),
                bp_states_get(w.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) + 1);
      EXPECT_EQ(bp_states_get(w.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), stamp);
      ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr);
    }
  }
}

// Two live records' cluster numbers swapped (digests resealed) and nothing
// read: the appends that follow wrap the log, and its moves meet the two
// slots first. No cluster ever reads another's entry, however often the
// log moves; a reopen finds an index whose every live slot holds the entry
// of the cluster it gives.
TEST(ClusterHeaderIndex, SwappedRecordsUnderMovesNeverGiveAnotherClustersEntry) {
  const int64_t l = 32768;
  cluster_world w;
  small_log(w, l);
  bp_scratch_dir dir;
  const std::string folder = dir.path() + "/";
  header_log_model model;
  uint64_t version = 0;
  auto append = [&](bp_cluster_header_log_t *chl, uint32_t first, uint32_t last) {
    std::vector<uint32_t> clusters;
    std::vector<std::vector<uint8_t>> buffers;
    for (uint32_t c = first; c <= last; c++) {
      clusters.push_back(c);
      buffers.push_back(header_log_buffer(&w, c, ++version));
    }
    ASSERT_EQ(header_log_append(chl, &buffers, clusters), nullptr);
    for (size_t i = 0; i < clusters.size(); i++) model.newest[clusters[i]] = buffers[i];
  };
  // Every cluster reads its own newest entry or none.
  auto own_or_none = [&](bp_cluster_header_log_t *chl) {
    for (const auto &kv : model.newest) {
      uint8_t *raw = nullptr;
      uint64_t slot = 0;
      ASSERT_EQ(bp_cluster_header_log_load_header(chl, kv.first, &raw, &slot, nullptr), nullptr);
      if (raw != nullptr) {
        EXPECT_EQ(header_log_version(raw), header_log_version(kv.second.data())) << "cluster " << kv.first;
      }
      delete[] raw;
    }
  };
  bp_cluster_header_log_t *chl = nullptr;
  ASSERT_EQ(bp_cluster_header_log_open(nullptr, w.log.log(), w.settings, w.states, w.statistics, folder.c_str(), &chl),
            nullptr);
  append(chl, 1, 30);
  append(chl, 1, 10);
  ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr);
  const std::string index_file = folder + "cluster_header_index.dat";
  std::vector<uint8_t> file = bp_read_bytes(index_file);
  ASSERT_EQ(file.size(), 40u * 64);
  bp_cluster_header_entry_t ra, rc;
  ASSERT_TRUE(bp_cluster_header_entry_decode(file.data() + 64 * 12, 64, &ra));
  ASSERT_TRUE(bp_cluster_header_entry_decode(file.data() + 64 * 20, 64, &rc));
  std::swap(ra.cluster, rc.cluster);
  bp_cluster_header_entry_encode(&ra, file.data() + 64 * 12);
  bp_cluster_header_entry_encode(&rc, file.data() + 64 * 20);
  bp_write_bytes(index_file, file);
  bp_captured_log log;
  ASSERT_EQ(bp_cluster_header_log_open(nullptr, log.log(), w.settings, w.states, w.statistics, folder.c_str(), &chl),
            nullptr);
  for (int round = 0; round < 8; round++) ASSERT_NO_FATAL_FAILURE(append(chl, 1, 10));
  // The moves met the two slots.
  EXPECT_TRUE(log.has("which holds cluster 21's header")) << log.text();
  own_or_none(chl);
  EXPECT_EQ(consistent(chl->index), "") << log.text();
  ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr);
  ASSERT_EQ(bp_cluster_header_log_open(nullptr, log.log(), w.settings, w.states, w.statistics, folder.c_str(), &chl),
            nullptr);
  EXPECT_EQ(consistent(chl->index), "");
  // Every live slot holds the entry of the cluster the index gives it.
  for (uint64_t s = 0; s < chl->index->slot_to_cluster.size(); s++) {
    const uint32_t c = chl->index->slot_to_cluster[s];
    if (c == 0) continue;
    std::vector<uint8_t> bytes(chl->entry_size);
    rs_mutex_lock(chl->mutex);
    error_stack_t *e = bp_chl_read_entries(chl, s, 1, bytes.data());
    rs_mutex_unlock(chl->mutex);
    ASSERT_EQ(e, nullptr);
    bp_cluster_header_entry_t h{};
    EXPECT_TRUE(bp_cluster_header_entry_decode(bytes.data(), 64, &h) && h.cluster == c && h.offset == s)
        << "slot " << s << " given to cluster " << c << " holds cluster " << h.cluster << "'s entry";
  }
  own_or_none(chl);
  ASSERT_EQ(bp_cluster_header_log_close(chl), nullptr);
}

// The index alone, with no log to rebuild from: any file under any states
// (wrapped histories, tails and stamps at random) opens within the slots
// it is given, agreeing with itself, never asserting.
TEST(ClusterHeaderIndex, HostileFilesUnderRandomStatesStayWithinBounds) {
  cluster_world w;
  bp_scratch_dir dir;
  std::string folder = dir.path() + "/";
  std::mt19937_64 rng(9);
  for (int round = 0; round < 300; round++) {
    // A wrapped history of z slots, then damage.
    uint64_t z = 8 + rng() % 40, written = z + rng() % (2 * z);
    std::vector<bp_cluster_header_entry_t> slots(z);
    for (uint64_t t = 1; t <= written; t++) slots[(t - 1) % z] = {(t - 1) % z, t, 1 + uint32_t(rng() % 12), 0};
    std::vector<uint8_t> file(z * 64);
    for (uint64_t s = 0; s < z; s++) bp_cluster_header_entry_encode(&slots[s], file.data() + 64 * s);
    switch (rng() % 5) {
      case 0: file[rng() % file.size()] ^= uint8_t(1 + rng() % 255); break;
      case 1: {
        uint64_t a = rng() % z, c = rng() % z;
        for (int i = 0; i < 64; i++) std::swap(file[64 * a + i], file[64 * c + i]);
        break;
      }
      case 2: {
        bp_cluster_header_entry_t e{rng() % 4 == 0 ? rng() : rng() % z, rng() % 4 == 0 ? ~uint64_t{0} : rng() % (2 * written),
                                    uint32_t(rng()), uint32_t(rng())};
        bp_cluster_header_entry_encode(&e, file.data() + 64 * (rng() % z));
        break;
      }
      case 3: file.resize(64 * (rng() % z)); break;
      default: break;
    }
    bp_write_bytes(folder + "cluster_header_index.dat", file);
    bp_states_set(w.states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, rng() % 3 == 0 ? rng() : written % z);
    bp_states_set(w.states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, rng() % 3 == 0 ? rng() % (z + 2) : written % z);
    bp_states_set(w.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, rng() % 3 == 0 ? rng() % (3 * written) : written);
    uint64_t slots_given = rng() % 4 == 0 ? rng() % z : z;
    bp_cluster_header_index_t *x = nullptr;
    error_stack_t *e = bp_cluster_header_index_open(w.settings, nullptr, nullptr, w.states, folder.c_str(), slots_given, &x);
    ASSERT_EQ(e, nullptr) << round << ": " << es_text(e, ES_LAYOUT_LINE);
    EXPECT_EQ(consistent(x), "") << round;
    EXPECT_LE(x->disk_count, slots_given) << round;
    EXPECT_LE(bp_cluster_header_index_get_time_stamp(x),
              bp_states_get(w.states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) + 1);
    ASSERT_EQ(bp_cluster_header_index_close(x), nullptr);
  }
}

TEST(ClusterHeaderIndex, EntryDecoderOnRandomBytes) {
  std::mt19937_64 rng(4);
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> b(rng() % 80);
    for (uint8_t &v : b) v = uint8_t(rng());
    if (b.size() >= 64 && i % 2 == 0) {
      bp_cluster_header_entry_t e{rng(), rng(), uint32_t(rng()), uint32_t(rng())};
      bp_cluster_header_entry_encode(&e, b.data());
      if (i % 4 == 0) b[rng() % 64] ^= uint8_t(1 << (rng() % 8));
    }
    ASSERT_EQ(fuzz_header_entry(b.data(), b.size()), 0);
  }
}

}  // namespace
