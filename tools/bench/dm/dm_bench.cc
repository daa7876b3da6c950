// dm-bench: throughput of the data-mover client against the appliance's
// data-mover service over loopback, beside a raw TCP copy of the same size
// measured in the same run.
//
//   dm-bench [--size-mb N] [--listen ADDR] [--no-tls] [--no-plain] [--nodelay] [--chunk-kib N]...
//   dm-bench --yardsticks [--size-mb N] [--listen ADDR] [--writer-cpus L --reader-cpus L]
//                         [--send-kib N]...
//
// The service runs in this process on ADDR (default 127.0.0.2; TLS is never
// used towards 127.0.0.1) with a temporary store.  One file of N MiB
// (default 1024) is written in calls of each chunk size (default 64 KiB,
// 1 MiB and 8 MiB), closed, and read back through a new session in calls of
// the same size, plain and then over TLS with a throw-away certificate made
// by the openssl command.  The sockets keep the system's Nagle setting (the
// default settings) unless --nodelay is given.  Prints one line per figure
// in MiB/s with its share of raw TCP, and TLS beside the negotiated suite's
// own work as OpenSSL's EVP does it on this machine, per direction:
// AES-256-CBC encryption plus HMAC-SHA256 (the sender's half) and
// decryption plus HMAC-SHA256 (the receiver's).  CBC encryption is serial
// and decryption is not, so the encrypting half is much the slower, and
// every transfer, write or read, has one encrypting sender: both are judged
// against it.  The stitched cipher OpenSSL would use for a peer without
// encrypt-then-MAC is printed for reference only.  Under each row, the same
// bytes per CPU-second of the host side alone (the process less the
// service's thread), which a busy machine disturbs far less than the wall
// clock.  First the fixed cost of a small image (open, 64 KiB, close).
// Each row's image is deleted and the file system synced after it, outside
// the timings.  --no-plain leaves the plain rows out (the TLS rows alone);
// --yardsticks prints only the raw TCP copy and the suite's two halves, the
// figures the demo's data-mover rows are set beside; --writer-cpus and
// --reader-cpus (lists such as "6,7") keep the raw copy's two ends, and the
// suite's work with the writer, on the processors the rows' host and
// appliance run on (two threads of one processor copy between them faster
// than two processors can).  --send-kib adds a raw copy in sends of N KiB
// for each N: a data-mover write leaves as one message of the host's write
// size, so below a page that copy shows what sends of that size cost.
// Needs write access to /tmp/dm.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/dm.h"
#include "lib/dm_opts.h"
#include "tools/appliance/appliance.h"
#include "tools/bench/bench_util.h"

int dm_service_run(const appliance_opts &opts, int port, const std::atomic<bool> *stop);

namespace {

using clk = bench_clock;

double secs_since(clk::time_point t0) { return bench_secs_since(t0); }

int free_port(const std::string &addr) {
  int port = 0;
  int s = bench_listen_any(addr, &port);
  if (s >= 0) close(s);
  return port;
}

bool wait_listening(const std::string &addr, int port) {
  for (int i = 0; i < 500; i++) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = bench_ipv4(addr, port);
    int rc = connect(s, (struct sockaddr *)&sa, sizeof sa);
    close(s);
    if (rc == 0) return true;
    usleep(20000);
  }
  return false;
}

// A self-signed certificate, its key and itself as the CA, in dir.
bool make_cert(const std::string &dir) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=dm-bench "
                    "-keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1"
                    " && cp '" + dir + "/cert.pem' '" + dir + "/cacert.pem'";
  return system(cmd.c_str()) == 0;
}

struct figures {
  double write_mibs = -1, read_mibs = -1;
  // The same bytes per CPU-second the host side spent (this process less
  // the service's thread): what the client costs, whatever else the shared
  // cores were doing.
  double write_cpu_mibs = -1, read_cpu_mibs = -1;
  int rc = 0;
};

clockid_t g_service_clock;

