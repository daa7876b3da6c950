// Event channel against the test appliance: events raised with --event are
// pulled in order, detached payloads arrive fragment by fragment, deleted
// events are gone, and detached events the plug-in adds come back with
// their fragments.  Faulty payload replies fail instead of looping.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "plugin/pgnapi.h"
#include "plugin/pgnevent.h"
#include "tests/plugin/server_test_util.h"

namespace {

using orvik_test::appliance_proc;

// Runs the event calls over a real connection to a test appliance, whose command line decides
// which events exist and how many fragments a payload reply carries. A test calls start first,
// which launches the appliance and opens the channel. Events are then pulled through evc, while
// payload, delete and add calls go through the server handle that the channel owns. A detached
// event only announces its payload's length, so the caller allocates the buffer and fetches the
// payload before deleting the event.
class Events : public server_test::PluginTest {
 protected:
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--password", "secret"};
    args.insert(args.end(), extra.begin(), extra.end());
    app.reset(new appliance_proc(args));
    cred = server_test::credential("backup", "secret");
    ASSERT_EQ(pgn_open_evchannel(&session, serverName(*app).c_str(), &cred, 0, 0, 0, 0, 0, &evc),
              STS_OK);
    ASSERT_EQ(pgnOpenHandleCount(), 2);  // the channel and its server
  }
  // The channel is closed while the appliance still runs, and the base fixture is torn down last.
  // evc stays null when a test never got a channel open, and then there is nothing to close.
  void TearDown() override {
    if (evc) {
      void *p = evc;
      EXPECT_EQ(stspi_close_evchannel(&p), STS_OK);
      EXPECT_EQ(p, nullptr);
    }
    app.reset();
    PluginTest::TearDown();
  }
  // This handle belongs to the channel and is closed with it, so tests must not close it
  // themselves.
  OstServerHandle *server() const { return evc->server; }

  // Only for detached events, since the buffer takes its size from the detached length. It is
  // filled with 'z' so that bytes the fetch leaves unwritten do not pass for zeros or string ends.
  // The buffer is returned on failure too, so check sts before reading it.
  std::vector<char> payloadOf(const PgnEvent &ev, int *sts) {
    std::vector<char> buf(ev.payload.detached.length, 'z');
    *sts = pgn_get_event_payload(server(), buf.data(), &ev);
    return buf;
  }
  // Fragments follow the header at a fixed stride: with a 520-byte header and 12048-byte entries,
  // entry 2 starts at 520 + 2 * 12048 = 24616. The result points into buf and is valid only as
  // long as buf is.
  static const PgnImageInfoV11 &entry(const std::vector<char> &buf, size_t i) {
    return *reinterpret_cast<const PgnImageInfoV11 *>(buf.data() + OST_PAYLOAD_HEADER_SIZE +
                                                      i * OST_PAYLOAD_ENTRY_SIZE);
  }

  std::unique_ptr<appliance_proc> app;
  OstEventChannel *evc = nullptr;
};

