// The local store stream over a real index, cluster cache and BLOB tree,
// read back through the BLOB's blocklet list and cluster reads alone:
// sizes and write pieces against a byte model (sha256), buffered and
// direct, a non-linear write with its hole, the unsupported combinations
// and misuse, pattern blocklets cut, and segments of other BLOBs appended
// against a concatenation model.
#include "vuridodid/lib/engine/local/bp_store_stream.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "lib_quillon_c/core/rs_assert.h"
#include "lib_quillon_c/sig/signature.h"
#include "tests/lib_quillon_c/support/fault_file_test_util.h"
#include "vuridodid/engine/local/store_parsed_fixture.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/engine/blob/bp_blob_header.h"
#include "vuridodid/lib/engine/local/bp_store_parsed.h"

namespace {

const bool kStarted = bp_test_start_library();

std::string sha256(const std::vector<uint8_t> &bytes) {
  signature_t *sg = sg_create(SF_SHA256);
  sg_block(sg, bytes.data(), bytes.size());
  const std::string out = sg_answer_hex(sg);
  sg_destroy(sg);
  return out;
}

std::vector<uint8_t> random_bytes(uint32_t seed, uint64_t n) {
  std::mt19937 r(seed);
  std::vector<uint8_t> out(n);
  for (auto &x : out) x = static_cast<uint8_t>(r());
  // Runs of one byte, so the parser meets repeats as well.
  for (uint64_t i = n / 3; i < n / 3 + std::min<uint64_t>(n / 10, 20000); i++) out[i] = 0x5A;
  return out;
}

bp_store_options_t plain_options() {
  bp_store_options_t o;
  bp_store_options_init(&o);
  o.reference_count = 1;
  return o;
}

// One stream on its own session; steps run between create and finish.
struct stream_run {
  explicit stream_run(store_world *w) : session(w) {
    const bp_store_options_t o = plain_options();
    EXPECT_EQ(store_text(bp_store_stream_create(session.t, session.log, 1, nullptr, 0, &o, &s)), "");
  }
  ~stream_run() {
    if (s != nullptr) bp_store_stream_destroy(s, session.log);
  }
  std::string write(const std::vector<uint8_t> &bytes, uint64_t from, uint64_t to, uint64_t piece) {
    for (uint64_t at = from; at < to; at += piece) {
      const std::string e = store_text(bp_store_stream_write(s, session.log, bytes.data() + at, std::min(piece, to - at)));
      if (!e.empty()) return e;
    }
    return "";
  }
  // The bytes through direct writes in pieces, the way a sender does it:
  // what the parser left goes again at the front of the next buffer.
  std::string write_direct(const std::vector<uint8_t> &bytes, uint64_t piece) {
    std::vector<uint8_t> buffer;
    uint64_t at = 0;
    do {
      const uint64_t n = std::min<uint64_t>(piece, bytes.size() - at);
      const uint64_t held = buffer.size();
      buffer.insert(buffer.end(), bytes.begin() + at, bytes.begin() + at + n);
      at += n;
      const uint8_t *rest = nullptr;
      const std::string e =
          store_text(bp_store_stream_write_direct(s, session.log, buffer.data(), held, n, at == bytes.size(), &rest));
      if (!e.empty()) return e;
      buffer.erase(buffer.begin(), buffer.begin() + (rest - buffer.data()));
    } while (at < bytes.size());
    return buffer.empty() ? "" : "held bytes after the last write";
  }
  std::vector<uint8_t> finish(store_world *w) {
    std::vector<uint8_t> tag(bp_blob_tree_tag_width(w->v->blob_tree));
    EXPECT_EQ(store_text(bp_store_stream_finish(s, session.log, tag.data())), "");
    return tag;
  }
  store_session session;
  bp_store_stream_t *s = nullptr;
};

struct size_case {
  uint64_t size;
  uint64_t piece;
};

class StoreStreamSizes : public ::testing::TestWithParam<size_case> {};

// The BLOB reads back as written whatever the piece size, through buffered
// and through direct writes, and the hash of hashes does not depend on
// where the stream was split (direct pieces of at least a blocklet).
TEST_P(StoreStreamSizes, ReadsBackEqual) {
  ASSERT_TRUE(kStarted);
  const size_case c = GetParam();
  store_world w;
  const std::vector<uint8_t> model = random_bytes(static_cast<uint32_t>(c.size), c.size);
  std::vector<uint8_t> tag, again;
  {
    stream_run run(&w);
    ASSERT_EQ(run.write(model, 0, model.size(), c.piece), "");
    EXPECT_EQ(bp_store_stream_tell(run.s), model.size());
    EXPECT_EQ(bp_store_stream_get_length(run.s), model.size());
    tag = run.finish(&w);
  }
  const store_readback back = store_read(&w, tag);
  ASSERT_TRUE(back.found);
  EXPECT_EQ(back.bytes.size(), model.size());
  EXPECT_EQ(sha256(back.bytes), sha256(model));
  {
    stream_run run(&w);
    ASSERT_EQ(run.write(model, 0, model.size(), model.size() + 1), "");
    again = run.finish(&w);
  }
  EXPECT_EQ(again, tag);
  EXPECT_EQ(store_read(&w, tag).references, 2u);
  std::vector<uint8_t> direct;
  {
    stream_run run(&w);
    ASSERT_EQ(run.write_direct(model, c.piece), "");
    EXPECT_EQ(bp_store_stream_tell(run.s), model.size());
    direct = run.finish(&w);
  }
  EXPECT_EQ(sha256(store_read(&w, direct).bytes), sha256(model));
  const uint64_t longest = static_cast<uint64_t>(bp_settings_get(w.v->settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  if (c.piece >= longest || c.piece >= model.size()) {
    EXPECT_EQ(direct, tag);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreStreamSizes,
                         ::testing::Values(size_case{0, 1}, size_case{1, 1}, size_case{70001, 1},
                                           size_case{300007, 13}, size_case{1234567, 4093},
                                           size_case{(3u << 20) + 11, 1u << 20}, size_case{(3u << 20) + 11, 65537}),
                         [](const ::testing::TestParamInfo<size_case> &i) {
                           return std::to_string(i.param.size) + "_by_" + std::to_string(i.param.piece);
                         });

// Under tag algorithm 0 the tag is the hash function over the stream.
TEST(StoreStream, StreamHashTag) {
  ASSERT_TRUE(kStarted);
  store_world w({{BP_SETTING_BLOB_TAG, 0}});
  const std::vector<uint8_t> model = random_bytes(3, 500001);
  stream_run run(&w);
  ASSERT_EQ(run.write(model, 0, model.size(), 7777), "");
  const std::vector<uint8_t> tag = run.finish(&w);
  std::vector<uint8_t> want(sg_width(w.v->hash_function));
  signature_t *sg = sg_create(w.v->hash_function);
  sg_compute(sg, model.data(), model.size(), want.data());
  sg_destroy(sg);
  want.resize(tag.size());
  EXPECT_EQ(tag, want);
  EXPECT_EQ(sha256(store_read(&w, tag).bytes), sha256(model));
}

// With the store's mode flag set, each stored BLOB is told at Information:
// its tag, its length in exact size notation and the filter found.
TEST(StoreStream, StoredBlobsAreToldWithTheirExactSizeWhenAsked) {
  ASSERT_TRUE(kStarted);
  store_world w;
  struct row {
    uint64_t size;
    int32_t mode_flag;
    const char *size_text;  // null: nothing told
  } rows[] = {{3u << 20, 1, "3M"}, {1536, 1, "1536"}, {1u << 20, 0, nullptr}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.size);
    w.v->mode_flag = r.mode_flag;
    const std::vector<uint8_t> model = random_bytes(static_cast<uint32_t>(r.size), r.size);
    stream_run run(&w);
    ASSERT_EQ(run.write(model, 0, model.size(), 65536), "");
    const std::vector<uint8_t> tag = run.finish(&w);
    std::string hex;
    for (uint8_t b : tag) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", b);
      hex += two;
    }
    const std::string told = "BLOB " + hex + " ";
    const std::string text = w.w.log.text();
    const size_t at = text.find(told);
    if (r.size_text == nullptr) {
      EXPECT_EQ(at, std::string::npos) << text;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at - 7, text.find('\n', at) - at + 7),
              "Stored " + told + r.size_text + " unfiltered.") << text;
  }
}

// Bytes 0-99, a seek to 200, bytes 200-299: the gap reads as zeros from
// pattern blocklets flagged as a hole. A gap longer than the maximum
// blocklet is cut into several.
TEST(StoreStream, NonLinearWriteLeavesZeroHole) {
  ASSERT_TRUE(kStarted);
  store_world w;
  const uint64_t max = static_cast<uint64_t>(bp_settings_get(w.v->settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  struct hole_case {
    uint64_t first_end, second, second_end;
  };
  for (const hole_case &h : {hole_case{100, 200, 300}, hole_case{5000, 5000 + 3 * max + 17, 5000 + 3 * max + 4000}}) {
    SCOPED_TRACE(h.second);
    const std::vector<uint8_t> source = random_bytes(9, h.second_end);
    std::vector<uint8_t> model(source);
    std::fill(model.begin() + static_cast<std::ptrdiff_t>(h.first_end),
              model.begin() + static_cast<std::ptrdiff_t>(h.second), 0);
    std::vector<uint8_t> tag;
    {
      stream_run run(&w);
      ASSERT_EQ(run.write(source, 0, h.first_end, 37), "");
      bp_store_stream_seek(run.s, h.second);
      ASSERT_EQ(run.write(source, h.second, h.second_end, 41), "");
      EXPECT_EQ(bp_store_stream_get_length(run.s), h.second_end);
      tag = run.finish(&w);
    }
    const store_readback back = store_read(&w, tag);
    EXPECT_EQ(back.bytes, model);
    uint64_t holes = 0;
    for (uint32_t f : back.entry_flags)
      if ((f & BP_STORE_PARSED_ENTRY_HOLE) != 0) holes++;
    EXPECT_EQ(holes, (h.second - h.first_end + max - 1) / max);
  }
  // Written backwards: the earlier range after the later one.
  const std::vector<uint8_t> model = random_bytes(10, 90000);
  std::vector<uint8_t> tag;
  {
    stream_run run(&w);
    bp_store_stream_seek(run.s, 50000);
    ASSERT_EQ(run.write(model, 50000, 90000, 999), "");
    bp_store_stream_seek(run.s, 0);
    ASSERT_EQ(run.write(model, 0, 50000, 1001), "");
    tag = run.finish(&w);
  }
  EXPECT_EQ(store_read(&w, tag).bytes, model);
}

// Stores bytes as a BLOB through a stream; its tag.
std::vector<uint8_t> store_bytes(store_world *w, const std::vector<uint8_t> &bytes) {
  stream_run run(w);
  EXPECT_EQ(run.write(bytes, 0, bytes.size(), 65536), "");
  return run.finish(w);
}

// Assertions seen while a test's handler is in: recorded, and the
// asserting call goes on to return its error.
std::vector<std::string> g_assertions;
void record_assertion(const char *text) { g_assertions.emplace_back(text); }

// Direct writes leave bytes with their caller: a buffered write, a seek,
// an append or the tag before the caller hands them in again would lose
// them, and each is the assertion (with an error where it returns).
TEST(StoreStream, HeldDirectBytesRefuseOtherWrites) {
  ASSERT_TRUE(kStarted);
  store_world w;
  const std::vector<uint8_t> bytes = random_bytes(6, 100000);
  const std::vector<uint8_t> source = store_bytes(&w, bytes);
  struct misuse_case {
    const char *name;
    int step;  // 0 buffered write, 1 seek then direct write, 2 append, 3 tag
    const char *assertion;
  };
  for (const misuse_case &c : {misuse_case{"buffered write", 0, "Previously stored BLOB data missing."},
                               misuse_case{"seek", 1, "The last write call had unbuffered data"},
                               misuse_case{"append", 2, "Previously stored BLOB data missing."},
                               misuse_case{"tag", 3, "Not all BLOB data stored."}}) {
    SCOPED_TRACE(c.name);
    stream_run run(&w);
    std::vector<uint8_t> buffer(bytes);
    const uint8_t *rest = nullptr;
    ASSERT_EQ(store_text(bp_store_stream_write_direct(run.s, run.session.log, buffer.data(), 0, buffer.size(), false,
                                                      &rest)),
              "");
    const uint64_t kept = static_cast<uint64_t>(buffer.data() + buffer.size() - rest);
    ASSERT_GT(kept, 0u);
    std::vector<uint8_t> held(rest, rest + kept);
    g_assertions.clear();
    rs_assertion_set_handler(record_assertion);
    error_stack_t *e = nullptr;
    uint64_t appended = 0;
    bool corrupt = false;
    std::vector<uint8_t> tag(source.size());
    switch (c.step) {
      case 0:
        e = bp_store_stream_write(run.s, run.session.log, bytes.data(), 10);
        break;
      case 1:
        bp_store_stream_seek(run.s, 500000);
        held.resize(kept + 10);
        e = bp_store_stream_write_direct(run.s, run.session.log, held.data(), kept, 10, true, &rest);
        break;
      case 2:
        e = bp_store_stream_append_blob(run.s, run.session.log, source.data(), false, 0, 10, &appended, &corrupt);
        break;
      default:
        e = bp_store_stream_get_tag(run.s, run.session.log, tag.data());
    }
    rs_assertion_set_handler(nullptr);
    EXPECT_NE(e, nullptr);
    es_free(e);
    ASSERT_FALSE(g_assertions.empty());
    EXPECT_NE(g_assertions[0].find(c.assertion), std::string::npos) << g_assertions[0];
  }
}

struct refusal_case {
  const char *name;
  std::vector<store_setting> settings;
  int step;  // 0 seek and write, 1 append, 2 write after tag, 3 append from past the end, 4 unknown source
  uint16_t shift;
  int32_t code;
  const char *text;
};

TEST(StoreStream, Refusals) {
  ASSERT_TRUE(kStarted);
  const std::vector<refusal_case> cases = {
      {"seek under the stream hash", {{BP_SETTING_BLOB_TAG, 0}}, 0, 0, 7,
       "Non-linear BLOB store is not supported with the current BLOB tag type."},
      {"seek without full hashes", {{BP_SETTING_BLOB_STORES_FULL_HASH, 0}}, 0, 0, 7,
       "Non-linear BLOB store is only supported with full BLOB blocklet hashes."},
      {"append under the stream hash", {{BP_SETTING_BLOB_TAG, 0}}, 1, 0, 7,
       "Writing another BLOB's data is not supported with the current BLOB tag type."},
      {"append with a shift", {}, 1, 3, 7, "Writing another BLOB's data is not supported with data shifting."},
      {"write after the tag", {}, 2, 0, 7, "Writing BLOB data after the tag has been retrieved is not supported."},
      {"append from past the source's end", {}, 3, 0, 8, "The requested segment is not in the source BLOB."},
      {"append of an unknown BLOB", {}, 4, 0, 5, "not found"},
  };
  for (const refusal_case &c : cases) {
    SCOPED_TRACE(c.name);
    store_world w(c.settings);
    const std::vector<uint8_t> bytes = random_bytes(4, 20000);
    const std::vector<uint8_t> source = store_bytes(&w, bytes);
    store_session session(&w);
    const bp_store_options_t o = plain_options();
    bp_store_stream_t *s = nullptr;
    ASSERT_EQ(store_text(bp_store_stream_create(session.t, session.log, 1, nullptr, c.shift, &o, &s)), "");
    ASSERT_EQ(store_text(bp_store_stream_write(s, session.log, bytes.data(), 1000)), "");
    error_stack_t *e = nullptr;
    uint64_t appended = 0;
    bool corrupt = false;
    std::vector<uint8_t> tag(source.size());
    std::vector<uint8_t> unknown(source.size(), 0xEE);
    switch (c.step) {
      case 0:
        bp_store_stream_seek(s, 5000);
        e = bp_store_stream_write(s, session.log, bytes.data(), 10);
        break;
      case 1:
        e = bp_store_stream_append_blob(s, session.log, source.data(), false, 0, 10, &appended, &corrupt);
        break;
      case 2:
        ASSERT_EQ(store_text(bp_store_stream_get_tag(s, session.log, tag.data())), "");
        e = bp_store_stream_write(s, session.log, bytes.data(), 10);
        break;
      case 3:
        e = bp_store_stream_append_blob(s, session.log, source.data(), false, 20001, 10, &appended, &corrupt);
        break;
      default:
        e = bp_store_stream_append_blob(s, session.log, unknown.data(), false, 0, 0, &appended, &corrupt);
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), c.code);
    EXPECT_NE(store_text(e).find(c.text), std::string::npos) << store_text(e);
    bp_store_stream_destroy(s, session.log);
    // Nothing of the refused BLOB remains; the source still reads.
    EXPECT_EQ(store_read(&w, source).bytes, bytes);
  }
}

// Pattern blocklets of a source cut by a segment: a four-byte pattern is
// rewritten from its value in the phase the cut leaves (checked against
// bytes built here by hand); a value that marks a longer pattern cannot be
// rebuilt, so cutting it is refused (7, 88391953), while taking it whole
// references it.
TEST(StoreStream, PatternSourcesCut) {
  ASSERT_TRUE(kStarted);
  store_world w;
  const std::vector<uint8_t> head = random_bytes(2, 1000);
  std::vector<uint8_t> four(999);
  for (size_t i = 0; i < four.size(); i++) four[i] = static_cast<uint8_t>(i % 4 + 1);  // 0x04030201
  const uint32_t marker = 0x05050005u;  // bytes 0, 2 and 3 equal, byte 1 is 0
  std::vector<uint8_t> longer(500, 5);
  std::vector<uint8_t> source(bp_blob_tree_tag_width(w.v->blob_tree), 0x3C);
  {
    store_session session(&w);
    bp_store_options_t o = plain_options();
    bp_store_parsed_t *p = nullptr;
    ASSERT_EQ(store_text(bp_store_parsed_create(session.t, &o, session.log, &p)), "");
    struct part {
      const std::vector<uint8_t> *bytes;
      uint32_t pattern;
    };
    for (const part &x : {part{&head, 0}, part{&four, 0x04030201u}, part{&longer, marker}, part{&head, 0}}) {
      const bp_blocklet_hash_t h = cluster_test_md5(x.bytes->data(), x.bytes->size());
      bp_parsed_blocklet_t b;
      bp_parsed_blocklet_set(&b, x.bytes->data(), x.bytes->size(), 0, x.bytes->size(), x.bytes->size(),
                             x.pattern != 0 ? uint32_t{BP_PARSED_BLOCKLET_PATTERN} : 0u, 0, x.pattern, h.bytes,
                             h.width);
      ASSERT_EQ(store_text(bp_store_parsed_data(p, session.log, &b)), "");
    }
    ASSERT_EQ(store_text(bp_store_parsed_finish(p, session.log, source.data())), "");
    bp_store_parsed_destroy(p, session.log);
  }
  struct cut_case {
    const char *name;
    uint64_t offset, length;
    const char *refusal;  // null: appended
  };
  for (const cut_case &c : {cut_case{"four-byte pattern at an odd phase", 1003, 500, nullptr},
                            cut_case{"from data into the pattern", 990, 20, nullptr},
                            cut_case{"longer pattern cut", 1999 + 100, 50, "88391953"},
                            cut_case{"longer pattern whole", 1999, 500, nullptr}}) {
    SCOPED_TRACE(c.name);
    stream_run run(&w);
    uint64_t appended = 0;
    bool corrupt = false;
    error_stack_t *e = bp_store_stream_append_blob(run.s, run.session.log, source.data(), false, c.offset, c.length,
                                                   &appended, &corrupt);
    if (c.refusal != nullptr) {
      // A deferred stitch meets the refusal when it runs, at the tag.
      std::vector<uint8_t> tag(source.size());
      if (e == nullptr) e = bp_store_stream_get_tag(run.s, run.session.log, tag.data());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), 7);
      EXPECT_NE(store_text(e).find(c.refusal), std::string::npos);
      continue;
    }
    ASSERT_EQ(store_text(e), "");
    EXPECT_EQ(appended, c.length);
    const std::vector<uint8_t> tag = run.finish(&w);
    if (c.offset >= 1999) continue;  // a longer pattern reads only through a retrieve
    std::vector<uint8_t> model(head);
    model.insert(model.end(), four.begin(), four.end());
    EXPECT_EQ(store_read(&w, tag).bytes,
              std::vector<uint8_t>(model.begin() + c.offset, model.begin() + c.offset + c.length));
  }
}

