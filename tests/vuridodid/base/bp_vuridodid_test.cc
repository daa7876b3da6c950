// The Vuridodid frame: library start and stop (twice or without a start
// asserts; the reclaim hook asks the Vuridodid with the most mode-2 index
// cycles first and is gone after the stop), the registry (also from several
// threads at once), the object's paths and checks, the disk limit, the
// directory check, settings changes (saved, logged, applied; restart,
// create-time and tenure refusals; written for the next open) and memory use.
#include "vuridodid/lib/base/bp_vuridodid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/core/usebanks.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_verify_scrub.h"
#include "vuridodid/lib/base/bp_work_queue.h"
#include "vuridodid/support/bp_fake_engine.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// This does not initialise the Vuridodid library itself: the first test below expects its own
// bp_library_initialise to succeed, and that call asserts when the library is already running.
const bool kStarted = bp_test_start_library();

// Every message ends with "|", so a search for "Error updating settings.|" must match up to the
// end of a message.
std::string messages(const error_stack_t *e) {
  std::string text;
  for (uint64_t i = 0; i < es_count(e); ++i) text += std::string(es_message(e, i)) + "|";
  return text;
}

// What the runtime's memory layer does when memory runs short.
bool memory_layer_reclaims() {
  // Going through the handler, not calling the registry's hook directly, also shows that the
  // library start installed the hook and the stop removed it.
  return usebanks_reclaim_handler(MEM_EMERGENCY_RECLAIM, mem_root_bank(), 1, 1 + MEM_HEADER_SIZE);
}

TEST(BpLibrary, StartStopAndTheReclaimHook) {
  // Collects the asserts, so the test can provoke them, look at their text and go on.
  core_capture capture;
  bp_vuridodid_registry_t *registry = bp_vuridodid_registry();
  ASSERT_EQ(bp_library_initialise(), nullptr);
  EXPECT_TRUE(bp_vuridodid_registry_is_started(registry));
  // The returned stack is only freed; what matters is the assert checked next.
  es_free(bp_library_initialise());
  EXPECT_TRUE(capture.asserted("bp_library_initialise: Vuridodid library is already initialised."));

  bp_vuridodid_t *a = bp_vuridodid_create("/tmp/vd_a/");
  bp_vuridodid_t *b = bp_vuridodid_create("/tmp/vd_b/");
  bp_vuridodid_t *c = bp_vuridodid_create("/tmp/vd_c/");
  {
    // The block ends the engines' lives before the Vuridodids they were built on are destroyed.
    bp_fake_engine ea(a), eb(b), ec(c);
    // Pairs of mode and cycle count. Mode 2 decides first: b has 9 against 5 and 5, although its
    // mode 1 count is the lowest. Between a and c, equal at 5, mode 1 decides with 100 against 7.
    ea.cycles = {{2, 5}, {1, 100}};
    eb.cycles = {{2, 9}, {1, 0}};
    ec.cycles = {{2, 5}, {1, 7}};
    for (bp_fake_engine *e : {&ea, &eb, &ec}) e->roll = true;
    for (bp_vuridodid_t *v : {a, b, c}) bp_vuridodid_registry_add(registry, v);
    EXPECT_EQ(bp_vuridodid_registry_contains(registry, b), 1);

    EXPECT_TRUE(memory_layer_reclaims());
    EXPECT_EQ(eb.rolls_asked.load(), 1);  // the most mode-2 cycles
    EXPECT_EQ(ea.rolls_asked.load() + ec.rolls_asked.load(), 0);

    // When b declines, the hook goes on to the next candidate and stops at the first that agrees,
    // so a is asked and c is not.
    eb.roll = false;  // then mode 1 breaks the tie between a and c
    EXPECT_TRUE(memory_layer_reclaims());
    EXPECT_EQ(ea.rolls_asked.load(), 1);
    EXPECT_EQ(ec.rolls_asked.load(), 0);

    // With every engine declining, the answer depends on pending cluster I/O alone: false without
    // it, true as soon as c has some.
    ea.roll = false;
    ec.roll = false;
    EXPECT_FALSE(memory_layer_reclaims());
    ec.pending = true;  // pending cluster I/O will free memory
    EXPECT_TRUE(memory_layer_reclaims());

    bp_vuridodid_registry_remove(registry, a);
    EXPECT_EQ(bp_vuridodid_registry_contains(registry, a), 0);
    // The one assert so far is from the second initialise, so neither the reclaim calls nor a
    // proper removal added another.
    EXPECT_TRUE(capture.asserts().size() == 1) << capture.asserts().size();
    // Removing a Vuridodid that is no longer registered asserts.
    bp_vuridodid_registry_remove(registry, a);
    EXPECT_TRUE(capture.asserted("Vuridodid not found."));
    bp_vuridodid_registry_add(registry, nullptr);
    EXPECT_TRUE(capture.asserted("Vuridodid pointer is NULL."));
    // b and c leave the registry before their engines go out of scope and before they are
    // destroyed, so the registry keeps no pointer to a dead object.
    bp_vuridodid_registry_remove(registry, b);
    bp_vuridodid_registry_remove(registry, c);
  }
  for (bp_vuridodid_t *v : {a, b, c}) bp_vuridodid_destroy(v);

  bp_library_finalise();
  EXPECT_FALSE(bp_vuridodid_registry_is_started(registry));
  // Called directly on the stopped registry, the hook answers false.
  EXPECT_FALSE(bp_vuridodid_registry_reclaim_hook());
  EXPECT_FALSE(memory_layer_reclaims());  // the hook is gone
  // Drops the asserts collected so far, so the checks below can only match new ones.
  capture.clear();
  bp_library_finalise();
  EXPECT_TRUE(capture.asserted("bp_library_finalise: Vuridodid library is not initialised."));
  bp_vuridodid_registry_contains(registry, a);
  EXPECT_TRUE(capture.asserted("Vuridodid registry is not started."));

  // A stopped library starts again.
  ASSERT_EQ(bp_library_initialise(), nullptr);
  // Leaves the library stopped, as the test found it.
  bp_library_finalise();
}

