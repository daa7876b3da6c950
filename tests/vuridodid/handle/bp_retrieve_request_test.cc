// Asynchronous requests on a local retrieve stream: once a read of the
// stream failed, every request queued after it answers that error without
// another read (a failed engine stream has nothing more to give, and a
// client may have many requests queued).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/lib/base/bp_stream_buffer.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_retrieve_request.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

// The simple store, but its retrieve reads fail from the read numbered
// fail_from on (counted from 1), as a damaged engine stream's do.
std::atomic<int> g_reads{0};
int g_fail_from = 0;

error_stack_t *failing_read_at(void *stream, uint64_t offset, void *buffer, uint64_t n, uint64_t *count) {
  const int k = ++g_reads;
  if (g_fail_from != 0 && k >= g_fail_from) {
    *count = 0;
    return es_new(17, "Invalid disk heap user data.");
  }
  return vd_store_ops.streams->retrieve_read_at(stream, offset, buffer, n, count);
}

const bp_local_stream_ops_t kStreams = [] {
  bp_local_stream_ops_t s = *vd_store_ops.streams;
  s.retrieve_read_at = failing_read_at;
  s.retrieve_peek = nullptr;
  return s;
}();
const bp_local_store_ops_t kOps = [] {
  bp_local_store_ops_t o = vd_store_ops;
  o.streams = &kStreams;
  return o;
}();

class RetrieveRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = dir.path() + "/store";
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set(settings, BP_SETTING_RETRIEVE_STREAM_REQUEST_LIMIT, 4);
    ASSERT_EQ(kOps.admin->create(nullptr, root.c_str(), settings), nullptr);
    bp_settings_destroy(settings);
    put(root, 40000);
    ASSERT_EQ(bp_handle_open_local(&kOps, nullptr, root.c_str(), 0, &handle), nullptr);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
  }
  void TearDown() override {
    es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
  }
  // A BLOB of n bytes through the store's own stream, before the handle
  // opens the store.
  void put(const std::string &root, size_t n) {
    void *store = nullptr, *local = nullptr, *stream = nullptr;
    ASSERT_EQ(kOps.open(nullptr, root.c_str(), BP_OPEN_RECOVER_FOREGROUND, &store), nullptr);
    ASSERT_EQ(kOps.session_start(store, &local), nullptr);
    bp_stream_filter_options_t filter;
    bp_stream_filter_options_init(&filter);
    bp_store_options_t options;
    bp_store_options_init(&options);
    ASSERT_EQ(kOps.streams->store_create(local, &filter, &options, &stream), nullptr);
    const std::string data(n, 'r');
    EXPECT_EQ(kOps.streams->store_write(stream, data.data(), data.size()), nullptr);
    bp_settings_t *settings = bp_settings_create();
    kOps.get_settings(store, settings);
    tag.resize(bp_settings_get_tag_width(settings));
    bp_settings_destroy(settings);
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    EXPECT_EQ(kOps.streams->store_finish(stream, tag.data(), &stats), nullptr);
    kOps.streams->store_destroy(stream);
    EXPECT_EQ(kOps.session_finish(store, local), nullptr);
    EXPECT_EQ(kOps.close(nullptr, store, true), nullptr);
  }
  std::vector<uint8_t> tag;
  bp_scratch_dir dir;
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
};

TEST_F(RetrieveRequests, AfterAFailedReadTheQueuedRequestsAnswerItsError) {
  const struct {
    const char *name;
    int fail_from;  // 0: no read fails
    int reads;      // reads the worker makes of the four requests
    int failed;     // requests answered with the error
  } cases[] = {{"no failure", 0, 4, 0}, {"the first fails", 1, 1, 4}, {"the third fails", 3, 3, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bp_handle_retrieve_stream_t *stream = nullptr;
    ASSERT_EQ(bp_handle_retrieve_stream_create(session, nullptr, tag.data(), static_cast<uint32_t>(tag.size()), 0,
                                               false, nullptr, &stream),
              nullptr);
    g_reads = 0;
    g_fail_from = c.fail_from;
    std::vector<bp_retrieve_stream_request_t *> rs;
    for (uint64_t i = 0; i < 4; ++i)
      rs.push_back(bp_retrieve_stream_request_create(bp_stream_buffer_alloc(1000), i * 1000, 1000));
    error_stack_t *e = bp_handle_retrieve_stream_async_request(stream, rs.data(), rs.size());
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    int failed = 0;
    for (size_t i = 0; i < rs.size(); ++i) {
      bp_retrieve_stream_request_t *r = nullptr;
      ASSERT_EQ(bp_handle_retrieve_stream_async_result(stream, 0xFFFFFFFFu, nullptr, &r), nullptr);
      if (r->error != nullptr) {
        ++failed;
        EXPECT_EQ(es_get_code(r->error), 17);
        EXPECT_EQ(r->result, 0u);
      } else {
        EXPECT_EQ(r->result, 1000u);
      }
      bp_stream_buffer_destroy(r->buffer, nullptr);
      bp_retrieve_stream_request_destroy(r);
    }
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(g_reads.load(), c.reads);
    es_free(bp_handle_retrieve_stream_destroy(stream, nullptr));
  }
  g_fail_from = 0;
}

}  // namespace
