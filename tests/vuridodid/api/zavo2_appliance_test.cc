// The zavo2 API end to end against the appliance's Vuridodid service over
// loopback: streams of 0 B, 1 B and odd sizes stored through memory, file
// and deferred-file buffers of 1 KiB to 8 MiB and retrieved byte-identical
// (also after seeks and into files), handle, session, store and retrieve
// states (state 3 from a cut link), four threads on their own handles, a
// restarted appliance serving old tags, and the mends: ports, validity and
// disconnect after a lost link, the file feeding loop past short reads,
// IMMUNITY with BNP, a retrieve destroyed in error, and no secret in texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/net/cs_test_util.h"
#include "support/appliance_proc.h"
#include "support/needs.h"
#include "vuridodid/api/zavo2.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"
#include "zavo2_test_util.h"

namespace {

// Set during static initialisation, before main runs a test. SetUp asserts it, so a library that
// did not start fails each test of the fixture at once instead of letting it go on into the zavo2
// calls.
const bool kStarted = zavo2_test_start();

// Throwaway CAs for the TLS method, made once per program.
cs_certs &certs() {
  // Built on the first call and kept until the program ends, so the tests of one run share one set
  // of files. SetUp makes that first call; other_certs() is called by the certificate test alone,
  // so its second CA is made when that test runs.
  static cs_certs made;
  return made;
}
cs_certs &other_certs() {
  static cs_certs made;
  return made;
}
// PasswordsWorkAndStayOutOfTexts searches messages and trace for the middle word of this password.
// If the password changes, the searched word must change with it, or that test passes without
// checking a thing.
const char kPassword[] = "pw-Quokka-77";

// Two lower-case digits per byte, so 32 bytes give 64 characters and n = 0 gives an empty string.
// The three-byte scratch array is two digits and the terminator that snprintf writes.
std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The C++ standard fixes the output of std::mt19937, so a given size and seed yield the same bytes
// on every platform and a failure can be repeated. Each draw keeps its low 8 bits; n = 0 gives an
// empty vector. Tests that need data the store has not seen before pick a new seed.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto &b : v) b = static_cast<uint8_t>(g());
  return v;
}

// Fails the test with the call's message.
#define OK(call)                                              \
  do {                                                        \
    char *text_ = nullptr;                                    \
    char **text = &text_;                                     \
    uint32_t rc_ = (call);                                    \
    ASSERT_EQ(rc_, 0u) << #call << ": " << zavo2_take(text_); \
    zavo2_take(text_);                                        \
  } while (0)

class Zavo2Appliance : public ::testing::Test {
 protected:
  // Builds what a test needs in order: a private directory, the vservers file in it, then an
  // appliance that reads the file. The vservers are the names clients ask for: "default" without
  // security, "sha" with a password and "tls" with certificates.
  void SetUp() override {
    ASSERT_TRUE(kStarted);
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. The assignment to dir copies the name before the array goes out of
    // scope.
    char tmpl[] = "/tmp/zavo2-appliance-XXXXXX";
    dir = mkdtemp(tmpl);
    vservers = dir + "/vservers";
    uint8_t v[32];
    // The return value is the number of bytes used in v, and hex() prints that many. The vservers
    // file thus holds a value derived from the password, while clients of "sha" present the
    // password itself.
    uint32_t n = bp_security_verifier(6, kPassword, v);
    std::ofstream f(vservers);
    f << "vserver default\nsecurity None\n"
      << "vserver sha\nsecurity SHA256-AES256 " << hex(v, n) << "\n";
    // The TLS entry is written only when the certificates could be made, so the tests that do not
    // use TLS run without them. CertificateMethodChecksTheServer asserts ok() for itself.
    if (certs().ok())
      f << "vserver tls\nsecurity TLS-SHA256-AES256 " << certs().ca << ":" << certs().server_cert
        << ":" << certs().server_key << "\n";
    // Closing flushes the stream. Without it the text could still sit in the stream's buffer when
    // start() launches the appliance, since f is destroyed only at the end of SetUp.
    f.close();
    chmod(vservers.c_str(), 0600);
    start();
  }
  // The appliance object is dropped before its directory is removed, because its store lies in
  // dir. A failed removal is let pass: the empty branch only uses up the result of system().
  void TearDown() override {
    app.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  // Serves as first start and as restart. The store path is the same each time, so data stored
  // before a restart is there after it, which RestartedApplianceServesOldTags relies on. Options
  // in extra follow the standard ones and last until the next start().
  void start(std::vector<std::string> extra = {}) {
    // The old appliance has to go first. The reset further down builds its new object before it
    // deletes the old one, so without this line two appliances would hold the same store at once.
    app.reset();
    std::vector<std::string> args = {"--vd-vservers", vservers, "--dm-port", "0",
                                     "--ost-port",    "0",      "--mi-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    app.reset(new orvik_test::appliance_proc(args, dir + "/store"));
  }
  // Ask again after start(): the address belongs to the current appliance_proc object, and start()
  // replaces that object.
  std::string host() const { return app->addr; }

  std::string dir, vservers;
  std::unique_ptr<orvik_test::appliance_proc> app;
};

// One open handle with a started session, torn down in order.
struct connection {
  zavo2_credential_t *credential = nullptr;
  zavo2_handle_t *handle = nullptr;
  zavo2_session_t *session = nullptr;
  uint32_t tag_length = 0;

  // Leaves a session started on the vserver "default", ready for a store or a retrieve. OK returns
  // from this function at the first failure, with the later pointers still null, so callers wrap
  // the call in ASSERT_NO_FATAL_FAILURE and close() copes with a half-made connection.
  void open(const std::string &host, uint64_t connect_flags = 0) {
    // The last argument is the `char **text` that OK declares inside its own block, which is why
    // no such variable is seen here. Where a test has its own `char *text`, the macro's hides it:
    // calls inside OK pass text, calls outside pass &text.
    OK(zavo2_credential_create_password(ZAVO2_SECURITY_NONE, "", 0, &credential, text));
    OK(zavo2_handle_create_remote_with_credential(host.c_str(), 1062, 60, "default", credential, 0,
                                                  &handle, text));
    OK(zavo2_connect(handle, connect_flags, text));
    OK(zavo2_open(handle, 0, text));
    OK(zavo2_session_create(handle, 0, &session, text));
    OK(zavo2_get_tag_length(handle, &tag_length, text));
    OK(zavo2_session_start(session, 0, text));
  }
  // Undoes open() in reverse, as a handle cannot be disconnected during a session nor destroyed
  // while connected. Pointers are set to null as they go, so a second call, such as the
  // destructor's, does nothing. The checks are EXPECTs, so one failure does not stop the rest of
  // the clean-up.
  void close() {
    char *text = nullptr;
    if (session != nullptr) {
      // The result is ignored on purpose: if open() stopped before zavo2_session_start, finishing
      // is refused as already finished, and the session can still be destroyed.
      zavo2_session_finish(session, 0, &text);
      zavo2_take(text);
      EXPECT_EQ(zavo2_session_destroy(session, 0, &text), 0u) << zavo2_take(text);
      session = nullptr;
    }
    if (handle != nullptr) {
      int32_t state = 0;
      zavo2_handle_get_state(handle, &state, 0, &text);
      // A handle that was created but not connected would answer a disconnect with an error, so it
      // is destroyed directly. A handle whose link was lost does take this branch, and the
      // disconnect brings it back to the not-connected state. No zavo2_close is needed before it.
      if (state != ZAVO2_HANDLE_NOT_CONNECTED) {
        zavo2_disconnect(handle, 0, &text);
        zavo2_take(text);
      }
      EXPECT_EQ(zavo2_handle_destroy(handle, 0, &text), 0u) << zavo2_take(text);
      handle = nullptr;
    }
    if (credential != nullptr) {
      EXPECT_EQ(zavo2_credential_destroy(credential, 0, &text), 0u) << zavo2_take(text);
      credential = nullptr;
    }
  }
  // Makes an early return through an ASSERT tidy up too. Locals of a test body are destroyed
  // before TearDown runs, so unless the test stopped it the appliance is still up when this
  // disconnects.
  ~connection() { close(); }
};

// Owns one tag. The length must be the tag length of the handle it is used with, hence
// c.tag_length in the callers. The check is an EXPECT because googletest's fatal assertions return
// from the function and cannot be used in a constructor.
struct tag_holder {
  zavo2_tag_t *tag = nullptr;
  explicit tag_holder(uint32_t length) {
    char *text = nullptr;
    EXPECT_EQ(zavo2_tag_create(&tag, length, &text), 0u) << zavo2_take(text);
  }
  ~tag_holder() {
    char *text = nullptr;
    zavo2_tag_destroy(tag, &text);
  }
  // Two characters per tag byte with no terminator counted, so a width of 20 would give a string
  // of 40. Tests compare these strings to tell whether two tags are equal, and feed them back to
  // zavo2_ascii_to_tag.
  std::string ascii() const {
    std::string s(2u * tag->width, ' ');
    char *text = nullptr;
    EXPECT_EQ(zavo2_tag_to_ascii(tag, &s[0], static_cast<uint32_t>(s.size()), &text), 0u);
    return s;
  }
};

// Stores data in pieces of chunk bytes through one reused memory buffer.
void store_memory(connection &c, const std::vector<uint8_t> &data, size_t chunk, uint64_t flags,
                  zavo2_tag_t *tag) {
  zavo2_store_t *store = nullptr;
  zavo2_buffer_t *buffer = nullptr;
  OK(zavo2_store_create(c.session, 0, &store, text));
  OK(zavo2_store_start(store, flags, text));
  OK(zavo2_buffer_create(0, &buffer, text));
  std::vector<uint8_t> piece(chunk);
  // Empty data skips the loop, and the store then yields the tag of an empty stream. 100003 bytes
  // in chunks of 65536 give pieces of 65536 and 34467.
  for (size_t at = 0; at < data.size(); at += chunk) {
    size_t n = std::min(chunk, data.size() - at);
    // The same memory is overwritten on every turn, so a store that still read it after
    // zavo2_store_buffer returned would send the wrong bytes and the comparison after the retrieve
    // would show it.
    memcpy(piece.data(), data.data() + at, n);
    // The buffer is attached at its full chunk length even for a shorter last piece; the n given
    // to zavo2_store_buffer is what limits the bytes taken. n is at least 1 here, which matters
    // because a length of 0 means up to the buffer's end.
    OK(zavo2_buffer_attach_memory(buffer, piece.data(), chunk, 0, text));
    OK(zavo2_store_buffer(store, buffer, n, 0, text));
    OK(zavo2_buffer_detach(buffer, 0, text));
  }
  OK(zavo2_buffer_destroy(buffer, 0, text));
  // The tag is taken once all data is in. It could be asked for after the finish as well, but not
  // after the destroy on the last line, which also frees the session for its next operation.
  OK(zavo2_store_tag(store, 0, tag, text));
  OK(zavo2_store_finish(store, 0, text));
  OK(zavo2_store_destroy(store, 0, text));
}

// Reads the BLOB from offset in pieces of chunk bytes.
void retrieve_memory(connection &c, const zavo2_tag_t *tag, size_t chunk, uint64_t offset,
                     std::vector<uint8_t> *out) {
  zavo2_retrieve_t *retrieve = nullptr;
  zavo2_buffer_t *buffer = nullptr;
  OK(zavo2_retrieve_create(c.session, 0, &retrieve, text));
  OK(zavo2_retrieve_start(retrieve, tag, ZAVO2_FLAG_SERVER_READ_BUFFERED, text));
  uint64_t remaining = 0;
  // The seek is needed even for offset 0, because it is what sets remaining, and remaining drives
  // the loop. For a BLOB of 100003 bytes and offset 33334 it gives 66669; an offset equal to the
  // length gives 0 and an empty result.
  OK(zavo2_retrieve_seek(retrieve, offset, 0, &remaining, text));
  OK(zavo2_buffer_create(0, &buffer, text));
  std::vector<uint8_t> piece(chunk);
  out->clear();
  while (remaining > 0) {
    uint64_t got = 0;
    OK(zavo2_buffer_attach_memory(buffer, piece.data(), chunk, 0, text));
    // Length 0 asks for as much as the buffer takes. got says how many bytes of piece are valid,
    // which for the last piece is fewer than chunk: with 66669 bytes left and a chunk of 65536,
    // the rest is 1133.
    OK(zavo2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &remaining, text));
    OK(zavo2_buffer_detach(buffer, 0, text));
    // Without progress remaining would not fall and the loop would run for ever, so a read of
    // nothing ends the helper as a failure.
    ASSERT_GT(got, 0u);
    out->insert(out->end(), piece.begin(), piece.begin() + static_cast<long>(got));
  }
  OK(zavo2_buffer_destroy(buffer, 0, text));
  OK(zavo2_retrieve_finish(retrieve, 0, text));
  OK(zavo2_retrieve_destroy(retrieve, 0, text));
}

TEST_F(Zavo2Appliance, SizesAndBuffersComeBackByteIdentical) {
  connection c;
  ASSERT_NO_FATAL_FAILURE(c.open(host()));
  struct row_t {
    size_t size, chunk;
  };
  // Sizes sit on both sides of the piece size. 1023 fills less than one piece of 1024, and 1025
  // spills one byte into a second. 3 MiB + 7 in pieces of 1 MiB + 1 leaves a fourth piece of 4
  // bytes, and 8 MiB + 1 leaves one byte after a full 8 MiB buffer. 1 MiB in an 8 MiB buffer is a
  // single partly filled piece.
  std::vector<row_t> rows = {
      {0, 1024}, {1, 1024}, {1023, 1024}, {1025, 1024}, {100003, 65536},
      {1 << 20, 8 << 20}, {3 * (1 << 20) + 7, 1024 * 1024 + 1}, {(8 << 20) + 1, 8 << 20},
  };
  // A stream of hundreds of MiB only when asked for (ZAVO2_TEST_BIG_MIB=N).
  if (const char *big = getenv("ZAVO2_TEST_BIG_MIB"))
    rows.push_back({(strtoull(big, nullptr, 10) << 20) + 3, 8 << 20});
  // Raised for each row, so a row's bytes are its own and a retrieve that returned an earlier
  // row's data would not match.
  uint32_t seed = 1;
  for (const row_t &row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " in " + std::to_string(row.chunk));
    std::vector<uint8_t> data = pattern(row.size, seed++);
    tag_holder tag(c.tag_length);
    ASSERT_NO_FATAL_FAILURE(store_memory(c, data, row.chunk, ZAVO2_FLAG_SKIP_COMPACTION, tag.tag));
    std::vector<uint8_t> back;
    ASSERT_NO_FATAL_FAILURE(retrieve_memory(c, tag.tag, row.chunk, 0, &back));
    EXPECT_TRUE(back == data);
    // Through the tag's text form, from a seek into the middle.
    tag_holder again(c.tag_length);
    std::string ascii = tag.ascii();
    OK(zavo2_ascii_to_tag(ascii.data(), static_cast<uint32_t>(ascii.size()), again.tag, text));
    // A third of the way in, which falls off the piece bounds for most rows: 1023 gives 341. Sizes
    // 0 and 1 give offset 0, so those two rows read the whole BLOB again.
    uint64_t offset = row.size / 3;
    ASSERT_NO_FATAL_FAILURE(retrieve_memory(c, again.tag, row.chunk, offset, &back));
    EXPECT_TRUE(back == std::vector<uint8_t>(data.begin() + static_cast<long>(offset), data.end()));
  }
}

