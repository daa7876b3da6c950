// The byte RLC, Null, GZip/FastGZip and BZip2 codecs on their own: exact
// RLC encodings and limits, bodies checked with zlib's and libbzip2's
// streaming interfaces (and streams they make decoded here), refusals of
// damaged bodies, random bodies under ASan, and libbzip2's error hook.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "lib_quillon_c/compress/compress_test_util.h"
#include "lib_quillon_c/compress/compress_bzip2.h"
#include "lib_quillon_c/compress/compress_gzip.h"
#include "lib_quillon_c/compress/compress_null.h"
#include "lib_quillon_c/compress/compress_rlc.h"

namespace {

// The encoding, or "refused".
std::string rlc(const bytes_t &in, size_t capacity) {
  // One guard byte lies behind the capacity passed to the encoder, so a write one past the end
  // shows up as a changed 0xEE.
  bytes_t out(capacity + 1, 0xEE);
  size_t n = 0;
  if (!cf_rlc_compress(in.data(), in.size(), out.data(), capacity, &n)) return "refused";
  EXPECT_EQ(out[capacity], 0xEE) << "wrote past the capacity";
  std::string hex;
  // Room for a space, two hex digits and the terminating NUL.
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", out[i]);
    hex += b;
  }
  return hex;
}

// A run becomes the item FF, value, count, once it is three bytes long; two equal bytes stay
// literals. A lone 0xFF also needs an item, because a bare one would read as the start of an item.
// The count is one byte, so 600 equal bytes split into 255 + 255 + 90 (0x5A), and the one byte
// left over from 256 is a literal.
TEST(CompressRlc, Encodings) {
  struct {
    bytes_t in;
    const char *out;
  } cases[] = {
      {{0x41, 0x41, 0x41, 0x42}, "FF 41 03 42"},
      {{0x41, 0x41, 0x42}, "41 41 42"},
      {{0xFF}, "FF FF 01"},
      {{0xFF, 0xFF}, "FF FF 02"},
      {{0x00, 0x00, 0x00}, "FF 00 03"},
      {{0x01, 0x02, 0x02, 0x03}, "01 02 02 03"},
      {bytes_t(255, 7), "FF 07 FF"},
      {bytes_t(256, 7), "FF 07 FF 07"},
      {bytes_t(257, 7), "FF 07 FF 07 07"},
      {bytes_t(600, 0x10), "FF 10 FF FF 10 FF FF 10 5A"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(rlc(c.in, 4096), c.out);
    // Each encoded byte prints as two digits, with a space between bytes: "FF 41 03 42" has 11
    // characters, and (11 + 1) / 3 = 4 bytes.
    size_t exact = (strlen(c.out) + 1) / 3;
    EXPECT_EQ(rlc(c.in, exact), c.out);  // exactly the capacity fits
    EXPECT_EQ(rlc(c.in, exact - 1), "refused");
  }
  // Empty input is refused although there is room for 16 bytes.
  EXPECT_EQ(rlc({}, 16), "refused");
}

TEST(CompressRlc, Decoding) {
  // raw is the output room given to the decoder; out lists just the bytes it must have produced,
  // which may be fewer than raw even when it succeeds.
  struct {
    bytes_t body;
    size_t raw;
    bool ok;
    bytes_t out;
  } cases[] = {
      {{0xFF, 0x41, 0x03, 0x42}, 4, true, {0x41, 0x41, 0x41, 0x42}},
      {{0xFF, 0x41, 0x00}, 4, true, {}},  // a zero count yields nothing
      {{0x42, 0xFF, 0x41}, 4, false, {}},  // item one byte short
      {{0x42, 0xFF}, 4, false, {}},
      {{0x01, 0x02, 0x03}, 2, false, {}},  // literal beyond the output
      {{0xFF, 0x05, 0x04}, 3, false, {}},  // run beyond the output
      {{0xFF, 0x05, 0x03}, 3, true, {5, 5, 5}},
      {{0x09}, 5, true, {0x09}},  // shorter than the raw length is left to the raw checksum
      {{}, 5, true, {}},
  };
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(i++);
    bytes_t out(c.raw + 1, 0xEE);
    EXPECT_EQ(cf_rlc_decompress(c.body.data(), c.body.size(), out.data(), c.raw), c.ok);
    EXPECT_EQ(out[c.raw], 0xEE);
    if (c.ok) {
      // Compares the expected prefix alone, since a successful decode may stop short of raw.
      EXPECT_EQ(bytes_t(out.begin(), out.begin() + c.out.size()), c.out);
    }
  }
}

