// SML wire format and arithmetic: header checksums and checks, the
// set-up exchange over a socket pair (with hostile and truncated input),
// the rate encoding, chunk sizes, limits, penalties, smoothing and the slug
// choice, the configuration grammar, lookups, address records and the
// client's strand plan.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/cs_test_util.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_sml.h"
#include "lib_quillon_c/net/rs_sml_config.h"
#include "lib_quillon_c/net/rs_sml_control.h"
#include "lib_quillon_c/net/rs_sml_links.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"

namespace {

// Copies the header exactly as it lies in memory, with no conversion. sml_header_make already
// leaves it in wire form, so the tests can check checksum and field bytes by offset.
std::vector<uint8_t> bytes_of(const sml_header_t &h) {
  const uint8_t *b = (const uint8_t *)&h;
  return std::vector<uint8_t>(b, b + sizeof h);
}

// A socket pair and an instance record that is never registered (the
// exchange only reads its node id, port and records).
struct wire : ::testing::Test {
  // The zeroed record stands for an instance with no address records. The node id and port are
  // arbitrary but distinct values, which sml_send_go puts on the wire and the GO test expects
  // back.
  void SetUp() override {
    ASSERT_EQ(rs_socket_pair(&a, &b), nullptr);
    memset((void *)&sml, 0, sizeof sml);
    sml.node_id = 0x01020304;
    sml.port = 4321;
  }
  void TearDown() override {
    // Both ends start as null and are tested here because a failed SetUp still leads to TearDown.
    if (a != nullptr) rs_socket_close(a);
    if (b != nullptr) rs_socket_close(b);
  }
  // A failed ASSERT in this helper returns from the helper alone; the calling test runs on with
  // the failure recorded.
  void put(const void *data, size_t n) {
    ASSERT_EQ(rs_socket_write(a, data, (int64_t)n), (int64_t)n);
  }
  // The next header the other end sent, decoded; opcode 0xFF when none.
  sml_header_t reply() {
    sml_header_t h;
    // Filling with 0xFF keeps a missing reply from looking like a real one: if nothing arrives
    // within the 1 s poll, the fields still hold values that no test expects.
    memset(&h, 0xFF, sizeof h);
    bool ready = false;
    es_free(rs_socket_read_poll(a, 1000000, &ready));
    if (!ready || rs_socket_read(a, &h, sizeof h) != (int64_t)sizeof h) h.opcode = 0xFF;
    else EXPECT_TRUE(sml_header_decode(&h));
    return h;
  }
  rs_socket_t *a = nullptr, *b = nullptr;
  rs_sml_t sml;
};

}  // namespace

