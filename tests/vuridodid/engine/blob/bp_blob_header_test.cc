// BLOB headers against an independent Python reader and writer
// (blob_header.py): what the encoder writes in versions 1 to 3, Python
// reads field by field; what Python writes (the three versions and legacy
// version 1 and 2 headers) the decoder reads, whole and as short headers;
// damaged and hostile bytes are error codes; the setters' accounting.
#include "vuridodid/lib/engine/blob/bp_blob_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/blob_header_fuzz_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/text/rope.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// Initialised before the TEST registrations below it, so the library is started by the time a test
// body runs.
const bool kStarted = bp_test_start_library();

// ORVIK_SOURCE_DIR has to be a string literal, because it is joined to the path at compile time.
std::string script() { return ORVIK_SOURCE_DIR "/tests/vuridodid/engine/blob/blob_header.py"; }

// A failing command is recorded with its text but does not end the test. The output is returned
// either way, so callers still have to compare it or check that it has enough lines.
std::string run(const std::string &command) {
  bool ok = false;
  std::string out = bp_test_run(command, &ok);
  EXPECT_TRUE(ok) << command;
  return out;
}

// The fields in the Python reader's order.
std::string line_of(const bp_blob_header_t *h) {
  // Numbers are separated by one space and the tag follows in lowercase hex, high nibble first, so
  // 0xDE becomes "de". With a tag width of 0 the line ends in the space after the last number. The
  // comparisons are exact, so the Python side must produce that space too.
  std::ostringstream s;
  s << h->version << ' ' << h->length << ' ' << h->blocklet_count << ' ' << h->blob_references << ' '
    << h->blocklet_references << ' ' << h->flags << ' ' << h->unique_clusters << ' ' << h->lowest_cluster << ' '
    << h->highest_cluster << ' ' << h->sequence_number << ' ' << h->metadata_count << ' '
    << h->length_difference << ' ' << h->non_linear_count << ' ';
  static const char hex[] = "0123456789abcdef";
  for (uint64_t i = 0; i < h->tag_width; i++) s << hex[h->tag[i] >> 4] << hex[h->tag[i] & 15];
  return s.str();
}

// Owns one header for a scope. Decoders are given the address of h, and on failure the tests
// expect it still null, which the destructor skips. Two holders must not point at the same header,
// or it would be destroyed twice.
struct header_ptr {
  bp_blob_header_t *h = nullptr;
  ~header_ptr() {
    if (h != nullptr) bp_blob_header_destroy(h);
  }
};

// Consumes the error: the code is read before es_free releases it, and the caller must not use the
// pointer afterwards. Null means success and becomes 0, so success and failure can be compared the
// same way.
int32_t code_of(error_stack_t *e) {
  int32_t code = e == nullptr ? 0 : es_get_code(e);
  es_free(e);
  return code;
}

// A header whose every field the version keeps is random.
bp_blob_header_t *random_header(std::mt19937_64 &rng, uint64_t version, uint64_t width) {
  // The caller owns the result, here by putting it in a header_ptr. Fixed seeds in the callers
  // make the sequence of fields repeatable, so adding or reordering a draw changes the headers
  // that follow.
  bp_blob_header_t *h = bp_blob_header_create_width(width);
  h->version = version;
  h->length = rng();
  h->blocklet_count = rng();
  h->blob_references = static_cast<uint32_t>(rng());
  // The low bit is forced on because the decoder refuses a header with BLOB references but no
  // blocklet references (code 6), and these headers have to be readable.
  h->blocklet_references = static_cast<uint32_t>(rng()) | 1;
  h->flags = static_cast<uint32_t>(rng()) & BP_BLOB_FLAG_ALL;
  // The modulus is the maximum plus one, so the maximum itself can be drawn but nothing above it,
  // which the decoder would refuse with code 6.
  h->unique_clusters = static_cast<uint32_t>(rng() % (BP_BLOB_HEADER_MAX_UNIQUE_CLUSTERS + 1));
  h->lowest_cluster = static_cast<uint32_t>(rng());
  h->highest_cluster = static_cast<uint32_t>(rng());
  h->sequence_number = rng();
  h->metadata_count = rng();
  h->length_difference = rng();
  h->non_linear_count = rng();
  for (uint64_t i = 0; i < width; i++) h->tag[i] = static_cast<uint8_t>(rng());
  return h;
}

