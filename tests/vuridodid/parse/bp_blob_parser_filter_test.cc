// The BLOB parser's filter stage: archives made at test time by GNU tar
// and GNU cpio, streams of random bytes with planted headers, written in
// random pieces in a sender's order through the parser with filter type 3.
// The data blocklets and the records of the metadata blocklets must give
// back the stream byte for byte; the records must be the headers the
// master filter finds in the whole stream; every stream byte is accounted
// for once in the unfiltered lengths and once in the input lengths.
#include "vuridodid/lib/parse/bp_blob_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "libfilter/filter_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "parse_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/parse/bp_meta_data.h"

namespace {

struct Lengths {
  const char *name;
  int64_t parser, min, mean, max;
};

const Lengths kServer = {"Flex5 server", 5, 8192, 16384, 32768};
// Metadata blocklets of 256 bytes: every tar header is cut into pieces.
const Lengths kTiny = {"Flex5 tiny", 5, 64, 128, 256};

bp_settings_t *settings_for(const Lengths &l) {
  bp_settings_t *s = bp_settings_create();
  bp_settings_set(s, BP_SETTING_BLOCKLET_PARSER, l.parser);
  bp_settings_set(s, BP_SETTING_MINIMUM_BLOCKLET_LENGTH, l.min);
  bp_settings_set(s, BP_SETTING_MEAN_BLOCKLET_LENGTH, l.mean);
  bp_settings_set(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, l.max);
  return s;
}

// What a parse run gave: the data and the records, as a store keeps them.
struct Parsed {
  stripped_stream stripped;
  std::vector<std::string> data_hashes;  // of data blocklets, with their bytes
  std::vector<std::string> data_blocklets;
  uint64_t unfiltered = 0;  // sum over data blocklets
  uint64_t input = 0;       // sum of the metadata blocklets' input lengths
  uint64_t meta_blocklets = 0;
  uint8_t detected = 0;
};

// Hands out one parse; checks what each blocklet claims about itself.
void drain(bp_blob_parser_t *p, const bp_settings_t *s, bp_meta_data_array_t *records,
           Parsed *out) {
  const uint64_t max = uint64_t(bp_settings_get(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH));
  bp_parsed_blocklet_t b;
  uint64_t unfiltered = 0;
  bool data_seen = false;
  while (bp_blob_parser_next_blocklet(p, &b)) {
    if (b.flags & BP_PARSED_BLOCKLET_META_DATA) {
      ASSERT_FALSE(data_seen) << "metadata after data";
      ASSERT_LE(b.length, max);
      ASSERT_TRUE(bp_meta_data_is_sequence(b.data, b.length));
      error_stack_t *e = bp_meta_data_array_add_serialised(records, b.data, b.length);
      ASSERT_EQ(e, nullptr) << es_message(e, 0);
      out->input += b.input_length;
      ++out->meta_blocklets;
      continue;
    }
    data_seen = true;
    EXPECT_EQ((b.flags & BP_PARSED_BLOCKLET_SKIPPED_FILTER) != 0, p->master == nullptr);
    EXPECT_GE(b.unfiltered_length, b.length);
    out->stripped.data.append(reinterpret_cast<const char *>(b.data), b.length);
    out->data_blocklets.emplace_back(reinterpret_cast<const char *>(b.data), b.length);
    out->data_hashes.push_back(parse_hex(b.hash.bytes, b.hash.width));
    unfiltered += b.unfiltered_length;
  }
  EXPECT_EQ(bp_blob_parser_consumed(p), unfiltered);
  out->unfiltered += unfiltered;
}

// The stream written in the given pieces in a sender's order: every write
// fills the parse buffer, a full buffer is parsed, its blocklets taken and
// the consumed bytes dropped; the rest is parsed as final. direct: each
// write is parsed as it comes (the buffer grows as needed).
Parsed run_parser(const bp_settings_t *s, const std::string &stream,
                  const std::vector<uint64_t> &pieces, bool direct, uint8_t filter_type = 3) {
  Parsed out;
  bp_blob_parser_t *p = nullptr;
  error_stack_t *e = bp_blob_parser_create(s, nullptr, nullptr, false, nullptr, filter_type,
                                           nullptr, &p);
  EXPECT_EQ(e, nullptr);
  if (e != nullptr) {
    es_free(e);
    return out;
  }
  bp_meta_data_array_t *records = bp_meta_data_array_create();
  const uint64_t size = bp_blob_parser_buffer_size(s);
  std::string buffer;
  uint64_t carried = 0, at = 0;
  auto parse = [&](bool final) {
    EXPECT_EQ(bp_blob_parser_parse(p, buffer.data(), carried, buffer.size() - carried, final),
              nullptr);
    drain(p, s, records, &out);
    buffer.erase(0, bp_blob_parser_consumed(p));
    carried = buffer.size();
  };
  for (size_t i = 0; at < stream.size(); ++i) {
    uint64_t n = std::min<uint64_t>(pieces[i % pieces.size()], stream.size() - at);
    while (n > 0) {
      const uint64_t room = direct ? n : std::min<uint64_t>(n, size - buffer.size());
      buffer.append(stream, at, room);
      at += room;
      n -= room;
      if (direct || buffer.size() == size) parse(false);
    }
  }
  parse(true);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(bp_blob_parser_offset(p), stream.size());
  out.detected = bp_blob_parser_filter_type(p);
  bp_blob_parser_destroy(p);
  for (uint64_t i = 0; i < bp_meta_data_array_count(records); ++i) {
    const bp_meta_data_t *r = bp_meta_data_array_get(records, i);
    out.stripped.records.push_back(
        {bp_meta_data_get_offset(r),
         std::string(reinterpret_cast<const char *>(bp_meta_data_get_data(r)),
                     bp_meta_data_get_length(r))});
  }
  bp_meta_data_array_destroy(records);
  return out;
}

// The records with adjacent ones joined, as metadata locations.
std::vector<stream_location> record_ranges(const Parsed &r) {
  std::vector<stream_location> out;
  for (const auto &rec : r.stripped.records) {
    if (!out.empty() && uint64_t(out.back().offset) + out.back().length == rec.first)
      out.back().length += rec.second.size();
    else
      out.push_back({1, int64_t(rec.first), rec.second.size(), 0});
  }
  return out;
}

// Everything a filtered parse must keep, whatever the pieces. When a
// metadata blocklet holds a whole header (all_headers), the records are
// also the headers the master filter finds in the stream at once;
// otherwise a header split over two buffers may stay data, since the
// parser holds back a partial header only within one blocklet's capacity.
void expect_whole(const std::string &stream, const Parsed &r, const std::string &what,
                  bool all_headers) {
  EXPECT_EQ(reinsert_metadata(r.stripped), stream) << what;
  EXPECT_EQ(r.unfiltered, stream.size()) << what;
  uint64_t meta = 0;
  for (const auto &rec : r.stripped.records) meta += rec.second.size();
  EXPECT_EQ(r.input, meta) << what;
  EXPECT_EQ(r.stripped.data.size() + meta, stream.size()) << what;
  if (!all_headers) return;
  const filter_run whole = run_filter(stream, {stream.size()});
  EXPECT_EQ(record_ranges(r), metadata_only(merged(whole.locations))) << what;
}

class ParserFilter : public filter_framework {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/parser_filter_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string tree = dir_ + "/tree";
    const std::string long_dir = std::string(60, 'd') + "/" + std::string(60, 'e');
    const std::string setup =
        "set -e; mkdir -p " + tree + "/docs " + tree + "/" + long_dir + "; cd " + tree +
        "; n=0; for f in /usr/share/doc/*/copyright; do n=$((n+1)); [ $n -le 40 ] || break; "
        "cp \"$f\" docs/$(basename $(dirname \"$f\")).txt; done; "
        ": > zero; printf x > one; head -c 511 /dev/urandom > b511; head -c 512 /dev/urandom > "
        "b512; head -c 513 /dev/urandom > b513; head -c 70000 /dev/urandom > big; "
        "printf long > " + long_dir + "/" + std::string(90, 'f') + "; ln -s one link";
    ASSERT_EQ(system(setup.c_str()), 0);
    for (const char *format : {"ustar", "gnu", "pax"})
      ASSERT_EQ(system(("tar --format=" + std::string(format) + " -cf " + dir_ + "/" + format +
                        ".tar -C " + tree + " .")
                           .c_str()),
                0);
    ASSERT_EQ(system(("cd " + tree + " && find . | LC_ALL=C sort | cpio --quiet -o -H newc > " +
                      dir_ + "/newc.cpio")
                         .c_str()),
              0);
  }
  static void TearDownTestSuite() { (void)system(("rm -rf " + dir_).c_str()); }
  static std::string dir_;
};

