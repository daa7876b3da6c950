// The format filters judged one header at a time through their callbacks,
// against headers built from their layouts: each listed case, the reported
// lengths, boundaries and markers, and the instance state a filter carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_test_util.h"
#include "libfilter/bp_filter.h"

namespace {

using FilterCases = filter_framework;

// A filter instance and its callbacks.
class instance {
 public:
  // The registration's create writes its state through instance_, and later callbacks get that
  // pointer and the address of reserved_ back. What a filter remembers therefore lasts across
  // judge calls on one object, and a case that needs a fresh start builds another.
  explicit instance(uint32_t type) : r_(bp_filter_registration_by_type(type)) {
    EXPECT_NE(r_, nullptr);
    EXPECT_EQ(r_->create(log_.log(), nullptr, &reserved_, &instance_), 0u);
  }
  // A destructor's body runs before the members are destroyed, so log_ and reserved_ are still
  // alive while destroy uses them.
  ~instance() { r_->destroy(instance_, log_.log(), &reserved_); }
  // Judges data at offset; the state after the call.
  bp_filter_header_state_t judge(const std::string &data, int64_t offset = 0) {
    // A reset state for each call keeps one header's fields from passing as the answer to the
    // next. What the filter carries over lives in instance_ and reserved_.
    bp_filter_header_state_t s;
    bp_filter_header_state_reset(&s);
    // The 0 is the callback's own return value, apart from the verdict in s.status: a rejected or
    // short header must return 0 as well.
    EXPECT_EQ(
        r_->process_header(instance_, log_.log(), &s, &reserved_, offset,
                           reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size())),
        0u);
    return s;
  }
  // m is where the magic sits in data. The result is the magic's distance from the start of its
  // header, not a position in data, and -1 means no header fits: NETWORKER at 200 behind three
  // spaces gives 13, so the header starts at 187.
  int64_t magic_offset(const std::string &data, uint64_t m) {
    return r_->get_magic_offset(instance_, log_.log(), &reserved_, m,
                                reinterpret_cast<const uint8_t *>(data.data()), data.size());
  }
  uint32_t advance(uint32_t n) { return r_->advance_offsets(instance_, log_.log(), &reserved_, n); }
  const recording_log &log() const { return log_; }

 private:
  const bp_filter_registration_t *r_;
  recording_log log_;
  uint64_t reserved_ = 0;
  void *instance_ = nullptr;
};

// What a judgement should report; -1 for "none".
struct verdict {
  uint32_t status;
  uint32_t header_length = 0;
  int64_t next = 0;       // relative to the offset
  // Zero cannot stand for "none" here, because a boundary may lie right at the judged offset, as
  // in the HPDP class 7 record.
  int64_t boundary = -1;  // relative to the offset, -1 none
  uint32_t marker = BP_FILTER_MARKER_NONE;
  int64_t marker_at = 0;  // relative to the offset
  uint32_t marker_length = 0;
};

// Short names keep each table row on a line. A row that is just {NOT} or {MORE} leaves the other
// fields at their defaults, and expect does not compare them.
const uint32_t NONE = BP_FILTER_MARKER_NONE, PAD = BP_FILTER_MARKER_PADDING,
               META = BP_FILTER_MARKER_META_DATA, H = BP_FILTER_HEADER, NOT = BP_FILTER_NOT_HEADER,
               MORE = BP_FILTER_NEED_MORE_DATA, SKIP = BP_FILTER_SKIP;

// Adds offset to the relative positions of v before comparing, so one verdict serves at any stream
// offset. The ASSERT leaves this function alone, and the calling test goes on with its next case.
void expect(const bp_filter_header_state_t &s, const verdict &v, int64_t offset,
            const std::string &what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(s.status, v.status);
  // Lengths, boundary and marker are compared for a header or a skip; with the other two statuses
  // the judgement ends here.
  if (v.status != BP_FILTER_HEADER && v.status != BP_FILTER_SKIP) return;
  EXPECT_EQ(s.header_length, v.header_length);
  EXPECT_EQ(s.next_header_offset, offset + v.next);
  EXPECT_EQ(s.boundary_present, v.boundary >= 0);
  if (v.boundary >= 0) {
    EXPECT_EQ(s.boundary_offset, offset + v.boundary);
  }
  EXPECT_EQ(s.marker_type, v.marker);
  if (v.marker != BP_FILTER_MARKER_NONE) {
    EXPECT_EQ(s.marker_offset, offset + v.marker_at);
    EXPECT_EQ(s.marker_length, v.marker_length);
  }
}