// What the reader of the version is left with: version 1 and 2 keep the
// flags' low byte and one reference count; only version 2 and 3 a sequence.
std::string expected_line(bp_blob_header_t *h) {
  // The reductions are made on a duplicate, so the caller's header keeps its values.
  bp_blob_header_t *e = bp_blob_header_duplicate(h);
  if (e->version < 3) {
    e->flags &= 0xFF;
    // The single stored count is the BLOB one, and the reader reports it for both. With 5 BLOB and
    // 9 blocklet references, versions 1 and 2 come back as 5 and 5.
    e->blocklet_references = e->blob_references;
    e->metadata_count = e->length_difference = e->non_linear_count = 0;
    if (e->version == 1) e->sequence_number = 0;
  }
  std::string line = line_of(e);
  bp_blob_header_destroy(e);
  return line;
}

// For each tag width, ten headers of each version are written to files and their expected lines
// queued. One Python run then reads the files in the same order, and the two lists are compared
// line by line.
TEST(BpBlobHeader, PythonReadsEveryFieldTheEncoderWrote) {
  bp_scratch_dir dir;
  std::mt19937_64 rng(62);
  for (uint64_t width : {0u, 16u, 20u, 32u}) {
    std::string files;
    std::vector<std::string> want;
    for (int i = 0; i < 30; i++) {
      uint64_t version = 1 + i % 3;
      header_ptr h;
      h.h = random_header(rng, version, width);
      std::vector<uint8_t> full(bp_blob_header_get_serialised_size(h.h));
      // The 16 bytes at the end are the MD5 digest. A version 3 header with a 32-byte tag takes
      // 104 + 32 + 16 = 152 bytes.
      EXPECT_EQ(full.size(), bp_blob_header_fixed_size(version) + width + 16);
      uint8_t short_block[BP_BLOB_HEADER_SHORT_SIZE];
      // The filler is not zero, so a byte the encoder failed to write would show up in the
      // comparison with the zero-padded block.
      memset(short_block, 0xEE, sizeof short_block);
      // One call fills both outputs. Keep version is true, so the header is written in its own
      // version and its version field must not change.
      bp_blob_header_serialise(h.h, true, full.data(), short_block);
      EXPECT_EQ(h.h->version, version);
      // The short header is the fixed part on zeros.
      std::vector<uint8_t> short_want(full.begin(), full.begin() + bp_blob_header_fixed_size(version));
      short_want.resize(BP_BLOB_HEADER_SHORT_SIZE);
      EXPECT_EQ(std::vector<uint8_t>(short_block, short_block + sizeof short_block), short_want);
      std::string name = dir.file("w" + std::to_string(width) + "_" + std::to_string(i));
      bp_write_bytes(name, full);
      files += " " + name;
      want.push_back(expected_line(h.h));
    }
    std::istringstream got(run("python3 " + script() + " read " + std::to_string(width) + files));
    for (const std::string &w : want) {
      std::string line;
      // Fatal, because if Python printed too few lines the remaining comparisons would have
      // nothing to read.
      ASSERT_TRUE(std::getline(got, line));
      EXPECT_EQ(line, w) << "tag width " << width;
    }
  }
}

// The size is 104 fixed bytes + 16 tag bytes + 16 digest bytes = 136. A new header also starts
// with one reference of each kind and counts as unmodified.
TEST(BpBlobHeader, AVersion3HeaderWithA16ByteTagIs136Bytes) {
  bp_settings_t *settings = bp_settings_create();
  bp_settings_set(settings, BP_SETTING_BLOB_TAG, 2);
  header_ptr h;
  h.h = bp_blob_header_create(settings);
  EXPECT_EQ(bp_blob_header_get_serialised_size(h.h), 136u);
  EXPECT_EQ(bp_blob_header_get_version(h.h), 3u);
  EXPECT_EQ(bp_blob_header_get_blob_references(h.h), 1u);
  EXPECT_EQ(bp_blob_header_get_blocklet_references(h.h), 1u);
  EXPECT_FALSE(bp_blob_header_is_modified(h.h));
  bp_settings_destroy(settings);
}

