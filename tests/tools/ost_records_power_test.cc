// The appliance's records of a deduplicated image under faults: holds,
// extents naming them, a hold and its drop (the store lets go of that
// BLOB), the image's completion; a fail, stop or power loss at every write,
// sync and rename in turn, names in the image's directory kept only when
// synced. After each: an extent never outlives the hold it names, a BLOB
// the store let go of is held by nothing, every answered extent and a
// completion stay, the held BLOBs are still in the store, a failure is
// never answered as success, and each record still checks: the metadata
// (one of its copies) reads, and a complete image opens for a read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib_quillon_c/support/fault_file_test_util.h"
#include "plugin/ost_xdr.h"
#include "tools/appliance/appliance.h"
#include "tools/appliance/ost_dedup_handlers.h"
#include "tools/appliance/ost_dispatch.h"
#include "tools/appliance/ost_image_handlers.h"
#include "tools/appliance/ost_record_files.h"
#include "tools/appliance/vd_backend.h"
#include "tools/appliance/vd_tag_refs.h"
#include "tools/store/vd_store.h"
#include "tests/vuridodid/support/bp_test_util.h"

namespace {

const uint64_t kLength = 100000;
const int kSteps = 5;

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(random());
  return s;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A simple store holding three BLOBs and an image open for writing.
struct world_t {
  bp_scratch_dir dir;
  appliance_opts opts;
  std::string root, tags[3], base;
  uint64_t handle = 0;

  world_t() {
    opts.store = dir.path();
    opts.listen = "127.0.0.250";
    mkdir((dir.path() + "/vd").c_str(), 0700);
    root = dir.path() + "/vd/shared";
    EXPECT_EQ(vd_store_init(root.c_str(), nullptr), nullptr);
    for (unsigned i = 0; i < 3; i++) {
      const std::string data = random_bytes(kLength, 50 + i);
      EXPECT_EQ(vd_store_put(root.c_str(), data.data(), data.size(), &tags[i]), nullptr);
    }
    opts.vd_backend_name = "simple";
    std::string why;
    opts.backend = vd_backend_create(opts, &why);
    EXPECT_NE(opts.backend, nullptr) << why;
    // The share's placeholder, which the extents grow.
    for (const char *d : {"/shares", "/shares/s", "/shares/s/L1"})
      mkdir((dir.path() + d).c_str(), 0755);
    { std::ofstream(dir.path() + "/shares/s/L1/x_20000101.img"); }
    ost_image_v3_rep rep = open(0);
    EXPECT_EQ(0, rep.status);
    handle = rep.handle;
    EXPECT_TRUE(ost_images_record_base(opts, handle, &base));
  }
  // Create (mode 0) or open (1 read, 2 write) of the image.
  ost_image_v3_rep open(int mode) {
    ost_image_def d = {};
    d.base_name = const_cast<char *>("x");
    d.date = const_cast<char *>("20000101");
    ost_image_v3_req req = {const_cast<char *>("L1"), d, mode == 0 ? 2 : mode, 0};
    ost_image_v3_rep rep = {};
    ost_call c = {&opts, nullptr, &req, &rep};
    EXPECT_EQ(0, mode == 0 ? ost_on_create_image_v3(&c) : ost_on_open_image_v3(&c));
    return rep;
  }
  ~world_t() {
    vd_tag_forget_reads(opts);
    std::string why;
    EXPECT_TRUE(vd_backend_destroy(opts.backend, &why)) << why;
  }

  int tag_call(int i, bool hold) {
    ost_zavo_tag_req req = {handle, const_cast<char *>(tags[i].c_str())};
    ost_status_reply rep = {};
    ost_call c = {&opts, nullptr, &req, &rep};
    (hold ? ost_on_zavo_hold_tag : ost_on_zavo_drop_tag)(&c);
    return rep.status;
  }
  int extent(int i, uint64_t offset) {
    ost_zavo_set_extent_req req = {};
    req.u64_a = handle;
    req.u64_b = offset;
    req.tag = const_cast<char *>(tags[i].c_str());
    req.values[1] = kLength;
    ost_status_reply rep = {};
    ost_call c = {&opts, nullptr, &req, &rep};
    ost_on_zavo_set_extent(&c);
    return rep.status;
  }
  int complete() {
    ost_close_image_req req = {handle, 1};
    ost_status_reply rep = {};
    ost_call c = {&opts, nullptr, &req, &rep};
    ost_on_close_image(&c);
    return rep.status;
  }

