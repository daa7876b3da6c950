// Streams of the formats Debian cannot write, built from their layouts:
// CommVault, Luminex, NetWorker with trailers, NetApp dump, HP Data
// Protector, MTF, RMAN at every block size and TSM with headers inside
// verbs. Each is filtered whole and in random pieces: the metadata and
// boundaries are where the layout puts them, the same however the stream is
// cut, and the stream comes back byte for byte with its metadata put back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "filter_test_util.h"
#include "lib_quillon_c/support/core_test_util.h"

namespace {

using FixtureStreams = filter_framework;

// A stream and where its metadata and boundaries lie.
struct fixture {
  std::string bytes;
  std::vector<stream_location> expected;
  uint8_t type = 0;
  void data(const std::string &d) { bytes += d; }
  void meta(const std::string &d) {
    expected.push_back({1, int64_t(bytes.size()), d.size(), type});
    bytes += d;
  }
  void boundary() { expected.push_back({0, int64_t(bytes.size()), 0, type}); }
};

std::string filler(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = char('a' + rng() % 26);  // no magic can form
  return s;
}

fixture commvault_stream() {
  fixture f;
  f.type = BP_FILTER_TYPE_COMMVAULT;
  for (int file = 0; file < 5; ++file) {
    const std::string info = filler(200 + file, file);
    std::string h(96, '\0');
    h.replace(0, 8, std::string("TAGHD01\0", 8));
    put_be32(&h, 32, 7);  // a metadata block: the payload is metadata too
    put_be32(&h, 40, uint32_t(info.size()));
    f.meta(h + info);
    for (int block = 0; block < 3; ++block) {
      const std::string contents = filler(1000 + 37 * block, 10 * file + block);
      std::string d(96, '\0');
      d.replace(0, 8, std::string("TAGHD01\0", 8));
      put_be32(&d, 32, 2);
      put_be32(&d, 40, uint32_t(contents.size()));
      put_be32(&d, 56, block == 2);  // the file's last block
      f.meta(d);
      f.data(contents);
      if (block == 2) f.boundary();
    }
  }
  return f;
}

fixture luminex_stream() {
  fixture f;
  f.type = BP_FILTER_TYPE_LUMINEX;
  uint32_t prev = 0;
  for (int block = 0; block < 12; ++block) {
    const uint32_t next = 500 + 131 * block;
    f.meta("1XENIMUL" + be32(prev) + "LUMINEX1" + be32(next));
    f.data(filler(next, block));
    prev = next;
  }
  f.meta("1XENIMUL" + be32(prev) + "LUMINEX1" + be32(0));
  return f;
}

// NetWorker blocks of 0x2000 bytes: a header, records of file data (type 6:
// only the record header is metadata) and a file's last record (type 9, all
// metadata, with a boundary), the last data record ending in a trailer.
fixture networker_stream() {
  fixture f;
  f.type = BP_FILTER_TYPE_NETWORKER;
  const uint32_t block = 0x2000;
  for (int b = 0; b < 4; ++b) {
    const std::string d1 = filler(900 + b, b);
    const std::string d2 = filler(700, b + 10) + be32(1) + be32(20) + filler(20, b + 20);
    const std::string end_record = filler(40, b + 30);
    const uint32_t used = 164 + (32 + d1.size()) + (32 + d2.size()) + (32 + end_record.size());
    std::string h(164, '\0');
    h.replace(10, 9, "NETWORKER");
    put_be32(&h, 120, 6);
    put_be32(&h, 124, block);
    put_be32(&h, 156, used);
    put_be32(&h, 160, 3);
    auto record = [](uint32_t type, const std::string &payload) {
      std::string r(32, '\0');
      put_be32(&r, 0, type);
      put_be32(&r, 28, uint32_t(payload.size()));
      return r;
    };
    f.meta(h + record(6, d1));
    f.data(d1);
    f.meta(record(6, d2));
    f.data(d2.substr(0, 700));
    f.meta(d2.substr(700, 8));  // the trailer's needle and length; its payload is data
    f.data(d2.substr(708));
    f.meta(record(9, end_record) + end_record);
    f.expected.push_back({0, int64_t(f.bytes.size()), 0, f.type});
    f.meta(std::string(block - used, '\0'));  // the block's unused rest
  }
  return f;
}

fixture netappdump_stream() {
  fixture f;
  f.type = BP_FILTER_TYPE_NETAPPDUMP;
  f.meta(dump_record(1, 0, 0));  // tape header
  f.meta(dump_record(3, 2, 0));  // bitmap and its records (data here)
  f.data(filler(2048, 1));
  f.boundary();
  for (uint64_t size : {100u, 3000u, 5000u, 0u}) {
    const uint32_t records = uint32_t((size + 1023) / 1024);
    const uint32_t first = std::min(records, 2u);
    f.meta(dump_record(2, first, size));
    if (records > 2) {
      f.data(filler(2048, uint32_t(size)));
      f.meta(dump_record(4, records - 2, size));
    }
    const uint64_t left = size - std::min<uint64_t>(size, 2048 * (records > 2));
    f.data(filler(left, uint32_t(size) + 1));
    f.boundary();  // an empty file ends at its inode record
    if (records * 1024 != size) f.meta(std::string(records * 1024 - size, '\0'));
  }
  f.meta(dump_record(5, 0, 0));  // end
  return f;
}

fixture hpdp_stream() {
  fixture f;
  f.type = BP_FILTER_TYPE_HPDP;
  for (int s = 0; s < 3; ++s) {
    const uint32_t block = 0x2000;
    std::string seg(144, '\0');
    seg.replace(0, 8, "nNBSABCD");
    put_be32(&seg, 32, 1000);
    put_be32(&seg, 40, block);
    put_be32(&seg, 80, 0xBBBBBBBB);
    seg.replace(84, 4, "ABCD");
    put_be32(&seg, 108, 1000);  // trailer of 1000 - 904 = 96 bytes
    put_be32(&seg, 112, 904);
    f.meta(seg);
    uint32_t remaining = block - 80 - 144;
    auto record = [&](uint32_t w1, uint32_t size, bool whole) {
      std::string r = filler(size, size + s);
      put_be32(&r, 0, 0xAAAAAAAA);
      put_be32(&r, 4, w1);
      put_be32(&r, 12, 1002);
      put_be32(&r, 20, size);
      const uint32_t padded = (size + 7) & ~7u;
      if (whole) {
        f.meta(r + std::string(padded - size, '\0'));
      } else {
        f.meta(r.substr(0, 88));
        f.data(r.substr(88));
        f.meta(std::string(padded - size, '\0'));
      }
      remaining -= padded;
    };
    record(0, 300, true);    // class 3
    record(2, 2001, false);  // class 5: 88 bytes of header
    record(5, 120, true);    // class 7 with a boundary at its start
    f.expected.insert(f.expected.end() - 1, {0, int64_t(f.bytes.size() - 120), 0, f.type});
    record(3, remaining - 96, false);  // class 6 up to the trailer
    f.meta(filler(96, 99));
  }
  f.data(filler(200, 98));  // the trailer is judged on 120 bytes
  return f;
}

fixture mtf_stream_fixture() {
  fixture f;
  f.type = BP_FILTER_TYPE_MTF;
  auto block = [](const char *id) {
    std::string b(60, '\0');
    b.replace(0, 4, id);
    put_le16(&b, 8, 60);  // first stream at 60
    uint16_t x = 0;
    for (int i = 0; i < 25; ++i) x ^= uint16_t(uint8_t(b[2 * i]) | uint8_t(b[2 * i + 1]) << 8);
    put_le16(&b, 50, x);
    return b;
  };
  f.data(block("FILE") + mtf_stream("NACL", 16) + filler(16, 1));  // before the first STAN
  for (int file = 0; file < 4; ++file) {
    const std::string contents = filler(3000 + 17 * file, file + 5);
    f.meta(mtf_stream("STAN", contents.size()));
    f.data(contents);
    f.boundary();
    f.meta(mtf_stream("CSUM", 8) + filler(8, 7) + block("FILE") + mtf_stream("NACL", 16) +
           filler(16, 8));
  }
  f.meta(mtf_stream("STAN", 0, 8) + mtf_stream("SPAD", 300) + std::string(300, '\0'));
  return f;
}

// RMAN blocks of n bytes, each with a checksum: header length 152 (key
// 0x11000 at 100, FF FF at 104), a pad of 10, the 4-byte tail metadata.
fixture rman_stream(uint32_t n, uint8_t second) {
  fixture f;
  for (uint32_t k = 0; k < 5; ++k) {
    if (2048u << k == n) f.type = uint8_t(BP_FILTER_TYPE_RMAN2K + k);
  }
  for (int b = 0; b < 6; ++b) {
    std::string blk = filler(n, b + n);
    blk[0] = 6;
    blk[1] = char(second);
    blk[2] = blk[3] = 0;
    blk[8] = 0x12;
    blk[9] = 0x34;
    blk[n - 2] = 0x12;
    blk[n - 1] = 0x34;
    blk[n - 3] = 6;
    blk[15] = 4;
    put_be32(&blk, 100, 0x11000);
    blk[104] = blk[105] = char(0xFF);
    blk[109] = 0;
    blk[110] = 10;
    uint8_t even = 0, odd = 0;
    for (uint32_t i = 0; i < n; i += 2) {
      if (i == 10) continue;
      even ^= uint8_t(blk[i]);
      odd ^= uint8_t(blk[i + 1]);
    }
    blk[10] = char(even);
    blk[11] = char(odd);
    f.meta(blk.substr(0, 152 + 10));
    f.data(blk.substr(162, n - 4 - 162));
    f.meta(blk.substr(n - 4));
  }
  return f;
}

// TSM: frames of a fixed data length; each frame is a frame header and a
// segment header (80 bytes) and then a piece of the verb stream, so verbs
// are cut wherever a frame ends.
fixture tsm_stream() {
  fixture f;
  f.type = BP_FILTER_TYPE_TSM;
  const uint32_t payload = 600;
  // The verb stream: a verb of kind 1 (all metadata) then a verb of kind 4
  // (9 bytes of header, then its data), repeated.
  std::string verbs;
  std::vector<std::pair<size_t, size_t>> verb_meta;  // in verb-stream bytes
  const uint32_t values[] = {20, 150, 33, 1200, 40, 10, 25, 400};
  for (int i = 0; i < 8; i += 2) {
    std::string v1 = filler(values[i] + 11, i);
    v1[0] = char(values[i] >> 8);
    v1[1] = char(values[i]);
    v1[2] = char(0xC5);
    v1[3] = char(0xA5);
    v1.replace(v1.size() - 9, 9, std::string("\0\0\x09\0\0\0\0\0\x04", 9));
    verb_meta.push_back({verbs.size(), v1.size()});
    verbs += v1;
    std::string v4 = filler(values[i + 1] + 9, i + 1);
    v4[0] = 2;
    put_be32(&v4, 5, values[i + 1]);
    verb_meta.push_back({verbs.size(), 9});
    verbs += v4;
  }
  verbs += filler((payload - verbs.size() % payload) % payload, 77);  // fill the last frame
  // Frame the verb stream; map its bytes to stream offsets.
  std::vector<bool> meta;
  std::vector<size_t> where(verbs.size());
  uint32_t seq = 1;
  for (size_t at = 0; at < verbs.size(); at += payload, ++seq) {
    std::string h(48, '\0');
    h.replace(0, 8, std::string("ZMNP\0\0\0\x05", 8));
    put_be32(&h, 12, seq);
    put_be32(&h, 16, 32 + payload);
    std::string s(32, '\0');
    s.replace(0, 8, std::string("SEFR\0\x02\0\x20", 8));
    put_be32(&s, 8, seq);
    put_be32(&s, 12, payload);
    put_be32(&s, 20, 0x5157);
    f.bytes += h + s;
    meta.resize(f.bytes.size(), true);
    for (size_t i = 0; i < payload; ++i) where[at + i] = f.bytes.size() + i;
    f.bytes += verbs.substr(at, payload);
    meta.resize(f.bytes.size(), false);
  }
  for (auto [start, length] : verb_meta) {
    for (size_t i = where[start]; i <= where[start + length - 1]; ++i) meta[i] = true;
  }
  for (size_t i = 0; i < meta.size();) {
    size_t j = i;
    while (j < meta.size() && meta[j] == meta[i]) ++j;
    if (meta[i]) f.expected.push_back({1, int64_t(i), j - i, f.type});
    i = j;
  }
  return f;
}

struct row {
  const char *name;
  std::function<fixture()> build;
};

const std::vector<row> &fixtures() {
  static const std::vector<row> rows = {
      {"commvault", commvault_stream},
      {"luminex", luminex_stream},
      {"networker with trailers", networker_stream},
      {"netappdump", netappdump_stream},
      {"hpdp", hpdp_stream},
      {"mtf", mtf_stream_fixture},
      {"rman2K", [] { return rman_stream(2048, 0x62); }},
      {"rman4K", [] { return rman_stream(4096, 0x82); }},
      {"rman8K", [] { return rman_stream(8192, 0xA2); }},
      {"rman16K", [] { return rman_stream(16384, 0xC2); }},
      {"rman32K", [] { return rman_stream(32768, 0xE2); }},
      {"tsm with interleaved headers", tsm_stream},
  };
  return rows;
}

TEST_F(FixtureStreams, MetadataWhereTheLayoutPutsItHoweverTheStreamIsCut) {
  std::mt19937_64 rng(2024);
  for (const row &r : fixtures()) {
    SCOPED_TRACE(r.name);
    fixture f = r.build();
    // A boundary at the very end is left for a buffer that never comes.
    f.expected.erase(std::remove_if(f.expected.begin(), f.expected.end(),
                                    [&](const stream_location &l) {
                                      return l.kind == 0 && l.offset >= int64_t(f.bytes.size());
                                    }),
                     f.expected.end());
    const auto expected = merged(f.expected);
    filter_run whole = run_filter(f.bytes, {});
    ASSERT_EQ(merged(whole.locations), expected);
    for (const auto &l : whole.locations) EXPECT_EQ(l.type, f.type);
    for (int round = 0; round < 30; ++round) {
      const uint64_t max_piece = round % 3 == 0 ? 50 : round % 3 == 1 ? 700 : 9000;
      const auto pieces = random_pieces(rng, f.bytes.size(), 64 * 1024, max_piece);
      filter_run cut = run_filter(f.bytes, pieces);
      ASSERT_EQ(merged(cut.locations), expected) << "round " << round;
      EXPECT_EQ(reinsert_metadata(strip_metadata(f.bytes, cut.locations)), f.bytes);
    }
  }
}

TEST_F(FixtureStreams, DamagedAndTruncatedStreamsAreHarmless) {
  core_capture capture;  // no assertion may be reachable from the bytes
  std::mt19937_64 rng(77);
  for (const row &r : fixtures()) {
    SCOPED_TRACE(r.name);
    const fixture f = r.build();
    for (int round = 0; round < 25; ++round) {
      std::string bytes = f.bytes;
      // Damage falls on metadata bytes mostly: that is where filters read.
      for (int i = 0; i < 1 + round % 12; ++i) {
        const stream_location &l = f.expected[rng() % f.expected.size()];
        const uint64_t at =
            l.length != 0 ? uint64_t(l.offset) + rng() % l.length : rng() % bytes.size();
        if (at < bytes.size()) bytes[at] = char(rng());
      }
      bytes.resize(bytes.size() - rng() % (bytes.size() / 2));
      filter_run cut = run_filter(bytes, random_pieces(rng, bytes.size(), 1, 3000));
      EXPECT_LE(cut.results.size(), bytes.size());
    }
  }
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts().front();
}

}  // namespace