// Writing with keep version false turns a version-1 header into version 3
// with every field kept; with keep version true only what version 1 holds
// comes back.
TEST(BpBlobHeader, Version1KeepsTheFlagsLowByteAndOneReferenceCount) {
  std::mt19937_64 rng(7);
  header_ptr h;
  h.h = random_header(rng, 1, 20);
  // The values are chosen so that losses show: 0x3FF has bits above the low byte and drops to 0xFF
  // in version 1, and the differing counts 5 and 9 reveal which one is kept.
  h.h->flags = 0x3FF;
  h.h->blob_references = 5;
  h.h->blocklet_references = 9;
  for (bool keep : {true, false}) {
    // The buffer must fit the version being written, not the one the header holds: 41 + 20 + 16 =
    // 77 bytes for version 1, 104 + 20 + 16 = 140 for version 3.
    std::vector<uint8_t> full(bp_blob_header_serialised_size(keep ? 1 : 3, 20));
    header_ptr copy;
    // Serialising with keep version false also raises the version in the header it is given, so
    // each pass works on its own copy.
    copy.h = bp_blob_header_duplicate(h.h);
    bp_blob_header_serialise(copy.h, keep, full.data(), nullptr);
    const uint8_t *cursor = full.data();
    header_ptr back;
    ASSERT_EQ(bp_blob_header_unserialise_width(20, &cursor, full.size(), 3, &back.h), nullptr);
    EXPECT_EQ(back.h->version, keep ? 1u : 3u);
    EXPECT_EQ(copy.h->version, keep ? 1u : 3u);
    EXPECT_EQ(back.h->flags, keep ? 0xFFu : 0x3FFu);
    EXPECT_EQ(back.h->blocklet_references, keep ? 5u : 9u);
    EXPECT_EQ(back.h->record_number, 3u);
    EXPECT_FALSE(bp_blob_header_is_modified(back.h));
  }
}

