// The BNP3 connection: golden words against python3's struct and
// zlib.crc32, the receives against a scripted peer on the other end of a
// loopback connection (absorbed version and reserved words, cancel signals,
// error payloads at and beyond their bounds, flipped bits), and random and
// truncated words that must end in an error, never an assertion.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/proto/bp_bnp.h"
#include "vuridodid/lib/proto/bp_bnp3.h"
#include "vuridodid/lib/proto/bp_bnp_helpers.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/proto/proto_pair.h"
#include "support/needs.h"

namespace {

// Lays out the 12-byte message: a big-endian 32-bit type, then a big-endian 64-bit value. The
// value goes in as given, so a caller that needs the checked form must use protected_word.
std::vector<uint8_t> word(uint32_t type, uint64_t value) {
  std::vector<uint8_t> m(12);
  bp_bnp3_encode_message(type, value, m.data());
  return m;
}
// The 64-bit value carries the 32-bit one in its upper half and the CRC-32 of its four big-endian
// bytes in its lower half, so bytes 4 to 7 are the value and bytes 8 to 11 the CRC.
std::vector<uint8_t> protected_word(uint32_t type, uint32_t value) {
  return word(type, bp_bnp3_protect(value));
}
// The error channel's words are 8 bytes, not 12: type and a 32-bit value, with no CRC behind them.
std::vector<uint8_t> error_word(uint32_t type, uint32_t value) {
  std::vector<uint8_t> m(8);
  en_store_be32(m.data(), type);
  en_store_be32(m.data() + 4, value);
  return m;
}
// Joins the parts in order with nothing between them, so a single put can script several
// consecutive words on one channel.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Every type of the table with a few values: the three forms from python.
TEST(Bnp3Words, GoldenAgainstPython) {
  if (!parse_have_python()) ORVIK_MISSING("python3");
  const uint32_t types[] = {BP_BNP3_ROUND,       BP_BNP3_FIRST_MENU,   BP_BNP3_MENU,
                            BP_BNP3_MENU_REPLY,  BP_BNP3_DATA_COUNT,   BP_BNP3_DATA,
                            BP_BNP3_DATA_V2,     BP_BNP3_RESEND,       BP_BNP3_RESEND_WORD,
                            BP_BNP3_RESEND_ACK,  BP_BNP3_RESEND_ACK_WORD, BP_BNP3_PROGRESS,
                            BP_BNP3_END,         BP_BNP3_COMPRESSION_QUERY, BP_BNP3_COMPRESSION_REPLY,
                            BP_BNP3_VERSION,     BP_BNP3_VERSION_WORD, BP_BNP3_CANCEL_WORD,
                            BP_BNP3_CANCEL,      BP_BNP3_ERROR,        BP_BNP3_NO_ERROR};
  // The values run from zero to all bits set. In the unprotected form each is shifted by 17 and
  // mixed with the filler: 1 becomes 0x20000, which gives 0xDEADBEEFDEAFBEEF, so both halves of
  // the 64-bit field carry set bits.
  const uint32_t values[] = {0, 1, 2046, 0xDEADBEEFu, 0xFFFFFFFFu};
  std::string input, ours;
  for (uint32_t t : types)
    for (uint32_t v : values) {
      input += std::to_string(t) + " " + std::to_string(v) + "\n";
      // One output line for each input line, three hex strings parted by single spaces. Spacing
      // and order must match the script's print exactly, because all 105 lines are compared as one
      // string.
      ours += parse_hex(protected_word(t, v).data(), 12) + " " +
              parse_hex(word(t, (uint64_t(v) << 17) ^ BP_BNP3_FILLER64).data(), 12) + " " +
              parse_hex(error_word(t, v).data(), 8) + "\n";
    }
  const std::string expected = parse_run_python(R"PY(
import struct, sys, zlib
for line in sys.stdin:
    t, v = map(int, line.split())
    p = struct.pack('>III', t, v, zlib.crc32(struct.pack('>I', v)))
    w = struct.pack('>IQ', t, ((v << 17) ^ 0xDEADBEEFDEADBEEF) & (2**64 - 1))
    e = struct.pack('>II', t, v)
    print(p.hex(), w.hex(), e.hex())
)PY", input);
  // Empty output means that the script did not run to its prints; stopping here keeps that apart
  // from a real difference in the encoding.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ours, expected);
  // The data message form of the helpers.
  EXPECT_EQ(parse_hex(word(0x12345678, 1).data(), 12), "123456780000000000000001");
}

// The connection under test sits on the server end, and the client end plays the peer by writing
// raw words. One thread drives both, so whatever a receive will need has to be written before it
// is called, or it would wait for good.
class Bnp3Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.ok());
    // Channel 3 carries control words, 4 the word channel and 6 the errors; the scripts below use
    // the same numbers.
    bp_bnp3_create(pair.server, 3, 4, 6, 0, &conn);
  }
  void TearDown() override { bp_bnp3_destroy(conn); }
  // The scripted peer's bytes on a channel.
  void put(uint32_t ch, const std::vector<uint8_t> &bytes) {
    error_stack_t *e = tr_write(pair.client, ch, bytes.data(), bytes.size(), true);
    ASSERT_EQ(e, nullptr) << proto_messages(e);
  }
  // Takes ownership of the error: the text is copied out before the stack is freed. Each message
  // in the text ends with a "|".
  std::string take_error(error_stack_t *e) {
    std::string s = proto_messages(e);
    es_free(e);
    return s;
  }
  ProtoPair pair;
  bp_bnp3_t *conn = nullptr;
};

