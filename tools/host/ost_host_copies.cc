// ost-host's copies between servers and synthetic images: dup by
// copy-extent, the server's own asynchronous copy with wait and cancel, and
// synth from ranges of older images and file data (see ost_host.cc).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tools/host/host_dl.h"
#include "tools/host/ost_host_internal.h"
#include "plugin/stspi_api.h"

namespace ost_host {

namespace {

// The size of an image, from its properties.
int imageSize(const Host &h, const ImageName &n, uint64_t *size) {
  auto prop = slot<PgnGetImagePropBynameFn>(h, PGN_SLOT_GET_IMAGE_PROP_BYNAME);
  if (!prop) return STS_ENOTSUP;
  PgnImageInfoV11 v11 = {};
  PgnImageInfo v9 = {};
  bool old = h.api.operating_version == PGN_API_V9;
  int sts = prop(&n.lsu, n.def(h), old ? static_cast<void *>(&v9) : &v11);
  *size = old ? v9.size_a : v11.size_a;
  return sts;
}

// Closes an image if there is one; the first failure wins.
int closeImage(const Host &h, void *image, int complete, int before) {
  auto closeFn = slot<PgnCloseImageFn>(h, PGN_SLOT_CLOSE_IMAGE);
  if (!image || !closeFn) return before;
  int rc = closeFn(image, complete);
  return before != STS_OK ? before : rc;
}

// Copies IMAGE from one server to another through copy-extent calls of the
}  // namespace

// host buffer's size; the plug-in accumulates them.
int cmdDup(Host &h, char **args) {
  double t0 = monoSeconds();
  OpenServer src(h, args[0]), dst(h, args[1]);
  int sts = src.sts != STS_OK ? src.sts : dst.sts;
  auto openFn = slot<PgnOpenImageFn>(h, PGN_SLOT_OPEN_IMAGE);
  auto create = slot<PgnCreateImageFn>(h, PGN_SLOT_CREATE_IMAGE);
  auto copy = slot<PgnCopyExtentFn>(h, PGN_SLOT_COPY_EXTENT);
  ImageName from(h, src.server, args[2], args[3]), to(h, dst.server, args[2], args[3]);
  if (sts == STS_OK) sts = openFn && create && copy ? STS_OK : STS_ENOTSUP;
  if (sts == STS_OK && !(from.ok && to.ok)) sts = STS_EINVAL;
  uint64_t size = 0, total = 0;
  void *s = nullptr, *t = nullptr;
  if (sts == STS_OK) sts = imageSize(h, from, &size);
  if (sts == STS_OK) sts = openFn(&from.lsu, from.def(h), PGN_O_READ, &s);
  if (sts == STS_OK) sts = create(&to.lsu, to.def(h), 0, &t);
  while (sts == STS_OK && total < size) {
    uint64_t piece = std::min<uint64_t>(h.bufferBytes, size - total), got = 0;
    sts = copy(t, total, s, total, piece, 0, &got);
    if (sts == STS_OK && got == 0) sts = STS_ESOFTWARE;
    total += got;
  }
  // The copy first, complete as far as the host knows: its close sends what
  // is still accumulated, and must not leave it complete if that fails.
  sts = closeImage(h, t, sts == STS_OK ? 1 : 0, sts);
  sts = closeImage(h, s, 0, sts);
  sts = dst.close(src.close(sts));
  return reportTransfer(stdout, "dup", sts, total, monoSeconds() - t0);
}

namespace {

// Closes the copy's servers; the operation record is the plug-in's once the
// copy ended or was cancelled.
void endAsync(Host &h) {
  auto closeFn = slot<PgnCloseServerFn>(h, PGN_SLOT_CLOSE_SERVER);
  for (void *&server : h.asyncServers) {
    if (server && closeFn) closeFn(server);
    server = nullptr;
  }
  h.asyncOp = nullptr;
}

}  // namespace

// Hands the copy of IMAGE to the source server; wait or cancel ends it.
int cmdAsyncCopy(Host &h, char **args) {
  if (h.asyncOp) return report("async-copy", STS_EBUSY);
  auto open = slot<PgnOpenServerFn>(h, PGN_SLOT_OPEN_SERVER);
  auto start = slot<PgnAsyncCopyImageFn>(h, PGN_SLOT_ASYNC_COPY_IMAGE);
  if (!open || !start) return report("async-copy", STS_ENOTSUP);
  int sts = STS_OK;
  for (int i = 0; i < 2 && sts == STS_OK; i++)
    sts = open(&h.session, args[i], &h.cred, "", &h.asyncServers[i]);
  ImageName from(h, h.asyncServers[0], args[2], args[3]),
      to(h, h.asyncServers[1], args[2], args[3]);
  if (sts == STS_OK) sts = from.ok && to.ok ? STS_OK : STS_EINVAL;
  if (sts == STS_OK) sts = start(&to.lsu, &to.v11, &from.lsu, &from.v11, &h.asyncOp, "", 0);
  if (sts != STS_OK) endAsync(h);
  return report("async-copy", sts);
}

// Follows the copy until it ends, printing its progress.
int cmdWait(Host &h, char **) {
  auto wait = slot<PgnAsyncWaitFn>(h, PGN_SLOT_ASYNC_WAIT);
  if (!h.asyncOp || !wait) return report("wait", h.asyncOp ? STS_ENOTSUP : STS_EINVAL);
  PgnAsyncResult r = {};
  uint64_t shown = UINT64_MAX;
  int sts;
  for (;;) {
    sts = wait(&h.session, h.asyncOp, 0, &r);
    if (sts != STS_OK || r.error != STS_EBUSY) break;
    if (r.bytes != shown) printf("wait: copying bytes=%llu\n", (unsigned long long)r.bytes);
    shown = r.bytes;
    usleep(100000);
  }
  endAsync(h);
  if (sts == STS_OK) sts = r.error;
  printf("wait: %d (%s) bytes=%llu\n", sts, stsText(sts), (unsigned long long)r.bytes);
  return sts;
}

int cmdCancel(Host &h, char **) {
  auto cancel = slot<PgnAsyncCancelFn>(h, PGN_SLOT_ASYNC_CANCEL);
  if (!h.asyncOp || !cancel) return report("cancel", h.asyncOp ? STS_ENOTSUP : STS_EINVAL);
  int sts = cancel(&h.session, h.asyncOp);
  if (sts == STS_OK) endAsync(h);
  return report("cancel", sts);
}

namespace {

// One piece of a synthetic image: a range of an older image, or the bytes
// of a local file.
struct SynthPiece {
  std::string image, file;
  uint64_t offset = 0, length = 0;
};

// "IMAGE:OFFSET:LENGTH" or "file=PATH", comma-separated.
bool parsePieces(const char *text, std::vector<SynthPiece> *out) {
  std::string all = text;
  size_t at = 0;
  while (at <= all.size()) {
    size_t comma = all.find(',', at);
    std::string item = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    SynthPiece p;
    if (item.compare(0, 5, "file=") == 0) {
      p.file = item.substr(5);
      if (p.file.empty()) return false;
    } else {
      size_t c1 = item.find(':'), c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
      if (c2 == std::string::npos || c1 == 0) return false;
      p.image = item.substr(0, c1);
      char *end = nullptr;
      std::string off = item.substr(c1 + 1, c2 - c1 - 1), len = item.substr(c2 + 1);
      p.offset = strtoull(off.c_str(), &end, 10);
      if (off.empty() || *end) return false;
      p.length = strtoull(len.c_str(), &end, 10);
      if (len.empty() || *end) return false;
    }
    out->push_back(p);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out->empty();
}

}  // namespace

// Builds NEW_IMAGE from PIECES in order: ranges of older images
// are included by the server in pieces of the host buffer's size, file
// bytes are written.
int cmdSynth(Host &h, char **args) {
  double t0 = monoSeconds();
  std::vector<SynthPiece> pieces;
  if (!parsePieces(args[3], &pieces)) {
    fprintf(stderr, "ost-host: bad synth pieces '%s'\n", args[3]);
    return report("synth", STS_EINVAL);
  }
  OpenServer srv(h, args[0]);
  int sts = srv.sts;
  auto openFn = slot<PgnOpenImageFn>(h, PGN_SLOT_OPEN_IMAGE);
  auto create = slot<PgnCreateImageFn>(h, PGN_SLOT_CREATE_IMAGE);
  auto writeFn = slot<PgnWriteImageFn>(h, PGN_SLOT_WRITE_IMAGE);
  auto include = slot<PgnIncludeInImageFn>(h, PGN_SLOT_INCLUDE_IN_IMAGE);
  if (sts == STS_OK) sts = openFn && create && writeFn && include ? STS_OK : STS_ENOTSUP;
  ImageName target(h, srv.server, args[1], args[2]);
  void *t = nullptr;
  if (sts == STS_OK) sts = target.ok ? create(&target.lsu, target.def(h), 0, &t) : STS_EINVAL;
  std::vector<std::pair<std::string, void *>> sources;  // opened once each
  uint64_t at = 0, included = 0, written = 0;
  std::vector<char> buf(h.bufferBytes);
  for (const SynthPiece &p : pieces) {
    if (sts != STS_OK) break;
    if (!p.file.empty()) {
      int fd = hostOpenInput(p.file.c_str());
      if (fd < 0) {
        fprintf(stderr, "ost-host: %s: %s\n", p.file.c_str(), strerror(errno));
        sts = STS_EINVAL;
        break;
      }
      for (;;) {
        ssize_t got = readFull(fd, buf.data(), buf.size());
        if (got <= 0) {
          if (got < 0) sts = STS_ESYSCALL;
          break;
        }
        uint64_t w = 0;
        sts = writeFn(t, nullptr, buf.data(), static_cast<uint64_t>(got), at, &w);
        if (sts == STS_OK && w != static_cast<uint64_t>(got)) sts = STS_ESOFTWARE;
        if (sts != STS_OK) break;
        at += w;
        written += w;
      }
      close(fd);
      continue;
    }
    void *s = nullptr;
    for (auto &src : sources)
      if (src.first == p.image) s = src.second;
    if (!s) {
      ImageName n(h, srv.server, args[1], p.image.c_str());
      sts = n.ok ? openFn(&n.lsu, n.def(h), PGN_O_READ, &s) : STS_EINVAL;
      if (sts != STS_OK) break;
      sources.emplace_back(p.image, s);
    }
    for (uint64_t done = 0; sts == STS_OK && done < p.length;) {
      uint64_t piece = std::min<uint64_t>(h.bufferBytes, p.length - done), got = 0;
      sts = include(t, at, s, p.offset + done, piece, &got);
      if (sts == STS_OK && got != piece) sts = STS_ESOFTWARE;
      done += got;
      at += got;
      included += got;
    }
  }
  // The new image first: its close sends the includes still pending.
  sts = closeImage(h, t, sts == STS_OK ? 1 : 0, sts);
  for (auto &src : sources) sts = closeImage(h, src.second, 0, sts);
  sts = srv.close(sts);
  double secs = monoSeconds() - t0;
  if (sts == STS_OK)
    printf("synth: %d (%s) bytes=%llu included=%llu written=%llu seconds=%.3f\n", sts,
           stsText(sts), (unsigned long long)at, (unsigned long long)included,
           (unsigned long long)written, secs);
  else
    report("synth", sts);
  return sts;
}

}  // namespace ost_host
