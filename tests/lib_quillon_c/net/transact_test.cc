// Transactions end to end: two peers on a loopback connection (port 0)
// exchange typed values on several channels, and the tests count the parcels
// each buffering regime sends, follow EOC, EOT and tr_end into a second
// transaction, watch failures stay sticky after the peer goes away, and read
// the nine observations.
#include "lib_quillon_c/net/transact.h"
#include "lib_quillon_c/net/transact_pair.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/crypt/encrypt_ciphers.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/support/files_assert_catch.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/parcel_test_util.h"
#include "lib_quillon_c/net/transact_send.h"
#include "lib_quillon_c/text/rs_random.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/io/rs_observe.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"

namespace {

// Checks a client and a server transaction against each other over a loopback socket, then the
// sending helpers on their own. A typical test writes on client_, reads on server_ and compares
// bytes, parcel counts and channel states; calls that raise run inside raises(), the others hand
// back an error the test frees. One transaction runs from writes through EOC and EOT to tr_end on
// both sides, and errors stay with the transaction once it has failed. Large writes run against a
// reader thread, so that one side drains the socket while the other fills it.
std::string last_message(const error_stack_t *e) {
  if (e == nullptr) return "";
  return es_message(e, es_count(e) - 1);
}

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  // The i >> 9 term breaks the 256-byte period of i * 131: with seed 1, byte 0 is 7 but byte 512
  // is 8. A block that lands at the wrong offset therefore does not compare equal.
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return v;
}

uint64_t sent(transact_t *tr) {
  uint64_t rx = 0, tx = 0;
  // The count runs on across transactions, so tests compare it with an earlier value. On a failed
  // transaction tr_counts returns the stored error, and the calling test fails here.
  error_stack_t *e = tr_counts(tr, &rx, &tx);
  EXPECT_EQ(e, nullptr) << all_messages(e);
  es_free(e);
  return tx;
}


TEST_F(TransactPair, TypedValuesOnSeveralChannelsAndASecondTransaction) {
  std::vector<unsigned char> run = pattern(5000, 1);
  rope_t *rope = rope_create_str("a rope with\0 text");
  EXPECT_FALSE(raises([&] {
    EXPECT_EQ(tr_write_u8(client_, 1, 0xA5), nullptr);
    EXPECT_EQ(tr_write_u16(client_, 1, 0xBEEF), nullptr);
    EXPECT_EQ(tr_write_u32(client_, 1, 0xDEADBEEFu), nullptr);
    EXPECT_EQ(tr_write_u64(client_, 1, 0x0102030405060708ull), nullptr);
    tr_write_rope(client_, 2, rope);
    // A null rope travels as an empty one; the second read on channel 2 gets length 0.
    tr_write_rope(client_, 2, nullptr);
    tr_write_str_eoc(client_, 3, "end-of-channel text");
    // 5000 bytes are below the 20K threshold, so they wait in the buffer until tr_send_eot pushes
    // them out.
    tr_write_bytes(client_, 4, run.data(), run.size());
    tr_send_eot(client_);
  }));

  uint8_t v8 = 0;
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  // The channel carries plain bytes without type marks, so the reads must repeat the widths and
  // the order of the writes.
  EXPECT_EQ(tr_read_u8(server_, 1, &v8), nullptr);
  EXPECT_EQ(tr_read_u16(server_, 1, &v16), nullptr);
  EXPECT_EQ(tr_read_u32(server_, 1, &v32), nullptr);
  EXPECT_EQ(tr_read_u64(server_, 1, &v64), nullptr);
  EXPECT_EQ(v8, 0xA5);
  EXPECT_EQ(v16, 0xBEEF);
  EXPECT_EQ(v32, 0xDEADBEEFu);
  EXPECT_EQ(v64, 0x0102030405060708ull);

  // tr_read_rope asserts "Not empty." on a rope that already holds text, so each read gets a fresh
  // one.
  rope_t *first = rope_create_str("");
  rope_t *second = rope_create_str("");
  std::vector<unsigned char> got(run.size());
  bool complete = false;
  uint64_t count = 0;
  EXPECT_FALSE(raises([&] {
    tr_read_rope(server_, 2, first);
    tr_read_rope(server_, 2, second);
    // Waits for the channel's EOC but takes nothing; tr_read_all below still finds the whole text.
    tr_sync_channel(server_, 3);
    EXPECT_EQ(tr_read_bytes(server_, 4, got.data(), got.size(), &complete, &count), nullptr);
  }));
  EXPECT_TRUE(rope_equal(first, rope, false));
  EXPECT_EQ(rope_length(second), 0u);
  EXPECT_TRUE(complete);
  EXPECT_EQ(count, run.size());
  EXPECT_EQ(got, run);
  EXPECT_TRUE(tr_channel_ended(server_, 3));
  uint64_t length = 0;
  char *text = nullptr;
  EXPECT_FALSE(raises([&] { text = tr_read_all(server_, 3, &length); }));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, length), "end-of-channel text");
  // The terminator sits after the counted length, so the text can be used as a C string. The
  // caller frees it with mem_free.
  EXPECT_EQ(text[length], '\0');
  mem_free(text);
  // 0 is a channel that has ended and been drained. Channel 5 gives 1, open with nothing queued,
  // because server_ has not yet taken in the client's EOT, which would end it too.
  EXPECT_EQ(tr_channel_state(server_, 3), 0);
  EXPECT_EQ(tr_channel_state(server_, 5), 1);

  // The client's EOT is already out, so this sends only the server's, and then both sides move on.
  finish_both();
  EXPECT_EQ(client_->number, 2u);
  EXPECT_EQ(server_->number, 2u);

  // The second transaction starts with open channels, default regimes and
  // parcel numbers that go on.
  EXPECT_FALSE(client_->channels[3].eoc_sent);
  EXPECT_EQ(client_->channels[3].regime, TR_BUFFER_20K);
  EXPECT_EQ(tr_channel_state(server_, 3), 1);
  uint64_t before = sent(client_);
  EXPECT_FALSE(raises([&] { tr_write_str_eoc(client_, 3, "again"); }));
  // The text and its EOC share one parcel, hence a single step of the count.
  EXPECT_EQ(sent(client_), before + 1);
  text = nullptr;
  EXPECT_FALSE(raises([&] {
    tr_sync_channel(server_, 3);
    text = tr_read_all(server_, 3, &length);
  }));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "again");
  mem_free(text);
  finish_both();
  EXPECT_EQ(client_->number, 3u);

  rope_destroy(rope);
  rope_destroy(first);
  rope_destroy(second);
}

TEST_F(TransactPair, FirstTransactionOfFiveBytesIsTwoParcelsOnTheWire) {
  EXPECT_FALSE(raises([&] {
    // The EOC sends the five bytes at once, and the EOT then finds nothing pending and travels
    // alone.
    tr_write_str_eoc(client_, 0, "Hello");
    tr_send_eot(client_);
  }));
  EXPECT_EQ(sent(client_), 2u);
  // 4 prefix + 20 header + 5 data + 7 pad + 4 trailer, then a bare EOT of 32.
  EXPECT_EQ(cs_bytes_written(client_cs_), 40u + 32u);
  EXPECT_FALSE(raises([&] { tr_receive_until_eot(server_); }));
  EXPECT_EQ(tr_channel_available(server_, 0), 5u);
  EXPECT_TRUE(tr_channel_ended(server_, 0));
}

