// The signature registry: the 26 rows with their names and widths, every
// row's standard tests and self-test, the object operations (pieces,
// repeated answers, clone, change of id, hex forms), the many-buffer entry,
// the table checksum and the reports on bad ids and objects.
#include "lib_quillon_c/sig/signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/sig/sf_crc.h"
#include "lib_quillon_c/sig/sf_random.h"
#include "lib_quillon_c/sig/sig_test_util.h"

namespace {

struct row_t {
  uint32_t id;
  const char *nickname;
  const char *name;  // null: checked by prefix only
  uint64_t width;
};

// The ids run from 0 to 25 without a gap, so 26 is the first bad id, and
// BadIdsAndObjectsAreReported starts there. Widths are in bytes; a hex answer has twice as many
// digits.
const row_t kRows[] = {
    {0, "adler", "adler: Adler checksum (32-bits)", 4},
    {1, "crc32", "crc32: CRC32 algorithm.", 4},
    {2, "crc32c", "crc32c: CRC32 Castagnoli algorithm.", 4},
    {3, "collision", "collision: Collision Prone Test Hash.", 16},
    {4, "fle", "fle: Fletcher checksum (16-bits)", 2},
    {5, "ipc", "ipc: Internet Protocol Checksum algorithm.", 2},
    {6, "len", "len: Length signature (number of bytes).", 8},
    {7, "md2", "md2: RSA Data Security, Inc. MD2 Message Digest Algorithm", 16},
    {8, "md4", "md4: RSA Data Security, Inc. MD4 Message Digest Algorithm", 16},
    {9, "md5", "md5: RSA Data Security, Inc. MD5 Message Digest Algorithm", 16},
    {10, "partial_collision", "partial_collision: Partial Hash Collision Prone Test.", 16},
    {11, "Playback_MD5", "Playback_MD5", 16},
    {12, "random", "random: Random signature.", 16},
    {13, "chkqz1", nullptr, 2},
    {14, "sha0", "sha0: NIST's Secure Hash Algorithm V0 (SHA-0).", 20},
    {15, "sha1", "sha1: NIST's Secure Hash Algorithm V1 (SHA-1).", 20},
    {16, "snefru44", "snefru44: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=4.", 16},
    {17, "snefru48", "snefru48: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=8.", 32},
    {18, "snefru84", "snefru84: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=4.", 16},
    {19, "snefru88", "snefru88: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=8.", 32},
    {20, "sum1", "sum1: Sum of bytes mod 2^8.", 1},
    {21, "sum2", "sum2: Sum of bytes mod 2^16.", 2},
    {22, "sum4", "sum4: Sum of bytes mod 2^32.", 4},
    {23, "tiger192", "Tiger192 hashing algorithm", 24},
    {24, "tiger160", "Tiger160 hashing algorithm", 20},
    {25, "sha256", "sha256: NIST's Secure Hash Algorithm V2 (SHA-256).", 32},
};

class Signature : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the random row is ready for the tests that
  // create it and for the four threads of the last test. A new test that uses SF_RANDOM should
  // stay on this fixture.
  static void SetUpTestSuite() { ASSERT_TRUE(sf_random_init()); }
};

TEST_F(Signature, RowsHaveTheirIdsNamesAndWidths) {
  for (const row_t &r : kRows) {
    const signature_table_t *t = sg_table(r.id);
    ASSERT_NE(t, nullptr) << r.id;
    sg_table_check(t);
    EXPECT_STREQ(sg_nickname(r.id), r.nickname);
    EXPECT_EQ(sg_width(r.id), r.width) << r.nickname;
    // For the row without a full name, rfind limited to position 0 can match only at the start of
    // the text, so it checks the prefix alone.
    if (r.name)
      EXPECT_STREQ(t->sgi_name, r.name);
    else
      EXPECT_EQ(std::string(t->sgi_name).rfind("chkqz1: ", 0), 0u);
    signature_t *sg = sg_create(r.id);
    EXPECT_EQ(sg_object_id(sg), r.id);
    EXPECT_EQ(sg_object_width(sg), r.width);
    EXPECT_STREQ(sg_object_nickname(sg), r.nickname);
    EXPECT_EQ(sg_object_name(sg), t->sgi_name);
    EXPECT_EQ(sg_byte_count(sg), 0u);
    sg_destroy(sg);
  }
}

