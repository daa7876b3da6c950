// Authenticate over loopback with every security method: the link state
// each leaves, wrong passwords, unoffered and disallowed methods, a server
// that echoes or cannot prove, hostile server answers, the System method
// against an injected account whose hash comes from openssl passwd, forced
// coinciding and failing nonces, the client's read time-out; recorded
// exchanges recomputed by tools/vd-auth-replay (python3, openssl enc); the
// TLS method against openssl s_server and s_client, a revoked client too.
#include "vuridodid/lib/proto/bp_trans_authenticate.h"

#include <crypt.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/crypt/encrypt.h"
#include "lib_quillon_c/net/rs_secure_socket.h"
#include "lib_quillon_c/net/transact_send.h"
#include "lib_quillon_c/text/rope.h"
#include "lib_quillon_c/net/cs_test_util.h"
#include "support/needs.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/proto/bp_trans.h"
#include "vuridodid/lib/proto/bp_trans_ping.h"
#include "vuridodid/proto/proto_pair.h"
#include "vuridodid/support/bp_test_util.h"
#include "vuridodid/support/revoked_certs.h"

namespace {

// Initialised at namespace scope, so the library's start-up call has run before main hands control
// to the tests, which open connections and create credentials straight away.
const bool kStarted = bp_test_start_library();

// Builds the server's side of a password method. bp_security_verifier writes into r.verifier and
// returns the length, so the record carries the derived verifier and its size. Tests that use the
// System method set the account name on the record afterwards.
bp_security_record_t password_record(uint32_t method, const char *password) {
  bp_security_record_t r;
  r.method = method;
  r.verifier_length = bp_security_verifier(method, password, r.verifier);
  return r;
}

// Looks at the sending direction of one side only. The tests pair it with expect_link_works, whose
// Ping exercises both directions. The TLS method is checked with cs_is_secure instead.
bool enciphered(transact_t *tr) { return tr->send->encryption != nullptr; }

// The System account: one name and a crypt hash.
struct Account {
  // A hash of "*" makes check_account answer BP_ACCOUNT_NO_HASH instead of comparing a password.
  std::string name, hash;
};
// The context is the Account that the test put into bp_account_lookup_t. The name is compared
// first, so the no-hash and wrong-password answers are given only for the one known name.
int check_account(void *context, const char *account, const char *password) {
  const Account *a = static_cast<const Account *>(context);
  if (a->name != account) return BP_ACCOUNT_UNKNOWN;
  if (a->hash == "*") return BP_ACCOUNT_NO_HASH;
  // crypt_r keeps its working state in this local block, not in static storage, so the check can
  // run on the server's thread. The block must be zeroed before its first use.
  crypt_data data = {};
  // The stored hash doubles as the setting: crypt_r takes the scheme and salt from its front and
  // ignores the rest. The right password therefore reproduces the whole string, and a null result
  // counts as a wrong password.
  const char *h = crypt_r(password, a->hash.c_str(), &data);
  return h != nullptr && a->hash == h ? BP_ACCOUNT_OK : BP_ACCOUNT_WRONG;
}

// Gives a SHA-512 crypt hash ("$6$...") with a salt chosen by openssl. The password is placed
// between single quotes in a shell command, so it must not contain one. When the command can't be
// started or prints nothing the result is empty, which the caller catches by testing the prefix.
std::string openssl_passwd(const std::string &password) {
  std::string cmd = "openssl passwd -6 '" + password + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char line[512] = {};
  if (fgets(line, sizeof line, p) == nullptr) line[0] = 0;
  pclose(p);
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// What both halves returned. The client's error, null on success, belongs to the caller, who frees
// it with es_free. The tests expect 0 from a server that authenticated, 2 from one that refused
// and -1 when the connection went away; -2 is none of these, so an unset result can't pass for
// one.
struct Outcome {
  error_stack_t *client = nullptr;
  int server = -2;
};

// Runs one Authenticate with the server half started first through pair.serve and the client half
// on the calling thread, since each waits for the other's messages. The lambda holds references to
// the records and to the local lookup, so the join has to come before this function returns.
Outcome run(ProtoPair &pair, std::vector<bp_security_record_t> &records, bp_credential_t *cred,
            const bp_auth_client_options_t *options = nullptr, const Account *account = nullptr) {
  // The context field is a plain void pointer, hence the const_cast; check_account turns it back
  // into a const Account and only reads it.
  bp_account_lookup_t lookup = {check_account, const_cast<Account *>(account)};
  pair.serve([&](transact_t *tr) {
    if (account != nullptr)
      return bp_trans_authenticate_server_lookup(tr, nullptr, records.data(), records.size(), "vs", &lookup);
    return bp_trans_authenticate_server(tr, nullptr, records.data(), records.size(), "vs");
  });
  Outcome o;
  o.client = bp_trans_authenticate_client_options(pair.client, cred, options);
  o.server = pair.join();
  return o;
}

// After a good Authenticate the next transaction runs on the link it left.
void expect_link_works(ProtoPair &pair) {
  // Keys or cipher state that differed between the two sides after Authenticate would show here,
  // as an error from the client or a non-zero result from the join.
  pair.serve([](transact_t *tr) { return bp_trans_ping_server(tr, nullptr); });
  error_stack_t *e = bp_trans_ping_client(pair.client);
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_EQ(pair.join(), 0);
  es_free(e);
}

TEST(BpTransAuthenticate, PasswordMethodsAndTheirLinks) {
  struct Case {
    uint32_t method;
    bool enciphers;
  } cases[] = {{3, true}, {4, true}, {5, false}, {6, true}, {7, false}};
  // The wanted method sits second in the server's list: method 3 runs against {4, 3}, and method 6
  // against {3, 6}. A client that simply took the first record would end up with the wrong method.
  for (const Case &c : cases) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    // The default is another method; the client runs the one it names.
    std::vector<bp_security_record_t> records = {password_record(c.method == 3 ? 4 : 3, "secret"),
                                                 password_record(c.method, "secret")};
    bp_credential_t *cred = nullptr;
    ASSERT_EQ(bp_credential_create_password(c.method, "secret", &cred), nullptr);
    Outcome o = run(pair, records, cred);
    EXPECT_EQ(o.client, nullptr) << c.method << " " << proto_messages(o.client);
    EXPECT_EQ(o.server, 0) << c.method;
    EXPECT_EQ(enciphered(pair.client), c.enciphers) << c.method;
    EXPECT_EQ(enciphered(pair.server), c.enciphers) << c.method;
    expect_link_works(pair);
    bp_credential_destroy(cred);
    es_free(o.client);
  }
}

TEST(BpTransAuthenticate, Refusals) {
  // The rows follow one pattern: where both sides name the same method the password is at fault
  // and the code is 10027; where the methods differ the code is 10028, even if the passwords
  // agree, as in 6 against 7.
  struct Case {
    uint32_t server_method, client_method;
    const char *server_password, *client_password;
    int32_t code;
    // Null means that only the code is compared for that row.
    const char *first;  // first message of the client's error
  } cases[] = {
      {3, 3, "secret", "wrong", 10027, "Internal reference #63EB9FCF."},
      {4, 4, "secret", "wrong", 10027, "Internal reference #AD286E52."},
      {6, 7, "secret", "secret", 10028, nullptr},
      {3, 7, "secret", "secret", 10028, nullptr},
      {6, 6, "secret", "", 10027, "Internal reference #AFCF5D0."},
      {1, 1, "", "secret", 10027, "Internal reference #C802D089."},
      {7, 1, "secret", "", 10028, nullptr},
  };
  for (const Case &c : cases) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<bp_security_record_t> records = {password_record(c.server_method, c.server_password)};
    records[0].method = c.server_method;
    bp_credential_t *cred = nullptr;
    ASSERT_EQ(bp_credential_create_password(c.client_method, c.client_password, &cred), nullptr);
    Outcome o = run(pair, records, cred);
    // An assertion, not an expectation, because the lines below read the code and messages out of
    // this error.
    ASSERT_NE(o.client, nullptr) << c.server_method << "/" << c.client_method;
    EXPECT_EQ(es_get_code(o.client), c.code) << proto_messages(o.client);
    if (c.first != nullptr) {
      EXPECT_EQ(std::string(es_message(o.client, 0)), c.first);
    }
    EXPECT_EQ(o.server, 2);
    es_free(o.client);
    bp_credential_destroy(cred);
  }
}

