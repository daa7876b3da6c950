// TLS sockets and security credentials against real peers: `openssl
// s_client` and `s_server` on loopback (handshake and data both ways, and the
// refusals: no client certificate, TLS 1.3 only, another cipher, a stranger's
// certificate), the library against itself over a socket pair (CRL checks,
// close notify, a non-blocking descriptor, the bounded shutdown against a
// mute peer), credential files that are missing or bad, and the process-wide
// set-up. The certificates are made with the openssl command when the tests
// start, once per build folder under ctest (tests/support/cached_folder.h),
// and only read. Every peer process runs under `timeout`.
#include "lib_quillon_c/net/rs_secure_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/support/core_test_util.h"
#include "tests/support/cached_folder.h"
#include "lib_quillon_c/io/miscsys.h"
#include "lib_quillon_c/core/mutex_space.h"

// Runs the TLS socket code against openssl processes and against itself, with certificates built
// by a global test environment before the first test. Everything file related goes through g_dir,
// which that environment sets. Tests with an outside peer spawn it with pipes on its standard
// streams, connect over loopback, hand the descriptor and credentials to accept or connect, and
// collect the peer's output at the end. Tests without one use pair_run, which performs both
// handshakes at once over a socket pair. Sessions are ended before their descriptors are closed
// and before their credentials are destroyed.
extern char **environ;

namespace {

// ---------------------------------------------------------------- files

std::string g_dir;

std::string path(const std::string &name) { return g_dir + "/" + name; }

void write_file(const std::string &name, const std::string &text) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // complete when the next openssl command reads it.
  std::ofstream(path(name)) << text;
}

bool openssl(const std::string &args) {
  // Running inside the folder makes the relative names in the arguments and in ca.cnf resolve.
  // Output of both streams is appended to log.txt there, and the exit status alone decides
  // success.
  std::string command = "cd '" + g_dir + "' && openssl " + args + " >>log.txt 2>&1";
  bool ok = system(command.c_str()) == 0;
  EXPECT_TRUE(ok) << command;
  return ok;
}

