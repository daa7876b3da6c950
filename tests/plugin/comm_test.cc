// ostSendRequest over the record stream against a scripted peer on the other
// end of a socket pair: reply matching, peer requests, batches, header
// status, closed sockets and refused messages.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "plugin/comm.h"

namespace {

// The peer decodes requests with the same table and answers through a
// script; its connection accepts requests that need a session.
struct Peer {
  OstConnection* conn;
  std::thread thread;
};

// Holds both ends of one socket pair and the thread that plays the peer's script. The test body
// drives the client end, so a request made there depends on the script answering it or shutting
// the socket down.
struct Link {
  OstConnection* client = nullptr;
  OstConnection* peer = nullptr;
  std::thread thread;

  explicit Link(std::function<void(OstConnection*)> script) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    client = ostAllocConnection(ostdMsgHandlerTable);
    peer = ostAllocConnection(ostdMsgHandlerTable);
    client->sock = sv[0];
    peer->sock = sv[1];
    peer->session_open = 1;
    // Started last, once both sockets are set, because the script uses peer at once. The lambda
    // keeps its own copy of the script.
    thread = std::thread([this, script] { script(peer); });
  }
  ~Link() {
    // joinable() is false when a test has already joined the thread itself; a second join would
    // throw. The join comes before the frees because the script may still be using peer.
    if (thread.joinable())
      thread.join();
    ostFreeConnection(client);
    ostFreeConnection(peer);
  }
};

// Encodes a whole record (header plus body) on the peer's stream.
void send_record(OstConnection* c, ost_header h, xdrproc_t codec, void* body) {
  // An XDR handle codes in the direction x_op names, so it is set to encode before the header,
  // whatever the last operation on this stream left there.
  c->xdrs.x_op = XDR_ENCODE;
  ASSERT_TRUE(xdr_ost_header(&c->xdrs, &h));
  if (codec && body) {
    ASSERT_TRUE(codec(&c->xdrs, body));
  }
  // TRUE sends the record at once; left in the buffer, it would keep the client waiting.
  ASSERT_TRUE(xdrrec_endofrecord(&c->xdrs, TRUE));
}

// Builds the header of a reply to the request in peer->hdr, which must still be that request's
// when this is called. Each call takes the next number of the peer's own sequence, so two replies
// to one request differ in seq but share in_reply_to.
ost_header reply_to(OstConnection* peer, int status = 0) {
  ost_header h{};
  h.seq = ++peer->seq;
  h.kind = OST_KIND_REPLY;
  h.msg_id = peer->hdr.msg_id;
  h.in_reply_to = peer->hdr.seq;
  h.status = status;
  return h;
}

#define XP(f) reinterpret_cast<xdrproc_t>(f)

ostLibError_t status_info(OstConnection* c, int32_t subject, ost_status_text_rep** rep) {
  ost_get_status_info_req req{subject};
  return ostSendRequest(c, OST_GET_STATUS_INFO, OST_STS_OK, &req, reinterpret_cast<void**>(rep));
}

TEST(OstComm, RequestAndReplyWithSequenceNumbers) {
  Link link([](OstConnection* peer) {
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(ostRecvReply(peer), 0);
      ASSERT_EQ(peer->hdr.kind, OST_KIND_REQUEST);
      EXPECT_EQ(peer->hdr.seq, static_cast<uint64_t>(i + 1));
      auto* req = static_cast<ost_get_status_info_req*>(peer->body);
      std::string text = "status " + std::to_string(req->subject);
      ost_status_text_rep rep{0, const_cast<char*>(text.c_str())};
      ASSERT_EQ(ostSendHeader(peer, 0, &rep), 0);
      ostFreeReply(peer);
    }
  });
  for (int i = 0; i < 3; i++) {
    ost_status_text_rep* rep = nullptr;
    ASSERT_EQ(status_info(link.client, 40 + i, &rep), OST_LIB_OK);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(std::string(rep->text), "status " + std::to_string(40 + i));
    ostFreeReplyRecord(ostdMsgHandlerTable, OST_GET_STATUS_INFO, rep);
  }
  EXPECT_EQ(link.client->seq, 3u);
}