TEST(BpTransAuthenticate, NoneLeavesTheLinkPlain) {
  ProtoPair pair;
  ASSERT_TRUE(pair.ok());
  std::vector<bp_security_record_t> records(1);
  records[0].method = BP_SECURITY_NONE;
  bp_credential_t *cred = nullptr;
  // The empty password matters: the Refusals test runs method 1 with "secret" on the client's side
  // and expects 10027.
  ASSERT_EQ(bp_credential_create_password(1, "", &cred), nullptr);
  Outcome o = run(pair, records, cred);
  EXPECT_EQ(o.client, nullptr) << proto_messages(o.client);
  EXPECT_EQ(o.server, 0);
  EXPECT_FALSE(enciphered(pair.client));
  expect_link_works(pair);
  bp_credential_destroy(cred);
}

TEST(BpTransAuthenticate, SystemOnlyWhenAllowed) {
  ORVIK_NEED_COMMAND("openssl version", "openssl");
  Account account = {"backup", openssl_passwd("pa55word")};
  // rfind with position 0 can match only at the start, so this is a prefix test. It also stops the
  // test when openssl_passwd came back empty.
  ASSERT_EQ(account.hash.rfind("$6$", 0), 0u) << account.hash;
  struct Case {
    const char *password;
    // Goes into the client's options. The second row has the right password and still expects
    // 10028, so the permission alone decides it.
    bool allow;
    int32_t code;  // 0: success
  } cases[] = {
      {"pa55word", true, 0},
      {"pa55word", false, 10028},
      {"wrong", true, 10027},
      {"", true, 10027},
  };
  for (const Case &c : cases) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<bp_security_record_t> records(1);
    records[0].method = BP_SECURITY_SYSTEM;
    records[0].account = "backup";
    bp_credential_t *cred = nullptr;
    ASSERT_EQ(bp_credential_create_password(2, "", &cred), nullptr);
    // The credential is created empty and the row's password is written in afterwards, so the
    // empty-password row takes the same path as the others.
    rope_set_str(cred->password, c.password);
    // The first field permits the System method; the second is the server name wanted for TLS,
    // which plays no part here.
    bp_auth_client_options_t options = {c.allow, nullptr};
    Outcome o = run(pair, records, cred, &options, &account);
    if (c.code == 0) {
      EXPECT_EQ(o.client, nullptr) << proto_messages(o.client);
      EXPECT_EQ(o.server, 0);
      EXPECT_TRUE(enciphered(pair.client));
      expect_link_works(pair);
    } else {
      ASSERT_NE(o.client, nullptr) << c.password;
      EXPECT_EQ(es_get_code(o.client), c.code) << proto_messages(o.client);
      EXPECT_EQ(o.server, 2);
    }
    es_free(o.client);
    bp_credential_destroy(cred);
  }
}

