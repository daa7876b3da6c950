// The store seam's streams on every back end, against a std::string model
// of what was written: BLOBs of 0 bytes to 8 MiB in writes of 1 byte to
// 8 MiB, holes and overwrites, appended ranges of stored BLOBs, under each
// BLOBTag (BLOBTag 0 tags checked with Python's hashlib); the same data
// twice, references, abandoned streams, queries, a reopen with and without
// save, and one store used from several threads, a retrieve stream's
// read_at included (ASan and TSan).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/seam/seam_backends.h"

namespace {

const bool kStarted = bp_test_start_library();

// ---- a store stream and its model -------------------------------------------------------

struct step_t {
  enum kind_t { kWrite, kSeek } kind;
  uint64_t n;  // bytes written, or the offset sought
};

struct stream_case_t {
  const char *name;
  std::vector<step_t> steps;
  bool linear;  // every write at the end: BLOBTag 0 takes it
  bool overwrites = false;  // writes over bytes written before
};

std::vector<step_t> byte_writes(int count) { return std::vector<step_t>(count, {step_t::kWrite, 1}); }

const stream_case_t kStreams[] = {
    {"empty", {}, true},
    {"one byte", {{step_t::kWrite, 1}}, true},
    {"odd sizes", {{step_t::kWrite, 7}, {step_t::kWrite, 4099}, {step_t::kWrite, 1234567}, {step_t::kWrite, 3}}, true},
    {"byte writes", byte_writes(3001), true},
    {"one 8 MiB write", {{step_t::kWrite, 8u << 20}}, true},
    {"hole first", {{step_t::kSeek, 100000}, {step_t::kWrite, 5000}}, false},
    {"hole inside", {{step_t::kWrite, 3000}, {step_t::kSeek, 200000}, {step_t::kWrite, 70001}}, false},
    {"overwrites", {{step_t::kWrite, 300000}, {step_t::kSeek, 5000}, {step_t::kWrite, 100}, {step_t::kSeek, 299999},
                    {step_t::kWrite, 2}, {step_t::kSeek, 0}, {step_t::kWrite, 1}},
     false, true},
};

std::string md5_hex(const std::string &bytes) {
  std::string out = parse_run_python("import sys, hashlib\nprint(hashlib.md5(sys.stdin.buffer.read()).hexdigest())\n",
                                     bytes);
  return out.substr(0, 32);
}

class SeamStreams : public ::testing::TestWithParam<std::tuple<seam_backend_t, int64_t>> {
 protected:
  const seam_backend_t &backend() const { return std::get<0>(GetParam()); }
  int64_t tag_kind() const { return std::get<1>(GetParam()); }
  // Back ends without sequence-tagged store streams answer 7 at the latest
  // when the tag is made.
  bool lacks_tags() const {
    return tag_kind() == 2 && (backend().lacks & SEAM_LACKS_STREAM_SEQUENCE_TAGS) != 0;
  }
  // Back ends that refuse references by sequence tag answer 7.
  bool lacks_overwrites() const { return tag_kind() != 0 && (backend().lacks & SEAM_LACKS_OVERWRITES) != 0; }
  bool lacks_tag_references() const {
    return tag_kind() == 2 && (backend().lacks & SEAM_LACKS_SEQUENCE_TAG_REFERENCES) != 0;
  }
};

std::string stream_param_name(const ::testing::TestParamInfo<std::tuple<seam_backend_t, int64_t>> &info) {
  return std::string(std::get<0>(info.param).name) + "_tag" + std::to_string(std::get<1>(info.param));
}

TEST_P(SeamStreams, StoredStreamsReadBackAsWritten) {
  seam_store s(backend(), tag_kind());
  const bp_local_stream_ops_t *ops = s.ops()->streams;
  uint32_t seed = 0;
  for (const stream_case_t &c : kStreams) {
    SCOPED_TRACE(c.name);
    std::string model;
    uint64_t position = 0;
    void *stream = nullptr;
    SEAM_OK(seam_store_create(s.ops(), s.session(), 1, &stream));
    ASSERT_NE(stream, nullptr);
    error_stack_t *e = nullptr;
    for (const step_t &step : c.steps) {
      if (step.kind == step_t::kSeek) {
        SEAM_OK(ops->store_seek(stream, step.n));
        position = step.n;
        continue;
      }
      const std::string bytes = step.n == 1 ? std::string(1, static_cast<char>(seed++)) : seam_random(step.n, ++seed);
      e = ops->store_write(stream, bytes.data(), bytes.size());
      if (e != nullptr) break;
      if (model.size() < position + bytes.size()) model.resize(position + bytes.size(), '\0');
      model.replace(position, bytes.size(), bytes);
      position += bytes.size();
      uint64_t where = 0, length = 0;
      ops->store_where(stream, &where, &length);
      ASSERT_EQ(where, position);
      ASSERT_EQ(length, model.size());
    }
    if (tag_kind() == 0 && !c.linear) {
      // The tag hashes the stream as it comes: a write elsewhere is refused.
      EXPECT_EQ(seam_code(e), ES_CODE_NOT_SUPPORTED);
      ops->store_destroy(stream);
      continue;
    }
    std::vector<uint8_t> early(s.tag_width()), tag(s.tag_width());
    if (c.overwrites && lacks_overwrites()) {
      // Refused with 7 by a write, at the latest when the tag is made.
      if (e == nullptr) e = ops->store_get_tag(stream, early.data());
      EXPECT_EQ(seam_code(e), ES_CODE_NOT_SUPPORTED);
      ops->store_destroy(stream);
      continue;
    }
    ASSERT_EQ(e, nullptr) << seam_text(e);
    e = ops->store_get_tag(stream, early.data());
    if (lacks_tags()) {
      EXPECT_EQ(seam_code(e), ES_CODE_NOT_SUPPORTED);
      ops->store_destroy(stream);
      continue;
    }
    SEAM_OK(e);
    // No data may follow the tag.
    EXPECT_NE(seam_code(ops->store_write(stream, "x", 1)), 0);
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    SEAM_OK(ops->store_finish(stream, tag.data(), &stats));
    ops->store_destroy(stream);
    EXPECT_EQ(tag, early);
    EXPECT_EQ(stats.input_bytes, model.size());
    if (tag_kind() == 0 && s.hash_function() == SF_MD5) {
      EXPECT_EQ(parse_hex(tag.data(), tag.size()), md5_hex(model));
    }
    bool found = false;
    EXPECT_TRUE(s.read(tag, &found) == model);
    EXPECT_TRUE(found);
    uint32_t refs = 0, values[4];
    uint64_t length = 0;
    SEAM_OK(s.ops()->query_blob(s.store(), tag.data(), s.tag_width(), &refs, &length, values));
    EXPECT_EQ(length, model.size());
    EXPECT_GE(refs, 1u);
    bool exists = false;
    SEAM_OK(s.ops()->query_blob_length(s.store(), tag.data(), s.tag_width(), &exists, &length));
    EXPECT_TRUE(exists);
    EXPECT_EQ(length, model.size());
  }
}

// A tag made from the bytes names the same BLOB for the same bytes, which
// then gains the store's references; sequence tags name a new one each time.
TEST_P(SeamStreams, TheSameDataAgainAndReferenceCounts) {
  seam_store s(backend(), tag_kind());
  if (lacks_tags()) return;
  const std::string data = seam_random(700001, 1);
  const std::vector<uint8_t> a = s.put(data, 65536, 3), b = s.put(data, 1 << 20, 1);
  ASSERT_FALSE(a.empty());
  if (tag_kind() == 2) {
    EXPECT_NE(a, b);
    EXPECT_EQ(s.references(a), 3u);
    EXPECT_EQ(s.references(b), 1u);
  } else {
    EXPECT_EQ(a, b);
    EXPECT_EQ(s.references(a), 4u);
  }
  // add_references: 0 is allowed and changes nothing; a tag not held is 5.
  const struct {
    const char *name;
    bool known;
    uint32_t count;
    int code;
  } cases[] = {{"none", true, 0, 0}, {"five", true, 5, 0}, {"unknown", false, 1, ES_CODE_BLOB_NOT_FOUND}};
  // A back end may refuse references by sequence tags (7).
  const bool offered = !lacks_tag_references();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> tag = b;
    if (!c.known) tag[0] ^= 0x80;
    const uint32_t before = s.references(tag);
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    error_stack_t *e = s.ops()->streams->add_references(s.session(), tag.data(), s.tag_width(), c.count, false,
                                                        &stats);
    if (!offered) {
      EXPECT_EQ(seam_code(e), ES_CODE_NOT_SUPPORTED);
      EXPECT_EQ(s.references(tag), before);
      continue;
    }
    EXPECT_EQ(seam_code(e), c.code);
    EXPECT_EQ(s.references(tag), before + (c.code == 0 ? c.count : 0));
  }
  EXPECT_TRUE(s.read(b) == data);
}

