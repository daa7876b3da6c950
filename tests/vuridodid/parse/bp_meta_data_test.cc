// Metadata records and arrays: the 19-byte form against Python's struct,
// hostile and truncated bytes, batches that replace or overlap, and
// windows that filter and unfilter byte-identically (checked against a
// plain model of the stream).
#include "vuridodid/lib/parse/bp_meta_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "parse_test_util.h"

namespace {

// Covers metadata records as bytes, the array that holds them, and the windows from which the
// array removes records and puts them back. The helper makes the bytes of one record, and batch_of
// strings several together for the array to add. For the windows, a Model computes the expected
// result byte by byte while array_of loads the same ranges into a real array. Output of the
// filter, or the model's version of it, is fed to unfilter, which must give back the original
// stream.
std::vector<uint8_t> serialised(uint8_t type, uint8_t attribute, bool seen, uint64_t offset,
                                const std::vector<uint8_t> &data) {
  bp_meta_data_t r;
  bp_meta_data_initialise(&r, type, attribute, seen, offset, data.data(), data.size());
  std::vector<uint8_t> out(bp_meta_data_serialised_size(&r));
  EXPECT_EQ(bp_meta_data_serialise(&r, out.data(), out.size()), out.size());
  return out;
}

// Takes over the error and frees it, returning its first message, or an empty string for null.
std::string error_text(error_stack_t *e) {
  std::string s = e == nullptr ? "" : es_message(e, 0);
  es_free(e);
  return s;
}

TEST(BpMetaData, RecordFormAgainstPythonStruct) {
  std::vector<uint8_t> header(512);
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out = serialised(10, 3, false, 1024, header);
  // The 19-byte header plus 512 bytes of data.
  ASSERT_EQ(out.size(), 531u);
  // Four magic bytes, type 10, attribute 3, seen 0, then little-endian the offset in eight bytes
  // (00 04 is 1024) and the length in four (00 02 is 512).
  const uint8_t head[] = {0xE9, 0x1A, 0x39, 0x91, 0x0A, 3, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 19),
            std::vector<uint8_t>(head, head + 19));
  if (parse_have_python()) {
    // The "<" turns off padding, so the fields take 4 + 1 + 1 + 1 + 8 + 4 = 19 bytes. A read line
    // unpacks a record made here, and a build line packs one for this side to read.
    const char *script =
        "import struct,sys\n"
        "for line in sys.stdin:\n"
        "  p=line.split()\n"
        "  if p[0]=='read':\n"
        "    b=bytes.fromhex(p[1]); m,t,a,s,o,n=struct.unpack('<4sBBBQI',b[:19])\n"
        "    print(m.hex(),t,a,s,o,n,b[19:].hex()==p[2])\n"
        "  else:\n"
        "    print((struct.pack('<4sBBBQI',bytes.fromhex('e91a3991'),*[int(v) for v in p[1:6]])"
        "+bytes.fromhex(p[6])).hex())\n";
    std::ostringstream in;
    in << "read " << parse_hex(out.data(), out.size()) << " " << parse_hex(header.data(), 512)
       << "\n";
    std::mt19937_64 rng(3);
    std::vector<std::vector<uint64_t>> fields;
    std::vector<std::vector<uint8_t>> datas;
    for (int i = 0; i < 50; ++i) {
      std::vector<uint8_t> d = parse_random_bytes(rng, rng() % 100 + 1);
      std::vector<uint64_t> f = {rng() % 256, rng() % 256, rng() % 2, rng() >> 1, d.size()};
      fields.push_back(f);
      datas.push_back(d);
      in << "build " << f[0] << " " << f[1] << " " << f[2] << " " << f[3] << " " << f[4] << " "
         << parse_hex(d.data(), d.size()) << "\n";
    }
    std::vector<std::string> lines = parse_lines(parse_run_python(script, in.str()));
    ASSERT_EQ(lines.size(), 51u);
    EXPECT_EQ(lines[0], "e91a3991 10 3 0 1024 512 True");
    for (int i = 0; i < 50; ++i) {
      std::vector<uint8_t> b = parse_unhex(lines[i + 1]);
      bp_meta_data_t r;
      ASSERT_TRUE(bp_meta_data_deserialise(&r, b.data(), b.size()));
      EXPECT_EQ(r.filter_type, fields[i][0]);
      EXPECT_EQ(r.attribute, fields[i][1]);
      EXPECT_EQ(r.seen, fields[i][2]);
      EXPECT_EQ(r.offset, fields[i][3]);
      EXPECT_EQ(r.length, fields[i][4]);
      // The record points into the bytes it was read from, so they must outlive it.
      EXPECT_EQ(r.data, b.data() + 19);
      // Serialising the same fields again must reproduce Python's bytes exactly.
      EXPECT_EQ(b, serialised(uint8_t(fields[i][0]), uint8_t(fields[i][1]), fields[i][2] != 0,
                              fields[i][3], datas[i]));
    }
  }
}

