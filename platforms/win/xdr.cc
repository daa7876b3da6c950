// XDR primitive codecs, xdr_free and xdr_sizeof for the Windows build.  Each
// codec encodes, decodes or frees through the stream's operation table, with
// the same bytes and the same allocation rules as the BSD implementation:
// decoders refuse counts above their bound before allocating.
#include "rpc/xdr.h"

#include <limits.h>
#include <string.h>

namespace {

// Translates C values to and from XDR, where every item fills a multiple of four bytes, and
// releases what decoding allocated. The x_op field of the stream picks encode, decode or free, so
// one codec serves all three and composite codecs just call simpler ones. Integers pass through
// word or word64, byte runs through xdr_opaque, and arrays and pointers call a procedure supplied
// by the caller. xdr_free and xdr_sizeof run the same codecs on a stream of their own, the first
// to release memory and the second to count bytes.
const char kZeros[BYTES_PER_XDR_UNIT] = {0, 0, 0, 0};

bool_t put32(XDR* x, uint32_t v) {
  // Going through int32_t keeps the value within a 32-bit long: 0xFFFFFFFF is passed as -1.
  long l = static_cast<long>(static_cast<int32_t>(v));
  return XDR_PUTLONG(x, &l);
}
bool_t get32(XDR* x, uint32_t* v) {
  long l;
  if (!XDR_GETLONG(x, &l))
    return FALSE;
  *v = static_cast<uint32_t>(l);
  return TRUE;
}

// One 32-bit word in either direction; free has nothing to do.
bool_t word(XDR* x, uint32_t* v) {
  switch (x->x_op) {
    case XDR_ENCODE:
      return put32(x, *v);
    case XDR_DECODE:
      return get32(x, v);
    case XDR_FREE:
      return TRUE;
  }
  return FALSE;
}

bool_t word64(XDR* x, uint64_t* v) {
  uint32_t hi = static_cast<uint32_t>(*v >> 32), lo = static_cast<uint32_t>(*v);
  switch (x->x_op) {
    case XDR_ENCODE:
      // The high word goes first, so 0x0000000100000002 is sent as 1, then 2. Decoding stores the
      // result only after both words have arrived.
      return put32(x, hi) && put32(x, lo);
    case XDR_DECODE:
      if (!get32(x, &hi) || !get32(x, &lo))
        return FALSE;
      *v = (static_cast<uint64_t>(hi) << 32) | lo;
      return TRUE;
    case XDR_FREE:
      return TRUE;
  }
  return FALSE;
}

template <typename T>
bool_t narrow(XDR* x, T* v) {
  // Sign extension keeps negatives intact: a short of -2 travels as 0xFFFFFFFE and decodes to -2.
  // Decoding keeps just the bits that fit T, so 0x00010005 read into a short gives 5.
  uint32_t w = static_cast<uint32_t>(static_cast<int32_t>(*v));
  if (!word(x, &w))
    return FALSE;
  if (x->x_op == XDR_DECODE)
    *v = static_cast<T>(static_cast<int32_t>(w));
  return TRUE;
}

template <typename T>
bool_t unsigned_narrow(XDR* x, T* v) {
  // Zero extension here: a u_short of 65535 travels as 0x0000FFFF.
  uint32_t w = static_cast<uint32_t>(*v);
  if (!word(x, &w))
    return FALSE;
  if (x->x_op == XDR_DECODE)
    *v = static_cast<T>(w);
  return TRUE;
}

// Counting stream behind xdr_sizeof.
bool_t count_putlong(XDR* x, const long*) {
  x->x_handy += BYTES_PER_XDR_UNIT;
  return TRUE;
}
bool_t count_putbytes(XDR* x, const char*, u_int n) {
  x->x_handy += n;
  return TRUE;
}
bool_t count_getlong(XDR*, long*) { return FALSE; }
bool_t count_getbytes(XDR*, char*, u_int) { return FALSE; }
u_int count_getpos(XDR* x) { return x->x_handy; }
bool_t count_setpos(XDR*, u_int) { return FALSE; }
// Null tells a codec that no direct buffer is available, so it has to use the put calls, which do
// the counting.
int32_t* count_inline(XDR*, u_int) { return nullptr; }
bool_t count_control(XDR*, int, void*) { return FALSE; }

const struct XDR::xdr_ops kCountOps = {count_getlong, count_putlong,   count_getbytes,
                                       count_putbytes, count_getpos,   count_setpos,
                                       count_inline,   nullptr,        count_control};

}  // namespace

