// Cluster header images and bodies: an independent Python reader
// (cluster_image_check.py: struct, hashlib, zlib, bz2 and its own LZJB
// decoder) decodes what the cluster wrote and agrees on every field and
// element; an image loads back into the same cluster; images whose records
// no writer makes, resealed with good digests, are code 6 and never an
// assertion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vuridodid/engine/cluster/cluster_test_util.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "lib_quillon_c/store/rs_quarantine.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster_body.h"

namespace {

// Writes filled clusters out as header images and bodies and checks them from two sides: against
// the text an outside reader prints, and by loading them into another cluster. filled_cluster()
// makes the input, image_of() serialises its header, and expected_dump() gives the text that both
// the reader's output and a reloaded cluster are held against. The last tests edit image bytes in
// place, call reseal() so that the digests match again, and only then load, so that the checks on
// the contents decide and not the digests. This initialiser starts the library before a test runs.
const bool kStarted = bp_test_start_library();

std::string hex(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first and the digits are upper case, as the reader prints them: 0xDE
    // gives 13 and 14, hence "DE".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::vector<uint8_t> image_of(bp_cluster_t *c) {
  // The size comes from the settings and states, not from the number of blocklets, so the image
  // has a zero-filled rest behind the records.
  std::vector<uint8_t> image(bp_cluster_header_image_size(c->settings, c->states), 0);
  // The summary begins after the prefix. The check and load calls below get a pointer to this same
  // place and a length reduced by the prefix.
  bp_cluster_write_header_summary(c, image.data() + BP_CLUSTER_IMAGE_PREFIX);
  return image;
}

// What the reader must print for this cluster, from the cluster's own
// accessors (not its image).
std::string expected_dump(const bp_cluster_t *c, bool with_body) {
  char line[512];
  std::string out;
  const bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(c);
  snprintf(line, sizeof line, "size S=%llu cap=%u R=%u\n",
           static_cast<unsigned long long>(bp_cluster_header_image_size(c->settings, c->states)),
           bp_cluster_blocklets_get_capacity(t), t->record_size);
  out += line;
  snprintf(line, sizeof line,
           "summary number=%u count=%u tag=%u compacted=%u generation=%llu length=%llu\n",
           bp_cluster_get_number(c), bp_cluster_get_blocklet_count(c), bp_cluster_get_integrity_tag(c),
           bp_cluster_get_compacted_count(c),
           static_cast<unsigned long long>(bp_cluster_get_generation(c)),
           static_cast<unsigned long long>(bp_cluster_get_body_length(c)));
  out += line;
  // Fixed text: the reader recomputes the three digests, and one that disagrees makes the
  // comparison fail.
  out += "digests summary=ok reference=ok main=ok\n";
  for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); ++i) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_blocklet_info(c, i, &info);
    const std::string h = hex(bp_blocklet_hash_bytes(&info.hash), 16);
    snprintf(line, sizeof line, "record %u ref=%u offset=%u element=%u data=%u input=%u flags=%x hash=%s\n",
             i, info.reference_count, info.offset, info.element_length, info.data_length,
             info.input_length, info.flags, h.c_str());
    out += line;
    if (!with_body) continue;
    // The empty element is tested first, since it alone decides that there is nothing to
    // decompress or hash.
    const char *kind = info.element_length == 0 ? "placeholder"
                       : (info.flags & BP_CLUSTER_BLOCKLET_COMPRESSED) ? "compressed" : "plain";
    // The hash expected for an element is the one in its record, so the reader only agrees if the
    // bytes it took from the body, decompressed where needed, really hash to it. A placeholder has
    // no bytes and gets a dash.
    snprintf(line, sizeof line, "element %u kind=%s md5=%s\n", i, kind,
             info.element_length == 0 ? "-" : h.c_str());
    out += line;
  }
  // Compacted records have no element left in the body, so neither a count nor an offset is listed
  // for them.
  for (uint32_t k = 0; k < bp_cluster_get_compacted_count(c); ++k) {
    bp_cluster_blocklet_info_t info;
    bp_cluster_get_compacted_info(c, k, &info);
    snprintf(line, sizeof line, "compacted %u data=%u input=%u flags=%x hash=%s\n", k,
             info.data_length, info.input_length, info.flags,
             hex(bp_blocklet_hash_bytes(&info.hash), 16).c_str());
    out += line;
  }
  return out;
}