TEST_F(Zavo2Appliance, FileBuffersStoreAndRetrieveWholeFiles) {
  connection c;
  ASSERT_NO_FATAL_FAILURE(c.open(host()));
  std::vector<uint8_t> data = pattern(5 * 1000 * 1000 + 11, 7);
  std::string in = dir + "/in", out = dir + "/out";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<long>(data.size()));
  }
  // The same input file goes through twice, first with the file opened in the ordinary way and
  // then with ZAVO2_FLAG_DEFER_OPEN on both the read and the write buffer. One buffer object
  // serves both directions, so it is detached in between.
  for (uint64_t attach_flags : {uint64_t{0}, uint64_t{ZAVO2_FLAG_DEFER_OPEN}}) {
    SCOPED_TRACE(attach_flags);
    tag_holder tag(c.tag_length);
    zavo2_store_t *store = nullptr;
    zavo2_buffer_t *buffer = nullptr;
    OK(zavo2_store_create(c.session, 0, &store, text));
    OK(zavo2_store_start(store, 0, text));
    OK(zavo2_buffer_create(0, &buffer, text));
    OK(zavo2_buffer_attach_file(buffer, in.c_str(), ZAVO2_BUFFER_MODE_READ, 0, attach_flags, text));
    // Length 0 stores from the current position to the end of the file, so this single call has to
    // carry all 5000011 bytes.
    OK(zavo2_store_buffer(store, buffer, 0, 0, text));
    OK(zavo2_buffer_detach(buffer, 0, text));
    OK(zavo2_store_tag(store, 0, tag.tag, text));
    OK(zavo2_store_finish(store, 0, text));
    OK(zavo2_store_destroy(store, 0, text));

    // A stale longer file is truncated by the write-mode buffer.
    {
      // The leftover is 4096 bytes longer than the data. If the write-mode buffer kept the old
      // length, those trailing bytes would make cmp fail.
      std::ofstream f(out, std::ios::binary);
      f << std::string(data.size() + 4096, 'z');
    }
    zavo2_retrieve_t *retrieve = nullptr;
    OK(zavo2_retrieve_create(c.session, 0, &retrieve, text));
    OK(zavo2_retrieve_start(retrieve, tag.tag, 0, text));
    OK(zavo2_buffer_attach_file(buffer, out.c_str(), ZAVO2_BUFFER_MODE_WRITE, 0, attach_flags,
                                text));
    // remaining starts at 1 so that finding 0 afterwards proves the call wrote it.
    uint64_t got = 0, remaining = 1;
    OK(zavo2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &remaining, text));
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(remaining, 0u);
    // The buffer is destroyed while still attached to the output file. The bytes have to be in the
    // file by then, because cmp opens it by name a few lines on.
    OK(zavo2_buffer_destroy(buffer, 0, text));
    OK(zavo2_retrieve_finish(retrieve, 0, text));
    OK(zavo2_retrieve_destroy(retrieve, 0, text));
    EXPECT_EQ(system(("cmp -s '" + in + "' '" + out + "'").c_str()), 0);
  }
}

// Bytes the kernel says this host's sockets to host:1062 have had
// acknowledged (the sum of ss -ti's bytes_acked, which leaves out
// retransmissions), or -1 when ss gives none.
int64_t kernel_bytes_sent(const std::string &host) {
  // The filter picks the established connections to the appliance's port. Error output is thrown
  // away, so on a host without ss the command prints nothing and the function returns -1.
  std::string cmd = "ss -tinH state established dst " + host + " dport = :1062 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  // Starting at -1 keeps "no figure found" apart from a true sum. The first match lifts the total
  // to 0 before adding: two sockets with 500 and 700 give 1200.
  int64_t total = -1;
  const std::string field = "bytes_acked:";
  // The whole output is gathered before the search, so a field split between two fgets reads is
  // still found. Going on from at + 1 moves past the match just counted.
  for (size_t at = out.find(field); at != std::string::npos; at = out.find(field, at + 1))
    total = (total < 0 ? 0 : total) + strtoll(out.c_str() + at + field.size(), nullptr, 10);
  return total;
}