uint64_t blob_count(seam_store &s) {
  uint64_t n = 0;
  auto count = [](void *arg, const bp_local_blob_info_t *) {
    ++*static_cast<uint64_t *>(arg);
    return true;
  };
  SEAM_OK(s.ops()->admin->iterate(s.store(), count, &n));
  return n;
}

// Nothing exists until store_finish: a stream destroyed before, with data
// and even with its tag given, leaves no BLOB.
TEST_P(SeamStreams, AbandonedStreamsLeaveNothing) {
  seam_store s(backend(), tag_kind());
  const bp_local_stream_ops_t *ops = s.ops()->streams;
  const std::string data = seam_random(300000, 2);
  for (bool tagged : {false, true}) {
    SCOPED_TRACE(tagged ? "after its tag" : "before its tag");
    void *stream = nullptr;
    SEAM_OK(seam_store_create(s.ops(), s.session(), 1, &stream));
    SEAM_OK(ops->store_write(stream, data.data(), data.size()));
    std::vector<uint8_t> tag(s.tag_width());
    error_stack_t *e = tagged ? ops->store_get_tag(stream, tag.data()) : nullptr;
    ops->store_destroy(stream);
    if (tagged && lacks_tags()) {
      EXPECT_EQ(seam_code(e), ES_CODE_NOT_SUPPORTED);
    } else if (tagged) {
      SEAM_OK(e);
      EXPECT_FALSE(s.exists(tag));
      bool found = true;
      s.read(tag, &found);
      EXPECT_FALSE(found);
    }
    EXPECT_EQ(blob_count(s), 0u);
  }
}

