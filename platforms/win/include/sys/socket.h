// POSIX socket names over Winsock 2 for the data-mover transport.  Sockets
// are kept in int variables as on POSIX (Winsock handles fit in 32 bits;
// INVALID_SOCKET becomes -1); failed calls leave their reason with
// WSAGetLastError, which xcomm_sock_errno turns into an errno value.
#ifndef ORVIK_WIN_COMPAT_SYS_SOCKET_H
#define ORVIK_WIN_COMPAT_SYS_SOCKET_H

// The Windows headers name a system metric SM_DEBUG, as the library's
// logger names a macro.
#pragma push_macro("SM_DEBUG")
#include <winsock2.h>
#include <ws2tcpip.h>
#pragma pop_macro("SM_DEBUG")
// A native open disposition of that name would hide the runtime's file
// flag FILE_CREATE.
#undef FILE_CREATE

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Winsock raises no signal on a broken connection
#endif
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0x40  // not passed on: Winsock has no per-call non-blocking flag
#endif
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif

#endif
