// Helpers the benchmarks share: a timing loop, the fixed corpus the codec
// and transaction benchmarks run on, and a raw loopback TCP copy to print
// beside the transports. Benchmarks print figures; nothing here decides a
// pass or a failure.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using bench_clock = std::chrono::steady_clock;

inline double bench_secs_since(bench_clock::time_point t0) {
  return std::chrono::duration<double>(bench_clock::now() - t0).count();
}

// 4 KiB rewrites each made durable with fdatasync, for `seconds`, on a
// scratch file at path (removed after); per second. What bounds a store
// that syncs.
inline double bench_fdatasyncs_per_second(const std::string &path, double seconds) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  std::vector<char> block(4096, 'x');
  uint64_t n = 0;
  auto t0 = bench_clock::now();
  while (bench_secs_since(t0) < seconds) {
    if (pwrite(fd, block.data(), block.size(), 0) != 4096 || fdatasync(fd) != 0) break;
    n++;
  }
  double rate = n / bench_secs_since(t0);
  close(fd);
  unlink(path.c_str());
  return rate;
}

// The type of the file system dir is on, as the mount table names it
// ("ext4", "xfs", "tmpfs"): statfs's magic number and `stat -f` cannot tell
// ext4 from ext2/ext3.
inline std::string bench_fs_name(const std::string &dir) {
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) return "unknown";
  const std::string path(real);
  FILE *m = fopen("/proc/self/mounts", "r");
  if (m == nullptr) return "unknown";
  std::string best_at, best_type = "unknown";
  char line[4096];
  while (fgets(line, sizeof line, m) != nullptr) {
    char dev[1024], at[2048], type[256];
    if (sscanf(line, "%1023s %2047s %255s", dev, at, type) != 3) continue;
    const std::string a(at);
    const bool covers = a == "/" || path == a || (path.compare(0, a.size(), a) == 0 && path[a.size()] == '/');
    if (covers && a.size() >= best_at.size()) {
      best_at = a;
      best_type = type;
    }
  }
  fclose(m);
  return best_type;
}

// Seconds to fdatasync every regular file under dir: what makes a copy as
// durable as the store's own writes, without flushing other processes' data
// as a bare `sync` would.
inline double bench_fdatasync_tree(const std::string &dir) {
  const auto t0 = bench_clock::now();
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    int fd = open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    fdatasync(fd);
    close(fd);
  }
  return bench_secs_since(t0);
}

// What a shell command prints on its stdout ("" when it cannot be run).
inline std::string bench_command_output(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
  pclose(p);
  return out;
}

// Runs `pass` (which handles `bytes` bytes) once to warm up, then until
// `seconds` have passed; bytes per second. The best of three such runs, so
// that a neighbour's burst on a shared machine costs less.
template <typename F>
double bench_rate(uint64_t bytes, double seconds, F pass) {
  pass();
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    uint64_t done = 0;
    const auto start = bench_clock::now();
    double elapsed = 0;
    do {
      pass();
      done += bytes;
      elapsed = bench_secs_since(start);
    } while (elapsed < seconds / 3);
    if (done / elapsed > best) best = done / elapsed;
  }
  return best;
}

// One part of the fixed corpus.
struct bench_part {
  const char *name;
  std::vector<uint8_t> bytes;
};