// What Python wrote reads the same whole (legacy ones by their digest) and
// as short headers (legacy ones by their length: 41 bytes is version 1,
// a 104-byte block version 2); a reserialised short header gains the magic.
TEST(BpBlobHeader, ReadsWhatPythonWrote) {
  bp_scratch_dir dir;
  for (uint64_t width : {0u, 16u, 32u}) {
    ASSERT_EQ(run("python3 " + script() + " write " + dir.path() + " " + std::to_string(width) + " " +
                  std::to_string(width + 1)),
              "");
    std::ifstream expected(dir.file("expected.txt"));
    std::string name, want;
    int n = 0;
    while (expected >> name && std::getline(expected, want)) {
      // Extracting the name stops at the space after it, so the rest of the line begins with that
      // space, which line_of does not produce.
      want = want.substr(1);
      n++;
      std::vector<uint8_t> bytes = bp_read_bytes(dir.file(name));
      // A header under the magic starts with a nonzero byte, while a legacy one starts with zeros.
      bool legacy = bytes[0] == 0;
      const uint8_t *cursor = bytes.data();
      header_ptr h;
      ASSERT_EQ(bp_blob_header_unserialise_width(width, &cursor, bytes.size(), 0, &h.h), nullptr) << name;
      EXPECT_EQ(line_of(h.h), want) << name;
      // On success the cursor ends just past the digest, which here is the end of the file.
      EXPECT_EQ(cursor, bytes.data() + bytes.size());
      uint64_t version = h.h->version;
      uint64_t fixed = bp_blob_header_fixed_size(version);
      // The tag lies directly behind the fixed part. The short reader takes the two as separate
      // blocks and is given no digest, so here only the length can tell legacy versions apart.
      const uint8_t *tag = bytes.data() + fixed;
      std::vector<uint8_t> block(bytes.begin(), bytes.begin() + fixed);
      header_ptr exact;
      ASSERT_EQ(bp_blob_header_parse_width(width, block.data(), block.size(), tag, width, 0, &exact.h), nullptr);
      EXPECT_EQ(line_of(exact.h), want) << name;
      // The exact fixed part restamped keeps its version, legacy or not.
      std::vector<uint8_t> stamped_exact(BP_BLOB_HEADER_SHORT_SIZE, 0xAB);
      ASSERT_EQ(bp_blob_header_reserialise(block.data(), block.size(), stamped_exact.data(), stamped_exact.size(),
                                           nullptr),
                nullptr);
      // The version is stored big-endian in the header's first eight bytes, so its low byte is
      // byte 7.
      EXPECT_EQ(stamped_exact[7], version) << name;
      header_ptr restamped;
      ASSERT_EQ(bp_blob_header_parse_width(width, stamped_exact.data(), stamped_exact.size(), tag, width, 0,
                                           &restamped.h),
                nullptr);
      EXPECT_EQ(line_of(restamped.h), want) << name;
      // Zero padding removes the length that marked a legacy version 1 block: 41 bytes become a
      // full short block, which is then taken for version 2.
      block.resize(BP_BLOB_HEADER_SHORT_SIZE);
      header_ptr padded;
      ASSERT_EQ(bp_blob_header_parse_width(width, block.data(), block.size(), tag, width, 0, &padded.h), nullptr);
      if (legacy && version == 1) {
        // Read as version 2: the zero padding gives sequence number 0.
        EXPECT_EQ(padded.h->version, 2u) << name;
        EXPECT_EQ(padded.h->sequence_number, 0u) << name;
        // Only the version number differs from Python's line at this point, so it is put back and
        // the other fields can be compared.
        padded.h->version = 1;
      }
      EXPECT_EQ(line_of(padded.h), want) << name;
      std::vector<uint8_t> wider(150, 0xAB);
      ASSERT_EQ(bp_blob_header_reserialise(block.data(), block.size(), wider.data(), wider.size(), nullptr), nullptr);
      header_ptr stamped;
      ASSERT_EQ(bp_blob_header_parse_width(width, wider.data(), wider.size(), tag, width, 0, &stamped.h), nullptr);
      // The restamped block carries an explicit version, and for a padded legacy block that is 2
      // even if it began as version 1.
      EXPECT_EQ(stamped.h->version, legacy ? 2u : version) << name;
      EXPECT_TRUE(std::all_of(wider.begin() + BP_BLOB_HEADER_SHORT_SIZE, wider.end(), [](uint8_t b) { return b == 0; }));
    }
    // Guards against a missing or short expected.txt, with which the loop above would pass after
    // checking little or nothing.
    EXPECT_EQ(n, 20);
  }
}

// A valid version-2 image with its first 8 bytes zeroed and the digest made
// again: with the version-2 digest it is version 2; given only the
// version-1 digest (over its first 41 bytes and the tag) version 1.
TEST(BpBlobHeader, ALegacyHeaderIsTheVersionItsDigestFits) {
  std::mt19937_64 rng(3);
  const uint64_t width = 16;
  header_ptr h;
  h.h = random_header(rng, 2, width);
  std::vector<uint8_t> full(bp_blob_header_serialised_size(2, width));
  bp_blob_header_serialise(h.h, true, full.data(), nullptr);
  memset(full.data(), 0, 8);
  for (uint64_t version : {2u, 1u}) {
    uint64_t fixed = bp_blob_header_fixed_size(version);
    // Both images are cut from the same bytes, so only their length and digest differ. For version
    // 1 this is 41 fixed + 16 tag bytes, 57 in all, with the digest at offset 57 and an image of
    // 73 bytes.
    std::vector<uint8_t> image(full.begin(), full.begin() + fixed);
    image.insert(image.end(), h.h->tag, h.h->tag + width);
    // The room for the digest must be added before the call below takes pointers into the vector,
    // since resizing may move its storage.
    image.resize(image.size() + 16);
    sf_md5_buffer(image.data(), fixed + width, image.data() + fixed + width);
    const uint8_t *cursor = image.data();
    header_ptr back;
    ASSERT_EQ(bp_blob_header_unserialise_width(width, &cursor, image.size(), 0, &back.h), nullptr);
    EXPECT_EQ(back.h->version, version);
    EXPECT_EQ(back.h->sequence_number, version == 2 ? h.h->sequence_number : 0u);
    EXPECT_EQ(memcmp(back.h->tag, h.h->tag, width), 0);
  }
}