extern "C" {

bool_t xdr_void(void) { return TRUE; }
bool_t xdr_int(XDR* x, int* v) { return narrow(x, v); }
bool_t xdr_u_int(XDR* x, u_int* v) { return unsigned_narrow(x, v); }
bool_t xdr_long(XDR* x, long* v) { return narrow(x, v); }
bool_t xdr_u_long(XDR* x, u_long* v) { return unsigned_narrow(x, v); }
bool_t xdr_short(XDR* x, short* v) { return narrow(x, v); }
bool_t xdr_u_short(XDR* x, u_short* v) { return unsigned_narrow(x, v); }
bool_t xdr_char(XDR* x, char* v) { return narrow(x, v); }
bool_t xdr_u_char(XDR* x, u_char* v) { return unsigned_narrow(x, v); }
bool_t xdr_enum(XDR* x, enum_t* v) { return narrow(x, v); }
bool_t xdr_int32_t(XDR* x, int32_t* v) { return narrow(x, v); }
bool_t xdr_uint32_t(XDR* x, uint32_t* v) { return word(x, v); }
bool_t xdr_u_int32_t(XDR* x, uint32_t* v) { return word(x, v); }

bool_t xdr_bool(XDR* x, bool_t* v) {
  // Any nonzero value is sent as 1, and any nonzero word decodes to TRUE.
  uint32_t w = *v ? 1u : 0u;
  if (!word(x, &w))
    return FALSE;
  if (x->x_op == XDR_DECODE)
    *v = w ? TRUE : FALSE;
  return TRUE;
}

bool_t xdr_uint64_t(XDR* x, uint64_t* v) { return word64(x, v); }
bool_t xdr_u_int64_t(XDR* x, uint64_t* v) { return word64(x, v); }
bool_t xdr_u_hyper(XDR* x, uint64_t* v) { return word64(x, v); }
bool_t xdr_int64_t(XDR* x, int64_t* v) {
  uint64_t u = static_cast<uint64_t>(*v);
  if (!word64(x, &u))
    return FALSE;
  if (x->x_op == XDR_DECODE)
    *v = static_cast<int64_t>(u);
  return TRUE;
}
bool_t xdr_hyper(XDR* x, int64_t* v) { return xdr_int64_t(x, v); }

bool_t xdr_opaque(XDR* x, char* p, u_int n) {
  if (n == 0)
    return TRUE;
  // Padding fills up the last unit: n = 5 gives 3, while n = 8 gives 4 % 4 = 0. Decoding reads the
  // padding and discards it, which keeps the stream aligned for the next item.
  u_int pad = (BYTES_PER_XDR_UNIT - n % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
  switch (x->x_op) {
    case XDR_DECODE: {
      char crud[BYTES_PER_XDR_UNIT];
      return XDR_GETBYTES(x, p, n) && (pad == 0 || XDR_GETBYTES(x, crud, pad));
    }
    case XDR_ENCODE:
      return XDR_PUTBYTES(x, p, n) && (pad == 0 || XDR_PUTBYTES(x, kZeros, pad));
    case XDR_FREE:
      return TRUE;
  }
  return FALSE;
}

bool_t xdr_bytes(XDR* x, char** pp, u_int* sizep, u_int maxsize) {
  char* p = *pp;
  if (!xdr_u_int(x, sizep))
    return FALSE;
  u_int n = *sizep;
  // The bound is skipped when freeing, so a buffer is released whatever its recorded count.
  if (n > maxsize && x->x_op != XDR_FREE)
    return FALSE;
  switch (x->x_op) {
    case XDR_DECODE:
      if (n == 0)
        return TRUE;
      // A non-null *pp is taken as the caller's own buffer and must have room for maxsize bytes. A
      // buffer allocated here stays in *pp even if the read below fails, for the caller to
      // release.
      if (p == nullptr && (*pp = p = static_cast<char*>(malloc(n))) == nullptr)
        return FALSE;
      return xdr_opaque(x, p, n);
    case XDR_ENCODE:
      return xdr_opaque(x, p, n);
    case XDR_FREE:
      free(p);
      *pp = nullptr;
      return TRUE;
  }
  return FALSE;
}

bool_t xdr_string(XDR* x, char** pp, u_int maxsize) {
  char* s = *pp;
  u_int size = 0;
  switch (x->x_op) {
    case XDR_FREE:
      free(s);
      *pp = nullptr;
      return TRUE;
    case XDR_ENCODE:
      if (s == nullptr)
        return FALSE;
      size = static_cast<u_int>(strlen(s));
      break;
    case XDR_DECODE:
      break;
  }
  if (!xdr_u_int(x, &size) || size > maxsize)
    return FALSE;
  if (x->x_op == XDR_ENCODE)
    return xdr_opaque(x, s, size);
  // size + 1 would wrap to 0 in the malloc below. xdr_wrapstring sets its bound to UINT_MAX, so
  // the bound check alone lets this value through.
  if (size == UINT_MAX)
    return FALSE;
  if (s == nullptr && (*pp = s = static_cast<char*>(malloc(size + 1))) == nullptr)
    return FALSE;
  s[size] = 0;
  return xdr_opaque(x, s, size);
}

bool_t xdr_wrapstring(XDR* x, char** pp) { return xdr_string(x, pp, UINT_MAX); }

bool_t xdr_array(XDR* x, char** addrp, u_int* sizep, u_int maxsize, u_int elsize, xdrproc_t elproc) {
  char* target = *addrp;
  if (!xdr_u_int(x, sizep))
    return FALSE;
  u_int c = *sizep;
  // The division guards c * elsize against overflow: with elsize 16 the limit is 268435455
  // elements, and one more is refused before allocating.
  if ((c > maxsize || (elsize != 0 && UINT_MAX / elsize < c)) && x->x_op != XDR_FREE)
    return FALSE;
  if (target == nullptr) {
    if (x->x_op == XDR_FREE || c == 0)
      return TRUE;
    if (x->x_op == XDR_DECODE) {
      // Zeroed memory gives nested codecs null pointers, which they take as a request to allocate.
      if ((*addrp = target = static_cast<char*>(calloc(c, elsize))) == nullptr)
        return FALSE;
    }
  }
  bool_t ok = TRUE;
  for (u_int i = 0; i < c && ok && target; i++, target += elsize)
    ok = (*elproc)(x, target, UINT_MAX);
  if (x->x_op == XDR_FREE) {
    // The loop has moved target past the elements, so the block is freed through *addrp, after the
    // elements have released their own memory.
    free(*addrp);
    *addrp = nullptr;
  }
  return ok;
}

// The count is fixed by the caller: it is neither sent nor checked, and base must already hold n
// elements.
bool_t xdr_vector(XDR* x, char* base, u_int n, u_int elsize, xdrproc_t elproc) {
  for (u_int i = 0; i < n; i++, base += elsize)
    if (!(*elproc)(x, base, UINT_MAX))
      return FALSE;
  return TRUE;
}

bool_t xdr_reference(XDR* x, char** pp, u_int size, xdrproc_t proc) {
  char* loc = *pp;
  if (loc == nullptr) {
    if (x->x_op == XDR_FREE)
      return TRUE;
    if (x->x_op == XDR_DECODE && (*pp = loc = static_cast<char*>(calloc(1, size))) == nullptr)
      return FALSE;
    // Only encoding gets here with a null pointer. This form has no way to send "absent";
    // xdr_pointer does.
    if (loc == nullptr)
      return FALSE;
  }
  bool_t ok = (*proc)(x, loc, UINT_MAX);
  if (x->x_op == XDR_FREE) {
    free(loc);
    *pp = nullptr;
  }
  return ok;
}

bool_t xdr_pointer(XDR* x, char** pp, u_int size, xdrproc_t proc) {
  bool_t more = *pp != nullptr;
  // A flag word goes ahead of the object to say whether it follows. Freeing leaves the flag as
  // computed from *pp, so a null pointer ends here and any other goes on to xdr_reference.
  if (!xdr_bool(x, &more))
    return FALSE;
  if (!more) {
    *pp = nullptr;
    return TRUE;
  }
  return xdr_reference(x, pp, size, proc);
}

void xdr_free(xdrproc_t proc, void* obj) {
  XDR x;
  memset(&x, 0, sizeof x);
  // The stream has no operation table, so a codec must not touch the stream when freeing. What obj
  // points to is released, not obj itself.
  x.x_op = XDR_FREE;
  (*proc)(&x, obj);
}

u_long xdr_sizeof(xdrproc_t proc, void* obj) {
  XDR x;
  memset(&x, 0, sizeof x);
  x.x_op = XDR_ENCODE;
  x.x_ops = &kCountOps;
  // For the string "hello" the count is 4 for the length, 5 for the text and 3 for padding, 12 in
  // all. A result of 0 means either failure or a type that encodes to nothing.
  return (*proc)(&x, obj) ? x.x_handy : 0;
}

}  // extern "C"