std::string ParserFilter::dir_;

TEST_F(ParserFilter, ArchivesComeBackByteForByteHoweverTheyAreWritten) {
  std::mt19937_64 rng(28);
  const struct {
    const char *file;
    uint8_t type;
  } archives[] = {{"ustar.tar", BP_FILTER_TYPE_TAR},
                  {"gnu.tar", BP_FILTER_TYPE_TAR},
                  {"pax.tar", BP_FILTER_TYPE_TAR},
                  {"newc.cpio", BP_FILTER_TYPE_CPIO_NEWC}};
  for (const Lengths &l : {kServer, kTiny}) {
    bp_settings_t *s = settings_for(l);
    for (const auto &a : archives) {
      const std::string stream = read_file(dir_ + "/" + a.file);
      ASSERT_GT(stream.size(), 100000u) << a.file;
      for (int round = 0; round < 6; ++round) {
        const uint64_t max_piece = round % 3 == 0 ? 700 : round % 3 == 1 ? 20000 : 3 << 20;
        // The first header is found by its magic only when both lie in the
        // first buffer; the filter then follows the members whatever the
        // pieces.
        std::vector<uint64_t> pieces = {1024 + rng() % max_piece};
        for (int i = 0; i < 300; ++i) pieces.push_back(1 + rng() % max_piece);
        const bool direct = round < 3;
        const std::string what = std::string(l.name) + " " + a.file + " round " +
                                 std::to_string(round) + (direct ? " direct" : " buffered");
        Parsed r = run_parser(s, stream, pieces, direct);
        expect_whole(stream, r, what, l.max == kServer.max);
        EXPECT_EQ(r.detected, a.type) << what;
        EXPECT_GT(r.meta_blocklets, 0u) << what;
        if (l.max == kTiny.max) {
          EXPECT_GT(r.stripped.records.size(), record_ranges(r).size()) << "headers cut";
        }
      }
    }
    bp_settings_destroy(s);
  }
}

