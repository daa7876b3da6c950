// The simple store's parsed store reached through the store-parsed handle,
// where it goes beyond what every back end promises (that is the seam
// suite's, tests/vuridodid/seam): the forget switch, its numbering of
// sequence tags across a restart, metadata blocklets sound, damaged and
// from the filtering parser, and the handle's own checks.
#include "vuridodid/lib/handle/bp_handle_store_parsed.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "libfilter/filter_test_util.h"
#include "tools/store/vd_store.h"
#include "vuridodid/lib/handle/bp_handle.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"
#include "vuridodid/lib/parse/bp_meta_data.h"
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// The initialiser runs the library's start while the program's globals are set up, before gtest
// runs a test body.
const bool kStarted = bp_test_start_library();

// Owns the bytes a parsed blocklet points at.
struct piece_t {
  // `b` points into these vectors, so a piece has to outlive the use of its blocklet. Moving a
  // piece keeps the heap buffers and the pointers with them; a copy's `b` would still point at the
  // original's bytes.
  std::vector<uint8_t> plain, block;
  bp_parsed_blocklet_t b;
};

// Builds a blocklet that stands for its own bytes and nothing else: the covered lengths all equal
// the data's length. Tests that need a metadata blocklet, or one covering filtered-out headers,
// change the fields of `b` afterwards.
piece_t make_piece(std::vector<uint8_t> bytes, bool compress = false) {
  piece_t p;
  p.plain = std::move(bytes);
  uint8_t hash[16];
  signature_t *sg = sg_create(SF_MD5);
  // The hash is taken over the plain bytes before the optional compression, so it names the
  // contents and not their packed form.
  sg_compute(sg, p.plain.data(), p.plain.size(), hash);
  sg_destroy(sg);
  bp_parsed_blocklet_set(&p.b, p.plain.data(), p.plain.size(), 0, p.plain.size(), p.plain.size(), 0,
                         0, 0, hash, 16);
  if (compress) {
    std::vector<uint8_t> work(p.plain.size() + 4);
    p.block.resize(p.plain.size() + 36);
    compress_t *z = compress_new(COMPRESS_GZIP, 2);
    es_free(bp_parsed_blocklet_compress(&p.b, z, 2, work.data(), work.size(), p.block.data(),
                                        p.block.size(), nullptr));
    compress_free(z);
  }
  return p;
}

// The same size and seed give the same bytes in each run, so a failure repeats; tests use
// different seeds where blocklets must differ.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &c : v) c = static_cast<uint8_t>(rng());
  return v;
}

// Holds one store in a scratch directory with one handle and one session on it. A test calls
// open() first, then create() for each BLOB it wants to store, and destroys that store handle
// before the session under it is closed.
class ParsedStore : public ::testing::Test {
 protected:
  // The tag kind goes into the settings the store is initialised with, so reopen() need not repeat
  // it. A fatal assertion here ends only this helper, not the test that called it.
  void open(int tag_kind = 1) {
    bp_settings_t *s = bp_settings_create();
    bp_settings_set(s, BP_SETTING_BLOB_TAG, tag_kind);
    ASSERT_EQ(vd_store_init(dir.path().c_str(), s), nullptr);
    bp_settings_destroy(s);
    reopen();
  }
  // Closes what is open before opening the same directory again, which is how a test plays a
  // restart. A new session replaces the old one, so store handles made on the old one must be gone
  // by then.
  void reopen() {
    close();
    ASSERT_EQ(bp_handle_open_local(&vd_store_ops, nullptr, dir.path().c_str(), 0, &handle), nullptr);
    ASSERT_EQ(bp_session_handle_create(handle, nullptr, &session), nullptr);
  }
  // The session goes before the handle it was created on. Setting both to null lets this run
  // again: open() reaches it with nothing open yet, and TearDown() runs it after the test.
  void close() {
    if (session != nullptr) es_free(bp_session_handle_destroy(session, nullptr));
    bp_test_close_local(handle);
    session = nullptr;
    handle = nullptr;
  }
  void TearDown() override {
    // The switch takes no store argument, so it would outlast this test's store; it is put back to
    // 0 here because TearDown() runs even when an assertion ended the test early.
    vd_store_forget_after_presence(0);
    close();
  }
  // Starts a store with default options on the current session. A failure is recorded but does not
  // stop the test; the caller owns the handle and must destroy it.
  bp_handle_store_parsed_t *create() {
    bp_store_options_t options;
    bp_store_options_init(&options);
    bp_handle_store_parsed_t *h = nullptr;
    error_stack_t *e = bp_handle_store_parsed_create(session, &options, nullptr, &h);
    EXPECT_EQ(e, nullptr);
    es_free(e);
    return h;
  }
  std::vector<uint8_t> read_back(const std::vector<uint8_t> &tag, bool *found) {
    return bp_test_read_blob(session, tag, found);
  }

