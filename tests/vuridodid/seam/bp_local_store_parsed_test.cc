// The store seam's parsed stores on every back end: BLOBs built from
// blocklets of unknown presence, known new, compressed and patterns read
// back byte for byte; a second BLOB by hash alone after a reopen; blocklets
// the store lacks; sequence tags across a reopen; the content hash against
// Python's hashlib; and each way a store can fail or be given up leaving no
// part of a BLOB.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_local_store.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/seam/seam_backends.h"

namespace {

const bool kStarted = bp_test_start_library();

// Owns the bytes a parsed blocklet points at (in vectors: a move keeps
// them where they are).
struct piece_t {
  std::vector<uint8_t> plain, block;
  bp_parsed_blocklet_t b;
  std::string text() const { return std::string(plain.begin(), plain.end()); }
};

piece_t make_piece(const seam_store &s, const std::string &bytes, bool compress = false) {
  piece_t p;
  p.plain.assign(bytes.begin(), bytes.end());
  uint8_t hash[SF_MAX_WIDTH];
  signature_t *sg = sg_create(s.hash_function());
  sg_compute(sg, p.plain.data(), p.plain.size(), hash);
  const uint64_t width = sg_width(s.hash_function());
  sg_destroy(sg);
  bp_parsed_blocklet_set(&p.b, p.plain.data(), p.plain.size(), 0, p.plain.size(), p.plain.size(), 0, 0, 0, hash,
                         width);
  if (compress) {
    std::vector<uint8_t> work(p.plain.size() + 4);
    p.block.resize(p.plain.size() + 36);
    compress_t *z = compress_new(COMPRESS_GZIP, 2);
    SEAM_OK(bp_parsed_blocklet_compress(&p.b, z, 2, work.data(), work.size(), p.block.data(), p.block.size(),
                                        nullptr));
    compress_free(z);
  }
  return p;
}

std::vector<piece_t> cut(const seam_store &s, const std::string &data, const std::vector<size_t> &lengths,
                         bool compress) {
  std::vector<piece_t> out;
  size_t at = 0;
  for (size_t n : lengths) {
    out.push_back(make_piece(s, data.substr(at, n), compress));
    at += n;
  }
  return out;
}

// A parsed store of the fixture's session; destroyed at the end of scope.
class parsed_store {
 public:
  explicit parsed_store(seam_store &s, bool check_data = false) : ops_(s.ops()->parsed) {
    bp_store_options_t options;
    bp_store_options_init(&options);
    options.check_data = check_data;
    SEAM_OK(ops_->create(s.session(), &options, &store_));
  }
  ~parsed_store() {
    if (store_ != nullptr) ops_->destroy(store_);
  }
  parsed_store(const parsed_store &) = delete;
  parsed_store &operator=(const parsed_store &) = delete;
  const bp_local_parsed_ops_t *operator->() const { return ops_; }
  void *get() const { return store_; }

