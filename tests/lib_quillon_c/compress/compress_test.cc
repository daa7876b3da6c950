// Compression objects: the algorithm table, the stored fallback and its gain
// test, capacities, one decompressor for every algorithm and version, the
// error codes of damaged and foreign blocks, misuse, and random blocks.
#include "lib_quillon_c/compress/compress.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "lib_quillon_c/compress/compress_test_util.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/compress/compress_header.h"

namespace {

// Ids 5 and 8 are left out on purpose: they lie inside the table's range but have no name and no
// codec, and other tests expect them to be refused. An id added to the table belongs here, and in
// kShrinking if its codec can beat the stored form.
const uint32_t kAlgorithms[] = {COMPRESS_NONE,      COMPRESS_RLC,  COMPRESS_GZIP,
                                COMPRESS_BZIP2,     COMPRESS_FAST_GZIP, COMPRESS_NULL,
                                COMPRESS_LZ_JB,     COMPRESS_TOOFAST, COMPRESS_PLAYBACK_LZ_JB};
// Algorithms whose codec makes compressed blocks of ordinary data.
const uint32_t kShrinking[] = {COMPRESS_RLC,       COMPRESS_GZIP,   COMPRESS_BZIP2,
                                COMPRESS_FAST_GZIP, COMPRESS_LZ_JB,  COMPRESS_TOOFAST,
                                COMPRESS_PLAYBACK_LZ_JB};

// Returns a whole block, header included. The output gets the input size plus 32 header bytes, the
// size of the stored form, so the call has room even when compression gains nothing. A failure is
// recorded without stopping the caller, which then goes on with a block of whatever size n holds.
bytes_t compress_bytes(uint32_t algorithm, uint32_t version, const bytes_t &in) {
  bytes_t out(in.size() + 32);
  size_t n = 99;
  error_stack_t *e =
      compress_one_block(algorithm, version, in.data(), in.size(), out.data(), out.size(), &n);
  EXPECT_EQ(outcome(e), "ok") << algorithm;
  out.resize(n);
  return out;
}

// Decodes through the given decompressor into an exactly sized buffer.
std::string decode(compress_t *d, const bytes_t &block, size_t capacity, bytes_t *data) {
  // One byte beyond the stated capacity is allocated, so a capacity of 0 or an empty block still
  // has a byte behind its pointer. The transform is told the true sizes.
  std::unique_ptr<uint8_t[]> out(new uint8_t[capacity + 1]);
  std::unique_ptr<uint8_t[]> in(new uint8_t[block.size() + 1]);
  std::copy(block.begin(), block.end(), in.get());
  // The odd start value makes the check below meaningful: n can only be 0 after a failure if the
  // transform itself wrote it.
  size_t n = 12345;
  // The version argument is 0 because a decompressor takes the version from the block's own
  // header. The result is every message of the error stack joined with " | ", or "ok".
  std::string result =
      all_messages(compress_transform(d, 0, in.get(), block.size(), out.get(), capacity, &n));
  if (result != "ok") {
    EXPECT_EQ(n, 0u);
  }
  // After a failure the caller's data becomes empty, so bytes left from an earlier decode cannot
  // pass for a result.
  if (data != nullptr) data->assign(out.get(), out.get() + (result == "ok" ? n : 0));
  return result;
}

// A new decompressor for each call keeps one block's outcome independent of the blocks decoded
// before it. Tests of reuse call decode with an object of their own.
std::string decode_one(const bytes_t &block, size_t capacity, bytes_t *data = nullptr) {
  compress_t *d = compress_new_decompressor();
  std::string result = decode(d, block, capacity, data);
  compress_free(d);
  return result;
}

// A block around any body, with valid header and (optional) body checksums.
bytes_t forge(uint32_t version, uint32_t algorithm, const bytes_t &body, uint32_t raw_length,
              bool body_checksum = true, const bytes_t *raw = nullptr) {
  // The header takes bytes 0 to 31 and the body follows. Nothing here compares body with
  // raw_length or algorithm, so callers can build blocks that are well formed outside and
  // contradictory inside.
  bytes_t block(32 + body.size());
  std::copy(body.begin(), body.end(), block.begin() + 32);
  compress_header_t h;
  compress_header_init(&h, version, algorithm, 0);
  // The compressed flag follows from a non-zero algorithm, and a raw checksum is stored only when
  // raw is given. raw is passed with raw_length as its length, so it must hold at least that many
  // bytes; it may hold more, as when 200 is used with a 3000-byte buffer.
  compress_header_fill(&h, version, algorithm != 0, raw != nullptr, body_checksum,
                       raw ? raw->data() : nullptr, raw_length, body.data(),
                       uint32_t(body.size()));
  compress_header_write(&h, block.data());
  compress_header_clear(&h);
  return block;
}

// The block must be at least 32 bytes long, or the iterators pass the end.
bytes_t body_of(const bytes_t &block) { return bytes_t(block.begin() + 32, block.end()); }

TEST(CompressTable, NamesAndDescriptions) {
  // Indexed by algorithm id. The two null entries, 5 and 8, are holes: in range, yet with neither
  // a name nor a description.
  const char *names[] = {"None", "RLC",  "GZip", "BZip2",   "FastGZip",     nullptr,
                         "Null", "LZJB", nullptr, "Toofast", "Playback LZJB"};
  for (uint32_t id = 0; id <= 10; ++id) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(compress_algorithm_in_range(id));
    if (names[id] == nullptr) {
      EXPECT_EQ(compress_algorithm_short_name(id), nullptr);
      EXPECT_EQ(compress_algorithm_description(id), nullptr);
      continue;
    }
    EXPECT_STREQ(compress_algorithm_short_name(id), names[id]);
    EXPECT_EQ(compress_algorithm_from_name(names[id]), id);
  }
  EXPECT_STREQ(compress_algorithm_description(0), "No compression algorithm");
  EXPECT_STREQ(compress_algorithm_description(1), "RLC");
  // The zlib and bzip2 entries describe themselves by library version, so they are compared with
  // what the linked library reports rather than with a fixed string.
  EXPECT_STREQ(compress_algorithm_description(2), zlibVersion());
  EXPECT_STREQ(compress_algorithm_description(3), BZ2_bzlibVersion());
  EXPECT_STREQ(compress_algorithm_description(4), zlibVersion());
  EXPECT_STREQ(compress_algorithm_description(6), "Null compression algorithm");
  EXPECT_STREQ(compress_algorithm_description(7), "LZJB");
  EXPECT_STREQ(compress_algorithm_description(9), "Toofast");
  EXPECT_STREQ(compress_algorithm_description(10), "Playback LZJB");
  for (uint32_t id : {11u, 12u, 255u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(compress_algorithm_in_range(id));
    EXPECT_EQ(compress_algorithm_short_name(id), nullptr);
    EXPECT_EQ(compress_algorithm_description(id), nullptr);
  }
}

TEST(CompressTable, FromName) {
  // Matching ignores case but needs the whole name: a prefix (LZJ), an extra letter (LZJBB), a
  // dropped space or a leading one all give 11, the first id past the table, which stands for "no
  // such algorithm".
  struct {
    const char *name;
    uint32_t id;
  } cases[] = {{"lzjb", 7},   {"LZJB", 7},          {"pLaYbAcK lZjB", 10}, {"playback lzjb", 10},
               {"NONE", 0},   {"null", 6},          {"rlc", 1},            {"gzip", 2},
               {"bzip2", 3},  {"fastgzip", 4},      {"TOOFAST", 9},        {"LZJ", 11},
               {"LZJBB", 11}, {"Playback LZJ", 11}, {"PlaybackLZJB", 11},  {"", 11},
               {" GZip", 11}, {"GZip2", 11}};
  for (const auto &c : cases) EXPECT_EQ(compress_algorithm_from_name(c.name), c.id) << c.name;
  EXPECT_EQ(compress_algorithm_from_name(nullptr), 11u);
}

TEST(CompressTable, CheckAlgorithm) {
  core_capture capture;
  for (uint32_t id : kAlgorithms) EXPECT_EQ(compress_check_algorithm(id), 0u);
  EXPECT_TRUE(capture.asserts().empty());
  // 5 and 8 pass compress_algorithm_in_range but must still be refused here, so a range test alone
  // cannot replace this check. The capture is cleared for each id so that one id's assert cannot
  // satisfy the next.
  for (uint32_t id : {5u, 8u, 11u, 200u}) {
    capture.clear();
    compress_check_algorithm(id);
    EXPECT_TRUE(capture.asserted("Unknown compression function.")) << id;
    EXPECT_TRUE(capture.asserted("lib_quillon_c/compress"));
  }
}

// A compressor is built with exactly one core, the one for its algorithm. A decompressor starts
// with none, because it learns the algorithm from each block, and so reports 11 as its own.
TEST(CompressObject, Modes) {
  compress_t *c = compress_new(COMPRESS_BZIP2, 3);
  EXPECT_TRUE(compress_is_compressor(c));
  EXPECT_EQ(compress_get_algorithm(c), COMPRESS_BZIP2);
  for (uint32_t id = 0; id < COMPRESS_CORE_SLOTS; ++id)
    EXPECT_EQ(c->cores[id] != nullptr, id == COMPRESS_BZIP2) << id;
  EXPECT_EQ(c->cores[COMPRESS_BZIP2]->for_compression, 1);
  compress_free(c);
  compress_t *d = compress_new_decompressor();
  EXPECT_FALSE(compress_is_compressor(d));
  EXPECT_EQ(compress_get_algorithm(d), 11u);
  for (compress_core_t *core : d->cores) EXPECT_EQ(core, nullptr);
  compress_free(d);
}

TEST(CompressObject, EmptyInputIsAStoredBlock) {
  // Gives the empty input a valid, non-null address; the length passed with it is 0.
  uint8_t none = 0;
  for (uint32_t version : {2u, 3u}) {
    for (uint32_t id : kAlgorithms) {
      SCOPED_TRACE(id);
      bytes_t out(32);
      size_t n = 0;
      EXPECT_EQ(outcome(compress_one_block(id, version, &none, 0, out.data(), 32, &n)), "ok");
      ASSERT_EQ(n, 32u);
      EXPECT_EQ(out[1], 0);  // algorithm
      EXPECT_EQ(out[3], 0);  // flags
      EXPECT_EQ(out[4], version);
      // Offset 5 holds the body length and offset 13 the raw length.
      EXPECT_EQ(be32(&out[5]) + be32(&out[13]), 0u);
      bytes_t data;
      EXPECT_EQ(decode_one(out, 0, &data), "ok");
      EXPECT_TRUE(data.empty());
    }
  }
}

// Whatever algorithm was asked for, a stored block carries id 0 and flags 0, so a reader needs no
// codec for it. The requested algorithm cannot be recovered from such a block.
TEST(CompressObject, StoredWhenCompressionDoesNotPay) {
  bytes_t noise = random_bytes(3000, 11);
  bytes_t text = compressible_bytes(3000);
  for (uint32_t id : kAlgorithms) {
    SCOPED_TRACE(id);
    bytes_t b = compress_bytes(id, 2, noise);
    ASSERT_EQ(b.size(), noise.size() + 32);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(body_of(b), noise);
  }
  // None and Null never compress, however well the data would.
  for (uint32_t id : {COMPRESS_NONE, COMPRESS_NULL}) {
    bytes_t b = compress_bytes(id, 3, text);
    EXPECT_EQ(b.size(), text.size() + 32);
    EXPECT_EQ(b[1], 0);
  }
  // RLC turns a run of k bytes into 3: a gain of 32 bytes is not enough,
  // 33 is.
  bytes_t tail;
  // The values 0 to 99 contain no repeats, so the tail costs 100 bytes in RLC form as well, and
  // its first byte, 0, does not extend the run of 'A'.
  for (int i = 0; i < 100; ++i) tail.push_back(uint8_t(i));
  // With 35 the input is 135 bytes and the RLC form 3 + 100 = 103, a gain of 32, so the block is
  // stored in 167 bytes. With 36 the input is 136 bytes, the gain is 33, and the block is 32 + 103
  // = 135 bytes.
  for (size_t run : {35u, 36u}) {
    bytes_t in(run, 'A');
    in.insert(in.end(), tail.begin(), tail.end());
    bytes_t b = compress_bytes(COMPRESS_RLC, 2, in);
    if (run == 35) {
      EXPECT_EQ(b.size(), in.size() + 32);
      EXPECT_EQ(b[1], 0);
    } else {
      EXPECT_EQ(b.size(), 32u + 103u);
      EXPECT_EQ(b[1], COMPRESS_RLC);
    }
  }
}

TEST(CompressObject, CompressedBlockForms) {
  bytes_t text = compressible_bytes(5000);
  bytes_t runs(5000, 'r');
  for (uint32_t version : {2u, 3u}) {
    for (uint32_t id : kShrinking) {
      SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(id));
      // RLC only gains on repeated bytes, so it gets one long run while the other codecs get the
      // ordinary text.
      const bytes_t &in = id == COMPRESS_RLC ? runs : text;
      bytes_t b = compress_bytes(id, version, in);
      ASSERT_LT(b.size(), in.size());
      EXPECT_EQ(b[0], 0xFE);
      EXPECT_EQ(b[1], id);
      EXPECT_EQ(b[2], 0);
      // Bit 2 marks a checksum over the compressed body, bit 1 one over the raw data. RLC blocks
      // carry both, the others only the first, which is why the field at offset 17 is 0 for them.
      EXPECT_EQ(b[3], id == COMPRESS_RLC ? 3 : 2);
      EXPECT_EQ(b[4], version);
      EXPECT_EQ(be32(&b[5]), b.size() - 32);
      EXPECT_EQ(be32(&b[13]), in.size());
      EXPECT_EQ(be32(&b[9]), ref_block_checksum(version, b.data() + 32, b.size() - 32));
      EXPECT_EQ(be32(&b[17]),
                id == COMPRESS_RLC ? ref_block_checksum(version, in.data(), in.size()) : 0u);
      // The header checksum sits in the last four header bytes and covers the 28 before it, so it
      // has to be computed after every other field is final.
      EXPECT_EQ(be32(&b[28]), ref_block_checksum(version, b.data(), 28));
      EXPECT_EQ(outcome(compress_header_verify(b.data(), b.size(), in.size())), "ok");
    }
  }
  // The bodies are what the real libraries decode.
  bytes_t g = body_of(compress_bytes(COMPRESS_GZIP, 2, text));
  bytes_t out(text.size());
  uLongf n = out.size();
  // uncompress reads a zlib stream, so despite the algorithm's name the body has no gzip file
  // wrapper. n goes in as the room available and comes out as the length written.
  EXPECT_EQ(uncompress(out.data(), &n, g.data(), g.size()), Z_OK);
  EXPECT_EQ(out, text);
  bytes_t z = body_of(compress_bytes(COMPRESS_BZIP2, 3, text));
  unsigned int m = unsigned(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out.data()), &m,
                                       reinterpret_cast<char *>(z.data()), unsigned(z.size()), 0,
                                       0),
            BZ_OK);
  EXPECT_EQ(out, text);
}