  // gtest builds a new fixture for each test, so no BLOBs or blocklets carry over from one test to
  // the next.
  bp_scratch_dir dir;
  bp_handle_t *handle = nullptr;
  bp_session_handle_t *session = nullptr;
};

TEST_F(ParsedStore, ForgetSwitchMakesTheStoreByHashMissOnce) {
  open();
  piece_t p = make_piece(random_bytes(5000, 4));
  bp_handle_store_parsed_t *h = create();
  ASSERT_EQ(bp_handle_store_parsed_store_data(h, nullptr, &p.b), nullptr);
  vd_store_forget_after_presence(2);
  // With no data pointer the copy offers only the hash and lengths, so the store can answer from
  // what it already holds but cannot take the bytes from here.
  bp_parsed_blocklet_t by_hash = p.b;
  by_hash.data = nullptr;
  std::vector<bool> answers;
  for (int i = 0; i < 4; ++i) {
    bool present = false, stored = false;
    ASSERT_EQ(bp_handle_store_parsed_presence(h, nullptr, &by_hash, &present, nullptr), nullptr);
    EXPECT_TRUE(present);
    ASSERT_EQ(bp_handle_store_parsed_store_hash(h, nullptr, &by_hash, 1, &stored), nullptr);
    answers.push_back(stored);
    // What a client does on a miss: it sends the blocklet itself. The round then adds the piece
    // once, whichever way it went.
    if (!stored) {
      ASSERT_EQ(bp_handle_store_parsed_store_blocklet(h, nullptr, &p.b), nullptr);
    }
  }
  // With the switch at 2, the store by hash misses after the second and the fourth presence
  // answer, though presence said yes in each round.
  EXPECT_EQ(answers, (std::vector<bool>{true, false, true, false}));
  // One piece from the first store and one from each of the four rounds: 5 * 5000 = 25000. A
  // missed store by hash adds nothing to the sum.
  EXPECT_EQ(bp_handle_store_parsed_get_max(h), 5u * 5000);
  ASSERT_EQ(bp_handle_store_parsed_cancel(h, nullptr), nullptr);
  bp_handle_store_parsed_destroy(h, nullptr);
}

// Sub-tree 0, then the numbers after the greatest stored, read again from
// the records after a restart.
TEST_F(ParsedStore, SequenceTagsNumberOnAfterARestart) {
  open(2);
  piece_t p = make_piece(random_bytes(300, 5));
  // Rounds 0 and 1 take numbers 1 and 2; round 2 reopens the store first and must get 3. The data
  // is the same each time, so only the numbering tells the BLOBs apart.
  for (int i = 0; i < 3; ++i) {
    if (i == 2) reopen();
    bp_handle_store_parsed_t *h = create();
    ASSERT_EQ(bp_handle_store_parsed_store_data(h, nullptr, &p.b), nullptr);
    std::vector<uint8_t> tag(16), want(16, 0);
    ASSERT_EQ(bp_handle_store_parsed_sequence_tag(h, nullptr, tag.data()), nullptr);
    // The number sits at the end of the 16 bytes and the rest stay zero: round 2 wants fifteen
    // zero bytes and then 3.
    want[15] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(tag, want);
    ASSERT_EQ(bp_handle_store_parsed_finish(h, nullptr, tag.data()), nullptr);
    bp_handle_store_parsed_destroy(h, nullptr);
  }
}

// Records packed as a metadata blocklet carries them.
std::vector<uint8_t> pack(const std::vector<std::pair<uint64_t, std::vector<uint8_t>>> &records) {
  std::vector<uint8_t> out;
  for (const auto &r : records) {
    bp_meta_data_t m;
    bp_meta_data_initialise(&m, 1, 0, false, r.first, r.second.data(), r.second.size());
    // The old size is where the next record starts. The write address is worked out after the
    // resize, which may move the buffer.
    const size_t at = out.size();
    out.resize(at + bp_meta_data_serialised_size(&m));
    bp_meta_data_serialise(&m, out.data() + at, out.size() - at);
  }
  return out;
}

