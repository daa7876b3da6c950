// Byte layout of the data-mover and message-interface messages, and their
// decoders' own length checks against short and random input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <random>
#include <vector>

#include "lib/dm_msgs.h"
#include "lib/lib_err.h"
#include "lib/xcomm.h"

namespace {

// Builds each record in memory, encodes it into a buffer and checks single bytes at fixed offsets,
// then decodes it again and compares fields. The later tests run the same decoders through one
// table, varying only how many bytes arrive. Here a length is 24 bits wide: byte 1 holds the top 8
// bits and bytes 2 and 3 the low 16, high byte first, so 70000 = 0x011170 gives 1, 0x11, 0x70.
TEST(DmMsgs, LengthsSplitOverTheTwoHeaderFields) {
  struct { uint32_t len; uint8_t b1; uint8_t b2; uint8_t b3; } cases[] = {
      {70000, 1, 0x11, 0x70}, {262144, 4, 0, 0}, {0, 0, 0, 0}, {65535, 0, 0xff, 0xff}, {0xffffff, 0xff, 0xff, 0xff}};
  for (auto c : cases) {
    dm_hdr_t h{};
    h.cmd = DM_CMD_WRITE;
    dm_hdr_set_len(&h, c.len);
    uint8_t buf[DM_HDR_SIZE];
    dm_hdr_hton(nullptr, buf, &h);
    EXPECT_EQ(buf[0], DM_CMD_WRITE);
    EXPECT_EQ(buf[1], c.b1) << c.len;
    EXPECT_EQ(buf[2], c.b2) << c.len;
    EXPECT_EQ(buf[3], c.b3) << c.len;
    dm_hdr_t back{};
    EXPECT_EQ(dm_hdr_ntoh(nullptr, buf, sizeof buf, &back), 0);
    EXPECT_EQ(dm_hdr_get_len(&back), c.len);
  }
}

// The handles sit in bytes 4 to 7, two bytes each, and the offset in bytes 8 to 15, so its value 1
// lands in the very last byte.
TEST(DmMsgs, OffsetIsBigEndianOnEveryHost) {
  dm_hdr_t h{};
  h.offset = 1;
  h.fh[0] = 0x0102;
  h.fh[1] = 31;
  uint8_t buf[DM_HDR_SIZE];
  dm_hdr_hton(nullptr, buf, &h);
  const uint8_t want[16] = {0, 0, 0, 0, 1, 2, 0, 31, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(memcmp(buf, want, 16), 0);
}

TEST(DmMsgs, OpenRequestLayoutAndFlags) {
  // Create and truncate together add 6 to the read-write value 1, read-only is 8, and O_SYNC
  // leaves no trace in the result.
  struct { int posix; uint32_t dm; } flags[] = {
      {O_RDWR | O_CREAT | O_TRUNC, 7}, {O_RDONLY, 8}, {O_RDWR | O_SYNC, 1}, {O_RDWR, 1}};
  for (auto f : flags)
    EXPECT_EQ(dm_open_flags(f.posix), f.dm) << f.posix;

  dm_open_req_t r{};
  r.hdr.cmd = DM_CMD_OPEN;
  r.hdr.fh[1] = 5;
  r.stats = {1000, 1001, 2, 3, 0x0102030405060708ull};
  r.flags = 7;
  // The 4 extra bytes hold the path "abc" and its NUL behind the fixed 48-byte record, which makes
  // 52.
  std::vector<uint8_t> buf(get_dm_open_req_size(nullptr, &r) + 4);
  dm_open_hton(nullptr, buf.data(), &r);
  strcpy(reinterpret_cast<char*>(buf.data()) + DM_OPEN_REQ_SIZE, "abc");
  EXPECT_EQ(buf.size(), 52u);
  // The stats follow the 16-byte header. 1000 is 0x3e8, so its low byte 0xe8 is the last of the
  // four bytes 16 to 19.
  EXPECT_EQ(buf[16 + 3], 1000 & 0xff);
  EXPECT_EQ(buf[16 + 16], 1);  // size, most significant byte first
  EXPECT_EQ(buf[16 + 23], 8);
  EXPECT_EQ(buf[43], 7);
  EXPECT_EQ(buf[48], 'a');
  EXPECT_EQ(buf[51], 0);
  dm_open_req_t back{};
  // The buffer still carries the path, so this also shows that trailing bytes do not make the
  // decoder refuse a record.
  EXPECT_EQ(dm_open_ntoh(nullptr, buf.data(), buf.size(), &back), 0);
  EXPECT_EQ(back.stats.sz, r.stats.sz);
  EXPECT_EQ(back.stats.gid, 1001u);
  EXPECT_EQ(back.flags, 7u);
  EXPECT_EQ(back.hdr.fh[1], 5);
}

TEST(DmMsgs, ConfigRoundTrip) {
  dm_config_req_t r{};
  r.pref_bsz = 262144;
  r.pref_compress = 1;
  r.pref_dedup = 1;
  r.pref_reserve_mb = 0xabcd;
  uint8_t buf[DM_CONFIG_REQ_SIZE];
  dm_config_hton(nullptr, buf, &r);
  // The test sets no command in r, yet the first encoded byte must be DM_CMD_CONFIG.
  EXPECT_EQ(buf[0], DM_CMD_CONFIG);
  EXPECT_EQ(buf[16 + 1], 4);  // 262144 = 0x00040000
  EXPECT_EQ(buf[30], 0xab);
  dm_config_req_t back{};
  EXPECT_EQ(dm_config_ntoh(nullptr, buf, sizeof buf, &back), 0);
  EXPECT_EQ(back.pref_bsz, 262144u);
  EXPECT_EQ(back.pref_reserve_mb, 0xabcd);
  EXPECT_EQ(get_dm_config_req_size(nullptr, &r), 32);
}

TEST(DmMsgs, MessageInterfaceRequestIsPackedAndPadded) {
  ost_mi_req_t r{};
  r.hdr.kind = OST_MI_XDR_REQ;
  // A negative status travels as its 16-bit two's complement, 0xfcd4 for -812, and the cast back
  // to int16_t restores the sign.
  r.hdr.status = static_cast<uint16_t>(-812);
  memset(r.payload, 0x5a, 100);
  // The 0xee fill makes any byte the encoder skips show up in the zero checks below.
  std::vector<uint8_t> buf(get_ost_mi_xdr_req_size(nullptr, &r), 0xee);
  ost_mi_req_hton(nullptr, buf.data(), &r);
  ASSERT_EQ(buf.size(), 4108u);
  EXPECT_EQ(buf[0], 1);
  for (int i = 4; i < 12; i++)
    EXPECT_EQ(buf[i], 0) << i;  // the u64 starts at offset 4
  EXPECT_EQ(buf[12], 0x5a);
  EXPECT_EQ(buf[111], 0x5a);
  // The payload starts at 12 and only its first 100 bytes were set, so everything from 112 on must
  // be written as zero.
  for (size_t i = 112; i < buf.size(); i++)
    ASSERT_EQ(buf[i], 0) << i;
  ost_mi_req_t back{};
  EXPECT_EQ(ost_mi_req_ntoh(nullptr, buf.data(), buf.size(), &back), 0);
  EXPECT_EQ(static_cast<int16_t>(back.hdr.status), -812);
  EXPECT_EQ(memcmp(back.payload, r.payload, OST_MI_PAYLOAD_SIZE), 0);
}

// Each decoder with its record's size; it writes its record into out.
struct Decoder {
  const char *name;
  size_t size;
  std::function<int(const void *, size_t, std::vector<uint8_t> &out)> decode;
};

// Hides the record type behind one signature, so records of different types can share a list. The
// size is the encoded length, while out is sized by the struct in memory; the two need not agree.
template <class Rec>
Decoder decoder(const char *name, size_t size,
                int (*fn)(struct xcomm_endp *, const void *, size_t, Rec *)) {
  return {name, size, [fn](const void *buf, size_t len, std::vector<uint8_t> &out) {
            // Refilled before each call, so a refused decode can be checked for having left every
            // byte at 0xa5.
            out.assign(sizeof(Rec), 0xa5);
            return fn(nullptr, buf, len, reinterpret_cast<Rec *>(out.data()));
          }};
}

// Both length tests below loop over this list, so a decoder added here is covered by both.
std::vector<Decoder> decoders() {
  return {decoder("dm_hdr_ntoh", DM_HDR_SIZE, dm_hdr_ntoh),
          decoder("dm_config_ntoh", DM_CONFIG_REQ_SIZE, dm_config_ntoh),
          decoder("dm_open_ntoh", DM_OPEN_REQ_SIZE, dm_open_ntoh),
          decoder("ost_mi_hdr_ntoh", OST_MI_HDR_SIZE, ost_mi_hdr_ntoh),
          decoder("ost_mi_req_ntoh", OST_MI_REQ_SIZE, ost_mi_req_ntoh)};
}

// Fewer bytes than the record are refused with nothing written; the record
// itself and anything longer decode.  Each buffer is exactly as long as it
// says, so a read past it is caught under AddressSanitizer.
TEST(DmMsgs, DecodersCheckTheLengthThatArrived) {
  for (const Decoder &d : decoders()) {
    std::vector<uint8_t> out;
    for (size_t len : {size_t{0}, size_t{1}, d.size - 1, d.size, d.size + 1, d.size + 300}) {
      std::vector<uint8_t> buf(len, 0x11);
      int rc = d.decode(buf.data(), buf.size(), out);
      if (len < d.size) {
        EXPECT_EQ(rc, DM_ERR_BADMSG) << d.name << " " << len;
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xa5)) << d.name << " " << len;
      } else {
        EXPECT_EQ(rc, 0) << d.name << " " << len;
      }
    }
  }
}

