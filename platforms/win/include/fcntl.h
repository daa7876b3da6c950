// The runtime library's open flags, with the POSIX ones it lacks as no bits:
// Windows files have no synchronous-write or no-follow open modes.
#ifndef ORVIK_WIN_COMPAT_FCNTL_H
#define ORVIK_WIN_COMPAT_FCNTL_H

#include_next <fcntl.h>

#ifndef O_SYNC
#define O_SYNC 0
#endif
#ifndef O_DSYNC
#define O_DSYNC 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif

#endif