TEST(BpMetaData, HostileRecordBytes) {
  core_capture capture;
  std::vector<uint8_t> good = serialised(10, 0, true, 5, {1, 2, 3});
  bp_meta_data_t r;
  // The good record has 19 + 3 = 22 bytes. The cases cut into the header, cut off the last data
  // byte, spoil the magic, and set the top byte of the length.
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {good, true},
      {std::vector<uint8_t>(good.begin(), good.begin() + 18), false},
      {std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {[&] { auto v = good; v[2] ^= 1; return v; }(), false},
      {[&] { auto v = good; v[18] = 0xFF; return v; }(), false},  // length past the end
  };
  for (const Case &c : cases) EXPECT_EQ(bp_meta_data_deserialise(&r, c.bytes.data(), c.bytes.size()), c.ok);
  ASSERT_TRUE(bp_meta_data_deserialise(&r, good.data(), good.size()));
  EXPECT_TRUE(r.seen);

  std::vector<uint8_t> seq = serialised(1, 0, false, 10, {1});
  // Two records in a row may have the same offset. The one at offset 9 added further down goes
  // backwards, and that breaks the sequence.
  std::vector<uint8_t> second = serialised(1, 0, false, 10, {2, 3});
  seq.insert(seq.end(), second.begin(), second.end());
  EXPECT_TRUE(bp_meta_data_is_sequence(seq.data(), seq.size()));
  EXPECT_FALSE(bp_meta_data_is_sequence(seq.data(), seq.size() - 1));
  std::vector<uint8_t> back = serialised(1, 0, false, 9, {2});
  seq.insert(seq.end(), back.begin(), back.end());
  EXPECT_FALSE(bp_meta_data_is_sequence(seq.data(), seq.size()));

  std::mt19937_64 rng(11);
  bp_meta_data_array_t *a = bp_meta_data_array_create();
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> in = parse_random_bytes(rng, rng() % 80);
    // Random bytes would almost never pass the magic check. Half of the inputs long enough for a
    // header get the real magic and a length below 64, and half of those also get an offset below
    // 250, so that some records fall in the windows tried below.
    if (in.size() >= 19 && (rng() & 1)) {
      memcpy(in.data(), bp_meta_data_magic, 4);
      in[15] = static_cast<uint8_t>(rng() % 64);
      in[16] = in[17] = in[18] = 0;
      if (rng() & 1) {
        in[7] = static_cast<uint8_t>(rng() % 250);
        for (int b = 8; b < 15; ++b) in[b] = 0;
      }
    }
    bp_meta_data_deserialise(&r, in.data(), in.size());
    bp_meta_data_is_sequence(in.data(), in.size());
    es_free(bp_meta_data_array_add_serialised(a, in.data(), in.size()));
    bp_meta_data_array_check(a, 1);
    // Whatever the records read, putting them back stays inside the window.
    std::vector<uint8_t> window(1 + rng() % 200);
    const uint64_t start = rng() % 300;
    // The starting index may be beyond the number of records. That is an error to be freed, not an
    // assertion.
    es_free(bp_meta_data_array_unfilter(a, rng() % 3, window.data(), start, window.size()));
    // A window this close to the top of the 64-bit range can have an end that wraps round.
    es_free(bp_meta_data_array_unfilter(a, 0, window.data(), UINT64_MAX - rng() % 100,
                                        window.size()));
    std::vector<uint8_t> filtered(window.size());
    uint64_t n = 0;
    es_free(bp_meta_data_array_filter(a, window.data(), start, window.size(), filtered.data(),
                                      filtered.size(), &n));
    ASSERT_LE(n, window.size());
    // Records stay in order of offset and do not overlap, whatever was added. Starting at 1 also
    // makes the loop do nothing for an empty array.
    for (uint64_t k = 1; k < bp_meta_data_array_count(a); ++k) {
      const bp_meta_data_t *p = bp_meta_data_array_get(a, k - 1), *q = bp_meta_data_array_get(a, k);
      ASSERT_LE(p->offset + p->length, q->offset);
    }
    // Records carry over from one input to the next in between, so later batches meet an array
    // that already has contents.
    if (i % 100 == 0) bp_meta_data_array_clear(a);
  }
  bp_meta_data_array_destroy(a);
  EXPECT_TRUE(capture.asserts().empty());
}

