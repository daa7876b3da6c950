// disk-array: striped buffer writes and reads of a disk array over 1, 2, 4
// and 8 files (direct I/O where the directory allows it), beside the bound:
// N threads of pwrite/pread on N plain files of the same total size; and
// single-block reads served from a buffered disk array's held buffer beside
// plain single-block reads of the array and pread of a plain file.
//
//   disk-array [DIRECTORY [MIB]]   files go in DIRECTORY (default /var/tmp),
//                                  MIB per run (default 64)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_aligned.h"
#include "lib_quillon_c/core/rs_thread.h"
#include "lib_quillon_c/store/rs_buffered_disk_array.h"
#include "lib_quillon_c/store/rs_disk_array.h"
#include "lib_quillon_c/store/rs_disk_array_buffer.h"
#include "tools/bench/bench_util.h"

namespace {

const uint32_t kBlock = 4096;
// Counted in blocks: 16 times 4096 bytes is 65,536.
const uint64_t kRun = 16;            // 64 KiB runs
// Also the step of the transfer loops: 2048 blocks of 4096 bytes are 8,388,608 bytes.
const uint32_t kBufferBlocks = 2048;  // 8 MiB per buffer operation

void check(error_stack_t *es, const char *what) {
  if (es == nullptr) return;
  fprintf(stderr, "%s: %s\n", what, es_text(es, ES_LAYOUT_LINE));
  exit(1);
}

// Finds out by really opening a file with O_DIRECT, since support depends on the file system. Any
// other failure to open, such as a missing directory, also counts as a refusal.
bool direct_allowed(const std::string &dir) {
  std::string probe = dir + "/disk-array-probe";
  int fd = open(probe.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
  if (fd >= 0) close(fd);
  // Done even when the open failed, because a file system can create the file before it rejects
  // the flag.
  unlink(probe.c_str());
  return fd >= 0;
}

struct rates {
  double write_mbs;
  double read_mbs;
};

// Takes the start time, not a duration, so the clock is read at the moment of the call; MB here is
// 1e6 bytes.
double mbs(uint64_t bytes, bench_clock::time_point t0) { return bytes / 1e6 / bench_secs_since(t0); }

rates array_rates(const std::string &name, uint32_t files, uint64_t bytes, bool direct) {
  // Removes files of the same name first, so the open below starts from a new array.
  check(rs_disk_array_delete(name.c_str(), "", files, nullptr, nullptr), "delete");
  disk_array_t *da = nullptr;
  bool changed = false;
  // A single file has nothing to stripe over, so its run length is 1 instead of 16.
  check(rs_disk_array_open(&da, name.c_str(), "", files, 0, files == 1 ? 1 : kRun, kBlock, 0,
                           direct, nullptr, &changed),
        "open");
  uint64_t blocks = bytes / kBlock;
  rates r{};
  auto t0 = bench_clock::now();
  // Steps one full buffer at a time, so bytes must be a multiple of 8 MiB or the last buffer would
  // reach past the end; main rounds it up. 64 MiB is 16,384 blocks, or 8 buffers.
  for (uint64_t first = 0; first < blocks; first += kBufferBlocks) {
    disk_array_buffer_t *b = rs_disk_array_buffer_create(da, first, kBufferBlocks, 4096, 0);
    // Each file's segment gets its own letter, 'a' for the first. A segment without memory has no
    // part in this buffer and is skipped.
    for (uint32_t n = 0; n < files; n++)
      if (b->segments[n].memory != nullptr) memset(b->segments[n].memory, 'a' + n, b->segments[n].length);
    check(rs_disk_array_write_buffer(da, nullptr, b), "write buffer");
    rs_disk_array_buffer_destroy(b);
  }
  // The sync counts as write time, as the fdatasync does in plain_rates, so both figures run until
  // the data is flushed.
  check(rs_disk_array_sync(da), "sync");
  r.write_mbs = mbs(bytes, t0);
  t0 = bench_clock::now();
  for (uint64_t first = 0; first < blocks; first += kBufferBlocks) {
    // A new buffer is created for each read, so its allocation is part of the read figure.
    disk_array_buffer_t *b = rs_disk_array_buffer_create_for_read(da, first, kBufferBlocks, 4096, 0);
    uint8_t flag = 0;
    check(rs_disk_array_read_buffer(da, nullptr, b, &flag), "read buffer");
    rs_disk_array_buffer_destroy(b);
  }
  r.read_mbs = mbs(bytes, t0);
  check(rs_disk_array_close(da, nullptr, nullptr), "close");
  check(rs_disk_array_delete(name.c_str(), "", files, nullptr, nullptr), "delete");
  return r;
}

// The bound: one thread per plain file, each writing (then reading) its
// share in transfers of the same size as a buffer's segment.
rates plain_rates(const std::string &name, uint32_t files, uint64_t bytes, bool direct) {
  // With 64 MiB over 8 files the share is 8 MiB and the chunk 1 MiB, so each thread makes 8
  // transfers. The divisions are exact because main passes 1, 2, 4 or 8 files and a multiple of 8
  // MiB.
  uint64_t share = bytes / files;
  uint64_t chunk = uint64_t(kBufferBlocks) * kBlock / files;
  std::vector<int> fds;
  for (uint32_t n = 0; n < files; n++) {
    std::string path = name + "-plain" + std::to_string(n);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | (direct ? O_DIRECT : 0), 0600);
    if (fd < 0) {
      perror(path.c_str());
      exit(1);
    }
    // The name goes at once while the descriptor keeps the data alive, so the space is freed on
    // close or exit and nothing needs deleting later.
    unlink(path.c_str());
    fds.push_back(fd);
  }
  auto run = [&](bool write) {
    std::vector<std::thread> threads;
    for (uint32_t n = 0; n < files; n++) {
      // n is captured by value because the loop changes it while the threads run. The rest can be
      // references, as all threads are joined before the lambda returns.
      threads.emplace_back([&, n] {
        // O_DIRECT needs an aligned buffer, hence not a plain vector.
        auto *buf = static_cast<char *>(mem_aligned_alloc(chunk, 4096));
        memset(buf, 'p', chunk);
        for (uint64_t at = 0; at < share; at += chunk) {
          ssize_t done = write ? pwrite(fds[n], buf, chunk, at) : pread(fds[n], buf, chunk, at);
          if (done != static_cast<ssize_t>(chunk)) break;
        }
        if (write) fdatasync(fds[n]);
        mem_aligned_free(buf);
      });
    }
    // The elapsed time is therefore that of the slowest thread.
    for (auto &t : threads) t.join();
  };
  rates r{};
  auto t0 = bench_clock::now();
  // The write pass has to come first: the files start empty, and the reads need what it wrote.
  run(true);
  r.write_mbs = mbs(bytes, t0);
  t0 = bench_clock::now();
  run(false);
  r.read_mbs = mbs(bytes, t0);
  for (int fd : fds) close(fd);
  return r;
}

// Measures three rates over the same number of blocks, one block per call in ascending order:
// through the buffered array, from the array itself, and from one plain file.
void held_reads(const std::string &name, bool direct) {
  // Fixed at 16,384 blocks whatever size the command line gives.
  const uint32_t files = 4, blocks = 16384;  // 64 MiB
  check(rs_disk_array_delete(name.c_str(), "", files, nullptr, nullptr), "delete");
  disk_array_t *da = nullptr;
  bool changed = false;
  check(rs_disk_array_open(&da, name.c_str(), "", files, 0, kRun, kBlock, 0, direct, nullptr,
                           &changed),
        "open");
  buffered_disk_array_t *bda = nullptr;
  check(rs_buffered_disk_array_create(nullptr, da, 256, 4096, &bda), "buffered");
  std::vector<unsigned char> data(uint64_t(kBufferBlocks) * kBlock, 'h');
  // Fills the array before any timing, so that every block read later exists.
  for (uint32_t first = 0; first < blocks; first += kBufferBlocks)
    check(rs_buffered_disk_array_write(bda, nullptr, 0, first, kBufferBlocks, data.data()), "write");
  auto *one = static_cast<unsigned char *>(mem_aligned_alloc(kBlock, 4096));
  auto t0 = bench_clock::now();
  for (uint32_t b = 0; b < blocks; b++) {
    uint8_t flag = 0;
    // Reads the blocks in order through the buffered array; a buffer of 256 blocks goes 64 times
    // into the 16,384.
    check(rs_buffered_disk_array_read(bda, nullptr, RS_BDA_READ_HOLD, b, 1, &flag, one), "held read");
  }
  double held = blocks / bench_secs_since(t0);
  t0 = bench_clock::now();
  for (uint32_t b = 0; b < blocks; b++) {
    uint8_t flag = 0;
    check(rs_disk_array_read_block(da, nullptr, b, 0, &flag, one, kBlock), "block read");
  }
  double plain = blocks / bench_secs_since(t0);
  // The buffered array was built over da, so it goes first, before da is closed.
  rs_buffered_disk_array_destroy(bda);
  check(rs_disk_array_close(da, nullptr, nullptr), "close");
  check(rs_disk_array_delete(name.c_str(), "", files, nullptr, nullptr), "delete");
  // pread of single blocks of one plain file of the same size.
  std::string path = name + "-single";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | (direct ? O_DIRECT : 0), 0600);
  unlink(path.c_str());
  for (uint32_t b = 0; b < blocks; b++)
    if (pwrite(fd, one, kBlock, uint64_t(b) * kBlock) != kBlock) break;
  // Flushes before the clock starts, so that writeback does not run under the timed reads.
  fdatasync(fd);
  t0 = bench_clock::now();
  for (uint32_t b = 0; b < blocks; b++)
    if (pread(fd, one, kBlock, uint64_t(b) * kBlock) != kBlock) break;
  double raw = blocks / bench_secs_since(t0);
  close(fd);
  mem_aligned_free(one);
  printf("single 4 KiB block reads over 4 files%s, %u blocks in order:\n", direct ? " (direct)" : "",
         blocks);
  printf("  held buffer (256 blocks)  %10.0f reads/s\n", held);
  printf("  plain array block reads   %10.0f reads/s\n", plain);
  printf("  bound: pread of one file  %10.0f reads/s\n", raw);
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/var/tmp";
  uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 64;
  uint64_t bytes = mib << 20;
  // Rounds up to whole buffers, as the transfer loops require: 10 MiB becomes 16 MiB, and 64 MiB
  // stays as it is.
  bytes = (bytes + uint64_t(kBufferBlocks) * kBlock - 1) / (uint64_t(kBufferBlocks) * kBlock) *
          (uint64_t(kBufferBlocks) * kBlock);
  // Comes before the first disk array call.
  rs_thread_package_init();
  bool direct = direct_allowed(dir);
  // The process id keeps the files of two runs in one directory apart.
  std::string name = dir + "/disk-array-bench-" + std::to_string(getpid());
  printf("disk-array: %llu MiB per run in %s, 4 KiB blocks, runs of 16, 8 MiB buffers, %s\n",
         (unsigned long long)(bytes >> 20), dir.c_str(),
         direct ? "direct I/O" : "buffered I/O (the directory refuses O_DIRECT)");
  printf("%-6s %14s %14s %14s %14s\n", "files", "write MB/s", "bound", "read MB/s", "bound");
  // Each count divides the 8 MiB buffer evenly, which plain_rates relies on for its chunk size.
  for (uint32_t files : {1u, 2u, 4u, 8u}) {
    rates a = array_rates(name, files, bytes, direct);
    rates p = plain_rates(name, files, bytes, direct);
    printf("%-6u %14.1f %14.1f %14.1f %14.1f\n", files, a.write_mbs, p.write_mbs, a.read_mbs,
           p.read_mbs);
  }
  held_reads(name, direct);
  return 0;
}
