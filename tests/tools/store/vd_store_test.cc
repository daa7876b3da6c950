// The simple store's own format and accounting (what every back end
// promises is the seam suite's, tests/vuridodid/seam): its record codec
// against hostile text, records of BLOBs stored twice and damaged ones,
// deletes free exactly the blocklets no held BLOB reaches; appended ranges
// are references that keep their source's record; a process stopped
// anywhere, or a torn log, loses no finished BLOB; filtered stores keep
// their metadata in blocklets of their own.
#include "tools/store/vd_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "libfilter/bp_filter.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "tools/store/vd_store_test_util.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

const bool kStarted = bp_test_start_library();

TEST(VdStore, RecordRoundTripAndHostileText) {
  vd_store_blob_t b;
  b.tag_hex = "00ff";
  b.references = 3;
  b.length = 30;
  b.blocklets = {{"aa", 10}, {"bb", 20}};
  std::string text = vd_store_encode_blob(b);
  vd_store_blob_t got;
  ASSERT_TRUE(vd_store_decode_blob(text, &got));
  EXPECT_EQ(got.blocklets.size(), 2u);
  EXPECT_EQ(got.references, 3u);
  const char *bad[] = {"", "vd-store-blob 2\n", "vd-store-blob 1\ntag ../x\n",
                       "vd-store-blob 1\ntag aa\nreferences 1\nlength 5\nblocklets 99999999\n",
                       "vd-store-blob 1\ntag aa\nreferences 1\nlength 5\nblocklets 1\nzz 5\n",
                       "vd-store-blob 1\ntag aa\nreferences 1\nlength 6\nblocklets 1\naa 5\n",
                       "vd-store-blob 1\ntag aa\nreferences 99999999999\nlength 0\nblocklets 0\n"};
  for (const char *t : bad) EXPECT_FALSE(vd_store_decode_blob(t, &got)) << t;
  std::mt19937 random(3);
  for (int i = 0; i < 5000; ++i) {
    std::string mutated = text;
    for (int k = 0; k < 3; ++k) mutated[random() % mutated.size()] = static_cast<char>(random());
    if (random() % 3 == 0) mutated.resize(random() % mutated.size());
    vd_store_blob_t m;
    if (vd_store_decode_blob(mutated, &m)) {
      uint64_t sum = 0;
      for (auto &x : m.blocklets) sum += x.second;
      EXPECT_EQ(sum, m.length);
    }
  }
}

// Records with ranges and metadata blocklets: they read back, and mutated
// ones that still read keep their pieces adding up to the length.
TEST(VdStore, RecordsWithRangesAndMetadata) {
  vd_store_blob_t b;
  b.tag_hex = "ab12";
  b.references = 1;
  b.range_references = 2;
  b.blocklets = {{"aa", 10}, {"bb", 20}};
  b.ranges = {{0, "cd", 5, 7}, {17, "ef", 0, 3}};
  b.meta = {{"99", 40}};
  b.meta_bytes = 21;
  b.length = 30 + 7 + 3 + 21;
  const std::string text = vd_store_encode_blob(b);
  vd_store_blob_t got;
  ASSERT_TRUE(vd_store_decode_blob(text, &got)) << text;
  EXPECT_EQ(vd_store_encode_blob(got), text);
  const char *bad[] = {"ranges 1\n0 cd 5 7\n",                  // pieces longer than the BLOB
                       "ranges 2\n9 cd 5 7\n3 ef 0 3\n",        // out of order
                       "meta 1 0\n99 40\n"};                    // metadata of no bytes
  for (const char *tail : bad) {
    vd_store_blob_t one;
    one.tag_hex = "ab12";
    one.references = 1;
    one.blocklets = {{"aa", 10}};
    one.length = 10;
    EXPECT_FALSE(vd_store_decode_blob(vd_store_encode_blob(one) + tail, &got)) << tail;
  }
  std::mt19937 random(4);
  for (int i = 0; i < 5000; ++i) {
    std::string mutated = text;
    for (int k = 0; k < 3; ++k) mutated[random() % mutated.size()] = static_cast<char>(random());
    if (random() % 3 == 0) mutated.resize(random() % mutated.size());
    vd_store_blob_t m;
    if (!vd_store_decode_blob(mutated, &m)) continue;
    uint64_t sum = m.meta_bytes, end = 0;
    for (auto &x : m.blocklets) sum += x.second;
    for (auto &r : m.ranges) {
      EXPECT_GE(r.at, end);
      end = r.at + r.length;
      sum += r.length;
    }
    EXPECT_LE(end, m.length);
    EXPECT_EQ(sum, m.length);
  }
}

