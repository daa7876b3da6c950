// transact-bench: transaction throughput over loopback, one channel, 256 KiB
// direct writes: with the parcel CRC on and off, compressed (Toofast, on the
// fixed corpus) and enciphered (AES-256-CBC), each beside a raw TCP copy of
// the same bytes measured in the same run. MB/s of channel data; the
// fraction of raw TCP is printed beside each.
//
//   transact-bench [--size-mb N, default 256] [--row K]
//
// Each figure is the best of three runs of N MiB (the machine may be
// shared); --row K runs only the K-th transaction row (1-4), for profiling.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/exception.h"
#include "lib_quillon_c/crypt/encrypt_ciphers.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/net/clientsv.h"
#include "lib_quillon_c/net/multi_link_socket.h"
#include "lib_quillon_c/net/rs_socket.h"
#include "lib_quillon_c/net/rs_socket_addr.h"
#include "lib_quillon_c/net/transact.h"
#include "tools/bench/bench_util.h"

namespace {

constexpr size_t kPiece = 256 * 1024;
constexpr uint32_t kChannel = 1;

struct setup {
  const char *name;
  bool crc = true;
  uint32_t compression = 0;  // 0: none
  bool encipher = false;
};

// Runs f in an exception frame; false (with the text on stderr) when it
// raised.
template <class F>
bool guarded(const char *what, F f) {
  exception_t frame;
  if (EX_PUSH(frame) == 0) {
    f();
    EX_POP(frame);
    return true;
  }
  EX_POP(frame);
  std::fprintf(stderr, "transact-bench: %s raised\n", what);
  return false;
}

void report(const char *what, error_stack_t *e) {
  if (e == nullptr) return;
  std::fprintf(stderr, "transact-bench: %s:", what);
  for (uint64_t i = 0; i < es_count(e); ++i) std::fprintf(stderr, " %s;", es_message(e, i));
  std::fprintf(stderr, "\n");
  es_free(e);
}

// A connected pair of transactions over loopback.
struct pair {
  log_t *log = nullptr;
  multi_link_socket_t *listener = nullptr;
  client_server_t *client_cs = nullptr, *server_cs = nullptr;
  transact_t *client = nullptr, *server = nullptr;

  bool open() {
    log = log_new(nullptr, "transact-bench", nullptr);
    error_stack_t *e =
        rs_multilink_listen("127.0.0.1", 0, 4, 0, RS_SOCKET_REUSEADDR, nullptr, &listener);
    uint16_t port = 0;
    if (e == nullptr) e = rs_socket_addr_get_port(rs_multilink_local_addr(listener), &port);
    if (e == nullptr) e = cs_connect("127.0.0.1", port, 10000, 0, log, nullptr, nullptr, &client_cs);
    if (e == nullptr) e = cs_accept(listener, 10000, log, &server_cs);
    if (e != nullptr) {
      report("connect", e);
      return false;
    }
    client = tr_new(client_cs);
    server = tr_new(server_cs);
    return !tr_failed(client) && !tr_failed(server);
  }

  ~pair() {
    if (server != nullptr) tr_destroy(server);
    if (client != nullptr) tr_destroy(client);
    if (server_cs != nullptr) cs_close(server_cs);
    if (client_cs != nullptr) cs_close(client_cs);
    if (listener != nullptr) rs_multilink_destroy(listener);
    if (log != nullptr) log_destroy(log);
  }