TEST(CompressObject, Capacities) {
  core_capture capture;
  bytes_t text = compressible_bytes(100);
  for (uint32_t id : kAlgorithms) {
    for (const bytes_t &in : {text, random_bytes(100, id)}) {
      // Input size plus 32 must suffice for every algorithm, with data that shrinks and with data
      // that does not.
      bytes_t out(in.size() + 32);
      size_t n = 0;
      EXPECT_EQ(outcome(compress_one_block(id, 2, in.data(), in.size(), out.data(), out.size(),
                                           &n)),
                "ok")
          << id;
    }
  }
  compress_t *c = compress_new(COMPRESS_GZIP, 2);
  bytes_t noise = random_bytes(100, 5);
  bytes_t out(200);
  size_t n = 7;
  // 31 bytes cannot even hold the header. n starts at 7 to show that the failure resets it to 0.
  EXPECT_EQ(all_messages(compress_transform(c, 2, noise.data(), 100, out.data(), 31, &n)),
            "3: Internal reference #3B0F3DB3. | Destination buffer is too small: 100 vs 31.");
  EXPECT_EQ(n, 0u);
  n = 7;
  // Noise falls back to the stored form, which needs 100 + 32 = 132 bytes, so 131 is one too few.
  EXPECT_EQ(all_messages(compress_transform(c, 2, noise.data(), 100, out.data(), 131, &n)),
            "3: Internal reference #DB3A5350. | Destination buffer size 131 is insufficient "
            "for compressed output size 132.");
  EXPECT_EQ(n, 0u);
  // Room for the compressed form only: that is enough.
  bytes_t text2 = compressible_bytes(4000);
  // The stored form would need 4032 bytes, so this succeeds only because the fallback's size is
  // not demanded up front. It also shows that the compressor still works after two failed calls.
  EXPECT_EQ(outcome(compress_transform(c, 2, text2.data(), text2.size(), out.data(), 200, &n)),
            "ok");
  EXPECT_LE(n, 200u);
  compress_free(c);
  // A buffer that is too small is an ordinary error returned to the caller, not a misuse that
  // asserts.
  EXPECT_TRUE(capture.asserts().empty());
}

