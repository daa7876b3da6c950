// Data-mover reads of a deduplicated image come out of its BLOBs piece by
// piece: the pieces read the right bytes, the store's index log is
// replayed once for the BLOB and not once per piece (so a restore does not
// slow down as the store fills), and a BLOB released or dropped is never
// served from the read kept open for it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/appliance/appliance.h"
#include "tools/appliance/ost_dispatch.h"
#include "tools/appliance/vd_backend.h"
#include "tools/appliance/vd_tag_refs.h"
#include "tools/store/vd_store.h"
#include "tests/vuridodid/support/bp_test_util.h"
#include "vuridodid/lib/base/bp_local_store.h"

namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(random());
  return s;
}

struct fixture_t {
  bp_scratch_dir dir;
  appliance_opts opts;
  std::string root;
  fixture_t() {
    opts.store = dir.path();
    mkdir((dir.path() + "/vd").c_str(), 0700);
    root = dir.path() + "/vd/shared";
    EXPECT_EQ(vd_store_init(root.c_str(), nullptr), nullptr);
    opts.vd_backend_name = "simple";
    std::string why;
    opts.backend = vd_backend_create(opts, &why);
    EXPECT_NE(opts.backend, nullptr) << why;
  }
  ~fixture_t() {
    vd_tag_forget_reads(opts);
    std::string why;
    EXPECT_TRUE(vd_backend_destroy(opts.backend, &why)) << why;
  }
  std::string put(const std::string &data) {
    std::string tag;
    EXPECT_EQ(vd_store_put(root.c_str(), data.data(), data.size(), &tag), nullptr);
    return tag;
  }
  // Every reference of the BLOB deleted through a store object of its own.
  void drop(const std::string &tag_hex) {
    std::vector<uint8_t> tag;
    for (size_t i = 0; i + 1 < tag_hex.size(); i += 2)
      tag.push_back(static_cast<uint8_t>(std::stoul(tag_hex.substr(i, 2), nullptr, 16)));
    void *store = nullptr;
    ASSERT_EQ(vd_store_ops.open(nullptr, root.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store), nullptr);
    EXPECT_EQ(vd_store_ops.admin->delete_blob(store, tag.data(), static_cast<uint32_t>(tag.size()),
                                              BP_LOCAL_DELETE_ALL),
              nullptr);
    EXPECT_EQ(vd_store_ops.close(nullptr, store, true), nullptr);
  }
  // The BLOB read whole in pieces of `piece` bytes, as the data mover asks.
  std::string read(const std::string &tag, uint64_t length, uint64_t piece, int *status) {
    std::string out(length, '\0');
    *status = 0;
    for (uint64_t at = 0; at < length && *status == 0; at += piece) {
      uint64_t got = 0;
      *status = vd_tag_read(opts, tag, at, &out[at], std::min(piece, length - at), &got);
      if (*status == 0 && got != std::min(piece, length - at)) *status = -1;
    }
    return out;
  }
};

TEST(VdTagRead, PiecesOfOneBlobReplayTheIndexOnce) {
  fixture_t f;
  // A store that already holds many blocklets, so each replay is costly.
  for (unsigned i = 0; i < 8; ++i) f.put(random_bytes(256 << 10, 100 + i));
  const std::string data = random_bytes(1 << 20, 7);
  const std::string tag = f.put(data);
  const uint64_t before = vd_store_index_entries_replayed();
  int status = 0;
  EXPECT_EQ(f.read(tag, data.size(), 4096, &status), data);
  EXPECT_EQ(status, 0);
  const uint64_t one_open = vd_store_index_entries_replayed() - before;
  EXPECT_GT(one_open, 0u);
  // Read again, in other pieces, upper-case tag text included: no replay.
  std::string upper = tag;
  for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const uint64_t again = vd_store_index_entries_replayed();
  EXPECT_EQ(f.read(upper, data.size(), 65536 + 17, &status), data);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(f.read(tag, data.size(), 1 << 20, &status), data);
  EXPECT_EQ(vd_store_index_entries_replayed() - again, 0u);
}

TEST(VdTagRead, ReleasedOrDroppedBlobsAreNotServedFromWhatWasKept) {
  fixture_t f;
  const std::string a = random_bytes(300000, 1), b = random_bytes(200000, 2);
  const std::string ta = f.put(a), tb = f.put(b);
  int status = 0;
  ASSERT_EQ(f.read(ta, a.size(), 65536, &status), a);
  ASSERT_EQ(f.read(tb, b.size(), 65536, &status), b);
  ASSERT_EQ(vd_tag_release(f.opts, ta), 0);
  f.read(ta, a.size(), 65536, &status);
  EXPECT_EQ(status, OST_APPL_STATUS(13));
  // Dropped behind the appliance's back (by the store itself).
  f.drop(tb);
  f.read(tb, b.size(), 65536, &status);
  EXPECT_EQ(status, OST_APPL_STATUS(13));
  // Stored again: read back afresh.
  ASSERT_EQ(f.put(a), ta);
  EXPECT_EQ(f.read(ta, a.size(), 100000, &status), a);
  EXPECT_EQ(status, 0);
  // Reads past the end come back short; bad tags are refused.
  uint64_t got = 1;
  char byte;
  EXPECT_EQ(vd_tag_read(f.opts, ta, a.size(), &byte, 1, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(vd_tag_read(f.opts, "xyz", 0, &byte, 1, &got), OST_APPL_STATUS(1));
  std::string other = ta;
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(vd_tag_read(f.opts, other, 0, &byte, 1, &got), OST_APPL_STATUS(13));
}

// A store that cannot answer for a BLOB (its record unreadable, as a
// sub-tree under repair answers meanwhile) is no proof that the BLOB is
// gone: the read fails (17), it does not say "no such BLOB" (13), and the
// bytes come back once the store answers again.
TEST(VdTagRead, AStoreThatCannotAnswerIsNoProofOfLoss) {
  fixture_t f;
  const std::string a = random_bytes(200000, 3);
  const std::string ta = f.put(a);
  const std::string record = vd_store_blob_record_path(f.root, ta);
  ASSERT_EQ(rename(record.c_str(), (record + ".away").c_str()), 0);
  ASSERT_EQ(mkdir(record.c_str(), 0700), 0);
  int status = 0;
  f.read(ta, a.size(), 65536, &status);
  EXPECT_EQ(status, OST_APPL_STATUS(17));
  EXPECT_EQ(vd_tag_present(f.opts, ta), OST_APPL_STATUS(17));
  ASSERT_EQ(rmdir(record.c_str()), 0);
  ASSERT_EQ(rename((record + ".away").c_str(), record.c_str()), 0);
  EXPECT_EQ(f.read(ta, a.size(), 65536, &status), a);
  EXPECT_EQ(status, 0);
}

// Data-mover connections read at once: more BLOBs than are kept open, so
// reads go on in BLOBs being put out of the cache (TSan).
TEST(VdTagRead, ThreadsReadingManyBlobsAtOnce) {
  fixture_t f;
  std::vector<std::string> data, tags;
  for (unsigned i = 0; i < 12; ++i) {
    data.push_back(random_bytes(100000 + i * 1000, 50 + i));
    tags.push_back(f.put(data.back()));
  }
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < tags.size(); ++i) {
          const size_t k = (i + t) % tags.size();
          int status = 0;
          if (f.read(tags[k], data[k].size(), 8192 + t * 1000, &status) != data[k] || status != 0)
            ++wrong[t];
        }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
