// blob-parser-bench: the BLOB parser without filtering (server settings:
// Flex5 8192/16384/32768, MD5) fed the way the senders feed it (parse,
// take every blocklet, drop what was consumed, append), beside the
// parse-and-hash pipeline alone over the same bytes and memcpy. The
// sender's own copies (append, drop) are not the parser's work: each row
// prints the whole loop and the time inside the parser's calls. Beside
// each row the pipeline (mode 0, hash block count 64) runs the same way:
// the same buffer, the same blocks with the same carry-over (every
// blocklet but the last of a non-final block taken, its length and hash
// read, the last hashed only if the block is final), so the parser's own
// cost shows at each buffer size; the goal line compares the two. Prints;
// never fails.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_util.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/blocklets.h"
#include "lib_quillon_c/sig/signature.h"
#include "vuridodid/lib/base/bp_settings.h"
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

// The pipeline alone, fed like the parser: the block in the buffer is cut
// and hashed, every blocklet but a non-final block's last is taken (length
// and hash), the last is carried into the next block. Seconds inside the
// pipeline's calls are added to *inside.
uint64_t pipeline_stream(blocklets_object_t *pipe, const std::vector<uint8_t> &data,
                         std::vector<uint8_t> &buffer, uint64_t size, double *inside) {
  uint64_t at = 0, carried = 0, blocklets = 0;
  uint8_t hash[SF_MAX_WIDTH];
  for (;;) {
    const uint64_t fresh = std::min<uint64_t>(size - carried, data.size() - at);
    memcpy(buffer.data() + carried, data.data() + at, fresh);
    at += fresh;
    const bool final = at == data.size();
    const uint64_t length = carried + fresh;
    const auto t0 = bench_clock::now();
    blocklets_reset(pipe);
    if (final)
      blocklets_parse(pipe, buffer.data(), length, nullptr, 0);
    else
      blocklets_parse_lazy_last(pipe, buffer.data(), length, nullptr, 0);
    const uint64_t count = blocklets_parsed_count(pipe);
    const uint64_t taken = final ? count : count - 1;
    uint64_t used = 0;
    for (uint64_t i = 0; i < taken; ++i) used += blocklets_get(pipe, i, hash);
    g_sink = hash[0];
    blocklets += taken;
    *inside += bench_secs_since(t0);
    carried = length - used;
    memmove(buffer.data(), buffer.data() + used, carried);
    if (final) return blocklets;
  }
}

// Fastest passes after a warm-up: the whole loop and the time inside the
// calls.
struct best_t {
  double whole = 0, inside = 0;
  void add(double w, double i) {
    if (whole == 0 || w < whole) whole = w;
    if (inside == 0 || i < inside) inside = i;
  }
};

// Passes of a and b taken in turn for `seconds`, so that a neighbour's burst
// on a shared machine falls on both alike.
template <typename A, typename B>
void alternate(double seconds, A a, B b, best_t *best_a, best_t *best_b) {
  double t = 0;
  a(&t);
  b(&t);
  const auto start = bench_clock::now();
  do {
    for (int k = 0; k < 2; ++k) {
      double inside = 0;
      const auto t0 = bench_clock::now();
      k == 0 ? a(&inside) : b(&inside);
      (k == 0 ? best_a : best_b)->add(bench_secs_since(t0), inside);
    }
  } while (bench_secs_since(start) < seconds);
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

  bp_blob_parser_t *p = nullptr;
  if (error_stack_t *e = bp_blob_parser_create(s, nullptr, nullptr, false, nullptr, 1, nullptr, &p)) {
    std::fprintf(stderr, "blob-parser-bench: %s\n", es_text(e, 1));
    return 1;
  }
  struct Row {
    const char *name;
    uint64_t size;
    double own, same;  // parser's and pipeline's rates inside their calls
  } rows[] = {{"senders' buffer", bp_blob_parser_buffer_size(s), 0, 0},
              {"4 MiB buffer", 4u << 20, 0, 0},
              {"one final parse", n, 0, 0}};
  // The parser within a few percent of the pipeline run the same way.
  const double goal = 0.95;
  std::printf("memcpy                          %8.1f MB/s\n", mem / 1e6);
  std::printf("pipeline alone (Flex5, MD5)     %8.1f MB/s\n", pipeline / 1e6);
  for (Row &r : rows) {
    std::vector<uint8_t> buffer(r.size);
    uint64_t count = 0, same_count = 0;
    best_t parser, same_way;
    alternate(
        8, [&](double *t) { count = parse_stream(p, data, buffer, r.size, t); },
        [&](double *t) { same_count = pipeline_stream(pipe, data, buffer, r.size, t); }, &parser,
        &same_way);
    const double rate = n / parser.whole, own = n / parser.inside;
    const double same_rate = n / same_way.whole, same = n / same_way.inside;
    r.own = own;
    r.same = same;
    std::printf("parser, %-16s %7lu B %8.1f MB/s with the copies, parser's calls %8.1f MB/s"
                "  (%lu blocklets, %.0f%% of the pipeline)\n",
                r.name, static_cast<unsigned long>(r.size), rate / 1e6, own / 1e6,
                static_cast<unsigned long>(count), 100 * own / pipeline);
    std::printf("  pipeline the same way  %7lu B %8.1f MB/s with the copies, pipeline's calls"
                " %6.1f MB/s  (%lu blocklets; parser %.0f%% of it)\n",
                static_cast<unsigned long>(r.size), same_rate / 1e6, same / 1e6,
                static_cast<unsigned long>(same_count), 100 * own / same);
    if (same_count != count)
      std::printf("  blocklet counts differ: the pipeline's blocks are not the parser's\n");
  }
  std::printf("goal: the parser within a few percent of the pipeline\n");
  for (const Row &r : rows) {
    const double ratio = r.own / r.same;
    std::printf("goal %-24s parser %8.1f MB/s, pipeline the same way %8.1f MB/s:"
                " %3.0f%% (bound %.0f%%) %s\n",
                r.name, r.own / 1e6, r.same / 1e6, 100 * ratio,
                100 * goal, ratio >= goal ? "PASS" : "below");
  }
  bp_blob_parser_destroy(p);
  blocklets_destroy(pipe);
  blocklet_parser_free(cutter);
  bp_settings_destroy(s);
  return 0;
}
