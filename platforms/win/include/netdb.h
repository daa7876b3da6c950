// POSIX socket header of the data-mover transport, served by Winsock 2.
#ifndef ORVIK_WIN_COMPAT_NETDB_H
#define ORVIK_WIN_COMPAT_NETDB_H

#include <sys/socket.h>

#endif
