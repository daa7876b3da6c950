// Observe objects: circular search by slot hint, cut texts, registrations,
// refresh through a link, serialisation of hostile bytes; progress reports
// with their log lines and observations.
#include "lib_quillon_c/io/rs_observe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/core/objtable.h"
#include "lib_quillon_c/io/rs_progress.h"

namespace {

// Exercises observe objects, which hold name and value records set directly or produced by
// registered callbacks, and the progress reporter that publishes through them. The fixture gives
// each test a fresh object in o_, and get() reads one value back as text. A counter_t serves as
// the callback's context, so the stored value tells how often the callback ran. A context has to
// be attached before anything can be registered for it. In the progress test keep_line collects
// the reporter's log lines in the global g_lines, which is cleared before each run.
struct counter_t {
  int calls = 0;
  error_stack_t *fail = nullptr;
};

// The count goes up before it is printed, so the first call yields "1". A failing call returns
// before that and leaves both count and value alone. The stack is handed over as it is, so whoever
// frees the returned error has freed c->fail too.
error_stack_t *count_value(void *context, char *value) {
  counter_t *c = static_cast<counter_t *>(context);
  if (c->fail) return c->fail;
  snprintf(value, OBSERVE_VALUE_SIZE, "%d", ++c->calls);
  return nullptr;
}

// A name that isn't found gives the text "Unavailable" instead of an error, so tests check absence
// by comparing the value.
std::string get(observe_t *o, const char *name, uint32_t hint = 0) {
  observation_t r;
  rs_observe_get(o, name, hint, &r);
  return r.value;
}

class ObserveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rs_observe_create(&o_), nullptr); }
  void TearDown() override { rs_observe_destroy(o_); }
  observe_t *o_ = nullptr;
};

TEST_F(ObserveTest, ValuesSearchCircularlyFromTheHint) {
  // With only three records present, indexes 0 to 2 hold "a", "b" and "c"; the hints below refer
  // to these slots.
  rs_observe_value(o_, "a", "1", 0);
  rs_observe_value(o_, "b", "2", 0);
  rs_observe_value(o_, "c", "3", 0);
  rs_observe_value(o_, "a", "10", 2);  // found at index 0 after wrapping round
  EXPECT_EQ(rs_observe_count(o_), 3u);
  EXPECT_EQ(get(o_, "a"), "10");
  EXPECT_EQ(get(o_, "c", 1), "3");
  EXPECT_EQ(get(o_, "zz"), "Unavailable");
  EXPECT_EQ(get(o_, "a", 3), "Unavailable");  // hint beyond the count: no search
  rs_observe_value(o_, "b", "20", 7);          // hint beyond the count: appended
  EXPECT_EQ(rs_observe_count(o_), 4u);
  rs_observe_value(o_, "A", "upper", 0);  // names compare with case when setting
  EXPECT_EQ(rs_observe_count(o_), 5u);

  // Name and value are cut to 80 and 127 characters when stored. The look-up passes the full 100
  // characters and must still find the record, so the name searched for has to be cut in the same
  // way.
  std::string long_name(100, 'n'), long_value(200, 'v');
  rs_observe_value(o_, long_name.c_str(), long_value.c_str(), 0);
  observation_t r;
  rs_observe_get(o_, long_name.c_str(), 0, &r);
  EXPECT_EQ(std::string(r.name), long_name.substr(0, 80));
  EXPECT_EQ(std::string(r.value), long_value.substr(0, 127));

  // Five records so far, the long one and these twenty make 26.
  for (int i = 0; i < 20; i++) rs_observe_value(o_, ("k" + std::to_string(i)).c_str(), "x", 0);
  EXPECT_EQ(rs_observe_count(o_), 26u);  // the array grew past its 16 records
  rs_observe_check(o_, CHECK_DEEP);

  EXPECT_EQ(rs_observe_remove(o_, "K3", 0), nullptr);  // removal ignores case
  EXPECT_EQ(get(o_, "k3"), "Unavailable");
  error_stack_t *e = rs_observe_remove(o_, "missing", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "rs_observe_remove: Description \"missing\" could not be found");
  es_free(e);
}