// Compares against fixed bytes, not a round trip, because encoder and decoder could change
// together and still agree while no longer matching the wire format. Bytes 2 and 3 hold the
// checksum.
TEST(SmlHeader, ChecksumsOfKnownHeaders) {
  std::vector<uint8_t> end = bytes_of(sml_header_make(SML_OP_DATA, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(end[2], 0x00);
  EXPECT_EQ(end[3], 0x05);
  std::vector<uint8_t> hello = bytes_of(sml_header_make(SML_OP_HELLO, 0, 0x0101, 1, 0, 10, 1, 0));
  EXPECT_EQ(hello[2], 0x0D);
  EXPECT_EQ(hello[3], 0x02);
  // The fields land big-endian at their offsets.
  EXPECT_EQ(en_load_be16(&hello[4]), 0x0101);
  EXPECT_EQ(en_load_be16(&hello[10]), 10);
  EXPECT_EQ(en_load_be32(&hello[12]), 1u);
  // The bytes after the two 32-bit fields are not set through sml_header_make's arguments, and
  // they must go out as zero.
  for (int i = 20; i < 28; ++i) EXPECT_EQ(hello[i], 0);
}

TEST(SmlHeader, DecodeRestoresFieldsAndRefusesAnyOneBitChange) {
  sml_header_t h = sml_header_make(SML_OP_GO, 0, 1, 0x2BD0, 1063, 0, 0xCAFEBABE, 64);
  sml_header_t copy = h;
  // Decoding works in place: it verifies the checksum and turns the fields into host order. That
  // is why a copy is decoded and h stays in wire form for the bit flips below.
  ASSERT_TRUE(sml_header_decode(&copy));
  EXPECT_EQ(copy.f16[1], 0x2BD0);
  EXPECT_EQ(copy.f16[2], 1063);
  EXPECT_EQ(copy.f32[0], 0xCAFEBABEu);
  EXPECT_EQ(copy.f32[1], 64u);
  // The sum of 16-bit words misses only changes that cancel; one bit never does.
  for (int bit = 0; bit < 28 * 8; ++bit) {
    sml_header_t bad = h;
    ((uint8_t *)&bad)[bit / 8] ^= (uint8_t)(1u << (bit % 8));
    EXPECT_FALSE(sml_header_decode(&bad)) << bit;
  }
}

TEST(SmlHeader, NamesAndVersions) {
  EXPECT_STREQ(sml_opcode_name(SML_OP_RATELIMIT), "RATELIMIT");
  EXPECT_STREQ(sml_opcode_name(10), "?");
  EXPECT_STREQ(sml_error_name(SML_ERROR_TIMEOUT), "TIMEOUT");
  EXPECT_STREQ(sml_error_name(7), "???");
  // The word acts as a range, with the lowest version in the high byte and the highest in the low
  // byte, and it passes when 1 lies inside. 0x0105 is 1 to 5 and passes, 0x0203 is 2 to 3 and
  // fails, and 0x0100 is the empty range 1 to 0 and fails.
  struct {
    uint16_t versions;
    bool ok;
  } cases[] = {{0x0101, true}, {0x0105, true}, {0x0001, true}, {0x0203, false}, {0x0100, false}};
  for (auto &c : cases) {
    uint16_t v = 0;
    EXPECT_EQ(sml_versions_ok(c.versions, &v), c.ok) << std::hex << c.versions;
    if (c.ok) {
      EXPECT_EQ(v, 1);
    }
  }
}

TEST_F(wire, HelloIsReadAndBadVersionsAreAnswered) {
  sml_header_t h = sml_header_make(SML_OP_HELLO, 0, 0x0105, 3, 0x2BD0, 77, 0x11223344, 0);
  put(&h, sizeof h);
  uint16_t id = 0, version = 0, number = 0, rate = 0;
  uint32_t node = 0;
  // The arguments of sml_header_make come back by position: the versions word, strand number 3,
  // encoded rate 0x2BD0, id 77 and the node. The version returned is the agreed 1, not the peer's
  // highest, 5.
  ASSERT_TRUE(sml_wait_hello(&sml, b, &id, &node, &version, &number, &rate));
  EXPECT_EQ(id, 77);
  EXPECT_EQ(node, 0x11223344u);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(number, 3);
  EXPECT_EQ(rate, 0x2BD0);
  // A correct checksum with versions 2 to 3 makes the version check the reason for the refusal.
  // The answer carries the refused opcode in sub and the error code in f16[1].
  h = sml_header_make(SML_OP_HELLO, 0, 0x0203, 1, 0, 1, 1, 0);
  put(&h, sizeof h);
  EXPECT_FALSE(sml_wait_hello(&sml, b, &id, &node, &version, &number, &rate));
  sml_header_t r = reply();
  EXPECT_EQ(r.opcode, SML_OP_ERROR);
  EXPECT_EQ(r.sub, SML_OP_HELLO);
  EXPECT_EQ(r.f16[1], SML_ERROR_VERSION);
}

// An ERROR must never cause another ERROR, or two ends that disagree could keep answering each
// other. The test therefore sends a damaged HELLO, which gets a reply, and then a damaged ERROR,
// which must be met with silence.
TEST_F(wire, BadChecksumIsAnsweredExceptOnAnError) {
  sml_header_t h = sml_header_make(SML_OP_HELLO, 0, 0x0101, 1, 0, 1, 1, 0);
  ((uint8_t *)&h)[12] ^= 1;
  put(&h, sizeof h);
  sml_header_t got;
  EXPECT_FALSE(sml_read_header(&sml, "HELLO", b, &got, SML_OP_HELLO));
  sml_header_t r = reply();
  EXPECT_EQ(r.opcode, SML_OP_ERROR);
  EXPECT_EQ(r.sub, SML_OP_HELLO);
  EXPECT_EQ(r.f16[1], SML_ERROR_PROTOCOL);
  sml_header_t e = sml_header_make(SML_OP_ERROR, SML_OP_GO, 0, SML_ERROR_PROTOCOL, 0, 0, 0, 0);
  ((uint8_t *)&e)[5] ^= 1;
  put(&e, sizeof e);
  EXPECT_FALSE(sml_read_header(&sml, "GO", b, &got, SML_OP_GO));
  // Starts as true so that the poll has to clear it; a poll that failed without setting it would
  // fail the test instead of passing as silence.
  bool ready = true;
  es_free(rs_socket_read_poll(a, 50000, &ready));
  EXPECT_FALSE(ready);  // an ERROR is never answered
  // Another opcode than expected is answered with the received opcode.
  sml_header_t go = sml_header_make(SML_OP_GO, 0, 1, 0, 0, 0, 0, 0);
  put(&go, sizeof go);
  EXPECT_FALSE(sml_read_header(&sml, "HELLO", b, &got, SML_OP_HELLO));
  r = reply();
  EXPECT_EQ(r.opcode, SML_OP_ERROR);
  EXPECT_EQ(r.sub, SML_OP_GO);
}

// Records are 32 bytes and at most 1024 bytes of them are accepted. So 1056 (33 records) is too
// long, and 40 is refused because it is not a multiple of 32.
TEST_F(wire, GoRecordLengthsAreCheckedBeforeAnythingIsRead) {
  struct {
    uint32_t length;
    bool ok;
  } cases[] = {{0, true}, {32, true}, {1024, true}, {1056, false}, {40, false}};
  for (auto &c : cases) {
    std::vector<sml_interface_t> none(c.length / 32, sml_interface_t{nullptr, 2});
    std::vector<uint8_t> records = sml_build_records(none);
    // The instance borrows this vector's storage, which lasts for one pass of the loop. Hence the
    // pointer is set anew each time and cleared after the loop.
    sml.records = records.data();
    sml.records_length = (uint32_t)records.size();
    if (c.ok) {
      ASSERT_TRUE(sml_send_go(&sml, a, 1, 7, true));
    } else {
      // The bad length is sent in a bare header with no record bytes behind it. The refusal must
      // therefore come from the header alone, and nothing is left in the stream to upset the next
      // case.
      sml_header_t h = sml_header_make(SML_OP_GO, 0, 1, 0, 0, 0, 9, c.length);
      put(&h, sizeof h);
    }
    uint32_t node = 0;
    uint16_t port = 0, rate = 0, version = 0;
    std::vector<uint8_t> got;
    EXPECT_EQ(sml_wait_go(&sml, b, &node, &port, &rate, &version, &got), c.ok) << c.length;
    if (c.ok) {
      EXPECT_EQ(got, records);
      EXPECT_EQ(port, 4321);
      EXPECT_EQ(rate, 7);
      EXPECT_EQ(node, 0x01020304u);
    } else {
      sml_header_t r = reply();
      EXPECT_EQ(r.opcode, SML_OP_ERROR);
      EXPECT_EQ(r.f16[1], SML_ERROR_PROTOCOL);
    }
  }
  sml.records = nullptr;
}

// Checks that broken input makes the set-up calls return and that no more than 1024 bytes of
// records are kept. The return values are ignored, since the point is that the calls end.
TEST_F(wire, TruncatedOrRandomHandshakesFailCleanly) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // At most 79 bytes, so a planted 28-byte GO header is followed by at most 51 of the 64 record
    // bytes it announces.
    std::vector<uint8_t> noise(rng() % 80);
    for (uint8_t &x : noise) x = (uint8_t)rng();
    if (round % 3 == 0 && noise.size() >= 28) {
      // A valid GO header announcing records that never fully arrive.
      sml_header_t h = sml_header_make(SML_OP_GO, 0, 1, 0, 0, 0, 1, 64);
      memcpy(noise.data(), &h, sizeof h);
    }
    // A new pair each round keeps unread noise or a queued ERROR reply from leaking into the next
    // one.
    rs_socket_close(a);
    rs_socket_close(b);
    ASSERT_EQ(rs_socket_pair(&a, &b), nullptr);
    if (!noise.empty()) put(noise.data(), noise.size());
    // Ending the write side lets the reader see the end of input after the noise instead of
    // waiting for bytes that will not come.
    rs_socket_shutdown(a, RS_SOCKET_SHUT_WRITE);
    std::vector<uint8_t> records;
    uint16_t id, version, number, rate;
    uint32_t node;
    if (round % 2 == 0)
      (void)sml_wait_go(&sml, b, nullptr, nullptr, nullptr, nullptr, &records);
    else
      (void)sml_wait_hello(&sml, b, &id, &node, &version, &number, &rate);
    EXPECT_LE(records.size(), 1024u);
  }
}