// A second put of the same data is one more reference in the same record,
// under either tag algorithm; the query's first value is the record's
// blocklet count; strangers in blobs/ are no BLOBs and a damaged record is
// an error, not a crash.
TEST(VdStore, PutTwiceAndDamagedRecords) {
  std::string data(200000, 0);
  std::mt19937 random(5);
  for (auto &c : data) c = static_cast<char>(random());
  std::string tags[2];
  for (int kind = 0; kind < 2; ++kind) {
    bp_scratch_dir dir;
    bp_settings_t *s = bp_settings_create();
    bp_settings_set(s, BP_SETTING_BLOB_TAG, kind);
    ASSERT_EQ(vd_store_init(dir.path().c_str(), s), nullptr);
    bp_settings_destroy(s);
    std::string tag, again;
    ASSERT_EQ(vd_store_put(dir.path().c_str(), data.data(), data.size(), &tag), nullptr);
    ASSERT_EQ(vd_store_put(dir.path().c_str(), data.data(), data.size(), &again), nullptr);
    EXPECT_EQ(tag, again);
    tags[kind] = tag;
    std::ofstream(dir.file("blobs/not-hex")) << "x";
    std::vector<vd_store_blob_t> all;
    ASSERT_EQ(vd_store_list(dir.path().c_str(), &all), nullptr);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].references, 2u);
    std::vector<uint8_t> t = parse_unhex(tag);
    error_stack_t *e = vdt_with_store(dir.path(), [&](void *store) {
      uint32_t refs = 0, values[4];
      uint64_t length = 0;
      error_stack_t *q = vd_store_ops.query_blob(store, t.data(), static_cast<uint32_t>(t.size()), &refs, &length, values);
      EXPECT_EQ(values[0], 0u);  // the header flags, none here
      EXPECT_EQ(values[1], all[0].blocklets.size());
      return q;
    });
    EXPECT_EQ(e, nullptr);
    es_free(e);
    std::ofstream(dir.file("blobs/" + tag)) << "vd-store-blob 1\ntag " << tag << "\nreferences x\n";
    e = vdt_with_store(dir.path(), [&](void *store) {
      bool exists = false;
      uint64_t length = 0;
      return vd_store_ops.query_blob_length(store, t.data(), static_cast<uint32_t>(t.size()), &exists, &length);
    });
    EXPECT_EQ(es_get_code(e), ES_CODE_VD_CORRUPT);
    es_free(e);
  }
  EXPECT_NE(tags[0], tags[1]);
}

uint32_t references_of(const std::string &dir, const std::string &tag_hex) {
  std::vector<uint8_t> t = parse_unhex(tag_hex);
  uint32_t refs = 0, values[4];
  uint64_t length = 0;
  es_free(vdt_with_store(dir, [&](void *store) {
    return vd_store_ops.query_blob(store, t.data(), static_cast<uint32_t>(t.size()), &refs, &length, values);
  }));
  return refs;
}

// Bytes of the blocklets stored, or the error.
error_stack_t *usage_of(const std::string &dir, uint64_t *bytes) {
  int64_t value = 0;
  error_stack_t *e = vdt_with_store(dir, [&](void *store) {
    return vd_store_ops.admin->get_statistic(store, BP_STAT_DATA_BYTES, &value);
  });
  *bytes = static_cast<uint64_t>(value);
  return e;
}

uint64_t usage(const std::string &dir) {
  uint64_t bytes = 0;
  error_stack_t *e = usage_of(dir, &bytes);
  EXPECT_EQ(e, nullptr) << (e != nullptr ? es_text(e, 1) : "");
  es_free(e);
  return bytes;
}

// Bytes of blocklets a store holding only this data keeps (in a scratch
// directory of its own: call it while no other is open).
uint64_t alone(const std::string &data) {
  bp_scratch_dir dir;
  std::string tag;
  EXPECT_EQ(vd_store_init(dir.path().c_str(), nullptr), nullptr);
  EXPECT_EQ(vd_store_put(dir.path().c_str(), data.data(), data.size(), &tag), nullptr);
  return usage(dir.path());
}

