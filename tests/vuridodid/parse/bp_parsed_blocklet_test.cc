// Parsed blocklets: the validity rules in order, the v1 and v2 forms
// against Python's struct (both directions), hostile and truncated bytes,
// compression behind the u32 prefix (the block body checked with zlib) and
// verification refusing every corrupt copy.
#include "vuridodid/lib/parse/bp_parsed_blocklet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/compress/compress_header.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/signature.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "parse_test_util.h"

namespace {

// Counting bytes from 0xA0 make a shifted or shortened copy of the hash show up in a comparison.
// The tests use the first 16, 20 or 32 of them, as the width asks.
const uint8_t kHash[32] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                           0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
                           0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

// The values that vary between records, in the order in which the init and set calls take the
// lengths. Each kind of blocklet ties them together differently, so a row cannot change one freely
// and stay valid.
struct Fields {
  uint64_t length, compressed, input, unfiltered;
  uint32_t flags, pattern;
};

// Message 0 is the specific rule that was broken; a null error gives the empty text, so valid rows
// can be compared in the same way as failing ones.
std::string first_text(error_stack_t *e) { return e == nullptr ? "" : es_message(e, 0); }

// Each row breaks a rule or is valid, and the exact text proves which rule answered. A row that
// breaks two rules fixes their order: `M | C` with unfiltered length 5 breaks the compressed
// length rule and the metadata rule, and must report the first.
TEST(BpParsedBlocklet, ValidationInOrder) {
  const uint32_t C = BP_PARSED_BLOCKLET_COMPRESSED, I = BP_PARSED_BLOCKLET_INCOMPRESSIBLE,
                 P = BP_PARSED_BLOCKLET_PATTERN, M = BP_PARSED_BLOCKLET_META_DATA,
                 S = BP_PARSED_BLOCKLET_SKIPPED_FILTER;
  struct Case {
    Fields f;
    int32_t code;
    const char *text;
  } cases[] = {
      {{100, 0, 100, 100, S, 0}, 0, ""},
      {{100, 0, 100, 150, 0, 0}, 0, ""},  // filtered data blocklet
      {{100, 0, 100, 100, C, 0}, 8, "Compressed length should not be zero for compressed blocklets."},
      {{100, 101, 100, 100, C, 0}, 8, "Compressed length is bigger than blocklet length."},
      {{100, 50, 100, 100, C | I, 0}, 8, "Compressed blocklet is flagged as incompressible."},
      {{100, 50, 100, 100, C | P, 0}, -1, "Pattern blocklets are not compressed."},
      {{100, 50, 100, 100, 0, 0}, 8, "Compressed length should be zero for uncompressed blocklets."},
      {{100, 0, 80, 5, M, 0}, 8, "Unfiltered length is incorrect."},
      {{100, 0, 80, 0, M | S, 0}, 8, "Blocklet cannot be flagged SKIPPED_FILTER and META_DATA."},
      {{100, 0, 80, 0, M | P, 0}, 8, "Meta-data blocklets can't be pattern blocklets."},
      {{100, 0, 99, 100, 0, 0}, 8, "Input length field is incorrect."},
      {{100, 0, 100, 120, S, 0}, 8, "Unfiltered blocklet shouldn't contain filtered data."},
      {{100, 0, 100, 100, P, 0xABABABAB}, 0, ""},
      {{100, 0, 100, 100, S, 7}, 8, "Non pattern blocklet has pattern."},
      {{100, 0, 80, 0, M, 7}, 8, "Non pattern blocklet has pattern."},
      // The earlier rule wins: compressed length before the metadata rules.
      {{100, 0, 80, 5, M | C, 0}, 8, "Compressed length should not be zero for compressed blocklets."},
  };
  for (const Case &c : cases) {
    bp_parsed_blocklet_t b;
    error_stack_t *e = bp_parsed_blocklet_init(&b, nullptr, c.f.length, c.f.compressed, c.f.input,
                                               c.f.unfiltered, c.f.flags, 3, c.f.pattern, kHash,
                                               16);
    EXPECT_EQ(es_code_or_zero(e), c.code) << c.text;
    EXPECT_EQ(first_text(e), c.text);
    if (e != nullptr) {
      // The error carries two messages: the broken rule at index 0 and this general one at index
      // 1.
      EXPECT_STREQ(es_message(e, 1), "Parsed blocklet structure is invalid.");
      es_free(e);
    }
    // The reference is filled in even when init returns an error, so this check stands outside the
    // branch.
    EXPECT_EQ(b.reference, 3u);
  }
  core_capture capture;
  bp_parsed_blocklet_t b;
  // The set form has no error to return: the same broken rule, input 99 against length 100, must
  // arrive as an assertion, which the capture records.
  bp_parsed_blocklet_set(&b, nullptr, 100, 0, 99, 100, 0, 0, 0, kHash, 16);
  EXPECT_TRUE(capture.asserted("Input length field is incorrect."));
}

TEST(BpParsedBlocklet, FormSizesAndFields) {
  core_capture capture;
  bp_parsed_blocklet_t b;
  bp_parsed_blocklet_set(&b, nullptr, 5000, 0, 5000, 5600, 0, 0, 0, kHash, 16);
  uint8_t v1[64], v2[64];
  // The 0xEE fill makes the padding checks below meaningful: a zero there must have been written
  // by the serialiser and not left over.
  memset(v1, 0xEE, sizeof v1);
  memset(v2, 0xEE, sizeof v2);
  // With a 16-byte hash, v1 is 16 + 4 + 4 + 1 flag byte + 1 pad byte = 26. v2 has one more 32-bit
  // word and 5 pad bytes: 16 + 12 + 1 + 5 = 34.
  ASSERT_EQ(bp_parsed_blocklet_serialise_v1(&b, v1, sizeof v1), 26u);
  ASSERT_EQ(bp_parsed_blocklet_serialise_v2(&b, v2, sizeof v2), 34u);
  EXPECT_EQ(v1[25], 0);
  for (int i = 29; i < 34; ++i) EXPECT_EQ(v2[i], 0);
  // Offset 20 follows the 16-byte hash and the 4-byte length.
  EXPECT_EQ(en_load_le32(v1 + 20), 5600u);  // unfiltered length

  // META_DATA writes the input length where data writes the unfiltered one.
  bp_parsed_blocklet_set(&b, nullptr, 700, 0, 512, 0, BP_PARSED_BLOCKLET_META_DATA, 0, 0, kHash,
                         16);
  bp_parsed_blocklet_serialise_v1(&b, v1, sizeof v1);
  EXPECT_EQ(en_load_le32(v1 + 20), 512u);
  bp_parsed_blocklet_t r;
  error_stack_t *e = nullptr;
  // The reader uses the flag to decide where the shared word goes: 512 returns as the input
  // length, and the unfiltered length becomes 0. The form carries no data, so the pointer comes
  // back null.
  ASSERT_TRUE(bp_parsed_blocklet_deserialise_v1(&r, 16, v1, 26, &e));
  EXPECT_EQ(r.input_length, 512u);
  EXPECT_EQ(r.unfiltered_length, 0u);
  EXPECT_EQ(r.data, nullptr);

  // PATTERN: refused by v1, written by v2 with its word.
  bp_parsed_blocklet_set(&b, nullptr, 8192, 0, 8192, 8192, BP_PARSED_BLOCKLET_PATTERN, 0, 0x7F7F7F7F,
                         kHash, 16);
  // Checked before the v1 call, so that the assertion found after it can only come from that call.
  EXPECT_TRUE(capture.asserts().empty());
  EXPECT_EQ(bp_parsed_blocklet_serialise_v1(&b, v1, sizeof v1), 0u);
  EXPECT_TRUE(capture.asserted("This format does not support compressed or pattern blocklets."));
  ASSERT_EQ(bp_parsed_blocklet_serialise_v2(&b, v2, sizeof v2), 34u);
  // In v2 the word at offset 20 holds the pattern for a pattern blocklet and the compressed length
  // otherwise. That is why the record read back below must have compressed length 0.
  EXPECT_EQ(en_load_le32(v2 + 20), 0x7F7F7F7Fu);
  ASSERT_TRUE(bp_parsed_blocklet_deserialise_v2(&r, 16, v2, 34, &e));
  EXPECT_EQ(r.pattern, 0x7F7F7F7Fu);
  EXPECT_EQ(r.compressed_length, 0u);
  // v1 bytes with the pattern flag: not a v1 record.
  v1[24] = BP_PARSED_BLOCKLET_PATTERN;
  // False with a null error means that the bytes are not a record of this form. False with an
  // error, as at the end of this test, means that the form fits but a validity rule is broken.
  EXPECT_FALSE(bp_parsed_blocklet_deserialise_v1(&r, 16, v1, 26, &e));
  EXPECT_EQ(e, nullptr);

  // One byte short: false, record untouched.
  capture.clear();
  // A recognisable fill shows whether a failed read wrote to the record: the length must still be
  // eight 0x5A bytes.
  memset(&r, 0x5A, sizeof r);
  EXPECT_FALSE(bp_parsed_blocklet_deserialise_v1(&r, 16, v2, 25, &e));
  EXPECT_FALSE(bp_parsed_blocklet_deserialise_v2(&r, 16, v2, 33, &e));
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(r.length, 0x5A5A5A5A5A5A5A5Aull);
  bp_parsed_blocklet_serialise_v2(&b, v2, 33);
  EXPECT_TRUE(capture.asserted("Buffer too small."));
  // The pattern record is replaced by a plain one first, because v1 refuses patterns even with
  // room to spare and the size check would not be what is tested.
  bp_parsed_blocklet_set(&b, nullptr, 10, 0, 10, 10, 0, 0, 0, kHash, 16);
  bp_parsed_blocklet_serialise_v1(&b, v1, 25);
  EXPECT_TRUE(capture.asserted("Buffer is too small."));

  // An invalid record read: false with the reason.
  bp_parsed_blocklet_set(&b, nullptr, 10, 0, 10, 10, BP_PARSED_BLOCKLET_SKIPPED_FILTER, 0, 0, kHash,
                         16);
  bp_parsed_blocklet_serialise_v2(&b, v2, sizeof v2);
  // Offset 24 in v2 is the unfiltered length (16 + 4 + 4). Changing 10 to 11 in the bytes gives an
  // invalid record that the set call would not build without an assertion.
  en_store_le32(v2 + 24, 11);
  EXPECT_FALSE(bp_parsed_blocklet_deserialise_v2(&r, 16, v2, 34, &e));
  EXPECT_EQ(first_text(e), "Unfiltered blocklet shouldn't contain filtered data.");
  es_free(e);
}

// Random valid records of every kind the forms carry.
Fields random_fields(std::mt19937_64 &rng, bool v2) {
  Fields f{};
  // Lengths stay below 1 MiB, so every length fits the 32-bit words of both forms.
  f.length = rng() % 0x100000;
  // v1 draws from the first three kinds only, as it refuses pattern and compressed blocklets.
  switch (rng() % (v2 ? 5 : 3)) {
    case 0: f = {f.length, 0, f.length, f.length, BP_PARSED_BLOCKLET_SKIPPED_FILTER, 0}; break;
    // A filtered blocklet may state an unfiltered length above its own, here by up to 4999, but
    // its input length must equal its length.
    case 1: f = {f.length, 0, f.length, f.length + rng() % 5000, 0, 0}; break;
    // Metadata has an input length independent of its length, and an unfiltered length that must
    // be 0.
    case 2: f = {f.length, 0, rng() % 0x100000, 0, BP_PARSED_BLOCKLET_META_DATA, 0}; break;
    case 3:
      f = {f.length, 0, f.length, f.length, BP_PARSED_BLOCKLET_PATTERN, uint32_t(rng())};
      break;
    default:
      // Adding 1 keeps both lengths above zero, and the compressed length within the length: a
      // draw of 9 gives length 10 and compressed length 1 to 10. The right side is built from the
      // old `f.length` before the assignment.
      f = {f.length + 1, 1 + rng() % (f.length + 1), f.length + 1, f.length + 1,
           BP_PARSED_BLOCKLET_COMPRESSED | BP_PARSED_BLOCKLET_SKIPPED_FILTER, 0};
  }
  if (rng() % 4 == 0) f.flags |= BP_PARSED_BLOCKLET_COLLIDED;
  return f;
}

// The `<` formats are little-endian without alignment gaps. Unpacking skips `x` bytes, so the
// script prints the trailing bytes separately for the test to see that they are zero; packing
// writes them as zeros.
const char kStructScript[] = R"PY(
import struct, sys
for line in sys.stdin:
    p = line.split()
    if p[0] in ('v1', 'v2'):
        w = int(p[1]); b = bytes.fromhex(p[2])
        if p[0] == 'v1':
            assert len(b) == struct.calcsize('<%dsIIBx' % w)
            h, l, x, f = struct.unpack('<%dsIIBx' % w, b)
            print(h.hex(), l, x, f, b[-1])
        else:
            assert len(b) == struct.calcsize('<%dsIIIB5x' % w)
            h, l, x, y, f = struct.unpack('<%dsIIIB5x' % w, b)
            print(h.hex(), l, x, y, f, b[-5:].hex())
    else:  # build: form width hash length x [y] flags
        w = int(p[1]); h = bytes.fromhex(p[2]); n = [int(v) for v in p[3:]]
        fmt = '<%dsIIBx' % w if p[0] == 'b1' else '<%dsIIIB5x' % w
        print(struct.pack(fmt, h, *n).hex())
)PY";