struct append_case {
  const char *name;
  int64_t stitches;  // deferred stitch capacity; 0 copies at once
};

class StoreStreamAppend : public ::testing::TestWithParam<append_case> {};

// Plain writes and segments of two stored BLOBs (cut inside blocklets,
// whole, the rest from an offset) give the concatenation; whole source
// blocklets are referenced at the source's clusters, only the cut ends are
// written anew.
TEST_P(StoreStreamAppend, SegmentsAgainstConcatenation) {
  ASSERT_TRUE(kStarted);
  store_world w({{BP_SETTING_DEFERRED_BLOB_STITCH_COUNT, GetParam().stitches}});
  const std::vector<uint8_t> a = random_bytes(21, 900001), b = random_bytes(22, 300003);
  const std::vector<uint8_t> ta = store_bytes(&w, a), tb = store_bytes(&w, b);
  std::vector<uint32_t> source_clusters = store_read(&w, ta).clusters;
  const std::vector<uint32_t> rb = store_read(&w, tb).clusters;
  source_clusters.insert(source_clusters.end(), rb.begin(), rb.end());
  const std::vector<uint8_t> own = random_bytes(23, 4000);
  struct piece {
    const std::vector<uint8_t> *tag;  // null: own bytes [from, from + length)
    uint64_t from, length;
  };
  const std::vector<piece> plan = {
      {nullptr, 0, 1000}, {&ta, 12345, 500000}, {&tb, 0, 0},      {nullptr, 1000, 3000},
      {&ta, 0, 77},       {&ta, 700000, 0},     {&tb, 299999, 4},
  };
  std::vector<uint8_t> model;
  std::vector<uint8_t> tag;
  const int64_t stitched = w.stat(BP_STAT_BLOB_STITCH_COUNT), deferred = w.stat(BP_STAT_BLOB_STITCH_DEFERRED_COUNT);
  {
    stream_run run(&w);
    for (const piece &p : plan) {
      if (p.tag == nullptr) {
        ASSERT_EQ(run.write(own, p.from, p.from + p.length, 333), "");
        model.insert(model.end(), own.begin() + static_cast<std::ptrdiff_t>(p.from),
                     own.begin() + static_cast<std::ptrdiff_t>(p.from + p.length));
        continue;
      }
      const std::vector<uint8_t> &src = p.tag == &ta ? a : b;
      const uint64_t length = p.length == 0 ? src.size() - p.from : p.length;
      uint64_t appended = 0;
      bool corrupt = true;
      ASSERT_EQ(store_text(bp_store_stream_append_blob(run.s, run.session.log, p.tag->data(), false, p.from,
                                                       p.length, &appended, &corrupt)),
                "");
      EXPECT_FALSE(corrupt);
      if (p.length != 0) {
        EXPECT_EQ(appended, length);
      }
      model.insert(model.end(), src.begin() + static_cast<std::ptrdiff_t>(p.from),
                   src.begin() + static_cast<std::ptrdiff_t>(p.from + length));
      EXPECT_EQ(bp_store_stream_get_length(run.s), model.size());
    }
    tag = run.finish(&w);
  }
  EXPECT_EQ(w.stat(BP_STAT_BLOB_STITCH_COUNT) - stitched, 5);
  // The whole-of-B and rest-of-A appends (length 0) are copied at once.
  EXPECT_EQ(w.stat(BP_STAT_BLOB_STITCH_DEFERRED_COUNT) - deferred, GetParam().stitches == 0 ? 0 : 3);
  const store_readback back = store_read(&w, tag);
  ASSERT_EQ(back.bytes.size(), model.size());
  EXPECT_EQ(sha256(back.bytes), sha256(model));
  // The source's clusters hold every blocklet that was referenced; at most
  // the own writes and two cut ends per segment were written.
  uint64_t written = 0, referenced = 0;
  for (size_t i = 0; i < back.entry_flags.size(); i++) {
    if ((back.entry_flags[i] & BP_STORE_PARSED_ENTRY_WRITTEN) != 0) {
      written++;
    } else if (back.clusters[i] != 0) {
      referenced++;
      EXPECT_NE(std::find(source_clusters.begin(), source_clusters.end(), back.clusters[i]), source_clusters.end());
    }
  }
  EXPECT_LE(written, 2u + 2 * 5);
  EXPECT_GT(referenced, source_clusters.size() / 3);
  // The sources are untouched.
  EXPECT_EQ(store_read(&w, ta).bytes, a);
  EXPECT_EQ(store_read(&w, tb).bytes, b);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreStreamAppend,
                         ::testing::Values(append_case{"deferred", 64}, append_case{"at_once", 0}),
                         [](const ::testing::TestParamInfo<append_case> &i) { return std::string(i.param.name); });