// The code has a 6-bit exponent above a 10-bit mantissa and decodes to mantissa << exponent.
// 1000000 needs 20 bits, so the exponent is 10 and the mantissa 1000000 >> 10 = 976, giving
// 0x2BD0; decoding gives 976 << 10 = 999424. The dropped bits round down, so a decoded limit does
// not exceed the original.
TEST(SmlRates, EncodingAndDecoding) {
  struct {
    uint64_t value;
    uint16_t code;
    uint64_t decoded;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {1023, 1023, 1023},
      {1024, 0x0600 | 0x200, 1024},  // 11 bits: exponent 1, mantissa 512
      {1000000, 0x2BD0, 999424},
      {26843545600ull, (25 << 10) | 800, 26843545600ull},  // 0x6720: 35 bits, exponent 25
      {~0ull, 0xD800 | 1023, 1023ull << 54},
  };
  for (auto &c : cases) {
    EXPECT_EQ(sml_rate_encode(c.value), c.code) << c.value;
    EXPECT_EQ(sml_rate_decode(c.code), c.decoded) << c.value;
  }
  // The top bit alone gives exponent 54 and mantissa 512, the smallest mantissa a value of this
  // width can have.
  EXPECT_EQ(sml_rate_encode(1ull << 63), 0xD800 | 512);
}

