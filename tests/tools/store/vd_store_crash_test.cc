// The simple store's crash promise under the fault-injecting file layer. A
// scenario of stores (new data, the same data again, data sharing
// blocklets), partial and whole deletes down to an empty store (whose log
// and packs are then cut) and a store after that runs in a child that
// fails, stops or loses power at every write, sync, rename and unlink it
// makes. Reopened here, the store holds exactly the BLOBs and reference
// counts of the model before or after the operation under way (so every
// finished BLOB, with its bytes, and nothing half-made), has no spool left
// behind, and takes new work.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/fault_file_test_util.h"
#include "tools/store/vd_store.h"
#include "tools/store/vd_store_test_util.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

enum op_kind { PUT, DELETE_ONE, DELETE_ALL };

struct op_t {
  op_kind kind;
  size_t data;  // which of the scenario's data
};

using state_t = std::map<std::string, uint32_t>;  // tag -> references

struct scenario_t {
  std::vector<std::string> data;  // 0 and 1 are in the base store
  std::vector<op_t> ops;
  std::vector<std::string> tags;  // of each data, from a run without faults
  std::vector<state_t> models;    // before op 0, after each op
  std::string base, work;
};

// The operation on an open store; error stacks as the store gives them.
error_stack_t *run_op(void *store, const scenario_t &s, const op_t &op, std::string *tag) {
  if (op.kind == PUT) return vdt_put(store, s.data[op.data], 1, static_cast<unsigned>(op.data), tag);
  const std::vector<uint8_t> t = parse_unhex(s.tags[op.data]);
  return vd_store_ops.admin->delete_blob(store, t.data(), static_cast<uint32_t>(t.size()),
                                         op.kind == DELETE_ONE ? 1u : static_cast<uint32_t>(BP_LOCAL_DELETE_ALL));
}

// In the child: every operation in turn, a byte down `done` after each one
// that returned; 10 at the first error.
int run_scenario(const scenario_t &s, int done) {
  void *store = nullptr;
  if (vd_store_ops.open(nullptr, s.work.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store) != nullptr) return 10;
  for (const op_t &op : s.ops) {
    std::string tag;
    error_stack_t *e = run_op(store, s, op, &tag);
    if (e != nullptr) {
      es_free(e);
      return 10;
    }
    if (write(done, "x", 1) != 1) return 11;
  }
  return vd_store_ops.close(nullptr, store, true) == nullptr ? FAULT_CHILD_FINISHED : 10;
}

void copy_base(const scenario_t &s) {
  std::filesystem::remove_all(s.work);
  std::filesystem::copy(s.base, s.work, std::filesystem::copy_options::recursive);
}

state_t listed(const std::string &dir) {
  std::vector<vd_store_blob_t> blobs;
  error_stack_t *e = vd_store_list(dir.c_str(), &blobs);
  EXPECT_EQ(e, nullptr) << (e != nullptr ? es_text(e, 1) : "");
  es_free(e);
  state_t state;
  for (const vd_store_blob_t &b : blobs) state[b.tag_hex] = b.references;
  return state;
}

// The scenario's data, its base store, and its models from the intent of
// each operation; the tags come from a run without faults, which must
// follow the models.
void build(scenario_t *s, const std::string &root) {
  const std::string p = vdt_random(200000, 1);
  s->data = {p, vdt_random(100000, 2), vdt_random(80000, 3), p.substr(0, 100000) + vdt_random(50000, 4),
             vdt_random(60000, 5)};
  s->ops = {{PUT, 2},        {PUT, 2},        {PUT, 3},        {DELETE_ALL, 1}, {DELETE_ONE, 2},
            {DELETE_ALL, 0}, {DELETE_ALL, 3}, {DELETE_ALL, 2}, {PUT, 4}};
  s->base = root + "/base";
  s->work = root + "/work";
  s->tags.assign(s->data.size(), "");
  ASSERT_EQ(vd_store_init(s->base.c_str(), nullptr), nullptr);
  for (size_t i : {0, 1}) ASSERT_EQ(vd_store_put(s->base.c_str(), s->data[i].data(), s->data[i].size(), &s->tags[i]), nullptr);
  state_t model = {{s->tags[0], 1}, {s->tags[1], 1}};
  s->models = {model};
  copy_base(*s);
  error_stack_t *e = vdt_with_store(s->work, [&](void *store) {
    for (const op_t &op : s->ops) {
      std::string tag;
      error_stack_t *oe = run_op(store, *s, op, &tag);
      if (oe != nullptr) return oe;
      if (op.kind == PUT) s->tags[op.data] = tag;
      const std::string &t = s->tags[op.data];
      if (op.kind == PUT) ++model[t];
      if (op.kind == DELETE_ONE) --model[t];
      if (op.kind == DELETE_ALL || model[t] == 0) model.erase(t);
      s->models.push_back(model);
      EXPECT_EQ(listed(s->work), model) << "after operation " << s->models.size() - 1;
    }
    return static_cast<error_stack_t *>(nullptr);
  });
  ASSERT_EQ(e, nullptr) << es_text(e, 1);
  EXPECT_TRUE(s->models.back().size() == 1 && s->models[s->models.size() - 2].empty());
}

