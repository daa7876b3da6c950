// Client/server stream over loopback: reads through and around the read
// buffer, counters and peer texts, a peer that closes, the write time-out
// against a stalled and a slow reader, read time-outs, the termination
// deadline, and the text-protocol streams.
#include "lib_quillon_c/net/clientsv.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/net/cs_test_util.h"
#include "lib_quillon_c/net/sock_os_test_util.h"
#include "lib_quillon_c/text/datetime.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/io/i_stream.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/io/o_stream.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/net/rs_net_addr.h"
#include "lib_quillon_c/net/rs_network_log.h"

namespace {

// Runs both ends of client/server streams in one process over loopback and checks the data,
// counters, stored errors and time-outs. A cs_pair holds the connected client and server and the
// listener's port. Bytes written at one end reach the other through the socket and, for smaller
// reads, a read buffer, so several tests look at both the socket count and the buffered rest.
// Failures are stored in the stream for each direction and read back as message lists, with the
// cause first. pattern() makes repeatable data from a seed, so lost or reordered bytes show up in
// a comparison.
std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
    // steps.
    b = (unsigned char)(x >> 16);
  }
  return v;
}

// Takes the rope over: the text is copied out first and the rope destroyed, so the caller must not
// use it again.
std::string text_of(rope_t *rope) {
  std::string s = rope_str(rope);
  rope_destroy(rope);
  return s;
}

std::string peer_of(const client_server_t *cs) { return text_of(cs_peer_text(cs)); }

}  // namespace

TEST(ClientServer, SmallRoundTripCountersAndEnds) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(cs_write(p.client, "hello", 5));
  char got[8] = {};
  EXPECT_EQ(cs_read(p.server, got, 5), 5);
  EXPECT_STREQ(got, "hello");
  ASSERT_TRUE(cs_write(p.server, "ok", 2));
  EXPECT_EQ(cs_read(p.client, got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ok");
  // Each end counts its two directions separately, so the 5 bytes one way and the 2 bytes the
  // other never mix.
  EXPECT_EQ(cs_bytes_written(p.client), 5u);
  EXPECT_EQ(cs_bytes_read(p.server), 5u);
  EXPECT_EQ(cs_bytes_written(p.server), 2u);
  EXPECT_EQ(cs_bytes_read(p.client), 2u);
  // Ports of the two ends match up; the client reached the listener's port.
  EXPECT_EQ(cs_remote_port(p.client), p.port);
  EXPECT_EQ(cs_local_port(p.server), p.port);
  EXPECT_EQ(cs_remote_port(p.server), cs_local_port(p.client));
  EXPECT_TRUE(rs_net_addr_equal(cs_remote_addr(p.client), cs_local_addr(p.server)));
  EXPECT_EQ(cs_write_pending(p.client), 0u);
  EXPECT_TRUE(cs_flush(p.client));
  EXPECT_EQ(cs_read_error(p.server), nullptr);
  EXPECT_EQ(cs_write_error(p.client), nullptr);
  cs_set_id(p.client, 42);
  EXPECT_EQ(cs_get_id(p.client), 42u);
  // The id belongs to one stream object and isn't sent to the peer.
  EXPECT_EQ(cs_get_id(p.server), 0u);
}

TEST(ClientServer, PeerTextOfBothFamilies) {
  cs_pair v4;
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(peer_of(v4.client), "127.0.0.1:" + std::to_string(v4.port));
  // Seen from the server, the peer's port is the one the system gave to the client, not the
  // listener's.
  EXPECT_EQ(peer_of(v4.server), "127.0.0.1:" + std::to_string(cs_local_port(v4.client)));
  cs_pair v6("::1");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  // For IPv6 the brackets go round the port, since the address itself contains colons.
  EXPECT_EQ(peer_of(v6.client), "::1:[" + std::to_string(v6.port) + "]");
}

// Sizes around the read buffer: many small reads, reads that straddle the
// buffer's end, and reads larger than it. Every byte must arrive in order.
TEST(ClientServer, LargeTransferThroughAndAroundTheReadBuffer) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  const size_t total = 3 * 1024 * 1024 + 12345;
  std::vector<unsigned char> sent = pattern(total, 1);
  // Writing needs its own thread: the data is far larger than what the sockets usually hold, so a
  // write before any read would wait for a reader that never comes.
  std::thread writer([&] {
    size_t at = 0, step = 1;
    while (at < total) {  // writes of varied size too
      size_t n = std::min(total - at, step);
      if (!cs_write(p.client, sent.data() + at, (int64_t)n)) break;
      at += n;
      // The sizes run 1, 10, 73, 514, 3601, 25210, 176473; the next would be 1235314, above the
      // limit, so the row starts again at 1.
      step = step * 7 + 3;
      if (step > 900000) step = 1;
    }
  });
  // The odd sizes between the large ones shift the position, so later reads begin at changing
  // places in the buffer.
  const int64_t sizes[] = {1, 10, 65535, 65536, 65537, 200000, 3, 131072, 1000000, 17};
  std::vector<unsigned char> got(total);
  size_t at = 0;
  for (size_t i = 0; at < total; ++i) {
    int64_t n = std::min<int64_t>(sizes[i % 10], (int64_t)(total - at));
    ASSERT_EQ(cs_read(p.server, got.data() + at, n), n) << "at " << at;
    at += (size_t)n;
  }
  writer.join();
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(cs_bytes_written(p.client), total);
  EXPECT_EQ(cs_bytes_read(p.server), total);
  // The last read asks for exactly what is left, so nothing may remain in the buffer.
  EXPECT_EQ(cs_read_buffered(p.server), 0u);
}