// Damage and hostile bytes: codes, never an assertion, never a read past
// the buffer (ASan), and nothing made.
TEST(BpBlobHeader, DamagedAndHostileHeadersAreErrorCodes) {
  std::mt19937_64 rng(11);
  const uint64_t width = 20;
  header_ptr h;
  h.h = random_header(rng, 3, width);
  std::vector<uint8_t> good(bp_blob_header_get_serialised_size(h.h));
  bp_blob_header_serialise(h.h, true, good.data(), nullptr);
  // Takes its argument by value, so the damaged original stays as it was. The new digest covers
  // 104 + 20 = 124 bytes and lets the damage get past the digest check, so that the checks on the
  // fields themselves are reached.
  auto redigest = [&](std::vector<uint8_t> b) {
    sf_md5_buffer(b.data(), 104 + width, b.data() + 104 + width);
    return b;
  };
  std::vector<uint8_t> no_blocklet_refs = good;
  // Bytes 48 to 51 hold the blocklet reference count.
  memset(no_blocklet_refs.data() + 48, 0, 4);
  std::vector<uint8_t> version4 = good;
  version4[7] = 4;
  std::vector<uint8_t> garbage = good;
  garbage[0] = 0x12;
  std::vector<uint8_t> too_many_clusters = good;
  // Bytes 28 to 31 hold the number of unique clusters, here raised above the permitted maximum.
  memset(too_many_clusters.data() + 28, 0xFF, 4);
  std::vector<uint8_t> flipped = good;
  // Left without a new digest on purpose: a single changed bit has to be caught by the digest
  // alone.
  flipped[50] ^= 1;
  struct kase {
    const char *what;
    std::vector<uint8_t> bytes;
    int32_t code;
  } cases[] = {
      {"flipped field", flipped, -1},
      {"flipped digest", std::vector<uint8_t>(good.begin(), good.end() - 1), -1},
      {"magic with version 4", redigest(version4), -1},
      {"unknown magic", redigest(garbage), -1},
      {"BLOB references without blocklet references", redigest(no_blocklet_refs), 6},
      {"too many unique clusters", redigest(too_many_clusters), 6},
      {"empty", {}, -1},
  };
  for (const kase &c : cases) {
    std::vector<uint8_t> b = c.bytes;
    const uint8_t *cursor = b.data();
    header_ptr out;
    // The codes separate two kinds of refusal: -1 when the bytes are not recognised as a header at
    // all, 6 when the version and digest fit but a field holds a forbidden value.
    EXPECT_EQ(code_of(bp_blob_header_unserialise_width(width, &cursor, b.size(), 0, &out.h)), c.code) << c.what;
    EXPECT_EQ(out.h, nullptr) << c.what;
    // A failed read must leave the cursor where it was, so a caller can try something else at the
    // same position.
    EXPECT_EQ(cursor, b.data()) << c.what;
  }
  // Every truncation of a good header.
  for (size_t n = 0; n < good.size(); n++) {
    std::vector<uint8_t> b(good.begin(), good.begin() + n);
    const uint8_t *cursor = b.data();
    header_ptr out;
    EXPECT_EQ(code_of(bp_blob_header_unserialise_width(width, &cursor, b.size(), 0, &out.h)), -1) << n;
  }
  // Short blocks: unknown versions, garbage and blocks too short for their
  // version are 6, as is a tag block shorter than the tag.
  const uint8_t *tag = good.data() + 104;
  // These blocks go to the short reader, which checks no digest, so the altered bytes need no new
  // one.
  struct block_case {
    const char *what;
    std::vector<uint8_t> block;
    uint64_t tag_length;
  } blocks[] = {
      {"version 0 under the magic", [&] { auto b = good; b[7] = 0; return std::vector<uint8_t>(b.begin(), b.begin() + 104); }(), width},
      {"version 9 under the magic", [&] { auto b = good; b[7] = 9; return std::vector<uint8_t>(b.begin(), b.begin() + 104); }(), width},
      {"garbage", std::vector<uint8_t>(garbage.begin(), garbage.begin() + 104), width},
      {"v3 block of 103 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 103), width},
      {"v3 block of 7 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7), width},
      {"short tag", std::vector<uint8_t>(good.begin(), good.begin() + 104), width - 1},
      {"BLOB references without blocklet references",
       std::vector<uint8_t>(no_blocklet_refs.begin(), no_blocklet_refs.begin() + 104), width},
  };
  for (const block_case &c : blocks) {
    header_ptr out;
    EXPECT_EQ(code_of(bp_blob_header_parse_width(width, c.block.data(), c.block.size(), tag, c.tag_length, 0, &out.h)), 6)
        << c.what;
    EXPECT_EQ(out.h, nullptr) << c.what;
  }
  std::vector<uint8_t> wider(200);
  // Only the first three cases are used: two bad versions and the unknown magic. The bound relies
  // on their position, so new cases belong after them in the table.
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(code_of(bp_blob_header_reserialise(blocks[i].block.data(), blocks[i].block.size(), wider.data(),
                                                 wider.size(), nullptr)),
              6)
        << blocks[i].what;
  }
}

// Nothing is compared here; the fuzz entry point is run on many inputs, and a crash or a failed
// check inside it is what would show a problem. The fixed seed makes a failing input reproducible.
TEST(BpBlobHeader, RandomAndMutatedBytesThroughEveryReader) {
  std::mt19937_64 rng(1062);
  std::vector<std::vector<uint8_t>> seeds;
  for (uint64_t version = 1; version <= 3; version++) {
    header_ptr h;
    h.h = random_header(rng, version, 16);
    std::vector<uint8_t> full(1 + bp_blob_header_get_serialised_size(h.h));
    // Each seed is one byte holding 16, the tag width its header was made with, followed by the
    // whole serialised header.
    full[0] = 16;
    bp_blob_header_serialise(h.h, true, full.data() + 1, nullptr);
    seeds.push_back(full);
  }
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> b;
    // A quarter of the inputs are random bytes, 0 to 199 of them. The others start from a valid
    // seed, so they get deeper into the readers than random bytes are likely to.
    if (i % 4 == 0) {
      b.resize(rng() % 200);
      for (uint8_t &x : b) x = static_cast<uint8_t>(rng());
    } else {
      b = seeds[i % 3];
      // Flips zero to three bits. This has to come before the truncation below, which can leave
      // the vector empty and make the modulus by its size a division by zero.
      for (int k = rng() % 4; k > 0; k--) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
    }
    fuzz_blob_header(b.data(), b.size());
  }
  for (const auto &s : seeds) fuzz_blob_header(s.data(), s.size());
}