// After a run that finished `done` operations (all of them when it
// finished): the store is one of the two models, its BLOBs read back, no
// spool is left, and it stores, reads and drops a new BLOB.
void check(const scenario_t &s, size_t done, bool finished, const std::string &what) {
  const state_t got = listed(s.work);
  const bool before = got == s.models[done], after = done + 1 < s.models.size() && got == s.models[done + 1];
  EXPECT_TRUE(before || after) << what << ": " << got.size() << " BLOBs after " << done << " operations";
  if (finished) {
    EXPECT_TRUE(before && done + 1 == s.models.size()) << what;
  }
  std::map<std::string, const std::string *> bytes;
  for (size_t i = 0; i < s.data.size(); ++i) bytes[s.tags[i]] = &s.data[i];
  const std::string fresh = vdt_random(70000, 99);
  error_stack_t *e = vdt_with_store(s.work, [&](void *store) {
    for (const auto &b : got) EXPECT_TRUE(vdt_read(store, b.first) == *bytes.at(b.first)) << what << ": " << b.first;
    std::string tag;
    error_stack_t *pe = vdt_put(store, fresh, 1, 99, &tag);
    if (pe == nullptr) {
      EXPECT_TRUE(vdt_read(store, tag) == fresh) << what;
      pe = vdt_delete(store, tag);
    }
    return pe;
  });
  EXPECT_EQ(e, nullptr) << what << ": " << (e != nullptr ? es_text(e, 1) : "");
  es_free(e);
  std::vector<std::string> spools;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(s.work + "/tmp", ec))
    spools.push_back(entry.path().filename().string());
  EXPECT_TRUE(spools.empty()) << what << ": " << spools.front();
}

// What a pipe holds now.
size_t drain(int fd) {
  size_t n = 0;
  char buffer[64];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) n += static_cast<size_t>(got);
  return n;
}

TEST(VdStoreCrash, EveryFaultLeavesTheOldOrTheNewStore) {
  bp_scratch_dir dir;
  scenario_t s;
  build(&s, dir.path());
  if (HasFatalFailure() || HasFailure()) return;
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  ASSERT_EQ(fcntl(done[0], F_SETFL, O_NONBLOCK), 0);
  copy_base(s);
  const fault_counts counts = fault_count([&] { return run_scenario(s, done[1]); });
  EXPECT_EQ(drain(done[0]), s.ops.size());
  ASSERT_GT(counts.writes, 10u);
  ASSERT_GT(counts.syncs, 10u);
  ASSERT_GT(counts.renames, 3u);
  ASSERT_GT(counts.unlinks, 3u);
  RecordProperty("writes", static_cast<int>(counts.writes));
  RecordProperty("syncs", static_cast<int>(counts.syncs));
  RecordProperty("renames", static_cast<int>(counts.renames));
  RecordProperty("unlinks", static_cast<int>(counts.unlinks));
  const std::pair<fault_target, uint64_t> targets[] = {{FAULT_AT_WRITE, counts.writes},
                                                       {FAULT_AT_SYNC, counts.syncs},
                                                       {FAULT_AT_RENAME, counts.renames},
                                                       {FAULT_AT_UNLINK, counts.unlinks}};
  for (const auto &target : targets) {
    for (uint64_t n = 1; n <= target.second; ++n) {
      for (fault_mode mode : {FAULT_FAIL, FAULT_STOP, FAULT_POWER_LOSS}) {
        fault_plan plan;
        plan.mode = mode;
        plan.target = target.first;
        plan.n = n;
        plan.error = n % 2 ? EIO : ENOSPC;
        const std::string what = fault_plan_text(plan);
        copy_base(s);
        const int rc = fault_run_child(plan, [&] { return run_scenario(s, done[1]); });
        const size_t finished = drain(done[0]);
        ASSERT_LE(finished, s.ops.size()) << what;
        if (mode == FAULT_FAIL) {
          EXPECT_TRUE(rc == 10 || rc == FAULT_CHILD_FINISHED) << what << ": " << rc;
        } else {
          EXPECT_EQ(rc, FAULT_CHILD_STOPPED) << what;
        }
        check(s, finished, rc == FAULT_CHILD_FINISHED, what);
        if (HasFailure()) return;
      }
    }
  }
  close(done[0]);
  close(done[1]);
}

}  // namespace