// Every row but random: its self-test, standard tests 0..16, 100, 101 fed
// byte by byte and in whole buffers, and the 19-record many-buffer check.
TEST_F(Signature, EveryRowPassesItsExtendedSelfTest) {
  // The library reports a failed self-test as an assert, which the capture collects. An empty list
  // after the call therefore means that the row passed.
  core_capture capture;
  for (const row_t &r : kRows) {
    if (r.id == SF_RANDOM) continue;
    test_sg_many(r.id, true);
    // The first assert is read only when the check fails, because the streamed message is
    // evaluated on failure alone; with an empty list the index is never used.
    EXPECT_TRUE(capture.asserts().empty()) << r.nickname << ": " << capture.asserts()[0];
    // Without this, one row's failure would be charged to the rows after it too.
    capture.clear();
  }
}

TEST_F(Signature, AnswersFromThePartsTables) {
  // Some answers can be checked by hand. For ipc, "abc" is summed as 0x6162 + 0x6300 = 0xC462,
  // whose complement is 3B9D. For Fletcher, the sums modulo 255 are 294 mod 255 = 39 and 97 + 195
  // + 39 = 331 mod 255 = 76; the answer is 76 (4C) and 255 - 39 - 76 = 140 (8C). SHA-0's answer is
  // in lower case and the others in upper case, and both must be accepted.
  const struct {
    uint32_t id;
    const char *input;
    const char *answer;
  } cases[] = {
      {SF_ADLER, "", "00000001"},
      {SF_CRC32, "", "00000000"},
      {SF_CRC32C, "", "FFFFFFFF"},
      {SF_CRC32C, "abc", "C9B4C048"},
      {SF_FLETCHER, "", "FFFF"},
      {SF_FLETCHER, "a", "613D"},
      {SF_FLETCHER, "abc", "4C8C"},
      {SF_IPC, "", "FFFF"},
      {SF_IPC, "a", "9EFF"},
      {SF_IPC, "abc", "3B9D"},
      {SF_SHA0, "abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
      {SF_TIGER192, "abc", "2AAB1484E8C158F2BFB8C5FF41B57A525129131C957B5F93"},
      {SF_TIGER160, "abc", "2AAB1484E8C158F2BFB8C5FF41B57A525129131C"},
      {SF_SNEFRU44, "", "C22A5255C0310CA2FB86286C70FB4434"},
      {SF_SNEFRU48, "", "F1B1BCE4285633DBBDCDB34710A469008F958063235CC893D0E281451DB67131"},
      {SF_SNEFRU84, "", "AA2532A1422095F6E8DBFF85FD6EF2BC"},
      {SF_SNEFRU88, "", "A4DF4C0A4AF3DAD3B7E9F4200144F74D6F44F875AB32715F5664119D676F8D19"},
      {SF_SNEFRU44, "abc", "B6029A546373F33217BE9515800C5E15"},
      {SF_SNEFRU84, "abc", "553D0648928299A0F22A275A02C83B10"},
      {SF_CRC32, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "171A3F5F"},
  };
  core_capture capture;
  for (const auto &c : cases) sg_sanity_check(c.id, c.input, c.answer);
  EXPECT_TRUE(capture.asserts().empty());
  // A wrong answer on purpose: if sg_sanity_check could not fail, the empty assert list above
  // would prove nothing.
  sg_sanity_check(SF_MD5, "abc", "00000000000000000000000000000000");
  EXPECT_TRUE(capture.asserted("A sanity check of a signature function failed."));
  EXPECT_TRUE(capture.asserted("The name of the signature function was sg_\"md5\""));
}

// Feeding "ab", answering, then "c": the answer for "abc"; two answers in a
// row are equal; a reset forgets; sg_compute ignores earlier bytes.
TEST_F(Signature, RetrievalLeavesTheStreamRunning) {
  for (const row_t &r : kRows) {
    if (r.id == SF_RANDOM) continue;
    signature_t *whole = sg_create(r.id);
    sg_block(whole, "abc", 3);
    // Kept as a copy, so later calls on either object cannot change the expected text.
    const std::string expect = sg_answer_hex(whole);
    signature_t *sg = sg_create(r.id);
    sg_block(sg, "a", 1);
    // An empty piece must change neither the state nor the byte count, which is still expected to
    // be 3 after "c".
    sg_block(sg, "", 0);
    sg_block(sg, "b", 1);
    // This answer is for "ab". Padding or final steps needed to produce it must not reach the
    // running state, or both the repeat below and the answer after "c" would go wrong.
    const std::string first = hex_upper(sg_answer(sg), r.width);
    EXPECT_EQ(first, hex_upper(sg_answer(sg), r.width)) << r.nickname;
    sg_block(sg, "c", 1);
    EXPECT_EQ(sg_answer_hex(sg), expect) << r.nickname;
    EXPECT_EQ(sg_byte_count(sg), 3u);
    std::vector<unsigned char> out(r.width);
    // The object already holds "abc" here, so going on from its state would give the answer for
    // "abcabc".
    sg_compute(sg, "abc", 3, out.data());
    EXPECT_EQ(hex_upper(out.data(), r.width), expect) << r.nickname;
    sg_reset(sg);
    signature_t *empty = sg_create(r.id);
    // Both texts are in use at once, so this comparison means something only while each object
    // keeps its own hex text; one shared buffer would make it pass for any answers.
    EXPECT_STREQ(sg_answer_hex(sg), sg_answer_hex(empty)) << r.nickname;
    sg_destroy(empty);
    sg_destroy(sg);
    sg_destroy(whole);
  }
}

TEST_F(Signature, CloneContinuesIndependently) {
  std::mt19937_64 rng(5);
  const auto a = random_bytes(rng, 1000), b = random_bytes(rng, 777);
  for (const row_t &r : kRows) {
    if (r.id == SF_RANDOM) continue;
    signature_t *sg = sg_create(r.id);
    // 333 is odd and no multiple of 16, 32, 48 or 64, so a row that works in chunks of such a size
    // has a part chunk waiting when the copy is made. The clone must take that over along with the
    // running state and the count.
    sg_block(sg, a.data(), 333);
    signature_t *clone = sg_copy(sg);
    EXPECT_EQ(sg_byte_count(clone), 333u);
    sg_block(clone, b.data(), b.size());
    // Taken after the clone has been fed and before the source goes on. If the two shared any
    // state, this answer would include b and differ from the fresh object's answer for the first
    // 333 bytes.
    const std::string source_answer = sg_answer_hex(sg);
    sg_block(sg, b.data(), b.size());
    EXPECT_STREQ(sg_answer_hex(sg), sg_answer_hex(clone)) << r.nickname;
    signature_t *fresh = sg_create(r.id);
    sg_block(fresh, a.data(), 333);
    EXPECT_EQ(source_answer, sg_answer_hex(fresh)) << r.nickname;
    sg_destroy(fresh);
    sg_destroy(clone);
    sg_destroy(sg);
  }
}

TEST_F(Signature, ChangeIdRestartsUnderTheNewFunction) {
  signature_t *sg = sg_create(SF_CRC32);
  sg_block(sg, "xyz", 3);
  // Goes from a 4-byte answer to a 32-byte one, so the object must also cope with a wider result.
  // The "xyz" fed before must leave no trace: the answer below is plain SHA-256 of "abc".
  sg_change_id(sg, SF_SHA256);
  EXPECT_EQ(sg_object_width(sg), 32u);
  EXPECT_EQ(sg_byte_count(sg), 0u);
  sg_block(sg, "abc", 3);
  EXPECT_STREQ(sg_answer_hex(sg),
               "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  sg_destroy(sg);
}

TEST_F(Signature, HexAndU32Forms) {
  // Eight digits and one guard byte: the '#' at index 8 shows whether sg_hex writes past 2 * n
  // characters.
  char text[9];
  const unsigned char bytes[4] = {0x12, 0xAB, 0x00, 0xFF};
  std::memset(text, '#', sizeof text);
  sg_hex(bytes, 4, text);
  EXPECT_EQ(std::string(text, 9), "12AB00FF#");  // no terminator from sg_hex
  signature_t *sg = sg_create(SF_CRC32);
  sg_block(sg, "123456789", 9);
  EXPECT_EQ(sg_answer_u32(sg), 0xCBF43926u);
  // Unlike sg_hex, sg_answer_hex_to must end the text, so 4 bytes need 8 digits and a terminator.
  char buffer[9];
  sg_answer_hex_to(sg, buffer);
  EXPECT_STREQ(buffer, "CBF43926");
  EXPECT_EQ(sf_crc32_buffer("123456789", 9), 0xCBF43926u);
  // 0xE3069283 is the usual CRC-32C check value for these nine digits. This function returns its
  // complement, 0x1CF96D7C, which is also why empty input gives 0xFFFFFFFF where CRC-32 gives 0.
  EXPECT_EQ(sf_crc32c_buffer("123456789", 9), ~0xE3069283u);
  EXPECT_EQ(sf_crc32c_buffer("", 0), 0xFFFFFFFFu);
  EXPECT_EQ(sf_crc32_buffer("", 0), 0u);
  sg_destroy(sg);
}

TEST_F(Signature, BlockU32FeedsMostSignificantByteFirst) {
  signature_t *a = sg_create(SF_SHA1), *b = sg_create(SF_SHA1);
  sg_block_u32(a, 0x01020304u);
  const unsigned char bytes[4] = {1, 2, 3, 4};
  sg_block(b, bytes, 4);
  EXPECT_EQ(sg_byte_count(a), 4u);
  EXPECT_STREQ(sg_answer_hex(a), sg_answer_hex(b));
  // Feeding goes on after an answer was taken from both objects. 0x141 & 0xFF is 0x41, the letter
  // A.
  sg_block_byte(a, 0x141);  // only the low 8 bits
  sg_block(b, "A", 1);
  EXPECT_STREQ(sg_answer_hex(a), sg_answer_hex(b));
  sg_destroy(a);
  sg_destroy(b);
}

TEST_F(Signature, VectorWithoutRowEntryEqualsComputePerRecord) {
  std::mt19937_64 rng(11);
  std::vector<std::vector<unsigned char>> data;
  for (int i = 0; i < 9; ++i) data.push_back(random_bytes(rng, rng() % 300));
  for (uint32_t id : {SF_SHA1, SF_CRC32, SF_TIGER192, SF_MD5}) {
    const uint64_t w = sg_width(id);
    std::vector<std::vector<unsigned char>> outs(data.size(), std::vector<unsigned char>(w));
    // The records hold bare pointers into data and outs, so both must outlive the sg_vector call,
    // and each output must already have the full width of the row.
    std::vector<sg_vector_record_t> records;
    for (size_t i = 0; i < data.size(); ++i)
      records.push_back({data[i].data(), data[i].size(), outs[i].data()});
    sg_vector(id, records.data(), records.size());
    signature_t *sg = sg_create(id);
    for (size_t i = 0; i < data.size(); ++i) {
      std::vector<unsigned char> one(w);
      // One object serves all the records, because sg_compute starts afresh on each call.
      sg_compute(sg, data[i].data(), data[i].size(), one.data());
      EXPECT_EQ(one, outs[i]) << id << " " << i;
    }
    sg_destroy(sg);
  }
  unsigned char untouched[16] = {};
  sg_vector_record_t record = {"x", 1, untouched};
  // With a count of zero the record must not be read or answered, so its buffer stays zero.
  sg_vector(SF_SHA1, &record, 0);
  EXPECT_EQ(untouched[0], 0);
}

TEST_F(Signature, VectorCompareOrdersLongestFirst) {
  // The lengths are larger than the empty strings behind them, so the comparison may look at the
  // lengths only and never at the data.
  sg_vector_record_t a = {"", 5, nullptr}, b = {"", 9, nullptr}, c = {"", 5, nullptr};
  EXPECT_EQ(sg_vector_compare(&a, &b), 1);
  EXPECT_EQ(sg_vector_compare(&b, &a), -1);
  EXPECT_EQ(sg_vector_compare(&a, &c), 0);
  // Guards against comparing by subtraction: 5 - (2^64 - 1) wraps round to 6, a positive result
  // that would put the longest record last.
  sg_vector_record_t huge = {"", ~0ull, nullptr};
  EXPECT_EQ(sg_vector_compare(&huge, &a), -1);
}

TEST_F(Signature, DoubleDigestIsTheDigestOfTheDigest) {
  rope_t *input = rope_create_str("abc");
  rope_t *text = sg_double_digest_hex(SF_MD5, input);
  unsigned char first[16];
  signature_t *sg = sg_create(SF_MD5);
  sg_compute(sg, "abc", 3, first);
  sg_reset(sg);
  // The second pass takes the 16 raw bytes of the first digest, not its 32 hex digits, and the
  // reset keeps "abc" out of it.
  sg_block(sg, first, 16);
  EXPECT_STREQ(rope_str(text), sg_answer_hex(sg));
  sg_destroy(sg);
  rope_destroy(text);
  rope_destroy(input);
}

TEST_F(Signature, TableChecksum) {
  core_capture capture;
  const unsigned char zeros[64] = {};
  // Zero bytes add nothing to the Fletcher sums, so any number of them gives the same 0xFFFF as
  // empty input. The next line covers all 64 bytes as 16 units of 4.
  EXPECT_EQ(sg_table_checksum(zeros, 1, 0, 0xFFFF, "none"), 0xFFFFu);
  EXPECT_EQ(sg_table_checksum(zeros, 4, 16, 0xFFFF, "zeros"), 0xFFFFu);
  // The Fletcher row's check bytes are the same two bytes.
  EXPECT_EQ(sg_table_checksum("abc", 1, 3, 0x4C8C, "abc"), 0x4C8Cu);
  const uint16_t h = 0x6162;
  const uint32_t w = 0x61626300;
  // Wider units count from their most significant byte on any host, so 0x6162 must equal the bytes
  // "ab". The inner call is given a wrong expected value, 0, just to obtain the real sum, which
  // the outer call then expects.
  EXPECT_EQ(sg_table_checksum(&h, 2, 1, sg_table_checksum("ab", 1, 2, 0, "x"), "u16"),
            sg_table_checksum("ab", 1, 2, 0, "x"));
  // The inner calls above expected 0 and were reported; those reports must not satisfy the checks
  // below.
  capture.clear();
  // The expected value 0 is wrong here on purpose. Under the capture the call still returns the
  // sum after its report, so one line tests both the byte order and the failure path.
  EXPECT_EQ(sg_table_checksum(&w, 4, 1, 0, "u32"), sg_table_checksum("abc\0", 1, 4, 0, "x"));
  EXPECT_TRUE(capture.asserted("Checksum failure in signature function table.\nu32\n"));
  EXPECT_TRUE(capture.asserted("Aborting program after table checksum failure."));
  capture.clear();
  // A unit size of 3 is refused: nothing is summed and the result is that of empty input.
  EXPECT_EQ(sg_table_checksum(zeros, 3, 1, 0xFFFF, "bad"), 0xFFFFu);
  EXPECT_TRUE(capture.asserted("Bad unit size."));
}

TEST_F(Signature, StandardTestInputs) {
  rope_t *input = nullptr;
  uint64_t repeat = 0;
  EXPECT_STREQ(sg_standard_test_input(16, &input, &repeat), "1234567890...");
  // The text is repeated, not stored in full: 10 bytes 8 times make an input of 80 bytes.
  EXPECT_EQ(repeat, 8u);
  EXPECT_STREQ(rope_str(input), "1234567890");
  // Each call makes a new rope that the caller must destroy, even the call with the bad test
  // number below.
  rope_destroy(input);
  EXPECT_STREQ(sg_standard_test_input(100, &input, &repeat), "<Test 100>");
  ASSERT_EQ(rope_length(input), 256u);
  EXPECT_EQ(rope_data(input)[1], 59);
  // Index 5 is the first where the product wraps: 5 * 59 = 295, stored as 39. The 256 bytes
  // repeated 4096 times make 1 MiB.
  EXPECT_EQ(rope_data(input)[5], (5 * 59) % 256);
  EXPECT_EQ(repeat, 4096u);
  rope_destroy(input);
  core_capture capture;
  EXPECT_STREQ(sg_standard_test_input(17, &input, &repeat), "");
  EXPECT_TRUE(capture.asserted("Bad test number 17."));
  EXPECT_EQ(repeat, 1u);
  rope_destroy(input);
  capture.clear();
  // Test numbers end at 16 and go on only with 100 and 101, so 102 is the first number past the
  // end.
  sg_table(SF_SHA1)->sgi_answer(102);
  EXPECT_TRUE(capture.asserted("Unknown standard test 102."));
}

TEST_F(Signature, WrongExpectedAnswerIsReportedWithItsTexts) {
  // A row whose stored answers are wrong: md5's slots with crc32's answers.
  signature_table_t bogus = *sg_table(SF_MD5);
  // The row still computes MD5 but now expects SHA-1's answers, so test 11 has to fail. The report
  // must then show the result really computed, the MD5 of "abc".
  bogus.sgi_answer = sg_table(SF_SHA1)->sgi_answer;
  signature_t *sg = sg_create(SF_MD5);
  // The object points at the local copy, so the library's own row stays as it is.
  sg->sgf_table = &bogus;
  core_capture capture;
  sg_run_standard_test(sg, 11);
  EXPECT_TRUE(capture.asserted("A standard test of a signature function failed."));
  EXPECT_TRUE(capture.asserted("  Test    : \"11\".\n  Input   : \"abc\".\n  Result  : "
                               "\"900150983CD24FB0D6963F7D28E17F72\"."));
  // The real row goes back before the object is destroyed.
  sg->sgf_table = sg_table(SF_MD5);
  sg_destroy(sg);
}

TEST_F(Signature, BadIdsAndObjectsAreReported) {
  core_capture capture;
  // 26 is the first id past the table. The last id shows that the message prints a signed number:
  // "-1", not 4294967295.
  for (uint32_t id : {26u, 1000u, static_cast<uint32_t>(-1)}) {
    capture.clear();
    EXPECT_EQ(sg_table(id), nullptr);
    EXPECT_TRUE(capture.asserted("Invalid signature function " + std::to_string(static_cast<int>(id)) + "."));
  }
  capture.clear();
  sg_check(nullptr);
  EXPECT_TRUE(capture.asserted("Argument pointer is NULL."));
  signature_t *sg = sg_create(SF_MD5);
  sg->sgf_mag1 = 1;
  capture.clear();
  sg_check(sg);
  EXPECT_TRUE(capture.asserted("sgf_mag1 is bad."));
  // Each mark is put back before the next is spoiled, so each check meets a single fault and
  // sg_destroy gets a whole object.
  sg->sgf_mag1 = SGF_MAGIC1;
  sg->sgf_mag2 = 2;
  capture.clear();
  sg_check(sg);
  EXPECT_TRUE(capture.asserted("sgf_mag2 is bad."));
  sg->sgf_mag2 = SGF_MAGIC2;
  sg_destroy(sg);

  signature_table_t t = *sg_table(SF_SHA1);
  const struct {
    void (*spoil)(signature_table_t *);
    const char *text;
  } spoils[] = {
      {[](signature_table_t *x) { x->sgi_mag1 = 0; }, "Signature implementation mag1."},
      {[](signature_table_t *x) { x->sgi_width = 0; }, "Signature width is zero."},
      {[](signature_table_t *x) { x->sgi_nickname = nullptr; }, "Signature nickname is NULL."},
      {[](signature_table_t *x) { x->sgi_name = nullptr; }, "Signature name is NULL."},
      {[](signature_table_t *x) { x->sgi_init = nullptr; }, "Signature initializer function is NULL."},
      {[](signature_table_t *x) { x->sgi_block = nullptr; }, "Signature block function is NULL."},
      {[](signature_table_t *x) { x->sgi_retrieve = nullptr; }, "Signature retrieval function is NULL."},
      {[](signature_table_t *x) { x->sgi_answer = nullptr; }, "Signature answer function is NULL."},
      {[](signature_table_t *x) { x->sgi_mag2 = 0; }, "Signature implementation mag2."},
  };
  for (const auto &s : spoils) {
    // A fresh copy for each case leaves one bad field at a time, so no earlier fault can hide the
    // one under test.
    signature_table_t copy = t;
    s.spoil(&copy);
    capture.clear();
    sg_table_check(&copy);
    EXPECT_TRUE(capture.asserted(s.text)) << s.text;
  }
}

TEST_F(Signature, RandomRowAnswersFreshBytes) {
  signature_t *sg = sg_create(SF_RANDOM);
  sg_block(sg, "same", 4);
  const std::string a = hex_upper(sg_answer(sg), 16);
  // No bytes are fed between the two answers, yet they must differ; two equal 16-byte random
  // values are practically impossible. The loops over all rows skip SF_RANDOM for this reason, and
  // its stored answer is only a placeholder text.
  const std::string b = hex_upper(sg_answer(sg), 16);
  EXPECT_NE(a, b);
  EXPECT_STREQ(sg_table(SF_RANDOM)->sgi_answer(0), "NOTHING");
  sg_destroy(sg);
}

// First lookups of the crc32c row and random answers from several threads
// at once (the race shows under ThreadSanitizer).
TEST_F(Signature, ConcurrentFirstLookupsAndRandomAnswers) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      for (int k = 0; k < 50; ++k) {
        // Other tests use crc32c as well, so this is the first lookup in the process only when the
        // test runs by itself.
        EXPECT_EQ(sf_crc32c_buffer("abc", 3), 0xC9B4C048u);
        signature_t *sg = sg_create(SF_RANDOM);
        sg_answer(sg);
        sg_destroy(sg);
      }
    });
  for (auto &t : threads) t.join();
}

}  // namespace