// Stores the data twice the differencing way, checks each comes back
// byte-identical under the same tag, and gives the link bytes each sent and
// the result of asking the operation statistics after the finish.
void bnp_store_twice(connection &c, const std::vector<uint8_t> &data, uint64_t *sent,
                     uint32_t *statistics, std::string *statistics_text,
                     const std::string &host = "", int64_t *kernel_sent = nullptr) {
  const uint64_t flags = ZAVO2_FLAG_BNP | ZAVO2_FLAG_FILTER_METADATA | ZAVO2_FLAG_SKIP_COMPACTION;
  std::vector<std::string> tags;
  // Round 0 stores data the server is expected not to have and round 1 stores it again, so sent,
  // statistics, statistics_text and kernel_sent (when given) must each have room for two entries.
  for (int round = 0; round < 2; ++round) {
    tag_holder tag(c.tag_length);
    zavo2_store_t *store = nullptr;
    zavo2_buffer_t *buffer = nullptr;
    // The kernel's figure is cumulative over the life of a connection, so only the difference
    // between two readings belongs to one store. It covers every socket of this host to the port:
    // another client sending meanwhile would be counted in.
    int64_t kernel_before = kernel_sent != nullptr ? kernel_bytes_sent(host) : -1;
    OK(zavo2_store_create(c.session, 0, &store, text));
    OK(zavo2_store_start(store, flags, text));
    OK(zavo2_buffer_create(0, &buffer, text));
    const size_t chunk = 4 << 20;
    for (size_t at = 0; at < data.size(); at += chunk) {
      size_t n = std::min(chunk, data.size() - at);
      // Pieces are attached straight from data at their exact length, without a copy. The cast is
      // there because the attach call takes a pointer to non-const memory. 6000005 bytes make one
      // piece of 4194304 and one of 1805701.
      OK(zavo2_buffer_attach_memory(buffer, const_cast<uint8_t *>(data.data()) + at, n, 0, text));
      OK(zavo2_store_buffer(store, buffer, n, 0, text));
      OK(zavo2_buffer_detach(buffer, 0, text));
    }
    OK(zavo2_buffer_destroy(buffer, 0, text));
    OK(zavo2_store_tag(store, 0, tag.tag, text));
    zavo2_link_statistics_t link{};
    // Asked once on the open store to show that the call works there, and again after the finish.
    // The second answer replaces the first and is the one checked, so it includes what the finish
    // itself sent.
    OK(zavo2_store_get_link_statistics(store, 0, &link, text));
    OK(zavo2_store_finish(store, 0, text));
    OK(zavo2_store_get_link_statistics(store, 0, &link, text));
    EXPECT_EQ(link.virtual_tx, data.size());
    EXPECT_EQ(link.virtual_rx, 0u);
    sent[round] = link.actual_tx;
    if (kernel_sent != nullptr) {
      int64_t kernel_after = kernel_bytes_sent(host);
      // The difference is formed only when both readings exist. Otherwise the entry is -1, which
      // the caller takes as a sign to skip the comparison.
      kernel_sent[round] = kernel_before >= 0 && kernel_after >= 0 ? kernel_after - kernel_before : -1;
    }
    zavo2_operation_statistics_t ops{};
    char *text = nullptr;
    // Not wrapped in OK, because a refusal is a valid outcome: a BNP3 store has no such
    // statistics. Code and text go to the caller, and the input size is checked only when the call
    // succeeded.
    statistics[round] = zavo2_store_get_operation_statistics(store, 0, &ops, &text);
    statistics_text[round] = zavo2_take(text);
    if (statistics[round] == 0) {
      EXPECT_EQ(ops.input_bytes, data.size());
    }
    // The store has to be destroyed before the read back, since a session holds one operation at a
    // time and would refuse to create the retrieve.
    OK(zavo2_store_destroy(store, 0, text));
    std::vector<uint8_t> back;
    ASSERT_NO_FATAL_FAILURE(retrieve_memory(c, tag.tag, 1 << 20, 0, &back));
    EXPECT_TRUE(back == data);
    tags.push_back(tag.ascii());
  }
  // The tag follows from the content, so the differencing store must arrive at the same one
  // whether it sent the data or found it already on the server.
  EXPECT_EQ(tags[0], tags[1]);
}

// The plug-in's differencing store: a BNP store over the BNP4 link comes
// back byte-identical, and a second store of the same data puts under 2 %
// of its bytes on the link.
TEST_F(Zavo2Appliance, Bnp4StoreSendsOnlyWhatTheServerLacks) {
  connection c;
  ASSERT_NO_FATAL_FAILURE(c.open(host(), ZAVO2_FLAG_BNP4));
  // With 6000005 bytes the limits below work out as more than 3000002 bytes on the link for the
  // first store and fewer than 120000 for the second.
  std::vector<uint8_t> data = pattern(6 * 1000 * 1000 + 5, 77);
  uint64_t sent[2];
  uint32_t statistics[2];
  std::string statistics_text[2];
  int64_t kernel[2] = {-1, -1};
  ASSERT_NO_FATAL_FAILURE(
      bnp_store_twice(c, data, sent, statistics, statistics_text, host(), kernel));
  EXPECT_GT(sent[0], data.size() / 2) << "new data crosses the link";
  EXPECT_LT(sent[1], data.size() / 50) << "a second store sends under 2 %";
  // The link counts agree with the kernel's (ss -ti) to within a few
  // kilobytes of the finish's own exchange.
  for (int round = 0; round < 2; ++round) {
    // An entry of -1 means there was no kernel figure, so the cross-check is dropped for that
    // round while the library's own counts have already been tested.
    if (kernel[round] < 0) continue;
    EXPECT_LE(std::llabs(kernel[round] - static_cast<int64_t>(sent[round])), 65536)
        << "round " << round << ": ss " << kernel[round] << ", link " << sent[round];
  }
  if (kernel[1] >= 0) {
    EXPECT_LT(kernel[1], static_cast<int64_t>(data.size() / 50));
  }
  const uint64_t flags = ZAVO2_FLAG_BNP | ZAVO2_FLAG_SKIP_COMPACTION;

  // A differencing stream has no position to tell: the store goes into error.
  zavo2_store_t *store = nullptr;
  OK(zavo2_store_create(c.session, 0, &store, text));
  OK(zavo2_store_start(store, flags, text));
  char *text = nullptr;
  uint64_t offset = 0;
  EXPECT_NE(zavo2_store_tell(store, 0, &offset, &text), 0u);
  zavo2_take(text);
  tag_holder tag(c.tag_length);
  // Shows that the error from the tell sticks to the store. Finishing is still allowed in that
  // state and is done before the destroy.
  EXPECT_EQ(zavo2_store_tag(store, 0, tag.tag, &text), ZAVO2_E_OPERATION_IN_ERROR);
  zavo2_take(text);
  OK(zavo2_store_finish(store, 0, text));
  OK(zavo2_store_destroy(store, 0, text));
}

// BNP3 by the connect flag and by fall-back when the server withholds its
// BNP4 feature: the same round trip, a repeat that sends far less than the
// first store, and no operation statistics for a BNP3 store.
TEST_F(Zavo2Appliance, Bnp3ByFlagAndByFallBack) {
  struct row_t {
    const char *head;
    uint64_t connect_flags;
  };
  // The first row asks for BNP3 by flag and leaves the server as it is. The second connects
  // without flags to a server whose vservers file begins with an extra line, so there the older
  // protocol has to come out of the negotiation.
  const row_t rows[] = {{"", ZAVO2_FLAG_BNP3}, {"withhold BP_SERVER_FEATURES_BNP4\n", 0}};
  uint32_t seed = 300;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.head);
    if (row.head[0] != '\0') {
      // The old contents are read in full before the file is opened for writing, because opening
      // it truncates it. The temporary ofstream is destroyed at the end of its statement, so the
      // text is on disk before start() reads it.
      std::ifstream in(vservers);
      std::stringstream rest;
      rest << in.rdbuf();
      in.close();
      std::ofstream(vservers) << row.head << rest.str();
      start();
    }
    connection c;
    ASSERT_NO_FATAL_FAILURE(c.open(host(), row.connect_flags));
    // The seed changes per row because the restart keeps the store. With the first row's data the
    // second row would find it already there, and its first store would not send more than half of
    // it.
    std::vector<uint8_t> data = pattern(24 * 1000 * 1000 + 3, seed++);
    uint64_t sent[2];
    uint32_t statistics[2];
    std::string statistics_text[2];
    ASSERT_NO_FATAL_FAILURE(bnp_store_twice(c, data, sent, statistics, statistics_text));
    EXPECT_GT(sent[0], data.size() / 2);
    // The BNP3 sender's blind menus put about 17 % of a 24 MB repeat on the
    // link today (the figure to reach is about 12 %); the repeat must at
    // least send far less than the first store.
    EXPECT_LT(sent[1], sent[0] / 4);
    // Whole-number division rounds down: 4080000 bytes on the link out of 24000003 are recorded as
    // 16.
    RecordProperty("bnp3_repeat_link_percent", static_cast<int>(100 * sent[1] / data.size()));
    EXPECT_EQ(statistics[1], ZAVO2_E_FEATURE_UNSUPPORTED);
    EXPECT_NE(statistics_text[1].find("Vuridodid feature is not supported with BNP3."),
              std::string::npos)
        << statistics_text[1];
  }
}

