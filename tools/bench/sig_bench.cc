// sig-bench: prints, on one core, the parallel MD5's throughput on batches
// of 16 KiB buffers beside one-buffer-at-a-time MD5 and OpenSSL's EVP MD5,
// and every CRC-32 and CRC-32C form (the chosen one, folding, slicing by
// eight, the reference tables, the SSE4.2 instruction) beside zlib's crc32.
//
//   sig-bench [seconds per figure, default 1] [buffers per batch, default 256]
#include <openssl/evp.h>
#include <sched.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "lib_quillon_c/sig/crc32.h"
#include "lib_quillon_c/sig/md5_sse.h"
#include "lib_quillon_c/sig/sf_md5.h"
#include "lib_quillon_c/sig/signature.h"
#include "tools/bench/bench_util.h"

namespace {

double g_seconds = 1.0;
volatile uint32_t g_sink;  // keeps results alive

// MB/s of `pass`, which processes `bytes` bytes.
template <typename F>
double rate(uint64_t bytes, F pass) {
  // Dividing by 1e6 makes the figures decimal megabytes: a pass of 4194304 bytes that takes 2 ms
  // comes out as 2097.2.
  return bench_rate(bytes, g_seconds, pass) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  const size_t batch = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  // atof and strtoul give 0 for text that is not a number, so a mistyped argument ends here with
  // the usage line and status 2.
  if (g_seconds <= 0 || batch == 0) {
    std::fprintf(stderr, "usage: sig-bench [seconds] [buffers per batch]\n");
    return 2;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  // sched_getcpu returns -1 when it fails; CPU 0 is taken then, because CPU_SET needs a valid
  // index.
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  // A failed pin does not stop the run; the heading printed below reports it.
  const bool pinned = sched_setaffinity(0, sizeof one, &one) == 0;

  const size_t size = 16 * 1024;
  // The fixed seed gives the same input bytes on every run, so figures from different runs can be
  // compared.
  std::mt19937_64 rng(1);
  std::vector<unsigned char> data(batch * size);
  for (auto &b : data) b = static_cast<unsigned char>(rng());
  std::vector<unsigned char> out(batch * 16);
  std::vector<sg_vector_record_t> records(batch);
  const uint64_t total = batch * size;

  std::printf("sig-bench: %zu buffers of %zu bytes per batch, %s\n", batch, size,
              pinned ? "pinned to one core" : "not pinned");
  const double parallel = rate(total, [&] {
    // Filling the records is part of the timed pass. Buffer i starts at byte i * 16384 and its
    // digest goes to out[i * 16], a layout the two MD5 passes below share.
    for (size_t i = 0; i < batch; ++i) records[i] = {data.data() + i * size, size, &out[i * 16]};
    md5_sse_multi(records.data(), batch);
    g_sink = out[0];
  });
  const double serial = rate(total, [&] {
    for (size_t i = 0; i < batch; ++i) sf_md5_buffer(data.data() + i * size, size, &out[i * 16]);
    g_sink = out[0];
  });
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Fetched once, outside the timed pass, so the loop below pays for hashing and per-buffer set-up
  // but not for finding the algorithm by name.
  const EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const double openssl = rate(total, [&] {
    for (size_t i = 0; i < batch; ++i) {
      unsigned int n = 0;
      EVP_DigestInit_ex(ctx, md5, nullptr);
      EVP_DigestUpdate(ctx, data.data() + i * size, size);
      EVP_DigestFinal_ex(ctx, &out[i * 16], &n);
    }
    g_sink = out[0];
  });
  EVP_MD_CTX_free(ctx);
  std::printf("MD5 parallel (md5_sse_multi)   %9.1f MB/s\n", parallel);
  std::printf("MD5 one buffer at a time       %9.1f MB/s\n", serial);
  std::printf("MD5 OpenSSL EVP, per buffer    %9.1f MB/s\n", openssl);
  std::printf("parallel / OpenSSL             %9.2f x\n", parallel / openssl);

  const bool sse42 = (rs_cpu_features() & RS_CPU_SSE4_2) != 0;
  const bool clmul = rs_cpu_pclmul();
  // Two of the rows below take a 32-bit length. All rows cover the same bytes as long as total
  // stays under 4 GiB, which means fewer than 262144 buffers; the default 256 make 4 MiB.
  const uint32_t n32 = static_cast<uint32_t>(total);
  const struct {
    const char *name;
    // When this is false the loop below must not call run, since it would execute instructions the
    // processor lacks.
    bool usable;
    std::function<uint32_t()> run;
  } crcs[] = {
      {"CRC-32 rs_crc32 (chosen)", true, [&] { return rs_crc32(0, data.data(), n32); }},
      {"CRC-32 folding", clmul, [&] { return crc32_clmul(0, data.data(), total, 0); }},
      {"CRC-32 slicing by 8", true, [&] { return crc32_slice8(0, data.data(), total, 0); }},
      {"CRC-32 reference tables", true, [&] { return crc32_core(0, data.data(), n32, 0); }},
      {"CRC-32 zlib crc32_z", true,
       [&] { return static_cast<uint32_t>(crc32_z(0, data.data(), total)); }},
      {"CRC-32C crc32c_fast (chosen)", true, [&] { return crc32c_fast(0, data.data(), total); }},
      {"CRC-32C folding", clmul, [&] { return crc32_clmul(0, data.data(), total, 1); }},
      {"CRC-32C SSE4.2 instruction", sse42, [&] { return crc32c_sse42(data.data(), total, 0); }},
      {"CRC-32C slicing by 8", true, [&] { return crc32_slice8(0, data.data(), total, 1); }},
      {"CRC-32C tables", true, [&] { return crc32c_sw(0, data.data(), total); }},
  };
  for (const auto &c : crcs) {
    if (c.usable)
      std::printf("%-30s %9.1f MB/s\n", c.name, rate(total, [&] { g_sink = c.run(); }));
    else
      std::printf("%-30s (not on this processor)\n", c.name);
  }
  return 0;
}