TEST(BpTransAuthenticate, SystemPasswordLengthLimit) {
  Account account = {"backup", "x"};
  std::string p127(127, 'p'), p128(128, 'p');
  // crypt returns a pointer into static storage, and the assignment copies the text out. The hash
  // fits the 127-character password only; the 128-character one needs none, because the client
  // stops before sending it.
  account.hash = crypt(p127.c_str(), "$6$saltsalt$");
  for (const std::string &password : {p127, p128}) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<bp_security_record_t> records(1);
    records[0].method = BP_SECURITY_SYSTEM;
    records[0].account = "backup";
    bp_credential_t *cred = nullptr;
    ASSERT_EQ(bp_credential_create_password(2, password.c_str(), &cred), nullptr);
    bp_auth_client_options_t options = {true, nullptr};
    // This case can't use run(): the client gives up while the server is still waiting for it, and
    // run() would join the server with the connection still open.
    if (password.size() == 128) {
      // The client stops before sending; the server sees the connection go.
      pair.serve([&](transact_t *tr) {
        // The lookup is a local of the lambda, so it lives exactly as long as the server call that
        // uses it.
        bp_account_lookup_t lookup = {check_account, &account};
        return bp_trans_authenticate_server_lookup(tr, nullptr, records.data(), 1, "vs", &lookup);
      });
      error_stack_t *e = bp_trans_authenticate_client_options(pair.client, cred, &options);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(std::string(es_message(e, 0)), "The password is too long.");
      es_free(e);
      // Closing the client's end is what releases the server. It then reports -1, a lost
      // connection, and not the 2 of a refusal.
      pair.close_client();
      EXPECT_EQ(pair.join(), -1);
    } else {
      Outcome o = run(pair, records, cred, &options, &account);
      EXPECT_EQ(o.client, nullptr) << proto_messages(o.client);
      es_free(o.client);
    }
    bp_credential_destroy(cred);
  }
}

TEST(BpTransAuthenticate, TlsMethodWithServerName) {
  ORVIK_NEED_COMMAND("openssl version", "openssl");
  cs_certs certs;
  ASSERT_TRUE(certs.ok());
  // The cast gives all three elements the type const char *, without which the braced list has no
  // common type. Null asks for no particular name and succeeds, "server" matches the certificate,
  // and "elsewhere" must fail with 10027.
  for (const char *name : {static_cast<const char *>(nullptr), "server", "elsewhere"}) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    std::vector<bp_security_record_t> records(1);
    records[0].method = BP_SECURITY_TLS;
    // Creates the server's context from CA, certificate and key, with no revocation list. The
    // record doesn't free it, so it is destroyed at the end of the round, after run() has joined
    // the server that uses it.
    ASSERT_EQ(rs_secure_socket_context_create(certs.ca.c_str(), certs.server_cert.c_str(),
                                              certs.server_key.c_str(), nullptr, &records[0].credentials),
              nullptr);
    bp_credential_t *cred = nullptr;
    // The credential's text is three file paths joined by colons: CA, certificate, key.
    std::string text = certs.ca + ":" + certs.client_cert + ":" + certs.client_key;
    error_stack_t *e = bp_credential_create_from_text("TLS-SHA256-AES256", text.c_str(), &cred);
    ASSERT_EQ(e, nullptr) << proto_messages(e);
    bp_auth_client_options_t options = {false, name};
    Outcome o = run(pair, records, cred, &options);
    if (name == nullptr || std::string(name) == "server") {
      EXPECT_EQ(o.client, nullptr) << proto_messages(o.client);
      EXPECT_EQ(o.server, 0);
      EXPECT_TRUE(cs_is_secure(pair.client_cs));
      expect_link_works(pair);
    } else {
      ASSERT_NE(o.client, nullptr);
      EXPECT_EQ(es_get_code(o.client), 10027);
    }
    es_free(o.client);
    bp_credential_destroy(cred);
    rs_secure_socket_context_destroy(records[0].credentials);
  }
}

// Nonce sources for the seam: the same bytes every time (so both halves'
// nonces coincide), or none at all on the threads told to fail.
bool same_bytes(void *buffer, uint64_t length) {
  // The fill doesn't depend on the length or on the calling side, so two nonces of equal size come
  // out equal whatever the method.
  memset(buffer, 0x5c, length);
  return true;
}
// The nonce source is shared by the whole process and takes no context argument. A flag per thread
// lets one source fail for the server's thread and work for the client's, or the reverse.
thread_local bool t_generator_broken = false;
bool broken_here(void *buffer, uint64_t length) {
  // On a thread marked broken this returns false without touching the buffer; elsewhere it passes
  // on the result of the real strict generator.
  return !t_generator_broken && encrypt_random_fill_strict(buffer, length);
}

// Puts the system's nonce source back whatever the test did.
struct NonceSource {
  // Installs the source for as long as the object lives. It has to outlive the join, or the server
  // could draw a nonce after the default source is back.
  explicit NonceSource(bp_nonce_source_t source) { bp_trans_authenticate_set_nonce_source(source); }
  ~NonceSource() { bp_trans_authenticate_set_nonce_source(nullptr); }
};