TEST(CompressObject, OneDecompressorForEveryAlgorithmAndVersion) {
  struct item {
    bytes_t data;
    bytes_t block;
  };
  std::vector<item> items;
  bytes_t text = compressible_bytes(7000);
  bytes_t runs(3000, 0);
  for (uint32_t version : {3u, 2u}) {
    for (uint32_t id : kAlgorithms) {
      for (const bytes_t *in : {&text, &runs}) {
        bytes_t data = *in;
        // Flips bits at a place that depends on the id, by a value that depends on the version, so
        // no two inputs made from the same base are equal. Output left over from another block
        // would then show as a mismatch.
        data[id] ^= uint8_t(version);
        items.push_back({data, compress_bytes(id, version, data)});
      }
    }
  }
  compress_t *d = compress_new_decompressor();
  for (size_t k = 0; k < items.size(); ++k) {
    // There are 2 versions x 9 algorithms x 2 inputs = 36 items. 7 shares no factor with 36, so
    // stepping by 7 visits each item once while switching algorithm at every step. If the number
    // of items became a multiple of 7, some would be skipped.
    const item &it = items[(k * 7) % items.size()];  // interleaved order
    bytes_t data;
    EXPECT_EQ(decode(d, it.block, it.data.size(), &data), "ok") << k;
    EXPECT_EQ(data, it.data) << k;
  }
  // Decompression cores are created when a block first needs them and stay with the object. Null
  // has no check here because its blocks are stored ones with id 0, which use the None core.
  for (uint32_t id : kShrinking) {
    ASSERT_NE(d->cores[id], nullptr) << id;
    EXPECT_EQ(d->cores[id]->algorithm, id);
    EXPECT_EQ(d->cores[id]->for_compression, 0);
  }
  EXPECT_NE(d->cores[COMPRESS_NONE], nullptr);
  compress_free(d);
}

