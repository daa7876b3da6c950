// The memory API's system side on POSIX: anonymous mappings for large
// blocks, the process size from /proc and the kernel's map-count limit.
#include "lib_quillon_c/core/mem_sys.h"
#include "lib_quillon_c/core/usebanks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib_quillon_c/io/rs_posix_io.h"
#include "lib_quillon_c/low/low_log.h"

namespace {
const char kLogIdent[] = "mem_thin";
const size_t kHugeAdvice = size_t{8} << 20;
}

void *mem_sys_map(size_t size) {
  void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  // A block this large is mostly written whole (cluster bodies, read
  // buffers): huge pages fault it in a few hundred times faster.
  if (size >= kHugeAdvice) madvise(m, size, MADV_HUGEPAGE);
  return m;
}

void *mem_sys_remap(void *block, size_t old_size, size_t size) {
  void *m = mremap(block, old_size, size, MREMAP_MAYMOVE);
  return m == MAP_FAILED ? nullptr : m;
}

bool mem_sys_unmap(void *block, size_t size) { return munmap(block, size) == 0; }

// The process's virtual size from /proc/self/statm (pages), 0 when unknown.
uint64_t mem_sys_process_vsize() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0;
  int got = fscanf(f, "%lu", &pages);
  fclose(f);
  return got == 1 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

bool mem_sys_map_count(uint64_t *value) {
  static const char kPath[] = "/proc/sys/vm/max_map_count";
  int fd = rs_eintr_retry([] { return open(kPath, O_RDONLY); });
  if (fd < 0) {
    low_log_printf(8, kLogIdent, "Unable to open %s, errno=%d", kPath, errno);
    return false;
  }
  char buf[64];
  ssize_t got = rs_eintr_retry([&] { return read(fd, buf, sizeof buf - 1); });
  unsigned long v = 0;
  bool ok = got > 0;
  if (ok) {
    buf[got] = '\0';
    ok = sscanf(buf, "%lu", &v) == 1;
  }
  if (!ok) low_log_printf(8, kLogIdent, "Unable to extract vm.max_map_count, errno=%d.", errno);
  if (close(fd) != 0) {
    low_log_printf(8, kLogIdent, "Unable to close %s, errno=%d.", kPath, errno);
    ok = false;
  }
  *value = v;
  return ok;
}

uint64_t ms_available_memory(void) {
  long pages = sysconf(_SC_AVPHYS_PAGES);
  return pages > 0 ? static_cast<uint64_t>(pages) * 4096u : 0;
}