TEST_F(FilterCases, Tar) {
  std::string seven = tar_header("s", 5);
  // Checksum as seven digits and a NUL: byte 154 is a digit.
  {
    // The sum is taken with the eight checksum bytes at 148 read as spaces, so they are blanked in
    // a copy first. Seven digits and a NUL then fill the field to its last byte, 155.
    unsigned sum = 0;
    std::string h = seven;
    h.replace(148, 8, "        ");
    // Unsigned, so that a byte above 127 would add its value instead of subtracting from the sum.
    for (unsigned char c : h) sum += c;
    char f[16];
    snprintf(f, sizeof f, "%07o", sum);
    seven.replace(148, 8, std::string(f, 7) + '\0');
  }
  std::string no_magic = tar_header("m", 1);
  no_magic.replace(257, 5, "ustaR");
  // With the sum made right again, the changed magic is the one thing left to reject. bad_sum
  // below is the reverse: good magic, and a sum left wrong on purpose.
  tar_fix_checksum(&no_magic);
  std::string bad_sum = tar_header("c", 1);
  bad_sum[148 + 5] ^= 1;
  std::string spaces = tar_header("sp", 0);
  spaces.replace(124, 11, "          0");  // leading spaces
  tar_fix_checksum(&spaces);
  struct row {
    const char *what;
    std::string data;
    verdict v;
  };
  // For 1 byte of contents the file ends at 512 + 1 = 513, and 511 bytes of padding lead to the
  // next header at 1024. A pax header takes its contents into the metadata, 512 + 100 = 612 with
  // 412 of padding, while the GNU long name stays data: the header is 512 and the boundary 712.
  const row rows[] = {
      {"0 bytes", tar_header("a", 0), {H, 512, 512, 512, NONE, 0, 0}},
      {"1 byte", tar_header("a", 1), {H, 512, 1024, 513, PAD, 513, 511}},
      {"512 bytes", tar_header("a", 512), {H, 512, 1024, 1024, NONE, 0, 0}},
      {"pax 100", tar_header("x", 100, 'x'), {H, 612, 1024, 612, PAD, 612, 412}},
      {"global pax", tar_header("g", 3, 'g'), {H, 515, 1024, 515, PAD, 515, 509}},
      {"GNU long name is data", tar_header("L", 200, 'L'), {H, 512, 1024, 712, PAD, 712, 312}},
      {"checksum of seven digits", seven, {H, 512, 1024, 517, PAD, 517, 507}},
      {"leading spaces", spaces, {H, 512, 512, 512, NONE, 0, 0}},
      {"no ustar", no_magic, {NOT}},
      {"wrong checksum", bad_sum, {NOT}},
      {"short", tar_header("a", 0).substr(0, 511), {MORE}},
  };
  instance f(BP_FILTER_TYPE_TAR);
  // Judging at 1000 rather than 0 shows that the filter reports stream offsets: positions counted
  // from the buffer's start would fail.
  for (const row &r : rows) expect(f.judge(r.data, 1000), r.v, 1000, r.what);
  std::string huge_size = tar_header("h", 0);
  // The eleventh character of the size field is no octal digit. The checksum is recomputed so that
  // it cannot be the reason for the rejection.
  huge_size.replace(124, 11, "7777777777x");
  tar_fix_checksum(&huge_size);
  expect(f.judge(huge_size), {NOT}, 0, "size not octal");
  EXPECT_EQ(f.magic_offset(tar_header("a", 0), 257), 257);
}

// The fixed part is 6 bytes of magic and 13 fields of 8 digits, 110 bytes in all, which puts the
// size at 54, namesize at 94 and check at 102. A name_size of -1 writes the true length with its
// NUL; another value makes the field disagree with the name.
std::string newc(const std::string &name, uint32_t size, const char *check = "00000000",
                 int64_t name_size = -1) {
  char fields[120];
  snprintf(fields, sizeof fields, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%s", 1u,
           0100644u, 0u, 0u, 1u, 0u, size, 0u, 0u, 0u, 0u,
           unsigned(name_size >= 0 ? name_size : int64_t(name.size()) + 1), check);
  std::string h(fields, 110);
  h += name;
  h += '\0';
  // Header and name are filled to a multiple of 4; the outer % 4 adds nothing when they already
  // are one. The contents after them are not padded, so the filter has to work out that padding
  // from the size field.
  h.append((4 - h.size() % 4) % 4, '\0');
  return h + std::string(size, 'd');
}