// The fixed corpus: four kinds of data backups hold, `each` bytes of each,
// from fixed seeds so every run and every machine sees the same bytes.
// text: log-like lines of words and numbers; records: 512-byte records of
// counters, names and zero padding; sparse: zeros with a 4 KiB block of
// data now and then; random: incompressible.
inline std::vector<bench_part> bench_corpus(size_t each = 4u << 20) {
  static const char *const words[] = {
      "backup", "image", "server", "client", "write", "read", "page", "cache", "error", "ok",
      "session", "open", "close", "the", "of", "to", "and", "a", "in", "is", "for", "on", "with",
      "block", "stream", "file", "/var/lib", "/home/user", "INFO", "DEBUG", "WARN", "=", ":"};
  std::vector<bench_part> parts;
  std::mt19937_64 rng(20261217);
  {
    std::string s;
    uint64_t line = 0;
    while (s.size() < each) {
      s += "2026-12-17 07:" + std::to_string(10 + line % 50) + ":" + std::to_string(line % 60) +
           " [" + std::to_string(1000 + rng() % 64) + "] ";
      const int n = 4 + static_cast<int>(rng() % 10);
      for (int k = 0; k < n; ++k) {
        s += words[rng() % (sizeof words / sizeof words[0])];
        s += rng() % 5 == 0 ? " " + std::to_string(rng() % 100000) + " " : " ";
      }
      s += "\n";
      ++line;
    }
    parts.push_back({"text", std::vector<uint8_t>(s.begin(), s.begin() + each)});
  }
  {
    std::vector<uint8_t> v(each, 0);
    for (size_t r = 0; r * 512 + 512 <= each; ++r) {
      uint8_t *rec = &v[r * 512];
      const uint64_t fields[] = {r, 1700000000 + r * 3, rng() % 4096, 0x1000 + (r % 7)};
      for (size_t k = 0; k < 4; ++k)
        for (int b = 0; b < 8; ++b) rec[k * 8 + b] = static_cast<uint8_t>(fields[k] >> (8 * b));
      const std::string name = std::string(words[r % 12]) + "_" + std::to_string(r % 1000) + ".dat";
      memcpy(rec + 32, name.data(), name.size());
      for (int k = 0; k < 64; ++k) rec[128 + k] = static_cast<uint8_t>(rng() % 16);
    }
    parts.push_back({"records", v});
  }
  {
    std::vector<uint8_t> v(each, 0);
    for (size_t at = 0; at + 4096 <= each; at += 4096)
      if (rng() % 8 == 0)
        for (size_t k = 0; k < 4096; ++k) v[at + k] = static_cast<uint8_t>(rng());
    parts.push_back({"sparse", v});
  }
  {
    std::vector<uint8_t> v(each);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    parts.push_back({"random", v});
  }
  return parts;
}

inline struct sockaddr_in bench_ipv4(const std::string &addr, int port) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

// A listening socket on addr with a port of the system's choice.
inline int bench_listen_any(const std::string &addr, int *port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = bench_ipv4(addr, 0);
  if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
      listen(s, 4) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return s;
}

// Keeps the calling thread on the processors of a list such as "4,5" or
// "4-7"; an empty list leaves it where it may run. False on a bad list.
inline bool bench_pin_self(const std::string &cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t at = 0; at < cpus.size();) {
    size_t end = cpus.find(',', at);
    if (end == std::string::npos) end = cpus.size();
    std::string item = cpus.substr(at, end - at);
    size_t dash = item.find('-');
    char *rest = nullptr;
    long lo = strtol(item.c_str(), &rest, 10), hi = lo;
    if (dash != std::string::npos) hi = strtol(item.c_str() + dash + 1, &rest, 10);
    if (item.empty() || *rest != '\0' || lo < 0 || hi < lo || hi >= CPU_SETSIZE) return false;
    for (long c = lo; c <= hi; c++) CPU_SET((int)c, &set);
    at = end + 1;
  }
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Raw TCP over loopback: one thread reads what the other writes, in pieces
// of `piece` bytes; the writer on writer_cpus and the reader on reader_cpus
// when given (bench_pin_self). Bytes per second, or a negative value on
// failure.
inline double bench_raw_tcp(const std::string &addr, uint64_t bytes, size_t piece,
                            const std::string &writer_cpus = "",
                            const std::string &reader_cpus = "") {
  if (!bench_pin_self(writer_cpus)) return -1;
  int port = 0;
  int ls = bench_listen_any(addr, &port);
  if (ls < 0) return -1;
  std::atomic<uint64_t> got{0};
  std::thread rd([&] {
    bench_pin_self(reader_cpus);
    int s = accept(ls, nullptr, nullptr);
    std::vector<char> buf(piece);
    ssize_t n;
    while (s >= 0 && (n = read(s, buf.data(), buf.size())) > 0) got += static_cast<uint64_t>(n);
    if (s >= 0) close(s);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = bench_ipv4(addr, port);
  double rate = -1;
  if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
    std::vector<char> buf(piece, 'x');
    const auto t0 = bench_clock::now();
    uint64_t sent = 0;
    while (sent < bytes) {
      ssize_t n = write(s, buf.data(), buf.size());
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    shutdown(s, SHUT_WR);
    close(s);
    rd.join();
    rate = static_cast<double>(got.load()) / bench_secs_since(t0);
  } else {
    close(s);
    shutdown(ls, SHUT_RDWR);
    rd.join();
  }
  close(ls);
  return rate;
}