// What one receive of the control channel makes of each script.
TEST_F(Bnp3Peer, ProtectedReceives) {
  // control, word and error are the bytes scripted on channels 3, 4 and 6. With code 0 the type,
  // value and peer_version are compared; otherwise the error's code is, and its text where
  // error_ref is set.
  struct Case {
    const char *name;
    std::vector<uint8_t> control, word, error;
    uint32_t type;         // returned when no error
    uint32_t value;
    const char *error_ref;  // expected in the error, or null
    int32_t code;
    uint32_t peer_version;
  };
  // Byte 11 is the last byte of the CRC, so the value 7 arrives intact and the check alone can
  // refuse the word.
  std::vector<uint8_t> flipped = protected_word(BP_BNP3_MENU, 7);
  flipped[11] ^= 0x10;
  // Byte 8 is the first CRC byte. A version word must pass its check before it is absorbed, so the
  // good menu word behind it is never returned.
  std::vector<uint8_t> flipped_version = protected_word(BP_BNP3_VERSION, 1);
  flipped_version[8] ^= 0x01;
  // An error payload is a big-endian 32-bit code followed by the text: here code 9 and "gone", 4 +
  // 4 = 8 bytes, the length its error word announces.
  std::vector<uint8_t> payload = {0, 0, 0, 9, 'g', 'o', 'n', 'e'};
  const Case cases[] = {
      {"plain", protected_word(BP_BNP3_MENU, 7), {}, {}, BP_BNP3_MENU, 7, nullptr, 0, 0},
      {"flipped crc bit", flipped, {}, {}, 0, 0, "90B376AD", 10021, 0},
      {"flipped bit in a version word", cat({flipped_version, protected_word(BP_BNP3_MENU, 7)}), {}, {}, 0, 0, "90B376AD", 10021, 0},
      {"version absorbed", cat({protected_word(BP_BNP3_VERSION, 5), protected_word(BP_BNP3_MENU, 2)}), {}, {}, BP_BNP3_MENU, 2, nullptr, 0, 5},
      {"reserved type drops its payload from the word channel",
       cat({protected_word(0x27377BA1u, 3), protected_word(0x58003BB1u, 0), protected_word(BP_BNP3_DATA_COUNT, 4)}),
       {1, 2, 3}, {}, BP_BNP3_DATA_COUNT, 4, nullptr, 0, 0},
      {"cancel with an error payload", word(BP_BNP3_CANCEL, BP_BNP3_FILLER64), {},
       cat({error_word(BP_BNP3_ERROR, 8), payload}), 0, 0, "gone", 9, 0},
      {"cancel without an error", word(BP_BNP3_CANCEL, BP_BNP3_FILLER64), {},
       error_word(BP_BNP3_NO_ERROR, BP_BNP3_FILLER32), 0, 0, "90B376AD", 10021, 0},
      {"error payload of length 4", word(BP_BNP3_CANCEL, BP_BNP3_FILLER64), {},
       cat({error_word(BP_BNP3_ERROR, 4), {0, 0, 0, 12}}), 0, 0, nullptr, 12, 0},
      {"error payload too short", word(BP_BNP3_CANCEL, BP_BNP3_FILLER64), {},
       error_word(BP_BNP3_ERROR, 3), 0, 0, "F188CB28", 10021, 0},
      {"error payload too long", word(BP_BNP3_CANCEL, BP_BNP3_FILLER64), {},
       error_word(BP_BNP3_ERROR, BP_BNP3_ERROR_PAYLOAD_MAX + 1), 0, 0, "F188CB28", 10021, 0},
      {"unknown error-channel word", word(BP_BNP3_CANCEL, BP_BNP3_FILLER64), {},
       error_word(0x11111111u, 0), 0, 0, "D21118C2", 10021, 0},
      {"truncated word", {1, 2, 3, 4, 5}, {}, {}, 0, 0, "288A61F3", 10021, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since the cancel state and peer_version live in it: the 5
    // left by "version absorbed" would fail the next case, which expects 0.
    bp_bnp3_destroy(conn);
    bp_bnp3_create(pair.server, 3, 4, 6, 0, &conn);
    if (!c.word.empty()) put(4, c.word);
    if (!c.error.empty()) put(6, c.error);
    if (!c.control.empty()) put(3, c.control);
    // Five bytes are no whole word, so the end of transmission must follow, or the receive would
    // wait for the other seven. That spends the connection and ends the loop, so a truncated case
    // has to stay last in the table.
    bool truncated = c.control.size() % 12 != 0;
    if (truncated) tr_send_eot(pair.client);
    uint32_t type = 0, value = 0;
    error_stack_t *e = bp_bnp3_receive_protected(conn, &type, &value);
    if (c.code == 0) {
      EXPECT_EQ(e, nullptr) << proto_messages(e);
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(conn->peer_version, c.peer_version);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), c.code);
      if (c.error_ref != nullptr) {
        EXPECT_NE(proto_messages(e).find(c.error_ref), std::string::npos) << proto_messages(e);
      }
    }
    es_free(e);
    // A cancel is answered with "no error" on the error channel.
    if (c.control.size() >= 12 && en_load_be32(c.control.data()) == BP_BNP3_CANCEL) {
      EXPECT_TRUE(bp_bnp3_is_cancel_pending(conn));
      uint32_t t = 0, v = 0;
      // Read from the peer's end, this shows that the answer goes out even when the error word
      // itself was refused, as in the cases with a bad length or an unknown type.
      error_stack_t *r = bp_bnp3_receive_message32(pair.client, 6, &t, &v);
      EXPECT_EQ(r, nullptr);
      es_free(r);
      EXPECT_EQ(t, BP_BNP3_NO_ERROR);
    }
    if (truncated || tr_failed(pair.server)) break;  // the connection is spent
    // Whatever the case left behind goes before the next one.
    tr_send_eot(pair.client);
    // The server end may have sent its end already, and it must not go twice. Both ends are sent
    // before either is waited for, because the one thread would otherwise block on an end it has
    // yet to send.
    if (!pair.server->eot_sent) tr_send_eot(pair.server);
    tr_receive_until_eot(pair.server);
    tr_receive_until_eot(pair.client);
    tr_end(pair.server);
    tr_end(pair.client);
  }
}