std::vector<std::string> reader_arguments(const cluster_world &w) {
  // Values are read from the world at the time of the call, so a setting changed by a test reaches
  // the reader as well.
  auto s = [&](uint32_t id) { return std::to_string(bp_settings_get(w.settings, id)); };
  return {"--max", s(BP_SETTING_MAXIMUM_BLOCKLET_LENGTH), "--mean",
          s(BP_SETTING_MEAN_BLOCKLET_LENGTH), "--body-size", s(BP_SETTING_CLUSTER_BODY_SIZE),
          "--compression", s(BP_SETTING_COMPRESSION_FUNCTION), "--round",
          s(BP_SETTING_CLUSTER_HEADER_ROUND_UP_SIZE), "--hash-width", "16"};
}

void write_file(const std::string &path, const uint8_t *bytes, size_t n) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes, 1, n, f), n);
  fclose(f);
}

// A cluster of the tar's blocklets with unreferenced ones compacted away,
// a placeholder, a generation and an integrity tag.
bp_cluster_t *filled_cluster(cluster_world &w, uint64_t tar_bytes) {
  // A fixed seed keeps the reference counts and flags repeatable from run to run.
  std::mt19937_64 rng(69);
  bp_cluster_t *c = bp_cluster_init(4242, true, w.settings, w.states);
  for (const cluster_test_blocklet &b : cluster_test_cut(w.settings, cluster_test_usr_tar(tar_bytes))) {
    // Gives 0 to 3, so about one blocklet in four is unreferenced and leaves the compaction below
    // something to remove.
    const uint32_t refs = static_cast<uint32_t>(rng() % 4);
    // The input length is made up to 99 bytes longer than the data length, so that a reader or
    // writer mixing up the two fields is caught. The loop ends at the first blocklet the cluster
    // does not take.
    if (!bp_cluster_add_blocklet(c, nullptr, nullptr, b.data.data(), b.data.size(),
                                 b.data.size() + rng() % 100, &b.hash,
                                 rng() % 5 == 0 ? uint32_t{BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE} : 0u,
                                 refs, nullptr))
      break;
  }
  uint64_t reclaimed = 0;
  EXPECT_EQ(bp_cluster_compact(c, nullptr, &reclaimed, nullptr), nullptr);
  const uint8_t lost[16] = {0xDE, 0xAD, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  // A record for data that is missing: it has a hash and references but no element, and counts as
  // damaged.
  EXPECT_TRUE(bp_cluster_add_placeholder_hash(c, nullptr, 777, lost, true, 2));
  // The generation and the tag get values other than zero, so that a field left out of the image
  // would show.
  for (int k = 0; k < 3; ++k) bp_cluster_bump_generation(c);
  bp_cluster_set_integrity_tag(c, 0x5EED);
  // Done after the last add, so that no element follows the padding.
  bp_cluster_pad_body(c);
  return c;
}

class ClusterImageReader : public ::testing::TestWithParam<int64_t> {};

TEST_P(ClusterImageReader, AgreesOnEveryFieldAndElement) {
  if (!cluster_test_have_python()) GTEST_SKIP() << "no python3";
  cluster_world w;
  // Set before the cluster is filled, because the blocklets are compressed as they are added.
  w.set(BP_SETTING_COMPRESSION_FUNCTION, GetParam());
  bp_cluster_t *c = filled_cluster(w, 3 << 20);
  // Without compacted records the test would pass without ever reading that part of the image.
  ASSERT_GT(bp_cluster_get_compacted_count(c), 0u);
  const std::vector<uint8_t> image = image_of(c);
  const std::string image_path = cluster_test_scratch("image"), body_path = cluster_test_scratch("body");
  write_file(image_path, image.data(), image.size());
  write_file(body_path, bp_cluster_body_get_buffer(bp_cluster_get_body(c)), bp_cluster_get_body_length(c));
  std::vector<std::string> args = {image_path, body_path};
  for (const std::string &a : reader_arguments(w)) args.push_back(a);
  const std::string got = cluster_test_python(args);
  EXPECT_EQ(got, expected_dump(c, true));
  // The main digest sits in the image's last 16 bytes (table offset S - 184).
  const size_t s = image.size();
  // The digest covers everything between the digest of the reference counts and itself. With 100
  // blocklets it starts at 168 + 400 + 16 = 584 and runs to the last 16 bytes of the image, so the
  // compacted records and the unused rest are covered too.
  EXPECT_TRUE(sf_md5_check(image.data() + 168 + 4 * bp_cluster_get_blocklet_count(c) + 16,
                           s - 16 - (168 + 4 * bp_cluster_get_blocklet_count(c) + 16),
                           image.data() + s - 16));
  remove(image_path.c_str());
  remove(body_path.c_str());
  bp_cluster_destroy(c);
}

// With 0 the elements are stored plain; the others make the reader decompress.
INSTANTIATE_TEST_SUITE_P(Compression, ClusterImageReader,
                         ::testing::Values(int64_t{7}, int64_t{0}, int64_t{2}, int64_t{3}));

TEST(ClusterImage, LoadsBackIntoTheSameCluster) {
  cluster_world w;
  bp_cluster_t *c = filled_cluster(w, 2 << 20);
  const std::vector<uint8_t> image = image_of(c);
  const uint8_t *summary = image.data() + BP_CLUSTER_IMAGE_PREFIX;
  // Starts as a text and not as null, so that the null expected below proves that the check set
  // it.
  const char *failing = "unset";
  EXPECT_EQ(bp_cluster_check_header_summary(w.settings, w.states, nullptr, summary,
                                            image.size() - BP_CLUSTER_IMAGE_PREFIX, &failing),
            4242u);
  EXPECT_EQ(failing, nullptr);
  // Made with another number, 1, so that the 4242 in its dump can only come from the image.
  bp_cluster_t *back = bp_cluster_init(1, false, w.settings, w.states);
  ASSERT_EQ(bp_cluster_load_header(back, summary, image.size() - BP_CLUSTER_IMAGE_PREFIX), nullptr);
  EXPECT_EQ(expected_dump(back, false), expected_dump(c, false));
  // Loading fills in the cluster without counting as a change, or it would be written back for
  // nothing.
  EXPECT_FALSE(bp_cluster_is_modified(back));
  EXPECT_EQ(bp_cluster_get_stored_length(back), bp_cluster_get_body_length(c));
  bp_cluster_body_t *body = nullptr;
  ASSERT_EQ(bp_cluster_body_clone(bp_cluster_get_body(c), nullptr, "test", &body), nullptr);
  // The length in use is set on the clone before it is attached, so that the body agrees with the
  // length the header has loaded.
  bp_cluster_body_set_length(body, bp_cluster_get_body_length(c));
  ASSERT_EQ(bp_cluster_attach_body(back, nullptr, body, false), nullptr);
  error_stack_t *e = bp_cluster_verify_simple(back, nullptr, nullptr, true);
  // The placeholder is damage the verify reports; everything else checks.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
  es_free(e);
  // Verified means that the check ran to its end, not that it found no damage: the placeholder's
  // error and this mark go together, and no record is dropped.
  EXPECT_TRUE(bp_cluster_is_verified(back));
  EXPECT_EQ(bp_cluster_get_damaged_count(back), 1u);
  EXPECT_EQ(bp_cluster_get_blocklet_count(back), bp_cluster_get_blocklet_count(c));
  bp_cluster_destroy(back);
  bp_cluster_destroy(c);
}

TEST(ClusterImage, QuarantineKeepsAnImageAndPaddedBodyTheReaderTakes) {
  if (!cluster_test_have_python()) GTEST_SKIP() << "no python3";
  cluster_world w;
  bp_cluster_t *c = filled_cluster(w, 1 << 20);
  bp_scratch_dir dir;
  quarantine_t *q = nullptr;
  ASSERT_EQ(rs_quarantine_manager_create(nullptr, dir.path().c_str(), 1ull << 30, &q), nullptr);
  quarantine_event_t *event = nullptr;
  ASSERT_EQ(rs_quarantine_open(q, nullptr, "test", &event), nullptr);
  ASSERT_EQ(bp_cluster_quarantine(c, event, nullptr, "Damaged"), nullptr);
  // Copied while the event is open, since the path is still needed after the close. It ends in a
  // separator, as the file names are simply appended.
  const std::string where = event->directory;
  uint64_t bytes = 0;
  ASSERT_EQ(rs_quarantine_close(event, nullptr, &bytes), nullptr);
  // The header image is the first attachment and the body the second, which is also the order the
  // reader takes them in.
  std::vector<std::string> args = {where + "00-attach.dat", where + "01-attach.dat"};
  for (const std::string &a : reader_arguments(w)) args.push_back(a);
  EXPECT_EQ(cluster_test_python(args), expected_dump(c, true));
  EXPECT_NE(bp_read_bytes(where + "00-attach.txt").size(), 0u);
  // Past the quota: the attach fails, named.
  rs_quarantine_manager_destroy(q);
  // 1000 bytes are too few even for the header image, so the error names the header and not the
  // body.
  ASSERT_EQ(rs_quarantine_manager_create(nullptr, dir.path().c_str(), 1000, &q), nullptr);
  ASSERT_EQ(rs_quarantine_open(q, nullptr, "small", &event), nullptr);
  error_stack_t *e = bp_cluster_quarantine(c, event, nullptr, "Damaged");
  ASSERT_NE(e, nullptr);
  EXPECT_NE(std::string(es_text(e, ES_LAYOUT_LINE))
                .find("Error attaching Damaged cluster header 4242 to quarantine event."),
            std::string::npos);
  es_free(e);
  // The outcome of this close is not part of the test; an error it returns is only released.
  es_free(rs_quarantine_close(event, nullptr, &bytes));
  rs_quarantine_manager_destroy(q);
  bp_cluster_destroy(c);
}

// Reseals an image after a change: both table digests and the summary's.
void reseal(std::vector<uint8_t> &image) {
  uint8_t *s = image.data() + BP_CLUSTER_IMAGE_PREFIX;
  uint8_t *t = s + BP_CLUSTER_SUMMARY_SIZE;
  // Read from the image as it now stands, so a count that a mutation changed also moves the place
  // where the digests go. It is held in 64 bits so that 4 * n cannot wrap.
  const uint64_t n = en_load_le32(s + 4);
  const uint64_t table = image.size() - BP_CLUSTER_TABLE_AT;
  // With a count of 0xFFFFFFF0 the table digests would lie gigabytes past the end of the buffer.
  // They are left alone then, and only the summary is sealed again.
  if (4 * n + 32 <= table) {
    sf_md5_buffer(t, 4 * n, t + 4 * n);
    // The first 4 * n bytes are the reference counts, followed by their own digest; the records
    // start 16 bytes later, and the last 16 bytes of the table hold the digest of all that lies
    // between.
    sf_md5_buffer(t + 4 * n + 16, table - 16 - (4 * n + 16), t + table - 16);
  }
  // The summary's digest lies right behind the 88 bytes it covers, so a changed count or length is
  // covered as well.
  sf_md5_buffer(s, 88, s + 88);
}

TEST(ClusterImage, SummaryLengthZeroIsTheDataEndRoundedUp) {
  cluster_world w;
  w.set(BP_SETTING_COMPRESSION_FUNCTION, 0);
  bp_cluster_t *c = bp_cluster_init(5, true, w.settings, w.states);
  for (uint32_t data : {6u, 16u, 26u}) {
    // Each blocklet is filled with its own length as the byte value, so the three differ in
    // content and hash.
    std::vector<uint8_t> bytes(data, static_cast<uint8_t>(data));
    const bp_blocklet_hash_t h = cluster_test_md5(bytes.data(), bytes.size());
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, nullptr, bytes.data(), data, data, &h, 0, 1, nullptr));
  }
  std::vector<uint8_t> image = image_of(c);
  // Bytes 24 to 27 of the summary hold the body length in use. Zero is no error but asks the
  // loader to work it out from the records; the reseal is needed because the change broke the
  // summary's digest.
  en_store_le32(image.data() + BP_CLUSTER_IMAGE_PREFIX + 24, 0);
  reseal(image);
  bp_cluster_t *back = bp_cluster_init(1, false, w.settings, w.states);
  ASSERT_EQ(bp_cluster_load_header(back, image.data() + BP_CLUSTER_IMAGE_PREFIX,
                                   image.size() - BP_CLUSTER_IMAGE_PREFIX), nullptr);
  // The data comes to 6 + 16 + 26 = 48 bytes, so even with its length words it ends well inside
  // the first 512, and the end is rounded up to that.
  EXPECT_EQ(bp_cluster_get_body_length(back), 512u);
  bp_cluster_destroy(back);
  bp_cluster_destroy(c);
}

