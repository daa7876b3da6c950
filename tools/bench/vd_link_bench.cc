// vd-link-bench: what the link carries after Authenticate, per security
// method: MB/s of channel data over loopback once the method has left the
// link plain or enciphered, beside a raw TCP copy of the same bytes and
// `openssl speed -evp` for the method's cipher, all in the same run.
//
//   vd-link-bench [--size-mb N, default 128]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/core/quillib.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/transact.h"
#include "tools/bench/bench_link.h"
#include "tools/bench/bench_start.h"
#include "tools/bench/bench_util.h"
#include "vuridodid/lib/access/bp_config.h"
#include "vuridodid/lib/base/bp_credential.h"
#include "vuridodid/lib/proto/bp_trans_authenticate.h"

namespace {

// Measures how fast channel data moves one way over a loopback link once both ends have
// authenticated, method by method. The main function takes a raw TCP rate as the yardstick, then
// calls run for each row of its table and prints the better rate. Each run opens a link of its
// own, so no row inherits another's cipher state. Within a run both phases need two threads: first
// server against client for the handshake, then reader against writer for the stream.
constexpr size_t kPiece = 256 * 1024;
constexpr uint32_t kChannel = 1;

// A raise inside f comes back through EX_PUSH with a non-zero value, which skips the block and
// reaches the second EX_POP, so the frame is popped on either path. As f is a plain function
// pointer, callers pass their state through arg.
bool raised(void (*f)(void *), void *arg) {
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    f(arg);
    EX_POP(frame);
    return false;
  }
  EX_POP(frame);
  return true;
}

// Authenticates with the method, then moves bytes one way; MB/s or -1.
double run(uint32_t method, const std::vector<uint8_t> &data, uint64_t bytes) {
  bench_link l;
  if (!l.open("vd-link-bench", false)) return -1;
  const char *password = method == BP_SECURITY_NONE ? "" : "benchmark";
  bp_security_record_t record;
  record.method = method;
  record.verifier_length = bp_security_verifier(method, password, record.verifier);
  // Stays -1 if the server side raises before it assigns a result, so that run counts as failed.
  int verdict = -1;
  std::thread server([&] {
    struct ctx_t {
      transact_t *tr;
      bp_security_record_t *record;
      int *verdict;
    } ctx = {l.server, &record, &verdict};
    raised([](void *p) {
      auto *c = static_cast<ctx_t *>(p);
      *c->verdict = bp_trans_authenticate_server(c->tr, nullptr, c->record, 1, "bench");
    }, &ctx);
  });
  bp_credential_t *cred = nullptr;
  es_free(bp_credential_create_password(method, password, &cred));
  error_stack_t *e = bp_trans_authenticate_client(l.client, cred);
  // The join must come before verdict is read and before the reader thread takes over l.server.
  server.join();
  bp_credential_destroy(cred);
  if (e != nullptr || verdict != 0) {
    if (e != nullptr) std::fprintf(stderr, "vd-link-bench: %s\n", es_text(e, ES_LAYOUT_LINE));
    es_free(e);
    return -1;
  }
  bool ok = true;
  // Started after the handshake and read after the reader has joined, so the rate covers the
  // stream up to its last piece and no authentication.
  const auto t0 = bench_clock::now();
  std::thread reader([&] {
    std::vector<uint8_t> buf(kPiece);
    for (uint64_t got = 0; got < bytes && ok; got += kPiece) {
      bool complete = false;
      uint64_t n = 0;
      error_stack_t *r = tr_read_bytes(l.server, kChannel, buf.data(), kPiece, &complete, &n);
      if (r != nullptr || !complete) ok = false;
      es_free(r);
    }
  });
  // The writer cycles through the whole pieces of data, which must hold at least one; with 4
  // pieces, i = 5 sends from offset 256 KiB. A shorter tail is not sent.
  const size_t pieces = data.size() / kPiece;
  for (uint64_t sent = 0, i = 0; sent < bytes && ok; sent += kPiece, ++i) {
    error_stack_t *w = tr_write(l.client, kChannel, data.data() + (i % pieces) * kPiece, kPiece, false);
    if (w != nullptr) ok = false;
    es_free(w);
  }
  reader.join();
  // Bytes per second, scaled by 1e6 only when printed: 134217728 bytes in 0.5 s print as 268.4
  // MB/s.
  return ok ? static_cast<double>(bytes) / bench_secs_since(t0) : -1;
}

std::string openssl_speed(const char *cipher) {
  if (cipher == nullptr) return "";
  // The block size equals kPiece, so the cipher is timed on blocks as large as the link's writes;
  // tail keeps just the result line.
  std::string cmd = std::string("openssl speed -seconds 1 -bytes 262144 -evp ") + cipher + " 2>/dev/null | tail -1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char line[512] = {};
  if (std::fgets(line, sizeof line, p) == nullptr) line[0] = 0;
  pclose(p);
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  long size_mb = 128;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--size-mb" && i + 1 < argc) {
      size_mb = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: vd-link-bench [--size-mb N]\n");
      return 2;
    }
  }
  if (size_mb <= 0) return 2;
  if (!bench_start_library()) return 1;
  const uint64_t bytes = static_cast<uint64_t>(size_mb) << 20;
  const std::vector<bench_part> corpus = bench_corpus();
  const std::vector<uint8_t> &random = corpus.back().bytes;
  std::printf("vd-link-bench: %ld MiB over loopback after Authenticate, %zu KiB writes\n", size_mb, kPiece >> 10);
  double raw = 0;
  for (int k = 0; k < 3; ++k) raw = std::max(raw, bench_raw_tcp("127.0.0.2", bytes, kPiece));
  std::printf("%-28s %9.1f MB/s\n", "raw TCP socket", raw / 1e6);
  const struct {
    uint32_t method;
    const char *cipher;  // openssl's name for the link cipher, or none
  } rows[] = {
      {BP_SECURITY_NONE, nullptr},          {BP_SECURITY_SHA_DES, "des-ede3-cbc"},
      {BP_SECURITY_SHA_AES, "aes-128-cbc"}, {BP_SECURITY_SHA_NONE, nullptr},
      {BP_SECURITY_SHA256_AES256, "aes-256-cbc"}, {BP_SECURITY_SHA256_NONE, nullptr},
  };
  for (const auto &r : rows) {
    double rate = 0;
    // Starting from 0, max discards the -1 of a failed run, so a method that fails twice prints
    // 0.0.
    for (int k = 0; k < 2; ++k) rate = std::max(rate, run(r.method, random, bytes));
    std::string speed = openssl_speed(r.cipher);
    std::printf("%-28s %9.1f MB/s  (%.0f%% of raw TCP)%s%s\n", bp_security_method_name(r.method), rate / 1e6,
                raw > 0 ? 100 * rate / raw : 0, speed.empty() ? "" : "  openssl speed: ", speed.c_str());
  }
  quillib_finalise();
  return 0;
}
