/*
 * Gives the parcel tests connected loopback streams and parcels laid out byte by byte. A test
 * fills in parcel_fields, build_parcel turns them into wire bytes with checksums from ref_crc32,
 * and receive_fresh sends those bytes through a parcel_pair into a new receive side. Numbers are
 * written and read with the high byte first. The pair owns its two streams, so anything built on
 * them has to be destroyed before it.
 */
#include "lib_quillon_c/net/parcel_test_util.h"

#include <gtest/gtest.h>

#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/misc.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/transact_receive.h"

parcel_pair::parcel_pair() {
  multi_link_socket_t *listener = nullptr;
  error_stack_t *e = rs_multilink_listen("127.0.0.1", 0, 4, 0, 0, nullptr, &listener);
  if (e) {
    ADD_FAILURE() << "listen: " << all_messages(e);
    es_free(e);
    return;
  }
  uint16_t port = 0;
  e = rs_socket_addr_get_port(rs_multilink_local_addr(listener), &port);
  // One thread makes both ends, so the connect has to finish before the accept is called; the
  // listener's backlog holds the connection in between. After a failure an end can stay null,
  // which the fixture checks.
  if (!e) e = cs_connect("127.0.0.1", port, 5000, 0, nullptr, nullptr, nullptr, &a);
  if (!e) e = cs_accept(listener, 5000, nullptr, &b);
  if (e) {
    ADD_FAILURE() << "connect: " << all_messages(e);
    es_free(e);
  }
  rs_multilink_destroy(listener);
}

parcel_pair::~parcel_pair() {
  close_a();
  close_b();
}

// Clearing the pointer makes a second close, such as the destructor's, do nothing.
void parcel_pair::close_b() {
  if (b) cs_close(b);
  b = nullptr;
}

void parcel_pair::close_a() {
  if (a) cs_close(a);
  a = nullptr;
}

uint32_t ref_crc32(const void *data, size_t n, uint32_t crc) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // Inverting on entry and on return lets a result be passed back in as crc: the CRC of A
  // continued over B equals the CRC of A followed by B.
  crc = ~crc;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

static void put_u32(bytes_t &out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

bytes_t build_parcel(const parcel_fields &s) {
  uint32_t prefix = static_cast<uint32_t>(calcpad(20, s.block));
  // A length of 0 or more goes into the header as given while the data stays as it is, so the two
  // can disagree.
  uint32_t length = s.length < 0 ? static_cast<uint32_t>(s.data.size())
                                 : static_cast<uint32_t>(s.length);
  bytes_t p(prefix, s.fill);
  put_u32(p, s.number);
  put_u32(p, s.transaction);
  p.push_back(static_cast<uint8_t>(s.channel >> 8));
  p.push_back(static_cast<uint8_t>(s.channel));
  p.push_back(static_cast<uint8_t>(s.flags >> 8));
  p.push_back(static_cast<uint8_t>(s.flags));
  put_u32(p, length);
  uint32_t crc = ref_crc32(p.data(), p.size());
  put_u32(p, crc);
  // Runs the checksum on over the four bytes of the header CRC itself.
  crc = ref_crc32(p.data() + p.size() - 4, 4, crc);
  size_t body = p.size();
  p.insert(p.end(), s.data.begin(), s.data.end());
  // The 24 is the 20-byte header plus the 4-byte trailer. With 5 data bytes and block 16, 12 + 5 +
  // 24 = 41, so 7 pad bytes bring the parcel to 48.
  p.insert(p.end(), calcpad(prefix + s.data.size() + 24, s.block), s.fill);
  // With the no-CRC flag the trailer is still four bytes long, but its value stops at the end of
  // the header.
  if (!(s.flags & PARCEL_FLAG_NO_CRC)) crc = ref_crc32(p.data() + body, p.size() - body, crc);
  put_u32(p, crc);
  return p;
}

void write_bytes(client_server_t *cs, const bytes_t &bytes) {
  if (bytes.empty()) return;
  ASSERT_TRUE(cs_write(cs, bytes.data(), static_cast<int64_t>(bytes.size())));
}

bytes_t read_bytes(client_server_t *cs, size_t n) {
  bytes_t out(n);
  int64_t got = n ? cs_read(cs, out.data(), static_cast<int64_t>(n)) : 0;
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

error_stack_t *receive_fresh(const bytes_t &bytes,
                             const std::function<void(transact_receive_t *)> &setup) {
  parcel_pair pair;
  transact_receive_t *r = nullptr;
  error_stack_t *e = transact_receive_new(pair.b, false, 0, &r);
  EXPECT_EQ(e, nullptr);
  if (e) return e;
  if (setup) setup(r);
  write_bytes(pair.a, bytes);
  // With the writer gone, a parcel cut short meets the end of the stream instead of waiting for
  // more bytes.
  pair.close_a();
  uint32_t number = 0;
  bool eot = false;
  e = transact_receive_parcel(r, nullptr, &number, &eot);
  if (e) {
    EXPECT_EQ(parcel_manager_allocated(r->manager), 0u);
    for (uint32_t c = 0; c < PARCEL_CHANNELS; c++) EXPECT_EQ(transact_receive_available(r, c), 0u);
  }
  transact_receive_destroy(r);
  return e;
}

uint32_t get_u32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string first_message(error_stack_t *e) {
  if (!e) return "";
  const char *m = es_message(e, 0);
  return m ? m : "";
}

std::string all_messages(error_stack_t *e) {
  if (!e) return "";
  std::string out;
  for (uint64_t i = 0; i < es_count(e); i++) {
    if (i) out += " | ";
    out += es_message(e, i);
  }
  return out;
}
