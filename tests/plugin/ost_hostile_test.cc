// Replies that a hostile or broken appliance might send, on both carriers:
// random bytes, truncated and oversized records, wrong message sizes.  Each
// must end the request with an ost library error, never a crash or a hang.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "lib/dm_msgs.h"
#include "lib/lib_err.h"
#include "lib/ost_mi.h"
#include "plugin/comm.h"
#include "tests/support/loopback.h"
#include "tools/appliance/appliance.h"

namespace {

#define XP(f) reinterpret_cast<xdrproc_t>(f)

// XDR bytes of a reply header to request seq 1 of msg, then extra words.
std::vector<uint8_t> reply_bytes(uint32_t msg, std::vector<uint32_t> words) {
  std::vector<uint8_t> out(4096);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()), 4096, XDR_ENCODE);
  ost_header h{1, 0, OST_KIND_REPLY, static_cast<enum_t>(msg), 1, 0};
  EXPECT_TRUE(xdr_ost_header(&x, &h));
  for (uint32_t w : words)
    EXPECT_TRUE(xdr_uint32_t(&x, &w));
  out.resize(xdr_getpos(&x));
  XDR_DESTROY(&x);
  return out;
}

// Record-stream framing: one last fragment.
std::vector<uint8_t> as_record(const std::vector<uint8_t>& body) {
  uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(body.size()));
  std::vector<uint8_t> out(4 + body.size());
  memcpy(out.data(), &mark, 4);
  if (!body.empty()) memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

ostLibError_t status_info(OstConnection* c) {
  ost_get_status_info_req req{1};
  void* rep = nullptr;
  ostLibError_t rc = ostSendRequest(c, OST_GET_STATUS_INFO, OST_STS_OK, &req, &rep);
  if (rep)
    ostFreeReplyRecord(ostdMsgHandlerTable, OST_GET_STATUS_INFO, rep);
  return rc;
}

// Runs one request against a peer that reads the request and answers with
// the given bytes, then closes.
ostLibError_t stream_answer(const std::vector<uint8_t>& bytes) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread peer([&] {
    char buf[4096];
    ssize_t n = read(sv[1], buf, sizeof buf);
    (void)n;
    if (!bytes.empty() && write(sv[1], bytes.data(), bytes.size()) < 0) {
    }
    shutdown(sv[1], SHUT_WR);
  });
  OstConnection* c = ostAllocConnection(ostdMsgHandlerTable);
  c->sock = sv[0];
  ostLibError_t rc = status_info(c);
  peer.join();
  close(sv[1]);
  ostFreeConnection(c);
  return rc;
}

TEST(OstHostile, RecordStreamReplies) {
  // Header of the right message, then a string length far beyond the bound.
  EXPECT_NE(stream_answer(as_record(reply_bytes(OST_GET_STATUS_INFO, {0, 0x7ffffff0u}))), OST_LIB_OK);
  // Body cut short inside the record.
  EXPECT_NE(stream_answer(as_record(reply_bytes(OST_GET_STATUS_INFO, {0, 40, 0x41414141u}))),
            OST_LIB_OK);
  // A fragment mark that promises more than ever arrives.
  std::vector<uint8_t> partial = as_record(reply_bytes(OST_GET_STATUS_INFO, {0, 4}));
  partial[0] = 0x80;
  partial[1] = 0x10;
  EXPECT_EQ(stream_answer(partial), OST_LIB_NOT_CONNECTED);
  // Nothing at all.
  EXPECT_EQ(stream_answer({}), OST_LIB_NOT_CONNECTED);
  // Random records.
  std::mt19937 rng(99);
  for (int i = 0; i < 200; i++) {
    std::vector<uint8_t> junk(rng() % 200);
    for (auto& b : junk)
      b = static_cast<uint8_t>(rng());
    ostLibError_t rc = stream_answer(rng() % 2 ? as_record(junk) : junk);
    EXPECT_NE(rc, OST_LIB_OK) << i;
  }
}

// A message-interface peer whose replies come from a script.
struct MiPeer {
  appliance_opts opts;
  std::atomic<bool> stop{false};
  std::thread th;
  int port = 0;
  std::function<std::vector<uint8_t>(const ost_mi_req_t&)> script;