// Settings for the small CA, with paths relative to the folder openssl() changes into. The leaf
// section marks issued certificates as non-CA and allows key encipherment, which RSA key exchange
// relies on. The CN under dn is a placeholder: each request passes its own -subj.
const char kConfig[] = R"([ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = ./index.txt
new_certs_dir = .
certificate = ./ca.pem
private_key = ./ca.key
serial = ./serial
crlnumber = ./crlnumber
default_md = sha256
default_days = 30
default_crl_days = 30
policy = any
x509_extensions = leaf
unique_subject = no
[ any ]
commonName = supplied
[ leaf ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
[ v3_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
)";

// A CA; a server certificate (RSA: the cipher's key exchange needs it) and a
// client certificate (EC keys, quick to make, for the CA and the client)
// signed by it; a CRL before and one after the client certificate is
// revoked; a self-signed stranger; an encrypted copy of the client key; a
// non-PEM file.
class tls_files : public ::testing::Environment {
 public:
  void SetUp() override {
    orvik_test::cached_folder set = orvik_test::cached_folder_of("secure-socket-certs", make);
    ASSERT_FALSE(set.dir.empty());
    // Set here as well as in make(), so the name is right even if the folder was ready and make()
    // did not run.
    g_dir = set.dir;
    temporary_ = set.temporary;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + g_dir + "'";
    // A cached folder is left for later runs; only a temporary one is deleted, and not when its
    // name is empty.
    if (temporary_ && !g_dir.empty()) {
      EXPECT_EQ(system(command.c_str()), 0);
    }
  }

 private:
  static bool make(const std::string &dir) {
    // Comes first because write_file() and openssl() below both work on g_dir.
    g_dir = dir;
    write_file("ca.cnf", kConfig);
    // The ca command needs its database, serial and CRL number files to exist beforehand; an empty
    // database means no certificate has been issued.
    write_file("index.txt", "");
    write_file("serial", "1000\n");
    write_file("crlnumber", "1000\n");
    write_file("garbage.pem", "this is not a PEM file\n");
    bool ok = openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key");
    // Each step is guarded by the result so far, so after one failure the later commands are
    // skipped and the log shows the command that broke.
    for (const char *ec : {"ca.key", "client.key"})
      ok = ok && openssl(std::string("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ") + ec);
    // The self-signed CA certificate has to exist before the loop below can sign anything with it.
    ok = ok && openssl("req -config ca.cnf -x509 -new -key ca.key -subj /CN=TestCA -extensions v3_ca "
                       "-days 30 -out ca.pem");
    // For "server" this turns server.key into server.csr and then, signed by the CA, into
    // server.pem.
    for (const std::string who : {"server", "client"}) {
      ok = ok && openssl("req -config ca.cnf -new -key " + who + ".key -subj /CN=" + who + " -out " +
                         who + ".csr");
      ok = ok && openssl("ca -config ca.cnf -batch -notext -in " + who + ".csr -out " + who + ".pem");
    }
    // Order matters: revoking changes the CA's database, so the CRL made before it is empty and
    // the one made after it lists the client certificate. The stranger is signed with server.key
    // itself, which is why tests pair stranger.pem with that key.
    return ok && openssl("ca -config ca.cnf -gencrl -out crl_empty.pem") &&
           openssl("ca -config ca.cnf -revoke client.pem") &&
           openssl("ca -config ca.cnf -gencrl -out crl_revoked.pem") &&
           openssl("req -config ca.cnf -x509 -new -key server.key -subj /CN=stranger -extensions leaf "
                   "-days 30 -out stranger.pem") &&
           openssl("pkey -in client.key -aes256 -passout pass:secret -out client_encrypted.key");
  }
  bool temporary_ = false;
};

// Registered during static initialisation, before the tests are run; Google Test takes ownership
// of the object.
const auto *const kFiles = ::testing::AddGlobalTestEnvironment(new tls_files);

// Credentials of "server" or "client" with its own key.
security_credentials_t *credentials(const char *cert, const char *crl = nullptr) {
  security_credentials_t *c = nullptr;
  std::string key = cert;
  // "client.pem" becomes "client.key". The name has to contain ".pem": otherwise find gives npos
  // and replace throws.
  key.replace(key.find(".pem"), 4, ".key");
  // Kept in a named string so that its characters outlive the call below. Without a CRL the
  // library is given null, not an empty path.
  std::string crl_path = crl != nullptr ? path(crl) : "";
  error_stack_t *es = rs_secure_socket_context_create(path("ca.pem").c_str(), path(cert).c_str(),
                                                      path(key.c_str()).c_str(),
                                                      crl != nullptr ? crl_path.c_str() : nullptr,
                                                      &c);
  EXPECT_EQ(es, nullptr) << (es != nullptr ? es_text(es, ES_LAYOUT_SERIAL) : "");
  es_free(es);
  return c;
}

std::string messages(error_stack_t *es) {
  // Leaves ownership of the stack with the caller. In assertions it stands after <<, which Google
  // Test evaluates only when the check fails.
  return es == nullptr ? "(no error)" : es_text(es, ES_LAYOUT_SERIAL);
}

// ---------------------------------------------------------------- peers

struct peer_t {
  // Stays -1 when no process was started; finish() then neither signals nor waits.
  pid_t pid = -1;
  int input = -1;   // its standard input
  int output = -1;  // its standard output and error
};

// Starts openssl in the certificate folder with one pipe to its input and one from its output. The
// caller owns both pipe ends and the process, and gives them up through finish(). A failed start
// shows as pid -1.
peer_t spawn_openssl(const std::vector<std::string> &args) {
  int in[2], out[2];
  peer_t p;
  if (pipe(in) != 0 || pipe(out) != 0) return p;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // Standard output and error share one pipe, so a failed test can show the peer's messages in the
  // order they were written.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The child must not keep the parent's ends. Holding the write end of its own input, it would
  // not see end of file when the test closes that pipe.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, g_dir.c_str());
  // The timeout command ends a stuck peer after 20 seconds, so reading from it cannot hang the
  // test run.
  std::vector<std::string> all = {"timeout", "20", "openssl"};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer to the strings in "all", so they are collected after the last insertion
  // and the vector stays untouched until the spawn.
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // posix_spawnp returns an error number and leaves the pid unspecified on failure, hence the
  // explicit -1.
  if (posix_spawnp(&p.pid, "timeout", &actions, nullptr, argv.data(), environ) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With these ends closed, the child side holds the only write end of the output pipe, and its
  // exit gives the reader end of file.
  close(in[0]);
  close(out[1]);
  p.input = in[1];
  p.output = out[0];
  return p;
}

// Reads the peer's output until done() or the peer closes it.
void read_output_until(peer_t &p, std::string *seen, const std::function<bool()> &done) {
  char buffer[4096];
  // The condition is tested before each read, so text already in seen can satisfy it without
  // waiting. Silence for 20 seconds, end of file or an error also ends the loop, which means
  // callers have to check what they got.
  while (!done()) {
    struct pollfd f = {p.output, POLLIN, 0};
    if (poll(&f, 1, 20000) <= 0) break;
    ssize_t n = read(p.output, buffer, sizeof buffer);
    if (n <= 0) break;
    seen->append(buffer, static_cast<size_t>(n));
  }
}

// Stops the peer and returns everything it wrote.
std::string finish(peer_t &p, bool kill_it) {
  std::string seen;
  // Closing the input comes first, so a peer that is not killed sees end of file there.
  if (p.input >= 0) close(p.input);
  p.input = -1;
  // The process is the timeout command, which passes the signal on to openssl.
  if (kill_it && p.pid > 0) kill(p.pid, SIGTERM);
  // Output is drained before waitpid: a peer blocked on a full pipe could not exit while the test
  // waited for it.
  read_output_until(p, &seen, [] { return false; });
  if (p.output >= 0) close(p.output);
  if (p.pid > 0) waitpid(p.pid, nullptr, 0);
  p.pid = -1;
  return seen;
}

// Leaves the port at zero so the system picks a free one, then asks getsockname which it was. The
// port is returned in host byte order, ready for a command line.
int listen_loopback(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n), 0);
  *port = ntohs(a.sin_port);
  return fd;
}