TEST_F(FilterCases, CpioNewc) {
  std::string early_nul = newc("abc", 5);
  // The name starts at 110, so this puts a NUL in place of its second letter, ahead of the end
  // that namesize gives.
  early_nul[111] = '\0';
  std::string lower_hex = newc("a", 0);
  lower_hex.replace(54, 8, "0000000f");
  std::string bad_hex = newc("a", 0);
  bad_hex.replace(54, 8, "0000000g");
  struct row {
    const char *what;
    std::string data;
    verdict v;
  };
  // "a" with its NUL ends at 112. Five bytes of contents put the boundary at 117, and 3 bytes of
  // padding reach 120. An empty file has no boundary, and a header whose name is cut off asks for
  // more data although its 110 fixed bytes are there.
  const row rows[] = {
      {"a with 5 bytes", newc("a", 5), {H, 112, 120, 117, PAD, 117, 3}},
      {"empty file", newc("dir", 0), {H, 116, 116, -1, NONE, 0, 0}},
      {"lower-case f reads 15", lower_hex, {H, 112, 128, 127, PAD, 127, 1}},
      {"namesize 0", newc("", 0, "00000000", 0), {NOT}},
      {"early NUL", early_nul, {NOT}},
      {"check not 0", newc("a", 1, "00000001"), {NOT}},
      {"bad hex", bad_hex, {NOT}},
      {"namesize over 1938", newc("a", 0, "00000000", 1939), {NOT}},
      {"name not all here", newc(std::string(300, 'n'), 0).substr(0, 200), {MORE}},
      {"short", newc("a", 0).substr(0, 109), {MORE}},
  };
  instance f(BP_FILTER_TYPE_CPIO_NEWC);
  for (const row &r : rows) expect(f.judge(r.data, 0), r.v, 0, r.what);
}

// The block's length is read from 40 or from 36 depending on kind, so a row can fill one and leave
// the other 0. A nonzero at56 marks a block that ends a file.
std::string commvault(uint32_t kind, uint32_t len40, uint32_t len36, uint32_t at56 = 0) {
  std::string h(96, '\0');
  h.replace(0, 8, std::string("TAGHD01\0", 8));
  put_be32(&h, 32, kind);
  put_be32(&h, 36, len36);
  put_be32(&h, 40, len40);
  put_be32(&h, 56, at56);
  return h;
}

TEST_F(FilterCases, CommVault) {
  std::string bad65 = commvault(2, 10, 0);
  // Byte 66 belongs to none of the fields that commvault() fills, so the rest of the header stays
  // valid.
  bad65[66] = 1;
  struct row {
    const char *what;
    std::string data;
    verdict v;
    const char *logged;
  };
  // Kind 2 counts the 96 bytes as metadata and the 1000 after them as data. Kinds 5 and 128 take
  // the payload into the metadata too: 96 + 300 = 396 and 96 + 10 = 106.
  const row rows[] = {
      {"data block", commvault(2, 1000, 0), {H, 96, 1096, -1, NONE, 0, 0}, nullptr},
      {"data block ending a file",
       commvault(2, 1000, 0, 1),
       {H, 96, 1096, 1096, NONE, 0, 0},
       nullptr},
      {"length from 36", commvault(5, 0, 300), {H, 396, 396, -1, NONE, 0, 0}, nullptr},
      {"kind 128", commvault(128, 10, 0), {H, 106, 106, 106, NONE, 0, 0}, nullptr},
      {"too long", commvault(2, 65537, 0), {NOT}, "Filter encountered unexpected CommVault header"},
      {"byte 66 set", bad65, {NOT}, "Encountered unexpected CommVault header format."},
      {"short", commvault(2, 1, 0).substr(0, 95), {MORE}, nullptr},
  };
  for (const row &r : rows) {
    // A new instance for each row also means a new log, so a message from an earlier row cannot
    // satisfy this one.
    instance f(BP_FILTER_TYPE_COMMVAULT);
    expect(f.judge(r.data, 7), r.v, 7, r.what);
    if (r.logged) {
      EXPECT_TRUE(f.log().logged(r.logged)) << r.what;
    }
  }
}

std::string luminex(uint32_t prev, uint32_t next) {
  return "1XENIMUL" + be32(prev) + "LUMINEX1" + be32(next);
}