// The seam's store half: a stream through the table, a seek, an appended
// BLOB, the tag before finish.
TEST(StoreStream, SeamTable) {
  ASSERT_TRUE(kStarted);
  store_world w;
  bp_local_stream_ops_t ops{};
  bp_store_stream_fill_ops(&ops);
  const std::vector<uint8_t> a = random_bytes(31, 200000);
  const std::vector<uint8_t> ta = store_bytes(&w, a);
  store_session session(&w);
  const bp_store_options_t o = plain_options();
  void *stream = nullptr;
  ASSERT_EQ(store_text(ops.store_create(session.t, nullptr, &o, &stream)), "");
  ASSERT_EQ(store_text(ops.store_write(stream, a.data(), 5000)), "");
  uint64_t count = 0;
  bool corrupt = false;
  ASSERT_EQ(store_text(ops.store_write_blob(stream, ta.data(), static_cast<uint32_t>(ta.size()), false, 100, 1000,
                                            &count, &corrupt)),
            "");
  EXPECT_EQ(count, 1000u);
  ASSERT_EQ(store_text(ops.store_seek(stream, 9000)), "");
  ASSERT_EQ(store_text(ops.store_write(stream, a.data(), 10)), "");
  uint64_t position = 0, length = 0;
  ops.store_where(stream, &position, &length);
  EXPECT_EQ(position, 9010u);
  EXPECT_EQ(length, 9010u);
  std::vector<uint8_t> tag(ta.size()), final_tag(ta.size());
  ASSERT_EQ(store_text(ops.store_get_tag(stream, tag.data())), "");
  error_stack_t *e = ops.store_write(stream, a.data(), 1);
  EXPECT_EQ(es_get_code(e), ES_CODE_NOT_SUPPORTED);
  es_free(e);
  bp_operation_statistics_t stats;
  bp_operation_statistics_init(&stats);
  ASSERT_EQ(store_text(ops.store_finish(stream, final_tag.data(), &stats)), "");
  EXPECT_EQ(final_tag, tag);
  ops.store_destroy(stream);
  std::vector<uint8_t> model(a.begin(), a.begin() + 5000);
  model.insert(model.end(), a.begin() + 100, a.begin() + 1100);
  model.resize(9000, 0);
  model.insert(model.end(), a.begin(), a.begin() + 10);
  EXPECT_EQ(store_read(&w, tag).bytes, model);
}