// Each record's data is filled with the low byte of its offset, which lets offsets_of tell whether
// data and record still belong together.
std::vector<uint8_t> batch_of(const std::vector<std::pair<uint64_t, uint64_t>> &records) {
  std::vector<uint8_t> out;
  for (auto [offset, length] : records) {
    std::vector<uint8_t> one = serialised(10, 0, false, offset,
                                          std::vector<uint8_t>(length, uint8_t(offset)));
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// Reads the first data byte of each record, so it must not be given an array with an empty one.
std::vector<uint64_t> offsets_of(const bp_meta_data_array_t *a) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < bp_meta_data_array_count(a); ++i) {
    const bp_meta_data_t *r = bp_meta_data_array_get(a, i);
    v.push_back(r->offset);
    EXPECT_EQ(r->data[0], uint8_t(r->offset));  // data follows its record
  }
  return v;
}

TEST(BpMetaData, BatchesReplaceAndRefuse) {
  // Each case starts from records at 900, 1000 and 1100 of 10 bytes each. A new record removes
  // those that start at or after its own offset, then goes on the end, so 1000 leaves 900 and
  // 1000, and 0 leaves itself alone. One that starts inside an earlier record is refused.
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> batch;
    const char *error;
    std::vector<uint64_t> offsets;
  } cases[] = {
      {{{1000, 10}}, nullptr, {900, 1000}},            // replaces 1000 and 1100
      {{{1200, 10}}, nullptr, {900, 1000, 1100, 1200}},
      {{{1150, 10}, {1100, 5}}, nullptr, {900, 1000, 1100}},  // second replaces the first
      {{{1105, 10}}, "Meta-data mismatch.", {900, 1000, 1100}},  // overlaps 1100..1110
      {{{1200, 10}, {1205, 10}}, "Meta-data mismatch.", {900, 1000, 1100}},
      {{{0, 10}}, nullptr, {0}},
  };
  for (const Case &c : cases) {
    bp_meta_data_array_t *a = bp_meta_data_array_create();
    std::vector<uint8_t> start = batch_of({{900, 10}, {1000, 10}, {1100, 10}});
    ASSERT_EQ(bp_meta_data_array_add_serialised(a, start.data(), start.size()), nullptr);
    std::vector<uint8_t> b = batch_of(c.batch);
    EXPECT_EQ(error_text(bp_meta_data_array_add_serialised(a, b.data(), b.size())),
              c.error ? c.error : "");
    // A refused batch changes nothing: 1200 is not kept when 1205 after it overlaps.
    EXPECT_EQ(offsets_of(a), c.offsets);
    bp_meta_data_array_destroy(a);
  }
  bp_meta_data_array_t *a = bp_meta_data_array_create();
  std::vector<uint8_t> b = batch_of({{5, 3}});
  b.push_back(0xE9);  // a stray byte after the last record
  EXPECT_EQ(error_text(bp_meta_data_array_add_serialised(a, b.data(), b.size())),
            "Deserialisation error.");
  // The complete record in front of the stray byte is not kept either.
  EXPECT_EQ(bp_meta_data_array_count(a), 0u);
  bp_meta_data_array_destroy(a);
}

