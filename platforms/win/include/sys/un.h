// Local stream sockets' address, which Windows 10 gives in afunix.h.
#ifndef ORVIK_WIN_COMPAT_SYS_UN_H
#define ORVIK_WIN_COMPAT_SYS_UN_H

#include <sys/socket.h>
#include <afunix.h>

#endif
