// zavo2-bench: stores and retrieves through the zavo2 API to the test
// appliance's Vuridodid service over loopback, beside single-core MD5 and a
// plain loopback TCP copy. Store figures for new data and for a second
// store of the same data (plain StreamBLOB and the BNP differencing way),
// with the bytes each put on the link, and retrieve.
//
//   zavo2-bench [--mib N] [--address A] [--appliance PATH] [--repeat N]
//
// With --repeat N it stores the data once and retrieves it N times (the
// first retrieve warms the store's caches and is left out of the median),
// a steadier figure of the retrieve alone.
// Without --appliance the one beside this build is started on --address
// (default: a loopback address of its own through the tests' reservation,
// so that it never takes a running test's) with a temporary store and
// stopped at the end (under $TMPDIR when it is set).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/shared_memory.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "tests/support/loopback.h"
#include "tools/bench/bench_util.h"
#include "vuridodid/api/zavo2.h"

namespace {

bool check(uint32_t rc, char *text, const char *what) {
  if (rc == 0) return true;
  fprintf(stderr, "%s: %s\n", what, text != nullptr ? text : zavo2_error_string(rc));
  zavo2_free_string(text);
  return false;
}

#define CALL(expr)                                  \
  do {                                              \
    char *text = nullptr;                           \
    if (!check((expr), text, #expr)) return false;  \
  } while (0)

struct link_t {
  zavo2_credential_t *credential = nullptr;
  zavo2_handle_t *handle = nullptr;
  zavo2_session_t *session = nullptr;
  uint32_t tag_length = 0;
};

bool open_link(const std::string &host, link_t *l) {
  CALL(zavo2_credential_create_password(ZAVO2_SECURITY_NONE, "", 0, &l->credential, &text));
  CALL(zavo2_handle_create_remote_with_credential(host.c_str(), 1062, 60, "default", l->credential,
                                                  0, &l->handle, &text));
  CALL(zavo2_connect(l->handle, 0, &text));
  CALL(zavo2_open(l->handle, 0, &text));
  CALL(zavo2_session_create(l->handle, 0, &l->session, &text));
  CALL(zavo2_get_tag_length(l->handle, &l->tag_length, &text));
  CALL(zavo2_session_start(l->session, 0, &text));
  return true;
}

void close_link(link_t *l) {
  char *text = nullptr;
  zavo2_session_finish(l->session, 0, &text);
  zavo2_session_destroy(l->session, 0, &text);
  zavo2_disconnect(l->handle, 0, &text);
  zavo2_handle_destroy(l->handle, 0, &text);
  zavo2_credential_destroy(l->credential, 0, &text);
  zavo2_free_string(text);
}

// One store in 1 MiB writes (from the shared-memory segment when one is
// named, the store then colocated); seconds and the link's bytes sent.
bool store(link_t *l, const std::vector<uint8_t> &data, uint64_t flags, zavo2_tag_t *tag,
           double *seconds, uint64_t *sent, const char *segment = nullptr) {
  zavo2_store_t *s = nullptr;
  zavo2_buffer_t *b = nullptr;
  const auto t0 = bench_clock::now();
  CALL(zavo2_store_create(l->session, 0, &s, &text));
  CALL(zavo2_store_start(s, flags, &text));
  CALL(zavo2_buffer_create(0, &b, &text));
  const size_t piece = 1 << 20;
  if (segment != nullptr) CALL(zavo2_buffer_attach_shared_memory(b, segment, data.size(), 0, &text));
  for (size_t at = 0; at < data.size(); at += piece) {
    size_t n = std::min(piece, data.size() - at);
    if (segment != nullptr) {
      CALL(zavo2_store_buffer(s, b, n, 0, &text));
      continue;
    }
    CALL(zavo2_buffer_attach_memory(b, const_cast<uint8_t *>(data.data()) + at, n, 0, &text));
    CALL(zavo2_store_buffer(s, b, n, 0, &text));
    CALL(zavo2_buffer_detach(b, 0, &text));
  }
  CALL(zavo2_store_tag(s, 0, tag, &text));
  CALL(zavo2_store_finish(s, 0, &text));
  *seconds = bench_secs_since(t0);
  zavo2_link_statistics_t link{};
  CALL(zavo2_store_get_link_statistics(s, 0, &link, &text));
  *sent = link.actual_tx;
  CALL(zavo2_store_destroy(s, 0, &text));
  CALL(zavo2_buffer_destroy(b, 0, &text));
  return true;
}

// Reads the BLOB into out in 1 MiB reads, or colocated into the segment
// (of out's size) when one is named.
bool retrieve(link_t *l, const zavo2_tag_t *tag, std::vector<uint8_t> *out, double *seconds,
              const char *segment = nullptr) {
  zavo2_retrieve_t *r = nullptr;
  zavo2_buffer_t *b = nullptr;
  const auto t0 = bench_clock::now();
  CALL(zavo2_retrieve_create(l->session, 0, &r, &text));
  CALL(zavo2_retrieve_start(
      r, tag, segment != nullptr ? ZAVO2_FLAG_COLOCATED : ZAVO2_FLAG_SERVER_READ_BUFFERED, &text));
  CALL(zavo2_buffer_create(0, &b, &text));
  uint64_t remaining = 1, at = 0;
  const uint64_t piece = 1 << 20;
  if (segment != nullptr) CALL(zavo2_buffer_attach_shared_memory(b, segment, out->size(), 0, &text));
  while (remaining > 0 && at < out->size()) {
    uint64_t got = 0, n = std::min<uint64_t>(piece, out->size() - at);
    if (segment != nullptr) {
      CALL(zavo2_retrieve_buffer(r, b, n, 0, &got, &remaining, &text));
    } else {
      CALL(zavo2_buffer_attach_memory(b, out->data() + at, n, 0, &text));
      CALL(zavo2_retrieve_buffer(r, b, 0, 0, &got, &remaining, &text));
      CALL(zavo2_buffer_detach(b, 0, &text));
    }
    if (got == 0) break;
    at += got;
  }
  CALL(zavo2_retrieve_finish(r, 0, &text));
  CALL(zavo2_retrieve_destroy(r, 0, &text));
  CALL(zavo2_buffer_destroy(b, 0, &text));
  *seconds = bench_secs_since(t0);
  return at == out->size();
}

pid_t start_appliance(const std::string &bin, const std::string &address, std::string *store) {
  const char *dir = getenv("TMPDIR");
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zavo2-bench-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) return -1;
  *store = tmpl;
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(bin.c_str(), bin.c_str(), "--listen", address.c_str(), "--store", store->c_str(),
          "--dm-port", "0", "--ost-port", "0", "--mi-port", "0", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string seen;
  char buf[256];
  ssize_t n;
  while (seen.find("ready") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0)
    seen.append(buf, static_cast<size_t>(n));
  close(out[0]);
  return seen.find("ready") != std::string::npos ? pid : -1;
}

// A new POSIX shared-memory segment of size bytes named under base,
// mapped read-write, or null.
shared_memory_t *new_segment(const char *base, uint64_t size) {
  rope_t *name = rope_create_str("");
  shared_memory_t *m = nullptr;
  error_stack_t *es = rs_shared_memory_create(base, size, 0600, name);
  if (es == nullptr) es = rs_shared_memory_open(name, SHARED_MEMORY_POSIX, SHARED_MEMORY_READ_WRITE, &m);
  rope_destroy(name);
  if (es != nullptr) {
    fprintf(stderr, "shared memory: %s\n", es_text(es, ES_LAYOUT_NESTED_NO_NL));
    es_free(es);
  }
  return m;
}

void drop_segment(shared_memory_t *m) {
  if (m == nullptr) return;
  es_free(rs_shared_memory_remove(m));
  rs_shared_memory_destroy(m);
}

double mb(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

void fill_random(std::vector<uint8_t> *data, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= data->size(); i += 8) {
    uint64_t v = rng();
    memcpy(&(*data)[i], &v, 8);
  }
}

// One plain store, then repeat retrieves of it; the median rate of all but
// the first.
bool run_retrieves(const std::string &host, uint64_t bytes, int repeat) {
  link_t l;
  if (!open_link(host, &l)) return false;
  std::vector<uint8_t> data(bytes);
  fill_random(&data, 12345);
  zavo2_tag_t *tag = nullptr;
  char *text = nullptr;
  if (!check(zavo2_tag_create(&tag, l.tag_length, &text), text, "tag")) return false;
  double seconds = 0;
  uint64_t sent = 0;
  if (!store(&l, data, ZAVO2_FLAG_SKIP_COMPACTION, tag, &seconds, &sent)) return false;
  printf("zavo2 API to the appliance on %s, %.0f MiB of random data, %d retrieves\n",
         host.c_str(), bytes / 1048576.0, repeat);
  std::vector<uint8_t> back(bytes);
  std::vector<double> rates;
  bool same = true;
  for (int i = 0; i < repeat; i++) {
    if (!retrieve(&l, tag, &back, &seconds)) return false;
    same = same && back == data;
    if (i > 0 || repeat == 1) rates.push_back(mb(bytes, seconds));
    printf("  retrieve %2d %8.1f MB/s\n", i + 1, mb(bytes, seconds));
  }
  printf("  retrieve median       %8.1f MB/s   %s\n", median(rates),
         same ? "byte-identical" : "DIFFERENT");
  zavo2_tag_destroy(tag, &text);
  close_link(&l);
  double tcp = bench_raw_tcp(host, bytes * 4, 1 << 20);
  printf("  bound: loopback TCP copy %8.1f MB/s\n", tcp / 1e6);
  return true;
}

bool run(const std::string &host, uint64_t bytes) {
  link_t l;
  if (!open_link(host, &l)) return false;
  std::vector<uint8_t> data(bytes);
  auto fill = [&](uint64_t seed) { fill_random(&data, seed); };
  zavo2_tag_t *tag = nullptr;
  char *text = nullptr;
  if (!check(zavo2_tag_create(&tag, l.tag_length, &text), text, "tag")) return false;
  struct mode_t {
    const char *name;
    uint64_t flags;
  };
  const mode_t modes[] = {{"plain", ZAVO2_FLAG_SKIP_COMPACTION},
                          {"BNP", ZAVO2_FLAG_BNP | ZAVO2_FLAG_SKIP_COMPACTION}};
  printf("zavo2 API to the appliance on %s, %.0f MiB of random data per store\n", host.c_str(),
         bytes / 1048576.0);
  uint64_t seed = 12345;
  for (const mode_t &m : modes) {
    // Each mode stores data of its own, so its first store is new data.
    fill(seed++);
    for (const char *round : {"new", "duplicate"}) {
      double seconds = 0;
      uint64_t sent = 0;
      if (!store(&l, data, m.flags, tag, &seconds, &sent)) return false;
      printf("  store %-5s %-9s %8.1f MB/s   link %6.2f %% of the bytes\n", m.name, round,
             mb(bytes, seconds), 100.0 * sent / bytes);
    }
  }
  std::vector<uint8_t> back(bytes);
  double seconds = 0;
  if (!retrieve(&l, tag, &back, &seconds)) return false;
  printf("  retrieve              %8.1f MB/s   %s\n", mb(bytes, seconds),
         back == data ? "byte-identical" : "DIFFERENT");

  // Colocated: the same bytes through shared-memory segments (names under
  // the appliance's "/vd-" prefix).
  shared_memory_t *in = new_segment("vd-zavo2-bench-in", bytes);
  shared_memory_t *out = new_segment("vd-zavo2-bench-out", bytes);
  if (in != nullptr && out != nullptr) {
    const char *in_name = rope_str(rs_shared_memory_name(in));
    const char *out_name = rope_str(rs_shared_memory_name(out));
    fill(seed++);
    memcpy(rs_shared_memory_address(in), data.data(), bytes);
    for (const char *round : {"new", "duplicate"}) {
      uint64_t sent = 0;
      if (!store(&l, data, ZAVO2_FLAG_COLOCATED | ZAVO2_FLAG_SKIP_COMPACTION, tag, &seconds,
                 &sent, in_name))
        break;
      printf("  store shm   %-9s %8.1f MB/s   link %6.2f %% of the bytes\n", round,
             mb(bytes, seconds), 100.0 * sent / bytes);
    }
    if (retrieve(&l, tag, &back, &seconds, out_name))
      printf("  retrieve shm          %8.1f MB/s   %s\n", mb(bytes, seconds),
             memcmp(rs_shared_memory_address(out), data.data(), bytes) == 0 ? "byte-identical"
                                                                              : "DIFFERENT");
  }
  drop_segment(in);
  drop_segment(out);
  zavo2_tag_destroy(tag, &text);
  close_link(&l);

  uint8_t digest[16];
  double md5 = bench_rate(bytes, 1.0, [&] { sf_md5_buffer(data.data(), data.size(), digest); });
  double tcp = bench_raw_tcp(host, bytes * 4, 1 << 20);
  printf("  bounds: single-core MD5 %8.1f MB/s, loopback TCP copy %8.1f MB/s\n", md5 / 1e6,
         tcp / 1e6);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t mib = 64;
  int repeat = 0;
  std::string address, appliance;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--address") address = argv[i + 1];
    else if (a == "--appliance") appliance = argv[i + 1];
    else if (a == "--repeat") repeat = atoi(argv[i + 1]);
  }
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", &self[0], self.size() - 1);
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string root = self.substr(0, self.rfind('/'));
  root = root.substr(0, root.rfind('/'));
  if (appliance.empty()) appliance = root + "/appliance/ost-appliance";
  if (address.empty()) address = orvik_test::reserved_loopback();
  std::string store;
  pid_t pid = start_appliance(appliance, address, &store);
  if (pid < 0) {
    fprintf(stderr, "the appliance %s did not start on %s\n", appliance.c_str(), address.c_str());
    return 1;
  }
  char *text = nullptr;
  bool ok = check(zavo2_initialize("zavo2-bench", &text), text, "zavo2_initialize") &&
            (repeat > 0 ? run_retrieves(address, mib << 20, repeat) : run(address, mib << 20));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::string cmd = "rm -rf '" + store + "'";
  if (system(cmd.c_str()) != 0) {
  }
  text = nullptr;
  zavo2_finalize(&text);
  zavo2_free_string(text);
  return ok ? 0 : 1;
}