// Four calls trace the accounting. The first ends at 120 and adds 120 - 100 = 20 to the length
// difference. The meta-data one raises only the counts. The third ends at 120 + 80 = 200, the
// BLOB's length. The last ends at 20, inside the BLOB, so the length stays 200, but it starts
// before the previous end and is counted as non-linear.
TEST(BpBlobHeader, NotingBlockletsAccountsLengthAndOrder) {
  header_ptr h;
  h.h = bp_blob_header_create_width(16);
  bp_blob_header_note_blocklet(h.h, 0, 0, 100, 120);
  bp_blob_header_note_blocklet(h.h, 120, BP_BLOB_ENTRY_METADATA, 50, 0);  // meta-data: no bytes
  bp_blob_header_note_blocklet(h.h, 120, 0, 80, 80);
  EXPECT_FALSE(bp_blob_header_has_flag(h.h, BP_BLOB_FLAG_NON_LINEAR));
  bp_blob_header_note_blocklet(h.h, 10, 0, 10, 10);  // out of order, inside the BLOB
  EXPECT_EQ(h.h->blocklet_count, 4u);
  EXPECT_EQ(h.h->metadata_count, 1u);
  EXPECT_EQ(h.h->length, 200u);
  EXPECT_EQ(h.h->length_difference, 20u);
  EXPECT_EQ(h.h->non_linear_count, 1u);
  EXPECT_TRUE(bp_blob_header_has_flag(h.h, BP_BLOB_FLAG_NON_LINEAR));
  EXPECT_TRUE(bp_blob_header_is_modified(h.h));
  // Noting blocklets changes more than the reference counts, so the narrower indicator must be
  // off.
  EXPECT_FALSE(bp_blob_header_references_only_modified(h.h));
}