TEST_F(TransactPair, BareEocAndEotAreOneParcelEach) {
  // Nothing is pending on channel 2, so the EOC needs a parcel of its own.
  EXPECT_FALSE(raises([&] { tr_send_eoc(client_, 2); }));
  EXPECT_EQ(sent(client_), 1u);
  EXPECT_FALSE(raises([&] {
    tr_write_str(client_, 3, "xyz");
    tr_send_eoc(client_, 3);  // rides on the data parcel
  }));
  EXPECT_EQ(sent(client_), 2u);
  // The EOC on channel 3 has already carried its data away, so the EOT adds just one parcel.
  EXPECT_FALSE(raises([&] { tr_send_eot(client_); }));
  EXPECT_EQ(sent(client_), 3u);
  EXPECT_FALSE(raises([&] { tr_receive_until_eot(server_); }));
  EXPECT_TRUE(tr_channel_ended(server_, 2));
  EXPECT_EQ(tr_channel_available(server_, 2), 0u);
  EXPECT_EQ(tr_channel_available(server_, 3), 3u);
}

TEST_F(TransactPair, EotAloneIsOneParcelAndPendingBytesGoFirst) {
  EXPECT_FALSE(raises([&] { tr_write_str(client_, 5, "pending"); }));
  // Seven bytes are far below the default threshold, so nothing has left yet.
  EXPECT_EQ(sent(client_), 0u);
  EXPECT_FALSE(raises([&] { tr_send_eot(client_); }));
  EXPECT_EQ(sent(client_), 2u);  // the pending bytes without EOC, then EOT
  // EOT closes the sending side of every channel, used or not; a later write on one of them would
  // break the rule against writing after EOC.
  for (uint32_t i = 0; i < TR_CHANNELS; i++) EXPECT_TRUE(client_->channels[i].eoc_sent);
  EXPECT_FALSE(raises([&] { tr_receive_until_eot(server_); }));
  // EOT ends the channel for the reader but leaves its queued bytes to be read.
  EXPECT_EQ(tr_channel_available(server_, 5), 7u);
}

// Each regime holds threshold - 1 bytes and sends at the threshold.
TEST_F(TransactPair, BufferingRegimesSendAtTheirThresholds) {
  struct regime_case {
    uint32_t regime;
    uint32_t threshold;
  };
  const regime_case cases[] = {
      {TR_BUFFER_LINE, 1024},   {TR_BUFFER_2K, 2048},     {TR_BUFFER_20K, 20480},
      {TR_BUFFER_128K, 131072}, {TR_BUFFER_256K, 262144},
  };
  uint32_t channel = 1;
  // Each case moves to the next channel, so no pending bytes or earlier regime affect its
  // threshold.
  for (const regime_case &c : cases) {
    SCOPED_TRACE(c.regime);
    std::vector<unsigned char> data(c.threshold, 'a');
    tr_set_buffering(client_, channel, c.regime, 0);
    uint64_t before = sent(client_);
    // Drains the channel during the write, because a parcel of up to 262,144 bytes need not fit
    // into the socket's buffers. Only this thread uses server_ until the join.
    std::thread reader([&] {
      EXPECT_FALSE(raises([&] { EXPECT_TRUE(tr_wait_available(server_, channel, c.threshold)); }));
      EXPECT_EQ(tr_discard(server_, channel, c.threshold), c.threshold);
    });
    // For the line regime this is 1023 bytes, which stay put; the single byte after it makes 1024
    // and sends one parcel holding them all. The data has no newline, which would send it earlier.
    EXPECT_FALSE(raises([&] { tr_write_bytes(client_, channel, data.data(), c.threshold - 1); }));
    EXPECT_EQ(sent(client_), before);
    EXPECT_FALSE(raises([&] { tr_write_bytes(client_, channel, data.data(), 1); }));
    EXPECT_EQ(sent(client_), before + 1);
    reader.join();
    channel++;
  }

  // No buffering: every write is a parcel.
  tr_set_buffering(client_, channel, TR_BUFFER_NONE, 0);
  uint64_t before = sent(client_);
  EXPECT_FALSE(raises([&] {
    tr_write_str(client_, channel, "a");
    tr_write_str(client_, channel, "b");
  }));
  EXPECT_EQ(sent(client_), before + 2);
}

TEST_F(TransactPair, LineRegimeSendsAtANewline) {
  tr_set_buffering(client_, 1, TR_BUFFER_LINE, 0);
  EXPECT_FALSE(raises([&] { tr_write_str(client_, 1, "abc"); }));
  EXPECT_EQ(sent(client_), 0u);
  // The newline takes the three waiting bytes with it: one parcel of 4, not one of 3 and one of 1.
  EXPECT_FALSE(raises([&] { tr_write_str(client_, 1, "\n"); }));
  EXPECT_EQ(sent(client_), 1u);
  EXPECT_FALSE(raises([&] { EXPECT_TRUE(tr_wait_available(server_, 1, 4)); }));
  EXPECT_EQ(tr_channel_available(server_, 1), 4u);
  char got[4];
  EXPECT_EQ(tr_channel_take(server_, 1, got, sizeof got), 4u);
  EXPECT_EQ(std::string(got, 4), "abc\n");
}

// Sending what is pending when the regime changes keeps those bytes.
TEST_F(TransactPair, ChangingTheRegimeKeepsPendingBytes) {
  EXPECT_FALSE(raises([&] { tr_write_str(client_, 1, "kept"); }));
  tr_set_buffering(client_, 1, TR_BUFFER_NONE, 0);
  EXPECT_FALSE(raises([&] { tr_write_str(client_, 1, "!"); }));
  // Five bytes are the four buffered under the old regime and the one sent unbuffered after it.
  // They must come out in the order they were written.
  EXPECT_FALSE(raises([&] { EXPECT_TRUE(tr_wait_available(server_, 1, 5)); }));
  char got[5];
  EXPECT_EQ(tr_channel_take(server_, 1, got, sizeof got), 5u);
  EXPECT_EQ(std::string(got, 5), "kept!");
}

TEST_F(TransactPair, WritesSplitAtTheMaximumBlock) {
  // One byte over the limit, so each write needs two parcels, the second with a single byte.
  const size_t n = TR_MAX_BLOCK + 1;
  std::vector<unsigned char> data = pattern(2 * n, 3);
  std::vector<unsigned char> got(2 * n);
  // The reader asks for channel 1 first, the order in which the channels are written, and fills
  // one half of got from each.
  std::thread reader([&] {
    bool complete = false;
    uint64_t count = 0;
    EXPECT_EQ(tr_read_bytes(server_, 1, got.data(), n, &complete, &count), nullptr);
    EXPECT_TRUE(complete);
    EXPECT_EQ(tr_read_bytes(server_, 2, got.data() + n, n, &complete, &count), nullptr);
    EXPECT_TRUE(complete);
  });
  // A direct write.
  EXPECT_EQ(tr_write(client_, 1, data.data(), n, false), nullptr);
  EXPECT_EQ(sent(client_), 2u);
  // Counts data bytes and not parcels, so the split does not show here.
  EXPECT_EQ(client_->channels[1].bytes_written, n);
  // Regime 65 through the buffer: 262,144 then 1.
  tr_set_buffering(client_, 2, TR_BUFFER_NONE, 0);
  EXPECT_FALSE(raises([&] { tr_write_bytes(client_, 2, data.data() + n, n); }));
  EXPECT_EQ(sent(client_), 4u);
  reader.join();
  EXPECT_EQ(got, data);
}

