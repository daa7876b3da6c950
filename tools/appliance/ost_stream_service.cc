// The ost record-stream service (port 10001): one thread per connection
// reads XDR records, answers each request through the dispatcher and closes
// the connection on a record it cannot decode.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/stdmsg.h"
#include "tools/appliance/ost_dispatch.h"

// Accepts connections on a listening TCP socket and serves each one on its own thread until the
// stop flag is set. The accept loop and the connection loops both wait through wait_readable, so
// each looks at the flag between polls. Once the accept loop ends, sockets still in the shared set
// are shut down and the threads are joined before the run returns.
int ost_stream_service_port(const appliance_opts &opts) { return opts.ost_port; }

namespace {

struct open_sockets {
  std::mutex lock;
  std::set<int> socks;
};

// Waits until s is readable or the service stops; false on stop or error.
bool wait_readable(int s, const std::atomic<bool> *stop) {
  while (!*stop) {
    struct pollfd p = {s, POLLIN, 0};
    // The 200 ms timeout bounds how long an idle wait can miss the stop flag; a timeout or EINTR
    // just goes round again.
    int rc = poll(&p, 1, 200);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

void serve_connection(const appliance_opts *opts, int s, const std::atomic<bool> *stop) {
  OstConnection *conn = ostAllocConnection(ostdMsgHandlerTable);
  if (conn == nullptr) {
    // No connection object owns s yet, so it is closed here.
    close(s);
    return;
  }
  conn->sock = s;
  conn->session_open = 1;
  while (wait_readable(s, stop)) {
    if (ostRecvReply(conn) != 0) {
      if (!conn->eof) SM_WARNING("ost stream: undecodable record, closing the connection\n");
      break;
    }
    if (conn->hdr.kind != OST_KIND_REQUEST) {
      ostFreeReply(conn);
      continue;
    }
    void *rep = nullptr;
    int status = ost_dispatch(opts, conn, &rep);
    int rc = ostSendHeader(conn, status, rep);
    ost_dispatch_free(conn, rep);
    ostFreeReply(conn);
    if (rc != OST_LIB_OK || conn->eof) break;
  }
  ostFreeConnection(conn);  // closes s
}

}  // namespace

int ost_stream_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return XCOMM_ERR_SOCKET;
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, opts.listen.c_str(), &sa.sin_addr) != 1 ||
      bind(ls, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 16) != 0) {
    SM_ERROR("ost stream: cannot listen on %s:%d - %s\n", opts.listen.c_str(), port, strerror(errno));
    close(ls);
    return XCOMM_ERR_BIND;
  }
  if (opts.ready != nullptr) ++*opts.ready;
  std::vector<std::thread> threads;
  open_sockets open;
  while (wait_readable(ls, stop)) {
    int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    {
      std::lock_guard<std::mutex> g(open.lock);
      open.socks.insert(s);
    }
    // opts and open are captured by reference, which holds because the joins below finish before
    // either goes out of scope.
    threads.emplace_back([&opts, s, stop, &open] {
      serve_connection(&opts, s, stop);
      std::lock_guard<std::mutex> g(open.lock);
      open.socks.erase(s);
    });
  }
  {
    std::lock_guard<std::mutex> g(open.lock);
    // Wakes a thread blocked partway through a record, where the stop flag is not looked at;
    // without this the joins could wait on a silent client.
    for (int s : open.socks) shutdown(s, SHUT_RDWR);
  }
  for (auto &t : threads) t.join();
  close(ls);
  return 0;
}
