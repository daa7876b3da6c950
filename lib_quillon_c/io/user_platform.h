// user_platform: what the shared user objects ask of the platform half
// (user_posix.cc, and the Windows form).  Internal to user.
#ifndef ORVIK_LIB_QUILLON_C_USER_PLATFORM_H
#define ORVIK_LIB_QUILLON_C_USER_PLATFORM_H

#include "lib_quillon_c/text/rope.h"

// The stored password hash of the account, when this process may read it.
bool us_platform_stored_hash(const char *name, rope_t *hash);
// What ends a home folder's path.
char us_platform_separator(void);

#endif
