/*
 * Builds valid backup-format headers byte by byte, runs streams through a master filter and
 * reshapes what it reports. The builders fill zeroed blocks in place and write the checksum last,
 * since it covers the other fields. run_filter turns piece-relative locations into stream offsets,
 * which merged puts in a form fit for comparison and strip_metadata uses to split the stream;
 * reinsert_metadata undoes that split.
 */
#include "filter_test_util.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/text/array.h"

void filter_framework::SetUp() { ASSERT_EQ(bp_filter_library_initialise(), nullptr); }
void filter_framework::TearDown() { bp_filter_library_finalise(); }

recording_log::recording_log() : log_(log_new(nullptr, nullptr, nullptr)) {
  log_set_callback(log_, record, this);
}

// The log is destroyed while lines_ still exists, so a message sent during the call still has
// somewhere to go.
recording_log::~recording_log() { log_destroy(log_); }

void recording_log::record(void *self, uint32_t, const char *, const char *, const char *,
                           const char *, int, const char *message) {
  static_cast<recording_log *>(self)->lines_.emplace_back(message);
}

bool recording_log::logged(const std::string &text) const {
  for (const auto &l : lines_)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Overwrites four bytes and never grows the string, so at + 4 must lie within it.
void put_be32(std::string *s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = char(v >> (24 - 8 * i));
}
void put_le16(std::string *s, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) (*s)[at + i] = char(v >> (8 * i));
}
void put_le32(std::string *s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = char(v >> (8 * i));
}
void put_le64(std::string *s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*s)[at + i] = char(v >> (8 * i));
}
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  put_be32(&s, 0, v);
  return s;
}

// The name is cut to 100 bytes. The size must be below 8 GiB to fit 11 octal digits, as a longer
// field would push the later ones along; 1000 becomes 00000001750. The zero fill ends the text
// fields.
std::string tar_header(const std::string &name, uint64_t size, char type) {
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  h.replace(100, 7, "0000644");
  h.replace(108, 7, "0001750");
  h.replace(116, 7, "0001750");
  char field[16];
  snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  h.replace(124, 11, field);
  h.replace(136, 11, "14712345670");
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  tar_fix_checksum(&h);
  return h;
}

// The sum is taken with the checksum field itself full of spaces, so this can be run again after
// any edit. A header of zeros sums to 8 * 32 = 256 and gets 000400.
void tar_fix_checksum(std::string *h) {
  h->replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : *h) sum += c;
  char field[16];
  snprintf(field, sizeof field, "%06o", sum);
  h->replace(148, 6, field);
  (*h)[154] = '\0';
  (*h)[155] = ' ';
}

std::string tar_member(const std::string &name, const std::string &contents, char type) {
  EXPECT_EQ(tar_header(name, 0).size(), 512u);
  std::string m = tar_header(name, contents.size(), type) + contents;
  // Pads to a whole block: 700 bytes of contents get 324 zeros. The outer remainder keeps contents
  // of exactly 512 bytes, or none, from gaining an extra block.
  m.append((512 - contents.size() % 512) % 512, '\0');
  return m;
}

// The id must have exactly four characters, or the header changes length. The checksum is the XOR
// of the first ten 16-bit words: ABCD with length 512 and no attributes or media gives 0x4241 ^
// 0x4443 ^ 0x0200 = 0x0402.
std::string mtf_stream(const char *id, uint64_t length, uint16_t attributes, uint16_t media) {
  std::string h(22, '\0');
  h.replace(0, 4, id);
  put_le16(&h, 4, attributes);
  put_le16(&h, 6, media);
  put_le64(&h, 8, length);
  uint16_t x = 0;
  for (int i = 0; i < 10; ++i) x ^= uint16_t(uint8_t(h[2 * i]) | uint8_t(h[2 * i + 1]) << 8);
  put_le16(&h, 20, x);
  return h;
}

std::string dump_record(uint32_t type, uint32_t count, uint64_t size) {
  std::string r(1024, '\0');
  put_be32(&r, 0, type);
  r.replace(24, 4, std::string("\0\0\xEA\x6C", 4));
  for (int i = 0; i < 8; ++i) r[40 + i] = char(size >> (56 - 8 * i));
  put_be32(&r, 160, count);
  uint32_t sum = 0;
  for (int i = 0; i < 1024; i += 4)
    sum += uint32_t(uint8_t(r[i])) << 24 | uint32_t(uint8_t(r[i + 1])) << 16 |
           uint32_t(uint8_t(r[i + 2])) << 8 | uint8_t(r[i + 3]);
  // The checksum field is still zero while the words are summed. The subtraction wraps modulo
  // 2^32, so a sum above 84446 also works out.
  put_be32(&r, 28, 84446 - sum);
  return r;
}