TEST(CompressRlc, RoundTrips) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // Runs of random lengths, 0xFF among the values.
    bytes_t in;
    // The random bytes are used in pairs, the first choosing how the second becomes a length and
    // also giving the value. A first byte divisible by 9 allows runs up to 255, otherwise the
    // length is 0 to 3; one divisible by 3 makes the value 0xFF.
    bytes_t r = random_bytes(400, seed);
    for (size_t i = 0; i + 1 < r.size() && in.size() < 3000; i += 2)
      in.insert(in.end(), r[i] % 9 == 0 ? r[i + 1] : r[i + 1] % 4, r[i] % 3 == 0 ? 0xFF : r[i]);
    // The compressor refuses empty input, so the ASSERT below would fail on it.
    if (in.empty()) continue;
    // The worst growth is threefold, when a single 0xFF becomes FF FF 01.
    bytes_t body(in.size() * 3);
    size_t n = 0;
    ASSERT_TRUE(cf_rlc_compress(in.data(), in.size(), body.data(), body.size(), &n));
    bytes_t out(in.size());
    ASSERT_TRUE(cf_rlc_decompress(body.data(), n, out.data(), out.size()));
    EXPECT_EQ(out, in) << seed;
  }
}

TEST(CompressNull, CopiesWhenItFits) {
  bytes_t in = random_bytes(100, 3);
  bytes_t out(100);
  // A value the codec would not produce here, to show that a refusal leaves the length alone.
  size_t n = 7;
  EXPECT_FALSE(cf_null_compress(in.data(), 100, out.data(), 99, &n));
  EXPECT_EQ(n, 7u);
  EXPECT_TRUE(cf_null_compress(in.data(), 100, out.data(), 100, &n));
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(out, in);
}

