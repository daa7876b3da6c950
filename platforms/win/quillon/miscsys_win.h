// Windows-only process services of the runtime.
#pragma once

// Starts Winsock 1.1: 0, the Winsock error, or -1 (after cleaning up again)
// when the version granted is not exactly 1.1. Balanced by WSACleanup.
int ms_socket_startup(void);
// True on an NT-family system of major version above 4; a failed version
// query asserts.
bool ms_is_windows_nt(void);