// A store whose writes fail part-way ends with an error, and so does its
// transaction, never an abort: whatever the failure left open in the
// session journal is closed. Each failing write runs in a child of its
// own (an abort there is what this catches); the child exits 1 when the
// store went through, 0 when it failed and the transaction still ended.
TEST(StoreStream, AFailedWriteEndsTheTransactionWithAnError) {
  ASSERT_TRUE(kStarted);
  const std::vector<uint8_t> model = random_bytes(41, 3u << 20);
  // The world is made before the layer goes in: only the store's writes
  // are counted and failed.
  auto scenario = [&](const fault_plan &plan, fault_counts *counted) {
    store_world w;
    fault_files faults(plan);
    bp_transaction_t *t = nullptr;
    if (store_text(bp_transaction_create(w.v, w.log(), &t)) != "") return 0;
    bp_store_stream_t *s = nullptr;
    const bp_store_options_t o = plain_options();
    std::string e = store_text(bp_store_stream_create(t, w.log(), 1, nullptr, 0, &o, &s));
    for (uint64_t at = 0; e.empty() && at < model.size(); at += 65536)
      e = store_text(bp_store_stream_write(s, w.log(), model.data() + at, std::min<uint64_t>(65536, model.size() - at)));
    std::vector<uint8_t> tag(bp_blob_tree_tag_width(w.v->blob_tree));
    if (e.empty()) e = store_text(bp_store_stream_finish(s, w.log(), tag.data()));
    if (s != nullptr) bp_store_stream_destroy(s, w.log());
    const std::string ended = store_text(bp_transaction_destroy(t, w.log()));
    if (counted != nullptr) *counted = faults.counts();
    return e.empty() && ended.empty() ? 1 : 0;
  };
  fault_plan count;
  count.mode = FAULT_COUNT;
  fault_counts counts;
  ASSERT_EQ(scenario(count, &counts), 1);
  ASSERT_GT(counts.writes, 0u);
  const uint64_t step = std::getenv("ORVIK_FULL") != nullptr ? 1 : std::max<uint64_t>(1, counts.writes / 12);
  uint64_t failed = 0;
  for (uint64_t n = 1; n <= counts.writes; n += step) {
    fault_plan p;
    p.mode = FAULT_FAIL;
    p.target = FAULT_AT_WRITE;
    p.n = n;
    p.error = n % 2 ? EIO : ENOSPC;
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(scenario(p, nullptr));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << fault_plan_text(p) << ": the child died of signal " << WTERMSIG(status);
    ASSERT_LE(WEXITSTATUS(status), 1) << fault_plan_text(p);
    if (WEXITSTATUS(status) == 0) failed++;
  }
  std::printf("%llu of %llu writes failed the store\n", static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(counts.writes));
  EXPECT_GT(failed, 0u);
}

}  // namespace
