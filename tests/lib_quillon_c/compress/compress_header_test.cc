// Compressed-block header: the written layout against checksums computed
// here bit by bit, recognition, every damaged header byte, the length checks
// and the block services.
#include "lib_quillon_c/compress/compress_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "lib_quillon_c/compress/compress_test_util.h"
#include "lib_quillon_c/support/core_test_util.h"

namespace {

// Nine bytes without a terminating NUL, so the checksums cover the digits alone.
const uint8_t kDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// A block of the given form with a valid header checksum.
bytes_t make_block(uint32_t version, uint32_t algorithm, const bytes_t &body, uint32_t raw_length,
                   bool raw_checksum, bool body_checksum, const bytes_t &raw = {}) {
  // The header takes the first 32 bytes and the body follows at once.
  bytes_t block(32 + body.size());
  std::copy(body.begin(), body.end(), block.begin() + 32);
  compress_header_t h;
  compress_header_init(&h, version, algorithm, 0);
  // Algorithm 0 makes a stored block. raw_length is passed on as given and not compared with raw
  // or body, so a test can build a block whose lengths contradict each other under a valid header
  // checksum.
  compress_header_fill(&h, version, algorithm != 0, raw_checksum, body_checksum, raw.data(),
                       raw_length, body.data(), uint32_t(body.size()));
  compress_header_write(&h, block.data());
  compress_header_clear(&h);
  return block;
}

bytes_t stored_block(uint32_t version, const bytes_t &data) {
  // Stored data is its own raw form, so both lengths are equal, and neither checksum is asked for.
  return make_block(version, 0, data, uint32_t(data.size()), false, false);
}

TEST(CompressHeader, ChecksumsOfBothVersions) {
  bytes_t digits(kDigits, kDigits + 9);
  for (uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    // Body "123456789" with both checksums: the published values.
    bytes_t b = make_block(version, 7, digits, 9, true, true, digits);
    // Version 2 uses CRC-32 as published. Version 3 uses CRC-32C without its final inversion, so
    // the published value is complemented, giving 0x1CF96D7C.
    uint32_t expected = version == 2 ? 0xCBF43926u : ~0xE3069283u;
    // The body checksum is at offset 9 and the raw checksum at 17; they agree because body and raw
    // data are the same digits. The header checksum at 28 covers the 28 bytes before it.
    EXPECT_EQ(be32(&b[9]), expected);
    EXPECT_EQ(be32(&b[17]), expected);
    EXPECT_EQ(be32(&b[28]), ref_block_checksum(version, b.data(), 28));
  }
  // No bytes: CRC-32 0, the CRC-32C form 0xFFFFFFFF.
  EXPECT_EQ(be32(&make_block(2, 7, {}, 0, false, true)[9]), 0u);
  // Without the final inversion, the starting value of all ones is left as it was when no byte is
  // fed in.
  EXPECT_EQ(be32(&make_block(3, 7, {}, 0, false, true)[9]), 0xFFFFFFFFu);
}

TEST(CompressHeader, WrittenLayout) {
  bytes_t body = {1, 2, 3, 4, 5};
  bytes_t raw(300, 0x41);
  bytes_t b = make_block(3, 1, body, 300, true, true, raw);
  // In order: the mark 0xFE, algorithm 1, parameter 0, a 3 for both checksums present, version 3,
  // and the body length 5 as a big-endian 32-bit number.
  const uint8_t head[] = {0xFE, 1, 0, 3, 3, 0, 0, 0, 5};
  EXPECT_EQ(0, memcmp(b.data(), head, sizeof head));
  EXPECT_EQ(be32(&b[9]), ref_block_checksum(3, body.data(), 5));
  EXPECT_EQ(be32(&b[13]), 300u);
  EXPECT_EQ(be32(&b[17]), ref_block_checksum(3, raw.data(), 300));
  // The bytes between the raw checksum and the header checksum are written as zero.
  for (int i = 21; i < 28; ++i) EXPECT_EQ(b[i], 0) << i;

  // A stored header writes algorithm and parameter 0 whatever the object
  // holds, and no checksum fields.
  bytes_t s(32);
  compress_header_t h;
  // Algorithm 9 and parameter 7 are set so that the zeros expected in bytes 1 and 2 cannot come
  // from the object.
  compress_header_init(&h, 2, 9, 7);
  compress_header_fill(&h, 2, false, false, false, nullptr, 12, nullptr, 12);
  compress_header_write(&h, s.data());
  compress_header_clear(&h);
  // The length 12 appears twice, as the body length at offset 5 and the raw length at 13, with the
  // unused body checksum as zeros between them.
  const uint8_t stored[] = {0xFE, 0, 0, 0, 2, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 12};
  EXPECT_EQ(0, memcmp(s.data(), stored, sizeof stored));
  EXPECT_EQ(be32(&s[28]), ref_crc32(s.data(), 28));
}

TEST(CompressHeader, ParseReadsEveryField) {
  bytes_t body = {9, 8, 7};
  bytes_t raw(40, 0);
  bytes_t b = make_block(2, 4, body, 40, false, true);
  // This makes the header checksum stale, yet the parse below succeeds because its last argument
  // is false.
  b[2] = 0x33;  // the parameter is read, never interpreted
  compress_header_t h;
  // A reader object starts with version 0 and algorithm 11, the number also reported for
  // unrecognised blocks, so the values read below must come from the block.
  compress_header_init(&h, 0, 11, 1);
  EXPECT_EQ(outcome(compress_header_parse(&h, b.data(), b.size(), false)), "ok");
  EXPECT_EQ(compress_header_get_version(&h), 2u);
  EXPECT_EQ(compress_header_get_algorithm(&h), 4u);
  EXPECT_EQ(compress_header_get_parameter(&h), 0x33u);
  EXPECT_TRUE(compress_header_get_compressed(&h));
  EXPECT_EQ(compress_header_get_body_length(&h), 3u);
  EXPECT_EQ(compress_header_get_raw_length(&h), 40u);
  EXPECT_EQ(h.has_body_checksum, 1u);
  EXPECT_EQ(h.has_raw_checksum, 0u);
  bool checked = false;
  EXPECT_EQ(outcome(compress_header_check_body(&h, body.data(), 3, &checked)), "ok");
  EXPECT_TRUE(checked);
  // Two of the three body bytes give a different checksum, so a wrong length is caught as well as
  // wrong data.
  EXPECT_EQ(outcome(compress_header_check_body(&h, body.data(), 2, &checked)),
            "1: Compressed body CRC check failed.");
  // No raw checksum: anything passes.
  EXPECT_EQ(outcome(compress_header_check_raw(&h, raw.data(), 1)), "ok");
  compress_header_clear(&h);
  // With one, it is compared.
  bytes_t r = make_block(3, 1, body, 40, true, true, raw);
  compress_header_init(&h, 0, 11, 1);
  EXPECT_EQ(outcome(compress_header_parse(&h, r.data(), r.size(), true)), "ok");
  EXPECT_EQ(outcome(compress_header_check_raw(&h, raw.data(), 40)), "ok");
  // Changes the last of the 40 raw bytes, so a check that stopped early would miss it.
  raw[39] = 1;
  EXPECT_EQ(outcome(compress_header_check_raw(&h, raw.data(), 40)),
            "1: Uncompressed body CRC check failed.");
  compress_header_clear(&h);
  // A stored block: no checksum, nothing checked.
  bytes_t s = stored_block(3, body);
  compress_header_init(&h, 0, 11, 1);
  EXPECT_EQ(outcome(compress_header_parse(&h, s.data(), s.size(), true)), "ok");
  EXPECT_FALSE(compress_header_get_compressed(&h));
  // A byte that is not the block's body passes, because the header carries no body checksum to
  // compare it with.
  EXPECT_EQ(outcome(compress_header_check_body(&h, "x", 1, &checked)), "ok");
  // The variable was true after the first body check, so the call must have set it to false
  // itself.
  EXPECT_FALSE(checked);
  compress_header_clear(&h);
}

TEST(CompressHeader, EmptyStoredBlock) {
  for (uint32_t version : {2u, 3u}) {
    bytes_t b = stored_block(version, {});
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(be32(&b[5]), 0u);
    EXPECT_EQ(be32(&b[13]), 0u);
    EXPECT_TRUE(compress_header_recognise(b.data(), 32));
    EXPECT_EQ(outcome(compress_header_check(b.data(), 32)), "ok");
    EXPECT_EQ(outcome(compress_header_verify(b.data(), 32, 0)), "ok");
  }
}

TEST(CompressHeader, UnrecognisedBlocksAreCode4) {
  const std::string unrecognised = "4: Header is corrupt or of an unrecognized version.";
  bytes_t good = stored_block(2, {1, 2, 3});
  struct {
    size_t offset;
    uint8_t value;
  } cases[] = {{0, 0xFF}, {0, 0x00}, {0, 0xFD}, {4, 0}, {4, 1}, {4, 4}, {4, 0xFF}};
  // Recognition depends on the mark in byte 0 and the version in byte 4. The cases include the
  // direct neighbours of the valid values: 0xFD and 0xFF around 0xFE, and versions 1 and 4 around
  // 2 and 3.
  for (const auto &c : cases) {
    // Joins both values in one number: offset 4 with value 255 is traced as 4255.
    SCOPED_TRACE(c.offset * 1000 + c.value);
    bytes_t b = good;
    b[c.offset] = c.value;
    EXPECT_FALSE(compress_header_recognise(b.data(), b.size()));
    EXPECT_EQ(compress_header_algorithm(b.data(), b.size()), 11u);
    EXPECT_EQ(outcome(compress_header_check(b.data(), b.size())), unrecognised);
    compress_header_t h;
    compress_header_init(&h, 0, 11, 1);
    EXPECT_EQ(outcome(compress_header_parse(&h, b.data(), b.size(), false)), unrecognised);
    EXPECT_EQ(compress_header_get_version(&h), 0u);  // nothing was read
    compress_header_clear(&h);
  }
  // Short blocks, even with a valid beginning.
  for (size_t n = 0; n < 32; ++n) {
    EXPECT_FALSE(compress_header_recognise(good.data(), n)) << n;
    EXPECT_EQ(outcome(compress_header_check(good.data(), n)), unrecognised) << n;
    // Both start at 7 to show that a refusal writes zeros and does not leave the old values.
    uint64_t raw = 7, length = 7;
    EXPECT_EQ(outcome(compress_header_lengths(good.data(), n, &raw, &length)), unrecognised);
    EXPECT_EQ(raw, 0u);
    EXPECT_EQ(length, 0u);
  }
  EXPECT_FALSE(compress_header_recognise(nullptr, 64));
  // Twenty arbitrary bytes have no algorithm.
  bytes_t twenty = random_bytes(20, 1);
  // With a valid mark and version, the length of 20, less than a header, is the one reason left to
  // refuse.
  twenty[0] = 0xFE;
  twenty[4] = 2;
  EXPECT_EQ(compress_header_algorithm(twenty.data(), twenty.size()), 11u);
}

TEST(CompressHeader, EveryDamagedHeaderByteIsCaught) {
  bytes_t body = {5, 6, 7, 8};
  for (uint32_t version : {2u, 3u}) {
    bytes_t good = make_block(version, 2, body, 100, false, true);
    for (size_t i = 0; i < 32; ++i) {
      // Flips the lowest bit, the highest bit, and then all eight.
      for (uint8_t flip : {0x01, 0x80, 0xFF}) {
        SCOPED_TRACE(std::to_string(version) + " byte " + std::to_string(i) + " ^ " +
                     std::to_string(flip));
        bytes_t b = good;
        b[i] ^= flip;
        bool recognised = compress_header_recognise(b.data(), b.size());
        // Any change to byte 0 destroys the mark. A changed version byte still passes when it
        // turns into the other version, as 2 ^ 0x01 = 3 and 3 ^ 0x01 = 2; the checksum then has to
        // catch it.
        EXPECT_EQ(recognised, i != 0 && !(i == 4 && (b[4] != 2 && b[4] != 3)));
        if (!recognised) {
          EXPECT_EQ(outcome(compress_header_check(b.data(), b.size())).substr(0, 2), "4:");
          continue;
        }
        EXPECT_EQ(outcome(compress_header_check(b.data(), b.size())),
                  "1: Header CRC check failed.");
        EXPECT_EQ(outcome(compress_header_verify(b.data(), b.size(), 100)),
                  "1: Header CRC check failed.");
        // The unchecked reader still gives lengths.
        uint64_t raw = 0, length = 0;
        EXPECT_EQ(outcome(compress_header_lengths(b.data(), b.size(), &raw, &length)), "ok");
      }
    }
  }
}

TEST(CompressHeader, VersionByteSelectsTheChecksum) {
  bytes_t body = {1, 2, 3};
  bytes_t v2 = make_block(2, 2, body, 50, false, true);
  bytes_t v3 = make_block(3, 2, body, 50, false, true);
  // Same fields apart from the version byte and the checksums.
  for (size_t i = 0; i < 35; ++i) {
    // The exceptions are the version byte, the body checksum at 9 to 12 and the header checksum at
    // 28 to 31. The last three of the 35 bytes are the body.
    bool differs = i == 4 || (i >= 9 && i <= 12) || (i >= 28 && i <= 31);
    if (!differs) {
      EXPECT_EQ(v2[i], v3[i]) << i;
    }
  }
  EXPECT_EQ(be32(&v2[28]), ref_crc32(v2.data(), 28));
  EXPECT_EQ(be32(&v3[28]), ~ref_crc32c(v3.data(), 28));
  EXPECT_NE(be32(&v2[28]), be32(&v3[28]));
  // Relabelling a block makes the reader compute the other kind of checksum, so the stored one no
  // longer matches.
  v2[4] = 3;
  EXPECT_EQ(outcome(compress_header_check(v2.data(), v2.size())), "1: Header CRC check failed.");
  v3[4] = 2;
  EXPECT_EQ(outcome(compress_header_check(v3.data(), v3.size())), "1: Header CRC check failed.");
}

TEST(CompressHeader, LengthChecks) {
  const std::string corrupt = "1: Header data corrupt.";
  bytes_t body(10, 0x55);
  // Body longer than the raw data, with a correct header checksum.
  bytes_t b = make_block(2, 2, body, 9, false, true);
  EXPECT_EQ(outcome(compress_header_check(b.data(), b.size())), corrupt);
  // A body exactly as long as the raw data is the limit and still passes.
  b = make_block(2, 2, body, 10, false, true);
  EXPECT_EQ(outcome(compress_header_check(b.data(), b.size())), "ok");
  // Block shorter than header + body.
  EXPECT_EQ(outcome(compress_header_check(b.data(), b.size() - 1)), corrupt);
  // The header is complete here, but none of the 10 body bytes follow it.
  EXPECT_EQ(outcome(compress_header_check(b.data(), 32)), corrupt);
  // A body length near 2^32 does not wrap the test.
  bytes_t huge = make_block(3, 2, {}, 0xFFFFFFFFu, false, false);
  // The raw length is 0xFFFFFFFF too, so the body is not longer than the raw data, and the
  // checksum is renewed below. That leaves the block length as the reason to refuse: in 32 bits,
  // 32 + 0xFFFFFFFF would wrap to 31 and seem to fit the 32-byte block.
  put_be32(&huge[5], 0xFFFFFFFFu);
  put_be32(&huge[28], ref_block_checksum(3, huge.data(), 28));
  EXPECT_EQ(outcome(compress_header_check(huge.data(), huge.size())), corrupt);
  uint64_t raw = 0, length = 0;
  EXPECT_EQ(outcome(compress_header_lengths(huge.data(), huge.size(), &raw, &length)), "ok");
  EXPECT_EQ(raw, 0xFFFFFFFFu);
  // The sum is formed in 64 bits and comes to 4294967327.
  EXPECT_EQ(length, 32 + uint64_t(0xFFFFFFFFu));
}

TEST(CompressHeader, Lengths) {
  bytes_t body(7, 1);
  bytes_t b = make_block(3, 9, body, 70, false, true);
  put_be32(&b[28], 0);  // a wrong header checksum is not looked at
  uint64_t raw = 0, length = 0;
  EXPECT_EQ(outcome(compress_header_lengths(b.data(), b.size(), &raw, &length)), "ok");
  EXPECT_EQ(raw, 70u);
  // The block length counts the header: 32 + 7 = 39.
  EXPECT_EQ(length, 39u);
  EXPECT_EQ(outcome(compress_header_check(b.data(), b.size())), "1: Header CRC check failed.");
  EXPECT_EQ(compress_header_algorithm(b.data(), b.size()), 9u);
}

TEST(CompressHeader, Verify) {
  bytes_t body = random_bytes(20, 2);
  bytes_t b = make_block(2, 3, body, 64, false, true);
  EXPECT_EQ(outcome(compress_header_verify(b.data(), b.size(), 64)), "ok");
  bytes_t longer = b;
  // One extra byte behind a valid block is refused, as verify wants the exact length.
  longer.push_back(0);
  EXPECT_EQ(outcome(compress_header_verify(longer.data(), longer.size(), 64)),
            "1: Unexpected compressed length.");
  EXPECT_EQ(outcome(compress_header_verify(b.data(), b.size(), 63)),
            "1: Unexpected uncompressed length.");
  // Offset 40 is body byte 8, outside the 28 bytes the header checksum covers, so the body
  // checksum has to find it.
  b[40] ^= 4;
  EXPECT_EQ(outcome(compress_header_verify(b.data(), b.size(), 64)),
            "1: Compressed body CRC check failed.");
  // A stored block has no body checksum to fail.
  bytes_t s = stored_block(3, body);
  s[40] ^= 4;
  EXPECT_EQ(outcome(compress_header_verify(s.data(), s.size(), 20)), "ok");
}

TEST(CompressHeader, ObjectLifeAndMisuse) {
  // Collects the asserts raised by the misuse below, so that each can be looked for by its text;
  // clear() between steps keeps an earlier one from satisfying a later check.
  core_capture capture;
  compress_header_t h;
  compress_header_init(&h, 0, 11, 1);
  EXPECT_EQ(h.mag1, 0xAD76E7A6u);
  EXPECT_EQ(h.mag2, 0xBD564C4Fu);
  EXPECT_EQ(compress_header_get_version(&h), 0u);
  EXPECT_EQ(compress_header_get_algorithm(&h), 11u);
  EXPECT_EQ(compress_header_get_parameter(&h), 1u);
  EXPECT_FALSE(compress_header_get_compressed(&h));
  EXPECT_EQ(compress_header_get_body_length(&h) + compress_header_get_raw_length(&h), 0u);
  compress_header_clear(&h);
  // Clearing replaces both marks with their bitwise complements, so an object used afterwards is
  // told apart from a live one.
  EXPECT_EQ(h.mag1, 0x52891859u);
  EXPECT_EQ(h.mag2, 0x42A9B3B0u);
  EXPECT_TRUE(capture.asserts().empty());

  // The getter asserts on the cleared object but still returns the field, which clearing left at
  // 0.
  EXPECT_EQ(compress_header_get_version(&h), 0u);
  EXPECT_TRUE(capture.asserted("Mag1."));
  EXPECT_TRUE(capture.asserted("lib_quillon_c/compress_header"));
  capture.clear();
  // Restoring the first mark lets the check get as far as the second, which is still the cleared
  // one.
  h.mag1 = 0xAD76E7A6u;
  EXPECT_EQ(compress_header_get_algorithm(&h), 11u);
  EXPECT_TRUE(capture.asserted("Mag2."));
  capture.clear();
  EXPECT_FALSE(compress_header_get_compressed(nullptr));
  EXPECT_TRUE(capture.asserted("NULL."));
  capture.clear();
  bytes_t b = stored_block(2, {1});
  // The block itself is valid; the refusal comes from the object, whose second mark is still
  // cleared.
  EXPECT_NE(outcome(compress_header_parse(&h, b.data(), b.size(), true)), "ok");
  capture.clear();

  // Version 0 was accepted above for a reader, but 4 is past the known versions.
  compress_header_init(&h, 4, 0, 0);
  EXPECT_TRUE(capture.asserted("Invalid version passed."));
  capture.clear();
  compress_header_init(&h, 2, 0, 0);
  // Filling is stricter than the object's own state: it was set up with version 2, yet the version
  // passed here is checked again.
  compress_header_fill(&h, 1, false, false, false, nullptr, 0, nullptr, 0);
  EXPECT_TRUE(capture.asserted("Invalid version passed."));
  compress_header_clear(&h);
  capture.clear();

  EXPECT_EQ(compress_header_size(2), 32u);
  EXPECT_EQ(compress_header_size(3), 32u);
  EXPECT_TRUE(capture.asserts().empty());
  // An unknown version asserts and yields size 0, so a caller gets no usable header length.
  EXPECT_EQ(compress_header_size(1), 0u);
  EXPECT_TRUE(capture.asserted("Switch defaulted."));
  capture.clear();

  // Writing a reader object that never read a header.
  bytes_t out(32, 0xAA);
  compress_header_init(&h, 0, 11, 1);
  // The layout is chosen by the object's version, which is still 0 here and matches no known one.
  compress_header_write(&h, out.data());
  EXPECT_TRUE(capture.asserted("Switch defaulted."));
  EXPECT_TRUE(capture.asserted("lib_quillon_c/rs_compress_header_v2plus"));
  compress_header_clear(&h);
}

TEST(CompressHeader, PackageHooks) {
  EXPECT_TRUE(compress_header_initialise());
  compress_header_finalise();
}

}  // namespace