std::ostream &operator<<(std::ostream &out, const stream_location &l) {
  return out << "{kind " << l.kind << " at " << l.offset << " length " << l.length << "}";
}

filter_run run_filter(const std::string &stream, const std::vector<uint64_t> &pieces,
                      int filter_type, uint64_t mask, int64_t scan_window, uint32_t skip_length,
                      log_t *log) {
  filter_run run;
  bp_master_filter_t *m =
      bp_master_filter_new(scan_window, skip_length, mask, filter_type, nullptr, log);
  array_t *locations = array_new(sizeof(bp_filter_location_t));
  uint64_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    // With a stream of 1000 bytes, pieces of 300 and 200 are followed by one of 500. An empty
    // stream makes no call and leaves results empty.
    uint64_t n = i < pieces.size() ? pieces[i] : stream.size() - at;
    n = std::min<uint64_t>(n, stream.size() - at);
    array_clear(locations);
    // Each buffer on its own heap block of exactly its size, so that a read
    // past its end is caught by the address sanitizer.
    const std::vector<uint8_t> buffer(stream.begin() + int64_t(at),
                                      stream.begin() + int64_t(at + n));
    run.results.push_back(bp_master_filter_find_next(m, buffer.data(), n, locations));
    for (uint64_t j = 0; j < array_count(locations); ++j) {
      auto *l = static_cast<const bp_filter_location_t *>(array_get(locations, j));
      if (l->kind == BP_FILTER_LOCATION_PARTIAL) continue;
      // A negative offset points back into an earlier piece: -100 in a piece that starts at 512
      // becomes 412.
      run.locations.push_back({l->kind, int64_t(at) + l->offset, l->length, l->filter_type});
    }
    at += n;
  }
  array_free(locations);
  bp_master_filter_destroy(m);
  return run;
}

// The sizes may add up to more than total, which run_filter cuts off. The first may exceed
// max_piece when first_min does.
std::vector<uint64_t> random_pieces(std::mt19937_64 &rng, uint64_t total, uint64_t first_min,
                                    uint64_t max_piece) {
  std::vector<uint64_t> pieces;
  uint64_t sum = 0;
  while (sum < total) {
    uint64_t n = std::uniform_int_distribution<uint64_t>(1, max_piece)(rng);
    if (pieces.empty()) n = std::max(n, first_min);
    pieces.push_back(n);
    sum += n;
  }
  return pieces;
}

std::vector<stream_location> merged(const std::vector<stream_location> &locations) {
  std::vector<stream_location> meta = metadata_only(locations), out;
  std::sort(meta.begin(), meta.end(),
            [](const stream_location &x, const stream_location &y) { return x.offset < y.offset; });
  for (const auto &l : meta) {
    // Only ranges that touch exactly are joined: 0 to 512 and 512 to 1024 become one, while a gap
    // or an overlap stays visible.
    if (!out.empty() && out.back().offset + int64_t(out.back().length) == l.offset) {
      out.back().length += l.length;
    } else {
      out.push_back(l);
    }
  }
  for (const auto &l : locations)
    if (l.kind == BP_FILTER_LOCATION_BOUNDARY) out.push_back(l);
  return out;
}

std::vector<stream_location> metadata_only(const std::vector<stream_location> &locations) {
  std::vector<stream_location> out;
  for (const auto &l : locations)
    if (l.kind == BP_FILTER_LOCATION_META_DATA) out.push_back(l);
  return out;
}

stripped_stream strip_metadata(const std::string &stream,
                               const std::vector<stream_location> &locations) {
  stripped_stream s;
  uint64_t at = 0;
  for (const auto &l : metadata_only(locations)) {
    EXPECT_GE(l.offset, int64_t(at)) << "metadata out of order or overlapping: " << l;
    EXPECT_LE(l.offset + l.length, stream.size()) << "metadata beyond the stream: " << l;
    // A bad range has already failed the test; skipping it keeps the copies below within the
    // stream. The offset is tested first, so a negative one never reaches the unsigned sum.
    if (l.offset < int64_t(at) || l.offset + l.length > stream.size()) continue;
    s.data.append(stream, at, uint64_t(l.offset) - at);
    s.records.push_back({uint64_t(l.offset), stream.substr(uint64_t(l.offset), l.length)});
    at = uint64_t(l.offset) + l.length;
  }
  s.data.append(stream, at, std::string::npos);
  return s;
}

std::string reinsert_metadata(const stripped_stream &s) {
  std::string out;
  uint64_t from = 0;
  for (const auto &r : s.records) {
    // Record offsets count in the full stream, so the gap up to the next one is filled with data.
    // Records must be in ascending order, or this difference wraps; adjacent ones give 0.
    const uint64_t data_bytes = r.first - out.size();
    out.append(s.data, from, data_bytes);
    from += data_bytes;
    out += r.second;
  }
  out.append(s.data, from, std::string::npos);
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
