// The receive side with its "trans_receive" thread: parcels read ahead while
// readers wait per channel, EOT holds the thread until the transaction is
// reset, a budget makes the thread wait instead of failing, a lost peer ends
// the thread with its error for every later wait, and stopping is prompt.
// Runs under ASan and TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib_quillon_c/support/core_test_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mutex_variable.h"
#include "lib_quillon_c/core/rs_mutex.h"
#include "lib_quillon_c/net/transact_receive.h"
#include "lib_quillon_c/net/transact_send.h"
#include "lib_quillon_c/net/parcel_test_util.h"

namespace {

// Runs a sender on one end of a connected pair and a receiver with its own thread on the other, so
// parcels queue per channel before a test asks for them. The tests then wait on channels, fill the
// budget, drop the peer, wake a reader or stop the thread, and compare what the receiver hands out
// with what was sent. The receiver is shared by the test and its thread, so settings changed while
// the thread runs need the manager's mutex. Captured assertions are checked last, after both
// objects are gone.
class ReceiveThread : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.a && pair.b);
    ASSERT_EQ(transact_send_new(pair.a, &send), nullptr);
    ASSERT_EQ(transact_receive_new(pair.b, true, 0, &receive), nullptr);
    ASSERT_NE(receive->thread, nullptr);
  }
  void TearDown() override {
    // Null when a test has destroyed the receiver itself. It goes before the pair does, so its
    // thread has ended while the socket still exists.
    if (receive) transact_receive_destroy(receive);
    transact_send_destroy(send);
    EXPECT_TRUE(capture.asserts().empty()) << capture.asserts()[0];
  }
  void send_ok(uint32_t channel, uint64_t transaction, uint16_t flags, const bytes_t &data) {
    error_stack_t *e = send_parcel(send, channel, transaction, flags, data.data(), data.size());
    EXPECT_EQ(e, nullptr) << all_messages(e);
    es_free(e);
  }
  // Reads a channel to its end through the waiting calls.
  bytes_t read_channel(uint32_t channel) {
    bytes_t out;
    for (;;) {
      uint32_t number;
      bool eot;
      error_stack_t *e = transact_receive_for_channel(receive, channel, &number, &eot);
      EXPECT_EQ(e, nullptr) << all_messages(e);
      if (e) {
        es_free(e);
        return out;
      }
      size_t n = transact_receive_available(receive, channel);
      // An end noticed while bytes are still queued does not stop the loop: those bytes are taken
      // first, and the next turn finds n at 0 and returns.
      if (n == 0 && transact_receive_channel_ended(receive, channel)) return out;
      size_t at = out.size();
      out.resize(at + n);
      EXPECT_EQ(transact_receive_take(receive, channel, out.data() + at, n), n);
    }
  }

  core_capture capture;
  parcel_pair pair;
  transact_send_t *send = nullptr;
  transact_receive_t *receive = nullptr;
};