TEST(ClientServer, SmallReadsAreServedFromTheBuffer) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  std::vector<unsigned char> sent = pattern(1000, 2);
  ASSERT_TRUE(cs_write(p.client, sent.data(), 1000));
  // Waits up to two seconds for the data, so that the small read below does not start on an empty
  // socket.
  ASSERT_EQ(cs_poll(p.server, 2000000), 1);
  unsigned char got[1000];
  ASSERT_EQ(cs_read(p.server, got, 10), 10);
  uint64_t buffered = cs_read_buffered(p.server);
  EXPECT_GT(buffered, 0u);
  // cs_bytes_read counts what came from the socket, not what the caller was given. If all 1000
  // bytes arrive together, a read of 10 leaves 990 in the buffer and the count is 1000.
  EXPECT_EQ(cs_bytes_read(p.server), 10 + buffered);  // one socket read took more than asked
  EXPECT_EQ(cs_poll_now(p.server), 1);                // buffered bytes count as readable
  ASSERT_EQ(cs_read(p.server, got + 10, 990), 990);
  EXPECT_EQ(memcmp(got, sent.data(), 1000), 0);
  EXPECT_EQ(cs_poll_now(p.server), 0);
}

TEST(ClientServer, LargeReadBypassesTheBuffer) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  const int64_t n = 100000;  // more than the read buffer holds
  std::vector<unsigned char> sent = pattern((size_t)n, 3);
  ASSERT_TRUE(cs_write(p.client, sent.data(), n));
  // All bytes must be waiting at the server, or the single read below could rightly return fewer.
  ASSERT_TRUE(cs_wait_queued(p.server, (int)n));
  // One socket read straight into the caller's buffer: more than a refill of
  // the read buffer could give, and nothing left behind in it.
  std::vector<unsigned char> got(sent.size());
  EXPECT_EQ(cs_fill(p.server, got.data(), n), n);
  EXPECT_EQ(cs_read_buffered(p.server), 0u);
  EXPECT_TRUE(got == sent);
}

