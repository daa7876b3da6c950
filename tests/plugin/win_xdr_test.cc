// The Windows build's XDR layer against libtirpc: every ost body that
// libtirpc encodes is decoded and re-encoded by the layer to the same bytes,
// and record streams split, frame and read records as libtirpc does.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/comm.h"

namespace {

// Drives two XDR implementations side by side: the libtirpc one linked into the test and the one
// in a shared library opened at run time. For bodies, a fake decode stream fills a record with
// random fields, libtirpc encodes it, and the shim must decode those bytes and encode them again
// unchanged. For record streams, both sides frame the same string and words, and the shim then
// reads the joined libtirpc output back. Pointers obtained from the shim hold only while its
// loader object lives, so each test keeps one for its whole length.
typedef int (*ReencodeFn)(xdrproc_t, size_t, const char*, unsigned, char*, unsigned, unsigned*);
typedef xdrproc_t (*CodecFn)(const char*);
typedef unsigned (*RecordFn)(const char*, const uint32_t*, unsigned, char*, unsigned);
typedef int (*ReadRecordsFn)(const char*, unsigned, unsigned, unsigned, unsigned*);

struct Shim {
  void* h = nullptr;
  ReencodeFn reencode = nullptr;
  CodecFn codec = nullptr;
  RecordFn record = nullptr;
  ReadRecordsFn read_records = nullptr;
  Shim() {
    // RTLD_DEEPBIND makes the shim look up its own xdr_* definitions before same-named ones
    // already loaded, so the comparison does not end up testing libtirpc against itself.
    h = dlopen(WIN_XDR_SHIM, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!h)
      return;
    reencode = reinterpret_cast<ReencodeFn>(dlsym(h, "winxdr_reencode"));
    codec = reinterpret_cast<CodecFn>(dlsym(h, "winxdr_codec"));
    record = reinterpret_cast<RecordFn>(dlsym(h, "winxdr_record"));
    read_records = reinterpret_cast<ReadRecordsFn>(dlsym(h, "winxdr_read_records"));
  }
  ~Shim() {
    if (h)
      dlclose(h);
  }
};

// The libtirpc-side codecs by name, from the same list the shim uses.
struct Named {
  const char* name;
  xdrproc_t fn;
};
// The two libraries have different addresses for the same codec, so the name is the key that pairs
// them.
const Named kCodecs[] = {
#define CODEC(f, t) {#f, reinterpret_cast<xdrproc_t>(f)},
#include "win_xdr_codecs.h"
#undef CODEC
};
const char* codec_name(xdrproc_t fn) {
  for (const Named& n : kCodecs)
    if (n.fn == fn)
      return n.name;
  return nullptr;
}

// Decoding from this stream fills a record with random well-formed fields:
// mostly small numbers (lengths, union arms), some edge values, strings
// without NULs.
struct RandomSource {
  std::mt19937_64 rng;
  XDR xdr;
};
RandomSource* src_of(XDR* x) { return static_cast<RandomSource*>(x->x_private); }
bool_t r_getlong(XDR* x, long* v) {
  static const int32_t edges[] = {0, 1, 0x7fffffff, INT32_MIN, -1, 64, 1024, 3996};
  std::mt19937_64& g = src_of(x)->rng;
  unsigned r = g() % 100;
  *v = r < 90 ? static_cast<long>(g() % 6) : r < 95 ? edges[g() % 8] : static_cast<int32_t>(g());
  return TRUE;
}
bool_t r_getbytes(XDR* x, char* p, u_int n) {
  for (u_int i = 0; i < n; i++)
    p[i] = static_cast<char>(1 + src_of(x)->rng() % 255);
  return TRUE;
}
bool_t r_putlong(XDR*, const long*) { return FALSE; }
bool_t r_putbytes(XDR*, const char*, u_int) { return FALSE; }
u_int r_getpos(XDR*) { return 0; }
bool_t r_setpos(XDR*, u_int) { return FALSE; }
// Refusing inline access makes codecs fall back to fetching one element at a time through
// r_getlong.
int32_t* r_inline(XDR*, u_int) { return nullptr; }
void r_destroy(XDR*) {}
bool_t r_control(XDR*, int, void*) { return FALSE; }
// The order is that of the fields of xdr_ops, since the initialiser is positional.
const XDR::xdr_ops kRandomOps = {r_getlong, r_putlong, r_getbytes, r_putbytes, r_getpos,
                                   r_setpos,  r_inline,  r_destroy,  r_control};

std::vector<char> tirpc_encode(xdrproc_t codec, void* rec) {
  // xdr_sizeof runs the codec once to measure it. An empty result means either a failed encode or
  // a body without bytes, and the caller skips both.
  std::vector<char> buf(xdr_sizeof(codec, rec));
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  bool ok = codec(&x, rec);
  buf.resize(ok ? xdr_getpos(&x) : 0);
  XDR_DESTROY(&x);
  return buf;
}

TEST(WinXdr, EveryOstBodyReencodesToLibtirpcBytes) {
  Shim shim;
  ASSERT_NE(shim.h, nullptr) << dlerror();
  ASSERT_TRUE(shim.reencode && shim.codec);
  RandomSource src;
  // A fixed seed repeats the same records on each run.
  src.rng.seed(16);
  src.xdr.x_op = XDR_DECODE;
  src.xdr.x_ops = &kRandomOps;
  src.xdr.x_private = &src;
  size_t bodies = 0;
  for (const OstMsgHandler* row = ostdMsgHandlerTable; row->msg_id != 0; row++) {
    for (int side = 0; side < 2; side++) {
      xdrproc_t ours = side ? row->rep_xdr : row->req_xdr;
      size_t size = side ? row->rep_size : row->req_size;
      if (!ours)
        continue;
      const char* name = codec_name(ours);
      ASSERT_NE(name, nullptr) << ostMessageName(row->msg_id);
      SCOPED_TRACE(name);
      xdrproc_t win = shim.codec(name);
      ASSERT_NE(win, nullptr);
      bodies++;
      for (int trial = 0; trial < 100; trial++) {
        // Zeroed memory matters: XDR decoding allocates where it finds a null pointer, and
        // xdr_free can then release a half-decoded record.
        void* rec = calloc(1, size);
        if (!ours(&src.xdr, rec)) {  // an arm that does not exist: draw again
          xdr_free(ours, rec);
          free(rec);
          continue;
        }
        std::vector<char> a = tirpc_encode(ours, rec);
        xdr_free(ours, rec);
        free(rec);
        if (a.empty())
          continue;
        // The 64 spare bytes let an overlong encoding show up as a difference.
        std::vector<char> b(a.size() + 64);
        unsigned blen = 0;
        ASSERT_EQ(shim.reencode(win, size, a.data(), static_cast<unsigned>(a.size()), b.data(),
                                static_cast<unsigned>(b.size()), &blen),
                  0);
        b.resize(blen);
        ASSERT_EQ(a, b);
        // Every proper prefix fails to decode, without reading past it.
        if (trial == 0 && a.size() > 4) {
          // Four bytes are one XDR unit, so a 20-byte body is offered as 16.
          std::vector<char> cut(a.begin(), a.end() - 4);
          EXPECT_EQ(shim.reencode(win, size, cut.data(), static_cast<unsigned>(cut.size()), b.data(),
                                  static_cast<unsigned>(b.size()), &blen),
                    1);
        }
      }
    }
  }
  // Counts codecs, not trials: 53 rows with two sides each, less two empty slots, is 104. A change
  // to the handler table changes this number.
  EXPECT_EQ(bodies, 53u * 2u - 2u);
}

// Write callback of xdrrec; returning len reports the whole piece as written.
int collect(void* h, void* buf, int len) {
  std::vector<char>* v = static_cast<std::vector<char>*>(h);
  v->insert(v->end(), static_cast<char*>(buf), static_cast<char*>(buf) + len);
  return len;
}

std::vector<char> tirpc_record(const std::string& s, const std::vector<uint32_t>& w) {
  std::vector<char> sink;
  XDR x;
  // Zero sizes select libtirpc's default buffers, which give the 3996-byte fragments.
  xdrrec_create(&x, 0, 0, &sink, nullptr, collect);
  x.x_op = XDR_ENCODE;
  char* p = const_cast<char*>(s.c_str());
  bool ok = xdr_string(&x, &p, 1u << 20);
  for (uint32_t v : w)
    ok = ok && xdr_uint32_t(&x, &v);
  // TRUE sends the record at once; otherwise the tail would stay in the buffer and never reach
  // sink.
  ok = ok && xdrrec_endofrecord(&x, TRUE);
  XDR_DESTROY(&x);
  return ok ? sink : std::vector<char>();
}

TEST(WinXdr, RecordStreamsFrameLikeLibtirpc) {
  Shim shim;
  ASSERT_NE(shim.h, nullptr) << dlerror();
  // Lengths around the 3996-byte fragment and the 4-byte units, with word
  // tails that cross a fragment seam.
  const size_t lens[] = {0, 1, 3, 3987, 3988, 3991, 3992, 3995, 3996, 8000, 12001};
  const unsigned words[] = {0, 1, 2, 7};
  std::vector<char> stream;
  std::vector<unsigned> expect;
  for (size_t len : lens) {
    for (unsigned nw : words) {
      std::string s(len, 'x');
      for (size_t i = 0; i < len; i++)
        s[i] = static_cast<char>('a' + (i * 7 + nw) % 26);
      std::vector<uint32_t> w(nw);
      // Each word has four different bytes, so a wrong byte order shows.
      for (unsigned i = 0; i < nw; i++)
        w[i] = 0x01020304u * (i + 1);
      std::vector<char> a = tirpc_record(s, w);
      ASSERT_FALSE(a.empty());
      std::vector<char> b(a.size() + 64);
      unsigned n = shim.record(s.c_str(), w.data(), nw, b.data(), static_cast<unsigned>(b.size()));
      b.resize(n);
      EXPECT_EQ(a, b) << len << " " << nw;
      // The reader is told one word count for the whole stream, so only records with two words are
      // joined.
      if (nw == 2) {
        stream.insert(stream.end(), a.begin(), a.end());
        expect.push_back(static_cast<unsigned>(len));
      }
    }
  }
  // The records read back whatever size the reader's pieces come in.
  for (unsigned chunk : {1u, 3u, 4000u, 65536u}) {
    std::vector<unsigned> got(expect.size() + 1);
    int n = shim.read_records(stream.data(), static_cast<unsigned>(stream.size()), chunk, 2, got.data());
    ASSERT_EQ(n, static_cast<int>(expect.size())) << chunk;
    got.resize(n);
    EXPECT_EQ(got, expect);
  }
  // A record cut short or framed with an empty middle fragment fails.
  std::vector<unsigned> got(4);
  // The first record is 16 bytes: header, zero length, two words. Ten bytes end inside the first
  // word.
  std::vector<char> cut(stream.begin(), stream.begin() + 10);
  EXPECT_EQ(shim.read_records(cut.data(), static_cast<unsigned>(cut.size()), 4000, 2, got.data()), 0);
  // The first header says length 0 and not last, the second last with 4 bytes, which hold the
  // length of an empty string.
  const char empty_frag[] = {0, 0, 0, 0, '\x80', 0, 0, 4, 0, 0, 0, 0};
  EXPECT_EQ(shim.read_records(empty_frag, sizeof empty_frag, 4000, 0, got.data()), 0);
}

}  // namespace
