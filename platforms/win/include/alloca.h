// alloca comes from malloc.h in the Windows runtime library.
#ifndef ORVIK_WIN_COMPAT_ALLOCA_H
#define ORVIK_WIN_COMPAT_ALLOCA_H

#include <malloc.h>

#endif