// Filtered blocklets: two 512-byte headers the filter took out (at 0 and
// 1512) travel in one metadata blocklet; data blocklets cover their bytes
// and the headers before them. Sound ones read back as the stream (also
// by hash), damaged ones fail the store and leave no BLOB.
TEST_F(ParsedStore, FilteredBlockletsReadBackWithTheirRecords) {
  open();
  const std::vector<uint8_t> h1(512, 'H'), h2 = random_bytes(512, 9), d1 = random_bytes(1000, 10),
                             d2 = random_bytes(1000, 11);
  // The stream is h1 at 0 to 512, d1 to 1512, h2 to 2024 and d2 to 3024. Each data blocklet covers
  // 512 + 1000 = 1512 bytes, and two of them make 3024.
  std::vector<uint8_t> stream = h1;
  stream.insert(stream.end(), d1.begin(), d1.end());
  stream.insert(stream.end(), h2.begin(), h2.end());
  stream.insert(stream.end(), d2.begin(), d2.end());
  // `meta_bytes` becomes the metadata blocklet's input length and `covered` the unfiltered length
  // of both data blocklets, so a case can contradict its records without changing them.
  struct case_t {
    const char *name;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records;
    uint64_t meta_bytes, covered;
    int code;  // of the failing call (store or finish); 0: reads back
  };
  // Each bad case breaks one rule. Overlapping puts a record at 500 inside the one ending at 512;
  // past the end reaches 2900 + 512 = 3412 of 3024; bytes disagree claims 1000 for two records of
  // 512; 999 is less than the 1000 data bytes. "sound" must stay ahead of "sound by hash", which
  // needs its blocklets in the store.
  const case_t cases[] = {
      {"sound", {{0, h1}, {1512, h2}}, 1024, 1512, 0},
      {"sound by hash", {{0, h1}, {1512, h2}}, 1024, 1512, 0},
      {"out of order", {{1512, h2}, {0, h1}}, 1024, 1512, 8},
      {"overlapping", {{0, h1}, {500, h2}}, 1024, 1512, 8},
      {"past the end", {{0, h1}, {2900, h2}}, 1024, 1512, 8},
      {"bytes disagree", {{0, h1}, {1512, h2}}, 1000, 1512, 8},
      {"covering less than its data", {{0, h1}, {1512, h2}}, 1024, 999, 8},
      {"not records", {}, 1024, 1512, 8},
  };
  uint8_t n = 0;
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string which = c.name;
    // Each case has a tag of its own, from 0x41 up, so a failed case cannot find the BLOB of an
    // earlier one.
    std::vector<uint8_t> tag(16, static_cast<uint8_t>(0x40 + ++n));
    piece_t a = make_piece(d1), b = make_piece(d2);
    piece_t m = make_piece(c.records.empty() ? random_bytes(1057, 12) : pack(c.records));
    a.b.unfiltered_length = b.b.unfiltered_length = c.covered;
    m.b.flags = BP_PARSED_BLOCKLET_META_DATA;
    // The metadata blocklet covers no stream bytes itself, since the data blocklets already count
    // the headers; otherwise the BLOB's length would include them twice.
    m.b.unfiltered_length = 0;
    m.b.input_length = c.meta_bytes;
    bp_handle_store_parsed_t *h = create();
    error_stack_t *e = nullptr;
    // The metadata follows the data blocklets whose headers it carries. The first error ends the
    // loop and skips the finish, so a case may fail at either step.
    for (piece_t *p : {&a, &b, &m}) {
      if (e != nullptr) break;
      if (which == "sound by hash") {
        bool stored = false;
        e = bp_handle_store_parsed_store_hash(h, nullptr, &p->b, 0, &stored);
        EXPECT_TRUE(stored);  // the first case left each blocklet
      } else {
        e = bp_handle_store_parsed_store_data(h, nullptr, &p->b);
      }
    }
    if (e == nullptr) e = bp_handle_store_parsed_finish(h, nullptr, tag.data());
    bp_handle_store_parsed_destroy(h, nullptr);
    bool found = false;
    std::vector<uint8_t> back = read_back(tag, &found);
    if (c.code == 0) {
      EXPECT_EQ(e, nullptr) << (e != nullptr ? es_text(e, 1) : "");
      EXPECT_TRUE(found);
      EXPECT_TRUE(back == stream);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), c.code) << es_text(e, 1);
      EXPECT_FALSE(found);
    }
    es_free(e);
  }
}

