// Poll sets over loopback connections: waking on readable and writable
// sockets, time-outs in milliseconds, errors and hang-ups, membership.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/net/rs_poll_set.h"
#include "lib_quillon_c/support/logs_test_util.h"
#include "lib_quillon_c/net/sock_test_util.h"

namespace {

// Exercises a poll set through the server ends of two loopback connections. The fixture registers
// both ends, each with its own tag as user data. A test then states interest with enable or
// disable, makes something happen on a client end, calls wait() and collects the outcome with
// drain(). Results come out one per socket and carry the registered tag, which lets a test tell
// the pairs apart. A drain belongs after a wait, since it hands out what that wait found.
struct event {
  rs_socket_t *socket;
  uint32_t events;
  void *user_data;
};

// Everything rs_socket_poll_next hands out after one wait.
std::vector<event> drain(rs_socket_poll_t *set) {
  std::vector<event> seen;
  // One record is refilled by every call and copied on push_back; the loop ends at the first
  // false, so an empty vector means nothing was reported.
  event e;
  while (rs_socket_poll_next(set, &e.socket, &e.events, &e.user_data)) seen.push_back(e);
  return seen;
}

struct two_pairs : ::testing::Test {
  rs_socket_t *listener = listen_on("127.0.0.1");
  socket_pair *a = nullptr;
  socket_pair *b = nullptr;
  // Created with the fixture rather than in SetUp, so TearDown has a set to destroy even when an
  // assertion ends SetUp early; a and b are then null, which delete accepts.
  rs_socket_poll_t *set = rs_socket_poll_create();
  int tag_a = 1, tag_b = 2;

  void SetUp() override {
    ASSERT_NE(listener, nullptr);
    a = new socket_pair(listener, "127.0.0.1");
    b = new socket_pair(listener, "127.0.0.1");
    ASSERT_TRUE(a->ok() && b->ok());
    rs_socket_poll_add(set, a->server, &tag_a);
    rs_socket_poll_add(set, b->server, &tag_b);
  }
  void TearDown() override {
    // The set goes first, while the sockets registered in it still exist.
    rs_socket_poll_destroy(set);
    delete a;
    delete b;
    if (listener != nullptr) rs_socket_close(listener);
  }
  bool wait(int64_t timeout_ms) {
    bool any = false;
    error_stack_t *error = rs_socket_poll_wait(set, timeout_ms, &any);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(error, nullptr) << messages(error);
    es_free(error);
    return any;
  }
};

TEST_F(two_pairs, IdleSocketsTimeOut) {
  rs_socket_poll_enable(set, a->server, RS_SOCKET_POLL_READ);
  rs_socket_poll_enable(set, b->server, RS_SOCKET_POLL_READ);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait(30));
  // The bound is 5 ms below the time-out, to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  EXPECT_TRUE(drain(set).empty());
}

TEST_F(two_pairs, ReadableSocketWakesTheWait) {
  rs_socket_poll_enable(set, a->server, RS_SOCKET_POLL_READ);
  rs_socket_poll_enable(set, b->server, RS_SOCKET_POLL_READ);
  ASSERT_EQ(rs_socket_write(b->client, "x", 1), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait(5000));
  // A wait that ended only by its 5000 ms time-out would break this 4000 ms bound, so passing
  // means the byte woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  std::vector<event> seen = drain(set);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].socket, b->server);
  // Exact comparison: the socket could be written too, but only reading was asked for.
  EXPECT_EQ(seen[0].events, (uint32_t)RS_SOCKET_POLL_READABLE);
  EXPECT_EQ(seen[0].user_data, &tag_b);
  // Not read yet, so the next wait reports it again.
  EXPECT_TRUE(wait(0));
  EXPECT_EQ(drain(set).size(), 1u);
}

TEST_F(two_pairs, InterestCanBeGivenAndTakenAway) {
  // A new connection has room to send and nothing to read, so only the writable bit is expected.
  rs_socket_poll_enable(set, a->server, RS_SOCKET_POLL_READ | RS_SOCKET_POLL_WRITE);
  EXPECT_TRUE(wait(1000));
  std::vector<event> seen = drain(set);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].events, (uint32_t)RS_SOCKET_POLL_WRITABLE);
  rs_socket_poll_disable(set, a->server, RS_SOCKET_POLL_WRITE);
  EXPECT_FALSE(wait(10));
  ASSERT_EQ(rs_socket_write(a->client, "x", 1), 1);
  // Enabling adds to the interest already held: READ is still set from the first call, so one
  // event carries both bits.
  rs_socket_poll_enable(set, a->server, RS_SOCKET_POLL_WRITE);
  EXPECT_TRUE(wait(1000));
  seen = drain(set);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].events, (uint32_t)(RS_SOCKET_POLL_READABLE | RS_SOCKET_POLL_WRITABLE));
}