int accept_within(int listener, int ms) {
  struct pollfd f = {listener, POLLIN, 0};
  // Bounded, so a peer that fails to connect makes the test fail with -1 instead of blocking it in
  // accept.
  if (poll(&f, 1, ms) <= 0) return -1;
  return accept(listener, nullptr, nullptr);
}

int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  return fd;
}

// Reads one line (through the secure socket) or fails.
std::string read_line(secure_socket_t *s) {
  std::string line;
  char c = 0;
  // One byte per read, so nothing after the newline is taken from the session. The newline is part
  // of the result; a close or a failure returns the partial line.
  while (c != '\n') {
    int64_t n = 0;
    error_stack_t *es = rs_secure_socket_read(s, &c, 1, &n);
    EXPECT_EQ(es, nullptr) << messages(es);
    es_free(es);
    // A non-blocking descriptor without data ends up here, and the loop simply asks again until a
    // byte arrives.
    if (n == SECURE_SOCKET_RETRY) continue;
    if (n != 1) break;
    line += c;
  }
  return line;
}

void write_all(secure_socket_t *s, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    int64_t n = 0;
    error_stack_t *es = rs_secure_socket_write(s, text.data() + done, text.size() - done, &n);
    ASSERT_EQ(es, nullptr) << messages(es);
    // Only positive counts advance the position. A retry result leaves it alone, and the same
    // remainder is offered again.
    if (n > 0) done += static_cast<size_t>(n);
  }
}

// Learns the port the server was given from the line it prints, and returns 0 if that line does
// not appear.
uint16_t port_of_server(peer_t &p, std::string *seen) {
  const char kAccept[] = "ACCEPT 127.0.0.1:";
  read_output_until(p, seen, [&] {
    size_t at = seen->find(kAccept);
    return at != std::string::npos && seen->find('\n', at) != std::string::npos;
  });
  size_t at = seen->find(kAccept);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(atoi(seen->c_str() + at + strlen(kAccept)));
}