TEST_F(Events, PulledInOrderWithPayloadsThenDeleted) {
  // Events are numbered from 1 in the order given here. The fields of the inline event come back
  // below as name "tape7", value64 77 and value32 9.
  start({"--event", "dup:3", "--event", "inline:tape7:77:9", "--event", "dup:1",
         "--payload-chunk", "2"});
  PgnEvent ev;
  ASSERT_EQ(stspi_get_event(evc, &ev), STS_OK);
  EXPECT_EQ(ev.seqno, 1u);
  EXPECT_EQ(ev.first, 0x101u);
  EXPECT_STREQ(ev.server_name, serverName(*app).c_str());
  ASSERT_EQ(ev.payload_kind, PGN_EVENT_PAYLOAD_DETACHED);
  EXPECT_EQ(ev.payload.detached.type, PGN_EVENT_TYPE_IMAGE_DUP);
  EXPECT_EQ(ev.payload.detached.value, 3);
  ASSERT_EQ(ev.payload.detached.length, 520u + 3 * 12048u);

  // Three fragments over two replies (two, then one).
  lines.clear();
  int sts = 0;
  std::vector<char> buf = payloadOf(ev, &sts);
  ASSERT_EQ(sts, STS_OK);
  EXPECT_TRUE(logged("Start fragment: 0. Fragments remaining: 3"));
  // The first reply brought fragments 0 and 1, so the second request starts at 2 with 3 - 2 = 1
  // left.
  EXPECT_TRUE(logged("Start fragment: 2. Fragments remaining: 1"));
  const PgnEventPayloadHeader *hdr = reinterpret_cast<const PgnEventPayloadHeader *>(buf.data());
  EXPECT_STREQ(hdr->server_name, "ss1");
  EXPECT_EQ(hdr->fragments, 3u);
  for (size_t i = 0; i < 3; i++) {
    const PgnImageInfoV11 &e = entry(buf, i);
    // The appliance builds names from the event's number and the fragment's index, so a fragment
    // stored in the wrong place, or taken from another event, shows up here.
    EXPECT_EQ(std::string(e.def.basename), "img-1-" + std::to_string(i));
    EXPECT_EQ(e.version, 10u);
    EXPECT_EQ(e.def.version, 10u);
    EXPECT_EQ(e.size_a, 1000 * (i + 1));
    EXPECT_STREQ(e.text, serverName(*app).c_str());
  }
  ASSERT_EQ(stspi_delete_event(server(), &ev), STS_OK);

  ASSERT_EQ(pgn_get_event(evc, &ev), STS_OK);
  EXPECT_EQ(ev.seqno, 2u);
  ASSERT_EQ(ev.payload_kind, PGN_EVENT_PAYLOAD_INLINE);
  EXPECT_EQ(ev.payload.inline_event.type, 1);
  EXPECT_STREQ(ev.payload.inline_event.name, "tape7");
  EXPECT_EQ(ev.payload.inline_event.value64, 77u);
  EXPECT_EQ(ev.payload.inline_event.value32, 9);
  EXPECT_EQ(pgn_get_event_payload(server(), buf.data(), &ev), STS_ENOTSUP);  // inline
  ASSERT_EQ(pgn_delete_event(server(), &ev), STS_OK);

  ASSERT_EQ(pgn_get_event(evc, &ev), STS_OK);
  EXPECT_EQ(ev.seqno, 3u);
  EXPECT_EQ(ev.payload.detached.length, 12568u);  // exactly one fragment
  buf = payloadOf(ev, &sts);
  ASSERT_EQ(sts, STS_OK);
  EXPECT_STREQ(entry(buf, 0).def.basename, "img-3-0");
  ASSERT_EQ(pgn_delete_event(server(), &ev), STS_OK);

  EXPECT_EQ(pgn_get_event(evc, &ev), STS_ENOEVENT);
  EXPECT_TRUE(logged("No events to report"));
  // Deleting what is not there: no events.
  EXPECT_EQ(pgn_delete_event(server(), &ev), STS_ENOEVENT);
}

TEST_F(Events, PayloadCountsThatDisagreeFail) {
  start({"--event", "dup:3"});
  PgnEvent ev;
  ASSERT_EQ(pgn_get_event(evc, &ev), STS_OK);
  struct Case {
    uint64_t length;
    int sts;
  } cases[] = {
      {12567, STS_ESOFTWARE},            // not even one fragment
      {520 + 2 * 12048, STS_ESOFTWARE},  // two expected, three reported
      {520 + 4 * 12048 - 1, STS_OK},     // rounds down to three
  };
  // The fragment count expected is (length - 520) / 12048, rounded down: 12567 gives 0, 24616
  // gives 2 and 48711 gives 3. The appliance still holds three fragments, so only the last length
  // agrees with it.
  for (const Case &c : cases) {
    PgnEvent e = ev;
    e.payload.detached.length = c.length;
    std::vector<char> buf(c.length);
    EXPECT_EQ(pgn_get_event_payload(server(), buf.data(), &e), c.sts) << c.length;
  }
  // A fresh copy with the true length, so that the type alone causes the refusals below.
  PgnEvent e = ev;
  e.payload.detached.type = 0;
  std::vector<char> buf(ev.payload.detached.length);
  EXPECT_EQ(pgn_get_event_payload(server(), buf.data(), &e), STS_ENOTSUP);
  e.payload.detached.type = 7;
  EXPECT_EQ(pgn_get_event_payload(server(), buf.data(), &e), STS_EINVAL);
  // Deleted while its payload is fetched: no events available.
  ASSERT_EQ(pgn_delete_event(server(), &ev), STS_OK);
  // ev still has its valid type and length, so the error comes from the event being gone on the
  // appliance.
  EXPECT_EQ(pgn_get_event_payload(server(), buf.data(), &ev), STS_ENOEVENT);
  EXPECT_TRUE(logged("got deleted"));
}