// Metadata blocklets from a peer are hostile: sound packs with bytes
// flipped, cut short or standing for other lengths fail the store or read
// back as some stream of the BLOB's length, never past their bytes.
TEST_F(ParsedStore, RandomMetadataBlockletsNeverReadPastTheirBytes) {
  open();
  const std::vector<uint8_t> h(600, 'H'), d = random_bytes(3000, 21);
  // The undamaged pack fits a stream of 3000 + 2 * 600 = 4200 bytes: a header at 0, 1200 bytes of
  // data, a header at 1800 and the other 1800 bytes of data.
  const std::vector<uint8_t> sound = pack({{0, h}, {1800, h}});
  std::mt19937 rng(22);
  for (int i = 0; i < 300; i++) {
    std::vector<uint8_t> bytes = sound;
    // About one pack in four is cut, to between 20 bytes and one less than its full size; then one
    // to three single bits are flipped.
    if (rng() % 4 == 0) bytes.resize(20 + rng() % (bytes.size() - 20));
    for (int flips = 1 + rng() % 3; flips > 0; flips--) bytes[rng() % bytes.size()] ^= 1u << (rng() % 8);
    piece_t a = make_piece(d), m = make_piece(bytes);
    // The claimed length runs from 3000 to 4399, around the fitting 4200. The metadata length
    // below is the true 1200 about half the time, so that some rounds get past that comparison.
    a.b.unfiltered_length = 3000 + rng() % 1400;
    m.b.flags = BP_PARSED_BLOCKLET_META_DATA;
    m.b.unfiltered_length = 0;
    m.b.input_length = rng() % 2 == 0 ? 1200 : 1 + rng() % 2000;
    std::vector<uint8_t> tag(16, 0x80);
    // 300 rounds do not fit in one byte, so the round number is spread over two and no tag
    // repeats: round 299 gives 0x2b, 0x01.
    tag[0] = static_cast<uint8_t>(i);
    tag[1] = static_cast<uint8_t>(i >> 8);
    bp_handle_store_parsed_t *h2 = create();
    error_stack_t *e = bp_handle_store_parsed_store_data(h2, nullptr, &a.b);
    if (e == nullptr) e = bp_handle_store_parsed_store_data(h2, nullptr, &m.b);
    if (e == nullptr) e = bp_handle_store_parsed_finish(h2, nullptr, tag.data());
    bp_handle_store_parsed_destroy(h2, nullptr);
    bool found = false;
    std::vector<uint8_t> back = read_back(tag, &found);
    // A BLOB exists exactly when no call failed. Only its length is checked after that, because a
    // flip inside a header's contents can leave the records well formed.
    EXPECT_EQ(found, e == nullptr);
    if (found) {
      EXPECT_EQ(back.size(), a.b.unfiltered_length);
    }
    es_free(e);
  }
}