std::vector<std::string> s_server_args(std::vector<std::string> extra) {
  // Port 0 lets the system choose, and -naccept 1 ends the server after one connection. -Verify
  // demands a client certificate, and -verify_return_error turns a failed check into a failed
  // handshake.
  std::vector<std::string> a = {"s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                "-CAfile",  "ca.pem",  "-Verify",     "1",        "-verify_return_error"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::vector<std::string> s_client_args(uint16_t port, std::vector<std::string> extra) {
  // -quiet keeps session details out of the output and also makes s_client ignore the end of its
  // input, so it stays until the connection closes.
  std::vector<std::string> a = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                "-CAfile", "ca.pem", "-verify_return_error", "-quiet"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// ---------------------------------------------------------------- tests

TEST(SecureSocketOpenssl, ServesAnOpensslClientBothWays) {
  security_credentials_t *c = credentials("server.pem", "crl_empty.pem");
  ASSERT_NE(c, nullptr);
  uint16_t port = 0;
  // Listening before the peer starts means its connection is queued even if it arrives before the
  // accept.
  int listener = listen_loopback(&port);
  peer_t peer = spawn_openssl(s_client_args(
      port, {"-tls1_2", "-cipher", "AES256-SHA256", "-cert", "client.pem", "-key", "client.key"}));
  ASSERT_GT(peer.pid, 0);
  // The 19 bytes wait in the pipe until s_client has finished its handshake and reads its input.
  ASSERT_EQ(write(peer.input, "ping from s_client\n", 19), 19);
  int fd = accept_within(listener, 20000);
  ASSERT_GE(fd, 0);
  secure_socket_t *s = nullptr;
  error_stack_t *es = rs_secure_socket_accept(fd, c, &s);
  ASSERT_EQ(es, nullptr) << messages(es);
  EXPECT_EQ(read_line(s), "ping from s_client\n");
  write_all(s, "pong from the library\n");
  es = rs_secure_socket_destroy(s);
  EXPECT_EQ(es, nullptr) << messages(es);
  // Not killed: ending the session must be enough to make s_client exit, and its full output is
  // then available.
  std::string out = finish(peer, false);
  EXPECT_NE(out.find("pong from the library"), std::string::npos) << out;
  close(fd);
  close(listener);
  rs_secure_socket_context_destroy(c);
}

TEST(SecureSocketOpenssl, ConnectsToAnOpensslServerBothWays) {
  security_credentials_t *c = credentials("client.pem");
  ASSERT_NE(c, nullptr);
  peer_t peer = spawn_openssl(s_server_args(
      {"-tls1_2", "-cipher", "AES256-SHA256", "-cert", "server.pem", "-key", "server.key", "-rev"}));
  std::string seen;
  uint16_t port = port_of_server(peer, &seen);
  ASSERT_NE(port, 0) << seen;
  int fd = connect_loopback(port);
  secure_socket_t *s = nullptr;
  error_stack_t *es = rs_secure_socket_connect(fd, c, &s);
  // The streamed finish() runs only on failure, where it stops the server and adds its output to
  // the report.
  ASSERT_EQ(es, nullptr) << messages(es) << finish(peer, true);
  // The server answers every line reversed.
  write_all(s, "yrarbil eht morf\n");
  EXPECT_EQ(read_line(s), "from the library\n");
  es = rs_secure_socket_destroy(s);
  EXPECT_EQ(es, nullptr) << messages(es);
  close(fd);
  finish(peer, true);
  rs_secure_socket_context_destroy(c);
}

// One way a peer can be unsuitable, with the text expected in the second error message.
struct refusal_t {
  const char *name;
  std::vector<std::string> peer_args;  // s_client (we accept) or s_server (we connect)
  const char *reason;                  // part of OpenSSL's reason text
};

TEST(SecureSocketOpenssl, RefusesOpensslClientsThatDoNotFit) {
  // The rows mostly differ from a working client in one respect, so the reason points at that
  // respect: the first has the right version and cipher and lacks only the certificate.
  const refusal_t cases[] = {
      {"no certificate", {"-tls1_2", "-cipher", "AES256-SHA256"}, "peer did not return a certificate"},
      {"TLS 1.3 only", {"-tls1_3", "-cert", "client.pem", "-key", "client.key"}, "unsupported protocol"},
      {"other cipher",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-cert", "client.pem", "-key", "client.key"},
       "no shared cipher"},
      {"stranger",
       {"-tls1_2", "-cipher", "AES256-SHA256", "-cert", "stranger.pem", "-key", "server.key"},
       "certificate verify failed"},
  };
  security_credentials_t *c = credentials("server.pem");
  ASSERT_NE(c, nullptr);
  for (const refusal_t &r : cases) {
    SCOPED_TRACE(r.name);
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    peer_t peer = spawn_openssl(s_client_args(port, r.peer_args));
    int fd = accept_within(listener, 20000);
    ASSERT_GE(fd, 0);
    secure_socket_t *s = nullptr;
    error_stack_t *es = rs_secure_socket_accept(fd, c, &s);
    ASSERT_NE(es, nullptr);
    // A failed accept leaves no session, so there is nothing to destroy here.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(es_get_code(es), ES_CODE_COMMUNICATION);
    EXPECT_STREQ(es_message(es, 0), "Failed to accept the secure socket.");
    // Message 0 is the library's own sentence and message 1 carries the reason from OpenSSL.
    EXPECT_NE(std::string(es_message(es, 1)).find(r.reason), std::string::npos) << messages(es);
    es_free(es);
    close(fd);
    close(listener);
    finish(peer, true);
  }
  rs_secure_socket_context_destroy(c);
}

TEST(SecureSocketOpenssl, RefusesOpensslServersThatDoNotFit) {
  // The first two reasons are alerts sent by the server, which makes the refusal; the stranger's
  // certificate is rejected on this side, so its reason is a local one.
  const refusal_t cases[] = {
      {"TLS 1.3 only", {"-tls1_3", "-cert", "server.pem", "-key", "server.key"}, "alert protocol version"},
      {"other cipher",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-cert", "server.pem", "-key", "server.key"},
       "handshake failure"},
      {"stranger", {"-tls1_2", "-cert", "stranger.pem", "-key", "server.key"}, "certificate verify failed"},
  };
  security_credentials_t *c = credentials("client.pem");
  ASSERT_NE(c, nullptr);
  for (const refusal_t &r : cases) {
    SCOPED_TRACE(r.name);
    peer_t peer = spawn_openssl(s_server_args(r.peer_args));
    std::string seen;
    uint16_t port = port_of_server(peer, &seen);
    ASSERT_NE(port, 0) << seen;
    int fd = connect_loopback(port);
    secure_socket_t *s = nullptr;
    error_stack_t *es = rs_secure_socket_connect(fd, c, &s);
    ASSERT_NE(es, nullptr);
    EXPECT_STREQ(es_message(es, 0), "Failed to connect the secure socket.");
    EXPECT_NE(std::string(es_message(es, 1)).find(r.reason), std::string::npos) << messages(es);
    es_free(es);
    close(fd);
    finish(peer, true);
  }
  rs_secure_socket_context_destroy(c);
}

// Both ends in this process over a socket pair: the server side in a thread.
struct pair_run {
  // Index 0 is the server's end and index 1 the client's.
  int fds[2] = {-1, -1};
  secure_socket_t *server = nullptr, *client = nullptr;
  error_stack_t *server_error = nullptr, *client_error = nullptr;

  pair_run(security_credentials_t *server_creds, security_credentials_t *client_creds,
           bool nonblocking_client = false) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Existing flags are read first and kept. This happens before the handshake, so connect has to
    // cope with a descriptor that does not block.
    if (nonblocking_client) fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // Each handshake waits for messages from the other side, so running both in one thread would
    // deadlock.
    std::thread t([&] { server_error = rs_secure_socket_accept(fds[0], server_creds, &server); });
    client_error = rs_secure_socket_connect(fds[1], client_creds, &client);
    if (client_error != nullptr) shutdown(fds[1], SHUT_RDWR);  // let the server side see it
    // The thread writes server and server_error; after the join they can be read without a lock.
    t.join();
  }
  // Releases errors and descriptors but not the sessions. A test destroys those itself while the
  // descriptors are still open, since the close notify travels over them.
  ~pair_run() {
    es_free(server_error);
    es_free(client_error);
    close(fds[0]);
    close(fds[1]);
  }
};

// Ends both sessions at once: each side's close notify answers the other's.
void close_both(pair_run &run) {
  // One after the other, the first shutdown would find a silent peer and use up its attempts and
  // pauses, as the mute peer test shows.
  std::thread closer([&] { es_free(rs_secure_socket_destroy(run.server)); });
  es_free(rs_secure_socket_destroy(run.client));
  closer.join();
}

// Owns the credentials that make() hands out and destroys them after the test body, when the
// sessions using them are over.
class SecureSocketPair : public ::testing::Test {
 protected:
  void TearDown() override {
    for (security_credentials_t *c : made_) rs_secure_socket_context_destroy(c);
  }
  security_credentials_t *make(const char *cert, const char *crl = nullptr) {
    made_.push_back(credentials(cert, crl));
    return made_.back();
  }
  std::vector<security_credentials_t *> made_;
};

TEST_F(SecureSocketPair, DataBothWaysCloseNotifyAndCrlThatRevokesNothing) {
  {
    pair_run run(make("server.pem", "crl_empty.pem"), make("client.pem", "crl_empty.pem"));
    ASSERT_EQ(run.server_error, nullptr) << messages(run.server_error);
    ASSERT_EQ(run.client_error, nullptr) << messages(run.client_error);
    write_all(run.client, "to the server\n");
    EXPECT_EQ(read_line(run.server), "to the server\n");
    // Larger than the 16384 bytes a TLS record can hold, so it takes at least seven records and
    // several reads. The writer has its own thread because it may block on a full socket buffer
    // until this thread reads.
    std::string big(100000, 'x');
    std::thread w([&] { write_all(run.server, big); });
    std::string got;
    while (got.size() < big.size()) {
      char buffer[16384];
      int64_t n = 0;
      error_stack_t *es = rs_secure_socket_read(run.client, buffer, sizeof buffer, &n);
      ASSERT_EQ(es, nullptr) << messages(es);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<size_t>(n));
    }
    w.join();
    EXPECT_EQ(got, big);
    // The client's close notify: the server's next read gives 0, and both
    // shutdowns finish without error.
    std::thread closer([&] { es_free(rs_secure_socket_destroy(run.client)); });
    char c;
    // Starts at a value the read is not expected to give, so the 0 below must come from the call.
    int64_t n = -5;
    error_stack_t *es = rs_secure_socket_read(run.server, &c, 1, &n);
    EXPECT_EQ(es, nullptr) << messages(es);
    EXPECT_EQ(n, 0);
    // Sends the answer the closing thread is waiting for, so it has to come before the join.
    es = rs_secure_socket_destroy(run.server);
    EXPECT_EQ(es, nullptr) << messages(es);
    closer.join();
  }
}