TEST(DmMsgs, RandomInputIsDecodedOrRefused) {
  // A fixed seed repeats the same inputs on every run.
  std::mt19937 random(2024);
  std::vector<uint8_t> out;
  for (int i = 0; i < 20000; ++i) {
    for (const Decoder &d : decoders()) {
      // Lengths run from 0 to d.size + 7, so both short and sufficient buffers occur.
      std::vector<uint8_t> buf(random() % (d.size + 8));
      for (uint8_t &b : buf) b = static_cast<uint8_t>(random());
      int rc = d.decode(buf.data(), buf.size(), out);
      // Only the length decides the answer: no content of a long enough buffer may be refused.
      ASSERT_EQ(rc, buf.size() < d.size ? DM_ERR_BADMSG : 0) << d.name;
    }
  }
}

// A message's body is what its first buffer holds, no more than the header
// claims.
TEST(DmMsgs, BodyLengthOfAMessage) {
  EXPECT_EQ(dm_msg_body_len(nullptr), 0u);
  xcomm_msg_t *m = xcomm_new_msg(DM_HDR_SIZE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(dm_msg_body_len(m), size_t{DM_HDR_SIZE});
  // The buffer now holds less than the header claims, so the buffer's 4 wins; below, the header
  // claims 3 of a full buffer and the header wins.
  m->sgl[0].iov_len = 4;
  EXPECT_EQ(dm_msg_body_len(m), 4u);
  m->sgl[0].iov_len = DM_HDR_SIZE;
  m->hdr.sz_l = 3;
  m->hdr.sz_u = 0;
  EXPECT_EQ(dm_msg_body_len(m), 3u);
  xcomm_release_msg(m);
}

}  // namespace