TEST(SmlRates, ChunksLimitsAndPacing) {
  // A limit of 0 means no limit and gets the largest chunk, 65536 bytes. Very low limits stop at
  // 128 bytes, and 100000 bit/s gives 8192 bytes, about 0.66 s of sending.
  struct {
    uint64_t limit;
    uint32_t chunk;
  } chunks[] = {{0, 65536}, {100000, 8192}, {85, 128}, {86, 128}, {10000000000ull, 65536},
                {~0ull, 65536}};
  for (auto &c : chunks) EXPECT_EQ(sml_max_chunk(c.limit), c.chunk) << c.limit;
  // The lower of the two limits wins, but 0 means that side sets none, so a plain minimum would be
  // wrong: 0 and 300 give 300.
  struct {
    uint64_t local, peer, effective;
  } limits[] = {{400, 500, 400}, {400, 300, 300}, {0, 300, 300}, {400, 0, 400}, {0, 0, 0}};
  for (auto &l : limits) EXPECT_EQ(sml_effective_limit(l.local, l.peer), l.effective);
  // The next chunk does not count in this first check. 1000 bits in 1 s is under 2000 bit/s, so
  // the delay is 0, although adding the chunk's 1024 bits would exceed the limit.
  EXPECT_EQ(sml_pacing_delay(1000, 1000000, 2000, 128), 0u);  // below the limit
  // 8000 bits in 1 s against 1000 bps: ((8000 + 1024) * 1e6 - 1000 * (1e6 + 1)) / 1000.
  EXPECT_EQ(sml_pacing_delay(8000, 1000000, 1000, 128), 8023999u);
  // With no time elapsed there is no rate to compare, so no delay is asked for.
  EXPECT_EQ(sml_pacing_delay(8000, 0, 1000, 128), 0u);
}