// Uses a registry of its own, so the library need not be started. Four threads share it, but each
// adds and removes only its own eight objects.
TEST(BpVuridodidRegistry, ManyThreadsAtOnce) {
  bp_vuridodid_registry_t registry;
  bp_vuridodid_registry_init(&registry);
  ASSERT_EQ(bp_vuridodid_registry_start(&registry), nullptr);
  constexpr int kThreads = 4, kEach = 8;
  std::vector<bp_vuridodid_t *> all;
  for (int i = 0; i < kThreads * kEach; ++i)
    all.push_back(bp_vuridodid_create(("/tmp/vd_" + std::to_string(i) + "/").c_str()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; the rest is taken by reference
    // and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Thread t owns the indexes from t * 8 to t * 8 + 7, so thread 2 has 16 to 23. No other
        // thread touches them, which makes the count of exactly 1 certain despite the changes
        // going on around it.
        for (int i = 0; i < kEach; ++i) bp_vuridodid_registry_add(&registry, all[t * kEach + i]);
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(bp_vuridodid_registry_contains(&registry, all[t * kEach + i]), 1);
        EXPECT_FALSE(bp_vuridodid_registry_reclaim_hook());  // no engine: nothing to release
        for (int i = 0; i < kEach; ++i) bp_vuridodid_registry_remove(&registry, all[t * kEach + i]);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // Read after the joins, when no thread changes the array. The 4 * 50 * 8 = 1600 adds must all
  // have been matched by removes.
  EXPECT_EQ(array_count(registry.vuridodids), 0u);
  // The registry is stopped and finalised before the objects it pointed to are destroyed.
  bp_vuridodid_registry_stop(&registry);
  bp_vuridodid_registry_finalise(&registry);
  for (bp_vuridodid_t *v : all) bp_vuridodid_destroy(v);
}

TEST(BpVuridodid, PathsGettersAndChecks) {
  // The trailing slash matters: the paths below are this root with their own part added straight
  // after it.
  bp_vuridodid_t *v = bp_vuridodid_create("/srv/vd/");
  EXPECT_STREQ(rope_str(v->blobs_dir), "/srv/vd/blobs/");
  EXPECT_STREQ(rope_str(v->clusters_dir), "/srv/vd/clusters/");
  EXPECT_STREQ(rope_str(v->index_dir), "/srv/vd/index/");
  EXPECT_STREQ(bp_vuridodid_get_settings_file(v), "/srv/vd/admin/settings.dat");
  EXPECT_STREQ(rope_str(v->statistics_file), "/srv/vd/admin/statistics.dat");
  EXPECT_STREQ(rope_str(v->states_file), "/srv/vd/admin/states.dat");
  EXPECT_STREQ(rope_str(v->lock_file), "/srv/vd/admin/file_lock.txt");
  EXPECT_EQ(v->engine_unit, 0x100000u);
  EXPECT_NE(v->observe, nullptr);
  EXPECT_EQ(bp_vuridodid_get_states(v), nullptr);  // no engine yet
  // Without an engine the getters still give defined answers: null states, cache mode -1, zero
  // cycles and nothing reclaimed.
  EXPECT_EQ(bp_vuridodid_get_index_cache_mode(v), -1);
  EXPECT_EQ(bp_vuridodid_get_index_cycle_count(v, 2), 0u);
  EXPECT_FALSE(bp_vuridodid_reclaim(v));
  EXPECT_EQ(bp_vuridodid_get_tag_width(v), bp_settings_get_tag_width(v->settings));
  EXPECT_EQ(bp_vuridodid_get_setting(v, BP_SETTING_WORK_QUEUE_THREAD_COUNT), 1);
  // The rope must be empty on entry. The call fills it, so passing the same rope again below
  // asserts.
  rope_t *root = rope_create_str("");
  bp_vuridodid_get_root_dir(v, root);
  EXPECT_STREQ(rope_str(root), "/srv/vd/");

  core_capture capture;
  bp_vuridodid_get_root_dir(v, root);  // not empty
  EXPECT_TRUE(capture.asserted("Arg rope."));
  // This check does not accept the deep strength and asserts; the quick one is accepted but
  // asserts on a null object.
  bp_vuridodid_check(v, CHECK_DEEP);
  EXPECT_TRUE(capture.asserted("Unknown strength argument."));
  bp_vuridodid_check(nullptr, CHECK_QUICK);
  EXPECT_TRUE(capture.asserted("NULL!"));
  rope_destroy(root);
  bp_vuridodid_destroy(v);
}

// A MaxDisk of 0 means no limit. Otherwise usage must stay below it: 999 of 1000 passes, while
// exactly 1000 is already refused with code 10013.
TEST(BpVuridodid, DiskLimit) {
  bp_vuridodid_t *v = bp_vuridodid_create("/srv/vd/");
  // No fixture here, so the test makes the statistics that the disk usage is read from and frees
  // them itself.
  bp_statistics_create(&v->statistics);
  struct Case {
    int64_t max_disk, disk;
    int32_t code;
  } cases[] = {{0, 0, 0}, {0, 1000000000, 0}, {1000, 999, 0}, {1000, 1000, 10013}, {1000, 5000, 10013}};
  for (const Case &c : cases) {
    bp_settings_set(v->settings, BP_SETTING_MAX_DISK, c.max_disk);
    bp_statistics_set(v->statistics, nullptr, BP_STAT_DISK, c.disk);
    error_stack_t *e = bp_vuridodid_check_disk_limit(v);
    EXPECT_EQ(es_code_or_zero(e), c.code) << c.max_disk << " " << c.disk;
    // Picks the row where usage equals the limit; the null test keeps es_message from being called
    // without an error.
    if (c.disk == 1000 && e != nullptr) {  // stacks keep line breaks as spaces
      EXPECT_STREQ(es_message(e, 0),
                   "Vuridodid disk usage limit exceeded: Current usage = 1000 bytes, MaxDisk = 1000 bytes.");
    }
    es_free(e);
  }
  bp_statistics_destroy(v->statistics);
  v->statistics = nullptr;
  bp_vuridodid_destroy(v);
}

// Code 4 is for the form of the path: relative, empty, or without a trailing slash even though the
// directory exists. A well-formed path gives 10003 if it is missing and 10007 if the critical
// files are not there.
TEST(BpVuridodid, CheckDirectory) {
  bp_scratch_dir dir;
  std::string bare = dir.file("bare/"), store = dir.file("store/");
  std::filesystem::create_directories(bare);
  // An admin directory inside is enough for the check to pass, even an empty one.
  std::filesystem::create_directories(store + "admin");
  std::filesystem::create_directories(dir.file("plain"));
  struct Case {
    std::string path;
    int32_t code;
  } cases[] = {{"relative/path/", 4},     {"", 4},    {dir.file("missing/"), 10003},
               {bare, 10007},            {store, 0}, {dir.file("store"), 4}};
  for (const Case &c : cases) {
    error_stack_t *e = bp_vuridodid_check_directory(c.path.c_str());
    EXPECT_EQ(es_code_or_zero(e), c.code) << c.path << " " << messages(e);
    es_free(e);
  }
  error_stack_t *e = bp_vuridodid_check_directory(bare.c_str());
  EXPECT_EQ(messages(e), "Critical files were not found in \"" + bare + "\".|");
  es_free(e);
  e = bp_vuridodid_check_directory("relative/");
  // Searches for the text, since the message may continue or have others beside it.
  EXPECT_NE(messages(e).find("The string \"relative/\" is not a syntactically valid directory specification."),
            std::string::npos);
  es_free(e);
}

// A Vuridodid in a scratch directory, opened by the fake engine with a work
// queue and a verify scrub, as the local engine's open leaves it.
class SettingsChange : public ::testing::Test {
 protected:
  // The admin directory must exist first, because settings are saved to admin/settings.dat. The
  // queue is created before the scrub, which puts its jobs there.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("admin"));
    v_ = bp_vuridodid_create((dir_.path() + "/").c_str());
    bp_statistics_create(&v_->statistics);
    engine_ = new bp_fake_engine(v_);
    // An hour's interval keeps a second scrub round from starting within a test.
    bp_settings_set(v_->settings, BP_SETTING_SCRUB_INTERVAL, 3600);
    ASSERT_EQ(bp_work_queue_create(v_->settings, v_->statistics, log_.log(), &v_->work_queue), nullptr);
    ASSERT_EQ(bp_verify_scrub_create(v_, log_.log(), &v_->verify_scrub), nullptr);
  }
  // The scrub goes first because it uses the queue and the engine; the queue goes before the
  // engine that its jobs work on.
  void TearDown() override {
    bp_verify_scrub_destroy(v_->verify_scrub);
    bp_work_queue_destroy(v_->work_queue);
    v_->verify_scrub = nullptr;
    v_->work_queue = nullptr;
    delete engine_;
    bp_statistics_destroy(v_->statistics);
    v_->statistics = nullptr;
    bp_vuridodid_destroy(v_);
  }
  // The caller frees the array; one test passes the same array to two calls.
  array_t *list(std::initializer_list<bp_setting_value_t> values) {
    array_t *a = array_new(sizeof(bp_setting_value_t));
    for (const bp_setting_value_t &value : values) array_append(a, &value);
    return a;
  }
  // Returns null on success, otherwise a stack that the caller must free. The array is freed here
  // in both cases.
  error_stack_t *update(std::initializer_list<bp_setting_value_t> values) {
    array_t *a = list(values);
    error_stack_t *e = bp_vuridodid_update_settings(v_, a, log_.log());
    array_free(a);
    return e;
  }
  // Loads the file into a fresh object, so tests compare what reached the disk and not the values
  // held in v_. The caller destroys the result.
  bp_settings_t *saved() {
    bp_settings_t *s = bp_settings_create();
    int upgraded = 0;
    error_stack_t *e = bp_settings_load(nullptr, nullptr, s, bp_vuridodid_get_settings_file(v_), &upgraded);
    EXPECT_EQ(e, nullptr) << messages(e);
    es_free(e);
    return s;
  }

  bp_scratch_dir dir_;
  bp_level_log log_;
  bp_vuridodid_t *v_ = nullptr;
  bp_fake_engine *engine_ = nullptr;
};

TEST_F(SettingsChange, RunTimeChangeIsSavedLoggedAndApplied) {
  // Two settings in one call, to show that both are saved and take effect while the queue and the
  // scrub keep running.
  ASSERT_EQ(update({{BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 50}, {BP_SETTING_SCRUB_TYPES, 2}}), nullptr);
  EXPECT_EQ(bp_vuridodid_get_setting(v_, BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT), 50);
  bp_settings_t *s = saved();
  EXPECT_EQ(bp_settings_get(s, BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT), 50);
  EXPECT_EQ(bp_settings_get(s, BP_SETTING_SCRUB_TYPES), 2);
  bp_settings_destroy(s);
  EXPECT_TRUE(log_.has("WorkQueueThrottlePercent has changed from 1 to 50.", LOG_LEVEL_NOTICE)) << log_.all();
  EXPECT_TRUE(log_.has("ScrubTypes has changed from", LOG_LEVEL_NOTICE));
  // The running queue itself has the new value; it was not created again.
  EXPECT_EQ(v_->work_queue->throttle_percent, 50u);
  EXPECT_TRUE(log_.has("Work queue is throttled at 50% (previously was 1%).", LOG_LEVEL_INFORMATION));
  EXPECT_TRUE(log_.has("Verify scrub type \"BLOBsFast\" has been enabled."));
  EXPECT_TRUE(engine_->wait_for(engine_->jobs_created[1], 1, 5));  // the scrub woke
  // Two settings changed, yet each of these ran once: they belong to the update as a whole and not
  // to each setting.
  EXPECT_EQ(engine_->cache_resizes.load(), 1);
  EXPECT_EQ(engine_->header_log_checks.load(), 1);
}

TEST_F(SettingsChange, RefusedChanges) {
  // Known starting values for the tenure rows. Raising 1000 by only 1 is refused just like
  // doubling it.
  bp_settings_set(v_->settings, BP_SETTING_BLOB_TENURE_THRESHOLD, 1000);
  bp_settings_set(v_->settings, BP_SETTING_BLOCKLET_TENURE_THRESHOLD, 1000);
  struct Case {
    bp_setting_value_t change;
    int32_t code;
    std::string message;
  } cases[] = {
      {{BP_SETTING_WORK_QUEUE_THREAD_COUNT, 2}, 7, "WorkQueueThreadCount can only be changed locally."},
      {{BP_SETTING_BLOB_TENURE_THRESHOLD, 2000}, 9, "BLOB tenure threshold cannot be increased (from 1000 to 2000)."},
      {{BP_SETTING_BLOCKLET_TENURE_THRESHOLD, 1001}, 9,
       "Blocklet tenure threshold cannot be increased (from 1000 to 1001)."},
      {{BP_SETTING_HASH_FUNCTION, 1}, 9, "Create-time settings are fixed and cannot be modified: HashFunction"},
      {{BP_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 101}, 9, "The settings provided are invalid."},
  };
  // Each change is tried alone, so one refusal cannot hide another.
  for (const Case &c : cases) {
    error_stack_t *e = update({c.change});
    EXPECT_EQ(es_code_or_zero(e), c.code) << c.change.id << " " << messages(e);
    EXPECT_NE(messages(e).find(c.message), std::string::npos) << messages(e);
    // Every refusal also carries this general message beside the specific one.
    EXPECT_NE(messages(e).find("Error updating settings.|"), std::string::npos);
    es_free(e);
  }
  // A refusal must come before the save and before anything is applied: no settings file, the old
  // throttle, the old thread count.
  EXPECT_FALSE(std::filesystem::exists(bp_vuridodid_get_settings_file(v_)));  // nothing saved
  EXPECT_EQ(v_->work_queue->throttle_percent, 1u);
  EXPECT_EQ(bp_vuridodid_get_setting(v_, BP_SETTING_WORK_QUEUE_THREAD_COUNT), 1);
}

TEST_F(SettingsChange, WrittenForTheNextOpen) {
  // The thread count is refused as a run-time update but accepted here, since it takes effect at
  // the next open: the file gets 3 and the open object keeps 1.
  array_t *a = list({{BP_SETTING_CLUSTER_FAT_BLOCKLET_PERCENT, 50}, {BP_SETTING_WORK_QUEUE_THREAD_COUNT, 3}});
  ASSERT_EQ(bp_vuridodid_write_settings_checked(v_, a, log_.log()), nullptr);
  // Changing the fat blocklet percentage leaves this marker in the engine's states, together with
  // the notice checked below.
  EXPECT_EQ(engine_->get_state(BP_STATES_CLUSTER_TABLE_VERIFY), 0x287456AAu);
  EXPECT_TRUE(log_.has("Setting ClusterFatBlockletPercent_ has changed. An automatic cluster table verify has "
                       "been triggered.",
                       LOG_LEVEL_NOTICE));
  bp_settings_t *s = saved();
  EXPECT_EQ(bp_settings_get(s, BP_SETTING_WORK_QUEUE_THREAD_COUNT), 3);
  bp_settings_destroy(s);
  EXPECT_EQ(bp_vuridodid_get_setting(v_, BP_SETTING_WORK_QUEUE_THREAD_COUNT), 1);  // current stays

  core_capture capture;
  // The last argument false asks to skip the validation, which asserts. The returned stack is
  // freed without a look.
  es_free(bp_vuridodid_write_settings(v_, a, log_.log(), false));
  EXPECT_TRUE(capture.asserted("Attempting to skip settings validation checks in non-debug build."));
  array_free(a);
}

// Both changes are accepted, as the null results show, and leave only a warning in the log.
TEST_F(SettingsChange, CompressionNotices) {
  engine_->set_state(BP_STATES_INITIAL_COMPRESSION_FUNCTION, 0);
  bp_settings_t *proposed = bp_settings_create();
  // Starting from a copy of the current settings makes compression the only difference between the
  // two sets.
  bp_settings_copy(v_->settings, proposed);
  bp_settings_set(proposed, BP_SETTING_COMPRESSION_FUNCTION, 7);
  // Set explicitly, so the test does not depend on the default compression function.
  bp_settings_set(v_->settings, BP_SETTING_COMPRESSION_FUNCTION, 0);
  EXPECT_EQ(bp_vuridodid_check_settings_change(v_, log_.log(), proposed), nullptr);
  EXPECT_TRUE(log_.has("Turning on compression in a repository created with compression", LOG_LEVEL_WARNING));
  engine_->set_state(BP_STATES_INITIAL_COMPRESSION_FUNCTION, 7);
  // The current function is still 0, the same as the proposed one, so this warning comes from the
  // initial function 7 in the states and not from a change to the current setting.
  bp_settings_set(proposed, BP_SETTING_COMPRESSION_FUNCTION, 0);
  EXPECT_EQ(bp_vuridodid_check_settings_change(v_, log_.log(), proposed), nullptr);
  EXPECT_TRUE(log_.has("Turning off compression in a repository created with compression", LOG_LEVEL_WARNING));
  bp_settings_destroy(proposed);
}

TEST(BpVuridodid, MemoryUsage) {
  bp_vuridodid_t *v = bp_vuridodid_create("/srv/vd/");
  auto set = [&](uint32_t id, int64_t value) { bp_settings_set(v->settings, id, value); };
  set(BP_SETTING_STORE_BUFFER_SIZE, 100);
  set(BP_SETTING_RETRIEVE_BUFFER_SIZE, 300);
  set(BP_SETTING_DELETE_BUFFER_SIZE, 200);
  set(BP_SETTING_BLOCKLET_BUFFER_SIZE, 10);
  set(BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE, 250);
  set(BP_SETTING_CLUSTER_HEADER_CACHE_SIZE, 1);
  set(BP_SETTING_CLUSTER_BODY_CACHE_SIZE, 2);
  set(BP_SETTING_CLUSTER_QUEUE_SIZE, 4);
  bp_memory_report_t record;
  // The largest of the store, retrieve and delete buffers plus the blocklet buffer is 300 + 10 =
  // 310, which is more than the retrieve stream's 250.
  EXPECT_EQ(bp_vuridodid_memory_usage(v, &record), 310u);
  // The 7 is the header cache, body cache and cluster queue together: 1 + 2 + 4. With no engine,
  // there is no index part.
  EXPECT_EQ(record.word[BP_MEMORY_REPORT_TOTAL], v->memory_base + 310 + 7);
  {
    bp_fake_engine engine(v);  // its index reports 1000 bytes
    set(BP_SETTING_RETRIEVE_STREAM_BUFFER_SIZE, 400);
    // Now the stream buffer is larger than 310 and counts alone, without the blocklet buffer. The
    // total also gains the 1000 bytes of the index.
    EXPECT_EQ(bp_vuridodid_memory_usage(v, &record), 400u);
    EXPECT_EQ(record.word[BP_MEMORY_REPORT_TOTAL], v->memory_base + 1000 + 400 + 7);
    EXPECT_EQ(record.word[5], 5u);  // the cluster cache filled its part
  }
  bp_vuridodid_destroy(v);
}

}  // namespace