  // The first `steps` steps; 10 when a reply said failure.
  int scenario(int steps) {
    const std::vector<std::function<int()>> all = {
        [&] { return tag_call(0, true) | tag_call(1, true); },
        [&] { return extent(0, 0); },
        [&] { return extent(1, kLength); },
        [&] { return tag_call(2, true) | tag_call(2, false); },
        [&] { return complete(); },
    };
    for (int s = 0; s < steps; s++)
      if (all[s]() != 0) return 10;
    return FAULT_CHILD_FINISHED;
  }
};

uint64_t of(const fault_counts &c, fault_target target) {
  return target == FAULT_AT_WRITE ? c.writes : target == FAULT_AT_SYNC ? c.syncs : c.renames;
}

// What a store opened afresh has of the BLOB.
bool present(const world_t &w, int i) {
  appliance_opts o = w.opts;
  std::string why;
  o.backend = vd_backend_create(o, &why);
  EXPECT_NE(o.backend, nullptr) << why;
  const bool there = vd_tag_present(o, w.tags[i]) == 0;
  vd_tag_forget_reads(o);
  EXPECT_TRUE(vd_backend_destroy(o.backend, &why)) << why;
  return there;
}

TEST(RecordsPower, HoldsExtentsDropsAndCompletionSurviveEveryFault) {
  std::vector<fault_counts> done;
  for (int s = 0; s <= kSteps; s++) {
    world_t w;
    done.push_back(fault_count([&] { return w.scenario(s); }));
  }
  ASSERT_GE(done[kSteps].syncs, 5u);
  ASSERT_GE(done[kSteps].renames, 1u);
  int runs = 0;
  for (fault_target target : {FAULT_AT_WRITE, FAULT_AT_SYNC, FAULT_AT_RENAME}) {
    for (uint64_t n = 1; n <= of(done[kSteps], target); n++) {
      // Steps answered before the faulting call.
      int finished = 0;
      while (finished < kSteps && of(done[finished + 1], target) < n) finished++;
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        int answered = finished;
        world_t w;
        fault_plan p;
        p.mode = mode;
        p.target = target;
        p.n = n;
        p.durable_root = w.dir.path() + "/images";
        const int rc = fault_run_child(p, [&] { return w.scenario(kSteps); });
        const std::string what = fault_plan_text(p) + ", steps answered " + std::to_string(answered);
        runs++;
        ASSERT_GE(rc, 0) << what << ": the scenario died";
        // A failed call may still have its effect on disk; an ignored one
        // (the store's release after a drop) leaves the run finished.
        if (mode == FAULT_FAIL) {
          EXPECT_TRUE(rc == 10 || rc == FAULT_CHILD_FINISHED) << what;
          if (rc == FAULT_CHILD_FINISHED) answered = kSteps;
        } else {
          EXPECT_EQ(rc, FAULT_CHILD_STOPPED) << what;
        }

        const auto held = ost_dedup_parse_tags(read_file(w.base + ".tags"));
        const auto extents = ost_dedup_parse_extents(read_file(w.base + ".ext"));
        auto holds = [&](int i) {
          auto it = held.find(w.tags[i]);
          return it != held.end() && it->second > 0;
        };
        for (const auto &e : extents) {
          auto it = held.find(e.tag);
          EXPECT_TRUE(it != held.end() && it->second > 0) << what << ": extent of an unheld " << e.tag;
        }
        for (int i = 0; i < 2; i++) {
          bool recorded = false;
          for (const auto &e : extents) recorded |= e.tag == w.tags[i] && e.offset == i * kLength;
          if (answered >= 2 + i) {
            EXPECT_TRUE(recorded) << what << ": answered extent " << i << " lost";
          }
          EXPECT_TRUE(present(w, i)) << what << ": a held BLOB left the store";
        }
        if (!present(w, 2)) {
          EXPECT_FALSE(holds(2)) << what << ": a BLOB the store let go of is held";
        }
        std::string meta = read_file(w.base + ".meta"), body, why;
        if (!ost_record_unseal(meta, &body, &why)) {
          meta = read_file(w.base + ".meta.copy");
          EXPECT_TRUE(ost_record_unseal(meta, &body, &why)) << what << ": neither copy reads: " << why;
        }
        unsigned long flags = 0;
        const size_t at = meta.find("\nflags ");
        if (at != std::string::npos) flags = std::stoul(meta.substr(at + 7));
        const bool complete = (flags & 0x4) != 0;
        if (answered >= kSteps) {
          EXPECT_TRUE(complete) << what << ": an answered completion lost";
        }
        EXPECT_NE(meta.find("created "), std::string::npos) << what << ": the image's metadata torn";
        if (complete) {
          EXPECT_TRUE(holds(0) && holds(1)) << what << ": a complete image lost a hold";
          testing::internal::CaptureStderr();
          const ost_image_v3_rep read = w.open(1);
          const std::string said = testing::internal::GetCapturedStderr();
          EXPECT_EQ(0, read.status) << what << ": a complete image does not open to read\n" << said;
          EXPECT_EQ(said.find("ost-appliance: image"), std::string::npos)
              << what << ": a record lost its check\n" << said;
        }
      }
    }
  }
  EXPECT_GT(runs, 30);
}

}  // namespace
