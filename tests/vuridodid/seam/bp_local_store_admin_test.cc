// The store seam's admin operations on every back end: create and open,
// deletes of some or all references (a std::map of tags as the model of
// what the walk must list), what a delete frees, the walk stopped early,
// statistics, compact, verify and flush on a healthy store, and run-time
// settings.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/seam/seam_backends.h"

namespace {

const bool kStarted = bp_test_start_library();

class SeamAdmin : public ::testing::TestWithParam<seam_backend_t> {
 protected:
  const bp_local_admin_ops_t *admin() const { return GetParam().ops->admin; }
};

struct listed_t {
  uint64_t length;
  uint32_t references;
};

// What the walk lists, by tag.
std::map<std::vector<uint8_t>, listed_t> walk(seam_store &s) {
  std::map<std::vector<uint8_t>, listed_t> out;
  auto add = [](void *arg, const bp_local_blob_info_t *b) {
    auto *m = static_cast<std::map<std::vector<uint8_t>, listed_t> *>(arg);
    EXPECT_TRUE(m->emplace(std::vector<uint8_t>(b->tag, b->tag + b->width), listed_t{b->length, b->reference_count})
                    .second);  // each BLOB once
    return true;
  };
  SEAM_OK(s.ops()->admin->iterate(s.store(), add, &out));
  return out;
}

int64_t statistic(seam_store &s, uint32_t id) {
  int64_t value = -1;
  SEAM_OK(s.ops()->admin->get_statistic(s.store(), id, &value));
  return value;
}

TEST_P(SeamAdmin, CreateAndOpen) {
  bp_scratch_dir dir;
  const std::string root = dir.file("store");
  void *store = nullptr;
  EXPECT_EQ(seam_code(GetParam().ops->open(GetParam().context, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store)),
            ES_CODE_VD_NOT_FOUND);
  bp_settings_t *settings = bp_settings_create();
  if (GetParam().test_settings != nullptr) GetParam().test_settings(settings);
  bp_settings_set(settings, BP_SETTING_BLOB_TAG, 2);
  SEAM_OK(admin()->create(GetParam().context, root.c_str(), settings));
  // A second create leaves the first store as it is.
  bp_settings_set(settings, BP_SETTING_BLOB_TAG, 1);
  EXPECT_EQ(seam_code(admin()->create(GetParam().context, root.c_str(), settings)), ES_CODE_LOCATION_EXISTS);
  SEAM_OK(GetParam().ops->open(GetParam().context, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store));
  ASSERT_NE(store, nullptr);
  GetParam().ops->get_settings(store, settings);
  EXPECT_EQ(bp_settings_get(settings, BP_SETTING_BLOB_TAG), 2);
  SEAM_OK(GetParam().ops->close(GetParam().context, store, true));
  bp_settings_destroy(settings);
}

// Deletes of some or all of a BLOB's references against a model of what
// it holds; refusals change nothing.
TEST_P(SeamAdmin, DeletesTakeReferences) {
  seam_store s(GetParam(), 1);
  SEAM_SKIP_UNLESS_OFFERED(GetParam(), SEAM_LACKS_DELETE,
                           admin()->delete_blob(s.store(), s.put("x").data(), s.tag_width(), 1));
  const struct {
    const char *name;
    uint32_t held, deleted;
    int code;
    uint32_t left;  // 0: gone
  } cases[] = {
      {"some", 5, 2, 0, 3},
      {"exactly all", 3, 3, 0, 0},
      {"all by name", 3, BP_LOCAL_DELETE_ALL, 0, 0},
      {"more than held", 1, 2, ES_CODE_INVALID_ARGUMENT, 1},
  };
  std::map<std::vector<uint8_t>, listed_t> model;
  uint32_t seed = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    const std::string data = seam_random(100000 + seed, seed);
    const std::vector<uint8_t> tag = s.put(data, 1 << 20, static_cast<int32_t>(c.held));
    EXPECT_EQ(seam_code(admin()->delete_blob(s.store(), tag.data(), s.tag_width(), c.deleted)), c.code);
    EXPECT_EQ(s.references(tag), c.left);
    bool found = false;
    const std::string back = s.read(tag, &found);
    EXPECT_EQ(found, c.left != 0);
    if (c.left != 0) {
      EXPECT_TRUE(back == data);
      model[tag] = {data.size(), c.left};
    } else {
      uint32_t refs = 0, values[4];
      uint64_t length = 0;
      EXPECT_EQ(seam_code(s.ops()->query_blob(s.store(), tag.data(), s.tag_width(), &refs, &length, values)),
                ES_CODE_BLOB_NOT_FOUND);
      EXPECT_EQ(seam_code(admin()->delete_blob(s.store(), tag.data(), s.tag_width(), BP_LOCAL_DELETE_ALL)),
                ES_CODE_BLOB_NOT_FOUND);
    }
  }
  std::vector<uint8_t> unknown(s.tag_width(), 0x33);
  EXPECT_EQ(seam_code(admin()->delete_blob(s.store(), unknown.data(), s.tag_width(), 1)), ES_CODE_BLOB_NOT_FOUND);
  const auto listed = walk(s);
  ASSERT_EQ(listed.size(), model.size());
  for (const auto &m : model) {
    ASSERT_EQ(listed.count(m.first), 1u);
    EXPECT_EQ(listed.at(m.first).length, m.second.length);
    EXPECT_EQ(listed.at(m.first).references, m.second.references);
  }
}