// A caller that keeps a parse's blocklets past the next parse trades the
// filter buffer they point into for another between parses: later parses
// fill the other one and never the one handed out. Refused while a parse
// still has blocklets to hand out.
TEST_F(ParserFilter, AnExchangedFilterBufferKeepsItsBlockletsThroughTheNextParse) {
  bp_settings_t *s = settings_for(kServer);
  const std::string stream = read_file(dir_ + "/gnu.tar");
  bp_blob_parser_t *p = nullptr;
  ASSERT_EQ(bp_blob_parser_create(s, nullptr, nullptr, false, nullptr, 3, nullptr, &p), nullptr);
  // Small parses, so that the archive takes many.
  const uint64_t size = bp_blob_parser_buffer_size(s);
  struct Held {
    const uint8_t *data;
    std::string bytes;
  };
  std::vector<Held> held;  // the last parse's blocklets in the buffer handed out
  uint8_t *mine = nullptr;
  uint64_t mine_size = 0, carried = 0, at = 0, checked = 0;
  std::string buffer, data;
  bool final = false;
  while (!final) {
    const uint64_t n = std::min<uint64_t>(size - buffer.size(), stream.size() - at);
    buffer.append(stream, at, n);
    at += n;
    final = at == stream.size();
    ASSERT_EQ(bp_blob_parser_parse(p, buffer.data(), carried, buffer.size() - carried, final), nullptr);
    uint8_t *none = nullptr;
    uint64_t none_size = 0;
    EXPECT_FALSE(bp_blob_parser_exchange_filter_buffer(p, &none, &none_size));
    EXPECT_EQ(none, nullptr);
    for (const Held &h : held) EXPECT_EQ(std::string(reinterpret_cast<const char *>(h.data), h.bytes.size()), h.bytes);
    checked += held.size();
    held.clear();
    std::vector<Held> now;
    bp_parsed_blocklet_t b;
    while (bp_blob_parser_next_blocklet(p, &b)) {
      if (b.flags & BP_PARSED_BLOCKLET_META_DATA) continue;
      data.append(reinterpret_cast<const char *>(b.data), b.length);
      now.push_back({b.data, std::string(reinterpret_cast<const char *>(b.data), b.length)});
    }
    buffer.erase(0, bp_blob_parser_consumed(p));
    carried = buffer.size();
    // The buffer of the parse before goes back; this parse's comes out.
    ASSERT_TRUE(bp_blob_parser_exchange_filter_buffer(p, &mine, &mine_size));
    for (Held &h : now)
      if (mine != nullptr && h.data >= mine && h.data + h.bytes.size() <= mine + mine_size) held.push_back(h);
  }
  EXPECT_GT(checked, 10u);
  // The same data as without the exchanges.
  EXPECT_EQ(data, run_parser(s, stream, {size}, false).stripped.data);
  bp_blob_parser_destroy(p);
  mem_free(mine);
  bp_settings_destroy(s);
}