// Blocklets are shared by hash; a delete frees exactly what only the
// deleted BLOB reached (all its references at once), whatever the order,
// and its record goes.
TEST(VdStore, DropFreesWhatNoHeldTagReaches) {
  const std::string a = vdt_random(400000, 1), b = a.substr(0, 200000) + vdt_random(100000, 2);
  const uint64_t a_alone = alone(a), b_alone = alone(b);
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a first" : "b first");
    bp_scratch_dir dir;
    const std::string d = dir.path();
    ASSERT_EQ(vd_store_init(d.c_str(), nullptr), nullptr);
    std::string ta, tb, again;
    ASSERT_EQ(vd_store_put(d.c_str(), a.data(), a.size(), &ta), nullptr);
    ASSERT_EQ(vd_store_put(d.c_str(), b.data(), b.size(), &tb), nullptr);
    ASSERT_EQ(vd_store_put(d.c_str(), a.data(), a.size(), &again), nullptr);  // a second holder of a
    const uint64_t both = usage(d);
    EXPECT_LT(both, a_alone + b_alone);  // the shared head is stored once
    const std::string first = a_first ? ta : tb, second = a_first ? tb : ta;
    ASSERT_EQ(vdt_drop(d, first), nullptr);
    EXPECT_EQ(usage(d), a_first ? b_alone : a_alone);
    EXPECT_FALSE(std::ifstream(vd_store_blob_record_path(d, first)).good());
    ASSERT_EQ(vdt_drop(d, second), nullptr);
    EXPECT_EQ(usage(d), 0u);
    std::vector<vd_store_blob_t> all;
    ASSERT_EQ(vd_store_list(d.c_str(), &all), nullptr);
    EXPECT_TRUE(all.empty());
  }
}

// An appended range is a reference: the source counts it, keeps its
// record after its own tag is deleted, and goes with the last BLOB naming
// it. Writes over part of a range keep the rest of it as a range.
TEST(VdStore, AppendedRangesAreReferences) {
  const std::string src = vdt_random(300000, 3), x = vdt_random(1000, 4), y = vdt_random(2000, 5);
  struct case_t {
    int tag_kind;
    bool overwrite;
  } cases[] = {{0, false}, {1, false}, {1, true}};
  for (const case_t &c : cases) {
    SCOPED_TRACE("tag kind " + std::to_string(c.tag_kind) + (c.overwrite ? " overwrite" : ""));
    bp_scratch_dir dir;
    const std::string d = dir.path();
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set(settings, BP_SETTING_BLOB_TAG, c.tag_kind);
    ASSERT_EQ(vd_store_init(d.c_str(), settings), nullptr);
    bp_settings_destroy(settings);
    std::string ts;
    ASSERT_EQ(vd_store_put(d.c_str(), src.data(), src.size(), &ts), nullptr);
    std::string model = x + src.substr(5000, 100000) + y;
    void *store = nullptr, *session = nullptr, *stream = nullptr;
    ASSERT_EQ(vd_store_ops.open(nullptr, d.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store), nullptr);
    ASSERT_EQ(vd_store_ops.session_start(store, &session), nullptr);
    const bp_local_stream_ops_t *ops = vd_store_ops.streams;
    bp_stream_filter_options_t filter = {1, nullptr, 0};
    bp_store_options_t options = {};
    options.reference_count = 1;
    ASSERT_EQ(ops->store_create(session, &filter, &options, &stream), nullptr);
    std::vector<uint8_t> source = parse_unhex(ts);
    uint64_t count = 0;
    bool corrupt = true;
    ASSERT_EQ(ops->store_write(stream, x.data(), x.size()), nullptr);
    ASSERT_EQ(ops->store_write_blob(stream, source.data(), static_cast<uint32_t>(source.size()), false, 5000, 100000,
                                    &count, &corrupt), nullptr);
    EXPECT_EQ(count, 100000u);
    ASSERT_EQ(ops->store_write(stream, y.data(), y.size()), nullptr);
    if (c.overwrite) {
      ASSERT_EQ(ops->store_seek(stream, 51000), nullptr);
      ASSERT_EQ(ops->store_write(stream, "0123456789", 10), nullptr);
      model.replace(51000, 10, "0123456789");
    }
    uint8_t tag[64];
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    ASSERT_EQ(ops->store_finish(stream, tag, &stats), nullptr);
    ops->store_destroy(stream);
    es_free(vd_store_ops.session_finish(store, session));
    ASSERT_EQ(vd_store_ops.close(nullptr, store, true), nullptr);
    const std::string tn = parse_hex(tag, ts.size() / 2);
    const uint32_t ranges = c.overwrite ? 2u : 1u;
    EXPECT_EQ(references_of(d, ts), 1 + ranges);  // its own and one per range
    std::vector<vd_store_blob_t> all;
    ASSERT_EQ(vd_store_list(d.c_str(), &all), nullptr);
    ASSERT_EQ(all.size(), 2u);
    for (const vd_store_blob_t &b : all) {
      if (b.tag_hex == tn) {
        EXPECT_EQ(b.ranges.size(), ranges);
      }
    }
    ASSERT_EQ(vdt_drop(d, ts), nullptr);
    all.clear();
    ASSERT_EQ(vd_store_list(d.c_str(), &all), nullptr);
    ASSERT_EQ(all.size(), 2u);  // the source's record stays for the ranges
    for (const vd_store_blob_t &b : all) {
      if (b.tag_hex == ts) {
        EXPECT_EQ(b.references, 0u);
        EXPECT_EQ(b.range_references, ranges);
      }
    }
    ASSERT_EQ(vdt_drop(d, tn), nullptr);
    EXPECT_EQ(usage(d), 0u);
    all.clear();
    ASSERT_EQ(vd_store_list(d.c_str(), &all), nullptr);
    EXPECT_TRUE(all.empty());
  }
}