// zlib's streaming inflate: the whole stream, or empty on any failure.
bytes_t zlib_inflate(const bytes_t &body, size_t limit) {
  bytes_t out(limit);
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return {};
  s.next_in = const_cast<Bytef *>(body.data());
  s.avail_in = uInt(body.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  // One call is enough because the whole input and all the output room are supplied at once.
  // Z_STREAM_END is returned after the Adler-32 trailer has matched, so the checksum is covered
  // too.
  int rc = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  // Input left over after the end of the stream counts as a failure, so a body with extra bytes
  // behind it does not pass.
  return rc == Z_STREAM_END && s.avail_in == 0 ? out : bytes_t{};
}

bytes_t zlib_deflate(const bytes_t &in, int level) {
  bytes_t out(compressBound(uLong(in.size())));
  z_stream s{};
  // 15 window bits give a 32 KiB window inside the zlib wrapper. Memory level 9 and the filtered
  // strategy are not what plain deflateInit uses, so the decoder gets streams made with other than
  // the default settings.
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15, 9, Z_FILTERED), Z_OK);
  s.next_in = const_cast<Bytef *>(in.data());
  s.avail_in = uInt(in.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  // Z_STREAM_END also confirms that the output room was enough; with too little, deflate would
  // return Z_OK and the stream would be incomplete.
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

bytes_t gzip_body(int level, const bytes_t &in) {
  // The 64 spare bytes leave room for wrapper overhead when the input hardly shrinks.
  bytes_t body(in.size() + 64);
  size_t n = 0;
  EXPECT_TRUE(cf_gzip_compress(level, in.data(), in.size(), body.data(), body.size(), &n));
  body.resize(n);
  return body;
}

TEST(CompressGzip, BodiesAreZlibStreams) {
  bytes_t in = compressible_bytes(20000);
  bytes_t normal = gzip_body(-1, in);
  bytes_t fast = gzip_body(1, in);
  // The two header bytes and the four trailer bytes are indexed below, so the body must be longer
  // than 6 before they are read.
  ASSERT_GT(normal.size(), 6u);
  ASSERT_LT(normal.size(), in.size() / 4);
  // RFC 1950 header: deflate with a 32 KiB window; the level shows in FLEVEL.
  EXPECT_EQ(normal[0], 0x78);
  // The top two bits of 0x9C are 2, the default level, while those of 0x01 are 0, the fastest. The
  // low five bits make the two-byte header a multiple of 31: 0x789C is 31 * 996 and 0x7801 is 31 *
  // 991.
  EXPECT_EQ(normal[1], 0x9C);
  EXPECT_EQ(fast[0], 0x78);
  EXPECT_EQ(fast[1], 0x01);
  // The trailer is the big-endian Adler-32 of the data.
  uint32_t adler = uint32_t(adler32(adler32(0, nullptr, 0), in.data(), uInt(in.size())));
  EXPECT_EQ(be32(&normal[normal.size() - 4]), adler);
  // Ten bytes of extra room let a stream that decodes to too much show up as a mismatch instead of
  // running out of output.
  EXPECT_EQ(zlib_inflate(normal, in.size() + 10), in);
  EXPECT_EQ(zlib_inflate(fast, in.size() + 10), in);
  // Both decode through the one decoder.
  for (const bytes_t *body : {&normal, &fast}) {
    bytes_t out(in.size());
    EXPECT_TRUE(cf_gzip_decompress(body->data(), body->size(), out.data(), out.size()));
    EXPECT_EQ(out, in);
  }
}

TEST(CompressGzip, DecodesStreamsZlibMade) {
  bytes_t in = random_bytes(3000, 4);
  in.insert(in.end(), 5000, 'z');
  // Level 0 stores the data in uncompressed deflate blocks, a form the compressing levels need not
  // produce for this input.
  for (int level : {0, 6, 9}) {
    bytes_t body = zlib_deflate(in, level);
    bytes_t out(in.size());
    EXPECT_TRUE(cf_gzip_decompress(body.data(), body.size(), out.data(), out.size())) << level;
    EXPECT_EQ(out, in);
  }
}

TEST(CompressGzip, Refusals) {
  bytes_t in = compressible_bytes(5000);
  bytes_t body = gzip_body(-1, in);
  // One byte more than the input, because a case below asks for a raw length of in.size() + 1.
  bytes_t out(in.size() + 1);
  size_t n = 0;
  // Not enough room to encode.
  EXPECT_FALSE(cf_gzip_compress(-1, in.data(), in.size(), out.data(), body.size() - 1, &n));
  EXPECT_TRUE(cf_gzip_compress(-1, in.data(), in.size(), out.data(), body.size(), &n));
  // The data does not fit the raw length, or falls short of it.
  EXPECT_FALSE(cf_gzip_decompress(body.data(), body.size(), out.data(), in.size() - 1));
  EXPECT_FALSE(cf_gzip_decompress(body.data(), body.size(), out.data(), in.size() + 1));
  // Truncated, damaged, or not zlib at all.
  EXPECT_FALSE(cf_gzip_decompress(body.data(), body.size() - 1, out.data(), in.size()));
  bytes_t bad = body;
  bad[bad.size() - 1] ^= 1;  // Adler-32 trailer
  EXPECT_FALSE(cf_gzip_decompress(bad.data(), bad.size(), out.data(), in.size()));
  bad = body;
  // The low four bits name the method and must be 8 for deflate; here they are 9. The header is
  // then no multiple of 31 either.
  bad[0] = 0x79;
  EXPECT_FALSE(cf_gzip_decompress(bad.data(), bad.size(), out.data(), in.size()));
  EXPECT_FALSE(cf_gzip_decompress(body.data(), 0, out.data(), in.size()));
}

bytes_t bzip2_body(const bytes_t &in) {
  // bzip2 can enlarge its input slightly, so the room is the input plus 1% plus 700 bytes: 31000
  // for an input of 30000.
  bytes_t body(in.size() + in.size() / 100 + 700);
  size_t n = 0;
  EXPECT_TRUE(cf_bzip2_compress(in.data(), in.size(), body.data(), body.size(), &n));
  body.resize(n);
  return body;
}

// libbzip2's streaming decoder: the whole stream, or empty on any failure.
bytes_t bz_stream_decode(const bytes_t &body, size_t limit) {
  bytes_t out(limit);
  bz_stream s{};
  // The zeros select no diagnostic output and the faster decoder that uses more memory.
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return {};
  s.next_in = const_cast<char *>(reinterpret_cast<const char *>(body.data()));
  s.avail_in = unsigned(body.size());
  s.next_out = reinterpret_cast<char *>(out.data());
  s.avail_out = unsigned(out.size());
  // A stream that stops early makes this return BZ_OK, not BZ_STREAM_END, and so yields an empty
  // result.
  int rc = BZ2_bzDecompress(&s);
  // The low 32 bits of the count are enough for outputs under 4 GiB.
  out.resize(s.total_out_lo32);
  BZ2_bzDecompressEnd(&s);
  return rc == BZ_STREAM_END ? out : bytes_t{};
}

bytes_t bz_stream_encode(const bytes_t &in, int block_size) {
  bytes_t out(in.size() + in.size() / 100 + 700);
  bz_stream s{};
  // The block size is in units of 100 kB; the last zero picks the library's default work factor.
  EXPECT_EQ(BZ2_bzCompressInit(&s, block_size, 0, 0), BZ_OK);
  s.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
  s.avail_in = unsigned(in.size());
  s.next_out = reinterpret_cast<char *>(out.data());
  s.avail_out = unsigned(out.size());
  EXPECT_EQ(BZ2_bzCompress(&s, BZ_FINISH), BZ_STREAM_END);
  out.resize(s.total_out_lo32);
  BZ2_bzCompressEnd(&s);
  return out;
}

TEST(CompressBzip2, BodiesAreBzip2Streams) {
  bytes_t in = compressible_bytes(30000);
  bytes_t body = bzip2_body(in);
  ASSERT_GT(body.size(), 4u);
  EXPECT_LT(body.size(), in.size() / 4);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 4), "BZh9");  // 900 kB blocks
  EXPECT_EQ(bz_stream_decode(body, in.size() + 10), in);
  // The encoder here writes blocks of size 9, so size 1 shows that the decoder follows the
  // stream's own header.
  for (int block_size : {1, 9}) {
    bytes_t theirs = bz_stream_encode(in, block_size);
    bytes_t out(in.size());
    EXPECT_TRUE(cf_bzip2_decompress(theirs.data(), theirs.size(), out.data(), out.size()));
    EXPECT_EQ(out, in);
  }
}