TEST(SmlRates, PenaltiesSmoothingAndDecay) {
  // A first penalty is 2 and later ones triple. The value stays as it is when tripling would
  // overflow 32 bits.
  EXPECT_EQ(sml_penalty_raise(0), 2u);
  EXPECT_EQ(sml_penalty_raise(2), 6u);
  EXPECT_EQ(sml_penalty_raise(0x60000000u), 0x60000000u);  // tripled would not fit
  // Decay takes off a tenth, rounded down, so a penalty below 10 no longer shrinks: 6 - 0 = 6.
  EXPECT_EQ(sml_penalty_decay(2), 2u);
  EXPECT_EQ(sml_penalty_decay(6), 6u);
  std::vector<uint32_t> chain;
  // Stops at the first value that decays to itself. 81 - 8 = 73 shows the rounding, and 9 is the
  // fixed point reached from 100.
  for (uint32_t p = 100, last = 0; p != last; last = p, p = sml_penalty_decay(p)) chain.push_back(p);
  EXPECT_EQ(chain, (std::vector<uint32_t>{100, 90, 81, 73, 66, 60, 54, 49, 45, 41, 37, 34, 31,
                                          28, 26, 24, 22, 20, 18, 17, 16, 15, 14, 13, 12, 11, 10,
                                          9}));
  // The old value weighs 72 % and the new one 28 %, each truncated on its own. Smoothing 99 with
  // 99 therefore gives 71 + 27 = 98, slightly below the steady value.
  EXPECT_EQ(sml_smooth(1000, 0), 720u);
  EXPECT_EQ(sml_smooth(0, 1000), 280u);
  EXPECT_EQ(sml_smooth(99, 99), 71u + 27u);
}

// Both vectors are indexed by strand, and the result is such an index or -1 for none. The leader
// is the strand with the most bytes; a slug must have received far less than it and waited much
// longer.
TEST(SmlRates, SlugChoice) {
  struct {
    std::vector<uint64_t> bytes, waited;
    int slug;
  } cases[] = {
      {{}, {}, -1},
      {{0, 0}, {5, 9}, -1},                   // nobody received: no leader
      {{1000, 500}, {10, 100}, 1},            // half the leader's bytes, waited 10x
      {{1000, 700}, {10, 100}, -1},           // 70 %: not slow enough
      {{1000, 500}, {60, 100}, -1},           // waited less than twice the leader
      {{1000, 100, 200}, {0, 5, 9}, 2},       // the longest waiter of the slow ones
      {{1000, 0, 100}, {0, 50, 40}, 2},       // a strand that received nothing never counts
      {{500, 1000, 100, 100}, {0, 0, 7, 7}, 2},  // first of equals
  };
  for (auto &c : cases) EXPECT_EQ(sml_choose_slug(c.bytes, c.waited), c.slug);
}