double secs_of(clockid_t c) {
  struct timespec ts = {};
  clock_gettime(c, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// CPU seconds of the host side so far.
double host_cpu() { return secs_of(CLOCK_PROCESS_CPUTIME_ID) - secs_of(g_service_clock); }

// The suite's work on 16 KiB records (the TLS record size) through OpenSSL's
// EVP, MiB/s of data, the best of three runs: AES-256-CBC encryption or
// decryption and HMAC-SHA256 of each record, or with stitched, the combined
// cipher that does both in one pass (0 where OpenSSL has none).
enum suite_half { k_encrypt, k_decrypt, k_stitched };

double suite_rate(suite_half half) {
  const size_t rec = 16384;
  std::vector<uint8_t> in(rec, 0x5a), out(rec + 64);
  unsigned char key[32] = {1}, iv[16] = {2}, mac[32];
  const EVP_CIPHER *cipher = half == k_stitched ? EVP_aes_256_cbc_hmac_sha256() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  if (cipher == nullptr || c == nullptr ||
      EVP_CipherInit_ex(c, cipher, nullptr, key, iv, half == k_decrypt ? 0 : 1) != 1) {
    EVP_CIPHER_CTX_free(c);
    return 0;
  }
  EVP_CIPHER_CTX_set_padding(c, 0);
  if (half == k_stitched && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_MAC_KEY, 32, key) <= 0) {
    EVP_CIPHER_CTX_free(c);
    return 0;
  }
  const uint64_t bytes = 64u << 20;
  double rate = bench_rate(bytes, 1.5, [&] {
    for (uint64_t done = 0; done < bytes; done += rec) {
      if (half == k_stitched) {
        EVP_Cipher(c, out.data(), in.data(), (unsigned)rec);
        continue;
      }
      int n = 0;
      EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)rec);
      unsigned int m = 0;
      HMAC(EVP_sha256(), key, 32, half == k_decrypt ? in.data() : out.data(), rec, mac, &m);
    }
  });
  EVP_CIPHER_CTX_free(c);
  return rate / 1048576.0;
}

figures run_dm(const std::string &addr, int port, uint64_t bytes, const char *cert_dir,
               int chunk) {
  figures f;
  int err = 0;
  const int tls = cert_dir != nullptr;
  dm_client_t *w = dm_session(addr.c_str(), port, nullptr, nullptr, 0, 1, 0, cert_dir, tls, 1, &err);
  if (w == nullptr) {
    f.rc = err;
    return f;
  }
  std::vector<uint8_t> buf((size_t)chunk);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = (uint8_t)(i * 131 + 7);
  auto t0 = clk::now();
  double c0 = host_cpu();
  dm_file_t *df = dm_open(w, "bench/img", O_RDWR | O_CREAT | O_TRUNC, &err);
  if (df == nullptr) err = err != 0 ? err : -1;
  for (uint64_t off = 0; df != nullptr && err == 0 && off < bytes; off += chunk) {
    int r = dm_write(df, buf.data(), off, chunk);
    if (r != chunk) err = r < 0 ? r : -1;
  }
  if (df != nullptr) {
    int c = dm_close(df);
    if (err == 0) err = c;
  }
  f.write_mibs = (double)bytes / 1048576.0 / secs_since(t0);
  f.write_cpu_mibs = (double)bytes / 1048576.0 / (host_cpu() - c0);
  dm_shutdown(w);
  if (err != 0) {
    f.rc = err;
    return f;
  }
  dm_client_t *r = dm_session(addr.c_str(), port, nullptr, nullptr, 0, 1, 0, cert_dir, tls, 1, &err);
  if (r == nullptr) {
    f.rc = err;
    return f;
  }
  t0 = clk::now();
  c0 = host_cpu();
  df = dm_open(r, "bench/img", O_RDONLY, &err);
  uint64_t got = 0;
  while (df != nullptr) {
    // As the plug-in does, a host read above the data mover's limit is split.
    int n = dm_read(df, buf.data(), (dmoff_t)got, chunk < DM_MAX_READ ? chunk : DM_MAX_READ,
                    nullptr);
    if (n <= 0) {
      if (n < 0) err = n;
      break;
    }
    got += (uint64_t)n;
  }
  if (df != nullptr) dm_close(df);
  f.read_mibs = (double)got / 1048576.0 / secs_since(t0);
  f.read_cpu_mibs = (double)got / 1048576.0 / (host_cpu() - c0);
  if (got != bytes && err == 0) err = -1;
  f.rc = err;
  // Outside the timings, so that every row starts as the first: the next
  // row's truncating open would otherwise free this image's blocks, and the
  // writeback of its dirty pages would run under the next row's writes.
  int d = dm_delete(r, "bench/img");
  if (d != 0 && f.rc == 0) f.rc = d;
  dm_shutdown(r);
  sync();
  return f;
}