TEST(CompressBzip2, Refusals) {
  bytes_t in = compressible_bytes(8000);
  bytes_t body = bzip2_body(in);
  bytes_t out(in.size() + 1);
  size_t n = 0;
  EXPECT_FALSE(cf_bzip2_compress(in.data(), in.size(), out.data(), body.size() - 1, &n));
  EXPECT_TRUE(cf_bzip2_compress(in.data(), in.size(), out.data(), body.size(), &n));
  EXPECT_EQ(n, body.size());
  // Decoding to fewer or more bytes than the raw length.
  EXPECT_FALSE(cf_bzip2_decompress(body.data(), body.size(), out.data(), in.size() + 1));
  EXPECT_FALSE(cf_bzip2_decompress(body.data(), body.size(), out.data(), in.size() - 1));
  EXPECT_TRUE(cf_bzip2_decompress(body.data(), body.size(), out.data(), in.size()));
  EXPECT_FALSE(cf_bzip2_decompress(body.data(), body.size() - 1, out.data(), in.size()));
  bytes_t bad = body;
  // A single flipped bit inside the stream must be refused, whether it breaks the coding or a CRC.
  bad[body.size() / 2] ^= 0x10;
  EXPECT_FALSE(cf_bzip2_decompress(bad.data(), bad.size(), out.data(), in.size()));
  EXPECT_FALSE(cf_bzip2_decompress(body.data(), 0, out.data(), in.size()));
}

