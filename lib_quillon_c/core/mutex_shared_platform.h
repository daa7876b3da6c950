// mutex_shared_platform: what the shared mutex records ask of the platform
// half (mutex_shared_posix.cc, and the Windows form) beyond its lock calls:
// making and unmaking the system lock in the record's bytes.  Internal to
// mutex_shared.
#ifndef LIB_QUILLON_C_MUTEX_SHARED_PLATFORM_H
#define LIB_QUILLON_C_MUTEX_SHARED_PLATFORM_H

#include "lib_quillon_c/core/mutex_shared.h"

bool mutex_shared_sys_init(mutex_shared_t *m);
void mutex_shared_sys_finalise(mutex_shared_t *m);

#endif