TEST(ClientServer, PeerThatClosesGivesShortCountAndErrorsInOrder) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  // The expected text is taken while both ends are still open.
  std::string peer = peer_of(p.server);
  ASSERT_TRUE(cs_write(p.client, "abc", 3));
  p.close_client();
  char got[10];
  // The first read leaves "bc" in the read buffer; the second must hand them
  // out although the peer has gone.
  ASSERT_EQ(cs_read(p.server, got, 1), 1);
  // Nine bytes are asked for and two remain. The result is the short count and not -1, so the
  // caller learns about the closed peer from the stored error.
  EXPECT_EQ(cs_read(p.server, got + 1, 9), 2);
  EXPECT_EQ(std::string(got, 3), "abc");
  EXPECT_TRUE(cs_has_read_error(p.server));
  error_stack_t *error = cs_read_error(p.server);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(es_get_code(error), ES_CODE_COMMUNICATION);
  std::vector<std::string> m = cs_messages(error);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "Socket has been closed at remote.");
  EXPECT_EQ(m[1], "Error reading network socket: " + peer + ".");
  // The input stream now reports the end, and nothing more is read.
  EXPECT_EQ(is_peek(cs_input_stream(p.server)), IS_END);
  // The byte count is 0 from now on, because the stored error stops further reading.
  EXPECT_EQ(cs_read(p.server, got, 1), 0);
}

TEST(ClientServer, WritingToAPeerThatHasGoneFailsWithTheSystemsText) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  std::string peer = peer_of(p.server);
  p.close_client();
  // The first writes may still be taken by the kernel; the reset ends them.
  bool failed = false;
  // Tries for at least a second in all, 200 writes with 5 ms between them, so the peer's reset has
  // time to arrive.
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !cs_write(p.server, "data", 4);
    if (!failed) ms_pause_ms(5);
  }
  ASSERT_TRUE(failed);
  error_stack_t *error = cs_write_error(p.server);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(es_get_code(error), ES_CODE_COMMUNICATION);
  std::vector<std::string> m = cs_messages(error);
  ASSERT_EQ(m.size(), 2u);
  // Which of the two errors appears depends on whether the reset is noticed by this write or was
  // noticed before it.
  EXPECT_TRUE(m[0] == sock_text(EPIPE) + "." || m[0] == sock_text(ECONNRESET) + ".") << m[0];
  EXPECT_EQ(m[1], "Error writing data to network socket: " + peer + ".");
}

TEST(ClientServer, StalledReaderMakesWriteFailAfterTheTimeout) {
  cs_pair p("127.0.0.1", 200);
  ASSERT_TRUE(p.ok());
  // Small socket buffers make sure that 8 MiB can't disappear into the kernel, so the write really
  // has to wait for the reader.
  cs_small_buffers(p.client);
  cs_small_buffers(p.server);
  std::vector<unsigned char> data = pattern(8 * 1024 * 1024, 4);
  uint64_t t0 = datetime_now_ms();
  EXPECT_FALSE(cs_write(p.client, data.data(), (int64_t)data.size()));
  uint64_t took = datetime_now_ms() - t0;
  // The lower bound is the time-out itself, 200 ms. The upper one is wide so that a busy machine
  // doesn't fail the test.
  EXPECT_GE(took, 200u);
  EXPECT_LT(took, 10000u);
  // A write that fails adds nothing to the counter, even though the kernel took some of its bytes.
  EXPECT_EQ(cs_bytes_written(p.client), 0u);
  error_stack_t *error = cs_write_error(p.client);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(es_get_code(error), ES_CODE_COMMUNICATION);
  std::vector<std::string> m = cs_messages(error);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(cs_starts(m[0], "Timeout after ")) << m[0];
  // The time and the number of bytes differ from run to run, so only the fixed parts of the
  // message are compared.
  std::string tail = " bytes to network socket: " + peer_of(p.client) + ".";
  EXPECT_EQ(m[0].substr(m[0].size() - tail.size()), tail) << m[0];
  EXPECT_NE(m[0].find("(ms) writing "), std::string::npos) << m[0];
  // With the error stored, the output stream drops what it is given.
  os_write_string(cs_output_stream(p.client), "dropped");
  EXPECT_EQ(cs_bytes_written(p.client), 0u);
}