// Random bytes with tar and cpio headers planted whole, damaged and cut
// short, ending anywhere: whatever the filters make of them, nothing is lost
// or doubled and no assertion fires.
TEST_F(ParserFilter, HostileStreamsLoseNothing) {
  std::mt19937_64 rng(2828);
  core_capture capture;
  bp_settings_t *tiny = settings_for(kTiny), *server = settings_for(kServer);
  for (int round = 0; round < 40; ++round) {
    std::string stream;
    const uint64_t target = 20000 + rng() % 200000;
    while (stream.size() < target) {
      const std::vector<uint8_t> noise = parse_random_bytes(rng, rng() % 3000);
      stream.append(noise.begin(), noise.end());
      std::string h;
      switch (rng() % 4) {
        case 0: h = tar_member("m" + std::to_string(rng() % 1000), std::string(rng() % 2000, 'c')); break;
        case 1: h = tar_header("x", rng() % 100000); break;
        case 2: h = std::string("070701") + std::string(104, '0') + "name"; break;
        default: h = "ustar"; break;
      }
      if (rng() % 3 == 0 && !h.empty()) h[rng() % h.size()] ^= char(1 + rng() % 255);
      if (rng() % 4 == 0) h.resize(rng() % (h.size() + 1));
      stream += h;
    }
    std::vector<uint64_t> pieces;
    for (int i = 0; i < 100; ++i) pieces.push_back(1 + rng() % (round % 2 ? 5000 : 70000));
    const std::string what = "round " + std::to_string(round);
    Parsed r = run_parser(round % 3 == 0 ? server : tiny, stream, pieces, round % 2 == 0);
    EXPECT_EQ(reinsert_metadata(r.stripped), stream) << what;
    EXPECT_EQ(r.unfiltered, stream.size()) << what;
  }
  EXPECT_TRUE(capture.asserts().empty());
  bp_settings_destroy(tiny);
  bp_settings_destroy(server);
}

// Moving the stream offset resets the master filter: a new archive given
// after the move is found from its first header, its records at the new
// offsets, and a record a move made the parser forget is not marked seen.
TEST_F(ParserFilter, SetOffsetSearchesTheNextStreamAfresh) {
  bp_settings_t *s = settings_for(kServer);
  const std::string a = read_file(dir_ + "/ustar.tar"), b = read_file(dir_ + "/gnu.tar");
  bp_blob_parser_t *p = nullptr;
  ASSERT_EQ(bp_blob_parser_create(s, nullptr, nullptr, false, nullptr, 3, nullptr, &p), nullptr);
  // Half of a, cut inside a member's contents.
  bp_meta_data_array_t *records = bp_meta_data_array_create();
  Parsed first;
  const std::string half = a.substr(0, a.size() / 2 + 100);
  ASSERT_EQ(bp_blob_parser_parse(p, half.data(), 0, half.size(), false), nullptr);
  drain(p, s, records, &first);
  EXPECT_GT(bp_meta_data_array_count(records), 0u);
  bp_meta_data_array_clear(records);
  // b from its start, as a stream at 1 GiB.
  const uint64_t base = uint64_t(1) << 30;
  bp_blob_parser_set_offset(p, base);
  EXPECT_EQ(bp_blob_parser_offset(p), base);
  Parsed second;
  ASSERT_EQ(bp_blob_parser_parse(p, b.data(), 0, b.size(), true), nullptr);
  drain(p, s, records, &second);
  EXPECT_EQ(bp_blob_parser_consumed(p), b.size());
  second.stripped.records.clear();
  for (uint64_t i = 0; i < bp_meta_data_array_count(records); ++i) {
    const bp_meta_data_t *r = bp_meta_data_array_get(records, i);
    ASSERT_GE(bp_meta_data_get_offset(r), base);
    EXPECT_FALSE(bp_meta_data_get_seen(r));
    second.stripped.records.push_back(
        {bp_meta_data_get_offset(r) - base,
         std::string(reinterpret_cast<const char *>(bp_meta_data_get_data(r)),
                     bp_meta_data_get_length(r))});
  }
  EXPECT_EQ(reinsert_metadata(second.stripped), b);
  EXPECT_EQ(record_ranges(second), metadata_only(merged(run_filter(b, {b.size()}).locations)));
  bp_meta_data_array_destroy(records);
  bp_blob_parser_destroy(p);
  bp_settings_destroy(s);
}