TEST_F(FilterCases, Luminex) {
  // The order of the calls matters: each header's prev is held against the next that the header
  // before it announced. The first may carry any prev, since nothing has been announced yet.
  instance f(BP_FILTER_TYPE_LUMINEX);
  EXPECT_EQ(f.magic_offset(luminex(0, 0), 12), 12);
  expect(f.judge(luminex(0x40000, 100)), {H, 24, 124, -1, NONE, 0, 0}, 0, "first, any prev");
  expect(f.judge(luminex(99, 50)), {NOT}, 0, "prev not the announced length");
  EXPECT_TRUE(f.log().logged("Filter encountered unexpected Luminex header format."));
  expect(f.judge(luminex(100, 50)), {H, 24, 74, -1, NONE, 0, 0}, 0, "prev as announced");
  // prev is the 50 announced by the header before, so the rejection comes from the length being
  // one over 0x40000.
  expect(f.judge(luminex(50, 0x40001)), {NOT}, 0, "next too long");
  expect(f.judge("1XENIMUX" + luminex(0, 0).substr(8)), {NOT}, 0, "wrong front");
  expect(f.judge(luminex(50, 1).substr(0, 23)), {MORE}, 0, "short");
  EXPECT_EQ(f.advance(100), 0u);
}

// Spaces move the magic but not the numeric fields, which stay at 120, 124, 156 and 160. This is
// why the filter must find the header's start from the magic before it can read them.
std::string networker_header(uint32_t spaces, uint32_t blk, uint32_t used, uint32_t records) {
  std::string h(164, '\0');
  h.replace(10, spaces, std::string(spaces, ' '));
  h.replace(10 + spaces, 9, "NETWORKER");
  put_be32(&h, 120, 6);
  put_be32(&h, 124, blk);
  put_be32(&h, 156, used);
  put_be32(&h, 160, records);
  return h;
}

std::string networker_record(uint32_t type, const std::string &payload) {
  std::string r(32, '\0');
  put_be32(&r, 0, type);
  put_be32(&r, 28, uint32_t(payload.size()));
  return r + payload;
}

TEST_F(FilterCases, NetWorkerMagicOffset) {
  instance f(BP_FILTER_TYPE_NETWORKER);
  std::string d(400, 'q');
  d.replace(197, 3, "   ");
  d.replace(200, 9, "NETWORKER");
  // Three spaces and the ten bytes before them precede the magic: 10 + 3 = 13.
  EXPECT_EQ(f.magic_offset(d, 200), 13);
  std::string near(100, 'q');
  near.replace(5, 9, "NETWORKER");
  // Five bytes in front of the magic are fewer than the ten that a header has there.
  EXPECT_EQ(f.magic_offset(near, 5), -1);
  std::string far(300, 'q');
  // With 115 spaces the magic would lie 125 bytes into its header, beyond the field at 120. The
  // header would start at 130 - 125 = 5, inside the buffer, so it is the long run and not a lack
  // of room that gives -1.
  far.replace(15, 115, std::string(115, ' '));
  far.replace(130, 9, "NETWORKER");
  EXPECT_EQ(f.magic_offset(far, 130), -1);
}

TEST_F(FilterCases, NetWorkerRecordsAndTrailer) {
  // A block header with two records: rtype 6 with 100 bytes, then rtype 9.
  const std::string first = networker_record(6, std::string(100, 'x'));
  const std::string second = networker_record(9, std::string(40, 'y'));
  // 164 + 132 + 72 = 368 bytes used, which leaves 3728 of the 4096 as padding.
  const uint32_t used = 164 + first.size() + second.size();
  const std::string block = networker_header(0, 0x1000, used, 2);
  std::string stream = block + first + second + std::string(0x1000 - used, '\0');
  instance f(BP_FILTER_TYPE_NETWORKER);
  ASSERT_EQ(f.magic_offset(stream, 10), 10);
  // The metadata is the block header and the record's own 32 bytes, 196 in all. The 100 payload
  // bytes of a type 6 record stay data, and the next header is at 296.
  const int64_t rend = 164 + 32 + 100;
  expect(f.judge(stream, 0), {H, 196, rend, -1, NONE, 0, 0}, 0, "header and first record");
  // This piece starts with a bare record and has no NETWORKER magic. It can be judged because the
  // instance remembers the block it is in.
  const std::string rest = stream.substr(rend);
  const int64_t rend2 = 32 + 40;
  // The second record is whole metadata with its boundary, and the block's
  // unused rest is padding.
  expect(f.judge(rest, rend),
         {H, uint32_t(rend2), rend2 + (0x1000 - used), rend2, PAD, rend2, 0x1000 - used}, rend,
         "second record");

  // A record ending in a trailer 00 00 00 01, length 4 and 4 payload bytes.
  instance g(BP_FILTER_TYPE_NETWORKER);
  const std::string data = std::string(60, 'd') + be32(1) + be32(4) + "tail";
  const std::string rec = networker_record(6, data);
  // The record is 32 + 72 bytes, so the block is 268 bytes long and full: no padding follows.
  const uint32_t used2 = 164 + rec.size();
  std::string s2 = networker_header(0, used2, used2, 1) + rec;
  ASSERT_EQ(g.magic_offset(s2, 10), 10);
  const int64_t k = 164 + 32 + 60;
  // The next offset is 256, where the trailer begins inside the payload, and not the record's end
  // at 268.
  expect(g.judge(s2, 0), {H, 196, k, -1, NONE, 0, 0}, 0, "record with trailer");
  // Eight trailer bytes are metadata; the four of "tail" stay data, so the next offset is 268 -
  // 256 = 12 further on.
  expect(g.judge(s2.substr(k), k), {H, 8, int64_t(used2) - k, -1, NONE, 0, 0}, k, "trailer");
}