// store_write_blob appends a stored BLOB's bytes from an offset; *count is
// short at the source's end. The new BLOB keeps its bytes once the source
// is deleted.
TEST_P(SeamStreams, AppendedRangesOfStoredBlobs) {
  seam_store s(backend(), tag_kind());
  if (lacks_tags()) return;
  const bp_local_stream_ops_t *ops = s.ops()->streams;
  const std::string source = seam_random(400000, 3), x = seam_random(1000, 4), y = seam_random(2000, 5);
  const struct {
    const char *name;
    uint64_t offset, length;
    bool known;
    int code;        // of store_write_blob
    uint64_t count;  // appended
  } cases[] = {
      {"inside", 5000, 100000, true, 0, 100000},
      {"the whole source", 0, 400000, true, 0, 400000},
      {"past the source's end", 399000, 5000, true, 0, 1000},
      {"at the source's end", 400000, 10, true, 0, 0},
      {"beyond the source", 400001, 10, true, ES_CODE_INVALID_ARGUMENT, 0},
      {"unknown source", 0, 10, false, ES_CODE_BLOB_NOT_FOUND, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> src = s.put(source);
    ASSERT_FALSE(src.empty());
    std::vector<uint8_t> named = src;
    if (!c.known) named[0] ^= 0x80;
    void *stream = nullptr;
    SEAM_OK(seam_store_create(s.ops(), s.session(), 1, &stream));
    SEAM_OK(ops->store_write(stream, x.data(), x.size()));
    uint64_t count = 99;
    bool corrupt = true;
    error_stack_t *e = ops->store_write_blob(stream, named.data(), s.tag_width(), false, c.offset, c.length, &count,
                                             &corrupt);
    if (tag_kind() == 0 && (backend().lacks & SEAM_LACKS_TAG0_APPENDS) != 0) {
      EXPECT_EQ(seam_code(e), ES_CODE_NOT_SUPPORTED);
      ops->store_destroy(stream);
      continue;
    }
    EXPECT_EQ(seam_code(e), c.code);
    if (c.code != 0) {
      ops->store_destroy(stream);
      continue;
    }
    EXPECT_EQ(count, c.count);
    EXPECT_FALSE(corrupt);
    std::string model = x + source.substr(c.offset, count);
    uint64_t where = 0, length = 0;
    ops->store_where(stream, &where, &length);
    EXPECT_EQ(where, model.size());
    EXPECT_EQ(length, model.size());
    SEAM_OK(ops->store_write(stream, y.data(), y.size()));
    model += y;
    if (tag_kind() != 0 && count > 100 && !lacks_overwrites()) {  // a write over part of the range
      SEAM_OK(ops->store_seek(stream, x.size() + 50));
      SEAM_OK(ops->store_write(stream, "0123456789", 10));
      model.replace(x.size() + 50, 10, "0123456789");
    }
    std::vector<uint8_t> tag(s.tag_width());
    bp_operation_statistics_t stats;
    bp_operation_statistics_init(&stats);
    SEAM_OK(ops->store_finish(stream, tag.data(), &stats));
    ops->store_destroy(stream);
    EXPECT_TRUE(s.read(tag) == model);
    if (s.delete_all(src)) {
      EXPECT_FALSE(s.exists(src));
      EXPECT_TRUE(s.read(tag) == model);
      s.delete_all(tag);
    }
  }
}

// Not found is error 5 for query_blob and retrieve_open, and no error for
// query_blob_length.
TEST_P(SeamStreams, QueriesOfUnknownTags) {
  seam_store s(backend(), tag_kind());
  std::vector<uint8_t> tag(s.tag_width(), 0x5A);
  uint32_t refs = 7, values[4];
  uint64_t length = 7;
  EXPECT_EQ(seam_code(s.ops()->query_blob(s.store(), tag.data(), s.tag_width(), &refs, &length, values)),
            ES_CODE_BLOB_NOT_FOUND);
  bool exists = true;
  SEAM_OK(s.ops()->query_blob_length(s.store(), tag.data(), s.tag_width(), &exists, &length));
  EXPECT_FALSE(exists);
  void *stream = nullptr;
  EXPECT_EQ(seam_code(s.ops()->streams->retrieve_open(s.session(), tag.data(), s.tag_width(), &stream, &length)),
            ES_CODE_BLOB_NOT_FOUND);
}

// Every finished BLOB, with its references, is found again after a close
// with or without save.
TEST_P(SeamStreams, ReopenedStoresKeepEveryFinishedBlob) {
  seam_store s(backend(), tag_kind());
  if (lacks_tags()) return;
  // tag -> bytes, references; what a back end without deletes keeps stays.
  std::map<std::vector<uint8_t>, std::pair<std::string, uint32_t>> model;
  for (bool save : {true, false}) {
    SCOPED_TRACE(save ? "saved" : "not saved");
    for (uint32_t i = 0; i < 4; ++i) {
      const std::string data = seam_random(i * 150001, 10 + i + (save ? 0 : 100));
      const std::vector<uint8_t> tag = s.put(data, 1 << 20, static_cast<int32_t>(i + 1));
      model[tag].first = data;
      model[tag].second += i + 1;
    }
    s.reopen(save);
    for (const auto &m : model) {
      EXPECT_TRUE(s.read(m.first) == m.second.first);
      EXPECT_EQ(s.references(m.first), m.second.second);
    }
    for (auto m = model.begin(); m != model.end();) m = s.delete_all(m->first) ? model.erase(m) : std::next(m);
  }
}

// One retrieve stream read at once by several threads (as the asynchronous
// retrieve worker does), at random offsets: each read is the model's bytes,
// short only at the BLOB's end.
TEST_P(SeamStreams, ReadAtFromSeveralThreads) {
  seam_store s(backend(), tag_kind());
  if (lacks_tags()) return;
  const std::string data = seam_random(3000017, 6);
  const std::vector<uint8_t> tag = s.put(data);
  const bp_local_stream_ops_t *ops = s.ops()->streams;
  void *stream = nullptr;
  uint64_t length = 0;
  SEAM_OK(ops->retrieve_open(s.session(), tag.data(), s.tag_width(), &stream, &length));
  ASSERT_EQ(length, data.size());
  std::atomic<int> wrong{0}, errors{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      std::string buffer;
      for (int i = 0; i < 40; ++i) {
        const uint64_t offset = rng() % (data.size() + 100), n = 1 + rng() % 300000;
        buffer.assign(n, '\0');
        uint64_t got = 0;
        error_stack_t *e = ops->retrieve_read_at(stream, offset, &buffer[0], n, &got);
        if (e != nullptr) {
          ++errors;
          es_free(e);
          continue;
        }
        const uint64_t want = offset >= data.size() ? 0 : std::min<uint64_t>(n, data.size() - offset);
        if (got != want || buffer.compare(0, got, data, std::min<uint64_t>(offset, data.size()), want) != 0) ++wrong;
      }
    });
  for (auto &t : threads) t.join();
  ops->retrieve_destroy(stream);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// One store, several threads, each with its own session: stores of their
// own and of shared bytes, references added, queries and reads, all at
// once. Afterwards every BLOB reads back and the shared one holds what all
// of them gave.
TEST_P(SeamStreams, OneStoreFromSeveralThreads) {
  seam_store s(backend(), tag_kind());
  if (lacks_tags()) return;
  const std::string shared = seam_random(500000, 7);
  const int kThreads = 4;
  std::vector<std::vector<std::pair<std::vector<uint8_t>, std::string>>> stored(kThreads);
  std::vector<std::vector<uint8_t>> shared_tags(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      void *session = nullptr;
      error_stack_t *e = s.ops()->session_start(s.store(), &session);
      const bp_local_stream_ops_t *ops = s.ops()->streams;
      for (int i = 0; e == nullptr && i < 3; ++i) {
        const std::string data = i == 0 ? shared : seam_random(100000 + 7919 * i, 100 * t + i);
        void *stream = nullptr;
        std::vector<uint8_t> tag(s.tag_width());
        bp_operation_statistics_t stats;
        bp_operation_statistics_init(&stats);
        e = seam_store_create(s.ops(), session, 1, &stream);
        if (e == nullptr) e = ops->store_write(stream, data.data(), data.size());
        if (e == nullptr) e = ops->store_finish(stream, tag.data(), &stats);
        if (stream != nullptr) ops->store_destroy(stream);
        if (e == nullptr && i == 0) {
          shared_tags[t] = tag;
          if (!lacks_tag_references()) e = ops->add_references(session, tag.data(), s.tag_width(), 1, false, &stats);
        }
        bool exists = false;
        uint64_t length = 0;
        if (e == nullptr) e = s.ops()->query_blob_length(s.store(), tag.data(), s.tag_width(), &exists, &length);
        if (e == nullptr && (!exists || length != data.size())) ++failures;
        void *r = nullptr;
        if (e == nullptr) e = ops->retrieve_open(session, tag.data(), s.tag_width(), &r, &length);
        std::string back(data.size(), '\0');
        uint64_t got = 0;
        if (e == nullptr) e = ops->retrieve_read_at(r, 0, &back[0], back.size(), &got);
        if (r != nullptr) ops->retrieve_destroy(r);
        if (e == nullptr && back != data) ++failures;
        stored[t].emplace_back(tag, data);
      }
      if (session != nullptr) e = es_merge(e, s.ops()->session_finish(s.store(), session));
      if (e != nullptr) {
        ADD_FAILURE() << seam_text(e);
        es_free(e);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto &list : stored)
    for (const auto &b : list) EXPECT_TRUE(s.read(b.first) == b.second);
  if (tag_kind() != 2) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(shared_tags[t], shared_tags[0]);
    EXPECT_EQ(s.references(shared_tags[0]), 2u * kThreads);
  } else {
    for (const auto &tag : shared_tags) EXPECT_EQ(s.references(tag), lacks_tag_references() ? 1u : 2u);
  }
}

// Stores of bytes the store holds and references by their tag, from eight
// sessions at once, lose no reference (a store that finds the BLOB adds to
// it while a reference by tag may be writing it too).
TEST_P(SeamStreams, StoresAndReferencesOfOneBlobAtOnce) {
  seam_store s(backend(), tag_kind());
  if (lacks_tags() || tag_kind() == 2) return;  // sequence tags name each store apart
  const std::string shared = seam_random(200000, 8);
  const std::vector<uint8_t> tag = s.put(shared);
  uint32_t expected = 1;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        void *session = nullptr;
        error_stack_t *e = s.ops()->session_start(s.store(), &session);
        bp_operation_statistics_t stats;
        bp_operation_statistics_init(&stats);
        std::vector<uint8_t> got(s.tag_width());
        if (e == nullptr && t % 2 == 1) {
          e = s.ops()->streams->add_references(session, tag.data(), s.tag_width(), 1, false, &stats);
        } else if (e == nullptr) {
          void *stream = nullptr;
          e = seam_store_create(s.ops(), session, 1, &stream);
          if (e == nullptr) e = s.ops()->streams->store_write(stream, shared.data(), shared.size());
          if (e == nullptr) e = s.ops()->streams->store_finish(stream, got.data(), &stats);
          if (stream != nullptr) s.ops()->streams->store_destroy(stream);
          if (e == nullptr && got != tag) ++failures;
        }
        if (session != nullptr) e = es_merge(e, s.ops()->session_finish(s.store(), session));
        if (e != nullptr) ++failures;
        es_free(e);
      });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    expected += 8;
    EXPECT_EQ(s.references(tag), expected) << "round " << round;
  }
  EXPECT_TRUE(s.read(tag) == shared);
}

INSTANTIATE_TEST_SUITE_P(Backends, SeamStreams,
                         ::testing::Combine(::testing::ValuesIn(seam_backends()), ::testing::Values(0, 1, 2)),
                         stream_param_name);

}  // namespace