TEST(OstComm, PeerRequestIsRefusedAndReplyStillReturned) {
  Link link([](OstConnection* peer) {
    ASSERT_EQ(ostRecvReply(peer), 0);
    // Copied because reply_to reads peer->hdr: putting the copy back below makes the late reply
    // name the client's request, whatever the steps between leave in the header.
    ost_header asked = peer->hdr;
    // A request of the peer's own, before the reply.
    ost_header h{};
    h.seq = ++peer->seq;
    h.kind = OST_KIND_REQUEST;
    h.msg_id = OST_NO_OP;
    ost_no_op_req noop{5};
    send_record(peer, h, XP(xdr_ost_no_op_req), &noop);
    ostFreeReply(peer);
    peer->hdr = asked;
    ost_status_text_rep rep{0, const_cast<char*>("fine")};
    ost_header r = reply_to(peer);
    send_record(peer, r, XP(xdr_ost_status_text_rep), &rep);
    // The client's refusal arrives: status -1, no body.
    ASSERT_EQ(ostRecvReply(peer), 0);
    EXPECT_EQ(peer->hdr.kind, OST_KIND_REPLY);
    EXPECT_EQ(peer->hdr.msg_id, OST_NO_OP);
    EXPECT_EQ(peer->hdr.status, -1);
    // The peer's request took its number 1 and its reply took 2; the refusal has to name the 1.
    EXPECT_EQ(peer->hdr.in_reply_to, h.seq);
    EXPECT_EQ(peer->body, nullptr);
  });
  ost_status_text_rep* rep = nullptr;
  ASSERT_EQ(status_info(link.client, 1, &rep), OST_LIB_OK);
  ASSERT_NE(rep, nullptr);
  EXPECT_STREQ(rep->text, "fine");
  ostFreeReplyRecord(ostdMsgHandlerTable, OST_GET_STATUS_INFO, rep);
}

// One scripted answer and what the client must make of it. The faults go into the first reply;
// later ones are well formed. expect is the call's return value, and body tells whether a reply
// record comes back.
struct ReplyCase {
  const char* name;
  int replies;          // replies sent in one batch
  int wrong_id;         // first reply carries another message id
  int wrong_seq;        // first reply answers another request
  int header_status;    // status in the first reply's header
  ostLibError_t expect;
  bool body;
};

class OstCommReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(OstCommReplies, Batch) {
  const ReplyCase c = GetParam();
  Link link([c](OstConnection* peer) {
    ASSERT_EQ(ostRecvReply(peer), 0);
    ostFreeReply(peer);
    for (int i = 0; i < c.replies; i++) {
      ost_header h = reply_to(peer, i == 0 ? c.header_status : 0);
      if (i == 0 && c.wrong_id)
        h.msg_id = OST_GET_VERSION;
      // The request was the client's first, number 1, so the altered reply names request 8, which
      // was not sent.
      if (i == 0 && c.wrong_seq)
        h.in_reply_to += 7;
      std::string text = "reply " + std::to_string(i);
      ost_status_text_rep rep{0, const_cast<char*>(text.c_str())};
      // The body follows the id in the header, so the id is all that is wrong with this reply.
      if (h.msg_id == OST_GET_VERSION) {
        ost_get_version_rep v{0, 11};
        send_record(peer, h, XP(xdr_ost_get_version_rep), &v);
      } else {
        send_record(peer, h, h.status ? nullptr : XP(xdr_ost_status_text_rep), &rep);
      }
    }
  });
  ost_status_text_rep* rep = nullptr;
  EXPECT_EQ(status_info(link.client, 1, &rep), c.expect);
  EXPECT_EQ(rep != nullptr, c.body);
  if (rep) {
    EXPECT_STREQ(rep->text, "reply 0");
    ostFreeReplyRecord(ostdMsgHandlerTable, OST_GET_STATUS_INFO, rep);
  }
  // The peer's status does not show in the call's result, which is OST_LIB_OK in this case; it is
  // kept on the connection.
  if (c.header_status) {
    EXPECT_EQ(ostLastReplyStatus(link.client), c.header_status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OstCommReplies,
    ::testing::Values(ReplyCase{"plain", 1, 0, 0, 0, OST_LIB_OK, true},
                      ReplyCase{"two_in_a_batch", 2, 0, 0, 0, OST_LIB_OK, true},
                      ReplyCase{"other_message", 1, 1, 0, 0, OST_LIB_UNEXPECTED_REPLY, false},
                      ReplyCase{"other_request", 1, 0, 1, 0, OST_LIB_UNEXPECTED_REPLY, false},
                      ReplyCase{"header_status", 1, 0, 0, 0x21e00026, OST_LIB_OK, false}),
    [](const ::testing::TestParamInfo<ReplyCase>& i) { return std::string(i.param.name); });

TEST(OstComm, ClosedSocketWhileWaiting) {
  Link link([](OstConnection* peer) {
    ASSERT_EQ(ostRecvReply(peer), 0);
    ostFreeReply(peer);
    // shutdown, not close: the descriptor stays with the connection, which ~Link frees later.
    // Reading the request first means the client has sent it before the stream ends.
    shutdown(peer->sock, SHUT_RDWR);
  });
  ost_status_text_rep* rep = nullptr;
  EXPECT_EQ(status_info(link.client, 1, &rep), OST_LIB_NOT_CONNECTED);
  EXPECT_EQ(rep, nullptr);
  // Waits until the script is done with the socket before the second request; ~Link then finds
  // nothing to join.
  link.thread.join();
  // The connection stays failed.
  EXPECT_NE(status_info(link.client, 1, &rep), OST_LIB_OK);
}

TEST(OstComm, GarbageReplyIsASocketError) {
  Link link([](OstConnection* peer) {
    ASSERT_EQ(ostRecvReply(peer), 0);
    ostFreeReply(peer);
    // A record of one complete fragment holding four junk words.
    unsigned char junk[] = {0x80, 0, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The first four bytes are the record mark: the high bit says last fragment, the rest gives a
    // length of 16. The framing is sound, so it is the contents that must fail, with another error
    // than a closed socket gives.
    ASSERT_EQ(write(peer->sock, junk, sizeof(junk)), (ssize_t)sizeof(junk));
  });
  ost_status_text_rep* rep = nullptr;
  EXPECT_EQ(status_info(link.client, 1, &rep), OST_LIB_NET_SOCKET);
  EXPECT_EQ(rep, nullptr);
}

TEST(OstComm, RefusedBeforeSending) {
  OstConnection* c = ostAllocConnection(ostdMsgHandlerTable);
  ASSERT_NE(c, nullptr);
  // No socket and no message-interface session.
  EXPECT_EQ(ostSendRequest(c, OST_NO_OP, OST_STS_OK, nullptr, nullptr), OST_LIB_INVALID_ARG);
  EXPECT_EQ(ostSendRequest(nullptr, OST_NO_OP, OST_STS_OK, nullptr, nullptr), OST_LIB_INVALID_ARG);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // With a socket in place, the refusals below come from the message id and not from the missing
  // connection.
  c->sock = sv[0];
  for (uint32_t id : {0x20000000u, 0x20000036u, 0x30000001u})
    EXPECT_EQ(ostSendRequest(c, static_cast<ost_message>(id), OST_STS_OK, nullptr, nullptr),
              OST_LIB_UNSUPPORTED);
  c->op_version = 12;
  EXPECT_EQ(ostSendRequest(c, OST_NO_OP, OST_STS_OK, nullptr, nullptr), OST_LIB_UNSUPPORTED);
  EXPECT_EQ(c->seq, 0u);  // nothing was sent
  close(sv[1]);
  ostFreeConnection(c);
}

TEST(OstComm, ConnectChecksTheAddress) {
  OstConnection* c = ostAllocConnection(ostdMsgHandlerTable);
  EXPECT_EQ(ostConnect(c, const_cast<char*>("appliance.example"), 10001), OST_LIB_BAD_ADDRESS);
  // A failed connect must leave sock at -1; the same connection is then tried again with another
  // address.
  EXPECT_EQ(c->sock, -1);
  // Nothing listens on this port of this address.
  EXPECT_EQ(ostConnect(c, const_cast<char*>("127.0.0.9"), 1), OST_LIB_CONN_LIMIT);
  EXPECT_EQ(c->sock, -1);
  ostFreeConnection(c);
}

}  // namespace