TEST_F(FilterCases, NetAppDump) {
  instance f(BP_FILTER_TYPE_NETAPPDUMP);
  // Three records of 1024 bytes follow the header, so the next one is at 4096. The file ends at
  // 1024 + 2500 = 3524, and 4096 - 3524 = 572 bytes are padding.
  expect(f.judge(dump_record(2, 3, 2500), 1000),
         {H, 1024, 4096, 1024 + 2500, PAD, 1024 + 2500, 572}, 1000,
         "file of 2500 bytes in 3 records");
  // A file spread over an inode record and an address record.
  expect(f.judge(dump_record(2, 2, 5000)), {H, 1024, 3072, -1, NONE, 0, 0}, 0, "first 2 KiB");
  // Needs the call before it: 2048 of the 5000 bytes were in the inode's two records, so 2952 are
  // left here and 3072 - 2952 = 120 are padding.
  expect(f.judge(dump_record(4, 3, 5000)), {H, 1024, 4096, 1024 + 2952, PAD, 1024 + 2952, 120}, 0,
         "rest in the address record");
  expect(f.judge(dump_record(3, 2, 0)), {H, 1024, 3072, 3072, NONE, 0, 0}, 0, "bitmap records");
  expect(f.judge(dump_record(1, 9, 0)), {H, 1024, 1024, -1, NONE, 0, 0}, 0, "tape: no count");
  std::string off_by_one = dump_record(2, 1, 10);
  off_by_one[1023] ^= 1;
  expect(f.judge(off_by_one), {NOT}, 0, "sum off by one");
  expect(f.judge(dump_record(0, 0, 0)), {NOT}, 0, "type 0");
  expect(f.judge(dump_record(8, 0, 0)), {NOT}, 0, "type 8");
  expect(f.judge(dump_record(2, 0x80000000u, 0)), {NOT}, 0, "count with top bit");
  expect(f.judge(dump_record(2, 1, 10).substr(0, 1023)), {MORE}, 0, "short");
}

// The first 80 bytes are the segment's header and the 64 after them the block header, left zero
// when with_block_header is false.
std::string hpdp_segment(uint32_t block, bool with_block_header, uint32_t l = 0, uint32_t m = 0) {
  std::string h(144, '\0');
  h.replace(0, 8, "nNBSABCD");
  put_be32(&h, 32, 1000);
  put_be32(&h, 40, block);
  if (with_block_header) {
    put_be32(&h, 80, 0xBBBBBBBB);
    h.replace(84, 4, "ABCD");
    put_be32(&h, 108, l);
    put_be32(&h, 112, m);
  }
  return h;
}

std::string hpdp_record(uint32_t w1, uint32_t s) {
  std::string r(120, '\0');
  put_be32(&r, 0, 0xAAAAAAAA);
  put_be32(&r, 4, w1);
  put_be32(&r, 12, 1002);
  put_be32(&r, 20, s);
  return r;
}