// Two BLOBs sharing their first half: deleting either (in both orders)
// leaves the other whole and, once compacted, less stored; deleting both
// leaves nothing stored.
TEST_P(SeamAdmin, DeletesFreeWhatNoOtherBlobReaches) {
  const std::string a = seam_random(400000, 1), b = a.substr(0, 200000) + seam_random(200000, 2);
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a first" : "b first");
    seam_store s(GetParam(), 1);
    const std::vector<uint8_t> ta = s.put(a), tb = s.put(b);
    SEAM_SKIP_UNLESS_OFFERED(GetParam(), SEAM_LACKS_DELETE,
                             admin()->delete_blob(s.store(), ta.data(), s.tag_width(), BP_LOCAL_DELETE_ALL),
                             admin()->compact(s.store(), nullptr));
    const int64_t both = statistic(s, BP_STAT_DATA_BYTES);
    EXPECT_GE(both, 400000);
    EXPECT_LT(both, 800000);  // the shared half is stored once
    const std::vector<uint8_t> &first = a_first ? ta : tb, &second = a_first ? tb : ta;
    SEAM_OK(admin()->delete_blob(s.store(), first.data(), s.tag_width(), BP_LOCAL_DELETE_ALL));
    SEAM_OK(admin()->compact(s.store(), nullptr));
    EXPECT_TRUE(s.read(second) == (a_first ? b : a));
    const int64_t one = statistic(s, BP_STAT_DATA_BYTES);
    EXPECT_LT(one, both);
    EXPECT_GE(one, 400000);
    SEAM_OK(admin()->delete_blob(s.store(), second.data(), s.tag_width(), BP_LOCAL_DELETE_ALL));
    uint64_t reclaimed = 1;
    SEAM_OK(admin()->compact(s.store(), &reclaimed));
    EXPECT_EQ(statistic(s, BP_STAT_DATA_BYTES), 0);
    EXPECT_EQ(statistic(s, BP_STAT_DATA_BLOCKLETS), 0);
    EXPECT_TRUE(walk(s).empty());
  }
}

// The walk lists every BLOB once with what query_blob says; stopped early
// it calls no more, and the store goes on.
TEST_P(SeamAdmin, WalkListsEveryBlobAndStops) {
  seam_store s(GetParam(), 1);
  EXPECT_TRUE(walk(s).empty());
  std::map<std::vector<uint8_t>, listed_t> model;
  for (uint32_t i = 0; i < 6; ++i) {
    const std::string data = seam_random(i * 30011, 20 + i);
    model[s.put(data, 1 << 20, static_cast<int32_t>(1 + i % 3))] = {data.size(), 1 + i % 3};
  }
  const auto listed = walk(s);
  ASSERT_EQ(listed.size(), model.size());
  for (const auto &m : model) {
    ASSERT_EQ(listed.count(m.first), 1u);
    EXPECT_EQ(listed.at(m.first).length, m.second.length);
    EXPECT_EQ(listed.at(m.first).references, s.references(m.first));
  }
  for (int stop_after : {1, 3}) {
    struct counter_t {
      int calls, stop_after;
    } counter = {0, stop_after};
    auto stop = [](void *arg, const bp_local_blob_info_t *) {
      auto *c = static_cast<counter_t *>(arg);
      return ++c->calls < c->stop_after;
    };
    SEAM_OK(admin()->iterate(s.store(), stop, &counter));
    EXPECT_EQ(counter.calls, stop_after);
  }
  EXPECT_TRUE(s.read(model.begin()->first).size() == model.begin()->second.length);
  EXPECT_EQ(walk(s).size(), model.size());
}

// Ids from 482 up are refused; the blocklet statistics follow a store.
TEST_P(SeamAdmin, Statistics) {
  seam_store s(GetParam(), 1);
  int64_t value = 0;
  EXPECT_EQ(seam_code(admin()->get_statistic(s.store(), BP_STAT_COUNT, &value)), ES_CODE_INVALID_ARGUMENT);
  const int64_t bytes = statistic(s, BP_STAT_DATA_BYTES), blocklets = statistic(s, BP_STAT_DATA_BLOCKLETS);
  s.put(seam_random(300000, 30));
  EXPECT_GE(statistic(s, BP_STAT_DATA_BYTES) - bytes, 300000);
  EXPECT_GT(statistic(s, BP_STAT_DATA_BLOCKLETS), blocklets);
  EXPECT_GE(statistic(s, BP_STAT_DISK), 300000);
}