// Random and mutated bodies: every decoder refuses or decodes within its
// output, never reading or writing outside (the ASan build checks).
TEST(CompressCodecs, HostileBodies) {
  typedef bool (*decoder)(const uint8_t *, size_t, uint8_t *, size_t);
  bytes_t sample = compressible_bytes(2000);
  struct {
    const char *name;
    decoder decode;
    bytes_t valid;
  } codecs[] = {
      {"rlc", cf_rlc_decompress, {0xFF, 0x20, 0xF0, 0x31, 0xFF, 0x00, 0x40}},
      {"gzip", cf_gzip_decompress, gzip_body(-1, sample)},
      {"bzip2", cf_bzip2_decompress, bzip2_body(sample)},
  };
  for (const auto &c : codecs) {
    SCOPED_TRACE(c.name);
    for (uint32_t seed = 0; seed < 150; ++seed) {
      // Lengths run from 0 to 96, and seed 0 gives an empty body. Even seeds keep these random
      // bytes; odd ones replace them with a damaged valid body.
      bytes_t body = random_bytes(seed % 97, seed);
      if (seed % 2 == 1) {
        body = c.valid;
        bytes_t noise = random_bytes(4, seed);
        // The | 1 keeps the mask from being zero, so at least one bit changes.
        body[noise[0] % body.size()] ^= uint8_t(noise[1] | 1);
        // Cuts 0 to 2 bytes off the end; the shortest valid body, the RLC one, has 7.
        body.resize(body.size() - noise[2] % 3);
      }
      // Every third seed asks for the sample's 2000 bytes, the true raw length of the gzip and
      // bzip2 bodies. The others ask for 1 to 149.
      size_t raw = seed % 3 == 0 ? sample.size() : seed % 300;
      // Exactly sized heap buffers, so that ASan sees any overrun.
      std::unique_ptr<uint8_t[]> in(new uint8_t[body.size() + 1]);
      std::copy(body.begin(), body.end(), in.get());
      std::unique_ptr<uint8_t[]> out(new uint8_t[raw + 1]);
      // The result is ignored because some damaged bodies may still decode; the memory accesses
      // are what is tested.
      c.decode(in.get(), body.size(), out.get(), raw);
    }
  }
}

TEST(CompressBzip2, InternalErrorHookReportsAndAborts) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The hook aborts the process it runs in, so it is called in a child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Sends the child's standard error into the pipe, where the parent can compare it.
    dup2(fds[1], 2);
    close(fds[0]);
    bz_internal_error(1007);
  }
  // The parent must give up its own write end, or read would never see the end of the file after
  // the child dies.
  close(fds[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  close(fds[0]);
  // The child is reaped after the pipe has been drained, so it cannot block on a full pipe while
  // the parent waits for it.
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  EXPECT_EQ(text,
            "bzip2/libbzip2: internal error number 1007.\n"
            "This is a bug in bzip2/libbzip2, 1.0.2, 30-Dec-2001.");
}

}  // namespace
