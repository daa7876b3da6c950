// The BNP4 message records: golden bytes checked against python3's struct,
// round trips in every version form, the length rules, the refusals of
// hostile fields before they are read, the merge of a received blocklet,
// and random and cut input to every reader (run under ASan+UBSan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/text/array.h"
#include "support/needs.h"
#include "vuridodid/lib/base/bp_statistics.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_server.h"
#include "vuridodid/lib/proto/bp_bnp4_blocklet_request.h"
#include "vuridodid/lib/proto/bp_bnp4_common.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_menu_request.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_reply.h"
#include "vuridodid/lib/proto/bp_bnp4_tag_request.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/parse/parse_test_util.h"
#include "vuridodid/proto/bnp4_readers.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/support/bp_test_util.h"

namespace {

// A global's initialiser runs before the test bodies, so the library start is done by the time any
// of them builds a pair or a record.
const bool kStarted = bp_test_start_library();
// The one channel for all menu, blocklet and tag messages here. The set-up tests name their
// channels themselves, since those messages travel on others.
const uint32_t kCh = BP_BNP4_MENU_CHANNEL;

using Bytes = std::vector<uint8_t>;

// Consumes the stack: it is freed here, so a caller that still needs its error, or whose error
// belongs to a record, passes es_copy. The result is the code, a colon, then each message followed
// by a bar, as in "10031:first|second|".
std::string text_of(error_stack_t *e) {
  std::string t = std::to_string(es_code_or_zero(e)) + ":" + proto_messages(e);
  es_free(e);
  return t;
}

// A pair whose client writes and whose server reads, in one thread: the
// messages are small enough to wait in the socket.
class Bnp4 : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use both ends of
  // the pair without checking them again.
  void SetUp() override { ASSERT_TRUE(pair.ok()); }
  // What the client wrote on the channel, once the channel has ended.
  Bytes sent() {
    // The end of the channel goes out first, because the sync on the next line reads until the
    // channel has ended. A test that wants to go on writing after this call needs a fresh pair.
    tr_send_eoc(pair.client, kCh);
    bp_trans_sync_channel(pair.server, kCh);
    Bytes bytes(tr_channel_available(pair.server, kCh));
    // An empty vector may have a null data pointer, so nothing is taken when nothing arrived.
    if (!bytes.empty()) tr_channel_take(pair.server, kCh, bytes.data(), bytes.size());
    return bytes;
  }
  // With end set to false the channel stays open for more writes. A failed ASSERT in this void
  // helper returns from the helper only; the calling test goes on with the failure recorded.
  void send_raw(const Bytes &bytes, bool end = true) {
    ASSERT_EQ(tr_write_raw(pair.client, kCh, bytes.data(), bytes.size()), nullptr);
    ASSERT_EQ(tr_flush_channel(pair.client, kCh), nullptr);
    if (end) tr_send_eoc(pair.client, kCh);
  }
  // The bytes the server has not read yet, after the channel has ended.
  uint64_t left() {
    // The channel must have been ended by an earlier send. After the sync everything sent has
    // arrived, so a count of 0 means the readers consumed it all and not that bytes are still on
    // their way.
    bp_trans_sync_channel(pair.server, kCh);
    return tr_channel_available(pair.server, kCh);
  }
  transact_t *out() { return pair.client; }
  transact_t *in() { return pair.server; }
  ProtoPair pair;
};

// Builds a record with predictable contents. The hash bytes are seed, seed+1 and so on, the same
// rule as hsh() in the Python helpers, so both sides agree on a hash from its width and seed. The
// width must not exceed 32, the size of the local hash buffer.
bp_parsed_blocklet_t blocklet(uint32_t flags, uint64_t length, uint64_t width, uint8_t seed,
                              uint32_t reference = 0, uint64_t compressed_length = 0,
                              const void *data = nullptr) {
  uint8_t hash[32];
  for (uint64_t i = 0; i < width; i++) hash[i] = static_cast<uint8_t>(seed + i);
  bool meta = (flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
  bool pattern = (flags & BP_PARSED_BLOCKLET_PATTERN) != 0;
  bp_parsed_blocklet_t b;
  // A metadata record gets a second length that differs from its first, so that swapped fields
  // show: length 100 gives 107, and 107 is what the golden bytes expect in the second length
  // field. A pattern record ignores the reference argument and carries 0x41414141, which takes the
  // reference's place in the wire's value field.
  bp_parsed_blocklet_set(&b, data, length, compressed_length, meta ? length + 7 : length,
                         meta ? 0 : length, flags, pattern ? 0 : reference,
                         pattern ? 0x41414141u : 0, hash, width);
  return b;
}

// The callers hand the result straight to a request and never free it themselves. A status array
// that is needed again after such a hand-over goes in as an array_dup.
array_t *array_of(const std::vector<bp_parsed_blocklet_t> &v) {
  array_t *a = array_new(sizeof(bp_parsed_blocklet_t));
  for (const auto &b : v) array_append(a, &b);
  return a;
}

// Compares every field the tests expect to survive the wire, but not the data pointer, which
// differs between sender and receiver. The widths are compared before the bytes, so memcmp runs
// only when both hashes have the same width.
bool same_blocklet(const bp_parsed_blocklet_t &a, const bp_parsed_blocklet_t &b) {
  return a.length == b.length && a.compressed_length == b.compressed_length &&
         a.input_length == b.input_length && a.unfiltered_length == b.unfiltered_length &&
         a.flags == b.flags && a.reference == b.reference && a.pattern == b.pattern &&
         a.hash.width == b.hash.width && memcmp(a.hash.bytes, b.hash.bytes, a.hash.width) == 0;
}

std::string python(const std::string &script) { return parse_run_python(script, ""); }

// ---- golden bytes ---------------------------------------------------------------------

// The python side of the golden checks: the tables' fields packed with
// struct, printed in hexadecimal.
const char kPythonHelpers[] = R"PY(
import struct, sys
def tag(b): return struct.pack('>B', len(b)) + b
def hsh(w, seed): return bytes((seed + i) & 255 for i in range(w))
def rec(flags, w, seed, length, second, value, clen=None):
    body = struct.pack('>BH', flags, w) + hsh(w, seed) + struct.pack('>IIQ', length, second, value)
    if clen is not None: body += struct.pack('>I', clen)
    return struct.pack('>H', len(body)) + body
def ent(w, seed, length, cluster):
    body = struct.pack('>H', w) + hsh(w, seed) + struct.pack('>IQ', length, cluster)
    return struct.pack('>H', len(body)) + body
def err(code, text):
    if code == 0: return struct.pack('>II', 4, 0)
    t = text.encode()
    return struct.pack('>III', len(t) + 8, code, len(t)) + t
def frame(cmd, counted, body): return struct.pack('>II', cmd, counted) + body
def out(b): print(b.hex())
)PY";