 private:
  const bp_local_parsed_ops_t *ops_;
  void *store_ = nullptr;
};

class SeamParsed : public ::testing::TestWithParam<seam_backend_t> {};

// Compressible halves, so that the compressed form is kept.
std::string half_zeros(size_t n, uint32_t seed) {
  std::string data = seam_random(n, seed);
  for (size_t i = 0; i < data.size(); i += 2) data[i] = 0;
  return data;
}

TEST_P(SeamParsed, BlockletsThenByHashAfterAReopen) {
  seam_store s(GetParam(), 1);
  const std::string data = half_zeros(30000, 3);
  std::vector<uint8_t> tag(s.tag_width(), 0xA5);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    tag[0] = compress;
    std::vector<piece_t> pieces = cut(s, data, {1, 9000, 7, 20992}, compress);
    if (compress) {
      ASSERT_TRUE(pieces[1].b.flags & BP_PARSED_BLOCKLET_COMPRESSED);
    }
    {
      parsed_store p(s);
      SEAM_OK(p->store_data(p.get(), &pieces[0].b));
      SEAM_OK(p->store_data(p.get(), &pieces[1].b));
      SEAM_OK(p->store_new(p.get(), &pieces[2].b));
      SEAM_OK(p->store_data(p.get(), &pieces[3].b));
      EXPECT_EQ(p->get_max(p.get()), data.size());
      EXPECT_EQ(p->get_offset(p.get()), data.size());
      EXPECT_FALSE(p->is_finished(p.get()));
      SEAM_OK(p->finish(p.get(), tag.data(), s.tag_width()));
      EXPECT_TRUE(p->is_finished(p.get()));
      bp_operation_statistics_t stats;
      bp_operation_statistics_init(&stats);
      p->get_operation_statistics(p.get(), &stats);
      EXPECT_EQ(stats.input_bytes, data.size());
    }
    EXPECT_TRUE(s.read(tag) == data);
    EXPECT_EQ(s.references(tag), 1u);

    // The same blocklets by hash alone, after a reopen: present, stored,
    // nothing new; the tag gains a reference.
    s.reopen();
    {
      parsed_store p(s);
      for (piece_t &piece : pieces) {
        bp_parsed_blocklet_t by_hash = piece.b;
        by_hash.data = nullptr;
        by_hash.flags &= ~BP_PARSED_BLOCKLET_COMPRESSED;
        by_hash.compressed_length = 0;
        bool present = false, stored = false;
        uint32_t cluster = 0;
        SEAM_OK(p->presence(p.get(), &by_hash, &present, &cluster));
        EXPECT_TRUE(present);
        EXPECT_NE(cluster, 0u);
        SEAM_OK(p->store_hash(p.get(), &by_hash, cluster, &stored));
        EXPECT_TRUE(stored);
      }
      bp_operation_statistics_t stats;
      bp_operation_statistics_init(&stats);
      p->get_operation_statistics(p.get(), &stats);
      EXPECT_EQ(stats.unique_bytes_before_compression, 0u);
      SEAM_OK(p->finish(p.get(), tag.data(), s.tag_width()));
    }
    EXPECT_EQ(s.references(tag), 2u);
    EXPECT_TRUE(s.read(tag) == data);
  }
}

// A blocklet the store lacks is not stored by hash (*stored false, the
// offset stays); a pattern blocklet always is.
TEST_P(SeamParsed, UnknownBlockletsAndPatternsByHash) {
  seam_store s(GetParam(), 1);
  piece_t absent = make_piece(s, seam_random(100, 8));
  absent.b.data = nullptr;
  const std::string sevens(64, 7);
  piece_t seven = make_piece(s, sevens);
  bp_parsed_blocklet_t fill;
  bp_parsed_blocklet_set(&fill, nullptr, 64, 0, 64, 64, BP_PARSED_BLOCKLET_PATTERN, 0, 0x07070707, seven.b.hash.bytes,
                         seven.b.hash.width);
  std::vector<uint8_t> tag(s.tag_width(), 1);
  {
    parsed_store p(s);
    bool present = true, stored = true;
    SEAM_OK(p->presence(p.get(), &absent.b, &present, nullptr));
    EXPECT_FALSE(present);
    SEAM_OK(p->store_hash(p.get(), &absent.b, 0, &stored));
    EXPECT_FALSE(stored);
    EXPECT_EQ(p->get_max(p.get()), 0u);
    SEAM_OK(p->presence(p.get(), &fill, &present, nullptr));
    EXPECT_TRUE(present);
    SEAM_OK(p->store_hash(p.get(), &fill, 0, &stored));
    EXPECT_TRUE(stored);
    SEAM_OK(p->finish(p.get(), tag.data(), s.tag_width()));
  }
  EXPECT_TRUE(s.read(tag) == sevens);
}