// The poll returns nothing below a whole word, absorbs versions and
// reserved words, and hands out the first other word.
TEST_F(Bnp3Peer, Poll) {
  // Starts true so that the first poll has to clear it.
  bool got = true;
  uint32_t type = 0, value = 0;
  const std::vector<uint8_t> reply = protected_word(BP_BNP3_MENU_REPLY, 3);
  // Eleven of the word's twelve bytes. The poll must leave them in the channel, as the last byte
  // sent later completes this same word.
  put(3, std::vector<uint8_t>(reply.begin(), reply.begin() + 11));
  while (tr_channel_available(pair.server, 3) < 11) tr_receive_parcel(pair.server);
  ASSERT_EQ(bp_bnp3_poll_protected(conn, 3, &got, &type, &value), nullptr);
  EXPECT_FALSE(got);
  // The missing byte and three whole words bring the channel to 11 + 1 + 36 = 48 bytes, the count
  // waited for below; it is reached only if the first poll consumed nothing.
  put(3, cat({{reply.back()}, protected_word(BP_BNP3_VERSION, 1),
              protected_word(0x30AA4661u, 2), protected_word(BP_BNP3_RESEND, BP_BNP3_FILLER32)}));
  // The payload of the reserved word, whose value 2 is its length in bytes on the word channel.
  // Channel 4 being empty at the end shows that it was dropped.
  put(4, {9, 9});
  while (tr_channel_available(pair.server, 3) < 48) tr_receive_parcel(pair.server);
  ASSERT_EQ(bp_bnp3_poll_protected(conn, 3, &got, &type, &value), nullptr);
  EXPECT_TRUE(got);
  EXPECT_EQ(type, BP_BNP3_MENU_REPLY);
  EXPECT_EQ(value, 3u);
  // This poll passes over the version and reserved words to reach the resend, so peer_version is 1
  // from here on.
  ASSERT_EQ(bp_bnp3_poll_protected(conn, 3, &got, &type, &value), nullptr);
  EXPECT_TRUE(got);
  EXPECT_EQ(type, BP_BNP3_RESEND);
  EXPECT_EQ(conn->peer_version, 1u);
  EXPECT_EQ(tr_channel_available(pair.server, 4), 0u);
  // A polled cancel is not a signal: its filler fails the protection.
  put(3, word(BP_BNP3_CANCEL, BP_BNP3_FILLER64));
  while (tr_channel_available(pair.server, 3) < 12) tr_receive_parcel(pair.server);
  error_stack_t *e = bp_bnp3_poll_protected(conn, 3, &got, &type, &value);
  EXPECT_NE(take_error(e).find("90B376AD"), std::string::npos);
}