bytes_t filled(size_t n, uint8_t seed) {
  bytes_t b(n);
  // Only the low 8 bits are kept, so filled(10, 9) starts 9, 40, 71. Different seeds make a
  // swapped or repeated piece show up.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

TEST_F(ReceiveThread, ChannelsFillWhileReadersWaitAcrossTransactions) {
  const uint32_t channels[] = {1, 2, 3};
  std::thread writer([&] {
    for (int round = 0; round < 20; round++)
      for (uint32_t c : channels) send_ok(c, 1, 0, filled(1000 + round * 97, uint8_t(c + round)));
    // The EOCs follow all the data, so reading channel 1 to its end makes the receiver queue the
    // data of channels 2 and 3 meanwhile.
    for (uint32_t c : channels) send_ok(c, 1, PARCEL_FLAG_EOC, {});
    send_ok(0, 1, PARCEL_FLAG_EOT, {});
  });
  for (uint32_t c : channels) {
    bytes_t want;
    for (int round = 0; round < 20; round++) {
      bytes_t piece = filled(1000 + round * 97, uint8_t(c + round));
      want.insert(want.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(read_channel(c) == want) << "channel " << c;
  }
  writer.join();
  uint32_t number = 0;
  bool eot = false;
  // EOT is sent after the last EOC, so the channels can be read to their ends before EOT has been
  // taken in.
  while (!eot) {
    error_stack_t *e = transact_receive_one(receive, &number, &eot);
    ASSERT_EQ(e, nullptr) << all_messages(e);
  }
  EXPECT_EQ(number, 1u);

  // The thread holds back until the reset; the next transaction then flows.
  send_ok(4, 2, PARCEL_FLAG_EOC, filled(10, 9));
  // Time enough for an unheld thread to read the parcel of transaction 2; the 0 below shows that
  // it is still waiting for the reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(transact_receive_available(receive, 4), 0u);
  transact_receive_reset(receive);
  EXPECT_EQ(transact_receive_number(receive), 2u);
  EXPECT_TRUE(read_channel(4) == filled(10, 9));
  // 60 data parcels, 3 EOC, 1 EOT and 1 of the second transaction make 65; the reset does not
  // restart the count.
  EXPECT_EQ(transact_receive_count(receive), 20u * 3 + 3 + 1 + 1);
}

TEST_F(ReceiveThread, BudgetMakesTheThreadWaitForReaders) {
  {
    // The thread already runs on this manager, so the budget may change only under its mutex.
    rs_mutex_guard hold(receive->manager->mutex);
    receive->manager->budget = 2 * PARCEL_BLOCK_SIZE + 1;
  }
  std::thread writer([&] {
    for (int i = 0; i < 6; i++) send_ok(1, 1, 0, filled(2000, uint8_t(i)));
    send_ok(1, 1, PARCEL_FLAG_EOC, {});
  });
  // Nothing is read until the thread has filled the budget.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (transact_receive_available(receive, 1) < 4000 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Two parcels of 2000 bytes have arrived. The pause gives the thread a chance to read a third,
  // which would raise the figure to 6000.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(transact_receive_available(receive, 1), 4000u);
  EXPECT_LE(parcel_manager_allocated(receive->manager), 2 * PARCEL_BLOCK_SIZE);
  bytes_t got = read_channel(1);
  writer.join();
  EXPECT_EQ(got.size(), 12000u);
  bytes_t want;
  for (int i = 0; i < 6; i++) {
    bytes_t piece = filled(2000, uint8_t(i));
    want.insert(want.end(), piece.begin(), piece.end());
  }
  EXPECT_TRUE(got == want);
}

TEST_F(ReceiveThread, LostPeerEndsTheThreadWithItsError) {
  send_ok(1, 1, 0, filled(100, 1));
  pair.close_a();
  uint32_t number;
  bool eot;
  error_stack_t *e = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!e && std::chrono::steady_clock::now() < deadline) {
    e = transact_receive_one(receive, &number, &eot);
    if (!e) {
      // Dropping what arrived lets the loop go on until the close of the peer is reported.
      transact_receive_discard(receive, 1, transact_receive_available(receive, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_NE(e, nullptr);
  es_free(e);
  EXPECT_EQ(mutex_variable_get(receive->manager->data_blocked), PARCEL_DATA_FAILED);
  // Data that arrived before the loss stays readable; without it the poll
  // reports the error.
  bool ready = false;
  e = transact_receive_poll(receive, 1000, &ready);
  EXPECT_EQ(ready, transact_receive_available(receive, 1) > 0);
  es_free(e);
  // With the queue empty, the next poll has nothing but the thread's error to report.
  transact_receive_discard(receive, 1, transact_receive_available(receive, 1));
  e = transact_receive_poll(receive, 1000, &ready);
  EXPECT_NE(e, nullptr);
  EXPECT_FALSE(ready);
  es_free(e);
  e = transact_receive_for_channel(receive, 2, &number, &eot);
  EXPECT_NE(e, nullptr);
  es_free(e);
  e = transact_receive_thread_stop(receive);
  EXPECT_NE(e, nullptr);  // the thread's error is handed back once
  es_free(e);
  EXPECT_EQ(receive->thread, nullptr);
}

TEST_F(ReceiveThread, WakeReleasesAWaitingReader) {
  std::atomic<bool> done{false};
  // Starts true, so the false at the end proves that the woken call wrote it.
  bool ended = true;
  std::thread reader([&] {
    error_stack_t *e = transact_receive_wait_channel_end(receive, 5, &ended);
    EXPECT_EQ(e, nullptr);
    es_free(e);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Still false after the pause: the reader is blocked in the wait and has not returned early.
  EXPECT_FALSE(done);
  transact_receive_wake_channel(receive, 5);
  reader.join();
  EXPECT_FALSE(ended);
}

TEST_F(ReceiveThread, PollSeesDataAndStopIsPromptWhileIdle) {
  bool ready = true;
  error_stack_t *e = transact_receive_poll(receive, 20000, &ready);
  EXPECT_EQ(e, nullptr);
  EXPECT_FALSE(ready);
  send_ok(7, 1, 0, filled(10, 3));
  e = transact_receive_poll(receive, 5000000, &ready);
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(ready);
  auto start = std::chrono::steady_clock::now();
  transact_receive_destroy(receive);  // queued data and the thread go with it
  // Keeps TearDown from destroying the receiver a second time.
  receive = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ReceiveThreadAssert, WakeWithoutThreadIsMisuse) {
  core_capture capture;
  parcel_pair pair;
  transact_receive_t *r = nullptr;
  ASSERT_EQ(transact_receive_new(pair.b, false, 0, &r), nullptr);
  // The receiver was made without a thread. The assertion is captured and the call returns, so the
  // same object serves the range check next.
  transact_receive_wake_channel(r, 1);
  EXPECT_TRUE(capture.asserted("Transact receive threads not enabled"));
  transact_receive_available(r, 32);
  EXPECT_TRUE(capture.asserted("Channel out of range!"));
  transact_receive_destroy(r);
}

}  // namespace
