// engine-clusters: the cluster object's rates beside their bounds, in one
// run, on the blocklets of a tar of /usr/include (64 MiB by default):
//   - blocklet adds into clusters, compression off and on, beside memcpy of
//     the same bytes and the codec's own rate on the same blocklets;
//   - header images written and read per second beside MD5 of 32 KiB (the
//     library's MD5 and `openssl speed -bytes 32768 md5`);
//   - header reconstruction from a full body beside MD5 over that body.
// Usage: engine-clusters [MIB]. It prints; it never fails on a figure.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lib_quillon_c/compress/compress.h"
#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/sig/blocklet_parser.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "tools/bench/bench_start.h"
#include "vuridodid/lib/base/bp_settings.h"
#include "vuridodid/lib/engine/cluster/object/bp_cluster.h"
#include "vuridodid/lib/engine/state/bp_states.h"

namespace {

// The blocklets of one tar are cut and hashed once, before the timing starts, so the add loops
// measure cluster work and not parsing. main runs that list through two worlds, one with
// compression off and one with it on, then takes one full cluster from the second for the header
// and rebuild figures. Blocklets borrow their bytes, so the tar vector must stay alive and
// unresized while they are in use. The first argument of bench_rate is the work done per call: a
// byte count gives bytes per second, 1 gives calls per second.
struct blocklet_t {
  const uint8_t *data;
  uint64_t length;
  bp_blocklet_hash_t hash;
};

std::vector<uint8_t> usr_tar(uint64_t bytes) {
  std::vector<uint8_t> out(bytes);
  // Sorting by name keeps the stream in the same order from run to run, so a size limit cuts off
  // the same prefix of an unchanged tree.
  FILE *p = popen("tar -cf - --sort=name -C /usr include 2>/dev/null", "r");
  size_t have = 0, n;
  if (p != nullptr) {
    while (have < bytes && (n = fread(out.data() + have, 1, bytes - have, p)) > 0) have += n;
    pclose(p);
  }
  // Trims to what arrived. If popen fails, have is still 0 and the result is empty, which main
  // checks for.
  out.resize(have);
  return out;
}

std::vector<blocklet_t> cut(const bp_settings_t *settings, const std::vector<uint8_t> &data) {
  std::vector<blocklet_t> out;
  blocklet_parser_t *parser = bp_settings_create_parser(settings);
  for (uint64_t at = 0; at < data.size();) {
    // The parser sees everything that is left and returns the next blocklet's length, so the
    // blocklets cover the data in order with no gaps or overlaps.
    const uint64_t n = blocklet_parser_parse(parser, data.data() + at, data.size() - at);
    blocklet_t b{data.data() + at, n, {}};
    uint8_t digest[16];
    sf_md5_buffer(b.data, n, digest);
    bp_blocklet_hash_init(&b.hash, digest, 16);
    out.push_back(b);
    at += n;
  }
  blocklet_parser_free(parser);
  return out;
}

struct world_t {
  bp_settings_t *settings;
  bp_states_t *states;
  explicit world_t(int64_t compression) : settings(bp_settings_create()), states(nullptr) {
    bp_settings_set(settings, BP_SETTING_COMPRESSION_FUNCTION, compression);
    // A non-null result is an error. Without states no cluster can be set up, so the run ends
    // here.
    if (bp_states_create(&states) != nullptr) abort();
  }
  ~world_t() {
    bp_states_destroy(states);
    bp_settings_destroy(settings);
  }
};

// Adds every blocklet into clusters, a new one whenever one is full.
void add_all(world_t &w, const std::vector<blocklet_t> &blocklets, compress_t *compressor) {
  bp_cluster_t *c = bp_cluster_init(1, true, w.settings, w.states);
  for (const blocklet_t &b : blocklets) {
    // A false return means the blocklet was not taken, and the code below then starts a new
    // cluster for it.
    if (bp_cluster_add_blocklet(c, nullptr, compressor, b.data, b.length, b.length, &b.hash, 0, 1,
                                nullptr))
      continue;
    bp_cluster_destroy(c);
    c = bp_cluster_init(1, true, w.settings, w.states);
    // The refused blocklet goes in first here. Without this second add it would be dropped, and
    // the rate, which counts the whole tar, would come out too high.
    bp_cluster_add_blocklet(c, nullptr, compressor, b.data, b.length, b.length, &b.hash, 0, 1,
                            nullptr);
  }
  bp_cluster_destroy(c);
}

// A full cluster of the first blocklets that fit.
bp_cluster_t *full_cluster(world_t &w, const std::vector<blocklet_t> &blocklets) {
  // The caller owns the returned cluster and must destroy it before the world it was built from.
  bp_cluster_t *c = bp_cluster_init(1, true, w.settings, w.states);
  // A refused add ends the loop only once the cluster also reports full. Until then later
  // blocklets, which may be smaller, are still tried.
  for (const blocklet_t &b : blocklets)
    if (!bp_cluster_add_blocklet(c, nullptr, nullptr, b.data, b.length, b.length, &b.hash, 0, 1,
                                 nullptr) &&
        bp_cluster_is_full(c))
      break;
  bp_cluster_pad_body(c);
  return c;
}

// Decimal megabytes, unlike the MiB of the command line: 64 MiB handled in one second prints as
// 67.
double mb(double bytes_per_second) { return bytes_per_second / 1e6; }

std::string openssl_md5_32k() {
  FILE *p = popen("openssl speed -seconds 1 -bytes 32768 md5 2>/dev/null | tail -n 1", "r");
  if (p == nullptr) return "";
  char line[512] = {0};
  const bool got = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!got) return "";
  // "md5   123456.78k": thousands of bytes per second at 32 KiB blocks.
  const char *k = strrchr(line, ' ');
  // atof stops at the trailing k. For the line above it gives 123456.78, which prints as "3768/s
  // (123 MB/s)". Text that is not a number gives 0 and counts as no result.
  const double kbytes = k != nullptr ? atof(k + 1) : 0;
  if (kbytes <= 0) return "";
  char out[128];
  snprintf(out, sizeof out, "%.0f/s (%.0f MB/s)", kbytes * 1000 / 32768, kbytes / 1000);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  // Text that is not a number parses as 0, which leaves the tar empty and ends in the error
  // message below.
  const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 64;
  if (!bench_start_library()) return 1;
  const std::vector<uint8_t> tar = usr_tar(mib << 20);
  if (tar.empty()) {
    fprintf(stderr, "engine-clusters: no tar of /usr/include\n");
    return 1;
  }
  world_t plain(0), packed(COMPRESS_LZ_JB);
  // Both worlds get this one list, so the figures with compression off and on cover identical
  // blocklets.
  const std::vector<blocklet_t> blocklets = cut(plain.settings, tar);
  const double seconds = 3;
  printf("engine-clusters: %" PRIu64 " MiB of /usr/include in %zu blocklets, 8 MiB clusters\n",
         static_cast<uint64_t>(tar.size() >> 20), blocklets.size());