// Null list pointers make the parser check the text without storing entries. Each bad text must
// give exactly one message; a null reason means that its wording is not compared.
TEST(SmlConfig, GrammarErrors) {
  struct {
    const char *link, *interface, *reason;
  } cases[] = {
      {"10.0.0.0/256", "", "Too many bits in bit mask."},
      {"*/R5/R6", "", "Receive limit already specified."},
      {"*/T5/T6", "", "Transmit limit already specified."},
      {"*/X1", "", "Invalid specifier."},
      {"*/16/16", "", "Invalid specifier."},
      {"", "*/M256", "Too many links specified."},
      {"", "*/M2/M3", "Link multiplier already specified."},
      {"", "*/T5", "Invalid specifier."},
      {"*/Rfast", "", nullptr},  // the decimal parser's own text
  };
  for (auto &c : cases) {
    std::vector<std::string> m = cs_messages(rs_sml_parse_config(nullptr, nullptr, c.link, c.interface));
    ASSERT_EQ(m.size(), 1u) << c.link << c.interface;
    if (c.reason != nullptr) {
      EXPECT_EQ(m[0], c.reason);
    }
  }
  // A limit of 0 is the same as an unset one, so the second R is not taken for a repeat.
  error_stack_t *e = rs_sml_parse_config(nullptr, nullptr, "*/R0/R5", "");
  EXPECT_EQ(e, nullptr);  // a first limit of 0 may be given again
  es_free(e);
  // Validation alone does not resolve; with lists, a bad address fails.
  EXPECT_EQ(rs_sml_parse_config(nullptr, nullptr, "no.such.host.invalid/24/T100", "x/M2"), nullptr);
  std::vector<sml_link_config_t> links;
  std::vector<sml_interface_t> interfaces;
  // The link text is valid by itself; the interface text is what fails. Both lists must still end
  // up empty, so a caller never holds half a configuration.
  e = rs_sml_parse_config(&links, &interfaces, "127.0.0.2/T100", "no.such.host.invalid");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_EINVAL);
  es_free(e);
  EXPECT_TRUE(links.empty());  // emptied on an error
  EXPECT_TRUE(interfaces.empty());
  // The server configuration's checks use the same parser.
  EXPECT_EQ(rs_sml_check_config_text("*/T1000000"), nullptr);
  EXPECT_EQ(rs_sml_check_interface_text("127.0.0.2/M4,::1"), nullptr);
  std::vector<std::string> m = cs_messages(rs_sml_check_interface_text("*/M999"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "Too many links specified.");
}

namespace {

struct lookup : ::testing::Test {
  // Clears the earlier entries first, so a test may configure more than once. The instance points
  // at the fixture's own vectors, which lets the index helpers work out positions in them.
  void configure(const char *link, const char *interface) {
    sml_config_clear(&links, &interfaces);
    memset((void *)&sml, 0, sizeof sml);
    sml.link_config = &links;
    sml.interfaces = &interfaces;
    error_stack_t *e = rs_sml_parse_config(&links, &interfaces, link, interface);
    ASSERT_EQ(e, nullptr) << es_text(e, ES_LAYOUT_LINE);
  }
  void TearDown() override {
    sml_config_clear(&links, &interfaces);
    for (rs_socket_addr_t *a : made) rs_socket_addr_destroy(a);
  }
  // The fixture keeps the address in made and destroys it in TearDown, so callers must not free
  // it.
  rs_socket_addr_t *addr(const char *host) {
    rs_socket_addr_t *a = nullptr;
    es_free(rs_socket_addr_client(host, 0, &a));
    made.push_back(a);
    return a;
  }
  int config_index(const char *host) {
    const sml_link_config_t *c = rs_sml_lookup_config(&sml, addr(host));
    // The lookup returns a pointer into the list, so subtracting the start gives the entry's
    // position; -1 stands for no match.
    return c == nullptr ? -1 : (int)(c - links.data());
  }
  int interface_index(const char *host) {
    const sml_interface_t *i = rs_sml_lookup_interface(&sml, addr(host));
    return i == nullptr ? -1 : (int)(i - interfaces.data());
  }
  rs_sml_t sml;
  std::vector<sml_link_config_t> links;
  std::vector<sml_interface_t> interfaces;
  std::vector<rs_socket_addr_t *> made;
};

}  // namespace