TEST_F(SecureSocketPair, RevokedClientCertificateIsRefused) {
  {
    // Only the server gets the CRL that lists the client certificate, so the refusal comes from
    // its side.
    pair_run run(make("server.pem", "crl_revoked.pem"), make("client.pem"));
    ASSERT_NE(run.server_error, nullptr);
    EXPECT_EQ(run.server, nullptr);
    EXPECT_STREQ(es_message(run.server_error, 0), "Failed to accept the secure socket.");
    EXPECT_NE(messages(run.server_error).find("certificate revoked"), std::string::npos)
        << messages(run.server_error);
    // In TLS 1.2 the client's handshake ends only after the server's last message, so a refusal by
    // the server fails the client too.
    EXPECT_NE(run.client_error, nullptr);
    EXPECT_EQ(run.client, nullptr);
  }
}

TEST_F(SecureSocketPair, NonBlockingDescriptorRetriesAndReadsReportRetry) {
  {
    pair_run run(make("server.pem"), make("client.pem"), true);
    ASSERT_EQ(run.client_error, nullptr) << messages(run.client_error);
    ASSERT_EQ(run.server_error, nullptr) << messages(run.server_error);
    char c;
    int64_t n = 0;
    error_stack_t *es = rs_secure_socket_read(run.client, &c, 1, &n);
    EXPECT_EQ(es, nullptr) << messages(es);
    // Having nothing to read yet is no error: the call returns no error stack and tells of the
    // retry through the count.
    EXPECT_EQ(n, SECURE_SOCKET_RETRY);
    write_all(run.server, "late\n");
    EXPECT_EQ(read_line(run.client), "late\n");
    close_both(run);
  }
}