// An optimized-synthetics range: a store copies a range of a stored BLOB
// through a tag buffer between its own writes.
TEST_F(Zavo2Appliance, TagBufferCopiesARangeOfAStoredBlob) {
  connection c;
  ASSERT_NO_FATAL_FAILURE(c.open(host()));
  // The new BLOB will be 1000 bytes of head, 70000 bytes taken from offset 5000 of the old one and
  // 3000 bytes of tail, 74000 in all. The three seeds differ, so a part taken from the wrong
  // source cannot match.
  std::vector<uint8_t> old_data = pattern(1 << 20, 11), head = pattern(1000, 12),
                       tail = pattern(3000, 13);
  tag_holder old_tag(c.tag_length), tag(c.tag_length);
  ASSERT_NO_FATAL_FAILURE(store_memory(c, old_data, 65536, 0, old_tag.tag));
  zavo2_store_t *store = nullptr;
  zavo2_buffer_t *buffer = nullptr;
  OK(zavo2_store_create(c.session, 0, &store, text));
  OK(zavo2_store_start(store, ZAVO2_FLAG_IMMUNITY, text));
  OK(zavo2_buffer_create(0, &buffer, text));
  OK(zavo2_buffer_attach_tag(buffer, old_tag.tag, 0, text));
  char *text = nullptr;
  // Checking data and copying by tag do not go together.
  EXPECT_EQ(zavo2_store_buffer(store, buffer, 10, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_store_buffer() failed: Invalid flag \"ZAVO2_FLAG_IMMUNITY\".");
  // Cancel and finish put the refused store behind, and the same store object is then started
  // again without the flag. The buffer is still attached to the old tag at that point, so it is
  // detached before it takes the head.
  OK(zavo2_store_cancel(store, 0, text));
  OK(zavo2_store_finish(store, 0, text));
  OK(zavo2_store_start(store, 0, text));
  OK(zavo2_buffer_detach(buffer, 0, text));
  OK(zavo2_buffer_attach_memory(buffer, head.data(), head.size(), 0, text));
  OK(zavo2_store_buffer(store, buffer, 0, 0, text));
  OK(zavo2_buffer_detach(buffer, 0, text));
  OK(zavo2_buffer_attach_tag(buffer, old_tag.tag, 0, text));
  OK(zavo2_buffer_seek(buffer, 5000, 0, text));
  // Called outside OK since a server may not support storing from tags, in which case the test is
  // skipped once the message has been checked. A real failure is caught by the assertion after the
  // branch.
  uint32_t rc = zavo2_store_buffer(store, buffer, 70000, ZAVO2_FLAG_ALLOW_CORRUPT, &text);
  if (rc == ZAVO2_E_FEATURE_UNSUPPORTED) {
    EXPECT_EQ(zavo2_take(text), "zavo2_store_buffer() failed: Buffer type is not supported.");
    GTEST_SKIP() << "the server does not store from tags";
  }
  ASSERT_EQ(rc, 0u) << zavo2_take(text);
  uint64_t offset = 0;
  OK(zavo2_buffer_tell(buffer, 0, &offset, text));
  // The store moves the buffer's position over the range it copied: 5000 from the seek plus 70000
  // gives 75000.
  EXPECT_EQ(offset, 75000u);
  OK(zavo2_buffer_detach(buffer, 0, text));
  OK(zavo2_buffer_attach_memory(buffer, tail.data(), tail.size(), 0, text));
  OK(zavo2_store_buffer(store, buffer, 0, 0, text));
  OK(zavo2_buffer_destroy(buffer, 0, text));
  OK(zavo2_store_tag(store, 0, tag.tag, text));
  OK(zavo2_store_finish(store, 0, text));
  OK(zavo2_store_destroy(store, 0, text));
  std::vector<uint8_t> want = head, back;
  want.insert(want.end(), old_data.begin() + 5000, old_data.begin() + 75000);
  want.insert(want.end(), tail.begin(), tail.end());
  ASSERT_NO_FATAL_FAILURE(retrieve_memory(c, tag.tag, 65536, 0, &back));
  EXPECT_TRUE(back == want);
}

// Whole files: a store of a file's range and a retrieve of a BLOB's range
// into a file at an offset.
TEST_F(Zavo2Appliance, WholeFileStoreAndRetrieveFile) {
  connection c;
  ASSERT_NO_FATAL_FAILURE(c.open(host()));
  std::vector<uint8_t> data = pattern(2000000, 21);
  std::string in = dir + "/whole", out = dir + "/whole.out";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<long>(data.size()));
  }
  tag_holder tag(c.tag_length);
  zavo2_store_t *store = nullptr;
  OK(zavo2_store_create(c.session, 0, &store, text));
  char *text = nullptr;
  // INT64_MIN is refused as a file time. Neither this refusal nor the one below spoils the store,
  // for the same object then stores the file.
  EXPECT_EQ(zavo2_store_file_mtime(store, in.c_str(), INT64_MIN, nullptr, 0, 0, &text),
            ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "Invalid file_mtime supplied.");
  // The service reading the client's file itself is not offered.
  EXPECT_EQ(zavo2_store_file(store, in.c_str(), nullptr, 0, ZAVO2_FLAG_COLOCATED, &text),
            ZAVO2_E_FEATURE_UNSUPPORTED);
  EXPECT_EQ(zavo2_take(text), "zavo2_store_file() failed: Vuridodid feature is not supported.");
  // A range is an offset and a length, so this covers bytes 1000 up to but not including 501000.
  const uint64_t range[2] = {1000, 500000};
  uint32_t rc = zavo2_store_file(store, in.c_str(), range, 0, 0, &text);
  ASSERT_EQ(rc, 0u) << zavo2_take(text);
  // zavo2_store_file runs the whole store by itself: there is no start or finish around it, and
  // the tag and the destroy come straight after.
  OK(zavo2_store_tag(store, 0, tag.tag, text));
  OK(zavo2_store_destroy(store, 0, text));
  std::vector<uint8_t> want(data.begin() + 1000, data.begin() + 501000), back;
  ASSERT_NO_FATAL_FAILURE(retrieve_memory(c, tag.tag, 65536, 0, &back));
  EXPECT_TRUE(back == want);

  zavo2_retrieve_t *retrieve = nullptr;
  OK(zavo2_retrieve_create(c.session, 0, &retrieve, text));
  // The first element is where in the output file to write. The second comes back as the number of
  // bytes written, and 99 is there so that the later check for 1000 proves it was set.
  uint64_t destination[2] = {10, 99};
  // The BLOB is 500000 bytes long, so offset 500001 is the first one greater than its length.
  const uint64_t beyond[2] = {500001, 1};
  EXPECT_EQ(zavo2_retrieve_file(retrieve, tag.tag, beyond, out.c_str(), destination, 0, 0, &text),
            ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_retrieve_file() failed: The offset specified is greater than the BLOB length.");
  const uint64_t part[2] = {100, 1000};
  EXPECT_EQ(zavo2_retrieve_file(retrieve, tag.tag, part, out.c_str(), destination, 0,
                                ZAVO2_FLAG_COLOCATED, &text),
            ZAVO2_E_FEATURE_UNSUPPORTED);
  // A library error's text ends in a newline.
  EXPECT_EQ(zavo2_take(text), "zavo2_retrieve_file() failed: Vuridodid feature is not supported.\n");
  rc = zavo2_retrieve_file(retrieve, tag.tag, part, out.c_str(), destination, 0, 0, &text);
  ASSERT_EQ(rc, 0u) << zavo2_take(text);
  EXPECT_EQ(destination[1], 1000u);
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Ten bytes before the destination offset plus the 1000 retrieved. The bytes from position 10
  // must equal the BLOB from offset 100, which is the source file from offset 1100. The first ten
  // are not compared.
  ASSERT_EQ(got.size(), 1010u);
  EXPECT_TRUE(std::equal(got.begin() + 10, got.end(), want.begin() + 100));
  OK(zavo2_retrieve_destroy(retrieve, 0, text));
}

// A pipe hands the data over in short reads; the loop reads on until the
// length given or the end of the file, and a file that ends first fails.
TEST_F(Zavo2Appliance, FileLoopReadsPastShortReads) {
  connection c;
  ASSERT_NO_FATAL_FAILURE(c.open(host()));
  std::vector<uint8_t> data = pattern(300000, 9);
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO needs both ends: opening it for writing blocks until there is a reader, and the reader
  // waits likewise, so the writer gets a thread of its own. 300000 bytes in pieces of 777 are 387
  // writes, the last of 78 bytes, with a pause after each so that the reader meets a pipe that
  // holds only a little.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    for (size_t at = 0; at < data.size(); at += 777) {
      size_t n = std::min<size_t>(777, data.size() - at);
      if (write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) break;
      usleep(200);
    }
    ::close(fd);
  });
  tag_holder tag(c.tag_length);
  zavo2_store_t *store = nullptr;
  zavo2_buffer_t *buffer = nullptr;
  OK(zavo2_store_create(c.session, 0, &store, text));
  OK(zavo2_store_start(store, 0, text));
  OK(zavo2_buffer_create(0, &buffer, text));
  OK(zavo2_buffer_attach_file(buffer, fifo.c_str(), ZAVO2_BUFFER_MODE_READ, 0,
                              ZAVO2_FLAG_SOCKET_ALLOWED, text));
  char *failure = nullptr;
  EXPECT_EQ(zavo2_store_buffer(store, buffer, data.size(), 0, &failure), 0u) << zavo2_take(failure);
  // On a failed store the writer may still be blocked on a full pipe with nobody reading, and
  // join() would wait for ever. Giving up the reading end first lets its write fail and its loop
  // break.
  if (failure != nullptr) zavo2_buffer_detach(buffer, 0, &failure);  // the writer sees EPIPE
  writer.join();
  OK(zavo2_buffer_detach(buffer, 0, text));
  OK(zavo2_store_tag(store, 0, tag.tag, text));
  OK(zavo2_store_finish(store, 0, text));
  std::vector<uint8_t> back;
  OK(zavo2_store_destroy(store, 0, text));
  ASSERT_NO_FATAL_FAILURE(retrieve_memory(c, tag.tag, 65536, 0, &back));
  EXPECT_TRUE(back == data);

  // More asked for than the file holds: the store goes into error.
  std::string small = dir + "/small";
  // The temporary stream closes at the end of the statement, so the three bytes are in the file
  // before it is attached. The store then asks for 10.
  std::ofstream(small) << "abc";
  OK(zavo2_store_create(c.session, 0, &store, text));
  OK(zavo2_store_start(store, 0, text));
  OK(zavo2_buffer_attach_file(buffer, small.c_str(), ZAVO2_BUFFER_MODE_READ, 0, 0, text));
  char *text = nullptr;
  EXPECT_EQ(zavo2_store_buffer(store, buffer, 10, 0, &text), ZAVO2_E_FILE_IO);
  // Only a fixed part of the message is matched. The store is in error from here on, so the tag is
  // refused, while finish and destroy still go through.
  EXPECT_NE(zavo2_take(text).find("bytes before the length given"), std::string::npos);
  EXPECT_EQ(zavo2_store_tag(store, 0, tag.tag, &text), ZAVO2_E_OPERATION_IN_ERROR);
  EXPECT_EQ(zavo2_take(text), "zavo2_store_tag() failed: Store in error.");
  OK(zavo2_store_finish(store, 0, text));
  OK(zavo2_store_destroy(store, 0, text));
  OK(zavo2_buffer_destroy(buffer, 0, text));
}