TEST(BpMetaData, BufferGrowsOnlyPastItsFirstSize) {
  bp_meta_data_array_t *a = bp_meta_data_array_create();
  std::vector<uint8_t> bytes(1024, 7);
  // Remembered in order to show that the first ten adds do not move the buffer.
  const uint8_t *first = a->buffer;
  for (int i = 0; i < 10; ++i) {
    bp_meta_data_t r;
    bp_meta_data_initialise(&r, 10, 0, false, uint64_t(i) * 2000, bytes.data(), bytes.size());
    bp_meta_data_array_add(a, &r);
  }
  EXPECT_EQ(a->buffer, first);
  EXPECT_EQ(a->used, 10240u);
  std::vector<uint8_t> more(5000, 9);
  bp_meta_data_t r;
  bp_meta_data_initialise(&r, 10, 0, false, 40000, more.data(), more.size());
  bp_meta_data_array_add(a, &r);
  // The 10240 bytes in use plus the 5000 new ones: the buffer grows to just what is needed.
  EXPECT_EQ(a->capacity, 15240u);
  for (uint64_t i = 0; i < 11; ++i) {
    const bp_meta_data_t *p = bp_meta_data_array_get(a, i);
    // The data lies packed in record order. When the buffer is replaced, the pointers of the
    // records already held must be moved to the new one.
    EXPECT_EQ(p->data, a->buffer + i * 1024);
    EXPECT_EQ(p->data[0], i < 10 ? 7 : 9);
  }
  // The fourth record covers 6000 up to 7024, which is the position given, so a record that ends
  // exactly there is dropped too.
  bp_meta_data_array_drop_before(a, 2000 * 3 + 1024);  // drops four
  ASSERT_EQ(bp_meta_data_array_count(a), 7u);
  EXPECT_EQ(bp_meta_data_array_get(a, 0)->offset, 8000u);
  // The data that remains is moved to the front of the buffer, and the records' pointers move with
  // it.
  EXPECT_EQ(bp_meta_data_array_get(a, 0)->data, a->buffer);
  EXPECT_EQ(bp_meta_data_array_get(a, 6)->data[4999], 9);
  // Six records of 1024 and the one of 5000 are left.
  EXPECT_EQ(a->used, 6 * 1024u + 5000);
  bp_meta_data_array_drop_before(a, 100);  // nothing ends before
  EXPECT_EQ(bp_meta_data_array_count(a), 7u);
  bp_meta_data_array_destroy(a);
}

// The stream as the model knows it: bytes and the records' ranges.
struct Model {
  std::vector<uint8_t> stream;
  std::vector<std::pair<uint64_t, uint64_t>> records;  // offset, length
  // Ranges are half open: a record at 100 of length 50 covers 100 to 149.
  bool in_record(uint64_t p) const {
    for (auto [o, n] : records)
      if (p >= o && p < o + n) return true;
    return false;
  }
  // Slow but simple: it tests each position against the records, and so shares no logic with the
  // code under test.
  std::vector<uint8_t> filtered(uint64_t start, uint64_t length) const {
    std::vector<uint8_t> out;
    for (uint64_t p = start; p < start + length; ++p)
      if (!in_record(p)) out.push_back(stream[p]);
    return out;
  }
};

// Gives each record the stream's own bytes at its offset, so putting it back restores the stream.
// The caller destroys the array.
bp_meta_data_array_t *array_of(const Model &m) {
  bp_meta_data_array_t *a = bp_meta_data_array_create();
  for (auto [o, n] : m.records) {
    bp_meta_data_t r;
    bp_meta_data_initialise(&r, 10, 0, false, o, m.stream.data() + o, n);
    bp_meta_data_array_add(a, &r);
  }
  return a;
}

TEST(BpMetaData, WindowOf4096Filters) {
  Model m;
  std::mt19937_64 rng(9);
  m.stream = parse_random_bytes(rng, 4096);
  m.records = {{100, 50}, {2000, 100}};
  bp_meta_data_array_t *a = array_of(m);
  std::vector<uint8_t> out(4096);
  uint64_t n = 0;
  ASSERT_EQ(bp_meta_data_array_filter(a, m.stream.data(), 0, 4096, out.data(), out.size(), &n),
            nullptr);
  // 4096 less the 50 and 100 bytes of the two records.
  ASSERT_EQ(n, 3946u);
  out.resize(n);
  EXPECT_EQ(out, m.filtered(0, 4096));
  EXPECT_EQ(bp_meta_data_array_bytes_in(a, 0, 4096), 150u);
  // Unfilter works in place: the filtered bytes sit at the front, and the buffer must have room
  // for the whole window.
  out.resize(4096);
  ASSERT_EQ(bp_meta_data_array_unfilter(a, 0, out.data(), 0, 4096), nullptr);
  EXPECT_EQ(out, m.stream);
  // A window that cuts the first record is not one the array can filter.
  EXPECT_EQ(error_text(bp_meta_data_array_filter(a, m.stream.data() + 120, 120, 1000, out.data(),
                                                 out.size(), &n)),
            "Unexpected meta-data offset.");
  // The end at 2050 falls inside the record that covers 2000 to 2099.
  EXPECT_EQ(error_text(bp_meta_data_array_filter(a, m.stream.data(), 0, 2050, out.data(),
                                                 out.size(), &n)),
            "Miscalculation.");
  bp_meta_data_array_destroy(a);
}

