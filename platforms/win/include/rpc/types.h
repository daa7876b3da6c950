// Basic types of the XDR layer of the Windows build (mingw has no RPC
// library): the same names and widths as the BSD/libtirpc headers, so the
// plug-in's codecs compile unchanged.
#ifndef ORVIK_WIN_RPC_TYPES_H
#define ORVIK_WIN_RPC_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

typedef int32_t bool_t;
typedef int32_t enum_t;
typedef unsigned int u_int;
typedef unsigned long u_long;
typedef unsigned short u_short;
typedef unsigned char u_char;
typedef char* caddr_t;
#ifndef FALSE
#define FALSE (0)
#endif
#ifndef TRUE
#define TRUE (1)
#endif

#endif