TEST_F(two_pairs, WaitSurvivesSignals) {
  rs_socket_poll_enable(set, a->server, RS_SOCKET_POLL_READ);
  bool any = false;
  error_stack_t *error = nullptr;
  // The first callback waits and the second writes the byte that makes the socket readable within
  // the 10 seconds.
  EXPECT_EQ(interrupted([&] { error = rs_socket_poll_wait(set, 10000, &any); },
                        [&] { ASSERT_EQ(rs_socket_write(a->client, "x", 1), 1); }),
            3);
  EXPECT_EQ(error, nullptr) << messages(error);
  EXPECT_TRUE(any);
  EXPECT_EQ(drain(set).size(), 1u);
}

TEST_F(two_pairs, InvalidDescriptorIsAnError) {
  rs_socket_poll_enable(set, a->server, RS_SOCKET_POLL_READ);
  int descriptor = rs_socket_descriptor(a->server);
  sock_close_behind(descriptor);
  EXPECT_TRUE(wait(1000));
  std::vector<event> seen = drain(set);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].socket, a->server);
  // Masked, because other bits may accompany the error.
  EXPECT_EQ(seen[0].events & RS_SOCKET_POLL_ERROR, (uint32_t)RS_SOCKET_POLL_ERROR);
  rs_socket_poll_remove(set, a->server);
  // The descriptor is gone already; only the record is left to free.
  core_capture quiet;
  rs_socket_close(a->server);
  a->server = nullptr;
}

TEST_F(two_pairs, HangUpAloneIsSkipped) {
  // No interest in b: after the peer closes and b shuts down too, the poll
  // sees a hang-up only.
  rs_socket_close(b->client);
  b->client = nullptr;
  ASSERT_TRUE(rs_socket_shutdown(b->server, RS_SOCKET_SHUT_BOTH));
  // poll reports a hang-up even when no events were requested, so the wait says true although
  // drain() then yields nothing.
  EXPECT_TRUE(wait(1000));
  EXPECT_TRUE(drain(set).empty());
}

TEST_F(two_pairs, MembershipAndMisuse) {
  rs_socket_poll_add(set, a->server, &tag_b);  // present: nothing changes
  EXPECT_EQ(array_count(set->entries), 2u);
  rs_socket_poll_remove(set, a->server);
  rs_socket_poll_remove(set, a->server);  // absent: nothing
  EXPECT_EQ(array_count(set->entries), 1u);
  EXPECT_TRUE(asserts_with([&] { rs_socket_poll_enable(set, a->server, RS_SOCKET_POLL_READ); },
                           "Socket not found in socket_poll object"));
  // b is still a member, so the complaint concerns the operation and not the membership.
  EXPECT_TRUE(asserts_with([&] { rs_socket_poll_disable(set, b->server, 4); },
                           "Illegal poll operation(s)"));
  EXPECT_TRUE(asserts_with([&] { es_free(rs_socket_poll_wait(set, 0, nullptr)); },
                           "p_available cannot be NULL."));
  EXPECT_TRUE(asserts_with([] { rs_socket_poll_check(nullptr); }, "Socket poll object is NULL"));
  // All zero, so the first magic check fails; filling in magic1 afterwards lets the second check
  // be reached.
  rs_socket_poll_t bad = {};
  EXPECT_TRUE(asserts_with([&] { rs_socket_poll_check(&bad); }, "Invalid socket_poll magic number 1"));
  bad.magic1 = RS_SOCKET_POLL_MAGIC1;
  EXPECT_TRUE(asserts_with([&] { rs_socket_poll_check(&bad); }, "Invalid socket_poll magic number 2"));
}

TEST(SocketPoll, EmptySetSleepsForTheTimeOut) {
  rs_socket_poll_t *set = rs_socket_poll_create();
  // Starts as true so that the false below must have been written by the wait.
  bool any = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rs_socket_poll_wait(set, 30, &any), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  EXPECT_FALSE(any);
  EXPECT_EQ(rs_socket_poll_wait(set, -1, &any), nullptr);  // nothing to wait for
  EXPECT_FALSE(rs_socket_poll_next(set, nullptr, nullptr, nullptr));
  rs_socket_poll_destroy(set);
}

}  // namespace
