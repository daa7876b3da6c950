// structures: prints, on one core, the in-memory storage structures' speeds
// beside a standard peer measured in the same run:
//   - rs_bitmap count and find-run in bits/ns beside a std::popcount loop
//     over the same words;
//   - rs_cache (LRU) and rs_cache_lib look-ups with aging in ns/op beside a
//     std::unordered_map plus std::list LRU on the same keys;
//   - bits set in RLC and Tanaka bitmaps at densities 1/64 and 1/4096 in
//     ns/op beside the same bits set in a plain bitmap.
//
//   structures [seconds per figure, default 0.5]
#include <sched.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <random>
#include <unordered_map>
#include <vector>

#include "lib_quillon_c/store/bitmap.h"
#include "lib_quillon_c/store/rs_bitmap.h"
#include "lib_quillon_c/store/rs_bitmap_compress.h"
#include "lib_quillon_c/store/rs_cache.h"
#include "lib_quillon_c/store/rs_cache_lib.h"

namespace {

double g_seconds = 0.5;
volatile uint64_t g_sink;  // keeps results alive

using clock_type = std::chrono::steady_clock;

// Runs pass (which does `ops` operations) until the time is up; ns per op.
template <typename F>
double ns_per_op(uint64_t ops, F pass) {
  pass();  // warm up
  uint64_t done = 0;
  const auto start = clock_type::now();
  double elapsed = 0;
  do {
    pass();
    done += ops;
    elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  } while (elapsed < g_seconds);
  return elapsed * 1e9 / static_cast<double>(done);
}

void bitmap_figures() {
  const uint64_t n = uint64_t{1} << 24;
  std::mt19937_64 rng(1);
  rs_bitmap_t *b = rs_bitmap_create(n);
  for (uint64_t w = 0; w < n / 64; ++w) b->words[w] = rng() & rng();  // density 1/4: short runs
  const std::vector<uint64_t> words(b->words, b->words + n / 64);

  const double count = ns_per_op(n, [&] { g_sink = rs_bitmap_count(b); });
  const double peer = ns_per_op(n, [&] {
    uint64_t total = 0;
    for (uint64_t w : words) total += static_cast<uint64_t>(std::popcount(w));
    g_sink = total;
  });
  // A run longer than any present, so the search walks the whole bitmap.
  uint64_t first = 0;
  const double run = ns_per_op(n, [&] { g_sink = rs_bitmap_find_run(b, 1, 64, &first); });
  std::printf("rs_bitmap (%llu bits, density 1/4)\n", static_cast<unsigned long long>(n));
  std::printf("  count                 %8.2f bits/ns   std::popcount loop %8.2f bits/ns\n",
              1 / count, 1 / peer);
  std::printf("  find run of 64 ones   %8.2f bits/ns   std::popcount loop %8.2f bits/ns\n",
              1 / run, 1 / peer);
  rs_bitmap_destroy(b);
}

// The peer: an unordered_map of keys to list positions, front = most recent.
struct std_lru {
  std::list<uint64_t> order;
  std::unordered_map<uint64_t, std::pair<uint64_t, std::list<uint64_t>::iterator>> map;
  uint64_t *lookup(uint64_t key) {
    auto it = map.find(key);
    if (it == map.end()) return nullptr;
    order.splice(order.begin(), order, it->second.second);
    return &it->second.first;
  }
};

void cache_figures() {
  const uint64_t entries = 1 << 16, ops = 1 << 20;
  std::mt19937_64 rng(2);
  std::vector<uint64_t> keys(entries), stream(ops);
  for (auto &k : keys) k = rng() | 1;  // non-zero, spread over the hash table's leading bytes
  for (auto &s : stream) s = keys[rng() % entries];

  cache_t *c = rs_cache_create(entries, 8, 8, CACHE_AGING_LRU);
  cache_lib_t *l = rs_cache_lib_create(false, 8, entries, entries);
  std_lru peer;
  for (uint64_t k : keys) {
    rs_cache_insert(c, &k, &k);
    rs_cache_lib_add(l, k, &k);
    peer.order.push_front(k);
    peer.map[k] = {k, peer.order.begin()};
  }
  const double rc = ns_per_op(ops, [&] {
    uint64_t sum = 0;
    for (uint64_t k : stream) sum += *static_cast<uint64_t *>(rs_cache_lookup(c, &k));
    g_sink = sum;
  });
  const double rl = ns_per_op(ops, [&] {
    uint64_t sum = 0;
    for (uint64_t k : stream) {
      cache_reference *r = nullptr;
      sum += *static_cast<uint64_t *>(rs_cache_lib_get_reference(l, k, &r));
      rs_cache_lib_reference_release(r);  // back to the front of the unreferenced list
    }
    g_sink = sum;
  });
  const double sp = ns_per_op(ops, [&] {
    uint64_t sum = 0;
    for (uint64_t k : stream) sum += *peer.lookup(k);
    g_sink = sum;
  });
  std::printf("look-up with aging (%llu entries, random keys)\n", static_cast<unsigned long long>(entries));
  std::printf("  rs_cache LRU          %8.1f ns/op     unordered_map + list LRU %8.1f ns/op\n", rc, sp);
  std::printf("  rs_cache_lib ref+rel  %8.1f ns/op     unordered_map + list LRU %8.1f ns/op\n", rl, sp);
  rs_cache_destroy(c);
  rs_cache_lib_destroy(l);
}

// ns per bit set into an empty bitmap of n bits until one bit in `density`
// is set, in the given method.
double set_bits(uint32_t method, uint64_t n, uint64_t density, bool *stayed) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> bits(n / density);
  for (auto &b : bits) b = rng() % n;
  *stayed = true;
  return ns_per_op(bits.size(), [&] {
    bitmap_t *b = bitmap_create(n);
    if (method != BITMAP_COMPRESS_NULL && !bitmap_compress(b, method)) *stayed = false;
    for (uint64_t i : bits) bitmap_put(b, i);
    if (bitmap_is_compressed(b) != (method != BITMAP_COMPRESS_NULL)) *stayed = false;
    bitmap_destroy(b);
  });
}

void compressed_figures() {
  const uint64_t n = uint64_t{1} << 16;
  std::printf("bits set into a compressed bitmap (%llu bits, from empty)\n",
              static_cast<unsigned long long>(n));
  for (uint64_t density : {64u, 4096u}) {
    bool kept = true;
    const double plain = set_bits(BITMAP_COMPRESS_NULL, n, density, &kept);
    for (uint32_t method : {BITMAP_COMPRESS_RLC, BITMAP_COMPRESS_TANAKA}) {
      const double t = set_bits(method, n, density, &kept);
      std::printf("  %-6s density 1/%-5llu %8.1f ns/op     plain set %8.1f ns/op%s\n",
                  rs_bitmap_compress_name(method), static_cast<unsigned long long>(density), t, plain,
                  kept ? "" : "  (turned plain)");
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  if (g_seconds <= 0) {
    std::fprintf(stderr, "usage: structures [seconds per figure]\n");
    return 2;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  const bool pinned = sched_setaffinity(0, sizeof one, &one) == 0;
  std::printf("structures: %.2f s a figure%s\n", g_seconds, pinned ? ", pinned to one core" : "");
  bitmap_figures();
  cache_figures();
  compressed_figures();
  return 0;
}