  // Adds, beside memcpy and the codec alone.
  std::vector<uint8_t> copy(tar.size());
  const double memcpy_rate = bench_rate(tar.size(), seconds, [&] {
    // Each blocklet is copied to its own offset in the tar, one call per blocklet, so the bound
    // pays the same per-blocklet loop as the adds.
    for (const blocklet_t &b : blocklets) memcpy(copy.data() + (b.data - tar.data()), b.data, b.length);
  });
  const double plain_rate = bench_rate(tar.size(), seconds, [&] { add_all(plain, blocklets, nullptr); });
  compress_t *compressor = compress_new(COMPRESS_LZ_JB, 2);
  const double packed_rate =
      bench_rate(tar.size(), seconds, [&] { add_all(packed, blocklets, compressor); });
  std::vector<uint8_t> block(40000);
  const double codec_rate = bench_rate(tar.size(), seconds, [&] {
    for (const blocklet_t &b : blocklets) {
      size_t n = 0;
      // Errors are freed and the loop goes on, so one failing blocklet does not stop the pass.
      es_free(compress_transform(compressor, 2, b.data, b.length, block.data(), block.size(), &n));
    }
  });
  compress_free(compressor);
  printf("\nblocklet add into a cluster           MB/s\n");
  printf("  compression off                 %8.0f   memcpy of the same blocklets %8.0f\n",
         mb(plain_rate), mb(memcpy_rate));
  printf("  compression on (LZJB)           %8.0f   LZJB alone on them           %8.0f\n",
         mb(packed_rate), mb(codec_rate));

