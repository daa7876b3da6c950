// The BLOB parser without filtering: the same blocklets come out however
// the stream is split into writes (a table of split patterns, through a
// sender's buffer and parse by parse), as one final parse cuts them; the
// hashes are hashlib's; pipeline modes 1 to 3 give the same; the held-back
// last blocklet, consumed, offsets, patterns and refused settings.
#include "vuridodid/lib/parse/bp_blob_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "parse_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/parse/bp_pattern_blocklet_matcher.h"

namespace {

// Feeds byte streams to a blob parser in differing write sizes and compares the blocklets handed
// out, their offsets, flags, patterns and hashes. run_writes drives a parser through its cycle of
// parse, drain and drop the consumed bytes, and that order matters because a parse is refused
// while blocklets of the last one remain. Most tests set its result against one_final_parse, which
// goes through the same function with a single large write. The rows of lengths reach the parser
// through settings_for, and whoever calls that destroys the settings.
struct Lengths {
  const char *name;
  // Signed, so that RefusesWhatItCannotParse can also pass a parser of -1.
  int64_t parser, min, mean, max;
};

const Lengths kFlex5Server = {"Flex5 server", 5, 8192, 16384, 32768};
const Lengths kFlex5Defaults = {"Flex5 defaults", 5, 512, 2048, 8192};
const Lengths kFixed = {"Fixed-01", 0, 4096, 4096, 4096};

// Values are passed on without a range check, which lets the refusal test build impossible
// combinations and see the parser's creation reject them.
bp_settings_t *settings_for(const Lengths &l, int64_t hash = 0) {
  bp_settings_t *s = bp_settings_create();
  bp_settings_set(s, BP_SETTING_BLOCKLET_PARSER, l.parser);
  bp_settings_set(s, BP_SETTING_MINIMUM_BLOCKLET_LENGTH, l.min);
  bp_settings_set(s, BP_SETTING_MEAN_BLOCKLET_LENGTH, l.mean);
  bp_settings_set(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, l.max);
  bp_settings_set(s, BP_SETTING_HASH_FUNCTION, hash);
  return s;
}

// A blocklet restated in stream offsets, with its hash as hex text. The data pointer is left out
// because the buffer moves between parses and differs between runs.
struct Out {
  uint64_t offset, length, unfiltered;
  uint32_t flags, pattern;
  std::string hash;
  // Comparing two vectors of Out uses this, so runs are equal only if the number, order and each
  // field of their blocklets agree.
  bool operator==(const Out &o) const {
    return offset == o.offset && length == o.length && unfiltered == o.unfiltered &&
           flags == o.flags && pattern == o.pattern && hash == o.hash;
  }
};

// Hands out everything one parse gives; checks that each data blocklet
// points at the next stream bytes.
void drain(bp_blob_parser_t *p, const uint8_t *buffer, uint64_t stream_at, std::vector<Out> &out,
           const std::vector<uint8_t> &stream) {
  bp_parsed_blocklet_t b;
  uint64_t offset = 0;
  while (bp_blob_parser_next_blocklet(p, &b)) {
    // The data must lie in the caller's own buffer, directly behind the previous blocklet, so the
    // buffer may not change until draining is over.
    ASSERT_EQ(b.data, buffer + offset);
    // The bound comes first, since the memcmp below would otherwise read past the end of the
    // stream.
    ASSERT_LE(stream_at + offset + b.length, stream.size());
    ASSERT_EQ(memcmp(b.data, stream.data() + stream_at + offset, b.length), 0);
    out.push_back({stream_at + offset, b.length, b.unfiltered_length, b.flags, b.pattern,
                   parse_hex(b.hash.bytes, b.hash.width)});
    offset += b.length;
  }
  // The call that finds nothing more must also leave a zero length in b.
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(bp_blob_parser_consumed(p), offset);
}

// The stream written in the given pieces, in a sender's order: every
// write fills the parse buffer; a full buffer is parsed, its blocklets
// taken, the consumed bytes dropped. direct: each write is parsed as it
// comes (the buffer grows as needed).
std::vector<Out> run_writes(const bp_settings_t *s, const std::vector<uint8_t> &stream,
                            const std::vector<uint64_t> &pieces, bool direct, uint32_t mode,
                            bp_pattern_blocklet_matcher_t *matcher = nullptr) {
  std::vector<Out> out;
  bp_blob_parser_t *p = nullptr;
  error_stack_t *e = bp_blob_parser_create_mode(s, nullptr, matcher, true, nullptr, 1, nullptr,
                                                mode, 2, &p);
  // A fatal ASSERT returns without a value and can't be used in a function that returns a vector,
  // hence the EXPECT and the return by hand.
  EXPECT_EQ(e, nullptr);
  if (e != nullptr) {
    es_free(e);
    return out;
  }
  const uint64_t size = bp_blob_parser_buffer_size(s);
  std::vector<uint8_t> buffer;
  // The first carried bytes of the buffer were already seen by an earlier parse and anything
  // behind them is fresh. at counts the stream bytes written so far, so it runs ahead of stream_at
  // by the buffer's size.
  uint64_t carried = 0, at = 0, stream_at = 0;  // stream offset of buffer[0]
  auto parse = [&](uint64_t fresh, bool final) {
    EXPECT_EQ(bp_blob_parser_parse(p, buffer.data(), carried, fresh, final), nullptr);
    drain(p, buffer.data(), stream_at, out, stream);
    const uint64_t used = bp_blob_parser_consumed(p);
    // Dropping the consumed bytes moves the held-back tail to the front, where the next parse
    // expects its carried bytes.
    buffer.erase(buffer.begin(), buffer.begin() + used);
    stream_at += used;
    carried = buffer.size();
  };
  // The pieces repeat in a cycle until the stream is used up, so at least one of them must be
  // above zero or the loop would not end.
  for (size_t i = 0; at < stream.size(); ++i) {
    uint64_t n = std::min<uint64_t>(pieces[i % pieces.size()], stream.size() - at);
    while (n > 0) {
      // With the Flex5 server lengths size is 98266, so a buffer holding 90000 bytes takes 8266 of
      // a larger write and is then parsed. That parse has to consume something: with a buffer
      // still full, room would be 0 and the loop would stand still.
      const uint64_t room = direct ? n : std::min<uint64_t>(n, size - buffer.size());
      buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + at + room);
      at += room;
      n -= room;
      if (direct || buffer.size() == size) parse(buffer.size() - carried, false);
    }
  }
  // Runs even when there are no fresh bytes, because only a final parse releases the held-back
  // blocklet.
  parse(buffer.size() - carried, true);
  EXPECT_TRUE(buffer.empty());
  // Carried bytes pass through the parser more than once but count once, so both figures end at
  // the stream's length.
  EXPECT_EQ(bp_blob_parser_offset(p), stream.size());
  EXPECT_EQ(bp_blob_parser_high_water(p), stream.size());
  bp_blob_parser_destroy(p);
  return out;
}