// Without metadata in sight the filtered parser cuts exactly as the
// unfiltered one, and only its flags differ.
TEST_F(ParserFilter, DataWithoutHeadersIsCutAsUnfiltered) {
  bp_settings_t *s = settings_for(kServer);
  std::mt19937_64 rng(5);
  const std::vector<uint8_t> bytes = parse_random_bytes(rng, 600000);
  const std::string stream(bytes.begin(), bytes.end());
  const std::vector<uint64_t> pieces = {70000, 1, 33333};
  Parsed on = run_parser(s, stream, pieces, false, 3);
  Parsed off = run_parser(s, stream, pieces, false, 1);
  EXPECT_EQ(on.data_blocklets, off.data_blocklets);
  EXPECT_EQ(on.data_hashes, off.data_hashes);
  EXPECT_EQ(on.meta_blocklets, 0u);
  EXPECT_EQ(on.detected, 1);
  bp_settings_destroy(s);
}

// What filtering is for, through the parser at the server's lengths: two
// tar archives of the same files, one pair differing in mtimes (small
// files), one in member order (files of tens of KiB). Printed: the share
// of the second archive's data bytes in blocklets whose hash occurs in the
// first, with filter type 3 and type 1.
double known_share(const bp_settings_t *s, const std::string &first, const std::string &second,
                   uint8_t filter_type) {
  const std::vector<uint64_t> pieces = {65536};
  Parsed a = run_parser(s, first, pieces, false, filter_type);
  Parsed b = run_parser(s, second, pieces, false, filter_type);
  std::unordered_set<std::string> seen(a.data_hashes.begin(), a.data_hashes.end());
  uint64_t known = 0, total = 0;
  for (size_t i = 0; i < b.data_hashes.size(); ++i) {
    total += b.data_blocklets[i].size();
    if (seen.count(b.data_hashes[i])) known += b.data_blocklets[i].size();
  }
  return total == 0 ? 0 : double(known) / double(total);
}

TEST_F(ParserFilter, FilteringLetsArchivesOfTheSameFilesDeduplicate) {
  const std::string d = dir_ + "/dedup";
  ASSERT_EQ(system(("set -e; mkdir -p " + d + "; cd " + d +
                    "; mkdir small large; for i in $(seq 1 400); do head -c $((300 + i * 7)) "
                    "/dev/urandom > small/f$i; done; for i in $(seq 1 60); do head -c $((20000 + "
                    "i * 677)) /dev/urandom > large/f$i; done; "
                    "tar --format=gnu --mtime=@1000000000 -cf small1.tar small; "
                    "tar --format=gnu --mtime=@1700000000 -cf small2.tar small; "
                    "ls large | sed 's|^|large/|' > order1; sort -r order1 > order2; "
                    "tar --format=gnu --no-recursion -cf large1.tar -T order1; "
                    "tar --format=gnu --no-recursion -cf large2.tar -T order2")
                       .c_str()),
            0);
  bp_settings_t *s = settings_for(kServer);
  const struct {
    const char *what, *first, *second;
  } rows[] = {{"small files, other mtimes", "small1.tar", "small2.tar"},
              {"files of tens of KiB, other order", "large1.tar", "large2.tar"}};
  for (const auto &r : rows) {
    const std::string a = read_file(d + "/" + r.first), b = read_file(d + "/" + r.second);
    ASSERT_NE(a, b);
    const double on = known_share(s, a, b, 3), off = known_share(s, a, b, 1);
    printf("parser, %-34s data bytes in known blocklets: type 3 %5.1f%%, type 1 %5.1f%%\n",
           r.what, 100 * on, 100 * off);
    // Boundaries within MinimumFilterBlockletLength of a parse's first
    // cut are not forced, so the share depends a little on the buffers.
    EXPECT_GT(on, 0.7) << r.what;
    EXPECT_GT(on - off, 0.3) << r.what;
  }
  bp_settings_destroy(s);
}

}  // namespace