TEST_F(lookup, ConfigEntriesByMaskThenWildcard) {
  configure("10.1.0.0/16/T1000, 10.1.2.0/24/R5, */R7, 127.0.0.3", "");
  EXPECT_EQ(config_index("10.1.2.3"), 0);  // matched by two: the earlier one
  EXPECT_EQ(config_index("10.2.2.3"), 2);
  EXPECT_EQ(config_index("127.0.0.3"), 3);
  EXPECT_EQ(links[0].tx_limit, 1000u);
  EXPECT_EQ(links[1].rx_limit, 5u);
  EXPECT_EQ(links[3].mask_bits, (uint32_t)SML_MASK_ALL);
  configure("127.0.0.3", "");
  EXPECT_EQ(config_index("127.0.0.4"), -1);
}

TEST_F(lookup, InterfacesUnderTheDecidingConfigWidth) {
  configure("10.1.0.0/16", "10.1.9.9/M2, 127.0.0.2, */M5");
  EXPECT_EQ(interface_index("10.1.2.3"), 0);  // same /16 as the deciding entry
  EXPECT_EQ(interface_index("127.0.0.2"), 1);  // no config entry: exact address
  EXPECT_EQ(interface_index("127.0.0.9"), 2);  // the wildcard
  EXPECT_EQ(interfaces[0].multiplier, 2u);
  EXPECT_EQ(interfaces[2].multiplier, 5u);
  configure("", "127.0.0.2");
  EXPECT_EQ(interface_index("127.0.0.3"), -1);
}

TEST(SmlRecords, LayoutAndTheClientPlan) {
  std::vector<sml_link_config_t> links;
  std::vector<sml_interface_t> interfaces;
  ASSERT_EQ(rs_sml_parse_config(&links, &interfaces, "", "*/M3, 127.0.0.2, 127.0.0.3/M2, ::1"),
            nullptr);
  std::vector<uint8_t> r = sml_build_records(interfaces);
  ASSERT_EQ(r.size(), 4u * 32);
  uint32_t m1;
  // In a 32-byte record the magic takes bytes 0 to 3, the host bytes 4 to 19 and the multiplier
  // byte 20. IPv4 hosts are stored as IPv4-mapped IPv6 addresses, so one 16-byte field serves both
  // families.
  memcpy(&m1, &r[0], 4);
  EXPECT_EQ(m1, (uint32_t)SML_RECORD_MAGIC1);
  for (int i = 4; i < 20; ++i) EXPECT_EQ(r[i], 0) << i;  // "*": all zero
  EXPECT_EQ(r[20], 3);
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 2};
  EXPECT_EQ(memcmp(&r[32 + 4], mapped, 16), 0);
  char host[64];
  uint32_t m = 0;
  ASSERT_TRUE(sml_record_host(&r[0], host, sizeof host, &m));
  EXPECT_STREQ(host, "::");
  ASSERT_TRUE(sml_record_host(&r[96], host, sizeof host, &m));
  EXPECT_STREQ(host, "::1");
  // "::" x3 first, the control host without a multiplier: three strands
  // there, then one or its multiplier to each further record.
  std::vector<sml_strand_target_t> plan = sml_plan_strands(r.data(), (uint32_t)r.size(), "127.0.0.2");
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_STREQ(plan[0].host, "127.0.0.2");
  EXPECT_EQ(plan[0].count, 3u);
  EXPECT_STREQ(plan[1].host, "127.0.0.3");
  EXPECT_EQ(plan[1].count, 2u);
  EXPECT_STREQ(plan[2].host, "::1");
  EXPECT_EQ(plan[2].count, 1u);
  // No records: one strand to the control host.
  plan = sml_plan_strands(nullptr, 0, "127.0.0.5");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].count, 1u);
  // A record with a broken magic is skipped.
  r[0] ^= 1;
  // Passing 32 bytes leaves the damaged record as the sole input. The plan falls back to one
  // strand, not the three it asks for, just as with no records.
  plan = sml_plan_strands(r.data(), 32, "127.0.0.2");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].count, 1u);
  sml_config_clear(&links, &interfaces);
}
