// Byte layout of the data-mover and message-interface messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "lib/dm_msgs.h"

namespace {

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
    dm_hdr_ntoh(nullptr, buf, &back);
    EXPECT_EQ(dm_hdr_get_len(&back), c.len);
  }
}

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
  struct { int posix; uint32_t dm; } flags[] = {
      {O_RDWR | O_CREAT | O_TRUNC, 7}, {O_RDONLY, 8}, {O_RDWR | O_SYNC, 1}, {O_RDWR, 1}};
  for (auto f : flags)
    EXPECT_EQ(dm_open_flags(f.posix), f.dm) << f.posix;

  dm_open_req_t r{};
  r.hdr.cmd = DM_CMD_OPEN;
  r.hdr.fh[1] = 5;
  r.stats = {1000, 1001, 2, 3, 0x0102030405060708ull};
  r.flags = 7;
  std::vector<uint8_t> buf(get_dm_open_req_size(nullptr, &r) + 4);
  dm_open_hton(nullptr, buf.data(), &r);
  strcpy(reinterpret_cast<char*>(buf.data()) + DM_OPEN_REQ_SIZE, "abc");
  EXPECT_EQ(buf.size(), 52u);
  EXPECT_EQ(buf[16 + 3], 1000 & 0xff);
  EXPECT_EQ(buf[16 + 16], 1);  // size, most significant byte first
  EXPECT_EQ(buf[16 + 23], 8);
  EXPECT_EQ(buf[43], 7);
  EXPECT_EQ(buf[48], 'a');
  EXPECT_EQ(buf[51], 0);
  dm_open_req_t back{};
  dm_open_ntoh(nullptr, buf.data(), &back);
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
  EXPECT_EQ(buf[0], DM_CMD_CONFIG);
  EXPECT_EQ(buf[16 + 1], 4);  // 262144 = 0x00040000
  EXPECT_EQ(buf[30], 0xab);
  dm_config_req_t back{};
  dm_config_ntoh(nullptr, buf, &back);
  EXPECT_EQ(back.pref_bsz, 262144u);
  EXPECT_EQ(back.pref_reserve_mb, 0xabcd);
  EXPECT_EQ(get_dm_config_req_size(nullptr, &r), 32);
}

TEST(DmMsgs, MessageInterfaceRequestIsPackedAndPadded) {
  ost_mi_req_t r{};
  r.hdr.kind = OST_MI_XDR_REQ;
  r.hdr.status = static_cast<uint16_t>(-812);
  memset(r.payload, 0x5a, 100);
  std::vector<uint8_t> buf(get_ost_mi_xdr_req_size(nullptr, &r), 0xee);
  ost_mi_req_hton(nullptr, buf.data(), &r);
  ASSERT_EQ(buf.size(), 4108u);
  EXPECT_EQ(buf[0], 1);
  for (int i = 4; i < 12; i++)
    EXPECT_EQ(buf[i], 0) << i;  // the u64 starts at offset 4
  EXPECT_EQ(buf[12], 0x5a);
  EXPECT_EQ(buf[111], 0x5a);
  for (size_t i = 112; i < buf.size(); i++)
    ASSERT_EQ(buf[i], 0) << i;
  ost_mi_req_t back{};
  ost_mi_req_ntoh(nullptr, buf.data(), &back);
  EXPECT_EQ(static_cast<int16_t>(back.hdr.status), -812);
  EXPECT_EQ(memcmp(back.payload, r.payload, OST_MI_PAYLOAD_SIZE), 0);
}

}  // namespace
