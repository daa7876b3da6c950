// stash-heap: disk stash commits per second (1 and 16 blocks a commit) and
// the bytes each commit writes per byte it changes, beside fdatasync per
// second on the same file system (a commit syncs three times: journal,
// blocks, header); disk heap data-list store and read rates (4 KiB blocks,
// 64 KiB lists) beside pwrite and pread of the same bytes.
//
//   stash-heap [DIRECTORY]     files go in DIRECTORY (default /var/tmp)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib_quillon_c/core/errstack.h"
#include "lib_quillon_c/core/mem_thin.h"
#include "lib_quillon_c/io/iostat.h"
#include "lib_quillon_c/io/log.h"
#include "lib_quillon_c/core/endian_conv.h"
#include "lib_quillon_c/store/rs_disk_heap1.h"
#include "lib_quillon_c/store/rs_disk_stash.h"
#include "tools/bench/bench_util.h"

namespace {

// A null error stack means success. Any other ends the whole process with status 1, so callers
// need no error path, but code after the failing call, including the removal of scratch files,
// does not run.
void check(error_stack_t *es, const char *what) {
  if (es == nullptr) return;
  fprintf(stderr, "%s: %s\n", what, es_text(es, ES_LAYOUT_LINE));
  exit(1);
}

struct stash_figures {
  double commits_per_second;
  double written_per_changed;
};

// Creates a stash, rewrites the same blocks in commit after commit for the given time, then
// deletes the files. The deletion lets main call it twice with one name.
stash_figures stash_commits(const std::string &name, uint64_t blocks_per_commit, double seconds) {
  const uint32_t b = 4096;
  std::vector<unsigned char> uh(64, 0);
  // The header block only points into uh, so the vector has to stay alive and keep its size until
  // the create call is done.
  block_t header = {uh.data(), uh.size()};
  uint64_t bytes = 0;
  check(rs_disk_stash_create(name.c_str(), &header, b, 64, 64, nullptr, &bytes), "create stash");
  log_t *log = log_new(nullptr, nullptr, nullptr);
  disk_stash_t *s = nullptr;
  block_t *user = nullptr, *journal_user = nullptr;
  bool existed = false, applied = false;
  check(rs_disk_stash_open(name.c_str(), false, 64, 0, "bench", nullptr, log, &s, &user, &existed,
                           &applied, &journal_user),
        "open stash");
  std::vector<uint64_t> blocks;
  // The blocks are allocated once, before the clock starts, so the timed commits overwrite
  // existing blocks and carry no allocation cost.
  for (uint64_t i = 0; i < blocks_per_commit; i++) {
    uint64_t index = 0;
    check(rs_disk_stash_allocate_block(s, &index), "allocate");
    blocks.push_back(index);
  }
  io_stat_t stats;
  iostat_init(&stats);
  uint64_t commits = 0;
  // One commit: begin with the number of blocks, fill the user header slot and one slot per block,
  // then commit. The counter is captured by reference and goes up only after the commit has
  // succeeded.
  auto commit = [&](io_stat_t *st) {
    rs_disk_stash_begin(s, blocks.size());
    block_t slot;
    rs_disk_stash_user_header(s, &slot);
    en_store_le64(slot.address, commits);
    for (uint64_t j = 0; j < blocks.size(); j++) {
      rs_disk_stash_user_block_slot(s, j, blocks[j], &slot);
      // The fill byte is the low byte of commits + j, so a block's contents differ from one commit
      // to the next: block 0 gets 255 in commit 255 and 0 in commit 256.
      memset(slot.address, static_cast<int>(commits + j), slot.length);
    }
    check(rs_disk_stash_commit(s, st, log), "commit");
    commits++;
  };
  // A first commit outside the timing. It gets no statistics object, so its bytes stay out of the
  // ratio, and it is not counted in timed.
  commit(nullptr);
  uint64_t timed = 0;
  auto t0 = bench_clock::now();
  // The clock is checked between commits, so the last one may end after the limit. The rate below
  // therefore divides by the time really elapsed, not by seconds.
  while (bench_secs_since(t0) < seconds) {
    commit(&stats);
    timed++;
  }
  stash_figures f;
  f.commits_per_second = timed / bench_secs_since(t0);
  // Only the data blocks count as changed, not the header word: 10 timed commits of 16 blocks
  // change 10 * 16 * 4096 = 655360 bytes, and 1310720 bytes written would give 2.00.
  f.written_per_changed =
      static_cast<double>(iostat_get_write_bytes(&stats)) / (static_cast<double>(timed) * blocks_per_commit * b);
  // Both header blocks from the open call are released here; the journal one may be null. The
  // stash is closed before its files are deleted.
  block_destroy(user);
  if (journal_user != nullptr) block_destroy(journal_user);
  rs_disk_stash_close(s, nullptr, nullptr);
  rs_disk_stash_delete_files(name.c_str());
  log_destroy(log);
  return f;
}

void heap_rates(const std::string &path, double *store_rate, double *read_rate) {
  const uint32_t s = 4096;
  const size_t list = 64 * 1024, lists = 512;  // 32 MiB
  disk_heap1_settings_t settings = {2048, 100, 0, 0, 0};
  uint64_t end = 0;
  log_t *log = log_new(nullptr, nullptr, nullptr);
  check(rs_disk_heap1_create(path.c_str(), nullptr, s, &settings, log, &end), "create heap");
  disk_heap1_t *h = nullptr;
  check(rs_disk_heap1_open(&h, "bench heap", &settings, nullptr, log, path.c_str()), "open heap");
  std::vector<unsigned char> data(list);
  for (size_t i = 0; i < list; i++) data[i] = static_cast<unsigned char>(i * 7);
  std::vector<uint64_t> addresses;
  auto t0 = bench_clock::now();
  for (size_t i = 0; i < lists; i++) {
    uint64_t a = 0;
    // The first byte varies with i, so neighbouring lists differ. It wraps at 256, so lists 0 and
    // 256 hold equal bytes.
    data[0] = static_cast<unsigned char>(i);
    check(rs_disk_heap1_store(h, log, data.data(), data.size(), 0, &a), "store");
    addresses.push_back(a);
  }
  *store_rate = lists * list / bench_secs_since(t0);
  t0 = bench_clock::now();
  // Reads the lists back in the order they were stored. Each read hands over a buffer that this
  // loop must free, and that cost is inside the timing.
  for (uint64_t a : addresses) {
    void *out = nullptr;
    uint64_t n = 0;
    check(rs_disk_heap1_read_at(h, log, a, &out, &n), "read");
    mem_free(out);
  }
  *read_rate = lists * list / bench_secs_since(t0);
  check(rs_disk_heap1_close_and_delete(h, log), "close heap");
  log_destroy(log);
}

// The baseline for heap_rates: the same 512 lists of 64 KiB at consecutive offsets. Nothing is
// synced before the clock stops and the file is not opened for direct I/O, so the page cache takes
// part in both figures.
void plain_rates(const std::string &path, double *write_rate, double *read_rate) {
  const size_t list = 64 * 1024, lists = 512;
  std::vector<unsigned char> data(list, 3);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  auto t0 = bench_clock::now();
  for (size_t i = 0; i < lists; i++)
    if (pwrite(fd, data.data(), list, static_cast<off_t>(i * list)) != static_cast<ssize_t>(list)) break;
  *write_rate = lists * list / bench_secs_since(t0);
  t0 = bench_clock::now();
  for (size_t i = 0; i < lists; i++)
    if (pread(fd, data.data(), list, static_cast<off_t>(i * list)) != static_cast<ssize_t>(list)) break;
  *read_rate = lists * list / bench_secs_since(t0);
  close(fd);
  unlink(path.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/var/tmp";
  // The process id keeps the scratch files of runs going on at the same time apart.
  std::string base = dir + "/stash-heap-bench." + std::to_string(getpid());
  double syncs = bench_fdatasyncs_per_second(base + ".sync", 2.0);
  // With 300 syncs per second, for example, the bound printed is 100 commits per second.
  printf("fdatasync on %s: %.0f/s (bound for a commit of 3 syncs: %.0f commits/s)\n", dir.c_str(),
         syncs, syncs / 3);
  for (uint64_t n : {1ull, 16ull}) {
    stash_figures f = stash_commits(base + ".stash", n, 2.0);
    printf("stash commits, %2llu block(s) of 4 KiB: %8.0f/s   bytes written per byte changed: %.2f\n",
           static_cast<unsigned long long>(n), f.commits_per_second, f.written_per_changed);
  }
  double store = 0, read = 0, pw = 0, pr = 0;
  heap_rates(base + ".heap", &store, &read);
  plain_rates(base + ".plain", &pw, &pr);
  printf("heap data lists (64 KiB, 4 KiB blocks): store %.1f MB/s, read %.1f MB/s\n", store / 1e6, read / 1e6);
  printf("pwrite/pread of the same bytes:         write %.1f MB/s, read %.1f MB/s\n", pw / 1e6, pr / 1e6);
  return 0;
}