// A tar stream cut by the parser with the tar filter as a client cuts it:
// full buffers parsed, the unconsumed tail carried into the next one. The
// parser then hands out the records of the carried bytes again at the
// start of the next metadata blocklet; the BLOB must store and read back
// as the stream.
TEST_F(ParsedStore, TarThroughTheFilteringParserReadsBack) {
  ASSERT_EQ(bp_filter_library_initialise(), nullptr);
  open();
  std::mt19937 rng(31);
  std::string stream;
  for (int i = 0; stream.size() < (600u << 10); ++i) {
    std::string contents(rng() % 3000, '\0');
    for (char &c : contents) c = static_cast<char>(rng());
    stream += tar_member("f" + std::to_string(i), contents);
  }
  // A tar archive ends with two zero blocks of 512 bytes.
  stream.append(1024, '\0');
  bp_settings_t *settings = bp_settings_create();
  bp_blob_parser_t *parser = nullptr;
  ASSERT_EQ(bp_blob_parser_create(settings, nullptr, nullptr, false, nullptr, 3, nullptr, &parser), nullptr);
  const uint64_t size = bp_blob_parser_buffer_size(settings);
  bp_handle_store_parsed_t *h = create();
  error_stack_t *e = nullptr;
  uint64_t at = 0, carried = 0, end = 0, repeats = 0;
  std::string buffer;
  bp_blob_parser_set_offset(parser, 0);
  for (bool final = false; e == nullptr && !final;) {
    // Fills the room left beside the carried tail, or takes what remains of the stream if that is
    // less. The parse that receives the last bytes is marked final and ends the loop.
    const uint64_t fresh = std::min<uint64_t>(size - carried, stream.size() - at);
    buffer.append(stream, at, fresh);
    at += fresh;
    final = at == stream.size();
    e = bp_blob_parser_parse(parser, buffer.data(), carried, fresh, final);
    bp_parsed_blocklet_t b;
    while (e == nullptr && bp_blob_parser_next_blocklet(parser, &b)) {
      if ((b.flags & BP_PARSED_BLOCKLET_META_DATA) != 0) {
        bp_meta_data_t r;
        ASSERT_TRUE(bp_meta_data_deserialise(&r, b.data, b.length));
        // `end` is still where the last record of the previous metadata blocklet stopped, so a
        // first record starting before it is a repeat. It starts at 0, so the very first record
        // does not count.
        if (r.offset < end) ++repeats;
        // Records lie back to back, each a header and then its contents. The walk leaves `end` at
        // the close of the last one, ready for the next metadata blocklet.
        for (uint64_t i = 0; i < b.length; i += BP_META_DATA_HEADER_SIZE + r.length) {
          ASSERT_TRUE(bp_meta_data_deserialise(&r, b.data + i, b.length - i));
          end = r.offset + r.length;
        }
      }
      e = bp_handle_store_parsed_store_data(h, nullptr, &b);
    }
    // Removing the consumed bytes moves the tail to the front of the buffer, where the next parse
    // expects its carried bytes.
    buffer.erase(0, bp_blob_parser_consumed(parser));
    carried = buffer.size();
  }
  bp_blob_parser_destroy(parser);
  bp_settings_destroy(settings);
  EXPECT_GT(repeats, 0u);  // else this stream shows nothing
  const std::vector<uint8_t> tag(16, 0x77);
  if (e == nullptr) e = bp_handle_store_parsed_finish(h, nullptr, tag.data());
  bp_handle_store_parsed_destroy(h, nullptr);
  ASSERT_EQ(e, nullptr) << es_text(e, 1);
  bool found = false;
  const std::vector<uint8_t> back = read_back(tag, &found);
  EXPECT_TRUE(found);
  EXPECT_TRUE(back == std::vector<uint8_t>(stream.begin(), stream.end()));
  bp_filter_library_finalise();
}

TEST_F(ParsedStore, HandleChecks) {
  open();
  // Records the assertion messages, so the test can check which of the handle's checks fired.
  core_capture capture;
  bp_store_options_t options;
  bp_store_options_init(&options);
  bp_handle_store_parsed_t *h = nullptr;
  // The type is changed by hand to reach the check for remote sessions, and set back below because
  // create() and the closing of the session use this same object.
  session->type = BP_SESSION_HANDLE_REMOTE;
  error_stack_t *e = bp_handle_store_parsed_create(session, &options, nullptr, &h);
  EXPECT_NE(e, nullptr);
  es_free(e);
  EXPECT_TRUE(capture.asserted("Remote handle is not supported."));
  session->type = BP_SESSION_HANDLE_LOCAL;
  EXPECT_EQ(bp_handle_store_parsed_get_max(nullptr), 0u);
  EXPECT_TRUE(capture.asserted("Store parsed handle Is NULL."));
  h = create();
  EXPECT_EQ(bp_handle_store_parsed_get_session(h), session);
  // A handle with a wrong mark reports itself finished, and a null one above has a maximum of 0.
  // The mark is restored before the destroy, so that the destroy gets a valid handle.
  h->magic2 = 0;
  EXPECT_TRUE(bp_handle_store_parsed_is_finished(h));
  EXPECT_TRUE(capture.asserted("Store parsed handle mag2."));
  h->magic2 = BP_HANDLE_STORE_PARSED_MAGIC2;
  bp_handle_store_parsed_destroy(h, nullptr);
}

}  // namespace
