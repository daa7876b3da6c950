// Files through a local session over every back end of the store seam:
// the file store's read thread and the file retrieves' write and hash
// threads beside the caller (this runs under ASan and TSan), whole-BLOB
// tags checked, ranges cut at the BLOB's end and a longer destination
// truncated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/handle/bp_handle_retrieve.h"
#include "vuridodid/lib/handle/bp_handle_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/support/bp_store_file_call.h"
#include "vuridodid/seam/seam_backends.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Stores files in a new local store and reads them back, once for every pairing of a back end with
// BLOBTag 0 or 1. SetUp creates the store in a scratch directory, then opens a handle and a
// session on it; the test finds each BLOB again only by the tag its store call filled in. TearDown
// goes in reverse: session, handle, directory. The initialiser here runs during static
// initialisation, so the library is started before a test body runs.
const bool kStarted = bp_test_start_library();

class HandleFiles : public ::testing::TestWithParam<std::tuple<seam_backend_t, int64_t>> {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bp-handle-file-XXXXXX";
    dir = mkdtemp(tmpl);
    const seam_backend_t &backend = std::get<0>(GetParam());
    bp_settings_t *settings = bp_settings_create();
    if (backend.test_settings != nullptr) backend.test_settings(settings);
    // Set after the back end's own test settings, so that the tag kind under test wins over
    // whatever they chose.
    bp_settings_set(settings, BP_SETTING_BLOB_TAG, std::get<1>(GetParam()));
    error_stack_t *e = backend.ops->admin->create(backend.context, (dir + "/store").c_str(), settings);
    // Freed before the assertion, which returns from SetUp on failure and would leak the settings.
    bp_settings_destroy(settings);
    ASSERT_EQ(e, nullptr);
    ASSERT_EQ(bp_handle_open_local(backend.ops, backend.context, (dir + "/store").c_str(), 0, &handle), nullptr);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
  }
  void TearDown() override {
    es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) ADD_FAILURE() << dir;
  }
  std::string dir;
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
};

TEST_P(HandleFiles, StoreAndRetrieveFiles) {
  struct Case {
    size_t size;
    uint64_t offset, length;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {2500001, 0, 0}, {2500001, 1024, 700000}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "+" + std::to_string(c.offset));
    std::string in = dir + "/in" + std::to_string(n), out = dir + "/out" + std::to_string(n);
    ++n;
    std::vector<uint8_t> data(c.size);
    std::mt19937 rng(n);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    bp_write_bytes(in, data);
    // Length 0 means up to the end of the file. The last case ends at 1024 + 700000 = 701024 and
    // so wants 700000 bytes.
    uint64_t end = c.length == 0 ? c.size : c.offset + c.length;
    std::vector<uint8_t> want(data.begin() + static_cast<long>(c.offset), data.begin() + static_cast<long>(end));
    std::vector<uint8_t> tag;
    uint64_t stored = 0;
    error_stack_t *e = bp_test_store_file(session, in, c.offset, c.length, false, &tag, &stored);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    EXPECT_EQ(stored, want.size());
    bp_retrieve_file_t to;
    bp_retrieve_file_init(&to);
    to.path = out.c_str();
    e = retrieve_complete_file(session, nullptr, nullptr, tag.data(), static_cast<uint32_t>(tag.size()), &to, true,
                               nullptr);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    EXPECT_TRUE(bp_read_bytes(out) == want);
    // 77 bytes too many, none of them from the BLOB: in the last case 700077 bytes must shrink to
    // 700000, or the comparison below sees the leftover tail.
    bp_write_bytes(out, std::vector<uint8_t>(want.size() + 77, 0x5A));
    to.truncate = true;
    // Asks for 4096 bytes more than the BLOB holds; for the empty BLOB the whole range lies past
    // the end and must still succeed.
    e = bp_handle_retrieve_range_to_file(session, nullptr, nullptr, tag.data(), static_cast<uint32_t>(tag.size()),
                                         &to, 0, want.size() + 4096, nullptr);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
    EXPECT_TRUE(bp_read_bytes(out) == want);
  }
}

// BLOBTag 0: tags are the hash of the whole BLOB and get checked; 1: they
// are the hash of the blocklet hashes and are not.
INSTANTIATE_TEST_SUITE_P(Backends, HandleFiles,
                         ::testing::Combine(::testing::ValuesIn(seam_backends()), ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<seam_backend_t, int64_t>> &info) {
                           // gtest wants unique names of letters, digits and underscores, so the
                           // tag value is joined on with an underscore.
                           return std::string(std::get<0>(info.param).name) + "_tag" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