TEST_F(ObserveTest, RegistrationsRefreshAndDeregister) {
  counter_t one, two;
  error_stack_t *e = rs_observe(o_, count_value, &one, "Calls", 0);
  ASSERT_NE(e, nullptr);  // not attached yet
  es_free(e);
  // Attaching the same context again returns its existing number, so three calls leave two
  // contexts attached.
  EXPECT_EQ(rs_observe_attach(o_, &one), 1);
  EXPECT_EQ(rs_observe_attach(o_, &one), 1);
  EXPECT_EQ(rs_observe_attach(o_, &two), 2);
  EXPECT_EQ(mutex_variable_get(o_->attached), 2u);
  ASSERT_EQ(rs_observe(o_, count_value, &one, "Calls", 0), nullptr);
  EXPECT_EQ(get(o_, "Calls"), "1");  // called once when registered
  // Descriptions are compared without case here, so "calls" clashes with "Calls". The refused
  // registration must not call the callback either: "Other" below reads "2" from one call at
  // registration and one at the refresh.
  e = rs_observe(o_, count_value, &two, "calls", 1);  // same description, other context
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(es_message(e, 0)).find("already exists"), std::string::npos);
  es_free(e);
  ASSERT_EQ(rs_observe(o_, count_value, &two, "Other", 1), nullptr);
  ASSERT_EQ(rs_observe_refresh(o_), nullptr);
  EXPECT_EQ(get(o_, "Calls"), "2");
  EXPECT_EQ(get(o_, "Other"), "2");

  // The refresh passes on the callback's own stack, so freeing e also frees two.fail. The pointer
  // is reset afterwards so that no later call can return the freed stack.
  two.fail = es_new(-1, "observation failed");
  e = rs_observe_refresh(o_);
  EXPECT_EQ(e, two.fail);
  es_free(e);
  two.fail = nullptr;

  ASSERT_EQ(rs_observe_deregister(o_, &one, "CALLS", true, 0), nullptr);
  EXPECT_EQ(get(o_, "Calls"), "Unavailable");
  e = rs_observe_deregister(o_, &one, "Calls", false, 0);
  ASSERT_NE(e, nullptr);
  es_free(e);
  // The second release must not lower the count again: it goes from 2 to 1, with only the other
  // context left.
  rs_observe_release(o_, &one);
  rs_observe_release(o_, &one);  // unknown now: ignored
  EXPECT_EQ(mutex_variable_get(o_->attached), 1u);
  // Clearing drops the remaining context along with the records, so nothing has to be released
  // first.
  rs_observe_clear(o_);
  EXPECT_EQ(rs_observe_count(o_), 0u);
  EXPECT_EQ(mutex_variable_get(o_->attached), 0u);
}

TEST_F(ObserveTest, LinkedObjectsPullValuesOnRefresh) {
  observe_t *source = nullptr, *third = nullptr;
  ASSERT_EQ(rs_observe_create(&source), nullptr);
  ASSERT_EQ(rs_observe_create(&third), nullptr);
  counter_t c;
  rs_observe_attach(source, &c);
  ASSERT_EQ(rs_observe(source, count_value, &c, "Items", 0), nullptr);
  // The link goes from the observed object to its observer: o_ will pull from source. "Items" was
  // called once at registration and once more through the refresh of o_, hence "2".
  ASSERT_EQ(rs_observe_link(source, o_), nullptr);
  ASSERT_EQ(rs_observe_refresh(o_), nullptr);
  EXPECT_EQ(get(o_, "Observe Attached"), "Observe Attached");
  EXPECT_EQ(get(o_, "Items"), "2");  // the source was refreshed and copied
  error_stack_t *e = rs_observe_link(third, o_);  // only one link per object
  ASSERT_NE(e, nullptr);
  // The last message in the stack is the one added last, here the reason for the refusal.
  EXPECT_STREQ(es_message(e, es_count(e) - 1), "Observe objects may only be observed by one observer");
  es_free(e);
  // A refused link has to take back its attachment, so third must end with a count of 0.
  EXPECT_EQ(mutex_variable_get(third->attached), 0u);
  // o_ lives until TearDown, after source is destroyed, so the link is removed first. Its "Observe
  // Attached" record goes with it.
  ASSERT_EQ(rs_observe_unlink(source, o_), nullptr);
  EXPECT_EQ(get(o_, "Observe Attached"), "Unavailable");
  EXPECT_EQ(rs_observe_unlink(source, o_), nullptr);  // not linked: nothing to do
  rs_observe_destroy(third);
  rs_observe_destroy(source);
}

