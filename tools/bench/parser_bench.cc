// blob-parser-bench: the BLOB parser without filtering (server settings:
// Flex5 8192/16384/32768, MD5) fed the way the senders feed it (parse,
// take every blocklet, drop what was consumed, append), beside the
// parse-and-hash pipeline alone over the same bytes and memcpy. The
// sender's own copies (append, drop) are not the parser's work: each row
// prints the whole loop and the time inside the parser's calls, which is
// what the goal compares. Prints; never fails.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/blocklets.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/handle/bp_settings.h"
#include "vuridodid/lib/parse/bp_blob_parser.h"

namespace {

volatile uint64_t g_sink;

// The stream through one parser in buffers of `size` bytes; seconds spent
// inside the parser's calls are added to *inside.
uint64_t parse_stream(bp_blob_parser_t *p, const std::vector<uint8_t> &data,
                      std::vector<uint8_t> &buffer, uint64_t size, double *inside) {
  uint64_t at = 0, carried = 0, blocklets = 0;
  bp_blob_parser_set_offset(p, 0);
  for (;;) {
    const uint64_t fresh = std::min<uint64_t>(size - carried, data.size() - at);
    memcpy(buffer.data() + carried, data.data() + at, fresh);
    at += fresh;
    const bool final = at == data.size();
    const auto t0 = bench_clock::now();
    if (error_stack_t *e = bp_blob_parser_parse(p, buffer.data(), carried, fresh, final)) {
      std::fprintf(stderr, "blob-parser-bench: %s\n", es_text(e, 1));
      es_free(e);
      return 0;
    }
    bp_parsed_blocklet_t b;
    while (bp_blob_parser_next_blocklet(p, &b)) ++blocklets;
    const uint64_t used = bp_blob_parser_consumed(p);
    *inside += bench_secs_since(t0);
    carried = carried + fresh - used;
    memmove(buffer.data(), buffer.data() + used, carried);
    if (final) return blocklets;
  }
}

}  // namespace

int main() {
  const uint64_t n = 64u << 20;
  std::vector<uint8_t> data(n);
  std::mt19937_64 rng(42);
  for (uint64_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  bp_settings_t *s = bp_settings_create();
  bp_settings_set(s, BP_SETTING_BLOCKLET_PARSER, 5);
  bp_settings_set(s, BP_SETTING_MINIMUM_BLOCKLET_LENGTH, 8192);
  bp_settings_set(s, BP_SETTING_MEAN_BLOCKLET_LENGTH, 16384);
  bp_settings_set(s, BP_SETTING_MAXIMUM_BLOCKLET_LENGTH, 32768);
  bp_settings_set(s, BP_SETTING_HASH_FUNCTION, 0);

  std::vector<uint8_t> copy(n);
  const double mem = bench_rate(n, 3, [&] {
    memcpy(copy.data(), data.data(), n);
    g_sink = copy[n / 2];
  });

  blocklet_parser_t *cutter = bp_settings_create_parser(s);
  blocklets_object_t *pipe = nullptr;
  if (error_stack_t *e = blocklets_create(nullptr, cutter, SF_MD5, BLOCKLETS_MODE_CALLER,
                                          BP_BLOB_PARSER_HASH_BLOCK_COUNT, 0, &pipe)) {
    std::fprintf(stderr, "blob-parser-bench: %s\n", es_text(e, 1));
    return 1;
  }
  const double pipeline = bench_rate(n, 6, [&] {
    blocklets_reset(pipe);
    blocklets_parse(pipe, data.data(), n, nullptr, 0);
    g_sink = blocklets_parsed_count(pipe);
  });
  blocklets_destroy(pipe);
  blocklet_parser_free(cutter);

  bp_blob_parser_t *p = nullptr;
  if (error_stack_t *e = bp_blob_parser_create(s, nullptr, nullptr, false, nullptr, 1, nullptr, &p)) {
    std::fprintf(stderr, "blob-parser-bench: %s\n", es_text(e, 1));
    return 1;
  }
  struct Row {
    const char *name;
    uint64_t size;
  } rows[] = {{"parser, senders' buffer", bp_blob_parser_buffer_size(s)},
              {"parser, 4 MiB buffer", 4u << 20},
              {"parser, one final parse", n}};
  std::printf("memcpy                          %8.1f MB/s\n", mem / 1e6);
  std::printf("pipeline alone (Flex5, MD5)     %8.1f MB/s\n", pipeline / 1e6);
  for (const Row &r : rows) {
    std::vector<uint8_t> buffer(r.size);
    uint64_t count = 0, passes = 0;
    double best = 0;  // the fastest pass after the warm-up
    const double rate = bench_rate(n, 6, [&] {
      double t = 0;
      count = parse_stream(p, data, buffer, r.size, &t);
      if (++passes > 1 && (best == 0 || t < best)) best = t;
    });
    const double own = n / best;
    std::printf("%-24s %7lu B %8.1f MB/s with the copies, parser's calls %8.1f MB/s"
                "  (%lu blocklets, %.0f%% of the pipeline)\n",
                r.name, static_cast<unsigned long>(r.size), rate / 1e6, own / 1e6,
                static_cast<unsigned long>(count), 100 * own / pipeline);
  }
  std::printf("goal: the parser within a few percent of the pipeline\n");
  bp_blob_parser_destroy(p);
  bp_settings_destroy(s);
  return 0;
}