TEST(BpParsedBlocklet, FormsAgreeWithPythonStruct) {
  if (!parse_have_python()) GTEST_SKIP() << "no python3";
  std::mt19937_64 rng(31);
  struct Rec {
    bool v2;
    uint64_t width;
    Fields f;
    std::vector<uint8_t> bytes;
  };
  std::vector<Rec> recs;
  std::ostringstream in;
  for (int i = 0; i < 400; ++i) {
    Rec r;
    r.v2 = i % 2 == 1;
    // Dividing by 2 first gives each width to a v1 and a v2 record in turn: i = 0 and 1 use 16
    // bytes, 2 and 3 use 20, 4 and 5 use 32.
    r.width = (i / 2) % 3 == 0 ? 16 : (i / 2) % 3 == 1 ? 20 : 32;
    r.f = random_fields(rng, r.v2);
    bp_parsed_blocklet_t b;
    bp_parsed_blocklet_set(&b, nullptr, r.f.length, r.f.compressed, r.f.input, r.f.unfiltered,
                           r.f.flags, 0, r.f.pattern, kHash, r.width);
    // 64 bytes hold the largest record, v2 with a 32-byte hash, at 32 + 18 = 50. The vector is
    // then cut to the size that the serialiser returned.
    r.bytes.resize(64);
    const uint64_t n = r.v2 ? bp_parsed_blocklet_serialise_v2(&b, r.bytes.data(), 64)
                            : bp_parsed_blocklet_serialise_v1(&b, r.bytes.data(), 64);
    r.bytes.resize(n);
    in << (r.v2 ? "v2 " : "v1 ") << r.width << " " << parse_hex(r.bytes.data(), n) << "\n";
    recs.push_back(r);
  }
  // Python builds the same records from their fields.
  for (const Rec &r : recs) {
    const bool meta = (r.f.flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
    // The last word of both forms is the input length for metadata and the unfiltered length for
    // the rest.
    const uint64_t third = meta ? r.f.input : r.f.unfiltered;
    const uint64_t second = (r.f.flags & BP_PARSED_BLOCKLET_PATTERN) ? r.f.pattern : r.f.compressed;
    in << (r.v2 ? "b2 " : "b1 ") << r.width << " " << parse_hex(kHash, r.width) << " "
       << r.f.length << " ";
    if (r.v2) in << second << " ";
    in << third << " " << r.f.flags << "\n";
  }
  std::vector<std::string> out = parse_lines(parse_run_python(kStructScript, in.str()));
  // A failed script gives empty output, so this must stop the test before the loop indexes the
  // lines.
  ASSERT_EQ(out.size(), 2 * recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    const Rec &r = recs[i];
    const bool meta = (r.f.flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
    std::ostringstream want;
    want << parse_hex(kHash, r.width) << " " << r.f.length << " ";
    if (r.v2)
      want << ((r.f.flags & BP_PARSED_BLOCKLET_PATTERN) ? r.f.pattern : r.f.compressed) << " ";
    want << (meta ? r.f.input : r.f.unfiltered) << " " << r.f.flags << " "
         << (r.v2 ? "0000000000" : "0");
    EXPECT_EQ(out[i], want.str()) << i;

    // Python's bytes read back to the same fields.
    std::vector<uint8_t> built = parse_unhex(out[recs.size() + i]);
    // Equal bytes prove the serialiser; reading Python's copy back then proves the deserialiser
    // without relying on our own writer.
    EXPECT_EQ(built, r.bytes) << i;
    bp_parsed_blocklet_t b;
    error_stack_t *e = nullptr;
    ASSERT_TRUE(r.v2 ? bp_parsed_blocklet_deserialise_v2(&b, r.width, built.data(), built.size(), &e)
                     : bp_parsed_blocklet_deserialise_v1(&b, r.width, built.data(), built.size(), &e))
        << i;
    EXPECT_EQ(b.length, r.f.length);
    EXPECT_EQ(b.compressed_length, r.f.compressed);
    EXPECT_EQ(b.input_length, r.f.input);
    EXPECT_EQ(b.unfiltered_length, r.f.unfiltered);
    EXPECT_EQ(b.flags, r.f.flags);
    EXPECT_EQ(b.pattern, r.f.pattern);
    EXPECT_EQ(b.hash.width, r.width);
    EXPECT_EQ(memcmp(b.hash.bytes, kHash, r.width), 0);
  }
}

// Bytes from outside must be refused by the return value, since an assertion is kept for wrong
// calls by the program. Whatever a reader accepts must also pass validation on its own.
TEST(BpParsedBlocklet, RandomAndTruncatedBytesNeverAssert) {
  core_capture capture;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50000; ++i) {
    // Widths run from 0 to 39 and inputs from 0 to 59 bytes, while v1 needs width + 10 and v2
    // width + 18, so short, exact and overlong inputs all occur.
    const uint64_t width = rng() % 40;
    std::vector<uint8_t> in = parse_random_bytes(rng, rng() % 60);
    bp_parsed_blocklet_t b;
    error_stack_t *e = nullptr;
    bool ok = (i & 1) ? bp_parsed_blocklet_deserialise_v2(&b, width, in.data(), in.size(), &e)
                      : bp_parsed_blocklet_deserialise_v1(&b, width, in.data(), in.size(), &e);
    if (ok) {
      EXPECT_EQ(e, nullptr);
      error_stack_t *v = bp_parsed_blocklet_validate(&b);
      EXPECT_EQ(v, nullptr);
      es_free(v);
    }
    es_free(e);
  }
  EXPECT_TRUE(capture.asserts().empty());
}

// Keeps the buffers that `b.data` points into: `data` before compression and `block` after it
// succeeds. A copied `b` still points into these vectors, so this object must outlive it.
struct Compressed {
  bp_parsed_blocklet_t b;
  std::vector<uint8_t> data, work, block;
};

void compress_blocklet(Compressed &c, uint32_t algorithm, uint32_t version = 3) {
  uint8_t hash[16];
  signature_t *sg = sg_create(SF_MD5);
  // The hash covers the plain data, before the prefix and compression, so verification has to
  // decompress before it can compare.
  sg_compute(sg, c.data.data(), c.data.size(), hash);
  sg_destroy(sg);
  bp_parsed_blocklet_set(&c.b, c.data.data(), c.data.size(), 0, c.data.size(), c.data.size(),
                         BP_PARSED_BLOCKLET_SKIPPED_FILTER, 0, 0, hash, 16);
  // The work buffer holds the u32 length prefix and the data; the block adds a 32-byte header to
  // that. For 4096 bytes these are 4100 and 4132.
  c.work.resize(c.data.size() + 4);
  c.block.resize(c.data.size() + 36);
  compress_t *z = compress_new(algorithm, version);
  error_stack_t *e = bp_parsed_blocklet_compress(&c.b, z, version, c.work.data(), c.work.size(),
                                                 c.block.data(), c.block.size(), nullptr);
  EXPECT_EQ(e, nullptr);
  es_free(e);
  compress_free(z);
}

TEST(BpParsedBlocklet, CompressionBehindTheLengthPrefix) {
  Compressed zeros;
  zeros.data.assign(4096, 0);
  compress_blocklet(zeros, COMPRESS_GZIP, 2);
  ASSERT_TRUE(zeros.b.flags & BP_PARSED_BLOCKLET_COMPRESSED);
  EXPECT_FALSE(zeros.b.flags & BP_PARSED_BLOCKLET_INCOMPRESSIBLE);
  // On success the blocklet is switched over to the block, so its data pointer no longer leads to
  // the input.
  EXPECT_EQ(zeros.b.data, zeros.block.data());
  EXPECT_GT(zeros.b.compressed_length, 32u);
  EXPECT_LT(zeros.b.compressed_length, 4096u);
  EXPECT_EQ(bp_parsed_blocklet_validate(&zeros.b), nullptr);
  if (parse_have_python()) {
    // The zlib stream starts after the 32-byte header. It unpacks to 4100 bytes: the prefix
    // holding 4096, then the 4096 zeros.
    const std::string body = parse_hex(zeros.block.data() + 32, zeros.b.compressed_length - 32);
    const std::string out = parse_run_python(
        "import sys,zlib,struct\nd=zlib.decompress(bytes.fromhex(sys.stdin.read().strip()))\n"
        "print(len(d), struct.unpack('<I', d[:4])[0], d[4:] == bytes(4096))\n",
        body);
    EXPECT_EQ(out, "4100 4096 True\n");
  }
  std::mt19937_64 rng(1);
  Compressed noise;
  noise.data = parse_random_bytes(rng, 4096);
  compress_blocklet(noise, COMPRESS_GZIP);
  // Random bytes do not shrink, so the blocklet keeps its original data and is flagged. Masking
  // both flags also shows that COMPRESSED is not set.
  EXPECT_EQ(noise.b.flags & (BP_PARSED_BLOCKLET_COMPRESSED | BP_PARSED_BLOCKLET_INCOMPRESSIBLE),
            uint32_t{BP_PARSED_BLOCKLET_INCOMPRESSIBLE});
  EXPECT_EQ(noise.b.data, noise.data.data());
  Compressed none;
  none.data.assign(4096, 0);
  compress_blocklet(none, COMPRESS_NONE);
  // COMPRESS_NONE flags even 4096 zeros as incompressible: the flag records the outcome of the
  // call, not a property of the data.
  EXPECT_TRUE(none.b.flags & BP_PARSED_BLOCKLET_INCOMPRESSIBLE);
  EXPECT_EQ(none.b.compressed_length, 0u);

  core_capture capture;
  compress_t *z = compress_new(COMPRESS_GZIP, 3);
  // Each call has one buffer a single byte short, 4099 of 4100 and then 4131 of 4132, so each
  // assertion has one possible cause.
  es_free(bp_parsed_blocklet_compress(&none.b, z, 3, none.work.data(), 4099, none.block.data(),
                                      none.block.size(), nullptr));
  EXPECT_TRUE(capture.asserted("Insufficient working buffer."));
  es_free(bp_parsed_blocklet_compress(&none.b, z, 3, none.work.data(), 4100, none.block.data(),
                                      4131, nullptr));
  EXPECT_TRUE(capture.asserted("Insufficient compressed buffer."));
  compress_free(z);
}

// Many at once answer as one at a time: plain and compressed, sound and
// corrupt, of lengths across the vector kernel's lanes, in one call.
TEST(BpParsedBlocklet, VerifyManyAnswersAsEachAlone) {
  signature_t *sg = sg_create(SF_MD5);
  // The three vectors are sized once and not grown, because the blocklets hold pointers into `all`
  // and `copies` until the verify call.
  std::vector<Compressed> all(40);
  std::vector<std::vector<uint8_t>> copies(all.size());
  std::vector<bp_parsed_blocklet_t> blocklets(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    Compressed &c = all[i];
    // Lengths start at 1, step by 397 and wrap below 9001: i = 1 gives 398, i = 22 gives 8735 and
    // i = 23 gives 132.
    c.data.resize(1 + i * 397 % 9000);
    for (size_t j = 0; j < c.data.size(); ++j)
      c.data[j] = static_cast<uint8_t>(i % 3 == 0 ? "verify many "[j % 12] : (j * 131 + i) * 2654435761u >> 13);
    compress_blocklet(c, i % 3 == 0 ? COMPRESS_LZ_JB : COMPRESS_NONE);
    blocklets[i] = c.b;
    if (i % 4 == 1) {  // every fourth a corrupt copy
      copies[i].resize(c.data.size() + 64);
      bp_parsed_blocklet_corrupt_copy(&c.b, &blocklets[i], copies[i].data(), copies[i].size());
    }
  }
  std::vector<bp_parsed_blocklet_t *> pointers;
  for (auto &b : blocklets) pointers.push_back(&b);
  // Prefilled with 9, which is neither answer. An entry left unwritten fails as a sound blocklet,
  // and as a corrupt one it is missing from the count of zeros below.
  std::vector<uint8_t> ok(all.size(), 9);
  bp_parsed_blocklet_verify_many(nullptr, pointers.data(), pointers.size(), sg, true, ok.data());
  int refused = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ok[i] == 1, bp_parsed_blocklet_verify(nullptr, &blocklets[i], sg, true));
    EXPECT_EQ(ok[i] == 1, i % 4 != 1);
    refused += ok[i] == 0;
  }
  // Indices 1, 5, up to 37 are corrupt, 10 of the 40.
  EXPECT_EQ(refused, 10);
  sg_destroy(sg);
}