  // EOT both ways and on to the next transaction; with a key, enciphered
  // from then on (the only point where that may be switched on).
  bool next(const std::vector<uint8_t> *key) {
    return guarded("end of transaction", [&] {
      tr_send_eot(client);
      tr_send_eot(server);
      tr_receive_until_eot(client);
      tr_receive_until_eot(server);
      if (key != nullptr) {
        tr_encrypt(client, ef_aes256cbc, key->data(), key->size());
        tr_encrypt(server, ef_aes256cbc, key->data(), key->size());
      }
      tr_end(client);
      tr_end(server);
    });
  }
};

// Moves `bytes` of `data` (repeated) from client to server in one
// transaction; bytes per second of channel data, negative on failure.
double run(const setup &s, const std::vector<uint8_t> &data, uint64_t bytes) {
  pair p;
  if (!p.open()) return -1;
  const std::vector<uint8_t> key(32, 0x5C);
  if (s.encipher && !p.next(&key)) return -1;
  if (!guarded("channel set-up", [&] {
        if (!s.crc) tr_channel_crc_off(p.client, kChannel);
        if (s.compression != 0) {
          tr_set_send_compression(p.client, kChannel, s.compression);
          tr_set_receive_compression(p.server, kChannel);
        }
      }))
    return -1;
  const size_t pieces = data.size() / kPiece;
  bool read_ok = true;
  const auto t0 = bench_clock::now();
  std::thread reader([&] {
    std::vector<uint8_t> buf(kPiece);
    for (uint64_t got = 0; got < bytes && read_ok; got += kPiece) {
      bool complete = false;
      uint64_t n = 0;
      error_stack_t *e = tr_read_bytes(p.server, kChannel, buf.data(), kPiece, &complete, &n);
      if (e != nullptr || !complete) {
        report("read", e);
        read_ok = false;
      }
    }
  });
  bool write_ok = true;
  for (uint64_t sent = 0, i = 0; sent < bytes && write_ok; sent += kPiece, ++i) {
    error_stack_t *e = tr_write(p.client, kChannel, data.data() + (i % pieces) * kPiece, kPiece, false);
    if (e != nullptr) {
      report("write", e);
      write_ok = false;
    }
  }
  reader.join();
  const double rate = static_cast<double>(bytes) / bench_secs_since(t0);
  if (!write_ok || !read_ok || !p.next(nullptr)) return -1;
  return rate;
}

}  // namespace

int main(int argc, char **argv) {
  long size_mb = 256;
  int only = 0;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--size-mb" && i + 1 < argc) {
      size_mb = std::atol(argv[++i]);
    } else if (a == "--row" && i + 1 < argc) {
      only = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: transact-bench [--size-mb N] [--row K]\n");
      return 2;
    }
  }
  if (size_mb <= 0) return 2;
  const uint64_t bytes = static_cast<uint64_t>(size_mb) << 20;
  const std::vector<bench_part> corpus = bench_corpus();
  std::vector<uint8_t> whole;
  for (const auto &p : corpus) whole.insert(whole.end(), p.bytes.begin(), p.bytes.end());
  const std::vector<uint8_t> &random = corpus.back().bytes;

  std::printf("transact-bench: %ld MiB over loopback, one channel, %zu KiB direct writes\n",
              size_mb, kPiece >> 10);
  double raw = 0;
  for (int k = 0; k < 3; ++k) raw = std::max(raw, bench_raw_tcp("127.0.0.1", bytes, kPiece));
  std::printf("%-36s %9.1f MB/s\n", "raw TCP socket", raw / 1e6);
  const struct {
    setup s;
    const std::vector<uint8_t> *data;
  } rows[] = {
      {{"transaction, CRC on"}, &random},
      {{"transaction, CRC off", false}, &random},
      {{"transaction, Toofast, fixed corpus", true, COMPRESS_TOOFAST}, &whole},
      {{"transaction, AES-256-CBC, CRC on", true, 0, true}, &random},
  };
  int index = 0;
  for (const auto &r : rows) {
    if (only != 0 && ++index != only) continue;
    double rate = -1;
    for (int k = 0; k < 3; ++k) {
      const double one = run(r.s, *r.data, bytes);
      if (one < 0) {
        rate = -1;
        break;
      }
      rate = std::max(rate, one);
    }
    if (rate < 0)
      std::printf("%-36s failed\n", r.s.name);
    else
      std::printf("%-36s %9.1f MB/s   %5.2f of raw TCP\n", r.s.name, rate / 1e6, rate / raw);
  }
  return 0;
}