// Coinciding nonces refuse that connection; the server (this process) goes
// on and the next connection authenticates.
TEST(BpTransAuthenticate, CoincidingNoncesRefuseTheConnection) {
  struct Case {
    uint32_t method;
    // The nonce size as the log message prints it: 160 bits are 20 bytes for method 3, 224 bits
    // are 28 bytes for 4 and 5, and 256 bits are 32 bytes for 6 and 7.
    const char *bits;
  } cases[] = {{3, "160"}, {4, "224"}, {5, "224"}, {6, "256"}, {7, "256"}};
  for (const Case &c : cases) {
    std::vector<bp_security_record_t> records = {password_record(c.method, "secret")};
    bp_credential_t *cred = nullptr;
    ASSERT_EQ(bp_credential_create_password(c.method, "secret", &cred), nullptr);
    {
      // The inner block limits the forced source to the first connection. Declared before the
      // pair, it is destroyed after it, and the second connection below then draws ordinary
      // nonces.
      NonceSource forced(same_bytes);
      ProtoPair pair;
      ASSERT_TRUE(pair.ok());
      bp_captured_log log;
      pair.serve([&](transact_t *tr) {
        return bp_trans_authenticate_server(tr, log.log(), records.data(), 1, "vs");
      });
      error_stack_t *e = bp_trans_authenticate_client(pair.client, cred);
      // Joined before the log is read, so the server has finished writing to it.
      EXPECT_EQ(pair.join(), 2) << c.method;
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(es_get_code(e), 10027) << proto_messages(e);
      // The precise reason is looked for in the server's log; from the client only the general
      // refusal code 10027 is expected.
      EXPECT_TRUE(log.has(std::string("two ") + c.bits + "-bit random numbers generated by the client "
                          "and the server are identical"))
          << log.text();
      EXPECT_FALSE(enciphered(pair.server));
      es_free(e);
    }
    // Uses the same records and credential as the refused attempt, so a success here shows that
    // the refusal left no lasting mark on them.
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    Outcome o = run(pair, records, cred);
    EXPECT_EQ(o.client, nullptr) << proto_messages(o.client);
    EXPECT_EQ(o.server, 0);
    es_free(o.client);
    bp_credential_destroy(cred);
  }
}

// A generator that fails on either side fails Authenticate there, and the
// other side is refused; no seeded numbers stand in.
TEST(BpTransAuthenticate, FailingGeneratorFailsAuthenticate) {
  NonceSource seam(broken_here);
  Account account = {"backup", crypt("pa55word", "$6$saltsalt$")};
  for (uint32_t method : {2u, 3u, 6u}) {
    for (bool server_side : {false, true}) {
      ProtoPair pair;
      ASSERT_TRUE(pair.ok());
      // One record serves all three methods: 3 and 6 use the verifier made from the password,
      // while method 2 uses the account name and the lookup.
      std::vector<bp_security_record_t> records = {password_record(method, "pa55word")};
      records[0].method = method;
      records[0].account = "backup";
      bp_credential_t *cred = nullptr;
      ASSERT_EQ(bp_credential_create_password(method, "pa55word", &cred), nullptr);
      bp_account_lookup_t lookup = {check_account, &account};
      pair.serve([&](transact_t *tr) {
        // Set inside the lambda because the flag is per thread: here it changes the server's copy,
        // and the assignment after serve() changes the client's. With server_side true the
        // server's flag is true and the client's false.
        t_generator_broken = server_side;
        return bp_trans_authenticate_server_lookup(tr, nullptr, records.data(), 1, "vs", &lookup);
      });
      t_generator_broken = !server_side;
      bp_auth_client_options_t options = {true, nullptr};
      error_stack_t *e = bp_trans_authenticate_client_options(pair.client, cred, &options);
      // The test thread goes on to later rounds and tests, so its flag is cleared as soon as the
      // client's call returns.
      t_generator_broken = false;
      if (method == 2 && server_side) {
        // System's server sends its nonce first: the client waits for one
        // that never comes and fails on channel 2.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(es_get_code(e), 10021) << proto_messages(e);
      } else {
        ASSERT_NE(e, nullptr) << method << " " << server_side;
        // The generator's message is expected only where the failure happened on the client's own
        // side; otherwise any error will do.
        if (!server_side) {
          EXPECT_NE(proto_messages(e).find("random number generator failed"), std::string::npos)
              << proto_messages(e);
        }
      }
      EXPECT_EQ(pair.join(), 2) << method << " " << server_side;
      EXPECT_FALSE(enciphered(pair.client));
      es_free(e);
      bp_credential_destroy(cred);
    }
  }
}

// A scripted server that answers the password exchange as told.
enum Script { kEcho, kNoProof, kShortChan3, kGarbage2 };

