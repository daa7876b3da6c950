// Loaded by win_xdr_test: the Windows build's XDR layer and the ost codecs
// compiled against it, in a library of their own so that they do not meet
// libtirpc's symbols in the test process.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "rpc/xdr.h"

extern "C" {

// Decodes in with codec into a fresh record of size bytes, re-encodes it
// into out and frees it.  0 on success, 1 when decoding failed or left
// bytes over, 2 when encoding failed, 3 when xdr_sizeof disagreed.
__attribute__((visibility("default"))) int winxdr_reencode(xdrproc_t codec, size_t size, const char* in,
                                                          unsigned inlen, char* out, unsigned cap,
                                                          unsigned* outlen) {
  void* rec = calloc(1, size);
  XDR x;
  xdrmem_create(&x, const_cast<char*>(in), inlen, XDR_DECODE);
  bool ok = codec(&x, rec) && xdr_getpos(&x) == inlen;
  XDR_DESTROY(&x);
  int rc = 0;
  if (!ok) {
    rc = 1;
  } else {
    xdrmem_create(&x, out, cap, XDR_ENCODE);
    if (!codec(&x, rec))
      rc = 2;
    *outlen = xdr_getpos(&x);
    XDR_DESTROY(&x);
    if (rc == 0 && xdr_sizeof(codec, rec) != *outlen)
      rc = 3;
  }
  xdr_free(codec, rec);
  free(rec);
  return rc;
}

namespace {
int collect(void* h, void* buf, int len) {
  std::vector<char>* v = static_cast<std::vector<char>*>(h);
  v->insert(v->end(), static_cast<char*>(buf), static_cast<char*>(buf) + len);
  return len;
}
struct Feed {
  const char* p;
  unsigned left;
  unsigned chunk;
};
int feed(void* h, void* buf, int len) {
  Feed* f = static_cast<Feed*>(h);
  unsigned n = f->left < f->chunk ? f->left : f->chunk;
  if (n > static_cast<unsigned>(len))
    n = static_cast<unsigned>(len);
  if (n == 0)
    return -1;
  memcpy(buf, f->p, n);
  f->p += n;
  f->left -= n;
  return static_cast<int>(n);
}
}  // namespace

// Writes one record holding the string s and the words w[0..nw) through a
// record stream; returns the bytes handed to the writer in out.
__attribute__((visibility("default"))) unsigned winxdr_record(const char* s, const uint32_t* w,
                                                             unsigned nw, char* out, unsigned cap) {
  std::vector<char> sink;
  XDR x;
  xdrrec_create(&x, 0, 0, &sink, nullptr, collect);
  x.x_op = XDR_ENCODE;
  char* p = const_cast<char*>(s);
  bool ok = xdr_string(&x, &p, 1u << 20);
  for (unsigned i = 0; ok && i < nw; i++)
    ok = xdr_uint32_t(&x, const_cast<uint32_t*>(&w[i]));
  ok = ok && xdrrec_endofrecord(&x, TRUE);
  XDR_DESTROY(&x);
  if (!ok || sink.size() > cap)
    return 0;
  memcpy(out, sink.data(), sink.size());
  return static_cast<unsigned>(sink.size());
}

// Reads records of that form from in, delivered chunk bytes at a time; 
// returns how many records decoded with the expected string length.
__attribute__((visibility("default"))) int winxdr_read_records(const char* in, unsigned inlen,
                                                              unsigned chunk, unsigned nw,
                                                              unsigned* lens) {
  Feed f{in, inlen, chunk};
  XDR x;
  xdrrec_create(&x, 0, 0, &f, feed, nullptr);
  x.x_op = XDR_DECODE;
  int n = 0;
  while (xdrrec_skiprecord(&x)) {
    char* s = nullptr;
    if (!xdr_string(&x, &s, 1u << 20))
      break;
    uint32_t v;
    bool ok = true;
    for (unsigned i = 0; ok && i < nw; i++)
      ok = xdr_uint32_t(&x, &v);
    lens[n] = static_cast<unsigned>(strlen(s));
    free(s);
    if (!ok)
      break;
    n++;
    if (f.left == 0 && xdrrec_eof(&x))
      break;
  }
  XDR_DESTROY(&x);
  return n;
}

}  // extern "C"

#include "plugin/ost_xdr.h"

extern "C" __attribute__((visibility("default"))) xdrproc_t winxdr_codec(const char* name) {
#define CODEC(f, t)          \
  if (strcmp(name, #f) == 0) \
    return reinterpret_cast<xdrproc_t>(f);
#include "win_xdr_codecs.h"
#undef CODEC
  return nullptr;
}