TEST(ClientServer, SlowSteadyReaderNeverTriggersTheTimeout) {
  // The reader pauses longer than one wait for writability (50 ms), so the
  // writer sees attempts without progress, but each pause stays well inside
  // the time-out; all pauses together exceed it several times over.
  cs_pair p("127.0.0.1", 400);
  ASSERT_TRUE(p.ok());
  cs_small_buffers(p.client, 65536);
  cs_small_buffers(p.server, 65536);
  std::vector<unsigned char> data = pattern(1024 * 1024, 5);
  std::vector<unsigned char> got(data.size());
  size_t at = 0;
  // Changed only by the reader thread and looked at after the join, so it needs no lock; the same
  // holds for at.
  unsigned reads = 0;
  std::thread reader([&] {
    while (at < got.size()) {
      ms_pause_ms(150);
      // Takes what is there instead of waiting for the whole rest, so each round is one pause
      // followed by one partial read.
      int64_t n = cs_fill(p.server, got.data() + at, (int64_t)(got.size() - at));
      if (n <= 0) break;
      at += (size_t)n;
      ++reads;
    }
  });
  bool written = cs_write(p.client, data.data(), (int64_t)data.size());
  // The text is copied before close_client, since it comes from the client's stored error.
  std::string why = written ? "" : es_text(p.client->write_error, ES_LAYOUT_LINE);
  if (!written) p.close_client();  // lets the reader end
  reader.join();
  ASSERT_TRUE(written) << why;
  EXPECT_TRUE(got == data);
  // Four reads mean at least four pauses of 150 ms, so 600 ms in all, which is beyond the time-out
  // of 400 ms. Fewer would leave the test without meaning.
  EXPECT_GE(reads, 4u) << "the writer never had to wait";
}

// A receive thread reads while the owner writes on the same stream, at both
// ends at once (run under ThreadSanitizer too).
TEST(ClientServer, ReadingAndWritingThreadsShareAStream) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  const size_t n = 1024 * 1024;
  // The two directions use different seeds, so data delivered to the wrong end would be noticed.
  std::vector<unsigned char> a = pattern(n, 6), b = pattern(n, 7), got_a(n), got_b(n);
  // Each result is written by one thread and read after all have been joined, so plain variables
  // are enough.
  bool wrote_a = false, wrote_b = false;
  int64_t read_a = 0, read_b = 0;
  std::thread threads[] = {
      std::thread([&] { wrote_a = cs_write(p.client, a.data(), (int64_t)n); }),
      std::thread([&] { wrote_b = cs_write(p.server, b.data(), (int64_t)n); }),
      std::thread([&] { read_a = cs_read(p.server, got_a.data(), (int64_t)n); }),
      std::thread([&] { read_b = cs_read(p.client, got_b.data(), (int64_t)n); }),
  };
  for (std::thread &t : threads) t.join();
  EXPECT_TRUE(wrote_a && wrote_b);
  EXPECT_EQ(read_a, (int64_t)n);
  EXPECT_EQ(read_b, (int64_t)n);
  EXPECT_TRUE(got_a == a && got_b == b);
}

TEST(ClientServer, ReadTimeoutReportsWhatArrived) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  char got[10] = {};
  int64_t n = -1;
  uint64_t t0 = datetime_now_ms();
  // The results are 0 when all bytes came, -2 when time ran out and -1 for an error; n tells how
  // many bytes arrived in each case. The wait is given in microseconds, so 100000 is 100 ms, and
  // the check allows 10 ms less for the clock.
  EXPECT_EQ(cs_read_timeout(p.server, got, 10, 100000, &n), -2);
  EXPECT_GE(datetime_now_ms() - t0, 90u);
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(cs_write(p.client, "01234", 5));
  // Half of the request arrives. Those five bytes are already in got, so the caller goes on at got
  // + 5 and asks only for the rest.
  EXPECT_EQ(cs_read_timeout(p.server, got, 10, 200000, &n), -2);
  EXPECT_EQ(n, 5);
  ASSERT_TRUE(cs_write(p.client, "56789", 5));
  EXPECT_EQ(cs_read_timeout(p.server, got + 5, 5, 2000000, &n), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(got, 10), "0123456789");
  EXPECT_FALSE(cs_has_read_error(p.server));  // a time-out is no error
  // Asking for nothing succeeds at once, even with no time to wait.
  EXPECT_EQ(cs_read_timeout(p.server, got, 0, 0, &n), 0);
  p.close_client();
  EXPECT_EQ(cs_read_timeout(p.server, got, 1, 2000000, &n), -1);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(cs_has_read_error(p.server));
}