struct mutation {
  const char *what;
  // A plain function pointer, so the lambdas below cannot capture anything; n is the live count of
  // the unchanged image.
  void (*apply)(std::vector<uint8_t> &image, uint32_t n);
};

uint8_t *record(std::vector<uint8_t> &image, uint32_t n, uint32_t i) {
  // Records take 26 bytes each and follow the reference counts and their digest. Within one, the
  // element length is at 0, the data length at 2, flag bytes at 6 and 7, and the hash from 10 to
  // the end. Compacted records continue the numbering after the n live ones.
  return image.data() + BP_CLUSTER_TABLE_AT + 4 * n + 16 + 26 * i;
}

TEST(ClusterImage, RecordsNoWriterMakesAreCorruptNotAssertions) {
  cluster_world w;
  w.set(BP_SETTING_COMPRESSION_FUNCTION, 0);  // plain elements to break
  bp_cluster_t *c = filled_cluster(w, 1 << 20);
  const uint32_t n = bp_cluster_get_blocklet_count(c);
  ASSERT_GT(n, 10u);
  ASSERT_GT(bp_cluster_get_compacted_count(c), 0u);
  uint32_t plain = 0;  // an uncompressed, non-placeholder record
  // Ends because the cluster holds more than ten records and the only damaged one is the
  // placeholder, with compression switched off.
  while (bp_cluster_blocklets_has_flag(bp_cluster_get_blocklets(c), plain,
                                       BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_DAMAGED))
    plain++;
  // Static, so that the lambdas can use it without a capture.
  static uint32_t plain_index;
  plain_index = plain;
  const std::vector<uint8_t> good = image_of(c);
  const mutation rows[] = {
      {"data past the maximum", [](std::vector<uint8_t> &im, uint32_t k) { en_store_le16(record(im, k, 0) + 2, 32769); }},
      {"element length off by one", [](std::vector<uint8_t> &im, uint32_t k) {
         uint8_t *r = record(im, k, plain_index);
         // A plain record's element length follows from its data length, so one byte more
         // contradicts it.
         en_store_le16(r, static_cast<uint16_t>(en_load_le16(r) + 1));
       }},
      {"live record compacted", [](std::vector<uint8_t> &im, uint32_t k) { record(im, k, 1)[7] |= 0x04; }},
      {"compressed and skipped", [](std::vector<uint8_t> &im, uint32_t k) {
         record(im, k, 2)[6] |= 0x20;
         record(im, k, 2)[7] |= 0x01;
       }},
      {"empty element, no placeholder", [](std::vector<uint8_t> &im, uint32_t k) {
         // Length zero is kept for placeholders, which are flagged as damaged; this record is not.
         en_store_le16(record(im, k, plain_index), 0);
       }},
      {"two records of one prefix", [](std::vector<uint8_t> &im, uint32_t k) {
         // Only 8 of the 16 hash bytes are copied, so the full hashes still differ. Sharing the
         // prefix is enough to be refused.
         memcpy(record(im, k, 3) + 10, record(im, k, 4) + 10, 8);
       }},
      {"length in use short of the elements", [](std::vector<uint8_t> &im, uint32_t) {
         en_store_le32(im.data() + BP_CLUSTER_IMAGE_PREFIX + 24, 100);
       }},
      {"length in use past the capacity", [](std::vector<uint8_t> &im, uint32_t) {
         en_store_le32(im.data() + BP_CLUSTER_IMAGE_PREFIX + 24, 0x7FFFFFFF);
       }},
      {"compacted record without its flags", [](std::vector<uint8_t> &im, uint32_t k) {
         const uint32_t t = en_load_le32(im.data() + BP_CLUSTER_IMAGE_PREFIX + 12);
         // The last compacted record: with 100 live and 5 compacted ones its index is 104.
         record(im, k, k + t - 1)[6] &= static_cast<uint8_t>(~0x02);
       }},
      {"more records than fit", [](std::vector<uint8_t> &im, uint32_t) {
         // Raises the compacted count and leaves the live count alone, so the table digests stay
         // in place and the load has to notice that the records do not fit.
         en_store_le32(im.data() + BP_CLUSTER_IMAGE_PREFIX + 12, 1070);
       }},
      {"a count past everything", [](std::vector<uint8_t> &im, uint32_t) {
         en_store_le32(im.data() + BP_CLUSTER_IMAGE_PREFIX + 4, 0xFFFFFFF0u);
       }},
  };
  // Stays in force for all the rows; the check near the end requires that not one assertion was
  // raised by them.
  core_capture capture;
  for (const mutation &m : rows) {
    SCOPED_TRACE(m.what);
    // Every row starts from the intact image, so mutations do not add up.
    std::vector<uint8_t> image = good;
    m.apply(image, n);
    reseal(image);
    bp_cluster_t *back = bp_cluster_init(1, false, w.settings, w.states);
    error_stack_t *e = bp_cluster_load_header(back, image.data() + BP_CLUSTER_IMAGE_PREFIX,
                                              image.size() - BP_CLUSTER_IMAGE_PREFIX);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), ES_CODE_CORRUPTION);
    es_free(e);
    // A refused image must leave nothing behind: no records taken over before the error was found,
    // and a cluster that does not claim to be complete.
    EXPECT_EQ(bp_cluster_get_blocklet_count(back), 0u);
    EXPECT_FALSE(bp_cluster_is_complete(back));
    bp_cluster_destroy(back);
  }
  // A short image fails its check before anything is read.
  const char *failing = nullptr;
  // On failure the call returns 0 in place of a cluster number and names the part that failed.
  EXPECT_EQ(bp_cluster_check_header_summary(w.settings, w.states, nullptr,
                                            good.data() + BP_CLUSTER_IMAGE_PREFIX, 1000, &failing),
            0u);
  EXPECT_STREQ(failing, "header summary");
  // front() is reached only when the list is not empty, because the message is built only on
  // failure.
  EXPECT_TRUE(capture.asserts().empty()) << capture.asserts().front();
  bp_cluster_destroy(c);
}

}  // namespace