TEST_F(FilterCases, HpDataProtector) {
  {
    instance f(BP_FILTER_TYPE_HPDP);
    // All of the segment after its first 80 bytes' worth is metadata: 0x10000 - 80 = 65456. The
    // length comes from the field at 40, so it may exceed the 144 bytes passed in.
    expect(f.judge(hpdp_segment(0x10000, false)), {H, 65456, 65456, -1, NONE, 0, 0}, 0,
           "B 0x10000");
    expect(f.judge(hpdp_segment(0x1000, false)), {NOT}, 0, "B 0x1000");
  }
  instance f(BP_FILTER_TYPE_HPDP);
  // Segment with a block header: 144 bytes, then records within the block.
  expect(f.judge(hpdp_segment(0x4000, true, 500, 400)), {H, 144, 144, -1, NONE, 0, 0}, 0,
         "segment");
  // 100 is rounded up to a multiple of 8, which gives 4 bytes of padding. The records below, of
  // 200 and 64 bytes, need none.
  expect(f.judge(hpdp_record(0, 100)), {H, 100, 104, -1, PAD, 100, 4}, 0, "class 3, S 100");
  expect(f.judge(hpdp_record(2, 200)), {H, 88, 200, -1, NONE, 0, 0}, 0, "class 5 keeps 88");
  expect(f.judge(hpdp_record(5, 64)), {H, 64, 64, 0, NONE, 0, 0}, 0, "class 7 boundary");
  expect(f.judge(hpdp_record(4, 8)), {NOT}, 0, "w1 4 is class 0");
  // The segment left 0x4000 - 80 - 144 = 16160 bytes for records, and this one claims 65536.
  expect(f.judge(hpdp_record(0, 0x10000)), {NOT}, 0, "record past the block");
  // The 56 zeros bring the piece to 120 bytes, so that it is judged for what it is and not put off
  // as too short.
  std::string block_header = hpdp_segment(0x4000, true).substr(80, 64) + std::string(56, '\0');
  expect(f.judge(block_header), {NOT}, 0, "class 2 at the start");
  expect(f.judge(hpdp_record(0, 1).substr(0, 119)), {MORE}, 0, "short");
}

TEST_F(FilterCases, HpDataProtectorTrailer) {
  instance f(BP_FILTER_TYPE_HPDP);
  // remaining after the segment: 0x2000 - 80 - 144 = 7968; trailer 104.
  expect(f.judge(hpdp_segment(0x2000, true, 1004, 900)), {H, 144, 144, -1, NONE, 0, 0}, 0,
         "segment");
  // 7968 - 104 = 7864: the record uses up everything but the trailer, whose length is the 1004 -
  // 900 given in the segment.
  expect(f.judge(hpdp_record(0, 7864)), {H, 7864, 7864, -1, NONE, 0, 0}, 0, "record");
  // Bytes of 't' carry no mark at all. The filter knows them as the trailer from what is left of
  // the block, which is why the same bytes are rejected once the block is used up.
  expect(f.judge(std::string(120, 't')), {H, 104, 104, -1, NONE, 0, 0}, 0, "trailer");
  expect(f.judge(std::string(120, 't')), {NOT}, 0, "no second trailer");
}

TEST_F(FilterCases, Mtf) {
  instance f(BP_FILTER_TYPE_MTF);
  const std::string stan = mtf_stream("STAN", 1000) + std::string(1000, 'f');
  const std::string csum = mtf_stream("CSUM", 8) + std::string(8, 'c');
  std::string file_block(52, '\0');
  file_block.replace(0, 4, "FILE");
  // The walk passes 22 + 1000 bytes of STAN, sets the boundary at 1022, then takes CSUM's 22 + 8
  // bytes as a metadata marker. Three bytes of FILE are too few to go on, and what was found so
  // far is reported.
  expect(f.judge(stan + csum + file_block.substr(0, 3)), {H, 22, 1052, 1022, META, 1022, 30}, 0,
         "STAN, CSUM, then a block beyond the buffer");
  expect(f.judge(mtf_stream("SPAD", 100) + std::string(100, '\0')), {H, 22, 122, -1, PAD, 22, 100},
         0, "SPAD of 100");
  std::string broken = mtf_stream("STAN", 10);
  broken[20] ^= 1;
  expect(f.judge(broken + std::string(20, 'x')), {NOT}, 0, "wrong XOR at the start");
  // A bad stream header ends the walk without undoing it: the STAN before it is still reported, up
  // to 1022.
  expect(f.judge(stan + broken + std::string(20, 'x')), {H, 22, 1022, 1022, NONE, 0, 0}, 0,
         "wrong XOR after a STAN");
  expect(f.judge(std::string("\0\0\0", 3) + mtf_stream("STAN", 0, 8) + "XXXXXXXX"),
         {H, 25, 25, -1, NONE, 0, 0}, 0, "NULs before an empty STAN");
  expect(f.judge(std::string(8, '\0')), {NOT}, 0, "four NULs");
  expect(f.judge(mtf_stream("STAN", 4, 0, 2) + "dataXXXX"), {H, 22, 26, -1, NONE, 0, 0}, 0,
         "STAN with media (value & 6) = 2: no boundary");
  expect(f.judge(mtf_stream("STAN", 0) + "XXXXXXXX"), {NOT}, 0, "empty STAN without bit 3");
  expect(f.judge(mtf_stream("STAN", 1).substr(0, 10)), {MORE}, 0, "short");
}