// Plays the server's part of SHA256-AES256 by hand up to the point where the script departs from
// it. Returns 1 if the client ended with "Bye" on channel 3, 0 if it didn't or if the script
// stopped earlier, and 2 if the client's 64-byte block on channel 2 didn't arrive.
int scripted_server(transact_t *tr, Script script, const bp_security_record_t &record) {
  // Channel 5 carries the methods offered and channel 1 the default. With a single method on offer
  // the client's two answers hold nothing of interest, so both are read into the same buffer and
  // dropped.
  bp_trans_write_text(tr, 5, "SHA256-AES256");
  bp_trans_write_text(tr, 1, "SHA256-AES256");
  char text[256];
  bp_trans_read_text(tr, 1, text, sizeof text);
  bp_trans_read_text(tr, 5, text, sizeof text);
  uint8_t block[64];
  if (!bp_trans_read_exact(tr, 2, block, 64)) return 2;
  if (script == kGarbage2) {
    bp_trans_write_text(tr, 2, "Maybe");
    return 0;
  }
  bp_trans_write_text(tr, 2, "OK");
  if (script == kShortChan3) {
    // One byte short of the 64 that the other scripts send, with an otherwise regular end of
    // channel.
    tr_write_bytes_eoc(tr, 3, block, 63);
    return 0;
  }
  if (script == kNoProof) {
    // Flipping the same bits in each byte changes all of them (0x00 becomes 0x5A), so the answer
    // is neither an echo of the client's block nor a proof.
    for (auto &b : block) b ^= 0x5A;
  } else {
    // The client's own sealed X straight back.
    (void)record;
  }
  tr_write_bytes_eoc(tr, 3, block, 64);
  // Waits for the client's verdict on the answer just sent.
  bp_trans_read_text(tr, 3, text, sizeof text);
  return strcmp(text, "Bye") == 0 ? 1 : 0;
}

TEST(BpTransAuthenticate, ClientCatchesSpoofServers) {
  // The code is 10021 in all four rows, so the first message is what tells which check caught the
  // server. The last two rows expect 0 from the server because those scripts return before reading
  // a verdict.
  struct Case {
    Script script;
    int32_t code;
    const char *first;
    int server;  // 1 when the client said "Bye" on channel 3
  } cases[] = {
      {kEcho, 10021, "Internal reference #B2E77352.", 1},
      {kNoProof, 10021, "Internal reference #F7AD2B56.", 1},
      {kShortChan3, 10021, "Internal reference #B8C7A8AC.", 0},
      {kGarbage2, 10021, "Internal reference #D3F70C8E.", 0},
  };
  for (const Case &c : cases) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    bp_security_record_t record = password_record(6, "secret");
    pair.serve([&](transact_t *tr) { return scripted_server(tr, c.script, record); });
    bp_credential_t *cred = nullptr;
    ASSERT_EQ(bp_credential_create_password(6, "secret", &cred), nullptr);
    error_stack_t *e = bp_trans_authenticate_client(pair.client, cred);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(es_get_code(e), c.code);
    EXPECT_EQ(std::string(es_message(e, 0)), c.first) << proto_messages(e);
    EXPECT_EQ(pair.join(), c.server);
    es_free(e);
    bp_credential_destroy(cred);
  }
}

// A rogue client's answers never stop the server.
TEST(BpTransAuthenticate, RandomClientAnswers) {
  std::vector<bp_security_record_t> records = {password_record(3, "a"), password_record(6, "a")};
  records.push_back(bp_security_record_t{});
  records.back().method = BP_SECURITY_SYSTEM;
  records.back().account = "nobody-here";
  uint8_t noise[200];
  encrypt_random_fill(noise, sizeof noise);
  const char *names[] = {"SHA-DES", "SHA256-AES256", "System", "None", "", "TLS-SHA256-AES256"};
  const char *ch1[] = {"OK", "Bye", "ok", ""};
  // 24 rounds pair each of the 6 method names with each of the 4 channel 1 answers once: round 7,
  // for example, sends "SHA256-AES256" with "Bye".
  for (int round = 0; round < 24; ++round) {
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    pair.serve([&](transact_t *tr) {
      return bp_trans_authenticate_server(tr, nullptr, records.data(), records.size(), "vs");
    });
    // The server may refuse and hang up before all channels are written, so the result of this
    // call isn't looked at; the verdict comes from the server's return value.
    proto_catch([&] {
      transact_t *tr = pair.client;
      bp_trans_write_text(tr, 0, "Authenticate");
      bp_trans_write_text(tr, 5, names[round % 6]);
      bp_trans_write_text(tr, 1, ch1[(round / 6) % 4]);
      // The lengths vary with the round, including zero: channel 2 gets 0 to 64 bytes in steps of
      // 8. The offsets leave room in the 200-byte buffer; channel 3 reaches at most 7 + 115 = 122
      // in round 23.
      tr_write_bytes_eoc(tr, 2, noise, 8 * (round % 9));
      tr_write_bytes_eoc(tr, 3, noise + 7, round * 5 % 130);
      tr_write_bytes_eoc(tr, 4, noise + 3, round % 40);
      tr_send_eot(tr);
      return 0;
    });
    // Closed before the join, so a server still waiting for input sees the end of the stream and
    // returns.
    pair.close_client();
    int r = pair.join();
    // Zero would mean that noise had authenticated. Both a refusal (2) and a lost connection (-1)
    // are acceptable.
    EXPECT_TRUE(r == 2 || r == -1) << round << " " << r;
  }
}

