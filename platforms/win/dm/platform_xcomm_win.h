// Windows-only parts of the xcomm platform layer.
#ifndef ORVIK_PLATFORMS_WIN_DM_PLATFORM_XCOMM_WIN_H
#define ORVIK_PLATFORMS_WIN_DM_PLATFORM_XCOMM_WIN_H

#include <openssl/crypto.h>

// The process-wide lock, created by its first caller while later callers
// wait for it: 1 once it exists, 0 when its creation failed.
int xcomm_global_lock(void);
// The handle of that lock (null before it exists).
void *xcomm_global_lock_handle(void);
// TCP keep-alive of sock from the TCP_KEEPIDLE and TCP_KEEPINTVL settings
// (milliseconds here), on only when SO_KEEPALIVE is: 0, XCOMM_ERR_SOCKOPT
// when the option cannot be read, or the Winsock error.
int xcomm_set_keepalive(int sock);

// OpenSSL thread support on Win32 mutexes.  OpenSSL 1.1 and later lock for
// themselves and ignore the callbacks, which are kept for older ones.
void xcomm_ssl_thread_setup(void);
void xcomm_ssl_id_callback(CRYPTO_THREADID *id);
void xcomm_ssl_locking_callback(int mode, int n, const char *file, int line);

#endif