// The first receive sends both version words once; a cancel with no
// reason sends the "49AB3CF1" error and returns it.
TEST_F(Bnp3Peer, VersionOnceAndCancelWithoutReason) {
  put(4, word(BP_BNP3_PROGRESS, 5));
  put(4, word(BP_BNP3_PROGRESS, 6));
  uint32_t type = 0;
  uint64_t value = 0;
  // Two receives, because the version words must go out with the first and not again with the
  // second.
  for (int i = 0; i < 2; i++) ASSERT_EQ(bp_bnp3_receive_word(conn, &type, &value), nullptr);
  EXPECT_EQ(value, 6u);
  uint32_t t = 0;
  uint64_t v = 0;
  ASSERT_EQ(bp_bnp3_receive_message64(pair.client, 3, &t, &v), nullptr);
  EXPECT_EQ(t, BP_BNP3_VERSION);
  EXPECT_EQ(v, bp_bnp3_protect(1));
  ASSERT_EQ(bp_bnp3_receive_message64(pair.client, 4, &t, &v), nullptr);
  EXPECT_EQ(t, BP_BNP3_VERSION_WORD);
  // One word was taken from each channel above, so a zero sum means that no second version word
  // has arrived on either.
  EXPECT_EQ(tr_channel_available(pair.client, 3) + tr_channel_available(pair.client, 4), 0u);
  // The peer answers the cancel with no error.
  put(6, error_word(BP_BNP3_NO_ERROR, BP_BNP3_FILLER32));
  error_stack_t *e = bp_bnp3_send_cancel(conn, nullptr);
  EXPECT_NE(take_error(e).find("49AB3CF1"), std::string::npos);
  EXPECT_TRUE(bp_bnp3_is_cancelled(conn));
  ASSERT_EQ(bp_bnp3_receive_message64(pair.client, 4, &t, &v), nullptr);
  EXPECT_EQ(t, BP_BNP3_CANCEL_WORD);
  ASSERT_EQ(bp_bnp3_receive_message64(pair.client, 3, &t, &v), nullptr);
  EXPECT_EQ(t, BP_BNP3_CANCEL);
  uint32_t et = 0, length = 0;
  ASSERT_EQ(bp_bnp3_receive_message32(pair.client, 6, &et, &length), nullptr);
  EXPECT_EQ(et, BP_BNP3_ERROR);
  // The announced length covers the 4-byte code as well as the text, which is why the text is
  // looked for from offset 4 and is length - 4 long.
  std::vector<char> text(length);
  bool complete = false;
  uint64_t got = 0;
  ASSERT_EQ(tr_read_bytes(pair.client, 6, text.data(), length, &complete, &got), nullptr);
  EXPECT_EQ(en_load_be32(text.data()), 10021u);
  EXPECT_NE(std::string(text.data() + 4, length - 4).find("49AB3CF1"), std::string::npos);
}