// A server that agrees on TLS and then never handshakes: the client gives
// up after its connection's time-out instead of waiting for ever.
TEST(BpTransAuthenticate, StalledTlsHandshakeIsBounded) {
  ORVIK_NEED_COMMAND("openssl version", "openssl");
  cs_certs certs;
  ASSERT_TRUE(certs.ok());
  ProtoPair pair;
  ASSERT_TRUE(pair.ok());
  // Set before the exchange starts, because this is the limit that has to end the client's
  // handshake.
  cs_set_write_timeout(pair.client_cs, 500);
  pair.serve([&](transact_t *tr) {
    bp_trans_write_text(tr, 5, "TLS-SHA256-AES256");
    bp_trans_write_text(tr, 1, "TLS-SHA256-AES256");
    // The server finishes its plain half properly, taking the client's transmission and ending its
    // own, so the client has no reason to stop before the handshake.
    tr_receive_until_eot(tr);
    tr_discard_all(tr);
    tr_send_eot(tr);
    char byte;
    // Swallows the client's handshake bytes and keeps the socket open. If the server returned
    // instead, the client might see a closed connection and not a silent one.
    while (cs_read(pair.server_cs, &byte, 1) > 0) {
    }
    return 0;
  });
  bp_credential_t *cred = nullptr;
  std::string text = certs.ca + ":" + certs.client_cert + ":" + certs.client_key;
  ASSERT_EQ(bp_credential_create_from_text("TLS-SHA256-AES256", text.c_str(), &cred), nullptr);
  error_stack_t *e = bp_trans_authenticate_client(pair.client, cred);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(proto_messages(e).find("the handshake timed out"), std::string::npos) << proto_messages(e);
  es_free(e);
  // The server's read loop ends only when the client's end closes, so this must come before the
  // join.
  pair.close_client();
  pair.join();
  bp_credential_destroy(cred);
}

// A server that takes the request and then stops answering: the client's
// read time-out ends Authenticate (and the connection) instead of a wait
// for ever; no password material has gone out.
TEST(BpTransAuthenticate, ReadTimeOutEndsAMuteServer) {
  ProtoPair pair;
  ASSERT_TRUE(pair.ok());
  cs_set_read_timeout(pair.client_cs, 150);
  pair.serve([&](transact_t *tr) {
    char name[64];
    // Taking the transaction's name shows that the request arrived; from here on the server reads
    // and drops whatever comes, without a reply.
    bp_trans_read_text(tr, 0, name, sizeof name);
    char byte;
    while (cs_read(pair.server_cs, &byte, 1) > 0) {
    }
    return 0;
  });
  bp_credential_t *cred = nullptr;
  ASSERT_EQ(bp_credential_create_password(6, "secret", &cred), nullptr);
  error_stack_t *e = bp_trans_authenticate_client(pair.client, cred);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(proto_messages(e).find("(ms) reading from network socket"), std::string::npos)
      << proto_messages(e);
  es_free(e);
  // Ends the server's read loop; without it the join would wait for ever.
  pair.close_client();
  EXPECT_EQ(pair.join(), 0);
  bp_credential_destroy(cred);
}

// Output and exit status of a shell command.
int run_command(const std::string &command, std::string *output) {
  // Error output is merged into the text, so a script's complaints show up in a failed
  // expectation. The text is appended, so callers pass a fresh string for each command.
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output->append(buffer, n);
  // pclose gives a wait status, not an exit code. A command ended by a signal is reported as -1,
  // the same as one that could not be started.
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bytes of a real exchange between the two halves, recorded on the
// wire, recomputed by a script that shares no code with them (python3
// hashlib, openssl enc): channels 2 to 4 (System: 2 and 3) from the
// password, then the link key, under which the Ping that follows must
// decipher into parcels with good CRCs. A wrong password matches nothing.
TEST(BpTransAuthenticate, ReplayScriptRecomputesTheExchange) {
  ORVIK_NEED_COMMAND("openssl version", "openssl");
  ORVIK_NEED_COMMAND("python3 -c 'import hashlib, zlib'", "python3");
  const std::string script = ORVIK_SOURCE_DIR "/tools/vd-auth-replay/vd_auth_replay.py";
  Account account = {"backup", crypt("pa55word", "$6$saltsalt$")};
  struct Case {
    uint32_t method;
    const char *recomputed, *link;
  } cases[] = {
      {2, "channels 2-3: recomputed", "link: des-ede3-cbc enciphered"},
      {3, "channels 2-4: recomputed", "link: des-ede3-cbc enciphered"},
      {4, "channels 2-4: recomputed", "link: aes-128-cbc enciphered"},
      {5, "channels 2-4: recomputed", "link: clear"},
      {6, "channels 2-4: recomputed", "link: aes-256-cbc enciphered"},
      {7, "channels 2-4: recomputed", "link: clear"},
  };
  bp_scratch_dir dir;
  // Both files end in a newline that isn't part of the password given to the two halves, so the
  // script has to leave it out.
  bp_write_bytes(dir.file("password"), {'p', 'a', '5', '5', 'w', 'o', 'r', 'd', '\n'});
  bp_write_bytes(dir.file("wrong"), {'p', 'a', '5', '5', '\n'});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    // The second argument puts a recording relay between the two ends; its to_server and to_client
    // bytes are what the script gets.
    ProtoPair pair(nullptr, true);
    ASSERT_TRUE(pair.ok());
    std::vector<bp_security_record_t> records = {password_record(c.method, "pa55word")};
    records[0].method = c.method;
    records[0].account = "backup";
    bp_credential_t *cred = nullptr;
    ASSERT_EQ(bp_credential_create_password(c.method, "pa55word", &cred), nullptr);
    bp_auth_client_options_t options = {true, nullptr};
    Outcome o = run(pair, records, cred, &options, &account);
    ASSERT_EQ(o.client, nullptr) << proto_messages(o.client);
    ASSERT_EQ(o.server, 0);
    // The Ping has to be on the wire before the ends close: the script is expected to find its two
    // client parcels after Authenticate and decipher them with the recomputed key.
    expect_link_works(pair);
    // Both ends close first so that the relay runs out of input, and the relay is joined before
    // its buffers are read. Writing the files earlier could cut the recording short.
    pair.close_client();
    pair.close_server();
    pair.relay->join();
    bp_write_bytes(dir.file("c2s"), pair.relay->to_server);
    bp_write_bytes(dir.file("s2c"), pair.relay->to_client);
    std::string files = " " + dir.file("c2s") + " " + dir.file("s2c");
    std::string out;
    EXPECT_EQ(run_command("python3 " + script + " --password-file " + dir.file("password") + files, &out), 0)
        << out;
    EXPECT_NE(out.find(c.recomputed), std::string::npos) << out;
    EXPECT_NE(out.find(c.link), std::string::npos) << out;
    EXPECT_NE(out.find("client: 2 parcels after Authenticate, next transaction Ping"), std::string::npos) << out;
    if (c.method != 2 && c.method != 6) {
      bp_credential_destroy(cred);
      continue;  // one refusal each for System and the challenge: python is slow to start
    }
    // A separate string, so the "mismatch" found below can't come from the first run's output.
    std::string wrong;
    EXPECT_EQ(run_command("python3 " + script + " --password-file " + dir.file("wrong") + files, &wrong), 1)
        << wrong;
    EXPECT_NE(wrong.find("mismatch: "), std::string::npos) << wrong;
    bp_credential_destroy(cred);
  }
}