// A write that leaves the buffer at once goes straight from the caller's
// bytes; the parcels are those of the buffered path: pending bytes first
// and in the same parcel, split at the maximum block.
TEST_F(TransactPair, BufferedWritesOfEveryLengthKeepTheirParcels) {
  struct write_case {
    uint64_t first, second;  // two writes on a fresh 20K channel
    uint64_t parcels;        // after both
  };
  const uint64_t m = TR_MAX_BLOCK;
  // A write that brings the total to 20480 or more sends everything pending, cut at m. So 100 + 2m
  // goes as m, m and 100, three parcels, and 5000 + 20000 goes as one of 25000. With m + 100 the
  // first write leaves at once and the 100 bytes stay pending, so the count is 1.
  const write_case cases[] = {
      {0, 20479, 0},      {0, 20480, 1},   {0, 2 * m + 5, 3}, {100, 2 * m, 3},
      {5000, 20000, 1},   {20480, 1, 1},   {2 * m, m - 1, 3},  {m, 100, 1},
  };
  uint32_t channel = 1;
  for (const write_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " + " << c.second);
    std::vector<unsigned char> data = pattern(c.first + c.second, channel);
    std::vector<unsigned char> got(data.size());
    uint64_t before = sent(client_);
    // tr_read_bytes waits for the full length, so this thread returns only after the flush below
    // when a case leaves a remainder in the buffer.
    std::thread reader([&] {
      bool complete = false;
      uint64_t count = 0;
      EXPECT_EQ(tr_read_bytes(server_, channel, got.data(), got.size(), &complete, &count), nullptr);
      EXPECT_TRUE(complete);
    });
    EXPECT_FALSE(raises([&] {
      tr_write_bytes(client_, channel, data.data(), c.first);
      tr_write_bytes(client_, channel, data.data() + c.first, c.second);
    }));
    // Checked before the flush, which would add a parcel for the remainder.
    EXPECT_EQ(sent(client_), before + c.parcels);
    // Pending bytes count as written: the first case gives 20479 here although no parcel has left.
    EXPECT_EQ(client_->channels[channel].bytes_written, data.size());
    // Without it the reader would wait for bytes that never leave the buffer, and the join would
    // not return.
    EXPECT_FALSE(raises([&] { tr_flush_channel_raise(client_, channel); }));
    reader.join();
    EXPECT_EQ(got, data);
    channel++;
  }
}

TEST_F(TransactPair, DirectWriteFlushesFirstWhenAsked) {
  EXPECT_FALSE(raises([&] { tr_write_str(client_, 1, "head-"); }));
  // The true flushes "head-" as its own parcel before "tail" goes out, so the stream keeps its
  // order and the count is 2.
  EXPECT_EQ(tr_write(client_, 1, "tail", 4, true), nullptr);
  EXPECT_EQ(sent(client_), 2u);
  EXPECT_EQ(client_->channels[1].bytes_written, 9u);
  EXPECT_FALSE(raises([&] { EXPECT_TRUE(tr_wait_available(server_, 1, 9)); }));
  char got[9];
  EXPECT_EQ(tr_channel_take(server_, 1, got, 9), 9u);
  EXPECT_EQ(std::string(got, 9), "head-tail");

  EXPECT_FALSE(raises([&] { tr_write_str(client_, 1, "unflushed"); }));
  // With false and bytes still buffered, the direct write would overtake them, so the call asserts
  // instead.
  EXPECT_NE(files_assertion_text([&] {
              es_free(tr_write(client_, 1, "x", 1, false));
            }).find("Direct write to unflushed channel."),
            std::string::npos);
}

TEST_F(TransactPair, ShortTypedReadReportsTheWidthAndKeepsTheTransaction) {
  EXPECT_FALSE(raises([&] { tr_write_bytes_eoc(client_, 1, "abc", 3); }));
  uint32_t value = 0;
  // The channel ends after 3 of the 4 bytes. The error belongs to this read alone: it goes back to
  // the caller, who frees it, and is not stored in the transaction.
  error_stack_t *e = tr_read_u32(server_, 1, &value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_COMMUNICATION);
  EXPECT_EQ(last_message(e), "Error reading 4 byte value.");
  es_free(e);
  EXPECT_FALSE(tr_failed(server_));
  EXPECT_EQ(tr_channel_available(server_, 1), 0u);  // the 3 bytes were taken

  // Channel 2 is open and nothing was sent on it, so tr_take_u32 has to answer from what has
  // already arrived; a read that waits would hang here.
  e = tr_take_u32(server_, 2, &value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(last_message(e), "Error reading 4 byte value.");
  es_free(e);
}

TEST_F(TransactPair, StreamAndReturningForms) {
  EXPECT_FALSE(raises([&] {
    // The stream writes into the same buffer as tr_write_str, so the text waits for the flush like
    // any other write.
    os_printf(tr_channel_buffer(client_, 1), "n=%d", 5);
    EXPECT_EQ(sent(client_), 0u);
    tr_flush_channel_raise(client_, 1);
    EXPECT_EQ(sent(client_), 1u);
  }));
  EXPECT_EQ(tr_write_str_guarded(client_, 2, "g"), nullptr);
  // "g" is still buffered, so "gh" leaves in one parcel together with the EOC. With the bare EOC
  // on channel 3 and the flush above, that makes 3.
  EXPECT_EQ(tr_write_str_eoc_nothrow(client_, 2, "h"), nullptr);
  EXPECT_EQ(tr_send_eoc_nothrow(client_, 3), nullptr);
  EXPECT_EQ(tr_flush_channel(client_, 4), nullptr);  // nothing pending: no parcel
  EXPECT_EQ(sent(client_), 3u);

  // Parcels are taken in wire order, so waiting for the end of channel 2 also queues the "n=5"
  // that was sent earlier on channel 1.
  EXPECT_EQ(tr_wait_channel_end(server_, 2), nullptr);
  EXPECT_EQ(tr_channel_available(server_, 1), 3u);
  uint64_t length = 0;
  char *text = nullptr;
  EXPECT_FALSE(raises([&] { text = tr_read_all(server_, 2, &length); }));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "gh");
  mem_free(text);
  EXPECT_FALSE(tr_eot_received(server_));
  EXPECT_FALSE(raises([&] {
    tr_send_eot(client_);
    tr_receive_until_eot(server_);
  }));
  EXPECT_TRUE(tr_eot_received(server_));
  EXPECT_TRUE(tr_channel_ended(server_, 3));
  // Channel 15 was never used; the EOT ended it.
  EXPECT_TRUE(tr_channel_ended(server_, 15));
}