// Compact, verify and flush on a healthy store change no BLOB; masks out of
// range are refused.
TEST_P(SeamAdmin, CompactVerifyAndFlushKeepEveryBlob) {
  seam_store s(GetParam(), 1);
  std::map<std::vector<uint8_t>, std::string> model;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string data = seam_random(200000 + i, 40 + i);
    model[s.put(data)] = data;
  }
  const std::vector<uint8_t> gone = s.put(seam_random(100000, 50));
  uint64_t reclaimed = 0;
  const bool deleted = s.delete_all(gone);
  if (deleted) {
    SEAM_OK(admin()->compact(s.store(), &reclaimed));
  } else {
    EXPECT_EQ(seam_code(admin()->compact(s.store(), &reclaimed)), ES_CODE_NOT_SUPPORTED);
  }
  rope_t *text = rope_create_str(nullptr);
  for (uint32_t actions : {BP_LOCAL_VERIFY_DATA, BP_LOCAL_VERIFY_FULL}) {
    SCOPED_TRACE(actions);
    bp_local_verify_report_t report = {0, 0, 0, text};
    error_stack_t *e = admin()->verify(s.store(), actions, &report);
    if ((GetParam().lacks & SEAM_LACKS_VERIFY) != 0) {
      EXPECT_EQ(seam_code(e), ES_CODE_NOT_SUPPORTED);
      continue;
    }
    SEAM_OK(e);
    EXPECT_GT(report.checked, 0u);
    EXPECT_EQ(report.damaged, 0u);
    EXPECT_EQ(report.repaired, 0u);
  }
  rope_destroy(text);
  bp_local_verify_report_t report = {0, 0, 0, nullptr};
  // A back end without verify may answer 7 before it looks at the mask.
  const int code = seam_code(admin()->verify(s.store(), 0x8000, &report));
  EXPECT_TRUE(code == ES_CODE_INVALID_ARGUMENT ||
              ((GetParam().lacks & SEAM_LACKS_VERIFY) != 0 && code == ES_CODE_NOT_SUPPORTED))
      << code;
  // The online reference verify is not in this build: refused, and the
  // process goes on.
  EXPECT_EQ(seam_code(admin()->verify(s.store(), 16384 | BP_LOCAL_VERIFY_FULL, &report)), ES_CODE_NOT_SUPPORTED);
  SEAM_OK(admin()->flush(s.store(), BP_LOCAL_FLUSH_ALL));
  EXPECT_EQ(seam_code(admin()->flush(s.store(), 1024)), ES_CODE_INVALID_ARGUMENT);
  s.reopen(false);
  for (const auto &m : model) EXPECT_TRUE(s.read(m.first) == m.second);
  EXPECT_NE(s.exists(gone), deleted);
}

// Only live run-time settings change; the value is checked by its rule,
// reported at once and after a reopen; a refusal changes nothing.
TEST_P(SeamAdmin, RunTimeSettings) {
  seam_store s(GetParam(), 1);
  auto value = [&](uint32_t id) {
    bp_settings_t *settings = bp_settings_create();
    s.ops()->get_settings(s.store(), settings);
    const int64_t v = bp_settings_get(settings, id);
    bp_settings_destroy(settings);
    return v;
  };
  const int64_t tag_kind = value(BP_SETTING_BLOB_TAG), compression = value(BP_SETTING_COMPRESSION_FUNCTION);
  const struct {
    const char *name;
    uint32_t id;
    int64_t value;
    int code;
  } cases[] = {
      {"run-time", BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT, 8, 0},
      {"refused by its rule", BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT, -1, ES_CODE_SETTING_RANGE},
      {"create-time", BP_SETTING_BLOB_TAG, 2, ES_CODE_INVALID_ARGUMENT},
      {"restart", BP_SETTING_COMPRESSION_FUNCTION, 1, ES_CODE_INVALID_ARGUMENT},
      {"deprecated", 0, 1, ES_CODE_INVALID_ARGUMENT},
      {"past the last id", BP_SETTINGS_COUNT, 1, ES_CODE_INVALID_ARGUMENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seam_code(admin()->set_setting(s.store(), c.id, c.value)), c.code);
  }
  EXPECT_EQ(value(BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT), 8);
  EXPECT_EQ(value(BP_SETTING_BLOB_TAG), tag_kind);
  EXPECT_EQ(value(BP_SETTING_COMPRESSION_FUNCTION), compression);
  s.reopen();
  EXPECT_EQ(value(BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT), 8);
}

INSTANTIATE_TEST_SUITE_P(Backends, SeamAdmin, ::testing::ValuesIn(seam_backends()), seam_backend_name);

}  // namespace