// A peer that stops answering: with a read time-out set, a read that gets
// no byte for that long fails (bytes that did come are kept), instead of
// waiting until termination.
TEST(ClientServer, ReadTimeOutEndsAWaitOnAMutePeer) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  // This time-out is in milliseconds, unlike the microseconds that cs_read_timeout takes.
  cs_set_read_timeout(p.server, 100);
  ASSERT_TRUE(cs_write(p.client, "abc", 3));
  char got[8] = {};
  uint64_t t0 = datetime_now_ms();
  // Three of the eight bytes arrive and then nothing more. The result is -1 and not 3, so only the
  // counter shows the bytes that came.
  EXPECT_EQ(cs_read(p.server, got, 8), -1);
  EXPECT_GE(datetime_now_ms() - t0, 90u);
  EXPECT_EQ(cs_bytes_read(p.server), 3u);
  std::vector<std::string> m = cs_messages(cs_read_error(p.server));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(cs_starts(m[0], "Timeout after ")) << m[0];
  EXPECT_NE(m[0].find("(ms) reading from network socket: 127.0.0.1:"), std::string::npos) << m[0];
  EXPECT_TRUE(cs_starts(m[1], "Error reading network socket: ")) << m[1];
  // Without a time-out the same wait lasts until data comes.
  cs_pair q;
  ASSERT_TRUE(q.ok());
  std::thread late([&] {
    char c;
    // Serves as a pause of 300 ms: nobody writes to q.client, so the call runs into its time-out.
    // The null pointer shows that the count is optional.
    cs_read_timeout(q.client, &c, 1, 300000, nullptr);
    cs_write(q.client, "z", 1);
  });
  char c = 0;
  EXPECT_EQ(cs_read(q.server, &c, 1), 1);
  EXPECT_EQ(c, 'z');
  late.join();
}

TEST(ClientServer, ReadTimeoutTakesBufferedBytesFirst) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(cs_write(p.client, "abcdef", 6));
  char got[6];
  ASSERT_EQ(cs_read(p.server, got, 2), 2);
  // Two of the six bytes were handed out, so four wait in the buffer.
  ASSERT_EQ(cs_read_buffered(p.server), 4u);
  int64_t n = 0;
  // With a wait of 0 the call can't rely on new data; the four buffered bytes meet the request in
  // full.
  EXPECT_EQ(cs_read_timeout(p.server, got + 2, 4, 0, &n), 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(got, 6), "abcdef");
}

