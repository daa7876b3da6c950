// The simple store gives back the space it no longer needs, as du sees it:
// a delete frees the blocks of neighbouring freed blocklets together,
// deleting every BLOB brings the store back to its empty size (the log
// shrinks too), and BP_STAT_DISK drops by what the disk got back; bytes of
// a store that never finished go at once in its own process and at the
// next open after it stopped, but never while another process may still
// log them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "tools/store/vd_store.h"
#include "tools/store/vd_store_test_util.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_store_options.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();
const uint64_t kBlock = 4096;  // the file system's block, or a multiple of it

#define VDT_OK(expr)                                                   \
  do {                                                                 \
    error_stack_t *vdt_e_ = (expr);                                    \
    EXPECT_EQ(vdt_e_, nullptr) << (vdt_e_ ? es_text(vdt_e_, 1) : ""); \
    es_free(vdt_e_);                                                   \
  } while (0)

int64_t disk_of(void *store) {
  int64_t value = -1;
  VDT_OK(vd_store_ops.admin->get_statistic(store, BP_STAT_DISK, &value));
  return value;
}

// Five BLOBs, the last three sharing blocklets with each other, deleted one
// by one through the admin table of one open store: the first (whose
// blocklets nothing else holds) gives back all its bytes but the two
// blocks it shares with its neighbours, each delete lowers BP_STAT_DISK
// by what du saw go, and at the end the store is as small as when it was
// empty, its log empty.
TEST(VdStoreSpace, DeletesGiveBackWhatTheyFree) {
  bp_scratch_dir dir;
  const std::string d = dir.path();
  ASSERT_EQ(vd_store_init(d.c_str(), nullptr), nullptr);
  const uint64_t empty = vdt_du(d);
  const std::string shared = vdt_random(150000, 2);
  const std::vector<std::string> data = {vdt_random(300000, 1), vdt_random(250000, 3), shared + vdt_random(90000, 4),
                                         vdt_random(60000, 5) + shared, shared};
  std::vector<std::string> tags;
  for (const std::string &x : data) {
    tags.emplace_back();
    ASSERT_EQ(vd_store_put(d.c_str(), x.data(), x.size(), &tags.back()), nullptr);
  }
  VDT_OK(vdt_with_store(d, [&](void *store) {
    for (size_t i = 0; i < tags.size(); ++i) {
      SCOPED_TRACE("delete " + std::to_string(i));
      const int64_t disk = disk_of(store);
      const uint64_t before = vdt_du(d);
      EXPECT_NEAR(static_cast<double>(disk), static_cast<double>(before), kBlock);
      VDT_OK(vdt_delete(store, tags[i]));
      const uint64_t after = vdt_du(d);
      const int64_t freed = disk - disk_of(store);
      EXPECT_NEAR(static_cast<double>(freed), static_cast<double>(before) - static_cast<double>(after), kBlock);
      if (i == 0) {
        EXPECT_GE(before - after, data[0].size() - 2 * kBlock);
      }
      for (size_t k = i + 1; k < tags.size(); ++k) EXPECT_EQ(vdt_read(store, tags[k]), data[k]);
    }
    return static_cast<error_stack_t *>(nullptr);
  }));
  EXPECT_LE(vdt_du(d), empty + kBlock);
  EXPECT_EQ(vdt_file_size(dir.file("packs/index")), 0u);
  // And the store goes on.
  std::string tag;
  ASSERT_EQ(vd_store_put(d.c_str(), data[1].data(), data[1].size(), &tag), nullptr);
  EXPECT_EQ(vdt_read_back(d, tag), data[1]);
}

// Opens the store and stores b through a stream up to its cut, where it
// stays; 0 when it got there (no test macros: children call it).
int cut_without_finish(const std::string &d, const std::string &b, void **store, void **stream) {
  void *session = nullptr;
  bp_stream_filter_options_t filter = {1, nullptr, 0};
  bp_store_options_t options = {};
  options.reference_count = 1;
  uint8_t tag[64];
  if (vd_store_ops.open(nullptr, d.c_str(), BP_OPEN_RECOVER_BACKGROUND, store) != nullptr ||
      vd_store_ops.session_start(*store, &session) != nullptr ||
      vd_store_ops.streams->store_create(session, &filter, &options, stream) != nullptr ||
      vd_store_ops.streams->store_write(*stream, b.data(), b.size()) != nullptr ||
      vd_store_ops.streams->store_get_tag(*stream, tag) != nullptr)
    return 1;
  return 0;
}