TEST(CompressObject, TrailingBytes) {
  bytes_t text = compressible_bytes(2000);
  bytes_t b = compress_bytes(COMPRESS_GZIP, 2, text);
  b.push_back(0);
  // The gzip block has a body checksum, and that is taken over everything after the header, so one
  // extra byte breaks it.
  EXPECT_EQ(decode_one(b, text.size()), "1: Compressed body CRC check failed.");
  bytes_t s = compress_bytes(COMPRESS_NONE, 3, text);
  s.insert(s.end(), {1, 2, 3});
  bytes_t data;
  // The stored block has flags 0 and thus no checksum to break. The capacity leaves room for the
  // three extra bytes, yet the output ends at the raw length in the header.
  EXPECT_EQ(decode_one(s, text.size() + 3, &data), "ok");
  EXPECT_EQ(data, text);
}

TEST(CompressObject, ForeignBodiesDecode) {
  // Blocks around bodies the real libraries made on their own.
  bytes_t text = compressible_bytes(9000);
  bytes_t z(compressBound(uLong(text.size())));
  uLongf zn = z.size();
  // compressBound gives the largest size compress2 can need for this input, so the call cannot run
  // out of room. The zlib and bzip2 calls both use the length as room on entry and as the actual
  // size on return, hence the resizes.
  ASSERT_EQ(compress2(z.data(), &zn, text.data(), text.size(), 9), Z_OK);
  z.resize(zn);
  bytes_t bz(text.size());
  unsigned int bn = unsigned(bz.size());
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(bz.data()), &bn,
                                     reinterpret_cast<char *>(text.data()), unsigned(text.size()),
                                     1, 0, 30),
            BZ_OK);
  bz.resize(bn);
  struct {
    uint32_t id;
    const bytes_t &body;
  } cases[] = {{COMPRESS_GZIP, z}, {COMPRESS_FAST_GZIP, z}, {COMPRESS_BZIP2, bz}};
  // The same zlib body is decoded under both gzip ids, as they differ in how they compress and not
  // in format. These blocks have a body checksum but no raw one.
  for (const auto &c : cases) {
    bytes_t data;
    EXPECT_EQ(decode_one(forge(2, c.id, c.body, uint32_t(text.size())), text.size(), &data), "ok");
    EXPECT_EQ(data, text) << c.id;
  }
}

