/*
 * Builds the listeners, connected streams and certificates that the network tests run on, and
 * releases them in destructors. A pair is made on one thread: the client connects to a fresh
 * listener, then the other end is accepted from it. Certificates come from a chain of openssl
 * commands run in a folder that is either kept for reuse or temporary. Setup failures are not
 * reported as errors but leave null pointers or empty paths, so callers check ok() or the pointer
 * first.
 */
#include "lib_quillon_c/net/cs_test_util.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib_quillon_c/support/core_test_util.h"
#include "tests/support/cached_folder.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/sock_os_test_util.h"

std::string cs_assertion_of(const std::function<void()> &f) {
  core_capture capture;
  f();
  return capture.asserts().empty() ? "" : capture.asserts()[0];
}

bool cs_starts(const std::string &text, const std::string &prefix) {
  // With a start position of 0, rfind can match only at the very beginning and does not search the
  // rest of the text.
  return text.rfind(prefix, 0) == 0;
}

std::vector<std::string> cs_messages(error_stack_t *stack) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < es_count(stack); ++i) out.push_back(es_message(stack, i));
  es_free(stack);
  return out;
}

multi_link_socket_t *cs_listen(const char *host, uint16_t *port) {
  multi_link_socket_t *ml = nullptr;
  error_stack_t *error = rs_multilink_listen(host, 0, 8, 0, RS_SOCKET_REUSEADDR, nullptr, &ml);
  if (error != nullptr) {
    es_free(error);
    return nullptr;
  }
  error = rs_socket_addr_get_port(rs_multilink_local_addr(ml), port);
  if (error != nullptr) {
    es_free(error);
    // The listener is already open at this point and the caller gets only null, so it has to be
    // destroyed here.
    rs_multilink_destroy(ml);
    return nullptr;
  }
  return ml;
}

cs_pair::cs_pair(const char *host, uint64_t write_timeout_ms, log_t *log) {
  listener = cs_listen(host, &port);
  if (listener == nullptr) return;
  error_stack_t *error =
      cs_connect(host, port, write_timeout_ms, 0, log, nullptr, nullptr, &client);
  // Accepting after the connect on the same thread works because the kernel completes the
  // connection into the listener's queue without waiting for accept.
  if (error == nullptr) error = cs_accept(listener, write_timeout_ms, log, &server);
  if (error != nullptr) {
    es_free(error);
    if (client != nullptr) client = cs_close(client);
  }
}

cs_pair::~cs_pair() {
  if (client != nullptr) cs_close(client);
  if (server != nullptr) cs_close(server);
  if (listener != nullptr) rs_multilink_destroy(listener);
}

void cs_pair::close_client() { client = cs_close(client); }
void cs_pair::close_server() { server = cs_close(server); }

void cs_small_buffers(client_server_t *cs, int size) {
  int fd = rs_socket_descriptor(cs->socket->socket);
  // Linux doubles the size it is given, so 4096 becomes 8192, part of which goes to its own
  // bookkeeping.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, (const char *)&size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, (const char *)&size, sizeof size);
}

bool cs_wait_queued(client_server_t *cs, int n) {
  int fd = rs_socket_descriptor(cs->socket->socket);
  for (int i = 0; i < 500; ++i) {
    if (queued_bytes(fd) >= n) return true;
    usleep(10000);
  }
  return false;
}

namespace {

bool run(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

cs_certs::cs_certs(const char *kind, const std::function<bool(const std::string &)> &more) {
  auto make = [&](const std::string &made) {
    const std::string d = made + "/";
    std::string subj = " -subj /CN=";
    // With -nodes the keys are written without a passphrase, so no openssl command stops to ask
    // for one.
    bool good = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + d +
                    "ca.key -out " + d + "ca.pem" + subj + "cs-test-ca");
    for (const char *who : {"server", "client"}) {
      std::string w = d + who;
      // Once a command has failed, the && chain skips the remaining ones, and make returns false.
      good = good &&
             run("openssl req -newkey rsa:2048 -nodes -keyout " + w + ".key -out " + w + ".csr" +
                 subj + who) &&
             run("openssl x509 -req -days 2 -in " + w + ".csr -CA " + d + "ca.pem -CAkey " + d +
                 "ca.key -CAcreateserial -out " + w + ".pem");
    }
    return good && (!more || more(made));
  };
  orvik_test::cached_folder set = orvik_test::cached_folder_of(orvik_test::nth_of_kind(kind), make);
  // Returning here leaves ca empty, which makes ok() false, and temporary false, so the destructor
  // removes nothing.
  if (set.dir.empty()) return;
  dir = set.dir;
  temporary = set.temporary;
  const std::string d = dir + "/";
  ca = d + "ca.pem";
  server_cert = d + "server.pem";
  server_key = d + "server.key";
  client_cert = d + "client.pem";
  client_key = d + "client.key";
}

cs_certs::~cs_certs() {
  // A folder that is not temporary stays, since other test processes may be reading the same
  // files.
  if (temporary) orvik_test::remove_folder(dir);
}
