// Observation tables over a real transaction pair: one object's records on a
// channel, lists of objects on channels 2-4, payloads that are not whole
// records, and lists cut short by the peer.
#include "lib_quillon_c/net/rs_trans_observe.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib_quillon_c/net/transact_pair.h"

namespace {

using values_t = std::vector<std::pair<std::string, std::string>>;

observe_t *make(const values_t &values) {
  observe_t *o = nullptr;
  error_stack_t *e = rs_observe_create(&o);
  EXPECT_EQ(e, nullptr);
  for (const auto &v : values) rs_observe_value(o, v.first.c_str(), v.second.c_str(), 0);
  return o;
}

values_t values_of(observe_t *o) {
  array_t *records = array_new(sizeof(observation_t));
  rs_observe_copy_values(o, records);
  values_t out;
  for (uint64_t i = 0; i < array_count(records); i++) {
    const observation_t *r = static_cast<const observation_t *>(array_get(records, i));
    out.emplace_back(r->name, r->value);
  }
  array_free(records);
  return out;
}

values_t numbered(int n, const char *prefix) {
  values_t v;
  for (int i = 0; i < n; i++) v.emplace_back(prefix + std::to_string(i), "value " + std::to_string(i * 7));
  return v;
}

class TransObserve : public TransactPair {
 protected:
  // The client ends its side; the server takes everything up to EOT.
  void deliver() {
    EXPECT_FALSE(raises([&] {
      tr_send_eot(client_);
      tr_receive_until_eot(server_);
    }));
  }
};

TEST_F(TransObserve, OneObjectCrossesAChannelAndReplacesTheValues) {
  values_t sent = numbered(20, "Counter ");  // more than the 16 records a new object holds
  observe_t *a = make(sent);
  observe_t *b = make({{"Old", "gone"}, {"Older", "gone too"}});
  EXPECT_EQ(rs_observe_write_channel(a, client_, 5), nullptr);
  deliver();
  EXPECT_EQ(rs_observe_read_channel(b, server_, 5), nullptr);
  EXPECT_EQ(values_of(b), sent);
  EXPECT_EQ(tr_channel_available(server_, 5), 0u);
  // Nothing left on the channel: a second read changes nothing.
  EXPECT_EQ(rs_observe_read_channel(b, server_, 5), nullptr);
  EXPECT_EQ(values_of(b), sent);
  rs_observe_destroy(a);
  rs_observe_destroy(b);
}

TEST_F(TransObserve, PayloadsMustBeWholeRecords) {
  const struct {
    uint32_t channel;
    size_t bytes;
    const char *error;  // null: accepted
    size_t records;
  } cases[] = {
      {5, 418, nullptr, 2},
      {6, 419, "Error receiving observation data.", 0},
      {7, 208, "Error receiving observation data.", 0},
  };
  for (const auto &c : cases) {
    std::vector<unsigned char> bytes(c.bytes, 'x');
    for (size_t i = 80; i < c.bytes; i += 209) bytes[i] = 0;           // name terminators
    for (size_t i = 208; i < c.bytes; i += 209) bytes[i] = 0;          // value terminators
    EXPECT_EQ(tr_write(client_, c.channel, bytes.data(), bytes.size(), true), nullptr);
  }
  deliver();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    values_t before = {{"Kept", "yes"}};
    observe_t *o = make(before);
    error_stack_t *e = rs_observe_read_channel(o, server_, c.channel);
    if (c.error == nullptr) {
      EXPECT_EQ(e, nullptr) << all_messages(e);
      values_t got = values_of(o);
      ASSERT_EQ(got.size(), c.records);
      EXPECT_EQ(got[0].first, std::string(80, 'x'));
      EXPECT_EQ(got[0].second, std::string(127, 'x'));
    } else {
      EXPECT_EQ(all_messages(e), std::string(c.error) + "|");
      EXPECT_EQ(values_of(o), before);
    }
    es_free(e);
    rs_observe_destroy(o);
  }
}

TEST_F(TransObserve, ListsOfObjectsArriveInOrder) {
  std::vector<values_t> sent = {numbered(3, "A "), {}, numbered(40, "C ")};
  array_t *list = array_new(sizeof(observe_t *));
  for (const auto &v : sent) {
    observe_t *o = make(v);
    array_append(list, &o);
  }
  rs_observe_trans_setup(client_);
  for (uint32_t channel : {2u, 3u, 4u}) EXPECT_EQ(client_->channels[channel].regime, TR_BUFFER_NONE);
  EXPECT_EQ(rs_observe_send_list(list, client_), nullptr);
  deliver();
  array_t *got = array_new(sizeof(observe_t *));
  EXPECT_EQ(rs_observe_receive_list(got, server_), nullptr);
  ASSERT_EQ(array_count(got), sent.size());
  for (uint64_t i = 0; i < sent.size(); i++) {
    observe_t *o = *static_cast<observe_t **>(array_get(got, i));
    EXPECT_EQ(values_of(o), sent[i]) << i;
    rs_observe_destroy(o);
    rs_observe_destroy(*static_cast<observe_t **>(array_get(list, i)));
  }
  array_free(got);
  array_free(list);
}

// A list whose length or records never come, while the connection lives:
// an error for this list, never a raise out of the call.
TEST_F(TransObserve, ListsCutShortAreErrors) {
  unsigned char flag = 1, length[4] = {0, 0, 1, 0xA2};  // 418 announced
  std::vector<unsigned char> one_record(209, 0);
  tr_write_bytes(client_, 4, &flag, 1);
  tr_write_bytes(client_, 2, length, sizeof length);
  tr_write_bytes(client_, 3, one_record.data(), one_record.size());
  deliver();
  array_t *got = array_new(sizeof(observe_t *));
  error_stack_t *e = rs_observe_receive_list(got, server_);
  EXPECT_EQ(all_messages(e), "Error receiving observation data.|");
  EXPECT_EQ(array_count(got), 0u);
  es_free(e);
  array_free(got);
}

// The peer goes away in the middle of a list: the transaction's own error
// comes back, and a read of a channel on the failed transaction is quiet.
TEST_F(TransObserve, APeerThatVanishesGivesTheTransactionError) {
  unsigned char flag = 1, length[4] = {0, 0, 2, 0x73};  // 627: three records announced
  std::vector<unsigned char> part(300, 0);
  EXPECT_FALSE(raises([&] {
    tr_write_bytes(server_, 4, &flag, 1);
    tr_write_bytes(server_, 2, length, sizeof length);
    tr_write_bytes(server_, 3, part.data(), part.size());
    for (uint32_t channel : {2u, 3u, 4u}) tr_flush_channel_raise(server_, channel);
    EXPECT_TRUE(tr_wait_available(client_, 4, 1));
  }));
  close_server();
  array_t *got = array_new(sizeof(observe_t *));
  error_stack_t *e = rs_observe_receive_list(got, client_);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(tr_failed(client_));
  EXPECT_EQ(all_messages(e), all_messages(tr_get_error(client_)));
  EXPECT_EQ(array_count(got), 0u);
  es_free(e);
  array_free(got);

  observe_t *o = make({{"Kept", "yes"}});
  EXPECT_EQ(rs_observe_read_channel(o, client_, 3), nullptr);
  EXPECT_EQ(values_of(o), (values_t{{"Kept", "yes"}}));
  e = rs_observe_write_channel(o, client_, 3);
  EXPECT_NE(e, nullptr);
  es_free(e);
  rs_observe_destroy(o);
}

}  // namespace