  static void on_msg(xcomm_server* srv, xcomm_msg_t* in) {
    MiPeer* self = static_cast<MiPeer*>(srv->user);
    ost_mi_req_t req;
    if (ost_mi_req_ntoh(&srv->endp, in->sgl[0].iov_base, dm_msg_body_len(in), &req) != 0) {
      xcomm_release_msg(in);
      return;
    }
    std::vector<uint8_t> out = self->script(req);
    xcomm_msg_t* m = xcomm_new_msg(static_cast<int>(out.size()));
    if (!out.empty())
      memcpy(m->sgl[0].iov_base, out.data(), out.size());
    m->hdr.type = XCOMM_MSG_RSP;
    if (xcomm_server_reply(srv, in, m) != 0)
      xcomm_release_msg(m);
    xcomm_release_msg(in);
  }

  explicit MiPeer(std::function<std::vector<uint8_t>(const ost_mi_req_t&)> s) : script(std::move(s)) {
    opts.listen = orvik_test::reserved_loopback();
    port = 20000 + getpid() % 20000;
    std::atomic<int> ready{0};
    opts.ready = &ready;
    th = std::thread([this] {
      xcomm_server srv;
      srv.opts = &opts;
      srv.user = this;
      srv.on_msg = on_msg;
      srv.peek_sz = OST_MI_PEEK_SIZE;
      xcomm_server_run(&srv, port, &stop);
    });
    for (int i = 0; i < 200 && ready.load() == 0; i++)
      usleep(10000);
    opts.ready = nullptr;
  }
  ~MiPeer() {
    stop = true;
    th.join();
  }
};

// A full-size message-interface reply with the given XDR payload and status.
std::vector<uint8_t> mi_reply(const std::vector<uint8_t>& payload, uint16_t status = 0) {
  ost_mi_req_t r{};
  r.hdr.kind = OST_MI_XDR_REQ;
  r.hdr.status = status;
  if (!payload.empty())
    memcpy(r.payload, payload.data(), std::min(payload.size(), sizeof r.payload));
  std::vector<uint8_t> out(OST_MI_REQ_SIZE);
  ost_mi_req_hton(nullptr, out.data(), &r);
  return out;
}

TEST(OstHostile, MessageInterfaceReplies) {
  std::mt19937 rng(7);
  int round = 0;
  MiPeer peer([&](const ost_mi_req_t&) -> std::vector<uint8_t> {
    switch (round) {
      case 0:  // a short message
        return std::vector<uint8_t>(100, 0);
      case 1:  // oversized string in the body
        return mi_reply(reply_bytes(OST_GET_STATUS_INFO, {0, 0x7ffffff0u}));
      case 2:  // the payload's header names another message
        return mi_reply(reply_bytes(OST_GET_VERSION, {0, 11}));
      case 3:  // the server's error status
        return mi_reply({}, static_cast<uint16_t>(-812));
      default: {
        std::vector<uint8_t> junk(4096);
        for (auto& b : junk)
          b = static_cast<uint8_t>(rng());
        return mi_reply(junk);
      }
    }
  });
  // A fresh session each round: a peer that breaks the framing loses its
  // connection.
  auto ask = [&](int r) {
    round = r;
    int err = 0;
    ost_mi_client_t* s = ost_mi_session(peer.opts.listen.c_str(), peer.port, nullptr, nullptr, 0, 0,
                                        nullptr, 0, 0, &err);
    EXPECT_EQ(err, 0);
    if (s == nullptr)
      return OST_LIB_OK;
    OstConnection* c = ostAllocConnection(ostdMsgHandlerTable);
    c->mi_session = s;
    ostLibError_t rc = status_info(c);
    ostFreeConnection(c);
    return rc;
  };
  EXPECT_NE(ask(0), OST_LIB_OK);
  EXPECT_EQ(ask(1), OST_LIB_XDR);
  EXPECT_EQ(ask(2), OST_LIB_UNEXPECTED_REPLY);
  EXPECT_EQ(ask(3), OST_LIB_NO_SPACE);  // -812 maps to out of space
  for (int r = 4; r < 40; r++)
    EXPECT_NE(ask(r), OST_LIB_OK) << r;
}

}  // namespace