TEST_F(TransactPair, DiscardingReadAndTake) {
  EXPECT_FALSE(raises([&] {
    tr_write_str(client_, 1, "0123456789");
    EXPECT_EQ(tr_write_u32(client_, 1, 77), nullptr);
    tr_send_eot(client_);
  }));
  bool complete = false;
  uint64_t got = 0;
  // A null destination drops the bytes but still waits for them and counts them, leaving the
  // reader at the number that follows.
  EXPECT_EQ(tr_read_bytes(server_, 1, nullptr, 10, &complete, &got), nullptr);
  EXPECT_TRUE(complete);
  EXPECT_EQ(got, 10u);
  uint32_t value = 0;
  // Text and number were both pending when the EOT pushed them out in one parcel, so the 4 bytes
  // are already here and a take that does not wait succeeds.
  EXPECT_EQ(tr_take_u32(server_, 1, &value), nullptr);
  EXPECT_EQ(value, 77u);
}

TEST_F(TransactPair, PollAndPendingReceive) {
  // Starts true, as ready does below, so a false result must come from the call.
  bool received = true;
  EXPECT_EQ(tr_poll_input(server_, 0, &received), nullptr);
  EXPECT_FALSE(received);
  bool ready = true;
  EXPECT_FALSE(raises([&] { ready = tr_receive_pending(server_); }));
  EXPECT_FALSE(ready);
  EXPECT_FALSE(raises([&] { EXPECT_EQ(tr_poll(server_), 0); }));

  EXPECT_FALSE(raises([&] { tr_write_str_eoc(client_, 1, "ping"); }));
  // The poll takes the parcel in as well as noticing it: the 4 bytes are available without another
  // receive.
  EXPECT_EQ(tr_poll_input(server_, 5000000, &received), nullptr);
  EXPECT_TRUE(received);
  EXPECT_EQ(tr_channel_available(server_, 1), 4u);
}

TEST_F(TransactPair, FailuresAreStickyAfterThePeerCloses) {
  EXPECT_FALSE(raises([&] { tr_write_str_eoc(server_, 1, "partial"); }));
  close_server();

  // The first channel's data arrived; the wait for more meets the close.
  uint32_t value = 0;
  // Takes 4 of the 7 bytes of "partial". They are still readable because the error is not noticed
  // until a read needs more from the socket.
  EXPECT_EQ(tr_read_u32(client_, 1, &value), nullptr);
  // Nothing was sent on channel 2, so this read goes to the socket, meets the close and fails the
  // whole transaction.
  error_stack_t *e = tr_read_u32(client_, 2, &value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_COMMUNICATION);
  es_free(e);
  ASSERT_TRUE(tr_failed(client_));
  // This one stays with the transaction. The errors returned below are separate objects with equal
  // content, so each of them is freed and this one is not.
  error_stack_t *stored = tr_get_error(client_);

  // Raising forms raise, returning forms hand back copies of the first error.
  EXPECT_TRUE(raises([&] { tr_write_str(client_, 3, "late"); }));
  EXPECT_TRUE(raises([&] { tr_send_eot(client_); }));
  EXPECT_TRUE(raises([&] { tr_receive_parcel(client_); }));
  // Channel 1 still had 3 bytes, but a failed transaction raises before it looks at them.
  EXPECT_TRUE(raises([&] { tr_wait_available(client_, 1, 1); }));
  error_stack_t *copies[] = {
      tr_write_u16(client_, 3, 1),
      tr_write(client_, 3, "x", 1, false),
      tr_flush_channel(client_, 3),
      tr_send_eoc_nothrow(client_, 4),
      tr_receive_parcel_guarded(client_),
      tr_read_u8(client_, 2, reinterpret_cast<uint8_t *>(&value)),
  };
  for (error_stack_t *copy : copies) {
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, stored);
    EXPECT_TRUE(es_equal(copy, stored)) << all_messages(copy);
    es_free(copy);
  }
  EXPECT_EQ(tr_get_error(client_), stored);
  // The 3 bytes left over from "partial" are no longer offered once the transaction has failed.
  EXPECT_EQ(tr_channel_available(client_, 1), 0u);
  uint64_t rx = 0, tx = 0;
  e = tr_counts(client_, &rx, &tx);
  EXPECT_TRUE(es_equal(e, stored));
  es_free(e);
  // Observations report the error instead of values.
  e = rs_observe_refresh(tr_observe(client_));
  EXPECT_TRUE(es_equal(e, stored));
  es_free(e);
}