// One header is carried through all the steps, so each block depends on the state the previous one
// left. The change indicators are cleared where a fresh start is needed.
TEST(BpBlobHeader, FlagsChangeIndicatorsAndComparison) {
  bp_captured_log log;
  header_ptr h;
  h.h = bp_blob_header_create_width(4);
  const uint8_t tag[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  bp_blob_header_set_tag(h.h, tag);
  // Setting the tag would otherwise count as a change and hide the references-only case.
  bp_blob_header_clear_modified(h.h);
  // References alone.
  bp_blob_header_set_reference_counts(h.h, 3, 1);
  EXPECT_TRUE(bp_blob_header_references_only_modified(h.h));
  // A changed blocklet reference count is a full modification, whereas the BLOB count alone,
  // changed above, is not.
  bp_blob_header_set_reference_counts(h.h, 3, 2);
  EXPECT_FALSE(bp_blob_header_references_only_modified(h.h));
  bp_blob_header_clear_modified(h.h);
  // Clearing "Possibly Corrupt" logs only when it was set.
  bp_blob_header_set_flag(log.log(), h.h, BP_BLOB_FLAG_POSSIBLY_CORRUPT, false);
  EXPECT_FALSE(log.has("has been repaired"));
  // Clearing a flag that was not set still marks the header modified, although nothing is logged.
  EXPECT_TRUE(bp_blob_header_is_modified(h.h));
  bp_blob_header_set_flag(log.log(), h.h, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  bp_blob_header_set_flag(log.log(), h.h, BP_BLOB_FLAG_POSSIBLY_CORRUPT, false);
  // The count of one covers both clearing calls. The message gives the tag in uppercase hex.
  EXPECT_EQ(log.count("BLOB DEADBEEF has been repaired."), 1u) << log.text();
  header_ptr same;
  same.h = bp_blob_header_duplicate(h.h);
  EXPECT_TRUE(bp_blob_header_same_content(h.h, same.h));
  bp_blob_header_set_cluster_statistics(same.h, 2, 5, 9);
  EXPECT_TRUE(bp_blob_header_same_content(h.h, same.h));  // zeros match anything
  // Against 2, 5, 9 the lowest cluster 0 matches anything and 9 equals 9, so the difference comes
  // from 3 unique clusters against 2. The next call makes that number equal and lets only the
  // lowest cluster, 6 against 5, differ.
  bp_blob_header_set_cluster_statistics(h.h, 3, 0, 9);
  EXPECT_FALSE(bp_blob_header_same_content(h.h, same.h));
  bp_blob_header_set_cluster_statistics(h.h, 2, 6, 9);
  EXPECT_FALSE(bp_blob_header_same_content(h.h, same.h));
  // "Cancelled" and "Partial" zero the tag.
  for (uint32_t bit : {BP_BLOB_FLAG_CANCELLED, BP_BLOB_FLAG_PARTIAL}) {
    // The tag is set again on each pass because the flag set in the previous pass zeroed it.
    bp_blob_header_set_tag(h.h, tag);
    bp_blob_header_set_flag(nullptr, h.h, bit, true);
    EXPECT_EQ(memcmp(h.h->tag, "\0\0\0\0", 4), 0);
    EXPECT_TRUE(bp_blob_header_has_flag(h.h, bit));
    bp_blob_header_set_flag(nullptr, h.h, bit, false);
    EXPECT_FALSE(bp_blob_header_has_flag(h.h, bit));
  }
  // Names are joined with "|" from the lowest bit to the highest, and a value without flags has a
  // name of its own rather than an empty text.
  struct {
    uint32_t flags;
    const char *text;
  } texts[] = {{0, "Normal"},
               {1, "Possibly Corrupt"},
               {4 | 16 | 1024, "Partial|Full hash|References required"},
               {128 | 256 | 512, "Support non-linear|Non-linear|New stats"}};
  for (const auto &t : texts) {
    rope_t *rope = rope_create_str("");
    bp_blob_flags_to_text(t.flags, rope);
    EXPECT_EQ(bp_take_text(rope), t.text);
  }
}

}  // namespace
