// XDR (RFC 4506) for the Windows build: the primitive codecs, memory streams
// and record-marking streams the plug-in uses, with the BSD/libtirpc names,
// layout and byte output.  Decoders check every length against its bound and
// the bytes left before allocating or copying.
#ifndef ORVIK_WIN_RPC_XDR_H
#define ORVIK_WIN_RPC_XDR_H

#include "rpc/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// One codec serves all three directions: x_op in the stream decides whether it writes the value,
// reads it, or releases memory that decoding allocated.
enum xdr_op { XDR_ENCODE = 0, XDR_DECODE = 1, XDR_FREE = 2 };

#define BYTES_PER_XDR_UNIT (4)
// Rounds up to whole 4-byte units: 5 gives 8, 8 stays 8. A 32-bit unsigned length above 0xFFFFFFFC
// wraps to 0, so bound lengths before rounding.
#define RNDUP(x) ((((x) + BYTES_PER_XDR_UNIT - 1) / BYTES_PER_XDR_UNIT) * BYTES_PER_XDR_UNIT)

typedef struct __rpc_xdr {
  enum xdr_op x_op;
  // Codecs reach a stream only through this table, which lets the same codec run on memory and
  // record streams.
  const struct xdr_ops {
    bool_t (*x_getlong)(struct __rpc_xdr*, long*);
    bool_t (*x_putlong)(struct __rpc_xdr*, const long*);
    bool_t (*x_getbytes)(struct __rpc_xdr*, char*, u_int);
    bool_t (*x_putbytes)(struct __rpc_xdr*, const char*, u_int);
    u_int (*x_getpostn)(struct __rpc_xdr*);
    bool_t (*x_setpostn)(struct __rpc_xdr*, u_int);
    // May return null when the bytes are not available in one piece; the caller must then fall
    // back to the item-by-item calls.
    int32_t* (*x_inline)(struct __rpc_xdr*, u_int);
    void (*x_destroy)(struct __rpc_xdr*);
    bool_t (*x_control)(struct __rpc_xdr*, int, void*);
  } * x_ops;
  char* x_public;
  void* x_private;
  char* x_base;
  u_int x_handy;
} XDR;

// Codecs take different arguments, so they are cast to this type and the compiler cannot check
// what is passed.
typedef bool_t (*xdrproc_t)(XDR*, ...);
#define NULL_xdrproc_t ((xdrproc_t)0)

// These macros evaluate x twice, so it must be an expression without side effects.
#define XDR_GETLONG(x, p) (*(x)->x_ops->x_getlong)(x, p)
#define XDR_PUTLONG(x, p) (*(x)->x_ops->x_putlong)(x, p)
#define XDR_GETBYTES(x, p, n) (*(x)->x_ops->x_getbytes)(x, p, n)
#define XDR_PUTBYTES(x, p, n) (*(x)->x_ops->x_putbytes)(x, p, n)
#define XDR_GETPOS(x) (*(x)->x_ops->x_getpostn)(x)
#define XDR_SETPOS(x, p) (*(x)->x_ops->x_setpostn)(x, p)
#define XDR_INLINE(x, n) (*(x)->x_ops->x_inline)(x, n)
#define XDR_DESTROY(x)                \
  do {                                \
    if ((x)->x_ops->x_destroy)        \
      (*(x)->x_ops->x_destroy)(x);    \
  } while (0)
#define xdr_getpos(x) XDR_GETPOS(x)
#define xdr_setpos(x, p) XDR_SETPOS(x, p)
#define xdr_inline(x, n) XDR_INLINE(x, n)
#define xdr_destroy(x) XDR_DESTROY(x)

bool_t xdr_void(void);
bool_t xdr_int(XDR*, int*);
bool_t xdr_u_int(XDR*, u_int*);
bool_t xdr_long(XDR*, long*);
bool_t xdr_u_long(XDR*, u_long*);
bool_t xdr_short(XDR*, short*);
bool_t xdr_u_short(XDR*, u_short*);
bool_t xdr_char(XDR*, char*);
bool_t xdr_u_char(XDR*, u_char*);
bool_t xdr_bool(XDR*, bool_t*);
bool_t xdr_enum(XDR*, enum_t*);
bool_t xdr_int32_t(XDR*, int32_t*);
bool_t xdr_uint32_t(XDR*, uint32_t*);
bool_t xdr_u_int32_t(XDR*, uint32_t*);
bool_t xdr_int64_t(XDR*, int64_t*);
bool_t xdr_uint64_t(XDR*, uint64_t*);
bool_t xdr_u_int64_t(XDR*, uint64_t*);
bool_t xdr_hyper(XDR*, int64_t*);
bool_t xdr_u_hyper(XDR*, uint64_t*);
bool_t xdr_opaque(XDR*, char*, u_int);
bool_t xdr_bytes(XDR*, char**, u_int*, u_int);
bool_t xdr_string(XDR*, char**, u_int);
// Has no bound parameter, which gives it the two-argument shape that xdr_array and similar callers
// need.
bool_t xdr_wrapstring(XDR*, char**);
bool_t xdr_array(XDR*, char**, u_int*, u_int, u_int, xdrproc_t);
bool_t xdr_vector(XDR*, char*, u_int, u_int, xdrproc_t);
bool_t xdr_reference(XDR*, char**, u_int, xdrproc_t);
// Unlike xdr_reference, this also carries whether the pointer is null, so optional and linked data
// can be sent.
bool_t xdr_pointer(XDR*, char**, u_int, xdrproc_t);
// Releases what the object points to, not the object itself.
void xdr_free(xdrproc_t, void*);
u_long xdr_sizeof(xdrproc_t, void*);

void xdrmem_create(XDR*, char*, u_int, enum xdr_op);
void xdrrec_create(XDR*, u_int, u_int, void*, int (*)(void*, void*, int), int (*)(void*, void*, int));
bool_t xdrrec_endofrecord(XDR*, int);
// When decoding, call this before each record, the first included.
bool_t xdrrec_skiprecord(XDR*);
bool_t xdrrec_eof(XDR*);

#ifdef __cplusplus
}
#endif

#endif