  // Header images: write (digest cached, and after a record changed) and
  // read back (check and load), beside MD5 of 32 KiB.
  bp_cluster_t *full = full_cluster(packed, blocklets);
  const uint64_t size = bp_cluster_header_image_size(packed.settings, packed.states);
  std::vector<uint8_t> image(size);
  // The summary starts after the prefix, so the lengths passed to the check and the load are size
  // less that prefix.
  uint8_t *summary = image.data() + BP_CLUSTER_IMAGE_PREFIX;
  const double written = bench_rate(1, seconds, [&] { bp_cluster_write_header_summary(full, summary); });
  uint32_t flip = 0;
  const double rewritten = bench_rate(1, seconds, [&] {
    // The flag is set on odd calls and cleared on even ones, so each write follows a real change
    // to the record.
    bp_cluster_set_blocklet_flags(full, 0, BP_CLUSTER_BLOCKLET_DUPLICATED, (++flip & 1) != 0);
    bp_cluster_write_header_summary(full, summary);
  });
  // Refreshes the image from the cluster's final flags before the reader uses it.
  bp_cluster_write_header_summary(full, summary);
  bp_cluster_t *reader = bp_cluster_init(1, false, packed.settings, packed.states);
  // One reader is loaded again and again, so creating a cluster is not part of this figure. The
  // load runs only when the check returns nonzero.
  const double read = bench_rate(1, seconds, [&] {
    const char *failing = nullptr;
    if (bp_cluster_check_header_summary(packed.settings, packed.states, nullptr, summary,
                                        size - BP_CLUSTER_IMAGE_PREFIX, &failing) != 0)
      es_free(bp_cluster_load_header(reader, summary, size - BP_CLUSTER_IMAGE_PREFIX));
  });
  std::vector<uint8_t> chunk(32768, 0x5A);
  uint8_t digest[16];
  const double md5_32k = bench_rate(1, seconds, [&] { sf_md5_buffer(chunk.data(), chunk.size(), digest); });
  const std::string openssl = openssl_md5_32k();
  printf("\nheader image of %" PRIu64 " bytes, %u blocklets     per second\n", size,
         bp_cluster_get_blocklet_count(full));
  printf("  write, main digest cached       %8.0f   MD5 of 32 KiB (library)      %8.0f\n", written, md5_32k);
  printf("  write after a record change     %8.0f   MD5 of 32 KiB (openssl)      %s\n", rewritten,
         openssl.empty() ? "(openssl not found)" : openssl.c_str());
  printf("  check and load                  %8.0f\n", read);

  // Reconstruction of the full cluster's header from its body.
  const bp_cluster_body_t *body = bp_cluster_get_body(full);
  const uint64_t body_length = bp_cluster_get_body_length(full);
  const uint8_t *bytes = bp_cluster_body_get_buffer(body);
  const double rebuilt = bench_rate(body_length, seconds, [&] {
    bp_cluster_body_t *b = nullptr;
    es_free(bp_cluster_body_create_sized(nullptr, "bench", body_length, &b));
    // Each call rebuilds from its own copy of the body, so allocation and this copy are part of
    // the measured time.
    memcpy(bp_cluster_body_get_buffer(b), bytes, body_length);
    bp_cluster_t *c = bp_cluster_init(1, false, packed.settings, packed.states);
    es_free(bp_cluster_rebuild_header(nullptr, 1, b, c, nullptr));
    bp_cluster_destroy(c);
  });
  const double md5_body = bench_rate(body_length, seconds, [&] { sf_md5_buffer(bytes, body_length, digest); });
  printf("\nreconstruct a header from a %" PRIu64 "-byte body    MB/s\n", body_length);
  printf("  body scan (decompress, hash)    %8.0f   MD5 over the body            %8.0f\n",
         mb(rebuilt), mb(md5_body));
  // Both clusters were made with packed's settings and states, so they go before its destructor
  // runs at the end of main.
  bp_cluster_destroy(reader);
  bp_cluster_destroy(full);
  return 0;
}