// Sequence tags (BLOBTag 2): the same on every call for one BLOB, another
// for each BLOB, also after a reopen.
TEST_P(SeamParsed, SequenceTagsAreStableAndNew) {
  seam_store s(GetParam(), 2);
  ASSERT_EQ(s.tag_width(), 16u);
  piece_t piece = make_piece(s, seam_random(300, 5));
  std::set<std::vector<uint8_t>> tags;
  for (int i = 0; i < 4; ++i) {
    if (i == 2) s.reopen();
    parsed_store p(s);
    SEAM_OK(p->store_data(p.get(), &piece.b));
    std::vector<uint8_t> tag(16), again(16);
    SEAM_OK(p->sequence_tag(p.get(), tag.data(), 16));
    SEAM_OK(p->sequence_tag(p.get(), again.data(), 16));
    EXPECT_EQ(tag, again);
    SEAM_OK(p->finish(p.get(), tag.data(), 16));
    tags.insert(tag);
  }
  EXPECT_EQ(tags.size(), 4u);
  for (const auto &tag : tags) EXPECT_TRUE(s.read(tag) == piece.text());
}

// A store without sequence tags answers 7 when asked for one; the store
// stays usable.
TEST_P(SeamParsed, NoSequenceTagsUnderBlobTag1) {
  seam_store s(GetParam(), 1);
  piece_t piece = make_piece(s, seam_random(300, 15));
  std::vector<uint8_t> tag(16, 0);
  parsed_store p(s);
  EXPECT_EQ(seam_code(p->sequence_tag(p.get(), tag.data(), 16)), ES_CODE_NOT_SUPPORTED);
  SEAM_OK(p->store_data(p.get(), &piece.b));
  std::vector<uint8_t> name(s.tag_width(), 0x5A);
  SEAM_OK(p->finish(p.get(), name.data(), s.tag_width()));
  EXPECT_TRUE(s.read(name) == piece.text());
}