TEST_F(SecureSocketPair, ShutdownAgainstAMutePeerGivesUpAfterFiveAttempts) {
  {
    pair_run run(make("server.pem"), make("client.pem"));
    ASSERT_EQ(run.client_error, nullptr) << messages(run.client_error);
    ASSERT_EQ(run.server_error, nullptr) << messages(run.server_error);
    // Saved to show that whatever the shutdown does to the descriptor's mode is undone.
    int flags = fcntl(run.fds[1], F_GETFL);
    auto start = std::chrono::steady_clock::now();
    // The server end neither reads nor closes during this call, so no close notify comes back.
    error_stack_t *es = rs_secure_socket_destroy(run.client);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(es, nullptr) << messages(es);
    // The 50 ms are tolerance for timers.
    EXPECT_GE(ms, 4 * SECURE_SOCKET_SHUTDOWN_PAUSE_MS - 50);  // four pauses between five attempts
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(fcntl(run.fds[1], F_GETFL), flags);  // the descriptor is left blocking
    es_free(rs_secure_socket_destroy(run.server));
  }
}

TEST_F(SecureSocketPair, MisuseIsReportedAsAssertions) {
  // Kept in a variable because the session creation further down needs credentials too.
  security_credentials_t *cc = make("client.pem");
  {
    pair_run run(make("server.pem"), cc);
    ASSERT_EQ(run.client_error, nullptr) << messages(run.client_error);
    // Records assertions so the calls below return and their results can be examined.
    core_capture capture;
    int64_t n = 0;
    char c = 0;
    // The cast comes before the addition, which would overflow as an int. The length does not fit
    // the int that SSL_write takes, and the buffer holds one byte, so the check has to come before
    // the data is touched.
    error_stack_t *es = rs_secure_socket_write(run.client, &c, uint64_t(INT_MAX) + 1, &n);
    EXPECT_TRUE(capture.asserted("Overflow check."));
    EXPECT_NE(es, nullptr);
    EXPECT_EQ(n, SECURE_SOCKET_FAILED);
    es_free(es);
    // The unknown operation name is reported, but the outcome for result 1 is still success.
    EXPECT_EQ(rs_secure_socket_error(run.client->session, 1, "frobnicate", &es),
              SECURE_SOCKET_OUTCOME_SUCCESS);
    EXPECT_TRUE(capture.asserted("Invalid secure socket operation."));
    secure_socket_t *none = nullptr;
    es = rs_secure_socket_create(run.fds[1], cc, 3, &none);
    EXPECT_TRUE(capture.asserted("Operation not supported."));
    EXPECT_EQ(none, nullptr);
    es_free(es);
    // Looks like a session already destroyed: the second magic has its freed value and the handle
    // is null, so both checks report.
    secure_socket_t freed = {SECURE_SOCKET_MAGIC1, nullptr, SECURE_SOCKET_MAGIC2_FREED};
    EXPECT_EQ(rs_secure_socket_destroy(&freed), nullptr);  // reported, nothing freed
    EXPECT_TRUE(capture.asserted("Magic2 check."));
    EXPECT_TRUE(capture.asserted("SSL handle check."));
    // Both magic numbers are right, which leaves the null context as the thing to report.
    security_credentials_t empty = {SECURITY_CREDENTIALS_MAGIC1, nullptr,
                                    SECURITY_CREDENTIALS_MAGIC2};
    rs_secure_socket_context_destroy(&empty);
    EXPECT_TRUE(capture.asserted("SSL context check."));
    es = rs_secure_socket_connect(run.fds[1], nullptr, &none);
    EXPECT_TRUE(capture.asserted("NULL check."));
    EXPECT_NE(es, nullptr);
    es_free(es);
    // Earlier reports are dropped so the last check covers only the orderly close.
    capture.clear();
    close_both(run);
    EXPECT_TRUE(capture.asserts().empty());
  }
}