// Bytes that are not a parcel fail the reader's transaction for good with
// the receive side's text.
TEST_F(TransactPair, PeerProtocolFaultsFailTheReader) {
  const unsigned char junk[32] = {0xde, 0xad, 0xbe, 0xef};
  // Written straight to the connection below server_, so no parcel framing is added; the bytes
  // after the first four are zero.
  ASSERT_TRUE(cs_write(server_cs_, junk, sizeof junk));
  uint32_t value = 0;
  error_stack_t *e = tr_read_u32(client_, 1, &value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(last_message(e), "Inbound parcel header CRC check failed.");
  es_free(e);
  // Unlike a read that comes up short, a bad header leaves no known place to go on from, so the
  // error is kept.
  EXPECT_TRUE(tr_failed(client_));
  EXPECT_TRUE(raises([&] { tr_receive_until_eot(client_); }));
}

TEST_F(TransactPair, ChannelCountLimits) {
  EXPECT_EQ(tr_channel_count(client_), 16u);
  // The call returns the previous count. 40 is not accepted and the count stays at 16, while 32
  // further down returns 16 and takes effect.
  EXPECT_EQ(tr_set_channel_count(client_, 40), 16u);
  EXPECT_EQ(tr_channel_count(client_), 16u);
  // Equal texts show that an ordinary channel call reports a bad number exactly as
  // tr_check_channel does.
  EXPECT_EQ(files_assertion_text([&] { tr_channel_available(client_, 16); }),
            files_assertion_text([&] { tr_check_channel(client_, 16); }));
  EXPECT_NE(files_assertion_text([&] {
              tr_channel_available(client_, 16);
            }).find("Channel 16 is out of range [0-15]."),
            std::string::npos);
  EXPECT_NE(files_assertion_text([&] {
              tr_set_channel_count(client_, 0);
            }).find("Must have some channels."),
            std::string::npos);
  EXPECT_EQ(tr_set_channel_count(client_, 32), 16u);
  // 31 is the last valid channel after the change, and an empty text means that no assertion was
  // raised.
  EXPECT_EQ(files_assertion_text([&] { tr_channel_available(client_, 31); }), "");
  EXPECT_NE(files_assertion_text([&] { tr_channel_available(client_, 32); }).find("[0-31]"),
            std::string::npos);
}

TEST_F(TransactPair, MisuseIsAnAssertion) {
  struct misuse_case {
    const char *text;
    std::function<void()> run;
  };
  // These only store the calls. They rely on channel 9 having its EOC and channel 8 holding data,
  // which is set up below before the loop runs them.
  std::vector<misuse_case> cases = {
      {"EOC already sent.", [&] { tr_send_eoc(client_, 9); }},
      {"Writing when EOC set.", [&] { tr_write_str(client_, 9, "x"); }},
      {"Writing when EOC set.", [&] { es_free(tr_write(client_, 9, "x", 1, false)); }},
      {"Channel used.", [&] { tr_set_send_compression(client_, 8, COMPRESS_GZIP); }},
      {"Compress type \"none\" not supported.",
       [&] { tr_set_send_compression(client_, 7, COMPRESS_NONE); }},
      {"EOT not yet received.", [&] { tr_end(client_); }},
      {"Receive length zero.",
       [&] {
         bool complete;
         uint64_t got;
         es_free(tr_read_bytes(client_, 1, nullptr, 0, &complete, &got));
       }},
      {"Not empty.",
       [&] {
         rope_t *r = rope_create_str("x");
         // The assertion leaves tr_read_rope as a C++ exception, so the rope is destroyed here and
         // the exception passed on for files_assertion_text to collect.
         try {
           tr_read_rope(client_, 1, r);
         } catch (...) {
           rope_destroy(r);
           throw;
         }
         rope_destroy(r);
       }},
      {"Transact receive threads not enabled", [&] { tr_wake_channel(client_, 1); }},
  };
  EXPECT_FALSE(raises([&] {
    tr_send_eoc(client_, 9);
    tr_write_str(client_, 8, "used");
  }));
  for (const misuse_case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(files_assertion_text(c.run).find(c.text), std::string::npos);
  }
  {
    // An unknown regime is reported and then acts as no buffering.
    core_capture capture;
    // Here the assertion is recorded and the call goes on, so the regime it falls back to can be
    // checked afterwards.
    tr_set_buffering(client_, 6, 99, 0);
    EXPECT_TRUE(capture.asserted("Arg."));
    EXPECT_EQ(client_->channels[6].regime, TR_BUFFER_NONE);
  }
  EXPECT_FALSE(raises([&] {
    tr_send_eot(client_);
    tr_receive_until_eot(server_);
  }));
  EXPECT_NE(files_assertion_text([&] { tr_send_eot(client_); }).find("EOT already sent."),
            std::string::npos);
  // server_ has received an EOT but sent none, so it gets past the first condition of tr_end to
  // the second. In the loop above client_ had done neither, and the missing receipt was reported.
  EXPECT_NE(files_assertion_text([&] { tr_end(server_); }).find("EOT not yet sent."),
            std::string::npos);
}

TEST_F(TransactPair, NineObservations) {
  cs_set_id(client_cs_, 4242);
  EXPECT_FALSE(raises([&] {
    tr_write_str_eoc(client_, 1, "traffic");
    tr_send_eot(client_);
    tr_receive_until_eot(server_);
  }));
  observe_t *o = tr_observe(client_);
  // The refresh collects the values. Nothing is sent between it and the comparisons, so the byte
  // counts and last_touch read directly still agree with it.
  error_stack_t *e = rs_observe_refresh(o);
  ASSERT_EQ(e, nullptr) << all_messages(e);
  char touch[128];
  // Formats the same time the observation shows, as the text of a moving clock cannot be written
  // into the table.
  datetime_format_date_safe(client_->last_touch, touch);
  const struct {
    const char *name;
    std::string value;
  } expected[] = {
      {"Transaction Number", "1"},
      {"Transaction Last Touch", touch},
      {"Transaction Client/Server ID", "4242"},
      {"Transaction Local Address", "127.0.0.1"},
      {"Transaction Local Port", std::to_string(cs_local_port(client_cs_))},
      {"Transaction Remote Address", "127.0.0.1"},
      {"Transaction Remote Port", std::to_string(cs_remote_port(client_cs_))},
      {"Transaction Total Tx", std::to_string(cs_bytes_written(client_cs_))},
      {"Transaction Total Rx", "0"},
  };
  EXPECT_EQ(rs_observe_count(o), 9u);
  for (const auto &x : expected) {
    observation_t record = {};
    rs_observe_get(o, x.name, 0, &record);
    EXPECT_EQ(std::string(record.value), x.value) << x.name;
  }
  // The two ends of one connection mirror each other: the client's local port is the server's
  // remote one.
  EXPECT_EQ(std::to_string(cs_local_port(client_cs_)), std::to_string(cs_remote_port(server_cs_)));
  EXPECT_GT(cs_bytes_written(client_cs_), 0u);
}

// Switches both sides to enciphered parcels in the gap after EOT both ways,
// then moves a compressed channel and one with the trailer CRC off.
void exchange_enciphered(TransactPair *t, encrypt_function_t cipher, size_t key_length) {
  std::vector<unsigned char> key = pattern(key_length, 9);
  EXPECT_FALSE(raises([&] {
    tr_send_eot(t->client_);
    tr_send_eot(t->server_);
    tr_receive_until_eot(t->client_);
    tr_receive_until_eot(t->server_);
    // Each side has received the other's EOT and not begun the next transaction, so no parcel is
    // under way. Switching earlier could leave one side deciphering a parcel that was sent plain.
    tr_encrypt(t->client_, cipher, key.data(), key.size());
    tr_encrypt(t->server_, cipher, key.data(), key.size());
    tr_end(t->client_);
    tr_end(t->server_);
  }));

  std::vector<unsigned char> text(100000, 'z');
  // Changes every 97th byte, so the text is not one single run yet still compresses well.
  for (size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<unsigned char>(i);
  std::vector<unsigned char> plain = pattern(3000, 5);
  EXPECT_FALSE(raises([&] {
    // Compression has to be set on both ends and before the first write on the channel. The
    // trailer CRC is switched off at the sender alone.
    tr_set_send_compression(t->client_, 1, COMPRESS_GZIP);
    tr_set_receive_compression(t->server_, 1);
    tr_channel_crc_off(t->client_, 2);
  }));
  uint64_t wire_before = cs_bytes_written(t->client_cs_);
  EXPECT_FALSE(raises([&] {
    tr_write_bytes_eoc(t->client_, 1, text.data(), text.size());
    tr_write_bytes_eoc(t->client_, 2, plain.data(), plain.size());
    tr_send_eot(t->client_);
  }));
  // Fewer than 25,000 bytes for the 100,000 of text, the 3000 plain bytes and the EOT together,
  // which the text could not meet uncompressed.
  EXPECT_LT(cs_bytes_written(t->client_cs_) - wire_before, text.size() / 4);
  std::vector<unsigned char> got_text(text.size()), got_plain(plain.size());
  bool complete = false;
  uint64_t got = 0;
  EXPECT_EQ(tr_read_bytes(t->server_, 1, got_text.data(), got_text.size(), &complete, &got),
            nullptr);
  EXPECT_TRUE(complete);
  EXPECT_EQ(tr_read_bytes(t->server_, 2, got_plain.data(), got_plain.size(), &complete, &got),
            nullptr);
  EXPECT_TRUE(complete);
  EXPECT_EQ(got_text, text);
  EXPECT_EQ(got_plain, plain);
  t->finish_both();

  // Compression was for one transaction, encryption stays: replies flow.
  EXPECT_FALSE(raises([&] { tr_write_str_eoc(t->server_, 1, "after"); }));
  EXPECT_FALSE(raises([&] { tr_sync_channel(t->client_, 1); }));
  EXPECT_EQ(tr_channel_available(t->client_, 1), 5u);
  EXPECT_FALSE(tr_failed(t->server_)) << all_messages(tr_get_error(t->server_));
  EXPECT_FALSE(tr_failed(t->client_)) << all_messages(tr_get_error(t->client_));
}

// AES-256 takes a 32-byte key; triple DES below takes three keys of 8 bytes, 24 in all.
TEST_F(TransactPair, EncipheredWithAes256) { exchange_enciphered(this, ef_aes256cbc, 32); }
TEST_F(TransactPair, EncipheredWithTripleDes) { exchange_enciphered(this, ef_des3cbc, 24); }

// Every codec on its own channel of one transaction, the bare EOC parcels of
// the compressing channels included.
TEST_F(TransactPair, EveryCodecOnItsOwnChannel) {
  const uint32_t algorithms[] = {COMPRESS_RLC,       COMPRESS_GZIP,          COMPRESS_BZIP2,
                                 COMPRESS_FAST_GZIP, COMPRESS_NULL,          COMPRESS_LZ_JB,
                                 COMPRESS_TOOFAST,   COMPRESS_PLAYBACK_LZ_JB};
  std::vector<unsigned char> data(70000);
  // Runs of 300 equal bytes with values 0 to 6, the first value returning at byte 2100, give each
  // codec something to shrink.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>((i / 300) % 7);
  uint32_t channel = 1;
  for (uint32_t algorithm : algorithms) {
    EXPECT_FALSE(raises([&] {
      tr_set_send_compression(client_, channel, algorithm);
      tr_set_receive_compression(server_, channel);
      tr_write_bytes_eoc(client_, channel, data.data(), data.size());
    }));
    channel++;
  }
  // The loop has moved channel on to 9, which gets an EOC and no data.
  EXPECT_FALSE(raises([&] {
    tr_set_send_compression(client_, channel, COMPRESS_GZIP);
    tr_set_receive_compression(server_, channel);
    tr_send_eoc(client_, channel);  // a compressed block of nothing
    tr_send_eot(client_);
  }));
  // Channel c used algorithms[c - 1], since the channels started at 1.
  for (uint32_t c = 1; c < channel; c++) {
    SCOPED_TRACE(algorithms[c - 1]);
    std::vector<unsigned char> got(data.size());
    bool complete = false;
    uint64_t count = 0;
    EXPECT_EQ(tr_read_bytes(server_, c, got.data(), got.size(), &complete, &count), nullptr);
    EXPECT_TRUE(complete);
    EXPECT_EQ(got, data);
    // The data can be read in full before the end mark is taken in, so this waits for it. The 0
    // shows that the mark's block unpacks to no bytes.
    EXPECT_FALSE(raises([&] { tr_sync_channel(server_, c); }));  // its bare EOC parcel
    EXPECT_EQ(tr_channel_available(server_, c), 0u);
  }
  EXPECT_FALSE(raises([&] { tr_sync_channel(server_, channel); }));
  EXPECT_EQ(tr_channel_available(server_, channel), 0u);
  EXPECT_FALSE(tr_failed(server_)) << all_messages(tr_get_error(server_));
}

TEST_F(TransactPair, WritesFailOnceThePeerHasGone) {
  close_server();
  std::vector<unsigned char> block(TR_MAX_BLOCK, 'w');
  tr_set_buffering(client_, 1, TR_BUFFER_NONE, 0);
  int writes = 0;
  bool raised = false;
  // The kernel may accept some writes after the peer has closed, so the error need not come with
  // the first. 64 blocks of 262,144 bytes, 16 MiB, are the limit.
  while (!raised && writes < 64) {
    raised = raises([&] { tr_write_bytes(client_, 1, block.data(), block.size()); });
    writes++;
  }
  ASSERT_TRUE(raised);
  error_stack_t *e = tr_write_u8(client_, 1, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_COMMUNICATION);
  EXPECT_TRUE(es_equal(e, tr_get_error(client_)));
  es_free(e);
  // The sink drops bytes silently once the transaction has failed.
  uint64_t before = client_->channels[1].bytes_written;
  // Called directly because a sink returns nothing; an unchanged byte count is the sign that the
  // text was dropped.
  tr_channel_sink_write(&client_->channels[1], "dropped", 7);
  EXPECT_EQ(client_->channels[1].bytes_written, before);
}

// A peer's rope length alone never makes the reader allocate: the bytes must
// arrive first, and a channel that ends early fails the transaction.
TEST_F(TransactPair, RopeLongerThanItsChannel) {
  EXPECT_FALSE(raises([&] {
    // A rope travels as a 32-bit length and then its bytes, so this number claims 4,294,967,280
    // bytes while 5 follow.
    EXPECT_EQ(tr_write_u32(server_, 1, 0xFFFFFFF0u), nullptr);
    tr_write_str_eoc(server_, 1, "short");
    tr_send_eot(server_);
  }));
  rope_t *rope = rope_create_str("");
  EXPECT_TRUE(raises([&] { tr_read_rope(client_, 1, rope); }));
  EXPECT_EQ(rope_length(rope), 0u);
  // A typed read that comes up short leaves the transaction usable; a rope that does so fails it,
  // and the message names the length claimed.
  ASSERT_TRUE(tr_failed(client_));
  EXPECT_EQ(last_message(tr_get_error(client_)), "Error reading 4294967280 byte value.");
  rope_destroy(rope);
}

TEST_F(TransactPair, ResetChannelReopensBothEnds) {
  EXPECT_FALSE(raises([&] {
    tr_write_str_eoc(client_, 3, "one");
    tr_sync_channel(server_, 3);
  }));
  // 2 is a channel with data waiting, here "one" with its EOC.
  EXPECT_EQ(tr_channel_state(server_, 3), 2);
  EXPECT_EQ(tr_reset_channel(server_, 3), nullptr);
  EXPECT_EQ(tr_channel_state(server_, 3), 1);  // data dropped, EOC cleared
  // The sender needs its own reset: its EOC is still marked as sent, and writing "two" would
  // assert.
  EXPECT_EQ(tr_reset_channel(client_, 3), nullptr);
  EXPECT_FALSE(raises([&] {
    tr_write_str_eoc(client_, 3, "two");
    tr_sync_channel(server_, 3);
  }));
  uint64_t length = 0;
  char *text = nullptr;
  EXPECT_FALSE(raises([&] { text = tr_read_all(server_, 3, &length); }));
  ASSERT_NE(text, nullptr);
  // Just the second text, so nothing of "one" survived the reset.
  EXPECT_EQ(std::string(text), "two");
  mem_free(text);
}

// Credentials of a self-signed certificate that is its own CA; the files
// are gone once the context holds them.
security_credentials_t *self_signed_credentials() {
  char templ[] = "/tmp/transact_test.XXXXXX";
  // mkdtemp replaces the X's in place, which is why the name is a writable array. A null result
  // ends up in the caller's assertion.
  if (mkdtemp(templ) == nullptr) return nullptr;
  std::string dir = templ;
  std::string command =
      "cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
      " -subj /CN=peer -days 2 -addext basicConstraints=critical,CA:TRUE"
      " >log.txt 2>&1";
  security_credentials_t *credentials = nullptr;
  // When openssl fails, credentials stays null, but the directory is still removed below.
  if (system(command.c_str()) == 0) {
    std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    // The certificate is passed twice because it is self-signed: it serves as the CA and as the
    // peer's own certificate.
    error_stack_t *e = rs_secure_socket_context_create(cert.c_str(), cert.c_str(), key.c_str(),
                                                       nullptr, &credentials);
    EXPECT_EQ(e, nullptr) << all_messages(e);
    es_free(e);
  }
  command = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(command.c_str()), 0);
  return credentials;
}

TEST_F(TransactPair, TlsBetweenTwoTransactions) {
  security_credentials_t *credentials = self_signed_credentials();
  ASSERT_NE(credentials, nullptr) << "openssl could not make a certificate";

  // With EOT received both ways, no parcel is left in the stream, so the next bytes each side
  // reads belong to the handshake.
  EXPECT_FALSE(raises([&] {
    tr_send_eot(client_);
    tr_send_eot(server_);
    tr_receive_until_eot(client_);
    tr_receive_until_eot(server_);
  }));
  error_stack_t *server_result = nullptr;
  // A handshake needs both ends to answer each other, so the server side runs on its own thread.
  // Its result is read only after the join.
  std::thread server([&] { server_result = tr_secure_server(server_, credentials); });
  error_stack_t *client_result = nullptr;
  EXPECT_FALSE(raises([&] { client_result = tr_secure_client(client_, credentials); }));
  server.join();
  EXPECT_EQ(client_result, nullptr) << all_messages(client_result);
  EXPECT_EQ(server_result, nullptr) << all_messages(server_result);
  es_free(client_result);
  es_free(server_result);
  EXPECT_TRUE(cs_is_secure(client_cs_));
  EXPECT_TRUE(cs_is_secure(server_cs_));
  EXPECT_FALSE(raises([&] {
    tr_end(client_);
    tr_end(server_);
    tr_write_str_eoc(client_, 1, "over TLS");
    tr_sync_channel(server_, 1);
  }));
  EXPECT_EQ(tr_channel_available(server_, 1), 8u);
  // tr_destroy ends TLS; each side's shutdown waits for the other's.
  std::thread other([&] {
    // The null is set before the join, so TearDown does not destroy server_ again; server_cs_
    // stays for it to close.
    tr_destroy(server_);
    server_ = nullptr;
  });
  tr_destroy(client_);
  client_ = nullptr;
  other.join();
  EXPECT_FALSE(cs_is_secure(client_cs_));
  // Only now, when neither connection uses TLS any longer.
  rs_secure_socket_context_destroy(credentials);
}

TEST_F(TransactPair, DiscardAllDropsEveryChannel) {
  EXPECT_FALSE(raises([&] {
    tr_write_str(client_, 1, "a");
    tr_write_str(client_, 2, "bb");
    // The EOT pushes both buffered texts out, so there is something on two channels to drop.
    tr_send_eot(client_);
    tr_receive_until_eot(server_);
    tr_discard_all(server_);
  }));
  EXPECT_EQ(tr_channel_available(server_, 1), 0u);
  EXPECT_EQ(tr_channel_available(server_, 2), 0u);
}

}  // namespace

