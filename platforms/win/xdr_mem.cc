// XDR memory streams for the Windows build: encode into or decode from one
// caller-owned buffer; every operation checks the bytes left first.
#include "rpc/xdr.h"

#include <string.h>

namespace {

// The bytes go through unsigned char because a plain char above 127 would sign-extend and spoil
// the OR; bytes 00 00 01 02 give 258.
uint32_t load_be(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}
void store_be(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}
char* cur(XDR* x) { return static_cast<char*>(x->x_private); }

bool_t mem_getlong(XDR* x, long* lp) {
  if (x->x_handy < BYTES_PER_XDR_UNIT)
    return FALSE;
  // x_handy falls by exactly what x_private gains, so their sum stays at the end of the buffer;
  // mem_setpos relies on that.
  x->x_handy -= BYTES_PER_XDR_UNIT;
  *lp = static_cast<long>(static_cast<int32_t>(load_be(cur(x))));
  x->x_private = cur(x) + BYTES_PER_XDR_UNIT;
  return TRUE;
}
bool_t mem_putlong(XDR* x, const long* lp) {
  if (x->x_handy < BYTES_PER_XDR_UNIT)
    return FALSE;
  x->x_handy -= BYTES_PER_XDR_UNIT;
  // The cast keeps the low 32 bits, so -1 is stored as FF FF FF FF and mem_getlong restores the
  // sign through int32_t.
  store_be(cur(x), static_cast<uint32_t>(*lp));
  x->x_private = cur(x) + BYTES_PER_XDR_UNIT;
  return TRUE;
}
bool_t mem_getbytes(XDR* x, char* p, u_int n) {
  if (x->x_handy < n)
    return FALSE;
  x->x_handy -= n;
  memmove(p, cur(x), n);
  x->x_private = cur(x) + n;
  return TRUE;
}
bool_t mem_putbytes(XDR* x, const char* p, u_int n) {
  if (x->x_handy < n)
    return FALSE;
  x->x_handy -= n;
  memmove(cur(x), p, n);
  x->x_private = cur(x) + n;
  return TRUE;
}
u_int mem_getpos(XDR* x) { return static_cast<u_int>(cur(x) - x->x_base); }
bool_t mem_setpos(XDR* x, u_int pos) {
  // Recovers the buffer end before moving. With 100 bytes and 40 used, x_handy is 60; setting
  // position 10 makes it 90. A position equal to the size is accepted and leaves nothing.
  char* last = cur(x) + x->x_handy;
  if (pos > static_cast<u_int>(last - x->x_base))
    return FALSE;
  x->x_private = x->x_base + pos;
  x->x_handy = static_cast<u_int>(last - cur(x));
  return TRUE;
}
int32_t* mem_inline(XDR* x, u_int n) {
  if (x->x_handy < n)
    return nullptr;
  // The caller works directly in the buffer, so the words there are in big-endian wire order.
  int32_t* p = reinterpret_cast<int32_t*>(cur(x));
  x->x_handy -= n;
  x->x_private = cur(x) + n;
  return p;
}
// The buffer belongs to the caller, so there is nothing to release.
void mem_destroy(XDR*) {}
bool_t mem_control(XDR*, int, void*) { return FALSE; }

const struct XDR::xdr_ops kMemOps = {mem_getlong,  mem_putlong, mem_getbytes, mem_putbytes, mem_getpos,
                                     mem_setpos,   mem_inline,  mem_destroy,  mem_control};

}  // namespace

extern "C" void xdrmem_create(XDR* x, char* addr, u_int size, enum xdr_op op) {
  x->x_op = op;
  x->x_ops = &kMemOps;
  x->x_public = nullptr;
  x->x_private = x->x_base = addr;
  x->x_handy = size;
}
