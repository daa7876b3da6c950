// ost-host's commands on images: backup and restore through a ring of host
// buffers filled and emptied by a helper thread, images, image-info and
// delete (see ost_host.cc).
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/host/host_dl.h"
#include "tools/host/ost_host_internal.h"
#include "plugin/stspi_api.h"

namespace ost_host {

double monoSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int reportTransfer(FILE *out, const char *name, int sts, uint64_t bytes, double secs) {
  fprintf(out, "%s: %d (%s) bytes=%llu seconds=%.3f MiB/s=%.1f\n", name, sts, stsText(sts),
          (unsigned long long)bytes, secs, secs > 0 ? bytes / 1048576.0 / secs : 0.0);
  fflush(out);
  return sts;
}

ssize_t readFull(int fd, char *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = read(fd, buf + got, len - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

namespace {

// Restored bytes go out in pieces of this size whatever the host's buffer:
// a MiB-sized write into a new file gets large page-cache pages, which
// here cost two to five times as much to fill as pieces this size do.
const size_t kWritePiece = 128 * 1024;
// A pipe's reader, though, is woken once per pipe-full: at the system's
// 64 KiB the restore and its reader spent more time switching than
// copying.  A MiB is what an unprivileged host may ask for by default.
const size_t kPipeBytes = 1 << 20;

bool writeFull(int fd, const char *buf, size_t len, size_t piece) {
  while (len > 0) {
    ssize_t w = write(fd, buf, std::min(len, piece));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// A ring of buffers of whole host buffers, handed between a command's
// thread and a helper thread: the helper reads a backup's source into one,
// or writes a restore's bytes out of one, while the command works on
// another. Four, not two: the helper runs a few slots ahead, so that a slow
// read or a plug-in call waiting on its server stops neither side.  A host
// takes in its client's data, and hands restored data on, while it talks to
// the plug-in: the source's read and the destination's write are not the
// plug-in's cost.  The plug-in still sees calls of the host's buffer size.
class SlotRing {
 public:
  struct Slot {
    std::unique_ptr<char[]> bytes;  // not zero-filled: each use fills it first
    size_t size = 0;
    ssize_t got = 0;  // bytes held; -1 after a failed read or write
    int err = 0;      // errno of that failure
    bool full = false;
    bool last = false;  // nothing follows this one
  };

  explicit SlotRing(size_t bufferBytes) {
    size_t size = std::max<size_t>(1, kSlotBytes / bufferBytes) * bufferBytes;
    for (Slot &s : slots_) {
      s.bytes.reset(new char[size]);
      s.size = size;
    }
  }
  // Stops and waits for the helper if nobody joined it yet.
  ~SlotRing() {
    if (!helper_.joinable()) return;
    stop();
    helper_.join();
  }
  SlotRing(const SlotRing &) = delete;
  SlotRing &operator=(const SlotRing &) = delete;

  // The helper thread; it may use the ring only, which outlives it.
  template <class F>
  void start(F run) {
    helper_ = std::thread(run);
  }
  void join() { helper_.join(); }

  static const size_t kSlots = 4;
  Slot &at(size_t i) { return slots_[i % kSlots]; }
  // Waits until slot i is full (or empty); false once stop() was called.
  bool await(size_t i, bool full) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return stop_ || at(i).full == full; });
    return !stop_;
  }
  void mark(size_t i, bool full) {
    {
      std::lock_guard<std::mutex> g(mu_);
      at(i).full = full;
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  static const size_t kSlotBytes = 4u << 20;
  Slot slots_[kSlots];
  bool stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread helper_;
};

// A backup's source, read ahead of the writes.
class SourceReader {
 public:
  SourceReader(int fd, size_t bufferBytes) : ring_(bufferBytes), piece_(bufferBytes) {
    ring_.start([this, fd] { run(fd); });
  }

  // The next host buffer's bytes: their length (0 at the source's end, -1
  // after a failed read, with errno as the read left it).  Valid until the
  // following call.
  ssize_t next(const char **data) {
    if (at_ > 0 && at_ == static_cast<size_t>(ring_.at(taken_).got)) {
      // The slot's bytes are all written: the reader may refill it.
      if (ring_.at(taken_).last) return 0;
      ring_.mark(taken_++, false);
      at_ = 0;
    }
    SlotRing::Slot &s = ring_.at(taken_);
    if (at_ == 0) ring_.await(taken_, true);
    if (s.got < 0) {
      errno = s.err;
      return -1;
    }
    size_t n = std::min(piece_, static_cast<size_t>(s.got) - at_);
    *data = s.bytes.get() + at_;
    at_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  void run(int fd) {
    for (size_t i = 0; ring_.await(i, false); i++) {
      SlotRing::Slot &s = ring_.at(i);
      s.got = readFull(fd, s.bytes.get(), s.size);
      s.err = errno;
      bool last = s.got < static_cast<ssize_t>(s.size);  // the end, or a failure
      s.last = last;
      ring_.mark(i, true);  // the command's from here on
      if (last) return;
    }
  }

  SlotRing ring_;
  size_t piece_;
  size_t taken_ = 0;  // slots handed to the command so far
  size_t at_ = 0;     // where the command is in the current slot
};

// A restore's destination, written behind the reads.
class SinkWriter {
 public:
  // write: the size of each write to fd.
  SinkWriter(int fd, size_t bufferBytes, size_t write)
      : ring_(bufferBytes), piece_(bufferBytes), write_(write) {
    ring_.start([this, fd] { run(fd); });
  }

  // Where the next host buffer's bytes go, len bytes of room; null when an
  // earlier write failed (errno set; finish() then reports it too).
  char *space(size_t *len) {
    SlotRing::Slot &s = ring_.at(filled_);
    if (at_ == 0) {
      ring_.await(filled_, false);
      if (s.got < 0) {
        // The writer stopped at its failure.
        err_ = s.err;
        errno = err_;
        return nullptr;
      }
      s.got = 0;
    }
    *len = std::min(piece_, s.size - at_);
    return s.bytes.get() + at_;
  }
  // got bytes landed where space() said.  A short read hands the slot on
  // at once: the next read starts a new one.
  void put(size_t got, size_t asked) {
    at_ += got;
    if (at_ == ring_.at(filled_).size || got < asked) handOn(false);
  }
  // Hands on what is left and waits for every write; false when one failed
  // (errno set).
  bool finish() {
    if (err_ == 0) handOn(true);
    ring_.join();
    for (size_t i = 0; i < SlotRing::kSlots && err_ == 0; i++)
      if (ring_.at(i).got < 0) err_ = ring_.at(i).err;
    errno = err_;
    return err_ == 0;
  }

 private:
  void handOn(bool last) {
    SlotRing::Slot &s = ring_.at(filled_);
    s.got = static_cast<ssize_t>(at_);
    s.last = last;
    ring_.mark(filled_++, true);
    at_ = 0;
  }
  void run(int fd) {
    for (size_t i = 0; ring_.await(i, true); i++) {
      SlotRing::Slot &s = ring_.at(i);
      bool last = s.last;
      if (s.got > 0 && !writeFull(fd, s.bytes.get(), static_cast<size_t>(s.got), write_)) {
        s.err = errno;
        s.got = -1;
        last = true;  // nothing more is written after a failure
      }
      ring_.mark(i, false);
      if (last) return;
    }
  }

  SlotRing ring_;
  size_t piece_;
  size_t write_;
  size_t filled_ = 0;  // slots handed to the writer so far
  size_t at_ = 0;      // bytes in the current slot
  int err_ = 0;        // errno of a failed write
};

}  // namespace

int cmdBackup(Host &h, char **args) {
  const char *file = h.optionalGiven ? args[3] : nullptr;
  int fd = file ? hostOpenInput(file) : 0;
  if (fd < 0) {
    fprintf(stderr, "ost-host: %s: %s\n", file, strerror(errno));
    return report("backup", STS_EINVAL);
  }
  double t0 = monoSeconds();
  uint64_t total = 0;
  g_wire = WireBytes();  // this image's own, not the call's so far
  OpenServer s(h, args[0]);
  int sts = s.sts;
  auto create = slot<PgnCreateImageFn>(h, PGN_SLOT_CREATE_IMAGE);
  auto writeFn = slot<PgnWriteImageFn>(h, PGN_SLOT_WRITE_IMAGE);
  auto closeFn = slot<PgnCloseImageFn>(h, PGN_SLOT_CLOSE_IMAGE);
  ImageName n(h, s.server, args[1], args[2]);
  void *image = nullptr;
  if (sts == STS_OK) sts = create && writeFn && closeFn ? STS_OK : STS_ENOTSUP;
  if (sts == STS_OK) sts = n.ok ? create(&n.lsu, n.def(h), 0, &image) : STS_EINVAL;
  if (sts == STS_OK) {
    // Stopped (here, at the block's end) before its source is closed.
    SourceReader source(fd, h.bufferBytes);
    while (sts == STS_OK) {
      const char *data = nullptr;
      ssize_t got = source.next(&data);
      if (got < 0) {
        fprintf(stderr, "ost-host: read: %s\n", strerror(errno));
        sts = STS_ESYSCALL;
        break;
      }
      if (got == 0) break;
      // The plug-in may take less than offered; the rest goes again.
      for (size_t done = 0; sts == STS_OK && done < static_cast<size_t>(got);) {
        uint64_t w = 0;
        sts = writeFn(image, nullptr, data + done, static_cast<uint64_t>(got) - done, total, &w);
        if (sts == STS_OK && w == 0) sts = STS_ESOFTWARE;
        done += w;
        total += w;
      }
    }
  }
  if (image) {
    int rc = closeFn(image, sts == STS_OK ? 1 : 0);
    if (sts == STS_OK) sts = rc;
  }
  sts = s.close(sts);
  if (file) close(fd);
  reportTransfer(stdout, "backup", sts, total, monoSeconds() - t0);
  // On the deduplicating paths: what the host handed over against what the
  // link carried.
  if (g_wire.seen && sts == STS_OK) {
    if (g_wire.actual_tx)
      printf("backup wire: handed=%llu sent=%llu ratio=%.2f\n", (unsigned long long)total,
             g_wire.actual_tx, static_cast<double>(total) / g_wire.actual_tx);
    else
      printf("backup wire: handed=%llu sent=0 ratio=inf\n", (unsigned long long)total);
    fflush(stdout);
  }
  return sts;
}

int cmdRestore(Host &h, char **args) {
  const char *file = h.optionalGiven ? args[3] : nullptr;
  int fd = file ? hostOpenOutput(file) : 1;
  // Without a file the data goes to standard output and the result line
  // to standard error.
  FILE *out = file ? stdout : stderr;
  if (fd < 0) {
    fprintf(stderr, "ost-host: %s: %s\n", file, strerror(errno));
    return report("restore", STS_EINVAL);
  }
  double t0 = monoSeconds();
  uint64_t total = 0;
  OpenServer s(h, args[0]);
  int sts = s.sts;
  auto openFn = slot<PgnOpenImageFn>(h, PGN_SLOT_OPEN_IMAGE);
  auto readFn = slot<PgnReadImageFn>(h, PGN_SLOT_READ_IMAGE);
  auto closeFn = slot<PgnCloseImageFn>(h, PGN_SLOT_CLOSE_IMAGE);
  ImageName n(h, s.server, args[1], args[2]);
  void *image = nullptr;
  if (sts == STS_OK) sts = openFn && readFn && closeFn ? STS_OK : STS_ENOTSUP;
  if (sts == STS_OK) sts = n.ok ? openFn(&n.lsu, n.def(h), PGN_O_READ, &image) : STS_EINVAL;
  if (sts == STS_OK) {
    // Stopped (here, at the block's end) before its destination is closed.
    const size_t pipe = hostWidenPipe(fd, kPipeBytes);
    SinkWriter sink(fd, h.bufferBytes, pipe > 0 ? pipe : kWritePiece);
    bool wrote = true;
    while (sts == STS_OK) {
      size_t room = 0;
      char *at = sink.space(&room);
      if (at == nullptr) {
        wrote = false;
        break;
      }
      uint64_t got = 0;
      sts = readFn(image, at, room, total, &got);
      if (sts != STS_OK || got == 0) break;
      sink.put(static_cast<size_t>(got), room);
      total += got;
    }
    if (!wrote || !sink.finish()) {
      fprintf(stderr, "ost-host: write: %s\n", strerror(errno));
      if (sts == STS_OK) sts = STS_ESYSCALL;
    }
  }
  if (image) {
    int rc = closeFn(image, 0);
    if (sts == STS_OK) sts = rc;
  }
  sts = s.close(sts);
  if (file && close(fd) != 0 && sts == STS_OK) sts = STS_ESYSCALL;
  return reportTransfer(out, "restore", sts, total, monoSeconds() - t0);
}

int cmdImages(Host &h, char **args) {
  double t0 = monoSeconds();
  OpenServer s(h, args[0]);
  int sts = s.sts;
  auto openList = slot<PgnOpenImageListFn>(h, PGN_SLOT_OPEN_IMAGE_LIST);
  auto list = slot<PgnListImageFn>(h, PGN_SLOT_LIST_IMAGE);
  auto closeList = slot<PgnCloseImageListFn>(h, PGN_SLOT_CLOSE_IMAGE_LIST);
  ImageName n(h, s.server, args[1], "x");
  void *lh = nullptr;
  if (sts == STS_OK) sts = openList && list && closeList ? STS_OK : STS_ENOTSUP;
  if (sts == STS_OK) sts = openList(&n.lsu, 0, &lh);
  int count = 0;
  while (sts == STS_OK) {
    PgnImageDefV11 def = {};
    sts = list(lh, &def);
    if (sts != STS_OK) break;
    const PgnImageDef *d9 = reinterpret_cast<const PgnImageDef *>(&def);
    const char *base = h.api.operating_version == PGN_API_V9 ? d9->basename : def.basename;
    const char *date = h.api.operating_version == PGN_API_V9 ? d9->date : def.date;
    printf("image: %s %s\n", base, date);
    count++;
  }
  if (sts == STS_ENOENT) sts = STS_OK;
  if (lh) {
    int rc = closeList(lh);
    if (sts == STS_OK) sts = rc;
  }
  sts = s.close(sts);
  printf("images: %d (%s) count=%d seconds=%.3f\n", sts, stsText(sts), count,
         monoSeconds() - t0);
  return sts;
}

int cmdImageInfo(Host &h, char **args) {
  double t0 = monoSeconds();
  OpenServer s(h, args[0]);
  int sts = s.sts;
  auto prop = slot<PgnGetImagePropBynameFn>(h, PGN_SLOT_GET_IMAGE_PROP_BYNAME);
  ImageName n(h, s.server, args[1], args[2]);
  PgnImageInfoV11 v11 = {};
  PgnImageInfo v9 = {};
  bool old = h.api.operating_version == PGN_API_V9;
  if (sts == STS_OK) sts = prop ? STS_OK : STS_ENOTSUP;
  if (sts == STS_OK)
    sts = n.ok ? prop(&n.lsu, n.def(h), old ? static_cast<void *>(&v9) : &v11) : STS_EINVAL;
  sts = s.close(sts);
  uint64_t size = old ? v9.size_a : v11.size_a;
  uint32_t flags = old ? v9.status_flags : v11.status_flags;
  const bool complete = (flags & PGN_IMAGE_COMPLETE) != 0;
  if (sts == STS_OK)
    printf("image-info: %d (%s) bytes=%llu complete=%d seconds=%.3f%s\n", sts, stsText(sts),
           (unsigned long long)size, complete ? 1 : 0, monoSeconds() - t0,
           complete ? "" : " (its backup never completed: it cannot be restored)");
  else
    report("image-info", sts);
  return sts;
}

int cmdDelete(Host &h, char **args) {
  double t0 = monoSeconds();
  OpenServer s(h, args[0]);
  int sts = s.sts;
  auto del = slot<PgnDeleteImageFn>(h, PGN_SLOT_DELETE_IMAGE);
  ImageName n(h, s.server, args[1], args[2]);
  if (sts == STS_OK) sts = del ? (n.ok ? del(&n.lsu, n.def(h)) : STS_EINVAL) : STS_ENOTSUP;
  sts = s.close(sts);
  printf("delete: %d (%s) seconds=%.3f\n", sts, stsText(sts), monoSeconds() - t0);
  return sts;
}

}  // namespace ost_host