// Helper threads compress the parcels of a long write ahead of the writer:
// the wire is byte for byte what one send_parcel per piece puts there (the
// prefix and pad generator seeded alike), over calls that reuse the
// helpers, for several codecs, piece sizes and helper counts.
TEST(TransactSendHelpers, WireEqualsOneParcelAtATime) {
  // A fixed seed gives the same data on each run, which the comparisons between separate calls of
  // wire rely on.
  std::mt19937 g(11);
  std::vector<unsigned char> data;
  // Nine pieces of 100,003 bytes make 900,027. Odd pieces are random and even ones repeat a short
  // text, so parcels that compress well alternate with ones that hardly do.
  for (int piece = 0; piece < 9; piece++)
    for (int i = 0; i < 100003; i++)
      data.push_back(static_cast<unsigned char>(piece % 2 ? g() : "abcabd\n"[i % 7]));
  // How each write is made: at once; prepared from a copy that is spoilt
  // once settled (nothing may read it then) and sent from the original;
  // prepared and sent unsettled; prepared for other bytes (one short), or
  // followed by a plain write, both of which drop it; or split at a piece
  // into two calls with a one-parcel write on another channel between
  // (kSplit at once, kRun prepared as one run in two steps and sent where
  // it lies, front first; kRerun the same after a run of other bytes at
  // that address was settled and the bytes changed, which must not count
  // as prepared).
  enum { kPlain, kSettled, kUnsettled, kOtherLength, kDropped, kSplit, kRun, kRerun };
  // The trailer CRC of the channel: on; off; turned off, or back on, between
  // the prepare and the write (the helpers make the data's CRC only when
  // it is on at the prepare; the writer uses it only when it is on then).
  enum { kCrcOn, kCrcOff, kCrcOffOncePrepared, kCrcOnOncePrepared };
  auto wire = [&](uint32_t algorithm, uint64_t block, uint32_t workers, int mode = kPlain,
                  bool enciphered = false, int crc = kCrcOn) {
    core_capture capture;
    parcel_pair pair;
    transact_send_t *send = nullptr;
    EXPECT_EQ(transact_send_new(pair.a, &send), nullptr);
    // The sender's own generator is replaced by one with a fixed seed; without that, prefixes and
    // pads would differ between two runs with equal data.
    rs_random_destroy(send->random);
    send->random = rs_random_create(42);
    transact_send_set_compression(send, 3, algorithm);
    transact_send_set_workers(send, workers);
    if (enciphered) {
      const unsigned char key[32] = {7};
      transact_send_encrypt(send, ef_aes256cbc, key, sizeof key);
    }
    bytes_t got;
    // Asks for more than the writes produce, so it ends when the sending end is closed. Reading
    // alongside keeps the sender from stalling on a full socket.
    std::thread reader([&] { got = read_bytes(pair.b, 4 * data.size()); });
    // The second round reuses the helpers and buffers of the first and ends the channel.
    for (uint16_t flags : {uint16_t{0}, uint16_t{PARCEL_FLAG_EOC}}) {
      if (crc == kCrcOff || crc == kCrcOnOncePrepared) transact_send_crc_off(send, 3);
      std::vector<unsigned char> copy = data;
      if (mode == kSplit || mode == kRun || mode == kRerun) {
        // A whole number of pieces, so both parts cut at the same places as one write: 900,027 /
        // 65,536 gives 13, half is 6, and front is 393,216.
        const uint64_t front = (data.size() / block / 2) * block;
        if (mode == kRerun) {
          std::vector<unsigned char> other(data.rbegin(), data.rend());
          copy = other;
          transact_send_prepare(send, 3, copy.data(), front, block);
          transact_send_prepare(send, 3, copy.data() + front, copy.size() - front, block);
          transact_send_settle(send);
          // Same address and length as the settled run but other bytes. If the sender went by the
          // address alone, it would send the reversed data.
          std::copy(data.begin(), data.end(), copy.begin());
        }
        if (mode != kSplit) {
          transact_send_prepare(send, 3, copy.data(), front, block);
          transact_send_prepare(send, 3, copy.data() + front, copy.size() - front, block);
          transact_send_prepare(send, 3, copy.data(), block, block);  // held already
        }
        const unsigned char note[5] = {1, 2, 3, 4, 5};
        for (int part = 0; part < 2; part++) {
          const unsigned char *at = copy.data() + (part ? front : 0);
          const uint64_t n = part ? copy.size() - front : front;
          // Only the second part may carry the EOC, or the channel would end half-way.
          const uint16_t last = part ? flags : 0;
          error_stack_t *e = mode == kSplit ? transact_send_chunks(send, 3, 7, at, n, block, last)
                                            : transact_send_chunks_prepared(send, 3, 7, at, n, block, last);
          // The parcel on channel 2 sits between two halves of a prepared run, which must carry on
          // after it.
          if (e == nullptr && part == 0) e = transact_send_chunks(send, 2, 7, note, sizeof note, block, 0);
          EXPECT_EQ(e, nullptr) << all_messages(e);
          es_free(e);
        }
        continue;
      }
      if (mode != kPlain)
        transact_send_prepare(send, 3, copy.data(), copy.size() - (mode == kOtherLength), block);
      if (crc == kCrcOffOncePrepared) transact_send_crc_off(send, 3);
      if (crc == kCrcOnOncePrepared) transact_send_reset(send);
      if (mode == kSettled || mode == kOtherLength) {
        transact_send_settle(send);
        // Zeros in the copy would reach the wire if a helper still read it after the settle.
        std::fill(copy.begin(), copy.end(), 0);
      }
      error_stack_t *e =
          mode == kPlain || mode == kDropped
              ? transact_send_chunks(send, 3, 7, data.data(), data.size(), block, flags)
              : transact_send_chunks_prepared(send, 3, 7, data.data(), data.size(), block, flags);
      EXPECT_EQ(e, nullptr) << all_messages(e);
      es_free(e);
    }
    // For 65,536-byte pieces this is 14 parcels a round, 28 in all, and 30 with the extra note in
    // the split modes. The comparison relies on kSplit, kRun and kRerun being last in the enum.
    EXPECT_EQ(transact_send_count(send),
              2 * ((data.size() + block - 1) / block + (mode >= kSplit)));
    transact_send_destroy(send);
    // Closing the sending end is what lets the reader finish; got may be returned only after the
    // join.
    pair.close_a();
    reader.join();
    EXPECT_TRUE(capture.asserts().empty());
    return got;
  };
  for (uint32_t algorithm : {uint32_t{COMPRESS_LZ_JB}, uint32_t{COMPRESS_GZIP}}) {
    for (uint64_t block : {uint64_t{65536}, uint64_t{TR_MAX_BLOCK}}) {
      const bytes_t alone = wire(algorithm, block, 0);
      // Guards against two empty or cut-off results comparing equal. The four random pieces alone
      // are about 800,000 bytes over two rounds, well above the 450,013 asked for.
      ASSERT_GT(alone.size(), data.size() / 2);
      for (uint32_t workers : {1u, 3u}) {
        for (int mode : {kPlain, kSettled, kUnsettled, kOtherLength, kDropped}) {
          if (mode != kPlain && algorithm != COMPRESS_LZ_JB) continue;
          SCOPED_TRACE(std::to_string(algorithm) + " " + std::to_string(block) + " " +
                       std::to_string(workers) + " mode " + std::to_string(mode));
          EXPECT_TRUE(wire(algorithm, block, workers, mode) == alone);
        }
        if (algorithm == COMPRESS_LZ_JB) {
          // The split writes have their own baseline without helpers, because the note on channel
          // 2 and its place in the stream make them differ from alone.
          const bytes_t split = wire(algorithm, block, 0, kSplit);
          EXPECT_TRUE(wire(algorithm, block, workers, kRun) == split) << block << " " << workers;
          EXPECT_TRUE(wire(algorithm, block, workers, kRerun) == split) << block << " " << workers;
        }
      }
      if (algorithm == COMPRESS_LZ_JB) {
        const bytes_t uncovered = wire(algorithm, block, 0, kPlain, false, kCrcOff);
        // If switching the CRC off changed nothing on the wire, the comparisons below could not
        // tell the two settings apart.
        ASSERT_FALSE(uncovered == alone);
        for (int mode : {kPlain, kUnsettled}) {
          SCOPED_TRACE("trailer CRC, block " + std::to_string(block) + " mode " +
                       std::to_string(mode));
          EXPECT_TRUE(wire(algorithm, block, 3, mode, false, kCrcOff) == uncovered);
          // The setting at the time of the write decides: off after the prepare gives the same
          // bytes as off from the start, and on after the prepare the same as on throughout.
          EXPECT_TRUE(wire(algorithm, block, 3, mode, false, kCrcOffOncePrepared) == uncovered);
          EXPECT_TRUE(wire(algorithm, block, 3, mode, false, kCrcOnOncePrepared) == alone);
        }
      }
      // Enciphered parcels frame their blocks with a 16-byte cipher block.
      if (algorithm == COMPRESS_LZ_JB) {
        // Made without helpers under the same key and generator seed, so it can be compared byte
        // for byte with the run that uses them.
        const bytes_t enciphered = wire(algorithm, block, 0, kPlain, true);
        EXPECT_TRUE(wire(algorithm, block, 3, kSettled, true) == enciphered);
      }
    }
  }
}