std::string file_text(const std::string &path) {
  std::vector<uint8_t> bytes = bp_read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}


// The plain phase of the TLS method on each side, up to the handshake.
void tls_plain_server(transact_t *tr) {
  // After the last step each side has ended its transmission and the socket carries raw TLS
  // records. A caller can then hand the descriptor to a relay without any leftover transaction
  // bytes in the way.
  bp_trans_write_text(tr, 5, "TLS-SHA256-AES256");
  bp_trans_write_text(tr, 1, "TLS-SHA256-AES256");
  tr_receive_until_eot(tr);
  tr_discard_all(tr);
  tr_send_eot(tr);
}
int tls_plain_client(transact_t *tr) {
  char text[256];
  bp_trans_write_text(tr, 0, "Authenticate");
  // The offer is read only to keep in step with the server; the texts are dropped and the TLS
  // method is named regardless.
  bp_trans_read_text(tr, 1, text, sizeof text);
  bp_trans_read_text(tr, 5, text, sizeof text);
  bp_trans_write_text(tr, 5, "TLS-SHA256-AES256");
  bp_trans_write_text(tr, 1, "OK");
  // The client ends its transmission before waiting for the server's end, mirroring
  // tls_plain_server, which receives first. If both waited first, neither would go on.
  tr_send_eot(tr);
  tr_receive_until_eot(tr);
  tr_discard_all(tr);
  return 0;
}

// The client half's TLS, relayed after the plain phase to openssl s_server,
// which asks nothing in particular: what it reports was the client's
// choice, and it verified the client's certificate (the client verified
// the server's, and its name).
TEST(BpTransAuthenticate, TlsClientAgainstOpensslServer) {
  ORVIK_NEED_COMMAND("openssl version", "openssl");
  cs_certs certs;
  ASSERT_TRUE(certs.ok());
  // Port 0 lets the system pick a port, which cs_listen writes back here.
  uint16_t port = 0;
  multi_link_socket_t *probe = cs_listen("127.0.0.1", &port);
  ASSERT_NE(probe, nullptr);
  rs_multilink_destroy(probe);  // a free port for s_server
  bp_scratch_dir scratch;  // the certificates' folder is shared and only read
  const std::string out = scratch.path() + "/s_server.txt";
  // exec leaves no shell in between, so pclose waits for the tool itself. -naccept 1 ends it after
  // one connection and timeout caps it at 20 seconds. -Verify 1 demands a client certificate, and
  // -verify_return_error makes a failed check end the handshake.
  std::string command = "cd '" + certs.dir + "' && exec timeout 20 openssl s_server -brief -naccept 1 "
                        "-accept 127.0.0.1:" + std::to_string(port) +
                        " -CAfile ca.pem -cert server.pem -key server.key -Verify 1 "
                        "-verify_return_error >" + out + " 2>&1";
  // Opened for writing so that s_server's standard input is a pipe held open until pclose; it
  // doesn't run into an end of input during the test.
  FILE *server = popen(command.c_str(), "w");
  ASSERT_NE(server, nullptr);
  client_server_t *to_openssl = nullptr;
  // Up to 200 attempts with 50 ms between them allow about 10 seconds for start-up. Each failed
  // attempt's error is freed before the next.
  for (int i = 0; i < 200 && to_openssl == nullptr; ++i) {  // until s_server listens
    error_stack_t *e = cs_connect("127.0.0.1", port, 5000, 0, nullptr, nullptr, nullptr, &to_openssl);
    if (e != nullptr) usleep(50000);
    es_free(e);
  }
  ASSERT_NE(to_openssl, nullptr);
  ProtoPair pair;
  ASSERT_TRUE(pair.ok());
  pair.serve([&](transact_t *tr) {
    tls_plain_server(tr);
    // From here the bytes pass unchanged between the client and s_server, so the client's TLS peer
    // is openssl and not this program's server half.
    proto_pump(proto_descriptor(pair.server_cs), proto_descriptor(to_openssl), nullptr, nullptr);
    return 0;
  });
  bp_credential_t *cred = nullptr;
  std::string text = certs.ca + ":" + certs.client_cert + ":" + certs.client_key;
  ASSERT_EQ(bp_credential_create_from_text("TLS-SHA256-AES256", text.c_str(), &cred), nullptr);
  bp_auth_client_options_t options = {false, "server"};
  error_stack_t *e = bp_trans_authenticate_client_options(pair.client, cred, &options);
  EXPECT_EQ(e, nullptr) << proto_messages(e);
  EXPECT_TRUE(cs_is_secure(pair.client_cs));
  es_free(e);
  // Closing the client ends the relay, which lets the server's lambda return 0.
  pair.close_client();
  EXPECT_EQ(pair.join(), 0);
  cs_close(to_openssl);
  // Waits for s_server to exit, so its report is complete before the file is read.
  pclose(server);
  std::string seen = file_text(out);
  for (const char *line : {"Protocol version: TLSv1.2\n", "Ciphersuite: AES256-SHA256\n",
                           "Peer certificate: CN = client\n", "Verification: OK\n"})
    EXPECT_NE(seen.find(line), std::string::npos) << line << " in\n" << seen;
  bp_credential_destroy(cred);
}

