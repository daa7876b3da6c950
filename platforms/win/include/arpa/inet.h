// POSIX socket header of the data-mover transport, served by Winsock 2.
#ifndef ORVIK_WIN_COMPAT_ARPA_INET_H
#define ORVIK_WIN_COMPAT_ARPA_INET_H

#include <sys/socket.h>

#endif