// The slowest of a few small images (open, one 64 KiB write, close) through
// one session: the fixed cost each image pays, in milliseconds; -1 on failure.
double fixed_cost_ms(const std::string &addr, int port) {
  int err = 0;
  dm_client_t *dc = dm_session(addr.c_str(), port, nullptr, nullptr, 0, 1, 0, nullptr, 0, 1, &err);
  if (dc == nullptr) return -1;
  std::vector<uint8_t> buf(65536, 0x5a);
  double worst = 0;
  for (int i = 0; i < 5 && worst >= 0; i++) {
    auto t0 = clk::now();
    dm_file_t *df = dm_open(dc, "bench/small", O_RDWR | O_CREAT | O_TRUNC, &err);
    bool ok = df != nullptr && dm_write(df, buf.data(), 0, (int)buf.size()) == (int)buf.size();
    if (df != nullptr && dm_close(df) != 0) ok = false;
    double ms = secs_since(t0) * 1000.0;
    worst = ok ? (ms > worst ? ms : worst) : -1;
  }
  dm_shutdown(dc);
  return worst;
}

void print(const std::string &what, const figures &f, double ref, const char *ref_name) {
  if (f.rc != 0) {
    printf("%-30s failed: %s (%d)\n", what.c_str(), lib_err_name(f.rc), f.rc);
    return;
  }
  printf("%-30s write %8.1f MiB/s (%.2f of %s)   read %8.1f MiB/s (%.2f)\n", what.c_str(),
         f.write_mibs, f.write_mibs / ref, ref_name, f.read_mibs, f.read_mibs / ref);
  printf("%-30s       %8.1f MiB/CPU-s (%.2f)         %8.1f MiB/CPU-s (%.2f)\n", "  host CPU",
         f.write_cpu_mibs, f.write_cpu_mibs / ref, f.read_cpu_mibs, f.read_cpu_mibs / ref);
}

// The TLS suite's halves and the stitched reference; the encrypting half.
double print_suite_rates() {
  double enc = suite_rate(k_encrypt), dec = suite_rate(k_decrypt);
  printf("%-30s       %8.1f MiB/s   (bound: 0.6 of it, the sender's half)\n",
         "AES-256-CBC enc + HMAC-SHA256", enc);
  printf("%-30s       %8.1f MiB/s   (the receiver's half)\n", "AES-256-CBC dec + HMAC-SHA256",
         dec);
  double stitched = suite_rate(k_stitched);
  if (stitched > 0)
    printf("%-30s       %8.1f MiB/s   (reference: without encrypt-then-MAC only)\n",
           "AES-256-CBC-HMAC-SHA256", stitched);
  return enc;
}

void print_raw_tcp(double raw, const char *what = "raw TCP socket",
                   const char *note = "bound: 0.5 of it") {
  printf("%-30s copy  %8.1f MiB/s   (%s)\n", what, raw, note);
}

}  // namespace