// A store stream cut but never finished: dropped by its process (the host
// went away), its new blocklets' bytes are given back at once; left by a
// process that stopped, they lie after the pack's logged end. Either way
// the next open, alone, cuts the pack back to its logged end, and what was
// stored before and after reads back.
TEST(VdStoreSpace, BytesOfAStoreThatNeverFinishedGoBack) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped process" : "dropped stream");
    bp_scratch_dir dir;
    const std::string d = dir.path(), pack = dir.file("packs/pack-000000");
    ASSERT_EQ(vd_store_init(d.c_str(), nullptr), nullptr);
    const std::string a = vdt_random(200000, 6), b = vdt_random(400000, 7), c = vdt_random(100000, 8);
    std::string ta, tc;
    ASSERT_EQ(vd_store_put(d.c_str(), a.data(), a.size(), &ta), nullptr);
    const uint64_t logged = vdt_file_size(pack), used = vdt_du(pack);
    void *store = nullptr, *stream = nullptr;
    if (stopped) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) _exit(cut_without_finish(d, b, &store, &stream));
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_GE(vdt_file_size(pack), logged + b.size() - kBlock);
    } else {
      ASSERT_EQ(cut_without_finish(d, b, &store, &stream), 0);
      EXPECT_GE(vdt_du(pack), used + b.size() - kBlock);  // cut: the blocklets are in the pack
      vd_store_ops.streams->store_destroy(stream);
      EXPECT_LE(vdt_du(pack), used + kBlock);
      ASSERT_EQ(vd_store_ops.close(nullptr, store, true), nullptr);
    }
    EXPECT_EQ(vdt_read_back(d, ta), a);
    EXPECT_EQ(vdt_file_size(pack), logged);
    ASSERT_EQ(vd_store_put(d.c_str(), c.data(), c.size(), &tc), nullptr);
    EXPECT_EQ(vdt_read_back(d, tc), c);
    EXPECT_EQ(vdt_read_back(d, ta), a);
  }
}

// While another process has cut a store it has not finished, an open here
// is not alone: the other's unlogged bytes stay, and its finish afterwards
// stores a BLOB that reads back.
TEST(VdStoreSpace, AnotherProcesssUnloggedBytesStay) {
  bp_scratch_dir dir;
  const std::string d = dir.path(), pack = dir.file("packs/pack-000000");
  ASSERT_EQ(vd_store_init(d.c_str(), nullptr), nullptr);
  const std::string b = vdt_random(300000, 12);
  int cut[2], go[2], tag_pipe[2];
  ASSERT_EQ(pipe(cut), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(tag_pipe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void *store = nullptr, *stream = nullptr;
    char byte = 0;
    uint8_t tag[64];
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    if (cut_without_finish(d, b, &store, &stream) != 0 || write(cut[1], "c", 1) != 1 || read(go[0], &byte, 1) != 1 ||
        vd_store_ops.streams->store_finish(stream, tag, &stats) != nullptr ||
        write(tag_pipe[1], tag, 16) != 16)
      _exit(1);
    vd_store_ops.streams->store_destroy(stream);
    _exit(vd_store_ops.close(nullptr, store, true) == nullptr ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(read(cut[0], &byte, 1), 1);
  const uint64_t unlogged = vdt_file_size(pack);
  EXPECT_GE(unlogged, b.size() - 32768);
  EXPECT_EQ(vdt_read_back(d, "00112233445566778899aabbccddeeff"), "missing");  // an open, not alone
  EXPECT_EQ(vdt_file_size(pack), unlogged);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  uint8_t tag[16];
  ASSERT_EQ(read(tag_pipe[0], tag, 16), 16);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(vdt_read_back(d, parse_hex(tag, sizeof tag)), b);
  for (int fd : {cut[0], cut[1], go[0], go[1], tag_pipe[0], tag_pipe[1]}) close(fd);
}

}  // namespace