// Also shows that writing to a vanished peer is an error and not SIGPIPE
// (the test does not ignore the signal).
TEST_F(SecureSocketPair, PeerGoneWithoutCloseNotifyGivesErrorsAndAQuietShutdown) {
  pair_run run(make("server.pem"), make("client.pem"));
  ASSERT_EQ(run.client_error, nullptr) << messages(run.client_error);
  // Cuts the connection below TLS: the client gets no close notify, and its next write fails with
  // EPIPE.
  shutdown(run.fds[0], SHUT_RDWR);
  char c = 'x';
  int64_t n = 0;
  error_stack_t *es = rs_secure_socket_write(run.client, &c, 1, &n);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(n, SECURE_SOCKET_FAILED);
  EXPECT_STREQ(es_message(es, 0), "Failed to write the secure socket.");
  EXPECT_STREQ(es_message(es, 1), rs_errno_text(EPIPE));
  es_free(es);
  es = rs_secure_socket_read(run.client, &c, 1, &n);
  ASSERT_NE(es, nullptr);
  // An orderly close would give 0 here; a stream that ends without a close notify is a failure.
  EXPECT_EQ(n, SECURE_SOCKET_FAILED);
  EXPECT_STREQ(es_message(es, 0), "Failed to read the secure socket.");
  es_free(es);
  // A failed connection leaves nothing to say goodbye to.
  es = rs_secure_socket_destroy(run.client);
  EXPECT_EQ(es, nullptr) << messages(es);
  es_free(rs_secure_socket_destroy(run.server));
}