// A write that fails half-way returns its error with the helpers idle, and
// the object goes without waiting on them.
TEST(TransactSendHelpers, FailedWriteLeavesNoHelperBusy) {
  core_capture capture;
  parcel_pair pair;
  transact_send_t *send = nullptr;
  ASSERT_EQ(transact_send_new(pair.a, &send), nullptr);
  transact_send_set_compression(send, 3, COMPRESS_LZ_JB);
  transact_send_set_workers(send, 3);
  // The receiving end is gone before the first write, so the failure comes while helpers still
  // have pieces of the block in hand.
  pair.close_b();
  std::vector<unsigned char> big(4 << 20);
  std::mt19937 g(5);
  // Random bytes hardly compress, so each call puts close to 4 MiB, in 64 pieces, on the socket.
  for (unsigned char &b : big) b = static_cast<unsigned char>(g());
  error_stack_t *e = nullptr;
  // The first parcels may still be accepted by the kernel, so the write is repeated, up to 16
  // times, until one reports the loss.
  for (int i = 0; i < 16 && e == nullptr; i++)
    e = transact_send_chunks(send, 3, 1, big.data(), big.size(), 65536, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(es_get_code(e), ES_CODE_COMMUNICATION);
  es_free(e);
  // A helper still busy with big, or waiting for a writer that has given up, would make this call
  // hang.
  transact_send_destroy(send);
}