// A record longer than the store's longest blocklet is refused with 8,
// whatever call carries it and whether data is checked: no cluster could
// take it, and a pattern carries no data to bound it on the way in. A data
// call without data is refused too.
TEST_P(SeamParsed, RecordsLongerThanABlockletAreRefused) {
  seam_store s(GetParam(), 1);
  bp_settings_t *settings = bp_settings_create();
  s.ops()->get_settings(s.store(), settings);
  const uint64_t most = static_cast<uint64_t>(bp_settings_get(settings, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  bp_settings_destroy(settings);
  piece_t longest = make_piece(s, seam_random(most, 16));
  piece_t plain = make_piece(s, seam_random(most + 1, 17));
  const uint64_t huge = 2621440;  // 80 blocklets of the small settings
  bp_parsed_blocklet_t fill;
  bp_parsed_blocklet_set(&fill, nullptr, huge, 0, huge, huge, BP_PARSED_BLOCKLET_PATTERN | BP_PARSED_BLOCKLET_INCOMPRESSIBLE,
                         0, 0, plain.b.hash.bytes, plain.b.hash.width);
  bp_parsed_blocklet_t bare = longest.b;
  bare.data = nullptr;
  enum call_t { kData, kNew, kHash, kRun };
  const struct {
    const char *name;
    const bp_parsed_blocklet_t *b;
    call_t call;
    bool check_data;
  } cases[] = {{"pattern by hash, data checked", &fill, kHash, true},
               {"pattern by hash", &fill, kHash, false},
               {"pattern with data calls, data checked", &fill, kData, true},
               {"plain, data checked", &plain.b, kData, true},
               {"plain", &plain.b, kData, false},
               {"plain, known new", &plain.b, kNew, false},
               {"plain in a run", &plain.b, kRun, true},
               {"no data in a data call", &bare, kData, false}};
  uint8_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> tag(s.tag_width(), ++n);
    parsed_store p(s, c.check_data);
    SEAM_OK(p->store_data(p.get(), &longest.b));
    bool stored = false;
    uint64_t count = 0;
    const bp_parsed_blocklet_t run[] = {longest.b, *c.b};
    error_stack_t *e = c.call == kData  ? p->store_data(p.get(), c.b)
                       : c.call == kNew ? p->store_new(p.get(), c.b)
                       : c.call == kHash ? p->store_hash(p.get(), c.b, 0, &stored)
                                         : p->store_data_run(p.get(), run, 2, &count);
    EXPECT_EQ(seam_code(e), ES_CODE_INVALID_ARGUMENT);
    EXPECT_FALSE(stored);
    EXPECT_TRUE(p->is_finished(p.get()));
    EXPECT_NE(seam_code(p->finish(p.get(), tag.data(), s.tag_width())), 0);
    EXPECT_FALSE(s.exists(tag));
  }
}

// A pattern that comes without its bytes is stored from its fill, also
// when the store checks data (it then needs the bytes).
TEST_P(SeamParsed, PatternsWithoutBytesInDataCalls) {
  seam_store s(GetParam(), 1);
  const std::string sevens(5000, 7);
  piece_t seven = make_piece(s, sevens);
  bp_parsed_blocklet_t fill;
  bp_parsed_blocklet_set(&fill, nullptr, sevens.size(), 0, sevens.size(), sevens.size(), BP_PARSED_BLOCKLET_PATTERN, 0,
                         0x07070707, seven.b.hash.bytes, seven.b.hash.width);
  for (bool check : {false, true}) {
    SCOPED_TRACE(check ? "data checked" : "not checked");
    std::vector<uint8_t> tag(s.tag_width(), check ? 0x33 : 0x44);
    {
      parsed_store p(s, check);
      SEAM_OK(p->store_data(p.get(), &fill));
      SEAM_OK(p->store_new(p.get(), &fill));
      SEAM_OK(p->finish(p.get(), tag.data(), s.tag_width()));
    }
    EXPECT_TRUE(s.read(tag) == sevens + sevens);
  }
}

// The content hash is the hash function over the bytes so far (here MD5,
// checked with Python's hashlib); under BLOBTag 0 it is the BLOB's tag.
TEST_P(SeamParsed, ContentHashOfTheBytesSoFar) {
  seam_store s(GetParam(), 0);
  if (s.hash_function() != SF_MD5) GTEST_SKIP() << "the check is MD5's";
  const std::string data = seam_random(50000, 9);
  std::vector<piece_t> pieces = cut(s, data, {1, 20000, 29999}, false);
  std::vector<uint8_t> hash(s.tag_width());
  parsed_store p(s);
  std::string so_far;
  for (piece_t &piece : pieces) {
    SEAM_OK(p->store_data(p.get(), &piece.b));
    so_far += piece.text();
    SEAM_OK(p->content_hash(p.get(), hash.data(), s.tag_width()));
    const std::string want =
        parse_run_python("import sys, hashlib\nprint(hashlib.md5(sys.stdin.buffer.read()).hexdigest())\n", so_far);
    EXPECT_EQ(parse_hex(hash.data(), hash.size()), want.substr(0, 32));
  }
  SEAM_OK(p->finish(p.get(), hash.data(), s.tag_width()));
  EXPECT_TRUE(s.read(hash) == data);
}

// Each way a BLOB can fail or be given up leaves no BLOB under its tag;
// after a failing call store calls and finish fail too.
TEST_P(SeamParsed, NoHalfStoredBlob) {
  seam_store s(GetParam(), 1);
  piece_t a = make_piece(s, seam_random(1000, 6));
  piece_t b = make_piece(s, seam_random(1000, 7));
  piece_t z = make_piece(s, std::string(8000, '\0'), true);
  ASSERT_TRUE(z.b.flags & BP_PARSED_BLOCKLET_COMPRESSED);
  enum how_t { kCancel, kDestroy, kOverwrite, kHole, kBadBlock, kNarrowHash };
  const struct {
    const char *name;
    how_t how;
    int code;  // of the failing call; 0: the case ends without an error
  } cases[] = {{"cancel", kCancel, 0},
               {"destroy unfinished", kDestroy, 0},
               {"overwrite", kOverwrite, ES_CODE_NOT_SUPPORTED},
               {"hole", kHole, ES_CODE_INVALID_ARGUMENT},
               {"bad block", kBadBlock, ES_CODE_CORRUPTION},
               {"hash of another width", kNarrowHash, ES_CODE_INVALID_ARGUMENT}};
  uint8_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> tag(s.tag_width(), ++n);
    {
      parsed_store p(s);
      SEAM_OK(p->store_data(p.get(), &a.b));
      error_stack_t *e = nullptr;
      if (c.how == kCancel) {
        e = p->cancel(p.get());
      } else if (c.how == kOverwrite) {
        SEAM_OK(p->set_offset(p.get(), 999));
        e = p->store_data(p.get(), &b.b);
      } else if (c.how == kHole) {
        SEAM_OK(p->set_offset(p.get(), 1001));
        SEAM_OK(p->store_data(p.get(), &b.b));
        e = p->finish(p.get(), tag.data(), s.tag_width());
      } else if (c.how == kBadBlock) {
        bp_parsed_blocklet_t lie = z.b;
        lie.length = lie.input_length = lie.unfiltered_length = 7999;  // the block holds 8000
        e = p->store_data(p.get(), &lie);
      } else if (c.how == kNarrowHash) {
        bp_parsed_blocklet_t narrow = b.b;
        narrow.hash.width = 8;
        e = p->store_data(p.get(), &narrow);
      }
      EXPECT_EQ(seam_code(e), c.code);
      if (c.code != 0) {
        EXPECT_TRUE(p->is_finished(p.get()));
        EXPECT_NE(seam_code(p->store_data(p.get(), &b.b)), 0);
        EXPECT_NE(seam_code(p->finish(p.get(), tag.data(), s.tag_width())), 0);
      }
    }
    EXPECT_FALSE(s.exists(tag));
  }
}