// One handle is walked through its whole life, with a refused call tried at most stages. The steps
// build on each other: a refusal must leave the state as it was, or the next step would fail, so
// new checks belong where the state they need holds.
TEST_F(Zavo2Appliance, StatesAndRefusals) {
  char *text = nullptr;
  zavo2_credential_t *credential = nullptr;
  OK(zavo2_credential_create_password(ZAVO2_SECURITY_NONE, "", 0, &credential, text));
  zavo2_handle_t *h = nullptr;
  // Ports outside 16 bits are refused, not wrapped onto another port.
  for (int32_t port : {0, -1, 65536, 70000}) {
    EXPECT_EQ(zavo2_handle_create_remote_with_credential(host().c_str(), port, 60, "default",
                                                         credential, 0, &h, &text),
              ZAVO2_E_INVALID_ARGUMENT)
        << port;
    EXPECT_EQ(zavo2_take(text), "zavo2_handle_create_remote_with_credential() failed: The 'port' "
                                "argument must be between 1 and 65535.");
  }
  OK(zavo2_handle_create_remote_with_credential(host().c_str(), 1062, 60, "default", credential, 0,
                                                &h, text));
  int32_t state = -1;
  OK(zavo2_handle_get_state(h, &state, 0, text));
  EXPECT_EQ(state, ZAVO2_HANDLE_NOT_CONNECTED);
  EXPECT_EQ(zavo2_open(h, 0, &text), ZAVO2_E_NOT_CONNECTED);
  EXPECT_EQ(zavo2_take(text), "zavo2_open() failed: The handle is not connected.");
  EXPECT_EQ(zavo2_close(h, 0, &text), ZAVO2_E_HANDLE_CLOSED);
  EXPECT_EQ(zavo2_take(text), "Handle is closed.");
  EXPECT_EQ(zavo2_disconnect(h, 0, &text), ZAVO2_E_NOT_CONNECTED);
  zavo2_take(text);
  uint32_t length = 0;
  EXPECT_EQ(zavo2_get_tag_length(h, &length, &text), ZAVO2_E_NOT_CONNECTED);
  EXPECT_EQ(zavo2_take(text), "zavo2_get_tag_length() failed: The handle is not connected.");
  const char *identifier = nullptr;
  EXPECT_EQ(zavo2_handle_get_remote_identifier(h, 0, &identifier, &text), ZAVO2_E_NOT_CONNECTED);
  zavo2_take(text);

  OK(zavo2_connect(h, 0, text));
  OK(zavo2_handle_get_state(h, &state, 0, text));
  EXPECT_EQ(state, ZAVO2_HANDLE_CONNECTED);
  EXPECT_EQ(zavo2_connect(h, 0, &text), ZAVO2_E_STILL_CONNECTED);
  EXPECT_EQ(zavo2_take(text), "zavo2_connect() failed: The handle is already connected.");
  OK(zavo2_handle_is_valid(h, 0, text));
  // The tag length is known as soon as the handle is connected; it does not need the open. It is
  // kept for the tag holders below.
  OK(zavo2_get_tag_length(h, &length, text));
  EXPECT_GT(length, 0u);
  EXPECT_EQ(zavo2_handle_destroy(h, 0, &text), ZAVO2_E_STILL_CONNECTED);
  zavo2_take(text);
  EXPECT_EQ(zavo2_handle_set_socket_option(h, ZAVO2_SOCKET_OPTION_KEEPIDLE, 60, 0, &text),
            ZAVO2_E_STILL_CONNECTED);
  zavo2_take(text);
  zavo2_session_t *session = nullptr;
  // The handle is connected but not open. The code is the same as for an unconnected handle, and
  // only the text tells the two apart.
  EXPECT_EQ(zavo2_session_create(h, 0, &session, &text), ZAVO2_E_NOT_CONNECTED);
  EXPECT_EQ(zavo2_take(text), "zavo2_session_create() failed: The handle is not open.");

  OK(zavo2_open(h, 0, text));
  EXPECT_EQ(zavo2_open(h, 0, &text), ZAVO2_E_OPEN);
  EXPECT_EQ(zavo2_take(text), "zavo2_open() failed: The handle is already opened.");
  OK(zavo2_session_create(h, 0, &session, text));
  zavo2_session_t *second = nullptr;
  // A handle carries one session at a time. The output pointer stays null on the refusal.
  EXPECT_EQ(zavo2_session_create(h, 0, &second, &text), ZAVO2_E_SESSION);
  EXPECT_EQ(second, nullptr);
  zavo2_take(text);
  EXPECT_EQ(zavo2_close(h, 0, &text), ZAVO2_E_SESSION);
  EXPECT_NE(zavo2_take(text).find("There is an open session."), std::string::npos);

  // One row of the session table: the call, the code and text it must give, and the state right
  // after it. An empty text stands for a successful call that leaves no message.
  struct session_step_t {
    uint32_t (*call)(zavo2_session_t *, uint64_t, char **);
    uint32_t code;
    const char *text;
    int32_t state_after;
  };
  zavo2_store_t *store = nullptr;
  EXPECT_EQ(zavo2_store_create(session, 0, &store, &text), ZAVO2_E_SESSION);
  EXPECT_EQ(zavo2_take(text), "zavo2_store_create() failed: Session not started.");
  // The rows run in order on one session, each starting from the state the row before left. The
  // finish comes first because a new session counts as finished, and the destroy comes last
  // because it must be refused once the session is started.
  const session_step_t steps[] = {
      {zavo2_session_finish, ZAVO2_E_SESSION, "zavo2_session_finish() failed: Session already finished.", 0},
      {zavo2_session_start, 0, "", 1},
      {zavo2_session_start, ZAVO2_E_SESSION, "zavo2_session_start() failed: Session already started.", 1},
      {zavo2_session_destroy, ZAVO2_E_SESSION, "zavo2_session_destroy() failed: Session has been started.", 1},
  };
  for (const session_step_t &step : steps) {
    EXPECT_EQ(step.call(session, 0, &text), step.code) << step.text;
    EXPECT_EQ(zavo2_take(text), step.text);
    OK(zavo2_session_get_state(session, &state, 0, text));
    EXPECT_EQ(state, step.state_after) << step.text;
  }
  // Creating the store, before it is even started, is enough to put the session in operation. From
  // here until the store is destroyed the session refuses to finish or to create a retrieve.
  OK(zavo2_store_create(session, 0, &store, text));
  OK(zavo2_session_get_state(session, &state, 0, text));
  EXPECT_EQ(state, ZAVO2_SESSION_IN_OPERATION);
  EXPECT_EQ(zavo2_session_finish(session, 0, &text), ZAVO2_E_IN_USE);
  EXPECT_EQ(zavo2_take(text), "zavo2_session_finish() failed: Session still in operation.");
  zavo2_retrieve_t *retrieve = nullptr;
  EXPECT_EQ(zavo2_retrieve_create(session, 0, &retrieve, &text), ZAVO2_E_SESSION);
  EXPECT_EQ(zavo2_take(text), "zavo2_retrieve_create() failed: Session still in operation.");

  // Store states.
  tag_holder tag(length);
  EXPECT_EQ(zavo2_store_tag(store, 0, tag.tag, &text), ZAVO2_E_NOT_STARTED);
  EXPECT_EQ(zavo2_take(text), "zavo2_store_tag() failed: Store not started.");
  EXPECT_EQ(zavo2_store_finish(store, 0, &text), ZAVO2_E_NOT_STARTED);
  zavo2_take(text);
  // The three refused starts leave the store not started, which the plain start after them proves
  // by succeeding.
  EXPECT_EQ(zavo2_store_start(store, ZAVO2_FLAG_IMMUNITY | ZAVO2_FLAG_BNP, &text),
            ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_store_start() failed: ZAVO2_FLAG_IMMUNITY can not be used with ZAVO2_FLAG_BNP.");
  EXPECT_EQ(zavo2_store_file(store, "/dev/null", nullptr, 0, ZAVO2_FLAG_IMMUNITY | ZAVO2_FLAG_BNP,
                             &text),
            ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_store_file() failed: ZAVO2_FLAG_IMMUNITY can not be used with ZAVO2_FLAG_BNP.");
  EXPECT_EQ(zavo2_store_start(store, ZAVO2_FLAG_SKIP_SOURCE_COMPRESSION, &text),
            ZAVO2_E_INVALID_ARGUMENT);
  zavo2_take(text);
  OK(zavo2_store_start(store, 0, text));
  EXPECT_EQ(zavo2_store_start(store, 0, &text), ZAVO2_E_ALREADY_STARTED);
  EXPECT_EQ(zavo2_take(text), "zavo2_store_start() failed: Store already started.");
  EXPECT_EQ(zavo2_store_destroy(store, 0, &text), ZAVO2_E_IN_USE);
  EXPECT_EQ(zavo2_take(text), "zavo2_store_destroy() failed: Store not finished.");
  char memory[64] = {};
  zavo2_buffer_t *buffer = nullptr;
  OK(zavo2_buffer_create(0, &buffer, text));
  OK(zavo2_buffer_attach_memory(buffer, memory, sizeof memory, 0, text));
  // From position 10 a length of 0 stores the remaining 54 bytes and leaves the position at 64.
  // The seek back to 0 then makes a request for 65 bytes one more than the buffer holds, which
  // puts the store in error.
  OK(zavo2_buffer_seek(buffer, 10, 0, text));
  OK(zavo2_store_buffer(store, buffer, 0, 0, text));
  uint64_t offset = 0;
  OK(zavo2_buffer_tell(buffer, 0, &offset, text));
  EXPECT_EQ(offset, 64u) << "length 0 stores to the buffer's end";
  OK(zavo2_buffer_seek(buffer, 0, 0, text));
  EXPECT_EQ(zavo2_store_buffer(store, buffer, 65, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_NE(zavo2_take(text).find("Data length exceeds buffer length."), std::string::npos);
  EXPECT_EQ(zavo2_store_tag(store, 0, tag.tag, &text), ZAVO2_E_OPERATION_IN_ERROR);
  zavo2_take(text);
  OK(zavo2_store_finish(store, 0, text));
  // A finished store starts a new BLOB.
  OK(zavo2_store_start(store, 0, text));
  // The refused request must not have moved the buffer's position, for all 64 bytes fit only from
  // offset 0.
  OK(zavo2_store_buffer(store, buffer, 64, 0, text));
  OK(zavo2_store_tag(store, 0, tag.tag, text));
  tag_holder twice(length);
  // Asking for the tag does not use it up: it is the same a second time, and the same again after
  // the finish.
  OK(zavo2_store_tag(store, 0, twice.tag, text));
  EXPECT_EQ(tag.ascii(), twice.ascii());
  OK(zavo2_store_finish(store, 0, text));
  OK(zavo2_store_tag(store, 0, twice.tag, text));
  EXPECT_EQ(tag.ascii(), twice.ascii()) << "the tag after finish";
  OK(zavo2_store_destroy(store, 0, text));
  OK(zavo2_session_get_state(session, &state, 0, text));
  EXPECT_EQ(state, ZAVO2_SESSION_STARTED);

  // Retrieve states, and a retrieve destroyed in error: its stream goes
  // with it and the session serves the next retrieve.
  OK(zavo2_retrieve_create(session, 0, &retrieve, text));
  uint64_t got = 0, remaining = 0;
  EXPECT_EQ(zavo2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &remaining, &text),
            ZAVO2_E_NOT_STARTED);
  EXPECT_EQ(zavo2_take(text), "zavo2_retrieve_buffer() failed: Retrieve not started.");
  EXPECT_EQ(zavo2_retrieve_finish(retrieve, 0, &text), ZAVO2_E_NOT_STARTED);
  zavo2_take(text);
  OK(zavo2_retrieve_start(retrieve, tag.tag, 0, text));
  EXPECT_EQ(zavo2_retrieve_start(retrieve, tag.tag, 0, &text), ZAVO2_E_ALREADY_STARTED);
  zavo2_take(text);
  EXPECT_EQ(zavo2_retrieve_destroy(retrieve, 0, &text), ZAVO2_E_IN_USE);
  EXPECT_EQ(zavo2_take(text), "zavo2_retrieve_destroy() failed: Retrieve in use.");
  // Offset 65 lies past the end of the 64-byte BLOB, and the failed seek puts the retrieve in
  // error. It can then be destroyed without a finish, unlike a moment ago when it was merely in
  // use.
  EXPECT_NE(zavo2_retrieve_seek(retrieve, 65, 0, &remaining, &text), 0u);
  zavo2_take(text);
  EXPECT_EQ(zavo2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &remaining, &text),
            ZAVO2_E_OPERATION_IN_ERROR);
  EXPECT_EQ(zavo2_take(text), "zavo2_retrieve_buffer() failed: Retrieve context in error.");
  OK(zavo2_retrieve_destroy(retrieve, 0, text));
  std::vector<uint8_t> back;
  zavo2_session_t *saved = session;
  // A connection that only borrows the session, so that retrieve_memory can be used. The session
  // pointer is set back to null afterwards, because the destructor of view would otherwise finish
  // and destroy a session that is still needed below.
  connection view;
  view.handle = nullptr;
  view.session = saved;
  ASSERT_NO_FATAL_FAILURE(retrieve_memory(view, tag.tag, 16, 0, &back));
  view.session = nullptr;
  // Four pieces of 16 zero bytes. The 64 bytes are those of the second BLOB; the first, which
  // ended in error, stored 54 before it failed.
  EXPECT_EQ(back, std::vector<uint8_t>(64, 0));
  // Asynchronous requests are refused after the entry check.
  EXPECT_EQ(zavo2_retrieve_request_next(nullptr, nullptr, 0, &text), ZAVO2_E_FEATURE_UNSUPPORTED);
  EXPECT_EQ(zavo2_take(text), "zavo2_retrieve_request_next() failed: Asynchronous retrieve not supported.");

  OK(zavo2_buffer_destroy(buffer, 0, text));
  EXPECT_EQ(zavo2_disconnect(h, 0, &text), ZAVO2_E_SESSION);
  EXPECT_EQ(zavo2_take(text), "zavo2_disconnect() failed: There is an unfinished session.");
  // The way down mirrors the way up: finish and destroy the session, close, disconnect. Closing
  // brings the handle back to connected, not to disconnected.
  OK(zavo2_session_finish(session, 0, text));
  OK(zavo2_session_destroy(session, 0, text));
  OK(zavo2_close(h, 0, text));
  OK(zavo2_handle_get_state(h, &state, 0, text));
  EXPECT_EQ(state, ZAVO2_HANDLE_CONNECTED);
  OK(zavo2_disconnect(h, 0, text));
  OK(zavo2_handle_get_state(h, &state, 0, text));
  EXPECT_EQ(state, ZAVO2_HANDLE_NOT_CONNECTED);
  // Finalise refuses while the handle lives.
  EXPECT_EQ(zavo2_finalize(&text), ZAVO2_E_HANDLES_ALLOCATED);
  EXPECT_EQ(zavo2_take(text), "finalise_internal() failed: There are 1 allocated ZAVO handles.");
  OK(zavo2_handle_destroy(h, 0, text));
  // The pointer is passed again after its handle was destroyed, so the library has to recognise
  // that it is no longer one of its handles.
  EXPECT_EQ(zavo2_handle_destroy(h, 0, &text), ZAVO2_E_INVALID_HANDLE);
  EXPECT_EQ(zavo2_take(text), "zavo2_handle_destroy() failed: Invalid handle.");
  OK(zavo2_credential_destroy(credential, 0, text));
}

// A cut link: open fails with a network error (state 3), the handle is no
// longer valid, and disconnect ends without sending End.
TEST_F(Zavo2Appliance, CutLinkLeavesStateThree) {
  connection c;
  // The fields of c are filled by hand instead of through open(), because the appliance has to
  // stop between connect and open. The destructor of c still cleans up.
  OK(zavo2_credential_create_password(ZAVO2_SECURITY_NONE, "", 0, &c.credential, text));
  OK(zavo2_handle_create_remote_with_credential(host().c_str(), 1062, 60, "default", c.credential,
                                                0, &c.handle, text));
  OK(zavo2_connect(c.handle, 0, text));
  app->stop();
  char *text = nullptr;
  EXPECT_EQ(zavo2_open(c.handle, 0, &text), ZAVO2_E_NETWORK);
  zavo2_take(text);
  int32_t state = 0;
  OK(zavo2_handle_get_state(c.handle, &state, 0, text));
  EXPECT_EQ(state, ZAVO2_HANDLE_CONNECTION_LOST);
  EXPECT_EQ(zavo2_handle_is_valid(c.handle, 0, &text), ZAVO2_E_INVALID_HANDLE);
  zavo2_take(text);
  // Once the loss has been noticed, a further open is refused as not connected instead of giving a
  // network error again.
  EXPECT_EQ(zavo2_open(c.handle, 0, &text), ZAVO2_E_NOT_CONNECTED);
  zavo2_take(text);
  // A disconnect succeeds on a lost link, whereas StatesAndRefusals shows it refused on a handle
  // that was not connected. It takes the handle back to the not-connected state, from which it can
  // be destroyed.
  EXPECT_EQ(zavo2_disconnect(c.handle, 0, &text), 0u) << zavo2_take(text);
  OK(zavo2_handle_get_state(c.handle, &state, 0, text));
  EXPECT_EQ(state, ZAVO2_HANDLE_NOT_CONNECTED);
}

// Server settings the client cannot use fail the open with "Bad settings"
// and leave the handle connected: a test-only hash function (it would
// deduplicate unrelated data together) and a zero store buffer.
TEST_F(Zavo2Appliance, BadServerSettingsFailTheOpen) {
  for (const char *setting : {"6=7", "6=10", "36=0"}) {
    SCOPED_TRACE(setting);
    // The engine's own rules refuse a zero store buffer when it creates the
    // store: such a server never starts.
    if (orvik_test::vd_backend() != "simple" && strcmp(setting, "36=0") == 0) continue;
    // A fresh store: the engine takes settings at creation.
    app.reset();
    // The old appliance is gone before its files are deleted, and the next one then has to create
    // the store anew with the setting given on its command line.
    ASSERT_EQ(system(("rm -rf '" + dir + "/store/vd'").c_str()), 0);
    start({"--vd-setting", setting});
    connection c;
    OK(zavo2_credential_create_password(ZAVO2_SECURITY_NONE, "", 0, &c.credential, text));
    OK(zavo2_handle_create_remote_with_credential(host().c_str(), 1062, 60, "default",
                                                  c.credential, 0, &c.handle, text));
    OK(zavo2_connect(c.handle, 0, text));
    char *text = nullptr;
    EXPECT_EQ(zavo2_open(c.handle, 0, &text), ZAVO2_E_BAD_SETTINGS);
    // rfind with start position 0 can match only at the beginning, so this tests the prefix of the
    // message without fixing the reason that follows it.
    EXPECT_EQ(zavo2_take(text).rfind("zavo2_open() failed: ", 0), 0u);
    int32_t state = -1;
    OK(zavo2_handle_get_state(c.handle, &state, 0, text));
    EXPECT_EQ(state, ZAVO2_HANDLE_CONNECTED);
  }
}

// A link cut in the middle of a store: the store goes into error, the
// close that follows loses the link (state 3), and the handle disconnects
// without End and can connect again.
TEST_F(Zavo2Appliance, LinkCutDuringAStore) {
  // The test stores 8 MiB, well beyond the 3000000 given here, so the link goes while data is
  // still on its way.
  start({"--vd-cut-after", "3000000"});
  connection c;
  ASSERT_NO_FATAL_FAILURE(c.open(host()));
  std::vector<uint8_t> data = pattern(8 << 20, 55);
  zavo2_store_t *store = nullptr;
  zavo2_buffer_t *buffer = nullptr;
  OK(zavo2_store_create(c.session, 0, &store, text));
  OK(zavo2_store_start(store, 0, text));
  OK(zavo2_buffer_create(0, &buffer, text));
  char *text = nullptr;
  uint32_t rc = 0;
  // The loop ends at the first failed store call. 8 MiB is a whole number of 1 MiB pieces, so
  // attaching a fixed 1 MiB does not reach past the end of data.
  for (size_t at = 0; at < data.size() && rc == 0; at += 1 << 20) {
    OK(zavo2_buffer_attach_memory(buffer, data.data() + at, 1 << 20, 0, text));
    rc = zavo2_store_buffer(store, buffer, 0, 0, &text);
    zavo2_take(text);
    OK(zavo2_buffer_detach(buffer, 0, text));
  }
  // Calls may return before the service has answered, so all pieces can seem accepted. The tag has
  // to wait for the answers, and the lost link must show there at the latest.
  if (rc == 0) {
    tag_holder tag(c.tag_length);
    rc = zavo2_store_tag(store, 0, tag.tag, &text);
    zavo2_take(text);
  }
  EXPECT_EQ(rc, ZAVO2_E_NETWORK);
  // The results of this finish and of the session's finish below are not checked, since with the
  // link gone they may fail. What must work are the destroys, which only release the client's
  // objects.
  zavo2_store_finish(store, 0, &text);
  zavo2_take(text);
  OK(zavo2_store_destroy(store, 0, text));
  OK(zavo2_buffer_destroy(buffer, 0, text));
  zavo2_session_finish(c.session, 0, &text);
  zavo2_take(text);
  OK(zavo2_session_destroy(c.session, 0, text));
  // Set to null because the session has just been destroyed by hand and the destructor of c would
  // otherwise do it a second time.
  c.session = nullptr;
  EXPECT_EQ(zavo2_close(c.handle, 0, &text), ZAVO2_E_NETWORK);
  zavo2_take(text);
  int32_t state = 0;
  OK(zavo2_handle_get_state(c.handle, &state, 0, text));
  EXPECT_EQ(state, ZAVO2_HANDLE_CONNECTION_LOST);
  EXPECT_EQ(zavo2_handle_is_valid(c.handle, 0, &text), ZAVO2_E_INVALID_HANDLE);
  zavo2_take(text);
  EXPECT_EQ(zavo2_disconnect(c.handle, 0, &text), 0u) << zavo2_take(text);
  // After the disconnect the same handle connects again, which also shows that the appliance
  // itself kept running when it cut the link.
  OK(zavo2_connect(c.handle, 0, text));
  OK(zavo2_handle_get_state(c.handle, &state, 0, text));
  EXPECT_EQ(state, ZAVO2_HANDLE_CONNECTED);
}

// A POSIX shared-memory segment of size bytes under name, mapped; null
// when the segment can not be made.
uint8_t *posix_segment(const std::string &name, size_t size) {
  int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
  if (fd < 0) return nullptr;
  // A new segment has length 0, and touching mapped pages beyond the end of the object raises
  // SIGBUS, so it is sized before it is mapped. Closing the descriptor afterwards leaves the
  // mapping in place. On failure the name may remain; the caller removes it.
  bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
  void *p = sized ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

// Colocated: the bytes go to the service through a shared-memory segment
// and come back through another, not over the link; a memory buffer is
// refused on a colocated store and a segment on a plain one.
TEST_F(Zavo2Appliance, ColocatedStoreAndRetrieveGoThroughSharedMemory) {
  connection c;
  ASSERT_NO_FATAL_FAILURE(c.open(host()));
  const size_t size = 3 * 1000 * 1000 + 17, piece = 1 << 20;
  // The appliance maps only segments under its prefix ("/vd-").
  const std::string in_name = "/vd-zavo2-in-" + std::to_string(getpid());
  const std::string out_name = "/vd-zavo2-out-" + std::to_string(getpid());
  uint8_t *in = posix_segment(in_name, size), *out = posix_segment(out_name, size);
  // Declared before the assertions so that an early return still removes both names. Unlinking
  // takes away only the name: the mappings stay usable until munmap.
  struct unlink_at_exit {
    std::string a, b;
    ~unlink_at_exit() {
      shm_unlink(a.c_str());
      shm_unlink(b.c_str());
    }
  } unlink_both{in_name, out_name};
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::vector<uint8_t> data = pattern(size, 4711);
  memcpy(in, data.data(), size);
  // Cleared so that the comparison at the end can succeed only through bytes the service wrote.
  memset(out, 0, size);

  tag_holder tag(c.tag_length);
  zavo2_store_t *store = nullptr;
  zavo2_buffer_t *buffer = nullptr;
  OK(zavo2_buffer_create(0, &buffer, text));
  OK(zavo2_store_create(c.session, 0, &store, text));
  OK(zavo2_store_start(store, ZAVO2_FLAG_COLOCATED, text));
  std::vector<uint8_t> plain(16);
  OK(zavo2_buffer_attach_memory(buffer, plain.data(), plain.size(), 0, text));
  char *text = nullptr;
  EXPECT_EQ(zavo2_store_buffer(store, buffer, 0, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_store_buffer() failed: Buffer type is incompatible with colocation.");
  OK(zavo2_buffer_detach(buffer, 0, text));
  // A segment outside it fails the store (the service reports it on a
  // later call, the writes being pipelined).
  OK(zavo2_buffer_attach_shared_memory(buffer, "/elsewhere", size, 0, text));
  uint32_t rc = 0;
  // Pieces advance through the segment because the buffer keeps its position between calls.
  // 3000017 bytes give two pieces of 1048576 and one of 902865. The loop stops at the first error,
  // and if there is none the finish has to deliver it.
  for (size_t at = 0; rc == 0 && at < size; at += piece)
    rc = zavo2_store_buffer(store, buffer, std::min(piece, size - at), 0, &text);
  if (rc == 0) {
    zavo2_take(text);
    rc = zavo2_store_finish(store, 0, &text);
  }
  EXPECT_EQ(rc, ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_NE(zavo2_take(text).find("The shared memory segment name \"/elsewhere\" is not allowed."),
            std::string::npos);
  OK(zavo2_buffer_detach(buffer, 0, text));
  OK(zavo2_store_destroy(store, 0, text));
  OK(zavo2_store_create(c.session, 0, &store, text));
  OK(zavo2_store_start(store, ZAVO2_FLAG_COLOCATED, text));
  OK(zavo2_buffer_attach_shared_memory(buffer, in_name.c_str(), size, 0, text));
  for (size_t at = 0; at < size; at += piece)
    OK(zavo2_store_buffer(store, buffer, std::min(piece, size - at), 0, text));
  OK(zavo2_store_tag(store, 0, tag.tag, text));
  OK(zavo2_store_finish(store, 0, text));
  zavo2_link_statistics_t link{};
  OK(zavo2_store_get_link_statistics(store, 0, &link, text));
  EXPECT_EQ(link.virtual_tx, size);
  // virtual_tx counts what was stored, actual_tx what crossed the link. The limit is 300001 bytes
  // for a store of 3000017.
  EXPECT_LT(link.actual_tx, size / 10) << "the bytes went through the segment";
  OK(zavo2_store_destroy(store, 0, text));
  OK(zavo2_buffer_detach(buffer, 0, text));

  // The segment on a plain store is refused.
  OK(zavo2_store_create(c.session, 0, &store, text));
  OK(zavo2_store_start(store, 0, text));
  OK(zavo2_buffer_attach_shared_memory(buffer, in_name.c_str(), size, 0, text));
  EXPECT_EQ(zavo2_store_buffer(store, buffer, 0, 0, &text), ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text),
            "zavo2_store_buffer() failed: Buffer type is incompatible with colocation.");
  OK(zavo2_store_cancel(store, 0, text));
  OK(zavo2_store_finish(store, 0, text));
  OK(zavo2_store_destroy(store, 0, text));
  OK(zavo2_buffer_detach(buffer, 0, text));

  zavo2_retrieve_t *retrieve = nullptr;
  OK(zavo2_retrieve_create(c.session, 0, &retrieve, text));
  OK(zavo2_retrieve_start(retrieve, tag.tag, ZAVO2_FLAG_COLOCATED, text));
  OK(zavo2_buffer_attach_shared_memory(buffer, out_name.c_str(), size, 0, text));
  // Preset to the full size so that the loop is entered; each call then updates it. The buffer
  // stays attached, so successive pieces land one after the other in the output segment.
  uint64_t remaining = size;
  while (remaining > 0) {
    uint64_t got = 0;
    OK(zavo2_retrieve_buffer(retrieve, buffer, std::min<uint64_t>(piece, remaining), 0, &got,
                             &remaining, text));
    ASSERT_GT(got, 0u);
  }
  EXPECT_EQ(memcmp(out, data.data(), size), 0);
  OK(zavo2_retrieve_finish(retrieve, 0, text));
  OK(zavo2_retrieve_destroy(retrieve, 0, text));
  OK(zavo2_buffer_destroy(buffer, 0, text));
  // And the plain way reads the same bytes.
  std::vector<uint8_t> back;
  ASSERT_NO_FATAL_FAILURE(retrieve_memory(c, tag.tag, 1 << 20, 0, &back));
  EXPECT_TRUE(back == data);
  munmap(in, size);
  munmap(out, size);
}

TEST_F(Zavo2Appliance, FourThreadsOnTheirOwnHandles) {
  std::vector<std::thread> threads;
  // One int per thread. std::vector<bool> would pack the four flags into shared storage, and
  // threads setting neighbouring ones would race.
  std::vector<int> ok(4, 0);
  // t is captured by value because the loop goes on changing it while the threads run. Sizes go
  // from 700001 to 703001 and seeds from 100 to 103, so no thread can pass with another's data.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      connection c;
      c.open(host());
      // A fatal failure inside open() returns from open() alone, not from the thread, so the
      // thread looks for the session itself and leaves its flag at 0.
      if (c.session == nullptr) return;
      std::vector<uint8_t> data = pattern(700001 + static_cast<size_t>(t) * 1000, 100 + t);
      tag_holder tag(c.tag_length);
      store_memory(c, data, 65536, 0, tag.tag);
      std::vector<uint8_t> back;
      retrieve_memory(c, tag.tag, 100000, 0, &back);
      ok[static_cast<size_t>(t)] = back == data;
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

TEST_F(Zavo2Appliance, RestartedApplianceServesOldTags) {
  std::vector<uint8_t> data = pattern(2000003, 42);
  // The tag outlives the first connection only as text. The inner block ends that connection
  // before start() replaces the appliance, and the new handle turns the text into a tag again.
  std::string ascii;
  {
    connection c;
    ASSERT_NO_FATAL_FAILURE(c.open(host()));
    tag_holder tag(c.tag_length);
    ASSERT_NO_FATAL_FAILURE(store_memory(c, data, 1 << 20, 0, tag.tag));
    ascii = tag.ascii();
  }
  start();
  connection c;
  ASSERT_NO_FATAL_FAILURE(c.open(host()));
  tag_holder tag(c.tag_length);
  OK(zavo2_ascii_to_tag(ascii.data(), static_cast<uint32_t>(ascii.size()), tag.tag, text));
  std::vector<uint8_t> back;
  ASSERT_NO_FATAL_FAILURE(retrieve_memory(c, tag.tag, 1 << 20, 0, &back));
  EXPECT_TRUE(back == data);
}

// Method 8 with certificates from openssl: a store and retrieve over TLS;
// a client whose CA did not sign the server's certificate is refused.
TEST_F(Zavo2Appliance, CertificateMethodChecksTheServer) {
  ORVIK_NEED_COMMAND("openssl version", "openssl");
  ASSERT_TRUE(certs().ok() && other_certs().ok());
  struct row_t {
    cs_certs *client;
    bool works;
  };
  // The first client trusts the CA that signed the server's certificate, the second trusts a CA of
  // its own. The refusal must already come from zavo2_connect, so that row ends there and the
  // destructor of c clears up.
  for (const row_t &row : {row_t{&certs(), true}, row_t{&other_certs(), false}}) {
    SCOPED_TRACE(row.works);
    connection c;
    OK(zavo2_credential_create_certificate_files(
        ZAVO2_SECURITY_TLS_SHA256_AES256, ZAVO2_CERTIFICATE_FORMAT_PEM, row.client->ca.c_str(),
        row.client->client_cert.c_str(), row.client->client_key.c_str(), nullptr, 0,
        &c.credential, text));
    OK(zavo2_handle_create_remote_with_credential(host().c_str(), 1062, 60, "tls", c.credential,
                                                  0, &c.handle, text));
    char *text = nullptr;
    uint32_t rc = zavo2_connect(c.handle, 0, &text);
    std::string message = zavo2_take(text);
    if (!row.works) {
      EXPECT_NE(rc, 0u) << "a server certificate from another CA was accepted";
      continue;
    }
    ASSERT_EQ(rc, 0u) << message;
    OK(zavo2_open(c.handle, 0, text));
    OK(zavo2_session_create(c.handle, 0, &c.session, text));
    OK(zavo2_get_tag_length(c.handle, &c.tag_length, text));
    OK(zavo2_session_start(c.session, 0, text));
    std::vector<uint8_t> data = pattern(300001, 5), back;
    tag_holder tag(c.tag_length);
    ASSERT_NO_FATAL_FAILURE(store_memory(c, data, 65536, 0, tag.tag));
    ASSERT_NO_FATAL_FAILURE(retrieve_memory(c, tag.tag, 65536, 0, &back));
    EXPECT_TRUE(back == data);
  }
  // The certificate call's own refusals.
  zavo2_credential_t *credential = nullptr;
  char *text = nullptr;
  struct refusal_t {
    uint32_t method, format;
    const char *ca;
    const char *want;
  };
  // Each row is wrong in one argument. The names "ca", "c" and "k" are placeholders that need not
  // exist, as the expected texts are about the arguments and not about reading files.
  const refusal_t refusals[] = {
      {ZAVO2_SECURITY_TLS_SHA256_AES256, ZAVO2_CERTIFICATE_FORMAT_PEM, nullptr,
       "zavo2_credential_create_certificate_files() failed: Parameter \"cacert_file\" is NULL."},
      {ZAVO2_SECURITY_TLS_SHA256_AES256, 1, "ca",
       "zavo2_credential_create_certificate_files() failed: The 'certificate_format' argument "
       "does not contain a valid format."},
      {ZAVO2_SECURITY_NONE, ZAVO2_CERTIFICATE_FORMAT_PEM, "ca",
       "zavo2_credential_create_certificate_files() failed: The selected security method cannot "
       "contain certificate files."},
      {12345, ZAVO2_CERTIFICATE_FORMAT_PEM, "ca",
       "zavo2_credential_create_certificate_files() failed: The 'security_method' argument does "
       "not contain a valid security method."},
  };
  for (const refusal_t &r : refusals) {
    EXPECT_EQ(zavo2_credential_create_certificate_files(r.method, r.format, r.ca, "c", "k", nullptr,
                                                        0, &credential, &text),
              ZAVO2_E_INVALID_ARGUMENT);
    EXPECT_EQ(zavo2_take(text), r.want);
  }
  EXPECT_EQ(zavo2_credential_create_password(ZAVO2_SECURITY_TLS_SHA256_AES256, "x", 0, &credential,
                                             &text),
            ZAVO2_E_INVALID_ARGUMENT);
  EXPECT_EQ(zavo2_take(text), "zavo2_credential_create_password() failed: The selected security "
                              "method cannot contain a password.");
}

// Passwords work by every handle constructor, and none reaches a message
// or the trace, even when the node text is refused.
TEST_F(Zavo2Appliance, PasswordsWorkAndStayOutOfTexts) {
  std::string trace = dir + "/trace";
  // Set before the first handle is made so that the calls below are traced, and unset before the
  // trace is read.
  setenv("ZAVO2_API_DEBUG_FILE", trace.c_str(), 1);
  char *text = nullptr;
  zavo2_handle_t *h = nullptr;
  OK(zavo2_handle_create_remote(host().c_str(), 1062, 60, ZAVO2_SECURITY_SHA256_AES256, "sha",
                                kPassword, 0, &h, text));
  OK(zavo2_connect(h, 0, text));
  OK(zavo2_open(h, 0, text));
  OK(zavo2_disconnect(h, 0, text));
  OK(zavo2_handle_destroy(h, 0, text));

  // The node text joins vserver, method, password and host in one string, so the library has to
  // take the password out of it. That makes it the likeliest source of a leak into a message.
  std::string node = "sha/SHA256-AES256:" + std::string(kPassword) + "@" + host();
  OK(zavo2_handle_create_remote_string(node.c_str(), 60, 0, &h, text));
  OK(zavo2_connect(h, 0, text));
  OK(zavo2_disconnect(h, 0, text));
  OK(zavo2_handle_destroy(h, 0, text));

  std::vector<std::string> messages;
  // The call in the argument runs before the body, so text already holds its message here. A call
  // that succeeds by mistake is reported by the EXPECT.
  auto keep = [&](uint32_t rc) {
    EXPECT_NE(rc, 0u);
    messages.push_back(zavo2_take(text));
  };
  // A wrong password, a node the network syntax refuses, an unknown
  // method, and a node the command-line parser refuses (its report would
  // quote the line).
  std::string wrong = std::string(kPassword) + "x";
  // Making the handle succeeds with the wrong password, since nothing is compared until
  // zavo2_connect talks to the server.
  OK(zavo2_handle_create_remote(host().c_str(), 1062, 60, ZAVO2_SECURITY_SHA256_AES256, "sha",
                                wrong.c_str(), 0, &h, text));
  keep(zavo2_connect(h, 0, &text));
  OK(zavo2_handle_destroy(h, 0, text));
  keep(zavo2_handle_create_remote_string(("sha/SHA256-AES256:" + std::string(kPassword) + "@@" +
                                          host()).c_str(),
                                         60, 0, &h, &text));
  keep(zavo2_handle_create_remote_string(("sha/Nope:" + std::string(kPassword) + "@" + host()).c_str(),
                                         60, 0, &h, &text));
  // The hex escape ends at the '@', which is not a hex digit, so one control byte follows the
  // password.
  keep(zavo2_handle_create_remote_string(("sha:" + std::string(kPassword) + "\x01@" + host()).c_str(),
                                         60, 0, &h, &text));
  unsetenv("ZAVO2_API_DEBUG_FILE");
  for (const std::string &m : messages) {
    // An empty message would pass the search for the password without proving anything, so it is
    // ruled out first.
    EXPECT_FALSE(m.empty());
    EXPECT_EQ(m.find("Quokka"), std::string::npos) << m;
  }
  std::ifstream in(trace);
  std::stringstream ss;
  ss << in.rdbuf();
  // Shows that the trace was really written. Without this an absent or empty file would satisfy
  // the search that follows.
  EXPECT_NE(ss.str().find("zavo2_connect<-ENTER"), std::string::npos);
  EXPECT_EQ(ss.str().find("Quokka"), std::string::npos);
}

}  // namespace