// RMAN blocks of n bytes: the first word, consistent bytes 8/9 and the end,
// first byte at n - 3, and a flag at 15.
std::string rman_block(uint32_t n, uint32_t word, uint8_t flag) {
  std::string b(n, '\0');
  // The fill stops short of the last four bytes, which are set one by one below; the byte at n - 4
  // stays 0.
  for (uint32_t i = 16; i < n - 4; ++i) b[i] = char(i * 7);
  put_be32(&b, 0, word);
  b[8] = 0x12;
  b[9] = 0x34;
  b[n - 2] = 0x12;
  b[n - 1] = 0x34;
  // Copies the first byte of word, so it has to come after put_be32.
  b[n - 3] = b[0];
  b[15] = char(flag);
  return b;
}

// Bytes 10 and 11 are left out of the sums and then set to them, which makes the XOR of the even
// bytes and that of the odd bytes both zero. Any later change to the block would break this, so it
// is the last step of building one. The size must be even.
void make_xor_zero(std::string *b) {
  uint8_t even = 0, odd = 0;
  for (size_t i = 0; i < b->size(); i += 2) {
    if (i == 10) continue;
    even ^= uint8_t((*b)[i]);
    odd ^= uint8_t((*b)[i + 1]);
  }
  (*b)[10] = char(even);
  (*b)[11] = char(odd);
}

TEST_F(FilterCases, RmanRuns) {
  const uint32_t n = 8192, word = 0x06A20000;
  std::string run;
  for (int i = 0; i < 4; ++i) run += rman_block(n, word, 0);
  {
    instance f(BP_FILTER_TYPE_RMAN8K);
    // Without a checksum, four matching blocks are not enough by themselves: one byte beyond the
    // 32768 is needed before the run is accepted.
    expect(f.judge(run), {NOT}, 0, "exactly four blocks without checksum");
  }
  {
    instance f(BP_FILTER_TYPE_RMAN8K);
    // The next offset is 8188 and not 8192, because the block's last four bytes are judged on
    // their own as a tail.
    expect(f.judge(run + "x"), {H, 224, n - 4, -1, NONE, 0, 0}, 0, "four blocks and one byte");
  }
  instance f(BP_FILTER_TYPE_RMAN8K);
  std::string one = rman_block(n, word, 4);
  // The block header: FF FF at 104 with key 0x11000 at 100 and a pad of 10.
  one[104] = char(0xFF);
  one[105] = char(0xFF);
  put_be32(&one, 100, 0x11000);
  one[109] = 0;
  one[110] = 10;
  make_xor_zero(&one);
  // With the flag at 15 set and the XOR at zero, a single block is accepted where the run above
  // needed four.
  expect(f.judge(one), {H, 152, n - 4, -1, PAD, 152, 10}, 0, "one block with checksum");
  // A tail word: byte 1 is 6, judged with only 4 bytes while in a block.
  instance g(BP_FILTER_TYPE_RMAN8K);
  expect(g.judge(one), {H, 152, n - 4, -1, PAD, 152, 10}, 0, "header block");
  expect(g.judge(std::string("\x01\x06\x00\x01", 4), n - 4), {H, 4, 4, -1, NONE, 0, 0}, n - 4,
         "tail");
  // Out of a block a tail needs a whole block of bytes to be judged.
  expect(g.judge(std::string("\x01\x06\x00\x01", 4)), {MORE}, 0, "tail after a tail, short");
  // A full block of bytes is there now, so the answer is a firm rejection: the block's tail has
  // already been taken.
  expect(g.judge(std::string("\x01\x06\x00\x01", 4) + std::string(n, '\0')), {NOT}, 0,
         "tail after a tail");
  // A block without metadata in a run already validated is skipped whole.
  instance h(BP_FILTER_TYPE_RMAN8K);
  expect(h.judge(one), {H, 152, n - 4, -1, PAD, 152, 10}, 0, "header block");
  expect(h.judge(std::string("\x01\x06\x00\x01", 4)), {H, 4, 4, -1, NONE, 0, 0}, 0, "tail");
  std::string other = rman_block(n, 0x01A20000, 0);
  // The skip covers all 8192 bytes, tail included, and has no metadata.
  expect(h.judge(other), {SKIP, 0, n, -1, NONE, 0, 0}, 0, "other block");
  expect(h.judge(rman_block(n, word, 0).substr(0, 100)), {MORE}, 0, "short block");
}

std::string tsm_frame(uint32_t seq, uint32_t data_length) {
  std::string h(48, '\0');
  h.replace(0, 8, std::string("ZMNP\0\0\0\x05", 8));
  put_be32(&h, 12, seq);
  put_be32(&h, 16, data_length);
  return h;
}

