// XDR record-marking streams (RFC 5531 section 11) for the Windows build:
// records go out as fragments of at most 3996 bytes behind a 4-byte header,
// split exactly where the BSD implementation splits them; input fragments
// are consumed through the reader callback without being buffered whole, so
// a hostile fragment length costs no memory.
#include "rpc/xdr.h"

#include <string.h>

#include <new>
#include <vector>

namespace {

const u_int kBufSize = 4000;  // the BSD default for a size below 100
const uint32_t kLastFrag = 0x80000000u;

struct RecStream {
  void* handle;
  int (*readit)(void*, void*, int);
  int (*writeit)(void*, void*, int);
  std::vector<char> out;
  size_t out_finger = BYTES_PER_XDR_UNIT;  // header space of the open fragment
  std::vector<char> in;
  size_t in_finger = 0, in_boundry = 0;
  uint32_t fbtbc = 0;  // bytes of the current input fragment not yet taken
  bool last_frag = true;
};

RecStream* rs(XDR* x) { return static_cast<RecStream*>(x->x_private); }

void store_be(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

bool flush_out(RecStream* r, bool eor) {
  uint32_t len = static_cast<uint32_t>(r->out_finger - BYTES_PER_XDR_UNIT);
  store_be(r->out.data(), len | (eor ? kLastFrag : 0));
  int total = static_cast<int>(r->out_finger);
  if (r->writeit(r->handle, r->out.data(), total) != total)
    return false;
  r->out_finger = BYTES_PER_XDR_UNIT;
  return true;
}

bool fill_input(RecStream* r) {
  int n = r->readit(r->handle, r->in.data(), static_cast<int>(r->in.size()));
  if (n <= 0 || static_cast<size_t>(n) > r->in.size())
    return false;
  r->in_finger = 0;
  r->in_boundry = static_cast<size_t>(n);
  return true;
}

// Raw bytes from the connection, ignoring fragment boundaries.
bool get_input_bytes(RecStream* r, char* p, size_t n) {
  while (n > 0) {
    size_t have = r->in_boundry - r->in_finger;
    if (have == 0) {
      if (!fill_input(r))
        return false;
      continue;
    }
    size_t take = have < n ? have : n;
    if (p) {
      memcpy(p, r->in.data() + r->in_finger, take);
      p += take;
    }
    r->in_finger += take;
    n -= take;
  }
  return true;
}

bool next_fragment(RecStream* r) {
  char h[BYTES_PER_XDR_UNIT];
  if (!get_input_bytes(r, h, sizeof h))
    return false;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(h);
  uint32_t header = (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
  if (header == 0)  // an empty fragment that is not the last
    return false;
  r->last_frag = (header & kLastFrag) != 0;
  r->fbtbc = header & ~kLastFrag;
  return true;
}

bool_t rec_getbytes(XDR* x, char* p, u_int n) {
  RecStream* r = rs(x);
  while (n > 0) {
    if (r->fbtbc == 0) {
      if (r->last_frag || !next_fragment(r))
        return FALSE;
      continue;
    }
    u_int take = r->fbtbc < n ? r->fbtbc : n;
    if (!get_input_bytes(r, p, take))
      return FALSE;
    p += take;
    r->fbtbc -= take;
    n -= take;
  }
  return TRUE;
}

bool_t rec_getlong(XDR* x, long* lp) {
  char b[BYTES_PER_XDR_UNIT];
  if (!rec_getbytes(x, b, sizeof b))
    return FALSE;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(b);
  uint32_t v = (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
  *lp = static_cast<long>(static_cast<int32_t>(v));
  return TRUE;
}

bool_t rec_putlong(XDR* x, const long* lp) {
  RecStream* r = rs(x);
  if (r->out_finger + BYTES_PER_XDR_UNIT > kBufSize && !flush_out(r, false))
    return FALSE;
  store_be(r->out.data() + r->out_finger, static_cast<uint32_t>(*lp));
  r->out_finger += BYTES_PER_XDR_UNIT;
  return TRUE;
}

bool_t rec_putbytes(XDR* x, const char* p, u_int n) {
  RecStream* r = rs(x);
  while (n > 0) {
    size_t room = kBufSize - r->out_finger;
    size_t take = room < n ? room : n;
    memmove(r->out.data() + r->out_finger, p, take);
    r->out_finger += take;
    p += take;
    n -= static_cast<u_int>(take);
    if (r->out_finger == kBufSize && !flush_out(r, false))
      return FALSE;
  }
  return TRUE;
}

u_int rec_getpos(XDR* x) {
  RecStream* r = rs(x);
  return static_cast<u_int>(x->x_op == XDR_ENCODE ? r->out_finger : r->in_finger);
}
bool_t rec_setpos(XDR*, u_int) { return FALSE; }
int32_t* rec_inline(XDR*, u_int) { return nullptr; }
void rec_destroy(XDR* x) {
  delete rs(x);
  x->x_private = nullptr;
}
bool_t rec_control(XDR*, int, void*) { return FALSE; }

const struct XDR::xdr_ops kRecOps = {rec_getlong, rec_putlong, rec_getbytes, rec_putbytes, rec_getpos,
                                     rec_setpos,  rec_inline,  rec_destroy,  rec_control};

// Consumes the rest of the current record.
bool skip_record(RecStream* r) {
  while (r->fbtbc > 0 || !r->last_frag) {
    if (!get_input_bytes(r, nullptr, r->fbtbc))
      return false;
    r->fbtbc = 0;
    if (!r->last_frag && !next_fragment(r))
      return false;
  }
  return true;
}

}  // namespace

extern "C" {

// The buffer sizes are fixed at the BSD default so that fragments split
// where a peer using that default splits them.  x_ops stays null when no
// memory is left.
void xdrrec_create(XDR* x, u_int, u_int, void* handle, int (*readit)(void*, void*, int),
                   int (*writeit)(void*, void*, int)) {
  RecStream* r = new (std::nothrow) RecStream;
  x->x_ops = nullptr;
  if (r == nullptr)
    return;
  try {
    r->out.resize(kBufSize);
    r->in.resize(kBufSize);
  } catch (...) {
    delete r;
    return;
  }
  r->handle = handle;
  r->readit = readit;
  r->writeit = writeit;
  x->x_op = XDR_ENCODE;
  x->x_ops = &kRecOps;
  x->x_public = nullptr;
  x->x_private = r;
  x->x_base = nullptr;
  x->x_handy = 0;
}

bool_t xdrrec_endofrecord(XDR* x, int sendnow) {
  RecStream* r = rs(x);
  (void)sendnow;  // every record is written at once
  return flush_out(r, true) ? TRUE : FALSE;
}

bool_t xdrrec_skiprecord(XDR* x) {
  RecStream* r = rs(x);
  if (!skip_record(r))
    return FALSE;
  r->last_frag = false;
  return TRUE;
}

bool_t xdrrec_eof(XDR* x) {
  RecStream* r = rs(x);
  if (!skip_record(r))
    return TRUE;
  return r->in_finger == r->in_boundry ? TRUE : FALSE;
}

}  // extern "C"