// The piece of size + 1 is cut down to the stream's length, so the whole stream arrives as a
// single write. It is parsed once as non-final, and the closing parse then gets just the held-back
// tail with no fresh bytes.
std::vector<Out> one_final_parse(const bp_settings_t *s, const std::vector<uint8_t> &stream) {
  return run_writes(s, stream, {stream.size() + 1}, true, 0);
}

// Joins regular files until limit is reached. The last block read is kept whole, so the result can
// exceed limit by up to 65535 bytes, and it can be shorter where the directories are missing or
// small.
std::vector<uint8_t> usr_share_files(size_t limit) {
  std::vector<uint8_t> out;
  std::vector<std::string> dirs = {"/usr/share/common-licenses", "/usr/share/doc/cmake",
                                   "/usr/share/dict", "/usr/share/doc"};
  for (const std::string &d : dirs) {
    DIR *dir = opendir(d.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> names;
    while (dirent *ent = readdir(dir)) names.push_back(ent->d_name);
    closedir(dir);
    // readdir gives no fixed order, and sorting keeps the stream the same from run to run on one
    // machine.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
      const std::string path = d + "/" + n;
      struct stat st;
      // Drops subdirectories along with the "." and ".." entries. stat follows links, so a link to
      // a regular file is read.
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      FILE *f = fopen(path.c_str(), "rb");
      if (f == nullptr) continue;
      char buf[65536];
      size_t got;
      while ((got = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < limit)
        out.insert(out.end(), buf, buf + got);
      fclose(f);
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

// Each blocklet must start where the one before ended and the last must end with the stream, which
// rules out gaps, overlaps and lost bytes.
void expect_covers(const std::vector<Out> &out, const std::vector<uint8_t> &stream) {
  uint64_t at = 0;
  for (const Out &o : out) {
    ASSERT_EQ(o.offset, at);
    EXPECT_EQ(o.unfiltered, o.length);
    EXPECT_EQ(o.flags, uint32_t{BP_PARSED_BLOCKLET_SKIPPED_FILTER});
    at += o.length;
  }
  EXPECT_EQ(at, stream.size());
}

// Split patterns: write sizes repeated over the stream.
struct Split {
  const char *name;
  std::vector<uint64_t> pieces;
};

// Draws from the caller's generator, so each call gives new random sizes, repeatable through the
// fixed seed. The order of the rows matters, as HashesAreHashlibs picks one by index.
std::vector<Split> splits(std::mt19937_64 &rng, uint64_t max) {
  auto random_sizes = [&](uint64_t lo, uint64_t hi) {
    std::vector<uint64_t> v;
    // Both ends are included: for 1 to 64 the remainder is 0 to 63, and adding lo gives 1 to 64.
    for (int i = 0; i < 200; ++i) v.push_back(lo + rng() % (hi - lo + 1));
    return v;
  };
  return {
      {"one byte", {1}},
      {"1 to 64 bytes", random_sizes(1, 64)},
      {"1 byte to the maximum", random_sizes(1, max)},
      {"exactly the maximum", {max}},
      {"maximum plus one", {max + 1}},
      {"1 byte to 4 MiB", random_sizes(1, 4 << 20)},
      {"mixed", {1, 3 * max, 7, max - 1, 65536, 2}},
  };
}

TEST(BpBlobParser, SameBlockletsHoweverTheStreamIsSplit) {
  std::mt19937_64 rng(17);
  std::vector<uint8_t> noise = parse_random_bytes(rng, 3 << 20);
  std::vector<uint8_t> files = usr_share_files(3 << 20);
  // Guards against a machine with too few files, where the comparison would show little.
  ASSERT_GT(files.size(), 100000u);
  for (const Lengths &l : {kFlex5Server, kFlex5Defaults, kFixed}) {
    bp_settings_t *s = settings_for(l);
    for (const std::vector<uint8_t> *stream : {&noise, &files}) {
      const std::vector<Out> whole = one_final_parse(s, *stream);
      expect_covers(whole, *stream);
      ASSERT_GT(whole.size(), 10u);
      // Sizes built from the maximum put write boundaries at, just before and just after the
      // length of the longest blocklet.
      for (const Split &split : splits(rng, uint64_t(l.max))) {
        SCOPED_TRACE(std::string(l.name) + ", " + split.name);
        EXPECT_EQ(run_writes(s, *stream, split.pieces, false, 0), whole);
      }
      // Mode 1 (the Windows form) and the modes with hash workers (the
      // BNP4 source's) through the sender's buffer.
      for (uint32_t mode : {1u, 2u, 3u})
        EXPECT_EQ(run_writes(s, *stream, {1, 5000, 70000}, false, mode), whole) << l.name << mode;
    }
    bp_settings_destroy(s);
  }
}

// Each write parsed as it comes, down to single bytes: the held-back last
// blocklet alone keeps the cuts.
TEST(BpBlobParser, SameBlockletsParsedWriteByWrite) {
  std::mt19937_64 rng(23);
  // Far shorter than in the test above, since here each write costs a parse that cuts the
  // held-back tail again.
  std::vector<uint8_t> noise = parse_random_bytes(rng, 160 << 10);
  std::vector<uint8_t> files = usr_share_files(160 << 10);
  for (const Lengths &l : {kFlex5Defaults, kFlex5Server, kFixed}) {
    bp_settings_t *s = settings_for(l);
    for (const std::vector<uint8_t> *stream : {&noise, &files}) {
      const std::vector<Out> whole = one_final_parse(s, *stream);
      for (const Split &split : splits(rng, uint64_t(l.max))) {
        SCOPED_TRACE(std::string(l.name) + ", direct, " + split.name);
        if (split.pieces.size() == 1 && split.pieces[0] == 1) {
          // Every byte re-cuts the held-back tail: a shorter stream.
          const std::vector<uint8_t> prefix(stream->begin(), stream->begin() + (40 << 10));
          // The prefix needs its own reference: its last blocklet ends where the prefix does, and
          // the full stream may have no cut there.
          EXPECT_EQ(run_writes(s, prefix, split.pieces, true, 0), one_final_parse(s, prefix));
          continue;
        }
        EXPECT_EQ(run_writes(s, *stream, split.pieces, true, 0), whole);
        if (split.pieces.size() > 1) {
          EXPECT_EQ(run_writes(s, *stream, split.pieces, true, 1), whole);
        }
      }
    }
    bp_settings_destroy(s);
  }
}

TEST(BpBlobParser, HashesAreHashlibs) {
  if (!parse_have_python()) GTEST_SKIP() << "no python3";
  std::vector<uint8_t> files = usr_share_files(1 << 20);
  // A writable array, because mkstemp puts the real name over the X characters.
  char path[] = "/tmp/blob-parser-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, files.data(), files.size()), ssize_t(files.size()));
  close(fd);
  for (auto [hash, name] : {std::pair<int64_t, const char *>{0, "md5"}, {1, "sha1"}}) {
    bp_settings_t *s = settings_for(kFlex5Server, hash);
    std::mt19937_64 rng(2);
    // Row 2 is the pattern of 1 byte to the maximum, so blocklets often span several writes.
    std::vector<Out> out = run_writes(s, files, splits(rng, 32768)[2].pieces, false, 0);
    std::ostringstream in;
    in << path << "\n";
    for (const Out &o : out) in << o.length << "\n";
    // Python gets only the path and the lengths and adds up the offsets itself, so its hashes
    // match only if the blocklets follow each other from byte 0.
    const std::string script = std::string("import hashlib,sys\n") +
                               "lines=sys.stdin.read().split()\n"
                               "data=open(lines[0],'rb').read(); at=0\n"
                               "for n in lines[1:]:\n"
                               "  n=int(n); print(hashlib." + name + "(data[at:at+n]).hexdigest()); at+=n\n";
    std::vector<std::string> want = parse_lines(parse_run_python(script, in.str()));
    ASSERT_EQ(want.size(), out.size()) << name;
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].hash, want[i]) << name << " " << i;
    bp_settings_destroy(s);
  }
  unlink(path);
}

TEST(BpBlobParser, HoldsBackTheLastBlockletOfANonFinalBuffer) {
  bp_settings_t *s = settings_for(kFlex5Server);
  std::mt19937_64 rng(4);
  const uint64_t m = 32768;
  std::vector<uint8_t> data = parse_random_bytes(rng, 3 * m + 5000);
  std::vector<Out> whole = one_final_parse(s, data);
  bp_blob_parser_t *p = nullptr;
  ASSERT_EQ(bp_blob_parser_create(s, nullptr, nullptr, false, nullptr, 1, nullptr, &p), nullptr);
  EXPECT_EQ(bp_blob_parser_filter_type(p), 1);
  ASSERT_EQ(bp_blob_parser_parse(p, data.data(), 0, 3 * m, false), nullptr);
  std::vector<Out> first;
  drain(p, data.data(), 0, first, data);
  ASSERT_GE(first.size(), 1u);
  uint64_t sum = 0;
  for (const Out &o : first) sum += o.length;
  EXPECT_EQ(bp_blob_parser_consumed(p), sum);
  // Less than was given, which shows that a tail was kept back.
  EXPECT_LT(sum, 3 * m);
  // The offset covers the held-back bytes too, so it runs ahead of what was consumed.
  EXPECT_EQ(bp_blob_parser_offset(p), 3 * m);
  // The tail again in front of the rest, as the final buffer.
  ASSERT_EQ(bp_blob_parser_parse(p, data.data() + sum, 3 * m - sum, 5000, true), nullptr);
  std::vector<Out> second;
  drain(p, data.data() + sum, sum, second, data);
  EXPECT_EQ(bp_blob_parser_consumed(p), data.size() - sum);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, whole);

  // A parse with blocklets left to hand out is refused.
  core_capture capture;
  // Begins a new parse from which a single blocklet is taken, leaving it undrained for the refusal
  // below.
  ASSERT_EQ(bp_blob_parser_parse(p, data.data(), 0, m, true), nullptr);
  bp_parsed_blocklet_t b;
  ASSERT_TRUE(bp_blob_parser_next_blocklet(p, &b));
  error_stack_t *e = bp_blob_parser_parse(p, data.data(), 0, m, true);
  EXPECT_TRUE(capture.asserted("Not all previous parsed blocklets returned."));
  es_free(e);
  // Empties the parser, without which the next parse would be refused as well.
  while (bp_blob_parser_next_blocklet(p, &b)) {
  }
  // An empty final parse gives nothing.
  ASSERT_EQ(bp_blob_parser_parse(p, data.data(), 0, 0, true), nullptr);
  EXPECT_FALSE(bp_blob_parser_next_blocklet(p, &b));
  EXPECT_EQ(bp_blob_parser_consumed(p), 0u);
  bp_blob_parser_set_offset(p, 100);
  EXPECT_EQ(bp_blob_parser_offset(p), 100u);
  // Moving the offset back to 100 leaves the high water alone. It stands at 3 * m + 5000 from the
  // stream plus m from the later parse, 136072 in all; the refused and the empty parse add
  // nothing.
  EXPECT_EQ(bp_blob_parser_high_water(p), 4 * m + 5000);
  bp_blob_parser_destroy(p);
  bp_settings_destroy(s);
}

TEST(BpBlobParser, PatternBlocklets) {
  // Fixed cuts of 4096 make each run of equal bytes exactly one blocklet of the matcher's length.
  bp_settings_t *s = settings_for(kFixed);
  bp_pattern_blocklet_matcher_t *m = bp_pattern_blocklet_matcher_create(4096, SF_MD5);
  std::vector<uint8_t> data(4096, 0);
  data.insert(data.end(), 4096, 0xAB);
  std::mt19937_64 rng(8);
  std::vector<uint8_t> noise = parse_random_bytes(rng, 4096);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), 100, 0xAB);  // shorter than the matcher's length
  // Writes of 1000 bytes do not line up with 4096, so the patterns have to be found across write
  // boundaries. The matcher remains the test's and is destroyed after the parser that used it.
  std::vector<Out> out = run_writes(s, data, {1000}, false, 0, m);
  ASSERT_EQ(out.size(), 4u);
  const uint32_t skipped = BP_PARSED_BLOCKLET_SKIPPED_FILTER;
  EXPECT_EQ(out[0].flags, skipped | BP_PARSED_BLOCKLET_PATTERN);
  // Zero is a valid pattern, so the flag and not this value tells whether a blocklet matched.
  EXPECT_EQ(out[0].pattern, 0u);
  EXPECT_EQ(out[1].flags, skipped | BP_PARSED_BLOCKLET_PATTERN);
  // The fill byte repeated over all 32 bits.
  EXPECT_EQ(out[1].pattern, 0xABABABABu);
  EXPECT_EQ(out[2].flags, skipped);
  EXPECT_EQ(out[3].flags, skipped);
  EXPECT_EQ(out[3].length, 100u);
  bp_pattern_blocklet_matcher_destroy(m);
  bp_settings_destroy(s);
}

