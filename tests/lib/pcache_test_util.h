// Test helpers: a byte-range reader and writer over the page cache, used the
// way the data mover uses it (pages found with PCACHE_SYNC, one reference
// while the bytes are copied), plus temporary directories and file reading.
#ifndef ORVIK_TESTS_LIB_PCACHE_TEST_UTIL_H
#define ORVIK_TESTS_LIB_PCACHE_TEST_UTIL_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/pcache.h"
#include "lib/pthread_locks.h"

namespace pct {

inline std::string make_tmpdir(const char *tag) {
  std::string t = std::string("/tmp/orvik_") + tag + "_XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  return buf.data();
}

inline void rm_rf(const std::string &dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

inline std::vector<unsigned char> read_all(const std::string &path) {
  std::vector<unsigned char> out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  unsigned char b[65536];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) out.insert(out.end(), b, b + n);
  close(fd);
  return out;
}

// Writes len bytes at off through the cache.  With put_async each page's
// write-back is started at once (flags 0), as the data mover does.  Returns 0
// or the first negative result of pcache_put_page.
inline int cache_write(pcache_t *pc, file_io_t *f, int64_t off, const unsigned char *data,
                       size_t len, bool put_async) {
  const int64_t P = pc->pg_sz;
  int rc = 0;
  while (len > 0) {
    int64_t po = off / P * P;
    size_t in = (size_t)(off - po);
    size_t k = std::min(len, (size_t)P - in);
    pcache_entry_t *e = pcache_get_page_ra(pc, f, po, 16, PCACHE_SYNC);
    if (!e) return -1;
    memcpy(e->buf + in, data, k);
    e->usz = std::max<uint32_t>(e->usz, (uint32_t)(in + k));
    pcache_dirty(pc, e, nullptr);
    ost_mutex_unlock(&e->lock);
    if (put_async) {
      int r = pcache_put_page(pc, e, 0);
      if (r < 0 && rc == 0) rc = r;
    }
    pcache_relpg(pc, e);
    off += (int64_t)k;
    data += k;
    len -= k;
  }
  return rc;
}

// Reads len bytes at off through the cache into out; bytes a page does not
// hold (beyond its usz) read as zero, as a hole of a file does.
inline void cache_read(pcache_t *pc, file_io_t *f, int64_t off, unsigned char *out, size_t len,
                       int flags) {
  const int64_t P = pc->pg_sz;
  while (len > 0) {
    int64_t po = off / P * P;
    size_t in = (size_t)(off - po);
    size_t k = std::min(len, (size_t)P - in);
    pcache_entry_t *e = pcache_get_page_ra(pc, f, po, 4, flags);
    size_t have = e->usz > in ? std::min(k, e->usz - in) : 0;
    memcpy(out, e->buf + in, have);
    memset(out + have, 0, k - have);
    pcache_freepg(pc, e);
    ost_mutex_unlock(&e->lock);
    off += (int64_t)k;
    out += k;
    len -= k;
  }
}

}  // namespace pct

#endif