TEST(ClientServer, PassedDeadlineEndsReadsAndWrites) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(cs_write(p.client, "x", 1));
  // Set directly to a moment already past, so the test doesn't have to wait for a deadline to run
  // out.
  p.server->deadline = datetime_add(datetime_now_packed(), 0, 0, 0, -60);
  char c;
  // One byte is waiting, yet the read is refused: the deadline counts before any data.
  EXPECT_EQ(cs_read(p.server, &c, 1), -1);
  std::vector<std::string> m = cs_messages(cs_read_error(p.server));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "Error reading network socket: connection terminated.");
  // Polling reports the deadline as -1, not as "nothing to read", so a loop that polls can end.
  EXPECT_EQ(cs_poll_now(p.server), -1);
  int64_t n = 0;
  EXPECT_EQ(cs_read_timeout(p.server, &c, 1, 1000, &n), -1);
  EXPECT_FALSE(cs_write(p.server, "y", 1));
  m = cs_messages(cs_write_error(p.server));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], "Error writing data to network socket: connection terminated.");
  cs_clear_deadline(p.server);
  // The refused reads did not use up the byte, and clearing the deadline makes the stream usable
  // again.
  EXPECT_EQ(cs_read(p.server, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  cs_set_deadline(p.server, 60);
  EXPECT_GT(p.server->deadline, datetime_now_packed());
}

// A termination request can't be taken back, so it runs in a child process.
TEST(ClientServerDeathTest, TerminationStartsTheGracePeriod) {
  // Connected before the child starts, so the child inherits both ends. There the termination
  // request must not fail the stream at once but set a deadline about 30 ahead; the window from 29
  // to 31 allows for the clock moving on between the calls. The outcome comes back as the exit
  // code.
  cs_pair p;
  ASSERT_TRUE(p.ok());
  EXPECT_EXIT(
      {
        ms_request_soft_terminate(0);
        bool passes = cs_check_terminated(p.server);
        datetime_t low = datetime_add(datetime_now_packed(), 0, 0, 0, 29);
        datetime_t high = datetime_add(datetime_now_packed(), 0, 0, 0, 31);
        bool in_grace = p.server->deadline >= low && p.server->deadline <= high;
        // Reads still work during the grace period.
        ASSERT_TRUE(cs_write(p.client, "z", 1));
        char c = 0;
        bool read = cs_read(p.server, &c, 1) == 1 && c == 'z';
        _exit(passes && in_grace && read ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ClientServer, TextStreamsCarryLines) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  os_write_line(cs_output_stream(p.client), "hello there");
  os_printf(cs_output_stream(p.client), "%d", 42);
  // Output is collected in the stream, so the unfinished second line is only sure to be sent after
  // a flush.
  os_flush(cs_output_stream(p.client));
  i_stream_t *in = cs_input_stream(p.server);
  std::string line;
  while (is_peek(in) != '\n' && is_peek(in) != IS_END) line += (char)is_getc(in);
  EXPECT_EQ(line, "hello there");
  // Peeking left the line's end in place, so it is skipped before the digits are read.
  is_advance(in);
  EXPECT_EQ(is_getc(in), '4');
  EXPECT_EQ(is_getc(in), '2');
  p.close_client();
  // The end shows only after both digits have been taken; data sent before the close is not lost.
  EXPECT_EQ(is_peek(in), IS_END);
  EXPECT_EQ(cs_stream_reader(p.server, IS_ACTION_NOTIFY, 0), 0);
}

TEST(ClientServer, ObservationsCountFromTheirBase) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(cs_write(p.client, "0123456789", 10));
  char got[10];
  ASSERT_EQ(cs_read(p.server, got, 10), 10);
  // A context holds a starting count and a stream, and the callback prints the difference. For
  // sending that is 10 - 4 = 6, for receiving 10 - 0 = 10.
  cs_observe_context_t tx = {4, p.client}, rx = {0, p.server};
  char value[128];
  EXPECT_EQ(cs_observe_tx(&tx, value), nullptr);
  EXPECT_STREQ(value, "6");
  EXPECT_EQ(cs_observe_rx(&rx, value), nullptr);
  EXPECT_STREQ(value, "10");
}

TEST(ClientServer, ConnectFailureLeavesNoStream) {
  // Opening a listener and closing it again yields a port on which nobody is expected to listen,
  // so the connection is refused.
  uint16_t port = 0;
  multi_link_socket_t *listener = cs_listen("127.0.0.1", &port);
  ASSERT_NE(listener, nullptr);
  rs_multilink_destroy(listener);
  // Starts as a non-null dummy that is never followed, so the check for null proves that
  // cs_connect cleared it.
  client_server_t *cs = reinterpret_cast<client_server_t *>(1);
  error_stack_t *error = cs_connect("127.0.0.1", port, 1000, 0, nullptr, nullptr, nullptr, &cs);
  EXPECT_EQ(cs, nullptr);
  ASSERT_NE(error, nullptr);
  es_free(error);
}

TEST(ClientServer, NetworkLogTracesIntoTheChildLog) {
  rope_t *caught = rope_create_str("");
  o_stream_t *stream = os_new();
  os_att_rope(stream, caught);
  log_t *log = log_new(nullptr, nullptr, stream);
  // The log itself lets Debug_3 through, so a missing Debug_3 line must have been held back by the
  // network log's own level.
  log_set_level(log, LOG_FACILITY_STREAM, LOG_LEVEL_DEBUG_3);
  log_set_fields(log, LOG_FACILITY_STREAM, LOG_FIELD_NAME);
  // The level is shared by the whole process, so it is saved here and put back for the tests that
  // follow.
  uint32_t old = rs_network_log_level();
  {
    cs_pair p("127.0.0.1", 1000, log);
    ASSERT_TRUE(p.ok());
    rs_network_log_set_level(LOG_LEVEL_DEBUG_2);
    ASSERT_TRUE(cs_write(p.client, "abc", 3));
    // Restored while the pair is still open, so closing it runs under the old level.
    rs_network_log_set_level(old);
  }
  // The pair has ended with the block above, so the streams using the log are gone before it is
  // read and destroyed.
  std::string text = rope_str(caught);
  EXPECT_NE(text.find("{CS}"), std::string::npos) << text;
  EXPECT_NE(text.find("[cs_write()] Attempting to write 3 bytes."), std::string::npos) << text;
  EXPECT_NE(text.find("[cs_write()] Attempted to write 3 bytes, Success: TRUE."), std::string::npos)
      << text;
  EXPECT_EQ(text.find("[raw_write()]"), std::string::npos) << "Debug_3 line below the threshold";
  // Taken down from the user to the used: the log writes to the stream and the stream to the rope.
  log_destroy(log);
  os_free(stream);
  rope_destroy(caught);
}

TEST(ClientServer, MisuseIsReportedAsAssertions) {
  cs_pair p;
  ASSERT_TRUE(p.ok());
  char buffer[4] = {};
  int64_t n = 0;
  // The magic numbers are spoilt in copies, so the real stream stays valid. The copies share its
  // pointers and must never be destroyed as streams.
  client_server_t bad = *p.client;
  bad.magic1 = 0;
  client_server_t bad2 = *p.client;
  bad2.magic2 = 0;
  cs_observe_context_t no_cs = {0, nullptr};
  // Each entry pairs a wrong call with the start of the report it must cause. The calls are only
  // stored here and run one by one in the loop below.
  struct {
    std::function<void()> call;
    const char *report;
  } cases[] = {
      {[&] { cs_check(nullptr); }, "NULL."},
      {[&] { cs_check(&bad); }, "Magic1."},
      {[&] { cs_check(&bad2); }, "Magic2."},
      {[&] { cs_write(p.client, nullptr, 1); }, "Address is NULL."},
      {[&] { cs_write(p.client, buffer, -1); }, "Length is negative."},
      {[&] { cs_write(p.client, buffer, 0); }, "Length is non-positive"},
      {[&] { cs_read(p.client, buffer, -1); }, "Length is negative."},
      {[&] { cs_read_timeout(p.client, buffer, -1, 0, &n); }, "Length is negative."},
      {[&] { raw_read(p.client, buffer, 0); }, "Length is non-positive"},
      {[&] { cs_observe_rx(nullptr, buffer); }, "NULL observe callback context"},
      {[&] { cs_observe_tx(&no_cs, buffer); }, "NULL cs object"},
      {[&] { cs_stream_write(p.client, nullptr, 1); },
       "Attempt to write output stream with NULL data."},
      {[&] { cs_stream_reader(p.client, IS_ACTION_MESSAGE, 0); },
       "Attempt to send message to netstream."},
      {[&] { cs_stream_reader(p.client, 'Q', 0); }, "Bad action."},
  };
  for (auto &k : cases) EXPECT_TRUE(cs_starts(cs_assertion_of(k.call), k.report)) << k.report;
  // The offset may at most equal the fill, when the buffer is used up. One more breaks that rule,
  // and the buffered count would otherwise wrap round below zero.
  p.client->read_offset = p.client->read_fill + 1;
  EXPECT_TRUE(
      cs_starts(cs_assertion_of([&] { cs_read_buffered(p.client); }), "Offset exceeds length."));
  // Both are put back to an empty buffer, so the pair is closed with a consistent stream.
  p.client->read_offset = p.client->read_fill = 0;
}