// Writes one message after another to the same channel and compares the whole stream with one
// built independently in Python. The order of the writes here and of the frames in the script must
// stay the same; a message added in one place needs its twin in the other.
TEST_F(Bnp4, GoldenBytesAgainstPythonStruct) {
  if (!parse_have_python()) ORVIK_MISSING("python3");
  const uint8_t tag_bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  // The requests and the menu reply each receive a copy of this tag, while the tag request and tag
  // reply are given the original. It is therefore destroyed once, after the last write.
  bp_blob_tag_t *tag = bp_blob_tag_create(tag_bytes, 4);
  // Menu request: a plain, a compressed and a pattern record, hash width 16,
  // in both forms; then a final empty menu without a tag.
  std::vector<bp_parsed_blocklet_t> offered = {
      blocklet(0, 4096, 16, 1, 77),
      blocklet(BP_PARSED_BLOCKLET_COMPRESSED, 8192, 16, 2, 5, 1000),
      blocklet(BP_PARSED_BLOCKLET_PATTERN, 512, 16, 3),
      blocklet(BP_PARSED_BLOCKLET_META_DATA, 100, 16, 4)};
  // Versions 1 and 2 use the short command numbers, versions 3 and 4 the others: version 2 gives
  // command 101 here and version 4 gives 104. The record bytes are the same in both; the command
  // and the announced length differ.
  for (uint32_t version : {2u, 4u}) {
    bp_bnp4_menu_request_t *r =
        bp_bnp4_menu_request_new(true, false, true, false, false, true, false, array_of(offered),
                                 9, bp_blob_tag_copy(tag), 123456789012ull);
    uint64_t data = 0;
    ASSERT_EQ(bp_bnp4_menu_request_write(r, version, out(), kCh, nullptr, &data), nullptr);
    // The total counts the bytes that would travel as data, so the compressed record adds its 1000
    // and not its plain 8192. The sum is 5708.
    EXPECT_EQ(data, 4096u + 1000u + 512u + 100u);
    bp_bnp4_menu_request_destroy(r);
  }
  // Null stands for both the blocklets and the tag. The missing tag is still written as a single
  // zero width byte, so the announced length is 18 + 1 = 19.
  bp_bnp4_menu_request_t *fin = bp_bnp4_menu_request_new(true, false, false, false, true, false,
                                                         false, nullptr, 4, nullptr, 5);
  uint64_t data = 0;
  ASSERT_EQ(bp_bnp4_menu_request_write(fin, 3, out(), kCh, nullptr, &data), nullptr);
  bp_bnp4_menu_request_destroy(fin);
  // Menu reply with an error and two statuses.
  array_t *statuses = array_new(sizeof(bp_bnp4_reply_status_t));
  // A status takes 9 bytes on the wire, one for the kind and eight for the value. The script
  // expects kind 1 for BP_BNP4_MATCHED and kind 0 for BP_BNP4_MATCHED_FLAGGED.
  bp_bnp4_reply_status_t s1 = {BP_BNP4_MATCHED, 42}, s2 = {BP_BNP4_MATCHED_FLAGGED, 7};
  array_append(statuses, &s1);
  array_append(statuses, &s2);
  bp_operation_statistics_t stats;
  bp_operation_statistics_init(&stats);
  // The three counters close the menu reply as 64-bit values in this order. Distinct numbers make
  // a swapped pair visible.
  bp_operation_statistics_set(&stats, 1000, 600, 300);
  // The reply takes over the error, the status array and the tag copy: none of them is freed in
  // this test, only the reply is destroyed. The error code named here must reach the wire as
  // 10031.
  bp_bnp4_menu_reply_t *reply = bp_bnp4_menu_reply_new(
      true, es_new(ES_CODE_VD_DIFF_PROTOCOL, "bad"), 9, 2, statuses, bp_blob_tag_copy(tag), &stats);
  ASSERT_EQ(bp_bnp4_menu_reply_write(reply, out(), kCh, nullptr), nullptr);
  bp_bnp4_menu_reply_destroy(reply);
  // Blocklet request: the second of three wanted, in both forms.
  for (uint32_t version : {1u, 3u}) {
    bp_bnp4_blocklet_request_t req;
    bp_bnp4_blocklet_request_init(&req);
    bp_bnp4_blocklet_request_set(&req, false, false, true, bp_blob_tag_copy(tag),
                                 array_of({offered[0], offered[1], offered[2]}));
    array_t *st = array_new(sizeof(bp_bnp4_reply_status_t));
    // Only blocklets with the status BP_BNP4_NEEDED are asked for. With matched, needed, matched
    // the request holds the middle one alone, and its entry carries the plain length 8192 rather
    // than the compressed 1000.
    bp_bnp4_reply_status_t m = {BP_BNP4_MATCHED, 1}, n = {BP_BNP4_NEEDED, 0};
    array_append(st, &m);
    array_append(st, &n);
    array_append(st, &m);
    uint32_t count = 0;
    // The 0 is the index of the first status to look at, and count receives the number of entries
    // written. The status array stays with the caller, who frees it below.
    ASSERT_EQ(bp_bnp4_blocklet_request_write(&req, version, out(), kCh, 0, st, nullptr, &count),
              nullptr);
    EXPECT_EQ(count, 1u);
    array_free(st);
    bp_bnp4_blocklet_request_release(&req);
  }
  // Blocklet reply with data in both forms, and one with an error.
  const uint8_t payload[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  // Length 6 equals the payload's size, so the six letters follow the record directly. With no
  // error the message still has an error field, of size 4 and code 0.
  bp_parsed_blocklet_t with_data = blocklet(0, 6, 16, 9, 3, 0, payload);
  for (uint32_t version : {2u, 4u}) {
    bp_bnp4_blocklet_reply_t br;
    bp_bnp4_blocklet_reply_init(&br, true, false, &with_data, nullptr);
    ASSERT_EQ(bp_bnp4_blocklet_reply_write(&br, version, out(), kCh, nullptr, nullptr), nullptr);
  }
  bp_bnp4_blocklet_reply_t failed;
  // An error reply still carries the blocklet's record but no data: the expected bytes stop after
  // the record although with_data points at a payload. This reply holds an error stack, which is
  // why it is cleared afterwards while the two above are not.
  bp_bnp4_blocklet_reply_init(&failed, false, false, &with_data, es_new(10031, "gone"));
  ASSERT_EQ(bp_bnp4_blocklet_reply_write(&failed, 4, out(), kCh, nullptr, nullptr), nullptr);
  bp_bnp4_blocklet_reply_clear(&failed);
  // Tag request and tag reply.
  bp_bnp4_tag_request_t tq;
  bp_bnp4_tag_request_init(&tq);
  // The wire order differs from the argument order: flags, tag, BLOB length, and the reference
  // count last. A length of 2^40 does not fit 32 bits, so a field written too narrow would show.
  bp_bnp4_tag_request_set(&tq, true, 3, tag, 1ull << 40);
  ASSERT_EQ(bp_bnp4_tag_request_write(&tq, out(), kCh), nullptr);
  // A tag reply starts with the tag, then its type, then the error field. Here the type is 2 with
  // an empty error; the next one has type 4 and, for its null tag, a single zero byte.
  ASSERT_EQ(bp_bnp4_tag_reply_write(tag, BP_BNP4_TAG_NOT_HELD, nullptr, out(), kCh), nullptr);
  error_stack_t *xy = es_new(10031, "xy");
  ASSERT_EQ(bp_bnp4_tag_reply_write(nullptr, BP_BNP4_TAG_FAILED, xy, out(), kCh), nullptr);
  // The tag reply writer leaves the error with its caller, unlike the menu reply, which takes over
  // the one it is built with.
  es_free(xy);
  bp_blob_tag_destroy(tag);
  Bytes wire = sent();
  // A frame's announced length is not always the size of its body. Messages with an error field
  // leave out that field's own 4-byte size: the menu reply has 72 body bytes and announces 68.
  // Commands 101, 201 and 202 announce 2 bytes more per record than they write: the menu of four
  // records has 175 body bytes, announced as 183 under 101 and as 175 under 104.
  const std::string expected = python(std::string(kPythonHelpers) + R"PY(
T = bytes([0xde, 0xad, 0xbe, 0xef])
recs = [rec(0, 16, 1, 4096, 4096, 77), rec(4, 16, 2, 8192, 8192, 5, 1000),
        rec(0x20, 16, 3, 512, 512, 0x41414141), rec(2, 16, 4, 100, 107, 0)]
body = struct.pack('>HIIQ', 0x19, 9, 4, 123456789012) + tag(T) + b''.join(recs)
w = frame(101, len(body) + 2 * len(recs), body) + frame(104, len(body), body)
body = struct.pack('>HIIQ', 0x12, 4, 0, 5) + tag(b'')
w += frame(104, 18 + 1, body)
body = struct.pack('>H', 1) + err(10031, 'bad') + struct.pack('>II', 9, 2) + \
       struct.pack('>BQ', 1, 42) + struct.pack('>BQ', 0, 7) + tag(T) + struct.pack('>QQQ', 1000, 600, 300)
w += frame(103, len(body) - 4, body)
body = struct.pack('>H', 4) + tag(T) + struct.pack('>I', 1) + ent(16, 2, 8192, 5)
w += frame(201, len(body) + 2, body) + frame(203, len(body), body)
r = rec(0, 16, 9, 6, 6, 3)
body = struct.pack('>H', 2) + err(0, '') + r + b'abcdef'
w += frame(202, len(body) - 4 + 2, body) + frame(204, len(body) - 4, body)
body = struct.pack('>H', 0) + err(10031, 'gone') + r
w += frame(204, len(body) - 4, body)
body = struct.pack('>H', 1) + tag(T) + struct.pack('>QI', 1 << 40, 3)
w += frame(1, len(body), body)
body = tag(T) + struct.pack('>H', 2) + err(0, '')
w += frame(2, len(body) - 4, body)
body = tag(b'') + struct.pack('>H', 4) + err(10031, 'xy')
w += frame(2, len(body) - 4, body)
out(w)
)PY");
  // Python's print ends its line, hence the added newline.
  EXPECT_EQ(parse_hex(wire.data(), wire.size()) + "\n", expected);
}

// ---- round trips -------------------------------------------------------------------------

TEST_F(Bnp4, EveryMessageRoundTripsInEveryVersion) {
  const uint8_t tag_bytes[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const uint8_t payload[300] = {7};
  // The set covers the edges: the widest hash (32) and none at all (0), the largest reference that
  // fits 32 bits, and each special flag. The first two records both carry 300 bytes of data, one
  // plain and one compressed from 9000, so one buffer size serves both replies further down.
  std::vector<bp_parsed_blocklet_t> offered = {
      blocklet(0, 300, 20, 1, 77, 0, payload),
      blocklet(BP_PARSED_BLOCKLET_COMPRESSED, 9000, 32, 2, 0xFFFFFFFFu, 300, payload),
      blocklet(BP_PARSED_BLOCKLET_PATTERN, 512, 0, 3),
      blocklet(BP_PARSED_BLOCKLET_META_DATA, 100, 16, 4),
      blocklet(BP_PARSED_BLOCKLET_SKIPPED_FILTER | BP_PARSED_BLOCKLET_INCOMPRESSIBLE, 64, 8, 5, 9)};
  for (uint32_t version = 1; version <= 4; version++) {
    SCOPED_TRACE(version);
    // Each version gets its own pair, so a message left unread by one version cannot shift the
    // reads of the next.
    ProtoPair p;
    ASSERT_TRUE(p.ok());
    bp_blob_tag_t *tag = bp_blob_tag_create(tag_bytes, 20);
    // The offset and the BLOB length are all ones, which would expose a reader that narrows them
    // or treats them as signed. The fifth argument, finish, stays false because it conflicts with
    // the tag flag.
    bp_bnp4_menu_request_t *mq = bp_bnp4_menu_request_new(
        true, true, true, true, false, true, true, array_of(offered), 0xFFFFFFFFu, bp_blob_tag_copy(tag), ~0ull);
    uint64_t data = 0;
    ASSERT_EQ(bp_bnp4_menu_request_write(mq, version, p.client, kCh, nullptr, &data), nullptr);
    array_t *statuses = array_new(sizeof(bp_bnp4_reply_status_t));
    for (uint32_t i = 0; i < offered.size(); i++) {
      // Even positions are matched and carry their index plus 100, odd ones are needed and carry
      // 0. Of the five, 0, 2 and 4 are matched and 1 and 3 are needed; the counts expected below
      // follow from this.
      bp_bnp4_reply_status_t s = {i % 2 == 0 ? BP_BNP4_MATCHED : BP_BNP4_NEEDED, i % 2 == 0 ? i + 100 : 0};
      array_append(statuses, &s);
    }
    // The reply gets a duplicate because the statuses are used again for the blocklet request and
    // freed at the end of the round.
    bp_bnp4_menu_reply_t *mr = bp_bnp4_menu_reply_new(false, nullptr, 5, offered.size(), array_dup(statuses),
                                                      nullptr, nullptr);
    ASSERT_EQ(bp_bnp4_menu_reply_write(mr, p.client, kCh, nullptr), nullptr);
    bp_bnp4_blocklet_request_t bq;
    bp_bnp4_blocklet_request_init(&bq);
    bp_bnp4_blocklet_request_set(&bq, false, true, true, bp_blob_tag_copy(tag), array_of(offered));
    uint32_t wanted = 0;
    ASSERT_EQ(bp_bnp4_blocklet_request_write(&bq, version, p.client, kCh, 1, statuses, nullptr, &wanted), nullptr);
    EXPECT_EQ(wanted, 2u);  // 1 and 3 from index 1 on
    for (int i = 0; i < 2; i++) {
      bp_bnp4_blocklet_reply_t br;
      // The second flag is set for the second reply only. It is what makes that reply come back as
      // kind 3 while the first is kind 2.
      bp_bnp4_blocklet_reply_init(&br, true, i == 1, &offered[i], nullptr);
      ASSERT_EQ(bp_bnp4_blocklet_reply_write(&br, version, p.client, kCh, nullptr, nullptr), nullptr);
    }
    bp_bnp4_tag_request_t tq;
    bp_bnp4_tag_request_init(&tq);
    bp_bnp4_tag_request_set(&tq, false, 0xFFFFFFFFu, tag, 12345);
    ASSERT_EQ(bp_bnp4_tag_request_write(&tq, p.client, kCh), nullptr);
    error_stack_t *why = es_new(10031, "first");
    es_add(why, "second");
    ASSERT_EQ(bp_bnp4_tag_reply_write(tag, BP_BNP4_TAG_FAILED, why, p.client, kCh), nullptr);
    // The channel is flushed but not ended, as every reader here takes exactly one message and
    // needs no end of channel to know where it stops.
    ASSERT_EQ(tr_flush_channel(p.client, kCh), nullptr);

    // The target reads the menu request.
    uint32_t command = 0, length = 0;
    // The menu request's head is read separately, since the command and the announced length have
    // to be passed to its reader. The length must equal the writer's own rule, including the 2
    // extra bytes per record in versions 1 and 2.
    ASSERT_EQ(bp_bnp4_read_command(p.server, kCh, &command, &length), nullptr);
    EXPECT_EQ(command, version > 2 ? 104u : 101u);
    EXPECT_EQ(length, bp_bnp4_menu_request_body_length(mq, version));
    bp_bnp4_menu_request_t *mq2 = bp_bnp4_menu_request_create();
    // The last argument bounds the number of records accepted; five is well within 1024.
    ASSERT_EQ(bp_bnp4_menu_request_read(mq2, command, p.server, kCh, nullptr, length, 1024), nullptr);
    EXPECT_EQ(mq2->flags, mq->flags);
    EXPECT_TRUE(bp_bnp4_menu_request_is_tag(mq2) && bp_bnp4_menu_request_is_store(mq2));
    EXPECT_FALSE(bp_bnp4_menu_request_is_finish(mq2));
    EXPECT_EQ(mq2->offset, 0xFFFFFFFFu);
    EXPECT_EQ(mq2->blob_length, ~0ull);
    ASSERT_NE(mq2->tag, nullptr);
    EXPECT_TRUE(bp_blob_tag_equal(mq2->tag, tag));
    ASSERT_EQ(array_count(mq2->blocklets), offered.size());
    for (size_t i = 0; i < offered.size(); i++) {
      auto *b = static_cast<bp_parsed_blocklet_t *>(array_get(mq2->blocklets, i));
      EXPECT_TRUE(same_blocklet(*b, offered[i])) << i;
      // A menu describes blocklets without their contents, so the data pointer is null even for
      // the two records that were offered with a payload.
      EXPECT_EQ(b->data, nullptr);
    }
    // The source reads the menu reply.
    bp_bnp4_menu_reply_t *mr2 = bp_bnp4_menu_reply_create();
    // The bound is the number of blocklets offered: a reply may not hold more statuses than the
    // menu it answers.
    ASSERT_EQ(bp_bnp4_menu_reply_read(mr2, p.server, kCh, nullptr, offered.size()), nullptr);
    EXPECT_FALSE(bp_bnp4_menu_reply_is_final(mr2));
    EXPECT_EQ(mr2->offset, 5u);
    ASSERT_EQ(mr2->count, offered.size());
    for (uint32_t i = 0; i < offered.size(); i++) {
      auto *s = static_cast<bp_bnp4_reply_status_t *>(array_get(mr2->statuses, i));
      EXPECT_EQ(s->status, i % 2 == 0 ? BP_BNP4_MATCHED : BP_BNP4_NEEDED);
      EXPECT_EQ(s->value, i % 2 == 0 ? i + 100 : 0);
    }
    // A writer always appends the counters: zeros when it had none.
    EXPECT_EQ(mr2->statistics.valid, 1u);
    EXPECT_EQ(mr2->statistics.input_bytes, 0u);
    uint64_t matched = 0, bytes = 0;
    // The matched count covers the three even positions. The byte total covers all five records,
    // needed ones too, and so equals what the writer reported: 300 + 300 + 512 + 100 + 64 = 1276.
    bp_bnp4_menu_reply_tally(mq2->blocklets, mr2->statuses, &matched, &bytes);
    EXPECT_EQ(matched, 3u);
    EXPECT_EQ(bytes, data);
    // The source reads the blocklet request.
    bp_bnp4_blocklet_request_t bq2;
    bp_bnp4_blocklet_request_init(&bq2);
    ASSERT_EQ(bp_bnp4_blocklet_request_read(p.server, kCh, nullptr, &bq2, offered.size()), nullptr);
    // Bit 0 comes from the second argument of the set call above, which was true; the first was
    // false, so bit 1 is clear.
    EXPECT_TRUE(bp_bnp4_blocklet_request_echo_bit0(&bq2));
    EXPECT_FALSE(bp_bnp4_blocklet_request_echo_bit1(&bq2));
    EXPECT_TRUE(bq2.compressed);
    EXPECT_TRUE(bp_blob_tag_equal(bq2.tag, tag));
    ASSERT_EQ(array_count(bq2.blocklets), 2u);
    for (size_t k = 0; k < 2; k++) {
      auto *b = static_cast<bp_parsed_blocklet_t *>(array_get(bq2.blocklets, k));
      // The needed positions are 1 and 3, so entry k stands for offered[2k + 1].
      const bp_parsed_blocklet_t &o = offered[2 * k + 1];
      EXPECT_EQ(b->length, o.length);
      EXPECT_EQ(b->reference, o.reference);
      // A request entry carries only the hash, the plain length and the reference. The flags
      // therefore arrive as 0, even though the record at position 1 was offered as compressed.
      EXPECT_EQ(b->flags, 0u);
      EXPECT_EQ(bp_blocklet_hash_width(&b->hash), o.hash.width);
      EXPECT_EQ(memcmp(b->hash.bytes, o.hash.bytes, o.hash.width), 0);
    }
    // The target reads the two blocklet replies into its buffer.
    for (int i = 0; i < 2; i++) {
      uint8_t buffer[300];
      bp_parsed_blocklet_t into;
      bp_parsed_blocklet_zero(&into);
      // The receiver supplies the memory: the reply is initialised with a record whose data
      // pointer is the destination, and the receive call gets the buffer's size as its limit. Both
      // payloads are 300 bytes, so they fill it exactly.
      into.data = buffer;
      bp_bnp4_blocklet_reply_t br;
      bp_bnp4_blocklet_reply_init(&br, false, false, &into, nullptr);
      bp_statistics_t *stats = nullptr;
      // Fresh counters for each reply, so the expected values below are those of a single reply.
      bp_statistics_create(&stats);
      ASSERT_EQ(bp_bnp4_blocklet_reply_receive(&br, sizeof buffer, p.server, kCh, stats, nullptr), nullptr);
      EXPECT_EQ(br.kind, i == 1 ? 3 : 2);
      EXPECT_EQ(bp_bnp4_blocklet_reply_error(&br), nullptr);
      // Here the full record comes back, flags and compressed length included, because a blocklet
      // reply carries the record form of the menu and not the short entry of the request.
      EXPECT_TRUE(same_blocklet(br.blocklet, offered[i]));
      EXPECT_EQ(br.blocklet.data, buffer);
      EXPECT_EQ(memcmp(buffer, payload, 300), 0);
      EXPECT_EQ(bp_statistics_get(stats, BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE), 300);
      EXPECT_EQ(bp_statistics_get(stats, BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED), 1);
      bp_statistics_destroy(stats);
      // Starts from the record as the target offered it, without data. After the merge it points
      // at the receive buffer itself, so the buffer must outlive any use of the merged record.
      bp_parsed_blocklet_t merged = offered[i];
      merged.data = nullptr;
      EXPECT_EQ(bp_bnp4_merge_received_blocklet(&br.blocklet, &merged), nullptr);
      EXPECT_EQ(merged.data, buffer);
    }
    bp_bnp4_tag_request_t tq2;
    bp_bnp4_tag_request_init(&tq2);
    ASSERT_EQ(bp_bnp4_tag_request_read(&tq2, p.server, kCh), nullptr);
    EXPECT_FALSE(tq2.corrupt);
    EXPECT_EQ(tq2.references, 0xFFFFFFFFu);
    EXPECT_EQ(tq2.blob_length, 12345u);
    EXPECT_TRUE(bp_blob_tag_equal(&tq2.tag, tag));
    bp_bnp4_tag_reply_t *tr2 = nullptr;
    ASSERT_EQ(bp_bnp4_tag_reply_read(&tr2, p.server, kCh), nullptr);
    EXPECT_EQ(tr2->type, BP_BNP4_TAG_FAILED);
    EXPECT_TRUE(bp_blob_tag_equal(tr2->tag, tag));
    // A stack of two messages arrives in its original order. The copy is needed because text_of
    // frees its argument while the reply still owns the error.
    EXPECT_EQ(text_of(es_copy(tr2->error)), "10031:first|second|");
    bp_bnp4_tag_reply_destroy(tr2);
    es_free(why);
    array_free(statuses);
    bp_bnp4_blocklet_request_release(&bq);
    bp_bnp4_blocklet_request_release(&bq2);
    bp_bnp4_menu_reply_destroy(mr);
    bp_bnp4_menu_reply_destroy(mr2);
    bp_bnp4_menu_request_destroy(mq);
    bp_bnp4_menu_request_destroy(mq2);
    bp_blob_tag_destroy(tag);
  }
}

// A body holds fields a later version may add: the reader drops them and
// the next message is read whole.
TEST_F(Bnp4, LongerBodiesAreDroppedAndShortStatisticsStayInvalid) {
  bp_bnp4_menu_reply_t *mr = bp_bnp4_menu_reply_new(true, nullptr, 0, 0, nullptr,
                                                    bp_blob_tag_create("abcd", 4), nullptr);
  // Serves as the baseline for both hand-made frames: 2 flag bytes, 4 for the empty error, 8 for
  // offset and count, 5 for the tag and 24 for the counters make 43. The first frame announces 46,
  // the second 19.
  uint64_t length = bp_bnp4_menu_reply_body_length(mr);
  // A peer that appends 3 bytes, then one that leaves the statistics out.
  Bytes head(8);
  en_store_be32(head.data(), BP_BNP4_MENU_REPLY);
  en_store_be32(head.data() + 4, static_cast<uint32_t>(length + 3));
  ASSERT_EQ(tr_write_raw(out(), kCh, head.data(), 8), nullptr);
  ASSERT_EQ(tr_write_u16(out(), kCh, 1), nullptr);
  // The error field takes 8 bytes on the wire but counts as 4, which is why each frame holds 4
  // bytes more than its head announces.
  ASSERT_EQ(bp_trans_write_error_code(out(), kCh, nullptr), nullptr);
  Bytes rest = {0, 0, 0, 0, 0, 0, 0, 0, 4, 'a', 'b', 'c', 'd'};
  // Behind the 13 bytes of offset, count and tag come 24 bytes of counters and 3 surplus bytes,
  // all with the value 9. That is why the first counter is expected to read 0x0909090909090909.
  rest.resize(rest.size() + 24 + 3, 9);
  ASSERT_EQ(tr_write_raw(out(), kCh, rest.data(), rest.size()), nullptr);
  en_store_be32(head.data() + 4, static_cast<uint32_t>(length - 24));
  ASSERT_EQ(tr_write_raw(out(), kCh, head.data(), 8), nullptr);
  ASSERT_EQ(tr_write_u16(out(), kCh, 1), nullptr);
  ASSERT_EQ(bp_trans_write_error_code(out(), kCh, nullptr), nullptr);
  // Cuts the counters and the surplus off again, so that the second frame ends right after the
  // tag.
  rest.resize(13);
  send_raw(rest);
  bp_bnp4_menu_reply_t *got = bp_bnp4_menu_reply_create();
  ASSERT_EQ(bp_bnp4_menu_reply_read(got, in(), kCh, nullptr, 0), nullptr);
  EXPECT_EQ(got->statistics.valid, 1u);
  EXPECT_EQ(got->statistics.input_bytes, 0x0909090909090909u);
  // Reads into the same record on purpose: the counters were valid after the first message and
  // must be marked invalid again by the second, not carried over.
  ASSERT_EQ(bp_bnp4_menu_reply_read(got, in(), kCh, nullptr, 0), nullptr);
  EXPECT_TRUE(bp_bnp4_menu_reply_is_final(got));
  EXPECT_EQ(got->statistics.valid, 0u);
  EXPECT_EQ(bp_blob_tag_get_width(got->tag), 4u);
  // Nothing may remain, which shows that the 3 surplus bytes were dropped with their own message.
  EXPECT_EQ(left(), 0u);
  bp_bnp4_menu_reply_destroy(got);
  bp_bnp4_menu_reply_destroy(mr);
}

// An error field of the short form (size 4, then code 10021), as a stack
// with an empty text is written, fails each reply that carries it: the
// reader never takes it for a success.
TEST_F(Bnp4, AnErrorFieldWithoutTextFailsItsReply) {
  // The size 4 followed by 0x2725, which is 10021. A success has the same size with code 0, so the
  // code alone separates the two; a reader that judged by the size would miss the error.
  const Bytes field = {0, 0, 0, 4, 0, 0, 0x27, 0x25};
  const uint8_t payload[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  bp_parsed_blocklet_t b = blocklet(0, 6, 16, 9, 3, 0, payload);
  bp_bnp4_blocklet_reply_t br;
  bp_bnp4_blocklet_reply_init(&br, false, false, &b, es_new(10021, "%s", ""));
  ASSERT_EQ(bp_bnp4_blocklet_reply_write(&br, 4, out(), kCh, nullptr, nullptr), nullptr);
  bp_bnp4_blocklet_reply_clear(&br);
  bp_bnp4_menu_reply_t *mr = bp_bnp4_menu_reply_new(true, es_new(10021, "%s", ""), 0, 0, nullptr, nullptr, nullptr);
  ASSERT_EQ(bp_bnp4_menu_reply_write(mr, out(), kCh, nullptr), nullptr);
  bp_bnp4_menu_reply_destroy(mr);
  error_stack_t *why = es_new(10021, "%s", "");
  ASSERT_EQ(bp_bnp4_tag_reply_write(nullptr, BP_BNP4_TAG_FAILED, why, out(), kCh), nullptr);
  es_free(why);
  Bytes wire = sent();
  // The field stands in each of the three messages as the record form has it.
  int seen = 0;
  // The search resumes one byte after each hit and stops at the end of the stream, counting how
  // often the field occurs. One hit per written message is expected.
  for (auto at = wire.begin(); (at = std::search(at, wire.end(), field.begin(), field.end())) != wire.end(); ++at) seen++;
  EXPECT_EQ(seen, 3) << parse_hex(wire.data(), wire.size());
  // Reading the stream has ended and emptied the fixture's channel, so the captured bytes are
  // replayed over a new pair.
  ProtoPair p;
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(tr_write_raw(p.client, kCh, wire.data(), wire.size()), nullptr);
  ASSERT_EQ(tr_flush_channel(p.client, kCh), nullptr);
  tr_send_eoc(p.client, kCh);

  uint8_t buffer[16];
  bp_parsed_blocklet_t into;
  bp_parsed_blocklet_zero(&into);
  into.data = buffer;
  bp_bnp4_blocklet_reply_init(&br, false, false, &into, nullptr);
  // The receive call itself succeeds: the peer's error is content of the message and is fetched
  // from the reply separately. Only trouble with the message as such comes back as the return
  // value.
  ASSERT_EQ(bp_bnp4_blocklet_reply_receive(&br, sizeof buffer, p.server, kCh, nullptr, nullptr), nullptr);
  // The bar after the colon shows one entry with an empty text, so the error was kept rather than
  // dropped for having no words.
  EXPECT_EQ(text_of(es_copy(bp_bnp4_blocklet_reply_error(&br))), "10021:|");
  bp_bnp4_blocklet_reply_clear(&br);
  bp_bnp4_menu_reply_t *got = bp_bnp4_menu_reply_create();
  ASSERT_EQ(bp_bnp4_menu_reply_read(got, p.server, kCh, nullptr, 0), nullptr);
  EXPECT_EQ(text_of(es_copy(got->error)), "10021:|");
  bp_bnp4_menu_reply_destroy(got);
  bp_bnp4_tag_reply_t *tag = nullptr;
  ASSERT_EQ(bp_bnp4_tag_reply_read(&tag, p.server, kCh), nullptr);
  EXPECT_EQ(text_of(es_copy(tag->error)), "10021:|");
  bp_bnp4_tag_reply_destroy(tag);
}

TEST(Bnp4Sizes, LengthRules) {
  // Two records of hash width 16: form 101 announces 4 bytes more than 104.
  bp_bnp4_menu_request_t *mq = bp_bnp4_menu_request_new(
      true, false, false, false, false, false, false,
      array_of({blocklet(0, 10, 16, 0), blocklet(0, 20, 16, 1)}), 0, nullptr, 30);
  EXPECT_EQ(bp_bnp4_menu_request_body_length(mq, 2), bp_bnp4_menu_request_body_length(mq, 3) + 4);
  // The fixed head is 18 bytes and the missing tag 1. Each record has 2 bytes of length, a 16-byte
  // hash and 19 bytes of other fields: flags 1, width 2, two lengths of 4 and a value of 8.
  // Together that is 93; version 2 announces 97.
  EXPECT_EQ(bp_bnp4_menu_request_body_length(mq, 4), 18u + 1 + 2 * (16 + 19 + 2));
  bp_bnp4_menu_request_destroy(mq);
  // A final menu with no blocklets: 18 + the tag field.
  mq = bp_bnp4_menu_request_new(true, false, false, false, true, false, false, nullptr, 0,
                                bp_blob_tag_create("abcdefgh", 8), 0);
  // An 8-byte tag takes 9 bytes with its width byte, which makes 27.
  EXPECT_EQ(bp_bnp4_menu_request_body_length(mq, 4), 18u + 9);
  bp_bnp4_menu_request_destroy(mq);
  bp_parsed_blocklet_t c = blocklet(BP_PARSED_BLOCKLET_COMPRESSED, 100, 20, 0, 0, 50);
  bp_parsed_blocklet_t p = blocklet(0, 100, 20, 0);
  // A compressed record ends with one more 32-bit field, its compressed length.
  EXPECT_EQ(bp_bnp4_blocklet_record_size(&c), bp_bnp4_blocklet_record_size(&p) + 4);
  // This size counts 4 bytes for the record's length prefix where the wire has 2. That is the
  // source of the 2 extra bytes per record announced by the short commands. For a 20-byte hash it
  // gives 43.
  EXPECT_EQ(bp_bnp4_blocklet_record_size4(&p), 20u + 19 + 4);
  // An entry is smaller than a record, having no flags and only one length: width 2, length 4 and
  // reference 8 make 14, plus the 2-byte prefix. For a 20-byte hash that is 36.
  EXPECT_EQ(bp_bnp4_request_entry_size2(&p), 20u + 14 + 2);
  // The length that counts is that of the data as it travels: 50 for the compressed record, 100
  // for the plain one.
  EXPECT_EQ(bp_bnp4_blocklet_length(&c), 50u);
  EXPECT_EQ(bp_bnp4_blocklet_length(&p), 100u);
  EXPECT_EQ(bp_bnp4_blob_tag_wire_size(nullptr), 1u);
  // An error field with a text of n bytes counts n + 8.
  error_stack_t *e = es_new(10031, "abcde");
  // The five letters plus 4 bytes of code and 4 of text length. The field's own 4-byte size is not
  // included, so it takes 17 bytes on the wire.
  EXPECT_EQ(bp_trans_error_wire_size(e), 13u);
  EXPECT_EQ(bp_trans_error_wire_size(nullptr), 4u);
  // One byte for the missing tag, 13 for the error and 2 for the type give 16.
  EXPECT_EQ(bp_bnp4_tag_reply_body_length(nullptr, e), 1u + 13 + 2);
  es_free(e);
}

// ---- merge ---------------------------------------------------------------------------------

TEST(Bnp4Merge, ChecksThenTakesTheReceivedForm) {
  const uint8_t data[8] = {};
  const uint32_t C = BP_PARSED_BLOCKLET_COMPRESSED;
  struct Case {
    const char *name;
    bp_parsed_blocklet_t received, offered;
    const char *error;  // null: accepted
  } cases[] = {
      {"other hash", blocklet(0, 100, 16, 1, 0, 0, data), blocklet(0, 100, 16, 2), "Incompatible hashes during replicate."},
      {"other width", blocklet(0, 100, 16, 1, 0, 0, data), blocklet(0, 100, 20, 1), "Incompatible hashes during replicate."},
      {"no data", blocklet(0, 100, 16, 1), blocklet(0, 100, 16, 1), "Received blocklet missing blocklet data."},
      {"compressed lengths", blocklet(C, 100, 16, 1, 0, 40, data), blocklet(C, 100, 16, 1, 0, 41),
       "Incompatible blocklet compressed lengths during replication."},
      {"plain lengths", blocklet(0, 100, 16, 1, 0, 0, data), blocklet(0, 101, 16, 1), "Incompatible blocklet lengths during replication."},
      // Compressed on one side only: the plain lengths still have to agree.
      {"mixed forms, other length", blocklet(C, 100, 16, 1, 0, 40, data), blocklet(0, 200, 16, 1),
       "Incompatible blocklet lengths during replication."},
      {"mixed forms", blocklet(C, 100, 16, 1, 0, 40, data), blocklet(0, 100, 16, 1), nullptr},
      {"plain over compressed", blocklet(0, 100, 16, 1, 0, 0, data), blocklet(C, 100, 16, 1, 0, 40), nullptr},
  };
  // The loop needs a non-const reference, because an accepted merge writes into the offered
  // record.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    error_stack_t *e = bp_bnp4_merge_received_blocklet(&c.received, &c.offered);
    if (c.error != nullptr) {
      EXPECT_EQ(text_of(e), std::string("10031:") + c.error + "|");
      continue;
    }
    ASSERT_EQ(e, nullptr) << text_of(e);
    // The received form wins. In the case "plain over compressed" the offered record loses its
    // compressed flag and its compressed length falls from 40 to 0, so the record describes the
    // bytes that really came.
    EXPECT_EQ(c.offered.flags & C, c.received.flags & C);
    EXPECT_EQ(c.offered.compressed_length, c.received.compressed_length);
    // The data is taken over as a pointer and not copied.
    EXPECT_EQ(c.offered.data, data);
  }
}

TEST(Bnp4Helpers, ObserveTallyAndResultTexts) {
  observe_t *o = nullptr;
  ASSERT_EQ(rs_observe_create(&o), nullptr);
  bp_operation_statistics_t s;
  bp_operation_statistics_init(&s);
  bp_bnp4_observe_stats(o, &s);
  observation_t rec;
  rs_observe_get(o, "Operation stats are valid", 0, &rec);
  EXPECT_STREQ(rec.value, "No");
  bp_operation_statistics_set(&s, 10, 20, 30);
  // Observing a second time under the same names must replace the earlier values: the lookup below
  // uses the same name and index and now expects "Yes".
  bp_bnp4_observe_stats(o, &s);
  rs_observe_get(o, "Operation stats are valid", 0, &rec);
  EXPECT_STREQ(rec.value, "Yes");
  // The third counter is the one shown under this name, hence 30.
  rs_observe_get(o, "Unique bytes post-compression", 0, &rec);
  EXPECT_STREQ(rec.value, "30");
  rs_observe_destroy(o);
  const char *texts[] = {"Unable to match blocklet.", "Unable to store data.", "Unable to store hash.",
                         "Unable to retrieve blocklet.", "Protocol error.", "Unexpected BLOB length.",
                         "Unexpected BLOB tag.", "Unable to finalise BLOB."};
  // Codes 2 to 9 map to the eight texts in order, so code 2 takes texts[0] and code 9 takes
  // texts[7]. The text is added behind the error's own message, which stays first.
  for (uint32_t code = 2; code <= 9; code++) {
    error_stack_t *e = es_new(10031, "menu");
    bp_bnp4_menu_reply_add_error(e, code);
    EXPECT_EQ(text_of(e), std::string("10031:menu|") + texts[code - 2] + "|");
  }
  error_stack_t *e = es_new(10031, "menu");
  // Code 1 is the kind byte of a matched blocklet in the golden bytes and not a failure, so no
  // text is added.
  bp_bnp4_menu_reply_add_error(e, 1);
  EXPECT_EQ(text_of(e), "10031:menu|");
}

// ---- refusals ----------------------------------------------------------------------------

// A hostile body for one reader, and what is refused: the bytes after the
// refused field stay unread.
struct Hostile {
  const char *name;
  // Picks the reader. The one value outside the known commands, BP_BNP4_TAG_REPLY + 100, goes out
  // in the head as it stands but is given to the tag reply reader.
  uint32_t command;
  std::function<Bytes()> body;  // the body after the frame head
  uint32_t announced;           // 0: the body's size
  const char *error;            // expected text (prefix)
  uint64_t unread;              // bytes of the body left unread
};

// The wire is big-endian, so the high byte comes first: 0x0102 becomes 01 02.
Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes be32(uint32_t v) { Bytes b(4); en_store_be32(b.data(), v); return b; }
Bytes be64(uint64_t v) { Bytes b(8); en_store_be64(b.data(), v); return b; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// A menu request's fixed head: flags, offset, count, BLOB length, no tag.
Bytes menu_head(uint32_t count) { return cat({be16(BP_BNP4_MENU_STORE), be32(0), be32(count), be64(0), {0}}); }
// A record head: record length, flags, hash width.
Bytes record_head(uint16_t length, uint8_t flags, uint16_t width) {
  // The record length leaves out its own 2 bytes but includes the 3 of flags and width written
  // here. A plain record thus has the length width + 19, and 35 for a 16-byte hash.
  return cat({be16(length), {flags}, be16(width)});
}

// The announced length is passed separately from the body so that a case can lie about it. The
// error returned belongs to the caller, and null means that the message was accepted.
error_stack_t *deliver_and_read(ProtoPair &p, uint32_t command, const Bytes &body, uint32_t announced,
                                uint64_t max_count) {
  Bytes frame = cat({be32(command), be32(announced), body});
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_EQ(tr_write_raw(p.client, kCh, frame.data(), frame.size()), nullptr);
  tr_send_eoc(p.client, kCh);
  // Some readers start behind the frame head and expect their caller to have read it; others read
  // it themselves. Doing the wrong one of the two would shift every field by 8 bytes.
  if (head_read_by_caller(command)) {
    uint32_t c = 0, l = 0;
    error_stack_t *e = bp_bnp4_read_command(p.server, kCh, &c, &l);
    if (e != nullptr) return e;
  }
  return read_any(p.server, command, announced, max_count);
}

TEST(Bnp4Hostile, FieldsAreRefusedBeforeTheyAreRead) {
  // The unread count is what proves the order of check and read. For "hash width 33" the reader
  // has taken the 19-byte menu head and the 5-byte record head, and the 33 hash bytes and 16 after
  // them must still be there. In "body shorter than its head" 8 bytes are announced: flags and
  // offset use 6, the 4-byte count no longer fits, and 13 of the 19 bytes stay.
  const Hostile cases[] = {
      {"hash width 33", BP_BNP4_MENU_REQUEST_V3,
       [] { return cat({menu_head(1), record_head(33 + 19, 0, 33), Bytes(33 + 16, 0)}); }, 0,
       "Blocklet hash width 33 exceeds 32 bytes.", 33 + 16},
      {"record shorter than its fields", BP_BNP4_MENU_REQUEST_V3,
       [] { return cat({menu_head(1), record_head(16 + 18, 0, 16), Bytes(16 + 16, 0)}); }, 0,
       "Blocklet record of 34 bytes is too short", 16 + 16},
      {"compressed record without its length", BP_BNP4_MENU_REQUEST_V3,
       [] { return cat({menu_head(1), record_head(16 + 19, BP_PARSED_BLOCKLET_COMPRESSED, 16), Bytes(16 + 16, 0)}); },
       0, "Blocklet record of 35 bytes is too short", 16 + 16},
      {"record past the body", BP_BNP4_MENU_REQUEST_V3,
       [] { return cat({menu_head(1), record_head(16 + 19 + 10, 0, 16), Bytes(16 + 16, 0)}); }, 0,
       "Incorrect bytes read BNP4 message.", 3 + 16 + 16},
      // The value fields carry 32-bit values widened: 2^32 + 7 would read as 7.
      {"cluster number past 32 bits", BP_BNP4_MENU_REQUEST_V3,
       [] { return cat({menu_head(1), record_head(16 + 19, 0, 16), Bytes(16, 1), be32(4096), be32(4096), be64((1ull << 32) + 7)}); },
       0, "Blocklet cluster number 4294967303 exceeds 32 bits.", 0},
      {"pattern past 32 bits", BP_BNP4_MENU_REQUEST_V3,
       [] { return cat({menu_head(1), record_head(16 + 19, BP_PARSED_BLOCKLET_PATTERN, 16), Bytes(16, 1), be32(512), be32(512), be64(0x141414141ull)}); },
       0, "Blocklet pattern 5389762881 exceeds 32 bits.", 0},
      {"entry cluster number past 32 bits", BP_BNP4_BLOCKLET_REQUEST_V3,
       [] { return cat({be16(0), {0}, be32(1), be16(16 + 14), be16(16), Bytes(16, 1), be32(4096), be64((1ull << 32) + 7)}); },
       0, "Blocklet cluster number 4294967303 exceeds 32 bits.", 0},
      {"count beyond the body", BP_BNP4_MENU_REQUEST_V3, [] { return cat({menu_head(1000), Bytes(40, 0)}); }, 0,
       "Menu request count 1000 exceeds what its message holds.", 40},
      {"count beyond the menu size", BP_BNP4_MENU_REQUEST_V1,
       [] { return cat({menu_head(3), Bytes(3 * 23, 0)}); }, 0, "Menu request count 3 exceeds the limit of 2.", 3 * 23},
      {"empty menu without flags", BP_BNP4_MENU_REQUEST_V3,
       [] { return cat({be16(BP_BNP4_MENU_STORE), be32(0), be32(0), be64(0), {0}}); }, 0,
       "Inconsistent BNP4 menu state. No flag set on empty menu.", 9},
      {"finish and tag", BP_BNP4_MENU_REQUEST_V3,
       [] { return cat({be16(BP_BNP4_MENU_FINISH | BP_BNP4_MENU_TAG), be32(0), be32(0), be64(0), {0}}); }, 0,
       "Conflicting menu flags.", 9},
      {"tag width 33", BP_BNP4_MENU_REQUEST_V3,
       [] { return cat({be16(BP_BNP4_MENU_FINISH), be32(0), be32(0), be64(0), {33}, Bytes(33, 0)}); }, 0,
       "BLOB tag width 33 exceeds 32 bytes.", 33},
      {"body shorter than its head", BP_BNP4_MENU_REQUEST_V3, [] { return menu_head(0); }, 8,
       "Incorrect bytes read BNP4 message.", 19 - 6},
      {"error field past the body", BP_BNP4_MENU_REPLY,
       [] { return cat({be16(0), be32(1000), be32(10031), be32(992), Bytes(60, 'x')}); }, 70,
       "Error field of 1000 bytes runs past its message.", 4 + 4 + 60},
      {"statuses beyond the body", BP_BNP4_MENU_REPLY,
       [] { return cat({be16(0), be32(4), be32(0), be32(0), be32(50), Bytes(9 * 10, 0)}); }, 0,
       "Menu reply count 50 exceeds what its message holds.", 90},
      {"statuses beyond the menu", BP_BNP4_MENU_REPLY,
       [] { return cat({be16(0), be32(4), be32(0), be32(0), be32(3), Bytes(9 * 3 + 1 + 24, 0)}); }, 0,
       "Menu reply count 3 exceeds the limit of 2.", 9 * 3 + 25},
      {"final reply without a tag", BP_BNP4_MENU_REPLY,
       [] { return cat({be16(1), be32(4), be32(0), be32(0), be32(0), {0}}); }, 0, "Missing BLOB tag.", 0},
      {"zero blocklets", BP_BNP4_BLOCKLET_REQUEST_V3, [] { return cat({be16(0), {0}, be32(0), Bytes(10, 0)}); }, 0,
       "Received blocklet request with zero blocklets", 10},
      {"entry shorter than its fields", BP_BNP4_BLOCKLET_REQUEST_V3,
       [] { return cat({be16(0), {0}, be32(1), be16(16 + 13), be16(16), Bytes(16 + 12, 0)}); }, 0,
       "Blocklet request entry of 29 bytes is too short", 16 + 12},
      {"entry hash width 40", BP_BNP4_BLOCKLET_REQUEST_V1,
       [] { return cat({be16(0), {0}, be32(1), be16(40 + 14), be16(40), Bytes(40 + 12, 0)}); }, 63 + 2,
       "Blocklet hash width 40 exceeds 32 bytes.", 40 + 12},
      {"entries beyond the menu", BP_BNP4_BLOCKLET_REQUEST_V3,
       [] { return cat({be16(0), {0}, be32(3), Bytes(3 * 16, 0)}); }, 0,
       "Blocklet request count 3 exceeds the limit of 2.", 48},
      {"data beyond the buffer", BP_BNP4_BLOCKLET_REPLY_V3,
       [] { return cat({be16(0), be32(4), be32(0), record_head(19, 0, 0), be32(300), be32(300), be64(0), Bytes(300, 1)}); },
       0, "Replication settings mismatch", 300},
      {"data beyond the body", BP_BNP4_BLOCKLET_REPLY_V3,
       [] { return cat({be16(0), be32(4), be32(0), record_head(19, 0, 0), be32(200), be32(200), be64(0), Bytes(100, 1)}); },
       2 + 4 + 21 + 100, "Incorrect bytes read BNP4 message.", 100},
      {"wrong command", BP_BNP4_TAG_REPLY + 100, [] { return Bytes(20, 0); }, 0, "Unexpected command received.", 20},
      {"tag request too short", BP_BNP4_TAG_REQUEST, [] { return cat({be16(0), {0}, be64(5), be32(1)}); }, 12,
       "Incorrect bytes read BNP4 message.", 4},
      {"tag reply error past the body", BP_BNP4_TAG_REPLY,
       [] { return cat({{0}, be16(4), be32(12), be32(10031), be32(4), Bytes(4, 'x')}); }, 3 + 8,
       "Error field of 12 bytes runs past its message.", 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProtoPair p;
    ASSERT_TRUE(p.ok());
    Bytes body = c.body();
    uint32_t announced = c.announced != 0 ? c.announced : static_cast<uint32_t>(body.size());
    // The bound a caller gives: the menu size, or what the menu it answers held.
    uint32_t command = c.command == BP_BNP4_TAG_REPLY + 100 ? BP_BNP4_TAG_REPLY : c.command;
    error_stack_t *e;
    if (c.command == BP_BNP4_TAG_REPLY + 100) {
      Bytes frame = cat({be32(c.command), be32(announced), body});
      ASSERT_EQ(tr_write_raw(p.client, kCh, frame.data(), frame.size()), nullptr);
      tr_send_eoc(p.client, kCh);
      // The bound of 2 is the same for every case, so a count of 3 is the smallest that exceeds
      // it.
      e = read_any(p.server, command, announced, 2);
    } else {
      e = deliver_and_read(p, c.command, body, announced, 2);
    }
    std::string text = text_of(e);
    // Checks for a prefix, as some messages go on with details. Either of two codes is accepted,
    // since the table gives only the text.
    EXPECT_EQ(text.rfind(std::string("10031:") + c.error, 0) == 0 ||
                  text.rfind(std::string("10022:") + c.error, 0) == 0,
              true)
        << text;
    // All sent bytes must have arrived before they are counted, or the unread count would depend
    // on timing.
    bp_trans_sync_channel(p.server, kCh);
    EXPECT_EQ(tr_channel_available(p.server, kCh), c.unread);
    // Refusing a message must leave the transport itself in working order, because it is the
    // content that is at fault and not the connection.
    EXPECT_FALSE(tr_failed(p.server));
  }
}

// Every cut of a valid message, and random bodies behind a valid head, give
// an error or a record: never a stop, a hang or a read past the body.
TEST(Bnp4Hostile, CutAndRandomInputToEveryReader) {
  // A fixed seed makes every run produce the same mutations, so a failing case can be repeated.
  std::mt19937_64 rng(35);
  // The commands stand in the order in which the messages are written below, and messages[m] is
  // paired with commands[m]. A change to one order needs the same change in the other.
  const uint32_t commands[] = {101, 104, 103, 201, 203, 202, 204, 1, 2};
  // Valid bodies to cut: written by the writers on one pair, captured.
  ProtoPair src;
  ASSERT_TRUE(src.ok());
  const uint8_t payload[64] = {3};
  // Both records carry 64 bytes of data. The BLOB length of 164 passed below is the sum of the
  // plain lengths, 64 and 100.
  std::vector<bp_parsed_blocklet_t> offered = {blocklet(0, 64, 16, 1, 5, 0, payload),
                                               blocklet(BP_PARSED_BLOCKLET_COMPRESSED, 100, 20, 2, 0, 64, payload)};
  bp_blob_tag_t *tag = bp_blob_tag_create("0123456789abcdef", 16);
  uint64_t data = 0;
  for (uint32_t v : {2u, 4u}) {
    bp_bnp4_menu_request_t *mq = bp_bnp4_menu_request_new(true, false, true, false, false, true, false,
                                                          array_of(offered), 0, bp_blob_tag_copy(tag), 164);
    ASSERT_EQ(bp_bnp4_menu_request_write(mq, v, src.client, kCh, nullptr, &data), nullptr);
    bp_bnp4_menu_request_destroy(mq);
  }
  array_t *st = array_new(sizeof(bp_bnp4_reply_status_t));
  // Both blocklets are marked as needed, so that the blocklet requests hold two entries and the
  // cuts also fall between them.
  bp_bnp4_reply_status_t n = {BP_BNP4_NEEDED, 0};
  array_append(st, &n);
  array_append(st, &n);
  bp_bnp4_menu_reply_t *mr = bp_bnp4_menu_reply_new(true, es_new(10031, "why"), 0, 2, array_dup(st),
                                                    bp_blob_tag_copy(tag), nullptr);
  ASSERT_EQ(bp_bnp4_menu_reply_write(mr, src.client, kCh, nullptr), nullptr);
  bp_bnp4_menu_reply_destroy(mr);
  for (uint32_t v : {1u, 3u}) {
    bp_bnp4_blocklet_request_t bq;
    bp_bnp4_blocklet_request_init(&bq);
    bp_bnp4_blocklet_request_set(&bq, false, false, true, bp_blob_tag_copy(tag), array_of(offered));
    uint32_t count = 0;
    ASSERT_EQ(bp_bnp4_blocklet_request_write(&bq, v, src.client, kCh, 0, st, nullptr, &count), nullptr);
    bp_bnp4_blocklet_request_release(&bq);
  }
  for (uint32_t v : {2u, 4u}) {
    bp_bnp4_blocklet_reply_t br;
    bp_bnp4_blocklet_reply_init(&br, false, false, &offered[1], nullptr);
    ASSERT_EQ(bp_bnp4_blocklet_reply_write(&br, v, src.client, kCh, nullptr, nullptr), nullptr);
  }
  bp_bnp4_tag_request_t tq;
  bp_bnp4_tag_request_init(&tq);
  bp_bnp4_tag_request_set(&tq, true, 1, tag, 10);
  ASSERT_EQ(bp_bnp4_tag_request_write(&tq, src.client, kCh), nullptr);
  error_stack_t *why = es_new(10031, "because");
  // Type 4 is the value the golden bytes show for BP_BNP4_TAG_FAILED.
  ASSERT_EQ(bp_bnp4_tag_reply_write(tag, 4, why, src.client, kCh), nullptr);
  es_free(why);
  array_free(st);
  bp_blob_tag_destroy(tag);
  tr_send_eoc(src.client, kCh);
  bp_trans_sync_channel(src.server, kCh);
  Bytes all(tr_channel_available(src.server, kCh));
  tr_channel_take(src.server, kCh, all.data(), all.size());
  // Split into messages by their heads' counted lengths (wire = counted + 4
  // for messages with an error field, + 2 per record in the short forms).
  std::vector<Bytes> messages;
  {
    ProtoPair split;
    ASSERT_TRUE(split.ok());
    ASSERT_EQ(tr_write_raw(split.client, kCh, all.data(), all.size()), nullptr);
    tr_send_eoc(split.client, kCh);
    // Both before and now count bytes from the end of the stream. What a reader consumed is the
    // difference, so message m runs from end - before to end - now. The readers themselves find
    // the borders this way, and no length rule has to be repeated here.
    uint64_t before = all.size();
    for (uint32_t c : commands) {
      uint32_t cmd = 0, len = 0;
      if (head_read_by_caller(c)) {
        ASSERT_EQ(bp_bnp4_read_command(split.server, kCh, &cmd, &len), nullptr);
      }
      // Also shows that the messages are valid uncut: an error here would make the failures
      // expected below meaningless. With a bound of 0 the messages of two records are still
      // accepted.
      ASSERT_EQ(read_any(split.server, c, len, 0), nullptr) << c;
      uint64_t now = tr_channel_available(split.server, kCh);
      messages.emplace_back(all.end() - before, all.end() - now);
      before = now;
    }
  }
  int cases = 0;
  for (size_t m = 0; m < messages.size(); m++) {
    const Bytes &msg = messages[m];
    // The cut stops short of the full size, so every piece is incomplete. Messages over 60 bytes
    // are cut at every third position to limit the number of pairs created.
    for (size_t cut = 0; cut < msg.size(); cut += (msg.size() > 60 ? 3 : 1)) {
      ProtoPair p;
      ASSERT_TRUE(p.ok());
      ASSERT_EQ(tr_write_raw(p.client, kCh, msg.data(), cut), nullptr);
      tr_send_eoc(p.client, kCh);
      // The length comes from the whole message, so a reader that is handed it believes in more
      // bytes than will arrive. Where the caller reads the head, both values are overwritten by
      // what that head says.
      uint32_t cmd = commands[m], len = msg.size() >= 8 ? en_load_be32(msg.data() + 4) : 0;
      error_stack_t *e = nullptr;
      if (head_read_by_caller(cmd)) e = bp_bnp4_read_command(p.server, kCh, &cmd, &len);
      // Uses commands[m] and not cmd, which the head read may have changed.
      if (e == nullptr) e = read_any(p.server, commands[m], len, 0);
      // No cut may pass as a complete message, not even one that ends exactly between two fields.
      EXPECT_NE(e, nullptr) << m << " cut " << cut;
      es_free(e);
      cases++;
    }
    // Random bytes behind the valid head, and random flips in the message.
    for (int round = 0; round < 30; round++) {
      Bytes mutated = msg;
      // Even rounds keep the 8-byte head and replace everything behind it, which tests the field
      // checks. Odd rounds overwrite three random positions, head included, so most of the message
      // stays plausible and the damage reaches deeper into the reader.
      if (round % 2 == 0) {
        for (size_t i = 8; i < mutated.size(); i++) mutated[i] = static_cast<uint8_t>(rng());
      } else {
        for (int k = 0; k < 3; k++) mutated[rng() % mutated.size()] = static_cast<uint8_t>(rng());
      }
      ProtoPair p;
      ASSERT_TRUE(p.ok());
      ASSERT_EQ(tr_write_raw(p.client, kCh, mutated.data(), mutated.size()), nullptr);
      tr_send_eoc(p.client, kCh);
      // The length is taken from the mutated head, so a damaged length does reach the readers that
      // get it from their caller.
      uint32_t cmd = commands[m], len = en_load_be32(mutated.data() + 4);
      error_stack_t *e = nullptr;
      if (head_read_by_caller(cmd)) e = bp_bnp4_read_command(p.server, kCh, &cmd, &len);
      if (e == nullptr) e = read_any(p.server, commands[m], len, 0);
      // The outcome is not checked, since a mutation may leave a message that is still valid. What
      // counts is that the reader returns and that the sanitizers stay quiet.
      es_free(e);
      cases++;
    }
  }
  // The set-up readers: random lengths and bodies behind their command.
  for (uint32_t command : {uint32_t(BP_BNP4_CLIENT_REQUEST), uint32_t(BP_BNP4_SERVER_CONFIGURATION)}) {
    for (int round = 0; round < 20; round++) {
      Bytes body = parse_random_bytes(rng, rng() % 24);
      // The announced length, 0 to 29, is drawn independently of the body's 0 to 23 bytes, so it
      // may be too small, too large or right.
      Bytes frame = cat({be32(command), be32(static_cast<uint32_t>(rng() % 30)), body});
      ProtoPair p;
      ASSERT_TRUE(p.ok());
      ASSERT_EQ(tr_write_raw(p.client, kCh, frame.data(), frame.size()), nullptr);
      tr_send_eoc(p.client, kCh);
      es_free(read_any(p.server, command, 0, 0));
      cases++;
    }
  }
  // Guards against loops that ran empty. Nine messages with 30 mutations each and 40 set-up rounds
  // already make 310 before any cut is counted.
  EXPECT_GT(cases, 300);
}

// ---- set-up and cancel ----------------------------------------------------------------------

void setup_frame(ProtoPair &p, uint32_t channel, const Bytes &bytes) {
  // The channel is ended after the flush, so a reader that wants more than these bytes meets the
  // end of the channel instead of waiting.
  EXPECT_EQ(tr_write_raw(p.client, channel, bytes.data(), bytes.size()), nullptr);
  EXPECT_EQ(tr_flush_channel(p.client, channel), nullptr);
  tr_send_eoc(p.client, channel);
}

TEST(Bnp4Setup, GoldenBytesOfTheSetUpMessages) {
  if (!parse_have_python()) ORVIK_MISSING("python3");
  ProtoPair p;
  ASSERT_TRUE(p.ok());
  const uint32_t ch = BP_BNP4_SETUP_CHANNEL;
  // Flags 1 and version 4 make a 6-byte body: 32 bits of flags, then 16 of version.
  ASSERT_EQ(bp_bnp4_write_client_request(p.client, ch, 1, 4), nullptr);
  // The values 6, 1024 and 2 are also the defaults that the configuration reader falls back on
  // when nothing comes.
  ASSERT_EQ(bp_bnp4_write_server_configuration(p.client, ch, 6, 1024, 2), nullptr);
  ASSERT_EQ(bp_bnp4_write_cancel_reply(p.client), nullptr);  // channel 4
  // The version answer is plain text without a command or length in front, so its expected bytes
  // are just the 13 characters.
  ASSERT_EQ(bp_bnp4_send_version(p.client, 3), nullptr);     // channel 0
  tr_send_eoc(p.client, ch);
  tr_send_eoc(p.client, BP_BNP4_MENU_CHANNEL);
  std::string wire;
  // The order of the channels matches the three lines printed by the script: the set-up messages,
  // the cancel reply, the version text.
  for (uint32_t c : {ch, uint32_t(BP_BNP4_MENU_CHANNEL), 0u}) {
    bp_trans_sync_channel(p.server, c);
    Bytes b(tr_channel_available(p.server, c));
    tr_channel_take(p.server, c, b.data(), b.size());
    wire += parse_hex(b.data(), b.size()) + "\n";
  }
  EXPECT_EQ(wire, python(R"PY(
import struct
print((struct.pack('>IIIH', 402, 6, 1, 4) + struct.pack('>IIIII', 401, 12, 6, 1024, 2)).hex())
print(struct.pack('>II', 302, 0).hex())
print(b'BNP4Server_V3'.hex())
)PY"));
}

TEST(Bnp4Setup, ClientRequestAndConfigurationLengths) {
  // Shared by both tables below. One string holds either the values read or the error, so a case
  // needs no separate field for whether it should succeed.
  struct Case {
    const char *name;
    Bytes message;
    std::string result;  // "flags/version" or the error
  } requests[] = {
      {"whole", cat({be32(402), be32(6), be32(1), be16(4)}), "1/4"},
      {"flags only: version 2", cat({be32(402), be32(4), be32(0)}), "0/2"},
      {"longer: dropped", cat({be32(402), be32(10), be32(1), be16(3), be32(77)}), "1/3"},
      {"too short", cat({be32(402), be32(3), {1, 2, 3}}), "10031:Incorrect bytes read BNP4 message.|"},
      {"other command", cat({be32(401), be32(6), be32(1), be16(4)}), "10031:Unexpected command received.|"},
  };
  for (auto &c : requests) {
    SCOPED_TRACE(c.name);
    ProtoPair p;
    ASSERT_TRUE(p.ok());
    setup_frame(p, BP_BNP4_SETUP_CHANNEL, c.message);
    // The values start at 9, which no case expects, so a reader that leaves one of them unset is
    // noticed. This matters for the body of 4 bytes, where the version must be set to 2 by the
    // reader.
    uint32_t flags = 9;
    uint16_t version = 9;
    error_stack_t *e = bp_bnp4_read_client_request(p.server, BP_BNP4_SETUP_CHANNEL, &flags, &version);
    EXPECT_EQ(e == nullptr ? std::to_string(flags) + "/" + std::to_string(version) : text_of(e), c.result);
    if (e == nullptr) {
      // Nothing may be left after a success. In the case of 10 announced bytes the last 4 lie
      // behind the known fields and must have been dropped.
      EXPECT_EQ(tr_channel_available(p.server, BP_BNP4_SETUP_CHANNEL), 0u);
    }
  }
  // The announced length decides. Below 8 the two required fields do not fit. At 8 the header
  // version keeps its default 2. At 12 it is read, and anything beyond is dropped. A length of 10
  // holds only half of the third field and is refused as corrupt.
  Case configurations[] = {
      {"whole", cat({be32(401), be32(12), be32(3), be32(512), be32(1)}), "3/512/1"},
      {"8 bytes: header version stays 2", cat({be32(401), be32(8), be32(3), be32(512)}), "3/512/2"},
      {"16 bytes: the rest dropped", cat({be32(401), be32(16), be32(3), be32(512), be32(1), be32(5)}), "3/512/1"},
      {"10 bytes", cat({be32(401), be32(10), be32(3), be32(512), be16(0)}),
       "10031:Received BNP4 server configuration is corrupt.|"},
      {"7 bytes", cat({be32(401), be32(7), be32(3), {0, 0, 0}}), "10031:Incorrect bytes read BNP4 message.|"},
      {"other command", cat({be32(402), be32(12), be32(3), be32(512), be32(1)}), "10031:Unexpected command received.|"},
  };
  for (auto &c : configurations) {
    SCOPED_TRACE(c.name);
    ProtoPair p;
    ASSERT_TRUE(p.ok());
    setup_frame(p, BP_BNP4_SETUP_CHANNEL, c.message);
    uint32_t pending = 0, count = 0, header = 0;
    error_stack_t *e = bp_bnp4_read_server_configuration(p.server, 5 * 1000 * 1000, &pending, &count, &header);
    EXPECT_EQ(e == nullptr ? std::to_string(pending) + "/" + std::to_string(count) + "/" + std::to_string(header)
                           : text_of(e),
              c.result);
  }
  // Nothing comes within the wait: the defaults.
  ProtoPair p;
  ASSERT_TRUE(p.ok());
  uint32_t pending = 0, count = 0, header = 0;
  // Silence is not an error here. The values start at 0, so 6, 1024 and 2 must have been filled in
  // by the reader. The wait is a hundredth of the one above, which keeps the test short.
  EXPECT_EQ(bp_bnp4_read_server_configuration(p.server, 50 * 1000, &pending, &count, &header), nullptr);
  EXPECT_EQ(std::to_string(pending) + "/" + std::to_string(count) + "/" + std::to_string(header), "6/1024/2");
}

TEST(Bnp4Setup, ServerAnswers) {
  // A result of just "10031:" means that only the code is checked. The version 70000 exceeds 16
  // bits and must be refused, since cut to 16 bits it would pass as 4464.
  struct Case {
    std::string answer;
    std::string result;
  } cases[] = {
      {"BNP4Server_V3", "3"},
      {"BNP4Server_V4", "4"},
      {"BNP4Server_Vx", "10031:"},
      {"BNP4Server_V70000", "10031:"},
      {"Cancelled", "10017:BNP4 cancelled by target server|"},
      {"BNP3Server", "10031:Incompatible BNP4 version \"BNP3Server\".|"},
      {std::string(200, 'A'), "10031:Oversized command received.|"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.answer);
    ProtoPair p;
    ASSERT_TRUE(p.ok());
    // The cancelled answer is sent by the library's own function, so sender and reader are checked
    // against each other; the other answers are raw text on channel 0.
    if (c.answer == "Cancelled") {
      bp_bnp4_send_cancelled(p.client, nullptr);
    } else {
      setup_frame(p, 0, Bytes(c.answer.begin(), c.answer.end()));
    }
    uint16_t version = 0;
    error_stack_t *e = bp_bnp4_read_server_answer(p.server, 0, &version);
    std::string got = e == nullptr ? std::to_string(version) : text_of(e);
    if (c.result == "10031:")
      EXPECT_EQ(got.rfind("10031:", 0), 0u) << got;
    else
      EXPECT_EQ(got, c.result);
  }
}

TEST(Bnp4Setup, CancelIsAnsweredRefusedOrTimesOut) {
  // The wait is a global shared with the library code, so it is saved here and put back at the end
  // for the tests that follow.
  const int64_t saved = bp_bnp4_wait_us;
  // Shortened because the silent target makes the cancel wait its full time.
  bp_bnp4_wait_us = 200 * 1000;
  struct Case {
    const char *name;
    Bytes reply;  // what the target has sent on channel 4 (empty: nothing)
    const char *result;
  } cases[] = {
      {"answered", cat({be32(302), be32(0)}), ""},
      {"302 with a body", cat({be32(302), be32(4), be32(0)}), "10031:Unexpected command received.|"},
      {"another command", cat({be32(103), be32(0)}), "10031:Unexpected command received.|"},
      {"silent target", {}, "10031:Timeout waiting for cancel reply.|"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProtoPair p;
    ASSERT_TRUE(p.ok());
    if (!c.reply.empty()) {
      // The reply is placed on the channel before the cancel is sent. With a single thread nobody
      // could answer while the sender waits, so the answer has to be there already.
      ASSERT_EQ(tr_write_raw(p.server, BP_BNP4_MENU_CHANNEL, c.reply.data(), c.reply.size()), nullptr);
      ASSERT_EQ(tr_flush_channel(p.server, BP_BNP4_MENU_CHANNEL), nullptr);
    }
    error_stack_t *why = es_new(10031, "stop");
    error_stack_t *e = bp_bnp4_send_cancel(p.client, why);
    // The sender leaves the reason with its caller, who frees it whatever the outcome was.
    es_free(why);
    EXPECT_EQ(e == nullptr ? "" : text_of(e), c.result);
    // The target sees the 301 with the reason, counted as S.
    uint32_t command = 0, length = 0;
    // Checked in all four cases, the silent and the refused ones too: the cancel goes out first,
    // and only then is the reply waited for.
    ASSERT_EQ(bp_bnp4_read_command(p.server, BP_BNP4_MENU_CHANNEL, &command, &length), nullptr);
    EXPECT_EQ(command, 301u);
    // The text "stop" has 4 bytes, and code and text length add 8. The error field's own size is
    // again left out of the count.
    EXPECT_EQ(length, 4u + 8);
    bp_bnp4_body_t body;
    // The body reader is started with the announced length, which is the limit for the error field
    // read from it. The reason then belongs to this test, and text_of frees it.
    bp_bnp4_body_start(&body, p.server, BP_BNP4_MENU_CHANNEL, length);
    error_stack_t *reason = nullptr;
    ASSERT_EQ(bp_bnp4_body_error(&body, &reason), nullptr);
    EXPECT_EQ(text_of(reason), "10031:stop|");
  }
  bp_bnp4_wait_us = saved;
}

}  // namespace