TEST(BpParsedBlocklet, VerifyRefusesEveryCorruptCopy) {
  core_capture capture;
  signature_t *sg = sg_create(SF_MD5);
  std::vector<uint8_t> text(6000);
  // A repeating 16-character text shrinks under all three algorithms, which the assertion on the
  // COMPRESSED flag requires.
  for (size_t i = 0; i < text.size(); ++i) text[i] = "blocklet verify "[i % 16];
  for (uint32_t algorithm : {COMPRESS_GZIP, COMPRESS_LZ_JB, COMPRESS_BZIP2}) {
    Compressed c;
    c.data = text;
    compress_blocklet(c, algorithm);
    ASSERT_TRUE(c.b.flags & BP_PARSED_BLOCKLET_COMPRESSED) << algorithm;
    EXPECT_TRUE(bp_parsed_blocklet_verify(nullptr, &c.b, sg, true));
    // The last argument turns on the hash comparison. With false a compressed blocklet still has
    // its block checked, as the corrupt copies below show.
    EXPECT_TRUE(bp_parsed_blocklet_verify(nullptr, &c.b, sg, false));
    bool equal = false;
    // The error and the answer are separate: a null error means that the comparison could be made,
    // and `equal` holds its result.
    EXPECT_EQ(bp_parsed_blocklet_matches(&c.b, text.data(), nullptr, &equal), nullptr);
    EXPECT_TRUE(equal);

    // The plain blocklet and its corrupt copy.
    bp_parsed_blocklet_t plain, bad;
    bp_parsed_blocklet_set(&plain, text.data(), text.size(), 0, text.size(), text.size(),
                           BP_PARSED_BLOCKLET_SKIPPED_FILTER, 0, 0, c.b.hash.bytes, 16);
    EXPECT_TRUE(bp_parsed_blocklet_verify(nullptr, &plain, sg, true));
    std::vector<uint8_t> copy(text.size() + 64);
    bp_parsed_blocklet_corrupt_copy(&plain, &bad, copy.data(), copy.size());
    // A plain copy is corrupted by adding 1 to its first byte, so 'b' becomes 'c'.
    EXPECT_EQ(copy[0], text[0] + 1);
    EXPECT_FALSE(bp_parsed_blocklet_verify(nullptr, &bad, sg, true));
    EXPECT_EQ(bp_parsed_blocklet_matches(&bad, text.data(), nullptr, &equal), nullptr);
    EXPECT_FALSE(equal);

    // The block with a changed byte (checksums refuse it) and the data
    // corrupted before recompression (only the hash refuses it).
    bp_parsed_blocklet_corrupt_copy(&c.b, &bad, copy.data(), copy.size());
    EXPECT_FALSE(bp_parsed_blocklet_verify(nullptr, &bad, sg, false));
    EXPECT_FALSE(bp_parsed_blocklet_verify(nullptr, &bad, sg, true));
    bp_parsed_blocklet_corrupt_compressed_copy(&c.b, &bad, copy.data(), copy.size());
    EXPECT_TRUE(bp_parsed_blocklet_verify(nullptr, &bad, sg, false));
    EXPECT_FALSE(bp_parsed_blocklet_verify(nullptr, &bad, sg, true));
    EXPECT_EQ(bp_parsed_blocklet_matches(&bad, text.data(), nullptr, &equal), nullptr);
    EXPECT_FALSE(equal);

    // Every byte of the block changed in turn, and every truncation.
    for (size_t i = 0; i < c.b.compressed_length; ++i) {
      // A fresh copy in each round keeps the damage to one bit of one byte and leaves `c.block`
      // intact for the checks that follow.
      std::vector<uint8_t> block(c.block.begin(), c.block.begin() + c.b.compressed_length);
      block[i] ^= 0x10;
      bad = c.b;
      bad.data = block.data();
      EXPECT_FALSE(bp_parsed_blocklet_verify(nullptr, &bad, sg, true)) << i;
    }
    // Steps of 7 from 0 include cuts inside the 32-byte header, at 0 to 28, and cuts in the body.
    // Only the stated size shrinks; the buffer behind it stays whole.
    for (size_t n = 0; n < c.b.compressed_length; n += 7) {
      bad = c.b;
      bad.compressed_length = n;
      EXPECT_FALSE(bp_parsed_blocklet_verify(nullptr, &bad, sg, true)) << n;
    }
    // A stated length that the block does not hold.
    bad = c.b;
    // The block unpacks to 6000 bytes while the blocklet now states 5999. The comparison reports
    // this as an error and not as unequal data.
    bad.length -= 1;
    EXPECT_FALSE(bp_parsed_blocklet_verify(nullptr, &bad, sg, true));
    error_stack_t *e = bp_parsed_blocklet_matches(&bad, text.data(), nullptr, &equal);
    EXPECT_NE(e, nullptr);
    es_free(e);
  }
  EXPECT_TRUE(capture.asserts().empty());
  sg_destroy(sg);
}

}  // namespace