TEST(BpMetaData, RandomWindowsRoundTrip) {
  std::mt19937_64 rng(21);
  for (int round = 0; round < 300; ++round) {
    Model m;
    const uint64_t size = 1 + rng() % 20000;
    m.stream = parse_random_bytes(rng, size);
    uint64_t p = rng() % 64;
    while (p < size) {
      const uint64_t n = 1 + rng() % 600;
      // Stops before a record that would run past the end of the stream.
      if (p + n > size) break;
      m.records.push_back({p, n});
      // adjacent records, small gaps and large ones
      const uint64_t gap = rng() % 3 == 0 ? 0 : rng() % 3000;
      p += n + gap;
    }
    // About one round in ten has no records, where filtering is a plain copy.
    if (rng() % 10 == 0) m.records.clear();
    bp_meta_data_array_t *a = array_of(m);
    // Filter the whole stream against the model.
    std::vector<uint8_t> out(size);
    uint64_t n = 0;
    ASSERT_EQ(bp_meta_data_array_filter(a, m.stream.data(), 0, size, out.data(), size, &n),
              nullptr);
    out.resize(n);
    ASSERT_EQ(out, m.filtered(0, size));
    // Unfilter random windows, also ones that cut records at either edge.
    for (int w = 0; w < 10; ++w) {
      // The length is at least 1, and the window does not pass the end of the stream.
      const uint64_t start = rng() % size, length = 1 + rng() % (size - start);
      std::vector<uint8_t> f = m.filtered(start, length);
      // The part behind the filtered bytes holds 0xCC, so that a gap left unfilled is likely to
      // show.
      std::vector<uint8_t> buffer(length, 0xCC);
      std::copy(f.begin(), f.end(), buffer.begin());
      uint64_t before = 0, count = 0, bytes = 0;
      ASSERT_EQ(bp_meta_data_array_locate(a, 0, start, length, &before, &count, &bytes), nullptr);
      // For a record cut by an edge of the window, only the bytes inside it count, which is just
      // what the filtered copy lacks.
      ASSERT_EQ(bytes, length - f.size());
      ASSERT_EQ(bytes, bp_meta_data_array_bytes_in(a, start, length));
      ASSERT_EQ(bp_meta_data_array_unfilter(a, 0, buffer.data(), start, length), nullptr);
      ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), m.stream.begin() + start))
          << round << " " << start << " " << length;
      // Starting from the located record gives the same.
      std::fill(buffer.begin(), buffer.end(), 0xCC);
      // The first unfilter wrote over the buffer, so the filtered bytes must be laid out afresh.
      std::copy(f.begin(), f.end(), buffer.begin());
      // Starting at the located record skips those wholly before the window, which have nothing to
      // add to it.
      ASSERT_EQ(bp_meta_data_array_unfilter(a, before, buffer.data(), start, length), nullptr);
      ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(), m.stream.begin() + start));
    }
    bp_meta_data_array_destroy(a);
  }
}

TEST(BpMetaData, UnfilterRefusesBadIndexes) {
  Model m;
  m.stream.assign(1000, 1);
  m.records = {{100, 10}};
  bp_meta_data_array_t *a = array_of(m);
  std::vector<uint8_t> buffer(1000);
  // There is one record, so index 2 is beyond the count and is refused. Index 1 equals the count
  // and is accepted, with no record left to put back.
  EXPECT_EQ(error_text(bp_meta_data_array_unfilter(a, 2, buffer.data(), 0, 1000)),
            "Meta data count too high.");
  EXPECT_EQ(error_text(bp_meta_data_array_unfilter(a, 1, buffer.data(), 0, 1000)), "");
  bp_meta_data_array_destroy(a);
}

}  // namespace