// A handshake waiting on a silent peer ends when the process is asked to
// stop, with an error rather than a half-made session. In a child process:
// the stop request cannot be taken back.
TEST_F(SecureSocketPair, TerminationEndsAWaitingHandshakeWithAnError) {
  security_credentials_t *cc = make("client.pem");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Non-blocking, so the handshake gets control back while the peer is silent. The other end stays
  // open and unused, giving neither an answer nor a hang-up.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // The stop request comes after 200 ms, when the handshake should be waiting. The child exits
  // with 0 only if no session was made and the error holds exactly two messages, the second
  // mentioning termination. _exit leaves without running the exit handlers copied from the test
  // process, and the last argument is matched against the child's standard error.
  EXPECT_EXIT(
      {
        std::thread stop([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          ms_request_soft_terminate(SIGINT);
        });
        secure_socket_t *s = nullptr;
        error_stack_t *es = rs_secure_socket_connect(fds[1], cc, &s);
        stop.join();
        bool ok = s == nullptr && es != nullptr &&
                  !strcmp(es_message(es, 0), "Failed to connect the secure socket.") &&
                  es_count(es) == 2 && strstr(es_message(es, 1), "terminating") != nullptr;
        fprintf(stderr, "%s\n", messages(es).c_str());
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Soft terminating");
  close(fds[0]);
  close(fds[1]);
}

TEST(SecurityCredentials, BadFilesGiveClearErrors) {
  struct row {
    const char *name;
    const char *ca, *cert, *key, *crl;
    std::string first;  // the first message; "%" stands for the folder
    size_t count;       // messages (2: with OpenSSL's reason)
  };
  // The missing CRL row also has a bad certificate, yet the CRL is the file named: absent files
  // are reported before any content is parsed. The encrypted key must fail without a passphrase,
  // and "another kind" pairs an EC key with an RSA certificate.
  const row rows[] = {
      {"missing CA", "none.pem", "server.pem", "server.key", nullptr,
       "Error reading security credential %/none.pem.", 1},
      {"missing certificate", "ca.pem", "none.pem", "server.key", nullptr,
       "Error reading security credential %/none.pem.", 1},
      {"missing key", "ca.pem", "server.pem", "none.key", nullptr,
       "Error reading security credential %/none.key.", 1},
      {"missing CRL", "ca.pem", "garbage.pem", "server.key", "none.pem",
       "Error reading security credential %/none.pem.", 1},
      {"certificate not PEM", "ca.pem", "garbage.pem", "server.key", nullptr,
       "Error reading security credential %/garbage.pem.", 2},
      {"key not PEM", "ca.pem", "server.pem", "garbage.pem", nullptr,
       "Error reading security credential %/garbage.pem.", 2},
      {"encrypted key", "ca.pem", "client.pem", "client_encrypted.key", nullptr,
       "Error reading security credential %/client_encrypted.key.", 2},
      {"key of another certificate", "ca.pem", "client.pem", "ca.key", nullptr,
       "Private key does not match the certificate public key.", 2},
      {"key of another kind", "ca.pem", "server.pem", "client.key", nullptr,
       "Private key does not match the certificate public key.", 2},
      {"CRL not PEM", "ca.pem", "server.pem", "server.key", "garbage.pem",
       "Error retrieving secure socket resource X509_CRL.", 1},
      {"CA not PEM", "garbage.pem", "server.pem", "server.key", nullptr,
       "Error reading security credential %/garbage.pem.", 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A non-null start value, so the null checked below must have been stored by the failing call.
    security_credentials_t *c = reinterpret_cast<security_credentials_t *>(1);
    std::string crl = r.crl != nullptr ? path(r.crl) : "";
    error_stack_t *es = rs_secure_socket_context_create(
        path(r.ca).c_str(), path(r.cert).c_str(), path(r.key).c_str(),
        r.crl != nullptr ? crl.c_str() : nullptr, &c);
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(es_get_code(es), ES_CODE_COMMUNICATION);
    std::string first = r.first;
    size_t at = first.find('%');
    // With the folder /tmp/x, "%/none.pem" becomes "/tmp/x/none.pem". Messages that name no file
    // have no "%" and stay as they are.
    if (at != std::string::npos) first.replace(at, 1, g_dir);
    EXPECT_EQ(es_message(es, 0), first);
    EXPECT_EQ(es_count(es), r.count) << messages(es);
    es_free(es);
  }
}

TEST(SecureSocketSetUp, InitialiseCreatesTheMutexSpaceOnceAndFinaliseRemovesIt) {
  // Holds because the other tests here do not call initialise, and this one finalises at its end.
  ASSERT_EQ(rs_secure_socket_mutex_space(), nullptr);
  EXPECT_TRUE(rs_secure_socket_initialise());
  mutex_space_t *space = rs_secure_socket_mutex_space();
  ASSERT_NE(space, nullptr);
  EXPECT_STREQ(space->main_name, "secure socket main mutex");
  // Matches the uint32_t keys passed to the trylock calls below.
  EXPECT_EQ(space->key_size, 4u);
  EXPECT_EQ(space->kind, MUTEX_SPACE_PLAIN);
  {
    core_capture capture;
    // A second start is reported but still returns true, and the space already in use is kept.
    EXPECT_TRUE(rs_secure_socket_initialise());
    EXPECT_TRUE(capture.asserted("rs_secure_socket_initialise() called twice without finalising."));
    EXPECT_EQ(rs_secure_socket_mutex_space(), space);
  }
  // The locking callback holds lock number n on the space's key n.
  rs_secure_socket_locking(CRYPTO_LOCK, 7, __FILE__, __LINE__);
  uint32_t key = 7;
  // Starts as true, so the false after the first attempt is the result of the trylock.
  std::atomic<bool> taken{true};
  // Tried from another thread, since the lock has to keep others out; the join makes the result
  // ready to check.
  std::thread([&] { taken = mutex_space_trylock(space, MUTEX_SHARED_EXCLUSIVE, &key); }).join();
  EXPECT_FALSE(taken);
  rs_secure_socket_locking(CRYPTO_UNLOCK, 7, __FILE__, __LINE__);
  // The lock is free now. It is released by the thread that took it, and the thread clean-up runs
  // in the thread that is about to end.
  std::thread([&] {
    taken = mutex_space_trylock(space, MUTEX_SHARED_EXCLUSIVE, &key);
    if (taken) mutex_space_unlock(space, MUTEX_SHARED_EXCLUSIVE, &key);
    rs_secure_socket_thread_cleanup();
  }).join();
  EXPECT_TRUE(taken);
  EXPECT_NE(rs_secure_socket_thread_id(), 0u);
  rs_secure_socket_finalise();
  EXPECT_EQ(rs_secure_socket_mutex_space(), nullptr);
  // A new start after the end works, and credentials still load.
  EXPECT_TRUE(rs_secure_socket_initialise());
  security_credentials_t *c = credentials("server.pem");
  EXPECT_NE(c, nullptr);
  rs_secure_socket_context_destroy(c);
  rs_secure_socket_finalise();
}

}  // namespace