TEST_F(Events, PayloadReplyWithoutFragmentsFails) {
  // With a chunk of 0 a reply succeeds but brings no fragments. The number remaining would then
  // never fall, so the fetch has to give up by itself.
  start({"--event", "dup:2", "--payload-chunk", "0"});
  PgnEvent ev;
  ASSERT_EQ(pgn_get_event(evc, &ev), STS_OK);
  int sts = 0;
  payloadOf(ev, &sts);
  EXPECT_EQ(sts, STS_ESOFTWARE);
  EXPECT_TRUE(logged("carries no fragments"));
}

TEST_F(Events, UnsupportedEventsAreRefused) {
  start({"--event", "srvinfo", "--event", "inline-type:3", "--event", "foreign"});
  PgnEvent ev;
  EXPECT_EQ(pgn_get_event(evc, &ev), STS_ENOTSUP);  // server information
  // A refused event still counts as consumed. If next_seq stayed behind, the next call would meet
  // the same event again and never reach the ones after it.
  EXPECT_EQ(evc->next_seq, 1u);                      // delivered, so the channel moves on
  EXPECT_EQ(pgn_get_event(evc, &ev), STS_ENOTSUP);  // inline type 3
  EXPECT_EQ(pgn_get_event(evc, &ev), STS_ESOFTWARE);  // another storage server
  EXPECT_TRUE(logged("returned event for incorrect storage server other-appliance"));
}

TEST_F(Events, DetachedEventsAddedFragmentByFragment) {
  start({"--payload-chunk", "2"});
  const int n = 3;
  // Uses the same layout that a fetch returns. The vector starts out zeroed, so fields not set
  // below are 0 or empty strings.
  std::vector<char> payload(OST_PAYLOAD_HEADER_SIZE + n * OST_PAYLOAD_ENTRY_SIZE);
  PgnEventPayloadHeader *hdr = reinterpret_cast<PgnEventPayloadHeader *>(payload.data());
  strcpy(hdr->server_name, "ss1");
  hdr->fragments = n;
  for (int i = 0; i < n; i++) {
    PgnImageInfoV11 *e = reinterpret_cast<PgnImageInfoV11 *>(
        payload.data() + OST_PAYLOAD_HEADER_SIZE + i * OST_PAYLOAD_ENTRY_SIZE);
    snprintf(e->def.basename, sizeof e->def.basename, "added-%d", i);
    e->size_a = 10 + i;
  }
  uint64_t id = 0;
  // The call stores the new event's number through the last member, and the event pulled below
  // must carry that number as its seqno.
  PgnIoctlDetachedEvent args = {PGN_EVENT_TYPE_IMAGE_DUP, payload.data(), &id};
  lines.clear();
  ASSERT_EQ(stspi_ioctl_v9(server(), PGN_IOCTL_ADD_DETACHED_EVENT, &args), STS_OK);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(logged("Fragments added 1"));
  EXPECT_TRUE(logged("total fragments 3"));

  PgnEvent ev;
  ASSERT_EQ(pgn_get_event(evc, &ev), STS_OK);
  EXPECT_EQ(ev.seqno, id);
  int sts = 0;
  std::vector<char> buf = payloadOf(ev, &sts);
  ASSERT_EQ(sts, STS_OK);
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(std::string(entry(buf, i).def.basename), "added-" + std::to_string(i));
    EXPECT_EQ(entry(buf, i).size_a, static_cast<uint64_t>(10 + i));
  }
  EXPECT_EQ(pgn_add_detached_event(server(), 0, payload.data(), &id), STS_ENOTSUP);
  EXPECT_EQ(pgn_add_detached_event(server(), 1, nullptr, &id), STS_EINVAL);
  ASSERT_EQ(pgn_delete_event(server(), &ev), STS_OK);
}

// Uses the plug-in fixture without an appliance or an open channel.
class EventChannel : public server_test::PluginTest {};

TEST_F(EventChannel, PushModeIsRefusedBeforeAnyConnection) {
  OstEventChannel *evc = nullptr;
  // No appliance at all: a connection attempt would fail differently.
  EXPECT_EQ(pgn_open_evchannel(&session, "Orvik:ss1:127.0.0.1", &cred, 0, 1, 0, 0, 0, &evc),
            STS_ENOTSUP);
  EXPECT_EQ(evc, nullptr);
  // The refusal must not leave a channel or server handle counted as open.
  EXPECT_EQ(pgnOpenHandleCount(), 0);
  void *none = nullptr;
  // A successful close sets the caller's pointer to null, so closing the same pointer twice ends
  // up in this case.
  EXPECT_EQ(stspi_close_evchannel(&none), STS_EINVAL);
  EXPECT_EQ(stspi_close_evchannel(nullptr), STS_EINVAL);
}

}  // namespace