// The server half's TLS, relayed after the plain phase to openssl s_client
// (which offers TLS 1.3 and every cipher): the server settles TLS 1.2 with
// AES256-SHA256, and both certificates verify; a client certificate on
// the server's CRL is refused.
TEST(BpTransAuthenticate, TlsServerAgainstOpensslClient) {
  ORVIK_NEED_COMMAND("openssl version", "openssl");
  RevokedCerts certs;
  ASSERT_FALSE(certs.crl.empty());
  bp_security_record_t record;
  record.method = BP_SECURITY_TLS;
  // One context, with the revocation list, serves both rounds; it is destroyed only after the
  // loop.
  ASSERT_EQ(rs_secure_socket_context_create(certs.ca.c_str(), certs.server_cert.c_str(),
                                            certs.server_key.c_str(), certs.crl.c_str(), &record.credentials),
            nullptr);
  for (bool revoked : {false, true}) {
    SCOPED_TRACE(revoked ? "revoked" : "good");
    ProtoPair pair;
    ASSERT_TRUE(pair.ok());
    bp_captured_log log;
    pair.serve([&](transact_t *tr) { return bp_trans_authenticate_server(tr, log.log(), &record, 1, "vs"); });
    // The test thread plays the client's plain phase by hand while the real server half runs. When
    // it returns, the server is about to start its handshake on this connection.
    ASSERT_EQ(proto_catch([&] { return tls_plain_client(pair.client); }), 0);
    uint16_t port = 0;
    multi_link_socket_t *listener = cs_listen("127.0.0.1", &port);
    ASSERT_NE(listener, nullptr);
    bp_scratch_dir scratch;  // the certificates' folder is shared and only read
    const std::string out = scratch.path() + "/s_client.txt";
    // Only the client's certificate and key differ between the rounds; both are checked against
    // the same CA and list.
    std::string command = "cd '" + certs.dir + "' && exec timeout 20 openssl s_client -brief -connect 127.0.0.1:" +
                          std::to_string(port) + " -CAfile ca.pem -verify_return_error " +
                          (revoked ? "-cert revoked.pem -key revoked.key" : "-cert client.pem -key client.key") +
                          " >" + out + " 2>&1";
    FILE *client = popen(command.c_str(), "w");
    ASSERT_NE(client, nullptr);
    int listening = listener->socket->descriptor;
    // Bounds the wait for s_client to 20 seconds. If it doesn't connect, fd stays -1 and the test
    // fails without blocking in accept.
    struct pollfd f = {listening, POLLIN, 0};
    int fd = poll(&f, 1, 20000) == 1 ? accept(listening, nullptr, nullptr) : -1;
    rs_multilink_destroy(listener);
    ASSERT_GE(fd, 0);
    // The relay needs a thread of its own, because this one goes on to wait for the server, whose
    // handshake depends on the bytes being relayed.
    std::thread pump([&] { proto_pump(fd, proto_descriptor(pair.client_cs), nullptr, nullptr); });
    EXPECT_EQ(pair.join(), revoked ? 2 : 0) << log.text();
    if (!revoked) {
      EXPECT_TRUE(cs_is_secure(pair.server_cs));
    }
    // The order matters: closing the server's end lets the relay finish, the descriptor is closed
    // once the relay no longer uses it, and pclose then waits for s_client so that its report is
    // complete.
    pair.close_server();
    pump.join();
    close(fd);
    pclose(client);
    std::string seen = file_text(out);
    if (revoked) {
      // The reason for the refusal is taken from the server's log. s_client must not report a
      // verified connection, since the handshake was not completed.
      EXPECT_TRUE(log.has("certificate revoked")) << log.text();
      EXPECT_EQ(seen.find("Verification: OK"), std::string::npos) << seen;
    } else {
      for (const char *line : {"Protocol version: TLSv1.2\n", "Ciphersuite: AES256-SHA256\n",
                               "Peer certificate: CN = server\n", "Verification: OK\n"})
        EXPECT_NE(seen.find(line), std::string::npos) << line << " in\n" << seen;
    }
  }
  rs_secure_socket_context_destroy(record.credentials);
}

}  // namespace
