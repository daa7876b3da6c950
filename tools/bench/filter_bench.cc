// filter-bench: prints the master filter's scan of data without magics (all
// fourteen magics searched, the window never used up) in GB/s beside memmem
// of one magic and memcpy over the same bytes, and the scan at the server's
// default window and skip. Then a tar archive walked by the tar filter, and
// the BLOB parser on that archive with filter type 3 beside type 1.
//
//   filter-bench [seconds per figure, default 1] [MiB of data, default 64]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/text/array.h"
#include "lib_quillon_c/text/rs_scanner.h"
#include "libfilter/bp_filter.h"
#include "libfilter/bp_master_filter.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"

namespace {

double g_seconds = 1.0;
volatile uint64_t g_sink;

template <typename F>
double rate(uint64_t bytes, F pass) {
  using clock = std::chrono::steady_clock;
  pass();
  uint64_t done = 0;
  const auto start = clock::now();
  double elapsed = 0;
  do {
    pass();
    done += bytes;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < g_seconds);
  return double(done) / elapsed / 1e9;
}

// Random bytes in which no registered magic stands.
std::vector<uint8_t> without_magics(uint64_t n) {
  std::vector<uint8_t> d(n);
  std::mt19937_64 rng(5);
  for (auto &b : d) b = uint8_t(rng());
  const scanner_t *all = bp_filter_scanners()->combined;
  rs_scanner_match_t m;
  uint64_t from = 0;
  while (rs_scanner_find_one(all, d.data(), n, from, &m)) {
    d[m.position] ^= 0x55;
    from = m.position;
  }
  return d;
}

// Filters data in buffers of 4 MiB with a fresh master filter.
uint64_t filter_all(const std::vector<uint8_t> &d, int64_t window, uint32_t skip) {
  bp_master_filter_t *m = bp_master_filter_new(window, skip, ~0ull, 3, nullptr, nullptr);
  array_t *locations = array_new(sizeof(bp_filter_location_t));
  const uint64_t piece = 4 << 20;
  for (uint64_t at = 0; at < d.size(); at += piece) {
    array_clear(locations);
    bp_master_filter_find_next(m, d.data() + at, std::min(piece, d.size() - at), locations);
  }
  const uint64_t headers = m->filter->headers_found;
  array_free(locations);
  bp_master_filter_destroy(m);
  return headers;
}

std::string tar_archive(uint64_t target) {
  std::string a;
  std::mt19937_64 rng(9);
  for (int i = 0; a.size() < target; ++i) {
    std::string h(512, '\0');
    const uint64_t size = 1000 + rng() % 60000;
    snprintf(&h[0], 100, "file%06d", i);
    snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
    memcpy(&h[100], "0000644", 7);
    memcpy(&h[257], "ustar", 6);
    memcpy(&h[148], "        ", 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    a += h;
    std::string body(size + (512 - size % 512) % 512, 'x');
    a += body;
  }
  return a;
}

// The stream through a BLOB parser of the given filter type, in buffers of
// the senders' size; returns the data blocklets.
uint64_t parse_all(const bp_settings_t *s, const std::vector<uint8_t> &d, uint8_t filter_type) {
  bp_blob_parser_t *p = nullptr;
  error_stack_t *e = bp_blob_parser_create(s, nullptr, nullptr, false, nullptr, filter_type,
                                           nullptr, &p);
  if (e != nullptr) {
    fprintf(stderr, "filter-bench: %s\n", es_message(e, 0));
    exit(1);
  }
  const uint64_t size = bp_blob_parser_buffer_size(s);
  std::vector<uint8_t> buffer(size);
  uint64_t held = 0, at = 0, blocklets = 0;
  bp_parsed_blocklet_t b;
  for (;;) {
    const uint64_t fresh = std::min<uint64_t>(size - held, d.size() - at);
    memcpy(buffer.data() + held, d.data() + at, fresh);
    at += fresh;
    const bool final = at == d.size();
    bp_blob_parser_parse(p, buffer.data(), held, fresh, final);
    while (bp_blob_parser_next_blocklet(p, &b)) blocklets += 1;
    const uint64_t used = bp_blob_parser_consumed(p);
    held = held + fresh - used;
    memmove(buffer.data(), buffer.data() + used, held);
    if (final) break;
  }
  bp_blob_parser_destroy(p);
  return blocklets;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_seconds = atof(argv[1]);
  const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 64;
  bp_filter_library_initialise();
  const uint64_t n = mib << 20;
  const std::vector<uint8_t> d = without_magics(n);
  std::vector<uint8_t> copy(n);

  const double scan = rate(n, [&] { g_sink += filter_all(d, -1, 0); });
  const double defaults = rate(n, [&] {
    g_sink += filter_all(d, BP_FILTER_DEFAULT_SCAN_WINDOW, BP_FILTER_DEFAULT_SKIP_LENGTH);
  });
  const double one_magic =
      rate(n, [&] { g_sink += reinterpret_cast<uintptr_t>(memmem(d.data(), n, "ustar", 5)); });
  const double copying = rate(n, [&] {
    memcpy(copy.data(), d.data(), n);
    g_sink += copy[n / 2];
  });
  printf("data without magics, %llu MiB in 4 MiB buffers:\n", static_cast<unsigned long long>(mib));
  printf("  master filter, all 14 magics, whole stream searched  %8.2f GB/s\n", scan);
  printf("  master filter at the defaults (1 MiB window, 20 MiB skip) %5.2f GB/s\n", defaults);
  printf("  memmem of one magic (\"ustar\")                       %8.2f GB/s\n", one_magic);
  printf("  memcpy                                               %8.2f GB/s\n", copying);

  const std::string tar = tar_archive(n);
  const std::vector<uint8_t> t(tar.begin(), tar.end());
  uint64_t headers = 0;
  const double walk = rate(t.size(), [&] {
    headers = filter_all(t, BP_FILTER_DEFAULT_SCAN_WINDOW, BP_FILTER_DEFAULT_SKIP_LENGTH);
  });
  printf("tar archive of %llu members walked by the tar filter    %8.2f GB/s\n",
         static_cast<unsigned long long>(headers), walk);
  // The parser at the server's settings on a tar archive, with the filter
  // stage (type 3) and without it (type 1).
  bp_settings_t *settings = bp_settings_create();
  const uint64_t parser_bytes = std::min<uint64_t>(t.size(), 256ull << 20);
  const std::vector<uint8_t> pt(t.begin(), t.begin() + parser_bytes);
  const double filtered = rate(pt.size(), [&] { g_sink += parse_all(settings, pt, 3); });
  const double plain = rate(pt.size(), [&] { g_sink += parse_all(settings, pt, 1); });
  printf("BLOB parser on that archive, server settings: type 3 %8.1f MB/s   type 1 %8.1f MB/s\n",
         filtered * 1000, plain * 1000);
  bp_settings_destroy(settings);
  bp_filter_library_finalise();
  return 0;
}