int main(int argc, char **argv) {
  long size_mb = 1024;
  std::string addr = "127.0.0.2";
  bool with_tls = true, with_plain = true, nodelay = false, yardsticks = false;
  std::string writer_cpus, reader_cpus;
  std::vector<int> chunks, sends_kib;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--size-mb" && i + 1 < argc) {
      size_mb = atol(argv[++i]);
    } else if (a == "--listen" && i + 1 < argc) {
      addr = argv[++i];
    } else if (a == "--no-tls") {
      with_tls = false;
    } else if (a == "--no-plain") {
      with_plain = false;
    } else if (a == "--nodelay") {
      nodelay = true;
    } else if (a == "--yardsticks") {
      yardsticks = true;
    } else if (a == "--writer-cpus" && i + 1 < argc) {
      writer_cpus = argv[++i];
    } else if (a == "--reader-cpus" && i + 1 < argc) {
      reader_cpus = argv[++i];
    } else if (a == "--chunk-kib" && i + 1 < argc && atol(argv[i + 1]) > 0 &&
               atol(argv[i + 1]) <= 8 * 1024) {
      chunks.push_back((int)atol(argv[++i]) * 1024);
    } else if (a == "--send-kib" && i + 1 < argc && atol(argv[i + 1]) > 0 &&
               atol(argv[i + 1]) <= 8 * 1024) {
      sends_kib.push_back((int)atol(argv[++i]));
    } else {
      fprintf(stderr,
              "usage: dm-bench [--size-mb N] [--listen ADDR] [--no-tls] [--no-plain] [--nodelay] "
              "[--chunk-kib N]...\n       dm-bench --yardsticks [--size-mb N] [--listen ADDR] "
              "[--writer-cpus L --reader-cpus L] [--send-kib N]...\n");
      return 2;
    }
  }
  if (size_mb <= 0) return 2;
  if (chunks.empty()) chunks = {64 * 1024, 1024 * 1024, 8 * 1024 * 1024};
  const uint64_t bytes = (uint64_t)size_mb * 1048576;
  if (yardsticks) {
    double raw = bench_raw_tcp(addr, bytes, DM_PAGE_SIZE, writer_cpus, reader_cpus);
    if (raw < 0) {
      fprintf(stderr, "dm-bench: no raw TCP copy (processor lists \"%s\", \"%s\")\n",
              writer_cpus.c_str(), reader_cpus.c_str());
      return 1;
    }
    print_raw_tcp(raw / 1048576.0);
    for (int kib : sends_kib) {
      double r = bench_raw_tcp(addr, bytes, (size_t)kib * 1024, writer_cpus, reader_cpus);
      char what[64];
      snprintf(what, sizeof what, "raw TCP socket, %d KiB sends", kib);
      if (r > 0) print_raw_tcp(r / 1048576.0, what, "reference");
    }
    print_suite_rates();
    return 0;
  }
  if (nodelay) {
    int one = 1;
    dm_set_opts(DM_OPT_NODELAY, &one, 4);
  }
  char tmpl[] = "/tmp/dm_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string tmp = tmpl;
  appliance_opts opts;
  opts.listen = addr;
  opts.store = tmp + "/store";
  mkdir(opts.store.c_str(), 0700);
  std::string certs = tmp + "/certs";
  mkdir(certs.c_str(), 0700);
  bool have_tls = with_tls && make_cert(certs);
  if (have_tls) opts.tls_dir = certs;
  int port = free_port(addr);
  opts.dm_port = port;
  std::atomic<bool> stop{false};
  std::thread svc([&] { dm_service_run(opts, port, &stop); });
  if (pthread_getcpuclockid(svc.native_handle(), &g_service_clock) != 0) {
    fprintf(stderr, "dm-bench: no CPU clock for the service's thread\n");
    stop = true;
    svc.join();
    return 1;
  }
  if (!wait_listening(addr, port)) {
    fprintf(stderr, "dm-bench: the data-mover service did not start on %s\n", addr.c_str());
    stop = true;
    svc.join();
    return 1;
  }
  printf("dm-bench: %ld MiB over loopback %s, 256 KiB pages, TCP_NODELAY %s\n", size_mb,
         addr.c_str(), nodelay ? "on" : "system default");
  double raw = bench_raw_tcp(addr, bytes, DM_PAGE_SIZE) / 1048576.0;
  print_raw_tcp(raw);
  printf("%-30s       %8.1f ms      (bound: 50 ms)\n", "data mover, fixed cost a file",
         fixed_cost_ms(addr, port));
  for (int chunk : with_plain ? chunks : std::vector<int>())
    print("data mover, plain, " + std::to_string(chunk / 1024) + " KiB",
          run_dm(addr, port, bytes, nullptr, chunk), raw, "raw");
  if (have_tls) {
    double enc = print_suite_rates();
    for (int chunk : chunks)
      print("data mover, TLS 1.2, " + std::to_string(chunk / 1024) + " KiB",
            run_dm(addr, port, bytes, certs.c_str(), chunk), enc, "enc");
  } else if (with_tls) {
    printf("%-30s skipped: no certificate (openssl command)\n", "data mover, TLS 1.2");
  }
  stop = true;
  svc.join();
  std::string cmd = "rm -rf '" + tmp + "'";
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