// The run call is the data calls in order: a good run reads back whole,
// one with a hash of another width stops there with the call's code and
// leaves the store failed and no BLOB.
TEST_P(SeamParsed, RunCallStopsWhereTheLoopWould) {
  seam_store s(GetParam(), 1);
  const std::string data = half_zeros(30000, 5);
  std::vector<piece_t> pieces = cut(s, data, {9000, 1, 12000, 8999}, false);
  pieces[2] = make_piece(s, data.substr(9001, 12000), true);
  std::vector<bp_parsed_blocklet_t> run;
  for (const piece_t &p : pieces) run.push_back(p.b);
  for (bool narrow : {false, true}) {
    SCOPED_TRACE(narrow ? "narrow" : "good");
    std::vector<uint8_t> tag(s.tag_width(), narrow ? 0x11 : 0x22);
    std::vector<bp_parsed_blocklet_t> given(run);
    if (narrow) given[2].hash.width = 8;
    {
      parsed_store p(s);
      uint64_t stored = 99;
      const int code = seam_code(p->store_data_run(p.get(), given.data(), given.size(), &stored));
      EXPECT_EQ(code, narrow ? ES_CODE_INVALID_ARGUMENT : 0);
      EXPECT_EQ(stored, narrow ? 2u : 4u);
      EXPECT_EQ(p->is_finished(p.get()), narrow);
      if (!narrow) {
        SEAM_OK(p->finish(p.get(), tag.data(), s.tag_width()));
      }
    }
    EXPECT_EQ(s.exists(tag), !narrow);
    if (!narrow) {
      EXPECT_TRUE(s.read(tag) == data);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SeamParsed, ::testing::ValuesIn(seam_backends()), seam_backend_name);

}  // namespace