// The leading digit is the error code. Where the codec fails, it is mostly 2 if the body checksum
// matched, since the bytes are then as they were written, and 1 if there was no such checksum and
// the block may have been damaged. 3 is a short output buffer, 4 something that is not a
// recognized block and 5 an unknown algorithm.
TEST(CompressObject, ErrorCodesOfDamagedBlocks) {
  bytes_t text = compressible_bytes(3000);
  bytes_t runs(3000, 'q');
  bytes_t gz = compress_bytes(COMPRESS_GZIP, 2, text);
  bytes_t bz = compress_bytes(COMPRESS_BZIP2, 3, text);
  bytes_t rl = compress_bytes(COMPRESS_RLC, 3, runs);
  bytes_t st = compress_bytes(COMPRESS_NONE, 2, text);
  bytes_t garbage = random_bytes(200, 9);
  bytes_t rl_body = body_of(rl);
  bytes_t short_rlc = {0xFF, 'q', 0xFF};  // decodes, but to 255 bytes only
  bytes_t damaged_gz = gz;
  // Offset 40 is byte 8 of the body, so the header stays valid and only the body checksum can
  // notice.
  damaged_gz[40] ^= 0x20;
  bytes_t unknown_header = st;
  // This also makes the header checksum stale, yet code 4 is expected and not a checksum error:
  // the version has to be examined first.
  unknown_header[4] = 4;

  // In the names, "intact" means a matching body checksum and "unchecked" means none. The
  // three-byte RLC body decodes to 255 bytes: with a raw length of 3000 it is too short, which the
  // raw checksum reveals if there is one, and with 200 it is too long, which fails in the codec.
  struct {
    const char *name;
    bytes_t block;
    size_t capacity;
    std::string result;
  } cases[] = {
      {"body byte changed", damaged_gz, 3000, "1: Compressed body CRC check failed."},
      {"header byte changed", [&] { bytes_t b = bz; b[22] = 1; return b; }(), 3000,
       "1: Header CRC check failed."},
      {"not a block", unknown_header, 3000,
       "4: Header is corrupt or of an unrecognized version."},
      {"shorter than a header", bytes_t(gz.begin(), gz.begin() + 31), 3000,
       "4: Header is corrupt or of an unrecognized version."},
      {"truncated body", bytes_t(gz.begin(), gz.end() - 1), 3000, "1: Header data corrupt."},
      {"intact garbage gzip", forge(2, COMPRESS_GZIP, garbage, 3000), 3000,
       "2: Decompression failed."},
      {"intact garbage bzip2", forge(3, COMPRESS_BZIP2, garbage, 3000), 3000,
       "2: Decompression failed."},
      {"unchecked garbage gzip", forge(2, COMPRESS_GZIP, garbage, 3000, false), 3000,
       "1: Decompression failed."},
      {"intact short rlc", forge(3, COMPRESS_RLC, short_rlc, 3000, true, &runs), 3000,
       "2: Uncompressed body CRC check failed."},
      {"unchecked damaged rlc",
       [&] {
         bytes_t b = rl_body;
         // Changes the repeated byte of the first run. The body still decodes, to wrong contents,
         // so the raw checksum is what reports it.
         b[1] = 'x';
         return forge(3, COMPRESS_RLC, b, 3000, false, &runs);
       }(),
       3000, "1: Uncompressed body CRC check failed."},
      // Decodes to 255 of the 3000 bytes; nothing else would tell.
      {"rlc without its raw checksum", forge(2, COMPRESS_RLC, short_rlc, 3000), 3000,
       "1: Decompression failed."},
      {"intact rlc over the raw length", forge(2, COMPRESS_RLC, short_rlc, 200, true, &runs), 200,
       "2: Decompression failed."},
      {"null algorithm", forge(2, COMPRESS_NULL, garbage, 3000), 3000,
       "2: Decompression failed."},
      {"null algorithm unchecked", forge(2, COMPRESS_NULL, garbage, 3000, false), 3000,
       "1: Decompression failed."},
      {"algorithm 5", forge(2, 5, garbage, 3000), 3000, "5: Unknown compression algorithm (5)."},
      {"algorithm 8", forge(3, 8, garbage, 3000), 3000, "5: Unknown compression algorithm (8)."},
      {"algorithm 12", forge(2, 12, garbage, 3000), 3000,
       "5: Unknown compression algorithm (12)."},
      {"algorithm 255", forge(2, 255, garbage, 3000), 3000,
       "5: Unknown compression algorithm (255)."},
      {"stored, output too small", st, 2999,
       "3: Internal reference #6741931E. | Destination buffer is too small."},
      {"stored", st, 3000, "ok"},
      {"stored, body shorter than the raw length", forge(2, 0, bytes_t(100, 'x'), 3000), 3000,
       "ok"},
      {"stored, body byte changed",
       [&] {
         // compress_one_block writes stored blocks without a checksum, so one has to be forged for
         // the change at body byte 68 to be detectable.
         bytes_t b = forge(3, 0, text, 3000);
         b[100] ^= 1;
         return b;
       }(),
       3000, "1: Compressed body CRC check failed."},
      {"compressed, output too small", gz, 2999,
       "3: Internal reference #1624F11B. | Destination buffer is too small."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t data;
    EXPECT_EQ(decode_one(c.block, c.capacity, &data), c.result);
    // Data taken in place only where decompressing gives it unchanged.
    size_t offset = 0, length = 0;
    const bool in_place =
        compress_stored_data(c.block.data(), c.block.size(), c.capacity, &offset, &length);
    // The shortcut must accept a block exactly when it decodes without error and is stored, so it
    // has to apply the same header, checksum and capacity tests as the decoder. The size test
    // guards the read of the algorithm byte.
    EXPECT_EQ(in_place, c.result == "ok" && c.block.size() > 1 && c.block[1] == COMPRESS_NONE);
    if (in_place) {
      EXPECT_EQ(bytes_t(c.block.begin() + offset, c.block.begin() + offset + length), data);
    }
  }
}

TEST(CompressObject, CheckBlock) {
  compress_t *d = compress_new_decompressor();
  bytes_t b = compress_bytes(COMPRESS_GZIP, 3, compressible_bytes(600));
  EXPECT_EQ(outcome(compress_check_block(d, b.data(), b.size())), "ok");
  // Offset 7 lies within the body length field. The header checksum is checked before that length
  // is used, so the error names the checksum and not a length that does not fit.
  b[7] ^= 1;
  EXPECT_EQ(outcome(compress_check_block(d, b.data(), b.size())), "1: Header CRC check failed.");
  compress_free(d);
}

// Misuse is reported twice: an assert, which the capture records so that the test can go on, and
// an error or null result for the caller.
TEST(CompressObject, Misuse) {
  core_capture capture;
  EXPECT_EQ(compress_new(COMPRESS_GZIP, 1), nullptr);
  EXPECT_TRUE(capture.asserted("Invalid compress header version specified."));
  capture.clear();
  EXPECT_EQ(compress_new(5, 2), nullptr);
  EXPECT_TRUE(capture.asserted("Unknown compression function."));
  capture.clear();

  compress_t *c = compress_new(COMPRESS_RLC, 2);
  bytes_t buffer(200, 'a');
  size_t n = 5;
  EXPECT_NE(outcome(compress_transform(c, 2, nullptr, 10, buffer.data(), 100, &n)), "ok");
  EXPECT_TRUE(capture.asserted("Pointers are NULL."));
  EXPECT_TRUE(capture.asserted("lib_quillon_c/compress"));
  EXPECT_EQ(n, 0u);
  capture.clear();
  // Input and output are ranges of the one 200-byte buffer. In turn: the same address with both
  // lengths 0, which still counts as overlap; output starting on the input's last byte, 49; input
  // starting on the output's last byte, 60; and input wholly inside the output.
  const struct {
    size_t in_at, in_length, out_at, out_length;
  } overlaps[] = {{0, 0, 0, 0}, {0, 50, 49, 100}, {60, 50, 0, 61}, {10, 10, 0, 200}};
  for (const auto &o : overlaps) {
    EXPECT_NE(outcome(compress_transform(c, 2, buffer.data() + o.in_at, o.in_length,
                                         buffer.data() + o.out_at, o.out_length, &n)),
              "ok");
    EXPECT_TRUE(capture.asserted("Compress and decompress buffers overlap.")) << o.in_at;
    capture.clear();
  }
  // Adjacent buffers do not overlap.
  EXPECT_EQ(outcome(compress_transform(c, 2, buffer.data(), 50, buffer.data() + 50, 150, &n)),
            "ok");
  EXPECT_NE(outcome(compress_transform(c, 4, buffer.data(), 50, buffer.data() + 50, 150, &n)),
            "ok");
  EXPECT_TRUE(capture.asserted("Invalid compress header version specified."));
  capture.clear();
  EXPECT_TRUE(capture.asserts().empty());

  c->mag2 = 0;
  EXPECT_NE(outcome(compress_transform(c, 2, buffer.data(), 50, buffer.data() + 50, 150, &n)),
            "ok");
  EXPECT_TRUE(capture.asserted("Mag2."));
  // Each mark is put back before the next step, so that the following assert comes from the other
  // mark alone and the object is whole again when it is freed.
  c->mag2 = COMPRESS_MAG2;
  c->mag1 = 0;
  EXPECT_FALSE(compress_is_compressor(c));
  EXPECT_TRUE(capture.asserted("Mag1."));
  c->mag1 = COMPRESS_MAG1;
  compress_free(c);
  capture.clear();
  EXPECT_NE(outcome(compress_transform(nullptr, 2, buffer.data(), 1, buffer.data() + 1, 1, &n)),
            "ok");
  EXPECT_TRUE(capture.asserted("Object is NULL."));
  capture.clear();
  // The one-call functions check their pointers themselves, with a message of their own: "Pointer
  // is NULL." here, against "Pointers are NULL." from compress_transform.
  EXPECT_NE(outcome(compress_one_block(COMPRESS_RLC, 2, buffer.data(), 1, nullptr, 1, &n)), "ok");
  EXPECT_TRUE(capture.asserted("Pointer is NULL."));
  capture.clear();
  EXPECT_NE(outcome(decompress_one_block(nullptr, 1, buffer.data(), 1, &n)), "ok");
  EXPECT_TRUE(capture.asserted("Pointer is NULL."));
}

// Random bytes, and random bodies behind valid headers of every algorithm
// id: errors or data within the output, never a crash (the ASan build
// checks every access).
TEST(CompressObject, RandomBlocks) {
  // One decompressor serves all 400 blocks, so cores that have just failed on garbage are used
  // again for later blocks.
  compress_t *d = compress_new_decompressor();
  for (uint32_t seed = 0; seed < 400; ++seed) {
    bytes_t r = random_bytes(seed % 150, seed);
    bytes_t block;
    if (seed % 4 == 0) {
      block = r;
      // Blocks too short to have a version byte stay as they are and test the length check. The
      // rest get the first byte and a version that are recognized, so that parsing goes further
      // than the first comparison.
      if (block.size() > 4) {
        block[0] = 0xFE;
        block[4] = 2 + seed % 2;
      }
    } else {
      uint32_t raw = seed % 5 == 0 ? uint32_t(r.size()) : seed * 13 % 700;
      // Keeps the header from claiming a raw length below the body length. Seed 54 has a 54-byte
      // body and 54 * 13 % 700 = 2, so raw is raised to 54.
      if (raw < r.size()) raw = uint32_t(r.size());
      // seed % 13 covers ids 0 to 12, including the holes and two ids past the table. Every third
      // seed goes without a body checksum, to reach both ways of failing.
      block = forge(2 + seed % 2, seed % 13, r, raw, seed % 3 != 0);
    }
    // Mostly one more than the unraised raw length, so many blocks just fit, while seed 54 gets 3
    // bytes for 54 and is too small. Multiples of 7 get no room at all.
    size_t capacity = seed % 7 == 0 ? 0 : seed * 13 % 700 + 1;
    // The outcome is free, but decode still requires a length of 0 with every error.
    decode(d, block, capacity, nullptr);
  }
  compress_free(d);
}

}  // namespace