// The dispatch object refuses what no BNP3 sender can do, and hands out
// nothing then.
TEST_F(Bnp3Peer, DispatchRefusals) {
  bp_settings_t *settings = bp_settings_create();
  bp_settings_reset_defaults(settings);
  // A null text with code 0 marks the row that must be accepted.
  struct Case {
    uint32_t protocol;
    uint8_t version2, compressed;
    uint64_t shift;
    int32_t code;
    const char *text;
  };
  const Case cases[] = {
      {BP_BNP_VERSION_NONE, 0, 0, 0, 7, "Replication cannot be performed using the \"None\" differencing protocol."},
      {BP_BNP_VERSION_BNP4, 0, 0, 0, 7, "Replication cannot be performed using the \"BNP4\" differencing protocol."},
      {BP_BNP_VERSION_BNP3, 0, 0, 2, 10000, "Shift is not currently supported for BNP3."},
      {BP_BNP_VERSION_BNP3, 0, 1, 0, 10000, "BNP3 V2 must be used when transferring compressed blocklets."},
      {BP_BNP_VERSION_BNP3, 1, 1, 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.protocol);
    // A non-null marker, so that a null afterwards proves that the refusal cleared the output
    // rather than left it alone.
    bp_bnp_t *bnp = reinterpret_cast<bp_bnp_t *>(1);
    bp_bnp_version_t v = {c.protocol, c.version2, 1};
    error_stack_t *e = bp_bnp_create(v, c.compressed, pair.client, 3, 4, 6, settings, nullptr, c.shift, nullptr,
                                     nullptr, &bnp);
    EXPECT_EQ(es_code_or_zero(e), c.code);
    if (c.text != nullptr) {
      // The comparison is exact: one message and its closing "|", so a second message on the stack
      // would fail the case.
      EXPECT_EQ(proto_messages(e), std::string(c.text) + "|");
    }
    EXPECT_EQ(bnp == nullptr, c.code != 0);
    es_free(e);
    // Refused cases reach this with null.
    bp_bnp_destroy(bnp);
  }
  bp_settings_destroy(settings);
}

// Random and truncated words on all three channels: every receive ends
// in an error or a word, never an assertion or a hang.
TEST_F(Bnp3Peer, RandomWordsNeverStop) {
  // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
  std::mt19937_64 rng(31);
  // The pick below is rng() % 8, so the table must keep eight entries.
  const uint32_t kinds[] = {BP_BNP3_VERSION, BP_BNP3_CANCEL, 0x27377BA1u, BP_BNP3_MENU,
                            BP_BNP3_VERSION_WORD, BP_BNP3_CANCEL_WORD, 0x3330EF3Bu, BP_BNP3_ERROR};
  for (int round = 0; round < 40; round++) {
    pair.close_server();
    pair.close_client();
    // Each round spends its connection by sending the end of transmission, so none can be shared
    // between rounds.
    ProtoPair fresh;
    ASSERT_TRUE(fresh.ok());
    bp_bnp3_t *c = nullptr;
    bp_bnp3_create(fresh.server, 3, 4, 6, 0, &c);
    for (uint32_t ch : {3u, 4u, 6u}) {
      std::vector<uint8_t> bytes;
      int words = static_cast<int>(rng() % 4);
      for (int i = 0; i < words; i++) {
        uint32_t type = kinds[rng() % 8];
        // About a third of the values carry a matching CRC and get past the check. The others, 0
        // to 63, have a zero upper half, whose CRC is 0x2144DF1C, so as protected words they fail.
        uint64_t value = rng() % 3 == 0 ? bp_bnp3_protect(static_cast<uint32_t>(rng() % 40)) : rng() % 64;
        auto w = word(type, value);
        bytes.insert(bytes.end(), w.begin(), w.end());
      }
      // Up to 19 loose bytes after the whole words, which often leaves the channel ending inside a
      // word.
      auto noise = parse_random_bytes(rng, rng() % 20);
      bytes.insert(bytes.end(), noise.begin(), noise.end());
      if (!bytes.empty()) es_free(tr_write(fresh.client, ch, bytes.data(), bytes.size(), true));
    }
    // Sent before the receives, so that one which runs out of bytes meets the end instead of
    // waiting for more.
    tr_send_eot(fresh.client);
    for (int i = 0; i < 4; i++) {
      uint32_t type = 0, value = 0;
      uint64_t v64 = 0;
      bool got = false;
      // Rounds 0 to 3 call the protected receive, the word receive, the poll and the protected
      // receive again, all on the same connection.
      error_stack_t *e = (i % 3 == 0)   ? bp_bnp3_receive_protected(c, &type, &value)
                         : (i % 3 == 1) ? bp_bnp3_receive_word(c, &type, &v64)
                                        : bp_bnp3_poll_protected(c, 3, &got, &type, &value);
      // Noted before the error is freed; the first failure ends the round.
      bool failed = e != nullptr;
      es_free(e);
      if (failed) break;
    }
    bp_bnp3_destroy(c);
  }
}

}  // namespace