// Both forms hold the same fields at the same places; the mark, the two 16-bit values after it and
// the numbers are all byte-swapped. The strings need their explicit length because they contain
// NULs.
std::string tsm_segment(bool little, uint32_t seq, uint32_t payload, uint32_t id = 7) {
  std::string h(32, '\0');
  if (little) {
    h.replace(0, 8, std::string("RFES\x02\0\x20\0", 8));
    put_le32(&h, 8, seq);
    put_le32(&h, 12, payload);
    put_le32(&h, 20, id);
  } else {
    h.replace(0, 8, std::string("SEFR\0\x02\0\x20", 8));
    put_be32(&h, 8, seq);
    put_be32(&h, 12, payload);
    put_be32(&h, 20, id);
  }
  return h;
}

TEST_F(FilterCases, TsmFramesAndSegments) {
  {
    instance f(BP_FILTER_TYPE_TSM);
    expect(f.judge(tsm_frame(1, 0x40001)), {NOT}, 0, "data length 0x40001");
    expect(f.judge(tsm_frame(1, 0x40000).substr(0, 47)), {MORE}, 0, "short frame");
  }
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "RFES" : "SEFR");
    instance f(BP_FILTER_TYPE_TSM);
    // A frame of 1000 data bytes; its segment header follows at once.
    expect(f.judge(tsm_frame(1, 1000), 0), {H, 48, 48, -1, NONE, 0, 0}, 0, "frame");
    // A segment of 100 bytes: the next header is the next segment.
    expect(f.judge(tsm_segment(little, 1, 100), 48), {H, 32, 132, -1, NONE, 0, 0}, 48,
           "segment read in its byte order");
    // Payload 0: the header length is the largest data length less the
    // previous payload and 32; then the next frame is nearest.
    expect(f.judge(tsm_segment(little, 2, 0), 180), {H, 868, 868, -1, NONE, 0, 0}, 180,
           "segment with payload 0");
    // 180 + 868 = 1048 is also 48 + 1000, the end of the first frame, so the second frame is
    // expected here. Its sequence may go from 1 to 3, but not from 1 to 4, as shown below.
    expect(f.judge(tsm_frame(3, 1000), 1048), {H, 48, 48, -1, NONE, 0, 0}, 1048,
           "sequence up by 2");
    expect(f.judge(tsm_segment(little, 5, 40, 8), 1096), {NOT}, 1096, "another stream id");
  }
  instance f(BP_FILTER_TYPE_TSM);
  expect(f.judge(tsm_frame(1, 1000), 0), {H, 48, 48, -1, NONE, 0, 0}, 0, "frame");
  // 32 + 968 fills the frame's 1000 bytes exactly, so the next header is the frame at 1048.
  expect(f.judge(tsm_segment(false, 1, 968), 48), {H, 32, 1000, -1, NONE, 0, 0}, 48, "segment");
  expect(f.judge(tsm_frame(4, 1000), 1048), {NOT}, 1048, "sequence up by 3");
  EXPECT_TRUE(f.log().logged("Suspected TSM header failed confirmation. No data was lost."));

  // Payload 0 after a payload larger than any frame's data: the header
  // length would be negative, which is no header.
  instance h(BP_FILTER_TYPE_TSM);
  expect(h.judge(tsm_frame(1, 100), 0), {H, 48, 48, -1, NONE, 0, 0}, 0, "frame");
  // The segment would run to 32 + 200 = 232, but the frame ends 100 bytes on, and the nearer of
  // the two is the next offset.
  expect(h.judge(tsm_segment(false, 1, 200), 48), {H, 32, 100, -1, NONE, 0, 0}, 48, "segment");
  expect(h.judge(tsm_frame(2, 100), 148), {H, 48, 48, -1, NONE, 0, 0}, 148, "frame");
  // 100 - 200 - 32 = -132; as an unsigned number this would be a huge header length.
  expect(h.judge(tsm_segment(false, 2, 0), 196), {NOT}, 196, "negative length");
}

TEST_F(FilterCases, NetWorkerRecordLengthCannotWrap) {
  // A record length that would wrap a 32-bit end to a small value.
  std::string record(64, '\0');
  put_be32(&record, 0, 6);
  // 164 + 32 + 0xFFFFFFF0 is 180 in 32 bits, which would look like an end well inside the 0x800
  // bytes used.
  put_be32(&record, 28, 0xFFFFFFF0u);
  const std::string s = networker_header(0, 0x1000, 0x800, 1) + record;
  instance f(BP_FILTER_TYPE_NETWORKER);
  ASSERT_EQ(f.magic_offset(s, 10), 10);
  expect(f.judge(s, 0), {NOT}, 0, "record end past the block");
}

}  // namespace