TEST_F(ObserveTest, SerialiseAndHostileBytes) {
  rs_observe_value(o_, "x", "1", 0);
  rs_observe_value(o_, "y", "2", 0);
  uint64_t length = 0;
  rope_t *rope = nullptr;
  ASSERT_EQ(rs_observe_serialise(o_, &length, &rope), nullptr);
  // Two records of 209 bytes each: 81 for a name of up to 80 characters with its terminator, 128
  // for a value of up to 127 with its own.
  EXPECT_EQ(length, 418u);
  observe_t *copy = nullptr;
  ASSERT_EQ(rs_observe_deserialise(length, rope_data(rope), &copy), nullptr);
  EXPECT_EQ(rs_observe_count(copy), 2u);
  EXPECT_EQ(get(copy, "y"), "2");
  rs_observe_destroy(copy);

  observe_t *bad = nullptr;
  // 419 is no multiple of the record size and one more than the rope holds. The call fails yet
  // still hands out an empty object, which the caller must destroy as well as free the error.
  error_stack_t *e = rs_observe_deserialise(419, rope_data(rope), &bad);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(es_message(e, 0), "Error de-serialising observation data.");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(rs_observe_count(bad), 0u);
  es_free(e);
  rs_observe_destroy(bad);

  // Each field is filled to its last byte, so reading must stop at the field's width: 80
  // characters for the name and 127 for the value.
  std::vector<unsigned char> junk(OBSERVE_RECORD_SIZE * 3, 'Z');  // no terminators
  observe_t *j = nullptr;
  ASSERT_EQ(rs_observe_deserialise(junk.size(), junk.data(), &j), nullptr);
  observation_t r;
  rs_observe_get(j, std::string(80, 'Z').c_str(), 0, &r);
  EXPECT_EQ(std::string(r.value), std::string(127, 'Z'));
  rs_observe_destroy(j);
  rope_destroy(rope);

  o_stream_t *stream = os_new();
  rope_t *text = rope_create_str("");
  os_att_rope(stream, text);
  rs_observe_print(o_, stream);
  // The text is only compared after a flush, because the stream may still hold it back. The stream
  // is then freed before the rope it writes to.
  os_flush(stream);
  EXPECT_STREQ(rope_str(text), "x = 1\ny = 2\n");
  os_free(stream);
  rope_destroy(text);
}

// The callback is registered with a null context, so the lines are passed to the test through this
// global.
std::vector<std::string> g_lines;
// Only notices from the progress code are kept, so lines of other modules or levels can't upset
// the exact counts below.
void keep_line(void *, uint32_t level, const char *, const char *, const char *file, const char *,
               int, const char *message) {
  if (level == LOG_LEVEL_NOTICE && std::string(file) == "lib_quillon_c/rs_progress")
    g_lines.push_back(message);
}

TEST_F(ObserveTest, ProgressReportsAndObservations) {
  log_t *log = log_new(nullptr, nullptr, nullptr);
  log_set_callback(log, keep_line, nullptr);
  g_lines.clear();
  rs_progress_t *p = rs_progress_create_printf(log, 1000, o_, "Copying %s", "blobs");
  EXPECT_EQ(get(o_, "Progress Description"), "Copying blobs");
  EXPECT_EQ(get(o_, "Total Items"), "1000");
  EXPECT_EQ(get(o_, "Percent Complete"), "0");
  rs_progress_start(p);
  p->next_report_us = 0;  // the next update may report at once
  rs_progress_update(p, 1000);
  rs_progress_update(p, 500);  // within the second: no line
  ASSERT_EQ(rs_observe_refresh(o_), nullptr);
  EXPECT_EQ(get(o_, "Percent Complete"), "99");  // all items are 99 % until finished
  rs_progress_finish(p, nullptr);
  // One line from the start, one from the first update and two from the finish. The last line's "0
  // seconds" relies on the run taking less than a second.
  ASSERT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[0], "Copying blobs...");
  EXPECT_EQ(g_lines[1], "Copying blobs (99% complete)");
  EXPECT_EQ(g_lines[2], "Copying blobs (100% complete)");
  EXPECT_EQ(g_lines[3], "Copying blobs completed after 0 seconds.");
  // Destroying the reporter must remove its observations and detach it from o_, which outlives it.
  rs_progress_destroy(p);
  EXPECT_EQ(get(o_, "Percent Complete"), "Unavailable");
  EXPECT_EQ(get(o_, "Progress Description"), "Unavailable");
  EXPECT_EQ(mutex_variable_get(o_->attached), 0u);

  g_lines.clear();
  // No observe object is given this time, so the reporter must work with the log alone.
  p = rs_progress_create(log, "Empty", 0, nullptr);
  rs_progress_start(p);
  p->next_report_us = 0;
  rs_progress_update(p, 5);  // total 0: stays 0 %, no line
  error_stack_t *failure = es_new(-1, "disk gone");
  rs_progress_finish(p, failure);
  // Finishing only reports the error; the stack stays with the caller, who frees it.
  es_free(failure);
  ASSERT_EQ(g_lines.size(), 2u);
  // rfind with position 0 can match only at the start of the line, so this tests a prefix; the
  // error's text follows it.
  EXPECT_EQ(g_lines[1].rfind("Empty failed after 0 seconds.", 0), 0u);
  EXPECT_NE(g_lines[1].find("disk gone"), std::string::npos);
  rs_progress_destroy(p);
  log_destroy(log);
}

}  // namespace
