// Writing and reading whole images through the plug-in's image calls, as a
// host does, for the image road tests.
#ifndef ORVIK_TESTS_PLUGIN_IMAGE_ROAD_H
#define ORVIK_TESTS_PLUGIN_IMAGE_ROAD_H

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "plugin/pgnimage.h"

namespace image_road {

inline PgnImageDef def(const char *base) {
  PgnImageDef d;
  memset(&d, 0, sizeof d);
  snprintf(d.basename, sizeof d.basename, "%s", base);
  snprintf(d.date, sizeof d.date, "1");
  return d;
}

// Writes data in pieces of `chunk`; the close's result (the first failure
// wins).  *transport (may be null) receives the image's transport.
inline int backup(PgnLsu *lsu, const char *base, const std::string &data, size_t chunk,
                  uint32_t *transport) {
  PgnImageDef d = def(base);
  OstImageHandle *h = nullptr;
  int sts = pgn_create_image(lsu, &d, 0, &h);
  if (sts != STS_OK) return sts;
  if (transport) *transport = h->transport;
  for (size_t off = 0; off < data.size() && sts == STS_OK; off += chunk) {
    uint64_t n = std::min(chunk, data.size() - off), w = 0;
    sts = pgn_write_image(h, nullptr, data.data() + off, n, off, &w);
  }
  int c = pgn_close_image(h, 1);
  return sts != STS_OK ? sts : c;
}

// The image's bytes from `from`, read in pieces of `chunk`; "<open
// failed>" or "<read failed>" instead when a call fails.
inline std::string restore(PgnLsu *lsu, const char *base, size_t chunk, uint64_t from = 0) {
  PgnImageDef d = def(base);
  OstImageHandle *h = nullptr;
  if (pgn_open_image(lsu, &d, STS_O_READ, &h) != STS_OK) return "<open failed>";
  std::string out, buf(chunk, '\0');
  for (uint64_t off = from;;) {
    uint64_t got = 0;
    if (pgn_read_image(h, &buf[0], chunk, off, &got) != STS_OK) {
      out = "<read failed>";
      break;
    }
    out.append(buf.data(), got);
    off += got;
    if (got < chunk) break;
  }
  pgn_close_image(h, 0);
  return out;
}

}  // namespace image_road

#endif