TEST(BpBlobParser, RefusesWhatItCannotParse) {
  struct Case {
    Lengths lengths;
    int64_t hash;
    uint8_t filter;
    int32_t code;
  } cases[] = {
      {{"min above max", 5, 40000, 16384, 32768}, 0, 1, 10011},
      {{"below the floor", 5, 16, 32, 48}, 0, 1, 10011},
      {{"unknown parser", 3, 8192, 16384, 32768}, 0, 1, 10011},
      {{"negative", -1, 8192, 16384, 32768}, 0, 1, 10011},
      {{"fixed too short", 0, 0, 32, 0}, 0, 1, 10011},
      {kFlex5Server, 77, 1, 10011},  // unknown hash function
  };
  core_capture capture;
  for (const Case &c : cases) {
    bp_settings_t *s = settings_for(c.lengths, c.hash);
    // A bogus non-null start value makes the null check below prove that a failed creation clears
    // the pointer.
    bp_blob_parser_t *p = reinterpret_cast<bp_blob_parser_t *>(1);
    error_stack_t *e = bp_blob_parser_create(s, nullptr, nullptr, false, nullptr, c.filter,
                                             nullptr, &p);
    EXPECT_EQ(es_code_or_zero(e), c.code) << c.lengths.name;
    EXPECT_EQ(p, nullptr);
    es_free(e);
    bp_settings_destroy(s);
  }
  // Bad settings come back as an error code and raise no assertion, unlike the parse refused for
  // blocklets left over.
  EXPECT_TRUE(capture.asserts().empty());
  // 20 is the smallest size with room for one entry.
  EXPECT_EQ(bp_blob_parser_meta_capacity(19), 0u);
  EXPECT_EQ(bp_blob_parser_meta_capacity(20), 1u);
  bp_settings_t *s = settings_for(kFlex5Server);
  // Comes to 98266, the maximum length plus twice 32749.
  EXPECT_EQ(bp_blob_parser_buffer_size(s), 32768u + 2 * (32768 - 19));
  // A partitioner the caller made stays the caller's.
  blocklet_parser_t *own = bp_settings_create_parser(s);
  bp_blob_parser_t *p = nullptr;
  ASSERT_EQ(bp_blob_parser_create(s, own, nullptr, false, nullptr, 1, nullptr, &p), nullptr);
  bp_blob_parser_destroy(p);
  // The partitioner must still be usable once the parser is gone, and the caller frees it.
  blocklet_parser_check(own);
  blocklet_parser_free(own);
  bp_settings_destroy(s);
}

}  // namespace