void append_bytes(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// A process that stops after finishing B and while storing C, with the
// damage such a stop can leave (a torn or foreign entry at the end of the
// log, unlogged bytes at the end of a pack): A and B read back, C is not
// there, and the store goes on storing and freeing.
TEST(VdStore, AStoppedProcessLosesNoFinishedBlob) {
  const std::string a = vdt_random(300000, 7), b = vdt_random(200000, 8), c = vdt_random(300000, 9),
                    d = vdt_random(100000, 10);
  const uint64_t d_alone = alone(d);  // scratch directories of one test do not nest
  struct damage_t {
    const char *name;
    std::string log_tail, pack_tail;
  } damages[] = {{"none", "", ""},
                 {"torn entry", std::string("VDIX\x01\x10", 6) + vdt_random(40, 11), ""},
                 {"foreign entry", vdt_random(100, 12), ""},
                 {"pack tail", "", vdt_random(5000, 13)}};
  for (const damage_t &damage : damages) {
    SCOPED_TRACE(damage.name);
    bp_scratch_dir dir;
    const std::string path = dir.path();
    ASSERT_EQ(vd_store_init(path.c_str(), nullptr), nullptr);
    std::string ta, tb, td;
    ASSERT_EQ(vd_store_put(path.c_str(), a.data(), a.size(), &ta), nullptr);
    int tag_pipe[2];
    ASSERT_EQ(pipe(tag_pipe), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string t;
      if (vd_store_put(path.c_str(), b.data(), b.size(), &t) != nullptr) _exit(1);
      if (write(tag_pipe[1], t.data(), t.size()) != static_cast<ssize_t>(t.size())) _exit(1);
      void *store = nullptr, *session = nullptr, *stream = nullptr;
      bp_stream_filter_options_t filter = {1, nullptr, 0};
      bp_store_options_t options = {};
      options.reference_count = 1;
      uint8_t tag[64];
      if (vd_store_ops.open(nullptr, path.c_str(), BP_OPEN_RECOVER_BACKGROUND, &store) != nullptr ||
          vd_store_ops.session_start(store, &session) != nullptr ||
          vd_store_ops.streams->store_create(session, &filter, &options, &stream) != nullptr ||
          vd_store_ops.streams->store_write(stream, c.data(), c.size()) != nullptr ||
          vd_store_ops.streams->store_get_tag(stream, tag) != nullptr)
        _exit(1);
      _exit(0);  // stopped: C's blocklets are in a pack, never finished
    }
    close(tag_pipe[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    tb.resize(ta.size());
    ASSERT_EQ(read(tag_pipe[0], &tb[0], tb.size()), static_cast<ssize_t>(tb.size()));
    close(tag_pipe[0]);
    append_bytes(dir.file("packs/index"), damage.log_tail);
    append_bytes(dir.file("packs/pack-000000"), damage.pack_tail);
    EXPECT_EQ(vdt_read_back(path, ta), a);
    EXPECT_EQ(vdt_read_back(path, tb), b);
    std::vector<vd_store_blob_t> all;
    ASSERT_EQ(vd_store_list(path.c_str(), &all), nullptr);
    EXPECT_EQ(all.size(), 2u);
    ASSERT_EQ(vd_store_put(path.c_str(), d.data(), d.size(), &td), nullptr);
    EXPECT_EQ(vdt_read_back(path, td), d);
    for (const std::string &t : {ta, tb}) ASSERT_EQ(vdt_drop(path, t), nullptr);
    EXPECT_EQ(vdt_read_back(path, td), d);
    EXPECT_EQ(usage(path), d_alone);
  }
}

// The log is read back from disk: random and truncated logs give errors or
// fewer blocklets, never a crash, a read outside a buffer or wrong bytes.
TEST(VdStore, HostileLogsAreRefusedOrIgnored) {
  bp_scratch_dir dir;
  const std::string path = dir.path();
  ASSERT_EQ(vd_store_init(path.c_str(), nullptr), nullptr);
  const std::string a = vdt_random(200000, 14);
  std::string ta;
  ASSERT_EQ(vd_store_put(path.c_str(), a.data(), a.size(), &ta), nullptr);
  auto contents = [&](const char *name) {
    std::ifstream in(dir.file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string log = contents("packs/index"), pack = contents("packs/pack-000000");
  ASSERT_GT(log.size(), 0u);
  std::mt19937 random(15);
  for (int i = 0; i < 200; ++i) {
    std::string mutated = log;
    if (i % 4 == 0) {
      mutated = vdt_random(random() % 2000, static_cast<unsigned>(i));
    } else {
      for (int k = 0; k < 1 + i % 5; ++k) mutated[random() % mutated.size()] = static_cast<char>(random());
      if (i % 3 == 0) mutated.resize(random() % mutated.size());
    }
    std::ofstream(dir.file("packs/index"), std::ios::binary | std::ios::trunc) << mutated;
    // The store cuts pack bytes its log does not name: each log meets the pack whole.
    std::ofstream(dir.file("packs/pack-000000"), std::ios::binary | std::ios::trunc) << pack;
    uint64_t bytes = 0;
    es_free(usage_of(path, &bytes));
    const std::string back = vdt_read_back(path, ta);
    EXPECT_TRUE(back == a || back == "missing" || back == "unreadable");
  }
}

// Filter modes 3 (detect) and 4 cut tar archives through the parser's
// filter stage: they read back byte for byte, the headers of mode 3 live
// in metadata blocklets, and a second archive of the same files in
// another order adds little; drops free everything, metadata included.
TEST(VdStore, FilteredStoresPutTheMetadataBack) {
  ASSERT_EQ(bp_filter_library_initialise(), nullptr);  // what the library's start does
  bp_scratch_dir files;
  const char *names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i)
    std::ofstream(files.file(names[i]), std::ios::binary) << vdt_random(150000 + 70001 * i, 20 + i);
  const std::string one = bp_test_tar_of(files.path(), "a b c d"), two = bp_test_tar_of(files.path(), "d c b a");
  ASSERT_GT(one.size(), 700000u);
  for (uint8_t mode : {uint8_t{3}, uint8_t{4}, uint8_t{1}}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    bp_scratch_dir dir;
    const std::string d = dir.path();
    ASSERT_EQ(vd_store_init(d.c_str(), nullptr), nullptr);
    const std::string t1 = vdt_store_stream(d, one, mode, 1);
    ASSERT_FALSE(t1.empty());
    EXPECT_EQ(vdt_read_back(d, t1), one);
    const uint64_t first = usage(d);
    const std::string t2 = vdt_store_stream(d, two, mode, 2);
    EXPECT_EQ(vdt_read_back(d, t2), two);
    std::vector<vd_store_blob_t> all;
    ASSERT_EQ(vd_store_list(d.c_str(), &all), nullptr);
    for (const vd_store_blob_t &b : all) {
      if (mode == 3) {
        EXPECT_FALSE(b.meta.empty());
      }
      if (mode == 1) {
        EXPECT_TRUE(b.meta.empty());
      }
    }
    if (mode == 3) {
      EXPECT_LT(usage(d) - first, two.size() / 10);  // the files' bytes are shared
    }
    for (const std::string &t : {t1, t2}) ASSERT_EQ(vdt_drop(d, t), nullptr);
    EXPECT_EQ(usage(d), 0u);
  }
}

}  // namespace
